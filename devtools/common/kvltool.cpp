// Start-up library of the development tools.
#include "devtools/common/kvltool.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "engine/core/aplini.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/val.h"

namespace {

// Module state.  Reset: none, a tool process starts once and exits.
struct {
    tool_state st{};
    tool_exit_fn on_exit = nullptr;   // run before every exit of the library
    tool_rep_fn on_report = nullptr;  // run by every report
    tool_ref_fn on_ref[3] = {};       // references met by the grammars
    tool_throw_fn on_throw = nullptr; // the running parse's error trap
    eval_tab evtab{};                 // the tools' evaluator table
    int32_t qsvmem = 0;               // qsvmem
} g;

// Value kinds of the registration.
constexpr int VK_INT = K_INT;

int run_exit() { return g.on_exit ? g.on_exit() : 0; }
int run_report(const char *text) { return g.on_report ? g.on_report(text) : 0; }

// Appends a formatted piece to out (size bytes), cut to what is left.
void append(char *out, int size, const char *fmt, ...)
{
    size_t len = std::strlen(out);
    if (len + 1 >= static_cast<size_t>(size))
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(out + len, static_cast<size_t>(size) - len, fmt, ap);
    va_end(ap);
}

// Counts the conversions of a printf format.  Returns the number of integer
// conversions (d, i, u, x, X, o with optional h, hh or l) or -1 when the
// text holds any other conversion, a '*' width, a positional argument or a
// conversion cut short: such a text is not used as a format.
int int_conversions(const char *fmt)
{
    int n = 0;
    for (const char *p = fmt; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        while (*p && std::strchr("-+ #0", *p))
            p++;
        while (*p >= '0' && *p <= '9')
            p++;
        if (*p == '.') {
            p++;
            while (*p >= '0' && *p <= '9')
                p++;
        }
        if (*p == 'h') {
            p++;
            if (*p == 'h')
                p++;
        } else if (*p == 'l') {
            p++;
        }
        if (!*p || !std::strchr("diuxXo", *p))
            return -1;
        n++;
    }
    return n;
}

} // namespace

tool_state &tool_st() { return g.st; }
void tool_setusage(const char *fmt) { g.st.usage = fmt; }
void tool_setpos(int line, int col)
{
    g.st.line = line;
    g.st.col = col;
}

tool_exit_fn tool_setexit(tool_exit_fn fn) { return std::exchange(g.on_exit, fn); }

tool_rep_fn tool_setreport(tool_rep_fn fn) { return std::exchange(g.on_report, fn); }

tool_ref_fn tool_setref(int which, tool_ref_fn fn)
{
    if (which < 0 || which > 2)
        return nullptr;
    tool_ref_fn old = g.on_ref[which];
    g.on_ref[which] = fn;
    return old;
}

int tool_ref(int which, prg_obj *p, int node, int kind, int line, int flag)
{
    if (which < 0 || which > 2 || !g.on_ref[which])
        return 0;
    return g.on_ref[which](p, node, kind, 0, line, flag);
}

tool_parse_fn tool_setgrammar(tool_parse_fn fn) { return std::exchange(g.st.grammar, fn); }

tool_throw_fn tool_setthrow(tool_throw_fn fn) { return std::exchange(g.on_throw, fn); }

// ---------------------------------------------------------------- start-up

void tool_main(int argc, char **argv, int (*run)(const char *))
{
    if (tool_init(argc, argv, 3) < 0 || run(argv[2]) < 0)
        tool_fatal(nullptr);
    run_exit();
    std::exit(0);
}

int tool_init(int argc, char **argv, int min)
{
    // 1. Usage.  The usage error ends the tool with status 1: it is a
    // failure, not a completed run.
    if (argc < min) {
        char text[256];
        std::snprintf(text, sizeof text, g.st.usage ? g.st.usage : "%s\n", argc > 0 ? argv[0] : "");
        errdetail(text);
        seterr(1, nullptr);
        return -1;
    }
    // 2 to 4. Installation root, memory, spare descriptors.
    vol_init(nullptr);
    clrerr();
    Ini_malloc(0x100000, 2);
    kvf_setspare("/dev/null");
    int r = kvf_reserve(5);
    if (r < 0) {
        errdetail("Erreur d'Initialisation");
        seterr(-r, nullptr);
        return r;
    }
    // 5. Message files.
    if ((r = ini_mess("FRA")) < 0) {
        errdetail("Erreur d'ouverture du fichier message");
        seterr(-r, nullptr);
        return r;
    }
    // 6. The folder.
    if ((r = fold_set(argv[1], "")) < 0)
        return r;
    // 7, 8. Keywords and classes.
    if ((r = kwtabini()) < 0)
        return r;
    int cls_v = 0, cls_s = 0;
    if ((r = clsinit(&cls_v, &cls_s)) < 0)
        return r;
    // 9. The tools' own system variables.
    if ((r = kvlmother_reg()) < 0 || (r = sysvreg(SV_QSVMEM, &g.qsvmem, VK_INT, 1, 1, io_long)) < 0)
        return r;
    // 10. Class paths and the evaluator.
    if ((r = tool_clsini(0, cls_v, cls_s)) < 0)
        return r;
    // 11. Of the start-up parameter files, only the folder search list.
    aplini_load("HOME", nullptr, SV_KVLMOTHER);
    return 0;
}

