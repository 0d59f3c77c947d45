// Kerberos logins between real processes against a throw-away realm on the
// loopback interface: the client exchange (krbcon) and the server exchange
// (krbacc) in two processes, with a relay between them that records what
// the server sends; the per-process caches and their clean-up.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "comm/chan.h"
#include "comm/krb.h"
#include "comm/xport.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "tests/support/krbrealm.h"

namespace {

// Built once for the suite and inherited by the forked processes. They end with _exit, so the
// parent alone deletes it.
krbt::realm *R;
std::string SPN, ME;

int listen_on(int *port)
{
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. Concurrent runs therefore don't compete for a fixed port.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    listen(s, 4);
    *port = ntohs(a.sin_port);
    return s;
}

int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // There is no retry: pair has both listeners open before it forks, so the kernel queues a
    // connection even if accept hasn't been called yet.
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(s);
        return -1;
    }
    return s;
}

std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    // Ends when the last copy of the write end is closed, in whichever process holds it.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    return out;
}

// Channel 1 of a child process over a connected socket.
void channel_on(int s)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_GE(com_new(1, -1, pool, XP_TCP, s, s, s, s, 0, nullptr), 0);
}

// ACCEPT runs the normal exchange, NOCRED asks for credentials under a name the realm holds no key
// for, REFUSE turns the client away, and EARLY_ACCEPT claims success after the client's first
// frame.
enum srv_kind { ACCEPT, NOCRED, REFUSE, EARLY_ACCEPT };

struct outcome {
    // 1 is neither success (0) nor an error (negative), so it stands for a process that delivered
    // no report.
    int cr = 1, sr = 1, flags = 0;
    std::string cname, sname, user, realm, cache;
    std::string wire; // what the server sent
};

// Splits "a|b|c..." into fields.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> f;
    size_t p = 0;
    for (;;) {
        // Empty fields are kept, so positions stay fixed: "0||x" gives "0", "" and "x". Empty
        // input gives one empty field, which pair takes as no report.
        size_t q = line.find('|', p);
        f.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos)
            return f;
        p = q + 1;
    }
}

void report(int fd, const std::string &text)
{
    // The result is dropped on purpose; a lost report shows in the parent as an outcome still at
    // its defaults.
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
}

// The server process: one connection, served as kind says.
[[noreturn]] void server(int ls, srv_kind kind, int out)
{
    int s = accept(ls, nullptr, nullptr);
    close(ls);
    channel_on(s);
    int r = 0, flags = 0;
    char user[KRB_NAMEMAX] = "", realm[KRB_NAMEMAX] = "", cache[KRB_NAMEMAX] = "";
    if (kind == EARLY_ACCEPT) {
        // Reads the client's first frame and says "accepted" at once.
        uint8_t b[8];
        com_get(1, b, 8);
        // Bytes 4 to 7 hold the token length, highest byte first: 00 00 02 10 gives 528. That many
        // bytes are then taken off the stream.
        uint32_t n = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
        com_get(1, nullptr, int(n));
        krb_wrst(1, KRB_ACCEPTED);
        char c;
        // Waits for the client to close. Closing a TCP socket with unread data can reset the
        // connection, and the client might then lose the verdict before reading it.
        while (read(s, &c, 1) > 0) {
        }
        _exit(0);
    }
    krbini();
    if (kind == REFUSE) {
        r = krbrefuse(1);
    } else {
        // The result isn't looked at here. clrerr wipes any error left behind, so the name
        // reported below belongs to krbacc or krbcac.
        krbget(1, kind == ACCEPT ? SPN.c_str() : "HOST@no-key.invalid");
        clrerr();
        r = krbacc(1, user, sizeof user, realm, sizeof realm, &flags);
        if (r == 0)
            r = krbcac(0, cache, sizeof cache);
    }
    // pair picks these six fields by position, so the order here and there must change together.
    report(out, std::to_string(r) + "|" + (r < 0 ? err_get().name : "") + "|" + user + "|" + realm + "|" +
                    cache + "|" + std::to_string(flags));
    close(s);
    _exit(0);
}

