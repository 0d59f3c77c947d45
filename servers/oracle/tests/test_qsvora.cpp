// qsvora as the engine sees it: a real process in direct mode over two
// pipes, driven byte for byte.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "comm/drv.h"
#include "comm/rq.h"
#include "lang/tests/langfix.h"
#include "ora_fixture.h"
#include "runtime/be.h"
#include "runtime/kvf.h"
#include "runtime/objfile.h"
#include "runtime/pack.h"
#include "runtime/path.h"
#include "runtime/val.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes counted(const std::string &s)
{
    bytes b(4 + s.size());
    b[0] = uint8_t((s.size() + 2) >> 8);
    b[1] = uint8_t(s.size() + 2);
    b[2] = uint8_t(s.size() >> 8);
    b[3] = uint8_t(s.size());
    std::memcpy(b.data() + 4, s.data(), s.size());
    return b;
}

bytes textlist(const std::string &s)
{
    bytes b = {0, 1};
    bytes c = counted(s);
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes openitem();

class Qsvora : public TempRoot {
protected:
    pid_t pid = -1;
    int to = -1, from = -1;

    void SetUp() override
    {
        TempRoot::SetUp();
        std::string cmd = "cp -r '" KVL_SOURCE_DIR "/kvldir/lan' '" + root + "/'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        setenv("KVLTRA", (root + "/tra").c_str(), 1);
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (to >= 0)
            close(to);
        if (from >= 0)
            close(from);
        TempRoot::TearDown();
    }
    void start()
    {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        std::string prog =
            std::string(getenv("KVL_BUILD_DIR") ? getenv("KVL_BUILD_DIR") : ".") + "/servers/oracle/qsvora";
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(prog.c_str(), "qsvora", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
    }
    // One frame: handle, BE16 length, data; then what follows the frame.
    void send(int handle, const bytes &data, const bytes &after = {})
    {
        bytes f = {uint8_t(handle), uint8_t(data.size() >> 8), uint8_t(data.size())};
        f.insert(f.end(), data.begin(), data.end());
        f.insert(f.end(), after.begin(), after.end());
        ASSERT_EQ(write(to, f.data(), f.size()), ssize_t(f.size()));
    }
    // n reply bytes, or fewer when none come within the wait.
    bytes recv(size_t n, int ms = 5000)
    {
        bytes b;
        while (b.size() < n) {
            pollfd p{from, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                break;
            uint8_t c[256];
            ssize_t k = read(from, c, std::min(sizeof c, n - b.size()));
            if (k <= 0)
                break;
            b.insert(b.end(), c, c + k);
        }
        return b;
    }
    int status()
    {
        bytes b = recv(1);
        return b.empty() ? -1 : b[0];
    }
    std::string errtext()
    {
        send(0, {2, 10});
        if (status() != 0)
            return "?";
        bytes n = recv(1);
        bytes t = recv(n.empty() ? 0 : n[0]);
        return std::string(t.begin(), t.end());
    }
    void connect(const char *folder = "FOL")
    {
        send(0, cat({{2, 1, 1, 0, 0, 0, 0}, counted(folder)}));
        ASSERT_EQ(status(), 0);
    }
    int execsql(const std::string &sql)
    {
        send(0, {2, 13}, textlist(sql));
        return status();
    }
    std::string trace() { return slurp(root + "/tra/ora" + std::to_string(pid) + ".tra"); }
    // The first column of a query's rows, read from the database file, each
    // followed by a comma.
    std::string values(const char *sql)
    {
        std::string out;
        sqlite3 *db = nullptr;
        sqlite3_stmt *q = nullptr;
        if (sqlite3_open_v2(dbfile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK)
            while (sqlite3_step(q) == SQLITE_ROW)
                out += std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 0))) + ",";
        else
            out = "?";
        sqlite3_finalize(q);
        sqlite3_close(db);
        return out;
    }
    // Opens FOL.ITEM as openitem() describes it: its handle, or -1.
    int open_item()
    {
        send(0, cat({{2, 2, 0}, counted("FOL.ITEM"), counted("ITM"), counted(""), {0, 2, 1, 0, 0, 0, 8}}),
             openitem());
        bytes open = recv(2);
        if (open.size() != 2u || open[0] != 0) {
            ADD_FAILURE() << "open: " << errtext();
            return -1;
        }
        return open[1];
    }
    // FOL.ITEM (integers A and B, a key on A) created, opened and given the
    // rows: its handle, -1 when a step failed.
    int itemtable(std::initializer_list<std::pair<int, int>> rows);
};

TEST_F(Qsvora, SessionBeforeAndAfterConnect)
{
    start();
    const bytes exists_item = {0x02, 0x07, 0x00, 0x0A, 0x00, 0x08, 'F',  'O',  'L',
                               '.',  'I',  'T',  'E',  'M',  0x00, 0x02, 0x00, 0x00};
    send(0, exists_item);
    EXPECT_EQ(status(), 0xE6) << "no session before connect";
    EXPECT_EQ(execsql("select 1 from dual"), 0xE6);
    // A table request: not connected, whatever its handle.
    send(5, {2, 8});
    EXPECT_EQ(status(), 0xE6) << "a count before connect";
    EXPECT_EQ(errtext(), "drv_connect");
    // The cached processes of server-side calls are dropped at any time.
    send(0, {2, 11});
    EXPECT_EQ(status(), 0);
    // Trace and log requests are served before connect and answer nothing.
    send(0, cat({{2, 14}, counted("")}));
    connect();
    ASSERT_EQ(execsql("Create table FOL.ITEM (CODE_0 varchar2(10), QTY_0 number(10), DT_0 date)"), 0);
    send(0, exists_item);
    EXPECT_EQ(status(), 7);
    send(0, cat({{2, 7}, counted("FOL.NONE"), counted("")}));
    EXPECT_EQ(status(), 0);
    send(0, cat({{2, 7}, counted("fol.item"), counted("")}));
    EXPECT_EQ(status(), 7);
    send(0, cat({{2, 7}, counted("FOL.IT'EM"), counted("")}));
    EXPECT_EQ(status(), 0xE6) << "a name that is not an identifier";
    // Session codes 18 and 19 answer nothing: the next reply is the
    // commit's.
    send(0, {2, 18});
    send(0, {2, 19});
    send(0, {2, 4});
    EXPECT_EQ(recv(2, 500), bytes{0});
    // A table opened, and the requests that change nothing.
    uint8_t fr[36] = {};
    bytes flds;
    struct {
        const char *n;
        int off, kind, len;
    } f[] = {{"CODE", 0, 370, 10}, {"QTY", 11, 302, 0}, {"DT", 15, 307, 3}};
    for (auto &x : f) {
        std::memset(fr, 0, sizeof fr);
        fr[7] = uint8_t(x.off);
        fr[10] = uint8_t(x.kind >> 8);
        fr[11] = uint8_t(x.kind);
        fr[13] = 1;
        std::memcpy(fr + 18, x.n, std::strlen(x.n));
        fr[31] = uint8_t(x.len);
        flds.insert(flds.end(), fr, fr + 36);
    }
    send(0, cat({{2, 2, 0}, counted("FOL.ITEM"), counted("ITM"), counted(""), {0, 3, 0, 0, 0, 0, 18}}), flds);
    bytes open = recv(2);
    ASSERT_EQ(open.size(), 2u);
    ASSERT_EQ(open[0], 0);
    int h = open[1];
    send(h, {2, 11});
    EXPECT_EQ(status(), 0);
    // A link of nine tables: error 31, and the channel stays in step.
    bytes nine = {2, 15, 9};
    nine.resize(nine.size() + 14 + 27);
    send(h, nine);
    EXPECT_EQ(status(), 0xE1);
    send(h, {2, 11});
    EXPECT_EQ(status(), 0);
    send(h, {2, 14, 0, 0});
    EXPECT_EQ(status(), 0);
    send(h, cat({{2, 26}, counted("a"), counted("b")}));
    EXPECT_EQ(status(), 0);
    send(h, {2, 30, 0, 0, 0, 0, 1, 0, 0, 0, 2});
    EXPECT_EQ(status(), 0);
    send(h, {2, 21});
    send(h, {2, 6});
    EXPECT_EQ(recv(2, 500), bytes{0}) << "code 21 answers nothing; unlock answers 0";
    send(h, {2, 10});
    EXPECT_EQ(recv(5), (bytes{0, 0, 0, 0, 0}));
    // Dropping a key set that was never defined names no key.
    send(h, {2, 16, 1});
    EXPECT_EQ(status(), 256 - 21);
    send(0, {2, 8});
    EXPECT_EQ(status(), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(st));
}

TEST_F(Qsvora, FatalSignalRollsBackAndLogsOff)
{
    // Before connect there is no session to give up.
    start();
    send(0, cat({{2, 7}, counted("FOL.T"), counted("")}));
    ASSERT_EQ(status(), 0xE6); // the request loop runs
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == SIGTERM) << st;
    close(to);
    close(from);
    start();
    connect();
    ASSERT_EQ(execsql("Create table FOL.T (A_0 number(10))"), 0);
    ASSERT_EQ(execsql("Insert into FOL.T values (1)"), 0);
    EXPECT_NE(trace().find("Requete : "), std::string::npos) << "the request timing lines follow the trace";
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    std::string t = trace();
    pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == SIGTERM) << st;
    EXPECT_NE(t.find("Transaction Fin (Rollback)"), std::string::npos);
    EXPECT_EQ(values("select A_0 from \"FOL.T\""), "");
}

