// The run-time parser: trees of every mode, syntax errors and their texts,
// the scanner's limits, file inputs and expression lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/pars.h"
#include "engine/core/tests/corefix.h"
#include "engine/core/tests/nodedump.h"
#include "lang/cst.h"
#include "lang/kw.h"
#include "runtime/date.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/obj.h"

using corefix::obj;

namespace {

// The tests hand pars_string a text whose first character picks the mode: @ for an expression, *
// for a sort list, # for variables, % for classes, < for a key, > for a configuration item, and
// assignments without a sign. The nodes go into an obj, and the result is the number of the entry
// node or a negated error. Most trees are compared as text through nodedump, while the state of a
// failed parse is read from pars_get().
class Pars : public ::testing::Test {
protected:
    void SetUp() override
    {
        corefix::start();
        clrerr();
    }
};

// Parses text into o: the dump of the entry node, or "error <n>".
std::string parse(prg_obj *o, const char *text)
{
    // Clearing first makes sure that a detail printed with a failed case comes from this parse and
    // not from the one before.
    clrerr();
    int r = pars_string(o, text);
    // Only negative results are errors. An empty class list, for one, rightly gives entry 0.
    if (r < 0)
        return "error " + std::to_string(-r);
    return nodedump::chain(o, r);
}

int kwnum(const char *upname)
{
    // The number starts at 0, so it has a defined value even if kwfind doesn't set it.
    int number = 0;
    kwfind(upname, &number, nullptr);
    return number;
}

} // namespace

TEST_F(Pars, ExpressionTrees)
{
    // The day number is computed by the date library, so the "[1/1/0]" case checks that year 0 is
    // read as 2000 without fixing how days are counted.
    day_num y2000;
    ASSERT_EQ(dt_make(&y2000, 2000, 1, 1, 0), 0);
    std::string date = "date:" + std::to_string(y2000);
    // A tree is written as {opcode operands}, so nesting shows precedence: "-a^b" gives {256 {262
    // A B}}, the power inside the sign. In an index list the part before the bar holds the starts
    // and the part after it the ends, with _ for an index without an end: x(1..2,3,4..5) becomes
    // 1;3;4 and 2;_;5. A leading d marks a decimal, which is what 2147483648 becomes, one above
    // the largest 32-bit integer.
    struct {
        const char *id, *text;
        std::string tree;
    } cases[] = {
        {"sum", "@1+2", "{258 1 2}"},
        {"or-and", "@a or b and c", "{264 A {266 B C}}"},
        {"ops", "@a|b&c?d", "{264 A {266 B {265 C D}}}"},
        {"neg-pow", "@-a^b", "{256 {262 A B}}"},
        {"not-eq", "@!a=b", "{271 {257 A} B}"},
        {"pow-left", "@a^b^c", "{262 {262 A B} C}"},
        {"pow2", "@a^^b", "{262 A B}"},
        {"cmp", "@a>=b<>c", "{272 {268 A B} C}"},
        {"le-lt-gt", "@(a<=b)-(c<d)*(e>f)", "{259 {270 A B} {260 {269 C D} {267 E F}}}"},
        {"plus-unary", "@+a/-b", "{261 A {256 B}}"},
        {"index-range", "@x(1,2..3)", "X(1;2|_;3)"},
        {"range-only", "@x(1..5)", "X(1|5)"},
        {"range-later", "@x(1..2,3,4..5)", "X(1;3;4|2;_;5)"},
        {"class-var", "@[V:cl]x + [cl]y", "{258 [V:CL]X [CL]Y}"},
        {"sysvar", "@titre", "S28"},
        {"ints", "@2147483647 + 2147483648", "{258 2147483647 d2147483648}"},
        {"decimals", "@1.5 + .25 + 2e3 + 7.", "{258 {258 {258 d1.5 d0.25} d2000} d7}"},
        {"strings", "@'a\"b' + \"c'd\"", "{258 'a\"b' 'c'd'}"},
        {"date-y0", "@[1/1/0]", date},
        {"comment-free", "@a#b", "error 5"},
    };
    for (auto &c : cases) {
        // A fresh object for each case keeps the node numbers and tables of one parse out of the
        // next.
        obj o;
        EXPECT_EQ(parse(&o, c.text), c.tree) << c.id << ": " << corefix::detail();
    }
}

