// Column selections of reads: the selections the engine defines and drops,
// the column list of a select head made from them, the row images of a read
// through them, and the columns that the update of the current record sets.
#include <cstring>

#include "servers/oracle/sqlint.h"

namespace {

constexpr int SEL_BUFS = 15;            // column buffers of one table
constexpr int SEL_COLS = 255;           // columns of one table in one list
constexpr int SEL_NODES = 9 * SEL_COLS; // fields of one selection

// The index of the selection's table whose handle has the low byte of
// handle, -1 when none.
int tabindex(const sqg_sel &s, int handle)
{
    for (int i = 0; i < s.ntab; i++)
        if ((s.tab[i] & 0xFF) == (handle & 0xFF))
            return i;
    return -1;
}

// A field node's table word is the handle, or carries the engine's channel
// (drv_tabword): a node of another channel names another server's table.
bool ownchannel(int word) { return drv_tabchannel(word) == 0 || drv_tabchannel(word) == ora_s().chan; }

// Column buffers in use for table handle h, over every open table's
// selections.
int buffers_of(int h)
{
    int n = 0;
    for (int x = 1; x < ORA_TABS; x++) {
        sqg_tab *g = sqg_get(x);
        for (int slot = 0; g && slot < 9; slot++) {
            const sqg_sel &s = g->sel[slot];
            for (int i = 0; i < s.ntab; i++)
                n += s.tab[i] == h && s.cols[i] ? 1 : 0;
        }
    }
    return n;
}

// The prepared update of the current record lists the selection's columns:
// it is prepared again.
void droprewrite(ora_tab *t)
{
    if (t->flags & TF_UPDPREP) {
        cur_ops.close(t->handle, CK_REWRITE, 1);
        t->flags &= ~unsigned(TF_UPDPREP | TF_UPDSEL);
    }
}

// The field nodes of the evaluator's list of slot in chain order (the list
// is newest first); their count.
int chain(sqg_tab *g, int slot, const prg_node **out)
{
    fsr_sel &fs = g->fa.sel[slot];
    int n = 0;
    for (int l = fs.head; l; l = prg_exp(&fs.obj, l)->w[5]) {
        if (n == SEL_NODES)
            return seterr(E_NOMEM, "255 sub-cel");
        out[n++] = prg_exp(&fs.obj, prg_exp(&fs.obj, l)->w[2]);
    }
    for (int i = 0; i < n / 2; i++) {
        const prg_node *x = out[i];
        out[i] = out[n - 1 - i];
        out[n - 1 - i] = x;
    }
    return n;
}

// The column lists of one select head.
struct lists {
    sqg_sel *s;
    int n[9];
    // Adds the column of a field element (table word, record offset)
    // unless its table is selected whole or lists it already.
    int add(int handle, uint32_t off, const char *who)
    {
        int i = tabindex(*s, handle);
        if (i < 0)
            return seterr(E_BADARG, who);
        if (!ownchannel(handle))
            return seterr(E_BADARG, "sqlInsertChFi");
        if (s->whole[i])
            return 0;
        col_item *it = nullptr;
        int r = sqlCelPtr(s->tab[i], off, &it);
        if (r < 0)
            return r;
        for (int k = 0; k < n[i]; k++)
            if (s->cols[i][k] == it)
                return 0;
        if (n[i] == SEL_COLS)
            return seterr(E_NOMEM, "255 sub-cel");
        s->cols[i][n[i]++] = it;
        s->cols[i][n[i]] = nullptr;
        return 0;
    }
};

} // namespace

int sqlCelPtr(int h, uint32_t off, col_item **item)
{
    ora_tab *t = ora_tab_get(h);
    if (!t || !t->items)
        return seterr(E_BADARG, "sqlCelPtr");
    for (int f = 0; f < t->nfld; f++) {
        const ora_fld &fd = t->flds[f];
        uint32_t es = uint32_t(typsize(fd.kind, fd.lenp)), dim = fd.dim ? fd.dim : 1;
        if (es == 0 || off < fd.off || off >= fd.off + es * dim)
            continue;
        int n = fd.first + int((off - fd.off) / es);
        if (fd.first < 1 || n >= t->nitems)
            return seterr(E_BADARG, "sqlCelPtr");
        *item = &t->items[n];
        return 0;
    }
    return seterr(E_BADARG, "CHAMFI");
}

namespace {

// Whether the open range's reads list their columns through cols.
bool range_lists(const sqg_tab *g, col_item *const *cols)
{
    for (col_item **c : g->rctx.cols)
        if (g->st1 >= 0 && c == cols)
            return true;
    return false;
}

// Gives back the column buffer of a dropped selection, or keeps it while
// the open range lists through it (its cursor was defined with those
// columns); kept buffers the range no longer lists go first.
void dropcols(ora_tab *t, sqg_tab *g, col_item **cols)
{
    for (col_item **&k : g->rkeep)
        if (k && !range_lists(g, k)) {
            kvg_memfree(t->pool, k);
            k = nullptr;
        }
    if (range_lists(g, cols))
        for (col_item **&k : g->rkeep)
            if (!k) {
                k = cols;
                return;
            }
    kvg_memfree(t->pool, cols);
}

} // namespace

