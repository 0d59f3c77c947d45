// Message channels: channel table, host table, frames and reply encodings.
#include "comm/chan.h"
#include "comm/krb.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

#include "comm/cbuf.h"
#include "comm/rfs.h"
#include "comm/xport.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/iof.h"
#include "runtime/slt.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Collects the requests of one channel until com_flush sends them. The rule is fill <= size <=
// COM_BUFMAX; com_bufw and com_setbsz keep it.
struct req_buf {
    int32_t size; // 0 = unbuffered
    int32_t fill;
    uint8_t bytes[COM_BUFMAX];
};

// Remembers a host text as the caller wrote it, so com_host resolves each spelling once. Entries
// fill from 2 upwards and an empty text ends the used part.
struct alias_ent {
    char text[255];
    int host;
};

// The state shared by all functions here, one per process. Channel numbers start at 1, so element
// 0 of the arrays indexed by channel stays unused.
struct chan_table {
    int slt = 0; // handle table number; 0 before inicom
    chan_desc *entries[COM_NCHAN + 1];
    req_buf rq[COM_NBUF + 1];
    var_str *reply = nullptr; // shared reply buffer
    int16_t security = 1;
    com_connfn host0 = nullptr;
    FILE *trf = nullptr;
    com_regfn reg = nullptr;
    int lastpid = 0;
    bool owns[COM_NCHAN + 1] = {}; // descriptors opened by com_open
    // Entry 0 is the host named in inicom, 1 the local machine, 2 and up the TCP hosts; an empty
    // name marks a free entry.
    host_ent hosts[COM_NHOST];
    alias_ent aliases[COM_NHOST]; // 2..25
};

chan_table ct;

