// The engine's start-up and its ends.
//
// korval_main follows the numbered steps of the start: options, the
// channel layer and the volumes, the client session, the application
// folder, messages and classes, the system variables, the evaluator and
// instruction tables (with the families the program's main handed over),
// the signals, the parameter files, the session registry, then the run of
// MENU.  A step that fails ends the engine with the error's message
// (fatal_errno, korval_fatal), before or after the client session exists.
#include "engine/core/start.h"
#include "engine/core/bife.h"
#include "engine/core/dbg.h"
#include "engine/core/fmt.h"
#include "engine/core/info.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "comm/chan.h"
#include "comm/krb.h"
#include "comm/usr.h"
#include "comm/xport.h"
#include "engine/core/aplini.h"
#include "engine/core/call.h"
#include "engine/core/ctlstk.h"
#include "engine/core/engsvc.h"
#include "engine/core/interp.h"
#include "engine/core/prgld.h"
#include "engine/core/pw.h"
#include "lang/bif.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/fast.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "runtime/date.h"
#include "runtime/err.h"
#include "runtime/fdio.h"
#include "runtime/iof.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/pack.h"
#include "runtime/path.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

eng_session S{};

// Storage of the engine's own start-up variables and the classes made at
// start.
struct start_state {
    char tct[254], tlk[254];  // kvltct, kvltlk
    char tms[254];            // kvltms, kept until the data layer serves it
    char sax[11][64];         // kvlsax, likewise
    int32_t ses_id = 0;       // kvlses
    int32_t mso = 7;          // kvlmso: file slots reserved
    int mbm = 512;            // kvlmbm: database message cache size
    int cls_v = 0, cls_s = 0; // the classes "V" and "S"
};
start_state V;
constexpr const char *BANNER = "KORVAL run time, version 1.0";

// ---- the fatal start error

void put_be16(unsigned char *b, int v)
{
    b[0] = static_cast<unsigned char>((v >> 8) & 0xFF);
    b[1] = static_cast<unsigned char>(v & 0xFF);
}

// ---- setter-table variables (integers served by getters and setters)

int setter_put(var_desc *d, const int16_t *idx, int n, val_rec *v, int32_t *out)
{
    char b[256];
    if (n > 1 || (n == 1 && (idx[0] < 0 || idx[0] >= (d->size ? d->size : 1))))
        return seterr(E_INDEX, varname(d, b));
    if (v->kind != K_INT)
        return seterr(E_KIND, varname(d, b));
    *out = v->integer;
    return 0;
}

template <int (*Get)(), int (*Set)(int)>
int io_setter(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v)
        return 0;
    if (!set) {
        cst_setint(v, Get());
        return 0;
    }
    int32_t x = 0;
    int r = setter_put(d, idx, n, v, &x);
    if (r < 0)
        return r;
    r = Set(x);
    return r < 0 ? r : 0;
}

int get_mpr() { return prg_limit(); }
int set_mpr(int v) { return ini_pr(v); }
int get_mbm() { return V.mbm; }
int set_mbm(int v)
{
    int r = engsvc_data().lan_cacheini(v);
    if (r >= 0)
        V.mbm = v;
    return r;
}
int get_maxmem() { return static_cast<int>(kvg_budget() / 1024); }
int set_maxmem(int v) { return kvlmsz(v); }
int get_mso() { return V.mso; }
int set_mso(int v)
{
    int r = kvf_reserve(v);
    if (r >= 0)
        V.mso = v;
    return r;
}
int get_bsz() { return com_getbsz(1); }
int set_bsz(int v) { return com_setbsz(1, v); }

// actihgup: two texts of 255 characters, one index 0 or 1 required.
int io_hangup(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    char b[256];
    if (!v) {
        S.hangup[0][0] = S.hangup[1][0] = 0;
        return 0;
    }
    if (n != 1 || idx[0] < 0 || idx[0] > 1)
        return seterr(E_INDEX, varname(d, b));
    char *t = S.hangup[idx[0]];
    if (!set)
        return cst_settext8(v, t);
    if (v->kind != K_STR)
        return seterr(E_KIND, varname(d, b));
    const char16_t *w = wvarstr_text(v->text);
    wstostr(t, w ? w : u"", 256);
    return 0;
}

