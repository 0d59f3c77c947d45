// Table descriptions received with the schema requests: a compiled object
// whose node chains (linked through word 5) give the fields, the indexes,
// configuration texts and rights.
//   field node (code 0)    w2 name (string position), w3 length (the
//                          decimal format for kind 303), w4 dimension,
//                          w1 value kind
//   text node (353)        w2 string position (16-bit text)
//   view text              the first node of the field chain: a string
//                          constant (378) or a text node, w2 its position
//   index node (code 0)    w2 name, w3 first part node, w4 the part count
//                          of a unique index (0 otherwise)
//   part node (114)        w2 a field node (336: w3 offset, w4 length,
//                          w1 kind), w3 descending flag
// Every node number, chain and string position is checked before use.
#include <cstring>

#include "runtime/wstr.h"
#include "servers/oracle/sqlint.h"

namespace {

constexpr int MAXCHAIN = 4096;

// The UTF-8 form of the string at position pos, checked to end inside the
// object's string table.
int text(prg_obj *p, int pos, char *out, int size, const char *who)
{
    int n = gc_count(&p->t_stu);
    if (pos < 1 || pos > n)
        return seterr(E_BADARG, who);
    const char16_t *s = prg_stu(p, pos);
    int len = 0;
    while (pos + len <= n && s[len])
        len++;
    if (pos + len > n)
        return seterr(E_BADARG, who);
    int count = 0;
    return wstoutf8(out, s, size, &count) < 0 ? -errlast() : 0;
}

prg_node *at(prg_obj *p, int n, const char *who)
{
    if (!fsrnodeok(p, n)) {
        seterr(E_BADARG, who);
        return nullptr;
    }
    return prg_exp(p, n);
}

// The texts of a chain of text nodes, each followed by a line feed.
int texts(prg_obj *p, int first, sqtext &out, const char *who)
{
    int k = 0;
    for (int n = first; n; k++) {
        prg_node *x = at(p, n, who);
        if (!x || k > MAXCHAIN)
            return x ? seterr(E_BADARG, who) : -errlast();
        if (x->w[0] != N_CFGITEM)
            return seterr(E_BADARG, who);
        char b[1024];
        int r = text(p, x->w[2], b, sizeof b, who);
        if (r < 0)
            return r;
        out << b << "\n";
        n = x->w[5];
    }
    return out.rc;
}

// The fields of a chain; n of them at most.
int fields(prg_obj *p, int first, ora_fld *f, int max)
{
    int k = 0;
    for (int n = first; n; k++) {
        prg_node *x = at(p, n, "sqlfields");
        if (!x)
            return -errlast();
        if (k >= max || x->w[0] != 0)
            return seterr(E_BADARG, "sqlfields");
        f[k] = ora_fld{};
        char name[64];
        int r = text(p, x->w[2], name, sizeof name, "sqlfields");
        if (r < 0)
            return r;
        if (std::strlen(name) > 12 || (r = ora_ident(name)) < 0)
            return r < 0 ? r : seterr(E_BADARG, name);
        std::strcpy(f[k].name, name);
        f[k].lenp = uint8_t(x->w[3]);
        f[k].dim = uint16_t(x->w[4] ? x->w[4] : 1);
        f[k].kind = val_kind(x->w[1]);
        if (f[k].kind == K_DEC)
            f[k].dec = x->w[3]; // the decimal format
        n = x->w[5];
    }
    return k;
}

// The rights chain: the level text, then the folders.
struct rights {
    char level[64];
    char names[64][32];
    const char *ptr[64];
    sqg_rights rg{};
};

int getrights(prg_obj *p, int first, rights &out)
{
    prg_node *x = at(p, first, "gvright");
    if (!x)
        return -errlast();
    if (x->w[0] != N_CFGITEM)
        return seterr(E_BADARG, "gvright");
    int r = text(p, x->w[2], out.level, sizeof out.level, "gvright");
    if (r < 0)
        return r;
    int k = 0;
    for (int n = x->w[5]; n; k++) {
        prg_node *y = at(p, n, "gvright:kvlmother");
        if (!y)
            return -errlast();
        if (y->w[0] != N_CFGITEM || k >= 64)
            return seterr(E_BADARG, "gvright:kvlmother");
        if ((r = text(p, y->w[2], out.names[k], sizeof out.names[k], "gvright:kvlmother")) < 0)
            return r;
        out.ptr[k] = out.names[k];
        n = y->w[5];
    }
    out.rg = sqg_rights{out.level, out.ptr, k};
    return 0;
}

// The indexes of a chain.
int indexes(prg_obj *p, int first, idx_desc *idx, int max)
{
    int k = 0;
    for (int n = first; n; k++) {
        prg_node *x = at(p, n, "ci_ora");
        if (!x)
            return -errlast();
        if (k >= max || x->w[0] != 0)
            return seterr(E_BADARG, "ci_ora");
        idx[k] = idx_desc{};
        char name[64];
        int r = text(p, x->w[2], name, sizeof name, "ci_ora");
        if (r < 0)
            return r;
        if (std::strlen(name) > 12)
            return seterr(E_BADARG, name);
        std::strcpy(idx[k].name, name);
        idx[k].flags = x->w[4] ? 1 : 0;
        int j = 0;
        for (int m = x->w[3]; m; j++) {
            prg_node *part = at(p, m, "ci_ora");
            if (!part)
                return -errlast();
            if (j >= DRV_NIDX || part->w[0] != N_KEYNAME)
                return seterr(SQG_E_KEY, name);
            prg_node *f = at(p, part->w[2], "ci_ora");
            if (!f)
                return -errlast();
            if (f->w[0] != N_FIELD)
                return seterr(SQG_E_KEY, name);
            idx[k].off[j] = f->w[3];
            idx[k].desc[j] = part->w[3] ? 1 : 0;
            m = part->w[5];
        }
        idx[k].nparts = uint8_t(j);
        n = x->w[5];
    }
    return k;
}

} // namespace

