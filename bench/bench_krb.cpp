// A Kerberos login over loopback TCP against a throw-away realm: the
// system's exchange (krbcon against krbacc, the delegated ticket written
// into a new cache by krbcac) beside the same exchange done by a minimal
// GSS-API client and acceptor (length-prefixed tokens, delegation, the
// ticket copied into a file cache), each against its own serving process.
// Each iteration is a new connection, a whole exchange and the cache.
#include <benchmark/benchmark.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <pwd.h>

#include <string>

#include "comm/chan.h"
#include "comm/krb.h"
#include "comm/xport.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "tests/support/krbrealm.h"

namespace {

// Service name shared by both exchanges. It is empty until realm_up() has run, and a server forked
// afterwards inherits the filled value.
std::string SPN;

// Starts the realm on the first call and returns the same one after that. Callers must test up(),
// since the ticket and the environment variables are set only when the realm came up.
krbt::realm *realm_up()
{
    static krbt::realm *r = [] {
        Ini_malloc(8192, 2);
        inicom("", nullptr);
        com_sethup([] {});
        char spn[KRB_NAMEMAX];
        krbspnloc(spn, "HOST", sizeof spn);
        SPN = spn;
        std::string me = getpwuid(getuid())->pw_name;
        // substr(5) drops "HOST" and the separator after it, leaving the host part for the realm.
        auto *k = new krbt::realm({me}, SPN.substr(5));
        if (k->up()) {
            std::string cache = "FILE:" + k->dir() + "/cc_bench";
            k->kinit(me, cache, true);
            // The Kerberos library finds its default credential cache through this variable, which
            // is how plain_client can pass GSS_C_NO_CREDENTIAL.
            setenv("KRB5CCNAME", cache.c_str(), 1);
            setenv("KVLKCR", k->dir().c_str(), 1);
        }
        return k;
    }();
    // Registered once, after r exists. The forked servers end by _exit or by SIGTERM, and neither
    // runs exit handlers, so a child does not delete the parent's realm.
    static bool stop = [] {
        // The realm's KDC is stopped when the run ends.
        return std::atexit([] { delete r; }) == 0;
    }();
    (void)stop;
    return r;
}

// Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
// back. As the socket listens before the fork, a client that connects early waits in the backlog
// until the child accepts.
int listen_any(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    listen(s, 64);
    *port = ntohs(a.sin_port);
    return s;
}

int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int one = 1;
    // Sends small segments at once; otherwise the body of a short token could be held back until
    // its 4-byte header is acknowledged.
    setsockopt(s, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    return s;
}

// ---- the minimal peer: 4-byte length, token; one status byte at the end

bool put_tok(int s, const gss_buffer_desc &b)
{
    // Length in big-endian order: 300 goes out as 0, 0, 1, 44.
    uint8_t h[4] = {uint8_t(b.length >> 24), uint8_t(b.length >> 16), uint8_t(b.length >> 8), uint8_t(b.length)};
    // An empty token is sent as its header alone. MSG_NOSIGNAL turns a closed peer into a failed
    // send instead of a SIGPIPE.
    return send(s, h, 4, MSG_NOSIGNAL) == 4 &&
           (b.length == 0 || send(s, b.value, b.length, MSG_NOSIGNAL) == ssize_t(b.length));
}

// Loops because recv may deliver fewer bytes than asked for; an error or a close before n bytes
// gives false.
bool get_n(int s, void *p, size_t n)
{
    auto *q = static_cast<uint8_t *>(p);
    while (n) {
        ssize_t r = recv(s, q, n, 0);
        if (r <= 0)
            return false;
        q += r;
        n -= size_t(r);
    }
    return true;
}

bool get_tok(int s, std::string &t)
{
    uint8_t h[4];
    if (!get_n(s, h, 4))
        return false;
    // The casts widen before shifting, since a first byte of 128 or more shifted by 24 would not
    // fit an int.
    size_t n = size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
    t.resize(n);
    return n == 0 || get_n(s, t.data(), n);
}

// Serves one connection at a time and never returns. The acceptor credential and the krb5 context
// are made once, outside the loop, so a login does not pay for them; the process id keeps the
// cache name its own.
[[noreturn]] void plain_server(int ls, const std::string &dir)
{
    OM_uint32 min;
    gss_name_t name;
    gss_buffer_desc nb{SPN.size(), const_cast<char *>(SPN.data())};
    gss_import_name(&min, &nb, GSS_C_NT_HOSTBASED_SERVICE, &name);
    gss_cred_id_t acc;
    gss_acquire_cred(&min, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &acc, nullptr, nullptr);
    krb5_context kc;
    krb5_init_context(&kc);
    std::string cache = "FILE:" + dir + "/plain_" + std::to_string(getpid());
    for (;;) {
        int s = accept(ls, nullptr, nullptr);
        if (s < 0)
            _exit(0);
        gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
        gss_cred_id_t deleg = GSS_C_NO_CREDENTIAL;
        gss_name_t client = GSS_C_NO_NAME;
        // Starting at "continue needed" lets the loop read the first token. If the connection
        // drops midway, maj keeps that value, the cache step is skipped and the verdict stays 1,
        // failure.
        OM_uint32 maj = GSS_S_CONTINUE_NEEDED, flags = 0;
        std::string t;
        uint8_t verdict = 1;
        while (maj == GSS_S_CONTINUE_NEEDED && get_tok(s, t)) {
            gss_buffer_desc in{t.size(), t.data()}, out = GSS_C_EMPTY_BUFFER;
            maj = gss_accept_sec_context(&min, &ctx, acc, &in, GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr, &out,
                                         &flags, nullptr, &deleg);
            if (!GSS_ERROR(maj))
                put_tok(s, out);
            gss_release_buffer(&min, &out);
        }
        if (maj == GSS_S_COMPLETE && (flags & GSS_C_DELEG_FLAG)) {
            krb5_ccache cc;
            krb5_principal p;
            gss_buffer_desc dn;
            gss_display_name(&min, client, &dn, nullptr);
            std::string who(static_cast<char *>(dn.value), dn.length);
            gss_release_buffer(&min, &dn);
            krb5_parse_name(kc, who.c_str(), &p);
            krb5_cc_resolve(kc, cache.c_str(), &cc);
            // The cache has to be initialised with the client's principal before the delegated
            // tickets are copied in. Destroying it afterwards removes the file, so the next login
            // creates it again.
            krb5_cc_initialize(kc, cc, p);
            if (!GSS_ERROR(gss_krb5_copy_ccache(&min, deleg, cc)))
                verdict = 0;
            krb5_cc_destroy(kc, cc);
            krb5_free_principal(kc, p);
        }
        // Sent only after the cache has been written and removed, so the client's wait covers that
        // work as well.
        send(s, &verdict, 1, MSG_NOSIGNAL);
        if (deleg != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&min, &deleg);
        if (client != GSS_C_NO_NAME)
            gss_release_name(&min, &client);
        gss_delete_sec_context(&min, &ctx, GSS_C_NO_BUFFER);
        close(s);
    }
}

// Alternates between producing a token and waiting for the server's. Mutual authentication means
// the context completes only after a reply has been processed; then the status byte decides, and
// only 0 counts as success.
bool plain_client(int port, gss_name_t target)
{
    int s = connect_to(port);
    OM_uint32 min, maj, flags = 0;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    std::string t;
    gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
    bool ok = false;
    for (;;) {
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        // The first call has no input token and creates ctx; later calls pass the server's reply
        // and continue that same context.
        maj = gss_init_sec_context(&min, GSS_C_NO_CREDENTIAL, &ctx, target, const_cast<gss_OID>(gss_mech_krb5),
                                   GSS_C_DELEG_FLAG | GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG |
                                       GSS_C_CONF_FLAG,
                                   0, GSS_C_NO_CHANNEL_BINDINGS, in.length ? &in : GSS_C_NO_BUFFER, nullptr, &out,
                                   &flags, nullptr);
        if (GSS_ERROR(maj))
            break;
        if (out.length)
            put_tok(s, out);
        gss_release_buffer(&min, &out);
        if (maj == GSS_S_COMPLETE) {
            uint8_t v = 1;
            ok = get_n(s, &v, 1) && v == 0;
            break;
        }
        // The in buffer set below points into t, so t must stay unchanged until the next
        // gss_init_sec_context has consumed it.
        if (!get_tok(s, t))
            break;
        in = {t.size(), t.data()};
    }
    gss_delete_sec_context(&min, &ctx, GSS_C_NO_BUFFER);
    close(s);
    return ok;
}

// ---- the system's exchange

[[noreturn]] void system_server(int ls)
{
    krbini();
    // Done once before accepting, as plain_server does with its credential, so it is not part of a
    // login.
    krbget(1, SPN.c_str());
    for (;;) {
        int s = accept(ls, nullptr, nullptr);
        if (s < 0)
            _exit(0);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        // A socket carries both directions, so it fills all four descriptor places, where a pipe
        // channel needs separate read and write ends.
        com_new(1, -1, pool, XP_TCP, s, s, s, s, 0, nullptr);
        char user[KRB_NAMEMAX], rlm[KRB_NAMEMAX], cache[KRB_NAMEMAX];
        int flags = 0;
        // krbcac runs only after krbacc has succeeded. cache + 5 steps over the "FILE:" prefix, so
        // "FILE:/tmp/x" is unlinked as "/tmp/x".
        if (krbacc(1, user, sizeof user, rlm, sizeof rlm, &flags) == 0 && krbcac(0, cache, sizeof cache) == 0)
            unlink(cache + 5);
        libctx(1);
        clrerr();
        com_free(1);
        close(s);
    }
}

bool system_client(int port)
{
    int s = connect_to(port);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    com_new(2, -1, pool, XP_TCP, s, s, s, s, 0, nullptr);
    bool ok = krbcon(2, SPN.c_str()) == 0;
    libctx(0);
    clrerr();
    com_free(2);
    close(s);
    return ok;
}

// Owns one serving child for the length of a benchmark. The port is known before the fork, so the
// parent can use it directly. In the child the constructor never finishes, because both servers
// are noreturn; the parent closes its copy of the listening socket.
struct server_proc {
    int port = 0;
    pid_t pid = -1;
    explicit server_proc(bool plain)
    {
        int ls = listen_any(&port);
        pid = fork();
        if (pid == 0)
            plain ? plain_server(ls, realm_up()->dir()) : system_server(ls);
        close(ls);
    }
    ~server_proc()
    {
        // The server loops wait for further connections, so without the signal waitpid would
        // block; the wait then reaps the child.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

void BM_KrbLogin(benchmark::State &state)
{
    // This call must come before the fork: it fills SPN and the environment that the server
    // inherits.
    if (!realm_up()->up()) {
        state.SkipWithError(("no Kerberos realm: " + realm_up()->why()).c_str());
        return;
    }
    // Forked before krbini and krbget below, so client and server each set up their own state.
    server_proc srv(false);
    krbini();
    krbget(0, nullptr);
    for (auto _ : state)
        if (!system_client(srv.port)) {
            state.SkipWithError(err_get().name);
            break;
        }
}
// Wall time, because much of a login is spent in the server and the KDC, which this process's CPU
// time would leave out.
BENCHMARK(BM_KrbLogin)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainGssLogin(benchmark::State &state)
{
    if (!realm_up()->up()) {
        state.SkipWithError(("no Kerberos realm: " + realm_up()->why()).c_str());
        return;
    }
    server_proc srv(true);
    OM_uint32 min;
    gss_name_t target;
    gss_buffer_desc nb{SPN.size(), const_cast<char *>(SPN.data())};
    // The target name is imported once, outside the timed loop, and shared by all the logins.
    gss_import_name(&min, &nb, GSS_C_NT_HOSTBASED_SERVICE, &target);
    for (auto _ : state)
        if (!plain_client(srv.port, target)) {
            state.SkipWithError("plain exchange failed");
            break;
        }
    gss_release_name(&min, &target);
}
BENCHMARK(BM_PlainGssLogin)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
