// Database request protocol, engine side: request builders and reply readers.
#include "engine/data/dbreq.h"

#include <cstring>

#include "comm/chan.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/wstr.h"

// ---------------------------------------------------------------- writer

void db_begin(db_req *q, int kind, int code)
{
    q->len = 0;
    q->over = false;
    db_byte(q, kind);
    db_byte(q, code);
}

namespace {

uint8_t *room(db_req *q, int n)
{
    if (q->over || q->len + n > DB_REQMAX) {
        q->over = true;
        return nullptr;
    }
    uint8_t *p = q->data + q->len;
    q->len += n;
    return p;
}

} // namespace

void db_byte(db_req *q, int v)
{
    if (uint8_t *p = room(q, 1))
        *p = uint8_t(v);
}

void db_word(db_req *q, int v)
{
    if (uint8_t *p = room(q, 2))
        be_put16(p, unsigned(v));
}

void db_long(db_req *q, int32_t v)
{
    if (uint8_t *p = room(q, 4))
        be_put32(p, uint32_t(v));
}

void db_bytes(db_req *q, const void *b, int n)
{
    if (uint8_t *p = room(q, n))
        std::memcpy(p, b, size_t(n));
}

void db_str(db_req *q, const char *text)
{
    if (q->over)
        return;
    // com_u8str stops before the first character that does not fit, so the
    // character count always matches the bytes sent.
    int left = DB_REQMAX - q->len;
    if (left < 4) {
        q->over = true;
        return;
    }
    char t[RQ_STRMAX + 1];                   // texts hold at most 255 characters
    size_t n = strnlen(text ? text : "", RQ_STRMAX);
    std::memcpy(t, text ? text : "", n);
    t[n] = 0;
    q->len += com_u8str(q->data + q->len, left, t);
}

void db_sizes(db_req *q, const uint8_t sizes[2 * RQ_NTAB])
{
    static const uint8_t none[2 * RQ_NTAB] = {};
    db_bytes(q, sizes ? sizes : none, 2 * RQ_NTAB);
}

int db_end(db_req *q, const char *name) { return q->over ? seterr(E_BADARG, name) : q->len; }

// ---------------------------------------------------------------- session

int db_connect(db_req *q, int kind, int channel, int32_t qsvmem, const char *text)
{
    db_begin(q, kind, DS_CONNECT);
    db_byte(q, channel);
    db_long(q, qsvmem);
    db_str(q, text);
    return db_end(q, "db_connect");
}

int db_open(db_req *q, int kind, int flags, const char *name, const char *abbr,
            const char *loc, int nfld, int nidx, int32_t reclen)
{
    db_begin(q, kind, DS_OPEN);
    db_byte(q, flags);
    db_str(q, name);
    db_str(q, abbr);
    db_str(q, loc);
    db_word(q, nfld);
    db_byte(q, nidx);
    db_long(q, reclen);
    return db_end(q, "db_open");
}

int db_simple(db_req *q, int kind, int code)
{
    db_begin(q, kind, code);
    return db_end(q, "db_simple");
}

int db_droptab(db_req *q, int kind, int view, const char *path)
{
    db_begin(q, kind, DS_DROP);
    db_byte(q, view);
    db_str(q, path);
    return db_end(q, "db_droptab");
}

int db_exists(db_req *q, int kind, const char *path, const char *loc)
{
    db_begin(q, kind, DS_EXISTS);
    db_str(q, path);
    db_str(q, loc);
    return db_end(q, "db_exists");
}

int db_create(db_req *q, int kind, int code, const char *path, const char *text,
              const char *caller, int nfld, int flag, const int words[3],
              const uint8_t sizes[2 * RQ_NTAB])
{
    db_begin(q, kind, code);
    db_str(q, path);
    db_str(q, text);
    db_str(q, caller);
    db_byte(q, nfld);
    db_byte(q, flag);
    for (int i = 0; i < 3; i++)
        db_word(q, words ? words[i] : 0);
    db_sizes(q, sizes);
    return db_end(q, "db_create");
}

int db_alter(db_req *q, int kind, int view, const char *oldp, const char *newp,
             const char *folder)
{
    db_begin(q, kind, DS_ALTER);
    db_byte(q, view);
    db_str(q, oldp);
    db_str(q, newp);
    db_str(q, folder);
    return db_end(q, "db_alter");
}

int db_trace(db_req *q, int kind, int code, const char *path)
{
    db_begin(q, kind, code);
    db_str(q, path);
    return db_end(q, "db_trace");
}

// ---------------------------------------------------------------- table

namespace {

void key_field(db_req *q, const uint8_t *key)
{
    db_word(q, key ? DRV_KEYMAX : 0);
    if (key)
        db_bytes(q, key, DRV_KEYMAX);
}

} // namespace

int db_read(db_req *q, int kind, int hint, int index, int parts, int mode,
            const uint8_t *key, int link, const char *origin)
{
    db_begin(q, kind, DT_READ);
    db_byte(q, hint);
    db_byte(q, index);
    db_byte(q, parts);
    db_word(q, mode);
    key_field(q, key);
    db_byte(q, 0);
    db_byte(q, link);
    db_str(q, origin);
    return db_end(q, "db_read");
}

