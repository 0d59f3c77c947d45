// Server-side evaluation on a table: the evaluation area a table driver
// keeps for each open table (keys, key images, the key-range cursor,
// filters, column selections, join handles), the evaluator handlers of
// table fields (336) and key comparisons (335), and assignments applied to
// a record image.
//
// Everything here runs in the server's single thread on objects received
// from the engine: every node number, chain, offset and image length that
// comes from such an object is checked before it is used, and a bad one is
// error 26 named by the reporting function.  Results are 0 or more on
// success and minus an error number (seterr) on failure.
#pragma once
#include <cstdint>

#include "lang/kvldefs.h"
#include "runtime/mem.h"
#include "runtime/obj.h"

struct val_rec;

inline constexpr int FSR_IMGMAX = 500; // bytes of a key image
inline constexpr int FSR_IMGBUF = 501; // a key image buffer: image + one spare byte
inline constexpr int FSR_NPART = 16;   // key parts 1..16
inline constexpr int FSR_NKEY = 32;    // temporary keys 1..32 (key 0: the dictionary key)
inline constexpr int FSR_NSEL = 9;     // selection slots 0..8
inline constexpr int FSR_NFLT = 4;     // filter slots 1..4
inline constexpr int FSR_NJOIN = 9;    // the table's own handle and 8 linked tables

// Node layouts met here (codes in lang/kvldefs.def):
//   N_FIELD        w1 kind, w2 handle (low byte), w3 offset, w4 length
//   N_KEYTEST      w1 handle, w2 comparison code, w3 values, w4 part node
//                  (its w2 the part, its w4 the components compared)
//   N_CALL         w1 comparison code, w3 call descriptor, w4 compared value
//   N_CLSARG       whole-table mark of a column list, w2 key identifier
//   I_ASSIGNMENT   as an expression node: w1 operator, w2 target field,
//                  w3 value, w5 next

// Flags of the comparison codes 0..9 (the read modes).
enum : int { FSR_LESS = 1, FSR_GREATER = 2, FSR_EQUAL = 4, FSR_KEYVAL = 8 };

// A filter made only of comparisons joined by "and" and "or", each between
// integer fields (1, 2 or 4 bytes) and integer constants, or between 8-bit
// text fields and string constants, in a flat form the filter test runs
// straight on the record bytes.  fsrfltadd fills it from the analysed
// nodes, which stay unchanged while the filter is in its slot; n = 0: no
// flat form, the nodes are evaluated.
inline constexpr int FSR_NQOP = 16;
enum : uint8_t { FSR_QINT = 0, FSR_QTXTFLD = 1, FSR_QTXTCST = 2 };
struct fsr_qarg {
    int32_t value;  // integer constant; text field: its characters; text
                    // constant: its offset in the object's string constants
    int32_t size;   // field: bytes in the record (integers 1, 2 or 4); 0: constant
    uint16_t off;   // field: offset in the record
    uint8_t handle; // field: table handle (low byte)
    uint8_t text;   // FSR_QINT, FSR_QTXTFLD or FSR_QTXTCST
};
struct fsr_qop {
    uint16_t code; // a comparison code, or EV_AND / EV_OR
    int8_t l, r;   // EV_AND / EV_OR: operand ops
    uint8_t pass;  // comparison: outcomes that pass (1 less, 2 equal, 4 greater)
    fsr_qarg a, b; // comparison: left and right operands
};
struct fsr_qplan {
    int8_t n;       // ops in use, 0: none
    int8_t nrestr;  // ops 0..nrestr-1: the restrictions in chain order
    int8_t root;    // the remainder's op, -1: none
    uint8_t handle; // the one table all fields are in
    uint8_t text;   // 1: some operand is text; 2, 4: string constants of code N_LDSTR, N_LDSTU
    int32_t extent; // their end in its record (largest offset + size), 0: no field
    fsr_qop op[FSR_NQOP];
};

// One filter slot (callers number them 1..4).
struct fsr_flt {
    prg_obj *prog;   // the condition's object (table pool), null: slot free
    uint16_t rest;   // remaining condition node, 0 = none
    uint16_t restr;  // head of the restriction chain (w5 links)
    uint16_t keycmp; // head of the key-comparison chain (w5 links)
    uint16_t named;  // named-key node (a 335 without key value), 0 = none
    fsr_qplan plan;  // the flat form, see above
};