int drv_dlsel(int h, int slot)
{
    ora_tab *t = ora_tab_get(h);
    sqg_tab *g = sqg_get(h);
    if (!t || !g || slot < 0 || slot > 8)
        return seterr(E_BADARG, "sqlCreateSelect");
    sqg_sel &s = g->sel[slot];
    if (!s.ntab)
        return 0;
    for (int i = 0; i < s.ntab; i++)
        if (s.cols[i])
            dropcols(t, g, s.cols[i]);
    s = sqg_sel{};
    if (slot == 0)
        droprewrite(t);
    return fsrseldel(&g->fa, slot);
}

int drv_crsel(int h, prg_obj *p, int first, int flags, int slot)
{
    ora_tab *t = ora_tab_get(h);
    sqg_tab *g = sqg_get(h);
    if (!t || !g || !p || slot < 0 || slot > 8 || (slot > 0 && !g->lnk[slot].n))
        return seterr(E_BADARG, "sqlCreateSelect");
    int r = drv_dlsel(h, slot);
    if (r < 0)
        return r;
    sqg_sel s{};
    s.tab[s.ntab++] = h;
    for (int k = 0; slot > 0 && k < g->lnk[slot].n; k++)
        s.tab[s.ntab++] = g->lnk[slot].tab[k];
    // Every item names a table of the selection: a field of it, or the
    // whole table (322 with the table's handle).
    int guard = 0;
    for (int n = first; n; n = prg_exp(p, n)->w[5]) {
        if (!fsrnodeok(p, n) || ++guard > p->t_exp.count)
            return seterr(E_BADARG, "sqlCreateSelect");
        const prg_node *e = prg_exp(p, n);
        int i = tabindex(s, e->w[2]);
        if ((e->w[0] != N_FIELD && e->w[0] != N_CLSARG) || i < 0 || !ownchannel(e->w[2]))
            return seterr(E_BADARG, "sqlCreateSelect");
        if (e->w[0] == N_CLSARG)
            s.whole[i] = 1;
    }
    if ((r = fsrseldef(&g->fa, p, first, flags, slot, nullptr, 1)) < 0)
        return r;
    const prg_node *f[SEL_NODES];
    int n = chain(g, slot, f);
    if (n < 0) {
        fsrseldel(&g->fa, slot);
        return n;
    }
    for (int k = 0; k < n; k++) {
        int i = tabindex(s, f[k]->w[2]);
        if (i < 0 || f[k]->w[1] == 0)
            continue; // a whole table's mark
        s.fields = 1;
        s.rowlen[i] += typsize(f[k]->w[1], f[k]->w[4]);
    }
    g->sel[slot] = s;
    if (slot == 0)
        droprewrite(t);
    return 0;
}

int sqg_seluse(int h, int link, int modeword)
{
    sqg_tab *g = sqg_get(h);
    if (!g)
        return 0;
    if (modeword & RD_RANGE)
        return g->seluse[1];
    if (link < 0 || link > 8)
        return 0;
    return g->sel[link].ntab && g->fa.sel[link].flag7 ? link + 1 : 0;
}

