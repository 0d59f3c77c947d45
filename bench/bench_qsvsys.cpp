// The server side measured through qsvsys: a read-next round trip through
// the real request loop, interpreter and driver, against a bare channel
// round trip carrying the same bytes (the ratio is the interpreter's and the
// driver's cost); and qsvsys started to its first answered request, against
// fork and exec of /bin/true in the same run.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "runtime/fdio.h"
#include "runtime/mem.h"
#include "runtime/val.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr int REQ = 17;          // data bytes of a read-next request
constexpr int REP = 1 + 255 + 4; // its reply: status, one field, the long

// The descriptors are the parent's ends: `to` feeds the child's standard input and `from` drains
// its standard output.
struct Proc {
    pid_t pid = -1;
    int to = -1, from = -1;
};

// Pipe a carries requests to the child and pipe b brings its replies back. The caller must pass
// the result to finish, which closes both ends and reaps the child.
Proc spawn(const char *path, char *const argv[])
{
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0)
        abort();
    Proc p;
    p.pid = fork();
    if (p.pid == 0) {
        dup2(a[0], 0);
        dup2(b[1], 1);
        // The originals must go once they are duplicated. A child still holding a[1] would keep
        // its own input open and never see end of file.
        for (int fd : {a[0], a[1], b[0], b[1]})
            close(fd);
        execv(path, argv);
        // Reached only if execv fails; _exit keeps the child from flushing stdio buffers or
        // running exit handlers copied from the parent.
        _exit(127);
    }
    // With the parent's copy of b[1] closed, a read on p.from ends when the child exits instead of
    // blocking.
    close(a[0]);
    close(b[1]);
    p.to = a[1];
    p.from = b[0];
    return p;
}

// The pipes are closed before the wait, so a child still reading its input gets end of file and
// the wait cannot hang on it.
void finish(Proc &p)
{
    close(p.to);
    close(p.from);
    int st;
    waitpid(p.pid, &st, 0);
}

bool read_all(int fd, void *buf, size_t n) { return fd_readn(fd, buf, n) == 1; }

bool put(int fd, const bytes &b) { return fd_writen(fd, b.data(), b.size()) == 0; }

// Two big-endian lengths precede the text, the outer one counting the inner one's two bytes as
// well. "seq 1 100000" has 12 characters and starts 0, 14, 0, 12; an empty string is 0, 2, 0, 0.
bytes cstr(const std::string &s)
{
    bytes b = {uint8_t((s.size() + 2) >> 8), uint8_t(s.size() + 2), uint8_t(s.size() >> 8),
               uint8_t(s.size())};
    for (char c : s)
        b.push_back(uint8_t(c));
    return b;
}

// Puts a three-byte header before the data: h, then the data length, high byte first. The length
// has 16 bits, so d must stay below 65536 bytes.
bytes frame(int h, const bytes &d)
{
    bytes f = {uint8_t(h), uint8_t(d.size() >> 8), uint8_t(d.size())};
    for (uint8_t x : d)
        f.push_back(x);
    return f;
}

// The 14 data bytes make the header 0, 0, 14. The last seven have the layout cstr gives "APP": 0,
// 5, 0, 3 and the letters.
const bytes CONNECT = frame(0, {3, 1, 1, 0, 0, 0, 0, 0, 5, 0, 3, 'A', 'P', 'P'});

// Only the seventh data byte varies: mode 0 fetches the first record and is also used to start
// again, mode 2 fetches the following ones.
bytes read_req(int mode)
{
    bytes d = {3, 1, 0, 0, 0, 0, uint8_t(mode), 0, 0, 0, 0, 0, 2, 0, 0};
    return frame(1, d);
}

