#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/dec.h"
#include "runtime/err.h"

namespace {

dec_num D(const char *text)
{
    dec_num d;
    EXPECT_EQ(strdcb(&d, text), 0) << text;
    return d;
}

std::string S(const dec_num &d, int len = 37)
{
    char buf[256];
    int rc = dcbstr(&d, buf, len);
    return rc < 0 ? "error " + std::to_string(-rc) : std::string(buf);
}

std::vector<int> disk(const dec_num &d, int L = DEC_DISK_LEN)
{
    uint8_t b[64];
    EXPECT_EQ(dcbdsk(&d, b, L), 0);
    return std::vector<int>(b, b + L);
}

std::vector<int> bytes(std::initializer_list<int> head, int L = DEC_DISK_LEN)
{
    std::vector<int> v(head);
    v.resize(L, 0);
    return v;
}

bool same(const dec_num &a, const dec_num &b)
{
    return a.exp == b.exp && a.sign == b.sign && a.n == b.n && memcmp(a.dig, b.dig, a.n) == 0;
}

// A random normalised decimal over the whole range.
dec_num random_dec(std::mt19937_64 &rng)
{
    dec_num d{};
    if (rng() % 50 == 0) {
        d.sign = 1;
        return d;
    }
    d.n = (uint8_t)(1 + rng() % 16);
    for (int i = 0; i < d.n; ++i)
        d.dig[i] = (uint8_t)(rng() % 100);
    // Small digit sets make neighbours and common prefixes frequent.
    if (rng() % 3 == 0)
        for (int i = 0; i < d.n; ++i)
            d.dig[i] = (uint8_t)(rng() % 2 ? 99 : rng() % 2);
    if (d.dig[0] == 0)
        d.dig[0] = 1;
    if (d.dig[d.n - 1] == 0)
        d.dig[d.n - 1] = 50;
    d.exp = (int16_t)((int)(rng() % 128) - 64);
    if (rng() % 4)
        d.exp = (int16_t)((int)(rng() % 7) - 3);
    d.sign = (uint8_t)(rng() % 2);
    return d;
}

} // namespace

TEST(Dec, ParseTable)
{
    struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {" -0012.3400", "-12.34"},
        {"0.000", "0"},
        {"1e3", "1000"},
        {".", "0"},
        {"abc", "0"},
        {"", "0"},
        {"+5", "5"},
        {"1.5E-3", "0.0015"},
        {"12.3.4", "12.3"},
        {"-0", "0"},
        {"\b 7", "7"},
        {"0.05", "0.05"},
        {"123.45", "123.45"},
        {"1e-130", "1e-130"},
        {"1e-131", "0"},
        {"9.9e125", "9.9e125"},
    };
    for (auto &c : cases)
        EXPECT_EQ(S(D(c.text)), c.shown) << c.text;

    dec_num d = D(" -0012.3400");
    EXPECT_EQ(d.sign, 0);
    EXPECT_EQ(d.n, 2);
    EXPECT_EQ(d.dig[0], 12);
    EXPECT_EQ(d.dig[1], 34);
    EXPECT_EQ(d.exp, 1);
    dec_num z = D("-0.000");
    EXPECT_EQ(z.n, 0);
    EXPECT_EQ(z.exp, 0);
    EXPECT_EQ(z.sign, 1);

    // Out of range: error 13, the target keeps its value.
    dec_num keep = D("42");
    clrerr();
    EXPECT_EQ(strdcb(&keep, "1e200"), -E_OVERFLOW);
    EXPECT_EQ(errfirst(), E_OVERFLOW);
    EXPECT_EQ(S(keep), "42");
    EXPECT_EQ(strdcb(&keep, "1e126"), -E_OVERFLOW);
}

TEST(Dec, ThirtyTwoDigitsAndNoRoundingFromLaterDigits)
{
    // Even count of integer digits: the first 32 are kept, the rest dropped.
    EXPECT_EQ(S(D("1234567890123456789012345678901299")), "1234567890123456789012345678901200");
    // Odd count: 31 kept, rounded by the 32nd ...
    EXPECT_EQ(S(D("123456789012345678901234567890159")), "123456789012345678901234567890200");
    // ... and the 33rd never takes part.
    EXPECT_EQ(S(D("123456789012345678901234567890149")), "123456789012345678901234567890100");
    // An odd decimal exponent starts with a single-digit base-100 digit.
    dec_num d = D("123");
    EXPECT_EQ(d.exp, 2);
    EXPECT_EQ(d.n, 2);
    EXPECT_EQ(d.dig[0], 1);
    EXPECT_EQ(d.dig[1], 23);

    // 0.99..99 (16 digits) followed by 50 normalises to exactly 1.
    uint8_t f[18];
    f[0] = 0x80 | 64;
    memset(f + 1, 99, 16);
    f[17] = 50;
    dec_num one;
    ASSERT_EQ(dskdcb(f, 18, &one), 0);
    EXPECT_EQ(one.n, 1);
    EXPECT_EQ(one.exp, 1);
    EXPECT_EQ(one.dig[0], 1);
    dec_num ref = D("1");
    EXPECT_EQ(dcbcmp(&one, &ref), 0);
}

TEST(Dec, InitConstants)
{
    dec_num before[] = {dcb_one, dcb_zero, dcb_half, dcb_max, dcb_min, dcb_int32max};
    ASSERT_EQ(dcbinit(), 0);
    dec_num after[] = {dcb_one, dcb_zero, dcb_half, dcb_max, dcb_min, dcb_int32max};
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(same(before[i], after[i])) << i;
    EXPECT_EQ(S(dcb_one), "1");
    EXPECT_EQ(S(dcb_zero), "0");
    EXPECT_EQ(S(dcb_half), "0.5");
    EXPECT_EQ(S(dcb_max), "9.99999999e79");
    EXPECT_EQ(S(dcb_min), "-9.99999999e79");
    EXPECT_EQ(S(dcb_int32max), "2147483647");
}

TEST(Dec, TextForms)
{
    struct {
        const char *in;
        int len;
        const char *out;
    } cases[] = {
        {"1234.5", 37, "1234.5"},
        {"1e100", 37, "1e100"},
        {"-0.05", 37, "-0.05"},
        {"0", 37, "0"},
        {"1.5e20", 10, "1.5e20"},
        {"1.234e-5", 9, "1.234e-05"},
        {"1.234e-5", 10, "0.00001234"},
        {"-1.5e20", 10, "-1.5e20"},
        {"123456", 5, "1e05"},
        {"1234567", 6, "1.2e06"},
        {"99999", 4, "error 13"},
        {"1e100", 4, "error 13"},
        {"-0.5", 2, "error 13"},
        {"0.1", 3, "0.1"},
        {"100", 37, "100"},
        {"1e-100", 37, "1e-100"},
        {"9.99e99", 7, "9.99e99"},
        {"9.996e99", 7, "1e100"},
        {"-9.996e-100", 8, "-1e-99"},
    };
    for (auto &c : cases)
        EXPECT_EQ(S(D(c.in), c.len), c.out) << c.in << " in " << c.len;

    char buf[40];
    int pt, neg;
    dec_num d = D("-0.0996");
    int off = dcbecvt(buf, &d, 2, &pt, &neg);
    EXPECT_EQ(std::string(buf + off), "10");
    EXPECT_EQ(pt, 0);
    EXPECT_EQ(neg, 1);
    off = dcbecvt(buf, &d, 6, &pt, &neg);
    EXPECT_EQ(std::string(buf + off), "996000");
    EXPECT_EQ(pt, -1);
    EXPECT_EQ(dcbecvt(buf, &d, 201, &pt, &neg), -E_VALUE);
}

TEST(Dec, StoredFormBytes)
{
    EXPECT_EQ(disk(D("1")), bytes({0xC1, 0x01}));
    EXPECT_EQ(disk(D("-1")), bytes({0x3E, 0x63}));
    EXPECT_EQ(disk(D("0.01")), bytes({0xC0, 0x01}));
    EXPECT_EQ(disk(D("0")), bytes({0x80}));
    EXPECT_EQ(disk(D("-12.34")), bytes({0x3E, 87, 66}));

    // An all-zero field and the zero form both read as zero.
    uint8_t zeros[17] = {}, zero80[17] = {0x80};
    dec_num d = D("5");
    ASSERT_EQ(dskdcb(zeros, 17, &d), 0);
    EXPECT_EQ(dcbsgn(&d), 0);
    d = D("5");
    ASSERT_EQ(dskdcb(zero80, 17, &d), 0);
    EXPECT_EQ(dcbsgn(&d), 0);

    // A short field rounds at the first digit cut, with carry.
    EXPECT_EQ(disk(D("0.1299"), 2), bytes({0xC0, 13}, 2));
    EXPECT_EQ(disk(D("-0.9999"), 2), bytes({0x7F ^ 65, 99}, 2));
    EXPECT_EQ(disk(D("0.1249"), 2), bytes({0xC0, 12}, 2));
    // At the largest exponent a carry has nowhere to go: the digits stay cut
    // rather than wrap to the smallest exponent.
    EXPECT_EQ(disk(D("9.9999e125"), 2), bytes({0xFF, 99}, 2));
    EXPECT_EQ(disk(D("-9.9999e125"), 2), bytes({0x00, 1}, 2));
}

