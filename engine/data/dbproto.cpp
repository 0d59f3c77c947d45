// Database request protocol, engine side: request builders and reply readers.
#include "engine/data/dbproto.h"

#include <cstring>

#include "comm/chan.h"
#include "runtime/be.h"
#include "runtime/check.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/wstr.h"

// ---------------------------------------------------------------- writer

void dbp_begin(dbp_req *q, int kind, int code)
{
    // Only the length and the overflow mark are reset, so callers may pass a request straight from
    // the stack with its data bytes unset.
    q->len = 0;
    q->over = false;
    dbp_byte(q, kind);
    dbp_byte(q, code);
}

namespace {

// Reserves n bytes at the end of the request, or null when they do not fit. The overflow mark
// sticks: at length 1,500 a word is refused, and the byte after it is refused too although it
// would fit, so no request goes out with an argument missing in its middle.
uint8_t *room(dbp_req *q, int n)
{
    KVL_ASSERT(n >= 0 && q->len >= 0 && q->len <= DBP_REQMAX);
    if (q->over || q->len + n > DBP_REQMAX) {
        q->over = true;
        return nullptr;
    }
    uint8_t *p = q->data + q->len;
    q->len += n;
    return p;
}

} // namespace

// Sends the low eight bits alone: 300 goes out as 44. Builders whose count also sets how much data
// follows check its range first.
void dbp_byte(dbp_req *q, int v)
{
    if (uint8_t *p = room(q, 1))
        *p = uint8_t(v);
}

void dbp_word(dbp_req *q, int v)
{
    if (uint8_t *p = room(q, 2))
        be_put16(p, unsigned(v));
}

void dbp_long(dbp_req *q, int32_t v)
{
    if (uint8_t *p = room(q, 4))
        be_put32(p, uint32_t(v));
}

void dbp_bytes(dbp_req *q, const void *b, int n)
{
    if (uint8_t *p = room(q, n))
        std::memcpy(p, b, size_t(n));
}

// Appends a counted string; null counts as an empty text. The encoded length is known only after
// conversion, so this writes at the end of the data itself instead of reserving through room.
void dbp_str(dbp_req *q, const char *text)
{
    if (q->over)
        return;
    // com_u8str stops before the first character that does not fit, so the
    // character count always matches the bytes sent.
    int left = DBP_REQMAX - q->len;
    // Four bytes are the two length words that even an empty text needs. With exactly four left
    // the text is cut to nothing and no error is raised.
    if (left < 4) {
        q->over = true;
        return;
    }
    char t[RQ_STRMAX + 1]; // texts hold at most 255 characters
    size_t n = strnlen(text ? text : "", RQ_STRMAX);
    std::memcpy(t, text ? text : "", n);
    t[n] = 0;
    q->len += com_u8str(q->data + q->len, left, t);
}

// Null sends zeros of the same width, so the arguments that follow keep their places.
void dbp_sizes(dbp_req *q, const uint8_t sizes[2 * RQ_NTAB])
{
    static const uint8_t none[2 * RQ_NTAB] = {};
    dbp_bytes(q, sizes ? sizes : none, 2 * RQ_NTAB);
}

// The one place where an overflow becomes an error. A string that was merely cut does not count as
// one.
int dbp_end(dbp_req *q, const char *name) { return q->over ? seterr(E_BADARG, name) : q->len; }

// ---------------------------------------------------------------- session

int dbp_connect(dbp_req *q, int kind, int channel, int32_t qsvmem, const char *text)
{
    dbp_begin(q, kind, DS_CONNECT);
    dbp_byte(q, channel);
    dbp_long(q, qsvmem);
    dbp_str(q, text);
    return dbp_end(q, "dbp_connect");
}

int dbp_open(dbp_req *q, int kind, int flags, const char *name, const char *abbr, const char *loc, int nfld,
             int nidx, int32_t reclen)
{
    dbp_begin(q, kind, DS_OPEN);
    dbp_byte(q, flags);
    dbp_str(q, name);
    dbp_str(q, abbr);
    dbp_str(q, loc);
    // These two counts announce the field and index records that db_opentab writes after the
    // frame, so they must agree with what is sent there.
    dbp_word(q, nfld);
    dbp_byte(q, nidx);
    dbp_long(q, reclen);
    return dbp_end(q, "dbp_open");
}

