// The interpreter's three run-time stacks: the For stack (one record per
// open For loop), the table-loop stack (one frame per open loop over a
// table) and the local stack (one record per Gosub, error or interrupt
// branch taken).  They grow by 5 records in the pool given at set-up, and
// `execute` cuts them back to their depth at its entry.
#pragma once
#include <cstdint>

#include "lang/var.h"
#include "runtime/mem.h"
#include "runtime/val.h"

struct prg_obj;

// Loop kinds of a For record.
enum : int16_t { FOR_NUM = 1, FOR_VALUES = 2, FOR_TABLE = 3 };

struct for_rec {
    val_rec end;             // numeric loop: end value
    val_rec step;            // numeric loop: step
    int32_t sign;            // numeric loop: sign of the step
    int32_t nextval;         // value list: next value node (0 = none left)
    int16_t idx[VAR_MAXDIM]; // indexes of the loop variable's element
    uint16_t body;           // first instruction of the body
    uint16_t nidx;           // index count
    int16_t kind;            // FOR_NUM, FOR_VALUES, FOR_TABLE
    uint16_t var;            // expression node of the loop variable
    prg_obj *prg;            // program the variable node belongs to
    var_desc *desc;          // the variable as last found, valid for
    uint32_t gen;            // this generation of the variable model
    // A decimal loop variable held as its record, with an end and a step
    // that have the whole-number form (the end also normalised, or zero):
    // those two numbers, for Next to step and compare in 64 bits.
    bool whole;
    int64_t wend, wstep;
};

struct local_rec {
    int32_t ret;        // return instruction; -n: error branch taken at n
    prg_obj *prg;       // program to return to (one reference)
    bool onerr = false; // taken by the Onerrgo routing (not Onintgo)
};

// A table-loop frame; its tables and buffers belong to the data layer.
// Next on a For record of kind FOR_TABLE calls `next` of the top frame:
// 1 another row (the body runs again), 0 the rows are done (the frame and
// the For record are popped), minus an error.
struct tabloop_frm {
    void (*release)(tabloop_frm *f); // frees what the data layer put in
    void *data;
    int (*next)(tabloop_frm *f); // reads the next row
};

// Sets up the stacks in pool (the default pool: a failed growth must not
// free the stacks).  0 or minus an error.
int ctlstk_init(pool_hdl pool);

int forloop_push(const for_rec *r);
int forloop_pop();               // frees the record's values
for_rec *forloop_top(int depth); // null and error 32 when none
int forloop_depth();
// The For stack as it stands, for the top record without a call (Next).
struct forloop_view {
    for_rec *const *rec;
    const int *depth;
};
extern const forloop_view forloop_stack;
inline for_rec *forloop_last()
{
    int n = *forloop_stack.depth;
    return n > 0 ? *forloop_stack.rec + (n - 1) : nullptr;
}

int local_push(prg_obj *prg, int ret);
int local_pop(local_rec *out);
int local_depth();
// Marks the newest record as the branch taken to the Onerrgo label.
void local_markerr();
// Whether a record at depth from or above is an Onerrgo branch still open
// that was taken at instruction n of prg.
bool local_inerr(int from, const prg_obj *prg, int n);

int tabloop_push(const tabloop_frm *f);
int tabloop_pop();
tabloop_frm *tabloop_top(int depth);
int tabloop_depth();

// Loop-target table of While and Until nodes (by nesting number).
void ctl_setloop(int nest, int target);
int ctl_getloop(int nest);

// The chain target: a program (one reference) set by Chain for prg_run.
prg_obj *chain_take();
void chain_set(prg_obj *p);
