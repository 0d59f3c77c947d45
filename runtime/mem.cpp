// Memory pools: numbered pools of blocks under one process-wide budget,
// eviction of evictable pools when memory runs short, generation-checked
// handles, and the manager's own arena allocator.
#include "runtime/mem.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <utility>

#include "runtime/check.h"
#include "runtime/err.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr int NPOOLS = 1024;
constexpr int NBLKS = 8192;
constexpr uint32_t IDX_MASK = NPOOLS - 1;
static_assert(IDX_MASK == 1023u, "kvg_live in mem.h masks with 1023");
constexpr uint32_t GEN_STEP = NPOOLS;
constexpr int DEFPOOL = 1;
constexpr uint32_t KB_LIMIT = 1u << 21; // budgets of 2 GiB or more are refused

enum : uint8_t { F_INUSE = 1, F_KEPT = 2, F_LOCKED = 4 };

struct pool_desc {
    uint32_t handle;
    uint64_t used; // sum of the rounded sizes of the pool's blocks
    int32_t first; // first block slot of the chain; 0 = none
    pool_cb on_free;
    pool_cb may_free;
    int32_t next, prev; // free-descriptor list; -1 = none
    uint8_t flags;
};

struct mem_blk {
    uint32_t owner; // pool index; 0 = free slot
    void *addr;
    uint64_t size; // rounded size
    int32_t next;  // next block of the pool, or next free slot
};

#if defined(__SANITIZE_ADDRESS__)
constexpr int RECYCLE_SIZES = 0;
#else
constexpr int RECYCLE_SIZES = 64; // rounded sizes 60 to 4092
#endif
constexpr int RECYCLE_DEPTH = 8;

// Freed blocks of one rounded size kept for reuse.
struct recycle_bin {
    int n;
    void *blk[RECYCLE_DEPTH];
};

// The process-wide state of the memory manager.  Ini_malloc sets it up
// (giving back first what an earlier set-up held); the pool and block
// calls change it.
struct mem_state {
    kvg_closefn close_hook;  // closes the files of a freed pool
    kvg_closefn freed_hook;  // told of every freed pool
    pool_desc pools[NPOOLS]; // pool descriptors by index
    // Handle of each live pool, 0 for the others and always for pool 0:
    // what kvg_live reads without a call.  Kept by mirror() wherever a
    // pool's handle or in-use flag changes.
    uint32_t live_handles[NPOOLS];
    mem_blk blks[NBLKS]; // block slots (0 unused)
    int32_t free_slot;   // head of the free-slot list; 0 = empty
    int32_t free_desc;   // head of the free-descriptor list; -1 = empty
    uint64_t budget;     // bytes
    uint64_t in_use;     // bytes
    bool ready;          // Ini_malloc ran
    long fail_countdown; // kvg_failat: 0 = disarmed
    // The own arena (described below).
    char *arena; // start of the reserved range; null = none
    size_t arena_reserved;
    uint32_t arena_end;    // bytes of the range made accessible (from 0)
    uint32_t arena_marker; // offset of the end marker; 0 = no chunk yet
    uint32_t arena_hint;   // no free header lies below this offset
    // Blocks of the system allocator kept for reuse, by rounded size (see
    // block_take); a new set-up empties them first (recycle_flush).
    recycle_bin recycle[RECYCLE_SIZES > 0 ? RECYCLE_SIZES : 1];
};
mem_state M; // all zero at start (in the zero-filled data)

// The allocator triple chosen by Ini_malloc: the system's or the own
// arena's.  Apart from mem_state so that the state needs no initial value.
struct mem_alloc {
    void *(*alloc_fn)(size_t);
    void *(*resize_fn)(void *, size_t);
    void (*free_fn)(void *);
};
constinit mem_alloc AF{malloc, realloc, free};

