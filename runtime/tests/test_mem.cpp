#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

constexpr uint64_t KB = 1024;

// Runs each test with the own arena (mode 0) and with the system allocator.
class Mem : public ::testing::TestWithParam<int> {
protected:
    void init(int budget_kb)
    {
        Ini_malloc(budget_kb, GetParam());
        clrerr();
    }
    void SetUp() override { init(1024); }
    void TearDown() override { kvg_failat(0); }
};

void expect_err(int n, const char *name)
{
    EXPECT_EQ(errfirst(), n);
    EXPECT_EQ(err_get().last, n);
    EXPECT_STREQ(err_get().name, name);
    clrerr();
}

// The rounded size of a request of n bytes.
uint64_t rounded(size_t n) { return (n + 4 + 63) / 64 * 64 - 4; }

int refuse(pool_hdl) { return -1; }
int never(pool_hdl) { return 0; }

} // namespace

TEST_P(Mem, RoundingCountsInBudgetPoolAndTotal)
{
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    struct {
        size_t n;
        uint64_t s;
    } cases[] = {{1, 60}, {60, 60}, {61, 124}, {124, 124}, {125, 188}, {4000, 4028}};
    uint64_t sum = 0;
    for (auto c : cases) {
        char *b = static_cast<char *>(kvg_malloc(p, c.n));
        ASSERT_NE(b, nullptr) << c.n;
        memset(b, 0xAB, c.n);
        sum += c.s;
        EXPECT_EQ(kvg_poolsize(p), sum) << c.n;
        EXPECT_EQ(kvg_used(), sum) << c.n;
    }
    EXPECT_EQ(kvg_free(p), 0);
    EXPECT_EQ(kvg_used(), 0u);
}

TEST_P(Mem, StaleHandleFailsEverywhereAndReusedDescriptorIsOldPlus1024)
{
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    void *b = kvg_malloc(p, 10);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(kvg_free(p), 0);
    EXPECT_EQ(kvg_index(p), 0);
    EXPECT_EQ(kvg_poolsize(p), 0u);
    EXPECT_EQ(kvg_used(), 0u);

    EXPECT_EQ(kvg_malloc(p, 10), nullptr);
    expect_err(26, "kvg_malloc");
    EXPECT_EQ(kvg_realloc(p, b, 100), nullptr);
    expect_err(26, "kvg_realloc");
    EXPECT_EQ(kvg_memfree(p, b), -26);
    expect_err(26, "kvg_memfree");
    EXPECT_EQ(kvg_free(p), -26);
    expect_err(26, "kvg_free");
    EXPECT_EQ(kvg_keep(p), -26);
    expect_err(26, "kvg_keep");
    EXPECT_EQ(kvg_unkeep(p), -26);
    expect_err(26, "kvg_unkeep");
    EXPECT_EQ(kvg_lock(p), -26);
    expect_err(26, "kvg_lock");
    EXPECT_EQ(kvg_unlock(p), -26);
    expect_err(26, "kvg_unlock");
    EXPECT_EQ(kvg_iskept(p), 0);
    EXPECT_EQ(kvg_islocked(p), 0);

    pool_hdl q = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(q, p + 1024);
    EXPECT_EQ(kvg_curhdl(p), q);
    EXPECT_NE(kvg_index(q), 0);
    EXPECT_EQ(kvg_malloc(p, 10), nullptr);
    expect_err(26, "kvg_malloc");
    EXPECT_EQ(kvg_free(0), -26);
    expect_err(26, "kvg_free");
}

