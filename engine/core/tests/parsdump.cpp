// Prints the nodes of parsed texts, one line per argument:
//   kvl_parsdump '@a or b and c'     ->  {264 A {266 B C}}
// (the notation of nodedump.h); a failing text prints its error.
#include <cstdio>

#include "engine/core/pars.h"
#include "engine/core/tests/nodedump.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/mem.h"

int main(int argc, char **argv)
{
    Ini_malloc(65536, 2);
    int v, s;
    if (kwtabini() < 0 || clsinit(&v, &s) < 0) {
        std::fprintf(stderr, "kvl_parsdump: no language tables\n");
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        prg_obj o;
        cobjinit(&o, 0);
        clrerr();
        int r = pars_string(&o, argv[i]);
        if (r < 0) {
            std::printf("error %d: %s\n", -r, err_get().name);
            status = 1;
        } else {
            std::printf("%s\n", nodedump::chain(&o, r).c_str());
        }
        prg_free(&o);
    }
    return status;
}
