// Kerberos authentication over channels: token frames, the client and
// server exchanges, credentials and per-process credential caches.
#include "comm/krb.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/chan.h"
#include "comm/usr.h"
#include "comm/xport.h"
#include "runtime/be.h"
#include "runtime/dir.h"
#include "runtime/err.h"

// Texts longer than their buffers are cut on purpose.
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace {

// One copy per process, shared by both sides and kept between calls. Each side has room for one
// security context, so two exchanges of the same side must not overlap: krbcon and krbacc both
// drop their side's previous context before they start.
struct krb_state {
    krb5_context ctx = nullptr;
    char dir[256] = "/tmp";
    char cache[KRB_NAMEMAX] = {}; // "FILE:<path>"
    // Set by krbacc, krbaut or krbdft. krbcac needs it to initialise the cache it fills, so it
    // must be called after one of them.
    char princ[KRB_NAMEMAX] = {};
    char password[KRB_NAMEMAX] = {}; // kept for renewals; never traced
    // Used by krbcon to start a context. When empty, the GSS library falls back to its default
    // credential, taken from the cache named through gss_krb5_ccache_name. A credential delegated
    // to krbacc also lands here.
    gss_cred_id_t init = GSS_C_NO_CREDENTIAL;
    gss_cred_id_t acc = GSS_C_NO_CREDENTIAL;
    // While this is false krbacc refuses clients and sends them acc_err and acc_text. The initial
    // values cover a process that has not called krbget.
    bool acc_ok = false;
    int acc_err = E_KRB;
    char acc_text[KRB_TEXTMAX + 1] = "krbget";
    gss_ctx_id_t cctx = GSS_C_NO_CONTEXT;
    gss_ctx_id_t sctx = GSS_C_NO_CONTEXT;
};

krb_state K;

// Cuts src to size - 1 characters and terminates it; a null src gives an empty text.
void copy_text(char *dst, int size, const char *src)
{
    if (size <= 0)
        return;
    snprintf(dst, size_t(size), "%s", src ? src : "");
}

// "%s: %s\n" of one status kind.
void status_text(char *out, size_t size, const char *label, OM_uint32 code, int type)
{
    OM_uint32 min = 0, ctx = 0;
    gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
    out[0] = 0;
    // ctx starts at 0 and the call is made once, so just the first message of a status is shown.
    if (gss_display_status(&min, code, type, GSS_C_NO_OID, &ctx, &msg) == GSS_S_COMPLETE) {
        // The message carries a length and need not end in a zero, hence the precision.
        snprintf(out, size, "%s: %.*s\n", label, int(msg.length), static_cast<const char *>(msg.value));
        gss_release_buffer(&min, &msg);
    } else {
        snprintf(out, size, "%s: %u\n", label, unsigned(code));
    }
}

// Error 94 with a Kerberos library message.
int krb5_fail(const char *call, krb5_error_code code)
{
    char text[KRB_TEXTMAX + 1];
    // The message is copied into text before it is freed, and without a library context there is
    // none to ask for.
    const char *m = K.ctx ? krb5_get_error_message(K.ctx, code) : nullptr;
    snprintf(text, sizeof text, "%s:%s", call, m ? m : "");
    if (m)
        krb5_free_error_message(K.ctx, m);
    return seterr(E_KRB, text);
}

// Returns 0 or the bare error number with its message in text; nothing is recorded, so the caller
// must pass it to seterr. On success the caller owns the name and must release it.
int import_service(const char *spn, gss_name_t *name, char *text)
{
    OM_uint32 maj, min;
    gss_buffer_desc b;
    b.value = const_cast<char *>(spn);
    b.length = strlen(spn);
    maj = gss_import_name(&min, &b, GSS_C_NT_HOSTBASED_SERVICE, name);
    if (GSS_ERROR(maj))
        return krbgsserr(text, "gss_import_name", maj, min);
    return 0;
}

// Tells the peer of an error: word (err << 16) + 4096 and the text.
void send_error(int channel, int err, const char *text)
{
    // With error 94 the word is 0x005E1000. The text follows only if the word went out, and write
    // failures are dropped because the callers already have an error of their own to return.
    if (krb_wrst(channel, (uint32_t(err) << 16) | KRB_ERROR) >= 0)
        krb_wrtxt(channel, text);
}

// The error a peer's frame carries: its number, named "<who>:<text>" or by
// the text alone.
int peer_error(const krb_frame &f, const char *who)
{
    // The upper half is the error number: 0x005E1000 gives 94. A word with an empty upper half,
    // such as one of an unexpected kind, still has to end as an error and so becomes E_KRB.
    int n = int(f.word >> 16);
    if (n <= 0)
        n = E_KRB;
    if (!who)
        return seterr(n, f.text);
    char name[KRB_TEXTMAX + 64];
    snprintf(name, sizeof name, "%s:%s", who, f.text);
    return seterr(n, name);
}

// Clearing the pointer lets the exchanges call this again on the same frame, both inside their
// loops and in the common clean-up.
void release_token(pool_hdl pool, krb_frame *f)
{
    if (f->token)
        kvg_memfree(pool, f->token);
    f->token = nullptr;
    f->length = 0;
}

// User 1000 and process 4242 under /tmp give /tmp/kkvl1000_4242. krbexit parses this pattern to
// find leftover caches, so the two must change together.
void cache_path(char *out, size_t size)
{
    snprintf(out, size, "%s/kkvl%d_%d", K.dir, int(getuid()), int(getpid()));
}

// Destroys the cache named path ("FILE:" added); false when it cannot be
// opened.
bool destroy_cache(const char *name)
{
    if (!K.ctx)
        return false;
    krb5_ccache cc;
    if (krb5_cc_resolve(K.ctx, name, &cc) != 0)
        return false;
    // The result is not looked at: true means that the name resolved, not that the cache was
    // removed. The handle is closed by this call too.
    krb5_cc_destroy(K.ctx, cc);
    return true;
}

} // namespace

