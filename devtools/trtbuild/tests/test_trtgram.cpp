// The process grammar: expressions, control structures, statements and
// their errors, checked through the node dump after the finishing pass.
#include <iterator>

#include "trtdump.h"

namespace {

using trtdump::Source;

// Each compile first frees the program of the one before, so instruction and node numbers kept
// from an earlier compile are void and must be looked up again.
class Gram : public Source {
protected:
    // The expression assigned by the single statement "x = <e>".
    std::string assigned(const std::string &e)
    {
        auto c = compile("x = " + e + "\n");
        if (c.rc < 0)
            return "error " + c.detail;
        int a = first(I_ASSIGNMENT);
        return a ? expr(in(a)->w[4]) : "none";
    }
};

TEST_F(Gram, ExpressionPrecedence)
{
    // The trees fix the binding strength: -a^2 negates the power while -a*b negates a alone, xor
    // binds tighter than and, and a^b^c groups from the left. A subscript range splits over two
    // lists: x(1..3, 5) gives the starts {1 5} and the ends {3 0}, where 0 is the empty node of an
    // item without a range.
    struct {
        const char *src, *tree;
    } cases[] = {
        {"1 + 2 * 3", "(+ 1 (* 2 3))"},
        {"-a^2", "(neg (^ A 2))"},
        {"-a*b", "(* (neg A) B)"},
        {"a^b^c", "(^ (^ A B) C)"},
        {"a ^^ b", "(^ A B)"},
        {"a or b and c", "(| A (& B C))"},
        {"a and b xor c", "(& A (? B C))"},
        {"a xor b = c", "(? A (= B C))"},
        {"a < b + 1", "(< A (+ B 1))"},
        {"a >= b", "(>= A B)"},
        {"a <> b", "(<> A B)"},
        {"not a = b", "(= (! A) B)"},
        {"+a", "A"},
        {"-(-b)", "(neg (neg B))"},
        {"a - b - c", "(- (- A B) C)"},
        {"x(1..3, 5)", "X{1 5}{3 0}"},
        {"y(2)", "Y{2}"},
        {"[29/02/2024]", "date:"},
    };
    for (auto &c : cases) {
        std::string got = assigned(c.src);
        // Only the start of the dump is compared, so that date: matches without stating the day
        // number that follows it.
        EXPECT_EQ(got.substr(0, std::string(c.tree).size()), c.tree) << c.src;
    }
}

TEST_F(Gram, ErrorsNameTheirMessageAndPosition)
{
    // Lines count from 1 and columns from 0: in a = - - b the second minus stands at column 6. A
    // column of 0 in this table means that the column is not compared.
    struct {
        const char *src;
        int chapter, number, line, col;
    } cases[] = {
        {"a = - - b\n", 21, 30, 1, 6},
        {"a = [30/02/2024]\n", 13, 56, 1, 4},
        {"a = [29/02/24]\n", 13, 56, 1, 4},
        {"Break\n", 21, 13, 1, 0},
        {"L1\nL1\n", 21, 17, 2, 0},
        {"Subprog P\nSubprog P\n", 21, 17, 2, 8},
        {"Read [F] With lockwait = 10\n", 21, 18, 1, 14},
        {"Iomode kvlusr 1\n", 21, 18, 1, 7},
    };
    for (auto &c : cases) {
        auto r = compile(c.src);
        EXPECT_EQ(r.rc, -E_SYNTAX) << c.src;
        EXPECT_EQ(r.detail, mes(c.chapter, c.number)) << c.src;
        EXPECT_EQ(r.line, c.line) << c.src;
        if (c.col) {
            EXPECT_EQ(r.col, c.col) << c.src;
        }
    }
    for (const char *bad : {"If a\nb = 1\n", "a =\tb\n", "a\t= b\n"}) {
        auto r = compile(bad);
        EXPECT_EQ(r.rc, -E_SYNTAX) << bad;
    }
    auto r = compile("If a\nb = 1\n");
    EXPECT_EQ(r.detail, "syntax error");
}

TEST_F(Gram, GotoToAnUndefinedLabelFailsAtTheGoto)
{
    // The two leading blanks put the Goto at column 2, so a position taken from the label, at
    // column 7, would be caught.
    auto c = compile("a = 1\n  Goto NOWHERE\n");
    EXPECT_EQ(c.rc, -E_NOLABEL);
    EXPECT_EQ(c.detail, "NOWHERE");
    EXPECT_EQ(c.line, 2);
    EXPECT_EQ(c.col, 2);
    // With a From the label is not looked for in this text, so its absence is no error; an Onerrgo
    // without a label is accepted too.
    EXPECT_EQ(compile("Goto ELSEWHERE From PROG\n").rc, 0);
    EXPECT_EQ(compile("Onerrgo\n").rc, 0);
    // ASSERT is needed where instructions are read next: p stays null when the grammar refuses the
    // text, and in() would follow it.
    ASSERT_EQ(compile("Goto L\na = 1\nL\nb = 2\n").rc, 0);
    // The Goto continues after its label.
    int g = first(I_GOTO);
    EXPECT_EQ(op(in(g)->w[5]), I_ASSIGNMENT);
}

TEST_F(Gram, LoopNesting)
{
    ASSERT_EQ(compile("While a\nb = 1\nWend\nRepeat\nc = 2\nUntil c\n").rc, 0);
    int w = first(I_WHILE), e = first(I_WEND), r = first(I_REPEAT), u = first(I_UNTIL);
    EXPECT_EQ(in(w)->w[1], 1);
    EXPECT_EQ(in(e)->w[1], 1);
    EXPECT_EQ(in(r)->w[1], 0);
    EXPECT_EQ(in(u)->w[1], 0);
    // The Wend goes back to the While itself, where the condition is tested again; a Repeat has no
    // condition to test.
    EXPECT_EQ(in(e)->w[5], w);
    EXPECT_EQ(in(u)->w[5], in(r)->w[2]); // the Until loops back into the body
    EXPECT_EQ(in(w)->w[4], in(e)->w[2]); // the While leaves after its Wend

    ASSERT_EQ(compile("For i = 1 To 3\nFor j = 1 To 2\nWhile k\nBreak\nWend\nNext j\nNext i\nz = 1\n").rc, 0);
    auto fors = all(I_FOR), nexts = all(I_NEXT);
    ASSERT_EQ(fors.size(), 2u);
    ASSERT_EQ(nexts.size(), 2u);
    // Each For leaves right after its own Next.
    for (int f : fors) {
        // A pair is recognised by its links, not by number order: the For's exit is the
        // instruction after its Next, and that Next loops back to the first instruction of the
        // For's body. Here the inner For leaves to Next i and the outer one to z = 1.
        int after = in(f)->w[4];
        bool found = false;
        for (int n : nexts)
            if (in(n)->w[2] == after && in(n)->w[5] == in(f)->w[2])
                found = true;
        EXPECT_TRUE(found) << f;
    }
    // Break leaves the innermost loop: the While.
    int b = first(I_BREAK), wend = first(I_WEND);
    EXPECT_EQ(in(b)->w[5], wend);
}

TEST_F(Gram, AssignmentsAndDeclarations)
{
    ASSERT_EQ(compile("v *= 2\nv += 1\n[A] = [B]\nGlobal Integer a, b(3)\nExtern Char c(10)\n").rc, 0);
    auto as = all(I_ASSIGNMENT);
    ASSERT_EQ(as.size(), 3u);
    // A compound assignment keeps its operator in word 1 and only the right operand in word 4: v
    // *= 2 stores '*' and 2, not the product v * 2.
    EXPECT_EQ(in(as[0])->w[1], '*');
    EXPECT_EQ(expr(in(as[0])->w[4]), "2");
    EXPECT_EQ(in(as[1])->w[1], '+');
    EXPECT_EQ(in(as[2])->w[1], 1);
    int d = first(I_INTEGER);
    EXPECT_EQ(in(d)->w[4], I_GLOBAL);
    EXPECT_EQ(in(d)->w[1], decltyp(I_INTEGER));
    EXPECT_EQ(list(in(d)->w[5]), "{A B{3}}");
    int c = first(I_CHAR);
    EXPECT_EQ(in(c)->w[3], I_EXTERN);
}

TEST_F(Gram, IfAndCaseBranchesMeetAfterTheStructure)
{
    ASSERT_EQ(compile("If a Then\nb = 1\nElsif c\nb = 2\nElse\nb = 3\nEndif\nz = 9\n"
                      "Case q\nWhen 1, 2\nr = 1\nWhen Default\nr = 2\nEndcase\ny = 0\n")
                  .rc,
              0);
    auto as = all(I_ASSIGNMENT);
    // z becomes the assignment after the Endif. The finished program has no instruction between a
    // branch and that point, so the last statement of each branch must link straight to it through
    // word 2.
    int z = 0;
    for (int a : as)
        if (expr(in(a)->w[3]) == "Z")
            z = a;
    int cs = first(I_CASE);
    ASSERT_TRUE(z && cs);
    // Every branch of the If continues at the Case's statement list.
    for (int a : as) {
        std::string v = expr(in(a)->w[3]);
        if (v == "B") {
            EXPECT_EQ(in(a)->w[2], z) << expr(in(a)->w[4]);
        }
    }
    auto whens = all(I_WHEN);
    ASSERT_EQ(whens.size(), 2u);
    EXPECT_EQ(op(in(cs)->w[2]), I_WHEN);
    // The Default branch is the When without a value list, so its word 3 is 0. Either When may
    // have the lower number, hence the choice.
    int dflt = in(whens[0])->w[3] == 0 ? whens[0] : whens[1];
    EXPECT_EQ(in(dflt)->w[3], 0);
    EXPECT_EQ(list(in(dflt == whens[0] ? whens[1] : whens[0])->w[3]), "{1 2}");
}

TEST_F(Gram, TableStatements)
{
    ASSERT_EQ(compile("Read [F] = k1;k2\nRead [F]\n").rc, 0);
    auto reads = all(I_READ);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(in(reads[0])->w[4], EV_EQ);
    EXPECT_EQ(list(in(reads[0])->w[5]), "{K1 K2}");
    EXPECT_EQ(in(reads[1])->w[4], I_CURR);
    EXPECT_EQ(in(reads[1])->w[1], N_CLSARG);

    ASSERT_EQ(compile("Readlock [F] = k With lockwait = 10\n").rc, 0);
    auto locks = all(I_READLOCK);
    // One statement gives two instructions: the outer Readlock carries the wait in word 4 and
    // points through word 3 to the inner Readlock.
    ASSERT_EQ(locks.size(), 2u);
    int outer = in(locks[0])->w[1] == FL_LOCKWAIT ? locks[0] : locks[1];
    int inner = outer == locks[0] ? locks[1] : locks[0];
    EXPECT_EQ(in(outer)->w[3], inner);
    EXPECT_EQ(expr(in(outer)->w[4]), "10");

    ASSERT_EQ(compile("Link [A] With x = 1, y = 2 As [B]\n").rc, 0);
    int l = first(I_LINK);
    // Each condition of the With becomes a Read; the first hangs from word 4 of the Link and the
    // second follows it through word 2.
    int r1 = in(l)->w[4];
    ASSERT_EQ(op(r1), I_READ);
    EXPECT_EQ(op(in(r1)->w[2]), I_READ);

    ASSERT_EQ(compile("For [F] With Lock\na = 1\nNext\n").rc, 0);
    int f = first(I_FOR);
    EXPECT_EQ(in(f)->w[1], 4);
    EXPECT_EQ(op(in(f)->w[3]), I_READ);

    ASSERT_EQ(compile("For [T] From 1;2 To 9 Maxrows 50\nNext\n").rc, 0);
    f = first(I_FOR);
    // Position gives the chain its meaning, so parts left out are held by empty nodes, shown as 0.
    // The From keys 1 and 2 and the To key 9 stand at the end; the dump names the Maxrows node
    // without its value 50.
    EXPECT_EQ(list(in(f)->w[5]), "{0 0 Maxrows 0 1 2 0 9}");

    ASSERT_EQ(compile("Update [T] With a = 1, b = 2\nDelete [T]\nWrite [T]\nCommit\n").rc, 0);
    int u = first(I_UPDATE);
    EXPECT_EQ(in(u)->w[1], N_TABSEL);
    EXPECT_EQ(op(in(u)->w[5]), I_ASSIGNMENT);
    EXPECT_EQ(op(in(in(u)->w[5])->w[2]), I_ASSIGNMENT);
    EXPECT_EQ(compile("Iomode kvlifs 1\n").rc, 0);
}

// Statements that add a node while holding one of the store: whatever
// node count comes before them (the store grows at any of them), the
// statement is built whole.
TEST_F(Gram, StatementsSurviveTheGrowthOfTheNodeStore)
{
    struct {
        const char *stmt;
        int opcode;
        std::string shape; // the key, or the condition and columns, of its first item
    } cases[] = {
        // An Update without a Where selects the current record.
        {"Update [T] With a = 1", I_UPDATE, "{(" + std::to_string(N_KEYTEST) + ")}"},
        // A column table's columns follow its empty condition.
        {"File (a, b) From [T] As [X]", I_FILE, "{0 0 A B}"},
    };
    for (auto &c : cases) {
        // Each added term shifts the place of the statement's nodes in the store, so over 80 runs
        // the growth falls at different points of the statement's building.
        for (int pad = 0; pad < 80; pad++) {
            std::string src = "x = 1";
            for (int k = 0; k < pad; k++)
                src += " + 1";
            auto r = compile(src + "\n" + c.stmt + "\n");
            ASSERT_EQ(r.rc, 0) << c.stmt << " " << r.detail;
            int i = first(c.opcode);
            ASSERT_NE(i, 0) << c.stmt;
            int item = in(i)->w[3];
            int words = c.opcode == I_UPDATE ? prg_exp(p, item)->w[3] : prg_exp(p, item)->w[4];
            ASSERT_EQ(list(words), c.shape) << c.stmt << " after " << pad << " additions";
        }
    }
    // A damaged text whose Update lands where the store grows: refused
    // with the position of its fault.
    std::ifstream damaged(KVL_SOURCE_DIR "/fuzz/corpus/fuzz_trtgram/update_grows", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(damaged)), std::istreambuf_iterator<char>());
    // A file that cannot be opened yields an empty text, which must not pass for the damaged one.
    ASSERT_FALSE(text.empty());
    auto r = compile(text);
    EXPECT_EQ(r.rc, -E_SYNTAX);
    EXPECT_GT(r.line, 0);
}

