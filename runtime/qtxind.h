// Archive index "qtx.ind": 18-byte records {BE16 use count, 12-byte name
// padded with NUL bytes, BE32 header address}, in no order, read in blocks
// of 4086 bytes (227 records).  A first name byte 0 marks a free record.
//
// A record is changed only in place, under its own record lock: the address
// when a new version is published, the count when a reader announces that it
// is loading the object.  A writer switches a record only while its count is
// 0, so a reader holding the count keeps the object it found.
#pragma once
#include <cstdint>

#include "runtime/mem.h"

constexpr int IND_RECLEN = 18;
constexpr int IND_BLOCK = 4086; // 227 records
constexpr int IND_PERBLK = IND_BLOCK / IND_RECLEN;

// Longest time a writer waits for a record's use count to fall to 0.  A
// reader holds the count only while it loads the object (well under a
// second), so a count still raised after this long belongs to a process
// that died while loading; the writer then clears it and switches.  Readers
// check after loading that the record still names the header they loaded
// and load again when it does not.
constexpr int IND_HOLDMAX_S = 30;

int qtx_opind(const char *base, const char *folder, int slot);
int64_t ind_find(int h, const char *name);          // header address or 0
int64_t ind_pos(int h, const char *name, int slot); // record offset or error
int64_t ind_free(int h);                            // free record offset, 0 = none
int ind_put(int slot, uint32_t addr);
int ind_sethda(int h, int64_t off, uint32_t addr);
int ind_getuse(int h, int64_t off);
int ind_useinc(int h, int64_t off);
int ind_usedec(int h, int64_t off);
int ind_hold(int h, int64_t off);
int ind_release(int h, int64_t off);
// ind_hold and ind_release that also give the record as it stood under its
// lock: name (13 bytes) and address.
int ind_holdrec(int h, int64_t off, char *name, uint32_t *addr);
int ind_releaserec(int h, int64_t off, uint32_t *addr);
int ind_lock(int h, int64_t off, int mode); // 0 unlock, 2 try, 3 test
int64_t ind_count(int h);
int ind_list(int h, pool_hdl pool, char **names, const char *excluded);

// Reads record off: name (13 bytes) and header address; 0 past the end.
int ind_getrec(int h, int64_t off, char *name, uint32_t *addr);
// Offset of the first record named name, or -1 when there is none.
int64_t ind_lookup(int h, const char *name);
// Publishes a new version: waits (bounded, see IND_HOLDMAX_S) until the
// record's use count is 0, then under the record's lock stores addr and
// gives back the address it replaced in *old.  Returns 1 or an error.
int ind_switch(int h, int64_t off, uint32_t addr, uint32_t *old);
// One step of a switch, the record's lock held by the caller: with the use
// count 0 (or with clear, whatever the count, which is then cleared as one
// left by dead holders) stores addr, gives the replaced address in *old and
// returns 1; a count still raised gives 0.  Writers whose waits have their
// own bound call it once per second and clear at the latest after
// IND_HOLDMAX_S.
int ind_tryswitch(int h, int64_t off, uint32_t addr, uint32_t *old, bool clear);
// Off: look-ups and ind_free read the index file itself every time instead
// of this process's table of it (for tests comparing the two).
void ind_setfast(bool on);
