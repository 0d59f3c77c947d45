// Dates (day numbers of the Gregorian calendar, 1 January 1600 .. 31
// December 9999) and times of day (seconds since midnight).
//
// Results are 0 (or the value asked for) on success and minus an error
// number on failure; bad dates and times are error 56 with the empty name.
#pragma once
#include <cstdint>

using day_num = int32_t;   // 1 = 1 January 1600, 0 = the empty date
using time_secs = int32_t; // 0 .. 86399

constexpr day_num DT_MAX = 3068037;   // 31 December 9999
constexpr day_num DT_FIXDAY = 142081; // today under the fixed clock: 1 January 1989

// Century pivot for two-digit years (system variable kvldcs): a year y of
// 0..99 is the first year at or after the pivot that ends in y.
extern int32_t dt_pivot; // initially 1957
// Fixed clock of test mode: when 1, today is 1 January 1989 and the time 0.
extern int dt_fixclock; // initially 0

int32_t dt_yearbase(int y); // days before 1 January of 1600 + y

int dt_make(day_num *out, int year, int month, int day, int pivot); // pivot 0: dt_pivot
int dt_split(day_num n, int *year, int *month, int *day);
int dt_part(day_num n, int part); // 0 day, 1 month, 2 year
int dt_day(day_num n);
int dt_month(day_num n);
int dt_year(day_num n);
int dt_weekday(day_num n); // 1 Monday .. 7 Sunday
int dt_week(day_num n);
int dt_weekstart(day_num *out, int week, int year);
int dt_addmonth(day_num *out, day_num n, int months);
int dt_monthend(day_num *out, day_num n);
day_num dt_today();
int32_t dt_todayn(day_num n);   // the language's day count: n - 1
day_num dt_fromdayn(int32_t n); // n + 1

int dt_fmt(day_num n, char *out); // "dd/mm/yyyy", out: 11 bytes
int dt_parse(const char *text, day_num *out);
int dt_wfmt8(day_num n, char16_t *out); // "yyyymmdd", out: 9 characters
int dt_parse8(const char *text, day_num *out);

int tm_make(time_secs *out, int hours, int minutes, int seconds);
int tm_split(time_secs s, int *hours, int *minutes, int *seconds);
int tm_hour(time_secs s);
int tm_min(time_secs s);
int tm_sec(time_secs s);
int tm_fmt(time_secs s, char *out); // "hh:mm:ss", out: 9 bytes
int tm_parse(const char *text, time_secs *out);
time_secs tm_secs();
time_secs tm_now(char *out); // out may be null; else 9 bytes
int dt_nowparts(int *year, int *month, int *day, int *hours, int *minutes, int *seconds);
