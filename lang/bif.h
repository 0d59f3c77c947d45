// Built-in functions of the language: numbers, rounding, combinatorics,
// texts, dates, archive queries and the aggregates over lists and arrays.
// Each is an evaluator handler for the node code equal to the function's
// keyword number; bifhdl (lang/eval.h) gives the handler of a number, and
// each family below registers its own.
//
// Arguments: word 3 of the call node is the first argument node, each
// argument's word 5 the next one.  Handlers return the kind of their result,
// or minus an error number reported with the function's display name (errors
// of value conversions keep the conversion's own name).
#pragma once
#include <cstdint>

#include "lang/eval.h"
#include "lang/var.h"
#include "runtime/val.h"

struct val_rec;
struct prg_obj;
struct prg_node;

// ---- angle unit of the trigonometric functions: 0 degrees (default),
// 1 radians, 2 grads.  System variable kvlmda reads and sets it through
// io_kvlmda; a value other than 0, 1 or 2 is error 50 (empty name).
extern int32_t bif_angle;
int io_kvlmda(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);

// ---- counter of sigma: the storage of system variable indcum when class
// "S" has it, else a cell of this module (servers).
int32_t *sigma_cell();

// ---- registration of the families: each stores its handlers in t
void bifnum_reg(eval_tab *t);  // numbers, time and date texts, rnd
void bifstr_reg(eval_tab *t);  // texts
void bifdate_reg(eval_tab *t); // dates
void bifagg_reg(eval_tab *t);  // aggregates over lists and arrays
void bifqtx_reg(eval_tab *t);  // file and archive queries

// ---- handlers
// numbers
int pi_f(val_rec *res, prg_obj *p, prg_node *n);    // 1
int time_f(val_rec *res, prg_obj *p, prg_node *n);  // 2
int times_f(val_rec *res, prg_obj *p, prg_node *n); // 6 time$
int dates_f(val_rec *res, prg_obj *p, prg_node *n); // 7 date$
int rnd_f(val_rec *res, prg_obj *p, prg_node *n);   // 9
int math_f(val_rec *res, prg_obj *p, prg_node *n);  // 10 to 22, 24 to 26
int fac_f(val_rec *res, prg_obj *p, prg_node *n);   // 23
int fix_f(val_rec *res, prg_obj *p, prg_node *n);   // 27
int int_f(val_rec *res, prg_obj *p, prg_node *n);   // 28
int sgn_f(val_rec *res, prg_obj *p, prg_node *n);   // 29
int abs_f(val_rec *res, prg_obj *p, prg_node *n);   // 30
int ar2_f(val_rec *res, prg_obj *p, prg_node *n);   // 31
int mod_f(val_rec *res, prg_obj *p, prg_node *n);   // 32
int arr_f(val_rec *res, prg_obj *p, prg_node *n);   // 33
int atan2_f(val_rec *res, prg_obj *p, prg_node *n); // 34
int cnp_f(val_rec *res, prg_obj *p, prg_node *n);   // 35
int anp_f(val_rec *res, prg_obj *p, prg_node *n);   // 36
// texts
int len_f(val_rec *res, prg_obj *p, prg_node *n);     // 37
int val_f(val_rec *res, prg_obj *p, prg_node *n);     // 38
int ascii_f(val_rec *res, prg_obj *p, prg_node *n);   // 39
int nums_f(val_rec *res, prg_obj *p, prg_node *n);    // 45 num$
int spaces_f(val_rec *res, prg_obj *p, prg_node *n);  // 46 space$
int chrs_f(val_rec *res, prg_obj *p, prg_node *n);    // 47 chr$
int strings_f(val_rec *res, prg_obj *p, prg_node *n); // 53 string$
int instr_f(val_rec *res, prg_obj *p, prg_node *n);   // 54
int lefts_f(val_rec *res, prg_obj *p, prg_node *n);   // 55 left$
int rights_f(val_rec *res, prg_obj *p, prg_node *n);  // 56 right$
int mids_f(val_rec *res, prg_obj *p, prg_node *n);    // 57 mid$
int segs_f(val_rec *res, prg_obj *p, prg_node *n);    // 58 seg$
int pat_f(val_rec *res, prg_obj *p, prg_node *n);     // 65
int vireblc_f(val_rec *res, prg_obj *p, prg_node *n); // 94
int toupper_f(val_rec *res, prg_obj *p, prg_node *n); // 95
int tolower_f(val_rec *res, prg_obj *p, prg_node *n); // 96
int ctrans_f(val_rec *res, prg_obj *p, prg_node *n);  // 115
// dates
int datepart_f(val_rec *res, prg_obj *p, prg_node *n); // 40 year, 41 month, 42 day, 44 dayn, 99 week
int nday_f(val_rec *res, prg_obj *p, prg_node *n);     // 43
int ndays_f(val_rec *res, prg_obj *p, prg_node *n);    // 48 nday$
int days_f(val_rec *res, prg_obj *p, prg_node *n);     // 49 day$
int months_f(val_rec *res, prg_obj *p, prg_node *n);   // 50 month$
int gdats_f(val_rec *res, prg_obj *p, prg_node *n);    // 59 gdat$
int eomonth_f(val_rec *res, prg_obj *p, prg_node *n);  // 100
int addmonth_f(val_rec *res, prg_obj *p, prg_node *n); // 101
int aweek_f(val_rec *res, prg_obj *p, prg_node *n);    // 102
// archive queries
int filexist_f(val_rec *res, prg_obj *p, prg_node *n); // 103
int qtxinfo_f(val_rec *res, prg_obj *p, prg_node *n);  // 104
// aggregates
int min_f(val_rec *res, prg_obj *p, prg_node *n);   // 73
int max_f(val_rec *res, prg_obj *p, prg_node *n);   // 74
int sum_f(val_rec *res, prg_obj *p, prg_node *n);   // 75
int prd_f(val_rec *res, prg_obj *p, prg_node *n);   // 76
int avg_f(val_rec *res, prg_obj *p, prg_node *n);   // 77
int var_f(val_rec *res, prg_obj *p, prg_node *n);   // 78
int uni_f(val_rec *res, prg_obj *p, prg_node *n);   // 79
int sigma_f(val_rec *res, prg_obj *p, prg_node *n); // 90
int find_f(val_rec *res, prg_obj *p, prg_node *n);  // 98

