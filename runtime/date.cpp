// Dates and times: calendar arithmetic over day numbers, the date and time
// texts, the two-digit-year pivot and the clock with its fixed test value.
#include "runtime/date.h"
#include "runtime/err.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Converts between calendar fields, fixed-width texts and plain integers: a day number for dates,
// seconds since midnight for times. Parsers and month arithmetic end in dt_make, which does the
// range checks; formatters and field readers start from dt_split, its inverse. dt_pivot and
// dt_fixclock are shared mutable state: the pivot affects dt_make calls that pass pivot 0 and a
// year below 100, the clock switch only dt_today and tm_secs.
int32_t dt_pivot = 1957;
int dt_fixclock = 0;

namespace {

// Entry m counts the days of an ordinary year up to the end of month m, so entry m - 1 is the
// offset of month m. Leap days are added by the callers.
constexpr int cum_days[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

int date_err() { return seterr(E_DATE, ""); }

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be 1..12, since it indexes cum_days unchecked.
int month_len(int64_t y, int m)
{
    if (m == 2)
        return is_leap(y) ? 29 : 28;
    return cum_days[m] - cum_days[m - 1];
}

// Reads "a<sep>b<sep>c": the first character must be a digit; b and c may
// be empty (0).  Fields are capped so that no overflow can happen; any
// capped value is out of every valid range anyway.
bool parse3(const char *text, char sep, int f[3])
{
    if (!text || *text < '0' || *text > '9')
        return false;
    int k = 0;
    f[0] = f[1] = f[2] = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == sep) {
            if (++k > 2)
                return false;
        } else if (*p >= '0' && *p <= '9') {
            if (f[k] < 1000000)
                f[k] = f[k] * 10 + (*p - '0');
        } else {
            return false;
        }
    }
    return k == 2;
}

// The leading digits of text[0..len), 0 when it does not start with one.
int lead_digits(const char *text, int len)
{
    int v = 0;
    for (int i = 0; i < len && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v * 10 + (text[i] - '0');
    return v;
}

bool local_now(struct tm *tm)
{
    time_t t = time(nullptr);
    return localtime_r(&t, tm) != nullptr;
}

} // namespace

int32_t dt_yearbase(int y)
{
    // 7305 / 20 is 365.25 days a year; the - 3 holds back a leap day until its year is over. For y
    // = 4: 29217 / 20 = 1460, plus 1 for leap year 1600, gives 1461. Year 0 is set apart because
    // -3 / 20 truncates to 0, not -1.
    int32_t q = y == 0 ? -1 : (int32_t)((7305LL * y - 3) / 20);
    return (y - 1) / 400 + q - (y - 1) / 100 + 1;
}

int dt_make(day_num *out, int year, int month, int day, int pivot)
{
    // Both spellings of the empty date must be accepted before the range check, which would refuse
    // them.
    if ((year == 0 && month == 0 && day == 0) || (year == 1599 && month == 12 && day == 31)) {
        *out = 0;
        return 0;
    }
    if (year < 0 || (year >= 100 && year < 1600) || year > 9999 || day <= 0)
        return date_err();
    int64_t y = year;
    if (y < 100) {
        // With pivot 1957, 57 becomes 1957, while 56 first becomes 1956, lies below the pivot and
        // moves up to 2056. 64 bits keep a huge pivot from overflowing.
        int64_t p = pivot ? pivot : dt_pivot;
        y += p - p % 100;
        if (y < p)
            y += ((p - y) + 99) / 100 * 100;
        // A pivot far outside the calendar cannot give a valid year.
        if (y < 1600 || y > 9999)
            return date_err();
    }
    // The month test must come first, as it guards the table index in month_len.
    if (month < 1 || month > 12 || day > month_len(y, month))
        return date_err();
    // 1 January 1989 gives dt_yearbase(389) = 142080, plus 0, plus 1: 142081, the value of
    // DT_FIXDAY.
    int32_t n = dt_yearbase((int)(y - 1600)) + cum_days[month - 1] + day;
    if (month > 2 && is_leap(y))
        ++n;
    *out = n;
    return 0;
}

