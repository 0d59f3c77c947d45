// Growable strings whose text lives in a memory pool: var_str (8-bit, at
// most 0x7FFF bytes) and wvar_str (16-bit, the string of a value of kind
// 381).  A record whose text is null is absent: every operation on it does
// nothing and returns 0 (or an empty result).  Results are 0 or minus an
// error number; after a memory failure the record keeps its text.
#pragma once
#include <cstdint>

#include "runtime/mem.h"

constexpr int VARSTR_MAX = 0x7FFF;

struct var_str {
    char *text; // capacity + 1 bytes, always terminated
    uint16_t length;
    uint16_t capacity; // without the terminator
    pool_hdl pool;
};

struct wvar_str {
    char16_t *text; // capacity characters, always terminated
    int32_t length;
    int32_t capacity; // terminator included
    pool_hdl pool;
};

// pool 0 makes a pool of the record's own.
var_str *varstr_new(pool_hdl pool, int n); // null on failure
int varinit(pool_hdl pool, var_str *rec, int n);
int varstr_free(var_str *rec);
int varstr_freebuf(var_str *rec);
int varstr_freepool(var_str *rec);
int varstr_freeret(int value, var_str *rec); // frees the pool, returns value
int varstr_clear(var_str *rec);
int varstr_set(var_str *rec, const char *text);
int varstr_cat(var_str *rec, const char *text);
int varstr_catc(var_str *rec, int ch);
int varext(var_str *rec, int n);         // room for n more bytes
int varstr_reserve(var_str *rec, int n); // n more zero bytes, length kept

wvar_str *wvarstr_new(pool_hdl pool, int n); // capacity n + 1; null on failure
int wvarstr_freepool(wvar_str *rec);
int wvarstr_ext(wvar_str *rec, int count); // room for count characters
char16_t *wvarstr_text(wvar_str *rec);
int wvarstr_len(const wvar_str *rec);
int wvarstr_relen(wvar_str *rec);
int wvarstr_clear(wvar_str *rec);
int wvarstr_set(wvar_str *rec, const char16_t *ws);
int wvarstr_cpy(wvar_str *rec, const char16_t *ws);
int wvarstr_cat(wvar_str *rec, const char16_t *ws);
int wvarstr_catc(wvar_str *rec, char16_t ch);
int wvarstr_set8(wvar_str *rec, const char *text8, int n); // n <= 0: whole text
int wvarstr_setbe(wvar_str *rec, const uint8_t *be, int n);
int wvarstr_cut(wvar_str *rec, int n); // drops the first n characters
int wvarstr_trunc(wvar_str *rec, int n);
