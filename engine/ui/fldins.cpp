// The instructions that hand mask fields to the input machine (Affzo,
// Effzo, Dspzo, Saizo, Boxinp), the list-line instructions (Insli, Supli),
// Transmask and Setmok.
#include <cstring>
#include <vector>

#include "engine/core/instab.h"
#include "engine/ui/cli.h"
#include "engine/ui/desig.h"
#include "engine/ui/inp.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/obj.h"

namespace {

// The slot of the mask operand (a class entry, 0: the first mask of the
// mask class path): the slot, 0 when the class has no loaded mask, or
// error 26 with `who` when the operand resolves to no class.
int mask_operand(prg_obj *p, int clsent, const char *who)
{
    dsg_mask dm;
    int r = dsg_msk(p, clsent, who, &dm);
    return r < 0 ? r : dm.slot;
}

// The window table entry of window number n, 0 none.
int entry_of(int n)
{
    for (int i = 1; i <= WIN_MAX; i++) {
        win_ent *w = win_get(i);
        if (w && w->number && w->number == n)
            return i;
    }
    return 0;
}

// Stores an integer or a value into the variable of node `node`.
int store(prg_obj *p, int node, val_rec *v)
{
    if (node < 1 || node > p->t_exp.count)
        return seterr(E_SYNTAX, "store");
    prg_node *e = prg_exp(p, node);
    if (e->w[0] != N_VAR && e->w[0] != N_SYSVAR)
        return seterr(E_SYNTAX, "store");
    int sel, ref;
    int16_t idx[VAR_MAXDIM];
    int ni = varidx(p, e, &sel, &ref, idx);
    if (ni < 0)
        return ni;
    var_desc *d = nullptr;
    int r = varfind(p, sel, ref, &d, 0);
    if (r < 0)
        return r;
    return varputconv(d, ni ? idx : nullptr, ni, v);
}

int fetch_int(prg_obj *p, int node, int32_t *out)
{
    val_rec v{};
    int r = calcchk(&v, p, node);
    if (r >= 0)
        r = cvlng(&v);
    if (r >= 0)
        *out = v.integer;
    cst_freetmp(&v);
    return r;
}

constexpr int RANGES = 64; // designations of one instruction

// Sets the input-set bits of the elements of field record f that range r
// selects (a list column: every element of its items).
void select(msk_slot *m, const msk_fld &f, const dsg_range &r, uint8_t *set)
{
    auto on = [&](const msk_var *v, int e) { set[v->bitoff + e / 8] |= uint8_t(1 << (e % 8)); };
    if (f.kind == 21) {
        const msk_col &c = m->cols[f.elem - 1];
        on(f.var, 0);
        for (int i = 0; i < c.nitems; i++)
            for (int e = 0; e < c.maxlines; e++)
                if (c.items[i].var)
                    on(c.items[i].var, e);
        return;
    }
    if (r.elem < 0 || r.elem == f.elem)
        on(f.var, f.elem);
}

// Runs the input machine on window entry e for mask slot s: only its
// fields (those the designations select, every one without), or, when s
// is not shown in that window, every field of the window.
int run_window(int e, int s, int mode, const dsg_range *rng, int nrng, int srccls)
{
    win_ent *w = win_get(e);
    std::vector<std::vector<uint8_t>> built;
    built.reserve(WIN_MASKS);
    std::vector<uint8_t *> sets(WIN_MASKS + 1, nullptr);
    bool found = false;
    for (int k = 0; k < WIN_MASKS && w->masks[k]; k++) {
        msk_slot *m = msk_get(w->masks[k]);
        if (!m || m->bitsize <= 0 || w->masks[k] != s)
            continue;
        found = true;
        built.emplace_back(m->bitsize, nrng ? 0 : 0xFF);
        sets[k] = built.back().data();
        for (int i = 0; i < m->nfld && nrng; i++)
            for (int j = 0; j < nrng; j++)
                if (dsg_match(&m->flds[i], rng[j]))
                    select(m, m->flds[i], rng[j], sets[k]);
    }
    if (!found)
        return msk_winrun(e, mode, nullptr, srccls);
    return msk_winrun(e, mode, sets.data(), srccls);
}

// Clears the elements the designations select.
void clear_selected(int s, const dsg_range *rng, int nrng)
{
    msk_slot *m = msk_get(s);
    for (int j = 0; j < nrng; j++) {
        if (rng[j].elem < 0) {
            msk_clrrange(s, rng[j].low, rng[j].high);
            continue;
        }
        for (int i = 0; i < m->nfld; i++) {
            const msk_fld &f = m->flds[i];
            if (f.kind == 21 || !dsg_match(&f, rng[j]) || !f.var->var)
                continue;
            int16_t idx = static_cast<int16_t>(f.var->var->lower + f.elem);
            varclr(f.var->var, &idx, 1);
        }
    }
    clrerr();
}

int boxinp_i(prg_obj *p, int n);

// Affzo (1), Effzo (2), Dspzo (8), Saizo (0); Affzo and Effzo of a
// window name go to Boxinp.
int fld_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int op = in->w[0];
    int mode = op == I_AFFZO   ? INP_DISPLAY
               : op == I_EFFZO ? INP_ERASE
               : op == I_DSPZO ? INP_DSPZO
                               : INP_INPUT;
    if (op != I_AFFZO && op != I_EFFZO && op != I_DSPZO && op != I_SAIZO)
        return seterr(E_BADARG, "fnsap_i");
    int s = mask_operand(p, in->w[3], "fnsap_i");
    if (s < 0 && (op == I_AFFZO || op == I_EFFZO) && in->w[3] && !in->w[4]) {
        // Affzo and Effzo of a window: the input box forms.
        char name[256] = "";
        if (idnkind(p, in->w[3], name) >= 0 && name[0] && win_find(name) > 0) {
            clrerr();
            return boxinp_i(p, n);
        }
        return seterr(E_BADARG, "fnsap_i");
    }
    if (s < 0)
        return s;
    msk_slot *m = s ? msk_get(s) : nullptr;
    if (!m)
        return in->w[2];
    int window = m->window, srccls = 0;
    if (op == I_SAIZO && in->w[5]) {
        // Saizo From To: the second mask's window takes the values of the
        // first mask's same-named variables instead of the client's.
        int s2 = mask_operand(p, in->w[5], "fnsap_i");
        if (s2 < 0)
            return s2;
        msk_slot *m2 = s2 ? msk_get(s2) : nullptr;
        window = m2 ? m2->window : 0;
        if (s2 != s)
            srccls = m->cls;
    }
    int e = window ? entry_of(window) : 0;
    if (!e)
        return in->w[2];
    dsg_range rng[RANGES];
    int nrng = 0;
    if (in->w[4] && (nrng = dsg_list(p, in->w[4], s, rng, RANGES)) < 0)
        return nrng;
    if (nrng) {
        if (op == I_EFFZO)
            clear_selected(s, rng, nrng);
    } else if (op == I_EFFZO) {
        msk_clrvars(s, 0, 0, -1);
        m->ok = 0;
    } else if (op != I_SAIZO) {
        m->ok = 1;
    }
    int line = inp_getint(SV_NOLIGN);
    int r = run_window(e, s, mode, rng, nrng, srccls);
    if (op != I_SAIZO)
        inp_setint(SV_NOLIGN, line);
    return r < 0 ? r : in->w[2];
}

