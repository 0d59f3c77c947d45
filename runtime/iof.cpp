// Sequential file channels.
//
// Each channel lives in a pool of its own: its descriptor and its files
// belong to that pool, so closing a channel is freeing the pool.  Channels
// are numbered 1 to 8 by a handle table keyed by the first 4 bytes of the
// name.
#include "runtime/iof.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/path.h"
#include "runtime/slt.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Keeps up to eight named channels and moves bytes and 16-bit text through them. Opening builds a
// descriptor in a local variable, opens its files in a fresh pool and fills the table slot last,
// so a failed open puts no half-built descriptor there. Reads and writes find the channel by name,
// resolve its separators and format against the process-wide defaults at that moment, and use a
// kvf handle, or standard input and output when the handle is 0. The defaults, the conversion
// buffer, the terminal's read-ahead byte and the hooks are shared by all channels.
iof_desc *iof_tab[IOF_MAX + 1];
int iof_slt;       // handle table number; 0 = not made yet
var_str *iof_conv; // shared converted text

// Defaults of the unit settings.  The engine's system variables for them
// belong to the language layer; it sets them here through the setters.
uint8_t def_fsep = 0;
uint8_t def_rsep[2] = {'\n', 0};
uint8_t def_format = 0;

// One byte read ahead from the terminal and not yet consumed.
int tty_back = -1;

// The channel layer's connectors (null until it starts).
iof_tcphook tcp_hook;
iof_comhook com_hook;

// Packs the first four bytes, zero-padded, just as unit_begin stores them in the descriptor, so
// "report" and "repo" give the same key and mean the same channel.
int32_t name_key(const char *name)
{
    char k[4] = {0, 0, 0, 0};
    if (name)
        for (int i = 0; i < 4 && name[i]; i++)
            k[i] = name[i];
    int32_t key;
    memcpy(&key, k, 4);
    return key;
}

// Gives null before ini_iof has run, for a number outside 1 to 8 and for a slot without a handle,
// so a 0 from iof_find can be passed straight in.
iof_desc *desc_of(int n)
{
    if (!iof_slt || n < 1 || n > IOF_MAX || slt_hdl(iof_slt, n) == 0)
        return nullptr;
    return iof_tab[n];
}

// Reports the unknown name itself, which is why callers return -E_NOUNIT without a second seterr.
iof_desc *find(const char *name)
{
    int n = iof_find(name);
    if (n <= 0) {
        seterr(E_NOUNIT, name ? name : "");
        return nullptr;
    }
    return iof_tab[n];
}

int fsep_of(const iof_desc *d) { return d->fsep_def ? def_fsep : d->fsep; }

// A zero first byte means no record separator; the second is then cleared too, so callers need to
// test only out[0].
void rsep_of(const iof_desc *d, uint8_t out[2])
{
    const uint8_t *s = d->rsep_def ? def_rsep : d->rsep;
    out[0] = s[0];
    out[1] = s[0] ? s[1] : 0;
}

int format_of(const iof_desc *d) { return d->format == IOF_FMT_DEFAULT ? def_format : d->format; }

int wfile_of(const iof_desc *d) { return d->wfile ? d->wfile : d->file; }

bool pool_alive(pool_hdl p) { return p != 0 && kvg_index(p) > 0; }

// Reads one byte of a channel; 1, 0 at the end, or minus an error.
int get_byte(iof_desc *d, int *b)
{
    if (d->file) {
        unsigned char c;
        int r = kvf_getc(d->file, &c);
        if (r > 0)
            *b = c;
        return r;
    }
    if (tty_back >= 0) {
        *b = tty_back;
        tty_back = -1;
        return 1;
    }
    unsigned char c;
    for (;;) {
        // Taking one byte per read() leaves the rest of the input in the kernel, where rd_iof can
        // later fetch it from the same descriptor.
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r == 1) {
            *b = c;
            return 1;
        }
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return seterr_errno(d->name);
    }
}

// Gives back a byte read ahead that the field did not use.
void unget_byte(iof_desc *d, int b)
{
    // The caller has already counted this byte in pos, so pos steps back with it; for a file only
    // when kvf_ungetc took the byte.
    if (d->file) {
        if (kvf_ungetc(d->file, b) > 0)
            d->pos--;
    } else {
        tty_back = b;
        d->pos--;
    }
}

