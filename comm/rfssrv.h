// Server side of the remote file service: the operations the sequential-file
// server runs for its clients, over the local file table and the archive
// container, and the writers of the transfer forms (see comm/rfs.h for the
// requests and comm/rfsobj.cpp for the byte layouts).
//
// Every operation returns what travels back as the status byte: 0 to 127 on
// success, minus an error number (seterr) on failure.  Results the byte
// cannot carry are mapped (see each operation), never cut.
#pragma once
#include <cstdint>

struct prg_obj;
struct qtx_hdr;

// ---- operations whose results the status byte could not carry as they
// are; the others are the local file table's own (lf_*), called as they are.
// Opens an archive; a slot above 127 would read as an error status: it is
// closed again and refused with error 31 "qtx_ini".
int fsq_qtxini(const char *name, const char *dir);
// The position of an open file; beyond 32 bits: error 65.
int fsq_tell(int h, int32_t *pos);
// Loads into o (pool set); an object the transfer form cannot carry is
// refused with error 50 "com_objsend" before anything is sent.
int fsq_qtxload(int h, const char *name, prg_obj *o);
int fsq_qtxfind(int h, const char *name); // 1 found, 0 not
int fsq_qtxname(int h, const char *name); // 1 found, -1 not

// ---- transfer forms (reply side)
// 0 when o fits the compiled-object transfer form, else error 50.
int com_objfits(prg_obj *o);
int com_objsend(int ch, prg_obj *o);
int com_infosend(int ch, const qtx_hdr *hdr);

// ---- the server's request tables
// States 0 (path operations, frame handle 0) and 35 (operations on an open
// handle) are the start states; see rfssrv.cpp for the table.
struct rq_call;
struct rq_table;
using rq_slot = int (*)(rq_call *c);
constexpr int FSQ_NSTATES = 36;
constexpr int FSQ_PATHSTART = 0;
constexpr int FSQ_HANDLESTART = 35;
extern const rq_table fsq_table;
extern const rq_slot fsq_slots[FSQ_NSTATES];

// Stubs of the archive replies: a string (the object name); the slot gets a
// new object (rqs_objload) or header record (rqs_objinfo) in c->rec, made
// in a pool of its own; status, then when 0 or more the transfer form; the
// pool is freed afterwards.
int rqs_objload(rq_call *c, rq_slot slot);
int rqs_objinfo(rq_call *c, rq_slot slot);

// The request handler of the sequential-file server: one frame through the
// tables above, replies on channel.  A negative result (after the quit
// request) ends the server; any other is 0.  The error state is cleared
// before each frame except a lone request for the last error's text, so
// that text names what failed in the client's previous request.
int fsq_request(int channel, int handle, const uint8_t *data, int length);
// Frees what the archive operations keep (the name trees).
void fsq_release();
