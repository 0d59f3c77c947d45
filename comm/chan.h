// Message channels: the process-wide channel table, the host table, frames
// and the small reply encodings shared by every client and server.
//
// A channel joins a client role (requests out on request-out, replies in on
// reply-in) and a server role (requests in on request-in, replies out on
// reply-out).  Channels are numbered 1 to 50; channels 1 to 49 can collect
// requests in a buffer of up to 4096 bytes (com_setbsz).
//
// Frame (every channel): handle byte, 16-bit big-endian data length (at most
// 32767), data.  Replies: a status byte (error n sent as 256 - n), length-byte
// strings, bulk blocks (status, 32-bit length, bytes) and typed values.
// All integers on channels are big-endian.
//
// Results are 0 or more on success, minus an error number (seterr) on
// failure; a transport failure keeps the transport's own error.
#pragma once
#include <cstdint>
#include <cstdio>

#include "runtime/mem.h"

struct val_rec;

constexpr int COM_NCHAN = 50;          // channels 1..50
constexpr int COM_NBUF = 49;           // channels 1..49 may buffer requests
constexpr int COM_BUFMAX = 4096;       // request buffer
constexpr int COM_FRAMEMAX = 32767;    // largest frame data length
constexpr int COM_NHOST = 26;          // host entries 0..25
constexpr int COM_VALMAX = 0x7FFF - 4; // longest value received (bytes)
constexpr int COM_SNDVALMAX = 1503;    // largest packed value sent by com_sndval
constexpr int COM_INBUF = 2048;        // read-ahead of a server's request input

// Transports (xport_kind): 0 in-process circular buffers, 1 descriptors
// with read/write, 4 sockets with recv/send, any other value memory copy.
enum : int16_t { XP_CBUF = 0, XP_PIPE = 1, XP_TCP = 4, XP_MEM = 9 };

// A context is a descriptor (kinds 1, 4), a circular-buffer index (kind 0)
// or an address (memory copy).
using com_ctx = intptr_t;
using com_wfn = int (*)(com_ctx ctx, const void *bytes, int n);
using com_rfn = int (*)(com_ctx ctx, void *buf, int n);
using com_hookfn = int (*)();
// Connects the process to the peer of host 0: gives a read and a write
// descriptor; 0 or minus an error.
using com_connfn = int (*)(int *rfd, int *wfd);
// Records a served process in the session registry (installed by the
// registry); its failures are ignored.
using com_regfn = int (*)(const char *name, int pid);

enum com_ctxno { CX_REPOUT = 0, CX_REPIN = 1, CX_REQOUT = 2, CX_REQIN = 3 };

struct chan_desc {
    int32_t key;          // program kind << 24 | host << 16; -1 own channel 1
    pool_hdl pool;        // holds this descriptor
    int64_t nwritten;     // traffic counter "Ecrits"
    int64_t nread;        // traffic counter "Lus"
    int64_t last_read_ms; // time of the last traced read
    int32_t level;        // peer protocol level, 0 when unknown
    int16_t xport;        // xport_kind
    com_wfn write;
    com_rfn read;
    com_hookfn hook; // after-send hook (in-process channels)
    com_ctx ctx[4];  // reply-out, reply-in, request-out, request-in
    // Read-ahead of one input context (com_readahead): one read takes what
    // the peer has sent, up to COM_INBUF bytes; inbuf[inpos..inlen) is unread.
    com_rfn readsome; // null: exact reads only
    int32_t inwhich;  // the context read ahead (com_ctxno)
    int32_t inpos, inlen;
    uint8_t inbuf[COM_INBUF];
};

struct host_ent {
    char name[255];
    char user[65];
    char password[65]; // never traced or logged
    int32_t port;      // 0: the service port
};

// ---- set-up and table
int inicom(const char *name, com_connfn handler);
int com_new(int channel, int32_t key, pool_hdl pool, int xport, com_ctx reply_out, com_ctx reply_in,
            com_ctx request_out, com_ctx request_in, int level, com_hookfn hook);
