// qsvsys: the command-output table server (driver kind 3).
#include "comm/drv.h"
#include "comm/rq.h"
#include "comm/srv.h"
#include "engine/data/cmdtab.h"
#include "lang/fsr.h"
#include "lang/fsrrun.h"
#include "lang/kw.h"

namespace {

int client_channel = 0;

// First hook: the keyword table, then the language side of a server with
// the runner of called labels.
int first_hook()
{
    int r = kwtabini();
    if (r < 0 || (r = fsr_srvsetup()) < 0)
        return r;
    return fsrrun_setup();
}

int after_hook()
{
    fsr_settab(cmd_area);
    return cmd_register();
}

} // namespace

int main(int argc, char **argv)
{
    srv_start(argc, argv, 256, after_hook, nullptr, drv_handler, &client_channel, first_hook);
}