TEST(Dec, StoredFormOrdersAsNumbersAndRoundTrips)
{
    std::mt19937_64 rng(20240229);
    for (int i = 0; i < 200000; ++i) {
        dec_num a = random_dec(rng), b = random_dec(rng);
        if (i % 5 == 0) { // near neighbours: same exponent and prefix
            b = a;
            if (b.n > 1)
                b.n = (uint8_t)(1 + rng() % b.n);
            while (b.n > 0 && b.dig[b.n - 1] == 0)
                --b.n;
            if (b.n == 0)
                b = a;
        }
        uint8_t da[17], db[17];
        ASSERT_EQ(dcbdsk(&a, da, 17), 0);
        ASSERT_EQ(dcbdsk(&b, db, 17), 0);
        int m = memcmp(da, db, 17);
        m = m < 0 ? -1 : m > 0;
        ASSERT_EQ(m, dcbcmp(&a, &b)) << S(a) << " vs " << S(b);
        dec_num back;
        ASSERT_EQ(dskdcb(da, 17, &back), 0);
        ASSERT_TRUE(same(back, a)) << S(a);
    }
}

TEST(Dec, TextRoundTrip)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50000; ++i) {
        dec_num a = random_dec(rng), back;
        std::string t = S(a, 40);
        ASSERT_EQ(strdcb(&back, t.c_str()), 0) << t;
        ASSERT_TRUE(same(back, a)) << t;
    }
}

TEST(Dec, CompareSignNegateTruncate)
{
    const char *order[] = {"-1e100", "-2",  "-1.5", "-1", "-0.001",    "0", "1e-130",
                           "0.01",   "0.5", "0.51", "1",  "1.0000001", "2", "1e120"};
    int n = sizeof order / sizeof *order;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            dec_num a = D(order[i]), b = D(order[j]);
            EXPECT_EQ(dcbcmp(&a, &b), i < j ? -1 : i > j) << order[i] << " " << order[j];
        }

    dec_num z = D("0");
    dcbneg(&z);
    EXPECT_EQ(z.sign, 1);
    dec_num x = D("3.5");
    dcbneg(&x);
    EXPECT_EQ(S(x), "-3.5");
    EXPECT_EQ(dcbsgn(&x), -1);

    dec_num h = D("-0.5");
    EXPECT_EQ(dcbtrunc(&h), 1);
    EXPECT_EQ(h.n, 0);
    EXPECT_EQ(h.sign, 1);
    EXPECT_EQ(disk(h), bytes({0x80}));
    dec_num t = D("-123.987");
    EXPECT_EQ(dcbtrunc(&t), 1);
    EXPECT_EQ(S(t), "-123");
    EXPECT_EQ(dcbtrunc(&t), 0);

    struct {
        const char *in;
        int f;
        const char *out;
    } cuts[] = {
        {"0.125", 1, "0.1"},     {"0.15", 1, "0.1"}, {"12.3456", 3, "12.345"},
        {"12.3456", 2, "12.34"}, {"0.05", 1, "0"},   {"-0.001", 2, "0"},
        {"7", 3, "7"},
    };
    for (auto &c : cuts) {
        dec_num d = D(c.in);
        dcbcut(&d, c.f);
        EXPECT_EQ(S(d), c.out) << c.in << " cut " << c.f;
    }
}

TEST(Dec, Integers)
{
    dec_num d;
    ASSERT_EQ(lngdcb(&d, INT32_MIN), 0);
    EXPECT_EQ(S(d), "-2147483648");
    EXPECT_EQ(dcbislng(&d, 0), 0);
    clrerr();
    int32_t v = 7;
    EXPECT_EQ(dcblng(&d, &v), -E_VALUE);
    EXPECT_EQ(v, 7);
    char name[256];
    EXPECT_STREQ(errname(name), "dcblng");

    struct {
        const char *in;
        int whole;
        int is;
        int32_t value;
    } cases[] = {
        {"2147483647", 1, 1, 2147483647},
        {"-2147483647", 1, 1, -2147483647},
        {"2147483648", 0, 0, 0},
        {"1e12", 0, 0, 0},
        {"1.5", 1, 0, 1},
        {"1.5", 0, 1, 1},
        {"-12.9", 0, 1, -12},
        {"0.7", 1, 0, 0},
        {"0", 1, 1, 0},
        {"100", 1, 1, 100},
        {"2147483647.5", 0, 0, 0},
    };
    for (auto &c : cases) {
        dec_num x = D(c.in);
        EXPECT_EQ(dcbislng(&x, c.whole), c.is) << c.in;
        int32_t out = -1;
        if (dcbislng(&x, 0)) {
            ASSERT_EQ(dcblng(&x, &out), 0);
            EXPECT_EQ(out, c.value) << c.in;
        }
    }
    for (int32_t i : {0, 1, -1, 99, 100, -10000, 123456789, INT32_MAX, -INT32_MAX}) {
        ASSERT_EQ(lngdcb(&d, i), 0);
        EXPECT_EQ(S(d), std::to_string(i));
        int32_t back;
        ASSERT_EQ(dcblng(&d, &back), 0);
        EXPECT_EQ(back, i);
    }
}

