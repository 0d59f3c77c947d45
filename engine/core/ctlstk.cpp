// The run-time stacks of the interpreter.
//
// Each stack is an array grown by 5 records in the pool given at set-up
// and never shrunk: a pop lowers the depth, and a push reuses the room.
// The pool is the interpreter's, so an exhausted pool makes a push fail
// cleanly (error 31) where the loop or branch that needs it begins.
#include "engine/core/ctlstk.h"

#include <cstring>

#include "engine/core/prgld.h"
#include "lang/cst.h"
#include "runtime/err.h"

namespace {

constexpr int GROW = 5;
constexpr int LOOPTARGETS = 1024;

// One growable stack of fixed-size records in the interpreter pool.
template <typename T> struct stack {
    T *rec = nullptr;
    int cap = 0;
    int depth = 0;

    int push(pool_hdl pool, const T &r)
    {
        if (depth == cap) {
            size_t n = sizeof(T) * static_cast<size_t>(cap + GROW);
            void *b = rec ? kvg_realloc(pool, rec, n) : kvg_malloc(pool, n);
            if (!b)
                return -errlast();
            rec = static_cast<T *>(b);
            cap += GROW;
        }
        rec[depth++] = r;
        return depth;
    }
};

struct ctl_state {
    pool_hdl pool = 0;
    stack<for_rec> fors;
    stack<local_rec> locals;
    stack<tabloop_frm> tabs;
    uint16_t loops[LOOPTARGETS] = {};
    prg_obj *chain = nullptr;
};
ctl_state S;

} // namespace

int ctlstk_init(pool_hdl pool)
{
    S.fors = {};
    S.locals = {};
    S.tabs = {};
    S.pool = pool;
    return 0;
}

int forloop_push(const for_rec *r) { return S.fors.push(S.pool, *r); }

int forloop_pop()
{
    if (S.fors.depth == 0)
        return seterr(E_BLOCK, "");
    for_rec &r = S.fors.rec[--S.fors.depth];
    cst_freetmp(&r.end);
    cst_freetmp(&r.step);
    return 0;
}

for_rec *forloop_top(int depth)
{
    if (depth < 0 || depth >= S.fors.depth) {
        seterr(E_BLOCK, "");
        return nullptr;
    }
    return &S.fors.rec[S.fors.depth - 1 - depth];
}

int forloop_depth() { return S.fors.depth; }

const forloop_view forloop_stack{&S.fors.rec, &S.fors.depth};

int local_push(prg_obj *prg, int ret) { return S.locals.push(S.pool, local_rec{ret, prg, false}); }

int local_pop(local_rec *out)
{
    if (S.locals.depth == 0)
        return seterr(E_BLOCK, "");
    *out = S.locals.rec[--S.locals.depth];
    return 0;
}

int local_depth() { return S.locals.depth; }

void local_markerr()
{
    if (S.locals.depth > 0)
        S.locals.rec[S.locals.depth - 1].onerr = true;
}

bool local_inerr(int from, const prg_obj *prg, int n)
{
    for (int i = from < 0 ? 0 : from; i < S.locals.depth; ++i) {
        const local_rec &r = S.locals.rec[i];
        if (r.onerr && r.ret == -n && r.prg == prg)
            return true;
    }
    return false;
}

int tabloop_push(const tabloop_frm *f) { return S.tabs.push(S.pool, *f); }

int tabloop_pop()
{
    if (S.tabs.depth == 0)
        return seterr(E_BLOCK, "");
    tabloop_frm &f = S.tabs.rec[--S.tabs.depth];
    if (f.release)
        f.release(&f);
    return 0;
}

tabloop_frm *tabloop_top(int depth)
{
    if (depth < 0 || depth >= S.tabs.depth) {
        seterr(E_BLOCK, "");
        return nullptr;
    }
    return &S.tabs.rec[S.tabs.depth - 1 - depth];
}

int tabloop_depth() { return S.tabs.depth; }

void ctl_setloop(int nest, int target)
{
    if (nest >= 0 && nest < LOOPTARGETS)
        S.loops[nest] = static_cast<uint16_t>(target);
}

int ctl_getloop(int nest) { return nest >= 0 && nest < LOOPTARGETS ? S.loops[nest] : 0; }

prg_obj *chain_take()
{
    prg_obj *p = S.chain;
    S.chain = nullptr;
    return p;
}

void chain_set(prg_obj *p)
{
    if (S.chain)
        prg_release(S.chain);
    S.chain = p;
}
