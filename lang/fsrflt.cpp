// Server-side filters, selections and assignments: the field and key
// comparison handlers, the condition analysis, the filter test, key ranges
// and the key choice, column selections and the side buffer, assignments.
#include <algorithm>
#include <cstring>

#include "comm/drv.h"
#include "comm/rq.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/evop.h"
#include "lang/fsr.h"
#include "lang/kvldefs.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/valop.h"

namespace {

using wopt_fn = int (*)(fsr_flt *f, prg_obj *p, int node, int depth);
wopt_fn wopt_tab[EVAL_NCODE]; // condition analysis by node code; null: node stays

constexpr int WOPT_MAXDEPTH = EVAL_MAXDEPTH;

// Node n of p; n already checked against the node count.
inline const prg_node *node_at(const prg_obj *p, int n)
{
    return reinterpret_cast<const prg_node *>(static_cast<const char *>(p->t_exp.data) +
                                              size_t(n) * size_t(p->t_exp.esize));
}

inline bool node_ok(const prg_obj *p, int n) { return n >= 1 && n <= p->t_exp.count; }

bool isconst(int code)
{
    return code == N_LDINT || code == N_LDDCB || code == N_LDSTR || code == N_LDDATE || code == N_LDSTU;
}

int wopt(fsr_flt *f, prg_obj *p, int node, int depth)
{
    if (!fsrnodeok(p, node) || depth > WOPT_MAXDEPTH)
        return seterr(E_BADARG, "woptan");
    wopt_fn h = wopt_tab[prg_exp(p, node)->w[0] % EVAL_NCODE];
    return h ? h(f, p, node, depth) : node;
}

int wopt_and(fsr_flt *f, prg_obj *p, int node, int depth)
{
    int l = wopt(f, p, prg_exp(p, node)->w[3], depth + 1);
    if (l < 0)
        return l;
    int r = wopt(f, p, prg_exp(p, node)->w[4], depth + 1);
    if (r < 0)
        return r;
    prg_node *n = prg_exp(p, node);
    if (l && r) {
        n->w[3] = static_cast<uint16_t>(l);
        n->w[4] = static_cast<uint16_t>(r);
        return node;
    }
    std::memset(n, 0, sizeof *n);
    return l ? l : r;
}

// Is node a field (336)?  Tolerates bad numbers.
bool isfield(prg_obj *p, int n) { return fsrnodeok(p, n) && prg_exp(p, n)->w[0] == N_FIELD; }

bool isconstnode(prg_obj *p, int n) { return fsrnodeok(p, n) && isconst(prg_exp(p, n)->w[0]); }

int wopt_cmp(fsr_flt *f, prg_obj *p, int node, int)
{
    prg_node *n = prg_exp(p, node);
    if (isfield(p, n->w[4]) && isconstnode(p, n->w[3])) {
        uint16_t t = n->w[3];
        n->w[3] = n->w[4];
        n->w[4] = t;
        n->w[0] = static_cast<uint16_t>(cmpmirror(n->w[0]));
    }
    if (!isfield(p, n->w[3]) || !isconstnode(p, n->w[4]))
        return node;
    n->w[5] = f->restr;
    f->restr = static_cast<uint16_t>(node);
    return 0;
}

int wopt_key(fsr_flt *f, prg_obj *p, int node, int)
{
    prg_node *n = prg_exp(p, node);
    if (fsrmodeflags(n->w[2]) & FSR_KEYVAL) {
        n->w[5] = f->keycmp;
        f->keycmp = static_cast<uint16_t>(node);
    } else {
        if (f->named)
            return seterr(E_SYNTAX, "");
        f->named = static_cast<uint16_t>(node);
    }
    return 0;
}

// Walks a chain linked by word 5 from head, calling fn(node) until it
// answers non-zero.  A chain longer than the object's node count loops:
// error 26 named `who`.
template <class F> [[gnu::always_inline]] inline int walk(prg_obj *p, int head, const char *who, F fn)
{
    int limit = p ? p->t_exp.count : 0;
    for (int n = head, k = 0; n != 0; n = node_at(p, n)->w[5], ++k) {
        if (!p || !node_ok(p, n) || k >= limit)
            return seterr(E_BADARG, who);
        int r = fn(n);
        if (r != 0)
            return r;
    }
    return 0;
}

// Evaluates node n of p to non-zero (1), zero (0), or an error.
int truth(prg_obj *p, int n)
{
    cst_tmp t;
    int r = evafsr(&t.v, p, n);
    int z = r >= 0 ? valzero(&t.v) : 0;
    if (r < 0)
        return r;
    if (z < 0)
        return z;
    return z ? 0 : 1;
}

// ---- the quick test of a condition
//
// The common filter compares integer fields of the record with integer
// constants and joins such comparisons with "and" and "or".  While the
// server table holds the standard handlers for these nodes, quick()
// answers such a condition straight from the record bytes: no value
// records, no handler calls, nothing to free.  It either answers the way
// the handlers would, or answers QUICK_NO having changed nothing (no error
// set): anything it cannot decide that way (another kind, a bad node, a
// field outside its record, a constant with a bad index) is then evaluated
// again in full by the handlers, which give the same result or error.

constexpr int QUICK_NO = -1;
constexpr int QUICK_LEVELS = 24; // deepest condition answered quickly

// What one filter test needs to know: which nodes the server table
// evaluates the standard way (handlers may be replaced between tests), and
// the table of the last handle a field named.
struct quick_tab {
    bool field, ldint, orop, andop, cmp[EV_NE - EV_GT + 1];
    bool any; // some node may be answered quickly
    int handle = -1;
    fsr_area *area = nullptr;
};

quick_tab quick_handlers()
{
    quick_tab q{};
    auto std_in = [](int code, eval_fn h) { return code < EVAL_NCODE && eval_server.h[code] == h; };
    q.field = std_in(N_FIELD, fsrfld);
    q.ldint = std_in(N_LDINT, loadint);
    q.orop = std_in(EV_OR, evor);
    q.andop = std_in(EV_AND, evand);
    q.any = false;
    for (int c = EV_GT; c <= EV_NE; ++c) {
        q.cmp[c - EV_GT] = std_in(c, evcmp);
        q.any = q.any || q.cmp[c - EV_GT];
    }
    q.any = q.any && (q.field || q.ldint);
    return q;
}

// The integer operand node m stands for: an integer constant with a sound
// index, or a field of an integer kind inside its table's record.
inline bool quick_int(quick_tab &q, const prg_obj *p, int m, int32_t *out)
{
    if (!node_ok(p, m))
        return false;
    const prg_node *n = node_at(p, m);
    if (n->w[0] == N_LDINT) {
        int i = n->w[2];
        if (!q.ldint || i == 0 || i > p->t_int.count)
            return false;
        std::memcpy(out, static_cast<const char *>(p->t_int.data) + size_t(i) * size_t(p->t_int.esize),
                    sizeof *out);
        return true;
    }
    if (n->w[0] != N_FIELD || !q.field)
        return false;
    int kind = n->w[1], size;
    switch (kind) {
    case K_INT: size = 4; break;
    case K_SHORT: size = 2; break;
    case K_BYTE: size = 1; break;
    default: return false;
    }
    int h = n->w[2] & 0xFF;
    if (h != q.handle) {
        q.handle = h;
        q.area = fsrtab(h);
    }
    const fsr_area *t = q.area;
    if (!t || !t->rec || int(n->w[3]) + size > t->reclen)
        return false;
    const uint8_t *at = t->rec + n->w[3];
    switch (kind) {
    case K_INT: *out = int32_t(be_get32(at)); break;
    case K_SHORT: *out = int16_t(be_get16(at)); break;
    default: *out = at[0]; break;
    }
    return true;
}

// Condition node m as 1 or 0, or QUICK_NO.
int quick(quick_tab &q, const prg_obj *p, int m, int levels)
{
    if (levels == 0 || !node_ok(p, m))
        return QUICK_NO;
    const prg_node *n = node_at(p, m);
    int code = n->w[0];
    if (code >= EV_GT && code <= EV_NE) {
        int32_t a, b;
        if (!q.cmp[code - EV_GT] || !quick_int(q, p, n->w[3], &a) || !quick_int(q, p, n->w[4], &b))
            return QUICK_NO;
        switch (code) {
        case EV_GT: return a > b;
        case EV_GE: return a >= b;
        case EV_LT: return a < b;
        case EV_LE: return a <= b;
        case EV_EQ: return a == b;
        default: return a != b;
        }
    }
    if ((code == EV_OR && q.orop) || (code == EV_AND && q.andop)) {
        // As the handlers: the right side only when the left leaves it open.
        int l = quick(q, p, n->w[3], levels - 1);
        if (l == QUICK_NO || l == (code == EV_OR ? 1 : 0))
            return l;
        return quick(q, p, n->w[4], levels - 1);
    }
    return QUICK_NO;
}

// ---- the flat form of a filter

// An operand of the flat form from node m; false when it is none.  A string
// constant is taken as loadstu reads it; one it would refuse has none.
bool qarg_of(const prg_obj *p, int m, fsr_qarg *a)
{
    if (!node_ok(p, m))
        return false;
    const prg_node *n = node_at(p, m);
    *a = fsr_qarg{};
    if (n->w[0] == N_LDINT) {
        int i = n->w[2];
        if (i == 0 || i > p->t_int.count)
            return false;
        std::memcpy(&a->value, static_cast<const char *>(p->t_int.data) + size_t(i) * size_t(p->t_int.esize),
                    sizeof a->value);
        return true;
    }
    if (n->w[0] == N_LDSTR || n->w[0] == N_LDSTU) {
        const gc_tab &t = p->t_stu;
        int off = n->w[2];
        if (off > t.count || (!t.data && off != 0))
            return false;
        if (t.data) {
            const char16_t *c = static_cast<const char16_t *>(t.data) + off;
            int room = t.count - off + 1, k = 0;
            while (k < room && c[k] != 0)
                ++k;
            if (k == room)
                return false;
        }
        a->text = FSR_QTXTCST;
        a->value = off;
        return true;
    }
    if (n->w[0] != N_FIELD)
        return false;
    switch (n->w[1]) {
    case K_INT: a->size = 4; break;
    case K_SHORT: a->size = 2; break;
    case K_BYTE: a->size = 1; break;
    case K_STR8:
    case K_STR8Z:
        a->size = typsize(n->w[1], n->w[4]);
        if (a->size <= 0)
            return false;
        a->text = FSR_QTXTFLD;
        a->value = n->w[4];
        break;
    default: return false;
    }
    a->off = n->w[3];
    a->handle = static_cast<uint8_t>(n->w[2] & 0xFF);
    return true;
}

// The op of condition node m, added to pl: its index, or -1 when the
// condition has no flat form.
int qop_of(fsr_qplan *pl, const prg_obj *p, int m, int levels)
{
    if (levels == 0 || !node_ok(p, m) || pl->n == FSR_NQOP)
        return -1;
    const prg_node *n = node_at(p, m);
    int code = n->w[0];
    int k = pl->n++;
    pl->op[k] = fsr_qop{};
    pl->op[k].code = static_cast<uint16_t>(code);
    if (code >= EV_GT && code <= EV_NE) {
        static_assert(EV_GE == EV_GT + 1 && EV_LT == EV_GT + 2 && EV_LE == EV_GT + 3 && EV_EQ == EV_GT + 4 &&
                      EV_NE == EV_GT + 5);
        static constexpr uint8_t pass[] = {4, 6, 1, 3, 2, 5}; // >, >=, <, <=, =, <>
        pl->op[k].pass = pass[code - EV_GT];
        fsr_qarg &a = pl->op[k].a, &b = pl->op[k].b;
        // Text with a number is the handlers' kind error.
        if (!qarg_of(p, n->w[3], &a) || !qarg_of(p, n->w[4], &b) ||
            (a.text == FSR_QINT) != (b.text == FSR_QINT))
            return -1;
        // Which handlers the texts need: 1 any text, 2 N_LDSTR, 4 N_LDSTU.
        for (int side : {n->w[3], n->w[4]}) {
            int c = node_at(p, side)->w[0];
            pl->text |= uint8_t((a.text != FSR_QINT) | (c == N_LDSTR ? 2 : c == N_LDSTU ? 4 : 0));
        }
        return k;
    }
    if (code != EV_AND && code != EV_OR)
        return -1;
    int l = qop_of(pl, p, n->w[3], levels - 1);
    int r = l < 0 ? -1 : qop_of(pl, p, n->w[4], levels - 1);
    if (r < 0)
        return -1;
    pl->op[k].l = static_cast<int8_t>(l);
    pl->op[k].r = static_cast<int8_t>(r);
    return k;
}

// Fills f's flat form when the whole filter has one.  Anything odd (a bad
// node, a looping chain) leaves none: the test of the nodes reports it.
void qplan_build(fsr_flt *f)
{
    f->plan.n = 0;
    const prg_obj *p = f->prog;
    if (!p || f->keycmp)
        return;
    fsr_qplan pl{};
    pl.root = -1;
    int k = 0;
    for (int n = f->restr; n != 0; n = node_at(p, n)->w[5], ++k) {
        if (!node_ok(p, n) || k >= p->t_exp.count)
            return;
        int c = node_at(p, n)->w[0];
        if (c < EV_GT || c > EV_NE || qop_of(&pl, p, n, 1) < 0)
            return;
    }
    pl.nrestr = pl.n;
    if (f->rest && (pl.root = static_cast<int8_t>(qop_of(&pl, p, f->rest, QUICK_LEVELS))) < 0)
        return;
    // All fields of one table: its record is checked once for all of them.
    for (int i = 0; i < pl.n; ++i)
        for (const fsr_qarg *x : {&pl.op[i].a, &pl.op[i].b}) {
            if (x->size == 0)
                continue;
            if (pl.extent > 0 && x->handle != pl.handle)
                return;
            pl.handle = x->handle;
            pl.extent = std::max<int>(pl.extent, x->off + x->size);
        }
    if (pl.n > 0)
        f->plan = pl;
}

// The value of operand a of a flat form on record rec.
inline int32_t qval(const uint8_t *rec, const fsr_qarg &a)
{
    switch (a.size) {
    case 4: return int32_t(be_get32(rec + a.off));
    case 2: return int16_t(be_get16(rec + a.off));
    case 1: return rec[a.off];
    default: return a.value;
    }
}

// Character i of text operand a, 0 past its end: a field's bytes stop at
// its length or a zero byte, a constant at its terminator.
inline char16_t qchar(const uint8_t *rec, const char16_t *stu, const fsr_qarg &a, int i)
{
    if (a.text == FSR_QTXTFLD)
        return i < a.value ? rec[a.off + i] : 0;
    return stu ? stu[a.value + i] : 0;
}

// Comparison op o on record rec as 1 or 0; texts compare character by
// character as values do.
inline int qcmp(const uint8_t *rec, const char16_t *stu, const fsr_qop &o)
{
    int c;
    if (o.a.text != FSR_QINT) {
        char16_t x, y;
        for (int i = 0;; ++i) {
            x = qchar(rec, stu, o.a, i);
            y = qchar(rec, stu, o.b, i);
            if (x != y || x == 0)
                break;
        }
        c = (x > y) - (x < y);
    } else {
        int32_t x = qval(rec, o.a), y = qval(rec, o.b);
        c = (x > y) - (x < y);
    }
    // The outcomes that pass: bit 0 less, bit 1 equal, bit 2 greater.
    return (o.pass >> (c + 1)) & 1;
}

// Op k of pl on record rec as 1 or 0.
int qrun(const uint8_t *rec, const char16_t *stu, const fsr_qplan &pl, int k)
{
    const fsr_qop &o = pl.op[k];
    if (o.code == EV_AND || o.code == EV_OR) {
        // As the handlers: the right side only when the left leaves it open.
        int l = qrun(rec, stu, pl, o.l);
        return l == (o.code == EV_OR ? 1 : 0) ? l : qrun(rec, stu, pl, o.r);
    }
    return qcmp(rec, stu, o);
}

// The whole filter by its flat form: 1 passes, 0 fails, QUICK_NO when a
// field could lie outside the record (the nodes then give the answer).
int qplan_run(const fsr_qplan &pl, const prg_obj *p)
{
    const fsr_area *t = pl.extent > 0 ? fsrtab(pl.handle) : nullptr;
    if (pl.extent > 0 && (!t || !t->rec || pl.extent > t->reclen))
        return QUICK_NO;
    const uint8_t *rec = t ? t->rec : nullptr;
    const auto *stu = static_cast<const char16_t *>(p->t_stu.data);
    for (int k = 0; k < pl.nrestr; ++k)
        if (!qcmp(rec, stu, pl.op[k]))
            return 0;
    return pl.root < 0 ? 1 : qrun(rec, stu, pl, pl.root);
}

// Does the server table evaluate every node of a flat form the standard way?
bool qplan_handlers()
{
    const eval_fn *h = eval_server.h;
    static_assert(N_FIELD < EVAL_NCODE && N_LDINT < EVAL_NCODE && EV_NE < EVAL_NCODE);
    return h[N_FIELD] == fsrfld && h[N_LDINT] == loadint && h[EV_OR] == evor && h[EV_AND] == evand &&
           h[EV_GT] == evcmp && h[EV_GE] == evcmp && h[EV_LT] == evcmp && h[EV_LE] == evcmp &&
           h[EV_EQ] == evcmp && h[EV_NE] == evcmp;
}

// ... and the string constants a flat form holds (its text bits)?
bool qplan_texthandlers(uint8_t text)
{
    static_assert(N_LDSTR < EVAL_NCODE && N_LDSTU < EVAL_NCODE);
    return (!(text & 2) || eval_server.h[N_LDSTR] == loadstu) &&
           (!(text & 4) || eval_server.h[N_LDSTU] == loadstu);
}

// A candidate bound of fsrkeyrng.
struct bound : cst_tmp {
    bool set = false;
    int incl = 1;
};

// Offers v (inclusive or not) to a bound: upper takes it on 1, lower on 2.
// A first value is always taken.
int offer(bound *b, val_rec *v, int incl, bool upper)
{
    int r = fsrbndcmp(b->set ? &b->v : nullptr, b->incl, v, incl);
    if (r < 0)
        return r;
    if (b->set && r != (upper ? 1 : 2))
        return 0;
    if ((r = valcpy(&b->v, v)) < 0)
        return r;
    b->set = true;
    b->incl = incl;
    return 0;
}

// Does restriction field rf name the same table, offset and size as cf?
bool samefield(const prg_node *rf, const prg_node *cf)
{
    return (rf->w[2] & 0xFF) == (cf->w[2] & 0xFF) && rf->w[3] == cf->w[3] &&
           typsize(rf->w[1], rf->w[4]) == typsize(cf->w[1], cf->w[4]);
}

// Offers the restrictions of every filter that bound component field cf.
int restrict_comp(fsr_area *a, const prg_node *cf, bool flip, bound *lo, bound *hi)
{
    for (fsr_flt &f : a->flt) {
        if (!f.prog)
            continue;
        prg_obj *p = f.prog;
        int r = walk(p, f.restr, "fsrkeyrng", [&](int n) -> int {
            prg_node rn = *prg_exp(p, n);
            if (!isfield(p, rn.w[3]) || !samefield(prg_exp(p, rn.w[3]), cf))
                return 0;
            int op = flip ? cmpmirror(rn.w[0]) : rn.w[0];
            // Positions in "=", ">", ">=", "<", "<=", "<>".
            bool lower = op == EV_EQ || op == EV_GT || op == EV_GE;
            bool upper = op == EV_EQ || op == EV_LT || op == EV_LE;
            if (!lower && !upper)
                return 0;
            int incl = (op == EV_GT || op == EV_LT) ? 0 : 1;
            cst_tmp v;
            int rr = evafsr(&v.v, p, rn.w[4]);
            if (rr >= 0 && upper)
                rr = offer(hi, &v.v, incl, true);
            if (rr >= 0 && lower)
                rr = offer(lo, &v.v, incl, false);
            return rr < 0 ? rr : 0;
        });
        if (r < 0)
            return r;
    }
    return 0;
}

// Packs a bound into an open image as part k; closes it as told.
int packbound(uint8_t *img, int *pos, bool *open, bound *b, int k)
{
    if (!*open)
        return 0;
    if (!b->set) {
        *open = false;
        return 0;
    }
    int w = pk_val(img + *pos, FSR_IMGMAX - *pos, &b->v, 0);
    if (w < 0)
        return w;
    if (w == 0) {
        *open = false;
        return 0;
    }
    *pos += w;
    img[0] = static_cast<uint8_t>(k);
    if (!b->incl)
        *open = false;
    return 0;
}

// The part of key-comparison node n (its word 4 node's word 2), 0 if bad.
int keycmp_part(prg_obj *p, int n)
{
    int w4 = prg_exp(p, n)->w[4];
    return fsrnodeok(p, w4) ? prg_exp(p, w4)->w[2] : 0;
}

} // namespace

