// Decimal numbers of up to 32 significant digits held as base-100 digits.
//
// Every raw result (parsed text, sum, product, quotient, stored form) goes
// through dcbnorm, which drops leading and trailing zero digits, rounds to
// 16 base-100 digits at the 17th and checks the exponent range.  Digits
// beyond what the work areas keep are dropped, never used for rounding.
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/str.h"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

// Valid from the start; dcbinit builds them again the documented way.
dec_num dcb_one = {1, 1, 1, {1}};
dec_num dcb_zero = {0, 1, 0, {}};
dec_num dcb_half = {0, 1, 1, {50}};
dec_num dcb_max = {40, 1, 5, {99, 99, 99, 99, 90}};
dec_num dcb_min = {40, 0, 5, {99, 99, 99, 99, 90}};
dec_num dcb_int32max = {5, 1, 5, {21, 47, 48, 36, 47}};

namespace {

constexpr int EXP_MAX = 63;
constexpr int EXP_MIN = -64;

void set_zero(dec_num *dec)
{
    *dec = dec_num{};
    dec->sign = 1;
}

bool is_zero(const dec_num *dec) { return dec->n == 0; }

// Normalises the raw digit string dig[0..n) (values 0..99, any length)
// with exponent e into res.  res is left alone on overflow.
int dcbnorm(dec_num *res, int sign, int e, const uint8_t *dig, int n)
{
    int s = 0;
    while (n > 0 && dig[n - 1] == 0)
        --n;
    while (s < n && dig[s] == 0) {
        ++s;
        --e;
    }
    int cnt = n - s;
    uint8_t out[DEC_DIGITS] = {};
    if (cnt > DEC_DIGITS) {
        memcpy(out, dig + s, DEC_DIGITS);
        cnt = DEC_DIGITS;
        if (dig[s + DEC_DIGITS] >= 50) {
            int i = DEC_DIGITS - 1;
            for (; i >= 0; --i) {
                if (++out[i] < 100)
                    break;
                out[i] = 0;
            }
            if (i < 0) { // 0.9999... rounded up to 1 x 100^(e+1)
                out[0] = 1;
                cnt = 1;
                ++e;
            }
        }
        while (cnt > 0 && out[cnt - 1] == 0)
            --cnt;
    } else {
        for (int i = 0; i < cnt; ++i)
            out[i] = dig[s + i];
    }
    if (cnt > 0 && e > EXP_MAX)
        return seterr(E_OVERFLOW, "");
    if (cnt == 0 || e < EXP_MIN) {
        set_zero(res);
        return 0;
    }
    res->exp = (int16_t)e;
    res->sign = sign ? 1 : 0;
    res->n = (uint8_t)cnt;
    memcpy(res->dig, out, DEC_DIGITS);
    return 0;
}

// floor(x / 2) for any sign.
int64_t half_floor(int64_t x) { return x >= 0 ? x / 2 : -((-x + 1) / 2); }

// Decimal digits D[0..m) (values 0..9) standing for 0.D1 D2 ... x 10^dexp
// into a decimal: an odd dexp makes the first base-100 digit a single
// decimal digit, a final lone digit counts as tens.
int digdcb(dec_num *dec, int sign, const uint8_t *D, int m, int64_t dexp)
{
    uint8_t dig[40] = {};
    int k = 0, i = 0;
    if (m > 0 && (dexp & 1))
        dig[k++] = D[i++];
    for (; i < m && k < (int)sizeof dig; i += 2)
        dig[k++] = (uint8_t)(D[i] * 10 + (i + 1 < m ? D[i + 1] : 0));
    int64_t e = half_floor(dexp + 1);
    // Far outside the range either way; keep the arithmetic in int.
    if (e > 100000)
        e = 100000;
    if (e < -100000)
        e = -100000;
    return dcbnorm(dec, sign, (int)e, dig, k);
}

// Base-100 digits to decimal digit characters: 2n characters.
int dcbdig(const dec_num *dec, char *out)
{
    int n = dec->n < DEC_DIGITS ? dec->n : DEC_DIGITS;
    for (int k = 0; k < n; ++k) {
        out[2 * k] = (char)('0' + dec->dig[k] / 10);
        out[2 * k + 1] = (char)('0' + dec->dig[k] % 10);
    }
    return 2 * n;
}

// 100's complement of a digit string in place: the last non-zero digit d
// becomes 100 - d, every digit before it 99 - d, the zeros after it stay.
void dcbcompl(uint8_t *dig, int n)
{
    int last = n - 1;
    while (last >= 0 && dig[last] == 0)
        --last;
    if (last < 0)
        return;
    dig[last] = (uint8_t)(100 - dig[last]);
    for (int i = 0; i < last; ++i)
        dig[i] = (uint8_t)(99 - dig[i]);
}

// Magnitude comparison (both taken as positive).
int cmp_mag(const dec_num *a, const dec_num *b)
{
    if (is_zero(b))
        return is_zero(a) ? 0 : 1;
    if (is_zero(a) || a->exp < b->exp)
        return -1;
    if (a->exp > b->exp)
        return 1;
    int m = a->n < b->n ? a->n : b->n;
    int c = memcmp(a->dig, b->dig, m);
    if (c)
        return c < 0 ? -1 : 1;
    return a->n == b->n ? 0 : (a->n > b->n ? 1 : -1);
}

constexpr int ADD_POS = 17; // digit positions of an addition

// |big| + |small| with |big| >= |small|, both non-zero.
int dcbaddm(dec_num *res, int sign, const dec_num *big, const dec_num *small)
{
    int k = big->exp - small->exp;
    int pos = k + small->n > big->n ? k + small->n : big->n;
    if (pos > ADD_POS)
        pos = ADD_POS;
    int w[ADD_POS + 1] = {};
    for (int i = 0; i < big->n; ++i)
        w[1 + i] = big->dig[i];
    for (int j = 0; j < small->n && k + 1 + j <= pos; ++j)
        w[k + 1 + j] += small->dig[j];
    uint8_t dig[ADD_POS + 1];
    int carry = 0;
    for (int i = pos; i >= 0; --i) {
        int v = w[i] + carry;
        carry = v / 100;
        dig[i] = (uint8_t)(v % 100);
    }
    return dcbnorm(res, sign, big->exp + 1, dig, pos + 1);
}

// |big| - |small| with |big| >= |small|, both non-zero.
int dcbsubm(dec_num *res, int sign, const dec_num *big, const dec_num *small)
{
    int k = big->exp - small->exp;
    int pos = k + small->n > big->n ? k + small->n : big->n;
    if (pos > ADD_POS)
        pos = ADD_POS;
    int w[ADD_POS] = {};
    for (int i = 0; i < big->n; ++i)
        w[i] = big->dig[i];
    for (int j = 0; j < small->n && k + j < pos; ++j)
        w[k + j] -= small->dig[j];
    uint8_t dig[ADD_POS];
    int borrow = 0;
    for (int i = pos - 1; i >= 0; --i) {
        int v = w[i] - borrow;
        borrow = 0;
        if (v < 0) {
            v += 100;
            borrow = 1;
        }
        dig[i] = (uint8_t)v;
    }
    return dcbnorm(res, sign, big->exp, dig, pos);
}

// The exponent form of dcbstr into out (room for len + 1 bytes).
int dcbstre(const dec_num *dec, char *out, int len, int point)
{
    int neg = dec->sign == 0 && !is_zero(dec);
    int x = point - 1;
    int over = 4 + neg + (x < 0 ? 1 : 0) + (x > 99 || x < -99 ? 1 : 0);
    if (over >= len)
        return -E_VALUE;
    int nd = len - over;
    if (nd > 200)
        nd = 200;
    char buf[208];
    int dp, isneg;
    int off = dcbecvt(buf, dec, nd, &dp, &isneg);
    if (off < 0)
        return off;
    const char *d = buf + off;
    int m = nd;
    while (m > 1 && d[m - 1] == '0')
        --m;
    x = dp - 1;
    char *p = out;
    if (neg)
        *p++ = '-';
    *p++ = d[0];
    if (m > 1) {
        *p++ = '.';
        memcpy(p, d + 1, m - 1);
        p += m - 1;
    }
    *p++ = 'e';
    if (x < 0) {
        *p++ = '-';
        x = -x;
    }
    if (x > 99)
        *p++ = (char)('0' + x / 100 % 10);
    *p++ = (char)('0' + x / 10 % 10);
    *p++ = (char)('0' + x % 10);
    *p = 0;
    return 0;
}

locale_t c_locale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

} // namespace

