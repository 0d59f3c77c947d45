// Texts and formats of mask fields: Chgtzn sends a field's text, Chgfmt
// changes its display format, Chgtfd sends the title of a mask's screen
// and Chgtbk that of one of its boxes.
//
// Operands: Chgtzn and Chgfmt: w3 the field reference (a variable of a
// mask's class, with an optional element index), w4 the list whose first
// expression is the text; Chgtfd: w3 the mask (0: the first of the mask
// class path), w5 the text; Chgtbk: w3 the mask, w4 the box number (its
// position in the integer table: 0 the screen, then the boxes in the
// order of the screen source), w5 the text.
#include <cstring>

#include "engine/core/instab.h"
#include "engine/core/interp.h"
#include "engine/ui/boxins.h"
#include "engine/ui/cli.h"
#include "engine/ui/desig.h"
#include "engine/ui/msk.h"
#include "engine/ui/mskopen.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int FMTMAX = 255; // characters of a format

const char *kwof(const prg_node *in) { return kwname(KW_INSTR, in->w[0]); }

// The field record that variable node `node` designates: its slot and
// record, or 0 in *slot when the variable is not a field of a loaded mask.
int field_of(prg_obj *p, int node, int *slot, msk_fld **f, const char *who)
{
    *slot = 0;
    *f = nullptr;
    if (node < 1 || node > p->t_exp.count || prg_exp(p, node)->w[0] != N_VAR)
        return seterr(E_SYNTAX, who);
    int sel, ref;
    int16_t idx[VAR_MAXDIM];
    int ni = varidx(p, prg_exp(p, node), &sel, &ref, idx);
    if (ni < 0)
        return ni;
    var_desc *d = nullptr;
    int r = varfind(p, sel, ref, &d, 0);
    if (r < 0)
        return r;
    int s = msk_byid(d->cls);
    msk_slot *m = s > 0 ? msk_get(s) : nullptr;
    msk_var *mv = m ? msk_varof(d) : nullptr;
    if (!mv)
        return 0;
    int elem = ni > 0 ? idx[0] - d->lower : 0;
    for (int i = 0; i < m->nfld; i++) {
        msk_fld &x = m->flds[i];
        if (x.var == mv && (x.kind == 21 || x.elem == elem)) {
            *slot = s;
            *f = &x;
            return 0;
        }
    }
    return 0;
}

// The first expression of the list as text (a string, else error 10).
int first_text(prg_obj *p, int list, char16_t *out, const char *who)
{
    if (!list)
        return seterr(E_SYNTAX, who);
    return box_text(p, list, out, FMTMAX + 1, who);
}

int chgtzn_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    char16_t text[FMTMAX + 1];
    int s;
    msk_fld *f;
    int r = field_of(p, in->w[3], &s, &f, kw);
    if (r >= 0)
        r = first_text(p, in->w[4], text, kw);
    if (r < 0)
        return r;
    if (!f)
        return in->w[2]; // not a field of a loaded mask: skipped
    fld_ref ref;
    if ((r = fld_ident(s, nullptr, f, &ref)) < 0)
        return r;
    cli_req q;
    req_begin(&q, RC_SCREEN, 51);
    req_ref(&q, cli_level(), ref);
    req_ws(&q, text);
    r = cli_send(&q, msk_get(s)->window);
    return r < 0 ? r : in->w[2];
}

// n bytes of the mask's pool.  The pool may be closed to allocation once
// loaded: opened for this one block.  (A failed allocation frees the pool,
// and with it the mask.)
void *pool_alloc(msk_slot *m, size_t n)
{
    bool locked = kvg_islocked(m->pool) > 0;
    if (locked)
        kvg_unlock(m->pool);
    void *p = kvg_malloc(m->pool, n);
    if (p && locked)
        kvg_lock(m->pool);
    return p;
}

// The field node's format expression, or 0.
int fmt_expr(prg_obj *o, int node)
{
    if (node < 1 || node > o->t_exp.count)
        return 0;
    int disp = prg_exp(o, node)->w[3];
    if (disp < 1 || disp > o->t_exp.count)
        return 0;
    int expr = prg_exp(o, disp)->w[3];
    return expr >= 1 && expr <= o->t_exp.count ? expr : 0;
}

int chgfmt_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    char16_t text[FMTMAX + 1];
    int s;
    msk_fld *f;
    int r = field_of(p, in->w[3], &s, &f, kw);
    if (r >= 0)
        r = first_text(p, in->w[4], text, kw);
    if (r < 0)
        return r;
    if (!f)
        return in->w[2];
    char fmt[FMTMAX * 3 + 1], cur[FMTMAX * 3 + 1];
    if (wstoutf8(fmt, text, sizeof fmt, nullptr) < 0)
        return -errlast();
    fld_format(s, f, cur, sizeof cur);
    if (std::strcmp(fmt, cur) == 0)
        return in->w[2];
    size_t len = std::strlen(fmt) + 1;
    auto *keep = static_cast<char *>(pool_alloc(msk_get(s), len));
    if (!keep)
        return -errlast();
    std::memcpy(keep, fmt, len);
    f->fmt = keep;
    fld_ref ref;
    if ((r = fld_ident(s, nullptr, f, &ref)) < 0)
        return r;
    r = fld_fmtsend(s, ref, fmt);
    return r < 0 ? r : in->w[2];
}

// Sends `text` as the title of the client object named by the screen's
// name followed by `name`: 14/51 from level 2 with the fourth key byte
// cleared, the block title 14/4 below.
int send_title(int s, const char *name, const char16_t *text)
{
    msk_slot *m = msk_get(s);
    fld_ref ref = msk_screenref(s);
    int at = 0;
    while (at < int(sizeof ref.key) && ref.key[at])
        at++;
    for (int i = 0; name[i] && at < int(sizeof ref.key); i++)
        ref.key[at++] = static_cast<uint8_t>(name[i]);
    if (cli_level() >= 2) {
        ref.key[3] = 0;
        cli_req q;
        req_begin(&q, RC_SCREEN, 51);
        req_ref(&q, cli_level(), ref);
        req_ws(&q, text);
        return cli_send(&q, m->window);
    }
    char whole[sizeof ref.key + 1];
    std::memcpy(whole, ref.key, sizeof ref.key);
    whole[sizeof ref.key] = 0;
    return cli_old().blktitle(whole, text);
}

// Chgtfd: the title of the mask's screen, always sent.  Chgtbk: the
// title of box w4 when the client has it; nothing is sent otherwise.
int chgtitle_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    dsg_mask dm;
    int r = dsg_msk(p, in->w[3], kw, &dm);
    if (r < 0)
        return r;
    char16_t text[FMTMAX + 1];
    if (!in->w[5])
        return seterr(E_SYNTAX, kw);
    if ((r = box_text(p, in->w[5], text, FMTMAX + 1, kw)) < 0)
        return r;
    if (!dm.slot || !msk_get(dm.slot))
        return in->w[2];
    char name[sizeof msk_obj{}.name] = {};
    if (in->w[0] == I_CHGTBK) {
        int at = in->w[4];
        if (at < 1 || at > p->t_int.count)
            return seterr(E_SYNTAX, kw);
        if (!msk_boxobj(dm.slot, prg_int(p, at), name))
            return in->w[2];
    }
    r = send_title(dm.slot, name, text);
    return r < 0 ? r : in->w[2];
}

} // namespace

void fld_format(int s, const msk_fld *f, char *out, int size)
{
    out[0] = 0;
    msk_slot *m = msk_get(s);
    if (!m || !f)
        return;
    if (f->fmt) {
        std::strncpy(out, f->fmt, static_cast<size_t>(size - 1));
        out[size - 1] = 0;
        return;
    }
    prg_obj *o = &m->prg;
    int expr = fmt_expr(o, f->node);
    if (!expr)
        return;
    val_rec v{};
    if (calcchk(&v, o, expr) >= 0 && v.kind == K_STR && v.text && wvarstr_text(v.text))
        wstoutf8(out, wvarstr_text(v.text), size, nullptr);
    cst_freetmp(&v);
    clrerr();
}

int fld_fmtcur(int s, msk_fld *f, char *out, int size)
{
    out[0] = 0;
    msk_slot *m = msk_get(s);
    if (!m || !f)
        return 0;
    prg_obj *o = &m->prg;
    int expr = fmt_expr(o, f->node);
    char now[FMTMAX * 3 + 1] = "";
    if (expr) {
        val_rec v{};
        if (calcchk(&v, o, expr) < 0) {
            err_show(errlast());
            clrerr();
            fld_format(s, f, out, size);
            return 0;
        }
        if (v.kind == K_STR && v.text && wvarstr_text(v.text))
            wstoutf8(now, wvarstr_text(v.text), sizeof now, nullptr);
        cst_freetmp(&v);
    }
    // The value kept last: at first a literal format's own text (the
    // client was told it with the field), else none.
    bool literal = expr && prg_exp(o, expr)->w[0] == N_LDSTR;
    const char *kept = f->efmt ? f->efmt : literal ? now : "";
    if (std::strcmp(now, kept) == 0) {
        fld_format(s, f, out, size);
        return 0;
    }
    if (!f->efmt && !(f->efmt = static_cast<char *>(pool_alloc(m, sizeof now))))
        return -errlast();
    std::memcpy(f->efmt, now, sizeof now);
    f->fmt = f->efmt;
    std::strncpy(out, now, static_cast<size_t>(size - 1));
    out[size - 1] = 0;
    return 1;
}

int fld_fmtsend(int s, const fld_ref &ref, const char *text)
{
    msk_slot *m = msk_get(s);
    cli_req q;
    req_begin(&q, RC_SCREEN, 67);
    if (cli_level() <= 1)
        req_b(&q, ref.first ? 2 : 1);
    req_ref(&q, cli_level(), ref);
    req_s(&q, text);
    return cli_send(&q, m ? m->window : 0);
}

void chg_register()
{
    ins_reg(I_CHGTZN, chgtzn_i);
    ins_reg(I_CHGFMT, chgfmt_i);
    ins_reg(I_CHGTFD, chgtitle_i);
    ins_reg(I_CHGTBK, chgtitle_i);
}
