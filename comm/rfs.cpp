// Remote file service client: request building, replies, and the remote
// side of the buffered file layer.
#include "comm/rfs.h"

#include <cstring>
#include <unistd.h>

#include "comm/chan.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/path.h"
#include "runtime/qtx.h"

namespace {

// One request being built.  A string that does not fit whole in what is
// left of RFS_REQMAX marks the request refused (error 50 named by the
// operation) instead of being cut.
struct req {
    const char *op;
    uint8_t b[RFS_REQMAX];
    int n = 0;
    bool full = false;

    explicit req(const char *name, uint8_t code) : op(name) { b[n++] = code; }

    void byte(int v)
    {
        if (n + 1 > RFS_REQMAX)
            full = true;
        else
            b[n++] = uint8_t(v);
    }
    void u32(uint32_t v)
    {
        if (n + 4 > RFS_REQMAX) {
            full = true;
            return;
        }
        be_put32(b + n, v);
        n += 4;
    }
    void str(const char *text)
    {
        if (!text)
            text = "";
        if (full || n + 4 > RFS_REQMAX) {
            full = true;
            return;
        }
        int w = com_u8str(b + n, RFS_REQMAX - n, text);
        // com_u8str stops at the first character that does not fit.
        if (w < 0 || be_get16(b + n + 2) != strlen(text)) {
            full = true;
            return;
        }
        n += w;
    }
    // Sends the request on handle h; 0 or an error.
    int send(int ch, int h)
    {
        if (full)
            return seterr(E_VALUE, op);
        return com_send(ch, h, b, n);
    }
};

int bad_handle(int h, const char *op) { return h < 1 || h > 255 ? seterr(E_BADARG, op) : 0; }

// Sends a request and reads its status.
int transact(int ch, int h, req &q)
{
    int r = q.send(ch, h);
    return r < 0 ? r : rfs_status(ch);
}

// A request on an open handle without arguments.
int handle_op(int ch, int h, uint8_t code, const char *op)
{
    int r = bad_handle(h, op);
    if (r < 0)
        return r;
    req q(op, code);
    return transact(ch, h, q);
}

// A request on an open handle with one string.
int handle_str(int ch, int h, uint8_t code, const char *op, const char *text)
{
    int r = bad_handle(h, op);
    if (r < 0)
        return r;
    req q(op, code);
    q.str(text);
    return transact(ch, h, q);
}

// A path request with two strings.
int path_ss(int ch, uint8_t code, const char *op, const char *a, const char *b)
{
    req q(op, code);
    q.str(a);
    q.str(b);
    return transact(ch, 0, q);
}

// An error status: fetches the server's text and records the error.
int fail(int ch, uint8_t st)
{
    uint8_t code = RFS_LASTERR, st2 = 0;
    char text[256] = "";
    int r = com_send(ch, 0, &code, 1);
    if (r >= 0)
        r = com_rcvst(ch, &st2);
    if (r >= 0 && st2 < 0x80)
        r = com_rcvstr(ch, text);
    if (r < 0)
        return r;
    return seterr(256 - st, text);
}

bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

} // namespace

// ---------------------------------------------------------------- replies

int rfs_status(int ch)
{
    uint8_t st;
    int r = com_rcvst(ch, &st);
    if (r < 0)
        return r;
    return st < 0x80 ? st : fail(ch, st);
}

// ---------------------------------------------------------------- path operations

int rfs_setdir(int ch, const char *folder)
{
    req q("rfs_setdir", RFS_SETDIR);
    q.str(folder);
    return transact(ch, 0, q);
}

int rfs_fopen(int ch, const char *path, const char *mode)
{
    return path_ss(ch, RFS_FOPEN, "rfs_fopen", path, mode);
}

int rfs_open(int ch, const char *path, int32_t flags, int32_t perm)
{
    req q("rfs_open", RFS_OPEN);
    q.str(path);
    q.u32(uint32_t(flags));
    q.u32(uint32_t(perm));
    return transact(ch, 0, q);
}

int rfs_popen(int ch, const char *command, const char *mode)
{
    return path_ss(ch, RFS_POPEN, "rfs_popen", command, mode);
}

int rfs_quit(int ch)
{
    // The server ends after its status byte; nobody waits for it.
    req q("rfs_quit", RFS_QUIT);
    int r = q.send(ch, 0);
    return r < 0 ? r : 0;
}

int rfs_stat(int ch, int selector, const char *path, int32_t *out)
{
    req q("rfs_stat", RFS_STAT);
    q.byte(selector);
    q.str(path);
    int r = q.send(ch, 0);
    uint8_t rep[5];
    if (r >= 0)
        r = com_rcv(ch, rep, 5);
    if (r < 0)
        return r;
    int res = int8_t(rep[0]);
    if (res < 0)
        return seterr(-res, path);
    if (out)
        *out = int32_t(be_get32(rep + 1));
    return res;
}

