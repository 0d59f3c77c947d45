// Expansion of a label of a compiled process into a separate program that a
// database server can evaluate: instructions are copied one by one from the
// loaded program (the source) into the target, with the identifiers, class
// entries, references and constants they use re-created in the target,
// constant parts of expressions evaluated once (through the evaluator table
// in force) and stored as constants, and what cannot run inside a server
// refused with error 4.
//
// Loop slots: each loop (For, While, Repeat) takes a slot of the node list
// (nodlst, lang/eval.h) in which its closing instruction (Next, Wend,
// Until) is recorded; Break carries the slot of its loop and the closing
// instructions the slot of the enclosing loop (word 4), for the caller that
// runs the expanded code.
#pragma once
#include <cstdint>

struct fsr_area;
struct prg_obj;
struct val_rec;

inline constexpr int PEXP_NINS = 257;    // instruction handlers, opcodes 0..256
inline constexpr int PEXP_MAXLOOP = 255; // nested loops

// Fills the instruction and expression tables.
void pexpinit();
// Expands the instructions from `first` (stopping before `stop`, 0: the
// whole chain).  Returns the first instruction emitted (0 none) or minus an
// error.
int pexpblock(fsr_area *a, prg_obj *src, prg_obj *tgt, int first, int stop);
// Expands expression node of src: the new node of tgt (above 0), or 0 when
// the node was evaluated into *v (the caller stores it), or minus an error.
// A node outside 1..count: error 26 "pexpan".
int pexpan(fsr_area *a, prg_obj *src, prg_obj *tgt, int node, val_rec *v);
// Expands the label named `label` of src into tgt (the label defined in the
// target): the label's instruction in tgt, or minus an error (39 named by
// the label when src has no such label).
int pexplabel(fsr_area *a, prg_obj *src, prg_obj *tgt, const char *label);
// The field test: 0 (not a field of the current table); error 26 "iscfld"
// for a null area, program or reference.
int iscfld(fsr_area *a, prg_obj *src, int ref, int *slot);