// The bare channel: a served frame answered with REP raw bytes.
void BM_bare_channel_roundtrip(benchmark::State &st)
{
    inicom("bench", nullptr);
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        // The child drops the parent's ends, so that it does not keep its own input pipe open.
        close(a[1]);
        close(b[0]);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        com_new(50, -1, pool, XP_PIPE, b[1], a[0], b[1], a[0], 0, nullptr);
        uint8_t buf[1600], rep[REP] = {};
        for (;;) {
            int h, len;
            // Message 9 is the parent's signal to stop; a failed receive ends the child too.
            if (com_rcvmsg(50, &h, &len, buf, sizeof buf) < 0 || h == 9)
                _exit(0);
            com_snd(50, rep, REP);
        }
    }
    close(a[0]);
    close(b[1]);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    com_new(1, com_key(3, 1), pool, XP_PIPE, a[1], b[0], a[1], b[0], 0, nullptr);
    uint8_t req[REQ] = {3, 1}, rep[REP];
    for (auto _ : st) {
        com_send(1, 1, req, REQ);
        if (com_rcv(1, rep, REP) < 0)
            st.SkipWithError("short reply");
    }
    com_send(1, 9, nullptr, 0);
    com_free(1);
    close(a[1]);
    close(b[0]);
    waitpid(pid, nullptr, 0);
}

void BM_qsvsys_read_next(benchmark::State &st)
{
    char *argv[] = {const_cast<char *>(QSVSYS_BIN), nullptr};
    Proc p = spawn(QSVSYS_BIN, argv);
    uint8_t rep[REP];
    put(p.to, CONNECT);
    read_all(p.from, rep, 1);
    bytes open = {3, 2, 0};
    for (const bytes &s : {cstr("seq 1 100000"), cstr(""), cstr("")})
        open.insert(open.end(), s.begin(), s.end());
    bytes tail = {0, 1, 0, 0, 0, 0, 255};
    open.insert(open.end(), tail.begin(), tail.end());
    // The header counts only the 34 bytes of open (3 + 16 + 4 + 4 + 7). The 36 bytes of fld follow
    // the frame without a header of their own.
    bytes f = frame(0, open);
    bytes fld(36, 0);
    fld[10] = K_STR8 >> 8, fld[11] = K_STR8 & 0xFF, fld[13] = 1, fld[18] = 'N', fld[31] = 255;
    f.insert(f.end(), fld.begin(), fld.end());
    put(p.to, f);
    read_all(p.from, rep, 2);
    const bytes next = read_req(2), first = read_req(0);
    // The first record is fetched before timing starts, so the loop begins with a plain read-next.
    put(p.to, first);
    read_all(p.from, rep, REP);
    for (auto _ : st) {
        put(p.to, next);
        // The status must be read alone, because the other 259 bytes come only when it is 0.
        // Waiting for them after any other status would block.
        if (!read_all(p.from, rep, 1))
            st.SkipWithError("no reply");
        if (rep[0] == 0) {
            read_all(p.from, rep + 1, REP - 1);
        } else { // the end: start again
            st.PauseTiming();
            put(p.to, first);
            read_all(p.from, rep, REP);
            st.ResumeTiming();
        }
    }
    // The reply is taken before finish closes the pipes, so the server can still write it.
    put(p.to, frame(0, {3, 8}));
    read_all(p.from, rep, 1);
    finish(p);
}

// Each iteration starts a new server and times it up to the status byte of the connect reply;
// ending and reaping it fall in the paused part.
void BM_qsvsys_start_to_first_answer(benchmark::State &st)
{
    char *argv[] = {const_cast<char *>(QSVSYS_BIN), nullptr};
    const bytes end = frame(0, {3, 8});
    for (auto _ : st) {
        Proc p = spawn(QSVSYS_BIN, argv);
        uint8_t s;
        put(p.to, CONNECT);
        if (!read_all(p.from, &s, 1) || s != 0)
            st.SkipWithError("no answer");
        st.PauseTiming();
        put(p.to, end);
        read_all(p.from, &s, 1);
        finish(p);
        st.ResumeTiming();
    }
}

// Uses the same spawn as the server benchmarks, so the pipe set-up is in both figures; here the
// wait for the child's exit is timed too.
void BM_fork_exec_true(benchmark::State &st)
{
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    for (auto _ : st) {
        Proc p = spawn("/bin/true", argv);
        finish(p);
    }
}

} // namespace

BENCHMARK(BM_bare_channel_roundtrip);
BENCHMARK(BM_qsvsys_read_next);
BENCHMARK(BM_qsvsys_start_to_first_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fork_exec_true)->Unit(benchmark::kMicrosecond);
