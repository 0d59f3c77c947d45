// Keys of an open table, key conditions, range steps and orderings, the
// select head and the read of one record by read mode.
#include <cstdlib>
#include <cstring>

#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fsrprc.h"
#include "runtime/recur.h"
#include "runtime/valop.h"
#include "runtime/wstr.h"
#include "servers/oracle/sqlint.h"

namespace {

// Flags of the read modes 0..9: 8 compares with a key image, 4 includes
// equality, 2 ascending, 1 descending.
constexpr uint8_t modeflags[10] = {2, 1, 6, 5, 4, 12, 10, 14, 9, 13};

int esize(const ora_fld &f) { return typsize(f.kind, f.lenp); }

uint8_t *partaddr(uint8_t *rec, const ora_fld &f, int e)
{
    return rec + f.off + size_t(e) * size_t(esize(f));
}

int kvlopt()
{
    static int v = -1;
    if (v < 0) {
        const char *e = std::getenv("KVLORAOPT");
        v = e && *e ? std::atoi(e) : 0;
        if (v < 0)
            v = 0;
    }
    return v;
}

// Places the values of an image's parts into the side's record-form
// scratch image; returns the parts placed.
int fillimg(ora_tab *t, sqg_tab *g, const sqg_key &k, const uint8_t *img, int side, int a)
{
    const uint8_t *p = img + 1;
    const uint8_t *end = img + SQG_IMGMAX;
    for (int i = 0; i < a; i++) {
        if (p + 2 > end)
            return seterr(SQG_E_KEY, "stkcel");
        int kind = pk_kind(p[0]), len = p[1];
        int size = typsize(kind, len);
        if (size <= 0 || p + 2 + size > end)
            return seterr(SQG_E_KEY, "stkcel");
        if (k.p[i].expr) {
            // An expression part: the value in the part's own kind.
            val_rec v{};
            int r = ld_val(&v, p + 2, kind, len, 0);
            if (r >= 0)
                r = st_val(g->xval[side][i], k.p[i].kind, k.p[i].len, &v, 0);
            cst_freetmp(&v);
            if (r < 0)
                return r;
            p += 2 + size;
            continue;
        }
        const ora_fld &f = t->flds[k.p[i].fld];
        uint8_t *dst = partaddr(g->img[side], f, k.p[i].elem);
        if (kind == f.kind && len == f.lenp) {
            std::memcpy(dst, p + 2, size_t(size));
        } else {
            // Another kind or length (a written text value is packed as a
            // 16-bit text of its own length): converted to the column's.
            bool text = kind == K_STR8 || kind == K_STR8Z || kind == K_WSTR || kind == K_STR;
            bool ftext = f.kind == K_STR8 || f.kind == K_STR8Z || f.kind == K_WSTR;
            if (kind == K_BLOCK || text != ftext)
                return seterr(E_KIND, f.name);
            val_rec v{};
            int r = ld_val(&v, p + 2, kind, len, 0);
            if (r >= 0)
                r = st_val(dst, f.kind, f.lenp, &v, 0);
            cst_freetmp(&v);
            if (r < 0)
                return r;
        }
        p += 2 + size;
    }
    return a;
}

// A bind item of side's value of key part i.
int bindpart(ora_tab *t, sqg_tab *g, const sqg_key &k, int i, int side, col_item **binds, int *nb)
{
    if (*nb >= SQG_KEYBINDS)
        return seterr(SQG_E_BINDS, "64");
    col_item *it = &g->bitem[*nb];
    int r;
    const sqg_part &pt = k.p[i];
    int kind = pt.expr ? pt.kind : t->flds[pt.fld].kind;
    int len = pt.expr ? pt.len : t->flds[pt.fld].lenp;
    // Numbers are bound by their size, the other kinds by their parameter.
    bool num = kind == K_BYTE || kind == K_SHORT || kind == K_INT || kind == K_FLOAT || kind == K_DBL;
    if ((r = sql_hooks.bindslot(it, &g->area, kind, num ? typsize(kind, len) : len)) < 0)
        return r;
    it->data = pt.expr ? g->xval[side][i] : partaddr(g->img[side], t->flds[pt.fld], pt.elem);
    binds[(*nb)++] = it;
    binds[*nb] = nullptr;
    return 0;
}

int rngend(ora_tab *t, sqg_tab *g, int r);

// The field node of a column element, as the engine writes it in its key
// definitions: the value kind, the table word (drv_tabword), the
// element's offset and the element length.
int fldnode(prg_obj *o, ora_tab *t, const ora_fld &f, int elem)
{
    return addexp(o, N_FIELD, drv_tabword(ora_s().chan, t->handle), int(f.off) + elem * esize(f), f.lenp,
                  f.kind, 0);
}

// The dictionary keys as the evaluation area's key 0: per key a chain of
// components (w1 the descending flag, w2 the column's field node).
int dictkey(ora_tab *t, sqg_tab *g, const idx_desc *idx, int n)
{
    if (n == 0)
        return 0;
    prg_obj o{};
    int r = cobjinit(&o, t->pool);
    if (r < 0)
        return r;
    uint16_t first[SQG_NKEY] = {};
    for (int k = 0; k < n && r >= 0; k++) {
        const sqg_key &key = g->key[k + 1];
        int next = 0;
        for (int i = key.nparts - 1; i >= 0 && r >= 0; i--) {
            int fn = fldnode(&o, t, t->flds[key.p[i].fld], key.p[i].elem);
            r = fn < 0 ? fn : addexp(&o, N_KEYNAME, fn, 0, 0, idx[k].desc[i] ? 1 : 0, next);
            next = r;
        }
        first[k] = uint16_t(next);
    }
    prg_obj *kept = r >= 0 ? fsrobjtake(t->pool, &o) : nullptr;
    if (!kept) {
        r = r < 0 ? r : -errlast();
        prg_clear(&o);
        return r;
    }
    if ((r = fsrkeydict(&g->fa, kept, first, n)) < 0)
        fsrobjdrop(&g->fa, kept);
    return r < 0 ? r : 0;
}

// A temporary part read by its own components: each must be a whole column
// element of table t (a field node of its handle at an element's start,
// covering the element); the key's parts follow the components.
int ownpart(ora_tab *t, prg_obj *p, int first, int count, sqg_key *k)
{
    *k = sqg_key{};
    int c = first;
    for (int i = 0; i < count; i++) {
        if (!fsrnodeok(p, c) || i >= SQG_NPART)
            return seterr(SQG_E_KEY, "drv_defkey");
        const prg_node *comp = prg_exp(p, c);
        int v = comp->w[2];
        if (!fsrnodeok(p, v))
            return seterr(SQG_E_KEY, "drv_defkey");
        if (prg_exp(p, v)->w[0] != N_FIELD) {
            // An expression of this table's columns: its kind, and its text
            // written once on trial (no room for bound values).
            int r = sqlKeyAnalyse(&k->p[i].kind, &k->p[i].len, p, v);
            if (r < 0)
                return r;
            // A text of no declared length is kept at the longest a column
            // value has.
            int &kk = k->p[i].kind, &kl = k->p[i].len;
            if ((kk == K_STR8 || kk == K_STR8Z || kk == K_WSTR) && kl == 0)
                kl = 255;
            if (typsize(kk, kl) <= 0 || typsize(kk, kl) > SQG_VALSIZE)
                return seterr(SQG_E_KEY, "drv_defkey");
            sqtext trial;
            col_item *room[SQG_KEYBINDS + 1] = {};
            sqg_bindctx bc{room, 0, SQG_KEYBINDS, 0};
            r = trial.rc < 0 ? trial.rc : ana_wher(p, &trial.v, &bc, t->handle, v, 0);
            if (r != 0 || trial.len() == 0) {
                clrerr();
                return seterr(SQG_E_KEY, "drv_defkey");
            }
            k->p[i].expr = v;
            k->p[i].prog = p;
            k->p[i].desc = comp->w[1] ? 1 : 0;
            c = comp->w[5];
            continue;
        }
        if ((prg_exp(p, v)->w[2] & 0xFF) != t->handle)
            return seterr(SQG_E_KEY, "drv_defkey");
        const prg_node *f = prg_exp(p, v);
        int fi = -1;
        for (int j = 0; j < t->nfld && fi < 0; j++) {
            const ora_fld &fd = t->flds[j];
            uint32_t es = uint32_t(esize(fd)), o = f->w[3];
            if (!es || o < fd.off || o >= fd.off + es * fd.dim)
                continue;
            if ((o - fd.off) % es || typsize(f->w[1], f->w[4]) != int(es))
                return seterr(SQG_E_KEY, "drv_defkey");
            fi = j;
            k->p[i].elem = int((o - fd.off) / es);
        }
        if (fi < 0)
            return seterr(SQG_E_KEY, "drv_defkey");
        k->p[i].fld = fi;
        k->p[i].desc = comp->w[1] ? 1 : 0;
        c = comp->w[5];
    }
    k->nparts = count;
    return 0;
}

// Forgets the generator's keys of the parts freed (list ended by 0), and
// the cursors positioned by one of them.
void dropparts(ora_tab *t, sqg_tab *g, const int16_t *freed)
{
    for (int i = 0; freed[i]; i++) {
        int part = freed[i];
        if (part < 1 || part > SQG_NKEY)
            continue;
        g->key[part] = sqg_key{};
        if (g->st0 == part) {
            cur_ops.close(t->handle, CK_READ, 1);
            g->st0 = -1;
        }
        if (g->st1 == part) {
            cur_ops.close(t->handle, CK_FOR, 1);
            g->st1 = -1;
        }
    }
    while (g->nkeys > 0 && g->key[g->nkeys].nparts == 0)
        g->nkeys--;
}

// The text of a key part: its column, or its expression, whose constants
// are bound through bc (none: an expression with a constant is error 105).
int coltext(var_str *sql, ora_tab *t, const sqg_part &p, sqg_bindctx *bc = nullptr)
{
    if (p.expr) {
        col_item *none[1] = {nullptr};
        sqg_bindctx nobind{none, 0, 0, 0};
        int r = ana_wher(p.prog, sql, bc ? bc : &nobind, t->handle, p.expr, 0);
        return r > 0 ? seterr(SQG_E_KEY, "drv_defkey") : r;
    }
    const ora_fld &f = t->flds[p.fld];
    return sql_hooks.coltext(sql, t->handle, f.off + uint32_t(p.elem * esize(f)), f.lenp);
}

} // namespace

