// Process-wide error state and the one error routine.
//
// Every failing operation reports once, at the lowest level, with
// seterr(number, name) and returns the negative number upward.  The first
// error since the last clrerr() is kept so the outermost caller can show the
// root cause.
#pragma once
#include <cstdint>

// Error numbers shared by every layer (texts: chapter 13 of the message file).
enum err_code : int {
    E_NOTSUP = 4,
    E_SYNTAX = 5,
    E_NOVAR = 6,
    E_NOCLASS = 7,
    E_INDEX = 8,
    E_NOCUR = 9,
    E_KIND = 10,
    E_NEGARG = 11,
    E_OVERFLOW = 13,
    E_DOMAIN = 15,
    E_FORMAT = 19,
    E_NOTFOUND = 20,
    E_NOUNIT = 24,
    E_SYSTEM = 25,
    E_BADARG = 26,
    E_PERM = 27,
    E_INUSE = 28,
    E_NFILES = 29,
    E_NOMEM = 31,
    E_BLOCK = 32,
    E_NOCREATE = 34,
    E_NOCOLUMN = 35,
    E_NOWINDOW = 36,
    E_ABVUSED = 37,
    E_NOPROG = 38,
    E_NOLABEL = 39,
    E_ZEROSTEP = 41,
    E_NOSLOT = 42,
    E_LOCK = 43,
    E_DISKFULL = 44,
    E_NOTLOADED = 47,
    E_VALUE = 50,
    E_DIVZERO = 53,
    E_NDIM = 55,
    E_DATE = 56,
    E_TERMINAL = 57,
    E_MESSFILE = 58,
    E_NOKVF = 60,
    E_READONLY = 62,
    E_NOPROC = 64,
    E_FBIG = 65,
    E_NOREG = 67,
    E_NOREG2 = 68,
    E_COUNT = 69,
    E_SHAPE = 70,
    E_NOFOLDER = 73,
    E_WINFULL = 79,
    E_FULL = 85,
    E_BUSY = 87,
    E_KRB = 94,
    E_KRBUSER = 96,
    E_KRBDELEG = 97,
    E_ARCHCHAIN = 99,
    E_ARCHFREE = 100,
    E_NOINDEX = 107,
    E_NAMELEN = 108,
    E_UNITBOUND = 126, // a unit already bound to a remote engine
    E_RMTERR = 129,    // errors reported by a remote engine
    E_RMTREAD = 130,   // a remote exchange could not be read
    E_NOEXCH = 131,    // no exchange on the unit
};

struct err_state {
    int32_t sys_errno;   // errno given to the last syserr(); kept by clrerr()
    int16_t last;        // number of the most recent report
    int32_t first;       // first number since the last clear; 0 = none
    char name[256];      // name given with the first error
    char16_t wname[256]; // 16-bit name given with the first error (seterrw)
    bool detail;         // errdetail() set the name; read and cleared by the parser
};

// Read-only view of the state (tests, the engine's error built-ins).
const err_state &err_get();

int seterr(int n, const char *name);
int seterrw(int n, const char16_t *name);
int syserr(int err);
void clrerr();
int errlast();  // the last number (positive)
int errfirst(); // the first number (0 = none)
// The last number's own storage: the language exposes it as a read-write
// system variable (stat1), and a process may reset it there.
int16_t *err_lastcell();
char *errtext(char *buf); // buf: 256 bytes
char *errname(char *buf); // buf: 256 bytes
[[noreturn]] void errexit(const char *text);
void fdputs(int fd, const char *text);

// Sets the detail text shown with the next report and raises the detail flag.
void errdetail(const char *text);
bool err_detailset();
void err_cleardetail();

// An error scope around an operation whose failure the caller turns into a
// result (an overflow that becomes 0, say): it saves the error state when
// it begins, and forget() puts that state back, so the reports made inside
// leave no trace while an error pending from before stays pending.
class err_scope {
public:
    err_scope();
    void forget() const;

private:
    err_state saved_;
};

// Convenience for the frequent "seterr(-syserr(errno), path)".
int seterr_errno(const char *name);