TEST_F(Pars, EntryNodeAndFunctionNodes)
{
    obj o;
    int e = pars_string(&o, "@1+2");
    ASSERT_GT(e, 0);
    const prg_node *n = prg_exp(&o, e);
    EXPECT_EQ(n->w[0], EV_ADD);
    // An operator keeps its operands in words 3 and 4 as entry numbers; here both lead to integer
    // constants.
    EXPECT_EQ(prg_exp(&o, n->w[3])->w[0], N_LDINT);
    EXPECT_EQ(prg_exp(&o, n->w[4])->w[0], N_LDINT);
    // The position table runs parallel to the node table, so an index into one must be valid in
    // the other.
    EXPECT_EQ(o.o.t_est.count, o.o.t_exp.count); // one position per node

    struct {
        const char *id, *text;
        int w1, w2, args; // words 1 (-1: a class entry) and 2, chain length
                          // from word 3 (-1: word 3 is a class entry)
    } fns[] = {
        {"date$", "@date$", 0, 0, 0},
        {"pi()", "@pi()", 0, 0, 0},
        {"mid$", "@mid$(a,1,2)", 0, 3, 3},
        {"filecla-class", "@filecla([V:x])", N_CLASS, 1, -1},
        {"filecla-expr", "@filecla(a)", N_SUB, 1, 1},
        {"clavar", "@clavar([x], 1)", N_CLASS, 1, -1},
        {"sigma-var", "@sigma(i=1,10,i*2)", 0, 4, 4},
        {"sigma", "@sigma(1,10,2)", 0, 3, 3},
        {"dim", "@dim(x,2)", 0, 2, 2},
        {"type", "@type(x)", 0, 1, 1},
        {"tab$", "@tab$(3)", 0, 1, 1},
        {"func", "@func LAB(1,[C],2)", 0, 0, 1},
        {"func-with", "@func 'P.L' With (1)", 0, 0, 1},
        {"funciu", "@funciu =a Using [C] With", -1, 0, 1},
    };
    for (auto &f : fns) {
        obj p;
        int r = pars_string(&p, f.text);
        ASSERT_GT(r, 0) << f.id << ": " << corefix::detail();
        const prg_node *fn = prg_exp(&p, r);
        // The keyword is cut out of the case's own text: +1 skips the @, and the name ends at the
        // first parenthesis or blank. "@mid$(a,1,2)" gives "mid$", and "@date$", which has
        // neither, is kept whole.
        std::string name = f.text + 1;
        name = name.substr(0, name.find_first_of("( "));
        // kwfind is asked for upper-case names. The cast to unsigned char is needed because
        // toupper is undefined for negative values.
        for (char &ch : name)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(fn->w[0], kwnum(name.c_str())) << f.id;
        // The class entry's number depends on what the parse has already stored, so only its
        // presence is checked.
        if (f.w1 < 0)
            EXPECT_NE(fn->w[1], 0) << f.id; // the class entry
        else
            EXPECT_EQ(fn->w[1], f.w1) << f.id;
        EXPECT_EQ(fn->w[2], f.w2) << f.id;
        // Where args is -1, word 3 is a class entry and not a node, so it must not be followed as
        // a chain.
        if (f.args >= 0) {
            EXPECT_EQ(prg_explen(&p, fn->w[3]), f.args) << f.id;
        }
    }

    // func: the name node {352, 0, 0, label[, program]} and the arguments.
    obj q;
    int r = pars_string(&q, "@func PRG.LAB(1, [C], 2)");
    ASSERT_GT(r, 0);
    const prg_node *call = prg_exp(&q, r);
    const prg_node *nm = prg_exp(&q, call->w[3]);
    EXPECT_EQ(nm->w[0], N_NAME);
    // For PRG.LAB the part before the dot lies in word 3 and the part after it in word 4.
    EXPECT_STREQ(prg_ide(&q, nm->w[3]), "PRG");
    EXPECT_STREQ(prg_ide(&q, nm->w[4]), "LAB");
    // The argument chain moves to word 4 of the call, since word 3 is taken by the name node. A
    // class among the arguments is dumped with "cls".
    EXPECT_EQ(nodedump::chain(&q, call->w[4]), "1;cls [C];2");
}

