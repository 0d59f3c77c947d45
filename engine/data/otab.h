// The open-table table of the engine (slots 1..255, of which the first
// `kvlmto` are used, 25 at start) and table opening, caching and closing.
//
// A slot holds a descriptor (null when free), the 16-bit server handle
// (handle on the server + 256 x channel) and its open-table entry:
// abbreviation, name under which the table was opened, open level (0
// closed, negative opened outside the call levels) and table number.  A
// slot whose descriptor pool is no longer valid counts as free; one whose
// pool is valid but not kept holds a closed table cached for reuse.
//
// Every table pool gets a release hook that closes the table on its server
// and empties its slot, whoever frees the pool.
#pragma once
#include <cstdint>

#include "engine/data/tabdesc.h"

struct val_rec;
struct prg_obj;

constexpr int OTAB_MAX = 255;
constexpr int OTAB_INIT = 25;

struct otab_ent {
    char abbr[5];
    char name[256];
    int32_t level;
    int32_t number;
};

// Open request of a batch (opifnot).
struct open_req {
    const char (*fields)[16]; // command output: the names of its fields
    const fld_desc *vfld;     // table over arrays: its fields
    int16_t args;             // table over arrays: registry slot of its arrays
    uint16_t nfields;
    uint16_t flags; // low byte to the server; 0x20 set for kvltlk
    uint8_t number; // given back, or given to designate an open table
    uint8_t kind;   // drv_kind (others taken from the dictionary)
    char name[256];
    char abbr[5];
};

// ---- the table (all return 0 or more, or minus an error)
pool_hdl tab_isopen(int n);
int tab_chk(int n);
int tab_get(int n, tab_desc **d);
int set_cdf(int n, tab_desc *d);
int tab_byabv(const char *abbr);
int tab_bypool(pool_hdl pool);
// The open, non-link table whose record or variable class is cls; 0 none.
int tab_byclass(int cls);
// Clears the record class of n and of each table of its link list.
int tab_razrec(int n);
const char *tab_abv(int n);
int tab_prop(int n, int property);
int tab_recbuf(int n, uint8_t **buf, int32_t *len);
int tab_path(int n, char *buf);
int fld_name(int n, int field, char *buf);
int fld_byname(const tab_desc *d, const char *name);
int key_name(int n, int index, char *buf);
int key_nparts(int n, int index);
int key_flags(int n, int index);
// Index accessors: the table must be open (20) and the index one of its
// active indexes (21); part numbers count from 1 (55 named by the index
// outside its parts).
int key_number(int n, int index);
int key_defparts(int n, int index);
int key_desc(int n, int index, tab_idx *out);
int key_parttype(int n, int index, int part, int *kind, int *len);
int key_partfld(int n, int index, int part, char *buf);
int key_partdir(int n, int index, int part);
// Stores a value into the place of a dictionary part in the current record.
int key_partval(int n, int index, int part, val_rec *v);
// The fld_desc of field number f (>= 256: field f & 0xFF of linked table
// f >> 8); error 26 "gt_vsk".
int gt_vsk(const tab_desc *d, int f, const fld_desc **out);
int tab_setbuf(int n, uint8_t *buf);
// Copies field values by name between a class and the record class of n
// (direction 1 into the table, 2 out of it), and its linked tables'.
int tab_reccopy(int cls, int n, int shift, int direction);
uint16_t tab_srvhdl(int n);
const otab_ent *tab_ent(int n);
// The bound: reading; writing clamps to 255, frees cached tables above a
// lowered bound, and refuses (error 29, bound unchanged) when a slot above
// it holds a kept table opened at a level of 0 or more.
int kvlmto_get();
int kvlmto_set(int value);
// Registers kvlmto (40) and the variables indexed by table number as
// system variables, and the look-up of table classes by abbreviation.
int otab_init();

// The table classes found by abbreviation (kind letters F and G), for the
// evaluator's class look-up.
void tab_clsreg();
// The table whose server handle (handle + 256 x channel) is srv; 0 none.
int tab_bysrvhdl(int srv);

// ---- opening, caching, closing
int opifnot(open_req *reqs, int count, int level);
int tab_openone(const char *name, const char *abbr, int level);
// Sends the dictionary key set of open table n (one key per index, as an
// opening sends it) and makes its indexes the active ones.  0 or an error.
int tab_dictkeys(int n);
// A free table number for a table opened by hand (fil_ld): the first free
// slot, else a cached table evicted; error 29 named by name when every
// slot is in use.
int tab_freenum(const char *name);
// A new table pool: freeing it closes its table and empties its slot.
pool_hdl tab_pool();
// Opens the description src (copied into pool unless it is there already)
// on its server into slot n under abbr (none: its own) and installs it.
int fil_ld(const tab_desc *src, pool_hdl pool, int n, const char *abbr, int flags, int level);
int tab_release(int table, int mode, int level, int kind);
int tab_reset(int table);
// Column selection of table n for a compiled object (a mask, or the list
// of a Columns instruction): every field reference (node 336) of obj and
// every whole table (node 322 carrying the table's server handle), without
// duplicates, and the parts of index (0 none); sent as the table's
// selection.  The selected byte counts of n and of its linked tables start
// at 0; a whole table's is -1 (its record image is read whole).  Text
// tables serve no selections: nothing is kept or sent for them.
// tab_dlsel deletes it.
int tab_crsel(int n, prg_obj *obj, int index);
// Join codes of a linked table.
enum : int { LINK_INNER = 6, LINK_OUTER = 8 };
// Builds link table n in pool (a new table pool): a join of the open base
// table with count (1..8) tables, each joined on its active index keys[j]
// to the values of the expression chain exprs[j] of program p, read
// against the base table's record; kinds[j] LINK_OUTER keeps base records
// without a match.  The link reads into the base table's record buffer
// and each linked table's own, uses the base table's server handle and
// takes one of the base table's 8 link slots (none free: error 91 named by
// the base table).  Registered under abbr at level.  A server that answers
// no link number refuses the join (error 4 "tab_link").  Freeing the pool
// drops the link on the server and frees the base table's slot; freeing
// the base table's pool frees its links first.
int tab_link(pool_hdl pool, int n, int base, int count, const int *tables, const int *keys,
             const uint16_t *exprs, const int *kinds, prg_obj *p, const char *abbr, int level);
int tab_dlsel(int n);
void fil_sethost(const char *host);
