// The database request protocol, engine side: the request data of every
// session and table code (built into a dbp_req of at most 1,501 bytes), the
// pieces written after a frame (field and index records, text lists, key
// images) and the readers of the replies.
//
// A request is sent as one frame: handle 0 for session codes, the table's
// server handle for table codes; data = driver kind, code, arguments (all
// numbers big-endian).  Counted strings (BE16 byte length + 2, BE16
// character count, UTF-8) are cut, on a character boundary, to what is left
// of the 1,501 bytes; a fixed-size argument that does not fit is error 26
// named by the builder.  Builders return the data length or the error.
//
// Replies begin with a status byte: below 0x80 the operation's result, else
// error 256 - status, whose text dbp_status fetches at once with session
// DS_ERRTEXT on the same channel and reports through the error routine.
#pragma once
#include <cstdint>

#include "comm/drv.h"

struct val_rec;

constexpr int DBP_REQMAX = 1501; // request data built by the engine
constexpr int DBP_NKEYPART = 16; // parts of a key image

// The session and table codes (DS_*, DT_*) come with comm/drv.h, from
// comm/dbproto.def.

struct dbp_req {
    uint8_t data[DBP_REQMAX];
    int len;
    bool over; // a fixed-size argument did not fit
};

// ---- writer
void dbp_begin(dbp_req *q, int kind, int code);
void dbp_byte(dbp_req *q, int v);
void dbp_word(dbp_req *q, int v);
void dbp_long(dbp_req *q, int32_t v);
void dbp_bytes(dbp_req *q, const void *b, int n);
void dbp_str(dbp_req *q, const char *utf8_or_8bit); // 8-bit text, sent as UTF-8
void dbp_sizes(dbp_req *q, const uint8_t sizes[2 * RQ_NTAB]);
// The data length, or error 26 named name when something did not fit.
int dbp_end(dbp_req *q, const char *name);

// ---- session requests
int dbp_connect(dbp_req *q, int kind, int channel, int32_t qsvmem, const char *text);
int dbp_open(dbp_req *q, int kind, int flags, const char *name, const char *abbr, const char *loc, int nfld,
             int nidx, int32_t reclen);
// Codes without arguments: begin, commit, rollback, end, error text, free
// processes, run SQL and SQL statement (their text lists follow the frame).
int dbp_simple(dbp_req *q, int kind, int code);
int dbp_droptab(dbp_req *q, int kind, int view, const char *path);
int dbp_exists(dbp_req *q, int kind, const char *path, const char *loc);
// DS_CREATE and DS_CALL: three strings, two bytes, three words,
// the size words of the object that follows the frame.
int dbp_create(dbp_req *q, int kind, int code, const char *path, const char *text, const char *caller,
               int nfld, int flag, const int words[3], const uint8_t sizes[2 * RQ_NTAB]);
int dbp_alter(dbp_req *q, int kind, int view, const char *oldp, const char *newp, const char *folder);
int dbp_trace(dbp_req *q, int kind, int code, const char *path); // DS_TRACE, DS_LOG

// ---- table requests
// key null: mode 0..4, no key field; else the 500-byte key field.
int dbp_read(dbp_req *q, int kind, int hint, int index, int parts, int mode, const uint8_t *key, int link,
             const char *origin);
int dbp_readkey(dbp_req *q, int kind, int hint, int index, int parts, int mode, const uint8_t *lower,
                const uint8_t *upper, int link, int32_t rows, const char *origin);