ora_tab *sqg_tab_of(int h, const char *who)
{
    ora_tab *t = ora_tab_get(h);
    if (!t || !t->gen) {
        seterr(E_BADARG, who);
        return nullptr;
    }
    return t;
}

sqg_tab *sqg_get(int h)
{
    ora_tab *t = ora_tab_get(h);
    return t ? static_cast<sqg_tab *>(t->gen) : nullptr;
}

int sqg_open(int h, const idx_desc *idx, int n)
{
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "sqg_open");
    if (n < 0 || n > SQG_NKEY)
        return seterr(SQG_E_KEY, t->name);
    const char *bare = std::strchr(t->name, '.');
    bare = bare ? bare + 1 : t->name;
    auto *g = static_cast<sqg_tab *>(kvg_malloc(t->pool, sizeof(sqg_tab)));
    if (!g)
        return -errlast();
    std::memset(g, 0, sizeof *g);
    for (int k = 0; k < n; k++) {
        const idx_desc &x = idx[k];
        sqg_key &key = g->key[k + 1];
        int r;
        if ((r = ora_ident(x.name)) < 0)
            return r;
        if (std::strlen(x.name) > 12)
            return seterr(E_BADARG, x.name);
        ora_fmt(key.name, sizeof key.name, "%s_%s", bare, x.name);
        key.unique = x.flags & 1;
        key.nparts = x.nparts;
        if (x.nparts < 1 || x.nparts > SQG_NPART)
            return seterr(SQG_E_KEY, x.name);
        for (int p = 0; p < x.nparts; p++) {
            int fi = -1;
            for (int f = 0; f < t->nfld && fi < 0; f++) {
                const ora_fld &fd = t->flds[f];
                uint32_t es = uint32_t(esize(fd)), o = uint32_t(x.off[p]);
                if (es && o >= fd.off && o < fd.off + es * fd.dim) {
                    if ((o - fd.off) % es)
                        return seterr(SQG_E_KEY, x.name);
                    fi = f;
                    key.p[p].elem = int((o - fd.off) / es);
                }
            }
            if (fi < 0)
                return seterr(SQG_E_KEY, x.name);
            key.p[p].fld = fi;
            key.p[p].desc = x.desc[p] ? 1 : 0;
        }
    }
    g->nkeys = n;
    g->st0 = -2;
    g->st1 = -1;
    for (auto &im : g->img) {
        im = static_cast<uint8_t *>(kvg_malloc(t->pool, size_t(t->reclen ? t->reclen : 1)));
        if (!im)
            return -errlast();
        std::memset(im, 0, size_t(t->reclen ? t->reclen : 1));
    }
    // The bind area never moves: prepared statements keep its addresses.
    if (varinit(t->pool, &g->area, ORA_BINDAREA) < 0)
        return -errlast();
    g->fval = static_cast<uint8_t *>(kvg_malloc(t->pool, size_t(SQG_FLTBINDS) * SQG_VALSIZE));
    if (!g->fval)
        return -errlast();
    fsr_area &a = g->fa;
    a.pool = t->pool;
    a.handle = int16_t(h);
    a.rec = t->rec;
    a.reclen = t->reclen;
    a.st[0] = -2;
    a.st[1] = -1;
    ora_fmt(a.name, sizeof a.name, "%s", t->name);
    fsrlnkset(&a, nullptr);
    t->gen = g;
    return dictkey(t, g, idx, n);
}

