// Buffered file layer: files opened for a memory pool, numbered 1..63,
// buffered in 4096 bytes, local or on a remote host.
//
// A path, command or folder whose host is not empty goes through the remote
// file service, whose operations the channel layer installs (kvf_setremote);
// without them every such operation answers error 4 (operation not supported
// here) named by the logical name (or the host).
#pragma once
#include <cstdint>

#include "runtime/mem.h"
#include "runtime/path.h"

constexpr int KVF_SLOTS = 64;    // handles 1..63
constexpr int KVF_OPEN_MAX = 16; // files open at once (reserved spare descriptors)
constexpr int KVF_BUFSIZE = 4096;

struct kvf_slot {
    int32_t channel; // 0 = local; slot 0: channel of the current folder's host
    int32_t file;    // local file index / remote handle / spare descriptor
    pool_hdl owner;  // 0 = free
    path_desc path;
    uint8_t delclose;
    uint8_t buf[KVF_BUFSIZE];
    int32_t rpos;    // next unread byte
    int32_t pending; // bytes written and not passed down
    int32_t rlen;    // bytes held by the last refill; 0 = no read data
};

void kvf_setspare(const char *path);
int kvf_reserve(int n);

int kvf_open(pool_hdl pool, const path_desc *path, const char *mode);
int kvf_sopen(pool_hdl pool, int fd, const char *mode, const char *name);
int kvf_popen(pool_hdl pool, const char *command, const char *mode, const char *host);
int kvf_close(int h);

int kvf_fread(int h, void *buf, int n);
int kvf_getc(int h, unsigned char *byte);
int kvf_fgets(int h, char *buf, int size);
int kvf_uget(int h, char *buf, int delim, int max, int *count);
int kvf_fwrite(int h, const void *data, int n);
int kvf_fputs(int h, const char *text);
int kvf_putc(int h, int byte);
int kvf_uput(int h, const char *text, int delim);
int kvf_ungetc(int h, int byte);

int kvf_fseek(int h, int64_t offset, int whence); // 0 or an error
int64_t kvf_ftell(int h);                         // position or an error
int kvf_fflush(int h);
int kvf_lock(int h, int mode, int64_t offset, int64_t length); // 1 done, 0 held elsewhere

int kvf_delclose(int h);
pool_hdl kvf_pool(int h);
const char *kvf_path(int h);

// Path operations without a slot, on the host the path names.
int kvf_resolve(const path_desc *path, char *out);     // out: 256 bytes; 1 exists, 0 not
int64_t kvf_stat(const path_desc *path, int selector); // value (unsigned 32-bit) or an error
int kvf_unlink(const path_desc *path);
int kvf_setdir(const char *host, const char *folder);
int kvf_disconn(const char *host);

void kvf_poolclose(pool_hdl pool);

// The compiled-object header of an open file, read from its start into a
// record allocated in pool; null when the allocation or the read fails.
struct obj_hdr;
obj_hdr *obj_gethdr(int h, pool_hdl pool);

// The remote side of the file layer.  The channel layer sits above this
// library and installs these operations when it starts.  Names are logical
// names without their host part; results are those of the local operations
// (0 or more, or minus an error number).
//   chan:  the channel of the host's file service; with open = 0 an existing
//          one only (0 when there is none), else opened when needed.
//   quit:  ends the host's server and releases its channel.
struct kvf_remote {
    int (*chan)(const char *host, int open, int *channel);
    int (*fopen)(int ch, const char *name, const char *mode);
    int (*popen)(int ch, const char *command, const char *mode);
    int (*close)(int ch, int h);
    int (*flush)(int ch, int h);
    int (*tell)(int ch, int h, int64_t *pos);
    int (*read)(int ch, int h, int n, void *buf);
    int (*write)(int ch, int h, const void *data, int n);
    int (*seek)(int ch, int h, int whence, int64_t offset);
    int (*lock)(int ch, int h, int mode, int64_t offset, int64_t length);
    int (*stat)(int ch, int selector, const char *name, int32_t *out);
    int (*resolve)(int ch, const char *name, char *out); // out: 256 bytes
    int (*unlink)(int ch, const char *name);
    int (*setdir)(int ch, const char *folder);
    int (*quit)(int ch);
};
// Installs ops (null: none) and returns the previous table.
const kvf_remote *kvf_setremote(const kvf_remote *ops);

// The remote file client's cache of open archives; the remote file client
// fills it as it opens them; the entries of a host's channel go when
// kvf_disconn ends that host's server.  An entry is found
// by its channel, folder and archive name together: every folder's archive
// has the same name.
constexpr int RFS_QTXCACHE = 255;
struct rfs_qtxent {
    char name[11];    // archive name, at most 10 characters; empty = free
    int32_t channel;  // channel of the host's file service (0 = local)
    int32_t handle;   // the archive's handle on that host
    char folder[256]; // the folder (directory) the archive lies in
};
extern rfs_qtxent rfs_qtxcache[RFS_QTXCACHE];

// Copies the cache into list[1..], up to its first entry with an empty
// name, and returns the index after the last element copied (list: 256
// entries; 1 when the cache is empty).
int rfs_qtxlist(rfs_qtxent *list);

// Test-only fault injection: the nth write passed down to a file from now
// (1 = the next one) fails as a full disk does (error 44).  0 disarms.
void kvf_failwrite(long nth);
