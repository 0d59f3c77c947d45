// Instructions on variables and arrays: Raz and Kill (clearing and
// deleting), Sorta (sorting rows of parallel arrays), Insa and Dela
// (shifting rows).
#include <algorithm>
#include <cstring>

#include "engine/core/arrins.h"
#include "engine/core/instab.h"
#include "lang/bif.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/valop.h"

namespace {

// Keyword of the instruction in node in, used as the detail text of E_VALUE errors.
const char *kwof(prg_node *in) { return kwname(KW_INSTR, in->w[0]); }

// Expression nodes are numbered from 1. 0 ends a chain, so the walking loops test for it before
// calling this.
bool node_ok(prg_obj *p, int e) { return e >= 1 && e <= p->t_exp.count; }

// ---- the list of variables of Sorta, Insa and Dela

constexpr int LIST_MAX = 64;

// Variables the instruction works on in parallel, in source order. Entries 0 to n - 1 are set.
struct var_list {
    var_desc *v[LIST_MAX];
    int n;
};

// Follows the w[5] chain from first and returns the number of variables, or a negative error. An
// empty chain gives 0, which the callers treat as nothing to do. Counting steps against the size
// of the expression table ends a chain that loops back on itself with E_BADARG.
int list_build(prg_obj *p, int first, const char *who, var_list *out)
{
    out->n = 0;
    int steps = 0;
    for (int e = first; e != 0; e = prg_exp(p, e)->w[5]) {
        if (!node_ok(p, e) || ++steps > p->t_exp.count)
            return seterr(E_BADARG, who);
        prg_node *el = prg_exp(p, e);
        if (el->w[0] != N_VAR && el->w[0] != N_SYSVAR)
            return seterr(E_BADARG, who);
        if (out->n == LIST_MAX)
            return seterr(E_BADARG, who);
        int sel, ref;
        int16_t idx[VAR_MAXDIM];
        int ni = varidx(p, el, &sel, &ref, idx);
        if (ni < 0)
            return ni;
        var_desc *d;
        int r = varfind(p, sel, ref, &d, 0);
        if (r < 0)
            return r;
        // Rows are addressed by a single index, so a variable with any other number of dimensions
        // is refused.
        if (d->ndim != 1) {
            char nm[256];
            return seterr(E_NDIM, varname(d, nm));
        }
        out->v[out->n++] = d;
    }
    return out->n;
}

// ---- Sorta

struct sort_keys {
    // Key j of row i is at vals[i * nkeys + j].
    val_rec *vals; // rows * nkeys values
    int nkeys;
    bool desc;
    // The sort's comparison cannot return an error, so it is kept here for sorta_i to test
    // afterwards.
    int err; // first comparison failure
};

// Compares rows a and b key by key; a later key counts only when all earlier ones are equal. Rows
// (2, 5) and (2, 3) tie on the first key and are ordered by 5 against 3. A failed comparison is
// recorded in err and reported as equal.
int key_cmp(sort_keys *k, int a, int b)
{
    for (int i = 0; i < k->nkeys; ++i) {
        int c = 0;
        int r = valcmp(&k->vals[a * k->nkeys + i], &k->vals[b * k->nkeys + i], &c);
        if (r < 0) {
            if (!k->err)
                k->err = r;
            return 0;
        }
        if (c != 0)
            return k->desc ? -c : c;
    }
    return 0;
}

// Releases what the values hold before the array itself. Null is accepted because keys_fill may
// fail before it has an array.
void free_vals(val_rec *v, int n)
{
    if (!v)
        return;
    for (int i = 0; i < n; ++i)
        cst_freetmp(&v[i]);
    kvg_dfree(v);
}

// The records are zeroed so that free_vals can run over the whole array even when filling stopped
// partway.
val_rec *new_vals(int n)
{
    auto *v = static_cast<val_rec *>(kvg_dmalloc(static_cast<size_t>(n) * sizeof(val_rec)));
    if (v)
        std::memset(static_cast<void *>(v), 0, static_cast<size_t>(n) * sizeof(val_rec));
    return v;
}

// The keys of every row: the key expressions with the row index in the
// running index, or the listed variables' elements.
int keys_fill(prg_obj *p, prg_node *in, const var_list &l, int rows, sort_keys *k)
{
    int nk = 0;
    for (int e = in->w[4]; e != 0 && node_ok(p, e) && nk <= p->t_exp.count; e = prg_exp(p, e)->w[5])
        ++nk;
    // Without key expressions the listed variables are themselves the keys, the first one being
    // the most significant.
    k->nkeys = nk ? nk : l.n;
    k->vals = new_vals(rows * k->nkeys);
    if (!k->vals)
        return -errlast();
    int lower = l.v[0]->lower;
    // Key expressions read the current row through this cell. With a lower bound of 1 and three
    // rows it takes 1, 2 and 3. Errors leave the loops through their conditions rather than a
    // return, so the saved value is put back on failure too.
    int32_t *row = sigma_cell();
    int32_t saved = *row;
    int r = 0;
    for (int i = 0; i < rows && r >= 0; ++i) {
        int16_t at = static_cast<int16_t>(lower + i);
        if (nk) {
            *row = at;
            int j = 0;
            for (int e = in->w[4]; e != 0 && r >= 0; e = prg_exp(p, e)->w[5], ++j)
                r = calcchk(&k->vals[i * nk + j], p, e);
        } else {
            for (int j = 0; j < l.n && r >= 0; ++j)
                r = varget(l.v[j], &at, 1, &k->vals[i * l.n + j]);
        }
    }
    *row = saved;
    return r < 0 ? r : 0;
}

// Puts row perm[i] of every listed variable at row i.
int permute(const var_list &l, const int *perm, int rows)
{
    // One variable at a time is read completely into tmp before any element is written, since
    // writing in place would overwrite values still to be read. With c, a, b and perm 1, 2, 0 the
    // result is a, b, c. A failure leaves the variables already handled in their new order.
    val_rec *tmp = new_vals(rows);
    if (!tmp)
        return -errlast();
    int r = 0;
    for (int j = 0; j < l.n && r >= 0; ++j) {
        var_desc *d = l.v[j];
        for (int i = 0; i < rows && r >= 0; ++i) {
            int16_t at = static_cast<int16_t>(l.v[0]->lower + perm[i]);
            r = varget(d, &at, 1, &tmp[i]);
        }
        for (int i = 0; i < rows && r >= 0; ++i) {
            int16_t at = static_cast<int16_t>(l.v[0]->lower + i);
            r = varput(d, &at, 1, &tmp[i]);
        }
    }
    free_vals(tmp, rows);
    return r < 0 ? r : 0;
}

int sorta_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    var_list l;
    int r = list_build(p, in->w[3], "sorta_i", &l);
    if (r < 0)
        return r;
    if (l.n == 0)
        return in->w[2];
    // The row count defaults to the size of the first variable; an expression in w[5] replaces it.
    int32_t rows = l.v[0]->size;
    if (in->w[5]) {
        if ((r = calcint(p, in->w[5], &rows)) < 0)
            return r;
        if (rows < 0)
            return seterr(E_VALUE, kwof(in));
    }
    // The shortest variable limits the count: sizes 10 and 6 with a requested 8 give 6 rows.
    for (int j = 0; j < l.n; ++j)
        if (rows > l.v[j]->size)
            rows = l.v[j]->size;
    // Returns before any key expression is evaluated.
    if (rows < 2)
        return in->w[2];
    sort_keys k{nullptr, 0, in->w[1] == I_DESC, 0};
    int *perm = static_cast<int *>(kvg_dmalloc(static_cast<size_t>(rows) * sizeof(int)));
    if (!perm)
        return -errlast();
    // All keys are computed before anything moves, and the sort reorders only perm. The variables
    // are touched only once every comparison has succeeded.
    r = keys_fill(p, in, l, rows, &k);
    if (r >= 0) {
        for (int i = 0; i < rows; ++i)
            perm[i] = i;
        // Equal keys keep their order.
        std::stable_sort(perm, perm + rows, [&k](int a, int b) { return key_cmp(&k, a, b) < 0; });
        r = k.err ? k.err : permute(l, perm, rows);
    }
    free_vals(k.vals, rows * k.nkeys);
    kvg_dfree(perm);
    return r < 0 ? r : in->w[2];
}

// ---- Insa, Dela

int insa_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    var_list l;
    int r = list_build(p, in->w[4], "insa_i", &l);
    if (r < 0)
        return r;
    if (l.n == 0)
        return in->w[2];
    int pos_node = in->w[3];
    if (!node_ok(p, pos_node))
        return seterr(E_BADARG, "insa_i");
    // By default the shifted range ends at the last element: lower bound 1 and size 10 give 10.
    int32_t pos, count = 1, last = l.v[0]->lower + l.v[0]->size - 1;
    if ((r = calcint(p, pos_node, &pos)) < 0)
        return r;
    // Position, count and last row are chained through w[5], so a last row can be given only after
    // a count.
    int cn = prg_exp(p, pos_node)->w[5];
    if (cn && node_ok(p, cn)) {
        if ((r = calcint(p, cn, &count)) < 0)
            return r;
        int ln = prg_exp(p, cn)->w[5];
        if (ln && node_ok(p, ln) && (r = calcint(p, ln, &last)) < 0)
            return r;
    }
    // Tested before the sign change below, because the sign passed to shvtab is what tells
    // insertion from deletion.
    if (count <= 0)
        return seterr(E_VALUE, kwof(in));
    if (in->w[0] == I_DELA)
        count = -count;
    // Variables are shifted one after another; an error leaves the earlier ones shifted.
    for (int j = 0; j < l.n; ++j)
        if ((r = shvtab(l.v[j], pos, count, last)) < 0)
            return r;
    return in->w[2];
}

// ---- Raz, Kill

