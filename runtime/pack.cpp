// Identifier and password packing.
#include "runtime/pack.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "runtime/be.h"
#include "runtime/err.h"

namespace {

// Turns identifiers and 8-byte passwords into fixed 8-byte forms and back. Identifier packing maps
// characters to small codes through chcode and folds them into two big-endian words; unpacking
// splits the words into digits and maps these back through codech. Password packing runs a chain
// of reversible steps driven by the settings in cur, and pwunpack runs it backwards, so both need
// equal settings. The setters and the text parser check a complete candidate before they copy it
// over cur or scr_cur.
constexpr uint32_t B38_LO = 79235168u;   // 38^5
// Bounds of a word whose first code is not 0; the upper one, six digits of 37, still fits in 32
// bits.
constexpr uint32_t B38_HI = 3010936383u; // 38^6 - 1
constexpr uint32_t N64_LO = 1u << 24;
constexpr uint32_t N64_HI = (1u << 30) - 1;

// Codes of up to n characters of s (stopping at its end); missing ones are 0.
void codes(const char *s, int n, bool upper, int *c)
{
    int i = 0;
    for (; i < n && s[i]; i++) {
        int ch = static_cast<unsigned char>(s[i]);
        c[i] = chcode(upper ? toupper(ch) : ch);
    }
    for (; i < n; i++)
        c[i] = 0;
}

// Writes the six base-38 digits of w as characters (most significant first).
void b38chars(char *out, uint32_t w)
{
    for (int i = 5; i >= 0; i--) {
        out[i] = static_cast<char>(codech(static_cast<int>(w % 38)));
        w /= 38;
    }
}

void n64chars(char *out, uint32_t w)
{
    for (int i = 4; i >= 0; i--) {
        out[i] = static_cast<char>(codech(static_cast<int>(w & 63)));
        w >>= 6;
    }
}

// The built-in scrambler settings.
constexpr pw_keys builtin = {
    0x5A,
    {{13, 2}, {7, 10}, {0, 15}, {9, 4}, {11, 6}, {1, 14}, {5, 8}, {3, 12}},
    {{4, 10}, {1, 14}, {7, 12}, {9, 2}, {13, 6}, {3, 8}, {15, 0}, {11, 5}},
    {5, 2, 7, 0, 3, 6, 1, 4},
    {3, 6, 1, 4, 7, 0, 5, 2},
    {9, 13, 7, 11},
    {5, 19, 3, 23},
    3999999989u,
};

pw_keys cur = builtin;

// One self-inverse step on the big-endian word at p.
void pwword(uint8_t *p, const uint32_t *r)
{
    uint32_t w = be_get32(p);
    // Splits w into mixed-radix digits, d1 lowest. The quotients q2 and q3 keep the upper parts as
    // they were before any mirroring, which the tests below need.
    uint32_t r1 = r[0], r2 = r[1], r3 = r[2], r4 = r[3];
    uint32_t d1 = w % r1, q1 = w / r1;
    uint32_t d2 = q1 % r2, q2 = q1 / r2;
    uint32_t d3 = q2 % r3, q3 = q2 / r3;
    uint32_t d4 = q3 % r4, top = q3 / r4;
    // The limit in units of r1 * r2. A word whose q2 reaches k stays unchanged, so a rebuilt word
    // cannot pass the limit or overflow.
    uint32_t k = cur.l / (r1 * r2);
    // When this test holds, the next one does too: d1 to d3 are mirrored twice and only d4 ends up
    // changed. With radices 9, 13, 7, 11 and the built-in limit, word 0 becomes 10 * 7 * 13 * 9 =
    // 8190, and 8190 becomes 0 again.
    if (top < k / (r3 * r4)) {
        d4 = r4 - 1 - d4;
        d3 = r3 - 1 - d3;
        d2 = r2 - 1 - d2;
        d1 = r1 - 1 - d1;
    }
    // Mirroring leaves the parts above the changed digits alone, so a second run takes the same
    // branch and restores the word.
    if (q3 < k / r3) {
        d3 = r3 - 1 - d3;
        d2 = r2 - 1 - d2;
        d1 = r1 - 1 - d1;
    } else if (q2 < k) {
        d2 = r2 - 1 - d2;
        d1 = r1 - 1 - d1;
    }
    be_put32(p, (((top * r4 + d4) * r3 + d3) * r2 + d2) * r1 + d1);
}

int nibble(const uint8_t *src, int k) { return (k & 1) ? (src[k >> 1] & 0x0F) : (src[k >> 1] >> 4); }

// Builds byte i of dst from the two source nibbles named by table[i], high half first. The buffers
// must not overlap, since later bytes still read src.
void pwgather(const uint8_t *src, uint8_t *dst, const uint8_t (*table)[2])
{
    for (int i = 0; i < 8; i++)
        dst[i] = uint8_t(nibble(src, table[i][0]) * 16 + nibble(src, table[i][1]));
}

// A radix of 0 would divide by zero in pwword, and the largest product of two, 65535 * 65535 =
// 4294836225, still fits in 32 bits.
bool radices_ok(const uint32_t *r)
{
    for (int i = 0; i < 4; i++)
        if (r[i] < 2 || r[i] > 65535)
            return false;
    return true;
}

// Ranges are tested before a value serves as an index. Finding i at position B[i] of A for all 16
// positions also proves that neither table repeats an entry.
bool keys_ok(const pw_keys &k)
{
    for (int i = 0; i < 16; i++) {
        int ai = k.a[i >> 1][i & 1], bi = k.b[i >> 1][i & 1];
        if (ai > 15 || bi > 15)
            return false;
        if (k.a[bi >> 1][bi & 1] != i) // A after B is the identity
            return false;
    }
    for (int i = 0; i < 8; i++) {
        if (k.p[i] > 7 || k.q[i] > 7 || k.q[k.p[i]] != i)
            return false;
    }
    return radices_ok(k.r1) && radices_ok(k.r2) && k.l != 0;
}

// The built-in scrambler tables.
constexpr pw_scrtabs scr_builtin = {
    "sable dore et vin",
    "Q7mX2bK9rT4wN1zH6cV3pL8fJ",
    "qwertyuiopasdfghjklzxcvb",
    "MNBVCXZLKJHGFDSAPOIUYTREW",
};

pw_scrtabs scr_cur = scr_builtin;

// Exactly n characters of which every one passes ok, distinct when asked.
bool table_ok(const char *t, size_t n, int (*ok)(int), bool distinct)
{
    // Looking at n + 1 bytes covers the whole field, so an unterminated text is refused without
    // reading past it.
    if (strnlen(t, n + 1) != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (!ok(static_cast<unsigned char>(t[i])))
            return false;
        if (distinct && memchr(t, t[i], i))
            return false;
    }
    return true;
}

int phrase_char(int c) { return islower(c) || c == ' '; }

bool scr_ok(const pw_scrtabs &t)
{
    return table_ok(t.phrase, 17, phrase_char, false) && table_ok(t.pos, 25, isalnum, false) &&
           table_ok(t.rem, 24, islower, true) && table_ok(t.chk, 25, isalpha, false);
}

// One "name value" entry of the scrambler tables; the text after it, or
// null for an unknown name or a value that does not fit its field.
const char *scr_entry(const char *s, pw_scrtabs *t)
{
    const char *e = s;
    while (isalpha(static_cast<unsigned char>(*e)))
        e++;
    std::string_view name(s, size_t(e - s));
    char *field;
    size_t size;
    if (name == "phrase") {
        field = t->phrase, size = sizeof t->phrase;
    } else if (name == "positions") {
        field = t->pos, size = sizeof t->pos;
    } else if (name == "remainders") {
        field = t->rem, size = sizeof t->rem;
    } else if (name == "checks") {
        field = t->chk, size = sizeof t->chk;
    } else {
        return nullptr;
    }
    while (*e == ' ' || *e == '\t')
        e++;
    const char *v = e;
    if (field == t->phrase) {
        // The phrase holds blanks: it stands between double quotes.
        if (*v++ != '"' || !(e = strchr(v, '"')))
            return nullptr;
        if (memchr(v, '\n', size_t(e - v)))
            return nullptr;
    } else {
        while (*e && !isspace(static_cast<unsigned char>(*e)) && *e != '#')
            e++;
    }
    // size counts the terminator; a value that is too short passes here and is caught later by
    // scr_ok.
    if (size_t(e - v) >= size)
        return nullptr;
    memcpy(field, v, size_t(e - v));
    field[e - v] = 0;
    return field == t->phrase ? e + 1 : e;
}

} // namespace

