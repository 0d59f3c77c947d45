// The archive queries of the built-in functions (filexist, qtxinfo) on
// another host: answered by the sequential-file server from each folder's
// own archive, over one channel.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "comm/chan.h"
#include "comm/xport.h"
#include "lang/bif.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "runtime/tests/qtx_fixture.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// Shared by the whole suite: filled once in SetUpTestSuite, installed by each SetUp through
// evalset and swapped out again in TearDown.
eval_tab tab;

// Builds expression trees in o that call the built-ins with a host argument, evaluates them and
// compares the results as text. Archives are written locally under root, so host has to lead back
// to this same machine for the answers to match.
class RemoteBif : public qtxtest::QtxEnv {
protected:
    static void SetUpTestSuite()
    {
        QtxEnv::SetUpTestSuite();
        // Put in front of the old PATH, so programs looked up by name are found in KVL_FAKEBIN
        // first.
        std::string path = std::string(KVL_FAKEBIN) + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        ASSERT_EQ(inicom("test", nullptr), 0);
        com_sethup([] {});
        ASSERT_GT(kwtabini(), 0);
        evalini_std(&tab);
    }
    void SetUp() override
    {
        QtxEnv::SetUp();
        saved = evalset(&tab);
        ASSERT_EQ(cobjinit(&o, 0), 0);
        char h[256];
        com_hostnm(1, h, sizeof h);
        host = h;
    }
    void TearDown() override
    {
        kvf_disconn(host.c_str());
        prg_free(&o);
        evalset(saved);
        QtxEnv::TearDown();
    }
    int S(const std::string &t) { return addexp(&o, N_LDSTU, stfutf8(&o, t.c_str()), 0, 0, 0, 0); }
    int I(int v) { return addexp(&o, N_LDINT, stfint(&o, v), 0, 0, 0, 0); }
    // Chains the argument nodes through w[5]: for nodes a, b, c, first is a, a points to b and b
    // to c. Node number 0 means no node, which is why prev can start at 0.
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
    // A failed evaluation reads "err N", while a negative integer result stays bare, so "-107" in
    // a test is a value the function returned. Text is narrowed character by character, which
    // suits ASCII only.
    std::string show(int node)
    {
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
        // Only after the text has been copied into s, since r may own it.
        cst_freetmp(&r);
        return s;
    }
    std::string exist(const char *dir, const char *name)
    {
        return show(call(F_FILEXIST, {S(host), S(dir), S(name)}));
    }
    std::string info(const char *dir, const char *name, int code)
    {
        return show(call(F_QTXINFO, {S(host), S(dir), S(name), I(code)}));
    }
    void archive(const char *fold, const char *name, int v)
    {
        int s = qtx_ini(nullptr, "", fold);
        ASSERT_GT(s, 0);
        prg_obj p;
        make(p, v);
        ASSERT_EQ(publish(s, name, p), 0);
        prg_free(&p);
    }
    prg_obj o{};
    eval_tab *saved = nullptr;
    std::string host;
};

} // namespace

TEST_F(RemoteBif, EachFolderAnswersFromItsOwnArchive)
{
    for (const char *f : {"B", "C"}) {
        mkdir((root + "/vol/" + f).c_str(), 0755);
        std::ofstream(root + "/vol/" + f + "/.users");
    }
    archive("DEMO", "MENU", 1);
    archive("B", "ONLYB", 2);
    // Forgets entries left by the archive calls above, so the count checked below comes from the
    // queries alone.
    memset(rfs_qtxcache, 0, sizeof rfs_qtxcache);
    // Each program is in one folder only, so an answer from the wrong archive flips a row. C
    // exists without an archive and NOPE is never created; both must answer 0, not an error.
    struct {
        const char *dir, *name;
        const char *want;
    } rows[] = {
        {"DEMO", "MENU", "1"}, {"DEMO", "ONLYB", "0"}, {"B", "ONLYB", "1"},
        {"B", "MENU", "0"},    {"C", "MENU", "0"},     {"NOPE", "MENU", "0"},
    };
    for (auto &r : rows)
        EXPECT_EQ(exist(r.dir, r.name), r.want) << r.dir << "." << r.name;
    EXPECT_EQ(info("DEMO", "MENU", 0), "1");
    EXPECT_EQ(info("DEMO", "MENU", 20), "test");
    EXPECT_EQ(info("B", "MENU", 20), "-107");
    // Equals this process's user id because the test itself published the program.
    EXPECT_EQ(info("DEMO", "MENU", 5), std::to_string(getuid()));
    // A query creates no archive in a folder that has none.
    EXPECT_NE(access((root + "/vol/C/archive.qtx").c_str(), F_OK), 0);
    // One channel, one cache entry per folder.
    rfs_qtxent list[256] = {};
    // Six rows name four folders, yet three entries are expected: repeated queries to a folder add
    // none.
    EXPECT_EQ(rfs_qtxlist(list), 3);
    EXPECT_EQ(list[1].channel, list[2].channel);
    EXPECT_NE(list[1].handle, list[2].handle);
    // Archived after the first query: seen by the next one.
    archive("B", "LATER", 3);
    // B was already queried above, so its existing entry must not hide the new program.
    EXPECT_EQ(exist("B", "LATER"), "1");
}
