// Database driver registry and dispatch: the slot rows of the seven driver
// kinds, the open-table table of a server, the database servers' request
// state table with its argument decoders, and the request handler that
// every database server (and the engine's in-process drivers) runs.
//
// The protocol is written once, in comm/dbproto.def: per request its class,
// code, interpreter state, decoder, reply and meaning.  From it come the
// code names both sides use (DS_*, DT_*), the state and slot names (DRV_*),
// the interpreter's state and transition tables (comm/drv.cpp) and the
// request table drv_reqs().
//
// A driver registers 50 slots (drv_reg); slot n is called when the request
// interpreter (comm/rq.h) enters state n, so a driver names its slots by
// state: row[DRV_READ].  Session requests (frame handle 0) start in state
// DRV_SSTART (0), table requests (handle 1..255) in DRV_TSTART (50); the
// first data byte is the driver kind and selects the row.  The generic
// stubs of comm/rq.h fill the slots not listed below.
//
//   code  state  slot           the slot's rq_call          reply
//   session requests
//    1     1    DRV_CONNECT    b[0] channel, l[0] memory,   status
//                              s[0] connection text
//    2     2    DRV_OPEN       rec: drv_open                status (handle)
//    3     3    DRV_BEGIN      -                            status
//    4     4    DRV_COMMIT     -                            status
//    5     5    DRV_ROLLBACK   -                            status
//    6     6    DRV_DROP       b[0] view, s[0] path         status
//    7     7    DRV_EXISTS     s[0] path, s[1] location     status
//    8     8    DRV_END        -  (the session ends)        status
//    9     9    DRV_CREATE     s[0..2], b[0..1],            status
//                              rec: drv_objreq (w[0..2])
//   10    10    DRV_ERRTEXT    text                         status, text
//   11    11    DRV_FREEPRC    -                            status
//   12    12    DRV_ALTER      b[0], s[0..2]                status
//   13    35    DRV_EXECSQL    rec: drv_sqlreq              status
//   14    36    DRV_TRACE      s[0]                         none
//   15    37    DRV_LOG        s[0]                         none
//   16    45    DRV_SQLSTMT    rec: drv_sqlreq              status, results
//   17    49    DRV_CALL       as DRV_CREATE                status
//   18, 19  0   (slot 0)       -  no operation              none
//   table requests
//    1    13    DRV_READ       rec: drv_rdreq               status, images
//    2    14    DRV_WRITE      t->rec holds the record      status
//    3    15    DRV_REWRITE    t->rec holds the record      status
//    4    16    DRV_DELETE     out                          status, out
//    5    17    DRV_LOCK       -                            status
//    6    18    DRV_UNLOCK     -                            status
//    7    19    DRV_UNIQID     out                          status, out
//    8    20    DRV_COUNT      out                          status, out
//    9    21    DRV_CLOSE      -                            none
//   10    22    DRV_10         out                          status, out
//   11    23    DRV_RESET      -                            status
//   12    24    DRV_DEFKEY     b[0] n, b[1],                status, n bytes
//                              rec: drv_objreq (bytes)
//   13    25    DRV_SETFILT    b[0], rec: drv_objreq (w[0]) status
//   14    26    DRV_SETKEY     b[0], b[1]                   status
//   15    27    DRV_LINK       rec: drv_objreq (n, cols)    status
//   16    28    DRV_DROPKEY    b[0]                         status
//   17    29    DRV_DROPFILT   b[0]                         status
//   18    30    DRV_REWRSEL    b[0], rec: drv_objreq        status, BE32 result
//   19    31    DRV_READKEY    rec: drv_rdreq (key2, count) status, images
//   20    33    DRV_CRINDEX    b[0], rec: drv_objreq        status
//                              (n, words, w[0])
//   21    32    DRV_21         -                            none
//   22    34    DRV_SEQUENCE   s[0], l[0], l[1]             status
//   23    38    DRV_CRSEL      b[0..2], rec: drv_objreq     status
//   24    39    DRV_DLSEL      b[0]                         status
//   25    40    DRV_DROPIDX    b[0], b[1], rec: drv_objreq  status
//   26    41    DRV_26         s[0], s[1]                   status
//   27    42    DRV_UNLINK     b[0]                         status
//   28    43    DRV_INSSEL     l[0], out                    status, out
//   29    44    DRV_DUPKEY     b[0], b[1], rec: drv_objreq  status
//   30    46    DRV_30         b[0], l[0], l[1]             status
//   31    47    DRV_ALTERTAB   rec: drv_objreq (w[0])       status
//   32    48    DRV_COUNTW     l[0], out                    status, out
//
// The test of this file's module checks the table above against
// comm/dbproto.def.
//
#pragma once
#include <cstdint>
#include <type_traits>

