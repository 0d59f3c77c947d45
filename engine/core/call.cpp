// Call levels and the Call instruction.
//
// A run (prg_run) is a loop over chained programs: each turn resolves the
// entry (a label on the first turn only), makes on the first turn the
// level's local class "L" when the flags ask for one and binds the
// arguments into it, then runs the interpreter (execute) and takes the
// program a Chain left behind.  The local class and the class path are put
// back whatever way the loop ends.  A subprogram call (call_sub,
// call_level) saves the caller's context (call_ctx) around the run.  The
// action tables of Onkey and Onevent map a key or event code to a label;
// a code without an entry falls to the default of the event (evt_setdefault).
#include "engine/core/call.h"

#include <strings.h>
#include <sys/time.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine/core/ctl.h"
#include "engine/core/ctlstk.h"
#include "engine/core/engsvc.h"
#include "engine/core/insbld.h"
#include "engine/core/instab.h"
#include "engine/core/interp.h"
#include "engine/core/prgld.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fast.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/recur.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

struct call_state {
    call_ctx cur{};
    // Class paths saved by ctx_save, end to end (each path with its 0).
    std::vector<int32_t> saved;
    act_table *level = nullptr; // null: the level has no action yet
    act_table deflt{};
    act_table *inforce = nullptr;
    int base = 0;
    FILE *trace = nullptr;
    int tracemax = 0;
};
call_state K;

const char *kwop(int opcode) { return kwname(KW_INSTR, opcode); }

bool pool_live(pool_hdl h) { return h && kvg_index(h) != 0; }

// A name into a buffer of `size` bytes, cut to fit and always ended.
void copy_name(char *dst, size_t size, const char *src)
{
    if (!src)
        src = "";
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Expression nodes named by words of a loaded file: a number outside the
// table reads as an empty node (no links) instead of beyond it.
const prg_node empty_node{};
const prg_node *xnode(prg_obj *p, int n)
{
    return n >= 1 && n <= p->t_exp.count ? prg_exp(p, n) : &empty_node;
}

// The identifier of a label, remembered for the last program and label
// asked: a recursive call asks for the same one on every call.  The entry
// holds while the program's identifier table is the same block of the
// same size and still names the label there.
int label_ide(prg_obj *p, const char *label)
{
    static struct {
        const prg_obj *p;
        pool_hdl pool;
        const void *data;
        int32_t count;
        int id;
        char label[64];
    } last{};
    const auto *base = static_cast<const char *>(p->t_ide.data);
    if (last.id > 0 && last.p == p && last.pool == p->pool && last.data == base &&
        last.count == p->t_ide.count && std::strcmp(last.label, label) == 0 &&
        std::strcmp(base + last.id, label) == 0)
        return last.id;
    int id = findide(p, label);
    size_t n = std::strlen(label);
    if (id > 0 && base == p->t_ide.data && n < sizeof last.label) {
        last = {p, p->pool, base, p->t_ide.count, id, {}};
        std::memcpy(last.label, label, n + 1);
    }
    return id;
}

} // namespace

call_ctx &ctx() { return K.cur; }

// The save area keeps the fixed fields; the class paths stay in the class
// layer, which records what a level edits in them from the mark the save
// opens (area->pathsave) and undoes it on restore.  Saves and restores nest.
void ctx_save(call_ctx *area)
{
    if (!area)
        return;
    *area = K.cur;
    if (kvl_general) {
        // Every path copied onto the save stack (its position, as -1 - n).
        area->pathsave = -static_cast<int32_t>(K.saved.size()) - 1;
        static int32_t buf[CK_COUNT * CLS_PATHMAX];
        int n = clspathsave(buf);
        K.saved.insert(K.saved.end(), buf, buf + n);
        return;
    }
    area->pathsave = clsmark();
}

void ctx_restore(const call_ctx *area)
{
    if (!area)
        return;
    K.cur = *area;
    interp().inter = K.cur.inter;
    if (area->pathsave > 0) {
        clsunmark(area->pathsave);
        return;
    }
    size_t at = static_cast<size_t>(-(static_cast<int64_t>(area->pathsave) + 1));
    if (at < K.saved.size())
        clspathload(&K.saved[at], static_cast<int>(K.saved.size() - at));
    if (at <= K.saved.size())
        K.saved.resize(at);
    clsgenbump();
}

