// Request/reply round trips over a pipe channel (a frame out, a bulk block
// back) against a bare ping-pong of the same bytes over two pipes; the
// ratio of the two is the channel layer's overhead.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "runtime/mem.h"

namespace {

struct Child {
    pid_t pid;
    int rfd, wfd; // this side's read and write ends
};

// Two pipes and a child that runs serve(read end, write end).
template <typename Serve> Child start(Serve serve)
{
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(a[1]);
        close(b[0]);
        _exit(serve(a[0], b[1]));
    }
    close(a[0]);
    close(b[1]);
    return {pid, b[0], a[1]};
}

void stop(Child &c)
{
    close(c.wfd);
    close(c.rfd);
    int st;
    waitpid(c.pid, &st, 0);
}

bool read_all(int fd, void *buf, size_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

void BM_chan_roundtrip(benchmark::State &st)
{
    int n = int(st.range(0));
    inicom("bench", nullptr);
    Child c = start([](int in, int out) {
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        com_new(50, -1, pool, XP_PIPE, out, in, out, in, 0, nullptr);
        std::vector<uint8_t> buf(COM_FRAMEMAX + 1);
        for (;;) {
            int h, len;
            if (com_rcvmsg(50, &h, &len, buf.data(), int(buf.size())) < 0 || h == 9)
                return 0;
            com_sndblk(50, buf.data(), len);
        }
    });
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    int ch = 1;
    com_new(ch, com_key(3, 1), pool, XP_PIPE, c.wfd, c.rfd, c.wfd, c.rfd, 0, nullptr);
    std::vector<uint8_t> req(size_t(n), 0x5A), rep(size_t(n) + 1);
    for (auto _ : st) {
        com_send(ch, 1, req.data(), n);
        if (com_rcvblk(ch, rep.data(), n) != n)
            st.SkipWithError("short reply");
    }
    com_send(ch, 9, nullptr, 0);
    com_free(ch);
    stop(c);
    st.SetBytesProcessed(int64_t(st.iterations()) * n * 2);
}

// The same bytes each way, one write and one exact read per message.
void BM_pipe_pingpong(benchmark::State &st)
{
    int n = int(st.range(0));
    Child c = start([n](int in, int out) {
        std::vector<uint8_t> buf(size_t(n) + 5);
        for (;;) {
            if (!read_all(in, buf.data(), size_t(n) + 3))
                return 0;
            if (write(out, buf.data(), size_t(n) + 5) < 0)
                return 1;
        }
    });
    std::vector<uint8_t> req(size_t(n) + 3, 0x5A), rep(size_t(n) + 5);
    for (auto _ : st) {
        if (write(c.wfd, req.data(), req.size()) < 0 || !read_all(c.rfd, rep.data(), rep.size()))
            st.SkipWithError("pipe failed");
    }
    stop(c);
    st.SetBytesProcessed(int64_t(st.iterations()) * n * 2);
}

} // namespace

BENCHMARK(BM_chan_roundtrip)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_pipe_pingpong)->Arg(16)->Arg(1024)->Arg(16384);
