// The window table without a client: requests that cannot go are dropped,
// the table itself follows the operations.
#include <gtest/gtest.h>

#include "engine/ui/msk.h"
#include "engine/ui/win.h"
#include "runtime/err.h"

namespace {

// The window table is static and shared by the cases of this program, so each one starts and ends
// by emptying it. In win_close(0, 0) both zeros match anything, and the next window opened gets
// entry 1 again.
struct WinTest : ::testing::Test {
    void SetUp() override { win_close(0, 0); }
    void TearDown() override
    {
        win_close(0, 0);
        clrerr();
    }
};

TEST_F(WinTest, OpenFindCloseByLevel)
{
    EXPECT_EQ(win_open("_ad1", 0, 1, 0, 1), 1);
    EXPECT_EQ(win_open("A", 0, 0, 0, 3), 2);
    EXPECT_EQ(win_open("B", 0, 0, 0, 3), 3);
    EXPECT_EQ(win_open("C", 0, 0, 0, 2), 4);
    EXPECT_EQ(win_find("_ad1"), 1);
    EXPECT_EQ(win_find("C"), 4);
    EXPECT_EQ(win_find("NONE"), -E_NOWINDOW);
    EXPECT_STREQ(err_get().name, "NONE");
    clrerr();
    // Level 3 closes only what level 3 opened.
    EXPECT_EQ(win_close(0, 3), 0);
    EXPECT_EQ(win_get(2), nullptr);
    EXPECT_EQ(win_get(3), nullptr);
    ASSERT_NE(win_get(4), nullptr);
    EXPECT_STREQ(win_get(1)->name, "_ad1");
    // A window of the same name replaces the old one, and takes the first
    // free entry; a name is at most 5 characters.
    EXPECT_EQ(win_open("C", 0, 7, 0, 2), 2);
    EXPECT_EQ(win_get(4), nullptr);
    // The answer is the window number 7, though the window sits in entry 2; win_close below takes
    // the number too, while win_get takes the index.
    EXPECT_EQ(win_find("C"), 7);
    EXPECT_EQ(win_open("LONGNAME", 0, 0, 0, 2), 3);
    EXPECT_STREQ(win_get(3)->name, "LONGN");
    EXPECT_EQ(win_close(7, 0), 0);
    EXPECT_EQ(win_get(2), nullptr);
}

TEST_F(WinTest, TwentyFiveEntries)
{
    for (int i = 1; i <= WIN_MAX; i++)
        ASSERT_EQ(win_open(std::to_string(i).c_str(), 0, 0, 0, 1), i);
    // No name repeats, so no entry was closed to make room and the 26th window is refused.
    EXPECT_EQ(win_open("LAST", 0, 0, 0, 1), -E_WINFULL);
    EXPECT_STREQ(err_get().name, "LAST");
}

TEST_F(WinTest, SixteenMasksPlacedScreensAndBoxes)
{
    int w = win_open("W", 0, 0, 5, 1);
    ASSERT_GT(w, 0);
    EXPECT_EQ(win_mask(w, 0), 5);
    for (int n = 1; n < WIN_MASKS; n++)
        ASSERT_EQ(win_setmask(w, n, 10 + n), 0);
    EXPECT_EQ(win_get(w)->current, 1);
    // Index n holds slot 10 + n, so slot 13 is at index 3. An absent slot gives 0, the same answer
    // as the slot at index 0.
    EXPECT_EQ(win_maskidx(w, 13), 3);
    EXPECT_EQ(win_maskidx(w, 99), 0);
    EXPECT_EQ(win_setmask(w, WIN_MASKS, 40), -E_NOMEM);
    EXPECT_STREQ(err_get().name, "W");
    clrerr();
    for (int n = 0; n < WIN_MASKS; n++)
        ASSERT_EQ(win_addplaced(w, 20 + n), 0);
    EXPECT_EQ(win_addplaced(w, 50), -E_NOMEM);
    clrerr();
    // The table only stores and returns these addresses; it does not read the boxes.
    static int box[WIN_BOXES + 1];
    for (int n = 0; n < WIN_BOXES; n++)
        ASSERT_EQ(win_addbox(w, &box[n]), n + 1);
    EXPECT_EQ(win_addbox(w, &box[WIN_BOXES]), -E_NOMEM);
    EXPECT_EQ(win_box(w, 3), &box[2]);
    EXPECT_EQ(win_box(w, 0), nullptr);
}

TEST_F(WinTest, ListAndRestore)
{
    // Three windows opened at a level, and one without.
    ASSERT_EQ(win_open("A", 0, 0, 0, 0), 1);
    ASSERT_EQ(win_open("B", 0, 0, 0, 2), 2);
    ASSERT_EQ(win_open("C", 0, 0, 0, 2), 3);
    ASSERT_EQ(win_open("D", 0, 0, 0, 2), 4);
    win_setstate(2, '9');
    win_setstate(4, '=');
    uint8_t buf[2 * WIN_MAX + 1];
    // The bytes are 1, 0, 2, '9', 3, 0, 4, '=' and a closing 0 that is not counted.
    ASSERT_EQ(win_list(buf), 8);
    EXPECT_EQ(buf[2], 2);
    EXPECT_EQ(buf[3], '9');
    EXPECT_EQ(buf[8], 0);
    // Entry 2 is listed with state 5 and entry 4 with state 1; entry 3 is missing, so it closes.
    const uint8_t pairs[] = {2, 5, 4, 1, 0};
    EXPECT_EQ(win_restore(pairs), 0);
    EXPECT_NE(win_get(1), nullptr); // no level: left alone
    EXPECT_NE(win_get(2), nullptr);
    EXPECT_EQ(win_get(3), nullptr);
    EXPECT_NE(win_get(4), nullptr);
}

TEST(Msk, SlotTableWithoutMasks)
{
    // Slots 0 and 81 are refused as arguments, while 5 gets past that check and fails because
    // nothing is loaded there. msk_release below accepts 81 and 0 without an error.
    EXPECT_EQ(pg_lck(0, 1), -E_BADARG);
    EXPECT_STREQ(err_get().name, "pg_lck");
    EXPECT_EQ(pg_lck(81, 1), -E_BADARG);
    EXPECT_EQ(pg_lck(5, 1), -E_NOTLOADED);
    clrerr();
    EXPECT_EQ(msk_valid(5), 0u);
    EXPECT_EQ(msk_find("ABCD", 1), 0);
    EXPECT_EQ(msk_info(5, 6), 0);
    EXPECT_EQ(msk_release(81, 1, 0), 0);
    EXPECT_EQ(msk_release(0, 0, 0), 0);
}

} // namespace
