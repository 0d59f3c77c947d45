// Built-in functions: calls built in a compiled program in memory and
// evaluated through the engine's table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "lang/bif.h"
#include "lang/eval.h"
#include "langfix.h"
#include "runtime/date.h"
#include "runtime/dec.h"
#include "runtime/kvf.h"
#include "runtime/mes.h"
#include "runtime/path.h"

namespace {

// Tests the built-in functions by writing small compiled programs node by node and comparing the
// evaluator's result, rendered as text, with the text expected. A table case builds its call in an
// expr, ev evaluates the node through the table that SetUp installed, and show turns the value or
// the recorded error into a string such as "int 12". The table is filled once per fixture class
// and shared by its tests; TearDown puts the former table back. The aggregate tests also need
// variables, which BifAgg creates before a test and deletes after it.
constexpr int DBL_NODE = EVAL_NCODE - 2; // test-only node: a double constant
// Grows over the whole run and is not cleared between tests. A node keeps the index of its value,
// not a pointer, so growth does not disturb it.
std::vector<double> dbls;

// Word 2 of the node is the index that F stored. The kind is set in the result and also returned,
// because ev compares the two.
int lddbl(val_rec *res, prg_obj *, prg_node *n)
{
    res->kind = K_DBL;
    res->real = dbls[n->w[2]];
    return K_DBL;
}

eval_tab tab;

// Builder for a program in memory: a helper returns the number of the node it adds, and that
// number is the operand of the next helper. Number 0 stands for no node, so an empty chain is 0.
struct expr : langfix::prog {
    int I(int32_t v) { return intc(v); }
    int D(const char *text)
    {
        dec_num d{};
        EXPECT_EQ(strdcb(&d, text), 0) << text;
        return node(N_LDDCB, 0, stfdcb(&o, &d));
    }
    int F(double v)
    {
        dbls.push_back(v);
        return node(DBL_NODE, 0, static_cast<int>(dbls.size() - 1));
    }
    int S(const char *text) { return node(N_LDSTU, 0, stfutf8(&o, text)); }
    int T(int y, int m, int d)
    {
        day_num n = 0;
        EXPECT_EQ(dt_make(&n, y, m, d, 0), 0);
        return node(N_LDDATE, 0, stfint(&o, n));
    }
    // The operands go in words 3 and 4 and are not linked to each other, unlike the arguments of a
    // call.
    int op(int code, int a, int b) { return node(code, 0, 0, a, b); }
    // System variable indcum, class kind "S".
    int indcum() { return node(N_SYSVAR, clsent(3, 0), SV_INDCUM); }
    // A call with its argument chain; word 2 holds the argument count.
    int call(int code, std::initializer_list<int> args, int w1 = 0)
    {
        // Word 3 of the call names the first argument and word 5 of an argument the next one. For
        // mod(7, 2) the node of 7 links to the node of 2 and word 2 of the call is 2. A node has a
        // single link, so it can stand in one chain only.
        int first = 0, prev = 0, n = 0;
        for (int a : args) {
            if (prev)
                at(prev)->w[5] = static_cast<uint16_t>(a);
            else
                first = a;
            prev = a;
            ++n;
        }
        return node(code, w1, n, first);
    }
    // Reference to a variable, with start and end index chains.
    int V(const char *name, std::initializer_list<int> starts = {}, std::initializer_list<int> ends = {})
    {
        // Without index lists words 3 and 4 are both 0, which the aggregates take as the whole
        // array.
        return node(N_VAR, 0, ref(name), chain(starts), chain(ends));
    }
    int chain(std::initializer_list<int> nodes)
    {
        int first = 0, prev = 0;
        for (int a : nodes) {
            if (prev)
                at(prev)->w[5] = static_cast<uint16_t>(a);
            else
                first = a;
            prev = a;
        }
        return first;
    }
};

// "int 1024", "dec 0.5", "dbl 4", "str ab", "date 2024-03-02", "err 53 avg".
std::string show(int r, const val_rec &v)
{
    // The code is shown without its sign, followed by the name recorded with the error. That name
    // can be empty, hence expected texts such as "err 10 " with a trailing blank.
    if (r < 0)
        return "err " + std::to_string(-r) + " " + langfix::errname();
    char b[128];
    switch (v.kind) {
    case K_INT: return "int " + std::to_string(v.integer);
    case K_DEC: dcbstr(&v.decimal, b, 100); return std::string("dec ") + b;
    // Fifteen significant digits hide noise in the last bits of a double, so results of the math
    // functions can be compared as text.
    case K_DBL: std::snprintf(b, sizeof b, "%.15g", v.real); return std::string("dbl ") + b;
    case K_STR: return "str " + langfix::text(&v);
    case K_DATE: {
        int y, m, d;
        if (dt_split(v.date, &y, &m, &d) < 0)
            return "date ?";
        std::snprintf(b, sizeof b, "date %04d-%02d-%02d", y, m, d);
        return b;
    }
    default: return "kind " + std::to_string(v.kind);
    }
}

class Bif : public ::testing::Test {
protected:
    // Googletest runs this once for Bif and, by inheritance, once more for BifAgg, so the steps
    // have to bear repeating in one process.
    static void SetUpTestSuite()
    {
        langfix::start();
        dcbinit();
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        kvf_setspare("/dev/null");
        kvf_reserve(4);
        // The weekday and month names tested further down come from these messages.
        ASSERT_EQ(ini_mess("FRA"), 0);
        evalini_std(&tab);
        // The test node is added after evalini_std has filled the table, and to this table only.
        evalreg(&tab, DBL_NODE, lddbl);
    }
    void SetUp() override
    {
        // evalset hands back the table in force until now, which TearDown installs again.
        saved = evalset(&tab);
        clrerr();
    }
    void TearDown() override { evalset(saved); }

    // Evaluates one node and returns the result as text. Errors are cleared first so that the name
    // shown belongs to this call, and the text is made before cst_freetmp releases what the result
    // holds.
    std::string ev(expr &e, int node)
    {
        clrerr();
        val_rec r{};
        int rc = calcul(&r, &e, node);
        std::string s = show(rc, r);
        // On success the return value must be the kind of the result; errors are negative and have
        // no kind to compare.
        if (rc >= 0) {
            EXPECT_EQ(rc, r.kind) << s;
        }
        cst_freetmp(&r);
        return s;
    }

