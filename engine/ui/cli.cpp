#include "engine/ui/cli.h"

#include <cstring>

#include "engine/core/instab.h"
#include "lang/cls.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/mes.h"
#include "runtime/obj.h"

namespace {

struct job {
    int value;
    void (*fn)(int);
};
job jobs[10];
int session_mode = 0;

int zero0() { return 0; }
int zero1(int) { return 0; }
int zero3(int, int, int) { return 0; }
int vbcall(prg_obj *, int) { return seterr(E_NOTSUP, kwname(KW_INSTR, I_VBCALL)); }
int end_text(const char *text) { return err_box(text); }

int not_built(prg_obj *p, int n) { return seterr(E_NOTSUP, kwname(KW_INSTR, prg_ins(p, n)->w[0])); }

const eng_uisvc svc{cli_start, zero0, cli_poll, cli_msgbox, err_boxn, err_box, zero1, end_text,
                    wait_job,  zero0, zero3,    zero3,      zero0,    zero1,   vbcall};

} // namespace

const eng_uisvc &ui_services() { return svc; }

int cli_start(const char *, int mode, const char *, int)
{
    session_mode = mode;
    return 0;
}

int cli_poll() { return 0; }

int err_box(const char *text)
{
    fdputs(2, text);
    fdputs(2, "\n");
    return 0;
}

int cli_msgbox(int, const char *, const char *text, int deflt, int)
{
    err_box(text);
    return deflt;
}

int err_boxn(int n)
{
    char buf[256];
    if (n > 0 && n != errlast()) {
        const char *m = getmes_buf(0, 13, n);
        return err_box(m ? m : "");
    }
    return err_box(errtext(buf));
}

int wait_job(int value, void (*fn)(int))
{
    for (job &j : jobs)
        if (!j.fn) {
            j = job{value, fn};
            return 0;
        }
    return seterr(E_BADARG, "wait_job");
}

int wait_jobs()
{
    int n = 0;
    for (const job &j : jobs)
        n += j.fn ? 1 : 0;
    return n;
}

namespace {

int no_mask(const char *) { return 0; }
int no_class(int) { return 0; }

} // namespace

void ui_evalreg(eval_tab *) { clskindreg(CK_M, no_mask, no_class); }

void ui_register()
{
    for (int op = 0; op < KVL_NOPCODE; op++)
        if (kvl_opfamily(op) == kvl_family::ui)
            ins_reg(op, not_built);
}
