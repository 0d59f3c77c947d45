// Arithmetic and comparison of values.
#include "runtime/valop.h"

#include <cmath>
#include <cstring>
#include <string>

#include "runtime/err.h"
#include "runtime/str.h"
#include "runtime/varstr.h"

namespace {

// Runs the binary operators, the comparison and the zero and sign tests on tagged values. An
// operator picks its branch by the two kinds, brings both operands to one kind in place with
// both_dbl or both_dcb, computes into a, and ends in dbl_result or dcb_result, which settle the
// kind and the status. Double is tested before decimal, so a pair of the two is computed in
// double. Dates go through add_days, and strings through concat or wssub once to_string has
// accepted both sides. Since operands are converted before the operation is known to succeed, a
// failed call can leave them in another kind.
constexpr double DBL_HUGE = 1E80;
constexpr double DBL_TINY = 1E-79;

int kind_err() { return seterr(E_KIND, ""); }

// The double range rule after every double operation.
int dbl_result(val_rec *a, double r)
{
    a->real = r;
    a->kind = K_DBL;
    // The value is stored before this test, so after an overflow a still holds the oversized
    // double. An infinite result is caught here too.
    if (std::fabs(r) >= DBL_HUGE)
        return seterr(E_OVERFLOW, "");
    // Underflow is not an error: 1E-50 * 1E-40 gives 1E-90, which is stored as plain 0.
    if (std::fabs(r) < DBL_TINY)
        a->real = 0;
    return 0;
}

int both_dbl(val_rec *a, val_rec *b)
{
    // A failure on a returns before b is touched; a failure on b leaves a already converted.
    int rc = cvdbl(a);
    return rc < 0 ? rc : cvdbl(b);
}

int both_dcb(val_rec *a, val_rec *b)
{
    int rc = cvdcb(a);
    return rc < 0 ? rc : cvdcb(b);
}

// a = a op b in decimals; a keeps its value when the operation fails.
int dcb_result(val_rec *a, int rc)
{
    if (rc < 0)
        return rc;
    // The kind is set only on success, after the caller has written the decimal.
    a->kind = K_DEC;
    return 0;
}

int add_days(val_rec *date, int64_t days)
{
    // The sum is formed in 64 bits so that a large day count cannot wrap before the range test.
    // The date is stored first, because callers find the rejected day in it along with the error.
    int64_t r = int64_t(date->date) + days;
    date->date = static_cast<day_num>(r);
    if (r < 0 || r > DT_MAX)
        return seterr(E_DATE, "");
    return 0;
}

int blocklen(const val_rec *v)
{
    if (!v->block)
        return 0;
    // A block starts with its content length as four big-endian bytes: 00 00 01 02 means 258.
    uint32_t n = (uint32_t(v->block[0]) << 24) | (uint32_t(v->block[1]) << 16) |
                 (uint32_t(v->block[2]) << 8) | v->block[3];
    // The integer field counts the block with its prefix and caps a larger stored length: integer
    // 10 and a prefix of 20 give 6.
    if (v->integer > 4 && n > uint32_t(v->integer - 4))
        n = uint32_t(v->integer - 4);
    return int(n);
}

const char16_t *text_of(const val_rec *v)
{
    // A missing text reads as an empty string, so the scanning loops need no null test.
    static const char16_t empty[1] = {0};
    return (v->text && v->text->text) ? v->text->text : empty;
}

int len_of(const val_rec *v) { return (v->text && v->text->text) ? v->text->length : 0; }

// For the string operations: the other operand must be a string, or a date
// that becomes its eight-digit text.
int to_string(val_rec *v)
{
    if (v->kind == K_STR)
        return 0;
    // Numbers are refused, which makes integer + string a kind error rather than a concatenation.
    if (v->kind != K_DATE)
        return kind_err();
    return rsconv(v, K_STR);
}

int concat(val_rec *a, val_rec *b)
{
    int rc = val_needtext(a);
    if (rc < 0)
        return rc;
    // Both lengths are taken before anything is written; when a and b share a text, lb would
    // otherwise change along with a.
    int la = len_of(a), lb = len_of(b);
    if (wvarstr_ext(a->text, la + lb + 1) < 0)
        return -errlast();
    // b may be a itself: take its text only after a's block has grown.
    const char16_t *src = text_of(b);
    memmove(a->text->text + la, src, size_t(lb) * sizeof(char16_t));
    a->text->text[la + lb] = 0;
    a->text->length = la + lb;
    a->kind = K_STR;
    return 0;
}

bool blank(char16_t c) { return chr_is(c, CC_BLANK); }

} // namespace

int add_date(val_rec *date, const val_rec *days)
{
    // No conversion happens here: valadd must bring the day count to an integer with cvlng first.
    if (date->kind != K_DATE || days->kind != K_INT)
        return seterr(E_BADARG, "add_date");
    return add_days(date, days->integer);
}

int wssub(char16_t *left, const char16_t *right, int room)
{
    // Finds the index after the last non-blank of left. For "ab  " and "  cd" end becomes 2, the
    // space goes to index 2, and "cd" follows, giving "ab cd" and 5. An empty or blank left still
    // gets the space, so the result then starts with it.
    int end = 0;
    for (int i = 0; left[i]; i++)
        if (!blank(left[i]))
            end = i + 1;
    if (end + 1 < room)
        left[end++] = u' ';
    while (*right && blank(*right))
        right++;
    // The space may already have replaced left's terminator, so right must not lie in the same
    // buffer. One place is kept for the new terminator, and text that does not fit is dropped.
    while (*right && end + 1 < room)
        left[end++] = *right++;
    if (room > 0)
        left[end] = 0;
    return end;
}

int valadd(val_rec *a, val_rec *b)
{
    int rc;
    if (a->kind == K_INT && b->kind == K_INT) {
        int32_t s;
        // An integer sum beyond 32 bits is an error and leaves a unchanged, whereas valsub and
        // valmul go on in decimal.
        if (__builtin_add_overflow(a->integer, b->integer, &s))
            return seterr(E_OVERFLOW, "");
        a->integer = s;
        return 0;
    }
    if (a->kind != K_STR && b->kind != K_STR) {
        if (a->kind == K_DATE) {
            if ((rc = cvlng(b)) < 0)
                return rc;
            return add_date(a, b);
        }
        if (b->kind == K_DATE) {
            if ((rc = cvlng(a)) < 0)
                return rc;
            // The sum is built in b, the date operand, and then copied to a. The copy comes before
            // rc is returned so that an out-of-range date reaches a as well.
            rc = add_date(b, a);
            valcpy(a, b);
            return rc;
        }
        if (a->kind == K_DBL || b->kind == K_DBL) {
            if ((rc = both_dbl(a, b)) < 0)
                return rc;
            return dbl_result(a, a->real + b->real);
        }
        if (a->kind == K_DEC || b->kind == K_DEC) {
            if ((rc = both_dcb(a, b)) < 0)
                return rc;
            return dcb_result(a, dcbadd(&a->decimal, &a->decimal, &b->decimal, 0));
        }
        return kind_err();
    }
    // At least one side is a string here. If b is refused, a may already have turned from a date
    // into text.
    if ((rc = to_string(a)) < 0 || (rc = to_string(b)) < 0)
        return rc;
    return concat(a, b);
}

