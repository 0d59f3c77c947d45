// Operators of the evaluator.
#include "lang/evop.h"
#include "lang/kvldefs.h"

#include <cmath>
#include <cstdint>

#include "lang/cst.h"
#include "lang/eval.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/valop.h"

namespace {

constexpr double DBL_HUGE = 1E80;
constexpr double LN_HUGE = 184.89995462;       // ln(2E80)
constexpr double LN_TINY = -181.904222346;     // ln(1E-79)

int kind_err() { return seterr(E_KIND, ""); }

bool is_number(const val_rec *v)
{
    return v->kind == K_INT || v->kind == K_DEC || v->kind == K_DBL;
}

// A local operand record: starts without a string, frees it when done.
struct local_val {
    val_rec v{};
    local_val() = default;
    local_val(const local_val &) = delete;
    local_val &operator=(const local_val &) = delete;
    ~local_val() { cst_freetmp(&v); }
};

using val_op = int (*)(val_rec *, val_rec *);

// Left operand into the result, right operand into a local record, then op.
int binary(val_rec *res, prg_obj *p, prg_node *n, val_op op)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0) return r;
    local_val right;
    r = calcul(&right.v, p, n->w[4]);
    if (r < 0) return r;
    r = op(res, &right.v);
    return r < 0 ? r : res->kind;
}

int set_bool(val_rec *res, bool b)
{
    cst_setint(res, b ? 1 : 0);
    return K_INT;
}

// The result of a power when it is a double: still within the double range.
int dbl_power(val_rec *res, double r)
{
    if (!(std::fabs(r) < DBL_HUGE)) return seterr(E_OVERFLOW, "");
    res->kind = K_DBL;
    res->real = r;
    return 0;
}

} // namespace

// ---- value operations

int valneg(val_rec *v)
{
    switch (v->kind) {
    case K_DBL:
        v->real = -v->real;
        return 0;
    case K_DEC:
        dcbneg(&v->decimal);
        return 0;
    case K_INT:
        if (v->integer == INT32_MIN) {
            // No integer holds 2147483648: the result becomes a decimal.
            int r = lngdcb(&v->decimal, v->integer);
            if (r < 0) return r;
            dcbneg(&v->decimal);
            v->kind = K_DEC;
            return 0;
        }
        v->integer = -v->integer;
        return 0;
    default:
        return kind_err();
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

int valpow(val_rec *x, val_rec *y)
{
    if (!is_number(x) || !is_number(y)) return kind_err();

    // x zero.
    if (valzero(x)) {
        if (valzero(y)) return seterr(E_VALUE, "0^0");
        bool neg = y->kind == K_INT ? y->integer < 0
                 : y->kind == K_DEC ? dcbsgn(&y->decimal) < 0
                                    : y->real < 0;
        if (neg) return seterr(E_DIVZERO, "0^-n");
        cst_setint(x, 0);
        return 0;
    }

    dec_num one{};
    lngdcb(&one, 1);

    // y = n + f with n = floor(y), 0 <= f < 1; n as a 32-bit integer when
    // it fits, else as a decimal.
    bool n_small = true;
    int32_t n = 0;
    dec_num n_dec{};
    double f = 0;
    int r = 0;
    switch (y->kind) {
    case K_INT:
        n = y->integer;
        break;
    case K_DEC: {
        n_dec = y->decimal;
        bool cut = dcbtrunc(&n_dec) != 0;
        if (cut && dcbsgn(&y->decimal) < 0) {
            if ((r = dcbadd(&n_dec, &n_dec, &one, 1)) < 0) return r;
        }
        dec_num frac;
        if ((r = dcbadd(&frac, &y->decimal, &n_dec, 1)) < 0) return r;
        if ((r = dcbdbl(&f, &frac)) < 0) return r;
        if (dcbislng(&n_dec, 1)) {
            if ((r = dcblng(&n_dec, &n)) < 0) return r;
        } else {
            n_small = false;
        }
        break;
    }
    default: {  // K_DBL
        if (!std::isfinite(y->real)) return seterr(E_OVERFLOW, "");
        double fl = std::floor(y->real);
        f = y->real - fl;
        if (fl >= -2147483647.0 && fl <= 2147483647.0) {
            n = static_cast<int32_t>(fl);
        } else {
            n_small = false;
            if ((r = dbldcb(&n_dec, fl)) < 0) return r;
        }
        break;
    }
    }

    bool x_neg = x->kind == K_INT ? x->integer < 0
               : x->kind == K_DEC ? dcbsgn(&x->decimal) < 0
                                  : x->real < 0;
    if (x_neg && f != 0) return seterr(E_VALUE, "");

    if (!n_small) {
        // Exponent beyond 32 bits: through logarithms.
        double a = 0, e = 0;
        if (x->kind == K_DBL) {
            a = std::fabs(x->real);
        } else if (x->kind == K_INT) {
            a = std::fabs(static_cast<double>(x->integer));
        } else {
            if ((r = dcbdbl(&a, &x->decimal)) < 0) return r;
            a = std::fabs(a);
        }
        if ((r = dcbdbl(&e, &n_dec)) < 0) return r;
        double L = std::log(a) * e;
        if (L > LN_HUGE) return seterr(E_OVERFLOW, "");
        if (L < LN_TINY) {
            cst_setint(x, 0);
            return 0;
        }
        double acc = std::exp(L);
        if (x_neg && std::fabs(std::fmod(e, 2.0)) == 1.0) acc = -acc;
        if (f > 0) acc *= std::pow(a, f);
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
                if (acc > DBL_HUGE) { over = true; break; }
            }
            m >>= 1;
            if (m != 0) {
                base *= base;
                if (base > DBL_HUGE) { over = true; break; }
            }
        }
        if (over) {
            if (n >= 0) return seterr(E_OVERFLOW, "");
            cst_setint(x, 0);
            return 0;
        }
        if (x->real < 0 && (n & 1)) acc = -acc;
        if (n < 0) {
            if (acc == 0.0) return seterr(E_DIVZERO, "");
            acc = 1.0 / acc;
        }
        if (f > 0) acc *= std::pow(std::fabs(x->real), f);
        return dbl_power(x, acc);
    }

    // Integer or decimal base: exact computation in decimals.
    bool x_int = x->kind == K_INT;
    dec_num base{};
    if (x_int) {
        if ((r = lngdcb(&base, x->integer)) < 0) return r;
    } else {
        base = x->decimal;
    }
    dec_num acc = one;
    err_scope mark;     // an overflow that is no failure leaves no trace
    while (m != 0) {
        r = 0;
        if (m & 1) r = dcbmul(&acc, &acc, &base);
        m >>= 1;
        if (r >= 0 && m != 0) r = dcbmul(&base, &base, &base);
        if (r < 0) {
            if (n >= 0) return r;
            // Too large a divisor: the power vanishes.
            mark.forget();
            cst_setint(x, 0);
            return 0;
        }
    }
    if (n < 0) {
        if ((r = dcbdiv(&acc, &one, &acc)) < 0) return r;
    }
    if (f > 0) {
        double a = 0;
        if ((r = dcbdbl(&a, &acc)) < 0) return r;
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
        if ((r = dcblng(&acc, &v)) < 0) return r;
        cst_setint(x, v);
        return 0;
    }
    x->decimal = acc;
    x->kind = K_DEC;
    return 0;
}