int32_t com_key(int kind, int host);
int com_slot(int kind, int host, int *channel);
int com_free(int channel);
int com_closefd(int channel);
int com_movefd(int channel, int a, int b);
com_ctx com_infd(int channel);
int com_level(int channel);
int com_setlevel(int channel, int level);
int com_getbsz(int channel);
int com_setbsz(int channel, int size);
int com_setsec(int mode);
int com_getsec();
com_connfn com_setinproc(com_connfn handler);
// One stream receives both the traffic trace and the request-timing lines
// of the request interpreter (null = off).
FILE *com_settrf(FILE *stream);
FILE *com_gettrf();
com_regfn com_setreg(com_regfn fn);
int com_setusr(const char *host, const char *user, const char *password);
int com_host(const char *host);
int com_hostnm(int host, char *buf, int size);
const host_ent *com_hostent(int host); // null outside 0..25
// Towards a TCP host in security mode 2 the login is the Kerberos client
// exchange (comm/krb.h) for "HOST@<canonical host>"; its errors (94, 96, 97
// or the server's own number) fail the opening.
int com_open(const char *host, int kind, com_hookfn inproc, int *channel);
int com_lastpid(); // launcher of the last com_spawn
void com_setlastpid(int pid);
chan_desc *com_desc(int channel); // null when not open
int com_reg(const char *program, int host, int pid);

// ---- client role
// Frames go through the request buffer when the channel has one; a length
// outside 0..32767 is refused (error 26).
int com_sndhdr(int channel, int handle, int length, const void *data);
int com_send(int channel, int handle, const void *data, int length);
// data and length make the frame; then the count pieces (pieces[i] of
// lengths[i] bytes) follow it raw, outside the frame; then the after-send
// hook.
int com_sendv(int channel, int handle, const void *data, int length, int count, const void *const *pieces,
              const int *lengths);
int com_hook(int channel);
int com_bufw(int channel, const void *bytes, int length);
int com_flush(int channel);
int com_putstr(int channel, const char *text);
int com_put(int channel, const void *bytes, int length);
int com_putblk(int channel, const void *bytes, int length);
int com_putsblk(int channel, const void *bytes, int length);
// A typed value in its packed form without the UTF-8 flag; an empty value
// (kind 0) is two zero bytes.
int com_putval(int channel, val_rec *val);
// Every read but com_rcvstr (and com_get) first writes out the request
// buffer.  A peer that goes away mid-read runs the hang-up handling.
int com_rcvst(int channel, uint8_t *status);
int com_rcv(int channel, void *buf, int n);
int com_rcvstr(int channel, char *buf); // buf: 256 bytes; the length
// A bulk block: a non-zero status comes back as a signed byte (0xEC: -20);
// else the length n, the bytes read into buf in parts of at most maximum;
// n above maximum: error 50, every byte consumed.
int com_rcvblk(int channel, void *buf, int maximum);
// A typed value: 0 for an empty one (val unchanged), else its kind.  Kinds
// 380 and 381 carry a 32-bit length; one above COM_VALMAX is consumed and
// refused with error 50.  A block goes into val's own block (cut to
// val->integer - 4 bytes); com_rcvvar instead leaves it in the shared reply
// buffer, valid until the next long value arrives on any channel.
int com_rcvval(int channel, val_rec *val);
int com_rcvvar(int channel, val_rec *val);
// Counted UTF-8 text: 16-bit length (2 + bytes), 16-bit character count,
// the bytes; stops at the first character that does not fit.  Returns the
// bytes written (bytes + 4).
int com_u8str(uint8_t *buf, int size, const char *text);
int com_u16str(uint8_t *buf, int size, const char16_t *text);

// ---- server role
// Reads one frame into buf (size bytes: at most size - 1 data bytes and the
// terminating zero).  A frame whose length is negative or does not fit is
// drained, answered with status 26 on reply-out and skipped; the next frame
// is read in its place.
int com_rcvmsg(int channel, int *handle, int *length, uint8_t *buf, int size);
int com_get(int channel, void *buf, int n);
// Input context which (CX_REQIN for a server's requests, CX_REPIN for a
// client's replies) of a descriptor channel read ahead: a frame's header
// and data, or a reply's status and what follows it, come in one read
// instead of one read each.  Only for a channel whose input is read through
// this table alone: bytes read ahead are not in the descriptor any more.
// 0; nothing happens on other transports.
int com_readahead(int channel, int which);
// Bytes already read ahead (a wait for input must not block while there
// are some).
int com_pending(int channel);
int com_sndst(int channel, int value);
int com_sndstr(int channel, const char *text);
int com_snd(int channel, const void *bytes, int length);
int com_sndblk(int channel, const void *bytes, int length);
// The packed form (COM_SNDVALMAX bytes at most); long strings and blocks in
// the 32-bit-length form com_rcvval reads.  Too long: an empty value is
// sent, so the reader stays in step, and error 50 is returned.
int com_sndval(int channel, val_rec *val);

// ---- traffic trace
int com_trace(int channel, int direction, int count);

// ---- client side of the connection handshake (comm/hs.cpp)
// The opening byte (service + 100 x security mode), the user buffer, and the
// answer: the serving program's process id or an error record.
int w_serv(int channel, int service);
int w_busers(int channel, const char *user, const char *password);
int r_proc(int channel, int host, int kind);
