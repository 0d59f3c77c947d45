// Typed values: the value record every evaluator handler, variable, field
// and message exchanges, the declared kinds of fields with their sizes and
// stored forms, the self-describing packed form, conversions between kinds
// and the text forms of values.
//
// Results are 0 (or a positive count) on success and minus an error number
// (seterr) on failure unless stated otherwise.  Integers in stored forms are
// big-endian; floating-point numbers keep the host's byte order.
#pragma once
#include <cstdint>

#include "runtime/date.h"
#include "runtime/dec.h"

struct wvar_str; // growable 16-bit string (runtime/varstr.h)

using val_kind = uint16_t;

// Declared kinds of fields; the computing kinds of values are K_INT, K_DEC,
// K_DBL, K_DATE, K_BLOCK and K_STR (and 0: no value yet).
enum : val_kind {
    K_NONE = 0,
    K_ROWID = 299, // row identifier of a database table (database servers' items)
    K_BYTE = 300,  // 1 byte, 0..255
    K_SHORT = 301, // 2 bytes, -32768..32767
    K_INT = 302,   // 4 bytes, 32-bit signed
    K_DEC = 303,   // dec_disk of p bytes, or the 20-byte dec_num when p = 0
    K_FLOAT = 304, // IEEE single
    K_DBL = 305,   // IEEE double
    K_STR8 = 306,  // fixed 8-bit string of p characters
    K_DATE = 307,  // day number in 3 (p = 3) or 4 bytes
    K_BCD = 308,   // packed BCD, p = bytes * 16 + fraction digits
    K_STR8Z = 370, // 8-bit string of p characters and a zero byte
    K_WSTR = 378,  // fixed 16-bit string of p characters and a 0x0000 pair
    K_BLOCK = 380, // binary block, field of 1024 << p bytes
    K_STR = 381,   // growable 16-bit string, field of 1024 << p bytes
};

// The value record.  Only the field of the current kind is meaningful.
struct val_rec {
    double real;     // K_DBL
    int32_t integer; // K_INT; for K_BLOCK the size of the block's field
    day_num date;    // K_DATE
    val_kind kind;
    dec_num decimal;      // K_DEC
    wvar_str *text;       // K_STR; owned, kept across kind changes
    const uint8_t *block; // K_BLOCK: 4-byte big-endian length, then the
                          // bytes, in record storage; not owned
};

// A packed value (pk_val) and a key image part begin with their kind as
// one byte: the kind less VAL_PACKBASE.
constexpr int VAL_PACKBASE = 256;
constexpr uint8_t pk_kindbyte(int kind) { return uint8_t(kind - VAL_PACKBASE); }
constexpr int pk_kind(uint8_t b) { return b + VAL_PACKBASE; }

// Packed size of a block value: the fixed slot of kind 380 with p = 0.
constexpr int VAL_BLOCK_SLOT = 1026;

// ---- kinds
int typsize(int kind, int p); // field size; 0 for an unknown kind
int typparm(int kind, int size);
int typconv(int kind); // computing kind, or -26 "typconv"
int maxval(val_rec *val, int kind);
int minval(val_rec *val, int kind);

// ---- stored forms and the packed form
// st_val converts val in place to the kind the field needs before storing.
int st_val(uint8_t *out, int kind, int p, val_rec *val, int utf8);
// Whether st_val takes a value of val's kind into a field of that kind:
// numbers into the number kinds, texts and dates into the text kinds,
// dates and texts into dates, blocks into blocks.  0, or error 10 named by
// name.  Stores that keep a value elsewhere than a field check with it.
int val_storable(const val_rec *val, int kind, const char *name);
int ld_val(val_rec *val, const uint8_t *in, int kind, int p, int utf8);
// Writes the packed form of val into buf; returns the bytes written, 0 when
// it does not fit (nothing written).  Without utf8 every packed value takes
// typsize(kind, p) + 2 bytes (a string of kind 381 is padded to its size
// class, a block to its slot, with zero bytes); with utf8 a string of kind
// 381 or a block takes 6 + its byte count.
int pk_val(uint8_t *buf, int size, val_rec *val, int utf8);
// Returns the size of the stored form without the two header bytes: with
// utf8, for a string of kind 381 or a block, its count + 4 (never more than
// its size class); otherwise typsize(kind, p).
int upk_val(val_rec *val, const uint8_t *packed, int utf8);
int upk_valn(val_rec *val, const uint8_t *packed);
int pk_len(const uint8_t *packed); // typsize of the header + 2

// ---- conversions
int rsconv(val_rec *val, int kind);
int asgconv(val_rec *dst, val_rec *src);
int valcpy(val_rec *dst, const val_rec *src);
int cvdcb(val_rec *val);
int cvlng(val_rec *val);
int cvdbl(val_rec *val);
int islong(val_rec *val);
int exintg(val_rec *val, int32_t *out);
int strtoval(val_rec *val);
int old_date(val_rec *val);

// ---- texts
// The text of a value into buf (256 bytes): 0, or 1 / 2 for a number
// written with a positive / negative exponent; a text is copied 8-bit (low
// byte of each character, at most 255).
int valtext(val_rec *val, char *buf);
int valtostr(val_rec *val);
void valquote(val_rec *val);
int restostr(char *buf, int size, const val_rec *val);

// The string of a value, made when missing (room for 255 characters):
// 0, or minus the last error number when it cannot be made.
int val_needtext(val_rec *val);
