// The engine side of the source-level debugger: the debugger is a language
// program (kvldpg, by default "!debugger") whose labels the engine calls
// when a session starts (kvldbo), at every stop (kvldbc) and when it ends
// (kvldbx).  While a session is on, trace_i stands over every opcode of the
// live instruction table; it tests the breakpoints and calls the stop
// label, whose answer DBGOPT is the next run state (201 stop before the
// next instruction, 202 run over the current one, 203 run to a
// breakpoint, 7 end the session).
#pragma once

struct prg_obj;

inline constexpr int DBG_STOP = 201, DBG_OVER = 202, DBG_RUN = 203, DBG_END = 7;
inline constexpr int DBG_BREAKS = 8;

// Registers kvldpg, kvldbo, kvldbx, kvldbc and plugs dbg_switch into
// dbgmode item 1.
int dbg_ini();
// Starts (1) or ends (0) a session: 0 or minus an error.
int dbg_switch(int on);
// The trace handler: runs instruction n of p through its saved handler.
int trace_i(prg_obj *p, int n);
// Description of instruction n of p into dst (256 bytes): 0 or error 26
// "insdsc".
int insdsc(prg_obj *p, int n, char *dst);
// "program(line) :  " and the description, into dst (512 bytes).
int step_i(prg_obj *p, int n, char *dst);
// Watches a variable ("Step on variable"): its stores and clears (and its
// reads while dbgmode item 2 is set) are shown through the prompt before
// they happen.  0, -1 when its access routine cannot be watched, or minus
// an error (error 85 when ten watches are set already).  An answer "Q" or
// "q" at the prompt removes the watch.
inline constexpr int DBG_WATCHES = 10;
int dbg_watch(int cls, const char *name);
// The prompt of the watches: shows text, gives the user's answer (at most
// size bytes); the default writes the text on standard error and answers
// nothing.  Returns the previous prompt.
using dbg_promptfn = int (*)(const char *text, char *answer, int size);
dbg_promptfn dbg_setprompt(dbg_promptfn fn);

// The run state and whether a session is on (tests).
int dbg_state();
bool dbg_active();
