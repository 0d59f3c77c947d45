// Mask and field designations of the screen instructions, over a
// hand-made mask: field FB (order 1), field FA of 3 elements (order 2),
// list columns LC (order 3) and QC (order 4).
#include "engine/ui/desig.h"
#include "mskfix.h"

namespace {

struct Desig : mskfix::Fix {
    engfix::prog p;
    int s = 0;

    void SetUp() override
    {
        mskfix::Fix::SetUp();
        // The program is made again once the engine's memory is set up.
        prg_free(&p.o);
        ASSERT_EQ(cobjinit(&p.o, 0), 0);
        make("D1", "DDD", {{"FA", 3, 2}, {"FB", 1, 1}}, {{"LC", 5, 3, {"IX", "IY"}}, {"QC", 2, 4, {"IZ"}}});
        s = load("D1");
        ASSERT_GT(s, 0) << langfix::errname();
        clrerr();
    }
    int ident(const char *name, const char *index = nullptr)
    {
        return addexp(&p.o, N_IDENT, p.ide(name), 0, 0, index ? p.e(index) : 0, 0);
    }
    int names(const char *a, const char *b) { return addexp(&p.o, N_IDENT, 0, p.ide(a), p.ide(b), 0, 0); }
    int order(int n) { return addexp(&p.o, N_LDINT, stfint(&p.o, n), 0, 0, 0, 0); }
    int orders(int a, int b) { return addexp(&p.o, N_LDINT, 0, stfint(&p.o, a), stfint(&p.o, b), 0, 0); }
    int text(const char *expr) { return addexp(&p.o, N_SUB, p.e(expr), 0, 0, 0, 0); }
};

TEST_F(Desig, MaskFromItsClassOrTheClassPath)
{
    dsg_mask m;
    // No operand and an empty mask class path: error 26 named by the caller.
    EXPECT_EQ(dsg_msk(&p.o, 0, "fnsap_i", &m), -E_BADARG);
    EXPECT_EQ(langfix::errname(), "fnsap_i");
    clrerr();
    int cls = msk_get(s)->cls;
    int32_t path[2] = {cls, 0};
    ASSERT_GE(clspathset(CK_M, path), 0);
    ASSERT_EQ(dsg_msk(&p.o, 0, "fnsap_i", &m), 0);
    EXPECT_EQ(m.cls, cls);
    EXPECT_EQ(m.slot, s);
    EXPECT_EQ(m.window, 0);
    ASSERT_EQ(dsg_msk(&p.o, clsent(p, CK_M, "DDD"), "x", &m), 0);
    EXPECT_EQ(m.slot, s);
    ASSERT_EQ(dsg_msk(&p.o, clsent(p, 0, "DDD"), "x", &m), 0);
    EXPECT_EQ(m.slot, s);
    // Another class kind: error 7 with the class in brackets.
    EXPECT_EQ(dsg_msk(&p.o, clsent(p, CK_F, "DDD"), "x", &m), -E_NOCLASS);
    EXPECT_EQ(langfix::errname(), "[F:DDD]");
    clrerr();
    // A class that is no mask's: error 26 too.
    EXPECT_EQ(dsg_msk(&p.o, clsent(p, CK_M, "NONE"), "coltit_i", &m), -E_BADARG);
    EXPECT_EQ(langfix::errname(), "coltit_i");
    clrerr();
}

TEST_F(Desig, EachFormResolvesToAnOrderRangeAndAnElement)
{
    struct {
        int node;
        int low, high, elem;
    } cases[] = {
        {ident("FA"), 2, 2, -1},       {ident("FA", "1"), 2, 2, 1},   {ident("LC"), 3, 3, -1},
        {names("QC", "FB"), 1, 4, -1}, {order(3), 3, 3, -1},          {orders(4, 2), 2, 4, -1},
        {text("'FA'"), 2, 2, -1},      {text("' FA (2) '"), 2, 2, 2},
    };
    for (auto &c : cases) {
        dsg_range r;
        ASSERT_EQ(dsg_one(&p.o, c.node, s, &r), 0) << langfix::errname() << " case " << (&c - cases);
        EXPECT_EQ(r.low, c.low);
        EXPECT_EQ(r.high, c.high);
        EXPECT_EQ(r.elem, c.elem);
    }
    // A chain of them.
    int head = ident("FB");
    prg_exp(&p.o, head)->w[5] = static_cast<uint16_t>(orders(3, 4));
    dsg_range list[4];
    ASSERT_EQ(dsg_list(&p.o, head, s, list, 4), 2);
    EXPECT_EQ(list[1].high, 4);
    EXPECT_EQ(dsg_list(&p.o, head, s, list, 1), -E_SYNTAX);
    clrerr();
}

TEST_F(Desig, NamesTheMaskDoesNotHaveAndClassQualifiedTexts)
{
    struct {
        int node, err;
        const char *name;
    } cases[] = {
        {ident("NOPE"), E_NOVAR, "NOPE"},     {names("FA", "NOPE"), E_NOVAR, "NOPE"},
        {text("'NOPE(1)'"), E_NOVAR, "NOPE"}, {text("'[M:DDD]FA'"), E_NOCLASS, "[M:DDD]"},
        {text("12"), E_KIND, nullptr},        {text("'FA(x)'"), E_SYNTAX, nullptr},
        {ident("IX"), E_NOVAR, "IX"}, // a column's item is not a field
    };
    clrerr();
    for (auto &c : cases) {
        dsg_range r;
        EXPECT_EQ(dsg_one(&p.o, c.node, s, &r), -c.err);
        if (c.name) {
            EXPECT_EQ(langfix::errname(), c.name);
        }
        clrerr();
    }
}

TEST_F(Desig, MatchingFieldRecords)
{
    const msk_slot *m = msk_get(s);
    int all = 0, one = 0;
    for (int i = 0; i < m->nfld; i++) {
        all += dsg_match(&m->flds[i], dsg_range{2, 3, -1});
        one += dsg_match(&m->flds[i], dsg_range{2, 3, 1});
    }
    EXPECT_EQ(all, 4); // FA's three elements and the column LC
    EXPECT_EQ(one, 2); // FA(1) and LC
}

TEST_F(Desig, ListColumnOperands)
{
    int elem = 0;
    EXPECT_EQ(dsg_column(&p.o, ident("LC"), s, &elem), 1);
    EXPECT_EQ(elem, -1);
    EXPECT_EQ(dsg_column(&p.o, ident("QC", "1"), s, &elem), 2);
    EXPECT_EQ(elem, 1);
    EXPECT_EQ(dsg_column(&p.o, order(4), s, &elem), 2);
    struct {
        int node, err;
    } bad[] = {
        {names("LC", "QC"), E_SYNTAX}, // two columns
        {ident("FA"), E_SYNTAX},       // three elements
        {ident("FA", "1"), E_NOCOLUMN},
        {ident("FB"), E_NOCOLUMN},
        {0, E_SYNTAX}, // missing
        {order(9), E_NOVAR},
    };
    for (auto &c : bad) {
        EXPECT_EQ(dsg_column(&p.o, c.node, s, &elem), -c.err);
        clrerr();
    }
}

} // namespace
