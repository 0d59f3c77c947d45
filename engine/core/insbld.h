// Instruction and label building: what grammar actions use to append the
// instruction nodes and the label table of a compiled program while they
// parse, and the label lookup of the engine at run time.
//
// The building routines run inside pars_run: on failure they set the error
// detail to the message of the error (chapter 13) and abort the parse
// (pars_throw), which pars_run reports.
#pragma once
#include "engine/core/pars.h"

struct prg_obj;

// Appends an instruction {opcode, 0, 0, op1, op2, link} whose opcode is the
// token's value (below 256, else the parse is aborted with the text of
// error 26) and records the token's line and column in the instruction
// position table.  Returns the token with its value replaced by the new
// instruction's number.
pars_tok ins_emit(prg_obj *prg, pars_tok tok, pars_tok op1, pars_tok op2, pars_tok link);
// Defines `label` at instruction `ins`: the new entry's index, or minus the
// index of the entry that already defines it (nothing added).
int lab_define(prg_obj *prg, int label, int ins);
// The instruction of the first entry (in table order) for `label` whose
// instruction lies between `from` and the instruction count; 0 when none.
int lab_find(prg_obj *prg, int label, int from);
// Word 1 (flags) of instruction n; -26 "ins_flags" for a bad n.
int ins_flags(prg_obj *prg, int n);
// Appends instruction n to the chain (word 2) that starts at `first`: 0 or
// minus an error.
int ins_link(prg_obj *prg, int first, int n);
// Sets word 1 of instruction n: 0 or minus an error.
int ins_setflg(prg_obj *prg, int n, int flags);
// Sets word 5 of instruction n and returns n; a bad n aborts the parse with
// the text of error 26.
int ins_setlink(prg_obj *prg, int n, int value);
