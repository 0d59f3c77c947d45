// Finishing pass over hand-built instruction lists: label resolution,
// loop pairing, branch wiring, parameter chains, removal and renumbering.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devtools/common/kvltool.h"
#include "devtools/trtbuild/finish.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

// A program built instruction by instruction; each instruction gets the
// position (its number, 1) so that moves can be followed.
class Prog : public ::testing::Test {
protected:
    prg_obj p{};
    static void SetUpTestSuite() { Ini_malloc(65536, 2); }
    void SetUp() override
    {
        clrerr();
        ASSERT_EQ(cobjinit(&p, 0), 0);
        ASSERT_EQ(nodlstini(p.pool), 0);
        tool_setpos(0, 0);
    }
    void TearDown() override
    {
        nodlst = nod_list{};
        prg_free(&p);
    }
    int id(const char *name) { return stfide(&p, name); }
    // Appends an instruction: opcode, w3, w4, w5, w1; w2 set by chain().
    int in(int op, int w3 = 0, int w4 = 0, int w5 = 0, int w1 = 0)
    {
        int n = addins(&p, op, w3, w4, w5, w1, 0);
        pos_ent pe{static_cast<uint16_t>(100 + n), 7};
        gc_add(&p.t_ist, &pe, 1);
        return n;
    }
    void link(int a, int b) { prg_ins(&p, a)->w[2] = static_cast<uint16_t>(b); }
    // Links the instructions in order through w2.
    void chain(std::initializer_list<int> list)
    {
        int prev = 0;
        for (int i : list) {
            if (prev)
                link(prev, i);
            prev = i;
        }
    }
    uint16_t w(int i, int k) { return prg_ins(&p, i)->w[k]; }
    int op(int i) { return w(i, 0); }
    // Opcodes met following w2 from the entry.
    std::vector<int> walk(int from)
    {
        std::vector<int> ops;
        for (int i = from, n = 0; i && n < 100; i = w(i, 2), n++)
            ops.push_back(op(i));
        return ops;
    }
};

TEST_F(Prog, GotoToAMissingLabelNamesItAtTheJump)
{
    int a = in(I_ASSIGNMENT);
    int g = in(I_GOTO, id("NOWHERE"));
    chain({a, g});
    p.entry = static_cast<uint16_t>(a);
    EXPECT_EQ(ins_finish(&p, 1), -E_NOLABEL);
    EXPECT_STREQ(err_get().name, "NOWHERE");
    // The report names the source line: the position minus the compiled
    // object's header line.
    EXPECT_EQ(tool_st().line, 100 + g - TOOL_LINEBASE);
    EXPECT_EQ(tool_st().col, 7);
}

TEST_F(Prog, JumpsThatNeedNoLookupPass)
{
    // Goto with From, Onerrgo without a label, Call of another program.
    int a = in(I_GOTO, id("ELSEWHERE"), 5);
    int b = in(I_ONERRGO);
    int c = in(I_CALL, id("SUB"), 3, 0, CALL_IDENT);
    chain({a, b, c});
    p.entry = static_cast<uint16_t>(a);
    EXPECT_EQ(ins_finish(&p, 1), 0);
    EXPECT_EQ(w(1, 5), 0);
    EXPECT_EQ(ins_finish(&p, 1), 0);
}

