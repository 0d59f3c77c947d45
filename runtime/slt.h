// Handle tables: a shared way to number the things a subsystem opens from 1.
//
// The owner keeps its own array of entry pointers (element 0 unused) and
// tells the table where in each entry the 32-bit key, a second 32-bit number
// and the owning pool_hdl lie.  An entry is live while its pointer is
// non-null and its pool is a live pool; an entry whose pool was freed (for
// instance evicted by the memory manager) counts as free without any call.
//
// Using a table:
//     int t = inislt(cap, reinterpret_cast<void **>(arr), key_off, num_off, pool_off);
//     int i = rsvslt(t, key);            // reserve an index
//     ... fill the entry (its pool, key and number fields) ...
//     slt_set(t, i, entry);              // store it: arr[i] = entry
//     ...
//     slt_lb(t, i);                      // release (usually from the pool's on-free callback)
//
// slt_set records the table's own copy of the entry's pool handle, key and
// number; every liveness and key check reads that copy only, so the table
// never reads the memory of an entry whose pool has already been freed.  An
// owner that stores a pointer straight into its array instead has the entry
// read once, the next time the table meets that pointer; call slt_set.
#pragma once
#include <cstdint>

#include "runtime/mem.h"

// Makes a table over `entries` (capacity + 1 pointers).  Offsets are byte
// offsets inside each entry; a negative key or number offset means none.
// Returns the table number 1 to 254; error 85 "inislt" when none is left.
int inislt(int capacity, void **entries, int key_offset, int number_offset, int pool_offset);

// The first index whose entry is non-null and holds `key`; 1 for a table
// without a key; 0 when none.  Entries of freed pools are not returned.
int getslt(int table, int32_t key);

// Reserves an index for a new entry (see slt.cpp); the caller then fills the
// entry and stores it with slt_set.
int rsvslt(int table, int32_t key);
// rsvslt of a table without a key for an owner that knows every index below
// `from` to be live: the same index, without looking at those.
int rsvslt_from(int table, int from);

// Stores `entry` at `index` and records its pool handle, key and number.
// Call it once the entry's fields are filled.  0 or error 26 "slt_set".
int slt_set(int table, int index, void *entry);

// Releases an index (its pointer becomes null); error 26 "slt_lb" for a bad
// table, a bad index or an index already free.
int slt_lb(int table, int index);

int slt_pool(int table, int index);     // pool index of a live entry, else 0
pool_hdl slt_hdl(int table, int index); // pool handle of a live entry, else 0
int32_t keyslt(int table, int index);   // key of a live entry, else 0

// Frees a live entry's pool and releases its index; 0 at once when the entry
// is not live; a refusal of the pool's on-free callback is returned.
int freslt(int table, int index);
