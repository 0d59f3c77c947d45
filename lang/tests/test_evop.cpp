// Operators: expressions built in a compiled program in memory and
// evaluated through the engine's table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/evop.h"
#include "runtime/date.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// Test codes take the two highest numbers below EVAL_NCODE. evalreg binds them to lddbl and
// counted in SetUpTestSuite, so a node built with either is evaluated through the same table as
// the real operators.
constexpr int DBL_NODE = EVAL_NCODE - 2;   // test-only node: a double constant
constexpr int COUNT_NODE = EVAL_NCODE - 1; // test-only node: counts its evaluations

// A DBL_NODE carries an index into this vector, not the double itself. Nothing here clears it
// between tests, so an index stored in a node stays good for the node's whole life.
std::vector<double> dbls;
int evaluated = 0;

int lddbl(val_rec *res, prg_obj *, prg_node *n)
{
    res->kind = K_DBL;
    res->real = dbls[n->w[2]];
    return K_DBL;
}

// Yields the integer 1 whatever its operands, so the operator under test sees an ordinary true
// value and the counter alone tells whether this node was reached.
int counted(val_rec *res, prg_obj *, prg_node *)
{
    ++evaluated;
    cst_setint(res, 1);
    return K_INT;
}

eval_tab tab;

// A compiled program to build expressions in.
struct expr {
    prg_obj o{};
    // gtest's ASSERT macros cannot be used in a constructor, so a failed cobjinit is recorded and
    // the test goes on.
    expr() { EXPECT_EQ(cobjinit(&o, 0), 0); }
    ~expr() { prg_free(&o); }
    // Each builder returns the number addexp gave its node; op takes such numbers as operands and
    // calcul takes one as the top. The constant is stored through stfint, and the node refers to
    // it by what stfint returned.
    int I(int32_t v) { return addexp(&o, N_LDINT, stfint(&o, v), 0, 0, 0, 0); }
    // Starting from text lets a case give a whole number the decimal kind: D("3.0") and I(3) are
    // different operands, yet 2 raised to either must show an integer 8.
    int D(const char *text)
    {
        dec_num d{};
        EXPECT_EQ(strdcb(&d, text), 0) << text;
        return addexp(&o, N_LDDCB, stfdcb(&o, &d), 0, 0, 0, 0);
    }
    int F(double v)
    {
        dbls.push_back(v);
        // After the push the new value sits at size minus one. That index is addexp's third
        // argument and comes back as word 2, where lddbl reads it.
        return addexp(&o, DBL_NODE, static_cast<int>(dbls.size() - 1), 0, 0, 0, 0);
    }
    int S(const char *text) { return addexp(&o, N_LDSTU, stfutf8(&o, text), 0, 0, 0, 0); }
    int op(int code, int a, int b = 0) { return addexp(&o, code, 0, a, b, 0, 0); }
    int T(int y, int m, int d)
    {
        // The day number is stored as a plain integer constant; the N_LDDATE code is what makes it
        // load as a date, which is why 1=date can be refused while date-date works.
        day_num n = 0;
        EXPECT_EQ(dt_make(&n, y, m, d, 0), 0);
        return addexp(&o, N_LDDATE, stfint(&o, n), 0, 0, 0, 0);
    }
};

// "int 1024", "dec 0.5", "dbl 4", "str ab", or "err 53 name".
std::string show(int r, const val_rec &v)
{
    // A negative result is minus the error number: -53 with the text "0^-n" shows as "err 53
    // 0^-n". The blank stays when the error has no text, so expected strings such as "err 10 "
    // must end in a space.
    if (r < 0) {
        char b[256];
        return "err " + std::to_string(-r) + " " + errname(b);
    }
    char b[128];
    switch (v.kind) {
    case K_INT: return "int " + std::to_string(v.integer);
    case K_DEC: dcbstr(&v.decimal, b, 100); return std::string("dec ") + b;
    // Fifteen significant digits hide rounding in the last bits, so a power that comes out a hair
    // off 4 still shows as "dbl 4". pow_outcome below prints the exact bits instead.
    case K_DBL: std::snprintf(b, sizeof b, "%.15g", v.real); return std::string("dbl ") + b;
    case K_STR: {
        std::string s = "str ";
        // A null text shows as an empty string. The cast narrows each 16-bit unit to one char,
        // which is enough for the ASCII texts used in these tests.
        for (const char16_t *p = wvarstr_text(v.text); p && *p; ++p)
            s += static_cast<char>(*p);
        return s;
    }
    default: return "kind " + std::to_string(v.kind);
    }
}

