// Control-flow and variable instructions.
//
// Every handler returns the number of the next instruction (0 ends the
// level) or minus an error, which the interpreter routes to the process's
// error branch.  Loops keep their state on the run-time stacks (ctlstk):
// For pushes a record the matching Next reads, a table loop a frame, and
// Gosub and the error and interrupt branches a local record; Break pops
// the loops it leaves.  Jump words were resolved by the compiler's
// finishing pass, so a handler reads its successor from the node.
#include "engine/core/ctl.h"

#include <cstring>
#include <utility>

#include "engine/core/call.h"
#include "engine/core/ctlstk.h"
#include "engine/core/engsvc.h"
#include "engine/core/insbld.h"
#include "engine/core/instab.h"
#include "engine/core/pars.h"
#include "engine/core/prgld.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/evop.h"
#include "lang/fast.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/date.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/valop.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// A node of kind 0 stands for a missing part of a chain (a bound, a size).
constexpr int EMPTY_NODE = 0;

// A local value record freed on every path.
using tmpval = cst_tmp;

// Instruction nodes: the callers hold numbers checked against the count.
inline prg_node *ins(prg_obj *p, int n) { return static_cast<prg_node *>(p->t_ins.data) + n; }
// Expression nodes come from words of a loaded file: a number outside the
// table reads as an empty node (kind 0, no links) instead of beyond it.
const prg_node empty_node{};
inline const prg_node *exp(prg_obj *p, int n)
{
    return n >= 1 && n <= p->t_exp.count ? static_cast<const prg_node *>(p->t_exp.data) + n : &empty_node;
}
const char *kwop(int opcode) { return kwname(KW_INSTR, opcode); }

bool numeric(int kind) { return kind == K_INT || kind == K_DEC || kind == K_DBL; }


// Evaluates a text (kind 381) into an 8-bit buffer; error 10 named `kw`.
int text_of(prg_obj *p, int node, char *buf, int size, const char *kw)
{
    tmpval v;
    int r = calcchk(&v.v, p, node);
    if (r < 0)
        return r;
    if (v.v.kind != K_STR)
        return seterr(E_KIND, kw);
    const char16_t *t = wvarstr_text(v.v.text);
    wstostr(buf, t ? t : u"", size);
    return 0;
}

// The variable of an N_VAR node with its indexes; created with `crekind`
// when absent and crekind is not 0.
int var_of(prg_obj *p, int node, var_desc **d, int16_t *idx, int crekind)
{
    if (node < 1 || node > p->t_exp.count)
        return seterr(E_SYNTAX, "");
    prg_node *vn = prg_exp(p, node);
    int sel, ref;
    int cnt = varidx(p, vn, &sel, &ref, idx);
    if (cnt < 0)
        return cnt;
    int r = varfind(p, sel, ref, d, crekind);
    return r < 0 ? r : cnt;
}

int label_text(prg_obj *p, int ide, char *out, size_t size)
{
    const char *t = ide ? cst_ide(p, ide) : "";
    std::snprintf(out, size, "%s", t ? t : "");
    return 0;
}

// The name a program was loaded under (what Gosub and the error branches
// load again), or its own name outside the cache.
const char *load_name(prg_obj *p) { return prg_cname(p); }

} // namespace

// ---- key of a hint

int key_eval(int table, prg_obj *p, int node)
{
    if (node == 0)
        return 0;
    if (exp(p, node)->w[0] == I_NOHINT)
        return -2;
    char name[256];
    int r = text_of(p, node, name, sizeof name, kwop(I_HINT));
    if (r < 0)
        return r;
    if (!name[0])
        return -1;
    return engsvc_data().key_byname(table, name);
}

// ---- branch routine

int branch(prg_obj *p, const char *name, const char *label, int ins_no, int ret)
{
    prg_obj *t = nullptr;
    if (name && name[0] && std::strcmp(name, load_name(p)) != 0) {
        int r = loader(name, &t);
        if (r < 0)
            return r;
    } else {
        t = prg_hold(p);
    }
    int target = ins_no;
    if (target == 0) {
        int id = findide(t, label);
        target = id > 0 ? lab_find(t, id, 1) : 0;
        if (target <= 0) {
            prg_release(t);
            return seterr(E_NOLABEL, label);
        }
    }
    int r = local_push(p, ret);
    if (r < 0) {
        prg_release(t);
        return r;
    }
    if (t != p && interp().hook)
        interp().hook(t);
    interp().pending = t;
    return target;
}

// ---- loops

namespace {
ins_fn tabfor = nullptr; // loops over a table: the data layer's
} // namespace

ins_fn for_settab(ins_fn fn) { return std::exchange(tabfor, fn); }

namespace {

bool whole_kind(int k) { return k == K_INT || k == K_SHORT || k == K_BYTE; }

// The end and the step of a numeric loop in the kind the loop variable
// computes in, where the conversion is exact: each Next then adds and
// compares without converting, with the same results.
void for_tokind(for_rec &rec, int vkind)
{
    for (val_rec *v : {&rec.end, &rec.step}) {
        if (vkind == K_DEC && v->kind == K_INT) {
            dec_num dn;
            if (lngdcb(&dn, v->integer) >= 0) {
                v->decimal = dn;
                v->kind = K_DEC;
            }
        } else if (whole_kind(vkind) && v->kind == K_DEC && dcbislng(&v->decimal, 1)) {
            val_rec t = *v;
            int32_t x;
            if (exintg(&t, &x) >= 0)
                cst_setint(v, x);
        }
    }
    // Normalised (no zero digit at the end) or zero, the end compares
    // with a whole record as its number does.
    const dec_num &e = rec.end.decimal;
    rec.whole = vkind == K_DEC && rec.end.kind == K_DEC && rec.step.kind == K_DEC &&
                dcbwhole(&rec.step.decimal, &rec.wstep) &&
                (e.n == 0 ? (rec.wend = 0, true) : dcbwhole(&e, &rec.wend) && e.dig[e.n - 1] != 0);
}

// A decimal held as its record at a, from a sum of whole numbers (apart
// from the callers' own paths, which keep their shape).
[[gnu::noinline]] bool assign_whole(prg_obj *p, int m, uint8_t *a)
{
    int64_t w;
    if (!evwhole(p, m, &w))
        return false;
    wholedcb_at(a, w);
    return true;
}

// A decimal loop variable held as its record, stepped through the whole-
// number form: the record, the sum and the comparison with the end (*c)
// that the value operations give.
[[gnu::noinline]] bool next_whole(for_rec *f, var_desc *d, int *c)
{
    uint8_t *a = varfirst(d);
    int64_t x;
    if (!a || !dcbstep_at(a, f->wstep, &x))
        return false;
    *c = x < f->wend ? -1 : x > f->wend ? 1 : 0;
    return true;
}

} // namespace

int for_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    int form = in->w[1] & ~8;
    if (form == 3 || form == 4)
        return tabfor ? tabfor(p, n) : seterr(E_NOTSUP, kwop(I_FOR));
    if (form != 1 && form != 2)
        return seterr(E_BADARG, "for_i");
    for_rec rec{};
    rec.body = in->w[2];
    rec.var = in->w[3];
    rec.prg = p;
    var_desc *d = nullptr;
    if (form == 1) {
        int s = in->w[5];
        if (s == 0)
            return seterr(E_SYNTAX, "for_i");
        int e = exp(p, s)->w[5];
        if (e == 0)
            return seterr(E_SYNTAX, "for_i");
        int st = exp(p, e)->w[5];
        tmpval start;
        int r = calcchk(&start.v, p, s);
        if (r >= 0 && !numeric(start.v.kind))
            r = seterr(E_KIND, "");
        if (r >= 0)
            r = calcchk(&rec.end, p, e);
        if (r >= 0 && !numeric(rec.end.kind))
            r = seterr(E_KIND, "");
        if (r >= 0 && st) {
            r = calcchk(&rec.step, p, st);
            if (r >= 0 && !numeric(rec.step.kind))
                r = seterr(E_KIND, "");
        } else if (r >= 0) {
            cst_setint(&rec.step, 1);
        }
        if (r >= 0 && valzero(&rec.step))
            r = seterr(E_ZEROSTEP, "");
        int cnt = r < 0 ? r : var_of(p, rec.var, &d, rec.idx, K_DEC);
        if (cnt >= 0)
            r = varput(d, rec.idx, cnt, &start.v);
        else
            r = cnt;
        tmpval cur;
        if (r >= 0)
            r = varget(d, rec.idx, cnt, &cur.v);
        int c = 0;
        if (r >= 0)
            r = valcmp(&cur.v, &rec.end, &c);
        if (r < 0) {
            cst_freetmp(&rec.end);
            cst_freetmp(&rec.step);
            return r;
        }
        rec.sign = valsgn(&rec.step);
        rec.nidx = static_cast<uint16_t>(cnt);
        rec.kind = FOR_NUM;
        if (!kvl_general && !d->access)
            for_tokind(rec, d->kind);
        if (rec.sign * c > 0)
            return in->w[4];
        r = forloop_push(&rec);
        return r < 0 ? r : in->w[2];
    }
    int first = in->w[5];
    if (first == 0)
        return in->w[4];
    tmpval v;
    int r = calcchk(&v.v, p, first);
    if (r < 0)
        return r;
    int kind = v.v.kind == K_DBL || v.v.kind == K_DATE || v.v.kind == K_STR ? int{v.v.kind} : int{K_DEC};
    int cnt = var_of(p, rec.var, &d, rec.idx, kind);
    if (cnt < 0)
        return cnt;
    r = varput(d, rec.idx, cnt, &v.v);
    if (r < 0)
        return r;
    rec.nidx = static_cast<uint16_t>(cnt);
    rec.kind = FOR_VALUES;
    rec.nextval = exp(p, first)->w[5];
    r = forloop_push(&rec);
    return r < 0 ? r : in->w[2];
}

namespace {

// Increments the Integer loop variable at a by the step of f and gives in
// *next the next instruction (the body again, or after the loop with the
// record popped); false when the sum overflows, the value operations then
// taking it on.
inline bool next_int(prg_obj *p, int n, for_rec *f, uint8_t *a, int *next)
{
    int32_t x;
    if (__builtin_add_overflow(static_cast<int32_t>(be_get32(a)), f->step.integer, &x))
        return false;
    be_put32(a, static_cast<uint32_t>(x));
    int c = x < f->end.integer ? -1 : x > f->end.integer ? 1 : 0;
    if (f->sign * c > 0) {
        forloop_pop();
        *next = ins(p, n)->w[2];
    } else {
        *next = ins(p, n)->w[5];
    }
    return true;
}

[[gnu::noinline]] int next_general(prg_obj *p, int n, for_rec *f);

} // namespace

int next_i(prg_obj *p, int n)
{
    for_rec *f = forloop_last();
    if (!f)
        return seterr(E_BLOCK, "");
    // An Integer variable stepped by an integer up to an integer end, as
    // found at the last step, no class, path or variable having changed.
    if (f->kind == FOR_NUM && f->nidx == 0 && f->gen == cls_generation && f->desc && f->desc->kind == K_INT &&
        f->step.kind == K_INT && f->end.kind == K_INT) {
        int r;
        if (uint8_t *a = varfirst(f->desc); a && next_int(p, n, f, a, &r))
            return r;
    }
    return next_general(p, n, f);
}

namespace {

int next_general(prg_obj *p, int n, for_rec *f)
{
    prg_node *in = ins(p, n);
    if (f->kind == FOR_TABLE) {
        tabloop_frm *t = tabloop_top(0);
        if (!t || !t->next)
            return seterr(E_NOTSUP, kwop(I_FOR));
        int r = t->next(t);
        if (r < 0)
            return r;
        if (r > 0)
            return in->w[5];
        tabloop_pop();
        forloop_pop();
        return in->w[2];
    }
    // The loop variable found at the last step serves while no class,
    // path or variable changed since.
    var_desc *d = f->gen == cls_generation ? f->desc : nullptr;
    if (!d) {
        int16_t idx[VAR_MAXDIM];
        int cnt = var_of(f->prg, f->var, &d, idx, 0);
        if (cnt < 0)
            return cnt;
        f->desc = d;
        f->gen = clsgen();
    }
    // An integer variable stepped by an integer up to an integer end.
    if (f->kind == FOR_NUM && f->nidx == 0 && d->kind == K_INT && f->step.kind == K_INT &&
        f->end.kind == K_INT) {
        int r;
        if (uint8_t *a = varfirst(d); a && next_int(p, n, f, a, &r))
            return r;
    }
    if (f->kind == FOR_NUM && f->whole && f->nidx == 0 && d->kind == K_DEC && d->len == 0) {
        int c;
        if (next_whole(f, d, &c)) {
            if (f->sign * c > 0) {
                forloop_pop();
                return in->w[2];
            }
            return in->w[5];
        }
    }
    if (f->kind == FOR_VALUES) {
        if (f->nextval == 0) {
            forloop_pop();
            return in->w[2];
        }
        tmpval v;
        int r = calcchk(&v.v, f->prg, f->nextval);
        if (r >= 0)
            r = varput(d, f->idx, f->nidx, &v.v);
        if (r < 0)
            return r;
        f->nextval = exp(f->prg, f->nextval)->w[5];
        return in->w[5];
    }
    tmpval cur;
    int r = varget(d, f->idx, f->nidx, &cur.v);
    val_rec step = f->step; // numeric: no string to share
    if (r >= 0 && cur.v.kind == K_DEC && step.kind == K_INT) {
        // The sum would take the step as a decimal: convert a step once,
        // not on every turn.
        static struct {
            bool made;
            int32_t from;
            dec_num dec;
        } conv{};
        if (!conv.made || step.integer != conv.from)
            lngdcb(&conv.dec, step.integer);
        conv.made = true;
        conv.from = step.integer;
        const dec_num &last_dec = conv.dec;
        step.decimal = last_dec;
        step.kind = K_DEC;
    }
    if (r >= 0)
        r = valadd(&cur.v, &step);
    if (r >= 0)
        r = varput(d, f->idx, f->nidx, &cur.v);
    int c = 0;
    if (r >= 0)
        r = valcmp(&cur.v, &f->end, &c);
    if (r < 0)
        return r;
    if (f->sign * c > 0) {
        forloop_pop();
        return in->w[2];
    }
    return in->w[5];
}

} // namespace

int while_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    ctl_setloop(in->w[1], in->w[4]);
    bool t;
    int r = calccond(p, in->w[3], &t);
    if (r < 0)
        return r;
    return t ? in->w[2] : in->w[4];
}

int goto_i(prg_obj *p, int n) { return ins(p, n)->w[5]; }

int until_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    ctl_setloop(in->w[1], in->w[5]);
    bool t;
    int r = calccond(p, in->w[3], &t);
    if (r < 0)
        return r;
    return t ? in->w[2] : in->w[5];
}

int break_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    int32_t count = 1;
    if (in->w[3]) {
        int r = calcint(p, in->w[3], &count);
        if (r < 0)
            return r;
    }
    if (count < 0)
        return seterr(E_VALUE, kwop(I_BREAK));
    if (count == 0)
        return in->w[2];
    int closer = in->w[5], last = 0, fors = 0;
    for (int k = 0; k < count; k++) {
        if (closer <= 0 || closer > p->t_ins.count)
            return seterr(E_VALUE, kwop(I_BREAK));
        prg_node *k_in = ins(p, closer);
        if (k_in->w[0] == I_NEXT)
            fors++;
        last = closer;
        // A closer's slot word lists the closer of the enclosing loop.
        int slot = kvl_shapeword(k_in->w[0], kvl_shape::list);
        closer = slot ? k_in->w[slot] : 0;
    }
    if (fors > forloop_depth())
        return seterr(E_VALUE, kwop(I_BREAK));
    for (int k = 0; k < fors; k++) {
        if (forloop_top(0)->kind == FOR_TABLE)
            tabloop_pop();
        forloop_pop();
    }
    prg_node *c = ins(p, last);
    switch (c->w[0]) {
    case I_WEND: { // after the loop: its While's after word
        int w = c->w[kvl_shapeword(I_WEND, kvl_shape::jump)];
        return w ? ins(p, w)->w[kvl_shapeword(I_WHILE, kvl_shape::after)] : c->w[2];
    }
    case I_NEXT:
    case I_UNTIL: return c->w[2];
    default: return seterr(E_BADARG, "break_i");
    }
}

// ---- branches

int if_i(prg_obj *p, int n)
{
    for (int k = n, steps = 0; steps <= p->t_ins.count; steps++) {
        prg_node *in = ins(p, k);
        bool t;
        int r = calccond(p, in->w[3], &t);
        if (r < 0)
            return r;
        if (t)
            return in->w[4] ? in->w[4] : in->w[2];
        int next = in->w[2];
        if (next <= 0 || next > p->t_ins.count)
            return next;
        int op = ins(p, next)->w[0];
        if (op != I_ELSIF && op != I_ELSE)
            return next;
        k = next;
    }
    return seterr(E_BADARG, "if_i");
}

int case_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    tmpval sel;
    int r = calcchk(&sel.v, p, in->w[3]);
    if (r < 0)
        return r;
    int k = in->w[2];
    for (int steps = 0; k > 0 && k <= p->t_ins.count && ins(p, k)->w[0] == I_WHEN; steps++) {
        if (steps > p->t_ins.count)
            return seterr(E_BADARG, "case_i");
        prg_node *w = ins(p, k);
        if (w->w[3] == 0)
            return w->w[4] ? w->w[4] : w->w[2]; // When Default
        for (int v = w->w[3], s2 = 0; v > 0 && s2 <= p->t_exp.count; v = exp(p, v)->w[5], s2++) {
            tmpval x;
            r = calcchk(&x.v, p, v);
            if (r < 0)
                return r;
            int c = 1;
            r = valcmp(&sel.v, &x.v, &c); // converts the When value, a copy
            if (r < 0)
                return r;
            if (c == 0)
                return w->w[4] ? w->w[4] : w->w[2];
        }
        k = w->w[2];
    }
    return k;
}

// ---- Gosub, Return, Resume and the error branches

int gosub_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    char label[256];
    label_text(p, in->w[3], label, sizeof label);
    if (in->w[4]) {
        char prog[256];
        int r = text_of(p, in->w[4], prog, sizeof prog, kwop(I_GOSUB));
        if (r < 0)
            return r;
        call_trace(prog, label, 2);
        return branch(p, prog, label, 0, in->w[2]);
    }
    call_trace(p->name, label, 2);
    return branch(p, "", label, in->w[5], in->w[2]);
}

namespace {

// Back to the program of a popped record (the running one's reference,
// taken by the branch, is given back).
void switch_back(prg_obj *p, const local_rec &rec)
{
    if (rec.prg != p && interp().hook)
        interp().hook(nullptr);
    interp().pending = rec.prg;
    prg_release(p);
}

} // namespace

int return_i(prg_obj *p, int n)
{
    call_trace("", "", 0);
    if (local_depth() <= call_base()) {
        // Return with no Gosub of this run open: the subprogram ends, a
        // function with its value.
        prg_node *in = ins(p, n);
        if (in->w[3] && p->result) {
            int r = calcchk(p->result, p, in->w[3]);
            if (r < 0)
                return r;
        }
        return 0;
    }
    local_rec rec{};
    int r = local_pop(&rec);
    if (r < 0)
        return r;
    if (rec.ret < 0) {
        prg_release(p);
        if (rec.prg != p)
            interp().pending = rec.prg;
        return seterr(E_BLOCK, "");
    }
    switch_back(p, rec);
    return rec.ret;
}

int resume_i(prg_obj *p, int)
{
    if (local_depth() <= call_base())
        return seterr(E_BLOCK, "");
    local_rec rec{};
    int r = local_pop(&rec);
    if (r < 0)
        return r;
    if (rec.ret >= 0) {
        prg_release(p);
        if (rec.prg != p)
            interp().pending = rec.prg;
        return seterr(E_BLOCK, "");
    }
    switch_back(p, rec);
    prg_obj *q = rec.prg;
    int f = -rec.ret;
    clrerr();
    prg_node *in = ins(q, f);
    auto op_at = [q](int k) { return k > 0 && k <= q->t_ins.count ? ins(q, k)->w[0] : -1; };
    // A loop opener (For, a loop over a select, While): after the loop.
    if (kvl_opshape(in->w[0], 4) == kvl_shape::after)
        return in->w[4];
    switch (in->w[0]) {
    case I_RETURN: return 0;
    case I_IF: {
        int k = in->w[2];
        for (int s = 0; op_at(k) == I_ELSIF && s <= q->t_ins.count; s++)
            k = ins(q, k)->w[2];
        return k;
    }
    case I_CASE: {
        int k = in->w[2];
        for (int s = 0; op_at(k) == I_WHEN && ins(q, k)->w[3] && s <= q->t_ins.count; s++)
            k = ins(q, k)->w[2];
        return k;
    }
    default: return in->w[2];
    }
}

int onerrgo_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    call_ctx &c = ctx();
    bool err = in->w[0] == I_ONERRGO;
    char *label = err ? c.errlabel : c.intlabel;
    char *prog = err ? c.errprog : c.intprog;
    label_text(p, in->w[3], label, 256);
    if (in->w[4]) {
        char buf[256];
        int r = text_of(p, in->w[4], buf, sizeof buf, kwop(in->w[0]));
        if (r < 0)
            return r;
        std::snprintf(prog, 255, "%.254s", buf);
    } else {
        std::snprintf(prog, 255, "%s", load_name(p));
    }
    return in->w[2];
}

int inter_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    bool on = in->w[0] == I_INTER;
    if (in->w[3]) {
        bool t;
        int r = calccond(p, in->w[3], &t);
        if (r < 0)
            return r;
        on = on ? t : !t;
    }
    ctx().inter = on ? 1 : 0;
    interp().inter = ctx().inter;
    return in->w[2];
}

int end_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    if (in->w[3] && p->result) {
        int r = calcchk(p->result, p, in->w[3]);
        if (r < 0)
            return r;
    }
    return 0;
}

int chain_i(prg_obj *p, int n)
{
    char name[256];
    int r = text_of(p, ins(p, n)->w[3], name, sizeof name, kwop(I_CHAIN));
    if (r < 0)
        return r;
    prg_obj *t = nullptr;
    r = loader(name, &t);
    if (r < 0)
        return r;
    chain_set(t);
    return 0;
}

int dbgaff_i(prg_obj *p, int n)
{
    // No debugger session can start without a client: nothing to show.
    clrerr();
    return ins(p, n)->w[2];
}

// ---- assignments

namespace {

[[gnu::noinline]] int assign_general(prg_obj *p, int n, const prg_node *tn, uint8_t *fa, var_desc *fd);

} // namespace

int assign_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    // A resolved Integer variable without indices given an integer computed
    // without the handlers: its element written in place.
    var_desc *fd = nullptr;
    const prg_node *tn = in->w[1] == 0 ? exp(p, in->w[3]) : nullptr;
    uint8_t *fa = tn ? varfast(p, tn, &fd) : nullptr;
    if (fa && fd->kind == K_INT) {
        int32_t x;
        if (evint(p, in->w[4], &x)) {
            be_put32(fa, static_cast<uint32_t>(x));
            return in->w[2];
        }
    }
    return assign_general(p, n, tn, fa, fd);
}

namespace {

// tn: the target's node for a plain assignment (else null); fa and fd: its
// element and variable when resolved (else null).
int assign_general(prg_obj *p, int n, const prg_node *tn, uint8_t *fa, var_desc *fd)
{
    prg_node *in = ins(p, n);
    int op = in->w[1];
    if (op == 1) {
        int dst = idnclsfind(p, in->w[3], 0);
        if (dst < 0)
            return dst;
        int src = idnclsfind(p, in->w[4], 0);
        if (src < 0)
            return src;
        int r = trans_classe(dst, src, 0, 0);
        return r < 0 ? r : in->w[2];
    }
    if (op != 0 && op != '*' && op != '+' && op != '-' && op != '/')
        return seterr(E_BADARG, "assign_i");
    // A resolved variable without indices: its element written in place.
    if (fa) {
        if (fd->kind == K_DEC && fd->len == 0 && assign_whole(p, in->w[4], fa))
            return in->w[2];
        tmpval v;
        int r = calcchk(&v.v, p, in->w[4]);
        if (r < 0)
            return r;
        // The evaluation may have called or created: the element again.
        if (uint8_t *a = varfast(p, tn, &fd)) {
            r = st_val(a, fd->kind, fd->len, &v.v, 0);
            return r < 0 ? r : in->w[2];
        }
        int16_t idx[VAR_MAXDIM];
        var_desc *d = nullptr;
        int cnt = var_of(p, in->w[3], &d, idx, v.v.kind);
        if (cnt < 0)
            return cnt;
        r = varput(d, idx, cnt, &v.v);
        return r < 0 ? r : in->w[2];
    }
    tmpval v;
    int r = calcchk(&v.v, p, in->w[4]);
    if (r < 0)
        return r;
    var_desc *d = nullptr;
    int16_t idx[VAR_MAXDIM];
    int cnt = var_of(p, in->w[3], &d, idx, op == 0 ? v.v.kind : 0);
    if (cnt < 0)
        return cnt;
    // The element's store rule decides which kinds it takes (a text into
    // a number is error 10): nothing is converted before it.
    if (op == 0) {
        r = varput(d, idx, cnt, &v.v);
        return r < 0 ? r : in->w[2];
    }
    tmpval cur;
    r = varget(d, idx, cnt, &cur.v);
    if (r < 0)
        return r;
    switch (op) {
    case '*': r = valmul(&cur.v, &v.v); break;
    case '+': r = valadd(&cur.v, &v.v); break;
    case '-': r = valsub(&cur.v, &v.v); break;
    default: r = valdiv(&cur.v, &v.v); break;
    }
    if (r >= 0)
        r = varput(d, idx, cnt, &cur.v);
    return r < 0 ? r : in->w[2];
}

} // namespace

int assignto_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    tmpval name;
    int r = calcchk(&name.v, p, in->w[3]);
    if (r < 0)
        return r;
    char text[300] = "@";
    if (name.v.kind == K_DATE) {
        int y = 0, m = 0, d = 0;
        dt_split(name.v.date, &y, &m, &d);
        std::snprintf(text + 1, sizeof text - 1, "%04d%02d%02d", y, m, d);
    } else if (name.v.kind == K_STR) {
        const char16_t *t = wvarstr_text(name.v.text);
        wstostr(text + 1, t ? t : u"", sizeof text - 1);
    } else {
        return seterr(E_KIND, kwop(I_ASSIGN));
    }
    tmpval v;
    r = calcchk(&v.v, p, in->w[4]);
    if (r < 0)
        return r;
    prg_obj scratch{};
    r = cobjinit(&scratch, 0);
    if (r < 0)
        return r;
    int node = pars_string(&scratch, text);
    if (node >= 0 && (node == 0 || exp(&scratch, node)->w[0] != N_VAR))
        node = seterr(E_SYNTAX, text + 1);
    if (node > 0) {
        var_desc *d = nullptr;
        int16_t idx[VAR_MAXDIM];
        int cnt = var_of(&scratch, node, &d, idx, 0);
        r = cnt < 0 ? cnt : varput(d, idx, cnt, &v.v);
    } else {
        r = node;
    }
    prg_free(&scratch);
    return r < 0 ? r : in->w[2];
}

// ---- declarations

namespace {

int decl_one(prg_obj *p, int n, int vnode, int kind, int cls, bool check)
{
    const prg_node *vn = exp(p, vnode);
    if (vn->w[0] != N_VAR || vn->w[2] < 1 || vn->w[2] > p->t_cid.count)
        return seterr(E_BADARG, "decla_i");
    cid_ent *cid = prg_cid(p, vn->w[2]);
    const char *name = cst_ide(p, cid->name);
    if (!name)
        return seterr(E_BADARG, "decla_i");
    if (cid->cls)
        return seterr(E_SYNTAX, name);
    if (check) {
        var_desc *d = nullptr;
        int16_t idx[VAR_MAXDIM];
        int cnt = var_of(p, vnode, &d, idx, 0);
        if (cnt < 0)
            return cnt;
        return d->kind == kind ? 0 : seterr(E_KIND, name);
    }
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM], ndim = 0;
    int lo = vn->w[3], hi = vn->w[4];
    for (; lo; lo = exp(p, lo)->w[5]) {
        if (ndim == VAR_MAXDIM)
            return seterr(E_BADARG, "decla_i");
        int32_t a = 0;
        int r = calcint(p, lo, &a);
        if (r < 0)
            return r;
        if (hi && exp(p, hi)->w[0] != EMPTY_NODE) {
            int32_t b = 0;
            r = calcint(p, hi, &b);
            if (r < 0)
                return r;
            if (static_cast<int64_t>(b) - a >= 65535)
                return seterr(E_VALUE, name);
            lowers[ndim] = a;
            sizes[ndim] = b - a + 1;
        } else {
            lowers[ndim] = 0;
            sizes[ndim] = a;
        }
        if (sizes[ndim] < 1)
            return seterr(E_INDEX, name);
        ndim++;
        if (hi)
            hi = exp(p, hi)->w[5];
    }
    if (hi) {
        int extra = 0;
        for (int h = hi; h; h = exp(p, h)->w[5])
            extra++;
        if (ndim + extra > VAR_MAXDIM)
            return seterr(E_NDIM, name);
    }
    (void)n;
    int len = 0;
    if (kind == K_STR8 || kind == K_WSTR || kind == K_BLOCK || kind == K_STR) {
        if (vn->w[1]) {
            int32_t l = 0;
            int r = calcint(p, vn->w[1], &l);
            if (r < 0)
                return r;
            if (l < 0 || l > 255)
                return seterr(E_VALUE, name);
            len = l;
        }
        if (len == 0 && (kind == K_STR8 || kind == K_WSTR))
            len = 30;
    }
    var_desc *old = nullptr;
    if (varlookup(cls, name, &old) > 0 && old) {
        int osz[VAR_MAXDIM], olo[VAR_MAXDIM];
        bool same = old->kind == kind && old->len == len && old->ndim == 1 && ndim <= 1 &&
                    give_vrange(old, osz, olo, 1) >= 0 && osz[0] == (ndim ? sizes[0] : 1) &&
                    olo[0] == (ndim ? lowers[0] : 0);
        if (same)
            return varclr(old, nullptr, 0);
        int r = vardelete(old);
        if (r < 0)
            return r;
    }
    int r = varcreate(cls, name, kind, len, ndim ? sizes : nullptr, ndim ? lowers : nullptr, ndim, nullptr);
    return r < 0 ? r : 0;
}

int first_of(int kind)
{
    int32_t path[2] = {0, 0};
    if (clspathget(kind, path, 2) < 0)
        return 0;
    return path[0];
}

} // namespace

int decla_i(prg_obj *p, int n)
{
    prg_node *in = ins(p, n);
    int kind = decltyp(in->w[0]);
    if (kind == 255)
        return seterr(E_BADARG, "decla_i");
    int cls = in->w[4] == I_GLOBAL ? first_of(CK_V) : in->w[4] == I_LOCAL ? first_of(CK_L) : clscreget();
    if (cls <= 0)
        cls = first_of(CK_V);
    bool check = in->w[3] != 0;
    for (int v = in->w[5], s = 0; v > 0 && s <= p->t_exp.count; v = exp(p, v)->w[5], s++) {
        int r = decl_one(p, n, v, kind, cls, check);
        if (r < 0)
            return r;
    }
    return in->w[2];
}

void ctl_register()
{
    ins_reg(I_FOR, for_i);
    ins_reg(I_NEXT, next_i);
    ins_reg(I_WHILE, while_i);
    ins_reg(I_WEND, goto_i);
    ins_reg(I_GOTO, goto_i);
    ins_reg(I_IF, if_i);
    ins_reg(I_GOSUB, gosub_i);
    ins_reg(I_END, end_i);
    ins_reg(I_ENDSTOR, end_i);
    ins_reg(I_RETURN, return_i);
    for (int op : {I_INTEGER, I_DOUBLE, I_CHAR, I_SHORTINT, I_LIBELLE, I_DATE, I_TIMEVAL, I_DECIMAL, I_FLOAT,
                   I_BLBFILE, I_CLBFILE, I_SCHAR})
        ins_reg(op, decla_i);
    ins_reg(I_ONERRGO, onerrgo_i);
    ins_reg(I_ONINTGO, onerrgo_i);
    ins_reg(I_RESUME, resume_i);
    ins_reg(I_INTER, inter_i);
    ins_reg(I_NOINTER, inter_i);
    ins_reg(I_CHAIN, chain_i);
    ins_reg(I_DBGAFF, dbgaff_i);
    ins_reg(I_BREAK, break_i);
    ins_reg(I_CASE, case_i);
    ins_reg(I_UNTIL, until_i);
    ins_reg(I_ASSIGN, assignto_i);
    ins_reg(I_ASSIGNMENT, assign_i);
}
