// Signal installer: one common handler for every program.  A program says,
// signal by signal, whether to leave, ignore or catch it and hands over one
// callback with a per-signal argument.  The handler never returns: the
// callback ends the process itself or the handler ends it with status 2.
//
// Callbacks run inside the signal handler: they may only do
// async-signal-safe work (write(2), unlink, kill, _exit, setting a flag).
// Work that needs the file layers, pools or child processes must wait for
// a safe point in the program's main loop.
#pragma once
#include <cstdint>

using sig_cb = void (*)(int32_t arg, int sig);

constexpr int SIG_COUNT = 64; // signals 0..63 can carry a callback

// actions[1..count]: 0 leave, 1 ignore, 2 catch unless inherited as
// ignored, other values catch.  arguments[0] is the argument of direct
// calls with signal 0.  count at most 63.
int sig_ini(const int *actions, const int32_t *arguments, int count, sig_cb callback);

// The common handler; also entered directly (e.g. with SIGHUP when the
// peer of a channel has gone).  Never returns.
[[noreturn]] void sig_hdl(int sig);
