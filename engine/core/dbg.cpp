// The debugger's engine side (see dbg.h).
#include "engine/core/dbg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/call.h"
#include "engine/core/info.h"
#include "engine/core/instab.h"
#include "engine/core/interp.h"
#include "engine/core/pars.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Stops a running program between instructions by putting trace_i over the live instruction table:
// trace_i decides whether to stop, then runs the handler saved from that table. A stop calls a
// label of the debugger program, which gives its answer in a variable of class LDB, and that
// answer becomes the next run state. dbg_switch opens and closes the session, and the state all of
// them share is in st. Watches work without a session: they replace a variable's access routine
// with watch_io, which shows the access and passes it on to the routine kept in the watch table.
constexpr int NAME_LEN = 127;
constexpr int BREAK_LEN = 31;

// A nonzero pool is the mark of an open session. The class number and the four descriptors belong
// to that session and are reset together by drop_class; the four names outlast it, because they
// are the storage of system variables.
struct dbg_module {
    char16_t dpg[NAME_LEN + 1]; // kvldpg: the debugger program
    char16_t dbo[NAME_LEN + 1]; // kvldbo: label at start
    char16_t dbx[NAME_LEN + 1]; // kvldbx: label at the end
    char16_t dbc[NAME_LEN + 1]; // kvldbc: label at each stop
    pool_hdl pool;              // session pool; 0 = no session
    int cls;                    // class LDB
    int state;                  // run state
    bool stopping;              // a stop is in progress
    bool tracing;               // trace_i stands over the table
    ins_fn saved[KVL_NOPCODE];  // the live table before the session
    var_desc *ccr, *opt, *bnb, *bnf;
};
dbg_module st = {u"!debugger", u"INIDBG", u"ENDDBG", u"INPDBG", 0,       0,       DBG_STOP,
                 false,        false,     {},        nullptr,   nullptr, nullptr, nullptr};

void to8(const char16_t *s, char *out, int size) { wstoutf8(out, s, size, nullptr); }

// A missing variable, a failed read or a value that is no number counts as 0 and leaves no error
// behind, so an unset breakpoint count means no breakpoints.
int32_t get_int(var_desc *d)
{
    val_rec v{};
    if (!d || varget(d, nullptr, 0, &v) < 0 || cvlng(&v) < 0) {
        clrerr();
        return 0;
    }
    return v.integer;
}

void set_int(var_desc *d, int32_t x)
{
    val_rec v{};
    v.kind = K_INT;
    v.integer = x;
    if (d)
        varput(d, nullptr, 0, &v);
}

// Calls a label of the debugger program with the class LDB first on the
// default class path.
int call_debugger(const char16_t *label, arg_ent *args)
{
    // One UTF-16 unit takes at most three bytes in UTF-8, so 127 units need 381 bytes and the end
    // zero.
    char prog[NAME_LEN * 3 + 1], lab[NAME_LEN * 3 + 1];
    to8(st.dpg, prog, sizeof prog);
    to8(label, lab, sizeof lab);
    int32_t saved[CLS_PATHMAX];
    int n = clspathget(CK_NONE, saved, CLS_PATHMAX);
    if (n < 0)
        return n;
    clspathpush(CK_NONE, st.cls);
    int r = call_sub(nullptr, prog, lab, args, nullptr);
    // The path is put back whether or not the call succeeded; otherwise the interrupted program
    // would go on finding LDB first.
    clspathset(CK_NONE, saved);
    return r;
}

// Nothing is stored in st until the class and its four variables exist, so a failed start leaves
// pool at 0 and the session counts as closed.
int make_class()
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int c = clscreate(pool, "LDB", CK_C, 4096, 8, 0);
    if (c < 0) {
        kvg_free(pool);
        return c;
    }
    int r;
    if ((r = varcreate1(c, "DBGCCR", K_INT, 0, 1)) < 0 || (r = varcreate1(c, "DBGOPT", K_INT, 0, 1)) < 0 ||
        (r = varcreate1(c, "DBGBNB", K_INT, 0, 1)) < 0 ||
        (r = varcreate1(c, "DBGBNF", K_WSTR, BREAK_LEN, DBG_BREAKS)) < 0) {
        clsdelete(c);
        return r;
    }
    st.pool = clspool(c);
    st.cls = c;
    st.ccr = varneed(c, "DBGCCR");
    st.opt = varneed(c, "DBGOPT");
    st.bnb = varneed(c, "DBGBNB");
    st.bnf = varneed(c, "DBGBNF");
    return 0;
}

