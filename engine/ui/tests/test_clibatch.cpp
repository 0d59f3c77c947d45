// A batch session in this process: its requests are answered by the local
// responder, never by a client.
#include <gtest/gtest.h>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "engine/core/start.h"
#include "engine/ui/cli.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

struct Batch : ::testing::Test {
    static void SetUpTestSuite()
    {
        ASSERT_EQ(inicom("", nullptr), 0);
        // Mode 4 reads no start-up lines.
        ASSERT_EQ(cli_start("APPL", 4, "", 0), 1) << errlast();
    }
    void TearDown() override { clrerr(); }
};

TEST_F(Batch, StartsInProcessAtLevel66)
{
    EXPECT_TRUE(cli_batch());
    EXPECT_EQ(cli_level(), 66);
    EXPECT_EQ(cli_window(), 1);
    // The in-process channel comes with the first request.
    EXPECT_EQ(cli_channel(), 0);
    EXPECT_EQ(cli_nap(u"first"), 0);
    chan_desc *d = com_desc(cli_channel());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->xport, XP_CBUF);
    EXPECT_EQ(com_level(cli_channel()), 66);
    EXPECT_EQ(com_getbsz(cli_channel()), 0); // no request buffer
}

TEST_F(Batch, DialogsGetTheRespondersAnswers)
{
    // Boxes: the integer 0; the poll: nothing pending.
    EXPECT_EQ(cli_msgbox(4, "t", "question", 2, 0), 0);
    EXPECT_EQ(cli_poll(), 0);
    EXPECT_EQ(err_box("shown"), 0);
    // The file dialog: answered, with no path (Pmt ends).
    char16_t path[256] = u"left";
    EXPECT_EQ(cli_filedlg(1, u"", path, 256), 1);
    EXPECT_EQ(path[0], 0);
    // A menu chooses nothing; a notice goes nowhere.
    char16_t answer[64];
    EXPECT_EQ(cli_choice(answer, 64), 0);
    EXPECT_EQ(cli_nap(u"notice"), 0);
    // Nothing is left over between the two sides.
    chan_desc *d = com_desc(cli_channel());
    EXPECT_EQ(cbuf_at(static_cast<int>(d->ctx[CX_REQIN]))->held, 0);
    EXPECT_EQ(cbuf_at(static_cast<int>(d->ctx[CX_REPIN]))->held, 0);
}

TEST_F(Batch, UnservedExchangesAreRefused)
{
    int16_t v[4] = {1, 2, 3, 4};
    EXPECT_EQ(cli_blk(1, v), -E_NOTSUP);
    EXPECT_STREQ(err_get().name, "Blk");
    clrerr();
    EXPECT_EQ(lp_open("", I_REPORT), -E_NOTSUP);
    EXPECT_STREQ(err_get().name, "Report");
    clrerr();
    EXPECT_EQ(lp_open("#", I_GETUI), -E_NOTSUP);
    clrerr();
    // Not a print instruction.
    EXPECT_EQ(lp_open("", I_NAP), -E_BADARG);
    clrerr();
    EXPECT_EQ(lp_close(0), 0);
    // No local file server behind the responder.
    int rfd = -1, wfd = -1;
    EXPECT_EQ(cli_concli(&rfd, &wfd), -E_VALUE);
    EXPECT_STREQ(err_get().name, "concli");
}

} // namespace