bool sqg_haskey(const sqg_tab *g, int key)
{
    return g && key >= 1 && key <= SQG_NKEY && key <= g->nkeys && g->key[key].nparts > 0;
}

int sqg_keyimg(int h, int key, int count, uint8_t *img, int size)
{
    ora_tab *t = sqg_tab_of(h, "sqg_keyimg");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    if (!sqg_haskey(g, key))
        return seterr(SQG_E_KEY, t->name);
    const sqg_key &k = g->key[key];
    if (count <= 0 || count > k.nparts)
        count = k.nparts;
    int at = 1;
    for (int i = 0; i < count; i++) {
        const sqg_part &pt = k.p[i];
        int kind = pt.expr ? pt.kind : t->flds[pt.fld].kind;
        int len = pt.expr ? pt.len : t->flds[pt.fld].lenp;
        int es = typsize(kind, len);
        if (es <= 0 || at + 2 + es > size || at + 2 + es > SQG_IMGMAX)
            return seterr(E_BADARG, "build Key");
        img[at] = pk_kindbyte(kind);
        img[at + 1] = uint8_t(len);
        if (pt.expr) {
            // The expression's value on the current record.
            cst_tmp v;
            int r = evafsr(&v.v, pt.prog, pt.expr);
            if (r >= 0)
                r = st_val(img + at + 2, kind, len, &v.v, 0);
            if (r < 0)
                return r;
        } else {
            std::memcpy(img + at + 2, partaddr(t->rec, t->flds[pt.fld], pt.elem), size_t(es));
        }
        at += 2 + es;
    }
    img[0] = uint8_t(count);
    return at;
}

int sqg_keycond(var_str *sql, int h, int key, int parts, int mode, int dir, const uint8_t *img, int side,
                col_item **binds, int *nb, int *where, int level, int *nitems)
{
    ora_tab *t = sqg_tab_of(h, "sqg_keycond");
    if (!t)
        return -errlast();
    if (!sql)
        return seterr(E_BADARG, "sqg_keycond");
    if (!img)
        return seterr(SQG_E_KEY, t->name);
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    if (!sqg_haskey(g, key) || mode < 0 || mode > 9)
        return seterr(SQG_E_KEY, t->name);
    const sqg_key &k = g->key[key];
    int a = parts > 0 ? parts : k.nparts;
    if (img[0] < a)
        a = img[0];
    if (k.nparts < a)
        a = k.nparts;
    if (a <= 0)
        return 0;
    int r;
    if ((r = fillimg(t, g, k, img, side, a)) < 0)
        return r;
    int fl = modeflags[mode];
    bool eq = !(fl & 3), strict = !(fl & 4);
    int dirflag = (dir >= 0 ? dir : (fl & 1)) ^ k.desc;
    int b = level > a ? a : level;
    int top = b > 0 ? b : a;
    int bottom = (eq || b > 0) ? top : 1;
    if ((r = varstr_cat(sql, *where ? "\nAnd " : "\nWhere ")) < 0)
        return r;
    *where = 1;
    bool many = top > bottom;
    if (many && (r = varstr_cat(sql, "( ")) < 0)
        return r;
    // The constants of expression parts take their bind marks before the
    // value each part is compared with.
    sqg_bindctx bc{binds, 0, nitems ? SQG_KEYBINDS : 0, nitems ? *nitems : 0};
    auto part = [&](var_str *to, int i) {
        bc.nb = *nb;
        int e = coltext(to, t, k.p[i], &bc);
        *nb = bc.nb;
        return e;
    };
    for (int n = top; n >= bottom; n--) {
        if (n < top && (r = varstr_cat(sql, "\nOr ")) < 0)
            return r;
        if ((r = varstr_cat(sql, "( ")) < 0)
            return r;
        for (int i = 0; i < n; i++) {
            if (i > 0 && (r = varstr_cat(sql, " And ")) < 0)
                return r;
            if (i < n - 1) {
                if ((r = part(sql, i)) < 0 || (r = bindpart(t, g, k, i, side, binds, nb)) < 0 ||
                    (r = varstr_cat(sql, " =")) < 0 || (r = sql_hooks.bindmark(sql, *nb - 1)) < 0)
                    return r;
                continue;
            }
            var_str col{};
            if ((r = varinit(kvg_defpool(), &col, 64)) < 0)
                return r;
            r = part(&col, i);
            if (r >= 0)
                r = bindpart(t, g, k, i, side, binds, nb);
            int d;
            bool greater = k.p[i].desc == dirflag;
            if (eq)
                d = 0;
            else if (n == a && !strict)
                d = greater ? 1 : -1;
            else
                d = greater ? 2 : -2;
            if (r >= 0)
                r = sql_hooks.cmpbind(sql, col.text, d, *nb);
            varstr_freebuf(&col);
            if (r < 0)
                return r;
        }
        if ((r = varstr_cat(sql, " )")) < 0)
            return r;
    }
    if (many && (r = varstr_cat(sql, " )")) < 0)
        return r;
    if (nitems)
        *nitems = bc.nitems;
    return top;
}

int sqg_rngsteps(const uint8_t *lo, const uint8_t *hi, int k, int *L, int *U, int *n)
{
    *n = 0;
    int p = lo ? lo[0] : 0, q = hi ? hi[0] : 0;
    if (p > k)
        p = k;
    if (q > k)
        q = k;
    if (p == 0 && q == 0)
        return 0;
    int i = 0;
    const uint8_t *x = lo ? lo + 1 : nullptr, *y = hi ? hi + 1 : nullptr;
    while (i < p && i < q) {
        int sx = typsize(pk_kind(x[0]), x[1]) + 2, sy = typsize(pk_kind(y[0]), y[1]) + 2;
        if (sx < 2 || sx != sy || x + sx > lo + SQG_IMGMAX || y + sy > hi + SQG_IMGMAX ||
            std::memcmp(x, y, size_t(sx)) != 0)
            break;
        x += sx;
        y += sy;
        i++;
    }
    auto add = [&](int l, int u) {
        L[*n] = l;
        U[*n] = u;
        ++*n;
    };
    if (p == q && q == i) {
        add(17, 17);
    } else if (q == 0 || q == i) {
        for (int l = p; l > i; l--)
            add(l, 0);
    } else if (p == 0 || p == i) {
        for (int u = i + 1; u <= q; u++)
            add(0, u);
    } else {
        for (int l = p; l >= i + 2; l--)
            add(l, 0);
        add(i + 1, i + 1);
        for (int u = i + 2; u <= q; u++)
            add(0, u);
    }
    return 0;
}

