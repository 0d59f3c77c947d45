// The listener: options, trace and log files, the accept loop and the start
// of one launcher per connection.
#include "lsn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comm/xport.h"
#include "lnc.h"
#include "runtime/err.h"
#include "runtime/sig.h"
#include "runtime/str.h"

namespace {

// The daemon's state.
struct lsn_state {
    int trace;           // trace descriptor; 0 when tracing is off
    char trapath[256];   // the trace file's path when one is open
    int listen;          // the listening socket, for the signal handler; -1 before
    int lookup;          // 1: reverse name lookup of clients
    int port;            // the listening port
};
lsn_state st = {0, "", -1, 1, 0};

void tracef(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tracef(const char *fmt, ...)
{
    if (st.trace <= 0)
        return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fdputs(st.trace, line);
}

[[noreturn]] void usage(const char *prog)
{
    printf("Usage :\n%s [-v] [[-s] {nom service | numero service }]\n", prog);
    fflush(stdout);
    exit(1);
}

// Signal callback and the end of a fatal error (sig 0): the listening
// socket is shut down, the standard descriptors closed, and the status is
// the signal's number.
void lsn_stop(int32_t, int sig)
{
    // The common handler has already re-armed the signal.
    if (st.listen >= 0)
        shutdown(st.listen, SHUT_RDWR);
    close(0);
    close(1);
    close(2);
    _exit(sig);
}

[[noreturn]] void lsn_fatal(const char *name)
{
    int e = errno;
    const err_state &es = err_get();
    if (es.sys_errno)
        e = es.sys_errno;
    char line[512];
    snprintf(line, sizeof line, "%s[%d] : %s\n", name, e, strerror(e));
    fdputs(2, line);
    lsn_stop(0, 0);
    _exit(0);
}

// A file of the daemon, "kvld<pid>.<ext>" in dir: appended to, created with
// mode 0640, never through a symbolic link.
int open_own(const char *dir, const char *ext, char *path, int size)
{
    snprintf(path, static_cast<size_t>(size), "%s/kvld%d.%s", dir, static_cast<int>(getpid()), ext);
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0640);
}

void lsn_opentra(const char *dir)
{
    if (st.trace > 2)
        close(st.trace);
    st.trace = 2;
    st.trapath[0] = 0;
    if (!dir || !dir[0])
        return;
    char path[PATH_MAX];
    int fd = open_own(dir, "tra", path, sizeof path);
    if (fd < 0)
        return;
    st.trace = fd;
    strncpyz(st.trapath, path, sizeof st.trapath);
}

void lsn_openlog(const char *dir)
{
    if (dir && dir[0]) {
        char path[PATH_MAX];
        int fd = open_own(dir, "log", path, sizeof path);
        if (fd >= 0) {
            if (fd != 2) {
                dup2(fd, 2);
                close(fd);
            }
            return;
        }
        tracef("Warning : Le fichier %s n'a pas put etre ouvert (erreur %d)\n", path, errno);
    }
    // Standard error unusable: error texts go nowhere rather than into
    // whatever the descriptor number is given to next.
    if (fcntl(2, F_GETFD) < 0 || fflush(stderr) != 0) {
        int fd = open("/dev/null", O_WRONLY | O_APPEND);
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            close(fd);
        }
    }
}

pid_t fork_retry()
{
    pid_t pid;
    do
        pid = fork();
    while (pid < 0 && errno == EINTR);
    return pid;
}

// Starts a program of the daemon's own directory in a child; the child's
// descriptor keep stays open across the exec.
pid_t start_prog(const char *prog, char *const *argv, int keep)
{
    char path[PATH_MAX];
    if (lnc_progpath(prog, path, sizeof path) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    pid_t pid = fork_retry();
    if (pid != 0)
        return pid;
    // The daemon ignores the end of its children; the programs it starts
    // must see it at its default to wait for their own.
    signal(SIGCHLD, SIG_DFL);
    if (keep >= 0)
        fcntl(keep, F_SETFD, 0);
    execv(path, argv);
    tracef("erreur %d\n", errno);
    _exit(0);
}

[[noreturn]] void lsn_startfsq(const char *arg)
{
    tracef("Lancement du processus qsvfsq...");
    char prog[] = "qsvfsq";
    char *argv[] = {prog, const_cast<char *>(arg), nullptr};
    pid_t pid = start_prog(prog, argv, -1);
    if (pid < 0)
        tracef("erreur %d\n", errno);
    else
        tracef("ok (%d)\n", static_cast<int>(pid));
    exit(0);
}

void setopt_retry(int s, int level, int name, const void *val, socklen_t len)
{
    while (setsockopt(s, level, name, val, len) < 0 && errno == EINTR) {
    }
}

void lsn_spawn(int listen, int s, const char *desc)
{
    int one = 1;
    setopt_retry(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct linger lg = {1, 10};
    setopt_retry(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);

    char targ[16], sarg[16], larg[16], dash[] = "-", prog[] = "kvlsrv";
    if (st.trace > 0)
        snprintf(targ, sizeof targ, "a%d", st.trace);
    else
        snprintf(targ, sizeof targ, "b");
    snprintf(sarg, sizeof sarg, "%d", s);
    snprintf(larg, sizeof larg, "%d", listen);
    char *argv[] = {prog, targ, sarg, sarg, larg, const_cast<char *>(desc), dash, dash, nullptr};
    tracef("Lancement du processus kvlsrv...");
    pid_t pid = start_prog(prog, argv, s);
    if (pid < 0)
        tracef("erreur %d\n", errno);
    else
        tracef("ok (%d)\n", static_cast<int>(pid));
    while (close(s) < 0 && errno == EINTR) {
    }
}

} // namespace

void lsn_time(char *buf)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    char ct[32];
    if (!ctime_r(&t, ct))
        snprintf(ct, sizeof ct, "%-24s\n", "?");
    unsigned short ms = static_cast<unsigned short>(ts.tv_nsec / 1000000);
    if (snprintf(buf, 64, " %.19s.%hu %s", ct, ms, ct + 20) >= 64)
        buf[63] = 0;
}

