// Field states and styles of mask fields: Grizo, Actzo, Diszo and Chgstl.
//
// Operands: w3 the mask (a class operand, 0: the first mask of the mask
// class path), w4 the field designations (see desig.h), for Chgstl w5 the
// style text.
#include <cstring>

#include "engine/core/instab.h"
#include "engine/ui/boxins.h"
#include "engine/ui/cli.h"
#include "engine/ui/desig.h"
#include "engine/ui/msk.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/err.h"

namespace {

constexpr int MAXDSG = 64; // designations of one instruction

// The designations of the instruction (none: every field): their count
// in *count (0 for every field).
int designations(prg_obj *p, int list, int s, dsg_range *out, int *count)
{
    *count = 0;
    if (!list)
        return 0;
    int r = dsg_list(p, list, s, out, MAXDSG);
    if (r < 0)
        return r;
    *count = r;
    return 0;
}

bool designated(const msk_fld *f, const dsg_range *d, int count)
{
    if (count == 0)
        return true;
    for (int i = 0; i < count; i++)
        if (dsg_match(f, d[i]))
            return true;
    return false;
}

// Sets the active (0) and enabled (2) bits of one variable's element for
// the mode and, with send, sends the attribute for the reference.
int set_state(int mode, msk_var *v, int elem, const fld_ref &ref, int window, bool send)
{
    int r = chav(0, v, elem, mode > 0 ? 1 : 0);
    if (r >= 0)
        r = chav(2, v, elem, mode < 2 ? 1 : 0);
    if (r < 0 || !send)
        return r;
    cli_req q;
    req_begin(&q, RC_SCREEN, 31);
    if (cli_level() <= 1)
        req_b(&q, ref.first ? 2 : 1);
    req_ref(&q, cli_level(), ref);
    req_b(&q, mode);
    return cli_send(&q, window);
}

bool protected_fmt(int s, const msk_fld *f)
{
    char fmt[256 * 3 + 1];
    fld_format(s, f, fmt, sizeof fmt);
    return std::strchr(fmt, 'P') != nullptr;
}

} // namespace

int zone_states(prg_obj *p, int n, bool send)
{
    prg_node *in = prg_ins(p, n);
    int mode = in->w[0] == I_GRIZO ? 0 : in->w[0] == I_ACTZO ? 1 : in->w[0] == I_DISZO ? 2 : -1;
    if (mode < 0)
        return seterr(E_BADARG, "coltit_i");
    dsg_mask dm;
    int r = dsg_msk(p, in->w[3], "coltit_i", &dm);
    if (r < 0)
        return r;
    msk_slot *m = dm.slot ? msk_get(dm.slot) : nullptr;
    if (!m)
        return in->w[2];
    dsg_range d[MAXDSG];
    int count;
    if ((r = designations(p, in->w[4], dm.slot, d, &count)) < 0)
        return r;
    for (int i = 0; i < m->nfld && r >= 0; i++) {
        msk_fld *f = &m->flds[i];
        if (!designated(f, d, count) || protected_fmt(dm.slot, f))
            continue;
        if (f->kind != 21) {
            fld_ref ref;
            if ((r = fld_ident(dm.slot, nullptr, f, &ref)) >= 0)
                r = set_state(mode, f->var, f->elem, ref, m->window, send);
            continue;
        }
        // A list column: each of its items, every line.
        msk_col *col = f->elem >= 1 && f->elem <= m->ncol ? &m->cols[f->elem - 1] : nullptr;
        for (int k = 0; col && k < col->nitems && r >= 0; k++) {
            fld_ref ref;
            if ((r = fld_ident(dm.slot, col, f, &ref)) < 0)
                break;
            ref.first = 0;
            ref.second = static_cast<int16_t>(k + 1);
            r = set_state(mode, col->items[k].var, -1, ref, m->window, send);
        }
    }
    return r < 0 ? r : in->w[2];
}

int zone_clear(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    dsg_mask dm;
    int r = dsg_msk(p, in->w[3], "fnsap_i", &dm);
    if (r < 0)
        return r;
    msk_slot *m = dm.slot ? msk_get(dm.slot) : nullptr;
    if (!m)
        return 0;
    if (!in->w[4]) {
        m->ok = 0;
        return msk_clrvars(dm.slot, 0, 0, -1);
    }
    dsg_range d[MAXDSG];
    int count;
    if ((r = designations(p, in->w[4], dm.slot, d, &count)) < 0)
        return r;
    // Each designated element: a list column as a whole, a plain field's
    // element through its variable (which marks it empty).
    for (int i = 0; i < m->nfld && r >= 0; i++) {
        msk_fld *f = &m->flds[i];
        if (!designated(f, d, count))
            continue;
        if (f->kind == 21) {
            r = msk_clrrange(dm.slot, f->order, f->order);
        } else if (f->var && f->var->var) {
            int16_t idx[1] = {static_cast<int16_t>(f->var->var->lower + f->elem)};
            r = varclr(f->var->var, idx, f->var->var->ndim >= 1 ? 1 : 0);
        }
    }
    return r < 0 ? r : 0;
}

namespace {

// Grizo (mode 0), Actzo (1), Diszo (2).
int zonestate_i(prg_obj *p, int n) { return zone_states(p, n, true); }

int send_style(const fld_ref &ref, const char16_t *text, int window)
{
    cli_req q;
    req_begin(&q, RC_SCREEN, 52);
    req_ref(&q, cli_level(), ref);
    req_ws(&q, text);
    return cli_send(&q, window);
}

// Chgstl: the style of each designated element (a whole field: index -1;
// a list column: each item), or of the mask's screen without designations.
int chgstl_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwname(KW_INSTR, I_CHGSTL);
    dsg_mask dm;
    int r = dsg_msk(p, in->w[3], kw, &dm);
    if (r < 0)
        return r;
    msk_slot *m = dm.slot ? msk_get(dm.slot) : nullptr;
    if (!m)
        return seterr(E_NOTLOADED, kw);
    char16_t text[256];
    if (!in->w[5])
        return seterr(E_SYNTAX, kw);
    if ((r = box_text(p, in->w[5], text, 256, kw)) < 0)
        return r;
    if (!in->w[4]) {
        r = send_style(msk_screenref(dm.slot), text, m->window);
        return r < 0 ? r : in->w[2];
    }
    dsg_range d[MAXDSG];
    int count;
    if ((r = designations(p, in->w[4], dm.slot, d, &count)) < 0)
        return r;
    for (int i = 0; i < m->nfld && r >= 0; i++) {
        msk_fld *f = &m->flds[i];
        if (!designated(f, d, count))
            continue;
        fld_ref ref;
        if (f->kind != 21) {
            if ((r = fld_ident(dm.slot, nullptr, f, &ref)) >= 0) {
                ref.first = -1;
                r = send_style(ref, text, m->window);
            }
            continue;
        }
        msk_col *col = f->elem >= 1 && f->elem <= m->ncol ? &m->cols[f->elem - 1] : nullptr;
        for (int k = 0; col && k < col->nitems && r >= 0; k++) {
            if ((r = fld_ident(dm.slot, col, f, &ref)) < 0)
                break;
            ref.first = -1;
            ref.second = static_cast<int16_t>(k + 1);
            r = send_style(ref, text, m->window);
        }
    }
    return r < 0 ? r : in->w[2];
}

} // namespace

void zone_register()
{
    ins_reg(I_GRIZO, zonestate_i);
    ins_reg(I_ACTZO, zonestate_i);
    ins_reg(I_DISZO, zonestate_i);
    ins_reg(I_CHGSTL, chgstl_i);
}