// nomap: the folder table's entries 0 to 8, read-only.
int io_nomap(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    char b[256];
    if (!v || set)
        return seterr(E_READONLY, varname(d, b));
    int i = n >= 1 ? idx[0] : 0;
    if (n > 1 || i < 0 || i >= FOLD_MAX)
        return seterr(E_INDEX, varname(d, b));
    return cst_settext8(v, folder_tab[i].name);
}

// kvlrob: the directories of kind 0 (screens) and 1 (menus).
int io_kvlrob(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    char b[256];
    int i = n >= 1 ? idx[0] : 0;
    if (n > 1 || i < 0 || i > 1)
        return seterr(E_INDEX, varname(d, b));
    if (!v) {
        dirkind_set(i, "");
        return 0;
    }
    if (!set) {
        char dir[13];
        return cst_settext8(v, dirkind_get(i, dir));
    }
    if (v->kind != K_STR)
        return seterr(E_KIND, varname(d, b));
    char text[256];
    const char16_t *w = wvarstr_text(v->text);
    wstostr(text, w ? w : u"", sizeof text);
    dirkind_set(i, text);
    return 0;
}

int register_sysvars()
{
    struct def {
        int number;
        void *storage;
        int kind, len, count;
        var_access access;
    };
    const def defs[] = {
        {SV_KVLTCT, V.tct, K_STR8, 254, 1, nullptr},
        {SV_KVLTLK, V.tlk, K_STR8, 254, 1, nullptr},
        {SV_KVLDCS, &dt_pivot, K_INT, 0, 1, io_long},
        {SV_KVLMUA, usr_nslotscell(), K_INT, 0, 1, io_long},
        {SV_KVLSES, &V.ses_id, K_INT, 0, 1, io_long},
        {SV_KVLMBM, nullptr, K_INT, 0, 1, io_setter<get_mbm, set_mbm>},
        {SV_KVLMPR, nullptr, K_INT, 0, 1, io_setter<get_mpr, set_mpr>},
        {SV_KVLMSO, nullptr, K_INT, 0, 1, io_setter<get_mso, set_mso>},
        {SV_MAXMEM, nullptr, K_INT, 0, 1, io_setter<get_maxmem, set_maxmem>},
        {SV_PASSWORD, S.password, K_STR8, 255, 1, nullptr},
        {SV_KVLUSR, S.user, K_STR8, 255, 1, iotextro},
        {SV_KVLCTX, S.context, K_STR8, 255, 1, iotextro},
        {SV_DATESYST, S.sysdate, K_DATE, 3, 1, nullptr},
        {SV_ACTIHGUP, nullptr, K_STR8, 255, 2, io_hangup},
        {SV_NOMAP, nullptr, K_STR8, 12, FOLD_MAX, io_nomap},
        {SV_KVLROB, nullptr, K_STR8, 254, 2, io_kvlrob},
        {SV_KVLTMS, V.tms, K_STR8, 254, 1, nullptr},
        {SV_KVLSAX, V.sax, K_STR8, 64, 11, nullptr},
    };
    for (const def &d : defs) {
        int r = sysvreg(d.number, d.storage, d.kind, d.len, d.count, d.access);
        if (r < 0)
            return r;
    }
    // Variable 14 has no keyword: the request-buffer size of the client channel.
    int r = sysvreg(14, nullptr, K_INT, 0, 1, io_setter<get_bsz, set_bsz>);
    if (r < 0)
        return r;
    return kvlmother_reg();
}

void default_paths()
{
    int32_t v[2] = {V.cls_v, 0}, s[2] = {V.cls_s, 0};
    clspathset(CK_V, v);
    clspathset(CK_L, v);
    clspathset(CK_S, s);
    int32_t def[6] = {V.cls_s, CLS_MARK_L, V.cls_v, CLS_MARK_M, CLS_MARK_F, 0};
    clspathset(CK_NONE, def);
    clscreset(V.cls_v);
}

