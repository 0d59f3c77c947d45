// Format texts: masks, writing values through them and reading texts back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/bife.h"
#include "engine/core/fmt.h"
#include "engine/core/tests/corefix.h"
#include "runtime/date.h"

namespace {

// The format settings and menu slots are shared by the whole process, and tests such as
// SettingsVariables write to them. That is why fmt_reset runs before each test, while fmt_ini runs
// once.
struct FmtTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        corefix::start();
        static bool done = false;
        if (!done) {
            done = true;
            ASSERT_EQ(fmt_ini(), 0);
        }
    }
    void SetUp() override
    {
        fmt_reset();
        clrerr();
    }
};

// Characters from 128 up become '?', so a test that cares about an accented letter has to look at
// the char16_t text itself, as MenuFormats does.
std::string narrow(const char16_t *s)
{
    std::string r;
    for (; *s; ++s)
        r += *s < 128 ? static_cast<char>(*s) : '?';
    return r;
}

std::string mask_of(const fmt_mask &m) { return reinterpret_cast<const char *>(m.mask); }

struct fmt_out {
    int rc;
    std::string text;
};

// The destination starts with a visible text, so a row that expects "" after a refusal also proves
// that fmt_format emptied the buffer.
fmt_out fmt_int(const char *f, int x)
{
    langfix::val v;
    langfix::setint(&v, x);
    char16_t dst[FMT_MAXTEXT + 1] = u"untouched";
    int rc = fmt_format(dst, &v, f, 0, nullptr);
    return {rc, narrow(dst)};
}

fmt_out fmt_dec(const char *f, const char *num)
{
    langfix::val v;
    v->kind = K_DEC;
    EXPECT_EQ(strdcb(&v->decimal, num), 0);
    char16_t dst[FMT_MAXTEXT + 1];
    int rc = fmt_format(dst, &v, f, 0, nullptr);
    return {rc, narrow(dst)};
}

fmt_out fmt_str(const char *f, const char *s)
{
    langfix::val v;
    langfix::settext(&v, s);
    char16_t dst[FMT_MAXTEXT + 1];
    int rc = fmt_format(dst, &v, f, 0, nullptr);
    return {rc, narrow(dst)};
}

TEST_F(FmtTest, MasksExpandAsWritten)
{
    // decpos is the index at which the integer places end: 9 in "#########.##", and the full width
    // when there are no decimals. Width also counts group separators that the mask does not show:
    // nine digits in threes need two, so 12 becomes 14. An unclosed bracket runs to the end of the
    // text, and a colon inside brackets does not end a kind part.
    struct row {
        const char *id, *fmt;
        int vkind;
        const char *mask;
        int kind, width, decpos;
    } rows[] = {
        {"explicit", "N:9.2", K_DEC, "#########.##", FK_NUM, 12, 9},
        {"bare", "9.2", K_DEC, "#########.##", FK_NUM, 12, 9},
        {"kdefault", "K:", K_STR, "XXXXXXXXXXXXXXXXXXXX", FK_CHAR, 20, 20},
        {"strdefault", "", K_STR, "XXXXXXXXXXXXXXXXXXXX", FK_CHAR, 20, 20},
        {"intdefault", "", K_INT, "#########", FK_NUM, 9, 9},
        {"datedefault", "", K_DATE, "DD/MM/YY", FK_DATE, 8, 8},
        {"literal", "K:2A[-]3#", K_STR, "AA-###", FK_CHAR, 6, 6},
        {"unclosed", "K:A[xy", K_STR, "Axy", FK_CHAR, 3, 3},
        {"gt", "N:5>#", K_INT, "#", FK_NUM, 1, 1},
        {"groups", "N3:9.2", K_DEC, "#########.##", FK_NUM, 14, 9},
        {"bracketfirst", "[a:b]3#", K_INT, "a:b###", FK_NUM, 6, 6},
    };
    for (const row &r : rows) {
        fmt_mask m;
        // The value kind supplies the format kind when the text has no kind part, as in the rows
        // "bare" and "bracketfirst".
        ASSERT_EQ(fmt_parse(&m, r.fmt, r.vkind, nullptr), 0) << r.id;
        EXPECT_EQ(mask_of(m), r.mask) << r.id;
        EXPECT_EQ(fmt_kindof(&m), r.kind) << r.id;
        EXPECT_EQ(m.width, r.width) << r.id;
        EXPECT_EQ(m.decpos, r.decpos) << r.id;
    }
}