int dcbinit()
{
    int rc = 0, r;
    set_zero(&dcb_zero);
    if ((r = lngdcb(&dcb_one, 1)) < 0 && !rc)
        rc = r;
    if ((r = strdcb(&dcb_half, "0.5")) < 0 && !rc)
        rc = r;
    if ((r = dbldcb(&dcb_max, 9.99999999E79)) < 0 && !rc)
        rc = r;
    if ((r = dbldcb(&dcb_min, -9.99999999E79)) < 0 && !rc)
        rc = r;
    if ((r = lngdcb(&dcb_int32max, 2147483647)) < 0 && !rc)
        rc = r;
    return rc;
}

int strdcb(dec_num *dec, const char *text)
{
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    while (chr_is(*p, CC_BLANK))
        ++p;
    int sign = 1;
    if (*p == '-' || *p == '+')
        sign = *p++ == '+';
    uint8_t D[32];
    int m = 0;
    int64_t dexp = 0;
    bool seen = false, point = false, any = false;
    for (;; ++p) {
        if (*p == '.') {
            if (point)
                break;
            point = true;
            continue;
        }
        if (*p < '0' || *p > '9')
            break;
        any = true;
        int v = *p - '0';
        if (!seen && v == 0) {
            if (point)
                --dexp;
            continue;
        }
        seen = true;
        if (!point)
            ++dexp;
        if (m < 32)
            D[m++] = (uint8_t)v;
    }
    if (!any || !seen) {
        set_zero(dec);
        return 0;
    }
    if (*p == 'e' || *p == 'E') {
        long x = strtol((const char *)p + 1, nullptr, 10);
        if (x > 1000000)
            x = 1000000;
        if (x < -1000000)
            x = -1000000;
        dexp += x;
    }
    return digdcb(dec, sign, D, m, dexp);
}

