// qsvsys driven byte for byte from outside: a real server process over
// pipes (direct mode) or over a loopback connection (listening mode).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/drv.h"
#include "comm/rq.h"
#include "engine/data/dbproto.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/val.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string tmpdir_for_test()
{
    char tmpl[] = "/tmp/qsvsys_testXXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

int count_spools(const std::string &dir)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += strncmp(e->d_name, "kvlt", 4) == 0;
        closedir(d);
    }
    return n;
}

bytes cat(bytes a, const bytes &b)
{
    for (uint8_t x : b)
        a.push_back(x);
    return a;
}

bytes cstr(const std::string &s)
{
    bytes b = {uint8_t((s.size() + 2) >> 8), uint8_t(s.size() + 2), uint8_t(s.size() >> 8),
               uint8_t(s.size())};
    for (char ch : s)
        b.push_back(uint8_t(ch));
    return b;
}

bytes frame(int handle, const bytes &data)
{
    bytes f = {uint8_t(handle), uint8_t(data.size() >> 8), uint8_t(data.size())};
    return cat(f, data);
}

const bytes CONNECT = {0, 0, 0x0E, 3, 1, 1, 0, 0, 0, 0, 0, 5, 0, 3, 'A', 'P', 'P'};
const bytes END = {0, 0, 2, 3, 8};

// The open request of a command table with n fields of 255 characters,
// followed by its field records.
bytes open_req(const std::string &cmd, int n)
{
    bytes d = {3, 2, 0};
    d = cat(d, cstr(cmd));
    d = cat(d, cstr(""));
    d = cat(d, cstr(""));
    int len = 255 * n;
    d = cat(d, {uint8_t(n >> 8), uint8_t(n), 0, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                uint8_t(len)});
    bytes f = frame(0, d);
    for (int i = 0; i < n; i++) {
        bytes r(36, 0);
        int off = 255 * i;
        r[4] = uint8_t(off >> 24), r[5] = uint8_t(off >> 16), r[6] = uint8_t(off >> 8), r[7] = uint8_t(off);
        r[10] = K_STR8 >> 8, r[11] = K_STR8 & 0xFF, r[13] = 1, r[18] = 'F', r[19] = uint8_t('0' + i),
        r[31] = 255;
        f = cat(f, r);
    }
    return f;
}

bytes read_req(int handle, int mode)
{
    bytes d = {3, 1, 0, 0, 0, uint8_t(mode >> 8), uint8_t(mode), 0, 0, 0, 0};
    return frame(handle, cat(d, cstr("")));
}

// A qsvsys process in direct mode over two pipes.
struct Server {
    pid_t pid = -1;
    int to = -1, from = -1, err = -1;
    std::string tmp;

