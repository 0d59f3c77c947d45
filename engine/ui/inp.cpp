// The field input machine: window driver, mask walk, field step and the
// fields' events (see inp.h).
#include "engine/ui/inp.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/call.h"
#include "engine/core/fmt.h"
#include "engine/core/interp.h"
#include "engine/data/tabdesc.h"
#include "engine/ui/cli.h"
#include "engine/ui/coldisp.h"
#include "engine/ui/lbox.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/str.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int PACKMAX = 1100;

// The machine's state across runs: the event and reference that a list box
// of a client above level 2 hands over to the program (event 55), kept for
// the next run that starts with zonsui "-"; the local menus the client
// has been sent (their codes).
struct inp_state {
    bool pending;
    int event;
    fld_ref ref;
    std::vector<int> menus;
};
inp_state S;

var_desc *sysvar(int sv)
{
    var_desc *d = varneed(sysv_class(), kwcode(KW_SYSV, sv));
    if (!d)
        clrerr();
    return d;
}

// The image of a value for comparisons (empty for no value): texts and
// blocks whole (their packed form keeps only a part of a long one), the
// others packed.
std::vector<uint8_t> image(val_rec *v)
{
    if (!v || v->kind == K_NONE)
        return {};
    if (v->kind == K_STR) {
        const char16_t *t = v->text ? wvarstr_text(v->text) : nullptr;
        int n = v->text ? wvarstr_len(v->text) : 0;
        std::vector<uint8_t> img{1};
        if (t)
            img.insert(img.end(), reinterpret_cast<const uint8_t *>(t), reinterpret_cast<const uint8_t *>(t + n));
        return img;
    }
    if (v->kind == K_BLOCK) {
        std::vector<uint8_t> img{2};
        if (v->block) {
            uint32_t n = static_cast<uint32_t>(v->block[0]) << 24 | static_cast<uint32_t>(v->block[1]) << 16 |
                         static_cast<uint32_t>(v->block[2]) << 8 | v->block[3];
            img.insert(img.end(), v->block, v->block + 4 + n);
        }
        return img;
    }
    uint8_t buf[PACKMAX];
    int n = pk_val(buf, sizeof buf, v, 0);
    if (n <= 0) {
        clrerr();
        return {0xFF};
    }
    return std::vector<uint8_t>(buf, buf + n);
}

bool has(const char *fmt, char c) { return std::strchr(fmt, c) != nullptr; }

} // namespace

int inp_getint(int sv)
{
    var_desc *d = sysvar(sv);
    val_rec v{};
    if (!d || varget(d, nullptr, 0, &v) < 0 || cvlng(&v) < 0) {
        clrerr();
        return 0;
    }
    return v.integer;
}

void inp_setint(int sv, int value)
{
    var_desc *d = sysvar(sv);
    val_rec v{};
    cst_setint(&v, value);
    if (d && varput(d, nullptr, 0, &v) < 0)
        clrerr();
}

void inp_settext(int sv, const char *text)
{
    var_desc *d = sysvar(sv);
    val_rec v{};
    if (!d || cst_settext8(&v, text) < 0 || varput(d, nullptr, 0, &v) < 0)
        clrerr();
    cst_freetmp(&v);
}

void inp_gettext(int sv, char *out, int size)
{
    out[0] = 0;
    var_desc *d = sysvar(sv);
    val_rec v{};
    if (!d || varget(d, nullptr, 0, &v) < 0) {
        clrerr();
        return;
    }
    if (v.kind == K_STR && v.text)
        wstoutf8(out, wvarstr_text(v.text), size, nullptr);
    cst_freetmp(&v);
}

int evt_class(int c)
{
    int b = 0;
    bool nostay = c == 5 || c == 6 || c == 7 || c == 27 || c == 28 || c == 36 || c == 37 || c == 42 ||
                  c == 44 || c == 45 || c == 48 || c == 49 || c == 91 || (c >= 94 && c <= 99) || (c & 0x100);
    if (!nostay)
        b |= 1;
    if (c == 4 || c == 6 || c == 7 || c == 27 || c == 28 || c == 29 || c == 36 || c == 37 || c == 42 ||
        c == 44 || c == 45 || c == 48 || c == 49 || (c >= 91 && c <= 99) || c > 200)
        b |= 2;
    if (c == 5 || c == 31)
        b |= 4;
    if (c == 20 || c == 21 || c == 26 || c == 71 || c == 75)
        b |= 8;
    return b;
}

