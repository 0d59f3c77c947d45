// The window table: the client windows the engine opened, 25 entries
// numbered 1 to 25 (an entry is free while its window number is 0).  Each
// entry holds the masks the window shows and the screens placed in it for
// old clients (slot numbers, 0-ended, at most 16 each), its list boxes (at
// most 16), its input list, the call level that opened it, its state on
// the client (the state character, or value + 60) and its name (at most 5
// characters).
//
// Closing a window sends the close request (14/20 with the window's
// reference; below protocol level 2 also 14/22 hiding the window object),
// detaches its masks, hides the screens placed in it (14/22, old clients),
// frees its pool and clears the entry.  Closing never fails: a request
// that cannot go (no client) is dropped.
#pragma once
#include <cstdint>

#include "runtime/mem.h"

constexpr int WIN_MAX = 25;    // entries of the window table
constexpr int WIN_MASKS = 16;  // masks (and placed screens) per window
constexpr int WIN_BOXES = 16;  // list boxes per window
constexpr int WIN_NAMELEN = 5; // characters of a window name

struct inp_list; // input list of an input box

struct win_ent {
    pool_hdl pool;
    inp_list *input;
    void *boxes[WIN_BOXES];
    uint8_t level;
    uint8_t number; // 0: free
    uint8_t current;
    uint8_t inputs;
    uint8_t state;
    uint8_t masks[WIN_MASKS + 1];
    uint8_t placed[WIN_MASKS + 1];
    char name[WIN_NAMELEN + 1];
};

// Entry i (1..25), or null.
win_ent *win_get(int i);
// The entry of window number n, or null.
win_ent *win_bynum(int n);
// Opens an entry: first closes every window of that name (the close request
// goes, the entry is cleared but its pool kept), then takes the first free
// entry; its window number is `number`, or the entry index for 0.  The
// entry index, or error 79 with the name when all 25 are used.
int win_open(const char *name, pool_hdl pool, int number, int mask, int level);
// Window number of the window named `name`; error 36 with the name.
int win_find(const char *name);
// Closes every window whose number and level match (0 matches any).
int win_close(int number, int level);
// (entry index, state) byte pairs of the used entries, ended by 0: the
// bytes written (without the 0).  buf holds 2 * WIN_MAX + 1 bytes.
int win_list(uint8_t *buf);
// For every used entry that carries a level: an entry whose index is in
// the pair list gets its saved state back on the client, the others close.
int win_restore(const uint8_t *pairs);
// Records the state of window number n (the state character, or value + 60).
void win_setstate(int n, int state);

// ---- accessors (entry index i)
// List box n (1..16) of a window; n = 0 gives its input list.
void *win_box(int i, int n);
int win_mask(int i, int n);      // mask slot at index n (from 0), 0 none
int win_maskidx(int i, int slot); // index of the slot in the mask list, 0 absent
// Sets the mask at index n (index 1 also makes it the current mask): 0, or
// error 31 beyond the 16 masks of a window.
int win_setmask(int i, int n, int slot);
// Appends a placed screen: 0, or error 31 when the window holds 16.
int win_addplaced(int i, int slot);
// Appends a list box in the first empty place: its number (1..16), or
// error 31 when the window holds 16.
int win_addbox(int i, void *box);
void win_setinput(int i, inp_list *list, int count);

