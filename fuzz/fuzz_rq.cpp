// Request interpreter and the database servers' decoders fed with a peer's
// bytes.  Input: a handle byte (0 session, else the open table), a BE16
// length, that many bytes of request data, then the bytes that follow the
// frame on the channel (records, objects, text lists).  The channel is
// in-process, so reading past the end fails instead of waiting.  Every
// slot is a stand-in that runs nothing outside the process.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/drv.h"
#include "comm/rq.h"
#include "lang/objchk.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

int no_step() { return 0; }

tab_state table{};
uint8_t rec[16];

int fake_open(rq_call *c)
{
    kvg_free(static_cast<drv_open *>(c->rec)->pool); // keeps nothing
    return 7;
}

int fake_read(rq_call *c)
{
    auto *q = static_cast<drv_rdreq *>(c->rec);
    q->res[0] = c->handle;
    q->res[1] = c->handle;
    q->nres = q->mode & 1 ? 2 : 1;
    return q->mode & 0x07; // statuses 0..7 by the mode's low bits
}

int fake_result(rq_call *c)
{
    if (auto *q = static_cast<drv_sqlreq *>(c->rec); c->code == 16 && q)
        return q->ntext; // as many words as texts
    return c->code & 1 ? -20 : 1;
}

int channel()
{
    static int ch = [] {
        int c = 0;
        inicom("fuzz", nullptr);
        rq_init();
        com_open("#", 3, no_step, &c);
        rq_setobjchk(lang_objchk);
        rq_setlinks(lang_nodelinks);
        rq_slot row[DRV_NSLOT];
        for (int i = 0; i < DRV_NSLOT; i++)
            row[i] = fake_result;
        row[DRV_SSTART] = rq_noop;
        row[DRV_OPEN] = fake_open;
        row[DRV_ERRTEXT] = rq_lasterr;
        row[DRV_READ] = row[DRV_READKEY] = fake_read;
        row[DRV_SQLSTMT] = fake_result;
        for (int k = 0; k < DRV_NKIND; k++)
            drv_reg(k, row);
        table.pool = kvg_newpool(nullptr, nullptr);
        tab_newhdl(&table);
        table.rec = rec;
        table.reclen = sizeof rec;
        return c;
    }();
    return ch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int ch = channel();
    chan_desc *d = com_desc(ch);
    if (!d || size < 3 || size > 100000)
        return 0;
    cbuf_clear(cbuf_at(int(d->ctx[CX_REQIN])));
    cbuf_clear(cbuf_at(int(d->ctx[CX_REPIN])));
    clrerr();
    int handle = data[0] ? table.handle : 0;
    size_t len = size_t(data[1] << 8 | data[2]);
    if (len > size - 3)
        len = size - 3;
    if (len > 1527)
        len = 1527;
    const uint8_t *req = data + 3;
    w_cbuf(d->ctx[CX_REQIN], req + len, int(size - 3 - len));
    // Second images come and go with the reads.
    table.rec2 = nullptr;
    table.rec2len = -1;
    table.idx2[0][0] = table.idx2[0][1] = data[0] & 2;
    if (data[0] & 4) {
        table.rec2 = static_cast<uint8_t *>(kvg_malloc(table.pool, 8));
        table.rec2len = table.rec2 ? int(8) : -1;
    }
    int r = drv_dispatch(ch, handle, req, int(len));
    if (r < -1)
        __builtin_trap(); // only the end request ends a frame early
    if (table.rec2)
        kvg_memfree(table.pool, table.rec2);
    return 0;
}