int sqg_orderby(var_str *sql, int h, int key, int descending, sqg_bindctx *bc)
{
    if (key == 0)
        return 0;
    if (key < 0 || key > SQG_NKEY)
        return seterr(SQG_E_KEY, "sqg_orderby");
    ora_tab *t = sqg_tab_of(h, "sqg_orderby");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    if (!sqg_haskey(g, key))
        return seterr(SQG_E_KEY, t->name);
    const sqg_key &k = g->key[key];
    int n = k.nparts ? k.nparts : SQG_NPART, r;
    if ((r = varstr_cat(sql, "\nOrder by ")) < 0)
        return r;
    for (int i = 0; i < n; i++) {
        if (i && (r = varstr_cat(sql, ",")) < 0)
            return r;
        if ((r = coltext(sql, t, k.p[i], bc)) < 0)
            return r;
        if (((descending ? 1 : 0) ^ k.desc ^ k.p[i].desc) && (r = varstr_cat(sql, " Desc")) < 0)
            return r;
    }
    return 0;
}

int sql_select(var_str *sql, int h, int flags, int keyword, int descending, int link, const char *origin,
               int rows)
{
    ora_tab *t = sqg_tab_of(h, "sql_select");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    sqtext s;
    int hint = (keyword >> 8) & 0xFF ? (keyword >> 8) & 0xFF : keyword & 0xFF;
    if ((flags & RD_NOHINT) || (flags & RD_MODE) == 4) {
        s << "Select ";
    } else if (!sqg_haskey(g, hint) || !g->key[hint].name[0]) {
        if (rows)
            s << "Select /*+ FIRST_ROWS( " << long(rows) << " ) */ ";
        else
            s << "Select /*+ FIRST_ROWS */ ";
    } else {
        int opt = kvlopt();
        if ((opt & 2) && link > 0) {
            s << "Select /*+ ORDERED ";
            for (int k = 0; k < t->ctx.nlinked; k++) {
                ora_tab *x = ora_tab_get(t->ctx.linked[k]);
                if (x)
                    s << "USE_NL(" << (x->flags & TF_ALIAS ? x->alias : x->name) << ") ";
            }
            s << "INDEX";
        } else {
            s << "Select /*+ INDEX";
        }
        if (((descending ? 1 : 0) ^ g->key[hint].desc) && hint == (keyword & 0xFF))
            s << "_DESC";
        const char *bare = std::strchr(t->name, '.');
        s << "("
          << (t->flags & TF_ALIAS  ? t->alias
              : (opt & 1) || !bare ? t->name
                                   : bare + 1)
          << " " << g->key[hint].name << ") */ ";
    }
    if (origin && origin[0]) {
        // The origin is the caller's text: a comment mark inside it would end
        // the comment and change the statement, so both marks are broken up.
        char o[512];
        size_t n = 0;
        for (size_t i = 0; origin[i] && n + 3 < sizeof o; i++) {
            o[n++] = origin[i];
            if ((origin[i] == '*' && origin[i + 1] == '/') || (origin[i] == '/' && origin[i + 1] == '*'))
                o[n++] = ' ';
        }
        o[n] = 0;
        s << " /* " << o << " */ ";
    }
    if (!(t->flags & TF_VIEW))
        s << (t->flags & TF_ALIAS ? t->alias : t->name) << ".ROWID, ";
    if (s.rc < 0)
        return s.rc;
    int r;
    if ((r = varstr_cat(sql, s.c())) < 0)
        return r;
    // The columns: every one, or those of the column selection the read
    // lists; the read context of the cursor learns which.
    bool range = flags & RD_RANGE;
    if ((r = sqg_collist(sql, h, link, g->seluse[range ? 1 : 0], keyword & 0xFF,
                         range ? &g->rctx : &t->ctx)) < 0)
        return r;
    if ((r = varstr_cat(sql, "\nFrom ")) < 0)
        return r;
    return sql_hooks.tablist(sql, h, 0, link);
}

