// The mask layer: the table of 80 mask slots, the mask system variables,
// the default handlers of the calculator and debugger events, and the mask
// built-ins of the evaluator.
//
// A slot is free (slot number 0), loaded and kept (its pool is kept: the
// mask belongs to the current mask set) or loaded and not kept (a cached
// mask, evicted when a slot or memory is needed).  Freeing a slot's pool,
// by msk_release, by reuse or by the memory manager on its own, empties the
// slot through the pool's free callback (msk_poolfree): the mask's class is
// freed and the window showing it is closed.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/ui/cliproto.h"
#include "lang/var.h"
#include "runtime/mem.h"
#include "runtime/obj.h"

struct eval_tab;

constexpr int MSK_SLOTS = 80;
constexpr int MSK_NAMELEN = 254;
constexpr int MSK_ABVLEN = 4;

struct var_desc;
struct msk_slot;

struct msk_var {
    var_desc *var; // bound once every variable of the mask exists
    char name[13];
    uint32_t bitoff; // byte offset of the variable in each bit set
    uint8_t slot;
};

// One per element of a plain field, one per list column.
struct msk_fld {
    msk_var *var;
    uint16_t elem; // element index, or the column number
    uint16_t node; // field node (340) or column node (341)
    uint8_t slot;
    uint8_t kind;     // 21 for a list column, else the field's client code
    int16_t order;    // input order number
    int32_t line;     // sums of the attachment coordinates (sorting)
    int32_t col;
    char name[14]; // client name
    char *fmt;     // format set by Chgfmt (UTF-8, in the mask's pool), null: the field node's
    char *efmt;    // the format expression's last value the input kept (in the pool), null: none yet
};

struct msk_item {
    msk_var *var;
    uint16_t node;
    uint8_t slot;
    uint8_t code;
    uint8_t number;
    uint8_t attr; // default attribute byte of inserted lines
};

struct msk_col {
    msk_item *items;
    uint16_t options;
    int16_t cur, visible, lines;
    uint16_t maxlines, nitems, field;
    int16_t started;
    uint16_t open;  // how many times its display is open on the client
    int16_t known;  // lines the client holds
    uint8_t slot;
    char name[14];
    int16_t item;     // current item
    int16_t range;    // end of the marked range
    int16_t inserted; // line inserted by the line editor, 0 none
};

struct msk_slot {
    uint32_t pageid;     // client identifier of the page node
    uint16_t pagenode;   // node index of the page node
    char objname[14];    // client name of the screen object
    pool_hdl pool;       // everything of the mask
    int32_t bitsize;     // bytes of each attribute bit set
    uint16_t cls;        // class of the mask's variables
    int16_t level;       // call level that locked the mask, 0 none
    int16_t nfld;        // field records
    int16_t order_first; // input order number of the first field
    int16_t order_last;  // and of the last
    prg_obj prg;         // the loaded compiled mask
    msk_fld *flds;       // sorted by field order
    msk_col *cols;
    msk_var *vars;
    msk_item *items;
    uint8_t *bits; // four bit sets of bitsize bytes
    int16_t nitem, ncol, nvar;
    uint8_t slot;        // the slot's index while in use, 0 free
    uint8_t window;      // window showing the mask, 0 none
    uint8_t ok;          // the mask's ok state
    char name[MSK_NAMELEN + 1];
    char abv[MSK_ABVLEN + 1];
};

// Loads the masks of `count` requests (slot-shaped: name and/or
// abbreviation filled, the rest zero): each gets its slot number and pool.
// 0 or minus an error.
int msk_load(msk_slot *reqs, int count);
// Loads one mask into the slot set in the request: the slot, or an error.
int msk_ldslot(msk_slot *req);
// The abbreviation (header tag) of ECR/<name>.msk into abv (5 bytes).
int msk_probe(char *abv, const char *name);
// Bit set `set` (0 active, 1 empty, 2 enabled, 3 shown) of element e of a
// mask variable (e < 0: every element) set or cleared.  0, or error 26
// "chav" for a null record.
int chav(int set, msk_var *v, int e, int flag);
int msk_bit(int s, int set, const msk_var *v, int e);
// Clears variables first..last of the mask's variable list (first below 1
// means 1; last below 1 or beyond the count means the count): only element
// `elem`, or every element when it is negative.
int msk_clrvars(int s, int first, int last, int elem);
// Clears the element of every field whose input order number lies in
// low..high (a list column: its line count and every element of its items).
int msk_clrrange(int s, int low, int high);
// Inserts (insert set) or deletes `count` lines at line `line` (1-based) of
// list column `col` (1-based): every item's elements move, and so do their
// bits in sets 0 and 2 (active, enabled).  A deletion sets the bits that
// enter at the end and empties those elements; an insertion empties the
// inserted elements and gives their bits from the item's default
// attribute byte (bit a of set a cleared when bit a of the byte is set).
// 0, error 35 for an unknown column, 8 for lines outside the column.
int msk_lineshift(int s, int col, int line, int count, bool insert);
// Copies the values of same-named variables from mask `source` to mask
// `target` (both valid, else nothing): assigned elements only, in field
// order; a list column copies its line count and the assigned elements of
// its lines.  A copy that fails is passed over.
int msk_copy(int target, int source);
// The access callbacks of mask variables and of list columns' line counts.
var_access msk_fldaccess();
var_access msk_colaccess();
// The record of variable d in its mask, or null.
msk_var *msk_varof(const var_desc *d);
// The raw record of slot s (1..80), used or not.
msk_slot *msk_rec(int s);

