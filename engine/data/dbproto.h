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
// code 10 on the same channel and reports through the error routine.
#pragma once
#include <cstdint>

#include "comm/drv.h"

struct val_rec;

constexpr int DBP_REQMAX = 1501; // request data built by the engine
constexpr int DBP_NKEYPART = 16; // parts of a key image

// Session codes and table codes.
enum dbp_scode : int {
    DS_CONNECT = 1,
    DS_OPEN,
    DS_BEGIN,
    DS_COMMIT,
    DS_ROLLBACK,
    DS_DROP,
    DS_EXISTS,
    DS_END,
    DS_CREATE,
    DS_ERRTEXT,
    DS_FREEPRC,
    DS_ALTER,
    DS_EXECSQL,
    DS_TRACE,
    DS_LOG,
    DS_SQLSTMT,
    DS_CALL
};
enum dbp_tcode : int {
    DT_READ = 1,
    DT_WRITE,
    DT_REWRITE,
    DT_DELETE,
    DT_LOCK,
    DT_UNLOCK,
    DT_UNIQID,
    DT_COUNT,
    DT_CLOSE,
    DT_10,
    DT_RESET,
    DT_DEFKEY,
    DT_SETFILT,
    DT_SETKEY,
    DT_LINK,
    DT_DROPKEY,
    DT_DROPFILT,
    DT_REWRSEL,
    DT_READKEY,
    DT_CRINDEX,
    DT_21,
    DT_SEQUENCE,
    DT_CRSEL,
    DT_DLSEL,
    DT_DROPIDX,
    DT_26,
    DT_UNLINK,
    DT_INSSEL,
    DT_DUPKEY,
    DT_30,
    DT_ALTERTAB,
    DT_COUNTW
};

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
// Create (code 9) and call (code 17): three strings, two bytes, three words,
// the size words of the object that follows the frame.
int dbp_create(dbp_req *q, int kind, int code, const char *path, const char *text, const char *caller,
               int nfld, int flag, const int words[3], const uint8_t sizes[2 * RQ_NTAB]);
int dbp_alter(dbp_req *q, int kind, int view, const char *oldp, const char *newp, const char *folder);
int dbp_trace(dbp_req *q, int kind, int code, const char *path); // codes 14, 15

// ---- table requests
// key null: mode 0..4, no key field; else the 500-byte key field.
int dbp_read(dbp_req *q, int kind, int hint, int index, int parts, int mode, const uint8_t *key, int link,
             const char *origin);
int dbp_readkey(dbp_req *q, int kind, int hint, int index, int parts, int mode, const uint8_t *lower,
                const uint8_t *upper, int link, int32_t rows, const char *origin);
// Table codes without arguments (2 to 11 but 10's long reply is read apart).
int dbp_tsimple(dbp_req *q, int kind, int code);
// Table codes of one byte (14 two bytes): 16, 17, 24, 27 (link number) ...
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
// Codes 25 and 29: two bytes and the size words.
int dbp_bbobj(dbp_req *q, int kind, int code, int a, int b, const uint8_t sizes[2 * RQ_NTAB]);
int dbp_26(dbp_req *q, int kind, const char *a, const char *b);
int dbp_long1(dbp_req *q, int kind, int code, int32_t v); // codes 28, 32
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

// ---- replies
// The status of the reply (see the top of this file): 0..0x7F, or minus
// the reported error.  kind: the driver kind to ask the error text of.
int dbp_status(int channel, int kind);
// Status and, when below 0x80, a long (codes 4, 7, 8, 10, 18, 28, 32).
int dbp_stlong(int channel, int kind, int32_t *value);
// Open reply: status and, on 0, the handle (returned).
int dbp_openrep(int channel, int kind);
// Read reply: the status; for 0..2 (unless status-only) the image into
// rec (reclen bytes) and the zero long; linked images follow (read them
// with dbp_image).
int dbp_readrep(int channel, int kind, int mode, uint8_t *rec, int reclen);
int dbp_image(int channel, uint8_t *rec, int reclen);
// Statement reply (code 16): status and, below 0x80, n words into out
// (at most max kept, the rest consumed); returns n.
int dbp_wordsrep(int channel, int kind, int16_t *out, int max);
// Key definition reply (code 12): status and, below 0x80, n bytes.
int dbp_bytesrep(int channel, int kind, uint8_t *out, int n);
// Error text reply (code 10): status and the length-byte text into buf
// (256 bytes).
int dbp_errtext(int channel, int kind, char *buf);