// Upper-case letters end at 37, so upper-cased text fits base 38. Characters outside the set share
// code 1: "-" packs like "_" and comes back as "_".
int chcode(int ch)
{
    if (ch == ' ' || ch == 0)
        return 0;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 2;
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A' + 12;
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 38;
    return 1;
}

int codech(int code)
{
    if (code == 0)
        return 0;
    if (code >= 2 && code <= 11)
        return '0' + code - 2;
    if (code >= 12 && code <= 37)
        return 'A' + code - 12;
    if (code >= 38 && code <= 63)
        return 'a' + code - 38;
    return '_';
}

// Each word collects six codes, first character in the top digit: "A" gives 12 * 38^5 = 950822016
// and a second word of 0.
void varcomp(const char *ident, uint8_t *out)
{
    int c[12];
    codes(ident, 12, true, c);
    uint32_t w[2] = {0, 0};
    for (int h = 0; h < 2; h++)
        for (int i = 0; i < 6; i++)
            w[h] = w[h] * 38 + uint32_t(c[h * 6 + i]);
    be_put32(out, w[0]);
    be_put32(out + 4, w[1]);
    out[8] = 0;
}

int vardecomp(char *out, const uint8_t *packed)
{
    uint32_t w1 = be_get32(packed), w2 = be_get32(packed + 4);
    if (w2 != 0) {
        if (w2 < B38_LO || w2 > B38_HI)
            return seterr(E_BADARG, "vardecomp");
        b38chars(out + 6, w2);
        out[12] = 0;
    } else {
        memset(out + 6, 0, 7);
    }
    // Zero lies below the bound, so an empty identifier is an error here, unlike in namdecomp. The
    // second half of out may already be written by then.
    if (w1 < B38_LO || w1 > B38_HI)
        return seterr(E_BADARG, "vardecomp");
    b38chars(out, w1);
    return 0;
}

