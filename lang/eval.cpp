// The evaluator core: handler tables, the table in force, the entry points
// and the node list of the expansion.
#include "lang/eval.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/evop.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/val.h"

eval_tab eval_engine;
eval_tab eval_server;
eval_tab eval_process;
nod_list nodlst;

namespace {

eval_tab *cur_tab = nullptr;    // the table in force
int depth = 0;                  // nested evaluations in progress
bool server_filled = false;     // fsrini has run
eval_fn server_own[3];          // 335, 336, 350 for the server table

// Built-in functions in the servers' table.
constexpr int server_bif[] = {
    2, 6, 28, 30, 31, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50,
    53, 54, 55, 56, 57, 58, 59, 65, 73, 74, 75, 76, 77, 78, 79, 90, 94, 95,
    96, 98, 99, 100, 101, 102, 115,
};
static_assert(sizeof server_bif / sizeof server_bif[0] == 44);

int own_slot(int code)
{
    switch (code) {
    case 335: return 0;
    case 336: return 1;
    case 350: return 2;
    default: return -1;
    }
}

// Holds one level of the evaluation depth for the scope of a dispatch.
struct depth_guard {
    bool ok;
    depth_guard() : ok(depth < EVAL_MAXDEPTH) { if (ok) ++depth; }
    ~depth_guard() { if (ok) --depth; }
    depth_guard(const depth_guard &) = delete;
    depth_guard &operator=(const depth_guard &) = delete;
};

int dispatch(val_rec *res, prg_obj *p, int n, const char *name)
{
    if (!p || n < 1 || n > p->t_exp.count) return seterr(E_BADARG, name);
    depth_guard g;
    if (!g.ok) return seterr(E_BADARG, name);
    prg_node *node = prg_exp(p, n);
    eval_fn h = evalget(cur_tab, node->w[0]);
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
    for (eval_fn &h : t->h) h = evaldef;
}

eval_fn evalreg(eval_tab *t, int code, eval_fn h)
{
    if (!t || code < 0 || code >= EVAL_NCODE) return nullptr;
    eval_fn old = t->h[code];
    t->h[code] = h ? h : evaldef;
    return old;
}

eval_fn evalget(const eval_tab *t, int code)
{
    if (!t || code < 0 || code >= EVAL_NCODE || !t->h[code]) return evaldef;
    return t->h[code];
}

eval_fn evalstd(int code)
{
    switch (code) {
    case EV_NEG: return evneg;
    case EV_NOT: return evnot;
    case EV_ADD: return evadd;
    case EV_SUB: return evsub;
    case EV_MUL: return evmul;
    case EV_DIV: return evdiv;
    case EV_POW: case EV_POW2: return dpow;
    case EV_OR: return evor;
    case EV_XOR: return evxor;
    case EV_AND: return evand;
    case EV_GT: case EV_GE: case EV_LT: case EV_LE: case EV_EQ: case EV_NE:
        return evcmp;
    case 302: return loadint;
    case 303: return loaddcb;
    case 306: case 378: return loadstu;
    case 307: return loaddte;
    case 309: case 310: return loadvar;
    case 312: return loadsub;
    case 313: return liden;
    // Built-ins whose data lives with the constants, variables and classes.
    case 64: return type_bi;
    case 81: return dim_f;
    case 129: return clanam_f;
    case 130: return clalev_f;
    case 131: return clanbs_f;
    case 132: return clasiz_f;
    case 133: return clavar_f;
    default: break;
    }
    if (code >= 1 && code <= 146) return bifhdl(code);
    return nullptr;
}

void evalini_std(eval_tab *t)
{
    evalclr(t);
    for (int code = 1; code <= 146; ++code) {
        if ((code >= 60 && code <= 63) || code == 69 || code == 113 || code == 135 ||
            code == 141 || code == 142)
            continue;
        if (eval_fn h = evalstd(code)) t->h[code] = h;
    }
    for (int code = EV_NEG; code <= EV_NE; ++code) t->h[code] = evalstd(code);
    for (int code : {302, 303, 306, 307, 309, 310, 312, 313, 378}) t->h[code] = evalstd(code);
}

int fsrini()
{
    eval_tab *t = &eval_server;
    evalclr(t);
    for (int code : server_bif)
        if (eval_fn h = evalstd(code)) t->h[code] = h;
    for (int code = EV_NEG; code <= EV_NE; ++code) t->h[code] = evalstd(code);
    t->h[302] = loadint;
    t->h[303] = loaddcb;
    t->h[307] = loaddte;
    t->h[378] = loadstu;
    for (int code : {335, 336, 350})
        if (eval_fn h = server_own[own_slot(code)]) t->h[code] = h;
    server_filled = true;
    return 0;
}

eval_fn fsrhdl(int code, eval_fn h)
{
    int k = own_slot(code);
    if (k < 0) return nullptr;
    eval_fn old = server_own[k];
    server_own[k] = h;
    if (server_filled) evalreg(&eval_server, code, h);
    return old;
}

void evalini_proc()
{
    evalclr(&eval_process);
}

// ---- the table in force

eval_tab *evalcur()
{
    return cur_tab;
}

eval_tab *evalset(eval_tab *t)
{
    eval_tab *old = cur_tab;
    cur_tab = t;
    return old;
}

// ---- evaluation

int calcul(val_rec *res, prg_obj *p, int n)
{
    return dispatch(res, p, n, "calcul");
}

int calcchk(val_rec *res, prg_obj *p, int n)
{
    int r = calcul(res, p, n);
    if (r < 0) return r;
    switch (res->kind) {
    case K_DEC:
        if (res->decimal.n != 0 && res->decimal.exp > 40) return seterr(E_OVERFLOW, "");
        if (res->decimal.n != 0 && res->decimal.exp < -40) cst_setint(res, 0);
        break;
    case K_DBL:
        // NaN is no number of the language either.
        if (!(std::fabs(res->real) < 1E80)) return seterr(E_OVERFLOW, "");
        break;
    default:
        break;
    }
    return res->kind;
}

int calcint(prg_obj *p, int n, int32_t *out)
{
    val_rec v{};
    int r = calcchk(&v, p, n);
    int32_t x = 0;
    if (r >= 0) r = exintg(&v, &x);
    // The value must be whole: the conversion alone would cut a fraction.
    if (r >= 0) {
        bool whole = true;
        if (v.kind == K_DBL) whole = std::trunc(v.real) == v.real;
        else if (v.kind == K_DEC || v.kind == K_STR) whole = dcbislng(&v.decimal, 1) != 0;
        if (!whole) r = seterr(E_VALUE, "exintg");
    }
    if (r >= 0) *out = x;
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

int evafsr(val_rec *res, prg_obj *p, int n)
{
    if (!p || n < 1 || n > p->t_exp.count) return seterr(E_BADARG, "evafsr");
    eval_tab *old = evalset(&eval_server);
    int r = dispatch(res, p, n, "evafsr");
    evalset(old);
    return r;
}

int evaldepth()
{
    return depth;
}

int evalnode(prg_obj *p, const prg_node *n)
{
    return static_cast<int>(n - prg_exp(p, 0));
}

// ---- node list

int nodlstini(pool_hdl pool)
{
    constexpr int first = 32;
    auto *a = static_cast<uint16_t *>(kvg_malloc(pool, first * sizeof(uint16_t)));
    if (!a) return -errlast();
    std::memset(a, 0, first * sizeof(uint16_t));
    nodlst.cap = first;
    nodlst.count = 0;
    nodlst.arr = a;
    nodlst.pool = pool;
    return 0;
}

int nodlstadd(prg_obj *, int node)
{
    if (!nodlst.arr) return seterr(E_BADARG, "nodlstadd");
    int count = nodlst.count + 1;
    if (count >= nodlst.cap) {
        if (nodlst.cap > 65502) return seterr(E_BADARG, getmes_buf(0, 21, 32));
        int cap = nodlst.cap + 32;
        auto *a = static_cast<uint16_t *>(
            kvg_realloc(nodlst.pool, nodlst.arr, static_cast<size_t>(cap) * sizeof(uint16_t)));
        if (!a) return -errlast();
        std::memset(a + nodlst.cap, 0, 32 * sizeof(uint16_t));
        nodlst.arr = a;
        nodlst.cap = cap;
    }
    nodlst.arr[count] = static_cast<uint16_t>(node);
    nodlst.count = count;
    return count;
}
