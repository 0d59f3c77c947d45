// 8-bit strings and the character class table.
#include "runtime/str.h"

#include <array>
#include <cctype>
#include <cstring>

#include "runtime/check.h"
#include "runtime/err.h"

namespace {

// Runs at compile time to fill the class table; a byte not set here keeps class 0. Each upper-case
// code has its lower-case partner 32 higher (0xC0 and 0xE0), which strcpyup and strcpylow rely on
// when they add or subtract 32.
constexpr std::array<uint16_t, 256> make_classes()
{
    std::array<uint16_t, 256> t{};
    for (int c = '0'; c <= '9'; c++)
        t[c] = CC_DIGIT;
    auto upper = [&](int lo, int hi) {
        for (int c = lo; c <= hi; c++) {
            t[c] = CC_LETTER | CC_UPPER;
            t[c + 32] = CC_LETTER | CC_LOWER;
        }
    };
    upper('A', 'Z');
    upper(0xC0, 0xCF);
    upper(0xD1, 0xDD);
    t[' '] = CC_BLANK;
    t[0x08] = CC_BLANK;
    return t;
}

constexpr auto classes = make_classes();

// Plain char may be signed, so a byte from 0x80 up could become a negative table index; anything
// that indexes chr_class goes through here first.
inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }

constexpr int max_blanks = 768;

struct blank_text {
    char s[max_blanks + 1];
    constexpr blank_text() : s{}
    {
        for (int i = 0; i < max_blanks; i++)
            s[i] = ' ';
        s[max_blanks] = 0;
    }
};
// One constant run shared by every blanks() result, so callers must not write to it.
constexpr blank_text blank_run;