// ---- the aggregate walk
// Context of one aggregate: an element count, a side table (uni) and one
// extra value.
struct agg_ctx {
    int32_t count;
    int32_t nside;   // values in the side table
    int32_t capside; // places of the side table
    val_rec *side;   // side table (default pool), or null
    val_rec extra;   // extra value
};
// start (accumulator, context, element kind or 0 when not known yet)
using agg_start = int (*)(val_rec *acc, agg_ctx *ctx, int kind);
// per element (element, accumulator, context): 0 goes on, a positive value
// stops the walk and is returned by it, a negative one is an error.
using agg_elem = int (*)(val_rec *elem, val_rec *acc, agg_ctx *ctx);
// finish (result, accumulator, context, walk's result): the result's kind or
// minus an error; receives the walk's error and returns it.
using agg_finish = int (*)(val_rec *res, val_rec *acc, agg_ctx *ctx, int walk);

// Evaluates a function whose arguments form a list.
int aggreval(val_rec *res, prg_obj *p, prg_node *call, agg_start start, agg_elem each, agg_finish finish);
// Visits the elements of the argument list from node `first`: the number
// visited, the callback's stop value, or minus an error.  *kind receives the
// kind of the last element or of the last array range looked at.
int arrwalk(prg_obj *p, int first, agg_elem each, val_rec *acc, agg_ctx *ctx, int *kind);

// ---- list collectors (per-element callbacks for the engine's dialog boxes)
struct lst_state {
    char16_t *cur;   // text cursor
    uint8_t *becur;  // big-endian text cursor
    int32_t chars;   // characters still free
    int32_t items;   // items still free
    int32_t longest; // longest string element seen by lstcount
};
extern lst_state lst_col;
int lstcount(val_rec *elem, val_rec *acc, agg_ctx *ctx);
int lstlines(val_rec *elem, val_rec *acc, agg_ctx *ctx);
int lstbe16(val_rec *elem, val_rec *acc, agg_ctx *ctx);
int lstslot(val_rec *elem, val_rec *acc, agg_ctx *ctx);
int lstint(val_rec *elem, val_rec *acc, agg_ctx *ctx);