// Cuts src to size - 1 bytes and ends it with a zero: a 255-byte field keeps at most 254
// characters. Size must be at least 1 and src not null.
void copy_text(char *dst, size_t size, const char *src)
{
    size_t n = strlen(src);
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Looks up a channel for the public calls and records E_BADARG under the caller's name when there
// is none; the caller then returns -E_BADARG itself.
chan_desc *desc_of(int ch, const char *name)
{
    chan_desc *d = com_desc(ch);
    if (!d)
        seterr(E_BADARG, name);
    return d;
}

// Channels above COM_NBUF have no request buffer. They get null here, which the callers treat as
// unbuffered.
req_buf *rq_of(int ch) { return ch >= 1 && ch <= COM_NBUF ? &ct.rq[ch] : nullptr; }

// Writes to the context of the given role through the channel's transport; an empty piece never
// reaches the transport.
int wr(chan_desc *d, int which, const void *bytes, int n)
{
    return n > 0 ? d->write(d->ctx[which], bytes, n) : 0;
}

// Exact read of n bytes.  Bytes read ahead come first (for any context
// naming the same descriptor: a socket serves both roles); with read-ahead
// on, its context refills from one read of what is there, and a piece as
// large as the buffer is read straight into place.
int rd(chan_desc *d, int which, void *buf, int n)
{
    if (n <= 0)
        return 0;
    auto *out = static_cast<uint8_t *>(buf);
    for (;;) {
        // With 2 bytes held and 5 wanted, the 2 are copied first, then the loop refills and takes
        // the other 3.
        if (d->inpos < d->inlen && d->ctx[which] == d->ctx[d->inwhich]) {
            int k = std::min(n, int(d->inlen - d->inpos));
            memcpy(out, d->inbuf + d->inpos, size_t(k));
            d->inpos += k;
            out += k;
            n -= k;
        }
        if (n == 0)
            return 0;
        // A role reading another descriptor goes straight to the transport and leaves the
        // read-ahead bytes alone. When the role is the read-ahead one, the buffer is already used
        // up here, so the refill below overwrites nothing unread.
        if (which != d->inwhich || !d->readsome || n >= COM_INBUF)
            return d->read(d->ctx[which], out, n);
        int k = d->readsome(d->ctx[which], d->inbuf, COM_INBUF);
        if (k < 0)
            return k;
        d->inpos = 0;
        d->inlen = k;
    }
}

// Two pieces in one write when they fit a small buffer.
int wr2(chan_desc *d, int which, const void *a, int na, const void *b, int nb)
{
    uint8_t tmp[COM_BUFMAX + 8];
    if (na + nb <= int(sizeof tmp)) {
        memcpy(tmp, a, size_t(na));
        // With no second piece b may be null, and memcpy must not be given a null pointer.
        if (nb > 0)
            memcpy(tmp + na, b, size_t(nb));
        return wr(d, which, tmp, na + nb);
    }
    int r = wr(d, which, a, na);
    return r < 0 ? r : wr(d, which, b, nb);
}

// Reads and drops n bytes of the given input.
int drain(chan_desc *d, int which, int64_t n)
{
    uint8_t scratch[256];
    while (n > 0) {
        int piece = n > 255 ? 255 : int(n);
        int r = rd(d, which, scratch, piece);
        if (r < 0)
            return r;
        n -= piece;
    }
    return 0;
}

int64_t now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Room in the shared reply buffer for n value bytes after 4 length bytes;
// n is bounded first, so the sum can neither wrap nor ask for a huge block.
int reply_room(uint32_t n)
{
    // The buffer exists only after inicom.
    if (!ct.reply)
        return seterr(E_BADARG, "com_rcvval");
    if (n > uint32_t(COM_VALMAX))
        return seterr(E_VALUE, "com_rcvval");
    int need = int(n) + 4;
    if (need > ct.reply->capacity) {
        // The previous reply is given up here, so nothing may still rely on a block that
        // com_rcvvar left in this buffer.
        ct.reply->length = 0;
        int r = varext(ct.reply, need);
        if (r < 0)
            return r;
    }
    return 0;
}

// The sequential units' connectors: a TCP connection, and the message
// channel to a service program with its descriptors.
int unit_tcp(const char *host, int port) { return tcpopen(host, port); }

// Hands out the descriptors of a channel, opened now or already open. They still belong to the
// channel, and com_free closes them.
int unit_chan(const char *host, int service, int *channel, int *rfd, int *wfd)
{
    int ch = 0;
    // A result of 1 means that the channel was open already and counts as success.
    int r = com_open(host, service, nullptr, &ch);
    if (r < 0)
        return r;
    chan_desc *d = com_desc(ch);
    // In-process and memory channels keep buffer references in their contexts, not descriptors, so
    // they cannot serve a unit.
    if (!d || (d->xport != XP_PIPE && d->xport != XP_TCP))
        return seterr(E_BADARG, "op_iofcom");
    *channel = ch;
    *rfd = int(d->ctx[CX_REPIN]);
    *wfd = int(d->ctx[CX_REQOUT]);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- set-up

int inicom(const char *name, com_connfn handler)
{
    // The handle table is made once. A later call keeps the table, its channels and the reply
    // buffer, and only replaces the handler, the hooks and the names of hosts 0 and 1.
    if (ct.slt == 0) {
        int t = inislt(COM_NCHAN, reinterpret_cast<void **>(ct.entries), int(offsetof(chan_desc, key)), -1,
                       int(offsetof(chan_desc, pool)));
        if (t < 0)
            return t;
        ct.slt = t;
    }
    ct.host0 = handler;
    iof_settcp(unit_tcp);
    iof_setcom(unit_chan);
    rfs_hooks();
    char local[256];
    if (gethostname(local, sizeof local) < 0)
        return seterr_errno("inicom");
    // gethostname may leave a name that was cut short without its closing zero.
    local[sizeof local - 1] = 0;
    copy_text(ct.hosts[1].name, sizeof ct.hosts[1].name, local);
    copy_text(ct.hosts[0].name, sizeof ct.hosts[0].name, name && *name ? name : local);
    if (!ct.reply) {
        ct.reply = varstr_new(0, COM_BUFMAX);
        if (!ct.reply)
            return -errlast();
    }
    return 0;
}

// Gives the descriptor of a channel in use, or null when inicom has not run, the number is out of
// range or the handle table does not know the entry. No error is recorded, so it also serves as a
// test.
chan_desc *com_desc(int channel)
{
    if (ct.slt == 0 || channel < 1 || channel > COM_NCHAN)
        return nullptr;
    if (!slt_hdl(ct.slt, channel))
        return nullptr;
    return ct.entries[channel];
}

// Builds a descriptor in the caller's pool and installs it under the given number. On failure the
// pool remains the caller's to free; on success the channel number comes back.
int com_new(int channel, int32_t key, pool_hdl pool, int xport, com_ctx reply_out, com_ctx reply_in,
            com_ctx request_out, com_ctx request_in, int level, com_hookfn hook)
{
    if (ct.slt == 0 || channel < 1 || channel > COM_NCHAN)
        return seterr(E_BADARG, "com_new");
    auto *d = static_cast<chan_desc *>(kvg_malloc(pool, sizeof(chan_desc)));
    if (!d)
        return -errlast();
    *d = chan_desc{};
    d->key = key;
    d->pool = pool;
    d->level = level;
    d->xport = int16_t(xport);
    // The transport fixes the pair of functions through which all later traffic goes; unknown
    // values fall to the memory pair.
    switch (xport) {
    case XP_CBUF:
        d->write = w_cbuf;
        d->read = r_cbuf;
        break;
    case XP_PIPE:
        d->write = com_pwrite;
        d->read = com_pread;
        break;
    case XP_TCP:
        d->write = tcpsnd;
        d->read = tcprcv;
        break;
    default:
        d->write = mem_write;
        d->read = mem_read;
        break;
    }
    d->hook = hook;
    d->ctx[CX_REPOUT] = reply_out;
    d->ctx[CX_REPIN] = reply_in;
    d->ctx[CX_REQOUT] = request_out;
    d->ctx[CX_REQIN] = request_in;
    // A number used before may have left a size or unsent bytes behind; the new channel starts
    // unbuffered and empty.
    if (req_buf *q = rq_of(channel)) {
        q->size = 0;
        q->fill = 0;
    }
    int r = slt_set(ct.slt, channel, d);
    if (r < 0) {
        kvg_memfree(pool, d);
        return r;
    }
    // Descriptors belong to the caller by default; com_open sets the flag after this call for the
    // ones it opened.
    ct.owns[channel] = false;
    return channel;
}

// Puts the kind in the top byte and the host in the next, with the low 16 bits zero: kind 3 on
// host 2 gives 0x03020000. com_trace takes the key apart again.
int32_t com_key(int kind, int host) { return int32_t(uint32_t(kind) << 24) + ((host & 0xFF) << 16); }

// Finds or reserves the entry for a service on a host. Returns 1 for an existing channel, 0 for a
// new number that still needs com_new, or a negative error.
int com_slot(int kind, int host, int *channel)
{
    if (ct.slt == 0)
        return seterr(E_BADARG, "com_slot");
    int32_t key = com_key(kind, host);
    int i = getslt(ct.slt, key);
    if (i > 0) {
        *channel = i;
        return 1;
    }
    i = rsvslt(ct.slt, key);
    if (i < 0)
        return i;
    *channel = i;
    return 0;
}

int com_free(int channel)
{
    if (ct.slt == 0)
        return 0;
    // Requests still collected are dropped, not sent; a caller who wants them delivered calls
    // com_flush first.
    if (req_buf *q = rq_of(channel))
        q->fill = 0;
    // The last close of a channel that com_open connected releases the
    // descriptors it opened, each number once (the server-side contexts
    // name the same descriptors).  Channels built by callers on their own
    // descriptors leave them to the caller.
    chan_desc *d = com_desc(channel);
    if (d && ct.owns[channel] && (d->xport == XP_PIPE || d->xport == XP_TCP)) {
        for (int i : {CX_REPIN, CX_REQOUT}) {
            com_ctx fd = d->ctx[i];
            if (fd < 0)
                continue;
            close(int(fd));
            // For a socket both roles hold one number. Setting each context that names it to -1
            // makes the second pass skip it instead of closing it twice.
            for (com_ctx &c : d->ctx)
                if (c == fd)
                    c = -1;
        }
    }
    if (channel >= 1 && channel <= COM_NCHAN)
        ct.owns[channel] = false;
    int r = freslt(ct.slt, channel);
    return r < 0 ? r : 0;
}

// Closes only the request side, so on a pair of pipes the service sees the end of its input while
// its replies can still be read. On a socket both directions go.
int com_closefd(int channel)
{
    chan_desc *d = com_desc(channel);
    if (d && (d->xport == XP_PIPE || d->xport == XP_TCP) && d->ctx[CX_REQOUT] >= 0) {
        com_ctx fd = d->ctx[CX_REQOUT];
        close(int(fd));
        if (d->ctx[d->inwhich] == fd) // what was read ahead of it goes too
            d->inpos = d->inlen = 0;
        for (com_ctx &c : d->ctx) // closed once, never again
            if (c == fd)
                c = -1;
    }
    return 0;
}

// Moves the two client descriptors to the numbers a (replies) and b (requests). A channel without
// an open request descriptor is left as it is and gives 0.
int com_movefd(int channel, int a, int b)
{
    chan_desc *d = com_desc(channel);
    if (!d || (d->xport != XP_PIPE && d->xport != XP_TCP) || d->ctx[CX_REQOUT] < 0)
        return 0;
    int in = int(d->ctx[CX_REPIN]), out = int(d->ctx[CX_REQOUT]);
    // With input 5, output 0, a = 0 and b = 1, the output is first copied to a free number such as
    // 3; then 5 goes to 0 and 3 to 1, and 5 and 3 are closed.
    if (a == out && in != out) {
        // Copying the input onto a would close the output before it is
        // copied: the output goes to a spare number first.
        out = fcntl(out, F_DUPFD_CLOEXEC, 0);
        if (out < 0)
            return seterr_errno("com_movefd");
    }
    if (in != a && dup2(in, a) < 0)
        return seterr_errno("com_movefd");
    if (out != b && dup2(out, b) < 0)
        return seterr_errno("com_movefd");
    // An old number is closed only if it is not one of the targets, which by now hold the new
    // copies; a socket used for both roles is closed once.
    if (in != a && in != b)
        close(in);
    if (out != a && out != b && out != in)
        close(out);
    d->ctx[CX_REPIN] = a;
    d->ctx[CX_REQOUT] = b;
    return 0;
}

int com_readahead(int channel, int which)
{
    chan_desc *d = desc_of(channel, "com_readahead");
    if (!d)
        return -E_BADARG;
    // Refused while bytes read ahead are waiting: moving inwhich to another descriptor would leave
    // them unreachable.
    if (which < CX_REPOUT || which > CX_REQIN || d->inpos < d->inlen)
        return seterr(E_BADARG, "com_readahead");
    d->inwhich = which;
    // Other transports keep readsome null, and rd then goes on with exact reads.
    if (d->xport == XP_PIPE)
        d->readsome = com_preadsome;
    else if (d->xport == XP_TCP)
        d->readsome = tcprcvsome;
    return 0;
}

// Counts bytes already taken off the descriptor. Polling the descriptor does not show them, so a
// caller who waits for input has to ask here first.
int com_pending(int channel)
{
    chan_desc *d = com_desc(channel);
    return d ? int(d->inlen - d->inpos) : 0;
}

// Gives the context on which the server role reads requests, or -1 without a channel.
com_ctx com_infd(int channel)
{
    chan_desc *d = com_desc(channel);
    return d ? d->ctx[CX_REQIN] : -1;
}

int com_level(int channel)
{
    chan_desc *d = com_desc(channel);
    return d ? d->level : 0;
}

int com_setlevel(int channel, int level)
{
    if (chan_desc *d = com_desc(channel))
        d->level = level;
    return 0;
}

int com_getbsz(int channel)
{
    req_buf *q = rq_of(channel);
    return q ? q->size : 0;
}

int com_setbsz(int channel, int size)
{
    req_buf *q = rq_of(channel);
    // A size out of range, or a channel without a buffer, changes nothing and still returns 0;
    // com_getbsz tells which size holds.
    if (!q || size < 0 || size > COM_BUFMAX)
        return 0;
    // What is already collected goes out under the old size.
    if (q->fill > 0 && com_desc(channel)) {
        int r = com_flush(channel);
        if (r < 0)
            return r;
    }
    q->fill = 0;
    q->size = size;
    return 0;
}

int com_setsec(int mode)
{
    ct.security = int16_t(mode);
    return 0;
}

int com_getsec() { return ct.security; }

// Replaces the handler that com_open calls for host 0 and returns the new one, whereas com_setreg
// returns the previous.
com_connfn com_setinproc(com_connfn handler)
{
    ct.host0 = handler;
    return handler;
}

FILE *com_settrf(FILE *stream)
{
    ct.trf = stream;
    return stream;
}

FILE *com_gettrf() { return ct.trf; }

// Returns the function set before, so the caller can put it back.
com_regfn com_setreg(com_regfn fn) { return std::exchange(ct.reg, fn); }

int com_lastpid() { return ct.lastpid; }
void com_setlastpid(int pid) { ct.lastpid = pid; }

const host_ent *com_hostent(int host) { return host >= 0 && host < COM_NHOST ? &ct.hosts[host] : nullptr; }

// ---------------------------------------------------------------- hosts

int com_host(const char *host)
{
    if (!host)
        return 2;
    if (!*host)
        return 1;
    if (strcmp(host, "#") == 0)
        return 0;
    // Aliases are stored without gaps, so the first empty one ends the search.
    for (int i = 2; i < COM_NHOST && ct.aliases[i].text[0]; i++)
        if (strcmp(ct.aliases[i].text, host) == 0)
            return ct.aliases[i].host;

    char name[255];
    int port;
    // "db1:5000" gives the name "db1" and port 5000; without a colon the port comes from getport.
    if (const char *colon = strchr(host, ':')) {
        size_t n = size_t(colon - host);
        if (n >= sizeof name)
            return seterr(E_NOTFOUND, host);
        memcpy(name, host, n);
        name[n] = 0;
        port = atoi(colon + 1);
    } else {
        copy_text(name, sizeof name, host);
        port = getport();
        if (port < 0)
            return port;
    }
    char canon[255];
    // Comparing the resolved name lets two spellings of one machine share an entry. The port
    // counts too, so the same machine on two ports takes two entries.
    int r = gethst(name, canon, sizeof canon, nullptr, 0);
    if (r < 0)
        return r;

    int h = 0;
    for (int i = 2; i < COM_NHOST; i++) {
        host_ent &e = ct.hosts[i];
        if (e.name[0] && e.port == port && strcmp(e.name, canon) == 0) {
            h = i;
            break;
        }
    }
    if (h == 0) {
        for (int i = 2; i < COM_NHOST; i++) {
            host_ent &e = ct.hosts[i];
            if (!e.name[0]) {
                copy_text(e.name, sizeof e.name, canon);
                e.port = port;
                // A new host starts with the user and password of entry 2, which therefore act as
                // defaults; com_setusr can replace them later.
                if (i != 2) {
                    memcpy(e.user, ct.hosts[2].user, sizeof e.user);
                    memcpy(e.password, ct.hosts[2].password, sizeof e.password);
                }
                h = i;
                break;
            }
        }
    }
    if (h == 0)
        return seterr(E_FULL, host);
    // If no alias entry is free, the number is still returned and the text is simply resolved
    // again next time.
    for (int i = 2; i < COM_NHOST; i++) {
        if (!ct.aliases[i].text[0]) {
            copy_text(ct.aliases[i].text, sizeof ct.aliases[i].text, host);
            ct.aliases[i].host = h;
            break;
        }
    }
    return h;
}

// Returns the length of what was stored, which is shorter than the host's name when size cuts it.
int com_hostnm(int host, char *buf, int size)
{
    if (host < 0 || host >= COM_NHOST || size <= 0)
        return 0;
    copy_text(buf, size_t(size), ct.hosts[host].name);
    return int(strlen(buf));
}

// Enters the host if it is new. The values are used when com_open next logs in to it; a channel
// already open is not logged in again.
int com_setusr(const char *host, const char *user, const char *password)
{
    int h = com_host(host);
    if (h < 0)
        return h;
    copy_text(ct.hosts[h].user, sizeof ct.hosts[h].user, user ? user : "");
    copy_text(ct.hosts[h].password, sizeof ct.hosts[h].password, password ? password : "");
    return 0;
}

// ---------------------------------------------------------------- opening

int com_open(const char *host, int kind, com_hookfn inproc, int *channel)
{
    int h = com_host(host);
    if (h < 0)
        return h;
    int ch = 0;
    int r = com_slot(kind, h, &ch);
    if (r < 0)
        return r;
    *channel = ch;
    if (r == 1)
        return 1;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int32_t key = com_key(kind, h);

    // Two circular buffers stand in for the connection: ix[0] carries replies and ix[1] requests,
    // each named by both its writing and its reading role. The hook does the serving, so there is
    // no login.
    if (inproc) {
        int ix[2];
        r = com_cbufs(pool, ix, 2);
        if (r >= 0)
            r = com_new(ch, key, pool, XP_CBUF, ix[0], ix[0], ix[1], ix[1], 0, inproc);
        if (r < 0) {
            if (kvg_index(pool))
                kvg_free(pool); // a failed allocation has freed it already
            return r;
        }
        return 0;
    }

    int rfd = -1, wfd = -1;
    if (h == 0) {
        if (!ct.host0)
            r = seterr(E_BADARG, "#");
        else
            r = ct.host0(&rfd, &wfd);
    } else if (h == 1) {
        r = com_spawn(&rfd, &wfd);
    } else {
        r = tcpcon(ct.hosts[h].name, ct.hosts[h].port, &rfd, &wfd);
    }
    if (r < 0) {
        kvg_free(pool);
        return r;
    }
    // TCP connections are entered as XP_PIPE as well. The server-side contexts repeat the client's
    // descriptors, so one number may stand in four places.
    r = com_new(ch, key, pool, XP_PIPE, wfd, rfd, wfd, rfd, 0, nullptr);
    if (r >= 0) {
        // This has to follow com_new, which clears the flag; from here on com_free closes the
        // descriptors.
        ct.owns[ch] = true;
        r = w_serv(ch, kind);
    }
    // Towards a TCP host, Kerberos mode logs in with token frames for the
    // service "HOST" of the host; modes 0 and 1 send the user buffer, as
    // does host 0; the local launcher gets no login.
    if (r >= 0 && h >= 2 && ct.security == 2) {
        char spn[KRB_NAMEMAX];
        r = krbspn(spn, ct.hosts[h].name, "HOST", sizeof spn);
        if (r >= 0)
            r = krbcon(ch, spn);
        libctx(0);
    } else if (r >= 0 && h != 1) {
        r = w_busers(ch, ct.hosts[h].user, ct.hosts[h].password);
    }
    if (r >= 0)
        r = r_proc(ch, h, kind);
    // r is kept in err because the clean-up calls have results of their own.
    if (r < 0) {
        // The entry is released and nothing of the transport stays open.
        int err = r;
        if (com_desc(ch)) {
            com_free(ch); // closes the descriptors it holds
        } else {
            // com_new did not succeed, so no channel owns the descriptors yet; a socket serving as
            // both is closed once.
            if (rfd >= 0)
                close(rfd);
            if (wfd >= 0 && wfd != rfd)
                close(wfd);
            if (kvg_index(pool))
                kvg_free(pool);
        }
        return err;
    }
    return 0;
}

// Reports a started process to the registration function, if one is set, as "program(host)".
// Registration is optional: its failure never reaches the caller.
int com_reg(const char *program, int host, int pid)
{
    if (!ct.reg)
        return 0;
    char name[300];
    snprintf(name, sizeof name, "%s(%s)", program ? program : "",
             host >= 0 && host < COM_NHOST ? ct.hosts[host].name : "");
    // An error pending from before must survive, so the one raised by a failed registration is
    // cleared only if there was none at the start.
    int first = errfirst();
    if (ct.reg(name, pid) < 0 && first == 0)
        clrerr();
    return 0;
}

// ---------------------------------------------------------------- client role

int com_bufw(int channel, const void *bytes, int length)
{
    chan_desc *d = desc_of(channel, "com_bufw");
    if (!d)
        return -E_BADARG;
    req_buf *q = rq_of(channel);
    if (!q || q->size <= 0)
        return wr(d, CX_REQOUT, bytes, length);
    auto *p = static_cast<const uint8_t *>(bytes);
    // Sending the old content first keeps a short piece whole. With size 10, 7 held and 5 more,
    // the 7 go out and the 5 are collected.
    if (q->fill > 0 && q->fill + length > q->size) {
        int r = com_flush(channel);
        if (r < 0)
            return r;
    }
    while (length > 0) {
        int take = q->size - q->fill;
        if (take > length)
            take = length;
        memcpy(q->bytes + q->fill, p, size_t(take));
        q->fill += take;
        p += take;
        length -= take;
        // Flushes only when more is to come, so 25 bytes into an empty buffer of 10 send 10 and 10
        // and keep 5. A buffer filled exactly stays unsent.
        if (length > 0) {
            int r = com_flush(channel);
            if (r < 0)
                return r;
        }
    }
    return 0;
}

int com_flush(int channel)
{
    req_buf *q = rq_of(channel);
    if (!q || q->fill == 0)
        return 0;
    chan_desc *d = com_desc(channel);
    int n = q->fill;
    // The buffer is emptied before the write, so a failed write is not repeated by the next flush.
    q->fill = 0;
    if (!d)
        return seterr(E_BADARG, "com_flush");
    return wr(d, CX_REQOUT, q->bytes, n);
}

int com_sndhdr(int channel, int handle, int length, const void *data)
{
    chan_desc *d = desc_of(channel, "com_sndhdr");
    if (!d)
        return -E_BADARG;
    if (length < 0 || length > COM_FRAMEMAX)
        return seterr(E_BADARG, "com_sndhdr");
    // The frame header is the handle and a 16-bit big-endian length: handle 5 with 300 bytes gives
    // 05 01 2C.
    uint8_t hdr[3] = {uint8_t(handle), uint8_t(length >> 8), uint8_t(length)};
    if (com_getbsz(channel) > 0) {
        int r = com_bufw(channel, hdr, 3);
        return r < 0 ? r : com_bufw(channel, data, length);
    }
    return wr2(d, CX_REQOUT, hdr, 3, data, length);
}

// Lets an in-process service handle what has been sent; channels without a hook give 0.
int com_hook(int channel)
{
    chan_desc *d = com_desc(channel);
    return d && d->hook ? d->hook() : 0;
}

int com_send(int channel, int handle, const void *data, int length)
{
    int r = com_sndhdr(channel, handle, length, data);
    if (r < 0)
        return r;
    // The channel was found by com_sndhdr and the write cannot free it.
    chan_desc *d = ct.entries[channel];
    return d && d->hook ? d->hook() : 0;
}

// Only data is framed; the count pieces follow the frame raw.
int com_sendv(int channel, int handle, const void *data, int length, int count, const void *const *pieces,
              const int *lengths)
{
    // Unbuffered over a descriptor: the frame and its pieces in one write
    // when they fit a small buffer (the same bytes as one write each).
    chan_desc *d = com_desc(channel);
    // Channels that do not qualify, a missing one included, fall through to the general path,
    // where com_sndhdr reports bad arguments.
    if (d && (d->xport == XP_PIPE || d->xport == XP_TCP) && com_getbsz(channel) <= 0 && length >= 0 &&
        length <= COM_FRAMEMAX) {
        uint8_t tmp[COM_BUFMAX + 8];
        int64_t total = 3 + length;
        // Adding stops as soon as the total passes the buffer, and negative lengths count as
        // nothing, matching the copy loop below.
        for (int i = 0; i < count && total <= int64_t(sizeof tmp); i++)
            total += lengths[i] > 0 ? lengths[i] : 0;
        if (total <= int64_t(sizeof tmp)) {
            tmp[0] = uint8_t(handle);
            tmp[1] = uint8_t(length >> 8);
            tmp[2] = uint8_t(length);
            int at = 3;
            if (length > 0)
                memcpy(tmp + at, data, size_t(length));
            at += length;
            for (int i = 0; i < count; i++)
                if (lengths[i] > 0) {
                    memcpy(tmp + at, pieces[i], size_t(lengths[i]));
                    at += lengths[i];
                }
            int r = wr(d, CX_REQOUT, tmp, at);
            return r < 0 ? r : com_hook(channel);
        }
    }
    int r = com_sndhdr(channel, handle, length, data);
    // com_put flushes first, so a frame held in the request buffer leaves before its pieces.
    for (int i = 0; r >= 0 && i < count; i++)
        r = com_put(channel, pieces[i], lengths[i]);
    return r < 0 ? r : com_hook(channel);
}

// Sends one length byte and the text, "ab" as 02 61 62. Longer texts are cut to 255 bytes, and
// null goes as an empty text.
int com_putstr(int channel, const char *text)
{
    uint8_t buf[256];
    size_t n = text ? strlen(text) : 0;
    if (n > 255)
        n = 255;
    buf[0] = uint8_t(n);
    memcpy(buf + 1, text, n);
    return com_bufw(channel, buf, int(n) + 1);
}

int com_put(int channel, const void *bytes, int length)
{
    chan_desc *d = desc_of(channel, "com_put");
    if (!d)
        return -E_BADARG;
    // Raw bytes bypass the buffer, so whatever was collected earlier must leave first to keep the
    // order.
    int r = com_flush(channel);
    return r < 0 ? r : wr(d, CX_REQOUT, bytes, length);
}

namespace {
// A block with its status byte: a negative length travels alone as the
// status; otherwise status 0, the 32-bit length and the bytes.
int wr_sblk(chan_desc *d, int cx, const void *bytes, int length)
{
    uint8_t hdr[5];
    // An error of -5 travels as the byte FB, which com_rcvblk turns back into -5; a length of 0
    // gives status 0 and four zero bytes.
    hdr[0] = uint8_t(length <= 0 ? length : 0);
    if (length < 0)
        return wr(d, cx, hdr, 1);
    be_put32(hdr + 1, uint32_t(length));
    return wr2(d, cx, hdr, 5, bytes, length);
}
} // namespace

// Sends a 32-bit length and the bytes, without the status byte of com_putsblk. A negative length
// sends only what was already collected.
int com_putblk(int channel, const void *bytes, int length)
{
    chan_desc *d = desc_of(channel, "com_putblk");
    if (!d)
        return -E_BADARG;
    int r = com_flush(channel);
    if (r < 0 || length < 0)
        return r;
    uint8_t hdr[4];
    be_put32(hdr, uint32_t(length));
    return wr2(d, CX_REQOUT, hdr, 4, bytes, length);
}

int com_putsblk(int channel, const void *bytes, int length)
{
    chan_desc *d = desc_of(channel, "com_putsblk");
    if (!d)
        return -E_BADARG;
    int r = com_flush(channel);
    return r < 0 ? r : wr_sblk(d, CX_REQOUT, bytes, length);
}

int com_putval(int channel, val_rec *val)
{
    if (!desc_of(channel, "com_putval"))
        return -E_BADARG;
    uint8_t buf[COM_BUFMAX + 8];
    int n;
    if (!val || val->kind == K_NONE) {
        // Two zero bytes stand for "no value"; rcv_value recognises them by the zero kind.
        buf[0] = buf[1] = 0;
        n = 2;
    } else {
        n = pk_val(buf, sizeof buf, val, 0);
        if (n < 0)
            return n;
        // Nothing has been written at this point, so a value that cannot be packed leaves the
        // stream in step.
        if (n == 0)
            return seterr(E_VALUE, "com_putval");
    }
    return com_bufw(channel, buf, n);
}

int com_rcvst(int channel, uint8_t *status)
{
    chan_desc *d = desc_of(channel, "com_rcvst");
    if (!d)
        return -E_BADARG;
    // The request has to leave before its answer is awaited, or both sides would wait for each
    // other.
    int r = com_flush(channel);
    return r < 0 ? r : rd(d, CX_REPIN, status, 1);
}

int com_rcv(int channel, void *buf, int n)
{
    chan_desc *d = desc_of(channel, "com_rcv");
    if (!d)
        return -E_BADARG;
    if (n < 0)
        return seterr(E_BADARG, "com_rcv");
    int r = com_flush(channel);
    return r < 0 ? r : rd(d, CX_REPIN, buf, n);
}

// The buffer must hold 256 bytes, the longest text and its closing zero. Nothing is flushed here,
// so the request must already have been sent.
int com_rcvstr(int channel, char *buf)
{
    chan_desc *d = desc_of(channel, "com_rcvstr");
    if (!d)
        return -E_BADARG;
    uint8_t n;
    int r = rd(d, CX_REPIN, &n, 1);
    if (r >= 0)
        r = rd(d, CX_REPIN, buf, n);
    if (r < 0)
        return r;
    buf[n] = 0;
    return n;
}

// Reads what wr_sblk writes. Returns the length, the sender's negative status, or E_VALUE when the
// block exceeds maximum; with room for it, the status byte is also left in the first byte of buf.
int com_rcvblk(int channel, void *buf, int maximum)
{
    chan_desc *d = desc_of(channel, "com_rcvblk");
    if (!d)
        return -E_BADARG;
    int r = com_flush(channel);
    if (r < 0)
        return r;
    auto *out = static_cast<uint8_t *>(buf);
    uint8_t st;
    if ((r = rd(d, CX_REPIN, &st, 1)) < 0)
        return r;
    if (maximum > 0)
        out[0] = st;
    if (st != 0)
        return int8_t(st);
    uint8_t len[4];
    if ((r = rd(d, CX_REPIN, len, 4)) < 0)
        return r;
    uint32_t n = be_get32(len);
    // Without room for data the block is still consumed, and only an empty one counts as success.
    if (maximum <= 0) {
        if ((r = drain(d, CX_REPIN, n)) < 0)
            return r;
        return n ? seterr(E_VALUE, "com_rcvblk") : 0;
    }
    // A block that is too long is read over the same buffer in turns, so the stream stays in step:
    // with a maximum of 100, 250 bytes come as 100, 100 and 50. The buffer then holds no usable
    // block and the error follows.
    for (uint32_t left = n; left > 0;) {
        int part = left > uint32_t(maximum) ? maximum : int(left);
        if ((r = rd(d, CX_REPIN, out, part)) < 0)
            return r;
        left -= uint32_t(part);
    }
    if (n > uint32_t(maximum))
        return seterr(E_VALUE, "com_rcvblk");
    return int(n);
}

namespace {

// The common part of com_rcvval and com_rcvvar; by_ref leaves a block in
// the shared reply buffer.
int rcv_value(int channel, val_rec *val, bool by_ref, const char *name)
{
    chan_desc *d = desc_of(channel, name);
    if (!d)
        return -E_BADARG;
    int r = com_flush(channel);
    if (r < 0)
        return r;
    uint8_t hdr[2];
    if ((r = rd(d, CX_REPIN, hdr, 2)) < 0)
        return r;
    int k = hdr[0], p = hdr[1];
    // No value was sent: val stays as it was and the result is 0.
    if (k == 0)
        return 0;
    int kind = pk_kind(uint8_t(k));
    if (kind == K_BLOCK || kind == K_STR) {
        uint8_t len[4];
        if ((r = rd(d, CX_REPIN, len, 4)) < 0)
            return r;
        uint32_t n = be_get32(len);
        // Too long for the reply buffer, or no room for it: the bytes are
        // consumed, so the stream stays in step, and the value refused.
        int room = n > uint32_t(COM_VALMAX) ? seterr(E_VALUE, name) : reply_room(n);
        if (room < 0) {
            if ((r = drain(d, CX_REPIN, n)) < 0)
                return r;
            return room;
        }
        uint8_t *rb = reinterpret_cast<uint8_t *>(ct.reply->text);
        // The length goes in front of the bytes so that the buffer has the block form handed to
        // ld_val below.
        be_put32(rb, n);
        if ((r = rd(d, CX_REPIN, rb + 4, int(n))) < 0)
            return r;
        if (kind == K_STR) {
            if ((r = val_needtext(val)) < 0)
                return r;
            // Each UTF-8 byte yields at most one 16-bit unit, so n + 1 units hold any result and
            // its closing zero.
            if ((r = wvarstr_ext(val->text, int(n) + 1)) < 0)
                return r;
            int cap = val->text->capacity;
            int c = utf8ntows(val->text->text, reinterpret_cast<const char *>(rb + 4), int(n), cap);
            // The length is brought up to date before the result is checked, so it matches the
            // text even if the conversion failed.
            wvarstr_relen(val->text);
            if (c < 0)
                return c;
            val->kind = K_STR;
            return kind;
        }
        if (by_ref) {
            int cls = 0;
            // The class is the whole part of log2(n + 4), less 10: n = 1021 gives 1025 and class
            // 0, n = 2044 gives 2048 and class 1. Shorter blocks use 0.
            if (n >= 1021) {
                for (uint32_t v = n + 4; v > 1; v >>= 1)
                    cls++;
                cls -= 10;
            }
            if ((r = ld_val(val, rb, K_BLOCK, cls, 0)) < 0)
                return r;
            return kind;
        }
        // On entry val->integer is the size of the caller's block, including its four length
        // bytes.
        if (!val->block || val->integer < 4)
            return seterr(E_BADARG, name);
        // A longer value is cut without an error: a size of 100 keeps 96 bytes, and the stored
        // length says how many were kept.
        uint32_t keep = n > uint32_t(val->integer - 4) ? uint32_t(val->integer - 4) : n;
        auto *blk = const_cast<uint8_t *>(val->block);
        be_put32(blk, keep);
        memcpy(blk + 4, rb + 4, keep);
        val->kind = K_BLOCK;
        return kind;
    }
    int size = typsize(kind, p);
    uint8_t local[1100];
    // Fixed-size kinds pass through a local buffer, so the size is checked against it before
    // anything is read.
    if (size <= 0 || size > int(sizeof local))
        return seterr(E_VALUE, name);
    if ((r = rd(d, CX_REPIN, local, size)) < 0)
        return r;
    if ((r = ld_val(val, local, kind, p, 0)) < 0)
        return r;
    return kind;
}

} // namespace

int com_rcvval(int channel, val_rec *val) { return rcv_value(channel, val, false, "com_rcvval"); }
int com_rcvvar(int channel, val_rec *val) { return rcv_value(channel, val, true, "com_rcvvar"); }

namespace {

// Encodes characters from next until it gives 0, after a 4-byte head: the byte count plus 2, then
// the character count, both 16-bit big-endian. U+00E9 gives 00 04 00 01 C3 A9 and the result 6.
template <typename Next> int counted_utf8(uint8_t *buf, int size, Next next)
{
    if (!buf || size < 4)
        return seterr(E_BADARG, "com_u8str");
    int room = size - 4;
    // The byte count plus 2 has to fit in 16 bits.
    if (room > 0xFFFF - 2)
        room = 0xFFFF - 2;
    int bytes = 0, chars = 0;
    for (char16_t ch; (ch = next()) != 0;) {
        int w = utf8enc(reinterpret_cast<char *>(buf + 4 + bytes), room - bytes, ch);
        // Stops before a character that does not fit, so none is cut in the middle and the counts
        // match what is stored.
        if (w <= 0)
            break;
        bytes += w;
        chars++;
    }
    buf[0] = uint8_t((bytes + 2) >> 8);
    buf[1] = uint8_t(bytes + 2);
    buf[2] = uint8_t(chars >> 8);
    buf[3] = uint8_t(chars);
    return bytes + 4;
}

} // namespace

int com_u8str(uint8_t *buf, int size, const char *text)
{
    const auto *s = reinterpret_cast<const uint8_t *>(text ? text : "");
    // Each byte becomes the character of the same number, so E9 is sent as U+00E9; the input is
    // not read as UTF-8.
    return counted_utf8(buf, size, [&] { return *s ? char16_t(*s++) : char16_t(0); });
}

int com_u16str(uint8_t *buf, int size, const char16_t *text)
{
    const char16_t *s = text ? text : u"";
    return counted_utf8(buf, size, [&] { return *s ? *s++ : char16_t(0); });
}

// ---------------------------------------------------------------- server role

int com_rcvmsg(int channel, int *handle, int *length, uint8_t *buf, int size)
{
    chan_desc *d = desc_of(channel, "com_rcvmsg");
    if (!d)
        return -E_BADARG;
    if (size < 1)
        return seterr(E_BADARG, "com_rcvmsg");
    for (;;) {
        uint8_t hdr[3];
        int r = rd(d, CX_REQIN, hdr, 3);
        if (r < 0)
            return r;
        // Lengths from 0x8000 up turn negative here and are refused. The drain below uses the
        // unsigned value, so the right number of bytes is skipped.
        int n = int16_t(uint16_t(hdr[1] << 8 | hdr[2]));
        if (n >= 0 && n < size) {
            if ((r = rd(d, CX_REQIN, buf, n)) < 0)
                return r;
            buf[n] = 0;
            *handle = hdr[0];
            *length = n;
            return 0;
        }
        // Longer than this receiver's buffer (or negative): its bytes are
        // read and dropped, the sender is told, and the next frame is read.
        if ((r = drain(d, CX_REQIN, uint16_t(hdr[1] << 8 | hdr[2]))) < 0)
            return r;
        if ((r = com_sndst(channel, -E_BADARG)) < 0)
            return r;
    }
}

int com_get(int channel, void *buf, int n)
{
    chan_desc *d = desc_of(channel, "com_get");
    if (!d)
        return -E_BADARG;
    if (n < 0)
        return seterr(E_BADARG, "com_get");
    // A null buffer means that the bytes are to be skipped.
    return buf ? rd(d, CX_REQIN, buf, n) : drain(d, CX_REQIN, n);
}

int com_sndst(int channel, int value)
{
    chan_desc *d = desc_of(channel, "com_sndst");
    if (!d)
        return -E_BADARG;
    // Only the low byte travels, so -5 is sent as FB.
    uint8_t b = uint8_t(value);
    return wr(d, CX_REPOUT, &b, 1);
}

int com_sndstr(int channel, const char *text)
{
    chan_desc *d = desc_of(channel, "com_sndstr");
    if (!d)
        return -E_BADARG;
    uint8_t buf[256];
    size_t n = text ? strlen(text) : 0;
    if (n > 255)
        n = 255;
    buf[0] = uint8_t(n);
    memcpy(buf + 1, text, n);
    return wr(d, CX_REPOUT, buf, int(n) + 1);
}

// Replies are not collected as requests are; each call writes at once.
int com_snd(int channel, const void *bytes, int length)
{
    chan_desc *d = desc_of(channel, "com_snd");
    if (!d)
        return -E_BADARG;
    return wr(d, CX_REPOUT, bytes, length);
}

int com_sndblk(int channel, const void *bytes, int length)
{
    chan_desc *d = desc_of(channel, "com_sndblk");
    if (!d)
        return -E_BADARG;
    return wr_sblk(d, CX_REPOUT, bytes, length);
}

// Strings of kind 381 and blocks travel in the form the readers expect:
// kind, parameter, 32-bit length and the bytes (UTF-8 for strings).
int com_sndval(int channel, val_rec *val)
{
    chan_desc *d = desc_of(channel, "com_sndval");
    if (!d)
        return -E_BADARG;
    uint8_t buf[COM_SNDVALMAX];
    int n;
    if (!val || val->kind == K_NONE) {
        buf[0] = buf[1] = 0;
        n = 2;
    } else {
        // Blocks always take the long form, strings only when their length plus one exceeds 255.
        bool long_form =
            val->kind == K_BLOCK || (val->kind == K_STR && val->text && wvarstr_len(val->text) + 1 > 255);
        n = pk_val(buf, sizeof buf, val, long_form ? 1 : 0);
        if (n < 0)
            return n;
        if (n == 0) {
            // Too long: the reader still gets a value (empty) and stays in step.
            buf[0] = buf[1] = 0;
            // The peer gets "no value" while the caller here gets the error.
            int r = wr(d, CX_REPOUT, buf, 2);
            return r < 0 ? r : seterr(E_VALUE, "com_sndval");
        }
    }
    return wr(d, CX_REPOUT, buf, n);
}

// ---------------------------------------------------------------- trace

int com_trace(int channel, int direction, int count)
{
    if (!ct.trf)
        return 0;
    chan_desc *d = com_desc(channel);
    if (!d)
        return 0;
    int64_t now = now_ms();
    int64_t total;
    if (direction == 0) {
        d->nread += count;
        total = d->nread;
    } else {
        d->nwritten += count;
        total = d->nwritten;
    }
    // Undoes com_key; the masks also remove the sign bits that the shift brings in when the kind
    // is above 127.
    int host = (d->key >> 16) & 0xFF, kind = (d->key >> 24) & 0xFF;
    fprintf(ct.trf, "Serveur %d-%d : %d Octets %s (Total : %" PRId64 ") (T/R:%" PRId64 "/%" PRId64 ")\n",
            host, kind, count, direction == 0 ? "Lus" : "Ecrits", total, now, now - d->last_read_ms);
    // Flushing each line keeps the trace complete if the process ends abruptly.
    fflush(ct.trf);
    // Set after printing, so the line shows the time since the previous read.
    if (direction == 0)
        d->last_read_ms = now;
    return 0;
}
