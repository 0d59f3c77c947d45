// Request interpreter: the table-driven state machine every server uses to
// walk the request codes of a frame, the request cursor with its typed
// readers, the generic argument decoders ("stubs"), the reply buffer and the
// transfer form of compiled expression objects inside requests.
//
// How a server uses it
//   1. At start-up: rq_init() (the skeleton, comm/srv.h, does it).
//   2. Describe the machine: an array of rq_state (one per state), an array
//      of rq_trans, both wrapped in an rq_table, and a slot row (an array of
//      rq_slot indexed by state number, at least nstates long; null = empty).
//   3. For each received frame: rq_exec(table, slots, channel, handle,
//      start state, data, length).  A negative result ends the server.
//
// The walk (rq_step): read a code byte (0 or the end of the request ends the
// walk).  From state s, the entry for code c is trans[base(s) + c] when its
// check equals s; otherwise s := fallback(s) and the code is tried again.
// Entering state n runs n's stub (which decodes the arguments into an
// rq_call, calls slot n and writes the reply) or, without a stub, calls slot
// n directly with no reply.  After a state's operation the next code byte is
// read; 0 or the end returns fallback(n).  A state whose fallback is itself
// and that has no entry for the code answers status 26 (256 - 26 = 0xE6),
// drops the rest of the frame and the frame ends: the server keeps serving.
//
// Slots: every slot has the one signature rq_slot(rq_call *).  The stub that
// calls it fills the rq_call fields listed beside each stub below, in
// request order; a slot reads only those.  The slot returns 0 or more on
// success, minus an error number (seterr) on failure; stubs send a negative
// result as the status byte 256 - n.
//
// Errors of argument decoding (a string longer than its buffer, a read size
// out of range, a received object that does not hold together, no memory)
// are answered as the status byte of the request and the slot is not called;
// the request stays in step because every decoder consumes what the peer
// announced.
#pragma once
#include <cstdint>
#include <cstdio>

#include "runtime/mem.h"

struct prg_obj;
struct prg_node;
struct val_rec;

constexpr int RQ_STRMAX = 255;    // characters of a decoded string (256-byte buffers)
constexpr int RQ_STRBYTES = 1504; // UTF-8 bytes of a counted string
constexpr int RQ_READMAX = 32767; // largest n of a read or write request
constexpr int RQ_NTAB = 7;        // tables of a transferred object

// One call of a slot: the frame's handle, the request code and the decoded
// arguments.  Which fields are set depends on the stub (see below); strings
// point at 256-byte buffers owned by the stub, valid during the call.
struct rq_call {
    int handle;   // frame handle byte (0 session, 1..255 table)
    int code;     // request code byte
    int channel;  // reply channel
    int32_t b[4]; // byte arguments, in request order
    int32_t l[2]; // long arguments (32-bit big-endian), in order
    char *s[3];   // string arguments (8-bit, zero-terminated)
    int32_t out;  // out number (preset 0) for the *out stubs
    char *text;   // 256-byte reply text (rqs_text, rqs_stext), zeroed
    uint8_t *buf; // bulk buffer (rqs_read, rqs_write): the reply buffer
    int32_t n;    // its byte count
    void *rec;    // record made by the stub (object, header, parameters)
};

using rq_slot = int (*)(rq_call *c);
// A stub decodes the arguments of its state into c (handle, code and
// channel are set), calls slot (never null) and writes the reply; its result
// is the slot's result (or the decoding error).
using rq_stub = int (*)(rq_call *c, rq_slot slot);
using rq_leave = int (*)(int handle, int code);

struct rq_state {
    rq_leave leave;   // runs when the machine moves to another state
    rq_stub stub;     // argument decoder, or null: slot(handle, code), no reply
    int16_t fallback; // state for an unknown code and after the last one; -1 ends
    int16_t base;     // index of this state's code 0 in the transitions; -1 none
};

struct rq_trans {
    int16_t next;  // next state, -1 none
    int16_t check; // owning state
};

struct rq_table {
    const rq_state *states;
    int nstates;
    const rq_trans *trans;
    int ntrans;
};

// ---- interpreter
// Makes the reply buffer (its own pool, 256 bytes).  0 or the memory error.
int rq_init();
// Interprets one request frame (see the top of this file); the cursor, end
// and reply channel are saved and restored, so calls nest.  Several groups
// may follow each other, each ended by a zero byte.  Returns 0, or the
// negative end value (the fallback -1 after the end request).
int rq_exec(const rq_table *t, const rq_slot *slots, int channel, int handle, int start, const uint8_t *data,
            int length);
// One walk from start: the state reached (its fallback) or a negative value.
int rq_step(const rq_table *t, const rq_slot *slots, int handle, int start);

// ---- request cursor (valid inside rq_exec); decoders never read past the end
void rq_skip();                  // drop the rest of the request
int rq_left();                   // bytes left
int rq_byte();                   // next byte, 0 when none is left
int rq_short();                  // signed BE16; 0, nothing consumed, when < 2 left
int32_t rq_long();               // BE32; 0, nothing consumed, when < 4 left
void rq_bytes(void *buf, int n); // n bytes, zero-filled beyond the end
// Counted UTF-8 string (BE16 byte length + 2, BE16 character count, bytes)
// into buf (256 bytes): at most C characters, each as its low 8 bits, and a
// zero byte.  The whole announced string is consumed; a count above 255
// characters or 1504 bytes is refused: error 26 "rq_string" (buf empty).
// Returns the characters stored or the error.
int rq_string(char *buf);
// The same into a 16-bit buffer of 256 characters; returns C or error 26.
int rq_wstring(char16_t *buf);
// A packed value without the UTF-8 flag.  An empty value (kind byte 0) is
// its two header bytes.  Fewer bytes left than the value needs: 0, nothing
// consumed; else the value is loaded and consumed (also on a load error).
int rq_value(val_rec *val);