int write_bytes(iof_desc *d, const void *bytes, int len)
{
    if (len <= 0)
        return 0;
    int f = wfile_of(d);
    if (f) {
        int r = kvf_fwrite(f, bytes, len);
        if (r < 0)
            return r;
    } else if (fwrite(bytes, 1, static_cast<size_t>(len), stdout) != static_cast<size_t>(len)) {
        return seterr_errno(d->name);
    }
    d->pos += len;
    return 0;
}

// For mode 2 a negative pos appends and 0 starts the file afresh. A positive pos goes to op_iofat,
// so the "w" chosen for it here is not used.
const char *fopen_mode(int mode, int32_t pos)
{
    switch (mode) {
    case 1: return "r";
    case 2: return pos < 0 ? "a" : "w";
    case 3: return "r+";
    default: return nullptr;
    }
}

// Opens an existing file for writing at p, keeping exactly its first p
// bytes: a longer file is cut, a shorter one is extended with zero bytes.
int op_iofat(pool_hdl pool, const path_desc *pd, int32_t p)
{
    if (pd->host && pd->host[0])
        return seterr(E_NOTSUP, pd->text); // no remote file service in this build

    // This first open serves only to learn the size s, and it makes a missing file fail here.
    int h = kvf_open(pool, pd, "r");
    if (h < 0)
        return h;
    if (kvf_fseek(h, 0, SEEK_END) < 0) {
        kvf_close(h);
        return seterr(E_TERMINAL, pd->text);
    }
    int64_t s = kvf_ftell(h);
    kvf_close(h);
    if (s < 0)
        return static_cast<int>(s);

    // With 10 bytes in the file and p = 4, the file is cut to 4 bytes and the handle stands at 4.
    // With p = 10 this branch is skipped, the loop below writes nothing and the append handle is
    // returned.
    if (p < s) {
        // Cut in place: the bytes kept never leave the file.
        char phys[256];
        kvf_resolve(pd, phys);
        int fd = open(phys, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return seterr_errno(pd->text);
        int r = ftruncate(fd, p);
        // close() may change errno, so ftruncate's value is kept for the report.
        int e = errno;
        close(fd);
        if (r < 0) {
            errno = e;
            return seterr_errno(pd->text);
        }
        // Mode "w" would empty the file and lose the bytes just kept.
        h = kvf_open(pool, pd, "r+");
        if (h < 0)
            return h;
        int rs = kvf_fseek(h, p, SEEK_SET);
        if (rs < 0) {
            kvf_close(h);
            return rs;
        }
        return h;
    }

    h = kvf_open(pool, pd, "a");
    if (h < 0)
        return h;
    static const char zeros[1024] = {};
    // Growing from 100 to 2500 bytes leaves 2400 to fill, written as 1024, 1024 and 352 zeros.
    for (int64_t left = p - s; left > 0;) {
        int n = left > 1024 ? 1024 : static_cast<int>(left);
        int r = kvf_fwrite(h, zeros, n);
        if (r < 0) {
            kvf_close(h);
            return r;
        }
        left -= n;
    }
    return h;
}

// Frees a channel's pool after a failed open (a failed file open may
// already have freed it).
int drop_pool(pool_hdl pool, int err)
{
    if (pool_alive(pool))
        kvg_free(pool);
    // Returning err lets callers free the pool and pass the error up in one statement; the error
    // argument is evaluated before the pool goes.
    return err;
}

// Starts a unit's descriptor in a pool of its own, with the default formats
// and separators.  Returns the pool, 0 when none could be made.
pool_hdl unit_begin(const char *name, iof_desc *d)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pool == 0)
        return 0;
    *d = iof_desc{};
    d->pool = pool;
    if (name)
        for (int i = 0; i < 4 && name[i]; i++)
            d->name[i] = name[i];
    d->format = IOF_FMT_DEFAULT;
    // While these flags are 1 the zeroed fsep and rsep fields are ignored and the process-wide
    // defaults apply.
    d->fsep_def = 1;
    d->rsep_def = 1;
    return pool;
}