// Clearing the descriptors matters as much as deleting the class: get_int and set_int accept null,
// but not a descriptor whose class is gone.
void drop_class()
{
    if (st.cls)
        clsdelete(st.cls);
    st.cls = 0;
    st.pool = 0;
    st.ccr = st.opt = st.bnb = st.bnf = nullptr;
}

// ---- breakpoints

bool cond_true(const char16_t *expr)
{
    // One byte for the @ in front, three for each of 31 units and one for the end zero make 95.
    char text[BREAK_LEN * 3 + 2] = "@";
    to8(expr, text + 1, sizeof text - 1);
    // The parsed expression lives in a temporary program object, which has to last until calcchk
    // is done with it.
    prg_obj o{};
    if (cobjinit(&o, 0) < 0) {
        clrerr();
        return false;
    }
    bool yes = false;
    err_scope scope;
    int entry = pars_string(&o, text);
    if (entry >= 0) {
        val_rec v{};
        if (calcchk(&v, &o, entry) >= 0 && cvlng(&v) >= 0)
            yes = v.integer != 0;
        cst_freetmp(&v);
    }
    prg_free(&o);
    // A condition that fails is skipped without a trace.
    scope.forget();
    return yes;
}

// The program name of a breakpoint, compared over its own length with the
// program's name without its directory.
bool same_program(const prg_obj *p, const char *name, int len)
{
    // The full name is tried as well, so a program dir/abc is matched by both abc and dir/abc.
    const char *base = std::strrchr(p->name, '/');
    base = base ? base + 1 : p->name;
    return std::strncmp(base, name, static_cast<size_t>(len)) == 0 ||
           std::strncmp(p->name, name, static_cast<size_t>(len)) == 0;
}

bool break_hit(prg_obj *p, int n)
{
    int count = get_int(st.bnb);
    // The count is a variable the debugger program can set, so it is cut to the size of the
    // breakpoint array.
    if (count > DBG_BREAKS)
        count = DBG_BREAKS;
    for (int i = 0; i < count; ++i) {
        val_rec v{};
        int16_t at = static_cast<int16_t>(st.bnf->lower + i);
        if (varget(st.bnf, &at, 1, &v) < 0 || v.kind != K_STR) {
            // An unreadable slot is skipped and its error cleared, so that it doesn't disturb the
            // traced program.
            cst_freetmp(&v);
            clrerr();
            continue;
        }
        char16_t e[BREAK_LEN + 1];
        // The text is copied out because v is released before the entry is examined.
        wsncpy(e, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", BREAK_LEN + 1);
        cst_freetmp(&v);
        if (!e[0])
            continue;
        if (e[0] == 1) {
            if (cond_true(e + 1))
                return true;
        } else if (e[0] == 3) {
            if (e[1] == prg_ins(p, n)->w[0])
                return true;
        } else {
            char b[BREAK_LEN * 3 + 1];
            to8(e, b, sizeof b);
            const char *colon = std::strchr(b, ':');
            int line = std::atoi(colon ? colon + 1 : b);
            bool same_prog = !colon || same_program(p, b, static_cast<int>(colon - b));
            if (same_prog && line == prg_line(p, n))
                return true;
        }
    }
    return false;
}

// ---- the stop

int stop(prg_obj *p, int n)
{
    // For other program kinds the step goes to stderr and the debugger program is not called.
    // trace_i has set the state to DBG_RUN by then, so returning it lets the program run on.
    if (p->kind != 't') {
        char text[512];
        step_i(p, n, text);
        std::fprintf(stderr, "%s\n", text);
        return st.state;
    }
    int line = prg_line(p, n);
    set_int(st.ccr, line);
    if (line < 1)
        return st.state;
    char desc[256];
    insdsc(p, n, desc);
    char name[256];
    std::snprintf(name, sizeof name, "%s", p->name);
    // Six entries are filled and the seventh stays zeroed, since neither call_sub nor args_free is
    // told a count.
    arg_ent args[7] = {};
    int r = cst_settext8(&args[0].value, name);
    args[0].kind = ARG_VAL;
    args[1].kind = ARG_VAL;
    args[1].value.kind = K_INT;
    args[1].value.integer = line;
    if (r >= 0)
        r = cst_settext8(&args[2].value, desc);
    args[2].kind = ARG_VAL;
    if (r >= 0)
        r = slicefill(st.bnb, nullptr, nullptr, 0, &args[3]);
    if (r >= 0)
        r = slicefill(st.bnf, nullptr, nullptr, 0, &args[4]);
    if (r >= 0)
        r = slicefill(st.opt, nullptr, nullptr, 0, &args[5]);
    if (r >= 0)
        r = call_debugger(st.dbc, args);
    // The first failure skips the later steps but not this one, so texts already made are
    // released.
    args_free(args);
    if (r < 0)
        return r;
    int answer = get_int(st.opt);
    // Closing the session here deletes LDB, so the answer must have been read before; dbg_switch
    // leaves DBG_STOP as the state returned.
    if (answer == DBG_END) {
        if ((r = dbg_switch(0)) < 0)
            return r;
        return st.state;
    }
    return answer;
}

const char *kwop(int op)
{
    const char *k = kwname(KW_INSTR, op);
    return k ? k : "";
}

// Gives [class:name] for a class name node, [class]name for a variable with a class, and the bare
// name otherwise. Other nodes, and numbers outside the expression table, leave the text empty.
void target_text(prg_obj *p, int node, char *out, int size)
{
    out[0] = 0;
    if (node < 1 || node > p->t_exp.count)
        return;
    prg_node *e = prg_exp(p, node);
    int sel = e->w[0] == N_SYSVAR ? e->w[1] + 1 : 0;
    if (e->w[0] == N_SYSVAR) {
        std::snprintf(out, static_cast<size_t>(size), "%s", kwname(KW_SYSV, e->w[2]));
        return;
    }
    if (e->w[0] == N_VAR || e->w[0] == N_CLSNAME) {
        int kind;
        char cname[256], vname[256];
        if (idnclass(p, sel, e->w[2], &kind, cname, vname) < 0) {
            clrerr();
            return;
        }
        char ex[512];
        kwexpand(ex, vname);
        if (e->w[0] == N_CLSNAME)
            std::snprintf(out, static_cast<size_t>(size), "[%.60s:%.120s]", cname, ex);
        else if (cname[0])
            std::snprintf(out, static_cast<size_t>(size), "[%.60s]%.120s", cname, ex);
        else
            std::snprintf(out, static_cast<size_t>(size), "%.200s", ex);
    }
}

// Answers 0 even when the evaluation fails or gives no string; the text is then empty and the
// error forgotten, so a description can't make a stop fail.
int text_of(prg_obj *p, int node, char *out, int size)
{
    val_rec v{};
    out[0] = 0;
    err_scope scope;
    int r = calcchk(&v, p, node);
    if (r >= 0 && v.kind == K_STR)
        wstoutf8(out, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", size, nullptr);
    cst_freetmp(&v);
    scope.forget();
    return 0;
}

// ---- watches

var_access watch_io_fn();

struct watch_ent {
    var_desc *d;    // null: free
    var_access own; // the variable's own access routine, or null
};
watch_ent watches[DBG_WATCHES];

// An empty answer keeps the watch, as show_access drops it only on Q or q.
int default_prompt(const char *text, char *answer, int size)
{
    std::fprintf(stderr, "%s\n", text);
    if (size > 0)
        answer[0] = 0;
    return 0;
}
dbg_promptfn prompt = default_prompt;

watch_ent *watch_of(var_desc *d)
{
    for (watch_ent &w : watches)
        if (w.d == d)
            return &w;
    return nullptr;
}

// The access as if no watch were there.
int plain_access(watch_ent *w, var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (w->own)
        return w->own(d, idx, n, v, set);
    // With no routine of its own the variable goes through the general calls, which would come
    // back to watch_io if it were still installed. The hook is therefore taken out for the call
    // and put back after it, even on failure.
    d->access = nullptr;
    int r = !v ? varclr(d, idx, n) : set ? varput(d, idx, n, v) : varget(d, idx, n, v);
    d->access = watch_io_fn();
    return r;
}

// Only variables with one of these access routines, or with none, can be watched; dbg_watch
// answers -1 for the rest without setting an error.
bool watchable(var_access a)
{
    const var_access ok[] = {nullptr, io16,     io_long,  iotext8, iotext16,
                             io_ibm,  io_param, iotextro, io16ro,  io_longro};
    for (var_access x : ok)
        if (x == a)
            return true;
    return false;
}

// Shows one access; false when the user asked to drop the watch.
bool show_access(var_desc *d, const char *what, val_rec *v)
{
    char nm[256], text[700], value[300] = "";
    varname(d, nm);
    if (v) {
        val_rec t{};
        // The conversion to text works on a copy, so the value being stored or read keeps its
        // kind.
        if (valcpy(&t, v) >= 0 && valtostr(&t) >= 0 && t.text)
            wstoutf8(value, wvarstr_text(t.text) ? wvarstr_text(t.text) : u"", 256, nullptr);
        cst_freetmp(&t);
        clrerr();
        ctl_caret(value, sizeof value);
    }
    std::snprintf(text, sizeof text, "Step on variable %s : %s%s%s", nm, what, v ? " " : "", value);
    char answer[16] = "";
    prompt(text, answer, sizeof answer);
    return !(answer[0] == 'Q' || answer[0] == 'q');
}

// A null v is a clear, a set pointer marks a store, and the remaining case is a read. Clears and
// stores are shown before they happen; a read is shown afterwards, when its value is known, and
// only if mode 2 is on.
int watch_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    watch_ent *w = watch_of(d);
    if (!w)
        return seterr(E_BADARG, "dbg_watch");
    // A copy of the entry is used, so the access still reaches the right routine if the table
    // changes during the prompt.
    watch_ent keep = *w;
    bool stay = true;
    if (!v)
        stay = show_access(d, "Raz", nullptr);
    else if (set)
        stay = show_access(d, "Sto", v);
    int r = plain_access(&keep, d, idx, n, v, set);
    if (r >= 0 && v && !set && info().mode[2])
        stay = show_access(d, "Get", v) && stay;
    if (!stay) {
        // This has to follow plain_access, which may have just put watch_io back.
        d->access = keep.own;
        w->d = nullptr;
    }
    return r;
}

var_access watch_io_fn() { return watch_io; }

int str_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    return iotext16(d, idx, n, v, set);
}