    // build is called by run with a fresh program, so cases share no nodes and can stand in any
    // order.
    struct Case {
        std::function<int(expr &)> build;
        std::string want;
    };
    void run(const std::vector<Case> &cases)
    {
        // EXPECT_EQ lets the remaining cases run after a mismatch; the index in the message counts
        // from 0.
        for (size_t i = 0; i < cases.size(); ++i) {
            expr e;
            EXPECT_EQ(ev(e, cases[i].build(e)), cases[i].want) << "case " << i;
        }
    }
    eval_tab *saved = nullptr;
};

// Compares handler addresses, so a code registered with the wrong function shows up here before
// its results are tested.
TEST_F(Bif, TableHoldsTheLibraryBuiltins)
{
    EXPECT_EQ(evalget(&tab, F_SUM), sum_f);
    EXPECT_EQ(evalget(&tab, F_SIGMA), sigma_f);
    EXPECT_EQ(evalget(&tab, 129), clanam_f);
    // Engine built-ins keep the default handler until the engine adds them.
    EXPECT_EQ(evalget(&tab, 3), evaldef);
    EXPECT_EQ(bifhdl(F_ENTETE), nullptr);
}

TEST_F(Bif, ShowsItWorks)
{
    // fac stays an int up to 12! = 479001600. 13! = 6227020800 is above 2147483647 and becomes a
    // decimal, and 59 ends in error 13.
    run({
        {[](expr &e) { return e.call(F_FAC, {e.I(12)}); }, "int 479001600"},
        {[](expr &e) { return e.call(F_FAC, {e.I(13)}); }, "dec 6227020800"},
        {[](expr &e) { return e.call(F_FAC, {e.I(59)}); }, "err 13 fac"},
        {[](expr &e) {
             // The result has 30 digits and must come out exact, which a double could not give.
             return e.call(F_CNP, {e.I(100), e.I(50)});
         },
         "dec 100891344545564193334812497256"},
        {[](expr &e) {
             // February 2024 has 29 days, so day 31 runs on by two into March.
             return e.call(F_GDATS, {e.I(31), e.I(2), e.I(2024)});
         },
         "date 2024-03-02"},
        {[](expr &e) {
             // The third argument is evaluated again at each step while indcum goes through 1, 2
             // and 3: 2 + 4 + 6 = 12.
             int ind = e.indcum();
             return e.call(F_SIGMA, {e.I(1), e.I(3), e.op(EV_MUL, ind, e.I(2))});
         },
         "int 12"},
    });
}

TEST_F(Bif, Numbers)
{
    // Angles are in degrees by default, so sin(90) is 1. int rounds down and fix toward zero: -2.5
    // gives -3 and -2. ar2 takes decimal halves away from zero, 2.345 to 2.35. abs of the smallest
    // int leaves the int range and turns decimal.
    run({
        {[](expr &e) { return e.call(F_PI, {}); }, "dec 3.14159265358979323846264338328"},
        {[](expr &e) { return e.call(F_SIN, {e.I(90)}); }, "dbl 1"},
        {[](expr &e) { return e.call(F_SIN, {e.F(2E9)}); }, "err 50 sin"},
        {[](expr &e) { return e.call(F_SIN, {e.S("x")}); }, "err 10 "},
        {[](expr &e) { return e.call(F_ASIN, {e.D("1.5")}); }, "err 12 asin"},
        {[](expr &e) { return e.call(F_LOG, {e.I(0)}); }, "err 52 log"},
        {[](expr &e) { return e.call(F_LOG, {e.I(-1)}); }, "err 14 log"},
        {[](expr &e) { return e.call(F_LOG, {e.I(1000)}); }, "dbl 3"},
        {[](expr &e) { return e.call(F_EXP, {e.I(-200)}); }, "dbl 0"},
        {[](expr &e) { return e.call(F_EXP, {e.I(185)}); }, "err 13 exp"},
        {[](expr &e) { return e.call(F_SH, {e.I(185)}); }, "err 13 sh"},
        {[](expr &e) { return e.call(F_SQR, {e.I(-1)}); }, "err 11 "},
        {[](expr &e) { return e.call(F_ACH, {e.D("0.5")}); }, "err 15 ach"},
        {[](expr &e) {
             // The origin has no direction, so it is an error, although the C library's atan2
             // gives 0 for it.
             return e.call(F_ATAN2, {e.I(0), e.I(0)});
         },
         "err 50 atan2"},
        {[](expr &e) {
             return e.call(F_ATAN2, {e.I(1), e.I(1)});
         },
         "dbl 45"},
        // Rounding.
        {[](expr &e) { return e.call(F_INT, {e.F(-2.5)}); }, "int -3"},
        {[](expr &e) { return e.call(F_FIX, {e.F(-2.5)}); }, "int -2"},
        {[](expr &e) { return e.call(F_FIX, {e.F(3E9)}); }, "dbl 3000000000"},
        {[](expr &e) { return e.call(F_INT, {e.F(2147483647.5)}); }, "dbl 2147483647"},
        {[](expr &e) { return e.call(F_INT, {e.D("-2.5")}); }, "int -3"},
        {[](expr &e) { return e.call(F_FIX, {e.D("-2.5")}); }, "int -2"},
        {[](expr &e) { return e.call(F_INT, {e.D("-30000000000.5")}); }, "dec -30000000001"},
        {[](expr &e) { return e.call(F_INT, {e.S("1")}); }, "err 10 int"},
        {[](expr &e) { return e.call(F_SGN, {e.D("-0.1")}); }, "int -1"},
        {[](expr &e) { return e.call(F_ABS, {e.I(INT32_MIN)}); }, "dec 2147483648"},
        {[](expr &e) { return e.call(F_ABS, {e.D("-1.5")}); }, "dec 1.5"},
        {[](expr &e) { return e.call(F_AR2, {e.D("2.345")}); }, "dec 2.35"},
        {[](expr &e) { return e.call(F_AR2, {e.D("-2.345")}); }, "dec -2.35"},
        {[](expr &e) { return e.call(F_AR2, {e.D("-0.005")}); }, "dec -0.01"},
        {[](expr &e) { return e.call(F_AR2, {e.F(-0.005)}); }, "dbl 0"},
        {[](expr &e) { return e.call(F_AR2, {e.F(2.344)}); }, "dbl 2.34"},
        {[](expr &e) {
             // The remainder takes the sign of the first argument: -7 = -3 * 2 - 1.
             return e.call(F_MOD, {e.I(-7), e.I(2)});
         },
         "int -1"},
        {[](expr &e) {
             // A zero divisor is no error: the first argument comes back unchanged, as an int here
             // and as a double in the next case.
             return e.call(F_MOD, {e.I(7), e.I(0)});
         },
         "int 7"},
        {[](expr &e) {
             return e.call(F_MOD, {e.F(7.5), e.F(0.0)});
         },
         "dbl 7.5"},
        {[](expr &e) {
             return e.call(F_MOD, {e.F(7.5), e.I(2)});
         },
         "dbl 1.5"},
        {[](expr &e) {
             return e.call(F_MOD, {e.D("-7.5"), e.I(2)});
         },
         "dec -1.5"},
        {[](expr &e) {
             // The quotient 2147483648 does not fit an int, so a plain C++ remainder would be
             // undefined here; the result has to be 0.
             return e.call(F_MOD, {e.I(INT32_MIN), e.I(-1)});
         },
         "int 0"},
        {[](expr &e) {
             // Text is refused even when it reads as a number.
             return e.call(F_MOD, {e.S("7"), e.I(2)});
         },
         "err 10 mod"},
        {[](expr &e) {
             // arr rounds to the nearest multiple of its second argument: 7 / 2 = 3.5 goes up to
             // 4, and 4 * 2 = 8.
             return e.call(F_ARR, {e.I(7), e.I(2)});
         },
         "dec 8"},
        {[](expr &e) {
             // Halves go away from zero on the negative side too: -3.5 becomes -4, giving -8.
             return e.call(F_ARR, {e.I(-7), e.I(2)});
         },
         "dec -8"},
        {[](expr &e) {
             // 1.24 / 0.05 = 24.8 rounds to 25, and 25 * 0.05 = 1.25.
             return e.call(F_ARR, {e.D("1.24"), e.D("0.05")});
         },
         "dec 1.25"},
        {[](expr &e) {
             return e.call(F_ARR, {e.F(-2.5), e.I(1)});
         },
         "dbl -3"},
        {[](expr &e) {
             // A step of 0 returns the value untouched, so it keeps its int kind where the other
             // int cases turn decimal.
             return e.call(F_ARR, {e.I(5), e.I(0)});
         },
         "int 5"},
        // A quotient of 32 digits or more leaves x as it is.
        {[](expr &e) {
             // 1E40 / 3 has 40 digits before the point, well over the limit.
             return e.call(F_ARR, {e.D("1E40"), e.I(3)});
         },
         "dec 1" + std::string(40, '0')},
        // Combinatorics.
        {[](expr &e) { return e.call(F_FAC, {e.I(0)}); }, "int 1"},
        {[](expr &e) { return e.call(F_FAC, {e.F(2.5)}); }, "err 50 fac"},
        {[](expr &e) { return e.call(F_FAC, {e.I(-1)}); }, "err 50 fac"},
        {[](expr &e) { return e.call(F_FAC, {e.S("3")}); }, "err 10 fac"},
        {[](expr &e) { return e.call(F_FAC, {e.I(20)}); }, "dec 2432902008176640000"},
        {[](expr &e) { return e.call(F_FAC, {e.I(15)}); }, "dec 1307674368000"},
        {[](expr &e) { return e.call(F_FAC, {e.D("14")}); }, "dec 87178291200"},
        {[](expr &e) {
             // Ordered choices of 2 out of 5: 5 * 4 = 20.
             return e.call(F_ANP, {e.I(5), e.I(2)});
         },
         "int 20"},
        {[](expr &e) {
             // 20! / 10! does not fit an int, so the result is a decimal.
             return e.call(F_ANP, {e.I(20), e.I(10)});
         },
         "dec 670442572800"},
        {[](expr &e) {
             // Choosing more than there are is a range error, not 0.
             return e.call(F_CNP, {e.I(5), e.I(7)});
         },
         "err 50 cnp"},
        {[](expr &e) {
             return e.call(F_CNP, {e.I(20), e.I(10)});
         },
         "int 184756"},
        // Beyond the exact integer steps the count is a decimal.
        {[](expr &e) {
             // The result itself would fit an int; the kind follows from the steps on the way, not
             // from the final size.
             return e.call(F_CNP, {e.I(30), e.I(15)});
         },
         "dec 155117520"},
        {[](expr &e) {
             return e.call(F_CNP, {e.I(60), e.I(30)});
         },
         "dec 118264581564861424"},
        {[](expr &e) {
             return e.call(F_CNP, {e.I(5), e.I(0)});
         },
         "int 1"},
        {[](expr &e) {
             // Both counts lose their fraction, 5.9 to 5 and 2.5 to 2, and C(5, 2) = 10. fac
             // differs: it refuses 2.5.
             return e.call(F_CNP, {e.F(5.9), e.D("2.5")});
         },
         "int 10"},
    });
}

// 58 is the largest argument tested that still gives a value, as 59 overflows.
TEST_F(Bif, Factorial58IsADecimal)
{
    expr e;
    val_rec r{};
    ASSERT_EQ(calcul(&r, &e, e.call(F_FAC, {e.I(58)})), K_DEC);
    double d;
    dcbdbl(&d, &r.decimal);
    // The ratio is compared, not the difference: at a size of 1e78 an absolute tolerance of 1e-9
    // would mean nothing.
    EXPECT_NEAR(d / 2.3505613290902208e78, 1.0, 1e-9);
}

// Sets the angle unit through its variable handler: 0 is degrees, 1 radians and 2 grads. The unit
// is global state, so the test has to put it back for the tests that count on degrees.
TEST_F(Bif, AngleUnit)
{
    val_rec v{};
    v.kind = K_INT;
    v.integer = 3;
    val_rec scratch{};
    // 3 is one past the last unit and is refused by value.
    EXPECT_EQ(io_kvlmda(nullptr, nullptr, 0, &v, &scratch), -E_VALUE);
    val_rec half{};
    half.kind = K_DBL;
    half.real = 1.5;
    clrerr();
    // As every variable of the setter table it takes an integer: a double
    // (even a whole one) is of the wrong kind.
    EXPECT_EQ(io_kvlmda(nullptr, nullptr, 0, &half, &scratch), -E_KIND);
    half.real = 1.0;
    EXPECT_EQ(io_kvlmda(nullptr, nullptr, 0, &half, &scratch), -E_KIND);
    // None of the refused settings may have changed the unit.
    EXPECT_EQ(bif_angle, 0);
    v.integer = 1;
    ASSERT_EQ(io_kvlmda(nullptr, nullptr, 0, &v, &scratch), 0);
    expr e;
    // The result is kept as text and compared only after the unit has been reset.
    std::string s = ev(e, e.call(F_SIN, {e.I(90)}));
    v.integer = 2;
    io_kvlmda(nullptr, nullptr, 0, &v, &scratch);
    expr g;
    std::string grads = ev(g, g.call(F_SIN, {g.I(100)}));
    // A null value puts the unit back to 0, which the last check confirms.
    io_kvlmda(nullptr, nullptr, 0, nullptr, nullptr);
    char b[64];
    // Uses the same format as show, so both texts round alike. In radians sin(90) is about 0.894.
    std::snprintf(b, sizeof b, "dbl %.15g", std::sin(90.0));
    EXPECT_EQ(s, b);
    EXPECT_EQ(grads, "dbl 1");
    EXPECT_EQ(bif_angle, 0);
}

TEST_F(Bif, Texts)
{
    // 255 characters is the longest string these functions return; space$(300) is cut to that
    // length as well.
    std::string x255(255, 'x');
    run({
        {[](expr &e) {
             // The number is a start position, not a length: from character 3 to the end is
             // "cdef".
             return e.call(F_RIGHTS, {e.S("abcdef"), e.I(3)});
         },
         "str cdef"},
        {[](expr &e) {
             // Position 0 gives the whole text.
             return e.call(F_RIGHTS, {e.S("abcdef"), e.I(0)});
         },
         "str abcdef"},
        {[](expr &e) {
             return e.call(F_MIDS, {e.S("abcdef"), e.I(2), e.I(3)});
         },
         "str bcd"},
        {[](expr &e) {
             // Unlike right$, mid$ answers an empty text for position 0.
             return e.call(F_MIDS, {e.S("abcdef"), e.I(0), e.I(3)});
         },
         "str "},
        {[](expr &e) {
             // Only two characters are left from position 5, so the length 9 is cut without an
             // error.
             return e.call(F_MIDS, {e.S("abcdef"), e.I(5), e.I(9)});
         },
         "str ef"},
        {[](expr &e) {
             return e.call(F_MIDS, {e.S("abcdef"), e.I(2), e.I(-1)});
         },
         "err 50 mid$"},
        {[](expr &e) {
             // seg$ takes a first and a last position, where mid$ takes a position and a length.
             return e.call(F_SEGS, {e.S("abcdef"), e.I(2), e.I(4)});
         },
         "str bcd"},
        {[](expr &e) {
             // A last position before the first one gives an empty text, not an error.
             return e.call(F_SEGS, {e.S("abcdef"), e.I(4), e.I(2)});
         },
         "str "},
        {[](expr &e) {
             return e.call(F_LEFTS, {e.S("abcdef"), e.I(2)});
         },
         "str ab"},
        {[](expr &e) {
             return e.call(F_LEFTS, {e.S("abc"), e.I(-1)});
         },
         "err 50 left$"},
        // Counts take the integer part of a number; only its range is checked.
        {[](expr &e) {
             return e.call(F_LEFTS, {e.S("abc"), e.D("1.5")});
         },
         "str a"},
        {[](expr &e) {
             // 2.9 becomes 2 and 3.2 becomes 3: three characters from position 2.
             return e.call(F_MIDS, {e.S("abcdef"), e.F(2.9), e.D("3.2")});
         },
         "str bcd"},
        {[](expr &e) { return e.call(F_SPACES, {e.F(-0.5)}); }, "str "},
        {[](expr &e) { return e.call(F_CHRS, {e.D("65.7")}); }, "str A"},
        {[](expr &e) {
             // 3E9 is beyond the int range. The conversion itself fails, so the error carries the
             // name exintg and not left$.
             return e.call(F_LEFTS, {e.S("abc"), e.D("3E9")});
         },
         "err 50 exintg"},
        {[](expr &e) {
             return e.call(F_LEFTS, {e.I(5), e.I(1)});
         },
         "err 10 left$"},
        {[](expr &e) {
             // A date is accepted as text in its eight-digit form 20240302, but a number, as in
             // the case before, is not.
             return e.call(F_LEFTS, {e.T(2024, 3, 2), e.I(4)});
         },
         "str 2024"},
        {[](expr &e) { return e.call(F_VAL, {e.T(2024, 3, 2)}); }, "int 20240302"},
        {[](expr &e) { return e.call(F_VAL, {e.S("12.5")}); }, "dec 12.5"},
        {[](expr &e) {
             return e.call(F_STRINGS, {e.I(3), e.S("ab")});
         },
         "str ababab"},
        {[](expr &e) {
             // A number as second argument is a character code: 65 is "A".
             return e.call(F_STRINGS, {e.I(2), e.I(65)});
         },
         "str AA"},
        {[](expr &e) {
             // A count with a fraction is not cut to 2 as in left$; the string is filled to its
             // full length.
             return e.call(F_STRINGS, {e.F(2.5), e.S("x")});
         },
         "str " + x255},
        {[](expr &e) {
             // A count too large for an int also fills the string, where left$ reports an error.
             return e.call(F_STRINGS, {e.D("1E20"), e.S("x")});
         },
         "str " + x255},
        {[](expr &e) {
             return e.call(F_STRINGS, {e.I(-1), e.S("x")});
         },
         "err 50 string$"},
        {[](expr &e) {
             // Character codes end at 65535, here as in chr$.
             return e.call(F_STRINGS, {e.I(2), e.I(70000)});
         },
         "err 50 string$"},
        {[](expr &e) {
             return e.call(F_STRINGS, {e.I(0), e.S("ab")});
         },
         "str "},
        {[](expr &e) {
             return e.call(F_STRINGS, {e.I(2000000000), e.S("")});
         },
         "str "},
        {[](expr &e) {
             return e.call(F_STRINGS, {e.I(2), e.T(2024, 3, 2)});
         },
         "str 2024030220240302"},
        {[](expr &e) {
             // The search begins at position 2 and so passes over the first "a"; the answer still
             // counts from the start of the text.
             return e.call(F_INSTR, {e.I(2), e.S("abcabc"), e.S("a")});
         },
         "int 4"},
        {[](expr &e) {
             // Start 0 searches from the beginning, and the match at the third character answers
             // 3.
             return e.call(F_INSTR, {e.I(0), e.S("abc"), e.S("c")});
         },
         "int 3"},
        {[](expr &e) {
             return e.call(F_INSTR, {e.I(2), e.S("abc"), e.S("")});
         },
         "int 2"},
        {[](expr &e) {
             return e.call(F_INSTR, {e.I(4), e.S("abc"), e.S("")});
         },
         "int 0"},
        {[](expr &e) {
             return e.call(F_INSTR, {e.I(-1), e.S("abc"), e.S("")});
         },
         "err 50 instr"},
        {[](expr &e) { return e.call(F_LEN, {e.S("abc")}); }, "int 3"},
        {[](expr &e) { return e.call(F_LEN, {e.I(3)}); }, "err 10 len"},
        {[](expr &e) { return e.call(F_ASCII, {e.S("")}); }, "int 0"},
        {[](expr &e) { return e.call(F_ASCII, {e.S("A")}); }, "int 65"},
        {[](expr &e) { return e.call(F_CHRS, {e.I(66)}); }, "str B"},
        {[](expr &e) { return e.call(F_CHRS, {e.I(0)}); }, "str "},
        {[](expr &e) { return e.call(F_CHRS, {e.I(65536)}); }, "err 50 chr$"},
        {[](expr &e) { return e.call(F_LEN, {e.call(F_SPACES, {e.I(300)})}); }, "int 255"},
        {[](expr &e) { return e.call(F_SPACES, {e.I(-1)}); }, "err 50 space$"},
        {[](expr &e) { return e.call(F_NUMS, {e.D("12.50")}); }, "str 12.5"},
        {[](expr &e) { return e.call(F_TOUPPER, {e.S("abC1")}); }, "str ABC1"},
        {[](expr &e) { return e.call(F_TOLOWER, {e.S("AbC1")}); }, "str abc1"},
        {[](expr &e) {
             return e.call(F_PAT, {e.S("abc"), e.S("a*")});
         },
         "int 1"},
        {[](expr &e) {
             // The same match with word 1 of the call set to 1 answers the opposite.
             return e.call(F_PAT, {e.S("abc"), e.S("a*")}, 1);
         },
         "int 0"},
        {[](expr &e) {
             return e.call(F_PAT, {e.S("abc"), e.I(1)});
         },
         "err 10 pat"},
        {[](expr &e) {
             // Mode 4 removes all the blanks, the inner ones too.
             return e.call(F_VIREBLC, {e.S("  a  b  "), e.I(4)});
         },
         "str ab"},
        {[](expr &e) {
             // Mode 2 strips both ends and leaves the blanks between the letters.
             return e.call(F_VIREBLC, {e.S("  a  b  "), e.I(2)});
         },
         "str a  b"},
        {[](expr &e) {
             return e.call(F_VIREBLC, {e.S("a"), e.I(6)});
         },
         "err 50 vireblc"},
        {[](expr &e) {
             // "b" becomes "x" by position. "c" has no counterpart in the shorter list and becomes
             // "x" as well.
             return e.call(F_CTRANS, {e.S("abcb"), e.S("bc"), e.S("x")});
         },
         "str axx"},
        {[](expr &e) {
             return e.call(F_CTRANS, {e.S("abcb"), e.S("c"), e.S("")});
         },
         "str abb"},
        // Two arguments only come from damaged objects: the one-argument form.
        {[](expr &e) {
             return e.call(F_CTRANS, {e.S("ab"), e.S("a")});
         },
         "str ab"},
    });
}

TEST_F(Bif, DateArgumentRule)
{
    // Day numbers count from 1600-01-01 as 0, so nday of the next day is 1 and nday$(1) leads back
    // to it. In dayn Monday is 1.
    run({
        {[](expr &e) {
             // Month 13 of 2023 is January 2024, and day 0 is the day before its first:
             // 2023-12-31.
             return e.call(F_GDATS, {e.I(0), e.I(13), e.I(2023)});
         },
         "date 2023-12-31"},
        {[](expr &e) {
             // All three at 0 make the zero date; the carrying of days and months does not apply.
             return e.call(F_GDATS, {e.I(0), e.I(0), e.I(0)});
         },
         "date 0000-00-00"},
        {[](expr &e) {
             // A date is given as one argument or as three numbers; two are refused.
             return e.call(F_GDATS, {e.I(1), e.I(2)});
         },
         "err 10 gdat$"},
        {[](expr &e) { return e.call(F_GDATS, {e.I(1)}); }, "err 10 gdat$"},
        {[](expr &e) {
             // Month 0 is December 2023, so month -12 lies twelve months earlier, in December
             // 2022.
             return e.call(F_GDATS, {e.I(1), e.I(-12), e.I(2024)});
         },
         "date 2022-12-01"},
        {[](expr &e) {
             // January has 31 days, so day 40 is 40 - 31 = 9 February.
             return e.call(F_GDATS, {e.I(40), e.I(1), e.I(2024)});
         },
         "date 2024-02-09"},
        {[](expr &e) {
             // Year 99 is read as 1999, and month 13 then carries into January 2000.
             return e.call(F_GDATS, {e.I(1), e.I(13), e.I(99)});
         },
         "date 2000-01-01"},
        {[](expr &e) {
             // One year before the first one accepted: dates start in 1600.
             return e.call(F_GDATS, {e.I(1), e.I(1), e.I(1599)});
         },
         "err 56 gdat$"},
        {[](expr &e) {
             // Each number passes alone, but the carry leads to 1 January 10000, beyond the last
             // year.
             return e.call(F_GDATS, {e.I(32), e.I(12), e.I(9999)});
         },
         "err 56 gdat$"},
        {[](expr &e) { return e.call(F_GDATS, {e.S("20240302")}); }, "date 2024-03-02"},
        {[](expr &e) { return e.call(F_YEAR, {e.T(2024, 3, 2)}); }, "int 2024"},
        {[](expr &e) { return e.call(F_MONTH, {e.S("20240302")}); }, "int 3"},
        {[](expr &e) {
             // The parts are made into a date first: 31 February is 2 March, so the day is 2.
             return e.call(F_DAY, {e.I(31), e.I(2), e.I(2024)});
         },
         "int 2"},
        {[](expr &e) { return e.call(F_DAYN, {e.T(2024, 3, 4)}); }, "int 1"},
        {[](expr &e) { return e.call(F_WEEK, {e.T(2024, 1, 1)}); }, "int 1"},
        {[](expr &e) { return e.call(F_EOMONTH, {e.T(2024, 2, 10)}); }, "date 2024-02-29"},
        {[](expr &e) {
             // The day is held to the end of the target month, not carried over: 31 January plus
             // one month is 29 February.
             return e.call(F_ADDMONTH, {e.T(2024, 1, 31), e.I(1)});
         },
         "date 2024-02-29"},
        {[](expr &e) {
             // The date may also come as three numbers before the count: 13 months after January
             // 2024 is February 2025, with 28 days.
             return e.call(F_ADDMONTH, {e.I(31), e.I(1), e.I(2024), e.I(13)});
         },
         "date 2025-02-28"},
        {[](expr &e) {
             return e.call(F_AWEEK, {e.I(1), e.I(2024)});
         },
         "date 2024-01-01"},
        {[](expr &e) { return e.call(F_NDAY, {e.T(1600, 1, 2)}); }, "int 1"},
        {[](expr &e) { return e.call(F_NDAY, {e.I(5)}); }, "err 10 nday"},
        {[](expr &e) { return e.call(F_NDAYS, {e.I(1)}); }, "date 1600-01-02"},
        {[](expr &e) { return e.call(F_NDAYS, {e.I(-1)}); }, "err 56 nday$"},
        {[](expr &e) { return e.call(F_NDAYS, {e.I(DT_MAX)}); }, "err 56 nday$"},
    });
}

TEST_F(Bif, WeekdayAndMonthNames)
{
    // The expected names are read from the loaded messages, so the cases hold whatever the
    // language's spelling is. Weekday messages start at 1 with Sunday.
    std::string sunday = getmes_buf(0, 1, 1), monday = getmes_buf(0, 1, 2);
    std::string january = getmes_buf(0, 0, 1), december = getmes_buf(0, 0, 12);
    // Without these checks, missing messages would make both sides of a comparison empty and the
    // cases would pass.
    ASSERT_FALSE(sunday.empty());
    ASSERT_FALSE(january.empty());
    // Numbers outside the week or year wrap round: day -6 is 1 modulo 7, Monday, month 13 is
    // January and month 0 December.
    run({
        {[](expr &e) { return e.call(F_DAYS, {e.I(0)}); }, "str " + sunday},
        {[](expr &e) { return e.call(F_DAYS, {e.I(-6)}); }, "str " + monday},
        {[](expr &e) { return e.call(F_DAYS, {e.T(2024, 3, 4)}); }, "str " + monday},
        {[](expr &e) {
             // The same three-number form as in gdat$: 3 March 2024 was a Sunday.
             return e.call(F_DAYS, {e.I(3), e.I(3), e.I(2024)});
         },
         "str " + sunday},
        {[](expr &e) { return e.call(F_MONTHS, {e.I(13)}); }, "str " + january},
        {[](expr &e) { return e.call(F_MONTHS, {e.I(0)}); }, "str " + december},
        {[](expr &e) { return e.call(F_MONTHS, {e.S("20241201")}); }, "str " + december},
        {[](expr &e) {
             return e.call(F_MONTHS, {e.I(1), e.I(2)});
         },
         "err 10 month$"},
    });
}

// Arrays of class "V" for the aggregates.
class BifAgg : public Bif {
protected:
    void SetUp() override
    {
        // The base class goes first, so the table is installed and the errors are cleared before
        // the variables are made.
        Bif::SetUp();
        mk("A", K_INT, {5, 3, 3}, 1);
        mk("E", K_INT, {}, 1);
        mk("S", K_WSTR, {}, 1, 3);
        // M is made without lower bounds, so its indexes start at 0: M(0..1, 0..2), with 10 i + j
        // in each element.
        int sizes[] = {2, 3};
        ASSERT_EQ(varcreate(langfix::cls_v, "M", K_INT, 0, sizes, nullptr, 2, nullptr), 0);
        var_desc *m = varneed(langfix::cls_v, "M");
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j) {
                int16_t idx[2] = {static_cast<int16_t>(i), static_cast<int16_t>(j)};
                val_rec v{};
                langfix::setint(&v, 10 * i + j);
                ASSERT_EQ(varput(m, idx, 2, &v), 0);
            }
        clrerr();
    }
    void TearDown() override
    {
        // K is listed because the Sigma test creates it while it runs. Names that were not created
        // are passed over by the lookup, so one list serves all the tests.
        for (const char *n : {"A", "E", "S", "M", "K"})
            if (var_desc *d = nullptr; varlookup(langfix::cls_v, n, &d) == 1)
                vardelete(d);
        clrerr();
        Bif::TearDown();
    }
    // Creates a one-dimensional array. Without values it has three elements that are left as
    // created; otherwise the values fill it from index lower upward.
    void mk(const char *name, int kind, std::vector<int> vals, int lower, int len = 0)
    {
        int size = vals.empty() ? 3 : static_cast<int>(vals.size());
        int lowers[] = {lower};
        ASSERT_EQ(varcreate(langfix::cls_v, name, kind, len, &size, lowers, 1, nullptr), 0);
        var_desc *d = varneed(langfix::cls_v, name);
        for (size_t i = 0; i < vals.size(); ++i) {
            int16_t idx = static_cast<int16_t>(lower + i);
            val_rec v{};
            langfix::setint(&v, vals[i]);
            ASSERT_EQ(varput(d, &idx, 1, &v), 0);
        }
    }
};

TEST_F(BifAgg, ListsAndRanges)
{
    // A holds 5, 3, 3 at indexes 1 to 3. An empty range starts from the neutral value of each
    // function: the largest int for min, the smallest for max, 0 for sum and 1 for prd. avg and
    // var have none and report error 53.
    run({
        {[](expr &e) {
             // One decimal among the ints makes the sum a decimal.
             return e.call(F_SUM, {e.I(1), e.D("2.5"), e.I(3)});
         },
         "dec 6.5"},
        {[](expr &e) { return e.call(F_SUM, {e.V("A")}); }, "int 11"},
        {[](expr &e) { return e.call(F_SUM, {e.V("A", {e.I(2)}, {e.I(3)})}); }, "int 6"},
        {[](expr &e) {
             // With a single dimension and no end list, the second index acts as the end: A(2) +
             // A(3) = 6.
             return e.call(F_SUM, {e.V("A", {e.I(2), e.I(3)})});
         },
         "int 6"},
        {[](expr &e) { return e.call(F_SUM, {e.V("A", {e.I(1)})}); }, "int 5"},
        {[](expr &e) {
             // The array and the plain value are walked as one list: 5 * 3 * 3 * 2 = 90.
             return e.call(F_PRD, {e.V("A"), e.I(2)});
         },
         "int 90"},
        {[](expr &e) {
             return e.call(F_MIN, {e.V("A"), e.I(4)});
         },
         "int 3"},
        {[](expr &e) {
             // The largest value is the int 5, yet the double in the list makes the result a
             // double.
             return e.call(F_MAX, {e.V("A"), e.F(4.5)});
         },
         "dbl 5"},
        {[](expr &e) {
             return e.call(F_MIN, {e.S("b"), e.S("a"), e.S("c")});
         },
         "str a"},
        {[](expr &e) {
             return e.call(F_MIN, {e.S("b"), e.I(1)});
         },
         "err 50 min"},
        {[](expr &e) {
             return e.call(F_MAX, {e.T(2024, 1, 1), e.I(1)});
         },
         "err 50 max"},
        {[](expr &e) {
             // Text against a double fails with another code than text against an int, and without
             // a function name.
             return e.call(F_MIN, {e.S("b"), e.F(1)});
         },
         "err 10 "},
        {[](expr &e) {
             return e.call(F_AVG, {e.I(1), e.I(2)});
         },
         "dec 1.5"},
        {[](expr &e) {
             // The mean is 2 and the squares sum to 2. Dividing by the count 2 gives 1; dividing
             // by the count less one would give 2.
             return e.call(F_VAR, {e.I(1), e.I(3)});
         },
         "int 1"},
        // Empty ranges take the declared kind.
        {[](expr &e) { return e.call(F_MIN, {e.V("A", {e.I(3)}, {e.I(2)})}); }, "int 2147483647"},
        {[](expr &e) { return e.call(F_MAX, {e.V("A", {e.I(3)}, {e.I(2)})}); }, "int -2147483648"},
        {[](expr &e) { return e.call(F_SUM, {e.V("A", {e.I(3)}, {e.I(2)})}); }, "int 0"},
        {[](expr &e) { return e.call(F_PRD, {e.V("A", {e.I(3)}, {e.I(2)})}); }, "int 1"},
        {[](expr &e) { return e.call(F_AVG, {e.V("A", {e.I(3)}, {e.I(2)})}); }, "err 53 avg"},
        {[](expr &e) { return e.call(F_VAR, {e.V("A", {e.I(3)}, {e.I(2)})}); }, "err 53 var"},
        // find and uni.
        {[](expr &e) {
             // The answer is the position in the walk, counted from 1, of the first match; the
             // second 3 does not matter.
             return e.call(F_FIND, {e.I(3), e.V("A")});
         },
         "int 2"},
        {[](expr &e) {
             return e.call(F_FIND, {e.I(4), e.V("A")});
         },
         "int 0"},
        {[](expr &e) {
             // Values are compared across kinds, so the decimal 5 finds the int 5.
             return e.call(F_FIND, {e.D("5"), e.V("A")});
         },
         "int 1"},
        {[](expr &e) {
             // uni answers the position of the first value that was seen before, here the third,
             // and 0 when all differ.
             return e.call(F_UNI, {e.I(1), e.I(2), e.I(1)});
         },
         "int 3"},
        {[](expr &e) {
             return e.call(F_UNI, {e.I(1), e.I(2), e.I(3)});
         },
         "int 0"},
        {[](expr &e) { return e.call(F_UNI, {e.V("A")}); }, "int 3"},
        {[](expr &e) {
             return e.call(F_UNI, {e.S("x"), e.S("y"), e.S("x")});
         },
         "int 3"},
        // Loads and the data model's built-ins answer their kind as well.
        {[](expr &e) { return e.V("A", {e.I(1)}); }, "int 5"},
        {[](expr &e) { return e.call(F_TYPE, {e.V("A")}); }, "int 4"},
        {[](expr &e) { return e.call(F_DIM, {e.V("A")}); }, "int 3"},
        // Errors of an element stop the walk.
        {[](expr &e) {
             // The error keeps the name of the inner function, log, and is not renamed by sum.
             return e.call(F_SUM, {e.I(1), e.call(F_LOG, {e.I(0)})});
         },
         "err 52 log"},
        {[](expr &e) { return e.call(F_SUM, {e.V("A", {e.I(9)})}); }, "err 8 A(9)"},
    });
}

