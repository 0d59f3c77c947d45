/*
 * Runs the arithmetic, comparison, zero, sign and date calls on tagged values and checks the
 * return code as well as what is left in the operands. Operands are written as short text such as
 * "i:5"; one helper turns that text into a record, the operation under test changes the left
 * record in place, and a second helper turns it back into text for comparison. Table rows get
 * fresh records, because an operation overwrites its left operand and may convert an operand to
 * another kind. Cases the notation can't express, such as self-operations, wide characters and
 * blocks, are built by hand after the tables. The error state is shared, so it is cleared before
 * the calls whose details are checked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/valop.h"
#include "runtime/varstr.h"

namespace {

// Owns the text of a record for the length of a scope. Copying is deleted because two copies would
// hold the same text pointer and both destructors would release it.
struct V : val_rec {
    V() : val_rec{} {}
    V(const V &) = delete;
    ~V()
    {
        if (text)
            wvarstr_freepool(text);
    }
};

void set_str(val_rec &v, const std::u16string &s)
{
    // The text object has to exist before it is copied into. A failed ASSERT leaves this helper
    // but not the calling test, and the kind is set last, so it then keeps its former value.
    ASSERT_EQ(val_needtext(&v), 0);
    ASSERT_EQ(wvarstr_cpy(v.text, s.c_str()), 0);
    v.kind = K_STR;
}

// "i:5" integer, "d:1.5" decimal, "f:0.5" double, "t:20240301" date,
// "s:text" string.
void make(val_rec &v, const std::string &desc)
{
    // Needs at least two characters, or substr throws; "s:" is valid and gives an empty string.
    std::string body = desc.substr(2);
    switch (desc[0]) {
    case 'i':
        v.kind = K_INT;
        v.integer = int32_t(std::stoll(body));
        break;
    case 'd':
        ASSERT_EQ(strdcb(&v.decimal, body.c_str()), 0);
        v.kind = K_DEC;
        break;
    case 'f':
        v.kind = K_DBL;
        v.real = std::stod(body);
        break;
    case 't': {
        // Day number 0 is the empty date. It has no eight-digit form, so it is stored directly
        // instead of being parsed.
        if (body == "0") {
            v.date = 0;
        } else {
            ASSERT_EQ(dt_parse8(body.c_str(), &v.date), 0) << body;
        }
        v.kind = K_DATE;
        break;
    }
    // Widens char by char, so the tables should keep to ASCII; wider codes go through set_str
    // directly.
    case 's': set_str(v, std::u16string(body.begin(), body.end())); break;
    }
}

// The same notation back: kind letter and text.
std::string show(val_rec &v)
{
    char buf[256] = {};
    switch (v.kind) {
    case K_INT: return "i:" + std::to_string(v.integer);
    case K_DEC: dcbstr(&v.decimal, buf, 37); return std::string("d:") + buf;
    // Ten significant digits hide binary rounding, so 0.1 + 0.2 shows as "f:0.3".
    case K_DBL: snprintf(buf, sizeof buf, "%.10g", v.real); return std::string("f:") + buf;
    case K_DATE: {
        if (v.date == 0)
            return "t:0";
        char16_t w[16];
        dt_wfmt8(v.date, w);
        std::string r = "t:";
        for (int i = 0; w[i]; i++)
            r += char(w[i]);
        return r;
    }
    case K_STR: {
        std::string r = "s:";
        // Goes by the stored length rather than the terminator, so a wrong length shows up as a
        // wrong string.
        for (int i = 0; i < v.text->length; i++)
            r += char(v.text->text[i]);
        return r;
    }
    }
    return "?";
}

using op_fn = int (*)(val_rec *, val_rec *);

struct Case {
    op_fn op;
    const char *a, *b;
    int rc;
    // A null pointer means the row makes no claim about the left operand.
    const char *result; // a afterwards (also checked after an error when set)
};

void run(const Case &c)
{
    V a, b;
    make(a, c.a);
    make(b, c.b);
    // Cleared after the operands are built, so an error recorded by the operation isn't mixed with
    // one left by an earlier row.
    clrerr();
    EXPECT_EQ(c.op(&a, &b), c.rc) << c.a << " , " << c.b;
    if (c.result) {
        EXPECT_EQ(show(a), c.result) << c.a << " , " << c.b;
    }
}

struct ValOp : ::testing::Test {
    void SetUp() override
    {
        clrerr();
        dcbinit();
    }
};

} // namespace

TEST_F(ValOp, Addition)
{
    // An integer sum out of range is an error that keeps the left operand, and so is the decimal
    // overflow; the double overflow also returns -13 but leaves the sum 1.1e+80 in place. With a
    // date, a decimal loses its fraction: 29 February 2024 plus 1.9 is one day later, 1 March.
    // Strings take dates as eight digits but refuse numbers.
    const Case cases[] = {
        {valadd, "i:2", "i:3", 0, "i:5"},
        {valadd, "i:2147483647", "i:1", -13, "i:2147483647"},
        {valadd, "i:-2147483648", "i:-1", -13, "i:-2147483648"},
        {valadd, "i:-2147483647", "i:-1", 0, "i:-2147483648"},
        {valadd, "i:1", "d:0.5", 0, "d:1.5"},
        {valadd, "i:1", "f:0.5", 0, "f:1.5"},
        {valadd, "d:0.1", "f:0.2", 0, "f:0.3"},
        {valadd, "d:1E125", "d:9.9E125", -13, "d:1e125"},
        {valadd, "f:9E79", "f:2E79", -13, "f:1.1e+80"},
        {valadd, "t:20240229", "i:1", 0, "t:20240301"},
        {valadd, "t:20240229", "d:1.9", 0, "t:20240301"},
        {valadd, "i:1", "t:20240229", 0, "t:20240301"},
        {valadd, "t:99991231", "i:1", -56, nullptr},
        {valadd, "t:20240229", "t:20240229", -10, nullptr},
        {valadd, "s:AB", "s:CD", 0, "s:ABCD"},
        {valadd, "s:AB", "t:20240101", 0, "s:AB20240101"},
        {valadd, "t:20240101", "s:AB", 0, "s:20240101AB"},
        {valadd, "s:AB", "i:1", -10, "s:AB"},
        {valadd, "i:1", "s:AB", -10, nullptr},
    };
    for (auto &c : cases)
        run(c);

    // The out-of-range day number stays in the date.
    V d, one;
    make(d, "t:99991231");
    make(one, "i:1");
    EXPECT_EQ(valadd(&d, &one), -56);
    // Day 1 is 1 January 1600, and 8400 years are 21 cycles of 146097 days, so 31 December 9999 is
    // day 3068037 and the sum is one more.
    EXPECT_EQ(d.date, 3068038);
    EXPECT_EQ(err_get().name[0], 0);

    // A string added to itself.
    V s;
    make(s, "s:xy");
    // Source and target are the same buffer here, so the append must not read characters it has
    // just written.
    ASSERT_EQ(valadd(&s, &s), 0);
    EXPECT_EQ(show(s), "s:xyxy");

    // Blocks and empty records have no sum.
    V blk, e;
    blk.kind = K_BLOCK;
    make(e, "i:1");
    EXPECT_EQ(valadd(&blk, &e), -10);
}

TEST_F(ValOp, Subtraction)
{
    // Unlike addition, an integer difference out of range continues as a decimal. Two dates give a
    // day count, 29 for February to March 2024, while a date minus a number gives a date that may
    // reach 0 but not go below. For strings, "minus" joins with exactly one blank after dropping
    // blanks at the seam; a backspace counts as a blank there.
    const Case cases[] = {
        {valsub, "i:0", "i:0", 0, "i:0"},
        {valsub, "i:2147483647", "i:-1", 0, "d:2147483648"},
        {valsub, "i:-2147483648", "i:1", 0, "d:-2147483649"},
        {valsub, "i:-2147483647", "i:1", 0, "i:-2147483648"},
        {valsub, "d:1", "i:3", 0, "d:-2"},
        {valsub, "f:1", "d:0.25", 0, "f:0.75"},
        {valsub, "t:20240301", "t:20240201", 0, "i:29"},
        {valsub, "t:20240301", "i:1", 0, "t:20240229"},
        {valsub, "t:16000101", "i:1", 0, "t:0"},
        {valsub, "t:16000101", "i:2", -56, nullptr},
        {valsub, "t:20240301", "i:-2147483648", -56, nullptr},
        {valsub, "i:5", "t:20240301", -10, nullptr},
        {valsub, "s:AB  ", "s:  CD", 0, "s:AB CD"},
        {valsub, "s:   ", "s:X", 0, "s: X"},
        {valsub, "s:AB\b", "s:\bCD", 0, "s:AB CD"},
        {valsub, "s:AB", "s:", 0, "s:AB "},
        {valsub, "s:AB", "t:20240101", 0, "s:AB 20240101"},
        {valsub, "t:20240101", "s:X", 0, "s:20240101 X"},
        {valsub, "s:AB", "i:1", -10, nullptr},
    };
    for (auto &c : cases)
        run(c);

    // A tab and characters of 256 and more are not blanks.
    V a, b;
    set_str(a, u"A\t");
    // The low byte of 0x0120 is that of a blank, so a test on the low byte alone would wrongly
    // trim it. The literal is split because B would otherwise be read as another hex digit.
    set_str(b, u"\x0120"
               u"B");
    ASSERT_EQ(valsub(&a, &b), 0);
    EXPECT_EQ(std::u16string(a.text->text), u"A\t \x0120"
                                            u"B");

    V s;
    make(s, "s:ab  ");
    ASSERT_EQ(valsub(&s, &s), 0);
    // Trailing blanks go from the left copy only; the right copy keeps its own, although both come
    // from the same record.
    EXPECT_EQ(show(s), "s:ab ab  ");

    // Unchecked day numbers far apart: the difference continues in decimal.
    V far, near;
    far.kind = near.kind = K_DATE;
    far.date = INT32_MAX;
    near.date = -5;
    ASSERT_EQ(valsub(&far, &near), 0);
    // 2147483647 minus -5 is 2147483652, which no longer fits 32 bits.
    EXPECT_EQ(show(far), "d:2147483652");

    char16_t buf[8] = u"AB  ";
    // The limit of 8 includes the terminator: two letters, one blank and four of the six new
    // letters make 7.
    EXPECT_EQ(wssub(buf, u"  CDEFGH", 8), 7);
    EXPECT_EQ(std::u16string(buf), u"AB CDEF");
}

TEST_F(ValOp, MultiplicationAndDivision)
{
    // An integer product too large for 32 bits becomes a decimal, as 65536 times 65536 does;
    // -65536 times 32768 also becomes one although -2147483648 would fit. Integer division stays
    // integer only when it is exact and fits: 6/3 is 2, 7/2 is 3.5, and -2147483648/-1 is the
    // decimal 2147483648. Doubles that get too small turn into 0 without an error, whereas a zero
    // divisor gives -53.
    const Case cases[] = {
        {valmul, "i:6", "i:7", 0, "i:42"},
        {valmul, "i:65536", "i:65536", 0, "d:4294967296"},
        {valmul, "i:-65536", "i:32768", 0, "d:-2147483648"},
        {valmul, "i:46341", "i:-46340", 0, "i:-2147441940"},
        {valmul, "i:3", "d:0.5", 0, "d:1.5"},
        {valmul, "d:3", "f:0.5", 0, "f:1.5"},
        {valmul, "f:1E79", "f:100", -13, "f:1e+81"},
        {valmul, "f:1E-40", "f:1E-40", 0, "f:0"},
        {valmul, "d:1E100", "d:1E100", -13, "d:1e100"},
        {valmul, "t:20240101", "i:2", -10, nullptr},
        {valmul, "s:A", "i:2", -10, nullptr},
        {valdiv, "i:6", "i:3", 0, "i:2"},
        {valdiv, "i:7", "i:2", 0, "d:3.5"},
        {valdiv, "i:-7", "i:2", 0, "d:-3.5"},
        {valdiv, "i:-2147483648", "i:-1", 0, "d:2147483648"},
        {valdiv, "i:-2147483648", "i:2", 0, "i:-1073741824"},
        {valdiv, "i:1", "i:3", 0, "d:0.33333333333333333333333333333333"},
        {valdiv, "i:1", "i:0", -53, "i:1"},
        {valdiv, "d:1", "i:0", -53, nullptr},
        {valdiv, "f:1", "i:0", -53, nullptr},
        {valdiv, "i:1", "f:4", 0, "f:0.25"},
        {valdiv, "f:1E-50", "f:1E40", 0, "f:0"},
        {valdiv, "t:20240101", "i:2", -10, nullptr},
    };
    for (auto &c : cases)
        run(c);
}

TEST_F(ValOp, Comparison)
{
    // Doubles compare with a tolerance that grows with their size: 1E10 and 10000000005 differ by
    // 5 parts in 1E10 and are equal, 1 and 1.000000002 differ by 2 in 1E9 and are not. A string
    // beside a date is read as a date, with six digits accepted too; a bad format gives -10 and an
    // impossible day -56.
    struct {
        const char *a, *b;
        int rc, result;
    } cases[] = {
        {"i:1", "i:2", 0, -1},
        {"i:-1", "i:-1", 0, 0},
        {"f:1E10", "f:10000000005", 0, 0},
        {"f:1", "f:1.000000002", 0, -1},
        {"f:1.000000002", "f:1", 0, 1},
        {"f:0", "f:1E-10", 0, 0},
        {"f:0", "f:-2E-9", 0, 1},
        {"i:2", "f:1.5", 0, 1},
        {"d:1.5", "i:2", 0, -1},
        {"d:0.1", "d:0.10", 0, 0},
        {"t:20240101", "t:20231231", 0, 1},
        {"s:20240101", "t:20240101", 0, 0},
        {"t:20240102", "s:240101", 0, 1},
        {"s:2024-01-01", "t:20240101", -10, 0},
        {"s:20240230", "t:20240101", -56, 0},
        {"s:AB", "s:ABC", 0, -1},
        {"s:ABC", "s:AB", 0, 1},
        {"s:AB", "s:AB", 0, 0},
        {"s:", "s:", 0, 0},
        {"i:1", "s:1", -10, 0},
        {"i:1", "t:20240101", -10, 0},
        {"f:1", "t:20240101", -10, 0},
        {"d:1", "s:1", -10, 0},
    };
    for (auto &c : cases) {
        V a, b;
        make(a, c.a);
        make(b, c.b);
        // 99 is no possible outcome, so a call that reports success without storing a result fails
        // the row.
        int r = 99;
        EXPECT_EQ(valcmp(&a, &b, &r), c.rc) << c.a << " , " << c.b;
        if (c.rc == 0) {
            EXPECT_EQ(r, c.result) << c.a << " , " << c.b;
        }
    }

    // The string compared with a date has become a date.
    V s, d;
    make(s, "s:20240101");
    make(d, "t:20240101");
    int r;
    ASSERT_EQ(valcmp(&s, &d, &r), 0);
    EXPECT_EQ(s.kind, K_DATE);

    // Characters compare as unsigned 16-bit codes.
    set_str(s, u"\xFFFF");
    V t;
    set_str(t, u"a");
    ASSERT_EQ(valcmp(&s, &t, &r), 0);
    EXPECT_EQ(r, 1);

    // Blocks: the shorter is smaller whatever its bytes; then unsigned bytes.
    uint8_t b2[6] = {0, 0, 0, 2, 0xFF, 0xFF};
    uint8_t b3[7] = {0, 0, 0, 3, 0x00, 0x00, 0x00};
    uint8_t c2[6] = {0, 0, 0, 2, 0xFF, 0x7F};
    V x, y, z;
    ASSERT_EQ(ld_val(&x, b2, K_BLOCK, 0, 0), 0);
    ASSERT_EQ(ld_val(&y, b3, K_BLOCK, 0, 0), 0);
    ASSERT_EQ(ld_val(&z, c2, K_BLOCK, 0, 0), 0);
    ASSERT_EQ(valcmp(&x, &y, &r), 0);
    EXPECT_EQ(r, -1);
    ASSERT_EQ(valcmp(&x, &z, &r), 0);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(valcmp(&x, &x, &r), 0);
    EXPECT_EQ(r, 0);
}

TEST_F(ValOp, ZeroSignAndDates)
{
    // The answer is the return value itself, so -10 for a wrong kind must be told apart from a
    // sign of -1. The two calls treat tiny doubles differently: 1E-11 is not zero for valzero, but
    // valsgn gives it sign 0.
    struct {
        const char *v;
        int zero, sign;
    } cases[] = {
        {"i:0", 1, 0},     {"i:-3", 0, -1},     {"i:3", 0, 1},
        {"d:0", 1, 0},     {"d:-0.001", 0, -1}, {"f:0", 1, 0},
        {"f:1E-11", 0, 0}, {"f:-1E-9", 0, -1},  {"t:20240101", -10, -10},
        {"s:0", -10, -10},
    };
    for (auto &c : cases) {
        V v;
        make(v, c.v);
        EXPECT_EQ(valzero(&v), c.zero) << c.v;
        EXPECT_EQ(valsgn(&v), c.sign) << c.v;
    }

    V d, n;
    make(d, "t:20240101");
    make(n, "d:1");
    clrerr();
    // Here the day count must be an integer; valadd takes a decimal and converts it, but a direct
    // call with one is refused with -26.
    EXPECT_EQ(add_date(&d, &n), -26);
    char buf[256];
    EXPECT_STREQ(errname(buf), "add_date");
    // 1 January 2024 is day 154864: 146097 days for 1600 to 1999, 8766 for the next 24 years, plus
    // one because counting starts at 1.
    make(n, "i:-154864"); // back to the day before 1 January 1600: the empty date
    ASSERT_EQ(add_date(&d, &n), 0);
    EXPECT_EQ(d.date, 0);
}