TEST_F(Gram, LockItemsCarryTheirFolder)
{
    // A folder belongs to its item (word 4); the chain holds only the locks.
    ASSERT_EQ(compile("Lock \"a\" From \"f\", [T], n\nUnlock n From = x, \"b\"\n").rc, 0);
    int l = first(I_LOCK);
    int a = in(l)->w[3];
    EXPECT_EQ(list(a), "{\"str\" (314) 'N'}");
    EXPECT_EQ(expr(prg_exp(p, a)->w[4]), "\"str\"");
    // Two steps along word 5 lead from the first item over [T] to n, which has no folder and so
    // holds 0 in word 4.
    int n = prg_exp(p, prg_exp(p, a)->w[5])->w[5];
    EXPECT_EQ(prg_exp(p, n)->w[4], 0);
    int u = in(first(I_UNLOCK))->w[3];
    EXPECT_EQ(list(u), "{'N' \"str\"}");
    EXPECT_NE(prg_exp(p, u)->w[4], 0);
}

TEST_F(Gram, SeparatorsCommentsAndContinuations)
{
    ASSERT_EQ(compile("\n\n:a = 1::\n\n# note\nb = 2\n&+ 3\nFor i = 1 To 2 : Next\n").rc, 0);
    int b = 0;
    for (int a : all(I_ASSIGNMENT))
        if (expr(in(a)->w[3]) == "B")
            b = a;
    ASSERT_NE(b, 0);
    EXPECT_EQ(expr(in(b)->w[4]), "(+ 2 3)");
    // Positions count the compiled object's header line before line 1.
    EXPECT_EQ(prg_ist(p, b)->line, 6 + TOOL_LINEBASE);
}

