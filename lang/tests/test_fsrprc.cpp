// Server-side process calls (the call cache, preparation, the call and the
// process-call node) and the expansion of labels into a separate program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <array>
#include <string>
#include <vector>

#include "fsrfix.h"
#include "lang/expand.h"
#include "lang/fsrprc.h"
#include "lang/var.h"
#include "runtime/kvf.h"
#include "runtime/objfile.h"
#include "runtime/path.h"

using namespace fsrfix;

namespace {

// Frees every cached process, whatever its state.
void cacheclear()
{
    fsrprc_cache &s = fsrprc_state();
    for (int i = 1; i <= PRC_SLOTS; ++i)
        if (s.slot[i].pool)
            kvg_free(s.slot[i].pool);
    s.freepos = s.evictpos = 0;
}

class Prc : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fsrfix::start(); }
    void SetUp() override
    {
        clrerr();
        cacheclear();
    }
    void TearDown() override
    {
        fsr_setrun(nullptr);
        cacheclear();
        EXPECT_EQ(fsrprc_state().kept, 0);
        EXPECT_EQ(fsrinprc(), 0);
    }
};

// A folder of this process's own, APPL, current for the whole run; removed
// at exit.
std::string &root()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/kvltest_fsrprc_XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/kvlvolumes") << "0:.\n";
        mkdir((dir + "/APPL").c_str(), 0755);
        mkdir((dir + "/APPL/TRT").c_str(), 0755);
        std::ofstream(dir + "/APPL/.users");
        setenv("KVLDIR", dir.c_str(), 1);
        EXPECT_GE(vol_init(nullptr), 0);
        kvf_setspare("/dev/null");
        EXPECT_EQ(kvf_reserve(5), 0) << langfix::errname(); // as the server reserves
        EXPECT_GE(fold_set("APPL", nullptr), 0) << langfix::errname();
        std::atexit([] { std::system(("rm -rf " + root()).c_str()); });
    }
    return dir;
}

// Compiles an empty process `name` into the folder.
void compile(const std::string &name)
{
    root();
    langfix::prog p;
    ASSERT_GT(addins(&p.o, I_END, 0, 0, 0, 0, 0), 0);
    p.o.entry = 1;
    pos_ent pe{1, 0};
    ASSERT_GE(gc_ext(&p.o.t_ist, 1), 0);
    prg_ist(&p.o, 0)->line = 1;
    gc_add(&p.o.t_ist, &pe, 1);
    ASSERT_EQ(prg_wrtrt(name.c_str(), "test", &p.o), 0) << langfix::errname();
}

// Loads `name` into the cache, compiling it first when its name can be a
// file's.
int load(const std::string &name)
{
    bool ok = !name.empty() && name.size() <= PRC_NAMELEN &&
              name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_$") ==
                  std::string::npos;
    if (ok)
        compile(name);
    root();
    clrerr();
    int loaded = 0;
    return fsrprcload(name.c_str(), &loaded);
}

TEST_F(Prc, NamesBecomeFileNamesOnlyWhenSafe)
{
    struct {
        const char *name;
        const char *want;
    } cases[] = {
        {"../x", "-26 fsrprcload"},
        {"a/b", "-26 fsrprcload"},
        {"a.b", "-26 fsrprcload"},
        {"h@p", "-26 fsrprcload"},
        {"V%p", "-26 fsrprcload"},
        {"", "-26 fsrprcload"},
        {"ABCDEFGHIJKLM", "-108 ABCDEFGHIJKLM"},
    };
    for (auto &c : cases)
        EXPECT_EQ(err(load(c.name)), c.want) << c.name;
    EXPECT_EQ(load("ABCDEFGHIJKL"), 1);
}

// The process is read from its compiled file; a missing one loads nothing
// and leaves no slot taken.
TEST_F(Prc, ReadsTheCompiledFile)
{
    ASSERT_EQ(load("RD"), 1);
    const prc_slot &s = fsrprc_state().slot[1];
    EXPECT_EQ(s.loaded->t_ins.count, 1);
    EXPECT_EQ(prg_ins(s.loaded, 1)->w[0], I_END);
    int loaded = 0;
    EXPECT_LT(fsrprcload("NOSUCH", &loaded), 0);
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(fsrprc_state().kept, 1);
    EXPECT_EQ(fsrprc_state().slot[2].pool, 0u);
    // A file that is no compiled process: refused the same way.
    std::ofstream(root() + "/APPL/TRT/BAD.kvl") << "not an object\n";
    EXPECT_LT(fsrprcload("BAD", &loaded), 0);
    EXPECT_EQ(fsrprc_state().kept, 1);
}

