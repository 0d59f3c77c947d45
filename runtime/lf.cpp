// Local file table: standard I/O streams and command pipes numbered 1..63.
#include "runtime/lf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/path.h"

namespace {

// Free must stay 0: the table starts zeroed and lf_close zeroes an entry to give it back. The kind
// also decides between fclose and pclose.
enum class lf_kind : int32_t { free = 0, stream = 1, pipe = 2 };
enum class lf_dir : uint8_t { none, read, write };

struct lfile_ent {
    lf_kind kind;
    FILE *stream;
    // Names the entry in error reports: the physical path, the name given to lf_fdopen, or the
    // command of a pipe.
    char path[256];
    lf_dir last; // direction of the last transfer (stdio needs a seek between)
    bool noseek; // a pipe, socket or terminal: no seek between directions
};

lfile_ent lft[LF_MAX];

long failwrite_at; // test-only write fault countdown; 0 = off

// A null source counts as empty, and a long one is cut to fit: 300 characters into 256 bytes leave
// 255 and the terminating zero.
void copyz(char *dst, const char *src, size_t size)
{
    size_t n = strnlen(src ? src : "", size - 1);
    memcpy(dst, src ? src : "", n);
    dst[n] = 0;
}

// Only finds an entry and does not mark it. The caller sets kind once its open has succeeded, so a
// failed open has nothing to undo. Index 0 is left out because a kvf_slot with file 0 has no file
// to close.
int take_entry(const char *name)
{
    for (int i = 1; i < LF_MAX; i++)
        if (lft[i].kind == lf_kind::free)
            return i;
    return seterr(E_NFILES, name);
}

lfile_ent *entry(int i, const char *op)
{
    if (i < 1 || i >= LF_MAX || lft[i].kind == lf_kind::free) {
        seterr(E_BADARG, op);
        return nullptr;
    }
    return &lft[i];
}

// syserr gives a negative error number, so the sign is turned before seterr records it with the
// name.
int errno_err(int err, const char *name) { return seterr(-syserr(err), name); }

// stdio asks for a positioning call between reading and writing.
void turn(lfile_ent &e, lf_dir to)
{
    // Moving by 0 keeps the logical position but settles read-ahead: after 10 bytes read from a
    // file open for update, the next write lands at byte 10, not where the buffered read stopped.
    if (e.last != lf_dir::none && e.last != to && e.kind == lf_kind::stream && !e.noseek)
        fseeko(e.stream, 0, SEEK_CUR);
    e.last = to;
}

// A stream open both ways on a descriptor that cannot seek (a socket, a
// terminal) cannot give read-ahead back when it turns to writing: stdio
// would drop the unread bytes, or lose the write after the failed seek.
// Such a stream reads only what is asked, and turns without a seek.
void bothways(lfile_ent &e, const char *mode)
{
    // Must run before the first transfer, as setvbuf is only allowed on an untouched stream. The
    // flag is also set to false here for streams that can seek.
    e.noseek = strchr(mode, '+') && lseek(fileno(e.stream), 0, SEEK_CUR) < 0;
    if (e.noseek)
        setvbuf(e.stream, nullptr, _IONBF, 0);
}

} // namespace

// With 3, two writes pass and the third fails, after which the countdown is off. lf_write and
// lf_pwrite share the count, and calls with no bytes do not use it up.
void kvf_failwrite(long nth) { failwrite_at = nth > 0 ? nth : 0; }

int set_cloexec(int fd)
{
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        return -syserr(errno);
    return 0;
}

int lf_fopen(const char *lname, const char *mode)
{
    char phys[256];
    if (int r = path_physical(lname, phys); r < 0)
        return r;
    // An entry is found before the file is opened, so a full table cannot leave a file created or
    // truncated by mode "w".
    int i = take_entry(lname);
    if (i < 0)
        return i;
    FILE *f = fopen(phys, mode);
    if (!f)
        return errno_err(errno, phys[0] ? phys : lname);
    // The caller's mode is passed on as it stands, so close-on-exec is set after the open;
    // commands started later then do not inherit the file.
    set_cloexec(fileno(f));
    lft[i].kind = lf_kind::stream;
    lft[i].stream = f;
    lft[i].last = lf_dir::none;
    bothways(lft[i], mode);
    copyz(lft[i].path, phys, sizeof lft[i].path);
    return i;
}

