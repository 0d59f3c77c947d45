// The engine's side of the user-interface session.
//
// At start cli_start reads the client's 17 start-up lines on standard input
// (none for a background task without a client, mode 4) and opens the
// client channel: requests to standard output, answers and events from
// standard input, collected in a request buffer of SIZREQ bytes (1408 when
// unset).  A batch session (mode bit 2, or start-up line 16 not zero)
// instead gets an in-process channel at protocol level 66 (taken at its
// first request) whose requests are answered in the engine by the local
// responder (clibatch.cpp); its
// boxes also write their text on standard error, the only place a batch
// run can show them.
//
// The dialogs send their request and wait for the client's event: the
// chosen button of a message box, the path of the file dialog, the choice
// of a menu.  Event 0 ends the session, event 51 is a hang-up, 255 and
// negative codes are skipped.  Calls made by the client in its events
// (codes 53 and 54) are served at once (ws_exec) and the wait goes on.
//
// Window 1 enters the window table as "_ad1" at call level 1 when the
// session starts.  Instructions of the interface family that are not
// built answer error 4 named after their keyword.
#pragma once
#include <cstdint>

#include "engine/core/engsvc.h"
#include "engine/core/info.h"
#include "engine/ui/cliproto.h"

struct eval_tab;
struct ses_clisvc;
struct sys_lpsvc;

// What the program's main plugs into the core: the service set for
// engsvc_setui, the client services of Pmt, Edi, Men, Additm, Addmen, Reb
// and Nap (ses_setclient), the print and interface channel (sys_setlp) and
// the block exchange of Blk (ses_svc::cli_blk).
const eng_uisvc &ui_services();
const ses_clisvc &ui_client();
const sys_lpsvc &ui_printer();
int ui_blk(const int32_t *values, int n, int32_t *answer, int max);
// dbglong item 3: the protocol level of the client channel (66 for a batch
// session, whose requests the engine answers itself); the other items go
// to the counter given to ui_nextcounter (the one info_setcounter
// replaced).
int32_t ui_counter(int item);
void ui_nextcounter(info_counterfn next);
// Instruction family: the handlers of the interface instructions;
// ui_notbuilt stands for an opcode of the family that none serves.
struct prg_obj;
void ui_register();
int ui_notbuilt(prg_obj *p, int n);
// Close (closeins.cpp): File closes tables, Mask masks, the box keywords
// the windows of boxes.
int close_i(prg_obj *p, int n);
// Evaluator registrations: the class kind "M" (screen masks: none loaded).
void ui_evalreg(eval_tab *t);

// ---- session
// Starts the session (see the top of this file).  1, or minus an error.
int cli_start(const char *appl, int mode, const char *chan, int unused);
// Registers locfshost, locfsqport and locfsqon.
int cli_varinit();
int cli_channel(); // the client channel, 0 before the start
int cli_level();   // the client's protocol level
int cli_mode();    // the session mode bits
bool cli_batch();  // answers come from the local responder
int cli_window();  // the current window
// Window state change (14/60) of window w to the state character `state`
// ('9' opened or brought back, ';', '<' cleared, '=' active; or a value +
// 60): the byte sent is the state minus 57, on a frame whose handle is w;
// the client answers a status byte.  0 or minus an error.
// Without `order` the window order stays as it is.
int cli_winstate(int w, int state, bool order = true);
// Sends a request frame with the given handle.  0 or minus an error (26
// "cli_send" for a request whose elements did not fit).
int cli_send(const cli_req *q, int handle);
// Sends a frame of head bytes with the handle, followed outside the frame
// by n further bytes.  0 or minus an error.
int cli_sendraw(const uint8_t *head, int nhead, const uint8_t *more, int n, int handle);
// Waits for the next event that is not handled by the reader itself:
// its code, or minus an error.
int cli_wait(cli_evt *e);
// A field request for ref into q (class 14, code 30; below level 2 a mode
// byte, 2 when the reference has a line, else 1): its length.
int cli_fldreq(cli_req *q, const fld_ref &ref);
// Sends request q with the frame handle (unless sent: it already went) and
// runs the answer loop: calls of the client are served meanwhile (a field
// request is asked again after one for clients above level 7), event 50
// waits again, 38 and 45 end the loop, an event up to 255 runs its Onkey
// action or the engine's default handler, with the event's value as the
// current value zc and, when the answer head's type is above 3, the error
// number of its bytes 4-5 as the current error (mkstat of 1024 or more
// then replaces the event), 255 waits again.  value, when given, is the
// request's own value: the current value of the handlers of an event that
// brings none (they may change it).  A binary current value that a handler
// changed adds 4 (modified) to mkstat.  The event code, its value,
// reference and data in e; or minus an error.
int cli_ask(const cli_req *q, int handle, cli_evt *e, bool sent = false, val_rec *value = nullptr);

// The colour of a field for clients of level 2 and above: class 17, code
// 67 with the field's reference and the value of pcolor.  0 or minus the
// send error.
int cli_fldcol(const fld_ref &ref);