// The client process: krbcon towards the relay with the given cache.
[[noreturn]] void client(int port, const std::string &cache, int out)
{
    // Set in the forked child, so the choice of cache doesn't leak into the test process or the
    // next pair.
    setenv("KRB5CCNAME", cache.c_str(), 1);
    int s = connect_to(port);
    channel_on(s);
    krbini();
    krbget(0, nullptr);
    clrerr();
    int r = krbcon(1, SPN.c_str());
    report(out, std::to_string(r) + "|" + (r < 0 ? err_get().name : ""));
    close(s);
    _exit(0);
}

// Forwards both ways between a and b until both have closed; records what
// comes from b.
std::string relay(int a, int b)
{
    std::string from_b;
    bool a_open = true, b_open = true;
    char buf[8192];
    while (a_open || b_open) {
        // poll skips a negative descriptor. A side that has closed would otherwise report its
        // hang-up on every round and turn the loop into a busy spin.
        pollfd p[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
        // Twenty seconds without traffic in either direction end the relay, so a stuck exchange
        // fails the test instead of hanging it.
        if (poll(p, 2, 20000) <= 0)
            break;
        if (p[0].revents) {
            ssize_t n = read(a, buf, sizeof buf);
            if (n <= 0) {
                a_open = false;
                // Closing just the sending half passes the end of file on while the other
                // direction stays open, so the other side's last bytes still get through and are
                // recorded.
                shutdown(b, SHUT_WR);
            } else {
                // The receiver may be gone already; without the flag the broken-pipe signal would
                // kill the whole test run.
                send(b, buf, size_t(n), MSG_NOSIGNAL);
            }
        }
        if (p[1].revents) {
            ssize_t n = read(b, buf, sizeof buf);
            if (n <= 0) {
                b_open = false;
                shutdown(a, SHUT_WR);
            } else {
                from_b.append(buf, size_t(n));
                send(a, buf, size_t(n), MSG_NOSIGNAL);
            }
        }
    }
    return from_b;
}

outcome pair(const std::string &cache, srv_kind kind)
{
    outcome o;
    int sport = 0, cport = 0;
    // Both listeners exist before the first fork. The client is given the relay's port, not the
    // server's, so all traffic passes through the parent.
    int sl = listen_on(&sport), cl = listen_on(&cport);
    int sp[2], cp[2];
    EXPECT_EQ(pipe(sp), 0);
    EXPECT_EQ(pipe(cp), 0);
    pid_t srv = fork();
    if (srv == 0) {
        close(cl);
        close(sp[0]);
        server(sl, kind, sp[1]);
    }
    // Closed before the second fork, so the client inherits neither the server's listener nor the
    // write end of its report pipe, which would delay end of file there.
    close(sl);
    close(sp[1]);
    pid_t cli = fork();
    if (cli == 0) {
        close(cl);
        close(cp[0]);
        client(cport, cache, cp[1]);
    }
    // Without this read_all would not end, as the parent would itself hold a write end. The server
    // inherited a copy too, so the client's report is complete once both processes have exited.
    close(cp[1]);
    int a = accept(cl, nullptr, nullptr);
    close(cl);
    int b = connect_to(sport);
    o.wire = relay(a, b);
    // Closed before the reports are read: if the relay timed out, this is what gives both
    // processes end of file and lets them finish.
    close(a);
    close(b);
    auto c = fields(read_all(cp[0]));
    auto s = fields(read_all(sp[0]));
    close(cp[0]);
    close(sp[0]);
    waitpid(cli, nullptr, 0);
    waitpid(srv, nullptr, 0);
    // Guards stoi, which throws on empty text. A server run as EARLY_ACCEPT sends no report, so
    // its sr stays 1.
    if (c.size() >= 2) {
        o.cr = std::stoi(c[0]);
        o.cname = c[1];
    }
    if (s.size() >= 6) {
        o.sr = std::stoi(s[0]);
        o.sname = s[1];
        o.user = s[2];
        o.realm = s[3];
        o.cache = s[4];
        o.flags = std::stoi(s[5]);
    }
    return o;
}

class Krb : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Ini_malloc(4096, 2);
        inicom("", nullptr);
        char spn[KRB_NAMEMAX];
        krbspnloc(spn, "HOST", sizeof spn);
        SPN = spn;
        ME = getpwuid(getuid())->pw_name;
        // SPN has the form "HOST@name", and substr(5) leaves the name. The realm knows two users:
        // the one running the test, and kvlnouser, which the refusal test expects to have no local
        // account.
        R = new krbt::realm({ME, "kvlnouser"}, SPN.substr(5));
    }
    static void TearDownTestSuite()
    {
        delete R;
        R = nullptr;
    }
    void SetUp() override
    {
        // The tests need a working realm; where it couldn't be started they are skipped with its
        // reason rather than failed.
        if (!R->up())
            GTEST_SKIP() << "no Kerberos realm: " << R->why();
        // Points the per-process caches at the realm's directory, where the tests look for them.
        // Forked processes inherit the setting.
        setenv("KVLKCR", R->dir().c_str(), 1);
    }
    std::string ticket(const std::string &user, bool forwardable, const std::string &name)
    {
        // Callers pass a different name each time, so tickets for different cases don't overwrite
        // one another.
        std::string cache = "FILE:" + R->dir() + "/" + name;
        EXPECT_TRUE(R->kinit(user, cache, forwardable)) << user;
        return cache;
    }
};