// Five 6-bit codes use 30 bits of each word: "a" gives 38 << 24 = 637534208.
void namcomp(const char *name, uint8_t *out)
{
    int c[10];
    codes(name, 10, false, c);
    uint32_t w[2] = {0, 0};
    for (int h = 0; h < 2; h++)
        for (int i = 0; i < 5; i++)
            w[h] = (w[h] << 6) | uint32_t(c[h * 5 + i]);
    be_put32(out, w[0]);
    be_put32(out + 4, w[1]);
    out[8] = 0;
}

int namdecomp(char *out, const uint8_t *packed)
{
    uint32_t w1 = be_get32(packed), w2 = be_get32(packed + 4);
    if (w2 != 0) {
        if (w2 < N64_LO || w2 > N64_HI)
            return seterr(E_BADARG, "namdecomp");
        n64chars(out + 5, w2);
        out[10] = 0;
    } else {
        memset(out + 5, 0, 6);
    }
    // An empty name is valid in this form; the zero at out[0] hides whatever the second half
    // stored.
    if (w1 == 0) {
        out[0] = 0;
        return 0;
    }
    if (w1 < N64_LO || w1 > N64_HI)
        return seterr(E_BADARG, "namdecomp");
    n64chars(out, w1);
    return 0;
}

// Scans from the right for a code that can still grow. With n = 3, "ab" becomes "ab_", as the zero
// byte goes from code 0 to 1, and "abz" becomes "ac".
void namnext(char *text, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        int code = chcode(static_cast<unsigned char>(text[i]));
        if (code <= 62) {
            text[i] = static_cast<char>(codech(code + 1));
            for (int j = i + 1; j < n; j++)
                text[j] = 0;
            return;
        }
    }
    if (n > 0)
        text[0] = 0;
}

const pw_keys &pw_defkeys() { return builtin; }
// The reference follows later changes, so a caller that wants to restore these settings has to
// copy them first.
const pw_keys &pw_curkeys() { return cur; }

int pw_setkeys(const pw_keys *keys)
{
    if (!keys) {
        cur = builtin;
        return 0;
    }
    if (!keys_ok(*keys))
        return seterr(E_BADARG, "pw_setkeys");
    cur = *keys;
    return 0;
}

const pw_scrtabs &pw_defscr() { return scr_builtin; }
const pw_scrtabs &pw_curscr() { return scr_cur; }

int pw_setscr(const pw_scrtabs *tabs)
{
    if (!tabs) {
        scr_cur = scr_builtin;
        return 0;
    }
    if (!scr_ok(*tabs))
        return seterr(E_BADARG, "pw_setscr");
    scr_cur = *tabs;
    return 0;
}