// The slot record of slot s (1..80) while in use, or null.
msk_slot *msk_get(int s);
// Slot of a valid mask whose abbreviation (how 1) or name (how 2) equals
// the text, else 0.
int msk_find(const char *text, int how);
// The slot's pool when s is 1..80 and its pool is live and kept, else 0.
pool_hdl msk_valid(int s);
// Slot whose pool is set and whose class is cls, else 0.
int msk_byid(int cls);
// Locks slot s to a call level (the first locker keeps it): error 26
// "pg_lck" outside 1..80, 47 for a slot not in use.
int pg_lck(int s, int level);
// For slot s (above 80: nothing) or every slot (0) in use whose level
// matches (0 any): frees its pool with the free flag, otherwise unkeeps it
// and resets its level.
int msk_release(int s, int freeflag, int level);
// Takes slot s for a mask in pool (kept; msk_poolfree as its free callback):
// the slot record filled from q.  0 or minus an error.
int msk_take(int s, const msk_slot &q);
// The free callback of every mask pool.
int msk_poolfree(pool_hdl pool);
// The mask leaves its window (the window closes).
void msk_detach(int s);
// The reference of slot s's screen object (its object name).
fld_ref msk_screenref(int s);
// 1 the order number of the last field, 2 of the first, 3 the screen's
// identifier, 5 the level, 6 the field count, 7 the class, 12 the window,
// 13 the bit set size; 0 for an invalid slot or another code.  (The texts,
// 8 the name and 9 the abbreviation, through msk_get.)
int32_t msk_info(int s, int what);

// The current display format of field record f of slot s as UTF-8 into
// out (size bytes): the one Chgfmt set, else the field node's format
// expression (empty when it has none or its evaluation fails).
void fld_format(int s, const msk_fld *f, char *out, int size);
// The field step's format of field record f of slot s into out: its
// format expression evaluated (a failure is shown and cleared, and the
// current format stays).  When the value differs from the one kept last
// (at first a literal format's own text, else empty) it is kept and
// becomes the field's format in place of one Chgfmt set: 1.  Otherwise
// the current format (fld_format): 0.  Minus an error.
int fld_fmtcur(int s, msk_fld *f, char *out, int size);
// The format change notice: class 14, code 67 (below level 2 a mode byte,
// 2 when the reference has a line, else 1), the reference, the text as
// UTF-8.  0 or minus the send error.
int fld_fmtsend(int s, const fld_ref &ref, const char *text);

// ---- field display
// The reference of a field (or of a list column at its current line):
// the screen's object name, then the field's (column's) client name; empty
// key bytes when the screen has no name.
int fld_ident(int s, const msk_col *col, const msk_fld *f, fld_ref *out);
// The value request of a field into head (the frame) and tail (what
// follows it outside the frame): class 17, code 70 with, below level 2,
// the field's client code, the reference and the packed value (two zero
// bytes when empty); a string of 255 characters or more and a block go as
// code 71, followed by a 10-byte block head (length + 6, the kind's low
// byte, 4, the length) and the data (a string as UTF-8).  The code, 70 or
// 71, or minus an error.
int fld_valreq(std::vector<uint8_t> &head, std::vector<uint8_t> &tail, int level, int code, const fld_ref &ref,
               val_rec *v);
// The same request as fld_valreq for element `elem` of an 8-bit text
// variable whose value is shorter than 255 characters, packed straight
// from its storage: 70, or 0 when the variable is not such a text.
int fld_valfast(std::vector<uint8_t> &head, int level, int code, const fld_ref &ref, const var_desc *d, int elem);
// Sends field number `field` (1-based, field order) of slot s unless the
// client has it already (its shown bit); a list column sends the element
// of its current item at its current line, with the column's reference
// (the line, the item; below level 2 the code 22), every time.
// client has it already (its shown bit; a list column and `force` always
// go), then marks it shown.  A field without client name sends nothing,
// nor one without client code below level 2.  0 or minus an error.
int fld_show(int s, int field, int force);

// The mask system variables (all but kvlkpg and kvlksp), the default
// handlers of events 16 and 17 and the list-column access: 0 or an error.
int msk_init();
// kvlkpg and kvlksp.
int calc_init();
// The calculator (event 17) and the debugger switch (event 16).
int calc_run();
int dbg_key();
// The mask built-ins of the evaluator.
void msk_evalreg(eval_tab *t);
// The mask the input machine walks (maskcou), 0 none: the previous one.
int msk_setwalked(int s);
// The mask class kind "M": an abbreviation resolved to the class of the
// valid mask it names; a class number checked to be a valid mask's.
int msk_clslookup(const char *abv);
int msk_clsof(int handle);
