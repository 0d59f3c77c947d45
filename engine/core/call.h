// Call levels: the context of the running level (call_ctx), running a
// program from a label (prg_run), calling subprograms with their argument
// binding (call_sub, call_level, call_args, cre_args), the action tables of
// Onkey and Onevent with their dispatch, and the call timing trace.
#pragma once
#include <cstdint>
#include <cstdio>

#include "lang/cls.h"
#include "lang/var.h"
#include "runtime/mem.h"

struct prg_obj;
struct val_rec;

// The context of the running level.
struct call_ctx {
    uint8_t mode;       // saved and restored; never set here
    uint8_t inter;      // interrupt polling
    int16_t level;      // the start level is 0
    char intlabel[256]; // Onintgo label, empty = none
    char intprog[255];  // its program, empty = the current one
    char errlabel[256]; // Onerrgo label, empty = none
    char errprog[255];  // its program
    // The class search lists of kinds 0 to 8 live in the class layer; a
    // saved context keeps them on the save stack from this position.
    int32_t pathsave;
};
call_ctx &ctx();
void ctx_save(call_ctx *area);
void ctx_restore(const call_ctx *area);

// Action tables.
inline constexpr int ACT_ENTRIES = 52; // entry 0 unused
inline constexpr int ACT_EVENTS = 9;
struct act_ent {
    pool_hdl pool; // 0 = unset
    prg_obj *prg;
    uint16_t label;    // label instruction
    char16_t name[60]; // label name, 59 characters
};
struct evt_ent {
    uint16_t label;
    pool_hdl pool;
    prg_obj *prg;
};
struct act_table {
    act_ent act[ACT_ENTRIES];
    evt_ent evt[ACT_EVENTS + 1]; // events 1 to 9
};
// Entry of an action code (2 -> 1, 129..178 -> 2..51), 0 when invalid.
int act_entry(int code);

act_table *act_new();
void act_free(act_table *t);
void act_clear(act_table *t); // null: the level table
act_table *act_setcur(act_table *t);
act_table *act_level();
act_table *act_default();
int act_label(int code, act_table *t, char16_t *name);
int evt_label(act_table *t, int n);
int tchact(act_table *t, int code);
int evt_run(act_table *t, int n);
int act_run(prg_obj *p, int ins, act_table *t);
void act_refs(act_table *t, int hold, int parts);
// The 256 default event handlers, indexed by event code and called as
// (action table, event, 0); the interface layer fills the ones it serves.
using evt_fn = int (*)(act_table *t, int event, int unused);
inline constexpr int EVT_DEFAULTS = 256;
evt_fn evt_setdefault(int code, evt_fn fn); // returns the replaced one
// Runs the default handler of an event code: its result, 0 without one.
int evt_rundefault(act_table *t, int code);

// Closes what level n opened: its masks and windows, and the tables its
// File instructions opened (at level n + 1 and deeper, kept cached); the
// first error.
int level_close(int n);
int prg_run(prg_obj *p, const char *label, int flags, arg_ent *args, int show);
int run_process(const char *name, int commit);
int call_args(prg_obj *p, int first, pool_hdl pool, int opcode, arg_ent **out);
int cre_args(prg_obj *p, int entry, const char *label, arg_ent *args, int cls);
int call_level(prg_obj *p, const char *label, arg_ent *args, int flags, int show);
int call_sub(prg_obj *p, const char *name, const char *label, arg_ent *args, val_rec *result);
// Frees the values of an argument array.
void args_free(arg_ent *args);

void call_trace(const char *prog, const char *label, int kind);
void call_settrace(FILE *f);
void call_setlevel(int n);

// The local-stack depth at the entry of the innermost execute: a Return
// there ends the running subprogram.  Returns the previous base.
int call_setbase(int depth);
int call_base();

// Registers the handlers of Call, Vbcall, Onkey and Onevent.
void call_register();