// ---- handlers

int fsrfld(val_rec *res, prg_obj *, prg_node *n)
{
    int size = 0;
    fsr_area *t = nullptr;
    const uint8_t *at = fsrfldaddr(n, &size, &t, "fsrfld");
    if (!at)
        return -errlast();
    int r = ld_val(res, at, n->w[1], n->w[4], 0);
    return r < 0 ? r : res->kind;
}

int fsrkcmp(val_rec *res, prg_obj *p, prg_node *n)
{
    int flags = fsrmodeflags(n->w[2]);
    if (!(flags & FSR_KEYVAL))
        return seterr(E_KIND, "");
    prg_node node = *n;
    fsr_area *a = fsrtab(node.w[1]);
    if (!a || !fsrnodeok(p, node.w[4]))
        return seterr(E_BADARG, "fsrkcmp");
    uint8_t img[FSR_IMGBUF];
    int r = fsrvallst(img, p, node.w[3]);
    if (r < 0)
        return r;
    const prg_node *kn = prg_exp(p, node.w[4]);
    int c = fsrkeycmp(a, kn->w[2], img, kn->w[4]);
    if (c < -1)
        return c;
    bool ok =
        (c < 0 && (flags & FSR_LESS)) || (c > 0 && (flags & FSR_GREATER)) || (c == 0 && (flags & FSR_EQUAL));
    cst_setint(res, ok ? 1 : 0);
    return K_INT;
}