TEST_F(Krb, DelegatedTicketLandsInANewOwnerOnlyCache)
{
    outcome o = pair(ticket(ME, true, "cc_ok"), ACCEPT);
    EXPECT_EQ(o.cr, 0) << o.cname;
    ASSERT_EQ(o.sr, 0) << o.sname;
    EXPECT_EQ(o.user, ME);
    EXPECT_EQ(o.realm, krbt::REALM);
    EXPECT_EQ(o.flags, 0); // delegated, mutual authentication
    // rfind with position 0 matches at the start alone, so this is a prefix test. For user id 1000
    // the path begins with kkvl1000_ in the realm's directory.
    ASSERT_EQ(o.cache.rfind("FILE:" + R->dir() + "/kkvl" + std::to_string(getuid()) + "_", 0), 0u) << o.cache;
    struct stat st {};
    // The + 5 skips "FILE:" to get the plain path.
    ASSERT_EQ(stat(o.cache.c_str() + 5, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The ticket-granting ticket in it was forwarded by the client.
    EXPECT_NE(krbt::realm::tgt_flags(o.cache).find('f'), std::string::npos)
        << krbt::realm::tgt_flags(o.cache);
    // The server's last words: 2048 with its token, then the verdict 1024.
    ASSERT_GE(o.wire.size(), 12u);
    // The explicit length is needed because the literal starts with zero bytes and would otherwise
    // become an empty string.
    EXPECT_EQ(o.wire.substr(0, 4), std::string("\x00\x00\x08\x00", 4));
    EXPECT_EQ(o.wire.substr(o.wire.size() - 4), std::string("\x00\x00\x04\x00", 4));
}

TEST_F(Krb, RefusalsReachBothEnds)
{
    std::string nofwd = ticket(ME, false, "cc_nofwd");
    std::string stranger = ticket("kvlnouser", true, "cc_stranger");
    const std::string unavailable = "security mode unavailable";
    // An error frame is two bytes of error number, 0x1000 as the mark, two bytes of text length
    // and the text. 0x61 is 97 and 0x60 is 96; the lengths are 9 for kvlnouser and 0x19 = 25 for
    // the mode text.
    struct {
        const char *id;
        std::string cache;
        srv_kind kind;
        int err;          // both ends
        std::string wire; // the server's error frame, at the end of what it sent
        const char *cname;
    } cases[] = {
        {"not-forwardable", nofwd, ACCEPT, 97, std::string("\x00\x61\x10\x00\x00\x00", 6), ""},
        {"no-local-account", stranger, ACCEPT, 96, std::string("\x00\x60\x10\x00\x00\x09kvlnouser", 15),
         "kvlnouser"},
        {"mode-refused", nofwd, REFUSE, 96, std::string("\x00\x60\x10\x00\x00\x19", 6) + unavailable,
         "security mode unavailable"},
    };
    for (const auto &c : cases) {
        outcome o = pair(c.cache, c.kind);
        EXPECT_EQ(o.cr, -c.err) << c.id << " " << o.cname;
        EXPECT_EQ(o.cname, c.cname) << c.id;
        if (c.kind == REFUSE) {
            // Refusing is what this server was asked to do, so it reports success; the error
            // appears at the client alone.
            EXPECT_EQ(o.sr, 0) << c.id;
        } else {
            EXPECT_EQ(o.sr, -c.err) << c.id << " " << o.sname;
            EXPECT_EQ(o.cache, "") << c.id;
        }
        ASSERT_GE(o.wire.size(), c.wire.size()) << c.id;
        // Just the tail is compared, since the server may have sent token frames before it found
        // the reason to refuse.
        EXPECT_EQ(o.wire.substr(o.wire.size() - c.wire.size()), c.wire) << c.id;
        if (c.err == 97) {
            // A ticket that came without delegation sets flags to 2, where the delegated login
            // gives 0.
            EXPECT_EQ(o.flags, 2) << c.id;
        }
    }
}

TEST_F(Krb, ServerWithoutAcceptorCredentialsSaysWhy)
{
    outcome o = pair(ticket(ME, true, "cc_nocred"), NOCRED);
    ASSERT_GE(o.wire.size(), 6u);
    EXPECT_EQ(o.wire.substr(0, 4),
              std::string("\x00\x5E\x10\x00", 4)); // at once, before any token of its own
    size_t n = size_t(uint8_t(o.wire[4])) << 8 | uint8_t(o.wire[5]);
    // The frame accounts for every byte the server sent, so nothing came before or after it. 0x5E
    // in its first word is 94, the error both ends report.
    ASSERT_EQ(o.wire.size(), 6 + n);
    std::string text = o.wire.substr(6);
    EXPECT_EQ(text.rfind("GSS-API error gss_acquire_cred:Major: ", 0), 0u) << text;
    EXPECT_EQ(o.cr, -94);
    EXPECT_EQ(o.cname, text);
    EXPECT_EQ(o.sr, -94);
}

TEST_F(Krb, EarlyAcceptanceIsRefused)
{
    outcome o = pair(ticket(ME, true, "cc_early"), EARLY_ACCEPT);
    // The verdict came before the server had sent any token, so the client has no proof of who it
    // is talking to and must fail with its own error. The server's result isn't checked, because
    // it sends none.
    EXPECT_EQ(o.cr, -94);
    EXPECT_EQ(o.cname, "krbcon:invalid status");
}

// An initial ticket from a password, and the end of a mode-2 process: its
// own cache and the caches of the user's ended processes go, a live
// process's cache stays.
TEST_F(Krb, PasswordTicketAndCleanUpAtExit)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    // Reaping matters: until then the ended child is a zombie whose process id still exists, and
    // its cache could pass for a live one.
    waitpid(dead, nullptr, 0);
    std::string prefix = R->dir() + "/kkvl" + std::to_string(getuid()) + "_";
    // Process 1 is running on any system, which makes its file the live case. The third file has
    // the ended process id but another user id, so the user id alone must protect it.
    std::string stale = prefix + std::to_string(dead), live = prefix + "1";
    std::string other = R->dir() + "/kkvl" + std::to_string(getuid() + 1) + "_" + std::to_string(dead);
    for (const auto &f : {stale, live, other})
        std::ofstream(f) << "x";
    pid_t c = fork();
    if (c == 0) {
        close(p[0]);
        krbini();
        int r = krbaut(nullptr, krbt::PASSWORD);
        // The name and the ticket flags are read before krbexit, which deletes the file they come
        // from.
        std::string cache = krbccnm();
        std::string flags = krbt::realm::tgt_flags(cache);
        com_setsec(2);
        int x = krbexit();
        report(p[1], std::to_string(r) + "|" + (r < 0 ? err_get().name : "") + "|" + cache + "|" + flags +
                         "|" + std::to_string(x) + "|" + krbprinc());
        _exit(0);
    }
    close(p[1]);
    auto f = fields(read_all(p[0]));
    close(p[0]);
    waitpid(c, nullptr, 0);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], "0") << f[1];
    // The cache carries the process id of the child that made it, which is how the clean-up can
    // tell ended owners from live ones.
    EXPECT_EQ(f[2], "FILE:" + prefix + std::to_string(c));
    EXPECT_NE(f[3].find('F'), std::string::npos) << f[3]; // forwardable
    EXPECT_NE(f[3].find('R'), std::string::npos) << f[3]; // renewable
    EXPECT_EQ(f[4], "0");
    EXPECT_EQ(f[5], ME + "@" + krbt::REALM);
    EXPECT_NE(access(f[2].c_str() + 5, F_OK), 0);
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
    EXPECT_EQ(access(other.c_str(), F_OK), 0);

    // In mode 1 nothing is removed.
    com_setsec(1);
    EXPECT_EQ(krbexit(), 0);
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
}

