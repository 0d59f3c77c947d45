// The input list layout: cases worked by hand from the rule (f = 3t, the
// room left shared out as gaps; f = w / n when the texts do not fit).
#include <gtest/gtest.h>

#include <vector>

#include "engine/ui/win.h"
#include "runtime/err.h"

namespace {

struct lay_case {
    int n, w, t;
    int width;
    std::vector<int> cols;
};

TEST(WinLayout, FieldsShareTheWidth)
{
    const lay_case cases[] = {
        // f 15, g (100 - 45) / 3 = 18, h 15 + 8 = 23, m (100 - 69 - 20) / 2 = 5
        {3, 100, 5, 23, {5, 38, 71}},
        // 4 x 30 does not fit 30: f 7, g 30 mod 4 = 2, then 0; h 7, m 1
        {4, 30, 10, 7, {1, 8, 15, 22}},
        // one field wider than the window: f 10, g 0, h 10, m 0
        {1, 10, 5, 10, {0}},
        // exactly filled: f 12, g 0, h 12, m 0
        {2, 24, 4, 12, {0, 12}},
        // f 6, g (40 - 12) / 2 = 14, h 6 + 6 = 12, m (40 - 24 - 8) / 2 = 4
        {2, 40, 2, 12, {4, 24}},
    };
    for (const lay_case &c : cases) {
        win_layout l{};
        ASSERT_EQ(win_lay(c.n, c.w, c.t, &l), 0);
        EXPECT_EQ(l.width, c.width) << c.n << " " << c.w << " " << c.t;
        EXPECT_EQ(std::vector<int>(l.col, l.col + c.n), c.cols) << c.n << " " << c.w << " " << c.t;
    }
    win_layout l{};
    EXPECT_EQ(win_lay(0, 10, 1, &l), -E_BADARG);
    clrerr();
}

} // namespace
