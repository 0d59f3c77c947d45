// Test-only dictionary maker: reads FIL/<name>.srf of an application folder
// and writes FIL/<name>.fde from it, for the tests' fixtures.
//
//   kvl_mkfde FOLDER NAME...      (KVLDIR names the installation)
#include <cstdio>

#include "engine/data/fde.h"
#include "engine/data/srf.h"
#include "lang/cls.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kvl_mkfde FOLDER NAME...\n");
        return 2;
    }
    Ini_malloc(65536, 2);
    int r = vol_init(nullptr);
    kvf_setspare("/dev/null");
    if (r >= 0)
        r = kvf_reserve(8);
    if (r >= 0)
        r = ini_mess("FRA");
    if (r >= 0)
        r = kwtabini() > 0 ? 0 : -1;
    int cv, cs;
    if (r >= 0)
        r = clsinit(&cv, &cs);
    if (r >= 0)
        r = fold_set(argv[1], "");
    for (int i = 2; r >= 0 && i < argc; i++) {
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        tab_desc d;
        r = fil_rdsrf(&d, argv[i], pool);
        if (r >= 0)
            r = fil_wrfde(&d, 0);
        kvg_free(pool);
    }
    if (r < 0) {
        char buf[256];
        std::fprintf(stderr, "kvl_mkfde: %s\n", errtext(buf));
        return -r;
    }
    return 0;
}
