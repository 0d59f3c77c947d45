// Start-up of the administration tools.
#include "tools/common/adm.h"

#include "comm/chan.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mes.h"
#include "runtime/path.h"

// Brings up the runtime services in a fixed order, stopping at the first that fails, and turns an
// error code of either sign into message text and the end of the program.
const char *adm_lang(const char *given) { return given && given[0] ? given : "FRA"; }

int adm_start(const char *lang, int nfiles)
{
    int r;
    if ((r = vol_init(nullptr)) < 0)
        return r;
    kvf_setspare("/dev/null");
    if ((r = kvf_reserve(nfiles)) < 0)
        return r;
    if ((r = ini_mess(adm_lang(lang))) < 0)
        return r;
    return inicom(nullptr, nullptr);
}

void adm_fail(int err, const char *lang)
{
    char buf[512];
    // A null text becomes an empty one.
    const char *t = errmes_lan(buf, err < 0 ? -err : err, adm_lang(lang), vol_tab.root);
    errexit(t ? t : "");
}