// Copies the finished descriptor into its pool and fills slot n with it.
int unit_store(int n, const iof_desc &d)
{
    auto *p = static_cast<iof_desc *>(kvg_malloc(d.pool, sizeof(iof_desc)));
    if (!p)
        return drop_pool(d.pool, -errlast());
    *p = d;
    // The slot gets the pointer only once the copy is complete. If that fails, freeing the pool
    // takes the copy and the opened files with it.
    int r = slt_set(iof_slt, n, p);
    return r < 0 ? drop_pool(d.pool, r) : 0;
}

// A buffered stream over descriptor fd, which the stream then owns; the
// mode follows what the descriptor allows (a pipe end reads or writes only).
int fd_stream(pool_hdl pool, int fd, const char *name)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        int r = seterr(-syserr(errno), name);
        close(fd);
        return r;
    }
    // A two-way socket gets "a+", the write end of a pipe "a" and the read end "r".
    int acc = fl & O_ACCMODE;
    const char *mode = acc == O_RDONLY ? "r" : acc == O_WRONLY ? "a" : "a+";
    int h = kvf_sopen(pool, fd, mode, name);
    // F_GETFD succeeds only on an open descriptor, so fd is not closed twice if kvf_sopen already
    // closed it. After a failure fd is gone and the caller must not close it.
    if (h < 0 && fcntl(fd, F_GETFD) >= 0)
        close(fd); // refused before the stream took it
    return h;
}

// The same over a copy of fd: the original stays with its owner.
int dup_stream(pool_hdl pool, int fd, const char *name)
{
    int c = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (c < 0)
        return seterr(-syserr(errno), name);
    return fd_stream(pool, c, name);
}

} // namespace

// Installing null removes the hook, and op_iof mode 4 is then refused with E_NOTSUP.
iof_tcphook iof_settcp(iof_tcphook fn) { return std::exchange(tcp_hook, fn); }

iof_comhook iof_setcom(iof_comhook fn) { return std::exchange(com_hook, fn); }

// May be called repeatedly: the table and the conversion buffer are each made once, and a table
// made before the buffer failed is kept for the next call. The open functions call it themselves.
int ini_iof()
{
    if (!iof_slt) {
        int t =
            inislt(IOF_MAX, reinterpret_cast<void **>(iof_tab), static_cast<int>(offsetof(iof_desc, name)),
                   -1, static_cast<int>(offsetof(iof_desc, pool)));
        if (t < 0)
            return t;
        iof_slt = t;
    }
    if (!iof_conv) {
        iof_conv = varstr_new(0, 4096);
        if (!iof_conv)
            return -errlast();
    }
    return 0;
}

int iof_find(const char *name)
{
    // Before the table exists no channel can be open, so the answer is 0 and not an error.
    if (!iof_slt || !name)
        return 0;
    int n = getslt(iof_slt, name_key(name));
    return n > 0 ? n : 0;
}