TEST_F(Prc, TwentyFiveKeptThenNoRoom)
{
    for (int i = 1; i <= PRC_KEEP; ++i)
        ASSERT_EQ(load("P" + std::to_string(i)), i);
    EXPECT_EQ(fsrprc_state().kept, PRC_KEEP);
    EXPECT_EQ(load("P7"), 7); // a hit loads nothing
    EXPECT_EQ(err(load("P26")), "-38 P26");
    // A call leaves its process unkept: the next new process takes its slot.
    int r = fsrxprc(0, "L", "P9", nullptr, nullptr);
    EXPECT_EQ(err(r), "-4 L");
    EXPECT_EQ(fsrprc_state().kept, PRC_KEEP - 1);
    EXPECT_EQ(load("P26"), 9);
    EXPECT_EQ(fsrprc_state().kept, PRC_KEEP);
    // fsrclp frees what is not kept and finds the count right.
    fsrxprc(0, "L", "P3", nullptr, nullptr);
    clrerr();
    EXPECT_EQ(fsrclp(), 0);
    EXPECT_EQ(fsrprc_state().slot[3].pool, 0u);
    EXPECT_EQ(fsrprc_state().kept, PRC_KEEP - 1);
}

// Pools freed behind the cache's back (the memory manager evicting an
// unkept one, or a kept one freed whole) leave the slot empty and the kept
// count right.
TEST_F(Prc, FreedPoolsLeaveTheCacheInStep)
{
    ASSERT_EQ(load("A"), 1);
    ASSERT_EQ(load("B"), 2);
    val_rec out{};
    fsrxprc(0, "L", "A", nullptr, &out); // leaves A unkept
    clrerr();
    EXPECT_EQ(fsrprc_state().kept, 1);
    kvg_free(fsrprc_state().slot[1].pool);
    EXPECT_EQ(fsrprc_state().slot[1].loaded, nullptr);
    EXPECT_EQ(fsrprc_state().kept, 1);
    kvg_free(fsrprc_state().slot[2].pool);
    EXPECT_EQ(fsrprc_state().kept, 0);
    EXPECT_EQ(fsrclp(), 0);
    EXPECT_EQ(load("B"), 3); // round robin: the first free slot after the last taken
}

TEST_F(Prc, FailedCallGivesTheServerItsTableBack)
{
    eval_tab *before = evalcur();
    val_rec out{};
    EXPECT_EQ(err(fsrxprc(0, "L", "NEVER", nullptr, &out)), "-26 fsrxprc");
    EXPECT_EQ(evalcur(), before);
    EXPECT_EQ(fsrinprc(), 0);
    // The next ordinary evaluation runs on the table in force.
    prog p;
    langfix::val v;
    EXPECT_EQ(calcul(&v.v, &p.o, p.op(EV_ADD, p.I(2), p.I(3))), K_INT);
    EXPECT_EQ(v->integer, 5);
}

// The run hook of the tests: the label's result is twice its argument.
int twice(prg_obj *target, const char *label, arg_ent *args, int)
{
    EXPECT_EQ(evalcur(), &eval_process);
    EXPECT_EQ(fsrinprc(), 1);
    EXPECT_EQ(target->use, 1);
    EXPECT_STREQ(label, "DOUBLE");
    if (!args || args[0].kind != ARG_VAL)
        return seterr(E_BADARG, "twice");
    val_rec &r = fsrprc_state().result;
    r.kind = K_INT;
    r.integer = 2 * args[0].value.integer;
    return 0;
}

// The process-call node: code, call of DOUBLE of process P with one value
// argument, compared with want.
int callnode(prog &p, int code, int arg, int want, const char *prc = "P")
{
    int a = p.node(N_SUB, 0, p.I(arg));
    int desc = p.node(0, 1, p.S("DOUBLE"), a, p.S(prc));
    return p.node(N_CALL, code, 0, desc, p.I(want));
}

TEST_F(Prc, CallNodeComparesTheResult)
{
    fsr_setrun(twice);
    ASSERT_EQ(load("P"), 1);
    prog p;
    struct {
        int code, arg, want, pass;
    } cases[] = {{4, 21, 42, 1}, {4, 21, 41, 0}, {0, 21, 41, 0}, {1, 21, 41, 1}, {2, 21, 42, 1}};
    for (auto &c : cases) {
        langfix::val v;
        EXPECT_EQ(evafsr(&v.v, &p.o, callnode(p, c.code, c.arg, c.want)), K_INT);
        EXPECT_EQ(v->integer, c.pass) << c.code << " " << c.want;
        EXPECT_EQ(fsrinprc(), 0);
    }
    EXPECT_EQ(fsrprc_state().kept, 0); // every call left the pool unkept
    langfix::val v;
    EXPECT_EQ(err(evafsr(&v.v, &p.o, callnode(p, 4, 1, 2, "Q"))), "-26 fsrxprc");
}

// ---- expansion

// A source program with instructions chained by word 2.
struct src {
    prog p;
    int last = 0;
    int ins(int op, int w1 = 0, int w3 = 0, int w4 = 0, int w5 = 0)
    {
        int i = addins(&p.o, op, w3, w4, w5, w1, 0);
        if (last)
            prg_ins(&p.o, last)->w[2] = static_cast<uint16_t>(i);
        last = i;
        return i;
    }
    int label(const char *name)
    {
        last = 0; // a label starts a chain of its own
        int i = ins(I_LABEL);
        addlab(&p.o, stfide(&p.o, name), i);
        return i;
    }
    int var(const char *name) { return p.node(N_VAR, 0, p.o.t_cid.count + 1 > 0 ? addref(name) : 0); }
    int addref(const char *name)
    {
        cid_ent e{};
        e.name = static_cast<uint16_t>(stfide(&p.o, name));
        return addcid(&p.o, &e);
    }
};

struct target {
    prg_obj o{};
    target() { EXPECT_EQ(cobjinit(&o, 0), 0); }
    ~target() { prg_free(&o); }
    std::vector<int> ops()
    {
        std::vector<int> r;
        for (int i = 1; i <= o.t_ins.count; ++i)
            r.push_back(prg_ins(&o, i)->w[0]);
        return r;
    }
};

class Exp : public Prc {};

TEST_F(Exp, AssignmentAndReturn)
{
    src s;
    int l = s.label("L1");
    s.ins(I_ENDIF);
    s.ins(I_ASSIGNMENT, 0, s.var("X"), s.var("Y"));
    s.ins(I_RETURN);
    s.ins(I_ASSIGNMENT, 0, s.var("Z"), s.var("Y")); // after the Return
    target t;
    table tab;
    int first = pexpblock(&tab.a, &s.p.o, &t.o, l, 0);
    ASSERT_GT(first, 0) << langfix::errname();
    EXPECT_EQ(t.ops(), (std::vector<int>{I_LABEL, I_ASSIGNMENT, I_RETURN}));
    EXPECT_EQ(prg_ins(&t.o, 1)->w[2], 2);
    EXPECT_EQ(prg_ins(&t.o, 2)->w[2], 3);
    const prg_node *as = prg_ins(&t.o, 2);
    const cid_ent *x = prg_cid(&t.o, prg_exp(&t.o, as->w[3])->w[2]);
    const cid_ent *y = prg_cid(&t.o, prg_exp(&t.o, as->w[4])->w[2]);
    EXPECT_STREQ(prg_ide(&t.o, x->name), "X");
    EXPECT_STREQ(prg_ide(&t.o, y->name), "Y");
    EXPECT_EQ(findide(&t.o, "Z"), 0);
    int k = findlab(&t.o, findide(&t.o, "L1"));
    ASSERT_GT(k, 0);
    EXPECT_EQ(static_cast<const lab_ent *>(gc_elem(&t.o.t_lab, k))->node, 1);
}

