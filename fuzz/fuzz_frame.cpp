// Frame and reply readers fed with a peer's stream.  The bytes go into the
// buffers of an in-process channel, where reading past the end fails (error
// 26) instead of waiting, so every input ends.
//   byte 0 even: the server role reads frames until the stream runs out;
//   byte 0 odd:  the client role reads replies, each chosen by the next byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

int no_step() { return 0; }

int channel()
{
    static int ch = [] {
        int c = 0;
        inicom("fuzz", nullptr);
        com_open("#", 3, no_step, &c);
        return c;
    }();
    return ch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int ch = channel();
    chan_desc *d = com_desc(ch);
    if (!d || size == 0 || size > 200000)
        return 0;
    cbuf *rq = cbuf_at(int(d->ctx[CX_REQIN]));
    cbuf *rp = cbuf_at(int(d->ctx[CX_REPIN]));
    cbuf_clear(rq);
    cbuf_clear(rp);
    clrerr();

    if ((data[0] & 1) == 0) {
        w_cbuf(d->ctx[CX_REQIN], data + 1, int(size - 1));
        uint8_t buf[1528];
        for (int i = 0; i < 10000; i++) {
            int h = -1, n = -1;
            if (com_rcvmsg(ch, &h, &n, buf, sizeof buf) < 0)
                break;
            if (n < 0 || n >= int(sizeof buf) || buf[n] != 0 || h < 0 || h > 255)
                __builtin_trap();
            cbuf_clear(rp); // refusals answered by the reader
        }
        return 0;
    }

    // Client role: the selector bytes come first, the stream after them.
    size_t nsel = data[0] >> 1;
    if (nsel > size - 1)
        nsel = size - 1;
    const uint8_t *sel = data + 1;
    w_cbuf(d->ctx[CX_REPIN], data + 1 + nsel, int(size - 1 - nsel));
    for (size_t i = 0; i < nsel; i++) {
        int r = 0;
        switch (sel[i] % 6) {
        case 0: {
            uint8_t blk[64];
            r = com_rcvblk(ch, blk, 1 + sel[i] % 63);
            break;
        }
        case 1: {
            char s[256];
            r = com_rcvstr(ch, s);
            if (r >= 0 && s[r] != 0)
                __builtin_trap();
            break;
        }
        case 2: {
            val_rec v{};
            uint8_t blk[40];
            if (sel[i] & 8) {
                v.kind = K_BLOCK;
                v.block = blk;
                v.integer = sizeof blk;
            }
            r = com_rcvval(ch, &v);
            if (v.text)
                wvarstr_freepool(v.text);
            break;
        }
        case 3: {
            val_rec v{};
            r = com_rcvvar(ch, &v);
            if (v.text)
                wvarstr_freepool(v.text);
            break;
        }
        case 4: {
            uint8_t st;
            r = com_rcvst(ch, &st);
            break;
        }
        default: {
            uint8_t b[32];
            r = com_rcv(ch, b, sel[i] % 32);
            break;
        }
        }
        if (r == -E_BADARG && errlast() == E_BADARG && rp->held == 0)
            break; // the stream has run out
    }
    return 0;
}