// Only formats: buf must hold KRB_TEXTMAX + 1 bytes, and the caller records the error. Each status
// text brings its own newline.
int krbgsserr(char *buf, const char *call, uint32_t major, uint32_t minor)
{
    char ma[512], mi[512];
    status_text(ma, sizeof ma, "Major", major, GSS_C_GSS_CODE);
    status_text(mi, sizeof mi, "Minor", minor, GSS_C_MECH_CODE);
    snprintf(buf, KRB_TEXTMAX + 1, "GSS-API error %s:%s,%s", call, ma, mi);
    return E_KRB;
}

// ---------------------------------------------------------------- frames

int krb_wrst(int channel, uint32_t word)
{
    uint8_t b[4];
    be_put32(b, word);
    return com_put(channel, b, 4);
}

int krb_rdst(int channel, uint32_t *word)
{
    uint8_t b[4];
    int r = com_get(channel, b, 4);
    if (r < 0)
        return r;
    *word = be_get32(b);
    return 0;
}

int krb_wrtok(int channel, const void *bytes, int length)
{
    uint8_t b[4];
    be_put32(b, uint32_t(length));
    int r = com_put(channel, b, 4);
    return r < 0 ? r : com_put(channel, bytes, length);
}

// The token belongs to pool and is freed with kvg_memfree or together with the pool. A length of
// zero succeeds with a null pointer.
int krb_rdtok(int channel, pool_hdl pool, uint8_t **bytes, int *length)
{
    *bytes = nullptr;
    *length = 0;
    uint8_t b[4];
    int r = com_get(channel, b, 4);
    if (r < 0)
        return r;
    uint32_t n = be_get32(b);
    // Compared while still unsigned: a length of 0xFFFFFFFF is refused here, whereas as an int it
    // would be -1 and pass the test.
    if (n > uint32_t(KRB_TOKMAX))
        return seterr(E_KRB, "krb_rdtok");
    if (n == 0)
        return 0;
    auto *p = static_cast<uint8_t *>(kvg_malloc(pool, n));
    if (!p)
        return -errlast();
    r = com_get(channel, p, int(n));
    if (r < 0) {
        kvg_memfree(pool, p);
        return r;
    }
    *bytes = p;
    *length = int(n);
    return 0;
}

int krb_wrtxt(int channel, const char *text)
{
    size_t n = strlen(text ? text : "");
    // The same limit as in krb_rdtxt, so a text written here is not cut again by the reader.
    if (n > size_t(KRB_TEXTMAX))
        n = KRB_TEXTMAX;
    uint8_t b[2];
    be_put16(b, unsigned(n));
    int r = com_put(channel, b, 2);
    return r < 0 ? r : com_put(channel, text, int(n));
}