// The class or variable that a class-name node names: *d the variable, or
// null and *cls the class.
int name_target(prg_obj *p, prg_node *el, var_desc **d, int *cls)
{
    *d = nullptr;
    *cls = 0;
    int kind;
    char cname[256], vname[256];
    int r = idnclass(p, 0, el->w[2], &kind, cname, vname);
    if (r < 0)
        return r;
    // A name with a variable part yields the variable, and *cls stays 0.
    if (vname[0])
        return varfindn(kind, cname, vname, d);
    int c = clsfindx(kind, cname, 1);
    // A name without a class letter that no global class has: a table's
    // abbreviation, naming the class of its record.
    if (c == 0 && kind == CK_NONE)
        c = clsfindx(CK_F, cname, CK_F);
    if (c < 0)
        return c;
    *cls = c;
    return 0;
}

int raz_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int steps = 0;
    for (int e = in->w[3]; e != 0; e = prg_exp(p, e)->w[5]) {
        if (!node_ok(p, e) || ++steps > p->t_exp.count)
            return seterr(E_BADARG, "raz_i");
        prg_node *el = prg_exp(p, e);
        int r;
        if (el->w[0] == N_CLSNAME) {
            var_desc *d;
            int cls;
            if ((r = name_target(p, el, &d, &cls)) < 0)
                return r;
            // A class-name node clears either one whole variable or a whole class.
            r = d ? varclr(d, nullptr, 0) : raz_class(cls);
            if (r < 0)
                return r;
            continue;
        }
        if (el->w[0] != N_VAR && el->w[0] != N_SYSVAR)
            return seterr(E_BADARG, "raz_i");
        int sel, ref;
        int16_t idx[VAR_MAXDIM];
        int ni = varidx(p, el, &sel, &ref, idx);
        if (ni < 0)
            return ni;
        var_desc *d;
        if ((r = varfind(p, sel, ref, &d, 0)) < 0)
            return r;
        // Without a written index the call is the same as for a variable named through its class;
        // otherwise the index goes along.
        if ((r = varclr(d, ni ? idx : nullptr, ni)) < 0)
            return r;
    }
    return in->w[2];
}

// First class on the search path of this kind, or 0 when the path is empty or cannot be read.
int first_of(int kind)
{
    int32_t path[CLS_PATHMAX];
    int nn = clspathget(kind, path, CLS_PATHMAX);
    return nn > 0 ? path[0] : 0;
}

// A new empty class replacing old: "V" (kind 0, growable) in the default
// path, or "L" (kind 8) as the whole local path.
int replace_class(int old, bool global)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    // The new class lives in a pool of its own, which is freed here only if the creation fails.
    int c = clscreate(pool, global ? "V" : "L", global ? CK_NONE : CK_L, 4096, 16, 1);
    if (c < 0) {
        kvg_free(pool);
        return c;
    }
    int r;
    if (global) {
        // A global class is replaced on both the CK_NONE and the CK_V path.
        clspathrep(CK_NONE, old, c);
        r = clspathrep(CK_V, old, c);
    } else {
        int32_t path[2] = {c, 0};
        r = clspathset(CK_L, path);
    }
    if (r < 0)
        return r;
    // The old class goes last, after the paths have been switched to its replacement.
    return clsdelete(old);
}

int kill_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int steps = 0;
    for (int e = in->w[3]; e != 0; e = prg_exp(p, e)->w[5]) {
        if (!node_ok(p, e) || ++steps > p->t_exp.count)
            return seterr(E_BADARG, "kill_i");
        prg_node *el = prg_exp(p, e);
        // Unlike Raz, Kill takes no variable nodes, only class-name nodes.
        if (el->w[0] != N_CLSNAME)
            return seterr(E_BADARG, "kill_i");
        var_desc *d;
        int cls, r;
        if ((r = name_target(p, el, &d, &cls)) < 0)
            return r;
        // Read again for each element, since killing a class earlier in the list puts a new one on
        // the path.
        int gv = first_of(CK_V), gl = first_of(CK_L);
        if (d) {
            // Variables can be deleted only from the first global or the first local class; the
            // same limit holds for whole classes below.
            if (d->cls != gv && d->cls != gl) {
                char b[256];
                return seterr(E_NOCREATE, clsfmt(d->cls, b));
            }
            if ((r = vardelete(d)) < 0)
                return r;
            continue;
        }
        if (cls != gv && cls != gl) {
            char b[256];
            return seterr(E_NOCREATE, clsfmt(cls, b));
        }
        if ((r = replace_class(cls, cls == gv)) < 0)
            return r;
    }
    return in->w[2];
}

} // namespace

void arr_register()
{
    ins_reg(I_SORTA, sorta_i);
    ins_reg(I_INSA, insa_i);
    // Insa and Dela share a handler, which tells them apart by w[0] of the instruction.
    ins_reg(I_DELA, insa_i);
    ins_reg(I_RAZ, raz_i);
    ins_reg(I_KILL, kill_i);
}
