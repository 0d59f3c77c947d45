// Built-in functions of numbers: constants and clock, the functions of one
// double, rounding, remainders and combinatorics.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lang/bif.h"
#include "lang/bifarg.h"
#include "lang/evop.h"
#include "lang/kvldefs.h"
#include "runtime/date.h"
#include "runtime/dec.h"
#include "runtime/valop.h"

// Computes the numeric built-ins, most of which evaluate their first argument straight into the
// result record, convert it in place and return the result's kind or minus an error. Whole results
// stay 32-bit integers where they fit and otherwise move to a decimal or a double, depending on
// the function. bif_angle is the state the calls share: io_kvlmda sets it, and angle_factor reads
// it at each trigonometric call, so a change affects later calls at once.
int32_t bif_angle = 0;

// One entry point for three actions: no v resets the unit to 0, v without set reads it, and both
// together write it. For a write the new value comes from v; set just marks the action.
int io_kvlmda(var_desc *, const int16_t *, int, val_rec *v, val_rec *set)
{
    if (!v) {
        bif_angle = 0;
        return 0;
    }
    if (!set) {
        bif_setint(v, bif_angle);
        return 0;
    }
    // As every variable of the setter table: an integer.
    if (v->kind != K_INT)
        return seterr(E_KIND, "kvlmda");
    int32_t x = v->integer;
    if (x < 0 || x > 2)
        return seterr(E_VALUE, "");
    bif_angle = x;
    return 0;
}

namespace {

constexpr double PI = 3.14159265358979323846;
// At this limit sinh and cosh reach about 1E80, half of e to the x.
constexpr double HYP_MAX = 184.89995462;   // ln(2E80)
constexpr double EXP_MIN = -181.904222346; // ln(1E-79)

// Radians per unit: multiply to go to radians, divide to come back. Setting 1 means radians, 2
// divides the right angle into 100 parts and 0 into 90, so 100 under setting 2 becomes PI / 2.
double angle_factor()
{
    switch (bif_angle) {
    case 1: return 1.0;
    case 2: return PI / 200.0;
    default: return PI / 180.0;
    }
}

int dec_result(val_rec *res, const dec_num &d)
{
    res->decimal = d;
    res->kind = K_DEC;
    return K_DEC;
}

int dec_of(dec_num *d, int32_t x) { return lngdcb(d, x); }

// A dec as an int when it is whole within 32 bits.
int dec_or_int(val_rec *res, const dec_num &d)
{
    // Both tests must pass: 7 becomes an integer, while 3000000000 is whole but stays a decimal.
    int32_t x;
    if (dcbislng(&d, 1) && dcblng(&d, &x) == 0)
        return bif_setint(res, x);
    return dec_result(res, d);
}

} // namespace

int pi_f(val_rec *res, prg_obj *, prg_node *)
{
    dec_num d;
    // Read from text because a double literal would keep only about 16 of these digits.
    int r = strdcb(&d, "3.1415926535897932384626433832795");
    if (r < 0)
        return r;
    return dec_result(res, d);
}

int time_f(val_rec *res, prg_obj *, prg_node *) { return bif_setint(res, tm_now(nullptr)); }

int times_f(val_rec *res, prg_obj *, prg_node *)
{
    char buf[16];
    tm_now(buf);
    return bif_settext8(res, buf);
}

int dates_f(val_rec *res, prg_obj *, prg_node *) { return bif_setdate(res, dt_today()); }

int rnd_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0 || (r = cvdbl(res)) < 0)
        return r;
    // drand48 gives 0 up to but not including 1, so an argument of 10 gives 0 to just below 10,
    // and a negative one gives values from there up to 0.
    return bif_setdbl(res, drand48() * res->real);
}

