// Transfer forms of the remote file service: compiled objects (reply of the
// archive load) and archive headers (reply of the header request), both
// directions.
//
// Compiled-object transfer form:
//   offset  size   meaning
//   0       44     eleven BE32 byte sizes, one per table (tab[] below):
//                  (elements + 1) x element size, 0 for an empty table
//   44      2      the object's kind byte, sign-extended (BE16)
//   46      2      the entry node (BE16)
//   48      1 + n  the object's name, length-byte string
//   ...     sizes  each non-empty table in its section encoding of the
//                  compiled-object file (element 0 included), padded with
//                  zero bytes to its size
//
// Object-info form (the fields of qtx_hdr):
//   size   meaning
//   14     seven BE16: line count (low 16 bits), version[4], format, entry
//   4      kind and sub-kind, each a BE16 (sign-extended; the low byte counts)
//   1 + n  tag, length-byte string
//   1 + n  header text, length-byte string
//   1 + n  object name, length-byte string
//   8      newer and older header addresses (BE32)
//   48     the twelve addresses (BE32)
//   12     owner, total size, time (BE32)
#include <cstring>
#include <initializer_list>

#include "comm/chan.h"
#include "comm/rfs.h"
#include "comm/rfssrv.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/qtx.h"

namespace {

// The tables of the object form in their order, which is the section order
// of the compiled-object file, with their nominal element sizes.  This form
// has its own sizes (a decimal constant counts 17 bytes here).
constexpr int NTAB = OBJ_SECTIONS;
constexpr int ESIZE[NTAB] = {12, 4, 17, 2, 1, 4, 4, 12, 4, 4, 4};
constexpr int HEADLEN = 4 * NTAB + 4;
// A table holds at most 65535 elements, element 0 included.
constexpr uint32_t MAXELEMS = 65535;

int sect_of(int i) { return SEC_EXP + i; }

bool packed_nodes(int i) { return sect_of(i) == SEC_EXP || sect_of(i) == SEC_INS; }

// The packed section k of o into a block of the default pool: its element
// count (element 0 included) and byte length.
uint8_t *pack(prg_obj *o, int k, long *n, long *len)
{
    long max = obj_sectmax(o, k);
    auto *b = static_cast<uint8_t *>(kvg_malloc(kvg_defpool(), size_t(max > 0 ? max : 1)));
    if (!b)
        return nullptr;
    *n = obj_packsect(o, k, b, len);
    if (*n < 0) {
        kvg_memfree(kvg_defpool(), b);
        return nullptr;
    }
    return b;
}

// Size of table i in the form: 0 for a table without elements.
uint32_t form_size(long n, int i) { return n > 1 ? uint32_t(n) * uint32_t(ESIZE[i]) : 0; }

} // namespace

// ---------------------------------------------------------------- objects: server side

int com_objfits(prg_obj *o)
{
    for (int i = 0; i < NTAB; i++) {
        long n = 0, len = 0;
        uint8_t *b = pack(o, sect_of(i), &n, &len);
        if (!b)
            return -errlast();
        kvg_memfree(kvg_defpool(), b);
        // Packed nodes take 5 to 13 bytes against 12 in the form.
        if (n > long(MAXELEMS) || (n > 1 && len > long(form_size(n, i))))
            return seterr(E_VALUE, "com_objsend");
    }
    return 0;
}

