// Where clauses installed as filters on a text table served in-process:
// reads see only the records the filter passes.
#include <gtest/gtest.h>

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

class SetWhere : public ::testing::Test {
protected:
    datafix::folder f;
    int t = 0;
    tab_desc *d = nullptr;
    void SetUp() override
    {
        static bool once = false;
        if (!once) {
            once = true;
            if (!sysv_class()) {
                ASSERT_EQ(ini_varsys(langfix::cls_s), 0);
            }
            ASSERT_EQ(dbv_init(), 0);
            ASSERT_EQ(fsrint(), 0) << err_get().name;
            ASSERT_EQ(varcreate1(langfix::cls_v, "LIMIT", K_INT, 0, 1), 0);
        }
        langfix::val v;
        langfix::setint(&v, 10);
        ASSERT_GE(varputn(langfix::cls_v, "LIMIT", 0, &v), 0);
        // CLI: CODE integer, NOM text of 20; records 10 AB, 11 CD, 12 EF
        t = datafix::open_cli(f);
        ASSERT_GT(t, 0);
        ASSERT_EQ(tab_get(t, &d), 0);
        const char *names[] = {"AB", "CD", "EF"};
        for (int i = 0; i < 3; i++) {
            std::memset(d->rec, 0, size_t(d->reclen));
            be_put32(d->rec, uint32_t(10 + i));
            std::memcpy(d->rec + 4, names[i], 2);
            ASSERT_EQ(db_write(t), 0) << err_get().name;
        }
    }
    void TearDown() override
    {
        tab_release(0, 1, 0, -1);
        db_flushprg();
    }
    // The codes of the records read in order.
    std::vector<int> codes()
    {
        std::vector<int> v;
        for (int st = rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0); st == 0 && v.size() < 10;
             st = rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0))
            v.push_back(int32_t(be_get32(d->rec)));
        return v;
    }
    int install(const char *cond)
    {
        corefix::obj src;
        int e = pars_string(&src, cond);
        EXPECT_GT(e, 0);
        clrerr();
        return setwhere(d, &src, e);
    }
};

} // namespace

TEST_F(SetWhere, FiltersOfFieldsAndConstants)
{
    int filt = install("@code > limit and nom <> 'EF'");
    ASSERT_GT(filt, 0) << err_get().name;
    EXPECT_EQ(codes(), (std::vector<int>{11}));
    ASSERT_EQ(delwhere(d, filt), 0);
    EXPECT_EQ(codes(), (std::vector<int>{10, 11, 12}));

    // constant true: nothing installed, every record read
    EXPECT_EQ(install("@limit = 10 or code = 1"), 0);
    EXPECT_EQ(codes(), (std::vector<int>{10, 11, 12}));
    // constant false: a filter no record passes
    filt = install("@limit = 11 and code > 0");
    ASSERT_GT(filt, 0);
    EXPECT_EQ(codes(), (std::vector<int>{}));
    ASSERT_EQ(delwhere(d, filt), 0);
    EXPECT_EQ(delwhere(d, 0), 0);
    EXPECT_EQ(codes().size(), 3u);
}
