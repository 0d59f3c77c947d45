// The evaluator core: handler tables, the table in force, the entry points
// and the node list of the expansion.
#include "lang/eval.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "lang/bif.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/evop.h"
#include "lang/kvldefs.h"
#include "lang/var.h"
#include "runtime/check.h"
#include "runtime/err.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/recur.h"
#include "runtime/val.h"
#include "runtime/valop.h"

// The object loader refuses codes beyond the tables it is told of.
static_assert(OBJ_NOPCODE == KVL_NOPCODE, "opcode table size");
static_assert(OBJ_NNODE == EVAL_NCODE, "node code table size");

eval_tab eval_engine;
eval_tab eval_server;
eval_tab eval_process;
nod_list nodlst;
eval_tab *eval_curtab = nullptr;

namespace {

bool server_filled = false;  // fsrini has run
eval_fn server_own[3];       // the servers' own handlers, by server_own_code

// Built-in functions in the servers' table.
constexpr int server_bif[] = {
    F_TIME,    F_TIMES,   F_INT,   F_ABS,   F_AR2,     F_LEN,      F_VAL,   F_ASCII,  F_YEAR,
    F_MONTH,   F_DAY,     F_NDAY,  F_DAYN,  F_NUMS,    F_SPACES,   F_CHRS,  F_NDAYS,  F_DAYS,
    F_MONTHS,  F_STRINGS, F_INSTR, F_LEFTS, F_RIGHTS,  F_MIDS,     F_SEGS,  F_GDATS,  F_PAT,
    F_MIN,     F_MAX,     F_SUM,   F_PRD,   F_AVG,     F_VAR,      F_UNI,   F_SIGMA,  F_VIREBLC,
    F_TOUPPER, F_TOLOWER, F_FIND,  F_WEEK,  F_EOMONTH, F_ADDMONTH, F_AWEEK, F_CTRANS,
};
static_assert(sizeof server_bif / sizeof server_bif[0] == 44);

// Node codes the servers fill themselves (fsr_set...), by slot.
constexpr int server_own_code[3] = {N_KEYTEST, N_FIELD, N_CALL};

eval_fn set_own(int k, eval_fn h)
{
    eval_fn old = server_own[k];
    server_own[k] = h;
    if (server_filled)
        evalreg(&eval_server, server_own_code[k], h);
    return old;
}

// The handler families of this library, each filling its own slots.  The
// engine's and the servers' tables take their shared handlers from the
// table these fill.
constexpr void (*std_families[])(eval_tab *) = {
    evop_reg, cst_reg, var_reg, cls_reg, bifnum_reg, bifstr_reg, bifdate_reg, bifagg_reg, bifqtx_reg,
};

const eval_tab &std_tab()
{
    static const eval_tab t = [] {
        eval_tab x;
        evalclr(&x);
        for (auto reg : std_families)
            reg(&x);
        return x;
    }();
    return t;
}

// A built-in that the engine's table takes from this library: its family
// is one of the library's own.
bool shared_bif(int code)
{
    switch (kvl_funcfamily(code)) {
    case kvl_family::num:
    case kvl_family::str:
    case kvl_family::date:
    case kvl_family::agg:
    case kvl_family::qtx:
    case kvl_family::cst:
    case kvl_family::var:
    case kvl_family::cls: return true;
    default: return false;
    }
}

// Node codes other than built-in calls that the engine's table shares.
constexpr int engine_nodes[] = {N_LDINT,  N_LDDCB, N_LDSTR, N_LDDATE, N_VAR,
                                N_SYSVAR, N_SUB,   N_IDENT, N_LDSTU};

// Node n of p; n already checked against the node count.
inline prg_node *node_at(prg_obj *p, int n)
{
    return reinterpret_cast<prg_node *>(static_cast<char *>(p->t_exp.data) +
                                        static_cast<size_t>(n) * static_cast<size_t>(p->t_exp.esize));
}

inline eval_fn handler_of(int code)
{
    eval_fn h = eval_curtab && code < EVAL_NCODE ? eval_curtab->h[code] : nullptr;
    return h ? h : evaldef;
}

// The integer of an integer constant node, false when its index is bad.
inline bool const_int(prg_obj *p, const prg_node *node, int32_t *out)
{
    int i = node->w[2];
    if (i == 0 || i > p->t_int.count)
        return false;
    *out = *reinterpret_cast<const int32_t *>(static_cast<const char *>(p->t_int.data) +
                                              static_cast<size_t>(i) * static_cast<size_t>(p->t_int.esize));
    return true;
}

int dispatch(val_rec *res, prg_obj *p, int n, const char *name)
{
    if (!p || n < 1 || n > p->t_exp.count) [[unlikely]]
        return seterr(E_BADARG, name);
    if (recur_depth() >= EVAL_MAXDEPTH) [[unlikely]]
        return seterr(E_BADARG, name);
    prg_node *node = node_at(p, n);
    eval_fn h = handler_of(node->w[0]);
    int32_t v;
    if (h == loadint) {
        if (const_int(p, node, &v)) {
            cst_setint(res, v);
            return K_INT;
        }
    } else if (h == loadvar) {
        var_desc *d;
        if (uint8_t *a = varfast(p, node, &d)) {
            int r = ld_val(res, a, d->kind, d->len, 0);
            return r < 0 ? r : res->kind;
        }
    }
    recur_guard g; // one level of the process's recursion budget
    int r = h(res, p, node);
    // Callers get the kind on success, also from handlers that answer 0.
    return r < 0 ? r : res->kind;
}

} // namespace

