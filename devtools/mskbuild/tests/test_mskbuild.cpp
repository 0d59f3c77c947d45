// The screen-mask compiler as a program: screen sources compiled by
// mskbuild in a temporary installation, the compiled masks read back with
// the compiled-object loader (node chains) and with the engine's mask
// loader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "devtools/mskbuild/mskbuild.h"
#include "engine/core/tests/engfix.h"
#include "engine/ui/msk.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "runtime/objfile.h"
#include "runtime/path.h"

namespace {

// A field block: name, element count ("" for none), order, statements.
std::string field(const char *name, const char *count, int order, const char *stmts = "")
{
    std::string c = *count ? std::string("\t") + count : "";
    return std::string("{\n") + name + "\t306\t10" + c + "\n2," + std::to_string(order) + "\t\"X(10)\"\t" +
           std::to_string(order) + "\n0\t0\n" + stmts + "\n}\n";
}

const char *HEAD = "#<KvlVL>@(#)1.0.0.0 Screen\n#  SCR1\n";

struct MskBuild : ::testing::Test {
    std::string root;

    void SetUp() override
    {
        engfix::start();
        clskindreg(CK_M, msk_clslookup, msk_clsof);
        char tmpl[] = "/tmp/kvltest_mskbuild_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::system(("cp -r " KVL_SOURCE_DIR "/kvldir/lan " + root).c_str());
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        mkdir((root + "/APPL").c_str(), 0755);
        mkdir((root + "/APPL/ECR").c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
        setenv("KVLDIR", root.c_str(), 1);
        ASSERT_GE(vol_init(nullptr), 0);
        ASSERT_GE(fold_set("APPL", nullptr), 0) << langfix::errname();
        clrerr();
    }
    void TearDown() override
    {
        msk_release(0, 1, 0);
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        std::system(("rm -rf " + root).c_str());
        clrerr();
    }

    void source(const char *name, const std::string &text)
    {
        std::ofstream(root + "/APPL/ECR/" + name + ".srm") << text;
    }
    bool exists(const char *name)
    {
        struct stat st;
        return stat((root + "/APPL/ECR/" + name + ".msk").c_str(), &st) == 0;
    }
    // Runs the program; its exit status, its standard output in out.
    int run(const std::string &args, std::string *out = nullptr)
    {
        std::string cmd = "cd " + root + " && " MSKBUILD " " + args + " 2>&1";
        FILE *f = popen(cmd.c_str(), "r");
        std::string text;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        int st = pclose(f);
        if (out)
            *out = text;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void open(prg_obj *o, const char *name)
    {
        path_desc pd;
        ASSERT_GE(path_make(&pd, "ECR", name, "msk", "APPL", nullptr, nullptr), 0);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        ASSERT_GE(cobjinit(o, pool), 0);
        ASSERT_GE(obj_load(o, &pd, 0, 'v'), 0) << langfix::errname();
    }
    int load(const char *name)
    {
        msk_slot q{};
        std::snprintf(q.name, sizeof q.name, "%s", name);
        int r = msk_load(&q, 1);
        return r < 0 ? r : q.slot;
    }
};

const prg_node *N(prg_obj *o, int n) { return prg_exp(o, n); }

std::vector<int> chain(prg_obj *o, int n)
{
    std::vector<int> v;
    for (; n && v.size() < 100; n = N(o, n)->w[5])
        v.push_back(n);
    return v;
}

// The node a position or size chain ends at (after its two values).
int chain_end(prg_obj *o, int start) { return N(o, N(o, start)->w[5])->w[5]; }

int intval(prg_obj *o, int node) { return prg_int(o, N(o, node)->w[2]); }

TEST_F(MskBuild, ListsChainsPageAndTitles)
{
    source("S1", std::string(HEAD) + "1,1\t20,60\tFolder 2,2\t18,50\n" + field("A", "1", 1, "B = 1") +
                     field("B", "1", 2) + field("C", "2", 3) +
                     "<\n4,5\t5,30\t\"Box one\"\n1,1\t7\t1,6\t\"L1\"\n>\n"
                     "<\n10,5\t5,30\n2,2\t8\t1,6\t\"L2\"\n>\n"
                     "3,40\t1,10\t\"T\"\n");
    std::string out;
    ASSERT_EQ(run("APPL S1", &out), 0) << out;
    prg_obj o{};
    open(&o, "S1");
    const prg_node *e = N(&o, o.entry);
    EXPECT_EQ(e->w[0], 0);
    // The page moved to the entry node.
    ASSERT_NE(e->w[1], 0);
    EXPECT_EQ(N(&o, e->w[1])->w[0], MSK_PAGE);
    // Fields in reverse source order.
    std::vector<std::string> names;
    for (int f : chain(&o, e->w[2])) {
        EXPECT_EQ(N(&o, f)->w[0], MSK_FIELD);
        names.push_back(cst_ide(&o, N(&o, N(&o, f)->w[2])->w[2]));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"C", "B", "A"}));
    // Boxes in source order, the screen first, without entries; the screen
    // box has no title.
    const prg_node *second = N(&o, e->w[5]);
    std::vector<int> boxes = chain(&o, second->w[2]);
    ASSERT_EQ(boxes.size(), 3u);
    for (int b : boxes) {
        EXPECT_EQ(N(&o, b)->w[0], MSK_BOX);
        EXPECT_EQ(N(&o, b)->w[2], 0);
    }
    EXPECT_EQ(N(&o, N(&o, boxes[0])->w[1])->w[0], 0);
    EXPECT_EQ(N(&o, N(&o, boxes[1])->w[1])->w[0], N_LDSTR);
    EXPECT_EQ(N(&o, N(&o, boxes[2])->w[1])->w[0], 0);
    EXPECT_EQ(intval(&o, N(&o, boxes[1])->w[3]), 4);
    EXPECT_EQ(second->w[3], 0); // no list column
    // Labels in reverse order, each attached to its own box; w1 the size,
    // w4 the integer constant.
    std::vector<int> labels = chain(&o, e->w[3]);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(chain_end(&o, N(&o, labels[0])->w[3]), boxes[2]);
    EXPECT_EQ(chain_end(&o, N(&o, labels[1])->w[3]), boxes[1]);
    EXPECT_EQ(prg_int(&o, N(&o, labels[1])->w[4]), 7);
    EXPECT_EQ(intval(&o, N(&o, labels[1])->w[1]), 1);
    EXPECT_EQ(intval(&o, N(&o, N(&o, labels[1])->w[1])->w[5]), 6);
    // Fields and the text at the top attach to the screen box, which
    // itself ends its chain with 0.
    int fa = chain(&o, e->w[2])[2];
    EXPECT_EQ(chain_end(&o, N(&o, N(&o, fa)->w[3])->w[2]), boxes[0]);
    std::vector<int> texts = chain(&o, e->w[4]);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(N(&o, texts[0])->w[0], MSK_TEXT);
    EXPECT_EQ(chain_end(&o, N(&o, texts[0])->w[3]), boxes[0]);
    EXPECT_EQ(chain_end(&o, N(&o, boxes[0])->w[3]), 0);
    // The field's statements: A's block holds an instruction.
    EXPECT_NE(N(&o, fa)->w[4], 0);
    prg_free(&o);