// ---- condition analysis

void woptini()
{
    wopt_tab[EV_AND] = wopt_and;
    for (int c = EV_GT; c <= EV_NE; ++c)
        wopt_tab[c] = wopt_cmp;
    wopt_tab[N_KEYTEST] = wopt_key;
}

int woptan(fsr_flt *f, prg_obj *p, int node) { return wopt(f, p, node, 0); }

// ---- filters

int fsrfltadd(fsr_area *a, prg_obj *prog, int where, int owner)
{
    int k = 0;
    while (k < FSR_NFLT && a->flt[k].prog)
        ++k;
    if (k == FSR_NFLT)
        return seterr(E_NOMEM, "");
    if (where != 0 && !fsrnodeok(prog, where))
        return seterr(E_BADARG, "woptan");
    a->flt[k] = fsr_flt{prog, 0, 0, 0, 0};
    a->fltown[k] = static_cast<int16_t>(owner);
    if (where != 0) {
        int r = woptan(&a->flt[k], prog, where);
        if (r < 0) {
            // The slot is free again; the object stays the caller's.
            a->flt[k] = fsr_flt{};
            a->fltown[k] = 0;
            return r;
        }
        a->flt[k].rest = static_cast<uint16_t>(r);
        qplan_build(&a->flt[k]);
    }
    return k + 1;
}

