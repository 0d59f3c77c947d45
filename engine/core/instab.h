// The instruction table (opcode -> handler) and the engine's evaluator table
// (node code -> handler).  Both are filled at start by registration: the
// default handler everywhere first, then each family of handlers stores its
// own (ins_reg / evalreg).  The engine's main calls the registration
// functions of the layers it links; this library's families are
// ctl_register (control flow and variables) and call_register (calls and
// actions).
#pragma once
#include "engine/core/interp.h"
#include "lang/kvldefs.h"
#include "runtime/mem.h"

struct eval_tab;

// Registration function of a family of instruction handlers.
using ins_family = void (*)();

// Interpreter set-up, then the default and live tables: the interpreter
// pool with the stacks, the program cache (ini_pr), the default handler in
// all 257 entries, the families' handlers (the core's, then `more` in
// order, null-terminated), the live copy, then the loop pool.
int ins_init(prg_hookfn hook, const ins_family *more);
// Stores h for opcode in the default table (registration during ins_init).
void ins_reg(int opcode, ins_fn h);
// Stores h in the live table and returns the handler it replaces.
ins_fn ins_sethdl(int opcode, ins_fn h);
// Copies 257 handlers into the live table.
void ins_copy(const ins_fn *source);
// The default table (never changed after start).
const ins_fn *ins_default();
// Puts `tracer` into the live table for opcode, or all 257 entries when
// opcode is 0; with save, the replaced handlers are copied there first.
void ins_trace(int opcode, ins_fn tracer, ins_fn *save);
// The handler of opcodes without one of their own: word 2 of the node.
int ins_next(prg_obj *p, int n);
// The loop pool (table loops, action tables).
pool_hdl ins_looppool();

// The engine's evaluator table: the shared handlers, then `more` (the
// engine layers' own registrations), then makes it current.  With test the
// random generator is seeded with 314, else with the time.
using eval_family = void (*)(eval_tab *t);
int eval_init(int test, const eval_family *more);