// The handler table is filled once for the suite, installed before each test and swapped back
// after it, so a test can evaluate the two extra nodes without leaving them installed for code
// outside the fixture.
class Evop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Ini_malloc(65536, 2);
        // The standard handlers go in first, and the two test nodes are then added to the filled
        // table.
        evalini_std(&tab);
        evalreg(&tab, DBL_NODE, lddbl);
        evalreg(&tab, COUNT_NODE, counted);
    }
    void SetUp() override
    {
        saved = evalset(&tab);
        clrerr();
        evaluated = 0;
    }
    void TearDown() override { evalset(saved); }

    // Evaluates the top node built by make and shows the outcome.
    std::string run(const std::function<int(expr &)> &make)
    {
        expr e;
        int top = make(e);
        // Building the expression may itself record an error; clearing here ties the text that
        // show prints to the evaluation.
        clrerr();
        val_rec v{};
        int r = calcul(&v, &e.o, top);
        if (r >= 0) {
            EXPECT_EQ(r, v.kind); // handlers return the kind
        }
        // show reads the string held by v, so it has to run before cst_freetmp releases it; s is
        // an independent copy. The release is also what allows LocalStringsFreed to demand that
        // memory use returns to its starting figure.
        std::string s = show(r, v);
        cst_freetmp(&v);
        return s;
    }

    eval_tab *saved = nullptr;
};

// One row of a table test: make builds the expression in a fresh program and returns its top node,
// and want is the exact text show must give, kind included.
struct op_case {
    const char *what;
    std::function<int(expr &)> make;
    std::string want;
};