// ---- tables

int evaldef(val_rec *, prg_obj *, prg_node *n)
{
    char name[16];
    std::snprintf(name, sizeof name, "%d", n ? n->w[0] : 0);
    return seterr(E_NOTSUP, name);
}

void evalclr(eval_tab *t)
{
    for (eval_fn &h : t->h)
        h = evaldef;
}

eval_fn evalreg(eval_tab *t, int code, eval_fn h)
{
    if (!t || code < 0 || code >= EVAL_NCODE)
        return nullptr;
    eval_fn old = t->h[code];
    t->h[code] = h ? h : evaldef;
    return old;
}

eval_fn evalget(const eval_tab *t, int code)
{
    if (!t || code < 0 || code >= EVAL_NCODE || !t->h[code])
        return evaldef;
    return t->h[code];
}

eval_fn evalstd(int code)
{
    if (code < 0 || code >= EVAL_NCODE)
        return nullptr;
    eval_fn h = std_tab().h[code];
    return h == evaldef ? nullptr : h;
}

eval_fn bifhdl(int code) { return code >= 1 && code <= KVL_FUNC_MAX ? evalstd(code) : nullptr; }

void evalini_std(eval_tab *t)
{
    evalclr(t);
    for (int code = 1; code <= KVL_FUNC_MAX; ++code) {
        if (!shared_bif(code))
            continue;
        evalreg(t, code, evalstd(code));
        // The definitions give this built-in to a family of this library,
        // so that family must have registered it.
        KVL_ASSERT(t->h[code] != evaldef);
    }
    for (int code = EV_NEG; code <= EV_NE; ++code)
        evalreg(t, code, evalstd(code));
    for (int code : engine_nodes)
        evalreg(t, code, evalstd(code));
}

int fsrini()
{
    eval_tab *t = &eval_server;
    evalclr(t);
    for (int code : server_bif)
        evalreg(t, code, evalstd(code));
    for (int code = EV_NEG; code <= EV_NE; ++code)
        evalreg(t, code, evalstd(code));
    for (int code : {N_LDINT, N_LDDCB, N_LDDATE, N_LDSTU})
        evalreg(t, code, evalstd(code));
    for (int k = 0; k < 3; ++k)
        if (server_own[k])
            evalreg(t, server_own_code[k], server_own[k]);
    server_filled = true;
    return 0;
}

