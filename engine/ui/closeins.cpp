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
#include "engine/ui/boxins.h"
#include "engine/ui/mskins.h"
#include "engine/ui/win.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/obj.h"

namespace {

// Close Dlgbox, Inpbox, Errbox to Button, Mesbox: each named window (error
// 36 for an unknown one) is closed at the level; without names every
// window of the level but the session's window 1.
int close_windows(prg_obj *p, int list, int level)
{
    if (list == 0) {
        for (int i = 1; i <= WIN_MAX; i++)
            if (win_ent *w = win_get(i); w && w->number != 1)
                win_close(w->number, level);
        return 0;
    }
    for (int k = list, steps = 0; k != 0; k = prg_exp(p, k)->w[5], ++steps) {
        if (k < 1 || k > p->t_exp.count || prg_exp(p, k)->w[0] != N_CLSARG || steps > p->t_exp.count)
            return seterr(E_BADARG, "close_i");
        char name[WIN_NAMELEN + 1];
        int r = box_winname(p, prg_exp(p, k)->w[2], name);
        if (r < 0)
            return r;
        int w = win_find(name);
        if (w < 0)
            return w;
        win_close(w, level);
    }
    return 0;
}

} // namespace

int close_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int level = in->w[1] == I_LOCAL ? ctx().level + 1 : 0;
    int r;
    switch (in->w[3]) {
    case I_FILE: r = close_tables(p, in->w[4], level); break;
    case I_MASK: r = close_masks(p, in->w[4], level); break;
    case I_DLGBOX:
    case I_INPBOX:
    case I_MESBOX:
    case I_ERRBOX:
    case I_WRNBOX:
    case I_QSTBOX:
    case I_SELBOX:
    case I_INFBOX:
    case I_BUTTON: r = close_windows(p, in->w[4], level); break;
    default: r = seterr(E_BADARG, "close_i"); break;
    }
    return r < 0 ? r : in->w[2];
}
