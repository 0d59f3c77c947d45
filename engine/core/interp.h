// The interpreter: `execute` runs the instructions of one compiled program
// from a given instruction through the live instruction table, routes a
// failing instruction's error to the program's error branch or shows it,
// polls the user's interrupt while Inter is on, and cuts the run-time
// stacks (interp stacks, ctlstk.h) back to their depth at entry.
//
// Instruction handlers take (program, instruction number) and return the
// next instruction, 0 to stop the program, or minus an error number that
// they reported through seterr.
#pragma once
#include <csignal>
#include <cstdint>

struct prg_obj;
struct val_rec;

using ins_fn = int (*)(prg_obj *p, int n);
// The program hook: called with the program a run enters and with null when
// it leaves it (the engine installs prg_push).
using prg_hookfn = void (*)(prg_obj *p);

inline constexpr int INTERP_NAMESTACK = 255; // depth of the program-name stack

// Engine-wide state of the loop (one per process).
struct interp_state {
    prg_obj *cur;                     // program whose instruction is running
    int curins;                       // instruction being dispatched
    prg_obj *pending;                 // set by the branch routine, Return and Resume
    uint8_t inter;                    // interrupt polling (mirrors the call context)
    int errline;                      // source line of the failed instruction
    char errpos[256];                 // position text of the last unhandled error
    char errprog[255];                // program of the last error
    bool origin_on;                   // write the origin text before each instruction
    char origin[256];                 // "program(line)" of the instruction about to run
    prg_obj *names[INTERP_NAMESTACK]; // programs running, innermost last
    int ndepth;
    prg_hookfn hook; // program hook, null when none
    ins_fn *live;    // the live instruction table (257 entries)
    int shown;       // error number err_show showed last (0 none)
};
interp_state &interp();

// Set by the engine's signal handler for the signals it defers (hang-up,
// interrupt, quit, termination); the loop calls the hook between
// instructions while it is non-zero.
extern volatile std::sig_atomic_t interp_sigflag;
using interp_sigfn = void (*)();
interp_sigfn interp_setsighook(interp_sigfn fn);

// Runs prg from instruction `first`.  show 1: unhandled errors are shown to
// the user; 0: returned silently.  Returns the first error met while
// unwinding, else the last handler result.
int execute(prg_obj *prg, int first, int show);
// Error routing of a failed instruction: the next instruction (a label of
// the error branch) or minus the error.
int err_handler(prg_obj *prg, int n, int err, int show);
// Interrupt handling: the instruction to continue with, 0 to stop, or
// minus an error.
int int_check(prg_obj *prg, int n, int next);
// Shows error err (and then the pending position text) on the client.
int err_show(int err);
// The error program name, or the current error text, as a 16-bit string.
int errp_val(val_rec *v);
int errmes_val(val_rec *v);
// The program hook the engine installs.
void prg_push(prg_obj *p);
// Name of the program n places below the top of the name stack ("" when
// none).
const char *kvlpno(int n);
// Source line of instruction n (relative to the file's header lines) and
// its second position word; both 0 when there is none.
int prg_line(const prg_obj *p, int n, int *second = nullptr);
// Builds the error position text when it is empty (program, line and the
// source line read from TRT/<name>.src).
void errpos_build(prg_obj *p);