// A read of the relational driver: one select statement per read, its
// first acceptable row the answer.
//   1. Check the key, the mode (0..9) and the link; a link names the
//      tables whose rows come with the read table's.
//   2. Next and previous in a key range (RD_RANGE) continue the range
//      cursor's statement (rngend) and build nothing.
//   3. Next and previous without a range become key reads from the current
//      record's key: on a unique key "greater" or "less" (modes 6, 8), on a
//      key that is not unique "greater or equal" or "less or equal" (7, 9)
//      with the rows up to the current one passed over (skip).
//   4. The statement: the select list, the join of the link, the key
//      condition at `level` key parts, the filters the generator can write
//      (a filter it cannot write is tested on each row instead), the order
//      of the key and the lock clause.
//   5. Fetch until a row passes the filters (and the skip); when a level
//      gives no row, retry with one key part fewer.
//   6. An "equal" read (modes 5, 7, 9) compares the found row with the
//      asked values: a difference is "no such key" or "not equal".
int drv_read(int h, int keyword, int parts, int modeword, const uint8_t *img, const char *origin, int link)
{
    ora_tab *t = sqg_tab_of(h, "drv_read");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    int key = keyword & 0xFF, mode = modeword & RD_MODE;
    if (key != 0 && !sqg_haskey(g, key))
        return seterr(SQG_E_KEY, t->name);
    if (mode > 9)
        return seterr(E_BADARG, "drv_read");
    if (link < 0 || link > 8 || (link && !g->lnk[link].n))
        return seterr(E_BADARG, "drv_read");
    ora_rdctx *ctx = nullptr;
    int32_t joined[8] = {};
    if (link) {
        t->ctx.nlinked = g->lnk[link].n;
        for (int k = 0; k < t->ctx.nlinked; k++)
            t->ctx.linked[k] = joined[k] = g->lnk[link].tab[k];
        ctx = &t->ctx;
    }
    fsrlnkset(&g->fa, link ? joined : nullptr);
    // The process calls of the link's filters are loaded and prepared.
    if (int r = fsrprcrun(&g->fa, link); r < 0)
        return r;
    int kparts = key ? g->key[key].nparts : 1;
    if (parts > kparts)
        return seterr(SQG_E_KEY, t->name);
    if (modeword & RD_RANGE) {
        // Next and previous continue the key range; without one on this
        // key there is nothing to continue.
        if (mode != 2 && mode != 3)
            return seterr(E_BADARG, "drv_read");
        if (g->st1 < 0 || g->st1 != key)
            return RS_END;
        return rngend(t, g, meta_fetch(h, CK_FOR));
    }
    // A read through the column selection lists its columns, for this read
    // only.
    struct selread {
        sqg_tab *g;
        ~selread() { g->seluse[0] = 0; }
    } selread_{g};
    g->seluse[0] = sqg_seluse(h, link, modeword);
    if (g->seluse[0] && !ctx) {
        t->ctx.nlinked = 0;
        ctx = &t->ctx;
    }
    if (mode >= 5 && !img)
        return seterr(SQG_E_KEY, t->name);
    if (mode >= 2 && mode != 4 && key == 0)
        return seterr(SQG_E_KEY, t->name);
    int rmode = mode;
    bool skip = false;
    uint8_t cur[SQG_IMGMAX + 1];
    if (mode == 2 || mode == 3) {
        if (key == 0)
            return seterr(SQG_E_KEY, t->name);
        int r = sqg_keyimg(h, key, parts, cur, sizeof cur);
        if (r < 0)
            return r;
        img = cur;
        if (g->key[key].unique)
            rmode = mode == 2 ? 6 : 8;
        else {
            rmode = mode == 2 ? 7 : 9;
            skip = true;
        }
    }
    if (mode == 4)
        key = 0;
    int r;
    if (g->st0 != key) {
        if ((r = cur_ops.close(h, CK_READ, 1)) < 0 || (r = cur_ops.open(h, CK_READ, 0)) < 0)
            return r;
        g->st0 = key;
    }
    int level = rmode >= 6 ? (parts ? parts : kparts) : 0;
    if (rmode >= 6 && level > img[0])
        level = img[0];
    int desc = modeflags[rmode] & 1;
    bool metrowid = false;
    sqtext sql;
    col_item *binds[SQG_KEYBINDS + SQG_FLTBINDS + 2];
    for (;;) {
        sql.clear();
        varstr_clear(&g->area);
        int nb = 0, where = 0, fitems = 0;
        binds[0] = nullptr;
        if ((r = sql_select(&sql.v, h, modeword, keyword, desc, link, origin, 0)) < 0)
            return r;
        if (link) {
            sqg_bindctx jc{binds, nb, SQG_KEYBINDS + SQG_FLTBINDS, 0};
            if ((r = sql_joinwhere(&sql.v, h, link, &jc, &where)) < 0)
                return r;
            nb = jc.nb;
            fitems = jc.nitems;
        }
        if (rmode == 4) {
            if ((r = sql_hooks.rowidcond(&sql.v, binds, &nb, h, &g->bitem[0], 0)) < 0)
                return r;
            g->st0 = 0;
        } else if (rmode >= 5) {
            if ((r = sqg_keycond(&sql.v, h, key, parts, rmode, -1, img, 0, binds, &nb, &where, level,
                                 &fitems)) < 0)
                return r;
        }
        {
            // A filter that cannot be written leaves the statement as it was:
            // the rows are tested here anyway.
            uint16_t len = sql.v.length;
            sqg_bindctx bc{binds, nb, SQG_KEYBINDS + SQG_FLTBINDS, fitems};
            if (sqg_fltwhere(&sql.v, h, &bc, &where, link) < 0) {
                clrerr();
                sql.v.length = len;
                sql.v.text[len] = 0;
                binds[nb] = nullptr;
            } else {
                nb = bc.nb;
                fitems = bc.nitems;
            }
        }
        sqg_bindctx oc{binds, nb, SQG_KEYBINDS + SQG_FLTBINDS, fitems};
        if (rmode != 4 && (r = sqg_orderby(&sql.v, h, key, desc, &oc)) < 0)
            return r;
        nb = oc.nb;
        if ((modeword & RD_LOCK) && (r = sql_hooks.lockclause(&sql.v, 17)) < 0)
            return r;
        if (sql.rc < 0)
            return sql.rc;
        if ((r = sql_hooks.store(binds, nb)) < 0)
            return r;
        r = cur_ops.read(h, sql.c(), sql.len(), binds, ctx, CK_READ);
        // Rows failing the filters are passed over; so are, for next and
        // previous on a key that is not unique, the rows sharing the current
        // record's key up to the current record itself.
        while (r == 0) {
            int pass = sqg_flttest(h, link);
            if (pass < 0) {
                r = pass;
                break;
            }
            if (!pass && rmode == 4) {
                r = RS_END;
                break;
            }
            bool next = !pass;
            if (pass && skip) {
                uint8_t now[SQG_IMGMAX + 1];
                int n = sqg_keyimg(h, key, parts, now, sizeof now);
                if (n < 0)
                    return n;
                if (std::memcmp(now, cur, size_t(n)) == 0 && !(!parts && metrowid)) {
                    if (!parts && !(t->flags & TF_VIEW) && sql_hooks.rowidcmp(t) == 0)
                        metrowid = true;
                    next = true;
                } else {
                    skip = false;
                }
            }
            if (!next)
                break;
            r = cur_ops.fetch(h, ctx, CK_READ);
        }
        // The statement of this level has no (further) row: the next one
        // with one key part fewer, whether its rows were passed over or none
        // came back.
        if (r == RS_END && level > 1) {
            level--;
            if ((r = cur_ops.close(h, CK_READ, 1)) < 0 || (r = cur_ops.open(h, CK_READ, 0)) < 0)
                return r;
            continue;
        }
        break;
    }
    if (r == 0 && (mode == 5 || mode == 7 || mode == 9)) {
        // The found row against the asked values, which the key condition
        // placed in record form in the scratch image.
        int a = parts ? parts : kparts;
        if (img[0] < a)
            a = img[0];
        for (int i = 0; i < a; i++) {
            const sqg_part &p = g->key[key].p[i];
            bool differs;
            if (p.expr) {
                val_rec now{}, want{};
                int c = 0;
                int e = evafsr(&now, p.prog, p.expr);
                if (e >= 0)
                    e = ld_val(&want, g->xval[0][i], p.kind, p.len, 0);
                if (e >= 0)
                    e = valcmp(&now, &want, &c);
                cst_freetmp(&now);
                cst_freetmp(&want);
                if (e < 0)
                    return e;
                differs = c != 0;
            } else {
                const ora_fld &f = t->flds[p.fld];
                differs = std::memcmp(partaddr(g->img[0], f, p.elem), partaddr(t->rec, f, p.elem),
                                      size_t(esize(f))) != 0;
            }
            if (differs) {
                r = mode == 5 ? RS_NOKEY : RS_NOTEQ;
                break;
            }
        }
    }
    if (r < 0 || r == RS_LOCKED || r == RS_DUP) {
        g->st0 = -1;
        cur_ops.close(h, CK_READ, 1);
        return r;
    }
    if ((mode == 2 || mode == 3) && r == RS_NOKEY)
        r = RS_END;
    if (mode == 5 && r == RS_END)
        r = RS_NOKEY;
    if ((r == RS_FOUND || r == RS_NOTEQ) && !(t->flags & TF_VIEW)) {
        int s = sql_hooks.rowidtxt(t);
        if (s < 0)
            return s;
    }
    if (r == RS_FOUND || r == RS_NOTEQ)
        g->selrec = g->seluse[0] == 1;
    return r;
}

