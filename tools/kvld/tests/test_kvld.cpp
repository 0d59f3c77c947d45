// The listener between real processes on loopback ports: its command line,
// the launcher's argument vector and inherited state (seen by a probe put in
// the launcher's place), signals, trace and log files, the file-server
// start, and the environment query through the real launcher.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/utsname.h>

#include "lncinst.h"

using namespace lnct;

namespace {

// Runs the listener and the query program as child processes and checks their status, output,
// files and what a launched program inherits. An inst lays out the programs in a temporary
// directory, a listener runs kvld from it on a free port, and probe_via makes one connection and
// reads the record left by the probe. Each record is removed once read, because the next lookup
// takes whatever record it finds. kvldwhat is tried through the real launcher, against a fake_peer
// with a scripted answer, and as the server end of a socket pair.
struct run_result {
    std::string out, err;
    int status;
};

// Runs a program to its end with captured standard output and error.
run_result run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {})
{
    tmpdir t;
    // Files rather than pipes take the output, so a child that writes much cannot block while this
    // process only waits for it.
    int o = open((t / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    int e = open((t / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    pid_t pid = spawn(argv, env, -1, o, e);
    close(o);
    close(e);
    int st = wait_exit(pid);
    // The -1 is still returned after the kill, so a test that expects a real status fails instead
    // of hanging.
    if (st == -1)
        kill(pid, SIGKILL);
    return {slurp(t / "out"), slurp(t / "err"), st};
}

// A bin directory with the real listener and launcher and the probe in the
// place of the services (or of the launcher itself).
struct inst {
    tmpdir bin, probes, files;
    explicit inst(bool stub_launcher)
    {
        install(bin.path, "kvld", KVLD_BIN);
        // With the probe under the launcher's name, the listener's own arguments and descriptors
        // get recorded; the environment query needs the real launcher.
        install(bin.path, "kvlsrv", stub_launcher ? SVCPROBE_BIN : KVLSRV_BIN);
        install(bin.path, "kvldwhat", KVLDWHAT_BIN);
        install(bin.path, "qsvfsq", SVCPROBE_BIN);
        chmod(probes.path.c_str(), 01777);
    }
    std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const
    {
        // Set last, so these two replace any values the caller passed.
        more["KVL_PROBE_DIR"] = probes.path;
        more["PATH"] = "/nonexistent"; // nothing is found through the search path
        return more;
    }
};

// A listener running on a free port until the end of the scope.
struct listener {
    pid_t pid = -1;
    int port = 0;
    listener(const inst &in, std::vector<std::string> args, std::map<std::string, std::string> env,
             void (*prepare)(void *) = nullptr, void *arg = nullptr)
    {
        port = free_port();
        std::vector<std::string> argv = {in.bin / "kvld", "-s", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = spawn(argv, in.env(env), -1, -1, -1, -1, prepare, arg);
        // Waiting here lets a test connect as soon as the object exists. The check is an EXPECT
        // because the ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_TRUE(wait_listen(port)) << "the listener did not start";
    }
    // Gives the exit status, which for SIGTERM is 15 because lsn_stop exits with the signal's
    // number. Clearing pid keeps the destructor from signalling a process that has already been
    // waited for.
    int stop(int sig = SIGTERM)
    {
        kill(pid, sig);
        int st = wait_exit(pid);
        pid = -1;
        return st;
    }
    ~listener()
    {
        if (pid > 0)
            stop(SIGKILL);
    }
};

// Connects and returns the probe launcher's record (it writes "OK" back).
std::map<std::string, std::string> probe_via(const inst &in, int port, int *client_port = nullptr)
{
    int s = connect_port(port);
    EXPECT_GE(s, 0);
    // The local end of this socket is the client port that the listener puts into its description.
    sockaddr_in me{};
    socklen_t l = sizeof me;
    getsockname(s, reinterpret_cast<sockaddr *>(&me), &l);
    if (client_port)
        *client_port = ntohs(me.sin_port);
    EXPECT_EQ(recv_n(s, 2), "OK");
    close(s);
    // One launcher per connection: the newest record.
    std::string newest;
    // The record may appear after the "OK", so the directory is polled for up to 1000 times 5 ms,
    // about five seconds. Names ending in .tmp are skipped, so a record is taken only under its
    // final name.
    for (int i = 0; i < 1000 && newest.empty(); i++) {
        for (auto &e : fs::directory_iterator(in.probes.path))
            if (e.path().extension() != ".tmp")
                newest = e.path().filename();
        if (newest.empty())
            usleep(5000);
    }
    auto rec = probe_record(in.probes.path, atol(newest.c_str()));
    fs::remove(in.probes / newest);
    return rec;
}

TEST(Kvld, UsageAndBadOptions)
{
    const std::string usage = " [-v] [[-s] {nom service | numero service }]\n";
    // -r and -e are in the option string, so they take their argument, but have no case of their
    // own and end in the usage text too. A word left over after the options does the same.
    for (std::vector<std::string> args : {std::vector<std::string>{"korval"}, {"-r", "x"}, {"-e", "x"}, {"-?"},
                                          {"-z"}, {"-s", "1", "extra"}}) {
        args.insert(args.begin(), KVLD_BIN);
        run_result r = run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.out, std::string("Usage :\n") + KVLD_BIN + usage) << args[1];
    }
}

TEST(Kvld, UnknownServiceIsAClearFatalError)
{
    // With such an entry the default service would have a port, and the listener would start
    // serving instead of failing.
    if (getservbyname("korval", "tcp"))
        GTEST_SKIP() << "this machine's services database has an entry korval";
    run_result r = run({KVLD_BIN});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"korval\""), std::string::npos) << r.err;
    r = run({KVLD_BIN, "-s", "no-such-kvl-service"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"no-such-kvl-service\""), std::string::npos) << r.err;
}

TEST(Kvld, LauncherArgumentsAndInheritedState)
{
    inst in(true);
    // KVLRSN turns the reverse lookup off, so the description carries the numeric address expected
    // below.
    listener l(in, {}, {{"KVLRSN", "1"}});
    int cport = 0;
    auto rec = probe_via(in, l.port, &cport);
    std::istringstream a(rec["arg"]);
    std::string prog, tra, s1, s2, lsn, desc, d1, d2, more;
    a >> prog >> tra >> s1 >> s2 >> lsn >> desc >> d1 >> d2 >> more;
    EXPECT_EQ(prog, "kvlsrv");
    EXPECT_EQ(tra, "b");
    EXPECT_EQ(s1, s2);
    EXPECT_NE(lsn, s1);
    EXPECT_EQ(desc, "(client=127.0.0.1,port=" + std::to_string(cport) + ",srv=" + std::to_string(l.port) + ")");
    // The variable more stays empty when nothing follows, so this also proves that the two dashes
    // end the vector.
    EXPECT_EQ(d1 + d2 + more, "--");
    EXPECT_EQ(rec["fds"], "0,1,2," + s1); // the listening socket is not inherited
    // start_prog restores SIGCHLD before the exec, while the ignored SIGINT passes through it.
    EXPECT_EQ(rec["sigchld"], "dfl");
    EXPECT_EQ(rec["sigint"], "ign");

    // SIGINT is ignored; SIGTERM ends the listener with status 15.
    kill(l.pid, SIGINT);
    // A second connection served after SIGINT shows that the accept loop is still running.
    EXPECT_EQ(probe_via(in, l.port)["arg"].substr(0, 8), "kvlsrv b");
    EXPECT_EQ(l.stop(SIGTERM), 15);
}

// Runs in the child before the exec, so getpid() already gives the number the listener puts into
// its file names.
void make_log_before(void *dir)
{
    // The listener keeps this process's id: its log file exists already.
    std::string p = *static_cast<std::string *>(dir) + "/kvld" + std::to_string(getpid()) + ".log";
    std::ofstream(p) << "old line\n";
}

TEST(Kvld, TraceFileAndLogFile)
{
    inst in(true);
    std::string tdir = in.files / "tra", ldir = in.files / "log";
    mkdir(tdir.c_str(), 0755);
    mkdir(ldir.c_str(), 0755);
    listener l(in, {"-t", tdir, "-l", ldir}, {}, make_log_before, &ldir);
    auto rec = probe_via(in, l.port);
    std::istringstream a(rec["arg"]);
    std::string prog, tra, s1;
    a >> prog >> tra >> s1;
    // The trace file is opened first and gets 3, the lowest free number. The log is then moved
    // onto descriptor 2 and its first number closed, so 3 is the only extra one inherited besides
    // the connection.
    EXPECT_EQ(tra, "a3");
    EXPECT_EQ(rec["fds"], "0,1,2,3," + s1);
    std::string trace = tdir + "/kvld" + std::to_string(l.pid) + ".tra";
    std::string log = ldir + "/kvld" + std::to_string(l.pid) + ".log";
    EXPECT_EQ(l.stop(), 15);
    struct stat st;
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string t = slurp(trace);
    EXPECT_EQ(t.rfind("Connexion sur...\n ", 0), 0u) << t;
    // Two spaces: one from the trace format, one that lsn_time puts before the weekday.
    EXPECT_NE(t.find(" at  "), std::string::npos) << t;
    EXPECT_NE(t.find("\nLancement du processus kvlsrv...ok ("), std::string::npos) << t;
    EXPECT_EQ(slurp(log).rfind("old line\n", 0), 0u); // appended to, not overwritten
}

TEST(Kvld, VerboseTracesIntoTheLog)
{
    inst in(true);
    std::string ldir = in.files / "log";
    mkdir(ldir.c_str(), 0755);
    // Without a trace directory the trace goes to descriptor 2, which the log file then replaces;
    // hence "a2" and trace lines in the log.
    listener l(in, {"-v", "-l", ldir}, {{"KVLRSN", "1"}});
    auto rec = probe_via(in, l.port);
    EXPECT_EQ(rec["arg"].substr(0, 9), "kvlsrv a2");
    EXPECT_EQ(l.stop(), 15);
    bool found = false;
    for (auto &e : fs::directory_iterator(ldir)) {
        struct stat st;
        stat(e.path().c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        std::string t = slurp(e.path());
        found = t.find("Connexion sur...\n 127.0.0.1 at  ") != std::string::npos;
    }
    EXPECT_TRUE(found);
}

void occupy_and_link(void *arg)
{
    // A trace file name that is a symbolic link elsewhere is not followed.
    std::string dir = *static_cast<std::string *>(arg);
    std::string link = dir + "/kvld" + std::to_string(getpid()) + ".tra";
    symlink((dir + "/victim").c_str(), link.c_str());
}

TEST(Kvld, FatalListenErrorEndsWithStatusZero)
{
    // The first listener holds the port, so the second one fails when it sets up its socket.
    inst in(true);
    listener busy(in, {}, {});
    std::string dir = in.files.path;
    std::ofstream(dir + "/victim") << "";
    pid_t pid = spawn({in.bin / "kvld", "-s", std::to_string(busy.port), "-t", dir, "-l", dir}, in.env(), -1, -1,
                      -1, -1, occupy_and_link, &dir);
    // lsn_fatal passes 0 to lsn_stop as the signal number, and that becomes the exit status.
    EXPECT_EQ(wait_exit(pid), 0);
    std::string log = slurp(dir + "/kvld" + std::to_string(pid) + ".log");
    // The refused link leaves tracing on descriptor 2, by now the log, but nothing is traced
    // before the accept loop, so the error stands alone. 98 is EADDRINUSE on Linux.
    EXPECT_EQ(log, "ecoutsok[98] : Address already in use\n");
    EXPECT_EQ(slurp(dir + "/victim"), "");
}

// dup2 leaves close-on-exec clear on the copy, so the listener starts with descriptor 7 open.
void hold_fd7(void *)
{
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 7);
    close(fd);
}

TEST(Kvld, FileServerStart)
{
    inst in(true);
    // "7:9" closes descriptor 7 and hands on 9; a plain "9" hands on the same argument and leaves
    // 7 open.
    for (const char *arg : {"7:9", "9"}) {
        pid_t pid = spawn({in.bin / "kvld", "-o", arg}, in.env(), -1, -1, -1, -1, hold_fd7, nullptr);
        // The listener exits without waiting for the file server, so the record may come later and
        // is polled for.
        EXPECT_EQ(wait_exit(pid), 0) << arg;
        std::string newest;
        for (int i = 0; i < 1000 && newest.empty(); i++) {
            for (auto &e : fs::directory_iterator(in.probes.path))
                if (e.path().extension() != ".tmp")
                    newest = e.path().filename();
            usleep(5000);
        }
        auto rec = probe_record(in.probes.path, atol(newest.c_str()));
        fs::remove(in.probes / newest);
        EXPECT_EQ(rec["arg"], "qsvfsq 9") << arg;
        // The added commas make the search match a whole number, not the 7 in 17 or 70.
        bool has7 = ("," + rec["fds"] + ",").find(",7,") != std::string::npos;
        EXPECT_EQ(has7, strcmp(arg, "9") == 0) << arg << " " << rec["fds"];
    }
}

// ---------------------------------------------------------------- kvldwhat

bool node_resolves()
{
    struct utsname un;
    return uname(&un) == 0 && gethostbyname(un.nodename) != nullptr;
}

TEST(Kvldwhat, QueriesThroughTheListener)
{
    if (!node_resolves())
        GTEST_SKIP() << "this host's node name does not resolve";
    inst in(false);
    // 300 bytes are more than a one-byte length could express; the answer carries its length in
    // four bytes.
    std::string big(300, 'v');
    // The variables are given to the listener, not to the client runs below, so the values printed
    // must have come over the connection.
    listener l(in, {}, {{"KVLDIR", "/inst"}, {"KVL_BIG", big}});
    std::string port = std::to_string(l.port);
    run_result r = run({in.bin / "kvldwhat", port});
    EXPECT_EQ(r.out, "KVLDIR : /inst\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({in.bin / "kvldwhat", "NOPE", port});
    // An unset variable prints as an empty value.
    EXPECT_EQ(r.out, "NOPE : \n");
    r = run({in.bin / "kvldwhat", "KVL_BIG", port});
    EXPECT_EQ(r.out, "KVL_BIG : " + big + "\n");
}

TEST(Kvldwhat, UsageAndFailures)
{
    // One or two arguments make a query and four the server role, so none, three and six are
    // refused.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"a", "b", "c"}, {"1", "2", "3", "4", "5", "6"}}) {
        args.insert(args.begin(), KVLDWHAT_BIN);
        run_result r = run(args);
        EXPECT_EQ(r.out, "\nUsage : kvldwhat [VAR] Service");
        EXPECT_EQ(r.status, 1);
    }
    if (!node_resolves())
        return;
    // Nothing listens on the port, and the refused connection is error 111 on Linux.
    run_result r = run({KVLDWHAT_BIN, std::to_string(free_port())});
    EXPECT_EQ(r.err, "\nkvldwhat : Err 111\n");
    EXPECT_EQ(r.status, 1);
}

// A peer answering a process id and then a value length of its choice.
struct fake_peer {
    int lsn, port;
    std::thread t;
    explicit fake_peer(std::string answer)
    {
        lsn = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Address and port are left zero: the socket accepts on every local address, whichever the
        // node name resolves to, and the system picks the port read back below.
        bind(lsn, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(lsn, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        // Listening before the thread starts lets a client connect even if accept has not been
        // reached yet.
        listen(lsn, 1);
        t = std::thread([this, answer] {
            int s = accept(lsn, nullptr, nullptr);
            if (s < 0)
                return;
            recv_n(s, 1 + 28 + 1);
            send_all(s, answer);
            // Reading until the client closes avoids closing with unread input, which could reset
            // the connection and lose the answer.
            recv_all(s);
            close(s);
        });
    }
    ~fake_peer()
    {
        // The shutdown wakes an accept still waiting when no client came, so the join returns. The
        // descriptor is closed only after the thread has finished with it.
        shutdown(lsn, SHUT_RDWR);
        t.join();
        close(lsn);
    }
};

TEST(Kvldwhat, AnswersAreCapped)
{
    if (!node_resolves())
        GTEST_SKIP() << "this host's node name does not resolve";
    // The explicit size of 8 keeps the zero bytes: process id 1, then a length of 2147483647,
    // which must be rejected before any value is printed.
    fake_peer p(std::string("\0\0\0\1\x7F\xFF\xFF\xFF", 8));
    run_result r = run({KVLDWHAT_BIN, std::to_string(p.port)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("\nkvldwhat : Err 50\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");

    fake_peer q(errrec(13, "security mode unavailable"));
    r = run({KVLDWHAT_BIN, std::to_string(q.port)});
    EXPECT_EQ(r.err, "\nkvldwhat : Err 13\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Kvldwhat, ServerRole)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    std::string name = "KVL_Q";
    // The request is a length byte and the name, here 5 and "KVL_Q"; it waits in the socket until
    // the child reads it.
    send_all(sp[0], std::string(1, static_cast<char>(name.size())) + name);
    pid_t pid = spawn({KVLDWHAT_BIN, "3", "3", "99", "(client=x,port=1,srv=2)"}, {{"KVL_Q", "val"}}, -1, -1, -1, sp[1],
                      [](void *fd) { dup2(*static_cast<int *>(fd), 3); }, &sp[1]);
    // While this copy stayed open, recv_all would not see the end of the stream after the child
    // exits.
    close(sp[1]);
    // The length 4 counts the closing zero byte of "val", making 4 + 4 = 8 bytes in all.
    EXPECT_EQ(recv_all(sp[0]), std::string("\0\0\0\4val\0", 8));
    EXPECT_EQ(wait_exit(pid), 0);
    close(sp[0]);
}

} // namespace
