// Test server of the text-table drivers: the server skeleton's request loop
// over the drivers of kinds 0 and 1, as a database server program runs them.
#include "comm/drv.h"
#include "comm/rq.h"
#include "comm/srv.h"
#include "engine/data/txtab.h"
#include "lang/fsr.h"
#include "lang/kw.h"
#include "lang/objchk.h"
#include "runtime/err.h"
#include "runtime/path.h"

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

// The folder comes from the connect request in a real server; here from
// the environment, so that the data files are found.
int connect_slot(rq_call *c)
{
    const char *at = c->s[0];
    for (const char *p = c->s[0]; *p; p++)
        if (*p == '@')
            at = p + 1;
    return fold_set(at, "") < 0 ? -errlast() : 0;
}

int after_hook()
{
    int r = txt_register();
    if (r < 0)
        return r;
    fsr_settab(txt_area);
    for (int kind = 0; kind < 2; kind++) {
        rq_slot row[DRV_NSLOT];
        const rq_slot *s = txt_slots(kind);
        for (int i = 0; i < DRV_NSLOT; i++)
            row[i] = s[i];
        row[DRV_CONNECT] = connect_slot;
        drv_reg(kind, row);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    srv_start(argc, argv, 16384, after_hook, nullptr, drv_handler, &client_channel, first_hook);
}
