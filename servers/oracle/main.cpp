// qsvora: the relational database server (driver kind 2).
#include "comm/chan.h"
#include "comm/drv.h"
#include "comm/rq.h"
#include "comm/srv.h"
#include "lang/eval.h"
#include "lang/fsr.h"
#include "lang/fsrrun.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/pack.h"
#include "servers/oracle/ora.h"

namespace {

int client_channel = 0;

// Before the channel: the password packing settings (connection files are
// written with them), the condition analysis, the keyword table and the
// language side of a server with the runner of called labels.
int first_hook()
{
    int r = pw_loadkeys();
    if (r < 0)
        return r;
    woptini(); // where conditions split into key restrictions and the rest
    r = kwtabini();
    if (r < 0 || (r = fsr_srvsetup()) < 0 || (r = fsrrun_setup()) < 0)
        return r;
    // The server's table is the one in force: the SQL filter builder
    // evaluates the constants of conditions through it.
    evalset(&eval_server);
    return 0;
}

// Table requests need a session: before connect they are answered as not
// connected, before their table handle is looked at.
int ora_handler(int handle, const uint8_t *data, int length)
{
    if (handle != 0 && length > 0 && !ora_connected()) {
        clrerr();
        com_sndst(1, seterr(E_BADARG, "drv_connect"));
        return 0;
    }
    return drv_handler(handle, data, length);
}

} // namespace

int main(int argc, char **argv)
{
    srv_start(argc, argv, 16384, ora_drvreg, ora_fatal, ora_handler, &client_channel, first_hook);
}