// The inline liveness answer follows every change of a pool's handle: new,
// freed, descriptor reused, default pool freed (it stays live under a new
// handle), the manager set up again; handles of descriptor 0 never count.
TEST_P(Mem, InlineLivenessAgreesWithTheManager)
{
    std::vector<pool_hdl> seen = {0, 1024, kvg_defpool()};
    auto agree = [&] {
        for (pool_hdl h : seen)
            EXPECT_EQ(kvg_live(h), kvg_index(h)) << h;
    };
    pool_hdl p = kvg_newpool(nullptr, nullptr), q = kvg_newpool(nullptr, nullptr);
    seen.insert(seen.end(), {p, q});
    agree();
    EXPECT_NE(kvg_live(p), 0);
    ASSERT_EQ(kvg_free(p), 0);
    pool_hdl r = kvg_newpool(nullptr, nullptr);
    seen.push_back(r);
    agree();
    EXPECT_EQ(kvg_live(p), 0);
    EXPECT_NE(kvg_live(r), 0);
    pool_hdl d = kvg_defpool();
    ASSERT_EQ(kvg_free(d), 0);
    seen.push_back(kvg_defpool());
    agree();
    EXPECT_EQ(kvg_live(d), 0);
    EXPECT_EQ(kvg_live(kvg_defpool()), 1);
    init(1024);
    agree();
    EXPECT_EQ(kvg_live(q), 0);
}

TEST_P(Mem, BadArgumentsAndLock)
{
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(kvg_malloc(p, 0), nullptr);
    expect_err(26, "kvg_malloc");
    void *b = kvg_malloc(p, 10);
    int other;
    EXPECT_EQ(kvg_realloc(p, b, 0), nullptr);
    expect_err(26, "kvg_realloc");
    EXPECT_EQ(kvg_realloc(p, &other, 10), nullptr);
    expect_err(26, "kvg_realloc");
    EXPECT_EQ(kvg_memfree(p, &other), -26);
    expect_err(26, "kvg_memfree");
    EXPECT_EQ(kvg_dfree(b), -26);
    expect_err(26, "kvg_memfree");

    ASSERT_EQ(kvg_lock(p), 0);
    EXPECT_EQ(kvg_islocked(p), 1);
    EXPECT_EQ(kvg_malloc(p, 10), nullptr);
    expect_err(31, "");
    EXPECT_EQ(kvg_realloc(p, b, 500), nullptr);
    expect_err(31, "");
    EXPECT_NE(kvg_index(p), 0) << "a locked pool is not freed";
    EXPECT_EQ(kvg_poolsize(p), 60u);
    ASSERT_EQ(kvg_unlock(p), 0);
    EXPECT_NE(kvg_malloc(p, 10), nullptr);
}

TEST_P(Mem, ReallocGrowsKeepsContentsAndNeverShrinks)
{
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    char *b = static_cast<char *>(kvg_malloc(p, 10));
    for (int i = 0; i < 60; i++)
        b[i] = static_cast<char>(i);
    EXPECT_EQ(kvg_realloc(p, b, 60), b);
    EXPECT_EQ(kvg_realloc(p, b, 5), b);
    EXPECT_EQ(kvg_poolsize(p), 60u);
    EXPECT_EQ(kvg_used(), 60u);

    char *c = static_cast<char *>(kvg_realloc(p, b, 5000));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(c[i], static_cast<char>(i));
    memset(c + 60, 1, 5000 - 60);
    EXPECT_EQ(kvg_poolsize(p), rounded(5000));
    EXPECT_EQ(kvg_used(), rounded(5000));
    EXPECT_EQ(kvg_memfree(p, c), 0);
    EXPECT_EQ(kvg_used(), 0u);
    EXPECT_EQ(kvg_memfree(p, c), -26);
    expect_err(26, "kvg_memfree");
}

TEST_P(Mem, FailedReallocLeavesPoolAndBlock)
{
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    kvg_unkeep(p);
    char *b = static_cast<char *>(kvg_malloc(p, 100));
    strcpy(b, "still here");
    // More than the whole budget: no eviction can make room.
    EXPECT_EQ(kvg_realloc(p, b, 2000 * KB), nullptr);
    expect_err(31, "");
    EXPECT_NE(kvg_index(p), 0);
    EXPECT_STREQ(b, "still here");
    EXPECT_EQ(kvg_poolsize(p), rounded(100));

    kvg_failat(1);
    EXPECT_EQ(kvg_realloc(p, b, 1000), nullptr);
    expect_err(31, "");
    EXPECT_STREQ(b, "still here");
    EXPECT_NE(kvg_realloc(p, b, 1000), nullptr);
}

