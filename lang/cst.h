// Constants and identifiers of compiled code: the evaluator handlers that
// load them, the language's type numbers, the value kinds of declarations,
// the set-up of a compiled-object workspace and the argument-count rules
// of the built-in functions.
#pragma once
#include <cstdint>

#include "lang/var.h"
#include "runtime/mem.h"

struct val_rec;
struct prg_obj;
struct prg_node;
struct eval_tab;

// Evaluator handler: (result, program, node) -> 0 or more, or minus an error.
using eval_fn = int (*)(val_rec *res, prg_obj *p, prg_node *n);

// ---- evaluator handlers
int loadint(val_rec *res, prg_obj *p, prg_node *n); // N_LDINT
int loaddte(val_rec *res, prg_obj *p, prg_node *n); // N_LDDATE
int loaddcb(val_rec *res, prg_obj *p, prg_node *n); // N_LDDCB
int loadstu(val_rec *res, prg_obj *p, prg_node *n); // N_LDSTR and N_LDSTU
int liden(val_rec *res, prg_obj *p, prg_node *n);   // N_IDENT
int loadsub(val_rec *res, prg_obj *p, prg_node *n); // N_SUB: word 2 is another node
int evnone(val_rec *res, prg_obj *p, prg_node *n);  // unused codes: error 4
int type_bi(val_rec *res, prg_obj *p, prg_node *n); // built-in F_TYPE
// Registers the handlers above (evnone aside) in t.
void cst_reg(eval_tab *t);

// Language type number of a value kind and length (kind 368: mask field).
int type_f(int kind, int len, val_rec *res);
inline constexpr int K_MASKFLD = 368; // value kind of a mask field

// Evaluates a node to text into an 8-bit (16-bit) buffer of `len` bytes
// (characters), terminator included.
int calcstr8(char *buf, int len, prg_obj *p, int node);
int calcstr16(char16_t *buf, int len, prg_obj *p, int node);

// Value kind of a declaration instruction (opcode), 255 for others.
int decltyp(int opcode);

int cobjinit(prg_obj *o, pool_hdl pool);
int cobjreset(prg_obj *o);

// Argument count of a call of built-in function n->w[0] whose argument
// chain starts at *head: the count when the function's rule allows it,
// else -1 with the error detail set (the error routine is not called).
int insargchk(prg_obj *p, const prg_node *call, const uint16_t *head);

// Mask-field hook: the access callback of mask-field variables, set by the
// mask layer at start; and the list-column line-count access of the same
// layer.  Variables with either callback count as mask fields.  Each setter
// returns the callback it replaces.
var_access cst_setmask(var_access fn);
var_access cst_setlistcol(var_access fn);
bool var_ismaskfld(const var_desc *d);
// Whether d is the line-count variable of a list column.
bool var_islistcol(const var_desc *d);

// ---- helpers shared by the language modules
// The identifier at offset `off` of the identifier table, or null when the
// offset lies beyond the table or the name has no terminator inside it.
const char *cst_ide(prg_obj *p, int off);
// Result setters: kind 302 with an integer; kind 381 with an 8-bit or
// 16-bit text (0, or minus the error when no string can be made).
void cst_setint(val_rec *res, int32_t v);
int cst_settext8(val_rec *res, const char *text);
int cst_settext16(val_rec *res, const char16_t *text);
// Frees the string of a temporary value record.
void cst_freetmp(val_rec *v);
// A local value record whose string is freed on every path: the one guard
// for temporary values (cst_freetmp when it goes out of scope).
struct cst_tmp {
    val_rec v{};
    cst_tmp() = default;
    cst_tmp(const cst_tmp &) = delete;
    cst_tmp &operator=(const cst_tmp &) = delete;
    ~cst_tmp() { cst_freetmp(&v); }
};
