// Message channels between real processes (the launcher stand-in over
// pipes, a forked server over loopback TCP) and in-process channels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/xport.h"
#include "peer.h"
#include "runtime/err.h"
#include "runtime/iof.h"
#include "runtime/kvf.h"
#include "runtime/path.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

constexpr int KIND = 3;

void read_exact(int fd, void *buf, int n)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, size_t(n));
        if (r <= 0)
            _exit(90);
        p += r;
        n -= int(r);
    }
}

// A server process on a loopback socket: checks the opening byte and the
// user buffer, answers with its process id and serves the test protocol.
constexpr uint8_t USR_BOB[] = {3, 'b', 'o', 'b', 0, 2, 'p', 'w'};

pid_t start_tcp_server(int *port, const uint8_t *want = USR_BOB, int nwant = sizeof USR_BOB,
                       int want_open = KIND + 100)
{
    sockaddr_in a{};
    int size = 16;
    int ls = ecoutsock(0, &a, &size);
    EXPECT_GE(ls, 0);
    EXPECT_EQ(size, 16);
    *port = ntohs(a.sin_port);
    pid_t pid = fork();
    if (pid == 0) {
        int s = Accept(ls, nullptr, nullptr);
        sockclose(ls);
        uint8_t open, t, ub[256];
        read_exact(s, &open, 1);
        if (open != want_open)
            _exit(91);
        read_exact(s, &t, 1);
        read_exact(s, ub, t);
        if (t != nwant || memcmp(ub, want, size_t(nwant)) != 0)
            _exit(92);
        uint32_t me = uint32_t(getpid());
        uint8_t p[4] = {uint8_t(me >> 24), uint8_t(me >> 16), uint8_t(me >> 8), uint8_t(me)};
        if (write(s, p, 4) != 4)
            _exit(93);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        if (com_new(50, -1, pool, XP_TCP, s, s, s, s, 0, nullptr) < 0)
            _exit(94);
        _exit(peer_serve(50));
    }
    sockclose(ls);
    return pid;
}

// The launcher stand-in comes first on the search path.
void use_fake_launcher()
{
    const char *old = getenv("PATH");
    if (old && strncmp(old, KVL_FAKEBIN ":", strlen(KVL_FAKEBIN) + 1) == 0)
        return;
    std::string path = std::string(KVL_FAKEBIN) + ":" + (old ? old : "");
    setenv("PATH", path.c_str(), 1);
}

struct Peer {
    int ch = 0;
    pid_t pid = 0;
    std::string host;
};

class Chan : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite()
    {
        use_fake_launcher();
        ASSERT_EQ(inicom("test", nullptr), 0);
        ASSERT_EQ(com_setusr(nullptr, "bob", "pw"), 0);
    }

    bool tcp() const { return GetParam(); }

    Peer open()
    {
        Peer p;
        int r;
        if (tcp()) {
            int port;
            p.pid = start_tcp_server(&port);
            p.host = "127.0.0.1:" + std::to_string(port);
            r = com_open(p.host.c_str(), KIND, nullptr, &p.ch);
        } else {
            r = com_open("", KIND, nullptr, &p.ch);
            p.pid = com_lastpid();
        }
        EXPECT_EQ(r, 0);
        EXPECT_GT(p.pid, 0);
        return p;
    }

    // The end request, the end of the request side, reaping, freeing.
    void close(Peer &p, bool ended = false, int status = 0)
    {
        if (!ended) {
            EXPECT_EQ(com_send(p.ch, 9, nullptr, 0), 0);
        }
        com_closefd(p.ch);
        int st = 0;
        EXPECT_EQ(waitpid(p.pid, &st, 0), p.pid);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), status);
        com_free(p.ch);
    }

    // An echo round trip: the stream is in step.
    void echo(int ch, const char *text)
    {
        char buf[64] = {};
        int n = int(strlen(text));
        ASSERT_EQ(com_send(ch, 1, text, n), 0);
        ASSERT_EQ(com_rcvblk(ch, buf, sizeof buf - 1), n);
        EXPECT_STREQ(buf, text);
    }

    static std::vector<uint8_t> be32(uint32_t v)
    {
        return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    }
};

TEST_P(Chan, OpenTwiceGivesTheSameChannel)
{
    Peer p = open();
    int again = 0;
    EXPECT_EQ(com_open(p.host.c_str(), KIND, nullptr, &again), 1);
    EXPECT_EQ(again, p.ch);
    echo(p.ch, "hello"); // nothing was sent by the second open
    close(p);
}

