// Temporary key sets (see tabkey.h).
#include "engine/data/tabkey.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "engine/data/dbreq.h"
#include "engine/data/otab.h"
#include "engine/data/where.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fsr.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

// One key set of one table: its descriptors live in the table's pool,
// and are valid while that pool is (pool handles carry a generation).
struct kset_slot {
    pool_hdl pool;
    tab_idx *idx;
    uint16_t count;
    prg_obj *obj; // the key expressions the parts' nodes name (the table's pool)
};

struct tabkey_state {
    kset_slot slot[OTAB_MAX + 1][TAB_NKSET];
    int partof;       // the table whose key part is being computed (key_partcur)
    eval_tab parttab; // the evaluator in force, its fields read from partof
};
tabkey_state K;

kset_slot *slot_of(int n, const tab_desc *d, int set)
{
    if (n < 1 || n > OTAB_MAX || set < 1 || set >= TAB_NKSET)
        return nullptr;
    kset_slot &s = K.slot[n][set];
    if (s.pool != d->pool || !kvg_index(s.pool))
        s = kset_slot{};
    return &s;
}

bool nodeok(prg_obj *p, int k) { return k > 0 && k <= p->t_exp.count; }

// An N_EMPTY without an operand ends an Order By list (what follows it in
// a File table item is its column list).
bool listend(prg_obj *p, int k) { return prg_exp(p, k)->w[0] == N_EMPTY && prg_exp(p, k)->w[3] == 0; }

// Activates the indexes of set `set` (0: the dictionary's).
void activate(tab_desc *d, int set, const tab_idx *idx, int count)
{
    for (int i = 0; i < TAB_NINDEX; i++) {
        d->act[i + 1] = i < count ? const_cast<tab_idx *>(&idx[i]) : nullptr;
        d->actkset[i + 1] = i < count ? uint16_t(set) : 0;
    }
    d->nact = uint8_t(count);
    d->curidx = count > 0 ? 1 : 0;
    d->curparts = 0;
}

// The part nodes of an expression-list item: N_KEYNAME nodes (w1 the
// descending flag, w2 the analysed part, w5 the next part).
int key_parts(prg_obj *out, const wh_tab *t, prg_obj *p, int first, tab_idx *x)
{
    int head = 0, tail = 0, n = 0;
    for (int k = first; k != 0; k = prg_exp(p, k)->w[5]) {
        if (!nodeok(p, k))
            return seterr(E_BADARG, "key_parts");
        if (n == TAB_NPART)
            return seterr(E_NDIM, "key_parts");
        int e = k, desc = 0;
        if (prg_exp(p, k)->w[0] == N_DESC) {
            e = prg_exp(p, k)->w[3];
            desc = 1;
        }
        val_rec v{};
        int a = ana_wher(out, t, p, e, &v);
        if (a == 0)
            a = stfcst(out, &v);
        cst_freetmp(&v);
        if (a < 0)
            return a;
        int pn = addexp(out, N_KEYNAME, a, 0, 0, desc, 0);
        if (pn < 0)
            return pn;
        if (tail)
            prg_exp(out, tail)->w[5] = uint16_t(pn);
        else
            head = pn;
        tail = pn;
        x->part[n] = tab_part{};
        x->part[n].node = uint16_t(pn);
        x->part[n].desc = uint8_t(desc);
        ++n;
    }
    if (n == 0)
        return seterr(E_BADARG, "grakey");
    x->nparts = x->defparts = uint16_t(n);
    return head;
}