// ---------------------------------------------------------------------------
// Own arena.
//
// One contiguous address range is reserved up front and made accessible chunk
// by chunk as the budget grows, so every header can name the next header by
// its 32-bit offset from the start of the range.  A block is a 4-byte header
// (offset of the next header, plus 1 when in use) followed by the caller's
// bytes; headers sit 4 bytes before a 64-byte boundary so that every block
// handed out is 64-byte aligned.  The last header of the newest chunk (the
// end marker) points back to the start of the first chunk and is in use.

constexpr size_t ARENA_RESERVE = (size_t(1) << 31) + (size_t(256) << 20);
constexpr uint32_t ARENA_FIRST = 60; // offset of the first chunk's header
constexpr uint32_t HDR = 4;

uint32_t &hdr(uint32_t off) { return *reinterpret_cast<uint32_t *>(M.arena + off); }

bool arena_reserve()
{
    if (M.arena)
        return true;
    for (size_t sz = ARENA_RESERVE; sz >= (size_t(64) << 20); sz /= 2) {
        void *p = mmap(nullptr, sz, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            M.arena = static_cast<char *>(p);
            M.arena_reserved = sz;
            M.arena_end = 0;
            M.arena_marker = 0;
            M.arena_hint = ARENA_FIRST;
            return true;
        }
    }
    return false;
}

void arena_release()
{
    if (M.arena) {
        ARENA_UNPOISON(M.arena, M.arena_end);
        munmap(M.arena, M.arena_reserved);
    }
    M.arena = nullptr;
    M.arena_reserved = 0;
    M.arena_end = 0;
    M.arena_marker = 0;
}

// Adds a chunk of `bytes` (a multiple of 64): one free block followed by the
// new end marker.  False when the range cannot hold it.
bool arena_grow(uint64_t bytes)
{
    if (!arena_reserve())
        return false;
    uint64_t start = M.arena_marker ? uint64_t(M.arena_marker) + 64 : ARENA_FIRST;
    uint64_t marker = start + bytes - 64;
    uint64_t need = marker + HDR;
    if (need > M.arena_reserved || need > 0xFFFFFFF0u)
        return false;
    if (need > M.arena_end) {
        size_t page = 4096;
        size_t from = M.arena_end / page * page;
        size_t to = (need + page - 1) / page * page;
        if (to > M.arena_reserved)
            to = M.arena_reserved;
        if (mprotect(M.arena + from, to - from, PROT_READ | PROT_WRITE) != 0)
            return false;
        ARENA_UNPOISON(M.arena + from, to - from);
        M.arena_end = static_cast<uint32_t>(to);
    }
    if (M.arena_marker)
        hdr(M.arena_marker) = static_cast<uint32_t>(start) | 1;        // old marker: in-use block
    hdr(static_cast<uint32_t>(start)) = static_cast<uint32_t>(marker); // one free block
    hdr(static_cast<uint32_t>(marker)) = ARENA_FIRST | 1;
    M.arena_marker = static_cast<uint32_t>(marker);
    if (start < M.arena_hint)
        M.arena_hint = static_cast<uint32_t>(start);
    return true;
}

bool arena_has(uint32_t off) { return off >= ARENA_FIRST && off <= M.arena_marker && M.arena_marker; }