// The meaning of pos depends on mode. For a file, modes 1 and 3 start at that offset and refuse a
// negative one; mode 2 appends when it is negative, starts over at 0 and keeps that many bytes
// when it is positive. For mode 4 it is the port. Once the pool exists, failures leave through
// drop_pool.
int op_iof(const char *file, int32_t pos, const char *name, int kind, int mode)
{
    int r = ini_iof();
    if (r < 0)
        return r;
    if (!file)
        file = "";
    int n = rsvslt(iof_slt, name_key(name));
    if (n < 0)
        return n;
    iof_desc d;
    pool_hdl pool = unit_begin(name, &d);
    if (pool == 0)
        return -errlast();
    d.kind = static_cast<uint16_t>(kind);

    const char *fmode = fopen_mode(mode, pos);
    if (!fmode && mode != 4)
        return drop_pool(pool, seterr(E_VALUE, file));

    if (mode == 4) {
        // A TCP connection through the channel layer: the socket is both
        // the file and the write file.
        char tcp[300];
        snprintf(tcp, sizeof tcp, "%s:%d", file, pos);
        if (!tcp_hook)
            return drop_pool(pool, seterr(E_NOTSUP, tcp));
        int s = tcp_hook(file, pos);
        if (s < 0)
            return drop_pool(pool, s);
        // From here the socket belongs to the stream; fd_stream closes it itself on failure.
        int h = fd_stream(pool, s, tcp);
        if (h < 0)
            return drop_pool(pool, h);
        d.file = h;
        d.wfile = h;
        d.pos = 0;
    } else if (strcmp(file, "*") == 0) {
        // The terminal: reading at a position or writing anywhere but at
        // its end is noted, and the channel opens all the same.
        bool rd = mode == 1 || mode == 3, wr = mode == 2 || mode == 3;
        // Mode 1 at 0 and mode 2 at -1 pass without a report. Mode 3 reports at any pos, since 0
        // meets the write test and other values meet the read test.
        if ((rd && pos != 0) || (wr && pos >= 0))
            seterr(E_TERMINAL, "*");
        d.file = 0;
        d.pos = 0;
    } else {
        path_desc pd;
        path_make(&pd, "", file, "", "", "", nullptr);
        int h = (mode == 2 && pos > 0) ? op_iofat(pool, &pd, pos) : kvf_open(pool, &pd, fmode);
        if (h < 0)
            return drop_pool(pool, h);
        d.file = h;
        if (pos != 0) {
            if ((mode == 1 || mode == 3) && pos < 0)
                return drop_pool(pool, seterr(E_VALUE, file));
            if (mode == 1 || mode == 3 || pos > 0) {
                int rs = kvf_fseek(h, pos, SEEK_SET);
                if (rs < 0)
                    return drop_pool(pool, rs);
                d.pos = pos;
            } else {
                // At the end of the file kvf_ftell gives its size, so appending to 250 bytes
                // starts pos at 250. A failed seek passes its code through size, and one test
                // covers both calls.
                int rs = kvf_fseek(h, 0, SEEK_END);
                int64_t size = rs < 0 ? rs : kvf_ftell(h);
                if (size < 0)
                    return drop_pool(pool, static_cast<int>(size));
                d.pos = static_cast<int32_t>(size);
            }
        }
    }

    return unit_store(n, d);
}

int op_iofcom(const char *name, const char *host, int service)
{
    int r = ini_iof();
    if (r < 0)
        return r;
    if (!com_hook)
        return seterr(E_NOTSUP, "op_iofcom");
    int n = rsvslt(iof_slt, name_key(name));
    if (n < 0)
        return n;
    int ch = 0, rfd = -1, wfd = -1;
    // The pool is made only after the hook succeeds, so a failure here has nothing to free.
    r = com_hook(host ? host : "", service, &ch, &rfd, &wfd);
    if (r < 0)
        return r;
    iof_desc d;
    pool_hdl pool = unit_begin(name, &d);
    if (pool == 0)
        return -errlast();
    // rsep[1] is still 0, so a lone newline ends a record whatever the default is; the field
    // separator still follows the default.
    d.rsep[0] = '\n'; // its own record separator
    d.rsep_def = 0;
    // The unit reads and writes copies of the channel's descriptors: the
    // channel keeps its own, and its owner closes them.
    int h = dup_stream(pool, rfd, "op_iofcom");
    if (h < 0)
        return drop_pool(pool, h);
    d.file = h;
    // With one descriptor for both directions wfile stays 0 and wfile_of falls back to file.
    if (wfd != rfd) {
        h = dup_stream(pool, wfd, "op_iofcom");
        if (h < 0)
            return drop_pool(pool, h);
        d.wfile = h;
    }
    // While chan is non-zero cl_iof refuses to close the unit; iof_unbind has to clear it first.
    d.chan = ch;

    return unit_store(n, d);
}

int cl_iof(int n)
{
    iof_desc *d = desc_of(n);
    if (!d)
        return seterr(E_BADARG, "cl_iof");
    if (d->chan != 0)
        return seterr(E_VALUE, "cl_iof");
    return freslt(iof_slt, n);
}

int cl_iofnam(const char *name)
{
    int n = iof_find(name);
    // An unknown name is not an error: 0 says nothing was open, 1 that a channel was closed.
    if (n == 0)
        return 0;
    int r = cl_iof(n);
    return r < 0 ? r : 1;
}

int fl_iof(int n)
{
    iof_desc *d = desc_of(n);
    if (!d)
        return seterr(E_BADARG, "fl_iof");
    int f = wfile_of(d);
    if (f)
        return kvf_fflush(f);
    if (fflush(stdout) != 0)
        return seterr(E_TERMINAL, "");
    return 0;
}

