// Compiles arbitrary source text with the process grammar and runs what
// compiles through the engine's interpreter: no crash, no leak, the
// run-time stacks and the call level back where they were.  Every run is
// bounded (10,000 instructions); instructions that reach outside the
// process (the System family, loading other programs, Reb, which ends or
// replaces the process) are not run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "devtools/common/kvltool.h"
#include "devtools/trtbuild/finish.h"
#include "devtools/trtbuild/tests/trtstart.h"
#include "devtools/trtbuild/trt.h"
#include "engine/core/call.h"
#include "engine/core/ctlstk.h"
#include "engine/core/instab.h"
#include "engine/core/interp.h"
#include "lang/cls.h"
#include "lang/eval.h"
#include "runtime/err.h"
#include "runtime/path.h"
#include "runtime/recur.h"

namespace {

std::string source_path;
ins_fn saved[KVL_NOPCODE];
long steps;

int bounded(prg_obj *p, int n)
{
    if (++steps > 10000)
        return 0;
    return saved[prg_ins(p, n)->w[0]](p, n);
}

int refused(prg_obj *p, int n) { return seterr(E_NOTSUP, "fuzz"); }

void start()
{
    trtstart::start();
    int v, s;
    if (clsinit(&v, &s) < 0)
        std::abort();
    int32_t pv[] = {v, 0}, ps[] = {s, 0};
    clspathset(CK_V, pv);
    clspathset(CK_L, pv);
    clspathset(CK_S, ps);
    clspathset(CK_NONE, pv);
    clscreset(v);
    if (eval_init(1, nullptr) < 0 || ins_init(prg_push, nullptr) < 0)
        std::abort();
    for (int op : {I_CALLOCX, I_SYSTEM, I_REPORT, I_CALLILOG, I_SEND, I_SELIMP, I_SELDEST, I_LISTIMP,
                   I_CALLUI, I_GETUI, I_ASKUI, I_CHAIN, I_CHECKIN, I_REB})
        ins_sethdl(op, refused);
    ins_trace(0, bounded, saved);
    char tmpl[] = "/tmp/kvlfuzzXXXXXX";
    const char *d = mkdtemp(tmpl);
    source_path = std::string(d ? d : "/tmp") + "/F.src";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
    }
    FILE *f = std::fopen(source_path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    clrerr();
    tool_setpos(0, 0);
    path_desc pd;
    path_parse(&pd, source_path.c_str());
    int r = tool_compile(&pd, 'T');
    prg_obj *p = &tool_st().prg;
    if (r >= 0) {
        r = ins_finish(p, 1);
        if (r >= 0 && p->entry) {
            steps = 0;
            interp().errpos[0] = 0;
            ctx().errlabel[0] = ctx().intlabel[0] = 0;
            prg_run(p, "", 2, nullptr, 0);
            if (forloop_depth() != 0 || local_depth() != 0 || tabloop_depth() != 0 || ctx().level != 0 ||
                recur_depth() != 0 || interp().ndepth != 0)
                std::abort();
        }
        prg_free(p);
    }
    clrerr();
    return 0;
}