namespace {

// The element index (from 0) and variable of the context's current element.
var_desc *cur_var(inp_ctx *c, int *elem)
{
    if (c->item) {
        *elem = c->line - 1;
        return c->item->var ? c->item->var->var : nullptr;
    }
    *elem = c->field ? c->field->elem : 0;
    return c->field && c->field->var ? c->field->var->var : nullptr;
}

msk_var *cur_mvar(inp_ctx *c) { return c->item ? c->item->var : c->field ? c->field->var : nullptr; }

int read_elem(var_desc *d, int e, val_rec *v)
{
    *v = val_rec{};
    msk_var *mv = msk_varof(d);
    if (mv && msk_bit(mv->slot, 1, mv, e))
        return 0;
    int16_t idx = static_cast<int16_t>(d->lower + e);
    return varget(d, &idx, 1, v);
}

int write_elem(var_desc *d, int e, val_rec *v)
{
    int16_t idx = static_cast<int16_t>(d->lower + e);
    if (!v || v->kind == K_NONE)
        return varclr(d, &idx, 1);
    return varput(d, &idx, 1, v);
}

// Stores v into the element's storage without the access callback (the
// attribute bits stay, but a stored value is no longer empty).
int store_raw(var_desc *d, int e, val_rec *v)
{
    if (!v || v->kind == K_NONE)
        return 0;
    int16_t idx = static_cast<int16_t>(d->lower + e);
    uint8_t *at = static_cast<uint8_t *>(varaddr(d, &idx, 1));
    if (!at)
        return -errlast();
    int r = st_val(at, d->kind, d->len, v, 0);
    if (r >= 0)
        if (msk_var *mv = msk_varof(d))
            chav(1, mv, e, 0);
    return r;
}

} // namespace

int fld_event(inp_ctx *c, val_rec *v, int event, act_table *t)
{
    if (!t || (c && c->dspzo) || !evt_label(t, event))
        return 0;
    int elem = 0;
    var_desc *d = c ? cur_var(c, &elem) : nullptr;
    inp_setint(SV_STATUS, event);
    if (d) {
        inp_setint(SV_INDICE, d->lower + elem);
        inp_settext(SV_ZONCOU, d->name);
    }
    if (c && c->col)
        inp_setint(SV_NOLIGN, c->col->cur);
    std::vector<uint8_t> before = image(v);
    bool pushed = v && oz_cour(v, 0) >= 0;
    call_ctx save;
    ctx_save(&save);
    int r = evt_run(t, event);
    ctx_restore(&save);
    if (pushed)
        oz_cour(nullptr, 0);
    if (r < 0) {
        err_show(-r);
        clrerr();
    }
    return image(v) != before ? 1 : 0;
}

