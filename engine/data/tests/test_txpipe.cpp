// Text tables served by a server program over pipes.
#include <sys/wait.h>

#include "txcases.h"

void road()
{
    // One server for each program kind of the two drivers (0 and 2).
    for (int kind : {0, 1})
        datafix::pipe_server(KVL_TXSRV, kind);
    // The servers end with the test program; the ".dat" driver's channel is
    // no database channel (srv_endall leaves it), so it is ended by hand.
    std::atexit([] {
        srv_endall();
        srv_end(srv_open(0, ""), 0);
    });
}
