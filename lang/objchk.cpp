// Constant references of received expression nodes.
#include "lang/objchk.h"

#include "runtime/err.h"
#include "runtime/obj.h"

namespace {

// Node kinds whose word 2 names a constant or another node.
enum : int {
    NK_LDINT = 302,      // integer constant
    NK_LDDCB = 303,      // decimal constant
    NK_LDSTU = 306,      // string constant (offset in the string table)
    NK_LDDTE = 307,      // date constant (integer table)
    NK_VAR   = 309,      // variable reference
    NK_VARC  = 310,      // variable of a class
    NK_SUB   = 312,      // sub-expression (node)
    NK_IDEN  = 313,      // identifier (offset in the identifier table)
    NK_LDSTV = 378,      // growable string constant
};

bool inside(int v, int count) { return v >= 0 && v <= count; }

} // namespace

int lang_objchk(prg_obj *o)
{
    for (int i = 1; i <= o->t_exp.count; i++) {
        const prg_node *n = prg_exp(o, i);
        int w = n->w[2];
        bool ok = true;
        switch (n->w[0]) {
        case NK_LDINT: case NK_LDDTE: ok = inside(w, o->t_int.count); break;
        case NK_LDDCB: ok = inside(w, o->t_dcb.count); break;
        case NK_LDSTU: case NK_LDSTV: ok = inside(w, o->t_stu.count); break;
        case NK_IDEN: ok = inside(w, o->t_ide.count); break;
        case NK_VAR: case NK_VARC: ok = inside(w, o->t_cid.count); break;
        case NK_SUB: ok = inside(w, o->t_exp.count); break;
        default: break;
        }
        if (!ok)
            return seterr(E_BADARG, "rq_objtab");
    }
    return 0;
}
