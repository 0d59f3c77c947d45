// The open-table table; table opening, caching and closing.
#include "engine/data/otab.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/systab.h"
#include "engine/data/tabcls.h"
#include "engine/data/tabkey.h"
#include "engine/data/vtb.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/val.h"

// The join expressions of a link go through the Where analysis.
#include "engine/data/where.h"

namespace {

struct otab_slot {
    tab_desc *desc;
    uint16_t srvhdl;
    otab_ent ent;
};

struct otab_state {
    otab_slot slot[OTAB_MAX + 1];
    int bound = OTAB_INIT;
    int32_t mto = OTAB_INIT; // storage of the system variable
    char host[256] = {};
    bool hostset = false;
    int cur1 = 1, cur2 = 1; // free-slot and eviction cursors
    int top = 0;            // no slot above it has ever held a table
};

otab_state ot;

bool live(int n) { return n >= 1 && n <= OTAB_MAX && ot.slot[n].desc && kvg_index(ot.slot[n].desc->pool); }

// Puts table d into slot n; every slot holding a table goes through here,
// so the scans over all slots stop at ot.top.
void slot_setdesc(int n, tab_desc *d)
{
    ot.slot[n].desc = d;
    if (n > ot.top)
        ot.top = n;
}

tab_desc *desc_of(int n) { return live(n) ? ot.slot[n].desc : nullptr; }

bool abbr_eq(const char *a, const char *b) { return std::strncmp(a, b, 4) == 0; }

int by_srvhdl(int srv);

// Release hook of every table pool: closes the table on its server and
// empties the slot.
int tab_poolfree(pool_hdl pool)
{
    for (int n = 1; n <= OTAB_MAX; n++) {
        otab_slot &s = ot.slot[n];
        if (!s.desc || s.desc->pool != pool)
            continue;
        tab_desc *d = s.desc;
        if (d->base && d->base != n) {
            // A link: its instructions' key sets and its selection go, the
            // server forgets the link, the base table its slot.  The base
            // table itself stays open.
            for (uint16_t &k : d->inskey) {
                if (k)
                    rlskey(n, k);
                k = 0;
            }
            tab_dlsel(n);
            if (d->linkid)
                db_unlink(d);
            if (tab_desc *b = desc_of(d->base))
                for (uint8_t &l : b->linkslot)
                    if (l == n)
                        l = 0;
        } else {
            // The links built on the table go first, and so do the links
            // that join it: its handle on the server may serve another
            // table next.
            for (uint8_t &l : d->linkslot) {
                if (l && l != n && live(l) && ot.slot[l].desc->base == n)
                    kvg_free(ot.slot[l].desc->pool);
                l = 0;
            }
            for (int m = 1; m <= OTAB_MAX; m++) {
                const tab_desc *k = live(m) && m != n ? ot.slot[m].desc : nullptr;
                if (!k || !k->base || k->base == m)
                    continue;
                for (int i = 0; i < 255 && k->links[i]; i++)
                    if (k->links[i] == n) {
                        kvg_free(k->pool);
                        break;
                    }
            }
            if (d->hdl)
                db_closetab(d);
            tab_rmclasses(d);
        }
        s = otab_slot{};
    }
    return 0;
}

int free_pool(int n)
{
    tab_desc *d = ot.slot[n].desc;
    if (d && kvg_index(d->pool))
        return kvg_free(d->pool);
    ot.slot[n] = otab_slot{};
    return 0;
}

// kvlmto's access: reads the bound, writes through kvlmto_set.
int io_kvlmto(var_desc *, const int16_t *, int, val_rec *v, val_rec *set)
{
    if (set) {
        int32_t n = 0;
        int r = val_storable(v, K_INT, "kvlmto");
        if (r >= 0)
            r = exintg(v, &n);
        return r < 0 ? r : kvlmto_set(n);
    }
    v->kind = K_INT;
    v->integer = ot.bound;
    return 0;
}

// The dictionary key set: one key expression per index, sent as key set 0.
int send_keys(int n, tab_desc *d)
{
    if (d->nidx == 0)
        return 0;
    prg_obj o{};
    int r = cobjinit(&o, 0);
    if (r < 0)
        return r;
    uint16_t heads[TAB_NINDEX] = {};
    int srv = drv_tabword(d->channel, d->hdl);
    for (int i = 0; i < d->nidx && r >= 0; i++) {
        const tab_idx &x = d->idx[i];
        int next = 0;
        for (int j = x.nparts - 1; j >= 0 && r >= 0; j--) {
            const tab_part &p = x.part[j];
            const fld_desc &f = d->fld[p.field - 1];
            int len = p.kind == K_STR8 ? p.len : f.elen;
            int fn = addexp(&o, N_FIELD, srv, p.off, len, f.kind, 0);
            if (fn < 0) {
                r = fn;
                break;
            }
            int pn = addexp(&o, N_KEYNAME, fn, 0, 0, p.desc, next);
            if (pn < 0)
                r = pn;
            next = pn;
        }
        heads[i] = uint16_t(next);
    }
    uint8_t nums[TAB_NINDEX] = {};
    int kset = r >= 0 ? db_defkey(d, &o, heads, d->nidx, nums) : r;
    prg_free(&o);
    if (kset < 0)
        return kset;
    for (int i = 0; i < d->nidx; i++) {
        if (kset)
            d->idx[i].number = nums[i];
        d->act[i + 1] = &d->idx[i];
        d->actkset[i + 1] = 0;
    }
    d->nact = uint8_t(d->nidx);
    d->kset[0] = uint16_t(kset);
    d->kset[TAB_NKSET] = d->nidx;
    if (kset)
        return db_setkey(n, 0);
    return 0;
}

// Frees the cached tables with the same abbreviation that stand in the
// way of a new open at level.
int tab_dropdup(const char *abbr, int level, int except)
{
    for (int n = 1; n <= ot.bound; n++) {
        if (n == except || !live(n) || !abbr_eq(ot.slot[n].ent.abbr, abbr))
            continue;
        const otab_slot &s = ot.slot[n];
        if (!(s.desc->linkid || level == 0 || s.ent.level >= level))
            continue;
        if (kvg_iskept(s.desc->pool) && s.ent.level >= 0)
            return seterr(E_INUSE, abbr);
        free_pool(n);
    }
    return 0;
}

// A free slot: first one without a valid pool, else a cached table evicted.
int tab_freeslot(const char *name)
{
    for (int k = 0; k < ot.bound; k++) {
        int n = (ot.cur1 - 1 + k) % ot.bound + 1;
        if (!live(n)) {
            ot.cur1 = n;
            ot.slot[n] = otab_slot{};
            return n;
        }
    }
    for (int k = 0; k < ot.bound; k++) {
        int n = (ot.cur2 - 1 + k) % ot.bound + 1;
        if (!kvg_iskept(ot.slot[n].desc->pool) || ot.slot[n].ent.level < 0) {
            ot.cur2 = n;
            free_pool(n);
            return n;
        }
    }
    return seterr(E_NFILES, name);
}

// The server of a dictionary table: the location before '!', else the
// host of the dictionary's name, else the default database host.
void server_of(const tab_desc *d, char *out)
{
    out[0] = 0;
    const char *bang = std::strchr(d->loc, '!');
    if (bang) {
        std::snprintf(out, 256, "%.*s", int(bang - d->loc), d->loc);
        return;
    }
    path_desc pd;
    path_parse(&pd, d->path);
    if (pd.host)
        std::snprintf(out, 256, "%s", pd.host);
    else if (ot.hostset)
        std::snprintf(out, 256, "%s", ot.host);
}

// The descriptor of a table over arrays: the request's fields laid out one
// after the other; the arrays' entries move into the table's pool, and the
// open request names them by their registry slot.
int arr_desc(tab_desc *d, const open_req *q, pool_hdl pool)
{
    std::memset(static_cast<void *>(d), 0, sizeof *d);
    d->pool = pool;
    d->kind = DK_ARR;
    std::snprintf(d->path, sizeof d->path, "FILE FROM VARIABLE");
    d->nfld = q->nfields;
    auto *fld = static_cast<fld_desc *>(kvg_malloc(pool, size_t(d->nfld + 1) * sizeof(fld_desc)));
    if (!fld)
        return -errlast();
    d->fld = fld;
    int64_t off = 0;
    for (int i = 0; i < d->nfld; i++) {
        fld[i] = q->vfld[i];
        fld[i].offset = int32_t(off);
        off += int64_t(fld[i].dim) * fld_esize(&fld[i]);
        if (off > INT32_MAX / 2)
            return seterr(E_VALUE, fld[i].name);
    }
    d->reclen = int32_t(off);
    int r = vtb_argmove(q->args, pool);
    if (r < 0)
        return r;
    d->openno = q->args;
    return 0;
}

int fil_load(open_req *q, int n, pool_hdl pool, int level)
{
    if (q->kind > DK_ARR)
        return seterr(E_BADARG, "fil_load");
    auto *d = static_cast<tab_desc *>(kvg_malloc(pool, sizeof(tab_desc)));
    if (!d)
        return -errlast();
    int r, ch;
    if (q->kind == DK_CMD) {
        // One 255-character text field per given name; the command is the
        // description path.
        std::memset(static_cast<void *>(d), 0, sizeof *d);
        d->pool = pool;
        d->kind = DK_CMD;
        std::snprintf(d->path, sizeof d->path, "%s", q->name);
        d->nfld = q->nfields;
        auto *fld = static_cast<fld_desc *>(kvg_malloc(pool, size_t(d->nfld + 1) * sizeof(fld_desc)));
        if (!fld)
            return -errlast();
        d->fld = fld;
        for (int i = 0; i < d->nfld; i++) {
            fld_desc &g = d->fld[i];
            g = fld_desc{};
            std::snprintf(g.name, sizeof g.name, "%.12s", q->fields[i]);
            g.kind = K_STR8;
            g.elen = 255;
            g.dim = 1;
            g.offset = 255 * i;
        }
        d->reclen = 255 * d->nfld;
        ch = srv_open(DK_CMD, "");
    } else if (q->kind == DK_ARR) {
        if ((r = arr_desc(d, q, pool)) < 0)
            return r;
        ch = srv_open(DK_ARR, "");
    } else {
        if ((r = fil_rdfde(d, q->name, pool, nullptr, nullptr)) < 0)
            return r;
        char server[256];
        server_of(d, server);
        ch = srv_open(d->kind, server);
    }
    if (ch < 0)
        return ch;
    d->channel = uint16_t(ch);
    if (d->kind == DK_DAT)
        d->nidx = 0;
    q->kind = d->kind;
    q->flags = uint16_t(q->flags | d->flags);
    if ((r = fil_ld(d, pool, n, q->abbr, q->flags, level)) < 0)
        return r;
    otab_slot &s = ot.slot[n];
    std::snprintf(s.ent.name, sizeof s.ent.name, "%s", q->name);
    return send_keys(n, s.desc);
}

// A deep copy of a descriptor's arrays into pool.
int desc_copy(tab_desc *to, const tab_desc *from, pool_hdl pool)
{
    *to = *from;
    to->pool = pool;
    to->sel = nullptr;
    to->save = nullptr;
    to->rec = nullptr;
    auto *fld = static_cast<fld_desc *>(kvg_malloc(pool, size_t(from->nfld + 1) * sizeof(fld_desc)));
    if (!fld)
        return -errlast();
    auto *idx = static_cast<tab_idx *>(kvg_malloc(pool, size_t(from->nidx + 1) * sizeof(tab_idx)));
    if (!idx)
        return -errlast();
    to->fld = fld;
    to->idx = idx;
    std::memcpy(to->fld, from->fld, size_t(from->nfld) * sizeof(fld_desc));
    std::memcpy(to->idx, from->idx, size_t(from->nidx) * sizeof(tab_idx));
    for (tab_idx *&a : to->act)
        a = nullptr;
    to->nact = 0;
    return 0;
}

} // namespace

