// Connection handshake: opening byte, user buffer, process id or error
// record, on both sides, within one process and between two processes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/hs.h"
#include "comm/xport.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

using bytes = std::vector<uint8_t>;

// One call of the registration hook. The name is copied into a std::string, so the later checks
// don't depend on how long the caller's buffer lives.
struct reg_call {
    std::string name;
    int pid;
};
std::vector<reg_call> registered;

// Calls are kept in the order they arrive, which the tests that index registered rely on.
// Returning 0 reports success to the caller.
int record(const char *name, int pid)
{
    registered.push_back({name, pid});
    return 0;
}

// ASSERT_EQ in a void helper leaves the helper, not the test: a failed write marks the test as
// failed but the caller runs on. The writes are small enough for the kernel to buffer, so no
// reader has to be waiting yet.
void put(int fd, const bytes &b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

// Reads until end of file or an error, so it blocks as long as a write end is open. Callers shut
// or close the writing side first.
bytes drain(int fd)
{
    bytes out;
    uint8_t buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

std::string errname_s()
{
    char b[256];
    return errname(b);
}

class Handshake : public ::testing::Test {
protected:
    // -1 marks an end TearDown must not close. A test that closes one itself has to put -1 back,
    // or the number could be closed a second time after reuse.
    int sv[2] = {-1, -1}; // sv[0]: the channel's end, sv[1]: the peer's
    // 0 means there is no channel to free. Tests that call com_free themselves reset it, so
    // TearDown doesn't free the same channel twice.
    int ch = 0;

    static void SetUpTestSuite() { ASSERT_EQ(inicom("", nullptr), 0); }

    void SetUp() override
    {
        // The error, the hook and the security mode outlive a single test, so each is set again
        // here. Mode 1 is the starting point the expected bytes build on.
        clrerr();
        registered.clear();
        com_setreg(record);
        com_setsec(1);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    }

    void TearDown() override
    {
        // com_slot fills ch before com_new has run, so a nonzero number alone doesn't prove that a
        // channel exists; com_desc is asked as well.
        if (ch && com_desc(ch))
            com_free(ch);
        for (int fd : sv)
            if (fd >= 0)
                close(fd);
        com_setreg(nullptr);
        com_sethup(nullptr);
    }

    // A channel to program kind on host h over the socket pair.
    void open_channel(int kind, int h)
    {
        // com_slot picks the number and com_new must return that same number. A socket carries
        // both directions, so one descriptor fills all four places.
        ASSERT_EQ(com_slot(kind, h, &ch), 0);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        ASSERT_NE(pool, 0u);
        ASSERT_EQ(com_new(ch, com_key(kind, h), pool, XP_PIPE, sv[0], sv[0], sv[0], sv[0], 0, nullptr), ch);
    }

    // What the channel wrote, after its end is shut for writing.
    bytes sent()
    {
        // Without the shutdown drain would wait forever, since sv[0] stays open. The channel can't
        // write afterwards, so this has to be a test's last use of it.
        shutdown(sv[0], SHUT_WR);
        return drain(sv[1]);
    }
};

TEST(HandshakeServer, OpeningByte)
{
    // The byte is mode * 100 + service: 206 gives mode 2 and service 6, 99 gives mode 0 and
    // service 99, and 255, the largest byte, gives mode 2 and service 55.
    struct {
        uint8_t b;
        int service, mode;
    } cases[] = {
        {206, 6, 2}, {9, 9, 0}, {100, 0, 1}, {107, 7, 1}, {99, 99, 0}, {255, 55, 2},
    };
    for (auto c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        put(p[1], {c.b});
        // Starting from -1, a value no case expects, shows up an output that r_serv left unset.
        int service = -1, mode = -1;
        EXPECT_EQ(r_serv(p[0], &service, &mode), 0);
        EXPECT_EQ(service, c.service) << int(c.b);
        EXPECT_EQ(mode, c.mode) << int(c.b);
        close(p[0]);
        close(p[1]);
    }
}

TEST(HandshakeServer, PeerGoneIsAnError)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the write end closed before the read, end of file arrives at once instead of the read
    // blocking.
    close(p[1]);
    clrerr();
    int service, mode;
    EXPECT_EQ(r_serv(p[0], &service, &mode), -E_SYSTEM);
    EXPECT_EQ(errname_s(), "r_serv");
    uint8_t buf[USRBUF_SIZE];
    clrerr();
    EXPECT_EQ(r_busers(p[0], buf), -E_SYSTEM);
    EXPECT_EQ(errname_s(), "r_busers");
    // buf was not initialised, so r_busers itself must have stored the 0. A total of 0 reads back
    // as three empty fields.
    EXPECT_EQ(buf[0], 0);
    close(p[0]);
}

TEST(HandshakeServer, UserBufferBytesAndFields)
{
    uint8_t b[USRBUF_SIZE];
    // Each field is a length byte and its characters: (1+3) + (1+3) + (1+2) = 11, the leading
    // 0x0B. The total doesn't count itself, so n is 12.
    int n = usr_bufmk(b, "bob", "bob", "pw");
    EXPECT_EQ(bytes(b, b + n), (bytes{0x0B, 0x03, 'b', 'o', 'b', 0x03, 'b', 'o', 'b', 0x02, 'p', 'w'}));

    // 64 characters in each field: total byte 195, read back whole.
    std::string u(64, 'u'), c(64, 'c'), pw(64, 'p');
    n = usr_bufmk(b, u.c_str(), c.c_str(), pw.c_str());
    ASSERT_EQ(n, 196);
    EXPECT_EQ(b[0], 195);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    put(p[1], bytes(b, b + n));
    uint8_t got[USRBUF_SIZE];
    ASSERT_EQ(r_busers(p[0], got), 0);
    char f[256];
    EXPECT_EQ(busers_get(got, 0, f), 64);
    EXPECT_EQ(std::string(f), u);
    EXPECT_EQ(busers_get(got, 1, f), 64);
    EXPECT_EQ(std::string(f), c);
    EXPECT_EQ(busers_get(got, 2, f), 64);
    EXPECT_EQ(std::string(f), pw);
    close(p[0]);
    close(p[1]);

    // Fields that cannot be counted in one byte are refused.
    std::string big(100, 'x');
    clrerr();
    // Three fields of 100 need 3 * 101 = 303 bytes, more than the 255 a single total byte can
    // state.
    EXPECT_EQ(usr_bufmk(b, big.c_str(), big.c_str(), big.c_str()), -E_BADARG);
    EXPECT_EQ(errname_s(), "w_busers");
}

TEST(HandshakeServer, UserBufferBoundedByItsTotal)
{
    // The first byte is the total T, and a field has to end within it. In {3, 10, 'a', 'b'} the
    // user claims 10 characters where 2 are left; in {4, 0, 0, 200, 'x'} the password claims 200
    // where 1 is left.
    struct {
        bytes in;
        int result;
        const char *fields[3];
    } cases[] = {
        {{0}, 0, {"", "", ""}},          // nothing sent
        {{2, 1, 'a'}, 0, {"a", "", ""}}, // later fields absent
        {{5, 1, 'a', 0, 1, 'z'}, 0, {"a", "", "z"}},
        {{3, 10, 'a', 'b'}, -E_BADARG, {"", "", ""}},   // user runs past T
        {{4, 0, 0, 200, 'x'}, -E_BADARG, {"", "", ""}}, // password runs past T
    };
    for (auto &c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        put(p[1], c.in);
        uint8_t got[USRBUF_SIZE];
        // Filling with 0x55 makes a read beyond the received total show up as stray characters
        // rather than as a lucky zero.
        memset(got, 0x55, sizeof got);
        EXPECT_EQ(r_busers(p[0], got), c.result);
        for (int i = 0; i < 3; i++) {
            char f[256];
            // The fields are read after a refusal too: a rejected buffer must come back as three
            // empty strings, not half filled.
            busers_get(got, i, f);
            EXPECT_STREQ(f, c.fields[i]);
        }
        close(p[0]);
        close(p[1]);
    }
}

TEST_F(Handshake, ClientOpeningByteFollowsTheSecurityMode)
{
    open_channel(6, 1);
    // The mode is looked up at each w_serv, not when the channel opens: 2 * 100 + 6 = 206, then 1
    // * 100 + 9 = 109. The service comes from the argument, as the channel itself is of kind 6.
    com_setsec(2);
    ASSERT_EQ(w_serv(ch, 6), 0);
    com_setsec(1);
    ASSERT_EQ(w_serv(ch, 9), 0);
    EXPECT_EQ(sent(), (bytes{206, 109}));
}

TEST_F(Handshake, UserBufferFromTheHostEntries)
{
    // The local default user is written with a domain: only the name goes.
    ASSERT_EQ(com_setusr("#", "DOM\\bob", "secret"), 0);
    open_channel(6, 0);
    ASSERT_EQ(w_busers(ch, "", ""), 0); // host entry has no login
    ASSERT_EQ(w_busers(ch, "alice", "pw"), 0);
    // The first record falls back to the default login: 4 + 4 + 7 = 15, or 0x0F. In the second the
    // given user and password replace the first and third fields while the middle one stays bob: 6
    // + 4 + 3 = 13, or 0x0D.
    bytes want = {0x0F, 3,    'b', 'o', 'b', 3,   'b', 'o', 'b', 6,   's', 'e', 'c', 'r', 'e',
                  't',  0x0D, 5,   'a', 'l', 'i', 'c', 'e', 3,   'b', 'o', 'b', 2,   'p', 'w'};
    EXPECT_EQ(sent(), want);
    // TearDown doesn't reset the default login, so it is emptied here before other tests run.
    com_setusr("#", "", "");
}

TEST_F(Handshake, ProcessIdIsRegisteredExceptForKinds157)
{
    char host1[256];
    com_hostnm(1, host1, sizeof host1);
    for (int kind : {6, 1, 5, 7, 3}) {
        // The id travels highest byte first: 0x3039 is 48 * 256 + 57. The socket holds the answer
        // until r_proc reads it.
        put(sv[1], {0x00, 0x00, 0x30, 0x39}); // 12345
        open_channel(kind, 1);
        EXPECT_EQ(r_proc(ch, 1, kind), 0) << kind;
        com_free(ch);
        ch = 0;
    }
    // Kinds 1, 5 and 7 return 0 as well but leave no entry, so kinds 6 and 3 fill places 0 and 1.
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0].name, std::string("qsvfsq(") + host1 + ")");
    EXPECT_EQ(registered[0].pid, 12345);
    EXPECT_EQ(registered[1].name, std::string("qsvora(") + host1 + ")");
}