// Functions of one double, told apart by their number.
int math_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0 || (r = cvdbl(res)) < 0)
        return r;
    double x = res->real, y = 0.0;
    switch (n->w[0]) {
    case F_SQR:
        if (x < 0)
            return seterr(E_NEGARG, "");
        y = std::sqrt(x);
        break;
    case F_SIN:
    case F_COS:
    case F_TAN:
        // The limit applies to the argument as given, before it is converted to radians.
        if (std::fabs(x) > 1E9)
            return bif_err(n, E_VALUE);
        x *= angle_factor();
        y = n->w[0] == F_SIN ? std::sin(x) : n->w[0] == F_COS ? std::cos(x) : std::tan(x);
        break;
    case F_ASIN:
    case F_ACOS:
        // The inverse functions have no real result outside -1..1; within it the radians are
        // divided back into the current unit.
        if (std::fabs(x) > 1.0)
            return bif_err(n, 12);
        y = (n->w[0] == F_ASIN ? std::asin(x) : std::acos(x)) / angle_factor();
        break;
    case F_ATAN: y = std::atan(x) / angle_factor(); break;
    case F_SH:
    case F_CH:
    case F_TH:
        if (std::fabs(x) > HYP_MAX)
            return bif_err(n, E_OVERFLOW);
        y = n->w[0] == F_SH ? std::sinh(x) : n->w[0] == F_CH ? std::cosh(x) : std::tanh(x);
        break;
    case F_ASH: {
        double a = std::fabs(x);
        if (a > 1E40)
            return bif_err(n, E_OVERFLOW);
        // Works on the absolute value and restores the sign after. With a large negative x the sum
        // x + sqrt(x * x + 1) would cancel to 0 and the logarithm would fail.
        y = std::log(a + std::sqrt(x * x + 1.0));
        if (x < 0)
            y = -y;
        break;
    }
    case F_ACH: {
        double a = std::fabs(x);
        if (a > 1E40)
            return bif_err(n, E_OVERFLOW);
        // The sign of x is dropped, so -2 gives the same result as 2; below 1 the root would be of
        // a negative number.
        if (a < 1.0)
            return bif_err(n, E_DOMAIN);
        y = std::log(a + std::sqrt(x * x - 1.0));
        break;
    }
    case F_ATH:
        // At 1 the division below would be by zero, and at -1 the logarithm would be of 0, so both
        // ends are excluded.
        if (std::fabs(x) >= 1.0)
            return bif_err(n, E_DOMAIN);
        y = 0.5 * std::log((1.0 + x) / (1.0 - x));
        break;
    case F_EXP:
        if (x > HYP_MAX)
            return bif_err(n, E_OVERFLOW);
        // Very small results are cut to exactly 0 instead of being an error, unlike the upper end.
        y = x < EXP_MIN ? 0.0 : std::exp(x);
        break;
    case F_LOG:
    case F_LN:
        if (x < 0)
            return bif_err(n, 14);
        // Zero has an error number of its own, apart from the one for negative arguments.
        if (x == 0)
            return bif_err(n, 52);
        y = n->w[0] == F_LOG ? std::log10(x) : std::log(x);
        break;
    default: return bif_err(n, E_NOTSUP);
    }
    return bif_setdbl(res, y);
}

int atan2_f(val_rec *res, prg_obj *p, prg_node *n)
{
    bif_tmp x;
    int r = bif_eval(res, p, n, 0);
    if (r < 0 || (r = cvdbl(res)) < 0)
        return r;
    if ((r = bif_eval(&x, p, n, 1)) < 0 || (r = cvdbl(&x)) < 0)
        return r;
    // Two zeros give no direction. Otherwise the first argument is the y side: 1 and 0 give 90
    // when the unit is degrees.
    if (res->real == 0.0 && x->real == 0.0)
        return bif_err(n, E_VALUE);
    return bif_setdbl(res, std::atan2(res->real, x->real) / angle_factor());
}

// ---- rounding

namespace {

// int (floor) and fix (toward zero) of the result record.
int round_int(val_rec *res, const prg_node *n, bool floor_it)
{
    switch (res->kind) {
    case K_INT: return K_INT;
    case K_DBL: {
        double f = floor_it ? std::floor(res->real) : std::trunc(res->real);
        // Outside these bounds the cast to int32_t could overflow, so the whole value stays a
        // double. A NaN fails both comparisons and stays a double as well.
        if (f > -2147483647.0 && f < 2147483647.0)
            return bif_setint(res, static_cast<int32_t>(f));
        return bif_setdbl(res, f);
    }
    case K_DEC: {
        dec_num d = res->decimal;
        // The sign is taken before truncation, since -0.5 truncates to 0 and its floor must still
        // be -1.
        int neg = dcbsgn(&d) < 0;
        int cut = dcbtrunc(&d);
        // Truncation moves a negative value up, so the floor is one lower if a fraction was cut:
        // -2.5 becomes -2, then -3. A whole -2 has nothing cut and stays.
        if (floor_it && neg && cut) {
            int r = dcbadd(&d, &d, &dcb_one, 1);
            if (r < 0)
                return r;
        }
        return dec_or_int(res, d);
    }
    default: return bif_err(n, E_KIND);
    }
}

} // namespace

int fix_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    return r < 0 ? r : round_int(res, n, false);
}

int int_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    return r < 0 ? r : round_int(res, n, true);
}