int db_readkey(db_req *q, int kind, int hint, int index, int parts, int mode,
               const uint8_t *lower, const uint8_t *upper, int link, int32_t rows,
               const char *origin)
{
    db_begin(q, kind, DT_READKEY);
    db_byte(q, hint);
    db_byte(q, index);
    db_byte(q, parts);
    db_word(q, mode);
    key_field(q, lower);
    key_field(q, upper);
    db_byte(q, link);
    db_long(q, rows);
    db_str(q, origin);
    return db_end(q, "db_readkey");
}

int db_tsimple(db_req *q, int kind, int code)
{
    db_begin(q, kind, code);
    return db_end(q, "db_tsimple");
}

int db_tbyte(db_req *q, int kind, int code, int b)
{
    db_begin(q, kind, code);
    db_byte(q, b);
    return db_end(q, "db_tbyte");
}

int db_setkey(db_req *q, int kind, int keyset, int link)
{
    db_begin(q, kind, DT_SETKEY);
    db_byte(q, keyset);
    db_byte(q, link);
    return db_end(q, "db_setkey");
}

int db_defkey(db_req *q, int kind, const uint8_t sizes[2 * RQ_NTAB], int n, int link,
              const uint8_t *nodes)
{
    if (n < 0 || n > DRV_NIDX)
        return seterr(E_BADARG, "db_defkey");
    db_begin(q, kind, DT_DEFKEY);
    db_sizes(q, sizes);
    db_byte(q, n);
    db_byte(q, link);
    db_bytes(q, nodes, n);
    return db_end(q, "db_defkey");
}

int db_setfilt(db_req *q, int kind, const uint8_t sizes[2 * RQ_NTAB], int node, int link)
{
    if (node < 0 || node > 0x7FFF)
        return seterr(E_BADARG, "db_setfilt");
    db_begin(q, kind, DT_SETFILT);
    db_sizes(q, sizes);
    db_word(q, node);
    db_byte(q, link);
    return db_end(q, "db_setfilt");
}

int db_link(db_req *q, int kind, int n, const uint8_t sizes[2 * RQ_NTAB],
            const uint8_t (*triples)[3])
{
    if (n < 0 || n > DRV_NLINK)
        return seterr(E_BADARG, "db_link");
    db_begin(q, kind, DT_LINK);
    db_byte(q, n);
    db_sizes(q, sizes);
    for (int i = 0; i < n; i++)
        db_bytes(q, triples[i], 3);
    return db_end(q, "db_link");
}

int db_rewrsel(db_req *q, int kind, int node, const uint8_t sizes[2 * RQ_NTAB])
{
    db_begin(q, kind, DT_REWRSEL);
    db_byte(q, node);
    db_sizes(q, sizes);
    return db_end(q, "db_rewrsel");
}

int db_crindex(db_req *q, int kind, int n, int value, int node, const int16_t *words,
               const uint8_t sizes[2 * RQ_NTAB])
{
    if (n < 0 || n > DRV_NIDX)
        return seterr(E_BADARG, "db_crindex");
    db_begin(q, kind, DT_CRINDEX);
    db_byte(q, n);
    db_byte(q, value);
    db_word(q, node);
    for (int i = 0; i < n; i++)
        db_word(q, words[i]);
    db_sizes(q, sizes);
    return db_end(q, "db_crindex");
}

int db_sequence(db_req *q, int kind, const char *folder, int32_t start)
{
    db_begin(q, kind, DT_SEQUENCE);
    db_str(q, folder);
    db_long(q, start);
    db_long(q, 0);
    return db_end(q, "db_sequence");
}

int db_crsel(db_req *q, int kind, const uint8_t sizes[2 * RQ_NTAB], int node, int every,
             int link)
{
    db_begin(q, kind, DT_CRSEL);
    db_sizes(q, sizes);
    db_byte(q, node);
    db_byte(q, every ? 0x80 : 0);
    db_byte(q, link);
    return db_end(q, "db_crsel");
}

int db_bbobj(db_req *q, int kind, int code, int a, int b, const uint8_t sizes[2 * RQ_NTAB])
{
    db_begin(q, kind, code);
    db_byte(q, a);
    db_byte(q, b);
    db_sizes(q, sizes);
    return db_end(q, "db_bbobj");
}

int db_26(db_req *q, int kind, const char *a, const char *b)
{
    db_begin(q, kind, DT_26);
    db_str(q, a);
    db_str(q, b);
    return db_end(q, "db_26");
}

int db_long1(db_req *q, int kind, int code, int32_t v)
{
    db_begin(q, kind, code);
    db_long(q, v);
    return db_end(q, "db_long1");
}

int db_30(db_req *q, int kind, int b, int32_t x, int32_t y)
{
    db_begin(q, kind, DT_30);
    db_byte(q, b);
    db_long(q, x);
    db_long(q, y);
    return db_end(q, "db_30");
}