int pw_keystext(const char *text)
{
    unsigned long v[34];
    int n = 0;
    // Starts from the built-in tables, not those in force, so a table the text omits is reset.
    pw_scrtabs tabs = scr_builtin;
    const char *s = text;
    while (*s) {
        if (*s == '#') {
            while (*s && *s != '\n')
                s++;
            continue;
        }
        if (isspace(static_cast<unsigned char>(*s))) {
            s++;
            continue;
        }
        if (isalpha(static_cast<unsigned char>(*s))) {
            if (!(s = scr_entry(s, &tabs)))
                return seterr(E_BADARG, "pw_loadkeys");
            continue;
        }
        // Asking for a digit keeps out the signs strtoul would accept, and a 35th number is
        // refused before it could overrun v.
        if (!isdigit(static_cast<unsigned char>(*s)) || n == 34)
            return seterr(E_BADARG, "pw_loadkeys");
        char *end;
        errno = 0;
        unsigned long x = strtoul(s, &end, 0);
        if (errno || x > 0xFFFFFFFFul || (*end && !isspace(static_cast<unsigned char>(*end)) && *end != '#'))
            return seterr(E_BADARG, "pw_loadkeys");
        v[n++] = x;
        s = end;
    }
    if (!scr_ok(tabs))
        return seterr(E_BADARG, "pw_loadkeys");
    if (n == 0) {
        cur = builtin;
        scr_cur = tabs;
        return 0;
    }
    if (n != 34 || v[0] > 255)
        return seterr(E_BADARG, "pw_loadkeys");
    pw_keys k{};
    k.m = uint8_t(v[0]);
    bool seen[16] = {};
    for (int i = 0; i < 16; i++) {
        unsigned long a = v[1 + i];
        if (a > 15 || seen[a])
            return seterr(E_BADARG, "pw_loadkeys");
        seen[a] = true;
        k.a[i >> 1][i & 1] = uint8_t(a);
        // Fills the inverse while reading: when A holds 13 at position 0, B gets 0 at position 13.
        // Since seen rules out repeats, all of B is filled.
        k.b[a >> 1][a & 1] = uint8_t(i);
    }
    bool pseen[8] = {};
    for (int i = 0; i < 8; i++) {
        unsigned long p = v[17 + i];
        if (p > 7 || pseen[p])
            return seterr(E_BADARG, "pw_loadkeys");
        pseen[p] = true;
        k.p[i] = uint8_t(p);
        k.q[p] = uint8_t(i);
    }
    for (int i = 0; i < 4; i++) {
        k.r1[i] = uint32_t(v[25 + i]);
        k.r2[i] = uint32_t(v[29 + i]);
    }
    k.l = uint32_t(v[33]);
    if (!keys_ok(k))
        return seterr(E_BADARG, "pw_loadkeys");
    cur = k;
    scr_cur = tabs;
    return 0;
}

int pw_loadkeys()
{
    const char *path = getenv("KVLPWKEYS");
    if (!path || !*path)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return seterr_errno(path);
    char buf[4096];
    size_t len = 0;
    for (;;) {
        ssize_t r = read(fd, buf + len, sizeof buf - 1 - len);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // The error is recorded first because close can change errno.
            int rc = seterr_errno(path);
            close(fd);
            return rc;
        }
        if (r == 0)
            break;
        len += size_t(r);
        // One byte is kept for the terminator and a full buffer counts as too long, so 4094 bytes
        // is the largest file accepted.
        if (len == sizeof buf - 1) {
            close(fd);
            return seterr(E_BADARG, "pw_loadkeys");
        }
    }
    close(fd);
    buf[len] = 0;
    if (memchr(buf, 0, len))
        return seterr(E_BADARG, "pw_loadkeys");
    return pw_keystext(buf);
}

// Masks the bytes with M, regroups their nibbles by A, runs pwword on both halves, chains the
// bytes by a running sum and reorders them by P. A change to a step or its place needs the
// matching change in pwunpack.
void pwpack(const uint8_t *password, uint8_t *out)
{
    uint8_t t[8], u[8];
    for (int i = 0; i < 8; i++)
        t[i] = password[i] ^ cur.m;
    pwgather(t, u, cur.a);
    pwword(u, cur.r1);
    pwword(u + 4, cur.r2);
    // Adds the already summed byte before it, modulo 256: 200, 100 becomes 200, 44.
    for (int i = 1; i < 8; i++)
        u[i] = uint8_t(u[i] + u[i - 1]);
    for (int i = 0; i < 8; i++)
        out[i] = u[cur.p[i]];
}

void pwpackstr(const char *password, uint8_t *out)
{
    uint8_t pw[8] = {};
    for (int i = 0; i < 8 && password[i]; i++)
        pw[i] = static_cast<uint8_t>(password[i]);
    pwpack(pw, out);
}

void pwunpack(uint8_t *out, const uint8_t *stored)
{
    uint8_t t[8], u[8];
    for (int i = 0; i < 8; i++)
        u[i] = stored[cur.q[i]];
    // Runs from the end down so that u[i - 1] is still the sum that was added: 44 - 200 gives 100
    // modulo 256.
    for (int i = 7; i >= 1; i--)
        u[i] = uint8_t(u[i] - u[i - 1]);
    // pwword undoes itself, so the radices are used exactly as in pwpack.
    pwword(u, cur.r1);
    pwword(u + 4, cur.r2);
    pwgather(u, t, cur.b);
    for (int i = 0; i < 8; i++)
        out[i] = t[i] ^ cur.m;
}