// The end of session commits the work pending since the last commit; a
// channel whose client is gone ends the session with that work given up.
TEST_F(Qsvora, EndCommitsLostChannelRollsBack)
{
    start();
    connect();
    ASSERT_EQ(execsql("Create table FOL.T (A_0 number(10))"), 0);
    ASSERT_EQ(execsql("Insert into FOL.T values (1)"), 0);
    ASSERT_EQ(execsql("Insert into FOL.T values (2)"), 0);
    send(0, {2, 8});
    EXPECT_EQ(status(), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(values("select A_0 from \"FOL.T\" order by 1"), "1,2,");
    close(to);
    close(from);
    start();
    connect();
    ASSERT_EQ(execsql("Insert into FOL.T values (3)"), 0);
    ASSERT_EQ(execsql("Delete from FOL.T where A_0 = 1"), 0);
    close(to);
    to = -1;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    std::string t = trace();
    pid = -1;
    EXPECT_NE(t.find("Transaction Fin (Rollback)"), std::string::npos) << t;
    EXPECT_EQ(values("select A_0 from \"FOL.T\" order by 1"), "1,2,");
}

// The server unpacks connection files with the installation's packing
// settings: a settings file it cannot use stops it before it serves.
TEST_F(Qsvora, PackingSettingsLoadedAtStart)
{
    std::string keys = root + "/keys";
    std::ofstream(keys) << "not settings\n";
    setenv("KVLPWKEYS", keys.c_str(), 1);
    start();
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 256 - 26) << st;
    close(to);
    close(from);
    std::ofstream(keys) << "# the built-in settings\n";
    start();
    unsetenv("KVLPWKEYS");
    send(0, cat({{2, 7}, counted("FOL.T"), counted("")}));
    EXPECT_EQ(status(), 0xE6) << "the request loop runs";
}

