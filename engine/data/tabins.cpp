// The table instructions (see tabins.h).
#include "engine/data/tabins.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/core/call.h"
#include "engine/core/ctl.h"
#include "engine/core/instab.h"
#include "engine/core/pars.h"
#include "engine/data/dbreq.h"
#include "engine/data/otab.h"
#include "engine/data/tabkey.h"
#include "engine/data/trans.h"
#include "engine/data/vtb.h"
#include "engine/data/where.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

// Instruction flag of a Readlock that wraps a read with its wait count
// (the compiler's value).
constexpr int FL_LOCKWAIT = 255;
constexpr int RD_LOCK = 0x100, RD_NOHINT = 0x20;

int next_of(prg_obj *p, int n) { return prg_ins(p, n)->w[2]; }

bool nodeok(prg_obj *p, int k) { return k > 0 && k <= p->t_exp.count; }

int set_fstat(int32_t status)
{
    val_rec v{};
    v.kind = K_INT;
    v.integer = status;
    return varputn(sysv_class(), kwcode(KW_SYSV, SV_FSTAT), 0, &v);
}

int32_t lockwait()
{
    val_rec v{};
    int32_t n = 0;
    if (vargetn(sysv_class(), kwcode(KW_SYSV, SV_LOCKWAIT), 0, &v) >= 0)
        exintg(&v, &n);
    else
        clrerr();
    cst_freetmp(&v);
    return n;
}

// The abbreviation a class entry of p names (4 characters kept).
int abbr_of(prg_obj *p, int clsent, char out[5])
{
    char name[256];
    int r = idnkind(p, clsent, name);
    if (r < 0)
        return r;
    std::snprintf(out, 5, "%.4s", name);
    return 0;
}

// The default table: the first table of the table search list.
int default_table(const char *who)
{
    int32_t path[4] = {};
    if (clspathget(CK_F, path, 4) > 0 && path[0] > 0) {
        int n = tab_byclass(path[0]);
        if (n > 0)
            return n;
    }
    return seterr(E_NOCLASS, who);
}

// The open table a class entry names; 0 names the default table.
int table_of(prg_obj *p, int clsent, const char *who)
{
    if (clsent == 0)
        return default_table(who);
    char abbr[5];
    int r = abbr_of(p, clsent, abbr);
    if (r < 0)
        return r;
    int n = tab_byabv(abbr);
    return n > 0 ? n : seterr(E_NOCLASS, abbr);
}

// A Where chain head: the condition node, 0 for none (N_EMPTY).
int where_of(prg_obj *p, int head)
{
    if (!nodeok(p, head))
        return 0;
    return prg_exp(p, head)->w[0] == N_EMPTY ? 0 : head;
}

// Current index and part count after a filter is installed.
void reset_current(tab_desc *d)
{
    d->curidx = d->nact > 0 ? 1 : 0;
    d->curparts = 0;
}

// Installs the Where / Order By chain at wh (0: none) as the filter and
// key set that File, Trbegin and Link give table n, replacing theirs.
int install_wof(prg_obj *p, int n, tab_desc *d, int wh)
{
    if (d->insflt[0]) {
        delwhere(d, d->insflt[0]);
        d->insflt[0] = 0;
    }
    if (d->inskey[0]) {
        rlskey(n, d->inskey[0]);
        d->inskey[0] = 0;
    }
    int cond = where_of(p, wh);
    if (cond) {
        int f = setwhere(d, p, cond);
        if (f < 0)
            return f;
        d->insflt[0] = uint16_t(f);
    }
    reset_current(d);
    int order = nodeok(p, wh) ? prg_exp(p, wh)->w[5] : 0;
    if (order && !(prg_exp(p, order)->w[0] == N_EMPTY && prg_exp(p, order)->w[3] == 0)) {
        int k = grakey(d, p, order);
        if (k < 0)
            return k;
        d->inskey[0] = uint16_t(k);
        reset_current(d);
    }
    return 0;
}

// The key image of a read: the written values, else (for a mode that
// needs a key) the current record's key.
int read_key(prg_obj *p, int table, int index, int parts, int mode, int values, uint8_t *img)
{
    tab_desc *d;
    int r = tab_get(table, &d);
    if (r < 0)
        return r;
    if (values) {
        wh_tab t;
        wh_index ix[TAB_NINDEX];
        if ((r = wh_view(d, table, &t, ix)) < 0)
            return r;
        const wh_index *x = index >= 1 && index <= t.nidx ? &ix[index - 1] : nullptr;
        return key_fromexp(x, parts, img, p, values);
    }
    if (mode <= 4)
        return 0;
    if (index < 1)
        return seterr(E_KEYNO, "rd_reco1");
    return key_fromrec(table, index, parts, img);
}

enum class rd_kind { read, look, rewrite };

