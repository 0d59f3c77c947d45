// A scan of 1,000,000 records of a packed text table (five fields, one of
// them summed): through the table layer (open by dictionary, First/Next
// reads handed to the in-process driver directly, and the same reads sent
// as encoded frames over the in-process channel), against a hand-written
// loop over the same file and against sqlite3 reading the same rows from
// an indexed table.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "comm/chan.h"
#include "comm/rq.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/otab.h"
#include "engine/data/srf.h"
#include "lang/cls.h"
#include "lang/fsr.h"
#include "lang/kw.h"
#include "lang/objchk.h"
#include "lang/sysv.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/path.h"

namespace {

// Shared by the writer, the count at the head of the data file and the items-per-second figures,
// so all of them follow a change made here.
constexpr int NREC = 1000000;

// Record: N int, NAME 306 x 12, QTY int, CITY 306 x 8, CODE int.
struct fixture {
    // Temporary directory holding everything the fixture creates, the packed data file read by the
    // table layer and by the hand loop, and the sqlite3 file with the same rows.
    std::string root, dat, db;
    // Number that opifnot hands back in the request; the scans and the round trip address the
    // table by it.
    int table = 0;
    // Sum of QTY gathered while the rows are written, against which each scan checks itself. With
    // i % 7 over 1,000,000 rows it is 142857 full cycles of 21, and the last row adds 0: 2999997.
    long long expect = 0;