// ---- handlers

int evneg(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0) return r;
    r = valneg(res);
    return r < 0 ? r : res->kind;
}

int evnot(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0) return r;
    int z = valzero(res);
    if (z < 0) return z;
    return set_bool(res, z != 0);
}

int evadd(val_rec *res, prg_obj *p, prg_node *n) { return binary(res, p, n, valadd); }
int evsub(val_rec *res, prg_obj *p, prg_node *n) { return binary(res, p, n, valsub); }
int evmul(val_rec *res, prg_obj *p, prg_node *n) { return binary(res, p, n, valmul); }
int evdiv(val_rec *res, prg_obj *p, prg_node *n) { return binary(res, p, n, valdiv); }

int dpow(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0) return r;
    if (!is_number(res)) return kind_err();
    local_val y;
    r = calcul(&y.v, p, n->w[4]);
    if (r < 0) return r;
    r = valpow(res, &y.v);
    return r < 0 ? r : res->kind;
}

int evor(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0) return r;
    int t = valtruth(res);
    if (t < 0) return t;
    if (t) return K_INT;
    r = calcul(res, p, n->w[4]);
    if (r < 0) return r;
    t = valtruth(res);
    return t < 0 ? t : K_INT;
}

int evand(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0) return r;
    int t = valtruth(res);
    if (t < 0) return t;
    if (!t) return K_INT;
    r = calcul(res, p, n->w[4]);
    if (r < 0) return r;
    t = valtruth(res);
    return t < 0 ? t : K_INT;
}

int evxor(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = calcul(res, p, n->w[3]);
    if (r < 0) return r;
    local_val right;
    r = calcul(&right.v, p, n->w[4]);
    if (r < 0) return r;
    int a = valtruth(res);
    if (a < 0) return a;
    int b = valtruth(&right.v);
    if (b < 0) return b;
    return set_bool(res, a != b);
}

int evcmp(val_rec *res, prg_obj *p, prg_node *n)
{
    int code = n->w[0];
    int r = calcul(res, p, n->w[3]);
    if (r < 0) return r;
    local_val right;
    r = calcul(&right.v, p, n->w[4]);
    if (r < 0) return r;
    int c = 0;
    r = valcmp(res, &right.v, &c);
    if (r < 0) return r;
    switch (code) {
    case EV_GT: return set_bool(res, c > 0);
    case EV_GE: return set_bool(res, c >= 0);
    case EV_LT: return set_bool(res, c < 0);
    case EV_LE: return set_bool(res, c <= 0);
    case EV_EQ: return set_bool(res, c == 0);
    case EV_NE: return set_bool(res, c != 0);
    default: return evaldef(res, p, n);
    }
}

void evop_reg(eval_tab *t)
{
    static constexpr eval_ent handlers[] = {
        {EV_NEG, evneg}, {EV_NOT, evnot}, {EV_ADD, evadd}, {EV_SUB, evsub}, {EV_MUL, evmul},
        {EV_DIV, evdiv}, {EV_POW, dpow}, {EV_POW2, dpow}, {EV_OR, evor}, {EV_XOR, evxor},
        {EV_AND, evand}, {EV_GT, evcmp}, {EV_GE, evcmp}, {EV_LT, evcmp}, {EV_LE, evcmp},
        {EV_EQ, evcmp}, {EV_NE, evcmp},
    };
    evalregs(t, handlers);
}
