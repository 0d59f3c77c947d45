// Program, menu and session instructions: Run starts another process at a
// raised call level; Pmt and Edi loop on the client's file dialog; Men,
// Additm and Addmen build and run menus on the interface client; Reb ends
// the session and, when the client allows it, re-executes the engine; Nap
// shows a transient notice.  Their errors are shown in error boxes and
// cleared, not returned (except the operand checks of Men, Additm, Addmen).
#pragma once
#include <cstdint>

struct prg_obj;
struct prg_node;
struct val_rec;

// The client session's services these instructions use; the engine's
// main fills them when a client layer exists (ses_setclient returns the
// previous set).  A null member: the instruction has no client to talk to
// and shows error 4.
struct ses_clisvc {
    int (*level)();                             // protocol level
    int (*startflags)();                        // bit 0: re-execution allowed
    int (*send)(const uint8_t *frame, int len); // a request frame on handle 0
    int (*menuhook)(int32_t word, int32_t key, int32_t position);
    int (*choice)(char16_t *answer, int size); // next menu choice: n, 0 end, < 0 error
    // File dialog from a starting text: 0 with the answer, 1 when the
    // screen's input state was not idle (ask again), < 0 an error.
    int (*filedlg)(int opcode, const char16_t *start, char16_t *answer, int size);
    int (*nap)(const char16_t *text);
    // The open windows as (entry, state) byte pairs ended by 0 (at most
    // WINLIST_MAX bytes), and their restoring: the listed windows get
    // their states back, the windows opened since with a level close.
    int (*winlist)(uint8_t *pairs);
    int (*winrestore)(const uint8_t *pairs);
};
constexpr int WINLIST_MAX = 512;
ses_clisvc ses_setclient(const ses_clisvc &s);

// The menu item request of Additm (kind 24) or Addmen (kind 16) for a
// client of protocol level `level` into buf: its length, or minus an error
// when it does not fit.
int men_itemreq(uint8_t *buf, int size, int level, int opcode, const char16_t *text, int32_t number,
                int32_t second, int32_t key, int32_t position, int32_t *word_out, int32_t *key_out);
// The menu request (class 14, code 1, sub-code 98) with the title.
int men_titlereq(uint8_t *buf, int size, const char16_t *title);

// The argument list of a re-executed engine: the recorded program path,
// "-l" and the language, "-p", the start flags, "-s" and the service when
// a server host is set, then the text.  The count of arguments (argv ends
// with a null; its texts point into store, which has size bytes).
int reb_args(const char *text, const char *lang, const char *service, bool server, char **argv, int max,
             char *store, int size);

// The menu answer value: the text of the user's last menu answer, set by
// the client layer when a menu answer carries one (kvlpam returns a copy).
void men_setanswer(const char16_t *text);
const char16_t *men_answer();
// Evaluation handler of kvlpam.
int kvlpam_f(val_rec *res, prg_obj *p, prg_node *n);

// Registers Run, Pmt, Edi, Men, Additm, Addmen, Reb and Nap.
void run_register();
