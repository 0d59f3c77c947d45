// Archive queries of the built-in functions against a real archive.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "lang/bif.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "runtime/tests/qtx_fixture.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// Builds small expression trees in a program object, evaluates them with calcul and compares the
// results, rendered as text, with what a real archive holds. The suite fills one function table,
// which each test installs around its own object and then swaps back for the previous one. Queries
// run through exist or info into call and show, while archive publishes the objects they look for.
eval_tab tab;

class BifQtx : public qtxtest::QtxEnv {
protected:
    static void SetUpTestSuite()
    {
        QtxEnv::SetUpTestSuite();
        ASSERT_GT(kwtabini(), 0);
        evalini_std(&tab);
    }
    void SetUp() override
    {
        QtxEnv::SetUp();
        saved = evalset(&tab);
        ASSERT_EQ(cobjinit(&o, 0), 0);
    }
    void TearDown() override
    {
        prg_free(&o);
        evalset(saved);
        QtxEnv::TearDown();
    }
    int S(const char *t) { return addexp(&o, N_LDSTU, stfutf8(&o, t), 0, 0, 0, 0); }
    int I(int v) { return addexp(&o, N_LDINT, stfint(&o, v), 0, 0, 0, 0); }
    // Arguments form a chain: w[5] of each node holds the number of the next, and the call node
    // gets the count and the first. For nodes 4, 5, 6, first is 4, node 4 links to 5 and node 5 to
    // 6. Since 0 means no previous argument, and links are cut to 16 bits, node numbers must lie
    // in 1 to 65535.
    int call(int code, std::initializer_list<int> args)
    {
        int first = 0, prev = 0;
        for (int a : args) {
            if (prev)
                prg_exp(&o, prev)->w[5] = static_cast<uint16_t>(a);
            else
                first = a;
            prev = a;
        }
        return addexp(&o, code, static_cast<int>(args.size()), first, 0, 0, 0);
    }
    // filexist(host, folder, name) as "1"/"0", or "err n".
    std::string exist(const char *dir, const char *name)
    {
        return show(call(F_FILEXIST, {S(""), S(dir), S(name)}));
    }
    std::string info(const char *dir, const char *name, int code)
    {
        return show(call(F_QTXINFO, {S(""), S(dir), S(name), I(code)}));
    }
    std::string show(int node)
    {
        // Drops errors of earlier queries, so a later errfirst reports on the latest evaluation
        // alone.
        clrerr();
        val_rec r{};
        int rc = calcul(&r, &o, node);
        std::string s;
        if (rc < 0)
            s = "err " + std::to_string(-rc);
        else if (r.kind == K_INT)
            s = std::to_string(r.integer);
        else
            for (const char16_t *t = wvarstr_text(r.text); t && *t; ++t)
                s += static_cast<char>(*t);
        cst_freetmp(&r);
        return s;
    }
    void archive(const char *name, int v)
    {
        int s = open_slot();
        prg_obj p;
        make(p, v);
        ASSERT_EQ(publish(s, name, p), 0);
        prg_free(&p);
    }
    prg_obj o{};
    eval_tab *saved = nullptr;
};

TEST_F(BifQtx, QueriesOfAFolder)
{
    ASSERT_EQ(bifhdl(F_FILEXIST), filexist_f);
    ASSERT_EQ(bifhdl(F_QTXINFO), qtxinfo_f);
    // A folder without archive has no objects, and a query makes none.
    EXPECT_EQ(exist("DEMO", "MENU"), "0");
    EXPECT_EQ(info("DEMO", "MENU", 0), "0");
    EXPECT_EQ(access((folder + "/archive.qtx").c_str(), F_OK), -1);

    archive("MENU", 3);
    EXPECT_EQ(exist("DEMO", "MENU"), "1");
    EXPECT_EQ(exist("DEMO", "NONE"), "0");
    EXPECT_EQ(exist("DEMO", ""), "0");
    // Objects archived after the archive was first opened are seen too.
    archive("LATER", 4);
    EXPECT_EQ(exist("DEMO", "LATER"), "1");

    qtx_hdr h{};
    // Reads the header directly, so that the size and time below are checked against a second
    // route.
    ASSERT_EQ(qtx_gethdr(open_slot(), "MENU", &h), 1);
    EXPECT_EQ(info("DEMO", "MENU", 0), "1");
    EXPECT_EQ(info("DEMO", "MENU", 5), std::to_string(getuid()));
    EXPECT_EQ(info("DEMO", "MENU", 7), std::to_string(h.a[QTX_SIZE]));
    EXPECT_EQ(info("DEMO", "MENU", 9), std::to_string(h.a[QTX_TIME]));
    EXPECT_EQ(info("DEMO", "MENU", 20), "test");
    EXPECT_EQ(info("DEMO", "MENU", 3), "");
    // The minus sign marks an ordinary integer result; a failed evaluation would read "err 107".
    EXPECT_EQ(info("DEMO", "NONE", 5), "-107");
    EXPECT_EQ(info("DEMO", "NONE", 0), "0");
    EXPECT_EQ(errfirst(), 0) << "the lookups leave no error behind";
    EXPECT_EQ(info("DEMO", "MENU", -1), "err 50");
}

TEST_F(BifQtx, EmptyFolderSearchesTheFolderList)
{
    archive("MENU", 3);
    ASSERT_GT(fold_set("DEMO", ""), 0);
    EXPECT_EQ(exist("", "MENU"), "1");
    EXPECT_EQ(exist("", "NONE"), "0");
    EXPECT_EQ(info("", "MENU", 20), "test");
}

} // namespace