TEST(Dec, Doubles)
{
    struct {
        double v;
        const char *text;
    } cases[] = {
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3, "0.3333333333"},
        {123456789012.0, "123456789000"},
        {1e-300, "0"},
        {0.0, "0"},
        {-0.0, "0"},
        {9.99999999E79, "9.99999999e79"},
    };
    for (auto &c : cases) {
        dec_num d;
        ASSERT_EQ(dbldcb(&d, c.v), 0);
        EXPECT_EQ(S(d), c.text);
    }
    dec_num d;
    EXPECT_EQ(dbldcb(&d, 1e200), -E_OVERFLOW);
    EXPECT_EQ(dbldcb(&d, HUGE_VAL), -E_OVERFLOW);

    double x = 0;
    ASSERT_EQ(dcbdbl(&x, &(d = D("-1234.5678"))), 0);
    EXPECT_EQ(x, -1234.5678);
    ASSERT_EQ(dcbdbl(&x, &(d = D("1e-130"))), 0);
    EXPECT_DOUBLE_EQ(x, 1e-130);
    ASSERT_EQ(dcbdbl(&x, &(d = D("9.9e125"))), 0);
    EXPECT_DOUBLE_EQ(x, 9.9e125);
}

TEST(Dec, ArithmeticCases)
{
    struct {
        const char *a;
        char op;
        const char *b;
        const char *r;
    } cases[] = {
        {"1", '+', "2", "3"},
        {"0.1", '+', "0.2", "0.3"},
        {"1", '-', "1", "0"},
        {"1", '-', "3", "-2"},
        {"-1", '-', "-3", "2"},
        {"99.99", '+', "0.01", "100"},
        {"0", '+', "-5", "-5"},
        {"-5", '-', "0", "-5"},
        {"0", '-', "5", "-5"},
        {"1", '+', "1e-40", "1"},
        {"1e30", '+', "0.6", "1000000000000000000000000000001"},
        {"1e32", '+', "0.6", "100000000000000000000000000000000"},
        {"100", '-', "0.001", "99.999"},
        {"65536", '*', "65536", "4294967296"},
        {"-1.5", '*', "2", "-3"},
        {"0", '*', "-3", "0"},
        {"99999999999999999999999999999999", '*', "9", "900000000000000000000000000000000"},
        {"1", '/', "3", "0.33333333333333333333333333333333"},
        {"2", '/', "3", "0.66666666666666666666666666666667"},
        {"-10", '/', "4", "-2.5"},
        {"1", '/', "7", "0.14285714285714285714285714285714"},
        {"123456789", '/', "0.001", "123456789000"},
        {"0", '/', "7", "0"},
        {"1e100", '*', "1e100", "error 13"},
        {"1e-100", '*', "1e-100", "0"},
        {"1e100", '/', "1e-100", "error 13"},
        {"1e125", '+', "1e125", "2e125"},
        {"9e125", '+', "9e125", "error 13"},
        {"5", '/', "0", "error 53"},
    };
    for (auto &c : cases) {
        dec_num a = D(c.a), b = D(c.b), r = D("77");
        int rc = c.op == '+'   ? dcbadd(&r, &a, &b, 0)
                 : c.op == '-' ? dcbadd(&r, &a, &b, 1)
                 : c.op == '*' ? dcbmul(&r, &a, &b)
                               : dcbdiv(&r, &a, &b);
        std::string got = rc < 0 ? "error " + std::to_string(-rc) : S(r, 40);
        EXPECT_EQ(got, c.r) << c.a << c.op << c.b;
        if (rc < 0) {
            EXPECT_EQ(S(r), "77") << "result changed on error";
        }
    }
    // The result may be an operand.
    dec_num a = D("12.5"), b = D("4");
    ASSERT_EQ(dcbmul(&a, &a, &b), 0);
    EXPECT_EQ(S(a), "50");
    ASSERT_EQ(dcbdiv(&b, &a, &b), 0);
    EXPECT_EQ(S(b), "12.5");
    ASSERT_EQ(dcbadd(&b, &b, &b, 1), 0);
    EXPECT_EQ(S(b), "0");
}

// Exact cases against 128-bit integers: sums, products and divisions that
// have an exact result within 32 digits.
TEST(Dec, ArithmeticMatchesExactIntegers)
{
    auto text = [](__int128 v, int scale) {
        bool neg = v < 0;
        unsigned __int128 m = neg ? -(unsigned __int128)v : v;
        std::string s;
        do {
            s.insert(s.begin(), char('0' + (int)(m % 10)));
            m /= 10;
        } while (m);
        return (neg ? "-" : "") + s + "e-" + std::to_string(scale);
    };
    std::mt19937_64 rng(99);
    auto rnd = [&](int64_t lim) { return (int64_t)(rng() % (uint64_t)lim) - (rng() % 2 ? lim / 2 : 0); };
    for (int i = 0; i < 20000; ++i) {
        int sa = (int)(rng() % 8), sb = (int)(rng() % 8);
        int64_t A = rnd(1000000000000000LL), B = rnd(1000000000000000LL);
        if (B == 0)
            B = 7;
        dec_num a = D(text(A, sa).c_str()), b = D(text(B, sb).c_str()), r, want;
        int s = sa > sb ? sa : sb;
        __int128 Aw = (__int128)A * (int64_t)std::pow(10, s - sa),
                 Bw = (__int128)B * (int64_t)std::pow(10, s - sb);

        ASSERT_EQ(dcbadd(&r, &a, &b, 0), 0);
        want = D(text(Aw + Bw, s).c_str());
        ASSERT_EQ(dcbcmp(&r, &want), 0) << S(a) << " + " << S(b) << " = " << S(r, 40);
        ASSERT_EQ(dcbadd(&r, &a, &b, 1), 0);
        want = D(text(Aw - Bw, s).c_str());
        ASSERT_EQ(dcbcmp(&r, &want), 0) << S(a) << " - " << S(b) << " = " << S(r, 40);

        ASSERT_EQ(dcbmul(&r, &a, &b), 0);
        want = D(text((__int128)A * B, sa + sb).c_str());
        ASSERT_EQ(dcbcmp(&r, &want), 0) << S(a) << " * " << S(b) << " = " << S(r, 40);

        // (A x B) / B gives back A exactly.
        dec_num p = r, q;
        ASSERT_EQ(dcbdiv(&q, &p, &b), 0);
        ASSERT_EQ(dcbcmp(&q, &a), 0) << S(p, 40) << " / " << S(b) << " = " << S(q, 40);
    }
}