// ---- signals

volatile std::sig_atomic_t caught = 0;

void on_deferred(int sig)
{
    caught = sig;
    interp_sigflag = 1;
}

void on_fault(int sig)
{
    static const char text[] = "korval: fatal signal, session ended\n";
    ssize_t w = ::write(2, text, sizeof text - 1);
    (void)w;
    _exit(128 + sig);
}

// The specified steps of a caught signal, run between instructions.
[[noreturn]] void signal_steps()
{
    int sig = caught;
    caught = 0; // the steps run once, even when they run a process
    interp_sigflag = 0;
    int a = sig == SIGHUP ? 3 : sig == SIGTERM ? 1 : 0;
    if (engsvc_data().db_intrans() > 0)
        engsvc_data().db_rollback();
    // With bit 0 of a, the hang-up process of element s (SIGHUP is 1).
    if ((a & 1) && sig == SIGHUP && S.hangup[1][0]) {
        default_paths();
        run_process(S.hangup[1], 1);
    }
    if (!(a & 2)) {
        // Message of chapter 14 by signal.
        int m = sig == SIGTERM   ? 2
                : sig == SIGINT  ? 3
                : sig == SIGILL  ? 4
                : sig == SIGFPE  ? 9
                : sig == SIGSEGV ? 6
                                 : 8;
        char text[300];
        const char *t = getmes_buf(0, 14, m);
        if (m == 8)
            std::snprintf(text, sizeof text, "%s %d", t ? t : "", sig);
        else
            std::snprintf(text, sizeof text, "%s", t ? t : "");
        engsvc_ui().err_box(text);
    }
    korval_end(nullptr, a);
}

void sighook()
{
    if (caught)
        signal_steps();
}

void install_signals()
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a blocked read returns on EINTR
    sa.sa_handler = on_deferred;
    for (int s : {SIGHUP, SIGINT, SIGQUIT}) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        if (old.sa_handler != SIG_IGN)
            sigaction(s, &sa, nullptr);
    }
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = on_fault;
    for (int s : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, 23, 31})
        sigaction(s, &sa, nullptr);
    interp_setsighook(sighook);
}

// ---- end job, registration

void end_job(int)
{
    if (engsvc_data().db_intrans() > 0)
        engsvc_data().tr_rollbk(1);
    if (S.hangup[0][0])
        run_process(S.hangup[0], 1);
    korval_end(nullptr, 1);
}

int open_registry(const char *dir, int n)
{
    path_desc pd;
    char file[512];
    std::snprintf(file, sizeof file, "%s/.users", dir);
    int fd = ::open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    if (fd < 0)
        return seterr_errno(file);
    ::close(fd);
    if (!path_parse(&pd, file))
        return -errlast();
    return iniusr(&pd, n == 1 ? usr_instcounts : nullptr, USR_TOTAL, n);
}

int register_session()
{
    char phys[256];
    if (path_resolve(S.appl, phys) < 0)
        return -errlast();
    int r = open_registry(phys, 2);
    if (r < 0)
        return r;
    r = S.single_appl ? monusr(2) : addusr(2);
    if (r < 0)
        return r;
    if (r == 0)
        return seterr(E_NOREG2, S.appl);
    S.reg2slot = usrgetid(2);
    return 0;
}

// The default login user: the real user's name, or its number when the
// system knows no name for it.
void unix_user(char *out, size_t size)
{
    struct passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_name && pw->pw_name[0])
        std::snprintf(out, size, "%s", pw->pw_name);
    else
        std::snprintf(out, size, "%u", static_cast<unsigned>(getuid()));
}

void copy(char *dst, size_t size, const char *src) { std::snprintf(dst, size, "%s", src ? src : ""); }