// Budget 1 MB; evictable pools of 300 KB (handle 5) and 700 KB (handle 9).
class Evict : public Mem {
protected:
    pool_hdl p5 = 0, p9 = 0, req = 0;
    // Call right after set-up: descriptors 2 to 8 are handed out first.
    void make(pool_cb on_free5 = nullptr, pool_cb may_free9 = nullptr)
    {
        for (int i = 2; i < 5; i++)
            kvg_newpool(nullptr, nullptr);
        p5 = kvg_newpool(on_free5, nullptr);
        for (int i = 6; i < 9; i++)
            kvg_newpool(nullptr, nullptr);
        p9 = kvg_newpool(nullptr, may_free9);
        req = kvg_newpool(nullptr, nullptr);
        ASSERT_EQ(p5, 5u);
        ASSERT_EQ(p9, 9u);
        ASSERT_NE(kvg_malloc(p5, 300 * KB - 4), nullptr);
        ASSERT_NE(kvg_malloc(p9, 700 * KB - 4), nullptr);
        kvg_unkeep(p5);
        kvg_unkeep(p9);
        ASSERT_EQ(kvg_used(), rounded(300 * KB - 4) + rounded(700 * KB - 4));
    }
    // A request that needs `over` bytes more than the budget has left.
    void *ask(uint64_t over) { return kvg_malloc(req, kvg_budget() - kvg_used() + over - 4); }
};

TEST_P(Evict, LowestHandleThatCoversGoesAlone)
{
    make();
    ASSERT_NE(ask(200 * KB), nullptr);
    EXPECT_EQ(kvg_index(p5), 0);
    EXPECT_NE(kvg_index(p9), 0);
}

