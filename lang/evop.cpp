// Operators of the evaluator.
#include "lang/evop.h"

#include "lang/cst.h"
#include "lang/eval.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/valop.h"

int valneg(val_rec *) { return seterr(E_NOTSUP, "valneg"); }
int valtruth(val_rec *) { return seterr(E_NOTSUP, "valtruth"); }
int valpow(val_rec *, val_rec *) { return seterr(E_NOTSUP, "valpow"); }

int evneg(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int evnot(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int evadd(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int evsub(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int evmul(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int evdiv(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int dpow(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int evor(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int evxor(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int evand(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
int evcmp(val_rec *r, prg_obj *p, prg_node *n) { return evaldef(r, p, n); }