// The read instructions (Read, Readlock, Look, Rewrite in its read form),
// from the node to the table layer:
//   1. Unwrap the options: a Readlock with a wait count, and Hint or Nohint,
//      are nodes around the read itself (w3); each adds to flags, wait or
//      hintname and the walk goes on with the inner node.
//   2. The table, the key and the number of key parts (ana_tabkey).
//   3. The optimiser hint: a key named among the table's keys, sent only
//      to the relational servers; Nohint likewise matters only to them.
//   4. The key image: the values written in the instruction, else for a
//      mode that needs a key the current record's key (read_key).
//   5. The read through the request client (rd_reco1, db_look,
//      db_rewrite); a locked record is retried once a second while the
//      wait lasts.  The status becomes the process's file status.
// hintname: the node naming the optimiser-hint key of a Hint option (0
// none), resolved once the table is known.
int do_read(prg_obj *p, int n, rd_kind what, int flags, int32_t wait, int hintname = 0)
{
    const prg_node *in = prg_ins(p, n);
    int op = in->w[0];
    int w1 = in->w[1];
    if (w1 == FL_LOCKWAIT && op == I_READLOCK) {
        int32_t count = 0;
        int r = calcint(p, in->w[4], &count);
        if (r < 0)
            return r;
        return do_read(p, in->w[3], what, flags | RD_LOCK, count, hintname);
    }
    if (w1 != N_CLSARG && w1 != N_VAR) {
        // Hint or Nohint around a read: the hint matters only to the
        // relational servers; Nohint is their flag.
        if (w1 == T_NOHINT || w1 == I_NOHINT)
            flags |= RD_NOHINT;
        else if (w1 == T_HINT || w1 == I_HINT)
            hintname = in->w[4];
        return do_read(p, in->w[3], what, flags, wait, hintname);
    }
    if (op == I_READLOCK) {
        flags |= RD_LOCK;
        wait = lockwait();
    }
    int table, index, parts;
    int r = ana_tabkey(p, in->w, &table, &index, &parts);
    if (r < 0)
        return r;
    tab_desc *d;
    if ((r = tab_get(table, &d)) < 0)
        return r;
    bool relational = d->kind == DK_ORA || d->kind == DK_SQS;
    if ((flags & RD_NOHINT) && !relational)
        flags &= ~RD_NOHINT;
    // The hint key is named in the table's keys (an unknown name is error
    // 21 on every driver); only the relational servers are sent it.
    int hint = 0;
    if (hintname && (hint = key_eval(table, p, hintname)) < 0)
        hint = hint == -1 ? 0 : hint;
    if (hint < 0)
        return hint;
    if (!relational)
        hint = 0;
    int mode = wh_readmode(in->w[4]);
    uint8_t img[TAB_KEYMAX] = {};
    int klen = read_key(p, table, index, parts, mode, in->w[5], img);
    if (klen < 0)
        return klen;
    const uint8_t *key = klen > 0 ? img : nullptr;
    int st;
    switch (what) {
    case rd_kind::look: st = db_look(table, index, hint, parts, mode, key, flags, 0); break;
    case rd_kind::rewrite: st = db_rewrite(table, index, parts, mode, key, flags); break;
    default:
        st = rd_reco1(table, index, hint, parts, mode, key, flags, 0);
        while (st == 1 && (flags & RD_LOCK) && wait > 0) {
            sleep(1);
            --wait;
            st = rd_reco1(table, index, hint, parts, mode, key, flags, 1);
        }
    }
    if (st < 0)
        return st;
    return set_fstat(st);
}

int read_i(prg_obj *p, int n)
{
    int r = do_read(p, n, rd_kind::read, 0, 0);
    return r < 0 ? r : next_of(p, n);
}

int look_i(prg_obj *p, int n)
{
    int r = do_read(p, n, rd_kind::look, 0, 0);
    return r < 0 ? r : next_of(p, n);
}

int rewrite_i(prg_obj *p, int n)
{
    int r = do_read(p, n, rd_kind::rewrite, 0, 0);
    return r < 0 ? r : next_of(p, n);
}

int write_i(prg_obj *p, int n)
{
    int t = table_of(p, prg_ins(p, n)->w[3], "write_i");
    if (t < 0)
        return t;
    int st = db_write(t);
    if (st < 0)
        return st;
    int r = set_fstat(st);
    return r < 0 ? r : next_of(p, n);
}

int delete_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int t = table_of(p, in->w[3], "delete_i");
    if (t < 0)
        return t;
    int cond = in->w[4];
    int st;
    if (nodeok(p, cond) && prg_exp(p, cond)->w[0] == N_KEYTEST && prg_exp(p, cond)->w[2] == I_CURR &&
        prg_exp(p, cond)->w[3] == 0) {
        st = del_current(t);
    } else {
        tab_desc *d;
        int r = tab_get(t, &d);
        if (r < 0)
            return r;
        int filt = where_of(p, cond) ? setwhere(d, p, cond) : 0;
        if (filt < 0)
            return filt;
        st = db_delete(t);
        int dr = delwhere(d, filt);
        if (st >= 0 && dr < 0)
            st = dr;
    }
    if (st < 0)
        return st;
    int r = set_fstat(st);
    return r < 0 ? r : next_of(p, n);
}

int file_ins(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int level = in->w[1] == I_LOCAL ? ctx().level + 1 : 1;
    open_req reqs[OTAB_MAX];
    uint16_t where[OTAB_MAX];
    int count = file_i(p, in->w[3], reqs, where, kvlmto_get());
    if (count < 0)
        return count;
    if (in->w[1] != I_LOCAL) {
        int r = tab_release(0, -1, 0, -1);
        if (r < 0)
            return r;
    }
    int r = file_open(p, reqs, where, count, level);
    if (r >= 0 && in->w[1] != I_LOCAL)
        r = tab_release(0, -2, 0, -1);
    return r < 0 ? r : next_of(p, n);
}