// Results keep the narrowest fitting kind: 2^31 is one above INT32_MAX and turns decimal, while
// -2^3 stays an integer. Too large is error 13 and too small is integer 0, for doubles too:
// 2.0^300 is refused although an IEEE double could hold it.
TEST_F(Evop, Power)
{
    // A fractional exponent is split at its floor: -2.5 gives -3 and 0.5, so 4^-2.5 is 1/64 times
    // 2, or 0.03125. A negative base needs a whole exponent, hence error 50 for -8^(1/3), while
    // 3000000001.0 is whole and odd, so -1 keeps its sign.
    const op_case cases[] = {
        {"2^10", [](expr &e) { return e.op(EV_POW, e.I(2), e.I(10)); }, "int 1024"},
        {"2^31", [](expr &e) { return e.op(EV_POW2, e.I(2), e.I(31)); }, "dec 2147483648"},
        {"2^-1", [](expr &e) { return e.op(EV_POW, e.I(2), e.I(-1)); }, "dec 0.5"},
        {"2.0^2", [](expr &e) { return e.op(EV_POW, e.F(2.0), e.I(2)); }, "dbl 4"},
        {"4^0.5", [](expr &e) { return e.op(EV_POW, e.I(4), e.F(0.5)); }, "dbl 2"},
        {"-8^(1/3)", [](expr &e) { return e.op(EV_POW, e.I(-8), e.F(1.0 / 3)); }, "err 50 "},
        {"-2^3", [](expr &e) { return e.op(EV_POW, e.I(-2), e.I(3)); }, "int -8"},
        {"-2^31", [](expr &e) { return e.op(EV_POW, e.I(-2), e.I(31)); }, "dec -2147483648"},
        {"0^0", [](expr &e) { return e.op(EV_POW, e.I(0), e.I(0)); }, "err 50 0^0"},
        {"0^-2", [](expr &e) { return e.op(EV_POW, e.I(0), e.I(-2)); }, "err 53 0^-n"},
        {"0^2.5", [](expr &e) { return e.op(EV_POW, e.I(0), e.D("2.5")); }, "int 0"},
        {"10^-200", [](expr &e) { return e.op(EV_POW, e.I(10), e.I(-200)); }, "int 0"},
        {"10^200", [](expr &e) { return e.op(EV_POW, e.I(10), e.I(200)); }, "err 13 "},
        {"1E35^2", [](expr &e) { return e.op(EV_POW, e.D("1E35"), e.I(2)); }, "dec 1" + std::string(70, '0')},
        {"1.5^2", [](expr &e) { return e.op(EV_POW, e.D("1.5"), e.I(2)); }, "dec 2.25"},
        {"4^-2.5 (floor -3)", [](expr &e) { return e.op(EV_POW, e.I(4), e.D("-2.5")); }, "dbl 0.03125"},
        {"2^3.0 dec", [](expr &e) { return e.op(EV_POW, e.I(2), e.D("3.0")); }, "int 8"},
        {"2^5E9 dec", [](expr &e) { return e.op(EV_POW, e.I(2), e.D("5E9")); }, "err 13 "},
        {"2^-5E9 dec", [](expr &e) { return e.op(EV_POW, e.I(2), e.D("-5E9")); }, "int 0"},
        {"1^5E9 dec", [](expr &e) { return e.op(EV_POW, e.I(1), e.D("5E9")); }, "dbl 1"},
        {"-1^3000000001", [](expr &e) { return e.op(EV_POW, e.I(-1), e.F(3000000001.0)); }, "dbl -1"},
        {"-1^-3000000001", [](expr &e) { return e.op(EV_POW, e.I(-1), e.F(-3000000001.0)); }, "dbl -1"},
        {"2.0^-1", [](expr &e) { return e.op(EV_POW, e.F(2.0), e.I(-1)); }, "dbl 0.5"},
        {"-2.0^3", [](expr &e) { return e.op(EV_POW, e.F(-2.0), e.I(3)); }, "dbl -8"},
        {"2.0^300", [](expr &e) { return e.op(EV_POW, e.F(2.0), e.I(300)); }, "err 13 "},
        {"2.0^-300", [](expr &e) { return e.op(EV_POW, e.F(2.0), e.I(-300)); }, "int 0"},
        {"1E-50^-2", [](expr &e) { return e.op(EV_POW, e.F(1E-50), e.I(-2)); }, "err 13 "},
        {"string base", [](expr &e) { return e.op(EV_POW, e.S("a"), e.I(2)); }, "err 10 "},
        {"string exponent", [](expr &e) { return e.op(EV_POW, e.I(2), e.S("a")); }, "err 10 "},
        {"exponent error", [](expr &e) { return e.op(EV_POW, e.I(2), e.op(EV_DIV, e.I(1), e.I(0))); },
         "err 53 "},
    };
    for (const op_case &c : cases)
        EXPECT_EQ(run(c.make), c.want) << c.what;
}

TEST_F(Evop, PowerUnderflowLeavesNoError)
{
    EXPECT_EQ(run([](expr &e) { return e.op(EV_POW, e.I(10), e.I(-200)); }), "int 0");
    // run clears the errors before it evaluates, so whatever errfirst reports here was left by the
    // power. Turning the underflow into 0 must also withdraw any error raised on the way.
    EXPECT_EQ(errfirst(), 0);
}