int fsrfltdel(fsr_area *a, int slot)
{
    if (slot < 1 || slot > FSR_NFLT)
        return seterr(E_BADARG, "fsrfltdel");
    fsr_flt &f = a->flt[slot - 1];
    if (!f.prog)
        return 0;
    prg_obj *o = f.prog;
    f = fsr_flt{};
    a->fltown[slot - 1] = 0;
    return fsrobjdrop(a, o);
}

int fsrfreeown(fsr_area *a, int owner)
{
    int first = 0, r;
    for (int k = 0; k < FSR_NFLT; ++k)
        if (a->flt[k].prog && a->fltown[k] == owner && (r = fsrfltdel(a, k + 1)) < 0 && !first)
            first = r;
    for (int key = 1; key <= FSR_NKEY; ++key)
        if (a->kparts[key] != 0 && a->kowner[key] == owner && (r = fsrkeydel(a, key, nullptr)) < 0 && !first)
            first = r;
    return first;
}

int fsrflttst(fsr_area *a, int owner)
{
    int k0 = 0;
    while (k0 < FSR_NFLT && !(a->flt[k0].prog && a->fltown[k0] == owner))
        ++k0;
    if (k0 == FSR_NFLT)
        return 1; // no filter of this owner: every record passes
    // Room below the recursion budget for a whole quick condition, so that
    // the handlers could not have failed on depth either.
    const bool roomy = evaldepth() + QUICK_LEVELS + 8 < EVAL_MAXDEPTH;
    const bool flat = roomy && qplan_handlers();
    quick_tab q{};
    bool have_q = false;
    for (int k = k0; k < FSR_NFLT; ++k) {
        fsr_flt &f = a->flt[k];
        if (!f.prog || a->fltown[k] != owner)
            continue;
        if (flat && f.plan.n > 0 && qplan_texthandlers(f.plan.text)) {
            int t = qplan_run(f.plan, f.prog);
            if (t == 0)
                return 0;
            if (t == 1)
                continue;
        }
        if (!have_q) {
            q = quick_handlers();
            have_q = true;
        }
        prg_obj *p = f.prog;
        int pass = 1;
        bool fast = roomy && q.any;
        auto test = [&](int n) -> int {
            int t = fast ? quick(q, p, n, QUICK_LEVELS) : QUICK_NO;
            if (t == QUICK_NO)
                t = truth(p, n);
            if (t < 0)
                return t;
            if (t == 0)
                pass = 0;
            return t == 0 ? 1 : 0; // stop at the first zero
        };
        int r = walk(p, f.keycmp, "fsrflttst", test);
        if (r >= 0 && pass)
            r = walk(p, f.restr, "fsrflttst", test);
        if (r >= 0 && pass && f.rest) {
            int t = fast ? quick(q, p, f.rest, QUICK_LEVELS) : QUICK_NO;
            if (t == QUICK_NO)
                t = truth(p, f.rest);
            if (t < 0)
                r = t;
            else
                pass = t;
        }
        if (r < 0)
            return r;
        if (!pass)
            return 0;
    }
    return 1;
}