TEST_F(BifAgg, FirstIndexVariesFastest)
{
    // M(i, j) = 10 i + j; find's positions show the visiting order.
    run({
        {[](expr &e) { return e.call(F_SUM, {e.V("M")}); }, "int 36"},
        {[](expr &e) {
             // The walk goes M(0,0), M(1,0), M(0,1) and so on, that is 0, 10, 1, 11, 2, 12, so 10
             // comes second.
             return e.call(F_FIND, {e.I(10), e.V("M")});
         },
         "int 2"},
        {[](expr &e) {
             // 1 is M(0,1), the third one visited; with the last index fastest it would be second.
             return e.call(F_FIND, {e.I(1), e.V("M")});
         },
         "int 3"},
        {[](expr &e) {
             // Rows 0 to 1 and columns 1 to 2: 1 + 11 + 2 + 12 = 26.
             return e.call(F_SUM, {e.V("M", {e.I(0), e.I(1)}, {e.I(1), e.I(2)})});
         },
         "int 26"},
        // An empty end node keeps the start of its dimension.
        {[](expr &e) {
             // Only column 1 is left in the second dimension: 1 + 11 = 12.
             return e.call(F_SUM, {e.V("M", {e.I(0), e.I(1)}, {e.I(1), e.node(0)})});
         },
         "int 12"},
    });
}

