// The password scrambler: one implementation behind the 8-bit and 16-bit
// twins.
#include "engine/core/pw.h"

#include <cstdint>
#include <cstring>

#include "runtime/err.h"
#include "runtime/pack.h"

namespace {

// What differs between the twins: how a character is read as a value and
// which values are characters.
template <typename C> struct traits;
template <> struct traits<char> {
    // Clear characters are read as signed values whatever the platform's char is, so byte 0xE9
    // counts as -23 here, while code() gives 233 for comparing scrambled characters.
    static int value(char c) { return static_cast<signed char>(c); }
    static int code(char c) { return static_cast<unsigned char>(c); }
    static constexpr int vmin = -128, vmax = 127, cmask = 0xFF;
};
template <> struct traits<char16_t> {
    static int value(char16_t c) { return c; }
    static int code(char16_t c) { return c; }
    static constexpr int vmin = 0, vmax = 0xFFFF, cmask = 0xFFFF;
};

template <typename C> size_t len(const C *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// Key phrase length: the divisor; the remainder must index both tables.
template <typename C> int divisor(const C *phrase, const char *name)
{
    // Only the length of the phrase enters the arithmetic; its characters are never used.
    size_t l = len(phrase);
    if (l < 1 || l > 24)
        return seterr(E_BADARG, name);
    return static_cast<int>(l);
}

int floordiv(int v, int l, int *r)
{
    int q = v / l, m = v % l;
    // C++ division truncates toward zero, so a negative remainder is moved into 0..l-1: -7 by 5
    // gives -1 and -2, corrected to q = -2, r = 3.
    if (m < 0) {
        m += l;
        q--;
    }
    *r = m;
    return q;
}

// Each character becomes two or three: with l = 10, 'A' (65) gives q = 6, r = 5 and two
// characters, 'B' (66) gives r = 6 and a third, the check character. After an error dst may hold
// groups without a terminator.
template <typename C> int scramble(const C *clear, const C *phrase, C *dst, const char *name)
{
    using T = traits<C>;
    const pw_scrtabs &t = pw_curscr();
    int l = divisor(phrase, name);
    if (l < 0)
        return l;
    size_t n = len(clear);
    if (n > PW_CLEARMAX)
        return seterr(E_VALUE, name);
    C *d = dst;
    for (size_t i = 0; i < n; i++) {
        int r;
        int q = floordiv(T::value(clear[i]), l, &r);
        C first = static_cast<C>((static_cast<unsigned char>(t.pos[i]) - q) & T::cmask);
        // A zero here would end the scrambled text early for any reader.
        if (first == 0)
            return seterr(E_VALUE, name);
        *d++ = first;
        *d++ = static_cast<C>(t.rem[r]);
        if (r % 2 == 0)
            *d++ = static_cast<C>(t.chk[r]);
    }
    *d = 0;
    return 0;
}

// Decodes into out; false when the text is no scrambled form.
template <typename C> bool decode(const C *s, int l, C *out)
{
    using T = traits<C>;
    const pw_scrtabs &t = pw_curscr();
    int i = 0;
    while (*s) {
        // The group count is tested before pos[i] and out[i] are used.
        if (i == PW_CLEARMAX || !s[1])
            return false;
        int second = T::code(s[1]);
        // strchr would match the table's terminator for 0 and narrow a 16-bit character to a char,
        // hence the range test.
        const char *hit = second < 128 && second > 0 ? std::strchr(t.rem, second) : nullptr;
        if (!hit)
            return false;
        int r = static_cast<int>(hit - t.rem);
        if (r >= l)
            return false;
        // The first character is read back in the twin's own width, as the
        // scrambler wrote it.
        int q = (static_cast<unsigned char>(t.pos[i]) - T::code(s[0])) & T::cmask;
        // The masked difference is turned back into a signed quotient: in the 8-bit twin 254
        // becomes -2, and with l = 5, r = 3 that yields v = -7.
        if (q > T::cmask / 2)
            q -= T::cmask + 1;
        int v = r + l * q;
        // A decoded zero would cut the result short, so it is refused too.
        if (v < T::vmin || v > T::vmax || v == 0)
            return false;
        int size = 2;
        if (r % 2 == 0) {
            if (T::code(s[2]) != static_cast<unsigned char>(t.chk[r]))
                return false;
            size = 3;
        }
        out[i++] = static_cast<C>(v & T::cmask);
        s += size;
    }
    out[i] = 0;
    return true;
}

template <typename C> int unscramble(const C *scrambled, const C *phrase, C *dst, const char *name)
{
    int l = divisor(phrase, name);
    if (l < 0)
        return l;
    // Decoding goes to a local buffer, so dst is untouched until the outcome is known and may be
    // the same buffer as scrambled.
    C out[PW_CLEARMAX + 1];
    if (decode(scrambled, l, out)) {
        std::memcpy(dst, out, (len(out) + 1) * sizeof(C));
        return 0;
    }
    size_t n = len(scrambled);
    if (n > PW_BUFSIZE - 1)
        n = PW_BUFSIZE - 1;
    std::memmove(dst, scrambled, n * sizeof(C));
    dst[n] = 0;
    return -1;
}

// Shared by all pw_phrase16 calls: each one rewrites it, keeping at most 17 characters.
char16_t phrase16[18];

} // namespace

const char *pw_phrase() { return pw_curscr().phrase; }

const char16_t *pw_phrase16()
{
    const char *p = pw_curscr().phrase;
    size_t i = 0;
    for (; p[i] && i < sizeof phrase16 / sizeof phrase16[0] - 1; i++)
        phrase16[i] = static_cast<unsigned char>(p[i]);
    phrase16[i] = 0;
    return phrase16;
}

int pw_scramble(const char *clear, const char *phrase, char *dst)
{
    return scramble(clear, phrase ? phrase : pw_phrase(), dst, "pw_scramble");
}

int pw_scramble16(const char16_t *clear, const char16_t *phrase, char16_t *dst)
{
    return scramble(clear, phrase ? phrase : pw_phrase16(), dst, "pw_scramble16");
}

int pw_unscramble(const char *scrambled, const char *phrase, char *dst)
{
    return unscramble(scrambled, phrase ? phrase : pw_phrase(), dst, "pw_unscramble");
}

int pw_unscramble16(const char16_t *scrambled, const char16_t *phrase, char16_t *dst)
{
    return unscramble(scrambled, phrase ? phrase : pw_phrase16(), dst, "pw_unscramble16");
}