int trbegin_ins(prg_obj *p, int n)
{
    if (tr_level() > 0)
        return seterr(49, "Trbegin");
    open_req reqs[OTAB_MAX];
    uint16_t where[OTAB_MAX];
    int count = file_i(p, prg_ins(p, n)->w[3], reqs, where, kvlmto_get());
    if (count < 0)
        return count;
    int r = tr_begin();
    if (r < 0)
        return r;
    if ((r = tab_release(0, 1, tr_level() + 1, -1)) < 0)
        return r;
    if ((r = file_open(p, reqs, where, count, tr_level() + 1)) < 0) {
        // Nothing of a half-opened transaction stays behind.
        tr_rollbk(1);
        return r;
    }
    return next_of(p, n);
}

int filter_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int sel = in->w[4];
    if (!nodeok(p, sel))
        return next_of(p, n);
    const prg_node *s = prg_exp(p, sel);
    int t = table_of(p, s->w[2], "Filter");
    if (t < 0)
        return t;
    tab_desc *d;
    int r = tab_get(t, &d);
    if (r < 0)
        return r;
    if (d->insflt[1]) {
        r = delwhere(d, d->insflt[1]);
        d->insflt[1] = 0;
        if (r < 0)
            return r;
    }
    if (d->inskey[1]) {
        r = rlskey(t, d->inskey[1]);
        d->inskey[1] = 0;
        if (r < 0)
            return r;
    }
    int cond = where_of(p, s->w[3]);
    if (cond) {
        int f = setwhere(d, p, cond);
        if (f < 0)
            return f;
        d->insflt[1] = uint16_t(f);
    }
    if (nodeok(p, s->w[4])) {
        int k = grakey(d, p, s->w[4]);
        if (k < 0)
            return k;
        d->inskey[1] = uint16_t(k);
    }
    reset_current(d);
    return next_of(p, n);
}

int update_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    if (!nodeok(p, in->w[3]))
        return seterr(E_BADARG, "Update");
    const prg_node sel = *prg_exp(p, in->w[3]);
    int t = table_of(p, sel.w[2], "Update");
    if (t < 0)
        return t;
    tab_desc *d;
    int r = tab_get(t, &d);
    if (r < 0)
        return r;
    // Without a Where the compiler writes the current key: the current
    // record is the one updated.
    int cond = where_of(p, sel.w[3]);
    int filt = cond ? setwhere(d, p, cond) : 0;
    if (filt < 0)
        return filt;
    wh_tab tv;
    wh_index ix[TAB_NINDEX];
    prg_obj obj{};
    int st = wh_view(d, t, &tv, ix);
    if (st >= 0)
        st = cobjinit(&obj, d->pool);
    if (st >= 0) {
        int first = ana_assignins(&obj, &tv, p, in->w[5]);
        st = first < 0 ? first : db_rewrsel(d, &obj, first);
        prg_clear(&obj);
    }
    int dr = delwhere(d, filt);
    if (st < 0)
        return st;
    if (dr < 0)
        return dr;
    if ((r = set_fstat(st)) < 0)
        return r;
    return next_of(p, n);
}

// Link: a join of the base table (w3) with the tables of the clauses (w4,
// Read instructions chained on w2: w3 the key reference, w4 the join code,
// w5 the key values), seen as the new table w5; w1 heads its Where /
// Order By chain.
constexpr int LINK_MAX = 8;

int link_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int base = table_of(p, in->w[3], "Link");
    if (base < 0)
        return base;
    tab_desc *bd;
    int r = tab_get(base, &bd);
    if (r < 0)
        return r;
    if (bd->linkid)
        return seterr(E_NOTFOUND, bd->abbr);
    char name[256];
    int kind = in->w[5] ? idnkind(p, in->w[5], name) : seterr(E_NOCLASS, "Link");
    if (kind < 0)
        return kind;
    if (kind != 0)
        return seterr(E_NOCLASS, name);
    char abbr[5];
    std::snprintf(abbr, sizeof abbr, "%.4s", name);
    int count = 0;
    int tables[LINK_MAX], keys[LINK_MAX], kinds[LINK_MAX];
    uint16_t exprs[LINK_MAX];
    for (int k = in->w[4], steps = 0; k != 0; k = prg_ins(p, k)->w[2], ++steps) {
        if (k < 1 || k > p->t_ins.count || steps > p->t_ins.count)
            return seterr(E_BADARG, "Link");
        if (count == LINK_MAX)
            return seterr(E_NOMEM, "Link");
        const prg_node *c = prg_ins(p, k);
        int t, index, parts;
        if ((r = ana_tabkey(p, c->w, &t, &index, &parts)) < 0)
            return r;
        tab_desc *ld;
        if ((r = tab_get(t, &ld)) < 0)
            return r;
        if (ld->channel != bd->channel)
            return seterr(E_NOTFOUND, ld->abbr);
        tables[count] = t;
        keys[count] = index;
        kinds[count] = c->w[4] == LINK_OUTER ? LINK_OUTER : LINK_INNER;
        exprs[count] = c->w[5];
        ++count;
    }
    if (count == 0)
        return seterr(E_BADARG, "Link");
    int t = tab_freenum(abbr);
    if (t < 0)
        return t;
    // Kept from the start: the memory manager frees pools that are not.
    pool_hdl pool = tab_pool();
    if (!pool)
        return -errlast();
    kvg_keep(pool);
    int level = ctx().level + 1;
    if ((r = tab_link(pool, t, base, count, tables, keys, exprs, kinds, p, abbr, level)) < 0) {
        if (kvg_index(pool))
            kvg_free(pool);
        return r;
    }
    tab_desc *d;
    if ((r = tab_get(t, &d)) < 0 || (r = install_wof(p, t, d, in->w[1])) < 0)
        return r;
    return next_of(p, n);
}

