// Directory request protocol, client side, and the layout checks qsvldap
// shares with it.
#include "engine/data/ldc.h"

#include <cstring>

#include "comm/chan.h"
#include "comm/srv.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Builds directory requests, sends them over a channel and reads the replies, and holds the size
// checks that keep result elements inside their buffer. A request goes out through exchange, which
// sends the frame with its raw pieces and then hands over to ldc_status; search and next go on to
// read_buffer when a buffer follows. The reply must be read in full before the next request, or
// leftover bytes would be taken for its status. ldc_unpack later walks the filled buffer with the
// same descriptors that described it to the server.
constexpr int FIXED_SEARCH = 1 + 4 + 1 + 2 + 2 + 2 + 2 + 2 + 4 + 4; // without the name lengths

int wlen(const char16_t *s) { return s ? wslen(s) : 0; }

// A wide text in its wire form (2 n + 2 bytes) in a block of the pool.
uint8_t *wire_text(pool_hdl pool, const char16_t *s, int n)
{
    auto *b = static_cast<uint8_t *>(kvg_malloc(pool, size_t(2 * n + 2)));
    if (b) {
        // A null text has count 0 from wlen, so the one-character array is enough to stand in for
        // it and it travels as two zero bytes.
        static const char16_t empty[1] = {0};
        wstobe(b, s ? s : empty, n);
    }
    return b;
}

// Sends frame and the raw pieces, then reads the status.
int exchange(int channel, const uint8_t *frame, int length, int count, const void *const *pieces,
             const int *lengths)
{
    int r = com_sendv(channel, 0, frame, length, count, pieces, lengths);
    return r < 0 ? r : ldc_status(channel);
}

// Status 0 or 5 followed by the buffer (search first), or status 0 only
// (next entry).
int read_buffer(int channel, int status, uint8_t *buf, int size)
{
    if (status < 0)
        return status;
    // A buffer of size 0 is not read at all. A successful read gives back the status, not the byte
    // count.
    int r = size > 0 ? com_rcv(channel, buf, size) : 0;
    return r < 0 ? r : status;
}

} // namespace

int ldc_elsize(int kind, int p)
{
    switch (kind) {
    case K_WSTR: return p >= 0 ? typsize(K_WSTR, p) : 0;
    case K_BLOCK:
    case K_STR: return typsize(kind, p);
    default: return 0;
    }
}

int ldc_check(const fld_desc *f, int n, int size)
{
    // The sum is done in 64 bits so that a large dimension cannot wrap past the test: 70000
    // elements of 65536 bytes are 4587520000, beyond 32 bits. A dimension of 0 passes as long as
    // its offset is not beyond size.
    for (int i = 0; i < n; i++) {
        int64_t el = ldc_elsize(f[i].kind, f[i].elen);
        if (el == 0 || f[i].offset < 0 || f[i].dim < 0 ||
            int64_t(f[i].offset) + int64_t(f[i].dim) * el > int64_t(size))
            return seterr(E_BADARG, "ldapsft");
    }
    return 0;
}

int ldc_bindmode(int ntexts)
{
    switch (ntexts) {
    case 1: return LDC_BIND_ANON;
    case 2: return LDC_BIND_USER;
    default: return LDC_BIND_SIMPLE;
    }
}

// Works on a local position and moves *used only on success, so a name that does not fit leaves
// the block's length as it was. Appending "cn" to an empty block of 4 bytes stores C, N and zero,
// sets *used to 3 and returns 2.
int ldc_addname(uint8_t *blk, int cap, int *used, const char16_t *name, int n)
{
    int pos = *used, start = pos;
    for (int i = 0; i < n && name[i]; i++) {
        char16_t c = name[i];
        if (c >= 'a' && c <= 'z')
            c = char16_t(c - 'a' + 'A');
        // One byte less than the room left is offered, which reserves space for the closing zero.
        int k = utf8enc(reinterpret_cast<char *>(blk) + pos, cap - pos - 1, c);
        if (k == 0)
            return seterr(E_BADARG, "ldc_names");
        pos += k;
    }
    // Needed for an empty name: the loop never ran, so nothing has yet noticed a block that is
    // already full.
    if (pos >= cap)
        return seterr(E_BADARG, "ldc_names");
    blk[pos] = 0;
    *used = pos + 1;
    return pos - start;
}

int ldc_status(int channel)
{
    uint8_t st = 0;
    int r = com_rcvst(channel, &st);
    if (r < 0)
        return r;
    // From 0x80 up the byte is an error: 163 stands for 256 - 163 = 93.
    if (st < 0x80)
        return st;
    // Fetch the server's text: status 0, a length byte and the text.
    char text[256] = {};
    uint8_t code = LDC_LASTERR, st2 = 0;
    r = com_send(channel, 0, &code, 1);
    if (r >= 0)
        r = com_rcvst(channel, &st2);
    // If the request for the text is itself answered with an error status, no further request is
    // made and the first error is raised with an empty name.
    if (r >= 0 && st2 < 0x80)
        r = com_rcvstr(channel, text);
    if (r < 0)
        return r;
    return seterr(256 - st, text);
}

