// Compiled programs in memory: growable tables and the program record.
#include "runtime/obj.h"

#include <cstring>

#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

// ---------------------------------------------------------------- tables

int gc_init(gc_tab *t, pool_hdl pool, int esize, int step, int dedup, int limit)
{
    t->pool = pool;
    t->data = nullptr;
    t->cap = 0;
    t->count = 0;
    t->esize = esize;
    t->step = step > 0 ? step : 1;
    t->flags = static_cast<uint8_t>((dedup ? GC_DEDUP : 0) | (limit ? GC_LIMIT : 0));
    return 0;
}

int gc_ext(gc_tab *t, int n)
{
    if (n < 0)
        return seterr(E_BADARG, "gc_ext");
    int64_t need = static_cast<int64_t>(n) + t->count;
    if (need < t->cap)
        return 0;
    int64_t ncap = t->cap + ((need - t->cap + 1) / t->step + 1) * static_cast<int64_t>(t->step);
    if ((t->flags & GC_LIMIT) && ncap > 65535)
        return seterr(E_NOMEM, "gc_ext");
    if (ncap > INT32_MAX / (t->esize > 0 ? t->esize : 1))
        return seterr(E_NOMEM, "gc_ext");
    size_t bytes = static_cast<size_t>(ncap) * static_cast<size_t>(t->esize);
    void *blk;
    if (t->cap == 0 || !t->data) {
        blk = kvg_malloc(t->pool, bytes);
        if (!blk)
            return -errlast();
        std::memset(blk, 0, static_cast<size_t>(t->esize));
    } else {
        blk = kvg_realloc(t->pool, t->data, bytes);
        if (!blk)
            return -errlast();
    }
    t->data = blk;
    t->cap = static_cast<int32_t>(ncap);
    return 0;
}

int gc_add(gc_tab *t, const void *elems, int n)
{
    if (n <= 0 || !elems)
        return seterr(E_BADARG, "gc_add");
    size_t sz = static_cast<size_t>(t->esize);
    if ((t->flags & GC_DEDUP) && t->data) {
        const char *base = static_cast<const char *>(t->data);
        for (int i = 1; i + n - 1 <= t->count; i++)
            if (std::memcmp(base + static_cast<size_t>(i) * sz, elems, sz * static_cast<size_t>(n)) == 0)
                return i;
    }
    int r = gc_ext(t, n);
    if (r < 0)
        return r;
    int at = t->count + 1;
    std::memcpy(static_cast<char *>(t->data) + static_cast<size_t>(at) * sz, elems,
                sz * static_cast<size_t>(n));
    t->count += n;
    return at;
}

void *gc_elem(const gc_tab *t, int i)
{
    return static_cast<char *>(t->data) + static_cast<size_t>(i) * static_cast<size_t>(t->esize);
}

int gc_count(const gc_tab *t) { return t->count; }

int gc_free(gc_tab *t)
{
    if (t->pool == 0 || kvg_curhdl(t->pool) != t->pool)
        return 0;
    // The table may itself live in the pool: it is emptied first, and put
    // back only when the pool (and so the table) stays.
    gc_tab keep = *t;
    t->pool = 0;
    t->data = nullptr;
    t->cap = 0;
    t->count = 0;
    if (kvg_free(keep.pool) < 0) {
        *t = keep;
        clrerr();
        return seterr(E_BADARG, "can't free the container");
    }
    return 0;
}

// Frees a table's block (not the pool) and empties it.
static int gc_release(gc_tab *t)
{
    int r = 0;
    if (t->data && t->pool)
        r = kvg_memfree(t->pool, t->data);
    t->data = nullptr;
    t->cap = 0;
    t->count = 0;
    return r < 0 ? r : 0;
}

// ---------------------------------------------------------------- objects

namespace {
struct tab_def {
    gc_tab prg_obj::*tab;
    int esize, step, dedup;
};
constexpr tab_def k_tabs[11] = {
    {&prg_obj::t_int, 4, 32, 1},  {&prg_obj::t_dcb, 20, 16, 0}, {&prg_obj::t_stu, 2, 256, 0},
    {&prg_obj::t_ide, 1, 256, 0}, {&prg_obj::t_cla, 4, 64, 1},  {&prg_obj::t_cid, 16, 64, 1},
    {&prg_obj::t_lab, 4, 32, 0},  {&prg_obj::t_exp, 12, 64, 0}, {&prg_obj::t_est, 4, 64, 0},
    {&prg_obj::t_ins, 12, 64, 0}, {&prg_obj::t_ist, 4, 64, 0},
};
} // namespace