TEST_F(BifAgg, Sigma)
{
    // Makes class V the one where unknown variables are created, so that K below lands where
    // TearDown looks for it. The call after the cases resets it.
    clscreset(langfix::cls_v);
    run({
        {[](expr &e) {
             // A start above the end runs no step and gives 0.
             return e.call(F_SIGMA, {e.I(3), e.I(1), e.I(7)});
         },
         "int 0"},
        {[](expr &e) {
             return e.call(F_SIGMA, {e.I(1), e.I(4), e.indcum()});
         },
         "int 10"},
        {[](expr &e) {
             return e.call(F_SIGMA, {e.I(1), e.I(2), e.D("0.5")});
         },
         "dec 1"},
        {[](expr &e) {
             // The bounds lose their fractions, 1.5 to 1 and 3.9 to 3, so the sum is 1 + 2 + 3.
             return e.call(F_SIGMA, {e.D("1.5"), e.F(3.9), e.indcum()});
         },
         "int 6"},
        {[](expr &e) {
             return e.call(F_SIGMA, {e.D("3E9"), e.I(2), e.I(1)});
         },
         "err 50 exintg"},
        {[](expr &e) {
             // The one step is at the largest int, whose successor does not fit an int; the
             // expected answer is error 13.
             return e.call(F_SIGMA, {e.I(INT32_MAX), e.I(INT32_MAX), e.I(1)});
         },
         "err 13 sigma"},
        // A counter variable, created as a decimal.
        {[](expr &e) {
             // The four-argument form names its counter in the third place and sums the fourth: 1
             // + 2 + 3 = 6.
             return e.call(F_SIGMA, {e.I(1), e.I(3), e.V("K"), e.V("K")});
         },
         "dec 6"},
        // Nested sums share indcum but not the loop's counter.
        {[](expr &e) {
             // The inner sum gives 1 each time. If it moved the outer counter, the outer loop
             // would not add up to exactly three steps.
             return e.call(F_SIGMA, {e.I(1), e.I(3), e.call(F_SIGMA, {e.I(1), e.I(1), e.I(1)})});
         },
         "int 3"},
    });
    clscreset(0);
    // Must hold after the sums that ended in an error too.
    EXPECT_EQ(*sigma_cell(), 1);
}