int call_setbase(int depth) { return std::exchange(K.base, depth); }

int call_base() { return K.base; }

// ---- call trace

void call_trace(const char *prog, const char *label, int kind)
{
    if (!K.trace || K.cur.level > K.tracemax)
        return;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    auto ms = static_cast<int32_t>(static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
    std::fprintf(K.trace, "%s, %s(%d) : %d\n", prog, label, kind, ms);
    std::fflush(K.trace);
}

void call_settrace(FILE *f) { K.trace = f; }
void call_setlevel(int n) { K.tracemax = n; }

// ---- levels and runs

int level_close(int n)
{
    // The masks and tables a level opened sit one level deeper (Local Mask
    // and File lock to the current level + 1).  Its masks are unmarked:
    // they stay loaded as a cache for the next Mask instruction.  Its
    // tables close, and stay cached for a reopen; the calling level's own
    // masks and tables stay.
    int r = engsvc_ui().msk_release(0, 0, n + 1);
    int r2 = engsvc_data().tab_release(0, 0, n + 1, -1);
    int r3 = engsvc_ui().win_close(0, n, 0);
    return r < 0 ? r : r2 < 0 ? r2 : r3 < 0 ? r3 : 0;
}

int prg_run(prg_obj *p, const char *label, int flags, arg_ent *args, int show)
{
    if (args && !(flags & 2))
        return seterr(E_BADARG, "prg_run");
    const int oldlocal = clscreget();
    int local = 0, r = 0;
    bool first = true;
    prg_obj *chained = nullptr;
    while (p) {
        int start = p->entry;
        prg_node *head = nullptr;
        if (label && label[0] && first) {
            int id = label_ide(p, label);
            start = id > 0 ? lab_find(p, id, 1) : 0;
            if (start <= 0) {
                r = seterr(E_NOLABEL, label);
                break;
            }
            head = prg_ins(p, start);
        }
        if (first && (flags & 2)) {
            pool_hdl pool = kvg_newpool(nullptr, nullptr);
            if (!pool) {
                r = -errlast();
                break;
            }
            local = clscreate(pool, "L", CK_L, 1024, 8, 1);
            if (local < 0) {
                r = local;
                local = 0;
                kvg_free(pool);
                break;
            }
            clspathpush(CK_NONE, CLS_MARK_L);
            int32_t lp[2] = {0, 0};
            clspathget(CK_L, lp, 2);
            if ((flags & 4) || lp[0] == 0)
                r = clspathpush(CK_L, local);
            else
                r = clspathrep(CK_L, lp[0], local);
            if (r >= 0 && args)
                r = cre_args(p, start, label, args, local);
            if (r >= 0 && !args && head && head->w[0] == I_SUBPROG && head->w[4])
                r = seterr(E_COUNT, label);
            if (r >= 0 && head && p->result && head->w[0] == I_SUBPROG)
                r = seterr(E_NOLABEL, label);
            if (r < 0)
                break;
        }
        first = false;
        clscreset((flags & 1) && local ? clspathtop(CK_L) : clspathtop(CK_V));
        chain_set(nullptr);
        K.cur.errlabel[0] = K.cur.intlabel[0] = 0;
        r = execute(p, start, show);
        if (chained)
            prg_release(chained);
        chained = nullptr;
        if (r != 0)
            break;
        chained = chain_take();
        p = chained;
        label = nullptr;
    }
    if (chained)
        prg_release(chained);
    if (local)
        clsdelete(local);
    clscreset(oldlocal);
    return r;
}

int run_process(const char *name, int commit)
{
    prg_obj *p = nullptr;
    int r = loader(name, &p);
    if (r < 0)
        return r;
    call_ctx save;
    ctx_save(&save);
    r = prg_run(p, "", 2, nullptr, 1);
    // A transaction the process left open is committed at the level that
    // began it, before the caller's context comes back.
    if (engsvc_data().db_intrans() > 0) {
        int c = engsvc_data().tr_commit(commit);
        if (r >= 0 && c < 0)
            r = c;
    }
    ctx_restore(&save);
    prg_release(p);
    return r;
}

// ---- arguments

void args_free(arg_ent *args)
{
    for (arg_ent *a = args; a && a->kind != ARG_END; ++a)
        if (a->kind == ARG_VAL)
            cst_freetmp(&a->value);
}

int call_args(prg_obj *p, int first, pool_hdl pool, int opcode, arg_ent **out)
{
    int count = 0;
    for (int k = first; k > 0 && count <= p->t_exp.count; k = xnode(p, k)->w[5])
        count++;
    auto *a = static_cast<arg_ent *>(kvg_malloc(pool, sizeof(arg_ent) * static_cast<size_t>(count + 1)));
    if (!a)
        return -errlast();
    std::memset(static_cast<void *>(a), 0, sizeof(arg_ent) * static_cast<size_t>(count + 1));
    int made = 0;
    for (int k = first; k > 0 && made < count; k = xnode(p, k)->w[5], made++) {
        int r;
        if (k > p->t_exp.count) {
            r = seterr(E_BADARG, opcode ? kwop(opcode) : "func");
        } else if (prg_node *n = prg_exp(p, k); n->w[0] == N_VAR || n->w[0] == N_SYSVAR) {
            r = varslice(p, n, &a[made]);
        } else {
            a[made].kind = ARG_VAL;
            r = calcchk(&a[made].value, p, k);
        }
        if (r < 0) {
            a[made + 1].kind = ARG_END;
            args_free(a);
            kvg_memfree(pool, a);
            return r;
        }
    }
    if (made < count) {
        args_free(a);
        kvg_memfree(pool, a);
        return seterr(E_BADARG, opcode ? kwop(opcode) : "func");
    }
    a[count].kind = ARG_END;
    *out = a;
    return 0;
}

namespace {

enum { MODE_VALUE = 1, MODE_VARIABLE, MODE_CONST };

// Access of a Const parameter: reads pass, writes are refused.
int io_param_ro(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v || set) {
        char b[256];
        return seterr(E_READONLY, varname(d, b));
    }
    return io_param(d, idx, n, v, set);
}

struct param_decl {
    int mode = 0, kind = 0, len = 0, ndim = 0;
    bool found = false;
};

// The declaration of parameter `name` among the sections hung on the
// subprogram header (their chain starts at the header's word 5).
param_decl find_decl(prg_obj *p, int entry, const char *name)
{
    param_decl d;
    for (int k = prg_ins(p, entry)->w[5], s = 0; k > 0 && k <= p->t_ins.count && s <= p->t_ins.count;
         k = prg_ins(p, k)->w[2], s++) {
        prg_node *in = prg_ins(p, k);
        int mode = in->w[4] == I_VARIABLE ? MODE_VARIABLE
                   : in->w[4] == I_VALUE  ? MODE_VALUE
                   : in->w[4] == I_CONST  ? MODE_CONST
                                          : 0;
        if (!mode)
            continue;
        for (int v = in->w[5], s2 = 0; v > 0 && s2 <= p->t_exp.count; v = xnode(p, v)->w[5], s2++) {
            const prg_node *vn = xnode(p, v);
            if (vn->w[0] != N_VAR || vn->w[2] < 1 || vn->w[2] > p->t_cid.count)
                continue;
            const char *vname = cst_ide(p, prg_cid(p, vn->w[2])->name);
            if (vname && strcasecmp(vname, name) == 0) {
                d.found = true;
                d.mode = mode;
                d.kind = decltyp(in->w[0]);
                int dims = 0;
                for (int x = vn->w[3]; x > 0 && dims <= VAR_MAXDIM; x = xnode(p, x)->w[5])
                    dims++;
                d.ndim = dims;
                return d;
            }
        }
    }
    return d;
}

// The declarations of a subprogram's formal parameters in order, made once
// per program and entry and kept for the next calls: a recursive or
// repeated call does not search the sections by name again.  A program is
// known by its pool, whose handle no later program shares, and its shape.
struct decl_table {
    pool_hdl pool = 0;
    const prg_obj *p = nullptr;
    int entry = 0, nins = 0, nexp = 0;
    std::vector<param_decl> decls; // by formal position
};
decl_table decl_tabs[8];
int decl_next = 0;

const std::vector<param_decl> *decls_of(prg_obj *p, int entry)
{
    if (kvl_general)
        return nullptr;
    for (const decl_table &t : decl_tabs)
        if (t.p == p && t.pool == p->pool && t.entry == entry && t.nins == p->t_ins.count &&
            t.nexp == p->t_exp.count && t.pool)
            return &t.decls;
    decl_table &t = decl_tabs[decl_next];
    decl_next = (decl_next + 1) % 8;
    t = decl_table{};
    int f = prg_ins(p, entry)->w[4];
    for (int s = 0; f != 0 && s <= p->t_exp.count; s++, f = xnode(p, f)->w[5]) {
        const char *name = cst_ide(p, xnode(p, f)->w[2]);
        if (!name)
            return nullptr; // the general way reports it
        t.decls.push_back(find_decl(p, entry, name));
    }
    t.pool = p->pool;
    t.p = p;
    t.entry = entry;
    t.nins = p->t_ins.count;
    t.nexp = p->t_exp.count;
    return &t.decls;
}

// Length code of a block or growable string from the value's size.
int len_code(const val_rec *v)
{
    int64_t bytes = v->kind == K_BLOCK ? v->integer : (v->text ? 2 * (wvarstr_len(v->text) + 1) : 2);
    int code = 0;
    for (int64_t s = 512; s < bytes && code < 255; s <<= 1)
        code++;
    return code;
}

// Copies every element of a slice into the new variable dst.
int copy_slice(var_desc *dst, const arg_ent *a)
{
    var_desc *src = a->var;
    int nd = src->ndim;
    int cur[VAR_MAXDIM] = {}, stop[VAR_MAXDIM] = {};
    for (int k = 0; k < nd; k++) {
        cur[k] = a->start[k];
        stop[k] = a->start[k] + (a->count[k] > 0 ? a->count[k] : 1);
    }
    int16_t out[VAR_MAXDIM];
    for (;;) {
        int16_t in[VAR_MAXDIM];
        int g = 0;
        for (int k = 0; k < nd; k++) {
            in[k] = static_cast<int16_t>(cur[k]);
            if (a->count[k] > 0)
                out[g++] = static_cast<int16_t>(cur[k] - a->start[k]);
        }
        val_rec v{};
        int r = varget(src, in, nd, &v);
        if (r >= 0)
            r = varputconv(dst, out, g, &v);
        cst_freetmp(&v);
        if (r < 0)
            return r;
        int k = 0;
        for (; k < nd; k++) {
            if (++cur[k] < stop[k])
                break;
            cur[k] = a->start[k];
        }
        if (k == nd)
            return 0;
    }
}

} // namespace