#include "comm/rq.h"
#include "runtime/check.h"
#include "runtime/mem.h"

struct prg_obj;

constexpr int DRV_NKIND = 7;     // driver kinds 0..6
constexpr int DRV_NSLOT = 50;    // slots 0..49 (states below DRV_TSTART)
constexpr int TAB_MAXHDL = 255;  // table handles 1..255
constexpr int DRV_KEYMAX = 500;  // key image field of a read
constexpr int DRV_NIDX = 16;     // indexes of a table, parts of an index
constexpr int DRV_NLINK = 8;     // tables of a link
constexpr int DRV_NRES = 9;      // tables whose images a read returns
constexpr int DRV_FLDREC = 36;   // field record bytes
constexpr int DRV_IDXREC = 96;   // index record bytes
constexpr int DRV_NRESULT = 256; // values a statement request may answer

// ---- the protocol's names (comm/dbproto.def)
#define DBP_IF_SES(...) __VA_ARGS__
#define DBP_IF_END(...) __VA_ARGS__
#define DBP_IF_TAB(...)
#define DBP_IFNOT_SES(...)
#define DBP_IFNOT_END(...)
#define DBP_IFNOT_TAB(...) __VA_ARGS__

// Session request codes.
enum dbp_scode : int {
#define DBREQ(cls, code, name, state, dec, reply, meaning) DBP_IF_##cls(DS_##name = code, )
#define DBNOP(cls, code, meaning)
#include "comm/dbproto.def"
#undef DBREQ
#undef DBNOP
};

// Table request codes.
enum dbp_tcode : int {
#define DBREQ(cls, code, name, state, dec, reply, meaning) DBP_IFNOT_##cls(DT_##name = code, )
#define DBNOP(cls, code, meaning)
#include "comm/dbproto.def"
#undef DBREQ
#undef DBNOP
};
constexpr int DS_NCODE = 20; // session codes 0..19 have transitions
constexpr int DT_NCODE = 33; // table codes 0..32

// Interpreter states, which are the driver slots: a driver fills
// row[DRV_READ] and so on.  DRV_SSTART and DRV_TSTART are where session and
// table requests start; DRV_NOENTRY has no entry path.
enum drv_state : int {
    DRV_SSTART = 0,
#define DBREQ(cls, code, name, state, dec, reply, meaning) DRV_##name = state,
#define DBNOP(cls, code, meaning)
#include "comm/dbproto.def"
#undef DBREQ
#undef DBNOP
    DRV_TSTART = 50,
    DRV_NOENTRY = 51,
    DRV_NSTATE = 52
};

// What a request's decoder answers (the reply column of comm/dbproto.def).
enum drv_reply : int { DR_STATUS, DR_NONE, DR_OUT, DR_TEXT, DR_IMAGES, DR_BYTES, DR_LONG, DR_RESULTS };

// One request of the protocol, as comm/dbproto.def writes it.
struct drv_reqinfo {
    bool table;          // a table request (handle 1..255)
    bool end;            // the session ends after it
    int code;            // request code
    int state;           // interpreter state = driver slot
    drv_reply reply;     // what goes back
    const char *name;    // DS_/DT_ name without its prefix
    const char *meaning; // one line
};

// The protocol's requests, in the order of comm/dbproto.def; *n gets their
// number.
const drv_reqinfo *drv_reqs(int *n);

// A table word (field nodes, the engine's server handles): the server's
// table handle in the low byte, the engine's channel to that server above.
constexpr int drv_tabword(int channel, int handle) { return channel * 256 + handle; }
constexpr int drv_tabhandle(int word) { return word & 0xFF; }
constexpr int drv_tabchannel(int word) { return word >> 8; }

