/*
 * Exercises the runtime's string helpers on small local buffers and literals, one group of related
 * helpers per test. The expected values fix the conventions a caller depends on: positions count
 * from 1 with 0 for not found, copy limits include the terminating zero, and some calls return the
 * end of their output while others return a place in their source. The tests share no buffers; the
 * Base64 checks read the runtime's error record, so they clear it before the calls expected to
 * fail.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "runtime/err.h"
#include "runtime/str.h"

namespace {

std::string itos(int n, int width)
{
    char buf[40];
    return itostr(buf, n, width);
}

} // namespace

TEST(Str, ClassTable)
{
    // Letters pair at a distance of 32; the Latin-1 gaps are not letters.
    for (int c = 0; c < 256; c++) {
        uint16_t f = chr_class[c];
        if (f & CC_UPPER) {
            EXPECT_EQ(chr_class[c + 32], CC_LETTER | CC_LOWER) << c;
        }
        if (f & CC_LETTER) {
            EXPECT_TRUE(f == (CC_LETTER | CC_UPPER) || f == (CC_LETTER | CC_LOWER)) << c;
        }
    }
    for (int c : {0xD0, 0xDE, 0xDF, 0xF0, 0xFE, 0xFF, 0x09, 0x40, 0x5B})
        EXPECT_FALSE(chr_class[c] & CC_LETTER) << c;
    // Latin-1 has the multiplication and division signs at these codes, but the table treats them
    // as a letter pair, 0xD7 + 32 = 0xF7; CaseCopies expects the same mapping.
    EXPECT_EQ(chr_class[0xD7], CC_LETTER | CC_UPPER);
    EXPECT_EQ(chr_class[0xF7], CC_LETTER | CC_LOWER);
    EXPECT_EQ(chr_class[' '], CC_BLANK);
    EXPECT_EQ(chr_class[0x08], CC_BLANK);
    EXPECT_EQ(chr_class['\t'], 0);
    EXPECT_EQ(chr_class['7'], CC_DIGIT);
}

TEST(Str, CaseCopies)
{
    char out[8];
    EXPECT_STREQ(strcpyup(out, "\x61\xE9\xFF"), "\x41\xC9\xFF");
    // The literals are split because a hex escape takes in the hex digits that follow it, and both
    // A and 1 are hex digits.
    EXPECT_STREQ(strcpylow(out, "\xD7"
                                "A1"),
                 "\xF7"
                 "a1");
    char s[] = "ab\xE9z";
    EXPECT_STREQ(strupr(s), "AB\xE9Z"); // C locale: only ASCII letters
}

TEST(Str, BoundedCopies)
{
    char buf[8];
    EXPECT_STREQ(strncpyz(buf, "abcdefghij", 5), "abcd");
    strcpy(buf, "ab");
    // The limit covers the whole buffer, not the appended part: 2 characters present, 3 added and
    // the zero make 6. The next call finds no room and changes nothing.
    EXPECT_STREQ(strncatz(buf, "cdefgh", 6), "abcde");
    EXPECT_STREQ(strncatz(buf, "x", 6), "abcde");

    // The Q filling shows how far strnfill writes: two letters, two zeros, and byte 4 untouched.
    memset(buf, 'Q', sizeof buf);
    strnfill(buf, "ab", 4);
    EXPECT_EQ(std::string(buf, 5), std::string("ab\0\0Q", 5));
    strnfill(buf, "abcdef", 4);
    EXPECT_EQ(std::string(buf, 5), "abcdQ"); // no terminator

    char *end = strcpye(buf, "xyz");
    EXPECT_EQ(end, buf + 3);
    EXPECT_EQ(strcate(buf, "12"), buf + 5);
    EXPECT_STREQ(buf, "xyz12");
    EXPECT_STREQ(strfill(buf, 3, '-'), "---");
}

TEST(Str, Blanks)
{
    EXPECT_STREQ(blanks(0), "");
    EXPECT_EQ(strlen(blanks(5)), 5u);
    // 768 is the longest run. One more ends the process in a debug build, with a message that must
    // contain that number, and gives null under NDEBUG.
    EXPECT_EQ(std::string(blanks(768)), std::string(768, ' '));
#ifdef NDEBUG
    EXPECT_EQ(blanks(769), nullptr);
#else
    EXPECT_DEATH(blanks(769), "768");
#endif
}

TEST(Str, IntegerText)
{
    // The width counts the sign, and 0 means no padding. When the digits do not fit, stars replace
    // them after the sign: -123456 in 4 gives one sign and three stars, and -5 in 1 leaves room
    // for the sign alone. INT_MIN matters because its magnitude does not fit in an int.
    struct {
        int n, w;
        const char *text;
    } cases[] = {
        {42, 5, "00042"},
        {-42, 5, "-0042"},
        {123456, 3, "***"},
        {-123456, 4, "-***"},
        {INT_MIN, 0, "-2147483648"},
        {INT_MIN, 11, "-2147483648"},
        {0, 0, "0"},
        {7, 1, "7"},
        {-5, 1, "-"},
        {2147483647, 0, "2147483647"},
    };
    for (auto &c : cases)
        EXPECT_EQ(itos(c.n, c.w), c.text) << c.n << "," << c.w;
    char buf[16];
    EXPECT_EQ(itostre(buf, -305), buf + 4);
    EXPECT_STREQ(buf, "-305");
}

TEST(Str, Searching)
{
    EXPECT_EQ(chrpos('=', "client=x"), 7);
    EXPECT_EQ(chrpos(0, "abc"), 0);
    EXPECT_EQ(chrpos('\xE9', "a\xE9"), 2);
    // The start is a position from 1, and the result is still counted from the beginning of the
    // text, so BC sought from 3 is found at 5. A start of 0 acts like 1, and 7 lies past the six
    // characters.
    EXPECT_EQ(strinstr(1, "ABCABC", "CA"), 3);
    EXPECT_EQ(strinstr(0, "ABCABC", "BC"), 2);
    EXPECT_EQ(strinstr(3, "ABCABC", "BC"), 5);
    EXPECT_EQ(strinstr(7, "ABCABC", "BC"), 0);
    EXPECT_EQ(strinstr(4, "ABCABC", ""), 4);

    const char *s = "key=val";
    EXPECT_EQ(strafter(s, '='), s + 4);
    EXPECT_EQ(strafter(s, '#'), s + 7);
    EXPECT_STREQ(aftercolon("a:b\nc:d"), "b\nc:d");
    EXPECT_EQ(aftercolon("ab\nc:d"), nullptr);
    EXPECT_EQ(aftercolon(static_cast<const char *>(nullptr)), nullptr);
    EXPECT_STREQ(basenm("/a/b/c.txt"), "c.txt");
    EXPECT_STREQ(basenm("c.txt"), "c.txt");
    EXPECT_STREQ(skipblk(" \b\tx"), "\tx");
}

TEST(Str, WordsAndFields)
{
    char w[16];
    const char *src = "  ab,cd";
    const char *next = strword(w, src, ',');
    EXPECT_STREQ(w, "ab");
    EXPECT_EQ(next, src + 5);
    next = strword(w, next, ',');
    EXPECT_STREQ(w, "cd");
    EXPECT_EQ(*next, 0);
    strcpy(w, "old");
    // A source of blanks gives null but still empties the output, which is why w is given old text
    // first.
    EXPECT_EQ(strword(w, "   ", ','), nullptr);
    EXPECT_STREQ(w, "");

    src = "ab:cd;ef";
    // The first stop character is consumed and the second is not, so the caller can tell from the
    // returned position which one ended the piece: the results are offsets 3 and 5.
    EXPECT_EQ(strcopyto(w, src, ':', ';'), src + 3); // after stop1
    EXPECT_STREQ(w, "ab");
    EXPECT_EQ(strcopyto(w, src + 3, ':', ';'), src + 5); // at stop2
    EXPECT_STREQ(w, "cd");
    const char *tail = "ef";
    EXPECT_EQ(strcopyto(w, tail, ':', ';'), tail + 2); // at the end
    EXPECT_STREQ(w, "ef");

    char host[32] = "keep", srv[32] = "keep";
    EXPECT_EQ(getclient("(client=host1,port=1234,srv=7)", host, srv), 0);
    EXPECT_STREQ(host, "host1");
    EXPECT_STREQ(srv, "7");
    strcpy(srv, "keep");
    EXPECT_EQ(getclient("(client=h2,port=1", host, srv), 0);
    EXPECT_STREQ(host, "h2");
    EXPECT_STREQ(srv, "keep");
    EXPECT_EQ(getclient("(client=h3,port=1,srv=9)", nullptr, srv), 0);
    EXPECT_STREQ(srv, "9");
}

TEST(Str, SmallEdits)
{
    char s[16] = "bc";
    EXPECT_STREQ(strinsc(s, 'a'), "abc");
    EXPECT_EQ(strbump(s, 3), 3);
    EXPECT_STREQ(s, "abd");
    EXPECT_EQ(strbump(s, 0), 0);
    EXPECT_STREQ(s, "");
    char t[] = "one\ntwo";
    EXPECT_STREQ(strcutnl(t), "one");

    EXPECT_EQ(strncmpx("abc", "abd", 2), 0);
    EXPECT_EQ(strncmpx("abc", "abd", 3), -1);
    EXPECT_EQ(strncmpx("ab", "abc", 3), -1);
    EXPECT_EQ(strncmpx("\xE9", "a", 1), 1); // unsigned bytes
    EXPECT_EQ(strncmpx("x", "y", 0), 0);
}

TEST(Str, TrimModes)
{
    const char *src = "  A  B  ";
    struct {
        int mode;
        const char *out;
    } cases[] = {
        {1, "  A  B"}, {2, "A  B"}, {3, "A"}, {4, "AB"}, {5, " A B "}, {0, "A  B  "},
    };
    char out[16];
    for (auto &c : cases)
        EXPECT_STREQ(strtrim(out, src, c.mode), c.out) << c.mode;
    // The leading blanks skipped include the backspace; other tests use the space only.
    EXPECT_STREQ(strtrim(out, "\b A\b", 2), "A\b");
}

TEST(Str, Match)
{
    EXPECT_EQ(strmatch("ABC123", "!!?#*"), 1);
    // The star has to take ABC12 and leave the last 3 for the literal that follows it.
    EXPECT_EQ(strmatch("ABC123", "*3"), 1);
    EXPECT_EQ(strmatch("ABC123", "A#*"), 0);
    EXPECT_EQ(strmatch("\xE9t\xE9", "!!!"), 1); // Latin-1 letters
    EXPECT_EQ(strmatch("a!", "a!"), 0);         // '!' stands for a letter only
    EXPECT_EQ(strmatch("", "**"), 1);
}

TEST(Str, Quoting)
{
    EXPECT_EQ(isquoted("'abc'"), 1);
    EXPECT_EQ(isquoted("\"abc\""), 1);
    EXPECT_EQ(isquoted("'"), 1);
    EXPECT_EQ(isquoted("'ab'c'"), 0);
    EXPECT_EQ(isquoted("'abc"), 0);
    EXPECT_EQ(isquoted("abc"), 0);

    char out[64];
    EXPECT_STREQ(strdquote("ab", out), "\"ab\"");

    EXPECT_EQ(strquote(out, "it's", sizeof out), 7);
    EXPECT_STREQ(out, "\"it's\"");
    const char *both = "a\"b'c";
    std::string src = both;
    // With both kinds of quote present, the text is split into literals joined by plus signs; the
    // result counts these 13 characters and the terminating zero.
    EXPECT_EQ(strquote(out, both, sizeof out), static_cast<int>(strlen("'a\"b'+\"'\"+'c'") + 1));
    EXPECT_STREQ(out, "'a\"b'+\"'\"+'c'");
    EXPECT_EQ(src, both);
    // A piece that does not fit is left out and the literal closed.
    EXPECT_EQ(strquote(out, both, 10), 6);
    EXPECT_STREQ(out, "'a\"b'");
    EXPECT_EQ(strquote(out, "abcdef", 6), 3);
    EXPECT_STREQ(out, "\"\"");
}

TEST(Str, Unescape)
{
    char out[32];
    struct {
        const char *src;
        const char *out;
    } cases[] = {
        {"a\\tb", "a\tb"},    {"0x41", "A"},      {"0xZ1", "0xZ1"},        {"0x4Z", "0x4Z"},
        {"\\101\\7", "A\a"},  {"\\q\\\\", "q\\"}, {"\\b\\n\\r", "\b\n\r"}, {"x\\", "x"},
        {"ab\ncd", "ab\ncd"}, {"0X6a", "j"},      {"\\0411", "!1"},
    };
    for (auto &c : cases) {
        char *end = strunesc(out, c.src, 0);
        EXPECT_STREQ(out, c.out) << c.src;
        EXPECT_EQ(end, out + strlen(c.out));
    }
    const char *src = "a\\,b,c";
    // With a stop character the result points into the source, just past the first unescaped stop;
    // with 0, as in the cases above, it is the end of the output.
    EXPECT_EQ(strunesc(out, src, ','), src + 5);
    EXPECT_STREQ(out, "a,b");
    EXPECT_EQ(strunesc(out, "abc", ','), nullptr);
    EXPECT_EQ(strunesc(out, "ab\n,c", ','), nullptr);
}

TEST(Str, ExponentForm)
{
    EXPECT_EQ(expform("1e+20"), 1);
    EXPECT_EQ(expform("1e-20"), 2);
    EXPECT_EQ(expform("12.5"), 0);
    EXPECT_EQ(expform("1e20-"), 1);
}

TEST(Str, Base64Number)
{
    char buf[7];
    uint32_t n = 1;
    EXPECT_EQ(ltostr64(buf, 7, 0), 0);
    EXPECT_STREQ(buf, "AAAAAA");
    EXPECT_EQ(str64tol(&n, buf), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ltostr64(buf, 7, 0xFFFFFFFFu), 0);
    // Six digits carry 36 bits for a 32-bit number: five slashes hold 30 ones, and D, worth 3,
    // holds the remaining two. This is why AAAAAE is refused below, E being 4.
    EXPECT_STREQ(buf, "/////D");
    EXPECT_EQ(str64tol(&n, buf), 0);
    EXPECT_EQ(n, 0xFFFFFFFFu);
    for (uint32_t v : {1u, 2u, 3u, 4u, 0x12345678u, 0x80000000u, 0xDEADBEEFu}) {
        ltostr64(buf, 7, v);
        ASSERT_EQ(str64tol(&n, buf), 0);
        EXPECT_EQ(n, v);
    }

    clrerr();
    EXPECT_EQ(ltostr64(buf, 6, 5), -25);
    EXPECT_EQ(err_get().first, 25);
    EXPECT_STREQ(err_get().name, "ltostr64");

    for (const char *bad : {"AAAAA", "AAAAAAA", "AAAAAE", "AA*AAA", ""}) {
        clrerr();
        EXPECT_EQ(str64tol(&n, bad), -50) << bad;
        EXPECT_STREQ(err_get().name, "str64tol");
    }
}

TEST(Str, BlockMoves)
{
    int a[6] = {0, 1, 2, 3, 4, 5};
    // The count is in elements: four ints move down one place, and the result is the slot after
    // them, which keeps its old 4.
    int *last = static_cast<int *>(memshdn(a, sizeof(int), 4));
    EXPECT_EQ(last, a + 4);
    int want1[6] = {1, 2, 3, 4, 4, 5};
    EXPECT_EQ(memcmp(a, want1, sizeof a), 0);

    char s[16] = "abcdefgh";
    memshup(s, 6, 2); // overlap: must read before it writes
    EXPECT_EQ(std::string(s, 8), "ababcdef");
    char t[16] = "abcdefgh";
    memmovdn(t, 6, 2);
    EXPECT_EQ(std::string(t, 8), "cdefghgh");
}
