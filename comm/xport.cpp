// Pipe and TCP transports.
#include "comm/xport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/fdio.h"
#include "runtime/sig.h"
#include "runtime/str.h"

namespace {

// Holds a port in decimal digits or a service name known to the system; getport works out which at
// each call.
char service_setting[256] = "korval";
char local_host[255];

[[noreturn]] void default_hangup() { sig_hdl(SIGHUP); }
// Never null, since com_sethup puts the default in place of a null hook, so hang_up calls it
// without a test.
com_hupfn hangup_hook = default_hangup;

// The peer has gone while this process waits for bytes.
int hang_up()
{
    // With the default hook the process ends here. The failure below is reached only with a hook
    // that returns.
    hangup_hook();
    return seterr(E_SYSTEM, "");
}

// The error comes from errno, so callers run this before any close, which could overwrite it.
int sys_fail(const char *name) { return seterr_errno(name); }

// Signs and blanks are refused too, so "+80" is not a number here.
bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

void copy_text(char *dst, int size, const char *src)
{
    if (size <= 0)
        return;
    strncpyz(dst, src, size);
}

} // namespace

// Null brings back the default. The result is never null and can be handed back later to restore
// the earlier hook.
com_hupfn com_sethup(com_hupfn hook)
{
    com_hupfn old = hangup_hook;
    hangup_hook = hook ? hook : default_hangup;
    return old;
}

// ---------------------------------------------------------------- byte movers

// A pipe that fails or ends while bytes are awaited has lost its peer.
int com_pread(com_ctx fd, void *buf, int n)
{
    // A reader result of 0 counts as a vanished peer, so a request for no bytes must not get that
    // far.
    if (n <= 0)
        return 0;
    return fd_readn(int(fd), buf, size_t(n)) > 0 ? 0 : hang_up();
}

// A short write is continued until every byte is out.  A peer that
// closed its end has gone as surely as one that ends a read.
int com_pwrite(com_ctx fd, const void *bytes, int n)
{
    if (n <= 0)
        return 0;
    if (fd_writen(int(fd), bytes, size_t(n)) == 0)
        return 0;
    // On a pipe EPIPE comes back only where SIGPIPE is ignored or caught; by default the signal
    // ends the process before this test.
    return errno == EPIPE ? hang_up() : sys_fail("");
}

int tcprcv(com_ctx sock, void *buf, int n)
{
    if (n <= 0)
        return 0;
    int r = fd_readn(int(sock), buf, size_t(n), true);
    // Unlike com_pread, only the end of the stream is a hang-up; a read error is returned as a
    // system error and the hook is not run.
    return r > 0 ? 0 : r == 0 ? hang_up() : sys_fail("");
}

int tcpsnd(com_ctx sock, const void *bytes, int n)
{
    if (n <= 0)
        return 0;
    if (fd_writen(int(sock), bytes, size_t(n), true) == 0)
        return 0;
    return errno == EPIPE ? hang_up() : sys_fail("");
}

// Returns as soon as something has arrived, possibly fewer than n bytes. n must be at least 1: a
// read of 0 bytes gives 0, which is taken here for the end of the pipe.
int com_preadsome(com_ctx fd, void *buf, int n)
{
    for (;;) {
        ssize_t r = read(int(fd), buf, size_t(n));
        if (r > 0)
            return int(r);
        if (r < 0 && errno == EINTR)
            continue;
        return hang_up();
    }
}

int tcprcvsome(com_ctx sock, void *buf, int n)
{
    for (;;) {
        ssize_t r = recv(int(sock), buf, size_t(n), 0);
        if (r > 0)
            return int(r);
        if (r < 0 && errno == EINTR)
            continue;
        // End and error are told apart as in tcprcv, whereas com_preadsome treats both as a
        // hang-up.
        return r == 0 ? hang_up() : sys_fail("");
    }
}

// The context is a memory address here, not a descriptor. It is not advanced, so each call copies
// from the same start. An address of 0 or below copies nothing and still succeeds, leaving buf as
// it was.
int mem_read(com_ctx addr, void *buf, int n)
{
    if (addr > 0 && n > 0)
        memcpy(buf, reinterpret_cast<const void *>(addr), size_t(n));
    return 0;
}

