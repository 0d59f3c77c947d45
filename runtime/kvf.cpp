// Buffered file layer: files opened for a memory pool, numbered 1..63,
// buffered in 4096 bytes.  Local files go through the local file table;
// files on another host go through the remote file service.
#include "runtime/kvf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "runtime/err.h"
#include "runtime/lf.h"
#include "runtime/objfile.h"

namespace {

kvf_slot slots[KVF_SLOTS];
bool has_spare[KVF_SLOTS]; // the slot's file word holds an open spare descriptor
char spare_path[256];
int reserve_cnt;
int in_use;
// Slots owned per pool index (the low bits of a pool handle), so that
// freeing a pool without files passes the slot table by.
constexpr uint32_t POOL_INDEXES = 1024;
uint16_t owned_by[POOL_INDEXES];

uint16_t &owned(pool_hdl pool) { return owned_by[pool % POOL_INDEXES]; }

// Freeing a pool closes the files it owns.
const bool hook_set = (kvg_setclose(kvf_poolclose), true);

void install_hook() { kvg_setclose(kvf_poolclose); }

// Operations of the remote file service, installed by the channel layer.
const kvf_remote *remote;

// Without the remote file service a path on another host cannot be reached.
int remote_unavailable(const char *name) { return seterr(E_NOTSUP, name); }

bool is_remote(const char *host) { return host && host[0]; }

// A logical name as the host that serves it reads it: without "host@".
const char *remote_name(const char *text)
{
    const char *at = strchr(text, '@');
    return at ? at + 1 : text;
}

// The channel of the file service of host, opened when needed.
int remote_chan(const char *host, const char *name, int *ch)
{
    if (!remote)
        return remote_unavailable(name);
    return remote->chan(host, 1, ch);
}

// The file operations of a slot, on its local file or on its remote host.
int f_read(kvf_slot &k, int want, void *buf)
{
    // Remote reads always fetch a whole buffer: one round trip per 4096 bytes.
    return k.channel ? remote->read(k.channel, k.file, KVF_BUFSIZE, buf) : lf_read(k.file, want, buf);
}
int f_write(kvf_slot &k, const void *data, int n)
{
    return k.channel ? remote->write(k.channel, k.file, data, n) : lf_write(k.file, data, n);
}
int f_seek(kvf_slot &k, int whence, int64_t offset)
{
    return k.channel ? remote->seek(k.channel, k.file, whence, offset) : lf_seek(k.file, whence, offset);
}
int f_tell(kvf_slot &k, int64_t *pos)
{
    return k.channel ? remote->tell(k.channel, k.file, pos) : lf_tell(k.file, pos);
}
int f_close(kvf_slot &k) { return k.channel ? remote->close(k.channel, k.file) : lf_close(k.file); }
int f_flush(kvf_slot &k) { return k.channel ? remote->flush(k.channel, k.file) : lf_flush(k.file); }
int f_lock(kvf_slot &k, int mode, int64_t offset, int64_t length)
{
    return k.channel ? remote->lock(k.channel, k.file, mode, offset, length)
                     : lf_lock(k.file, mode, offset, length);
}

kvf_slot *valid(int h, const char *op)
{
    if (h < 1 || h >= KVF_SLOTS || slots[h].owner == 0) {
        seterr(E_BADARG, op);
        return nullptr;
    }
    return &slots[h];
}

int open_spare()
{
    int fd = open(spare_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return syserr(errno);
    return fd;
}

// Gives a slot back: a spare descriptor takes its place again.
int release_slot(int s)
{
    kvf_slot &k = slots[s];
    bool was_owned = k.owner != 0;
    if (was_owned)
        owned(k.owner)--;
    memset(&k, 0, sizeof k);
    has_spare[s] = false;
    if (was_owned)
        in_use--;
    int fd = open_spare();
    if (fd < 0)
        return fd;
    k.file = fd;
    has_spare[s] = true;
    return 0;
}

// Frees the pool of the first reclaimable slot; its files close with it.
int reclaim(pool_hdl requester)
{
    for (int s = 1; s < reserve_cnt; s++) {
        pool_hdl p = slots[s].owner;
        if (p == 0 || p == requester || kvg_iskept(p))
            continue;
        if (kvg_free(p) >= 0)
            return s;
    }
    return 0;
}

int gt_kvf(pool_hdl pool, const path_desc *path)
{
    if (kvg_index(pool) == 0)
        return seterr(E_BADARG, "gt_kvf");
    for (;;) {
        if (in_use < reserve_cnt) {
            for (int s = 1; s < KVF_SLOTS; s++) {
                kvf_slot &k = slots[s];
                if (k.owner != 0)
                    continue;
                if (has_spare[s])
                    close(k.file);
                has_spare[s] = false;
                memset(&k, 0, sizeof k);
                if (path)
                    path_copy(&k.path, path);
                k.owner = pool;
                owned(pool)++;
                in_use++;
                return s;
            }
        }
        if (reclaim(pool) == 0)
            break;
    }
    if (pool != kvg_defpool())
        kvg_free(pool);
    return seterr(E_NOKVF, path ? path->text : "");
}

// Undoes a slot taken for an open that failed.
void open_failed(int s, pool_hdl pool)
{
    if (pool == kvg_defpool())
        release_slot(s);
    else
        kvg_free(pool);
}

int write_out(kvf_slot &k)
{
    if (k.pending == 0)
        return 0;
    int n = k.pending;
    k.pending = 0;
    int r = f_write(k, k.buf, n);
    return r < 0 ? r : 0;
}

// Before a write: the unread part of the read data is given back to the file.
int to_write(kvf_slot &k)
{
    int unread = k.rlen - k.rpos;
    if (unread > 0) {
        int r = f_seek(k, 1, -unread);
        if (r < 0) {
            if (err_get().sys_errno != ESPIPE)
                return r;
            clrerr(); // a pipe cannot step back: carry on
            return 0;
        }
    }
    k.rlen = 0;
    k.rpos = 0;
    return 0;
}

// Next byte: 1 with the byte, 0 at end of file, or an error.
int get_byte(kvf_slot &k, unsigned char *c)
{
    if (k.pending) {
        int r = write_out(k);
        if (r < 0)
            return r;
    }
    if (k.rpos >= k.rlen) {
        int r = f_read(k, 1, k.buf);
        if (r <= 0)
            return r;
        k.rlen = r;
        k.rpos = 0;
    }
    *c = k.buf[k.rpos++];
    return 1;
}

// Brings the file's position in line with the caller's view before a seek
// or a lock.  1: the seek was done inside the held read data.
int sync(kvf_slot &k, int64_t &offset, int whence)
{
    if (k.rlen > 0) {
        if (whence == 1) {
            int64_t t = k.rpos + offset;
            if (t >= 0 && t < k.rlen) {
                k.rpos = static_cast<int32_t>(t);
                return 1;
            }
            offset = k.rpos + offset - k.rlen;
        }
        k.rlen = 0;
        k.rpos = 0;
        return 0;
    }
    return write_out(k);
}

} // namespace

void kvf_setspare(const char *path)
{
    size_t n = strnlen(path ? path : "", 255);
    memcpy(spare_path, path ? path : "", n);
    spare_path[n] = 0;
}

int kvf_reserve(int n)
{
    install_hook();
    (void)hook_set;
    if (n < 0 || n > KVF_OPEN_MAX)
        return seterr(E_VALUE, "kvf_reserve");
    int c = reserve_cnt;
    if (n > c) {
        for (int s = c + 1; s <= n; s++)
            if (slots[s].owner != 0 || slots[s].file != 0)
                return seterr(E_BADARG, "Init Fichier Sequentiels");
        for (int s = c + 1; s <= n; s++) {
            int fd = open_spare();
            if (fd < 0) {
                seterr(-fd, spare_path);
                for (int t = c + 1; t < s; t++) { // give back what this call took
                    close(slots[t].file);
                    slots[t].file = 0;
                    has_spare[t] = false;
                }
                return fd;
            }
            slots[s].file = fd;
            has_spare[s] = true;
        }
    } else if (n < c) {
        if (n > 0)
            for (int s = n + 1; s <= c; s++)
                if (slots[s].owner != 0)
                    return seterr(E_NOKVF, "kvf_reserve");
        for (int s = c; s > n; s--) {
            if (slots[s].owner != 0) {
                if (slots[s].file)
                    kvf_close(s);
                else
                    release_slot(s);
            }
            if (has_spare[s])
                close(slots[s].file);
            slots[s].file = 0;
            has_spare[s] = false;
        }
    }
    reserve_cnt = n;
    return 0;
}

int kvf_open(pool_hdl pool, const path_desc *path, const char *mode)
{
    if (kvg_index(pool) == 0)
        return seterr(E_BADARG, "kvf_open");
    int s = gt_kvf(pool, path);
    if (s < 0)
        return s;
    int ch = 0, r;
    if (is_remote(path->host)) {
        r = remote_chan(path->host, path->text, &ch);
        if (r >= 0)
            r = remote->fopen(ch, remote_name(path->text), mode);
    } else {
        r = lf_fopen(path->text, mode);
    }
    if (r < 0) {
        open_failed(s, pool);
        return r;
    }
    slots[s].channel = ch;
    slots[s].file = r;
    return s;
}

int kvf_sopen(pool_hdl pool, int fd, const char *mode, const char *name)
{
    if (kvg_index(pool) == 0)
        return seterr(E_BADARG, "kvf_sopen");
    int s = gt_kvf(pool, nullptr);
    if (s < 0)
        return s;
    int r = lf_fdopen(name ? name : "", fd, mode);
    if (r < 0) {
        open_failed(s, pool);
        return r;
    }
    slots[s].file = r;
    return s;
}

int kvf_popen(pool_hdl pool, const char *command, const char *mode, const char *host)
{
    if (kvg_index(pool) == 0)
        return seterr(E_BADARG, "kvf_popen");
    if (!host)
        host = folder_tab[0].host; // the current folder's host
    int s = gt_kvf(pool, nullptr);
    if (s < 0)
        return s;
    if (is_remote(host)) {
        // The command runs on the host: no descriptor of this process is used.
        int ch = 0;
        int r = remote_chan(host, host, &ch);
        if (r >= 0)
            r = remote->popen(ch, command, mode);
        if (r < 0) {
            open_failed(s, pool);
            return r;
        }
        slots[s].channel = ch;
        slots[s].file = r;
        return s;
    }
    // A pipe needs two descriptors: hold a second slot while it is made.
    int s2 = gt_kvf(pool, nullptr);
    if (s2 < 0) {
        if (pool == kvg_defpool())
            release_slot(s); // else the first slot went with the pool
        return s2;
    }
    int r = lf_popen(command, mode);
    release_slot(s2);
    if (r < 0) {
        open_failed(s, pool);
        return r;
    }
    slots[s].file = r;
    return s;
}

int kvf_close(int h)
{
    kvf_slot *k = valid(h, "kvf_close");
    if (!k)
        return -E_BADARG;
    int r = write_out(*k);
    if (k->file) {
        int c = f_close(*k);
        if (c < 0 && r == 0)
            r = c; // a pipe's exit status is not passed on
        k->file = 0;
    }
    if (k->delclose) {
        int u = kvf_unlink(&k->path);
        if (u < 0 && r == 0)
            r = u;
    }
    int rel = release_slot(h);
    return r < 0 ? r : rel;
}

int kvf_fread(int h, void *buf, int n)
{
    kvf_slot *k = valid(h, "kvf_fread");
    if (!k)
        return -E_BADARG;
    if (k->pending) {
        int r = write_out(*k);
        if (r < 0)
            return r;
    }
    auto *out = static_cast<unsigned char *>(buf);
    int done = 0;
    while (done < n) {
        if (k->rpos >= k->rlen) {
            int want = std::min(n - done, KVF_BUFSIZE);
            int r = f_read(*k, want, k->buf);
            if (r < 0)
                return r;
            if (r == 0)
                break;
            k->rlen = r;
            k->rpos = 0;
        }
        int take = std::min(k->rlen - k->rpos, n - done);
        memcpy(out + done, k->buf + k->rpos, static_cast<size_t>(take));
        k->rpos += take;
        done += take;
    }
    return done;
}

int kvf_getc(int h, unsigned char *byte)
{
    kvf_slot *k = valid(h, "kvf_getc");
    if (!k)
        return -E_BADARG;
    return get_byte(*k, byte);
}

int kvf_fgets(int h, char *buf, int size)
{
    kvf_slot *k = valid(h, "kvf_fgets");
    if (!k)
        return -E_BADARG;
    if (size <= 0)
        return seterr(E_BADARG, "kvf_fgets");
    int n = 0;
    int r = 1;
    while (n < size - 1) {
        unsigned char c;
        r = get_byte(*k, &c);
        if (r <= 0)
            break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = 0;
    return r;
}

int kvf_uget(int h, char *buf, int delim, int max, int *count)
{
    kvf_slot *k = valid(h, "kvf_uget");
    if (!k)
        return -E_BADARG;
    int n = 0;
    int r = 1;
    while (n < max) {
        unsigned char c;
        r = get_byte(*k, &c);
        if (r <= 0 || c == static_cast<unsigned char>(delim))
            break;
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = 0;
    if (count)
        *count = n;
    return r;
}

int kvf_fwrite(int h, const void *data, int n)
{
    kvf_slot *k = valid(h, "kvf_fwrite");
    if (!k)
        return -E_BADARG;
    int r = to_write(*k);
    if (r < 0)
        return r;
    if (k->rlen > 0) {
        // Unread data stays in the buffer (a pipe or socket cannot step
        // back): the bytes go straight down so they do not overwrite it.
        if (n <= 0)
            return 0;
        r = f_write(*k, data, n);
        return r < 0 ? r : 0;
    }
    auto *in = static_cast<const unsigned char *>(data);
    while (n > 0) {
        if (k->pending == KVF_BUFSIZE) {
            r = write_out(*k);
            if (r < 0)
                return r;
        }
        int take = std::min(n, KVF_BUFSIZE - k->pending);
        memcpy(k->buf + k->pending, in, static_cast<size_t>(take));
        k->pending += take;
        in += take;
        n -= take;
    }
    return 0;
}

int kvf_fputs(int h, const char *text) { return kvf_fwrite(h, text, static_cast<int>(strlen(text))); }

int kvf_putc(int h, int byte)
{
    unsigned char c = static_cast<unsigned char>(byte);
    return kvf_fwrite(h, &c, 1);
}

int kvf_uput(int h, const char *text, int delim)
{
    int r = kvf_fwrite(h, text, static_cast<int>(strlen(text)));
    return r < 0 ? r : kvf_putc(h, delim);
}

int kvf_ungetc(int h, int byte)
{
    kvf_slot *k = valid(h, "kvf_ungetc");
    if (!k)
        return -E_BADARG;
    if (k->rpos <= 0)
        return seterr(E_BADARG, "kvf_ungetc");
    int r = write_out(*k);
    if (r < 0)
        return r;
    if (k->rlen > 0) {
        k->rpos--;
    } else {
        k->rlen = KVF_BUFSIZE;
        k->rpos = KVF_BUFSIZE - 1;
    }
    k->buf[k->rpos] = static_cast<unsigned char>(byte);
    return 1;
}

int kvf_fseek(int h, int64_t offset, int whence)
{
    kvf_slot *k = valid(h, "kvf_fseek");
    if (!k)
        return -E_BADARG;
    int r = sync(*k, offset, whence);
    if (r < 0)
        return r;
    if (r == 1)
        return 0;
    r = f_seek(*k, whence, offset);
    return r < 0 ? r : 0;
}

int64_t kvf_ftell(int h)
{
    kvf_slot *k = valid(h, "kvf_ftell");
    if (!k)
        return -E_BADARG;
    int64_t pos = 0;
    int r = f_tell(*k, &pos);
    if (r < 0)
        return r;
    if (k->rlen > 0)
        return pos - (k->rlen - k->rpos);
    return pos + k->pending;
}

int kvf_fflush(int h)
{
    kvf_slot *k = valid(h, "kvf_fflush");
    if (!k)
        return -E_BADARG;
    int r = write_out(*k);
    if (r < 0)
        return r;
    return f_flush(*k);
}

int kvf_lock(int h, int mode, int64_t offset, int64_t length)
{
    kvf_slot *k = valid(h, "kvf_lock");
    if (!k)
        return -E_BADARG;
    int r = sync(*k, offset, 0);
    if (r < 0)
        return r;
    return f_lock(*k, mode, offset, length);
}

int kvf_delclose(int h)
{
    kvf_slot *k = valid(h, "kvf_delclose");
    if (!k)
        return -E_BADARG;
    k->delclose = 1;
    return 0;
}

pool_hdl kvf_pool(int h) { return h >= 1 && h < KVF_SLOTS ? slots[h].owner : 0; }

const char *kvf_path(int h)
{
    kvf_slot *k = valid(h, "kvf_path");
    return k ? k->path.text : nullptr;
}

int kvf_resolve(const path_desc *path, char *out)
{
    out[0] = 0;
    if (is_remote(path->host)) {
        int ch = 0;
        int r = remote_chan(path->host, path->text, &ch);
        return r < 0 ? r : remote->resolve(ch, remote_name(path->text), out);
    }
    return path_resolve(path->text, out);
}

int64_t kvf_stat(const path_desc *path, int selector)
{
    int32_t v = 0;
    int r;
    if (is_remote(path->host)) {
        int ch = 0;
        r = remote_chan(path->host, path->text, &ch);
        if (r >= 0)
            r = remote->stat(ch, selector, remote_name(path->text), &v);
    } else {
        r = lf_stat(selector, path->text, &v);
    }
    if (r < 0)
        return r;
    return static_cast<uint32_t>(v);
}

int kvf_unlink(const path_desc *path)
{
    if (is_remote(path->host)) {
        int ch = 0;
        int r = remote_chan(path->host, path->text, &ch);
        return r < 0 ? r : remote->unlink(ch, remote_name(path->text));
    }
    return lf_unlink(path->text);
}

int kvf_setdir(const char *host, const char *folder)
{
    int ch = 0, r;
    if (is_remote(host)) {
        r = remote_chan(host, host, &ch);
        if (r >= 0)
            r = remote->setdir(ch, folder);
    } else {
        r = lf_setdir(folder);
    }
    if (r < 0)
        return r;
    slots[0].channel = ch;
    return 0;
}

int kvf_disconn(const char *host)
{
    if (!is_remote(host) || !remote)
        return 0;
    int ch = 0;
    int r = remote->chan(host, 0, &ch);
    if (r < 0 || ch == 0)
        return r < 0 ? r : 0;
    for (int s = 1; s < KVF_SLOTS; s++)
        if (slots[s].owner != 0 && slots[s].channel == ch)
            kvf_close(s);
    if (slots[0].channel == ch)
        slots[0].channel = 0;
    // The server's archives end with it: a later channel to the host (which
    // may get the same number) must not find their handles.  The others
    // close up, as the list stops at the first empty entry.
    int kept = 0;
    for (const rfs_qtxent &e : rfs_qtxcache)
        if (e.name[0] && e.channel != ch)
            rfs_qtxcache[kept++] = e;
    for (int i = kept; i < RFS_QTXCACHE; i++)
        memset(&rfs_qtxcache[i], 0, sizeof rfs_qtxcache[i]);
    return remote->quit(ch);
}

const kvf_remote *kvf_setremote(const kvf_remote *ops) { return std::exchange(remote, ops); }

void kvf_poolclose(pool_hdl pool)
{
    if (pool == 0 || owned(pool) == 0)
        return;
    for (int s = 1; s < KVF_SLOTS && owned(pool) > 0; s++) {
        if (slots[s].owner != pool)
            continue;
        if (slots[s].file)
            kvf_close(s);
        else
            release_slot(s);
    }
}

rfs_qtxent rfs_qtxcache[RFS_QTXCACHE];

int rfs_qtxlist(rfs_qtxent *list)
{
    int n = 1;
    for (const rfs_qtxent &e : rfs_qtxcache) {
        if (!e.name[0])
            break;
        list[n++] = e;
    }
    return n;
}

obj_hdr *obj_gethdr(int h, pool_hdl pool)
{
    auto *hdr = static_cast<obj_hdr *>(kvg_malloc(pool, sizeof(obj_hdr)));
    if (!hdr)
        return nullptr;
    memset(hdr, 0, sizeof *hdr);
    if (kvf_fseek(h, 0, 0) < 0 || rd_fheader(h, hdr) < 0) {
        kvg_memfree(pool, hdr);
        return nullptr;
    }
    return hdr;
}