int sqg_collist(var_str *sql, int h, int link, int use, int key, ora_rdctx *ctx)
{
    ora_tab *t = sqg_tab_of(h, "sql_select");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    if (ctx)
        std::memset(ctx->cols, 0, sizeof ctx->cols);
    int slot = use - 1;
    if (slot < 0 || slot > 8 || !g->sel[slot].ntab || !g->sel[slot].fields)
        return sql_hooks.tablist(sql, h, 1, link);
    sqg_sel &s = g->sel[slot];
    // A column buffer for each table not selected whole, taken once.
    for (int i = 0; i < s.ntab; i++) {
        if (s.whole[i] || s.cols[i])
            continue;
        if (buffers_of(s.tab[i]) >= SEL_BUFS)
            return seterr(E_NOMEM, "Too many columns link");
        s.cols[i] = static_cast<col_item **>(kvg_malloc(t->pool, sizeof(col_item *) * (SEL_COLS + 1)));
        if (!s.cols[i])
            return -errlast();
        s.cols[i][0] = nullptr;
    }
    lists ls{&s, {}};
    for (int i = 0; i < s.ntab; i++)
        if (s.cols[i])
            s.cols[i][0] = nullptr;
    // The selected fields in chain order, then those the server needs: the
    // fields the slot's filters test and the parts of the read key.
    const prg_node *f[SEL_NODES];
    int n = chain(g, slot, f), r;
    if (n < 0)
        return n;
    for (int k = 0; k < n; k++)
        if (f[k]->w[1] != 0 && (r = ls.add(f[k]->w[2], f[k]->w[3], "sqlCreateSelect")) < 0)
            return r;
    for (int k = 0; k < FSR_NFLT; k++) {
        const fsr_flt &fl = g->fa.flt[k];
        if (!fl.prog || (g->fa.fltown[k] != 0 && g->fa.fltown[k] != slot))
            continue;
        for (int x = 1; x <= fl.prog->t_exp.count; x++) {
            const prg_node *e = prg_exp(fl.prog, x);
            if (e->w[0] == N_FIELD && (r = ls.add(e->w[2], e->w[3], "sqlAdjustSelect")) < 0)
                return r;
        }
    }
    // (The key image of next and previous comes from the record, under a
    // link's selection too.)
    if (key > 0 && key <= g->nkeys) {
        const sqg_key &kd = g->key[key];
        for (int i = 0; i < kd.nparts; i++) {
            if (kd.p[i].expr) {
                // The columns the expression reads.
                for (int x = 1; x <= kd.p[i].prog->t_exp.count; x++) {
                    const prg_node *e = prg_exp(kd.p[i].prog, x);
                    if (e->w[0] == N_FIELD && (e->w[2] & 0xFF) == h &&
                        (r = ls.add(h, e->w[3], "sqlAdjustSelect")) < 0)
                        return r;
                }
                continue;
            }
            const ora_fld &fd = t->flds[kd.p[i].fld];
            uint32_t off = fd.off + uint32_t(kd.p[i].elem * typsize(fd.kind, fd.lenp));
            if ((r = ls.add(h, off, "sqlAdjustSelect")) < 0)
                return r;
        }
    }
    // The list: a table selected whole by its qualifier and ".*", the others
    // column by column.
    bool any = false;
    for (int i = 0; i < s.ntab; i++) {
        ora_tab *x = ora_tab_get(s.tab[i]);
        if (!x)
            return seterr(E_BADARG, "sql_tablist");
        if (s.whole[i]) {
            if ((any && (r = varstr_cat(sql, ", ")) < 0) ||
                (r = varstr_cat(sql, x->flags & TF_ALIAS ? x->alias : x->name)) < 0 ||
                (r = varstr_cat(sql, ".*")) < 0)
                return r;
            any = true;
            continue;
        }
        for (int k = 0; s.cols[i][k]; k++) {
            col_item *it = s.cols[i][k];
            if ((any && (r = varstr_cat(sql, ", ")) < 0) ||
                (r = sql_hooks.coltext(sql, x->handle, uint32_t(it->data - x->rec), it->lenp)) < 0)
                return r;
            any = true;
        }
        if (ctx && i < 17)
            ctx->cols[i] = s.cols[i];
    }
    return 0;
}

int sqg_selimage(int h, int slot)
{
    sqg_tab *g = sqg_get(h);
    if (!g || slot < 0 || slot > 8)
        return seterr(E_BADARG, "sqlCreateSelect");
    const sqg_sel &s = g->sel[slot];
    fsr_sel &fs = g->fa.sel[slot];
    for (int i = 0; i < s.ntab; i++) {
        if (s.whole[i])
            continue;
        ora_tab *x = ora_tab_get(s.tab[i]);
        sqg_tab *xg = sqg_get(s.tab[i]);
        if (!x || !xg)
            return seterr(E_BADARG, "sqlCreateSelect");
        int r = fsrselsav(x->handle, &xg->fa, &fs.obj, fs.head, s.rowlen[i]);
        if (r < 0)
            return r;
        // The image (one spare byte when it is empty) goes with the reply,
        // which releases it.
        uint8_t *img = xg->fa.side ? xg->fa.side : static_cast<uint8_t *>(kvg_malloc(x->pool, 1));
        if (!img)
            return -errlast();
        if (x->ts.rec2)
            kvg_memfree(x->ts.pool, x->ts.rec2);
        x->ts.rec2 = img;
        x->ts.rec2len = s.rowlen[i];
        xg->fa.side = nullptr;
        xg->fa.sidelen = 0;
        for (auto &w : x->ts.idx2)
            w[0] = w[1] = 1;
    }
    return 0;
}

int sqg_selfields(int h)
{
    sqg_tab *g = sqg_get(h);
    return g && g->selrec && g->sel[0].ntab && !g->sel[0].whole[0] && g->sel[0].rowlen[0] > 0 ? 1 : 0;
}

int sqlSSCel(col_item **binds, int max, int h)
{
    sqg_tab *g = sqg_get(h);
    if (!g || !g->sel[0].ntab || g->sel[0].whole[0] || g->sel[0].rowlen[0] <= 0)
        return seterr(E_BADARG, "sqlSSCel");
    const prg_node *f[SEL_NODES];
    int n = chain(g, 0, f), count = 0;
    if (n < 0)
        return n;
    for (int k = 0; k < n; k++) {
        if (f[k]->w[1] == 0 || (f[k]->w[2] & 0xFF) != (h & 0xFF))
            continue;
        col_item *it = nullptr;
        int r = sqlCelPtr(h, f[k]->w[3], &it);
        if (r < 0)
            return r;
        if (count == max)
            return seterr(E_NOMEM, "255 sub-cel");
        binds[count++] = it;
    }
    binds[count] = nullptr;
    return count;
}
