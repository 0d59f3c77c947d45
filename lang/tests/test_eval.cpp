// Evaluator core: tables, the table in force, calcul and its checked forms,
// evaluation through the server table, the depth bound and the node list.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <random>
#include <utility>

#include <cmath>
#include <string>
#include <vector>

#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/evop.h"
#include "lang/kw.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// Codes run from 0 to EVAL_NCODE - 1. The last one stays without a handler for
// DefaultHandlerNamesTheCode, so the test node takes the one before it.
constexpr int DBL_NODE = EVAL_NCODE - 2; // test-only node: a double constant
// Nodes hold 16-bit words, so a node made by expr::F carries an index into this list in w[2]
// instead of the double.
std::vector<double> dbls;

int lddbl(val_rec *res, prg_obj *, prg_node *n)
{
    res->kind = K_DBL;
    res->real = dbls[n->w[2]];
    return K_DBL;
}

// Owns one program and builds its expressions bottom up. Each builder returns the number of the
// node it added, counted from 1, so calls nest: op(EV_ADD, I(1), I(2)) adds two leaves and then
// the sum. Leaves store their constant in a table and its index in w[2]; op puts its first operand
// in w[3], with 0 for none.
struct expr {
    prg_obj o{};
    expr() { EXPECT_EQ(cobjinit(&o, 0), 0); }
    ~expr() { prg_free(&o); }
    int I(int32_t v) { return addexp(&o, N_LDINT, stfint(&o, v), 0, 0, 0, 0); }
    int D(const dec_num &d) { return addexp(&o, N_LDDCB, stfdcb(&o, &d), 0, 0, 0, 0); }
    int D(const char *text)
    {
        dec_num d{};
        EXPECT_EQ(strdcb(&d, text), 0);
        return D(d);
    }
    int F(double v)
    {
        dbls.push_back(v);
        return addexp(&o, DBL_NODE, static_cast<int>(dbls.size() - 1), 0, 0, 0, 0);
    }
    int S(const char *text) { return addexp(&o, N_LDSTU, stfutf8(&o, text), 0, 0, 0, 0); }
    int op(int code, int a = 0, int b = 0) { return addexp(&o, code, 0, a, b, 0, 0); }
    int count() const { return o.t_exp.count; }
};

// Joins the return and the error name, as in "-26 calcul". When the name is empty the blank
// remains, hence expected strings such as "-53 ".
std::string errs(int r)
{
    char b[256];
    return std::to_string(r) + " " + errname(b);
}

eval_tab tab;

class Eval : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Ini_malloc(65536, 2);
        evalini_std(&tab);
        evalreg(&tab, DBL_NODE, lddbl);
        fsrini();
    }
    void SetUp() override
    {
        // evalset returns the table it replaces, which TearDown puts back; a test may therefore
        // leave another table, or none, in force.
        saved = evalset(&tab);
        clrerr();
    }
    void TearDown() override
    {
        evalset(saved);
        // Failed evaluations must unwind the depth count too, otherwise each one would shorten the
        // nesting left to later tests.
        EXPECT_EQ(evaldepth(), 0);
    }
    eval_tab *saved = nullptr;
};

TEST_F(Eval, NodeNumberBounds)
{
    expr e;
    e.I(5);
    e.I(9);
    val_rec v{};
    EXPECT_EQ(errs(calcul(&v, &e.o, 0)), "-26 calcul");
    clrerr();
    EXPECT_EQ(errs(calcul(&v, &e.o, e.count() + 1)), "-26 calcul");
    clrerr();
    ASSERT_GE(calcul(&v, &e.o, e.count()), 0);
    EXPECT_EQ(v.integer, 9);
    clrerr();
    EXPECT_EQ(errs(evafsr(&v, &e.o, 0)), "-26 evafsr");
}

// calcul answers the kind of what it evaluated, whatever the handler.
TEST_F(Eval, CalculGivesTheKind)
{
    expr e;
    int dte = addexp(&e.o, N_LDDATE, stfint(&e.o, 154923), 0, 0, 0, 0);
    struct {
        int node;
        int kind;
    } cases[] = {
        {e.I(5), K_INT},
        {e.D("1.5"), K_DEC},
        {e.S("ab"), K_STR},
        {dte, K_DATE},
        {e.op(N_SUB, 0), K_INT},
        {e.F(2.5), K_DBL},
        {e.op(EV_ADD, e.I(1), e.I(2)), K_INT},
    };
    // op leaves w[2] at 0 and N_SUB takes its operand from there, so the link to the integer node
    // is set by hand.
    prg_exp(&e.o, cases[4].node)->w[2] = static_cast<uint16_t>(cases[0].node);
    for (auto &c : cases) {
        val_rec v{};
        clrerr();
        EXPECT_EQ(calcul(&v, &e.o, c.node), c.kind) << c.node;
        EXPECT_EQ(v.kind, c.kind) << c.node;
        cst_freetmp(&v);
    }
    val_rec v{};
    EXPECT_EQ(evafsr(&v, &e.o, cases[2].node), K_STR);
    cst_freetmp(&v);
}

