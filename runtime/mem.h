// Memory pools: all dynamic memory is taken from numbered pools, released
// block by block or a whole pool at once, under one process-wide budget.
//
// A request of n bytes counts as the smallest s >= n with s + 4 a multiple
// of 64 (1 -> 60, 61 -> 124) in the budget and the totals.  At most 8191
// blocks are live at once.  A new pool is kept; kvg_unkeep makes it
// evictable: when a request would exceed the budget, pools that are not kept
// (and whose may-free callback agrees) are freed, never the requesting one.
// A failed kvg_malloc frees the requesting pool (not the default pool).
// Handles carry a generation: a freed pool's handle fails with error 26.
//
// Ini_malloc must come first in main; a process that allocates without it
// gets the system allocator and the largest budget.
#pragma once
#include <cstddef>
#include <cstdint>

using pool_hdl = uint32_t; // pool index (low 10 bits) + 1024 * generation

using pool_cb = int (*)(pool_hdl);

void Ini_malloc(int budget_kb, int mode); // mode 2: system allocator, else own arena
int kvlmsz(int n_kb);

pool_hdl kvg_newpool(pool_cb on_free, pool_cb may_free);
void *kvg_malloc(pool_hdl pool, size_t n);
void *kvg_realloc(pool_hdl pool, void *block, size_t n);
int kvg_memfree(pool_hdl pool, void *block);
int kvg_free(pool_hdl pool);
int kvg_keep(pool_hdl pool);
int kvg_unkeep(pool_hdl pool);
int kvg_lock(pool_hdl pool);
int kvg_unlock(pool_hdl pool);

void *kvg_dmalloc(size_t n);
void *kvg_drealloc(void *block, size_t n);
int kvg_dfree(void *block);

pool_hdl kvg_defpool();
int kvg_index(pool_hdl h);
// kvg_index without a call for a live pool: the handle of each live pool by
// index (0 for the others), kept by the manager.  Same result as kvg_index.
extern const uint32_t *const kvg_livetab;
inline int kvg_live(pool_hdl h)
{
    uint32_t i = h & 1023u;
    return h != 0 && kvg_livetab[i] == h ? static_cast<int>(i) : kvg_index(h);
}
int kvg_iskept(pool_hdl h);
int kvg_islocked(pool_hdl h);
pool_hdl kvg_curhdl(pool_hdl h);
uint64_t kvg_poolsize(pool_hdl h);
uint64_t kvg_used();
uint64_t kvg_budget();

// Called by kvg_free for the buffered-file slots owned by a freed pool
// (installed by the file layer; null until then).  Returns the previous hook.
using kvg_closefn = void (*)(pool_hdl);
kvg_closefn kvg_setclose(kvg_closefn fn);
// Called by kvg_free with the handle of every pool it has freed (installed
// by the class table, which keeps a lowest-possibly-free slot; null until
// then).  Returns the previous hook.
kvg_closefn kvg_setfreed(kvg_closefn fn);

// Test-only fault injection: the nth allocation from now (1 = the next one)
// fails as if memory ran out: error 31, and the caller sees exactly what a
// real shortage gives it (kvg_malloc frees the requesting pool, kvg_realloc
// leaves the block as it was, kvg_newpool returns 0).  Counted are
// kvg_newpool, kvg_malloc/kvg_dmalloc, and kvg_realloc/kvg_drealloc calls
// that must grow their block; calls refused for a bad handle, size or lock
// do not count.  0 disarms; it also disarms itself once it has fired.
// Drive every failure path of an operation in a loop:
//     for (long n = 1;; n++) {
//         kvg_failat(n);
//         int r = operation();
//         if (r >= 0) break;               // fault fell after the last allocation
//         ASSERT_EQ(r, -31);               // ... and check nothing leaked
//     }
//     kvg_failat(0);
void kvg_failat(long nth);