int valsub(val_rec *a, val_rec *b)
{
    int rc;
    if (a->kind == K_INT && b->kind == K_INT) {
        int32_t d;
        if (!__builtin_sub_overflow(a->integer, b->integer, &d)) {
            a->integer = d;
            return 0;
        }
        // The difference left the 32-bit range: -2147483648 - 1 becomes the decimal -2147483649.
        if ((rc = both_dcb(a, b)) < 0)
            return rc;
        return dcb_result(a, dcbadd(&a->decimal, &a->decimal, &b->decimal, 1));
    }
    if (a->kind != K_STR && b->kind != K_STR) {
        if (a->kind == K_DATE && b->kind == K_DATE) {
            int64_t d = int64_t(a->date) - b->date;
            if (d >= INT32_MIN && d <= INT32_MAX) {
                a->integer = int32_t(d);
                a->kind = K_INT;
                return 0;
            }
            // Day numbers taken unchecked from integers may lie far apart:
            // like integers, their difference continues in decimal.
            a->integer = a->date;
            a->kind = K_INT;
            b->integer = b->date;
            b->kind = K_INT;
            if ((rc = both_dcb(a, b)) < 0)
                return rc;
            return dcb_result(a, dcbadd(&a->decimal, &a->decimal, &b->decimal, 1));
        }
        if (a->kind == K_DATE) {
            if ((rc = cvlng(b)) < 0)
                return rc;
            // Negated in 64 bits, because -(-2147483648) does not fit an int32_t.
            return add_days(a, -int64_t(b->integer));
        }
        if (a->kind == K_DBL || b->kind == K_DBL) {
            if ((rc = both_dbl(a, b)) < 0)
                return rc;
            return dbl_result(a, a->real - b->real);
        }
        if (a->kind == K_DEC || b->kind == K_DEC) {
            if ((rc = both_dcb(a, b)) < 0)
                return rc;
            return dcb_result(a, dcbadd(&a->decimal, &a->decimal, &b->decimal, 1));
        }
        return kind_err();
    }
    if ((rc = to_string(a)) < 0 || (rc = to_string(b)) < 0)
        return rc;
    int la = len_of(a), lb = len_of(b);
    if ((rc = val_needtext(a)) < 0)
        return rc;
    std::u16string copy;
    const char16_t *right = text_of(b);
    // With a shared text, growing a's block could leave right dangling, and wssub's space would
    // overwrite the terminator that ends right. A private copy avoids both.
    if (a == b || a->text == b->text) {
        copy.assign(right, size_t(lb));
        right = copy.c_str();
    }
    // Room for both texts, the space between them and the terminator.
    if (wvarstr_ext(a->text, la + lb + 2) < 0)
        return -errlast();
    if (a != b && a->text != b->text)
        right = text_of(b);
    a->text->length = wssub(a->text->text, right, a->text->capacity);
    return 0;
}

int valmul(val_rec *a, val_rec *b)
{
    int rc;
    if (a->kind == K_INT && b->kind == K_INT) {
        // -2147483648 continues in decimal like a product beyond the range.
        int32_t p;
        if (!__builtin_mul_overflow(a->integer, b->integer, &p) && p != INT32_MIN) {
            a->integer = p;
            return 0;
        }
        // 65536 * 32768 = 2147483648 is one past the integer range and is recomputed in decimal.
        if ((rc = both_dcb(a, b)) < 0)
            return rc;
        return dcb_result(a, dcbmul(&a->decimal, &a->decimal, &b->decimal));
    }
    if (a->kind == K_DBL || b->kind == K_DBL) {
        if ((rc = both_dbl(a, b)) < 0)
            return rc;
        return dbl_result(a, a->real * b->real);
    }
    if (a->kind == K_DEC || b->kind == K_DEC) {
        if ((rc = both_dcb(a, b)) < 0)
            return rc;
        return dcb_result(a, dcbmul(&a->decimal, &a->decimal, &b->decimal));
    }
    return kind_err();
}

int valdiv(val_rec *a, val_rec *b)
{
    int rc;
    if (a->kind == K_DBL || b->kind == K_DBL) {
        if ((rc = both_dbl(a, b)) < 0)
            return rc;
        if (b->real == 0)
            return seterr(E_DIVZERO, "");
        return dbl_result(a, a->real / b->real);
    }
    if (a->kind == K_DEC || b->kind == K_DEC) {
        if ((rc = both_dcb(a, b)) < 0)
            return rc;
        return dcb_result(a, dcbdiv(&a->decimal, &a->decimal, &b->decimal));
    }
    if (a->kind == K_INT && b->kind == K_INT) {
        if (b->integer == 0)
            return seterr(E_DIVZERO, "");
        int64_t x = a->integer, y = b->integer;
        // Only an exact quotient stays an integer: 6 / 2 gives 3, while 7 / 2 continues in
        // decimal. The 64-bit operands make -2147483648 / -1 well defined; its 2147483648 fails
        // the second test and becomes decimal too.
        if (x % y == 0 && x / y <= INT32_MAX) {
            a->integer = int32_t(x / y);
            return 0;
        }
        if ((rc = both_dcb(a, b)) < 0)
            return rc;
        return dcb_result(a, dcbdiv(&a->decimal, &a->decimal, &b->decimal));
    }
    return kind_err();
}