// text must hold KRB_TEXTMAX + 1 bytes; it is left empty when a read fails.
int krb_rdtxt(int channel, char *text)
{
    text[0] = 0;
    uint8_t b[2];
    int r = com_get(channel, b, 2);
    if (r < 0)
        return r;
    int n = int(be_get16(b));
    int keep = n > KRB_TEXTMAX ? KRB_TEXTMAX : n;
    r = com_get(channel, text, keep);
    // The surplus is still taken off the channel. With a length of KRB_TEXTMAX + 10, the last 10
    // bytes would otherwise be read as the next status word.
    if (r >= 0 && n > keep)
        r = com_get(channel, nullptr, n - keep);
    if (r < 0) {
        text[0] = 0;
        return r;
    }
    text[keep] = 0;
    // A text is shown and traced: no zero byte inside, no control bytes.
    for (int i = 0; i < keep; i++)
        if (static_cast<unsigned char>(text[i]) < 0x20 && text[i] != '\n')
            text[i] = '?';
    return 0;
}

// Overwrites the token pointer, so a token from an earlier frame must be released first. The
// fields are reset before reading, which keeps release_token valid on f even after a failure.
int krb_rdframe(int channel, pool_hdl pool, bool with_token, krb_frame *f)
{
    f->word = 0;
    f->token = nullptr;
    f->length = 0;
    f->text[0] = 0;
    int r = krb_rdst(channel, &f->word);
    if (r < 0)
        return r;
    // The low half of the word is the kind and decides what follows it: a text after an error, a
    // token if the caller wants one, otherwise nothing. An unknown kind is not an error here; the
    // callers check it.
    uint32_t kind = f->word & 0xFFFF;
    if (kind == KRB_ERROR)
        return krb_rdtxt(channel, f->text);
    if ((kind == KRB_TOKEN || kind == KRB_LAST) && with_token)
        return krb_rdtok(channel, pool, &f->token, &f->length);
    return 0;
}

// ---------------------------------------------------------------- set-up

int krbini()
{
    const char *d = getenv("KVLKCR");
    // Done before the test for an existing context, so each call picks up the current directory
    // for later cache names.
    copy_text(K.dir, sizeof K.dir, d && *d ? d : "/tmp");
    if (K.ctx)
        return 0;
    krb5_error_code c = krb5_init_context(&K.ctx);
    if (c) {
        // Left null so that the next caller tries again.
        K.ctx = nullptr;
        return seterr(E_KRB, "krbini");
    }
    return 0;
}

// Frees the library context only; credentials and security contexts go through libcrd and libctx.
// A later krbini builds a new context.
void krbfree()
{
    if (K.ctx)
        krb5_free_context(K.ctx);
    K.ctx = nullptr;
}

// Mode 0 drops the initiator credential, so that krbcon uses the library's default. Mode 1
// acquires the acceptor credential for the service spn.
int krbget(int mode, const char *spn)
{
    if (mode == 0) {
        libcrd(0);
        return 0;
    }
    if (mode != 1)
        return seterr(E_KRB, "krbget");
    char text[KRB_TEXTMAX + 1];
    gss_name_t name = GSS_C_NO_NAME;
    // Cleared before the first step that can fail, so that after any failure krbacc refuses
    // clients.
    K.acc_ok = false;
    int r = import_service(spn ? spn : "", &name, text);
    if (r == 0) {
        OM_uint32 min = 0;
        // Releases the previous acceptor credential before K.acc is overwritten by the
        // acquisition.
        libcrd(1);
        OM_uint32 maj = gss_acquire_cred(&min, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &K.acc,
                                         nullptr, nullptr);
        OM_uint32 m2;
        // The release gets its own status variable: min is still needed for the message below.
        gss_release_name(&m2, &name);
        if (GSS_ERROR(maj)) {
            K.acc = GSS_C_NO_CREDENTIAL;
            r = krbgsserr(text, "gss_acquire_cred", maj, min);
        }
    }
    if (r) {
        // Kept as well as returned: krbacc passes this reason on to each client that connects
        // later.
        K.acc_err = E_KRB;
        copy_text(K.acc_text, sizeof K.acc_text, text);
        return seterr(E_KRB, text);
    }
    K.acc_ok = true;
    return 0;
}

// Builds the "service@host" form that import_service expects, with the host name as gethst
// resolves it. An empty host means this machine.
int krbspn(char *buf, const char *host, const char *service, int size)
{
    if (!host || !host[0])
        return krbspnloc(buf, service, size);
    char canon[256];
    int r = gethst(host, canon, sizeof canon, nullptr, 0);
    if (r < 0)
        return r;
    // snprintf returns the length without the zero, so a result equal to size was already cut: a
    // 20-character name needs a size of 21.
    if (snprintf(buf, size_t(size), "%s@%s", service, canon) >= size)
        return seterr(E_BADARG, "krbspn");
    return 0;
}

