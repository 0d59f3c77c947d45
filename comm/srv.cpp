// Server start-up skeleton: command line, base library, client channel,
// hooks, signals and the request loop.
#include "comm/srv.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

#include "comm/chan.h"
#include "comm/hs.h"
#include "comm/krb.h"
#include "comm/rq.h"
#include "comm/xport.h"
#include "runtime/be.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/fdio.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"
#include "runtime/sig.h"
#include "runtime/str.h"

namespace {

constexpr int NSIG_MSG = 32;

// Process-wide skeleton state.
struct srv_global {
    srv_fatalfn fatal = nullptr;    // run on a caught termination
    char client[256] = {};          // client host of the description
    char krbcache[256] = {};        // KRB_CC_NAME in Kerberos mode
    pid_t krbpid = 0;               // the process whose end destroys the cache
    volatile sig_atomic_t stop = 0; // signal number that ends the loop
    int wake[2] = {-1, -1};         // self-pipe: a caught signal wakes the wait
    char msg[NSIG_MSG][200] = {};   // precomposed messages of the fault signals
};

srv_global sg;

[[noreturn]] void die(int status) { exit(status); }

void print_err(const char *fmt, int v)
{
    char line[128];
    snprintf(line, sizeof line, fmt, v);
    fdputs(2, line);
}

// The message of chapter 14 for a signal, composed into out.
void sig_text(int sig, char *out, size_t size)
{
    int no = sig == SIGINT    ? 3
             : sig == SIGILL  ? 4
             : sig == SIGFPE  ? 9
             : sig == SIGSEGV ? 6
             : sig == SIGTERM ? 2
                              : 8;
    const char *m = getmes(0, 14, no);
    if (no == 8)
        snprintf(out, size, "%s%d\n", m ? m : "", sig);
    else
        snprintf(out, size, "%s\n", m ? m : "");
}

// Fault signals: only async-signal-safe work here.
void on_fault(int32_t, int sig)
{
    if (sig > 0 && sig < NSIG_MSG) {
        const char *m = sg.msg[sig];
        ssize_t w = write(2, m, strlen(m));
        (void)w;
    }
    _exit(sig);
}

extern "C" void on_term(int sig)
{
    int saved = errno;
    if (!sg.stop)
        sg.stop = sig;
    if (sg.wake[1] >= 0) {
        char b = 1;
        ssize_t w = write(sg.wake[1], &b, 1);
        (void)w;
    }
    errno = saved;
}

// A read that finds its peer gone takes the hang-up path of the loop.
void on_hangup()
{
    if (!sg.stop)
        sg.stop = SIGHUP;
}

[[noreturn]] void finish_signal(int sig)
{
    char text[256];
    sig_text(sig, text, sizeof text);
    fdputs(2, text);
    if (sg.fatal)
        sg.fatal(sig);
    exit(sig);
}

void catch_flag(int sig, bool unless_ignored)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a blocking wait returns
    if (sigaction(sig, &sa, &old) == 0 && unless_ignored && old.sa_handler == SIG_IGN)
        signal(sig, SIG_IGN);
}

// Waits until the channel's input can be read or a caught signal arrived.
void wait_frame(int channel)
{
    chan_desc *d = com_desc(channel);
    if (!d || (d->xport != XP_PIPE && d->xport != XP_TCP) || com_pending(channel) > 0)
        return;
    struct pollfd p[2] = {{int(d->ctx[CX_REQIN]), POLLIN, 0}, {sg.wake[0], POLLIN, 0}};
    while (!sg.stop) {
        int r = poll(p, sg.wake[0] >= 0 ? 2 : 1, -1);
        if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        if (r < 0 && errno != EINTR)
            return;
    }
}

