// Error state and error routine.
#include "runtime/err.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/fdio.h"
#include "runtime/mes.h"
#include "runtime/wstr.h"

namespace {
// Keeps one shared error record: the first error number with its name, the latest number, and the
// latest system error code. Recording functions return the negated number so a caller can pass it
// straight on, while the text functions build a message from the record. The first error sticks
// until clrerr, so follow-up failures do not hide the cause.
err_state st;

// dst needs 256 bytes; a longer source is cut to 255 and still terminated.
void copy_name(char *dst, const char *src)
{
    size_t n = strnlen(src, 255);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Appends src to buf (256 bytes), cut to what is left.
void append(char *buf, const char *src)
{
    size_t len = strlen(buf);
    size_t room = 255 - len;
    size_t n = strnlen(src, room);
    memcpy(buf + len, src, n);
    buf[len + n] = 0;
}
} // namespace

const err_state &err_get() { return st; }

// Recording 25 with name "a" and then 13 with "b" leaves first at 25, the name "a" and last at 13;
// the second call returns -13. Number 0 records nothing.
int seterr(int n, const char *name)
{
    int16_t num = static_cast<int16_t>(n & 0xFFFF);
    if (num == 0)
        return 0;
    // A detail text set by errdetail() stands in for the name of the next
    // error: that error still records its number.
    if (st.first == 0 && (st.name[0] == 0 || st.detail)) {
        if (!st.detail && name && name[0])
            copy_name(st.name, name);
        st.first = num;
    }
    st.last = num;
    return -num;
}

// Here an earlier wide name or first number blocks the new one; a pending detail text makes no
// difference.
int seterrw(int n, const char16_t *name)
{
    int16_t num = static_cast<int16_t>(n & 0xFFFF);
    if (num == 0)
        return 0;
    if (st.wname[0] == 0 && st.first == 0) {
        if (name) {
            int i = 0;
            for (; i < 255 && name[i]; i++)
                st.wname[i] = name[i];
            st.wname[i] = 0;
        }
        st.first = num;
    }
    st.last = num;
    return -num;
}

// Sets last but not first, and returns a negative number. Callers therefore negate it before
// handing it to seterr, which records the first error.
int syserr(int err)
{
    int n;
    switch (err) {
    case EPERM:
    case EACCES:
    case EEXIST:
    case EISDIR:
    case ETXTBSY:
    case EROFS: n = E_PERM; break;
    case ENOENT:
    case ENOTDIR: n = E_NOTFOUND; break;
    case ESRCH: n = E_NOPROC; break;
    case EAGAIN:
    case ENOMEM: n = E_NOMEM; break;
    case ENFILE:
    case EMFILE: n = E_NFILES; break;
    case EFBIG: n = E_FBIG; break;
    case ENOSPC: n = E_DISKFULL; break;
    case EDOM:
    case ERANGE: n = E_VALUE; break;
    case EDEADLK:
    case ENOLCK: n = E_LOCK; break;
    default: n = E_SYSTEM; break;
    }
    st.sys_errno = err;
    st.last = static_cast<int16_t>(n);
    return -n;
}

int seterr_errno(const char *name) { return seterr(-syserr(errno), name); }

// sys_errno and the detail mark are left as they are; the mark has its own err_cleardetail.
void clrerr()
{
    st.name[0] = 0;
    st.wname[0] = 0;
    st.first = 0;
    st.last = 0;
}

err_scope::err_scope() : saved_(st) {}

// Puts back the whole record as it was at construction, dropping errors recorded since.
void err_scope::forget() const { st = saved_; }

int errlast() { return st.last; }
int errfirst() { return st.first; }
int16_t *err_lastcell() { return &st.last; }

// buf needs 256 bytes; longer parts are cut to fit, and no recorded error gives an empty string.
char *errtext(char *buf)
{
    buf[0] = 0;
    if (st.name[0] == 0 && st.wname[0] == 0 && st.first == 0)
        return buf;
    if (st.name[0]) {
        append(buf, st.name);
        append(buf, " : ");
    }
    if (st.first != 0) {
        const char *m = getmes_buf(0, 13, st.first);
        append(buf, m ? m : "");
        // The limit of 248 leaves 7 characters before the final null, enough for a three-digit
        // code such as "( 110 )" uncut.
        if ((st.first == 25 || st.first == 23) && strlen(buf) <= 248) {
            char grp[32];
            snprintf(grp, sizeof grp, "( %2d )", st.sys_errno);
            append(buf, grp);
        }
    }
    if (st.wname[0]) {
        append(buf, " : ");
        append(buf, "\n");
        size_t len = strlen(buf);
        int chars = 0;
        wstoutf8(buf + len, st.wname, static_cast<int>(256 - len), &chars);
        buf[255] = 0;
    }
    return buf;
}

char *errname(char *buf)
{
    buf[0] = 0;
    if (st.name[0]) {
        copy_name(buf, st.name);
    } else if (st.wname[0]) {
        int chars = 0;
        wstoutf8(buf, st.wname, 256, &chars);
        buf[255] = 0;
    }
    return buf;
}

void errexit(const char *text)
{
    // Written piece by piece: a text of any length goes out whole.
    fdputs(2, "\r\n");
    if (st.name[0]) {
        fdputs(2, st.name);
        fdputs(2, " :");
    }
    fdputs(2, " ");
    fdputs(2, text ? text : "");
    if (st.sys_errno) {
        char num[24];
        snprintf(num, sizeof num, "(%d)", st.sys_errno);
        fdputs(2, num);
    }
    fdputs(2, "\r\n");
    exit(1);
}

void fdputs(int fd, const char *text)
{
    if (fd == 0 || !text)
        return;
    // A failing write is not reported: this is the error routine's own output.
    (void)fd_writen(fd, text, strlen(text));
}

// Call before the failing seterr: the text replaces the stored name, and the mark lets that error
// record its number without overwriting the text.
void errdetail(const char *text)
{
    copy_name(st.name, text ? text : "");
    st.detail = true;
}

bool err_detailset() { return st.detail; }
void err_cleardetail() { st.detail = false; }
