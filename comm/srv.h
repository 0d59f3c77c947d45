// Server start-up skeleton: the whole life of a server program.  A server's
// main does nothing but call srv_start with its own hooks; srv_start never
// returns.
//
//   int main(int argc, char **argv)
//   {
//       srv_start(argc, argv, 256, register_drivers, nullptr, drv_handler,
//                 &client_channel, first_hook);
//   }
//
// Command line (after an optional first argument "-k", Kerberos mode: the
// credential cache named by KRB_CC_NAME becomes the process's own and its
// end destroys it, with the caches of the user's ended processes; a cache
// that cannot be taken prints "Erreur ini kerberos %d" and exits):
//   none          direct mode: requests on descriptor 0, replies on 1;
//   one or two    listening mode: a TCP socket on the port KVLNSV (0, any,
//                 when unset); the 3 bytes 0x02, port BE16 are written on the
//                 descriptor of argument 1, which is then closed; one
//                 connection is accepted.  The peer must come from the
//                 expected client host, given in KVLCLIENT (a host name, a
//                 dotted address or a client description "(client=...)"),
//                 and must send the opening byte and the user buffer; the
//                 process id goes back.  Otherwise the connection is closed
//                 and the process exits with the error number as status (27
//                 for another peer or no expected host, the handshake's
//                 error for a broken handshake).
//   three or more input descriptor, output descriptor, a descriptor to close
//                 and, fifth, the client description "(client=%s,port=%d,
//                 srv=%d)": the launcher's mode over descriptors 0 and 1.
//
// Then: memory budget (KB, system allocator), volumes, spare descriptors,
// decimals, local host, messages "FRA", the channel layer, rq_init, channel
// 1 to the client; the first hook (a negative result ends the process with
// that status), the after hook, the signal dispositions, and the request
// loop.
//
// Request loop: one frame at a time (at most 1527 bytes of data; the input
// is read ahead, com_readahead) goes to the handler; a negative result r
// ends the process with status -r.  A failed
// read (the peer gone, a broken frame) sends one status byte (256 - error)
// when it can and exits with the error as status.
//
// Signals: SIGINT, SIGQUIT, SIGPIPE, SIGALRM ignored; SIGHUP (unless
// inherited as ignored) and SIGTERM set a flag that the loop checks between
// frames (a blocking wait for the next frame returns on them): it prints the
// signal's message (chapter 14: SIGTERM 2; others 8 and the number), runs the
// fatal hook with the signal number and exits with that number.  Fault
// signals (SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGURG, SIGSYS)
// write their message, composed at start-up, and end at once (_exit with the
// signal number); the fatal hook does not run for them.
#pragma once
#include <cstdint>

using srv_hook = int (*)();
using srv_fatalfn = void (*)(int sig);
using srv_handlerfn = int (*)(int handle, const uint8_t *data, int length);

constexpr int SRV_REQMAX = 1527; // request data a frame may carry

[[noreturn]] void srv_start(int argc, char **argv, int budget_kb, srv_hook after, srv_fatalfn fatal,
                            srv_handlerfn handler, int *channel_cell, srv_hook first);

// The request loop on a channel (srv_start runs it on channel 1).
[[noreturn]] void srv_loop(int channel, srv_handlerfn handler);

// Installs the dispositions above (srv_start calls it).
int srv_signals();

// The client host taken from the client description (empty in direct mode).
const char *srv_client();