int krbspnloc(char *buf, const char *service, int size)
{
    char name[256];
    if (gethostname(name, sizeof name) < 0)
        return seterr_errno("gethostname");
    // gethostname need not terminate a name that it had to cut.
    name[sizeof name - 1] = 0;
    char canon[256];
    if (gethst(name, canon, sizeof canon, nullptr, 0) < 0) {
        // An unresolvable local name is tolerated: the recorded error is cleared and the plain
        // host name is used.
        clrerr();
        copy_text(canon, sizeof canon, name);
    }
    if (snprintf(buf, size_t(size), "%s@%s", service, canon) >= size)
        return seterr(E_BADARG, "krbspnloc");
    return 0;
}

// ---------------------------------------------------------------- client

int krbcon(int channel, const char *spn)
{
    // Alternates gss_init_sec_context with frames from the server until this side's context is
    // complete, then reads one more word as the server's verdict. krbacc is the other end, and
    // both must agree on the order of words and tokens.
    char text[KRB_TEXTMAX + 1];
    gss_name_t target = GSS_C_NO_NAME;
    if (import_service(spn ? spn : "", &target, text))
        return seterr(E_KRB, text);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool) {
        OM_uint32 m;
        gss_release_name(&m, &target);
        return -errlast();
    }
    gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
    krb_frame f{};
    int r = 0;
    OM_uint32 flags = 0;
    // The first call starts a new context only if the handle is empty.
    libctx(0);
    for (;;) {
        OM_uint32 min = 0, m2;
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        OM_uint32 maj = gss_init_sec_context(
            &min, K.init, &K.cctx, target, const_cast<gss_OID>(gss_mech_krb5),
            GSS_C_DELEG_FLAG | GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG,
            0, GSS_C_NO_CHANNEL_BINDINGS, in.length ? &in : GSS_C_NO_BUFFER, nullptr, &out, &flags, nullptr);
        // Released after the call because in points at this memory, and before the next frame is
        // read because that replaces the pointer.
        release_token(pool, &f);
        in = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(maj)) {
            gss_release_buffer(&m2, &out);
            krbgsserr(text, "gss_init_sec_context", maj, min);
            libctx(0);
            send_error(channel, E_KRB, text);
            r = seterr(E_KRB, text);
            break;
        }
        // Sent in each round, also without a token. The word of the completing round is the final
        // word that krbacc waits for after its loop.
        r = krb_wrst(channel, KRB_TOKEN);
        if (r >= 0 && out.length)
            r = krb_wrtok(channel, out.value, int(out.length));
        gss_release_buffer(&m2, &out);
        if (r < 0)
            break;
        if (maj == GSS_S_COMPLETE)
            break;
        r = krb_rdframe(channel, pool, true, &f);
        if (r < 0)
            break;
        uint32_t kind = f.word & 0xFFFF;
        // Both kinds are handled alike: the status of the next gss_init_sec_context call, not the
        // server's word, decides whether the context is complete.
        if (kind == KRB_TOKEN || kind == KRB_LAST) {
            in.value = f.token;
            in.length = size_t(f.length);
            continue;
        }
        if (kind == KRB_ERROR) {
            r = peer_error(f, nullptr);
            break;
        }
        // Acceptance (or anything else) before this side's context is
        // complete: the server has not proved who it is.
        libctx(0);
        send_error(channel, E_KRB, "krbcon:invalid status");
        r = seterr(E_KRB, "krbcon:invalid status");
        break;
    }
    release_token(pool, &f);
    if (r >= 0 && !(flags & GSS_C_MUTUAL_FLAG)) {
        // The final word was sent; the server's verdict is not waited for.
        libctx(0);
        r = seterr(E_KRB, "krbcon:mutual authentication");
    }
    if (r >= 0) {
        // The server's verdict.
        r = krb_rdframe(channel, pool, false, &f);
        // krbacc sends KRB_TOKEN here only after the principal and the local account have passed
        // its checks; any other word fails the connection.
        if (r >= 0 && (f.word & 0xFFFF) != KRB_TOKEN) {
            if ((f.word & 0xFFFF) != KRB_ERROR)
                f.text[0] = 0;
            r = peer_error(f, nullptr);
        }
    }
    OM_uint32 m;
    gss_release_name(&m, &target);
    kvg_free(pool);
    // The last call may leave a positive value in r; callers see just 0 or a negative error.
    return r < 0 ? r : 0;
}

// ---------------------------------------------------------------- server