TEST_F(Evop, UnaryMinusAndNot)
{
    // Negating INT32_MIN gives 2147483648, which no 32-bit integer holds, so the result moves to
    // decimal. A decimal zero stays unsigned, and not accepts any of the three number kinds but
    // refuses a string with error 10.
    const op_case cases[] = {
        {"-5", [](expr &e) { return e.op(EV_NEG, e.I(5)); }, "int -5"},
        {"-(-2147483648)", [](expr &e) { return e.op(EV_NEG, e.I(INT32_MIN)); }, "dec 2147483648"},
        {"-1.5", [](expr &e) { return e.op(EV_NEG, e.D("1.5")); }, "dec -1.5"},
        {"-0 dec", [](expr &e) { return e.op(EV_NEG, e.D("0")); }, "dec 0"},
        {"-2.5 dbl", [](expr &e) { return e.op(EV_NEG, e.F(2.5)); }, "dbl -2.5"},
        {"-\"a\"", [](expr &e) { return e.op(EV_NEG, e.S("a")); }, "err 10 "},
        {"not 0.0", [](expr &e) { return e.op(EV_NOT, e.F(0.0)); }, "int 1"},
        {"not 0 dec", [](expr &e) { return e.op(EV_NOT, e.D("0")); }, "int 1"},
        {"not 7", [](expr &e) { return e.op(EV_NOT, e.I(7)); }, "int 0"},
        {"not \"a\"", [](expr &e) { return e.op(EV_NOT, e.S("a")); }, "err 10 "},
        {"-0.0 = 0.0", [](expr &e) { return e.op(EV_EQ, e.op(EV_NEG, e.F(0.0)), e.F(0.0)); }, "int 1"},
    };
    for (const op_case &c : cases)
        EXPECT_EQ(run(c.make), c.want) << c.what;

    // The last row above cannot show the sign of zero, because -0.0 and 0.0 compare equal. The
    // value is therefore evaluated directly and its sign bit tested, after the kind check has made
    // sure that real is the member in use.
    expr e;
    int top = e.op(EV_NEG, e.F(0.0));
    val_rec v{};
    ASSERT_EQ(calcul(&v, &e.o, top), K_DBL);
    EXPECT_TRUE(std::signbit(v.real));
}

