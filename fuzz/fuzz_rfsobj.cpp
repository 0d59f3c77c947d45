// Readers of the remote file service's transfer forms fed with a server's
// stream: the compiled-object form (byte 0 even) or the archive-header form
// (byte 0 odd).  The bytes go into the buffers of an in-process channel,
// where reading past the end fails instead of waiting.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/rfs.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/qtx.h"

namespace {

int no_step() { return 0; }

int channel()
{
    static int ch = [] {
        int c = 0;
        inicom("fuzz", nullptr);
        com_open("#", RFS_KIND, no_step, &c);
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
    cbuf *rp = cbuf_at(int(d->ctx[CX_REPIN]));
    cbuf_clear(rp);
    clrerr();
    w_cbuf(d->ctx[CX_REPIN], data + 1, int(size - 1));
    if (data[0] & 1) {
        qtx_hdr h;
        if (rfs_objinfo(ch, &h) >= 0 && (h.name[255] != 0 || h.text[255] != 0 || h.tag[4] != 0))
            __builtin_trap();
        return 0;
    }
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    prg_obj *o = nullptr;
    int r = com_objrcv(ch, &o, pool);
    if (r >= 0) {
        // What was accepted holds together as a loaded object does.
        if (!o || o->pool != pool || obj_check(o, 1, 1, "fuzz") < 0 || o->name[255] != 0)
            __builtin_trap();
    } else if (o) {
        __builtin_trap(); // no record handed back on failure
    }
    kvg_free(pool);
    return 0;
}
