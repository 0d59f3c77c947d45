// The client protocol's elements, levels, buffer sizes and events, byte
// by byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/chan.h"
#include "engine/ui/cliproto.h"
#include "lang/cst.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/varstr.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes of(const cli_req &q) { return bytes(q.data, q.data + q.len); }

TEST(CliProto, Elements)
{
    cli_req q;
    req_begin(&q, 14, 1);
    req_b(&q, 0x1FF); // the low byte
    req_w(&q, -2);
    req_l(&q, 0x01020304);
    req_s(&q, "ab");
    req_s(&q, "\xC3\xA9"); // UTF-8: two bytes, one character
    req_ws(&q, u"\u00e9t");
    uint8_t k[] = {9, 8, 7};
    req_k(&q, k, 3);
    EXPECT_FALSE(q.bad);
    EXPECT_EQ(of(q), (bytes{14, 1, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4,    0,    4,   0, 2, 'a', 'b', 0, 4,
                            0,  1, 0xC3, 0xA9, 0,    5, 0, 2, 0xC3, 0xA9, 't', 0, 3, 9,   8,   7}));
}

TEST(CliProto, References)
{
    fld_ref r = fld_window(3);
    r.first = 7;
    cli_req q;
    // Level 2 and above: four key bytes and the first index.
    req_begin(&q, 14, 20);
    req_ref(&q, 2, r);
    EXPECT_EQ(of(q), (bytes{14, 20, 3, 0, 0, 0, 0, 7}));
    // Level 1: the key as a counted text, both indexes only when one is set.
    fld_ref named{};
    std::memcpy(named.key, "SCR\0", 4);
    req_begin(&q, 14, 20);
    req_ref(&q, 1, named);
    EXPECT_EQ(of(q), (bytes{14, 20, 0, 5, 0, 3, 'S', 'C', 'R'}));
    named.second = 2;
    req_begin(&q, 14, 20);
    req_ref(&q, 1, named);
    EXPECT_EQ(of(q), (bytes{14, 20, 0, 5, 0, 3, 'S', 'C', 'R', 0, 0, 0, 2}));
}

TEST(CliProto, LongTextsAreCutOtherElementsMarkTheRequest)
{
    cli_req q;
    req_begin(&q, 14, 26);
    std::string big(3000, 'x');
    req_s(&q, big.c_str());
    EXPECT_FALSE(q.bad);
    EXPECT_EQ(q.len, CLI_REQMAX);
    EXPECT_EQ((q.data[2] << 8 | q.data[3]) - 2, CLI_REQMAX - 6);
    req_b(&q, 1);
    EXPECT_TRUE(q.bad);
    EXPECT_EQ(q.len, CLI_REQMAX);
    uint8_t k[CLI_REQMAX] = {};
    req_begin(&q, 14, 42);
    req_k(&q, k, CLI_REQMAX);
    EXPECT_TRUE(q.bad);
    EXPECT_EQ(q.len, 2);
}

TEST(CliProto, LevelsAndBufferSizes)
{
    struct {
        const char *line;
        int level;
    } levels[] = {{"150066", 66}, {"150099", 66}, {"150007", 7},  {"150006", 5},
                  {"150002", 1},  {"150001", 0},  {"15000A", 65}, {"", 0}};
    for (auto &c : levels)
        EXPECT_EQ(cli_levelof(c.line), c.level) << c.line;
    struct {
        const char *env;
        int size;
    } sizes[] = {{nullptr, 1408}, {"5000", 0}, {"0", 0}, {"-5", 0}, {"2048", 2048}, {"4096", 4096}};
    for (auto &c : sizes)
        EXPECT_EQ(cli_reqsize(c.env), c.size) << (c.env ? c.env : "unset");
}

// Events read from a pipe channel.
struct Events : ::testing::Test {
    int fds[2] = {-1, -1};
    int ch = 7;
    void SetUp() override
    {
        ASSERT_EQ(inicom("", nullptr), 0);
        ASSERT_EQ(pipe(fds), 0);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        ASSERT_GE(com_new(ch, com_key(9, 9), pool, XP_PIPE, fds[1], fds[0], fds[1], fds[0], 0, nullptr), 0);
    }
    void TearDown() override
    {
        com_free(ch);
        close(fds[0]);
        close(fds[1]);
        clrerr();
    }
    void put(const bytes &b) { ASSERT_EQ(write(fds[1], b.data(), b.size()), ssize_t(b.size())); }
};

TEST_F(Events, NewClientWithReferenceAndData)
{
    // Integer 5, length 11: code 1025, window 2 line 3, data "abc".
    val_rec v{};
    cst_setint(&v, 5);
    uint8_t packed[16];
    int n = pk_val(packed, sizeof packed, &v, 0);
    bytes b(packed, packed + n);
    bytes rest{0, 11, 4, 1, 2, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
    b.insert(b.end(), rest.begin(), rest.end());
    put(b);
    cli_evt e{};
    ASSERT_EQ(cli_rdevent(ch, 2, &e), 0);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.val.kind, K_INT);
    EXPECT_EQ(e.val.integer, 5);
    EXPECT_EQ(e.ref.key[0], 2);
    EXPECT_EQ(e.ref.first, 3);
    ASSERT_EQ(e.ndata, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(e.data), 3), "abc");
    // Below 8 bytes no reference; from level 65 the further values are
    // read and dropped first.
    put({0, 0, 2, 0, 0, 0, 0, 0, 2, 8, 2});
    ASSERT_EQ(cli_rdevent(ch, 65, &e), 0);
    EXPECT_EQ(e.val.kind, K_NONE);
    EXPECT_EQ(e.code, 1026);
    EXPECT_EQ(e.ref.key[0], 0);
    EXPECT_EQ(e.ndata, 0);
    cli_evtfree(&e);
}

TEST_F(Events, OldClientNameAndIndexes)
{
    // Empty value, length byte, code 7, name "AB" as 16-bit characters
    // ended by zero, then exactly four bytes: the two indexes.
    put({0, 0, 12, 0, 7, 0, 'A', 0, 'B', 0, 0, 0, 4, 0, 9});
    cli_evt e{};
    ASSERT_EQ(cli_rdevent(ch, 1, &e), 0);
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(e.ref.key)), "AB");
    EXPECT_EQ(e.ref.first, 4);
    EXPECT_EQ(e.ref.second, 9);
    EXPECT_EQ(e.ndata, 0);
    // An event too short for its code is refused.
    put({0, 0, 1, 0});
    EXPECT_LT(cli_rdevent(ch, 1, &e), 0);
    cli_evtfree(&e);
}

} // namespace