// Allocates a block for s bytes: walks the chain from the start of the first
// chunk, merging runs of free blocks that are too small, and takes the first
// run that holds s + 4 bytes rounded up to 64.  The walk starts at the hint:
// every header below it is in use, so it would only be stepped over.
void *mem_al(size_t s)
{
    if (!M.arena || !M.arena_marker)
        return nullptr;
    uint64_t b = (uint64_t(s) + HDR + 63) / 64 * 64;
    uint32_t p = M.arena_hint;
    uint32_t first_free = 0; // first free run left behind by this walk
    for (;;) {
        if (!arena_has(p)) {
            seterr(E_BADARG, "mem_al");
            return nullptr;
        }
        uint32_t h = hdr(p);
        if (h & 1) {
            p = h & ~1u;
            if (p == ARENA_FIRST) {
                M.arena_hint = first_free ? first_free : M.arena_marker;
                return nullptr;
            }
            continue;
        }
        // A free run: add up its blocks until an in-use header or enough room.
        uint32_t q = p;
        uint64_t sum = 0;
        while (sum < b) {
            uint32_t hq = hdr(q);
            if (hq & 1)
                break;
            if (!arena_has(hq) || hq <= q) {
                seterr(E_BADARG, "mem_al");
                return nullptr;
            }
            sum += hq - q;
            q = hq;
        }
        if (sum >= b) {
            uint32_t split = p + static_cast<uint32_t>(b);
            hdr(p) = split | 1;
            ARENA_UNPOISON(M.arena + p + HDR, b - HDR);
            if (split != q) {
                ARENA_UNPOISON(M.arena + split, HDR);
                hdr(split) = q;
            }
            M.arena_hint = first_free ? first_free : split;
            return M.arena + p + HDR;
        }
        hdr(p) = q; // merge the run into one free block
        if (!first_free)
            first_free = p;
        p = q;
    }
}

uint32_t arena_off(void *block)
{
    char *c = static_cast<char *>(block);
    if (!M.arena || c < M.arena + HDR || c >= M.arena + M.arena_end)
        return 0;
    uint32_t off = static_cast<uint32_t>(c - M.arena - HDR);
    return off % 64 == ARENA_FIRST && arena_has(off) ? off : 0;
}

void mem_fr(void *block)
{
    uint32_t off = arena_off(block);
    if (off) {
        hdr(off) &= ~1u;
        // Freed bytes stay unreadable until handed out again (sanitized
        // builds); the granule shared with the next header stays open.
        ARENA_POISON(M.arena + off + HDR, hdr(off) - off - 2 * HDR);
        if (off < M.arena_hint)
            M.arena_hint = off;
    }
}

void *mem_ra(void *block, size_t n)
{
    uint32_t off = arena_off(block);
    if (!off || !(hdr(off) & 1)) {
        seterr(E_BADARG, "mem_ra");
        return nullptr;
    }
    uint64_t len = (hdr(off) & ~1u) - off;
    if (len >= uint64_t(n) + HDR)
        return block;
    void *nb = mem_al(n);
    if (!nb)
        return nullptr;
    memcpy(nb, block, len - HDR);
    mem_fr(block);
    return nb;
}

// The recycle bins (mem_state.recycle) hold the blocks of the system
// allocator given back by the pools, a few per rounded size, and hand them
// out again for the same size: a call that creates and frees its class
// takes the same blocks every time without a trip through malloc.  Only
// the blocks move; the budget and the totals count exactly as before.
// Sanitized builds free every block at once, so that a use after free
// stays visible.

// Bin of a rounded size, or -1 when such blocks are not kept.
int recycle_bin_of(uint64_t s)
{
    if (AF.alloc_fn != malloc)
        return -1;
    auto b = static_cast<int64_t>((s + 4) / 64) - 1;
    return b >= 0 && b < RECYCLE_SIZES ? static_cast<int>(b) : -1;
}

void *block_take(uint64_t s)
{
    int b = recycle_bin_of(s);
    if (b >= 0 && M.recycle[b].n > 0)
        return M.recycle[b].blk[--M.recycle[b].n];
    return AF.alloc_fn(s);
}

void block_give(void *addr, uint64_t s)
{
    int b = recycle_bin_of(s);
    if (b >= 0 && addr && M.recycle[b].n < RECYCLE_DEPTH) {
        M.recycle[b].blk[M.recycle[b].n++] = addr;
        return;
    }
    AF.free_fn(addr);
}

// Hands every kept block back to the system allocator.
void recycle_flush()
{
    for (auto &r : M.recycle) {
        while (r.n > 0)
            free(r.blk[--r.n]);
    }
}

// ---------------------------------------------------------------------------

