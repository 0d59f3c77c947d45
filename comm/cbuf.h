// In-process transport: circular byte buffers that carry the requests and
// replies of channels served inside the process.  A buffer never becomes
// completely full (a write grows it first), so equal read and write
// positions always mean "empty".  At most 25 buffers exist in a process;
// an entry once taken stays taken.
#pragma once
#include <cstdint>

#include "comm/chan.h"
#include "runtime/mem.h"

constexpr int CBUF_NTAB = 25;
constexpr int CBUF_STEP = 4096;

struct cbuf {
    pool_hdl pool; // holds the data block
    int32_t rpos;  // read position
    int32_t wpos;  // write position
    int32_t held;  // bytes held
    int32_t capacity;
    uint8_t *data;
};

int cbuf_init(cbuf *b, pool_hdl pool, int capacity); // 0 = 4096
int cbuf_clear(cbuf *b);
int cbuf_grow(cbuf *b, int extra);
int cbuf_write(cbuf *b, const void *bytes, int n); // n, or minus an error
int cbuf_read(cbuf *b, void *dst, int n);          // n; more than held: error 26

// n buffers in the first free entries; out[n - 1] gets the first one found.
int com_cbufs(pool_hdl pool, int *out, int n);
cbuf *cbuf_at(int index); // null when none
int f_cbuf(int channel);

// The read and write functions of in-process channels.
int r_cbuf(com_ctx index, void *dst, int n);
int w_cbuf(com_ctx index, const void *bytes, int n);
