// The engine's built-in functions and information variables, evaluated
// from expression texts through the run-time parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/core/bife.h"
#include "engine/core/fmt.h"
#include "engine/core/info.h"
#include "engine/core/tests/corefix.h"

namespace {

// Registers the functions and information variables once and clears the error state before each
// test. Variables written by a test stay set in the process, so InformationVariables clears some
// of them again.
struct BifeTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        corefix::start();
        // googletest may run this again in one process, for example with --gtest_repeat; the flag
        // keeps the registration and both start calls to a single run.
        static bool done = false;
        if (done)
            return;
        done = true;
        std::setlocale(LC_NUMERIC, "C");
        bife_reg(&eval_engine);
        ASSERT_EQ(fmt_ini(), 0);
        // StartRecord depends on these arguments: the relative path must come back absolute, and
        // two of the three numbers are set, as two start flags are expected there.
        ASSERT_EQ(info_init("relative/korval", 1, 0, 1), 0);
        // System variables are found through the default class path.
        int32_t path[] = {langfix::cls_v, langfix::cls_s, 0};
        clspathset(CK_NONE, path);
    }
    void SetUp() override { clrerr(); }
};

struct result {
    int rc;
    val_rec v{};
    ~result() { cst_freetmp(&v); }
    std::string text() const { return langfix::text(&v); }
};

// Evaluates an expression text; rc is the kind or minus the error.
void eval(const std::string &expr, result *out)
{
    corefix::obj o;
    int entry = pars_string(&o, ("@" + expr).c_str());
    ASSERT_GE(entry, 0) << expr << ": " << corefix::detail();
    out->rc = calcchk(&out->v, &o, entry);
}

int32_t evint(const std::string &expr)
{
    result r;
    eval(expr, &r);
    EXPECT_EQ(r.rc, K_INT) << expr << ": " << corefix::detail();
    return r.v.integer;
}

// The text is copied into the returned string before r goes out of scope and frees the value.
std::string evtext(const std::string &expr)
{
    result r;
    eval(expr, &r);
    EXPECT_EQ(r.rc, K_STR) << expr << ": " << corefix::detail();
    return r.text();
}

int everr(const std::string &expr)
{
    result r;
    eval(expr, &r);
    return r.rc;
}

TEST_F(BifeTest, ParseAndEvalue)
{
    // parse gives 0 for a text that parses, and errn then holds its operator, EV_ADD for '1+2'. A
    // text that fails gives a nonzero result and leaves errn at 0, so an errn check has to follow
    // its own parse directly.
    EXPECT_EQ(evint("parse('1+2')"), 0);
    EXPECT_EQ(evint("errn"), EV_ADD);
    EXPECT_NE(evint("parse('1+')"), 0);
    EXPECT_EQ(evint("errn"), 0);
    EXPECT_EQ(evint("evalue('2*3')"), 6);
    // Evaluated twice: the single quotes first yield the text "a"+"b" with its double quotes, and
    // evalue then joins the two strings.
    EXPECT_EQ(evtext("evalue('\"a\"+\"b\"')"), "ab");
    EXPECT_EQ(everr("evalue(3)"), -E_KIND);
    EXPECT_LT(everr("evalue('2*')"), 0);
}

TEST_F(BifeTest, Formats)
{
    // For 12.5 the mask 9.2 has nine places, a separator and two decimals: seven blanks, "12" and
    // ",50" make 12 characters. In the overflow row the expression still succeeds with stars as
    // its text, although fmt_format itself returns -E_OVERFLOW for such a value.
    struct row {
        const char *id, *expr, *text;
    } rows[] = {
        {"decimal", "format$('N:9.2', 12.5)", "       12,50"},
        {"bare", "format$('9.2', 12.5)", "       12,50"},
        {"kdefault", "format$('K:', 'ab')", "ab"},
        {"overflow", "format$('N:3#', 12345)", "***"},
        {"upper", "format$('K:3A', 'ab')", "AB"},
    };
    for (const row &r : rows)
        EXPECT_EQ(evtext(r.expr), r.text) << r.id;
    EXPECT_EQ(everr("format$('N+:5#', -5)"), -E_SHAPE);
    EXPECT_EQ(corefix::detail(), "format$");
    EXPECT_EQ(everr("format$('300#', 1)"), -E_SHAPE);
    EXPECT_EQ(everr("format$(1, 1)"), -E_KIND);
}

