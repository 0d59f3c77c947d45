/*
 * Checks how a typed value record is stored in a field, packed for transfer, converted between
 * kinds and turned into text. Most tests fill a record with a set_ helper, store it with st_val or
 * pk_val, compare the bytes in hex, then read it back with ld_val or upk_val. Conversions work in
 * place, so a record passed as the source may come back with another kind. Failures are negative
 * error numbers, and errname_s tells which function recorded one; the fixture clears that record
 * before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// A value record that gives its string's pool back at the end.
struct V : val_rec {
    // Starting from an empty record leaves the string pointer null, so the destructor can tell
    // whether a pool was ever obtained.
    V() : val_rec{} {}
    // A copy would hold the same string pointer, and both destructors would give its pool back.
    V(const V &) = delete;
    ~V()
    {
        // The pointer is tested rather than the kind, because a record that once held a string
        // keeps its pool after becoming a number.
        if (text)
            wvarstr_freepool(text);
    }
};

void set_int(val_rec &v, int32_t x)
{
    v.integer = x;
    v.kind = K_INT;
}
void set_dbl(val_rec &v, double x)
{
    v.real = x;
    v.kind = K_DBL;
}
void set_date(val_rec &v, day_num d)
{
    v.date = d;
    v.kind = K_DATE;
}
void set_dec(val_rec &v, const char *t)
{
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with the
    // record's former kind.
    ASSERT_EQ(strdcb(&v.decimal, t), 0) << t;
    v.kind = K_DEC;
}
void set_str(val_rec &v, const std::u16string &s)
{
    // The string buffer has to exist before the copy. No length is passed on, so the text ends at
    // its first zero character.
    ASSERT_EQ(val_needtext(&v), 0);
    ASSERT_EQ(wvarstr_cpy(v.text, s.c_str()), 0);
    v.kind = K_STR;
}
void set_str8(val_rec &v, const std::string &s) { set_str(v, std::u16string(s.begin(), s.end())); }
// Takes the stored length instead of stopping at a zero, so a wrong length shows up in the
// comparison.
std::u16string str(const val_rec &v) { return std::u16string(v.text->text, size_t(v.text->length)); }
std::string str8(const val_rec &v)
{
    std::string r;
    for (char16_t c : str(v))
        r += static_cast<char>(c);
    return r;
}
std::string dectext(const dec_num &d)
{
    char buf[64];
    EXPECT_EQ(dcbstr(&d, buf, 37), 0);
    return buf;
}
std::string hex(const uint8_t *p, int n)
{
    std::string r;
    char b[4];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        r += b;
    }
    return r;
}
std::string errname_s()
{
    char buf[256];
    return errname(buf);
}

struct Val : ::testing::Test {
    void SetUp() override
    {
        // Without this, errname_s could report a failure left behind by an earlier test.
        clrerr();
        dcbinit();
    }
};

} // namespace

TEST_F(Val, KindTables)
{
    // The parameter means something different for each kind. For 370 the size is p + 1, for 378 it
    // is 2p + 2, and for 380 and 381 it is 1024 doubled p times. For 308, p is 16 times the bytes
    // plus the fraction digits, so 50 gives 3 bytes, but going back from size 3 gives 48 because
    // the fraction digits are not in the size.
    struct {
        int kind, p, size, parm;
    } cases[] = {
        {300, 0, 1, 0},    {301, 0, 2, 0},           {302, 0, 4, 0}, {303, 0, 20, 0},   {303, 17, 17, 17},
        {304, 0, 4, 0},    {305, 0, 8, 0},           {306, 5, 5, 5}, {307, 0, 4, 0},    {307, 3, 3, 3},
        {307, 4, 4, 0},    {308, 3 * 16 + 2, 3, 48}, {370, 5, 6, 5}, {378, 10, 22, 10}, {380, 0, 1024, 0},
        {381, 1, 2048, 1}, {381, 2, 4096, 2},
    };
    for (auto &c : cases) {
        EXPECT_EQ(typsize(c.kind, c.p), c.size) << c.kind << "/" << c.p;
        EXPECT_EQ(typparm(c.kind, c.size), c.parm) << c.kind << "/" << c.size;
    }
    EXPECT_EQ(typsize(309, 0), 0);
    EXPECT_EQ(typsize(0, 0), 0);
    EXPECT_EQ(typparm(381, 1024), 0);
    // The size is rounded up to the next class: 1024 still fits class 0, one byte more needs class
    // 1.
    EXPECT_EQ(typparm(381, 1025), 1);
    EXPECT_EQ(typparm(380, 100), 0);

    // Storage kinds collapse into the few kinds used for computing: the small integers become 302,
    // singles become 305, packed decimals 303 and the text kinds 381. A kind of 0 passes through
    // without an error.
    struct {
        int kind, comp;
    } conv[] = {
        {0, 0},     {300, 302}, {301, 302}, {302, 302}, {303, 303}, {304, 305}, {305, 305},
        {306, 381}, {307, 307}, {308, 303}, {370, 381}, {378, 381}, {380, 380}, {381, 381},
    };
    for (auto &c : conv)
        EXPECT_EQ(typconv(c.kind), c.comp) << c.kind;
    EXPECT_EQ(typconv(309), -26);
    EXPECT_EQ(errname_s(), "typconv");
}

TEST_F(Val, Limits)
{
    V v;
    ASSERT_EQ(maxval(&v, 300), 0);
    EXPECT_EQ(v.kind, K_INT);
    EXPECT_EQ(v.integer, 255);
    ASSERT_EQ(minval(&v, 301), 0);
    EXPECT_EQ(v.integer, -32768);
    ASSERT_EQ(minval(&v, 302), 0);
    EXPECT_EQ(v.integer, INT32_MIN);
    ASSERT_EQ(maxval(&v, 304), 0);
    EXPECT_EQ(v.real, 3.4028234663852886E38);
    ASSERT_EQ(minval(&v, 305), 0);
    EXPECT_EQ(v.real, -9.99999999E79);
    ASSERT_EQ(maxval(&v, 303), 0);
    EXPECT_EQ(v.kind, K_DEC);
    EXPECT_EQ(dectext(v.decimal), "9.99999999e79");
    ASSERT_EQ(minval(&v, 308), 0);
    EXPECT_EQ(dectext(v.decimal), "-" + std::string(31, '9'));
    ASSERT_EQ(maxval(&v, 307), 0);
    // Day 1 is 1 January 1600. Twenty-one cycles of 400 years, at 146097 days each, make 3068037,
    // which is 31 December 9999.
    EXPECT_EQ(v.date, 3068037);
    ASSERT_EQ(maxval(&v, 378), 0);
    EXPECT_EQ(v.kind, K_STR);
    // The highest string is 255 times the highest character code, and the lowest is the empty
    // string.
    EXPECT_EQ(str(v), std::u16string(255, u'\xFFFF'));
    ASSERT_EQ(minval(&v, 306), 0);
    EXPECT_EQ(str(v), u"");

    EXPECT_EQ(maxval(&v, 380), -10);
    EXPECT_EQ(errname_s(), "maxval");
    clrerr();
    EXPECT_EQ(minval(&v, 999), -26);
    EXPECT_EQ(errname_s(), "minval");
}

TEST_F(Val, IntegerFields)
{
    // Bytes are stored high-order first, so -2 in two bytes is FF FE. Kind 300 is unsigned and
    // takes 0 to 255. A null byte text marks a value that must be refused with -13, and there is
    // nothing to read back.
    struct {
        int kind;
        int32_t x;
        int rc;
        const char *bytes;
    } cases[] = {
        {300, 255, 0, "FF"},         {300, 0, 0, "00"},           {300, 256, -13, nullptr},
        {300, -1, -13, nullptr},     {301, -2, 0, "FF FE"},       {301, 32767, 0, "7F FF"},
        {301, -32769, -13, nullptr}, {302, -2, 0, "FF FF FF FE"}, {302, 0x01020304, 0, "01 02 03 04"},
    };
    for (auto &c : cases) {
        V v;
        set_int(v, c.x);
        uint8_t out[8] = {};
        EXPECT_EQ(st_val(out, c.kind, 0, &v, 0), c.rc) << c.kind << " " << c.x;
        if (!c.bytes)
            continue;
        EXPECT_EQ(hex(out, typsize(c.kind, 0)), c.bytes);
        V back;
        ASSERT_EQ(ld_val(&back, out, c.kind, 0, 0), 0);
        EXPECT_EQ(back.kind, K_INT);
        EXPECT_EQ(back.integer, c.x);
    }
    // Stored into an integer field, a decimal keeps its integer part and the
    // caller's record is converted in place.
    V d;
    set_dec(d, "12.7");
    uint8_t out[4];
    ASSERT_EQ(st_val(out, 302, 0, &d, 0), 0);
    EXPECT_EQ(d.kind, K_INT);
    EXPECT_EQ(d.integer, 12);
    // A string or a date into a numeric field is refused.
    V s;
    set_str8(s, "12");
    // st_val does not parse a string for a numeric field, even one that holds digits; rsconv is
    // the call that does this.
    EXPECT_EQ(st_val(out, 302, 0, &s, 0), -10);
    V dt;
    set_date(dt, 5);
    EXPECT_EQ(st_val(out, 303, 17, &dt, 0), -10);
}

// A stored decimal whose digit bytes go above 99 is refused with error 50
// (a damaged record or a peer's bad value), positive or complemented
// negative; a field in range reads back.
TEST_F(Val, DecimalFieldDigitsAbove99)
{
    // The lead byte is followed by digits in base 100, so C1 63 05 reads as 99 and 05, or 99.05. A
    // byte of C8 would be the digit 200. The lead byte 3E, which is C1 with its bits inverted,
    // marks the negative case.
    struct {
        const char *what;
        std::vector<uint8_t> field;
        int want;
    } cases[] = {
        {"digit 200", {0xC1, 0xC8, 0x05}, -50},
        {"negative, stored digit 100", {0x3E, 0x64}, -50},
        {"digits 99 and 5", {0xC1, 0x63, 0x05}, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The rest of the 17-byte field is zero, so the bytes given in the case alone decide the
        // outcome.
        std::vector<uint8_t> in(17, 0);
        std::copy(c.field.begin(), c.field.end(), in.begin());
        V back;
        clrerr();
        EXPECT_EQ(ld_val(&back, in.data(), 303, 17, 0), c.want);
        if (c.want == 0) {
            V want;
            set_dec(want, "99.05");
            EXPECT_EQ(back.kind, K_DEC);
            EXPECT_EQ(dcbcmp(&back.decimal, &want.decimal), 0);
        }
    }
}

TEST_F(Val, FloatFields)
{
    uint8_t out[8];
    V v;
    // This is the largest finite single. It must be accepted with either sign, while 3.5E38 is
    // above it and must be refused rather than stored as infinity.
    set_dbl(v, 3.4028234663852886E38);
    EXPECT_EQ(st_val(out, 304, 0, &v, 0), 0);
    set_dbl(v, -3.4028234663852886E38);
    EXPECT_EQ(st_val(out, 304, 0, &v, 0), 0);
    set_dbl(v, 3.5E38);
    EXPECT_EQ(st_val(out, 304, 0, &v, 0), -13);

    // A single loads as the double read back from its 6-digit text.
    for (double x : {0.1, 1.1, 123456.7, -2.5E-7, 1E30}) {
        set_dbl(v, x);
        ASSERT_EQ(st_val(out, 304, 0, &v, 0), 0);
        V back;
        ASSERT_EQ(ld_val(&back, out, 304, 0, 0), 0);
        char buf[32];
        // The expected value is built by the same route. The single nearest 0.1 is about
        // 0.10000000149; six digits print it as 0.1, which reads back as the double 0.1. Plain
        // widening would keep the extra digits and fail the exact comparison below.
        snprintf(buf, sizeof buf, "%.6g", double(float(x)));
        EXPECT_EQ(back.real, strtod(buf, nullptr)) << x;
    }
    set_dbl(v, 0.1);
    st_val(out, 304, 0, &v, 0);
    V back;
    ld_val(&back, out, 304, 0, 0);
    EXPECT_EQ(back.real, 0.1);

    set_int(v, 7);
    ASSERT_EQ(st_val(out, 305, 0, &v, 0), 0);
    EXPECT_EQ(v.kind, K_DBL);
    ASSERT_EQ(ld_val(&back, out, 305, 0, 0), 0);
    EXPECT_EQ(back.real, 7.0);
}

TEST_F(Val, EightBitStringFields)
{
    V v;
    set_str8(v, "AB");
    uint8_t out[8];
    // The EE filling shows where writing stops. Kind 306 pads with zeros and has no terminator
    // when the text fills it; kind 370 takes one byte more for a terminating zero.
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(st_val(out, 306, 5, &v, 0), 0);
    EXPECT_EQ(hex(out, 6), "41 42 00 00 00 EE");
    set_str8(v, "ABCDEFG");
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(st_val(out, 306, 5, &v, 0), 0);
    EXPECT_EQ(hex(out, 6), "41 42 43 44 45 EE");
    V back;
    ASSERT_EQ(ld_val(&back, out, 306, 5, 0), 0);
    EXPECT_EQ(str8(back), "ABCDE");
    ASSERT_EQ(st_val(out, 370, 5, &v, 0), 0);
    EXPECT_EQ(hex(out, 7), "41 42 43 44 45 00 EE");
    ASSERT_EQ(ld_val(&back, out, 370, 5, 0), 0);
    EXPECT_EQ(str8(back), "ABCDE");

    // Only the low 8 bits of a character are kept.
    set_str(v, u"\x20AC"
               u"x");
    ASSERT_EQ(st_val(out, 306, 2, &v, 0), 0);
    EXPECT_EQ(hex(out, 2), "AC 78");

    // A date goes in as its eight-digit text; a number is refused.
    V d;
    set_date(d, 154923); // 29 February 2024
    uint8_t eight[8];
    // Eight characters fill the array completely with no terminator, so the comparison passes the
    // length explicitly.
    ASSERT_EQ(st_val(eight, 306, 8, &d, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(eight), 8), "20240229");
    EXPECT_EQ(d.kind, K_STR);
    V n;
    set_int(n, 1);
    EXPECT_EQ(st_val(out, 306, 5, &n, 0), -10);
}

TEST_F(Val, WideStringFields)
{
    V v;
    // The literal is split because the C would otherwise be read as one more hex digit of the
    // escape.
    set_str(v, u"A\x20AC"
               u"C");
    uint8_t out[16];
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(st_val(out, 378, 2, &v, 0), 0);
    // Two characters, the 0x0000 pair, then the rest left as it was.
    EXPECT_EQ(hex(out, 8), "00 41 20 AC 00 00 EE EE");
    V back;
    ASSERT_EQ(ld_val(&back, out, 378, 2, 0), 0);
    EXPECT_EQ(str(back), u"A\x20AC");
    V n;
    set_int(n, 1);
    EXPECT_EQ(st_val(out, 378, 2, &n, 0), -10);
    EXPECT_EQ(errname_s(), "st_val");

    // A 381 field keeps (size - 4) / 2 - 1 characters.
    std::vector<uint8_t> field(1024, 0xEE);
    set_str(v, std::u16string(600, u'x'));
    ASSERT_EQ(st_val(field.data(), 381, 0, &v, 0), 0);
    EXPECT_EQ(hex(field.data(), 4), "00 00 03 FA"); // 2 * 509
    EXPECT_EQ(field[4 + 2 * 509], 0);
    EXPECT_EQ(field[5 + 2 * 509], 0);
    ASSERT_EQ(ld_val(&back, field.data(), 381, 0, 0), 0);
    EXPECT_EQ(str(back), std::u16string(509, u'x'));

    // With the UTF-8 flag: the byte count, then the bytes; encoding stops
    // before a character that would not fit.
    set_str(v, std::u16string(400, u'\x20AC'));
    // The UTF-8 form reserves no terminator, so all 1020 bytes after the count are usable, against
    // 1018 bytes of characters in the wide form.
    ASSERT_EQ(st_val(field.data(), 381, 0, &v, 1), 0);
    EXPECT_EQ(hex(field.data(), 4), "00 00 03 FC"); // 340 characters of 3 bytes
    ASSERT_EQ(ld_val(&back, field.data(), 381, 0, 1), 0);
    EXPECT_EQ(str(back), std::u16string(340, u'\x20AC'));

    // A bad lead byte in a stored UTF-8 text is error 50.
    uint8_t bad[8] = {0, 0, 0, 2, 0x41, 0x80};
    clrerr();
    EXPECT_EQ(ld_val(&back, bad, 381, 0, 1), -50);
}

TEST_F(Val, DateAndDecimalFields)
{
    V d;
    set_date(d, 0x012345);
    uint8_t out[24];
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(st_val(out, 307, 3, &d, 0), 0);
    EXPECT_EQ(hex(out, 4), "01 23 45 EE");
    V back;
    ASSERT_EQ(ld_val(&back, out, 307, 3, 0), 0);
    EXPECT_EQ(back.kind, K_DATE);
    EXPECT_EQ(back.date, 0x012345);
    // Parameters 0 and 4 name the same four-byte layout, which is the three-byte form with a zero
    // byte in front.
    for (int p : {0, 4}) {
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(st_val(out, 307, p, &d, 0), 0);
        EXPECT_EQ(hex(out, 5), "00 01 23 45 EE");
    }
    // A string is read as a date; another kind is refused.
    V s;
    set_str8(s, "20240229");
    ASSERT_EQ(st_val(out, 307, 0, &s, 0), 0);
    EXPECT_EQ(s.kind, K_DATE);
    EXPECT_EQ(s.date, 154923);
    V n;
    set_int(n, 3);
    EXPECT_EQ(st_val(out, 307, 0, &n, 0), -10);

    V x;
    set_dec(x, "-12.34");
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(st_val(out, 303, 17, &x, 0), 0);
    EXPECT_EQ(out[17], 0xEE);
    ASSERT_EQ(ld_val(&back, out, 303, 17, 0), 0);
    EXPECT_EQ(dectext(back.decimal), "-12.34");
    // Parameter 0 selects the 20-byte layout, with separate sign and count fields ahead of the
    // base-100 digits: 12.34 needs two digits, 12 and 34. The guard byte at 20 must survive.
    ASSERT_EQ(st_val(out, 303, 0, &x, 0), 0);
    EXPECT_EQ(out[2], 0); // sign
    EXPECT_EQ(out[3], 2); // count
    EXPECT_EQ(out[4], 12);
    EXPECT_EQ(out[5], 34);
    EXPECT_EQ(out[20], 0xEE);
    ASSERT_EQ(ld_val(&back, out, 303, 0, 0), 0);
    EXPECT_EQ(dectext(back.decimal), "-12.34");

    // Packed BCD, 3 bytes with 2 fraction digits.
    set_dec(x, "123.456");
    // Three bytes hold five decimal digits and a closing sign half-byte, C for this positive
    // number. With two fraction digits 123.456 becomes 12345, so the last 6 is dropped, not
    // rounded.
    ASSERT_EQ(st_val(out, 308, 3 * 16 + 2, &x, 0), 0);
    EXPECT_EQ(hex(out, 3), "12 34 5C");
    ASSERT_EQ(ld_val(&back, out, 308, 3 * 16 + 2, 0), 0);
    EXPECT_EQ(dectext(back.decimal), "123.45");
    // The half-byte A is not a decimal digit, so the load must fail.
    uint8_t badbcd[3] = {0x1A, 0x34, 0x5C};
    clrerr();
    EXPECT_EQ(ld_val(&back, badbcd, 308, 3 * 16 + 2, 0), -1);
}

TEST_F(Val, PackedForms)
{
    // A packed value starts with its kind less 256 in one byte, so 302 gives 2E, and its parameter
    // in the next. The stored field follows, which makes an integer 2 + 4 = 6 bytes and a 17-byte
    // decimal 19. For a short string the parameter is the character count.
    uint8_t buf[40];
    V v;
    set_int(v, 1);
    ASSERT_EQ(pk_val(buf, sizeof buf, &v, 0), 6);
    EXPECT_EQ(hex(buf, 6), "2E 00 00 00 00 01");
    set_date(v, 1);
    ASSERT_EQ(pk_val(buf, sizeof buf, &v, 0), 5);
    EXPECT_EQ(hex(buf, 5), "33 03 00 00 01");
    set_dbl(v, 2.5);
    EXPECT_EQ(pk_val(buf, sizeof buf, &v, 0), 10);
    EXPECT_EQ(hex(buf, 2), "31 00");
    set_dec(v, "1");
    ASSERT_EQ(pk_val(buf, sizeof buf, &v, 0), 19);
    EXPECT_EQ(hex(buf, 4), "2F 11 C1 01");
    set_str(v, u"AB");
    ASSERT_EQ(pk_val(buf, sizeof buf, &v, 0), 8);
    EXPECT_EQ(hex(buf, 8), "7A 02 00 41 00 42 00 00");

    // A zero character ends a string early; the rest of its form is cleared.
    set_str(v, u"ABXCD");
    // The zero is written straight into the text, because set_str would have ended the copy there
    // and shortened the length. The count byte stays 5 and the size 2 + 2 * 5 + 2 = 14.
    v.text->text[2] = 0;
    memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(pk_val(buf, sizeof buf, &v, 0), 14);
    EXPECT_EQ(hex(buf, 15), "7A 05 00 41 00 42 00 00 00 00 00 00 00 00 EE");
    set_str(v, u"AB");

    // Too small: 0 and nothing written.
    memset(buf, 0xEE, sizeof buf);
    // AB needs 8 bytes. The check has to come before the first write, so the guard byte is still
    // there after the refusal.
    EXPECT_EQ(pk_val(buf, 7, &v, 0), 0);
    EXPECT_EQ(buf[0], 0xEE);
    set_int(v, 1);
    EXPECT_EQ(pk_val(buf, 5, &v, 0), 0);
    EXPECT_EQ(buf[0], 0xEE);

    // Every packed value unpacks to the same value; upk_val gives the size
    // of the stored form, pk_len the whole size.
    struct {
        // The size leaves out the two leading bytes of kind and parameter, which pk_val and pk_len
        // include and upk_val does not.
        void (*make)(val_rec &);
        int size;
    } kinds[] = {
        {[](val_rec &x) { set_int(x, -123456); }, 4},
        {[](val_rec &x) { set_dbl(x, -0.125); }, 8},
        {[](val_rec &x) { set_date(x, 154923); }, 3},
        {[](val_rec &x) { set_dec(x, "-98765.4321"); }, 17},
        {[](val_rec &x) { set_str(x, u"h\x00E9llo"); }, 12},
    };
    for (auto &k : kinds) {
        V a, b;
        k.make(a);
        int n = pk_val(buf, sizeof buf, &a, 0);
        ASSERT_EQ(n, k.size + 2);
        EXPECT_EQ(pk_len(buf), n);
        ASSERT_EQ(upk_val(&b, buf, 0), k.size);
        ASSERT_EQ(b.kind, a.kind);
        switch (a.kind) {
        case K_INT: EXPECT_EQ(b.integer, a.integer); break;
        case K_DBL: EXPECT_EQ(b.real, a.real); break;
        case K_DATE: EXPECT_EQ(b.date, a.date); break;
        case K_DEC: EXPECT_EQ(dcbcmp(&a.decimal, &b.decimal), 0); break;
        case K_STR: EXPECT_EQ(str(a), str(b)); break;
        }
        V c;
        // upk_valn reads the same bytes but answers 0 for success instead of a size.
        EXPECT_EQ(upk_valn(&c, buf), 0);
        EXPECT_EQ(c.kind, a.kind);
    }
    V bad;
    // A fresh record has no kind, so there is no form to pack it in.
    EXPECT_EQ(pk_val(buf, sizeof buf, &bad, 0), -10);
}

TEST_F(Val, PackedLongStringsAndBlocks)
{
    std::vector<uint8_t> buf(5000);
    V v, back;

    set_str(v, std::u16string(254, u'a'));
    // 254 characters are the longest short form: two leading bytes, 508 of text and two of
    // terminator, 512 together.
    ASSERT_EQ(pk_val(buf.data(), int(buf.size()), &v, 0), 2 * 254 + 4);
    EXPECT_EQ(buf[0], 0x7A);
    EXPECT_EQ(buf[1], 254);

    // 255 characters: kind 381, class 0; padded to the whole class.
    memset(buf.data(), 0xEE, buf.size());
    set_str(v, std::u16string(255, u'a'));
    // From 255 characters on, the second byte is a size class instead of a count, and the whole
    // class is sent: 2 + 1024 bytes. The four-byte length that follows counts bytes, 01FE being
    // 510.
    ASSERT_EQ(pk_val(buf.data(), int(buf.size()), &v, 0), 1026);
    EXPECT_EQ(hex(buf.data(), 6), "7D 00 00 00 01 FE");
    for (int i = 6 + 2 * 255; i < 1026; i++)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[1026], 0xEE);
    EXPECT_EQ(pk_len(buf.data()), 1026);
    ASSERT_EQ(upk_val(&back, buf.data(), 0), 1024);
    EXPECT_EQ(str(back), std::u16string(255, u'a'));
    EXPECT_EQ(pk_val(buf.data(), 1025, &v, 0), 0);

    // 600 and 1023 characters: class 0 still, so the first 509 are kept;
    // 1024 is class 1 (2048 bytes).
    set_str(v, std::u16string(600, u'b'));
    ASSERT_EQ(pk_val(buf.data(), int(buf.size()), &v, 0), 1026);
    ASSERT_EQ(upk_val(&back, buf.data(), 0), 1024);
    EXPECT_EQ(back.text->length, 509);
    set_str(v, std::u16string(1023, u'b'));
    ASSERT_EQ(pk_val(buf.data(), int(buf.size()), &v, 0), 1026);
    set_str(v, std::u16string(1024, u'b'));
    ASSERT_EQ(pk_val(buf.data(), int(buf.size()), &v, 0), 2050);
    EXPECT_EQ(buf[1], 1);
    ASSERT_EQ(upk_val(&back, buf.data(), 0), 2048);
    // The class 1 field holds (2048 - 4) / 2 - 1 = 1021 characters, so three of the 1024 are lost.
    EXPECT_EQ(back.text->length, 1021);

    // With the UTF-8 flag: 6 + the byte count, and upk_val gives count + 4.
    set_str(v, std::u16string(300, u'\x00E9'));
    // Each character takes two bytes in UTF-8, giving 600. The 6 covers kind, class and the
    // four-byte length; no padding is sent, so 605 bytes of room is one too few.
    ASSERT_EQ(pk_val(buf.data(), int(buf.size()), &v, 1), 6 + 600);
    EXPECT_EQ(pk_val(buf.data(), 605, &v, 1), 0);
    ASSERT_EQ(upk_val(&back, buf.data(), 1), 604);
    EXPECT_EQ(str(back), std::u16string(300, u'\x00E9'));
    // 400 three-byte characters: only what fits in the 1020 bytes of the class.
    set_str(v, std::u16string(400, u'\x20AC'));
    ASSERT_EQ(pk_val(buf.data(), 1026, &v, 1), 6 + 1020);
    ASSERT_EQ(upk_val(&back, buf.data(), 1), 1024);
    EXPECT_EQ(back.text->length, 340);

    // A block: fixed slot of 1026 bytes, at most 1020 bytes of data, the rest
    // of the slot cleared.
    uint8_t field[1024];
    memset(field, 0x11, sizeof field);
    field[0] = 0;
    field[1] = 0;
    field[2] = 0;
    field[3] = 3;
    V blk;
    // Loading a block stores a pointer to the field and its size in the integer member, without
    // copying. The field must therefore outlive the record and keep its content while the record
    // is in use.
    ASSERT_EQ(ld_val(&blk, field, 380, 0, 0), 0);
    EXPECT_EQ(blk.kind, K_BLOCK);
    EXPECT_EQ(blk.block, field);
    EXPECT_EQ(blk.integer, 1024);
    memset(buf.data(), 0xEE, buf.size());
    ASSERT_EQ(pk_val(buf.data(), int(buf.size()), &blk, 0), 1026);
    EXPECT_EQ(hex(buf.data(), 9), "7C 00 00 00 00 03 11 11 11");
    for (int i = 9; i < 1026; i++)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[1026], 0xEE);
    ASSERT_EQ(upk_val(&back, buf.data(), 0), 1024);
    // Unpacking a block likewise points into the packed buffer, just after kind and class.
    EXPECT_EQ(back.block, buf.data() + 2);
    // With the flag: 6 + the data.
    ASSERT_EQ(pk_val(buf.data(), int(buf.size()), &blk, 1), 9);
    ASSERT_EQ(upk_val(&back, buf.data(), 1), 7);

    // A block longer than its slot is cut to 1020 bytes.
    std::vector<uint8_t> big(2048, 0x22);
    big[0] = 0;
    big[1] = 0;
    big[2] = 0x07;
    big[3] = 0xFC; // 2044
    // Parameter 1 means a 2048-byte field, whose 2044 data bytes are valid. Packing still uses the
    // 1024-byte slot, so the length is rewritten to 1020, or 03FC, and data reaches the slot's
    // last byte at 1025.
    ASSERT_EQ(ld_val(&blk, big.data(), 380, 1, 0), 0);
    ASSERT_EQ(pk_val(buf.data(), int(buf.size()), &blk, 0), 1026);
    EXPECT_EQ(hex(buf.data() + 2, 4), "00 00 03 FC");
    EXPECT_EQ(buf[1025], 0x22);
    // A block is the only value a block field takes.
    V n;
    set_int(n, 1);
    EXPECT_EQ(st_val(field, 380, 0, &n, 0), -10);
}

// Lengths read from storage or from a peer are not trusted beyond the
// field they came in.
TEST_F(Val, LengthsBeyondTheirField)
{
    // A block whose length claims more than its 1024-byte field: copied into
    // a larger field, only the field's own 1020 bytes are taken.
    std::vector<uint8_t> src(1024, 0x33);
    src[0] = 0;
    src[1] = 0;
    src[2] = 0xFF;
    src[3] = 0xFF;
    V blk;
    ASSERT_EQ(ld_val(&blk, src.data(), 380, 0, 0), 0);
    std::vector<uint8_t> dst(4096, 0xEE);
    // The target field has 4096 bytes, so its own size would allow more. The limit has to come
    // from the 1024 bytes recorded at loading, less the four of the length, and the byte after
    // those 1020 stays as it was.
    ASSERT_EQ(st_val(dst.data(), 380, 2, &blk, 0), 0);
    EXPECT_EQ(hex(dst.data(), 4), "00 00 03 FC");
    EXPECT_EQ(dst[4 + 1019], 0x33);
    EXPECT_EQ(dst[4 + 1020], 0xEE);
    // Packed with the UTF-8 flag it takes 6 + those 1020 bytes.
    std::vector<uint8_t> buf(2000);
    EXPECT_EQ(pk_val(buf.data(), int(buf.size()), &blk, 1), 1026);
    EXPECT_EQ(hex(buf.data() + 2, 4), "00 00 03 FC");

    // A packed string or block whose count exceeds its size class reports
    // no more than the class.
    std::vector<uint8_t> pk(1030, 0x41);
    pk[0] = 0x7D;
    pk[1] = 0;
    pk[2] = 0x7F;
    pk[3] = 0xFF;
    pk[4] = 0xFF;
    pk[5] = 0xFF;
    V v;
    // The count claims 7FFFFFFF bytes, but class 0 allows 1020, and with the length field the
    // result is 1024. Each 0x41 is a whole UTF-8 character, so the text has 1020 of them.
    EXPECT_EQ(upk_val(&v, pk.data(), 1), 1024);
    EXPECT_EQ(v.text->length, 1020);
    pk[0] = 0x7C;
    EXPECT_EQ(upk_val(&v, pk.data(), 1), 1024);
}

TEST_F(Val, Conversions)
{
    // Integers are cut toward zero, and a text without a number becomes 0 without an error. Dates
    // are read as eight digits or as six with a two-digit year; separators are refused with -10,
    // and a day that does not exist, such as 29 February 2023, with -56. An empty text is date 0.
    struct {
        const char *text;
        int kind;
        int rc;
        const char *expect;
    } cases[] = {
        {"12.50", 302, 0, "12"},
        {"-12.99", 302, 0, "-12"},
        {"12.50", 303, 0, "12.5"},
        {"abc", 303, 0, "0"},
        {"3000000000", 302, -50, nullptr},
        {"2.5", 305, 0, "2.5"},
        {"", 307, 0, "0"},
        {"20240229", 307, 0, "154923"},
        {"240229", 307, 0, "154923"},
        {"2024-02-29", 307, -10, nullptr},
        {"20230229", 307, -56, nullptr},
    };
    for (auto &c : cases) {
        clrerr();
        V v;
        set_str8(v, c.text);
        ASSERT_EQ(rsconv(&v, c.kind), c.rc) << c.text << " -> " << c.kind;
        if (!c.expect) {
            // The overflow is reported under the name of exintg, not of rsconv, so the name shows
            // where the failure was recorded.
            if (c.rc == -50) {
                EXPECT_EQ(errname_s(), "exintg");
            }
            continue;
        }
        EXPECT_EQ(v.kind, c.kind);
        std::string got;
        switch (c.kind) {
        case K_INT: got = std::to_string(v.integer); break;
        case K_DEC: got = dectext(v.decimal); break;
        // to_string gives 2.500000, and the first three characters are enough to compare.
        case K_DBL: got = std::to_string(v.real).substr(0, 3); break;
        case K_DATE: got = std::to_string(v.date); break;
        }
        EXPECT_EQ(got, c.expect) << c.text;
    }

    V v;
    set_int(v, 5);
    // One record is carried through a chain of conversions, each starting from the result before
    // it. The integer 5 ends as day number 5, which is 5 January 1600 in the eight-digit text.
    ASSERT_EQ(rsconv(&v, 303), 0);
    EXPECT_EQ(dectext(v.decimal), "5");
    ASSERT_EQ(rsconv(&v, 305), 0);
    EXPECT_EQ(v.real, 5.0);
    ASSERT_EQ(rsconv(&v, 307), 0); // unchecked day number
    EXPECT_EQ(v.date, 5);
    ASSERT_EQ(rsconv(&v, 381), 0);
    EXPECT_EQ(str8(v), "16000105");
    set_date(v, 42);
    ASSERT_EQ(rsconv(&v, 303), 0);
    EXPECT_EQ(dectext(v.decimal), "42");
    set_dbl(v, -2.7);
    ASSERT_EQ(rsconv(&v, 302), 0);
    EXPECT_EQ(v.integer, -2);
    // This is one above the largest 32-bit integer, so islong answers 0 and the conversion fails
    // instead of wrapping.
    set_dbl(v, 2147483648.0);
    EXPECT_EQ(islong(&v), 0);
    EXPECT_EQ(rsconv(&v, 302), -50);
    set_dbl(v, 1E81);
    // The decimal range ends at 9.99999999E79, as Limits shows, so 1E81 is refused.
    EXPECT_EQ(cvdcb(&v), -13);
    set_dec(v, "-2147483648");
    EXPECT_EQ(islong(&v), 0);

    clrerr();
    EXPECT_EQ(rsconv(&v, 380), -10);
    EXPECT_EQ(errname_s(), "rsconv");
    clrerr();
    // Kind 304 exists for storage alone and is no conversion target, although st_val accepts it; a
    // single has to be converted to 305.
    EXPECT_EQ(rsconv(&v, 304), -26);
    EXPECT_EQ(errname_s(), "rsconv");
    V blk;
    blk.kind = K_BLOCK;
    EXPECT_EQ(rsconv(&blk, 302), -26);
    EXPECT_EQ(cvdbl(&blk), -10);
    EXPECT_EQ(rsconv(&blk, 381), -10);

    // strtoval: whole numbers within range become integers.
    set_str8(v, " 42.000");
    // The leading blank is skipped and the zero fraction does not count, so the text becomes an
    // integer; 42.5 keeps its fraction and becomes a decimal.
    ASSERT_EQ(strtoval(&v), 0);
    EXPECT_EQ(v.kind, K_INT);
    EXPECT_EQ(v.integer, 42);
    set_str8(v, "42.5");
    ASSERT_EQ(strtoval(&v), 0);
    EXPECT_EQ(v.kind, K_DEC);
    set_int(v, 1);
    clrerr();
    EXPECT_EQ(old_date(&v), -26);
    EXPECT_EQ(errname_s(), "old_date");
}

TEST_F(Val, CopyAndAssign)
{
    V a, b;
    set_str8(a, "hello");
    ASSERT_EQ(valcpy(&b, &a), 0);
    EXPECT_EQ(b.kind, K_STR);
    // The copy must own separate text, or both records would free the same pool.
    EXPECT_NE(b.text, a.text);
    EXPECT_EQ(str8(b), "hello");
    wvar_str *own = b.text;
    set_int(a, 9);
    ASSERT_EQ(valcpy(&b, &a), 0);
    EXPECT_EQ(b.kind, K_INT);
    EXPECT_EQ(b.integer, 9);
    EXPECT_EQ(b.text, own); // kept for later use

    // Assignment keeps the target's kind.
    V target, src;
    // The value 0 does not matter here; the call gives the target the kind that asgconv has to
    // preserve.
    set_int(target, 0);
    set_str8(src, "42");
    ASSERT_EQ(asgconv(&target, &src), 0);
    EXPECT_EQ(target.kind, K_INT);
    EXPECT_EQ(target.integer, 42);
    set_str8(target, "");
    set_dec(src, "1.50");
    ASSERT_EQ(asgconv(&target, &src), 0);
    EXPECT_EQ(target.kind, K_STR);
    EXPECT_EQ(str8(target), "1.5");
    V fresh;
    set_dbl(src, 2.5);
    // A target that has no kind yet takes over the kind of its source.
    ASSERT_EQ(asgconv(&fresh, &src), 0);
    EXPECT_EQ(fresh.kind, K_DBL);
}

TEST_F(Val, Texts)
{
    // The code tells whether the text has an exponent, as expform does: 1 for a positive one, 2
    // for a negative one, 0 for none. Trailing zeros of a fraction are dropped, and a double shows
    // nine significant digits, so 1234567890123 becomes 1.23456789e+12.
    struct {
        void (*make)(val_rec &);
        const char *text;
        int rc;
    } cases[] = {
        {[](val_rec &v) { set_int(v, -42); }, "-42", 0},
        {[](val_rec &v) { set_dec(v, "1.50"); }, "1.5", 0},
        {[](val_rec &v) { set_dec(v, "2.000"); }, "2", 0},
        {[](val_rec &v) { set_dec(v, "-0.05"); }, "-0.05", 0},
        {[](val_rec &v) { set_dec(v, "1E100"); }, "1e100", 1},
        {[](val_rec &v) { set_dbl(v, 1E20); }, "1e+20", 1},
        {[](val_rec &v) { set_dbl(v, 1E-20); }, "1e-20", 2},
        {[](val_rec &v) { set_dbl(v, 0.1); }, "0.1", 0},
        {[](val_rec &v) { set_dbl(v, 1234567890123.0); }, "1.23456789e+12", 1},
        {[](val_rec &v) { set_date(v, 154923); }, "29/02/2024", 0},
    };
    for (auto &c : cases) {
        V v;
        c.make(v);
        char buf[256] = {};
        EXPECT_EQ(valtext(&v, buf), c.rc) << c.text;
        EXPECT_STREQ(buf, c.text);
        // valtostr runs after valtext because it replaces the value by its text, and the original
        // kind is then gone.
        EXPECT_EQ(valtostr(&v), c.rc);
        EXPECT_EQ(v.kind, K_STR);
        EXPECT_EQ(str8(v), c.text);
    }
    // A text writes itself, cut at 255 characters.
    V s;
    set_str8(s, "x");
    char buf[256] = "unchanged";
    EXPECT_EQ(valtext(&s, buf), 0);
    EXPECT_STREQ(buf, "x");
    set_str8(s, std::string(300, 'q'));
    EXPECT_EQ(valtext(&s, buf), 0);
    // 255 characters and the terminating zero fill the 256-byte buffer exactly.
    EXPECT_EQ(std::string(buf), std::string(255, 'q'));
    V blk;
    blk.kind = K_BLOCK;
    EXPECT_EQ(valtext(&blk, buf), -10);

    // valquote.
    V d;
    set_date(d, 154923);
    valquote(&d);
    EXPECT_EQ(str8(d), "[29/02/2024]");
    V i;
    set_int(i, 7);
    valquote(&i);
    EXPECT_EQ(str8(i), "7");
    set_str8(s, "say");
    valquote(&s);
    EXPECT_EQ(str8(s), "\"say\"");
    set_str8(s, std::string(300, 'q'));
    valquote(&s);
    // A long text is cut to 252 characters before the quotes are added, so the closing quote is
    // not lost and the result is 254 characters.
    EXPECT_EQ(str8(s), "\"" + std::string(252, 'q') + "\"");

    // restostr.
    set_str(s, u"ab\x0141");
    char small[3];
    // The size includes the terminating zero, so three bytes take two characters; the result
    // counts the characters without the zero.
    EXPECT_EQ(restostr(small, sizeof small, &s), 2);
    EXPECT_STREQ(small, "ab");
    EXPECT_EQ(restostr(buf, sizeof buf, &s), 3);
    // The third character is 0x0141, of which the low byte alone is kept.
    EXPECT_EQ(buf[2], 0x41);
    set_int(i, 1);
    clrerr();
    EXPECT_EQ(restostr(buf, sizeof buf, &i), -10);
    EXPECT_EQ(errname_s(), "restostr");
}
