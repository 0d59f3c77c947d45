// The Mask instruction and Close Mask over hand-made compiled masks: the
// mask set, its locking level, the mask class path and the 80-entry limit.
#include "engine/ui/mskins.h"
#include "mskfix.h"

namespace {

struct MskIns : mskfix::Fix {
    // A Mask instruction loading the named masks (Local when local).
    static int mask(const std::vector<std::string> &names, bool local = false)
    {
        engfix::prog p;
        int head = 0;
        for (auto n = names.rbegin(); n != names.rend(); ++n)
            head = addexp(&p.o, N_SUB, p.e("'" + *n + "'"), 0, 0, 0, head);
        int n = p.seq(I_MASK, local ? I_LOCAL : 0, head);
        int r = mask_i(&p.o, n);
        return r < 0 ? r : 0;
    }
    static int path_top()
    {
        int32_t path[2] = {};
        return clspathget(CK_M, path, 2) > 0 ? path[0] : 0;
    }
};

TEST_F(MskIns, LoadsLocksAndMakesTheClassPath)
{
    make("M1", "AAA", {{"A", 1, 1}});
    make("M2", "BBB", {{"B", 1, 1}});
    ASSERT_GE(mask({"M1"}), 0) << langfix::errname();
    int s1 = msk_find("AAA", 1);
    ASSERT_GT(s1, 0);
    EXPECT_EQ(msk_get(s1)->level, 1);
    EXPECT_EQ(path_top(), msk_get(s1)->cls);
    // A new set unmarks M1: it stays loaded as a cache, not valid.
    ASSERT_GE(mask({"M2"}), 0) << langfix::errname();
    int s2 = msk_find("BBB", 1);
    ASSERT_GT(s2, 0);
    EXPECT_NE(msk_get(s1), nullptr);
    EXPECT_EQ(msk_valid(s1), 0);
    EXPECT_EQ(msk_find("AAA", 1), 0);
    EXPECT_EQ(path_top(), msk_get(s2)->cls);
    // Requested again, the cached M1 is reused in its slot.
    ASSERT_GE(mask({"M1", "M2"}), 0) << langfix::errname();
    EXPECT_EQ(msk_find("AAA", 1), s1);
    EXPECT_EQ(msk_find("BBB", 1), s2);
    // Local adds to the set and locks to the current level + 1.
    make("M3", "CCC", {{"C", 1, 1}});
    ASSERT_GE(mask({"M3"}, true), 0) << langfix::errname();
    int s3 = msk_find("CCC", 1);
    ASSERT_GT(s3, 0);
    EXPECT_EQ(msk_get(s3)->level, ctx().level + 1);
    EXPECT_GT(msk_valid(s1), 0);
    EXPECT_EQ(path_top(), msk_get(s3)->cls);
}

TEST_F(MskIns, EightyOneEntriesAndAFullTable)
{
    make("M", "M", {{"A", 1, 1}});
    std::vector<std::string> names(81, "M");
    EXPECT_EQ(mask(names), -E_NOSLOT);
    EXPECT_EQ(langfix::errname(), "Mask");
    clrerr();
    // 80 kept masks, then one more added: no slot is free or reclaimable.
    std::vector<std::string> many;
    for (int i = 1; i <= 81; i++) {
        std::string n = "K" + std::to_string(i);
        make(n.c_str(), ("K" + std::to_string(i)).c_str(), {{"A", 1, 1}});
        if (i <= 80)
            many.push_back(n);
    }
    ASSERT_GE(mask(many), 0) << langfix::errname();
    EXPECT_EQ(mask({"K81"}, true), -E_NOSLOT);
    EXPECT_EQ(langfix::errname(), "K81");
    clrerr();
    // Without Local the set is unmarked first: a cached slot is taken.
    ASSERT_GE(mask({"K81"}), 0) << langfix::errname();
    EXPECT_GT(msk_find("K81", 1), 0);
}

TEST_F(MskIns, CloseMaskFreesNamedOrAllOfALevel)
{
    make("M1", "AAA", {{"A", 1, 1}});
    make("M2", "BBB", {{"B", 1, 1}});
    ASSERT_GE(mask({"M1", "M2"}), 0) << langfix::errname();
    int s1 = msk_find("AAA", 1);
    engfix::prog p;
    int names = addexp(&p.o, N_CLSARG, clsent(p, CK_M, "AAA"), 0, 0, 0, 0);
    EXPECT_EQ(close_masks(&p.o, names, 0), 0) << langfix::errname();
    EXPECT_EQ(msk_get(s1), nullptr);
    EXPECT_EQ(path_top(), msk_get(msk_find("BBB", 1))->cls);
    // Unknown, or qualified by another class: error 47 naming it.
    EXPECT_EQ(close_masks(&p.o, names, 0), -E_NOTLOADED);
    EXPECT_EQ(langfix::errname(), "AAA");
    clrerr();
    int other = addexp(&p.o, N_CLSARG, clsent(p, CK_F, "BBB"), 0, 0, 0, 0);
    EXPECT_EQ(close_masks(&p.o, other, 0), -E_NOTLOADED);
    clrerr();
    // A level other than the mask's leaves it; every level frees it.
    EXPECT_EQ(close_masks(&p.o, 0, 7), 0);
    EXPECT_GT(msk_find("BBB", 1), 0);
    EXPECT_EQ(close_masks(&p.o, 0, 0), 0);
    EXPECT_EQ(msk_find("BBB", 1), 0);
    EXPECT_EQ(path_top(), 0);
}

} // namespace