TEST_F(Handshake, ErrorRecordBecomesTheError)
{
    open_channel(8, 1);
    // Process id -1 and process id 0 both announce an error record.
    for (uint8_t lead : {0xFF, 0x00}) {
        // After the four id bytes comes a length of 11: 4 bytes of errno, 6 of text and the
        // terminator. All records here share one stream, so r_proc must take exactly the announced
        // length or the next record would be misread.
        put(sv[1], {lead, lead, lead, lead, 11, 0, 0, 0, ENOENT, 'q', 's', 'v', 'o', 's', 's', 0});
        clrerr();
        EXPECT_EQ(r_proc(ch, 1, 8), -E_NOTFOUND);
        EXPECT_EQ(errname_s(), "qsvoss");
        EXPECT_EQ(err_get().sys_errno, ENOENT);
    }
    EXPECT_TRUE(registered.empty());

    // A record shorter than its code, and a text without its terminator.
    put(sv[1], {0, 0, 0, 0, 2, 0, 0});
    clrerr();
    EXPECT_EQ(r_proc(ch, 1, 8), -E_SYSTEM);
    EXPECT_EQ(errname_s(), "");
    put(sv[1], {0, 0, 0, 0, 7, 0, 0, 0, EACCES, 'a', 'b', 'c'});
    clrerr();
    EXPECT_EQ(r_proc(ch, 1, 8), -E_PERM);
    EXPECT_EQ(errname_s(), "abc");

    // The server's writer: the text is cut to fit the length byte.
    std::string longtext(300, 't');
    ASSERT_EQ(w_errrec(sv[1], EPERM, longtext.c_str(), 0), 0);
    clrerr();
    EXPECT_EQ(r_proc(ch, 1, 8), -E_PERM);
    // The length byte tops out at 255; less 4 for the code and 1 for the terminator, 250
    // characters of text remain.
    EXPECT_EQ(errname_s(), std::string(250, 't'));
}

