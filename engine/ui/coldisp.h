// List columns on the client, the titles of a mask's fields and column
// items, local menus, action labels and the formats of mask fields.
//
// A list column's requests carry the column's reference without a line
// (the screen's object name and the column's client name).  The column
// record counts how many times its display is open on the client and how
// many of its lines the client holds: a column opened twice and closed
// once stays open, and only the lines the client lacks are added when it
// is shown.
#pragma once
#include <cstdint>

struct act_table;
struct msk_fld;
struct prg_obj;
struct fld_ref;

// Lines on the client of list column `col` (1-based) of slot s: operation
// 10 removes `count` lines from `line`, 11 adds them (14/10 and 14/11 with
// the column's reference, the line and the count), keeping the number of
// lines the client holds within the column's maximum.  0 or minus an error.
int col_lines(int s, int col, int op, int line, int count);
// Opens (mode 0), closes (1) or refreshes (3) list column `col` of slot s
// on the client: 14/38 with the column's reference and the mode byte (from
// protocol level 4 a 16-bit number: the visible lines, mode 0 becoming 2,
// when the column holds more lines than it shows and its display has not
// started; else the line count, for mode 3 the line count minus the
// visible lines), or in display mode (dspzo) 17/21 with the reference as a
// counted text and nothing for a closing.  Only the first opening and the
// last closing go; an opening then adds the lines the client lacks.
int col_show(int s, int col, int mode, bool dspzo);
// The titles of slot s for clients of level 1 and below: every field
// element and column item whose node has a title (a text; a pair-line
// node gives its first expression, an item's the title in its w1), as
// element texts with its reference (an item: the column's reference with
// the item as current item), and every box of its last description with
// a title, through the block title (the screen's name followed by the
// box's).  A title that does not evaluate to a text, or an empty one, is
// not sent.  0 or minus the send error.
int msk_titles(int s);
// Sends local menu `name` ("S<n>", "A<n>", or a number standing for
// "L<n>") held in menu slot `lib`: 14/1/36 with the code (letter * 256 +
// number), the entry count (the length of entry 0) and entry 0, then one
// 14/66 per entry.  0, error 26 "lib_send" for a bad name, or the send
// error.
int lib_send(int lib, const char *name);
// The action labels of table t (null: the level's, then the default
// table): one 14/1/94 per action code 1..254 with a label (88 for the
// first, 24 for the others, code + 1024, the label, 0, an empty text); one
// with 64 and code 0 when there is none.  0 or minus the send error.
int act_labels(act_table *t);
// The empty label list: one 14/1/94 with 64 and code 0.  0 or minus the
// send error.
int act_nolabels();

// The format text of column item `item` (0-based in the slot's items; of
// its display node when that holds a literal string), "" when it has
// none: 1 when one was found.
int item_format(int s, int item, char *out, int size);
// Whether a format (for a value of kind vkind) forbids input: "P" or "p"
// in its kind part, or a leading "-".
bool fmt_noinput(const char *fmt, int vkind);
// Whether a format asks for the field's colour ("c" in its kind part).
bool fmt_colour(const char *fmt, int vkind);

// The reference of the mask field that expression node `node` of p names
// (a plain or indexed variable; a list column's item at the element's
// line): 0, error 6 with its name when it is not a field of a loaded mask,
// 8 for an element outside it.
int fld_refof(prg_obj *p, int node, fld_ref *out);
