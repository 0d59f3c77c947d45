// Parameter files: the order of the four files, refused lines and files,
// the filter on one system variable, and the folder search list variable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/core/aplini.h"
#include "engine/core/tests/corefix.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/date.h"
#include "runtime/err.h"
#include "runtime/path.h"

namespace {

// Error numbers in the order the loads report them. It sits at file scope because the callback
// receives only two integers and has no other way to reach the fixture.
std::vector<int> reported;
// Every report in these tests must carry the same number twice, so one of the two is enough to
// keep.
void report(int a, int b)
{
    EXPECT_EQ(a, b);
    reported.push_back(a);
}

// An installation with volume A holding the folder APPL (the current one)
// and a home directory.
class Aplini : public ::testing::Test {
protected:
    // All three paths lie under one temporary directory. The home directory is found through the
    // environment variable whose name the tests pass to aplini_load.
    std::string root, home, folder;

    void SetUp() override
    {
        corefix::start();
        // The fixture is set up anew for each test but the registrations last for the whole
        // process, so they are made once.
        static bool registered = false;
        if (!registered) {
            registered = true;
            // Binds the system variable to dt_pivot, which is why the tests can read the effect of
            // a kvldcs line straight from dt_pivot.
            ASSERT_GE(sysvreg(SV_KVLDCS, &dt_pivot, K_INT, 0, 1, io_long), 0);
            ASSERT_GE(kvlmother_reg(), 0);
        }
        // mkdtemp overwrites the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/kvlapliniXXXXXX";
        root = mkdtemp(tmpl);
        home = root + "/home";
        folder = root + "/va/APPL";
        for (const std::string &d : {root + "/va", folder, home})
            mkdir(d.c_str(), 0755);
        write(folder + "/.users", "");
        write(root + "/kvlvolumes", "A:" + root + "/va\n");
        setenv("KVLDIR", root.c_str(), 1);
        setenv("KVLTESTHOME", home.c_str(), 1);
        ASSERT_EQ(vol_init(nullptr), 0);
        // The folder table outlives a test; emptying it keeps entries of an earlier test out of
        // this one.
        memset(folder_tab, 0, sizeof folder_tab);
        ASSERT_GT(fold_set("APPL", ""), 0) << err_get().name;
        dt_pivot = 1957;
        set_titre("");
        reported.clear();
        clrerr();
    }
    void TearDown() override
    {
        std::system(("rm -rf " + root).c_str());
        // corefix::start sets KVLDIR only on its first call, so the template installation has to
        // be restored here for later tests.
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        memset(folder_tab, 0, sizeof folder_tab);
        dt_pivot = 1957;
    }

    static void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

    static std::string titre()
    {
        langfix::val v;
        EXPECT_GE(vargetn(sysv_class(), kwcode(KW_SYSV, SV_TITRE), 0, &v), 0);
        return langfix::text(&v);
    }
    static void set_titre(const char *t)
    {
        langfix::val v;
        langfix::settext(&v, t);
        ASSERT_GE(varputn(sysv_class(), kwcode(KW_SYSV, SV_TITRE), 0, &v), 0);
    }
};

} // namespace

TEST_F(Aplini, NoFileDoesNothing)
{
    aplini_load("KVLTESTHOME", report, 0);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(dt_pivot, 1957);
}

TEST_F(Aplini, LaterFilesOverrideEarlierOnes)
{
    write(root + "/APL.ini", "kvldcs = 1960\ntitre = 'system'\n");
    write(home + "/APL.ini", "kvldcs = 1965 : titre = 'home'");
    // This header is accepted, while the same header spelt with a small t is refused with error 19
    // in FailingLineEndsOnlyItsFile.
    write(folder + "/APL.ini", "#<KvlTt>@(#)1.0 parameters\n# the folder's own\nkvldcs = 1970\n");
    aplini_load("KVLTESTHOME", report, 0);
    EXPECT_TRUE(reported.empty());
    // kvldcs goes 1960, 1965, 1970 through the three files; the folder's file sets no titre, so
    // the home value stays.
    EXPECT_EQ(dt_pivot, 1970);
    EXPECT_EQ(titre(), "home");

    // The per-folder file in the home directory comes last.
    write(home + "/APPL.ini", "titre = 'per folder'");
    aplini_load("KVLTESTHOME", report, 0);
    EXPECT_EQ(titre(), "per folder");

    // Without the variable only the system and folder files are read.
    set_titre("");
    // Both home files still exist, so a titre of "system" shows that they were skipped.
    unsetenv("KVLTESTHOME");
    aplini_load("KVLTESTHOME", report, 0);
    EXPECT_EQ(titre(), "system");
    EXPECT_TRUE(reported.empty());
}

