// The one fetch and dispatch point of the interpreter.
#include "engine/core/interp.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "engine/core/call.h"
#include "engine/core/ctlstk.h"
#include "engine/core/engsvc.h"
#include "engine/core/prgld.h"
#include "runtime/check.h"
#include "runtime/err.h"
#include "runtime/obj.h"

// Drives compiled programs one instruction at a time: each handler's return value is the number of
// the next instruction, so the loop ends at the first result of zero or below. Failures and
// interrupts are turned into such numbers too, which lets a program carry on at a label. Calls to
// execute may nest, so each run records the stack depths and call base it found and puts them back
// on leaving.
volatile std::sig_atomic_t interp_sigflag = 0;

namespace {

interp_state I;
interp_sigfn sighook = nullptr;

// Cuts the stacks back to their depths at entry: the first error, or 0.
int unwind(int fors, int tabs, int locals)
{
    // Only the first error is kept, but all three stacks are still cut. With 2 loops at entry, 4
    // now means two pops; 1 now means E_BLOCK and no pop.
    int r = 0;
    if (tabloop_depth() < tabs)
        r = seterr(E_BLOCK, "For");
    while (tabloop_depth() > tabs)
        tabloop_pop();
    if (forloop_depth() < fors && r == 0)
        r = seterr(E_BLOCK, "For");
    while (forloop_depth() > fors)
        forloop_pop();
    if (local_depth() < locals && r == 0)
        r = seterr(E_BLOCK, "Gosub");
    while (local_depth() > locals) {
        local_rec rec{};
        local_pop(&rec);
        // A record from another program means a call is still open: the callee is released, its
        // caller becomes current and the hook leaves one level.
        if (rec.prg && rec.prg != I.cur) {
            prg_release(I.cur);
            I.cur = rec.prg;
            if (I.hook)
                I.hook(nullptr);
        } else if (rec.prg) {
            prg_release(rec.prg);
        }
    }
    return r;
}

} // namespace

interp_state &interp() { return I; }

interp_sigfn interp_setsighook(interp_sigfn fn) { return std::exchange(sighook, fn); }

int execute(prg_obj *prg, int first, int show)
{
    const int fors = forloop_depth(), tabs = tabloop_depth(), locals = local_depth();
    const int base = call_setbase(locals);
    if (I.hook)
        I.hook(prg);
    std::time_t second = std::time(nullptr);
    int err = 0, r = 0;
    KVL_ASSERT(I.live); // ins_init ran
    for (int n = first; n > 0; n = r) {
        // Instructions count from 1, so n equal to the count is still valid.
        if (n > prg->t_ins.count) {
            err = seterr(E_BADARG, "execute");
            break;
        }
        I.cur = prg;
        I.curins = n;
        if (I.origin_on)
            std::snprintf(I.origin, sizeof I.origin, "%.200s(%i)", prg->name, prg_line(prg, n));
        const int op = static_cast<const prg_node *>(prg->t_ins.data)[n].w[0];
        // ins_init filled all entries of the live table; the debugger and
        // the trace only swap handlers in it.
        KVL_ASSERT(op >= KVL_NOPCODE || I.live[op]);
        r = I.live[op](prg, n);
        if (interp_sigflag && sighook)
            sighook();
        if (r >= 0 && I.inter) {
            std::time_t t = std::time(nullptr);
            // The clock limits polling to once per change of second, since asking the client after
            // every instruction would be slow.
            if (t != second) {
                second = t;
                int a = engsvc_ui().cli_poll();
                if (a > 0)
                    r = int_check(prg, n, r);
                else if (a < 0)
                    r = a;
            }
        }
        // Handler and poll errors both pass here: -26 goes in as 26 and comes back as a label to
        // continue at, or as -26, which ends the loop.
        if (r < 0)
            r = err_handler(prg, n, -r, show);
        // After a branch into another program, r numbers an instruction of that program, so prg
        // must change before the next bounds check.
        if (I.pending) {
            prg = I.pending;
            I.pending = nullptr;
            if (I.hook) {
                I.hook(nullptr);
                I.hook(prg);
            }
        }
    }
    // A switch just before the loop ended has not reached I.cur yet, and unwind releases whatever
    // I.cur names.
    I.cur = prg;
    int u = unwind(fors, tabs, locals);
    // No level below this one keeps a loop or a branch open.
    KVL_ASSERT(forloop_depth() <= fors && tabloop_depth() <= tabs && local_depth() <= locals);
    call_setbase(base);
    if (u < 0 && err >= 0)
        err = u;
    if (I.hook)
        I.hook(nullptr);
    return err < 0 ? err : r;
}