int fsrfltnone(const fsr_area *a)
{
    for (const fsr_flt &f : a->flt)
        if (f.prog && (f.rest || f.keycmp))
            return 0;
    return 1;
}

// ---- key ranges

// fsrbndcmp: 2 when there is no current bound, 1 when the candidate is
// empty; otherwise c = current <=> candidate: equal values with equal
// inclusiveness give 0; c < 0, or equal values with an inclusive current
// bound, give 2; anything else 1.  A lower bound takes the candidate on 2
// (larger, or exclusive at equal values), an upper bound on 1.
int fsrbndcmp(val_rec *cur, int curincl, val_rec *cand, int candincl)
{
    if (!cur)
        return 2;
    if (!cand)
        return 1;
    int c = 0;
    // valcmp may convert its second operand: compare on a copy.
    cst_tmp copy;
    int r = valcpy(&copy.v, cand);
    if (r >= 0)
        r = valcmp(cur, &copy.v, &c);
    if (r < 0)
        return r;
    if (c == 0 && (curincl != 0) == (candincl != 0))
        return 0;
    if (c < 0 || (c == 0 && curincl))
        return 2;
    return 1;
}

int fsrkeyrng(fsr_area *a, int part, uint8_t *lo, uint8_t *hi)
{
    int final = 0, first = 0, r;
    prg_obj *kp = nullptr;
    lo[0] = hi[0] = 0;
    if ((r = fsrkeyinf(a, part, &final, &kp, &first)) < 0)
        return r;
    bool loopen = true, hiopen = true;
    int lopos = 1, hipos = 1, result = 3;
    int c = first;
    for (int k = 1; k <= a->pcount[part] && c != 0 && (loopen || hiopen); ++k) {
        if (!fsrnodeok(kp, c))
            return seterr(E_BADARG, "fsrkeyrng");
        const prg_node *comp = prg_exp(kp, c);
        if (!isfield(kp, comp->w[2]))
            break; // no restriction names an expression
        prg_node cf = *prg_exp(kp, comp->w[2]);
        bool flip = (comp->w[1] != 0) != (a->pdesc[part] != 0);
        bound lb, ub;
        if ((r = restrict_comp(a, &cf, flip, &lb, &ub)) < 0)
            return r;
        if ((r = packbound(lo, &lopos, &loopen, &lb, k)) < 0)
            return r;
        if ((r = packbound(hi, &hipos, &hiopen, &ub, k)) < 0)
            return r;
        result = lb.incl + 2 * ub.incl;
        c = comp->w[5];
    }
    return result;
}

