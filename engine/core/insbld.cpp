// Instruction and label building.
#include "engine/core/insbld.h"

#include "runtime/err.h"
#include "runtime/mes.h"
#include "runtime/obj.h"

namespace {

// Adds instructions, positions and labels to a program's tables and reads or changes instructions
// by number, counting from 1. Failures in ins_emit, lab_define and ins_setlink go through
// abort_with, which takes a positive error number and does not return, so negative results are
// negated first. ins_flags, ins_link and ins_setflg hand errors back to their caller.
[[noreturn]] void abort_with(int e)
{
    errdetail(getmes_buf(0, 13, e));
    pars_throw();
}

bool valid_ins(prg_obj *prg, int n) { return n >= 1 && n <= prg->t_ins.count; }

} // namespace

pars_tok ins_emit(prg_obj *prg, pars_tok tok, pars_tok op1, pars_tok op2, pars_tok link)
{
    if (tok.v >= 256)
        abort_with(E_BADARG);
    int n = addins(prg, tok.v, op1.v, op2.v, link.v, 0, 0);
    if (n < 0)
        abort_with(-n);
    // Each instruction added gets one position entry, so the two tables grow in step.
    pos_ent p{tok.line, tok.col};
    int r = gc_add(&prg->t_ist, &p, 1);
    if (r < 0)
        abort_with(-r);
    tok.v = static_cast<uint16_t>(n);
    return tok;
}

int lab_define(prg_obj *prg, int label, int ins)
{
    int old = findlab(prg, label);
    if (old > 0)
        return -old;
    int r = addlab(prg, label, ins);
    if (r < 0)
        abort_with(-r);
    return r;
}

int lab_find(prg_obj *prg, int label, int from)
{
    int last = prg->t_ins.count;
    for (int i = 1; i <= prg->t_lab.count; i++) {
        const auto *e = static_cast<const lab_ent *>(gc_elem(&prg->t_lab, i));
        // Both bounds are inclusive; an entry outside them is skipped and the search goes on.
        if (e->label == static_cast<uint16_t>(label) && e->node >= from && e->node <= last)
            return e->node;
    }
    return 0;
}

int ins_flags(prg_obj *prg, int n)
{
    if (!valid_ins(prg, n))
        return seterr(E_BADARG, "ins_flags");
    return prg_ins(prg, n)->w[1];
}

int ins_link(prg_obj *prg, int first, int n) { return upinxt(prg, first, n); }

int ins_setflg(prg_obj *prg, int n, int flags)
{
    int r = upiflg(prg, n, flags);
    return r < 0 ? r : 0;
}

int ins_setlink(prg_obj *prg, int n, int value)
{
    if (!valid_ins(prg, n))
        abort_with(E_BADARG);
    prg_ins(prg, n)->w[5] = static_cast<uint16_t>(value);
    return n;
}
