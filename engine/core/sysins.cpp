// The System family of instructions.  System runs a command of the local
// host through the shell; with a result variable, or a host named before
// an "@" in the command, its output lines (up to 255 bytes each) go into
// successive elements of the variable and their count into the last error
// number.  The family's other instructions (Callocx, Report, Callilog,
// Send, Selimp, Seldest, Listimp, Callui, Getui, Askui) talk through the
// print and interface channel of the client layer (sys_setlp): they send
// their arguments and read back lines, a status or a call answer; without
// that layer they answer error 4.
#include <cstdio>
#include <cstring>

#include "engine/core/ctl.h"
#include "engine/core/instab.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/lf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int LINE_MAX_BYTES = 255;

// The variable that receives the lines: its descriptor and the index of
// the first element.
struct result_var {
    var_desc *d;
    int16_t idx[VAR_MAXDIM];
    int n;
};

int result_target(prg_obj *p, int node, const char *kw, result_var *out)
{
    if (node < 1 || node > p->t_exp.count)
        return seterr(E_BADARG, "system_i");
    prg_node *e = prg_exp(p, node);
    if (e->w[0] != N_VAR && e->w[0] != N_SYSVAR)
        return seterr(E_BADARG, "system_i");
    int sel, ref;
    int ni = varidx(p, e, &sel, &ref, out->idx);
    if (ni < 0)
        return ni;
    int r = varfind(p, sel, ref, &out->d, 0);
    if (r < 0)
        return r;
    if (out->d->kind != K_WSTR && out->d->kind != K_STR)
        return seterr(E_KIND, kw);
    if (ni > out->d->ndim) {
        char nm[256];
        return seterr(E_NDIM, varname(out->d, nm));
    }
    // Without the last index the lines start at the first element.
    if (ni < out->d->ndim) {
        int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
        if ((r = give_vrange(out->d, sizes, lowers, VAR_MAXDIM)) < 0)
            return r;
        for (int k = ni; k < out->d->ndim; ++k)
            out->idx[k] = static_cast<int16_t>(lowers[k]);
    }
    out->n = out->d->ndim;
    return 0;
}

// Elements left from the current index to the end of the last dimension.
int room_left(result_var *rv)
{
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
    if (give_vrange(rv->d, sizes, lowers, VAR_MAXDIM) < 0)
        return 1;
    int k = rv->n - 1;
    return lowers[k] + sizes[k] - rv->idx[k];
}

int put_line(result_var *rv, const char *line)
{
    val_rec v{};
    char16_t w[LINE_MAX_BYTES + 1];
    if (utf8tows(w, line, LINE_MAX_BYTES + 1) < 0)
        strtows(w, line, LINE_MAX_BYTES + 1);
    int r = cst_settext16(&v, w);
    if (r >= 0)
        r = varput(rv->d, rv->idx, rv->n, &v);
    cst_freetmp(&v);
    return r;
}

// Runs the command as a pipe and stores its lines: the count of lines.
int pipe_lines(const char *cmd, const char *host, result_var *rv)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int h = kvf_popen(pool, cmd, "r", host);
    if (h < 0) {
        kvg_free(pool);
        return h;
    }
    int count = 0, r = 0;
    int room = rv ? room_left(rv) : 0;
    char line[LINE_MAX_BYTES + 2];
    for (;;) {
        int got = kvf_fgets(h, line, sizeof line - 1);
        if (got < 0) {
            r = got;
            break;
        }
        if (!line[0])
            break;
        size_t len = std::strlen(line);
        bool whole = line[len - 1] == '\n';
        if (whole)
            line[--len] = 0;
        // A longer line keeps its first 255 bytes.
        if (!whole && len >= LINE_MAX_BYTES) {
            unsigned char c;
            while (kvf_getc(h, &c) > 0 && c != '\n') {
            }
        }
        if (rv && count < room) {
            if ((r = put_line(rv, line)) < 0)
                break;
            rv->idx[rv->n - 1]++;
        }
        ++count;
        if (got == 0)
            break;
    }
    // The element after the last line is emptied.
    if (r >= 0 && rv && count < room)
        r = put_line(rv, "");
    int c = kvf_close(h);
    kvg_free(pool);
    if (r < 0)
        return r;
    if (c < 0)
        return c;
    return count;
}

sys_lpsvc lp;

// Stores text in the current element of rv and moves to the next one.
int next_line(result_var *rv, const char *text, int count, int room)
{
    if (!rv || count >= room)
        return 0;
    int r = put_line(rv, text);
    if (r >= 0)
        rv->idx[rv->n - 1]++;
    return r;
}