TEST_P(Evict, LargestFirstWhileNoneCovers)
{
    make();
    static std::vector<pool_hdl> freed;
    freed.clear();
    kvg_closefn prev = kvg_setclose([](pool_hdl h) { freed.push_back(h); });
    void *b = ask(800 * KB);
    EXPECT_NE(kvg_setclose(prev), nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(freed, (std::vector<pool_hdl>{9, 5}));
}

TEST_P(Evict, RefusingPoolRaisesTheFloor)
{
    make(refuse);
    ASSERT_NE(ask(200 * KB), nullptr);
    EXPECT_NE(kvg_index(p5), 0) << "refused its free";
    EXPECT_EQ(kvg_poolsize(p5), rounded(300 * KB - 4));
    EXPECT_EQ(kvg_index(p9), 0);
}

TEST_P(Evict, KeptAndUnwillingPoolsStayAndRequesterIsFreed)
{
    make();
    kvg_keep(p5);
    ASSERT_EQ(kvg_free(p9), 0);
    p9 = kvg_newpool(nullptr, never);
    ASSERT_NE(kvg_malloc(p9, 700 * KB - 4), nullptr);
    kvg_unkeep(p9);
    ASSERT_NE(kvg_malloc(req, 10), nullptr);
    EXPECT_EQ(ask(200 * KB), nullptr);
    expect_err(31, "");
    EXPECT_NE(kvg_index(p5), 0);
    EXPECT_NE(kvg_index(p9), 0);
    EXPECT_EQ(kvg_index(req), 0) << "the requesting pool is freed";
}

TEST_P(Evict, RequesterIsNeverItsOwnVictim)
{
    make();
    // The requester is the largest evictable pool; it must not be chosen.
    kvg_unkeep(req);
    ASSERT_EQ(kvg_free(p9), 0);
    ASSERT_NE(kvg_malloc(req, 600 * KB - 4), nullptr);
    void *b = ask(100 * KB);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(kvg_index(req), 0);
    EXPECT_EQ(kvg_index(p5), 0);
    EXPECT_GT(kvg_poolsize(req), 600 * KB);
    memset(b, 0, 10);
}

// The may-free callback is asked only of a pool that would become the best
// candidate by its size: the 700 KB pool is not asked when the 300 KB pool
// already covers the request.
TEST_P(Evict, MayFreeAskedOnlyOfSizeQualifiedPools)
{
    static int asked;
    struct {
        uint64_t over;
        int asked;
        bool p5_freed, p9_freed;
    } cases[] = {
        {200 * KB, 0, true, false},
        {800 * KB, 1, true, true},
    };
    for (auto &c : cases) {
        init(1024);
        asked = 0;
        make(nullptr, [](pool_hdl) {
            asked++;
            return 1;
        });
        ASSERT_NE(ask(c.over), nullptr) << c.over;
        EXPECT_EQ(asked, c.asked) << c.over;
        EXPECT_EQ(kvg_index(p5) == 0, c.p5_freed) << c.over;
        EXPECT_EQ(kvg_index(p9) == 0, c.p9_freed) << c.over;
    }
}

// A resize must find its whole new size inside the budget, not only the
// growth: growing 300 KB to 400 KB with 700 KB in use evicts 76 KB's worth
// although the extra 100 KB alone would fit.
TEST_P(Mem, ReallocNeedsTheWholeNewSizeInsideTheBudget)
{
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    pool_hdl e = kvg_newpool(nullptr, nullptr);
    char *b = static_cast<char *>(kvg_malloc(p, 300 * KB - 4));
    ASSERT_NE(b, nullptr);
    ASSERT_NE(kvg_malloc(e, 400 * KB - 4), nullptr);
    kvg_unkeep(e);
    b[0] = 'x';
    char *nb = static_cast<char *>(kvg_realloc(p, b, 400 * KB - 4));
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(nb[0], 'x');
    EXPECT_EQ(kvg_index(e), 0);
    EXPECT_EQ(kvg_used(), 400 * KB - 4);

    // Nothing left to evict: growing the 400 KB block to 700 KB fails,
    // although 700 KB alone is inside the budget, and the block stays.
    EXPECT_EQ(kvg_realloc(p, nb, 700 * KB - 4), nullptr);
    expect_err(31, "");
    EXPECT_NE(kvg_index(p), 0);
    EXPECT_EQ(nb[0], 'x');
    EXPECT_EQ(kvg_used(), 400 * KB - 4);
}

// Handles are compared as unsigned 32-bit numbers: a pool whose handle has
// reached 2^31 after many generations is still a candidate, and it counts as
// higher than a young pool's handle.  It sits in descriptor 2, which only a
// targeted eviction may free.
TEST_P(Evict, HandlesAbove2To31AreUnsigned)
{
    pool_hdl h = 0;
    for (uint32_t g = 0; g < (1u << 21); g++) {
        h = kvg_newpool(nullptr, nullptr);
        ASSERT_EQ(kvg_free(h), 0);
    }
    pool_hdl old = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(old, 0x80000002u);
    pool_hdl kept3 = kvg_newpool(nullptr, nullptr), kept4 = kvg_newpool(nullptr, nullptr);
    pool_hdl young = kvg_newpool(nullptr, nullptr);
    req = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(young, 5u);
    ASSERT_NE(kvg_malloc(old, 300 * KB - 4), nullptr);
    ASSERT_NE(kvg_malloc(young, 300 * KB - 4), nullptr);
    kvg_unkeep(old);
    kvg_unkeep(young);
    // Both cover the request: the lower handle (5) goes.
    ASSERT_NE(ask(100 * KB), nullptr);
    EXPECT_EQ(kvg_index(young), 0);
    EXPECT_NE(kvg_index(old), 0);
    // Now only the old pool can go, and it does.
    ASSERT_NE(ask(100 * KB), nullptr);
    EXPECT_EQ(kvg_index(old), 0);
    EXPECT_NE(kvg_index(kept3), 0);
    EXPECT_NE(kvg_index(kept4), 0);
}

TEST_P(Mem, DefaultPoolIsNeverFreedOnFailure)
{
    EXPECT_EQ(kvg_dmalloc(2000 * KB), nullptr);
    expect_err(31, "");
    pool_hdl d = kvg_defpool();
    EXPECT_EQ(d, 1u);
    void *b = kvg_dmalloc(10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(kvg_drealloc(b, 20), b);
    EXPECT_EQ(kvg_unkeep(d), 0);
    EXPECT_EQ(kvg_iskept(d), 1) << "the default pool stays kept";
    // Freeing it empties it and gives it a new handle; it stays in use.
    EXPECT_EQ(kvg_free(d), 0);
    EXPECT_EQ(kvg_defpool(), d + 1024);
    EXPECT_EQ(kvg_used(), 0u);
    EXPECT_NE(kvg_dmalloc(10), nullptr);
    EXPECT_EQ(kvg_iskept(kvg_defpool()), 1);
}

TEST_P(Mem, OnFreeRefusalKeepsEverything)
{
    pool_hdl p = kvg_newpool(refuse, nullptr);
    ASSERT_NE(kvg_malloc(p, 100), nullptr);
    EXPECT_EQ(kvg_free(p), -1);
    EXPECT_NE(kvg_index(p), 0);
    EXPECT_EQ(kvg_curhdl(p), p);
    EXPECT_EQ(kvg_poolsize(p), rounded(100));
}

TEST_P(Mem, BlockSlotsRunOut)
{
    init(2000);
    pool_hdl first = kvg_newpool(nullptr, nullptr); // descriptor 2
    pool_hdl kept = kvg_newpool(nullptr, nullptr);
    pool_hdl evictable = kvg_newpool(nullptr, nullptr);
    pool_hdl req = kvg_newpool(nullptr, nullptr);
    kvg_unkeep(first);
    ASSERT_EQ(kvg_index(first), 2);
    ASSERT_NE(kvg_malloc(first, 1), nullptr);
    ASSERT_NE(kvg_malloc(kept, 1), nullptr);
    ASSERT_NE(kvg_malloc(evictable, 1), nullptr);
    ASSERT_NE(kvg_malloc(evictable, 1), nullptr);
    int live = 4;
    while (live < 8191) {
        ASSERT_NE(kvg_malloc(req, 1), nullptr) << live;
        live++;
    }
    // A new pool is kept: nothing is evictable yet but the unkept ones.
    kvg_unkeep(evictable);
    ASSERT_NE(kvg_malloc(req, 1), nullptr); // the 8192nd evicts
    EXPECT_EQ(kvg_index(evictable), 0);
    EXPECT_NE(kvg_index(kept), 0);
    EXPECT_NE(kvg_index(first), 0) << "descriptor 2 is spared by full eviction";
    ASSERT_NE(kvg_malloc(req, 1), nullptr);
    EXPECT_EQ(kvg_malloc(req, 1), nullptr);
    expect_err(31, "");
    EXPECT_EQ(kvg_index(req), 0);
    EXPECT_EQ(kvg_used(), 2 * 60u);
}

TEST_P(Mem, DescriptorReclaim)
{
    std::vector<pool_hdl> hs;
    for (;;) {
        pool_hdl h = kvg_newpool(nullptr, nullptr);
        if (!h)
            break;
        hs.push_back(h);
    }
    ASSERT_EQ(hs.size(), 1022u);
    expect_err(31, "");
    // Descriptor 2 is never reclaimed; the lowest handle refuses, so the
    // next higher one is taken.
    kvg_unkeep(hs[0]);
    ASSERT_EQ(kvg_free(hs[2]), 0);
    ASSERT_EQ(kvg_free(hs[1]), 0);
    pool_hdl r3 = kvg_newpool(refuse, nullptr);
    pool_hdl q4 = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(r3, 3u + 1024);
    ASSERT_EQ(q4, 4u + 1024);
    kvg_unkeep(r3);
    kvg_unkeep(q4);
    pool_hdl n = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(n, q4 + 1024);
    EXPECT_NE(kvg_index(hs[0]), 0);
    EXPECT_NE(kvg_index(r3), 0);
}

TEST_P(Mem, Budget)
{
    EXPECT_EQ(kvg_budget(), 1024 * KB);
    EXPECT_EQ(kvlmsz(1024), 0);
    EXPECT_EQ(errfirst(), 0);
    EXPECT_EQ(kvlmsz(512), -50);
    expect_err(50, "kvlmsz");
    EXPECT_EQ(kvlmsz(1 << 21), -50);
    expect_err(50, "kvlmsz");
    EXPECT_EQ(kvlmsz((1 << 22) | 4096), -50);
    expect_err(50, "kvlmsz");
    EXPECT_EQ(kvlmsz(-1), -50);
    expect_err(50, "kvlmsz");
    EXPECT_EQ(kvg_budget(), 1024 * KB);

    pool_hdl p = kvg_newpool(nullptr, nullptr);
    char *a = static_cast<char *>(kvg_malloc(p, 1000 * KB));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kvg_malloc(p, 100 * KB), nullptr);
    expect_err(31, "");
    p = kvg_newpool(nullptr, nullptr);
    a = static_cast<char *>(kvg_malloc(p, 1000 * KB));
    ASSERT_EQ(kvlmsz(1200), 0);
    EXPECT_EQ(kvg_budget(), 1200 * KB);
    char *b = static_cast<char *>(kvg_malloc(p, 150 * KB));
    ASSERT_NE(b, nullptr);
    memset(a, 1, 1000 * KB);
    memset(b, 2, 150 * KB);
    EXPECT_EQ(a[1000 * KB - 1], 1);
    // The largest budget accepted.
    EXPECT_EQ(kvlmsz((1 << 21) - 1), 0);
    EXPECT_EQ(kvg_budget(), ((uint64_t(1) << 21) - 1) * KB);
}

TEST_P(Mem, FaultInjectionDrivesFailurePaths)
{
    // An operation that makes a pool and two blocks, undone on any failure.
    auto op = []() -> int {
        pool_hdl p = kvg_newpool(nullptr, nullptr);
        if (!p)
            return -errlast();
        if (!kvg_malloc(p, 100) || !kvg_malloc(p, 200))
            return -errlast(); // the pool is already freed
        return static_cast<int>(p);
    };
    int n = 1;
    for (;; n++) {
        clrerr();
        kvg_failat(n);
        int r = op();
        if (r > 0)
            break;
        EXPECT_EQ(r, -31);
        EXPECT_EQ(kvg_used(), 0u);
    }
    EXPECT_EQ(n, 4);
}

TEST_P(Mem, CloseFilesHookGetsTheFreedHandle)
{
    static pool_hdl seen;
    seen = 0;
    kvg_closefn prev = kvg_setclose([](pool_hdl h) { seen = h; });
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    kvg_free(p);
    EXPECT_NE(kvg_setclose(prev), nullptr);
    EXPECT_EQ(seen, p);
}

// Random allocations, resizes and frees across pools, once with room to
// spare and once under a tight budget where requests fail (a failed
// allocation frees its pool; a failed resize keeps the block): every block
// keeps its own contents and the totals match.
TEST_P(Mem, RandomTrafficKeepsBlocksApart)
{
    for (int budget_kb : {64 * 1024, 256}) {
        SCOPED_TRACE(budget_kb);
        bool tight = budget_kb == 256;
        init(budget_kb);
        std::mt19937 rng(7);
        struct Blk {
            pool_hdl p;
            unsigned char *a;
            size_t n;
            unsigned char tag;
        };
        std::vector<Blk> blocks;
        pool_hdl ps[4];
        for (auto &p : ps)
            p = kvg_newpool(nullptr, nullptr);
        auto fill = [](Blk &b) { memset(b.a, b.tag, b.n); };
        auto check = [](const Blk &b) {
            for (size_t i = 0; i < b.n; i++)
                if (b.a[i] != b.tag)
                    return false;
            return true;
        };
        int failures = 0;
        for (int step = 0; step < 20000; step++) {
            unsigned r = rng() % 10;
            if (r < 5 || blocks.empty()) {
                int k = static_cast<int>(rng() % 4);
                Blk b{ps[k], nullptr, 1 + rng() % 3000, static_cast<unsigned char>(rng())};
                b.a = static_cast<unsigned char *>(kvg_malloc(b.p, b.n));
                if (!b.a) {
                    ASSERT_TRUE(tight);
                    ASSERT_EQ(errfirst(), 31);
                    clrerr();
                    failures++;
                    ASSERT_EQ(kvg_index(b.p), 0);
                    std::erase_if(blocks, [&](const Blk &x) { return x.p == b.p; });
                    ps[k] = kvg_newpool(nullptr, nullptr);
                    continue;
                }
                fill(b);
                blocks.push_back(b);
            } else if (r < 7) {
                Blk &b = blocks[rng() % blocks.size()];
                ASSERT_TRUE(check(b));
                size_t n = b.n < 20000 ? b.n + rng() % 5000 : b.n;
                auto *a = static_cast<unsigned char *>(kvg_realloc(b.p, b.a, n));
                if (!a) {
                    ASSERT_TRUE(tight);
                    clrerr();
                    failures++;
                    ASSERT_TRUE(check(b));
                    continue;
                }
                b.a = a;
                b.n = n;
                fill(b);
            } else {
                size_t i = rng() % blocks.size();
                ASSERT_TRUE(check(blocks[i]));
                ASSERT_EQ(kvg_memfree(blocks[i].p, blocks[i].a), 0);
                blocks[i] = blocks.back();
                blocks.pop_back();
            }
        }
        if (tight) {
            EXPECT_GT(failures, 0);
        }
        uint64_t sum = 0;
        for (auto &b : blocks) {
            ASSERT_TRUE(check(b));
            sum += rounded(b.n);
        }
        EXPECT_EQ(sum, kvg_used());
        for (auto p : ps)
            kvg_free(p);
        EXPECT_EQ(kvg_used(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Mem, ::testing::Values(0, 2), [](const auto &i) {
    return i.param == 2 ? std::string("System") : std::string("Arena");
});
INSTANTIATE_TEST_SUITE_P(Modes, Evict, ::testing::Values(0, 2), [](const auto &i) {
    return i.param == 2 ? std::string("System") : std::string("Arena");
});

// The own arena merges neighbouring free blocks when it needs the room and
// hands out 64-byte aligned blocks.
TEST(MemArena, FreeNeighboursMergeOnDemand)
{
    Ini_malloc(64, 0);
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    char *a = static_cast<char *>(kvg_malloc(p, 60));
    char *b = static_cast<char *>(kvg_malloc(p, 60));
    char *c = static_cast<char *>(kvg_malloc(p, 60));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(b - a, 64);
    EXPECT_EQ(c - b, 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    strcpy(c, "third");
    kvg_memfree(p, a);
    kvg_memfree(p, b);
    EXPECT_EQ(kvg_malloc(p, 124), a);
    EXPECT_EQ(kvg_malloc(p, 60), c + 64);
    EXPECT_STREQ(c, "third");
    // The whole budget is usable as one block once everything is free.
    kvg_free(p);
    p = kvg_newpool(nullptr, nullptr);
    EXPECT_NE(kvg_malloc(p, 64 * 1024 - 4), nullptr);
    Ini_malloc(1024, 2);
}

#if defined(__SANITIZE_ADDRESS__)
// In sanitized builds a freed arena block is unreadable until handed out again.
TEST(MemArenaDeathTest, FreedBlockIsUnreadable)
{
    EXPECT_DEATH(
        {
            Ini_malloc(64, 0);
            pool_hdl p = kvg_newpool(nullptr, nullptr);
            volatile char *a = static_cast<char *>(kvg_malloc(p, 100));
            kvg_memfree(p, const_cast<char *>(a));
            (void)a[10];
        },
        "use-after-poison");
}
#endif
