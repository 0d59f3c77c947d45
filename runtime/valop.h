// Arithmetic and comparison of values.
//
// The first operand receives the result; the second may be converted in
// place to the kind the operation needs, so callers must not rely on its
// kind afterwards.  Operands are promoted integer -> decimal -> double.
// Results are 0 on success and minus an error number on failure:
//   10 a pair of kinds without a meaning, 13 out of range (an integer sum,
//   a double of magnitude 1E80 or more, a decimal beyond its exponent
//   range), 53 division by zero, 56 a date outside 1600..9999.
#pragma once
#include <cstdint>

#include "runtime/val.h"

int valadd(val_rec *a, val_rec *b);
int valsub(val_rec *a, val_rec *b);
int valmul(val_rec *a, val_rec *b);
int valdiv(val_rec *a, val_rec *b);
int valcmp(val_rec *a, val_rec *b, int *result); // *result: -1, 0, 1
int valzero(const val_rec *val);                 // 1 zero, 0 not; numbers only
int valsgn(const val_rec *val);                  // -1, 0, 1; numbers only
// date (kind 307) += days (kind 302); a result outside 0..3068037 is error
// 56 and stays in the date.
int add_date(val_rec *date, const val_rec *days);
// left without its trailing blanks, one space, right without its leading
// blanks; room: characters left can hold, terminator included.  Returns the
// new length of left.
int wssub(char16_t *left, const char16_t *right, int room);
