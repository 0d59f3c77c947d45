// 8-bit strings (zero-terminated Latin-1 text) and the character class table.
//
// Sizes include the terminator.  Positions returned as numbers are 1-based,
// 0 meaning absent.  Functions that return a place inside one of their
// arguments come in a const and a non-const form, like strchr.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Character class flags, one 16-bit word per byte value.
enum : uint16_t {
    CC_DIGIT = 0x01,  // 0-9
    CC_LETTER = 0x02, // A-Z a-z and the Latin-1 letters
    CC_UPPER = 0x04,
    CC_LOWER = 0x08,
    CC_BLANK = 0x10, // space and backspace (not the tab)
};

extern const uint16_t chr_class[256];

inline bool chr_is(unsigned ch, uint16_t flag) { return ch < 256 && (chr_class[ch] & flag); }

char *strupr(char *s);                                // toupper of the C locale
char *strcpyup(char *dst, const char *src);           // returns dst
char *strcpylow(char *dst, const char *src);          // returns dst
char *strcpye(char *dst, const char *src);            // returns the copy's terminator
char *strcate(char *dst, const char *src);            // returns the new terminator
char *strncpyz(char *dst, const char *src, int size); // returns dst
char *strncatz(char *dst, const char *src, int size); // returns dst
char *strnfill(char *dst, const char *src, int n);    // exactly n bytes; returns dst
char *strfill(char *buf, int n, int ch);              // n bytes ch + terminator

// A constant text of n spaces, 0 <= n <= 768; null beyond, which every
// caller must check (debug builds stop on it).
const char *blanks(int n);

char *itostr(char *dst, int n, int width); // width 0: natural; returns dst
char *itostre(char *dst, int n);           // natural width; returns its terminator

int chrpos(int ch, const char *s);
int strinstr(int start, const char *s, const char *t);

const char *strafter(const char *s, int ch);
const char *aftercolon(const char *s); // null when no ':' on the first line
const char *basenm(const char *path);
const char *skipblk(const char *s);
inline char *strafter(char *s, int ch)
{
    return const_cast<char *>(strafter(const_cast<const char *>(s), ch));
}
inline char *aftercolon(char *s) { return const_cast<char *>(aftercolon(const_cast<const char *>(s))); }
inline char *basenm(char *p) { return const_cast<char *>(basenm(const_cast<const char *>(p))); }
inline char *skipblk(char *s) { return const_cast<char *>(skipblk(const_cast<const char *>(s))); }

char *strcutnl(char *s); // returns s
const char *strword(char *dst, const char *src, int sep);
const char *strcopyto(char *dst, const char *src, int stop1, int stop2);
char *strinsc(char *s, int ch); // returns s
int strbump(char *s, int pos);
int strncmpx(const char *a, const char *b, int n);
int strmatch(const char *s, const char *pattern);
char *strtrim(char *dst, const char *src, int mode); // modes 1-5; returns dst
int isquoted(const char *s);
char *strdquote(const char *src, char *dst);        // returns dst
int strquote(char *dst, const char *src, int size); // size used, terminator included

// Decodes escapes.  term 0: up to the end of src, returning dst's
// terminator.  Otherwise up to the end, a line feed or term, returning the
// place in src after term, or null when the end or a line feed came first.
char *strunesc(char *dst, const char *src, int term);

int expform(const char *text);
int getclient(const char *desc, char *host, char *service);

int ltostr64(char *buf, int size, uint32_t n); // 0, or -25 when size <= 6
int str64tol(uint32_t *n, const char *text);   // 0, or -50 for a foreign text

void *memshdn(void *base, int esize, int count); // returns the freed last place
void memshup(void *base, int total, int shift);
void memmovdn(void *base, int total, int shift);

// Shared by the 8-bit and 16-bit twins.
namespace strimpl {

// Decimal text of n; width 0 natural, else exactly width places with
// leading zeros, the minus sign in the first, '*' in every digit place
// when the digits do not fit.
template <class C> C *itoa(C *dst, int n, int width)
{
    char dig[12];
    int nd = 0;
    uint32_t mag = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    do {
        dig[nd++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag);
    C *p = dst;
    if (width <= 0) {
        if (n < 0)
            *p++ = '-';
        while (nd)
            *p++ = static_cast<C>(dig[--nd]);
        *p = 0;
        return dst;
    }
    int places = width;
    if (n < 0) {
        *p++ = '-';
        places--;
    }
    if (nd > places) {
        for (int i = 0; i < places; i++)
            *p++ = '*';
    } else {
        for (int i = nd; i < places; i++)
            *p++ = '0';
        while (nd)
            *p++ = static_cast<C>(dig[--nd]);
    }
    *p = 0;
    return dst;
}

// Wildcards: '*' any run, '?' one character, '!' one letter, '#' one digit.
template <class C> int match(const C *s, const C *p)
{
    const C *star = nullptr, *run = nullptr;
    while (*s) {
        unsigned c = static_cast<std::make_unsigned_t<C>>(*s);
        bool ok;
        switch (*p) {
        case '*':
            star = ++p;
            run = s;
            continue;
        case 0: ok = false; break;
        case '?': ok = true; break;
        case '!': ok = chr_is(c, CC_LETTER); break;
        case '#': ok = chr_is(c, CC_DIGIT); break;
        default: ok = *p == *s; break;
        }
        if (ok) {
            p++;
            s++;
        } else if (star) {
            p = star;
            s = ++run;
        } else {
            return 0;
        }
    }
    while (*p == '*')
        p++;
    return *p == 0;
}

// src between double quotes into dst (src may lie at dst).
template <class C> C *dquote(const C *src, C *dst)
{
    size_t n = 0;
    while (src[n])
        n++;
    std::memmove(dst + 1, src, n * sizeof(C));
    dst[0] = '"';
    dst[n + 1] = '"';
    dst[n + 2] = 0;
    return dst;
}

// 1-based position of t in s from position start (below 1: 1); start
// itself for an empty t within s; 0 when absent or start lies beyond s.
template <class C> int instr(int start, const C *s, const C *t)
{
    if (start < 1)
        start = 1;
    int len = 0, tl = 0;
    while (s[len])
        len++;
    if (start > len)
        return 0;
    if (!*t)
        return start;
    while (t[tl])
        tl++;
    for (int i = start - 1; i + tl <= len; i++) {
        int k = 0;
        while (k < tl && s[i + k] == t[k])
            k++;
        if (k == tl)
            return i + 1;
    }
    return 0;
}

} // namespace strimpl