int sqg_create(const char *name, const char *copyfrom, prg_obj *p, int fld, int cfg, int rgt, int nfld,
               const char *storage, int nolog)
{
    if (!p)
        return seterr(E_BADARG, "drv_create");
    rights rg;
    int r;
    if ((r = getrights(p, rgt, rg)) < 0)
        return r;
    sqtext cfgtext, view;
    if (cfg && (r = texts(p, cfg, cfgtext, "cmdcfg")) < 0)
        return r;
    // The lines go as one, each ended by a line feed: the last one is
    // written by the creation itself.
    if (cfgtext.len())
        cfgtext.v.text[--cfgtext.v.length] = 0;
    const char *lines[1] = {cfgtext.c()};
    ora_fld f[256];
    sqg_desc d{f, 0, nullptr, cfg ? lines : nullptr, cfg ? 1 : 0};
    if (nfld == 0) {
        prg_node *x = at(p, fld, "drv_create");
        if (!x)
            return -errlast();
        if (x->w[0] != N_LDSTU && x->w[0] != N_CFGITEM)
            return seterr(E_BADARG, "drv_create");
        static char vt[4096];
        if ((r = text(p, x->w[2], vt, sizeof vt, "drv_create")) < 0)
            return r;
        d.viewtext = vt;
    } else {
        int n = fields(p, fld, f, 256);
        if (n < 0)
            return n;
        d.nfld = n;
    }
    return drv_create(name, copyfrom, &d, &rg.rg, storage, nolog);
}

int sqg_call(const char *name, prg_obj *p, int rgt, int nfld)
{
    if (!p)
        return seterr(E_BADARG, "drv_call");
    rights rg;
    char on[256], sch[32], tab[32];
    int r;
    if ((r = getrights(p, rgt, rg)) < 0)
        return r;
    if ((r = ora_oraname(name, on)) < 0 || (r = sqg_split(on, sch, tab)) < 0)
        return r;
    return gvright(sch, tab, &rg.rg, "Call ", 1, nfld > 0);
}

int sqg_crindex(int h, prg_obj *p, int first, const int16_t *cfg, int ncfg, int keepnolog)
{
    if (!p)
        return seterr(E_BADARG, "ci_ora");
    idx_desc idx[DRV_NIDX + 1];
    int n = indexes(p, first, idx, DRV_NIDX + 1);
    if (n < 0)
        return n;
    sqtext lines[DRV_NIDX];
    const char *cl[DRV_NIDX + 1] = {};
    for (int k = 0; k < ncfg && k < DRV_NIDX; k++) {
        lines[k].clear();
        int r;
        if (cfg[k] && (r = texts(p, uint16_t(cfg[k]), lines[k], "cmdcfg")) < 0)
            return r;
        if (cfg[k])
            cl[k] = lines[k].c();
    }
    return drv_crindex(h, idx, n, cl, keepnolog);
}

int sqg_dropidx(int h, prg_obj *p, int first)
{
    if (!p)
        return seterr(E_BADARG, "drv_dropidx");
    // Index nodes, or text nodes naming the indexes: the name is word 2.
    idx_desc idx[DRV_NIDX];
    int k = 0;
    for (int n = first; n; k++) {
        prg_node *x = at(p, n, "drv_dropidx");
        if (!x)
            return -errlast();
        if (k >= DRV_NIDX || (x->w[0] != 0 && x->w[0] != N_CFGITEM))
            return seterr(E_BADARG, "drv_dropidx");
        idx[k] = idx_desc{};
        char name[64];
        int r = text(p, x->w[2], name, sizeof name, "drv_dropidx");
        if (r < 0)
            return r;
        if (std::strlen(name) > 12)
            return seterr(E_BADARG, name);
        std::strcpy(idx[k].name, name);
        n = x->w[5];
    }
    return drv_dropidx(h, idx, k);
}