TEST_F(Exp, Refusals)
{
    struct {
        const char *id;
        const char *want;
        int (*build)(src &s);
    } cases[] = {
        {"Global", "-4 Global", [](src &s) { return s.ins(I_INTEGER, 0, 0, I_GLOBAL, s.var("G")); }},
        {"Extern", "-4 Extern", [](src &s) { return s.ins(I_INTEGER, 0, I_EXTERN, 0, s.var("G")); }},
        {"sub-expression", "-4 312",
         [](src &s) { return s.ins(I_ASSIGNMENT, 0, s.var("X"), s.p.node(N_SUB, 0, s.var("Y"))); }},
        {"unary minus", "-4 256",
         [](src &s) { return s.ins(I_ASSIGNMENT, 0, s.var("X"), s.p.node(EV_NEG, 0, 0, s.var("Y"))); }},
        {"system variable", "-4 ",
         [](src &s) { return s.ins(I_ASSIGNMENT, 0, s.p.node(N_SYSVAR, 0, 3), s.var("Y")); }},
        {"Case", "-4 Case", [](src &s) { return s.ins(I_CASE, 0, s.var("Y")); }},
        {"End without value", "-69 End", [](src &s) { return s.ins(I_END); }},
        {"missing label", "-39 NOWHERE", [](src &s) { return s.ins(I_GOSUB, 0, stfide(&s.p.o, "NOWHERE")); }},
        {"computed label", "-4 ", [](src &s) { return s.ins(I_GOSUB, 0, 0, s.var("Y")); }},
        {"constant through the process table", "-4 302",
         [](src &s) { return s.ins(I_ASSIGNMENT, 0, s.var("X"), s.p.I(1)); }},
    };
    for (auto &c : cases) {
        src s;
        int l = s.label("L");
        c.build(s);
        s.ins(I_RETURN);
        target t;
        table tab;
        eval_tab *old = evalset(&eval_process);
        EXPECT_EQ(err(pexpblock(&tab.a, &s.p.o, &t.o, l, 0)), c.want) << c.id;
        evalset(old);
    }
}

TEST_F(Exp, ConstantsFoldWithATableThatLoadsThem)
{
    src s;
    int l = s.label("L");
    s.ins(I_ASSIGNMENT, 0, s.var("X"), s.p.op(EV_ADD, s.var("Y"), s.p.op(EV_MUL, s.p.I(2), s.p.I(3))));
    s.ins(I_RETURN);
    target t;
    table tab;
    eval_tab *old = evalset(&eval_engine);
    ASSERT_GT(pexpblock(&tab.a, &s.p.o, &t.o, l, 0), 0) << langfix::errname();
    evalset(old);
    const prg_node *add = prg_exp(&t.o, prg_ins(&t.o, 2)->w[4]);
    EXPECT_EQ(add->w[0], EV_ADD);
    const prg_node *six = prg_exp(&t.o, add->w[4]);
    EXPECT_EQ(six->w[0], N_LDINT);
    EXPECT_EQ(prg_int(&t.o, six->w[2]), 6);
}

TEST_F(Exp, TwoGosubsExpandTheLabelOnce)
{
    src s;
    int l1 = s.label("L1");
    int l2name = stfide(&s.p.o, "L2");
    s.ins(I_GOSUB, 0, l2name);
    s.ins(I_GOSUB, 0, l2name);
    s.ins(I_RETURN);
    s.label("L2");
    s.ins(I_ASSIGNMENT, 0, s.var("X"), s.var("Y"));
    s.ins(I_RETURN);
    target t;
    table tab;
    ASSERT_GT(pexpblock(&tab.a, &s.p.o, &t.o, l1, 0), 0) << langfix::errname();
    EXPECT_EQ(t.ops(),
              (std::vector<int>{I_LABEL, I_LABEL, I_ASSIGNMENT, I_RETURN, I_GOSUB, I_GOSUB, I_RETURN}));
    EXPECT_EQ(prg_ins(&t.o, 5)->w[5], 2); // both Gosubs reach the one expanded label
    EXPECT_EQ(prg_ins(&t.o, 6)->w[5], 2);
    EXPECT_EQ(t.o.t_lab.count, 2);
}

