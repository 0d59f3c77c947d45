// The Kerberos token frames read from a peer (status word, token, error
// text), fed through the buffers of an in-process channel: reading past the
// end fails instead of waiting, so every input ends.
//   byte 0: bit 0 set reads tokens after 1024 and 2048 words (the
//   exchanges' loops), clear reads words alone (the final word and the
//   verdict); bit 1 set hands the stream to the refusal of a server that
//   does not allow Kerberos.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/krb.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

int no_step() { return 0; }

int channel()
{
    static int ch = [] {
        int c = 0;
        Ini_malloc(8192, 2);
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
    if (!d || size == 0 || size > 300000)
        return 0;
    cbuf *in = cbuf_at(int(d->ctx[CX_REQIN]));
    cbuf *out = cbuf_at(int(d->ctx[CX_REQOUT]));
    cbuf_clear(in);
    cbuf_clear(out);
    clrerr();
    w_cbuf(d->ctx[CX_REQIN], data + 1, int(size - 1));
    if (data[0] & 2) {
        krbrefuse(ch);
        return 0;
    }
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return 0;
    for (int i = 0; i < 10000; i++) {
        krb_frame f;
        memset(&f, 0xA5, sizeof f);
        if (krb_rdframe(ch, pool, data[0] & 1, &f) < 0)
            break;
        uint32_t kind = f.word & 0xFFFF;
        if (strlen(f.text) > size_t(KRB_TEXTMAX) || f.length < 0 || f.length > KRB_TOKMAX ||
            (f.length > 0) != (f.token != nullptr) || (kind != KRB_ERROR && f.text[0]))
            __builtin_trap();
        if (f.token)
            kvg_memfree(pool, f.token);
    }
    kvg_free(pool);
    return 0;
}
