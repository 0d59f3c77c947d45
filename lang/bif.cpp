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

// k counts from 0: with arguments at nodes 7 and 9, k = 1 follows word 5 of node 7 and returns 9,
// while k = 2 returns 0.
int bif_arg(prg_obj *p, const prg_node *n, int k)
{
    int count = p->t_exp.count;
    int a = n->w[3];
    // A chain longer than the node table is a loop of a damaged graph.
    for (int i = 0; a != 0 && i <= count; ++i) {
        // An index outside 1..count is returned only when it is argument k itself, so bif_eval
        // passes it to calcul instead of reporting E_BADARG; the chain cannot be followed beyond
        // it.
        if (a < 1 || a > count)
            return i == k ? a : 0;
        if (i == k)
            return a;
        a = prg_exp(p, a)->w[5];
    }
    return 0;
}

int bif_nargs(prg_obj *p, const prg_node *n)
{
    int count = p->t_exp.count;
    int a = n->w[3], i = 0;
    // An index out of range still counts as one argument, as in bif_arg; a looping chain stops at
    // count + 1.
    while (a != 0 && i <= count) {
        ++i;
        if (a < 1 || a > count)
            break;
        a = prg_exp(p, a)->w[5];
    }
    return i;
}

int bif_eval(val_rec *v, prg_obj *p, const prg_node *n, int k)
{
    int a = bif_arg(p, n, k);
    if (a == 0)
        return bif_err(n, E_BADARG);
    return calcul(v, p, a);
}

int bif_neednum(const val_rec *v, const prg_node *n) { return bif_isnum(v) ? 0 : bif_err(n, E_KIND); }

int bif_text(val_rec *v, const prg_node *n)
{
    if (v->kind == K_STR) {
        int r = val_needtext(v); // a string record always has its text
        return r < 0 ? r : 0;
    }
    if (v->kind != K_DATE)
        return bif_err(n, E_KIND);
    char16_t buf[16];
    int r = dt_wfmt8(v->date, buf);
    if (r < 0)
        return r;
    // Overwrites the caller's record: its K_DATE becomes K_STR.
    r = bif_settext(v, buf, -1);
    return r < 0 ? r : 0;
}

// The conversion works on v itself; *out is written only on success.
int bif_count(val_rec *v, int32_t *out)
{
    int r = cvlng(v);
    if (r < 0)
        return r;
    *out = v->integer;
    return 0;
}

int bif_evcount(prg_obj *p, const prg_node *n, int k, int32_t *out)
{
    bif_tmp t;
    int r = bif_eval(&t, p, n, k);
    if (r < 0)
        return r;
    return bif_count(&t, out);
}

int bif_settext(val_rec *res, const char16_t *s, int n)
{
    int r = val_needtext(res);
    if (r < 0)
        return r;
    wvar_str *w = res->text;
    if (n < 0)
        n = wslen(s);
    // One place more than n holds the closing zero: a text of 5 needs 6, though length stays 5.
    r = wvarstr_ext(w, n + 1);
    if (r < 0)
        return r;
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