int sgn_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    // The kind is checked first, so that text and dates end in an error under the function's name.
    if (r < 0 || (r = bif_neednum(res, n)) < 0)
        return r;
    return bif_setint(res, valsgn(res));
}

int abs_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0)
        return r;
    switch (res->kind) {
    case K_INT:
        if (res->integer >= 0)
            return K_INT;
        // Negating this value would overflow int32_t.
        if (res->integer == INT32_MIN) {
            // No integer result: the decimal, as for unary minus.
            dec_num d;
            if ((r = lngdcb(&d, res->integer)) < 0)
                return r;
            dcbneg(&d);
            return dec_result(res, d);
        }
        return bif_setint(res, -res->integer);
    case K_DBL: return bif_setdbl(res, std::fabs(res->real));
    case K_DEC:
        if (dcbsgn(&res->decimal) < 0)
            dcbneg(&res->decimal);
        return K_DEC;
    default: return bif_err(n, E_KIND);
    }
}

// Rounds to two decimals. A half goes up for a double but away from zero for a decimal, whose sign
// is set aside first: -0.125 gives -0.12 as a double and -0.13 as a decimal. An integer needs no
// work.
int ar2_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0)
        return r;
    switch (res->kind) {
    case K_INT: return K_INT;
    case K_DBL: return bif_setdbl(res, std::floor(res->real * 100.0 + 0.5) / 100.0);
    case K_DEC: {
        dec_num d = res->decimal, h;
        int neg = dcbsgn(&d) < 0;
        if (neg)
            dcbneg(&d);
        if ((r = dec_of(&h, 100)) < 0 || (r = dcbmul(&d, &d, &h)) < 0 ||
            (r = dcbadd(&d, &d, &dcb_half, 0)) < 0)
            return r;
        dcbtrunc(&d);
        if ((r = dcbdiv(&d, &d, &h)) < 0)
            return r;
        if (neg)
            dcbneg(&d);
        return dec_result(res, d);
    }
    default: return bif_err(n, E_KIND);
    }
}

int mod_f(val_rec *res, prg_obj *p, prg_node *n)
{
    bif_tmp b;
    int r = bif_eval(res, p, n, 0);
    if (r < 0 || (r = bif_eval(&b, p, n, 1)) < 0)
        return r;
    if (!bif_isnum(res) || !bif_isnum(&b))
        return bif_err(n, E_KIND);
    // A zero divisor gives the first argument back unchanged, and this return also keeps zero away
    // from the divisions below.
    if (valzero(&b))
        return res->kind;
    if (res->kind == K_DBL || b->kind == K_DBL) {
        if ((r = cvdbl(res)) < 0 || (r = cvdbl(&b)) < 0)
            return r;
        return bif_setdbl(res, std::fmod(res->real, b->real));
    }
    if (res->kind == K_DEC || b->kind == K_DEC) {
        if ((r = cvdcb(res)) < 0 || (r = cvdcb(&b)) < 0)
            return r;
        dec_num q;
        // Computes a - trunc(a / b) * b: for 7.5 and 2 the quotient 3.75 becomes 3, and 7.5 - 6
        // leaves 1.5. The last argument 1 makes dcbadd subtract.
        if ((r = dcbdiv(&q, &res->decimal, &b->decimal)) < 0)
            return r;
        dcbtrunc(&q);
        if ((r = dcbmul(&q, &q, &b->decimal)) < 0 || (r = dcbadd(&res->decimal, &res->decimal, &q, 1)) < 0)
            return r;
        return K_DEC;
    }
    // Two integers: the remainder of the truncating division.
    int64_t a = res->integer, d = b->integer;
    // The remainder has the sign of the first argument: -7 and 3 give -1. The operands are widened
    // to 64 bits because INT32_MIN % -1 overflows in 32.
    return bif_setint(res, static_cast<int32_t>(a % d));
}

