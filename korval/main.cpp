// The language engine korval.  Its main is the one place where the layers
// above the engine core (engine/data, engine/ui) are joined to it: every
// hook they fill is plugged in the list below, then the start-up
// (engine/core/start.h) reads the command line, registers the instruction
// and evaluator families handed over here, and runs the application.
#include "engine/core/bife.h"
#include "engine/core/ctl.h"
#include "engine/core/engsvc.h"
#include "engine/core/info.h"
#include "engine/core/runins.h"
#include "engine/core/sesins.h"
#include "engine/core/start.h"
#include "engine/data/dbsvc.h"
#include "engine/data/lck.h"
#include "engine/data/systab.h"
#include "engine/data/tabfor.h"
#include "engine/data/trans.h"
#include "engine/ui/cli.h"
#include "engine/ui/rmt.h"

int main(int argc, char **argv)
{
    // The hooks, lowest first.
    engsvc_setdata(data_services()); // tables, transactions, data variables
    engsvc_setui(ui_services());     // the client session
    ses_setclient(ui_client());      // Pmt, Edi, Men, Additm, Addmen, Reb, Nap
    sys_setlp(ui_printer());         // the print and interface channel
    // dbglong's client level, chained to the counter it replaces.
    ui_nextcounter(info_setcounter(ui_counter));
    ses_svc ses{};
    ses.kv_lck = lck_symlock; // Lock and Unlock on symbols
    ses.kv_unlck = lck_symunlock;
    ses.tab_lock = lck_tablock; // Lock and Unlock on tables
    ses.tr_begin = tr_begin;    // the transaction a table lock begins
    ses.cli_blk = ui_blk;       // Blk's block exchange with the client
    ses_setsvc(ses);
    seq_setrmt(rmt_units());     // Opkvld's exchange with a remote engine
    for_settab(tabfor_i);        // For over a table's rows (forms 3 and 4)
    tr_setunlock(lck_release);   // commit and rollback release the session's locks
    bife_setlanmsg(lan_mesutf8); // application messages of local menus "A<c>"

    // The families of the layers above the core, registered at start-up.
    static const ins_family ins[] = {data_register, ui_register, nullptr};
    static const eval_family eval[] = {data_evalreg, ui_evalreg, nullptr};
    korval_main(argc, argv, korval_layers{ins, eval});
}
