// Table rebuilds over the relational server (a qsvora process over pipes
// on its embedded database): a table whose kept fields are unchanged is
// copied by the server in one statement, any other through the table
// layer row by row.  Over generated descriptions and rows, both copies of
// the same table must leave the same rows, read back from the database
// file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "datafix.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/srf.h"
#include "engine/data/tabcre.h"
#include "lang/sysv.h"

namespace {

constexpr const char *SID = "REBUILDDB";

// A field of the generated tables: each name always has the same kind,
// length and dimension, so a new description keeps its fields unchanged.
struct field {
    const char *name;
    int kind; // 3 integer, 7 text, 4 decimal
    const char *len;
    int dim;
};
const field POOL[] = {
    {"CODE", 3, "0", 1}, {"NAM", 7, "12", 1},  {"QTY", 3, "0", 1},    {"PRICE", 4, "10.2", 1},
    {"TAGS", 7, "5", 3}, {"NOTE", 7, "40", 1}, {"RATE", 4, "6.3", 2}, {"LEVEL", 3, "0", 2},
};

std::string srf(const char *table, const std::vector<int> &fields)
{
    std::string s = "#<KvlFL>@(#)1.0.0.0 T\n" + std::string(table).substr(0, 3) + "\n\n3\n" +
                    std::to_string(fields.size()) + "\n";
    for (int k : fields)
        s += std::string(POOL[k].name) + "\t" + std::to_string(POOL[k].kind) + "\t" + POOL[k].len + "\t" +
             std::to_string(POOL[k].dim) + "\t\n";
    return s + "1\nKCOD\t2\tCODE\n"; // CODE is in every description
}

class Rebuild : public ::testing::Test {
protected:
    datafix::folder f;
    static int channel;
    pool_hdl pool = 0;

    void SetUp() override
    {
        if (!channel) {
            if (!sysv_class()) {
                ASSERT_EQ(ini_varsys(langfix::cls_s), 0);
            }
            ASSERT_EQ(dbv_init(), 0);
            ASSERT_EQ(fsrint(), 0) << err_get().name;
            setenv("ORACLE_SID", SID, 1);
            unsetenv("KVLTRA");
            datafix::pipe_server(KVL_QSVORA, DK_ORA);
            channel = srv_open(DK_ORA, "");
            ASSERT_GT(channel, 0);
            std::atexit([] { srv_endall(); });
        }
        pool = kvg_newpool(nullptr, nullptr);
        clrerr();
    }
    void TearDown() override { kvg_free(pool); }

    tab_desc from_srf(const char *table)
    {
        tab_desc d{};
        EXPECT_EQ(fil_rdsrf(&d, table, pool), 0) << err_get().name;
        d.pool = pool;
        d.channel = uint16_t(channel);
        return d;
    }
    tab_desc from_fde(const char *table)
    {
        tab_desc d{};
        EXPECT_EQ(fil_rdfde(&d, table, pool, nullptr, ""), 0) << err_get().name;
        d.pool = pool;
        d.channel = uint16_t(channel);
        return d;
    }
    // Validates table from its description as tabvalid does (rows: the
    // row hooks, null for none).
    void validate(const char *table, const std::vector<int> &fields, const tab_rowhooks *rows, bool force)
    {
        f.put(std::string("FIL/") + table + ".srf", srf(table, fields));
        tab_desc nw = from_srf(table), old{};
        if (f.exists(std::string("FIL/") + table + ".fde"))
            old = from_fde(table);
        ASSERT_EQ(tab_revalid(&nw, &old, nullptr, 0, rows, nullptr, 0, force, false, false, 0, nullptr), 0)
            << table << " " << err_get().name;
    }
    void sql(const std::string &statement)
    {
        std::u16string w(statement.begin(), statement.end());
        const char16_t *lines[1] = {w.c_str()};
        ASSERT_EQ(db_execsql(channel, DK_ORA, lines, 1), 0) << statement << " " << err_get().name;
    }
};

int Rebuild::channel = 0;

// The columns of a description, as the server names them; quoted: each
// value as a literal of its storage class.
std::string columns(const std::vector<int> &fields, bool quoted = false)
{
    std::string c;
    for (int k : fields)
        for (int e = 0; e < POOL[k].dim; e++) {
            std::string col = std::string(POOL[k].name) + "_" + std::to_string(e);
            c += (c.empty() ? "" : ", ") + (quoted ? "quote(" + col + ")" : col);
        }
    return c;
}

long long one(sqlite3 *db, const std::string &q)
{
    sqlite3_stmt *st = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    else
        ADD_FAILURE() << q << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return v;
}

} // namespace

