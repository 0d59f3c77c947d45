/*
 * Checks the keyword table of lang/kw.h in both directions: upper-case names to numbers and tokens
 * through kwindex and kwfind, and kind and number back to display names through kwname. Further
 * cases cover the text work done with the same names: cutting an identifier out of a line,
 * swapping keywords for two-byte codes (kind, then number) and turning such codes back into names.
 * The fixture prepares the table once for the suite and the cases only look things up in it, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <string>

#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "runtime/mem.h"

namespace {

class Kw : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Ini_malloc(128, 2);
        ASSERT_GT(kwtabini(), 0);
    }
};

// Widening goes through unsigned char, so a byte such as 0xE9 becomes the unit 0x00E9; where char
// is signed, a direct cast would give 0xFFE9.
std::u16string w(const char *s)
{
    std::u16string r;
    for (; *s; ++s)
        r += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return r;
}

// Keeps only the low byte of each unit, which is exact for units below 256 and so for the results
// compared here.
std::string n(const char16_t *s)
{
    std::string r;
    for (; *s; ++s)
        r += static_cast<char>(*s);
    return r;
}

} // namespace

TEST_F(Kw, TotalsAndOrder)
{
    int per[4] = {};
    for (int i = 0; i < KW_COUNT; ++i) {
        ASSERT_NE(kw_tab[i].name, nullptr);
        ++per[kw_tab[i].kind];
        if (i > 0) {
            // Strictly less, so two records can't share an upper-case name.
            EXPECT_LT(std::strcmp(kw_tab[i - 1].upname, kw_tab[i].upname), 0) << i;
        }
        // Every record is found by its own name.
        int num = 0, tok = 0;
        ASSERT_EQ(kwfind(kw_tab[i].upname, &num, &tok), 1) << kw_tab[i].upname;
        EXPECT_EQ(num, kw_tab[i].number);
        EXPECT_EQ(tok, kw_tab[i].token);
    }
    // One more record follows the KW_COUNT real ones; its null name marks the end.
    EXPECT_EQ(kw_tab[KW_COUNT].name, nullptr);
    EXPECT_EQ(per[1], 142);
    EXPECT_EQ(per[2], 84);
    EXPECT_EQ(per[3], 212);
    // "$" sorts before digits and letters.
    EXPECT_LT(kwindex("DAY$"), kwindex("DAYN"));
    EXPECT_LT(kwindex("TIME$"), kwindex("TIMEVAL"));
    EXPECT_LT(kwindex("MID$"), kwindex("MIN"));
    // A name that is the start of another sorts first, since its closing zero byte compares below
    // the digit 1.
    EXPECT_LT(kwindex("NOLIGN"), kwindex("NOLIGN1"));
}

// Every entry of the definitions is a record of the table, found by its
// upper-case name with its kind, number and token; the table holds nothing
// else.
TEST_F(Kw, TableMatchesDefinitions)
{
    struct def {
        const char *display;
        int kind, number, token;
        bool alias; // a second name: another record keeps the display
    };
    static constexpr def defs[] = {
// The X-macro lists below keep their hand layout.
// clang-format off
#define KVL_FUNC(name, number, display, token, family, meaning) {display, KW_FUNC, name, token, false},
#define KVL_SYSV(name, number, display, token, family, meaning) {display, KW_SYSV, name, token, false},
#define KVL_INSTR(name, number, display, token, family, meaning) {display, KW_INSTR, name, token, false},
#define KVL_ALIAS(name, number, display, token, family, meaning) {display, KW_INSTR, name, token, true},
#include "lang/kvldefs.def"
    };
    ASSERT_EQ(std::size(defs), size_t(KW_COUNT));
    bool seen[KW_COUNT] = {};
    for (const def &d : defs) {
        std::string up;
        for (const char *c = d.display; *c; ++c) up += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        int i = kwindex(up.c_str());
        ASSERT_GE(i, 0) << d.display;
        // Equal sizes and no record hit twice make the pairing one to one, so no record is left
        // without a definition.
        EXPECT_FALSE(seen[i]) << d.display;
        seen[i] = true;
        const kw_rec &r = kw_tab[i];
        EXPECT_STREQ(r.name, d.display);
        EXPECT_EQ(r.kind, d.kind) << d.display;
        EXPECT_EQ(r.number, d.number) << d.display;
        EXPECT_EQ(r.token, d.token) << d.display;
        EXPECT_EQ(r.pad[0] | r.pad[1], 0) << d.display;
        // kwname can return just one display for a kind and number, so an alias, which shares its
        // number with another record, is not checked on the way back.
        if (!d.alias) {
            EXPECT_STREQ(kwname(d.kind, d.number), d.display);
        }
    }
}

TEST_F(Kw, Stability)
{
    EXPECT_STREQ(kwname(3, 176), "Stability");
    for (const char *name : {"NOHINT", "STABILITY"}) {
        int num = 0, tok = 0;
        ASSERT_EQ(kwfind(name, &num, &tok), 1) << name;
        EXPECT_EQ(num, 176);
        EXPECT_EQ(tok, 337);
    }
}

TEST_F(Kw, SearchEdges)
{
    // First and last records, and names just outside them.
    EXPECT_EQ(kwindex(kw_tab[0].upname), 0);
    EXPECT_EQ(kwindex(kw_tab[KW_COUNT - 1].upname), KW_COUNT - 1);
    EXPECT_EQ(kwindex("A"), -1);
    EXPECT_EQ(kwindex(""), -1);
    EXPECT_EQ(kwindex("ZZZZ"), -1);
    EXPECT_EQ(kwindex("abs"), -1);      // the caller upper-cases
    EXPECT_EQ(kwfind("ABSX", nullptr, nullptr), 0);
}

TEST_F(Kw, NamesAndTokens)
{
    // A pair without a name gives an empty string, not a null pointer. Numbers have gaps: 213 of
    // kind 3 is empty although 212 and 214 have names, so a plain upper limit can't tell whether a
    // number is in use.
    struct { int kind, number; const char *name; } cases[] = {
        {1, 30, "abs"}, {1, 1, "pi"}, {1, 146, "progldd"}, {1, 113, ""}, {1, 147, ""},
        {1, 0, ""}, {2, 21, "kvlcpw"}, {2, 123, "kvldbc"}, {2, 14, ""}, {3, 1, "For"},
        {3, 212, "Opkvld"}, {3, 214, "Checkin"}, {3, 213, ""}, {3, 68, ""}, {4, 1, ""},
        {5, 1, ""}, {6, 1, ""}, {-1, 1, ""},
    };
    for (auto &c : cases) EXPECT_STREQ(kwname(c.kind, c.number), c.name) << c.kind << "," << c.number;

    struct { const char *up; int number, token; } toks[] = {
        {"AND", 60, 38}, {"OR", 61, 124}, {"XOR", 62, 63}, {"NOT", 63, 33}, {"TYPE", 64, 422},
        {"FUNC", 80, 308}, {"FUNCIU", 87, 303}, {"SIGMA", 90, 365}, {"TAB$", 82, 374},
        {"DIM", 81, 287}, {"CLAVAR", 133, 423}, {"CLALEV", 130, 421}, {"PI", 1, 420},
        {"ABS", 30, 424}, {"MENCHOIX", 11, 419}, {"TO", 2, 378}, {"SCHAR", 189, 275},
    };
    for (auto &t : toks) {
        int num = 0, tok = 0;
        ASSERT_EQ(kwfind(t.up, &num, &tok), 1) << t.up;
        EXPECT_EQ(num, t.number) << t.up;
        EXPECT_EQ(tok, t.token) << t.up;
    }
}

TEST_F(Kw, CodeAndExpand)
{
    const char *c = kwcode(2, 91);
    EXPECT_EQ(c[0], 2);
    EXPECT_EQ(c[1], 91);
    EXPECT_EQ(c[2], 0);

    char out[256];
    EXPECT_STREQ(kwexpand(out, "\x03\x01X"), "ForX");
    // 0x01 0x1e is kind 1, number 30, which is abs, so the leading a and the name join to aabs.
    // The pair 0x04 0x01 drops out whole.
    EXPECT_STREQ(kwexpand(out, "a\x01\x1e(b)\x04\x01."), "aabs(b).");   // kind 4 has no names
    EXPECT_STREQ(kwexpand(out, "end\x03"), "end\x03");                  // trailing kind byte
    // The last byte, 0x01, is a kind byte with no number after it and stays as well.
    EXPECT_STREQ(kwexpand(out, "\xe9\x81\x01"), "\xe9\x81\x01");         // bytes >= 128 are text
}

TEST_F(Kw, IdentAndKind)
{
    char id[KW_IDLEN];
    EXPECT_STREQ(kwident(id, "chr$(x)"), "CHR$");
    // The identifier stops at the space, and the accented bytes belong to it: 0xE9 is raised to
    // 0xC9.
    EXPECT_STREQ(kwident(id, "\xe9t\xe9_1 x"), "\xc9T\xc9_1");
    EXPECT_STREQ(kwident(id, "(x"), "");
    // Just the leading identifier is looked up, in upper case, and it must match whole: the (65)
    // does not matter, while absolute below does not count as abs.
    EXPECT_EQ(iskeyword("cHr$(65)"), 1);
    EXPECT_EQ(iskeyword("_x"), 0);
    EXPECT_EQ(iskeyword("abs"), 1);
    EXPECT_EQ(iskeyword("absolute"), 0);
    int kind = 0;
    EXPECT_EQ(kwkind("While x", &kind), 1);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(kwkind("kvlirs", &kind), 1);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(kwkind("nothing", &kind), 0);
    // A long identifier is cut, never overruns.
    std::string longid(600, 'a');
    // 600 letters are cut to KW_IDLEN - 1, which leaves room in id for the closing zero.
    EXPECT_EQ(std::strlen(kwident(id, longid.c_str())), size_t(KW_IDLEN - 1));
    EXPECT_EQ(iskeyword(longid.c_str()), 0);
}

TEST_F(Kw, Scan16)
{
    char16_t dst[300];
    std::u16string src = w("For");
    // The size of the result is the number of units in the identifier, and the sign tells what dst
    // holds: positive for a two-byte code, negative for the upper-cased text. With a last argument
    // of 1, For of kind 3 stays text, though abs of kind 1 is still coded below.
    EXPECT_EQ(kwscan16(src.c_str(), dst, 1), -3);
    EXPECT_EQ(n(dst), "FOR");
    EXPECT_EQ(kwscan16(src.c_str(), dst, 0), 3);
    EXPECT_EQ(dst[0], 3);
    EXPECT_EQ(dst[1], 1);
    src = w("abs(x)");
    EXPECT_EQ(kwscan16(src.c_str(), dst, 1), 3);
    EXPECT_EQ(dst[0], 1);
    EXPECT_EQ(dst[1], 30);
    // A unit above 128 ends the identifier.
    src = u"ab\u00e9s";
    // Unlike kwident, which keeps 0xE9 in the name, the scan stops there after two units.
    EXPECT_EQ(kwscan16(src.c_str(), dst, 0), -2);
    EXPECT_EQ(n(dst), "AB");
}

TEST_F(Kw, Canon16)
{
    // Keywords take their display spelling and other identifiers go to upper case. Quoted text, an
    // unclosed quote up to the end and whatever follows # are copied unchanged, which is why y
    // stays small in the # case.
    struct { const char *in, *out; } cases[] = {
        {"ABS(x)", "abs(X)"},
        {"aBs(x) + FOR", "abs(X) + For"},
        {"'abs' \"abs\" abs", "'abs' \"abs\" abs"},
        {"x # abs(y)", "X # abs(y)"},
        {"\"unclosed abs", "\"unclosed abs"},
        {"\x01\x1e(y1)", "abs(Y1)"},
        {"1abs _x", "1abs _X"},
    };
    char16_t dst[256];
    for (auto &c : cases) {
        std::u16string src = w(c.in);
        EXPECT_EQ(n(kwcanon16(dst, src.c_str())), c.out) << c.in;
    }
}
// clang-format on