int dbp_simple(dbp_req *q, int kind, int code)
{
    dbp_begin(q, kind, code);
    return dbp_end(q, "dbp_simple");
}

int dbp_droptab(dbp_req *q, int kind, int view, const char *path)
{
    dbp_begin(q, kind, DS_DROP);
    dbp_byte(q, view);
    dbp_str(q, path);
    return dbp_end(q, "dbp_droptab");
}

int dbp_exists(dbp_req *q, int kind, const char *path, const char *loc)
{
    dbp_begin(q, kind, DS_EXISTS);
    dbp_str(q, path);
    dbp_str(q, loc);
    return dbp_end(q, "dbp_exists");
}

// The fixed arguments come after the strings. Three texts of 255 two-byte characters would need 2
// + 3 * 514 = 1,544 bytes; the third is cut, the bytes after it no longer fit, and dbp_end reports
// the error instead of letting a shortened text through.
int dbp_create(dbp_req *q, int kind, int code, const char *path, const char *text, const char *caller,
               int nfld, int flag, const int words[3], const uint8_t sizes[2 * RQ_NTAB])
{
    dbp_begin(q, kind, code);
    dbp_str(q, path);
    dbp_str(q, text);
    dbp_str(q, caller);
    dbp_byte(q, nfld);
    dbp_byte(q, flag);
    for (int i = 0; i < 3; i++)
        dbp_word(q, words ? words[i] : 0);
    dbp_sizes(q, sizes);
    return dbp_end(q, "dbp_create");
}

int dbp_alter(dbp_req *q, int kind, int view, const char *oldp, const char *newp, const char *folder)
{
    dbp_begin(q, kind, DS_ALTER);
    dbp_byte(q, view);
    dbp_str(q, oldp);
    dbp_str(q, newp);
    dbp_str(q, folder);
    return dbp_end(q, "dbp_alter");
}

int dbp_trace(dbp_req *q, int kind, int code, const char *path)
{
    dbp_begin(q, kind, code);
    dbp_str(q, path);
    return dbp_end(q, "dbp_trace");
}

// ---------------------------------------------------------------- table

namespace {

// A length word, then either nothing or the whole buffer whatever the image's real length, so key
// must point to DRV_KEYMAX readable bytes.
void key_field(dbp_req *q, const uint8_t *key)
{
    dbp_word(q, key ? DRV_KEYMAX : 0);
    if (key)
        dbp_bytes(q, key, DRV_KEYMAX);
}

} // namespace

int dbp_read(dbp_req *q, int kind, int hint, int index, int parts, int mode, const uint8_t *key, int link,
             const char *origin)
{
    dbp_begin(q, kind, DT_READ);
    dbp_byte(q, hint);
    dbp_byte(q, index);
    dbp_byte(q, parts);
    dbp_word(q, mode);
    key_field(q, key);
    // A constant byte between the key field and the link; without it the link and the origin would
    // move up one place.
    dbp_byte(q, 0);
    dbp_byte(q, link);
    dbp_str(q, origin);
    return dbp_end(q, "dbp_read");
}

// With both bounds the arguments before the origin take 2 + 3 + 2 + 502 + 502 + 1 + 4 = 1,016
// bytes, leaving 485 for it. The origin stays last because it is the one piece that may be
// shortened without making a later argument fail.
int dbp_readkey(dbp_req *q, int kind, int hint, int index, int parts, int mode, const uint8_t *lower,
                const uint8_t *upper, int link, int32_t rows, const char *origin)
{
    dbp_begin(q, kind, DT_READKEY);
    dbp_byte(q, hint);
    dbp_byte(q, index);
    dbp_byte(q, parts);
    dbp_word(q, mode);
    key_field(q, lower);
    key_field(q, upper);
    dbp_byte(q, link);
    dbp_long(q, rows);
    dbp_str(q, origin);
    return dbp_end(q, "dbp_readkey");
}