int mem_write(com_ctx addr, const void *bytes, int n)
{
    if (addr > 0 && n > 0)
        memcpy(reinterpret_cast<void *>(addr), bytes, size_t(n));
    return 0;
}

// ---------------------------------------------------------------- launcher

int com_spawn(int *rfd, int *wfd)
{
    // Pipe a carries bytes from this process to the launcher, pipe b brings them back. The
    // launcher gets all four numbers, so it can also close the two ends it does not use.
    int a[2], b[2];
    if (pipe(a) < 0)
        return sys_fail("pipe");
    if (pipe(b) < 0) {
        int r = sys_fail("pipe");
        close(a[0]);
        close(a[1]);
        return r;
    }
    // 16 bytes hold any 32-bit int: at most 11 characters with the sign, and the zero.
    char args[4][16];
    snprintf(args[0], sizeof args[0], "%d", a[0]);
    snprintf(args[1], sizeof args[1], "%d", a[1]);
    snprintf(args[2], sizeof args[2], "%d", b[0]);
    snprintf(args[3], sizeof args[3], "%d", b[1]);

    pid_t pid = fork();
    if (pid == 0) {
        char prog[] = "kvlsrv";
        char *argv[] = {prog, args[0], args[1], args[2], args[3], nullptr};
        execvp(prog, argv);
        // execvp returns only on failure. errno is saved at once because the output calls below
        // may change it.
        int e = errno;
        char msg[64];
        snprintf(msg, sizeof msg, "Erreur Systeme %d\n", e);
        fdputs(2, msg);
        // Which program was searched for, and where.
        const char *path = getenv("PATH");
        char why[1024];
        snprintf(why, sizeof why, "kvlsrv: %s (the launcher, searched for on PATH=%.900s)\n", strerror(e),
                 path ? path : "");
        fdputs(2, why);
        close(a[0]);
        close(a[1]);
        close(b[0]);
        close(b[1]);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(255);
    }
    com_setlastpid(pid);
    if (pid < 0) {
        int r = sys_fail("kvlsrv");
        close(a[0]);
        close(a[1]);
        close(b[0]);
        close(b[1]);
        return r;
    }
    // The ends kept here are not inherited by later children: a second
    // launcher holding them would keep this one's peer from seeing the end.
    fcntl(a[1], F_SETFD, FD_CLOEXEC);
    fcntl(b[0], F_SETFD, FD_CLOEXEC);
    int r = 0;
    // The launcher's ends must go: while this process held b[1] itself, a read of b[0] would never
    // see the end after the launcher died.
    if (close(a[0]) < 0)
        r = sys_fail("close");
    if (close(b[1]) < 0 && r == 0)
        r = sys_fail("close");
    if (r < 0) {
        close(a[1]);
        close(b[0]);
        return r;
    }
    *rfd = b[0];
    *wfd = a[1];
    return 0;
}

// Turns the descriptors received as arguments into standard input and output, and returns 4, the
// number of arguments used up.
int srvargs(char **args, int count, char *host, char *service)
{
    if (count < 4 || !args)
        return seterr(E_COUNT, "korval");
    int fd[3];
    for (int i = 0; i < 3; i++) {
        // Nine digits at most keep atoi within an int: 999999999 fits, ten digits might not.
        if (!args[i] || !all_digits(args[i]) || strlen(args[i]) > 9)
            return seterr(E_BADARG, "srvargs");
        fd[i] = atoi(args[i]);
    }
    const char *desc = args[3];
    if (!desc || strlen(desc) >= 256)
        return seterr(E_BADARG, "srvargs");
    // Nothing is closed or moved until all arguments have passed, so a refused call leaves the
    // descriptors as they were.
    close(fd[2]);
    setenv("KVLCLIENT", desc, 1);
    getclient(desc, host, service);
    // Over the network both are the connection's one descriptor: it is
    // closed only once both standard descriptors hold it.
    if (fd[0] != 0)
        dup2(fd[0], 0);
    if (fd[1] != 1)
        dup2(fd[1], 1);
    if (fd[0] > 1)
        close(fd[0]);
    // With 5 and 5 the line above has already closed the descriptor, and a second close would fail
    // or hit a reused number; with 5 and 7 both are closed.
    if (fd[1] > 1 && fd[1] != fd[0])
        close(fd[1]);
    return 4;
}