pool_hdl tab_pool() { return kvg_newpool(tab_poolfree, nullptr); }

int fil_ld(const tab_desc *src, pool_hdl pool, int n, const char *abbr, int flags, int level)
{
    if (n < 1 || n > OTAB_MAX)
        return seterr(E_BADARG, "fil_ld");
    if (live(n)) {
        if (kvg_iskept(ot.slot[n].desc->pool) && ot.slot[n].ent.level >= 0)
            return seterr(E_INUSE, "fil_ld");
        free_pool(n);
    }
    tab_desc *d = const_cast<tab_desc *>(src);
    int r;
    if (src->pool != pool) {
        d = static_cast<tab_desc *>(kvg_malloc(pool, sizeof(tab_desc)));
        if (!d)
            return -errlast();
        if ((r = desc_copy(d, src, pool)) < 0)
            return r;
    }
    if (abbr && abbr[0])
        std::snprintf(d->abbr, sizeof d->abbr, "%.4s", abbr);
    if ((r = tab_dropdup(d->abbr, level, n)) < 0)
        return r;
    int h = db_opentab(d, flags);
    if (h == -E_NFILES || h == -E_NOKVF) {
        tab_release(0, 1, -1, d->kind);
        h = db_opentab(d, flags);
    }
    if (h < 0)
        return h;
    d->base = uint16_t(n);
    slot_setdesc(n, d);
    otab_slot &s = ot.slot[n];
    s.srvhdl = uint16_t(drv_tabword(d->channel, h));
    std::snprintf(s.ent.abbr, sizeof s.ent.abbr, "%s", d->abbr);
    std::snprintf(s.ent.name, sizeof s.ent.name, "%s", d->path);
    s.ent.number = n;
    s.ent.level = level;
    d->curidx = d->nidx ? 1 : 0;
    d->curparts = 0;
    for (int32_t &b : d->selbytes)
        b = -1;
    return tab_mkclasses(d);
}

