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
//   QsvoraScan/N       every row of an N-row table in key order through
//                      qsvora (a key-range read, then next until the end),
//                      against SqliteScan/N: the same SELECT stepped by the
//                      embedded database's own library on the same file;
//   QsvoraRange/N      the middle half of the table by key range, against
//                      SqliteRange/N.  ns_per_row shows whether the cost
//                      per row stays flat from 10 000 to 1 000 000 rows.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "servers/oracle/dbc.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string &root()
{
    // Runs once. The variables are set before any server is spawned, so each child inherits them;
    // an abort follows if any step of the chained command fails.
    static std::string r = [] {
        char tmpl[] = "/tmp/kvlbench_XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("KVLDIR", d.c_str(), 1);
        setenv("ORACLE_SID", "BENCH", 1);
        setenv("KVLTRA", "", 1);
        setenv("KVLLOG", "", 1);
        std::string cmd = "cp -r '" KVL_SOURCE_DIR "/kvldir/lan' '" + d + "/' && printf '0:.\\n' > '" + d +
                          "/kvlvolumes' && mkdir -p '" + d + "/FOL' && touch '" + d + "/FOL/.users'";
        if (std::system(cmd.c_str()) != 0)
            abort();
        static char rm[600];
        std::snprintf(rm, sizeof rm, "rm -rf '%s'", d.c_str());
        std::atexit([] {
            if (std::system(rm) != 0)
                std::fputs("bench_qsvora: temporary root left behind\n", stderr);
        });
        return d;
    }();
    return r;
}

std::string qsvora()
{
    char self[PATH_MAX];
    // Found from the running executable, so the working directory does not matter. readlink()
    // writes no closing zero, hence the byte kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        abort();
    self[n] = 0;
    std::string d = self;
    return d.substr(0, d.rfind('/')) + "/../servers/oracle/qsvora";
}

bool read_all(int fd, void *buf, size_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    // A pipe may hand over fewer bytes than asked, so it reads on until n have come; end of file
    // and errors both give false.
    while (n) {
        ssize_t k = read(fd, p, n);
        if (k <= 0)
            return false;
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
    if (pipe(a) != 0 || pipe(b) != 0)
        abort();
    Server s;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(a[0], 0);
        dup2(b[1], 1);
        // The child must not keep the write end of its own input, or it would never see the end of
        // file when the parent closes it.
        close(a[1]);
        close(b[0]);
        execl(prog, prog, static_cast<char *>(nullptr));
        // _exit() and not exit(): the forked child has inherited the atexit handler of root(),
        // which would delete the directory the parent still uses.
        _exit(127);
    }
    close(a[0]);
    // With this end closed here, a read of the replies returns 0 when the child dies instead of
    // blocking.
    close(b[1]);
    s.to = a[1];
    s.from = b[0];
    return s;
}