int sk_iof(const char *name, int32_t offset, int whence)
{
    iof_desc *d = find(name);
    if (!d)
        return -E_NOUNIT;
    // A seek that moves nowhere acts as a flush, and it works on the terminal too, where other
    // seeks are refused.
    if (offset == 0 && whence == SEEK_CUR)
        return fl_iof(iof_find(name));
    if (!d->file)
        return seterr(E_TERMINAL, "");
    int r = kvf_fseek(d->file, offset, whence);
    if (r < 0)
        return r;
    // With SEEK_CUR or SEEK_END the offset alone does not give the new position, so it is asked
    // from the file.
    int64_t p = kvf_ftell(d->file);
    if (p < 0)
        return static_cast<int>(p);
    d->pos = static_cast<int32_t>(p);
    return 0;
}

// Returns 1 when a separator or, without a field separator, the max-th character ended the field,
// 0 at the end of input, or a negative error. Text gathered before the end is still in buf, so a
// last field without a separator arrives together with 0. With a field separator, characters past
// max are read and dropped: max 3 and "hello," give "hel", with the comma consumed.
int rd_ioffld(const char *name, char16_t *buf, int max, int *eor)
{
    if (eor)
        *eor = 0;
    if (buf)
        buf[0] = 0;
    iof_desc *d = find(name);
    if (!d)
        return -E_NOUNIT;
    int fmt = format_of(d);
    if (fmt == IOF_FMT_BE16)
        return seterr(E_VALUE, d->name);
    if (max < 0)
        max = 0;
    int fs = fsep_of(d);
    uint8_t rs[2];
    rsep_of(d, rs);
    bool latin1 = fmt == IOF_FMT_LATIN1;

    int stored = 0;
    int pend = -1;        // second separator byte read ahead, not matched
    unsigned char seq[4]; // UTF-8 sequence being gathered
    int seqlen = 0, need = 0;
    // When a blank separates fields, leading blanks are skipped, so "  ab   cd" gives "ab" and
    // then "cd".
    bool skip_blanks = fs == ' ';
    int result;
    auto fail = [&](int err) { // what was read stays a terminated text
        buf[stored] = 0;
        return err;
    };

    // Without this return the loop would read one character and drop it.
    if (!fs && max == 0) {
        if (buf)
            buf[0] = 0;
        return 1;
    }
    for (;;) {
        int b = 0;
        bool data_only = false; // the unmatched byte after a separator's first
        // This byte was counted in pos when it was read ahead, and data_only keeps it from being
        // tested as a separator.
        if (pend >= 0) {
            b = pend;
            pend = -1;
            data_only = true;
        } else {
            int r = get_byte(d, &b);
            if (r < 0)
                return fail(r);
            if (r == 0) {
                // The input ended inside a multi-byte character; its partial bytes become the name
                // in the error report.
                if (seqlen) {
                    seq[seqlen] = 0;
                    return fail(seterr(E_VALUE, reinterpret_cast<char *>(seq)));
                }
                result = 0;
                break;
            }
            d->pos++;
        }
        if (skip_blanks) {
            if (b == ' ')
                continue;
            skip_blanks = false;
        }
        // Separators are looked for only between characters, so a separator byte A9 does not split
        // the UTF-8 pair C3 A9.
        if (seqlen == 0 && !data_only) {
            if (fs && b == fs) {
                result = 1;
                break;
            }
            if (rs[0] && b == rs[0]) {
                if (!rs[1]) {
                    if (eor)
                        *eor = 1;
                    result = 1;
                    break;
                }
                // With the separator CR LF and the input CR X, X waits in pend, CR goes on below
                // as an ordinary character and X follows on the next pass. If the input ends after
                // CR, CR is plain data.
                int b2 = 0;
                int r = get_byte(d, &b2);
                if (r < 0)
                    return fail(r);
                if (r > 0) {
                    d->pos++;
                    if (b2 == rs[1]) {
                        if (eor)
                            *eor = 1;
                        result = 1;
                        break;
                    }
                    pend = b2; // both bytes are data, in order
                }
            }
        }

        char16_t ch = 0;
        bool complete = false;
        if (latin1) {
            ch = static_cast<char16_t>(b);
            complete = true;
        } else if (seqlen == 0) {
            // Only two- and three-byte sequences are accepted, since a four-byte character does
            // not fit one char16_t; a stray continuation byte is refused as well.
            if (b < 0x80) {
                ch = static_cast<char16_t>(b);
                complete = true;
            } else if ((b & 0xE0) == 0xC0 || (b & 0xF0) == 0xE0) {
                seq[0] = static_cast<unsigned char>(b);
                seqlen = 1;
                need = (b & 0xE0) == 0xC0 ? 2 : 3;
            } else {
                seq[0] = static_cast<unsigned char>(b);
                seq[1] = 0;
                if (pend >= 0)
                    unget_byte(d, pend);
                return fail(seterr(E_VALUE, reinterpret_cast<char *>(seq)));
            }
        } else {
            seq[seqlen++] = static_cast<unsigned char>(b);
            if ((b & 0xC0) != 0x80) {
                seq[seqlen] = 0;
                if (pend >= 0)
                    unget_byte(d, pend);
                return fail(seterr(E_VALUE, reinterpret_cast<char *>(seq)));
            }
            // In hexadecimal, C3 A9 becomes E9, and E2 82 AC becomes 2000 + 80 + 2C = 20AC.
            if (seqlen == need) {
                if (need == 2)
                    ch = static_cast<char16_t>(((seq[0] & 0x1F) << 6) | (seq[1] & 0x3F));
                else
                    ch = static_cast<char16_t>(((seq[0] & 0x0F) << 12) | ((seq[1] & 0x3F) << 6) |
                                               (seq[2] & 0x3F));
                complete = true;
                seqlen = 0;
            }
        }
        if (complete) {
            if (stored < max)
                buf[stored++] = ch;
            // Here the count alone ends the field: max 3 on "abc" and a newline separator gives
            // "abc" with eor 0, and the next call gives an empty field with eor 1.
            if (!fs && stored >= max) {
                result = 1;
                break;
            }
        }
    }
    // Needed when the first byte of an unmatched pair filled the buffer: with max 1 and no field
    // separator, CR X stores CR and gives X back.
    if (pend >= 0)
        unget_byte(d, pend);
    buf[stored] = 0;
    return result;
}

