// Connection handshake: the opening byte, the user buffer and the answer
// (process id or error record), client and server sides.
#include "comm/hs.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/fdio.h"

const char *const prog_tab[2 * PROG_KINDS] = {
    // program names by kind
    "",
    "z9",
    "qsvcis",
    "qsvora",
    "qsvsys",
    "lp",
    "qsvfsq",
    "korval",
    "qsvoss",
    "kvldwhat",
    "qsvudb",
    "qsvwss",
    "",
    "qsvldap",
    "",
    nullptr,
    // the launcher's extra option by kind
    nullptr,
    "-b",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "-c",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const char *prog_name(int kind)
{
    if (kind < 1 || kind >= PROG_KINDS)
        return nullptr;
    const char *p = prog_tab[kind];
    return p && p[0] ? p : nullptr;
}

namespace {

constexpr int ERRREC_TEXT = 250; // 4 + text + zero within one length byte

// Reads exactly n bytes.  1 when done, 0 when the peer went away first,
// -1 on a read error (errno set).
int read_all(int fd, uint8_t *buf, int n) { return n <= 0 ? 1 : fd_readn(fd, buf, static_cast<size_t>(n)); }

// A failed read under the given name: a vanished peer counts as a reset
// connection.
int read_failed(int r, const char *name) { return seterr(-syserr(r == 0 ? ECONNRESET : errno), name); }

// Writes all n bytes, continuing after short writes and interruptions.
int write_all(int fd, const uint8_t *bytes, int n, int pipe, const char *name)
{
    if (n > 0 && fd_writen(fd, bytes, static_cast<size_t>(n), !pipe) < 0)
        return seterr(-syserr(errno), name);
    return 0;
}

// The local default user: host entry 0's user, without a leading domain
// and backslash.
const char *local_user()
{
    const host_ent *h = com_hostent(0);
    if (!h)
        return "";
    const char *bs = strchr(h->user, '\\');
    return bs ? bs + 1 : h->user;
}

const char *local_password()
{
    const host_ent *h = com_hostent(0);
    return h ? h->password : "";
}

} // namespace

int usr_bufmk(uint8_t *out, const char *user, const char *cuser, const char *password)
{
    const char *f[3] = {user ? user : "", cuser ? cuser : "", password ? password : ""};
    size_t len[3];
    size_t total = 3;
    for (int i = 0; i < 3; i++) {
        len[i] = strnlen(f[i], 256);
        total += len[i];
    }
    if (total > 255)
        return seterr(E_BADARG, "w_busers");
    int p = 0;
    out[p++] = static_cast<uint8_t>(total);
    for (int i = 0; i < 3; i++) {
        out[p++] = static_cast<uint8_t>(len[i]);
        memcpy(out + p, f[i], len[i]);
        p += static_cast<int>(len[i]);
    }
    return p;
}

// ---- client side

int w_serv(int channel, int service)
{
    int byte = service + 100 * com_getsec();
    if (service < 0 || service > 99 || byte > 255)
        return seterr(E_BADARG, "w_serv");
    uint8_t b = static_cast<uint8_t>(byte);
    return com_put(channel, &b, 1);
}

int w_busers(int channel, const char *user, const char *password)
{
    const char *local = local_user();
    const char *u = user && user[0] ? user : local;
    const char *pw = password && password[0] ? password : local_password();
    uint8_t buf[USRBUF_SIZE];
    int n = usr_bufmk(buf, u, local, pw);
    if (n < 0)
        return n;
    int r = com_put(channel, buf, n);
    memset(buf, 0, sizeof buf); // the password leaves no copy behind
    return r;
}

int r_proc(int channel, int host, int kind)
{
    uint8_t v4[4];
    int r = com_get(channel, v4, 4);
    if (r < 0)
        return r;
    int32_t v = static_cast<int32_t>(be_get32(v4));
    if (v != 0 && v != -1) {
        if (kind != 1 && kind != 5 && kind != 7) {
            const char *prog = prog_name(kind);
            if (prog)
                com_reg(prog, host, v);
        }
        return 0;
    }
    // Error record: length byte, errno value, text and its zero.
    uint8_t len;
    r = com_get(channel, &len, 1);
    if (r < 0)
        return r;
    uint8_t rest[256 + 1];
    memset(rest, 0, sizeof rest);
    if (len > 0) {
        r = com_get(channel, rest, len);
        if (r < 0)
            return r;
    }
    int32_t code = static_cast<int32_t>(be_get32(rest));
    char text[256];
    int tl = len > 4 ? len - 4 : 0;
    memcpy(text, rest + 4, static_cast<size_t>(tl));
    text[tl] = 0; // the peer's terminator is not trusted
    return seterr(-syserr(code), text);
}

// ---- server side

int r_serv(int fd, int *service, int *mode)
{
    uint8_t b;
    int r = read_all(fd, &b, 1);
    if (r <= 0)
        return read_failed(r, "r_serv");
    if (b >= 100) {
        *service = b % 100;
        *mode = b / 100;
    } else {
        *service = b;
        *mode = 0;
    }
    return 0;
}

int r_busers(int fd, uint8_t *buf)
{
    memset(buf, 0, USRBUF_SIZE);
    uint8_t total;
    int r = read_all(fd, &total, 1);
    if (r <= 0)
        return read_failed(r, "r_busers");
    r = read_all(fd, buf, total);
    if (r <= 0) {
        memset(buf, 0, USRBUF_SIZE);
        return read_failed(r, "r_busers");
    }
    // Each field's length byte, when it lies inside T, must keep its field
    // inside T; a length byte past T reads as an empty field.
    int p = 0;
    for (int i = 0; i < 3; i++) {
        if (p >= total)
            break;
        int n = buf[p];
        if (p + 1 + n > total) {
            memset(buf, 0, USRBUF_SIZE);
            return seterr(E_BADARG, "r_busers");
        }
        p += 1 + n;
    }
    return 0;
}

int busers_get(const uint8_t *buf, int i, char *out)
{
    out[0] = 0;
    if (i < 0 || i > 2)
        return seterr(E_BADARG, "busers_get");
    int p = 0;
    for (int k = 0; k < i; k++) {
        p += 1 + buf[p];
        if (p >= USRBUF_SIZE)
            return 0;
    }
    int n = buf[p];
    if (p + 1 + n > USRBUF_SIZE)
        n = USRBUF_SIZE - p - 1;
    memcpy(out, buf + p + 1, static_cast<size_t>(n));
    out[n] = 0;
    return n;
}

int w_proc(int fd, int32_t pid, int pipe)
{
    uint8_t b[4];
    be_put32(b, static_cast<uint32_t>(pid));
    return write_all(fd, b, 4, pipe, "w_proc");
}

int w_errrec(int fd, int32_t code, const char *text, int pipe)
{
    uint8_t rec[4 + 1 + 4 + ERRREC_TEXT + 1];
    size_t tl = strnlen(text ? text : "", ERRREC_TEXT);
    memset(rec, 0xFF, 4);
    rec[4] = static_cast<uint8_t>(4 + tl + 1);
    be_put32(rec + 5, static_cast<uint32_t>(code));
    if (tl)
        memcpy(rec + 9, text, tl);
    rec[9 + tl] = 0;
    return write_all(fd, rec, static_cast<int>(9 + tl + 1), pipe, "w_errrec");
}
