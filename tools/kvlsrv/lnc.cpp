// The service launcher: direct mode, network mode, the classic login and the
// launch of the service program.
#include "lnc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/chan.h"
#include "comm/hs.h"
#include "comm/krb.h"
#include "comm/xport.h"
#include "engine/core/pw.h"
#include "runtime/err.h"
#include "runtime/fdio.h"
#include "runtime/mem.h"
#include "runtime/pack.h"
#include "runtime/sig.h"
#include "runtime/str.h"

namespace {

constexpr const char *UNAVAILABLE = "security mode unavailable";
constexpr int VEC_MAX = 8; // seven texts and the closing null

// The service argument vector: the program name first (argument 0), then up
// to seven texts.
struct svc_vec {
    const char *arg[VEC_MAX + 1];
    int count;
};

void vec_add(svc_vec *v, const char *text)
{
    if (v->count < VEC_MAX)
        v->arg[v->count++] = text;
    v->arg[v->count] = nullptr;
}

// The service's own option (korval "-c", z9 "-b"), when it has one.
void vec_option(svc_vec *v, int service)
{
    const char *opt = service > 0 && service < PROG_KINDS ? prog_tab[PROG_KINDS + service] : nullptr;
    if (opt)
        vec_add(v, opt);
}

// Trace lines go to the listener's trace file; descriptor 0 writes nothing.
void tracef(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tracef(int fd, const char *fmt, ...)
{
    if (fd <= 0)
        return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fdputs(fd, line);
}

// The error record on a socket (network mode) or a pipe (direct mode).
int sndError(int fd, int code, const char *text, int pipe)
{
    int r = w_errrec(fd, code, text, pipe);
    return r < 0 ? seterr(r, "sndError") : 0;
}

[[noreturn]] void svc_fatal(int err)
{
    char line[64];
    snprintf(line, sizeof line, "\n%s : Erreur No %d\n", "kvlsrv", err);
    fdputs(2, line);
    exit(1);
}

// A descriptor number given on the command line: digits only.
int fd_arg(const char *text)
{
    if (!text || !text[0] || strlen(text) > 9)
        return -1;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return -1;
    return atoi(text);
}

// Appends src to dst (size bytes) only when it fits whole.
void append_fit(char *dst, int size, const char *src)
{
    size_t have = strlen(dst), add = strlen(src);
    if (have + add < static_cast<size_t>(size))
        memcpy(dst + have, src, add + 1);
}

// Compares two texts in a time that depends only on their lengths.
bool same_text(const char *a, const char *b)
{
    size_t n = strlen(a);
    if (strlen(b) != n)
        return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < n; i++)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// A stored hash that no password may match: empty, locked or disabled.
bool hash_refused(const char *hash) { return !hash || !hash[0] || hash[0] == '!' || hash[0] == '*'; }

// The shadow entry's dates, in days since the epoch: the account has expired,
// the password must be changed first, or it is past its maximum age.
bool shadow_expired(const struct spwd *sp)
{
    long today = static_cast<long>(time(nullptr) / 86400);
    if (sp->sp_expire > 0 && today >= sp->sp_expire)
        return true;
    if (sp->sp_lstchg == 0)
        return true;
    return sp->sp_lstchg > 0 && sp->sp_max >= 0 && today > sp->sp_lstchg + sp->sp_max;
}

// The errno saved when a login is refused, for the refusal trace line.
int saved_errno = 0;

// Sends the error record of a refused login and returns the pending error.
int refuse(int fd, int code, const char *text, int err)
{
    sndError(fd, code, text, 0);
    return err;
}

} // namespace

void lnc_decode(int byte, int *service, int *mode)
{
    if (byte >= 100) {
        *service = byte % 100;
        *mode = byte / 100;
    } else {
        *service = byte;
        *mode = 0;
    }
}

int lnc_split(const uint8_t *bytes, int total, lnc_user *out)
{
    memset(out, 0, sizeof *out);
    if (total < 3 || total > 255)
        return seterr(E_BADARG, "ubuf_split");
    char *field[3] = {out->user, out->cuser, out->password};
    // Each length byte and its text lie within the T bytes; the running
    // position p never passes total, so the sum 3 + U + C + P <= T holds.
    int p = 0;
    for (int i = 0; i < 3; i++) {
        if (p >= total || p + 1 + bytes[p] > total) {
            memset(out, 0, sizeof *out);
            return seterr(E_BADARG, "ubuf_split");
        }
        int n = bytes[p];
        memcpy(field[i], bytes + p + 1, static_cast<size_t>(n));
        field[i][n] = 0;
        p += 1 + n;
    }
    if (strncmp(out->password, "CRYPT:", 6) == 0) {
        char clear[PW_BUFSIZE];
        pw_unscramble(out->password + 6, nullptr, clear);
        clrerr();
        strncpyz(out->password, clear, LNC_TEXT);
        memset(clear, 0, sizeof clear);
    }
    return 0;
}

int lnc_progpath(const char *name, char *out, int size)
{
    static char dir[PATH_MAX];
    if (!dir[0]) {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return seterr(E_BADARG, name);
        self[n] = 0;
        char *slash = strrchr(self, '/');
        if (!slash)
            return seterr(E_BADARG, name);
        *slash = 0;
        strncpyz(dir, self[0] ? self : "/", sizeof dir);
    }
    if (snprintf(out, static_cast<size_t>(size), "%s/%s", dir, name) >= size)
        return seterr(E_BADARG, name);
    return 0;
}

int pwd_check(const char *user, const char *password)
{
    struct passwd *pw = getpwnam(user);
    if (!pw)
        return 1;
    char hash[LNC_TEXT * 2];
    strncpyz(hash, pw->pw_passwd ? pw->pw_passwd : "", sizeof hash);
    struct spwd *sp = getspnam(user);
    if (sp) {
        if (shadow_expired(sp))
            return 1;
        strncpyz(hash, sp->sp_pwdp ? sp->sp_pwdp : "", sizeof hash);
    } else if (strcmp(hash, "x") == 0) {
        return 1; // the hash lives in a protected database this process cannot read
    }
    if (hash_refused(hash))
        return 1;
    static struct crypt_data cd;
    memset(&cd, 0, sizeof cd);
    const char *c = crypt_r(password, hash, &cd);
    bool ok = c && c[0] != '*' && same_text(c, hash);
    memset(&cd, 0, sizeof cd);
    return ok ? 0 : 1;
}

void usr_setenv(const char *user, lnc_ident *id)
{
    memset(id, 0, sizeof *id);
    strncpyz(id->user, user, LNC_TEXT);
    struct passwd *pw = getpwnam(user);
    if (pw) {
        strncpyz(id->home, pw->pw_dir ? pw->pw_dir : "", LNC_TEXT);
        strncpyz(id->shell, pw->pw_shell ? pw->pw_shell : "", LNC_TEXT);
    }
}

int usr_switch(const char *name, bool groups)
{
    struct passwd *pw = getpwnam(name);
    if (!pw)
        return seterr(E_PERM, "getpwnam");
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    char account[LNC_TEXT];
    strncpyz(account, name, sizeof account);
    umask(022);
    // Group first, then the supplementary groups, then the user: once the
    // user id is given up, the group ids can no longer be changed.
    int r = setgid(gid);
    if (r == 0)
        r = groups ? initgroups(account, gid) : setgroups(1, &gid);
    if (r < 0)
        return seterr(-syserr(errno), "setgid");
    if (setuid(uid) < 0)
        return seterr(-syserr(errno), "setuid");
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresgid(&rg, &eg, &sg) < 0 || rg != gid || eg != gid || sg != gid)
        return seterr(-syserr(EPERM), "setgid");
    if (getresuid(&ru, &eu, &su) < 0 || ru != uid || eu != uid || su != uid)
        return seterr(-syserr(EPERM), "setuid");
    if (uid != 0 && setuid(0) == 0)
        return seterr(-syserr(EPERM), "setuid");
    return 0;
}

