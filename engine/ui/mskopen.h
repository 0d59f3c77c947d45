// The screen description of a mask for clients of protocol level 1 and
// below, sent when a mask is opened in a window.
//
// Every object of the mask is announced through the old-client operations
// (cli_old: they send nothing to later levels) and, but for the screen,
// attached to the box that holds it; the client answers each attachment
// with a one-character code, and an object's client name is the name of
// its box followed by that code (the screen's name is empty until the
// screen is attached to a window).  Identifiers, from the slot number s:
// the screen s * 65536 + 0x1A00, the other boxes 0x1A01 upward in box
// order, labels 0x5101, texts 0x1401, fields with a format display 0x1E01
// upward in field order, list columns 0x1500 + column, items 0x8000 +
// column * 256 + item, the page 0x1B01.
#pragma once
#include <cstdint>

struct msk_slot;

// A client object of a mask: the screen (record 0) and its boxes, labels
// and texts.
struct msk_obj {
    uint32_t id;
    char name[14];
    uint16_t node;
};

// Loads the mask of one request (msk_load), describes it and locks it to
// `level` (pg_lck): the slot, or minus an error.
int msk_open(msk_slot *req, int level);
// Describes loaded mask s (see the top of this file): 0 or minus an error
// (31 "FN_RAT" for a box name of more than 11 characters, the send error).
int msk_describe(int s);
// Client object i (0: the screen) of slot s's last description, or null.
const msk_obj *msk_objget(int s, int i);
// Box k of slot s's box chain (0: the screen, then the boxes in box
// order) when it is shown to the client: its client name in `name` (14
// bytes; the screen's is empty) and 1, or 0 when there is no such box or
// it is not shown.  A client of protocol level 1 or less knows only the
// boxes of a described mask; later levels get no description, every box
// is theirs and none has a name.
int msk_boxobj(int s, int k, char *name);
// Attaches described mask s to window `window` (its object number): the
// screen object is attached at the first box's attachment pair, and for
// the first mask of the window (`first`) the page too at its position.
// The screen's name becomes the window number followed by the client's
// code for the screen (for the first mask, for the page), "#" when the
// client gives none; the mask's window becomes `window`.  0 or minus an
// error.
int msk_towin(int s, int window, bool first);
// The screen geometry for a window's opener: the first box's attachment
// pair, then its size pair.  0, or error 47 for a slot not in use.
int msk_geometry(int s, int out[4]);
// The field definition of a display format (old-client operation 2): the
// request for field `number` at position (x, y), with `text` for a local
// menu format "LO"; its sub-code (23 to 32) with the width in *width, or
// 0 for a format that sends nothing ("-"), or minus the send error.
int fld_fmtdef(int32_t number, int x, int y, const char *fmt, int vkind, const char *text, int *width);
