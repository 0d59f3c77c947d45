// The two classes of an open table (its record, kind letter F; its
// variables, kind letter G) and the system variables indexed by table
// number.
#include "engine/data/tabcls.h"

#include <cstring>

#include "engine/data/otab.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "runtime/err.h"
#include "runtime/val.h"

namespace {

// The index a variable of the variable class is read with: 0 for a scalar,
// else the one subscript made 0-based; more than one, or a negative one,
// is error 8.
int subscript(var_desc *d, const int16_t *idx, int n, int *out)
{
    *out = 0;
    if (n == 0)
        return 0;
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
    give_vrange(d, sizes, lowers, 1);
    if (n > 1 || idx[0] < lowers[0] || idx[0] - lowers[0] >= sizes[0])
        return seterr(E_INDEX, d->name);
    *out = idx[0] - lowers[0];
    return 0;
}

// The table whose variable class holds d.
tab_desc *table_of(var_desc *d, int *n)
{
    *n = tab_byclass(d->cls);
    tab_desc *t = nullptr;
    return *n > 0 && tab_get(*n, &t) == 0 ? t : nullptr;
}

int keylen(const tab_idx &x)
{
    int n = 4;
    if (x.flags == 0)
        n += 2;
    else if (x.flags == 2)
        n += 4;
    bool text = false;
    for (int j = 0; j < x.nparts; j++) {
        const tab_part &p = x.part[j];
        if (p.kind == K_STR8 || p.kind == K_STR8Z) {
            n += p.len;
            text = true;
        } else {
            n += typsize(p.kind, p.len);
            if (p.kind == K_DATE)
                text = true;
        }
    }
    return n + (text ? 2 : 0);
}

// Read-only and settable variables of the variable class, by keyword (the
// access form of the variable layer: a write passes its value in v and a
// scratch record in set; a clear passes neither).
template <int KW> int io_tabvar(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    int tn;
    tab_desc *t = table_of(d, &tn);
    if (!t)
        return seterr(E_NOTFOUND, d->name);
    int i;
    int r = subscript(d, idx, n, &i);
    if (r < 0)
        return r;
    bool settable = KW == SV_CURRIND || KW == SV_CURRLEN;
    if (set && !settable)
        return seterr(E_READONLY, d->name);
    if (!v) { // clearing
        if (!settable)
            return seterr(E_READONLY, d->name);
        if (KW == SV_CURRIND)
            t->curidx = 0;
        else
            t->curparts = 0;
        return 0;
    }
    if (set) {
        int32_t x = 0;
        if ((r = val_storable(v, K_INT, d->name)) < 0 || (r = exintg(v, &x)) < 0)
            return r;
        int max =
            KW == SV_CURRIND ? t->nact : (t->curidx && t->act[t->curidx] ? t->act[t->curidx]->nparts : 0);
        if (x < 0 || x > max)
            return seterr(E_VALUE, d->name);
        for (int k = 0; k < 8; k++) {
            tab_desc *l = nullptr;
            if (t->linkslot[k] && tab_get(t->linkslot[k], &l) == 0)
                (KW == SV_CURRIND ? l->curidx : l->curparts) = uint8_t(x);
        }
        (KW == SV_CURRIND ? t->curidx : t->curparts) = uint8_t(x);
        return 0;
    }
    switch (KW) {
    case SV_KEYNAME: return cst_settext8(v, t->act[i + 1] ? t->act[i + 1]->name : "");
    case SV_KEYUNIQ: cst_setint(v, t->act[i + 1] ? t->act[i + 1]->flags : 0); return 0;
    case SV_KEYLEN: cst_setint(v, t->act[i + 1] ? keylen(*t->act[i + 1]) : 0); return 0;
    case SV_KVLFNAME: return cst_settext8(v, i < t->nfld ? t->fld[i].name : "");
    case SV_FILENUME: cst_setint(v, tab_srvhdl(tn)); return 0;
    case SV_NBZON: cst_setint(v, t->nfld); return 0;
    case SV_NBIND: cst_setint(v, t->nact); return 0;
    case SV_CURRIND: cst_setint(v, t->curidx); return 0;
    case SV_CURRLEN: cst_setint(v, t->curparts); return 0;
    case SV_TAIREC: cst_setint(v, t->reclen); return 0;
    default: return seterr(E_BADARG, d->name);
    }
}

// Variables indexed by table number: a free slot reads as empty or zero.
template <int KW> int io_bytable(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v || set)
        return seterr(E_READONLY, d->name);
    int i = 0;
    int r = subscript(d, idx, n, &i);
    if (r < 0)
        return r;
    tab_desc *t = nullptr;
    if (!(i >= 1 && tab_isopen(i) && tab_get(i, &t) == 0))
        t = nullptr;
    switch (KW) {
    case SV_FILENAME: return cst_settext8(v, t ? t->path : "");
    case SV_FILEABRE: return cst_settext8(v, t ? t->abbr : "");
    case SV_FILENUME: cst_setint(v, t ? tab_srvhdl(i) : 0); return 0;
    default: {
        uint8_t *buf;
        int32_t len = 0;
        if (t)
            tab_recbuf(i, &buf, &len);
        cst_setint(v, len);
        return 0;
    }
    }
}

} // namespace

