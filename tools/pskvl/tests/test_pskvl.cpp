// pskvl between real processes: the installation's registry holds sessions
// of test processes (each takes a slot and keeps it until it is killed), and
// the program lists them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "comm/usr.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/path.h"
#include "tests/support/kvlinst.h"
#include "tests/support/procrun.h"

namespace {

// A text padded with blanks to width, then one blank.
std::string col(const std::string &text, int width) { return text + std::string(width - text.size() + 1, ' '); }

// What hold() registers: kind picks the range of slots, and the three texts go into the record's
// fields 4, 16 and 256.
struct session {
    int kind;
    const char *host, *folder, *user;
};

class Pskvl : public testing::Test {
protected:
    std::string root;
    // Pids still to be killed and reaped by TearDown; until then each one keeps its slot taken.
    std::vector<pid_t> holders;

    void SetUp() override
    {
        // A writable array, because mkdtemp puts the generated name over the X's.
        char tmpl[] = "/tmp/pskvlXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_TRUE(make_installation(root, "APP"));
        ASSERT_EQ(std::system(("touch '" + root + "/.users'").c_str()), 0);
    }

    void TearDown() override
    {
        for (pid_t p : holders) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        std::system(("rm -rf '" + root + "'").c_str());
    }

    // Starts a process that holds a slot of the registry as a session of
    // the given kind until it is killed.  Returns its pid.
    pid_t hold(const session &s)
    {
        // The child reports through this pipe once its record is written, so hold() returns with
        // the slot already taken. Successive calls therefore get their slots in call order, which
        // the ids the tests expect depend on.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // Set after the fork, so only the child's environment changes.
            setenv("KVLDIR", root.c_str(), 1);
            vol_init(nullptr);
            kvf_setspare("/dev/null");
            kvf_reserve(5);
            usrlayini();
            usrkind(0, s.kind);
            path_desc pd;
            path_parse(&pd, (root + "/.users").c_str());
            // The chain stops at the first step that fails. Fields 16 and 256 are the ones pskvl's
            // -b and -u filter on, and the pid with its name is what -x prints.
            bool ok = iniusr(&pd, usr_instcounts, USR_TOTAL, 1) == 1 && addusr(1) > 0 &&
                      usrsti(1, 4, -1, s.host) >= 0 && usrsti(1, 16, -1, s.folder) >= 0 &&
                      usrsti(1, 256, -1, s.user) >= 0 && usrapr(1, getpid(), "korval(h)") >= 0;
            char c = ok ? 'k' : 'f';
            (void)!write(fds[1], &c, 1);
            // The child must never return into the test code it was forked from; the loop covers a
            // pause() that a handled signal ends.
            for (;;)
                pause();
        }
        // With the parent's write end closed, a child that dies before reporting makes read()
        // return 0 instead of blocking; c then stays 0 and both checks fail.
        close(fds[1]);
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        close(fds[0]);
        EXPECT_EQ(c, 'k');
        holders.push_back(pid);
        return pid;
    }

    proc_result pskvl(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), PSKVL_BIN);
        env.insert(env.begin(), "KVLDIR=" + root);
        return proc_run(args, "", root, env);
    }
};

// col() adds one blank beyond the width: "Id" at width 11 becomes 12 characters, 2 letters and 10
// blanks.
const std::string HEAD = col("Id", 11) + col("Client", 26) + "\n" + col(std::string(11, '-'), 11) +
                         col(std::string(26, '-'), 26) + "\n";

TEST_F(Pskvl, Usage)
{
    const std::string first = "Usage :\r\n" + std::string(PSKVL_BIN) + " [-afghimopx?][ -l fichier langue]\r\n" +
                              "[-u User_Z9 ] [-b Dossier]\r\na -> Adresse du client. \r\n";
    // Only a positional argument gives 255. -a takes no value, so APP counts as positional; an
    // unknown letter, or -u without its value, reaches the usage text with status 0.
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {{{"x"}, 255}, {{"-a", "APP"}, 255}, {{"-?"}, 0}, {{"-Q"}, 0}, {{"-u"}, 0}};
    for (const auto &c : cases) {
        proc_result r = pskvl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out.substr(0, first.size()), first) << c.args[0];
        EXPECT_NE(r.out.find("\r\n? -> Affiche l'Usage.\r\n"), std::string::npos);
    }
}

