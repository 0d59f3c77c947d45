// The message cache in front of the message table.
#include <gtest/gtest.h>

#include <string>

#include "engine/data/systab.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

std::u16string text(int n, char16_t first = u'a')
{
    std::u16string s;
    for (int i = 0; i < n; i++)
        s += char16_t(first + i % 26);
    return s;
}

std::u16string get(int chapter, int number, bool *hit)
{
    char16_t out[LAN_TEXTMAX + 1];
    *hit = lan_cacheget(chapter, number, out, LAN_TEXTMAX + 1) == 1;
    return *hit ? std::u16string(out) : std::u16string();
}

class LanCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Ini_malloc(65536, 2); }
    void TearDown() override { lan_cacheini(0); }
};

TEST_F(LanCache, MessagesComeBackWholeOrNotAtAll)
{
    ASSERT_EQ(lan_cacheini(4), 0);
    bool hit;
    // 70 characters take three entries and come back whole.
    lan_cacheput(12, 5, text(70).c_str());
    EXPECT_EQ(get(12, 5, &hit), text(70));
    EXPECT_TRUE(hit);
    // An empty text takes one entry; a miss for another number or chapter.
    lan_cacheput(3, 1, u"");
    EXPECT_EQ(get(3, 1, &hit), u"");
    EXPECT_TRUE(hit);
    get(12, 6, &hit);
    EXPECT_FALSE(hit);
    get(11, 5, &hit);
    EXPECT_FALSE(hit);

    // The ring wraps: a new 31-character message overwrites the first piece
    // of the long one, whose tail must not come back as the message.
    lan_cacheput(1, 1, text(31, u'A').c_str());
    EXPECT_EQ(get(1, 1, &hit), text(31, u'A'));
    get(12, 5, &hit);
    EXPECT_FALSE(hit);

    // Stored again after the wrap, whole across the ring's end.
    lan_cacheput(12, 5, text(70).c_str());
    EXPECT_EQ(get(12, 5, &hit), text(70));
    EXPECT_TRUE(hit);
    // 62 characters: two full pieces, the second marked last.
    ASSERT_EQ(lan_cacheini(8), 0);
    lan_cacheput(2, 2, text(62).c_str());
    EXPECT_EQ(get(2, 2, &hit), text(62));
}

TEST_F(LanCache, SizesAndLimits)
{
    bool hit;
    ASSERT_EQ(lan_cacheini(0), 0);
    lan_cacheput(1, 1, u"x");
    get(1, 1, &hit);
    EXPECT_FALSE(hit) << "no cache: every message from the table";
    ASSERT_EQ(lan_cacheini(2), 0);
    lan_cacheput(1, 1, text(70).c_str());
    get(1, 1, &hit);
    EXPECT_FALSE(hit) << "three pieces do not fit two entries";
    ASSERT_EQ(lan_cacheini(20), 0);
    lan_cacheput(1, 1, text(300).c_str());
    EXPECT_EQ(get(1, 1, &hit), text(LAN_TEXTMAX));
    // A memory failure leaves no cache.
    kvg_failat(1);
    EXPECT_EQ(lan_cacheini(16), -E_NOMEM);
    EXPECT_EQ(lan_cachesize(), 0);
}

// The engine starts with 512 entries inside a small budget: the cache gives
// way to a pool that needs the room, and takes a new pool for the next
// message.
TEST_F(LanCache, EvictedWhenTheBudgetRunsShortThenTakenAgain)
{
    ASSERT_EQ(lan_cacheini(LAN_CACHE_INIT), 0);
    bool hit;
    lan_cacheput(1, 1, u"first");
    get(1, 1, &hit);
    ASSERT_TRUE(hit);
    uint64_t used = kvg_used();
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    ASSERT_NE(kvg_malloc(p, size_t(kvg_budget() - used + 4096)), nullptr) << err_get().name;
    EXPECT_LT(kvg_used() - kvg_poolsize(p), used);
    get(1, 1, &hit);
    EXPECT_FALSE(hit);
    EXPECT_EQ(lan_cachesize(), LAN_CACHE_INIT);
    // No room for the cache now: the message is just not kept.
    lan_cacheput(1, 2, u"second");
    get(1, 2, &hit);
    EXPECT_FALSE(hit);
    EXPECT_EQ(errlast(), 0);
    ASSERT_EQ(kvg_free(p), 0);
    lan_cacheput(1, 2, u"second");
    EXPECT_EQ(get(1, 2, &hit), u"second");
    EXPECT_TRUE(hit);
}

} // namespace