int dt_split(day_num n, int *year, int *month, int *day)
{
    if (n == 0) {
        *year = *month = *day = 0;
        return 0;
    }
    if (n < 0 || n > DT_MAX)
        return date_err();
    // No year exceeds 366 days, so this guess is never too late and the loop only climbs, 17 steps
    // at DT_MAX. It stops with n in year y, making doy 1..366.
    int y = (n - 1) / 366;
    while (dt_yearbase(y + 1) < n)
        ++y;
    int doy = n - dt_yearbase(y);
    int yr = 1600 + y;
    // 29 February is day 60 and has no place in cum_days; later days shift down by one so that the
    // ordinary table fits.
    if (is_leap(yr)) {
        if (doy == 60) {
            *year = yr;
            *month = 2;
            *day = 29;
            return 0;
        }
        if (doy > 60)
            --doy;
    }
    int m = 1;
    while (m < 12 && doy > cum_days[m])
        ++m;
    *year = yr;
    *month = m;
    *day = doy - cum_days[m - 1];
    return 0;
}

int dt_part(day_num n, int part)
{
    if (part < 0 || part > 2)
        return date_err();
    int f[3] = {};
    int rc = dt_split(n, &f[2], &f[1], &f[0]);
    return rc < 0 ? rc : f[part];
}

int dt_day(day_num n) { return dt_part(n, 0); }
int dt_month(day_num n) { return dt_part(n, 1); }
int dt_year(day_num n) { return dt_part(n, 2); }

int dt_weekday(day_num n)
{
    if (n < 0 || n > DT_MAX)
        return date_err();
    // Day 1 gives 5 % 7 + 1 = 6, a Saturday. The empty date is not refused and gives 5.
    return (n + 4) % 7 + 1;
}

int dt_week(day_num n)
{
    int y = 0, m = 0, d = 0;
    int rc = dt_split(n, &y, &m, &d);
    if (rc < 0)
        return rc;
    if (n == 0)
        return 0;
    day_num b = dt_yearbase(y - 1600) + 1;
    // c is the weekday of 1 January, 0 for Monday. Week 1 is the first with at least four days in
    // the year; earlier days get week 0, and late December is never moved into the next year's
    // week 1. In 1989 c is 6, so 1 January is week 0 and 2 January week 1.
    int c = (b + 4) % 7;
    return (n + c - b) / 7 + (c < 4 ? 1 : 0);
}

int dt_weekstart(day_num *out, int week, int year)
{
    day_num b = 0;
    int rc = dt_make(&b, year, 1, 1, 0);
    if (rc < 0)
        return rc;
    int c = (b + 4) % 7;
    // The Monday of the week, matching dt_week: week 1 of 1989 is 142081 + 7 - 6 = 142082, 2
    // January. The week itself is not range-checked, only the resulting day.
    int64_t r = (int64_t)b + 7LL * week - c - (c <= 3 ? 7 : 0);
    if (r < 0 || r > DT_MAX)
        return date_err();
    *out = (day_num)r;
    return 0;
}

int dt_addmonth(day_num *out, day_num n, int months)
{
    int y = 0, m = 0, d = 0;
    int rc = dt_split(n, &y, &m, &d);
    if (rc < 0)
        return rc;
    int64_t yy = y, mm = (int64_t)m + months;
    if (mm > 12) {
        yy += (mm - 1) / 12;
        mm = (mm - 1) % 12 + 1;
    } else if (mm < 1) {
        // Division truncates toward zero: January minus 13 months gives mm = -12, so two years
        // back and month 12.
        yy -= (-mm) / 12 + 1;
        mm = mm % 12 + 12;
    }
    // The empty date has day 0 and fails here, as does any move that
    // leaves the calendar (which must not fall into the two-digit years).
    if (d <= 0 || yy < 1600 || yy > 9999)
        return date_err();
    // 31 January plus one month becomes the last of February, so moving back again does not
    // restore the 31st.
    if (d > 28 && d > month_len(yy, (int)mm))
        d = month_len(yy, (int)mm);
    return dt_make(out, (int)yy, (int)mm, d, 0);
}

int dt_monthend(day_num *out, day_num n)
{
    int y = 0, m = 0, d = 0;
    int rc = dt_split(n, &y, &m, &d);
    if (rc < 0)
        return rc;
    // Month 0 must not reach month_len, which would index before the table.
    if (n == 0) {
        *out = 0;
        return 0;
    }
    return dt_make(out, y, m, month_len(y, m), 0);
}

day_num dt_today()
{
    if (dt_fixclock == 1)
        return DT_FIXDAY;
    struct tm tm;
    day_num n = 0;
    // If the clock cannot be read, n stays 0 and the caller gets the empty date.
    if (local_now(&tm))
        dt_make(&n, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0);
    return n;
}