int krbacc(int channel, char *user, int usize, char *realm, int rsize, int *flags)
{
    *flags = 0;
    // Emptied first so that an early failure leaves no old text. When the account check fails
    // later, user and realm are already filled. usize must be at least 1, as user[0] is read again
    // below.
    if (usize > 0)
        user[0] = 0;
    if (rsize > 0)
        realm[0] = 0;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    char text[KRB_TEXTMAX + 1];
    krb_frame f{};
    gss_name_t client = GSS_C_NO_NAME;
    OM_uint32 m;
    int r = 0;
    libctx(1);
    for (;;) {
        // 1 and 2: the client's status word and token.
        r = krb_rdframe(channel, pool, true, &f);
        if (r < 0)
            break;
        if ((f.word & 0xFFFF) != KRB_TOKEN) {
            if ((f.word & 0xFFFF) != KRB_ERROR)
                f.text[0] = 0;
            r = peer_error(f, "kerberos client");
            break;
        }
        // 3. Without acceptor credentials the client learns why.
        if (!K.acc_ok) {
            // Sent after the client's first frame has been read; krbcon takes it as the answer to
            // that token.
            send_error(channel, K.acc_err, K.acc_text);
            r = seterr(K.acc_err, K.acc_text);
            break;
        }
        // 4.
        OM_uint32 min = 0, ret = 0;
        gss_buffer_desc in = {size_t(f.length), f.token};
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        gss_cred_id_t deleg = GSS_C_NO_CREDENTIAL;
        // Each round may return a new name, so the one from the previous round is released first.
        if (client != GSS_C_NO_NAME)
            gss_release_name(&m, &client);
        OM_uint32 maj = gss_accept_sec_context(&min, &K.sctx, K.acc, &in, GSS_C_NO_CHANNEL_BINDINGS, &client,
                                               nullptr, &out, &ret, nullptr, &deleg);
        release_token(pool, &f);
        if (deleg != GSS_C_NO_CREDENTIAL) {
            // Frees the initiator credential held so far before the delegated one takes its place.
            // krbcac later copies it into a file cache.
            libcrd(0);
            K.init = deleg;
        }
        // 5.
        if (GSS_ERROR(maj)) {
            gss_release_buffer(&m, &out);
            krbgsserr(text, "gss_accept_sec_context", maj, min);
            libctx(1);
            send_error(channel, E_KRB, text);
            r = seterr(E_KRB, text);
            break;
        }
        // 6 and 7, once the context is complete.
        if (maj == GSS_S_COMPLETE && (!(ret & GSS_C_DELEG_FLAG) || K.init == GSS_C_NO_CREDENTIAL)) {
            // The client has proved who it is but handed over no credential, and is refused. Bit 2
            // in flags lets the caller tell this case apart.
            gss_release_buffer(&m, &out);
            *flags |= 2;
            send_error(channel, E_KRBDELEG, "");
            r = seterr(E_KRBDELEG, "krbacc");
            break;
        }
        // Only noted in flags, not refused here; krbcon tests the same flag on its own side.
        if (maj == GSS_S_COMPLETE && !(ret & GSS_C_MUTUAL_FLAG))
            *flags |= 4;
        // 8.
        r = krb_wrst(channel, maj == GSS_S_COMPLETE ? KRB_LAST : KRB_TOKEN);
        if (r >= 0 && out.length)
            r = krb_wrtok(channel, out.value, int(out.length));
        gss_release_buffer(&m, &out);
        if (r < 0 || maj == GSS_S_COMPLETE)
            break;
    }
    // 2. The client's final word.
    if (r >= 0) {
        // Only the word is read, because no token is expected after KRB_LAST.
        r = krb_rdframe(channel, pool, false, &f);
        if (r >= 0 && (f.word & 0xFFFF) != KRB_TOKEN) {
            if ((f.word & 0xFFFF) != KRB_ERROR)
                f.text[0] = 0;
            r = peer_error(f, "kerberos client");
        }
    }
    // 3. The client's name.
    char whole[KRB_NAMEMAX] = {};
    if (r >= 0) {
        OM_uint32 min = 0;
        gss_buffer_desc nb = GSS_C_EMPTY_BUFFER;
        OM_uint32 maj = gss_display_name(&min, client, &nb, nullptr);
        if (GSS_ERROR(maj)) {
            krbgsserr(text, "gss finaux", maj, min);
            send_error(channel, E_KRB, text);
            r = seterr(E_KRB, text);
        } else {
            // The name has a length rather than a terminator, and is cut to fit whole.
            snprintf(whole, sizeof whole, "%.*s", int(nb.length), static_cast<const char *>(nb.value));
            gss_release_buffer(&m, &nb);
        }
    }
    if (r >= 0) {
        // "anna@REALM" gives user "anna" and realm "REALM". A name without '@' goes into both.
        const char *at = strchr(whole, '@');
        if (at) {
            snprintf(user, size_t(usize), "%.*s", int(at - whole), whole);
            copy_text(realm, rsize, at + 1);
        } else {
            copy_text(user, usize, whole);
            copy_text(realm, rsize, whole);
        }
        copy_text(K.princ, sizeof K.princ, whole);
        // 4. The principal and the local account of the same name.
        krb5_principal p = nullptr;
        bool ok = false;
        // The GSS calls above do not need K.ctx, so this may be its first use in the process.
        if (!K.ctx && krbini() < 0) {
            krbgsserr(text, "gss finaux", GSS_S_FAILURE, 0);
            send_error(channel, E_KRB, text);
            r = seterr(E_KRB, text);
        } else if (krb5_parse_name(K.ctx, whole, &p) != 0) {
            krbgsserr(text, "gss finaux", GSS_S_FAILURE, 0);
            send_error(channel, E_KRB, text);
            r = seterr(E_KRB, text);
        } else {
            // The name must be non-empty, exist as a local account, and krb5_kuserok must let this
            // principal use that account.
            ok = user[0] && getpwnam(user) && krb5_kuserok(K.ctx, p, user);
            krb5_free_principal(K.ctx, p);
            if (!ok) {
                // The client is told the account name, while the local error carries the whole
                // principal.
                send_error(channel, E_KRBUSER, user);
                r = seterr(E_KRBUSER, whole);
            }
        }
    }
    // 5.
    if (r >= 0)
        r = krb_wrst(channel, KRB_TOKEN);
    release_token(pool, &f);
    if (client != GSS_C_NO_NAME)
        gss_release_name(&m, &client);
    // On success the finished context stays in K.sctx and the delegated credential in K.init,
    // ready for krbcac.
    kvg_free(pool);
    return r < 0 ? r : 0;
}

