// Decimal numbers of up to 32 significant digits.
//
// A dec_num holds base-100 digits with a power-of-100 exponent:
//   value = 0.d1 d2 ... dn x 100^exp, negated when sign is 0.
// Every operation delivers a normalised number: zero is n 0, exp 0, sign 1;
// otherwise dig[0] != 0, dig[n-1] != 0, n <= 16 and -64 <= exp <= 63.
//
// Results are 0 on success and minus an error number (seterr) on failure
// unless stated otherwise.  The result of dcbadd, dcbmul and dcbdiv may be
// the same record as an operand.
#pragma once
#include <cstdint>

constexpr int DEC_DIGITS = 16;   // base-100 digits of a dec_num
constexpr int DEC_DISK_LEN = 17; // usual size of the stored form

struct dec_num {
    int16_t exp;             // power of 100
    uint8_t sign;            // 1 positive or zero, 0 negative
    uint8_t n;               // digits in use, 0..16 (0: zero)
    uint8_t dig[DEC_DIGITS]; // base-100 digits, most significant first
};
static_assert(sizeof(dec_num) == 20, "dec_num is 20 bytes");

// The sortable stored form in its usual 17-byte field.  Byte 0 is the
// exponent byte (bit 7 set: positive or zero; zero is 0x80 then zeros),
// then base-100 digits (100's complement for a negative number).  Two
// stored forms of the same length compare byte-wise as the numbers do.
using dec_disk = uint8_t[DEC_DISK_LEN];

// Constants built once by dcbinit().
extern dec_num dcb_one;      // 1
extern dec_num dcb_zero;     // 0
extern dec_num dcb_half;     // 0.5
extern dec_num dcb_max;      // +9.99999999E79, largest decimal
extern dec_num dcb_min;      // -9.99999999E79, smallest decimal
extern dec_num dcb_int32max; // 2147483647

int dcbinit();

// Text.
int strdcb(dec_num *dec, const char *text);
int dcbstr(const dec_num *dec, char *dst, int len); // dst: len + 1 bytes
// ndigits significant digits, rounded, into buf (ndigits + 2 bytes); returns
// the offset in buf where the digits begin (0 or 1).
int dcbecvt(char *buf, const dec_num *dec, int ndigits, int *decpt, int *negative);

// Comparison and sign.
int dcbcmp(const dec_num *a, const dec_num *b); // -1, 0, 1
int dcbsgn(const dec_num *dec);                 // -1, 0, 1
void dcbneg(dec_num *dec);                      // zero stays positive
int dcbtrunc(dec_num *dec);                     // 1 when digits dropped
void dcbcut(dec_num *dec, int f);               // keep f fraction digits

// Integers and doubles.
// The whole-number form: a non-zero whole number below 10^18 in magnitude
// (the sums of two of them are exact in 64 bits) as its value, false for
// anything else (zero, fractions, larger numbers, damaged digits).
// wholedcb gives the normalised record of any 64-bit value but the most
// negative, the record the digit-wise operations make of it.
bool dcbwhole(const dec_num *dec, int64_t *v);
void wholedcb(dec_num *dec, int64_t v);
// The same on the record stored at a (the 20 bytes of a dec_num, as a
// variable's data area holds it), remembering a few records and their
// numbers so that reading back what was just written costs a comparison.
bool dcbwhole_at(const uint8_t *a, int64_t *v);
void wholedcb_at(uint8_t *a, int64_t v);
// The record at a plus s (which has the whole-number form) when the record
// has the whole-number form: writes the record dcbadd would write and gives
// the sum; false, nothing written, otherwise.
bool dcbstep_at(uint8_t *a, int64_t s, int64_t *sum);
int dcbislng(const dec_num *dec, int whole); // 1 or 0
int dcblng(const dec_num *dec, int32_t *out);
int lngdcb(dec_num *dec, int32_t v);
int dbldcb(dec_num *dec, double v);
int dcbdbl(double *out, const dec_num *dec);

// Arithmetic.
int dcbadd(dec_num *res, const dec_num *a, const dec_num *b, int subtract);
int dcbmul(dec_num *res, const dec_num *a, const dec_num *b);
int dcbdiv(dec_num *res, const dec_num *a, const dec_num *b);

// The digit-by-digit forms: products and quotients on base-100 digits and
// the double read back from the text of the number.  dcbmul, dcbdiv and
// dcbdbl work on wider limbs and take short cuts, and give the same
// results, errors and records as these.
int dcbmul_base100(dec_num *res, const dec_num *a, const dec_num *b);
int dcbdiv_base100(dec_num *res, const dec_num *a, const dec_num *b);
int dcbdbl_text(double *out, const dec_num *dec);
// dcbadd and lngdcb take whole numbers through 64-bit integers; these are
// the digit-wise forms they must agree with, record for record.
int dcbadd_digits(dec_num *res, const dec_num *a, const dec_num *b, int subtract);
int lngdcb_digits(dec_num *dec, int32_t v);

// Stored forms.  L >= 2 bytes; B bytes of packed BCD with F fraction digits.
int dcbdsk(const dec_num *dec, uint8_t *out, int L);
int dskdcb(const uint8_t *in, int L, dec_num *dec); // a digit byte above 99: error 50
// Packed BCD: bcddcb returns -1 (no error reported) for a bad nibble or sign.
// dcbbcd drops fraction digits beyond F (no rounding) and refuses with
// error 13 a value whose integer digits do not fit the field.
int bcddcb(const uint8_t *in, int B, dec_num *dec, int F);
int dcbbcd(const dec_num *dec, uint8_t *out, int B, int F);
