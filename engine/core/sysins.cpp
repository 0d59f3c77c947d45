// The System family of instructions: System runs a command of the local
// host through the shell and waits for it; the command's output goes where
// the engine's standard output goes.  The family's other instructions need
// the print and interface channels, which this build does not have.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/core/ctl.h"
#include "engine/core/instab.h"
#include "engine/core/interp.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

int run_shell(const char *cmd)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return seterr_errno("fork");
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return seterr_errno("waitpid");
        // A signal the session ends on is handled at once, between
        // instructions, without waiting for the command.
        if (interp_sigflag) return 0;
    }
    return 0;
}

int system_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwname(KW_INSTR, in->w[0]);
    if (in->w[0] != I_SYSTEM) return seterr(E_NOTSUP, kw);
    val_rec v{};
    int r = calcchk(&v, p, in->w[4]);
    if (r >= 0 && v.kind != K_STR) r = seterr(E_KIND, kw);
    if (r >= 0) {
        const char16_t *t = wvarstr_text(v.text);
        int size = 4 * (t ? wvarstr_len(v.text) : 0) + 1;
        char *cmd = static_cast<char *>(kvg_dmalloc(static_cast<size_t>(size)));
        if (!cmd) r = -errlast();
        else {
            wstoutf8(cmd, t ? t : u"", size, nullptr);
            r = run_shell(cmd);
            kvg_dfree(cmd);
        }
    }
    cst_freetmp(&v);
    return r < 0 ? r : in->w[2];
}

} // namespace

void sys_register()
{
    for (int op : {I_CALLOCX, I_SYSTEM, I_REPORT, I_CALLILOG, I_SEND, I_SELIMP, I_SELDEST, I_LISTIMP,
                   I_CALLUI, I_GETUI, I_ASKUI})
        ins_reg(op, system_i);
}