// Leaving the 32-bit range is treated differently by operator: 2147483647+1 is error 13, whereas
// 2147483647-(-1) gives the decimal 2147483648 and 65536*65536 the decimal 4294967296. Integer
// division that does not come out even, such as 7/2, also gives a decimal.
TEST_F(Evop, ArithmeticAndComparison)
{
    // The double rows bracket the tolerance: 1E10 against 1E10+5 is a relative gap of 5E-10 and
    // counts as equal, 1 against 1.000000002 is 2E-9 and does not. The date difference is 29
    // because February 2024 has a leap day. A text that is no full date gives error 10, one with
    // month 13 error 56.
    const op_case cases[] = {
        {"7/2", [](expr &e) { return e.op(EV_DIV, e.I(7), e.I(2)); }, "dec 3.5"},
        {"1/0", [](expr &e) { return e.op(EV_DIV, e.I(1), e.I(0)); }, "err 53 "},
        {"(1/0)+1", [](expr &e) { return e.op(EV_ADD, e.op(EV_DIV, e.I(1), e.I(0)), e.I(1)); }, "err 53 "},
        {"2147483647-(-1)", [](expr &e) { return e.op(EV_SUB, e.I(INT32_MAX), e.I(-1)); }, "dec 2147483648"},
        {"6*7", [](expr &e) { return e.op(EV_MUL, e.I(6), e.I(7)); }, "int 42"},
        {"\"ab\"+\"cd\"", [](expr &e) { return e.op(EV_ADD, e.S("ab"), e.S("cd")); }, "str abcd"},
        {"1+\"a\"", [](expr &e) { return e.op(EV_ADD, e.I(1), e.S("a")); }, "err 10 "},
        {"1>2", [](expr &e) { return e.op(EV_GT, e.I(1), e.I(2)); }, "int 0"},
        {"1>=1", [](expr &e) { return e.op(EV_GE, e.I(1), e.I(1)); }, "int 1"},
        {"1<2", [](expr &e) { return e.op(EV_LT, e.I(1), e.I(2)); }, "int 1"},
        {"2<=1", [](expr &e) { return e.op(EV_LE, e.I(2), e.I(1)); }, "int 0"},
        {"1=1.0", [](expr &e) { return e.op(EV_EQ, e.I(1), e.D("1.0")); }, "int 1"},
        {"1<>1", [](expr &e) { return e.op(EV_NE, e.I(1), e.I(1)); }, "int 0"},
        {"\"a\"=\"a\"", [](expr &e) { return e.op(EV_EQ, e.S("a"), e.S("a")); }, "int 1"},
        {"\"a\"<\"b\"", [](expr &e) { return e.op(EV_LT, e.S("a"), e.S("b")); }, "int 1"},
        {"1=\"a\"", [](expr &e) { return e.op(EV_EQ, e.I(1), e.S("a")); }, "err 10 "},
        // Across kinds: a text meets a date as a date, doubles compare with
        // their tolerance, a prefix is the smaller text.
        {"\"20240101\"=date", [](expr &e) { return e.op(EV_EQ, e.S("20240101"), e.T(2024, 1, 1)); }, "int 1"},
        {"date<\"20240102\"", [](expr &e) { return e.op(EV_LT, e.T(2024, 1, 1), e.S("20240102")); }, "int 1"},
        {"\"2024\"=date", [](expr &e) { return e.op(EV_EQ, e.S("2024"), e.T(2024, 1, 1)); }, "err 10 "},
        {"\"20241301\"=date", [](expr &e) { return e.op(EV_EQ, e.S("20241301"), e.T(2024, 1, 1)); },
         "err 56 "},
        {"1=date", [](expr &e) { return e.op(EV_EQ, e.I(1), e.T(2024, 1, 1)); }, "err 10 "},
        {"date-date", [](expr &e) { return e.op(EV_SUB, e.T(2024, 3, 1), e.T(2024, 2, 1)); }, "int 29"},
        {"date+1>date",
         [](expr &e) { return e.op(EV_GT, e.op(EV_ADD, e.T(2024, 1, 1), e.I(1)), e.T(2024, 1, 1)); },
         "int 1"},
        {"1E10=1E10+5", [](expr &e) { return e.op(EV_EQ, e.F(1E10), e.F(1E10 + 5)); }, "int 1"},
        {"1<1.000000002", [](expr &e) { return e.op(EV_LT, e.I(1), e.F(1.000000002)); }, "int 1"},
        {"1.5 dec>1.4 dbl", [](expr &e) { return e.op(EV_GT, e.D("1.5"), e.F(1.4)); }, "int 1"},
        {"\"AB\"<\"ABC\"", [](expr &e) { return e.op(EV_LT, e.S("AB"), e.S("ABC")); }, "int 1"},
        {"2147483647+1", [](expr &e) { return e.op(EV_ADD, e.I(INT32_MAX), e.I(1)); }, "err 13 "},
        {"65536*65536", [](expr &e) { return e.op(EV_MUL, e.I(65536), e.I(65536)); }, "dec 4294967296"},
    };
    for (const op_case &c : cases)
        EXPECT_EQ(run(c.make), c.want) << c.what;
}