// Rounds to the nearest multiple of the second argument, halves away from zero. For 17 and 5 the
// quotient 3.4 plus 0.5 truncates to 3 and gives 15; -7.5 and 5 give 1.5, then 2, then -10. The
// work is done in q, so the early returns can hand back the argument as it came.
int arr_f(val_rec *res, prg_obj *p, prg_node *n)
{
    bif_tmp step, q, half;
    int r = bif_eval(res, p, n, 0);
    if (r < 0 || (r = bif_eval(&step, p, n, 1)) < 0)
        return r;
    // valzero has three outcomes here: an error, 1 for a zero step, which returns the value
    // unrounded, and 0 to go on.
    if ((r = valzero(&step)) < 0)
        return r;
    if (r == 1)
        return res->kind;
    if ((r = valcpy(&q, res)) < 0 || (r = valdiv(&q, &step)) < 0)
        return r;
    if (q->kind == K_DEC && q->decimal.exp >= 16)
        return res->kind;
    // The sign is removed so that adding a half and cutting rounds both signs alike; it is put
    // back after the multiplication.
    int neg = valsgn(&q) < 0;
    if (neg && (r = valneg(&q)) < 0)
        return r;
    half->kind = K_DEC;
    half->decimal = dcb_half;
    if ((r = valadd(&q, &half)) < 0)
        return r;
    switch (q->kind) {
    case K_DEC: dcbtrunc(&q->decimal); break;
    case K_DBL: q->real = std::floor(q->real); break;
    case K_INT: break;
    default: return seterr(E_BADARG, "roundf");
    }
    if ((r = valmul(&q, &step)) < 0)
        return r;
    if (neg && (r = valneg(&q)) < 0)
        return r;
    if ((r = valcpy(res, &q)) < 0)
        return r;
    return res->kind;
}

// ---- combinatorics

namespace {

// A number argument as a 32-bit integer for the combinatorics.
int comb_arg(prg_obj *p, prg_node *n, int k, int32_t *out)
{
    bif_tmp t;
    int r = bif_eval(&t, p, n, k);
    if (r < 0 || (r = bif_neednum(&t, n)) < 0)
        return r;
    // The fraction is dropped rather than refused, so 5.7 counts as 5.
    return bif_count(&t, out);
}

// acc *= x (x an integer)
int dec_mulint(dec_num *acc, int64_t x)
{
    dec_num d;
    // The cast means x must fit in 32 bits; the callers bound their products for this.
    int r = dec_of(&d, static_cast<int32_t>(x));
    return r < 0 ? r : dcbmul(acc, acc, &d);
}

} // namespace

int fac_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0 || (r = bif_neednum(res, n)) < 0)
        return r;
    int64_t v;
    switch (res->kind) {
    case K_INT: v = res->integer; break;
    case K_DBL:
        // A fraction is refused here, and so is NaN, which compares unequal to itself. The range
        // tests that follow must come before the cast to an integer.
        if (std::trunc(res->real) != res->real)
            return bif_err(n, E_VALUE);
        if (res->real < 0)
            return bif_err(n, E_VALUE);
        if (res->real >= 59)
            return bif_err(n, E_OVERFLOW);
        v = static_cast<int64_t>(res->real);
        break;
    default: {
        int32_t x;
        if (!dcbislng(&res->decimal, 1) || dcblng(&res->decimal, &x) < 0)
            return bif_err(n, E_VALUE);
        v = x;
        break;
    }
    }
    if (v < 0)
        return bif_err(n, E_VALUE);
    if (v >= 59)
        return bif_err(n, E_OVERFLOW);
    // 12! is 479001600 and fits in 32 bits; 13! is 6227020800 and does not.
    if (v <= 12) {
        int32_t a = 1;
        for (int k = 2; k <= v; ++k)
            a *= k;
        return bif_setint(res, a);
    }
    // The top n mod 4 factors as an integer, then four factors at a time.
    int64_t m = v, a = 1;
    // For 15 this takes 15 * 14 * 13 = 2730 and leaves m at 12, a multiple of 4, so the loop below
    // ends exactly at 0. With n at most 58 no group of four exceeds 32 bits.
    for (int k = 0; k < v % 4; ++k)
        a *= m--;
    dec_num acc;
    if ((r = dec_of(&acc, static_cast<int32_t>(a))) < 0)
        return r;
    for (; m > 0; m -= 4)
        if ((r = dec_mulint(&acc, m * (m - 1) * (m - 2) * (m - 3))) < 0)
            return bif_err(n, E_OVERFLOW);
    return dec_result(res, acc);
}

int anp_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t nn, pp;
    int r = comb_arg(p, n, 0, &nn);
    if (r < 0 || (r = comb_arg(p, n, 1, &pp)) < 0)
        return r;
    // This also refuses a negative nn, since pp would then have to be below 0 as well.
    if (pp < 0 || pp > nn)
        return bif_err(n, E_VALUE);
    // While a is at most bound, a * (nn - k) cannot pass 2147483647, because no factor exceeds nn.
    // The test for nn > 0 avoids dividing by zero.
    const int64_t bound = nn > 0 ? 2147483647 / nn : 2147483647;
    int64_t a = 1;
    bool moved = false;
    dec_num acc = dcb_one;
    for (int64_t k = 0; k < pp; ++k) {
        // The integer part is moved into the decimal before the next factor could overflow it. For
        // 10 and 3 this does not happen and 10 * 9 * 8 = 720 stays an integer.
        if (a > bound) {
            if ((r = dec_mulint(&acc, a)) < 0)
                return r;
            moved = true;
            a = 1;
        }
        a *= nn - k;
    }
    if (!moved)
        return bif_setint(res, static_cast<int32_t>(a));
    if ((r = dec_mulint(&acc, a)) < 0)
        return r;
    return dec_result(res, acc);
}