int com_objsend(int ch, prg_obj *o)
{
    uint8_t head[HEADLEN + 256];
    long n[NTAB], len[NTAB];
    uint8_t *tabs[NTAB] = {};
    int r = 0;
    for (int i = 0; i < NTAB && r >= 0; i++) {
        tabs[i] = pack(o, sect_of(i), &n[i], &len[i]);
        if (!tabs[i])
            r = -errlast();
        else if (n[i] > 1 && len[i] > long(form_size(n[i], i)))
            r = seterr(E_VALUE, "com_objsend");
        else
            be_put32(head + 4 * i, form_size(n[i], i));
    }
    if (r >= 0) {
        be_put16(head + 4 * NTAB, uint16_t(int16_t(int8_t(o->kind))));
        be_put16(head + 4 * NTAB + 2, o->entry);
        size_t nl = strnlen(o->name, 255);
        head[HEADLEN] = uint8_t(nl);
        memcpy(head + HEADLEN + 1, o->name, nl);
        r = com_snd(ch, head, HEADLEN + 1 + int(nl));
    }
    for (int i = 0; i < NTAB && r >= 0; i++) {
        uint32_t size = form_size(n[i], i);
        if (size == 0)
            continue;
        // Element 0 of the positions table carries the header's line count.
        if (sect_of(i) == SEC_IST && o->t_ist.data) {
            const pos_ent *p0 = prg_ist(o, 0);
            be_put16(tabs[i], p0->line);
            be_put16(tabs[i] + 2, p0->col);
        }
        r = com_snd(ch, tabs[i], int(len[i]));
        static const uint8_t zeros[64] = {};
        for (uint32_t pad = size - uint32_t(len[i]); r >= 0 && pad > 0;) {
            int piece = pad > sizeof zeros ? int(sizeof zeros) : int(pad);
            r = com_snd(ch, zeros, piece);
            pad -= uint32_t(piece);
        }
    }
    for (uint8_t *b : tabs)
        if (b)
            kvg_memfree(kvg_defpool(), b);
    return r < 0 ? r : 0;
}

// ---------------------------------------------------------------- objects: client side

namespace {

// Loads table i from the bytes of its form (count elements, size bytes).
int load_table(prg_obj *o, int i, const uint8_t *buf, uint32_t size, uint32_t count)
{
    int k = sect_of(i);
    int len = packed_nodes(i) ? obj_nodeslen(buf, int(size), int(count)) : int(count) * ESIZE[i];
    if (len < 0)
        return seterr(E_FORMAT, "com_objrcv");
    int r = obj_rdsect(o, k, buf, len, int(count), 'L', "com_objrcv");
    if (r < 0)
        return r;
    if (k == SEC_IST && o->t_ist.data) {
        pos_ent *p0 = prg_ist(o, 0);
        p0->line = be_get16(buf);
        p0->col = be_get16(buf + 2);
    }
    return 0;
}

} // namespace

int com_objrcv(int ch, prg_obj **obj, pool_hdl pool)
{
    // 1. The sizes, each checked against its table's limits before anything
    //    is allocated; a size out of bounds is refused and its bytes dropped.
    uint8_t head[4 * NTAB];
    int r = com_rcv(ch, head, 4 * NTAB);
    if (r < 0)
        return r;
    uint32_t size[NTAB], count[NTAB], largest = 0;
    int err = 0;
    for (int i = 0; i < NTAB; i++) {
        size[i] = be_get32(head + 4 * i);
        count[i] = size[i] / uint32_t(ESIZE[i]);
        if (size[i] % uint32_t(ESIZE[i]) != 0 || count[i] > MAXELEMS) {
            if (err == 0)
                err = seterr(E_VALUE, "com_objrcv");
            continue;
        }
        if (size[i] > largest)
            largest = size[i];
    }
    // 2. The scratch block and the record.
    uint8_t *scratch = nullptr;
    if (largest > 0 && !(scratch = static_cast<uint8_t *>(kvg_malloc(kvg_defpool(), largest))) && err == 0)
        err = -errlast();
    prg_obj *o = obj ? *obj : nullptr;
    bool made = false;
    if (!o && err == 0) {
        o = static_cast<prg_obj *>(kvg_malloc(pool, sizeof(prg_obj)));
        if (!o) {
            err = -errlast();
        } else {
            memset(static_cast<void *>(o), 0, sizeof *o);
            o->pool = pool;
            prg_init(o);
            made = true;
        }
    }
    // 3. Kind, entry node and name.
    uint8_t ke[4];
    char name[256];
    if ((r = com_rcv(ch, ke, 4)) >= 0)
        r = com_rcvstr(ch, name);
    if (r < 0) {
        err = r;
    } else if (err == 0) {
        o->kind = uint8_t(be_get16(ke));
        o->entry = be_get16(ke + 2);
        memcpy(o->name, name, strlen(name) + 1);
    }
    // 4. The tables; after an error the rest is read and dropped.  An empty
    //    table still gets its element 0, as a load from the file gives it.
    for (int i = 0; i < NTAB && r >= 0; i++) {
        bool bad = size[i] % uint32_t(ESIZE[i]) != 0 || count[i] > MAXELEMS;
        if (err != 0 || bad) {
            r = rfs_drop(ch, size[i]);
            continue;
        }
        if (size[i] == 0) {
            static const uint8_t zero[32] = {};
            int e = load_table(o, i, zero, packed_nodes(i) ? 5 : uint32_t(ESIZE[i]), 1);
            if (e < 0)
                err = e;
            continue;
        }
        if ((r = com_rcv(ch, scratch, int(size[i]))) < 0)
            break;
        int e = load_table(o, i, scratch, size[i], count[i]);
        if (e < 0)
            err = e;
    }
    if (r < 0)
        err = r;
    if (err == 0)
        err = obj_check(o, 1, 1, "com_objrcv");
    // 5. The scratch goes; a new record is handed back only on success.
    if (scratch)
        kvg_memfree(kvg_defpool(), scratch);
    if (err < 0) {
        if (made) {
            prg_clear(o);
            kvg_memfree(pool, o);
        }
        return err;
    }
    if (made)
        *obj = o;
    return 0;
}