TEST(Dec, PackedBcd)
{
    const uint8_t p[3] = {0x12, 0x34, 0x5C};
    dec_num d;
    ASSERT_EQ(bcddcb(p, 3, &d, 2), 0);
    EXPECT_EQ(S(d), "123.45");
    uint8_t out[3];
    ASSERT_EQ(dcbbcd(&(d = D("123.456")), out, 3, 2), 0);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{0x12, 0x34, 0x5C}));

    struct {
        std::vector<uint8_t> in;
        int F;
        const char *text;
    } reads[] = {
        {{0x00, 0x00, 0x0D}, 2, "0"}, // negative zero reads as zero
        {{0x00, 0x12, 0x3D}, 0, "-123"},
        {{0x00, 0x01, 0x2C}, 4, "0.0012"},
        {{0x00, 0x00, 0x5C}, 1, "0.5"},
        {{0x10, 0x00, 0x0C}, 0, "10000"},
        {{0x9C}, 0, "9"},
        {{0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x9C},
         10,
         "1234567890123456789.0123456789"},
    };
    for (auto &c : reads) {
        ASSERT_EQ(bcddcb(c.in.data(), (int)c.in.size(), &d, c.F), 0) << c.text;
        EXPECT_EQ(S(d, 40), c.text);
    }

    clrerr();
    const uint8_t badsign[2] = {0x12, 0x3F}, badnib[2] = {0x1A, 0x3C};
    EXPECT_EQ(bcddcb(badsign, 2, &d, 0), -1);
    EXPECT_EQ(bcddcb(badnib, 2, &d, 0), -1);
    EXPECT_EQ(errfirst(), 0) << "a bad nibble reports nothing";

    struct {
        const char *in;
        int B, F;
        std::vector<int> bytes;
    } writes[] = {
        {"-1.5", 2, 1, {0x01, 0x5D}},  {"0", 2, 0, {0x00, 0x0C}},           {"7", 3, 2, {0x00, 0x70, 0x0C}},
        {"0.009", 2, 2, {0x00, 0x0C}}, {"99.99", 3, 2, {0x09, 0x99, 0x9C}},
    };
    for (auto &c : writes) {
        uint8_t o[8];
        ASSERT_EQ(dcbbcd(&(d = D(c.in)), o, c.B, c.F), 0) << c.in;
        EXPECT_EQ(std::vector<int>(o, o + c.B), c.bytes) << c.in;
    }
    // Integer digits that do not fit are refused rather than cut off.
    uint8_t o[2] = {0xAA, 0xAA};
    EXPECT_EQ(dcbbcd(&(d = D("1000")), o, 2, 0), -E_OVERFLOW);
    EXPECT_EQ(o[0], 0xAA);

    // Write then read gives the value truncated to F digits.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 2000; ++i) {
        int F = (int)(rng() % 6);
        long long v = (long long)(rng() % 100000000) - 50000000;
        std::string t = std::to_string(v) + "e-" + std::to_string(F + 2);
        dec_num x = D(t.c_str()), y, cut = x;
        uint8_t b[8];
        ASSERT_EQ(dcbbcd(&x, b, 8, F), 0);
        ASSERT_EQ(bcddcb(b, 8, &y, F), 0);
        dcbcut(&cut, F);
        ASSERT_EQ(dcbcmp(&y, &cut), 0) << t << " F " << F;
    }
}