int cnp_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t nn, pp;
    int r = comb_arg(p, n, 0, &nn);
    if (r < 0 || (r = comb_arg(p, n, 1, &pp)) < 0)
        return r;
    if (pp < 0 || pp > nn)
        return bif_err(n, E_VALUE);
    // Choosing pp or the other nn - pp gives the same count, so the shorter loop is used: 48 of 50
    // is computed as 2 of 50.
    if (pp > nn / 2)
        pp = nn - pp;
    constexpr int64_t BOUND = 2147483647;
    int64_t a = 1, k = 1;
    // Exact in integers while a × (n - k + 1) stays within 32 bits.
    for (; k <= pp; ++k) {
        int64_t f = static_cast<int64_t>(nn) - k + 1;
        // The product is tested before the division, so a count that would fit can still come back
        // as a decimal, as 16 of 33 does with 1166803110.
        if (a * f > BOUND)
            break;
        // After step k, a is the number of ways to choose k of nn, so the division leaves no
        // remainder: for 2 of 5, a goes 5, then 5 * 4 / 2 = 10.
        a = a * f / k;
    }
    if (k > pp)
        return bif_setint(res, static_cast<int32_t>(a));
    // Chunks: numerators in a, denominators in b, flushed into the decimal.
    dec_num acc, da, db;
    // The decimal takes over the exact count reached so far, and k still names the step that did
    // not fit.
    if ((r = dec_of(&acc, static_cast<int32_t>(a))) < 0)
        return r;
    a = 1;
    int64_t b = 1;
    auto flush = [&]() {
        int e;
        if ((e = dec_of(&da, static_cast<int32_t>(a))) < 0 ||
            (e = dec_of(&db, static_cast<int32_t>(b))) < 0 || (e = dcbmul(&acc, &acc, &da)) < 0 ||
            (e = dcbdiv(&acc, &acc, &db)) < 0)
            return e;
        a = b = 1;
        return 0;
    };
    for (; k <= pp; ++k) {
        int64_t f = static_cast<int64_t>(nn) - k + 1;
        // Flushing before either product passes 32 bits keeps the casts in flush exact; after it a
        // and b are 1, so the next factors fit.
        if (a * f > BOUND || b * k > BOUND)
            if ((r = flush()) < 0)
                return r;
        a *= f;
        b *= k;
    }
    // The factors gathered since the last flush are still in a and b.
    if ((r = flush()) < 0)
        return r;
    // The count is whole: drop what the chunked divisions left over.
    if ((r = dcbadd(&acc, &acc, &dcb_half, 0)) < 0)
        return r;
    dcbtrunc(&acc);
    return dec_result(res, acc);
}

void bifnum_reg(eval_tab *t)
{
    // math_f serves many of these codes and tells them apart by the node's code, so a new one
    // needs a case there too or it ends in E_NOTSUP.
    static constexpr eval_ent handlers[] = {
        {F_PI, pi_f},     {F_TIME, time_f}, {F_TIMES, times_f}, {F_DATES, dates_f}, {F_RND, rnd_f},
        {F_SQR, math_f},  {F_SIN, math_f},  {F_COS, math_f},    {F_TAN, math_f},    {F_ASIN, math_f},
        {F_ACOS, math_f}, {F_ATAN, math_f}, {F_SH, math_f},     {F_CH, math_f},     {F_TH, math_f},
        {F_ASH, math_f},  {F_ACH, math_f},  {F_ATH, math_f},    {F_EXP, math_f},    {F_LOG, math_f},
        {F_LN, math_f},   {F_FAC, fac_f},   {F_FIX, fix_f},     {F_INT, int_f},     {F_SGN, sgn_f},
        {F_ABS, abs_f},   {F_AR2, ar2_f},   {F_MOD, mod_f},     {F_ARR, arr_f},     {F_ATAN2, atan2_f},
        {F_CNP, cnp_f},   {F_ANP, anp_f},
    };
    evalregs(t, handlers);
}