TEST_F(Evop, LogicShortCircuit)
{
    // The operand 1/0 serves as a trap: had it been evaluated, the row would show error 53. Xor
    // needs both sides, so there the error must appear. Operands count by truth, not value: 1 xor
    // 2.5 is true against true and gives 0.
    const op_case cases[] = {
        {"0 and 1/0", [](expr &e) { return e.op(EV_AND, e.I(0), e.op(EV_DIV, e.I(1), e.I(0))); }, "int 0"},
        {"1 or 1/0", [](expr &e) { return e.op(EV_OR, e.I(1), e.op(EV_DIV, e.I(1), e.I(0))); }, "int 1"},
        {"1 xor 1/0", [](expr &e) { return e.op(EV_XOR, e.I(1), e.op(EV_DIV, e.I(1), e.I(0))); }, "err 53 "},
        {"1 xor 0", [](expr &e) { return e.op(EV_XOR, e.I(1), e.I(0)); }, "int 1"},
        {"1 xor 2.5", [](expr &e) { return e.op(EV_XOR, e.I(1), e.D("2.5")); }, "int 0"},
        {"0 or 0.5", [](expr &e) { return e.op(EV_OR, e.I(0), e.D("0.5")); }, "int 1"},
        {"0.0 or 0", [](expr &e) { return e.op(EV_OR, e.F(0.0), e.I(0)); }, "int 0"},
        {"1 and 3", [](expr &e) { return e.op(EV_AND, e.I(1), e.I(3)); }, "int 1"},
        {"1 and 0.0", [](expr &e) { return e.op(EV_AND, e.I(1), e.F(0.0)); }, "int 0"},
        {"\"a\" or 1", [](expr &e) { return e.op(EV_OR, e.S("a"), e.I(1)); }, "err 10 "},
        {"0 or \"a\"", [](expr &e) { return e.op(EV_OR, e.I(0), e.S("a")); }, "err 10 "},
        {"0 xor \"a\"", [](expr &e) { return e.op(EV_XOR, e.I(0), e.S("a")); }, "err 10 "},
    };
    for (const op_case &c : cases)
        EXPECT_EQ(run(c.make), c.want) << c.what;

    // The right operand is evaluated only when it decides.
    auto count = [&](int code, int left) {
        // SetUp resets the counter once per test, but this helper runs six times within one, so it
        // has to start from zero itself.
        evaluated = 0;
        run([&](expr &e) { return e.op(code, e.I(left), e.op(COUNT_NODE, 0)); });
        return evaluated;
    };
    EXPECT_EQ(count(EV_AND, 0), 0);
    EXPECT_EQ(count(EV_AND, 1), 1);
    EXPECT_EQ(count(EV_OR, 1), 0);
    EXPECT_EQ(count(EV_OR, 0), 1);
    // Xor has no deciding left value, so the right side is evaluated once for 1 as well as for 0.
    EXPECT_EQ(count(EV_XOR, 1), 1);
    EXPECT_EQ(count(EV_XOR, 0), 1);
}

// A failing right operand frees the string it made; so does a success.
TEST_F(Evop, LocalStringsFreed)
{
    // In the first row two strings are already loaded when 1/0 fails, so the error path must
    // release both "ab" and "x". The last row fails on the string's kind instead, after both
    // operands were evaluated.
    const op_case cases[] = {
        {"\"ab\" < (\"x\"+(1/0))",
         [](expr &e) { return e.op(EV_LT, e.S("ab"), e.op(EV_ADD, e.S("x"), e.op(EV_DIV, e.I(1), e.I(0)))); },
         "err 53 "},
        {"\"ab\" + \"c\"", [](expr &e) { return e.op(EV_ADD, e.S("ab"), e.S("c")); }, "str abc"},
        {"1 xor (\"a\"=\"a\")", [](expr &e) { return e.op(EV_XOR, e.I(1), e.op(EV_EQ, e.S("a"), e.S("a"))); },
         "int 0"},
        {"2 ^ \"x\"", [](expr &e) { return e.op(EV_POW, e.I(2), e.S("x")); }, "err 10 "},
    };
    for (const op_case &c : cases) {
        run(c.make); // first use may set up lasting structures
        // The figure is taken after a warm-up run and before an identical second one. run destroys
        // its program and frees its result, so any difference is memory the evaluation kept.
        uint64_t before = kvg_used();
        EXPECT_EQ(run(c.make), c.want) << c.what;
        EXPECT_EQ(kvg_used(), before) << c.what;
    }
}

} // namespace