TEST_F(Pars, OtherModes)
{
    // In the dumps ; separates the nodes of a chain and a bare = is an empty assignment, which is
    // what a trailing newline adds. "Asc" leaves no mark because it is the default order, and a
    // line starting with & continues the one before.
    struct {
        const char *id, *text, *dump;
    } cases[] = {
        {"sort", "*a;b Desc;c Asc", "A;desc B;C"},
        {"vars", "#x(1),[V:c],=1+2", "X(1);cls [V:C];={258 1 2}"},
        {"assign", "kvlmda = 1 : titre = \"x\"", "S19=1;S28='x'"},
        {"assign-index", "kvlmother(2..3) = 'A'", "S111(2)='A'"},
        {"assign-empty", "", "="},
        {"comment-line", "\n# nothing here", "="},
        {"trailing-newline", "kvlmda = 1\n\n", "S19=1;="},
        {"leading-seps", "\n\n:kvlmda=1", "S19=1"},
        {"continued", "kvlmda = 1 +\n& 2", "S19={258 1 2}"},
        {"comment-after", "kvlmda = 1 # one\ntitre='t'", "S19=1;S28='t'"},
    };
    for (auto &c : cases) {
        obj o;
        EXPECT_EQ(parse(&o, c.text), c.dump) << c.id << ": " << corefix::detail();
    }

    // Class lists: one node per class whose word 0 is the class entry.
    obj l;
    int r = pars_string(&l, "%[V:a],[b]");
    ASSERT_GT(r, 0);
    // Word 0, which holds the opcode in an expression node, is the class entry here, so such a
    // list can't be walked as expressions.
    EXPECT_EQ(nodedump::clsname(&l, prg_exp(&l, r)->w[0]), "[V:A]");
    EXPECT_EQ(nodedump::clsname(&l, prg_exp(&l, prg_exp(&l, r)->w[5])->w[0]), "[B]");

    // An empty class list is no error: entry 0.
    obj e;
    EXPECT_EQ(pars_string(&e, "%"), 0);

    // Key description: one part {identifier, '+', int 2, int 1, 0}.
    obj k;
    r = pars_string(&k, "<+NAME(2)(1,-)");
    ASSERT_GT(r, 0);
    const prg_node *p = prg_exp(&k, r);
    EXPECT_STREQ(prg_ide(&k, p->w[0]), "NAME");
    EXPECT_EQ(p->w[1], '+');
    // Words 2 and 3 are entries in the integer table and have to be read through prg_int;
    // comparing the words themselves with 2 and 1 would be wrong.
    EXPECT_EQ(prg_int(&k, p->w[2]), 2);
    EXPECT_EQ(prg_int(&k, p->w[3]), 1);
    // The '-' given in place of a second bound leaves word 4 at 0, which is no entry.
    EXPECT_EQ(p->w[4], 0);
    EXPECT_EQ(p->w[5], 0);
    obj k2;
    r = pars_string(&k2, "<A-B(1,3)+C");
    ASSERT_GT(r, 0);
    EXPECT_EQ(prg_explen(&k2, r), 3);
    // A has no sign in the text and still gets '+', so readers of a key need not handle a missing
    // direction.
    EXPECT_EQ(prg_exp(&k2, r)->w[1], '+');
    EXPECT_EQ(prg_exp(&k2, prg_exp(&k2, r)->w[5])->w[1], '-');

    // Configuration items.
    obj c1, c2, c3;
    r = pars_string(&c1, ">{'item'}");
    ASSERT_GT(r, 0);
    EXPECT_EQ(prg_exp(&c1, r)->w[0], N_CFGITEM);
    r = pars_string(&c2, ">$BLOCK");
    ASSERT_GT(r, 0);
    EXPECT_STREQ(prg_ide(&c2, prg_exp(&c2, r)->w[2]), "BLOCK");
    r = pars_string(&c3, ">Return");
    ASSERT_GT(r, 0);
    EXPECT_EQ(prg_exp(&c3, r)->w[0], N_CFGEND);
    // The closing item keeps the keyword that ended it, here the number of RETURN.
    EXPECT_EQ(prg_exp(&c3, r)->w[2], kwnum("RETURN"));
}

