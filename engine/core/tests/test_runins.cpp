// Requests of the menu instructions and the command line of a re-executed
// engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/info.h"
#include "engine/core/runins.h"
#include "engine/core/tests/engfix.h"
#include "runtime/be.h"

namespace {

struct RunInsTest : ::testing::Test {
    static void SetUpTestSuite() { engfix::start(); }
};

TEST_F(RunInsTest, MenuItemRequests)
{
    uint8_t buf[256];
    int32_t word, key;
    // Additm at protocol level 2: word and position follow the header.
    int n = men_itemreq(buf, sizeof buf, 2, I_ADDITM, u"Ab", 7, 3, 255, 5, &word, &key);
    ASSERT_GT(n, 0);
    EXPECT_EQ(word, 255 * 65536 + 0x6300);
    EXPECT_EQ(key, 255 * 65536 + 5 + 0x6100);
    EXPECT_EQ(buf[0], 14);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[2], 0x61);
    EXPECT_EQ(be_get32(buf + 3), static_cast<uint32_t>(word));
    EXPECT_EQ(be_get16(buf + 7), 5);
    EXPECT_EQ(be_get32(buf + 9), static_cast<uint32_t>(key));
    EXPECT_EQ(buf[13], 24);
    EXPECT_EQ(be_get16(buf + 14), 7 + 1024);
    int text = n - 16 - 2; // the counted text, then the second value
    EXPECT_GT(text, 0);
    EXPECT_EQ(be_get16(buf + n - 2), 3);
    // Level 1: no word, two empty texts at the end; a key above 255 is the
    // word itself.
    int n1 = men_itemreq(buf, sizeof buf, 1, I_ADDITM, u"Ab", 3000, 0, 300, 1, &word, &key);
    ASSERT_GT(n1, 0);
    EXPECT_EQ(word, 300);
    EXPECT_EQ(buf[2], 0x60);
    EXPECT_EQ(be_get32(buf + 3), static_cast<uint32_t>(key));
    // Addmen: the key is the item number, the number sent 0, kind 16.
    ASSERT_GT(men_itemreq(buf, sizeof buf, 2, I_ADDMEN, u"M", 9, 0, 4, 0, &word, &key), 0);
    EXPECT_EQ(key, 9);
    EXPECT_EQ(buf[13], 16);
    EXPECT_EQ(be_get16(buf + 14), 1024);
    // Too small a buffer is refused, never overrun.
    EXPECT_LT(men_itemreq(buf, 20, 2, I_ADDITM, u"Ab", 1, 0, 1, 1, &word, &key), 0);
    std::u16string longtext(400, u'x');
    EXPECT_LT(men_itemreq(buf, 64, 2, I_ADDITM, longtext.c_str(), 1, 0, 1, 1, &word, &key), 0);
}

TEST_F(RunInsTest, TitleRequestIsBounded)
{
    uint8_t buf[600];
    std::u16string title(400, u'x');
    int n = men_titlereq(buf, sizeof buf, title.c_str());
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 3 + 255);
    EXPECT_EQ(buf[2], 98);
}

TEST_F(RunInsTest, ReexecutionArguments)
{
    ASSERT_EQ(info_init("relative/korval", 1, 0, 1), 0);
    char *argv[16];
    char store[1024];
    int n = reb_args("final", "FRA", "svc", true, argv, 16, store, sizeof store);
    std::vector<std::string> got(argv, argv + n);
    ASSERT_EQ(n, 9);
    EXPECT_EQ(got[0][0], '/'); // absolute whatever argv[0] was
    EXPECT_EQ(got[1], "-l");
    EXPECT_EQ(got[2], "FRA");
    EXPECT_EQ(got[3], "-p");
    EXPECT_EQ(got[4], "-b");
    EXPECT_EQ(got[5], "-u");
    EXPECT_EQ(got[6], "-s");
    EXPECT_EQ(got[7], "svc");
    EXPECT_EQ(got[8], "final");
    EXPECT_EQ(argv[n], nullptr);
    EXPECT_EQ(reb_args("t", "FRA", "", false, argv, 16, store, sizeof store), 7);
}

int dialogs = 0;
int busy_then_fail(int, const char16_t *, char16_t *answer, int)
{
    answer[0] = 0;
    return ++dialogs < 3 ? 1 : -E_TERMINAL;
}
int always_fail(int, const char16_t *, char16_t *, int)
{
    ++dialogs;
    return -E_TERMINAL;
}
int empty_answer(int, const char16_t *, char16_t *answer, int)
{
    ++dialogs;
    answer[0] = 0;
    return 0;
}

TEST_F(RunInsTest, FileDialogEndsOnFailureAndEmptyAnswer)
{
    struct row {
        const char *id;
        int (*dlg)(int, const char16_t *, char16_t *, int);
        int op, calls;
    } rows[] = {
        {"busy then failing", busy_then_fail, I_PMT, 3}, // asked again only while busy
        {"failing", always_fail, I_EDI, 1},
        {"empty answer", empty_answer, I_PMT, 1},
        {"editor once", empty_answer, I_EDI, 1},
    };
    for (const row &r : rows) {
        ses_clisvc c{};
        c.filedlg = r.dlg;
        ses_setclient(c);
        dialogs = 0;
        engfix::prog pg;
        pg.seq(r.op, 0, pg.e("'start'"));
        EXPECT_GE(pg.run(), 0) << r.id;
        EXPECT_EQ(dialogs, r.calls) << r.id;
    }
    ses_setclient(ses_clisvc{});
}

} // namespace