int cre_args(prg_obj *p, int entry, const char *label, arg_ent *args, int cls)
{
    if (entry < 1 || entry > p->t_ins.count)
        return seterr(E_BADARG, "cre_args");
    prg_node *head = prg_ins(p, entry);
    if (head->w[0] != I_SUBPROG && head->w[0] != I_STORPRO && head->w[0] != I_FUNPROG)
        return seterr(E_BADARG, "cre_args");
    // A subprogram without parameters (word 4 = 0) takes an empty argument
    // list; the walk below reports any difference in count.
    int f = head->w[4];
    arg_ent *a = args;
    const std::vector<param_decl> *decls = decls_of(p, entry);
    for (int s = 0;; s++, f = xnode(p, f)->w[5], ++a) {
        bool fend = f == 0 || s > p->t_exp.count, aend = a->kind == ARG_END;
        if (fend && aend)
            return 0;
        if (fend || aend)
            return seterr(E_COUNT, label);
        const char *name = cst_ide(p, xnode(p, f)->w[2]);
        if (!name)
            return seterr(E_BADARG, "cre_args");
        param_decl d = decls && static_cast<size_t>(s) < decls->size() ? (*decls)[static_cast<size_t>(s)]
                                                                        : find_decl(p, entry, name);
        if (!d.found) {
            d.mode = a->kind == ARG_REF ? MODE_CONST : MODE_VALUE;
            if (a->kind == ARG_REF) {
                d.kind = a->var->kind;
                d.len = a->var->len;
            } else {
                d.kind = a->value.kind;
                d.len = d.kind == K_STR8 || d.kind == K_WSTR ? 255 : 0;
            }
        }
        if (a->kind == ARG_VAL && d.mode != MODE_VALUE)
            return seterr(E_SHAPE, name);
        int r = 0;
        if (a->kind == ARG_VAL) {
            if (d.ndim > 1)
                return seterr(E_NDIM, name);
            int kind = d.found ? d.kind : a->value.kind;
            int len = d.len;
            if (kind == K_BLOCK || kind == K_STR)
                len = len_code(&a->value);
            else if ((kind == K_WSTR || kind == K_STR8) && len == 0)
                len = 255;
            var_desc *nv = nullptr;
            r = varcreate(cls, name, kind, len, nullptr, nullptr, 0, nullptr, &nv);
            if (r >= 0)
                r = varputconv(nv, nullptr, 0, &a->value);
        } else {
            var_desc *ref = a->var;
            int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM], nd = 0;
            for (int k = 0; k < ref->ndim; k++)
                if (a->count[k] > 0) {
                    sizes[nd] = a->count[k];
                    lowers[nd] = 0;
                    nd++;
                }
            if (nd > VAR_MAXDIM)
                return seterr(E_NDIM, name);
            int kind = d.found && d.kind != ref->kind && !(d.kind == K_WSTR && ref->kind == K_STR)
                           ? d.kind
                           : ref->kind;
            if (d.mode == MODE_VALUE) {
                int len = ref->len;
                var_desc *nv = nullptr;
                r = varcreate(cls, name, kind, len, nd ? sizes : nullptr, nd ? lowers : nullptr, nd, nullptr, &nv);
                if (r >= 0)
                    r = copy_slice(nv, a);
            } else {
                // A slice of one element stands for that element.
                arg_ent one = *a;
                r = parcreate(ref, cls, name, kind, ref->len, nd ? sizes : nullptr, nd ? lowers : nullptr, nd,
                              d.mode == MODE_CONST ? io_param_ro : io_param, &one);
            }
        }
        if (r < 0)
            return r;
        a->rsv[0] = d.mode;
    }
}