// ---- reply buffer: grown to at least n bytes (never shrinks); null and
// the memory error when it cannot grow.
uint8_t *rq_reply(int n);

// ---- compiled expression objects inside a request
// Seven BE16 byte sizes -> element counts (sizes / 12, 4, 20, 2, 1, 4, 16);
// *largest gets the largest size.
void rq_counts(int32_t counts[RQ_NTAB], int *largest);
// Reads the announced tables from the channel after the frame into *obj
// (or, when *obj is null, into a new prg_obj made in pool and handed back)
// and checks that the object holds together (rq_objchk).  Every announced
// byte is consumed, also after an error.  0 or the first error; on error a
// new object is freed and *obj stays null.
int rq_objtab(int channel, prg_obj **obj, pool_hdl pool, const int32_t counts[RQ_NTAB], int largest);
// Reads the seven sizes and the tables: the usual start of a stub that takes
// an object.  All sizes zero: no object (*obj null, 0).
int rq_object(int channel, prg_obj **obj, pool_hdl pool);
// Frees an object made by rq_objtab/rq_object (prg_clear and its record).
void rq_objfree(prg_obj *obj);
// Structural check of a received object: node links (words 3 to 5) inside
// the node table, next-chains without cycles, class and reference entries
// pointing inside their tables, string and identifier tables terminated;
// then the check hook (constant offsets by node kind, installed by the
// program from the language layer).  0 or error 26 "rq_objtab".
int rq_objchk(prg_obj *obj);
using rq_objchkfn = int (*)(prg_obj *obj);
rq_objchkfn rq_setobjchk(rq_objchkfn fn);
// Which of words 3, 4 and 5 of a node are node numbers (bit 1 << word);
// without the hook all three are.  Returns the previous hook.
constexpr int RQ_LINKALL = (1 << 3) | (1 << 4) | (1 << 5);
using rq_linksfn = int (*)(const prg_node *n);
rq_linksfn rq_setlinks(rq_linksfn fn);

// Client side: the seven BE16 sizes (14 bytes) of obj, (n + 1) x nominal
// element size for a table of n elements, 0 for an empty one; *largest the
// largest.  Returns 0.
int com_objcnt(prg_obj *obj, uint8_t sizes[2 * RQ_NTAB], int *largest);
// Writes each non-empty table, encoded in its section form and padded to
// its announced size, raw on the channel's request side.  scratch holds
// the largest size.  A table whose encoding exceeds its announced size is
// error 26 "com_objsnd" (nothing of it written).
int com_objsnd(int channel, const uint8_t sizes[2 * RQ_NTAB], prg_obj *obj, uint8_t *scratch);

// ---- generic stubs: request arguments -> rq_call fields -> reply
// Every stub replies the slot's result as a status byte unless noted.
int rqs_none(rq_call *c, rq_slot slot); // -
int rqs_s(rq_call *c, rq_slot slot);    // s[0]
int rqs_ss(rq_call *c, rq_slot slot);   // s[0], s[1]
int rqs_sll(rq_call *c, rq_slot slot);  // s[0], l[0], l[1]
int rqs_bsss(rq_call *c, rq_slot slot); // b[0], s[0], s[1], s[2]
int rqs_b(rq_call *c, rq_slot slot);    // b[0]
int rqs_bb(rq_call *c, rq_slot slot);   // b[0], b[1]
int rqs_bl(rq_call *c, rq_slot slot);   // b[0], l[0]
int rqs_bll(rq_call *c, rq_slot slot);  // b[0], l[0], l[1]
int rqs_bs(rq_call *c, rq_slot slot);   // b[0], s[0]
int rqs_lb(rq_call *c, rq_slot slot);   // b[0], l[0] (the slot ignores handle)
// Status; when >= 0 then out as BE32.
int rqs_lout(rq_call *c, rq_slot slot); // l[0], out
int rqs_out(rq_call *c, rq_slot slot);  // out
// Always 5 bytes in one write: the result byte, then out as BE32.
int rqs_bsout(rq_call *c, rq_slot slot); // b[0], s[0], out
// Status; when >= 0 then text as a length-byte string.
int rqs_text(rq_call *c, rq_slot slot);  // text
int rqs_stext(rq_call *c, rq_slot slot); // s[0], text
// No reply.
int rqs_snoreply(rq_call *c, rq_slot slot); // s[0]
int rqs_bnoreply(rq_call *c, rq_slot slot); // b[0]
// n (long, 0..RQ_READMAX, else 26); slot fills buf[0..r); status 0 when
// r > 0 else r; when r >= 0 then r as BE32 and r bytes.
int rqs_read(rq_call *c, rq_slot slot); // n, buf
// n (long, 0..RQ_READMAX); then n raw bytes from the channel into buf.
int rqs_write(rq_call *c, rq_slot slot); // buf, n

// Common slots.
int rq_noop(rq_call *c); // does nothing, returns 0
// Copies the name of the first error into c->text, clears the error state.
int rq_lasterr(rq_call *c);

// ---- request timing: one line "Requete : %d, Total : %d\n" per walk on the
// stream set with com_settrf (comm/chan.h).
