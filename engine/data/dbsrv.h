// Database server channels of the engine: which program serves which
// driver kind, opening and connecting a channel on first use, the engine's
// own drivers served in-process on channels that look like local servers,
// session requests to every database channel, and the end of all servers.
//
// Driver kind -> program kind: 0 -> 0, 1 -> 2, 2 -> 3, 3 -> 4, 4 -> 8,
// 5 -> 10, 6 -> 12.  A channel's key is program kind << 24 | host << 16
// (host 1: the local host); one channel serves every table of one program
// kind on one host.
//
// In-process channels (fsrint): the drivers of kinds 0, 3, 6 and 1 are
// registered in the driver registry and reached over four channels that
// share one pair of circular buffers; after each send the in-process step
// reads the frame and serves it at once, so requests go strictly one at a
// time and a request made while serving another must be answered before
// it (last in, first out).  The step ignores the walk's end value: an end
// request never ends the engine.
#pragma once
#include <cstdint>

#include "comm/drv.h"

constexpr int DBS_NCHAN = 50;

int drv_progkind(int kind); // -1 outside 0..6

// ---- direct reads of the engine's own drivers
// A read on an in-process channel need not be encoded as a frame and
// decoded again: the engine hands the driver's read slot the decoded
// request and takes the record image from the driver's record.  The wire
// protocol to server processes is not involved.
//
// Whether reads on channel may go direct (an in-process channel that does
// not buffer its requests).
bool srv_direct(int channel);
// What srv_directread answers when the reply went to the channel as a
// frame's reply does: the caller reads it as it reads any reply.
constexpr int SRV_REPLIED = 0x100;
// Serves DT_READ (DT_READKEY when range) of table handle of driver kind
// kind with the request q, under the drivers' own error state as the
// in-process step serves a frame.  Answers the read status (below 0x80)
// with *img the driver's record of the one table whose image the reply
// carries (want bytes; null for a status alone), or SRV_REPLIED for any
// other answer: an error (a handle not open is the driver's error 20),
// several tables, a second image, an image of another length.
int srv_directread(int kind, int handle, bool range, drv_rdreq *q, int want, const tab_state **img);

// Opens or reuses the channel for the driver kind's program on host (empty:
// the local host) and connects a new one.  Channel number or minus an error.
int srv_open(int kind, const char *host);
int db_connect(const char *text, int channel, int kind);
// One status byte: below 0x80 returned; else the server's error (its text
// fetched with DS_ERRTEXT) as minus its number.
int db_status(int channel, int kind);
void srv_end(int channel, int kind);
void srv_endall();
// Sends the session request (byte 0 replaced by the serving driver kind) to
// every channel of driver kinds 1..6 and reads each status; 0 or the first
// error.
int db_bcast(const uint8_t *req, int len);
// Registers the engine's drivers and opens the four in-process channels.
int fsrint();
// Registers the table layer's system variables (qsvmem, lockwait, kvllog,
// kvlmto, the variables by table number) and takes KVLHSD as the default database
// host.  Once per process; later calls do nothing.
int dbv_init();
// Builds the connect text of a new channel to host (255 characters).
void db_connecttext(char *out, int size, const char *host);
// Records the process that serves a channel (waited for at its end).
void srv_setpid(int channel, int pid);
// The server channel's connect text uses the application's host and service
// (host@folder forms); the engine sets them at start.
void srv_setapp(const char *host, const char *service);