int call_level(prg_obj *p, const char *label, arg_ent *args, int flags, int show)
{
    recur_guard g;
    if (!g.ok())
        return seterr(E_BADARG, "call_level");
    act_table *saved_level = K.level;
    call_ctx save;
    ctx_save(&save);
    K.level = nullptr;
    K.cur.level++;
    call_trace(p->name, label ? label : "", 1);
    int r = prg_run(p, label, flags, args, show);
    call_trace(p->name, label ? label : "", 0);
    int c = level_close(K.cur.level);
    if (K.level)
        act_free(K.level);
    K.level = saved_level;
    ctx_restore(&save);
    return r < 0 ? r : c < 0 ? c : 0;
}

int call_sub(prg_obj *p, const char *name, const char *label, arg_ent *args, val_rec *result)
{
    prg_obj *t = nullptr;
    if (name && name[0]) {
        int r = loader(name, &t);
        if (r < 0)
            return r;
    } else {
        t = prg_hold(p);
    }
    val_rec *saved = t->result;
    t->result = result;
    int r = call_level(t, label, args, 3, 0);
    t->result = saved;
    prg_release(t);
    return r < 0 ? r : 0;
}

// ---- the Call instruction

namespace {

int call_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwop(in->w[0]);
    if (in->w[3] == 0)
        return seterr(E_BADARG, kw);
    char prog[256] = "", label[256] = "";
    if (in->w[4]) {
        if (in->w[1] & 1) {
            int r = calcstr8(prog, sizeof prog, p, in->w[4]);
            if (r < 0) {
                if (errlast() == E_KIND)
                    return seterr(E_KIND, kw);
                return r;
            }
        } else {
            copy_name(prog, sizeof prog, cst_ide(p, in->w[4]));
        }
    }
    if (in->w[1] & 2) {
        val_rec v{};
        int r = calcchk(&v, p, in->w[3]);
        if (r >= 0 && v.kind != K_STR)
            r = seterr(E_KIND, kw);
        if (r >= 0)
            wstostr(label, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", sizeof label);
        cst_freetmp(&v);
        if (r < 0)
            return r;
    } else {
        copy_name(label, sizeof label, cst_ide(p, in->w[3]));
    }
    if (in->w[0] == I_VBCALL)
        return engsvc_ui().vbcall(p, n);
    // The argument array comes from the default pool: a pool per call would
    // cost a pool's creation and release on every call, and a failed
    // allocation frees the pool it asked (never the default one).
    pool_hdl pool = kvg_defpool();
    arg_ent *args = nullptr;
    int r = call_args(p, in->w[5], pool, in->w[0], &args);
    if (r >= 0)
        r = call_sub(p, prog[0] ? prog : nullptr, label, args, nullptr);
    if (args) {
        args_free(args);
        kvg_memfree(pool, args);
    }
    return r < 0 ? r : in->w[2];
}

} // namespace