// ---------------------------------------------------------------- service, hosts

int setsrv(const char *text)
{
    copy_text(service_setting, sizeof service_setting, text ? text : "");
    return 0;
}

const char *getsrv() { return service_setting; }

// Gives the port in host order, or minus an error. The range is not checked here: "70000" yields
// 70000, which tcpopen then refuses.
int getport()
{
    const char *s = service_setting;
    if (!*s || s[0] == '0')
        return atoi(s);
    // More than nine digits could overflow atoi and are refused as a value error.
    if (all_digits(s))
        return strlen(s) > 9 ? seterr(E_VALUE, s) : atoi(s);
    struct servent *se = getservbyname(s, "tcp");
    if (!se)
        return seterr(-syserr(ENOENT), s);
    return ntohs(uint16_t(se->s_port));
}

namespace {

// Maps a failed name lookup onto the system error mapping.
int lookup_fail(int rc, const char *text)
{
    // errno means something only with EAI_SYSTEM. Other resolver codes have no errno, so all but
    // the memory failure become "not found".
    int e = rc == EAI_SYSTEM && errno ? errno : (rc == EAI_MEMORY ? ENOMEM : ENOENT);
    return seterr(-syserr(e), text);
}

} // namespace

// Only IPv4 is asked for and only the first address is kept. out is filled on success alone.
int hstlook(const char *host, hst_ent *out)
{
    if (!host)
        host = "";
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc == 0 && res) {
        const char *canon = res->ai_canonname ? res->ai_canonname : host;
        copy_text(out->name, sizeof out->name, canon);
        out->addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
        return 0;
    }
    if (res)
        freeaddrinfo(res);
    // Only a text starting with 1 to 9 gets the second try by address. "3abc" passes this test but
    // is refused by inet_pton below.
    if (host[0] < '1' || host[0] > '9')
        return lookup_fail(rc, host);
    // A dotted address whose name lookup failed: look the address up.
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1)
        return seterr(E_NOTFOUND, host);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    char name[NI_MAXHOST];
    // Without NI_NAMEREQD an address that has no name would come back as digits and pass for a
    // success.
    rc =
        getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, name, sizeof name, nullptr, 0, NI_NAMEREQD);
    if (rc != 0)
        return lookup_fail(rc, host);
    copy_text(out->name, sizeof out->name, name);
    out->addr = a.s_addr;
    return 0;
}

// Either output may be left out with a null pointer or a size of 0; the lookup is made all the
// same.
int gethst(const char *host, char *canon, int csize, char *dotted, int dsize)
{
    hst_ent e;
    int r = hstlook(host, &e);
    if (r < 0)
        return r;
    if (canon && csize > 0)
        copy_text(canon, csize, e.name);
    if (dotted && dsize > 0) {
        char buf[INET_ADDRSTRLEN];
        struct in_addr a;
        // The address stays in network order from hstlook to inet_ntop, so no swap is needed.
        a.s_addr = e.addr;
        inet_ntop(AF_INET, &a, buf, sizeof buf);
        copy_text(dotted, dsize, buf);
    }
    return 0;
}

int stlhst()
{
    char name[256];
    if (gethostname(name, sizeof name) < 0 || !name[0])
        return seterr(E_BADARG, "stlhst");
    // A name cut to the buffer may come without its zero.
    name[sizeof name - 1] = 0;
    // An unresolvable own name is no failure: the error is cleared and the plain system name
    // serves instead.
    if (gethst(name, local_host, sizeof local_host, nullptr, 0) < 0) {
        clrerr();
        copy_text(local_host, sizeof local_host, name);
    }
    return 0;
}

const char *lochst() { return local_host; }

