// Signal installer and the common signal handler.
#include "runtime/sig.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "runtime/err.h"

namespace {

sig_cb callbacks[SIG_COUNT];
int32_t cb_args[SIG_COUNT];
std::atomic<int> entries; // never reset; lock-free, so safe in the handler

extern "C" void on_signal(int sig) { sig_hdl(sig); }

// The common handler, re-entrant: a callback that raises a caught signal
// again enters it at once (counted, see sig_hdl).
int install(int sig, struct sigaction *old)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;
    return sigaction(sig, &sa, old);
}

void set_ignore(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

} // namespace

int sig_ini(const int *actions, const int32_t *arguments, int count, sig_cb callback)
{
    if (count < 0 || count >= SIG_COUNT)
        return seterr(E_BADARG, "sig_ini");
    callbacks[0] = callback;
    cb_args[0] = arguments ? arguments[0] : 0;
    for (int sig = 1; sig <= count; sig++) {
        int act = actions[sig];
        int32_t arg = arguments ? arguments[sig] : 0;
        if (act == 0)
            continue;
        if (act == 1) {
            set_ignore(sig);
            continue;
        }
        struct sigaction old;
        memset(&old, 0, sizeof old);
        if (install(sig, &old) != 0)
            continue; // not catchable (SIGKILL, SIGSTOP, reserved)
        if (act == 2 && old.sa_handler == SIG_IGN) {
            set_ignore(sig); // started with the signal ignored: keep it so
            continue;
        }
        callbacks[sig] = callback;
        cb_args[sig] = arg;
    }
    return 0;
}

void sig_hdl(int sig)
{
    if (entries.fetch_add(1) + 1 >= 9)
        _exit(1);
    if (sig > 0 && sig < SIG_COUNT)
        install(sig, nullptr);
    if (sig >= 0 && sig < SIG_COUNT && callbacks[sig])
        callbacks[sig](cb_args[sig], sig);
    _exit(2);
}