TEST_F(Bif, ArchiveQueries)
{
    run({
        {[](expr &e) {
             return e.call(F_FILEXIST, {e.S(""), e.S("NOWHERE"), e.S("")});
         },
         "int 0"},
        {[](expr &e) {
             // An unknown query number is refused, and the error names the object asked about, not
             // the function.
             return e.call(F_QTXINFO, {e.S(""), e.S(""), e.S("OBJ"), e.I(21)});
         },
         "err 50 OBJ"},
        {[](expr &e) {
             return e.call(F_FILEXIST, {e.S(""), e.S(""), e.I(1)});
         },
         "err 10 filexist"},
        {[](expr &e) {
             // filexist answers 0 for a host it cannot reach, while qtxinfo below reports an error
             // for the same host.
             return e.call(F_FILEXIST, {e.S("far"), e.S("APP"), e.S("OBJ")});
         },
         "int 0"},
    });
    // A host whose file service cannot be reached: the channel's error.
    expr e;
    std::string r = ev(e, e.call(F_QTXINFO, {e.S("far"), e.S("APP"), e.S("OBJ"), e.I(0)}));
    // Only the prefix is checked, because the code and name depend on how the channel fails.
    EXPECT_EQ(r.rfind("err ", 0), 0u) << r;
}

TEST_F(Bif, DamagedCallsFailCleanly)
{
    expr e;
    // A missing argument and an argument chain that loops back on itself.
    EXPECT_EQ(ev(e, e.call(F_MOD, {e.I(1)})), "err 26 mod");
    int a = e.I(1);
    int c = e.call(F_SUM, {a});
    // The only argument now names itself as the next one. The walk must end with an error and not
    // run for ever.
    e.at(a)->w[5] = static_cast<uint16_t>(a);
    EXPECT_EQ(ev(e, c), "err 26 arrwalk");
}

} // namespace