TEST_F(Handshake, AnswerCutShortRunsTheHangUp)
{
    static int hangups;
    // A static keeps its value between runs in one process, so it is zeroed for repeated runs.
    hangups = 0;
    com_sethup([] { hangups++; });
    open_channel(6, 1);
    // Two of the four id bytes, then end of file: the answer breaks off in the middle of the id.
    put(sv[1], {0x00, 0x00});
    close(sv[1]);
    sv[1] = -1;
    EXPECT_LT(r_proc(ch, 1, 6), 0);
    EXPECT_EQ(hangups, 1);
    EXPECT_TRUE(registered.empty());
}

// Client and server in two processes over a socket pair: the server reads
// the opening byte and the user buffer and answers with its process id, or
// with an error record for service 8.
TEST_F(Handshake, BetweenTwoProcesses)
{
    for (int service : {6, 8}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it neither goes on with the parent's tests nor
        // flushes inherited output. Its status tells the failed step: 2 reading, 3 wrong contents,
        // 4 answering.
        if (child == 0) {
            close(pair[0]);
            int s, mode;
            uint8_t buf[USRBUF_SIZE];
            char user[256], cuser[256], pw[256];
            if (r_serv(pair[1], &s, &mode) < 0 || r_busers(pair[1], buf) < 0)
                _exit(2);
            busers_get(buf, 0, user);
            busers_get(buf, 1, cuser);
            busers_get(buf, 2, pw);
            bool ok = s == service && mode == 1 && !strcmp(user, "carol") && !strcmp(pw, "CRYPT:xyz");
            if (!ok)
                _exit(3);
            int r = s == 8 ? w_errrec(pair[1], ENOENT, "qsvoss", 0) : w_proc(pair[1], getpid(), 0);
            _exit(r < 0 ? 4 : 0);
        }
        // If the parent kept this copy open, a child that died early would leave r_proc waiting
        // instead of giving it end of file.
        close(pair[1]);
        close(sv[0]);
        // open_channel builds on sv[0], so the new end takes its place; TearDown then closes the
        // last one.
        sv[0] = pair[0];
        open_channel(service, 2);
        ASSERT_EQ(w_serv(ch, service), 0);
        ASSERT_EQ(w_busers(ch, "carol", "CRYPT:xyz"), 0);
        clrerr();
        int r = r_proc(ch, 2, service);
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (service == 6) {
            EXPECT_EQ(r, 0);
            ASSERT_EQ(registered.size(), 1u);
            EXPECT_EQ(registered[0].pid, child);
        } else {
            EXPECT_EQ(r, -E_NOTFOUND);
            EXPECT_EQ(errname_s(), "qsvoss");
        }
        com_free(ch);
        ch = 0;
    }
}

