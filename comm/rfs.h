// Remote file service client: files, commands, folders, process signals and
// archives of compiled objects on another host, served by the sequential-file
// server (program kind 6) over a message channel.
//
// Requests are frames whose data is an operation code byte and its
// arguments: strings as counted UTF-8 strings, integers big-endian.  Path
// operations travel on frame handle 0, file and archive operations on the
// remote handle an open returned (1..255).  A reply begins with a status
// byte: below 0x80 the operation's result, 0x80 or more error 256 - status,
// whose text the client fetches with operation 6 on handle 0.
//
// The data of a request with strings is at most RFS_REQMAX bytes.  A string
// that does not fit whole is refused with error 50 named by the operation:
// a cut path could open, delete or run another file than the one named.
//
// Every operation takes the channel first; results are 0 or more on
// success, minus an error number (seterr) on failure.
#pragma once
#include <cstdint>

#include "runtime/mem.h"

struct prg_obj;
struct qtx_hdr;
struct path_desc;

constexpr int RFS_KIND = 6;      // program kind of the sequential-file server
constexpr int RFS_REQMAX = 256;  // request data of an operation with strings
constexpr int RFS_IOMAX = 32767; // bytes of one read or write request

// Path operation codes (frame handle 0).
enum rfs_pathop : uint8_t {
    RFS_SETDIR = 1,
    RFS_FOPEN = 2,
    RFS_OPEN = 3,
    RFS_POPEN = 4,
    RFS_QUIT = 5,
    RFS_LASTERR = 6,
    RFS_STAT = 7,
    RFS_RESOLVE = 8,
    RFS_ACCESS = 9,
    RFS_UNLINK = 10,
    RFS_KILL = 15,
    RFS_QTXINI = 16,
};
// File and archive operation codes (frame handle = remote handle).
enum rfs_fileop : uint8_t {
    RFS_CLOSE = 1,
    RFS_FLUSH = 2,
    RFS_EOF = 3,
    RFS_TELL = 4,
    RFS_READ = 5,
    RFS_WRITE = 8,
    RFS_SEEK = 12,
    RFS_LOCK = 13,
    RFS_QTXLOAD = 14,
    RFS_QTXFIND = 15,
    RFS_QTXINFO = 16,
    RFS_QTXNAME = 17,
    RFS_QTXINDEX = 18,
};

// ---- path operations
int rfs_setdir(int ch, const char *folder);
int rfs_fopen(int ch, const char *path, const char *mode);           // remote handle
int rfs_open(int ch, const char *path, int32_t flags, int32_t perm); // remote handle
int rfs_popen(int ch, const char *command, const char *mode);        // remote handle
int rfs_quit(int ch);                                                // sends the request, reads nothing, 0
// The 5-byte reply: the result byte as a signed number (an error is
// recorded named by the path, without fetching the server's text) and the
// value.
int rfs_stat(int ch, int selector, const char *path, int32_t *out);
int rfs_resolve(int ch, const char *path, char *out); // out: 256 bytes
int rfs_access(int ch, int mode, const char *path);
int rfs_unlink(int ch, const char *path);
// pid <= 0 would reach a process group or every process of the user: error 26.
int rfs_kill(int ch, int pid, int sig);
int rfs_qtxini(int ch, const char *name, const char *dir); // remote archive handle

// ---- file and archive operations
int rfs_close(int ch, int h);
int rfs_flush(int ch, int h);
int rfs_eof(int ch, int h); // 1 at end of file
int rfs_tell(int ch, int h, int64_t *pos);
// Reads at most n bytes (at most RFS_IOMAX in one request) into buf and
// returns the count.  A count above what was asked from the server is read
// and dropped and refused with error 50.
int rfs_read(int ch, int h, int n, void *buf);
// Writes n bytes, in requests of at most RFS_IOMAX bytes.
int rfs_write(int ch, int h, const void *data, int n);
// Offsets and lengths travel as 32-bit numbers: others are error 50.
int rfs_seek(int ch, int h, int whence, int64_t offset);
int rfs_lock(int ch, int h, int mode, int64_t offset, int64_t length); // 1 done, 0 held
// Loads an archived object: into *obj when it is not null, else into a new
// record made in pool and handed back in *obj on success.
int rfs_qtxload(int ch, int h, pool_hdl pool, const char *name, prg_obj **obj);
int rfs_qtxfind(int ch, int h, const char *name); // 1 found, 0 not
int rfs_qtxinfo(int ch, int h, const char *name, qtx_hdr *hdr);
int rfs_qtxname(int ch, int h, const char *name); // 1 found, -1 (error 1) not
int rfs_qtxindex(int ch, int h);

// ---- replies
// Reads a status byte; an error status fetches the server's text (operation
// 6) and is recorded as the error with that text as its name.
int rfs_status(int ch);
// Receives an archived object in its transfer form (see com_objsend) into
// *obj, or into a new record made in pool when *obj is null.  Every size is
// checked against the table limits before anything is allocated; after an
// error the remaining tables are read and dropped so the channel stays in
// step.  0 or the first error.
int com_objrcv(int ch, prg_obj **obj, pool_hdl pool);
// Reads and drops n bytes of a reply (keeps the channel in step).
int rfs_drop(int ch, uint32_t n);
// Receives an archive header in its object-info form.
int rfs_objinfo(int ch, qtx_hdr *hdr);

// The channel of the file service of host, opened when needed.  This
// host's own name goes to the local launcher over pipes, as the empty host.
int rfs_chan(const char *host, int *channel);

// Opens the archive a path names (host, folder, archive name), on its host
// or locally for an empty host, through the cache of open archives keyed by
// channel, folder and archive name.  Gives the channel (0 = local) and
// returns the archive handle; 0 or less from the opening is returned as is.
int rfs_qtxopen(const path_desc *path, int *channel);

// Installs the remote side of the buffered file layer (kvf_setremote).
void rfs_hooks();