int rfs_resolve(int ch, const char *path, char *out)
{
    out[0] = 0;
    req q("rfs_resolve", RFS_RESOLVE);
    q.str(path);
    int r = transact(ch, 0, q);
    if (r < 0)
        return r;
    int n = com_rcvstr(ch, out);
    return n < 0 ? n : r;
}

int rfs_access(int ch, int mode, const char *path)
{
    req q("rfs_access", RFS_ACCESS);
    q.byte(mode);
    q.str(path);
    return transact(ch, 0, q);
}

int rfs_unlink(int ch, const char *path)
{
    req q("rfs_unlink", RFS_UNLINK);
    q.str(path);
    return transact(ch, 0, q);
}

int rfs_kill(int ch, int pid, int sig)
{
    // 0 and negative ids name process groups or every process of the user.
    if (pid <= 0)
        return seterr(E_BADARG, "rfs_kill");
    req q("rfs_kill", RFS_KILL);
    q.byte(sig);
    q.u32(uint32_t(pid));
    return transact(ch, 0, q);
}

int rfs_qtxini(int ch, const char *name, const char *dir)
{
    return path_ss(ch, RFS_QTXINI, "rfs_qtxini", name, dir);
}

// ---------------------------------------------------------------- file operations

int rfs_close(int ch, int h) { return handle_op(ch, h, RFS_CLOSE, "rfs_close"); }
int rfs_flush(int ch, int h) { return handle_op(ch, h, RFS_FLUSH, "rfs_flush"); }
int rfs_eof(int ch, int h) { return handle_op(ch, h, RFS_EOF, "rfs_eof"); }
int rfs_qtxindex(int ch, int h) { return handle_op(ch, h, RFS_QTXINDEX, "rfs_qtxindex"); }

int rfs_tell(int ch, int h, int64_t *pos)
{
    int r = handle_op(ch, h, RFS_TELL, "rfs_tell");
    if (r < 0)
        return r;
    uint8_t b[4];
    int g = com_rcv(ch, b, 4);
    if (g < 0)
        return g;
    *pos = be_get32(b);
    return r;
}

int rfs_read(int ch, int h, int n, void *buf)
{
    int r = bad_handle(h, "rfs_read");
    if (r < 0)
        return r;
    if (n < 0)
        return seterr(E_BADARG, "rfs_read");
    if (n > RFS_IOMAX)
        n = RFS_IOMAX;
    req q("rfs_read", RFS_READ);
    q.u32(uint32_t(n));
    uint8_t st;
    if ((r = q.send(ch, h)) < 0 || (r = com_rcvst(ch, &st)) < 0)
        return r;
    if (st >= 0x80)
        return fail(ch, st);
    if (st != 0)
        return st;
    uint8_t b[4];
    if ((r = com_rcv(ch, b, 4)) < 0)
        return r;
    uint32_t c = be_get32(b);
    // More than was asked for would overrun the caller's buffer: the excess
    // is read and dropped, so the channel stays in step, and refused.
    uint32_t take = c > uint32_t(n) ? uint32_t(n) : c;
    if ((r = com_rcv(ch, buf, int(take))) < 0)
        return r;
    if (c > take) {
        if ((r = rfs_drop(ch, c - take)) < 0)
            return r;
        return seterr(E_VALUE, "rfs_read");
    }
    return int(c);
}

int rfs_write(int ch, int h, const void *data, int n)
{
    int r = bad_handle(h, "rfs_write");
    if (r < 0)
        return r;
    if (n < 0)
        return seterr(E_BADARG, "rfs_write");
    // The frame holds the code and the count; the bytes follow it raw.
    const auto *p = static_cast<const uint8_t *>(data);
    do {
        int part = n > RFS_IOMAX ? RFS_IOMAX : n;
        req q("rfs_write", RFS_WRITE);
        q.u32(uint32_t(part));
        const void *pieces[1] = {p};
        const int lengths[1] = {part};
        r = com_sendv(ch, h, q.b, q.n, part > 0 ? 1 : 0, pieces, lengths);
        if (r < 0 || (r = rfs_status(ch)) < 0)
            return r;
        p += part;
        n -= part;
    } while (n > 0);
    return r;
}

int rfs_seek(int ch, int h, int whence, int64_t offset)
{
    int r = bad_handle(h, "rfs_seek");
    if (r < 0)
        return r;
    if (!fits32(offset))
        return seterr(E_VALUE, "rfs_seek");
    req q("rfs_seek", RFS_SEEK);
    q.byte(whence);
    q.u32(uint32_t(offset));
    return transact(ch, h, q);
}

