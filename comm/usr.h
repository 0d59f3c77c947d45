// Session registries: files of fixed-size record slots, one per session,
// each held by its session's process with a record lock for as long as it
// lives.  A slot whose lock can be taken is free, whatever its bytes say.
//
// The file has no header; slot s (from 1) is the record at (s - 1) x record
// size.  Registry 1 carries the full session record (585 bytes, laid out by
// usr_field); the others only a big-endian 32-bit session id per slot.
// An id belongs to slot id mod T (T the slot total, 2048 for the openers);
// each reuse of a slot adds T to its id.
//
// At most 4 registries are open at once, numbered 1 to 4.  A file is opened
// once per process: the system drops every record lock of a process on a
// file as soon as any descriptor of that file is closed.
//
// Results: 0 or more on success, minus an error number (seterr) on failure;
// a bad registry number or a registry that is not open is error 26 named by
// the operation.
#pragma once
#include <cstdint>

#include "runtime/path.h"

constexpr int USR_REGS = 4;
constexpr int USR_RECSIZE = 585; // registry 1
constexpr int USR_IDSIZE = 4;    // registries 2 to 4
constexpr int USR_TOTAL = 2048;  // default slot total
constexpr int USR_KINDS = 5;     // per-kind slot counts of registry 1
constexpr int USR_PROCS = 10;    // processes per session record
constexpr int USR_PROCNAME = 40; // "program(host)" and its zero
constexpr int USR_FILTERS = 3;
constexpr int USR_NFIELDS = 14;
constexpr int USR_LINE = 1024; // a listing or heading line

// The fields of the session record, as bits: a listing (usrhead,
// getEnreg) takes a set of them, the other calls one.
enum usr_bit : int {
    UF_ID = 1,       // session id
    UF_SERVICE = 2,  // "service:service" of the start
    UF_HOST = 4,     // client host name, or "BATCH"
    UF_ADDR = 8,     // client address
    UF_APPL = 16,    // application folder
    UF_FUNC = 32,    // text of Setfct
    UF_START = 64,   // start time
    UF_OWNER = 128,  // computed: the process owner
    UF_USER = 256,   // user name (Setgus)
    UF_MODE = 512,   // number of Setmdu, 0 at start
    UF_PROCS = 1024, // the process list
    UF_REG2 = 2048,  // the session's id in registry 2
    UF_KIND = 4096,  // computed: the session kind
    UF_TIME = 8192,  // computed: the TIME column
};

// One field of the session record.  Computed fields (owner, processor time,
// session kind) have no place in the record: offset -1.
struct usr_fld {
    uint16_t bit;
    char type;      // 'n' number, 'c' counted text, 'o' process list
    int16_t offset; // computed by usrlayini
    int16_t size;
    int16_t mes; // heading: message number in chapter 6
};
extern usr_fld usr_field[USR_NFIELDS];

// Slots per session kind (1 to 5) of the installation's registry
// (KVLDIR/.users as registry 1, which Checkin fills and the session lister
// reads): the 2048 slots shared out evenly.
extern const int usr_instcounts[USR_KINDS + 1];

// The slot count N of registries 2 to 4 (every kind uses slots 1..N);
// 2047 at start.  The cell itself (the kvlmua system variable reads and
// sets it).
int *usr_nslotscell();

int usrlayini();
int usrkind(int get, int kind);

// counts: per-kind slot counts of registry 1, counts[1] to counts[5] (may be
// null for the other registries).
int iniusr(const path_desc *path, const int *counts, int total, int n);
int iniusr_lock(const path_desc *path);
int addusr(int n);
int monusr(int n);
int subusr(int n);
int usrclose(int n);
int usrcloseall();
int getnid(int n, int s);
int usrgetid(int n);
int usrslots(int n);
int usrisc(int n, int i);
int usrbusy(int n, int32_t id);
int getnbu(int n);
int nbrusr(int n);

// Fields of this process's own record.
int usrsti(int n, int bit, int32_t number, const char *text);
int usrapr(int n, int32_t pid, const char *name);
int usrpend(int32_t pid, const char *name);
int usrflush(int n);
int usrpz9(const char *text);
// Records a served process: into registry 1 when this process holds a slot
// there, else into the pending list.  Installed as the channels' recorder
// by usrlayini.
int usrreg(const char *name, int pid);

// Reading records.  rec: a record of USR_RECSIZE bytes; texts: 256 bytes.
int gttyos(int bit, char *type, int *offset, int *size);
int getUsrLine(int n, int s, uint8_t *rec);
int gtilin(int n, const uint8_t *rec, int bit, int32_t *number, char *text, char *aux);
int gtProLine(const uint8_t *rec, int i, int32_t *pid, char *name);
int gtpown(int n, const uint8_t *rec, char *owner, char *time);

// Processes.
int killpid(int pid, int sig);
int pidalive(int pid);
using ps_cb = int (*)(int pid, const char *command, void *arg);
int pswalk(ps_cb callback, void *arg);

// Listing (out: USR_LINE bytes).
int usrfilt(int bit, const char *text, int length);
void usrfiltfree();
int usrhead(int bits, int underline, char *out);
int getEnreg(int n, int s, int bits, char *out);