TEST_F(Pars, SyntaxErrorsAndTheirTexts)
{
    // Every case returns the same -5, so the detail text is what tells the causes apart. Chapter
    // and number name the expected message.
    struct {
        const char *id, *text;
        int chapter, number; // expected detail; 0: "syntax error"
    } cases[] = {
        {"alone", "@", 21, 18},
        {"newline-after", "@1+2\n", 21, 18},
        {"range-in-expr", "@1..5", 21, 18},
        {"dollar", "@abc$", 21, 18},
        {"repeat-minus", "@--x", 21, 30},
        {"repeat-plus", "@a++x", 21, 30},
        {"arg-count", "@left$(a)", 21, 31},
        {"year-85", "@[1/1/85]", 13, 56},
        {"no-date", "@[31/2/2001]", 13, 56},
        {"close-paren", "@(1+2", 21, 42},
        {"open-paren", "@abs 1", 13, 2},
        {"no-equals", "kvlmda 1", 21, 48},
        {"bad-class", "@[1]x", 21, 49},
        {"tab", "@a\t+b", 21, 18},
        {"tab-in-lines", "kvlmda\t= 1", 21, 48},
        {"bad-decimal", "@1e999", 13, 51},
        {"not-utf8", "@'\xff\xfe'", 13, 50},
        {"nul-free", "*a;", 21, 18},
        {"no-mode", "x = 1", 0, 0},
    };
    for (auto &c : cases) {
        obj o;
        clrerr();
        EXPECT_EQ(pars_string(&o, c.text), -5) << c.id;
        // The wanted text is fetched from the message tables at run time, so a changed wording
        // doesn't break the test. Chapter 0 stands for the fixed text.
        std::string want = c.chapter ? corefix::msg(c.chapter, c.number) : "syntax error";
        EXPECT_EQ(corefix::detail(), want) << c.id;
        EXPECT_NE(pars_get().errline, 0) << c.id;
    }

    // The error line counts logical lines; the column is that of the token.
    obj o;
    // The stray parenthesis is on the third line of the text, but that line starts with & and
    // belongs to the second logical line, so 2 is reported.
    EXPECT_EQ(pars_string(&o, "kvlmda = 1\ntitre = 2 +\n& )"), -5);
    EXPECT_EQ(pars_get().errline, 2);
    obj p;
    EXPECT_EQ(pars_string(&p, "@1 + )"), -5);
    EXPECT_EQ(pars_get().errline, 1);
    // The ')' is the fifth character after the @: 1, blank, +, blank, ).
    EXPECT_EQ(pars_get().errcol, 5);
    EXPECT_EQ(pars_get().errtok, ')');
}

TEST_F(Pars, LimitsFailTheParseAndTheNextParseWorks)
{
    // A name of 300 characters is beyond the 255 that one token may have, the edge tested further
    // down.
    std::string big = "@" + std::string(300, 'a');
    obj o;
    EXPECT_EQ(pars_string(&o, big.c_str()), -5);
    EXPECT_EQ(corefix::detail(), "token too large, exceeds YYLMAX");
    std::string str = "@'" + std::string(300, 'x') + "'";
    obj s;
    // A quoted string is held to a limit as well, so it can't get past the check that names meet.
    EXPECT_EQ(pars_string(&s, str.c_str()), -5);

    // Nesting deeper than the parse stacks hold is a syntax error too.
    std::string deep = "@" + std::string(12000, '(') + "1" + std::string(12000, ')');
    obj d;
    EXPECT_EQ(pars_string(&d, deep.c_str()), -5);
    EXPECT_EQ(corefix::detail(), "yacc stack overflow");
    std::string nested = "@" + std::string(3000, '(') + "1" + std::string(3000, ')');
    obj n;
    // Parentheses leave no nodes of their own, so even 3000 of them reduce to the single constant.
    EXPECT_EQ(parse(&n, nested.c_str()), "1");

    // 255 characters are still one token; the scanner starts afresh.
    obj ok;
    std::string edge = "@" + std::string(255, 'b') + "+1";
    EXPECT_GT(pars_string(&ok, edge.c_str()), 0) << corefix::detail();
    // The failures above must not leave the error flag set for a parse that succeeds.
    EXPECT_FALSE(pars_get().errflag);
    obj again;
    EXPECT_EQ(parse(&again, "@2*3"), "{260 2 3}");
}