namespace {

int16_t *mkstat() { return reinterpret_cast<int16_t *>(varaddr(sysvar(SV_MKSTAT), nullptr, 0)); }

int mkget()
{
    int16_t *m = mkstat();
    return m ? *m : 0;
}
void mkset(int v)
{
    if (int16_t *m = mkstat())
        *m = static_cast<int16_t>(v);
}

// A plain field's new format for the client (its kind, ":" and its mask),
// when the field has a client code and a client name.
void fmt_notice(inp_ctx *c, const char *fmt)
{
    msk_var *mv = c->field->var;
    if ((cli_level() <= 1 && !c->field->kind) || !c->field->name[0] || !mv || !mv->var)
        return;
    char kind[64], mask[512], text[600];
    err_scope scope;
    if (fmt_split(fmt, mv->var->kind, kind, mask) < 0) {
        scope.forget();
        return;
    }
    std::snprintf(text, sizeof text, "%s:%s", kind, mask);
    fld_ref ref{};
    if (fld_ident(c->slot, nullptr, c->field, &ref) >= 0)
        fld_fmtsend(c->slot, ref, text);
    clrerr();
}

// The format text of the current element: a plain field's format (its
// expression's new value replaces the current one, and the client is
// told), an item's display node's format expression.
void fmt_of(inp_ctx *c, char *fmt, int size)
{
    fmt[0] = 0;
    msk_slot *m = msk_get(c->slot);
    if (!m)
        return;
    if (!c->item) {
        if (fld_fmtcur(c->slot, c->field, fmt, size) > 0)
            fmt_notice(c, fmt);
        clrerr();
        return;
    }
    prg_obj *o = &m->prg;
    int node = c->item ? c->item->node : c->field->node;
    if (node < 1 || node > o->t_exp.count)
        return;
    int disp = prg_exp(o, node)->w[3];
    if (disp < 1 || disp > o->t_exp.count)
        return;
    const prg_node *dn = prg_exp(o, disp);
    int expr = dn->w[3];
    if (expr < 1 || expr > o->t_exp.count)
        return;
    val_rec v{};
    if (calcchk(&v, o, expr) < 0) {
        err_show(errlast());
        clrerr();
        return;
    }
    if (v.kind == K_STR && v.text)
        wstoutf8(fmt, wvarstr_text(v.text), size, nullptr);
    cst_freetmp(&v);
}

// The local menu of a format of kind "L" with a menu letter ("LS<n>" a
// chapter of the message file, "LA<n>" of the application messages): sent
// to the client the first time a field shows it.
void menu_send(const char *fmt, int vkind)
{
    char kind[64], mask[512];
    err_scope scope;
    if (!fmt[0] || fmt_split(fmt, vkind, kind, mask) < 0) {
        scope.forget();
        return;
    }
    const char *k = kind;
    if (*k == '-' || *k == '/' || *k == '+')
        k++;
    if (k[0] != 'L' || (k[1] != 'S' && k[1] != 'A'))
        return;
    char spec[16];
    int n = 0;
    spec[n++] = k[1];
    for (const char *p = k + 2; *p >= '0' && *p <= '9' && n < 10; p++)
        spec[n++] = *p;
    spec[n] = 0;
    int code = spec[0] * 256 + std::atoi(spec + 1);
    for (int sent : S.menus)
        if (sent == code)
            return;
    if (lib_msgload(spec) <= 0)
        return;
    if (lib_send(0, spec) < 0) {
        scope.forget();
        return;
    }
    S.menus.push_back(code);
}

bool hidden_fmt(const char *f) { return f[0] == '-' || ((f[0] == '+' || f[0] == '/') && f[1] == '-'); }

// The field (1-based) of mask slot s that reference ref names: its key
// bytes are the mask's object name followed by the field's client name
// (a list column: its name, then the column's extra bytes).  0 none.
int field_of_ref(int s, const fld_ref &ref)
{
    msk_slot *m = msk_get(s);
    if (!m)
        return 0;
    size_t on = std::strlen(m->objname);
    if (!on || on >= sizeof ref.key || std::memcmp(ref.key, m->objname, on) != 0)
        return 0;
    const char *rest = reinterpret_cast<const char *>(ref.key) + on;
    size_t room = sizeof ref.key - on;
    for (int i = 0; i < m->nfld; i++) {
        const msk_fld &f = m->flds[i];
        const char *nm = f.kind == 21 && m->cols ? m->cols[f.elem - 1].name : f.name;
        size_t n = strnlen(nm, room);
        if (n && std::strncmp(rest, nm, n) == 0 && (n >= room || rest[n] == 0 || f.kind == 21))
            return i + 1;
    }
    return 0;
}

lbox_rec *box_byref(int e, const fld_ref &ref);

// Decides the go-to adjustments of the class bits against the current mask.
int goto_adjust(inp_ctx *c, int cls)
{
    int f = field_of_ref(c->slot, c->ref);
    if (!f) // no field of this mask: leave, staying unless a list box has it
        return box_byref(c->win, c->ref) ? (cls | 2) & ~1 : cls | 2 | 1;
    if (f < c->curfield && !c->col)
        cls |= 4;
    c->tfield = f;
    return cls;
}

// Displays the current element: a plain field through fld_show, a column
// item by its value request.
void show(inp_ctx *c, int field, const fld_ref &ref, int force = 0)
{
    if (!c->item) {
        fld_show(c->slot, field, force);
        clrerr();
        return;
    }
    var_desc *d = c->item->var ? c->item->var->var : nullptr;
    val_rec v{};
    if (!d || read_elem(d, c->line - 1, &v) < 0) {
        clrerr();
        return;
    }
    std::vector<uint8_t> head, tail;
    if (fld_valreq(head, tail, cli_level(), c->item->code, ref, &v) >= 0)
        cli_sendraw(head.data(), static_cast<int>(head.size()), tail.data(), static_cast<int>(tail.size()),
                    cli_window());
    cst_freetmp(&v);
    clrerr();
    chav(3, c->item->var, c->line - 1, 1);
}

} // namespace

