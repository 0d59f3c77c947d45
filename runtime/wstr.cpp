// 16-bit strings, big-endian pairs and UTF-8.
#include "runtime/wstr.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "runtime/err.h"
#include "runtime/str.h"

namespace {

// Copies, compares and converts zero-terminated text between 16-bit units, 8-bit bytes, big-endian
// pairs and UTF-8. The UTF-8 writers feed a small next() reader to encode, and the UTF-8 readers
// give decode a put() writer, so limits and stopping rules sit in those two templates. A size
// parameter counts the places of the destination with the terminator, and such functions cut the
// text to fit. Functions without one rely on the caller for room. Bytes are widened through uc so
// that values from 0x80 up do not turn negative.
inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }

inline char16_t be_at(const uint8_t *be, int i)
{
    // i counts characters, so the pair starts at byte 2 * i; bytes 01 02 give 0x0102.
    return static_cast<char16_t>((be[2 * i] << 8) | be[2 * i + 1]);
}

inline void be_put(uint8_t *dst, int i, char16_t ch)
{
    dst[2 * i] = static_cast<uint8_t>(ch >> 8);
    dst[2 * i + 1] = static_cast<uint8_t>(ch & 0xFF);
}

// Each 16-bit unit is encoded alone: half of a surrogate pair takes 3 bytes, and a 4-byte form
// does not arise.
inline int utf8len(char16_t ch) { return ch < 0x80 ? 1 : ch < 0x800 ? 2 : 3; }

// The translation of wstrans without lists: Latin-1 letters lose their
// accents, line-drawing and control codes become ASCII.
constexpr std::array<char16_t, 256> make_fold()
{
    // Starts as all zeros; the ranges below, both ends included, give every code from 1 to 255 a
    // replacement, so only 0 stays without one.
    std::array<char16_t, 256> t{};
    auto set = [&](int lo, int hi, char16_t to) {
        for (int c = lo; c <= hi; c++)
            t[c] = to;
    };
    set(1, 20, ' ');
    set(127, 148, ' ');
    set(160, 191, ' ');
    set(208, 208, ' ');
    set(222, 222, ' ');
    set(240, 240, ' ');
    set(254, 255, ' ');
    set(21, 21, '-');
    set(149, 149, '-');
    set(22, 30, '+');
    set(150, 158, '+');
    set(31, 31, '!');
    set(159, 159, '!');
    for (int c = 32; c <= 126; c++)
        t[c] = static_cast<char16_t>(c);
    set(192, 198, 'A');
    set(199, 199, 'C');
    set(200, 203, 'E');
    set(204, 207, 'I');
    set(209, 209, 'N');
    set(210, 216, 'O');
    set(217, 220, 'U');
    set(221, 221, 'Y');
    set(223, 223, 'S');
    set(224, 230, 'a');
    set(231, 231, 'c');
    set(232, 235, 'e');
    set(236, 239, 'i');
    set(241, 241, 'n');
    set(242, 248, 'o');
    set(249, 252, 'u');
    set(253, 253, 'y');
    return t;
}

// Built at compile time, so it needs no initialisation at run time.
constexpr auto fold = make_fold();

// Writes the UTF-8 of the characters that next() gives (0 ends) into at
// most size bytes with the terminator.
template <class Next> int encode(char *dst, int size, int *count, Next next)
{
    int n = 0, chars = 0;
    if (size <= 0) {
        if (count)
            *count = 0;
        return 0;
    }
    for (char16_t c; (c = next()) != 0; chars++) {
        // The room passed on leaves out the terminator. A character that does not fit yields 0 and
        // ends the loop before it is counted, so none is split. With size 4, "a", U+00E9 and
        // U+20AC write 1 + 2 bytes, then stop with count 2 and result 3.
        int w = utf8enc(dst + n, size - 1 - n, c);
        if (w == 0)
            break;
        n += w;
    }
    dst[n] = 0;
    if (count)
        *count = chars;
    return n;
}

// Decodes UTF-8 from src, nbytes bytes (negative: up to the zero byte),
// giving at most max characters to put(i, ch).  Returns the count or -50.
template <class Put> int decode(const char *src, int nbytes, int max, Put put)
{
    int used = 0, count = 0;
    while (count < max && src[used] && (nbytes < 0 || used < nbytes)) {
        char16_t ch = 0;
        int w = utf8dec(&ch, src + used);
        // The characters before a bad sequence have already gone to put, so callers must end their
        // output themselves.
        if (w < 0)
            return w;
        put(count++, ch);
        used += w;
    }
    return count;
}

} // namespace

int wslen(const char16_t *s)
{
    int n = 0;
    while (s[n])
        n++;
    return n;
}

