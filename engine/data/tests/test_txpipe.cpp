// Text tables served by a server program over pipes.
#include <sys/wait.h>

#include "txcases.h"

void road()
{
    // One server for each program kind of the two drivers (0 and 2).
    for (int kind : {0, 1}) {
        int to[2], from[2];
        ASSERT_EQ(pipe(to), 0);
        ASSERT_EQ(pipe(from), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            for (int fd : {to[0], to[1], from[0], from[1]}) close(fd);
            execl(KVL_TXSRV, "txsrv", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        int ch = 0;
        ASSERT_EQ(com_slot(drv_progkind(kind), 1, &ch), 0);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        ASSERT_EQ(com_new(ch, com_key(drv_progkind(kind), 1), pool, XP_PIPE, to[1], from[0], to[1],
                          from[0], 0, nullptr), ch);
        srv_setpid(ch, pid);
        ASSERT_EQ(srv_open(kind, ""), ch);
        ASSERT_EQ(db_connect("APPL", ch, kind), 0) << err_get().name;
    }
    // The servers end with the test program; the ".dat" driver's channel is
    // no database channel (srv_endall leaves it), so it is ended by hand.
    std::atexit([] {
        srv_endall();
        srv_end(srv_open(0, ""), 0);
    });
}