TEST_F(Qsvora, ErrorsAndTrace)
{
    uint8_t packed[8];
    pwpackstr("s3cr3t", packed);
    {
        std::ofstream cfg(root + "/FOL/kvlora", std::ios::binary);
        cfg << "TESTDB\nAPPUSR\n";
        cfg.write(reinterpret_cast<char *>(packed), 8);
        cfg << "\n\n\n";
    }
    chmod((root + "/FOL/kvlora").c_str(), 0600);
    start();
    connect();
    ASSERT_EQ(execsql("Create table APPUSR.ITEM (CODE_0 varchar2(10), QTY_0 number(10))"), 0);
    ASSERT_EQ(execsql("Create unique index APPUSR.ITEM_KEY on APPUSR.ITEM (CODE_0)"), 0);
    ASSERT_EQ(execsql("Insert into APPUSR.ITEM values ('A', 1)"), 0);
    EXPECT_EQ(execsql("Insert into APPUSR.ITEM values ('A', 2)"), 3);
    EXPECT_EQ(trace().find("DB-"), std::string::npos);
    EXPECT_EQ(execsql("select nonsense from dual"), 0xB5);
    std::string msg = errtext();
    EXPECT_NE(msg.find("NONSENSE"), std::string::npos) << msg;
    EXPECT_NE(trace().find(msg), std::string::npos);
    EXPECT_EQ(errtext(), "") << "the text is cleared once fetched";
    std::string t = trace();
    EXPECT_NE(t.find("Connection usr APPUSR"), std::string::npos) << t;
    EXPECT_EQ(t.find("s3cr3t"), std::string::npos);
    // A client select described: type words; a rowid first is refused.
    send(0, {2, 16}, textlist("Select CODE_0, QTY_0 from APPUSR.ITEM"));
    EXPECT_EQ(recv(7), (bytes{0, 0, 2, 0, 20, 0, 4}));
    send(0, {2, 16}, textlist("Select I_.Rowid, I_.CODE_0 from APPUSR.ITEM I_"));
    EXPECT_EQ(status(), 0xFC);
    EXPECT_EQ(errtext(), "ROWID");
    // A rewrite on a table that was dropped: error 106 named by the table.
    uint8_t fr[36] = {};
    bytes flds;
    fr[11] = 0x72;
    fr[10] = 0x01; // 370
    fr[13] = 1;
    std::memcpy(fr + 18, "CODE", 4);
    fr[31] = 10;
    flds.insert(flds.end(), fr, fr + 36);
    std::memset(fr, 0, sizeof fr);
    fr[7] = 11;
    fr[10] = 0x01;
    fr[11] = 0x2E; // 302
    fr[13] = 1;
    std::memcpy(fr + 18, "QTY", 3);
    flds.insert(flds.end(), fr, fr + 36);
    send(0, cat({{2, 2, 0}, counted("ITEM"), counted("ITM"), counted(""), {0, 2, 0, 0, 0, 0, 15}}), flds);
    bytes open = recv(2);
    ASSERT_EQ(open.size(), 2u);
    ASSERT_EQ(open[0], 0);
    ASSERT_EQ(execsql("Drop table APPUSR.ITEM"), 0);
    send(open[1], {2, 3}, bytes(15, 0));
    EXPECT_EQ(status(), 0x96);
    EXPECT_EQ(errtext(), "APPUSR.ITEM");
    send(0, {2, 8});
    EXPECT_EQ(status(), 0);
}

} // namespace