// One selection slot.
struct fsr_sel {
    int16_t rowsize;  // stored bytes of the listed fields (not 322 ones)
    int16_t keyw[8];  // per-key words the driver keeps
    uint16_t head;    // head of the field list in obj (list nodes, newest first)
    int16_t flag7;    // bit 7 of the defining flags
    int16_t all;      // all-keys mark
    int16_t marks[8]; // marks of the caller's 8 keys
    prg_obj obj;      // field nodes and list nodes, in the table's pool
};

// The evaluation area of one open table.  The driver sets pool, handle,
// rec and reclen when it opens the table (the rest starts zeroed) and
// keeps recno on the current record.
struct fsr_area {
    // ---- set by the driver
    pool_hdl pool;  // the table's pool
    int16_t handle; // the table's server handle (1..255)
    char name[256]; // the table's name (binds process aliases)
    uint8_t *rec;   // record buffer
    int32_t reclen; // its length
    int32_t recno;  // number of the current record
    // ---- side buffer of fsrselsav
    uint8_t *side;
    int32_t sidelen;
    // ---- state words: 0 read state (-1 no read, -2 no current record),
    // 1 key of the key-range cursor (-1 none)
    int16_t st[2];
    // ---- key-range cursor
    uint8_t lo[FSR_IMGBUF];
    uint8_t hi[FSR_IMGBUF];
    // ---- parts 1..16 (entry 0 unused)
    int16_t palias[FSR_NPART + 1];  // shared part's part; a dictionary part itself; -1/0 none
    int16_t powner[FSR_NPART + 1];  // 0 dictionary or free, 1..32 temporary key
    uint16_t pfirst[FSR_NPART + 1]; // first component node in the owner's object, 0 none
    int16_t pcount[FSR_NPART + 1];  // components 1..16, 0 = part free
    int16_t pdesc[FSR_NPART + 1];   // runs the other way than the part it shares
    int16_t pw4[FSR_NPART + 1];     // the first component's word 4
    int16_t pflag[FSR_NPART + 1];   // the driver's flag of a dictionary part
    // ---- keys 0..32
    int16_t kowner[FSR_NKEY + 1];
    int16_t kparts[FSR_NKEY + 1]; // 0 = key free; key 0: its parts + 1
    prg_obj *kprog[FSR_NKEY + 1]; // record and tables in the table's pool
    // ---- selections, filters, join
    fsr_sel sel[FSR_NSEL];
    fsr_flt flt[FSR_NFLT];
    int16_t fltown[FSR_NFLT];
    int32_t join[FSR_NJOIN];
};

// ---- tables by handle
// The hook that finds the evaluation area of an open table by its server
// handle (1..255); null when the handle names no open table.  The server
// program plugs in its open-table table; returns the previous hook.
using fsr_tabfn = fsr_area *(*)(int handle);
fsr_tabfn fsr_settab(fsr_tabfn fn);
// The area of handle & 0xFF through the hook, or null.
fsr_area *fsrtab(int handle);

// ---- start
// Registers the handlers of 335, 336 and 350 for the server table, fills
// the process table with the default handler and the expansion tables,
// then fills the server table (fsrini).  Returns 0.
int fsrsetup();
// What every database server (and the engine's in-process drivers) sets up
// on the language side: the checks of received objects (rq_setobjchk with
// lang_objchk, rq_setlinks with lang_nodelinks: field nodes carry offsets
// and lengths, not links, in words 3 and 4), then fsrsetup.  0 or the
// error of fsrsetup.
int fsr_srvsetup();
// Fills the table of the condition analysis (woptan).  Without it every
// condition stays whole.
void woptini();

// ---- compiled objects owned by the area
// Keys and filters take over the object record they are given on success
// (on failure the caller keeps it): the record and its tables live in the
// area's pool, as a received object does.
// A new object record in pool taking over src's tables (which must live in
// that pool); src is left empty with its pool.  Null with the memory error.
prg_obj *fsrobjtake(pool_hdl pool, prg_obj *src);
// Clears o's tables and returns its record to the area's pool; both steps
// are attempted, the first error is returned.
int fsrobjdrop(fsr_area *a, prg_obj *o);

// ---- state words
int fsrgetst(const fsr_area *a, int n);
void fsrsetst(fsr_area *a, int value, int n);

// ---- comparison codes
int fsrmodeflags(int code); // flags of code & 15 (0 for 10..15)
int fsrmoderev(int code);   // less <-> greater, the other bits kept
int cmpmirror(int op);      // 267..272 with exchanged operands

