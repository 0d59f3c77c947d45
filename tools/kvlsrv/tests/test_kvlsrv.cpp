// The service launcher between real processes: direct mode over pipes, and
// network mode through the real listener inside private namespaces, where
// the launcher runs as root with private user, group, shadow and hosts
// files and switches to the test users.
#include <crypt.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include "comm/chan.h"
#include "comm/krb.h"
#include "comm/xport.h"
#include "engine/core/pw.h"
#include "lnc.h"
#include "lncinst.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "tests/support/krbrealm.h"

using namespace lnct;

namespace {

// ---------------------------------------------------------------- user buffer

struct split_case {
    const char *id;
    std::string bytes; // the T bytes after the total byte
    int result;
    // For a refused buffer these are empty, because lnc_split clears its output on failure.
    const char *user, *cuser, *password;
};

TEST(Split, BoundsOfTheThreeFields)
{
    std::string big(200, 'x');
    // Each refused case breaks 3 + U + C + P <= T in another place. "password-past-end" has T = 7
    // but needs 3 + 1 + 1 + 5 = 10; "third-length-missing" has T = 4 and needs 5; "long-fields"
    // has T = 203 but claims 200 and 48 bytes for the first two texts. "room-left" needs only 4 of
    // its 6 bytes, and the surplus is accepted.
    const split_case cases[] = {
        {"plain", userbuf("u", "cu", "pw").substr(1), 0, "u", "cu", "pw"},
        {"empty-fields", std::string("\0\0\0", 3), 0, "", "", ""},
        {"room-left", std::string("\1a\0\0zz", 6), 0, "a", "", ""},
        {"too-short", std::string("\0\0", 2), -26, "", "", ""},
        {"user-past-end", std::string("\x09" "ab\0\0", 5), -26, "", "", ""},
        {"password-past-end", std::string("\1a\1b\5cd", 7), -26, "", "", ""},
        {"third-length-missing", std::string("\1a\1b", 4), -26, "", "", ""},
        {"long-fields", std::string("\xC8") + big + std::string("\x30\x30", 2), -26, "", "", ""},
    };
    for (const auto &c : cases) {
        lnc_user u;
        // The filler shows that a refusal really clears the output: untouched fields would still
        // begin with Z and fail the comparison with "".
        memset(&u, 'Z', sizeof u);
        clrerr();
        int r = lnc_split(reinterpret_cast<const uint8_t *>(c.bytes.data()), static_cast<int>(c.bytes.size()), &u);
        EXPECT_EQ(r, c.result) << c.id;
        EXPECT_STREQ(u.user, c.user) << c.id;
        EXPECT_STREQ(u.cuser, c.cuser) << c.id;
        EXPECT_STREQ(u.password, c.password) << c.id;
    }
}

TEST(Split, ScrambledPasswordIsReadBack)
{
    char scr[PW_BUFSIZE];
    ASSERT_EQ(pw_scramble("s3cret", nullptr, scr), 0);
    // substr(1) drops the total byte, since lnc_split takes only the bytes after it.
    std::string b = userbuf("u", "c", std::string("CRYPT:") + scr).substr(1);
    lnc_user u;
    ASSERT_EQ(lnc_split(reinterpret_cast<const uint8_t *>(b.data()), static_cast<int>(b.size()), &u), 0);
    EXPECT_STREQ(u.password, "s3cret");
}

TEST(Decode, ServiceAndMode)
{
    // Each row is byte, service, mode. The service is the byte modulo 100 and the mode its
    // hundreds: 113 gives service 13 in mode 1, 255 gives service 55 in mode 2, and 99 is still
    // mode 0.
    const int cases[][3] = {{7, 7, 0}, {9, 9, 0}, {99, 99, 0}, {107, 7, 1}, {113, 13, 1}, {207, 7, 2}, {255, 55, 2}};
    for (const auto &c : cases) {
        int s = -1, m = -1;
        lnc_decode(c[0], &s, &m);
        EXPECT_EQ(s, c[1]) << c[0];
        EXPECT_EQ(m, c[2]) << c[0];
    }
}

// A client host name counts only when it resolves back to the peer.
TEST(PeerHost, NameMustLeadBackToThePeer)
{
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the initialiser, so the kernel picks a free one; getsockname reads it
    // back for the connect below.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    getsockname(lsn, reinterpret_cast<sockaddr *>(&a), &l);
    listen(lsn, 1);
    // The kernel completes the connection from the listen backlog, so a single thread can connect
    // first and accept afterwards.
    int c = connect_port(ntohs(a.sin_port));
    int s = accept(lsn, nullptr, nullptr);
    char out[LNC_TEXT];
    struct {
        const char *host, *expect;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},          {"127.0.0.2", "127.0.0.1"},
        {"no-such-host.invalid", "127.0.0.1"}, {"", "127.0.0.1"},
    };
    for (const auto &k : cases) {
        lnc_peerhost(s, k.host, out, sizeof out);
        EXPECT_STREQ(out, k.expect) << k.host;
    }
    if (gethostbyname("localhost") && ntohl(*reinterpret_cast<uint32_t *>(gethostbyname("localhost")->h_addr)) ==
                                          INADDR_LOOPBACK) {
        lnc_peerhost(s, "localhost", out, sizeof out);
        EXPECT_STREQ(out, "localhost");
    }
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    lnc_peerhost(sp[0], "localhost", out, sizeof out);
    EXPECT_STREQ(out, ""); // no peer address: no host is trusted
    for (int fd : {lsn, c, s, sp[0], sp[1]})
        close(fd);
}

// ---------------------------------------------------------------- direct mode