int lf_open(const char *lname, int flags, int perm)
{
    char phys[256];
    if (int r = path_physical(lname, phys); r < 0)
        return r;
    int i = take_entry(lname);
    if (i < 0)
        return i;
    const char *name = phys[0] ? phys : lname;
    int fd = open(phys, flags | O_CLOEXEC, perm);
    if (fd < 0)
        return errno_err(errno, name);
    // The stdio mode has to agree with the access the descriptor was opened with. O_RDWR with
    // O_TRUNC gives "w+"; fdopen itself does not truncate, as open has already done that.
    char mode[3] = {0, 0, 0};
    if (flags & O_TRUNC)
        mode[0] = 'w';
    else if (flags & O_APPEND)
        mode[0] = 'a';
    else if ((flags & O_ACCMODE) == O_WRONLY)
        mode[0] = 'w';
    else
        mode[0] = 'r';
    if ((flags & O_ACCMODE) == O_RDWR)
        mode[1] = '+';
    FILE *f = fdopen(fd, mode);
    if (!f) {
        // close may change errno, so the cause is kept first.
        int err = errno;
        close(fd);
        return errno_err(err, name);
    }
    lft[i].kind = lf_kind::stream;
    lft[i].stream = f;
    lft[i].last = lf_dir::none;
    bothways(lft[i], mode);
    copyz(lft[i].path, phys, sizeof lft[i].path);
    return i;
}

// Takes over fd even on failure: each error path closes it, so the caller must not close it again.
int lf_fdopen(const char *name, int fd, const char *mode)
{
    int i = take_entry(name);
    if (i < 0) {
        close(fd);
        return i;
    }
    FILE *f = fdopen(fd, mode);
    if (!f) {
        int err = errno;
        close(fd);
        return errno_err(err, name);
    }
    set_cloexec(fd);
    lft[i].kind = lf_kind::stream;
    lft[i].stream = f;
    lft[i].last = lf_dir::none;
    bothways(lft[i], mode);
    copyz(lft[i].path, name, sizeof lft[i].path);
    return i;
}

int lf_popen(const char *command, const char *mode)
{
    int i = take_entry(command);
    if (i < 0)
        return i;
    char m[8];
    // At most 5 characters of the mode are kept, which leaves room in m for the added "e" and the
    // terminating zero.
    copyz(m, mode, 6);
    strcat(m, "e"); // the parent's end is close-on-exec at once
    FILE *f = popen(command, m);
    // popen can fail without setting errno, and 0 would not name an error, so EINVAL stands in.
    if (!f)
        return errno_err(errno ? errno : EINVAL, command);
    set_cloexec(fileno(f));
    lft[i].kind = lf_kind::pipe;
    lft[i].stream = f;
    lft[i].last = lf_dir::none;
    copyz(lft[i].path, command, sizeof lft[i].path);
    return i;
}

// Returns 0 for a stream, but for a pipe the exit status of the command, so a positive result is
// not an error. kvf_close drops it for that reason.
int lf_close(int i)
{
    lfile_ent *e = entry(i, "lf_close");
    if (!e)
        return -E_BADARG;
    int r = 0;
    if (e->kind == lf_kind::stream) {
        if (fclose(e->stream) != 0)
            r = errno_err(errno, e->path);
    } else {
        int st = pclose(e->stream);
        if (st == -1) {
            // ECHILD means the child's status was already collected elsewhere; the pipe is closed
            // all the same, and the result stays 0.
            if (errno != ECHILD)
                r = errno_err(errno, e->path);
        } else if (st & 0xFF) {
            // The low byte of the wait status is nonzero when a signal ended the command. A
            // command that exits with 3 gives 0x0300, so the branch below returns 3.
            r = seterr(E_SYSTEM, e->path);
        } else {
            r = st >> 8;
        }
    }
    // The entry is freed even after an error, because fclose and pclose end the stream either way
    // and its pointer must not be used again.
    memset(e, 0, sizeof *e);
    return r;
}