namespace {

#ifdef KVL_SANITIZED
constexpr int SCALE = 20; // instrumented builds run a share
#else
constexpr int SCALE = 1;
#endif

// A decimal whose digit string makes the short cuts likely: few digits,
// exponents near 1, long runs of 99 and 0 that make carries and trial
// quotients one too large.
dec_num random_near(std::mt19937_64 &rng)
{
    dec_num d = random_dec(rng);
    if (d.n == 0)
        return d;
    if (rng() % 2) {
        d.n = (uint8_t)(1 + rng() % 9);
        d.exp = (int16_t)((int)(rng() % 24) - 12);
        if (d.dig[d.n - 1] == 0)
            d.dig[d.n - 1] = 7;
        for (int i = d.n; i < DEC_DIGITS; ++i)
            d.dig[i] = 0;
    }
    return d;
}

// One result record and error number, compared as bytes.
struct outcome {
    int rc;
    int err;
    dec_num r;
    bool operator==(const outcome &o) const
    {
        return rc == o.rc && err == o.err && memcmp(&r, &o.r, sizeof r) == 0;
    }
};

template <typename F> outcome run_op(F op, const dec_num &a, const dec_num &b)
{
    dec_num r;
    memset(&r, 0x5A, sizeof r); // an overflow leaves the record alone
    seterr(0, "");
    int rc = op(&r, &a, &b);
    return {rc, rc < 0 ? errlast() : 0, r};
}

} // namespace

// Products and quotients on wide limbs against the base-100 digit forms,
// over millions of random operand pairs: same records, same errors.
TEST(Dec, WideProductsAndQuotientsMatchDigitForms)
{
    std::mt19937_64 rng(2026);
    const int N = 1500000 / SCALE;
    for (int i = 0; i < N; ++i) {
        dec_num a = i % 2 ? random_dec(rng) : random_near(rng);
        dec_num b = i % 3 ? random_dec(rng) : random_near(rng);
        outcome fm = run_op(dcbmul, a, b), rm = run_op(dcbmul_base100, a, b);
        ASSERT_TRUE(fm == rm) << S(a, 40) << " * " << S(b, 40) << " = " << S(fm.r, 40) << " want "
                              << S(rm.r, 40);
        outcome fd = run_op(dcbdiv, a, b), rd = run_op(dcbdiv_base100, a, b);
        ASSERT_TRUE(fd == rd) << S(a, 40) << " / " << S(b, 40) << " = " << S(fd.r, 40) << " want "
                              << S(rd.r, 40);
    }
    // Divisors with 99s after their first digit make the trial digit one
    // too large; all-99 dividends carry through every limb.
    const char *edge[] = {"1.9999999999999999999999999999999",
                          "9999999999999999999999999999999.9",
                          "1",
                          "0.01",
                          "99999999",
                          "100000001",
                          "1.00000000000000000000000000000001",
                          "5e-130",
                          "9e125",
                          "3"};
    for (const char *x : edge)
        for (const char *y : edge) {
            dec_num a = D(x), b = D(y);
            EXPECT_TRUE(run_op(dcbmul, a, b) == run_op(dcbmul_base100, a, b)) << x << " * " << y;
            EXPECT_TRUE(run_op(dcbdiv, a, b) == run_op(dcbdiv_base100, a, b)) << x << " / " << y;
        }
}

// The double of a decimal without text equals the one read back from its
// text, bit for bit, over millions of random values.
TEST(Dec, DoubleWithoutTextMatchesText)
{
    std::mt19937_64 rng(1815);
    const int N = 2500000 / SCALE;
    for (int i = 0; i < N; ++i) {
        dec_num d = i % 4 ? random_near(rng) : random_dec(rng);
        double fast = 7, ref = 7;
        int rf = dcbdbl(&fast, &d), rr = dcbdbl_text(&ref, &d);
        ASSERT_EQ(rf, rr) << S(d, 40);
        ASSERT_EQ(memcmp(&fast, &ref, sizeof fast), 0) << S(d, 40) << " " << fast << " want " << ref;
    }
    // Round-to-nearest-even boundaries and the edges of the short cut.
    const char *edge[] = {"9007199254740993",
                          "9007199254740992",
                          "9007199254740991e22",
                          "0.1",
                          "1e22",
                          "1e23",
                          "1e-22",
                          "1e-23",
                          "123456789012345.67e10",
                          "-2.5",
                          "4.35",
                          "9.9e125",
                          "1e-130"};
    for (const char *x : edge) {
        dec_num d = D(x);
        double fast = 0, ref = 0;
        EXPECT_EQ(dcbdbl(&fast, &d), dcbdbl_text(&ref, &d)) << x;
        EXPECT_EQ(memcmp(&fast, &ref, sizeof fast), 0) << x;
    }
}