// A request of n bytes counts as the smallest s >= n with s + 4 a multiple of
// 64.  Requests beyond any possible budget return 0 (no such size).
uint64_t round_size(size_t n)
{
    if (uint64_t(n) > (uint64_t(1) << 40))
        return 0;
    return (uint64_t(n) + 4 + 63) / 64 * 64 - 4;
}

void ensure_ready()
{
    if (!M.ready)
        Ini_malloc(static_cast<int>(KB_LIMIT - 1), 2);
}

void mirror(int i) { M.live_handles[i] = i != 0 && (M.pools[i].flags & F_INUSE) ? M.pools[i].handle : 0; }

// Index of the live pool named by h, else 0.
int live(pool_hdl h)
{
    uint32_t x = h & IDX_MASK;
    if (h != 0 && M.live_handles[x] == h) // only a set-up manager fills the table
        return static_cast<int>(x);
    ensure_ready();
    uint32_t i = h & IDX_MASK;
    if (i == 0 || M.pools[i].handle != h || !(M.pools[i].flags & F_INUSE))
        return 0;
    return static_cast<int>(i);
}

void desc_unlink(int i)
{
    pool_desc &d = M.pools[i];
    if (d.prev >= 0)
        M.pools[d.prev].next = d.next;
    else if (M.free_desc == i)
        M.free_desc = d.next;
    if (d.next >= 0)
        M.pools[d.next].prev = d.prev;
    d.next = d.prev = -1;
}

void desc_push(int i)
{
    pool_desc &d = M.pools[i];
    d.prev = -1;
    d.next = M.free_desc;
    if (M.free_desc >= 0)
        M.pools[M.free_desc].prev = i;
    M.free_desc = i;
}

bool may_go(const pool_desc &d) { return !d.may_free || d.may_free(d.handle) != 0; }

// Frees pools until at least t bytes came free: the lowest-handle pool that
// alone covers the rest, and while none does, the largest.  A pool whose
// on-free callback refuses raises the floor: it and every lower handle are
// passed over from then on.  The requesting pool `self` is never chosen.
bool evict_bytes(uint64_t t, int self)
{
    uint32_t floor = 0;
    while (t > 0) {
        int best = -1;
        uint64_t best_size = 0;
        uint32_t best_h = 0xFFFFFFFFu;
        for (int i = 0; i < NPOOLS; i++) {
            pool_desc &d = M.pools[i];
            if (i == self || !(d.flags & F_INUSE) || (d.flags & F_KEPT) || d.handle <= floor)
                continue;
            bool better = (d.used > best_size && best_size < t) || (d.used >= t && d.handle < best_h);
            if (!better || !may_go(d))
                continue;
            best = i;
            best_size = d.used;
            best_h = d.handle;
        }
        if (best < 0)
            return false;
        if (kvg_free(best_h) < 0)
            floor = best_h;
        else
            t -= best_size < t ? best_size : t;
    }
    return true;
}

// Frees every evictable pool from descriptor 3 up (never 2 nor `self`); true
// when at least one went.
bool evict_all(int self)
{
    bool any = false;
    for (int i = 3; i < NPOOLS; i++) {
        pool_desc &d = M.pools[i];
        if (i == self || !(d.flags & F_INUSE) || (d.flags & F_KEPT) || !may_go(d))
            continue;
        if (kvg_free(d.handle) == 0)
            any = true;
    }
    return any;
}

// Frees the evictable pool of lowest handle from descriptor 3 up, trying the
// next higher handle when one refuses.
bool reclaim_desc()
{
    uint32_t floor = 0;
    for (;;) {
        int best = -1;
        for (int i = 3; i < NPOOLS; i++) {
            pool_desc &d = M.pools[i];
            if (!(d.flags & F_INUSE) || (d.flags & F_KEPT) || d.handle <= floor)
                continue;
            if (best < 0 || d.handle < M.pools[best].handle)
                best = i;
        }
        if (best < 0)
            return false;
        uint32_t h = M.pools[best].handle;
        if (may_go(M.pools[best]) && kvg_free(h) == 0)
            return true;
        floor = h;
    }
}