int fld_step(inp_ctx *c)
{
    msk_slot *m = msk_get(c->slot);
    int elem = 0;
    var_desc *d = cur_var(c, &elem);
    msk_var *mv = cur_mvar(c);
    if (!m || !d || !mv)
        return c->event;
    if (!c->jump && c->event != 31)
        c->event = 1;
    if (c->set && !((c->set[mv->bitoff + elem / 8] >> (elem % 8)) & 1))
        return c->event;
    val_rec V{};
    if (read_elem(d, elem, &V) < 0) {
        cst_freetmp(&V);
        clrerr();
        return c->event;
    }
    // V0 as a copy of the content: a block value points into the
    // variable's storage, which the field's actions may change.
    const std::vector<uint8_t> V0 = image(&V);
    bool erase = c->erase, display = c->display;
    auto done = [&](int ev) {
        cst_freetmp(&V);
        return ev;
    };
    if (!erase) {
        mkset(0);
        if (fld_event(c, &V, 1, c->acts))
            write_elem(d, elem, &V);
        int k = mkget() & 3;
        if (k == 1)
            display = erase = true;
        else if (k == 2 || k == 3)
            return done(c->event);
    }
    char fmt[256];
    fmt_of(c, fmt, sizeof fmt);
    bool hide = hidden_fmt(fmt);
    if (!erase && !c->dspzo && msk_bit(c->slot, 1, mv, elem)) {
        if (fld_event(c, &V, 2, c->acts))
            write_elem(d, elem, &V);
        chav(1, mv, elem, 0);
    }
    if (erase) {
        int16_t idx = static_cast<int16_t>(d->lower + elem);
        varclr(d, &idx, 1);
        cst_freetmp(&V);
        read_elem(d, elem, &V);
    } else if (has(fmt, 'P') || has(fmt, 'p') || !msk_bit(c->slot, 0, mv, elem) ||
               (!msk_bit(c->slot, 2, mv, elem) && !c->targeted)) {
        display = true;
    }
    const char *cname = c->item ? (c->col ? c->col->name : "") : c->field->name;
    if (hide || !cname[0])
        return done(c->event);
    menu_send(fmt, d->kind);
    mkset(0);
    if (!display && fld_event(c, &V, 3, c->acts))
        write_elem(d, elem, &V);
    fld_ref ref{};
    fld_ident(c->slot, c->item ? c->col : nullptr, c->item ? nullptr : c->field, &ref);
    if (c->item)
        ref.second = static_cast<int16_t>(c->item - c->col->items + 1);
    if (has(fmt, 'c') && cli_level() >= 2)
        cli_fldcol(ref);
    int field = c->item ? c->col->field : static_cast<int>(c->field - m->flds) + 1;
    if (display || mkget()) {
        int k = mkget() & 3;
        if (k == 1) {
            int16_t idx = static_cast<int16_t>(d->lower + elem);
            varclr(d, &idx, 1);
        }
        if (k != 2)
            show(c, field, ref);
        return done(c->event);
    }
    // Input loop.
    bool stored = false;
    for (;;) {
        show(c, field, ref);
        if (c->jump) {
            stored = true; // passed over: the value stays as it is
            break;
        }
        val_rec ans{};
        if (c->srccls) {
            c->event = 1;
            var_desc *sd = nullptr;
            if (varlookup(c->srccls, d->name, &sd) >= 0 && sd) {
                msk_var *smv = msk_varof(sd);
                if (!(smv && msk_bit(smv->slot, 1, smv, elem)) && read_elem(sd, elem, &ans) >= 0) {
                    cst_freetmp(&V);
                    V = ans;
                    ans = val_rec{};
                }
            }
            clrerr();
        } else {
            cli_req q;
            cli_fldreq(&q, ref);
            cli_evt e{};
            act_table *old = act_setcur(c->acts);
            int code = cli_ask(&q, cli_window(), &e, false);
            act_setcur(old);
            if (code < 0) {
                cli_evtfree(&e);
                return done(code);
            }
            c->answered = true;
            c->ref = e.ref;
            if (code == 34) {
                // No value returned: the variable keeps its value and no
                // control runs.
                cli_evtfree(&e);
                stored = true;
                break;
            }
            c->event = code;
            cst_freetmp(&V);
            V = e.val;
            e.val = val_rec{};
            cli_evtfree(&e);
        }
        c->cls = evt_class(c->event);
        if (c->cls & 8)
            c->cls = goto_adjust(c, c->cls);
        if (!msk_bit(c->slot, 2, mv, elem))
            break;
        bool changed = (mkget() & 4) != 0;
        bool backward = (c->cls & 4) != 0;
        if (!changed && (backward || ((c->cls & 8) && m->ok))) {
            if (image(&V) != V0)
                changed = true;
            else if (c->cls & 8) {
                c->cls |= 4;
                backward = true;
            }
        } else if (!changed) {
            changed = image(&V) != V0;
        }
        if (!(c->cls & 1))
            break;
        int decision = mkget() & 3;
        if (!decision && (changed || !backward)) {
            mkset(0);
            fld_event(c, &V, 4, c->acts);
            decision = mkget() & 3;
            if (!decision) {
                mkset(0);
                fld_event(c, &V, 5, c->acts);
                decision = mkget() & 3;
            }
            if (!decision && image(&V) != V0) {
                m->ok = 0;
                mkset(0);
                fld_event(c, &V, 6, c->acts);
                decision = mkget() & 3;
            }
        }
        if (c->srccls) {
            c->event = 7;
            c->cls = evt_class(7);
            stored = true;
            break;
        }
        c->jump = false;
        c->tfield = 0;
        if (decision == 3) {
            c->event = inp_getint(SV_STATUS);
            c->cls = evt_class(c->event);
            stored = true;
            break;
        }
        if (decision == 1 || decision == 2) {
            if (!backward)
                continue;
            break; // backward with a pending decision: the answer is dropped
        }
        stored = true;
        break;
    }
    if (!stored) {
        // The answer is dropped: the variable is shown again.
        show(c, field, ref, 1);
    } else {
        std::vector<uint8_t> answered = image(&V);
        store_raw(d, elem, &V);
        val_rec now{};
        read_elem(d, elem, &now);
        if (image(&now) != answered)
            show(c, field, ref, 1);
        cst_freetmp(&now);
    }
    clrerr();
    if (!c->jump)
        strncpyz(c->exitname, d->name, sizeof c->exitname);
    return done(c->event);
}