TEST_F(Eval, DefaultHandlerNamesTheCode)
{
    expr e;
    // The error name is the code as text. EVAL_NCODE - 1 is 384, so 400 and 65535 lie past the
    // table and still have to get the default answer.
    struct {
        int code;
        const char *want;
    } cases[] = {{F_ENTETE, "-4 69"},        {F_AND, "-4 60"}, {113, "-4 113"},    {0, "-4 0"},
                 {EVAL_NCODE - 1, "-4 384"}, {400, "-4 400"},  {65535, "-4 65535"}};
    for (auto &c : cases) {
        int n = e.op(c.code);
        val_rec v{};
        clrerr();
        EXPECT_EQ(errs(calcul(&v, &e.o, n)), c.want);
    }
    // No table in force: every code is unsupported.
    int n = e.I(1);
    evalset(nullptr);
    val_rec v{};
    clrerr();
    EXPECT_EQ(errs(calcul(&v, &e.o, n)), "-4 302");
}

// The engine's table holds a handler for exactly the built-ins that the
// definitions give to a family of this library.
TEST_F(Eval, EngineBuiltinsFollowTheirFamilies)
{
    for (int code = 1; code <= KVL_FUNC_MAX; ++code) {
        kvl_family f = kvl_funcfamily(code);
        bool shared = f == kvl_family::num || f == kvl_family::str || f == kvl_family::date ||
                      f == kvl_family::agg || f == kvl_family::qtx || f == kvl_family::cst ||
                      f == kvl_family::var || f == kvl_family::cls;
        // The table and bifhdl are held to the same rule, so a built-in added to one of these
        // families fails here until both know its handler.
        EXPECT_EQ(tab.h[code] != evaldef, shared) << kwname(KW_FUNC, code) << " " << code;
        EXPECT_EQ(bifhdl(code) != nullptr, shared) << code;
    }
}

TEST_F(Eval, TablesHoldTheirHandlers)
{
    // The engine's shared part: operators and loads, the logical keywords
    // and numbers without a keyword left to the default handler.
    for (int code = EV_NEG; code <= EV_NE; ++code)
        EXPECT_NE(tab.h[code], evaldef) << code;
    for (int code : {N_LDINT, N_LDDCB, N_LDSTR, N_LDDATE, N_VAR, N_SYSVAR, N_SUB, N_IDENT, N_LDSTU})
        EXPECT_NE(tab.h[code], evaldef);
    // 113, 135, 141 and 142: function numbers without a keyword.
    for (int code : std::initializer_list<int>{F_AND, F_OR, F_XOR, F_NOT, F_ENTETE, 113, 135, 141, 142, 0,
                                               KVL_FUNC_MAX + 1, N_KEYTEST, N_FIELD, N_CALL})
        EXPECT_EQ(tab.h[code], evaldef) << code;
    EXPECT_EQ(tab.h[EV_POW], tab.h[EV_POW2]);

    // The server's table: no string constant N_LDSTR, no variables,
    // sub-expressions or identifiers.
    for (int code = EV_NEG; code <= EV_NE; ++code)
        EXPECT_EQ(eval_server.h[code], tab.h[code]);
    for (int code : {N_LDINT, N_LDDCB, N_LDDATE, N_LDSTU})
        EXPECT_EQ(eval_server.h[code], tab.h[code]);
    for (int code : std::initializer_list<int>{N_LDSTR, N_VAR, N_SYSVAR, N_SUB, N_IDENT, F_PI, F_DATES, F_RND,
                                               F_TYPE, F_DIM, F_FILEXIST, F_QTXINFO, F_CLANAM})
        EXPECT_EQ(eval_server.h[code], evaldef) << code;
    for (int code :
         {F_TIME,    F_TIMES,   F_INT,   F_ABS,   F_AR2,     F_LEN,      F_VAL,   F_ASCII, F_YEAR,
          F_MONTH,   F_DAY,     F_NDAY,  F_DAYN,  F_NUMS,    F_SPACES,   F_CHRS,  F_NDAYS, F_DAYS,
          F_MONTHS,  F_STRINGS, F_INSTR, F_LEFTS, F_RIGHTS,  F_MIDS,     F_SEGS,  F_GDATS, F_PAT,
          F_MIN,     F_MAX,     F_SUM,   F_PRD,   F_AVG,     F_VAR,      F_UNI,   F_SIGMA, F_VIREBLC,
          F_TOUPPER, F_TOLOWER, F_FIND,  F_WEEK,  F_EOMONTH, F_ADDMONTH, F_AWEEK, F_CTRANS}) {
        EXPECT_NE(eval_server.h[code], evaldef) << code;
        EXPECT_EQ(eval_server.h[code], bifhdl(code)) << code;
    }
    // The engine's table has every shared built-in the library gives.
    int shared = 0;
    for (int code = 1; code <= 146; ++code)
        shared += tab.h[code] != evaldef;
    // The total is fixed, so adding or removing a shared built-in in this range means changing it
    // here.
    EXPECT_EQ(shared, 80);

    evalini_proc();
    for (eval_fn h : eval_process.h)
        EXPECT_EQ(h, evaldef);

    EXPECT_EQ(evalreg(&tab, EVAL_NCODE, lddbl), nullptr);
    EXPECT_EQ(evalreg(&tab, -1, lddbl), nullptr);
    EXPECT_EQ(evalget(&tab, EVAL_NCODE), evaldef);
}