// The whole text is converted into the shared buffer before one write, so a failed conversion puts
// nothing on the channel. Null or empty text writes nothing.
int wr_iofval(const char *name, const char16_t *text)
{
    iof_desc *d = find(name);
    if (!d)
        return -E_NOUNIT;
    int r = ini_iof();
    if (r < 0)
        return r;
    var_str *v = iof_conv;
    varstr_clear(v);
    int fmt = format_of(d);
    char tmp[16];
    for (const char16_t *p = text; p && *p; p++) {
        char16_t c = *p;
        int n;
        // The character 20AC (hexadecimal) goes out as the byte AC in the one-byte format, 20 AC
        // as a pair, "&#8364;" as a reference and E2 82 AC otherwise.
        if (fmt == IOF_FMT_LATIN1) {
            tmp[0] = static_cast<char>(c & 0xFF);
            n = 1;
        } else if (fmt == IOF_FMT_BE16) {
            tmp[0] = static_cast<char>(c >> 8);
            tmp[1] = static_cast<char>(c & 0xFF);
            n = 2;
        } else if (fmt == IOF_FMT_CHREF) {
            if (c > 127)
                n = snprintf(tmp, sizeof tmp, "&#%d;", static_cast<int>(c));
            else {
                tmp[0] = static_cast<char>(c);
                n = 1;
            }
        } else {
            n = utf8enc(tmp, sizeof tmp, c);
        }
        r = varext(v, n);
        if (r < 0)
            return r;
        memcpy(v->text + v->length, tmp, static_cast<size_t>(n));
        v->length = static_cast<uint16_t>(v->length + n);
        v->text[v->length] = 0;
    }
    return write_bytes(d, v->text, v->length);
}