void fatal_errno(int err)
{
    // A start that failed because the client went away ends as the
    // hang-up does, not with the start error nobody would read.
    if (caught == SIGHUP)
        signal_steps();
    char buf[256];
    const char *t = errmes_lan(buf, err, S.lang, vol_tab.root);
    korval_fatal(t ? t : "");
}

// The process that ends the Kerberos session (a forked child does not).
pid_t krb_owner = 0;

void krb_atexit()
{
    if (getpid() == krb_owner)
        krbexit();
}

// Kerberos credentials of the session: a background task gets its own
// ticket from the scrambled server password ("CRYPT:..."), anything else
// takes the cache named by KRB_CC_NAME.  Mode 2 from then on: the end of
// the process destroys the cache.
int krb_start()
{
    int r = krbini();
    if (r < 0)
        return r;
    if (S.background) {
        if (std::strncmp(S.srvpwd, "CRYPT:", 6) != 0)
            return seterr(E_KRB, "krbaut");
        char clear[PW_BUFSIZE];
        r = pw_unscramble(S.srvpwd + 6, nullptr, clear);
        if (r >= 0)
            r = krbaut(nullptr, clear);
        std::memset(clear, 0, sizeof clear);
        if (r >= 0)
            setenv("KRB_CC_NAME", krbccnm(), 1);
    } else {
        const char *cc = std::getenv("KRB_CC_NAME");
        char name[256];
        copy(name, sizeof name, cc);
        r = krbdft(name);
    }
    if (r >= 0)
        r = krbget(0, nullptr);
    com_setsec(2);
    if (!krb_owner) {
        krb_owner = getpid();
        std::atexit(krb_atexit);
    }
    return r;
}

} // namespace

eng_session &session() { return S; }

void korval_usage(const char *prog)
{
    std::printf("Usage :\r\n");
    std::printf("%s [-abcgmpuv?] [-l Langue] [-o Utilisateur Applicatif] [-r Serveur] [-s Service]"
                " [-w Mot de passe Applicatif] [-x Utilisateur Serveur] [-y Mot de passe Serveur]"
                " [-# Temps] [APPLI]\r\n",
                prog);
    std::printf("a -> Tache d'arriere plan \r\n");
    std::printf("b -> Mode Test \r\n");
    std::printf("c -> Appel par l'Interface \r\n");
    std::printf("g -> Memoire Fixe \r\n");
    std::printf("m -> Mono-utilisateur korval\r\n");
    std::printf("p -> Appel par Pipe \r\n");
    std::printf("u -> Mono-utilisateur application\r\n");
    std::printf("v -> Version d'KORVAL\r\n");
    std::printf("? -> Affiche l'Usage\r\n");
    std::fflush(stdout);
}

void korval_fatal(const char *t)
{
    const err_state &e = err_get();
    char text[1024];
    int len = 0;
    if (e.name[0])
        len += std::snprintf(text + len, sizeof text - static_cast<size_t>(len), "%s :", e.name);
    len += std::snprintf(text + len, sizeof text - static_cast<size_t>(len), " %s", t);
    if (e.sys_errno && len < static_cast<int>(sizeof text))
        std::snprintf(text + len, sizeof text - static_cast<size_t>(len), "(%d)", e.sys_errno);
    if (S.mode & 4) {
        // No client in batch: the text goes to standard error.
        fdputs(2, text);
        fdputs(2, "\n");
        krb_atexit();
        _exit(1);
    }
    size_t tl = std::strlen(text);
    if (tl > 30000)
        tl = 30000;
    unsigned char frame[32000];
    size_t k = 3;
    const unsigned char head[] = {14, 1, 8, 15, 1};
    std::memcpy(frame + k, head, sizeof head);
    k += sizeof head;
    put_be16(frame + k, static_cast<int>(tl + 2));
    put_be16(frame + k + 2, static_cast<int>(tl));
    k += 4;
    std::memcpy(frame + k, text, tl);
    k += tl;
    const unsigned char tail[] = {0, 2, 0, 0, 0};
    std::memcpy(frame + k, tail, sizeof tail);
    k += sizeof tail;
    frame[0] = 0;
    put_be16(frame + 1, static_cast<int>(k - 3));
    std::fflush(stdout);
    fd_writen(1, frame, k);
    unsigned char ack;
    fd_readn(0, &ack, 1); // the client's acknowledgement
    const unsigned char end[] = {0, 0, 3, 14, 21, 0};
    fd_writen(1, end, sizeof end);
    krb_atexit();
    _exit(1);
}