int dcbecvt(char *buf, const dec_num *dec, int ndigits, int *decpt, int *negative)
{
    if (ndigits > 200)
        return seterr(E_VALUE, "");
    if (ndigits < 0)
        ndigits = 0;
    char c[2 * DEC_DIGITS];
    int have = dcbdig(dec, c);
    int point = is_zero(dec) ? 0 : 2 * dec->exp;
    int off = 0;
    if (have > 0 && c[0] == '0') {
        off = 1;
        --point;
    }
    buf[0] = '0';
    char *r = buf + off;
    int avail = have - off;
    if (avail <= ndigits) {
        memcpy(r, c + off, avail);
        memset(r + avail, '0', ndigits - avail);
    } else {
        memcpy(r, c + off, ndigits);
        if (ndigits > 0 && c[off + ndigits] >= '5') {
            int i = ndigits - 1;
            for (; i >= 0; --i) {
                if (r[i] != '9') {
                    ++r[i];
                    break;
                }
                r[i] = '0';
            }
            if (i < 0) {
                r[0] = '1';
                ++point;
            }
        }
    }
    r[ndigits] = 0;
    *decpt = point;
    *negative = dec->sign == 0;
    return off;
}

int dcbstr(const dec_num *dec, char *dst, int len)
{
    if (len < 0)
        len = 0;
    memset(dst, 0, (size_t)len);
    dst[0] = 0;
    // Exact count of fraction digits.
    int f = 0;
    if (!is_zero(dec)) {
        f = 2 * (dec->n - dec->exp);
        if (dec->dig[dec->n - 1] % 10 == 0)
            --f;
        if (f < 0)
            f = 0;
    }
    int nd = len > 200 ? 200 : len;
    char buf[208];
    int point, neg;
    int off = dcbecvt(buf, dec, nd, &point, &neg);
    if (off < 0)
        return off;
    const char *d = buf + off;
    neg = neg && !is_zero(dec);
    int need = neg + (point > 1 ? point : 1) + (f > 0 ? 1 + f : 0);
    char text[400];
    if (need <= len) {
        char *p = text;
        if (neg)
            *p++ = '-';
        if (point <= 0) {
            *p++ = '0';
        } else {
            memcpy(p, d, point);
            p += point;
        }
        if (f > 0) {
            *p++ = '.';
            int z = point < 0 ? -point : 0;
            if (z > f)
                z = f;
            memset(p, '0', z);
            p += z;
            int from = point > 0 ? point : 0;
            memcpy(p, d + from, f - z);
            p += f - z;
        }
        *p = 0;
    } else if (dcbstre(dec, text, len, point) < 0) {
        return seterr(E_OVERFLOW, "");
    }
    memcpy(dst, text, strlen(text) + 1);
    return 0;
}

int dcbcmp(const dec_num *a, const dec_num *b)
{
    if (is_zero(b)) {
        int r = is_zero(a) ? 0 : 1;
        return a->sign ? r : -r;
    }
    if (a->sign != b->sign)
        return a->sign ? 1 : -1;
    int r = cmp_mag(a, b);
    return a->sign ? r : -r;
}

int dcbsgn(const dec_num *dec)
{
    if (is_zero(dec))
        return 0;
    return dec->sign ? 1 : -1;
}

void dcbneg(dec_num *dec)
{
    if (!is_zero(dec))
        dec->sign = !dec->sign;
}

void dcbcut(dec_num *dec, int f)
{
    if (is_zero(dec))
        return;
    int k = (f + 1) / 2 + dec->exp;
    if (k <= 0) {
        set_zero(dec);
        return;
    }
    if (k < dec->n) {
        for (int i = k; i < dec->n; ++i)
            dec->dig[i] = 0;
        dec->n = (uint8_t)k;
    }
    // An odd count of fraction digits ends inside the base-100 digit k:
    // its units go even when nothing after it was cut.
    if ((f & 1) && k <= dec->n)
        dec->dig[k - 1] = (uint8_t)(dec->dig[k - 1] / 10 * 10);
    while (dec->n > 0 && dec->dig[dec->n - 1] == 0)
        --dec->n;
    if (dec->n == 0)
        set_zero(dec);
}

int dcbtrunc(dec_num *dec)
{
    if (is_zero(dec) || dec->n <= dec->exp)
        return 0;
    dcbcut(dec, 0);
    return 1;
}

int dcbislng(const dec_num *dec, int whole)
{
    // 2147483647; -2147483648 lies outside as well.
    static constexpr dec_num lim = {5, 1, 5, {21, 47, 48, 36, 47}};
    if (is_zero(dec))
        return 1;
    if (dec->exp > 5)
        return 0;
    if (dec->exp == 5 && cmp_mag(dec, &lim) > 0)
        return 0;
    if (whole && dec->exp < dec->n)
        return 0;
    return 1;
}

int dcblng(const dec_num *dec, int32_t *out)
{
    if (!dcbislng(dec, 0))
        return seterr(E_VALUE, "dcblng");
    int64_t v = 0;
    for (int i = 0; i < dec->exp; ++i)
        v = v * 100 + (i < dec->n ? dec->dig[i] : 0);
    *out = (int32_t)(dec->sign ? v : -v);
    return 0;
}

