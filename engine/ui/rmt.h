// Calls of the engine into its client or into a remote engine, and the
// requests of a remote engine served in place of its client.
//
// A remote engine is reached through a sequential unit bound to a message
// channel (Opkvld): it drives this engine as its client, sending the
// requests of the client protocol, which the remote table answers.  The
// request interpreter walks each frame from state 0 (class byte) through
// states 14, 17, 18 (codes), 19 (sub-codes of 14/1) and 22 (code of class
// 19) to a leaf whose decoder reads the arguments and calls the leaf's
// operation.  rpc_loop serves frames until the interpreter leaves the end
// state given (the field request 115 at the end of an Opkvld start or of a
// call, the call status 176 while a call waits, the end of session 21 when
// an exchange is ended).
//
// Errors the remote engine reports (call statuses, and while an Opkvld
// starts, its message boxes) go to the trap list; the caller reports them
// as one error 129 whose name is the list as text.
#pragma once
#include <cstdint>

#include "comm/rq.h"
#include "engine/data/seqins.h"

struct val_rec;
struct arg_ent;
struct prg_obj;
struct fld_ref;
struct eval_tab;

constexpr int RPC_NSTATES = 178;
enum : int {
    RPC_ENDSESS = 21,  // 14/21 end of session
    RPC_BOX = 65,      // 14/1/8 and 14/1/14 message boxes
    RPC_NDGIST = 115,  // 14/30 field request
    RPC_LISTREQ = 120, // 14/12 field request of a list column
    RPC_CALLST = 176,  // 19/1 call status
};

// ---- remote table
// Fills the remote table (every operation answers nothing and returns 0,
// except those listed at the top of rpc.cpp).
void rpc_initab();
const rq_slot *rpc_table();
// Replaces the remote table's operation of a state; returns the old one.
rq_slot rpc_setop(int state, rq_slot op);
// Serves the frames of channel ch with the handler table until the end
// state is left: 0, or error 130 (empty name) when a frame cannot be read,
// or the error of an answer that could not be written.
int rpc_loop(int ch, int end_state, const rq_slot *table);
// One frame of channel ch through the interpreter: 1 when it left the end
// state, 0 when the frame is done, or the error of an answer.
int rpc_frame(int ch, int handle, const uint8_t *data, int len, int end_state, const rq_slot *table);
// rpc_loop on the channel bound to unit (error 131 naming the unit without
// one).  On failure the unit and its channel are closed and the error
// state is cleared before the error number is returned.
int rpc_serve(const char *unit, int end_state);
// An event written on the served channel: the packed value (the empty
// value when v is null), a count byte 0, the length 2 and 1024 + code.
int rpc_event(int ch, val_rec *v, int code);

// ---- trap list
void trap_begin();
void trap_end();
int trap_count();
// Adds a pair; error 31 "opkvld_trap_errors" when the list cannot grow.
int trap_add(const char *name, const char *value);
// The pairs as "name:\nvalue\n" each into text (capacity characters with
// the terminating zero; a pair that no longer fits is passed over); the
// number of pairs in the list.
int lst_totext(char16_t *text, int capacity);
// The name of a reported error: the program (when known) and the error
// number in brackets.
void trap_name(char *out, int size, const char *prog, int err);
// Records error 129 with the trap list as its name: minus 129.
int trap_error();

// ---- outgoing calls (rmt.cpp)
// Calls "prefix.PROGRAM:LABEL" with args (ending with ARG_END): in the
// client when unit is null (level 65 and above), else in the remote engine
// bound to unit.  A function call (result given) brings back its result;
// changed elements of reference arguments are stored back.  0 or minus an
// error (129 with the remote errors).  A call into the client names the
// current window, or the mask field `dest` when one is given.
int rmt_call(val_rec *result, const char *text, arg_ent *args, const char *unit, const fld_ref *dest = nullptr);
// Ends the exchange on unit (bound to channel ch): the end request, the
// peer's last requests, then the unit and channel are closed.
int rmt_close(const char *unit, int ch);
// Registers Calliu in the instruction table.
void rmt_register();
// Opkvld's exchange with a remote engine, for seq_setrmt (the engine's
// main plugs it).
const seq_rmtsvc &rmt_units();
void rmt_evalreg(eval_tab *t);
