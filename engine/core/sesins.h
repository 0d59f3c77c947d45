// Session instructions that reach the layers above the core: Lock and
// Unlock (symbolic locks of the lock service and table locks), Blk (a block
// of integers exchanged with the interface client) and Setlob (a long text
// cut into the elements of an array, or joined back).  The services come
// from the engine's main (ses_setsvc returns the previous set); a null
// member answers error 4 named after the operation.
#pragma once
#include <cstdint>

struct ses_svc {
    // Symbolic lock: 0 taken, > 0 held by someone else, < 0 an error.
    int (*kv_lck)(const char *name, int intrans, const char *folder);
    int (*kv_unlck)(const char *name, int intrans, const char *folder);
    // Table lock (lock 1) or unlock (0) of the open table of an abbreviation.
    int (*tab_lock)(const char *abbrev, int lock);
    int (*tr_begin)();
    // Sends n integers to the client; the answered integers (at most max)
    // go to answer: their count, or an error.
    int (*cli_blk)(const int32_t *values, int n, int32_t *answer, int max);
    // The mask layer learns how many elements a long text took.
    int (*msk_lobref)(void *var, int count);
};
ses_svc ses_setsvc(const ses_svc &s);

// Stores x (0 to 255) in the status variable fstat.
int fstat_set(int x);

// Seconds between two lock attempts (1; tests may shorten it).
void lock_setpause(int seconds);

// Registers Lock, Unlock, Blk and Setlob.
void ses_register();