struct direct_env {
    // Programs and records live in separate directories, so a record named by a process id never
    // mixes with the installed files.
    tmpdir bin, probes;
    direct_env()
    {
        install(bin.path, "kvlsrv", KVLSRV_BIN);
        // The same probe binary stands in for three services, and the argv[0] in its record tells
        // them apart. qsvwss is left out on purpose, for the refusal test.
        for (const char *svc : {"korval", "qsvldap", "qsvfsq"})
            install(bin.path, svc, SVCPROBE_BIN);
        // World-writable with the sticky bit, like /tmp, so a service can create its record under
        // whatever user id it runs.
        chmod(probes.path.c_str(), 01777);
    }
    std::map<std::string, std::string> env() const
    {
        // The search path leads nowhere: the launcher must not use it.
        return {{"KVL_PROBE_DIR", probes.path}, {"PATH", "/nonexistent"}};
    }
};

// Runs the launcher without arguments on a pipe pair: sends bytes, returns
// the reply and the exit status.
std::pair<std::string, int> direct_run(const direct_env &e, const std::string &bytes, long *pid_out = nullptr)
{
    // The request is written in full before the reply is read. That works because the requests are
    // only a byte or so and fit the pipe buffer.
    int req[2], rep[2];
    EXPECT_EQ(pipe(req), 0);
    EXPECT_EQ(pipe(rep), 0);
    pid_t pid = spawn({e.bin / "kvlsrv"}, e.env(), req[0], rep[1], -1);
    // The parent gives up its copies of the child's ends. While it held rep[1] open, the read loop
    // below would never see end of file.
    close(req[0]);
    close(rep[1]);
    if (!bytes.empty()) {
        EXPECT_EQ(write(req[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Closing the write end gives the launcher end of input; with empty bytes that is the first
    // thing it meets.
    close(req[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(rep[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(rep[0]);
    if (pid_out)
        *pid_out = pid;
    return {out, wait_exit(pid)};
}

TEST(Direct, ExecsTheServiceInPlace)
{
    direct_env e;
    long pid = 0;
    auto [out, rc] = direct_run(e, "\x07", &pid);
    ASSERT_EQ(out.size(), 6u);
    // Equal ids prove that direct mode does not fork: the process the test started is the one that
    // answers as the service.
    EXPECT_EQ(be32(out), pid); // the service is the launcher's own process
    EXPECT_EQ(out.substr(4), "OK");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(probe_record(e.probes.path, pid)["arg"], "korval");

    auto [out2, rc2] = direct_run(e, "\xCF", &pid); // 207: Kerberos mode
    ASSERT_EQ(out2.size(), 6u);
    EXPECT_EQ(probe_record(e.probes.path, pid)["arg"], "korval -k");
}

TEST(Direct, RefusalsAndEnds)
{
    direct_env e;
    // Three outcomes are told apart: an error record with status 1, silence with status 1, and
    // status 2 when the input ends before an opening byte.
    EXPECT_EQ(direct_run(e, "\x08"), std::make_pair(errrec(20, "qsvoss"), 1));
    EXPECT_EQ(direct_run(e, "\x0C"), std::make_pair(std::string(), 1)); // no program
    // The string is built with a count because "\0" as a plain literal would give an empty string,
    // which is the end-of-input case.
    EXPECT_EQ(direct_run(e, std::string(1, '\0')), std::make_pair(std::string(), 1));
    // The reply must be empty, so a missing program has to be noticed before the process id is
    // written.
    EXPECT_EQ(direct_run(e, "\x0B"), std::make_pair(std::string(), 1)); // qsvwss not installed
    EXPECT_EQ(direct_run(e, ""), std::make_pair(std::string(), 2));     // end of input
}

TEST(Direct, OtherArgumentCountsDoNothing)
{
    direct_env e;
    // The counts exclude the program name. 0, 4, 6 and 7 are absent because they select direct or
    // network mode.
    for (int count : {1, 2, 3, 5, 8}) {
        std::vector<std::string> argv = {e.bin / "kvlsrv"};
        for (int i = 0; i < count; i++)
            argv.push_back("7");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = spawn(argv, e.env(), -1, p[1]);
        close(p[1]);
        char c;
        // A read of 0 bytes is end of file, so the launcher ended without writing anything; a
        // refusal record would give 1 here.
        EXPECT_EQ(read(p[0], &c, 1), 0) << count;
        close(p[0]);
        EXPECT_EQ(wait_exit(pid), 0) << count;
    }
}

// The four pipe descriptors, as the engine's channel start passes them.
TEST(Direct, FourPipeDescriptorsFromTheChannelStart)
{
    direct_env e;
    // The value is copied into a string, since the pointer from getenv may become invalid once
    // setenv replaces the variable.
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", e.bin.path.c_str(), 1);
    // com_spawn takes no environment map, so the probe directory has to be set in the test process
    // itself for the started programs to inherit it.
    setenv("KVL_PROBE_DIR", e.probes.path.c_str(), 1);
    int rfd = -1, wfd = -1;
    int r = com_spawn(&rfd, &wfd);
    // The search path is restored before the assertion, so a failed start does not leave the
    // changed path to later tests.
    setenv("PATH", old.c_str(), 1);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(write(wfd, "\x0D", 1), 1); // 13: qsvldap
    char buf[6];
    size_t got = 0;
    // The process id and "OK" are separate writes and may arrive as 4 and then 2 bytes, so the
    // loop reads on until it has 6 or the channel ends.
    for (ssize_t n = 1; got < 6 && n > 0; got += n > 0 ? static_cast<size_t>(n) : 0)
        n = read(rfd, buf + got, 6 - got);
    ASSERT_EQ(got, 6u);
    EXPECT_EQ(std::string(buf + 4, 2), "OK");
    long pid = be32(std::string(buf, 4));
    auto rec = probe_record(e.probes.path, pid);
    EXPECT_EQ(rec["arg"], "qsvldap");
    close(rfd);
    close(wfd);
    waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

// ---------------------------------------------------------------- network mode

void fd_to_3(void *fd) { dup2(*static_cast<int *>(fd), 3); }

// The launcher started as the listener starts it, on one end of a socket
// pair given as descriptor 3, its trace on standard error ("a2") or off
// ("b"): the anonymous query's trace lines, byte for byte.
TEST(Network, TraceLinesByteForByte)
{
    direct_env e;
    install(e.bin.path, "kvldwhat", SVCPROBE_BIN);
    const std::string desc = "(client=127.0.0.1,port=1,srv=2)";
    for (const char *trace : {"a2", "b"}) {
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        tmpdir t;
        int err = open((t / "err").c_str(), O_WRONLY | O_CREAT, 0600);
        // Seven arguments select network mode. Both descriptor arguments are 3, one socket for
        // both directions, and the probe answers on the second of them.
        pid_t pid = spawn({e.bin / "kvlsrv", trace, "3", "3", "99", desc, "-", "-"}, e.env(), -1, -1, err, sp[1],
                          fd_to_3, &sp[1]);
        close(err);
        // Without this close the test would keep the other end of the pair open itself, and
        // recv_all would run into the end of its wait instead of an end of file.
        close(sp[1]);
        send_all(sp[0], std::string("\x09") + userbuf("kvldwhat", "kvldwhat", "kvldwhat"));
        std::string out = recv_all(sp[0]);
        close(sp[0]);
        EXPECT_EQ(wait_exit(pid), 0);
        ASSERT_EQ(out.size(), 6u) << trace;
        // The launcher forks in this mode, so the id in the reply is the child's and not pid; the
        // record and the last trace line are looked up by it.
        long child = be32(out);
        auto rec = probe_record(e.probes.path, child);
        EXPECT_EQ(rec["arg"], "kvldwhat 3 3 99 " + desc) << trace;
        std::string expect = std::string("(kvlsrv)Lecture du type de service !!!:...\n") + "(kvlsrv) 9:kvldwhat\n" +
                             "(kvlsrv)Demande cliente non securise\n" + "(kvlsrv)Lancement du service kvldwhat...\n" +
                             "(kvlsrv)" + desc + " : kvldwhat(" + std::to_string(child) + ")\n";
        EXPECT_EQ(slurp(t / "err"), trace[0] == 'a' ? expect : "") << trace;
    }
}

// ---------------------------------------------------------------- private namespaces

bool inside() { return getenv("KVL_NS_INSIDE") != nullptr; }

// Runs this same test binary a second time under unshare, limited to the Inside tests, and judges
// it by its exit status and output. The fixture there replaces files in /etc and the host name,
// which is acceptable only inside namespaces of its own.
TEST(Sandbox, NetworkLoginsInPrivateNamespaces)
{
    if (inside())
        GTEST_SKIP() << "running inside the namespaces";
    if (geteuid() != 0)
        GTEST_SKIP() << "the identity tests need root to create private namespaces";
    // A trial run with the same options separates a machine that forbids namespaces, which is a
    // skip, from tests that fail inside them.
    if (system("unshare -m -n -p -f -u --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "private namespaces cannot be created on this machine";
    char self[4096];
    // readlink does not terminate the text, so one byte is held back for the zero stored below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string cmd = std::string("KVL_NS_INSIDE=1 unshare -m -n -p -f -u --mount-proc ") + self +
                      " --gtest_filter='Inside.*' 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, got);
    int st = pclose(f);
    // The inner output is attached to the failure because it is the only trace of which inner test
    // failed.
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    // Only the Kerberos cases may skip (no realm on this machine).
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        if (l.find("SKIPPED ]") != std::string::npos) {
            EXPECT_NE(l.find("Kerberos"), std::string::npos) << out;
        }
}

constexpr int PORT = 7001;     // the listener inside the namespaces
constexpr int PORT_SMD = 7002; // the listener that allows only Kerberos logins
constexpr const char *HOST = "kvlhost";

// A fixed salt gives the same hash on every run. The result is copied into a string at once,
// because crypt returns a static buffer that the next call overwrites.
std::string hash_of(const char *pw)
{
    return crypt(pw, "$6$kvltestsalt$");
}

// The whole suite shares one set of directories and two running listeners, built once in
// SetUpTestSuite. Later tests therefore see the trace and probe records of earlier ones, and
// programs installed into bin stay there. Outside the namespaces nothing is built and SetUp skips
// each test.
class Inside : public testing::Test {
protected:
    static tmpdir *dir, *bin, *probes, *trace;
    static pid_t kvld, kvld_smd;
    static uid_t nobody;

    // Lays a private copy over a system file by a bind mount, leaving the real file unchanged. The
    // callers build the content from the current file plus extra lines, so the machine's own
    // accounts remain known. "/etc/passwd" gets its copy in "etc_passwd".
    static void bind_file(const std::string &content, const char *target)
    {
        std::string src = *dir / (std::string("etc_") + (strrchr(target, '/') + 1));
        // The temporary stream is destroyed at the end of this statement, so the content is on
        // file before the mount.
        std::ofstream(src) << content;
        chmod(src.c_str(), strcmp(target, "/etc/shadow") == 0 ? 0640 : 0644);
        ASSERT_EQ(mount(src.c_str(), target, nullptr, MS_BIND, nullptr), 0) << target << " " << strerror(errno);
    }

    static void SetUpTestSuite()
    {
        if (!inside())
            return;
        // Marks every mount private first; on a shared root the bind mounts below could otherwise
        // propagate out of this namespace.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        dir = new tmpdir;
        bin = new tmpdir;
        probes = new tmpdir;
        trace = new tmpdir;
        chmod(probes->path.c_str(), 01777);
        std::string home = *dir / "home6";
        mkdir(home.c_str(), 0755);
        // This list is what lets kvlu6 in from HOST as client user kvlc6 without the right
        // password. The file and its directory are handed to kvlu6, whose id is 4006.
        std::ofstream(home + "/.rhosts") << HOST << " kvlc6\n";
        chown(home.c_str(), 4006, 4006);
        chown((home + "/.rhosts").c_str(), 4006, 4006);
        chmod((home + "/.rhosts").c_str(), 0600);

        std::string h = hash_of("secret1");
        // User and group ids are equal for each account; the expected "4001,4001,4001" texts and
        // the setgid call in krb_open depend on that.
        bind_file(slurp("/etc/passwd") + "kvlu1:x:4001:4001::/home/kvlu1:/bin/sh\n"
                                         "kvlu2:x:4002:4002::/:/bin/sh\n"
                                         "kvlu3:x:4003:4003::/:/bin/sh\n"
                                         "kvlu4:x:4004:4004::/:/bin/sh\n"
                                         "kvlu5:x:4005:4005::/:/bin/sh\n"
                                         "kvlu6:x:4006:4006::" + home + ":/bin/sh\n",
                  "/etc/passwd");
        // Each account is refused for one reason, apart from the usable kvlu1 and kvlu6. kvlu2 has
        // a locked hash and kvlu3 an empty one. kvlu4 expired on day 1 after 1 January 1970. kvlu5
        // changed its password on day 100 with a maximum age of 30 days, so it ran out after day
        // 130.
        bind_file(slurp("/etc/shadow") + "kvlu1:" + h + ":19000:0:99999:7:::\n" +
                      "kvlu2:!" + h + ":19000:0:99999:7:::\n" +
                      "kvlu3::19000:0:99999:7:::\n" +
                      "kvlu4:" + h + ":19000:0:99999:7::1:\n" +
                      "kvlu5:" + h + ":100:0:30:7:::\n" +
                      "kvlu6:" + hash_of("other6") + ":19000:0:99999:7:::\n",
                  "/etc/shadow");
        // kvlu1 is a member of kvlgx besides its own group, so a correct switch yields exactly the
        // groups 4001 and 4100.
        bind_file(slurp("/etc/group") + "kvlg1:x:4001:\nkvlgx:x:4100:kvlu1\nkvlg6:x:4006:\n", "/etc/group");
        bind_file(std::string("127.0.0.1 ") + HOST + " localhost\n", "/etc/hosts");
        ASSERT_EQ(sethostname(HOST, strlen(HOST)), 0);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr {};
        strcpy(ifr.ifr_name, "lo");
        ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
        ifr.ifr_flags |= IFF_UP;
        ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
        close(s);
        nobody = getpwnam("nobody") ? getpwnam("nobody")->pw_uid : 65534;

        install(bin->path, "kvld", KVLD_BIN);
        install(bin->path, "kvlsrv", KVLSRV_BIN);
        for (const char *svc : {"korval", "kvldwhat", "qsvora"})
            install(bin->path, svc, SVCPROBE_BIN);
        std::map<std::string, std::string> env = {
            {"KVL_PROBE_DIR", probes->path}, {"PATH", "/nonexistent"}, {"KVLDIR", "/inst"}};
        kvld = spawn({*bin / "kvld", "-s", std::to_string(PORT), "-t", trace->path}, env);
        // The first listener already has its own copy of the environment, so this setting reaches
        // only the second one.
        env["KVLSMD"] = "2";
        kvld_smd = spawn({*bin / "kvld", "-s", std::to_string(PORT_SMD)}, env);
        // The ports are watched in /proc rather than by connecting, so no stray connection enters
        // the trace the tests read.
        ASSERT_TRUE(wait_listen(PORT));
        ASSERT_TRUE(wait_listen(PORT_SMD));
    }

    static void TearDownTestSuite()
    {
        if (!inside())
            return;
        kill(kvld, SIGTERM);
        kill(kvld_smd, SIGTERM);
        // The listeners catch SIGTERM and end with status 15. Had the signal killed them,
        // wait_exit would give 128 + 15 = 143.
        EXPECT_EQ(wait_exit(kvld), 15);
        EXPECT_EQ(wait_exit(kvld_smd), 15);
        delete trace;
        delete probes;
        delete bin;
        delete dir;
    }

    void SetUp() override
    {
        if (!inside())
            GTEST_SKIP() << "runs inside private namespaces (Sandbox test)";
    }

    // One connection: sends bytes, returns everything received.
    static std::string exchange(const std::string &bytes, int port = PORT)
    {
        int s = connect_port(port);
        EXPECT_GE(s, 0);
        send_all(s, bytes);
        // Returns when the peer closes, so the service too must have let go of the socket. An
        // empty result means that nothing was answered.
        std::string out = recv_all(s);
        close(s);
        return out;
    }

    // A classic login to korval; the probe's record on success.
    static std::map<std::string, std::string> login_ok(const std::string &user, const std::string &cuser,
                                                       const std::string &pw)
    {
        // 0x6B is 107: service 7, korval, in mode 1, the classic login.
        std::string out = exchange(std::string("\x6B") + userbuf(user, cuser, pw));
        EXPECT_EQ(out.size(), 6u) << user;
        // EXPECT does not stop the function, and be32 needs four bytes. The empty map makes the
        // caller's own comparisons fail instead.
        if (out.size() != 6)
            return {};
        EXPECT_EQ(out.substr(4), "OK");
        return probe_record(probes->path, be32(out));
    }
};
tmpdir *Inside::dir, *Inside::bin, *Inside::probes, *Inside::trace;
pid_t Inside::kvld, Inside::kvld_smd;
uid_t Inside::nobody;

TEST_F(Inside, ClassicLoginStartsTheServiceAsTheUser)
{
    auto rec = login_ok("kvlu1", "cu", "secret1");
    std::string args = rec["arg"];
    // korval -c <in> <out> <close> (client=kvlhost,port=N,srv=7001)
    ASSERT_EQ(args.rfind("korval -c ", 0), 0u) << args;
    std::istringstream in(args);
    std::string prog, opt, i, o, c, desc;
    in >> prog >> opt >> i >> o >> c >> desc;
    // Input and output are the same socket, given twice.
    EXPECT_EQ(i, o);
    EXPECT_EQ(desc.rfind(std::string("(client=") + HOST + ",port=", 0), 0u) << desc;
    EXPECT_NE(desc.find(",srv=7001)"), std::string::npos) << desc;
    // Real, effective and saved ids must all match; a saved id of 0 would let the service take
    // root back.
    EXPECT_EQ(rec["uid"], "4001,4001,4001");
    EXPECT_EQ(rec["gid"], "4001,4001,4001");
    EXPECT_EQ(rec["groups"], "4001,4100"); // its own groups, none of root's
    EXPECT_EQ(rec["umask"], "022");
    EXPECT_EQ(rec["sigchld"], "dfl");
    // Beyond the three standard descriptors only the connection remains, under the number the
    // service was told.
    EXPECT_EQ(rec["fds"], "0,1,2," + i); // no listening socket, no trace file
    EXPECT_EQ(rec["USER"], "kvlu1");
    EXPECT_EQ(rec["HOME"], "/home/kvlu1");
    EXPECT_EQ(rec["SHELL"], "/bin/sh");

    // The listener names its trace file after its own process id, and the launcher's lines land in
    // the same file.
    std::string tra = slurp(trace->path + "/kvld" + std::to_string(kvld) + ".tra");
    EXPECT_NE(tra.find("(kvlsrv)Mode de securite classique\n"), std::string::npos);
    EXPECT_NE(tra.find("\nconnexion OK pour kvlu1\n"), std::string::npos);
    EXPECT_EQ(tra.find("secret1"), std::string::npos); // passwords are never traced
}

// Every cause gives the client the same code and text, so the reply does not tell an unknown user
// from a wrong password or an expired account. kvlu3 is tried with an empty password as well,
// since an empty stored hash must not match it.
TEST_F(Inside, RefusedLoginsGetErrorRecordOne)
{
    struct {
        const char *id, *user, *pw;
    } cases[] = {
        {"bad-password", "kvlu1", "wrong"},   {"empty-given", "kvlu1", ""},
        {"locked", "kvlu2", "secret1"},       {"empty-hash", "kvlu3", ""},
        {"empty-hash-any", "kvlu3", "x"},     {"account-expired", "kvlu4", "secret1"},
        {"password-aged", "kvlu5", "secret1"}, {"unknown-user", "nosuch", "secret1"},
        {"domain-bad", "DOM\\kvlu1", "wrong"},
    };
    for (const auto &c : cases) {
        std::string out = exchange(std::string("\x6B") + userbuf(c.user, "cu", c.pw));
        // The text repeats the user as it was sent, so "DOM\kvlu1" keeps its domain here although
        // the login itself goes by the account name.
        EXPECT_EQ(out, errrec(1, std::string(HOST) + ":cu " + c.user)) << c.id;
    }
    std::string tra = slurp(trace->path + "/kvld" + std::to_string(kvld) + ".tra");
    EXPECT_NE(tra.find("(kvlsrv)kvlu2 : Connection refused : "), std::string::npos);
}

TEST_F(Inside, DomainScrambledAndTrustedLogins)
{
    // The part before the backslash is dropped for the account lookup, so this is the same kvlu1
    // with id 4001.
    EXPECT_EQ(login_ok("DOM\\kvlu1", "cu", "secret1")["uid"], "4001,4001,4001");
    char scr[PW_BUFSIZE];
    ASSERT_EQ(pw_scramble("secret1", nullptr, scr), 0);
    EXPECT_EQ(login_ok("kvlu1", "cu", std::string("CRYPT:") + scr)["uid"], "4001,4001,4001");
    // The host and client-side user trusted in the user's own list.
    EXPECT_EQ(login_ok("kvlu6", "kvlc6", "not-the-password")["uid"], "4006,4006,4006");
    // Same host and account but a client-side user who is not in the list: the login falls back to
    // the password, and "x" is wrong.
    EXPECT_EQ(exchange(std::string("\x6B") + userbuf("kvlu6", "someone", "x")),
              errrec(1, std::string(HOST) + ":someone kvlu6"));
}

TEST_F(Inside, ModesAndServices)
{
    const std::string unavailable = errrec(13, "security mode unavailable");
    // Mode 0 for korval: EACCES, which the client reads as error 27.
    std::string out = exchange(std::string("\x07") + userbuf("a", "b", "c"));
    // Spelled out byte by byte, so the layout is also checked independently of errrec: the length
    // 0x1E is 30, four code bytes, 25 characters of text and the closing zero, and the code 0x0D
    // is 13.
    EXPECT_EQ(out, std::string("\xFF\xFF\xFF\xFF\x1E\x00\x00\x00\x0D", 9) + "security mode unavailable" +
                       std::string(1, '\0'));
    EXPECT_EQ(out, unavailable);
    EXPECT_EQ(exchange("\x71"), "");                     // 113: qsvldap is never started over the network
    EXPECT_EQ(exchange("\x0C"), "");                     // 12
    EXPECT_EQ(exchange(std::string(1, '\0')), "");         // 0
    EXPECT_EQ(exchange("\xC8"), "");                     // 200: service 0
    // 207: Kerberos; a user buffer is no token frame: the client's word is
    // neither a token nor an error, so nothing is answered.
    EXPECT_EQ(exchange("\xCF" + userbuf("kvlu1", "cu", "secret1")), "");
    EXPECT_EQ(exchange("\x6C" + userbuf("kvlu1", "cu", "secret1")), errrec(20, "qsvoss")); // 108
    // The same bytes that log in on PORT are refused here, because this listener was started with
    // KVLSMD set to 2.
    EXPECT_EQ(exchange("\x6B" + userbuf("kvlu1", "cu", "secret1"), PORT_SMD), unavailable);
    EXPECT_EQ(exchange("\x6B" + userbuf("", "cu", "secret1")), ""); // no user: closed
}

TEST_F(Inside, AnonymousQueryRunsAsNobody)
{
    // The three texts are all the program's name and no such account exists, so the login succeeds
    // without any password check.
    std::string out = exchange(std::string("\x09") + userbuf("kvldwhat", "kvldwhat", "kvldwhat"));
    ASSERT_EQ(out.size(), 6u);
    auto rec = probe_record(probes->path, be32(out));
    std::istringstream in(rec["arg"]);
    std::string prog, i, o, c, desc;
    in >> prog >> i >> o >> c >> desc;
    EXPECT_EQ(prog, "kvldwhat");
    EXPECT_EQ(desc.rfind("(client=", 0), 0u);
    std::string n = std::to_string(nobody);
    EXPECT_EQ(rec["uid"], n + "," + n + "," + n);
    std::string g = std::to_string(getpwnam("nobody") ? getpwnam("nobody")->pw_gid : 65534);
    EXPECT_EQ(rec["gid"], g + "," + g + "," + g);
    // Only the account's own group is set, without the supplementary groups a full login would
    // receive.
    EXPECT_EQ(rec["groups"], g);
    // The probe writes "(unset)" for a missing variable, so an empty text means the variable is
    // present with an empty value.
    EXPECT_EQ(rec["HOME"], "");
    EXPECT_EQ(rec["USER"], "");
    EXPECT_EQ(rec["SHELL"], "");
}

// Used as the prepare step of spawn, so only the listener's process changes directory; what it
// starts inherits that directory.
void chdir_to(void *dir) { (void)!chdir(static_cast<std::string *>(dir)->c_str()); }

// A client reaches a real engine through the listener and the launcher: the
// engine, started as the test user, reads the client's start-up lines from
// the connection and sends its first request, MENU's Nap.
TEST_F(Inside, ClientReachesTheEngine)
{
    // A second program directory is needed because korval in bin is the probe, and the launcher
    // takes programs from its own directory.
    tmpdir root, engbin;
    system(("cp -r " KVL_SOURCE_DIR "/kvldir/lan " + root.path + "/").c_str());
    std::ofstream(root / "kvlvolumes") << "0:.\n";
    for (const char *d : {"tmp", "APPL", "APPL/TRT", "APPL/MCHTRA"})
        mkdir((root / d).c_str(), 0755);
    std::ofstream(root / "APPL/.users");
    // The text of Nap is the marker searched for in the engine's requests further down.
    std::ofstream(root / "APPL/TRT/MENU.src") << "#<KvlTL>@(#)%I% test\nNap \"through kvld\"\nEnd\n";
    std::string cmd = "cd " + root.path + " && KVLDIR=" + root.path + " " KVL_TRTBUILD " APPL MENU > trt.log 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << slurp(root / "trt.log");
    // Done after the build so that the compiled program is handed over as well; the engine runs as
    // 4001 and works in this tree.
    ASSERT_EQ(system(("chown -R 4001:4001 " + root.path).c_str()), 0);
    install(engbin.path, "kvld", KVLD_BIN);
    install(engbin.path, "kvlsrv", KVLSRV_BIN);
    install(engbin.path, "korval", KVL_KORVAL);
    constexpr int port = 7003;
    tmpdir log;
    pid_t d = spawn({engbin / "kvld", "-s", std::to_string(port), "-l", log.path},
                    {{"KVLDIR", root.path}, {"PATH", "/nonexistent"}},
                    -1, -1, -1, -1, chdir_to, &root.path);
    ASSERT_TRUE(wait_listen(port));

    int s = connect_port(port);
    send_all(s, std::string("\x6B") + userbuf("kvlu1", "cu", "secret1"));
    // Only the four id bytes are taken, so whatever the engine sends next stays in the socket for
    // the frame loop.
    std::string pid = recv_n(s, 4);
    ASSERT_EQ(pid.size(), 4u);
    // Four 0xFF bytes, read as -1, open an error record instead of a process id.
    EXPECT_NE(be32(pid), -1);
    std::string lines;
    // Sends 17 lines, of which 1, 2 and 16 carry a value and the rest are empty. The position
    // gives a line its meaning, so empty ones must not be left out.
    for (int i = 1; i <= 17; i++)
        lines += std::string(i == 1 ? "APPL" : i == 2 ? "150002" : i == 16 ? "0" : "") + "\n";
    send_all(s, lines);
    // Request frames: handle, 16-bit length, data (class, code, ...); the
    // Nap carries its text.
    bool nap = false;
    std::string seen;
    // Up to 20 requests are read, since others come before the Nap. A short header means the
    // engine closed or fell silent, and the loop ends.
    for (int n = 0; n < 20 && !nap; n++) {
        std::string head = recv_n(s, 3);
        seen += head;
        if (head.size() != 3)
            break;
        // The length is high byte first: a header of 0, 1, 2 announces 256 + 2 = 258 bytes of
        // data.
        std::string data = recv_n(s, (uint8_t(head[1]) << 8) | uint8_t(head[2]));
        seen += data;
        nap = data.find("through kvld") != std::string::npos;
        // This request is answered because the engine waits for the reply; without it the Nap
        // would not arrive.
        if (data.size() >= 2 && data[0] == 14 && data[1] == 60)
            send_all(s, "\x01"); // the window activation answers 1

    }
    close(s);
    kill(d, SIGTERM);
    // The failure message carries the received bytes and the listener's log, as the engine itself
    // runs out of the test's sight.
    EXPECT_TRUE(nap) << seen.size() << " bytes: " << seen << "\n" << slurp(log / ("kvld" + std::to_string(d) + ".log"));
    EXPECT_EQ(wait_exit(d), 15);
}

TEST_F(Inside, MalformedUserBuffersAreRefused)
{
    // Field lengths that run past T, or past the 256-byte buffer.
    std::string over = std::string("\x0A") + "\xC8" + std::string(9, 'A');
    // T is 255 and exactly that many bytes follow (1 + 240 + 1 + 13), yet the second length claims
    // 240 where 13 are left.
    std::string past = std::string("\xFF") + "\xF0" + std::string(240, 'u') + "\xF0" + std::string(13, 'c');
    // The last buffer has T = 2, too short for even the three length bytes.
    for (const std::string &b : {over, past, std::string("\x02\x00\x00", 3)})
        EXPECT_EQ(exchange("\x6B" + b), errrec(1, "r_busers"));
    // The listener goes on serving.
    EXPECT_EQ(login_ok("kvlu1", "cu", "secret1")["uid"], "4001,4001,4001");
}

// ---------------------------------------------------------------- Kerberos

struct krb_client {
    const char *cache;
    uid_t uid;
    int port;
    // Write end of the pipe on which the child reports to krb_run.
    int out;
    bool serve; // talk to the server after the opening
};

// A client process opening a channel to qsvsys (kind 4) on this host in
// security mode 2, as the given user with the given ticket cache.
[[noreturn]] void krb_open(const krb_client &c)
{
    // The group goes first, since after setuid the process no longer has the right to change it.
    // The user id doubles as the group id.
    if (c.uid != 0 && (setgid(c.uid) < 0 || setuid(c.uid) < 0))
        _exit(1);
    // Set before the Kerberos calls below, so that they find this ticket cache and not a default
    // one.
    setenv("KRB5CCNAME", c.cache, 1);
    Ini_malloc(4096, 2);
    inicom("", nullptr);
    com_sethup([] {});
    krbini();
    krbget(0, nullptr);
    com_setsec(2);
    clrerr();
    int ch = 0;
    std::string host = std::string(HOST) + ":" + std::to_string(c.port);
    int r = com_open(host.c_str(), 4, nullptr, &ch);
    // The report starts with the result and the error name, as in "-96|kvlnouser"; a served
    // session adds its own result and status.
    std::string rep = std::to_string(r) + "|" + (r < 0 ? err_get().name : "");
    if (r == 0 && c.serve) {
        // A real server: its connection request, then the end request.
        const uint8_t connect[] = {3, 1, 1, 0, 0, 0, 0, 0, 5, 0, 3, 'A', 'P', 'P'};
        // Starts at a value other than 0, so a status that was never received cannot pass for
        // success.
        uint8_t st = 0xFF;
        timeval tv{10, 0};
        // Limits each wait for the server to ten seconds, so a silent server fails the test
        // instead of hanging it.
        setsockopt(int(com_desc(ch)->ctx[CX_REPIN]), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        r = com_send(ch, 0, connect, sizeof connect);
        if (r >= 0)
            r = com_rcvst(ch, &st);
        rep += "|" + std::to_string(r) + "|" + std::to_string(st);
        const uint8_t end[] = {3, 8};
        com_send(ch, 0, end, sizeof end);
        com_rcvst(ch, &st);
    }
    ssize_t w = write(c.out, rep.data(), rep.size());
    (void)w;
    // _exit leaves the forked copy without running the test program's exit handlers or the
    // destructors of its temporary directories, which the parent still uses.
    _exit(0);
}

// Opens the channel in a child process, because the client gives up root for good and sets up
// library state that must not stay in the test.
std::pair<int, std::string> krb_run(const std::string &cache, uid_t uid, int port, bool serve = false)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    krb_client c{cache.c_str(), uid, port, p[1], serve};
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        krb_open(c);
    }
    // Without this close the read loop would wait forever on the parent's own write end.
    close(p[1]);
    std::string rep;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        rep.append(buf, static_cast<size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    // No bar means the child ended before reporting, for instance on a failed setuid. The 1
    // returned then matches none of the expected results, which are 0 or negative.
    size_t bar = rep.find('|');
    if (bar == std::string::npos)
        return {1, rep};
    // Only the first bar splits: "0||0|0" from a served session becomes 0 and "|0|0".
    return {std::stoi(rep.substr(0, bar)), rep.substr(bar + 1)};
}

// The newest probe record of a program (waits up to five seconds for one).
std::map<std::string, std::string> probe_of(const std::string &dir, const std::string &prog)
{
    std::map<std::string, std::string> best;
    for (int i = 0; i < 500 && best.empty(); i++) {
        if (i)
            usleep(10000);
        fs::file_time_type when{};
        for (const auto &e : fs::directory_iterator(dir)) {
            std::string name = e.path().filename().string();
            // A name with a dot is a record still being written (".tmp").
            if (name.find('.') != std::string::npos)
                continue;
            auto rec = probe_record(dir, std::stol(name));
            // The blank after the name demands at least one argument and keeps a longer program
            // name with the same beginning from matching.
            if (rec["arg"].rfind(prog + " ", 0) == 0 && (best.empty() || e.last_write_time() > when)) {
                best = rec;
                best["pid"] = name;
                when = e.last_write_time();
            }
        }
    }
    return best;
}

// Kerberos logins through the listener and the launcher against a realm on
// the namespace's loopback interface: the service runs as the principal's
// local account and holds the forwarded ticket in its own cache.
TEST_F(Inside, KerberosLoginThroughTheListener)
{
    krbt::realm realm({"kvlu1", "kvlnouser"}, HOST);
    if (!realm.up())
        GTEST_SKIP() << "no Kerberos realm: " << realm.why();
    tmpdir kcr, tra;
    // The caches are kept here under the ids of the users who log in, so the directory is open to
    // all of them.
    chmod(kcr.path.c_str(), 01777);
    chmod(realm.dir().c_str(), 0755); // the users read its krb5.conf
    install(bin->path, "qsvsys", SVCPROBE_BIN);
    constexpr int port = 7004, port_smd = 7005;
    std::map<std::string, std::string> env = {
        {"KVL_PROBE_DIR", probes->path}, {"PATH", "/nonexistent"}, {"KVLKCR", kcr.path}};
    pid_t d = spawn({*bin / "kvld", "-s", std::to_string(port), "-t", tra.path}, env);
    // The opposite of the fixture's second listener: 1 admits classic logins only, so Kerberos is
    // refused on this port.
    env["KVLSMD"] = "1";
    pid_t d1 = spawn({*bin / "kvld", "-s", std::to_string(port_smd)}, env);
    ASSERT_TRUE(wait_listen(port));
    ASSERT_TRUE(wait_listen(port_smd));

    std::string user = "FILE:" + realm.dir() + "/cc_kvlu1";
    ASSERT_TRUE(realm.kinit("kvlu1", user, true));
    // Adding 5 skips the "FILE:" prefix to get the plain path. The client runs as 4001 and must be
    // able to read the cache that root created.
    ASSERT_EQ(chown(user.c_str() + 5, 4001, 4001), 0);
    auto [r, name] = krb_run(user, 4001, port);
    EXPECT_EQ(r, 0) << name;
    auto rec = probe_of(probes->path, "qsvsys");
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec["uid"], "4001,4001,4001");
    EXPECT_EQ(rec["gid"], "4001,4001,4001");
    EXPECT_EQ(rec["USER"], "kvlu1");
    EXPECT_EQ(rec["HOME"], "/home/kvlu1");
    EXPECT_EQ(rec["arg"].rfind("qsvsys -k ", 0), 0u) << rec["arg"];
    std::string cache = rec["KRB_CC_NAME"];
    // The cache name joins the account's id and the service's process id, so two sessions of one
    // user do not share a cache.
    EXPECT_EQ(cache, "FILE:" + kcr.path + "/kkvl4001_" + rec["pid"]);
    struct stat st {};
    ASSERT_EQ(stat(cache.c_str() + 5, &st), 0) << cache;
    EXPECT_EQ(st.st_uid, 4001u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // In the notation of klist a small f marks a forwarded ticket, while a capital F only says
    // that it could be forwarded.
    EXPECT_NE(krbt::realm::tgt_flags(cache).find('f'), std::string::npos) << krbt::realm::tgt_flags(cache);
    std::string t = slurp(tra / ("kvld" + std::to_string(d) + ".tra"));
    EXPECT_NE(
        t.find("(kvlsrv) 4:qsvsys\n(kvlsrv)Mode de securite kerberos\n(kvlsrv)spn serveur:HOST@kvlhost\n"
               "(kvlsrv)Authentification OK pour: KVL.TEST\\kvlu1\n(kvlsrv)Lancement du service qsvsys...\n"),
        std::string::npos)
        << t;

    // Refusals: a ticket that cannot be forwarded, a principal without a
    // local account, and a listener that allows only classic logins.
    std::string nofwd = "FILE:" + realm.dir() + "/cc_nofwd",
                stranger = "FILE:" + realm.dir() + "/cc_stranger";
    ASSERT_TRUE(realm.kinit("kvlu1", nofwd, false));
    ASSERT_EQ(chown(nofwd.c_str() + 5, 4001, 4001), 0);
    ASSERT_TRUE(realm.kinit("kvlnouser", stranger, true));
    EXPECT_EQ(krb_run(nofwd, 4001, port), std::make_pair(-97, std::string("")));
    // This client stays root, so its cache needs no chown. The error names the principal for which
    // no local account exists.
    EXPECT_EQ(krb_run(stranger, 0, port), std::make_pair(-96, std::string("kvlnouser")));
    EXPECT_EQ(krb_run(user, 4001, port_smd), std::make_pair(-96, std::string("security mode unavailable")));
    // The trace is read again because the refusals have been added since the first reading.
    t = slurp(tra / ("kvld" + std::to_string(d) + ".tra"));
    EXPECT_NE(t.find("(kvlsrv)Erreur \xE0 l'authentification: krbacc\n"), std::string::npos) << t;

    // The real command-output server takes the cache over, serves as the
    // user, and its end destroys the cache.
    tmpdir realbin;
    install(realbin.path, "kvld", KVLD_BIN);
    install(realbin.path, "kvlsrv", KVLSRV_BIN);
    // In bin this name belongs to the probe, which never removes its cache, so the real server
    // gets a directory of its own.
    install(realbin.path, "qsvsys", KVL_QSVSYS);
    constexpr int port_real = 7006;
    tmpdir log;
    pid_t d2 = spawn({realbin / "kvld", "-s", std::to_string(port_real), "-l", log.path},
                     {{"PATH", "/nonexistent"}, {"KVLKCR", kcr.path}, {"KVLDIR", KVL_SOURCE_DIR "/kvldir"}});
    ASSERT_TRUE(wait_listen(port_real));
    auto served = krb_run(user, 4001, port_real, true);
    // The open gave 0 with no error name, then the connection request gave result 0 and status 0.
    EXPECT_EQ(served, std::make_pair(0, std::string("|0|0"))) << slurp(log / ("kvld" + std::to_string(d2) + ".log"));
    bool gone = false;
    // The server destroys its cache only as it ends, after the client has left, so the check
    // repeats for up to five seconds. The cache of the earlier probe run is excepted because
    // nothing removes it.
    for (int i = 0; i < 500 && !gone; i++) {
        gone = true;
        for (const auto &e : fs::directory_iterator(kcr.path))
            if (e.path().filename().string().rfind("kkvl4001_", 0) == 0 &&
                e.path().filename().string() != "kkvl4001_" + rec["pid"])
                gone = false;
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone) << "the server's cache is left";

    kill(d, SIGTERM);
    kill(d1, SIGTERM);
    kill(d2, SIGTERM);
    EXPECT_EQ(wait_exit(d), 15);
    EXPECT_EQ(wait_exit(d1), 15);
    EXPECT_EQ(wait_exit(d2), 15);
}

} // namespace