TEST_F(FmtTest, OptionLetters)
{
    fmt_mask m;
    ASSERT_EQ(fmt_parse(&m, "Nv9:9.2", K_DEC, nullptr), 0);
    EXPECT_EQ(fmt_vfield(&m), 0);
    ASSERT_EQ(fmt_parse(&m, "Nv2:9.2", K_DEC, nullptr), 0);
    EXPECT_EQ(fmt_vfield(&m), 3);
    // The place of a sign character matters. Before the kind letter it sets the placement in the
    // field; after it, + allows positive values only and - shows the sign for positive values too.
    // The 3 asks for groups, D for the sign behind, Z for a blank zero, and 0 becomes the fill
    // character.
    ASSERT_EQ(fmt_parse(&m, "+N+-3DZ0:5#", K_INT, nullptr), 0);
    EXPECT_EQ(fmt_placement(&m), 3);
    EXPECT_EQ(m.opt & (FO_POSONLY | FO_SIGNALWAYS | FO_GROUP | FO_SIGNAFTER | FO_ZEROBLANK),
              FO_POSONLY | FO_SIGNALWAYS | FO_GROUP | FO_SIGNAFTER | FO_ZEROBLANK);
    EXPECT_EQ(m.fill, u'0');
    // Letters depend on the kind: D with a list in braces sets FO2_TRANSD here, while under N it
    // moved the sign. The list takes decimal and hexadecimal numbers.
    ASSERT_EQ(fmt_parse(&m, "KTD{1,2,3,0x10}X:5X", K_STR, nullptr), 0);
    EXPECT_EQ(m.opt2 & FO2_TRANSD, FO2_TRANSD);
    EXPECT_EQ(m.opt3 & (FO3_MULTILINE | FO3_STARS), FO3_MULTILINE | FO3_STARS);
    // A value kind without a format kind and no kind part.
    EXPECT_EQ(fmt_parse(&m, "5#", K_BLOCK, nullptr), -E_SHAPE);
}

TEST_F(FmtTest, RepetitionsStopAtTheLimit)
{
    fmt_mask m;
    EXPECT_EQ(fmt_parse(&m, "300#", K_INT, nullptr), -E_SHAPE);
    // This count of 20 digits does not fit in 64 bits; it has to be refused like 300 and must not
    // wrap round to a small number.
    EXPECT_EQ(fmt_parse(&m, "99999999999999999999#", K_INT, nullptr), -E_SHAPE);
    ASSERT_EQ(fmt_parse(&m, "254#", K_INT, nullptr), 0);
    EXPECT_EQ(m.npos, 254);
    // Plain characters past the limit are not expanded.
    std::string many(400, 'X');
    ASSERT_EQ(fmt_parse(&m, ("K:" + many).c_str(), K_STR, nullptr), 0);
    EXPECT_EQ(m.npos, 254);
    EXPECT_EQ(m.mask[254], 0);
    // Group separators that would carry the field past a display text are
    // refused rather than losing the last digits.
    EXPECT_EQ(fmt_int("N3:254#", 1234567).rc, -E_SHAPE);
    // 190 digits in threes need 189 / 3 = 63 separators, 253 characters in all, which still fits.
    // The 254 digits above would need 84 more, 338 in all. The last nine characters are compared
    // to show that no digits were lost at the end.
    fmt_out o = fmt_int("N3:190#", 1234567);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.text.size(), 190u + 63u);
    EXPECT_EQ(o.text.substr(o.text.size() - 9), "1 234 567");
}

TEST_F(FmtTest, MessageFormats)
{
    char kp[64], mask[512];
    EXPECT_EQ(fmt_split("DD55", K_DATE, kp, mask), FK_DATE);
    EXPECT_STREQ(mask, "DD55");
    std::string m48 = corefix::msg(48, 5);
    int nib = fmt_split("DD5", K_DATE, kp, mask);
    // DD5 is replaced by message text, so the check runs only if the loaded messages have a text 5
    // in chapter 48. DD55 above stays as written.
    if (!m48.empty()) {
        EXPECT_GE(nib, 0);
        EXPECT_NE(std::string(mask), "DD5");
    }
}

