// Link tables over the relational server (a qsvora process over pipes on
// its embedded database): a join read fills the base table's record and
// the linked table's, an outer join keeps base records without a match,
// freeing a link drops it on the server and frees the base table's slot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "datafix.h"
#include "engine/core/pars.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/otab.h"
#include "engine/data/srf.h"
#include "engine/data/where.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/be.h"

namespace {

// ITM: A and B integers, unique index KA on A; PRC: P and V integers,
// unique index KP on P.  Both on the relational server.
const char *ITM_SRF = "#<KvlFL>@(#)1.0.0.0 Items\nITM\n\n3\n2\nA\t3\t0\t1\t\nB\t3\t0\t1\t\n1\nKA\t2\tA\n";
const char *PRC_SRF = "#<KvlFL>@(#)1.0.0.0 Prices\nPRC\n\n3\n2\nP\t3\t0\t1\t\nV\t3\t0\t1\t\n1\nKP\t2\tP\n";

class Link : public ::testing::Test {
protected:
    datafix::folder f;
    static int channel;
    static std::string tra; // the server's trace directory
    int itm = 0, prc = 0;

    void sql(const char *statement)
    {
        std::u16string w(statement, statement + std::strlen(statement));
        const char16_t *lines[1] = {w.c_str()};
        ASSERT_EQ(db_execsql(channel, DK_ORA, lines, 1), 0) << statement;
    }
    int open(const char *name)
    {
        open_req q{};
        std::snprintf(q.name, sizeof q.name, "%s", name);
        clrerr();
        EXPECT_EQ(opifnot(&q, 1, 1), 0) << err_get().name;
        return q.number;
    }
    void SetUp() override
    {
        if (!channel) {
            if (!sysv_class()) {
                ASSERT_EQ(ini_varsys(langfix::cls_s), 0);
            }
            ASSERT_EQ(dbv_init(), 0);
            setenv("ORACLE_SID", "LINKDB", 1);
            // The server traces its statements and hints the join order.
            char tmpl[] = "/tmp/kvl_linktraXXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            tra = tmpl;
            std::atexit([] { (void)!std::system(("rm -rf '" + tra + "'").c_str()); });
            setenv("KVLTRA", tra.c_str(), 1);
            setenv("KVLORAOPT", "2", 1);
            datafix::pipe_server(KVL_QSVORA, DK_ORA);
            channel = srv_open(DK_ORA, "");
            ASSERT_GT(channel, 0);
            std::atexit([] { srv_endall(); });
            sql("Create table APPL.ITM (A_0 number(10), B_0 number(10))");
            sql("Create table APPL.PRC (P_0 number(10), V_0 number(10))");
            for (const char *q :
                 {"Insert into APPL.ITM values (1, 10)", "Insert into APPL.ITM values (2, 20)",
                  "Insert into APPL.ITM values (3, 30)", "Insert into APPL.PRC values (2, 200)",
                  "Insert into APPL.PRC values (1, 100)"})
                sql(q);
        }
        datafix::dictionary(f, "ITM", ITM_SRF);
        datafix::dictionary(f, "PRC", PRC_SRF);
        itm = open("ITM");
        prc = open("PRC");
        ASSERT_GT(itm, 0);
        ASSERT_GT(prc, 0);
    }
    void TearDown() override { tab_release(0, 1, 0, -1); }

