// The language engine korval: fills the core's hooks with the data-access
// and user-interface layers, then runs the start-up.
#include "engine/core/engsvc.h"
#include "engine/core/start.h"
#include "engine/data/dbsvc.h"
#include "engine/ui/cli.h"

int main(int argc, char **argv)
{
    engsvc_setdata(data_services());
    ui_install();
    static const ins_family ins[] = {data_register, ui_register, nullptr};
    static const eval_family eval[] = {data_evalreg, ui_evalreg, nullptr};
    korval_main(argc, argv, korval_layers{ins, eval});
}
