// Pipe and TCP transports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/xport.h"
#include "runtime/err.h"

namespace {

TEST(Xport, ServiceSettingGivesThePort)
{
    // The digits are read as decimal, so the leading zero of "0815" does not turn it into an octal
    // number, and an empty setting counts as port 0.
    struct {
        const char *text;
        int port;
    } cases[] = {{"7001", 7001}, {"0", 0}, {"", 0}, {"0815", 815}};
    for (auto &c : cases) {
        setsrv(c.text);
        EXPECT_EQ(getport(), c.port) << c.text;
    }
    setsrv("korval");
    EXPECT_STREQ(getsrv(), "korval");
    clrerr();
    // A machine may well list this service, so the failure is checked only where the lookup finds
    // nothing.
    if (!getservbyname("korval", "tcp")) {
        EXPECT_EQ(getport(), -20); // not in the services database
        EXPECT_STREQ(err_get().name, "korval");
    }
    if (struct servent *se = getservbyname("ssh", "tcp")) {
        setsrv("ssh");
        // The database holds the port in network byte order while getport answers in host order,
        // hence the conversion.
        EXPECT_EQ(getport(), ntohs(uint16_t(se->s_port)));
    }
    // The setting outlives the test, so it is put back for whatever runs later in this process.
    setsrv("korval");
}

TEST(Xport, HostsByNameAndAddress)
{
    char canon[255], dotted[16];
    ASSERT_EQ(gethst("127.0.0.1", canon, sizeof canon, dotted, sizeof dotted), 0);
    EXPECT_STREQ(dotted, "127.0.0.1");
    ASSERT_EQ(gethst("localhost", canon, sizeof canon, dotted, sizeof dotted), 0);
    EXPECT_STREQ(dotted, "127.0.0.1");
    clrerr();
    // 300 does not fit an address byte, so no host results, and the error carries the text as it
    // was given.
    EXPECT_EQ(gethst("300.1.1.1", canon, sizeof canon, nullptr, 0), -20);
    EXPECT_STREQ(err_get().name, "300.1.1.1");
    ASSERT_EQ(stlhst(), 0);
    EXPECT_NE(lochst()[0], 0);
}

TEST(Xport, PeerNames)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    char buf[64];
    // The port comes back as stored, in network order: 8080 is 0x1F90, which a little-endian
    // machine reads as 0x901F, or 36895.
    EXPECT_EQ(peername(&a, buf, sizeof buf, 0), htons(8080));
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(peername(&a, buf, sizeof buf, 1), htons(8080));
    EXPECT_NE(buf[0], 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    EXPECT_EQ(peername(&b, buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "-");
}

// The body can be empty because the handler only has to exist: by default SIGUSR1 would end the
// process instead of interrupting accept.
void on_usr1(int) {}

TEST(Xport, ListenConnectAcceptThroughASignal)
{
    sockaddr_in a{};
    int size = 16;
    // Port 0 lets the system pick a free one, which is then read from the address filled in here.
    int ls = ecoutsock(0, &a, &size);
    ASSERT_GE(ls, 0);
    ASSERT_EQ(size, 16);
    int port = ntohs(a.sin_port);
    ASSERT_GT(port, 0);

    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_usr1; // no restart: accept sees EINTR
    sigaction(SIGUSR1, &sa, &old);
    pid_t parent = getpid();
    pid_t c = fork();
    if (c == 0) {
        // The first pause gives the parent time to block in Accept before the signal; the second
        // keeps the connection back until after it, so Accept has to carry on waiting by itself.
        usleep(100000);
        kill(parent, SIGUSR1);
        usleep(100000);
        int s = tcpopen("127.0.0.1", port);
        _exit(s >= 0 && tcpsnd(s, "ping", 4) == 0 ? 0 : 1);
    }
    // A port number beyond 16 bits is refused, not cut down to this port.
    clrerr();
    // Cut to 16 bits, port + 65536 would be the listening port again, and the stray connection
    // would reach Accept ahead of the child's.
    EXPECT_EQ(tcpopen("127.0.0.1", port + 65536), -50);
    EXPECT_STREQ(err_get().name, "connect");
    sockaddr_in peer{};
    int psize = 16;
    int s = Accept(ls, &peer, &psize);
    ASSERT_GE(s, 0);
    EXPECT_EQ(psize, 16);
    char buf[5] = {};
    EXPECT_EQ(tcprcv(s, buf, 4), 0);
    EXPECT_STREQ(buf, "ping");
    int st;
    waitpid(c, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The child has been reaped by now, so no late SIGUSR1 can meet the restored action.
    sigaction(SIGUSR1, &old, nullptr);
    sockclose(s);

    // Nobody listens any more.
    sockclose(ls);
    clrerr();
    EXPECT_LT(tcpopen("127.0.0.1", port), 0);
    EXPECT_STREQ(err_get().name, "connect");
    int rfd, wfd;
    setsrv(std::to_string(port).c_str());
    EXPECT_LT(tcpcon("127.0.0.1", 0, &rfd, &wfd), 0);
    setsrv("korval");
}

int hangups;
void count_hangup() { hangups++; }

TEST(Xport, PeerGoneIsAHangUpNotAShortRead)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abcd", 4), 4);
    close(p[1]);
    // The counting callback returns, which lets the read go on to report -25; the previous
    // callback is kept to be restored below.
    com_hupfn old = com_sethup(count_hangup);
    char buf[10];
    clrerr();
    // Four of the ten bytes are there before the end of input, yet the result is the hang-up code
    // and not 4.
    EXPECT_EQ(com_pread(p[0], buf, 10), -25);
    EXPECT_EQ(hangups, 1);
    close(p[0]);

    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    ASSERT_EQ(tcpsnd(s[1], "ab", 2), 0);
    close(s[1]);
    EXPECT_EQ(tcprcv(s[0], buf, 3), -25);
    EXPECT_EQ(hangups, 2);
    close(s[0]);
    com_sethup(old);

    // The default ends the process through the common signal handler.
    EXPECT_EXIT(
        {
            int q[2];
            if (pipe(q) != 0)
                _exit(9);
            close(q[1]);
            char b;
            com_pread(q[0], &b, 1);
            _exit(9);
        },
        ::testing::ExitedWithCode(2), "");
}

TEST(Xport, WritesGoOutWhole)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    constexpr int N = 1 << 20; // far beyond a pipe's capacity
    pid_t c = fork();
    if (c == 0) {
        // While the child kept its own copy of the write end, its read loop would never see the
        // end of input.
        close(p[1]);
        std::vector<char> b(N);
        ssize_t got = 0, r;
        while ((r = read(p[0], b.data() + got, size_t(N - got))) > 0)
            got += r;
        // The last index is 1048575, and 1048575 % 251 is 148, so a lost or shifted tail shows in
        // the count or in this byte.
        _exit(got == N && b[N - 1] == char((N - 1) % 251) ? 0 : 1);
    }
    close(p[0]);
    std::vector<char> b(N);
    for (int i = 0; i < N; i++)
        b[size_t(i)] = char(i % 251);
    EXPECT_EQ(com_pwrite(p[1], b.data(), N), 0);
    close(p[1]);
    int st;
    waitpid(c, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    clrerr();
    EXPECT_EQ(com_pwrite(-1, "x", 1), -25);
}

TEST(Xport, LauncherStartFailureEndsTheChild)
{
    char *old = getenv("PATH");
    // The text is copied because setenv may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("PATH", "/nonexistent", 1);
    int rfd = -1, wfd = -1;
    // Starting still reports 0, since the failure happens in the child and shows only through its
    // pipe and exit status.
    ASSERT_EQ(com_spawn(&rfd, &wfd), 0);
    setenv("PATH", saved.c_str(), 1);
    pid_t pid = com_lastpid();
    ASSERT_GT(pid, 0);
    char b;
    EXPECT_EQ(read(rfd, &b, 1), 0); // the child has gone
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(WEXITSTATUS(st), 255);
    EXPECT_NE(fcntl(rfd, F_GETFD) & FD_CLOEXEC, 0);
    close(rfd);
    close(wfd);
}

// Runs in a process of its own because srvargs replaces descriptors 0 and 1; exit code 9 means the
// setup failed, 1 that a check did.
[[noreturn]] void take_over_child()
{
    int in[2], out[2], extra[2];
    if (pipe(in) || pipe(out) || pipe(extra))
        _exit(9);
    if (write(in[1], "Q", 1) != 1)
        _exit(9);
    std::string s0 = std::to_string(in[0]), s1 = std::to_string(out[1]), s2 = std::to_string(extra[0]);
    char desc[] = "(client=box,port=512,srv=7)";
    char *args[] = {s0.data(), s1.data(), s2.data(), desc};
    char h[256] = {}, sv[256] = {};
    if (srvargs(args, 4, h, sv) != 4)
        _exit(1);
    char c = 0;
    bool ok = read(0, &c, 1) == 1 && c == 'Q';
    // Q was queued before the takeover and must arrive on descriptor 0; R written to 1 must come
    // out of the other pipe.
    ok = ok && write(1, "R", 1) == 1 && read(out[0], &c, 1) == 1 && c == 'R';
    ok = ok && strcmp(h, "box") == 0 && strcmp(sv, "7") == 0;
    ok = ok && getenv("KVLCLIENT") && strcmp(getenv("KVLCLIENT"), desc) == 0;
    ok = ok && fcntl(extra[0], F_GETFD) < 0; // closed
    _exit(ok ? 0 : 1);
}

// Over the network the one connection is both input and output.
[[noreturn]] void take_over_socket_child()
{
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) || write(sp[0], "Q", 1) != 1)
        _exit(9);
    std::string s = std::to_string(sp[1]);
    char desc[] = "(client=box,port=512,srv=7)", none[] = "99";
    // The same descriptor is passed as input and output, so it must not be closed before both
    // copies are made.
    char *args[] = {s.data(), s.data(), none, desc};
    char h[256] = {}, sv[256] = {};
    if (srvargs(args, 4, h, sv) != 4)
        _exit(1);
    char c = 0;
    bool ok = read(0, &c, 1) == 1 && c == 'Q';
    ok = ok && write(1, "R", 1) == 1 && read(sp[0], &c, 1) == 1 && c == 'R';
    ok = ok && fcntl(sp[1], F_GETFD) < 0; // only the standard descriptors hold it
    _exit(ok ? 0 : 1);
}

TEST(Xport, StartedProgramTakesOverTheDescriptors)
{
    char host[256], service[256];
    char a0[] = "1";
    // Three arguments are one short of the two descriptors, the extra one and the client
    // description.
    char *few[] = {a0, a0, a0};
    clrerr();
    EXPECT_EQ(srvargs(few, 3, host, service), -69);
    EXPECT_STREQ(err_get().name, "korval");

    EXPECT_EXIT(take_over_child(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(take_over_socket_child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