TEST_F(FmtTest, Numbers)
{
    // The sign uses a place of the mask: -42 in five places has two blanks, and with D the digits
    // move left to make room for it. Separators widen the field instead, so 4567 in N3:7# fills 7
    // + 2 = 9 characters. A number that is too long returns -E_OVERFLOW and leaves stars, but a
    // value the format does not allow returns -E_SHAPE and leaves an empty text. The / placement
    // drops the padding.
    struct row {
        const char *id, *fmt;
        int x, rc;
        const char *text;
    } rows[] = {
        {"plain", "5#", 42, 0, "   42"},
        {"neg", "5#", -42, 0, "  -42"},
        {"decimals", "N:5.2", 7, 0, "    7,00"},
        {"fill0", "N0:5#", 42, 0, "00042"},
        {"signalways", "N-:5#", 42, 0, "  +42"},
        {"signafter", "ND:5#", -42, 0, "  42-"},
        {"signafterdec", "ND:3.2", -1, 0, " 1,00-"},
        {"groups", "N3:7#", 1234567, 0, "1 234 567"},
        {"groupsshort", "N3:7#", 4567, 0, "    4 567"},
        {"overflow", "N:3#", 12345, -E_OVERFLOW, "***"},
        {"posonly", "N+:5#", -5, -E_SHAPE, ""},
        {"blankzero", "NB:5#", 0, 0, "     "},
        {"left", "-N:5#", 42, 0, "42   "},
        {"compact", "/N:5#", 42, 0, "42"},
        {"centre", "+N:6#", 42, 0, "  42  "},
        {"literal", "N:3#[ EUR]", 12, 0, " 12 EUR"},
        {"refused", "N:3A", 12, -E_SHAPE, ""},
    };
    for (const row &r : rows) {
        fmt_out o = fmt_int(r.fmt, r.x);
        EXPECT_EQ(o.rc, r.rc) << r.id;
        EXPECT_EQ(o.text, r.text) << r.id;
    }
    // The point in the mask is written as a comma and missing decimals are filled with zeros. A
    // zero under option z still takes the full width, 5 + 1 + 2 = 8 blanks.
    EXPECT_EQ(fmt_dec("9.2", "1234.5").text, "     1234,50");
    EXPECT_EQ(fmt_dec("N:9.2", "-0.05").text, "       -0,05");
    EXPECT_EQ(fmt_dec("Nz:5.2", "0").text, "        ");
    // A text is read as a number first; a text that is not one is refused.
    EXPECT_EQ(fmt_str("N:5#", "12").text, "   12");
    EXPECT_EQ(fmt_str("N:5#", "abc").rc, -E_SHAPE);
}

TEST_F(FmtTest, CheckModeWritesNothing)
{
    langfix::val v;
    langfix::setint(&v, -5);
    // In check mode the return codes are the usual ones, but the buffer keeps its text even after
    // a refusal, where a normal call would empty it.
    char16_t dst[FMT_MAXTEXT + 1] = u"keep";
    EXPECT_EQ(fmt_format(dst, &v, "N+:5#", 1, nullptr), -E_SHAPE);
    EXPECT_EQ(fmt_format(dst, &v, "N:5#", 1, nullptr), 0);
    EXPECT_EQ(narrow(dst), "keep");
}

TEST_F(FmtTest, Characters)
{
    // Mask letters A and a convert the case of what they receive, and H raises hexadecimal digits.
    // Option A turns the conversion off, so a letter in the wrong case is refused. A value longer
    // than the mask is cut without an error. Bracketed text is inserted and uses up no character
    // of the value: 1234 becomes 12-34.
    struct row {
        const char *id, *fmt, *in;
        int rc;
        const char *text;
    } rows[] = {
        {"upper", "K:3A", "ab", 0, "AB"},
        {"astyped", "KA:3A", "ab", -E_SHAPE, ""},
        {"lower", "K:a", "X", 0, "x"},
        {"lowerastyped", "KA:a", "X", -E_SHAPE, ""},
        {"truncate", "K:3X", "abcdef", 0, "abc"},
        {"literal", "K:2#[-]2#", "1234", 0, "12-34"},
        {"hex", "K:4H", "0aF9", 0, "0AF9"},
        {"digitrefused", "K:2#", "1a", -E_SHAPE, ""},
    };
    for (const row &r : rows) {
        fmt_out o = fmt_str(r.fmt, r.in);
        EXPECT_EQ(o.rc, r.rc) << r.id;
        EXPECT_EQ(o.text, r.text) << r.id;
    }
}

