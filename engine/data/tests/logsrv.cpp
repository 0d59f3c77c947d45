// kvl_logsrv: a stand-in database server for tests that must show exactly
// what the engine sends.  It runs on the server skeleton (comm/srv.h) and
// appends one line per received frame to the file named by KVLLOGSRV:
//
//   <handle> <hex bytes of the frame's data>
//
// then answers the request as an empty server would: every driver kind has
// the default slots (status 0), an open gives a fresh table handle, a read
// answers "no record" (4).  Without KVLLOGSRV nothing is logged.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "comm/drv.h"
#include "comm/rq.h"
#include "comm/srv.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

int client_channel = 0;
int logfd = -1;

void logframe(int handle, const uint8_t *data, int length)
{
    if (logfd < 0)
        return;
    static const char hex[] = "0123456789abcdef";
    std::string line = std::to_string(handle) + " ";
    for (int i = 0; i < length; ++i) {
        line += hex[data[i] >> 4];
        line += hex[data[i] & 15];
    }
    line += '\n';
    // One write per line: a line is never split by a short write unless
    // the disk is full, when the test reading it fails anyway.
    (void)!write(logfd, line.data(), line.size());
}

int handler(int handle, const uint8_t *data, int length)
{
    logframe(handle, data, length);
    return drv_dispatch(client_channel, handle, data, length);
}

int open_slot(rq_call *c)
{
    auto *q = static_cast<drv_open *>(c->rec);
    auto *t = static_cast<tab_state *>(kvg_malloc(q->pool, sizeof(tab_state)));
    if (!t)
        return -errlast();
    t->pool = q->pool;
    return tab_newhdl(t);
}

int close_slot(rq_call *c)
{
    tab_state *t = tab_get(c->handle);
    if (!t)
        return 0;
    pool_hdl pool = t->pool;
    tab_freehdl(t);
    kvg_free(pool);
    return 0;
}

int read_slot(rq_call *) { return RS_END; }

int after_hook()
{
    if (const char *path = std::getenv("KVLLOGSRV"))
        logfd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    static constexpr drv_slotdef defs[] = {
        {DRV_OPEN, open_slot}, {DRV_READ, read_slot}, {DRV_CLOSE, close_slot}, {DRV_READKEY, read_slot}};
    static_assert(drv_once(defs));
    rq_slot slots[DRV_NSLOT] = {};
    drv_fill(slots, defs);
    for (int kind = 0; kind < DRV_NKIND; ++kind)
        drv_reg(kind, slots);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    srv_start(argc, argv, 256, after_hook, nullptr, handler, &client_channel, nullptr);
}
