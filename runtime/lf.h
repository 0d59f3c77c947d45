// Local file table: standard I/O streams and command pipes numbered 1..63,
// the bottom layer under the buffered files and the remote file server.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int LF_MAX = 64; // entries 1..63 are handed out

int lf_fopen(const char *lname, const char *mode);
int lf_open(const char *lname, int flags, int perm);
int lf_fdopen(const char *name, int fd, const char *mode);
int lf_popen(const char *command, const char *mode);
int lf_close(int i);
int lfile_chk(int i); // close a file of the archive layer
int lf_tell(int i, int64_t *pos);
int lf_lock(int i, int mode, int64_t offset, int64_t length); // 1 done, 0 held elsewhere
// As lf_lock, for files read and written only by position: the stream is
// neither flushed nor moved.
int lf_plock(int i, int mode, int64_t offset, int64_t length);
int lf_seek(int i, int whence, int64_t offset);
int lf_flush(int i);
// The descriptor under entry i, or -1 (nothing reported) when i is no open
// entry.  For reads beside the stream that must not disturb its position.
int lf_fileno(int i);
int lf_eof(int i);
int lf_read(int i, int n, void *buf);
int lf_write(int i, const void *data, int n);
// Writes n bytes at offset in one system call (the stream's buffer is
// flushed first); the stream's position is left alone.
int lf_pwrite(int i, int64_t offset, const void *data, int n);
// Reads up to n bytes at offset in one system call; the stream's read-ahead
// is dropped first and its position is left alone.  Returns the count read
// (a regular file gives fewer than n only at its end) or an error.
int lf_pread(int i, int64_t offset, void *buf, int n);
// The file's size now (the stream's pending writes go out first).
int64_t lf_size(int i);
int lf_stat(int selector, const char *lname, int32_t *out);
int lf_unlink(const char *lname);
int lf_setdir(const char *folder);
int lf_access(const char *folder);

int shellcmd(const char *command);
int file_ren(const char *oldpath, const char *newpath);
int set_cloexec(int fd);

// The stat value of selector (0 = access of the effective user) from a stat
// record; shared with the buffered layer.
struct stat;
int32_t lf_statval(int selector, const struct stat *st);
