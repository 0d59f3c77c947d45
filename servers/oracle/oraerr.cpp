// The session record, the trace and log files and the mapping of the
// database's errors into the server's results.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comm/chan.h"
#include "runtime/err.h"
#include "runtime/path.h"
#include "servers/oracle/ora.h"

namespace {

ora_sess sess;

// Physical path of "ora<pid>.<ext>" in a directory that may use the
// logical forms ("!tra").
bool filepath(const char *dir, const char *ext, char *out, size_t size)
{
    char name[32];
    ora_fmt(name, sizeof name, "ora%d", int(getpid()));
    path_desc pd;
    if (path_make(&pd, dir, name, ext, nullptr, nullptr, nullptr) < 0) {
        clrerr();
        return false;
    }
    char phys[256];
    if (path_resolve(pd.text, phys) < 0) {
        clrerr();
        return false;
    }
    ora_fmt(out, size, "%s", phys);
    return true;
}

int openfile(FILE *&f, char *path, size_t psize, const char *dir, const char *ext)
{
    if (f)
        std::fclose(f);
    f = nullptr;
    path[0] = 0;
    if (!dir || !*dir)
        return 0;
    if (!filepath(dir, ext, path, psize))
        return 0;
    // The files hold statements and their data at a name anyone can
    // predict: a link planted there is not followed, and only the owner
    // reads them.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && !(f = fdopen(fd, "a")))
        close(fd);
    if (!f)
        path[0] = 0;
    return 0;
}

} // namespace

ora_sess &ora_s() { return sess; }

void ora_reset()
{
    if (sess.trace)
        std::fclose(sess.trace);
    if (sess.log)
        std::fclose(sess.log);
    std::memset(&sess, 0, sizeof sess);
}

int ora_fmt(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(dst, size, fmt, ap);
    va_end(ap);
    return n;
}

void ora_trace(const char *fmt, ...)
{
    if (!sess.trace)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(sess.trace, fmt, ap);
    va_end(ap);
    std::fflush(sess.trace);
}

int ora_chkerr(int handle)
{
    int code = 0;
    char msg[257] = "";
    if (dbc_errget(sess.err, 1, &code, msg, sizeof msg) != DBC_OK) {
        code = 0;
        ora_fmt(msg, sizeof msg, "database call failed without an error record");
    }
    switch (code) {
    case 942: {
        ora_tab *t = handle > 0 && handle < ORA_TABS ? sess.tabs[handle] : nullptr;
        return seterr(ORA_E_NOTABLE, t ? t->name : "");
    }
    case 1405: return 0;
    case 1403: return ORA_NODATA;
    case 1:
    case 2261: return ORA_DUP;
    case 54:
    case 60: return ORA_BUSY;
    default: {
        FILE *f = sess.trace ? sess.trace : sess.log;
        if (f) {
            std::fprintf(f, "%s\n", msg);
            std::fflush(f);
        }
        return seterr(ORA_E_DB, msg);
    }
    }
}

int drv_trace(const char *dir)
{
    openfile(sess.trace, sess.tracepath, sizeof sess.tracepath, dir, "tra");
    com_settrf(sess.trace);
    return 0;
}

int drv_log(const char *dir) { return openfile(sess.log, sess.logpath, sizeof sess.logpath, dir, "log"); }
