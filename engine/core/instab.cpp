// The instruction table and the engine's evaluator table, filled by the
// families.
//
// ins_init fills the default table with ins_next everywhere, then lets
// each family store its handlers (the core's, then those the program hands
// over, in order: a later family overrides an earlier one), and copies the
// result into the live table the interpreter dispatches through.  The
// debugger and the trace swap handlers in the live table only; the
// default table is the way back.
#include "engine/core/instab.h"
#include "engine/core/arrins.h"
#include "engine/core/bife.h"
#include "engine/core/runins.h"
#include "engine/core/sesins.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/core/call.h"
#include "engine/core/ctl.h"
#include "engine/core/ctlstk.h"
#include "engine/core/prgld.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/sysv.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/iof.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

struct ins_state {
    ins_fn deflt[KVL_NOPCODE];
    ins_fn live[KVL_NOPCODE];
    pool_hdl interp_pool = 0;
    pool_hdl loop_pool = 0;
    uint8_t kvlium = 0;
};
ins_state T;

} // namespace

int ins_next(prg_obj *p, int n) { return prg_ins(p, n)->w[2]; }

void ins_reg(int opcode, ins_fn h)
{
    if (opcode >= 0 && opcode < KVL_NOPCODE)
        T.deflt[opcode] = h ? h : ins_next;
}

ins_fn ins_sethdl(int opcode, ins_fn h)
{
    if (opcode < 0 || opcode >= KVL_NOPCODE)
        return nullptr;
    ins_fn old = T.live[opcode];
    T.live[opcode] = h ? h : ins_next;
    return old;
}

void ins_copy(const ins_fn *source) { std::memcpy(T.live, source, sizeof T.live); }

const ins_fn *ins_default() { return T.deflt; }

void ins_trace(int opcode, ins_fn tracer, ins_fn *save)
{
    int lo = opcode == 0 ? 0 : opcode, hi = opcode == 0 ? KVL_NOPCODE - 1 : opcode;
    if (lo < 0 || hi >= KVL_NOPCODE)
        return;
    for (int k = lo; k <= hi; k++) {
        if (save)
            save[k] = T.live[k];
        T.live[k] = tracer;
    }
}

pool_hdl ins_looppool() { return T.loop_pool; }

int ins_init(prg_hookfn hook, const ins_family *more)
{
    if (!T.interp_pool) {
        T.interp_pool = kvg_newpool(nullptr, nullptr);
        if (!T.interp_pool)
            return -errlast();
    }
    // The stacks grow in the default pool: a failed growth frees the pool
    // it asked, and the stacks must outlive a memory shortage.
    int r = ctlstk_init(kvg_defpool());
    if (r < 0)
        return r;
    interp().hook = hook;
    interp().live = T.live;
    r = sysvreg(SV_KVLIUM, &T.kvlium, K_BYTE, 1, 1, nullptr);
    if (r < 0)
        return r;
    r = ini_iof();
    if (r < 0)
        return r;
    r = ini_pr(prg_limit());
    if (r < 0)
        return r;
    for (ins_fn &h : T.deflt)
        h = ins_next;
    ctl_register();
    call_register();
    sys_register();
    arr_register();
    run_register();
    ses_register();
    for (; more && *more; ++more)
        (*more)();
    ins_copy(T.deflt);
    if (!T.loop_pool) {
        T.loop_pool = kvg_newpool(nullptr, nullptr);
        if (!T.loop_pool)
            return -errlast();
    }
    return 0;
}

// ---- the evaluator table

namespace {

int errp_f(val_rec *res, prg_obj *, prg_node *)
{
    int r = errp_val(res);
    return r < 0 ? r : K_STR;
}

int kvlpno_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t k = 0;
    int r = calcint(p, n->w[3], &k);
    if (r < 0)
        return r;
    r = cst_settext8(res, kvlpno(k));
    return r < 0 ? r : K_STR;
}

int trtcou_f(val_rec *res, prg_obj *p, prg_node *)
{
    int r = cst_settext8(res, p ? p->name : "");
    return r < 0 ? r : K_STR;
}

} // namespace

int eval_init(int test, const eval_family *more)
{
    srand48(test ? 314 : static_cast<long>(std::time(nullptr)));
    int r = dcbinit();
    if (r < 0)
        return r;
    evalini_std(&eval_engine);
    prgld_regfn(&eval_engine);
    evalreg(&eval_engine, F_ERRP, errp_f);
    evalreg(&eval_engine, F_KVLPNO, kvlpno_f);
    evalreg(&eval_engine, F_TRTCOU, trtcou_f);
    evalreg(&eval_engine, F_KVLPAM, kvlpam_f);
    bife_reg(&eval_engine);
    for (; more && *more; ++more)
        (*more)(&eval_engine);
    evalset(&eval_engine);
    return 0;
}
