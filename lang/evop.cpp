// Operators of the evaluator.
#include "lang/evop.h"
#include "lang/kvldefs.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fast.h"
#include "runtime/be.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/recur.h"
#include "runtime/val.h"
#include "runtime/valop.h"
#include "runtime/varstr.h"

namespace {

constexpr double DBL_HUGE = 1E80;
constexpr double LN_HUGE = 184.89995462;   // ln(2E80)
constexpr double LN_TINY = -181.904222346; // ln(1E-79)

int kind_err() { return seterr(E_KIND, ""); }

bool is_number(const val_rec *v) { return v->kind == K_INT || v->kind == K_DEC || v->kind == K_DBL; }

// Strings of local operand records, kept for the next local record instead
// of a pool made and freed for every string operand.  Only strings of an
// everyday size are kept, and only a few: the rest are freed as before.
struct string_scratch {
    static constexpr int KEEP = 16;
    static constexpr int32_t MAX_CHARS = 4096;
    wvar_str *s[KEEP];
    int n = 0;
} scratch;

void scratch_give(val_rec *v)
{
    wvar_str *t = v->text;
    if (!t)
        return;
    if (scratch.n < string_scratch::KEEP && t->text && t->capacity <= string_scratch::MAX_CHARS &&
        kvg_curhdl(t->pool) == t->pool) {
        t->length = 0;
        t->text[0] = 0;
        scratch.s[scratch.n++] = t;
        v->text = nullptr;
        return;
    }
    cst_freetmp(v);
}

// A local operand record: takes a kept string when there is one, gives its
// string back when done.
struct local_val {
    val_rec v{};
    local_val()
    {
        if (scratch.n > 0)
            v.text = scratch.s[--scratch.n];
    }
    local_val(const local_val &) = delete;
    local_val &operator=(const local_val &) = delete;
    ~local_val() { scratch_give(&v); }
};

using val_op = int (*)(val_rec *, val_rec *);

// The comparison's result as the integer 1 or 0, by the node's code; -1
// for a code that is no comparison.
int cmp_truth(int code, int c)
{
    switch (code) {
    case EV_GT: return c > 0;
    case EV_GE: return c >= 0;
    case EV_LT: return c < 0;
    case EV_LE: return c <= 0;
    case EV_EQ: return c == 0;
    case EV_NE: return c != 0;
    default: return -1;
    }
}

int set_bool(val_rec *res, bool b);

// The operation of a node of a left-deep chain: its handler is one of the
// arithmetic operators or the comparisons (those evaluate left into the
// result, right into a local record, then combine).
val_op chain_op(eval_fn h)
{
    if (h == evadd)
        return valadd;
    if (h == evsub)
        return valsub;
    if (h == evmul)
        return valmul;
    if (h == evdiv)
        return valdiv;
    return nullptr;
}

// The standard handler of an arithmetic operator or comparison code, null
// for other codes: a node is a chain node when the table holds that one.
inline eval_fn chain_std(int code)
{
    switch (code) {
    case EV_ADD: return evadd;
    case EV_SUB: return evsub;
    case EV_MUL: return evmul;
    case EV_DIV: return evdiv;
    case EV_GT:
    case EV_GE:
    case EV_LT:
    case EV_LE:
    case EV_EQ:
    case EV_NE: return evcmp;
    default: return nullptr;
    }
}

inline prg_node *node_of(prg_obj *p, int i)
{
    return reinterpret_cast<prg_node *>(static_cast<char *>(p->t_exp.data) +
                                        static_cast<size_t>(i) * static_cast<size_t>(p->t_exp.esize));
}

inline eval_fn handler_in(const eval_tab *tab, int code)
{
    eval_fn h = tab && code < EVAL_NCODE ? tab->h[code] : nullptr;
    return h ? h : evaldef;
}

// The integer of node m when the table loads it as an integer constant
// and its index is sound, or loads it from a resolved variable of a whole
// number kind (else the handler is left to load or refuse it).
inline bool int_const(const eval_tab *tab, prg_obj *p, int m, int32_t *out)
{
    if (m < 1 || m > p->t_exp.count)
        return false;
    const prg_node *node = node_of(p, m);
    eval_fn h = handler_in(tab, node->w[0]);
    if (h == loadvar) {
        // A resolved variable holding a whole number.
        var_desc *d;
        const uint8_t *a = varfast(p, node, &d);
        if (!a)
            return false;
        switch (d->kind) {
        case K_INT: *out = static_cast<int32_t>(be_get32(a)); return true;
        case K_SHORT: *out = static_cast<int16_t>(static_cast<uint16_t>((a[0] << 8) | a[1])); return true;
        case K_BYTE: *out = a[0]; return true;
        default: return false;
        }
    }
    if (h != loadint)
        return false;
    int i = node->w[2];
    if (i == 0 || i > p->t_int.count)
        return false;
    *out = *reinterpret_cast<const int32_t *>(static_cast<const char *>(p->t_int.data) +
                                              static_cast<size_t>(i) * static_cast<size_t>(p->t_int.esize));
    return true;
}

// Both operands integers: the result of the operation in a few
// instructions when it stays an integer, as the value operation gives it;
// false for anything else (overflow, a fraction, division by zero, a code
// that is no comparison), which the value operation then handles.
inline bool int_step(eval_fn h, int code, int32_t a, int32_t b, int32_t *out)
{
    if (h == evadd)
        return !__builtin_add_overflow(a, b, out);
    if (h == evsub)
        return !__builtin_sub_overflow(a, b, out);
    if (h == evmul)
        return !__builtin_mul_overflow(a, b, out) && *out != INT32_MIN;
    if (h == evdiv) {
        // -2147483648 / -1 has no integer quotient.
        if (b == 0 || (b == -1 && a == INT32_MIN) || a % b != 0)
            return false;
        *out = a / b;
        return true;
    }
    int t = cmp_truth(code, a < b ? -1 : a > b ? 1 : 0);
    *out = t;
    return t >= 0;
}

// The integer of node m when it is an integer constant, or an operator of
// the arithmetic or comparisons over such nodes down to levels below it,
// whose every step stays an integer; false (nothing evaluated that counts)
// for anything else, which the handlers then evaluate.
bool int_value(const eval_tab *tab, prg_obj *p, int m, int levels, int32_t *out)
{
    if (int_const(tab, p, m, out))
        return true;
    if (levels == 0 || m < 1 || m > p->t_exp.count)
        return false;
    const prg_node *node = node_of(p, m);
    eval_fn want = chain_std(node->w[0]);
    if (!want || handler_in(tab, node->w[0]) != want)
        return false;
    int32_t a, b;
    return int_value(tab, p, node->w[3], levels - 1, &a) && int_value(tab, p, node->w[4], levels - 1, &b) &&
           int_step(want, node->w[0], a, b, out);
}

// Levels of a right operand computed in integers; the budget must leave
// room for the levels the handlers would take for it.
constexpr int INT_LEVELS = 2;

// A term of a sum computed on whole numbers: an integer, as the value
// operations keep it, or a decimal in its whole-number form.
struct whole_term {
    int64_t v;
    bool dec;
};

// Node m as such a term: an integer constant or a resolved variable of a
// whole-number kind, a decimal constant or a resolved decimal variable (its
// record in the data area) that has the whole-number form, or + and - over
// terms down to levels below it.  Two integers combine as integers
// (int_step); with a decimal among them the sum is the one dcbadd makes in
// 64 bits, which takes two operands that have the whole-number form (an
// integer operand becomes its decimal).
bool whole_value(const eval_tab *tab, prg_obj *p, int m, int levels, whole_term *out)
{
    if (m < 1 || m > p->t_exp.count)
        return false;
    const prg_node *node = node_of(p, m);
    eval_fn h = handler_in(tab, node->w[0]);
    dec_num d;
    if (h == loadvar) {
        var_desc *vd;
        const uint8_t *a = varfast(p, node, &vd);
        if (!a)
            return false;
        switch (vd->kind) {
        case K_INT: *out = {static_cast<int32_t>(be_get32(a)), false}; return true;
        case K_SHORT: *out = {static_cast<int16_t>(static_cast<uint16_t>((a[0] << 8) | a[1])), false}; return true;
        case K_BYTE: *out = {a[0], false}; return true;
        case K_DEC: out->dec = true; return vd->len == 0 && dcbwhole_at(a, &out->v);
        default: return false;
        }
    } else if (h == loadint) {
        int i = node->w[2];
        if (i == 0 || i > p->t_int.count)
            return false;
        *out = {*reinterpret_cast<const int32_t *>(static_cast<const char *>(p->t_int.data) +
                                                   static_cast<size_t>(i) * static_cast<size_t>(p->t_int.esize)),
                false};
        return true;
    } else if (h == loaddcb) {
        int k = node->w[2];
        if (k == 0 || k > p->t_dcb.count)
            return false;
        std::memcpy(&d, prg_dcb(p, k), sizeof d);
    } else {
        if (levels == 0 || (h != evadd && h != evsub) || chain_std(node->w[0]) != h)
            return false;
        whole_term x, y;
        if (!whole_value(tab, p, node->w[3], levels - 1, &x) || !whole_value(tab, p, node->w[4], levels - 1, &y))
            return false;
        if (!x.dec && !y.dec) {
            int32_t r;
            if (!int_step(h, node->w[0], static_cast<int32_t>(x.v), static_cast<int32_t>(y.v), &r))
                return false;
            *out = {r, false};
            return true;
        }
        // The operands of dcbadd's 64-bit path: non-zero, below 10^18.
        constexpr int64_t lim = 1000000000000000000;
        for (const whole_term *t : {&x, &y})
            if (t->v == 0 || t->v <= -lim || t->v >= lim)
                return false;
        *out = {h == evadd ? x.v + y.v : x.v - y.v, true};
        return true;
    }
    out->dec = true;
    return dcbwhole(&d, &out->v);
}

// With the left operand in res: the right operand of node n into a local
// record, then the node's operation h.  quick: h is what the table holds
// for n, and integer steps may skip the value operations.
int combine(val_rec *res, prg_obj *p, prg_node *n, eval_fn h, const eval_tab *tab, bool quick)
{
    int32_t b, v;
    if (quick && res->kind == K_INT && recur_depth() + INT_LEVELS + 2 < RECUR_MAX &&
        int_value(tab, p, n->w[4], INT_LEVELS, &b) && int_step(h, n->w[0], res->integer, b, &v)) {
        cst_setint(res, v);
        return K_INT;
    }
    local_val right;
    int r = calcul(&right.v, p, n->w[4]);
    if (r < 0)
        return r;
    if (quick && res->kind == K_INT && right.v.kind == K_INT &&
        int_step(h, n->w[0], res->integer, right.v.integer, &v)) {
        cst_setint(res, v);
        return K_INT;
    }
    if (h != evcmp) {
        r = chain_op(h)(res, &right.v);
        return r < 0 ? r : res->kind;
    }
    int c = 0;
    r = valcmp(res, &right.v, &c);
    if (r < 0)
        return r;
    int t = cmp_truth(n->w[0], c);
    return t < 0 ? evaldef(res, p, n) : set_bool(res, t != 0);
}

// Nodes of the left spines being evaluated, innermost chain on top: a
// left-deep chain ((a + b) - c) * d ... takes no C-stack frame per term.
struct spine_stack {
    static constexpr int CAP = 65536;
    uint16_t node[CAP];
    int top = 0;
} spine;

struct spine_mark {
    int base = spine.top;
    ~spine_mark() { spine.top = base; }
};

// A binary arithmetic operator or comparison: the chain of such nodes down
// the left operands, then from the innermost outwards each left operand is
// in res, its right operand evaluated and the operation applied, as the
// nested evaluation would.  A spine longer than the program has nodes
// runs in a circle: error 26 "calcul", as the depth bound gives.  self is
// the handler running for n (the table may hold another that calls it).
int binary(val_rec *res, prg_obj *p, prg_node *n, eval_fn self)
{
    spine_mark mark;
    eval_tab *tab = evalcur();
    prg_node *cur = n;
    const int count = p->t_exp.count;
    for (;;) {
        int l = cur->w[3];
        if (l < 1 || l > count || spine.top == spine_stack::CAP)
            break;
        prg_node *ln = node_of(p, l);
        eval_fn want = chain_std(ln->w[0]);
        if (!want || handler_in(tab, ln->w[0]) != want)
            break;
        if (spine.top - mark.base >= count)
            return seterr(E_BADARG, "calcul");
        spine.node[spine.top++] = static_cast<uint16_t>(l);
        cur = ln;
    }
    int r = calcul(res, p, cur->w[3]);
    if (r < 0)
        return r;
    for (int i = spine.top - 1; i >= mark.base; --i) {
        prg_node *m = node_of(p, spine.node[i]);
        r = combine(res, p, m, handler_in(tab, m->w[0]), tab, true);
        if (r < 0)
            return r;
    }
    return combine(res, p, n, self, tab, handler_in(tab, n->w[0]) == self);
}

int set_bool(val_rec *res, bool b)
{
    cst_setint(res, b ? 1 : 0);
    return K_INT;
}

// The result of a power when it is a double: still within the double range.
int dbl_power(val_rec *res, double r)
{
    if (!(std::fabs(r) < DBL_HUGE))
        return seterr(E_OVERFLOW, "");
    res->kind = K_DBL;
    res->real = r;
    return 0;
}

} // namespace

