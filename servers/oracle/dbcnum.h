// The database's variable-length number form (VARNUM) and decimal text.
//
// VARNUM layout:
//   offset  size  meaning
//   0       1     L: bytes that follow (1..21)
//   1       1     exponent byte: 193 + e for a positive number, 62 - e for a
//                 negative one, 0x80 alone for zero
//   2       L-1   base-100 digits, most significant first: d + 1 for a
//                 positive number, 101 - d for a negative one; a negative
//                 number of fewer than 20 digits ends with the byte 102
// value = sum of d_i * 100^(e - i), i from 0.
#pragma once
#include <cstdint>
#include <string>

// Decimal text of a VARNUM of at most size bytes: 0, or -1 when malformed.
int varnum_text(const uint8_t *v, int size, std::string &out);
// VARNUM of a decimal text ("-12.5", "1E3") into buf of size bytes (at
// least 22): 0, or -1 when the text is not a number or out of range.
// Digits beyond what the form holds are cut.
int text_varnum(const char *text, uint8_t *buf, int size);
