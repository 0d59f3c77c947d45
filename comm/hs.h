// Connection handshake: what crosses a new channel before any request.
//
//   1. client -> server: the opening byte, service + 100 x security mode
//      (0 no login, 1 classic, 2 Kerberos);
//   2. client -> server, modes 0 and 1: the user buffer (a total byte T,
//      then user, client-side user and password, each a length byte and
//      that many bytes, no terminators: T = 3 + U + C + P); mode 2: the
//      Kerberos token frames; nothing at all towards the local launcher;
//   3. server -> client: the serving program's process id (4 bytes,
//      big-endian), or an error record: four 0xFF bytes, a length byte L
//      counting the rest, a big-endian errno value, the text and its zero.
//      A process id of 0 is read as an error record too.
//
// The client side (w_serv, w_busers, r_proc) works on a channel and is
// declared with the channels in comm/chan.h; the server side below works on
// a bare descriptor (a socket, or the launcher's pipe).
//
// Passwords travel in the user buffer in clear or in their "CRYPT:" form;
// they are never traced, logged or used as an error name.
#pragma once
#include <cstdint>

#include "comm/chan.h"

// Program kinds: the service number of the opening byte and the top byte of
// a channel key.  Entries 0..15 are the program names (null: none), entries
// 16..31 the extra option the launcher passes to each (null: none).
constexpr int PROG_KINDS = 16;
extern const char *const prog_tab[2 * PROG_KINDS];

// The program name of a kind; null outside 1..15 or for an unused kind.
const char *prog_name(int kind);

constexpr int USRBUF_SIZE = 256; // a received user buffer

// Builds the user buffer in out (256 bytes): returns its length (1 + T), or
// error 26 "w_busers" when the three fields do not fit in 255 bytes.
int usr_bufmk(uint8_t *out, const char *user, const char *cuser, const char *password);

// ---- server side
// Reads the opening byte: service = b mod 100 and mode = b / 100 for a byte
// of 100 or more, else service b and mode 0.  0 or minus an error.
int r_serv(int fd, int *service, int *mode);

// Reads the user buffer: the total byte T, then T bytes into buf (256 bytes;
// bytes past T are zero, so an empty buffer reads as three empty fields).
// Every field must lie within the T bytes: error 26 "r_busers" otherwise.
// A read failure or a peer gone: the mapped system error "r_busers".
int r_busers(int fd, uint8_t *buf);

// Gives field i (0 user, 1 client-side user, 2 password) of a buffer read by
// r_busers as a zero-terminated text in out (256 bytes); returns its length.
int busers_get(const uint8_t *buf, int i, char *out);

// Writes the process id as 4 bytes big-endian: write() on a pipe (flag
// set), send() on a socket.  Failure: the mapped system error "w_proc".
int w_proc(int fd, int32_t pid, int pipe);

// Writes an error record in place of the process id: errno value code and
// its text (cut to 250 bytes).  Failure: the mapped system error "w_errrec".
int w_errrec(int fd, int32_t code, const char *text, int pipe);