namespace {

// A leaf of the commonest shape read without a call: a resolved Integer
// variable or an integer constant, the table (not null) loading them with
// loadvar and loadint; false for anything else.
[[gnu::always_inline]] inline bool int_leaf(const eval_tab *tab, prg_obj *p, int m, int32_t *out)
{
    if (m < 1 || m > p->t_exp.count)
        return false;
    const prg_node *node = node_of(p, m);
    if (node->w[0] == N_VAR) {
        var_desc *d;
        const uint8_t *a;
        if (tab->h[N_VAR] != loadvar || !(a = varfast(p, node, &d)) || d->kind != K_INT)
            return false;
        *out = static_cast<int32_t>(be_get32(a));
        return true;
    }
    int i = node->w[2];
    if (node->w[0] != N_LDINT || tab->h[N_LDINT] != loadint || i == 0 || i > p->t_int.count)
        return false;
    *out = *reinterpret_cast<const int32_t *>(static_cast<const char *>(p->t_int.data) +
                                              static_cast<size_t>(i) * static_cast<size_t>(p->t_int.esize));
    return true;
}

// evint past its commonest shape: one operator over two leaves of any
// whole-number kind, then a few levels of operators.
[[gnu::noinline]] bool evint_levels(const eval_tab *tab, prg_obj *p, int m, int32_t *out)
{
    const prg_node *node = node_of(p, m);
    eval_fn want = chain_std(node->w[0]);
    int32_t a, b;
    if (want && handler_in(tab, node->w[0]) == want && int_const(tab, p, node->w[3], &a) &&
        int_const(tab, p, node->w[4], &b))
        return int_step(want, node->w[0], a, b, out);
    return recur_depth() + INT_LEVELS + 2 < RECUR_MAX && int_value(tab, p, m, INT_LEVELS, out);
}

} // namespace