// ---- old-client operations: the screen-description requests of clients
// of level 1 and below, filled at session start for the client's level
// (for later levels every operation sends nothing and returns 0).  Each
// returns 0 or minus the send error (12: the answered status).
struct cli_oldops {
    int (*fldflag)(int32_t number, int x, int y, int flag);                                  // 14/1/26
    int (*textdef)(int32_t number, int x, int y, const char16_t *text);                      // 14/1/81
    int (*fmtdef)(int32_t number, int sub, const uint8_t *args, int n);                      // 14/1/23..32
    int (*listdef)(int32_t number, const char16_t *text, const char16_t *second, int value); // 14/1/20
    int (*textfld)(int32_t number, int x, int y, int value, const char16_t *text);           // 14/1/21
    int (*flddef)(int32_t number, int32_t box, int b1, int w, int b2, const char16_t *text); // 14/1/22
    int (*fldremove)(int32_t number, int x, int y);                                          // 14/1/27
    int (*blktitle)(const char *ref, const char16_t *title);                                 // 14/4
    int (*elemtext)(const char *ref, bool indexed, int which, const char16_t *text);         // 14/72..75
    int (*listvals)(const char *ref, const int *values, int n);                              // 14/3 each
    int (*listreq)(int32_t number, int x, int y, int flag, int32_t box);             // 14/1/37, then 12
    int (*geometry)(int window, int sub, int flag, int x, int y, int w, int h);      // 14/1/sub
    int (*posreq)(int32_t box, int32_t object, int x, int y);                        // 14/2
    int (*textreq)(int32_t number, const char16_t *text, int32_t box, int x, int y); // 14/1/28, then 12
    int (*objtitle)(const fld_ref &ref, const char16_t *title);                      // 14/50
};
// The operations for the session's level.
const cli_oldops &cli_old();
// The table for a given level (tests).
const cli_oldops &cli_oldfor(int level);

// ---- calls made by the client (ws.cpp)
// Serves the call of event e (code 53: a procedure, 54: a function with a
// result) on the client channel: reads its argument blocks, runs the
// subprogram and answers the status, the result and the changed argument
// elements.  0, or minus the error the call or its set-up ended with (the
// client has its answer either way).
int ws_exec(int code, const cli_evt *e);

// ---- dialogs
int cli_poll();
// Box kinds: 2 error, 3 warning, 4 question, 6 information, 7 end box.
// The chosen button, or minus an error.
int cli_msgbox(int kind, const char *title, const char *text, int deflt, int option);
int err_box(const char *text);
int err_boxn(int n);
// The file dialog (mode 1 for Pmt) proposing start: the answer (above 0
// when a path was chosen, which goes to path, at most size - 1 characters)
// or minus an error.  An answer of 0 ends the session as a hang-up.
int cli_filedlg(int mode, const char16_t *start, char16_t *path, int size);
// Sends `groups` groups of four values (at most 187) and stores the
// answered groups back into values (at most 748 values): the count of
// groups answered, or minus an error.
int cli_blk(int groups, int16_t *values);
int cli_nap(const char16_t *text);
// The next menu choice: the chosen item, 0 at the end of the menu, or
// minus an error; the answer text goes to answer.
int cli_choice(char16_t *answer, int size);
int cli_exit(int code);
int cli_endmsg(const char *text);
// Connection to the client's local file server for the in-process host.
int cli_concli(int *rfd, int *wfd);
// Records a job in the first free of 10 slots: its index, or error 26
// "wait_job" when full.
int wait_job(int value, void (*fn)(int));
// Jobs recorded so far.
int wait_jobs();

// ---- print and interface-instruction channel (lp.cpp)
// Opens the channel for the instruction opcode: to a print server on host
// dest (program kind 5, with the identification exchange), or, for an
// empty dest or "#", the client channel.  0 or minus an error.
int lp_open(const char *dest, int opcode);
int lp_close(int status);
int lp_write(const char *text);
int lp_wrval(val_rec *v);
int lp_flush();
// A line into buf (size bytes, zero-terminated): above 0 while data comes.
int lp_rdline(char *buf, int size);
int lp_rdint(val_rec *v);
int lp_call(val_rec *v);
// The identification exchange on channel ch (session order: "UIAction",
// "Id", "Version", "Protocol"; print-server order: "UIAction", "Id",
// "Protocol", "Version"), for protocol level `level`.
int lp_ident(int ch, int level, bool session_order);

// ---- local responder (clibatch.cpp): the after-send hook of the batch
// session's in-process channel.
int cli_batchhook();
// An answerer asked first with each request frame (ch, frame data,
// length): 1 when it answered, 0 to leave the frame to the responder,
// minus an error.  Returns the one it replaces.
using cli_answerfn = int (*)(int ch, const uint8_t *frame, int len);
cli_answerfn cli_setanswer(cli_answerfn fn);