// ---------------------------------------------------------------- the table

pool_hdl tab_isopen(int n) { return live(n) ? ot.slot[n].desc->pool : 0; }
int tab_chk(int n) { return live(n) ? 0 : seterr(E_NOTFOUND, ""); }

int tab_get(int n, tab_desc **d)
{
    if (!live(n))
        return seterr(E_NOTFOUND, "");
    *d = ot.slot[n].desc;
    return 0;
}

int set_cdf(int n, tab_desc *d)
{
    if (n > OTAB_MAX)
        return seterr(E_BADARG, "set_cdf(MAXFILE)");
    if (n < 1 || (d && live(n)) || (!d && !ot.slot[n].desc))
        return seterr(E_BADARG, "set_cdf");
    if (d) {
        slot_setdesc(n, d);
    } else {
        ot.slot[n] = otab_slot{};
    }
    return 0;
}

int tab_byabv(const char *abbr)
{
    int best = 0;
    for (int n = 1; n <= OTAB_MAX; n++) {
        if (!live(n) || ot.slot[n].ent.level == 0 || !abbr_eq(ot.slot[n].ent.abbr, abbr))
            continue;
        if (!best || ot.slot[n].ent.level > ot.slot[best].ent.level)
            best = n;
    }
    return best;
}

int tab_bypool(pool_hdl pool)
{
    for (int n = 1; n <= OTAB_MAX; n++)
        if (ot.slot[n].desc && ot.slot[n].desc->pool == pool)
            return n;
    return 0;
}

const char *tab_abv(int n) { return live(n) ? ot.slot[n].desc->abbr : ""; }

int tab_prop(int n, int property)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return 0;
    switch (property) {
    case 1: return d->recclass;
    case 2: return d->nfld;
    case 3: return d->nact;
    case 4: return d->kind;
    case 5: return d->varclass;
    case 6: return d->linkid ? 1 : 0;
    case 8: return ot.slot[n].srvhdl;
    case 9: return ot.slot[n].ent.level;
    case 10: return d->channel;
    case 11: return d->base;
    default: return 0;
    }
}

int tab_recbuf(int n, uint8_t **buf, int32_t *len)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return seterr(E_NOTFOUND, "");
    int base = d->base && live(d->base) ? d->base : n;
    tab_desc *b = ot.slot[base].desc;
    *buf = b->rec;
    *len = b->reclen;
    return base;
}

int tab_path(int n, char *buf)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return seterr(E_NOTFOUND, "");
    std::snprintf(buf, 256, "%s", d->path);
    return 0;
}

int fld_name(int n, int field, char *buf)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return seterr(E_NOTFOUND, "");
    if (field < 1 || field > d->nfld)
        return seterr(E_KEYNO, "");
    std::snprintf(buf, 13, "%s", d->fld[field - 1].name);
    return 0;
}

int fld_byname(const tab_desc *d, const char *name)
{
    // A link table: the base table's fields first, then each linked table's.
    const tab_desc *own = d;
    if (d->linkid && d->base)
        if (tab_desc *b = desc_of(d->base))
            own = b;
    for (int i = 0; i < own->nfld; i++)
        if (std::strcmp(own->fld[i].name, name) == 0)
            return i + 1;
    for (int k = 0; d->linkid && k < 255 && d->links[k]; k++) {
        const tab_desc *l = desc_of(d->links[k]);
        for (int i = 0; l && i < l->nfld; i++)
            if (std::strcmp(l->fld[i].name, name) == 0)
                return i + 1 + 256 * (k + 1);
    }
    return 0;
}

namespace {
const tab_idx *index_of(int n, int index, int *r)
{
    tab_desc *d = desc_of(n);
    if (!d) {
        *r = seterr(E_NOTFOUND, "");
        return nullptr;
    }
    if (index < 1 || index > d->nact || !d->act[index]) {
        *r = seterr(E_KEYNO, "");
        return nullptr;
    }
    *r = 0;
    return d->act[index];
}
} // namespace

int key_name(int n, int index, char *buf)
{
    int r;
    const tab_idx *x = index_of(n, index, &r);
    if (x)
        std::snprintf(buf, 13, "%s", x->name);
    return r;
}

int key_nparts(int n, int index)
{
    int r;
    const tab_idx *x = index_of(n, index, &r);
    return x ? x->nparts : r;
}

int key_flags(int n, int index)
{
    int r;
    const tab_idx *x = index_of(n, index, &r);
    return x ? x->flags : r;
}

int key_number(int n, int index)
{
    int r;
    const tab_idx *x = index_of(n, index, &r);
    return x ? x->number : 0;
}

int key_defparts(int n, int index)
{
    if (index == 0)
        return tab_chk(n);
    int r;
    const tab_idx *x = index_of(n, index, &r);
    return x ? x->defparts : r;
}

int key_desc(int n, int index, tab_idx *out)
{
    int r;
    const tab_idx *x = index_of(n, index, &r);
    if (!x)
        return r;
    *out = *x;
    return x->nparts;
}

namespace {
const tab_part *part_of(int n, int index, int part, int *r)
{
    const tab_idx *x = index_of(n, index, r);
    if (!x)
        return nullptr;
    if (part < 1 || part > x->nparts) {
        *r = seterr(E_NDIM, x->name);
        return nullptr;
    }
    return &x->part[part - 1];
}
} // namespace

int key_parttype(int n, int index, int part, int *kind, int *len)
{
    int r;
    const tab_part *p = part_of(n, index, part, &r);
    if (!p)
        return r;
    *kind = p->kind;
    *len = p->len;
    return 0;
}

int key_partfld(int n, int index, int part, char *buf)
{
    buf[0] = 0;
    int r;
    const tab_idx *x = index_of(n, index, &r);
    if (!x)
        return r;
    tab_desc *d = desc_of(n);
    if (part >= 1 && part <= x->nparts) {
        const fld_desc *f = nullptr;
        if (gt_vsk(d, x->part[part - 1].field, &f) >= 0)
            std::snprintf(buf, 13, "%s", f->name);
        else
            clrerr();
    }
    return 0;
}

int key_partdir(int n, int index, int part)
{
    int r;
    const tab_part *p = part_of(n, index, part, &r);
    if (!p)
        return r;
    return (p->desc ? 1 : 0) ^ (desc_of(n)->act[index]->reverse ? 1 : 0);
}

int key_partval(int n, int index, int part, val_rec *v)
{
    int r;
    const tab_part *p = part_of(n, index, part, &r);
    if (!p)
        return r;
    if (p->node)
        return key_partset(n, index, part, v); // a temporary key's part
    uint8_t *buf;
    int32_t len;
    if ((r = tab_recbuf(n, &buf, &len)) < 0)
        return r;
    if (p->kind == K_STR8 || p->kind == K_STR8Z) {
        // The part's substring: stored through a scratch of its length.
        char tmp[256] = {};
        r = st_val(reinterpret_cast<uint8_t *>(tmp), K_STR8, p->len, v, 0);
        if (r >= 0)
            std::memcpy(buf + p->off, tmp, p->len);
        return r;
    }
    const fld_desc *f = nullptr;
    if ((r = gt_vsk(desc_of(n), p->field, &f)) < 0)
        return r;
    return st_val(buf + p->off, f->kind, f->elen, v, 0);
}