    explicit Server(std::vector<std::string> args = {}, std::vector<std::string> env = {})
    {
        tmp = tmpdir_for_test();
        int a[2], b[2], e[2];
        EXPECT_EQ(pipe(a), 0);
        EXPECT_EQ(pipe(b), 0);
        EXPECT_EQ(pipe(e), 0);
        pid = fork();
        if (pid == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            dup2(e[1], 2);
            for (int fd : {a[0], a[1], b[0], b[1], e[0], e[1]})
                if (fd > 2)
                    close(fd);
            setenv("TMPDIR", tmp.c_str(), 1);
            setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
            for (const std::string &kv : env)
                putenv(strdup(kv.c_str()));
            std::vector<char *> argv = {const_cast<char *>(QSVSYS_BIN)};
            for (const std::string &s : args)
                argv.push_back(strdup(s.c_str()));
            argv.push_back(nullptr);
            execv(QSVSYS_BIN, argv.data());
            _exit(127);
        }
        close(a[0]);
        close(b[1]);
        close(e[1]);
        to = a[1];
        from = b[0];
        err = e[0];
    }
    ~Server()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {to, from, err})
            if (fd >= 0)
                close(fd);
        std::string cmd = "rm -rf '" + tmp + "'";
        (void)!system(cmd.c_str());
    }
    void send(const bytes &b) { ASSERT_EQ(write(to, b.data(), b.size()), ssize_t(b.size())); }
    bytes recv(size_t n)
    {
        bytes b(n);
        size_t got = 0;
        while (got < n) {
            struct pollfd p = {from, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break; // a missing reply fails the test, never hangs it
            ssize_t r = read(from, b.data() + got, n - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
    int wait()
    {
        int st = 0;
        EXPECT_EQ(waitpid(pid, &st, 0), pid);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }
    std::string errors()
    {
        std::string s;
        char b[512];
        ssize_t n;
        while ((n = read(err, b, sizeof b)) > 0)
            s.append(b, size_t(n));
        return s;
    }
    // Reads a record of n fields of 255 bytes and the long after it.
    std::vector<std::string> record(int n)
    {
        bytes img = recv(size_t(255 * n));
        std::vector<std::string> f;
        for (int i = 0; i < n && img.size() == size_t(255 * n); i++)
            f.emplace_back(reinterpret_cast<const char *>(img.data() + 255 * i),
                           strnlen(reinterpret_cast<const char *>(img.data() + 255 * i), 255));
        EXPECT_EQ(recv(4), (bytes{0, 0, 0, 0}));
        return f;
    }
};

using fields = std::vector<std::string>;

TEST(Qsvsys, Transcript)
{
    Server s;
    s.send(CONNECT);
    EXPECT_EQ(s.recv(1), bytes{0});
    s.send(open_req("echo a b", 2));
    EXPECT_EQ(s.recv(2), (bytes{0, 1}));
    EXPECT_EQ(count_spools(s.tmp), 1);
    s.send(read_req(1, 0));
    EXPECT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(s.record(2), (fields{"a", "b"}));
    s.send(read_req(1, 2));
    EXPECT_EQ(s.recv(1), bytes{4});
    s.send(frame(1, {3, 9})); // close: no reply
    s.send(END);
    EXPECT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(s.wait(), 1);
    EXPECT_EQ(count_spools(s.tmp), 0);
}

// Each read answers its status and, when found, the record.
struct Step {
    int mode;
    int status;
    const char *first; // the first field when found
};

void run_steps(Server &s, int handle, const std::vector<Step> &steps)
{
    for (size_t i = 0; i < steps.size(); i++) {
        s.send(read_req(handle, steps[i].mode));
        ASSERT_EQ(s.recv(1), bytes{uint8_t(steps[i].status)}) << "step " << i;
        if (steps[i].status == 0) {
            EXPECT_EQ(s.record(1)[0], steps[i].first) << "step " << i;
        }
    }
}

TEST(Qsvsys, ReadModesOverTheSpool)
{
    Server s;
    s.send(CONNECT);
    s.recv(1);
    // The last line has no newline: it is kept.
    s.send(open_req("printf 'l1\\nl2\\nl3'", 1));
    ASSERT_EQ(s.recv(2), (bytes{0, 1}));
    run_steps(s, 1,
              {
                  {0, 0, "l1"},
                  {2, 0, "l2"},
                  {2, 0, "l3"},
                  {2, 4, ""},
                  {3, 0, "l3"}, // previous after the end: the last line
                  {3, 0, "l2"},
                  {4, 0, "l2"}, // current
                  {1, 0, "l3"},
                  {3, 0, "l2"}, // last then previous
                  {2, 0, "l3"},
                  {2, 4, ""},
                  {1, 0, "l3"}, // last after the end
                  {0, 0, "l1"},
                  {3, 4, ""}, // previous from the first
                  {0, 0, "l1"},
              });
    // Modes beyond 4: error 4, its text fetched with session code 10.
    s.send(read_req(1, 5));
    EXPECT_EQ(s.recv(1), bytes{0xFC});
    s.send(frame(0, {3, 10}));
    EXPECT_EQ(s.recv(8), (bytes{0, 6, 'r', 'd', '_', 's', 'y', 's'}));
}

TEST(Qsvsys, WordsAndLines)
{
    Server s;
    s.send(CONNECT);
    s.recv(1);
    s.send(open_req("printf '  a  b c\\none\\n'; printf '%300s\\n' x | tr ' ' y; "
                    "printf 'z%.0s' $(seq 300); echo",
                    2));
    ASSERT_EQ(s.recv(2), (bytes{0, 1}));
    s.send(read_req(1, 0));
    ASSERT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(s.record(2), (fields{"a", "b"}));
    s.send(read_req(1, 2));
    ASSERT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(s.record(2), (fields{"one", ""}));
    // A line of 300 characters is two records, the second of 44.
    s.send(read_req(1, 2));
    ASSERT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(s.record(2)[0], std::string(255, 'y') + "");
    s.send(read_req(1, 2));
    ASSERT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(s.record(2)[0], std::string(44, 'y').substr(0, 43) + "x");
    // A word of 300 characters spooled as 256 + 44: the first piece cut to 255.
    s.send(read_req(1, 2));
    ASSERT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(s.record(2)[0], std::string(255, 'z'));
}

TEST(Qsvsys, ErrorsAndSeveralRequests)
{
    Server s;
    s.send(CONNECT);
    s.recv(1);
    // Begin and commit in one frame: two statuses; another driver kind
    // reaches only default slots.
    s.send(frame(0, {3, 3, 4}));
    EXPECT_EQ(s.recv(2), (bytes{0, 0}));
    s.send(frame(0, {0, 3}));
    EXPECT_EQ(s.recv(1), bytes{0});
    // An unknown session code: 26, and the next frame is served.
    s.send(frame(0, {3, 0x55, 3}));
    EXPECT_EQ(s.recv(1), bytes{0xE6});
    s.send(frame(0, {3, 3}));
    EXPECT_EQ(s.recv(1), bytes{0});
    // A driver kind above 6.
    s.send(frame(0, {9, 3}));
    EXPECT_EQ(s.recv(1), bytes{0xE6});
    // A write on a command table: error 4 named by the driver.
    s.send(open_req("echo x", 1));
    ASSERT_EQ(s.recv(2), (bytes{0, 1}));
    s.send(frame(1, {3, 2}));
    s.send(bytes(255, 'w'));
    EXPECT_EQ(s.recv(1), bytes{0xFC});
    s.send(frame(0, {3, 10}));
    EXPECT_EQ(s.recv(5), (bytes{0, 3, 's', 'y', 's'}));
    // A column selection of a link (the argument above 0), defined or
    // dropped: 26 named by the selection operation.
    s.send(frame(1, {3, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(s.recv(1), bytes{0xE6});
    s.send(frame(0, {3, 10}));
    EXPECT_EQ(s.recv(10), (bytes{0, 8, 'v', 't', 'b', 'c', 'r', 's', 'e', 'l'}));
    s.send(frame(1, {3, 24, 1}));
    EXPECT_EQ(s.recv(1), bytes{0xE6});
    s.send(frame(0, {3, 10}));
    EXPECT_EQ(s.recv(10), (bytes{0, 8, 'v', 't', 'b', 'd', 'l', 's', 'e', 'l'}));
    // A table request on a handle that is not open: 20.
    s.send(read_req(7, 0));
    EXPECT_EQ(s.recv(1), bytes{0xEC});
    s.send(frame(0, {3, 7})); // exists: always 4 (missing strings read as empty)
    EXPECT_EQ(s.recv(1), bytes{4});
    s.send(END);
    EXPECT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(s.wait(), 1);
}

std::string message(int chapter, int number)
{
    setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
    vol_init(nullptr);
    kvf_setspare("/dev/null");
    kvf_reserve(5);
    ini_mess("FRA");
    const char *m = getmes(0, chapter, number);
    return m ? m : "";
}

TEST(Qsvsys, TerminationSignal)
{
    Server s;
    s.send(CONNECT);
    ASSERT_EQ(s.recv(1), bytes{0}); // the loop is waiting for a frame
    kill(s.pid, SIGTERM);
    EXPECT_EQ(s.wait(), 15);
    EXPECT_EQ(s.errors(), message(14, 2) + "\n");
}

TEST(Qsvsys, PeerGoneEndsWithTheHangUpPath)
{
    Server s;
    s.send(CONNECT);
    ASSERT_EQ(s.recv(1), bytes{0});
    close(s.to);
    s.to = -1;
    EXPECT_EQ(s.wait(), 1);
}

// Listening mode: the announcement, then one connection with the handshake.
struct Listening {
    Server *srv = nullptr;
    int port = 0;
    explicit Listening(const char *client)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // The descriptor number of the announcement pipe is the argument;
        // the child inherits it as that number.
        std::vector<std::string> env = {std::string("KVLCLIENT=") + client};
        unsetenv("KVLNSV");
        srv = new Server({std::to_string(p[1])}, env);
        close(p[1]);
        uint8_t ann[3] = {};
        EXPECT_EQ(read(p[0], ann, 3), 3);
        close(p[0]);
        EXPECT_EQ(ann[0], 2);
        port = ann[1] << 8 | ann[2];
        EXPECT_GT(port, 0);
    }
    ~Listening() { delete srv; }
    int connect_local()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return s;
    }
};

bytes sock_recv(int s, size_t n)
{
    bytes b(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(s, b.data() + got, n - got, 0);
        if (r <= 0)
            break;
        got += size_t(r);
    }
    b.resize(got);
    return b;
}

TEST(Qsvsys, ListeningModeFromTheExpectedClient)
{
    Listening l("(client=127.0.0.1,port=1,srv=4)");
    int s = l.connect_local();
    bytes hs = {104, 8, 3, 'b', 'o', 'b', 0, 2, 'p', 'w'};
    ASSERT_EQ(send(s, hs.data(), hs.size(), 0), ssize_t(hs.size()));
    bytes pid = sock_recv(s, 4);
    ASSERT_EQ(pid.size(), 4u);
    EXPECT_EQ(int(pid[0] << 24 | pid[1] << 16 | pid[2] << 8 | pid[3]), l.srv->pid);
    ASSERT_EQ(send(s, CONNECT.data(), CONNECT.size(), 0), ssize_t(CONNECT.size()));
    EXPECT_EQ(sock_recv(s, 1), bytes{0});
    ASSERT_EQ(send(s, END.data(), END.size(), 0), ssize_t(END.size()));
    EXPECT_EQ(sock_recv(s, 1), bytes{0});
    EXPECT_EQ(l.srv->wait(), 1);
    close(s);
}

TEST(Qsvsys, ListeningModeRefusesAnotherPeer)
{
    for (const char *client : {"10.255.255.1", ""}) {
        Listening l(client);
        int s = l.connect_local();
        bytes hs = {104, 8, 3, 'b', 'o', 'b', 0, 2, 'p', 'w'};
        send(s, hs.data(), hs.size(), MSG_NOSIGNAL);
        EXPECT_EQ(sock_recv(s, 4), bytes{}) << client; // closed, no process id
        EXPECT_EQ(l.srv->wait(), E_PERM) << client;    // the status srv.h documents
        close(s);
    }
}

// ---- descriptors: channels opened and closed through a launcher that
// executes qsvsys in place.

int fd_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

TEST(Qsvsys, ClosedChannelsReleaseTheirDescriptors)
{
    std::string path = std::string(LAUNCHER_DIR) + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
    ASSERT_EQ(inicom("test", nullptr), 0);
    int before = fd_count();
    for (int i = 0; i < 2000; i++) {
        int ch = 0;
        ASSERT_EQ(com_open("", 4, nullptr, &ch), 0) << i;
        pid_t pid = com_lastpid();
        const uint8_t c[] = {3, 1, 1, 0, 0, 0, 0, 0, 5, 0, 3, 'A', 'P', 'P'};
        ASSERT_EQ(com_send(ch, 0, c, sizeof c), 0);
        uint8_t st = 0xFF;
        ASSERT_EQ(com_rcvst(ch, &st), 0);
        ASSERT_EQ(st, 0);
        const uint8_t end[] = {3, 8};
        ASSERT_EQ(com_send(ch, 0, end, sizeof end), 0);
        com_closefd(ch);
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        com_free(ch);
    }
    EXPECT_EQ(fd_count(), before);
}

} // namespace

namespace {

// Launcher mode: input and output descriptors, one to close, the client
// description; the server works on descriptors 0 and 1.
TEST(Qsvsys, LauncherModeAndKerberosRefusal)
{
    int in[2], out[2], extra[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(extra), 0);
    Server s({std::to_string(in[0]), std::to_string(out[1]), std::to_string(extra[0]),
              "(client=127.0.0.1,port=9,srv=4)"});
    close(in[0]);
    close(out[1]);
    close(extra[0]);
    ASSERT_EQ(write(in[1], CONNECT.data(), CONNECT.size()), ssize_t(CONNECT.size()));
    uint8_t st = 0xFF;
    ASSERT_EQ(read(out[0], &st, 1), 1);
    EXPECT_EQ(st, 0);
    ASSERT_EQ(write(in[1], END.data(), END.size()), ssize_t(END.size()));
    ASSERT_EQ(read(out[0], &st, 1), 1);
    EXPECT_EQ(s.wait(), 1);
    for (int fd : {in[1], out[0], extra[1]})
        close(fd);

    // Kerberos mode is not part of this build: the start-up says so and ends.
    Server k({"-k"});
    EXPECT_EQ(k.wait(), 256 - 94);
    EXPECT_EQ(k.errors(), "Erreur ini kerberos -94\n");
}

} // namespace

namespace {

// A filter "first field = text" as the engine sends it: the request with
// the seven size words, then the object's tables after the frame.
bytes filter_req(int handle, const char *text)
{
    prg_obj o{};
    EXPECT_EQ(cobjinit(&o, kvg_newpool(nullptr, nullptr)), 0);
    int f = addexp(&o, N_FIELD, handle, 0, 255, K_STR8, 0);
    int k = addexp(&o, N_LDSTU, stfutf8(&o, text), 0, 0, 0, 0);
    int eq = addexp(&o, EV_EQ, 0, f, k, 0, 0);
    uint8_t sizes[2 * RQ_NTAB];
    int largest = 0;
    com_objcnt(&o, sizes, &largest);
    bytes d = {3, 13};
    d.insert(d.end(), sizes, sizes + sizeof sizes);
    d = cat(d, {uint8_t(eq >> 8), uint8_t(eq), 0});
    bytes f2 = frame(handle, d);
    // The tables, as com_objsnd writes them, through a pipe.
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(inicom("t", nullptr), 0);
    EXPECT_EQ(com_new(40, com_key(22, 1), kvg_newpool(nullptr, nullptr), XP_PIPE, p[1], p[0], p[1], p[0], 0,
                      nullptr),
              40);
    std::vector<uint8_t> scratch(size_t(largest) + 1);
    EXPECT_EQ(com_objsnd(40, sizes, &o, scratch.data()), 0);
    com_free(40);
    close(p[1]);
    uint8_t b[4096];
    ssize_t n;
    while ((n = read(p[0], b, sizeof b)) > 0)
        f2.insert(f2.end(), b, b + n);
    close(p[0]);
    kvg_free(o.pool);
    return f2;
}

TEST(Qsvsys, FilterReadsPastRecordsInTheModesDirection)
{
    Server s;
    s.send(CONNECT);
    s.recv(1);
    s.send(open_req("printf 'a 1\\nb 2\\nc 3\\nb 4\\n'", 2));
    ASSERT_EQ(s.recv(2), (bytes{0, 1}));
    s.send(filter_req(1, "b"));
    ASSERT_EQ(s.recv(1), bytes{1}); // filter number 1
    auto second = [&](int mode) {
        s.send(read_req(1, mode));
        bytes st = s.recv(1);
        if (st != bytes{0})
            return std::string("status ") + std::to_string(st.empty() ? -1 : st[0]);
        return s.record(2)[1];
    };
    EXPECT_EQ(second(0), "2");
    EXPECT_EQ(second(2), "4");
    EXPECT_EQ(second(2), "status 4");
    EXPECT_EQ(second(3), "4");
    EXPECT_EQ(second(3), "2"); // "c 3" read past backwards
    EXPECT_EQ(second(3), "status 4");
    EXPECT_EQ(second(1), "4");
    // Dropped, every line reads again.
    s.send(frame(1, {3, 17, 1}));
    EXPECT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(second(0), "1");
    EXPECT_EQ(second(2), "2");
    // A selection for a link other than 0 is refused.
    s.send(frame(1, {3, 24, 1}));
    EXPECT_EQ(s.recv(1), bytes{0xE6});
}

} // namespace

namespace {

TEST(Qsvsys, KeyRangeOverTheRowOrder)
{
    Server s;
    s.send(CONNECT);
    s.recv(1);
    s.send(open_req("printf 'l1\\nl2\\nl3\\nl4\\n'", 1));
    ASSERT_EQ(s.recv(2), (bytes{0, 1}));
    uint8_t lo[DRV_KEYMAX], hi[DRV_KEYMAX];
    dbp_rowkey(lo, 2);
    dbp_rowkey(hi, 3);
    dbp_req q;
    int n = dbp_readkey(&q, DK_CMD, 0, 0, 1, 0, lo, hi, 0, 0, "");
    ASSERT_GT(n, 0);
    s.send(frame(1, bytes(q.data, q.data + n)));
    ASSERT_EQ(s.recv(1), bytes{0});
    EXPECT_EQ(s.record(1)[0], "l2");
    run_steps(s, 1,
              {
                  {2 | RD_RANGE, 0, "l3"},
                  {2 | RD_RANGE, 4, ""}, // the range ends at row 3
                  {3 | RD_RANGE, 0, "l3"},
                  {3 | RD_RANGE, 0, "l2"},
                  {3 | RD_RANGE, 4, ""},
                  {2, 0, "l2"}, // without the flag: plain rows
              });
    // Only the row order (index 0) has a key range.
    n = dbp_readkey(&q, DK_CMD, 0, 1, 1, 0, lo, hi, 0, 0, "");
    s.send(frame(1, bytes(q.data, q.data + n)));
    EXPECT_EQ(s.recv(1), bytes{256 - 21});
}

} // namespace