int tab_mkclasses(tab_desc *d)
{
    // A failed allocation frees the table's pool, d included: after each
    // step the pool is checked before d is touched again.
    pool_hdl pool = d->pool;
    auto gone = [pool] { return !kvg_index(pool); };
    int rc = clscreate(pool, d->abbr, CK_F, d->reclen + 1, d->nfld ? d->nfld : 1, 0);
    if (gone())
        return -E_NOMEM;
    if (rc <= 0)
        return rc < 0 ? rc : seterr(E_NOMEM, "clscreate");
    d->recclass = uint16_t(rc);
    class_desc *cd = clsget(rc);
    d->rec = cd->data;
    for (int i = 0; i < d->nfld; i++) {
        const fld_desc &f = d->fld[i];
        int r = varextern(rc, f.name, f.kind, f.elen, f.dim, d->rec + f.offset,
                          f.kind == K_BCD ? io_ibm : nullptr);
        if (gone())
            return -E_NOMEM;
        if (r < 0)
            return r;
    }
    int vc = clscreate(pool, d->abbr, CK_G, 0, 16, 1);
    if (gone())
        return -E_NOMEM;
    if (vc <= 0)
        return vc < 0 ? vc : seterr(E_NOMEM, "clscreate");
    d->varclass = uint16_t(vc);
    struct {
        int kw, kind, len, count;
        var_access fn;
    } vars[] = {
        {SV_KEYNAME, K_STR8, 13, d->nidx, io_tabvar<SV_KEYNAME>},
        {SV_KEYUNIQ, K_SHORT, 0, d->nidx, io_tabvar<SV_KEYUNIQ>},
        {SV_KEYLEN, K_SHORT, 0, d->nidx, io_tabvar<SV_KEYLEN>},
        {SV_KVLFNAME, K_STR8, 13, d->nfld, io_tabvar<SV_KVLFNAME>},
        {SV_FILENUME, K_SHORT, 0, 1, io_tabvar<SV_FILENUME>},
        {SV_NBZON, K_SHORT, 0, 1, io_tabvar<SV_NBZON>},
        {SV_NBIND, K_SHORT, 0, 1, io_tabvar<SV_NBIND>},
        {SV_CURRIND, K_SHORT, 0, 1, io_tabvar<SV_CURRIND>},
        {SV_CURRLEN, K_SHORT, 0, 1, io_tabvar<SV_CURRLEN>},
        {SV_TAIREC, K_INT, 0, 1, io_tabvar<SV_TAIREC>},
    };
    for (auto &v : vars) {
        if (v.count == 0)
            continue; // the index variables only with indexes
        int r = varextern(vc, kwcode(KW_SYSV, v.kw), v.kind, v.len, v.count, nullptr, v.fn);
        if (gone())
            return -E_NOMEM;
        if (r < 0)
            return r;
    }
    return 0;
}

void tab_rmclasses(tab_desc *d)
{
    // The classes live in the table's pool, freed with it: only their
    // numbers are given back.
    if (d->recclass)
        clsslotfree(d->recclass);
    if (d->varclass)
        clsslotfree(d->varclass);
    d->recclass = d->varclass = 0;
    clsgenbump();
}

int tab_regsysv()
{
    struct {
        int kw, kind, len;
        var_access fn;
    } vars[] = {
        {SV_FILENAME, K_STR8, 255, io_bytable<SV_FILENAME>},
        {SV_FILENUME, K_SHORT, 0, io_bytable<SV_FILENUME>},
        {SV_FILEABRE, K_STR8, 5, io_bytable<SV_FILEABRE>},
        {SV_TAIREC, K_INT, 0, io_bytable<SV_TAIREC>},
    };
    for (auto &v : vars) {
        int r = sysvreg(v.kw, nullptr, v.kind, v.len, OTAB_MAX + 1, v.fn);
        if (r < 0)
            return r;
    }
    return 0;
}