int gt_vsk(const tab_desc *d, int f, const fld_desc **out)
{
    int t = f >> 8, k = f & 0xFF;
    if (t == 0 || t == d->base) {
        if (k >= 1 && k <= d->nfld) {
            *out = &d->fld[k - 1];
            return 0;
        }
        return seterr(E_BADARG, "gt_vsk");
    }
    // A link (or a table read through one) names its linked tables' fields.
    tab_desc *b = desc_of(d->base);
    if ((d->linkid || (b && b->linkid)) && t < 256) {
        tab_desc *l = desc_of(t);
        if (l && k >= 1 && k <= l->nfld) {
            *out = &l->fld[k - 1];
            return 0;
        }
    }
    return seterr(E_BADARG, "gt_vsk");
}

int tab_setbuf(int n, uint8_t *buf)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return seterr(E_NOTFOUND, "");
    d->rec = buf;
    return 0;
}

int tab_reccopy(int cls, int n, int shift, int direction)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return seterr(E_NOTFOUND, "");
    const tab_desc *own = d->linkid ? desc_of(d->base) : d; // a link's record is its base's
    int rc = own ? own->recclass : 0;
    int r = direction == 1 ? trans_classe(rc, cls, shift, 0) : trans_classe(cls, rc, shift, 0);
    for (int i = 0; r >= 0 && d->linkid && i < 255 && d->links[i]; i++) {
        tab_desc *l = desc_of(d->links[i]);
        if (l)
            r = direction == 1 ? trans_classe(l->recclass, cls, shift, 0)
                               : trans_classe(cls, l->recclass, shift, 0);
    }
    return r < 0 ? r : 0;
}

uint16_t tab_srvhdl(int n) { return live(n) ? ot.slot[n].srvhdl : 0; }
const otab_ent *tab_ent(int n) { return live(n) ? &ot.slot[n].ent : nullptr; }

int kvlmto_get() { return ot.bound; }

int kvlmto_set(int value)
{
    if (value > OTAB_MAX)
        value = OTAB_MAX;
    if (value < 1)
        return seterr(E_VALUE, "kvlmto");
    for (int n = value + 1; n <= ot.bound; n++)
        if (live(n) && kvg_iskept(ot.slot[n].desc->pool) && ot.slot[n].ent.level >= 0)
            return seterr(E_NFILES, "");
    for (int n = value + 1; n <= ot.bound; n++)
        if (live(n))
            free_pool(n);
    ot.bound = value;
    if (ot.cur1 > value)
        ot.cur1 = 1;
    if (ot.cur2 > value)
        ot.cur2 = 1;
    return 0;
}

namespace {
// The table search list holds record classes (what File, Default and Sql
// put there): a table found by name is its record class, and a list entry
// stays the record class, or becomes the variable class, of its table
// while that table is open (a closed table's entry finds nothing).
int class_table(int cls)
{
    for (int n = 1; cls > 0 && n <= OTAB_MAX; n++)
        if (live(n) && ot.slot[n].desc->recclass == cls)
            return n;
    return 0;
}
int by_abbr(const char *name)
{
    int n = tab_byabv(name);
    return n > 0 ? tab_prop(n, 1) : n;
}
int rec_class(int cls) { return class_table(cls) ? cls : 0; }
int var_class(int cls)
{
    int n = class_table(cls);
    return n ? tab_prop(n, 5) : 0;
}
} // namespace

int otab_init()
{
    int r = sysvreg(SV_KVLMTO, &ot.mto, K_INT, 0, 1, io_kvlmto);
    if (r >= 0)
        r = tab_regsysv();
    if (r < 0)
        return r;
    tab_clsreg();
    return 0;
}

void tab_clsreg()
{
    clskindreg(CK_F, by_abbr, rec_class);
    clskindreg(CK_G, by_abbr, var_class);
}

int tab_bysrvhdl(int srv) { return srv ? by_srvhdl(srv) : 0; }

int tab_byclass(int cls)
{
    for (int n = 1; n <= OTAB_MAX; n++) {
        tab_desc *d = desc_of(n);
        if (d && !d->linkid && (d->recclass == cls || d->varclass == cls))
            return n;
    }
    return 0;
}

int tab_razrec(int n)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return seterr(E_NOTFOUND, "");
    // A link has no record class: its record is the base table's.
    const tab_desc *own = d->linkid ? desc_of(d->base) : d;
    if (own && own->recclass)
        raz_class(own->recclass);
    for (int i = 0; i < 255 && d->linkid && d->links[i]; i++)
        if (tab_desc *l = desc_of(d->links[i]); l && l->recclass)
            raz_class(l->recclass);
    return 0;
}

void fil_sethost(const char *host)
{
    ot.hostset = host != nullptr;
    std::snprintf(ot.host, sizeof ot.host, "%s", host ? host : "");
}

// ---------------------------------------------------------------- opening

int tab_reset(int n)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return seterr(E_NOTFOUND, "");
    for (int i = 0; i < 2; i++) {
        if (d->inskey[i]) {
            rlskey(n, d->inskey[i]);
            d->inskey[i] = 0;
        }
        if (d->insflt[i]) {
            db_dropfilt(d, d->insflt[i]);
            d->insflt[i] = 0;
        }
    }
    tab_dlsel(n);
    db_reset(n);
    d->curidx = d->nact ? 1 : 0;
    d->curparts = 0;
    return tab_razrec(n);
}