bool evint(prg_obj *p, int m, int32_t *out)
{
    if (kvl_general || m < 1 || m > p->t_exp.count)
        return false;
    const eval_tab *tab = evalcur();
    // The commonest shape first: a sum or a difference of two Integer
    // variables or constants.
    const prg_node *node = node_of(p, m);
    const int code = node->w[0];
    int32_t a, b;
    if (tab && ((code == EV_ADD && tab->h[code] == evadd) || (code == EV_SUB && tab->h[code] == evsub)) &&
        int_leaf(tab, p, node->w[3], &a) && int_leaf(tab, p, node->w[4], &b))
        return code == EV_ADD ? !__builtin_add_overflow(a, b, out) : !__builtin_sub_overflow(a, b, out);
    return evint_levels(tab, p, m, out);
}

// ---- value operations

int valneg(val_rec *v)
{
    switch (v->kind) {
    case K_DBL: v->real = -v->real; return 0;
    case K_DEC: dcbneg(&v->decimal); return 0;
    case K_INT:
        if (v->integer == INT32_MIN) {
            // No integer holds 2147483648: the result becomes a decimal.
            int r = lngdcb(&v->decimal, v->integer);
            if (r < 0)
                return r;
            dcbneg(&v->decimal);
            v->kind = K_DEC;
            return 0;
        }
        v->integer = -v->integer;
        return 0;
    default: return kind_err();
    }
}

