// Handle tables over owners' arrays of entry pointers.
#include "runtime/slt.h"

#include <cstring>
#include <memory>

#include "runtime/check.h"
#include "runtime/err.h"

namespace {

constexpr int NTABLES = 255;

// The table's own record of one entry, taken when the entry was stored.
struct slt_copy {
    const void *ptr; // the entry pointer the record belongs to
    pool_hdl pool;
    int32_t key;
    int32_t number;
};

struct slt_desc {
    int32_t capacity; // 0 = descriptor unused
    void **entries;
    int32_t key_off; // < 0: no key
    int32_t num_off; // < 0: none
    int32_t pool_off;
    std::unique_ptr<slt_copy[]> copy; // indexed like entries
};

slt_desc tabs[NTABLES + 1];

int32_t read32(const void *entry, int off)
{
    int32_t v;
    memcpy(&v, static_cast<const char *>(entry) + off, sizeof v);
    return v;
}

void record(slt_desc &t, int i, const void *entry)
{
    slt_copy &c = t.copy[i];
    c.ptr = entry;
    pool_hdl p;
    memcpy(&p, static_cast<const char *>(entry) + t.pool_off, sizeof p);
    c.pool = p;
    c.key = t.key_off >= 0 ? read32(entry, t.key_off) : 0;
    c.number = t.num_off >= 0 ? read32(entry, t.num_off) : 0;
}

// The record of a non-null entry; an entry stored without slt_set is read
// now, once.
const slt_copy &rec(slt_desc &t, int i)
{
    KVL_ASSERT(i >= 1 && i <= t.capacity);
    if (t.copy[i].ptr != t.entries[i])
        record(t, i, t.entries[i]);
    return t.copy[i];
}

slt_desc *table_of(int table)
{
    if (table < 1 || table > NTABLES || tabs[table].capacity <= 0)
        return nullptr;
    return &tabs[table];
}

bool index_ok(const slt_desc *t, int index) { return t && index >= 1 && index <= t->capacity; }

// The pool handle of a live entry, else 0.  Inlined: the slot scans ask
// it for every index they pass.
[[gnu::always_inline]] inline pool_hdl live_pool(slt_desc &t, int i)
{
    const void *e = t.entries[i];
    if (!e)
        return 0;
    // The record is current for an entry stored through slt_set: no call.
    pool_hdl p = t.copy[i].ptr == e ? t.copy[i].pool : rec(t, i).pool;
    return p && kvg_live(p) ? p : 0;
}

} // namespace

static int rsvslt_at(int table, int32_t key, int from);

int inislt(int capacity, void **entries, int key_offset, int number_offset, int pool_offset)
{
    if (capacity <= 0 || !entries || pool_offset < 0)
        return seterr(E_BADARG, "inislt");
    for (int n = 1; n < NTABLES; n++) {
        slt_desc &t = tabs[n];
        if (t.capacity)
            continue;
        t.copy = std::make_unique<slt_copy[]>(static_cast<size_t>(capacity) + 1);
        t.capacity = capacity;
        t.entries = entries;
        t.key_off = key_offset;
        t.num_off = number_offset;
        t.pool_off = pool_offset;
        return n;
    }
    return seterr(E_FULL, "inislt");
}

int getslt(int table, int32_t key)
{
    slt_desc *t = table_of(table);
    if (!t)
        return seterr(E_BADARG, "getslt");
    if (t->key_off < 0)
        return 1;
    for (int i = 1; i <= t->capacity; i++) {
        if (!t->entries[i])
            continue;
        const slt_copy &c = rec(*t, i);
        if (c.key != key)
            continue;
        if (c.pool && !kvg_live(c.pool))
            continue; // its pool is gone: the entry is dead
        return i;
    }
    return 0;
}

// One scan: a live entry holding the key is dropped (its pool freed) unless
// it may not be (kept pool or none: error 87); the first index whose pool is
// not live is the free index; before one is met, the first live pool that is
// not kept is remembered as the reclaim candidate, freed only when no free
// index turns up.  No free index and no candidate: error 85.
int rsvslt(int table, int32_t key) { return rsvslt_at(table, key, 1); }

int rsvslt_from(int table, int from)
{
    slt_desc *t = table_of(table);
    if (!t || t->key_off >= 0)
        return seterr(E_BADARG, "rsvslt");
    return rsvslt_at(table, 0, from < 1 ? 1 : from);
}

static int rsvslt_at(int table, int32_t key, int from)
{
    slt_desc *t = table_of(table);
    if (!t)
        return seterr(E_BADARG, "rsvslt");
    int free_ix = 0, cand = 0;
    if (t->key_off < 0) {
        // Without a key the scan only looks for the first index that is
        // not live; the reclaim candidate matters only when there is none,
        // and then it is the first live pool that is not kept.
        for (int i = from; i <= t->capacity; i++)
            if (!live_pool(*t, i))
                return i;
        for (int i = 1; i <= t->capacity && !cand; i++)
            if (!kvg_iskept(live_pool(*t, i)))
                cand = i;
    }
    for (int i = 1; i <= t->capacity && t->key_off >= 0; i++) {
        if (t->entries[i] && t->key_off >= 0) {
            const slt_copy &c = rec(*t, i);
            if (c.key == key) {
                if (c.pool == 0 || kvg_iskept(c.pool))
                    return seterr(E_BUSY, "");
                if (kvg_live(c.pool)) {
                    int r = kvg_free(c.pool);
                    if (r < 0)
                        return r;
                }
            }
        }
        pool_hdl p = live_pool(*t, i);
        if (!p) {
            if (!free_ix)
                free_ix = i;
        } else if (!free_ix && !cand && !kvg_iskept(p)) {
            cand = i;
        }
    }
    if (free_ix)
        return free_ix;
    if (!cand)
        return seterr(E_FULL, "");
    int r = kvg_free(rec(*t, cand).pool);
    if (r < 0)
        return r;
    if (t->entries[cand])
        return seterr(E_BADARG, "rsvslt");
    return cand;
}

int slt_set(int table, int index, void *entry)
{
    slt_desc *t = table_of(table);
    if (!index_ok(t, index) || !entry)
        return seterr(E_BADARG, "slt_set");
    record(*t, index, entry);
    t->entries[index] = entry;
    return 0;
}

int slt_lb(int table, int index)
{
    slt_desc *t = table_of(table);
    if (!index_ok(t, index) || !t->entries[index])
        return seterr(E_BADARG, "slt_lb");
    t->entries[index] = nullptr;
    t->copy[index] = slt_copy{};
    return 0;
}

int slt_pool(int table, int index)
{
    slt_desc *t = table_of(table);
    if (!index_ok(t, index))
        return 0;
    return kvg_live(live_pool(*t, index));
}

pool_hdl slt_hdl(int table, int index)
{
    slt_desc *t = table_of(table);
    return index_ok(t, index) ? live_pool(*t, index) : 0;
}

int32_t keyslt(int table, int index)
{
    slt_desc *t = table_of(table);
    if (!index_ok(t, index) || t->key_off < 0 || !live_pool(*t, index))
        return 0;
    return t->copy[index].key;
}

int freslt(int table, int index)
{
    slt_desc *t = table_of(table);
    if (!index_ok(t, index))
        return 0;
    pool_hdl p = live_pool(*t, index);
    if (!p)
        return 0;
    int r = kvg_free(p);
    if (r < 0)
        return r;
    // The pool's on-free callback usually released the index already.
    if (t->entries[index])
        t->entries[index] = nullptr;
    t->copy[index] = slt_copy{};
    return 0;
}