TEST_F(Prog, EmptyInstructionsGoAndReferencesFollow)
{
    // 1 empty, 2 label L (w3), 3 empty, 4 assign, 5 Goto L, 6 empty (last)
    int lab = id("L");
    int e1 = in(I_EMPTY);
    int l = in(I_LABEL, lab);
    int e2 = in(I_EMPTY);
    int as = in(I_ASSIGNMENT);
    int g = in(I_GOTO, lab);
    int e3 = in(I_EMPTY);
    chain({e1, l, e2, as, g, e3});
    addlab(&p, lab, l);
    p.entry = static_cast<uint16_t>(e1);
    ASSERT_EQ(ins_finish(&p, 1), 0);
    // Two removed: label, assign, goto, trailing empty remain.
    ASSERT_EQ(p.t_ins.count, 4);
    EXPECT_EQ(p.entry, 1);
    EXPECT_EQ(walk(p.entry), (std::vector<int>{I_LABEL, I_ASSIGNMENT, I_GOTO, I_EMPTY}));
    // The Goto continues after its label; the label entry follows its move.
    EXPECT_EQ(w(3, 5), 2);
    EXPECT_EQ(static_cast<lab_ent *>(gc_elem(&p.t_lab, 1))->node, 1);
    // Positions moved with their instructions.
    EXPECT_EQ(prg_ist(&p, 2)->line, 100 + as);
}

TEST_F(Prog, WithoutEmptiesTheNumberingStays)
{
    int a = in(I_ASSIGNMENT), b = in(I_ASSIGNMENT);
    chain({a, b});
    p.entry = 1;
    ASSERT_EQ(ins_finish(&p, 1), 0);
    EXPECT_EQ(p.t_ins.count, 2);
    EXPECT_EQ(w(1, 2), 2);
}

TEST_F(Prog, JumpToALabelOnAnEmptyInstructionLandsAfterIt)
{
    int lab = id("E");
    int g = in(I_GOTO, lab);
    int e = in(I_EMPTY);
    int a = in(I_ASSIGNMENT);
    chain({g, e, a});
    addlab(&p, lab, e);
    p.entry = 1;
    ASSERT_EQ(ins_finish(&p, 1), 0);
    EXPECT_EQ(p.t_ins.count, 2);
    EXPECT_EQ(static_cast<lab_ent *>(gc_elem(&p.t_lab, 1))->node, 2);
    EXPECT_EQ(op(2), I_ASSIGNMENT);
}

TEST_F(Prog, NestedForLoopsPairWithTheirOwnNext)
{
    // For1 { For2 { While { x } Wend } Next2 } Next1, y
    int ent1 = nodlst_add(0), ent2 = nodlst_add(0), ent3 = nodlst_add(0);
    int f1 = in(I_FOR, 0, 0, 0, 1);
    int f2 = in(I_FOR, 0, 0, 0, 1);
    int wh = in(I_WHILE, 0, 0, 0, 3);
    int x = in(I_ASSIGNMENT);
    int we = in(I_WEND, 0, ent2, wh, 3);
    int n2 = in(I_NEXT, 0, ent1);
    int n1 = in(I_NEXT, 0, 0);
    int y = in(I_ASSIGNMENT);
    chain({f1, f2, wh, x, we, n2, n1, y});
    nodlst.arr[ent1] = static_cast<uint16_t>(n1);
    nodlst.arr[ent2] = static_cast<uint16_t>(n2);
    nodlst.arr[ent3] = static_cast<uint16_t>(we);
    p.entry = 1;
    ASSERT_EQ(ins_finish(&p, 1), 0);
    EXPECT_EQ(w(f1, 4), y);  // after Next1
    EXPECT_EQ(w(f2, 4), n1); // after Next2
    EXPECT_EQ(w(wh, 4), n2); // after the Wend
    EXPECT_EQ(w(n1, 5), f2); // first instruction of For1's body
    EXPECT_EQ(w(n2, 5), wh);
    EXPECT_EQ(w(we, 5), wh);
    EXPECT_EQ(w(we, 4), n2); // closer of the enclosing loop
    EXPECT_EQ(w(n2, 4), n1);
}

