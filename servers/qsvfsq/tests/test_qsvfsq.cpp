// The sequential-file server between real processes: a byte-level client in
// direct mode, the project's own client over the launcher's pipes and over
// loopback TCP in the listening mode, and remote archive loads.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/rfs.h"
#include "comm/tests/obj_same.h"
#include "comm/xport.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/tests/qtx_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A counted string of 8-bit ASCII text: BE16 byte length + 2, BE16 count.
bytes cstr(const std::string &s)
{
    bytes b = {uint8_t((s.size() + 2) >> 8), uint8_t(s.size() + 2), uint8_t(s.size() >> 8),
               uint8_t(s.size())};
    return b + bytes(s.begin(), s.end());
}

bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

bytes txt(const std::string &s) { return bytes(s.begin(), s.end()); }

int exit_status(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
}

// qsvfsq in direct mode (requests on its standard input, replies on its
// standard output) or, with launcher set, in the launcher's mode (the
// descriptors and the client description as arguments).
struct Direct {
    pid_t pid = -1;
    int to = -1, from = -1;

    explicit Direct(bool launcher = false)
    {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        pid = fork();
        if (pid == 0) {
            if (launcher) {
                std::string a = std::to_string(in[0]), b = std::to_string(out[1]);
                close(in[1]);
                close(out[0]);
                execl(QSVFSQ_BIN, "qsvfsq", a.c_str(), b.c_str(), "-1", "(client=127.0.0.1,port=1,srv=6)",
                      nullptr);
                _exit(127);
            }
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execl(QSVFSQ_BIN, "qsvfsq", nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
    }
    ~Direct()
    {
        close(to);
        close(from);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void frame(int handle, const bytes &data, const bytes &raw = {})
    {
        bytes f = bytes{uint8_t(handle), uint8_t(data.size() >> 8), uint8_t(data.size())} + data + raw;
        ASSERT_EQ(write(to, f.data(), f.size()), ssize_t(f.size()));
    }
    // n bytes of reply (fewer when none come within two seconds).
    bytes get(size_t n)
    {
        bytes b;
        while (b.size() < n) {
            pollfd p{from, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            uint8_t buf[4096];
            ssize_t r = read(from, buf, std::min(sizeof buf, n - b.size()));
            if (r <= 0)
                break;
            b.insert(b.end(), buf, buf + r);
        }
        return b;
    }
    bool silent(int ms)
    {
        pollfd p{from, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    int end()
    {
        int st = exit_status(pid);
        pid = -1;
        return st;
    }
};

class Qsvfsq : public qtxtest::QtxEnv {
protected:
    static void SetUpTestSuite()
    {
        QtxEnv::SetUpTestSuite();
        std::string path = std::string(KVL_FAKEBIN) + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        ASSERT_EQ(inicom("test", nullptr), 0);
        com_sethup([] {});
        // A refused connection may be closed while the handshake is still
        // being written; the write fails instead of ending the test.
        signal(SIGPIPE, SIG_IGN);
    }
    void SetUp() override
    {
        QtxEnv::SetUp();
        memset(rfs_qtxcache, 0, sizeof rfs_qtxcache);
    }
    std::string self()
    {
        char h[256];
        com_hostnm(1, h, sizeof h);
        return h;
    }
    // Writes text to host@name through the file layer and reads it back.
    void round_trip(const std::string &host)
    {
        path_desc pd;
        path_parse(&pd, (host + "@DEMO.notes$txt").c_str());
        int h = kvf_open(kvg_defpool(), &pd, "w");
        ASSERT_GT(h, 0) << err_get().name;
        std::string big(10000, 'x');
        EXPECT_EQ(kvf_fputs(h, "first line\n"), 0);
        EXPECT_EQ(kvf_fputs(h, big.c_str()), 0);
        EXPECT_EQ(kvf_fputs(h, "\nlast\n"), 0);
        EXPECT_EQ(kvf_close(h), 0) << err_get().name;
        std::ifstream in(folder + "/notes.txt");
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "first line");

        EXPECT_EQ(kvf_stat(&pd, 8), int64_t(11 + 10000 + 6));
        h = kvf_open(kvg_defpool(), &pd, "r");
        ASSERT_GT(h, 0);
        char buf[20000];
        EXPECT_EQ(kvf_fgets(h, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "first line\n");
        EXPECT_EQ(kvf_fgets(h, buf, sizeof buf), 1);
        EXPECT_EQ(strlen(buf), 10001u);
        EXPECT_EQ(kvf_ftell(h), 11 + 10001);
        EXPECT_EQ(kvf_fseek(h, -3, 2), 0);
        EXPECT_EQ(kvf_fgets(h, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "st\n");
        EXPECT_EQ(kvf_fgets(h, buf, sizeof buf), 0);
        EXPECT_EQ(kvf_close(h), 0);

        char phys[256];
        EXPECT_EQ(kvf_resolve(&pd, phys), 1);
        EXPECT_EQ(std::string(phys), folder + "/notes.txt");
        EXPECT_EQ(kvf_unlink(&pd), 0);
        EXPECT_EQ(kvf_stat(&pd, 0), 0); // gone: no access, no error
        EXPECT_EQ(kvf_stat(&pd, 8), -E_NOTFOUND);
        clrerr();

        // Delete on close removes the file on its host.
        h = kvf_open(kvg_defpool(), &pd, "w");
        ASSERT_GT(h, 0);
        EXPECT_EQ(kvf_delclose(h), 0);
        EXPECT_EQ(kvf_close(h), 0);
        EXPECT_NE(access((folder + "/notes.txt").c_str(), F_OK), 0);
    }
};

} // namespace

TEST_F(Qsvfsq, DirectModeByteTranscript)
{
    Direct d;
    std::string f = root + "/data";
    d.frame(0, bytes{2} + cstr(f) + cstr("w+"));
    bytes h = d.get(1);
    ASSERT_EQ(h.size(), 1u);
    ASSERT_GT(h[0], 0);
    ASSERT_LT(h[0], 0x80);
    int fh = h[0];
    struct Step {
        const char *id;
        bytes data, raw;
        bytes reply;
    } steps[] = {
        {"write", bytes{8} + u32(11), txt("hello world"), {0}},
        {"write none", bytes{8} + u32(0), {}, {0}},
        {"seek", {12, 0, 0, 0, 0, 0}, {}, {0}},
        {"read", bytes{5} + u32(5), {}, bytes{0} + u32(5) + txt("hello")},
        {"tell", {4}, {}, bytes{0} + u32(5)},
        {"eof", {3}, {}, {0}},
        {"read rest", bytes{5} + u32(100), {}, bytes{0} + u32(6) + txt(" world")},
        {"read at end", bytes{5} + u32(100), {}, {0, 0, 0, 0, 0}},
        {"eof at end", {3}, {}, {1}},
        {"read too much", bytes{5} + u32(1 << 20), {}, {0xE6}},
        {"lock", bytes{13, 2} + u32(0) + u32(4), {}, {1}},
        {"flush", {2}, {}, {0}},
        {"close", {1}, {}, {0}},
        {"close again", {1}, {}, {0xE6}},
    };
    for (const Step &s : steps) {
        d.frame(fh, s.data, s.raw);
        EXPECT_EQ(d.get(s.reply.size()), s.reply) << s.id;
    }
    // No reply at all to the codes that do nothing, on an open handle and on
    // handle 0: the next reply is the next request's.
    for (uint8_t c : {6, 7, 9, 10, 11})
        d.frame(fh, {c});
    for (uint8_t c : {11, 12, 13, 14, 17, 18, 19})
        d.frame(0, {c});
    EXPECT_TRUE(d.silent(200));

    struct Path {
        const char *id;
        bytes data;
        bytes reply;
    } paths[] = {
        {"stat size", bytes{7, 8} + cstr(f), bytes{0} + u32(11)},
        {"stat access", bytes{7, 0} + cstr(f), bytes{0} + u32(geteuid() == 0 ? 7 : 6)},
        {"resolve", bytes{8} + cstr("DEMO.x$txt"),
         bytes{0, uint8_t(folder.size() + 6)} + txt(folder + "/x.txt")},
        {"access", bytes{9, 0} + cstr("DEMO"), {0}},
        {"access missing", bytes{9, 0} + cstr("NOPE"), {256 - 73}},
        {"setdir", bytes{1} + cstr("DEMO"), {0}},
        {"unlink", bytes{10} + cstr(f), {0}},
        {"stat gone", bytes{7, 8} + cstr(f), bytes{256 - 20} + u32(uint32_t(-20))},
        {"signal to pid 0", bytes{15, 15} + u32(0), {0xE6}},
        {"signal to pid -1", bytes{15, 9} + u32(0xFFFFFFFF), {0xE6}},
        {"path beyond 255", bytes{2} + cstr(root + "/" + std::string(300, 'p')) + cstr("w"), {0xE6}},
        // A path that the server would have to cut is refused whole.
        {"path of 255", bytes{2} + cstr(root + "/" + std::string(254 - root.size(), 'q')) + cstr("w"), {256 - 25}},
        {"path of 254", bytes{2} + cstr(root + "/" + std::string(253 - root.size(), 'q')) + cstr("w"), {256 - 25}},
        {"open missing", bytes{2} + cstr(root + "/no/x") + cstr("r"), {256 - 20}},
        {"its text", {6}, bytes{uint8_t(0), uint8_t(root.size() + 5)} + txt(root + "/no/x")},
        {"popen", bytes{4} + cstr("exit 3") + cstr("r"), {}},
    };
    for (const Path &p : paths) {
        d.frame(0, p.data);
        if (!p.reply.empty()) {
            EXPECT_EQ(d.get(p.reply.size()), p.reply) << p.id;
        }
    }
    // The command's handle, then its exit status from the close.
    bytes ph = d.get(1);
    ASSERT_EQ(ph.size(), 1u);
    d.frame(ph[0], {1});
    EXPECT_EQ(d.get(1), bytes{3});
    EXPECT_EQ(access((root + "/" + std::string(255, 'p')).c_str(), F_OK), -1);
    EXPECT_EQ(access((root + "/" + std::string(252 - root.size(), 'q')).c_str(), F_OK), -1) << "cut to 253";

    d.frame(0, {5});
    EXPECT_EQ(d.get(1), bytes{0});
    EXPECT_EQ(d.end(), 1);
}

TEST_F(Qsvfsq, LaunchersDescriptors)
{
    Direct d(true);
    d.frame(0, bytes{9, 0} + cstr("DEMO") + bytes{8} + cstr("DEMO.x$txt"));
    bytes want = bytes{0, 0, uint8_t(folder.size() + 6)} + txt(folder + "/x.txt");
    EXPECT_EQ(d.get(want.size()), want); // two requests, two replies
    d.frame(0, {5});
    EXPECT_EQ(d.get(1), bytes{0});
    EXPECT_EQ(d.end(), 1);
}

TEST_F(Qsvfsq, FileLayerOverTheLaunchersPipes)
{
    round_trip(self());
    int ch = 0;
    ASSERT_EQ(rfs_chan(self().c_str(), &ch), 0);
    pid_t pid = com_lastpid();
    // Remote commands and process signals.
    int h = kvf_popen(kvg_defpool(), "echo remote; exit 0", "r", self().c_str());
    ASSERT_GT(h, 0) << err_get().name;
    char buf[64];
    EXPECT_EQ(kvf_fgets(h, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "remote\n");
    EXPECT_EQ(kvf_close(h), 0);
    EXPECT_EQ(rfs_kill(ch, 0, SIGTERM), -E_BADARG);
    clrerr();
    EXPECT_EQ(kvf_setdir(self().c_str(), "NOPE"), -E_NOFOLDER);
    EXPECT_EQ(std::string(err_get().name), "NOPE");
    EXPECT_EQ(kvf_setdir(self().c_str(), "DEMO"), 0);
    EXPECT_EQ(kvf_disconn(self().c_str()), 0);
    EXPECT_EQ(exit_status(pid), 1);
}

TEST_F(Qsvfsq, FileLayerOverLoopbackTcp)
{
    auto listen = [&](const char *client, int *port) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            setenv("KVLCLIENT", client, 1);
            // Descriptor 9, as the listener's -o 9 hands it over.
            if (p[1] != 9) {
                dup2(p[1], 9);
                close(p[1]);
            }
            execl(QSVFSQ_BIN, "qsvfsq", "9", nullptr);
            _exit(127);
        }
        close(p[1]);
        uint8_t ann[3] = {};
        EXPECT_EQ(read(p[0], ann, 3), 3);
        close(p[0]);
        EXPECT_EQ(ann[0], 2); // the port announcement, before accepting
        *port = be_get16(ann + 1);
        return pid;
    };
    int port;
    pid_t pid = listen("127.0.0.1", &port);
    std::string host = "127.0.0.1:" + std::to_string(port);
    round_trip(host);
    EXPECT_EQ(kvf_disconn(host.c_str()), 0);
    EXPECT_EQ(exit_status(pid), 1);

    // A peer from another address than the expected client is turned away.
    pid = listen("192.0.2.7", &port);
    host = "127.0.0.1:" + std::to_string(port);
    path_desc pd;
    path_parse(&pd, (host + "@DEMO.x").c_str());
    EXPECT_LT(kvf_open(kvg_defpool(), &pd, "w"), 0);
    EXPECT_NE(exit_status(pid), 0);
    EXPECT_EQ(access((folder + "/x").c_str(), F_OK), -1);
    clrerr();
}

TEST_F(Qsvfsq, RemoteArchiveLoadsAndQueries)
{
    mkdir((root + "/vol/B").c_str(), 0755);
    std::ofstream(root + "/vol/B/.users");
    int sa = open_slot();
    int sb = qtx_ini(nullptr, "", "B");
    ASSERT_GT(sb, 0);
    prg_obj p;
    make(p, 5);
    ASSERT_EQ(publish(sa, "MENU", p), 0);
    prg_free(&p);
    make(p, 4);
    ASSERT_EQ(publish(sb, "ONLYB", p), 0);
    prg_free(&p);

    path_desc a, b;
    path_parse(&a, (self() + "@DEMO.archive").c_str());
    path_parse(&b, (self() + "@B.archive").c_str());
    int cha = 0, chb = 0;
    int ha = rfs_qtxopen(&a, &cha);
    int hb = rfs_qtxopen(&b, &chb);
    ASSERT_GT(ha, 0) << err_get().name;
    ASSERT_GT(hb, 0);
    EXPECT_EQ(cha, chb); // one channel per host
    EXPECT_NE(ha, hb);   // each folder its own archive
    EXPECT_EQ(rfs_qtxopen(&a, &cha), ha);

    // Each folder answers from its own archive.
    EXPECT_EQ(rfs_qtxname(cha, ha, "MENU"), 1);
    EXPECT_EQ(rfs_qtxname(cha, ha, "ONLYB"), -1); // status FF
    clrerr();
    EXPECT_EQ(rfs_qtxname(cha, hb, "ONLYB"), 1);
    EXPECT_EQ(rfs_qtxfind(cha, hb, "MENU"), 0);
    qtx_hdr remote, local;
    EXPECT_GE(rfs_qtxinfo(cha, ha, "MENU", &remote), 0);
    EXPECT_GE(qtx_gethdr(sa, "MENU", &local), 0);
    EXPECT_EQ(memcmp(&remote, &local, sizeof local), 0);
    EXPECT_EQ(rfs_qtxinfo(cha, hb, "MENU", &remote), -E_NOINDEX);
    EXPECT_EQ(std::string(err_get().name), "MENU");
    clrerr();

    // A remote load equals the local one, and holds the index use count
    // only while it loads.
    prg_obj l;
    fresh(l);
    ASSERT_EQ(qtx_load(sa, "MENU", &l), 0);
    prg_obj *got = nullptr;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(rfs_qtxload(cha, ha, pool, "MENU", &got), 0) << err_get().name;
    rfstest::expect_same_object(l, *got);
    EXPECT_EQ(prg_ist(got, 0)->line, 1); // the archived header's line count
    EXPECT_EQ(ind_getuse(qtx_tab[sa].ind, ind_lookup(qtx_tab[sa].ind, "MENU")), 0);
    got = nullptr;
    EXPECT_EQ(rfs_qtxload(cha, ha, pool, "NONE", &got), -E_NOINDEX);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(rfs_qtxindex(cha, ha), 0); // the channel is still in step
    prg_free(&l);
    kvg_free(pool);
    // The server's archive handles end with it.
    rfs_qtxent list[256] = {};
    EXPECT_EQ(rfs_qtxlist(list), 3);
    EXPECT_EQ(kvf_disconn(self().c_str()), 0);
    EXPECT_EQ(rfs_qtxlist(list), 1);
    int ch2 = 0;
    EXPECT_GT(rfs_qtxopen(&b, &ch2), 0); // opened again on a new server
    EXPECT_EQ(rfs_qtxname(ch2, rfs_qtxopen(&b, &ch2), "ONLYB"), 1);
    kvf_disconn(self().c_str());
}
