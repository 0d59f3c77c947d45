// The built-in functions that only the engine provides: its error state,
// process and session, folders, sequential units, message texts, formats,
// file headers, and the compiling and evaluation of language text.  They
// are handlers of the engine's evaluator table, stored there by bife_reg.
//
// Errors carry the function's name: a wrong kind is error 10, a value out
// of range 50, a missing argument 5; system failures carry the system
// error number.
#pragma once

struct eval_tab;

// Stores the handlers of this family in t.
void bife_reg(eval_tab *t);

// Hooks filled by the program that has them (each setter returns the
// previous hook):
//   errline: the engine's error line (0 when none was recorded);
//   inpmode: the two input flags of the interface (bit 1: input mode on,
//            bit 2: second flag clear); none: 2;
//   lanmsg:  message n of chapter c of the application messages, into a
//            256-byte buffer; none: error 4.
using bife_errlinefn = int (*)();
using bife_inpmodefn = int (*)();
using bife_lanmsgfn = int (*)(int chapter, int n, char *out);
bife_errlinefn bife_seterrline(bife_errlinefn fn);
bife_inpmodefn bife_setinpmode(bife_inpmodefn fn);
bife_lanmsgfn bife_setlanmsg(bife_lanmsgfn fn);
// The lanmsg hook in place (null when none): local menus of letter "A".
bife_lanmsgfn bife_lanmsg();

// The texts of ver$ and cop$.
const char *bife_banner();