namespace {

// The table number whose server handle is srv, 0 when none.
int by_srvhdl(int srv)
{
    for (int n = 1; n <= OTAB_MAX; n++)
        if (live(n) && ot.slot[n].srvhdl == srv)
            return n;
    return 0;
}

// The table a field reference of table n's selection names: n itself or
// one of its linked tables, matched on the handle's low byte (the Where
// analysis writes only that; *own is set), else the open table of that
// server handle.
int sel_table(int n, const tab_desc *d, int srv, bool *own)
{
    *own = true;
    if ((ot.slot[n].srvhdl & 0xFF) == (srv & 0xFF))
        return n;
    for (int i = 0; i < 255 && d->links[i]; i++)
        if (live(d->links[i]) && (ot.slot[d->links[i]].srvhdl & 0xFF) == (srv & 0xFF))
            return d->links[i];
    *own = false;
    return by_srvhdl(srv);
}

// Adds an item to the selection of table n: a field reference (N_FIELD),
// or a whole table (N_CLSARG), unless it is there already.  A field adds
// its size to its table's selected byte count; a whole table's count is -1
// (its record image is read whole) and stays so.
int sel_add(int n, tab_desc *d, int code, int srv, int off, int len, int kind)
{
    bool own = false;
    int t = sel_table(n, d, srv, &own);
    int size = code == N_CLSARG ? 0 : typsize(kind, len);
    if (!t || (code != N_CLSARG && size <= 0))
        return 0; // a reference to no open table selects nothing
    srv = ot.slot[t].srvhdl;
    prg_obj *s = d->sel;
    for (int k = d->selfirst; k > 0; k = prg_exp(s, k)->w[5]) {
        const prg_node *e = prg_exp(s, k);
        if (e->w[0] == code && e->w[2] == srv && e->w[3] == off && e->w[4] == len && e->w[1] == kind)
            return 0;
    }
    int node = addexp(s, code, srv, off, len, kind, 0);
    if (node < 0)
        return node;
    if (!d->selfirst)
        d->selfirst = uint16_t(node);
    else if (int r = upepnx(s, d->selfirst, node); r < 0)
        return r;
    d->nsel++;
    if (code == N_CLSARG) {
        d->selbytes[t] = -1;
        return 0;
    }
    // The selection's own tables start at 0: -1 there is a whole table.
    if (d->selbytes[t] < 0 && own)
        return 0;
    if (d->selbytes[t] < 0)
        d->selbytes[t] = 0;
    d->selbytes[t] += size;
    if (d->selbytes[t] > d->selbytes[0])
        d->selbytes[0] = d->selbytes[t];
    return 0;
}

void sel_clear(tab_desc *d)
{
    // The selection's tables live in the table's pool, which stays.
    if (d->sel) {
        prg_clear(d->sel);
        kvg_memfree(d->pool, d->sel);
    }
    d->sel = nullptr;
    d->selfirst = 0;
    d->nsel = 0;
    for (int32_t &b : d->selbytes)
        b = -1;
    d->selbytes[0] = 0;
}

} // namespace

int tab_crsel(int n, prg_obj *obj, int index)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return seterr(E_NOTFOUND, "");
    sel_clear(d);
    // Text tables serve no selections: their reads stay whole images.
    if (d->kind == DK_DAT || d->kind == DK_DT2)
        return 0;
    auto *sel = static_cast<prg_obj *>(kvg_malloc(d->pool, sizeof(prg_obj)));
    if (!sel)
        return -errlast(); // the table went with its pool
    d->sel = sel;
    *d->sel = prg_obj{};
    int r = cobjinit(d->sel, d->pool);
    if (r < 0) {
        d->sel = nullptr;
        return r;
    }
    // The selected byte counts of the table and of its linked tables start
    // at 0 (a table named whole makes its own -1).
    d->selbytes[n] = 0;
    for (int i = 0; i < 255 && d->links[i]; i++)
        d->selbytes[d->links[i]] = 0;
    int count = obj ? obj->t_exp.count : 0;
    for (int k = 1; r >= 0 && k <= count; k++) {
        const prg_node *e = prg_exp(obj, k);
        if (e && (e->w[0] == N_FIELD || e->w[0] == N_CLSARG))
            r = sel_add(n, d, e->w[0], e->w[2], e->w[3], e->w[4], e->w[1]);
    }
    if (r >= 0 && index >= 1 && index <= d->nact && d->act[index]) {
        const tab_idx &x = *d->act[index];
        for (int j = 0; r >= 0 && j < x.nparts; j++) {
            const fld_desc *f = nullptr;
            if (x.part[j].node || gt_vsk(d, x.part[j].field, &f) < 0) {
                clrerr();
                continue; // temporary-key parts belong to their expressions
            }
            r = sel_add(n, d, N_FIELD, ot.slot[n].srvhdl, f->offset + x.part[j].elem * fld_esize(f), f->elen,
                        f->kind);
        }
    }
    if (r < 0 || !d->selfirst) {
        sel_clear(d);
        return r < 0 ? r : 0;
    }
    return db_crsel(d, d->sel, d->selfirst, d->selext);
}

int tab_dlsel(int n)
{
    tab_desc *d = desc_of(n);
    if (!d)
        return seterr(E_NOTFOUND, "");
    if (!d->sel)
        return 0;
    int r = db_dlsel(d);
    sel_clear(d);
    return r < 0 ? r : 0;
}

