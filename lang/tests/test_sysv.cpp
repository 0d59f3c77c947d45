/*
 * Exercises the system variables through their descriptors: a number becomes a two-byte name,
 * varneed finds the descriptor in the system class, and varput, varget and varclr act on the value
 * behind it. The cases cover ranges, conversions, refused writes, the stack behind zc and the
 * registration of further variables, and the last ones try the storage callbacks on temporary
 * classes. The variables and the error state are reset before each case, so a case sets up the
 * values it needs itself.
 */
#include "langfix.h"

#include <cstring>
#include <vector>

#include "runtime/path.h"

using namespace langfix;

namespace {
class Sysv : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    void SetUp() override
    {
        varsys_reset();
        clrerr();
    }
};

// Looks the descriptor up again on each call, so a test sees the kind and length that oz_cour last
// gave to zc.
var_desc *sv(int number)
{
    var_desc *d = varneed(sysv_class(), kwcode(KW_SYSV, number));
    EXPECT_NE(d, nullptr) << number;
    return d;
}

// Null and 0 mean no index; tests that need an index call varput, varget or varclr directly.
int put(int number, val_rec *v) { return varput(sv(number), nullptr, 0, v); }
int get(int number, val_rec *v) { return varget(sv(number), nullptr, 0, v); }

} // namespace

TEST_F(Sysv, RuntimeVariablesAreRegistered)
{
    for (int n : {SV_MENCHOIX, SV_STATUS, SV_STAT1, SV_SECMOD, SV_KVLCPW, SV_KVLCUS, SV_TITRE, SV_FSTAT,
                  SV_INDCUM, SV_KVLDIR, SV_ZC, SV_KVLIFS, SV_KVLIRS, SV_KVLDLREC, SV_KVLUPREC, SV_MESSNAME})
        EXPECT_NE(varneed(sysv_class(), kwcode(KW_SYSV, n)), nullptr) << n;
    // The list above has 16 numbers, so this count shows that no other variable is registered at
    // this point.
    EXPECT_EQ(clsattr(sysv_class(), 1), 16);
}

TEST_F(Sysv, ShortIntegerRange)
{
    val v, r;
    // 40000 is above 32767, the largest signed 16-bit value. The write is refused rather than cut,
    // and the error name carries both the variable and the value.
    setint(&v, 40000);
    EXPECT_EQ(put(SV_MENCHOIX, &v), -E_OVERFLOW);
    EXPECT_EQ(errname(), "menchoix=40000");
    clrerr();
    setint(&v, -123);
    ASSERT_EQ(put(SV_MENCHOIX, &v), 0);
    ASSERT_EQ(get(SV_MENCHOIX, &r), 0);
    EXPECT_EQ(r->integer, -123);
    ASSERT_EQ(varclr(sv(SV_MENCHOIX), nullptr, 0), 0);
    ASSERT_EQ(get(SV_MENCHOIX, &r), 0);
    EXPECT_EQ(r->integer, 0);
}

TEST_F(Sysv, LastErrorNumber)
{
    seterr(20, "x");
    val r, v;
    ASSERT_EQ(get(SV_STAT1, &r), 0);
    EXPECT_EQ(r->integer, 20);
    setint(&v, 0);
    // The variable is a view of the error state, not a copy: writing 0 to it resets what errlast
    // returns.
    ASSERT_EQ(put(SV_STAT1, &v), 0);
    EXPECT_EQ(errlast(), 0);
}

TEST_F(Sysv, DefaultPasswordIsNeverReadBackInClear)
{
    val v, r;
    settext(&v, "secret");
    ASSERT_EQ(put(SV_KVLCPW, &v), 0);
    char stored[80];
    // The stored text is available to the runtime through getdefpwd, while reading the variable
    // gives an empty text.
    EXPECT_STREQ(getdefpwd(stored, sizeof stored), "secret");
    ASSERT_EQ(get(SV_KVLCPW, &r), 0);
    EXPECT_EQ(text(&r), "");
    // A value that begins with CRYPT: is the exception and is read back as it was written.
    settext(&v, "CRYPT:abc");
    ASSERT_EQ(put(SV_KVLCPW, &v), 0);
    ASSERT_EQ(get(SV_KVLCPW, &r), 0);
    EXPECT_EQ(text(&r), "CRYPT:abc");
    ASSERT_EQ(varclr(sv(SV_KVLCPW), nullptr, 0), 0);
    EXPECT_STREQ(getdefpwd(stored, sizeof stored), "");
    setint(&v, 5);
    EXPECT_EQ(put(SV_KVLCPW, &v), -E_KIND);
    EXPECT_EQ(errname(), "kvlcpw");
    clrerr();
    settext(&v, "bob");
    ASSERT_EQ(put(SV_KVLCUS, &v), 0);
    ASSERT_EQ(get(SV_KVLCUS, &r), 0);
    EXPECT_EQ(text(&r), "bob");
}