int prg_init(prg_obj *o)
{
    o->ide_ix = nullptr;
    for (const tab_def &d : k_tabs)
        gc_init(&(o->*d.tab), o->pool, d.esize, d.step, d.dedup, 1);
    return 0;
}

int prg_clear(prg_obj *o)
{
    prg_ideforget(o);
    int first = 0;
    for (const tab_def &d : k_tabs) {
        int r = gc_release(&(o->*d.tab));
        if (r < 0 && first == 0)
            first = r;
    }
    std::memset(static_cast<void *>(o), 0, sizeof *o);
    return first;
}

int prg_freecst(prg_obj *o)
{
    gc_tab *tabs[] = {&o->t_exp, &o->t_int, &o->t_dcb, &o->t_stu, &o->t_ide, &o->t_est, &o->t_cla, &o->t_cid};
    prg_ideforget(o);
    int first = 0;
    for (gc_tab *t : tabs) {
        int r = gc_release(t);
        if (r < 0 && first == 0)
            first = r;
    }
    return first;
}

int prg_free(prg_obj *o)
{
    // The record may itself live in the pool: it is emptied first and not
    // touched once the pool is gone.
    pool_hdl pool = o->pool;
    for (const tab_def &d : k_tabs) {
        gc_tab &t = o->*d.tab;
        t.data = nullptr;
        t.cap = 0;
        t.count = 0;
        t.pool = 0;
    }
    o->pool = 0;
    o->ide_ix = nullptr;
    return pool ? kvg_free(pool) : 0;
}

int stfint(prg_obj *o, int32_t v) { return gc_add(&o->t_int, &v, 1); }

int stfdcb(prg_obj *o, const dec_num *d)
{
    gc_tab *t = &o->t_dcb;
    for (int i = 1; i <= t->count; i++)
        if (dcbcmp(static_cast<const dec_num *>(gc_elem(t, i)), d) == 0)
            return i;
    return gc_add(t, d, 1);
}

