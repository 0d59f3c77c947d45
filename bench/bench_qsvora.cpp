// The relational server over pipes, side by side with its floors, in one
// run:
//   BareRoundTrip      one byte each way between two processes (the floor
//                      of any request over pipes);
//   QsvoraNoop         a table request that reaches the driver and touches
//                      no database (protocol, dispatch, reply);
//   QsvoraExists       the existence test: a request, a dictionary lookup
//                      by name in the database file, the reply;
//   EmbeddedPointRead  a read by unique key through the client interface
//                      in this process (prepared once, bound, executed);
//   OpenChannel        fork, exec qsvora, connect, end: opening a local
//                      channel, against ForkExecFloor (fork, exec /bin/true).
// The row read by key through qsvora needs the statement builders, which
// are not built yet; QsvoraExists stands for it.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "servers/oracle/dbc.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string &root()
{
    static std::string r = [] {
        char tmpl[] = "/tmp/kvlbench_XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("KVLDIR", d.c_str(), 1);
        setenv("ORACLE_SID", "BENCH", 1);
        setenv("KVLTRA", "", 1);
        setenv("KVLLOG", "", 1);
        std::string cmd = "cp -r '" KVL_SOURCE_DIR "/kvldir/lan' '" + d + "/' && printf '0:.\\n' > '" + d +
                          "/kvlvolumes' && mkdir -p '" + d + "/FOL' && touch '" + d + "/FOL/.users'";
        if (std::system(cmd.c_str()) != 0) abort();
        static char rm[600];
        std::snprintf(rm, sizeof rm, "rm -rf '%s'", d.c_str());
        std::atexit([] {
            if (std::system(rm) != 0) std::fputs("bench_qsvora: temporary root left behind\n", stderr);
        });
        return d;
    }();
    return r;
}

std::string qsvora()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) abort();
    self[n] = 0;
    std::string d = self;
    return d.substr(0, d.rfind('/')) + "/../servers/oracle/qsvora";
}