// The exchange of a print or interface instruction: open the channel,
// send the arguments, read the answer (lines, a status, or a call answer),
// close.  The result: the count of lines, the status or the answer length.
int lp_run(prg_obj *p, prg_node *in, const char *host, const char *cmd, result_var *rv)
{
    int op = in->w[0];
    if (op == I_ASKUI && (!lp.level || lp.level() < 6))
        return seterr(E_NOTSUP, kwname(KW_FUNC, op));
    int r = lp.open(host, op);
    if (r < 0)
        return r;
    for (int node = in->w[5]; r >= 0 && node > 0 && node <= p->t_exp.count; node = prg_exp(p, node)->w[5]) {
        val_rec v{};
        r = calcchk(&v, p, node);
        if (r >= 0)
            r = lp.wrval(&v);
        cst_freetmp(&v);
    }
    if (r >= 0)
        r = lp.flush();
    int result = 0;
    int room = rv ? room_left(rv) : 0;
    if (r >= 0 && op == I_ASKUI) {
        val_rec v{};
        char16_t w[LINE_MAX_BYTES + 1];
        if (utf8tows(w, cmd, LINE_MAX_BYTES + 1) < 0)
            strtows(w, cmd, LINE_MAX_BYTES + 1);
        r = cst_settext16(&v, w);
        if (r >= 0)
            r = result = lp.call(&v);
        cst_freetmp(&v);
    } else if (r >= 0 && (op == I_REPORT || op == I_SEND)) {
        val_rec v{};
        r = lp.rdint(&v);
        result = v.integer;
        // The status goes into every element asked for.
        char text[16];
        std::snprintf(text, sizeof text, "%d", result);
        for (int i = 0; r >= 0 && i < room; i++)
            r = next_line(rv, text, i, room);
    } else if (r >= 0) {
        char line[1025];
        int got;
        while ((got = lp.rdline(line, sizeof line)) > 0) {
            size_t len = std::strlen(line);
            if (len && line[len - 1] == '\n')
                line[--len] = 0;
            if (len > LINE_MAX_BYTES)
                line[LINE_MAX_BYTES] = 0;
            if ((r = next_line(rv, line, result, room)) < 0)
                break;
            ++result;
        }
        if (r >= 0 && got < 0)
            r = got;
        // The element after the last line is emptied.
        if (r >= 0)
            r = next_line(rv, "", result, room);
    }
    int c = lp.close(0);
    if (r < 0)
        return r;
    return c < 0 ? c : result;
}

int system_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwname(KW_INSTR, in->w[0]);
    if (!in->w[4] || in->w[4] > p->t_exp.count)
        return seterr(E_BADARG, "system_i");
    int cmdnode = in->w[4];
    result_var rv{};
    bool hasvar = false;
    int r;
    prg_node *top = prg_exp(p, cmdnode);
    if (top->w[0] == EV_EQ) {
        if ((r = result_target(p, top->w[3], kw, &rv)) < 0)
            return r;
        hasvar = true;
        cmdnode = top->w[4];
    }
    if (in->w[0] != I_SYSTEM && !lp.open)
        return seterr(E_NOTSUP, kw);
    val_rec v{};
    r = calcchk(&v, p, cmdnode);
    if (r >= 0 && v.kind != K_STR)
        r = seterr(E_KIND, kw);
    char *text = nullptr;
    if (r >= 0) {
        const char16_t *t = wvarstr_text(v.text);
        int size = 3 * (t ? wvarstr_len(v.text) : 0) + 1;
        text = static_cast<char *>(kvg_dmalloc(static_cast<size_t>(size)));
        if (!text)
            r = -errlast();
        else
            wstoutf8(text, t ? t : u"", size, nullptr);
    }
    cst_freetmp(&v);
    if (r < 0)
        return r;
    // Text before an "@" names the host the command runs on.
    char *cmd = text;
    const char *host = nullptr;
    if (char *at = std::strchr(text, '@')) {
        *at = 0;
        host = text;
        cmd = at + 1;
    }
    // What the engine wrote comes out before what the command writes.
    std::fflush(nullptr);
    int result;
    if (in->w[0] != I_SYSTEM)
        result = lp_run(p, in, host, cmd, hasvar ? &rv : nullptr);
    else if (hasvar || host)
        result = pipe_lines(cmd, host, hasvar ? &rv : nullptr);
    else
        result = shellcmd(cmd);
    kvg_dfree(text);
    if (result < 0)
        return result;
    if (hasvar)
        *err_lastcell() = static_cast<int16_t>(result > 32767 ? 32767 : result);
    return in->w[2];
}

} // namespace

sys_lpsvc sys_setlp(const sys_lpsvc &s)
{
    sys_lpsvc old = lp;
    lp = s;
    return old;
}

void sys_register()
{
    for (int op : {I_CALLOCX, I_SYSTEM, I_REPORT, I_CALLILOG, I_SEND, I_SELIMP, I_SELDEST, I_LISTIMP,
                   I_CALLUI, I_GETUI, I_ASKUI})
        ins_reg(op, system_i);
}