namespace {

int find_named(win_ent *w, const char *text, int *slot, int *field);

// zonsui set by an action: the named field becomes the go-to target.
void goto_named(inp_ctx *c, int slot)
{
    char sui[256];
    inp_gettext(SV_ZONSUI, sui, sizeof sui);
    if (!sui[0] || !std::strcmp(sui, "-") || !std::strcmp(sui, "+"))
        return;
    inp_settext(SV_ZONSUI, "");
    win_ent *w = win_get(c->win);
    int s = 0, field = 0;
    if (!w || find_named(w, sui, &s, &field) <= 0) {
        clrerr();
        return;
    }
    fld_ident(s, nullptr, &msk_get(s)->flds[field - 1], &c->ref);
    c->event = 20;
    c->cls = evt_class(20);
    if (s == slot)
        c->tfield = field;
}

// Walks one mask of the window: the event it ends with.
int mask_walk(inp_ctx *c, int slot, uint8_t *set)
{
    msk_slot *m = msk_get(slot);
    if (!m || m->nfld < 1)
        return c->event;
    c->slot = slot;
    c->set = set;
    int first = 1;
    if (c->cls & 4)
        first = m->nfld;
    if (c->tfield >= 1 && c->tfield <= m->nfld && (c->cls & 8))
        first = c->tfield;
    act_table *t = act_new();
    if (!t)
        return seterr(E_NOMEM, "msk_winrun");
    clspathpush(CK_NONE, m->cls);
    int was = msk_setwalked(slot);
    bool stopped = false;
    int i = first;
    while (i >= 1 && i <= m->nfld) {
        act_clear(t);
        c->acts = t;
        c->curfield = i;
        msk_fld *f = &m->flds[i - 1];
        c->field = f;
        c->item = nullptr;
        c->col = nullptr;
        int block = f->node >= 1 && f->node <= m->prg.t_exp.count ? prg_exp(&m->prg, f->node)->w[4] : 0;
        if (f->kind == 21) {
            c->colno = f->elem;
            c->col = &m->cols[f->elem - 1];
            c->col->field = static_cast<uint16_t>(i);
            int r = c->display ? col_show(slot, f->elem, 0, c->dspzo) : 0;
            if (r >= 0)
                r = col_input(c, block);
            if (r >= 0 && c->display)
                r = col_show(slot, f->elem, 1, c->dspzo);
            c->col = nullptr;
            if (r < 0) {
                clspathdel(CK_NONE, m->cls);
                msk_setwalked(was);
                act_free(t);
                return r;
            }
        } else {
            if (c->tfield == i) {
                c->tfield = 0;
                c->jump = false;
                c->targeted = true;
                c->event = 1;
            }
            if (block && !c->dspzo && (!set || ((set[f->var->bitoff + f->elem / 8] >> (f->elem % 8)) & 1))) {
                int r = act_run(&m->prg, block, t);
                if (r < 0) {
                    clspathdel(CK_NONE, m->cls);
                    msk_setwalked(was);
                    act_free(t);
                    return r;
                }
            }
            int ev = fld_step(c);
            c->targeted = false;
            if (ev < 0) {
                clspathdel(CK_NONE, m->cls);
                msk_setwalked(was);
                act_free(t);
                return ev;
            }
            c->event = ev;
            c->cls = evt_class(ev);
            if (c->cls & 8)
                c->cls = goto_adjust(c, c->cls);
        }
        goto_named(c, slot);
        int cls = c->cls;
        if ((cls & 3) == 2) {
            stopped = true;
            break;
        }
        if ((cls & 8) && c->tfield) {
            i = c->tfield;
            continue;
        }
        if (cls & 4) {
            i--;
            continue;
        }
        if (cls & 10)
            c->jump = true;
        if ((cls & 8) && !c->tfield && !c->jump) {
            stopped = true;
            break;
        }
        i++;
    }
    clspathdel(CK_NONE, m->cls);
    msk_setwalked(was);
    c->acts = nullptr;
    act_free(t);
    c->field = nullptr;
    // The empty label list.
    if (cli_level() <= 1 && act_nolabels() < 0)
        clrerr();
    if (!stopped && i > m->nfld && !c->erase && !c->display && !(c->cls & 6))
        m->ok = 1;
    return c->event;
}

// The field named by a reference text ("NAME" or "NAME(i)") among the
// masks of the window: its slot and field number, else 0.
int find_named(win_ent *w, const char *text, int *slot, int *field)
{
    char name[64];
    int index = 0;
    const char *p = std::strchr(text, '(');
    int n = p ? static_cast<int>(p - text) : static_cast<int>(std::strlen(text));
    if (n <= 0 || n >= static_cast<int>(sizeof name))
        return 0;
    std::memcpy(name, text, n);
    name[n] = 0;
    while (n > 0 && name[n - 1] == ' ')
        name[--n] = 0;
    if (p) {
        if (std::strchr(p + 1, ','))
            return seterr(E_INDEX, name);
        index = std::atoi(p + 1);
    }
    for (int k = 0; k < WIN_MASKS && w->masks[k]; k++) {
        msk_slot *m = msk_get(w->masks[k]);
        if (!m)
            continue;
        for (int i = 0; i < m->nfld; i++) {
            const msk_fld &f = m->flds[i];
            if (f.kind == 21 || strcasecmp(f.var->name, name) != 0)
                continue;
            var_desc *d = f.var->var;
            if (p && d && f.elem != index - d->lower)
                continue;
            *slot = m->slot;
            *field = i + 1;
            return 1;
        }
    }
    return 0;
}

} // namespace