// Boxinp (mode 0) and its Affzo (1) and Effzo (3) forms.
int boxinp_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int op = in->w[0];
    int mode = op == I_BOXINP ? INP_INPUT : op == I_AFFZO ? INP_DISPLAY : op == I_EFFZO ? 3 : -1;
    if (mode < 0)
        return seterr(E_SYNTAX, "BOXINP");
    char name[256] = "";
    if (in->w[3]) {
        int kind = idnkind(p, in->w[3], name);
        if (kind < 0)
            return kind;
    }
    int number = name[0] ? win_find(name) : cli_window();
    if (number < 0)
        return number;
    int e = entry_of(number);
    if (!e)
        return seterr(E_NOWINDOW, name[0] ? name : "BOXINP");
    int ivar = in->w[5], vvar = 0;
    if (ivar >= 1 && ivar <= p->t_exp.count)
        vvar = prg_exp(p, ivar)->w[5];
    int result;
    win_ent *w = win_get(e);
    if (w->masks[0]) {
        result = msk_winrun(e, mode, nullptr, 0);
        if (result < 0)
            return result;
    } else {
        cli_req q;
        cli_fldreq(&q, fld_window(number));
        cli_evt ev{};
        result = cli_ask(&q, number, &ev, false);
        if (result >= 0 && vvar && ev.val.kind != K_NONE) {
            int r = store(p, vvar, &ev.val);
            if (r < 0) {
                cli_evtfree(&ev);
                return r;
            }
        }
        cli_evtfree(&ev);
        if (result < 0)
            return result;
    }
    if (ivar) {
        val_rec v{};
        cst_setint(&v, result);
        int r = store(p, ivar, &v);
        if (r < 0)
            return r;
    }
    return in->w[2];
}