// ---------------------------------------------------------------- statements of the generator

namespace {

bytes be32(int32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// An expression object as a request carries it: its seven size words into
// sizes, and the tables that follow the frame.
bytes wire(prg_obj *o, uint8_t sizes[2 * RQ_NTAB])
{
    int largest = 0;
    EXPECT_EQ(com_objcnt(o, sizes, &largest), 0);
    bytes tables;
    for (int k = 0; k < RQ_NTAB; k++) {
        long size = be_get16(sizes + 2 * k);
        if (size == 0)
            continue;
        bytes sect(size_t(std::max(size, obj_sectmax(o, k + 1))), 0);
        long len = 0;
        obj_packsect(o, k + 1, sect.data(), &len);
        EXPECT_LE(len, size);
        tables.insert(tables.end(), sect.begin(), sect.begin() + size);
    }
    return tables;
}

// A read request (table code 1) on key 1 with one integer key part.
bytes readreq(int mode, const bytes &key)
{
    bytes k = {0, uint8_t(key.size())};
    k.insert(k.end(), key.begin(), key.end());
    return cat({{2, 1, 0, 1, 0, uint8_t(mode >> 8), uint8_t(mode)}, k, {0, 0}, counted("")});
}

// The open request of FOL.ITEM: fields A and B (integers at 0 and 4), one
// index A that is not unique.
bytes openitem()
{
    bytes recs;
    uint8_t fr[DRV_FLDREC];
    for (auto [n, off] : {std::pair<const char *, int>{"A", 0}, {"B", 4}}) {
        fld_desc f{};
        f.offset = off;
        f.kind = K_INT;
        f.dim = 1;
        std::strcpy(f.name, n);
        fld_put(fr, &f);
        recs.insert(recs.end(), fr, fr + DRV_FLDREC);
    }
    idx_desc x{};
    std::strcpy(x.name, "A");
    x.nparts = 1;
    uint8_t ir[DRV_IDXREC];
    idx_put(ir, &x);
    recs.insert(recs.end(), ir, ir + DRV_IDXREC);
    return recs;
}

int Qsvora::itemtable(std::initializer_list<std::pair<int, int>> rows)
{
    if (execsql("Create table FOL.ITEM (A_0 number(10), B_0 number(10))") != 0)
        return -1;
    int h = open_item();
    if (h < 0)
        return -1;
    for (auto [a, b] : rows) {
        send(h, {2, 2}, cat({be32(a), be32(b)}));
        if (status() != 0)
            return -1;
    }
    return h;
}

TEST_F(Qsvora, ReadsAndWritesThroughTheGenerator)
{
    start();
    connect();
    int h = itemtable({{1, 10}, {3, 30}, {3, 31}, {5, 50}});
    ASSERT_GT(h, 0) << errtext();
    send(0, {2, 4});
    ASSERT_EQ(status(), 0);
    const bytes two = cat({{1, pk_kindbyte(K_INT), 0}, be32(2)});
    // Greater or equal on an absent key: the next greater record, status 2.
    send(h, readreq(7, two));
    EXPECT_EQ(recv(13), cat({{2}, be32(3), be32(30), be32(0)}));
    // Next on a key that is not unique moves past the equal key it stands on.
    send(h, readreq(2, {}));
    EXPECT_EQ(recv(13), cat({{0}, be32(3), be32(31), be32(0)}));
    send(h, readreq(2, {}));
    EXPECT_EQ(recv(13), cat({{0}, be32(5), be32(50), be32(0)}));
    send(h, readreq(2, {}));
    EXPECT_EQ(recv(1), bytes{4});
    // Equal on an absent key: status 5 alone.
    send(h, readreq(5, two));
    EXPECT_EQ(recv(1), bytes{5});
    EXPECT_NE(trace().find("Select /*+ INDEX(ITM_ ITEM_A) */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nWhere ( "
                           "ITM_.A_0 >= :1 )"
                           "\nOrder by ITM_.A_0"),
              std::string::npos)
        << trace();
    send(0, {2, 8});
    EXPECT_EQ(status(), 0);
}

// A table over a client's select (open flag 0x10, the statement after the
// records): named by a plain name, read with the range request and next
// rows, refused every request that would take its name for a table.
TEST_F(Qsvora, ClientSelectTable)
{
    start();
    connect();
    ASSERT_EQ(execsql("Create table FOL.ITEM (A_0 number(10))"), 0);
    ASSERT_EQ(execsql("Insert into FOL.ITEM values (7)"), 0);
    ASSERT_EQ(execsql("Insert into FOL.ITEM values (3)"), 0);
    uint8_t fr[DRV_FLDREC];
    fld_desc f{};
    f.kind = K_INT;
    f.dim = 1;
    std::strcpy(f.name, "A");
    fld_put(fr, &f);
    auto open = [&](const char *name) {
        send(0, cat({{2, 2, 0x10}, counted(name), counted("SEL"), counted(""), {0, 1, 0, 0, 0, 0, 4}}),
             cat({bytes(fr, fr + DRV_FLDREC), textlist("select A_0 from FOL.ITEM order by A_0")}));
    };
    open("FOL.ITEM");
    EXPECT_EQ(status(), 0xE6) << "a name, never a table of the database";
    open("SEL");
    bytes o = recv(2);
    ASSERT_EQ(o.size(), 2u);
    ASSERT_EQ(o[0], 0) << errtext();
    int h = o[1];
    send(h, cat({{2, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, be32(0), counted("")}));
    EXPECT_EQ(recv(9), cat({{0}, be32(3), be32(0)}));
    const bytes next = cat({{2, 1, 0, 0, 0, 0, 0x12, 0, 0, 0, 0}, counted("")});
    send(h, next);
    EXPECT_EQ(recv(9), cat({{0}, be32(7), be32(0)}));
    send(h, next);
    EXPECT_EQ(recv(1), bytes{4});
    for (uint8_t code : {2, 5, 8}) {
        send(h, {2, code}, code == 2 ? be32(1) : bytes{});
        EXPECT_EQ(status(), 0xFC) << int(code);
    }
    send(0, {2, 8});
    EXPECT_EQ(status(), 0);
}

// A table created by the create request as the engine sends it (its
// description as an expression object after the frame), with its sequence,
// grants and the schema's rights propagation, then written and read back.
TEST_F(Qsvora, CreateRequestMakesAUsableTable)
{
    start();
    connect();
    langfix::prog d;
    auto chain = [&](std::vector<int> ns) {
        for (size_t k = 1; k < ns.size(); k++)
            prg_exp(&d.o, ns[k - 1])->w[5] = uint16_t(ns[k]);
        return ns[0];
    };
    auto field = [&](const char *n) { return addexp(&d.o, 0, stfutf8(&d.o, n), 0, 1, K_INT, 0); };
    auto text = [&](const char *t) { return addexp(&d.o, N_CFGITEM, stfutf8(&d.o, t), 0, 0, 0, 0); };
    int flds = chain({field("A"), field("B")});
    int rights = chain({text("LEVEL1"), text("A")});
    uint8_t sizes[2 * RQ_NTAB];
    bytes tables = wire(&d.o, sizes);
    bytes req = cat({{2, 9},
                     counted("FOL.ITEM"),
                     counted(""),
                     counted(""),
                     {2, 0},
                     {uint8_t(flds >> 8), uint8_t(flds), 0, 0, uint8_t(rights >> 8), uint8_t(rights)},
                     bytes(sizes, sizes + sizeof sizes)});
    send(0, req, tables);
    ASSERT_EQ(status(), 0) << errtext();
    EXPECT_NE(trace().find("Call SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' )"), std::string::npos) << trace();
    send(0, cat({{2, 7}, counted("FOL.ITEM"), counted("")}));
    EXPECT_EQ(status(), 7);

    int h = open_item();
    ASSERT_GT(h, 0);
    for (auto [a, b] : {std::pair<int, int>{4, 40}, {2, 20}}) {
        send(h, {2, 2}, cat({be32(a), be32(b)}));
        ASSERT_EQ(status(), 0) << errtext();
    }
    send(0, {2, 4});
    ASSERT_EQ(status(), 0);
    const bytes one = cat({{1, pk_kindbyte(K_INT), 0}, be32(1)});
    send(h, readreq(7, one));
    EXPECT_EQ(recv(13), cat({{2}, be32(2), be32(20), be32(0)}));
    send(h, readreq(2, {}));
    EXPECT_EQ(recv(13), cat({{0}, be32(4), be32(40), be32(0)}));
    send(0, {2, 8});
    EXPECT_EQ(status(), 0);

    // The rows are in the database file itself.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbfile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select sum(B_0) from \"FOL.ITEM\"", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 60);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

} // namespace

namespace {

// A column selection sent as the engine sends it (table code 23): its
// object after the frame.
TEST_F(Qsvora, ColumnSelectionRestrictsReadsAndRewrites)
{
    start();
    connect();
    int h = itemtable({{1, 10}, {2, 20}});
    ASSERT_GT(h, 0) << errtext();
    auto selection = [&](int flags) {
        langfix::prog d;
        int first = addexp(&d.o, N_FIELD, h, 4, 0, K_INT, 0);
        uint8_t sizes[2 * RQ_NTAB];
        bytes tables = wire(&d.o, sizes);
        send(h, cat({{2, 23}, bytes(sizes, sizes + sizeof sizes), {uint8_t(first), uint8_t(flags), 0}}),
             tables);
        return status();
    };
    // For every read: the reply carries B alone.
    ASSERT_EQ(selection(0x80), 0) << errtext();
    send(h, readreq(0, {}));
    EXPECT_EQ(recv(9), cat({{0}, be32(10), be32(0)}));
    EXPECT_NE(trace().find("ITM_.ROWID, ITM_.B_0, ITM_.A_0\nFrom FOL.ITEM ITM_"), std::string::npos)
        << trace();
    // The rewrite of the current record sets B only: A's bytes are not
    // written.
    send(h, {2, 3}, cat({be32(9), be32(11)}));
    EXPECT_EQ(status(), 0) << errtext();
    // Dropped: whole records again.
    send(h, {2, 24, 0});
    EXPECT_EQ(status(), 0);
    send(h, readreq(0, {}));
    EXPECT_EQ(recv(13), cat({{0}, be32(1), be32(11), be32(0)}));
    // A selection for reads continuing a range only: a plain read is whole.
    ASSERT_EQ(selection(0), 0);
    send(h, readreq(2, {}));
    EXPECT_EQ(recv(13), cat({{0}, be32(2), be32(20), be32(0)}));
    send(0, {2, 8});
    EXPECT_EQ(status(), 0);
}

} // namespace

namespace {

// Key requests as the engine sends them: a key set defined over a column
// (the reply: its number and the part each key is read by), read by and
// dropped; a duplicate check and an index drop whose chains start at the
// node of the request's second byte.
TEST_F(Qsvora, KeySetsDuplicateChecksAndIndexDrops)
{
    start();
    connect();
    int h = itemtable({{1, 30}, {2, 10}, {3, 20}});
    ASSERT_GT(h, 0) << errtext();
    uint8_t sizes[2 * RQ_NTAB];
    {
        // Key set: B descending, then A as the dictionary has it.
        langfix::prog k;
        int b = addexp(&k.o, N_FIELD, 256 + h, 4, 0, K_INT, 0);
        int a = addexp(&k.o, N_FIELD, 256 + h, 0, 0, K_INT, 0);
        int kb = addexp(&k.o, N_KEYNAME, b, 0, 0, 1, 0);
        int ka = addexp(&k.o, N_KEYNAME, a, 0, 0, 0, 0);
        bytes t = wire(&k.o, sizes);
        send(h, cat({{2, 12}, bytes(sizes, sizes + sizeof sizes), {2, 0, uint8_t(kb), uint8_t(ka)}}), t);
        EXPECT_EQ(recv(3), (bytes{1, 2, 1})) << errtext();
    }
    // Read by part 2 (B descending): 30 first.
    send(h, cat({{2, 1, 0, 2, 0, 0, 0}, {0, 0}, {0, 0}, counted("")}));
    EXPECT_EQ(recv(13), cat({{0}, be32(1), be32(30), be32(0)}));
    send(h, {2, 16, 1});
    EXPECT_EQ(status(), 0);
    send(h, cat({{2, 1, 0, 2, 0, 0, 0}, {0, 0}, {0, 0}, counted("")}));
    EXPECT_EQ(status(), 256 - 21) << "part 2 went with its key set";
    {
        // Duplicate checks on A (no duplicates), then on A after a second
        // row with A = 1.
        langfix::prog k;
        int part = addexp(&k.o, N_KEYNAME, addexp(&k.o, N_FIELD, 256 + h, 0, 0, K_INT, 0), 0, 0, 0, 0);
        int idx = addexp(&k.o, 0, stfutf8(&k.o, "KA"), part, 1, 0, 0);
        bytes t = wire(&k.o, sizes);
        bytes req = cat({{2, 29, 1, uint8_t(idx)}, bytes(sizes, sizes + sizeof sizes)});
        send(h, req, t);
        EXPECT_EQ(status(), 0) << errtext();
        ASSERT_EQ(execsql("Insert into FOL.ITEM values (1, 40)"), 0);
        send(h, req, t);
        EXPECT_EQ(status(), 256 - 92);
        EXPECT_EQ(errtext(), "KA");
    }
    {
        langfix::prog k;
        int first = addexp(&k.o, N_CFGITEM, stfutf8(&k.o, "KA"), 0, 0, 0, 0);
        bytes t = wire(&k.o, sizes);
        send(h, cat({{2, 25, 1, uint8_t(first)}, bytes(sizes, sizes + sizeof sizes)}), t);
        EXPECT_EQ(status(), 0) << errtext();
        EXPECT_NE(trace().find("Drop Index FOL.ITEM_KA"), std::string::npos) << trace();
    }
    send(0, {2, 8});
    EXPECT_EQ(status(), 0);
}

} // namespace

// ---------------------------------------------------------------- process calls

namespace {

// FOL/TRT/P.kvl: a process whose label L(X) ends with X + k.
void write_p(int k)
{
    langfix::prog p;
    int x = p.ref("X");
    int main = addins(&p.o, I_END, 0, 0, 0, 0, 0);
    int sp = addins(&p.o, I_STORPRO, stfide(&p.o, "L"), p.node(N_IDENT, 0, stfide(&p.o, "X")), 0, 0, 0);
    int decl = addins(&p.o, I_INTEGER, 0, I_VALUE, p.node(N_VAR, 0, x), 0, 0);
    int sum = p.node(EV_ADD, 0, 0, p.node(N_VAR, 0, x), p.intc(k));
    int end = addins(&p.o, I_END, sum, 0, 0, 0, 0);
    int es = addins(&p.o, I_ENDSTOR, 0, 0, 0, 0, 0);
    ASSERT_TRUE(main > 0 && decl > 0 && es > 0);
    prg_ins(&p.o, sp)->w[5] = uint16_t(decl);
    prg_ins(&p.o, sp)->w[2] = uint16_t(end);
    prg_ins(&p.o, end)->w[2] = uint16_t(es);
    ASSERT_GE(addlab(&p.o, stfide(&p.o, "L"), sp), 0);
    p.o.entry = 1;
    pos_ent pe{1, 0};
    ASSERT_GE(gc_ext(&p.o.t_ist, 1), 0);
    prg_ist(&p.o, 0)->line = 1;
    gc_add(&p.o.t_ist, &pe, 1);
    ASSERT_EQ(prg_wrtrt("P", "test", &p.o), 0) << langfix::errname();
}

// The filter B = L(1) of process P, as the engine sends it.
bytes callfilter(int h, uint8_t sizes[2 * RQ_NTAB], int *top)
{
    langfix::prog f;
    int arg = f.node(N_SUB, 0, f.intc(1));
    int desc = f.node(N_STORCALL, 1, f.node(N_LDSTU, 0, stfutf8(&f.o, "L")), arg,
                      f.node(N_LDSTU, 0, stfutf8(&f.o, "P")));
    int b = addexp(&f.o, N_FIELD, h, 4, 0, K_INT, 0);
    *top = f.node(N_CALL, 4, h, desc, b);
    return wire(&f.o, sizes);
}

// The server keeps a called process between reads; the drop request frees
// the ones no call holds, so the next read loads the process again.
TEST_F(Qsvora, DropRequestFreesCalledProcesses)
{
    mkdir((root + "/FOL/TRT").c_str(), 0755);
    kvf_setspare("/dev/null");
    ASSERT_EQ(kvf_reserve(5), 0) << langfix::errname();
    ASSERT_GE(fold_set("FOL", nullptr), 0) << langfix::errname();
    write_p(1);
    start();
    connect();
    int h = itemtable({{1, 2}, {2, 3}, {3, 4}});
    ASSERT_GT(h, 0) << errtext();
    uint8_t sizes[2 * RQ_NTAB];
    int top = 0;
    bytes t = callfilter(h, sizes, &top);
    send(h, cat({{2, 13}, bytes(sizes, sizes + sizeof sizes), {uint8_t(top >> 8), uint8_t(top), 0}}), t);
    ASSERT_LT(status(), 128) << errtext();
    auto first = [&] { return recv(13); };
    send(h, readreq(0, {}));
    EXPECT_EQ(first(), cat({{0}, be32(1), be32(2), be32(0)}));
    // A new compiled file is not read while the process stays cached.
    write_p(2);
    send(h, readreq(0, {}));
    EXPECT_EQ(first(), cat({{0}, be32(1), be32(2), be32(0)}));
    send(0, {2, 11});
    EXPECT_EQ(status(), 0) << errtext();
    send(h, readreq(0, {}));
    EXPECT_EQ(first(), cat({{0}, be32(2), be32(3), be32(0)}));
    send(0, {2, 8});
    EXPECT_EQ(status(), 0);
}

} // namespace
