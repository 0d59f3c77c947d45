// prockill between real processes: test processes are signalled, tested
// and, for -a, found by their command names in the process list of a
// private pid namespace (where -a can reach no process of the machine).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/kvlinst.h"
#include "tests/support/procrun.h"

namespace {

class Prockill : public testing::Test {
protected:
    std::string root;
    std::vector<pid_t> kids;

    void SetUp() override
    {
        char tmpl[] = "/tmp/prockillXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_TRUE(make_installation(root, "APP"));
    }

    void TearDown() override
    {
        for (pid_t p : kids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        std::system(("rm -rf '" + root + "'").c_str());
    }

    pid_t sleeper()
    {
        pid_t p = fork();
        if (p == 0) {
            execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        kids.push_back(p);
        return p;
    }

    // How a child ended: the signal, or -1 when it has not ended in time.
    int ended_by(pid_t p)
    {
        for (int i = 0; i < 200; i++) {
            int st = 0;
            if (waitpid(p, &st, WNOHANG) == p) {
                std::erase(kids, p);
                return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
            }
            usleep(10 * 1000);
        }
        return -1;
    }

    proc_result prockill(std::vector<std::string> args, const std::string &input = "")
    {
        args.insert(args.begin(), PROCKILL_BIN);
        return proc_run(args, input, root, {"KVLDIR=" + root});
    }

    // Runs a shell script in a private pid namespace; false (and the
    // reason) when the machine refuses one.
    bool in_pid_namespace(const std::string &script, proc_result *out, std::string *why)
    {
        std::string file = root + "/script.sh";
        {
            std::ofstream f(file);
            f << script;
        }
        for (const char *how : {"unshare -p -f --mount-proc", "unshare -r -p -f --mount-proc"}) {
            std::string probe = std::string(how) + " true > /dev/null 2>&1";
            if (std::system(probe.c_str()) != 0)
                continue;
            *out = proc_run({"/bin/sh", "-c", std::string(how) + " /bin/sh '" + file + "'"}, "", root,
                            {"KVLDIR=" + root});
            return true;
        }
        *why = "unshare -p refused";
        return false;
    }
};

TEST_F(Prockill, SignalsOneProcess)
{
    pid_t a = sleeper(), b = sleeper(), c = sleeper();
    EXPECT_EQ(prockill({std::to_string(a)}).status, 0);
    EXPECT_EQ(ended_by(a), SIGHUP);
    EXPECT_EQ(prockill({"-9", std::to_string(b)}).status, 0);
    EXPECT_EQ(ended_by(b), SIGKILL);
    EXPECT_EQ(prockill({"-1", std::to_string(c)}).status, 0);
    EXPECT_EQ(ended_by(c), SIGHUP);
    // A process that is gone: the error routine's report, status 1.
    proc_result r = prockill({std::to_string(c)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::to_string(c) + " :"), std::string::npos) << r.err;
}

TEST_F(Prockill, TellsWhetherAProcessExists)
{
    pid_t a = sleeper();
    proc_result r = prockill({"-e", std::to_string(a)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "STILL ALIVE\n");
    kill(a, SIGKILL);
    ended_by(a);
    r = prockill({"-e", std::to_string(a)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(Prockill, Usage)
{
    const std::string usage = "Usage :\r\n" + std::string(PROCKILL_BIN) + " [-as](NT) [-l language] [[-e][-1][-9] pid]\r\n";
    std::vector<std::vector<std::string>> cases = {
        {"-a", "12"}, {"-a", "-e", "12"}, {"-e", "-e", "12"}, {"-a", "-s", "-s"}, {"-a", "-a"},
        {"-l", "FRA", "-l", "FRA", "12"}, {"-?"}, {}, {"0"}, {"-e"}, {"12", "13"}, {"-x", "12"},
        {"abc"}, {"-l"},
    };
    pid_t guard = sleeper(); // a usage error signals nothing
    for (const auto &c : cases) {
        proc_result r = prockill(c);
        std::string id;
        for (const auto &a : c)
            id += a + " ";
        EXPECT_EQ(r.status, 0) << id;
        EXPECT_EQ(r.out, usage) << id;
    }
    EXPECT_EQ(ended_by(guard), -1);
}

TEST_F(Prockill, AllServiceProgramsInAPrivatePidNamespace)
{
    // Copies of sleep under service programs' names, and one under another.
    std::string d = root;
    std::string script = "for n in korval qsvsys other; do cp /bin/sleep " + d + "/$n; done\n" +
                         "run() {\n"
                         "  " + d + "/korval 30 & k=$!; " + d + "/qsvsys 30 & q=$!; " + d + "/other 30 & o=$!\n"
                         "  sleep 0.3\n"
                         "  printf '%s' \"$2\" | " PROCKILL_BIN " $1 > " + d + "/$3.out\n"
                         "  sleep 0.1; kill $k $q $o 2>/dev/null\n"
                         "  wait $k; echo \"$3 korval $?\"; wait $q; echo \"$3 qsvsys $?\"; wait $o; echo \"$3 other $?\"\n"
                         "}\n"
                         "run '-a -s' '' quiet\n"
                         "run '-a' 'N' refused\n"
                         "run '-a -9' 'o' asked\n";
    proc_result r;
    std::string why;
    if (!in_pid_namespace(script, &r, &why))
        GTEST_SKIP() << why;
    // Shell statuses: 128 + the signal (1 hang-up, 9 kill, 15 the script's
    // own end of what was still running).
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "quiet korval 129\nquiet qsvsys 129\nquiet other 143\n"
                     "refused korval 143\nrefused qsvsys 143\nrefused other 143\n"
                     "asked korval 137\nasked qsvsys 137\nasked other 143\n");
    EXPECT_EQ(proc_slurp(d + "/quiet.out"), "");
    EXPECT_EQ(proc_slurp(d + "/refused.out"), "Envoyer le signal a tous les processus ? (O/N) :");
    EXPECT_EQ(proc_slurp(d + "/asked.out"), "Envoyer le signal a tous les processus ? (O/N) :");
}

} // namespace