TEST_F(Gram, SampleFamiliesCompile)
{
    const char *src = "Subprog CALC(A, B)\nValue Integer A, B\nReturn A + B\n"
                      "Openi \"f.txt\" Using [U]\nRdseq l Using [U]\nWrseq a, b; c\nClose File [U]\n"
                      "Sorta t\nSorta 2 t, u Order By 1\nInsa 1, 2 t\n"
                      "Run \"NEXTP\"\nSleep 1\nSend \"x\" With 1, 2\nSystem \"ls\"\n"
                      "Errbox \"e\" With 1\nFile [T] Where Key k = 1 & x > 2 Order By a Desc\n"
                      "Lock [T], \"n\" With lockwait = 3\nUnlock \"n\"\nTrbegin [T]\nRollback\n"
                      "Call SUB(1, 2) From \"P\"\nCall \"X\" With 1\nSetmode A, B\nKill [M]\nRaz [M], v\n"
                      "Default [A], [B]\nOnerrgo ERR\nERR\nEnd\n";
    auto c = compile(src);
    EXPECT_EQ(c.rc, 0) << c.detail << " " << c.line << ":" << c.col;
}

} // namespace

namespace {

TEST_F(Gram, InterfaceStatements)
{
    const char *src =
        "Listbox LB \"a\", \"b\" Using 1 Image \"i\" Sized (10, 20) With x = 1 At (1, 2) As [L]\n"
        "Dlgbox Mask [M] Button \"ok\" With 1 Coded 2 Image \"img\" At (3, 4) "
        "Folder Mask [F1] Treebox TB \"c\" Image \"t\" With y = 2 As [D]\n"
        "Choose [T] Where a > 1 Using c1 Image \"x\" Sized (5, 6) Starting At 3\n"
        "Affzo [M] Z1, Z2(3), 4, A-B, 1-3, = e\n"
        "Chgstl [M] Z1 With 2\nChgtbk [M] 3 With 1\nChgfmt v With 1, 2\n"
        "Image [M] With \"p\"\nImage [] \"q\"\nPokltb [M] 2(5) With [X]\nTitcol [M] COL \"t\" For K\n"
        "Fillbox [L] K Hint Key \"k\"\nTransmask [A] To [B]\nSaizo [M] Z With [B]\n"
        "Boxclr [D] Folder 2\nEnable a, b\nDiscombo a From v\nHlpbox \"h\"\n"
        "Calliu e From v With 1\nFormula e As [M]\nField [M] a, b\nMask [M], \"NAME\" [N]\n"
        "Boxinp [M] Using a, b\nEnvzo\nErrbox \"m\", \"n\" At (1, 1) Image \"i\" With 1 Using v Sleep 2\n";
    auto c = compile(src);
    ASSERT_EQ(c.rc, 0) << c.detail << " " << c.line << ":" << c.col;
    // The list box's With condition is a Read instruction that exists.
    int lb = first(I_LISTBOX);
    ASSERT_NE(lb, 0);
    const prg_node *box = prg_exp(p, in(lb)->w[3]);
    // Word 4 of this expression node holds an instruction number, so the link leaves the
    // expression table. op returns -1 for a number outside the program, so a dangling link fails
    // the check.
    EXPECT_EQ(box->w[1], N_BOXBODY);
    EXPECT_EQ(op(box->w[4]), I_READ);
    // The dialog's item carries its list box, whose condition is a Read too.
    int dl = first(I_DLGBOX);
    const prg_node *item = prg_exp(p, in(dl)->w[3]);
    EXPECT_EQ(item->w[0], N_DLGITEM);
    ASSERT_NE(item->w[1], 0);
    EXPECT_EQ(op(prg_exp(p, item->w[1])->w[4]), I_READ);
    int ch = first(I_CHOOSE);
    EXPECT_EQ(prg_exp(p, in(ch)->w[3])->w[0], N_CHOOSESRC);
    EXPECT_EQ(expr(in(ch)->w[5]), "3");
}

} // namespace