int valcmp(val_rec *a, val_rec *b, int *result)
{
    int rc;
    if (a->kind == K_INT && b->kind == K_INT) {
        *result = a->integer < b->integer ? -1 : a->integer > b->integer ? 1 : 0;
        return 0;
    }
    if (a->kind == K_DBL || b->kind == K_DBL) {
        if ((rc = both_dbl(a, b)) < 0)
            return rc;
        // Equality is relative to the smaller magnitude: 1000 and 1000.0000005 differ by 5E-7,
        // less than 1000 / 1E9 = 1E-6, so they compare equal. If either side is 0 the margin is a
        // fixed 1E-9. The relation is therefore not transitive: 1E-12 and 2E-12 both equal 0 but
        // not each other.
        double m = std::fmin(std::fabs(a->real), std::fabs(b->real));
        if (m == 0)
            m = 1;
        double t = m / 1E9, d = a->real - b->real;
        *result = (d > -t && d < t) ? 0 : d >= t ? 1 : -1;
        return 0;
    }
    if (a->kind == K_DEC || b->kind == K_DEC) {
        if ((rc = both_dcb(a, b)) < 0)
            return rc;
        *result = dcbcmp(&a->decimal, &b->decimal);
        return 0;
    }
    if (a->kind == K_DATE || b->kind == K_DATE) {
        for (val_rec *v : {a, b}) {
            // A string facing a date is turned into a date in place; any other kind is an error,
            // even if the first operand has already been converted.
            if (v->kind == K_STR) {
                if ((rc = old_date(v)) < 0)
                    return rc;
            } else if (v->kind != K_DATE) {
                return seterr(E_KIND, nullptr);
            }
        }
        *result = a->date < b->date ? -1 : a->date > b->date ? 1 : 0;
        return 0;
    }
    if (a->kind == K_STR && b->kind == K_STR) {
        const char16_t *s = text_of(a), *t = text_of(b);
        int i = 0;
        // Compares raw 16-bit units without regard to language. A prefix sorts first because its
        // terminator is the smaller unit.
        while (s[i] && s[i] == t[i])
            i++;
        *result = s[i] < t[i] ? -1 : s[i] > t[i] ? 1 : 0;
        return 0;
    }
    if (a->kind == K_BLOCK && b->kind == K_BLOCK) {
        int la = blocklen(a), lb = blocklen(b);
        // Length decides before content, so a longer block is greater whatever its bytes are.
        if (la != lb) {
            *result = la < lb ? -1 : 1;
            return 0;
        }
        // Content begins after the 4-byte prefix. With length 0 the pointers may be null and are
        // not used.
        int c = la ? memcmp(a->block + 4, b->block + 4, size_t(la)) : 0;
        *result = c < 0 ? -1 : c > 0 ? 1 : 0;
        return 0;
    }
    return seterr(E_KIND, nullptr);
}

int valzero(const val_rec *val)
{
    switch (val->kind) {
    case K_INT: return val->integer == 0;
    case K_DEC: return dcbsgn(&val->decimal) == 0;
    case K_DBL: return val->real == 0;
    // The error is a nonzero value as well, so callers must test for 1 and not merely for true.
    default: return kind_err();
    }
}

int valsgn(const val_rec *val)
{
    switch (val->kind) {
    case K_INT: return val->integer > 0 ? 1 : val->integer < 0 ? -1 : 0;
    case K_DEC: return dcbsgn(&val->decimal);
    case K_DBL:
        // This threshold is much coarser than DBL_TINY: for 5E-11 the sign is 0 although valzero
        // says it is not zero.
        if (std::fabs(val->real) < 1E-10)
            return 0;
        return val->real > 0 ? 1 : -1;
    default: return kind_err();
    }
}
