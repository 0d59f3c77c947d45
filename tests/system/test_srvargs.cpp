// The server programs started with arguments that none of their connection
// modes takes: a usage line on standard error and status 1 at once, never
// a listening socket.  A valid direct-mode start (no argument) still serves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/kvlinst.h"

namespace {

struct result {
    int status;
    std::string err;
};

// Runs prog with args, standard input from /dev/null; a child still running
// after 10 seconds is ended by its alarm (status 128 + SIGALRM).
result run(const std::string &prog, const std::vector<std::string> &args,
           const std::vector<std::pair<std::string, std::string>> &env = {}, const std::string &dir = "")
{
    char tmpl[] = "/tmp/kvlsrvargs_XXXXXX";
    int efd = mkstemp(tmpl);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(efd, 2);
        alarm(10);
        for (auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        if (!dir.empty() && chdir(dir.c_str()) < 0)
            _exit(126);
        std::vector<char *> av{const_cast<char *>(prog.c_str())};
        for (auto &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(efd);
    std::ifstream f(tmpl);
    result r{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st),
             std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>())};
    unlink(tmpl);
    return r;
}

TEST(ServerArguments, MistypedArgumentsPrintUsageAndExit1)
{
    const std::vector<std::string> progs = {KVL_QSVORA, KVL_QSVSYS, KVL_QSVFSQ, KVL_QSVLDAP};
    const std::vector<std::vector<std::string>> cases = {
        {"-?"}, {"--help"}, {"-k", "-?"}, {"x"}, {"3", "x"}, {"0", "1", "x"}, {"0", "-1", "5", "(client=h)"}, {"0", "1", "-2"}, {""},
    };
    for (const auto &prog : progs) {
        std::string name = prog.substr(prog.rfind('/') + 1);
        for (const auto &args : cases) {
            result r = run(prog, args);
            std::string shown = name;
            for (auto &a : args)
                shown += " '" + a + "'";
            EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
            EXPECT_NE(r.err.find("usage: " + name + " [-k] [announce-fd | in-fd out-fd close-fd [client]]\n"),
                      std::string::npos)
                << shown << "\n" << r.err;
        }
    }
}

// Direct mode with its input at end: no usage line; the server sees its
// client gone and ends on its own.
TEST(ServerArguments, NoArgumentIsDirectMode)
{
    result r = run(KVL_QSVSYS, {});
    EXPECT_NE(r.status, 128 + SIGALRM);
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
}

} // namespace

// Without the launcher on the search path, a program reaching the
// relational server says which program it looked for and where.
TEST(ServerArguments, MissingLauncherIsNamed)
{
    char tmpl[] = "/tmp/kvlnolnc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_TRUE(make_installation(root, "APP"));
    std::ofstream(root + "/APP/FIL/T1.srf") << "#<KvlFL>@(#)1.0.0.0 T\nT1\n\n3\n1\nCODE\t3\t0\t1\t\n1\nCLE\t2\tCODE\n";
    result r = run(KVL_TABVALID, {"APP", "T1"}, {{"KVLDIR", root}, {"PATH", "/usr/bin:/bin"}, {"ORACLE_SID", "X"}},
                   root);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Erreur Systeme 2\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kvlsrv: No such file or directory (the launcher, searched for on PATH=/usr/bin:/bin)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}