int ldc_rqconn(int channel, const ldc_connreq *q)
{
    uint8_t frame[1 + 4 + 1 + 12];
    frame[0] = LDC_CONNECT;
    be_put32(frame + 1, uint32_t(q->port));
    frame[5] = uint8_t(q->mode);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    const void *pieces[6];
    int lengths[6];
    for (int i = 0; i < 6; i++) {
        int n = wlen(q->text[i]);
        // The count travels in 16 bits; a longer text would arrive with a count that does not
        // match its bytes.
        if (n > 0xFFFF) {
            kvg_free(pool);
            return seterr(E_BADARG, "ldc_rqconn");
        }
        // The counts start after code, port and mode: text 0 at byte 6, text 5 at bytes 16 and 17,
        // which fills the 18-byte frame.
        be_put16(frame + 6 + 2 * i, unsigned(n));
        if (!(pieces[i] = wire_text(pool, q->text[i], n)))
            return -errlast();
        lengths[i] = 2 * n + 2;
    }
    int r = exchange(channel, frame, sizeof frame, 6, pieces, lengths);
    kvg_free(pool);
    return r;
}

int ldc_rqsearch(int channel, const ldc_searchreq *q)
{
    int nb = wlen(q->base), nf = wlen(q->filter);
    // Has to come before the frame is filled, as the frame is a fixed array of SRV_REQMAX bytes.
    // The fixed part is 24 bytes and each name length adds 2, so three attributes make 30.
    if (q->n < 0 || FIXED_SEARCH + 2 * q->n > SRV_REQMAX || q->bufsize < 0 || q->bufsize > LDC_BUFMAX ||
        q->namesize > 0xFFFF || nb > 0xFFFF || nf > 0xFFFF)
        return seterr(E_BADARG, "ldc_rqsearch");
    uint8_t frame[SRV_REQMAX];
    uint8_t *p = frame;
    *p++ = LDC_SEARCH;
    be_put32(p, uint32_t(q->conn)), p += 4;
    *p++ = uint8_t(q->scope);
    be_put16(p, unsigned(q->n)), p += 2;
    be_put16(p, unsigned(q->namesize)), p += 2;
    be_put16(p, unsigned(q->bufsize)), p += 2;
    for (int i = 0; i < q->n; i++)
        be_put16(p, q->namelen[i]), p += 2;
    be_put16(p, unsigned(nb)), p += 2;
    be_put16(p, unsigned(nf)), p += 2;
    be_put32(p, uint32_t(q->sizelimit)), p += 4;
    be_put32(p, uint32_t(q->timelimit)), p += 4;

    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    // The extra byte keeps the request above zero bytes when there are no attributes.
    auto *desc = static_cast<uint8_t *>(kvg_malloc(pool, size_t(q->n) * DRV_FLDREC + 1));
    // Each allocation depends on the one before, so testing wf alone covers all three.
    uint8_t *wb = desc ? wire_text(pool, q->base, nb) : nullptr;
    uint8_t *wf = wb ? wire_text(pool, q->filter, nf) : nullptr;
    if (!wf)
        return -errlast();
    for (int i = 0; i < q->n; i++)
        fld_put(desc + i * DRV_FLDREC, &q->fld[i]);
    // The order is part of the protocol: descriptors, names, base, filter, with sizes that follow
    // from the counts in the frame.
    const void *pieces[4] = {desc, q->names, wb, wf};
    int lengths[4] = {q->n * DRV_FLDREC, q->namesize, 2 * nb + 2, 2 * nf + 2};
    int r = exchange(channel, frame, int(p - frame), 4, pieces, lengths);
    kvg_free(pool);
    // Both statuses are followed by the buffer, so it is read off the channel even when no entry
    // was found.
    if (r == LDC_FOUND || r == LDC_NONE)
        return read_buffer(channel, r, q->buf, q->bufsize);
    return r;
}

int ldc_rqnext(int channel, int32_t conn, uint8_t *buf, int size)
{
    uint8_t frame[5] = {LDC_NEXT};
    be_put32(frame + 1, uint32_t(conn));
    int r = exchange(channel, frame, sizeof frame, 0, nullptr, nullptr);
    // Unlike a search, status 5 comes alone here; reading a buffer after it would wait for bytes
    // that are not sent.
    return r == LDC_FOUND ? read_buffer(channel, r, buf, size) : r;
}

int ldc_rqclose(int channel, int32_t conn)
{
    uint8_t frame[5] = {LDC_CLOSE};
    be_put32(frame + 1, uint32_t(conn));
    return exchange(channel, frame, sizeof frame, 0, nullptr, nullptr);
}

int ldc_unpack(const uint8_t *buf, int size, int n, const fld_desc *fld, ldc_storefn store, void *ctx)
{
    // Checked before the first load, so that no element is read outside buf. The error is raised
    // again under this function's own name.
    if (ldc_check(fld, n, size) < 0)
        return seterr(E_BADARG, "ldap_unpack");
    // One value is reused for all elements, so store must take what it needs before it returns:
    // the next load overwrites it.
    val_rec v{};
    int r = 0;
    for (int j = 0; j < n && r >= 0; j++) {
        int el = ldc_elsize(fld[j].kind, fld[j].elen);
        for (int i = 0; i < fld[j].dim && r >= 0; i++) {
            // Elements lie back to back from the field's offset: a K_WSTR of 4 characters takes 10
            // bytes, so with offset 20 element 2 starts at 40.
            r = ld_val(&v, buf + fld[j].offset + i * el, fld[j].kind, fld[j].elen, 0);
            if (r >= 0)
                r = store(ctx, j, i, &v);
        }
    }
    // Runs after an error too, because an earlier element may have left a text in v.
    if (v.text)
        wvarstr_freepool(v.text);
    return r < 0 ? r : 0;
}