// ---- action tables

namespace {
evt_fn evt_defaults[EVT_DEFAULTS];
} // namespace

evt_fn evt_setdefault(int code, evt_fn fn)
{
    if (code < 0 || code >= EVT_DEFAULTS)
        return nullptr;
    evt_fn old = evt_defaults[code];
    evt_defaults[code] = fn;
    return old;
}

int evt_rundefault(act_table *t, int code)
{
    if (code < 0 || code >= EVT_DEFAULTS || !evt_defaults[code])
        return 0;
    return evt_defaults[code](t, code, 0);
}

int act_entry(int code)
{
    if (code >= 129 && code <= 178)
        return code - 127;
    if (code == 2)
        return 1;
    return 0;
}

act_table *act_new()
{
    // From the default pool: a failed allocation would free the pool it asked.
    auto *t = static_cast<act_table *>(kvg_malloc(kvg_defpool(), sizeof(act_table)));
    if (t)
        std::memset(static_cast<void *>(t), 0, sizeof *t);
    return t;
}

void act_refs(act_table *t, int hold, int parts)
{
    if (!t)
        return;
    if (parts & 1)
        for (int i = 1; i <= ACT_EVENTS; i++)
            if (pool_live(t->evt[i].pool) && t->evt[i].prg) {
                if (hold)
                    prg_hold(t->evt[i].prg);
                else
                    prg_release(t->evt[i].prg);
            }
    if (parts & 2)
        for (int i = 1; i < ACT_ENTRIES; i++)
            if (pool_live(t->act[i].pool) && t->act[i].prg) {
                if (hold)
                    prg_hold(t->act[i].prg);
                else
                    prg_release(t->act[i].prg);
            }
}