// Columns: the selected fields of the table (and of its linked tables)
// become a chain of field nodes, a table named whole a 322 node carrying
// its server handle; the chain is sent as the table's column selection.
constexpr int SEL_TEXTDEPTH = 8; // '#' texts inside '#' texts

// Whether table w is t or one of its linked tables.
bool in_scope(int t, const tab_desc *d, int w)
{
    if (w == t)
        return true;
    for (int i = 0; i < 255 && d->links[i]; i++)
        if (d->links[i] == w)
            return true;
    return false;
}

// One item of a column list of p: a field of the table or of a linked table
// (its element nodes go into obj), a whole table, or a text parsed as a
// list of such items with '#'.
int sel_items(prg_obj *obj, int t, const tab_desc *d, prg_obj *p, int head, int depth)
{
    int r = 0;
    for (int k = head, steps = 0; r >= 0 && k != 0; k = prg_exp(p, k)->w[5]) {
        if (!nodeok(p, k) || ++steps > p->t_exp.count)
            return seterr(E_BADARG, "stselect()");
        const prg_node it = *prg_exp(p, k);
        if (it.w[0] == N_CLSARG) {
            char abbr[5];
            if ((r = abbr_of(p, it.w[2], abbr)) < 0)
                return r;
            int w = tab_byabv(abbr);
            if (w <= 0 || !in_scope(t, d, w))
                return seterr(E_NOCLASS, abbr);
            r = addexp(obj, N_CLSARG, tab_srvhdl(w), 0, 0, 0, 0);
        } else if (it.w[0] == N_SUB) {
            // A text: its items, parsed as a list.
            if (depth >= SEL_TEXTDEPTH)
                return seterr(E_BADARG, "stselect()");
            char text[1026] = "#";
            if ((r = calcstr8(text + 1, sizeof text - 1, p, it.w[2])) < 0)
                return r;
            prg_obj sub{};
            if ((r = cobjinit(&sub, 0)) < 0)
                return r;
            int e = pars_string(&sub, text);
            r = e < 0    ? e
                : e == 0 ? seterr(E_SYNTAX, "stselect()")
                         : sel_items(obj, t, d, &sub, e, depth + 1);
            prg_free(&sub);
        } else if (it.w[0] == N_VAR) {
            // A field of the table, else of one of its linked tables.
            int a = 0;
            for (int i = -1; r >= 0 && a == 0 && (i < 0 || (i < 255 && d->links[i])); i++) {
                int w = i < 0 ? t : d->links[i];
                tab_desc *wd;
                wh_tab tv;
                wh_index ix[TAB_NINDEX];
                if ((r = tab_get(w, &wd)) < 0 || (r = wh_view(wd, w, &tv, ix)) < 0)
                    break;
                if (isgfld(&tv, p, it.w[2]) <= 0) {
                    clrerr();
                    continue;
                }
                val_rec v{};
                a = ana_wher(obj, &tv, p, k, &v);
                cst_freetmp(&v);
                if (a < 0)
                    r = a;
            }
            if (r >= 0 && (a == 0 || prg_exp(obj, a)->w[0] != N_FIELD)) {
                // Not a field: a field of another open table is error 7
                // naming it, anything else error 6.
                const cid_ent *c = it.w[2] >= 1 && it.w[2] <= p->t_cid.count ? prg_cid(p, it.w[2]) : nullptr;
                char abbr[5] = "";
                if (c && c->cls && abbr_of(p, c->cls, abbr) >= 0 && tab_byabv(abbr) > 0) {
                    const char *name = c->name ? cst_ide(p, c->name) : nullptr;
                    r = seterr(E_NOCLASS, name ? name : abbr);
                } else {
                    clrerr();
                    r = seterr(E_NOVAR, "stselect()");
                }
            }
        } else {
            r = seterr(E_BADARG, "stselect()");
        }
    }
    return r < 0 ? r : 0;
}

// The fields of screen masks (Columns ... With Mask): every field of the
// listed masks (a plain field or a list column's item; not a column's line
// count) whose name matches a field of the table or of a linked table
// selects its elements, up to the smaller of the two dimensions.
constexpr int SEL_MASKS = 128;

int sel_masks(prg_obj *obj, int t, const tab_desc *d, prg_obj *p, int head)
{
    int classes[SEL_MASKS], count = 0;
    for (int k = head, steps = 0; k != 0; k = prg_exp(p, k)->w[5]) {
        if (!nodeok(p, k) || ++steps > p->t_exp.count || prg_exp(p, k)->w[0] != N_CLSARG)
            return seterr(E_BADARG, "stselect()");
        if (steps > SEL_MASKS)
            return seterr(E_COUNT, "Columns");
    }
    for (int k = head; k != 0; k = prg_exp(p, k)->w[5]) {
        char name[256];
        int r = idnkind(p, prg_exp(p, k)->w[2], name);
        if (r < 0)
            return r;
        int c = clsfind(CK_M, name, 0);
        if (c <= 0) {
            clrerr();
            return seterr(E_NOCLASS, name);
        }
        classes[count++] = c;
    }
    for (int i = -1; i < 0 || (i < 255 && d->links[i]); i++) {
        int w = i < 0 ? t : d->links[i];
        tab_desc *wd;
        int r = tab_get(w, &wd);
        if (r < 0)
            return r;
        int hdl = tab_srvhdl(w);
        for (int f = 0; f < wd->nfld; f++) {
            const fld_desc &fd = wd->fld[f];
            for (int c = 0; c < count; c++) {
                var_desc *v = nullptr;
                if (varlookup(classes[c], fd.name, &v) <= 0 || !v) {
                    clrerr();
                    continue;
                }
                if (var_islistcol(v))
                    continue;
                int n = v->size < fd.dim ? v->size : fd.dim;
                int esize = fld_esize(&fd);
                for (int e = 0; e < n; e++) {
                    int64_t off = fd.offset + int64_t(e) * esize;
                    if (off > 0xFFFF)
                        break;
                    if ((r = addexp(obj, N_FIELD, hdl, static_cast<int>(off), fd.elen, fd.kind, 0)) < 0)
                        return r;
                }
            }
        }
    }
    return 0;
}