int tool_clsini(int test, int cls_v, int cls_s)
{
    const int32_t v[2] = {cls_v, 0}, s[2] = {cls_s, 0};
    int r;
    if ((r = clspathset(CK_V, v)) < 0 || (r = clspathset(CK_L, v)) < 0 || (r = clspathset(CK_S, s)) < 0)
        return r;
    return tool_evalini(test);
}

int tool_evalini(int test)
{
    srand48(test ? 314 : static_cast<long>(std::time(nullptr)));
    int r = dcbinit();
    if (r < 0)
        return r;
    evalclr(&g.evtab);
    for (int code = EV_NEG; code <= EV_NE; code++)
        evalreg(&g.evtab, code, evalstd(code));
    // Typed loads (both string kinds), variable elements, sub-expressions
    // and identifiers used as strings.
    for (int code : {int{N_LDINT}, int{N_LDDCB}, int{N_LDSTR}, int{N_LDSTU}, int{N_LDDATE}, int{N_VAR},
                     int{N_SYSVAR}, int{N_SUB}, int{N_IDENT}})
        evalreg(&g.evtab, code, evalstd(code));
    evalset(&g.evtab);
    return 0;
}

// ---------------------------------------------------------------- reports

int tool_fmtints(char *out, int size, const char *msg, int n, int a, int b)
{
    if (size <= 0)
        return 0;
    out[0] = 0;
    msg = msg ? msg : "";
    if (int_conversions(msg) == n) {
        if (n == 1)
            std::snprintf(out, static_cast<size_t>(size), msg, a);
        else
            std::snprintf(out, static_cast<size_t>(size), msg, a, b);
    } else if (n == 1) {
        std::snprintf(out, static_cast<size_t>(size), "%s %d", msg, a);
    } else {
        std::snprintf(out, static_cast<size_t>(size), "%s %d %d", msg, a, b);
    }
    return static_cast<int>(std::strlen(out));
}

int tool_reporttext(char *out, int size, const char *text)
{
    if (size <= 0)
        return 0;
    out[0] = 0;
    char piece[512];
    tool_fmtints(piece, sizeof piece, getmes_buf(0, 17, 7), 1, static_cast<int16_t>(errlast()), 0);
    append(out, size, "%s\n", piece);
    if (text) {
        append(out, size, "%s", text);
    } else if (g.st.line != 0) {
        tool_fmtints(piece, sizeof piece, getmes_buf(0, 17, 8), 2, g.st.line, g.st.col);
        append(out, size, "%s", piece);
    }
    if (errfirst() == 0 && errlast() != 0)
        seterr(errlast(), nullptr);
    char et[256];
    append(out, size, "\n%s\n", errtext(et));
    return static_cast<int>(std::strlen(out));
}

int tool_report(const char *text, int exit_flag)
{
    char buf[2048];
    tool_reporttext(buf, sizeof buf, text);
    std::fputs(buf, stdout);
    std::fflush(stdout);
    int r = run_report(text);
    run_exit();
    if (exit_flag)
        std::exit(static_cast<int16_t>(errlast()) > 0 ? errlast() : 1);
    return r;
}

void tool_fatal(const char *text)
{
    tool_report(text, 1);
    std::exit(1); // not reached
}

// ---------------------------------------------------------------- compiling

int prg_reserve(prg_obj *p)
{
    for (gc_tab *t : {&p->t_int, &p->t_dcb, &p->t_stu, &p->t_ide, &p->t_cla, &p->t_cid, &p->t_lab, &p->t_exp,
                      &p->t_est, &p->t_ins, &p->t_ist}) {
        int r = gc_ext(t, 1);
        if (r < 0)
            return r;
    }
    return 0;
}

int tool_compile(const path_desc *path, int kind)
{
    prg_obj &p = g.st.prg;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pool == 0)
        return -errlast();
    int r = cobjinit(&p, pool);
    if (r >= 0)
        r = nodlstini(pool);
    if (r >= 0)
        r = prg_reserve(&p);
    g.st.line = 0;
    g.st.col = 0;
    if (r >= 0)
        r = g.st.grammar ? g.st.grammar(&p, path, kind) : seterr(E_NOTSUP, "tool_compile");
    if (r < 0) {
        nodlst = nod_list{};
        if (p.pool)
            prg_free(&p);
        else
            kvg_free(pool);
        std::memset(static_cast<void *>(&p), 0, sizeof p);
        return r;
    }
    return r;
}

int nodlst_add(int value)
{
    int r;
    if (nodlst.count + 1 >= nodlst.cap && nodlst.cap > 65502) {
        errdetail(getmes_buf(0, 21, 32));
        r = seterr(E_BADARG, nullptr);
    } else {
        r = nodlstadd(&g.st.prg, value);
        if (r >= 0)
            return r;
        errdetail(getmes_buf(0, 13, errlast()));
    }
    if (g.on_throw)
        g.on_throw(-r);
    return r;
}

int nodlst_get(int i) { return i > 0 && i <= nodlst.count && nodlst.arr ? nodlst.arr[i] : 0; }