static size_t wlen(const char16_t *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

int stfstu(prg_obj *o, const char16_t *s)
{
    gc_tab *t = &o->t_stu;
    size_t n = wlen(s);
    const char16_t *base = static_cast<const char16_t *>(t->data);
    int p = 1;
    while (base && p <= t->count) {
        const char16_t *cur = base + p;
        int len = 0;
        while (p + len <= t->count && cur[len])
            len++;
        if (p + len > t->count)
            break;
        if (static_cast<size_t>(len) == n && std::memcmp(cur, s, n * 2) == 0)
            return p;
        p += len + 1;
    }
    return gc_add(t, s, static_cast<int>(n + 1));
}

int stfutf8(prg_obj *o, const char *utf8)
{
    char16_t buf[256];
    int r = utf8tows(buf, utf8, 256);
    if (r < 0)
        return r;
    return stfstu(o, buf);
}

// ---------------------------------------------------------------- names

// Name index of the identifier table: open addressing over the names that
// findide's scan meets, the first of equal names only.  Each slot holds the
// name's position (low 16 bits; the table's limit keeps positions below
// 65536; 0 = empty slot) and the high 16 bits of its hash.  The index
// covers the names that start before `next` in the block `data`; a table
// whose block changed or that no longer reaches `next` is indexed again
// from position 1, so only appends are followed name by name.
struct ide_index {
    const void *data; // table block the positions refer to
    int32_t next;     // first position not indexed (0: index again)
    int32_t cap;      // slots, a power of two
    int32_t used;     // names entered
    int32_t pad;
};

namespace {

constexpr int IX_MINBYTES = 256; // smaller tables are scanned
constexpr int IX_MINCAP = 256;

uint32_t *ix_slots(ide_index *ix) { return reinterpret_cast<uint32_t *>(ix + 1); }

uint32_t name_hash(const char *s)
{
    uint32_t h = 2166136261u;
    for (; *s; s++)
        h = (h ^ static_cast<uint8_t>(*s)) * 16777619u;
    return h;
}

// Length of the name at position p, or -1 when no terminator follows it
// inside the table (findide's scan stops there).
int name_len(const gc_tab *t, int p)
{
    const char *cur = static_cast<const char *>(t->data) + p;
    const void *z = std::memchr(cur, 0, static_cast<size_t>(t->count - p + 1));
    return z ? static_cast<int>(static_cast<const char *>(z) - cur) : -1;
}

// The slot holding name, or the empty slot where it would go.
uint32_t *ix_probe(ide_index *ix, const char *base, const char *name, uint32_t h)
{
    uint32_t *slot = ix_slots(ix);
    uint32_t mask = static_cast<uint32_t>(ix->cap) - 1;
    uint32_t tag = h >> 16;
    for (uint32_t i = h & mask;; i = (i + 1) & mask) {
        uint32_t v = slot[i];
        if (v == 0)
            return &slot[i];
        if ((v >> 16) == tag && std::strcmp(base + (v & 0xFFFF), name) == 0)
            return &slot[i];
    }
}

// The index of o while its pool and table are still the ones it was made
// for; one whose pool went away is dropped.
ide_index *live_ix(prg_obj *o)
{
    ide_index *ix = o->ide_ix;
    if (ix && !(o->pool && o->t_ide.pool == o->pool && kvg_index(o->pool)))
        ix = o->ide_ix = nullptr;
    return ix;
}

// Brings the index up to the table without allocating; false when it has
// no room for the names that are not yet in it.
bool ix_sync(const gc_tab *t, ide_index *ix)
{
    if (ix->next < 1 || ix->data != t->data || ix->next - 1 > t->count) {
        std::memset(ix_slots(ix), 0, sizeof(uint32_t) * static_cast<size_t>(ix->cap));
        ix->used = 0;
        ix->next = 1;
        ix->data = t->data;
    }
    const char *base = static_cast<const char *>(t->data);
    while (ix->next <= t->count) {
        int len = name_len(t, ix->next);
        if (len < 0)
            break;
        if ((ix->used + 1) * 2 > ix->cap)
            return false;
        const char *nm = base + ix->next;
        uint32_t h = name_hash(nm);
        uint32_t *slot = ix_probe(ix, base, nm, h);
        if (*slot == 0) {
            *slot = (h & 0xFFFF0000u) | static_cast<uint32_t>(ix->next);
            ix->used++;
        }
        ix->next += len + 1;
    }
    return true;
}

// The scan the index stands for.
int scan_ide(const gc_tab *t, const char *name)
{
    const char *base = static_cast<const char *>(t->data);
    size_t n = std::strlen(name);
    int p = 1;
    while (base && p <= t->count) {
        int len = name_len(t, p);
        if (len < 0)
            break;
        if (static_cast<size_t>(len) == n && std::memcmp(base + p, name, n) == 0)
            return p;
        p += len + 1;
    }
    return 0;
}

// Makes or grows the index of a large table so that it covers the table
// with room for one more name.  0, or the memory error of a first block
// that could not be had (the pool is then gone).  A block that cannot grow
// is given back and the table is scanned.
int ix_ready(prg_obj *o)
{
    gc_tab *t = &o->t_ide;
    ide_index *ix = live_ix(o);
    if (!ix && t->count < IX_MINBYTES)
        return 0;
    for (;;) {
        if (ix && ix_sync(t, ix) && (ix->used + 1) * 2 <= ix->cap)
            return 0;
        int cap = ix ? ix->cap * 2 : IX_MINCAP;
        size_t bytes = sizeof(ide_index) + sizeof(uint32_t) * static_cast<size_t>(cap);
        pool_hdl pool = o->pool;
        err_scope keep;
        void *blk = ix ? kvg_realloc(pool, ix, bytes) : kvg_malloc(pool, bytes);
        if (!blk) {
            if (!kvg_index(pool))
                return -errlast(); // the failed request freed the pool
            keep.forget();
            prg_ideforget(o);
            return 0;
        }
        ix = static_cast<ide_index *>(blk);
        ix->cap = cap;
        ix->next = 0; // entered again by the next sync
        o->ide_ix = ix;
    }
}

} // namespace

void prg_ideforget(prg_obj *o)
{
    if (ide_index *ix = live_ix(o)) {
        err_scope keep;
        kvg_memfree(o->pool, ix);
        keep.forget();
    }
    o->ide_ix = nullptr;
}

int findide(prg_obj *o, const char *name)
{
    gc_tab *t = &o->t_ide;
    ide_index *ix = live_ix(o);
    if (ix && t->data && ix_sync(t, ix)) {
        const char *base = static_cast<const char *>(t->data);
        uint32_t v = *ix_probe(ix, base, name, name_hash(name));
        return static_cast<int>(v & 0xFFFF);
    }
    return scan_ide(t, name);
}

int stfide(prg_obj *o, const char *name)
{
    int r = ix_ready(o);
    if (r < 0)
        return r;
    int p = findide(o, name);
    if (p > 0)
        return p;
    gc_tab *t = &o->t_ide;
    const void *before = t->data;
    int at = gc_add(t, name, static_cast<int>(std::strlen(name) + 1));
    if (at < 0)
        return at;
    // The block may have moved with its content: what was indexed stays.
    ide_index *ix = o->ide_ix;
    if (ix && ix->data == before && ix->next == at)
        ix->data = t->data;
    return at;
}

int findlab(prg_obj *o, int label)
{
    for (int i = 1; i <= o->t_lab.count; i++)
        if (static_cast<const lab_ent *>(gc_elem(&o->t_lab, i))->label == static_cast<uint16_t>(label))
            return i;
    return 0;
}

int addlab(prg_obj *o, int label, int node)
{
    lab_ent e{static_cast<uint16_t>(label), static_cast<uint16_t>(node)};
    return gc_add(&o->t_lab, &e, 1);
}

int addcla(prg_obj *o, const cla_ent *e) { return gc_add(&o->t_cla, e, 1); }

int addcid(prg_obj *o, const cid_ent *e) { return gc_add(&o->t_cid, e, 1); }

static prg_node mknode(int w0, int w1, int w2, int w3, int w4, int w5)
{
    prg_node n;
    n.w[0] = static_cast<uint16_t>(w0);
    n.w[1] = static_cast<uint16_t>(w1);
    n.w[2] = static_cast<uint16_t>(w2);
    n.w[3] = static_cast<uint16_t>(w3);
    n.w[4] = static_cast<uint16_t>(w4);
    n.w[5] = static_cast<uint16_t>(w5);
    return n;
}

int addexp(prg_obj *o, int w0, int w2, int w3, int w4, int w1, int w5)
{
    prg_node n = mknode(w0, w1, w2, w3, w4, w5);
    return gc_add(&o->t_exp, &n, 1);
}

int addins(prg_obj *o, int w0, int w3, int w4, int w5, int w1, int w2)
{
    prg_node n = mknode(w0, w1, w2, w3, w4, w5);
    return gc_add(&o->t_ins, &n, 1);
}

int addexpuniq(prg_obj *o, uint16_t *head, int w0, int w2, int w3, int w4, int w1)
{
    prg_node want = mknode(w0, w1, w2, w3, w4, 0);
    int cnt = o->t_exp.count;
    int last = 0;
    int cur = *head;
    for (int steps = 0; cur != 0; steps++) {
        if (cur < 0 || cur > cnt || steps > cnt)
            return seterr(E_BADARG, "addexpuniq");
        const prg_node *p = prg_exp(o, cur);
        if (std::memcmp(p->w, want.w, 5 * sizeof(uint16_t)) == 0)
            return 0;
        last = cur;
        cur = p->w[5];
    }
    int idx = gc_add(&o->t_exp, &want, 1);
    if (idx < 0)
        return idx;
    if (last)
        prg_exp(o, last)->w[5] = static_cast<uint16_t>(idx);
    else
        *head = static_cast<uint16_t>(idx);
    return idx;
}

// Appends node at the end of the chain from first, the link being word lw.
static int chain_append(prg_obj *o, gc_tab *t, int lw, int first, int node, const char *name)
{
    int cnt = t->count;
    if (first <= 0 || node < 0 || node > cnt)
        return seterr(E_BADARG, name);
    int cur = first;
    for (int steps = 0; steps < cnt; steps++) {
        if (cur < 1 || cur > cnt)
            return seterr(E_BADARG, name);
        auto *p = static_cast<prg_node *>(gc_elem(t, cur));
        if (p->w[lw] == 0) {
            p->w[lw] = static_cast<uint16_t>(node);
            return cur;
        }
        cur = p->w[lw];
    }
    (void)o;
    return seterr(E_BADARG, name);
}

int upepnx(prg_obj *o, int first, int node) { return chain_append(o, &o->t_exp, 5, first, node, "upepnx"); }

int upinxt(prg_obj *o, int first, int node)
{
    int r = chain_append(o, &o->t_ins, 2, first, node, "upinxt");
    return r < 0 ? r : 0;
}

int prg_explen(prg_obj *o, int node, int stop)
{
    int cnt = o->t_exp.count;
    int n = 0;
    int cur = node;
    // A chain can hold each node once; a longer walk means a loop.
    while (cur >= 1 && cur <= cnt && n <= cnt) {
        const prg_node *p = prg_exp(o, cur);
        if (stop && p->w[0] == 0)
            break;
        n++;
        cur = p->w[5];
    }
    return n;
}

prg_node *prg_exp(prg_obj *o, int i) { return static_cast<prg_node *>(gc_elem(&o->t_exp, i)); }
prg_node *prg_ins(prg_obj *o, int i) { return static_cast<prg_node *>(gc_elem(&o->t_ins, i)); }
cid_ent *prg_cid(prg_obj *o, int i) { return static_cast<cid_ent *>(gc_elem(&o->t_cid, i)); }
cla_ent *prg_cla(prg_obj *o, int i) { return static_cast<cla_ent *>(gc_elem(&o->t_cla, i)); }
pos_ent *prg_ist(prg_obj *o, int i) { return static_cast<pos_ent *>(gc_elem(&o->t_ist, i)); }
int32_t prg_int(prg_obj *o, int i) { return *static_cast<int32_t *>(gc_elem(&o->t_int, i)); }
char16_t *prg_stu(prg_obj *o, int pos) { return static_cast<char16_t *>(gc_elem(&o->t_stu, pos)); }
char *prg_ide(prg_obj *o, int pos) { return static_cast<char *>(gc_elem(&o->t_ide, pos)); }
dec_num *prg_dcb(prg_obj *o, int i) { return static_cast<dec_num *>(gc_elem(&o->t_dcb, i)); }

// ---------------------------------------------------------------- bounded accessors

static prg_node *node_at(gc_tab *t, int i, const char *name)
{
    if (i < 1 || i > t->count || !t->data) {
        seterr(E_BADARG, name);
        return nullptr;
    }
    return static_cast<prg_node *>(gc_elem(t, i));
}

static int get_word(gc_tab *t, int i, int w, const char *name)
{
    prg_node *p = node_at(t, i, name);
    return p ? p->w[w] : -E_BADARG;
}

static int set_word(gc_tab *t, int i, int w, int v, const char *name)
{
    prg_node *p = node_at(t, i, name);
    if (!p)
        return -E_BADARG;
    p->w[w] = static_cast<uint16_t>(v);
    return 0;
}

int gtepcod(prg_obj *o, int i) { return get_word(&o->t_exp, i, 0, "gtepcod"); }
int gtephe(prg_obj *o, int i) { return get_word(&o->t_exp, i, 3, "gtephe"); }
int gtepta(prg_obj *o, int i) { return get_word(&o->t_exp, i, 4, "gtepta"); }
int gtepnx(prg_obj *o, int i) { return get_word(&o->t_exp, i, 5, "gtepnx"); }
int upetyp(prg_obj *o, int i, int v) { return set_word(&o->t_exp, i, 1, v, "upetyp"); }
int upephe(prg_obj *o, int i, int v) { return set_word(&o->t_exp, i, 3, v, "upephe"); }
int upepta(prg_obj *o, int i, int v) { return set_word(&o->t_exp, i, 4, v, "upepta"); }
int gticod(prg_obj *o, int i) { return get_word(&o->t_ins, i, 0, "gticod"); }
int upicod(prg_obj *o, int i, int v) { return set_word(&o->t_ins, i, 0, v, "upicod"); }
int upiflg(prg_obj *o, int i, int v) { return set_word(&o->t_ins, i, 1, v, "upiflg"); }

// ---------------------------------------------------------------- constants

int stfcst(prg_obj *o, const val_rec *v)
{
    int idx;
    int kind = v->kind;
    switch (v->kind) {
    case K_INT: idx = stfint(o, v->integer); break;
    case K_DEC: idx = stfdcb(o, &v->decimal); break;
    case K_DATE: idx = stfint(o, v->date); break;
    case K_STR: {
        static const char16_t empty[1] = {0};
        const char16_t *t = v->text ? wvarstr_text(v->text) : nullptr;
        idx = stfstu(o, t ? t : empty);
        kind = K_WSTR;
        break;
    }
    default: return seterr(E_BADARG, "stfcst");
    }
    if (idx < 0)
        return idx;
    return addexp(o, kind, idx, 0, 0, 0, 0);
}