void act_clear(act_table *t)
{
    if (!t)
        t = K.level;
    if (!t)
        return;
    act_refs(t, 0, 3);
    std::memset(static_cast<void *>(t), 0, sizeof *t);
}

void act_free(act_table *t)
{
    if (!t)
        return;
    act_refs(t, 0, 3);
    if (K.inforce == t)
        K.inforce = nullptr;
    kvg_memfree(kvg_defpool(), t);
}

act_table *act_setcur(act_table *t) { return std::exchange(K.inforce, t); }

act_table *act_level() { return K.level; }
act_table *act_default() { return &K.deflt; }

namespace {

const act_ent *act_find(int code, act_table *t, int *where)
{
    int e = act_entry(code);
    if (!e)
        return nullptr;
    act_table *tabs[3] = {t, K.level, &K.deflt};
    for (int k = 0; k < 3; k++)
        if (tabs[k] && pool_live(tabs[k]->act[e].pool) && tabs[k]->act[e].prg) {
            *where = k;
            return &tabs[k]->act[e];
        }
    return nullptr;
}

const evt_ent *evt_find(act_table *t, int n)
{
    if (n < 1 || n > ACT_EVENTS)
        return nullptr;
    act_table *tabs[3] = {t, K.level, &K.deflt};
    for (act_table *x : tabs)
        if (x && pool_live(x->evt[n].pool) && x->evt[n].prg)
            return &x->evt[n];
    return nullptr;
}

} // namespace

int act_label(int code, act_table *t, char16_t *name)
{
    int where = 0;
    const act_ent *a = act_find(code, t, &where);
    if (!a)
        return 0;
    if (name) {
        if (where < 2)
            wsncpy(name, a->name, 60);
        else
            name[0] = 0;
    }
    return 1;
}