TEST_P(Chan, StatusBlocksAndTheirLimits)
{
    Peer p = open();
    uint8_t st[1] = {0xEC};
    uint8_t buf[64];
    ASSERT_EQ(com_send(p.ch, 2, st, 1), 0);
    EXPECT_EQ(com_rcvblk(p.ch, buf, 10), -20);
    ASSERT_EQ(com_send(p.ch, 2, st, 1), 0);
    uint8_t b = 0;
    ASSERT_EQ(com_rcvst(p.ch, &b), 0);
    EXPECT_EQ(b, 0xEC);

    auto ten = be32(10), eleven = be32(11), zero = be32(0);
    ASSERT_EQ(com_send(p.ch, 3, ten.data(), 4), 0);
    EXPECT_EQ(com_rcvblk(p.ch, buf, 10), 10);
    EXPECT_EQ(buf[9], 9);
    ASSERT_EQ(com_send(p.ch, 3, eleven.data(), 4), 0);
    clrerr();
    EXPECT_EQ(com_rcvblk(p.ch, buf, 10), -50);
    EXPECT_STREQ(err_get().name, "com_rcvblk");
    ASSERT_EQ(com_send(p.ch, 3, zero.data(), 4), 0);
    EXPECT_EQ(com_rcvblk(p.ch, buf, 10), 0);
    echo(p.ch, "in step");
    close(p);
}

TEST_P(Chan, FramesTooLongForTheServerAreRefusedAndSkipped)
{
    Peer p = open();
    uint8_t buf[64];
    // The server reads into 64 bytes: 63 data bytes fit, 64 do not.
    std::string fits(63, 'a'), over(64, 'b');
    ASSERT_EQ(com_send(p.ch, 1, fits.data(), 63), 0);
    EXPECT_EQ(com_rcvblk(p.ch, buf, 63), 63);
    ASSERT_EQ(com_send(p.ch, 1, over.data(), 64), 0);
    EXPECT_EQ(com_rcvblk(p.ch, buf, 63), -26);
    echo(p.ch, "next");
    // A negative length: its 32768 bytes are drained, never interpreted.
    std::vector<uint8_t> neg(3 + 32768, 0x01);
    neg[0] = 1;
    neg[1] = 0x80;
    neg[2] = 0x00;
    ASSERT_EQ(com_put(p.ch, neg.data(), int(neg.size())), 0);
    EXPECT_EQ(com_rcvblk(p.ch, buf, 63), -26);
    echo(p.ch, "after");
    // The sender refuses lengths a receiver could not take as positive.
    std::vector<uint8_t> big(32768);
    EXPECT_EQ(com_send(p.ch, 1, big.data(), 32768), -26);
    echo(p.ch, "still");
    close(p);
}

TEST_P(Chan, CountedTextsTravelIntact)
{
    uint8_t buf[32];
    ASSERT_EQ(com_u8str(buf, sizeof buf, "\xE9"), 6);
    static const uint8_t want[] = {0x00, 0x04, 0x00, 0x01, 0xC3, 0xA9};
    EXPECT_EQ(memcmp(buf, want, 6), 0);
    Peer p = open();
    char back[64] = {};
    ASSERT_EQ(com_send(p.ch, 1, buf, 6), 0);
    ASSERT_EQ(com_rcvblk(p.ch, back, 63), 6);
    EXPECT_EQ(memcmp(back, want, 6), 0);
    close(p);
}

TEST_P(Chan, ValuesOfEveryReplyForm)
{
    Peer p = open();
    val_rec v{};
    // A block value left in the shared reply buffer.
    auto n = be32(2000);
    ASSERT_EQ(com_send(p.ch, 6, n.data(), 4), 0);
    ASSERT_EQ(com_rcvvar(p.ch, &v), K_BLOCK);
    ASSERT_EQ(v.kind, K_BLOCK);
    EXPECT_EQ(uint32_t(v.block[0] << 24 | v.block[1] << 16 | v.block[2] << 8 | v.block[3]), 2000u);
    EXPECT_EQ(v.block[4 + 1999], uint8_t(1999 * 7));
    EXPECT_EQ(v.integer, 1024); // size class 0 below 2044 bytes
    auto big = be32(5000);
    ASSERT_EQ(com_send(p.ch, 6, big.data(), 4), 0);
    ASSERT_EQ(com_rcvvar(p.ch, &v), K_BLOCK);
    EXPECT_EQ(v.integer, 4096); // floor(log2(5004)) - 10 = 2

    // Into the value's own block, cut to its capacity.
    uint8_t blk[20] = {};
    val_rec w{};
    w.kind = K_BLOCK;
    w.block = blk;
    w.integer = sizeof blk;
    ASSERT_EQ(com_send(p.ch, 6, n.data(), 4), 0);
    ASSERT_EQ(com_rcvval(p.ch, &w), K_BLOCK);
    EXPECT_EQ(blk[3], 16);
    EXPECT_EQ(blk[4 + 15], uint8_t(15 * 7));

    // Longer than the reply buffer may grow: drained, error 50, in step.
    auto huge = be32(40000);
    ASSERT_EQ(com_send(p.ch, 6, huge.data(), 4), 0);
    clrerr();
    EXPECT_EQ(com_rcvvar(p.ch, &v), -50);
    echo(p.ch, "in step");

    // A UTF-8 string, an empty value, a short integer.
    static const uint8_t s381[] = {0x7D, 0, 0, 0, 0, 3, 'a', 0xC3, 0xA9};
    val_rec s{};
    ASSERT_EQ(com_send(p.ch, 5, s381, sizeof s381), 0);
    ASSERT_EQ(com_rcvval(p.ch, &s), K_STR);
    ASSERT_EQ(s.kind, K_STR);
    EXPECT_EQ(std::u16string(wvarstr_text(s.text)), u"a\u00e9");
    static const uint8_t empty[] = {0, 0};
    ASSERT_EQ(com_send(p.ch, 5, empty, 2), 0);
    EXPECT_EQ(com_rcvval(p.ch, &s), 0);
    EXPECT_EQ(s.kind, K_STR); // left as it was
    static const uint8_t i301[] = {301 - 256, 0, 0xFF, 0xFE};
    ASSERT_EQ(com_send(p.ch, 5, i301, sizeof i301), 0);
    ASSERT_EQ(com_rcvval(p.ch, &s), 301);
    EXPECT_EQ(s.kind, K_INT);
    EXPECT_EQ(s.integer, -2);
    echo(p.ch, "end");
    close(p);
}