// Raw bytes, with no conversion or separators. A zero is added only after a short read; a full
// buffer has no terminator, so callers must go by the returned count.
int rd_iof(const char *name, void *buf, int size)
{
    iof_desc *d = find(name);
    if (!d)
        return -E_NOUNIT;
    if (size <= 0)
        return 0;
    auto *out = static_cast<unsigned char *>(buf);
    if (d->file) {
        int n = kvf_fread(d->file, out, size);
        if (n < 0)
            return n;
        if (n < size)
            out[n] = 0;
        d->pos += n;
        return n;
    }
    // A byte that rd_ioffld gave back is returned alone, without waiting for more input.
    if (tty_back >= 0) {
        out[0] = static_cast<unsigned char>(tty_back);
        tty_back = -1;
        if (size > 1)
            out[1] = 0;
        return 1;
    }
    for (;;) {
        ssize_t n = read(STDIN_FILENO, out, static_cast<size_t>(size));
        if (n >= 0) {
            if (n < size)
                out[n] = 0;
            return static_cast<int>(n);
        }
        if (errno != EINTR)
            return seterr_errno(d->name);
    }
}

int wr_iof(const char *name, const void *bytes, int len)
{
    iof_desc *d = find(name);
    if (!d)
        return -E_NOUNIT;
    return write_bytes(d, bytes, len);
}

int wr_ioffsep(const char *name)
{
    iof_desc *d = find(name);
    if (!d)
        return -E_NOUNIT;
    int fs = fsep_of(d);
    if (!fs)
        return 0;
    unsigned char b = static_cast<unsigned char>(fs);
    return write_bytes(d, &b, 1);
}

int wr_iofrsep(const char *name)
{
    iof_desc *d = find(name);
    if (!d)
        return -E_NOUNIT;
    uint8_t rs[2];
    rsep_of(d, rs);
    if (!rs[0])
        return 0;
    return write_bytes(d, rs, rs[1] ? 2 : 1);
}

// Settings other than the three below change nothing and still return 0. Null or empty text given
// for a separator means none, which is not the default: the channel stops following the
// process-wide one.
int iof_setsep(int setting, const char *name, const char16_t *text)
{
    iof_desc *d = find(name);
    if (!d)
        return -E_NOUNIT;
    char16_t c0 = text ? text[0] : 0;
    // When the first character is zero, text[1] lies past the terminator and is not read.
    char16_t c1 = (text && c0) ? text[1] : 0;
    switch (setting) {
    case ']': d->format = static_cast<uint8_t>(c0 & 0xFF); break;
    case '^':
        d->fsep = static_cast<uint8_t>(c0 & 0xFF);
        d->fsep_def = 0;
        break;
    case '_':
        d->rsep[0] = static_cast<uint8_t>(c0 & 0xFF);
        d->rsep[1] = static_cast<uint8_t>(c1 & 0xFF);
        d->rsep_def = 0;
        break;
    default: break;
    }
    return 0;
}

char *iof_name(int n, char *out)
{
    out[0] = 0;
    if (iof_desc *d = desc_of(n)) {
        memcpy(out, d->name, 4);
        out[4] = 0;
    }
    return out;
}

int32_t iof_info(int n, int what)
{
    iof_desc *d = desc_of(n);
    if (!d)
        return 0;
    switch (what) {
    case 1: return d->pos;
    case 2: return d->file;
    case 3: return d->chan;
    default: return 0;
    }
}

const char *iof_bychan(int channel)
{
    // Unbound channels hold 0, so without this test the first of them would match.
    if (channel == 0)
        return nullptr;
    for (int n = 1; n <= IOF_MAX; n++)
        if (iof_desc *d = desc_of(n); d && d->chan == channel)
            return d->name;
    return nullptr;
}

void iof_unbind(const char *name)
{
    // An unknown name gives 0, which desc_of turns into null, and nothing happens.
    int n = iof_find(name);
    if (iof_desc *d = desc_of(n))
        d->chan = 0;
}

// Open channels that still follow the default change at once, because fsep_of looks it up on each
// use.
void iof_setdeffsep(int sep) { def_fsep = static_cast<uint8_t>(sep); }

void iof_setdefrsep(const char *sep)
{
    def_rsep[0] = sep ? static_cast<uint8_t>(sep[0]) : 0;
    def_rsep[1] = (sep && sep[0]) ? static_cast<uint8_t>(sep[1]) : 0;
}

// A value other than the three named formats makes channels that follow the default read and write
// UTF-8.
void iof_setdefformat(int format) { def_format = static_cast<uint8_t>(format); }