// Towards a launcher over two pipes only the opening byte goes out.
TEST_F(Handshake, OverPipesWithoutLogin)
{
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // While the child held its own copy of the write end, the read that expects end of file
        // below would block for good.
        close(a[1]);
        close(b[0]);
        int s, mode;
        if (r_serv(a[0], &s, &mode) < 0 || s != 6 || mode != 1)
            _exit(2);
        uint8_t extra;
        if (read(a[0], &extra, 1) != 0) // nothing follows the byte
            _exit(3);
        _exit(w_proc(b[1], getpid(), 1) < 0 ? 4 : 0);
    }
    close(a[0]);
    close(b[1]);
    ASSERT_EQ(com_slot(6, 1, &ch), 0);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(com_new(ch, com_key(6, 1), pool, XP_PIPE, a[1], b[0], a[1], b[0], 0, nullptr), ch);
    ASSERT_EQ(w_serv(ch, 6), 0);
    // This must come before r_proc: the child waits for end of file on this pipe before it sends
    // its id, so both sides would otherwise wait for each other.
    close(a[1]);
    EXPECT_EQ(r_proc(ch, 1, 6), 0);
    close(b[0]);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].pid, child);
}

TEST(HandshakeServer, ProcessIdOnPipeAndSocket)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(w_proc(p[1], 0x01020304, 1), 0);
    close(p[1]);
    EXPECT_EQ(drain(p[0]), (bytes{1, 2, 3, 4}));
    close(p[0]);

    // A socket whose peer has gone: an error, not a broken-pipe signal.
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    close(s[1]);
    clrerr();
    EXPECT_LT(w_proc(s[0], 77, 0), 0);
    EXPECT_EQ(errname_s(), "w_proc");
    close(s[0]);
}

TEST(HandshakeServer, ProgramTable)
{
    EXPECT_STREQ(prog_name(6), "qsvfsq");
    EXPECT_STREQ(prog_name(7), "korval");
    EXPECT_STREQ(prog_name(13), "qsvldap");
    EXPECT_EQ(prog_name(12), nullptr);
    EXPECT_EQ(prog_name(15), nullptr);
    EXPECT_EQ(prog_name(16), nullptr);
    EXPECT_EQ(prog_name(0), nullptr);
    // The second half of the table, PROG_KINDS further on, holds an option for the same kind, or
    // null where there is none, as for kind 6.
    EXPECT_STREQ(prog_tab[PROG_KINDS + 1], "-b");
    EXPECT_STREQ(prog_tab[PROG_KINDS + 7], "-c");
    EXPECT_EQ(prog_tab[PROG_KINDS + 6], nullptr);
}

} // namespace