TEST_F(Eval, RangeCheck)
{
    expr e;
    // The first field is the exponent: 41 is refused and 40 accepted. At the small end -41 is no
    // error but becomes the integer 0, while -40 stays decimal. Doubles have their limit between
    // 9.9E79 and 1E80 on both signs, and NaN is refused like an overflow.
    dec_num big{41, 1, 1, {1}}, edge{40, 1, 1, {99}}, tiny{-41, 1, 1, {5}}, small{-40, 0, 1, {5}};
    struct {
        int node;
        std::string want;
    } cases[] = {
        {e.F(1E80), "-13 "},  {e.F(-1E80), "-13 "},  {e.F(NAN), "-13 "},
        {e.F(9.9E79), "305"}, {e.F(-9.9E79), "305"}, {e.D(big), "-13 "},
        {e.D(edge), "303"},   {e.D(tiny), "302"},    {e.D(small), "303"},
    };
    for (auto &c : cases) {
        val_rec v{};
        clrerr();
        int r = calcchk(&v, &e.o, c.node);
        EXPECT_EQ(r < 0 ? errs(r) : std::to_string(r), c.want) << c.node;
        if (r == K_INT) {
            EXPECT_EQ(v.kind, K_INT);
            EXPECT_EQ(v.integer, 0);
        }
    }
}

TEST_F(Eval, CalcintNeedsAWholeNumber)
{
    expr e;
    // Conversion must be exact: -7.5 fails, 7.0 passes, and 2147483648 is one more than an int32_t
    // holds. A string is read as a number first. The division by zero keeps its own error instead
    // of getting exintg's.
    struct {
        int node;
        std::string want;
    } cases[] = {
        {e.D("2.5"), "-50 exintg"},
        {e.F(7.0), "7"},
        {e.F(-7.5), "-50 exintg"},
        {e.D("-12"), "-12"},
        {e.F(3E9), "-50 exintg"},
        {e.D("2147483648"), "-50 exintg"},
        {e.S("42"), "42"},
        {e.S("4.2"), "-50 exintg"},
        {e.op(EV_DIV, e.I(1), e.I(0)), "-53 "},
    };
    for (auto &c : cases) {
        int32_t x = -1;
        clrerr();
        int r = calcint(&e.o, c.node, &x);
        EXPECT_EQ(r < 0 ? errs(r) : std::to_string(x), c.want) << c.node;
        if (r < 0) {
            EXPECT_EQ(x, -1);
        }
    }
}

// Handler of N_CALL in the server table for the nesting test: evaluates
// its operand through evafsr and notes the table in force afterwards.
eval_tab *seen_after_inner = nullptr;
int nested(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = evafsr(res, p, n->w[3]);
    seen_after_inner = evalcur();
    return r;
}

TEST_F(Eval, ServerTable)
{
    expr e;
    // The engine's table is in force, yet evafsr must refuse what only that table supports. In the
    // fourth case the error comes from the operand and names its code, 310, not the addition's.
    struct {
        int node;
        std::string want;
    } cases[] = {
        {addexp(&e.o, N_LDSTR, stfutf8(&e.o, "x"), 0, 0, 0, 0), "-4 306"},
        {e.op(N_VAR), "-4 309"},
        {e.op(N_SUB, e.I(1)), "-4 312"},
        {e.op(EV_ADD, e.I(1), e.op(N_SYSVAR)), "-4 310"},
        {e.op(EV_MUL, e.I(6), e.I(7)), "42"},
        {e.S("abc"), "abc"},
    };
    for (auto &c : cases) {
        val_rec v{};
        clrerr();
        int r = evafsr(&v, &e.o, c.node);
        std::string got = r < 0             ? errs(r)
                          : v.kind == K_INT ? std::to_string(v.integer)
                                            : std::string(v.text->text, v.text->text + v.text->length);
        EXPECT_EQ(got, c.want) << c.node;
        EXPECT_EQ(evalcur(), &tab);
        cst_freetmp(&v);
    }

    // Nested evafsr keeps the server table for the outer call.
    eval_fn old = fsr_setcall(nested);
    int inner = e.I(8);
    int outer = e.op(N_CALL, inner);
    val_rec v{};
    seen_after_inner = nullptr;
    EXPECT_GE(evafsr(&v, &e.o, outer), 0);
    EXPECT_EQ(v.integer, 8);
    EXPECT_EQ(seen_after_inner, &eval_server);
    EXPECT_EQ(evalcur(), &tab);
    // The engine's table has no process call.
    clrerr();
    EXPECT_EQ(errs(calcul(&v, &e.o, outer)), "-4 350");
    EXPECT_EQ(fsr_setcall(old), nested);
    EXPECT_EQ(eval_server.h[N_CALL], evaldef);
}

TEST_F(Eval, CyclicGraphIsRefused)
{
    expr e;
    // A node whose operand is itself.
    int self = e.op(EV_ADD, 0, 0);
    // A node's number is known only once it is added, so a circle is closed by patching the
    // operand afterwards.
    prg_exp(&e.o, self)->w[3] = static_cast<uint16_t>(self);
    // Two nodes naming each other, through a sub-expression.
    int a = e.op(EV_NEG, 0);
    // EV_NEG reads its operand from w[3] and N_SUB from w[2], which is why the two links go to
    // different words.
    int b = e.op(N_SUB);
    prg_exp(&e.o, a)->w[3] = static_cast<uint16_t>(b);
    prg_exp(&e.o, b)->w[2] = static_cast<uint16_t>(a);
    for (int n : {self, a}) {
        val_rec v{};
        clrerr();
        EXPECT_EQ(errs(calcul(&v, &e.o, n)), "-26 calcul");
        EXPECT_EQ(evaldepth(), 0);
    }
    int srv = e.op(EV_NEG, 0);
    prg_exp(&e.o, srv)->w[3] = static_cast<uint16_t>(srv);
    val_rec v{};
    clrerr();
    EXPECT_EQ(errs(evafsr(&v, &e.o, srv)), "-26 calcul");
    EXPECT_EQ(evalcur(), &tab);
}

