// qsvora: the relational database server (driver kind 2).
#include "comm/drv.h"
#include "comm/rq.h"
#include "comm/srv.h"
#include "lang/eval.h"
#include "lang/fsr.h"
#include "lang/kw.h"
#include "runtime/pack.h"
#include "servers/oracle/ora.h"

namespace {

int client_channel = 0;

// Before the channel: the password packing settings (connection files are
// written with them), the condition analysis, the keyword table and the
// language side of a server.
int first_hook()
{
    int r = pw_loadkeys();
    if (r < 0)
        return r;
    woptini(); // where conditions split into key restrictions and the rest
    r = kwtabini();
    return r < 0 ? r : fsr_srvsetup();
}

} // namespace

int main(int argc, char **argv)
{
    srv_start(argc, argv, 16384, ora_drvreg, ora_fatal, drv_handler, &client_channel, first_hook);
}
