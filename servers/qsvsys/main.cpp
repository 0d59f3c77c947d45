// qsvsys: the command-output table server (driver kind 3).
#include "comm/drv.h"
#include "comm/rq.h"
#include "comm/srv.h"
#include "engine/data/cmdtab.h"
#include "lang/fsr.h"
#include "lang/kw.h"
#include "lang/objchk.h"

namespace {

int client_channel = 0;

// First hook: the keyword table, the checks of received objects and the
// server evaluation table.
int first_hook()
{
    int r = kwtabini();
    if (r < 0)
        return r;
    rq_setobjchk(lang_objchk);
    rq_setlinks(lang_nodelinks);
    return fsrsetup();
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