int columns_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    if (in->w[3] == 0)
        return seterr(E_NOCLASS, "Columns");
    int t = table_of(p, in->w[3], "Columns");
    if (t < 0)
        return t;
    if (in->w[4] == 0) {
        int r = tab_dlsel(t);
        return r < 0 ? r : next_of(p, n);
    }
    tab_desc *d;
    int r = tab_get(t, &d);
    if (r < 0)
        return r;
    prg_obj obj{};
    if ((r = cobjinit(&obj, 0)) < 0)
        return r;
    r = in->w[1] == I_MASK ? sel_masks(&obj, t, d, p, in->w[4]) : sel_items(&obj, t, d, p, in->w[4], 0);
    // The old selection goes first, on the server too: a new list that
    // selects nothing must not leave it serving the reads there.
    if (r >= 0)
        r = tab_dlsel(t);
    if (r >= 0) {
        d->selext = in->w[5] != 0;
        r = tab_crsel(t, &obj, 0);
    }
    prg_free(&obj);
    return r < 0 ? r : next_of(p, n);
}

// The class of kind `kind` named `name` (error 7 naming it).
int class_named(int kind, const char *name)
{
    int c = clsfind(kind, name, 0);
    if (c <= 0) {
        clrerr();
        return seterr(E_NOCLASS, name);
    }
    return c;
}

int class_of(prg_obj *p, int clsent, int kind)
{
    char name[256];
    int r = idnkind(p, clsent, name);
    return r < 0 ? r : class_named(kind, name);
}

// Appends the class named `name` to a search list being built.
int path_add(int kind, const char *name, int32_t *path, int *np)
{
    int c = class_named(kind, name);
    if (c < 0)
        return c;
    if (*np < CLS_PATHMAX - 1)
        path[(*np)++] = c;
    return 0;
}

int default_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    clsgenbump();
    int w1 = in->w[1], w3 = in->w[3], w4 = in->w[4];
    if (w1 == I_GLOBAL || w1 == I_LOCAL) {
        int32_t path[2] = {};
        int r = clspathget(w1 == I_GLOBAL ? CK_V : CK_L, path, 2);
        if (r < 0)
            return r;
        clscreset(path[0]);
        return next_of(p, n);
    }
    if ((w1 == I_FILE || w1 == I_MASK) && w3) {
        int kind = w1 == I_FILE ? CK_F : CK_M;
        int c = class_of(p, w3, kind);
        if (c < 0)
            return c;
        int r = clspathpush(kind, c);
        return r < 0 ? r : next_of(p, n);
    }
    if ((w3 == I_FILE || w3 == I_MASK) && w4) {
        // Names separated by '%', each a table (mask) class.
        int kind = w3 == I_FILE ? CK_F : CK_M;
        char text[1024];
        int r = calcstr8(text, sizeof text, p, w4);
        if (r < 0)
            return r;
        int32_t path[CLS_PATHMAX] = {};
        int np = 0;
        for (char *tok = text, *end; tok; tok = end) {
            end = std::strchr(tok, '%');
            if (end)
                *end++ = 0;
            if (!*tok)
                continue;
            if ((r = path_add(kind, tok, path, &np)) < 0)
                return r;
        }
        path[np] = 0;
        r = clspathset(kind, path);
        return r < 0 ? r : next_of(p, n);
    }
    if (w1 == 0 && nodeok(p, w3) && prg_exp(p, w3)->w[0] == N_CLSARG) {
        int32_t path[CLS_PATHMAX] = {};
        int np = 0;
        for (int k = w3; k != 0; k = prg_exp(p, k)->w[5]) {
            if (!nodeok(p, k) || prg_exp(p, k)->w[0] != N_CLSARG)
                return seterr(E_BADARG, "default_i");
            char name[256];
            int kind = idnkind(p, prg_exp(p, k)->w[2], name);
            if (kind < 0)
                return kind;
            if ((kind = path_add(kind, name, path, &np)) < 0)
                return kind;
        }
        path[np] = 0;
        int r = np == 1 ? clspathpush(CK_NONE, path[0]) : clspathset(CK_NONE, path);
        return r < 0 ? r : next_of(p, n);
    }
    return seterr(E_BADARG, "default_i");
}

// ---- built-ins over a table