int rfs_lock(int ch, int h, int mode, int64_t offset, int64_t length)
{
    int r = bad_handle(h, "rfs_lock");
    if (r < 0)
        return r;
    if (!fits32(offset) || !fits32(length))
        return seterr(E_VALUE, "rfs_lock");
    req q("rfs_lock", RFS_LOCK);
    q.byte(mode);
    q.u32(uint32_t(offset));
    q.u32(uint32_t(length));
    return transact(ch, h, q);
}

// ---------------------------------------------------------------- archives

namespace {

// This host's own name stands for the local launcher (host 1).
const char *route(const char *host)
{
    const host_ent *self = com_hostent(1);
    return self && self->name[0] && strcmp(host, self->name) == 0 ? "" : host;
}

} // namespace

int rfs_chan(const char *host, int *channel)
{
    int r = com_open(route(host), RFS_KIND, nullptr, channel);
    return r < 0 ? r : 0;
}

int rfs_qtxload(int ch, int h, pool_hdl pool, const char *name, prg_obj **obj)
{
    int r = handle_str(ch, h, RFS_QTXLOAD, "rfs_qtxload", name);
    if (r < 0)
        return r;
    return com_objrcv(ch, obj, pool);
}

int rfs_qtxfind(int ch, int h, const char *name)
{
    return handle_str(ch, h, RFS_QTXFIND, "rfs_qtxfind", name);
}

int rfs_qtxname(int ch, int h, const char *name)
{
    return handle_str(ch, h, RFS_QTXNAME, "rfs_qtxname", name);
}

int rfs_qtxinfo(int ch, int h, const char *name, qtx_hdr *hdr)
{
    int r = handle_str(ch, h, RFS_QTXINFO, "rfs_qtxinfo", name);
    if (r < 0)
        return r;
    int g = rfs_objinfo(ch, hdr);
    return g < 0 ? g : r;
}

int rfs_qtxopen(const path_desc *path, int *channel)
{
    const char *host = path->host ? path->host : "";
    const char *folder = path->folder ? path->folder : "";
    const char *name = path->name ? path->name : "";
    int ch = 0, r;
    if (host[0] && (r = rfs_chan(host, &ch)) < 0)
        return r;
    *channel = ch;
    size_t nlen = strlen(name);
    bool cacheable = nlen < sizeof rfs_qtxcache[0].name && strlen(folder) < sizeof rfs_qtxcache[0].folder;
    if (cacheable)
        for (const rfs_qtxent &e : rfs_qtxcache)
            if (e.name[0] && e.channel == ch && strcmp(e.name, name) == 0 && strcmp(e.folder, folder) == 0)
                return e.handle;
    int h = ch ? rfs_qtxini(ch, name, folder) : qtx_ini(nullptr, name, folder);
    if (h <= 0 || !cacheable)
        return h;
    for (rfs_qtxent &e : rfs_qtxcache)
        if (!e.name[0] && e.handle == 0) {
            memcpy(e.name, name, nlen + 1);
            strcpy(e.folder, folder);
            e.channel = ch;
            e.handle = h;
            break;
        }
    return h;
}

// ---------------------------------------------------------------- the file layer's remote side

namespace {

// The file service channel of a host: an open one is found by its key.
int kvf_chan(const char *host, int open, int *channel)
{
    *channel = 0;
    if (open)
        return rfs_chan(host, channel);
    int h = com_host(route(host));
    if (h < 0)
        return h;
    int32_t key = com_key(RFS_KIND, h);
    for (int c = 1; c <= COM_NCHAN; c++)
        if (chan_desc *d = com_desc(c); d && d->key == key) {
            *channel = c;
            break;
        }
    return 0;
}

int kvf_quit(int ch)
{
    int r = rfs_quit(ch);
    if (chan_desc *d = com_desc(ch)) {
        // Over a socket both sides are one descriptor: it is closed once.
        com_ctx in = d->ctx[CX_REPIN], out = d->ctx[CX_REQOUT];
        com_closefd(ch);
        if ((d->xport == XP_PIPE || d->xport == XP_TCP) && in >= 0 && in != out)
            close(int(in));
    }
    int f = com_free(ch);
    return r < 0 ? r : f;
}

const kvf_remote remote_ops = {
    kvf_chan, rfs_fopen, rfs_popen, rfs_close,   rfs_flush,  rfs_tell,   rfs_read, rfs_write,
    rfs_seek, rfs_lock,  rfs_stat,  rfs_resolve, rfs_unlink, rfs_setdir, kvf_quit,
};

} // namespace

void rfs_hooks() { kvf_setremote(&remote_ops); }