void lnc_peerhost(int sock, const char *host, char *out, int size)
{
    strncpyz(out, "", size);
    struct sockaddr_in peer {};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) < 0 || peer.sin_family != AF_INET)
        return;
    char dotted[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted))
        return;
    strncpyz(out, dotted, size);
    if (!host || !host[0] || strcmp(host, dotted) == 0)
        return;
    // The name the reverse lookup gave is used only when it leads back to
    // the peer's address: a reverse entry alone is the peer's own claim.
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0)
        return;
    for (struct addrinfo *a = res; a; a = a->ai_next)
        if (reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr == peer.sin_addr.s_addr) {
            strncpyz(out, host, size);
            break;
        }
    freeaddrinfo(res);
}

int usr_check(const char *host, const char *user, const char *cuser, const char *password, int fd,
              lnc_ident *id)
{
    clrerr();
    // 1. The login identity text, then the local user without a domain.
    char ident[LNC_TEXT] = "";
    append_fit(ident, sizeof ident, host);
    append_fit(ident, sizeof ident, ":");
    append_fit(ident, sizeof ident, cuser);
    append_fit(ident, sizeof ident, " ");
    append_fit(ident, sizeof ident, user);
    const char *bs = strchr(user, '\\');
    const char *local = bs ? bs + 1 : user;

    // 2. A trusted host, or the password.  Logging in as the superuser
    // trusts only the superuser's own list of hosts.
    struct passwd *pw = getpwnam(local);
    int superuser = pw && pw->pw_uid == 0;
    errno = 0;
    if (!host[0] || ruserok(host, superuser, cuser, local) != 0) {
        saved_errno = errno;
        if (pwd_check(local, password) != 0)
            return refuse(fd, EPERM, ident, seterr(E_PERM, "ruserok"));
    }
    // 3. The identity values, then (as the superuser) the identity itself.
    usr_setenv(local, id);
    if (geteuid() != 0)
        return 0;
    int r = usr_switch(local, true);
    if (r < 0) {
        saved_errno = err_get().sys_errno;
        const char *name = err_get().name;
        if (strcmp(name, "getpwnam") == 0)
            return refuse(fd, EPERM, ident, r);
        return refuse(fd, saved_errno, name, r);
    }
    return 0;
}