TEST_F(Aplini, FailingLineEndsOnlyItsFile)
{
    // The decimal 19.6 fails for the integer variable, and the assignment after it on the same
    // line is not reached.
    write(root + "/APL.ini", "titre = 'first' : kvldcs = 19.6 : kvldcs = 1999");
    write(home + "/APL.ini", std::string("titre = ") + std::string(300, 'x') + "\n");
    write(folder + "/APL.ini", "kvldcs = 1960\n");
    aplini_load("KVLTESTHOME", report, 0);
    // One report per failing file, in reading order: 19 from the system file, 5 from the home
    // file.
    EXPECT_EQ(reported, (std::vector<int>{19, 5}));
    EXPECT_EQ(titre(), "first");   // earlier lines stay applied
    EXPECT_EQ(dt_pivot, 1960);     // the next files are read
    EXPECT_EQ(err_get().first, 0); // each report is cleared

    struct {
        const char *id, *text;
        int error;
    } bad[] = {
        {"expression", "kvldcs = 1900 + 60", 19},
        {"negative", "kvldcs = -1", 19},
        {"header-t", "#<Kvltt>@(#)1.0 x\nkvldcs = 1980\n", 19},
        {"syntax", "kvldcs 1980", 5},
        {"not-a-sysvar", "abc = 1", 5},
        {"no-folder", "kvlmother(1) = \"ABC\"", 73},
    };
    for (auto &b : bad) {
        write(root + "/APL.ini", b.text);
        reported.clear();
        // The reset makes 1960 proof that the folder's file, still in place from above, was read
        // after the failure.
        dt_pivot = 1957;
        // With no variable name the bad home file is left out and cannot add its own error 5.
        aplini_load(nullptr, report, 0);
        ASSERT_GE(reported.size(), 1u) << b.id;
        EXPECT_EQ(reported[0], b.error) << b.id;
        EXPECT_EQ(dt_pivot, 1960) << b.id; // the folder file still applies
    }
}

TEST_F(Aplini, FilterAppliesOneVariable)
{
    write(folder + "/APL.ini", "titre = 'x' : kvldcs = 1971\n");
    // The filter skips the titre assignment but still reaches kvldcs behind it on the same line.
    aplini_load(nullptr, nullptr, SV_KVLDCS);
    EXPECT_EQ(dt_pivot, 1971);
    EXPECT_EQ(titre(), "");
}

TEST_F(Aplini, FolderSearchList)
{
    mkdir((root + "/va/LIB").c_str(), 0755);
    write(root + "/va/LIB/.users", "");
    write(folder + "/APL.ini", "kvlmother(0) = 'LIB' : kvlmother(1) = ''\n");
    aplini_load(nullptr, report, 0);
    EXPECT_TRUE(reported.empty());
    // Index 0 of the variable lands in entry 1 of the folder table.
    EXPECT_STREQ(folder_tab[1].name, "LIB");
    langfix::val v;
    int16_t i = 0;
    var_desc *d = varneed(sysv_class(), kwcode(KW_SYSV, SV_KVLMOTHER));
    ASSERT_NE(d, nullptr);
    ASSERT_GE(varget(d, &i, 1, &v), 0);
    EXPECT_EQ(langfix::text(&v), "LIB");

    // Index beyond 7, or a second index: error 8; a number: error 10.
    langfix::val t;
    langfix::settext(&t, "LIB");
    i = 8;
    EXPECT_EQ(varput(d, &i, 1, &t), -8);
    int16_t two[2] = {0, 0};
    // Calls the handler directly; errors come back as negative numbers.
    EXPECT_EQ(io_kvlmother(d, two, 2, &t, &t), -8);
    langfix::val n;
    langfix::setint(&n, 3);
    // The index is valid again, so only the integer kind of the value can cause the refusal.
    i = 0;
    EXPECT_EQ(io_kvlmother(d, &i, 1, &n, &n), -10);
    langfix::settext(&t, "");
    // An empty text is accepted and clears the entry that held LIB.
    EXPECT_GE(varput(d, &i, 1, &t), 0);
    EXPECT_STREQ(folder_tab[1].name, "");
    clrerr();
}