// The data has the same form as dbp_simple's; the table is told by the handle the frame is sent
// with.
int dbp_tsimple(dbp_req *q, int kind, int code)
{
    dbp_begin(q, kind, code);
    return dbp_end(q, "dbp_tsimple");
}

int dbp_tbyte(dbp_req *q, int kind, int code, int b)
{
    dbp_begin(q, kind, code);
    dbp_byte(q, b);
    return dbp_end(q, "dbp_tbyte");
}

int dbp_setkey(dbp_req *q, int kind, int keyset, int link)
{
    dbp_begin(q, kind, DT_SETKEY);
    dbp_byte(q, keyset);
    dbp_byte(q, link);
    return dbp_end(q, "dbp_setkey");
}

int dbp_defkey(dbp_req *q, int kind, const uint8_t sizes[2 * RQ_NTAB], int n, int link, const uint8_t *nodes)
{
    // Checked before anything is built, since n is sent as one byte and is also the number of node
    // bytes copied.
    if (n < 0 || n > DRV_NIDX)
        return seterr(E_BADARG, "dbp_defkey");
    dbp_begin(q, kind, DT_DEFKEY);
    dbp_sizes(q, sizes);
    dbp_byte(q, n);
    dbp_byte(q, link);
    dbp_bytes(q, nodes, n);
    return dbp_end(q, "dbp_defkey");
}

int dbp_setfilt(dbp_req *q, int kind, const uint8_t sizes[2 * RQ_NTAB], int node, int link)
{
    // db_setfilt tests only the upper limit, with another error code; a negative node is caught
    // here.
    if (node < 0 || node > 0x7FFF)
        return seterr(E_BADARG, "dbp_setfilt");
    dbp_begin(q, kind, DT_SETFILT);
    dbp_sizes(q, sizes);
    dbp_word(q, node);
    dbp_byte(q, link);
    return dbp_end(q, "dbp_setfilt");
}

int dbp_link(dbp_req *q, int kind, int n, const uint8_t sizes[2 * RQ_NTAB], const uint8_t (*triples)[3])
{
    // The limit also bounds how many triples are read; db_link fills each one as table, index,
    // node.
    if (n < 0 || n > DRV_NLINK)
        return seterr(E_BADARG, "dbp_link");
    dbp_begin(q, kind, DT_LINK);
    dbp_byte(q, n);
    dbp_sizes(q, sizes);
    for (int i = 0; i < n; i++)
        dbp_bytes(q, triples[i], 3);
    return dbp_end(q, "dbp_link");
}

int dbp_rewrsel(dbp_req *q, int kind, int node, const uint8_t sizes[2 * RQ_NTAB])
{
    dbp_begin(q, kind, DT_REWRSEL);
    // One byte here, whereas dbp_altertab sends its node as a word.
    dbp_byte(q, node);
    dbp_sizes(q, sizes);
    return dbp_end(q, "dbp_rewrsel");
}

int dbp_crindex(dbp_req *q, int kind, int n, int value, int node, const int16_t *words,
                const uint8_t sizes[2 * RQ_NTAB])
{
    // words must hold n entries; it is not touched when n is 0.
    if (n < 0 || n > DRV_NIDX)
        return seterr(E_BADARG, "dbp_crindex");
    dbp_begin(q, kind, DT_CRINDEX);
    dbp_byte(q, n);
    dbp_byte(q, value);
    dbp_word(q, node);
    for (int i = 0; i < n; i++)
        dbp_word(q, words[i]);
    dbp_sizes(q, sizes);
    return dbp_end(q, "dbp_crindex");
}

int dbp_sequence(dbp_req *q, int kind, const char *folder, int32_t start)
{
    dbp_begin(q, kind, DT_SEQUENCE);
    dbp_str(q, folder);
    dbp_long(q, start);
    dbp_long(q, 0);
    return dbp_end(q, "dbp_sequence");
}

int dbp_crsel(dbp_req *q, int kind, const uint8_t sizes[2 * RQ_NTAB], int node, int every, int link)
{
    dbp_begin(q, kind, DT_CRSEL);
    dbp_sizes(q, sizes);
    dbp_byte(q, node);
    // Any nonzero value gives the same byte, so the 0x80 that db_crsel passes and a plain 1 are
    // equal.
    dbp_byte(q, every ? 0x80 : 0);
    dbp_byte(q, link);
    return dbp_end(q, "dbp_crsel");
}