namespace {

// The read context of the range: the joined tables of its link, whose
// handles the filter tests see too, and the columns of its selection; null
// with neither.
ora_rdctx *rngctx(sqg_tab *g)
{
    int32_t joined[8] = {};
    for (int k = 0; g->rlink && k < g->rctx.nlinked && k < 8; k++)
        joined[k] = g->rctx.linked[k];
    fsrlnkset(&g->fa, g->rlink ? joined : nullptr);
    return g->rlink || g->seluse[1] ? &g->rctx : nullptr;
}

// Builds and runs the range's current step on the range cursor.
int rngstep(ora_tab *t, sqg_tab *g)
{
    int h = t->handle, key = g->st1, r;
    sqtext sql;
    col_item *binds[2 * SQG_KEYBINDS + SQG_FLTBINDS + 2] = {};
    int nb = 0, where = 0, fitems = 0;
    varstr_clear(&g->area);
    if (g->rlink)
        t->ctx = g->rctx; // the table list and hints name the range's joined tables
    if ((r = sql_select(&sql.v, h, g->rmode | RD_RANGE, key, 0, g->rlink, g->rorigin, g->rrows)) < 0)
        return r;
    if (g->rlink) {
        sqg_bindctx jc{binds, nb, 2 * SQG_KEYBINDS + SQG_FLTBINDS, 0};
        if ((r = sql_joinwhere(&sql.v, h, g->rlink, &jc, &where)) < 0)
            return r;
        nb = jc.nb;
        fitems = jc.nitems;
    }
    if (g->nsteps > 0 && key > 0) {
        int l = g->L[g->step], u = g->U[g->step];
        if (l == 17) {
            // Equality over the whole key.
            const sqg_key &k = g->key[key];
            int a = g->rparts ? g->rparts : k.nparts;
            if (g->lo[0] < a)
                a = g->lo[0];
            if ((r = fillimg(t, g, k, g->lo, 0, a)) < 0)
                return r;
            sql << (where ? "\nAnd ( " : "\nWhere ( ");
            for (int i = 0; i < a && sql.rc >= 0; i++) {
                if (i)
                    sql << " And ";
                sqg_bindctx pc{binds, nb, SQG_KEYBINDS, fitems};
                if ((r = coltext(&sql.v, t, k.p[i], &pc)) < 0)
                    return r;
                nb = pc.nb;
                fitems = pc.nitems;
                if ((r = bindpart(t, g, k, i, 0, binds, &nb)) < 0 || (r = varstr_cat(&sql.v, " =")) < 0 ||
                    (r = sql_hooks.bindmark(&sql.v, nb - 1)) < 0)
                    return r;
            }
            sql << ") ";
            where = 1;
        } else {
            if (l > 0 && (r = sqg_keycond(&sql.v, h, key, g->rparts, g->rlomode, -1, g->lo, 0, binds, &nb,
                                          &where, l, &fitems)) < 0)
                return r;
            if (u > 0 && (r = sqg_keycond(&sql.v, h, key, g->rparts, g->rhimode, -1, g->hi, 1, binds, &nb,
                                          &where, u, &fitems)) < 0)
                return r;
        }
    }
    sqg_bindctx bc{binds, nb, 2 * SQG_KEYBINDS + SQG_FLTBINDS, fitems};
    if ((r = sqg_fltwhere(&sql.v, h, &bc, &where, g->rlink)) < 0)
        return r;
    if ((r = sqg_orderby(&sql.v, h, key, 0, &bc)) < 0)
        return r;
    nb = bc.nb;
    if ((g->rmode & RD_LOCK) && (r = sql_hooks.lockclause(&sql.v, 9)) < 0)
        return r;
    if (sql.rc < 0)
        return sql.rc;
    if ((r = sql_hooks.store(binds, nb)) < 0)
        return r;
    return cur_ops.read(h, sql.c(), sql.len(), binds, rngctx(g), CK_FOR);
}

// Runs steps from the current one until one gives a row.
int rngrun(ora_tab *t, sqg_tab *g)
{
    int r = rngstep(t, g);
    while (r > 1 && g->step + 1 < g->nsteps) {
        g->step++;
        r = rngstep(t, g);
    }
    return r;
}

// Passes over the rows failing the filters; frees the range at its end.
int rngend(ora_tab *t, sqg_tab *g, int r)
{
    while (r == 0 || r == RS_NOTEQ) {
        rngctx(g);
        int pass = sqg_flttest(t->handle, g->rlink);
        if (pass < 0) {
            r = pass;
            break;
        }
        if (pass)
            break;
        r = meta_fetch(t->handle, CK_FOR);
    }
    if (r < 0 || r > RS_NOTEQ) {
        g->st1 = -1;
        g->seluse[1] = 0;
        cur_ops.close(t->handle, CK_FOR, 1);
        return r == RS_NOKEY ? RS_END : r;
    }
    // A view and a client's select have no row identifiers.
    if (r != RS_LOCKED && !(t->flags & (TF_VIEW | TF_CLIENTSQL))) {
        int s = sql_hooks.rowidtxt(t);
        if (s < 0)
            return s;
    }
    if (r != RS_LOCKED)
        g->selrec = g->seluse[1] == 1;
    return r;
}

} // namespace

int meta_fetch(int h, int kind)
{
    if (kind == CK_READ)
        return cur_ops.fetch(h, nullptr, CK_READ);
    if (kind != CK_FOR)
        return seterr(E_BADARG, "meta_fetch");
    ora_tab *t = sqg_tab_of(h, "meta_fetch");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    int r = cur_ops.fetch(h, rngctx(g), CK_FOR);
    if (r == RS_END && g->step + 1 < g->nsteps) {
        g->step++;
        r = rngrun(t, g);
    }
    return r;
}

namespace {

// Compares the images a and b part by part over their common parts: -1, 0
// or 1, or an error below -1.
int imgcmp(const uint8_t *a, const uint8_t *b)
{
    int n = a[0] < b[0] ? a[0] : b[0];
    int pa = 1, pb = 1;
    for (int i = 0; i < n; i++) {
        int sa = typsize(pk_kind(a[pa]), a[pa + 1]), sb = typsize(pk_kind(b[pb]), b[pb + 1]);
        if (sa <= 0 || sb <= 0 || pa + 2 + sa > SQG_IMGMAX || pb + 2 + sb > SQG_IMGMAX)
            return seterr(E_BADARG, "sqlCanKeyQry");
        val_rec x{}, y{};
        int c = 0;
        int r = upk_val(&x, a + pa, 0);
        if (r >= 0)
            r = upk_val(&y, b + pb, 0);
        if (r >= 0)
            r = valcmp(&x, &y, &c);
        cst_freetmp(&x);
        cst_freetmp(&y);
        if (r < 0)
            return r;
        if (c != 0)
            return c < 0 ? -1 : 1;
        pa += 2 + sa;
        pb += 2 + sb;
    }
    return 0;
}

} // namespace

