// The administration tools over a real engine: a compiled process registers
// its session with Checkin and sleeps a second at a time; pskvl lists it,
// prockill hangs it up (the engine ends with its hang-up status 3), and
// pskvl then lists no session.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/kvlinst.h"
#include "tests/support/procrun.h"

namespace {

TEST(AdminTools, ListAndHangUpAnEngineSession)
{
    char tmpl[] = "/tmp/admengXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_TRUE(make_installation(root, "APP", {"TRT", "MCHTRA"}));
    std::ofstream(root + "/APP/TRT/MENU.src") << "#<KvlTL>@(#)%I% admin\nCheckin\nFor i = 1 To 60\n    Sleep 1\nNext i\nEnd\n";
    std::vector<std::string> env = {"KVLDIR=" + root};
    proc_result c = proc_run({TRTBUILD_BIN, "APP", "MENU"}, "", root, env);
    ASSERT_EQ(c.status, 0) << c.out << c.err;

    pid_t engine = fork();
    if (engine == 0) {
        setenv("KVLDIR", root.c_str(), 1);
        int n = open("/dev/null", O_RDWR);
        dup2(n, 0);
        dup2(n, 1);
        if (chdir(root.c_str()) != 0)
            _exit(127);
        execl(KORVAL_BIN, "korval", "-a", "-b", "APP", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The session appears once the engine has run Checkin.
    proc_result list;
    for (int i = 0; i < 200; i++) {
        list = proc_run({PSKVL_BIN}, "", root, env);
        if (list.out.find("\n1 session(s)") != std::string::npos)
            break;
        usleep(50 * 1000);
    }
    EXPECT_NE(list.out.find(" BATCH "), std::string::npos) << list.out << list.err;
    EXPECT_NE(list.out.find("\n1 session(s) active(s)\n"), std::string::npos) << list.out;

    proc_result k = proc_run({PROCKILL_BIN, std::to_string(engine)}, "", root, env);
    EXPECT_EQ(k.status, 0) << k.err;
    int st = 0;
    ASSERT_EQ(waitpid(engine, &st, 0), engine);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;

    list = proc_run({PSKVL_BIN}, "", root, env);
    EXPECT_NE(list.out.find("\n0 session(s) active(s)\n"), std::string::npos) << list.out;
    std::system(("rm -rf '" + root + "'").c_str());
}

} // namespace