// Closes the entry like lf_close, so the index is no longer valid afterwards.
int lfile_chk(int i) { return lf_close(i); }

// Counts the bytes stdio holds, but not those in a kvf_slot, which kvf_ftell corrects. After a
// 4096-byte refill with 100 bytes consumed this gives 4096, and kvf_ftell takes off the 3996
// unread ones to answer 100.
int lf_tell(int i, int64_t *pos)
{
    lfile_ent *e = entry(i, "lf_tell");
    if (!e)
        return -E_BADARG;
    off_t p = ftello(e->stream);
    if (p < 0)
        return errno_err(errno, e->path);
    *pos = p;
    return 0;
}

namespace {

// The record lock itself (see lf_lock); the stream is not touched.
int lock_range(lfile_ent *e, int mode, int64_t offset, int64_t length)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    // A length of 0 reaches to the end of the file, however far it grows.
    fl.l_len = length;
    // An exclusive lock needs a descriptor open for writing; on a read-only one fcntl refuses to
    // set it with EBADF.
    fl.l_type = mode == 0 ? F_UNLCK : F_WRLCK; // lockf's locks are exclusive
    int fd = fileno(e->stream);
    int r;
    switch (mode) {
    case 1:
        // A signal can interrupt the wait, which is then taken up again.
        while ((r = fcntl(fd, F_SETLKW, &fl)) < 0 && errno == EINTR) {
        }
        break;
    case 3:
        r = fcntl(fd, F_GETLK, &fl);
        // F_GETLK overwrites fl with the lock in the way, or sets only its type to F_UNLCK when
        // the range could be locked.
        if (r == 0 && fl.l_type != F_UNLCK)
            return 0; // held by another process
        break;
    default: r = fcntl(fd, F_SETLK, &fl); break;
    }
    if (r == 0)
        return 1;
    // Systems may report a conflicting lock with either code; both mean held elsewhere, not
    // failure.
    if (errno == EACCES || errno == EAGAIN)
        return 0;
    return errno_err(errno, e->path);
}

} // namespace

int lf_lock(int i, int mode, int64_t offset, int64_t length)
{
    lfile_ent *e = entry(i, "lf_lock");
    if (!e)
        return -E_BADARG;
    if (mode < 0 || mode > 3)
        return seterr(E_BADARG, "lf_lock");
    // Bytes waiting in the stream are written and the stream is put at the
    // offset.  The region is given as an absolute range: stdio may keep
    // read-ahead (and the descriptor's offset past it) even after the
    // seek, so the descriptor's offset cannot be trusted as lockf would.
    if (fflush(e->stream) != 0 || fseeko(e->stream, offset, SEEK_SET) != 0)
        return errno_err(errno, e->path);
    e->last = lf_dir::none;
    return lock_range(e, mode, offset, length);
}

// Unlike lf_lock, neither flushes nor moves the stream, so reading and writing go on from where
// they were.
int lf_plock(int i, int mode, int64_t offset, int64_t length)
{
    lfile_ent *e = entry(i, "lf_plock");
    if (!e)
        return -E_BADARG;
    if (mode < 0 || mode > 3)
        return seterr(E_BADARG, "lf_plock");
    return lock_range(e, mode, offset, length);
}

int lf_seek(int i, int whence, int64_t offset)
{
    lfile_ent *e = entry(i, "lf_seek");
    if (!e)
        return -E_BADARG;
    if (fseeko(e->stream, offset, whence) != 0)
        return errno_err(errno, e->path);
    // The seek already meets stdio's rule, so turn need not add another before the next transfer.
    e->last = lf_dir::none;
    return 0;
}