namespace {

// A whole number of 1 to 19 decimal digits, or a fraction or a zero now
// and then, so that both paths of an addition meet.
dec_num random_whole(std::mt19937_64 &rng)
{
    int r = (int)(rng() % 20);
    if (r == 0)
        return random_dec(rng);
    if (r == 1)
        return D("0");
    int64_t m = (int64_t)(rng() % 1000000000000000000ull);
    for (int cut = (int)(rng() % 19); cut > 0; --cut)
        m /= 10;
    if (rng() % 4 == 0) // trailing zero digits
        m = m / 1000 * 1000;
    if (rng() % 8 == 0)
        m = 999999999999999999LL - (int64_t)(rng() % 3);
    char t[32];
    snprintf(t, sizeof t, "%s%lld", rng() % 2 ? "-" : "", (long long)m);
    return D(t);
}

int add_op(dec_num *r, const dec_num *a, const dec_num *b) { return dcbadd(r, a, b, 0); }
int sub_op(dec_num *r, const dec_num *a, const dec_num *b) { return dcbadd(r, a, b, 1); }
int add_dig(dec_num *r, const dec_num *a, const dec_num *b) { return dcbadd_digits(r, a, b, 0); }
int sub_dig(dec_num *r, const dec_num *a, const dec_num *b) { return dcbadd_digits(r, a, b, 1); }

} // namespace

// Sums and differences of whole numbers through 64 bits against the
// digit-wise path: same records (all 20 bytes), same errors; also with the
// result in place of an operand.  Integers to decimals likewise.
TEST(Dec, WholeSumsMatchDigitForms)
{
    std::mt19937_64 rng(1703);
    const int N = 2000000 / SCALE;
    for (int i = 0; i < N; ++i) {
        dec_num a = random_whole(rng), b = i % 5 ? random_whole(rng) : random_dec(rng);
        outcome fa = run_op(add_op, a, b), ra = run_op(add_dig, a, b);
        ASSERT_TRUE(fa == ra) << S(a, 40) << " + " << S(b, 40) << " = " << S(fa.r, 40) << " want "
                              << S(ra.r, 40);
        outcome fs = run_op(sub_op, a, b), rs = run_op(sub_dig, a, b);
        ASSERT_TRUE(fs == rs) << S(a, 40) << " - " << S(b, 40) << " = " << S(fs.r, 40) << " want "
                              << S(rs.r, 40);
        dec_num in = a;
        ASSERT_EQ(dcbadd(&in, &in, &b, 0), fa.rc);
        if (fa.rc == 0) {
            ASSERT_EQ(memcmp(&in, &fa.r, sizeof in), 0);
        }
    }
    const char *edge[] = {"999999999999999999",
                          "-999999999999999999",
                          "1000000000000000000",
                          "1",
                          "-1",
                          "100",
                          "99",
                          "0",
                          "0.5",
                          "-100000000000000000"};
    for (const char *x : edge)
        for (const char *y : edge) {
            dec_num a = D(x), b = D(y);
            EXPECT_TRUE(run_op(add_op, a, b) == run_op(add_dig, a, b)) << x << " + " << y;
            EXPECT_TRUE(run_op(sub_op, a, b) == run_op(sub_dig, a, b)) << x << " - " << y;
        }
    const int32_t ints[] = {0, 1, -1, 100, -100, 99, 2147483647, -2147483647 - 1, 1000000, 10101};
    for (int i = 0; i < N; ++i) {
        int32_t v = i < 10 ? ints[i] : (int32_t)rng();
        if (i % 3 == 0)
            v /= (int32_t)(1 + rng() % 100000);
        dec_num f, g;
        memset(&f, 0x5A, sizeof f);
        memset(&g, 0x5A, sizeof g);
        ASSERT_EQ(lngdcb(&f, v), lngdcb_digits(&g, v));
        ASSERT_EQ(memcmp(&f, &g, sizeof f), 0) << v;
    }
}

namespace {

// The whole value the digit-wise way: the first exp base-100 digits (zeros
// from n on), for a non-zero whole number below 10^18.
bool whole_ref(const dec_num *d, int64_t *v)
{
    if (d->n == 0 || d->exp < d->n || d->exp > 9 || d->dig[0] == 0)
        return false;
    int64_t m = 0;
    for (int i = 0; i < d->exp; ++i) {
        int g = i < d->n ? d->dig[i] : 0;
        if (g > 99)
            return false;
        m = m * 100 + g;
    }
    *v = d->sign ? m : -m;
    return true;
}

// A 64-bit value of 1 to 19 decimal digits, often at a power of ten or next
// to one, with trailing zeros now and then.
int64_t random_int64(std::mt19937_64 &rng)
{
    static const int64_t edge[] = {0, 1, 99, 100, 101, 9999, 10000, 99999999, 100000000, 999999999999999999,
                                   1000000000000000000, INT64_MAX, INT64_MAX - 1, 2147483647, 2147483648};
    int64_t m;
    switch (rng() % 4) {
    case 0: m = edge[rng() % (sizeof edge / sizeof edge[0])]; break;
    case 1: {
        int64_t p = 1;
        for (int k = (int)(rng() % 19); k > 0; --k)
            p *= 10;
        m = p + (int64_t)(rng() % 3) - 1;
        break;
    }
    default: m = (int64_t)(rng() >> 1);
    }
    for (int cut = (int)(rng() % 19); cut > 0 && rng() % 2; --cut)
        m /= 10;
    if (rng() % 5 == 0)
        m = m / 10000 * 10000;
    return rng() % 2 ? -m : m;
}

} // namespace

