// In-process circular buffers and in-process channels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "runtime/err.h"

namespace {

struct Buf {
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    cbuf b{};
    Buf(int cap = 0) { EXPECT_EQ(cbuf_init(&b, pool, cap), 0); }
    ~Buf() { kvg_free(pool); }
};

std::vector<uint8_t> seq(int n, int base = 0)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[size_t(i)] = uint8_t(base + i * 13);
    return v;
}

TEST(Cbuf, NeverFullGrowsBeforeWriting)
{
    Buf f;
    EXPECT_EQ(f.b.capacity, 4096);
    auto v = seq(4095);
    EXPECT_EQ(cbuf_write(&f.b, v.data(), 4095), 4095);
    EXPECT_EQ(f.b.capacity, 8192);
    EXPECT_EQ(f.b.held, 4095);

    Buf g;
    auto w = seq(4094);
    EXPECT_EQ(cbuf_write(&g.b, w.data(), 4094), 4094);
    EXPECT_EQ(g.b.capacity, 4096); // held + n below the capacity: no growth
    // A large write grows by whole steps at once.
    auto big = seq(10000);
    EXPECT_EQ(cbuf_write(&g.b, big.data(), 10000), 10000);
    EXPECT_EQ(g.b.capacity, 16384);
    std::vector<uint8_t> out(14094);
    EXPECT_EQ(cbuf_read(&g.b, out.data(), 14094), 14094);
    EXPECT_EQ(memcmp(out.data(), w.data(), 4094), 0);
    EXPECT_EQ(memcmp(out.data() + 4094, big.data(), 10000), 0);
}

TEST(Cbuf, WrapAndGrowthKeepOrder)
{
    Buf f;
    auto a = seq(3000, 1);
    std::vector<uint8_t> out(8192);
    ASSERT_EQ(cbuf_write(&f.b, a.data(), 3000), 3000);
    ASSERT_EQ(cbuf_read(&f.b, out.data(), 3000), 3000);
    // Wraps round the end of the 4096-byte block.
    auto b = seq(2000, 7);
    ASSERT_EQ(cbuf_write(&f.b, b.data(), 2000), 2000);
    EXPECT_EQ(f.b.capacity, 4096);
    EXPECT_LT(f.b.wpos, f.b.rpos);
    // Growth while wrapped: the part at the old end moves up.
    auto c = seq(3000, 99);
    ASSERT_EQ(cbuf_write(&f.b, c.data(), 3000), 3000);
    EXPECT_EQ(f.b.capacity, 8192);
    EXPECT_EQ(f.b.rpos, 3000 + 4096);
    ASSERT_EQ(cbuf_read(&f.b, out.data(), 5000), 5000);
    EXPECT_EQ(memcmp(out.data(), b.data(), 2000), 0);
    EXPECT_EQ(memcmp(out.data() + 2000, c.data(), 3000), 0);
    EXPECT_EQ(f.b.held, 0);
    EXPECT_EQ(f.b.rpos, f.b.wpos);
}

TEST(Cbuf, ReadingMoreThanHeldFailsAndTakesNothing)
{
    Buf f;
    uint8_t out[16];
    memset(out, 0x55, sizeof out);
    ASSERT_EQ(cbuf_write(&f.b, "abc", 3), 3);
    clrerr();
    EXPECT_EQ(cbuf_read(&f.b, out, 4), -26);
    EXPECT_STREQ(err_get().name, "r_cbuf");
    EXPECT_EQ(out[0], 0x55); // no stale bytes handed out
    EXPECT_EQ(f.b.held, 3);
    EXPECT_EQ(cbuf_read(&f.b, out, 3), 3);
    EXPECT_EQ(memcmp(out, "abc", 3), 0);
    EXPECT_EQ(cbuf_read(&f.b, out, 1), -26); // empty: the old bytes are not read again
}

// The only test that takes table entries: the table is process-wide and
// entries are never given back.
TEST(Cbuf, TableHandsOutReverseAndRunsOut)
{
    // A memory failure while making buffers takes no entry.
    for (long nth = 1; nth <= 4; nth++) {
        pool_hdl lost = kvg_newpool(nullptr, nullptr);
        int none[2];
        kvg_failat(nth);
        EXPECT_EQ(com_cbufs(lost, none, 2), -31) << nth;
        kvg_failat(0);
        if (kvg_index(lost))
            kvg_free(lost);
    }

    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    int ix[3];
    ASSERT_EQ(com_cbufs(pool, ix, 3), 0);
    EXPECT_EQ(ix[0], 2);
    EXPECT_EQ(ix[1], 1);
    EXPECT_EQ(ix[2], 0);
    int two[2];
    ASSERT_EQ(com_cbufs(pool, two, 2), 0);
    EXPECT_EQ(two[0], 4);
    EXPECT_EQ(two[1], 3);

    // The read and write functions by index.
    EXPECT_EQ(w_cbuf(4, "xyz", 3), 0);
    char got[4] = {};
    EXPECT_EQ(r_cbuf(4, got, 3), 0);
    EXPECT_STREQ(got, "xyz");
    clrerr();
    EXPECT_EQ(r_cbuf(24, got, 1), -26); // no buffer there yet
    EXPECT_STREQ(err_get().name, "r_cbuf");
    EXPECT_EQ(w_cbuf(-1, got, 1), -26);

    int rest[20];
    ASSERT_EQ(com_cbufs(pool, rest, 20), 0); // 25 taken now
    int one;
    clrerr();
    EXPECT_EQ(com_cbufs(pool, &one, 1), -85);
    EXPECT_STREQ(err_get().name, "");

    // A buffer whose pool is gone is unknown, never touched.
    kvg_free(pool);
    EXPECT_EQ(r_cbuf(4, got, 1), -26);
    EXPECT_EQ(w_cbuf(4, got, 1), -26);
}

} // namespace
