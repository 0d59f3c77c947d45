// Shared helpers of the built-in function handlers: argument nodes, local
// value records, argument conversions and result setters.
#pragma once
#include <cstdint>

#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"

// A local value record (cst_tmp) that reads as the record itself.
struct bif_tmp : cst_tmp {
    val_rec *operator&() { return &v; }
    val_rec *operator->() { return &v; }
};

// Display name of the function a call node calls.
inline const char *bif_name(const prg_node *n) { return kwname(KW_FUNC, n->w[0]); }
// Error err named by the function.
inline int bif_err(const prg_node *n, int err) { return seterr(err, bif_name(n)); }

// Node number of argument k (0 first) of a call, 0 when the call has fewer.
int bif_arg(prg_obj *p, const prg_node *n, int k);
// Number of arguments of a call.
int bif_nargs(prg_obj *p, const prg_node *n);
// Evaluates argument k into v (calcul); a missing argument is error 26
// named by the function.
int bif_eval(val_rec *v, prg_obj *p, const prg_node *n, int k);

inline bool bif_isnum(const val_rec *v) { return v->kind == K_INT || v->kind == K_DEC || v->kind == K_DBL; }
// Error 10 named by the function unless v is a number.
int bif_neednum(const val_rec *v, const prg_node *n);
// Text argument: a string stays, a date becomes its "YYYYMMDD" text; any
// other kind is error 10 named by the function.
int bif_text(val_rec *v, const prg_node *n);
// Count argument: cvlng, the integer part into *out (error 50 "exintg"
// beyond 32 bits, 10 when not a number).  A function that needs a whole
// number tests it itself.
int bif_count(val_rec *v, int32_t *out);
// Evaluates argument k as a count.
int bif_evcount(prg_obj *p, const prg_node *n, int k, int32_t *out);

// Result setters; each returns the result's kind (or minus an error).
inline int bif_setint(val_rec *res, int32_t x)
{
    res->kind = K_INT;
    res->integer = x;
    return K_INT;
}
inline int bif_setdbl(val_rec *res, double x)
{
    res->kind = K_DBL;
    res->real = x;
    return K_DBL;
}
inline int bif_setdate(val_rec *res, day_num d)
{
    res->kind = K_DATE;
    res->date = d;
    return K_DATE;
}
// n characters of s (n < 0: up to the terminator).
int bif_settext(val_rec *res, const char16_t *s, int n);
int bif_settext8(val_rec *res, const char *s);

// Date argument rule: the first argument (already evaluated into v) is a
// date, a date text, or the day of a day, month, year triple that the call's
// first three arguments give (nargs - extra must then be 3).
int bif_date(val_rec *v, prg_obj *p, const prg_node *n, int extra, day_num *out);
