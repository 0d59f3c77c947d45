// Variables: descriptors, shapes of up to four dimensions, element access
// through the class's data area or the variable's own access callback,
// parameter variables standing for a slice of another variable, and the
// argument entries that calls pass.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lang/kvldefs.h"
#include "runtime/mem.h"
#include "runtime/val.h"

struct val_rec;
struct prg_obj;
struct prg_node;
struct eval_tab;
struct var_desc;

inline constexpr int VAR_MAXDIM = 4;
inline constexpr int VAR_NAMELEN = 12; // significant characters of a name

// Access callback of a variable: get (v given, set null), put (v and a
// scratch record given), clear (v null; the whole variable when n is 0).
// 0 or more on success, minus an error number on failure.
using var_access = int (*)(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);

// A variable of a class, kept sorted by name in the class's descriptor array.
struct var_desc {
    var_access access; // null for variables in the data area
    intptr_t offset;   // element 0 relative to the class's data area
                       // (storage outside the area too)
    uint16_t cls;      // class number
    uint16_t kind;     // val_kind of the elements
    uint16_t size;     // one dimension: elements; more: first chain entry
    int16_t lower;     // one dimension: lower bound
    uint16_t parm;     // parameter slot, 0 for ordinary variables
    char name[VAR_NAMELEN + 1];
    uint8_t len;  // declared length
    uint8_t ndim; // 1 to 4
};

// Dimension chain entry in a class's chain table (entry 0 heads the free list).
struct dim_chain {
    int16_t lower;
    uint16_t size;
    uint16_t next; // 0 ends the chain
};

// One argument of a call: a value (kind 312) or a slice of a variable
// (kind 309); an array of them ends with kind 0.
enum : int16_t { ARG_END = 0, ARG_REF = N_VAR, ARG_VAL = N_SUB };
struct arg_ent {
    val_rec value;  // a value argument
    var_desc *var;  // the referenced variable
    int32_t rsv[2]; // 0
    int16_t kind;   // ARG_REF, ARG_VAL, ARG_END
    uint16_t ndim;  // dimensions of the referenced variable
    uint16_t unused;
    int16_t start[VAR_MAXDIM]; // first index of the slice per dimension
    int16_t count[VAR_MAXDIM]; // elements per dimension; 0: a fixed index
};

// ---- lookup
int varsearch(int cls, const char *name);
int varlookup(int cls, const char *name, var_desc **out);
// The variable at position `at` (from 0, in name order) of a live class
// when it carries `name`: 1 and *out set, else 0.
int varat(int cls, int at, const char *name, var_desc **out);
var_desc *varneed(int cls, const char *name);
int vargetn(int cls, const char *name, int index, val_rec *v);
int varputn(int cls, const char *name, int index, val_rec *v);
int varputconv(var_desc *d, const int16_t *idx, int n, val_rec *v);
int varputconvn(int cls, const char *name, int index, val_rec *v);
// By kind letter ("V", "L", ...), class name (may be empty) and variable name.
int vargetk(const char *letter, const char *clsname, const char *name, const int16_t *idx, int n, val_rec *v);
int varputk(const char *letter, const char *clsname, const char *name, const int16_t *idx, int n, val_rec *v);

// ---- elements
void *varaddr(var_desc *d, const int16_t *idx, int n);
int varget(var_desc *d, const int16_t *idx, int n, val_rec *v);
int varput(var_desc *d, const int16_t *idx, int n, val_rec *v);
int varclr(var_desc *d, const int16_t *idx, int n);
int64_t varsize(const var_desc *d);
int give_vrange(const var_desc *d, int *sizes, int *lowers, int count);
int givedim(const var_desc *d, int n);
int shvtab(var_desc *d, int first, int shift, int last);
int varjoin(var_desc *d, int first, int last, char16_t **out, pool_hdl pool);

// ---- creation and deletion
// `made`, when given, receives the new variable's descriptor (valid until
// the class's next creation or deletion).
int varcreate(int cls, const char *name, int kind, int len, const int *sizes, const int *lowers, int ndim,
              var_access access, var_desc **made = nullptr);
int varcreate1(int cls, const char *name, int kind, int len, int count);
int varextern(int cls, const char *name, int kind, int len, int count, void *addr, var_access access);
int parcreate(var_desc *ref, int cls, const char *name, int kind, int len, const int *sizes,
              const int *lowers, int ndim, var_access access, const arg_ent *arg);
int io_param(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
int cre_tin(int cls, int kind, int len, const int *sizes, int ndim);
int vardelete(var_desc *d);
int raz_class(int cls);
int trans_classe(int dst, int src, int pos, int dir);
int vmdinf(int cls, int n, char *name, int *kind, int *len, int *size);
int varmove(int cls, const char *name, void *addr);

// ---- compiled references (evaluator side)
// Selector and reference of node 309 or 310 and its index values; returns
// the index count.
int varidx(prg_obj *p, prg_node *n, int *sel, int *ref, int16_t *idx);
int loadvar(val_rec *res, prg_obj *p, prg_node *n); // N_VAR and N_SYSVAR
int varslice(prg_obj *p, prg_node *n, arg_ent *arg);
int slicefill(var_desc *d, const int16_t *starts, const int16_t *counts, int n, arg_ent *arg);
int varrngmap(prg_obj *p, prg_node *n, const arg_ent *arg, int16_t *starts, int16_t *counts, int *dims);
int varargref(prg_obj *p, prg_node *n, var_desc **d, int *first, int *last, val_rec *v);
int dim_f(val_rec *res, prg_obj *p, prg_node *n); // built-in F_DIM
// Registers loadvar and dim_f in t.
void var_reg(eval_tab *t);

// Name of a variable for messages: coded keywords spelled out.
const char *varname(const var_desc *d, char *buf); // buf: 256 bytes
