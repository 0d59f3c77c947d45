// Transactions against the logging stand-in server: what each step sends,
// the levels, and the flag after failures.
#include <gtest/gtest.h>

#include "engine/core/call.h"
#include "engine/core/tests/corefix.h"
#include "engine/data/tests/logsrv.h"
#include "engine/data/trans.h"
#include "runtime/err.h"

namespace {

logsrv::LogSrv *server = nullptr;
int fail_code = 0; // a session code the broadcast fails on

// The broadcast over one relational channel: the stand-in server.
int to_server(int code)
{
    if (code == fail_code)
        return seterr(E_SYSTEM, "to_server");
    dbp_req q{};
    int n = dbp_simple(&q, DK_ORA, code);
    if (n < 0)
        return n;
    int st = server->request(0, q);
    if (st < 0)
        return seterr(E_SYSTEM, "to_server");
    return st >= 0x80 ? -(256 - st) : 0;
}

class Trans : public ::testing::Test {
protected:
    logsrv::LogSrv s;
    void SetUp() override
    {
        corefix::start();
        server = &s;
        fail_code = 0;
        tr_setbcast(to_server);
        clrerr();
    }
    void TearDown() override
    {
        // leave no transaction behind for the next test
        if (tr_level() > 0) {
            ctx().level = static_cast<int16_t>(tr_level());
            tr_rollbk(1);
        } else if (db_intrans()) {
            db_rollback();
        }
        tr_setbcast(nullptr);
        server = nullptr;
    }
};

} // namespace

TEST_F(Trans, BeginCommitRollbackAndTheirErrors)
{
    int base = ctx().level;
    EXPECT_EQ(tr_commit(1), -48); // commit without a transaction
    ASSERT_EQ(tr_begin(), 0);
    EXPECT_EQ(db_intrans(), 1);
    EXPECT_EQ(ctx().level, base + 1);
    EXPECT_EQ(tr_begin(), -49); // begin inside a transaction
    EXPECT_EQ(db_begin(), -49);

    // a commit one call level deeper: error 32, the transaction stays open
    ctx().level = static_cast<int16_t>(ctx().level + 1);
    EXPECT_EQ(tr_commit(1), -E_BLOCK);
    EXPECT_EQ(db_intrans(), 1);
    EXPECT_EQ(tr_level(), base + 1);
    ctx().level = static_cast<int16_t>(ctx().level - 1);

    ASSERT_EQ(tr_commit(1), 0);
    EXPECT_EQ(db_intrans(), 0);
    EXPECT_EQ(tr_level(), 0);
    EXPECT_EQ(ctx().level, base);

    ASSERT_EQ(tr_begin(), 0);
    ASSERT_EQ(tr_rollbk(1), 0);
    EXPECT_EQ(db_rollback(), -48);
    // exactly one begin and one end per transaction reached the server
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"0 0203", "0 0204", "0 0203", "0 0205"}));
}

TEST_F(Trans, FailuresLeaveNoHalfOpenTransaction)
{
    int base = ctx().level;
    // a begin the channels refuse: no flag, no level
    fail_code = 3;
    EXPECT_LT(tr_begin(), 0);
    EXPECT_EQ(db_intrans(), 0);
    EXPECT_EQ(tr_level(), 0);
    EXPECT_EQ(ctx().level, base);

    // a commit the channels refuse still clears the flag and the level
    fail_code = 0;
    ASSERT_EQ(tr_begin(), 0);
    fail_code = 4;
    EXPECT_EQ(tr_commit(1), -E_SYSTEM);
    EXPECT_EQ(db_intrans(), 0);
    EXPECT_EQ(tr_level(), 0);
    EXPECT_EQ(ctx().level, base);

    // the flag cleared behind the level's back (the engine's own rollback):
    // the commit closes the level, restores the context, then reports 48
    fail_code = 0;
    ASSERT_EQ(tr_begin(), 0);
    ASSERT_EQ(db_rollback(), 0);
    EXPECT_EQ(tr_commit(1), -48);
    EXPECT_EQ(tr_level(), 0);
    EXPECT_EQ(ctx().level, base);
}
