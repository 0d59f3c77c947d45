// Request decoding of the sequential-file server: one frame walked through
// the server's state table and argument decoders, with slots that touch
// nothing (the real ones open files and run commands).
//   byte 0: the frame's handle; bytes 1-2: the frame's data length (bounded
//   by what follows); then the data; the rest is what follows the frame on
//   the channel (the raw bytes of write requests).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/rfs.h"
#include "comm/rfssrv.h"
#include "comm/rq.h"
#include "comm/srv.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

int no_step() { return 0; }

// Checks what the decoder handed over and answers something harmless.
int fake(rq_call *c)
{
    for (const char *s : c->s)
        if (s && strnlen(s, 256) > 255)
            __builtin_trap();
    if (c->buf && (c->n < 0 || c->n > RQ_READMAX))
        __builtin_trap();
    if (c->buf && c->code == RFS_READ)
        memset(c->buf, 'r', size_t(c->n));
    return c->code == RFS_READ ? c->n : 0;
}

struct env {
    int ch = 0;
    rq_slot slots[FSQ_NSTATES];
    env()
    {
        inicom("fuzz", nullptr);
        rq_init();
        com_open("#", RFS_KIND, no_step, &ch);
        for (int i = 0; i < FSQ_NSTATES; i++)
            slots[i] = fsq_slots[i] ? fake : nullptr;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static env e;
    chan_desc *d = com_desc(e.ch);
    if (!d || size < 3 || size > 200000)
        return 0;
    // The server's side of the channel: requests in, replies out.
    cbuf *in = cbuf_at(int(d->ctx[CX_REQIN]));
    cbuf *out = cbuf_at(int(d->ctx[CX_REPOUT]));
    cbuf_clear(in);
    cbuf_clear(out);
    clrerr();
    int handle = data[0];
    size_t len = size_t(data[1] << 8 | data[2]);
    if (len > size - 3)
        len = size - 3;
    if (len > SRV_REQMAX)
        len = SRV_REQMAX;
    w_cbuf(d->ctx[CX_REQIN], data + 3 + len, int(size - 3 - len));
    int start = handle ? FSQ_HANDLESTART : FSQ_PATHSTART;
    rq_exec(&fsq_table, e.slots, e.ch, handle, start, data + 3, int(len));
    return 0;
}