TEST_F(BifeTest, Texts)
{
    // With a count the result is a two-byte prefix followed by two tabs; without one it is a
    // single bare tab.
    EXPECT_EQ(evtext("tab$(2)"), std::string("\x0b\x06\t\t"));
    EXPECT_EQ(evtext("tab$"), "\t");
    EXPECT_EQ(everr("tab$(-1)"), -E_VALUE);
    result g;
    eval("graph$(3, 2)", &g);
    ASSERT_EQ(g.rc, K_STR);
    ASSERT_EQ(wvarstr_len(g.v.text), 3);
    EXPECT_EQ(wvarstr_text(g.v.text)[0], 151);
    EXPECT_EQ(everr("graph$(11)"), -E_VALUE);
    std::string c = evtext("xcrypt('abc')");
    EXPECT_EQ(c.rfind("CRYPT:", 0), 0u);
    EXPECT_GT(c.size(), 6u);
    EXPECT_EQ(everr("xcrypt(1)"), -E_KIND);
    EXPECT_EQ(everr("xcrypt('abcdefghijklmnopqrstuvwxyz')"), -E_VALUE);
    EXPECT_EQ(evtext("ver$(1)"), "");
    EXPECT_EQ(evtext("ver$(0)"), bife_banner());
    EXPECT_EQ(everr("ver$(5)"), -E_VALUE);
    EXPECT_EQ(everr("mess(-1, 2)"), -E_VALUE);
    // mess takes the same pair as corefix::msg in the opposite order, 5 then 13; errmes$ takes
    // just the 5 and gives the same text.
    EXPECT_EQ(evtext("mess(5, 13)"), corefix::msg(13, 5));
    EXPECT_EQ(evtext("errmes$(5)"), corefix::msg(13, 5));
    EXPECT_EQ(everr("errmes$(-1)"), -E_VALUE);
}