void korval_defpaths() { default_paths(); }

void korval_hangup() { on_deferred(SIGHUP); }

void korval_end(const char *final_text, int code)
{
    korval_cleanup(final_text, code);
    // The output of a batch run is its result: when it could not all be
    // written, the run has failed.
    bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
    if (lost && (S.mode & 4) && code == 0) {
        fdputs(2, "korval: the batch output could not be written\n");
        code = 1;
    }
    std::exit(code);
}

void korval_cleanup(const char *final_text, int code)
{
    std::fflush(stdout);
    // What the sequential units still hold goes to their files.
    bool clear = errlast() == 0;
    for (int u = 1; u <= IOF_MAX; u++)
        fl_iof(u);
    if (clear)
        clrerr();
    engsvc_ui().lp_close(0);
    engsvc_data().tab_release(0, 1, 0, -1);
    engsvc_data().srv_endcall();
    engsvc_data().rmt_closeall();
    usrcloseall();
    if (!final_text)
        engsvc_ui().cli_exit(code);
    else
        engsvc_ui().cli_endmsg(final_text);
    std::fflush(stdout);
}

int checkin_i(prg_obj *p, int n)
{
    int next = prg_ins(p, n)->w[2];
    if (usrgetid(1) > 0)
        return next;
    int r = open_registry(vol_tab.root, 1);
    if (r < 0)
        return r;
    r = S.single_engine ? monusr(1) : addusr(1);
    if (r < 0)
        return r;
    if (r == 0) {
        int kind = usrkind(1, 0);
        const char *t = kind >= 1 && kind <= 5 ? getmes_buf(0, 6, 43 + kind) : "";
        return seterr(E_NOREG, t ? t : "");
    }
    char host[256], text[256];
    if (S.chan[0])
        copy(host, sizeof host, S.chan);
    else
        gethostname(host, sizeof host);
    usrsti(1, UF_REG2, S.reg2slot, nullptr);
    usrsti(1, UF_HOST, -1, host);
    usrsti(1, UF_ADDR, -1, host);
    std::snprintf(text, sizeof text, "%.120s:%.120s", S.chan[0] ? S.service : "p",
                  S.server[0] ? S.service : "p");
    usrsti(1, UF_SERVICE, -1, text);
    std::time_t now = std::time(nullptr);
    char tb[64];
    ctime_r(&now, tb);
    tb[std::strcspn(tb, "\n")] = 0;
    usrsti(1, UF_START, -1, tb);
    usrsti(1, UF_APPL, -1, S.appl);
    usrsti(1, UF_MODE, 0, nullptr);
    usrsti(1, UF_FUNC, -1, "");
    usrsti(1, UF_USER, -1, S.user);
    if (S.background)
        usrsti(1, UF_HOST, -1, "BATCH");
    usrflush(1);
    clrerr();
    return next;
}