void frame(const Server &s, int handle, const bytes &data)
{
    // Header of three bytes: the handle, then the data length with the high byte first, so 300
    // bytes give 1 and 44. The length has 16 bits, so data must stay below 65536 bytes. Header and
    // data leave in one write.
    bytes f = {uint8_t(handle), uint8_t(data.size() >> 8), uint8_t(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    if (write(s.to, f.data(), f.size()) != ssize_t(f.size()))
        abort();
}

bytes counted(const char *t)
{
    size_t n = std::strlen(t);
    // Two lengths precede the text, each high byte first: the text length plus 2, then the text
    // length. FOL becomes 0 5 0 3 F O L, and an empty text 0 2 0 0.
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
    if (!read_all(s.from, &c, 1))
        abort();
    return c;
}

void finish(Server &s)
{
    // The answer is read before the pipes are closed, though its value is ignored; waitpid() then
    // leaves no zombie behind.
    frame(s, 0, {2, 8});
    status(s);
    close(s.to);
    close(s.from);
    int st;
    waitpid(s.pid, &st, 0);
}

// A qsvora connected to the folder FOL.
Server connected()
{
    root();
    Server s = spawn(qsvora().c_str());
    bytes c = {2, 1, 1, 0, 0, 0, 0};
    bytes t = counted("FOL");
    c.insert(c.end(), t.begin(), t.end());
    frame(s, 0, c);
    if (status(s) != 0)
        abort();
    return s;
}

// A connected server with the table FOL.ITEM (10 000 rows) and one handle.
Server ready(int *handle)
{
    Server s = connected();
    // The table, filled once per run through the file itself.
    dbc_env *env;
    dbc_err *err;
    dbc_svc *svc;
    dbc_envinit(&env);
    dbc_errnew(env, &err);
    if (dbc_logon(env, err, &svc, "FOL", 3, "", 0, "", 0) != DBC_OK)
        abort();
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *ddl = "Create table FOL.ITEM (CODE_0 varchar2(10), QTY_0 number(10))";
    dbc_prepare(st, err, ddl, int(std::strlen(ddl)));
    // Creating the table succeeds only the first time; later calls in the same run skip the
    // filling and find the rows there.
    if (dbc_execute(svc, st, err, 1, DBC_DEFAULT) == DBC_OK) {
        const char *ix = "Create unique index FOL.ITEM_KEY on FOL.ITEM (CODE_0)";
        dbc_prepare(st, err, ix, int(std::strlen(ix)));
        dbc_execute(svc, st, err, 1, DBC_DEFAULT);
        const char *ins = "Insert into FOL.ITEM values (:1, :2)";
        dbc_prepare(st, err, ins, int(std::strlen(ins)));
        char code[16];
        int32_t q;
        // The statement is bound once to the addresses of code and q; q is also the loop variable,
        // so each turn needs only a new text in code.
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
    // The last byte is the record length, 15: CODE takes 11 bytes with its closing zero, QTY 4.
    bytes tail = {0, 2, 0, 0, 0, 0, 15};
    o.insert(o.end(), tail.begin(), tail.end());
    // Two records of 36 bytes, one per column, with the name at offset 18. The second holds 11 at
    // offset 7, where QTY starts behind CODE.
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
    // Built by hand and not with frame(), because the length covers only o, here 33 bytes; the 72
    // bytes of field records follow uncounted.
    bytes fr = {0, uint8_t(o.size() >> 8), uint8_t(o.size())};
    fr.insert(fr.end(), o.begin(), o.end());
    fr.insert(fr.end(), f, f + 72);
    if (write(s.to, fr.data(), fr.size()) != ssize_t(fr.size()))
        abort();
    // The reply is a status, 0 for success, and the handle that later table requests put in their
    // frame.
    uint8_t rep[2];
    if (!read_all(s.from, rep, 2) || rep[0] != 0)
        abort();
    *handle = rep[1];
    return s;
}

void BareRoundTrip(benchmark::State &state)
{
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        // The child drops its copy of the write end, so the parent's close(a[1]) gives it end of
        // file, ends its loop and lets waitpid() return.
        close(a[1]);
        close(b[0]);
        char c;
        while (read(a[0], &c, 1) == 1)
            if (write(b[1], &c, 1) != 1)
                break;
        _exit(0);
    }
    close(a[0]);
    close(b[1]);
    char c = 'x';
    for (auto _ : state) {
        if (write(a[1], &c, 1) != 1 || read(b[0], &c, 1) != 1)
            abort();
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
        if (status(s) != 0)
            abort();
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
        // Status 7 is the expected answer here; anything else, 0 included, aborts.
        if (status(s) != 7)
            abort();
    }
    finish(s);
}
BENCHMARK(QsvoraExists);

void EmbeddedPointRead(benchmark::State &state)
{
    int h;
    Server s = ready(&h);
    // The server was only needed to have the table filled; it is gone before the timing starts.
    finish(s);
    dbc_env *env;
    dbc_err *err;
    dbc_svc *svc;
    dbc_envinit(&env);
    dbc_errnew(env, &err);
    if (dbc_logon(env, err, &svc, "FOL", 3, "", 0, "", 0) != DBC_OK)
        abort();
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
        // Walks through K0000000 to K0009999 and starts over, the very keys that ready() inserted;
        // the bound buffer is rewritten in place.
        std::snprintf(code, sizeof code, "K%07d", k++ % 10000);
        if (dbc_execute(svc, st, err, 1, DBC_DEFAULT) != DBC_OK)
            abort();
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
        if (status(s) != 0)
            abort();
        // Ending is part of the timed loop, so the child's exit is measured too.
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

// ---------------------------------------------------------------- scans

// The table FOL.Bn of n rows (A_0 = 0..n-1, B_0 = 2 A_0) with its index
// Bn_A, created through the client interface and filled through the file.
std::string bigtable(int n)
{
    std::string name = "B" + std::to_string(n);
    Server s = connected();
    // Definitions through qsvora (session code 13, one text); an existing
    // table is answered with an error and kept.
    bool fresh = true;
    for (std::string ddl : {"Create table FOL." + name + " (A_0 number(10), B_0 number(10))",
                            "Create index FOL." + name + "_A on FOL." + name + " (A_0)"}) {
        bytes q = {2, 13, 0, 1};
        bytes t = counted(ddl.c_str());
        q.insert(q.end(), t.begin(), t.end());
        // Only the codes 2 and 13 are counted in the frame; the rest of the request follows as
        // bare bytes.
        frame(s, 0, {q.begin(), q.begin() + 2});
        if (write(s.to, q.data() + 2, q.size() - 2) != ssize_t(q.size() - 2))
            abort();
        if (status(s) != 0)
            fresh = false;
        if (!fresh)
            break;
    }
    // qsvora is ended first, so the bulk insert has the database file to itself.
    finish(s);
    if (fresh) {
        sqlite3 *db;
        if (sqlite3_open((root() + "/data/BENCH.db").c_str(), &db) != SQLITE_OK)
            abort();
        // One transaction for all rows; otherwise SQLite would commit each insert on its own,
        // which is far slower.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins;
        // The quotes make FOL.B10000 one table name; unquoted, SQLite would read FOL as a database
        // name.
        std::string q = "INSERT INTO \"FOL." + name + "\" (A_0, B_0) VALUES (?1, ?2)";
        if (sqlite3_prepare_v2(db, q.c_str(), -1, &ins, nullptr) != SQLITE_OK)
            abort();
        for (int i = 0; i < n; i++) {
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_int(ins, 2, 2 * i);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    return name;
}

bytes be32(int32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A connected qsvora with FOL.Bn open on its index; the handle.
Server openbig(const std::string &name, int *handle)
{
    Server s = connected();
    bytes o = {2, 2, 0};
    for (const std::string &x : {"FOL." + name, std::string("BIG"), std::string()}) {
        bytes b = counted(x.c_str());
        o.insert(o.end(), b.begin(), b.end());
    }
    // Unlike in ready(), the third byte is 1, matching the one index record sent below. The record
    // length is 8, two integers of 4 bytes.
    bytes tail = {0, 2, 1, 0, 0, 0, 8};
    o.insert(o.end(), tail.begin(), tail.end());
    // Two column records of 36 bytes, then an index record of 96 that begins with the name of its
    // column, A.
    uint8_t f[72 + 96] = {};
    f[10] = 0x01;
    f[11] = 0x2E;
    f[13] = 1;
    f[18] = 'A';
    f[36 + 7] = 4;
    f[36 + 10] = 0x01;
    f[36 + 11] = 0x2E;
    f[36 + 13] = 1;
    f[36 + 18] = 'B';
    f[72] = 'A';
    f[72 + 14] = 1;
    bytes fr = {0, uint8_t(o.size() >> 8), uint8_t(o.size())};
    fr.insert(fr.end(), o.begin(), o.end());
    fr.insert(fr.end(), f, f + sizeof f);
    if (write(s.to, fr.data(), fr.size()) != ssize_t(fr.size()))
        abort();
    uint8_t rep[2];
    if (!read_all(s.from, rep, 2) || rep[0] != 0)
        abort();
    *handle = rep[1];
    return s;
}

bytes keyimg(int32_t v)
{
    // The leading length, 7, counts what follows it: the type 0x012E that the columns carry too, a
    // zero byte and the value in 4 bytes. The whole image is 9 bytes long.
    bytes k = {0, 7, 1, 0x2E, 0};
    bytes b = be32(v);
    k.insert(k.end(), b.begin(), b.end());
    return k;
}

// Rows of a range read through qsvora: the first by table code 19, the
// others by next on the range cursor.
long qsvrange(const Server &s, int h, const bytes &lo, const bytes &hi, int rows)
{
    // The bounds arrive as finished key images; two zero bytes are an image of length 0, which
    // leaves that side open.
    bytes q = {2, 19, 0, 1, 0, 0, 0};
    q.insert(q.end(), lo.begin(), lo.end());
    q.insert(q.end(), hi.begin(), hi.end());
    bytes tail = {0};
    bytes cnt = be32(rows);
    tail.insert(tail.end(), cnt.begin(), cnt.end());
    q.insert(q.end(), tail.begin(), tail.end());
    bytes o = counted("");
    q.insert(q.end(), o.begin(), o.end());
    const bytes next = [] {
        bytes n = {2, 1, 0, 1, 0, 0, 0x12, 0, 0, 0, 0};
        bytes c = counted("");
        n.insert(n.end(), c.begin(), c.end());
        return n;
    }();
    long n = 0;
    frame(s, h, q);
    uint8_t rep[64];
    for (;;) {
        // A reply in one read of what is there, as the engine's channel
        // reads it (the status alone at the end).
        ssize_t k = read(s.from, rep, sizeof rep);
        if (k <= 0)
            abort();
        // This test comes before the rest is awaited: a closing reply is one byte, and waiting for
        // 13 would block for ever. Statuses 0 to 2 count as a row; an error also ends the loop, so
        // callers compare the row count.
        if (rep[0] > 2)
            break;
        if (k < 13 && !read_all(s.from, rep + k, size_t(13 - k)))
            abort();
        n++;
        // The next request goes out only after the whole reply is read, so a single read does not
        // mix two replies.
        frame(s, h, next);
    }
    return n;
}

long sqlrange(sqlite3_stmt *st, int lo, int hi)
{
    sqlite3_bind_int(st, 1, lo);
    sqlite3_bind_int(st, 2, hi);
    long n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int(st, 1) + sqlite3_column_int(st, 2));
        n++;
    }
    // Without the reset the next call could not bind its bounds, as SQLite refuses to bind a
    // statement that has been stepped and not reset.
    sqlite3_reset(st);
    return n;
}

void rate(benchmark::State &state, long rows)
{
    state.SetItemsProcessed(int64_t(rows) * state.iterations());
    // A rate gives rows per second and the inversion seconds per row: 50000 rows in 0.01 s show as
    // 200 ns.
    state.counters["ns_per_row"] = benchmark::Counter(
        double(rows) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void QsvoraScan(benchmark::State &state)
{
    int n = int(state.range(0)), h;
    std::string name = bigtable(n);
    Server s = openbig(name, &h);
    long rows = 0;
    for (auto _ : state)
        rows = qsvrange(s, h, {0, 0}, {0, 0}, 300);
    if (rows != n)
        abort();
    rate(state, rows);
    finish(s);
}

void QsvoraRange(benchmark::State &state)
{
    int n = int(state.range(0)), h;
    std::string name = bigtable(n);
    Server s = openbig(name, &h);
    long rows = 0;
    for (auto _ : state)
        rows = qsvrange(s, h, keyimg(n / 4), keyimg(3 * n / 4 - 1), 300);
    // Both bounds are included: for 10000 rows, 2500 to 7499 makes 5000, half the table.
    if (rows != n / 2)
        abort();
    rate(state, rows);
    finish(s);
}

sqlite3_stmt *sqlprep(sqlite3 **db, const std::string &name, bool range)
{
    if (sqlite3_open((root() + "/data/BENCH.db").c_str(), db) != SQLITE_OK)
        abort();
    // The conditions without a range are true for the bound zeros; they keep both parameters in
    // the text, so sqlrange() can bind them in either case.
    std::string q = "SELECT rowid, A_0, B_0 FROM \"FOL." + name + "\"" +
                    (range ? " WHERE A_0 >= ?1 AND A_0 <= ?2" : " WHERE ?1 = ?1 AND ?2 = ?2") +
                    " ORDER BY A_0";
    sqlite3_stmt *st;
    if (sqlite3_prepare_v2(*db, q.c_str(), -1, &st, nullptr) != SQLITE_OK)
        abort();
    return st;
}

void SqliteScan(benchmark::State &state)
{
    int n = int(state.range(0));
    sqlite3 *db;
    // bigtable() has filled and closed the file before sqlprep() opens it, since arguments are
    // evaluated before the call.
    sqlite3_stmt *st = sqlprep(&db, bigtable(n), false);
    long rows = 0;
    for (auto _ : state)
        rows = sqlrange(st, 0, 0);
    if (rows != n)
        abort();
    rate(state, rows);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

void SqliteRange(benchmark::State &state)
{
    int n = int(state.range(0));
    sqlite3 *db;
    sqlite3_stmt *st = sqlprep(&db, bigtable(n), true);
    long rows = 0;
    for (auto _ : state)
        rows = sqlrange(st, n / 4, 3 * n / 4 - 1);
    if (rows != n / 2)
        abort();
    rate(state, rows);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// The size names the table, so each size is filled once and shared by all four benchmarks. Real
// time counts the work done inside qsvora, which this process's CPU time would miss.
BENCHMARK(QsvoraScan)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SqliteScan)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(QsvoraRange)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SqliteRange)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
