// The Mask instruction and Close Mask (see mskins.h).
//
// Operands as the compiler writes them: w1 the scope keyword (Local, Global
// or none), w3 the chain of masks: a name node (identifier, string or
// expression; its w1 the abbreviation's class entry, 0 none) or an
// N_CLSARG node whose w2 is the abbreviation's class entry.
#include "engine/ui/mskins.h"

#include <cstdio>
#include <cstring>

#include "engine/core/call.h"
#include "engine/core/instab.h"
#include "engine/ui/msk.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/obj.h"

namespace {

bool nodein(const prg_obj *p, int k) { return k > 0 && k <= p->t_exp.count; }

// The abbreviation a class entry names (its first 4 characters) and the
// class kind it was qualified with (0 none).
int abv_of(prg_obj *p, int clsent, char out[MSK_ABVLEN + 1], char *full)
{
    char name[256];
    int kind = idnkind(p, clsent, name);
    if (kind < 0)
        return kind;
    std::snprintf(out, MSK_ABVLEN + 1, "%.4s", name);
    if (full)
        std::snprintf(full, 256, "%s", name);
    return kind;
}

// One load request from a list node.
int request_of(prg_obj *p, int k, msk_slot *q)
{
    *q = msk_slot{};
    const prg_node *e = prg_exp(p, k);
    int r;
    switch (e->w[0]) {
    case N_CLSARG:
        if (e->w[2] == 0)
            return seterr(E_BADARG, "Mask");
        r = abv_of(p, e->w[2], q->abv, nullptr);
        return r < 0 ? r : 0;
    case N_IDENT:
    case N_LDSTR:
    case N_SUB:
        // The name must be a text (error 10).
        if ((r = calcstr8(q->name, sizeof q->name, p, k)) < 0)
            return r;
        if (!q->name[0] && e->w[1] == 0)
            return seterr(E_BADARG, "Mask");
        if (e->w[1] && (r = abv_of(p, e->w[1], q->abv, nullptr)) < 0)
            return r;
        return 0;
    default: return seterr(E_BADARG, "Mask");
    }
}

// The mask class path holds the classes of the masks still loaded.
int path_prune()
{
    int32_t path[CLS_PATHMAX] = {};
    int n = clspathget(CK_M, path, CLS_PATHMAX);
    if (n < 0)
        return n;
    int kept = 0;
    for (int i = 0; i < n && path[i]; i++)
        if (path[i] <= 0 || msk_byid(path[i]) > 0)
            path[kept++] = path[i];
    path[kept] = 0;
    clsgenbump();
    return clspathset(CK_M, path);
}

} // namespace

int mask_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    bool local = in->w[1] == I_LOCAL;
    int level = local ? ctx().level + 1 : 1;
    msk_slot reqs[MSK_SLOTS];
    int count = 0;
    for (int k = in->w[3], steps = 0; k != 0; k = prg_exp(p, k)->w[5], ++steps) {
        if (!nodein(p, k) || steps > p->t_exp.count)
            return seterr(E_BADARG, "Mask");
        if (count == MSK_SLOTS)
            return seterr(E_NOSLOT, "Mask");
        int r = request_of(p, k, &reqs[count]);
        if (r < 0)
            return r;
        ++count;
    }
    // A new mask set: the masks loaded so far stay only as a cache.
    if (!local)
        msk_release(0, 0, 0);
    int r = msk_load(reqs, count);
    if (r < 0)
        return r;
    int32_t path[CLS_PATHMAX] = {};
    int np = 0;
    for (int i = 0; i < count; i++) {
        if ((r = pg_lck(reqs[i].slot, level)) < 0)
            return r;
        const msk_slot *m = msk_get(reqs[i].slot);
        bool dup = false;
        for (int j = 0; j < np; j++)
            dup = dup || path[j] == m->cls;
        if (m->cls && !dup && np < CLS_PATHMAX - 1)
            path[np++] = m->cls;
    }
    path[np] = 0;
    clsgenbump();
    r = clspathset(CK_M, path);
    return r < 0 ? r : in->w[2];
}

int close_masks(prg_obj *p, int list, int level)
{
    int r = 0;
    if (list == 0)
        r = msk_release(0, 1, level);
    for (int k = list, steps = 0; k != 0 && r >= 0; k = prg_exp(p, k)->w[5], ++steps) {
        if (!nodein(p, k) || prg_exp(p, k)->w[0] != N_CLSARG || steps > p->t_exp.count)
            return seterr(E_BADARG, "close_i");
        char abv[MSK_ABVLEN + 1], name[256];
        int kind = abv_of(p, prg_exp(p, k)->w[2], abv, name);
        if (kind < 0)
            return kind;
        int s = kind == 0 || kind == CK_M ? msk_find(abv, 1) : 0;
        if (s <= 0)
            return seterr(E_NOTLOADED, name);
        r = msk_release(s, 1, level);
    }
    if (r < 0)
        return r;
    return path_prune();
}

int mask_request(prg_obj *p, int node, msk_slot *q)
{
    if (!nodein(p, node))
        return seterr(E_SYNTAX, "Mask");
    return request_of(p, node, q);
}

void mskins_register() { ins_reg(I_MASK, mask_i); }
