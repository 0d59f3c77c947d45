// The Close instruction: tables, masks or windows of a call level.
//
// Operands as the compiler writes them: w1 the scope keyword (Local: the
// current call level + 1, otherwise any level), w3 the kind keyword (File,
// Mask or a box keyword), w4 the chain of names (N_CLSARG nodes, 0 for
// every object of the level).
#include "engine/ui/cli.h"

#include "engine/core/call.h"
#include "engine/core/instab.h"
#include "engine/data/tabins.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/obj.h"

int close_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int level = in->w[1] == I_LOCAL ? ctx().level + 1 : 0;
    int r;
    switch (in->w[3]) {
    case I_FILE: r = close_tables(p, in->w[4], level); break;
    // Screen masks and windows are not built: nothing of theirs is open.
    case I_MASK:
    case I_DBGBOX:
    case I_DLGBOX:
    case I_INPBOX:
    case I_MESBOX:
    case I_ERRBOX:
    case I_WRNBOX:
    case I_QSTBOX:
    case I_SELBOX:
    case I_INFBOX:
    case I_BUTTON:
    case I_ENDBOX: r = seterr(E_NOTSUP, kwname(KW_INSTR, in->w[3])); break;
    default: r = seterr(E_BADARG, "close_i"); break;
    }
    return r < 0 ? r : in->w[2];
}
