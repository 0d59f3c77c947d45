// Dates and times: temporary skeleton, filled in below.
#include "runtime/date.h"
#include "runtime/err.h"

int32_t dt_pivot = 1957;
int     dt_fixclock = 0;

int32_t dt_yearbase(int) { return 0; }
int  dt_make(day_num *, int, int, int, int) { return seterr(E_NOTSUP, ""); }
int  dt_split(day_num, int *, int *, int *) { return seterr(E_NOTSUP, ""); }
int  dt_part(day_num, int) { return seterr(E_NOTSUP, ""); }
int  dt_day(day_num n) { return dt_part(n, 0); }
int  dt_month(day_num n) { return dt_part(n, 1); }
int  dt_year(day_num n) { return dt_part(n, 2); }
int  dt_weekday(day_num) { return seterr(E_NOTSUP, ""); }
int  dt_week(day_num) { return seterr(E_NOTSUP, ""); }
int  dt_weekstart(day_num *, int, int) { return seterr(E_NOTSUP, ""); }
int  dt_addmonth(day_num *, day_num, int) { return seterr(E_NOTSUP, ""); }
int  dt_monthend(day_num *, day_num) { return seterr(E_NOTSUP, ""); }
day_num dt_today() { return DT_FIXDAY; }
int32_t dt_todayn(day_num n) { return n - 1; }
day_num dt_fromdayn(int32_t n) { return n + 1; }
int  dt_fmt(day_num, char *out) { out[0] = 0; return seterr(E_NOTSUP, ""); }
int  dt_parse(const char *, day_num *) { return seterr(E_NOTSUP, ""); }
int  dt_wfmt8(day_num, char16_t *out) { out[0] = 0; return seterr(E_NOTSUP, ""); }
int  dt_parse8(const char *, day_num *) { return seterr(E_NOTSUP, ""); }
int  tm_make(time_secs *, int, int, int) { return seterr(E_NOTSUP, ""); }
int  tm_split(time_secs, int *, int *, int *) { return seterr(E_NOTSUP, ""); }
int  tm_hour(time_secs s) { return s / 3600; }
int  tm_min(time_secs s) { return s % 3600 / 60; }
int  tm_sec(time_secs s) { return s % 60; }
int  tm_fmt(time_secs, char *out) { out[0] = 0; return seterr(E_NOTSUP, ""); }
int  tm_parse(const char *, time_secs *) { return seterr(E_NOTSUP, ""); }
time_secs tm_secs() { return 0; }
time_secs tm_now(char *out) { if (out) out[0] = 0; return 0; }
int  dt_nowparts(int *, int *, int *, int *, int *, int *) { return seterr(E_NOTSUP, ""); }