// kvg_failat: true when this allocation is the one chosen to fail.
bool injected_failure()
{
    if (M.fail_countdown <= 0)
        return false;
    return --M.fail_countdown == 0;
}

// Finds the slot of `block` in pool i's chain; prev receives the slot before it.
int32_t find_block(int i, void *block, int32_t *prev)
{
    int32_t pv = 0;
    for (int32_t s = M.pools[i].first; s; s = M.blks[s].next) {
        if (M.blks[s].addr == block) {
            if (prev)
                *prev = pv;
            return s;
        }
        pv = s;
    }
    return 0;
}

} // namespace

const uint32_t *const kvg_livetab = M.live_handles;

void Ini_malloc(int budget_kb, int mode)
{
    // Give back what an earlier set-up still holds.
    if (M.ready) {
        for (int s = 1; s < NBLKS; s++)
            if (M.blks[s].owner && M.blks[s].addr && AF.free_fn != mem_fr)
                AF.free_fn(M.blks[s].addr);
    }
    recycle_flush();
    arena_release();
    M.ready = true;
    M.fail_countdown = 0;
    for (int i = 0; i < NPOOLS; i++) {
        pool_desc &d = M.pools[i];
        d = pool_desc{};
        d.handle = static_cast<uint32_t>(i);
        d.next = d.prev = -1;
    }
    M.pools[0].flags = M.pools[1].flags = F_INUSE | F_KEPT;
    for (int i = 0; i < NPOOLS; i++)
        mirror(i);
    M.free_desc = -1;
    for (int i = NPOOLS - 1; i >= 2; i--)
        desc_push(i);
    for (int s = 0; s < NBLKS; s++)
        M.blks[s] = mem_blk{0, nullptr, 0, s + 1 < NBLKS ? s + 1 : 0};
    M.blks[0].next = 0;
    M.free_slot = 1;
    M.in_use = 0;
    M.budget = 0;
    if (mode == 2) {
        AF.alloc_fn = malloc;
        AF.resize_fn = realloc;
        AF.free_fn = free;
    } else {
        AF.alloc_fn = mem_al;
        AF.resize_fn = mem_ra;
        AF.free_fn = mem_fr;
    }
    kvlmsz(budget_kb);
}

int kvlmsz(int n_kb)
{
    ensure_ready();
    uint32_t n = static_cast<uint32_t>(n_kb) & 0xFFFFFFu;
    uint64_t bytes = uint64_t(n) * 1024;
    if (bytes == M.budget)
        return 0;
    if (n >= KB_LIMIT || bytes < M.budget)
        return seterr(E_VALUE, "kvlmsz");
    if (AF.free_fn == mem_fr && !arena_grow(bytes - M.budget + 64))
        return seterr(E_NOMEM, "kvlmsz");
    M.budget = bytes;
    return 0;
}

pool_hdl kvg_newpool(pool_cb on_free, pool_cb may_free)
{
    ensure_ready();
    if (injected_failure()) {
        seterr(E_NOMEM, "");
        return 0;
    }
    if (M.free_desc < 0 && !reclaim_desc()) {
        seterr(E_NOMEM, "");
        return 0;
    }
    if (M.free_desc < 0) { // the freed pool's callback took the descriptor back
        seterr(E_NOMEM, "");
        return 0;
    }
    int i = M.free_desc;
    desc_unlink(i);
    pool_desc &d = M.pools[i];
    d.flags = F_INUSE | F_KEPT;
    mirror(i);
    d.used = 0;
    d.first = 0;
    d.on_free = on_free;
    d.may_free = may_free;
    return d.handle;
}