TEST_F(FmtTest, Dates)
{
    langfix::val v;
    day_num d;
    ASSERT_EQ(dt_make(&d, 2024, 3, 7, 0), 0);
    v->kind = K_DATE;
    v->date = d;
    char16_t dst[FMT_MAXTEXT + 1];
    EXPECT_EQ(fmt_format(dst, &v, "D:DD[/]MM[/]YY", 0, nullptr), 0);
    EXPECT_EQ(narrow(dst), "07/03/24");
    EXPECT_EQ(fmt_format(dst, &v, "D:YYYY[-]MM[-]DD", 0, nullptr), 0);
    EXPECT_EQ(narrow(dst), "2024-03-07");
    EXPECT_EQ(fmt_format(dst, &v, "D:DD MMM YYYY", 0, nullptr), 0);
    EXPECT_EQ(narrow(dst), "07 MAR 2024");
    EXPECT_EQ(fmt_format(dst, &v, "D:DDQ", 0, nullptr), -E_SHAPE);
    // Day number 0 is the empty date. It is refused unless option Z is given, which writes blanks
    // for the whole mask, eight for DD/MM/YY.
    v->date = 0;
    EXPECT_EQ(fmt_format(dst, &v, "D:DD[/]MM[/]YY", 0, nullptr), -E_SHAPE);
    EXPECT_EQ(fmt_format(dst, &v, "DZ:DD[/]MM[/]YY", 0, nullptr), 0);
    EXPECT_EQ(narrow(dst), "        ");
}

// The kind is set in the target value before the text is read; want is compared only when the
// expected code is 0.
struct unf_row {
    const char *id, *fmt, *typed;
    int kind, rc;
    const char *want; // the value as text
};

std::string value_text(val_rec *v)
{
    if (v->kind == K_STR)
        return langfix::text(v);
    // The empty date gets a word of its own, so that a row can tell it from a real day; only other
    // dates reach dt_fmt.
    if (v->kind == K_DATE) {
        char b[16];
        if (v->date == 0)
            return "empty";
        dt_fmt(v->date, b);
        return b;
    }
    char buf[256] = {};
    valtext(v, buf);
    return buf;
}