int switch_hook(int on) { return dbg_switch(on); }

} // namespace

// The four names become system variables stored directly in st, so a new value takes effect at the
// next call of the debugger program.
int dbg_ini()
{
    struct def {
        int number;
        char16_t *storage;
    } defs[] = {{SV_KVLDPG, st.dpg}, {SV_KVLDBO, st.dbo}, {SV_KVLDBX, st.dbx}, {SV_KVLDBC, st.dbc}};
    for (const def &d : defs) {
        int r = sysvreg(d.number, d.storage, K_WSTR, NAME_LEN, 1, str_io);
        if (r < 0)
            return r;
    }
    info_setdbgswitch(switch_hook);
    return 0;
}

int dbg_watch(int cls, const char *name)
{
    var_desc *d = nullptr;
    int r = varlookup(cls, name, &d);
    if (r < 0)
        return r;
    if (r == 0 || !d)
        return seterr(E_NOVAR, name);
    // Watching twice is no error, and the entry keeps the original routine rather than recording
    // watch_io as its own.
    if (watch_of(d))
        return 0;
    if (!watchable(d->access))
        return -1;
    for (watch_ent &w : watches)
        if (!w.d) {
            w.d = d;
            w.own = d->access;
            d->access = watch_io;
            return 0;
        }
    return seterr(E_FULL, "dbg_watch");
}

dbg_promptfn dbg_setprompt(dbg_promptfn fn)
{
    dbg_promptfn old = prompt;
    // Null brings back the default prompt; the old function is returned so the caller can restore
    // it.
    prompt = fn ? fn : default_prompt;
    return old;
}

int dbg_state() { return st.state; }
bool dbg_active() { return st.pool != 0; }

// Switching on during an open session keeps its class and breakpoints and just asks for a stop at
// the next instruction. Switching off without a session only resets the state.
int dbg_switch(int on)
{
    int r = 0;
    if (on) {
        if (!st.pool) {
            if ((r = make_class()) < 0)
                return r;
            int32_t saved[CLS_PATHMAX];
            int np = clspathget(CK_L, saved, CLS_PATHMAX);
            if (np >= 0)
                clspathpush(CK_L, st.cls);
            // The start label runs before the table is traced, so its instructions are not stepped
            // through. If it fails, only the class has to be undone.
            r = call_debugger(st.dbo, nullptr);
            if (np >= 0)
                clspathset(CK_L, saved);
            if (r < 0) {
                drop_class();
                st.state = DBG_STOP;
                return r;
            }
        }
        // Tracing an already traced table would save trace_i as the original handler, and trace_i
        // would then call itself.
        if (!st.tracing) {
            ins_trace(0, trace_i, st.saved);
            st.tracing = true;
        }
        st.state = DBG_STOP;
        return 0;
    }
    if (st.pool) {
        if (st.tracing) {
            // The original handlers return first, so the end label runs untraced; the class goes
            // last because that label and the clearing of breakpoints still use it. An error of
            // the label is returned, but the session closes all the same.
            ins_copy(st.saved);
            st.tracing = false;
        }
        r = call_debugger(st.dbx, nullptr);
        if (st.bnf) {
            for (int i = 0; i < DBG_BREAKS; ++i) {
                int16_t at = static_cast<int16_t>(st.bnf->lower + i);
                varclr(st.bnf, &at, 1);
            }
        }
        drop_class();
    }
    st.state = DBG_STOP;
    return r;
}