void korval_main(int argc, char **argv, const korval_layers &layers)
{
    // A client that goes away is a hang-up of its channel: before the first
    // write to it, the broken-pipe signal must not end the engine.
    signal(SIGPIPE, SIG_IGN);
    // The default login user.
    char unixuser[256];
    unix_user(unixuser, sizeof unixuser);
    // Options.
    opterr = 0;
    bool fixed = false, krb = false, version = false;
    int c;
    while ((c = getopt(argc, argv, "abce:gkl:mo:pr:s:uvw:#:x:y:z?")) != -1) {
        switch (c) {
        case 'a': S.mode |= 4; break;
        case 'b': S.test = true; break;
        case 'c': S.mode = 2; break;
        case 'g': fixed = true; break;
        case 'k': krb = true; break;
        case 'l': copy(S.lang, sizeof S.lang, optarg); break;
        case 'm': S.single_engine = true; break;
        case 'o': copy(S.user, sizeof S.user, optarg); break;
        case 'p': S.mode = 1; break;
        case 'r': copy(S.server, sizeof S.server, optarg); break;
        case 's': copy(S.service, sizeof S.service, optarg); break;
        case 'u': S.single_appl = true; break;
        case 'v':
            S.mode |= 4;
            version = true;
            break;
        case 'w':
            copy(S.password, sizeof S.password, optarg);
            std::memset(optarg, '*', std::strlen(optarg)); // out of sight of ps
            break;
        case 'x': copy(S.srvuser, sizeof S.srvuser, optarg); break;
        case 'y':
            copy(S.srvpwd, sizeof S.srvpwd, optarg);
            std::memset(optarg, '*', std::strlen(optarg));
            break;
        case '#': sleep(static_cast<unsigned>(std::atoi(optarg))); break;
        case 'z': break;
        default: korval_usage(argv[0]); std::exit(1);
        }
    }
    S.background = (S.mode & 4) != 0;
    int npos = argc - optind;
    if (S.mode == 2) {
        char host[256] = "", service[256] = "";
        if (npos < 4 || srvargs(argv + optind, npos, host, service) < 0) {
            korval_usage(argv[0]);
            std::exit(1);
        }
        copy(S.chan, sizeof S.chan, host);
        if (service[0])
            setsrv(service);
    } else {
        if (npos > 1) {
            korval_usage(argv[0]);
            std::exit(1);
        }
        if (npos == 1) {
            const char *arg = argv[optind];
            if (const char *at = std::strchr(arg, '@')) {
                if (!S.server[0])
                    std::snprintf(S.server, sizeof S.server, "%.*s", static_cast<int>(at - arg), arg);
                copy(S.appl, sizeof S.appl, at + 1);
            } else {
                copy(S.appl, sizeof S.appl, arg);
            }
        }
    }
    // The memory budget, the channel layer (its TCP connector replaces any
    // other), the volumes and the password settings.
    Ini_malloc(128, fixed ? 1 : 2);
    if (inicom(S.chan, nullptr) < 0)
        fatal_errno(errlast());
    com_setusr("#", unixuser, "");
    vol_init(nullptr);
    // The password packing and scrambler settings (xcrypt, passwords sent
    // to servers), shared with every program that reads their forms.
    if (pw_loadkeys() < 0)
        fatal_errno(errlast());
    // The registry layout is computed before the client session starts:
    // the session fills the pending process list of its start-up line 12,
    // which computing the layout would empty.
    usrlayini();
    // The client session.
    if (engsvc_ui().cli_start(S.appl, S.mode, S.chan, 0) < 0)
        fatal_errno(errlast());
    // Kerberos credentials (-k).
    if (krb && krb_start() < 0)
        korval_fatal("Authentify KRB error");
    // Seven spare descriptors held on /dev/null (kvf_reserve).
    kvf_setspare("/dev/null");
    if (kvf_reserve(7) < 0)
        fatal_errno(errlast());
    // Settings from the environment: text objects instead of archives,
    // request origins in the traces; then the session kind, the servers
    // and their user.
    if (std::getenv("KVLNOAR"))
        prg_setnoar(true);
    // Tests only: every operation on its general path, for comparing the
    // fast paths with it.
    if (std::getenv("KVLGENERAL"))
        kvl_general = true;
    if (std::getenv("KVLTRS")) {
        engsvc_data().db_settrc(1);
        interp().origin_on = true;
    }
    // The client session may have set the kind (start-up line 11, or a
    // background task without a client); else a batch session is of kind 3.
    if (usrkind(1, 0) == 0)
        usrkind(0, S.background ? 3 : 1);
    if (S.service[0])
        setsrv(S.service);
    if (!S.srvuser[0])
        copy(S.srvuser, sizeof S.srvuser, unixuser);
    if (S.server[0])
        com_setusr(S.server, S.srvuser, S.srvpwd);
    // The application folder, unchanged then upper-cased.
    if (fold_set(S.appl, S.server) < 0) {
        clrerr();
        for (char *q = S.appl; *q; ++q)
            *q = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
        if (fold_set(S.appl, S.server) < 0)
            fatal_errno(errlast());
    }
    // -v: the banner and nothing else.
    if (version) {
        std::printf("%s\r\n", BANNER);
        std::fflush(stdout);
        std::exit(0);
    }
    // Messages, keywords and the classes of variables.
    if (ini_mess(S.lang[0] ? S.lang : nullptr) < 0)
        fatal_errno(errlast());
    if (kwtabini() < 0 || clsinit(&V.cls_v, &V.cls_s) < 0) {
        const char *t = getmes_buf(0, 13, errlast());
        korval_fatal(t ? t : "");
    }
    engsvc_data().lan_cacheini(512);
    // System variables, formats, information variables and the debugger.
    if (register_sysvars() < 0)
        fatal_errno(errlast());
    if (fmt_ini() < 0 || info_init(argv[0], S.test, S.single_engine, S.single_appl) < 0 || dbg_ini() < 0)
        fatal_errno(errlast());
    bife_seterrline([] { return interp().errline; });
    if (!S.sysdate[0] && !S.sysdate[1] && !S.sysdate[2]) {
        day_num d = dt_today();
        S.sysdate[0] = static_cast<uint8_t>((d >> 16) & 0xFF);
        S.sysdate[1] = static_cast<uint8_t>((d >> 8) & 0xFF);
        S.sysdate[2] = static_cast<uint8_t>(d & 0xFF);
    }
    // The end job, the client's and the data layer's variables.
    engsvc_ui().wait_job(0, end_job);
    if (engsvc_ui().cli_varinit() < 0 || engsvc_data().dbv_init() < 0)
        fatal_errno(errlast());
    // The test clock, the default paths, the evaluator table (with the
    // layers' registrations), Kvlmda and the calculator.
    if (S.test)
        dt_fixclock = 1;
    default_paths();
    if (eval_init(S.test, layers.eval) < 0)
        fatal_errno(errlast());
    if (sysvreg(SV_KVLMDA, nullptr, K_BYTE, 0, 1, io_kvlmda) < 0)
        fatal_errno(errlast());
    if (engsvc_ui().calc_init() < 0)
        fatal_errno(errlast());
    // Masks, then the instruction table with the families the main handed
    // over, and Checkin, the start-up's own.
    if (engsvc_ui().msk_init() < 0)
        fatal_errno(errlast());
    if (ins_init(prg_push, layers.ins) < 0)
        fatal_errno(errlast());
    ins_reg(I_CHECKIN, checkin_i);
    ins_sethdl(I_CHECKIN, checkin_i);
    // Signals are handled between instructions from here on.
    install_signals();
    // The parameter file HOME, and a slot count for the session
    // registries.
    aplini_load(
        "HOME", [](int n, int) { engsvc_ui().err_boxn(n); }, 0);
    if (*usr_nslotscell() == 0)
        fatal_errno(E_NOREG2);
    // The session's registration, the in-process drivers (fsrint) and the
    // data layer's channels (com_init).
    if (register_session() < 0)
        fatal_errno(errlast());
    if (engsvc_data().fsrint() < 0 || engsvc_data().com_init() < 0)
        fatal_errno(errlast());
    if (interp_sigflag)
        signal_steps();
    // Run MENU.
    default_paths();
    int r = run_process("MENU", 1);
    if (interp_sigflag)
        signal_steps();
    if (r < 0) {
        if (interp().shown != -r)
            err_show(-r);
        // A batch run that failed says so in its exit status.
        if (S.mode & 4)
            korval_end(nullptr, 1);
    }
    korval_end(nullptr, 0);
}