int evt_label(act_table *t, int n)
{
    const evt_ent *e = evt_find(t, n);
    return e ? e->label : 0;
}

int act_run(prg_obj *p, int ins_no, act_table *t)
{
    act_table *old = act_setcur(t);
    int r = execute(p, ins_no, 0);
    act_setcur(old);
    return r;
}

int tchact(act_table *t, int code)
{
    if (!act_entry(code)) {
        seterr(E_VALUE, "tchact");
        engsvc_ui().err_boxn(E_VALUE);
        clrerr();
        return -2;
    }
    int where = 0;
    const act_ent *a = act_find(code, t, &where);
    if (!a)
        return 0;
    int r = act_run(a->prg, a->label, t);
    if (r < 0) {
        err_show(-r);
        clrerr();
        return -2;
    }
    return 0;
}

int evt_run(act_table *t, int n)
{
    const evt_ent *e = evt_find(t, n);
    return e ? act_run(e->prg, e->label, t) : 0;
}

namespace {

act_table *target_table(int scope)
{
    if (scope == I_GLOBAL)
        return &K.deflt;
    if (K.inforce)
        return K.inforce;
    if (!K.level)
        K.level = act_new();
    return K.level;
}

int onkey_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int32_t code = 0;
    int r = calcint(p, in->w[3], &code);
    if (r < 0)
        return r;
    int e = act_entry(code);
    if (!e)
        return seterr(E_VALUE, kwop(I_ONKEY));
    char16_t name[256] = u"";
    if (in->w[5]) {
        // The label comes inside its Image clause.
        int node = in->w[5];
        if (node <= p->t_exp.count && prg_exp(p, node)->w[0] == I_IMAGE)
            node = prg_exp(p, node)->w[3];
        val_rec v{};
        r = calcchk(&v, p, node);
        if (r >= 0 && v.kind != K_STR)
            r = seterr(E_KIND, kwop(I_ONKEY));
        if (r >= 0)
            wsncpy(name, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", 256);
        cst_freetmp(&v);
        if (r < 0)
            return r;
    }
    act_table *t = target_table(in->w[1]);
    if (!t)
        return -errlast();
    act_ent &a = t->act[e];
    if (pool_live(a.pool) && a.prg)
        prg_release(a.prg);
    std::memset(static_cast<void *>(&a), 0, sizeof a);
    // The action is stored whenever word 4 names its instruction; the name
    // only labels it.
    if (in->w[4]) {
        a.pool = p->pool;
        a.label = in->w[4];
        a.prg = prg_hold(p);
        wsncpy(a.name, name, 60);
    }
    return in->w[2];
}

const char *const event_names[ACT_EVENTS] = {"BEFORE_AREA", "INIT_AREA",  "BEFORE_INPUT",
                                             "CONTROL",     "AFTER_AREA", "AFTER_CHANGE",
                                             "BEFORE_LINE", "AFTER_LINE", "ITM_MENU"};

int onevent_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (in->w[3] == 0) {
        K.inforce = nullptr;
        return in->w[2];
    }
    const char *name = cst_ide(p, in->w[3]);
    int ev = 0;
    for (int k = 0; k < ACT_EVENTS && name; k++)
        if (strcasecmp(name, event_names[k]) == 0)
            ev = k + 1;
    if (!ev)
        return seterr(E_VALUE, name ? name : "");
    act_table *t = target_table(in->w[1]);
    if (!t)
        return -errlast();
    evt_ent &e = t->evt[ev];
    if (pool_live(e.pool) && e.prg)
        prg_release(e.prg);
    std::memset(static_cast<void *>(&e), 0, sizeof e);
    if (in->w[4]) {
        e.pool = p->pool;
        e.label = in->w[4];
        e.prg = prg_hold(p);
    }
    return in->w[2];
}

} // namespace

void call_register()
{
    ins_reg(I_CALL, call_i);
    ins_reg(I_VBCALL, call_i);
    ins_reg(I_ONKEY, onkey_i);
    ins_reg(I_ONEVENT, onevent_i);
}
