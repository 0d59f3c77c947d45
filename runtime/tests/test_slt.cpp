#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/slt.h"

namespace {

struct Ent {
    char tag[6];
    int32_t key;
    int32_t num;
    pool_hdl pool;
};

constexpr int CAP = 4;

// Which table and index each pool's entry sits in, for the releasing callback.
std::map<pool_hdl, std::pair<int, int>> owner;

int release(pool_hdl h)
{
    auto it = owner.find(h);
    if (it != owner.end())
        slt_lb(it->second.first, it->second.second);
    return 0;
}

int refuse(pool_hdl) { return -1; }

void expect_err(int n, const char *name)
{
    EXPECT_EQ(errfirst(), n);
    EXPECT_STREQ(err_get().name, name);
    clrerr();
}

// The system allocator, so that AddressSanitizer sees every freed entry.
class Slt : public ::testing::Test {
protected:
    Ent *arr[CAP + 1] = {};
    int t = 0;

    void SetUp() override
    {
        Ini_malloc(1024, 2);
        clrerr();
        owner.clear();
        t = inislt(CAP, reinterpret_cast<void **>(arr), offsetof(Ent, key), offsetof(Ent, num),
                   offsetof(Ent, pool));
        ASSERT_GT(t, 0);
    }

    // Reserves an index and stores a new entry in a pool of its own.
    int add(int32_t key, bool kept, pool_cb on_free = nullptr)
    {
        int i = rsvslt(t, key);
        if (i <= 0)
            return i;
        pool_hdl p = kvg_newpool(on_free, nullptr);
        if (!kept)
            kvg_unkeep(p);
        Ent *e = static_cast<Ent *>(kvg_malloc(p, sizeof(Ent)));
        *e = Ent{"ent", key, key * 10, p};
        EXPECT_EQ(slt_set(t, i, e), 0);
        owner[p] = {t, i};
        return i;
    }
};

} // namespace

TEST_F(Slt, TableWithoutKey)
{
    Ent *a[3] = {};
    int nk = inislt(2, reinterpret_cast<void **>(a), -1, -1, offsetof(Ent, pool));
    ASSERT_GT(nk, 0);
    EXPECT_NE(nk, t);
    EXPECT_EQ(getslt(nk, 0), 1);
    EXPECT_EQ(getslt(nk, 12345), 1);
    int i = rsvslt(nk, 7);
    ASSERT_EQ(i, 1);
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    Ent *e = static_cast<Ent *>(kvg_malloc(p, sizeof(Ent)));
    *e = Ent{"x", 7, 0, p};
    ASSERT_EQ(slt_set(nk, i, e), 0);
    EXPECT_EQ(keyslt(nk, i), 0);
    EXPECT_EQ(slt_hdl(nk, i), p);
    EXPECT_EQ(rsvslt(nk, 7), 2) << "no key: nothing is dropped";
}

TEST_F(Slt, BadTablesAndIndices)
{
    EXPECT_EQ(getslt(0, 1), -26);
    expect_err(26, "getslt");
    EXPECT_EQ(getslt(256, 1), -26);
    expect_err(26, "getslt");
    EXPECT_EQ(rsvslt(-1, 1), -26);
    expect_err(26, "rsvslt");
    EXPECT_EQ(slt_lb(t, 0), -26);
    expect_err(26, "slt_lb");
    EXPECT_EQ(slt_lb(t, CAP + 1), -26);
    expect_err(26, "slt_lb");
    EXPECT_EQ(slt_lb(t, 1), -26);
    expect_err(26, "slt_lb");
    EXPECT_EQ(slt_pool(0, 1), 0);
    EXPECT_EQ(slt_hdl(t, CAP + 1), 0u);
    EXPECT_EQ(keyslt(t, 0), 0);
    EXPECT_EQ(freslt(999, 1), 0);

    int i = add(5, true);
    ASSERT_EQ(i, 1);
    EXPECT_EQ(getslt(t, 5), 1);
    EXPECT_EQ(keyslt(t, 1), 5);
    EXPECT_EQ(slt_pool(t, 1), kvg_index(arr[1]->pool));
    EXPECT_EQ(slt_lb(t, 1), 0);
    EXPECT_EQ(slt_lb(t, 1), -26);
    expect_err(26, "slt_lb");
    EXPECT_EQ(getslt(t, 5), 0);
}