int fsrkeychs(fsr_area *a, uint8_t *lo, uint8_t *hi, int *mode)
{
    *mode = -1;
    for (fsr_flt &f : a->flt) {
        if (!f.prog || !f.named)
            continue;
        const prg_node *n = prg_exp(f.prog, f.named);
        int m = n->w[2] & 15;
        *mode = n->w[3] ? fsrmoderev(m) : m;
        return keycmp_part(f.prog, f.named);
    }
    int r;
    for (fsr_flt &f : a->flt) {
        if (!f.prog || !f.keycmp)
            continue;
        int part = keycmp_part(f.prog, f.keycmp);
        if (part < 1 || part > FSR_NPART)
            continue;
        if ((r = fsrkeyrng(a, part, lo, hi)) < 0)
            return r;
        if (lo[0] || hi[0])
            return part;
    }
    // The dictionary key's parts: a lower bound first, else an upper one.
    for (int want = 0; want < 2; ++want)
        for (int part = 1; part <= FSR_NPART && a->powner[part] == 0; ++part) {
            if (a->pfirst[part] == 0)
                continue;
            if ((r = fsrkeyrng(a, part, lo, hi)) < 0)
                return r;
            if ((want == 0 ? lo[0] : hi[0]) != 0)
                return part;
        }
    lo[0] = hi[0] = 0;
    return 0;
}