// Table codes without arguments (DT_WRITE to DT_RESET; DT_10's long reply
// is read apart).
int dbp_tsimple(dbp_req *q, int kind, int code);
// Table codes of one byte (DT_SETKEY two bytes): DT_DROPKEY, DT_DROPFILT,
// DT_DLSEL, DT_UNLINK (link number) ...
int dbp_tbyte(dbp_req *q, int kind, int code, int b);
int dbp_setkey(dbp_req *q, int kind, int keyset, int link);
int dbp_defkey(dbp_req *q, int kind, const uint8_t sizes[2 * RQ_NTAB], int n, int link, const uint8_t *nodes);
int dbp_setfilt(dbp_req *q, int kind, const uint8_t sizes[2 * RQ_NTAB], int node, int link);
int dbp_link(dbp_req *q, int kind, int n, const uint8_t sizes[2 * RQ_NTAB], const uint8_t (*triples)[3]);
int dbp_rewrsel(dbp_req *q, int kind, int node, const uint8_t sizes[2 * RQ_NTAB]);
int dbp_crindex(dbp_req *q, int kind, int n, int value, int node, const int16_t *words,
                const uint8_t sizes[2 * RQ_NTAB]);
int dbp_sequence(dbp_req *q, int kind, const char *folder, int32_t start);
int dbp_crsel(dbp_req *q, int kind, const uint8_t sizes[2 * RQ_NTAB], int node, int every, int link);
// DT_DROPIDX and DT_DUPKEY: two bytes and the size words.
int dbp_bbobj(dbp_req *q, int kind, int code, int a, int b, const uint8_t sizes[2 * RQ_NTAB]);
int dbp_26(dbp_req *q, int kind, const char *a, const char *b);
int dbp_long1(dbp_req *q, int kind, int code, int32_t v); // DT_INSSEL, DT_COUNTW
int dbp_30(dbp_req *q, int kind, int b, int32_t x, int32_t y);
int dbp_altertab(dbp_req *q, int kind, int node, const uint8_t sizes[2 * RQ_NTAB]);

// ---- pieces after the frame
// A text list: BE16 count, then the counted strings; returns the bytes
// written into out (room bytes), or error 26 when it does not fit.
int dbp_textlist(uint8_t *out, int room, const char *const *texts, int n);
// Key image from values: part count, then each part packed (growable and
// 16-bit texts as kind 378 with their length in characters, dates with
// parameter 3, decimals with 17, other kinds their stored size).  out: 500
// bytes, zero-filled after the image.  Length, or error 26 "dbp_keyimg"
// beyond 16 parts or 500 bytes.
int dbp_keyimg(uint8_t out[DRV_KEYMAX], val_rec *const *parts, int n);
// The key image of row number r (index 0).
int dbp_rowkey(uint8_t out[DRV_KEYMAX], int32_t r);
// The row number such an image names (one integer part), 0 for none (an
// open bound of a range).
int32_t dbp_keyrow(const uint8_t *key);

// ---- replies
// The status of the reply (see the top of this file): 0..0x7F, or minus
// the reported error.  kind: the driver kind to ask the error text of.
int dbp_status(int channel, int kind);
// Status and, when below 0x80, a long (DT_DELETE, DT_UNIQID, DT_COUNT,
// DT_10, DT_REWRSEL, DT_INSSEL, DT_COUNTW).
int dbp_stlong(int channel, int kind, int32_t *value);
// Open reply: status and, on 0, the handle (returned).
int dbp_openrep(int channel, int kind);
// Read reply: the status; for 0..2 (unless status-only) the image into
// rec (reclen bytes) and the zero long; linked images follow (read them
// with dbp_image).
int dbp_readrep(int channel, int kind, int mode, uint8_t *rec, int reclen);
int dbp_image(int channel, uint8_t *rec, int reclen);
// Statement reply (DS_SQLSTMT): status and, below 0x80, n words into out
// (at most max kept, the rest consumed); returns n.
int dbp_wordsrep(int channel, int kind, int16_t *out, int max);
// Key definition reply (DT_DEFKEY): status and, below 0x80, n bytes.
int dbp_bytesrep(int channel, int kind, uint8_t *out, int n);
// Error text reply (DS_ERRTEXT): status and the length-byte text into buf
// (256 bytes).
int dbp_errtext(int channel, int kind, char *buf);