TEST_F(Slt, FullTableOfKeptPools)
{
    for (int k = 1; k <= CAP; k++)
        ASSERT_EQ(add(k, true), k);
    EXPECT_EQ(rsvslt(t, 99), -85);
    expect_err(85, "");
}

TEST_F(Slt, KeyHeldByEntryThatMayNotBeDropped)
{
    ASSERT_EQ(add(5, true), 1);
    EXPECT_EQ(rsvslt(t, 5), -87);
    expect_err(87, "");
    // An entry outside any pool (pool 0) holds its key the same way.
    static Ent fixed{"fix", 6, 0, 0};
    ASSERT_EQ(slt_set(t, 2, &fixed), 0);
    EXPECT_EQ(rsvslt(t, 6), -87);
    expect_err(87, "");
}

TEST_F(Slt, KeyHeldByEvictableEntryIsDropped)
{
    ASSERT_EQ(add(1, true), 1);
    ASSERT_EQ(add(5, false, release), 2);
    ASSERT_EQ(add(3, true), 3);
    pool_hdl p = arr[2]->pool;
    EXPECT_EQ(rsvslt(t, 5), 2);
    EXPECT_EQ(kvg_index(p), 0);
    EXPECT_EQ(arr[2], nullptr);
}

// Pools freed behind the table's back: their entries count as free and the
// table reads nothing of them (AddressSanitizer would report it).
TEST_F(Slt, EntriesOfFreedPoolsAreDeadAndNeverRead)
{
    ASSERT_EQ(add(1, true), 1);
    ASSERT_EQ(add(2, false), 2);
    ASSERT_EQ(add(3, false), 3);
    ASSERT_EQ(add(4, true), 4);
    pool_hdl p2 = arr[2]->pool, p3 = arr[3]->pool;
    ASSERT_EQ(kvg_free(p2), 0);
    ASSERT_EQ(kvg_free(p3), 0);
    ASSERT_NE(arr[2], nullptr);

    EXPECT_EQ(slt_hdl(t, 2), 0u);
    EXPECT_EQ(slt_pool(t, 2), 0);
    EXPECT_EQ(keyslt(t, 2), 0);
    EXPECT_EQ(getslt(t, 2), 0);
    EXPECT_EQ(freslt(t, 2), 0);
    // Its key no longer blocks nor costs anything: the first dead index is reused.
    EXPECT_EQ(rsvslt(t, 3), 2);
    EXPECT_EQ(errfirst(), 0);
    EXPECT_EQ(rsvslt(t, 99), 2);
    ASSERT_EQ(add(7, true), 2);
    EXPECT_EQ(getslt(t, 7), 2);
    EXPECT_EQ(rsvslt(t, 8), 3);
}

TEST_F(Slt, FullTableReclaimsFirstEvictableEntry)
{
    ASSERT_EQ(add(1, true), 1);
    ASSERT_EQ(add(2, false, release), 2);
    ASSERT_EQ(add(3, false, release), 3);
    ASSERT_EQ(add(4, true), 4);
    pool_hdl p2 = arr[2]->pool;
    EXPECT_EQ(rsvslt(t, 9), 2);
    EXPECT_EQ(kvg_index(p2), 0);
    EXPECT_NE(slt_hdl(t, 3), 0u);
}

TEST_F(Slt, ReclaimedEntryNotReleasedByItsOwner)
{
    ASSERT_EQ(add(1, true), 1);
    ASSERT_EQ(add(2, false), 2); // its pool has no callback to release the index
    ASSERT_EQ(add(3, true), 3);
    ASSERT_EQ(add(4, true), 4);
    EXPECT_EQ(rsvslt(t, 9), -26);
    expect_err(26, "rsvslt");
}

TEST_F(Slt, FreeIndexWinsOverReclaim)
{
    ASSERT_EQ(add(1, false, release), 1);
    ASSERT_EQ(add(2, true), 2);
    ASSERT_EQ(slt_lb(t, 2), 0);
    pool_hdl p1 = arr[1]->pool;
    EXPECT_EQ(rsvslt(t, 9), 2);
    EXPECT_NE(kvg_index(p1), 0);
}