// For a server that does not offer this mode. It consumes the client's opening frame, then answers
// in the form krbcon expects. 0 means that the client was sent the refusal; a frame other than
// KRB_TOKEN is returned as an error.
int krbrefuse(int channel)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    krb_frame f{};
    int r = krb_rdframe(channel, pool, true, &f);
    release_token(pool, &f);
    kvg_free(pool);
    if (r < 0)
        return r;
    if ((f.word & 0xFFFF) == KRB_TOKEN) {
        send_error(channel, E_KRBUSER, "security mode unavailable");
        return 0;
    }
    if ((f.word & 0xFFFF) != KRB_ERROR)
        f.text[0] = 0;
    return peer_error(f, "kerberos client");
}

// ---------------------------------------------------------------- caches

int krbccf()
{
    char path[KRB_NAMEMAX];
    // The path gets 5 bytes less than the full size, leaving room for "FILE:" in K.cache, which is
    // just as large.
    cache_path(path, sizeof path - 5);
    snprintf(K.cache, sizeof K.cache, "FILE:%s", path);
    // Process ids are reused, so a file of the same name may be left from an ended process; a
    // missing one is the normal case.
    if (unlink(path) < 0 && errno != ENOENT)
        return seterr(-syserr(errno), path);
    // O_EXCL makes this fail if something, even a symbolic link, took the name after the unlink.
    // Only the owner can read the file.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return seterr(-syserr(errno), path);
    close(fd);
    return 0;
}

// Moves the credential delegated to krbacc into this process's file cache and returns the cache
// name in buf. The first argument is not used.
int krbcac(int, char *buf, int size)
{
    if (size > 0)
        buf[0] = 0;
    if (!K.ctx && krbini() < 0)
        return -errlast();
    int r = krbccf();
    if (r < 0)
        return r;
    krb5_ccache cc = nullptr;
    krb5_principal p = nullptr;
    krb5_error_code c = krb5_cc_resolve(K.ctx, K.cache, &cc);
    // Each step runs only while c is 0, so the first failure is the one reported.
    if (!c)
        c = krb5_parse_name(K.ctx, K.princ, &p);
    if (!c)
        c = krb5_cc_initialize(K.ctx, cc, p);
    if (p)
        krb5_free_principal(K.ctx, p);
    if (c) {
        if (cc)
            krb5_cc_destroy(K.ctx, cc);
        return krb5_fail("krbcac", c);
    }
    OM_uint32 min = 0;
    OM_uint32 maj = gss_krb5_copy_ccache(&min, K.init, cc);
    krb5_cc_close(K.ctx, cc);
    // Released whether or not the copy worked, so another krbcac needs a new delegated credential
    // first.
    libcrd(0);
    if (GSS_ERROR(maj)) {
        char text[KRB_TEXTMAX + 1];
        krbgsserr(text, "gss_krb5_copy_ccache", maj, min);
        // No partly filled cache stays on disk.
        destroy_cache(K.cache);
        return seterr(E_KRB, text);
    }
    copy_text(buf, size, K.cache);
    return 0;
}