int sqlCanKeyQry(int h, int key, uint8_t *modes, uint8_t *lo, uint8_t *hi, int link)
{
    sqg_tab *g = sqg_get(h);
    if (!g)
        return seterr(E_BADARG, "sqlCanKeyQry");
    lo[0] = hi[0] = 0;
    modes[0] = 7;
    modes[1] = 9;
    bool haslo = false, hashi = false;
    for (int k = 0; k < FSR_NFLT; k++) {
        const fsr_flt &f = g->fa.flt[k];
        if (!f.prog || (g->fa.fltown[k] != 0 && g->fa.fltown[k] != link))
            continue;
        prg_obj *p = f.prog;
        int steps = 0;
        for (int n = f.keycmp; n != 0; n = prg_exp(p, n)->w[5]) {
            if (!fsrnodeok(p, n) || ++steps > p->t_exp.count)
                return seterr(E_BADARG, "sqlCanKeyQry");
            const prg_node *c = prg_exp(p, n);
            int part = fsrnodeok(p, c->w[4]) ? prg_exp(p, c->w[4])->w[2] : 0;
            int flags = fsrmodeflags(c->w[2]);
            if (part != key || flags == (FSR_KEYVAL | FSR_EQUAL))
                break;
            bool upper;
            if (flags == (FSR_KEYVAL | FSR_LESS) || flags == (FSR_KEYVAL | FSR_LESS | FSR_EQUAL))
                upper = true;
            else if (flags == (FSR_KEYVAL | FSR_GREATER) || flags == (FSR_KEYVAL | FSR_GREATER | FSR_EQUAL))
                upper = false;
            else
                return seterr(E_BADARG, "sqlCanKeyQry");
            bool strict = !(flags & FSR_EQUAL);
            uint8_t img[FSR_IMGBUF];
            int r = fsrvallst(img, p, c->w[3]);
            if (r < 0)
                return r;
            if (img[0] == 0)
                continue;
            uint8_t *cur = upper ? hi : lo;
            bool &has = upper ? hashi : haslo;
            uint8_t &mode = modes[upper ? 1 : 0];
            bool take = !has;
            if (has) {
                int cmp = imgcmp(img, cur);
                if (cmp < -1)
                    return cmp;
                // Smaller for an upper bound, larger for a lower one; at equal
                // values a strict bound wins over an inclusive one.
                take = upper ? cmp < 0 : cmp > 0;
                if (cmp == 0 && strict && mode == (upper ? 9 : 7))
                    take = true;
            }
            if (!take)
                continue;
            std::memcpy(cur, img, FSR_IMGMAX);
            has = true;
            mode = uint8_t(upper ? (strict ? 8 : 9) : (strict ? 6 : 7));
        }
    }
    return 0;
}

int drv_readkey(int h, int keyword, int parts, const uint8_t *lo, const uint8_t *hi, int modeword, int rows,
                const char *origin, int link)
{
    ora_tab *t = sqg_tab_of(h, "drv_readkey");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    int key = keyword & 0xFF, r;
    if (key != 0 && !sqg_haskey(g, key))
        return seterr(SQG_E_KEY, t->name);
    int kparts = key ? g->key[key].nparts : 0;
    if (parts > kparts)
        return seterr(SQG_E_KEY, t->name);
    if (link < 0 || link > 8 || (link && !g->lnk[link].n))
        return seterr(E_BADARG, "drv_readkey");
    // A range read lists its column selection (the link's for a link)
    // whenever it has one.
    g->seluse[1] = g->sel[link].ntab ? link + 1 : 0;
    g->rctx.nlinked = 0;
    if (t->flags & TF_CLIENTSQL) {
        r = cur_ops.sqlfirst(h, CK_FOR, 0);
        if (r == RS_FOUND || r == RS_NOTEQ)
            g->selrec = g->seluse[1] == 1;
        return r == RS_NOKEY ? RS_END : r;
    }
    if ((r = cur_ops.close(h, CK_FOR, 1)) < 0 || (r = cur_ops.open(h, CK_FOR, rows)) < 0)
        return r;
    g->rlink = link;
    g->rctx = ora_rdctx{};
    g->rctx.nlinked = link ? g->lnk[link].n : 0;
    for (int k = 0; k < g->rctx.nlinked; k++)
        g->rctx.linked[k] = g->lnk[link].tab[k];
    g->st1 = key;
    g->rparts = parts;
    g->rmode = modeword & ~RD_RANGE & ~RD_MODE;
    g->rrows = rows;
    ora_fmt(g->rorigin, sizeof g->rorigin, "%s", origin ? origin : "");
    std::memset(g->lo, 0, sizeof g->lo);
    std::memset(g->hi, 0, sizeof g->hi);
    if (lo)
        std::memcpy(g->lo, lo, SQG_IMGMAX);
    if (hi)
        std::memcpy(g->hi, hi, SQG_IMGMAX);
    g->rlomode = 7;
    g->rhimode = 9;
    if (key > 0 && g->lo[0] == 0 && g->hi[0] == 0) {
        // No bounds given: those the filters imply.
        uint8_t modes[2];
        if ((r = sqlCanKeyQry(h, key, modes, g->lo, g->hi, link)) < 0)
            return r;
        g->rlomode = modes[0];
        g->rhimode = modes[1];
    }
    g->step = 0;
    g->nsteps = 0;
    if (key > 0 && (r = sqg_rngsteps(g->lo, g->hi, parts ? parts : kparts, g->L, g->U, &g->nsteps)) < 0)
        return r;
    rngctx(g);
    if ((r = fsrprcrun(&g->fa, link)) < 0)
        return r;
    r = rngrun(t, g);
    return rngend(t, g, r);
}

int drv_link(int h, prg_obj *p, int n, const int *tabs, const int *keys, const int *nodes,
             const uint8_t *outer)
{
    sqg_tab *g = sqg_get(h);
    if (!g || !p)
        return seterr(E_BADARG, "drv_link");
    if (n < 1 || n > 8)
        return seterr(E_NOMEM, "drv_link");
    int l = 1;
    while (l <= 8 && g->lnk[l].n)
        l++;
    if (l > 8)
        return seterr(E_NOMEM, "drv_link");
    for (int k = 0; k < n; k++) {
        sqg_tab *jg = sqg_get(tabs[k]);
        if (!jg || tabs[k] == h)
            return seterr(E_BADARG, "drv_link");
        if (!sqg_haskey(jg, keys[k]))
            return seterr(SQG_E_KEY, "drv_link");
        if (nodes[k] && !fsrnodeok(p, nodes[k]))
            return seterr(E_BADARG, "drv_link");
    }
    sqg_link &x = g->lnk[l];
    x = sqg_link{};
    x.n = n;
    for (int k = 0; k < n; k++) {
        x.tab[k] = tabs[k];
        x.key[k] = keys[k];
        x.node[k] = nodes[k];
        x.outer[k] = outer && outer[k] ? 1 : 0;
    }
    x.obj = p;
    return l;
}

int drv_unlink(int h, int l)
{
    if (l == 0)
        return 0;
    sqg_tab *g = sqg_get(h);
    if (!g || l < 1 || l > 8 || !g->lnk[l].n)
        return seterr(E_BADARG, "drv_unlink");
    int r = fsrfreeown(&g->fa, l);
    int d = drv_dlsel(h, l);
    if (r >= 0 && d < 0)
        r = d;
    prg_obj *o = g->lnk[l].obj;
    g->lnk[l] = sqg_link{};
    d = fsrobjdrop(&g->fa, o);
    if (r >= 0 && d < 0)
        r = d;
    // No statement built for the link is used again.
    cur_ops.close(h, CK_READ, 1);
    cur_ops.close(h, CK_FOR, 1);
    g->st0 = g->st1 = -1;
    if (g->rlink == l) {
        g->rlink = 0;
        g->rctx = ora_rdctx{};
    }
    return r;
}

