/*
 * Fills an index through ind_put, builds a search tree from it with ind_tree, then queries the
 * tree with ind_treeroot and ind_look. The tree is a snapshot: names put later are not found until
 * ind_tree runs again. All steps share the slot opened in SetUp.
 */
#include "runtime/tests/qtx_fixture.h"

#include <algorithm>
#include <functional>

using namespace qtxtest;

namespace {

class QtxTreeTest : public QtxEnv {
protected:
    int s = 0;
    void SetUp() override
    {
        QtxEnv::SetUp();
        s = open_slot();
    }
    void put(const char *name)
    {
        std::snprintf(qtx_tab[s].name, sizeof qtx_tab[s].name, "%s", name);
        qtx_tab[s].freerec = 0;
        ASSERT_EQ(ind_put(s, 12), 1);
    }
};

} // namespace

TEST_F(QtxTreeTest, EmptyIndexGivesAnEmptyTree)
{
    char top[13];
    EXPECT_EQ(ind_treeroot(s, top), -2);
    EXPECT_EQ(ind_look(s, "MENU"), -1);
}

TEST_F(QtxTreeTest, ThreeNamesBalanceAroundTheMiddle)
{
    for (const char *n : {"GAMMA", "ALPHA", "BETA"})
        put(n);
    ASSERT_EQ(ind_tree(s), 0);
    char top[13];
    EXPECT_EQ(ind_treeroot(s, top), 0);
    EXPECT_STREQ(top, "BETA");
    for (const char *n : {"ALPHA", "BETA", "GAMMA"})
        EXPECT_EQ(ind_look(s, n), 1) << n;
    EXPECT_EQ(ind_look(s, "DELTA"), -1);
}

TEST_F(QtxTreeTest, LookupsCutNamesAndSkipStar)
{
    put("ABCDEFGHIJKL");
    put("*");
    ASSERT_EQ(ind_tree(s), 0);
    // The 13th character is dropped before comparing, so this matches the 12-character record.
    EXPECT_EQ(ind_look(s, "ABCDEFGHIJKLM"), 1);
    EXPECT_EQ(ind_look(s, "*"), -1);
}

TEST_F(QtxTreeTest, ManyNamesAreAllFound)
{
    std::vector<std::string> names;
    for (int i = 0; i < 500; i++) {
        char n[13];
        // 7919 shares no factor with 1000, so the 500 names are distinct and arrive unsorted:
        // P0000, P0919, P0838. P0001 would need i = 679, so it stays absent.
        std::snprintf(n, sizeof n, "P%04d", (i * 7919) % 1000);
        names.push_back(n);
        put(n);
    }
    ASSERT_EQ(ind_tree(s), 0);
    for (const std::string &n : names)
        ASSERT_EQ(ind_look(s, n.c_str()), 1) << n;
    EXPECT_EQ(ind_look(s, "P0001"), -1);
    // A rebuild after more names sees them too.
    put("Q");
    EXPECT_EQ(ind_look(s, "Q"), -1);
    ASSERT_EQ(ind_tree(s), 0);
    EXPECT_EQ(ind_look(s, "Q"), 1);
}