// ---------------------------------------------------------------- sockets

int tcpopen(const char *host, int port)
{
    // A number that is no port would reach another port once cut to 16 bits.
    if (port < 0 || port > 65535)
        return seterr(E_VALUE, "connect");
    hst_ent e;
    int r = hstlook(host, &e);
    if (r < 0)
        return r;
    // Close-on-exec keeps programs started later, such as the launcher of com_spawn, from holding
    // the connection open.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return sys_fail("socket");
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = e.addr;
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        r = sys_fail("connect");
        sockclose(s);
        return r;
    }
    // Sends small messages at once instead of holding them back to be joined with later ones.
    int one = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        r = sys_fail("connect");
        sockclose(s);
        return r;
    }
    return s;
}

int tcpcon(const char *host, int port, int *rfd, int *wfd)
{
    // Port 0 stands for the service setting, which is read at the time of the call.
    if (port == 0) {
        port = getport();
        if (port < 0)
            return port;
    }
    int s = tcpopen(host, port);
    if (s < 0)
        return s;
    *rfd = s;
    *wfd = s;
    return 0;
}

// Returns the listening descriptor. size goes in as the room at addr and comes out as 16 when the
// bound address was stored, else 0; with port 0 this shows which port the system picked.
int ecoutsock(int port, void *addr, int *size)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return sys_fail("socket");
    int one = 1;
    const char *rua = getenv("KVLRUA");
    // atoi decides, so "1" turns address reuse on, while "0" or a word such as "yes" leaves it
    // off.
    if (rua && atoi(rua) != 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        int r = sys_fail("ecoutsock");
        sockclose(s);
        return r;
    }
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        int r = sys_fail("bind");
        sockclose(s);
        return r;
    }
    if (listen(s, 5) < 0) {
        int r = sys_fail("listen");
        sockclose(s);
        return r;
    }
    if (size) {
        if (*size >= 16 && addr) {
            socklen_t len = sizeof(sockaddr_in);
            if (getsockname(s, static_cast<sockaddr *>(addr), &len) < 0) {
                int r = sys_fail("getsockname");
                sockclose(s);
                return r;
            }
            *size = 16;
        } else {
            *size = 0;
        }
    }
    // On Linux accepted sockets inherit this option, so a peer that dies silently is noticed in
    // the end even on an idle connection.
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) {
        int r = sys_fail("ecoutsock");
        sockclose(s);
        return r;
    }
    return s;
}

int Accept(int sock, void *addr, int *size)
{
    struct sockaddr_storage peer;
    for (;;) {
        socklen_t len = sizeof peer;
        int s = accept4(sock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (s >= 0) {
            // With too little room nothing is stored and size keeps its value, whereas ecoutsock
            // sets it to 0.
            if (size && *size >= 16 && addr) {
                memcpy(addr, &peer, 16);
                *size = 16;
            }
            return s;
        }
        // These concern a signal or one client that left before being accepted; the listening
        // socket still works, so the wait goes on.
        if (errno == EINTR || errno == ECONNABORTED || errno == ENOTCONN)
            continue;
        return sys_fail("Accept");
    }
}

// The port is returned in network order as it stands in the address: port 80 reads as 20480 on a
// little-endian machine until ntohs is applied.
int peername(const void *addr, char *buf, int size, int lookup)
{
    struct sockaddr_in sa;
    // The copy spares the caller any alignment rule for addr, but 16 bytes must be readable there.
    memcpy(&sa, addr, sizeof sa);
    if (sa.sin_family != AF_INET) {
        copy_text(buf, size, "-");
        return sa.sin_port;
    }
    // A failed name lookup is not reported; the dotted address below takes its place.
    if (lookup) {
        char name[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                        NI_NAMEREQD) == 0) {
            copy_text(buf, size, name);
            return sa.sin_port;
        }
    }
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted))
        copy_text(buf, size, dotted);
    else
        copy_text(buf, size, "?");
    return sa.sin_port;
}

int sockclose(int fd)
{
    int r;
    do
        r = close(fd);
    while (r < 0 && errno == EINTR);
    return r;
}
