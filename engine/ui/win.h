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

constexpr int WIN_INPMAX = 32; // fields of an input list

// The input list of a box (its buttons), in the window's pool: per field
// its text and second text (at most 255 characters each) and its 16-bit
// code; the count and the widest text's length; per field the code the
// client answered when it was attached (level 1 and below, 0 none).
struct inp_list {
    pool_hdl pool;
    char16_t (*texts)[256];
    char16_t (*seconds)[256];
    int16_t *codes;
    int count;
    int widest;
    char names[WIN_INPMAX];
};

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
// Opens the window of a box showing masks: the entry (as win_open) with
// the first of the `nmasks` masks of slots[], the further masks at the
// next indexes, then the `nplaced` screens that follow them in slots[]
// placed in it, and the input list (or none).  Clients of level 1 and
// below get the window announcement (the kind's low byte as sub-code, the
// geometry x, y, width, height, the byte 2); then each mask is attached
// to the window (msk_towin, the first with its page).  A non-empty title is sent as the window's title (14/51,
// 14/50 below level 2).  On failure the pool is freed unless an entry
// took it.  The entry index, or minus an error.
int win_openmsk(const char *name, const int32_t geom[4], pool_hdl pool, int level, int kind, int nmasks,
                int nplaced, const int *slots, const char16_t *title, inp_list *input);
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


// ---- input list layout (winlay.cpp)
// A row of n fields across a window w characters wide whose widest text
// has t characters: each field h wide, field i (from 0) at column
// col[i] (at most WIN_LAYMAX fields are placed).
constexpr int WIN_LAYMAX = 64;
struct win_layout {
    int width;            // h
    int col[WIN_LAYMAX];  // m + i x (f + g)
};
// 0, or error 26 "win_layout" for n below 1 or a width below 1.
int win_lay(int n, int w, int t, win_layout *out);