int db_altertab(db_req *q, int kind, int node, const uint8_t sizes[2 * RQ_NTAB])
{
    db_begin(q, kind, DT_ALTERTAB);
    db_word(q, node);
    db_sizes(q, sizes);
    return db_end(q, "db_altertab");
}

// ---------------------------------------------------------------- pieces

int db_textlist(uint8_t *out, int size, const char *const *texts, int n)
{
    if (n < 0 || n > 0xFFFF || size < 2)
        return seterr(E_BADARG, "db_textlist");
    be_put16(out, unsigned(n));
    int pos = 2;
    for (int i = 0; i < n; i++) {
        // A text holds at most 255 characters; a list is never cut.
        char t[RQ_STRMAX + 1];
        int want = int(strnlen(texts[i] ? texts[i] : "", RQ_STRMAX));
        std::memcpy(t, texts[i] ? texts[i] : "", size_t(want));
        t[want] = 0;
        int w = com_u8str(out + pos, size - pos, t);
        if (w < 4 || be_get16(out + pos + 2) != want)
            return seterr(E_BADARG, "db_textlist");
        pos += w;
    }
    return pos;
}

int db_keyimg(uint8_t out[DRV_KEYMAX], val_rec *const *parts, int n)
{
    if (n < 0 || n > DB_NKEYPART)
        return seterr(E_BADARG, "db_keyimg");
    std::memset(out, 0, DRV_KEYMAX);
    out[0] = uint8_t(n);
    int pos = 1;
    for (int i = 0; i < n; i++) {
        int w = pk_val(out + pos, DRV_KEYMAX - pos, parts[i], 0);
        if (w <= 0) {
            std::memset(out, 0, DRV_KEYMAX);
            return w < 0 ? w : seterr(E_BADARG, "db_keyimg");
        }
        pos += w;
    }
    return pos;
}

int db_rowkey(uint8_t out[DRV_KEYMAX], int32_t r)
{
    std::memset(out, 0, DRV_KEYMAX);
    out[0] = 1;
    out[1] = uint8_t(K_INT - 256);
    out[2] = 4;
    be_put32(out + 3, uint32_t(r));
    return 7;
}

// ---------------------------------------------------------------- replies

int db_status(int channel, int kind)
{
    uint8_t st = 0;
    int r = com_rcvst(channel, &st);
    if (r < 0)
        return r;
    if (st < 0x80)
        return st;
    char text[256] = {};
    uint8_t req[2] = {uint8_t(kind), uint8_t(DS_ERRTEXT)};
    uint8_t st2 = 0xFF;
    if (com_send(channel, 0, req, 2) >= 0 && com_rcvst(channel, &st2) >= 0 && st2 < 0x80) {
        if (com_rcvstr(channel, text) < 0)
            text[0] = 0;
    }
    return seterr(256 - st, text);
}

int db_stlong(int channel, int kind, int32_t *value)
{
    int st = db_status(channel, kind);
    if (st < 0)
        return st;
    uint8_t b[4];
    int r = com_rcv(channel, b, 4);
    if (r < 0)
        return r;
    *value = int32_t(be_get32(b));
    return st;
}

int db_openrep(int channel, int kind)
{
    int st = db_status(channel, kind);
    if (st != 0)
        return st < 0 ? st : seterr(E_BADARG, "db_openrep");
    uint8_t h = 0;
    int r = com_rcv(channel, &h, 1);
    return r < 0 ? r : h;
}

int db_image(int channel, uint8_t *rec, int reclen)
{
    return com_rcv(channel, rec, reclen);
}

int db_readrep(int channel, int kind, int mode, uint8_t *rec, int reclen)
{
    int st = db_status(channel, kind);
    if (st < 0 || st > RS_NOTEQ || (mode & RD_STATUS))
        return st;
    int r = com_rcv(channel, rec, reclen);
    uint8_t zero[4];
    if (r >= 0)
        r = com_rcv(channel, zero, 4);
    return r < 0 ? r : st;
}

int db_wordsrep(int channel, int kind, int16_t *out, int max)
{
    int st = db_status(channel, kind);
    if (st < 0)
        return st;
    uint8_t b[2];
    int r = com_rcv(channel, b, 2);
    if (r < 0)
        return r;
    int n = be_get16(b);
    for (int i = 0; i < n; i++) {
        if ((r = com_rcv(channel, b, 2)) < 0)
            return r;
        if (i < max)
            out[i] = int16_t(be_get16(b));
    }
    return n;
}

int db_bytesrep(int channel, int kind, uint8_t *out, int n)
{
    int st = db_status(channel, kind);
    if (st < 0)
        return st;
    int r = com_rcv(channel, out, n);
    return r < 0 ? r : st;
}

int db_errtext(int channel, int kind, char *buf)
{
    buf[0] = 0;
    uint8_t st = 0;
    int r = com_rcvst(channel, &st);
    if (r < 0)
        return r;
    if (st >= 0x80)
        return seterr(256 - st, "");
    r = com_rcvstr(channel, buf);
    return r < 0 ? r : st;
}
