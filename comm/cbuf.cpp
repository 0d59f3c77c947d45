// In-process transport: circular byte buffers.
#include "comm/cbuf.h"

#include <cstring>

#include "runtime/err.h"

namespace {

// Entries stay taken for the life of the process.  The pool handle is kept
// beside the pointer so that a buffer whose pool has been freed with its
// channel is never touched again.
struct cbuf_slot {
    bool taken;
    pool_hdl pool;
    cbuf *buf;
};
cbuf_slot tab[CBUF_NTAB];

cbuf *live(com_ctx index)
{
    if (index < 0 || index >= CBUF_NTAB)
        return nullptr;
    cbuf_slot &s = tab[index];
    if (!s.taken || !s.buf || kvg_index(s.pool) == 0) // the very pool, still live
        return nullptr;
    return s.buf;
}

} // namespace

int cbuf_init(cbuf *b, pool_hdl pool, int capacity)
{
    if (capacity <= 0)
        capacity = CBUF_STEP;
    auto *data = static_cast<uint8_t *>(kvg_malloc(pool, size_t(capacity)));
    if (!data)
        return -errlast();
    b->pool = pool;
    b->data = data;
    b->capacity = capacity;
    return cbuf_clear(b);
}

int cbuf_clear(cbuf *b)
{
    b->rpos = 0;
    b->wpos = 0;
    b->held = 0;
    return 0;
}

int cbuf_grow(cbuf *b, int extra)
{
    if (extra < CBUF_STEP)
        extra = CBUF_STEP;
    if (int64_t(b->capacity) + extra > INT32_MAX / 2)
        return seterr(E_NOMEM, "cbuf_grow");
    auto *data = static_cast<uint8_t *>(kvg_realloc(b->pool, b->data, size_t(b->capacity + extra)));
    if (!data)
        return -errlast();
    b->data = data;
    // Content that wraps round the old end moves up with the end.
    if (b->wpos < b->rpos) {
        memmove(data + b->rpos + extra, data + b->rpos, size_t(b->capacity - b->rpos));
        b->rpos += extra;
    }
    b->capacity += extra;
    return 0;
}

int cbuf_write(cbuf *b, const void *bytes, int n)
{
    if (n < 0)
        return seterr(E_BADARG, "r_cbuf");
    // The buffer grows while the bytes held after the write would come
    // within one byte of the capacity (4095 bytes into an empty 4096-byte
    // buffer grow it to 8192 first).  One growth by the whole number of
    // steps needed gives the same end state as growing a step at a time.
    if (int64_t(b->held) + n + 1 >= b->capacity) {
        int64_t need = int64_t(b->held) + n + 2 - b->capacity;
        int64_t steps = (need + CBUF_STEP - 1) / CBUF_STEP;
        if (steps * CBUF_STEP > INT32_MAX / 2)
            return seterr(E_NOMEM, "cbuf_grow");
        int r = cbuf_grow(b, int(steps * CBUF_STEP));
        if (r < 0)
            return r;
    }
    auto *src = static_cast<const uint8_t *>(bytes);
    int left = n;
    while (left > 0) {
        int piece = b->capacity - b->wpos;
        if (piece > left)
            piece = left;
        memcpy(b->data + b->wpos, src, size_t(piece));
        src += piece;
        left -= piece;
        b->held += piece;
        b->wpos += piece;
        if (b->wpos == b->capacity)
            b->wpos = 0;
    }
    return n;
}

// A read never returns bytes that were not written: asking for more than
// the buffer holds takes nothing and fails.
int cbuf_read(cbuf *b, void *dst, int n)
{
    if (n < 0 || n > b->held)
        return seterr(E_BADARG, "r_cbuf");
    auto *out = static_cast<uint8_t *>(dst);
    int left = n;
    while (left > 0) {
        int piece = b->capacity - b->rpos;
        if (piece > left)
            piece = left;
        memcpy(out, b->data + b->rpos, size_t(piece));
        out += piece;
        left -= piece;
        b->held -= piece;
        b->rpos += piece;
        if (b->rpos == b->capacity)
            b->rpos = 0;
    }
    return n;
}

int com_cbufs(pool_hdl pool, int *out, int n)
{
    if (n < 0 || n > CBUF_NTAB)
        return seterr(E_BADARG, "com_cbufs");
    // The entries are taken only once every buffer exists: a memory failure
    // uses up none of them.
    int ix[CBUF_NTAB];
    cbuf *bufs[CBUF_NTAB];
    for (int k = 0, i = 0; k < n; k++, i++) {
        while (i < CBUF_NTAB && tab[i].taken)
            i++;
        if (i == CBUF_NTAB)
            return seterr(E_FULL, "");
        ix[k] = i;
    }
    for (int k = 0; k < n; k++) {
        bufs[k] = static_cast<cbuf *>(kvg_malloc(pool, sizeof(cbuf)));
        if (!bufs[k])
            return -errlast();
        int r = cbuf_init(bufs[k], pool, CBUF_STEP);
        if (r < 0)
            return r;
    }
    for (int k = 0; k < n; k++) {
        tab[ix[k]] = cbuf_slot{true, pool, bufs[k]};
        out[n - 1 - k] = ix[k];
    }
    return 0;
}

cbuf *cbuf_at(int index) { return live(index); }

int f_cbuf(int channel)
{
    chan_desc *d = com_desc(channel);
    if (!d || d->xport != XP_CBUF)
        return 0;
    cbuf *b = live(d->ctx[CX_REQIN]);
    if (!b)
        return seterr(E_BADARG, "f_cbuf");
    return cbuf_clear(b);
}

int r_cbuf(com_ctx index, void *dst, int n)
{
    cbuf *b = live(index);
    if (!b)
        return seterr(E_BADARG, "r_cbuf");
    int r = cbuf_read(b, dst, n);
    return r < 0 ? r : 0;
}

int w_cbuf(com_ctx index, const void *bytes, int n)
{
    cbuf *b = live(index);
    if (!b)
        return seterr(E_BADARG, "r_cbuf");
    int r = cbuf_write(b, bytes, n);
    return r < 0 ? r : 0;
}