namespace {

TEST_F(BifAgg, UniGrowsItsSideTable)
{
    expr e;
    std::vector<int> args;
    // 37 and 120 have no common factor, so k * 37 modulo 120 goes through 0 to 119 once each, in
    // mixed order.
    for (int k = 0; k < 120; ++k)
        args.push_back(e.I((k * 37) % 120)); // 120 distinct values
    // 77 is already among them, so argument 121 is the first repetition.
    args.push_back(e.I(77));
    // Linked by hand, since call takes its arguments as a fixed list in the source; word 2 of the
    // call gets the count 121.
    for (size_t k = 0; k + 1 < args.size(); ++k)
        e.at(args[k])->w[5] = static_cast<uint16_t>(args[k + 1]);
    int call = e.node(F_UNI, 0, static_cast<int>(args.size()), args[0]);
    EXPECT_EQ(ev(e, call), "int 121");
}

TEST_F(Bif, StringResultsWithoutMemory)
{
    expr e;
    int c = e.call(F_SPACES, {e.I(3)});
    val_rec r{};
    // Set only after the program has been built, so that the failing allocation is the one made by
    // calcul. The call with 0 ends the failures.
    kvg_failat(1);
    EXPECT_EQ(calcul(&r, &e, c), -E_NOMEM);
    kvg_failat(0);
    EXPECT_EQ(r.text, nullptr);
    clrerr();
    // A result that already has its string reuses it.
    ASSERT_EQ(calcul(&r, &e, c), K_STR);
    // r is passed on without being freed: the next result must land in the same string, 40 times
    // "ab" being 80 characters.
    wvar_str *w = r.text;
    ASSERT_EQ(calcul(&r, &e, e.call(F_STRINGS, {e.I(40), e.S("ab")})), K_STR);
    EXPECT_EQ(r.text, w);
    EXPECT_EQ(wvarstr_len(r.text), 80);
    cst_freetmp(&r);
    // A repetition longer than any string is refused before anything is made.
    EXPECT_EQ(ev(e, e.call(F_STRINGS, {e.I(2000000000), e.S("ab")})), "err 31 string$");
}

TEST_F(Bif, ListCollectors)
{
    expr e;
    int call = e.call(F_SUM, {e.S("ab"), e.I(7), e.S("cde")});
    char16_t buf[600] = {};
    uint8_t be[32] = {};
    lst_col = {buf, be, 100, 10, 0};
    val_rec r{};
    // Walks the same argument list with a given collector, starting from a fresh accumulator and
    // context, and leaves the accumulator in r. lst_col is global, so it is set again before a
    // walk that needs other limits.
    auto walk = [&](agg_elem each) {
        val_rec acc{};
        agg_ctx ctx{};
        int kind = 0;
        int w = arrwalk(&e, e.at(call)->w[3], each, &acc, &ctx, &kind);
        r = acc;
        return w;
    };
    EXPECT_EQ(walk(lstcount), 3);
    EXPECT_EQ(r.integer, 3);
    EXPECT_EQ(lst_col.longest, 3);
    walk(lstlines);
    // The int 7 in the list adds no line; each text is preceded by a line break.
    EXPECT_EQ(std::u16string(buf), u"\nab\ncde");
    EXPECT_EQ(lst_col.items, 8);
    // Room for 4 characters: "ab" takes two and "cde" is cut to "cd". At two bytes each, high byte
    // first, that is 8 bytes with the letters at odd positions.
    lst_col = {buf, be, 4, 10, 0};
    walk(lstbe16);
    EXPECT_EQ(r.integer, 8); // "ab" and "cd": the room ran out
    EXPECT_EQ(be[1], 'a');
    EXPECT_EQ(be[7], 'd');
    // Wiped because the comparisons read up to the first zero, and text from the earlier walk
    // would run on.
    std::fill(std::begin(buf), std::end(buf), 0);
    lst_col = {buf, be, 100, 2, 0};
    walk(lstslot);
    EXPECT_EQ(std::u16string(buf), u"ab");
    // Slots lie 256 characters apart, so the second text starts there; buf, with 600, has room for
    // both.
    EXPECT_EQ(std::u16string(buf + 256), u"cde");
    lst_col = {buf, be, 100, 10, 0};
    walk(lstint);
    EXPECT_EQ(buf[1], 7);
    // The walks over mixed kinds, and the one that ran out of room, may not leave an error behind.
    EXPECT_EQ(errfirst(), 0);
}

} // namespace

namespace {

TEST_F(BifAgg, ServerTable)
{
    ASSERT_EQ(fsrini(), 0);
    // Replaces the table installed by SetUp and must be undone before the test ends. Double
    // constants from F cannot be used here, as their node was registered in tab only.
    eval_tab *outer = evalset(&eval_server);
    run({
        {[](expr &e) {
             return e.call(F_SUM, {e.I(1), e.I(2)});
         },
         "int 3"},
        // The servers load no variables, so array ranges fail there too.
        {[](expr &e) { return e.call(F_SUM, {e.V("A")}); }, "err 4 309"},
        {[](expr &e) {
             // The constant 2 is added once per step, three times in all; sigma works here
             // although pi is refused.
             return e.call(F_SIGMA, {e.I(1), e.I(3), e.I(2)});
         },
         "int 6"},
        {[](expr &e) { return e.call(F_PI, {}); }, "err 4 1"},
    });
    evalset(outer);
}

} // namespace
