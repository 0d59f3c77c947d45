// The column save stack of Pokltb and Pikltb (see lbox.h): a growable
// table in a memory pool of its own.  Each entry is the line count of the
// column it was taken from, the size of its data, then the lines: for each
// item of the column, its first `count` elements as they are stored.  An
// entry carries its own count, so a column whose count changed since it was
// saved, or that was emptied, gets exactly the saved lines back.
#include <cstring>
#include <vector>

#include "engine/core/instab.h"
#include "engine/ui/cli.h"
#include "engine/ui/desig.h"
#include "engine/ui/lbox.h"
#include "engine/ui/msk.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/var.h"
#include "runtime/check.h"
#include "runtime/err.h"
#include "runtime/str.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

struct ltb_head {
    int32_t count; // lines saved
    int32_t bytes; // data bytes that follow
};

struct save_stack {
    pool_hdl pool = 0;
    uint8_t *data = nullptr;
    size_t used = 0, size = 0;
    int depth = 0;
} T;

// Element size and base of item i of a column, null when it has no storage.
uint8_t *item_base(const msk_col &c, int i, size_t *esz)
{
    var_desc *d = c.items[i].var ? c.items[i].var->var : nullptr;
    if (!d)
        return nullptr;
    *esz = size_t(typsize(d->kind, d->len));
    return static_cast<uint8_t *>(varaddr(d, nullptr, 0));
}

int room(size_t more)
{
    if (T.used + more <= T.size)
        return 0;
    if (!T.pool && !(T.pool = kvg_newpool(nullptr, nullptr)))
        return -errlast();
    size_t want = T.size ? T.size : 4096;
    while (want < T.used + more)
        want *= 2;
    void *p = T.data ? kvg_realloc(T.pool, T.data, want) : kvg_malloc(T.pool, want);
    if (!p)
        return -errlast();
    T.data = static_cast<uint8_t *>(p);
    T.size = want;
    return 0;
}

int column(int s, int col, msk_col **out)
{
    msk_slot *m = msk_get(s);
    if (!m || col < 1 || col > m->ncol)
        return seterr(E_NOCOLUMN, "coltit_i");
    *out = &m->cols[col - 1];
    return 0;
}

} // namespace

int ltb_poke(int s, int col)
{
    msk_col *c;
    int r = column(s, col, &c);
    if (r < 0)
        return r;
    int count = c->lines;
    if (count <= 0)
        return 0;
    size_t bytes = 0;
    for (int i = 0; i < c->nitems; i++) {
        size_t esz = 0;
        if (item_base(*c, i, &esz))
            bytes += esz * size_t(count);
    }
    if ((r = room(sizeof(ltb_head) + bytes)) < 0)
        return r;
    // Layout: the lines, then the head (popped from the top).
    uint8_t *at = T.data + T.used;
    uint8_t *w = at;
    for (int i = 0; i < c->nitems; i++) {
        size_t esz = 0;
        uint8_t *base = item_base(*c, i, &esz);
        if (!base)
            continue;
        std::memcpy(w, base, esz * size_t(count));
        w += esz * size_t(count);
    }
    ltb_head h{count, int32_t(bytes)};
    std::memcpy(at + bytes, &h, sizeof h);
    T.used += sizeof h + bytes;
    T.depth++;
    return 0;
}

int ltb_pike(int s, int col)
{
    msk_col *c;
    int r = column(s, col, &c);
    if (r < 0)
        return r;
    if (T.depth == 0 || T.used < sizeof(ltb_head))
        return 0;
    ltb_head h;
    std::memcpy(&h, T.data + T.used - sizeof h, sizeof h);
    size_t bytes = size_t(h.bytes);
    KVL_ASSERT(bytes + sizeof h <= T.used);
    const uint8_t *at = T.data + T.used - sizeof h - bytes;
    int count = h.count <= c->maxlines ? h.count : c->maxlines;
    // Exactly the entry is taken off, whatever the column now holds.
    T.used -= sizeof h + bytes;
    T.depth--;
    const uint8_t *rd = at;
    size_t left = bytes;
    for (int i = 0; i < c->nitems; i++) {
        size_t esz = 0;
        uint8_t *base = item_base(*c, i, &esz);
        if (!base)
            continue;
        size_t n = esz * size_t(h.count);
        if (n > left)
            break;
        std::memcpy(base, rd, esz * size_t(count));
        rd += n;
        left -= n;
    }
    c->lines = int16_t(count);
    return 0;
}

int ltb_depth() { return T.depth; }

namespace {

// The mask an instruction names (w3) and its list column (w4).
int mask_column(prg_obj *p, const prg_node *in, int *slot, int *col)
{
    dsg_mask m{};
    int r = dsg_msk(p, in->w[3], "coltit_i", &m);
    if (r < 0)
        return r;
    if (!m.slot)
        return seterr(E_NOTLOADED, "coltit_i");
    int elem = -1;
    int c = dsg_column(p, in->w[4], m.slot, &elem);
    if (c < 0)
        return c;
    *slot = m.slot;
    *col = c;
    return 0;
}

int ltb_i(prg_obj *p, int n, bool push)
{
    const prg_node *in = prg_ins(p, n);
    int s = 0, col = 0;
    int r = mask_column(p, in, &s, &col);
    if (r >= 0)
        r = push ? ltb_poke(s, col) : ltb_pike(s, col);
    return r < 0 ? r : in->w[2];
}

} // namespace

