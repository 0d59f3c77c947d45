// Directory request protocol: the requests the engine sends to the directory
// server program qsvldap and the replies it reads back, plus the checks and
// layouts both sides share (field descriptors, result buffer elements).
//
// Every request is one frame on handle 0 whose data begins with the request
// code; some are followed on the same channel by raw data written after the
// frame.  Integers are big-endian.  A wide text travels as its characters in
// big-endian 16-bit form followed by one 16-bit zero (2 n + 2 bytes); its
// character count n travels in the frame.  Every reply begins with a status
// byte: below 0x80 the result, 0x80 or more error 256 - status, whose text
// is then fetched with request 5.
//
//   code  frame data after the code               raw data after the frame
//   1     BE32 port, mode byte, six BE16 counts:  the six wide texts
//         host, user, password, TLS 1, 2, 3
//         -> status = server connection number 1..8
//   2     BE32 connection, scope byte, BE16 n,    n field descriptors (36
//         BE16 name block size, BE16 result       bytes each, comm/drv.h
//         buffer size, n BE16 name lengths,       fld_put), the name block,
//         BE16 base count, BE16 filter count,     base and filter as wide
//         BE32 size limit, BE32 time limit (s)    texts
//         -> status 0 (an entry) or 5 (none), each followed by the buffer
//   3     BE32 connection                         -
//         -> status 0 and the buffer, or 5 alone
//   4     BE32 connection                         -    -> status 0
//   5     -                                       -    -> status 0, then a
//         length byte and the text (at most 255 bytes)
//
// Mode byte of request 1: bits 0-2 the bind (0 anonymous, 1 simple bind with
// user and password; anything else is refused by the server), bit 3 TLS.
// Name block: the attribute names in UTF-8, upper case (ASCII letters), each
// followed by a zero byte; the name lengths do not count the zero bytes.
//
// Result buffer: the areas of the attributes one after the other; an area
// holds dimension elements of the record size of its kind (ldc_elsize):
//   378  2 L + 2 bytes: big-endian 16-bit characters and a zero character
//   380  1024 << class bytes: BE32 byte length, the raw bytes
//   381  1024 << class bytes: BE32 byte length, big-endian 16-bit characters
#pragma once
#include <cstdint>

#include "comm/drv.h"
#include "runtime/mem.h"

struct val_rec;

constexpr int LDC_NCONN = 8;       // server connections 1..8
constexpr int LDC_BUFMAX = 0xFFFF; // result buffer (16-bit size)

enum ldc_req : int { LDC_CONNECT = 1, LDC_SEARCH = 2, LDC_NEXT = 3, LDC_CLOSE = 4, LDC_LASTERR = 5 };
enum : int { LDC_BIND_ANON = 0, LDC_BIND_SIMPLE = 1, LDC_BIND_USER = 2, LDC_BIND_MASK = 7, LDC_TLS = 8 };
enum ldc_scope : int { LDC_BASE = 0, LDC_ONELEVEL = 1, LDC_SUBTREE = 2 };
enum : int { LDC_FOUND = 0, LDC_NONE = 5 };
constexpr int LDC_LIMITMAX = 268435455; // largest size or time limit
constexpr int LDC_ERRDIR = 93;          // directory errors ("no filter", library texts)

// Record size of one element of kind 378 (p characters), 380 or 381 (size
// class p); 0 for any other kind or an impossible parameter.
int ldc_elsize(int kind, int p);

// The check the server makes on a search's descriptors before anything is
// searched: a known kind, a dimension of 0 or more, and offset + dimension x
// element size inside the result buffer of size bytes.  0, or error 26
// "ldapsft" naming nothing else.
int ldc_check(const fld_desc *f, int n, int size);

// Bind mode of a connection from which texts the instruction gave: host
// only 0, host and user 2, all three (or none) 1.
int ldc_bindmode(int ntexts);

// Appends name (16-bit, n characters) to the name block blk (capacity cap
// bytes) at *used: ASCII letters upper-cased, UTF-8, a zero byte.  Returns
// the name's byte length without the zero, or error 26 "ldc_names" when it
// does not fit.
int ldc_addname(uint8_t *blk, int cap, int *used, const char16_t *name, int n);

// ---- client side: each sends its request on channel and reads the reply.
// Results: the status (>= 0) or minus the error (ldc_status).

struct ldc_connreq {
    int32_t port;
    int mode;                // bind mode | LDC_TLS
    const char16_t *text[6]; // host, user, password, TLS 1..3 (null: empty)
};
int ldc_rqconn(int channel, const ldc_connreq *q);

struct ldc_searchreq {
    int32_t conn;         // 1..8
    int scope;            // ldc_scope
    int n;                // attributes
    const fld_desc *fld;  // n descriptors
    const uint8_t *names; // name block (ldc_addname)
    int namesize;
    const uint16_t *namelen; // n name lengths
    const char16_t *base;
    const char16_t *filter;
    int32_t sizelimit;
    int32_t timelimit;
    uint8_t *buf; // result buffer, filled on status 0 and 5
    int bufsize;
};
// An attribute list that does not fit one frame is error 26 "ldc_rqsearch".
int ldc_rqsearch(int channel, const ldc_searchreq *q);
// Status 0 fills buf (size bytes, the size of the search's buffer).
int ldc_rqnext(int channel, int32_t conn, uint8_t *buf, int size);
int ldc_rqclose(int channel, int32_t conn);
// Reads a reply status; an error status is completed with request 5's text:
// error 256 - status with that text as its name.  A read failure is the
// channel's error with an empty name.
int ldc_status(int channel);

// Stores a result buffer: for each attribute j and each element i of its
// dimension, the element is loaded (ld_val) and handed to store(ctx, j, i,
// value).  Elements the server did not fill are zero bytes and load as
// empty values.  0 or the first error.
using ldc_storefn = int (*)(void *ctx, int attr, int elem, val_rec *val);
int ldc_unpack(const uint8_t *buf, int size, int n, const fld_desc *fld, ldc_storefn store, void *ctx);
