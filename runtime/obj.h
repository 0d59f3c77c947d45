// Compiled programs in memory: growable tables of fixed-size elements and the
// program record with its eleven tables (constants, names, nodes, positions).
//
// Element 0 of every table exists as soon as the table has a block and is all
// zero bytes: index 0 means "none" everywhere.
#pragma once
#include "runtime/mem.h"
#include <cstdint>

struct val_rec; // typed value (runtime/val.h)
struct dec_num; // decimal number (runtime/dec.h)

// Flag bits of a growable table.
enum : uint8_t {
    GC_DEDUP = 0x01, // gc_add reuses an equal run already stored
    GC_LIMIT = 0x02, // the capacity may not pass 65535 elements
};

// Growable table of fixed-size elements numbered from 1.
struct gc_tab {
    pool_hdl pool; // pool of the element block
    void *data;    // element block, null while nothing is allocated
    int32_t cap;   // element places allocated, element 0 included
    int32_t count; // elements in use, element 0 not counted
    int32_t esize; // bytes per element
    int32_t step;  // growth step in elements
    uint8_t flags; // GC_DEDUP, GC_LIMIT
};

// Node of the expression and instruction tables: six 16-bit words.
//   word  expression node                 instruction node
//   0     node kind                       opcode
//   1     type or flags                   flags
//   2     constant-table index            next instruction node
//   3     operand 1 (first call argument) operand 1
//   4     operand 2                       operand 2
//   5     next node of the same chain     link
struct prg_node {
    uint16_t w[6];
};
static_assert(sizeof(prg_node) == 12);

// Class entry (cla table).
struct cla_ent {
    uint16_t code;
    uint16_t name; // position in the identifier table
};
// Reference entry (cid table); the 12 cache bytes belong to the variable layer.
struct cid_ent {
    uint16_t cls;  // class entry
    uint16_t name; // position in the identifier table
    uint8_t cache[12];
};
// Label entry (lab table).
struct lab_ent {
    uint16_t label;
    uint16_t node; // instruction node
};
// Source position (est and ist tables).  Entry 0 of ist holds, in `line`,
// the number of header lines of the source the object was compiled from
// (written with the object and kept by the loaders).
struct pos_ent {
    uint16_t line;
    uint16_t col; // column (est) or second position word (ist)
};
static_assert(sizeof(cla_ent) == 4 && sizeof(cid_ent) == 16);
static_assert(sizeof(lab_ent) == 4 && sizeof(pos_ent) == 4);

struct ide_index; // hash index of the identifier table (runtime/obj.cpp)

// A compiled program in memory.
struct prg_obj {
    pool_hdl pool;   // owns every block of the object
    uint16_t entry;  // first instruction node
    uint8_t kind;    // 't' process, 'v' screen mask
    uint32_t use;    // references held by running code (program loader)
    char name[256];  // full file name text of the object
    val_rec *result; // receives the return value of a called function
    gc_tab t_int;    // integer constants, int32_t (host order)
    gc_tab t_dcb;    // decimal constants, dec_num (20 bytes)
    gc_tab t_stu;    // string constants, char16_t texts end to end
    gc_tab t_ide;    // identifiers, NUL-terminated names end to end
    gc_tab t_cla;    // classes, cla_ent
    gc_tab t_cid;    // references, cid_ent
    gc_tab t_lab;    // labels, lab_ent
    gc_tab t_exp;    // expression nodes, prg_node
    gc_tab t_est;    // expression positions, pos_ent
    gc_tab t_ins;    // instruction nodes, prg_node
    gc_tab t_ist;    // instruction positions, pos_ent
    // Name index of t_ide, a block of the object's pool or null.  stfide
    // makes it once the table is large; it never changes what findide and
    // stfide give, only how fast.  Code that empties or rewrites t_ide other
    // than through stfide and prg_* calls prg_ideforget.
    ide_index *ide_ix;
};

// ---- growable tables (results >= 0 on success, minus an error otherwise)
int gc_init(gc_tab *t, pool_hdl pool, int esize, int step, int dedup, int limit);
int gc_ext(gc_tab *t, int n);
int gc_add(gc_tab *t, const void *elems, int n);
void *gc_elem(const gc_tab *t, int i);
int gc_count(const gc_tab *t);
int gc_free(gc_tab *t);

// ---- objects
int prg_init(prg_obj *o); // pool already set
int prg_clear(prg_obj *o);
int prg_freecst(prg_obj *o);
int prg_free(prg_obj *o);

int stfint(prg_obj *o, int32_t v);
int stfdcb(prg_obj *o, const dec_num *d);
int stfstu(prg_obj *o, const char16_t *s);
int stfutf8(prg_obj *o, const char *utf8);
// Identifier lookup: the position of the first name of the table (scanned
// name by name from position 1) equal to name, or 0; never allocates.
int findide(prg_obj *o, const char *name);
// findide, else appends the name and its NUL.  A large table gets its name
// index here, in the object's pool: that allocation can fail like the
// table's own growth (memory error, pool freed, nothing added).
int stfide(prg_obj *o, const char *name);
// Drops the name index (its block goes back to the pool).
void prg_ideforget(prg_obj *o);
int findlab(prg_obj *o, int label);
int addlab(prg_obj *o, int label, int node);
int addcla(prg_obj *o, const cla_ent *e);
int addcid(prg_obj *o, const cid_ent *e);
// Note the argument orders: they differ from the word order.
int addexp(prg_obj *o, int w0, int w2, int w3, int w4, int w1, int w5);
int addins(prg_obj *o, int w0, int w3, int w4, int w5, int w1, int w2);
int addexpuniq(prg_obj *o, uint16_t *head, int w0, int w2, int w3, int w4, int w1);
int stfcst(prg_obj *o, const val_rec *v);
int upepnx(prg_obj *o, int first, int node);
int upinxt(prg_obj *o, int first, int node);
int prg_explen(prg_obj *o, int node, int stop = 0);

// Unchecked element addresses.
prg_node *prg_exp(prg_obj *o, int i);
prg_node *prg_ins(prg_obj *o, int i);
cid_ent *prg_cid(prg_obj *o, int i);
cla_ent *prg_cla(prg_obj *o, int i);
pos_ent *prg_ist(prg_obj *o, int i);
int32_t prg_int(prg_obj *o, int i);
// Unchecked addresses of a string and an identifier at a 1-based position.
char16_t *prg_stu(prg_obj *o, int pos);
char *prg_ide(prg_obj *o, int pos);
dec_num *prg_dcb(prg_obj *o, int i);

// Bounded node accessors: 1 <= i <= count, else error 26 under their name.
int gtepcod(prg_obj *o, int i);       // exp word 0
int gtephe(prg_obj *o, int i);        // exp word 3
int gtepta(prg_obj *o, int i);        // exp word 4
int gtepnx(prg_obj *o, int i);        // exp word 5
int upetyp(prg_obj *o, int i, int v); // exp word 1
int upephe(prg_obj *o, int i, int v); // exp word 3
int upepta(prg_obj *o, int i, int v); // exp word 4
int gticod(prg_obj *o, int i);        // ins word 0
int upicod(prg_obj *o, int i, int v); // ins word 0
int upiflg(prg_obj *o, int i, int v); // ins word 1
