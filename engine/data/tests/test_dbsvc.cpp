// The least data services: key tests and the data instructions' answer.
#include <gtest/gtest.h>

#include "engine/data/dbsvc.h"
#include "runtime/err.h"

namespace {

TEST(Dbsvc, KeyTestResultsByOperator)
{
    // cmp: -1 less, 0 equal, 1 greater.
    struct {
        int op, less, equal, greater;
    } cases[] = {
        {EV_LT, 1, 0, 0}, {EV_LE, 1, 1, 0}, {EV_GT, 0, 0, 1},
        {EV_GE, 0, 1, 1}, {EV_EQ, 0, 1, 0}, {EV_NE, 1, 0, 1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(keytest_result(-1, c.op), c.less) << c.op;
        EXPECT_EQ(keytest_result(0, c.op), c.equal) << c.op;
        EXPECT_EQ(keytest_result(1, c.op), c.greater) << c.op;
    }
    // Any result below -1 is an error, never a comparison.
    for (int err : {-2, -5, -10, -20})
        EXPECT_EQ(keytest_result(err, EV_LT), err);
    EXPECT_EQ(keytest_result(0, 999), -E_BADARG);
}

TEST(Dbsvc, NoTransactionEverOpen)
{
    EXPECT_EQ(db_intrans(), 0);
    EXPECT_EQ(db_rollback(), -48);
    clrerr();
}

} // namespace