int tab_link(pool_hdl pool, int n, int base, int count, const int *tables, const int *keys,
             const uint16_t *exprs, const int *kinds, prg_obj *p, const char *abbr, int level)
{
    if (n < 1 || n > OTAB_MAX || live(n) || count < 1 || count > DRV_NLINK || !tables || !keys || !exprs ||
        !kinds || !p)
        return seterr(E_BADARG, "tab_link");
    tab_desc *b = desc_of(base);
    if (!b || b->linkid)
        return seterr(E_NOTFOUND, b ? b->abbr : "");
    // The abbreviation is the link's from this level on: links of that
    // name go, and so do tables opened at this level or deeper unless in
    // use.
    for (int m = 1; m <= ot.bound; m++) {
        if (!live(m) || !abbr_eq(ot.slot[m].ent.abbr, abbr ? abbr : ""))
            continue;
        const otab_slot &o = ot.slot[m];
        bool link = o.desc->base && o.desc->base != m;
        if (!link && o.ent.level < level)
            continue;
        if (m == base || (!link && kvg_iskept(o.desc->pool) && o.ent.level >= 0))
            return seterr(E_INUSE, o.ent.abbr);
        free_pool(m);
    }
    int free = 0;
    while (free < 8 && b->linkslot[free])
        free++;
    if (free == 8)
        return seterr(E_NOLINK, b->abbr);
    // A copy of the base table's description that reads into the base
    // table's record buffer; its indexes are the base table's active ones.
    auto *d = static_cast<tab_desc *>(kvg_malloc(pool, sizeof(tab_desc)));
    if (!d)
        return -errlast();
    int r = desc_copy(d, b, pool);
    if (r < 0)
        return r;
    for (int i = 1; i <= b->nact && i <= TAB_NINDEX; i++) {
        const tab_idx *x = b->act[i];
        d->act[i] =
            x && x >= b->idx && x < b->idx + b->nidx ? d->idx + (x - b->idx) : const_cast<tab_idx *>(x);
    }
    d->nact = b->nact;
    d->base = uint16_t(base);
    d->rec = b->rec;
    d->recclass = d->varclass = 0;
    d->nlink = uint16_t(count);
    std::memset(d->links, 0, sizeof d->links);
    std::memset(d->linkslot, 0, sizeof d->linkslot);
    d->linkid = 0;
    d->inskey[0] = d->inskey[1] = d->insflt[0] = d->insflt[1] = 0;
    d->selfirst = d->nsel = 0;
    d->selext = 0;
    for (int32_t &c : d->selbytes)
        c = -1;
    d->selbytes[0] = 0;
    std::snprintf(d->abbr, sizeof d->abbr, "%.4s", abbr ? abbr : "");
    // The join of each linked table: the server's number of its key, and
    // its key-value expressions read against the base table's record,
    // wrapped in an empty node whose word 1 is 1 for an outer join.
    uint8_t hdls[DRV_NLINK], nums[DRV_NLINK], nodes[DRV_NLINK];
    wh_tab view;
    wh_index ix[TAB_NINDEX];
    if ((r = wh_view(b, base, &view, ix)) < 0)
        return r;
    prg_obj o{}; // in a pool of its own, freed once sent
    if ((r = cobjinit(&o, 0)) < 0)
        return r;
    for (int j = 0; r >= 0 && j < count; j++) {
        tab_desc *l = desc_of(tables[j]);
        if (!l || l->linkid || tables[j] == base) {
            r = seterr(E_NOTFOUND, l ? l->abbr : "");
            break;
        }
        if (keys[j] < 1 || keys[j] > l->nact || !l->act[keys[j]]) {
            r = seterr(E_KEYNO, l->abbr);
            break;
        }
        int chain = exprs[j] ? wh_chain(&o, &view, p, exprs[j]) : seterr(E_BADARG, "tab_link");
        int wrap = chain < 0 ? chain : addexp(&o, N_EMPTY, 0, chain, 0, kinds[j] == LINK_OUTER ? 1 : 0, 0);
        if (wrap < 0) {
            r = wrap;
            break;
        }
        if (wrap > 0xFF) {
            r = seterr(E_COUNT, "tab_link");
            break;
        }
        d->links[j] = uint8_t(tables[j]);
        hdls[j] = l->hdl;
        nums[j] = uint8_t(l->act[keys[j]]->number);
        nodes[j] = uint8_t(wrap);
    }
    int id = r >= 0 ? db_link(d, &o, hdls, nums, nodes, count) : r;
    prg_free(&o);
    if (id < 0)
        return id;
    slot_setdesc(n, d);
    otab_slot &s = ot.slot[n];
    s.srvhdl = ot.slot[base].srvhdl;
    std::snprintf(s.ent.abbr, sizeof s.ent.abbr, "%s", d->abbr);
    std::snprintf(s.ent.name, sizeof s.ent.name, "%s", b->path);
    s.ent.number = n;
    s.ent.level = level;
    if (id == 0) {
        // A driver that does not join answers no link: nothing to read.
        s = otab_slot{};
        return seterr(E_NOTSUP, "tab_link");
    }
    d->linkid = uint8_t(id);
    b->linkslot[free] = uint8_t(n);
    d->curidx = d->nact ? 1 : 0;
    d->curparts = 0;
    return 0;
}