TEST_P(Chan, BufferedRequestsGoOutBeforeReading)
{
    Peer p = open();
    ASSERT_EQ(com_setbsz(p.ch, 4096), 0);
    EXPECT_EQ(com_getbsz(p.ch), 4096);
    ASSERT_EQ(com_sndhdr(p.ch, 1, 1, "a"), 0);
    ASSERT_EQ(com_sndhdr(p.ch, 1, 1, "b"), 0);
    char buf[8] = {};
    ASSERT_EQ(com_rcvblk(p.ch, buf, 7), 1); // flushes both frames
    EXPECT_STREQ(buf, "a");
    ASSERT_EQ(com_rcvblk(p.ch, buf, 7), 1);
    EXPECT_STREQ(buf, "b");
    // A frame larger than the buffer goes out in buffer-sized parts.
    ASSERT_EQ(com_setbsz(p.ch, 16), 0);
    std::string t(40, 'z');
    ASSERT_EQ(com_send(p.ch, 1, t.data(), 40), 0);
    char big[64] = {};
    ASSERT_EQ(com_rcvblk(p.ch, big, 63), 40);
    EXPECT_EQ(std::string(big), t);
    ASSERT_EQ(com_setbsz(p.ch, 0), 0);
    close(p);
}

TEST_P(Chan, PeerGoneMidReadRunsTheHangUp)
{
    Peer p = open();
    pid_t c = fork();
    if (c == 0) {
        char buf[10];
        com_send(p.ch, 4, nullptr, 0);
        com_rcv(p.ch, buf, 10); // 4 bytes, then the end: never returns
        _exit(50);
    }
    int st = 0;
    ASSERT_EQ(waitpid(c, &st, 0), c);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2); // the common handler's end without a hook
    close(p, true);
}

TEST(ChanOpen, ErrorRecordReleasesTheChannel)
{
    use_fake_launcher();
    ASSERT_EQ(inicom("test", nullptr), 0);
    int ch = 0;
    clrerr();
    EXPECT_EQ(com_open("", 8, nullptr, &ch), -20);
    EXPECT_STREQ(err_get().name, "qsvoss");
    EXPECT_EQ(com_desc(ch), nullptr);
    int again = 0;
    EXPECT_EQ(com_slot(8, 1, &again), 0); // free, not an open channel
    int st = 0;
    EXPECT_EQ(waitpid(com_lastpid(), &st, 0), com_lastpid());
}

