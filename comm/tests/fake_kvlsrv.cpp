// Test stand-in for the service launcher in direct mode: takes the four
// pipe descriptors, reads the opening byte, answers with its own process id
// (or, for service 8, an error record) and serves the test protocol.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "comm/chan.h"
#include "peer.h"
#include "runtime/mem.h"

int main(int argc, char **argv)
{
    if (argc != 5)
        return 64;
    int a0 = atoi(argv[1]), a1 = atoi(argv[2]), b0 = atoi(argv[3]), b1 = atoi(argv[4]);
    close(a1);
    close(b0);
    uint8_t open;
    if (read(a0, &open, 1) != 1)
        return 65;
    int service = open % 100;
    if (service == 8) {
        const char text[] = "qsvoss";
        uint8_t rec[32] = {0xFF, 0xFF, 0xFF, 0xFF, uint8_t(4 + sizeof text), 0, 0, 0, ENOENT};
        memcpy(rec + 9, text, sizeof text);
        (void)!write(b1, rec, 9 + sizeof text);
        return 0;
    }
    uint32_t pid = uint32_t(getpid());
    uint8_t p[4] = {uint8_t(pid >> 24), uint8_t(pid >> 16), uint8_t(pid >> 8), uint8_t(pid)};
    if (write(b1, p, 4) != 4)
        return 66;
    if (inicom("kvlsrv", nullptr) < 0)
        return 67;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (com_new(1, -1, pool, 1, b1, a0, b1, a0, 0, nullptr) < 0)
        return 68;
    return peer_serve(1);
}