int trace_i(prg_obj *p, int n)
{
    if (n < 0 || n > p->t_ins.count)
        return seterr(E_BADARG, "trace_i");
    int op = n > 0 ? prg_ins(p, n)->w[0] : 0;
    // The handler is picked before the stop, so the instruction still runs if the debugger ends
    // the session there.
    ins_fn own = op < KVL_NOPCODE && st.saved[op] ? st.saved[op] : ins_next;
    // Breakpoints are tested only in the run state, since other states stop anyway or are turned
    // into it below.
    if (st.state == DBG_RUN && st.bnb && !st.stopping && n > 0 && get_int(st.bnb) > 0 && break_hit(p, n))
        st.state = DBG_STOP;
    if (n != 0 && st.state != DBG_RUN && !st.stopping) {
        interp_state &I = interp();
        prg_obj *cur = I.cur;
        int curins = I.curins;
        st.state = DBG_RUN;
        // The debugger program's instructions also pass through trace_i; this flag keeps them from
        // causing stops of their own.
        st.stopping = true;
        int answer = stop(p, n);
        st.stopping = false;
        // Running the debugger program moves the interpreter's current program and instruction,
        // and the handler about to run needs its own.
        I.cur = cur;
        I.curins = curins;
        // An error from the stop is returned in place of running the instruction.
        if (answer < 0)
            return answer;
        st.state = answer;
    }
    if (st.state == DBG_OVER) {
        // Stepping over lets the instruction run in the run state, so a program it calls passes
        // without a stop unless a breakpoint hits. Afterwards the state is DBG_OVER again and the
        // next instruction stops, unless the session was closed meanwhile.
        st.state = DBG_RUN;
        int r = own(p, n);
        if (st.tracing || st.pool)
            st.state = DBG_OVER;
        return r;
    }
    return own(p, n);
}

// dst must hold 256 bytes; the precision limits keep the longer forms within that. A Gosub to LAB
// reads as its keyword followed by $LAB.
int insdsc(prg_obj *p, int n, char *dst)
{
    dst[0] = 0;
    if (n < 0 || n > p->t_ins.count)
        return seterr(E_BADARG, "insdsc");
    if (n == 0) {
        std::strcpy(dst, "Nop");
        return 0;
    }
    prg_node *in = prg_ins(p, n);
    int op = in->w[0];
    const char *ide = in->w[3] ? cst_ide(p, in->w[3]) : nullptr;
    char tmp[256];
    switch (op) {
    case I_EMPTY: std::strcpy(dst, "Nop"); return 0;
    case I_GOTO:
    case I_GOSUB: std::snprintf(dst, 256, "%s $%s", kwop(op), ide ? ide : ""); return 0;
    case I_CHAIN:
        text_of(p, in->w[3], tmp, sizeof tmp);
        std::snprintf(dst, 256, "%.20s %.200s", kwop(op), tmp);
        return 0;
    case I_CALL:
    case I_SUBPROG:
    case I_FUNPROG: std::snprintf(dst, 256, "%s %s", kwop(op), ide ? ide : ""); return 0;
    case I_LABEL: std::snprintf(dst, 256, "Label $%s", ide ? ide : ""); return 0;
    case I_ASSIGNMENT: {
        char left[256], right[256];
        target_text(p, in->w[3], left, sizeof left);
        // Only a single assignment shows its right side, and only when that is a plain variable,
        // system variable or class name; another expression leaves it blank.
        if (in->w[1] == 1) {
            target_text(p, in->w[4], right, sizeof right);
            std::snprintf(dst, 256, "%.120s = %.120s", left, right);
        } else {
            std::snprintf(dst, 256, "%.240s = ...", left);
        }
        return 0;
    }
    default: break;
    }
    if (op >= 1 && op <= 214 && kwname(KW_INSTR, op) && kwname(KW_INSTR, op)[0]) {
        std::snprintf(dst, 256, "%s", kwop(op));
        return 0;
    }
    std::snprintf(dst, 256, "??? %d ???", op);
    return 0;
}

// dst must hold 512 bytes. The number in brackets is the source line, or the instruction number
// when the line is not above 0.
int step_i(prg_obj *p, int n, char *dst)
{
    if (n < 0 || n > p->t_ins.count)
        return seterr(E_BADARG, "step_i");
    char desc[256];
    insdsc(p, n, desc);
    int line = prg_line(p, n);
    std::snprintf(dst, 512, "%.240s(%d) :  %.255s", p->name[0] ? p->name : "???", line > 0 ? line : n, desc);
    return 0;
}