int build(tab_desc *d, int n, prg_obj *p, const prg_node *items, prg_obj *obj, tab_idx *idx, int count)
{
    wh_tab t;
    wh_index ix[TAB_NINDEX];
    int r = wh_view(d, n, &t, ix);
    if (r < 0)
        return r;
    uint16_t heads[TAB_NINDEX] = {};
    int i = 0;
    for (; i < count; ++i) {
        const prg_node it = items[i];
        tab_idx &x = idx[i];
        x = tab_idx{};
        // A named key with its own expressions ("Key name = list") is an
        // expression list; a plain key name is a dictionary key.
        bool named_list = it.w[0] == N_KEYNAME && it.w[1] == 1;
        if (it.w[0] == N_KEYNAME && !named_list) {
            const char *name = cst_ide(p, it.w[2]);
            int found = 0;
            for (int a = 1; name && a <= d->nact; a++)
                if (d->act[a] && strncasecmp(d->act[a]->name, name, TAB_NAMEMAX) == 0)
                    found = a;
            if (!found)
                return seterr(E_KEYNO, name ? name : "");
            x = *d->act[found];
            int parts = x.nparts;
            if (it.w[4]) {
                int32_t c = 0;
                if ((r = calcint(p, it.w[4], &c)) < 0)
                    return r;
                if (c < 1 || c > x.nparts)
                    return seterr(E_INDEX, name);
                parts = c;
            }
            x.nparts = uint16_t(parts);
            if (it.w[3] == I_DESC)
                x.reverse = uint8_t(!x.reverse);
            // A dictionary key: w2 0, w3 its number, w4 the written part
            // count (0: all), w1 1 when read the other way round.
            int kn = addexp(obj, N_KEYNAME, 0, x.number, it.w[4] ? parts : 0, it.w[3] == I_DESC, 0);
            if (kn < 0)
                return kn;
            heads[i] = uint16_t(kn);
        } else if (it.w[0] == N_EMPTY || it.w[0] == N_ORDERKEY || named_list) {
            if (it.w[0] != N_EMPTY) {
                const char *name = cst_ide(p, it.w[2]);
                std::snprintf(x.name, sizeof x.name, "%.12s", name ? name : "");
            }
            int h = key_parts(obj, &t, p, it.w[3], &x);
            if (h < 0)
                return h;
            heads[i] = uint16_t(h);
        } else {
            return seterr(E_BADARG, "grakey");
        }
    }
    uint8_t nums[TAB_NINDEX] = {};
    int srv = db_defkey(d, obj, heads, count, nums);
    if (srv < 0)
        return srv;
    // The server's number of each key read by: a dictionary key the other
    // way round, or a prefix of one, is a key of its own there.
    for (int j = 0; j < count; j++)
        if (srv > 0 && nums[j])
            idx[j].number = nums[j];
    return srv;
}

// The part p (1-based) of active index `index` of table n, its index and
// its table; error 20, 21 or 55 (named by the index) otherwise.
const tab_part *part_at(int n, int index, int part, tab_desc **d, const tab_idx **x)
{
    int r = tab_get(n, d);
    if (r < 0)
        return nullptr;
    if (index < 1 || index > (*d)->nact || !(*d)->act[index]) {
        seterr(E_KEYNO, "");
        return nullptr;
    }
    *x = (*d)->act[index];
    if (part < 1 || part > (*x)->nparts) {
        seterr(E_NDIM, (*x)->name);
        return nullptr;
    }
    return &(*x)->part[part - 1];
}

// The record buffer holding the fields of server handle hdl (low byte) for
// table n: its base table's, or that of a table of its link list.
int rec_of(int n, const tab_desc *d, int hdl, uint8_t **buf, int32_t *len)
{
    int r = tab_recbuf(n, buf, len);
    if (r < 0 || (hdl & 0xFF) == d->hdl)
        return r;
    for (int i = 0; i < 255 && d->links[i] && d->nlink; i++) {
        tab_desc *l;
        if (tab_get(d->links[i], &l) >= 0 && l->hdl == (hdl & 0xFF))
            return tab_recbuf(d->links[i], buf, len);
    }
    return seterr(E_BADARG, "key_partcur");
}

// The value node of a temporary part (its component's word 2) in the set's
// expressions, the node itself in *e; negative with an error when there is
// none.
int part_value(int n, const tab_desc *d, int index, const tab_part *pt, prg_obj **obj, const prg_node **e)
{
    kset_slot *s = slot_of(n, d, d->actkset[index]);
    *obj = s ? s->obj : nullptr;
    if (!*obj || !nodeok(*obj, pt->node) || !nodeok(*obj, prg_exp(*obj, pt->node)->w[2]))
        return seterr(E_KEYNO, "");
    int vn = prg_exp(*obj, pt->node)->w[2];
    *e = prg_exp(*obj, vn);
    return vn;
}