int32_t dt_todayn(day_num n) { return n - 1; }
day_num dt_fromdayn(int32_t n) { return n + 1; }

int dt_fmt(day_num n, char *out)
{
    int y = 0, m = 0, d = 0;
    out[0] = 0;
    int rc = dt_split(n, &y, &m, &d);
    if (rc < 0)
        return rc;
    char buf[40];
    // dt_split bounds the fields, so the text is exactly 10 characters and the copy of 11 includes
    // the terminator.
    snprintf(buf, sizeof buf, "%2.2d/%2.2d/%4.4d", d, m, y);
    memcpy(out, buf, 11);
    return 0;
}

int dt_parse(const char *text, day_num *out)
{
    int f[3] = {};
    if (!parse3(text, '/', f))
        return date_err();
    return dt_make(out, f[2], f[1], f[0], 0);
}

int dt_wfmt8(day_num n, char16_t *out)
{
    int y = 0, m = 0, d = 0;
    out[0] = 0;
    int rc = dt_split(n, &y, &m, &d);
    if (rc < 0)
        return rc;
    char buf[16];
    // The empty date comes out as "000000", six characters, which dt_parse8 reads back as 0.
    snprintf(buf, sizeof buf, "%2.2d%2.2d%2.2d", y, m, d);
    int i = 0;
    for (; buf[i]; ++i)
        out[i] = (unsigned char)buf[i];
    out[i] = 0;
    return 0;
}

int dt_parse8(const char *text, day_num *out)
{
    if (!text)
        text = "";
    int len = 0;
    // Stopping at 9 is enough to tell an overlong text from one of 8.
    while (text[len] && len < 9)
        ++len;
    if (len == 8)
        return dt_make(out, lead_digits(text, 4), lead_digits(text + 4, 2), lead_digits(text + 6, 2), 0);
    // Six characters are yymmdd, with the century taken from dt_pivot.
    if (len == 6)
        return dt_make(out, lead_digits(text, 2), lead_digits(text + 2, 2), lead_digits(text + 4, 2), 0);
    return seterr(E_KIND, "");
}

int tm_make(time_secs *out, int hours, int minutes, int seconds)
{
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
        return date_err();
    *out = hours * 3600 + minutes * 60 + seconds;
    return 0;
}

int tm_split(time_secs s, int *hours, int *minutes, int *seconds)
{
    if (s < 0 || s > 86399)
        return date_err();
    *hours = tm_hour(s);
    *minutes = tm_min(s);
    *seconds = tm_sec(s);
    return 0;
}

int tm_hour(time_secs s) { return s / 3600; }
int tm_min(time_secs s) { return s % 3600 / 60; }
int tm_sec(time_secs s) { return s % 60; }

int tm_fmt(time_secs s, char *out)
{
    int h = 0, m = 0, sec = 0;
    out[0] = 0;
    int rc = tm_split(s, &h, &m, &sec);
    if (rc < 0)
        return rc;
    char buf[40];
    snprintf(buf, sizeof buf, "%2.2d:%2.2d:%2.2d", h, m, sec);
    memcpy(out, buf, 9);
    return 0;
}

int tm_parse(const char *text, time_secs *out)
{
    int f[3] = {};
    if (!parse3(text, ':', f))
        return date_err();
    return tm_make(out, f[0], f[1], f[2]);
}

time_secs tm_secs()
{
    if (dt_fixclock == 1)
        return 0;
    struct tm tm;
    // A failed clock reading is indistinguishable from midnight.
    if (!local_now(&tm))
        return 0;
    // A leap second reads as the last second of its minute.
    int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    return tm.tm_hour * 3600 + tm.tm_min * 60 + sec;
}

time_secs tm_now(char *out)
{
    time_secs s = tm_secs();
    if (out)
        tm_fmt(s, out);
    return s;
}

int dt_nowparts(int *year, int *month, int *day, int *hours, int *minutes, int *seconds)
{
    struct tm tm;
    // One reading supplies all six parts, so date and time cannot fall on different sides of
    // midnight. dt_fixclock is not consulted.
    if (!local_now(&tm))
        return seterr_errno("localtime");
    *year = tm.tm_year + 1900;
    *month = tm.tm_mon + 1;
    *day = tm.tm_mday;
    *hours = tm.tm_hour;
    *minutes = tm.tm_min;
    *seconds = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    return 0;
}