int lsn_loop(int argc, char **argv)
{
    // 1. Options.
    setsrv("korval");
    const char *logdir = nullptr, *tradir = nullptr, *fsq = nullptr;
    bool tracing = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "?l:o:r:s:vt:e:")) != -1) {
        switch (c) {
        case 's': setsrv(optarg); break;
        case 'l': logdir = optarg; break;
        case 't':
            tradir = optarg;
            tracing = true;
            break;
        case 'v': tracing = true; break;
        case 'o': {
            const char *colon = strchr(optarg, ':');
            if (colon) {
                // Only a descriptor number is closed; "x:9" closes nothing.
                if (colon > optarg && strspn(optarg, "0123456789") == static_cast<size_t>(colon - optarg))
                    close(atoi(optarg));
                fsq = colon + 1;
            } else {
                fsq = optarg;
            }
            setsrv("");
            break;
        }
        default: usage(argv[0]);
        }
    }
    if (optind < argc)
        usage(argv[0]);

    // 2. Interrupts and the end of children are ignored (the system reaps
    // the launchers); every other signal keeps its disposition.
    int actions[SIG_COUNT] = {};
    actions[SIGINT] = 1;
    actions[SIGCHLD] = 1;
    sig_ini(actions, nullptr, SIG_COUNT - 1, lsn_stop);

    // 3-5. Reverse lookup, trace, log.
    st.lookup = getenv("KVLRSN") ? 0 : 1;
    if (!tradir)
        tradir = getenv("KVLDTRA");
    if (tracing)
        lsn_opentra(tradir);
    if (!logdir)
        logdir = getenv("KVLDLOG");
    lsn_openlog(logdir);

    // 6-7. Port; the file server.
    int port = getport();
    if (fsq)
        lsn_startfsq(fsq);
    if (port < 0) {
        char line[512];
        snprintf(line, sizeof line, "%s : service tcp \"%s\" inconnu\n", argv[0], getsrv());
        fdputs(2, line);
        return 1;
    }

    // 8-9. The listening socket (close-on-exec: no launcher keeps it), then
    // the signals that stop the daemon.
    struct sockaddr_in self {};
    int size = sizeof self;
    st.listen = ecoutsock(port, &self, &size);
    if (st.listen < 0)
        lsn_fatal("ecoutsok");
    st.port = ntohs(self.sin_port);
    // A burst of clients waits in the queue rather than being refused: the
    // listener hands each connection on at once, so the queue empties fast.
    listen(st.listen, SOMAXCONN);
    int stops[SIG_COUNT] = {};
    stops[SIGHUP] = 3;
    stops[SIGTERM] = 3;
    sig_ini(stops, nullptr, SIG_COUNT - 1, lsn_stop);

    // 10. Accept loop.
    for (;;) {
        tracef("Connexion sur...\n");
        struct sockaddr_in peer {};
        int psize = sizeof peer;
        int s = Accept(st.listen, &peer, &psize);
        if (s < 0)
            lsn_fatal("accept");
        char host[256];
        int pport = ntohs(static_cast<uint16_t>(peername(&peer, host, sizeof host, st.lookup)));
        char when[64];
        lsn_time(when);
        tracef(" %s at %s", host, when);
        char desc[256];
        // A description cut short leaves no client host to trust.
        if (snprintf(desc, sizeof desc, "(client=%s,port=%d,srv=%d)", host, pport, st.port) >=
            static_cast<int>(sizeof desc))
            desc[sizeof desc - 1] = 0;
        lsn_spawn(st.listen, s, desc);
    }
}
