// The runner of called labels.
#include "lang/fsrrun.h"

#include <cstring>

#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/expand.h"
#include "lang/fsrprc.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/valop.h"

namespace {

// Passed to clstabini by fsrrun_setup when the process has no class table yet; a table already in
// place keeps its own size.
constexpr int RUN_CLASSES = 5;  // the server's class table
constexpr int RUN_FRAMES = 255; // nested Gosub levels of one call
constexpr int RUN_PARMS = 64;   // parameters of a label

using tmp = cst_tmp; // a local value record freed on every path

enum loop_kind : uint8_t { LK_NUM, LK_VALUES, LK_WHILE, LK_REPEAT };

// One open loop. Next, Break and Return work on these records, so a loop's state lives here and
// not in the program's nodes.
struct loop_rec {
    int opener; // the For, While or Repeat
    loop_kind kind;
    int var; // For: the loop variable's node
    // The subscripts as they were when the For started. Next reads and writes through them, so a
    // body that changes i in a loop over a(i) does not move the loop to another element.
    int16_t idx[VAR_MAXDIM];
    int nidx;
    val_rec end, step; // numeric: no strings
    int sign;
    int nextval; // For over values: the next value's node
};

// What a Gosub saves. The loop count is also the floor of the new level: Next and Break refuse to
// touch records below it, and Return cuts the stack back to it.
struct frame {
    int ret;   // the instruction after the Gosub
    int loops; // loop records of the enclosing level
};

// One call in progress.
struct run {
    prg_obj *p;
    const char *label;
    arg_ent *args;
    int nparm;
    int parm[RUN_PARMS]; // identifier offsets of the parameter names
    // One record more than PEXP_MAXLOOP, matching pushloop, which still accepts a loop when nloop
    // equals PEXP_MAXLOOP and refuses the next one.
    loop_rec loop[PEXP_MAXLOOP + 1];
    int nloop;
    frame fr[RUN_FRAMES];
    int nfr;
};

bool numeric(int kind) { return kind == K_INT || kind == K_DEC || kind == K_DBL; }

prg_node *ins(prg_obj *p, int n) { return prg_ins(p, n); }

// Instruction and expression numbers start at 1; 0 stands for no node. Links taken from the
// program go through these tests before they are followed where a bad number must end in an error.
bool insok(prg_obj *p, int n) { return n >= 1 && n <= p->t_ins.count; }

bool expok(prg_obj *p, int n) { return n >= 1 && n <= p->t_exp.count; }

// Finds the variable that an N_VAR node names and evaluates its subscripts into idx. The result is
// the number of subscripts, which varget and varput need along with idx, or a negative error.
// crekind is handed to varfind as the kind for a variable it has to create.
int var_of(prg_obj *p, int node, var_desc **d, int16_t *idx, int crekind)
{
    if (!expok(p, node) || prg_exp(p, node)->w[0] != N_VAR)
        return seterr(E_SYNTAX, "");
    int sel, ref;
    int cnt = varidx(p, prg_exp(p, node), &sel, &ref, idx);
    if (cnt < 0)
        return cnt;
    int r = varfind(p, sel, ref, d, crekind);
    return r < 0 ? r : cnt;
}


// ---- declarations

// The parameter position of a declared name (-1: not a parameter).
int parmpos(run &x, const char *name)
{
    for (int i = 0; i < x.nparm; ++i) {
        const char *pn = cst_ide(x.p, x.parm[i]);
        if (pn && std::strcmp(pn, name) == 0)
            return i;
    }
    return -1;
}

// Parameter `at` takes its argument (a value: references do not reach the
// server).
int bind(run &x, int at, int cls)
{
    const char *name = cst_ide(x.p, x.parm[at]);
    const arg_ent &a = x.args[at];
    if (a.kind != ARG_VAL)
        return seterr(E_SHAPE, name);
    var_desc *d = nullptr;
    int r = varlookup(cls, name, &d);
    if (r <= 0 || !d)
        return r < 0 ? r : seterr(E_NOVAR, name);
    return varput(d, nullptr, 0, const_cast<val_rec *>(&a.value));
}

// Declares one name of a declaration. Sizes and length are evaluated before an old variable of
// that name is deleted, so they may still read its value, and an error in them leaves it in place.
int declone(run &x, int vnode, int kind, int cls, bool parm)
{
    prg_obj *p = x.p;
    if (!expok(p, vnode) || prg_exp(p, vnode)->w[0] != N_VAR)
        return seterr(E_BADARG, "decla_i");
    const prg_node vn = *prg_exp(p, vnode);
    if (vn.w[2] < 1 || vn.w[2] > p->t_cid.count)
        return seterr(E_BADARG, "decla_i");
    const char *name = cst_ide(p, prg_cid(p, vn.w[2])->name);
    if (!name)
        return seterr(E_BADARG, "decla_i");
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM], ndim = 0;
    // Lower and upper bounds are two chains linked by w[5], walked in step. A range 2 to 5 gives
    // lower bound 2 and size 4; a plain count of 10 gives lower bound 0 and size 10, thus elements
    // 0 to 9.
    int hi = vn.w[4]; // range ends; an empty node (code 0): a count
    for (int lo = vn.w[3]; lo; lo = prg_exp(p, lo)->w[5]) {
        if (ndim == VAR_MAXDIM || !expok(p, lo))
            return seterr(E_NDIM, name);
        int32_t a = 0;
        int r = calcint(p, lo, &a);
        if (r < 0)
            return r;
        if (hi && expok(p, hi) && prg_exp(p, hi)->w[0] != 0) {
            int32_t b = 0;
            if ((r = calcint(p, hi, &b)) < 0)
                return r;
            // The difference is taken in 64 bits because two int32 bounds far apart would
            // overflow. The largest range that passes has b - a = 65534, a size of 65535. A
            // reversed range such as 5 to 4 passes here with size 0 and fails the test for sizes
            // below 1.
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
        ++ndim;
        if (hi)
            hi = expok(p, hi) ? prg_exp(p, hi)->w[5] : 0;
    }
    int len = 0;
    if (kind == K_STR8 || kind == K_WSTR || kind == K_BLOCK || kind == K_STR) {
        if (vn.w[1]) {
            int32_t l = 0;
            int r = calcint(p, vn.w[1], &l);
            if (r < 0)
                return r;
            if (l < 0 || l > 255)
                return seterr(E_VALUE, name);
            len = l;
        }
        // No length, or a length evaluated to 0, becomes 30 for these two kinds; K_BLOCK and K_STR
        // keep the 0.
        if (len == 0 && (kind == K_STR8 || kind == K_WSTR))
            len = 30;
    }
    var_desc *old = nullptr;
    if (varlookup(cls, name, &old) > 0 && old) {
        int r = vardelete(old);
        if (r < 0)
            return r;
    }
    int r = varcreate(cls, name, kind, len, ndim ? sizes : nullptr, ndim ? lowers : nullptr, ndim, nullptr);
    if (r < 0 || !parm)
        return r < 0 ? r : 0;
    // A parameter takes its argument, in the order of the header's names.
    int at = parmpos(x, name);
    // A name declared as a parameter but absent from the Storpro header stays an ordinary variable
    // without an argument.
    return at < 0 ? 0 : bind(x, at, cls);
}

int declare(run &x, int n, int cls)
{
    const prg_node in = *ins(x.p, n);
    int kind = decltyp(in.w[0]);
    if (kind == 255)
        return seterr(E_BADARG, "decla_i");
    bool parm = in.w[4] == I_VALUE || in.w[4] == I_VARIABLE || in.w[4] == I_CONST;
    // The step count s bounds the walk: a chain longer than the whole expression table must loop
    // back on itself. declone checks v before its link is followed.
    for (int v = in.w[5], s = 0; v > 0 && s <= x.p->t_exp.count; v = prg_exp(x.p, v)->w[5], ++s) {
        int r = declone(x, v, kind, cls, parm);
        if (r < 0)
            return r;
    }
    return 0;
}

// Storpro: the parameter names, as many as the arguments (else error 69
// named by the label), their declarations, then a variable of the
// argument's kind for each parameter declared nowhere.
int storpro(run &x, int n, int cls)
{
    const prg_node in = *ins(x.p, n);
    x.nparm = 0;
    for (int k = in.w[4], s = 0; k > 0 && expok(x.p, k) && s <= x.p->t_exp.count;
         k = prg_exp(x.p, k)->w[5], ++s) {
        if (x.nparm == RUN_PARMS)
            return seterr(E_COUNT, x.label);
        x.parm[x.nparm++] = prg_exp(x.p, k)->w[2];
    }
    int given = 0;
    // The argument list ends with an ARG_END entry; a null list counts as no arguments.
    while (x.args && x.args[given].kind != ARG_END)
        ++given;
    if (given != x.nparm)
        return seterr(E_COUNT, x.label);
    // The declarations hang on w[5] of the Storpro and are linked by w[2]. They run here, before
    // the loop below, so that the loop can tell which parameters are still without a variable.
    for (int d = in.w[5], s = 0; d > 0 && s <= x.p->t_ins.count; d = ins(x.p, d)->w[2], ++s) {
        if (!insok(x.p, d))
            return seterr(E_BADARG, "Storpro");
        int r = declare(x, d, cls);
        if (r < 0)
            return r;
    }
    for (int i = 0; i < x.nparm; ++i) {
        const char *name = cst_ide(x.p, x.parm[i]);
        var_desc *d = nullptr;
        if (!name)
            return seterr(E_BADARG, "Storpro");
        if (varlookup(cls, name, &d) > 0)
            continue;
        int kind = x.args[i].value.kind;
        // A string parameter gets the full 255 characters and not the length of its present value,
        // which leaves room for a longer text assigned later in the label.
        int len = kind == K_STR8 || kind == K_WSTR ? 255 : 0;
        int r = varcreate(cls, name, kind, len, nullptr, nullptr, 0, nullptr);
        if (r < 0 || (r = bind(x, i, cls)) < 0)
            return r;
    }
    return in.w[2];
}

// ---- loops

int pushloop(run &x, const loop_rec &l)
{
    if (x.nloop > PEXP_MAXLOOP)
        return seterr(E_BLOCK, "");
    x.loop[x.nloop++] = l;
    return 0;
}

// Starts a For and returns the next instruction: w[2] enters the body, w[4] skips the loop. End
// and step are evaluated once, here, so later changes to the variables they came from do not
// affect the loop.
int for_i(run &x, int n)
{
    prg_obj *p = x.p;
    const prg_node in = *ins(p, n);
    loop_rec l{};
    l.opener = n;
    l.var = in.w[3];
    var_desc *d = nullptr;
    int form = in.w[1] & ~8;
    if (form == 1) {
        int s = in.w[5];
        int e = expok(p, s) ? prg_exp(p, s)->w[5] : 0;
        if (!expok(p, e))
            return seterr(E_SYNTAX, "for_i");
        int st = prg_exp(p, e)->w[5];
        tmp start, cur;
        int r = calcchk(&start.v, p, s);
        if (r >= 0 && !numeric(start.v.kind))
            r = seterr(E_KIND, "");
        if (r >= 0 && (r = calcchk(&l.end, p, e)) >= 0 && !numeric(l.end.kind))
            r = seterr(E_KIND, "");
        if (r >= 0 && st) {
            if ((r = calcchk(&l.step, p, st)) >= 0 && !numeric(l.step.kind))
                r = seterr(E_KIND, "");
        } else if (r >= 0) {
            cst_setint(&l.step, 1);
        }
        if (r >= 0 && valzero(&l.step))
            r = seterr(E_ZEROSTEP, "");
        int cnt = r < 0 ? r : var_of(p, l.var, &d, l.idx, K_DEC);
        r = cnt < 0 ? cnt : varput(d, l.idx, cnt, &start.v);
        // The variable is read back after the store because its kind may have changed the value;
        // the test must see what the loop will really count with.
        if (r >= 0)
            r = varget(d, l.idx, cnt, &cur.v);
        int c = 0;
        if (r >= 0)
            r = valcmp(&cur.v, &l.end, &c);
        if (r < 0)
            return r;
        l.sign = valsgn(&l.step);
        l.nidx = cnt;
        l.kind = LK_NUM;
        // Multiplying by the step's sign lets one test serve both directions. From 5 to 3 with
        // step 1, c is positive and the sign 1, so the body is skipped; from 3 to 5 with step -1,
        // both are negative and it is skipped too. No record is pushed then, and the variable
        // keeps the start value.
        if (l.sign * c > 0)
            return in.w[4];
        r = pushloop(x, l);
        return r < 0 ? r : in.w[2];
    }
    if (form != 2)
        return seterr(E_NOTSUP, "For");
    int first = in.w[5];
    if (first == 0)
        return in.w[4];
    tmp v;
    int r = calcchk(&v.v, p, first);
    if (r < 0)
        return r;
    // The kind for a loop variable that does not exist yet follows the first value if that is
    // K_DBL, K_DATE or K_STR; anything else, an integer included, gives K_DEC.
    int kind = v.v.kind == K_DBL || v.v.kind == K_DATE || v.v.kind == K_STR ? int{v.v.kind} : int{K_DEC};
    int cnt = var_of(p, l.var, &d, l.idx, kind);
    if (cnt < 0 || (r = varput(d, l.idx, cnt, &v.v)) < 0)
        return cnt < 0 ? cnt : r;
    l.nidx = cnt;
    l.kind = LK_VALUES;
    // Just the node of the next value is kept. Next evaluates it when its turn comes, so it sees
    // what the body has changed by then.
    l.nextval = prg_exp(p, first)->w[5];
    r = pushloop(x, l);
    return r < 0 ? r : in.w[2];
}

// Advances the innermost loop and returns w[5] for another pass or w[2] after the last. The top
// record must be a For opened at the current Gosub level; a While or Repeat left open above it is
// an error.
int next_i(run &x, int n)
{
    prg_obj *p = x.p;
    const prg_node in = *ins(p, n);
    int floor = x.nfr ? x.fr[x.nfr - 1].loops : 0;
    if (x.nloop <= floor || (x.loop[x.nloop - 1].kind != LK_NUM && x.loop[x.nloop - 1].kind != LK_VALUES))
        return -E_BLOCK;
    loop_rec &l = x.loop[x.nloop - 1];
    var_desc *d = nullptr;
    int16_t idx[VAR_MAXDIM];
    int cnt = var_of(p, l.var, &d, idx, 0);
    if (cnt < 0)
        return cnt;
    if (l.kind == LK_VALUES) {
        // When the values run out the record goes and the variable keeps the last one.
        if (l.nextval == 0) {
            --x.nloop;
            return in.w[2];
        }
        tmp v;
        int r = calcchk(&v.v, p, l.nextval);
        if (r >= 0)
            r = varput(d, l.idx, l.nidx, &v.v);
        if (r < 0)
            return r;
        l.nextval = prg_exp(p, l.nextval)->w[5];
        return in.w[5];
    }
    tmp cur;
    int r = varget(d, l.idx, l.nidx, &cur.v);
    if (r >= 0)
        r = valadd(&cur.v, &l.step);
    if (r >= 0)
        r = varput(d, l.idx, l.nidx, &cur.v);
    if (r >= 0) // the stored value: the variable's kind may round it
        r = varget(d, l.idx, l.nidx, &cur.v);
    int c = 0;
    if (r >= 0)
        r = valcmp(&cur.v, &l.end, &c);
    if (r < 0)
        return r;
    // For 1 to 3 with step 1, the third Next stores 4, finds it above 3 and leaves; the variable
    // is 4 after the loop.
    if (l.sign * c > 0) {
        --x.nloop;
        return in.w[2];
    }
    return in.w[5];
}

// The loop record of opener n on top of the stack, pushed when not there.
int looptop(run &x, int n, loop_kind kind)
{
    // Wend and Until jump back to the opener, which therefore runs again on each pass and must not
    // push twice. The floor keeps a Gosub that reaches the same loop again from taking over its
    // caller's record.
    int floor = x.nfr ? x.fr[x.nfr - 1].loops : 0;
    if (x.nloop > floor && x.loop[x.nloop - 1].opener == n)
        return 0;
    loop_rec l{};
    l.opener = n;
    l.kind = kind;
    return pushloop(x, l);
}

void loopdrop(run &x, int n)
{
    // A While that is false at its first test has pushed nothing, hence the check that the top
    // record belongs to n.
    if (x.nloop > 0 && x.loop[x.nloop - 1].opener == n)
        --x.nloop;
}

// Where a loop goes on leaving it.
int loopexit(run &x, const loop_rec &l)
{
    prg_obj *p = x.p;
    if (l.kind != LK_REPEAT)
        return ins(p, l.opener)->w[4];
    // The way out of a Repeat is taken from its Until: the program is searched for the one whose
    // w[5] names this opener, and control goes on after it.
    for (int i = 1; i <= p->t_ins.count; ++i)
        if (ins(p, i)->w[0] == I_UNTIL && ins(p, i)->w[5] == l.opener)
            return ins(p, i)->w[2];
    return seterr(E_BADARG, "break_i");
}

int break_i(run &x, int n)
{
    const prg_node in = *ins(x.p, n);
    int32_t count = 1;
    if (in.w[3]) {
        int r = calcint(x.p, in.w[3], &count);
        if (r < 0)
            return r;
    }
    int floor = x.nfr ? x.fr[x.nfr - 1].loops : 0;
    // Break cannot leave loops that were open before the current Gosub. A count of 0 is valid and
    // does nothing.
    if (count < 0 || count > x.nloop - floor)
        return seterr(E_VALUE, "Break");
    if (count == 0)
        return in.w[2];
    // After the subtraction nloop indexes the outermost loop being left. With three loops open,
    // Break 2 makes nloop 1, and loop[1], the middle one, tells where to go on. The popped record
    // is still intact at this point.
    x.nloop -= count;
    return loopexit(x, x.loop[x.nloop]);
}

// ---- the run

int step(run &x, int n, int cls, bool *done)
{
    prg_obj *p = x.p;
    const prg_node in = *ins(p, n);
    bool t = false;
    int r;
    switch (in.w[0]) {
    case I_LABEL: return in.w[2];
    case I_STORPRO: return storpro(x, n, cls);
    case I_ASSIGNMENT: {
        int op = in.w[1];
        if (op != 0 && op != '*' && op != '+' && op != '-' && op != '/')
            return seterr(E_NOTSUP, "Assign");
        tmp v, cur;
        // The right side is evaluated before the target is looked up, because a plain assignment
        // creates a missing variable with the kind of the value.
        if ((r = calcchk(&v.v, p, in.w[4])) < 0)
            return r;
        var_desc *d = nullptr;
        int16_t idx[VAR_MAXDIM];
        int cnt = var_of(p, in.w[3], &d, idx, op == 0 ? v.v.kind : 0);
        if (cnt < 0)
            return cnt;
        if (op == 0)
            return (r = varput(d, idx, cnt, &v.v)) < 0 ? r : in.w[2];
        if ((r = varget(d, idx, cnt, &cur.v)) < 0)
            return r;
        switch (op) {
        case '*': r = valmul(&cur.v, &v.v); break;
        case '+': r = valadd(&cur.v, &v.v); break;
        case '-': r = valsub(&cur.v, &v.v); break;
        default: r = valdiv(&cur.v, &v.v); break;
        }
        if (r >= 0)
            r = varput(d, idx, cnt, &cur.v);
        return r < 0 ? r : in.w[2];
    }
    case I_FOR: return for_i(x, n);
    case I_NEXT: return next_i(x, n);
    case I_WHILE:
        if ((r = calccond(p, in.w[3], &t)) < 0)
            return r;
        if (!t) {
            loopdrop(x, n);
            return in.w[4];
        }
        return (r = looptop(x, n, LK_WHILE)) < 0 ? r : in.w[2];
    case I_WEND: return in.w[5];
    case I_REPEAT: return (r = looptop(x, n, LK_REPEAT)) < 0 ? r : in.w[2];
    case I_UNTIL:
        if ((r = calccond(p, in.w[3], &t)) < 0)
            return r;
        if (t) {
            loopdrop(x, in.w[5]);
            return in.w[2];
        }
        return in.w[5];
    case I_BREAK: return break_i(x, n);
    case I_IF:
    case I_ELSIF:
    case I_ELSE:
        if ((r = calccond(p, in.w[3], &t)) < 0)
            return r;
        // An empty branch has w[4] = 0. Returning that would be taken by runfrom as the end of the
        // chain and act as a Return, so w[2] is used instead.
        return t ? (in.w[4] ? in.w[4] : in.w[2]) : in.w[2];
    case I_GOSUB:
        if (x.nfr == RUN_FRAMES)
            return seterr(E_FULL, "Gosub");
        x.fr[x.nfr++] = frame{in.w[2], x.nloop};
        return in.w[5];
    case I_RETURN:
        if (x.nfr == 0) {
            *done = true;
            return 0;
        }
        --x.nfr;
        // A Return from inside a loop drops the loops the subroutine left open, so the caller
        // finds its own loop on top again.
        x.nloop = x.fr[x.nfr].loops;
        return x.fr[x.nfr].ret;
    // done is set before the result is stored; an error from fsrprcret still gets out because
    // runfrom tests for a negative number before it looks at done.
    case I_END: *done = true; return (r = fsrprcret(p, n)) < 0 ? r : 0;
    case I_ENDSTOR: *done = true; return 0;
    default:
        if (decltyp(in.w[0]) != 255)
            return (r = declare(x, n, cls)) < 0 ? r : in.w[2];
        return seterr(E_BADARG, "fsrrun");
    }
}

int runfrom(run &x, int first, int cls)
{
    bool done = false;
    int n = first;
    // Each turn checks the number that the last step returned before using it, so a bad link ends
    // the call with an error.
    while (!done) {
        if (n == 0) { // the end of a chain: as a Return
            if (x.nfr == 0)
                return 0;
            --x.nfr;
            x.nloop = x.fr[x.nfr].loops;
            n = x.fr[x.nfr].ret;
            continue;
        }
        if (!insok(x.p, n))
            return seterr(E_BADARG, "fsrrun");
        n = step(x, n, cls, &done);
        if (n < 0)
            return n;
    }
    return 0;
}

} // namespace