    // The engine loads it: its entry node's w1 holds the page, and the
    // screen box (the first box) has no title.
    int s = load("S1");
    ASSERT_GT(s, 0) << langfix::errname();
    prg_obj *m = &msk_get(s)->prg;
    EXPECT_EQ(N(m, N(m, m->entry)->w[1])->w[0], MSK_PAGE);
    int screen = N(m, N(m, m->entry)->w[5])->w[2];
    EXPECT_EQ(N(m, N(m, screen)->w[1])->w[0], 0);
    EXPECT_EQ(msk_info(s, 6), 4); // A, B and C's two elements
}

TEST_F(MskBuild, WithoutPageAndLoadedByTheEngine)
{
    source("S2", std::string(HEAD) + "1,1\t20,60\n" + field("A", "3", 2) +
                     "%\n5,1\t3,40\n2,0\t\"opt\"\tLST\t4\n\n"
                     "{\n1\t\"X\"\nI1\t306\t10\t1\n0\t0\n\n}\n"
                     "{\n2\t\"Y\"\nI2\t306\t10\t1\n0\t0\n\n}\n%\n");
    std::string out;
    ASSERT_EQ(run("APPL S2", &out), 0) << out;
    prg_obj o{};
    open(&o, "S2");
    const prg_node *e = N(&o, o.entry);
    EXPECT_EQ(N(&o, e->w[1])->w[0], 0); // an empty node: no page
    std::vector<int> cols = chain(&o, N(&o, e->w[5])->w[3]);
    ASSERT_EQ(cols.size(), 1u);
    const prg_node *head = N(&o, N(&o, cols[0])->w[3]);
    EXPECT_EQ(chain_end(&o, head->w[2]), chain(&o, N(&o, e->w[5])->w[2])[0]);
    EXPECT_EQ(prg_int(&o, head->w[4]), 4);
    const prg_node *body = N(&o, head->w[3]);
    EXPECT_EQ(intval(&o, body->w[3]), 2);  // rows
    EXPECT_EQ(intval(&o, body->w[4]), 3);  // the column's size
    EXPECT_EQ(chain(&o, body->w[2]).size(), 2u);
    prg_free(&o);

    int s = load("S2");
    ASSERT_GT(s, 0) << langfix::errname();
    EXPECT_STREQ(msk_get(s)->abv, "SCR1");
    EXPECT_EQ(msk_info(s, 6), 4); // three elements and the column's record
}

TEST_F(MskBuild, MissingElementCountIsALoadError)
{
    source("S3", std::string(HEAD) + "1,1\t20,60\n" + field("A", "", 1));
    ASSERT_EQ(run("APPL S3"), 0);
    EXPECT_EQ(load("S3"), -E_FORMAT);
}

TEST_F(MskBuild, TagIsTheAbbreviation)
{
    // Blanks after '#' skipped, at most four characters kept.
    source("S4", "#<KvlVL>@(#)1.0.0.0 Screen\n#   ABCDE\n1,1\t20,60\n" + field("A", "1", 1));
    ASSERT_EQ(run("APPL S4"), 0);
    int s = load("S4");
    ASSERT_GT(s, 0) << langfix::errname();
    EXPECT_STREQ(msk_get(s)->abv, "ABCD");
    EXPECT_EQ(msk_find("ABCD", 1), s);
}

TEST_F(MskBuild, RefusedSourcesWriteNoMask)
{
    // The process language's statements and the general ones (Setmode)
    // are accepted; data and interface statements are not.
    struct {
        const char *stmt;
        bool ok;
    } cases[] = {
        {"X = 1\nIf X = 1 Then X = 2 Endif", true},
        {"Setmode", true},
        {"X = 1\nRead [CLI] = 1", false},
        {"Update [CLI] With X = 1", false},
        {"Enable", false},
    };
    std::string out;
    for (const auto &c : cases) {
        std::remove((root + "/APPL/ECR/R1.msk").c_str());
        source("R1", std::string(HEAD) + "1,1\t20,60\n" + field("A", "1", 1, c.stmt));
        int rc = run("APPL R1", &out);
        EXPECT_EQ(rc == 0, c.ok) << c.stmt << "\n" << out;
        EXPECT_EQ(exists("R1"), c.ok) << c.stmt;
        if (!c.ok) { // the grammar's "syntax error" in the message file's words
            EXPECT_NE(out.find("Erreur de syntaxe"), std::string::npos) << c.stmt << "\n" << out;
        }
    }
    // The line of a refused Read: after the screen line, the field's
    // opening, its three lines and the assignment.
    source("R1", std::string(HEAD) + "1,1\t20,60\n" + field("A", "1", 1, "X = 1\nRead [CLI] = 1"));
    EXPECT_NE(run("APPL R1", &out), 0);
    EXPECT_NE(out.find("Ligne 7,"), std::string::npos) << out;
    // A process source is refused by its header kind.
    source("R2", "#<KvlTL>@(#)1.0.0.0 Proc\n1,1\t20,60\n");
    EXPECT_NE(run("APPL R2", &out), 0);
    EXPECT_FALSE(exists("R2"));
}

TEST_F(MskBuild, EveryListedMaskUntilTheFirstFailure)
{
    source("G1", std::string(HEAD) + "1,1\t20,60\n" + field("A", "1", 1));
    source("G2", std::string(HEAD) + "1,1\t20,60\n" + field("A", "1", 1, "If"));
    source("G3", std::string(HEAD) + "1,1\t20,60\n" + field("A", "1", 1));
    std::string out;
    EXPECT_NE(run("APPL G1 G2 G3", &out), 0) << out;
    EXPECT_TRUE(exists("G1"));
    EXPECT_FALSE(exists("G2"));
    EXPECT_FALSE(exists("G3"));
    EXPECT_EQ(run("APPL G1 G3"), 0);
    EXPECT_TRUE(exists("G3"));
    // Without a mask name: the usage line, status 1.
    EXPECT_EQ(run("APPL", &out), 1);
    EXPECT_NE(out.find(": Application [ Liste de Masques ]"), std::string::npos) << out;
}

} // namespace
