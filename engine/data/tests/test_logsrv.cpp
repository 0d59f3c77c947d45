// The logging stand-in server: every frame it receives is on its log, and
// it answers as an empty server.
#include <gtest/gtest.h>

#include "engine/data/tests/logsrv.h"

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