TEST_F(Pars, BuilderFailuresAreErrorsNotExits)
{
    // Every allocation of a parse failing in turn: error 31 each time, the
    // target freed, and the process parses on.
    for (long n = 1;; n++) {
        obj o;
        // The n-th allocation from here on fails. Raising n by one each time moves the failure
        // through the whole parse.
        kvg_failat(n);
        int r = pars_string(&o, "@a(1,2..3) + sigma(i=1,3,i) + 'text' + 1.5");
        // Switched off at once, so that the checks and the next parse don't run into the planned
        // failure.
        kvg_failat(0);
        // Success means that the parse needed fewer than n allocations, so each of them has failed
        // once and the loop is done.
        if (r >= 0)
            break;
        ASSERT_EQ(r, -31) << n;
        // A failed parse must leave no half-built object behind: its pool is gone and the handle
        // reset to 0.
        EXPECT_EQ(o.o.pool, 0u) << n;
        // Ends the test if the parse never succeeds, since the loop has no other bound.
        ASSERT_LT(n, 1000);
    }
    obj o;
    EXPECT_EQ(parse(&o, "@1-2"), "{259 1 2}");
}

TEST_F(Pars, ScannerBufferFailureEndsOnlyTheParse)
{
    // A process whose first parse cannot get the scanner's buffer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process. In the "threadsafe" style the child starts the test
    // program anew, so the scanner has no buffer from earlier tests and its first allocation
    // really is the one that fails. Exit code 7 means that the first parse gave -31 and the second
    // one worked; any other outcome exits with 1.
    EXPECT_EXIT(
        {
            corefix::start();
            obj o;
            kvg_failat(1);
            int r = pars_string(&o, "@1");
            kvg_failat(0);
            obj p;
            int s = pars_string(&p, "@1");
            std::exit(r == -31 && s > 0 ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(Pars, FileInputs)
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kvlparsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string plain = std::string(dir) + "/plain", other = std::string(dir) + "/other";
    auto write = [](const std::string &path, const std::string &text) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // The lambda has the same name as the system call, so :: is needed to reach the latter.
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    write(plain, "kvlmda = 1\ntitre = )\n");
    // The header says "Kvltt" while the file is opened as kind 'T'. The kind letter is
    // case-sensitive, so this must be refused.
    write(other, "#<Kvltt>@(#)1.0 header\nkvlmda = 1\n");

    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    path_desc pd;
    path_parse(&pd, plain.c_str());
    obj o;
    ASSERT_EQ(pars_open(pool, &pd, 'T'), 0) << corefix::detail();
    // pars_close ends the input and hands the result of pars_run through, so the -5 survives the
    // closing.
    EXPECT_EQ(pars_close(pars_run(&o)), -5);
    EXPECT_EQ(pars_get().errline, 2); // no header: the first line is line 1

    path_parse(&pd, other.c_str());
    clrerr();
    EXPECT_EQ(pars_open(pool, &pd, 'T'), -19);
    // For a file of the wrong kind the detail is its path, which tells the user which file was
    // meant.
    EXPECT_EQ(corefix::detail(), other);
    EXPECT_EQ(pars_close(0), 0);

    // The right kind: lines count from the header's.
    write(other, "#<KvlTt>@(#)1.0 header\nkvlmda = 1\n)\n");
    obj q;
    ASSERT_EQ(pars_open(pool, &pd, 'T'), 0) << corefix::detail();
    EXPECT_EQ(pars_close(pars_run(&q)), -5);
    EXPECT_EQ(pars_get().errline, 3);
    kvg_free(pool);
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_F(Pars, ExpressionLists)
{
    obj src;
    int s = stfutf8(&src, "a+1%'x%y'%b*2");
    ASSERT_GT(s, 0);
    // pars_expstr takes its text from a string node, so the stored text is wrapped in one first.
    int node = addexp(&src, N_LDSTR, s, 0, 0, 0, 0);
    obj out;
    int first = pars_expstr(&src, node, '%', &out);
    ASSERT_GT(first, 0) << corefix::detail();
    // The % inside the quotes doesn't split: the text gives three pieces, the middle one being
    // 'x%y' as a whole.
    EXPECT_EQ(nodedump::chain(&out, first), "{258 A 1};'x%y';{260 B 2}");

    obj bad;
    EXPECT_EQ(pars_expstr(&src, node, '#', &bad), -5); // "a+1%..." is one broken piece
    // This error differs from the one above: '!' is refused as a separator, before the text
    // matters.
    EXPECT_EQ(pars_expstr(&src, node, '!', &bad), -26);
}
