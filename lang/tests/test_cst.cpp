/*
 * Checks the constant and identifier loaders, the type lookups, the workspace reset and the
 * argument count check by calling them directly on small programs built by hand. A node names its
 * constant by a table index in w[2], which the tests overwrite to reach valid, boundary and
 * out-of-range entries. A failure shows as a negative return plus a name read through errname.
 * That error state outlives a call, so it is cleared before each test and again inside tests that
 * provoke several failures.
 */
#include "langfix.h"

#include <cstring>

using namespace langfix;

namespace {
class Cst : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    void SetUp() override { clrerr(); }
};
} // namespace

TEST_F(Cst, IntegerTableBounds)
{
    prog p;
    stfint(&p, 10);
    stfint(&p, 20);
    stfint(&p, 30);
    val r;
    int n = p.node(N_LDINT, 0, 3);
    ASSERT_EQ(loadint(&r, &p, p.at(n)), 0);
    EXPECT_EQ(r->kind, K_INT);
    EXPECT_EQ(r->integer, 30);
    // Indexes start at 1: with three integers stored, 0 and 4 are the nearest values outside the
    // table. Each refusal must leave r holding the 30 from the earlier load.
    for (int bad : {0, 4}) {
        clrerr();
        p.at(n)->w[2] = static_cast<uint16_t>(bad);
        EXPECT_EQ(loadint(&r, &p, p.at(n)), -E_BADARG);
        EXPECT_EQ(errname(), "loadint");
        EXPECT_EQ(r->integer, 30); // result untouched
    }
    clrerr();
    // Dates have no table of their own: loaddte reads the integer table, so entry 2 comes back as
    // the date 20.
    p.at(n)->w[2] = 2;
    ASSERT_EQ(loaddte(&r, &p, p.at(n)), 0);
    EXPECT_EQ(r->kind, K_DATE);
    EXPECT_EQ(r->date, 20);
    p.at(n)->w[2] = 1;
    EXPECT_EQ(loaddcb(&r, &p, p.at(n)), -E_BADARG); // no decimals
    EXPECT_EQ(errname(), "loaddcb");
}

TEST_F(Cst, StringsAndIdentifiers)
{
    prog p;
    int a = stfstu(&p, u"abc");
    int b = stfstu(&p, u"de");
    val r;
    int n = p.node(N_LDSTR, 0, b);
    ASSERT_EQ(loadstu(&r, &p, p.at(n)), 0);
    EXPECT_EQ(text(&r), "de");
    p.at(n)->w[2] = static_cast<uint16_t>(a);
    ASSERT_EQ(loadstu(&r, &p, p.at(n)), 0);
    EXPECT_EQ(text(&r), "abc");
    p.at(n)->w[2] = 0; // the zero element: empty text
    ASSERT_EQ(loadstu(&r, &p, p.at(n)), 0);
    EXPECT_EQ(text(&r), "");
    p.at(n)->w[2] = static_cast<uint16_t>(p.o.t_stu.count + 1);
    EXPECT_EQ(loadstu(&r, &p, p.at(n)), -E_BADARG);

    // Fixed kind letters, and a name.
    int x = stfide(&p, "HELLO");
    // Operand 3 needs no stfide first: a new program already has one-letter names in its
    // identifier table, with S at 3.
    int m = p.node(N_IDENT, 0, 3);
    ASSERT_EQ(liden(&r, &p, p.at(m)), 0);
    EXPECT_EQ(text(&r), "S");
    p.at(m)->w[2] = static_cast<uint16_t>(x);
    ASSERT_EQ(liden(&r, &p, p.at(m)), 0);
    EXPECT_EQ(text(&r), "HELLO");
}