void *kvg_malloc(pool_hdl pool, size_t n)
{
    int i = live(pool);
    if (!i || n == 0) {
        seterr(E_BADARG, "kvg_malloc");
        return nullptr;
    }
    if (M.pools[i].flags & F_LOCKED) {
        seterr(E_NOMEM, "");
        return nullptr;
    }
    uint64_t s = round_size(n);
    void *addr = nullptr;
    if (injected_failure() || s == 0)
        goto fail;
    if (s > M.budget || M.in_use > M.budget - s) {
        if (!evict_bytes(s + M.in_use - M.budget, i))
            goto fail;
    }
    while (M.free_slot == 0) {
        if (!evict_all(i))
            goto fail;
    }
    if (M.blks[M.free_slot].owner != 0) {
        seterr(E_BADARG, "kvg_malloc");
        return nullptr;
    }
    if (M.pools[i].handle != pool) // a callback freed the requesting pool
        goto fail;
    addr = block_take(s);
    if (!addr && evict_all(i) && M.free_slot != 0)
        addr = block_take(s);
    if (!addr || M.pools[i].handle != pool) {
        if (addr)
            AF.free_fn(addr);
        goto fail;
    }
    {
        int32_t sl = M.free_slot;
        mem_blk &b = M.blks[sl];
        M.free_slot = b.next;
        b.owner = static_cast<uint32_t>(i);
        b.addr = addr;
        b.size = s;
        b.next = M.pools[i].first;
        M.pools[i].first = sl;
        M.pools[i].used += s;
        M.in_use += s;
    }
    return addr;

fail:
    seterr(E_NOMEM, "");
    if (i != DEFPOOL && M.pools[i].handle == pool)
        kvg_free(pool);
    return nullptr;
}

void *kvg_realloc(pool_hdl pool, void *block, size_t n)
{
    int i = live(pool);
    if (!i || n == 0) {
        seterr(E_BADARG, "kvg_realloc");
        return nullptr;
    }
    int32_t sl = find_block(i, block, nullptr);
    if (!sl) {
        seterr(E_BADARG, "kvg_realloc");
        return nullptr;
    }
    if (M.pools[i].flags & F_LOCKED) {
        seterr(E_NOMEM, "");
        return nullptr;
    }
    if (M.blks[sl].size >= n)
        return block;
    uint64_t s = round_size(n);
    if (injected_failure() || s == 0) {
        seterr(E_NOMEM, "");
        return nullptr;
    }
    if (s > M.budget || M.in_use > M.budget - s) {
        if (!evict_bytes(s + M.in_use - M.budget, i)) {
            seterr(E_NOMEM, "");
            return nullptr;
        }
    }
    // An eviction callback may have touched the pool: look the block up again.
    if (M.pools[i].handle != pool || !(sl = find_block(i, block, nullptr))) {
        seterr(E_NOMEM, "");
        return nullptr;
    }
    void *nb = AF.resize_fn(block, s);
    if (!nb) {
        seterr(E_NOMEM, "");
        return nullptr;
    }
    uint64_t grow = s - M.blks[sl].size;
    M.blks[sl].addr = nb;
    M.blks[sl].size = s;
    M.pools[i].used += grow;
    M.in_use += grow;
    return nb;
}

int kvg_memfree(pool_hdl pool, void *block)
{
    int i = live(pool);
    int32_t prev = 0;
    int32_t sl = i ? find_block(i, block, &prev) : 0;
    if (!sl)
        return seterr(E_BADARG, "kvg_memfree");
    mem_blk &b = M.blks[sl];
    block_give(b.addr, b.size);
    M.pools[i].used -= b.size;
    M.in_use -= b.size;
    if (prev)
        M.blks[prev].next = b.next;
    else
        M.pools[i].first = b.next;
    b = mem_blk{0, nullptr, 0, M.free_slot};
    M.free_slot = sl;
    return 0;
}

