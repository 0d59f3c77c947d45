/*
 * Checks how identifiers, names and passwords are packed into 8 bytes and unpacked again, using
 * round trips, exact byte patterns and values just outside the accepted ranges. Identifiers fold
 * case and hold 12 characters in two base-38 words; names keep case and hold 10 characters in two
 * words of five 6-bit codes. The password functions work with a current setting that is shared by
 * the whole process. The tests that replace it must put the built-in one back, because a stored
 * form reads back only under the setting that made it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/pack.h"

namespace {

// Packs and unpacks in one go. The packed form is 8 bytes and a closing zero, hence the 9; the
// text needs 12 characters and its terminator.
std::string vround(const char *in)
{
    uint8_t p[9];
    char out[13];
    varcomp(in, p);
    EXPECT_EQ(p[8], 0);
    EXPECT_EQ(vardecomp(out, p), 0) << in;
    return out;
}

// Same for names, whose text is at most 10 characters and a terminator.
std::string nround(const char *in)
{
    uint8_t p[9];
    char out[11];
    namcomp(in, p);
    EXPECT_EQ(namdecomp(out, p), 0) << in;
    return out;
}

// Compares member by member, so padding bytes within the structure cannot affect the result.
bool same(const pw_keys &x, const pw_keys &y)
{
    return x.m == y.m && !memcmp(x.a, y.a, 16) && !memcmp(x.b, y.b, 16) && !memcmp(x.p, y.p, 8) &&
           !memcmp(x.q, y.q, 8) && !memcmp(x.r1, y.r1, 16) && !memcmp(x.r2, y.r2, 16) && x.l == y.l;
}

} // namespace

TEST(Pack, CharacterCodes)
{
    EXPECT_EQ(chcode(' '), 0);
    EXPECT_EQ(chcode(0), 0);
    EXPECT_EQ(chcode('-'), 1);
    EXPECT_EQ(chcode(0xE9), 1);
    EXPECT_EQ(chcode('0'), 2);
    EXPECT_EQ(chcode('9'), 11);
    EXPECT_EQ(chcode('A'), 12);
    EXPECT_EQ(chcode('Z'), 37);
    EXPECT_EQ(chcode('a'), 38);
    EXPECT_EQ(chcode('z'), 63);
    // Starts at 2 because codes 0 and 1 each stand for several characters, so those two cannot be
    // inverted; from 2 to 63 the mapping is one to one.
    for (int c = 2; c < 64; c++)
        EXPECT_EQ(chcode(codech(c)), c);
    EXPECT_EQ(codech(0), 0);
    EXPECT_EQ(codech(1), '_');
}

TEST(Pack, IdentifierRoundTrips)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"abc", "ABC"},
        {"ABC", "ABC"},
        {"A_B", "A_B"},
        {"A-B", "A_B"},
        {"ABCDEF", "ABCDEF"},
        {"ABCDEFG", "ABCDEFG"},
        {"ABCDEFGHIJ12", "ABCDEFGHIJ12"},
        {"ABCDEFGHIJ12X", "ABCDEFGHIJ12"}, // the 13th character is ignored
        {"Z9", "Z9"},
        {"AB CD", "AB"}, // a space comes back as the end
    };
    for (auto &c : cases)
        EXPECT_EQ(vround(c.in), c.out) << c.in;

    uint8_t a[9], b[9];
    // Both spellings must give identical bytes, since identifiers do not distinguish case.
    varcomp("abc", a);
    varcomp("ABC", b);
    EXPECT_EQ(memcmp(a, b, 9), 0);
    // Word 1 holds A B C in base 38, big-endian.
    uint32_t w = ((12u * 38 + 13) * 38 + 14) * 38 * 38 * 38;
    // A, B and C have codes 12, 13 and 14, and the three empty positions count as 0: ((12 * 38 +
    // 13) * 38 + 14) * 38^3 = 17836 * 54872 = 978696992. Word 2 is zero because there is no
    // seventh character.
    uint8_t expect[9] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(a, expect, 9), 0);
}

TEST(Pack, IdentifierUnpackRanges)
{
    char out[13];
    uint8_t zero[8] = {};
    clrerr();
    // An empty identifier is refused, unlike an empty name, which namdecomp() accepts below.
    EXPECT_EQ(vardecomp(out, zero), -26);
    char name[256];
    EXPECT_STREQ(errname(name), "vardecomp");

    // Word 2 below 38^5 (a space in the seventh position) is refused.
    uint8_t low2[8] = {0x10, 0, 0, 0, 0, 0, 0, 1};
    // Word 1 is in range here, so the refusal comes from word 2, which may be 0 or at least 38^5 =
    // 79235168.
    EXPECT_EQ(vardecomp(out, low2), -26);
    // Word 1 above 38^6 - 1.
    uint8_t high1[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(vardecomp(out, high1), -26);

    // The extremes of the range decode.
    uint8_t lo[8] = {0x04, 0xB9, 0x08, 0x60, 0, 0, 0, 0}; // 79235168
    // 38^5 is code 1 in the first position and 0 in the rest, hence a single underscore.
    ASSERT_EQ(vardecomp(out, lo), 0);
    EXPECT_STREQ(out, "_");
    uint8_t hi[8] = {0xB3, 0x77, 0x3E, 0x3F, 0xB3, 0x77, 0x3E, 0x3F}; // 3010936383
    // 38^6 - 1 has the highest digit, 37 for 'Z', in each of the six positions of both words.
    ASSERT_EQ(vardecomp(out, hi), 0);
    EXPECT_STREQ(out, "ZZZZZZZZZZZZ");
}

TEST(Pack, NameRoundTrips)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"abc", "abc"}, {"MixedCase1", "MixedCase1"}, {"MixedCase1X", "MixedCase1"},
        {"a-b", "a_b"}, {"zzzzzzzzzz", "zzzzzzzzzz"}, {"", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(nround(c.in), c.out) << c.in;

    uint8_t p[9];
    namcomp("A", p);
    // The first character sits in the top 6 of the 30 bits used, so code 12 lands in the first
    // byte.
    uint8_t expect[9] = {12, 0, 0, 0, 0, 0, 0, 0, 0}; // 12 * 2^24
    EXPECT_EQ(memcmp(p, expect, 9), 0);

    char out[11];
    uint8_t zero[8] = {};
    EXPECT_EQ(namdecomp(out, zero), 0);
    EXPECT_STREQ(out, "");
    clrerr();
    uint8_t bad[8] = {0x40, 0, 0, 0, 0, 0, 0, 0}; // 2^30
    // Five 6-bit codes need 30 bits, so 2^30 is the first value too large.
    EXPECT_EQ(namdecomp(out, bad), -26);
    char name[256];
    EXPECT_STREQ(errname(name), "namdecomp");
    uint8_t bad2[8] = {0x01, 0, 0, 0, 0, 0, 0, 5};
    // Word 2 is 5, below 2^24, which would mean an empty sixth position with text after it.
    EXPECT_EQ(namdecomp(out, bad2), -26);
}

TEST(Pack, NameNext)
{
    // namnext() raises the last of the first n characters to the next code, so '9' goes to 'A' and
    // 'Z' to 'a'. A 'z' has no successor: it is dropped and the character before it is raised, so
    // "Azz" becomes "B" and "zzz" becomes empty.
    struct {
        const char *in;
        int n;
        const char *out;
    } cases[] = {
        {"ABC", 3, "ABD"}, {"ABz", 3, "AC"},  {"Azz", 3, "B"},   {"zzz", 3, ""},
        {"AB9", 3, "ABA"}, {"ABZ", 3, "ABa"}, {"AB-", 3, "AB0"}, {"ABC", 2, "AC"},
    };
    for (auto &c : cases) {
        char buf[16] = {};
        strcpy(buf, c.in);
        namnext(buf, c.n);
        // The characters after the first n are not part of the result, so they are cut off before
        // comparing.
        if (c.n < int(strlen(c.in)))
            buf[c.n] = 0;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(Pack, PasswordRoundTripAndSpread)
{
    // The fixed seed makes a failure at a given i repeatable.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200000; i++) {
        uint64_t x = rng();
        uint8_t pw[8], st[8], back[8];
        memcpy(pw, &x, 8);
        pwpack(pw, st);
        pwunpack(back, st);
        ASSERT_EQ(memcmp(pw, back, 8), 0) << i;
    }
    // Edge inputs: all zeros, all ones, single bytes.
    for (int v : {0x00, 0xFF, 0x5A, 0x01}) {
        uint8_t pw[8], st[8], back[8];
        memset(pw, v, 8);
        pwpack(pw, st);
        pwunpack(back, st);
        EXPECT_EQ(memcmp(pw, back, 8), 0);
    }
    // Changing any one byte changes the stored form.
    uint8_t base[8] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0}, sb[8];
    pwpack(base, sb);
    for (int i = 0; i < 8; i++) {
        uint8_t pw[8], st[8];
        memcpy(pw, base, 8);
        pw[i] ^= 1;
        pwpack(pw, st);
        EXPECT_NE(memcmp(st, sb, 8), 0) << i;
    }
    // A text password is padded with zero bytes.
    uint8_t st[8], back[8];
    pwpackstr("secret", st);
    EXPECT_EQ(memcmp(st, sb, 8), 0);
    pwunpack(back, st);
    EXPECT_STREQ(std::string(reinterpret_cast<char *>(back), 8).c_str(), "secret");
    // Only the first 8 characters of a longer text count.
    pwpackstr("longerthan8", st);
    pwunpack(back, st);
    EXPECT_EQ(memcmp(back, "longerth", 8), 0);
}

TEST(Pack, PasswordSettings)
{
    const pw_keys &def = pw_defkeys();
    uint8_t pw[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}, s1[8], s2[8], back[8];
    // Packed under the setting in force at the start, which has to be the built-in one for the
    // last check of this test to hold.
    pwpack(pw, s1);

    // Another valid setting gives another stored form that still reads back.
    const char *text = "# test setting\n"
                       "0xA5\n"
                       "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15  # A\n"
                       "7 6 5 4 3 2 1 0\n"
                       "3 5 7 11\n"
                       "13 2 17 4\n"
                       "4294967295\n";
    // The text form is 34 numbers: one, a group of 16, two groups of 8 and a last one.
    // Hexadecimal, free line breaks and # comments are accepted.
    ASSERT_EQ(pw_keystext(text), 0);
    EXPECT_EQ(pw_curkeys().m, 0xA5);
    EXPECT_EQ(pw_curkeys().q[0], 7);
    pwpack(pw, s2);
    EXPECT_NE(memcmp(s1, s2, 8), 0);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; i++) {
        uint64_t x = rng();
        uint8_t p[8], st[8], b[8];
        memcpy(p, &x, 8);
        pwpack(p, st);
        pwunpack(b, st);
        ASSERT_EQ(memcmp(p, b, 8), 0);
    }

    // Invalid settings change nothing.
    clrerr();
    EXPECT_EQ(pw_keystext("1 2 3"), -26);
    // This list repeats 0 within the group of 16; the next one has a 1 in the last group of 8.
    EXPECT_EQ(pw_keystext("0 0 0 2 3 4 5 6 7 8 9 10 11 12 13 14 15 0 1 2 3 4 5 6 7 3 3 3 3 3 3 3 3 100"),
              -26);
    EXPECT_EQ(pw_keystext("0 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 0 1 2 3 4 5 6 7 1 3 3 3 3 3 3 3 100"),
              -26);
    // The setting accepted earlier must still be in force after the refusals.
    EXPECT_EQ(pw_curkeys().m, 0xA5);
    pw_keys bad = def;
    bad.q[0] = bad.q[1];
    EXPECT_EQ(pw_setkeys(&bad), -26);

    // Back to the built-in setting: the first stored form reads back.
    ASSERT_EQ(pw_setkeys(nullptr), 0);
    pwunpack(back, s1);
    EXPECT_EQ(memcmp(back, pw, 8), 0);
    EXPECT_EQ(pw_setkeys(&def), 0);
}

TEST(Pack, PasswordSettingsFromFile)
{
    char path[] = "/tmp/kvlpwkeysXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char *text =
        "90 13 2 7 10 0 15 9 4 11 6 1 14 5 8 3 12 5 2 7 0 3 6 1 4 9 13 7 11 5 19 3 23 3999999989\n";
    ASSERT_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
    close(fd);

    // The built-in values written out give the built-in setting.
    setenv("KVLPWKEYS", path, 1);
    // A different setting goes in first, so the comparison can succeed only if the load really
    // replaced it.
    pw_keys junk = pw_defkeys();
    junk.m = 1;
    ASSERT_EQ(pw_setkeys(&junk), 0);
    ASSERT_EQ(pw_loadkeys(), 0);
    EXPECT_TRUE(same(pw_curkeys(), pw_defkeys()));

    unlink(path);
    clrerr();
    // A named file that does not exist is an error, while having no variable set, as below, is
    // not.
    EXPECT_EQ(pw_loadkeys(), -20);
    unsetenv("KVLPWKEYS");
    EXPECT_EQ(pw_loadkeys(), 0);
    pw_setkeys(nullptr);
}
