// The compile operation's grammar run: the process grammar over one source
// file, through the run-time parser's scanner and error trap.
#include "devtools/common/kvltool.h"
#include "devtools/trtbuild/trt.h"
#include "devtools/trtbuild/trtgram.h"
#include "engine/core/pars.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

// A node list that cannot grow ends the parse through the parser's trap.
void throw_parse(int) { pars_throw(); }

} // namespace

int trt_grammar(prg_obj *p, const path_desc *path, int kind)
{
    // The source belongs to a pool of its own: a failed parse frees the
    // program's pool, and the file must outlive it until it is closed.
    pool_hdl fpool = kvg_newpool(nullptr, nullptr);
    if (fpool == 0)
        return -errlast();
    int r = pars_open(fpool, path, kind);
    if (r >= 0) {
        pars_setlinebase(TOOL_LINEBASE);
        tool_throw_fn old = tool_setthrow(throw_parse);
        r = pars_run(p, trt_parse);
        tool_setthrow(old);
        if (r < 0)
            tool_setpos(tool_srcline(pars_get().errline), pars_get().errcol);
    }
    r = pars_close(r);
    kvg_free(fpool);
    return r;
}
