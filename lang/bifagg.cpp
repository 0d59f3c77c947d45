// Aggregates over lists and arrays: the walk over the argument list with
// array ranges expanded, the per-aggregate callbacks, sigma and the list
// collectors of the engine's dialog boxes.
#include <cfloat>
#include <cstring>

#include "lang/bif.h"
#include "lang/bifarg.h"
#include "lang/cls.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/mem.h"
#include "runtime/valop.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

// Evaluates min, max, sum, product, average, variance, find, first repeat and sigma calls one
// value at a time, without building a list first. For all but sigma, aggreval runs a start
// callback, lets arrwalk feed the elements to an each callback, and has a finish callback turn the
// accumulator into the result. An each callback returns 0 to go on, a positive number to stop
// early, or minus an error; agg_ctx carries its count and extra storage. The lst collectors share
// lst_col, whose buffer pointers and limits must be set before a walk and move as elements are
// written.
lst_state lst_col;

namespace {

// Node numbers start at 1, because 0 ends a chain.
bool exp_ok(prg_obj *p, int node) { return node >= 1 && node <= p->t_exp.count; }

// Values of the range-end chain from `first`: an empty node (code 0) marks
// a dimension that keeps its start.
int end_values(prg_obj *p, int sel, int ref, int first, int32_t *out, bool *empty)
{
    int cnt = 0;
    for (int node = first; node != 0; node = exp_ok(p, node) ? prg_exp(p, node)->w[5] : 0) {
        if (cnt == VAR_MAXDIM)
            return idnerr(p, sel, ref, E_NDIM);
        // A node number outside the table counts as an empty dimension too, and the loop step then
        // ends the chain because it cannot read a next link.
        if (!exp_ok(p, node) || prg_exp(p, node)->w[0] == 0) {
            empty[cnt] = true;
            out[cnt++] = 0;
            continue;
        }
        empty[cnt] = false;
        int r = calcint(p, node, &out[cnt]);
        if (r < 0)
            return r;
        // walk_var narrows each index to int16_t before varget, so an end outside that range is
        // refused here rather than wrapped to another element.
        if (out[cnt] < -32768 || out[cnt] > 32767)
            return idnerr(p, sel, ref, E_VALUE);
        ++cnt;
    }
    return cnt;
}

// The elements of a variable reference (node N_VAR or N_SYSVAR).
int walk_var(prg_obj *p, prg_node *vn, agg_elem each, val_rec *acc, agg_ctx *ctx, int *kind, int *visited)
{
    int sel, ref;
    int16_t st[VAR_MAXDIM];
    // varidx gives the number of start indexes it wrote to st; the branches below turn them into
    // one lo..hi pair per dimension.
    int ns = varidx(p, vn, &sel, &ref, st);
    if (ns < 0)
        return ns;
    var_desc *d = nullptr;
    int r = varfind(p, sel, ref, &d, 0);
    if (r < 0)
        return r;
    // The declared kind, reported for an empty range (mask-field kinds and
    // the like have no computing kind: no kind then).
    int k = d->kind == K_NONE ? 0 : typconv(d->kind);
    if (k < 0) {
        clrerr();
        k = 0;
    }
    *kind = k;
    int nd = d->ndim;
    // The bounds arrays below hold VAR_MAXDIM entries, so a variable with more dimensions must
    // stop here.
    if (nd > VAR_MAXDIM) {
        char nm[256];
        return seterr(E_NDIM, varname(d, nm));
    }
    int lo[VAR_MAXDIM], hi[VAR_MAXDIM], nidx;
    // No index means the whole variable, and one without dimensions still gets one pair. A
    // dimension of size 3 with lower bound 1 gives 1..3.
    if (ns == 0) {
        int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
        if ((r = give_vrange(d, sizes, lowers, VAR_MAXDIM)) < 0)
            return r;
        nidx = nd < 1 ? 1 : nd;
        for (int i = 0; i < nidx; ++i) {
            lo[i] = lowers[i];
            hi[i] = lowers[i] + sizes[i] - 1;
        }
    } else if (vn->w[4] != 0) {
        int32_t ends[VAR_MAXDIM];
        bool empty[VAR_MAXDIM];
        int ne = end_values(p, sel, ref, vn->w[4], ends, empty);
        if (ne < 0)
            return ne;
        nidx = ns;
        // A dimension with an empty end, or one past the end chain, keeps its start. Starts (2, 5)
        // with the single end 4 visit 2..4 in the first dimension and 5 in the second.
        for (int i = 0; i < ns; ++i) {
            lo[i] = st[i];
            hi[i] = (i < ne && !empty[i]) ? ends[i] : st[i];
        }
    } else if (ns == 2 && nd == 1) {
        // Two indexes on a variable of one dimension are the start and end of a range, so 2 and 6
        // visit five elements.
        nidx = 1;
        lo[0] = st[0];
        hi[0] = st[1];
    } else {
        nidx = ns;
        for (int i = 0; i < ns; ++i)
            lo[i] = hi[i] = st[i];
    }
    // One reversed dimension makes the whole range empty. *kind is already set by now, which lets
    // aggreval give the empty range a value of the declared kind.
    for (int i = 0; i < nidx; ++i)
        if (hi[i] < lo[i])
            return 0;
    int cur[VAR_MAXDIM];
    for (int i = 0; i < nidx; ++i)
        cur[i] = lo[i];
    bif_tmp el;
    for (;;) {
        int16_t idx[VAR_MAXDIM];
        for (int i = 0; i < nidx; ++i)
            idx[i] = static_cast<int16_t>(cur[i]);
        if ((r = varget(d, idx, nidx, &el)) < 0)
            return r;
        ++*visited;
        if ((r = each(&el, acc, ctx)) != 0)
            return r;
        // The first index varies fastest.
        int i = 0;
        // Dimensions at their end go back to their start and carry into the next one. Bounds 1..2
        // by 1..2 are visited as (1,1), (2,1), (1,2), (2,2).
        while (i < nidx && cur[i] == hi[i]) {
            cur[i] = lo[i];
            ++i;
        }
        if (i == nidx)
            return 0;
        ++cur[i];
    }
}

} // namespace

// Returns the number of elements visited, or the first nonzero callback result or error. A stop
// value of 1 and a single visited element look the same, so the callbacks leave what they found in
// acc or ctx.
int arrwalk(prg_obj *p, int first, agg_elem each, val_rec *acc, agg_ctx *ctx, int *kind)
{
    int visited = 0, count = p->t_exp.count;
    int a = first;
    for (int guard = 0; a != 0; ++guard) {
        // A walk over more nodes than the table holds must have looped back on itself, so the
        // guard ends it with an error.
        if (a < 1 || a > count || guard > count)
            return seterr(E_BADARG, "arrwalk");
        prg_node *an = prg_exp(p, a);
        int r;
        // Array ranges exist only where the table in force loads variables
        // (a server's table does not: such a node then fails as it would
        // anywhere else).
        if ((an->w[0] == N_VAR || an->w[0] == N_SYSVAR) && evalget(evalcur(), an->w[0]) != evaldef) {
            r = walk_var(p, an, each, acc, ctx, kind, &visited);
        } else {
            bif_tmp el;
            r = calcul(&el, p, a);
            if (r >= 0) {
                *kind = el->kind;
                ++visited;
                // The callback's result replaces the kind from calcul, so the test below sees 0
                // when the walk may go on.
                r = each(&el, acc, ctx);
            }
        }
        if (r != 0)
            return r;
        a = an->w[5];
    }
    return visited;
}

// The start callback runs with kind 0 before the walk, when the elements' kind is still unknown,
// and again with the declared kind if an array range proves empty. The finish callback runs after
// a failure as well, so it must pass a negative walk on as its own result.
int aggreval(val_rec *res, prg_obj *p, prg_node *call, agg_start start, agg_elem each, agg_finish finish)
{
    bif_tmp acc;
    agg_ctx ctx{};
    int r = start(&acc, &ctx, 0);
    int walk = r;
    if (r >= 0) {
        int kind = 0;
        walk = arrwalk(p, call->w[3], each, &acc, &ctx, &kind);
        if (walk == 0 && kind != 0) {
            acc->kind = static_cast<val_kind>(kind);
            if ((r = start(&acc, &ctx, kind)) < 0)
                walk = r;
        }
    }
    r = finish(res, &acc, &ctx, walk);
    // The extra record is released after finish, because var_finish still computes in it.
    cst_freetmp(&ctx.extra);
    if (ctx.side) {
        for (int i = 0; i < ctx.nside; ++i)
            cst_freetmp(&ctx.side[i]);
        kvg_dfree(ctx.side);
    }
    return r;
}

// ---- callbacks of the aggregates

namespace {

// Comparison of two elements for min and max into *c (-1, 0, 1); 0 or
// minus an error.  Both may be promoted in place.
int agg_cmp(val_rec *a, val_rec *b, const char *name, int *c)
{
    int r;
    auto order = [c](auto x, auto y) {
        *c = x < y ? -1 : x > y ? 1 : 0;
        return 0;
    };
    if (a->kind == K_STR && b->kind == K_STR)
        return order(wscmp(wvarstr_text(a->text), wvarstr_text(b->text)), 0);
    // A double on either side makes both doubles, ahead of the decimal test. The accumulator keeps
    // that conversion: max of the integer 3 and the double 2.5 returns 3.0 as a double.
    if (a->kind == K_DBL || b->kind == K_DBL) {
        if ((r = cvdbl(a)) < 0 || (r = cvdbl(b)) < 0)
            return r;
        return order(a->real, b->real);
    }
    if (a->kind == K_DEC || b->kind == K_DEC) {
        if ((r = cvdcb(a)) < 0 || (r = cvdcb(b)) < 0)
            return r;
        return order(dcbcmp(&a->decimal, &b->decimal), 0);
    }
    if (a->kind == K_INT && b->kind == K_INT)
        return order(a->integer, b->integer);
    if (a->kind == K_DATE && b->kind == K_DATE)
        return order(a->date, b->date);
    // Kinds with no common order, such as an integer and a date, end the aggregate with an error
    // under its name.
    return seterr(E_VALUE, name);
}

// min starts from the largest value and max from the smallest. With kind 0 the record gets limits
// but its kind is left alone, so copy_finish can tell that neither a value nor a kind arrived.
int limit_start(val_rec *acc, int kind, bool largest)
{
    if (kind)
        return largest ? maxval(acc, kind) : minval(acc, kind);
    acc->integer = largest ? INT32_MAX : INT32_MIN;
    acc->real = largest ? DBL_MAX : -DBL_MAX;
    acc->decimal = largest ? dcb_max : dcb_min;
    acc->date = largest ? DT_MAX : 0;
    return 0;
}

int extreme_each(val_rec *el, val_rec *acc, agg_ctx *ctx, int want, const char *name)
{
    // The first element replaces the start value and sets the kind, so the limits take no part in
    // a comparison.
    if (ctx->count++ == 0)
        return valcpy(acc, el);
    int c, r = agg_cmp(el, acc, name, &c);
    if (r < 0)
        return r;
    // Equal values give 0, which matches neither want, so the first of several equal values stays.
    return c == want ? valcpy(acc, el) : 0;
}

int copy_finish(val_rec *res, val_rec *acc, agg_ctx *, int walk)
{
    if (walk < 0)
        return walk;
    if (acc->kind == K_NONE)
        return bif_setint(res, 0);
    int r = valcpy(res, acc);
    return r < 0 ? r : res->kind;
}

int min_start(val_rec *acc, agg_ctx *, int kind) { return limit_start(acc, kind, true); }
int max_start(val_rec *acc, agg_ctx *, int kind) { return limit_start(acc, kind, false); }
int min_each(val_rec *el, val_rec *acc, agg_ctx *ctx) { return extreme_each(el, acc, ctx, -1, "min"); }
int max_each(val_rec *el, val_rec *acc, agg_ctx *ctx) { return extreme_each(el, acc, ctx, 1, "max"); }

// Zero (or one) of a kind, for the sums and products of empty ranges.
int unit_start(val_rec *acc, int kind, int one)
{
    switch (kind) {
    // Before the walk the accumulator stays untouched; the first element will fill it.
    case 0: return 0;
    case K_INT: acc->integer = one; break;
    case K_DEC: acc->decimal = one ? dcb_one : dcb_zero; break;
    case K_DBL: acc->real = one; break;
    case K_STR:
        if (!one) {
            int r = bif_settext(acc, u"", 0);
            return r < 0 ? r : 0;
        }
        // Text has no unit for a product, so prd over an empty string range ends in E_KIND.
        [[fallthrough]];
    default: return seterr(E_KIND, "");
    }
    acc->kind = static_cast<val_kind>(kind);
    return 0;
}

int sum_start(val_rec *acc, agg_ctx *, int kind) { return unit_start(acc, kind, 0); }
int prd_start(val_rec *acc, agg_ctx *, int kind) { return unit_start(acc, kind, 1); }

int sum_each(val_rec *el, val_rec *acc, agg_ctx *ctx)
{
    // Copying, rather than adding to a zero, lets the sum start in the first element's own kind.
    if (ctx->count++ == 0)
        return valcpy(acc, el);
    return valadd(acc, el);
}

int prd_each(val_rec *el, val_rec *acc, agg_ctx *ctx)
{
    if (ctx->count++ == 0)
        return valcpy(acc, el);
    return valmul(acc, el);
}

int avg_finish(val_rec *res, val_rec *acc, agg_ctx *ctx, int walk)
{
    if (walk < 0)
        return walk;
    // The zero that sum_start prepared for an empty range is not an average, so a count of 0 is an
    // error.
    if (ctx->count == 0)
        return seterr(E_DIVZERO, "avg");
    val_rec cnt{};
    cnt.kind = K_INT;
    cnt.integer = ctx->count;
    int r = valdiv(acc, &cnt);
    if (r < 0 || (r = valcpy(res, acc)) < 0)
        return r;
    return res->kind;
}

// Keeps two running sums: the values in acc and their squares in ctx->extra. The square is built
// in a copy because valmul writes its result over its left operand.
int var_each(val_rec *el, val_rec *acc, agg_ctx *ctx)
{
    bif_tmp sq;
    int r = valcpy(&sq, el);
    if (r < 0 || (r = valmul(&sq, el)) < 0)
        return r;
    if (ctx->count++ == 0) {
        if ((r = valcpy(acc, el)) < 0)
            return r;
        return valcpy(&ctx->extra, &sq);
    }
    if ((r = valadd(acc, el)) < 0)
        return r;
    return valadd(&ctx->extra, &sq);
}

// Divides by n, not n - 1. For 1, 2, 3 the sums are 6 and 14, s2 becomes 36 / 3 = 12, and the
// result is (14 - 12) / 3, or two thirds.
int var_finish(val_rec *res, val_rec *acc, agg_ctx *ctx, int walk)
{
    if (walk < 0)
        return walk;
    if (ctx->count == 0)
        return seterr(E_DIVZERO, "var");
    // (Σx² - (Σx)² / n) / n
    val_rec cnt{};
    cnt.kind = K_INT;
    cnt.integer = ctx->count;
    bif_tmp s2;
    int r = valcpy(&s2, acc);
    if (r < 0 || (r = valmul(&s2, acc)) < 0 || (r = valdiv(&s2, &cnt)) < 0)
        return r;
    // The count is set again so that the second division starts from an integer, whatever the
    // first one left in cnt.
    cnt.kind = K_INT;
    cnt.integer = ctx->count;
    if ((r = valsub(&ctx->extra, &s2)) < 0 || (r = valdiv(&ctx->extra, &cnt)) < 0)
        return r;
    if ((r = valcpy(res, &ctx->extra)) < 0)
        return r;
    return res->kind;
}

// Equality test that leaves the kept value unchanged: valcmp converts both
// of its operands, so a value of another kind is compared through a copy.
int keep_cmp(val_rec *kept, val_rec *el, int *c)
{
    if (kept->kind == el->kind)
        return valcmp(kept, el, c);
    // el has no such protection: it may come back in another kind, and a caller that stores it
    // afterwards stores it that way.
    bif_tmp t;
    int r = valcpy(&t, kept);
    return r < 0 ? r : valcmp(&t, el, c);
}

// The first value is the one sought and the rest are numbered from 1. For 5, 3, 5, 7 the match
// comes at count 3 and gives 2; without a match the 0 set at the start remains.
int find_each(val_rec *el, val_rec *acc, agg_ctx *ctx)
{
    if (ctx->count++ == 0) {
        bif_setint(acc, 0);
        return valcpy(&ctx->extra, el);
    }
    int c, r = keep_cmp(&ctx->extra, el, &c);
    if (r < 0)
        return r;
    if (c != 0)
        return 0;
    bif_setint(acc, ctx->count - 1);
    // A positive return ends the walk at the first match, and int_finish takes it as success
    // because it tests for negative values.
    return 1;
}

// uni needs no start value: int_finish reads an accumulator that is not an integer as 0.
int zero_start(val_rec *, agg_ctx *, int) { return 0; }

// Gives the position of the first value equal to an earlier one, or 0 when all differ. For 4, 7, 4
// the table holds 4, then 4 and 7; the third value matches, so the result is 3.
int uni_each(val_rec *el, val_rec *acc, agg_ctx *ctx)
{
    int pos = ++ctx->count;
    // Binary search of the sorted side table.
    int lo = 0, hi = ctx->nside;
    while (lo < hi) {
        int mid = (lo + hi) / 2, c;
        int r = keep_cmp(&ctx->side[mid], el, &c);
        if (r < 0)
            return r;
        if (c == 0) {
            bif_setint(acc, pos);
            return 1;
        }
        // The search narrows to the slot where el keeps the table in ascending order, and lo is
        // used below as the insertion point.
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (ctx->nside == ctx->capside) {
        int cap = ctx->capside + 50;
        void *b = ctx->side ? kvg_drealloc(ctx->side, sizeof(val_rec) * static_cast<size_t>(cap))
                            : kvg_dmalloc(sizeof(val_rec) * static_cast<size_t>(cap));
        if (!b)
            return -errlast();
        // ctx->side changes after the allocation has succeeded, so a failure does not lose the
        // pointer aggreval frees.
        ctx->side = static_cast<val_rec *>(b);
        ctx->capside = cap;
    }
    std::memmove(static_cast<void *>(ctx->side + lo + 1), ctx->side + lo,
                 sizeof(val_rec) * static_cast<size_t>(ctx->nside - lo));
    // After the move, slot lo still has the bytes of the record now at lo + 1, or raw memory at
    // the table's end. It is blanked so that valcpy does not take them for a value of its own, and
    // nside rises before the copy so that aggreval also frees this slot if the copy fails.
    ctx->side[lo] = val_rec{};
    ++ctx->nside;
    return valcpy(&ctx->side[lo], el);
}

int int_finish(val_rec *res, val_rec *acc, agg_ctx *, int walk)
{
    if (walk < 0)
        return walk;
    return bif_setint(res, acc->kind == K_INT ? acc->integer : 0);
}

} // namespace

int min_f(val_rec *res, prg_obj *p, prg_node *n)
{
    return aggreval(res, p, n, min_start, min_each, copy_finish);
}
int max_f(val_rec *res, prg_obj *p, prg_node *n)
{
    return aggreval(res, p, n, max_start, max_each, copy_finish);
}
int sum_f(val_rec *res, prg_obj *p, prg_node *n)
{
    return aggreval(res, p, n, sum_start, sum_each, copy_finish);
}
int prd_f(val_rec *res, prg_obj *p, prg_node *n)
{
    return aggreval(res, p, n, prd_start, prd_each, copy_finish);
}
int avg_f(val_rec *res, prg_obj *p, prg_node *n)
{
    return aggreval(res, p, n, sum_start, sum_each, avg_finish);
}
int var_f(val_rec *res, prg_obj *p, prg_node *n)
{
    // sum_start serves here because acc is a plain sum; the squares start with the first element.
    return aggreval(res, p, n, sum_start, var_each, var_finish);
}
int find_f(val_rec *res, prg_obj *p, prg_node *n)
{
    return aggreval(res, p, n, zero_start, find_each, int_finish);
}
int uni_f(val_rec *res, prg_obj *p, prg_node *n)
{
    return aggreval(res, p, n, zero_start, uni_each, int_finish);
}

// ---- sigma

int32_t *sigma_cell()
{
    // Static, so the returned pointer outlives the call; sigmas that fall back to it all share
    // this one cell.
    static int32_t own;
    int s = sysv_class();
    var_desc *d = nullptr;
    // The caller writes an int32_t straight into the storage, so a variable of another kind, or
    // one with parm set, is passed over for the fallback.
    if (s > 0 && varlookup(s, kwcode(KW_SYSV, SV_INDCUM), &d) == 1 && d->kind == K_INT && !d->parm) {
        void *a = varaddr(d, nullptr, 0);
        if (a)
            return static_cast<int32_t *>(a);
        clrerr();
    }
    return &own;
}

namespace {

// res += the term (the first term gives the result its kind).
int sigma_add(val_rec *res, bool first, prg_obj *p, int term)
{
    bif_tmp t;
    int r = calcul(&t, p, term);
    if (r < 0)
        return r;
    return first ? valcpy(res, &t) : valadd(res, &t);
}

} // namespace

// The arguments are from, to, the term and an optional counter variable. Both bounds are evaluated
// once, before the counter is first set, while the term is evaluated anew for each step.
int sigma_f(val_rec *res, prg_obj *p, prg_node *n)
{
    bif_tmp from, to;
    int r;
    if ((r = bif_eval(&from, p, n, 0)) < 0 || (r = bif_eval(&to, p, n, 1)) < 0)
        return r;
    int term = bif_arg(p, n, 2);
    if (term == 0)
        return bif_err(n, E_BADARG);
    int vnode = bif_arg(p, n, 3);
    bool first = true;
    if (vnode == 0) {
        int32_t a, b;
        if ((r = bif_count(&from, &a)) < 0 || (r = bif_count(&to, &b)) < 0)
            return r;
        // The counter lives here; the cell only shows it to the term, so a
        // nested sigma cannot send this loop back.
        int32_t *cell = sigma_cell();
        // A 64-bit counter can step past an int32_t bound without wrapping. Bounds 1 and 3
        // evaluate the term with the cell at 1, 2 and 3; a from above to runs no term.
        for (int64_t c = a; c <= b; ++c) {
            *cell = static_cast<int32_t>(c);
            if ((r = sigma_add(res, first, p, term)) < 0)
                return r;
            first = false;
            // A loop that reaches INT32_MAX ends in E_OVERFLOW, also when that is the upper bound.
            if (c == INT32_MAX)
                return bif_err(n, E_OVERFLOW);
        }
    } else {
        if (!exp_ok(p, vnode))
            return bif_err(n, E_BADARG);
        prg_node *vn = prg_exp(p, vnode);
        if (vn->w[0] != N_VAR && vn->w[0] != N_SYSVAR)
            return bif_err(n, E_KIND);
        int sel, ref;
        int16_t idx[VAR_MAXDIM];
        int ni = varidx(p, vn, &sel, &ref, idx);
        if (ni < 0)
            return ni;
        var_desc *d = nullptr;
        // The start value goes into the variable itself, where the term can read it.
        if ((r = varfind(p, sel, ref, &d, K_DEC)) < 0 || (r = varput(d, idx, ni, &from)) < 0)
            return r;
        bif_tmp cnt;
        for (;;) {
            int c;
            // The limit is the kept operand, so it holds its kind over all rounds. From 1 to 2.5
            // the term runs for 1 and 2, and 3 ends the loop.
            if ((r = varget(d, idx, ni, &cnt)) < 0 || (r = keep_cmp(&to, &cnt, &c)) < 0)
                return r;
            if (c < 0)
                break;
            if ((r = sigma_add(res, first, p, term)) < 0)
                return r;
            first = false;
            val_rec one{};
            one.kind = K_INT;
            one.integer = 1;
            // The variable is read a second time because the term may have assigned it and the
            // comparison may have converted cnt.
            if ((r = varget(d, idx, ni, &cnt)) < 0 || (r = valadd(&cnt, &one)) < 0 ||
                (r = varput(d, idx, ni, &cnt)) < 0)
                return r;
        }
    }
    // No term ran, so there is no kind to take over and the sum is the integer 0.
    if (first)
        return bif_setint(res, 0);
    return res->kind;
}

// ---- list collectors

namespace {

const char16_t *el_text(val_rec *el)
{
    return el->kind == K_STR && el->text && el->text->text ? el->text->text : nullptr;
}

} // namespace

// Counts every element, text or not, and raises lst_col.longest to the longest text seen. It does
// not reset longest, so a new measurement needs it cleared beforehand.
int lstcount(val_rec *el, val_rec *acc, agg_ctx *)
{
    if (acc->kind != K_INT)
        bif_setint(acc, 0);
    ++acc->integer;
    if (const char16_t *t = el_text(el)) {
        int len = wslen(t);
        if (len > lst_col.longest)
            lst_col.longest = len;
    }
    return 0;
}

// Puts a line feed before each text and charges it to chars: with 4 characters left, "abcd" is
// stored as the line feed and "abc". Elements without text use up no item, and no terminator is
// written here.
int lstlines(val_rec *el, val_rec *, agg_ctx *)
{
    const char16_t *t = el_text(el);
    if (!t || lst_col.items <= 0 || lst_col.chars <= 0 || !lst_col.cur)
        return 0;
    *lst_col.cur++ = 10;
    --lst_col.chars;
    while (*t && lst_col.chars > 0) {
        *lst_col.cur++ = *t++;
        --lst_col.chars;
    }
    --lst_col.items;
    return 0;
}

// Stores each character high byte first, so 0x0041 becomes 00 41. chars counts characters while
// acc totals bytes, so becur needs room for twice chars.
int lstbe16(val_rec *el, val_rec *acc, agg_ctx *)
{
    const char16_t *t = el_text(el);
    if (acc->kind != K_INT)
        bif_setint(acc, 0);
    if (!t || lst_col.items <= 0 || lst_col.chars <= 0 || !lst_col.becur)
        return 0;
    int n = 0;
    while (*t && lst_col.chars > 0) {
        *lst_col.becur++ = static_cast<uint8_t>(*t >> 8);
        *lst_col.becur++ = static_cast<uint8_t>(*t & 0xFF);
        ++t;
        ++n;
        --lst_col.chars;
    }
    acc->integer += 2 * n;
    --lst_col.items;
    return 0;
}

// Each text gets a slot of 256 characters whatever its length. chars is not consulted, so cur must
// have room for 256 characters per remaining item.
int lstslot(val_rec *el, val_rec *, agg_ctx *)
{
    const char16_t *t = el_text(el);
    if (!t || lst_col.items <= 0 || !lst_col.cur)
        return 0;
    wsncpy(lst_col.cur, t, 256);
    lst_col.cur += 256;
    --lst_col.items;
    return 0;
}

int lstint(val_rec *el, val_rec *, agg_ctx *)
{
    if (lst_col.items <= 0 || lst_col.chars <= 0 || !lst_col.cur)
        return 0;
    int32_t x;
    // A value that does not convert is skipped without using up an item, and its error is cleared
    // so the walk goes on. The cast below keeps the low 16 bits: 65537 is stored as 1.
    if (exintg(el, &x) < 0) {
        clrerr();
        return 0;
    }
    *lst_col.cur++ = static_cast<char16_t>(x);
    --lst_col.items;
    --lst_col.chars;
    return 0;
}

void bifagg_reg(eval_tab *t)
{
    static constexpr eval_ent handlers[] = {
        {F_MIN, min_f}, {F_MAX, max_f}, {F_SUM, sum_f},     {F_PRD, prd_f},   {F_AVG, avg_f},
        {F_VAR, var_f}, {F_UNI, uni_f}, {F_SIGMA, sigma_f}, {F_FIND, find_f},
    };
    evalregs(t, handlers);
}
