// Error and interrupt routing of the interpreter, the error position text,
// the program-name stack.
#include <cstdio>
#include <cstring>

#include "engine/core/call.h"
#include "engine/core/ctl.h"
#include "engine/core/ctlstk.h"
#include "engine/core/engsvc.h"
#include "engine/core/interp.h"
#include "lang/cst.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/path.h"

int prg_line(const prg_obj *p, int n, int *second)
{
    if (second)
        *second = 0;
    if (!p || n < 1 || n > p->t_ins.count || !p->t_ist.data || n > p->t_ist.count)
        return 0;
    auto *ist = static_cast<const pos_ent *>(p->t_ist.data);
    if (second)
        *second = ist[n].col;
    return ist[n].line - ist[0].line;
}

namespace {

// The program's bare name: no host, folder, directory or extension.
void bare_name(const prg_obj *p, char *out, size_t size)
{
    path_desc pd;
    const char *nm = p->name;
    if (path_parse(&pd, p->name) && pd.name)
        nm = pd.name;
    std::snprintf(out, size, "%s", nm);
    if (char *d = std::strchr(out, '$'))
        *d = 0;
}

} // namespace

void errpos_build(prg_obj *p)
{
    interp_state &I = interp();
    if (I.errpos[0])
        return;
    char name[256];
    bare_name(p, name, sizeof name);
    std::snprintf(I.errpos, sizeof I.errpos, "%.200s(%d) : ", name, I.errline);
    path_desc pd;
    if (path_make(&pd, "TRT", name, "src", nullptr, nullptr, nullptr) < 0) {
        clrerr();
        return;
    }
    char phys[256];
    if (path_resolve(pd.text, phys) < 0) {
        clrerr();
        return;
    }
    FILE *f = std::fopen(phys, "re");
    if (!f)
        return;
    char line[257];
    int no = 0;
    bool found = false;
    while (std::fgets(line, sizeof line - 1, f)) {
        size_t len = std::strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        if (no == 0 && std::strncmp(line, "#<KvlT", 6) == 0)
            no = 0;
        else
            no++;
        // A long line continues on the next read: skip its rest.
        if (!whole && len == sizeof line - 2) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (no == I.errline) {
            line[std::strcspn(line, "\r\n")] = 0;
            const char *s = line + std::strspn(line, " \t");
            size_t have = std::strlen(I.errpos);
            std::snprintf(I.errpos + have, 256 - have, "%s", s);
            found = true;
            break;
        }
    }
    (void)found;
    std::fclose(f);
}

int err_handler(prg_obj *prg, int n, int err, int show)
{
    interp_state &I = interp();
    I.shown = 0;
    if (!I.errpos[0]) {
        I.errline = prg_line(prg, n);
        char name[256];
        bare_name(prg, name, sizeof name);
        std::snprintf(I.errprog, sizeof I.errprog, "%.254s", name);
    }
    call_ctx &c = ctx();
    // An error inside the error branch goes to the branch again (a branch
    // may guard itself), but an instruction whose own error branch is still
    // open (no Resume yet) does not branch once more, which would repeat
    // the same failure for ever: its error is handled as if there were no
    // label, ends this run and reaches the caller.  Nesting is so bounded
    // by the instructions of the run.
    bool again = c.errlabel[0] && local_inerr(call_base(), prg, n);
    if (!c.errlabel[0] || again) {
        // The error state still holds the error the open branch was given
        // (Resume would have cleared it): this error is the one to show.
        if (again) {
            clrerr();
            seterr(err, nullptr);
        }
        if (engsvc_data().db_intrans() > 0)
            engsvc_data().tr_rollbk(show ? 0 : 1);
        errpos_build(prg);
        if (show)
            err_show(err);
        return -err;
    }
    I.errpos[0] = 0;
    int r = branch(prg, c.errprog, c.errlabel, 0, -n);
    if (r > 0)
        local_markerr();
    return r;
}

int int_check(prg_obj *prg, int n, int next)
{
    interp_state &I = interp();
    if (!I.inter)
        return next;
    I.errline = prg_line(prg, n);
    call_ctx &c = ctx();
    if (c.intlabel[0])
        return branch(prg, c.intprog, c.intlabel, 0, -n);
    char text[600];
    // The message buffer is shared: copy the first text before the second.
    const char *a = getmes_buf(0, 21, 3);
    char head[256];
    std::snprintf(head, sizeof head, "%s", a ? a : "");
    const char *b = getmes_buf(0, 21, 4);
    std::snprintf(text, sizeof text, "%s %d %s", head, I.errline, b ? b : "");
    int ans = engsvc_ui().cli_msgbox(4, "", text, 2, 0);
    if (ans < 0)
        return ans;
    if (ans == 4 || ans == 5) {
        if (engsvc_data().db_intrans() > 0)
            engsvc_data().tr_rollbk(0);
        return 0;
    }
    return next;
}

int err_show(int err)
{
    interp_state &I = interp();
    I.shown = err;
    int r = engsvc_ui().err_boxn(err);
    if (I.errpos[0]) {
        int r2 = engsvc_ui().err_box(I.errpos);
        I.errpos[0] = 0;
        if (r >= 0)
            r = r2;
    }
    return r;
}

int errp_val(val_rec *v) { return cst_settext8(v, interp().errprog); }

int errmes_val(val_rec *v)
{
    char buf[256];
    return cst_settext8(v, errtext(buf));
}

void prg_push(prg_obj *p)
{
    interp_state &I = interp();
    if (p) {
        if (I.ndepth < INTERP_NAMESTACK)
            I.names[I.ndepth++] = p;
    } else if (I.ndepth > 0) {
        I.ndepth--;
    }
}

const char *kvlpno(int n)
{
    interp_state &I = interp();
    if (n < 0 || n >= I.ndepth)
        return "";
    return I.names[I.ndepth - 1 - n]->name;
}
