// The relational road end to end: kvlora writes the folder's connection
// file, tabvalid creates and revalidates tables from their dictionaries,
// and engines run compiled processes over them, all on one embedded
// database reached through qsvora (started by the launcher stand-in that
// stands first on PATH).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/kvlinst.h"

namespace {

constexpr const char *DB = "ROADDB";

// A program started in the installation root: its standard output on a
// pipe, its standard error in the file err.log there.
struct proc {
    pid_t pid = -1;
    int out = -1;
    std::string buf;

    proc(const std::string &root, const std::vector<std::string> &args, const char *role)
    {
        int p[2];
        if (pipe(p) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            if (chdir(root.c_str()) < 0)
                _exit(126);
            int err = open("err.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(p[1], 1);
            dup2(err, 2);
            close(p[0]);
            close(p[1]);
            if (role)
                setenv("ROLE", role, 1);
            std::vector<char *> av;
            for (auto &a : args)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        close(p[1]);
        out = p[0];
    }
    // The next line of output without its newline ("<eof>" at the end,
    // "<timeout>" when none comes in time).
    std::string line(int ms = 30000)
    {
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            pollfd pf{out, POLLIN, 0};
            if (poll(&pf, 1, ms) <= 0)
                return "<timeout>";
            char c[256];
            ssize_t n = read(out, c, sizeof c);
            if (n <= 0)
                return "<eof>";
            buf.append(c, size_t(n));
        }
    }
    // Everything up to the end, then the exit status.
    int finish(std::string *rest)
    {
        for (std::string l; (l = line()) != "<eof>" && l != "<timeout>";)
            *rest += l + "\n";
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    void kill9()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~proc()
    {
        if (pid > 0)
            kill9();
        if (out >= 0)
            close(out);
    }
};

struct outcome {
    int status;
    std::string out;
};

// The database file, for setting up rows and checking what the programs did.
struct database {
    sqlite3 *h = nullptr;
    explicit database(const std::string &root)
    {
        sqlite3_open((root + "/data/" + DB + ".db").c_str(), &h);
        sqlite3_busy_timeout(h, 10000); // a server may still be closing its session
    }
    ~database() { sqlite3_close(h); }
    int exec(const std::string &sql) { return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr); }
    long long one(const std::string &sql)
    {
        sqlite3_stmt *st = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }
};

class OraRoad : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvlroad_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_TRUE(make_installation(root, "APP", {"TRT", "MCHTRA"}));
        setenv("KVLDIR", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        setenv("ORACLE_SID", DB, 1);
        const char *path = std::getenv("PATH");
        std::string p = KVL_LAUNCHER_DIR;
        if (!path || std::string(path).rfind(p + ":", 0) != 0)
            setenv("PATH", (p + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        for (const char *v : {"KVLORAPWD", "KVLTRA", "KVLLOG", "KVLNOAR", "KVLTRS", "KVLHSD", "TBLSYS"})
            unsetenv(v);
        // The folder's tables live under the user of its connection file.
        outcome r = run({KVL_KVLORA, "-b", DB, "-u", "APPUSR", "-p", "abc", "APP"});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }

    outcome run(const std::vector<std::string> &args, const char *role = nullptr)
    {
        proc p(root, args, role);
        outcome o{0, ""};
        o.status = p.finish(&o.out);
        return o;
    }
    std::string errlog() const
    {
        std::ifstream in(root + "/err.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void put(const std::string &rel, const std::string &text) const
    {
        std::ofstream(root + "/" + rel) << text;
    }
    // The dictionary source of a table, made a table by tabvalid.
    void table(const std::string &name, const std::string &srf)
    {
        put("APP/FIL/" + name + ".srf", srf);
        outcome r = run({KVL_TABVALID, "APP", name});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void compile(const std::string &src)
    {
        put("APP/TRT/MENU.src", src);
        outcome r = run({KVL_TRTBUILD, "APP", "MENU"});
        ASSERT_EQ(r.status, 0) << r.out << errlog();
    }
    std::vector<std::string> korval(const char *role, int *status = nullptr)
    {
        outcome r = run({KVL_KORVAL, "-a", "APP"}, role);
        if (status)
            *status = r.status;
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(r.out.substr(at, nl - at));
        return lines;
    }
};

using lines = std::vector<std::string>;

// ---- tabvalid on the relational server

const char T1_SRF[] =
    "#<KvlFL>@(#)1.0.0.0 Articles\nT1\n\n3\n2\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\n1\nCLE\t2\tCODE\n";

// A renamed field forces the table to be rebuilt: the rows come across
// (the renamed field empty), the sequence continues after the rows, and
// the table keeps its name with nothing left under a temporary one.
TEST_F(OraRoad, TabvalidRebuildsARelationalTableAndItsSequence)
{
    table("T1", T1_SRF);
    EXPECT_EQ(access((root + "/APP/FIL/T1.fde").c_str(), F_OK), 0);
    {
        database d(root);
        for (int i = 1; i <= 10; i++)
            ASSERT_EQ(d.exec("insert into \"APP.T1\" (CODE_0, NOM_0) values (" + std::to_string(i) +
                             ", 'n" + std::to_string(i) + "')"),
                      SQLITE_OK);
        // The next unique number is 4: below the row count.
        ASSERT_EQ(d.exec("update \"KVL$SEQ\" set NEXTV = 4 where NAME = 'APP.SEQ_T1'"), SQLITE_OK);
        ASSERT_EQ(sqlite3_changes(d.h), 1);
    }
    std::string renamed = T1_SRF;
    renamed.replace(renamed.find("NOM"), 3, "NAME");
    put("APP/FIL/T1.srf", renamed);
    outcome r = run({KVL_TABVALID, "APP", "T1"});
    ASSERT_EQ(r.status, 0) << r.out << errlog();
    EXPECT_NE(r.out.find(" : 10 / 10"), std::string::npos) << r.out;

    database d(root);
    EXPECT_EQ(d.one("select count(*) from \"APP.T1\""), 10);
    EXPECT_EQ(d.one("select sum(CODE_0) from \"APP.T1\""), 55);
    EXPECT_EQ(d.one("select count(*) from \"APP.T1\" where trim(coalesce(NAME_0, '')) <> ''"), 0);
    EXPECT_EQ(d.one("select NEXTV from \"KVL$SEQ\" where NAME = 'APP.SEQ_T1'"), 11);
    EXPECT_EQ(d.one("select count(*) from sqlite_master where type = 'table' and name like 'APP.%'"), 1);
    EXPECT_EQ(d.one("select count(*) from \"KVL$SEQ\""), 1);
    EXPECT_EQ(d.one("select count(*) from sqlite_master where type = 'index' and name = 'APP.T1_CLE'"), 1);
}

// tabvalid killed while it copies the rows of a rebuild: the table keeps
// its rows under its name, as it was or rebuilt whole, and a second run
// rebuilds it.  A longer text field is copied row by row (killed between
// two rows); with -x the server copies the rows of a renamed field in one
// statement (killed once the new table is there).
TEST_F(OraRoad, TabvalidKilledMidCopyLeavesTheTableWhole)
{
    const int n = 20000;
    struct {
        const char *what;
        const char *from, *to;
        const char *col; // the column that tells a rebuilt table
        bool rows;       // killed on the progress of the rows
        const char *opt; // tabvalid's option
    } cases[] = {
        {"row by row", "NOM\t7\t20", "NOM\t7\t30", "NOM_0' and type = 'VARCHAR2 ( 30 )", true, "-v"},
        {"by the server", "NOM\t7\t20", "NAME\t7\t20", "NAME_0", false, "-x"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (access((root + "/APP/FIL/T1.fde").c_str(), F_OK) == 0) {
            ASSERT_EQ(run({KVL_TABVALID, "-d", "APP", "T1"}).status, 0) << errlog();
        }
        table("T1", T1_SRF);
        const std::string temps = "select count(*) from sqlite_master where type = 'table' and name like "
                                  "'APP.F\\_T1\\_%' escape '\\'";
        long long before = 0;
        {
            database d(root);
            before = d.one(temps);
            ASSERT_EQ(d.exec("insert into \"APP.T1\" (CODE_0, NOM_0) with recursive c(x) as (select 1 union "
                             "all select x + 1 from c where x < " +
                             std::to_string(n) + ") select x, 'n' || x from c"),
                      SQLITE_OK);
        }
        std::string changed = T1_SRF;
        changed.replace(changed.find(c.from), std::strlen(c.from), c.to);
        put("APP/FIL/T1.srf", changed);
        {
            proc p(root, {KVL_TABVALID, c.opt, "APP", "T1"}, nullptr);
            database d(root);
            bool copying = false;
            for (int i = 0; i < 4000 && !copying; i++) {
                if (c.rows) {
                    // The first row lines (ended by a carriage return) come.
                    pollfd pf{p.out, POLLIN, 0};
                    if (poll(&pf, 1, 5) > 0) {
                        char b[256];
                        ssize_t k = read(p.out, b, sizeof b);
                        if (k <= 0)
                            break;
                        p.buf.append(b, size_t(k));
                    }
                    copying = p.buf.find("00 / " + std::to_string(n)) != std::string::npos;
                } else {
                    copying = d.one(temps) > before;
                    if (!copying)
                        usleep(1000);
                }
            }
            ASSERT_TRUE(copying) << p.buf << errlog();
            p.kill9();
        }
        auto whole = [&] {
            database d(root);
            EXPECT_EQ(d.one("select count(*) from \"APP.T1\""), n);
            EXPECT_EQ(d.one("select sum(CODE_0) from \"APP.T1\""), (long long)n * (n + 1) / 2);
            return d.one(std::string("select count(*) from pragma_table_info('APP.T1') where name = '") + c.col +
                         "'");
        };
        long long rebuilt = whole();
        EXPECT_TRUE(rebuilt == 0 || rebuilt == 1);
        outcome r = run({KVL_TABVALID, "APP", "T1"});
        ASSERT_EQ(r.status, 0) << r.out << errlog();
        EXPECT_EQ(whole(), 1);
    }
}

// ---- symbolic locks between two engines

const char LCK_SRF[] = "#<KvlFL>@(#)1.0.0.0 Verrous\nLCK\n\n3\n6\n"
                       "LCKSYM\t7\t20\t1\t\nLCKIND\t3\t0\t1\t\nLCKPID\t3\t0\t1\t\nLCKFLG\t3\t0\t1\t\n"
                       "LCKDAT\t8\t4\t1\t\nLCKTIM\t3\t0\t1\t\n"
                       "2\nSYM\t2\tLCKSYM+LCKIND\nPID\t0\tLCKPID+LCKFLG\n";

// The holder takes the lock and keeps it until the file GO appears; the
// other tries it, unlocks it (another live session's lock stays) and tries
// again.
const char LOCKS_SRC[] = "#<KvlTL>@(#)%I% locks\n"
                         "Char role(10)\n"
                         "kvltlk = \"LCK\"\n"
                         "role = getenv$(\"ROLE\")\n"
                         "If role = \"hold\"\n"
                         "    Lock \"STOCK\"\n"
                         "    System \"echo hold \" + num$(fstat)\n"
                         "    System \"while [ ! -e GO ]; do sleep 0.05; done\"\n"
                         "    Unlock \"STOCK\"\n"
                         "    System \"echo released\"\n"
                         "Endif\n"
                         "If role = \"try\"\n"
                         "    Lock \"STOCK\"\n"
                         "    System \"echo try \" + num$(fstat)\n"
                         "    Unlock \"STOCK\"\n"
                         "    Lock \"STOCK\"\n"
                         "    System \"echo again \" + num$(fstat)\n"
                         "Endif\n"
                         "End\n";

class OraLocks : public OraRoad {
protected:
    void SetUp() override
    {
        OraRoad::SetUp();
        if (HasFatalFailure())
            return;
        table("LCK", LCK_SRF);
        compile(LOCKS_SRC);
    }
    long long rows()
    {
        database d(root);
        return d.one("select count(*) from \"APP.LCK\"");
    }
};

TEST_F(OraLocks, SecondEngineIsRefusedUntilTheHolderReleases)
{
    proc holder(root, {KVL_KORVAL, "-a", "APP"}, "hold");
    ASSERT_EQ(holder.line(), "hold 0") << errlog();
    EXPECT_EQ(korval("try"), (lines{"try 1", "again 1"})) << errlog();
    EXPECT_EQ(rows(), 1);

    put("GO", "");
    std::string rest;
    EXPECT_EQ(holder.finish(&rest), 0) << errlog();
    EXPECT_EQ(rest, "released\n");
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(korval("try"), (lines{"try 0", "again 0"})) << errlog();
}

TEST_F(OraLocks, KilledHolderIsTakenOver)
{
    proc holder(root, {KVL_KORVAL, "-a", "APP"}, "hold");
    ASSERT_EQ(holder.line(), "hold 0") << errlog();
    holder.kill9();
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(korval("try"), (lines{"try 0", "again 0"})) << errlog();
}

// ---- application messages through the cache

const char LAN_SRF[] = "#<KvlFL>@(#)1.0.0.0 Messages\nLAN\n\n3\n4\n"
                       "LANLAN\t7\t3\t1\t\nLANCHA\t3\t0\t1\t\nLANNUM\t3\t0\t1\t\nLANMES\t7\t255\t1\t\n"
                       "1\nMES\t2\tLANLAN+LANCHA+LANNUM\n";

// A message of 70 characters (three cache entries) is read from the table;
// once its row is deleted it still comes whole from the cache; with the
// cache switched off the table named now answers.
TEST_F(OraRoad, MessageReadTwiceComesFromTheEnginesCache)
{
    table("LAN", LAN_SRF);
    std::string other = LAN_SRF;
    other.replace(other.find("\nLAN\n"), 5, "\nLAM\n");
    table("LAN2", other);
    const std::string text = "Stock0insuffisant0pour0la0commande0demandee0par0le0client0du0magasin00";
    ASSERT_EQ(text.size(), 70u);
    compile("#<KvlTL>@(#)%I% messages\n"
            "File LAN\n"
            "[LAN]LANLAN = \"FRA\" : [LAN]LANCHA = 3 : [LAN]LANNUM = 1\n"
            "[LAN]LANMES = \"" +
            text +
            "\"\n"
            "Write [LAN]\n"
            "System \"echo none [\" + mess(1, 3, 1) + \"]\"\n"
            "kvltms = \"LAN\"\n"
            "System \"echo table \" + num$(len(mess(1, 3, 1))) + \" \" + mess(1, 3, 1)\n"
            "System \"echo absent [\" + mess(2, 3, 1) + \"]\"\n"
            "Read [LAN] First\n"
            "Delete [LAN]\n"
            "System \"echo deleted \" + num$(fstat) + \" \" + num$(nbrecord([LAN]))\n"
            "System \"echo cache \" + mess(1, 3, 1)\n"
            "File LAN2\n"
            "[LAM]LANLAN = \"FRA\" : [LAM]LANCHA = 3 : [LAM]LANNUM = 1 : [LAM]LANMES = \"other\"\n"
            "Write [LAM]\n"
            "kvltms = \"LAN2\"\n"
            "kvlmbm = 0\n"
            "System \"echo nocache \" + mess(1, 3, 1)\n"
            "End\n");
    int status = -1;
    EXPECT_EQ(korval(nullptr, &status), (lines{"none []", "table 70 " + text, "absent []", "deleted 0 0",
                                               "cache " + text, "nocache other"}))
        << errlog();
    EXPECT_EQ(status, 0);
}

} // namespace