// The whole-number form against the digit-wise forms: every 64-bit value
// written by wholedcb is, byte for byte, the record parsing its text
// gives; dcbwhole reads back what it wrote below 10^18 and agrees with the
// digit-by-digit reading on any record, damaged or not normalised ones
// included.
TEST(Dec, WholeFormMatchesDigitForms)
{
    std::mt19937_64 rng(1118);
    const int N = 2000000 / SCALE;
    for (int i = 0; i < N; ++i) {
        int64_t v = random_int64(rng);
        dec_num f, g;
        memset(&f, 0x5A, sizeof f);
        wholedcb(&f, v);
        ASSERT_EQ(strdcb(&g, std::to_string(v).c_str()), 0);
        ASSERT_EQ(memcmp(&f, &g, sizeof f), 0) << v << " gives " << S(f, 40);
        int64_t back = 7;
        bool small = v != 0 && v > -1000000000000000000 && v < 1000000000000000000;
        ASSERT_EQ(dcbwhole(&f, &back), small) << v;
        if (small) {
            ASSERT_EQ(back, v);
        }
    }
    // Records of every shape: random decimals, then whole numbers with a
    // digit byte damaged, digits left behind the count, or zero digits at
    // the end that normalising would drop.
    for (int i = 0; i < N; ++i) {
        dec_num d = i % 2 ? random_dec(rng) : D(std::to_string(random_int64(rng)).c_str());
        switch (rng() % 6) {
        case 0: d.dig[rng() % 16] = (uint8_t)(rng() % 256); break;
        case 1: d.dig[rng() % 16] = (uint8_t)(100 + rng() % 156); break;
        case 2:
            if (d.n > 0 && d.n < d.exp)
                ++d.n; // a trailing zero digit inside the count
            break;
        case 3: d.exp = (int16_t)(d.exp + (int)(rng() % 3) - 1); break;
        default: break;
        }
        int64_t a = 7, b = 7;
        bool fa = dcbwhole(&d, &a), fb = whole_ref(&d, &b);
        ASSERT_EQ(fa, fb) << S(d, 40) << " n " << (int)d.n << " exp " << d.exp;
        if (fa) {
            ASSERT_EQ(a, b) << S(d, 40);
        }
    }
    // The sum of two of the largest stays exact and is written as parsing
    // writes it; the most negative 64-bit value has no whole form.
    dec_num big = D("999999999999999999"), r;
    ASSERT_EQ(dcbadd(&r, &big, &big, 0), 0);
    EXPECT_EQ(S(r, 40), "1999999999999999998");
    dec_num lim = D("-9223372036854775807"), w;
    wholedcb(&w, -INT64_MAX);
    EXPECT_TRUE(memcmp(&w, &lim, sizeof w) == 0);
    int64_t x;
    EXPECT_FALSE(dcbwhole(&lim, &x));
    EXPECT_FALSE(dcbwhole(&dcb_zero, &x));
}

// A step of a record in place against dcbadd of the two records: the same
// bytes and the sum, whether the record was written by the whole-number
// form, stored some other way (digit bytes left behind its count among
// them) or changed behind the remembered copy.
TEST(Dec, StepInPlaceMatchesAddition)
{
    std::mt19937_64 rng(1119);
    const int N = 1000000 / SCALE;
    alignas(8) uint8_t area[4][sizeof(dec_num)] = {};
    for (int i = 0; i < N; ++i) {
        uint8_t *a = area[rng() % 4];
        int64_t v = random_int64(rng) / (int64_t)(1 + rng() % 1000);
        switch (rng() % 4) {
        case 0: { // stored as it stands, maybe with a byte behind the count
            dec_num d = D(std::to_string(v).c_str());
            if (rng() % 3 == 0 && d.n < DEC_DIGITS)
                d.dig[d.n + rng() % (DEC_DIGITS - d.n)] = (uint8_t)(1 + rng() % 99);
            memcpy(a, &d, sizeof d);
            break;
        }
        case 1: // the last digit changed behind the remembered copy
            if (a[3] > 0)
                a[3 + a[3]] = (uint8_t)(1 + rng() % 99);
            break;
        default: wholedcb_at(a, v); break;
        }
        int64_t s = rng() % 3 ? (int64_t)(rng() % 201) - 100 : random_int64(rng);
        dec_num step, cur, want;
        wholedcb(&step, s);
        memcpy(&cur, a, sizeof cur);
        int64_t x, sum = 7;
        if (!dcbwhole(&step, &s))
            continue; // steps always have the whole-number form
        bool whole = dcbwhole(&cur, &x);
        ASSERT_EQ(dcbstep_at(a, s, &sum), whole) << S(cur, 40) << " + " << s;
        if (!whole)
            continue;
        ASSERT_EQ(dcbadd(&want, &cur, &step, 0), 0);
        ASSERT_EQ(memcmp(a, &want, sizeof want), 0) << S(cur, 40) << " + " << s << " = " << S(want, 40);
        ASSERT_EQ(sum, x + s);
    }
}