TEST_F(FmtTest, Unformat)
{
    // A copy, so that switching on reordering does not change the shared default settings. Only
    // the calls after the table use it.
    fmt_disp disp = *fmt_defdisp();
    disp.reorder = 1;
    int y, mo, dd;
    dt_split(dt_today(), &y, &mo, &dd);
    std::string thisyear = "01/05/" + std::to_string(y);
    // Reading is more lenient than writing in places: K:3# drops the letter of "1a2", while
    // fmt_format refuses such a value. Bracketed text must match and is removed, so 12-34 gives
    // 1234 and 12+34 fails. Eleven nines fit the twelve places but not a 32-bit integer. Two-digit
    // years fall on both sides of a pivot: 24 is 2024, 57 is 1957. An impossible day is -E_SHAPE,
    // but an unknown month name is -E_BADARG.
    unf_row rows[] = {
        {"int", "N:5#", "   42", K_INT, 0, "42"},
        {"neg", "N:5#", "  -42", K_INT, 0, "-42"},
        {"signafter", "ND:5#", "  42-", K_INT, 0, "-42"},
        {"decimal", "N:5.2", "12,50", K_DEC, 0, "12.5"},
        {"groups", "N3:7#", "1 234 567", K_INT, 0, "1234567"},
        {"empty", "N:5#", "", K_INT, 0, "0"},
        {"letter", "N:5#", "4x2", K_INT, -E_SHAPE, ""},
        {"posonly", "N+:5#", "-3", K_INT, -E_SHAPE, ""},
        {"toolarge", "N:12#", "99999999999", K_INT, -E_SHAPE, ""},
        {"chars", "K:3A", "ab", K_STR, 0, "AB"},
        {"charsdropped", "K:3#", "1a2", K_STR, 0, "12"},
        {"stars", "KX:5X", "abc", K_STR, 0, "***"},
        {"charlit", "K:2#[-]2#", "12-34", K_STR, 0, "1234"},
        {"charlitbad", "K:2#[-]2#", "12+34", K_STR, -E_SHAPE, ""},
        {"date", "D:DD[/]MM[/]YYYY", "07/03/2024", K_DATE, 0, "07/03/2024"},
        {"date2", "D:DD[/]MM[/]YY", "07/03/24", K_DATE, 0, "07/03/2024"},
        {"datepivot", "D:DD[/]MM[/]YY", "07/03/57", K_DATE, 0, "07/03/1957"},
        {"dateempty", "D:DD[/]MM[/]YY", "", K_DATE, 0, "empty"},
        {"datebad", "D:DD[/]MM[/]YY", "31/02/24", K_DATE, -E_SHAPE, ""},
        {"monthname", "D:DD MMM YYYY", "07 mar 2024", K_DATE, 0, "07/03/2024"},
        {"monthunknown", "D:DD MMM YYYY", "07 xyz 2024", K_DATE, -E_BADARG, ""},
    };
    for (const unf_row &r : rows) {
        langfix::val v;
        v->kind = static_cast<val_kind>(r.kind);
        char16_t typed[300];
        strtows(typed, r.typed, 300);
        // Cleared for each row, so that the detail checked below comes from this call and not from
        // an earlier refusal.
        clrerr();
        int rc = fmt_unformat(&v, typed, r.fmt, nullptr);
        EXPECT_EQ(rc, r.rc) << r.id;
        if (rc == 0) {
            EXPECT_EQ(value_text(&v), r.want) << r.id;
        }
        if (rc == -E_SHAPE) {
            EXPECT_EQ(corefix::detail(), "unformat") << r.id;
        }
    }
    // Reordered dates: a missing day is the first, a missing year this one.
    langfix::val v;
    v->kind = K_DATE;
    char16_t typed[32];
    // The day is blank and the year is absent; with reordering on, this reads as 1 May of the
    // current year.
    strtows(typed, "  /05/", 32);
    ASSERT_EQ(fmt_unformat(&v, typed, "Dz:DD[/]MM[/]YYYY", &disp), 0);
    EXPECT_EQ(value_text(&v), thisyear);
    // Without display settings the reordering is not available.
    EXPECT_EQ(fmt_unformat(&v, typed, "Dz:DD[/]MM[/]YYYY", nullptr), -E_NOTSUP);
}

TEST_F(FmtTest, FormatThenUnformatRoundTrips)
{
    const char *fmts[] = {"N:9.2", "N3:9.2", "ND:9.2", "N-:9.2", "N0:9.2"};
    // The largest number has eight integer digits, which leaves one of the nine places for the
    // sign that N-: writes even for positive values.
    const char *nums[] = {"0", "1", "-1", "1234567.89", "-0.5", "99999999.99"};
    for (const char *f : fmts)
        for (const char *x : nums) {
            fmt_out o = fmt_dec(f, x);
            ASSERT_EQ(o.rc, 0) << f << " " << x;
            langfix::val v;
            v->kind = K_DEC;
            char16_t typed[300];
            strtows(typed, o.text.c_str(), 300);
            ASSERT_EQ(fmt_unformat(&v, typed, f, nullptr), 0) << f << " " << x << " '" << o.text << "'";
            // Compared as numbers because the written text has a fixed form: 1 goes out as 1,00,
            // and -0.5 under ND:9.2 as 0,50- with blanks before it.
            dec_num want;
            strdcb(&want, x);
            EXPECT_EQ(dcbcmp(&v->decimal, &want), 0) << f << " " << x << " '" << o.text << "'";
        }
}

