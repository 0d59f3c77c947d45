// The remote table on an in-process channel: each case puts a frame (and
// what follows it on the channel) before the table and looks at what it
// answered, the level it recorded and the trap list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "engine/ui/rmt.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

using bytes = std::vector<uint8_t>;

int no_step() { return 0; }

struct served {
    int ch = 0;
    served()
    {
        static bool started = [] {
            Ini_malloc(4096, 2);
            inicom("rpc", nullptr);
            return true;
        }();
        (void)started;
        com_open("#", 7, no_step, &ch);
        rpc_initab();
        trap_begin();
    }
    ~served()
    {
        trap_end();
        com_free(ch);
    }
    cbuf *at(int which) { return cbuf_at(int(com_desc(ch)->ctx[which])); }
    // Runs one frame with what follows it; the result of rpc_frame.
    int frame(const bytes &data, const bytes &after = {}, int end = RPC_NDGIST)
    {
        if (!after.empty())
            w_cbuf(com_desc(ch)->ctx[CX_REQIN], after.data(), int(after.size()));
        return rpc_frame(ch, 0, data.data(), int(data.size()), end, rpc_table());
    }
    bytes answer()
    {
        cbuf *b = at(CX_REPOUT);
        bytes out(size_t(b ? b->held : 0));
        if (!out.empty())
            cbuf_read(b, out.data(), int(out.size()));
        return out;
    }
};

bytes counted(const std::string &s)
{
    bytes b{uint8_t((s.size() + 2) >> 8), uint8_t(s.size() + 2), uint8_t(s.size() >> 8), uint8_t(s.size())};
    for (char c : s)
        b.push_back(uint8_t(c));
    return b;
}

bytes box(int kind, int deflt)
{
    bytes b{14, 1, 8, uint8_t(kind + 8), uint8_t(deflt)};
    for (const char *t : {"text", "title"}) {
        bytes c = counted(t);
        b.insert(b.end(), c.begin(), c.end());
    }
    b.push_back(0);
    return b;
}

// The event answering a box: the integer value, no further values, the
// length 2 and code 1 (+ 1024).
bytes box_event(int value) { return {0x2E, 0, 0, 0, 0, uint8_t(value), 0, 0, 2, 4, 1}; }

TEST(RemoteTable, MessageBoxesAnsweredAsTheirDefault)
{
    struct {
        const char *id;
        int kind, deflt, answer;
    } cases[] = {
        {"error", 2, 1, 5},      {"information", 6, 1, 5}, {"end", 7, 1, 5},        {"warning-1", 3, 1, 5},
        {"warning-2", 3, 2, 1},  {"question-1", 4, 1, 4},  {"question-2", 4, 2, 3},
    };
    for (auto &c : cases) {
        served s;
        EXPECT_EQ(s.frame(box(c.kind, c.deflt)), 0) << c.id;
        EXPECT_EQ(s.answer(), box_event(c.answer)) << c.id;
    }
}