// ---- selections

int fsrseldef(fsr_area *a, prg_obj *p, int first, int flags, int slot, const int16_t *keyids, int sizewanted)
{
    if (slot < 0 || slot >= FSR_NSEL)
        return seterr(E_BADARG, "fsrseldef");
    fsr_sel &s = a->sel[slot];
    fsrseldel(a, slot);
    // A new definition: no table is marked whole until its list says so.
    s.all = 0;
    std::memset(s.marks, 0, sizeof s.marks);
    int r = cobjinit(&s.obj, a->pool);
    if (r < 0)
        return r;
    int head = 0, rowsize = 0;
    r = walk(p, first, "fsrseldef", [&](int n) -> int {
        prg_node c = *prg_exp(p, n);
        if (c.w[0] == N_CLSARG) {
            int k = 0;
            while (slot != 0 && k < 8 && (!keyids || keyids[k] != static_cast<int16_t>(c.w[2])))
                ++k;
            if (slot != 0 && k < 8)
                s.marks[k] = 1;
            else
                s.all = 1;
        }
        // One field node per distinct table, offset and length.
        for (int l = head; l != 0; l = prg_exp(&s.obj, l)->w[5]) {
            const prg_node *f = prg_exp(&s.obj, prg_exp(&s.obj, l)->w[2]);
            if ((f->w[2] & 0xFF) == (c.w[2] & 0xFF) && f->w[3] == c.w[3] && f->w[4] == c.w[4])
                return 0;
        }
        int fn = addexp(&s.obj, N_FIELD, c.w[2], c.w[3], c.w[4], c.w[1], 0);
        if (fn < 0)
            return fn;
        int ln = addexp(&s.obj, 0, fn, 0, 0, 0, head);
        if (ln < 0)
            return ln;
        head = ln;
        if (c.w[0] != N_CLSARG)
            rowsize += typsize(c.w[1], c.w[4]);
        return 0;
    });
    if (r < 0) {
        prg_clear(&s.obj);
        return r;
    }
    s.flag7 = static_cast<int16_t>(flags & 0x80);
    if (sizewanted)
        s.rowsize = static_cast<int16_t>(rowsize);
    s.head = static_cast<uint16_t>(head);
    return 0;
}

int fsrseldel(fsr_area *a, int slot)
{
    if (slot < 0 || slot >= FSR_NSEL)
        return seterr(E_BADARG, "fsrseldel");
    fsr_sel &s = a->sel[slot];
    if (s.obj.pool)
        prg_clear(&s.obj);
    if (s.head) {
        s.head = 0;
        s.flag7 = 0;
        if (slot != 0) {
            std::memset(s.marks, 0, sizeof s.marks);
            std::memset(s.keyw, 0, sizeof s.keyw);
        }
    }
    a->sidelen = 0;
    return 0;
}

int fsrselsav(int handle, fsr_area *a, prg_obj *p, int head, int len)
{
    if (a->side)
        kvg_memfree(a->pool, a->side);
    a->side = nullptr;
    a->sidelen = 0;
    if (len <= 0)
        return 0;
    a->side = static_cast<uint8_t *>(kvg_malloc(a->pool, static_cast<size_t>(len)));
    if (!a->side)
        return -errlast();
    std::memset(a->side, 0, static_cast<size_t>(len));
    a->sidelen = len;
    // The list is newest first: filling from the end keeps column order.
    int pos = len;
    return walk(p, head, "fsrselsav", [&](int l) -> int {
        int fn = prg_exp(p, l)->w[2];
        if (!isfield(p, fn))
            return seterr(E_BADARG, "fsrselsav");
        prg_node f = *prg_exp(p, fn);
        // Another table's field, or a whole table's mark (no kind): nothing
        // to store.
        if (drv_tabhandle(f.w[2]) != drv_tabhandle(handle) || f.w[1] == 0)
            return 0;
        int size = 0;
        fsr_area *t = nullptr;
        const uint8_t *at = fsrfldaddr(&f, &size, &t, "fsrselsav");
        if (!at)
            return -errlast();
        if (pos - size < 0)
            return seterr(E_BADARG, "fsrselsav");
        pos -= size;
        cst_tmp v;
        int r = ld_val(&v.v, at, f.w[1], f.w[4], 0);
        if (r >= 0)
            r = st_val(a->side + pos, f.w[1], f.w[4], &v.v, 0);
        return r < 0 ? r : 0;
    });
}