// Gets a ticket-granting ticket with a password and stores it in the process's cache. An empty
// realm means the library's default realm.
int krbaut(const char *realm, const char *password)
{
    if (!K.ctx && krbini() < 0)
        return -errlast();
    char *def = nullptr;
    char rlm[KRB_NAMEMAX];
    if (!realm || !realm[0]) {
        if (krb5_get_default_realm(K.ctx, &def) != 0 || !def)
            return seterr(E_BADARG, "krbaut, rlm null");
        copy_text(rlm, sizeof rlm, def);
        krb5_free_default_realm(K.ctx, def);
    } else {
        copy_text(rlm, sizeof rlm, realm);
    }
    // Without a principal or cache yet, the principal is built from the account of the real user
    // id and a new cache file is created. Otherwise both are kept, and realm affects only the
    // ticket service name below.
    if (!K.princ[0] || !K.cache[0]) {
        struct passwd *pw = getpwuid(getuid());
        if (!pw)
            return seterr(E_PERM, "getpwuid");
        snprintf(K.princ, sizeof K.princ, "%s@%s", pw->pw_name, rlm);
        copy_text(K.password, sizeof K.password, password);
        int r = krbccf();
        if (r < 0)
            return r;
        OM_uint32 min;
        // Makes this cache the source of the default credential, which krbcon uses while K.init is
        // empty.
        gss_krb5_ccache_name(&min, K.cache, nullptr);
    }
    krb5_ccache cc = nullptr;
    krb5_principal client = nullptr;
    krb5_get_init_creds_opt *opt = nullptr;
    krb5_creds creds;
    memset(&creds, 0, sizeof creds);
    // Remembers that creds was filled, so its contents are freed even when storing them fails.
    bool have = false;
    krb5_error_code c = krb5_cc_resolve(K.ctx, K.cache, &cc);
    if (!c)
        c = krb5_parse_name(K.ctx, K.princ, &client);
    if (!c)
        c = krb5_cc_initialize(K.ctx, cc, client);
    if (!c)
        c = krb5_get_init_creds_opt_alloc(K.ctx, &opt);
    if (!c) {
        static krb5_preauthtype pa[] = {KRB5_PADATA_ENC_TIMESTAMP};
        // krbcon asks for delegation, which needs a forwardable ticket, and krbacc refuses a
        // client that delegates nothing.
        krb5_get_init_creds_opt_set_forwardable(opt, 1);
        krb5_get_init_creds_opt_set_renew_life(opt, KRB_LIFE);
        krb5_get_init_creds_opt_set_tkt_life(opt, KRB_LIFE);
        krb5_get_init_creds_opt_set_preauth_list(opt, pa, 1);
        char tgs[KRB_NAMEMAX + 16];
        // The ticket-granting service of the realm itself: realm R gives "krbtgt/R@R".
        snprintf(tgs, sizeof tgs, "krbtgt/%s@%s", rlm, rlm);
        c = krb5_get_init_creds_password(K.ctx, &creds, client, password, nullptr, nullptr, 0, tgs, opt);
        have = c == 0;
    }
    if (!c)
        c = krb5_cc_store_cred(K.ctx, cc, &creds);
    if (have)
        krb5_free_cred_contents(K.ctx, &creds);
    if (opt)
        krb5_get_init_creds_opt_free(K.ctx, opt);
    if (client)
        krb5_free_principal(K.ctx, client);
    if (cc)
        krb5_cc_close(K.ctx, cc);
    return c ? krb5_fail("krbaut", c) : 0;
}

// Adopts an existing cache: the principal is read from it and the cache becomes the GSS default. A
// cache that cannot be opened or has no principal leaves K.princ and K.cache as they were.
int krbdft(const char *cache)
{
    if (!K.ctx && krbini() < 0)
        return -errlast();
    krb5_ccache cc = nullptr;
    krb5_principal p = nullptr;
    char *name = nullptr;
    krb5_error_code c = krb5_cc_resolve(K.ctx, cache ? cache : "", &cc);
    if (!c)
        c = krb5_cc_get_principal(K.ctx, cc, &p);
    if (!c)
        c = krb5_unparse_name(K.ctx, p, &name);
    if (!c) {
        copy_text(K.princ, sizeof K.princ, name);
        copy_text(K.cache, sizeof K.cache, cache);
        OM_uint32 min;
        // Mapped to a Kerberos code so that this failure shares the clean-up and report below.
        if (GSS_ERROR(gss_krb5_ccache_name(&min, K.cache, nullptr)))
            c = KRB5_CC_NOTFOUND;
    }
    if (name)
        krb5_free_unparsed_name(K.ctx, name);
    if (p)
        krb5_free_principal(K.ctx, p);
    if (cc)
        krb5_cc_close(K.ctx, cc);
    return c ? krb5_fail("krbdft", c) : 0;
}