int rfs_drop(int ch, uint32_t n)
{
    uint8_t scratch[4096];
    while (n > 0) {
        uint32_t piece = n > sizeof scratch ? uint32_t(sizeof scratch) : n;
        int r = com_rcv(ch, scratch, int(piece));
        if (r < 0)
            return r;
        n -= piece;
    }
    return 0;
}

// ---------------------------------------------------------------- archive headers

namespace {

// A length-byte string into b; returns the bytes written.
int put_lstr(uint8_t *b, const char *text, size_t max)
{
    size_t n = strnlen(text, max);
    b[0] = uint8_t(n);
    memcpy(b + 1, text, n);
    return int(n) + 1;
}

} // namespace

int com_infosend(int ch, const qtx_hdr *h)
{
    uint8_t b[14 + 4 + 3 * 256 + 8 + 48 + 12];
    int n = 0;
    const int16_t words[7] = {int16_t(h->nlines), h->version[0], h->version[1], h->version[2],
                              h->version[3],      h->format,     h->entry};
    for (int16_t w : words) {
        be_put16(b + n, uint16_t(w));
        n += 2;
    }
    for (uint8_t c : {h->kind, h->subkind}) {
        be_put16(b + n, uint16_t(int16_t(int8_t(c))));
        n += 2;
    }
    n += put_lstr(b + n, h->tag, 4);
    n += put_lstr(b + n, h->text, 255);
    n += put_lstr(b + n, h->name, 255);
    const uint32_t tail[] = {h->newer, h->older, h->a[0],         h->a[1],        h->a[2],       h->a[3],
                             h->a[4],  h->a[5],  h->a[6],         h->a[7],        h->a[8],       h->a[9],
                             h->a[10], h->a[11], h->a[QTX_OWNER], h->a[QTX_SIZE], h->a[QTX_TIME]};
    for (uint32_t v : tail) {
        be_put32(b + n, v);
        n += 4;
    }
    return com_snd(ch, b, n);
}

int rfs_objinfo(int ch, qtx_hdr *h)
{
    memset(h, 0, sizeof *h);
    uint8_t b[18];
    int r = com_rcv(ch, b, 18);
    if (r < 0)
        return r;
    h->nlines = be_get16(b);
    for (int k = 0; k < 4; k++)
        h->version[k] = int16_t(be_get16(b + 2 + 2 * k));
    h->format = int16_t(be_get16(b + 10));
    h->entry = int16_t(be_get16(b + 12));
    h->kind = uint8_t(be_get16(b + 14));
    h->subkind = uint8_t(be_get16(b + 16));
    char text[256];
    if ((r = com_rcvstr(ch, text)) < 0)
        return r;
    memcpy(h->tag, text, size_t(r > 4 ? 4 : r));
    if ((r = com_rcvstr(ch, h->text)) < 0 || (r = com_rcvstr(ch, h->name)) < 0)
        return r;
    uint8_t t[68];
    if ((r = com_rcv(ch, t, 68)) < 0)
        return r;
    h->newer = be_get32(t);
    h->older = be_get32(t + 4);
    for (int k = 0; k < QTX_ADDRS; k++)
        h->a[k] = be_get32(t + 8 + 4 * k);
    h->a[QTX_OWNER] = be_get32(t + 56);
    h->a[QTX_SIZE] = be_get32(t + 60);
    h->a[QTX_TIME] = be_get32(t + 64);
    return 0;
}