int opifnot(open_req *reqs, int count, int level)
{
    if (count < 0 || count > OTAB_MAX)
        return seterr(E_BADARG, "opifnot");
    if (count > ot.bound)
        return seterr(E_NFILES, "");
    int nreq = count ? count : 1;
    ot.cur1 = ot.cur2 = 1;
    // Which requests reuse a slot or designate an open table.
    for (int i = 0; i < nreq; i++) {
        open_req &q = reqs[i];
        q.number = 0;
        if (q.name[0] && q.kind != DK_CMD && q.kind != DK_ARR) {
            if (!q.abbr[0]) {
                int r = fil_rdabv(q.name, q.abbr);
                if (r < 0)
                    return r;
            }
            int choice = 0;
            for (int n = 1; n <= ot.bound; n++) {
                if (!live(n) || ot.slot[n].desc->linkid || !abbr_eq(ot.slot[n].ent.abbr, q.abbr))
                    continue;
                const otab_slot &s = ot.slot[n];
                int lv = s.ent.level;
                if (kvg_iskept(s.desc->pool)) {
                    if (level > 0 && lv == level)
                        return seterr(E_INUSE, q.abbr);
                    if (lv >= 1 && lv <= level - 1)
                        continue;
                }
                if (std::strncmp(s.ent.name, q.name, 254) != 0)
                    continue;
                if (!choice) {
                    choice = n;
                    continue;
                }
                int cl = ot.slot[choice].ent.level;
                if (cl == level)
                    continue;
                if (lv == level || lv <= cl)
                    choice = n;
            }
            q.number = uint8_t(choice);
        } else if (!q.name[0]) {
            int n = tab_byabv(q.abbr);
            if (!n)
                return seterr(E_NOTFOUND, q.abbr);
            q.number = uint8_t(n);
        }
    }
    for (int i = 0; i < nreq; i++) {
        if (reqs[i].number) {
            if (!live(reqs[i].number))
                return seterr(E_BADARG, "opifnot");
            kvg_keep(ot.slot[reqs[i].number].desc->pool);
        }
    }
    for (int i = 0; i < nreq; i++) {
        open_req &q = reqs[i];
        int n = q.number;
        if (n && q.name[0]) {
            tab_reset(n);
            tab_desc *d = ot.slot[n].desc;
            for (uint8_t &l : d->linkslot) {
                if (l && live(l))
                    free_pool(l);
                l = 0;
            }
        } else if (n) {
            std::snprintf(q.name, sizeof q.name, "%s", ot.slot[n].desc->path);
        } else {
            int r = tab_freeslot(q.name);
            if (r < 0)
                return r;
            n = r;
            pool_hdl pool = tab_pool();
            if (!pool)
                return -errlast();
            r = fil_load(&q, n, pool, level);
            if (r < 0) {
                if (kvg_index(pool))
                    kvg_free(pool);
                ot.slot[n] = otab_slot{};
                return r;
            }
            q.number = uint8_t(n);
            continue;
        }
        otab_ent &e = ot.slot[n].ent;
        if (level == 1 || e.level <= 0)
            e.level = level;
    }
    return 0;
}

int tab_openone(const char *name, const char *abbr, int level)
{
    open_req q{};
    std::snprintf(q.name, sizeof q.name, "%s", name);
    std::snprintf(q.abbr, sizeof q.abbr, "%.4s", abbr ? abbr : "");
    q.kind = DK_ORA; // taken from the dictionary
    // The system tables' flag: the name after its first '.' is kvltlk.
    char tlk[256];
    systab_name(SV_KVLTLK, tlk);
    const char *dot = std::strchr(name, '.');
    if (tlk[0] && std::strcmp(dot ? dot + 1 : name, tlk) == 0)
        q.flags |= 0x20;
    int r = opifnot(&q, 1, level);
    return r < 0 ? r : q.number;
}

int tab_dictkeys(int n)
{
    tab_desc *d = nullptr;
    int r = tab_get(n, &d);
    return r < 0 ? r : send_keys(n, d);
}

int tab_freenum(const char *name)
{
    ot.cur1 = ot.cur2 = 1;
    return tab_freeslot(name);
}

int tab_release(int table, int mode, int level, int kind)
{
    if (table > ot.bound)
        return seterr(E_NOCLASS, "");
    // Called on every subprogram return: with no table above ot.top the
    // scan is short, and empty while no table was ever opened.
    int from = table ? table : 1, to = table ? table : std::min(ot.bound, ot.top);
    for (int n = from; n <= to; n++) {
        if (!live(n))
            continue;
        tab_desc *d = ot.slot[n].desc;
        if (kind >= 0 && d->kind != kind)
            continue;
        int lv = ot.slot[n].ent.level;
        if (level > 0 && !(lv >= level || lv <= 0))
            continue;
        if (level < 0 && lv > 0)
            continue;
        int r = 0;
        if (mode == 1) {
            r = free_pool(n);
        } else if (mode == 0 || mode == -1) {
            if (d->kind == DK_CMD || d->kind == DK_ARR || (d->flags & TD_NOCACHE) || d->linkid) {
                r = free_pool(n);
            } else {
                kvg_unkeep(d->pool);
                if (mode == 0)
                    ot.slot[n].ent.level = 0;
            }
        } else if (mode == -2 && !kvg_iskept(d->pool)) {
            ot.slot[n].ent.level = 0;
        }
        if (r < 0)
            return r;
    }
    return 0;
}