// Nesting is bounded; a left-deep chain of operators is no nesting: a sum
// of as many terms as a program can hold works, while operands nested on
// the right and a left spine that runs in a circle stop at the bound.
TEST_F(Eval, DepthBoundAndLongLeftChains)
{
    expr e;
    int n = e.I(1);
    // Each pass nests the old tree as the right operand, giving EVAL_MAXDEPTH levels of ones that
    // add up to EVAL_MAXDEPTH. The single addition after the check goes one level too deep.
    for (int i = 0; i < EVAL_MAXDEPTH - 1; ++i)
        n = e.op(EV_ADD, e.I(1), n);
    val_rec v{};
    ASSERT_EQ(calcul(&v, &e.o, n), K_INT);
    EXPECT_EQ(v.integer, EVAL_MAXDEPTH);
    n = e.op(EV_ADD, e.I(1), n);
    clrerr();
    EXPECT_EQ(errs(calcul(&v, &e.o, n)), "-26 calcul");

    expr big;
    int one = big.I(1), half = big.D("0.5");
    int sum = one, dsum = half;
    // Every third step subtracts: of 29999 steps 9999 subtract and 20000 add, so the result is 1 +
    // 20000 - 9999 = 10002.
    for (int i = 1; i < 30000; ++i)
        sum = big.op(i % 3 ? EV_ADD : EV_SUB, sum, one);
    // One start value and 29999 additions of 0.5 make 15000, which stays decimal although it is
    // whole. With the integer chain this program holds 60000 nodes, within what a 16-bit node
    // number can name.
    for (int i = 1; i < 30000; ++i)
        dsum = big.op(EV_ADD, dsum, half);
    clrerr();
    ASSERT_EQ(calcul(&v, &big.o, sum), K_INT) << errs(-errlast());
    EXPECT_EQ(v.integer, 10002);
    ASSERT_EQ(calcul(&v, &big.o, dsum), K_DEC);
    char t[64];
    ASSERT_EQ(dcbstr(&v.decimal, t, 40), 0);
    EXPECT_STREQ(t, "15000");
    // A chain ending in a comparison, and an error half way up.
    expr c;
    int x = c.I(2);
    for (int i = 0; i < 5000; ++i)
        x = c.op(EV_MUL, x, c.I(1));
    int cmp = c.op(EV_EQ, x, c.I(2));
    ASSERT_EQ(calcul(&v, &c.o, cmp), K_INT);
    EXPECT_EQ(v.integer, 1);
    int bad = c.op(EV_DIV, x, c.I(0));
    for (int i = 0; i < 3000; ++i)
        bad = c.op(EV_ADD, bad, c.I(1));
    clrerr();
    EXPECT_EQ(errs(calcul(&v, &c.o, bad)), "-53 ");
    // Left operands running in a circle.
    int loop = c.op(EV_ADD, 0, c.I(1));
    prg_exp(&c.o, loop)->w[3] = static_cast<uint16_t>(loop);
    clrerr();
    EXPECT_EQ(errs(calcul(&v, &c.o, loop)), "-26 calcul");
    // Evaluating b goes to a and back to b, both times by the left operand. Such steps run in a
    // loop without nesting, so the length of the chain needs a limit as well as the depth.
    int a = c.op(EV_SUB, 0, c.I(1)), b = c.op(EV_ADD, a, c.I(1));
    prg_exp(&c.o, a)->w[3] = static_cast<uint16_t>(b);
    clrerr();
    EXPECT_EQ(errs(calcul(&v, &c.o, b)), "-26 calcul");
    EXPECT_EQ(evaldepth(), 0);
}

// The short cuts of the evaluator (integer steps without value operations,
// left chains in a loop, kept operand strings) give what the handlers give
// one node at a time: the same table with every handler behind a wrapper
// takes none of them.  Random expressions, compared by return, error,
// kind and value.
namespace wrapped {
// Keeps the real handlers by code. Each call<C> is a separate function that finds its handler
// here, so its address differs from the real one while the result is the same.
eval_fn orig[EVAL_NCODE];
template <int C> int call(val_rec *res, prg_obj *p, prg_node *n) { return orig[C](res, p, n); }
// C counts from 0 and EV_NEG shifts it to the operator codes. The comma fixes the order within
// each step: the old handler is saved before the wrapper takes its place, otherwise the wrapper
// would call itself without end.
template <int... C> void wrap(eval_tab *t, std::integer_sequence<int, C...>)
{
    ((orig[C + EV_NEG] = evalget(t, C + EV_NEG), evalreg(t, C + EV_NEG, call<C + EV_NEG>)), ...);
}
int w_loadint(val_rec *res, prg_obj *p, prg_node *n) { return loadint(res, p, n); }
} // namespace wrapped

