// Where analysis and key images: a compiled condition, assignment list or
// key-value list of a process becomes a new compiled object that a table's
// server evaluates.  Every part that depends only on the process's variables
// is computed here and sent as a constant; every reference to a field of
// the table becomes a field node (N_FIELD) that the server reads from its
// own record.
//
// Nodes of the new object (six words: w0 code, w1 .. w4, w5 next of a list):
//   N_FIELD      w1 value kind, w2 table server handle, w3 offset in the
//                record, w4 element length (the kind's size parameter)
//   N_KEYTEST    w1 table server handle, w2 read mode, w3 first key value
//                (chain), w4 key node
//   N_KEYNAME    key of a comparison: w1 0, w2 index number, w4 part count
//                (0: all parts)
//   operators    keep their codes: unary w3 operand, binary w3/w4 operands
//   built-ins    keep their code and words 1, 2; w3 the argument chain
//   I_ASSIGNMENT w1 operator byte, w2 field node, w3 value node
//   constants    as stfcst makes them (N_LDINT, N_LDDCB, N_LDDATE, N_LDSTU)
//
// Every analysis step returns a node of the new object (above 0: the part
// depends on table fields), or 0 with the computed value in *v (the caller
// frees it with cst_freetmp), or minus an error (seterr).
#pragma once
#include <cstdint>

#include "comm/drv.h"

struct prg_obj;
struct val_rec;

inline constexpr int WH_NPART = 16;   // parts of a key, values of a key list
inline constexpr int WH_IMGMAX = 500; // bytes of a key image (count byte included)

// One part of an index, as the key images need it.
struct wh_part {
    int16_t kind; // stored kind of the part
    int16_t len;  // its size parameter (characters of a text, bytes of a decimal)
    uint8_t desc; // 1: descending
    int32_t off;  // offset of the part's element in the record
};

// One index of the table.
struct wh_index {
    char name[13];
    int nparts; // 0 for index 0 (the row number)
    wh_part part[WH_NPART];
};

// A table whose fields a link's clauses may name besides the link's own
// (its base table, under the base's abbreviation, and its linked tables).
struct wh_join {
    int number;          // table number
    uint8_t hdl;         // server handle
    char abbr[5];        // abbreviation naming it
    const fld_desc *fld; // its fields
    int nfld;
};

// The engine's view of the table a clause is analysed against.
struct wh_tab {
    int number;          // table number in the open-table table
    uint8_t hdl;         // server handle
    char abbr[5];        // abbreviation: the class qualifier naming it
    const fld_desc *fld; // fields 1..nfld (fld[0] is field 1)
    int nfld;
    const wh_index *idx; // active indexes 1..nidx (idx[0] is index 1)
    int nidx;
    int curidx;         // current index (0 none)
    const uint8_t *rec; // the current record (reclen bytes), or null
    int32_t reclen;
    wh_join join[9]; // a link: its base table, then its linked tables
    int njoin;
};

// ---- Where analysis
// Analyses node of program p against table t into out: a node of out, or
// 0 with the value in *v, or minus an error (26 "ana_wher" for a node
// outside p).
int ana_wher(prg_obj *out, const wh_tab *t, prg_obj *p, int node, val_rec *v);
// Analyses the chain at first (w5 links): the head of the new chain in out,
// each constant turned into a constant node; 0 for an empty chain.
int wh_chain(prg_obj *out, const wh_tab *t, prg_obj *p, int first);
// The filter of a condition: 0 when the condition is the constant true
// (nothing to send); otherwise the condition's node in out, a constant
// false becoming N_NE over two equal constants so that no record passes.
int wh_filter(prg_obj *out, const wh_tab *t, prg_obj *p, int cond);
// The assignment chain of an Update: each assignment's left side must be a
// field of the table (error 5), its right side is analysed; the first new
// I_ASSIGNMENT node, or minus an error.
int ana_assign(prg_obj *out, const wh_tab *t, prg_obj *p, int first);
// The same over the compiler's chain of assignment instructions (w3 left,
// w4 right, w1 operator, w2 next): the Update instruction's list.
int ana_assignins(prg_obj *out, const wh_tab *t, prg_obj *p, int first);
// (table number x 256 + field number) when reference ref of p names a
// field of t or, for a link, of its base or linked tables (a class
// qualifier must name that table's abbreviation; without one t's own
// fields come first), else 0; a missing argument is error 26 "isgfld".
int isgfld(const wh_tab *t, prg_obj *p, int ref);
// Read mode of the low byte of an instruction's mode word (keyword numbers
// of First, Last, Next, Nxt, Prev, Curr and comparison operator codes).
int wh_readmode(int w4);

// ---- filters of open tables
struct tab_desc;
// The view of open table number n (descriptor d): fields, handle, active
// indexes (into ix, TAB_NINDEX entries), current index and record; for a
// link also its base and linked tables.
int wh_view(const tab_desc *d, int n, wh_tab *t, wh_index *ix);
// Installs condition node cond of p as a filter of the open table d: the
// server's filter number; 0 when the condition is the constant true (no
// request is sent); a failure sends nothing.  The object is made in the
// table's pool and freed once sent.
int setwhere(tab_desc *d, prg_obj *p, int cond);
// Drops filter number filt of d; a number of 0 or less does nothing.
int delwhere(tab_desc *d, int filt);

// ---- key images
// Image layout: byte 0 the part count, then each part's packed value
// (pk_val); at most WH_IMGMAX bytes.  Index 0 (ix null) has one integer
// part holding the row number (the row-order image of dbp_rowkey); the
// image buffer has WH_IMGMAX bytes.
// Builds an image from n values (n <= part count, else error 55 named by
// the key): each value packed as its part's kind (a growable text as a
// fixed 16-bit text of its length, dates with parameter 3, decimals 17).
// A part that would pass WH_IMGMAX stops the image; values left then are
// error 55 named by the key.  Returns the image length.
int key_fromval(const wh_index *ix, int count, uint8_t *img, val_rec *vals, int n);
// Evaluates the chain at first (at most WH_NPART values; a 17th is error
// 55 named by the key) and builds the image: the node after the list is
// not needed by callers here, so the image length is returned.
int key_fromexp(const wh_index *ix, int count, uint8_t *img, prg_obj *p, int first);
// Compares two images on the parts they share (and at most count parts
// when count > 0): *res -1, 0 or 1 (a descending part reverses its sign);
// returns the number of the first differing part, 0 when equal.
int key_cmp(int *res, const wh_index *ix, int count, const uint8_t *a, const uint8_t *b);
// Byte length of the stored form of the first n parts (0: all); n outside
// 1 .. part count is error 8 named by the key; index 0 gives 4.
int key_len(const wh_index *ix, int n);