TEST_F(Exp, WhileLoopsBackAndExits)
{
    src s;
    int l = s.label("L");
    int w = s.ins(I_WHILE, 1, s.var("C"));
    s.ins(I_ASSIGNMENT, 0, s.var("X"), s.var("Y"));
    int wend = s.ins(I_WEND, 0, 0, 0, w);
    prg_ins(&s.p.o, w)->w[4] = static_cast<uint16_t>(wend); // exit: after the Wend
    s.ins(I_RETURN);
    prg_ins(&s.p.o, w)->w[4] = static_cast<uint16_t>(s.last);
    prg_ins(&s.p.o, wend)->w[2] = 0;
    target t;
    table tab;
    ASSERT_EQ(nodlstini(t.o.pool), 0);
    ASSERT_GT(pexpblock(&tab.a, &s.p.o, &t.o, l, 0), 0) << langfix::errname();
    EXPECT_EQ(t.ops(), (std::vector<int>{I_LABEL, I_WHILE, I_ASSIGNMENT, I_WEND, I_RETURN}));
    EXPECT_EQ(prg_ins(&t.o, 2)->w[2], 3); // body
    EXPECT_EQ(prg_ins(&t.o, 3)->w[2], 4); // to the Wend
    EXPECT_EQ(prg_ins(&t.o, 4)->w[5], 2); // back to the While
    EXPECT_EQ(prg_ins(&t.o, 2)->w[4], 5); // exit
    EXPECT_EQ(nodlst.arr[1], 4);          // the loop's slot names its Wend
}

// Words 2, 4 and 5 of every emitted instruction.
std::vector<std::array<int, 3>> links(prg_obj *o)
{
    std::vector<std::array<int, 3>> r;
    for (int i = 1; i <= o->t_ins.count; ++i) {
        const prg_node *n = prg_ins(o, i);
        r.push_back({n->w[2], n->w[4], n->w[5]});
    }
    return r;
}

TEST_F(Exp, BranchesJoinAfterTheIf)
{
    src s;
    int l = s.label("L");
    int i1 = s.ins(I_IF, 0, s.var("A"));
    int e2 = s.ins(I_ELSIF, 0, s.var("B"));
    int e3 = s.ins(I_ELSE);
    int en = s.ins(I_ENDIF);
    s.ins(I_RETURN);
    int bodies[3];
    const char *targets[] = {"X", "Y", "Z"};
    for (int k = 0; k < 3; ++k) {
        bodies[k] = addins(&s.p.o, I_ASSIGNMENT, s.var(targets[k]), s.var("V"), 0, 0, en);
        prg_ins(&s.p.o, k == 0 ? i1 : k == 1 ? e2 : e3)->w[4] = static_cast<uint16_t>(bodies[k]);
    }
    target t;
    table tab;
    ASSERT_GT(pexpblock(&tab.a, &s.p.o, &t.o, l, 0), 0) << langfix::errname();
    EXPECT_EQ(t.ops(), (std::vector<int>{I_LABEL, I_IF, I_ASSIGNMENT, I_ELSIF, I_ASSIGNMENT, I_ELSE,
                                         I_ASSIGNMENT, I_RETURN}));
    // w2 next (false branch), w4 body; every body and the last branch reach the Return.
    // (-1: an operand, not a link.)
    std::vector<std::array<int, 2>> want = {{2, 0},  {4, 3}, {8, -1}, {6, 5},
                                            {8, -1}, {8, 7}, {8, -1}, {0, 0}};
    auto got = links(&t.o);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i][0], want[i][0]) << i + 1;
        if (want[i][1] >= 0) {
            EXPECT_EQ(got[i][1], want[i][1]) << i + 1;
        }
    }
}