int fsrselimg(tab_state *ts, fsr_area *a, int mode)
{
    fsr_sel &s = a->sel[0];
    if (!s.head || s.all || !(s.flag7 || (mode & RD_RANGE)))
        return 0;
    int r = fsrselsav(ts->handle, a, &s.obj, s.head, s.rowsize);
    if (r < 0)
        return r;
    // An empty row is still a row: one spare byte stands for it.
    uint8_t *img = a->side ? a->side : static_cast<uint8_t *>(kvg_malloc(a->pool, 1));
    if (!img)
        return -errlast();
    if (ts->rec2)
        kvg_memfree(ts->pool, ts->rec2);
    ts->rec2 = img;
    ts->rec2len = a->side ? a->sidelen : 0;
    a->side = nullptr;
    a->sidelen = 0;
    for (auto &w : ts->idx2)
        w[0] = w[1] = 1;
    return 0;
}

int fsrlnkset(fsr_area *a, const int32_t *handles)
{
    a->join[0] = a->handle;
    int i = 0;
    for (; handles && i < FSR_NJOIN - 1 && handles[i] != 0; ++i)
        a->join[i + 1] = handles[i];
    std::fill(a->join + i + 1, a->join + FSR_NJOIN, 0);
    return 0;
}

// ---- assignments

int fsrexe(int handle, prg_obj *p, int first)
{
    fsr_area *a = fsrtab(handle);
    if (!a || !a->rec || a->reclen <= 0)
        return seterr(E_BADARG, "fsrexe");
    auto *copy = static_cast<uint8_t *>(kvg_malloc(a->pool, static_cast<size_t>(a->reclen)));
    if (!copy)
        return -errlast();
    std::memcpy(copy, a->rec, static_cast<size_t>(a->reclen));
    // Expressions and operand fields read a->rec, which stays the record as
    // it was; results go to the copy.
    int r = walk(p, first, "fsrexe", [&](int n) -> int {
        prg_node as = *prg_exp(p, n);
        if (as.w[0] != I_ASSIGNMENT || !isfield(p, as.w[2]))
            return seterr(E_NOTSUP, "fsrexe");
        prg_node f = *prg_exp(p, as.w[2]);
        if (drv_tabhandle(f.w[2]) != drv_tabhandle(handle))
            return seterr(E_BADARG, "fsrexe");
        int size = 0;
        fsr_area *t = nullptr;
        const uint8_t *old = fsrfldaddr(&f, &size, &t, "fsrexe");
        if (!old)
            return -errlast();
        int op = as.w[1] & 0xFF;
        if (op != 0 && op != '*' && op != '+' && op != '-' && op != '/')
            return seterr(E_BADARG, "fsrexe");
        cst_tmp tv, tc;
        val_rec &v = tv.v, &cur = tc.v;
        int rr = evafsr(&v, p, as.w[3]);
        if (rr >= 0 && op != 0) {
            rr = ld_val(&cur, old, f.w[1], f.w[4], 0);
            if (rr >= 0) {
                switch (op) {
                case '*': rr = valmul(&cur, &v); break;
                case '+': rr = valadd(&cur, &v); break;
                case '-': rr = valsub(&cur, &v); break;
                default: rr = valdiv(&cur, &v); break;
                }
            }
            if (rr >= 0)
                rr = valcpy(&v, &cur);
        }
        if (rr >= 0)
            rr = st_val(copy + f.w[3], f.w[1], f.w[4], &v, 0);
        return rr < 0 ? rr : 0;
    });
    if (r >= 0)
        std::memcpy(a->rec, copy, static_cast<size_t>(a->reclen));
    kvg_memfree(a->pool, copy);
    return r < 0 ? r : 0;
}

int fsr_rqfiltadd(fsr_area *a, rq_call *call, const char *name)
{
    auto *q = static_cast<drv_objreq *>(call->rec);
    if (!a || !q->obj)
        return seterr(E_BADARG, name);
    int r = fsrfltadd(a, q->obj, q->w[0], call->b[0]);
    if (r > 0)
        q->obj = nullptr; // the area owns it now
    return r;
}

int fsr_rqfiltdel(fsr_area *a, rq_call *call)
{
    return a ? fsrfltdel(a, call->b[0]) : seterr(E_NOTFOUND, "");
}
