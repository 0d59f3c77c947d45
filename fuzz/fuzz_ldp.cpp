// qsvldap's request decoding fed with a peer's bytes: the first two bytes
// give the frame's length, then come the frame's data and the raw data that
// follows the frame on the channel.  The program's own decoders run; the
// directory operations are replaced by slots that use every decoded field,
// so a descriptor that passed the checks but points outside the result
// buffer, or a text that is not terminated, shows up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/srv.h"
#include "engine/data/ldc.h"
#include "runtime/err.h"
#include "servers/qsvldap/ldp.h"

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

volatile size_t sink;

int fake_connect(rq_call *c)
{
    auto *a = static_cast<ldp_connargs *>(c->rec);
    for (char *t : a->text)
        sink = sink + strlen(t);
    return 1;
}

int fake_search(rq_call *c)
{
    auto *a = static_cast<ldp_searchargs *>(c->rec);
    for (int i = 0; i < a->n; i++) {
        const fld_desc &f = a->fld[i];
        size_t area = size_t(ldc_elsize(f.kind, f.elen)) * size_t(f.dim);
        memset(a->buf + f.offset, 0x5A, area);
        sink = sink + strlen(a->names[i]);
    }
    if (a->names[a->n] != nullptr)
        __builtin_trap();
    sink = sink + strlen(a->base) + strlen(a->filter);
    return a->n & 1 ? LDC_NONE : LDC_FOUND;
}

int fake_none(rq_call *) { return LDC_NONE; }

const rq_slot fuzz_slots[] = {nullptr, fake_connect, fake_search, fake_none, fake_none, rq_lasterr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int ch = channel();
    chan_desc *d = com_desc(ch);
    if (!d || size < 2 || size > 300000)
        return 0;
    for (int k : {CX_REQIN, CX_REPIN, CX_REPOUT, CX_REQOUT})
        cbuf_clear(cbuf_at(int(d->ctx[k])));
    clrerr();
    size_t len = size_t(data[0] << 8 | data[1]);
    if (len > size - 2)
        len = size - 2;
    if (len > SRV_REQMAX)
        len = SRV_REQMAX;
    w_cbuf(d->ctx[CX_REQIN], data + 2 + len, int(size - 2 - len));
    rq_exec(ldp_table(), fuzz_slots, ch, 0, 0, data + 2, int(len));
    return 0;
}
