// lskvl as a program over a fixture installation: two folders with a TRT
// directory each, and one at the installation's root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/kvlinst.h"
#include "tests/support/procrun.h"

namespace {

// Each test gets a fresh instance, so SetUp builds a new tree for it and TearDown removes that
// tree.
class Lskvl : public testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/lskvlXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_TRUE(make_installation(root, "APP", {"TRT"}));
        ASSERT_TRUE(make_installation(root, "APP2", {"TRT"}));
        // Dates: C oldest, then A, then B; D in the second folder.
        std::string cmd = "cd '" + root + "' && touch -d '2020-01-02' APP/TRT/A.src && " +
                          "touch -d '2020-01-03' APP/TRT/B.src && touch -d '2020-01-01' APP/TRT/C.kvl && " +
                          "touch APP2/TRT/D.src 'APP/TRT/has blank.src' && mkdir TRT && touch TRT/R.src";
        // The steps are chained with &&, so one failing touch or mkdir makes the whole status
        // nonzero and stops the test here.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

    proc_result lskvl(std::vector<std::string> args)
    {
        // args is a copy, so putting the program in front leaves the caller's table row unchanged.
        args.insert(args.begin(), LSKVL_BIN);
        return proc_run(args, "", root, {"KVLDIR=" + root});
    }
};

TEST_F(Lskvl, ListsSortsAndFilters)
{
    // Names lose everything from the first dot only when each filter is a bare extension: "src"
    // becomes "*.src" and prints A, while "*" or no filter prints A.src. No row expects "has
    // blank.src", although "*.src" would match it. With -t -r the date order C, A, B turns into B,
    // A, C. A directory that doesn't resolve gives an empty list and status 0.
    struct {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"-a", "APP", "TRT", "src"}, "A\nB\n"},
        {{"-a", "APP", "TRT", "*"}, "A.src\nB.src\nC.kvl\n"},
        {{"-a", "APP", "TRT", "src", "kvl"}, "A\nB\nC\n"},
        {{"-a", "APP", "TRT", "?.s*"}, "A.src\nB.src\n"},
        {{"-a", "APP", "TRT"}, "A.src\nB.src\nC.kvl\n"},
        {{"-a", "APP APP2", "TRT", "src"}, "A\nB\nD\n"},
        {{"-a", "APP2,APP", "TRT", "*"}, "A.src\nB.src\nC.kvl\nD.src\n"},
        {{"-a", "APP", "-n", "2", "TRT", "*"}, "A.src\nB.src\n"},
        {{"-a", "APP", "-n", "3", "TRT", "*"}, "A.src\nB.src\nC.kvl\n"},
        {{"-a", "APP", "-n", "10", "TRT", "*"}, "A.src\nB.src\nC.kvl\n"},
        {{"-a", "APP", "-r", "TRT", "*"}, "C.kvl\nB.src\nA.src\n"},
        {{"-a", "APP", "-t", "TRT", "*"}, "C.kvl\nA.src\nB.src\n"},
        {{"-a", "APP", "-t", "-r", "TRT", "*"}, "B.src\nA.src\nC.kvl\n"},
        {{"-a", "APP", "TRT", "x1", "x2", "x3", "x4", "x5", "x6", "kvl"}, ""}, // the seventh is ignored
        {{"TRT", "src"}, "R\n"},
        {{"-a", "APP", "NOPE", "*"}, ""},
    };
    for (const auto &c : cases) {
        proc_result r = lskvl(c.args);
        std::string id;
        for (const auto &a : c.args)
            id += a + " ";
        // EXPECT lets the remaining rows run, so the joined arguments tell which one failed.
        EXPECT_EQ(r.status, 0) << id << r.err;
        EXPECT_EQ(r.out, c.out) << id;
    }
}

TEST_F(Lskvl, UsageAndErrors)
{
    const std::string usage = "    Usage: lskvl -a 'applications...' \t-n nombre maximum de fichiers affiches\t"
                              "-t (tri dans l'ordre des dates)\t-r (tri inverse)\trepertoire "
                              "[extensions|pattern]...\n";
    // The first element is spelled out because bare braces alone give the loop no type to deduce.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-a", "APP"}, {"-x", "TRT"}}) {
        proc_result r = lskvl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage);
    }
    // Unlike an unknown directory, an unknown first folder fails in fold_set, and the error number
    // becomes the exit status.
    proc_result r = lskvl({"-a", "NOPE", "TRT"});
    EXPECT_EQ(r.status, 73) << r.err; // no folder of that name
    EXPECT_EQ(r.out, "");
}

} // namespace
