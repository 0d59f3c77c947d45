// Virtual tables over arrays (driver kind 6): a set of array variables of
// a process read as a read-only table, row i being element i of each array.
// The driver runs in the engine's own process.
//
// Argument registry (engine side): the table opening keeps a copy of the
// arrays' argument entries here and sends, as the table's name, the copy's
// slot number written as a 6-character base-64 number (ltostr64).  The
// driver's open takes the entries back by that number only: a name that is
// no such number, or names a free slot, is error 26 "vtbopen"; no address
// ever travels in a request.
//
// Open (slot 2): a class "L" in a pool of its own gets one parameter
// variable per array (io_param), through which every row load reads the
// arrays, so later changes to them are seen.  Every array has 1 or 2
// subscripts (else error 55 naming it) and the same element count in its
// last subscript (else error 55 "NAME(last index)"); the arrays cover the
// fields' elements exactly and in order (one element per 1-subscript array,
// the first subscript's count for a 2-subscript one), else error 69 named
// by the abbreviation.
//
// Reads (slot 13): modes 0 first, 1 last, 2 next, 3 previous, 4 current and
// the key modes 5 (=) 6 (>) 7 (>=) 8 (<) 9 (<=) over key 0 (row order) or a
// defined key 1..16; flag 0x10 reads on the key-range cursor.  Rows refused
// by the filters are read past.  After every read the cursor stands after
// the row read, so next and previous go on from it.
//
// Keys (24, 28): each new key's parts must be fields of the table; its row
// order is sorted (stable: equal keys keep the row order) when it is
// defined.  Filters (25, 29), column selections (38, 39) and key ranges
// (31) use the server-side evaluation (lang/fsr.h).  The text of an error
// a request answered is fetched from slot 10, as from a server.
//
// Write, rewrite, delete, update and unique numbers are error 4 named by
// the driver ("vtb"); begin, commit, rollback, reset, lock and unlock
// answer 0.  Close (21) deletes the class and frees the table.
#pragma once
#include <cstdint>

#include "comm/drv.h"
#include "runtime/mem.h"

struct arg_ent;
struct fsr_area;

inline constexpr int VTB_NREG = 256; // argument copies held at once

// ---- argument registry
// Copies the entries up to the ARG_END entry (at most `max` entries read)
// into pool and records them: the slot 1..VTB_NREG, error 29 when full.
int vtb_argreg(pool_hdl pool, const arg_ent *args, int max);
// The table name of slot n: 6 base-64 characters and a zero (7 bytes).
int vtb_argname(int n, char *name);
// Frees slot n (its copy goes with its pool).
int vtb_argdrop(int n);
// Moves the copy of slot n into pool (the slot number stays), so that it
// lives as long as the table opened over it.
int vtb_argmove(int n, pool_hdl pool);
// The arrays of a virtual table: every node of the chain at first (w5
// links, at most VTB_NARR) must be a variable reference (error 26
// "crevtb"); each becomes an argument entry over the part of the array it
// names (a whole array without subscripts), recorded in the registry.
// Returns the registry slot or minus an error.
inline constexpr int VTB_NARR = 255;
struct prg_obj;
int crevtb(prg_obj *p, int first, pool_hdl pool);
// A field of a virtual table from its declaration node k (w1 the value
// kind, w4 the variable reference): the name (12 characters) and kind; at
// most one subscript (error 55 "stvaran"; 26 "stvaran" for a node that is
// no variable reference), whose value n gives n elements and whose range
// a..b gives b - a + 1 (fewer than 1: error 8 naming the field); texts take
// the written length, 0 to 255 (error 50 naming the field), 30 when none is
// written; dates take 3 bytes.  A kind no record field can hold is error
// 10 naming the field.  The offset is left 0.
struct fld_desc;
int stvaran(prg_obj *p, int k, fld_desc *f);

// ---- driver
const rq_slot *vtb_slots();
// Registers the driver for kind 6 and puts its areas before those the
// evaluation hook already finds.
int vtb_register();
// The evaluation area of an open virtual table, null for another handle.
fsr_area *vtb_area(int handle);