namespace {

// The parts of a window the driver walks.
enum : int { P_MASK = 0, P_WIN = 1, P_BOX = 2, P_LIST = 3, P_END = -1 };

bool key_empty(const fld_ref &r) { return r.key[0] == 0; }

// The list box of the window whose reference key bytes begin with those of
// ref (the first of the 16 places), or null.
lbox_rec *box_byref(int e, const fld_ref &ref)
{
    size_t n = strnlen(reinterpret_cast<const char *>(ref.key), sizeof ref.key);
    if (!n)
        return nullptr;
    for (int i = 1; i <= WIN_BOXES; i++) {
        auto *b = static_cast<lbox_rec *>(win_box(e, i));
        if (b && std::memcmp(b->ref.key, ref.key, n) == 0)
            return b;
    }
    return nullptr;
}

// The box of the window named by currbox, or null.
lbox_rec *named_box(int e)
{
    char name[16];
    inp_gettext(SV_CURRBOX, name, sizeof name);
    for (int i = 1; name[0] && i <= WIN_BOXES; i++) {
        auto *b = static_cast<lbox_rec *>(win_box(e, i));
        if (b && std::strcmp(b->name, name) == 0)
            return b;
    }
    return nullptr;
}

// The box named by currbox, else the window's first box, or null.
lbox_rec *box_current(int e)
{
    char name[16];
    inp_gettext(SV_CURRBOX, name, sizeof name);
    lbox_rec *first = nullptr;
    for (int i = 1; i <= WIN_BOXES; i++) {
        auto *b = static_cast<lbox_rec *>(win_box(e, i));
        if (!b)
            continue;
        if (!first)
            first = b;
        if (name[0] && std::strcmp(b->name, name) == 0)
            return b;
    }
    return name[0] ? nullptr : first;
}

// The reference of the window itself: the object name of its first mask,
// else its number.
fld_ref win_ref(win_ent *w)
{
    msk_slot *m = w->masks[0] ? msk_get(w->masks[0]) : nullptr;
    if (!m || !m->objname[0])
        return fld_window(w->number);
    fld_ref r{};
    std::memcpy(r.key, m->objname, strnlen(m->objname, sizeof r.key));
    return r;
}

// The reference of field i (from 0) of the window's input list: the window
// number and the code the client gave it (from level 2, where nothing is
// attached, the low bytes of the field's object identifier).
fld_ref list_ref(win_ent *w, int i)
{
    fld_ref r = fld_window(w->number);
    if (cli_level() <= 1 && w->input->names[i]) {
        r.key[1] = static_cast<uint8_t>(w->input->names[i]);
    } else {
        r.key[1] = 0x14;
        r.key[2] = static_cast<uint8_t>(0x81 + i);
    }
    return r;
}

bool same_key(const fld_ref &a, const fld_ref &b) { return std::memcmp(a.key, b.key, sizeof a.key) == 0; }

void set_event(inp_ctx *c, int code)
{
    c->event = code;
    c->cls = evt_class(code);
}

// The window part: a field request for the window whose value is the
// current mask index less one (the current value of the actions the
// answer runs); an integer answer (the client's, else that value as the
// actions left it) chooses the current mask.
int win_part(inp_ctx *c, win_ent *w, int nmask)
{
    cli_req q;
    cli_fldreq(&q, win_ref(w));
    cli_evt e{};
    val_rec index{};
    cst_setint(&index, w->current - 1);
    int code = cli_ask(&q, w->number, &e, false, &index);
    if (code < 0) {
        cli_evtfree(&e);
        cst_freetmp(&index);
        return code;
    }
    c->answered = true;
    c->ref = e.ref;
    val_rec *ans = e.val.kind != K_NONE ? &e.val : &index;
    if (code != 34 && (ans->kind == K_INT || ans->kind == K_SHORT)) {
        if (cvlng(ans) >= 0 && ans->integer >= -1 && ans->integer + 1 < nmask)
            w->current = static_cast<uint8_t>(ans->integer + 1);
        clrerr();
    }
    cst_freetmp(&index);
    cli_evtfree(&e);
    if (code != 34)
        set_event(c, code);
    return c->event;
}

// The input list part: its fields asked in turn, from the last one when
// the event goes backward.
int list_part(inp_ctx *c, win_ent *w)
{
    int n = w->input ? w->input->count : 0;
    int i = (c->cls & 4) ? n - 1 : 0;
    while (i >= 0 && i < n) {
        cli_req q;
        cli_fldreq(&q, list_ref(w, i));
        cli_evt e{};
        int code = cli_ask(&q, w->number, &e);
        fld_ref er = e.ref;
        cli_evtfree(&e);
        if (code < 0)
            return code;
        c->answered = true;
        c->ref = er;
        if (code != 34)
            set_event(c, code);
        if (c->event >= 1 && c->event <= 3) {
            i++;
        } else if (c->event == 5 || c->event == 31) {
            i--;
        } else {
            if ((c->cls & 3) == 3)
                c->jump = true;
            break;
        }
    }
    return c->event;
}

// The list box part: the box is asked until an answer leaves it; a chosen
// line goes back into its variables or record, event 38 fills it again
// from the key image the client sent, and an answer naming another box of
// the window selects there what it carries.
int box_part(inp_ctx *c, win_ent *w, lbox_rec *b)
{
    for (;;) {
        cli_evt e{};
        int code = lbox_ask(b->ref, w->number, &e);
        if (code < 0) {
            cli_evtfree(&e);
            return code;
        }
        c->answered = true;
        int r = 0;
        if (code == 38) {
            uint8_t mark[TAB_KEYMAX];
            int marklen = 0;
            r = lbox_fill(b, e.ndata > 0 ? e.data : nullptr, e.ndata, 0, mark, &marklen);
            cli_evtfree(&e);
            if (r < 0)
                return r;
            continue;
        }
        if (code == 27 || code == 28 || code == 36 || code == 37 || code == 45 || code == 48 || code == 49)
            r = lbox_readback(b, &e);
        if (code == 45)
            inp_settext(SV_CURRBOX, b->name);
        c->ref = key_empty(e.ref) ? b->ref : e.ref;
        lbox_rec *other = r >= 0 ? box_byref(c->win, e.ref) : nullptr;
        if (other && other != b) {
            // An answer naming another box of the window: its block is
            // that box's selection (14/46 for key images and from level 2,
            // else 14/40).
            cli_req q;
            req_begin(&q, RC_SCREEN, (other->flags & LB_KEYIMG) || cli_level() > 1 ? 46 : 40);
            req_ref(&q, cli_level(), other->ref);
            req_k(&q, e.data, e.ndata);
            r = cli_send(&q, w->number);
        }
        cli_evtfree(&e);
        if (r < 0)
            return r;
        set_event(c, code);
        return code;
    }
}

} // namespace