TEST_F(Slt, Freslt)
{
    ASSERT_EQ(add(1, false, release), 1); // its callback releases the index
    ASSERT_EQ(add(2, true), 2);           // no callback
    ASSERT_EQ(add(3, true, refuse), 3);
    pool_hdl p1 = arr[1]->pool, p2 = arr[2]->pool;
    EXPECT_EQ(freslt(t, 1), 0);
    EXPECT_EQ(errfirst(), 0) << "no second release error";
    EXPECT_EQ(arr[1], nullptr);
    EXPECT_EQ(kvg_index(p1), 0);
    EXPECT_EQ(freslt(t, 2), 0);
    EXPECT_EQ(arr[2], nullptr);
    EXPECT_EQ(kvg_index(p2), 0);
    EXPECT_EQ(freslt(t, 3), -1);
    EXPECT_NE(slt_hdl(t, 3), 0u);
    EXPECT_EQ(freslt(t, 4), 0);
}

TEST_F(Slt, EntryStoredWithoutSltSetIsStillSeen)
{
    int i = rsvslt(t, 4);
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    Ent *e = static_cast<Ent *>(kvg_malloc(p, sizeof(Ent)));
    *e = Ent{"raw", 4, 0, p};
    arr[i] = e;
    EXPECT_EQ(getslt(t, 4), i);
    EXPECT_EQ(slt_hdl(t, i), p);
    EXPECT_EQ(rsvslt(t, 4), -87);
    expect_err(87, "");
}

TEST(SltTables, DescriptorTableRunsOut)
{
    // In a child: the numbers handed out are never given back.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static void *a[2];
        int last = 0, n;
        while ((n = inislt(1, a, -1, -1, 0)) > 0)
            last = n;
        bool ok = n == -85 && last == 254 && strcmp(err_get().name, "inislt") == 0;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A table without a key reserves exactly as a keyed table does for a key
// that no entry holds: the same index, the same error, the same pool freed.
TEST(SltTables, KeylessReservationMatchesKeyedOne)
{
    // Per entry: E empty, K kept, R evictable (its callback releases the
    // index), N evictable without callback, D pool already freed.
    const char *cases[] = {"KKKK", "KKRK", "KRRK", "NKKK", "KKKE", "EKKK",
                           "KDKR", "RKKD", "RRRR", "KNRK", "DDDD", "KKNE"};
    for (const char *c : cases) {
        int got[2], err[2], freed[2];
        for (int keyed = 0; keyed < 2; keyed++) {
            Ini_malloc(1024, 2);
            clrerr();
            owner.clear();
            Ent *arr[CAP + 1] = {};
            int t = inislt(CAP, reinterpret_cast<void **>(arr), keyed ? int(offsetof(Ent, key)) : -1, -1,
                           offsetof(Ent, pool));
            ASSERT_GT(t, 0);
            for (int i = 1; i <= CAP; i++) {
                char s = c[i - 1];
                if (s == 'E')
                    continue;
                pool_hdl p = kvg_newpool(s == 'R' ? release : nullptr, nullptr);
                if (s != 'K')
                    kvg_unkeep(p);
                Ent *e = static_cast<Ent *>(kvg_malloc(p, sizeof(Ent)));
                *e = Ent{"ent", i, 0, p};
                ASSERT_EQ(slt_set(t, i, e), 0);
                owner[p] = {t, i};
                if (s == 'D')
                    kvg_free(p);
            }
            got[keyed] = rsvslt(t, 99);
            err[keyed] = errfirst();
            freed[keyed] = 0;
            for (int i = 1; i <= CAP; i++)
                if (c[i - 1] != 'E' && c[i - 1] != 'D' && !slt_hdl(t, i))
                    freed[keyed] |= 1 << i;
        }
        EXPECT_EQ(got[0], got[1]) << c;
        EXPECT_EQ(err[0], err[1]) << c;
        EXPECT_EQ(freed[0], freed[1]) << c;
    }
    clrerr();
}