TEST_F(BifeTest, ProcessAndFiles)
{
    EXPECT_EQ(evint("kvlpid"), static_cast<int32_t>(getpid()));
    setenv("KVL_BIFE_TEST", "here", 1);
    EXPECT_EQ(evtext("getenv$('KVL_BIFE_TEST')"), "here");
    EXPECT_EQ(evtext("getenv$('KVL_BIFE_NOT_SET')"), "");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(evtext("dir$"), cwd);
    EXPECT_GT(evint("freemem"), 0);
    EXPECT_EQ(everr("kvluid(3)"), -E_VALUE);
    EXPECT_EQ(everr("kvlmac(9)"), -E_VALUE);
    EXPECT_EQ(everr("kvlcio('NONE')"), -E_NOUNIT);
    EXPECT_EQ(evtext("kvlnfs(1)"), "");

    char dir[] = "/tmp/kvl_bifeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/f.txt";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before filinfo looks at it.
    std::ofstream(file) << "12345";
    // No fixed value is expected: two calls must agree, and evint checks that both give an
    // integer. Selector 10 is accepted, 11 is not.
    EXPECT_EQ(evint("filinfo('" + file + "', 10)"), evint("filinfo('" + file + "', 10)"));
    EXPECT_EQ(everr("filinfo('" + file + "', 11)"), -E_VALUE);
    // A file without a compiled-object header has an empty header text.
    EXPECT_EQ(evtext("filcom('" + std::string(dir) + "', 'f', 'txt')"), "");
    EXPECT_EQ(everr("filcom('" + std::string(dir) + "', 'missing', 'txt')") < 0, true);
    EXPECT_EQ(everr("filpath('a', 'b', 'abcdefghijklm')"), -E_VALUE);
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(BifeTest, InformationVariables)
{
    EXPECT_EQ(evtext("dbgstr(106)"), "[ ]3#");
    EXPECT_EQ(everr("dbgstr(3)"), -E_NOTSUP);
    EXPECT_EQ(evtext("dbgstr(57)"), "0.500000-0.000000");
    EXPECT_EQ(evtext("dbgstr(100)"), "2.1");
    dbgstr_set98("kept");
    EXPECT_EQ(evtext("dbgstr(98)"), "kept");
    EXPECT_EQ(evint("dbglong(14)"), 80);
    EXPECT_EQ(evint("dbglong(96)"), 255);

    var_desc *d = varneed(sysv_class(), kwcode(KW_SYSV, SV_DBGLONG));
    ASSERT_NE(d, nullptr);
    langfix::val v;
    langfix::setint(&v, 5);
    // Write access depends on the element: 14 is refused as read-only, while 33 of the same
    // variable takes the value.
    int16_t i14 = 14, i33 = 33;
    EXPECT_EQ(varput(d, &i14, 1, &v), -E_READONLY);
    ASSERT_EQ(varput(d, &i33, 1, &v), 0);
    EXPECT_EQ(evint("dbglong(33)"), 5);
    langfix::settext(&v, "x");
    EXPECT_EQ(varput(d, &i33, 1, &v), -E_KIND);

    var_desc *m = varneed(sysv_class(), kwcode(KW_SYSV, SV_DBGMODE));
    ASSERT_NE(m, nullptr);
    langfix::setint(&v, 300);
    int16_t i2 = 2, i3 = 3;
    EXPECT_EQ(varput(m, &i2, 1, &v), -E_OVERFLOW);
    langfix::setint(&v, 7);
    ASSERT_EQ(varput(m, &i2, 1, &v), 0);
    EXPECT_EQ(evint("dbgmode(2)"), 7);
    EXPECT_EQ(varput(m, &i3, 1, &v), -E_INDEX);
    // Clearing without an index resets the whole variable, so element 2 reads 0 again.
    EXPECT_EQ(varclr(m, nullptr, 0), 0);
    EXPECT_EQ(evint("dbgmode(2)"), 0);

    var_desc *s = varneed(sysv_class(), kwcode(KW_SYSV, SV_DBGSTR));
    ASSERT_NE(s, nullptr);
    langfix::settext(&v, "name");
    int16_t i128 = 128, i5 = 5;
    EXPECT_EQ(varput(s, &i128, 1, &v), -E_READONLY);
    EXPECT_EQ(varput(s, &i5, 1, &v), -E_READONLY);

    var_desc *l = varneed(sysv_class(), kwcode(KW_SYSV, SV_DBGLOG));
    ASSERT_NE(l, nullptr);
    int16_t i1 = 1, i4 = 4;
    langfix::settext(&v, "first");
    ASSERT_EQ(varput(l, &i1, 1, &v), 0);
    EXPECT_EQ(evtext("dbglog(1)"), "first");
    EXPECT_EQ(varput(l, &i4, 1, &v), -E_INDEX);
    EXPECT_EQ(varclr(l, nullptr, 0), 0);
    EXPECT_EQ(evtext("dbglog(1)"), "");
}

TEST_F(BifeTest, StartRecord)
{
    // The path is absolute whatever argv[0] was.
    EXPECT_EQ(info_progpath()[0], '/');
    const char *flags[3];
    ASSERT_EQ(info_startflags(flags), 2);
    EXPECT_STREQ(flags[0], "-b");
    EXPECT_STREQ(flags[1], "-u");
    // The text is rewritten in place and grows: a control character becomes a caret and its code
    // plus 64, so tab (9) gives I (73) and 1 gives A (65).
    char t[32] = "a\tb\x01";
    EXPECT_STREQ(ctl_caret(t, sizeof t), "a^Ib^A");
    // Four tabs would need eight characters, but six bytes hold five and the terminator. Two pairs
    // fit, and the third is left out whole instead of ending in a lone caret.
    char small[6] = "\t\t\t\t";
    EXPECT_STREQ(ctl_caret(small, sizeof small), "^I^I");
}

} // namespace
