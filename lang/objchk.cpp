// Constant references of received expression nodes.
#include "lang/objchk.h"

#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/obj.h"

namespace {

bool inside(int v, int count) { return v >= 0 && v <= count; }

} // namespace

int lang_objchk(prg_obj *o)
{
    for (int i = 1; i <= o->t_exp.count; i++) {
        const prg_node *n = prg_exp(o, i);
        int w = n->w[2];
        bool ok = true;
        // Node kinds whose word 2 names a constant or another node.
        switch (n->w[0]) {
        case N_LDINT:
        case N_LDDATE: ok = inside(w, o->t_int.count); break;
        case N_LDDCB: ok = inside(w, o->t_dcb.count); break;
        case N_LDSTR:
        case N_LDSTU: ok = inside(w, o->t_stu.count); break;
        case N_IDENT: ok = inside(w, o->t_ide.count); break;
        case N_VAR: ok = inside(w, o->t_cid.count); break; // a system variable's w2 is its number
        case N_SUB: ok = inside(w, o->t_exp.count); break;
        default: break;
        }
        if (!ok)
            return seterr(E_BADARG, "rq_objtab");
    }
    return 0;
}

int lang_nodelinks(const prg_node *n)
{
    // A field node of a create request (N_EMPTY) carries the field's
    // length and dimension in words 3 and 4; its readers check the one
    // link an index node keeps there (its first part) themselves.  A key
    // node carries a part number and a part count there.
    if (n->w[0] == N_FIELD || n->w[0] == N_CLSARG || n->w[0] == N_EMPTY || n->w[0] == N_KEYNAME)
        return 1 << 5;
    return (1 << 3) | (1 << 4) | (1 << 5);
}
