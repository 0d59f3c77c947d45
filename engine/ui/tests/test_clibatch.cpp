// A batch session in this process: its requests are answered by the local
// responder, never by a client.
#include <gtest/gtest.h>

#include <string>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "engine/core/start.h"
#include "engine/ui/cli.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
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

// Every exchange the engine waits for is answered once, and nothing is
// left between the two sides for the next request.
void expect_drained()
{
    chan_desc *d = com_desc(cli_channel());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cbuf_at(static_cast<int>(d->ctx[CX_REQIN]))->held, 0);
    EXPECT_EQ(cbuf_at(static_cast<int>(d->ctx[CX_REPIN]))->held, 0);
}

TEST_F(Batch, BlockAndPrintExchangesAreAnswered)
{
    // Blk: no groups come back.
    int16_t v[4] = {1, 2, 3, 4};
    EXPECT_EQ(cli_blk(1, v), 0) << errlast();
    expect_drained();
    // Report and Send: the status 0, their lines dropped.
    for (int op : {I_REPORT, I_SEND}) {
        ASSERT_EQ(lp_open("", op), 0) << kwname(KW_INSTR, op);
        EXPECT_EQ(lp_write("a line"), 0);
        EXPECT_EQ(lp_flush(), 0);
        val_rec st{};
        st.integer = 9;
        EXPECT_EQ(lp_rdint(&st), 0);
        EXPECT_EQ(st.integer, 0);
        EXPECT_EQ(lp_close(0), 0);
        expect_drained();
    }
    // The stream exchanges: no lines back, whatever was sent (a long line
    // among them).
    std::string longline(3000, 'z');
    for (int op : {I_SELDEST, I_SELIMP, I_CALLOCX, I_CALLILOG, I_LISTIMP, I_GETUI, I_CALLUI}) {
        ASSERT_EQ(lp_open("#", op), 0) << kwname(KW_INSTR, op);
        EXPECT_EQ(lp_write("x"), 0);
        EXPECT_EQ(lp_write(longline.c_str()), 0);
        EXPECT_EQ(lp_flush(), 0);
        char line[64];
        EXPECT_EQ(lp_rdline(line, sizeof line), 0) << kwname(KW_INSTR, op);
        EXPECT_EQ(lp_close(0), 0);
        expect_drained();
    }
    // Askui: status 0 and an empty answer.
    ASSERT_EQ(lp_open("", I_ASKUI), 0);
    val_rec cmd{};
    EXPECT_EQ(lp_call(&cmd), 0);
    EXPECT_EQ(lp_close(0), 0);
    expect_drained();
    // A box after them still gets its own answer.
    EXPECT_EQ(cli_msgbox(4, "t", "question", 2, 0), 0);
    expect_drained();
}

TEST_F(Batch, UnservedExchangesAreRefused)
{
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