bool read_all(int fd, void *buf, size_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        ssize_t k = read(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

struct Server {
    pid_t pid = -1;
    int to = -1, from = -1;
};

Server spawn(const char *prog)
{
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) abort();
    Server s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(a[0], 0);
        dup2(b[1], 1);
        close(a[1]);
        close(b[0]);
        execl(prog, prog, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(a[0]);
    close(b[1]);
    s.to = a[1];
    s.from = b[0];
    return s;
}

void frame(const Server &s, int handle, const bytes &data)
{
    bytes f = {uint8_t(handle), uint8_t(data.size() >> 8), uint8_t(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    if (write(s.to, f.data(), f.size()) != ssize_t(f.size())) abort();
}

bytes counted(const char *t)
{
    size_t n = std::strlen(t);
    bytes b(4 + n);
    b[0] = uint8_t((n + 2) >> 8);
    b[1] = uint8_t(n + 2);
    b[2] = uint8_t(n >> 8);
    b[3] = uint8_t(n);
    std::memcpy(b.data() + 4, t, n);
    return b;
}

uint8_t status(const Server &s)
{
    uint8_t c = 0xFF;
    if (!read_all(s.from, &c, 1)) abort();
    return c;
}

void finish(Server &s)
{
    frame(s, 0, {2, 8});
    status(s);
    close(s.to);
    close(s.from);
    int st;
    waitpid(s.pid, &st, 0);
}

// A connected server with the table FOL.ITEM (10 000 rows) and one handle.
Server ready(int *handle)
{
    root();
    std::string prog = qsvora();
    Server s = spawn(prog.c_str());
    bytes c = {2, 1, 1, 0, 0, 0, 0};
    bytes t = counted("FOL");
    c.insert(c.end(), t.begin(), t.end());
    frame(s, 0, c);
    if (status(s) != 0) abort();
    // The table, filled once per run through the file itself.
    dbc_env *env;
    dbc_err *err;
    dbc_svc *svc;
    dbc_envinit(&env);
    dbc_errnew(env, &err);
    if (dbc_logon(env, err, &svc, "FOL", 3, "", 0, "", 0) != DBC_OK) abort();
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *ddl = "Create table FOL.ITEM (CODE_0 varchar2(10), QTY_0 number(10))";
    dbc_prepare(st, err, ddl, int(std::strlen(ddl)));
    if (dbc_execute(svc, st, err, 1, DBC_DEFAULT) == DBC_OK) {
        const char *ix = "Create unique index FOL.ITEM_KEY on FOL.ITEM (CODE_0)";
        dbc_prepare(st, err, ix, int(std::strlen(ix)));
        dbc_execute(svc, st, err, 1, DBC_DEFAULT);
        const char *ins = "Insert into FOL.ITEM values (:1, :2)";
        dbc_prepare(st, err, ins, int(std::strlen(ins)));
        char code[16];
        int32_t q;
        dbc_bindpos(st, err, 1, code, 16, DBT_STR, 0, 0);
        dbc_bindpos(st, err, 2, &q, 4, DBT_INT, 0, 0);
        for (q = 0; q < 10000; q++) {
            std::snprintf(code, sizeof code, "K%07d", int(q));
            dbc_execute(svc, st, err, 1, DBC_DEFAULT);
        }
        dbc_commit(svc, err);
    }
    dbc_stmtfree(st);
    dbc_logoff(svc, err);
    dbc_errfree(err);
    dbc_envfree(env);
    // Open it: one field record per column.
    bytes o = {2, 2, 0};
    for (const char *x : {"FOL.ITEM", "ITM", ""}) {
        bytes b = counted(x);
        o.insert(o.end(), b.begin(), b.end());
    }
    bytes tail = {0, 2, 0, 0, 0, 0, 15};
    o.insert(o.end(), tail.begin(), tail.end());
    uint8_t f[72] = {};
    f[10] = 0x01;
    f[11] = 0x72;
    f[13] = 1;
    std::memcpy(f + 18, "CODE", 4);
    f[31] = 10;
    f[36 + 7] = 11;
    f[36 + 10] = 0x01;
    f[36 + 11] = 0x2E;
    f[36 + 13] = 1;
    std::memcpy(f + 36 + 18, "QTY", 3);
    bytes fr = {0, uint8_t(o.size() >> 8), uint8_t(o.size())};
    fr.insert(fr.end(), o.begin(), o.end());
    fr.insert(fr.end(), f, f + 72);
    if (write(s.to, fr.data(), fr.size()) != ssize_t(fr.size())) abort();
    uint8_t rep[2];
    if (!read_all(s.from, rep, 2) || rep[0] != 0) abort();
    *handle = rep[1];
    return s;
}

void BareRoundTrip(benchmark::State &state)
{
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(a[1]);
        close(b[0]);
        char c;
        while (read(a[0], &c, 1) == 1)
            if (write(b[1], &c, 1) != 1) break;
        _exit(0);
    }
    close(a[0]);
    close(b[1]);
    char c = 'x';
    for (auto _ : state) {
        if (write(a[1], &c, 1) != 1 || read(b[0], &c, 1) != 1) abort();
    }
    close(a[1]);
    close(b[0]);
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BareRoundTrip);

void QsvoraNoop(benchmark::State &state)
{
    int h;
    Server s = ready(&h);
    for (auto _ : state) {
        frame(s, h, {2, 6});
        if (status(s) != 0) abort();
    }
    finish(s);
}
BENCHMARK(QsvoraNoop);

void QsvoraExists(benchmark::State &state)
{
    int h;
    Server s = ready(&h);
    bytes q = {2, 7};
    for (const char *x : {"FOL.ITEM", ""}) {
        bytes b = counted(x);
        q.insert(q.end(), b.begin(), b.end());
    }
    for (auto _ : state) {
        frame(s, 0, q);
        if (status(s) != 7) abort();
    }
    finish(s);
}
BENCHMARK(QsvoraExists);

void EmbeddedPointRead(benchmark::State &state)
{
    int h;
    Server s = ready(&h);
    finish(s);
    dbc_env *env;
    dbc_err *err;
    dbc_svc *svc;
    dbc_envinit(&env);
    dbc_errnew(env, &err);
    if (dbc_logon(env, err, &svc, "FOL", 3, "", 0, "", 0) != DBC_OK) abort();
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *sel = "Select ITM_.Rowid,ITM_.* from FOL.ITEM ITM_ Where ITM_.CODE_0 = :1";
    dbc_prepare(st, err, sel, int(std::strlen(sel)));
    char code[16], out[11];
    int32_t q = 0;
    dbc_rowid *rid;
    dbc_rowidnew(env, &rid);
    dbc_bindpos(st, err, 1, code, 16, DBT_STR, 0, 0);
    dbc_definepos(st, err, 1, &rid, sizeof rid, DBT_ROWID, nullptr, nullptr, nullptr, 0);
    dbc_definepos(st, err, 2, out, 11, DBT_STR, nullptr, nullptr, nullptr, 0);
    dbc_definepos(st, err, 3, &q, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    int k = 0;
    for (auto _ : state) {
        std::snprintf(code, sizeof code, "K%07d", k++ % 10000);
        if (dbc_execute(svc, st, err, 1, DBC_DEFAULT) != DBC_OK) abort();
    }
    dbc_rowidfree(rid);
    dbc_stmtfree(st);
    dbc_logoff(svc, err);
    dbc_errfree(err);
    dbc_envfree(env);
}
BENCHMARK(EmbeddedPointRead);

void OpenChannel(benchmark::State &state)
{
    root();
    std::string prog = qsvora();
    bytes c = {2, 1, 1, 0, 0, 0, 0};
    bytes t = counted("FOL");
    c.insert(c.end(), t.begin(), t.end());
    for (auto _ : state) {
        Server s = spawn(prog.c_str());
        frame(s, 0, c);
        if (status(s) != 0) abort();
        finish(s);
    }
    state.SetLabel("fork, exec, connect, end");
}
BENCHMARK(OpenChannel)->Unit(benchmark::kMillisecond)->Iterations(50);

void ForkExecFloor(benchmark::State &state)
{
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "true", static_cast<char *>(nullptr));
            _exit(127);
        }
        waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(ForkExecFloor)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