TEST_F(Cst, UnterminatedTablesAreRefused)
{
    // Tables read from files or peers may lack the final terminator.
    prog p;
    // Neither array ends in a zero, so the loaders have to stop their search at the table's
    // element count and refuse, not read on past it.
    const char16_t s[] = {u'x', u'y'};
    gc_add(&p.o.t_stu, s, 2);
    const char id[] = {'Z', 'Z'};
    int at = gc_add(&p.o.t_ide, id, 2);
    val r;
    int n = p.node(N_LDSTR, 0, 1);
    EXPECT_EQ(loadstu(&r, &p, p.at(n)), -E_BADARG);
    EXPECT_EQ(errname(), "loadstu");
    clrerr();
    int m = p.node(N_IDENT, 0, at);
    EXPECT_EQ(liden(&r, &p, p.at(m)), -E_BADARG);
    EXPECT_EQ(errname(), "liden");
}

TEST_F(Cst, TypeNumbers)
{
    // For K_STR8, K_STR8Z and K_WSTR the type is 10 plus the length, so a K_WSTR of 20 gives 30.
    // Kind 0 is accepted and answers -1, unlike the unknown 999 below, which is an error.
    struct {
        int kind, len, type;
    } cases[] = {
        {K_BYTE, 0, 1},   {K_SHORT, 0, 2},  {K_DATE, 0, 3},    {K_INT, 0, 4},   {K_FLOAT, 0, 5},
        {K_DBL, 0, 6},    {K_DEC, 0, 7},    {K_MASKFLD, 0, 8}, {K_BCD, 0, 9},   {K_STR8, 5, 15},
        {K_STR8Z, 1, 11}, {K_WSTR, 20, 30}, {K_BLOCK, 0, 522}, {K_STR, 0, 523}, {0, 0, -1},
    };
    val r;
    for (auto &c : cases) {
        ASSERT_EQ(type_f(c.kind, c.len, &r), 0);
        EXPECT_EQ(r->integer, c.type) << c.kind;
    }
    EXPECT_EQ(type_f(999, 0, &r), -E_BADARG);
    EXPECT_EQ(errname(), "type_f");
}

TEST_F(Cst, TypeBuiltIn)
{
    tmpcls c("TYPES");
    int32_t path[] = {c.cls, 0};
    int32_t saved[8];
    // The class path is shared state, so it is copied before the test class replaces it and put
    // back at the end.
    clspathget(CK_NONE, saved, 8);
    clspathset(CK_NONE, path);
    ASSERT_EQ(varcreate1(c.cls, "C20", K_WSTR, 20, 1), 0);
    ASSERT_EQ(varcreate1(c.cls, "W", K_STR, 0, 1), 0);
    prog p;
    val r;
    struct {
        const char *name;
        int type;
    } cases[] = {{"C20", 30}, {"W", 523}, {"NOPE", -1}};
    // An undefined name is no error: type_bi returns 0, answers -1 and records nothing.
    for (auto &k : cases) {
        int arg = p.node(N_VAR, 0, p.ref(k.name));
        int call = p.node(F_TYPE, 0, 0, arg);
        ASSERT_EQ(type_bi(&r, &p, p.at(call)), 0) << k.name;
        EXPECT_EQ(r->integer, k.type) << k.name;
        EXPECT_EQ(errfirst(), 0) << k.name;
    }
    int call = p.node(F_TYPE, 0, 0, p.intc(3));
    EXPECT_EQ(type_bi(&r, &p, p.at(call)), -E_VALUE);
    EXPECT_EQ(errname(), "type");
    // A mask field (either hook's callback) counts as type 8.
    clrerr();
    var_access fld = [](var_desc *, const int16_t *, int, val_rec *, val_rec *) { return 0; };
    var_access col = [](var_desc *, const int16_t *, int, val_rec *, val_rec *) { return 1; };
    // The setters return the callback they replace: null here, fld and col when cleared below.
    // Both variables are K_INT, which alone would give 4, so an 8 can only come from matching the
    // callback.
    EXPECT_EQ(cst_setmask(fld), nullptr);
    EXPECT_EQ(cst_setlistcol(col), nullptr);
    ASSERT_GE(varcreate(c.cls, "MF", K_INT, 0, nullptr, nullptr, 0, fld), 0);
    ASSERT_GE(varcreate(c.cls, "LC", K_INT, 0, nullptr, nullptr, 0, col), 0);
    for (const char *name : {"MF", "LC"}) {
        call = p.node(F_TYPE, 0, 0, p.node(N_VAR, 0, p.ref(name)));
        ASSERT_EQ(type_bi(&r, &p, p.at(call)), 0) << name;
        EXPECT_EQ(r->integer, 8) << name;
    }
    EXPECT_EQ(cst_setmask(nullptr), fld);
    EXPECT_EQ(cst_setlistcol(nullptr), col);
    clspathset(CK_NONE, saved);
}

