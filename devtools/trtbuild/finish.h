// Finishing pass of a freshly parsed process: resolves labels, pairs loop
// openers with their closers, links the ends of If and Case branches,
// hangs parameter declarations on subprogram headers, removes empty
// instructions that have a successor and renumbers every instruction
// reference while moving the remaining instructions down.
#pragma once
#include <cstdint>

#include "runtime/mem.h"
#include "runtime/obj.h"

// Instruction numbers the pass looks at (the opcodes of their keywords).
enum trt_op : uint16_t {
    OP_EMPTY = 0, OP_FOR = 1, OP_NEXT = 3, OP_WHILE = 5, OP_WEND = 6, OP_IF = 7, OP_ELSE = 9,
    OP_GOTO = 11, OP_GOSUB = 12, OP_READ = 16, OP_LISTBOX = 24, OP_INTEGER = 36,
    OP_DOUBLE = 37, OP_CHAR = 38, OP_DBGBOX = 39, OP_READLOCK = 43, OP_ONERRGO = 51,
    OP_RESUME = 52, OP_ELSIF = 56, OP_LEFTBOX = 66, OP_DLGBOX = 67, OP_SHORTINT = 69,
    OP_LIBELLE = 70, OP_DATE = 71, OP_TIMEVAL = 72, OP_DECIMAL = 73, OP_FLOAT = 74,
    OP_ONINTGO = 80, OP_BREAK = 83, OP_CASE = 84, OP_REPEAT = 88, OP_UNTIL = 91,
    OP_WHEN = 92, OP_CALL = 99, OP_SUBPROG = 100, OP_ONKEY = 101, OP_VARIABLE = 102,
    OP_VALUE = 103, OP_CONST = 104, OP_LINK = 128, OP_INPBOX = 135, OP_MESBOX = 148,
    OP_UPDATE = 149, OP_ONEVENT = 150, OP_PICKBOX = 152, OP_TREEBOX = 154, OP_SQL = 166,
    OP_STORPRO = 167, OP_NOHINT = 176, OP_HINT = 179, OP_FUNPROG = 180, OP_BLBFILE = 181,
    OP_CLBFILE = 187, OP_SCHAR = 189,
    OP_LABEL = 254, OP_ASSIGN = 255,
};
// Flag values the pass tests.
enum : uint16_t {
    FL_TABSEL = 321,        // Update over a table selection
    FL_LOCKWAIT = 255,      // Readlock wrapping a read
};

// The whole pass over p from instruction `first`.  0 or minus an error:
// 39 for a label defined nowhere (named by the label, at the jump's
// position), 26 "move_ins", memory failures.  A failure leaves p partly
// renumbered: the caller frees it.
int ins_finish(prg_obj *p, int first);

// Pieces of the pass, for the tests.
struct fin_work {
    int32_t  *shift;    // removed: its successor; kept: minus the removals before it
    uint16_t *partner;  // paired instruction (closer, label target), 0 none
    uint16_t *next;     // w2 before renumbering
    int       count;    // instruction count at the start
};
int ins_scan(prg_obj *p, pool_hdl pool, int first, fin_work *w);
int ins_wireif(prg_obj *p, int j);
int ins_wirecase(prg_obj *p, int j);
int move_ins(prg_obj *p, int i, int shift);
int ins_renum(const fin_work *w, int n);
int ins_renext(const fin_work *w, int i);