TEST_F(Sysv, PlainStorageAndReset)
{
    val v, r;
    ASSERT_EQ(get(SV_KVLIRS, &r), 0);
    EXPECT_EQ(text(&r), "\n");
    ASSERT_EQ(get(SV_KVLIFS, &r), 0);
    EXPECT_EQ(text(&r), "");
    settext(&v, "Mon titre");
    ASSERT_EQ(put(SV_TITRE, &v), 0);
    ASSERT_EQ(get(SV_TITRE, &r), 0);
    EXPECT_EQ(text(&r), "Mon titre");
    setint(&v, 7);
    ASSERT_EQ(put(SV_FSTAT, &v), 0);
    setint(&v, 123456);
    // 123456 does not fit in 16 bits, so reading it back whole shows that this variable is wider
    // than menchoix.
    ASSERT_EQ(put(SV_INDCUM, &v), 0);
    ASSERT_EQ(get(SV_INDCUM, &r), 0);
    EXPECT_EQ(r->integer, 123456);
    varsys_reset();
    ASSERT_EQ(get(SV_TITRE, &r), 0);
    EXPECT_EQ(text(&r), "");
    ASSERT_EQ(get(SV_FSTAT, &r), 0);
    EXPECT_EQ(r->integer, 0);
    ASSERT_EQ(get(SV_INDCUM, &r), 0);
    EXPECT_EQ(r->integer, 0);
    // The reset brings back starting values, which are not zero for every variable: secmod returns
    // to 1.
    ASSERT_EQ(get(SV_SECMOD, &r), 0);
    EXPECT_EQ(r->integer, 1);
    setint(&v, 2);
    EXPECT_EQ(put(SV_SECMOD, &v), 0); // ignored
}

TEST_F(Sysv, ReadOnlyRoot)
{
    // kvldir reads the root straight from vol_tab, so the test sets it there; writing and clearing
    // through the variable are both refused.
    std::strcpy(vol_tab.root, "/opt/kvl");
    val v, r;
    ASSERT_EQ(get(SV_KVLDIR, &r), 0);
    EXPECT_EQ(text(&r), "/opt/kvl");
    settext(&v, "/tmp");
    EXPECT_EQ(put(SV_KVLDIR, &v), -E_READONLY);
    EXPECT_EQ(errname(), "kvldir");
    clrerr();
    EXPECT_EQ(varclr(sv(SV_KVLDIR), nullptr, 0), -E_READONLY);
}

TEST_F(Sysv, CurrentValueStack)
{
    val r;
    EXPECT_EQ(get(SV_ZC, &r), -E_NOCUR);
    clrerr();
    val a;
    // 300 characters exceed the 255 that a K_WSTR entry declares, so zc takes the kind K_STR with
    // length 0. The short text pushed next gives K_WSTR with length 255.
    std::string long300(300, 'x');
    settext(&a, long300.c_str());
    ASSERT_EQ(oz_cour(&a, 0), 0);
    EXPECT_EQ(sv(SV_ZC)->kind, K_STR);
    EXPECT_EQ(sv(SV_ZC)->len, 0);
    val b;
    settext(&b, "short");
    ASSERT_EQ(oz_cour(&b, 0), 0);
    EXPECT_EQ(sv(SV_ZC)->kind, K_WSTR);
    EXPECT_EQ(sv(SV_ZC)->len, 255);
    ASSERT_EQ(get(SV_ZC, &r), 0);
    EXPECT_EQ(text(&r), "short");
    val v;
    setint(&v, 42);
    // The write reaches b itself, so the stack holds the address of the pushed value, and that
    // value must live until its entry is popped. The integer 42 arrives as text because zc is
    // K_WSTR at this moment.
    ASSERT_EQ(put(SV_ZC, &v), 0); // converted to the declared kind
    EXPECT_EQ(text(&b), "42");
    ASSERT_EQ(varclr(sv(SV_ZC), nullptr, 0), 0);
    EXPECT_EQ(text(&b), "");
    // zc is not an array: an index is refused, and the error name shows it.
    int16_t one = 1;
    EXPECT_EQ(varget(sv(SV_ZC), &one, 1, &r), -E_INDEX);
    EXPECT_EQ(errname(), "zc(1)");
    clrerr();
    // An entry with a non-zero number ignores writes.
    val c;
    setint(&c, 5);
    ASSERT_EQ(oz_cour(&c, 3), 0);
    EXPECT_EQ(sv(SV_ZC)->kind, K_INT);
    // v still holds 42. The call reports success, yet c keeps its 5.
    ASSERT_EQ(put(SV_ZC, &v), 0);
    EXPECT_EQ(c->integer, 5);
    // A null pointer pops one entry. Three pushes (a, b, c) need three pops; then zc has kind 0
    // and no value, and a fourth pop is refused with -E_BADARG.
    ASSERT_EQ(oz_cour(nullptr, 0), 0);
    ASSERT_EQ(oz_cour(nullptr, 0), 0);
    ASSERT_EQ(oz_cour(nullptr, 0), 0);
    EXPECT_EQ(sv(SV_ZC)->kind, 0);
    EXPECT_EQ(get(SV_ZC, &r), -E_NOCUR);
    clrerr();
    EXPECT_EQ(oz_cour(nullptr, 0), -E_BADARG);
    EXPECT_EQ(errname(), "oz_cour(0)");
}