// Insli and Supli.
int line_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int op = in->w[0];
    if (op != I_INSLI && op != I_SUPLI)
        return seterr(E_BADARG, "fnsat_i");
    int s = mask_operand(p, in->w[3], "fnsat_i");
    if (s < 0)
        return s;
    msk_slot *m = s ? msk_get(s) : nullptr;
    if (!m || !m->window)
        return in->w[2];
    int elem = -1;
    int cn = dsg_column(p, in->w[4], s, &elem);
    if (cn < 0)
        return cn;
    msk_col *col = &m->cols[cn - 1];
    int line = col->cur;
    if (in->w[5]) {
        int32_t v = 0;
        int r = fetch_int(p, in->w[5], &v);
        if (r < 0)
            return r;
        line = v;
    }
    int saved = col->cur;
    col->cur = static_cast<int16_t>(line);
    if (op == I_SUPLI) {
        line_edit(s, col, nullptr, 65, nullptr);
        col->cur = static_cast<int16_t>(saved > col->lines ? col->lines : saved);
        return in->w[2];
    }
    int done = line_edit(s, col, nullptr, 73, nullptr);
    if (done == 1) {
        for (int i = 0; i < col->nitems; i++)
            chav(0, col->items[i].var, line - 1, 1);
        inp_settext(SV_ZONSUI, "");
        inp_setint(SV_MKSTAT, 0);
    }
    int e = entry_of(m->window);
    if (!e || done != 1)
        return in->w[2];
    int r = msk_winrun(e, INP_INPUT, nullptr, 0);
    return r < 0 ? r : in->w[2];
}

// Transmask: the source mask's values into the target mask.
int transmask_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (!in->w[3] || !in->w[5])
        return seterr(E_NOTLOADED, "Transmask");
    int a = mask_operand(p, in->w[3], "Transmask");
    int b = a < 0 ? a : mask_operand(p, in->w[5], "Transmask");
    if (a < 0 || b < 0) {
        clrerr();
        return seterr(E_NOTLOADED, "Transmask");
    }
    if (!a || !b)
        return seterr(E_NOTLOADED, "Transmask");
    int r = msk_copy(b, a);
    return r < 0 ? r : in->w[2];
}

int setmok_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int s = in->w[3] ? mask_operand(p, in->w[3], "Setmok") : 0;
    if (s < 0)
        clrerr();
    msk_slot *m = s > 0 ? msk_get(s) : nullptr;
    if (!m)
        return seterr(E_NOTLOADED, "Setmok");
    int32_t v = 0;
    int r = fetch_int(p, in->w[5], &v);
    if (r < 0)
        return r;
    m->ok = static_cast<uint8_t>(v);
    return in->w[2];
}

} // namespace

void inp_register()
{
    for (int op : {I_AFFZO, I_EFFZO, I_DSPZO, I_SAIZO})
        ins_reg(op, fld_i);
    ins_reg(I_BOXINP, boxinp_i);
    ins_reg(I_INSLI, line_i);
    ins_reg(I_SUPLI, line_i);
    ins_reg(I_TRANSMASK, transmask_i);
    ins_reg(I_SETMOK, setmok_i);
}