TEST_F(Cst, Declarations)
{
    EXPECT_EQ(decltyp(72), K_DATE);  // Timeval
    EXPECT_EQ(decltyp(38), K_WSTR);  // Char
    EXPECT_EQ(decltyp(189), K_STR8); // Schar
    EXPECT_EQ(decltyp(1), 255);      // For
}

TEST_F(Cst, WorkspaceReset)
{
    prog p;
    EXPECT_EQ(p.o.t_ide.count, 16);
    EXPECT_EQ(p.o.t_cla.count, 2);
    stfide(&p, "ABC");
    stfint(&p, 7);
    p.clsent(9, 0);
    p.node(N_LDINT, 0, 1);
    // A reset does not leave the tables all empty: the 16 identifier and 2 class elements of a new
    // program must be back, while integers and nodes go to 0.
    ASSERT_EQ(cobjreset(&p), 0);
    EXPECT_EQ(p.o.t_ide.count, 16);
    EXPECT_EQ(p.o.t_cla.count, 2);
    EXPECT_EQ(p.o.t_int.count, 0);
    EXPECT_EQ(p.o.t_exp.count, 0);
    EXPECT_STREQ(cst_ide(&p, 3), "S");
    EXPECT_STREQ(cst_ide(&p, 15), "L");
    EXPECT_EQ((prg_cla(&p, 2)->code + 1) / 2, CK_C);
    EXPECT_EQ(prg_cla(&p, 1)->code, 1);
}

TEST_F(Cst, ArgumentCounts)
{
    prog p;
    // Links n nodes through w[5] and returns the number of the first, or 0 for none.
    auto chain = [&](int n) {
        uint16_t head = 0;
        int prev = 0;
        for (int i = 0; i < n; ++i) {
            int node = p.node(i == 1 ? 0 : N_LDINT, 0, 0); // an empty node counts too
            if (prev)
                p.at(prev)->w[5] = static_cast<uint16_t>(node);
            else
                head = static_cast<uint16_t>(node);
            prev = node;
        }
        return head;
    };
    // The result is the argument count when it is allowed, otherwise -1. Allowed counts need not
    // form a range: function 40 takes 1 or 3 arguments but not 2.
    struct {
        int fn, args, result;
    } cases[] = {
        {40, 2, -1},  {40, 3, 3},  {40, 1, 1},   {69, 2, 2},  {101, 3, -1}, {101, 4, 4},
        {107, 2, -1}, {107, 6, 6}, {73, 7, 7},   {59, 3, 3},  {59, 4, -1},  {64, 1, -1},
        {113, 1, -1}, {8, 1, -1},  {147, 1, -1}, {146, 1, 1},
    };
    for (auto &c : cases) {
        err_cleardetail();
        prg_node call{{static_cast<uint16_t>(c.fn), 0, 0, 0, 0, 0}};
        uint16_t head = chain(c.args);
        EXPECT_EQ(insargchk(&p, &call, &head), c.result) << c.fn << "/" << c.args;
        // A bad count only sets the error detail; no error is recorded, so errfirst stays 0.
        EXPECT_EQ(err_detailset(), c.result < 0) << c.fn;
        EXPECT_EQ(errfirst(), 0);
    }
}

TEST_F(Cst, UnusedCodeFails)
{
    prog p;
    val r;
    int n = p.node(200);
    EXPECT_EQ(evnone(&r, &p, p.at(n)), -E_NOTSUP);
    EXPECT_EQ(errname(), "200");
    clrerr();
    int s = p.node(N_SUB, 0, p.intc(5));
    ASSERT_EQ(loadsub(&r, &p, p.at(s)), K_INT); // the kind calcul answers
    EXPECT_EQ(r->integer, 5);
}