TEST(RemoteTable, AnswersAndEndStates)
{
    served s;
    // The window state change: status 1, once.
    EXPECT_EQ(s.frame({14, 60, 1, 0, 0, 0, 0, 0, '9'}), 0);
    EXPECT_EQ(s.answer(), (bytes{1}));
    // A poll: nothing pending.
    EXPECT_EQ(s.frame({17, 5}), 0);
    EXPECT_EQ(s.answer(), (bytes{0}));
    // The identification lines: the level of "Protocol=" 0x01 "150065".
    std::string lines = "UIAction=\x01SetTechnoVers\nId=\x01" "7\nProtocol=\x01" "150065\n";
    bytes after{0, 0, 0, 0, uint8_t(lines.size())};
    after.insert(after.end(), lines.begin(), lines.end());
    after.resize(after.size() + 5, 0); // the empty block
    EXPECT_EQ(s.frame({18, 12}, after), 0);
    EXPECT_EQ(s.answer(), (bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(com_level(s.ch), 65);
    // A long block after 14/1/87 is read and dropped: the next frame is
    // served from the right place.
    EXPECT_EQ(s.frame({14, 1, 87, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 3, 'a', 'b', 'c'}), 0);
    EXPECT_EQ(s.answer(), bytes{});
    // A request no state takes, and the end of session, end their frame.
    EXPECT_EQ(s.frame({14, 99, 1, 2, 3}), 0);
    EXPECT_EQ(s.frame({14, 21, 3}), 0);
    EXPECT_EQ(s.frame({14, 21, 3}, {}, RPC_ENDSESS), 1);
    // The field request leaves the end state NDGIST.
    EXPECT_EQ(s.frame({14, 30, 0, 0, 0, 0, 0, 0}), 1);
    EXPECT_EQ(s.answer(), bytes{});
}

TEST(RemoteTable, CallStatusesFillTheTrapList)
{
    served s;
    com_setlevel(s.ch, 66);
    auto status = [](int err, const std::string &prog, const std::string &msg) {
        bytes b{19, 1, 1, 0, 0, 0, 0, 0, uint8_t(err >> 8), uint8_t(err), 0, 4};
        bytes p = counted(prog), m = counted(msg);
        b.insert(b.end(), p.begin(), p.end());
        b.push_back(err ? 1 : 0);
        b.insert(b.end(), m.begin(), m.end());
        return b;
    };
    EXPECT_EQ(s.frame(status(0, "", ""), {}, RPC_CALLST), 1);
    EXPECT_EQ(trap_count(), 0);
    EXPECT_EQ(s.frame(status(39, "CALLS", "NOSUCH : no label"), {}, RPC_CALLST), 1);
    EXPECT_EQ(s.frame(status(10, "", "kind"), {}, RPC_CALLST), 1);
    ASSERT_EQ(trap_count(), 2);
    char16_t text[256];
    EXPECT_EQ(lst_totext(text, 256), 2);
    EXPECT_EQ(std::u16string(text), u"CALLS (39):\nNOSUCH : no label\n(10):\nkind\n");
    // A pair that no longer fits is passed over.
    EXPECT_EQ(lst_totext(text, 31), 2);
    EXPECT_EQ(std::u16string(text), u"CALLS (39):\nNOSUCH : no label\n");
    EXPECT_EQ(trap_error(), -E_RMTERR);
    clrerr();
}

// 17/10 starts the listener in its port-announcing mode (here a stand-in
// named kvld first on PATH) and answers the port it announces; a listener
// that cannot be started answers the length 0.
TEST(RemoteTable, FileServerPortRelayed)
{
    char tmpl[] = "/tmp/kvltest_rpc_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    std::ofstream(dir + "/kvld") << "#!/bin/sh\n[ \"$1\" = -o ] || exit 1\nfd=${2#*:}\n"
                                 << "printf '\\002\\037\\220' >&$fd\n";
    chmod((dir + "/kvld").c_str(), 0755);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir + ":" + path).c_str(), 1);
    {
        served s;
        EXPECT_EQ(s.frame({17, 10}), 0);
        EXPECT_EQ(s.answer(), (bytes{2, 0x1F, 0x90}));
    }
    setenv("PATH", dir.c_str(), 1);
    std::remove((dir + "/kvld").c_str());
    {
        served s;
        EXPECT_EQ(s.frame({17, 10}), 0);
        EXPECT_EQ(s.answer(), (bytes{0}));
    }
    setenv("PATH", path.c_str(), 1);
    std::system(("rm -rf " + dir).c_str());
}

// With the real listener and file server: the port answered is the one
// the file server listens on, and it takes the client's connection.
TEST(RemoteTable, FileServerStartedThroughTheListener)
{
    const char *b = std::getenv("KVL_BUILD_DIR");
    std::string build = b ? b : ".";
    char tmpl[] = "/tmp/kvltest_rpcfs_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    for (const char *prog : {"tools/kvld/kvld", "servers/qsvfsq/qsvfsq"}) {
        std::string name = std::strrchr(prog, '/') + 1;
        ASSERT_EQ(std::system(("cp '" + build + "/" + prog + "' '" + dir + "/" + name + "'").c_str()), 0) << prog;
    }
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir.c_str(), 1);
    setenv("KVLCLIENT", "127.0.0.1", 1);
    bytes got;
    {
        served s;
        EXPECT_EQ(s.frame({17, 10}), 0);
        got = s.answer();
    }
    setenv("PATH", path.c_str(), 1);
    unsetenv("KVLCLIENT");
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0] + 1u, got.size());
    int port = (got[1] << 8) | got[2];
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << port;
    close(c);
    // The file server ends with its one connection; one still running
    // after a while is stopped by its process id.
    std::string exe = dir + "/qsvfsq";
    for (int i = 0; i < 100; i++) {
        bool running = false;
        for (const auto &e : std::filesystem::directory_iterator("/proc")) {
            std::string pid = e.path().filename();
            char link[4096];
            ssize_t n = readlink((e.path().string() + "/exe").c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, size_t(n)) == exe) {
                running = true;
                if (i == 99)
                    kill(std::atoi(pid.c_str()), SIGKILL);
            }
        }
        if (!running)
            break;
        usleep(20000);
    }
    std::system(("rm -rf " + dir).c_str());
}

} // namespace
