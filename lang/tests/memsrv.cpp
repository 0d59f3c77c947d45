// The test database server: the request loop of the server skeleton over
// the in-memory table driver, with the server-side evaluator.
#include "comm/drv.h"
#include "comm/rq.h"
#include "comm/srv.h"
#include "lang/eval.h"
#include "lang/fsr.h"
#include "lang/kw.h"
#include "lang/objchk.h"
#include "memtab.h"

namespace {

int client_channel = 0;

int first_hook()
{
    int r = kwtabini();
    if (r < 0)
        return r;
    rq_setobjchk(lang_objchk);
    rq_setlinks(lang_nodelinks);
    woptini();
    return fsrsetup();
}

int after_hook() { return mem_register(); }

} // namespace

int main(int argc, char **argv)
{
    srv_start(argc, argv, 4096, after_hook, nullptr, drv_handler, &client_channel, first_hook);
}