namespace {

// n base-100 digits (0..8 of them) from p on, as the bytes of a 64-bit
// word with the last digit in the low byte; false when a digit byte is
// above 99.
inline bool digits_word(const uint8_t *p, int n, uint64_t *w)
{
    if (n == 0) {
        *w = 0;
        return true;
    }
    uint64_t x;
    std::memcpy(&x, p, 8);
    x = __builtin_bswap64(x) >> (8 * (8 - n)); // the n digits, right-aligned
    // A byte of 100 or more: its low seven bits reach 100 (bit 7 after
    // adding 28, without a carry out of the byte) or its bit 7 is set.
    constexpr uint64_t lo7 = 0x7F7F7F7F7F7F7F7Full, top = 0x8080808080808080ull;
    if ((((x & lo7) + 0x1C1C1C1C1C1C1C1Cull) | x) & top)
        return false;
    *w = x;
    return true;
}

// The value of eight base-100 digits held as the bytes of a word, most
// significant byte first: pairs, then quadruples, then the two halves.
inline uint64_t word_value(uint64_t x)
{
    constexpr uint64_t m8 = 0x00FF00FF00FF00FFull, m16 = 0x0000FFFF0000FFFFull;
    x = ((x >> 8) & m8) * 100 + (x & m8);
    x = ((x >> 16) & m16) * 10000 + (x & m16);
    return (x >> 32) * 100000000u + (x & 0xFFFFFFFFu);
}

// The whole-number form reads and writes digit bytes through words.
static_assert(std::endian::native == std::endian::little, "digit words are little-endian");

// The four base-100 digits of v < 10^8, most significant first, as the
// bytes of a word in memory order: v / 10^4 and v % 10^4 in two 32-bit
// lanes, each divided by 100 through one product (exact below 43699).
inline uint32_t digits4(uint32_t v)
{
    uint64_t x = (v / 10000) | static_cast<uint64_t>(v % 10000) << 32;
    uint64_t q = ((x * 5243) >> 19) & 0x0000007F0000007Full;
    uint64_t w = q | (x - q * 100) << 8;
    return static_cast<uint32_t>(w | (w >> 16));
}

// The normalised decimal of a whole number: the record dcbnorm makes of
// its base-100 digits (no rounding is ever needed below 10^32).
void from_int(dec_num *res, int sign, uint64_t m)
{
    // Built in place: a local record copied out at the end costs a stalled
    // reload of its freshly written digit bytes on every call.
    std::memset(static_cast<void *>(res), 0, sizeof *res);
    res->sign = 1;
    if (m == 0)
        return;
    // Below 10^16 the digits fill one word in memory order: its low zero
    // bytes are the leading zero digits, its high ones the trailing zeros.
    if (m < 10000000000000000u) {
        uint64_t w = digits4(static_cast<uint32_t>(m % 100000000u));
        w = m < 100000000u ? w << 32 : w << 32 | digits4(static_cast<uint32_t>(m / 100000000u));
        int lz = __builtin_ctzll(w) / 8, tz = __builtin_clzll(w) / 8;
        w >>= 8 * lz;
        std::memcpy(res->dig, &w, 8);
        res->exp = static_cast<int16_t>(8 - lz);
        res->n = static_cast<uint8_t>(8 - lz - tz);
        res->sign = sign ? 1 : 0;
        return;
    }
    // Ten digits: two above the sixteen, with zeros behind for the copy.
    uint8_t tmp[24] = {};
    uint64_t h = m / 10000000000000000u, l = m % 10000000000000000u;
    tmp[0] = static_cast<uint8_t>(h / 100);
    tmp[1] = static_cast<uint8_t>(h % 100);
    uint32_t hi = digits4(static_cast<uint32_t>(l / 100000000u)), lo = digits4(static_cast<uint32_t>(l % 100000000u));
    std::memcpy(tmp + 2, &hi, 4);
    std::memcpy(tmp + 6, &lo, 4);
    int lz = tmp[0] == 0;
    int n = 10 - lz;
    while (tmp[lz + n - 1] == 0)
        --n;
    std::memcpy(res->dig, tmp + lz, 10);
    res->exp = static_cast<int16_t>(10 - lz);
    res->n = static_cast<uint8_t>(n);
    res->sign = sign ? 1 : 0;
}

} // namespace

bool dcbwhole(const dec_num *d, int64_t *v)
{
    int n = d->n, e = d->exp;
    if (n == 0 || e < n || e > 9 || d->dig[0] == 0)
        return false;
    // The first e digits (those from n on are zeros): a ninth one first,
    // then eight through one word.
    int first = e == 9;
    uint64_t w, m = 0;
    if (first) {
        if (d->dig[0] > 99)
            return false;
        m = d->dig[0] * 10000000000000000ull;
    }
    if (!digits_word(d->dig + first, n - first, &w))
        return false;
    static constexpr uint64_t pow100[9] = {1,          100,          10000,          1000000,         100000000,
                                           10000000000, 1000000000000, 100000000000000, 10000000000000000};
    // The n - first digits stand e - n places above the units.
    m += word_value(w) * pow100[e - n];
    *v = d->sign ? static_cast<int64_t>(m) : -static_cast<int64_t>(m);
    return true;
}

