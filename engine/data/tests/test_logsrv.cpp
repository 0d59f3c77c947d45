// The logging stand-in server: every frame it receives is on its log, and
// it answers as an empty server; what a cached table's reopen sends.
#include <gtest/gtest.h>

#include "engine/data/dbreq.h"
#include "engine/data/tests/datafix.h"
#include "engine/data/tests/logsrv.h"
#include "lang/sysv.h"

using logsrv::LogSrv;

TEST(LogSrv, RecordsEveryFrameAndAnswersAsAnEmptyServer)
{
    LogSrv s;
    dbp_req q{};
    for (int code : {DS_BEGIN, DS_COMMIT, DS_ROLLBACK}) {
        ASSERT_EQ(dbp_simple(&q, DK_DT2, code), 2);
        EXPECT_EQ(s.request(0, q), 0) << code;
    }
    auto l = s.lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "0 0103");
    EXPECT_EQ(l[1], "0 0104");
    EXPECT_EQ(l[2], "0 0105");
}

// A closed table kept in the cache and opened again by name at the same
// level costs one request: the reset (no open, no dictionary keys, no
// close).
TEST(LogSrv, CachedReopenSendsOnlyTheReset)
{
    datafix::folder f;
    if (!sysv_class()) {
        ASSERT_EQ(ini_varsys(langfix::cls_s), 0);
    }
    ASSERT_EQ(dbv_init(), 0);
    LogSrv s;
    int ch = 0;
    ASSERT_EQ(com_slot(drv_progkind(DK_ORA), 1, &ch), 0);
    ASSERT_EQ(com_new(ch, com_key(drv_progkind(DK_ORA), 1), kvg_newpool(nullptr, nullptr), XP_PIPE, s.to,
                      s.from, s.to, s.from, 0, nullptr),
              ch);
    ASSERT_EQ(srv_open(DK_ORA, ""), ch);
    ASSERT_EQ(db_connect("APPL", ch, DK_ORA), 0) << err_get().name;

    f.put("FIL/LOG.srf", "#<KvlFL>@(#)1.0.0.0 T\nLOG\n\n3\n1\nN\t3\t0\t1\t\n1\nCLE\t2\tN\n");
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    tab_desc dd;
    ASSERT_EQ(fil_rdsrf(&dd, "LOG", pool), 0) << err_get().name;
    ASSERT_EQ(fil_wrfde(&dd, 0), 0);
    kvg_free(pool);
    open_req q{};
    std::snprintf(q.name, sizeof q.name, "LOG");
    ASSERT_EQ(opifnot(&q, 1, 1), 0) << err_get().name;
    int t = q.number;
    tab_desc *d = nullptr;
    ASSERT_EQ(tab_get(t, &d), 0);
    size_t before = s.lines().size();
    EXPECT_GE(before, 3u) << "connect, open, dictionary keys";

    ASSERT_EQ(tab_release(0, 0, 1, -1), 0);
    q.number = 0;
    ASSERT_EQ(opifnot(&q, 1, 1), 0) << err_get().name;
    EXPECT_EQ(q.number, t);
    dbp_req r{};
    ASSERT_GT(dbp_tsimple(&r, DK_ORA, DT_RESET), 0);
    std::string reset = std::to_string(d->hdl) + " ";
    for (int i = 0; i < r.len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", r.data[i]);
        reset += b;
    }
    auto l = s.lines();
    ASSERT_EQ(l.size(), before + 1);
    EXPECT_EQ(l.back(), reset);

    ASSERT_EQ(tab_release(0, 1, 0, -1), 0);
    srv_end(ch, DK_ORA);
}