int msk_winrun(int win, int mode, uint8_t **sets, int srccls)
{
    win_ent *w = win_get(win);
    if (!w || !w->number)
        return seterr(E_NOWINDOW, "msk_winrun");
    int nmask = 0;
    while (nmask < WIN_MASKS && w->masks[nmask])
        nmask++;
    std::vector<std::vector<uint8_t>> built;
    std::vector<uint8_t *> use(nmask + 1, nullptr);
    for (int k = 0; k < nmask; k++) {
        msk_slot *m = msk_get(w->masks[k]);
        if (sets) {
            use[k] = sets[k];
        } else if (m && m->nvar > 0 && m->bitsize > 0) {
            built.emplace_back(m->bitsize, 0xFF);
            use[k] = built.back().data();
        }
    }
    inp_ctx c{};
    c.win = win;
    c.display = (mode & (INP_DISPLAY | INP_ERASE | INP_DSPZO)) != 0;
    c.erase = (mode & INP_ERASE) != 0;
    c.dspzo = (mode & INP_DSPZO) != 0;
    c.srccls = srccls;
    int st = inp_getint(SV_STATUS);
    set_event(&c, !c.display && (st == 5 || st == 7) ? 5 : 1);
    int part = P_MASK, k = 0;
    if (srccls) {
        set_event(&c, 1);
        while (k < nmask && !use[k])
            k++;
    }
    bool haslist = w->input && w->input->count > 0;
    lbox_rec *box = nullptr;
    auto finish = [&](int result) {
        inp_settext(SV_ZONSUI, "");
        if (!srccls)
            mkset(0);
        inp_settext(SV_ZONSOR, c.exitname);
        if (result < 0)
            return result;
        inp_setint(SV_STATUS, c.event);
        return c.event;
    };
    if (nmask == 0)
        return finish(0);
    if (!c.display) {
        char sui[256];
        inp_gettext(SV_ZONSUI, sui, sizeof sui);
        if (!std::strcmp(sui, "-")) {
            if (S.pending) {
                S.pending = false;
                inp_settext(SV_ZONSUI, "");
                set_event(&c, S.event);
                if (key_empty(S.ref))
                    return finish(0);
                if (lbox_rec *b = box_byref(win, S.ref)) {
                    inp_settext(SV_CURRBOX, b->name);
                    return finish(0);
                }
                c.ref = S.ref;
                c.cls |= 8;
            }
        } else if (!std::strcmp(sui, "+")) {
            part = haslist ? P_LIST : P_MASK;
        } else if (sui[0]) {
            int slot = 0, field = 0;
            int r = find_named(w, sui, &slot, &field);
            if (r < 0)
                return r;
            if (r > 0) {
                msk_slot *m = msk_get(slot);
                fld_ident(slot, nullptr, &m->flds[field - 1], &c.ref);
                c.tfield = field;
                c.jump = true;
                set_event(&c, 20);
            }
        }
        inp_settext(SV_ZONSUI, "");
    }
    // A go-to at the start (a handed-over event) is located first.
    bool locate = (c.cls & 8) && !srccls && part == P_MASK && !c.tfield;
    int result = 0;
    for (int steps = 0; steps < 100000; steps++) {
        if (locate) {
            // The part that holds the answer reference: a mask of the
            // window, a list box, the window itself; none ends the walk.
            locate = false;
            int found = -1;
            for (int j = 0; j < nmask && found < 0; j++) {
                msk_slot *m = msk_get(w->masks[j]);
                size_t on = m ? strnlen(m->objname, sizeof m->objname) : 0;
                if (use[j] && on && std::memcmp(c.ref.key, m->objname, on) == 0)
                    found = j;
            }
            if (found >= 0) {
                part = P_MASK;
                k = found;
                c.tfield = field_of_ref(w->masks[k], c.ref);
                c.cls = evt_class(c.event) & ~2;
                c.jump = true;
            } else if (lbox_rec *b = box_byref(win, c.ref)) {
                inp_settext(SV_CURRBOX, b->name);
                if (!c.jump)
                    break; // the box is the program's to serve
                part = P_BOX;
                box = b;
            } else if (nmask > 1 && same_key(c.ref, win_ref(w))) {
                part = P_WIN;
            } else {
                break;
            }
        }
        int ev = c.event;
        switch (part) {
        case P_MASK:
            if (use[k])
                ev = mask_walk(&c, w->masks[k], use[k]);
            break;
        case P_WIN: ev = win_part(&c, w, nmask); break;
        case P_LIST: ev = list_part(&c, w); break;
        case P_BOX: ev = box_part(&c, w, box); break;
        }
        if (ev < 0) {
            result = ev;
            break;
        }
        if (part == P_MASK && srccls && use[k])
            break;
        if (part == P_BOX && cli_level() > 2) {
            // Handed over to the program, which comes back with zonsui "-".
            S.pending = true;
            S.event = c.event;
            S.ref = c.ref;
            set_event(&c, 55);
            break;
        }
        int cls = c.cls;
        if ((cls & ~4) == 2)
            break;
        if ((cls & 3) == 3)
            c.jump = true;
        else if (cls & 8)
            c.jump = false;
        if ((cls & 8) && !c.display) {
            locate = true;
            continue;
        }
        // The next part.
        bool back = (cls & 4) != 0;
        int from = part;
        if (c.jump) {
            if (c.display)
                break;
            part = P_MASK;
            k = from == P_MASK ? (k + 1) % nmask : 0;
            if (k == w->current)
                c.jump = false;
            if (k == 0 && from == P_MASK) {
                if (cli_batch() || !c.answered)
                    break;
                c.answered = false;
            }
            continue;
        }
        bool tofirst = false;
        for (int tries = 0; tries < 8; tries++) {
            if (part == P_MASK) {
                if (c.display) {
                    part = k + 1 < nmask ? P_MASK : P_END;
                    k++;
                } else if (k > 0) {
                    part = P_WIN;
                } else if (back) {
                    part = P_BOX;
                    box = box_current(win);
                } else if (w->current == 0 || nmask < 2) {
                    part = P_LIST;
                    set_event(&c, 1);
                } else {
                    k = 1;
                    if (k != w->current)
                        c.jump = true;
                }
            } else if (part == P_WIN) {
                if (c.event == 29) {
                    k = w->current < nmask ? w->current : 0;
                    part = P_MASK;
                    set_event(&c, 1);
                } else if (back) {
                    part = P_MASK;
                    k = 0;
                    tofirst = true;
                } else {
                    part = P_LIST;
                    set_event(&c, 1);
                }
            } else if (part == P_BOX) {
                if (back) {
                    part = P_LIST;
                } else {
                    part = P_MASK;
                    k = 0;
                    tofirst = true;
                }
            } else if (part == P_LIST) {
                if (back) {
                    part = P_WIN;
                } else if ((box = named_box(win)) != nullptr) {
                    part = P_BOX;
                } else {
                    part = P_MASK;
                    k = 0;
                    tofirst = true;
                }
            }
            // Parts the window does not have are passed in the same
            // direction.
            if (part == P_WIN && nmask < 2)
                continue;
            if (part == P_LIST && !haslist)
                continue;
            if (part == P_BOX) {
                if (!box)
                    continue;
                c.ref = box->ref;
            }
            break;
        }
        if (part == P_END)
            break;
        if (tofirst) {
            // Back to the first mask: the input goes on until a leave
            // event.  A batch session has nobody to give one, and a round
            // that asked nothing would go on for ever: both end here.
            if (c.display || cli_batch() || !c.answered)
                break;
            c.answered = false;
        }
    }
    return finish(result);
}