TEST_F(Exp, LoopsCloseOnTheirSlots)
{
    src s;
    int l = s.label("L");
    int f = s.ins(I_FOR, 1, s.var("I"), 0, s.p.chain({s.p.I(1), s.p.I(10)}));
    s.ins(I_ASSIGNMENT, 0, s.var("X"), s.var("I"));
    int nx = s.ins(I_NEXT, 0, s.var("I"));
    int rp = s.ins(I_REPEAT);
    s.ins(I_ASSIGNMENT, 0, s.var("Y"), s.var("X"));
    int un = s.ins(I_UNTIL, 0, s.var("C"));
    s.ins(I_RETURN);
    prg_ins(&s.p.o, f)->w[4] = static_cast<uint16_t>(rp);
    prg_ins(&s.p.o, nx)->w[5] = static_cast<uint16_t>(f + 1);
    prg_ins(&s.p.o, un)->w[5] = static_cast<uint16_t>(rp + 1);
    target t;
    table tab;
    ASSERT_EQ(nodlstini(t.o.pool), 0);
    eval_tab *old = evalset(&eval_engine);
    ASSERT_GT(pexpblock(&tab.a, &s.p.o, &t.o, l, 0), 0) << langfix::errname();
    evalset(old);
    EXPECT_EQ(t.ops(), (std::vector<int>{I_LABEL, I_FOR, I_ASSIGNMENT, I_NEXT, I_REPEAT, I_ASSIGNMENT,
                                         I_UNTIL, I_RETURN}));
    auto got = links(&t.o);
    EXPECT_EQ(got[1][0], 3); // For: body
    EXPECT_EQ(got[1][1], 5); // ... and after the loop
    EXPECT_EQ(got[3][2], 3); // Next: back to the body
    EXPECT_EQ(got[3][0], 5); // ... then on
    EXPECT_EQ(got[4][0], 6); // Repeat: body
    EXPECT_EQ(got[6][2], 5); // Until: back to the Repeat
    EXPECT_EQ(got[6][0], 8); // ... then the Return
    EXPECT_EQ(nodlst.arr[1], 4);
    EXPECT_EQ(nodlst.arr[2], 7);
    // The start and end values became constants of the target.
    const prg_node *start = prg_exp(&t.o, prg_ins(&t.o, 2)->w[5]);
    EXPECT_EQ(start->w[0], N_LDINT);
    EXPECT_EQ(prg_exp(&t.o, start->w[5])->w[0], N_LDINT);
}

TEST_F(Exp, PreparationThroughTheCache)
{
    table tab;
    ASSERT_EQ(load("P"), 1);
    prg_obj *loaded = fsrprc_state().slot[1].loaded;
    // The loaded process: label DOUBLE, X = Y, Return.
    int li = addins(loaded, I_LABEL, 0, 0, 0, 0, 0);
    cid_ent ex{}, ey{};
    ex.name = static_cast<uint16_t>(stfide(loaded, "X"));
    ey.name = static_cast<uint16_t>(stfide(loaded, "Y"));
    int x = addexp(loaded, N_VAR, addcid(loaded, &ex), 0, 0, 0, 0);
    int y = addexp(loaded, N_VAR, addcid(loaded, &ey), 0, 0, 0, 0);
    int as = addins(loaded, I_ASSIGNMENT, x, y, 0, 0, 0);
    int rt = addins(loaded, I_RETURN, 0, 0, 0, 0, 0);
    prg_ins(loaded, li)->w[2] = static_cast<uint16_t>(as);
    prg_ins(loaded, as)->w[2] = static_cast<uint16_t>(rt);
    addlab(loaded, stfide(loaded, "DOUBLE"), li);

    // Two filters of one owner call the process: it is loaded and expanded once.
    for (int k = 0; k < 2; ++k) {
        prog p(tab.a.pool);
        int c = callnode(p, 4, 1, 2);
        ASSERT_GT(fsrfltadd(&tab.a, p.give(), c, 0), 0);
    }
    fsrlnkset(&tab.a, nullptr);
    ASSERT_EQ(fsrprcrun(&tab.a, 0), 0) << langfix::errname();
    prg_obj *tg = fsrprc_state().slot[1].target;
    EXPECT_EQ(tg->t_ins.count, 3);
    EXPECT_EQ(fsrprc_state().curtable, 1);
    EXPECT_EQ(evalcur(), &eval_engine);

    // A label missing from the process: error 39, the slot stays.
    prog q(tab.a.pool);
    int a = q.node(N_SUB, 0, q.I(1));
    int desc = q.node(0, 1, q.S("NOLABEL"), a, q.S("P"));
    ASSERT_GT(fsrfltadd(&tab.a, q.give(), q.node(N_CALL, 4, 0, desc, q.I(2)), 5), 0);
    EXPECT_EQ(err(fsrprcrun(&tab.a, 5)), "-39 NOLABEL");
    EXPECT_NE(fsrprc_state().slot[1].loaded, nullptr);
    EXPECT_EQ(evalcur(), &eval_engine);
}

TEST_F(Exp, FieldTestAnswersNoField)
{
    table tab;
    src s;
    int slot = 9;
    EXPECT_EQ(iscfld(&tab.a, &s.p.o, 1, &slot), 0);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(err(iscfld(nullptr, &s.p.o, 1, &slot)), "-26 iscfld");
    EXPECT_EQ(err(pexpan(&tab.a, &s.p.o, &s.p.o, 99, nullptr)), "-26 pexpan");
}

} // namespace
