// Finishing pass of a freshly parsed process: resolves labels, pairs loop
// openers with their closers, links the ends of If and Case branches,
// hangs parameter declarations on subprogram headers, removes empty
// instructions that have a successor and renumbers every instruction
// reference while moving the remaining instructions down.
#pragma once
#include <cstdint>

#include "lang/kvldefs.h"
#include "runtime/mem.h"
#include "runtime/obj.h"

// Flag values the pass tests.
enum : uint16_t {
    FL_TABSEL = N_TABSEL, // Update over a table selection
    FL_LOCKWAIT = 255,    // Readlock wrapping a read with a wait
    CALL_IDENT = 1,       // Call of a subprogram named by an identifier
    CALL_NAMED = 3,       // Call of a name given by a text or an expression
};

// The whole pass over p from instruction `first`.  0 or minus an error:
// 39 for a label defined nowhere (named by the label, at the jump's
// position), 26 "move_ins", memory failures.  A failure leaves p partly
// renumbered: the caller frees it.
int ins_finish(prg_obj *p, int first);

// Pieces of the pass, for the tests.
struct fin_work {
    int32_t *shift;    // removed: its successor; kept: minus the removals before it
    uint16_t *partner; // paired instruction (closer, label target), 0 none
    uint16_t *next;    // w2 before renumbering
    int count;         // instruction count at the start
};
int ins_scan(prg_obj *p, pool_hdl pool, int first, fin_work *w);
int ins_wireif(prg_obj *p, int j);
int ins_wirecase(prg_obj *p, int j);
int move_ins(prg_obj *p, int i, int shift);
int ins_renum(const fin_work *w, int n);
int ins_renext(const fin_work *w, int i);
