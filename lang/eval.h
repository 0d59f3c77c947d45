// The evaluator: tables of handlers indexed by node code, the process-wide
// cell naming the table in force, the entry points that evaluate one
// expression node, the server's table and the node list of the expansion.
//
// A handler takes (result, program, node) and returns zero or more on
// success (the kind it produced), or minus an error number that it has
// reported through seterr.  Results have the computing kinds 302, 303, 305,
// 307, 380 or 381.  A string result lives in the result record's wvar_str:
// a handler that finds one there empties and refills it, otherwise it makes
// one (val_needtext).  The owner of a record frees its string's pool; local
// records start without a string and are freed (cst_freetmp) on every path.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lang/kvldefs.h"
#include "runtime/mem.h"
#include "runtime/recur.h"

struct val_rec;
struct prg_obj;
struct prg_node;

// Evaluator handler (the same alias as in lang/cst.h).
using eval_fn = int (*)(val_rec *res, prg_obj *p, prg_node *n);

inline constexpr int EVAL_NCODE = 385;          // node codes 0 to 384
inline constexpr int EVAL_MAXDEPTH = RECUR_MAX; // the process's recursion budget

// A table of handlers indexed by node code.
struct eval_tab {
    eval_fn h[EVAL_NCODE];
};

// ---- tables
// The tables of the system: the engine's (filled by the engine at start),
// the servers' (fsrini) and the one of server-side process calls (default
// handler everywhere; filled by evalini_proc).
extern eval_tab eval_engine;
extern eval_tab eval_server;
extern eval_tab eval_process;

// Default handler: error 4 named by the node's code in decimal ("69").
int evaldef(val_rec *res, prg_obj *p, prg_node *n);

// Every entry of t gets the default handler.
void evalclr(eval_tab *t);
// Stores h for code in t (null h: the default handler) and returns the
// handler it replaces; a code outside 0..384 stores nothing and returns null.
eval_fn evalreg(eval_tab *t, int code, eval_fn h);
// One slot of a family's list of handlers, and the storing of a whole list:
// a family's registration function is evalregs over its own list.
struct eval_ent {
    int code;
    eval_fn h;
};
template <size_t N> void evalregs(eval_tab *t, const eval_ent (&list)[N])
{
    for (const eval_ent &e : list)
        evalreg(t, e.code, e.h);
}
// The handler t holds for code (the default handler outside 0..384).
eval_fn evalget(const eval_tab *t, int code);

// The shared handlers of this library, by node code, as the families of
// handlers (operators, constants, variables, classes, built-ins) register
// them: the operators EV_NEG to EV_NE, the typed loads and special nodes
// N_LDINT, N_LDDCB, N_LDSTR, N_LDDATE, N_VAR, N_SYSVAR, N_SUB, N_IDENT,
// N_LDSTU, and the library's built-in functions.  Null for a code without
// a shared handler.
eval_fn evalstd(int code);
// The handler this library has for built-in number code (1..146), or null.
eval_fn bifhdl(int code);
// Fills t as the engine's table starts: the default handler everywhere, then
// the operators, the typed loads and special nodes above and every built-in
// whose family (lang/kvldefs.def) is one of this library's.  The engine then
// adds its own handlers with evalreg.
void evalini_std(eval_tab *t);
// Fills the server table: the default handler everywhere, then the 44
// built-ins of the servers, the 17 operators, N_LDINT, N_LDDCB, N_LDDATE,
// N_LDSTU, and the handlers of N_KEYTEST, N_FIELD and N_CALL registered
// beforehand with the setters below.  Returns 0.
int fsrini();
// The servers' own handlers, plugged in by the program that serves tables:
// key comparison (N_KEYTEST), table field (N_FIELD) and process call
// (N_CALL).  Each is recorded for fsrini and, when the server table is
// already filled, stored there too.  Each returns the replaced handler.
eval_fn fsr_setkeytest(eval_fn h);
eval_fn fsr_setfield(eval_fn h);
eval_fn fsr_setcall(eval_fn h);
// Fills the process table: the default handler everywhere.
void evalini_proc();

// ---- the table in force
// The table calcul dispatches through; null: every code answers error 4.
extern eval_tab *eval_curtab; // set by evalset only
inline eval_tab *evalcur() { return eval_curtab; }
// Makes t current and returns the previous table; switches nest, so every
// switch restores what it replaced before returning.
eval_tab *evalset(eval_tab *t);

// ---- evaluation
// Evaluates node n (1 .. expression-node count, else error 26 "calcul")
// through the current table and returns the handler's error, or on success
// the result's kind (0 only for a process call without a value).  Nesting
// deeper than EVAL_MAXDEPTH (a cyclic or absurdly deep node graph) fails
// with error 26 "calcul".
int calcul(val_rec *res, prg_obj *p, int n);
// calcul, then the range check: a decimal of base-100 exponent above 40 or
// a double of magnitude 1E80 or more is error 13 (empty name); a decimal of
// exponent below -40 becomes the integer 0.  Returns the result's kind.
int calcchk(val_rec *res, prg_obj *p, int n);
// calcchk into a local record, then a whole 32-bit number (error 50
// "exintg" otherwise) into *out.  Returns 0.
int calcint(prg_obj *p, int n, int32_t *out);
// The truth of condition node n (If, While, Until): no node counts as
// true; otherwise its value (calcchk) must be a number (error 10 with an
// empty name), true when not 0.  Returns 0.
int calccond(prg_obj *p, int n, bool *truth);
// As calcul (error 26 "evafsr" for a bad n) with the server table current
// for this one call, nested evaluations included.
int evafsr(val_rec *res, prg_obj *p, int n);
// Levels of the process's recursion budget taken at this moment (0 outside
// any evaluation or call).
int evaldepth();

// ---- helpers for handlers
// Node number of a node of p (the inverse of prg_exp).
int evalnode(prg_obj *p, const prg_node *n);

// ---- node list of the expansion of compiled processes
struct nod_list {
    int32_t cap;   // entries allocated, entry 0 included
    int32_t count; // entries in use, numbered from 1
    uint16_t *arr; // node numbers; arr[0] holds no node
    pool_hdl pool; // pool of the array
};
extern nod_list nodlst;

// Allocates the list (32 zeroed entries) in pool: capacity 32, count 0.
int nodlstini(pool_hdl pool);
// Appends a node number and returns its entry number (1 for the first);
// grows by 32 entries, failing with error 26 once the capacity is above
// 65502.
int nodlstadd(prg_obj *p, int node);