TEST_F(Sysv, Registration)
{
    // Static because the registration keeps the address and outlasts the test: setting mine to 9
    // later shows up in the next read.
    static int16_t mine = 0;
    ASSERT_EQ(sysvreg(SV_KVLSCA, &mine, K_SHORT, 0, 1, io16ro), 0);
    EXPECT_EQ(sysvreg(SV_KVLSCA, &mine, K_SHORT, 0, 1, io16ro), -E_NOCREATE);
    clrerr();
    mine = 9;
    val r, v;
    ASSERT_EQ(get(SV_KVLSCA, &r), 0);
    EXPECT_EQ(r->integer, 9);
    setint(&v, 1);
    EXPECT_EQ(put(SV_KVLSCA, &v), -E_READONLY);
    EXPECT_EQ(errname(), "kvlsca");
    clrerr();
    // Up to 123 variables in all.
    static int32_t many[130];
    // The loop fills the class up to SYSV_MAX. From 17 variables (16 of the runtime and kvlsca) to
    // 123 it adds 106, so k runs from 130 to 235 and still fits the single number byte of a name.
    int n = clsattr(sysv_class(), 1), k = 130;
    while (n < SYSV_MAX) {
        ASSERT_EQ(sysvreg(k, &many[n], K_INT, 0, 1, io_long), 0) << k;
        ++n;
        ++k;
    }
    // k is a number not used before, so this refusal comes from the full class and not from a
    // duplicate.
    EXPECT_EQ(sysvreg(k, &many[0], K_INT, 0, 1, io_long), -E_NOMEM);
}

TEST_F(Sysv, CompiledSystemVariableReference)
{
    prog p;
    int ce = p.clsent(3, 0); // kind "S", no class name
    int n = p.node(N_SYSVAR, ce, SV_KVLIRS);
    val r;
    ASSERT_EQ(loadvar(&r, &p, p.at(n)), 0);
    EXPECT_EQ(text(&r), "\n");
    int t = p.node(F_TYPE, 0, 0, n);
    // The type comes from the node of the variable, not from the loaded value: the text is one
    // character long, but the answer describes the declared two.
    ASSERT_EQ(type_bi(&r, &p, p.at(t)), 0);
    EXPECT_EQ(r->integer, 12); // a fixed text of 2 characters
}