eval_fn fsr_setkeytest(eval_fn h) { return set_own(0, h); }
eval_fn fsr_setfield(eval_fn h) { return set_own(1, h); }
eval_fn fsr_setcall(eval_fn h) { return set_own(2, h); }

void evalini_proc() { evalclr(&eval_process); }

// ---- the table in force

eval_tab *evalset(eval_tab *t) { return std::exchange(eval_curtab, t); }

// ---- evaluation

int calcul(val_rec *res, prg_obj *p, int n) { return dispatch(res, p, n, "calcul"); }

int calcchk(val_rec *res, prg_obj *p, int n)
{
    int r = calcul(res, p, n);
    if (r < 0)
        return r;
    switch (res->kind) {
    case K_DEC:
        if (res->decimal.n != 0 && res->decimal.exp > 40)
            return seterr(E_OVERFLOW, "");
        if (res->decimal.n != 0 && res->decimal.exp < -40)
            cst_setint(res, 0);
        break;
    case K_DBL:
        // NaN is no number of the language either.
        if (!(std::fabs(res->real) < 1E80))
            return seterr(E_OVERFLOW, "");
        break;
    default: break;
    }
    return res->kind;
}

int calccond(prg_obj *p, int n, bool *truth)
{
    if (n == 0) {
        *truth = true;
        return 0;
    }
    cst_tmp v;
    int r = calcchk(&v.v, p, n);
    if (r < 0)
        return r;
    if (v.v.kind != K_INT && v.v.kind != K_DEC && v.v.kind != K_DBL)
        return seterr(E_KIND, "");
    *truth = !valzero(&v.v);
    return 0;
}

int calcint(prg_obj *p, int n, int32_t *out)
{
    val_rec v{};
    int r = calcchk(&v, p, n);
    int32_t x = 0;
    if (r >= 0)
        r = exintg(&v, &x);
    // The value must be whole: the conversion alone would cut a fraction.
    if (r >= 0) {
        bool whole = true;
        if (v.kind == K_DBL)
            whole = std::trunc(v.real) == v.real;
        else if (v.kind == K_DEC || v.kind == K_STR)
            whole = dcbislng(&v.decimal, 1) != 0;
        if (!whole)
            r = seterr(E_VALUE, "exintg");
    }
    if (r >= 0)
        *out = x;
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

int evafsr(val_rec *res, prg_obj *p, int n)
{
    if (!p || n < 1 || n > p->t_exp.count)
        return seterr(E_BADARG, "evafsr");
    eval_tab *old = evalset(&eval_server);
    int r = dispatch(res, p, n, "evafsr");
    evalset(old);
    return r;
}

int evaldepth() { return recur_depth(); }

int evalnode(prg_obj *p, const prg_node *n) { return static_cast<int>(n - prg_exp(p, 0)); }

// ---- node list

int nodlstini(pool_hdl pool)
{
    constexpr int first = 32;
    auto *a = static_cast<uint16_t *>(kvg_malloc(pool, first * sizeof(uint16_t)));
    if (!a)
        return -errlast();
    std::memset(a, 0, first * sizeof(uint16_t));
    nodlst.cap = first;
    nodlst.count = 0;
    nodlst.arr = a;
    nodlst.pool = pool;
    return 0;
}

int nodlstadd(prg_obj *, int node)
{
    if (!nodlst.arr)
        return seterr(E_BADARG, "nodlstadd");
    int count = nodlst.count + 1;
    if (count >= nodlst.cap) {
        if (nodlst.cap > 65502)
            return seterr(E_BADARG, getmes_buf(0, 21, 32));
        int cap = nodlst.cap + 32;
        auto *a = static_cast<uint16_t *>(
            kvg_realloc(nodlst.pool, nodlst.arr, static_cast<size_t>(cap) * sizeof(uint16_t)));
        if (!a)
            return -errlast();
        std::memset(a + nodlst.cap, 0, 32 * sizeof(uint16_t));
        nodlst.arr = a;
        nodlst.cap = cap;
    }
    nodlst.arr[count] = static_cast<uint16_t>(node);
    nodlst.count = count;
    return count;
}