int sqg_dupchk(int h, prg_obj *p, int first)
{
    ora_tab *t = sqg_tab_of(h, "drv_dupkey");
    if (!t)
        return -errlast();
    if (!p)
        return seterr(E_BADARG, "drv_dupkey");
    idx_desc idx[DRV_NIDX];
    int n = indexes(p, first, idx, DRV_NIDX);
    if (n < 0)
        return n;
    // Each part's length in the stored bytes of the column it starts in (a
    // text part gives characters): a part covering one whole element has
    // the element's size.
    sqg_dupkey keys[DRV_NIDX];
    int m = first;
    for (int k = 0; k < n; k++) {
        prg_node *x = at(p, m, "drv_dupkey");
        if (!x)
            return -errlast();
        keys[k] = sqg_dupkey{idx[k].name, idx[k].nparts, {}, {}};
        int j = 0;
        for (int q = x->w[3]; q && j < SQG_NPART; j++) {
            prg_node *part = at(p, q, "drv_dupkey");
            prg_node *f = part ? at(p, part->w[2], "drv_dupkey") : nullptr;
            if (!f)
                return -errlast();
            uint32_t off = f->w[3], len = uint32_t(typsize(f->w[1], f->w[4]));
            bool textpart = f->w[1] == K_STR8 || f->w[1] == K_STR8Z || f->w[1] == K_WSTR;
            for (int c = 0; c < t->nfld; c++) {
                const ora_fld &fd = t->flds[c];
                uint32_t es = uint32_t(typsize(fd.kind, fd.lenp));
                if (es && off >= fd.off && off < fd.off + es * fd.dim) {
                    if (textpart)
                        len = uint32_t(typsize(fd.kind, f->w[4]));
                    break;
                }
            }
            keys[k].off[j] = off;
            keys[k].len[j] = len;
            q = part->w[5];
        }
        m = x->w[5];
    }
    return drv_dupkey(h, keys, n);
}

int drv_altertab(int h, prg_obj *p, int first)
{
    ora_tab *t = sqg_tab_of(h, "drv_altertab");
    if (!t)
        return -errlast();
    if (!p)
        return seterr(E_BADARG, "drv_altertab");
    ora_fld f[256];
    int n = fields(p, first, f, 256);
    if (n < 0)
        return n;
    if (n > t->nfld)
        return seterr(E_BADARG, "drv_altertab");
    // The added columns, then their empty values: neither step stops the
    // change; the not-NULL constraint decides the result.
    sqtext a;
    a << "Alter table " << t->name << " Add ";
    int r = a.rc < 0 ? a.rc : cd_ora(&a.v, f, n, true, false);
    if (r < 0)
        return r;
    if (cur_ops.execnow(a.c(), a.len(), nullptr, nullptr) != 0)
        clrerr();
    sqtext u;
    u << "Update " << t->name << " Set ";
    col_item *binds[1026];
    int nb = 0;
    for (int k = t->nfld - n; k < t->nfld && u.rc >= 0; k++) {
        const ora_fld &fd = t->flds[k];
        int es = typsize(fd.kind, fd.lenp);
        for (int e = 0; e < (fd.dim ? fd.dim : 1) && nb < 1024; e++) {
            char col[ORA_COLNAME + 1];
            if ((r = sql_colname(fd, e, col)) < 0)
                return r;
            u << (nb ? ", " : "") << col << " =";
            if (u.rc >= 0 && (r = sql_hooks.bindmark(&u.v, nb)) < 0)
                return r;
            std::memset(t->rec + fd.off + size_t(e) * size_t(es), 0, size_t(es));
            binds[nb++] = &t->items[fd.first + e];
        }
    }
    binds[nb] = nullptr;
    if (u.rc < 0)
        return u.rc;
    if (nb && ((r = sql_hooks.store(binds, nb)) < 0 || cur_ops.execnow(u.c(), u.len(), binds, nullptr) != 0))
        clrerr();
    sqtext m;
    m << "Alter Table " << t->name << " Modify ";
    if (m.rc < 0)
        return m.rc;
    if ((r = cd_ora(&m.v, f, n, false, true)) <= 0)
        return r;
    return cur_ops.execnow(m.c(), m.len(), nullptr, nullptr);
}