namespace {

bool strkind(int k) { return k == K_STR8 || k == K_STR8Z; }

} // namespace

int sqlKeyAnalyse(int *kind, int *len, prg_obj *p, int node)
{
    if (!p || !fsrnodeok(p, node))
        return seterr(E_BADARG, "sqlKeyAnalyse");
    if (recur_depth() >= EVAL_MAXDEPTH)
        return seterr(E_BADARG, "sqlKeyAnalyse");
    recur_guard guard;
    const prg_node n = *prg_exp(p, node);
    int code = n.w[0];
    *len = 0;
    switch (code) {
    case EV_OR:
    case EV_XOR:
    case EV_AND:
    case EV_GT:
    case EV_GE:
    case EV_LT:
    case EV_LE:
    case EV_EQ:
    case EV_NE: *kind = K_BYTE; return 0;
    case EV_POW:
    case EV_POW2:
    case F_VAL:
    case F_MIN:
    case F_MAX:
    case F_SUM:
    case F_PRD:
    case F_AVG: *kind = K_DEC; return 0;
    case F_NUMS: *kind = K_STR8; return 0;
    case N_LDINT: *kind = K_INT; return 0;
    case N_LDDCB: *kind = K_DEC; return 0;
    case N_LDDATE:
        *kind = K_DATE;
        *len = 3;
        return 0;
    case N_LDSTR:
    case N_LDSTU: {
        val_rec v{};
        int r = evafsr(&v, p, node);
        if (r >= 0 && v.kind == K_STR && v.text)
            *len = wvarstr_len(v.text);
        cst_freetmp(&v);
        if (r < 0)
            return r;
        *kind = code == N_LDSTR ? K_STR8 : K_WSTR;
        return 0;
    }
    case N_FIELD:
        *kind = n.w[1];
        *len = n.w[1] == K_STR8 || n.w[1] == K_STR8Z || n.w[1] == K_WSTR || n.w[1] == K_DATE ? n.w[4] : 0;
        return 0;
    case F_ABS:
    case F_INT:
    case F_AR2:
    case F_TOUPPER:
    case F_TOLOWER:
    case F_CTRANS: return sqlKeyAnalyse(kind, len, p, n.w[3]);
    case EV_ADD:
    case EV_SUB:
    case EV_MUL:
    case EV_DIV: {
        int lk, ll, rk, rl, r;
        if ((r = sqlKeyAnalyse(&lk, &ll, p, n.w[3])) < 0 || (r = sqlKeyAnalyse(&rk, &rl, p, n.w[4])) < 0)
            return r;
        bool addsub = code == EV_ADD || code == EV_SUB;
        auto num = [](int k) { return k == K_BYTE || k == K_SHORT ? K_INT : k == K_FLOAT ? K_DBL : k; };
        int a = num(lk), b = num(rk);
        if (a == K_DBL || b == K_DBL)
            *kind = K_DBL;
        else if (a == K_DEC || b == K_DEC)
            *kind = K_DEC;
        else if (a == K_INT && b == K_INT)
            *kind = addsub ? K_INT : K_DEC;
        else if (addsub && strkind(lk) && strkind(rk)) {
            *kind = K_STR8Z;
            *len = ll + rl + (code == EV_SUB ? 1 : 0);
            if (*len > 255)
                *len = 255;
        } else if (addsub && ((a == K_DATE && b == K_INT) || (code == EV_ADD && a == K_INT && b == K_DATE))) {
            *kind = K_DATE;
            *len = 3;
        } else if (code == EV_SUB && a == K_DATE && b == K_DATE)
            *kind = K_INT;
        else
            return seterr(E_KIND, "sqlKeyAnalyse");
        return 0;
    }
    default: return seterr(E_NOTSUP, "sqlKeyAnalyse");
    }
}

int drv_defkey(int h, prg_obj *p, const uint8_t *defs, int n, int owner, uint8_t *parts)
{
    ora_tab *t = sqg_tab_of(h, "drv_defkey");
    if (!t)
        return -errlast();
    if (!p || n < 1 || n > SQG_NKEY)
        return seterr(E_BADARG, "drv_defkey");
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    fsr_area &a = g->fa;
    uint16_t heads[SQG_NKEY];
    for (int i = 0; i < n; i++)
        heads[i] = defs[i];
    // This table's fields may come with its handle alone or with the
    // channel too: written one way, so that a key over the columns of a
    // dictionary key shares its part.
    for (int k = 1; k <= p->t_exp.count; k++) {
        prg_node *e = prg_exp(p, k);
        if (e->w[0] == N_FIELD && (e->w[2] & 0xFF) == h)
            e->w[2] = uint16_t(drv_tabword(ora_s().chan, h));
    }
    int16_t got[SQG_NKEY] = {};
    int key = fsrkeydef(&a, p, heads, n, owner, got);
    if (key < 0)
        return key;
    // The parts the new key owns become keys of the generator: a part
    // sharing a dictionary part (the other way round, or a prefix of it)
    // is that key's columns; a part of its own names its columns.
    sqg_key made[SQG_NKEY];
    int r = 0;
    for (int i = 0; i < n && r >= 0; i++) {
        int part = got[i];
        if (part < 1 || part > SQG_NKEY) {
            r = seterr(E_BADARG, "drv_defkey");
            break;
        }
        if (a.powner[part] != key)
            continue;
        if (a.pfirst[part] == 0) {
            int base = a.palias[part];
            if (!sqg_haskey(g, base)) {
                r = seterr(SQG_E_KEY, "drv_defkey");
                break;
            }
            made[i] = g->key[base];
            made[i].nparts = a.pcount[part] < made[i].nparts ? a.pcount[part] : made[i].nparts;
            made[i].unique = made[i].nparts == g->key[base].nparts ? g->key[base].unique : 0;
            made[i].desc = uint8_t(a.pdesc[part] ? 1 : 0);
        } else {
            r = ownpart(t, p, a.pfirst[part], a.pcount[part], &made[i]);
        }
    }
    if (r < 0) {
        // The key goes; the object stays the caller's, as on any failure.
        a.kprog[key] = nullptr;
        fsrkeydel(&a, key, nullptr);
        return r;
    }
    for (int i = 0; i < n; i++) {
        int part = got[i];
        if (a.powner[part] == key) {
            g->key[part] = made[i];
            if (part > g->nkeys)
                g->nkeys = part;
        }
        parts[i] = uint8_t(part);
    }
    return key;
}

int drv_dropkey(int h, int key)
{
    ora_tab *t = sqg_tab_of(h, "drv_dropkey");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    if (key < 1 || key > FSR_NKEY || g->fa.kparts[key] == 0)
        return seterr(SQG_E_KEY, "drv_dropkey");
    int16_t freed[SQG_NKEY + 1] = {};
    int r = fsrkeydel(&g->fa, key, freed);
    dropparts(t, g, freed);
    return r < 0 ? r : 0;
}