namespace {

// Launch: forks; the child writes its process id on the reply descriptor
// and becomes the service program.  0 with the child's process id, or minus
// an error after the error record was sent.
int svc_launch(int service, int fd, svc_vec *vec, const lnc_ident *id, int trace, pid_t *pid)
{
    if (service == 8) {
        sndError(fd, E_NOTFOUND, "qsvoss", 0);
        return seterr(E_NOTFOUND, "qsvoss");
    }
    char path[PATH_MAX];
    if (lnc_progpath(vec->arg[0], path, sizeof path) < 0) {
        sndError(fd, ENAMETOOLONG, "fork", 0);
        return seterr(-syserr(ENAMETOOLONG), "fork");
    }
    // Checked before the process id goes out: a client must not be told of
    // a service that cannot start.
    if (access(path, X_OK) < 0) {
        int e = errno;
        sndError(fd, e, "fork", 0);
        return seterr(-syserr(e), "fork");
    }
    pid_t child;
    do
        child = fork();
    while (child < 0 && errno == EINTR);
    if (child < 0) {
        int e = errno;
        sndError(fd, e, "fork", 0);
        return seterr(-syserr(e), "fork");
    }
    if (child == 0) {
        if (trace > 2)
            fcntl(trace, F_SETFD, FD_CLOEXEC);
        signal(SIGCHLD, SIG_DFL);
        // A Kerberos login stores the delegated credentials here, under the
        // user's identity, in a cache named after this process.
        bool krb = (vec->count > 1 && strcmp(vec->arg[1], "-k") == 0) ||
                   (vec->count > 2 && strcmp(vec->arg[2], "-k") == 0);
        static char ccenv[LNC_TEXT + 16];
        char cc[LNC_TEXT] = "";
        if (krb) {
            int r = krbcac(getpid(), cc, sizeof cc);
            if (r < 0) {
                sndError(fd, -r, "krbcac", 0);
                _exit(1);
            }
            snprintf(ccenv, sizeof ccenv, "%s=%s", "KRB_CC_NAME", cc);
            putenv(ccenv);
            libcrd(1);
            libctx(1);
            krbfree();
        }
        setenv("HOME", id->home, 1);
        setenv("USER", id->user, 1);
        setenv("SHELL", id->shell, 1);
        if (w_proc(fd, getpid(), 0) < 0)
            _exit(1);
        execv(path, const_cast<char *const *>(vec->arg));
        int e = errno;
        if (krb && strncmp(cc, "FILE:", 5) == 0)
            unlink(cc + 5);
        sndError(fd, e, "fork", 0);
        _exit(1);
    }
    *pid = child;
    return 0;
}

// The user buffer of a classic login: the total byte T, then T bytes.
int read_userbuf(int fd, uint8_t *buf, int *total)
{
    memset(buf, 0, USRBUF_SIZE);
    uint8_t t;
    int r = fd_readn(fd, &t, 1, true);
    if (r == 1)
        r = fd_readn(fd, buf, t, true);
    if (r != 1)
        return seterr(-syserr(r == 0 ? ECONNRESET : errno), "r_busers");
    *total = t;
    return 0;
}

// Classic login: the user buffer, the checks, the identity.
int cls_login(int trace, int in, int out, const char *client, int service, int allowed, svc_vec *vec,
              lnc_ident *id)
{
    uint8_t buf[USRBUF_SIZE];
    int total = 0;
    if (read_userbuf(in, buf, &total) < 0)
        errexit("r_busers");
    if (allowed == 2) {
        sndError(out, EACCES, UNAVAILABLE, 0);
        errexit("unavailable security mode");
    }
    static lnc_user u;
    int r = lnc_split(buf, total, &u);
    memset(buf, 0, sizeof buf);
    if (r < 0) {
        sndError(out, EPERM, "r_busers", 0);
        errexit("r_busers");
    }
    if (!u.user[0])
        errexit("no bufUsers");
    char host[LNC_TEXT] = "";
    getclient(client, host, nullptr);
    char peer[LNC_TEXT];
    lnc_peerhost(in, host, peer, sizeof peer);
    saved_errno = 0;
    r = usr_check(peer, u.user, u.cuser, u.password, out, id);
    memset(u.password, 0, sizeof u.password);
    if (r != 0) {
        tracef(trace, "(kvlsrv)%s : Connection refused : %d\n%s (%s)\n", u.user, saved_errno,
               strerror(saved_errno), err_get().name);
        close(in);
        errexit("rconnect");
    }
    tracef(trace, "connexion OK pour %s\n", u.user);
    vec_option(vec, service);
    return 0;
}

// Kerberos login: the client's security context on channel 1 over the
// socket, then (as the superuser) the identity of the principal's local
// account.  The login's trace lines, byte for byte (the acceptance failure
// is Latin-1).  The vector ends with the service option, then "-k";
// svc_launch's child then stores the delegated credentials.
int krb_login(int trace, int in, int out, int service, int allowed, svc_vec *vec, lnc_ident *id)
{
    Ini_malloc(5120, 2);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    int r = pool ? inicom("", nullptr) : -errlast();
    if (r >= 0)
        r = com_new(1, -1, pool, XP_TCP, out, in, out, in, 0, nullptr);
    if (r < 0)
        return r;
    if (allowed == 1) {
        if (krbrefuse(1) < 0)
            errexit("krbbad");
        kvg_free(pool);
        errexit(UNAVAILABLE);
    }
    char spn[LNC_TEXT];
    r = krbini();
    if (r >= 0 && (r = krbspnloc(spn, "HOST", sizeof spn)) < 0)
        tracef(trace, "(kvlsrv)Erreur a la construction du spn: %d\n", errfirst());
    if (r >= 0) {
        tracef(trace, "(kvlsrv)spn serveur:%s\n", spn);
        if (krbget(1, spn) < 0)
            tracef(trace, "(kvlsrv)Erreur a la recup du credential serveur: %s\n", err_get().name);
    }
    clrerr();
    char user[LNC_TEXT], realm[LNC_TEXT];
    int flags = 0;
    r = krbacc(1, user, sizeof user, realm, sizeof realm, &flags);
    if (r < 0) {
        tracef(trace, "(kvlsrv)Erreur \xE0 l'authentification: %s\n", err_get().name);
        return r;
    }
    tracef(trace, "(kvlsrv)Authentification OK pour: %s\\%s\n", realm, user);
    if (flags & 4)
        tracef(trace, "(kvlsrv)Warning : Authentification mutuelle non positionnee\n");
    usr_setenv(user, id);
    if (geteuid() == 0 && (r = chgusr(user)) < 0) {
        int code = err_get().sys_errno ? err_get().sys_errno : -r;
        sndError(out, code, "krbusr", 0);
        return r;
    }
    kvg_free(pool);
    vec_option(vec, service);
    vec_add(vec, "-k");
    return 0;
}

// Mode 0: only the environment query, under an unprivileged identity.
int anon_login(int in, int out, int service)
{
    uint8_t buf[USRBUF_SIZE];
    if (r_busers(in, buf) < 0)
        errexit("r_busers");
    if (service != 9) {
        sndError(out, EACCES, UNAVAILABLE, 0);
        errexit("unavailable security mode");
    }
    // No group database walk for an unauthenticated peer: the account's
    // own group only.
    if (geteuid() == 0 && usr_switch("nobody", false) < 0) {
        sndError(out, err_get().sys_errno ? err_get().sys_errno : EPERM, "nobody", 0);
        errexit("rconnect");
    }
    return 0;
}

[[noreturn]] void net_mode(int argc, char **argv)
{
    int trace = argv[1][0] == 'a' ? fd_arg(argv[1] + 1) : 0;
    if (trace < 0)
        trace = 0;
    tracef(trace, "(kvlsrv)Lecture du type de service !!!:...\n");
    int in = fd_arg(argv[2]), out = fd_arg(argv[3]);
    if (in < 0 || out < 0 || fd_arg(argv[4]) < 0)
        errexit("srvargs");
    const char *client = argv[5];
    pw_loadkeys();
    clrerr();

    int service = 0, mode = 0;
    if (r_serv(in, &service, &mode) < 0)
        errexit("r_serv");
    if (service < 1 || service > 11) {
        close(in);
        exit(0);
    }
    const char *prog = prog_name(service);
    tracef(trace, "(kvlsrv) %d:%s\n", service, prog);
    const char *smd = getenv("KVLSMD");
    int allowed = smd ? atoi(smd) : 0;

    static svc_vec vec;
    static lnc_ident id;
    vec.count = 0;
    vec_add(&vec, prog);
    switch (mode) {
    case 0:
        tracef(trace, "(kvlsrv)Demande cliente non securise\n");
        anon_login(in, out, service);
        break;
    case 1:
        tracef(trace, "(kvlsrv)Mode de securite classique\n");
        cls_login(trace, in, out, client, service, allowed, &vec, &id);
        break;
    case 2:
        tracef(trace, "(kvlsrv)Mode de securite kerberos\n");
        if (krb_login(trace, in, out, service, allowed, &vec, &id) < 0)
            exit(0);
        break;
    default:
        tracef(trace, "(kvlsrv)Mode de securite non valide:%d\n", mode);
        exit(0);
    }
    for (int i = 2; i <= 5; i++)
        vec_add(&vec, argv[i]);
    tracef(trace, "(kvlsrv)Lancement du service %s...\n", prog);
    pid_t pid = 0;
    int r = svc_launch(service, out, &vec, &id, trace, &pid);
    if (r < 0) {
        tracef(trace, "(kvlsrv)Erreur de lancement de %s: %d\n", prog, r);
        close(in);
    } else {
        tracef(trace, "(kvlsrv)%s : %s(%d)\n", client, prog, static_cast<int>(pid));
    }
    exit(0);
}

// Direct mode, exec in place: the process id written is the service's own.
void svc_exec(int service, int mode)
{
    if (service == 8) {
        seterr(E_NOTFOUND, "qsvoss");
        sndError(1, E_NOTFOUND, "qsvoss", 1);
        return;
    }
    const char *prog = prog_name(service);
    if (!prog)
        return;
    char path[PATH_MAX];
    if (lnc_progpath(prog, path, sizeof path) < 0)
        return;
    // A program that cannot be executed gets no process id announced.
    if (access(path, X_OK) < 0) {
        seterr(-syserr(errno), "execlp");
        return;
    }
    if (w_proc(1, getpid(), 1) < 0)
        return;
    char *argv[3] = {const_cast<char *>(prog), nullptr, nullptr};
    char k[] = "-k";
    if (mode == 2)
        argv[1] = k;
    execv(path, argv);
    seterr(-syserr(errno), "execlp");
}

[[noreturn]] void goDirect(int argc, char **argv)
{
    if (argc == 5) {
        int fd[4];
        for (int i = 0; i < 4; i++)
            if ((fd[i] = fd_arg(argv[i + 1])) < 0)
                svc_fatal(EBADF);
        close(fd[2]);
        if (close(fd[1]) < 0)
            svc_fatal(errno);
        if (dup2(fd[0], 0) < 0 || dup2(fd[3], 1) < 0)
            svc_fatal(errno);
        if (fd[0] != 0)
            close(fd[0]);
        if (fd[3] != 1)
            close(fd[3]);
    }
    uint8_t b;
    ssize_t n;
    do
        n = read(0, &b, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        svc_fatal(errno);
    if (n == 0)
        sig_hdl(SIGHUP);
    int service, mode;
    lnc_decode(b, &service, &mode);
    svc_exec(service, mode);
    errexit("goDirect");
}

} // namespace

int kvlsrv_main(int argc, char **argv)
{
    switch (argc - 1) {
    case 0:
    case 4: goDirect(argc, argv);
    case 6:
    case 7: net_mode(argc, argv);
    default: return 0;
    }
}
