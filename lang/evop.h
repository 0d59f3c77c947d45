// Operators of the evaluator (node codes 256 to 272): unary minus, not, the
// four arithmetic operators, power, the logical operators and the six
// comparisons.  Word 3 of the node is the left (or only) operand, word 4
// the right one.  Results of not, the logical operators and the
// comparisons are the integers 1 or 0.
#pragma once
#include <cstdint>

struct val_rec;
struct prg_obj;
struct prg_node;
struct eval_tab;

// ---- value operations
// Negates a number in place: a double changes its sign (0.0 becomes -0.0),
// a decimal is negated, an integer negated (-2147483648 becomes the decimal
// 2147483648); any other kind is error 10.
int valneg(val_rec *v);
// Replaces a number by its truth value, the integer 1 (not zero) or 0;
// any other kind is error 10.  Returns the truth value.
int valtruth(val_rec *v);
// v raised to e: the result replaces v (e may be converted).
int valpow(val_rec *v, val_rec *e);
// valpow without its short cuts (64-bit integer powers, small decimal
// exponents split without decimal arithmetic): the same results, errors
// and values, step by step in decimals.
int valpow_general(val_rec *v, val_rec *e);

// The value of expression node m as an integer, when the table in force
// computes it from integer constants and resolved variables of whole-number
// kinds through the arithmetic operators and comparisons, each step staying
// an integer (no call, nothing changed): true with *out, the integer that
// evaluating the node would give.  False otherwise (or with the fast paths
// off): the caller evaluates the node.
bool evint(prg_obj *p, int m, int32_t *out);
// The value of expression node m, a sum or difference, as a whole number
// when the table in force computes it through + and - from integer and
// decimal constants and resolved variables of whole-number and decimal
// kinds, every decimal step being one that dcbadd takes in 64 bits (no
// call, nothing changed): true with *out, the number whose decimal or
// integer evaluating the node would give.  False otherwise (or with the
// fast paths off): the caller evaluates the node.
bool evwhole(prg_obj *p, int m, int64_t *out);

// ---- handlers
// Registers the operators (EV_NEG to EV_NE) in t.
void evop_reg(eval_tab *t);
int evneg(val_rec *res, prg_obj *p, prg_node *n); // 256
int evnot(val_rec *res, prg_obj *p, prg_node *n); // 257
int evadd(val_rec *res, prg_obj *p, prg_node *n); // 258
int evsub(val_rec *res, prg_obj *p, prg_node *n); // 259
int evmul(val_rec *res, prg_obj *p, prg_node *n); // 260
int evdiv(val_rec *res, prg_obj *p, prg_node *n); // 261
int dpow(val_rec *res, prg_obj *p, prg_node *n);  // 262 and 263
int evor(val_rec *res, prg_obj *p, prg_node *n);  // 264
int evxor(val_rec *res, prg_obj *p, prg_node *n); // 265
int evand(val_rec *res, prg_obj *p, prg_node *n); // 266
int evcmp(val_rec *res, prg_obj *p, prg_node *n); // 267 to 272, by the code
