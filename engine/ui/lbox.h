// Selection windows and list boxes: a list box shows records of an open
// table as lines in a window of the client, one column per expression over
// the table's fields, read through one of its keys.  The user picks a line
// and the line's values go back into the table's record buffer or into
// receiving variables.
//
// Choose opens the temporary window "_sel" with one box and waits for a
// choice; Listbox, Pickbox and Treebox define a box in a named window,
// Fillbox fills it, Pick waits for a choice, Setlbox and Dislbox select or
// show the current record's line.  Selbox lists texts in "_sel".
//
// Lines go to the client between the start (14/36) and the end (14/37) of
// the list, at most kvlmxl of them (a key-image box without order key reads
// to the end of its range).  From protocol level 2 a line is 14/1/43:
// reference, line number, a tree-node flag, the level's text, the counted
// packed column values, the counted key image of the level and an empty
// start key; below, 14/1/35: reference, line number, 245 and the counted
// packed column values.  Key-image boxes (Pickbox, Treebox) send one line
// per key level from the first key part that differs from the previous
// record's; only the line of the box's own level carries the values.
//
// A chosen line comes back in the event data as a count byte and that many
// packed values: for key-image boxes and clients above level 1 the key
// parts first (at most the box's key parts; from level 3 the record is
// read again by that key), then the column values, each stored into its
// receiving variable or its field.
#pragma once
#include <cstdint>

#include "engine/ui/cliproto.h"
#include "runtime/mem.h"

struct prg_obj;
struct tab_desc;

constexpr int LBOX_COLS = 17;     // columns of a list box
constexpr int LBOX_NAMELEN = 12;  // characters of a box name
constexpr int LBOX_TEXTS = 1024;  // bytes of the packed header (second) texts
constexpr int LBOX_COLNAME = 32;  // characters of a column name

// Box flags.
enum : int {
    LB_KEYIMG = 1, // lines are identified by key images (Pickbox, Treebox)
    LB_TWOLVL = 2, // two-level list
    LB_TREE = 4,   // tree layout (Treebox)
};

struct lbox_col {
    uint16_t expr;  // node of the value
    uint16_t var;   // receiving variable node, 0 none
    uint16_t kind;  // value kind
    uint16_t len;   // display length (at least 5)
    int16_t field;  // plain field of the table (1-based), 0 another expression
    char16_t name[LBOX_COLNAME + 1];
};

struct lbox_rec {
    int table;         // open table number
    int32_t pos[2];    // line, column
    int key;           // active index read through (0 row order)
    int keyparts;      // key parts that identify a line
    int fillcount;     // lines of the first fill
    int linecount;     // lines of the last fill
    int ncol;
    lbox_col col[LBOX_COLS];
    int order;         // order key node (0 none)
    int flags;         // LB_*
    prg_obj *prg;      // the program whose nodes the columns are
    char16_t title[256];
    uint8_t heads[LBOX_TEXTS];   // packed header texts
    int nheads, lheads;          // count, bytes
    uint8_t seconds[LBOX_TEXTS]; // packed second texts
    int nseconds, lseconds;
    fld_ref ref;
    char name[LBOX_NAMELEN + 1];
};

// Builds a list box record in pool from list node `node` of p: a Choose
// source (node given negated: the table from its selection, the name
// "_wsl") or a list-box node (Listbox, Pickbox, Treebox: the table and the
// name from its reference).  flags: LB_KEYIMG takes the key parts from the
// key.  Errors: 31 named "ld_wsl" for an 18th column, 26 "ld_wsl" for a
// receiving column without its value, 10 for a header that is not a
// string, 8 (the key's name) for fewer columns than the key has parts, 7
// for no table; memory errors.
int ld_wsl(pool_hdl pool, prg_obj *p, int node, lbox_rec **out, int flags);
// Fills the box from the start image (start, len bytes; len 0 none): the
// lines sent, or minus an error.  sel: a line-selection expression (0
// none); the key image (or packed values) of the first line for which it
// is not zero goes to mark (TAB_KEYMAX bytes), its length to *marklen.
int lbox_fill(lbox_rec *b, const uint8_t *start, int len, int sel, uint8_t *mark, int *marklen);
// A field request for the box (14/30) and the answer loop: the event code,
// or minus an error.
int lbox_ask(const fld_ref &ref, int window, cli_evt *e);
// Stores the line the client chose (event data) back into the record or
// the receiving variables.  0 or minus an error.
int lbox_readback(lbox_rec *b, const cli_evt *e);
// Where filter and temporary order key of a table: the filter number
// (*filt, 0 none) and the key set (*kset, 0 none).  Returns the last
// result or the first error (nothing is left installed on an error).
int set_filter(int table, prg_obj *p, int where, int order, int *filt, int *kset);

// Builds list `index` (from 0) of a dialog box from list node `node` of p
// (Listbox, Pickbox, Treebox or Leftbox: a plain, key-image, tree or
// two-level list) in the pool of window entry `entry` and stores it in
// the window.  Below level 2 the client is asked for the list (14/1/37,
// identifier window * 65536 + 0x2504 + index) and its attachment code
// follows the window number in the reference; from level 2 the reference
// is the window, 33 and the box's number in the window.  A title goes
// with the box's reference (14/51, 14/50 below level 2); above level 65
// the header and second texts follow (14/1/42).  The box's table, or
// minus an error.
int lbox_dlg(pool_hdl pool, prg_obj *p, int node, int entry, int index);
// The list box of a dialog box given in list form, in the pool of window
// entry `entry`: a box without table whose reference is the window, 33,
// 0, 1, stored in the window; from level 2 the client gets 14/1/87 with
// that reference, the three texts and `value` (UTF-8) as the long block.
// 0 or minus an error.
int lbox_dlgform(pool_hdl pool, int entry, const char16_t *const texts[3], const char *value);
// Registers Choose, Listbox, Pickbox, Treebox, Fillbox, Pick, Setlbox,
// Dislbox, Selbox, Pokltb, Pikltb, Titcol and Discombo.
void lbox_register();

// ---- the column save stack of Pokltb and Pikltb (ltb.cpp)
// Pushes the lines of column col (1-based) of mask slot s with their
// count; an empty column pushes nothing.  0 or minus an error.
int ltb_poke(int s, int col);
// Pops the last entry back into the column: its line count and exactly
// its lines.  An empty stack does nothing.  0 or minus an error.
int ltb_pike(int s, int col);
// Entries on the stack (tests).
int ltb_depth();
// The instructions Pokltb and Pikltb.
int pokltb_i(prg_obj *p, int n);
int pikltb_i(prg_obj *p, int n);
// Titcol: the titles of a list column's items.
int titcol_i(prg_obj *p, int n);
// Discombo: combo values of a mask field.
int discombo_i(prg_obj *p, int n);
