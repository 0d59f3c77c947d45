// System variables: the class "S" of the language's predefined variables,
// each named by its coded keyword (2, number), the registration that their
// owners use, the family of access callbacks, and the runtime's own.
#pragma once
#include <cstdint>

#include "lang/var.h"

inline constexpr int SYSV_MAX = 123; // descriptors of class "S"

int sysvreg(int number, void *storage, int kind, int len, int count, var_access access);
int ini_varsys(int cls_s);
int varsys_reset();
int sysv_class(); // the class "S" (0 before ini_varsys)

// The current-value stack of `zc`: push a value (owned by the caller) or,
// with null, pop the top entry.
int oz_cour(val_rec *v, int number);

// Access callbacks for owners of system variables.
int io16(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
int io16ro(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
int io_long(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
int io_longro(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
int iotext8(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
int iotext16(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
int io_ibm(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
int iotextro(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
