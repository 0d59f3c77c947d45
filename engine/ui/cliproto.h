// The client protocol: what crosses the channel between the engine and the
// user-interface client.  Requests are frames (comm/chan.h) whose data is a
// class byte, a code byte and the arguments, built here element by element
// (all integers big-endian):
//
//   b  one byte            w  16-bit integer       l  32-bit integer
//   s  counted text: 16-bit byte count + 2, 16-bit character count, UTF-8
//   k  counted bytes: 16-bit count n, then n bytes
//   r  field reference (fld_ref): from protocol level 2 six bytes, the
//      first four key bytes then the first index as w; below level 2 the
//      key bytes up to the first zero as s, then, only when an index is
//      not 0, the first and second index as w w
//
// A request never grows beyond CLI_REQMAX data bytes: a text that does not
// fit is cut to the room left, any other element that does not fit marks
// the request bad (error 26 when it is sent).
//
// Events are what the client sends back while the engine waits: a typed
// value, from level 65 a count byte and that many further values, the
// event length (a byte below level 2, else w) and that many bytes: the code
// as w (1024 and above stand for code - 1024), then the reference and the
// event data (see cli_rdevent).
#pragma once
#include <cstdint>

#include "runtime/val.h"

constexpr int CLI_REQMAX = 1500;  // data bytes of a request
constexpr int CLI_LEVELMAX = 66;  // highest protocol level
constexpr int CLI_REQBUF = 1408;  // request buffer without SIZREQ
constexpr int CLI_EVTDATA = 1024; // event data bytes kept
constexpr int CLI_LINES = 17;     // start-up lines
constexpr int CLI_LINEMAX = 255;  // characters of a start-up line
constexpr int CLI_VERSION = 7;    // characters of the version text
inline constexpr char CLI_VERSTEXT[] = "KVL0001";

// Request classes.
enum : uint8_t { RC_SCREEN = 14, RC_CONTROL = 17, RC_PRINT = 18, RC_CALLST = 19 };

struct fld_ref {
    uint8_t key[14]; // window number first for a window
    int16_t first;   // line, 0 none
    int16_t second;  // item
};
// The reference of window n.
fld_ref fld_window(int n);

struct cli_req {
    uint8_t data[CLI_REQMAX];
    int len;
    bool bad; // an element did not fit
};
void req_begin(cli_req *q, int cls, int code);
void req_b(cli_req *q, int v);
void req_w(cli_req *q, int v);
void req_l(cli_req *q, int32_t v);
void req_s(cli_req *q, const char *utf8);      // UTF-8 text (an 8-bit byte is one character)
void req_ws(cli_req *q, const char16_t *text); // 16-bit text
void req_k(cli_req *q, const void *bytes, int n);
void req_raw(cli_req *q, const void *bytes, int n); // n bytes as they are
void req_ref(cli_req *q, int level, const fld_ref &r);

// The level announced by start-up line 2 ("150" and three digits): the
// code of the sixth character when it is above '9', else the number from
// the fourth character on; above 66 is 66, 6 or less is lowered by one.
int cli_levelof(const char *line);
// The request buffer size for a SIZREQ value (null: unset): 1408 when
// unset, 0 (unbuffered) for a negative value or one above 4096.
int cli_reqsize(const char *sizreq);

struct cli_evt {
    int code;    // event code, 1024 taken off
    val_rec val; // the event's value (K_NONE when empty); cli_evtfree frees it
    fld_ref ref; // the reference the event names (zero when none)
    int ndata;   // event data bytes kept in data
    uint8_t data[CLI_EVTDATA];
};
// Reads one event from channel ch for a client of protocol level `level`.
// 0 or minus an error.
int cli_rdevent(int ch, int level, cli_evt *e);
void cli_evtfree(cli_evt *e);