int lf_pread(int i, int64_t offset, void *buf, int n)
{
    lfile_ent *e = entry(i, "lf_pread");
    if (!e)
        return -E_BADARG;
    if (n <= 0)
        return 0;
    // pread goes past the stream, so bytes still buffered there must reach the file first to be
    // seen. The result may be shorter than n, and is 0 at end of file.
    if (fflush(e->stream) != 0)
        return errno_err(errno, e->path);
    e->last = lf_dir::none;
    int fd = fileno(e->stream);
    ssize_t r;
    while ((r = pread(fd, buf, static_cast<size_t>(n), offset)) < 0 && errno == EINTR) {
    }
    if (r < 0)
        return errno_err(errno, e->path);
    return static_cast<int>(r);
}

int64_t lf_size(int i)
{
    lfile_ent *e = entry(i, "lf_size");
    if (!e)
        return -E_BADARG;
    // Without the flush, st_size would miss bytes written but still held by stdio.
    if (fflush(e->stream) != 0)
        return errno_err(errno, e->path);
    struct stat st;
    if (fstat(fileno(e->stream), &st) != 0)
        return errno_err(errno, e->path);
    return static_cast<int64_t>(st.st_size);
}

int lf_flush(int i)
{
    lfile_ent *e = entry(i, "lf_flush");
    if (!e)
        return -E_BADARG;
    if (fflush(e->stream) != 0)
        return errno_err(errno, e->path);
    return 0;
}

int lf_fileno(int i)
{
    // Does not go through entry, so a bad index gives -1 without recording an error.
    if (i < 1 || i >= LF_MAX || lft[i].kind == lf_kind::free)
        return -1;
    return fileno(lft[i].stream);
}

int lf_eof(int i)
{
    lfile_ent *e = entry(i, "lf_eof");
    if (!e)
        return -E_BADARG;
    // Set only once a read has hit the end: after reading exactly the 10 bytes of a 10-byte file
    // this is still 0, and turns 1 after the next read returns 0.
    return feof(e->stream) ? 1 : 0;
}

int lf_read(int i, int n, void *buf)
{
    lfile_ent *e = entry(i, "lf_read");
    if (!e)
        return -E_BADARG;
    if (n <= 0)
        return 0;
    turn(*e, lf_dir::read);
    if (n == 1) {
        int c = fgetc(e->stream);
        if (c == EOF)
            return ferror(e->stream) ? errno_err(errno, e->path) : 0;
        *static_cast<unsigned char *>(buf) = static_cast<unsigned char>(c);
        return 1;
    }
    // fread keeps reading until n bytes, end of file or an error, so on a pipe it can wait for
    // more. A short count without an error is returned as it is, and 0 means end of file.
    size_t got = fread(buf, 1, static_cast<size_t>(n), e->stream);
    if (got < static_cast<size_t>(n) && ferror(e->stream))
        return errno_err(errno, e->path);
    return static_cast<int>(got);
}

// Success is 0, not a byte count. The bytes may still wait in the stream, so a full disk can show
// up only at a later flush, seek or close.
int lf_write(int i, const void *data, int n)
{
    lfile_ent *e = entry(i, "lf_write");
    if (!e)
        return -E_BADARG;
    if (n <= 0)
        return 0;
    if (failwrite_at > 0 && --failwrite_at == 0)
        return errno_err(ENOSPC, e->path);
    turn(*e, lf_dir::write);
    if (n == 1) {
        if (fputc(*static_cast<const unsigned char *>(data), e->stream) == EOF)
            return errno_err(errno, e->path);
        return 0;
    }
    if (fwrite(data, 1, static_cast<size_t>(n), e->stream) != static_cast<size_t>(n))
        return errno_err(errno, e->path);
    return 0;
}

