// Built-in functions: the shared argument helpers and the table of handlers
// by function number.
#include "lang/bif.h"

#include <cstring>

#include "lang/bifarg.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/var.h"
#include "runtime/date.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

int bif_arg(prg_obj *p, const prg_node *n, int k)
{
    int count = p->t_exp.count;
    int a = n->w[3];
    // A chain longer than the node table is a loop of a damaged graph.
    for (int i = 0; a != 0 && i <= count; ++i) {
        if (a < 1 || a > count) return i == k ? a : 0;
        if (i == k) return a;
        a = prg_exp(p, a)->w[5];
    }
    return 0;
}

int bif_nargs(prg_obj *p, const prg_node *n)
{
    int count = p->t_exp.count;
    int a = n->w[3], i = 0;
    while (a != 0 && i <= count) {
        ++i;
        if (a < 1 || a > count) break;
        a = prg_exp(p, a)->w[5];
    }
    return i;
}

int bif_eval(val_rec *v, prg_obj *p, const prg_node *n, int k)
{
    int a = bif_arg(p, n, k);
    if (a == 0) return bif_err(n, E_BADARG);
    return calcul(v, p, a);
}

int bif_neednum(const val_rec *v, const prg_node *n)
{
    return bif_isnum(v) ? 0 : bif_err(n, E_KIND);
}

int bif_text(val_rec *v, const prg_node *n)
{
    if (v->kind == K_STR) {
        int r = val_needtext(v);     // a string record always has its text
        return r < 0 ? r : 0;
    }
    if (v->kind != K_DATE) return bif_err(n, E_KIND);
    char16_t buf[16];
    int r = dt_wfmt8(v->date, buf);
    if (r < 0) return r;
    r = bif_settext(v, buf, -1);
    return r < 0 ? r : 0;
}

int bif_count(val_rec *v, int32_t *out)
{
    int r = cvlng(v);
    if (r < 0) return r;
    *out = v->integer;
    return 0;
}

int bif_evcount(prg_obj *p, const prg_node *n, int k, int32_t *out)
{
    bif_tmp t;
    int r = bif_eval(&t, p, n, k);
    if (r < 0) return r;
    return bif_count(&t, out);
}

int bif_settext(val_rec *res, const char16_t *s, int n)
{
    int r = val_needtext(res);
    if (r < 0) return r;
    wvar_str *w = res->text;
    if (n < 0) n = wslen(s);
    r = wvarstr_ext(w, n + 1);
    if (r < 0) return r;
    std::memmove(w->text, s, static_cast<size_t>(n) * sizeof(char16_t));
    w->text[n] = 0;
    w->length = n;
    res->kind = K_STR;
    return K_STR;
}

int bif_settext8(val_rec *res, const char *s)
{
    int r = cst_settext8(res, s);
    return r < 0 ? r : K_STR;
}

// ---- handlers by function number

namespace {

struct bif_ent {
    int code;
    eval_fn h;
};

constexpr bif_ent bif_list[] = {
    {1, pi_f},         {2, time_f},       {6, times_f},      {7, dates_f},     {9, rnd_f},
    {10, math_f},      {11, math_f},      {12, math_f},      {13, math_f},     {14, math_f},
    {15, math_f},      {16, math_f},      {17, math_f},      {18, math_f},     {19, math_f},
    {20, math_f},      {21, math_f},      {22, math_f},      {23, fac_f},      {24, math_f},
    {25, math_f},      {26, math_f},      {27, fix_f},       {28, int_f},      {29, sgn_f},
    {30, abs_f},       {31, ar2_f},       {32, mod_f},       {33, arr_f},      {34, atan2_f},
    {35, cnp_f},       {36, anp_f},       {37, len_f},       {38, val_f},      {39, ascii_f},
    {40, datepart_f},  {41, datepart_f},  {42, datepart_f},  {43, nday_f},     {44, datepart_f},
    {45, nums_f},      {46, spaces_f},    {47, chrs_f},      {48, ndays_f},    {49, days_f},
    {50, months_f},    {53, strings_f},   {54, instr_f},     {55, lefts_f},    {56, rights_f},
    {57, mids_f},      {58, segs_f},      {59, gdats_f},     {64, type_bi},    {65, pat_f},
    {73, min_f},       {74, max_f},       {75, sum_f},       {76, prd_f},      {77, avg_f},
    {78, var_f},       {79, uni_f},       {81, dim_f},       {90, sigma_f},    {94, vireblc_f},
    {95, toupper_f},   {96, tolower_f},   {98, find_f},      {99, datepart_f}, {100, eomonth_f},
    {101, addmonth_f}, {102, aweek_f},    {103, filexist_f}, {104, qtxinfo_f}, {115, ctrans_f},
    {129, clanam_f},   {130, clalev_f},   {131, clanbs_f},   {132, clasiz_f},  {133, clavar_f},
};

} // namespace

eval_fn bifhdl(int code)
{
    for (const bif_ent &e : bif_list)
        if (e.code == code) return e.h;
    return nullptr;
}
