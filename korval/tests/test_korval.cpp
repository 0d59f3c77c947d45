// The korval program as a whole: command line, batch runs of MENU written
// as compiled files, exit statuses, signals, the folder registry.
#include "engine/core/tests/engfix.h"

#include "comm/krb.h"
#include "comm/usr.h"
#include "engine/core/pw.h"
#include "tests/support/krbrealm.h"

#include <pwd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Korval : ::testing::Test {
    std::string root, out, err;
    int status = -1;

    void SetUp() override
    {
        engfix::start();
        char tmpl[] = "/tmp/kvltest_korval_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(std::system(("cp -r " KVL_SOURCE_DIR "/kvldir/lan " + root + "/").c_str()), 0);
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        mkdir((root + "/tmp").c_str(), 0755);
        mkdir((root + "/APPL").c_str(), 0755);
        mkdir((root + "/APPL/TRT").c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
    }
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }

    // Writes the program as APPL/TRT/<name>.kvl, with its source text.
    void write(engfix::prog &p, const char *name, const std::string &src = "")
    {
        path_desc pd;
        std::string file = root + "/APPL/TRT/" + name + "$kvl";
        ASSERT_NE(path_parse(&pd, file.c_str()), nullptr);
        ASSERT_EQ(prg_write(&pd, &p, 't', 'L', "test", ""), 0) << langfix::errname();
        if (!src.empty())
            std::ofstream(root + "/APPL/TRT/" + name + ".src") << src;
    }

    // Starts korval with args; stdin is a pipe left open (a read would
    // block); returns the process id.
    pid_t start(std::vector<std::string> args, int *stdin_w)
    {
        int in[2];
        EXPECT_EQ(pipe(in), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            close(in[1]);
            int o = open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open((root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            if (chdir(root.c_str()) != 0)
                _exit(99);
            setenv("KVLDIR", root.c_str(), 1);
            setenv("KVLNOAR", "1", 1);
            std::vector<char *> av{const_cast<char *>(KORVAL_BIN)};
            for (auto &a : args)
                av.push_back(a.data());
            av.push_back(nullptr);
            execv(KORVAL_BIN, av.data());
            _exit(98);
        }
        close(in[0]);
        *stdin_w = in[1];
        return pid;
    }

    // Waits at most 20 seconds.
    void finish(pid_t pid, int stdin_w)
    {
        for (int i = 0; i < 2000; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (status < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(stdin_w);
        out = slurp(root + "/out");
        err = slurp(root + "/err");
    }

    void run(std::vector<std::string> args)
    {
        int w;
        pid_t pid = start(std::move(args), &w);
        finish(pid, w);
    }
};

TEST_F(Korval, UsageAndStartErrors)
{
    run({"-e", "x"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.substr(0, 9), "Usage :\r\n");
    EXPECT_NE(out.find("? -> Affiche l'Usage\r\n"), std::string::npos);

    // Two positional arguments; -c with fewer than the launcher's four.
    for (auto args :
         {std::vector<std::string>{"-a", "APPL", "OTHER"}, std::vector<std::string>{"-c", "3", "4"}}) {
        run(args);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out.substr(0, 9), "Usage :\r\n");
    }

    // A missing folder in batch: the text on standard error, no read of
    // the client's acknowledgement (stdin stays open), status 1.
    run({"-a", "NOPE"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("NOPE"), std::string::npos);

    run({"-v", "APPL"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("\r\n"), std::string::npos);

    // Packing settings that cannot be read stop the start.
    setenv("KVLPWKEYS", (root + "/nokeys").c_str(), 1);
    run({"-v", "APPL"});
    unsetenv("KVLPWKEYS");
    EXPECT_NE(status, 0);
    EXPECT_EQ(out, "");
}

// The engine loads its shared libraries from the system's directories
// only: files of the same names in the folder it is started in (anyone's
// application folder) are never looked at.
TEST_F(Korval, LibrariesAreNotTakenFromTheWorkingFolder)
{
    for (const char *lib : {"libexpat.so.1", "libgssapi_krb5.so.2", "libkrb5.so.3", "libstdc++.so.6", "libm.so.6",
                            "libgcc_s.so.1", "libc.so.6"})
        std::ofstream(root + "/" + lib) << "not a library\n";
    run({"-v", "APPL"});
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err.find("shared librar"), std::string::npos) << err;
}

TEST_F(Korval, UserWithoutPasswordEntry)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to change its user id";
    engfix::prog p;
    p.seq(I_SYSTEM, 0, 0, p.e("'echo started'"));
    p.seq(I_END);
    write(p, "MENU");
    std::system(("chmod -R a+rwX " + root).c_str());
    // A user id that the password database does not know.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(54321) != 0 || setuid(54321) != 0)
            _exit(97);
        int o = open((root + "/out2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        if (chdir(root.c_str()) != 0)
            _exit(99);
        setenv("KVLDIR", root.c_str(), 1);
        setenv("KVLNOAR", "1", 1);
        execl(KORVAL_BIN, KORVAL_BIN, "-a", "-b", "APPL", static_cast<char *>(nullptr));
        _exit(98);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(slurp(root + "/out2"), "started\n");
}

TEST_F(Korval, BatchRunOfMenuAndTheFolderRegistry)
{
    engfix::prog p;
    p.seq(I_SYSTEM, 0, 0, p.e("'echo hello'"));
    p.seq(I_END);
    write(p, "MENU");
    run({"-a", "-b", "APPL"});
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(err, "");
    std::string users = slurp(root + "/APPL/.users");
    ASSERT_GE(users.size(), 4u);
    EXPECT_EQ(users.substr(0, 4), std::string("\0\0\0\1", 4));
    run({"-a", "-b", "APPL"});
    users = slurp(root + "/APPL/.users");
    EXPECT_EQ(users.substr(0, 4), std::string("\0\0\x08\1", 4)); // the slot's next id
}

TEST_F(Korval, GosubAndCallIntoAnotherProgram)
{
    engfix::prog o; // OTHER: SUB (Gosub target) and TWICE (subprogram)
    int sub = o.ins(I_SYSTEM, 0, 0, o.e("'echo in other'"));
    o.set(sub, 2, o.ins(I_RETURN));
    o.label("SUB", sub);
    int tw = o.ins(I_SUBPROG, 0, o.ide("TWICE"));
    o.set(tw, 4, addexp(&o, N_IDENT, o.ide("A"), 0, 0, 0, 0));
    o.set(tw, 5, o.ins(I_INTEGER, 0, 0, I_VARIABLE, o.e("a")));
    int body = o.ins(I_ASSIGNMENT, '*', o.e("a"), o.e("2"));
    o.set(tw, 2, body);
    o.set(body, 2, o.ins(I_RETURN));
    o.label("TWICE", tw);
    o.o.entry = static_cast<uint16_t>(sub);
    write(o, "OTHER");
    engfix::prog p;
    p.seq(I_INTEGER, 0, 0, I_GLOBAL, p.e("n"));
    p.assign("n", "21");
    p.seq(I_GOSUB, 0, p.ide("SUB"), p.e("'OTHER'"));
    p.seq(I_CALL, 1, p.ide("TWICE"), p.e("'OTHER'"), p.e("n"));
    p.seq(I_SYSTEM, 0, 0, p.e("'echo back ' + num$(n)"));
    p.seq(I_END);
    write(p, "MENU");
    run({"-a", "-b", "APPL"});
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out, "in other\nback 42\n");
}

TEST_F(Korval, FailedBatchRunReportsOnStderrAndExits1)
{
    engfix::prog p;
    // Instruction n stands on line n of the file, the header being line 1.
    p.seq(I_TO);
    p.seq(I_TO);
    p.seq(I_TO);
    p.assign("x", "1 / 0");
    p.seq(I_END);
    write(p, "MENU", "#<KvlTL>@(#) test\ny = 0\nz = 0\n   x = 1/0\nEnd\n");
    run({"-a", "-b", "APPL"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("MENU(3) : x = 1/0"), std::string::npos) << err;
    EXPECT_NE(err.find(corefix::msg(13, E_DIVZERO)), std::string::npos) << err;
}

// A compiled file whose instruction names an opcode beyond the handler
// table (a damaged file) is refused by the loader with error 19: nothing of
// it runs and the engine ends as on any failed batch run.
TEST_F(Korval, ACompiledFileWithAnUnknownOpcodeIsRefused)
{
    for (int op : {KVL_NOPCODE, 0xFFFF}) {
        SCOPED_TRACE(op);
        engfix::prog p;
        p.seq(I_SYSTEM, 0, 0, p.e("'echo ran'"));
        p.seq(op);
        p.seq(I_END);
        write(p, "MENU");
        run({"-a", "-b", "APPL"});
        EXPECT_EQ(status, 1) << err;
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find(corefix::msg(13, E_FORMAT)), std::string::npos) << err;
    }
}

TEST_F(Korval, CheckinTakesASlotOfTheInstallationRegistry)
{
    engfix::prog p;
    p.seq(I_CHECKIN);
    p.seq(I_CHECKIN); // a second Checkin keeps the slot it has
    p.seq(I_END);
    write(p, "MENU");
    run({"-a", "-b", "APPL"});
    EXPECT_EQ(status, 0) << err << out;
    std::string reg = slurp(root + "/.users");
    // The batch kind's range lies after those of kinds 1 and 2.
    ASSERT_GT(reg.size(), static_cast<size_t>(USR_RECSIZE) * 818);
    EXPECT_NE(reg.find("BATCH"), std::string::npos); // a background session
    EXPECT_NE(reg.find("APPL"), std::string::npos);
}

TEST_F(Korval, SignalsEndTheSession)
{
    engfix::prog h; // the hang-up process
    h.seq(I_SYSTEM, 0, 0, h.e("'echo hangup'"));
    h.seq(I_END);
    write(h, "HUP");
    engfix::prog p;
    p.assign("actihgup(1)", "'HUP'");
    p.seq(I_SYSTEM, 0, 0, p.e("'echo ready'")); // the loop is about to run
    int w = p.seq(I_WHILE, 1, p.e("1"));
    int body = p.ins(I_ASSIGNMENT, 0, p.e("x"), p.e("1"));
    p.set(body, 2, p.ins(I_WEND, 1, 0, 0, w));
    p.set(w, 2, body);
    p.set(w, 4, p.ins(I_END));
    write(p, "MENU");
    struct {
        int sig, status;
    } cases[] = {{SIGTERM, 1}, {SIGSEGV, 128 + SIGSEGV}, {SIGHUP, 3}};
    for (auto &c : cases) {
        int in;
        unlink((root + "/out").c_str()); // what the previous run wrote
        pid_t pid = start({"-a", "-w", "secret", "APPL"}, &in);
        for (int i = 0; i < 2000 && slurp(root + "/out").empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(cmdline.find("secret"), std::string::npos); // overwritten after parsing
        kill(pid, c.sig);
        finish(pid, in);
        EXPECT_EQ(status, c.status) << c.sig << " " << err;
        // Hang-up runs the process named by actihgup(1) and shows no box.
        if (c.sig == SIGHUP) {
            EXPECT_EQ(out, "ready\nhangup\n");
            EXPECT_EQ(err, "");
        }
    }
}

} // namespace

namespace {

// A background task with Kerberos credentials gets its own ticket from the
// scrambled server password, hands the cache to what it runs through
// KRB_CC_NAME, and destroys the cache at its end.
TEST_F(Korval, KerberosBackgroundTaskTicket)
{
    char spn[KRB_NAMEMAX];
    ASSERT_EQ(krbspnloc(spn, "HOST", sizeof spn), 0);
    std::string me = getpwuid(getuid())->pw_name;
    krbt::realm realm({me}, std::string(spn).substr(5));
    if (!realm.up())
        GTEST_SKIP() << "no Kerberos realm: " << realm.why();
    setenv("KVLKCR", realm.dir().c_str(), 1);
    engfix::prog p;
    p.seq(I_SYSTEM, 0, 0, p.e("'echo $KRB_CC_NAME; klist -f -c $KRB_CC_NAME | grep -m1 Flags'"));
    p.seq(I_END);
    write(p, "MENU");
    char scr[PW_BUFSIZE];
    ASSERT_EQ(pw_scramble(krbt::PASSWORD, nullptr, scr), 0);
    int w;
    pid_t pid = start({"-a", "-b", "-k", "-y", std::string("CRYPT:") + scr, "APPL"}, &w);
    finish(pid, w);
    EXPECT_EQ(status, 0) << err;
    std::string cache = "FILE:" + realm.dir() + "/kkvl" + std::to_string(getuid()) + "_" + std::to_string(pid);
    ASSERT_EQ(out.substr(0, cache.size() + 1), cache + "\n") << out;
    std::string flags = out.substr(cache.size() + 1);
    EXPECT_NE(flags.find('F'), std::string::npos) << flags; // forwardable
    EXPECT_NE(flags.find('R'), std::string::npos) << flags; // renewable
    EXPECT_NE(access(cache.c_str() + 5, F_OK), 0);           // destroyed at the end

    // A wrong password, or one not in the scrambled form.
    ASSERT_EQ(pw_scramble("wrong-pw", nullptr, scr), 0);
    for (const std::string &pw : {std::string("CRYPT:") + scr, std::string(krbt::PASSWORD)}) {
        run({"-a", "-b", "-k", "-y", pw, "APPL"});
        EXPECT_EQ(status, 1) << pw;
        EXPECT_NE(err.find("Authentify KRB error"), std::string::npos) << err;
        EXPECT_EQ(out, "");
    }
    unsetenv("KVLKCR");
}

} // namespace