TEST_F(Sysv, TextAndFixedCallbacks)
{
    tmpcls c("CBK");
    // The first two buffers hold 5 characters and a closing zero. ibm holds 3 elements of 4 bytes
    // with no room for a zero, so the declared length alone bounds each text.
    static char t8[6];
    static char16_t t16[6];
    static uint8_t ibm[12];
    static int32_t ro = 77;
    ASSERT_EQ(varextern(c.cls, "T8", K_STR8, 5, 1, t8, iotext8), 0);
    ASSERT_EQ(varextern(c.cls, "T16", K_WSTR, 5, 1, t16, iotext16), 0);
    ASSERT_EQ(varextern(c.cls, "IBM", K_STR8, 4, 3, ibm, io_ibm), 0);
    ASSERT_EQ(varextern(c.cls, "RO", K_INT, 0, 1, &ro, io_longro), 0);
    auto d = [&](const char *n) { return varneed(c.cls, n); };
    val v, r;
    // 8-bit text: strings only, cut to the declared length.
    settext(&v, "abcdefg");
    ASSERT_EQ(varput(d("T8"), nullptr, 0, &v), 0);
    EXPECT_STREQ(t8, "abcde");
    ASSERT_EQ(varget(d("T8"), nullptr, 0, &r), 0);
    EXPECT_EQ(text(&r), "abcde");
    setint(&v, 3);
    EXPECT_EQ(varput(d("T8"), nullptr, 0, &v), -E_KIND);
    EXPECT_EQ(errname(), "T8");
    clrerr();
    ASSERT_EQ(varclr(d("T8"), nullptr, 0), 0);
    EXPECT_STREQ(t8, "");
    // 16-bit text: any value becomes text.
    setint(&v, 42);
    ASSERT_EQ(varput(d("T16"), nullptr, 0, &v), 0);
    ASSERT_EQ(varget(d("T16"), nullptr, 0, &r), 0);
    EXPECT_EQ(text(&r), "42");
    settext(&v, "abcdefgh");
    ASSERT_EQ(varput(d("T16"), nullptr, 0, &v), 0);
    ASSERT_EQ(varget(d("T16"), nullptr, 0, &r), 0);
    EXPECT_EQ(text(&r), "abcde");
    ASSERT_EQ(varclr(d("T16"), nullptr, 0), 0);
    EXPECT_EQ(t16[0], 0);
    // Fixed texts: a cleared element ends with a form feed.
    settext(&v, "wxyz");
    int16_t one = 1, three = 3;
    ASSERT_EQ(varput(d("IBM"), &one, 1, &v), 0);
    ASSERT_EQ(varget(d("IBM"), &one, 1, &r), 0);
    EXPECT_EQ(text(&r), "wxyz");
    ASSERT_EQ(varclr(d("IBM"), &one, 1), 0);
    // Element 1 covers bytes 4 to 7: three zeros, then the form feed, 12.
    EXPECT_EQ(std::vector<int>(ibm + 4, ibm + 8), (std::vector<int>{0, 0, 0, 12}));
    // Filling with a first makes sure that the zeros and form feeds checked next come from this
    // clear, which has no index and so covers all three elements.
    std::memset(ibm, 'a', sizeof ibm);
    ASSERT_EQ(varclr(d("IBM"), nullptr, 0), 0);
    for (int e = 0; e < 3; ++e)
        EXPECT_EQ(ibm[e * 4 + 3], 12) << e;
    EXPECT_EQ(ibm[0], 0);
    // Indexes start at 0, so 3 is the first one past the end of three elements.
    EXPECT_EQ(varclr(d("IBM"), &three, 1), -E_NOVAR);
    clrerr();
    // Read-only integer.
    ASSERT_EQ(varget(d("RO"), nullptr, 0, &r), 0);
    EXPECT_EQ(r->integer, 77);
    EXPECT_EQ(varput(d("RO"), nullptr, 0, &v), -E_READONLY);
    EXPECT_EQ(errname(), "RO");
    clrerr();
    EXPECT_EQ(varclr(d("RO"), nullptr, 0), -E_READONLY);
}

TEST_F(Sysv, ClearWithoutIndexClearsEveryElement)
{
    tmpcls c("ARRS");
    static int16_t s16[3];
    static int32_t s32[3];
    ASSERT_EQ(varextern(c.cls, "S16", K_SHORT, 0, 3, s16, io16), 0);
    ASSERT_EQ(varextern(c.cls, "S32", K_INT, 0, 3, s32, io_long), 0);
    val v;
    setint(&v, 9);
    for (const char *n : {"S16", "S32"})
        for (int16_t i = 0; i < 3; ++i)
            ASSERT_EQ(varput(varneed(c.cls, n), &i, 1, &v), 0);
    int16_t one = 1;
    ASSERT_EQ(varclr(varneed(c.cls, "S16"), &one, 1), 0);
    EXPECT_EQ(std::vector<int>(s16, s16 + 3), (std::vector<int>{9, 0, 9}));
    // raz_class passes no index, yet all elements go to zero. S32 was not cleared before, so its
    // zeros can come from this call alone.
    ASSERT_EQ(raz_class(c.cls), 0);
    EXPECT_EQ(std::vector<int>(s16, s16 + 3), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(std::vector<int>(s32, s32 + 3), (std::vector<int>{0, 0, 0}));
}