// The table a built-in's argument names: an abbreviation, or (numbers
// allowed) an integer table number.
int fn_table(prg_obj *p, prg_node *n, bool numbers, int err, const char *who)
{
    if (n->w[1] == N_CLASS)
        return table_of(p, n->w[3], who);
    if (!numbers)
        return seterr(err, who);
    int32_t t = 0;
    val_rec v{};
    int r = calcchk(&v, p, n->w[3]);
    if (r < 0)
        return r;
    bool integer = v.kind == K_INT || v.kind == K_BYTE || v.kind == K_SHORT;
    if (integer)
        exintg(&v, &t);
    cst_freetmp(&v);
    if (!integer)
        return seterr(E_SYNTAX, who);
    if (t < 0)
        return seterr(E_VALUE, who);
    return tab_chk(t) < 0 ? -errlast() : t;
}

int count_f(val_rec *res, prg_obj *p, prg_node *n, int with_filter, const char *who)
{
    int t = fn_table(p, n, false, E_BADARG, who);
    if (t < 0)
        return t;
    int c = db_count(t, with_filter);
    if (c < 0)
        return c;
    cst_setint(res, c);
    return K_INT;
}

int nbrecord_f(val_rec *res, prg_obj *p, prg_node *n) { return count_f(res, p, n, 0, "nbrecord_f"); }
int rowcount_f(val_rec *res, prg_obj *p, prg_node *n) { return count_f(res, p, n, 1, "rowcount_f"); }

int uniqid_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int t = fn_table(p, n, false, E_SYNTAX, "uniqid_f");
    if (t < 0)
        return t;
    int u = db_uniqid(t);
    if (u < 0)
        return u;
    cst_setint(res, u);
    return K_INT;
}

int fileprop_f(val_rec *res, prg_obj *p, prg_node *n, const char *who, int what)
{
    int t = fn_table(p, n, true, E_SYNTAX, who);
    if (t < 0)
        return t;
    tab_desc *d;
    int r = tab_get(t, &d);
    if (r < 0)
        return r;
    const otab_ent *e = tab_ent(t);
    int32_t v = what == 0 ? (e ? e->level : 0) : what == 1 ? d->recclass : d->kind;
    cst_setint(res, v);
    return K_INT;
}

int filelev_f(val_rec *res, prg_obj *p, prg_node *n) { return fileprop_f(res, p, n, "filelev", 0); }
int filecla_f(val_rec *res, prg_obj *p, prg_node *n) { return fileprop_f(res, p, n, "filecla", 1); }
int filetyp_f(val_rec *res, prg_obj *p, prg_node *n) { return fileprop_f(res, p, n, "filetyp", 2); }

// What the special sources of one File instruction hold until the tables
// are open: the field names of command-output tables, the fields of tables
// over arrays, and the pool that keeps the arrays' entries (each table
// takes its own copy when it opens).
constexpr int FIO_NAMES = 1024;
struct fio_state {
    char names[FIO_NAMES][16];
    int used;
    fld_desc vfld[FIO_NAMES];
    int nvfld;
    pool_hdl pool;
};
fio_state F;

void fio_reset()
{
    F.used = 0;
    F.nvfld = 0;
    if (F.pool)
        kvg_free(F.pool);
    F.pool = 0;
}

// The column list of a special source: it follows the marker (N_EMPTY
// without an operand) of the Where / Order By chain at w4.
int fio_columns(prg_obj *p, const prg_node &e)
{
    for (int m = e.w[4]; nodeok(p, m); m = prg_exp(p, m)->w[5])
        if (m != e.w[4] && prg_exp(p, m)->w[0] == N_EMPTY && prg_exp(p, m)->w[3] == 0)
            return prg_exp(p, m)->w[5];
    return 0;
}

// A command text: a command-output table whose fields are the columns'
// names.
int fio_command(prg_obj *p, const prg_node &e, open_req *q)
{
    int r;
    if ((r = calcstr8(q->name, sizeof q->name, p, e.w[2])) < 0)
        return r;
    if (!q->name[0])
        return seterr(E_BADARG, "ini_fio");
    q->kind = DK_CMD;
    q->fields = &F.names[F.used];
    q->nfields = 0;
    for (int c = fio_columns(p, e); c != 0; c = prg_exp(p, c)->w[5]) {
        if (!nodeok(p, c))
            return seterr(E_BADARG, "ini_fio");
        int ref = c;
        if (prg_exp(p, ref)->w[0] == EV_EQ)
            ref = prg_exp(p, ref)->w[3];
        const prg_node *v = nodeok(p, ref) ? prg_exp(p, ref) : nullptr;
        if (!v || v->w[0] != N_VAR || v->w[2] < 1 || v->w[2] > p->t_cid.count)
            return seterr(E_BADARG, "ini_fio");
        const char *name = cst_ide(p, prg_cid(p, v->w[2])->name);
        if (F.used == FIO_NAMES)
            return seterr(E_NOMEM, "ini_fio");
        std::snprintf(F.names[F.used++], 16, "%.12s", name ? name : "");
        ++q->nfields;
    }
    return q->nfields ? 0 : seterr(E_BADARG, "ini_fio");
}