namespace {

// v is a reference on purpose: in pow_outcome(x1, valpow(&x1, &y1)) the call has finished by the
// time the body reads x1. A copy could be made before the call, since C++ leaves the order of
// arguments open. Doubles print with %a, so one differing bit is a mismatch.
std::string pow_outcome(val_rec &v, int r)
{
    char b[256] = {};
    if (r < 0)
        return "err " + std::to_string(-r) + " " + errname(b);
    switch (v.kind) {
    case K_INT: return "int " + std::to_string(v.integer);
    case K_DEC: dcbstr(&v.decimal, b, 40); return "dec " + std::string(b);
    case K_DBL: std::snprintf(b, sizeof b, "%a", v.real); return "dbl " + std::string(b);
    default: return "kind " + std::to_string(v.kind);
    }
}

} // namespace

// The power's short cuts (64-bit integer powers, small decimal exponents
// split without decimal arithmetic) against the general computation, over
// a million random pairs: same result, error and value.
TEST(EvopPower, ShortCutsMatchTheGeneralComputation)
{
    // The fixed seed repeats the same pairs on each run, so a reported mismatch can be reproduced.
    std::mt19937_64 rng(109);
    // The values sit near limits: 46340 is the largest integer whose square fits 32 bits, and
    // 65536^4 is 2^64, just past a 64-bit integer. 0, 1 and -1 cover the bases whose powers stay
    // small for huge exponents.
    const int32_t ints[] = {0,   1,  -1,   2,     -2,    3,       7,         10,
                            -10, 99, 1000, 46340, 65536, 3037000, INT32_MAX, INT32_MIN};
    auto random_dec = [&](dec_num *d) {
        char t[64];
        // point runs from 0 to digits. When it equals digits the loop does not reach it and the
        // text has no point; 0 gives a text such as ".25". With sign, point and terminator the
        // longest text is 23 characters, well inside t.
        int digits = 1 + static_cast<int>(rng() % 20), point = static_cast<int>(rng() % (digits + 1));
        int k = 0;
        if (rng() % 2)
            t[k++] = '-';
        for (int i = 0; i < digits; ++i) {
            if (i == point)
                t[k++] = '.';
            t[k++] = static_cast<char>('0' + rng() % 10);
        }
        t[k] = 0;
        strdcb(d, t);
    };
    auto random_val = [&](val_rec *v, bool exponent) {
        *v = val_rec{};
        switch (rng() % 4) {
        case 0:
        case 1:
            v->kind = K_INT;
            // The test reads as (exponent && coin) ? small : listed. Half the integer exponents
            // fall in -40 to 40, where many results stay in range; a base is taken from the list
            // without drawing the coin.
            v->integer = exponent && rng() % 2 ? static_cast<int32_t>(rng() % 81) - 40
                                               : ints[rng() % (sizeof ints / sizeof ints[0])];
            break;
        case 2:
            v->kind = K_DEC;
            random_dec(&v->decimal);
            break;
        default:
            v->kind = K_DBL;
            // The numerator runs from -10000 to 10000. Eighths are exact in binary and reach 1250
            // either way; thousandths are mostly inexact and reach 10.
            v->real = (static_cast<double>(rng() % 20001) - 10000) / (rng() % 2 ? 8 : 1000);
            break;
        }
    };
#ifdef KVL_SANITIZED
    const int N = 50000;
#else
    const int N = 1000000;
#endif
    for (int i = 0; i < N; ++i) {
        val_rec x, y;
        random_val(&x, false);
        random_val(&y, true);
        // The power leaves its result in the first operand, so each computation gets its own
        // copies. The untouched x and y remain for the failure message.
        val_rec x1 = x, y1 = y, x2 = x, y2 = y;
        clrerr();
        std::string fast = pow_outcome(x1, valpow(&x1, &y1));
        // Cleared again so that an error text left by the short cut cannot be mistaken for one
        // from the general computation.
        clrerr();
        std::string general = pow_outcome(x2, valpow_general(&x2, &y2));
        ASSERT_EQ(fast, general) << pow_outcome(x, 0) << " ^ " << pow_outcome(y, 0);
    }
}