int pokltb_i(prg_obj *p, int n) { return ltb_i(p, n, true); }
int pikltb_i(prg_obj *p, int n) { return ltb_i(p, n, false); }

// Titcol: the titles of a list column's items, from the first item or the
// item named by the For form (w1), one title expression each (w5 chain):
// the object text (14/51) of the column's reference with the item as its
// current item; below protocol level 2 a forced value of the item (17/70).
int titcol_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int s = 0, col = 0;
    int r = mask_column(p, in, &s, &col);
    if (r < 0)
        return r;
    msk_slot *m = msk_get(s);
    msk_col &c = m->cols[col - 1];
    int first = 0;
    if (in->w[1]) {
        const char *name = cst_ide(p, in->w[1]);
        first = -1;
        for (int i = 0; i < c.nitems && first < 0 && name; i++)
            if (c.items[i].var && strncmpx(c.items[i].var->name, name, 12) == 0)
                first = i;
        if (first < 0)
            return seterr(E_NOVAR, name ? name : "");
    }
    fld_ref ref;
    if ((r = fld_ident(s, &c, nullptr, &ref)) < 0)
        return r;
    int level = cli_level();
    int i = first;
    for (int k = in->w[5]; k > 0 && k <= p->t_exp.count && i < c.nitems; k = prg_exp(p, k)->w[5], i++) {
        char16_t title[256];
        if ((r = calcstr16(title, 256, p, k)) < 0)
            return r;
        ref.second = int16_t(c.items[i].number ? c.items[i].number : i + 1);
        if (level >= 2) {
            cli_req q;
            req_begin(&q, RC_SCREEN, 51);
            req_ref(&q, level, ref);
            req_ws(&q, title);
            r = cli_send(&q, m->window);
        } else {
            val_rec v{};
            std::vector<uint8_t> head, tail;
            r = cst_settext16(&v, title);
            if (r >= 0)
                r = fld_valreq(head, tail, level, 22, ref, &v);
            cst_freetmp(&v);
            if (r >= 0)
                r = cli_sendraw(head.data(), int(head.size()), tail.data(), int(tail.size()), m->window);
        }
        if (r < 0)
            return r;
    }
    return in->w[2];
}

// Discombo: the integers of the list (w3) as combo values of the mask field
// that w4 names: for a field of display kind 25, or any field from
// protocol level 2.  Each goes as a list value: below level 2 through the
// old-client operation (14/3 with the reference text), from level 2 as
// 14/3 with the field's reference; 1 and the value + 1024 follow.
int discombo_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int var = in->w[4];
    if (var < 1 || var > p->t_exp.count || prg_exp(p, var)->w[0] != N_VAR)
        return seterr(E_SYNTAX, "Discombo");
    prg_node *e = prg_exp(p, var);
    int sel, ref;
    int16_t idx[VAR_MAXDIM] = {};
    int ni = varidx(p, e, &sel, &ref, idx);
    if (ni < 0)
        return ni;
    var_desc *d;
    int r = varfind(p, sel, ref, &d, 0);
    if (r < 0)
        return r;
    char name[256];
    msk_var *mv = msk_varof(d);
    msk_slot *m = mv ? msk_get(mv->slot) : nullptr;
    if (!m)
        return seterr(E_NOVAR, varname(d, name));
    int elem = ni > 0 ? idx[0] : 0;
    const msk_fld *f = nullptr;
    for (int i = 0; i < m->nfld && !f; i++)
        if (m->flds[i].var == mv && (m->flds[i].kind == 21 || m->flds[i].elem == elem))
            f = &m->flds[i];
    if (!f)
        return seterr(E_NOVAR, varname(d, name));
    int level = cli_level();
    if (f->kind != 25 && level < 2)
        return seterr(E_VALUE, varname(d, name));
    int values[64], count = 0;
    for (int k = in->w[3]; k > 0 && k <= p->t_exp.count; k = prg_exp(p, k)->w[5]) {
        int32_t v = 0;
        if ((r = calcint(p, k, &v)) < 0)
            return r;
        if (count == 64)
            return seterr(E_NOMEM, "Discombo");
        values[count++] = v;
    }
    fld_ref fr;
    if ((r = fld_ident(mv->slot, nullptr, f, &fr)) < 0)
        return r;
    if (level < 2) {
        char text[15] = {};
        std::memcpy(text, fr.key, sizeof fr.key);
        r = cli_old().listvals(text, values, count);
        return r < 0 ? r : in->w[2];
    }
    for (int i = 0; i < count; i++) {
        cli_req q;
        req_begin(&q, RC_SCREEN, 3);
        req_ref(&q, level, fr);
        req_b(&q, 1);
        req_w(&q, values[i] + 1024);
        if ((r = cli_send(&q, m->window)) < 0)
            return r;
    }
    return in->w[2];
}