// A field node's element in its record: the address, checked against the
// record's length.
uint8_t *field_at(int n, const tab_desc *d, const prg_node *f)
{
    uint8_t *buf;
    int32_t len;
    if (rec_of(n, d, f->w[2], &buf, &len) < 0)
        return nullptr;
    int size = typsize(f->w[1], f->w[4]);
    if (size <= 0 || int(f->w[3]) + size > len) {
        seterr(E_BADARG, "key_partcur");
        return nullptr;
    }
    return buf + f->w[3];
}

// A field of the expressions of a key set: read from the record of the
// table whose part is being computed (or of a table of its link list).
int partfld(val_rec *res, prg_obj *, prg_node *n)
{
    tab_desc *d;
    int r = tab_get(K.partof, &d);
    if (r < 0)
        return r;
    uint8_t *at = field_at(K.partof, d, n);
    if (!at || (r = ld_val(res, at, n->w[1], n->w[4], 0)) < 0)
        return at ? r : -errlast();
    return res->kind;
}

// Computes expression node vn of o for table n: the evaluator in force,
// its field loads taken from n's records.
int part_calc(int n, prg_obj *o, int vn, val_rec *v)
{
    eval_tab *old = evalcur();
    if (old)
        K.parttab = *old;
    else
        evalini_std(&K.parttab);
    evalreg(&K.parttab, N_FIELD, partfld);
    int saved = K.partof;
    K.partof = n;
    evalset(&K.parttab);
    int r = calcul(v, o, vn);
    evalset(old);
    K.partof = saved;
    return r < 0 ? r : 0;
}

} // namespace

int key_partcur(int n, int index, int part, val_rec *v)
{
    tab_desc *d;
    const tab_idx *x;
    const tab_part *pt = part_at(n, index, part, &d, &x);
    if (!pt)
        return -errlast();
    if (pt->node) {
        prg_obj *o;
        const prg_node *e;
        int vn = part_value(n, d, index, pt, &o, &e);
        if (vn < 0)
            return vn;
        if (e->w[0] != N_FIELD)
            return part_calc(n, o, vn, v);
        uint8_t *at = field_at(n, d, e);
        return at ? ld_val(v, at, e->w[1], e->w[4], 0) : -errlast();
    }
    // A field part: the table's own field, or one of a linked table.
    const fld_desc *f = nullptr;
    int r = gt_vsk(d, pt->field, &f);
    if (r < 0)
        return r;
    uint8_t *buf;
    int32_t len;
    int owner = pt->field >> 8;
    if ((r = owner && owner != d->base ? tab_recbuf(owner, &buf, &len) : tab_recbuf(n, &buf, &len)) < 0)
        return r;
    bool sub = pt->kind == K_STR8; // a text part: its substring
    int kind = sub ? int(K_STR8) : int(f->kind), parm = sub ? pt->len : f->elen;
    int size = typsize(kind, parm);
    if (size <= 0 || int(pt->off) + size > len)
        return seterr(E_BADARG, "key_partcur");
    return ld_val(v, buf + pt->off, kind, parm, 0);
}

int key_partset(int n, int index, int part, val_rec *v)
{
    tab_desc *d;
    const tab_idx *x;
    const tab_part *pt = part_at(n, index, part, &d, &x);
    if (!pt)
        return -errlast();
    prg_obj *o;
    const prg_node *e;
    int vn = part_value(n, d, index, pt, &o, &e);
    if (vn < 0)
        return vn;
    if (e->w[0] != N_FIELD)
        return seterr(E_KEYNO, x->name);
    uint8_t *at = field_at(n, d, e);
    return at ? st_val(at, e->w[1], e->w[4], v, 0) : -errlast();
}