int dbp_bbobj(dbp_req *q, int kind, int code, int a, int b, const uint8_t sizes[2 * RQ_NTAB])
{
    dbp_begin(q, kind, code);
    dbp_byte(q, a);
    dbp_byte(q, b);
    dbp_sizes(q, sizes);
    return dbp_end(q, "dbp_bbobj");
}

int dbp_26(dbp_req *q, int kind, const char *a, const char *b)
{
    dbp_begin(q, kind, DT_26);
    dbp_str(q, a);
    dbp_str(q, b);
    return dbp_end(q, "dbp_26");
}

int dbp_long1(dbp_req *q, int kind, int code, int32_t v)
{
    dbp_begin(q, kind, code);
    dbp_long(q, v);
    return dbp_end(q, "dbp_long1");
}

int dbp_30(dbp_req *q, int kind, int b, int32_t x, int32_t y)
{
    dbp_begin(q, kind, DT_30);
    dbp_byte(q, b);
    dbp_long(q, x);
    dbp_long(q, y);
    return dbp_end(q, "dbp_30");
}

int dbp_altertab(dbp_req *q, int kind, int node, const uint8_t sizes[2 * RQ_NTAB])
{
    dbp_begin(q, kind, DT_ALTERTAB);
    dbp_word(q, node);
    dbp_sizes(q, sizes);
    return dbp_end(q, "dbp_altertab");
}

// ---------------------------------------------------------------- pieces

int dbp_textlist(uint8_t *out, int size, const char *const *texts, int n)
{
    if (n < 0 || n > 0xFFFF || size < 2)
        return seterr(E_BADARG, "dbp_textlist");
    be_put16(out, unsigned(n));
    int pos = 2;
    for (int i = 0; i < n; i++) {
        // A text holds at most 255 characters; a list is never cut.
        char t[RQ_STRMAX + 1];
        int want = int(strnlen(texts[i] ? texts[i] : "", RQ_STRMAX));
        std::memcpy(t, texts[i] ? texts[i] : "", size_t(want));
        t[want] = 0;
        int w = com_u8str(out + pos, size - pos, t);
        // The character count just written is compared with the one wanted to detect a cut. With
        // 14 bytes of room, "abc" ends at 9 and leaves 5, so "de" would become "d": count 1
        // against 2, and the whole list is refused.
        if (w < 4 || be_get16(out + pos + 2) != want)
            return seterr(E_BADARG, "dbp_textlist");
        pos += w;
    }
    return pos;
}

int dbp_keyimg(uint8_t out[DRV_KEYMAX], val_rec *const *parts, int n)
{
    if (n < 0 || n > DBP_NKEYPART)
        return seterr(E_BADARG, "dbp_keyimg");
    // key_field sends the full buffer, so the bytes after the image must be defined.
    std::memset(out, 0, DRV_KEYMAX);
    out[0] = uint8_t(n);
    int pos = 1;
    for (int i = 0; i < n; i++) {
        int w = pk_val(out + pos, DRV_KEYMAX - pos, parts[i], 0);
        if (w <= 0) {
            // A failed part leaves no half-built image behind. A negative result is passed on as
            // it is; 0 becomes the builder's own error.
            std::memset(out, 0, DRV_KEYMAX);
            return w < 0 ? w : seterr(E_BADARG, "dbp_keyimg");
        }
        pos += w;
    }
    return pos;
}

// Part count, kind byte, length parameter, then the number big-endian: row 258 ends in 0, 0, 1, 2,
// and the image is 1 + 1 + 1 + 4 = 7 bytes long.
int dbp_rowkey(uint8_t out[DRV_KEYMAX], int32_t r)
{
    std::memset(out, 0, DRV_KEYMAX);
    out[0] = 1;
    out[1] = pk_kindbyte(K_INT);
    out[2] = 4;
    be_put32(out + 3, uint32_t(r));
    return 7;
}