// Driver kinds.
enum drv_kind : int { DK_DAT = 0, DK_DT2 = 1, DK_ORA = 2, DK_CMD = 3, DK_SQS = 4, DK_DB2 = 5, DK_ARR = 6 };

// Read mode word (DT_READ and DT_READKEY).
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

// DRV_OPEN: c->rec points at this record, valid during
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

// DRV_READ and DRV_READKEY: c->rec.
struct drv_rdreq {
    int32_t hintidx;       // BE16: optimiser-hint key (high) and index (low)
    int32_t parts;         // number of key parts
    int32_t mode;          // read mode word
    uint8_t *key;          // key image (500 bytes) or null
    uint8_t *key2;         // upper key of DRV_READKEY, or null
    int32_t count;         // rows expected (DRV_READKEY)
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
    int32_t w[3];               // words of DRV_CREATE/DRV_CALL (nodes), DRV_SETFILT,
                                // DRV_CRINDEX, DRV_ALTERTAB
    int32_t result;             // 32-bit result cell (DRV_REWRSEL)
};

// DRV_EXECSQL and DRV_SQLSTMT: c->rec.  The texts are in a
// new pool that is freed after the slot.
struct drv_sqlreq {
    pool_hdl pool;
    int32_t ntext;
    char16_t *text;              // texts joined, ended by a 0 character
    int16_t result[DRV_NRESULT]; // DRV_SQLSTMT: values answered (slot result n)
};

// ---- registry
// Copies 50 slots into row kind (a null entry becomes rq_noop); returns
// kind x 50 + 49, or kind unchanged when it is outside 0..6.
int drv_reg(int kind, const rq_slot slots[DRV_NSLOT]);

// A driver writes its slots as one list of (state, operation) and checks
// it at compile time:
//   constexpr drv_slotdef my_slots[] = {{DRV_OPEN, my_open}, {DRV_READ, my_read}};
//   static_assert(drv_once(my_slots));
//   ... drv_fill(row, my_slots); drv_reg(kind, row);
struct drv_slotdef {
    int state;  // DRV_* below DRV_TSTART
    rq_slot fn; // never null
};

// True when every entry names a driver slot (1..49) and no slot is named
// twice.  (Whether a function's address is null is not a constant under
// every build, so drv_fill checks the operations at run time.)
template <int N> constexpr bool drv_once(const drv_slotdef (&d)[N])
{
    for (int i = 0; i < N; i++) {
        if (d[i].state <= DRV_SSTART || d[i].state >= DRV_NSLOT)
            return false;
        for (int j = 0; j < i; j++)
            if (d[j].state == d[i].state)
                return false;
    }
    return true;
}

// Writes each entry's operation into row[state] (also at compile time).
// A slot of row that is already set is an invariant fault: two lists
// filling one slot.
template <int N> constexpr void drv_fill(rq_slot *row, const drv_slotdef (&d)[N])
{
    for (int i = 0; i < N; i++) {
        KVL_ASSERT(d[i].state > DRV_SSTART && d[i].state < DRV_NSLOT && !row[d[i].state]);
        if (!std::is_constant_evaluated())
            KVL_ASSERT(d[i].fn);
        row[d[i].state] = d[i].fn;
    }
}
const rq_slot *drv_row(int kind); // null outside 0..6
// The database servers' state table (DRV_NSTATE states, DS_NCODE + DT_NCODE
// transitions).
const rq_table *drv_table();

// ---- dispatch
// Runs one request frame: kind byte data[0], start state DRV_SSTART
// (handle 0) or DRV_TSTART, over data[1..length-1]; replies go to channel.  Returns 0 or the
// negative end value (after the end request).
int drv_dispatch(int channel, int handle, const uint8_t *data, int length);
// The reply of DRV_READ and DRV_READKEY whose slot answered r for q, on
// c->channel: the status byte, then for statuses 0 to 2 (unless the mode
// asks for the status only) each result table's image, the read table's
// followed by a zero long; a second image serves this reply only.  link is
// the request's link number.  Returns r or minus an error.
int drv_rdreply(rq_call *c, int r, const drv_rdreq &q, int link);
// Whether a read reply (mode word, link number) carries t's second image
// in place of its record.
bool drv_second(const tab_state *t, int mode, int link);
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