int valtruth(val_rec *v)
{
    bool t;
    switch (v->kind) {
    case K_INT: t = v->integer != 0; break;
    case K_DEC: t = v->decimal.n != 0; break;
    case K_DBL: t = v->real != 0.0; break;
    default: return kind_err();
    }
    cst_setint(v, t ? 1 : 0);
    return t ? 1 : 0;
}

namespace {

// A decimal y of at most 8 base-100 digits with 1 to 15 fraction digits
// and an integer part within 32 bits, split into n = floor(y) and the
// fraction f = y - n as the double that the exact fraction's text reads
// as (one correctly rounded division of integers exact in a double).
bool split_small(const dec_num &d, int32_t *n, double *f)
{
    static constexpr uint64_t p10[] = {1,
                                       10,
                                       100,
                                       1000,
                                       10000,
                                       100000,
                                       1000000,
                                       10000000,
                                       100000000,
                                       1000000000,
                                       10000000000,
                                       100000000000,
                                       1000000000000,
                                       10000000000000,
                                       100000000000000,
                                       1000000000000000};
    if (d.n == 0 || d.n > 8)
        return false;
    int digits = 2 * (d.n - d.exp); // fraction digits, an even count
    if (digits <= 0 || digits > 15)
        return false;
    uint64_t m = 0;
    for (int i = 0; i < d.n; ++i)
        m = m * 100 + d.dig[i];
    uint64_t P = p10[digits], q = m / P, rem = m % P;
    if (q > static_cast<uint64_t>(INT32_MAX) - 1)
        return false;
    if (d.sign) {
        *n = static_cast<int32_t>(q);
    } else {
        *n = -static_cast<int32_t>(q) - (rem ? 1 : 0);
        if (rem)
            rem = P - rem;
    }
    *f = static_cast<double>(rem) / static_cast<double>(P);
    return true;
}

int valpow_at(val_rec *x, val_rec *y, bool shortcuts);

} // namespace