TEST_F(FmtTest, SettingsVariables)
{
    langfix::val v;
    ASSERT_EQ(vargetn(sysv_class(), kwcode(KW_SYSV, SV_KVLFMT), 6, &v), 0);
    EXPECT_EQ(langfix::text(&v), "X");
    // A changed string default changes what 'K:' gives.
    langfix::settext(&v, "A");
    // Element 6 holds the mask character for strings. Changing it leaves the default length of 20
    // alone, so K: now gives twenty times A.
    ASSERT_EQ(varputn(sysv_class(), kwcode(KW_SYSV, SV_KVLFMT), 6, &v), 0);
    fmt_mask m;
    ASSERT_EQ(fmt_parse(&m, "K:", K_STR, nullptr), 0);
    EXPECT_EQ(mask_of(m), std::string(20, 'A'));
    // A user mask character accepts what its element lists.
    langfix::settext(&v, "Q");
    // The two variables work as a pair through the same index: element 1 of SV_KVLTUL names the
    // mask character, and element 1 of SV_KVLTUC lists what it accepts. With Q and xyz, "zy"
    // passes and "za" is refused at its second character.
    ASSERT_EQ(varputn(sysv_class(), kwcode(KW_SYSV, SV_KVLTUL), 1, &v), 0);
    langfix::settext(&v, "xyz");
    ASSERT_EQ(varputn(sysv_class(), kwcode(KW_SYSV, SV_KVLTUC), 1, &v), 0);
    EXPECT_EQ(fmt_str("K:2Q", "zy").text, "zy");
    EXPECT_EQ(fmt_str("K:2Q", "za").rc, -E_SHAPE);
    langfix::setint(&v, 3);
    EXPECT_EQ(varputn(sysv_class(), kwcode(KW_SYSV, SV_KVLTUL), 1, &v), -E_KIND);
}

// ---- local menus

std::string entry(int slot, int e)
{
    char16_t t[FMT_MAXTEXT + 1] = u"stale";
    int r = lib_txt(slot, e, t);
    return r ? narrow(t) : "<none:" + narrow(t) + ">";
}

// Index 0 is the heading and the entries start at 1, so the count of 3 given with this array
// leaves the heading out.
const char16_t *const ONA[] = {u"ONA", u"Oui", u"Non", u"Annule"};

TEST_F(FmtTest, MenuSlots)
{
    lib_menu m{3, ONA};
    // Slot numbers -2 to 7; others are error 26 with the routine's name.
    for (int slot : {FMT_MENUMIN - 1, FMT_MENUSLOTS, 1000}) {
        clrerr();
        EXPECT_EQ(lib_load(slot, nullptr, &m), -E_BADARG) << slot;
        EXPECT_EQ(corefix::detail(), "lib_load");
        clrerr();
        EXPECT_EQ(lib_len(slot), -E_BADARG) << slot;
        EXPECT_EQ(corefix::detail(), "lib_len");
        EXPECT_EQ(entry(slot, 1), "<none:>");
    }
    for (int slot : {FMT_MENUMIN, -1, FMT_MENUSLOTS - 1}) {
        ASSERT_EQ(lib_load(slot, nullptr, &m), 0) << slot;
        EXPECT_EQ(entry(slot, 3), "Annule") << slot;
    }
    EXPECT_EQ(entry(3, 1), "<none:>") << "never loaded";

    // Entries: -1 is the heading; 0 and past the count do not exist.
    ASSERT_EQ(lib_load(1, "\x02\x01", &m), 0);
    // The order string affects lib_len but not the numbering: entry 1 is still Oui although the
    // string names entry 2 first.
    EXPECT_EQ(entry(1, -1), "ONA");
    EXPECT_EQ(entry(1, 1), "Oui");
    EXPECT_EQ(entry(1, 0), "<none:>");
    EXPECT_EQ(entry(1, 4), "<none:>");
    EXPECT_EQ(entry(1, -2), "<none:>");
    // The longest entry that the order string names; all without one.
    EXPECT_EQ(lib_len(1), 3);
    ASSERT_EQ(lib_load(1, "", &m), 0);
    EXPECT_EQ(lib_len(1), 6);
    ASSERT_EQ(lib_load(1, "\x09\x02", &m), 0);
    EXPECT_EQ(lib_len(1), 3) << "an order byte past the count names nothing";

    // A new menu replaces the slot's whole content.
    const char16_t *const one[] = {u"X", nullptr};
    lib_menu m1{1, one};
    ASSERT_EQ(lib_load(1, nullptr, &m1), 0);
    // A null text counts as an existing entry that is empty, which differs from entry 2, gone with
    // the former menu.
    EXPECT_EQ(entry(1, 1), "");
    EXPECT_EQ(entry(1, 2), "<none:>");
    EXPECT_EQ(lib_len(1), 0);

    // Out of memory at every step: error 31 and the slot as it was.
    for (long n = 1;; n++) {
        // Makes the n-th allocation fail. The loop raises n until the load needs fewer than n
        // allocations and succeeds; passing 0 afterwards switches the failures off before anything
        // else allocates.
        kvg_failat(n);
        int r = lib_load(1, nullptr, &m);
        kvg_failat(0);
        if (r >= 0)
            break;
        ASSERT_EQ(r, -31) << n;
        // The slot must still hold the one-entry menu from above, so a load may not touch the
        // slot's content until nothing more can fail.
        EXPECT_EQ(entry(1, 1), "") << n;
        EXPECT_EQ(entry(1, 2), "<none:>") << n;
    }
    EXPECT_EQ(entry(1, 2), "Non");
    EXPECT_EQ(lib_load(1, nullptr, nullptr), -E_BADARG);
    // ONA has just four pointers, so the count of 256 has to be refused before the entries are
    // read.
    lib_menu big{256, ONA};
    EXPECT_EQ(lib_load(1, nullptr, &big), -E_BADARG);
}