// A list of arrays: a table over arrays named "tmpname" whose fields are the
// declared columns.
int fio_arrays(prg_obj *p, const prg_node &e, open_req *q)
{
    q->vfld = &F.vfld[F.nvfld];
    q->nfields = 0;
    int r;
    for (int c = fio_columns(p, e); c != 0; c = prg_exp(p, c)->w[5]) {
        if (!nodeok(p, c))
            return seterr(E_BADARG, "ini_fio");
        if (F.nvfld == FIO_NAMES)
            return seterr(E_NOMEM, "ini_fio");
        if ((r = stvaran(p, c, &F.vfld[F.nvfld])) < 0)
            return r;
        ++F.nvfld;
        ++q->nfields;
    }
    if (q->nfields == 0)
        return seterr(E_BADARG, "ini_fio");
    if (!F.pool && !(F.pool = kvg_newpool(nullptr, nullptr)))
        return -errlast();
    int slot = crevtb(p, e.w[2], F.pool);
    if (slot < 0)
        return slot;
    q->args = int16_t(slot);
    q->kind = DK_ARR;
    std::snprintf(q->name, sizeof q->name, "tmpname");
    return 0;
}

// A nested list: exactly one plain named spec, whose abbreviation (when it
// has one) is the outer one's; it becomes the outer spec.
int fio_nested(prg_obj *p, const prg_node &e, open_req *q)
{
    int k = e.w[2];
    if (!nodeok(p, k) || prg_exp(p, k)->w[5] != 0)
        return seterr(E_BADARG, "ini_fio");
    const prg_node *s = prg_exp(p, k);
    if (s->w[0] != N_IDENT && s->w[0] != N_LDSTR && s->w[0] != N_SUB)
        return seterr(E_BADARG, "ini_fio");
    int r;
    if ((r = calcstr8(q->name, sizeof q->name, p, k)) < 0)
        return r;
    if (!q->name[0])
        return seterr(E_BADARG, "ini_fio");
    if (s->w[1]) {
        char inner[5];
        if ((r = abbr_of(p, s->w[1], inner)) < 0)
            return r;
        if (std::strncmp(inner, q->abbr, 4) != 0)
            return seterr(E_BADARG, "ini_fio(abv)");
    }
    return 0;
}

// A special source (N_COLTABLE: w1 the source kind, w2 the source, w3 the
// abbreviation, w4 chain ending in the columns): a command text (System),
// a list of arrays (Variable) or a nested spec list (no kind).
int ini_fio(prg_obj *p, int k, open_req *q)
{
    const prg_node e = *prg_exp(p, k);
    int r;
    if (e.w[3] && (r = abbr_of(p, e.w[3], q->abbr)) < 0)
        return r;
    if (!q->abbr[0])
        return seterr(E_BADARG, "ini_fio");
    switch (e.w[1]) {
    case I_SYSTEM: return fio_command(p, e, q);
    case I_VARIABLE: return fio_arrays(p, e, q);
    case 0: return fio_nested(p, e, q);
    default: return seterr(E_BADARG, "ini_fio");
    }
}

} // namespace

int file_i(prg_obj *p, int first, open_req *reqs, uint16_t *where, int max)
{
    int count = 0;
    fio_reset();
    for (int k = first; k != 0; k = prg_exp(p, k)->w[5]) {
        if (!nodeok(p, k))
            return seterr(E_BADARG, "file_i");
        if (count == max)
            return seterr(E_NFILES, "file_i");
        const prg_node *e = prg_exp(p, k);
        open_req &q = reqs[count];
        q = open_req{};
        q.kind = DK_ORA; // taken from the dictionary
        where[count] = 0;
        int wh = e->w[4];
        int r;
        switch (e->w[0]) {
        case N_CLSARG:
            if (e->w[2] == 0)
                return seterr(E_BADARG, "file_i");
            if ((r = abbr_of(p, e->w[2], q.abbr)) < 0)
                return r;
            // Without a name: no Where, Order By or column list.
            if (nodeok(p, wh) && (prg_exp(p, wh)->w[0] != N_EMPTY || prg_exp(p, wh)->w[5]))
                return seterr(E_SYNTAX, "file_i");
            break;
        case N_IDENT:
        case N_LDSTR:
        case N_SUB: {
            // A name must be a text (error 10).
            if ((r = calcstr8(q.name, sizeof q.name, p, k)) < 0)
                return r;
            if (!q.name[0])
                return seterr(E_BADARG, "file_i");
            if (e->w[1] && (r = abbr_of(p, e->w[1], q.abbr)) < 0)
                return r;
            where[count] = uint16_t(nodeok(p, wh) ? wh : 0);
            break;
        }
        case N_COLTABLE:
            if ((r = ini_fio(p, k, &q)) < 0)
                return r;
            where[count] = uint16_t(nodeok(p, wh) ? wh : 0);
            break;
        default: return seterr(E_BADARG, "file_i");
        }
        ++count;
    }
    return count;
}

int close_tables(prg_obj *p, int list, int level)
{
    int r = 0;
    if (list == 0)
        r = tab_release(0, 0, level, -1);
    for (int k = list, steps = 0; k != 0 && r >= 0; k = prg_exp(p, k)->w[5], ++steps) {
        if (!nodeok(p, k) || prg_exp(p, k)->w[0] != N_CLSARG || steps > p->t_exp.count)
            return seterr(E_BADARG, "close_i");
        char name[256];
        int kind = idnkind(p, prg_exp(p, k)->w[2], name);
        if (kind < 0)
            return kind;
        char abbr[5];
        std::snprintf(abbr, sizeof abbr, "%.4s", name);
        int t = kind == 0 || kind == CK_F ? tab_byabv(abbr) : 0;
        if (t <= 0)
            return seterr(E_NOTFOUND, name);
        r = tab_release(t, 0, level, -1);
    }
    if (r < 0)
        return r;
    // The search list keeps the tables still open.
    int32_t path[CLS_PATHMAX] = {};
    int n = clspathget(CK_F, path, CLS_PATHMAX);
    if (n < 0)
        return n;
    int kept = 0;
    for (int i = 0; i < n && path[i]; i++) {
        int t = path[i] > 0 ? tab_byclass(path[i]) : 0;
        if (path[i] <= 0 || (t > 0 && tab_ent(t)->level != 0))
            path[kept++] = path[i];
    }
    path[kept] = 0;
    clsgenbump();
    return clspathset(CK_F, path);
}