int valpow(val_rec *x, val_rec *y) { return valpow_at(x, y, true); }
int valpow_general(val_rec *x, val_rec *y) { return valpow_at(x, y, false); }

namespace {

int valpow_at(val_rec *x, val_rec *y, bool shortcuts)
{
    if (!is_number(x) || !is_number(y))
        return kind_err();

    // x zero.
    if (valzero(x)) {
        if (valzero(y))
            return seterr(E_VALUE, "0^0");
        bool neg = y->kind == K_INT   ? y->integer < 0
                   : y->kind == K_DEC ? dcbsgn(&y->decimal) < 0
                                      : y->real < 0;
        if (neg)
            return seterr(E_DIVZERO, "0^-n");
        cst_setint(x, 0);
        return 0;
    }

    static constexpr dec_num one = {1, 1, 1, {1}}; // the decimal 1

    // y = n + f with n = floor(y), 0 <= f < 1; n as a 32-bit integer when
    // it fits, else as a decimal.
    bool n_small = true;
    int32_t n = 0;
    dec_num n_dec{};
    double f = 0;
    int r = 0;
    switch (y->kind) {
    case K_INT: n = y->integer; break;
    case K_DEC: {
        if (shortcuts && split_small(y->decimal, &n, &f))
            break;
        n_dec = y->decimal;
        bool cut = dcbtrunc(&n_dec) != 0;
        if (cut && dcbsgn(&y->decimal) < 0) {
            if ((r = dcbadd(&n_dec, &n_dec, &one, 1)) < 0)
                return r;
        }
        dec_num frac;
        if ((r = dcbadd(&frac, &y->decimal, &n_dec, 1)) < 0)
            return r;
        if ((r = dcbdbl(&f, &frac)) < 0)
            return r;
        if (dcbislng(&n_dec, 1)) {
            if ((r = dcblng(&n_dec, &n)) < 0)
                return r;
        } else {
            n_small = false;
        }
        break;
    }
    default: { // K_DBL
        if (!std::isfinite(y->real))
            return seterr(E_OVERFLOW, "");
        double fl = std::floor(y->real);
        f = y->real - fl;
        if (fl >= -2147483647.0 && fl <= 2147483647.0) {
            n = static_cast<int32_t>(fl);
        } else {
            n_small = false;
            if ((r = dbldcb(&n_dec, fl)) < 0)
                return r;
        }
        break;
    }
    }

    bool x_neg = x->kind == K_INT ? x->integer < 0 : x->kind == K_DEC ? dcbsgn(&x->decimal) < 0 : x->real < 0;
    if (x_neg && f != 0)
        return seterr(E_VALUE, "");

    if (!n_small) {
        // Exponent beyond 32 bits: through logarithms.
        double a = 0, e = 0;
        if (x->kind == K_DBL) {
            a = std::fabs(x->real);
        } else if (x->kind == K_INT) {
            a = std::fabs(static_cast<double>(x->integer));
        } else {
            if ((r = dcbdbl(&a, &x->decimal)) < 0)
                return r;
            a = std::fabs(a);
        }
        if ((r = dcbdbl(&e, &n_dec)) < 0)
            return r;
        double L = std::log(a) * e;
        if (L > LN_HUGE)
            return seterr(E_OVERFLOW, "");
        if (L < LN_TINY) {
            cst_setint(x, 0);
            return 0;
        }
        double acc = std::exp(L);
        if (x_neg && std::fabs(std::fmod(e, 2.0)) == 1.0)
            acc = -acc;
        if (f > 0)
            acc *= std::pow(a, f);
        return dbl_power(x, acc);
    }

    uint32_t m = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);

