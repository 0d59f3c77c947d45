/*
 * Checks the growable 8-bit and 16-bit strings kept in memory pools: their capacity steps, the
 * upper limit, edits on their own text, and what remains after a failed allocation. A fixture
 * supplies a pool that takes everything allocated in it along when it is freed, while tests that
 * pass pool 0 make records that own a pool. Allocation failures are provoked by arming a counter
 * in the pool layer before the call under test. The error record is shared by the calls, so tests
 * clear it before checking who reported an error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/varstr.h"

namespace {

using u16 = std::u16string;

// A pool of its own for each test, freed at the end.
struct VarStr : ::testing::Test {
    pool_hdl pool = 0;
    void SetUp() override
    {
        clrerr();
        pool = kvg_newpool(nullptr, nullptr);
        ASSERT_NE(pool, 0u);
    }
    // Disarms first, because a test that stops early may leave a failure armed that would hit a
    // later allocation. Freeing the pool then releases what the test itself did not free.
    void TearDown() override
    {
        kvg_failat(0);
        kvg_free(pool);
    }
};

} // namespace

TEST_F(VarStr, InitLimits)
{
    var_str s;
    // 0x7FFF is the largest accepted capacity. One more is refused, and the text pointer is
    // nulled, so a caller can't go on using a buffer from an earlier call.
    EXPECT_EQ(varinit(pool, &s, 0x7FFF), 0);
    EXPECT_EQ(s.capacity, 0x7FFF);
    EXPECT_EQ(s.length, 0);
    EXPECT_STREQ(s.text, "");
    EXPECT_EQ(varinit(pool, &s, 0x8000), -31);
    EXPECT_EQ(err_get().first, 31);
    EXPECT_STREQ(err_get().name, "varinit");
    EXPECT_EQ(s.text, nullptr);

    clrerr();
    EXPECT_EQ(varstr_new(pool, 0x8000), nullptr);
    // The error names varinit since varstr_new leaves the capacity check to it.
    EXPECT_STREQ(err_get().name, "varinit");

    // Out of memory: minus the pool layer's error number.
    clrerr();
    kvg_failat(1);
    EXPECT_EQ(varinit(pool, &s, 10), -31);
    EXPECT_EQ(s.text, nullptr);
    // An armed failure is used up by the allocation it hits, so it has to be armed again.
    kvg_failat(1);
    EXPECT_EQ(varstr_new(0, 10), nullptr);
    EXPECT_EQ(errlast(), 31);
}

// Records made with a pool of their own: every failing allocation gives
// error 31 as the returned, first and last number, and leaves no pool and no
// block behind.
TEST_F(VarStr, FaultLoopsOverOwnPools)
{
    // Static because the operations are lambdas without captures, which is what lets them convert
    // to plain function pointers; a local record could not be reached from them.
    static var_str rec;
    struct {
        const char *what;
        int (*op)();
        int allocations;
    } cases[] = {
        {"varstr_new",
         [] {
             var_str *s = varstr_new(0, 10);
             return s ? 0 : -errlast();
         },
         3},
        {"wvarstr_new",
         [] {
             wvar_str *s = wvarstr_new(0, 10);
             return s ? 0 : -errlast();
         },
         3},
        {"varinit", [] { return varinit(0, &rec, 10); }, 2},
    };
    for (auto &c : cases) {
        int n = 1;
        // Lets the first allocation fail, then the second, and so on until the operation gets
        // through. With 2 allocations, rounds 1 and 2 fail and round 3 succeeds, hence the check
        // for count plus one.
        for (;; n++) {
            // Made and freed just to learn which slot the next pool gets. It comes before the
            // memory reading, so that its own bookkeeping is not counted as a leak.
            pool_hdl probe = kvg_newpool(nullptr, nullptr);
            ASSERT_EQ(kvg_free(probe), 0);
            uint64_t used = kvg_used();
            clrerr();
            kvg_failat(n);
            int r = c.op();
            // Disarmed at once, or a failure not yet used up would hit the pool made for the check
            // below.
            kvg_failat(0);
            if (r == 0)
                break;
            EXPECT_EQ(r, -31) << c.what << " " << n;
            EXPECT_EQ(errfirst(), 31) << c.what << " " << n;
            EXPECT_EQ(errlast(), 31) << c.what << " " << n;
            EXPECT_EQ(kvg_used(), used) << c.what << " " << n;
            pool_hdl next = kvg_newpool(nullptr, nullptr);
            // The low ten bits have to match those of the probe. A pool left behind by the failed
            // call would occupy that place and push the new one elsewhere; the other bits may
            // differ.
            EXPECT_EQ(next & 1023, probe & 1023) << c.what << " " << n << ": a pool was left";
            kvg_free(next);
        }
        EXPECT_EQ(n, c.allocations + 1) << c.what;
    }
}

TEST_F(VarStr, GrowthSteps)
{
    struct {
        // The new capacity is the larger of what is needed and the old capacity plus 255, cut off
        // at 0x7FFF. A full 10 plus 1 needs 11 and gets 265; 300 is more than 265 and is taken as
        // it is; 32640 plus 255 would be 32895 and becomes 32767.
        int cap, len, add, want;
    } cases[] = {
        {10, 10, 1, 265},               // at least 255 more
        {10, 0, 300, 300},              // or all that is needed
        {10, 5, 5, 10},                 // fits: no growth
        {0x7F80, 0x7F80, 0x7F, 0x7FFF}, // the step stops at the limit
    };
    for (auto &c : cases) {
        var_str *s = varstr_new(pool, c.cap);
        ASSERT_NE(s, nullptr);
        std::string a(static_cast<size_t>(c.len), 'a'), b(static_cast<size_t>(c.add), 'b');
        ASSERT_EQ(varstr_set(s, a.c_str()), 0);
        ASSERT_EQ(varstr_cat(s, b.c_str()), 0);
        EXPECT_EQ(s->capacity, c.want) << c.cap << "+" << c.add;
        EXPECT_EQ(s->length, c.len + c.add);
        EXPECT_EQ(std::string(s->text), a + b);
        EXPECT_EQ(varstr_free(s), 0);
    }
}

TEST_F(VarStr, Limit)
{
    var_str *s = varstr_new(pool, 16);
    std::string big(0x7FFF, 'x');
    EXPECT_EQ(varstr_set(s, big.c_str()), 0);
    EXPECT_EQ(s->length, 0x7FFF);
    // Capacity does not count the terminator, so a string of 0x7FFF characters is exactly full and
    // a single character more is refused.
    EXPECT_EQ(varstr_catc(s, 'y'), -31);
    EXPECT_STREQ(err_get().name, "varext");
    EXPECT_EQ(s->length, 0x7FFF);
    varstr_clear(s);
    std::string over(0x8000, 'z');
    EXPECT_EQ(varstr_cat(s, over.c_str()), -31);
    // Text that is too long is refused whole; no part of it is appended.
    EXPECT_EQ(s->length, 0);
}

TEST_F(VarStr, FailedGrowthKeepsText)
{
    var_str *s = varstr_new(pool, 4);
    varstr_set(s, "abcd");
    kvg_failat(1);
    EXPECT_EQ(varstr_cat(s, "ef"), -31);
    EXPECT_STREQ(s->text, "abcd");
    EXPECT_EQ(s->capacity, 4);
    // The failure was spent on the call before, so the same append now succeeds and shows that the
    // record is still usable.
    EXPECT_EQ(varstr_cat(s, "ef"), 0);
    EXPECT_STREQ(s->text, "abcdef");
}

TEST_F(VarStr, EditsAndAbsentRecords)
{
    var_str *s = varstr_new(pool, 2);
    EXPECT_EQ(varstr_set(s, "ab"), 0);
    EXPECT_EQ(varstr_catc(s, 'c'), 0);
    EXPECT_EQ(varstr_cat(s, nullptr), 0);
    EXPECT_STREQ(s->text, "abc");
    // The append overwrites the terminator that ends its own source, so the source length has to
    // be known before copying starts.
    EXPECT_EQ(varstr_cat(s, s->text), 0); // its own text, block moving
    EXPECT_STREQ(s->text, "abcabc");
    // The terminator of the new text falls on the first character of the source, so the overlap
    // must be handled as well.
    EXPECT_EQ(varstr_set(s, s->text + 3), 0);
    EXPECT_STREQ(s->text, "abc");
    EXPECT_EQ(s->length, 3);

    // Dirties what lies behind the terminator, so that the zeros expected below must come from the
    // reserve call: 20 places from index 3 to 22, with the length unchanged.
    memset(s->text + 4, 'Q', s->capacity - 4);
    EXPECT_EQ(varstr_reserve(s, 20), 0);
    EXPECT_EQ(s->length, 3);
    for (int i = 3; i < 23; i++)
        EXPECT_EQ(s->text[i], 0) << i;

    // A record without a buffer is accepted by these calls: they return 0, do nothing and don't
    // create one.
    var_str none{};
    EXPECT_EQ(varstr_cat(&none, "x"), 0);
    EXPECT_EQ(varext(&none, 10), 0);
    EXPECT_EQ(varstr_clear(&none), 0);
    EXPECT_EQ(varstr_freebuf(&none), 0);
    EXPECT_EQ(varstr_freepool(&none), 0);
    EXPECT_EQ(none.text, nullptr);

    // Releases the buffer but leaves the record, which still has to be freed itself.
    EXPECT_EQ(varstr_freebuf(s), 0);
    EXPECT_EQ(s->text, nullptr);
    EXPECT_EQ(varstr_free(s), 0);
}

TEST_F(VarStr, OwnPool)
{
    var_str *s = varstr_new(0, 8);
    ASSERT_NE(s, nullptr);
    // The handle is read out first, because the record can't be relied on once its pool is gone.
    // An index of 0 then shows that the pool no longer exists.
    pool_hdl own = s->pool;
    EXPECT_NE(own, pool);
    EXPECT_NE(kvg_index(own), 0);
    // Hands back its first argument after freeing, so that cleaning up and returning an error code
    // fit in one statement.
    EXPECT_EQ(varstr_freeret(-7, s), -7);
    EXPECT_EQ(kvg_index(own), 0);

    var_str r;
    ASSERT_EQ(varinit(0, &r, 8), 0);
    own = r.pool;
    EXPECT_EQ(varstr_freepool(&r), 0);
    EXPECT_EQ(kvg_index(own), 0);
}

TEST_F(VarStr, WideGrowth)
{
    wvar_str *w = wvarstr_new(0, 255);
    ASSERT_NE(w, nullptr);
    // The wide capacity does count the terminator, unlike the 8-bit one. A new string gets the
    // request plus one; growth goes to a multiple of 256, so 256 characters plus terminator take
    // 512.
    EXPECT_EQ(w->capacity, 256);
    EXPECT_EQ(wvarstr_len(w), 0);
    u16 a(255, u'a');
    EXPECT_EQ(wvarstr_set(w, a.c_str()), 0);
    EXPECT_EQ(w->capacity, 256);
    EXPECT_EQ(wvarstr_catc(w, u'b'), 0);
    EXPECT_EQ(w->capacity, 512);
    EXPECT_EQ(wvarstr_len(w), 256);

    std::string t8(300, '\xE9');
    EXPECT_EQ(wvarstr_new(pool, -1), nullptr);
    wvar_str *v = wvarstr_new(pool, 255);
    // A count of 0 means up to the terminator, and a positive count stops earlier. Each byte
    // becomes the character of the same code, so E9 must not be sign-extended.
    EXPECT_EQ(wvarstr_set8(v, t8.c_str(), 0), 0);
    EXPECT_EQ(v->capacity, 512);
    EXPECT_EQ(wvarstr_len(v), 300);
    EXPECT_EQ(u16(wvarstr_text(v)), u16(300, u'\u00E9'));
    EXPECT_EQ(wvarstr_set8(v, "abcdef", 2), 0);
    EXPECT_EQ(u16(wvarstr_text(v)), u"ab");

    EXPECT_EQ(wvarstr_ext(v, 513), 0);
    EXPECT_EQ(v->capacity, 768);
    // A negative request is no error and never shrinks the buffer.
    EXPECT_EQ(wvarstr_ext(v, -5), 0);
    EXPECT_EQ(v->capacity, 768);

    pool_hdl own = w->pool;
    EXPECT_EQ(wvarstr_freepool(w), 0);
    EXPECT_EQ(kvg_index(own), 0);
}

TEST_F(VarStr, WideEdits)
{
    wvar_str *w = wvarstr_new(pool, 4);
    // Cuts from the front. A count at or past the length leaves an empty string, while zero or
    // less changes nothing.
    struct {
        int cut;
        const char16_t *out;
    } cuts[] = {
        {2, u"CDE"}, {5, u""}, {9, u""}, {0, u"ABCDE"}, {-1, u"ABCDE"},
    };
    for (auto &c : cuts) {
        wvarstr_cpy(w, u"ABCDE");
        EXPECT_EQ(wvarstr_cut(w, c.cut), 0);
        EXPECT_EQ(u16(wvarstr_text(w)), c.out) << c.cut;
        EXPECT_EQ(wvarstr_len(w), static_cast<int>(u16(c.out).size()));
    }
    wvarstr_cpy(w, u"ABC");
    wvarstr_trunc(w, 5);
    EXPECT_EQ(u16(wvarstr_text(w)), u"ABC");
    wvarstr_trunc(w, 1);
    EXPECT_EQ(u16(wvarstr_text(w)), u"A");

    const uint8_t be[] = {0, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 0};
    EXPECT_EQ(wvarstr_setbe(w, be, 2), 0);
    EXPECT_EQ(u16(wvarstr_text(w)), u"AB");
    // The count is an upper bound: reading stops at the zero pair after four characters.
    EXPECT_EQ(wvarstr_setbe(w, be, 99), 0);
    EXPECT_EQ(u16(wvarstr_text(w)), u"ABCD");

    EXPECT_EQ(wvarstr_cat(w, wvarstr_text(w)), 0); // its own text
    EXPECT_EQ(u16(wvarstr_text(w)), u"ABCDABCD");
    EXPECT_EQ(wvarstr_cpy(w, wvarstr_text(w) + 4), 0);
    EXPECT_EQ(u16(wvarstr_text(w)), u"ABCD");

    // Writing into the buffer does not update the stored length; wvarstr_relen must be called to
    // count it again.
    wvarstr_text(w)[1] = 0; // changed in place
    EXPECT_EQ(wvarstr_relen(w), 1);
    EXPECT_EQ(wvarstr_len(w), 1);
    wvarstr_clear(w);
    EXPECT_EQ(u16(wvarstr_text(w)), u"");

    wvar_str none{};
    EXPECT_EQ(wvarstr_text(&none), nullptr);
    EXPECT_EQ(wvarstr_len(nullptr), 0);
    EXPECT_EQ(wvarstr_cat(&none, u"x"), 0);
    EXPECT_EQ(wvarstr_set8(&none, "x", 0), 0);
    EXPECT_EQ(wvarstr_relen(&none), 0);
}

TEST_F(VarStr, WideFailedGrowthKeepsText)
{
    wvar_str *w = wvarstr_new(pool, 3);
    wvarstr_set(w, u"abc");
    u16 more(300, u'x');
    kvg_failat(1);
    EXPECT_EQ(wvarstr_cat(w, more.c_str()), -31);
    EXPECT_EQ(u16(wvarstr_text(w)), u"abc");
    EXPECT_EQ(w->capacity, 4);
    kvg_failat(1);
    // The buffer has to grow before anything is overwritten, otherwise the old text would be lost
    // on failure.
    EXPECT_EQ(wvarstr_set8(w, std::string(300, 'y').c_str(), 0), -31);
    EXPECT_EQ(u16(wvarstr_text(w)), u"abc");
    EXPECT_EQ(wvarstr_len(w), 3);
}