// Looks at the first part only. A stored row number 0 cannot be told from an open bound.
int32_t dbp_keyrow(const uint8_t *key)
{
    if (!key || key[0] < 1 || key[1] != pk_kindbyte(K_INT))
        return 0;
    return int32_t(be_get32(key + 3));
}

// ---------------------------------------------------------------- replies

int dbp_status(int channel, int kind)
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
    // The text is read with com_rcvst and not through this function, so a failing text request
    // cannot start another one. Whatever happens here, the first error is still reported, if need
    // be with an empty text.
    if (com_send(channel, 0, req, 2) >= 0 && com_rcvst(channel, &st2) >= 0 && st2 < 0x80) {
        if (com_rcvstr(channel, text) < 0)
            text[0] = 0;
    }
    // Status 230, for example, is error 26.
    return seterr(256 - st, text);
}

int dbp_stlong(int channel, int kind, int32_t *value)
{
    int st = dbp_status(channel, kind);
    if (st < 0)
        return st;
    // The long follows every status below 0x80, not just 0, and has to be consumed to keep the
    // channel in step. On failure *value is left alone.
    uint8_t b[4];
    int r = com_rcv(channel, b, 4);
    if (r < 0)
        return r;
    *value = int32_t(be_get32(b));
    return st;
}

int dbp_openrep(int channel, int kind)
{
    int st = dbp_status(channel, kind);
    // A handle follows status 0 alone, so any other status below 0x80 is turned into an error.
    if (st != 0)
        return st < 0 ? st : seterr(E_BADARG, "dbp_openrep");
    uint8_t h = 0;
    int r = com_rcv(channel, &h, 1);
    return r < 0 ? r : h;
}

// Linked images carry no status of their own; they must be read right after dbp_readrep, in the
// order of the link's list.
int dbp_image(int channel, uint8_t *rec, int reclen) { return com_rcv(channel, rec, reclen); }

int dbp_readrep(int channel, int kind, int mode, uint8_t *rec, int reclen)
{
    int st = dbp_status(channel, kind);
    // No image follows in these cases, and waiting for one would take bytes of a later reply.
    if (st < 0 || st > RS_NOTEQ || (mode & RD_STATUS))
        return st;
    // The image and the word after it in one read when they are small.
    uint8_t both[1024];
    // Holds for records of up to 1,020 bytes. The four bytes after the image are dropped but must
    // be read, or they would be taken for the start of what comes next. If this receive fails, rec
    // is unchanged.
    if (reclen >= 0 && size_t(reclen) + 4 <= sizeof both) {
        int r = com_rcv(channel, both, reclen + 4);
        if (r < 0)
            return r;
        if (reclen > 0)
            std::memcpy(rec, both, size_t(reclen));
        return st;
    }
    int r = com_rcv(channel, rec, reclen);
    uint8_t zero[4];
    if (r >= 0)
        r = com_rcv(channel, zero, 4);
    return r < 0 ? r : st;
}

int dbp_wordsrep(int channel, int kind, int16_t *out, int max)
{
    int st = dbp_status(channel, kind);
    if (st < 0)
        return st;
    uint8_t b[2];
    int r = com_rcv(channel, b, 2);
    if (r < 0)
        return r;
    int n = be_get16(b);
    // Words beyond max are still received so that the channel stays in step: with 5 words and max
    // 3, three are stored and 5 is returned. Callers must limit their copy themselves, as
    // db_sqlstmt does.
    for (int i = 0; i < n; i++) {
        if ((r = com_rcv(channel, b, 2)) < 0)
            return r;
        if (i < max)
            out[i] = int16_t(be_get16(b));
    }
    return n;
}

// The reply does not tell its length; n must be the number of keys asked for, as in db_defkey.
int dbp_bytesrep(int channel, int kind, uint8_t *out, int n)
{
    int st = dbp_status(channel, kind);
    if (st < 0)
        return st;
    int r = com_rcv(channel, out, n);
    return r < 0 ? r : st;
}

int dbp_errtext(int channel, int kind, char *buf)
{
    // Emptied before anything can fail, so an early return leaves a valid string.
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