namespace {

// Makes a key set of the `count` items (copies of Order By nodes of p).
int make_set(tab_desc *d, prg_obj *p, const prg_node *items, int count)
{
    int n = tab_bypool(d->pool);
    if (n < 1)
        return seterr(E_BADARG, "grakey");
    int set = 0;
    kset_slot *one = slot_of(n, d, 1);
    if (!one->idx)
        set = 1;
    for (int s = 2; !set && s < TAB_NKSET; s++)
        if (!slot_of(n, d, s)->idx)
            set = s;
    if (!set)
        return seterr(E_NOMEM, d->path);
    auto *idx = static_cast<tab_idx *>(kvg_malloc(d->pool, size_t(count) * sizeof(tab_idx)));
    if (!idx)
        return -errlast();
    prg_obj obj{};
    int r = cobjinit(&obj, d->pool);
    if (r < 0) {
        kvg_memfree(d->pool, idx);
        return r;
    }
    int srv = build(d, n, p, items, &obj, idx, count);
    // The expressions stay with the set: the parts' values are computed
    // from them (key_partcur).
    prg_obj *kept = srv >= 0 ? fsrobjtake(d->pool, &obj) : nullptr;
    if (!kept) {
        if (srv >= 0) {
            // Sent but not kept: the server's set goes too.
            int sent = srv;
            srv = -errlast();
            err_scope keep;
            if (sent > 0) {
                db_dropkey(d, sent);
                keep.forget();
            }
        }
        prg_clear(&obj);
        kvg_memfree(d->pool, idx);
        return srv;
    }
    kset_slot *s = slot_of(n, d, set);
    *s = kset_slot{d->pool, idx, uint16_t(count), kept};
    d->kset[set] = uint16_t(srv);
    d->kset[TAB_NKSET + set] = uint16_t(count);
    activate(d, set, idx, count);
    if (srv && (r = db_setkey(n, set)) < 0)
        return r;
    return set;
}

} // namespace

int grakey(tab_desc *d, prg_obj *p, int first)
{
    if (!d || !p || !nodeok(p, first))
        return seterr(E_BADARG, "grakey");
    prg_node items[TAB_NINDEX];
    int count = 0;
    for (int k = first; k != 0 && !(nodeok(p, k) && listend(p, k)); k = prg_exp(p, k)->w[5]) {
        if (!nodeok(p, k) || count == TAB_NINDEX)
            return seterr(E_BADARG, "grakey");
        items[count++] = *prg_exp(p, k);
    }
    if (count < 1)
        return seterr(E_BADARG, "grakey");
    return make_set(d, p, items, count);
}

int grakey_named(tab_desc *d, prg_obj *p, int name, int first)
{
    if (!d || !p || !nodeok(p, first))
        return seterr(E_BADARG, "grakey");
    prg_node item{};
    item.w[0] = N_KEYNAME;
    item.w[1] = 1;
    item.w[2] = uint16_t(name);
    item.w[3] = uint16_t(first);
    return make_set(d, p, &item, 1);
}

int rlskey(int n, int set)
{
    if (set <= 0)
        return 0;
    tab_desc *d;
    int r = tab_get(n, &d);
    if (r < 0)
        return r;
    kset_slot *s = slot_of(n, d, set);
    if (!s)
        return seterr(E_BADARG, "rlskey");
    if (s->idx)
        kvg_memfree(d->pool, s->idx);
    if (s->obj) {
        prg_clear(s->obj);
        kvg_memfree(d->pool, s->obj);
    }
    *s = kset_slot{};
    int srv = d->kset[set];
    d->kset[set] = 0;
    d->kset[TAB_NKSET + set] = 0;
    if (srv)
        r = db_dropkey(d, srv);
    // The nearest lower set with indexes becomes active.
    for (int k = set - 1; k >= 1; k--) {
        kset_slot *l = slot_of(n, d, k);
        if (l->idx) {
            activate(d, k, l->idx, l->count);
            return r < 0 ? r : (d->kset[k] ? db_setkey(n, k) : 0);
        }
    }
    tab_idx *dict = d->idx;
    activate(d, 0, dict, d->nidx);
    if (r < 0)
        return r;
    return d->kset[0] ? db_setkey(n, 0) : 0;
}