TEST_F(Rebuild, ServerCopyLeavesTheRowsOfTheCopyThroughTheTableLayer)
{
    std::mt19937 gen(20261218);
    auto pick = [&](int n) { return int(gen() % unsigned(n)); };
    const tab_rowhooks through{}; // any row hooks: the copy goes row by row
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Old fields: CODE and a random subset; new: CODE, some kept, some
        // added, in another order.
        std::vector<int> oldf{0}, newf{0};
        for (int k = 1; k < int(std::size(POOL)); k++) {
            if (pick(2))
                oldf.push_back(k);
            if (pick(2))
                newf.push_back(k);
        }
        for (size_t i = newf.size(); i > 2; i--)
            std::swap(newf[i - 1], newf[1 + size_t(pick(int(i) - 1))]);
        validate("FAST", oldf, nullptr, false);
        validate("SLOW", oldf, nullptr, false);
        const int nrows = 1 + pick(300);
        for (int r = 1; r <= nrows; r++) {
            std::string vals;
            for (int k : oldf)
                for (int e = 0; e < POOL[k].dim; e++) {
                    std::string v;
                    if (k == 0)
                        v = std::to_string(r);
                    else if (POOL[k].kind == 3)
                        v = std::to_string(pick(2000) - 1000);
                    else if (POOL[k].kind == 4)
                        v = std::to_string(pick(199) - 99) + "." + std::to_string(pick(90) + 10);
                    else {
                        int len = std::atoi(POOL[k].len), n = pick(len + 1);
                        std::string t;
                        for (int i = 0; i < n; i++)
                            t += char('a' + pick(26));
                        if (n < len && pick(4) == 0)
                            t += ' ';                          // a trailing blank
                        v = "'" + (t.empty() ? " " : t) + "'"; // the server writes "" as " "
                    }
                    vals += (vals.empty() ? "" : ", ") + v;
                }
            for (const char *t : {"FAST", "SLOW"})
                sql(std::string("Insert into APPL.") + t + " (" + columns(oldf) + ") values (" + vals + ")");
        }
        sql("Commit");
        const bool force = newf == oldf || pick(2);
        validate("FAST", newf, nullptr, force);
        validate("SLOW", newf, &through, force);

        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((f.root + "/data/" + SID + ".db").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        const std::string c = columns(newf, true);
        EXPECT_EQ(one(db, "select count(*) from \"APPL.FAST\""), nrows);
        EXPECT_EQ(one(db, "select count(*) from \"APPL.SLOW\""), nrows);
        EXPECT_EQ(one(db, "select count(*) from (select " + c + " from \"APPL.FAST\" except select " + c +
                              " from \"APPL.SLOW\")"),
                  0)
            << c;
        EXPECT_EQ(one(db, "select count(*) from (select " + c + " from \"APPL.SLOW\" except select " + c +
                              " from \"APPL.FAST\")"),
                  0)
            << c;
        EXPECT_EQ(one(db, "select count(*) from sqlite_master where name like 'APPL.F\\_%' escape '\\'"), 0);
        if (::testing::Test::HasFailure()) {
            for (const char *q : {"FAST", "SLOW"}) {
                std::string x = std::string("select ") + c + " from \"APPL." + q + "\" except select " + c +
                                " from \"APPL." + (q[0] == 'F' ? "SLOW" : "FAST") + "\" limit 2";
                sqlite3_exec(
                    db, x.c_str(),
                    [](void *, int n, char **v, char **) {
                        std::string l;
                        for (int i = 0; i < n; i++)
                            l += std::string(v[i] ? v[i] : "NULL") + " | ";
                        std::fprintf(stderr, "%s\n", l.c_str());
                        return 0;
                    },
                    nullptr, nullptr);
            }
        }
        sqlite3_close(db);
        for (const char *t : {"FAST", "SLOW"}) {
            tab_desc d = from_fde(t);
            ASSERT_EQ(db_droptab(&d), 0) << err_get().name;
            std::remove((f.dir + "/FIL/" + t + ".fde").c_str());
        }
    }
}
