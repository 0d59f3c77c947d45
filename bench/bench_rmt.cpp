// A call between two engines (Calliu into the remote engine opened by
// Opkvld over loopback TCP) beside a bare loopback TCP round trip of the
// same bytes, in the same run.
//
// The engines are the korval of this build running a compiled MENU: the
// calling one in batch, the called one started per connection by a small
// listener of this benchmark that answers the launcher's opening exchange
// (opening byte, user buffer, process id) and executes korval on the
// socket, as the launcher does.  The time of one call is the difference
// between a run making K calls and a run making none, divided by K.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr int CALLS = 2000;

const char *MENU = R"(If kvlusr = "REMOTE" Then
  Execws
  End
Endif
Integer I, N, K
K = val(getenv$("KVL_BENCH_CALLS"))
Opkvld getenv$("KVL_BENCH_HOST") With "APPL", "", "REMOTE", "pw" Using [RE]
N = 1
For I = 1 To K
  Calliu "x.CALLS:NOP" With N Using [RE]
Next I
Opkvld Using [RE]
End
)";

const char *CALLS_SRC = "End\nSubprog NOP(A)\nVariable Integer A\nA = A + 1\nReturn\n";

bool readn(int fd, void *buf, size_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t k = read(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool writen(int fd, const void *buf, size_t n)
{
    auto *p = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

int listen_any(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        std::abort();
    *port = ntohs(a.sin_port);
    return s;
}

struct install {
    std::string root;
    int lsock = -1, port = 0;
    std::thread acceptor;

    install()
    {
        char tmpl[] = "/tmp/kvlbench_rmt_XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        root = tmpl;
        std::system(("cp -r " KVL_SOURCE_DIR "/kvldir/lan " + root + "/").c_str());
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        for (const char *d : {"/tmp", "/APPL", "/APPL/TRT", "/APPL/MCHTRA"})
            mkdir((root + d).c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
        compile("CALLS", CALLS_SRC);
        compile("MENU", MENU);
        setenv("KVLDIR", root.c_str(), 1);
        lsock = listen_any(&port);
        acceptor = std::thread([this] { serve(); });
        acceptor.detach();
    }
    ~install() { std::system(("rm -rf " + root).c_str()); }

    void compile(const std::string &name, const std::string &src)
    {
        std::ofstream(root + "/APPL/TRT/" + name + ".src") << "#<KvlTL>@(#)%I% bench\n" << src;
        std::string cmd = "cd " + root + " && KVLDIR=" + root + " " KVL_TRTBUILD " APPL " + name + " > /dev/null";
        if (std::system(cmd.c_str()) != 0)
            std::abort();
    }

    // The launcher's part for each connection: opening byte, user buffer
    // (a total-length byte and its bytes), then the process id, and the
    // engine on the socket.
    void serve()
    {
        for (;;) {
            int c = accept(lsock, nullptr, nullptr);
            if (c < 0)
                continue;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            uint8_t open = 0, n = 0, buf[256];
            if (!readn(c, &open, 1) || !readn(c, &n, 1) || !readn(c, buf, n)) {
                close(c);
                continue;
            }
            pid_t pid = fork();
            if (pid == 0) {
                uint32_t me = uint32_t(getpid());
                uint8_t b[4] = {uint8_t(me >> 24), uint8_t(me >> 16), uint8_t(me >> 8), uint8_t(me)};
                writen(c, b, 4);
                dup2(c, 0);
                dup2(c, 1);
                close(c);
                close(lsock);
                if (chdir(root.c_str()) != 0)
                    _exit(99);
                execl(KVL_KORVAL, "korval", static_cast<char *>(nullptr));
                _exit(98);
            }
            close(c);
            // Reaps the engines of earlier connections.
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
    }

    // Seconds of one run of the calling engine making k calls.
    double run(int k)
    {
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            if (chdir(root.c_str()) != 0)
                _exit(99);
            setenv("KVL_BENCH_CALLS", std::to_string(k).c_str(), 1);
            setenv("KVL_BENCH_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
            execl(KVL_KORVAL, "korval", "-a", "-b", "APPL", static_cast<char *>(nullptr));
            _exit(98);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::fprintf(stderr, "bench_rmt: the calling engine ended with %d\n", st);
            std::abort();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

install &inst()
{
    static install i;
    return i;
}

void BM_OpkvldCall(benchmark::State &state)
{
    install &in = inst();
    for (auto _ : state) {
        double base = in.run(0);
        double full = in.run(CALLS);
        state.SetIterationTime((full - base) / CALLS);
    }
}
BENCHMARK(BM_OpkvldCall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// The same bytes over a bare loopback TCP connection: the call (event,
// descriptor block, value block of one integer) one way, the answer
// (status frame, result record, output block, field request) back.
void BM_BareTcpRoundTrip(benchmark::State &state)
{
    const size_t text = std::strlen("x.CALLS:NOP");
    const size_t request = (3 + 2 + 2 + 6 + 4 + text) + (4 + 2 + 8) + (4 + 2 + 6);
    const size_t answer = (3 + 2 + 6 + 2 + 2 + 4 + 1 + 4) + (4 + 2) + (4 + 2 + 4 + 6) + (3 + 2 + 6);
    int port = 0;
    int l = listen_any(&port);
    std::thread server([&] {
        int c = accept(l, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t buf[256] = {};
        while (readn(c, buf, request) && writen(c, buf, answer)) {
        }
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        std::abort();
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t buf[256] = {};
    for (auto _ : state) {
        writen(s, buf, request);
        readn(s, buf, answer);
    }
    close(s);
    server.join();
    close(l);
}
BENCHMARK(BM_BareTcpRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace
