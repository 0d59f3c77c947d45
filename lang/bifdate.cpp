// Built-in functions of dates: the date argument rule, parts of dates, day
// counts, weekday and month names, month ends and month arithmetic, weeks.
#include <cstdint>

#include "lang/bif.h"
#include "lang/bifarg.h"
#include "lang/kvldefs.h"
#include "runtime/date.h"
#include "runtime/mes.h"
#include "runtime/wstr.h"

int bif_date(val_rec *v, prg_obj *p, const prg_node *n, int extra, day_num *out)
{
    int r;
    if (v->kind == K_DATE) {
        *out = v->date;
        return 0;
    }
    if (v->kind == K_STR) {
        if ((r = val_needtext(v)) < 0 || (r = old_date(v)) < 0)
            return r;
        *out = v->date;
        return 0;
    }
    if (bif_nargs(p, n) - extra != 3)
        return bif_err(n, E_KIND);
    int32_t day, month, year;
    if ((r = bif_count(v, &day)) < 0 || (r = bif_evcount(p, n, 1, &month)) < 0 ||
        (r = bif_evcount(p, n, 2, &year)) < 0)
        return r;
    if (day == 0 && month == 0 && year == 0) {
        *out = 0;
        return 0;
    }
    int64_t y = year;
    if (y >= 0 && y <= 99) {
        // A two-digit year takes its century from the pivot first, so that
        // moving whole years below cannot leave the two-digit range.
        day_num t;
        if ((r = dt_make(&t, static_cast<int>(y), 1, 1, 0)) < 0)
            return r;
        y = dt_year(t);
    }
    // Month into 1..12 by whole years: 0 is December of the year before.
    int64_t m0 = static_cast<int64_t>(month) - 1;
    int64_t dy = m0 >= 0 ? m0 / 12 : -((-m0 + 11) / 12);
    y += dy;
    int m = static_cast<int>(m0 - dy * 12) + 1;
    if (y < 1600 || y > 9999)
        return bif_err(n, E_DATE);
    day_num first;
    if ((r = dt_make(&first, static_cast<int>(y), m, 1, 0)) < 0)
        return r;
    int64_t d = static_cast<int64_t>(first) + day - 1;
    if (d < 1 || d > DT_MAX)
        return bif_err(n, E_DATE);
    *out = static_cast<day_num>(d);
    return 0;
}

namespace {

// The first argument by the date argument rule.
int date_arg0(val_rec *res, prg_obj *p, prg_node *n, int extra, day_num *out)
{
    int r = bif_eval(res, p, n, 0);
    return r < 0 ? r : bif_date(res, p, n, extra, out);
}

// Message number of chapter of the session's message file, as the result.
int mes_text(val_rec *res, int chapter, int number)
{
    // Message files are 8-bit: each byte widens to one character.
    char16_t buf[256];
    strtows(buf, getmes_buf(0, chapter, number), 256);
    return bif_settext(res, buf, -1);
}

// day$ (weekday names, chapter 1) and month$ (month names, chapter 0).
int name_f(val_rec *res, prg_obj *p, prg_node *n, bool weekday)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0)
        return r;
    if (bif_isnum(res) && bif_nargs(p, n) == 1) {
        int32_t x;
        if ((r = bif_count(res, &x)) < 0)
            return r;
        if (weekday)
            return mes_text(res, 1, static_cast<int>(((int64_t(x) % 7) + 7) % 7) + 1);
        return mes_text(res, 0, static_cast<int>((((int64_t(x) - 1) % 12) + 12) % 12) + 1);
    }
    day_num d;
    if ((r = bif_date(res, p, n, 0, &d)) < 0)
        return r;
    if (weekday) {
        if ((r = dt_weekday(d)) < 0)
            return r;
        return mes_text(res, 1, r % 7 + 1); // Sunday is message 1
    }
    if ((r = dt_month(d)) < 0)
        return r;
    return mes_text(res, 0, r);
}

} // namespace

int datepart_f(val_rec *res, prg_obj *p, prg_node *n)
{
    day_num d;
    int r = date_arg0(res, p, n, 0, &d);
    if (r < 0)
        return r;
    switch (n->w[0]) {
    case F_YEAR: r = dt_year(d); break;
    case F_MONTH: r = dt_month(d); break;
    case F_DAY: r = dt_day(d); break;
    case F_DAYN: r = dt_weekday(d); break;
    case F_WEEK: r = dt_week(d); break;
    default: return bif_err(n, E_NOTSUP);
    }
    return r < 0 ? r : bif_setint(res, r);
}

int nday_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0)
        return r;
    if (res->kind == K_STR) {
        if ((r = val_needtext(res)) < 0 || (r = old_date(res)) < 0)
            return r;
    } else if (res->kind != K_DATE) {
        return bif_err(n, E_KIND);
    }
    return bif_setint(res, dt_todayn(res->date));
}

int ndays_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t x;
    int r = bif_evcount(p, n, 0, &x);
    if (r < 0)
        return r;
    if (x < 0 || x >= DT_MAX)
        return bif_err(n, E_DATE);
    return bif_setdate(res, dt_fromdayn(x));
}

int days_f(val_rec *res, prg_obj *p, prg_node *n) { return name_f(res, p, n, true); }
int months_f(val_rec *res, prg_obj *p, prg_node *n) { return name_f(res, p, n, false); }

int gdats_f(val_rec *res, prg_obj *p, prg_node *n)
{
    day_num d;
    int r = date_arg0(res, p, n, 0, &d);
    return r < 0 ? r : bif_setdate(res, d);
}

int eomonth_f(val_rec *res, prg_obj *p, prg_node *n)
{
    day_num d, e;
    int r = date_arg0(res, p, n, 0, &d);
    if (r < 0 || (r = dt_monthend(&e, d)) < 0)
        return r;
    return bif_setdate(res, e);
}

int addmonth_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0)
        return r;
    // The month count follows the date: second argument, or the fourth
    // when the date is given as day, month, year.
    int at = (res->kind == K_DATE || res->kind == K_STR) ? 1 : 3;
    day_num d, e;
    int32_t months;
    if ((r = bif_date(res, p, n, 1, &d)) < 0 || (r = bif_evcount(p, n, at, &months)) < 0 ||
        (r = dt_addmonth(&e, d, months)) < 0)
        return r;
    return bif_setdate(res, e);
}

int aweek_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t week, year;
    day_num d;
    int r = bif_evcount(p, n, 0, &week);
    if (r < 0 || (r = bif_evcount(p, n, 1, &year)) < 0 || (r = dt_weekstart(&d, week, year)) < 0)
        return r;
    return bif_setdate(res, d);
}

void bifdate_reg(eval_tab *t)
{
    static constexpr eval_ent handlers[] = {
        {F_YEAR, datepart_f}, {F_MONTH, datepart_f}, {F_DAY, datepart_f},    {F_DAYN, datepart_f},
        {F_WEEK, datepart_f}, {F_NDAY, nday_f},      {F_NDAYS, ndays_f},     {F_DAYS, days_f},
        {F_MONTHS, months_f}, {F_GDATS, gdats_f},    {F_EOMONTH, eomonth_f}, {F_ADDMONTH, addmonth_f},
        {F_AWEEK, aweek_f},
    };
    evalregs(t, handlers);
}