int wsbelen(const uint8_t *be)
{
    int n = 0;
    // Both bytes must be zero: a single zero byte is common, as the high byte of every character
    // below 256.
    while (be[2 * n] || be[2 * n + 1])
        n++;
    return n;
}

char16_t *wsncpy(char16_t *dst, const char16_t *src, int size)
{
    if (size <= 0)
        return dst;
    int i = 0;
    // Stops one place early so that the terminator fits; with size 0 or less dst is not written.
    for (; i < size - 1 && src[i]; i++)
        dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

char16_t *wsnfill(char16_t *dst, const char16_t *src, int n)
{
    int i = 0;
    // Fills a fixed field: "abc" in 5 places is followed by two zeros, but "abcde" fills it with
    // no terminator.
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    for (; i < n; i++)
        dst[i] = 0;
    return dst;
}

char16_t *wsncat(char16_t *dst, const char16_t *src, int size)
{
    if (size <= 0)
        return dst;
    int len = 0;
    // The search for the end is bounded too, so a dst without a terminator within size is ended at
    // its last place.
    while (len < size - 1 && dst[len])
        len++;
    for (; len < size - 1 && *src; len++)
        dst[len] = *src++;
    dst[len] = 0;
    return dst;
}

char16_t *wscat(char16_t *dst, const char16_t *src)
{
    wsstpcpy(dst + wslen(dst), src);
    return dst;
}

char16_t *wsstpcpy(char16_t *dst, const char16_t *src)
{
    // Returns the address of the terminator, not the start, so that a caller can go on from the
    // end as wstrim does.
    while ((*dst = *src++))
        dst++;
    return dst;
}

int wscmp(const char16_t *a, const char16_t *b)
{
    int i = 0;
    while (a[i] && a[i] == b[i])
        i++;
    // The result is a difference, not -1 or 1: use only its sign.
    return static_cast<int>(a[i]) - static_cast<int>(b[i]);
}

int wsncmp(const char16_t *a, const char16_t *b, int n)
{
    int i = 0;
    for (; i < n && b[i]; i++)
        if (a[i] != b[i])
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    // b ended before n, so the strings match only if a ends here too: "abc" against "ab" gives 99
    // for n = 3 and 0 for n = 2.
    return i < n ? static_cast<int>(a[i]) : 0;
}

int wschr(char16_t ch, const char16_t *s)
{
    // Positions count from 1 and 0 means not found; the terminator is not searchable.
    if (ch == 0)
        return 0;
    for (int i = 0; s[i]; i++)
        if (s[i] == ch)
            return i + 1;
    return 0;
}

int wsinstr(int start, const char16_t *s, const char16_t *t) { return strimpl::instr(start, s, t); }

char16_t *wstrim(char16_t *dst, const char16_t *src, int mode)
{
    char16_t *d = dst;
    // For " a  b " mode 1 gives " a  b", 2 "a  b", 3 the first word "a", 4 "ab", 5 " a b ", and
    // any other mode strips only the front. Only the space character counts as blank. The write
    // position does not overtake src, so dst may be src itself.
    if (mode == 5) {
        bool prev = false;
        for (; *src; src++) {
            bool b = *src == u' ';
            if (!(b && prev))
                *d++ = *src;
            prev = b;
        }
        *d = 0;
        return dst;
    }
    if (mode != 1)
        while (*src == u' ')
            src++;
    if (mode == 3) {
        while (*src && *src != u' ')
            *d++ = *src++;
    } else if (mode == 4) {
        for (; *src; src++)
            if (*src != u' ')
                *d++ = *src;
    } else {
        d = wsstpcpy(d, src);
        if (mode == 1 || mode == 2)
            while (d > dst && d[-1] == u' ')
                d--;
    }
    *d = 0;
    return dst;
}

int wsmatch(const char16_t *s, const char16_t *pattern) { return strimpl::match(s, pattern); }

char16_t *wsitoa(char16_t *dst, int n, int width) { return strimpl::itoa(dst, n, width); }

char16_t *wsquote(const char16_t *src, char16_t *dst) { return strimpl::dquote(src, dst); }

char16_t *wstrans(char16_t *dst, const char16_t *src, const char16_t *from, const char16_t *to)
{
    char16_t *d = dst;
    int tolen = to ? wslen(to) : 0;
    for (; *src; src++) {
        char16_t ch = *src;
        if (from) {
            // A character listed in from takes the one at the same place in to, or is dropped when
            // to is shorter or null: with from "abc" and to "xy", "cab" becomes "xy". Of
            // duplicates in from the first counts, and places from 256 on are left untranslated.
            int k = wschr(ch, from);
            if (k == 0 || k >= 256)
                *d++ = ch;
            else if (k <= tolen && to[k - 1])
                *d++ = to[k - 1];
        } else if (ch < 256) {
            if (fold[ch])
                *d++ = fold[ch];
        } else {
            *d++ = ch;
        }
    }
    *d = 0;
    return dst;
}

int chtows(char16_t *dst, int ch)
{
    *dst = static_cast<unsigned char>(ch);
    // Stores exactly one unit and no terminator; the 1 is the count to advance by.
    return 1;
}

int chstore(char *dst, int ch)
{
    *dst = static_cast<char>(ch);
    return 1;
}

int wstostr(char *dst8, const char16_t *src, int size)
{
    if (size <= 0)
        return 0;
    int i = 0;
    // Keeps only the low byte, so characters from 256 on lose information: U+0141 becomes 41, the
    // letter A.
    for (; i < size - 1 && src[i]; i++)
        dst8[i] = static_cast<char>(src[i] & 0xFF);
    dst8[i] = 0;
    return i;
}

char *wstostrn(char *dst8, const char16_t *src, int n)
{
    int i = 0;
    for (; i < n && src[i]; i++)
        dst8[i] = static_cast<char>(src[i] & 0xFF);
    // Pads the field with zeros; a source of n or more characters leaves no terminator.
    for (; i < n; i++)
        dst8[i] = 0;
    return dst8;
}

int strtows(char16_t *dst, const char *src8, int size)
{
    if (size <= 0)
        return 0;
    int i = 0;
    for (; i < size - 1 && src8[i]; i++)
        dst[i] = uc(src8[i]);
    dst[i] = 0;
    return i;
}

char16_t *wscatstr(char16_t *dst, const char *src8)
{
    // Appends without a limit, so dst must have room for both texts and the terminator.
    char16_t *d = dst + wslen(dst);
    while (*src8)
        *d++ = uc(*src8++);
    *d = 0;
    return dst;
}

int betows(char16_t *dst, const uint8_t *be, int size)
{
    if (size <= 0)
        return 0;
    int i = 0;
    // The bound is tested before the pair is read, so at most size - 1 pairs are touched.
    for (char16_t c; i < size - 1 && (c = be_at(be, i)) != 0; i++)
        dst[i] = c;
    dst[i] = 0;
    return i;
}

int betostr(char *dst8, const uint8_t *be, int size)
{
    if (size <= 0)
        return 0;
    int i = 0;
    for (char16_t c; i < size - 1 && (c = be_at(be, i)) != 0; i++)
        dst8[i] = static_cast<char>(c & 0xFF);
    dst8[i] = 0;
    return i;
}

int wstobe(uint8_t *dst, const char16_t *src, int n)
{
    int i = 0;
    for (; i < n && src[i]; i++)
        be_put(dst, i, src[i]);
    // n leaves out the terminator, unlike size elsewhere: dst needs 2 * (n + 1) bytes.
    be_put(dst, i, 0);
    return i;
}

int utf8enc(char *dst, int room, char16_t ch)
{
    int need = utf8len(ch);
    // Nothing is written unless the whole character fits.
    if (need > room)
        return 0;
    if (need == 1) {
        dst[0] = static_cast<char>(ch);
    } else if (need == 2) {
        dst[0] = static_cast<char>(0xC0 | (ch >> 6));
        dst[1] = static_cast<char>(0x80 | (ch & 0x3F));
    } else {
        // U+20AC gives E2 82 AC: the top 4 bits are 2, the middle 6 are 02 and the low 6 are 2C.
        dst[0] = static_cast<char>(0xE0 | (ch >> 12));
        dst[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        dst[2] = static_cast<char>(0x80 | (ch & 0x3F));
    }
    return need;
}

int utf8dec(char16_t *out, const char *src)
{
    unsigned b = uc(src[0]);
    if (b < 0x80) {
        *out = static_cast<char16_t>(b);
        return 1;
    }
    // Continuation bytes are taken as they come, but a zero byte ends the
    // text: a character cut short by it is as bad as a bad lead byte.
    if ((b & 0xE0) == 0xC0 && src[1]) {
        *out = static_cast<char16_t>(((b & 0x1F) << 6) | (uc(src[1]) & 0x3F));
        return 2;
    }
    if ((b & 0xF0) == 0xE0 && src[1] && src[2]) {
        *out = static_cast<char16_t>(((b & 0x0F) << 12) | ((uc(src[1]) & 0x3F) << 6) | (uc(src[2]) & 0x3F));
        return 3;
    }
    // Reached by stray continuation bytes and by leads from F0 up, whose characters would not fit
    // one 16-bit unit. The output is not written.
    return seterr(E_VALUE, src);
}

int wstoutf8(char *dst, const char16_t *src, int size, int *count)
{
    // At the end the reader keeps giving 0 without moving past the terminator.
    return encode(dst, size, count, [&] { return *src ? *src++ : char16_t(0); });
}

int betoutf8(char *dst, const uint8_t *be, int size, int *count)
{
    int i = 0;
    return encode(dst, size, count, [&] {
        char16_t c = be_at(be, i);
        if (c)
            i++;
        return c;
    });
}

int strtoutf8(char *dst, const char *src8, int size, int *count)
{
    return encode(dst, size, count, [&] { return *src8 ? char16_t(uc(*src8++)) : char16_t(0); });
}

int utf8tows(char16_t *dst, const char *src, int size)
{
    if (size <= 0)
        return 0;
    // Kept apart from r, which is negative after a bad sequence; the terminator then goes after
    // the last good character.
    int n = 0;
    int r = decode(src, -1, size - 1, [&](int i, char16_t c) {
        dst[i] = c;
        n = i + 1;
    });
    dst[n] = 0;
    return r;
}

int utf8ntows(char16_t *dst, const char *src, int nbytes, int size)
{
    if (size <= 0)
        return 0;
    int n = 0;
    // decode takes a negative count as "up to the zero byte", so it is turned into 0 here and
    // yields an empty text.
    int r = decode(src, nbytes < 0 ? 0 : nbytes, size - 1, [&](int i, char16_t c) {
        dst[i] = c;
        n = i + 1;
    });
    dst[n] = 0;
    return r;
}

int utf8ntobe(uint8_t *dst, const char *src, int size, int nbytes)
{
    if (size <= 0)
        return 0;
    int n = 0;
    // size counts characters, so dst needs 2 * size bytes. The last two parameters come in the
    // opposite order to utf8ntows.
    int r = decode(src, nbytes < 0 ? 0 : nbytes, size - 1, [&](int i, char16_t c) {
        be_put(dst, i, c);
        n = i + 1;
    });
    be_put(dst, n, 0);
    return r;
}

int utf8tostr(char *dst8, const char *src, int size)
{
    if (size <= 0)
        return 0;
    int n = 0;
    int r = decode(src, -1, size - 1, [&](int i, char16_t c) {
        dst8[i] = static_cast<char>(c & 0xFF);
        n = i + 1;
    });
    dst8[n] = 0;
    return r;
}

int wstoncr(char *dst8, const char16_t *src, int size, int *count)
{
    int n = 0, chars = 0;
    if (size <= 0) {
        if (count)
            *count = 0;
        return 0;
    }
    for (; src[chars]; chars++) {
        char16_t c = src[chars];
        // The longest reference, "&#65535;", takes 8 characters and the terminator.
        char el[12];
        int w = 1;
        if (c < 128)
            el[0] = static_cast<char>(c);
        else
            w = snprintf(el, sizeof el, "&#%d;", static_cast<int>(c));
        // A reference is written whole or not at all: "a" and U+00E9 need 1 + 6 + 1 = 8 places,
        // and with size 7 only "a" is written and count is 1.
        if (n + w + 1 > size)
            break;
        memcpy(dst8 + n, el, static_cast<size_t>(w));
        n += w;
    }
    dst8[n] = 0;
    if (count)
        *count = chars;
    return n;
}

int wsutf8cat(char **buf, int pos, const char16_t *src, int *size, pool_hdl pool)
{
    // pos is where the text ends now. With a null buffer it must be 0, and the old *size is
    // ignored.
    if (pos < 0 || (*buf && pos > *size) || (!*buf && pos != 0))
        return seterr(E_BADARG, "wsutf8cat");
    int start = pos;
    for (int i = 0;; i++) {
        char16_t c = src ? src[i] : char16_t(0);
        int need = c ? utf8len(c) : 0;
        // Room for the character and the terminator.
        while (!*buf || pos + need + 1 > *size) {
            // Grows in steps of 255: at pos 254 of 255, a 2-byte character needs 257, so the size
            // becomes 510.
            int grown = (*buf ? *size : 0) + 255;
            void *nb = *buf ? kvg_realloc(pool, *buf, static_cast<size_t>(grown))
                            : kvg_malloc(pool, static_cast<size_t>(grown));
            if (!nb) {
                if (*buf && pos < *size)
                    (*buf)[pos] = 0;
                return -errlast();
            }
            *buf = static_cast<char *>(nb);
            *size = grown;
        }
        // Tested after the room check, so a null or empty src still gets a buffer with a
        // terminator.
        if (!c)
            break;
        pos += utf8enc(*buf + pos, need, c);
    }
    (*buf)[pos] = 0;
    // Returns the bytes added, not the new end; the caller adds them to its pos for the next call.
    return pos - start;
}
