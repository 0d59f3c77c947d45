// A filtered read (Where QTY > 3 And CITY = "C7") over text tables of
// 10,000, 100,000 and 1,000,000 records: the filter analysed in the engine
// and evaluated by the in-process table driver, against sqlite3 running the
// same query on the same rows.  Both should grow linearly with the rows.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "comm/chan.h"
#include "comm/rq.h"
#include "engine/core/pars.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/otab.h"
#include "engine/data/srf.h"
#include "engine/data/where.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fsr.h"
#include "lang/kw.h"
#include "lang/objchk.h"
#include "lang/sysv.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/path.h"

namespace {

// Both texts ask for the same rows. The generated data repeats every 70 rows, and 3 of each 70
// pass (offsets 27, 47 and 67), so 10,000 rows give 428 matches.
const char *COND = "@qty > 3 and city = 'C7'";
const char *SQL = "SELECT n, qty, city FROM t WHERE qty > 3 AND city = 'C7'";

// One installation with a table of each size, in a text table and in sqlite3.
struct fixture {
    std::string root, dir, db;
    std::map<int, int> table;   // rows -> open table number
    std::map<int, long> expect; // rows -> records passing the filter

    fixture()
    {
        Ini_malloc(262144, 2);
        char tmpl[] = "/tmp/kvlbenchXXXXXX";
        // mkdtemp overwrites the trailing X's in place, so the template has to be a writable array
        // and not a string literal.
        root = mkdtemp(tmpl);
        dir = root + "/va/APPL";
        mkdir((root + "/va").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/FIL").c_str(), 0755);
        std::ofstream(dir + "/.users");
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // disk before vol_init runs.
        std::ofstream(root + "/kvlvolumes") << "A:" << root << "/va\n";
        setenv("KVLDIR", root.c_str(), 1);
        vol_init(nullptr);
        kvf_setspare("/dev/null");
        kvf_reserve(8);
        kwtabini();
        evalini_std(&eval_engine);
        evalset(&eval_engine);
        int cv, cs;
        clsinit(&cv, &cs);
        // Takes the value that clsinit has just stored in cs, so the two calls cannot change
        // places.
        ini_varsys(cs);
        fold_set("APPL", "");
        inicom("", nullptr);
        rq_init();
        rq_setobjchk(lang_objchk);
        woptini();
        fsrsetup();
        dbv_init();
        fsrint();
        db = root + "/t.db";
        for (int n : {10000, 100000, 1000000})
            make(n);
    }
    // The fixture is a static object, so the directory tree goes at normal process exit, after the
    // benchmarks that use it.
    ~fixture() { std::system(("rm -rf " + root).c_str()); }

    // Table T<n>: N int, QTY int, CITY 306 x 8 (packed records).
    void make(int rows)
    {
        std::string name = "T" + std::to_string(rows);
        // The entry for this table is added only at the end of make, so table.size() is 0, 1, 2
        // here and the second line reads TA, TB, TC.
        std::ofstream(dir + "/FIL/" + name + ".srf")
            << "#<KvlFL>@(#)1.0.0.0 Bench\nT" << char('A' + int(table.size())) << "\n\n2\n3\n"
            << "N\t3\t0\t1\t\nQTY\t3\t0\t1\t\nCITY\t7\t8\t1\t\n0\n";
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        tab_desc d;
        if (fil_rdsrf(&d, name.c_str(), pool) < 0 || fil_wrfde(&d, 0) < 0)
            std::abort();
        kvg_free(pool);
        FILE *f = std::fopen((dir + "/FIL/" + name + ".dat").c_str(), "wb");
        sqlite3 *s;
        sqlite3_open(db.c_str(), &s);
        // The BEGIN at the end keeps all inserts in one transaction, closed by the COMMIT below;
        // otherwise sqlite3 would commit after each row.
        sqlite3_exec(s,
                     ("DROP TABLE IF EXISTS t" + std::to_string(rows) + "; CREATE TABLE t" +
                      std::to_string(rows) + "(n INTEGER, qty INTEGER, city TEXT); BEGIN")
                         .c_str(),
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *ins;
        sqlite3_prepare_v2(s, ("INSERT INTO t" + std::to_string(rows) + " VALUES(?,?,?)").c_str(), -1, &ins,
                           nullptr);
        uint8_t cnt[4];
        // The data file starts with the record count in four big-endian bytes: 10,000 is 00 00 27
        // 10.
        be_put32(cnt, uint32_t(rows));
        std::fwrite(cnt, 1, 4, f);
        long pass = 0;
        for (int i = 0; i < rows; i++) {
            char city[9];
            std::snprintf(city, sizeof city, "C%d", i % 10);
            int qty = i % 7;
            uint8_t rec[64];
            int n = 4;
            // record integers are stored big-endian
            be_put32(rec + n, uint32_t(i));
            be_put32(rec + n + 4, uint32_t(qty));
            n += 8;
            int l = int(std::strlen(city));
            be_put16(rec + n, unsigned(l));
            std::memcpy(rec + n + 2, city, size_t(l));
            n += 2 + l;
            // The length leaves out its own four bytes and the newline. Two integers, a 2-byte
            // text length and "C7" make 4 + 4 + 2 + 2 = 12, and the record takes 17 bytes in the
            // file.
            be_put32(rec, uint32_t(n - 4));
            rec[n++] = '\n';
            std::fwrite(rec, 1, size_t(n), f);
            // The expected count is worked out here in plain C++, so neither engine is checked
            // against the other's answer.
            pass += qty > 3 && std::strcmp(city, "C7") == 0;
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_int(ins, 2, qty);
            // SQLITE_STATIC makes sqlite3 use city without copying it; that holds because the
            // statement is stepped before city leaves scope and bound again before the next step.
            sqlite3_bind_text(ins, 3, city, -1, SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(s);
        // Closing flushes the buffered records, so this has to come before the table is opened
        // below.
        std::fclose(f);
        open_req q{};
        std::snprintf(q.name, sizeof q.name, "%s", name.c_str());
        if (opifnot(&q, 1, 1) < 0)
            std::abort();
        table[rows] = q.number;
        expect[rows] = pass;
    }
};

fixture &fx()
{
    // Built on first use and shared by both benchmarks. All three tables are made then, before the
    // timed loop of whichever benchmark asks first.
    static fixture f;
    return f;
}

void BM_FilteredRead(benchmark::State &st)
{
    fixture &f = fx();
    int rows = int(st.range(0));
    int t = f.table[rows];
    tab_desc *d;
    tab_get(t, &d);
    prg_obj src;
    cobjinit(&src, 0);
    // The condition is parsed once, outside the timing; its analysis by setwhere is repeated and
    // timed in each iteration.
    int cond = pars_string(&src, COND);
    for (auto _ : st) {
        int filt = setwhere(d, &src, cond);
        long n = 0;
        // The first call passes 0 as its fifth argument and the following ones 2. Any nonzero
        // result ends the loop, an error included, which the count check below then shows if
        // records are missing.
        for (int r = rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0); r == 0;
             r = rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0))
            ++n;
        delwhere(d, filt);
        if (filt <= 0 || n != f.expect[rows]) {
            st.SkipWithError(filt <= 0 ? err_get().name : "wrong count");
            break;
        }
    }
    prg_free(&src);
    // Items are the records scanned, not those passing the filter, so the rates of the two
    // benchmarks compare directly.
    st.SetItemsProcessed(st.iterations() * rows);
    st.SetComplexityN(rows);
}

void BM_Sqlite3SameQuery(benchmark::State &st)
{
    fixture &f = fx();
    int rows = int(st.range(0));
    sqlite3 *s;
    sqlite3_open(f.db.c_str(), &s);
    std::string sql = SQL;
    // The blanks on both sides make the search hit only the table name, so "FROM t WHERE" becomes
    // "FROM t10000 WHERE".
    size_t at = sql.find(" t ");
    sql.replace(at, 3, " t" + std::to_string(rows) + " ");
    for (auto _ : st) {
        sqlite3_stmt *q;
        // Preparing inside the loop charges sqlite3 for analysing its query, as setwhere is
        // charged in the other benchmark.
        if (sqlite3_prepare_v2(s, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
            st.SkipWithError(sqlite3_errmsg(s));
            break;
        }
        long n = 0;
        while (sqlite3_step(q) == SQLITE_ROW)
            ++n;
        sqlite3_finalize(q);
        if (n != f.expect[rows])
            st.SkipWithError("wrong count");
    }
    sqlite3_close(s);
    st.SetItemsProcessed(st.iterations() * rows);
    st.SetComplexityN(rows);
}

BENCHMARK(BM_FilteredRead)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_Sqlite3SameQuery)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace
