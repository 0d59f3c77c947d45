/*
 * Checks the conversions between day numbers, calendar dates, text and seconds of the day, plus
 * the clock functions. Day 1 is 1 January 1600, DT_MAX is 31 December 9999 and day 0 is the empty
 * date, shown as 00/00/0000. Tests build day numbers with mk and compare them through fmt or wfmt,
 * so many checks cover two conversions at once. Failing calls must return a negative code; several
 * checks also pin that the output keeps its value and that the error is recorded. The globals
 * dt_pivot and dt_fixclock outlive a test, so tests that change them hold a PivotGuard.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/date.h"
#include "runtime/err.h"

namespace {

day_num mk(int y, int m, int d, int pivot = 0)
{
    // A value outside the calendar. EXPECT does not stop the test, so a failed dt_make that leaves
    // n alone yields -999 and later comparisons fail too.
    day_num n = -999;
    EXPECT_EQ(dt_make(&n, y, m, d, pivot), 0) << y << "-" << m << "-" << d;
    return n;
}

std::string fmt(day_num n)
{
    char buf[16];
    int rc = dt_fmt(n, buf);
    // A failure becomes text such as "error 56", so callers can compare it like a date.
    return rc < 0 ? "error " + std::to_string(-rc) : std::string(buf);
}

std::string wfmt(day_num n)
{
    char16_t buf[16];
    if (dt_wfmt8(n, buf) < 0)
        return "error";
    std::string s;
    for (char16_t *p = buf; *p; ++p)
        s += (char)*p;
    return s;
}

// Restores both globals when the scope ends, including when a failed ASSERT returns early from the
// test.
struct PivotGuard {
    int32_t saved = dt_pivot;
    int fixed = dt_fixclock;
    ~PivotGuard()
    {
        dt_pivot = saved;
        dt_fixclock = fixed;
    }
};

} // namespace

TEST(Date, MakeTable)
{
    day_num n;
    EXPECT_EQ(mk(2024, 2, 29), 154923);
    // Weekdays run from 1 for Monday to 7 for Sunday; 29 February 2024 was a Thursday.
    EXPECT_EQ(dt_weekday(154923), 4);
    EXPECT_EQ(mk(1600, 1, 1), 1);
    EXPECT_EQ(mk(9999, 12, 31), DT_MAX);
    // With pivot 0, two-digit years fall in the hundred years from 1957: 57 gives 1957, while 56
    // gives 2056.
    EXPECT_EQ(fmt(mk(57, 1, 1)), "01/01/1957");
    EXPECT_EQ(fmt(mk(56, 1, 1)), "01/01/2056");
    EXPECT_EQ(fmt(mk(0, 1, 1)), "01/01/2000");
    EXPECT_EQ(fmt(mk(2000, 2, 29)), "29/02/2000");
    // The day before the calendar starts shares number 0 with the empty date; 30 December 1599 is
    // already refused below.
    EXPECT_EQ(mk(1599, 12, 31), 0);
    EXPECT_EQ(mk(0, 0, 0), 0);
    EXPECT_EQ(fmt(mk(60, 5, 5, 1960)), "05/05/1960");
    EXPECT_EQ(fmt(mk(59, 5, 5, 1960)), "05/05/2059");

    // Year 100 is neither a two-digit year nor inside the calendar. The last row shows that a zero
    // day and month with a nonzero day part is no empty date.
    struct {
        int y, m, d;
    } bad[] = {
        {2023, 2, 29}, {1900, 2, 29}, {1599, 12, 30}, {100, 1, 1},  {1599, 1, 1},  {10000, 1, 1}, {-1, 1, 1},
        {2024, 0, 1},  {2024, 13, 1}, {2024, 4, 31},  {2024, 1, 0}, {2024, 1, -3}, {0, 0, 1},
    };
    for (auto &b : bad) {
        // Every row expects the same code, so without clearing, an error left by an earlier row
        // would hide one that was not recorded.
        clrerr();
        n = -5;
        EXPECT_EQ(dt_make(&n, b.y, b.m, b.d, 0), -E_DATE) << b.y << "-" << b.m << "-" << b.d;
        EXPECT_EQ(n, -5);
        EXPECT_EQ(errfirst(), E_DATE);
    }
    // A pivot that would carry a two-digit year off the calendar.
    EXPECT_EQ(dt_make(&n, 1, 1, 1, 9950), -E_DATE);
    // The hundred years from 500 turn year 1 into 501, which lies before 1600.
    EXPECT_EQ(dt_make(&n, 1, 1, 1, 500), -E_DATE);
}

TEST(Date, YearBase)
{
    EXPECT_EQ(dt_yearbase(0), 0);
    EXPECT_EQ(dt_yearbase(1), 366);
    // The argument counts years from 1600. The first hundred hold 25 leap years, 1600 to 1696, so
    // 36500 + 25 = 36525.
    EXPECT_EQ(dt_yearbase(100), 36525);
}

// Every day of the calendar against the standard library's civil calendar.
TEST(Date, SplitMatchesCivilCalendarOverTheWholeRange)
{
    using namespace std::chrono;
    sys_days base = sys_days(year(1600) / January / 1);
    int weekday = 6; // 1 January 1600 is a Saturday
    for (day_num n = 1; n <= DT_MAX; ++n) {
        // Day 1 is the base date itself, hence n - 1.
        year_month_day ymd(base + days(n - 1));
        int y, m, d;
        // ASSERT stops at the first mismatch; the loop covers 8400 years, or 3068037 days.
        ASSERT_EQ(dt_split(n, &y, &m, &d), 0);
        ASSERT_EQ(y, (int)ymd.year()) << n;
        ASSERT_EQ(m, (int)(unsigned)ymd.month()) << n;
        ASSERT_EQ(d, (int)(unsigned)ymd.day()) << n;
        ASSERT_EQ(dt_weekday(n), weekday) << n;
        weekday = weekday % 7 + 1;
        // The way back is sampled at days 1, 98, 195 and so on.
        if (n % 97 == 1) {
            day_num back;
            ASSERT_EQ(dt_make(&back, y, m, d, 0), 0);
            ASSERT_EQ(back, n);
        }
    }
}

TEST(Date, SplitAndParts)
{
    int y, m, d;
    ASSERT_EQ(dt_split(0, &y, &m, &d), 0);
    EXPECT_EQ(y + m + d, 0);
    EXPECT_EQ(dt_split(DT_MAX + 1, &y, &m, &d), -E_DATE);
    EXPECT_EQ(dt_split(-1, &y, &m, &d), -E_DATE);

    day_num n = mk(2024, 3, 15);
    EXPECT_EQ(dt_day(n), 15);
    EXPECT_EQ(dt_month(n), 3);
    EXPECT_EQ(dt_year(n), 2024);
    EXPECT_EQ(dt_year(0), 0);
    // The day is valid here; the part selector 3 is what gets refused.
    EXPECT_EQ(dt_part(n, 3), -E_DATE);
    // Day 0 still has a weekday: Friday, the day before Saturday 1 January 1600.
    EXPECT_EQ(dt_weekday(0), 5);
    EXPECT_EQ(dt_weekday(-1), -E_DATE);
    EXPECT_EQ(dt_todayn(0), -1);
    EXPECT_EQ(dt_fromdayn(dt_todayn(n)), n);
}

TEST(Date, Weeks)
{
    // Days before the year's first Monday are week 0. 2021 began on a Friday, so week 1 starts on
    // 4 January.
    EXPECT_EQ(dt_week(mk(2021, 1, 1)), 0);
    EXPECT_EQ(dt_week(mk(2021, 1, 3)), 0);
    EXPECT_EQ(dt_week(mk(2021, 1, 4)), 1);
    EXPECT_EQ(dt_week(mk(2024, 1, 1)), 1);
    // 2024 began on a Monday, so its 366th day falls in week 365 / 7 + 1 = 53.
    EXPECT_EQ(dt_week(mk(2024, 12, 31)), 53);
    EXPECT_EQ(dt_week(0), 0);

    day_num n;
    ASSERT_EQ(dt_weekstart(&n, 1, 2021), 0);
    EXPECT_EQ(n, mk(2021, 1, 4));
    ASSERT_EQ(dt_weekstart(&n, 1, 2024), 0);
    EXPECT_EQ(n, mk(2024, 1, 1));
    ASSERT_EQ(dt_weekstart(&n, 0, 2021), 0);
    EXPECT_EQ(n, mk(2020, 12, 28));
    // The first Monday of 1600 is day 3, so week 0 would start at day -4, off the calendar.
    EXPECT_EQ(dt_weekstart(&n, 0, 1600), -E_DATE);
    // Every Monday of a few years is the start of its own week number.
    for (int year : {1600, 2020, 2021, 2024, 9999})
        for (day_num d = mk(year, 1, 1); d <= mk(year, 12, 31); ++d)
            if (dt_weekday(d) == 1) {
                ASSERT_EQ(dt_weekstart(&n, dt_week(d), year), 0);
                ASSERT_EQ(n, d) << fmt(d);
            }
}

TEST(Date, MonthArithmetic)
{
    // The day is kept unless the target month is shorter: 31 January 2024 plus one month gives 29
    // February, but 30 November plus 14 stays on the 30th.
    struct {
        int y, m, d, k;
        const char *out;
    } cases[] = {
        {2023, 3, 31, -1, "28/02/2023"}, {2024, 1, 15, -13, "15/12/2022"}, {2024, 1, 31, 1, "29/02/2024"},
        {2023, 1, 31, 1, "28/02/2023"},  {2024, 5, 10, 0, "10/05/2024"},   {2024, 11, 30, 14, "30/01/2026"},
        {2024, 1, 1, -12, "01/01/2023"}, {2024, 1, 1, -1, "01/12/2023"},   {2024, 12, 1, 12, "01/12/2025"},
    };
    for (auto &c : cases) {
        day_num n;
        ASSERT_EQ(dt_addmonth(&n, mk(c.y, c.m, c.d), c.k), 0);
        EXPECT_EQ(fmt(n), c.out) << c.y << "-" << c.m << "-" << c.d << " + " << c.k;
    }
    // A marker that the four failing calls below must leave unchanged.
    day_num n = 77;
    EXPECT_EQ(dt_addmonth(&n, 0, 1), -E_DATE);
    EXPECT_EQ(dt_addmonth(&n, mk(9999, 12, 1), 1), -E_DATE);
    // Moving before 1600 must fail, not land in the two-digit years.
    EXPECT_EQ(dt_addmonth(&n, mk(1600, 1, 1), -12 * 1550), -E_DATE);
    EXPECT_EQ(dt_addmonth(&n, mk(2000, 1, 1), INT32_MIN), -E_DATE);
    EXPECT_EQ(n, 77);

    ASSERT_EQ(dt_monthend(&n, mk(2024, 2, 3)), 0);
    EXPECT_EQ(fmt(n), "29/02/2024");
    ASSERT_EQ(dt_monthend(&n, mk(2023, 12, 31)), 0);
    EXPECT_EQ(fmt(n), "31/12/2023");
    // The empty date is its own month end, although dt_addmonth refuses it.
    ASSERT_EQ(dt_monthend(&n, 0), 0);
    EXPECT_EQ(n, 0);
}

TEST(Date, Texts)
{
    PivotGuard g;
    EXPECT_EQ(fmt(0), "00/00/0000");
    EXPECT_EQ(fmt(mk(2024, 2, 29)), "29/02/2024");
    EXPECT_EQ(fmt(-1), "error 56");
    char buf[16] = "junk";
    EXPECT_EQ(dt_fmt(DT_MAX + 1, buf), -E_DATE);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(wfmt(1), "16000101");
    // The empty date is written with six zeros, not eight, and dt_parse8 reads that form back as
    // day 0.
    EXPECT_EQ(wfmt(0), "000000");
    EXPECT_EQ(wfmt(mk(2024, 2, 29)), "20240229");

    // Both slashes are required. An empty year reads as 0 and becomes 2000, but an empty day or
    // month is refused, as is anything after the year.
    struct {
        const char *text;
        int rc;
        const char *out;
    } parses[] = {
        {"1/2/3", 0, "01/02/2003"}, {"0/0/0", 0, "00/00/0000"},       {"29/02/2024", 0, "29/02/2024"},
        {"1/2/", 0, "01/02/2000"},  {"31/12/1599", 0, "00/00/0000"},  {"1//2024", -E_DATE, ""},
        {"/2/2024", -E_DATE, ""},   {"1-2-2024", -E_DATE, ""},        {"1/2", -E_DATE, ""},
        {"1/2/2024/", -E_DATE, ""}, {"1/2/2024 ", -E_DATE, ""},       {"", -E_DATE, ""},
        {"30/2/2024", -E_DATE, ""}, {"1/1/99999999999", -E_DATE, ""},
    };
    for (auto &p : parses) {
        day_num n = -7;
        EXPECT_EQ(dt_parse(p.text, &n), p.rc) << p.text;
        if (p.rc == 0) {
            EXPECT_EQ(fmt(n), p.out) << p.text;
        }
    }

    // A length other than 6 or 8 gives E_KIND; a fitting length with bad characters or an
    // impossible date gives E_DATE.
    struct {
        const char *text;
        int rc;
        const char *out;
    } p8[] = {
        {"240229", 0, "29/02/2024"}, {"20240229", 0, "29/02/2024"}, {"16000101", 0, "01/01/1600"},
        {"000000", 0, "00/00/0000"}, {"570101", 0, "01/01/1957"},   {"2024022", -E_KIND, ""},
        {"", -E_KIND, ""},           {"202402290", -E_KIND, ""},    {"2024ab01", -E_DATE, ""},
        {"230229", -E_DATE, ""},
    };
    for (auto &p : p8) {
        clrerr();
        day_num n = -7;
        EXPECT_EQ(dt_parse8(p.text, &n), p.rc) << p.text;
        if (p.rc == 0) {
            EXPECT_EQ(fmt(n), p.out) << p.text;
        } else {
            EXPECT_EQ(errfirst(), -p.rc);
        }
    }
    // dt_parse8 follows the global pivot: 59 now lies before the start year 1960 and moves to
    // 2059.
    dt_pivot = 1960;
    day_num n;
    ASSERT_EQ(dt_parse8("590101", &n), 0);
    EXPECT_EQ(fmt(n), "01/01/2059");
}

TEST(Time, MakeSplitTexts)
{
    time_secs s;
    ASSERT_EQ(tm_make(&s, 23, 59, 59), 0);
    EXPECT_EQ(s, 86399);
    for (auto [h, m, sec] : {std::tuple{24, 0, 0}, {-1, 0, 0}, {0, 60, 0}, {0, 0, 60}, {0, -1, 0}})
        EXPECT_EQ(tm_make(&s, h, m, sec), -E_DATE);
    int h, m, sec;
    EXPECT_EQ(tm_split(86400, &h, &m, &sec), -E_DATE);
    EXPECT_EQ(tm_split(-1, &h, &m, &sec), -E_DATE);
    ASSERT_EQ(tm_split(3661, &h, &m, &sec), 0);
    EXPECT_EQ(h * 10000 + m * 100 + sec, 10101);
    // tm_hour does not limit its input to one day: 90000 / 3600 = 25, whereas tm_split refuses
    // 86400.
    EXPECT_EQ(tm_hour(90000), 25);

    char buf[16] = "junk";
    ASSERT_EQ(tm_fmt(3661, buf), 0);
    EXPECT_STREQ(buf, "01:01:01");
    EXPECT_EQ(tm_fmt(86400, buf), -E_DATE);
    EXPECT_STREQ(buf, "");

    ASSERT_EQ(tm_parse("1:2:3", &s), 0);
    EXPECT_EQ(s, 3723);
    // Empty minutes and seconds count as zero, giving 12 * 3600 = 43200, but both colons and the
    // hour must be present.
    ASSERT_EQ(tm_parse("12::", &s), 0);
    EXPECT_EQ(s, 43200);
    EXPECT_EQ(tm_parse("24:00:00", &s), -E_DATE);
    EXPECT_EQ(tm_parse("12:00", &s), -E_DATE);
    EXPECT_EQ(tm_parse(":1:1", &s), -E_DATE);
}

TEST(Clock, FixedClockOfTestMode)
{
    PivotGuard g;
    // A nonzero setting freezes the date at 1 January 1989 and the time at midnight.
    dt_fixclock = 1;
    EXPECT_EQ(dt_today(), 142081);
    EXPECT_EQ(mk(1989, 1, 1), 142081);
    EXPECT_EQ(tm_secs(), 0);
    char buf[16];
    EXPECT_EQ(tm_now(buf), 0);
    EXPECT_STREQ(buf, "00:00:00");
    EXPECT_EQ(tm_now(nullptr), 0);

    dt_fixclock = 0;
    int y, mo, d, h, mi, s;
    ASSERT_EQ(dt_nowparts(&y, &mo, &d, &h, &mi, &s), 0);
    day_num today = dt_today();
    // Needs a machine clock set later than 1 January 2020.
    EXPECT_GT(today, mk(2020, 1, 1));
    int ty, tm, td;
    ASSERT_EQ(dt_split(today, &ty, &tm, &td), 0);
    // The two clock readings may straddle midnight; allow one day.
    day_num parts = mk(y, mo, d);
    EXPECT_LE(today - parts, 1);
    EXPECT_GE(tm_secs(), 0);
    EXPECT_LE(tm_secs(), 86399);
}