void wholedcb(dec_num *d, int64_t v)
{
    from_int(d, v >= 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
}

namespace {

// Records lately read or written through the whole-number form, with their
// numbers, a slot for each of a few addresses.  A slot answers only for
// the very bytes it holds, whoever wrote them; an empty slot holds a count
// of 0, which no record with the whole-number form has.
struct whole_ent {
    uint8_t rec[sizeof(dec_num)];
    int64_t v;
    bool made; // rec is a record wholedcb wrote (normalised, zero tail)
};
whole_ent whole_memo[8];

inline whole_ent &memo_of(const void *a) { return whole_memo[(reinterpret_cast<uintptr_t>(a) >> 2) & 7]; }

} // namespace

bool dcbwhole_at(const uint8_t *a, int64_t *v)
{
    whole_ent &m = memo_of(a);
    if (a[offsetof(dec_num, n)] != 0 && std::memcmp(m.rec, a, sizeof m.rec) == 0) {
        *v = m.v;
        return true;
    }
    dec_num d;
    std::memcpy(&d, a, sizeof d);
    if (!dcbwhole(&d, v))
        return false;
    std::memcpy(m.rec, a, sizeof m.rec);
    m.v = *v;
    m.made = false;
    return true;
}

void wholedcb_at(uint8_t *a, int64_t v)
{
    dec_num d;
    wholedcb(&d, v);
    std::memcpy(a, &d, sizeof d);
    // Only what dcbwhole would read back.
    if (v != 0 && v > -1000000000000000000 && v < 1000000000000000000) {
        whole_ent &m = memo_of(a);
        std::memcpy(m.rec, &d, sizeof m.rec);
        m.v = v;
        m.made = true;
    }
}

bool dcbstep_at(uint8_t *a, int64_t s, int64_t *sum)
{
    int64_t x;
    if (!dcbwhole_at(a, &x))
        return false;
    int64_t y = x + s;
    *sum = y;
    // The slot holds the record at a.  When wholedcb wrote it and its last
    // digit is the units, a step that keeps that digit within 1..99 changes
    // only that digit: the record wholedcb would write for the sum.
    whole_ent &m = memo_of(a);
    constexpr size_t last0 = offsetof(dec_num, dig) - 1;
    int n = m.rec[offsetof(dec_num, n)];
    int16_t e;
    std::memcpy(&e, m.rec + offsetof(dec_num, exp), sizeof e);
    int64_t grow = x > 0 ? s : -s; // what the magnitude gains
    if (m.made && n == e && grow > -100 && grow < 100) {
        int64_t d = m.rec[last0 + n] + grow;
        if (d >= 1 && d <= 99) {
            m.rec[last0 + n] = static_cast<uint8_t>(d);
            m.v = y;
            std::memcpy(a, m.rec, sizeof m.rec);
            return true;
        }
    }
    wholedcb_at(a, y);
    return true;
}

int lngdcb(dec_num *dec, int32_t v)
{
    from_int(dec, v >= 0, v < 0 ? 0u - (uint32_t)v : (uint32_t)v);
    return 0;
}

int lngdcb_digits(dec_num *dec, int32_t v)
{
    uint32_t m = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    uint8_t dig[5];
    for (int i = 4; i >= 0; --i) {
        dig[i] = (uint8_t)(m % 100);
        m /= 100;
    }
    return dcbnorm(dec, v >= 0, 5, dig, 5);
}

int dbldcb(dec_num *dec, double v)
{
    if (!std::isfinite(v))
        return seterr(E_OVERFLOW, "");
    // Ten significant digits and the decimal point position, as ecvt gives
    // them; the text is read digit by digit, whatever the radix character.
    char buf[64];
    snprintf(buf, sizeof buf, "%.9e", v);
    uint8_t D[10];
    int m = 0;
    const char *p = buf;
    int sign = 1;
    if (*p == '-') {
        sign = 0;
        ++p;
    }
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9' && m < 10)
            D[m++] = (uint8_t)(*p - '0');
    int x = *p == 'e' ? atoi(p + 1) : 0;
    return digdcb(dec, sign, D, m, x + 1);
}

int dcbdbl_text(double *out, const dec_num *dec)
{
    char text[48];
    int rc = dcbstr(dec, text, 40);
    if (rc < 0)
        return rc;
    locale_t loc = c_locale();
    double v = loc ? strtod_l(text, nullptr, loc) : strtod(text, nullptr);
    if (std::isinf(v))
        return seterr(E_OVERFLOW, "");
    *out = v;
    return 0;
}

int dcbadd(dec_num *res, const dec_num *a, const dec_num *b, int subtract)
{
    // Whole numbers below 10^18 add exactly in 64 bits.
    int64_t ma, mb;
    if (dcbwhole(a, &ma) && dcbwhole(b, &mb)) {
        wholedcb(res, subtract ? ma - mb : ma + mb);
        return 0;
    }
    return dcbadd_digits(res, a, b, subtract);
}

int dcbadd_digits(dec_num *res, const dec_num *a, const dec_num *b, int subtract)
{
    int bsign = subtract ? !b->sign : b->sign;
    const dec_num *big = a, *small = b;
    int bigsign = a->sign;
    if (cmp_mag(a, b) < 0) {
        big = b;
        small = a;
        bigsign = bsign;
    }
    if (is_zero(big)) {
        set_zero(res);
        return 0;
    }
    if (is_zero(small)) {
        dec_num r = *big;
        r.sign = (uint8_t)(bigsign ? 1 : 0);
        *res = r;
        return 0;
    }
    if (a->sign == bsign)
        return dcbaddm(res, bigsign, big, small);
    return dcbsubm(res, bigsign, big, small);
}

int dcbmul_base100(dec_num *res, const dec_num *a, const dec_num *b)
{
    if (is_zero(a) || is_zero(b)) {
        set_zero(res);
        return 0;
    }
    int w[2 * DEC_DIGITS] = {};
    for (int i = a->n - 1; i >= 0; --i)
        for (int j = b->n - 1; j >= 0; --j)
            w[i + j + 1] += a->dig[i] * b->dig[j];
    int n = a->n + b->n;
    uint8_t dig[2 * DEC_DIGITS];
    int carry = 0;
    for (int i = n - 1; i >= 0; --i) {
        int v = w[i] + carry;
        carry = v / 100;
        dig[i] = (uint8_t)(v % 100);
    }
    return dcbnorm(res, a->sign == b->sign, a->exp + b->exp, dig, n);
}

int dcbdiv_base100(dec_num *res, const dec_num *a, const dec_num *b)
{
    if (is_zero(b))
        return seterr(E_DIVZERO, "");
    if (is_zero(a)) {
        set_zero(res);
        return 0;
    }
    constexpr int QDIG = 18;
    // Room for the last quotient position plus the divisor and its carry.
    int w[QDIG + DEC_DIGITS + 4] = {};
    for (int i = 0; i < a->n; ++i)
        w[1 + i] = a->dig[i];
    int nb = b->n;
    int t = b->dig[0] * 100 + (nb > 1 ? b->dig[1] : 0);
    uint8_t q[QDIG];
    for (int p = 0; p < QDIG; ++p) {
        int qd = (w[p] * 10000 + w[p + 1] * 100 + w[p + 2]) / t;
        if (qd != 0) {
            // Subtract qd x b over positions p .. p + nb.
            int borrow = 0;
            for (int j = nb; j >= 0; --j) {
                int v = w[p + j] - borrow - (j > 0 ? qd * b->dig[j - 1] : 0);
                borrow = 0;
                if (v < 0) {
                    borrow = (-v + 99) / 100;
                    v += borrow * 100;
                }
                w[p + j] = v;
            }
            if (borrow) { // went negative: one b too many
                --qd;
                int carry = 0;
                for (int j = nb; j >= 0; --j) {
                    int v = w[p + j] + carry + (j > 0 ? b->dig[j - 1] : 0);
                    carry = v / 100;
                    w[p + j] = v % 100;
                }
            }
        }
        q[p] = (uint8_t)qd;
    }
    return dcbnorm(res, a->sign == b->sign, a->exp - b->exp + 1, q, QDIG);
}

namespace {

// The wide forms of the products and quotients work on limbs of eight
// decimal digits (four base-100 digits), least significant limb first.
// A number's digits, left-aligned in 16 positions with zeros after its
// last digit, spell the integer F = D x 100^(16 - n) for its digit string D.
constexpr uint64_t LIMB = 100000000;

// F as four limbs.  Digit bytes beyond n are not read as digits.
inline void left_limbs(const dec_num *d, uint64_t *limb)
{
    uint64_t w[2];
    memcpy(w, d->dig, sizeof w);
    int n = d->n;
    uint64_t m0 = n >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1;
    uint64_t m1 = n >= 16 ? ~uint64_t(0) : n <= 8 ? 0 : (uint64_t(1) << (8 * (n - 8))) - 1;
    w[0] &= m0;
    w[1] &= m1;
    for (int k = 0; k < 4; ++k) {
        uint64_t x = w[k >> 1] >> (32 * (k & 1)); // digits 4k .. 4k + 3
        limb[3 - k] =
            (x & 0xFF) * 1000000 + ((x >> 8) & 0xFF) * 10000 + ((x >> 16) & 0xFF) * 100 + ((x >> 24) & 0xFF);
    }
}

// The nl limbs back into 4 x nl base-100 digits, most significant first.
inline void from_limbs(const uint64_t *limb, int nl, uint8_t *field)
{
    for (int k = 0; k < nl; ++k) {
        uint32_t x = (uint32_t)limb[k];
        uint8_t *o = field + 4 * (nl - 1 - k);
        o[3] = (uint8_t)(x % 100);
        x /= 100;
        o[2] = (uint8_t)(x % 100);
        x /= 100;
        o[1] = (uint8_t)(x % 100);
        o[0] = (uint8_t)(x / 100);
    }
}

} // namespace

int dcbmul(dec_num *res, const dec_num *a, const dec_num *b)
{
    if (is_zero(a) || is_zero(b)) {
        set_zero(res);
        return 0;
    }
    // Fa x Fb spells the exact product of the digit strings in its first
    // na + nb of 32 positions, zeros after: the raw digit string the column
    // sums of dcbmul_base100 carry into.
    uint64_t al[4], bl[4], col[8] = {};
    left_limbs(a, al);
    left_limbs(b, bl);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            col[i + j] += al[i] * bl[j]; // at most 4 terms below 1E16
    // Quotients and remainders of the columns apart, then the carries.
    uint64_t hi[8];
    for (int k = 0; k < 7; ++k) {
        hi[k] = col[k] / LIMB;
        col[k] %= LIMB;
    }
    uint64_t carry = 0;
    for (int k = 1; k < 8; ++k) {
        uint64_t v = col[k] + hi[k - 1] + carry;
        carry = v / LIMB;
        col[k] = v % LIMB;
    }
    int n = a->n + b->n, nl = (n + 3) >> 2; // the top limbs hold them
    uint8_t dig[2 * DEC_DIGITS];
    from_limbs(col + 8 - nl, nl, dig);
    return dcbnorm(res, a->sign == b->sign, a->exp + b->exp, dig, n);
}

int dcbdiv(dec_num *res, const dec_num *a, const dec_num *b)
{
    if (is_zero(b))
        return seterr(E_DIVZERO, "");
    if (is_zero(a)) {
        set_zero(res);
        return 0;
    }
    // The base-100 long division yields the 18 digits of
    //   floor(A x 100^(17 + nb - na) / B) = floor(Fa x 100^17 / Fb)
    // for the digit strings A and B (its trial digit is never too small and
    // at most one too large, so every step ends exact).  The same quotient
    // by long division on limbs (Knuth's algorithm D); the zero limbs at
    // the low end of Fb drop out of dividend and divisor alike.
    constexpr int QDIG = 18;
    uint64_t fa[4], vl[4];
    left_limbs(a, fa);
    left_limbs(b, vl);
    int nv = (b->n + 3) >> 2, z = 4 - nv;
    // Fa x 100^17 = (Fa x 100) x LIMB^4; after dropping z zero limbs the
    // dividend is nv zero limbs, then the five limbs of Fa x 100.
    int64_t u[10] = {};
    uint64_t c = 0;
    for (int k = 0; k < 4; ++k) {
        uint64_t x = fa[k] * 100 + c;
        u[nv + k] = (int64_t)(x % LIMB);
        c = x / LIMB;
    }
    u[nv + 4] = (int64_t)c;
    const uint64_t *vs = vl + z;
    int nu = nv + 5;
    uint64_t q[6] = {};
    const int64_t L = (int64_t)LIMB;
    if (nv == 1) {
        uint64_t v0 = vs[0], rem = 0;
        for (int i = nu - 1; i >= 0; --i) {
            uint64_t cur = rem * LIMB + (uint64_t)u[i];
            q[i] = cur / v0;
            rem = cur % v0;
        }
    } else {
        // Normalise so that the divisor's top limb is at least LIMB / 2.
        int64_t d = L / ((int64_t)vs[nv - 1] + 1), k = 0;
        int64_t v[4];
        for (int i = 0; i < nv; ++i) {
            int64_t x = (int64_t)vs[i] * d + k;
            v[i] = x % L;
            k = x / L;
        }
        k = 0;
        for (int i = 0; i < nu; ++i) {
            int64_t x = u[i] * d + k;
            u[i] = x % L;
            k = x / L;
        }
        u[nu] = k;
        const int64_t vt = v[nv - 1], vn = v[nv - 2];
        for (int j = nu - nv; j >= 0; --j) {
            int64_t num = u[j + nv] * L + u[j + nv - 1];
            int64_t qh = num / vt, rh = num % vt;
            while (qh >= L || qh * vn > rh * L + u[j + nv - 2]) {
                --qh;
                rh += vt;
                if (rh >= L)
                    break;
            }
            k = 0;
            for (int i = 0; i < nv; ++i) {
                int64_t p = qh * v[i] + k;
                int64_t t = u[i + j] - p % L;
                k = p / L;
                if (t < 0) {
                    t += L;
                    ++k;
                }
                u[i + j] = t;
            }
            int64_t t = u[j + nv] - k;
            u[j + nv] = t;
            if (t < 0) { // one divisor too many
                --qh;
                k = 0;
                for (int i = 0; i < nv; ++i) {
                    int64_t s2 = u[i + j] + v[i] + k;
                    u[i + j] = s2 % L;
                    k = s2 / L;
                }
                u[j + nv] += k;
            }
            q[j] = (uint64_t)qh;
        }
    }
    uint8_t dig[4 * 5];
    from_limbs(q, 5, dig);
    return dcbnorm(res, a->sign == b->sign, a->exp - b->exp + 1, dig + 4 * 5 - QDIG, QDIG);
}

int dcbdbl(double *out, const dec_num *dec)
{
    // An integer of at most 2^53 times a power of ten that is itself an
    // exact double: one correctly rounded operation, the same double the
    // text of the number read back gives.
    static constexpr double p10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr uint64_t EXACT = uint64_t(1) << 53;
    if (is_zero(dec)) {
        *out = 0.0;
        return 0;
    }
    if (dec->n <= 8) {
        uint64_t m = 0;
        for (int i = 0; i < dec->n; ++i)
            m = m * 100 + dec->dig[i];
        int e10 = 2 * (dec->exp - dec->n);
        while (e10 > 22 && m * 10 <= EXACT) {
            m *= 10;
            --e10;
        }
        if (m <= EXACT && e10 >= -22 && e10 <= 22) {
            double v = (double)m;
            v = e10 >= 0 ? v * p10[e10] : v / p10[-e10];
            *out = dec->sign ? v : -v;
            return 0;
        }
    }
    return dcbdbl_text(out, dec);
}

int dcbdsk(const dec_num *dec, uint8_t *out, int L)
{
    if (L < 2)
        return seterr(E_BADARG, "dcbdsk");
    memset(out, 0, L);
    if (is_zero(dec)) {
        out[0] = 0x80;
        return 0;
    }
    int eb = (dec->exp + 64) & 0x7F;
    int k = dec->n < L - 1 ? dec->n : L - 1;
    uint8_t *d = out + 1;
    memcpy(d, dec->dig, k);
    if (k < dec->n && dec->dig[k] >= 50) {
        int i = k - 1;
        for (; i >= 0; --i) {
            if (++d[i] < 100)
                break;
            d[i] = 0;
        }
        if (i < 0) {
            if (eb < 0x7F) {
                ++eb;
                d[0] = 1;
            } else {
                // No larger exponent can be stored: keep the digits cut.
                memcpy(d, dec->dig, k);
            }
        }
    }
    if (dec->sign == 0) {
        dcbcompl(d, k);
        eb ^= 0x7F;
    } else {
        eb |= 0x80;
    }
    out[0] = (uint8_t)eb;
    return 0;
}

int dskdcb(const uint8_t *in, int L, dec_num *dec)
{
    if (L < 2)
        return seterr(E_BADARG, "dskdcb");
    bool allzero = true;
    for (int i = 0; i < L; ++i)
        if (in[i]) {
            allzero = false;
            break;
        }
    if (allzero) {
        set_zero(dec);
        return 0;
    }
    int eb = in[0];
    int sign = (eb & 0x80) != 0;
    // Fields are at most 255 bytes; digits further on could not count.
    uint8_t dig[256];
    int n = L - 1 < (int)sizeof dig ? L - 1 : (int)sizeof dig;
    // Every stored digit byte is a base-100 digit, in the complemented form
    // of a negative number too: anything above 99 is a damaged field, which
    // would otherwise read back as a number that no arithmetic expects.
    for (int i = 1; i <= n; ++i)
        if (in[i] > 99)
            return seterr(E_VALUE, "dskdcb");
    memcpy(dig, in + 1, n);
    if (!sign) {
        dcbcompl(dig, n);
        eb ^= 0x7F;
    }
    return dcbnorm(dec, sign, (eb & 0x7F) - 64, dig, n);
}

int bcddcb(const uint8_t *in, int B, dec_num *dec, int F)
{
    int nd = 2 * B - 1;
    if (B < 1 || F < 0 || F > nd)
        return -1;
    auto nib = [in](int i) { return i % 2 == 0 ? in[i / 2] >> 4 : in[i / 2] & 0x0F; };
    for (int i = 0; i < nd; ++i)
        if (nib(i) > 9)
            return -1;
    int s = nib(nd);
    if (s != 0xC && s != 0xD)
        return -1;
    int j = 0;
    while (j < nd && nib(j) == 0)
        ++j;
    if (j == nd) {
        set_zero(dec);
        return 0;
    }
    uint8_t D[64];
    int m = 0;
    for (int i = j; i < nd && m < (int)sizeof D; ++i)
        D[m++] = (uint8_t)nib(i);
    int ints = nd - F;
    return digdcb(dec, s == 0xC, D, m, ints - j) < 0 ? -1 : 0;
}

int dcbbcd(const dec_num *dec, uint8_t *out, int B, int F)
{
    int nd = 2 * B - 1;
    if (B < 1 || F < 0 || F > nd)
        return seterr(E_BADARG, "dcbbcd");
    int ints = nd - F;
    // Digit k of the base-100 string has the decimal powers 2(e-1-k)+1 and
    // 2(e-1-k); nibble i holds the power ints - 1 - i.
    for (int k = 0; k < dec->n; ++k)
        for (int h = 0; h < 2; ++h) {
            int v = h == 0 ? dec->dig[k] / 10 : dec->dig[k] % 10;
            int pw = 2 * (dec->exp - 1 - k) + (h == 0 ? 1 : 0);
            if (v && ints - 1 - pw < 0)
                return seterr(E_OVERFLOW, "");
        }
    memset(out, 0, B);
    out[B - 1] = dec->sign == 0 ? 0x0D : 0x0C;
    for (int k = 0; k < dec->n; ++k)
        for (int h = 0; h < 2; ++h) {
            int v = h == 0 ? dec->dig[k] / 10 : dec->dig[k] % 10;
            int i = ints - 1 - (2 * (dec->exp - 1 - k) + (h == 0 ? 1 : 0));
            if (i >= nd || v == 0)
                continue; // fraction digits beyond F are dropped
            out[i / 2] |= (uint8_t)(i % 2 == 0 ? v << 4 : v);
        }
    return 0;
}