    // A link LK of ITM with PRC joined on its key KP to ITM's A.
    int link(int kind, const char *abbr = "LK")
    {
        corefix::obj src;
        int e = pars_string(&src, "@a");
        EXPECT_GT(e, 0);
        int n = tab_freenum(abbr);
        pool_hdl pool = tab_pool();
        kvg_keep(pool);
        int tables[1] = {prc}, keys[1] = {1}, kinds[1] = {kind};
        uint16_t exprs[1] = {uint16_t(e)};
        clrerr();
        int r = tab_link(pool, n, itm, 1, tables, keys, exprs, kinds, &src, abbr, 2);
        if (r < 0) {
            kvg_free(pool);
            return r;
        }
        return n;
    }
    int32_t at(int t, int off)
    {
        tab_desc *d;
        EXPECT_EQ(tab_get(t, &d), 0);
        return int32_t(be_get32(d->rec + off));
    }
    // (A, V) of every record read through the link, first then next.
    std::vector<std::pair<int, int>> rows(int lk)
    {
        std::vector<std::pair<int, int>> v;
        for (int st = rd_reco1(lk, 1, 0, 0, 0, nullptr, 0, 0); st == 0 && v.size() < 10;
             st = rd_reco1(lk, 1, 0, 0, 2, nullptr, 0, 0))
            v.emplace_back(at(itm, 0), at(prc, 4));
        return v;
    }
};

int Link::channel = 0;
std::string Link::tra;

// Every line the server traced so far.
std::string traced(const std::string &dir)
{
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

} // namespace

TEST_F(Link, JoinedReadsFillBothRecords)
{
    int lk = link(LINK_INNER);
    ASSERT_GT(lk, 0) << err_get().name;
    EXPECT_EQ(tab_byabv("LK"), lk);
    EXPECT_EQ(tab_prop(lk, 6), 1);
    EXPECT_EQ(tab_prop(lk, 11), itm);
    EXPECT_EQ(tab_srvhdl(lk), tab_srvhdl(itm));
    // Its field numbers reach the linked table's fields.
    tab_desc *ld;
    const fld_desc *fv = nullptr;
    ASSERT_EQ(tab_get(lk, &ld), 0);
    ASSERT_EQ(gt_vsk(ld, prc * 256 + 2, &fv), 0);
    EXPECT_STREQ(fv->name, "V");
    EXPECT_EQ(rows(lk), (std::vector<std::pair<int, int>>{{1, 100}, {2, 200}})) << err_get().name;
    EXPECT_NE(
        traced(tra).find("Select /*+ ORDERED USE_NL(PRC_) INDEX(ITM_ ITM_KA) */ ITM_.ROWID, ITM_.*, PRC_.*"
                         "\nFrom APPL.ITM ITM_, APPL.PRC PRC_ Where ((PRC_.P_0 = ITM_.A_0))"),
        std::string::npos);
    // The item without a price is read through the base table alone.
    EXPECT_EQ(rd_reco1(itm, 1, 0, 0, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(at(itm, 0), 3);
}

TEST_F(Link, OuterJoinKeepsRecordsWithoutAMatch)
{
    int lk = link(LINK_OUTER);
    ASSERT_GT(lk, 0) << err_get().name;
    EXPECT_EQ(rows(lk), (std::vector<std::pair<int, int>>{{1, 100}, {2, 200}, {3, 0}})) << err_get().name;
}

TEST_F(Link, WhereNamesTheLinkedTablesFields)
{
    int lk = link(LINK_OUTER);
    ASSERT_GT(lk, 0) << err_get().name;
    tab_desc *d;
    ASSERT_EQ(tab_get(lk, &d), 0);
    // A field of the linked table, qualified or not, and one of the base
    // table under the base table's abbreviation.
    for (const char *cond : {"@v > 150", "@[PRC]v > 150 and [ITM]b > 0"}) {
        corefix::obj src;
        int e = pars_string(&src, cond);
        ASSERT_GT(e, 0) << cond;
        int filt = setwhere(d, &src, e);
        ASSERT_GT(filt, 0) << cond << " " << err_get().name;
        EXPECT_EQ(rows(lk), (std::vector<std::pair<int, int>>{{2, 200}})) << cond;
        ASSERT_EQ(delwhere(d, filt), 0);
    }
    EXPECT_EQ(rows(lk).size(), 3u);
}

TEST_F(Link, FreeingLinksFreesTheirSlots)
{
    // Eight links on one table; a ninth has no slot (error 91 named by the
    // base table).
    const char *names[8] = {"L1", "L2", "L3", "L4", "L5", "L6", "L7", "L8"};
    int lk[8];
    for (int i = 0; i < 8; i++) {
        lk[i] = link(LINK_INNER, names[i]);
        ASSERT_GT(lk[i], 0) << i << " " << err_get().name;
    }
    EXPECT_EQ(link(LINK_INNER, "L9"), -E_NOLINK);
    EXPECT_STREQ(err_get().name, "ITM");
    // Unlinking one frees its slot on both sides: the next link is made and
    // reads.
    ASSERT_EQ(kvg_free(tab_isopen(lk[2])), 0);
    EXPECT_EQ(tab_isopen(lk[2]), 0);
    int again = link(LINK_OUTER, "L9");
    ASSERT_GT(again, 0) << err_get().name;
    EXPECT_EQ(rows(again).size(), 3u);
    // The same abbreviation again replaces the link.
    int same = link(LINK_INNER, "L9");
    ASSERT_GT(same, 0) << err_get().name;
    EXPECT_EQ(tab_byabv("L9"), same);
    EXPECT_EQ(rows(same).size(), 2u);
    // Closing the base table closes its links first.
    ASSERT_EQ(tab_release(itm, 1, 0, -1), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(tab_isopen(lk[i]), 0) << i;
    EXPECT_EQ(tab_isopen(same), 0);
    // Reopened, the table has all its link slots again.
    itm = open("ITM");
    ASSERT_GT(itm, 0);
    for (int i = 0; i < 8; i++)
        ASSERT_GT(lk[i] = link(LINK_INNER, names[i]), 0) << i << " " << err_get().name;
    // Closing a joined table closes the links that join it.
    ASSERT_EQ(tab_release(prc, 1, 0, -1), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(tab_isopen(lk[i]), 0) << i;
    EXPECT_NE(tab_isopen(itm), 0);
}