    if (x->kind == K_DBL) {
        // Binary exponentiation in doubles over |x|.
        double base = std::fabs(x->real), acc = 1.0;
        bool over = false;
        while (m != 0) {
            if (m & 1) {
                acc *= base;
                if (acc > DBL_HUGE) {
                    over = true;
                    break;
                }
            }
            m >>= 1;
            if (m != 0) {
                base *= base;
                if (base > DBL_HUGE) {
                    over = true;
                    break;
                }
            }
        }
        if (over) {
            if (n >= 0)
                return seterr(E_OVERFLOW, "");
            cst_setint(x, 0);
            return 0;
        }
        if (x->real < 0 && (n & 1))
            acc = -acc;
        if (n < 0) {
            if (acc == 0.0)
                return seterr(E_DIVZERO, "");
            acc = 1.0 / acc;
        }
        if (f > 0)
            acc *= std::pow(std::fabs(x->real), f);
        return dbl_power(x, acc);
    }

    // An integer base under a non-negative exponent whose power stays within
    // 64 bits: every product of the decimal computation below is exact
    // (no more than 19 digits), so 64-bit integers give the same power.
    if (shortcuts && x->kind == K_INT && n >= 0) {
        int64_t b = x->integer, acc = 1;
        bool fits = true;
        while (m != 0 && fits) {
            if (m & 1)
                fits = !__builtin_mul_overflow(acc, b, &acc);
            m >>= 1;
            if (fits && m != 0)
                fits = !__builtin_mul_overflow(b, b, &b);
        }
        if (fits) {
            // The double of the integer is the one read back from its text.
            if (f > 0)
                return dbl_power(x, std::pow(static_cast<double>(x->integer), f) * static_cast<double>(acc));
            if (acc >= -INT32_MAX && acc <= INT32_MAX) {
                cst_setint(x, static_cast<int32_t>(acc));
                return 0;
            }
        }
        m = static_cast<uint32_t>(n);
    }

    // Integer or decimal base: exact computation in decimals.
    bool x_int = x->kind == K_INT;
    dec_num base{};
    if (x_int) {
        if ((r = lngdcb(&base, x->integer)) < 0)
            return r;
    } else {
        base = x->decimal;
    }
    dec_num acc = one;
    err_scope mark; // an overflow that is no failure leaves no trace
    while (m != 0) {
        r = 0;
        if (m & 1)
            r = dcbmul(&acc, &acc, &base);
        m >>= 1;
        if (r >= 0 && m != 0)
            r = dcbmul(&base, &base, &base);
        if (r < 0) {
            if (n >= 0)
                return r;
            // Too large a divisor: the power vanishes.
            mark.forget();
            cst_setint(x, 0);
            return 0;
        }
    }
    if (n < 0) {
        if ((r = dcbdiv(&acc, &one, &acc)) < 0)
            return r;
    }
    if (f > 0) {
        double a = 0;
        if ((r = dcbdbl(&a, &acc)) < 0)
            return r;
        double xd = 0;
        if (x_int) {
            xd = x->integer;
        } else if ((r = dcbdbl(&xd, &x->decimal)) < 0) {
            return r;
        }
        return dbl_power(x, std::pow(xd, f) * a);
    }
    if (x_int && n >= 0 && dcbislng(&acc, 1)) {
        int32_t v = 0;
        if ((r = dcblng(&acc, &v)) < 0)
            return r;
        cst_setint(x, v);
        return 0;
    }
    x->decimal = acc;
    x->kind = K_DEC;
    return 0;
}

} // namespace

// ---- handlers

int evneg(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0)
        return r;
    r = valneg(res);
    return r < 0 ? r : res->kind;
}

int evnot(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0)
        return r;
    int z = valzero(res);
    if (z < 0)
        return z;
    return set_bool(res, z != 0);
}

int evadd(val_rec *res, prg_obj *p, prg_node *n) { return binary(res, p, n, evadd); }
int evsub(val_rec *res, prg_obj *p, prg_node *n) { return binary(res, p, n, evsub); }
int evmul(val_rec *res, prg_obj *p, prg_node *n) { return binary(res, p, n, evmul); }
int evdiv(val_rec *res, prg_obj *p, prg_node *n) { return binary(res, p, n, evdiv); }

int dpow(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0)
        return r;
    if (!is_number(res))
        return kind_err();
    local_val y;
    r = calcul(&y.v, p, n->w[4]);
    if (r < 0)
        return r;
    r = valpow(res, &y.v);
    return r < 0 ? r : res->kind;
}

int evor(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0)
        return r;
    int t = valtruth(res);
    if (t < 0)
        return t;
    if (t)
        return K_INT;
    r = calcul(res, p, n->w[4]);
    if (r < 0)
        return r;
    t = valtruth(res);
    return t < 0 ? t : K_INT;
}

int evand(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0)
        return r;
    int t = valtruth(res);
    if (t < 0)
        return t;
    if (!t)
        return K_INT;
    r = calcul(res, p, n->w[4]);
    if (r < 0)
        return r;
    t = valtruth(res);
    return t < 0 ? t : K_INT;
}

int evxor(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0)
        return r;
    local_val right;
    r = calcul(&right.v, p, n->w[4]);
    if (r < 0)
        return r;
    int a = valtruth(res);
    if (a < 0)
        return a;
    int b = valtruth(&right.v);
    if (b < 0)
        return b;
    return set_bool(res, a != b);
}

int evcmp(val_rec *res, prg_obj *p, prg_node *n) { return binary(res, p, n, evcmp); }

void evop_reg(eval_tab *t)
{
    static constexpr eval_ent handlers[] = {
        {EV_NEG, evneg}, {EV_NOT, evnot}, {EV_ADD, evadd}, {EV_SUB, evsub}, {EV_MUL, evmul}, {EV_DIV, evdiv},
        {EV_POW, dpow},  {EV_POW2, dpow}, {EV_OR, evor},   {EV_XOR, evxor}, {EV_AND, evand}, {EV_GT, evcmp},
        {EV_GE, evcmp},  {EV_LT, evcmp},  {EV_LE, evcmp},  {EV_EQ, evcmp},  {EV_NE, evcmp},
    };
    evalregs(t, handlers);
}

bool evwhole(prg_obj *p, int m, int64_t *out)
{
    if (kvl_general || m < 1 || m > p->t_exp.count || recur_depth() + INT_LEVELS + 2 >= RECUR_MAX)
        return false;
    const eval_tab *tab = evalcur();
    // A lone decimal is copied as it stands, not rewritten: only sums here.
    eval_fn want = chain_std(node_of(p, m)->w[0]);
    whole_term t;
    if ((want != evadd && want != evsub) || !whole_value(tab, p, m, INT_LEVELS, &t))
        return false;
    *out = t.v;
    return true;
}
