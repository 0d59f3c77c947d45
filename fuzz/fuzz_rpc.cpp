// The remote table fed with what a remote engine sends: one request frame
// of the client protocol and the bytes that follow it on the channel
// (blocks, pieces, long values).  Input: a BE16 length, that many bytes of
// frame data, then the bytes after the frame.  The channel is in-process,
// so reading past the end fails instead of waiting.  The request that
// starts the listener (17/10) is left out: it runs a program.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/rq.h"
#include "engine/ui/rmt.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

int no_step() { return 0; }

int channel()
{
    static int ch = [] {
        int c = 0;
        Ini_malloc(4096, 2);
        inicom("fuzz", nullptr);
        com_open("#", 7, no_step, &c);
        rpc_initab();
        return c;
    }();
    return ch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int ch = channel();
    chan_desc *d = com_desc(ch);
    if (!d || size < 2 || size > 100000)
        return 0;
    for (int k : {CX_REQIN, CX_REPIN, CX_REPOUT, CX_REQOUT})
        cbuf_clear(cbuf_at(int(d->ctx[k])));
    clrerr();
    size_t len = size_t(data[0] << 8 | data[1]);
    if (len > size - 2)
        len = size - 2;
    const uint8_t *frame = data + 2;
    if (len >= 2 && frame[0] == 17 && frame[1] == 10)
        return 0;
    w_cbuf(d->ctx[CX_REQIN], frame + len, int(size - 2 - len));
    trap_begin();
    // Answers that cannot be written, or bytes missing after the frame,
    // are errors of the exchange, never faults.
    rpc_frame(ch, 0, frame, int(len), RPC_NDGIST, rpc_table());
    trap_end();
    clrerr();
    return 0;
}