// This and krbprinc return pointers into the shared state: the caller must not free them, and
// later calls can change the text.
const char *krbccnm() { return K.cache; }
const char *krbprinc() { return K.princ; }

// Removes this process's cache, then those left by ended processes of the same user. Does nothing
// unless the security mode is 2.
int krbexit()
{
    if (com_getsec() != 2)
        return 0;
    if (!K.ctx && krbini() < 0)
        return -errlast();
    if (K.cache[0] && !destroy_cache(K.cache))
        return 0;
    K.cache[0] = 0;
    // The caches of this user's ended processes.
    char prefix[32];
    int plen = snprintf(prefix, sizeof prefix, "kkvl%d_", int(getuid()));
    dir_hdl *h = dir_open(K.dir);
    if (!h)
        return 0;
    char name[256];
    int isdir = 0;
    int64_t mtime = 0;
    while (dir_read(h, name, sizeof name, &isdir, &mtime) > 0) {
        if (strncmp(name, prefix, size_t(plen)) != 0)
            continue;
        int uid = -1, pid = -1;
        char tail = 0;
        // The trailing %c matches only if something follows the process id: "kkvl1000_42" converts
        // 2 items and is accepted, "kkvl1000_42x" converts 3 and is skipped.
        if (sscanf(name, "kkvl%d_%d%c", &uid, &pid, &tail) != 2 || pid <= 0)
            continue;
        // A running process may still need its cache.
        if (pidalive(pid))
            continue;
        char path[600];
        snprintf(path, sizeof path, "FILE:%s/%s", K.dir, name);
        destroy_cache(path);
    }
    dir_close(h);
    // Errors recorded during the sweep are not the caller's concern.
    clrerr();
    return 0;
}

// 0 releases the initiator credential, 1 the acceptor one. The handle is emptied afterwards, so a
// repeated call does nothing more.
int libcrd(int which)
{
    OM_uint32 min;
    if (which == 0) {
        if (K.init != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&min, &K.init);
        K.init = GSS_C_NO_CREDENTIAL;
        return 0;
    }
    if (which == 1) {
        if (K.acc != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&min, &K.acc);
        K.acc = GSS_C_NO_CREDENTIAL;
        // Must fall together with the credential: given an empty handle, gss_accept_sec_context
        // would use the library's default acceptor credential instead of refusing.
        K.acc_ok = false;
        return 0;
    }
    return seterr(E_KRB, "libcrd");
}

// 0 drops the client context, 1 the server one; an empty handle is accepted. No token is produced
// for the peer.
int libctx(int which)
{
    OM_uint32 min;
    gss_ctx_id_t *c = which == 0 ? &K.cctx : which == 1 ? &K.sctx : nullptr;
    if (!c)
        return seterr(E_KRB, "libcrd");
    if (*c != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&min, c, GSS_C_NO_BUFFER);
    *c = GSS_C_NO_CONTEXT;
    return 0;
}

// Turns the process into the given user for good; it needs the privilege to change ids. A failure
// can leave the switch half done, so the caller must not carry on as if nothing had changed.
int chgusr(const char *user)
{
    struct passwd *pw = getpwnam(user);
    if (!pw)
        return seterr(E_PERM, "getpwnam");
    // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied out
    // first.
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    char account[KRB_NAMEMAX];
    copy_text(account, sizeof account, user);
    umask(022);
    // Groups come before setuid: once the user id is given up, the process may no longer change
    // them.
    if (setgid(gid) < 0 || initgroups(account, gid) < 0)
        return seterr(-syserr(errno), "setgid");
    if (setuid(uid) < 0)
        return seterr(-syserr(errno), "setuid");
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // Checks the real, effective and saved ids, because a saved id left at its old value would let
    // the process switch back.
    if (getresgid(&rg, &eg, &sg) < 0 || rg != gid || eg != gid || sg != gid)
        return seterr(-syserr(EPERM), "setgid");
    if (getresuid(&ru, &eu, &su) < 0 || ru != uid || eu != uid || su != uid)
        return seterr(-syserr(EPERM), "setuid");
    return 0;
}