int file_open(prg_obj *p, open_req *reqs, const uint16_t *where, int count, int level)
{
    int r = count > 0 ? opifnot(reqs, count, level) : 0;
    if (r < 0)
        return r;
    clsgenbump();
    int32_t path[OTAB_MAX + 1] = {};
    int np = 0;
    for (int i = 0; i < count; i++) {
        tab_desc *d;
        if ((r = tab_get(reqs[i].number, &d)) < 0)
            return r;
        if (d->recclass)
            path[np++] = d->recclass;
    }
    path[np] = 0;
    if ((r = clspathset(CK_F, path)) < 0)
        return r;
    for (int i = 0; i < count; i++) {
        tab_desc *d;
        if ((r = tab_get(reqs[i].number, &d)) < 0)
            return r;
        if ((r = install_wof(p, reqs[i].number, d, where[i])) < 0)
            return r;
    }
    return 0;
}

int ana_tabkey(prg_obj *p, const uint16_t *w, int *table, int *index, int *parts)
{
    if (w[1] == N_CLSARG) {
        int t = table_of(p, w[3], "ana_tabkey");
        if (t < 0)
            return t;
        tab_desc *d;
        int r = tab_get(t, &d);
        if (r < 0)
            return r;
        *table = t;
        *index = d->curidx;
        *parts = d->curparts;
        return 0;
    }
    // A key reference: [table]key, with at most one subscript (the part count).
    if (!nodeok(p, w[3]))
        return seterr(E_BADARG, "ana_tabkey");
    const prg_node *v = prg_exp(p, w[3]);
    if (v->w[0] != N_VAR || v->w[2] < 1 || v->w[2] > p->t_cid.count)
        return seterr(E_BADARG, "ana_tabkey");
    const cid_ent *c = prg_cid(p, v->w[2]);
    int t = table_of(p, c->cls, "ana_tabkey");
    if (t < 0)
        return t;
    const char *name = cst_ide(p, c->name);
    tab_desc *d;
    int r = tab_get(t, &d);
    if (r < 0)
        return r;
    int idx = 0;
    for (int i = 1; name && i <= d->nact; i++)
        if (d->act[i] && strncasecmp(d->act[i]->name, name, TAB_NAMEMAX) == 0) {
            idx = i;
            break;
        }
    if (!idx)
        return seterr(E_KEYNO, name ? name : "");
    int np = 0;
    if (v->w[3]) {
        const prg_node *s = prg_exp(p, v->w[3]);
        if (s->w[5])
            return seterr(E_NDIM, name);
        int32_t k = 0;
        if ((r = calcint(p, v->w[3], &k)) < 0)
            return r;
        if (k < 0 || k > TAB_NPART)
            return seterr(E_INDEX, name);
        np = k;
    }
    *table = t;
    *index = idx;
    *parts = np;
    return 0;
}

int del_current(int table)
{
    tab_desc *d;
    int r = tab_get(table, &d);
    if (r < 0)
        return r;
    // The filter: the current index's key compared in mode 4 (current).
    prg_obj obj{};
    if ((r = cobjinit(&obj, d->pool)) < 0)
        return r;
    int key = addexp(&obj, N_KEYNAME, d->curidx, 0, d->curparts, 0, 0);
    int cmp = key < 0 ? key : addexp(&obj, N_KEYTEST, 4, 0, key, d->hdl, 0);
    if (cmp < 0) {
        prg_clear(&obj);
        return cmp;
    }
    int filt = db_setfilt(d, &obj, cmp);
    prg_clear(&obj);
    if (filt < 0)
        return filt;
    int st = db_delete(table);
    int dr = db_dropfilt(d, filt);
    return st < 0 ? st : dr < 0 ? dr : st;
}

void tabins_register()
{
    ins_reg(I_FILE, file_ins);
    ins_reg(I_READ, read_i);
    ins_reg(I_READLOCK, read_i);
    ins_reg(I_LOOK, look_i);
    ins_reg(I_REWRITE, rewrite_i);
    ins_reg(I_WRITE, write_i);
    ins_reg(I_DELETE, delete_i);
    ins_reg(I_FILTER, filter_i);
    ins_reg(I_UPDATE, update_i);
    ins_reg(I_DEFAULT, default_i);
    ins_reg(I_LINK, link_i);
    ins_reg(I_COLUMNS, columns_i);
    ins_reg(I_TRBEGIN, trbegin_ins);
}

void tabins_evalreg(eval_tab *t)
{
    evalreg(t, F_NBRECORD, nbrecord_f);
    evalreg(t, F_ROWCOUNT, rowcount_f);
    evalreg(t, F_UNIQID, uniqid_f);
    evalreg(t, F_FILELEV, filelev_f);
    evalreg(t, F_FILECLA, filecla_f);
    evalreg(t, F_FILETYP, filetyp_f);
}
