// Before the session starts: recorded jobs are kept (never run) up to
// 10; a box answers its default button.
#include <gtest/gtest.h>

#include "engine/ui/cli.h"
#include "runtime/err.h"

namespace {

TEST(Cli, TenJobSlots)
{
    static int ran = 0;
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(wait_job(i, [](int) { ran++; }), i);
    EXPECT_EQ(wait_job(10, [](int) { ran++; }), -E_BADARG);
    EXPECT_EQ(err_get().name, std::string("wait_job"));
    EXPECT_EQ(wait_jobs(), 10);
    EXPECT_EQ(ran, 0);
    clrerr();
}

TEST(Cli, BoxesAnswerTheirDefaultButton)
{
    EXPECT_EQ(cli_msgbox(4, "", "question", 2, 0), 2);
    EXPECT_EQ(cli_poll(), 0);
}

} // namespace