// ---- keys
// The dictionary key: one part per index (the component chains starting at
// first[0..n-1] of prog, which the area takes over), parts 1 upward.
int fsrkeydict(fsr_area *a, prg_obj *prog, const uint16_t *first, int n);
// Defines a temporary key from n index definitions of prog (taken over by
// the area on success); parts[i] receives each definition's part.  Returns
// the key number 1..32; no free key or part: error 31 (empty name).
int fsrkeydef(fsr_area *a, prg_obj *prog, const uint16_t *defs, int n, int owner, int16_t *parts);
// Frees key 1..32 and its parts; freed (may be null) receives the freed
// part numbers ended by 0 (17 entries).
int fsrkeydel(fsr_area *a, int key, int16_t *freed);
// Follows the alias chain of part 1..16.  Returns 0 or error 26.
int fsrkeyinf(const fsr_area *a, int part, int *final, prg_obj **prog, int *first);
// Sets the key-range cursor (error 26 "fsrocf" when one is set).
int fsrocf(fsr_area *a, int key, const uint8_t *lo, const uint8_t *hi);
// Evaluates the chain at first (w5 links) into img: count byte and the
// packed values that fit in FSR_IMGMAX bytes.
int fsrvallst(uint8_t *img, prg_obj *p, int first);
// The image of the first count components of part for the current record;
// the count byte gives the parts actually written.
int fsrkeyimg(uint8_t *img, fsr_area *a, int part, int count);
// Compares the current record with an image (at most FSR_IMGMAX bytes are
// read): -1, 0 or 1; an error is below -1.
int fsrkeycmp(fsr_area *a, int part, const uint8_t *img, int count);

// ---- filters
int woptan(fsr_flt *f, prg_obj *p, int node);
int fsrfltadd(fsr_area *a, prg_obj *prog, int where, int owner); // slot 1..4
int fsrfltdel(fsr_area *a, int slot);
int fsrfreeown(fsr_area *a, int owner);
int fsrflttst(fsr_area *a, int owner);
int fsrfltnone(const fsr_area *a);
// The filter requests of a driver that keeps an area per table handle (a:
// the handle's area, null when it has none): add the request's filter
// object (drv_objreq: where-node w[0], owner b[0]; the area owns the object
// once added, error 26 with name when there is no area or object), and
// drop filter b[0] (no area: error 20).
struct rq_call;
int fsr_rqfiltadd(fsr_area *a, rq_call *call, const char *name);
int fsr_rqfiltdel(fsr_area *a, rq_call *call);
// The range of part over the restrictions: lower-inclusive + 2 x
// upper-inclusive; images get count bytes of the components bounded.
int fsrkeyrng(fsr_area *a, int part, uint8_t *lo, uint8_t *hi);
// cur / cand null: no bound.  0, 1 or 2 (see fsrflt.cpp) or an error.
int fsrbndcmp(val_rec *cur, int curincl, val_rec *cand, int candincl);
// The part for a filtered read (0 none); *mode the read mode of a named
// key, else -1.
int fsrkeychs(fsr_area *a, uint8_t *lo, uint8_t *hi, int *mode);

// ---- selections
int fsrseldef(fsr_area *a, prg_obj *p, int first, int flags, int slot, const int16_t *keyids, int sizewanted);
int fsrseldel(fsr_area *a, int slot);
int fsrselsav(int handle, fsr_area *a, prg_obj *p, int head, int len);
// The reply image of a read through the table's own selection (slot 0)
// for the in-process drivers: when the selection lists fields of the table
// (it is not selected whole) and the read asks for it (mode word bit
// RD_RANGE) or it serves every read, the selected fields of the current
// record become ts's second image (replacing an earlier one), which the
// read's reply sends in place of the record.  0 or an error.
struct tab_state;
int fsrselimg(tab_state *ts, fsr_area *a, int mode);
int fsrlnkset(fsr_area *a, const int32_t *handles);

// ---- assignments
int fsrexe(int handle, prg_obj *p, int first);

// ---- evaluator handlers
int fsrfld(val_rec *res, prg_obj *p, prg_node *n);  // 336
int fsrkcmp(val_rec *res, prg_obj *p, prg_node *n); // 335

// ---- shared checks
// 1 when 1 <= n <= p's node count.
bool fsrnodeok(const prg_obj *p, int n);
// The record bytes of field node f in its table: checks the handle, the
// kind and offset + size <= record length; error 26 named `who` otherwise.
uint8_t *fsrfldaddr(const prg_node *f, int *size, fsr_area **tab, const char *who);
