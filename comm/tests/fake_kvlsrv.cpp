// Test stand-in for the service launcher in direct mode: takes the four
// pipe descriptors, reads the opening byte, answers with its own process id
// (or, for service 8, an error record) and serves the test protocol.
#include <cerrno>
#include <cstring>

#include "comm/chan.h"
#include "kvlsrv_stub.h"
#include "peer.h"
#include "runtime/mem.h"

int main(int argc, char **argv)
{
    kvlsrv_pipes p;
    if (int rc = kvlsrv_accept(argc, argv, &p))
        return rc;
    if (p.open % 100 == 8) {
        const char text[] = "qsvoss";
        uint8_t rec[32] = {0xFF, 0xFF, 0xFF, 0xFF, uint8_t(4 + sizeof text), 0, 0, 0, ENOENT};
        memcpy(rec + 9, text, sizeof text);
        (void)!write(p.out, rec, 9 + sizeof text);
        return 0;
    }
    if (int rc = kvlsrv_answer(p))
        return rc;
    if (inicom("kvlsrv", nullptr) < 0)
        return 67;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (com_new(1, -1, pool, 1, p.out, p.in, p.out, p.in, 0, nullptr) < 0)
        return 68;
    return peer_serve(1);
}