const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexval(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// The exported copy is a plain array filled from constants, so it is ready before any run-time
// initialisation. The macros only spell out the 256 elements.
const uint16_t chr_class[256] = {
#define R(i) classes[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// Uses the library's toupper, which in the C locale leaves Latin-1 letters alone; strcpyup goes by
// chr_class and does convert them.
char *strupr(char *s)
{
    for (char *p = s; *p; p++)
        *p = static_cast<char>(toupper(uc(*p)));
    return s;
}

char *strcpyup(char *dst, const char *src)
{
    char *d = dst;
    for (; *src; src++)
        *d++ = (chr_class[uc(*src)] & CC_LOWER) ? static_cast<char>(uc(*src) - 32) : *src;
    *d = 0;
    return dst;
}

char *strcpylow(char *dst, const char *src)
{
    char *d = dst;
    for (; *src; src++)
        *d++ = (chr_class[uc(*src)] & CC_UPPER) ? static_cast<char>(uc(*src) + 32) : *src;
    *d = 0;
    return dst;
}

// Returning the terminator lets calls be chained, each appending where the last one stopped
// without measuring the text again.
char *strcpye(char *dst, const char *src)
{
    while ((*dst = *src++))
        dst++;
    return dst;
}

char *strcate(char *dst, const char *src) { return strcpye(dst + strlen(dst), src); }

char *strncpyz(char *dst, const char *src, int size)
{
    if (size <= 0)
        return dst;
    // Looks at no more than size - 1 bytes, so src needs no terminator within that range. With
    // size 5, "abcdefg" becomes "abcd".
    size_t n = strnlen(src, static_cast<size_t>(size - 1));
    memmove(dst, src, n);
    dst[n] = 0;
    return dst;
}

// Here size is the whole buffer, not the room left. If dst has no terminator in its first size - 1
// bytes, nothing is appended and the text is cut there.
char *strncatz(char *dst, const char *src, int size)
{
    if (size <= 0)
        return dst;
    size_t len = strnlen(dst, static_cast<size_t>(size - 1));
    size_t n = strnlen(src, static_cast<size_t>(size - 1) - len);
    memmove(dst + len, src, n);
    dst[len + n] = 0;
    return dst;
}

// Pads with zeros up to n, but a src of n or more characters leaves dst without a terminator.
char *strnfill(char *dst, const char *src, int n)
{
    if (n <= 0)
        return dst;
    size_t len = strnlen(src, static_cast<size_t>(n));
    memmove(dst, src, len);
    memset(dst + len, 0, static_cast<size_t>(n) - len);
    return dst;
}

// buf needs n + 1 bytes; a negative n gives an empty text.
char *strfill(char *buf, int n, int ch)
{
    if (n < 0)
        n = 0;
    memset(buf, ch, static_cast<size_t>(n));
    buf[n] = 0;
    return buf;
}

const char *blanks(int n)
{
    KVL_ASSERT(n >= 0 && n <= max_blanks && "blanks: at most 768");
    if (n < 0 || n > max_blanks)
        return nullptr;
    // Points into the tail of the run so that exactly n spaces precede its terminator: n = 3
    // starts at element 765.
    return blank_run.s + (max_blanks - n);
}

// Width 5 turns -42 into "-0042"; width 2 turns 123 into "**".
char *itostr(char *dst, int n, int width) { return strimpl::itoa(dst, n, width); }

char *itostre(char *dst, int n)
{
    strimpl::itoa(dst, n, 0);
    return dst + strlen(dst);
}

int chrpos(int ch, const char *s)
{
    unsigned char c = static_cast<unsigned char>(ch);
    // The terminator is never reported as a match, and a null text counts as empty.
    if (c == 0 || !s)
        return 0;
    for (int i = 0; s[i]; i++)
        if (uc(s[i]) == c)
            return i + 1;
    return 0;
}

int strinstr(int start, const char *s, const char *t) { return strimpl::instr(start, s, t); }

// When ch is missing the result is the terminator, not null, so it can be read as an empty text.
const char *strafter(const char *s, int ch)
{
    char c = static_cast<char>(ch);
    while (*s && *s != c)
        s++;
    return *s ? s + 1 : s;
}

const char *aftercolon(const char *s)
{
    if (!s)
        return nullptr;
    for (; *s && *s != '\n'; s++)
        if (*s == ':')
            return s + 1;
    return nullptr;
}

const char *basenm(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char *skipblk(const char *s)
{
    // The terminator has no class, so the loop ends there at the latest; a tab also stops it.
    while (chr_class[uc(*s)] & CC_BLANK)
        s++;
    return s;
}

char *strcutnl(char *s)
{
    char *nl = strchr(s, '\n');
    if (nl)
        *nl = 0;
    return s;
}

// Call it repeatedly with the returned place to walk the fields. For "a,b" and ',' it yields "a",
// then "b" with a pointer to the terminator, then null. Null therefore means no field was left,
// while an empty field before a separator still returns a place.
const char *strword(char *dst, const char *src, int sep)
{
    while (*src == ' ')
        src++;
    if (!*src) {
        *dst = 0;
        return nullptr;
    }
    char c = static_cast<char>(sep);
    while (*src && *src != c)
        *dst++ = *src++;
    *dst = 0;
    return *src ? src + 1 : src;
}

// Stepping over the stop differs: stop1 is consumed, but the result points at stop2 itself, so the
// caller can tell which one ended the copy.
const char *strcopyto(char *dst, const char *src, int stop1, int stop2)
{
    char c1 = static_cast<char>(stop1), c2 = static_cast<char>(stop2);
    while (*src && *src != c1 && *src != c2)
        *dst++ = *src++;
    *dst = 0;
    return (*src && *src == c1) ? src + 1 : src;
}

char *strinsc(char *s, int ch)
{
    // Moves the terminator too, so the buffer needs one spare byte.
    memmove(s + 1, s, strlen(s) + 1);
    s[0] = static_cast<char>(ch);
    return s;
}

// Raises the character at 1-based pos by one; 0xFF wraps to 0 and so ends the text there. Position
// 0 empties the text and a negative one changes nothing.
int strbump(char *s, int pos)
{
    if (pos > 0)
        s[pos - 1] = static_cast<char>(uc(s[pos - 1]) + 1);
    else if (pos == 0)
        s[0] = 0;
    return pos;
}

int strncmpx(const char *a, const char *b, int n)
{
    for (int i = 0; i < n; i++) {
        // Compared as unsigned bytes, so Latin-1 letters sort after ASCII whatever the sign of
        // char.
        unsigned char x = uc(a[i]), y = uc(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            break;
    }
    return 0;
}

int strmatch(const char *s, const char *pattern) { return strimpl::match(s, pattern); }

// Mode 1 drops trailing spaces, 2 both ends, 3 keeps the first word, 4 removes every space, and 5
// shrinks each run of spaces to one, even at the ends. Other values drop leading blanks only.
char *strtrim(char *dst, const char *src, int mode)
{
    char *d = dst;
    if (mode == 5) {
        bool prev = false;
        for (; *src; src++) {
            bool b = *src == ' ';
            if (!(b && prev))
                *d++ = *src;
            prev = b;
        }
        *d = 0;
        return dst;
    }
    // skipblk also passes over backspaces, whereas the other steps test for the space alone.
    if (mode != 1)
        src = skipblk(src);
    if (mode == 3) {
        while (*src && *src != ' ')
            *d++ = *src++;
    } else if (mode == 4) {
        for (; *src; src++)
            if (*src != ' ')
                *d++ = *src;
    } else {
        d = strcpye(d, src);
        if (mode == 1 || mode == 2)
            while (d > dst && d[-1] == ' ')
                d--;
    }
    *d = 0;
    return dst;
}

int isquoted(const char *s)
{
    if (*s != '\'' && *s != '"')
        return 0;
    // The first matching quote after the opening one must be the last character, so a text made of
    // two joined literals is refused.
    const char *q = strchr(s + 1, *s);
    if (!q)
        return s[1] == 0; // a lone quote
    return q[1] == 0;
}

char *strdquote(const char *src, char *dst) { return strimpl::dquote(src, dst); }

int strquote(char *dst, const char *src, int size)
{
    // Two quotes and a terminator need 3 bytes; below that only an empty text can be given.
    if (size < 3) {
        if (size >= 1)
            dst[0] = 0;
        return size >= 1 ? 1 : 0;
    }
    char q = strchr(src, '"') ? '\'' : '"';
    char o = q == '"' ? '\'' : '"';
    // Used when the text holds both kinds of quote: it closes the literal, joins the quote wrapped
    // in the other kind, and reopens. x"y'z becomes 'x"y'+"'"+'z', and the result is 14 with the
    // terminator.
    const char esc[] = {q, '+', o, q, o, '+', q};
    int len = 0;
    dst[len++] = q;
    // A piece goes in only together with room for the closing quote and
    // the terminator, so the text is always a complete literal.
    auto put = [&](const char *p, int n) {
        if (len + n + 2 > size)
            return false;
        memcpy(dst + len, p, static_cast<size_t>(n));
        len += n;
        return true;
    };
    for (;;) {
        const char *hit = strchr(src, q);
        int n = hit ? static_cast<int>(hit - src) : static_cast<int>(strlen(src));
        // A piece that does not fit is left out whole, not cut: "abcd" with size 5 gives just the
        // two quotes.
        if (!put(src, n))
            break;
        if (!hit || !put(esc, sizeof esc))
            break;
        src = hit + 1;
    }
    dst[len++] = q;
    dst[len++] = 0;
    return len;
}

char *strunesc(char *dst, const char *src, int term)
{
    char t = static_cast<char>(term);
    for (;;) {
        char c = *src;
        if (c == 0 || (term && c == '\n')) // term 0: only the end stops
            break;
        // Only an unescaped term ends the text, since one after a backslash is consumed together
        // with it below.
        if (term && c == t) {
            *dst = 0;
            return const_cast<char *>(src + 1);
        }
        if (c == '0' && (src[1] == 'x' || src[1] == 'X')) {
            int h = hexval(uc(src[2]));
            // The second digit is read only if the first was valid, so the scan cannot pass the
            // terminator.
            int l = h < 0 ? -1 : hexval(uc(src[3]));
            if (h >= 0 && l >= 0) {
                *dst++ = static_cast<char>(h * 16 + l);
                src += 4;
            } else {
                // Not an escape: "0x" and the digits read stay as they are.
                int keep = h >= 0 ? 3 : 2;
                memcpy(dst, src, static_cast<size_t>(keep));
                dst += keep;
                src += keep;
            }
            continue;
        }
        if (c == '\\') {
            char e = src[1];
            // Takes up to three octal digits: \101 gives 65, and \777 is 511, cut to 255.
            if (e >= '0' && e <= '7') {
                int v = 0, k = 1;
                while (k <= 3 && src[k] >= '0' && src[k] <= '7')
                    v = v * 8 + (src[k++] - '0');
                *dst++ = static_cast<char>(v & 0xFF);
                src += k;
                continue;
            }
            if (e == 0) { // a backslash at the very end
                src++;
                continue;
            }
            switch (e) {
            case 'b': *dst++ = '\b'; break;
            case 't': *dst++ = '\t'; break;
            case 'n': *dst++ = '\n'; break;
            case 'r': *dst++ = '\r'; break;
            // Any other character stands for itself, so an escaped line feed is copied instead of
            // ending the text.
            default: *dst++ = e; break;
            }
            src += 2;
            continue;
        }
        *dst++ = c;
        src++;
    }
    *dst = 0;
    return term ? nullptr : dst;
}

// 0 without an 'e', 2 when a minus sign comes before any digit after it ("1.5e-07"), otherwise 1
// ("1e+10").
int expform(const char *text)
{
    const char *e = strchr(text, 'e');
    if (!e)
        return 0;
    for (e++; *e; e++) {
        if (*e >= '0' && *e <= '9')
            break;
        if (*e == '-')
            return 2;
    }
    return 1;
}

// Takes host from the first '=' up to the next comma, and service from the third '=' up to the
// next ')'. "(a=h1,b=c,d=5)" gives "h1" and "5". Either output may be null, and the result is 0 in
// every case, so it does not tell whether anything was found.
int getclient(const char *desc, char *host, char *service)
{
    // Outputs not reached because a separator is missing keep their value.
    const char *eq1 = strchr(desc, '=');
    if (!eq1)
        return 0;
    const char *comma = strchr(eq1 + 1, ',');
    if (!comma)
        return 0;
    if (host) {
        size_t n = static_cast<size_t>(comma - eq1 - 1);
        memcpy(host, eq1 + 1, n);
        host[n] = 0;
    }
    const char *eq2 = strchr(eq1 + 1, '=');
    const char *eq3 = eq2 ? strchr(eq2 + 1, '=') : nullptr;
    if (!eq3)
        return 0;
    const char *close = strchr(eq3 + 1, ')');
    if (!close)
        return 0;
    if (service) {
        size_t n = static_cast<size_t>(close - eq3 - 1);
        memcpy(service, eq3 + 1, n);
        service[n] = 0;
    }
    return 0;
}

int ltostr64(char *buf, int size, uint32_t n)
{
    if (size <= 6)
        return seterr(E_SYSTEM, "ltostr64");
    // Five characters carry 6 bits each from the top, and the sixth carries the last 2, so n = 5
    // gives "AAAABB".
    for (int i = 0; i < 5; i++)
        buf[i] = b64[(n >> (26 - 6 * i)) & 0x3F];
    buf[5] = b64[n & 3];
    buf[6] = 0;
    return 0;
}

int str64tol(uint32_t *n, const char *text)
{
    static const int weight_shift[6] = {26, 20, 14, 8, 2, 0};
    uint32_t v = 0;
    for (int i = 0; i < 6; i++) {
        // strchr would find the alphabet's own terminator for a zero byte, so that is ruled out
        // first; a short text then fails here before anything past its end is read.
        const char *p = text[i] ? strchr(b64, text[i]) : nullptr;
        int d = p ? static_cast<int>(p - b64) : -1;
        // The first character holds 6 bits, the last only 2.
        if (d < 0 || (i == 5 && d > 3)) {
            *n = 0;
            return seterr(E_VALUE, "str64tol");
        }
        v += static_cast<uint32_t>(d) << weight_shift[i];
    }
    // Exactly six characters are accepted; a longer text is refused as well.
    if (text[6]) {
        *n = 0;
        return seterr(E_VALUE, "str64tol");
    }
    *n = v;
    return 0;
}

// Closes a gap of one element at base by moving the count elements after it. With esize 4 and
// count 3, 12 bytes move down and base + 12 is returned.
void *memshdn(void *base, int esize, int count)
{
    char *b = static_cast<char *>(base);
    if (esize <= 0 || count <= 0)
        return base;
    size_t total = static_cast<size_t>(esize) * static_cast<size_t>(count);
    memmove(b, b + esize, total);
    return b + total;
}

// The buffer must hold total + shift bytes; the first shift bytes keep their old content for the
// caller to overwrite.
void memshup(void *base, int total, int shift)
{
    if (total <= 0 || shift <= 0)
        return;
    char *b = static_cast<char *>(base);
    memmove(b + shift, b, static_cast<size_t>(total));
}

// total counts the bytes moved, not the buffer's size: the source runs from shift to shift +
// total.
void memmovdn(void *base, int total, int shift)
{
    if (total <= 0 || shift <= 0)
        return;
    char *b = static_cast<char *>(base);
    memmove(b, b + shift, static_cast<size_t>(total));
}