kvg_closefn kvg_setclose(kvg_closefn fn) { return std::exchange(M.close_hook, fn); }
kvg_closefn kvg_setfreed(kvg_closefn fn) { return std::exchange(M.freed_hook, fn); }

int kvg_free(pool_hdl pool)
{
    int i = live(pool);
    if (!i)
        return seterr(E_BADARG, "kvg_free");
    pool_desc &d = M.pools[i];
    if (d.on_free) {
        int r = d.on_free(pool);
        if (r < 0)
            return r;
        if (d.handle != pool || !(d.flags & F_INUSE))
            return 0; // the callback freed the pool itself
    }
    if (i != DEFPOOL)
        d.flags = 0;
    d.handle += GEN_STEP;
    mirror(i);
    d.used = 0;
    int32_t s = d.first;
    d.first = 0;
    int r = 0;
    [[maybe_unused]] int walked = 0;
    while (s) {
        // A pool's chain holds each block once: it cannot be longer than
        // the block table.
        KVL_ASSERT(s > 0 && s < NBLKS && ++walked < NBLKS);
        mem_blk &b = M.blks[s];
        if (b.owner != static_cast<uint32_t>(i)) {
            r = seterr(E_BADARG, "kvg_free");
            break;
        }
        int32_t next = b.next;
        block_give(b.addr, b.size);
        M.in_use -= b.size;
        b = mem_blk{0, nullptr, 0, M.free_slot};
        M.free_slot = s;
        s = next;
    }
    if (i != DEFPOOL) {
        d.on_free = d.may_free = nullptr;
        desc_push(i);
    }
    if (M.close_hook)
        M.close_hook(pool);
    if (M.freed_hook)
        M.freed_hook(pool);
    return r;
}

static int set_flag(pool_hdl pool, uint8_t flag, bool on, const char *name)
{
    int i = live(pool);
    if (!i)
        return seterr(E_BADARG, name);
    if (on)
        M.pools[i].flags |= flag;
    else if (!(i == DEFPOOL && flag == F_KEPT))
        M.pools[i].flags &= static_cast<uint8_t>(~flag);
    return 0;
}

int kvg_keep(pool_hdl pool) { return set_flag(pool, F_KEPT, true, "kvg_keep"); }
int kvg_unkeep(pool_hdl pool) { return set_flag(pool, F_KEPT, false, "kvg_unkeep"); }
int kvg_lock(pool_hdl pool) { return set_flag(pool, F_LOCKED, true, "kvg_lock"); }
int kvg_unlock(pool_hdl pool) { return set_flag(pool, F_LOCKED, false, "kvg_unlock"); }

void *kvg_dmalloc(size_t n) { return kvg_malloc(kvg_defpool(), n); }
void *kvg_drealloc(void *block, size_t n) { return kvg_realloc(kvg_defpool(), block, n); }
int kvg_dfree(void *block) { return kvg_memfree(kvg_defpool(), block); }

pool_hdl kvg_defpool()
{
    ensure_ready();
    return M.pools[DEFPOOL].handle;
}

int kvg_index(pool_hdl h) { return live(h); }

int kvg_iskept(pool_hdl h)
{
    int i = live(h);
    return i && (M.pools[i].flags & F_KEPT) ? 1 : 0;
}

int kvg_islocked(pool_hdl h)
{
    int i = live(h);
    return i && (M.pools[i].flags & F_LOCKED) ? 1 : 0;
}

pool_hdl kvg_curhdl(pool_hdl h)
{
    ensure_ready();
    return M.pools[h & IDX_MASK].handle;
}

uint64_t kvg_poolsize(pool_hdl h)
{
    int i = live(h);
    return i ? M.pools[i].used : 0;
}

uint64_t kvg_used()
{
    ensure_ready();
    return M.in_use;
}

uint64_t kvg_budget()
{
    ensure_ready();
    return M.budget;
}

void kvg_failat(long nth)
{
    ensure_ready();
    M.fail_countdown = nth > 0 ? nth : 0;
}