    fixture()
    {
        Ini_malloc(262144, 2);
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/kvlbenchXXXXXX";
        root = mkdtemp(tmpl);
        std::string dir = root + "/va/APPL";
        mkdir((root + "/va").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/FIL").c_str(), 0755);
        std::ofstream(dir + "/.users");
        std::ofstream(root + "/kvlvolumes") << "A:" << root << "/va\n";
        setenv("KVLDIR", root.c_str(), 1);
        vol_init(nullptr);
        kvf_setspare("/dev/null");
        kvf_reserve(8);
        kwtabini();
        int cv, cs;
        clsinit(&cv, &cs);
        ini_varsys(cs);
        fold_set("APPL", "");
        inicom("", nullptr);
        rq_init();
        rq_setobjchk(lang_objchk);
        woptini();
        fsrsetup();
        dbv_init();
        fsrint();
        // The lengths 12 and 8 given here for NAME and CITY match the name and city buffers in
        // write_rows, which have one more byte for the terminator.
        std::ofstream(dir + "/FIL/BIG.srf") << "#<KvlFL>@(#)1.0.0.0 Big\nBIG\n\n2\n5\n"
                                               "N\t3\t0\t1\t\nNAME\t7\t12\t1\t\nQTY\t3\t0\t1\t\n"
                                               "CITY\t7\t8\t1\t\nCODE\t3\t0\t1\t\n0\n";
        // The pool is handed to fil_rdsrf and freed only once fil_wrfde has finished with the
        // description.
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        tab_desc d;
        if (fil_rdsrf(&d, "BIG", pool) < 0 || fil_wrfde(&d, 0) < 0)
            std::abort();
        kvg_free(pool);
        dat = dir + "/FIL/BIG.dat";
        db = root + "/big.db";
        // Needs dat and db already set, and comes before the open so that the table is opened on a
        // complete file.
        write_rows();
        open_req q{};
        std::snprintf(q.name, sizeof q.name, "BIG");
        if (opifnot(&q, 1, 1) < 0)
            std::abort();
        table = q.number;
        clrerr(); // the set-up leaves nothing pending, as between instructions
    }
    ~fixture() { std::system(("rm -rf " + root).c_str()); }

    // Writes each row to the packed file and to sqlite3 from the same values, so that the peers
    // sum identical data. It adds to expect without clearing it, so it may run only once per
    // fixture.
    void write_rows()
    {
        FILE *f = std::fopen(dat.c_str(), "wb");
        sqlite3 *s;
        sqlite3_open(db.c_str(), &s);
        // The BEGIN keeps all inserts in one transaction, ended by the COMMIT below; otherwise
        // sqlite3 would commit each row separately.
        sqlite3_exec(s,
                     "CREATE TABLE big(n INTEGER, name TEXT, qty INTEGER, city TEXT, code INTEGER);"
                     "BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *ins;
        sqlite3_prepare_v2(s, "INSERT INTO big VALUES(?,?,?,?,?)", -1, &ins, nullptr);
        // The file starts with the record count as four big-endian bytes, which the hand loop
        // reads past.
        uint8_t cnt[4];
        be_put32(cnt, NREC);
        std::fwrite(cnt, 1, 4, f);
        for (int i = 0; i < NREC; i++) {
            char name[13], city[9];
            std::snprintf(name, sizeof name, "NAME%d", i % 100000);
            std::snprintf(city, sizeof city, "C%d", i % 1000);
            uint8_t rec[64];
            // The first four bytes are kept for the length, known only when the fields are in
            // place.
            int n = 4;
            // Integers are stored in the machine's own byte order, unlike the big-endian counts
            // and lengths; the hand loop reads them back the same way.
            auto put_int = [&](int v) {
                std::memcpy(rec + n, &v, 4);
                n += 4;
            };
            // A string takes a two-byte length and its characters, with no terminator and no
            // padding, so later fields move with it.
            auto put_str = [&](const char *t) {
                int l = int(std::strlen(t));
                be_put16(rec + n, unsigned(l));
                std::memcpy(rec + n + 2, t, size_t(l));
                n += 2 + l;
            };
            put_int(i);
            put_str(name);
            put_int(i % 7);
            put_str(city);
            put_int(i % 13);
            // The length leaves out its own four bytes and the newline. Row 0 has 4 + 7 + 4 + 4 +
            // 4 = 23 bytes of fields and takes 28 in the file.
            be_put32(rec, uint32_t(n - 4));
            rec[n++] = '\n';
            std::fwrite(rec, 1, size_t(n), f);
            expect += i % 7;
            sqlite3_bind_int(ins, 1, i);
            // SQLITE_STATIC makes sqlite3 keep the pointer without copying, so name and city must
            // stay unchanged until the step below has run.
            sqlite3_bind_text(ins, 2, name, -1, SQLITE_STATIC);
            sqlite3_bind_int(ins, 3, i % 7);
            sqlite3_bind_text(ins, 4, city, -1, SQLITE_STATIC);
            sqlite3_bind_int(ins, 5, i % 13);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(s, "COMMIT; CREATE INDEX big_n ON big(n);", nullptr, nullptr, nullptr);
        sqlite3_close(s);
        std::fclose(f);
    }
};

// Built on first use and shared by the benchmarks of this file, so the rows are written once; the
// destructor removes them at exit.
fixture &fx()
{
    static fixture f;
    return f;
}

void scan(benchmark::State &st, bool direct)
{
    fixture &f = fx();
    db_setdirect(direct ? 1 : 0);
    tab_desc *d;
    tab_get(f.table, &d);
    for (auto _ : st) {
        long long sum = 0;
        // The fifth argument is 0 for the first read and 2 for the following ones. Any nonzero
        // result ends the loop, and a scan stopped early shows up as a wrong sum.
        for (int r = rd_reco1(f.table, 0, 0, 0, 0, nullptr, 0, 0); r == 0;
             r = rd_reco1(f.table, 0, 0, 0, 2, nullptr, 0, 0)) {
            int32_t q;
            // In the record buffer NAME has its full width, so QTY is at 4 + 12 = 16 whatever the
            // name's length.
            std::memcpy(&q, d->rec + 16, 4);
            sum += q;
        }
        if (sum != f.expect)
            st.SkipWithError("wrong sum");
    }
    // Direct mode is put back whichever mode was measured.
    db_setdirect(1);
    st.SetItemsProcessed(st.iterations() * NREC);
}

void BM_TableLayerScan(benchmark::State &st) { scan(st, true); }
void BM_TableLayerScanFrames(benchmark::State &st) { scan(st, false); }

// One request and its reply on the in-process channel, with nothing to do
// on the driver's side: the share of the transport in a read.
void BM_RoundTrip(benchmark::State &st)
{
    fixture &f = fx();
    for (auto _ : st)
        benchmark::DoNotOptimize(db_count(f.table, 0));
}

void BM_HandLoop(benchmark::State &st)
{
    fixture &f = fx();
    for (auto _ : st) {
        FILE *in = std::fopen(f.dat.c_str(), "rb");
        std::vector<uint8_t> buf(1 << 16);
        uint8_t head[4], rec[64];
        long long sum = 0;
        std::fread(head, 1, 4, in);
        while (std::fread(head, 1, 4, in) == 4) {
            uint32_t L = be_get32(head);
            // The bound is tested before the read: at most 60 + 1 bytes, newline included, go into
            // the 64 of rec.
            if (L > 60 || std::fread(rec, 1, L + 1, in) != L + 1)
                break;
            // N, NAME, QTY: the third field after a counted string.
            int nl = be_get16(rec + 4);
            int32_t q;
            // Skips N (4), the string's length (2) and its characters: for NAME0 in row 0, QTY is
            // at 6 + 5 = 11.
            std::memcpy(&q, rec + 6 + nl, 4);
            sum += q;
        }
        std::fclose(in);
        if (sum != f.expect)
            st.SkipWithError("wrong sum");
    }
    st.SetItemsProcessed(st.iterations() * NREC);
}

void BM_Sqlite3IndexedRead(benchmark::State &st)
{
    fixture &f = fx();
    sqlite3 *s;
    sqlite3_open(f.db.c_str(), &s);
    for (auto _ : st) {
        sqlite3_stmt *q;
        // Prepared anew in each iteration, so this cost is part of the time, while opening the
        // database is not.
        sqlite3_prepare_v2(s, "SELECT n, name, qty, city, code FROM big ORDER BY n", -1, &q, nullptr);
        long long sum = 0;
        while (sqlite3_step(q) == SQLITE_ROW)
            sum += sqlite3_column_int(q, 2);
        // A statement left unfinalized would keep sqlite3_close from closing the connection.
        sqlite3_finalize(q);
        if (sum != f.expect)
            st.SkipWithError("wrong sum");
    }
    sqlite3_close(s);
    st.SetItemsProcessed(st.iterations() * NREC);
}

BENCHMARK(BM_TableLayerScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableLayerScanFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip);
BENCHMARK(BM_HandLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3IndexedRead)->Unit(benchmark::kMillisecond);

} // namespace