int fsrrun(prg_obj *target, const char *label, arg_ent *args, int)
{
    int ide = findide(target, label);
    int k = ide > 0 ? findlab(target, ide) : 0;
    if (k <= 0)
        return seterr(E_NOLABEL, label);
    int first = static_cast<const lab_ent *>(gc_elem(&target->t_lab, k))->node;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int cls = clscreate(pool, "L", CK_L, 256, 8, 1);
    if (cls < 0) {
        if (kvg_index(pool))
            kvg_free(pool);
        return cls;
    }
    // The call's class alone on the default and "L" paths; the host's
    // paths come back after the call.
    static int32_t saved[2][CLS_PATHMAX];
    // Both paths are narrowed to the call's class, since a lookup may go through either one.
    const int kinds[2] = {CK_NONE, CK_L};
    int oldcre = clscreget();
    int r = 0, nsaved = 0;
    for (int i = 0; i < 2 && r >= 0; ++i) {
        if ((r = clspathget(kinds[i], saved[i], CLS_PATHMAX)) < 0)
            break;
        saved[i][CLS_PATHMAX - 1] = 0;
        // Counted before the path is changed, so a clspathset that fails still has its path
        // restored below; a path that was never saved is left alone.
        nsaved = i + 1;
        const int32_t only[2] = {cls, 0};
        r = clspathset(kinds[i], only);
    }
    // Lookups cached under the host's paths must not be reused for names in the label, which now
    // mean variables of the new class.
    clsgenbump();
    static run x; // one call at a time: the label cannot call another
    if (r >= 0) {
        clscreset(cls);
        x.p = target;
        x.label = label;
        x.args = args;
        x.nparm = 0;
        x.nloop = 0;
        x.nfr = 0;
        r = runfrom(x, first, cls);
    }
    // An End inside a loop, or an error, leaves records on the stack. Cleanup from here on runs
    // after failures as well, with r keeping the first error for the return.
    for (int i = 0; i < x.nloop; ++i) {
        cst_freetmp(&x.loop[i].end);
        cst_freetmp(&x.loop[i].step);
    }
    x.nloop = 0;
    // The creation class and the paths are restored before the call's class is deleted, so that
    // none of them refers to a class that is gone.
    clscreset(oldcre);
    for (int i = 0; i < nsaved; ++i)
        clspathset(kinds[i], saved[i]);
    clsdelete(cls); // bumps the generation: cached lookups start afresh
    return r < 0 ? r : 0;
}

int fsrrun_setup()
{
    evalini_std(&eval_process);
    // A host that already has a class table keeps it and its variables; a table is made just when
    // the capacity is 0.
    if (*cls_view.cap == 0) {
        int r = clstabini(RUN_CLASSES);
        if (r < 0)
            return r;
    }
    // Plugged last, so a setup that fails leaves the previous hook in place.
    fsr_setrun(fsrrun);
    return 0;
}