TEST_F(Pskvl, ListsLiveSessionsOfEveryKind)
{
    // The lister walks kinds 9 to 13, yet finds these: 9 % 8 = 1 and 11 % 8 = 3 lead to the same
    // ranges. Kind 12 gives 4, which shares range 1 and is skipped as seen, so no session is
    // counted twice.
    hold({1, "pc-one", "APP", "ALICE"});
    pid_t gone = hold({1, "pc-two", "APP", "BOB"});
    hold({3, "BATCH", "APP", "BOB"});
    hold({1, "pc-three", "OTHER", "ALICE"});
    kill(gone, SIGKILL); // its lock goes with it: slot 2 is free again
    // Waiting makes sure the process has ended before the list is taken.
    waitpid(gone, nullptr, 0);
    // Kind 1 takes slots 1, 2, 3 of its range; kind 3's range starts at
    // slot 1 + 409 + 409.
    proc_result r = pskvl({});
    EXPECT_EQ(r.status, 0) << r.err;
    // Rows follow the ranges, then the slots within them, not the order of the hold() calls:
    // pc-three comes before BATCH.
    EXPECT_EQ(r.out, HEAD + col("1", 11) + col("pc-one", 26) + "\n" + col("3", 11) + col("pc-three", 26) + "\n" +
                         col("819", 11) + col("BATCH", 26) + "\n" + "3 session(s) active(s)\n");
}

TEST_F(Pskvl, FiltersByUserAndFolder)
{
    hold({1, "pc-one", "APP", "ALICE"});
    hold({1, "pc-two", "APP", "BOB"});
    hold({2, "pc-three", "OTHER", "ALICE"});
    proc_result r = pskvl({"-u", "ALICE"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string head = col("Id", 11) + col("Client", 26) + col("Utilisateu", 10) + "\n" +
                       col(std::string(11, '-'), 11) + col(std::string(26, '-'), 26) +
                       col(std::string(10, '-'), 10) + "\n";
    // Kind 2's range starts after the 409 slots of kind 1, hence id 410.
    EXPECT_EQ(r.out, head + col("1", 11) + col("pc-one", 26) + col("ALICE", 10) + "\n" + col("410", 11) +
                         col("pc-three", 26) + col("ALICE", 10) + "\n" + "2 session(s) active(s)\n");
    // Both filters must match: pc-one is in the folder but belongs to another user.
    r = pskvl({"-b", "APP", "-u", "BOB", "-p"});
    EXPECT_NE(r.out.find("Dossier"), std::string::npos); // -b adds the folder column
    EXPECT_NE(r.out.find("pc-two"), std::string::npos);
    EXPECT_EQ(r.out.find("pc-one"), std::string::npos);
    EXPECT_NE(r.out.find("\n1 session(s) active(s)\n"), std::string::npos) << r.out;
}

TEST_F(Pskvl, ProcessListColumn)
{
    pid_t p = hold({1, "pc-one", "APP", "ALICE"});
    proc_result r = pskvl({"-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, col("Id", 11) + col("Client", 26) + "Processus \n" + col(std::string(11, '-'), 11) +
                         col(std::string(26, '-'), 26) + "--------- \n" + col("1", 11) + col("pc-one", 26) +
                         std::to_string(p) + ":korval(h)\n1 session(s) active(s)\n");
}

// Without KVLDIR the program finds its installation where it lies on the
// search path (a file its owner may write).
TEST_F(Pskvl, FindsItsInstallationThroughThePath)
{
    hold({1, "pc-one", "APP", "ALICE"});
    ASSERT_EQ(std::system(("cp '" PSKVL_BIN "' '" + root + "/pskvl' && chmod 755 '" + root + "/pskvl'").c_str()), 0);
    // Run directly, since pskvl() would supply KVLDIR. The search passes the missing directory,
    // finds the copy under the name pskvl, and cutting the path at its last slash leaves root.
    proc_result r = proc_run({root + "/pskvl"}, "", root, {"KVLDIR", "PATH=/nonexistent:" + root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, HEAD + col("1", 11) + col("pc-one", 26) + "\n1 session(s) active(s)\n");
}

} // namespace