TEST_F(Eval, ShortCutsMatchTheHandlers)
{
    static eval_tab plain;
    plain = tab;
    wrapped::wrap(&plain, std::make_integer_sequence<int, EV_NE - EV_NEG + 1>{});
    evalreg(&plain, N_LDINT, wrapped::w_loadint);

    // A fixed seed repeats the same expressions on each run, so the t printed on failure
    // identifies a case.
    std::mt19937 rng(107);
    // 46341 is the smallest positive integer whose square, 2147488281, exceeds INT32_MAX; the
    // square of 65536 is 2 to the power 32, whose low 32 bits are all zero; and INT32_MIN has no
    // positive counterpart.
    const int32_t ints[] = {0,   1,     -1,    2,         3,         7,          10,
                            100, 46341, 65536, INT32_MAX, INT32_MIN, -INT32_MAX, 1000000};
    const char *decs[] = {"0.5", "-2.25", "1e40", "3", "0.001", "-7"};
    const char *strs[] = {"", "a", "ab", "b"};
    // The order matters: the left chain draws from the first four, mostly_int expressions from the
    // first ten, and only mixed ones reach EV_POW and EV_NEG.
    const int ops[] = {EV_ADD, EV_SUB, EV_MUL, EV_DIV, EV_GT,  EV_GE,
                       EV_LT,  EV_LE,  EV_EQ,  EV_NE,  EV_POW, EV_NEG};
    auto text = [](val_rec &v) {
        char b[256] = {};
        switch (v.kind) {
        case K_INT: return "int " + std::to_string(v.integer);
        case K_DEC: dcbstr(&v.decimal, b, 40); return "dec " + std::string(b);
        // %a prints the double exactly, so a difference in the last bit shows.
        case K_DBL: std::snprintf(b, sizeof b, "%a", v.real); return "dbl " + std::string(b);
        default: valtext(&v, b); return std::to_string(v.kind) + " " + b;
        }
    };
#ifdef KVL_SANITIZED
    const int N = 20000;
#else
    const int N = 300000;
#endif
    for (int t = 0; t < N; ++t) {
        expr e;
        bool mostly_int = rng() % 4 != 0;
        std::function<int(int)> gen = [&](int d) -> int {
            if (d == 0 || rng() % 4 == 0) {
                unsigned k = rng() % 16;
                if (mostly_int || k < 10)
                    return e.I(ints[rng() % (sizeof ints / sizeof ints[0])]);
                if (k < 13)
                    return e.D(decs[rng() % 6]);
                if (k < 15)
                    return e.S(strs[rng() % 4]);
                return e.F(rng() % 2 ? 0.5 : -3.0);
            }
            int op = ops[rng() % (mostly_int ? 10 : 12)];
            if (op == EV_NEG)
                return e.op(op, gen(d - 1));
            // The left side is built in its own statement because C++ does not fix the order in
            // which arguments are evaluated, and that order decides which random numbers each side
            // draws.
            int l = gen(d - 1);
            return e.op(op, l, gen(d - 1));
        };
        int top = gen(1 + static_cast<int>(rng() % 6));
        if (rng() % 8 == 0) // a left chain on top
            for (int i = 0; i < 60; ++i)
                top = e.op(ops[rng() % 4], top, gen(1));
        val_rec fast{}, slow{};
        clrerr();
        int rf = calcul(&fast, &e.o, top);
        // The second run clears and overwrites the error state, so name and number are copied
        // first.
        char ef[256];
        errname(ef);
        int nf = errlast();
        evalset(&plain);
        clrerr();
        int rs = calcul(&slow, &e.o, top);
        char es[256];
        errname(es);
        int ns = errlast();
        evalset(&tab);
        ASSERT_EQ(rf, rs) << t;
        ASSERT_EQ(nf, ns) << t;
        ASSERT_STREQ(ef, es) << t;
        if (rf >= 0) {
            ASSERT_EQ(text(fast), text(slow)) << t;
        }
        cst_freetmp(&fast);
        cst_freetmp(&slow);
    }
}

TEST_F(Eval, NodeList)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(nodlstini(pool), 0);
    EXPECT_EQ(nodlst.cap, 32);
    EXPECT_EQ(nodlst.count, 0);
    EXPECT_EQ(nodlstadd(nullptr, 7), 1);
    // Slot 0 is not used, so 31 entries fill a capacity of 32 and the next one makes the list
    // grow.
    for (int i = 2; i <= 31; ++i)
        ASSERT_EQ(nodlstadd(nullptr, i), i);
    EXPECT_EQ(nodlst.cap, 32);
    EXPECT_EQ(nodlstadd(nullptr, 99), 32);
    EXPECT_EQ(nodlst.cap, 64);
    EXPECT_EQ(nodlst.arr[1], 7);
    EXPECT_EQ(nodlst.arr[32], 99);
    EXPECT_EQ(nodlst.arr[33], 0);
    int r = 0;
    while ((r = nodlstadd(nullptr, 1)) > 0) {
    }
    EXPECT_EQ(r, -26);
    // 65503 entries and the unused slot 0 make up the capacity of 65504. A further refused add
    // leaves the count as it is.
    EXPECT_EQ(nodlst.count, 65503);
    EXPECT_EQ(nodlst.cap, 65504);
    EXPECT_EQ(nodlst.arr[1], 7);
    EXPECT_EQ(nodlstadd(nullptr, 1), -26);
    EXPECT_EQ(nodlst.count, 65503);
    kvg_free(pool);
    // The list is global and was set up on the pool just freed, so it is emptied, not left
    // pointing there.
    nodlst = nod_list{};
}

} // namespace
