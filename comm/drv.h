// Database driver registry and dispatch: the slot rows of the seven driver
// kinds, the open-table table of a server, the database servers' request
// state table with its argument decoders, and the request handler that
// every database server (and the engine's in-process drivers) runs.
//
// A driver registers 50 slots (drv_reg); slot n is called when the request
// interpreter (comm/rq.h) enters state n.  Session requests (frame handle 0)
// start in state 0, table requests (handle 1..255) in state 50; the first
// data byte is the driver kind and selects the row.  What each slot receives
// in its rq_call is listed below by state; the generic stubs of comm/rq.h
// fill the others.
//
// Every table state checks the frame handle first (valid: 1..255, entered,
// its record's pool alive and kept); an invalid handle is answered with
// error 20 (status 0xEC) and the rest of the frame is dropped; the no-reply
// states (close, 21) drop it silently.  A kind byte above 6 is answered with
// status 26 and the frame dropped.  Counts read from a request are bounded
// by their destination (key image <= 500 bytes, index parts <= 16, linked
// tables <= 8, indexes <= 16): a count beyond is drained and answered 26.
#pragma once
#include <cstdint>

#include "comm/rq.h"
#include "runtime/mem.h"

struct prg_obj;

constexpr int DRV_NKIND = 7;     // driver kinds 0..6
constexpr int DRV_NSLOT = 50;    // slots 0..49
constexpr int TAB_MAXHDL = 255;  // table handles 1..255
constexpr int DRV_KEYMAX = 500;  // key image field of a read
constexpr int DRV_NIDX = 16;     // indexes of a table, parts of an index
constexpr int DRV_NLINK = 8;     // tables of a link
constexpr int DRV_NRES = 9;      // tables whose images a read returns
constexpr int DRV_FLDREC = 36;   // field record bytes
constexpr int DRV_IDXREC = 96;   // index record bytes
constexpr int DRV_NRESULT = 256; // values a statement request may answer

// Driver kinds.
enum drv_kind : int { DK_DAT = 0, DK_DT2 = 1, DK_ORA = 2, DK_CMD = 3, DK_SQS = 4, DK_DB2 = 5, DK_ARR = 6 };

// Read mode word (table codes 1 and 19).
enum : int { RD_MODE = 0x0F, RD_RANGE = 0x10, RD_NOHINT = 0x20, RD_LOCK = 0x100, RD_STATUS = 0x400 };
// Read statuses below 0x80.
enum : int { RS_FOUND = 0, RS_LOCKED = 1, RS_NOTEQ = 2, RS_DUP = 3, RS_END = 4, RS_NOKEY = 5 };

// The part of a server's open-table record that dispatch uses; a driver
// puts it at the start of its own record.
struct tab_state {
    pool_hdl pool;              // the record's pool (kept while the table is open)
    int32_t handle;             // 1..255
    int32_t reclen;             // record length
    uint8_t *rec;               // record buffer (reclen bytes)
    int32_t rec2len;            // length of a second image, negative: none
    uint8_t *rec2;              // second image (a column selection's row)
    uint16_t idx2[DRV_NIDX][2]; // per index: reads return the second image
};

// Field record (open request, 36 bytes), decoded.
struct fld_desc {
    int32_t offset; // in the record image
    int16_t kind;   // val_kind
    int16_t dim;    // number of elements
    int16_t dec;    // decimal places
    char name[13];  // at most 12 characters
    uint8_t elen;   // element length (bytes or characters)
};

// Index record (open request, 96 bytes), decoded.
struct idx_desc {
    char name[13];
    uint8_t flags;
    uint8_t nparts;         // at most 16
    int32_t off[DRV_NIDX];  // record offset of each part's element
    uint8_t desc[DRV_NIDX]; // 1: descending part
};