TEST_F(Prog, IfBranchesAndCaseClausesMeetAfterTheStructure)
{
    // If c Then a1 Elsif c2 a2 Else a3 Endif; Case with two When; z
    int a1 = in(I_ASSIGNMENT), a2 = in(I_ASSIGNMENT), a3 = in(I_ASSIGNMENT);
    int el = in(I_ELSE, 0, a3);
    int ei = in(I_ELSIF, 1, a2);
    int iff = in(I_IF, 1, a1);
    int b1 = in(I_ASSIGNMENT), b2 = in(I_ASSIGNMENT);
    int wd = in(I_WHEN, 0, b2);
    int w1 = in(I_WHEN, 2, b1);
    int cs = in(I_CASE, 1, 0, w1);
    int z = in(I_ASSIGNMENT);
    chain({iff, ei, el, cs, z});
    link(w1, wd);
    p.entry = static_cast<uint16_t>(iff);
    ASSERT_EQ(ins_finish(&p, 1), 0);
    for (int a : {a1, a2, a3})
        EXPECT_EQ(w(a, 2), cs) << a;
    EXPECT_EQ(w(cs, 2), w1);
    EXPECT_EQ(w(b1, 2), z);
    EXPECT_EQ(w(b2, 2), z);
    EXPECT_EQ(w(wd, 2), z);
}

TEST_F(Prog, ParametersHangOnTheHeaderButTimevalStays)
{
    // Subprog S; Integer (Value) a; Char (Variable) b; Timeval t; x
    int s = in(I_SUBPROG, id("S"));
    int d1 = in(I_INTEGER, 0, I_VALUE);
    int e = in(I_EMPTY);
    int d2 = in(I_CHAR, 0, I_VARIABLE);
    int tv = in(I_TIMEVAL, 0, I_VALUE);
    int x = in(I_ASSIGNMENT);
    chain({s, d1, e, d2, tv, x});
    p.entry = 1;
    ASSERT_EQ(ins_finish(&p, 1), 0);
    // The empty instruction went: numbers above it moved down by one.
    EXPECT_EQ(w(1, 5), d1);
    EXPECT_EQ(w(d1, 2), d2 - 1);
    EXPECT_EQ(w(d2 - 1, 2), 0);
    EXPECT_EQ(w(1, 2), tv - 1);
    EXPECT_EQ(op(tv - 1), I_TIMEVAL);
    EXPECT_EQ(w(tv - 1, 2), x - 1);
}

TEST_F(Prog, ListBoxConditionsFollowTheirReadInstruction)
{
    // A removed empty instruction before the With condition's Read: the
    // box's w4 must follow the move for every list-box kind.
    for (int kind : {I_LISTBOX, I_LEFTBOX, I_PICKBOX, I_TREEBOX}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        int e = in(I_EMPTY);
        int rd = in(I_READ, 0, 6, 0, 309);
        int box = addexp(&p, kind, 0, 0, rd, 334, 0);
        int st = in(kind, box);
        chain({e, st});
        p.entry = 1;
        ASSERT_EQ(ins_finish(&p, 1), 0);
        EXPECT_EQ(prg_exp(&p, box)->w[4], rd - 1);
        EXPECT_EQ(op(rd - 1), I_READ);
    }
    // Dialog boxes, Dbgbox included: list boxes hang on the items' w1.
    for (int kind : {I_DLGBOX, I_DBGBOX}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        int e = in(I_EMPTY);
        int rd = in(I_READ, 0, 6, 0, 309);
        int box = addexp(&p, I_TREEBOX, 0, 0, rd, 334, 0);
        int item = addexp(&p, 326, 0, 0, 0, box, 0);
        int st = in(kind, item);
        chain({e, st});
        p.entry = 1;
        ASSERT_EQ(ins_finish(&p, 1), 0);
        EXPECT_EQ(prg_exp(&p, box)->w[4], rd - 1);
    }
}

TEST_F(Prog, CyclesOfEmptyInstructionsDoNotHang)
{
    int a = in(I_EMPTY), b = in(I_EMPTY), c = in(I_ASSIGNMENT);
    link(a, b);
    link(b, a);
    link(c, a);
    p.entry = static_cast<uint16_t>(c);
    EXPECT_EQ(ins_finish(&p, 1), 0);
}

} // namespace