// Is the peer of addr the expected client host?
bool peer_expected(const void *addr)
{
    const char *want = getenv("KVLCLIENT");
    if (!want || !*want)
        return false;
    char host[256] = {}, service[256] = {};
    if (want[0] == '(')
        getclient(want, host, service);
    else
        snprintf(host, sizeof host, "%s", want);
    char canon[256], dotted[64], peer[64];
    if (!host[0] || gethst(host, canon, sizeof canon, dotted, sizeof dotted) < 0)
        return false;
    peername(addr, peer, sizeof peer, 0);
    return strcmp(peer, dotted) == 0;
}

// Listening mode: announce the port on fd, accept one connection from the
// expected client and run the server side of the handshake.  The socket.
int listen_mode(int fd)
{
    const char *nsv = getenv("KVLNSV");
    int port = nsv ? atoi(nsv) : 0;
    uint8_t addr[16] = {};
    int size = sizeof addr;
    int ls = ecoutsock(port, addr, &size);
    if (ls < 0) {
        char t[256];
        fdputs(2, errtext(t));
        fdputs(2, "\n");
        die(-ls);
    }
    uint8_t ann[3] = {0x02};
    be_put16(ann + 1, unsigned(be_get16(addr + 2))); // sin_port, network order
    fd_writen(fd, ann, 3);                           // a starter that went away learns nothing more
    close(fd);
    size = sizeof addr;
    int s = Accept(ls, addr, &size);
    sockclose(ls);
    if (s < 0) {
        char t[256];
        fdputs(2, errtext(t));
        fdputs(2, "\n");
        die(-s);
    }
    int service = 0, mode = 0;
    uint8_t users[USRBUF_SIZE];
    int r = peer_expected(addr) ? 0 : seterr(E_PERM, "srv_start");
    if (r >= 0)
        r = r_serv(s, &service, &mode);
    if (r >= 0)
        r = r_busers(s, users);
    memset(users, 0, sizeof users); // the password is not kept
    if (r >= 0)
        r = w_proc(s, int32_t(getpid()), 0);
    if (r < 0) {
        sockclose(s);
        die(-r);
    }
    return s;
}

// The modes' descriptor arguments (after "-k"): none, one or two (the
// port-announcing descriptor first), or three or more (input, output, the
// descriptor to close, then the client description), each a plain number;
// the descriptor to close may be -1, none.
bool args_fit(int argc, char **argv)
{
    int fds = argc >= 4 ? 3 : argc - 1;
    for (int i = 1; i <= fds; i++) {
        const char *a = argv[i];
        if (a && i == 3 && argc >= 4 && strcmp(a, "-1") == 0)
            continue;
        if (!a || !a[0] || strlen(a) > 9 || strspn(a, "0123456789") != strlen(a))
            return false;
    }
    return true;
}

} // namespace

const char *srv_client() { return sg.client; }

int srv_signals()
{
    signal(SIGCHLD, SIG_DFL);
    int act[SIG_COUNT] = {};
    int32_t arg[SIG_COUNT] = {};
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGALRM})
        act[sig] = 1;
    for (int sig : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGURG, SIGSYS})
        act[sig] = 3;
    for (int sig = 1; sig < NSIG_MSG; sig++)
        if (act[sig] == 3)
            sig_text(sig, sg.msg[sig], sizeof sg.msg[sig]);
    int r = sig_ini(act, arg, SIG_COUNT - 1, on_fault);
    if (r < 0)
        return r;
    if (sg.wake[0] < 0 && pipe2(sg.wake, O_CLOEXEC | O_NONBLOCK) < 0)
        sg.wake[0] = sg.wake[1] = -1;
    catch_flag(SIGHUP, true);
    catch_flag(SIGTERM, false);
    com_sethup(on_hangup);
    return 0;
}

void srv_loop(int channel, srv_handlerfn handler)
{
    static uint8_t buf[SRV_REQMAX + 1];
    // Every byte of this channel's input is read through the channel table:
    // a frame comes in one read.
    if (com_desc(channel))
        com_readahead(channel, CX_REQIN);
    for (;;) {
        wait_frame(channel);
        if (sg.stop)
            finish_signal(sg.stop);
        int handle = 0, length = 0;
        int r = com_rcvmsg(channel, &handle, &length, buf, sizeof buf);
        if (sg.stop)
            finish_signal(sg.stop);
        if (r < 0) {
            com_sndst(channel, r);
            exit(r);
        }
        r = handler(handle, buf, length);
        if (r < 0)
            exit(-r);
    }
}