// State 2 (session code 2, open): c->rec points at this record, valid during
// the call; its arrays live in a new pool that the slot owns on success (it
// becomes the table's pool) and that is freed when the slot fails.  A
// positive result is the handle.
struct drv_open {
    pool_hdl pool;
    int32_t flags; // 0x10: a text list follows
    char name[256];
    char abbr[256];
    char loc[256];
    int32_t nfld;
    int32_t nidx;
    int32_t reclen;
    fld_desc *fld;  // nfld records
    idx_desc *idx;  // nidx records
    int32_t ntext;  // texts of the list (flag 0x10)
    char16_t *text; // the texts joined, ended by a 0 character
};

// States 13 and 31 (table codes 1 and 19, reads): c->rec.
struct drv_rdreq {
    int32_t hintidx;       // BE16: optimiser-hint key (high) and index (low)
    int32_t parts;         // number of key parts
    int32_t mode;          // read mode word
    uint8_t *key;          // key image (500 bytes) or null
    uint8_t *key2;         // upper key of code 19, or null
    int32_t count;         // rows expected (code 19)
    int32_t link;          // link number
    char *origin;          // origin text
    int32_t nres;          // filled by the slot: tables whose images go back
    int32_t res[DRV_NRES]; // their handles, the read table first
};

// States taking a compiled expression object and small arrays: c->rec.
struct drv_objreq {
    prg_obj *obj;               // received object, or null (freed after the slot)
    int32_t n;                  // count of the arrays below
    uint8_t cols[3][DRV_NLINK]; // link: handle, index, node of each linked table
    uint8_t bytes[DRV_NIDX];    // defkey: the n bytes in, the n result bytes out
    int16_t words[DRV_NIDX];    // crindex: one word per index
    int32_t w[3];               // words of states 9/49 (nodes), 25, 33, 47
    int32_t result;             // 32-bit result cell (state 30)
};

// States 35 and 45 (session codes 13 and 16): c->rec.  The texts are in a
// new pool that is freed after the slot.
struct drv_sqlreq {
    pool_hdl pool;
    int32_t ntext;
    char16_t *text;              // texts joined, ended by a 0 character
    int16_t result[DRV_NRESULT]; // state 45: values answered (slot result n)
};

// ---- registry
// Copies 50 slots into row kind (a null entry becomes rq_noop); returns
// kind x 50 + 49, or kind unchanged when it is outside 0..6.
int drv_reg(int kind, const rq_slot slots[DRV_NSLOT]);
const rq_slot *drv_row(int kind); // null outside 0..6
// The database servers' state table (52 states, 53 transitions).
const rq_table *drv_table();

// ---- dispatch
// Runs one request frame: kind byte data[0], start state 0 (handle 0) or
// 50, over data[1..length-1]; replies go to channel.  Returns 0 or the
// negative end value (after the end request).
int drv_dispatch(int channel, int handle, const uint8_t *data, int length);
// The request handler of a database server (comm/srv.h): drv_dispatch on
// the server's client channel.
int drv_handler(int handle, const uint8_t *data, int length);

// ---- open-table table
// Gives t the first free handle 1..255: clears size bytes of the record
// (at least the tab_state), keeps t->pool as given, stores the handle and
// enters it with its pool.  An entry whose pool has been freed counts as
// free.  A full table is error 29.  The pool must not change while the
// table is entered.
int tab_newhdl(tab_state *t, size_t size = sizeof(tab_state));
// Removes the entry that points at t: 0, or error 20 when t is not entered.
int tab_freehdl(tab_state *t);
// The record of a valid handle (see the top of this file), else null.
tab_state *tab_get(int handle);

// ---- field and index records: the 36- and 96-byte forms of the open
// request, encoded (engine side) and decoded (server side).
void fld_put(uint8_t out[DRV_FLDREC], const fld_desc *f);
void fld_get(const uint8_t in[DRV_FLDREC], fld_desc *f);
void idx_put(uint8_t out[DRV_IDXREC], const idx_desc *x);
void idx_get(const uint8_t in[DRV_IDXREC], idx_desc *x);
