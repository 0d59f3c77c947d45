// The engine's information system variables: dbglong (counters and
// settings), dbgstr (texts and trace switches), dbgmode (debugger mode
// bytes) and dbglog (three debugger texts); and the start-up record: the
// engine's own absolute path and the start flags passed on to engines that
// this one starts.
#pragma once
#include <cstdint>

inline constexpr int INFO_COUNTERS = 6; // settable counters, dbglong 32 to 37

// Keeps the engine's path and start flags, then registers the four
// variables.  The path is kept absolute (the running program's own file
// when it can be found, else argv0 completed with the current directory),
// since the engine changes into its folder before anything re-executes it.
int info_init(const char *argv0, int bflag, int mflag, int uflag);
// The absolute path recorded by info_init.
const char *info_progpath();
// The start flags to give a new engine, in order "-b", "-m", "-u": their
// count, pointers into out (up to 3).
int info_startflags(const char **out);
// Stores the text read back by dbgstr item 98 (at most 255 characters).
void dbgstr_set98(const char *text);
// Rewrites each character below 21 as "^" and the character plus 64, in
// place; the buffer holds size characters (terminator included): the text
// is cut to fit.
char *ctl_caret(char *text, int size);

// The engine's settings that dbglong reads and sets.
struct info_state {
    int32_t counters[INFO_COUNTERS]; // dbglong 32 to 37
    int32_t tracelevel;              // dbglong 20
    uint8_t mode[3];                 // dbgmode 0 to 2
};
info_state &info();

// Hooks of the layers above (each setter returns the previous one):
//   dbgswitch: dbgmode item 1 written while item 0 is set (1 start, 0 stop);
//   clientset: dbgmode item 2: the interface client's settings request for
//              elements 37 and 38 with the text ("X" or empty);
//   dbtrace:   dbgstr 129 (trace file) and 130 (log file) of the table
//              server heading the table class path;
//   counter:   dbglong items kept by other layers (3, 5, 7, 9 to 13, 15,
//              27); a negative answer means "not known here" and reads 0.
using info_switchfn = int (*)(int on);
using info_clientfn = int (*)(int element, const char *text);
using info_dbtracefn = int (*)(int which, const char *name);
using info_counterfn = int32_t (*)(int item);
info_switchfn info_setdbgswitch(info_switchfn fn);
info_clientfn info_setclientset(info_clientfn fn);
info_dbtracefn info_setdbtrace(info_dbtracefn fn);
info_counterfn info_setcounter(info_counterfn fn);