int lf_pwrite(int i, int64_t offset, const void *data, int n)
{
    lfile_ent *e = entry(i, "lf_pwrite");
    if (!e)
        return -E_BADARG;
    if (n <= 0)
        return 0;
    if (failwrite_at > 0 && --failwrite_at == 0)
        return errno_err(ENOSPC, e->path);
    // Older bytes waiting in the stream go out first; flushed later, they could overwrite what is
    // written here.
    if (fflush(e->stream) != 0)
        return errno_err(errno, e->path);
    e->last = lf_dir::none;
    int fd = fileno(e->stream);
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = pwrite(fd, p, static_cast<size_t>(n), offset);
        if (w < 0 && errno == EINTR)
            continue;
        // A write that takes nothing is reported as a full disk, as repeating it could loop
        // forever.
        if (w <= 0)
            return errno_err(w < 0 ? errno : ENOSPC, e->path);
        p += w;
        n -= static_cast<int>(w);
        offset += w;
    }
    return 0;
}

// Values are cut to 32 bits. A size of 3221225472 becomes -1073741824 here, and kvf_stat's
// unsigned cast restores it; larger than 32 bits, the upper part is lost.
int32_t lf_statval(int selector, const struct stat *st)
{
    switch (selector) {
    case 1: return static_cast<int32_t>(st->st_mode);
    case 2: return static_cast<int32_t>(st->st_ino);
    case 3: return static_cast<int32_t>(st->st_dev);
    case 4: return static_cast<int32_t>(st->st_rdev);
    case 5: return static_cast<int32_t>(st->st_nlink);
    case 6: return static_cast<int32_t>(st->st_uid);
    case 7: return static_cast<int32_t>(st->st_gid);
    case 8: return static_cast<int32_t>(st->st_size);
    case 9: return static_cast<int32_t>(st->st_atime);
    case 10: return static_cast<int32_t>(st->st_mtime);
    case 11: return static_cast<int32_t>(st->st_ctime);
    default: break;
    }
    // Selector 0, and numbers not listed above, give the caller's access bits: with mode 0640 the
    // owner gets 6, the group 4 and others 0.
    if (st->st_mode & 0x4000) // directory, block device, socket
        return 0;
    if (geteuid() == 0)
        return 7;
    if (st->st_uid == geteuid())
        return (st->st_mode >> 6) & 7;
    if (st->st_gid == getegid())
        return (st->st_mode >> 3) & 7;
    return st->st_mode & 7;
}

// The value goes through out because it may be negative in its own right; only the return value
// tells success from failure.
int lf_stat(int selector, const char *lname, int32_t *out)
{
    char phys[256];
    if (int r = path_physical(lname, phys); r < 0) {
        *out = r;
        return r;
    }
    struct stat st;
    if (stat(phys, &st) != 0) {
        // For selector 0 a file that cannot be examined is an answer, no access, rather than an
        // error.
        if (selector == 0) {
            *out = 0;
            return 0;
        }
        int r = errno_err(errno, phys[0] ? phys : lname);
        *out = r;
        return r;
    }
    *out = lf_statval(selector, &st);
    return 0;
}

int lf_unlink(const char *lname)
{
    char phys[256];
    if (int r = path_physical(lname, phys); r < 0)
        return r;
    if (unlink(phys) != 0)
        return errno_err(errno, lname);
    return 0;
}

// A result of 0 from fold_find counts as not found, just like a negative one.
int lf_setdir(const char *folder) { return fold_find(folder) > 0 ? 0 : seterr(E_NOFOLDER, folder); }

int lf_access(const char *folder) { return fold_find(folder) > 0 ? 0 : seterr(E_NOFOLDER, folder); }

// Waits for the command and reads its status as lf_close does. A shell that cannot find the
// command exits with 127, which comes back as a plain result, not an error.
int shellcmd(const char *command)
{
    int st = system(command);
    if (st == -1)
        return errno_err(errno, command);
    if (st & 0xFF)
        return seterr(E_SYSTEM, command);
    return st >> 8;
}

// Both names go to the system as they are, without path_physical, so they must be physical paths.
// An existing file at newpath is replaced, and a move to another file system fails.
int file_ren(const char *oldpath, const char *newpath)
{
    if (rename(oldpath, newpath) != 0)
        return errno_err(errno, oldpath);
    return 0;
}
