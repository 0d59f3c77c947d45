// The interpreter loop and the control-flow, variable and call instructions,
// run on programs built in memory.
#include "engine/core/tests/engfix.h"

#include "engine/core/ctl.h"
#include "engine/core/engsvc.h"

using engfix::num;
using engfix::prog;

namespace {

// Each test builds a small program in an engfix::prog, runs it with p.run(), which gives 0 or a
// negated error number, and reads the resulting variables back with num. SetUp clears what an
// earlier test could leave in the process-wide interpreter state. TearDown then checks that the
// loop, local and nesting stacks are empty, so a test of a failing program also proves that the
// error unwound them.
struct Interp : ::testing::Test {
    void SetUp() override
    {
        engfix::start();
        clrerr();
        // Variables outlive a run, so the names these tests share are dropped first. They are in
        // upper case because a program's s is looked up as S.
        for (const char *v : {"I", "J", "S", "N", "X", "C", "K"})
            engfix::drop(v);
        interp().errpos[0] = 0;
        // An error or interrupt label left over from another test would send a later error to a
        // branch that its program doesn't have.
        ctx().errlabel[0] = ctx().intlabel[0] = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(forloop_depth(), 0);
        EXPECT_EQ(local_depth(), 0);
        EXPECT_EQ(interp().ndepth, 0);
    }
};

// For i = a To b [Step c] : s = s * 100 + i : Next
int numeric_for(prog &p, const std::string &range)
{
    // The reset is part of the program itself, so a loop over several cases needs no cleaning
    // between runs.
    p.assign("s", "0");
    int f = p.seq(I_FOR, 1, p.e("i"), 0, 0);
    // start, end and step are chained through word 5.
    prg_obj *o = &p;
    // For "10 To 1 Step -3" this gives to = 2 and st = 7. The end text is then 7 - 2 - 4 = 1
    // character from position 6, and the step text starts at 13.
    size_t to = range.find(" To "), st = range.find(" Step ");
    int a = p.e(range.substr(0, to));
    int b = p.e(range.substr(to + 4, st == std::string::npos ? std::string::npos : st - to - 4));
    prg_exp(o, a)->w[5] = static_cast<uint16_t>(b);
    if (st != std::string::npos)
        prg_exp(o, b)->w[5] = static_cast<uint16_t>(p.e(range.substr(st + 6)));
    // Word 5 of the For takes the head of the chain, the start value. The end and the optional
    // step are reached from there.
    p.set(f, 5, a);
    // Multiplying by 100 keeps the order of the passes as well as their values: each pass adds two
    // decimal digits.
    int body = p.assign("s", "s * 100 + i");
    // Word 5 of the Next points at the body, not at the For, so a further pass doesn't evaluate
    // the range again.
    int nx = p.seq(I_NEXT, 0, 0, 0, body);
    int after = p.seq(I_END);
    // Word 4 of the For is where the program goes on when the range is empty. It can be set only
    // now, because the instruction after the loop has just been made.
    p.set(f, 4, after);
    return nx;
}

TEST_F(Interp, NumericForRunsItsRangeOrSkipsIt)
{
    // With step -3 the sum grows 10, 1007, 100704, 10070401, which shows that the end value 1 is
    // still run. A missing pass or a wrong order would change the number.
    struct {
        const char *range;
        double sum;
    } cases[] = {
        {"10 To 1 Step -3", 10070401}, // 10, 7, 4, 1
        {"1 To 3", 10203},
        {"1 To 0", 0}, // the body is skipped
        {"2 To 2", 2},
    };
    for (auto &c : cases) {
        prog p;
        numeric_for(p, c.range);
        EXPECT_EQ(p.run(), 0) << c.range;
        EXPECT_EQ(num("S"), c.sum) << c.range;
    }
    // The loop variable is created as a decimal.
    var_desc *d = nullptr;
    // SetUp dropped I, so the variable found here was created by the For, and its kind doesn't
    // come from an earlier assignment.
    ASSERT_GT(varlookup(langfix::cls_v, "I", &d), 0);
    EXPECT_EQ(d->kind, K_DEC);
}

TEST_F(Interp, ForStepZeroIsError41AndLeavesNoRecord)
{
    prog p;
    numeric_for(p, "1 To 10 Step 0");
    // The second half of the test's name is checked by TearDown, where forloop_depth() must be 0
    // although the For failed.
    EXPECT_EQ(p.run(), -E_ZEROSTEP);
}

TEST_F(Interp, ValueListFor)
{
    prog p;
    p.assign("s", "0");
    // A 2 in word 1 selects the list form: the chain in word 5 holds the values themselves, not
    // start, end and step.
    int f = p.seq(I_FOR, 2, p.e("i"));
    int a = p.e("3"), b = p.e("5"), c = p.e("9");
    prg_exp(&p, a)->w[5] = static_cast<uint16_t>(b);
    prg_exp(&p, b)->w[5] = static_cast<uint16_t>(c);
    p.set(f, 5, a);
    int body = p.assign("s", "s + i");
    p.seq(I_NEXT, 0, 0, 0, body);
    p.set(f, 4, p.seq(I_END));
    EXPECT_EQ(p.run(), 0);
    // The variable takes 3, 5 and 9 in turn, and 3 + 5 + 9 = 17. Read as a range, the same chain
    // would run differently.
    EXPECT_EQ(num("S"), 17);
}

TEST_F(Interp, BreakLeavesAsManyLoopsAsAsked)
{
    // For i = 1 To 3 : For j = 1 To 3 : n = n + 1 : If j = 2 Then Break k
    //   Next j : c = c + 1 : Next i : End
    for (int k : {1, 2}) {
        prog p;
        p.assign("n", "0");
        p.assign("c", "0");
        int fi = p.seq(I_FOR, 1, p.e("i"));
        int a = p.e("1"), b = p.e("3");
        prg_exp(&p, a)->w[5] = static_cast<uint16_t>(b);
        p.set(fi, 5, a);
        int fj = p.seq(I_FOR, 1, p.e("j"));
        int a2 = p.e("1"), b2 = p.e("3");
        prg_exp(&p, a2)->w[5] = static_cast<uint16_t>(b2);
        p.set(fj, 5, a2);
        int body = p.assign("n", "n + 1");
        int iff = p.seq(I_IF, 0, p.e("j = 2"));
        // Word 3 of the Break is an expression for the number of loops to leave. The instruction
        // is made with ins, not seq, so it stays off the straight path and is reached only through
        // the If.
        int brk = p.ins(I_BREAK, 0, p.e(std::to_string(k)));
        // Word 4 of the If is the branch for a true condition. Word 2, set by the seq that
        // follows, is the way on when it is false.
        p.set(iff, 4, brk);
        int nj = p.seq(I_NEXT, 0, 0, 0, body);
        p.set(brk, 2, nj);
        int cnt = p.assign("c", "c + 1");
        // The outer Next goes back to the inner For, not to its body, so j starts at 1 again in
        // each pass of i.
        int ni = p.seq(I_NEXT, 0, 0, 0, fj);
        int end = p.seq(I_END);
        p.set(fi, 4, end);
        p.set(fj, 4, cnt);
        p.set(nj, 4, ni); // the closers' chain: Next j, then Next i
        // The Break starts at the innermost closer and follows word 4 once for each further loop:
        // k = 1 stops at Next j, k = 2 goes on to Next i.
        p.set(brk, 5, nj);
        EXPECT_EQ(p.run(), 0) << k;
        // The Break comes at j = 2, so an outer pass adds 2 to n. With k = 1 that happens three
        // times, giving 6; with k = 2 the first Break ends both loops at 2.
        EXPECT_EQ(num("N"), k == 1 ? 6 : 2) << k;
        // The line that counts c lies between the two Nexts. Leaving one loop reaches it three
        // times, leaving both jumps past it.
        EXPECT_EQ(num("C"), k == 1 ? 3 : 0) << k;
    }
}

TEST_F(Interp, WhileIfElsifElse)
{
    // While i < 6 : i = i + 1 : If i < 3 Then s += 1 Elsif i < 5 Then s += 10 Else s += 100
    prog p;
    p.assign("i", "0");
    p.assign("s", "0");
    int w = p.seq(I_WHILE, 1, p.e("i < 6"));
    int inc = p.assign("i", "i + 1");
    int iff = p.seq(I_IF, 0, p.e("i < 3"));
    // Word 5 of the Wend leads back to the While, which tests its condition again. A Next, in
    // contrast, goes straight to the body.
    int wend = p.ins(I_WEND, 1, 0, 0, w);
    // The '+' in word 1 makes this an adding assignment; the plain ones in these tests have 0
    // there.
    int t1 = p.ins(I_ASSIGNMENT, '+', p.e("s"), p.e("1"));
    int el = p.ins(I_ELSIF, 0, p.e("i < 5"));
    int t2 = p.ins(I_ASSIGNMENT, '+', p.e("s"), p.e("10"));
    int es = p.ins(I_ELSE);
    int t3 = p.ins(I_ASSIGNMENT, '+', p.e("s"), p.e("100"));
    p.set(iff, 4, t1);
    // This replaces the link that runs straight on: a false If must try the Elsif next, and a
    // false Elsif must go to the Else through its own word 2.
    p.set(iff, 2, el);
    p.set(el, 4, t2);
    p.set(el, 2, es);
    p.set(es, 4, t3);
    // The branches were made with ins and have no successor yet. Each must rejoin at the Wend, or
    // the loop would not come round.
    for (int t : {t1, t2, t3})
        p.set(t, 2, wend);
    p.set(w, 2, inc);
    p.set(w, 4, p.ins(I_END));
    EXPECT_EQ(p.run(), 0);
    // i is raised before the tests, so they see 1 to 6: 1 and 2 add 1 each, 3 and 4 add 10 each, 5
    // and 6 add 100 each, 222 in all.
    EXPECT_EQ(num("S"), 2 + 20 + 200);
}

TEST_F(Interp, CaseRunsTheMatchingWhenOrTheDefault)
{
    struct {
        int value;
        double s;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {7, 3}};
    // Values 1 and 2 prove that both entries of the first When are tried, 3 that the search moves
    // to the next When, and 7 that the default takes the rest.
    for (auto &c : cases) {
        // Case x : When 1, 2 : s = 1 : When 3 : s = 2 : When Default : s = 3 : Endcase
        prog p;
        p.assign("x", std::to_string(c.value));
        int cs = p.seq(I_CASE, 0, p.e("x"));
        int end = p.ins(I_END);
        int w1 = p.ins(I_WHEN, 0, p.e("1"));
        // The second value of "When 1, 2" hangs on word 5 of the first, the same chaining that the
        // For values use.
        prg_exp(&p, prg_ins(&p, w1)->w[3])->w[5] = static_cast<uint16_t>(p.e("2"));
        int w2 = p.ins(I_WHEN, 0, p.e("3"));
        // A When without an expression in word 3 is the default. It is last in the chain, so the
        // others are tried before it.
        int wd = p.ins(I_WHEN);
        int b1 = p.ins(I_ASSIGNMENT, 0, p.e("s"), p.e("1"));
        int b2 = p.ins(I_ASSIGNMENT, 0, p.e("s"), p.e("2"));
        int b3 = p.ins(I_ASSIGNMENT, 0, p.e("s"), p.e("3"));
        // Word 2 links the Case to its first When and each When to the next one, while word 4
        // leads to the statements to run.
        p.set(cs, 2, w1);
        p.set(w1, 2, w2);
        p.set(w2, 2, wd);
        p.set(wd, 2, end);
        p.set(w1, 4, b1);
        p.set(w2, 4, b2);
        p.set(wd, 4, b3);
        for (int b : {b1, b2, b3})
            p.set(b, 2, end);
        EXPECT_EQ(p.run(), 0);
        EXPECT_EQ(num("S"), c.s) << c.value;
    }
}

TEST_F(Interp, NestedGosubsReturnInOrder)
{
    // n = 0 : Gosub DOWN : End ; DOWN: n = n + 1 : If n < 300 Then Gosub DOWN : Return
    prog p;
    p.assign("n", "0");
    // The subroutine doesn't exist yet, so the target in word 5 is filled in further down, once
    // its first instruction has a number.
    int g = p.seq(I_GOSUB, 0, p.ide("DOWN"));
    p.seq(I_END);
    int down = p.ins(I_ASSIGNMENT, 0, p.e("n"), p.e("n + 1"));
    int iff = p.ins(I_IF, 0, p.e("n < 300"));
    int inner = p.ins(I_GOSUB, 0, p.ide("DOWN"), 0, down);
    int ret = p.ins(I_RETURN);
    p.set(down, 2, iff);
    p.set(iff, 4, inner);
    p.set(iff, 2, ret);
    // After the inner Gosub comes the same Return that ends the recursion, so the nested levels
    // unwind one by one through it.
    p.set(inner, 2, ret);
    p.set(g, 5, down);
    EXPECT_EQ(p.run(), 0);
    // The outer Gosub makes n = 1 and each nested one adds 1 until n < 300 fails. That puts 300
    // returns on the stack at once.
    EXPECT_EQ(num("N"), 300);
}

TEST_F(Interp, ErrorBranchAndResume)
{
    // Onerrgo FIX : i = 0 : While 1/i : s = 1 : Wend : s = 2 : End ; FIX: Resume
    prog p;
    p.seq(I_ONERRGO, 0, p.ide("FIX"));
    p.assign("i", "0");
    p.assign("s", "0");
    // i is 0, so the condition itself fails with a division by zero before the body has run even
    // once.
    int w = p.seq(I_WHILE, 1, p.e("1 / i"));
    int body = p.ins(I_ASSIGNMENT, 0, p.e("s"), p.e("1"));
    p.set(body, 2, p.ins(I_WEND, 1, 0, 0, w));
    p.set(w, 2, body);
    int after = p.assign("s", "2");
    p.set(w, 4, after);
    p.seq(I_END);
    int fix = p.ins(I_RESUME);
    // Onerrgo holds a name, not an instruction number, so the branch is found only if the name is
    // entered as a label of the program.
    p.label("FIX", fix);
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(num("S"), 2); // Resume continued after the loop
}

TEST_F(Interp, UnhandledErrorUnwindsAndKeepsThePosition)
{
    prog p;
    numeric_for(p, "1 To 5");
    // Replace the body by a division by zero: the error leaves the loop.
    int body = p.assign("x", "1 / 0");
    // Instruction 1 is s = 0, 2 is the For and 3 the old body. The For now enters the failing
    // assignment first, while its loop record is open.
    prg_ins(&p, 2)->w[2] = static_cast<uint16_t>(body);
    p.set(body, 2, 3);
    // The error position begins with the program's name, so the object needs one before it runs.
    std::snprintf(p.o.name, sizeof p.o.name, "TESTP");
    EXPECT_EQ(p.run(), -E_DIVZERO);
    // Shown nowhere (show 0): the position waits for the next err_show.
    EXPECT_EQ(std::string(interp().errpos).substr(0, 6), "TESTP(");
    EXPECT_EQ(std::string(interp().errprog), "TESTP");
}

TEST_F(Interp, FaultsOfTheProgramAreErrors)
{
    {
        prog p;
        // Word 5 is the jump target, and 999 lies far beyond the few instructions of this program.
        // The run must report that instead of reading past the table.
        p.seq(I_GOTO, 0, 0, 0, 999);
        EXPECT_EQ(p.run(), -E_BADARG);
        EXPECT_EQ(corefix::detail(), "execute");
    }
    {
        prog p; // an error label that does not exist
        p.seq(I_ONERRGO, 0, p.ide("NOWHERE"));
        p.assign("x", "1 / 0");
        clrerr();
        // The missing label is what the caller gets to see, not the E_DIVZERO of the assignment.
        EXPECT_EQ(p.run(), -E_NOLABEL);
    }
    {
        prog p; // Next without For
        p.seq(I_NEXT);
        EXPECT_EQ(p.run(), -E_BLOCK);
    }
    {
        prog p; // Resume outside an error branch
        // The Resume is reached through a Gosub, so there is a record to return to, but not one
        // made by an error. That must not satisfy a Resume.
        int g = p.seq(I_GOSUB, 0, p.ide("R"));
        int r = p.ins(I_RESUME);
        p.set(g, 5, r);
        EXPECT_EQ(p.run(), -E_BLOCK);
    }
}

TEST_F(Interp, OpcodesWithoutHandlerContinueAndTracingSwapsTheTable)
{
    prog p;
    p.seq(I_TO);
    p.seq(I_LOCAL);
    p.assign("x", "5");
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(num("X"), 5);

    // The handler must convert to a plain function pointer, so the lambda can't capture anything
    // and counts in a static. The separate reset is needed because a static is initialised once
    // per process.
    static int seen;
    seen = 0;
    ins_fn saved[KVL_NOPCODE];
    ins_trace(
        0,
        [](prg_obj *q, int n) {
            seen++;
            // The call goes through the default table, because the live table now holds this very
            // lambda and would call it without end.
            return ins_default()[prg_ins(q, n)->w[0]](q, n);
        },
        saved);
    for (int k = 0; k < KVL_NOPCODE; k++)
        ASSERT_NE(interp().live[k], saved[k]) << k;
    EXPECT_EQ(p.run(), 0);
    // One call each for the I_TO, the I_LOCAL and the assignment: instructions without a handler
    // of their own pass through the table too.
    EXPECT_EQ(seen, 3);
    // The live table belongs to the process, so it must be put back or the tests that follow would
    // run traced.
    ins_copy(saved);
    for (int k = 0; k < KVL_NOPCODE; k++)
        ASSERT_EQ(interp().live[k], ins_default()[k]) << k;
}

TEST_F(Interp, DeclarationsShapeAndClear)
{
    prog p;
    int c = p.seq(I_CHAR, 0, 0, I_GLOBAL, p.e("c"));
    (void)c;
    int t = p.seq(I_INTEGER, 0, 0, I_GLOBAL, p.e("k"));
    // Word 3 of the variable's node holds its dimensions, which turns k into k(3).
    prg_exp(&p, prg_ins(&p, t)->w[5])->w[3] = static_cast<uint16_t>(p.e("3"));
    p.assign("k(2)", "7");
    EXPECT_EQ(p.run(), 0);
    var_desc *d = nullptr;
    ASSERT_GT(varlookup(langfix::cls_v, "C", &d), 0);
    // The declaration gave no length, so this is the default length of a character variable.
    EXPECT_EQ(d->len, 30);
    ASSERT_GT(varlookup(langfix::cls_v, "K", &d), 0);
    EXPECT_EQ(d->size, 3);
    EXPECT_EQ(num("K", 2), 7);
    // The same declaration again keeps the variable and clears it.
    prog q;
    int t2 = q.seq(I_INTEGER, 0, 0, I_GLOBAL, q.e("k"));
    prg_exp(&q, prg_ins(&q, t2)->w[5])->w[3] = static_cast<uint16_t>(q.e("3"));
    EXPECT_EQ(q.run(), 0);
    // q assigns nothing, so the 7 stored by p can have gone only through the repeated declaration.
    EXPECT_EQ(num("K", 2), 0);
}

// Subprog ADD(A, B) with A declared Variable, B Value or Const.
void subprog(prog &p, int mode_b)
{
    // Word 4 of the Subprog chains the parameter names in call order, word 5 leads to their
    // declarations and word 2 to the body. The label makes it callable by name.
    int sub = p.ins(I_SUBPROG, 0, p.ide("ADD"));
    int pa = p.e("a");
    int fa = addexp(&p, N_IDENT, p.ide("A"), 0, 0, 0, 0);
    int fb = addexp(&p, N_IDENT, p.ide("B"), 0, 0, 0, 0);
    prg_exp(&p, fa)->w[5] = static_cast<uint16_t>(fb);
    p.set(sub, 4, fa);
    // Word 4 of a declaration says how the parameter is passed. A is always Variable here, so that
    // the sum can reach the caller; B's mode is left to the test.
    int da = p.ins(I_INTEGER, 0, 0, I_VARIABLE, pa);
    int db = p.ins(I_INTEGER, 0, 0, mode_b, p.e("b"));
    // Declarations are linked through word 2 like statements, whereas the parameter names are
    // chained through word 5.
    p.set(da, 2, db);
    p.set(sub, 5, da);
    int body = p.ins(I_ASSIGNMENT, '+', p.e("a"), p.e("b"));
    p.set(sub, 2, body);
    p.set(body, 2, p.ins(I_RETURN));
    p.label("ADD", sub);
}

TEST_F(Interp, CallBindsArgumentsToParameters)
{
    prog p;
    p.seq(I_INTEGER, 0, 0, I_GLOBAL, p.e("n"));
    p.assign("n", "40");
    int args = p.e("n");
    prg_exp(&p, args)->w[5] = static_cast<uint16_t>(p.e("2"));
    p.seq(I_CALL, 0, p.ide("ADD"), 0, args);
    // The End keeps the caller from running on into the subprogram, which is added behind it.
    p.seq(I_END);
    subprog(p, I_VALUE);
    EXPECT_EQ(p.run(), 0) << langfix::errname();
    EXPECT_EQ(num("N"), 42); // the Variable parameter wrote the caller's variable
    // The call opened a variable level of its own, and it must be closed again when the run ends.
    EXPECT_EQ(ctx().level, 0);
}

TEST_F(Interp, CallArgumentMismatches)
{
    {
        prog p; // two parameters, one argument
        p.seq(I_INTEGER, 0, 0, I_GLOBAL, p.e("n"));
        p.seq(I_CALL, 0, p.ide("ADD"), 0, p.e("n"));
        subprog(p, I_VALUE);
        EXPECT_EQ(p.run(), -E_COUNT);
    }
    {
        prog p; // a Const parameter written by the subprogram
        p.seq(I_INTEGER, 0, 0, I_GLOBAL, p.e("n"));
        p.seq(I_INTEGER, 0, 0, I_GLOBAL, p.e("m"));
        int args = p.e("m");
        prg_exp(&p, args)->w[5] = static_cast<uint16_t>(p.e("n"));
        p.seq(I_CALL, 0, p.ide("ADD"), 0, args);
        int sub = p.ins(I_SUBPROG, 0, p.ide("ADD"));
        int fa = addexp(&p, N_IDENT, p.ide("A"), 0, 0, 0, 0);
        int fb = addexp(&p, N_IDENT, p.ide("B"), 0, 0, 0, 0);
        prg_exp(&p, fa)->w[5] = static_cast<uint16_t>(fb);
        p.set(sub, 4, fa);
        // Only B is declared here, as Const. It is bound to the variable n, so the refusal comes
        // from the mode and not from the lack of something to write to.
        int da = p.ins(I_INTEGER, 0, 0, I_CONST, p.e("b"));
        p.set(sub, 5, da);
        int body = p.ins(I_ASSIGNMENT, 0, p.e("b"), p.e("1"));
        p.set(sub, 2, body);
        p.label("ADD", sub);
        EXPECT_EQ(p.run(), -E_READONLY);
    }
    {
        prog p; // a value for a Variable parameter
        // A is a Variable parameter and must be bound to something that can be written. The
        // literal 1 is no variable, so the call fails before the body runs.
        int args = p.e("1");
        prg_exp(&p, args)->w[5] = static_cast<uint16_t>(p.e("2"));
        p.seq(I_CALL, 0, p.ide("ADD"), 0, args);
        subprog(p, I_VALUE);
        EXPECT_EQ(p.run(), -E_SHAPE);
    }
    {
        prog p; // a label that does not exist
        p.seq(I_CALL, 0, p.ide("NONE"));
        EXPECT_EQ(p.run(), -E_NOLABEL);
    }
}

TEST_F(Interp, RecursiveCallsShareTheBudget)
{
    // Subprog F(N) : Value Integer N : If n > 0 Then Call F(n - 1) : depth = depth + 1
    prog p;
    p.assign("s", "0");
    // 5000 levels would be needed to reach n = 0. The test wants the run to be cut off before that
    // with an error.
    p.seq(I_CALL, 0, p.ide("F"), 0, p.e("5000"));
    p.seq(I_END);
    int sub = p.ins(I_SUBPROG, 0, p.ide("F"));
    p.set(sub, 4, addexp(&p, N_IDENT, p.ide("N"), 0, 0, 0, 0));
    // N is passed by value, so each level has its own n and the n - 1 of the inner call leaves the
    // outer one as it was.
    p.set(sub, 5, p.ins(I_INTEGER, 0, 0, I_VALUE, p.e("n")));
    int body = p.ins(I_ASSIGNMENT, '+', p.e("s"), p.e("1"));
    int iff = p.ins(I_IF, 0, p.e("n > 0"));
    int call = p.ins(I_CALL, 0, p.ide("F"), 0, p.e("n - 1"));
    int ret = p.ins(I_RETURN);
    p.set(sub, 2, body);
    p.set(body, 2, iff);
    p.set(iff, 4, call);
    p.set(iff, 2, ret);
    p.set(call, 2, ret);
    p.label("F", sub);
    EXPECT_LT(p.run(), 0); // no stack overflow: the budget ends it
    // s is raised on entry, before the next call, so it counts the levels reached. More than 100
    // shows that ordinary recursion still has room.
    EXPECT_GT(num("S"), 100);
    // The run ended by an error deep inside, yet the recursion count and the variable level must
    // both be back at 0.
    EXPECT_EQ(recur_depth(), 0);
    EXPECT_EQ(ctx().level, 0);
}

TEST_F(Interp, OnkeyCodes)
{
    // The codes sit at the edges: 2 is accepted and 1 is not, 129 and 178 are accepted, while 128
    // and 179 on either side of them are refused.
    struct {
        int code, err;
    } cases[] = {{2, 0}, {178, 0}, {129, 0}, {128, -E_VALUE}, {179, -E_VALUE}, {1, -E_VALUE}};
    for (auto &c : cases) {
        prog p;
        int target = p.ins(I_END);
        p.seq(I_ONKEY, I_GLOBAL, p.e(std::to_string(c.code)), target);
        EXPECT_EQ(p.run(), c.err) << c.code;
        if (c.err == 0) {
            EXPECT_EQ(act_label(c.code, nullptr, nullptr), 1);
            // An accepted code stays registered after the run, so it is removed before the next
            // case.
            act_clear(act_default());
        }
    }
}

} // namespace