// Application messages for the letter "A": chapter 7 is a menu of two
// entries, the others are empty.
int app_messages(int chapter, int n, char *out)
{
    const char *lines[] = {"AB", "Alpha", "B\xc3\xa9ta"};
    std::snprintf(out, 256, "%s", chapter == 7 && n < 3 ? lines[n] : "");
    return 0;
}

TEST_F(FmtTest, MenuFormats)
{
    // Kind "L" shows an entry of slot 0.
    lib_menu m{3, ONA};
    ASSERT_EQ(lib_load(0, nullptr, &m), 0);
    EXPECT_EQ(fmt_int("L:", 2).text, "Non");
    EXPECT_EQ(fmt_int("L:", 9).text, "");

    // "A<n>": the application messages through the engine's hook.
    bife_lanmsgfn old = bife_setlanmsg(app_messages);
    // Returns the chapter number and loads the menu into slot 0, where it replaces the one loaded
    // above.
    EXPECT_EQ(lib_msgload("A7"), 7);
    EXPECT_EQ(entry(0, -1), "AB");
    EXPECT_EQ(lib_len(0), 5);
    EXPECT_EQ(fmt_int("LA7:", 1).text, "Alpha");
    char16_t t[FMT_MAXTEXT + 1];
    langfix::val v;
    langfix::setint(&v, 2);
    ASSERT_EQ(fmt_format(t, &v, "LA7:", 0, nullptr), 0);
    // The UTF-8 bytes C3 A9 must arrive as the single character E9; narrow would turn it into '?'
    // and hide a wrong value.
    EXPECT_TRUE(t[0] == u'B' && t[1] == 0xE9 && t[2] == u't') << "UTF-8 read back";
    // A chapter without a heading is not a menu: the value shows as
    // characters, and slot 0 keeps its menu.
    clrerr();
    EXPECT_EQ(lib_msgload("A8"), 0);
    EXPECT_EQ(errfirst(), 0);
    EXPECT_EQ(fmt_int("LA8:", 2).text, "2");
    EXPECT_EQ(entry(0, 1), "Alpha");
    bife_setlanmsg(nullptr);
    EXPECT_EQ(lib_msgload("A7"), 0) << "no application messages";
    EXPECT_EQ(errfirst(), 0);
    // The hook belongs to the whole process, so the former one is put back for the tests that
    // follow.
    bife_setlanmsg(old);
    EXPECT_EQ(lib_msgload("S"), 0);
    EXPECT_EQ(lib_msgload("X7"), 0);
}

} // namespace