void srv_start(int argc, char **argv, int budget_kb, srv_hook after, srv_fatalfn fatal, srv_handlerfn handler,
               int *channel_cell, srv_hook first)
{
    const char *prog = argv[0] ? argv[0] : "server";
    // A starter or client that went away must not end the process through
    // the broken-pipe signal: from the port announcement on, a write to a
    // lost peer is a failed write (or the channel's hang-up).
    signal(SIGPIPE, SIG_IGN);
    // 1. Kerberos mode.
    bool krb = false;
    if (argc >= 2 && strcmp(argv[1], "-k") == 0) {
        const char *cc = getenv("KRB_CC_NAME");
        snprintf(sg.krbcache, sizeof sg.krbcache, "%s", cc ? cc : "");
        krb = true;
        argc--;
        argv++;
    }
    // The arguments must be what one of the connection modes expects: a
    // mistyped one never starts a listening server.
    if (!args_fit(argc, argv)) {
        const char *slash = strrchr(prog, '/');
        char line[512];
        snprintf(line, sizeof line, "usage: %.255s [-k] [announce-fd | in-fd out-fd close-fd [client]]\n",
                 slash ? slash + 1 : prog);
        fdputs(2, line);
        exit(1);
    }
    // 2. Client description.
    if (argc >= 5) {
        char service[256] = {};
        getclient(argv[4], sg.client, service);
        if (service[0])
            setsrv(service);
    } else if (argc <= 1) {
        setsrv("korval");
        sg.client[0] = 0;
    }
    // 3. Connection mode.
    int xport = XP_PIPE, in = 0, out = 1;
    if (argc == 2 || argc == 3) {
        int fd = atoi(argv[1]);
        in = out = listen_mode(fd);
        xport = XP_TCP;
    } else if (argc >= 4) {
        int a = atoi(argv[1]), b = atoi(argv[2]), c = atoi(argv[3]);
        if (c > 2)
            close(c);
        // A connection from the listener is both input and output: it is
        // closed only once both copies are made.
        if (a != 0)
            dup2(a, 0);
        if (b != 1)
            dup2(b, 1);
        if (a != 0 && a != 1)
            close(a);
        if (b != 1 && b != 0 && b != a)
            close(b);
    }
    // 4. Memory.
    Ini_malloc(budget_kb, 2);
    // 5. Kerberos: the cache the launcher made becomes this process's own,
    // and the process's end destroys it.
    if (krb) {
        int r = krbini();
        if (r >= 0)
            r = krbget(0, nullptr);
        if (r >= 0)
            r = krbdft(sg.krbcache);
        if (r < 0) {
            print_err("Erreur ini kerberos %d\n", r);
            exit(r);
        }
        com_setsec(2);
        sg.krbpid = getpid();
        atexit([] {
            if (getpid() == sg.krbpid)
                krbexit();
        });
    }
    // 6. Base library.
    vol_init(nullptr);
    kvf_setspare("/dev/null");
    kvf_reserve(5);
    dcbinit();
    stlhst();
    ini_mess("FRA");
    int r = inicom("", nullptr);
    if (r < 0)
        exit(r);
    // 7. Channel pool and the reply buffer.
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        exit(-errlast());
    if ((r = rq_init()) < 0)
        exit(r);
    // 8. Channel 1 to the client.
    r = com_new(1, -1, pool, xport, out, in, out, in, 0, nullptr);
    if (r < 0)
        exit(r);
    // 9. Hooks, signals, loop.
    if (channel_cell)
        *channel_cell = 1;
    sg.fatal = fatal;
    if (first && (r = first()) < 0)
        exit(r);
    if (after)
        after();
    srv_signals();
    clrerr(); // start-up leaves no error to fetch
    srv_loop(1, handler);
}
