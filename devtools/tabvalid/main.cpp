// tabvalid [options] folder table [table2]
#include <cstdio>
#include <cstdlib>

#include "devtools/common/kvltool.h"
#include "devtools/tabvalid/tabvalid.h"
#include "engine/core/aplini.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"

int main(int argc, char **argv)
{
    tv_opts o;
    if (tv_parse(argc, argv, &o) < 0) {
        std::printf("Usage :\r\n");
        std::printf(TV_USAGE, argv[0]);
        std::fflush(stdout);
        return 1;
    }
    tool_setusage(TV_USAGE);
    char *av[3] = {argv[0], const_cast<char *>(o.folder), nullptr};
    int r = tool_init(2, av, 2);
    // The folder search list and the memory budget of the servers, read
    // even when the start-up failed.
    aplini_load("HOME", nullptr, SV_KVLMOTHER);
    aplini_load("HOME", nullptr, SV_QSVMEM);
    if (r < 0)
        tool_fatal(nullptr);
    for (int i = 0; i < o.ntab; i++)
        if (tv_namechk(o.tab[i]) < 0)
            tool_fatal(nullptr);
    // The table layer in this process, then the operation; the servers
    // get their end requests before any failure is reported.
    r = tv_start();
    if (r >= 0)
        r = tv_run(o);
    {
        err_scope failure; // the end requests leave the run's error as it is
        tv_end();
        failure.forget();
    }
    if (r < 0)
        tool_fatal(nullptr);
    return 0;
}