namespace {

// The service hooks are plain function pointers without a context argument, so the test and its
// two callbacks share these globals.
int polls = 0, answer = 0;
// The comma counts the call first and then returns 1, which tells the interpreter that an
// interrupt is waiting.
int poll_yes() { return ++polls, 1; }
int box_answer(int, const char *, const char *, int, int) { return answer; }

TEST_F(Interp, InterruptIsPolledOncePerSecondAndStopsOnTheAnswer)
{
    eng_uisvc ui{};
    ui.cli_poll = poll_yes;
    ui.cli_msgbox = box_answer;
    // The services are process-wide; the old set is kept here and put back at the end.
    eng_uisvc old = engsvc_setui(ui);
    // Inter : While 1 : x = x + 1 : Wend
    for (int a : {4, 5}) {
        prog p;
        p.assign("x", "0");
        p.seq(I_INTER);
        // The condition is constant, so the loop can end only through the interrupt. A stop that
        // didn't work would hang the test.
        int w = p.seq(I_WHILE, 1, p.e("1"));
        int body = p.ins(I_ASSIGNMENT, '+', p.e("x"), p.e("1"));
        p.set(body, 2, p.ins(I_WEND, 1, 0, 0, w));
        p.set(w, 2, body);
        p.set(w, 4, p.ins(I_END));
        polls = 0;
        answer = a;
        EXPECT_EQ(p.run(), 0); // the user's stop ends the run normally
        EXPECT_EQ(polls, 1);   // asked once, when the second changed
        // Many passes ran for a single poll, which shows that the loop doesn't ask on each
        // instruction.
        EXPECT_GT(num("X"), 10);
        // The Nointer handler is called directly, outside a run, to switch polling off again
        // before the next answer is tried.
        inter_i(&p, p.seq(I_NOINTER));
    }
    engsvc_setui(old);
}

TEST_F(Interp, KeyOfAHint)
{
    prog p;
    EXPECT_EQ(key_eval(1, &p, 0), 0);
    // An explicit "no hint" has a result of its own, different from the 0 of a missing expression,
    // so a caller can tell the two apart.
    EXPECT_EQ(key_eval(1, &p, p.node_of(I_NOHINT)), -2);
    EXPECT_EQ(key_eval(1, &p, p.e("''")), -1);
    EXPECT_EQ(key_eval(1, &p, p.e("3")), -E_KIND);
    EXPECT_EQ(corefix::detail(), "Hint");
    clrerr();
    EXPECT_EQ(key_eval(1, &p, p.e("'K1'")), -E_NOTFOUND); // no table is open
    clrerr();
}

} // namespace