INSTANTIATE_TEST_SUITE_P(Transports, Chan, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Tcp" : "Pipe"; });

// ---------------------------------------------------------------- host 0, refusals

int host0_port;

int connect_host0(int *rfd, int *wfd) { return tcpcon("127.0.0.1", host0_port, rfd, wfd); }

// Host 0 logs in with its entry's user and password: user "bob",
// client-side user "bob" (the local default user), password "pw".
[[noreturn]] void host0_child()
{
    static const uint8_t want[] = {3, 'b', 'o', 'b', 3, 'b', 'o', 'b', 2, 'p', 'w'};
    inicom("", connect_host0);
    com_setusr("#", "bob", "pw");
    com_setusr(nullptr, "", "");
    pid_t srv = start_tcp_server(&host0_port, want, sizeof want);
    int ch = 0;
    int r = com_open("#", KIND, nullptr, &ch);
    bool ok = r == 0 && com_desc(ch) && com_desc(ch)->xport == XP_PIPE;
    char buf[8] = {};
    ok = ok && com_send(ch, 1, "x", 1) == 0 && com_rcvblk(ch, buf, 7) == 1;
    ok = ok && com_send(ch, 9, nullptr, 0) == 0;
    int st = 0;
    waitpid(srv, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    _exit(ok ? 0 : 1);
}

TEST(ChanOpen, Host0ThroughItsConnectionHandler)
{
    EXPECT_EXIT(host0_child(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void refusals_child()
{
    inicom("", nullptr);
    int ch = 0;
    clrerr();
    // No connection handler for host 0.
    bool ok = com_open("#", KIND, nullptr, &ch) == -26 && !com_desc(ch);
    // A Kerberos login without any ticket fails in the client's exchange;
    // the channel is released.
    setenv("KRB5CCNAME", "FILE:/nonexistent/kvl-no-cache", 1);
    sockaddr_in a{};
    int size = 16;
    int ls = ecoutsock(0, &a, &size);
    std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    com_setsec(2);
    clrerr();
    ok = ok && com_open(host.c_str(), KIND, nullptr, &ch) == -E_KRB;
    ok = ok && strncmp(err_get().name, "GSS-API error gss_init_sec_context:", 35) == 0 && !com_desc(ch);
    int again = 0;
    ok = ok && com_slot(KIND, com_host(host.c_str()), &again) == 0;
    sockclose(ls);

    // Without a login (mode 0) the user buffer still goes out.
    com_setsec(0);
    com_setusr(nullptr, "bob", "pw");
    int port = 0;
    pid_t srv = start_tcp_server(&port, USR_BOB, sizeof USR_BOB, KIND);
    std::string h0 = "127.0.0.1:" + std::to_string(port);
    ok = ok && com_open(h0.c_str(), KIND, nullptr, &ch) == 0;
    ok = ok && com_send(ch, 9, nullptr, 0) == 0;
    int st = 0;
    ok = ok && waitpid(srv, &st, 0) == srv && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    _exit(ok ? 0 : 1);
}

TEST(ChanOpen, RefusalsReleaseTheChannel) { EXPECT_EXIT(refusals_child(), ::testing::ExitedWithCode(0), ""); }

TEST(ChanOpen, DescriptorsMovedAndClosed)
{
    ASSERT_EQ(inicom("", nullptr), 0);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(com_new(40, com_key(12, 1), pool, XP_PIPE, out[1], in[0], out[1], in[0], 0, nullptr), 40);
    int a = in[0] + 100, b = out[1] + 100;
    ASSERT_EQ(com_movefd(40, a, b), 0);
    EXPECT_EQ(com_desc(40)->ctx[CX_REPIN], a);
    EXPECT_EQ(com_desc(40)->ctx[CX_REQOUT], b);
    EXPECT_EQ(com_infd(40), in[0]);      // left as it was
    EXPECT_LT(fcntl(in[0], F_GETFD), 0); // the old ones are closed
    EXPECT_LT(fcntl(out[1], F_GETFD), 0);
    ASSERT_EQ(write(in[1], "k", 1), 1);
    char c = 0;
    ASSERT_EQ(com_rcv(40, &c, 1), 0);
    EXPECT_EQ(c, 'k');
    ASSERT_EQ(com_closefd(40), 0);
    EXPECT_LT(fcntl(b, F_GETFD), 0);
    // Closed once: a descriptor that takes its number later is not touched.
    ASSERT_EQ(dup2(out[0], b), b);
    ASSERT_EQ(com_closefd(40), 0);
    EXPECT_GE(fcntl(b, F_GETFD), 0);
    close(b);
    EXPECT_EQ(com_free(40), 0);
    EXPECT_EQ(com_desc(40), nullptr);
    close(a);
    close(in[1]);
    close(out[0]);

    // Input and output exchange their numbers.
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(com_new(40, com_key(12, 1), pool, XP_PIPE, out[1], in[0], out[1], in[0], 0, nullptr), 40);
    ASSERT_EQ(com_movefd(40, out[1], in[0]), 0);
    ASSERT_EQ(write(in[1], "m", 1), 1);
    ASSERT_EQ(com_rcv(40, &c, 1), 0);
    EXPECT_EQ(c, 'm');
    ASSERT_EQ(com_put(40, "n", 1), 0);
    ASSERT_EQ(read(out[0], &c, 1), 1);
    EXPECT_EQ(c, 'n');
    com_closefd(40);
    com_free(40);
    close(out[1]);
    close(in[1]);
    close(out[0]);
}

// A server's input read ahead: frames, the raw pieces after them and a
// frame too long for the receiver keep their order whatever one read took;
// a piece larger than the read-ahead goes straight into place; a peer gone
// in the middle of a frame is still a hang-up.
int readahead_hangups = 0;
void readahead_hangup() { ++readahead_hangups; }

TEST(ChanServer, ReadAheadKeepsTheStreamInOrder)
{
    ASSERT_EQ(inicom("", nullptr), 0);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(com_new(41, com_key(12, 1), pool, XP_PIPE, out[1], -1, -1, in[0], 0, nullptr), 41);
    ASSERT_EQ(com_readahead(41, CX_REQIN), 0);
    EXPECT_EQ(com_pending(41), 0);
    std::vector<uint8_t> big(COM_INBUF + 900);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i % 251);
    std::vector<uint8_t> w = {1, 0, 3, 'a', 'b', 'c', 'x', 'y', 'z', 2, 0, 0, 3, 0, 20};
    w.insert(w.end(), 20, '-');
    w.insert(w.end(), {4, 0, 1, 'q'});
    w.insert(w.end(), big.begin(), big.end());
    w.insert(w.end(), {5, 0, 10, 'p', 'a', 'r', 't'}); // the peer goes after this
    ASSERT_EQ(write(in[1], w.data(), w.size()), ssize_t(w.size()));
    close(in[1]);

    uint8_t buf[16];
    int h = 0, n = 0;
    ASSERT_EQ(com_rcvmsg(41, &h, &n, buf, sizeof buf), 0);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), size_t(n)), "abc");
    EXPECT_GT(com_pending(41), 0);
    char raw[3];
    ASSERT_EQ(com_get(41, raw, 3), 0);
    EXPECT_EQ(std::string(raw, 3), "xyz");
    ASSERT_EQ(com_rcvmsg(41, &h, &n, buf, sizeof buf), 0);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(n, 0);
    // 20 bytes do not fit 16: drained, answered 26, the next frame read.
    ASSERT_EQ(com_rcvmsg(41, &h, &n, buf, sizeof buf), 0);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(buf[0], 'q');
    uint8_t st = 0;
    ASSERT_EQ(read(out[0], &st, 1), 1);
    EXPECT_EQ(st, 256 - 26);
    std::vector<uint8_t> got(big.size());
    ASSERT_EQ(com_get(41, got.data(), int(got.size())), 0);
    EXPECT_EQ(got, big);

    com_hupfn old = com_sethup(readahead_hangup);
    clrerr();
    EXPECT_EQ(com_rcvmsg(41, &h, &n, buf, sizeof buf), -25);
    EXPECT_EQ(readahead_hangups, 1);
    com_sethup(old);
    com_free(41);
    kvg_free(pool);
    close(in[0]);
    close(out[0]);
    close(out[1]);

    // A client's replies: status, image and the next status from one read;
    // the context cannot change while bytes wait.
    ASSERT_EQ(pipe(in), 0);
    pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(com_new(41, com_key(12, 1), pool, XP_PIPE, -1, in[0], -1, -1, 0, nullptr), 41);
    ASSERT_EQ(com_readahead(41, CX_REPIN), 0);
    ASSERT_EQ(write(in[1], "\2imagebytes\4", 12), 12);
    ASSERT_EQ(com_rcvst(41, &st), 0);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(com_pending(41), 11);
    EXPECT_EQ(com_readahead(41, CX_REQIN), -26);
    char img[10];
    ASSERT_EQ(com_rcv(41, img, 10), 0);
    EXPECT_EQ(std::string(img, 10), "imagebytes");
    ASSERT_EQ(com_rcvst(41, &st), 0);
    EXPECT_EQ(st, 4);
    // A frame with raw pieces goes out as the same bytes (in one write).
    ASSERT_EQ(pipe(out), 0);
    com_desc(41)->ctx[CX_REQOUT] = out[1];
    const void *pieces[] = {"xy", "", "z"};
    const int lens[] = {2, 0, 1};
    ASSERT_EQ(com_sendv(41, 7, "abc", 3, 3, pieces, lens), 0);
    char sent[16];
    ASSERT_EQ(read(out[0], sent, sizeof sent), 9);
    EXPECT_EQ(std::string(sent, 9), std::string("\7\0\3abcxyz", 9));
    close(out[0]);
    close(out[1]);
    com_free(41);
    kvg_free(pool);
    close(in[0]);
    close(in[1]);
}

// ---------------------------------------------------------------- hosts

TEST(ChanHosts, ResolutionAndEntries)
{
    ASSERT_EQ(inicom("", nullptr), 0);
    EXPECT_EQ(com_host(""), 1);
    EXPECT_EQ(com_host("#"), 0);
    EXPECT_EQ(com_host(nullptr), 2);
    char name[8];
    EXPECT_EQ(com_hostnm(26, name, sizeof name), 0);

    // Run where the host table is still empty (it never shrinks).
    EXPECT_EXIT(
        {
            setsrv("7001");
            com_setusr(nullptr, "dflt", "secret");
            int a = com_host("127.0.0.1");
            int b = com_host("127.0.0.1:7001");
            int c = com_host("127.0.0.1:7002");
            com_setusr(nullptr, "later", "x");
            int d = com_host("127.0.0.1:7003");
            bool ok = a == 2 && b == 2 && c == 3 && d == 4;
            ok = ok && strcmp(com_hostent(3)->user, "dflt") == 0;
            ok = ok && strcmp(com_hostent(4)->user, "later") == 0;
            ok = ok && com_host("127.0.0.1:7002") == 3; // by its alias
            for (int port = 7004; ok && port < 7004 + 21; port++)
                ok = com_host(("127.0.0.1:" + std::to_string(port)).c_str()) > 4;
            clrerr();
            ok = ok && com_host("127.0.0.1:9999") == -85;
            ok = ok && strcmp(err_get().name, "127.0.0.1:9999") == 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ChanHosts, BufferSizesOnlyForChannelsOneTo49)
{
    ASSERT_EQ(inicom("", nullptr), 0);
    struct {
        int ch, size, after;
    } cases[] = {{0, 100, 0}, {50, 100, 0}, {1, 4097, 0}, {1, -1, 0}, {49, 4096, 4096}, {1, 1, 1}};
    for (auto &c : cases) {
        com_setbsz(c.ch, c.size);
        EXPECT_EQ(com_getbsz(c.ch), c.after) << c.ch << " " << c.size;
    }
    com_setbsz(49, 0);
    com_setbsz(1, 0);
}

// ---------------------------------------------------------------- in process

int inproc_ch;
bool step_on = true;
int step_result;

// One step of an in-process server: one frame, one answer.
int step()
{
    if (!step_on)
        return 0;
    uint8_t buf[64];
    int h, n;
    int r = com_rcvmsg(inproc_ch, &h, &n, buf, sizeof buf);
    if (r < 0)
        return r;
    if (h == 1)
        return com_sndblk(inproc_ch, buf, n);
    val_rec v{};
    switch (buf[0]) {
    case 0: break;
    case 1:
        v.kind = K_INT;
        v.integer = 42;
        break;
    case 2:
        val_needtext(&v);
        wvarstr_set(v.text, u"abc");
        v.kind = K_STR;
        break;
    case 3: {
        val_needtext(&v);
        std::u16string s(300, u'x');
        wvarstr_set(v.text, s.c_str());
        v.kind = K_STR;
        break;
    }
    case 4: {
        val_needtext(&v);
        std::u16string s(1100, u'\u20ac');
        wvarstr_set(v.text, s.c_str());
        v.kind = K_STR;
        break;
    }
    }
    step_result = com_sndval(inproc_ch, &v);
    return 0;
}

TEST(ChanInProcess, RequestsServedByTheHook)
{
    ASSERT_EQ(inicom("", nullptr), 0);
    ASSERT_EQ(com_open("#", 11, step, &inproc_ch), 0);
    int again;
    ASSERT_EQ(com_open("#", 11, step, &again), 1);
    EXPECT_EQ(again, inproc_ch);
    chan_desc *d = com_desc(inproc_ch);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->xport, XP_CBUF);

    char buf[64] = {};
    ASSERT_EQ(com_send(inproc_ch, 1, "hello", 5), 0);
    ASSERT_EQ(com_rcvblk(inproc_ch, buf, 63), 5);
    EXPECT_STREQ(buf, "hello");

    // Values sent by a server read back by the client.
    struct {
        uint8_t what;
        int kind;
        std::u16string text;
    } cases[] = {{1, K_INT, u""}, {2, K_WSTR, u"abc"}, {3, K_STR, std::u16string(300, u'x')}};
    for (auto &c : cases) {
        val_rec v{};
        ASSERT_EQ(com_send(inproc_ch, 2, &c.what, 1), 0);
        ASSERT_EQ(com_rcvval(inproc_ch, &v), c.kind) << int(c.what);
        if (c.kind == K_INT)
            EXPECT_EQ(v.integer, 42);
        else
            EXPECT_EQ(std::u16string(wvarstr_text(v.text)), c.text);
    }
    uint8_t what = 0;
    val_rec e{};
    ASSERT_EQ(com_send(inproc_ch, 2, &what, 1), 0);
    EXPECT_EQ(com_rcvval(inproc_ch, &e), 0);
    // Too long to send: the client reads an empty value and stays in step.
    what = 4;
    ASSERT_EQ(com_send(inproc_ch, 2, &what, 1), 0);
    EXPECT_EQ(step_result, -50);
    EXPECT_EQ(com_rcvval(inproc_ch, &e), 0);

    // Nothing was answered: the read fails rather than returning old bytes.
    clrerr();
    EXPECT_EQ(com_rcv(inproc_ch, buf, 1), -26);
    EXPECT_STREQ(err_get().name, "r_cbuf");
}

TEST(ChanInProcess, RawPiecesBufferingAndValuesOut)
{
    ASSERT_EQ(inicom("", nullptr), 0);
    int ch;
    ASSERT_GE(com_open("#", 11, step, &ch), 0);
    inproc_ch = ch;
    step_on = false;
    cbuf *q = cbuf_at(int(com_desc(ch)->ctx[CX_REQIN]));
    ASSERT_NE(q, nullptr);

    // Only the first piece is framed.
    const void *pieces[] = {"XY", "Z"};
    const int lens[] = {2, 1};
    ASSERT_EQ(com_sendv(ch, 5, "abc", 3, 2, pieces, lens), 0);
    uint8_t got[16];
    ASSERT_EQ(com_get(ch, got, 9), 0);
    EXPECT_EQ(memcmp(got,
                     "\x05\x00\x03"
                     "abcXYZ",
                     9),
              0);

    // Typed values in requests; an empty one is two zero bytes.
    val_rec i{};
    i.kind = K_INT;
    i.integer = 42;
    val_rec none{};
    ASSERT_EQ(com_putval(ch, &i), 0);
    ASSERT_EQ(com_putval(ch, &none), 0);
    ASSERT_EQ(com_get(ch, got, 8), 0);
    EXPECT_EQ(memcmp(got, "\x2E\x00\x00\x00\x00\x2A\x00\x00", 8), 0);

    // Buffered requests stay in the buffer until a flushing read.
    ASSERT_EQ(com_setbsz(ch, 4096), 0);
    ASSERT_EQ(com_sndhdr(ch, 1, 2, "hi"), 0);
    ASSERT_EQ(com_putstr(ch, "s"), 0);
    EXPECT_EQ(q->held, 0);
    char s[256];
    EXPECT_EQ(com_rcvstr(ch, s), -26); // reads without flushing
    EXPECT_EQ(q->held, 0);
    EXPECT_EQ(com_rcv(ch, s, 0), 0); // flushes
    EXPECT_EQ(q->held, 7);
    ASSERT_EQ(f_cbuf(ch), 0);
    EXPECT_EQ(q->held, 0);
    EXPECT_EQ(com_get(ch, got, 1), -26);
    ASSERT_EQ(com_setbsz(ch, 0), 0);

    // A length-byte string read on the client side.
    ASSERT_EQ(com_snd(ch, "\x03xyz", 4), 0);
    EXPECT_EQ(com_rcvstr(ch, s), 3);
    EXPECT_STREQ(s, "xyz");
    step_on = true;
}

TEST(ChanInProcess, MemoryFailuresLeaveNoChannel)
{
    ASSERT_EQ(inicom("", nullptr), 0);
    int ch = 0;
    for (long n = 1;; n++) {
        ASSERT_LT(n, 20);
        kvg_failat(n);
        int r = com_open("#", 12, step, &ch);
        if (r >= 0) {
            EXPECT_EQ(r, 0);
            break;
        }
        EXPECT_EQ(r, -31) << n;
        EXPECT_EQ(com_desc(ch), nullptr) << n;
    }
    kvg_failat(0);
    ASSERT_NE(com_desc(ch), nullptr);
    inproc_ch = ch;
    char buf[8] = {};
    ASSERT_EQ(com_send(ch, 1, "ok", 2), 0);
    EXPECT_EQ(com_rcvblk(ch, buf, 7), 2);
    EXPECT_EQ(com_free(ch), 0);
}

TEST(ChanTrace, LinesWithTotalsAndTimes)
{
    ASSERT_EQ(inicom("", nullptr), 0);
    int ch;
    ASSERT_GE(com_open("#", 11, step, &ch), 0);
    inproc_ch = ch;
    FILE *f = tmpfile();
    ASSERT_EQ(com_settrf(f), f);
    EXPECT_EQ(com_gettrf(), f);
    com_trace(ch, 1, 10);
    com_trace(ch, 1, 5);
    com_trace(ch, 0, 7);
    com_settrf(nullptr);
    rewind(f);
    char line[3][200];
    for (auto &l : line)
        ASSERT_NE(fgets(l, sizeof l, f), nullptr);
    fclose(f);
    std::regex ecr(R"(Serveur 0-11 : 5 Octets Ecrits \(Total : 15\) \(T/R:\d{13,}/\d+\)\n)");
    std::regex lus(R"(Serveur 0-11 : 7 Octets Lus \(Total : 7\) \(T/R:\d{13,}/\d{13,}\)\n)");
    EXPECT_TRUE(std::regex_match(line[1], ecr)) << line[1];
    EXPECT_TRUE(std::regex_match(line[2], lus)) << line[2];
}

// ---------------------------------------------------------------- units

// The language's sequential units on a TCP connection and on a message
// channel of a service program, through the connectors inicom installs.
class ChanUnits : public ::testing::Test {
protected:
    static inline std::string dir;

    static void SetUpTestSuite()
    {
        use_fake_launcher();
        char tmpl[] = "/tmp/kvlunitXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("KVLDIR", dir.c_str(), 1);
        vol_init(nullptr);
        kvf_setspare("/dev/null");
        kvf_reserve(8);
        ASSERT_EQ(ini_iof(), 0);
        iof_setdeffsep(0);
        iof_setdefrsep("\n");
        iof_setdefformat(0);
        ASSERT_EQ(inicom("test", nullptr), 0);
    }

    static void TearDownTestSuite() { rmdir(dir.c_str()); }

    static std::u16string field(const char *unit, int *eor)
    {
        char16_t buf[64];
        *eor = -1;
        int r = rd_ioffld(unit, buf, 60, eor);
        return r > 0 ? std::u16string(buf) : u"?";
    }
};

TEST_F(ChanUnits, TcpUnitAgainstALoopbackListener)
{
    sockaddr_in a{};
    int size = 16;
    int ls = ecoutsock(0, &a, &size);
    ASSERT_GE(ls, 0);
    int port = ntohs(a.sin_port);
    pid_t c = fork();
    if (c == 0) {
        int s = Accept(ls, nullptr, nullptr);
        char got[5];
        read_exact(s, got, 5);
        if (memcmp(got, "ping\n", 5) != 0)
            _exit(1);
        if (write(s, "pong\n", 5) != 5)
            _exit(2);
        char b;
        _exit(read(s, &b, 1) == 0 ? 0 : 3); // the unit's close ends it
    }
    sockclose(ls);
    ASSERT_EQ(op_iof("127.0.0.1", port, "T", 0, 4), 0);
    int n = iof_find("T");
    ASSERT_GT(n, 0);
    EXPECT_GT(iof_info(n, 2), 0);
    ASSERT_EQ(wr_iof("T", "ping\n", 5), 0);
    ASSERT_EQ(fl_iof(n), 0);
    int eor;
    EXPECT_EQ(field("T", &eor), u"pong");
    EXPECT_EQ(eor, 1);
    EXPECT_EQ(cl_iof(n), 0);
    int st = 0;
    ASSERT_EQ(waitpid(c, &st, 0), c);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

    // Nobody listens any more: the connection's error, and no unit.
    clrerr();
    EXPECT_LT(op_iof("127.0.0.1", port, "T", 0, 4), 0);
    EXPECT_STREQ(err_get().name, "connect");
    EXPECT_EQ(iof_find("T"), 0);
}

TEST_F(ChanUnits, UnitBoundToAServiceChannel)
{
    ASSERT_EQ(op_iofcom("S", "", KIND), 0);
    pid_t srv = com_lastpid();
    int n = iof_find("S");
    ASSERT_GT(n, 0);
    int ch = iof_info(n, 3);
    ASSERT_GT(ch, 0);
    ASSERT_NE(com_desc(ch), nullptr);
    EXPECT_STREQ(iof_bychan(ch), "S");

    // Replies asked on the channel are read through the unit; a request
    // written through the unit is answered the same way.
    ASSERT_EQ(com_send(ch, 5, "abc\n", 4), 0);
    int eor;
    EXPECT_EQ(field("S", &eor), u"abc");
    EXPECT_EQ(eor, 1);
    static const uint8_t frame[] = {5, 0, 3, 'x', 'y', '\n'};
    ASSERT_EQ(wr_iof("S", frame, sizeof frame), 0);
    ASSERT_EQ(fl_iof(n), 0);
    EXPECT_EQ(field("S", &eor), u"xy");

    // A unit still bound cannot close; once the channel is released it can.
    clrerr();
    EXPECT_EQ(cl_iof(n), -E_VALUE);
    EXPECT_STREQ(err_get().name, "cl_iof");
    EXPECT_EQ(iof_find("S"), n);
    ASSERT_EQ(com_send(ch, 9, nullptr, 0), 0);
    com_closefd(ch);
    int st = 0;
    ASSERT_EQ(waitpid(srv, &st, 0), srv);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    com_free(ch);
    iof_unbind("S");
    EXPECT_EQ(cl_iof(n), 0);
    EXPECT_EQ(iof_find("S"), 0);

    // A service that answers with an error record: no unit.
    clrerr();
    EXPECT_EQ(op_iofcom("S", "", 8), -E_NOTFOUND);
    EXPECT_EQ(iof_find("S"), 0);
    waitpid(com_lastpid(), &st, 0);
}

} // namespace