// ---------------------------------------------------------------- frames

// Frames as a peer sends them, read by the exchanges' frame reader.
TEST(KrbFrame, ReadsWhatThePeerSent)
{
    // A plain TEST doesn't run the Krb fixture's set-up, so the runtime is initialised here and
    // the frames can be tested without a realm.
    Ini_malloc(4096, 2);
    inicom("", nullptr);
    com_sethup([] {}); // a stream that ends early fails the read
    std::string big(2000, 'e');
    // A result of -1 stands for any negative value. An error word holds the error number above
    // 4096, so 0x00601000 is 96 << 16 | 4096. In the long case 07 D0 announces 2000 characters, of
    // which KRB_TEXTMAX are kept.
    struct {
        const char *id;
        std::string bytes;
        bool with_token;
        int result;
        uint32_t word;
        int length;
        std::string text;
    } cases[] = {
        {"token", std::string("\x00\x00\x04\x00\x00\x00\x00\x03xyz", 11), true, 0, 1024, 3, ""},
        {"last-empty", std::string("\x00\x00\x08\x00\x00\x00\x00\x00", 8), true, 0, 2048, 0, ""},
        {"final-word", std::string("\x00\x00\x04\x00", 4), false, 0, 1024, 0, ""},
        {"error",
         std::string("\x00\x60\x10\x00\x00\x02"
                     "ab",
                     8),
         true, 0, (96u << 16) | 4096, 0, "ab"},
        {"error-long-cut", std::string("\x00\x5E\x10\x00\x07\xD0", 6) + big, true, 0, (94u << 16) | 4096, 0,
         big.substr(0, KRB_TEXTMAX)},
        {"control-bytes",
         std::string("\x00\x5E\x10\x00\x00\x03"
                     "a\0b",
                     9),
         true, 0, (94u << 16) | 4096, 0, "a?b"},
        {"accepted", std::string("\x00\x00\x20\x00", 4), true, 0, 8192, 0, ""},
        {"token-too-long", std::string("\x00\x00\x04\x00\x7F\xFF\xFF\xFF", 8), true, -94, 1024, 0, ""},
        {"token-cut", std::string("\x00\x00\x04\x00\x00\x00\x00\x09xy", 10), true, -1, 1024, 0, ""},
        {"word-cut", std::string("\x00\x00", 2), true, -1, 0, 0, ""},
    };
    for (const auto &c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        // The pipe holds the whole frame, the largest being 2006 bytes, so writing first can't
        // block. Closing then turns a short frame into end of file instead of an endless wait.
        close(p[1]);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        ASSERT_GE(com_new(2, -1, pool, XP_PIPE, p[0], p[0], p[0], p[0], 0, nullptr), 0);
        pool_hdl tp = kvg_newpool(nullptr, nullptr);
        krb_frame f{};
        int r = krb_rdframe(2, tp, c.with_token, &f);
        if (c.result == -1)
            EXPECT_LT(r, 0) << c.id;
        else
            EXPECT_EQ(r, c.result) << c.id;
        // A failed read is judged by its result alone; the word and length columns count for
        // successful reads.
        if (r == 0) {
            EXPECT_EQ(f.word, c.word) << c.id;
            EXPECT_EQ(f.length, c.length) << c.id;
            EXPECT_EQ(std::string(f.text), c.text) << c.id;
            if (c.length) {
                EXPECT_EQ(std::string(reinterpret_cast<char *>(f.token), size_t(f.length)), "xyz") << c.id;
            }
        }
        // Released after the token has been compared, since this is the pool krb_rdframe was given
        // to work with. Freeing channel 2 next lets the following case open it again.
        kvg_free(tp);
        com_free(2);
        clrerr();
    }
}

} // namespace
