// The language engine korval: fills the core's hooks with the data-access
// and user-interface layers, then runs the start-up.
#include "engine/core/bife.h"
#include "engine/core/engsvc.h"
#include "engine/core/start.h"
#include "engine/data/dbsvc.h"
#include "engine/data/systab.h"
#include "engine/ui/cli.h"
#include "runtime/wstr.h"

namespace {

// Message n of chapter c of the application messages as UTF-8 (empty when
// there is none): the built-in mess with a source, local menus "A<c>".
int app_message(int chapter, int n, char *out)
{
    char16_t text[LAN_TEXTMAX + 1] = {};
    if (lan_mes(chapter, n, text, LAN_TEXTMAX + 1) <= 0)
        text[0] = 0;
    int count = 0;
    wstoutf8(out, text, 256, &count);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    engsvc_setdata(data_services());
    ui_install();
    bife_setlanmsg(app_message);
    static const ins_family ins[] = {data_register, ui_register, nullptr};
    static const eval_family eval[] = {data_evalreg, ui_evalreg, nullptr};
    korval_main(argc, argv, korval_layers{ins, eval});
}
