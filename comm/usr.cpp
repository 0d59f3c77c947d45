// Session registries: slots held with record locks, session ids, the
// session record's fields and process list, and the session listing.
#include "comm/usr.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "comm/chan.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"

// The session record of registry 1 (585 bytes), as usrlayini lays it out
// from this table (stored fields in table order; computed ones have no
// place):
//   offset size meaning
//        0    4 session id (big-endian)
//        4   17 text set by the engine at start ("%s:%s")
//       21   26 client host name, or "BATCH"
//       47   17 text set by the engine (client address)
//       64   17 text set by the engine
//       81   17 text set later by the engine
//       98   30 start time (asctime form)
//      128   10 text set by the engine
//      138    2 number (big-endian), 0 at start
//      140    4 the session's id in registry 2
//      144  441 process list: count byte, then 10 entries of 44 bytes
//               (process id big-endian, "program(host)" and its zero)
// A text field is a length byte L (the text's length + 1) then the text and
// its zero.  Owner, TIME column and kind (UF_OWNER, UF_TIME, UF_KIND) are
// computed.
usr_fld usr_field[USR_NFIELDS] = {
    {UF_ID, 'n', -1, 4, 1},     {UF_SERVICE, 'c', -1, 17, 2}, {UF_HOST, 'c', -1, 26, 3},
    {UF_ADDR, 'c', -1, 17, 4},  {UF_APPL, 'c', -1, 17, 5},    {UF_FUNC, 'c', -1, 17, 6},
    {UF_START, 'c', -1, 30, 7}, {UF_OWNER, 'c', -1, 9, 15},   {UF_TIME, 'c', -1, 10, 21},
    {UF_USER, 'c', -1, 10, 9},  {UF_MODE, 'n', -1, 2, 10},    {UF_REG2, 'n', -1, 4, 13},
    {UF_KIND, 'c', -1, 6, 16},  {UF_PROCS, 'o', -1, 441, 11},
};

// Indexed by kind, counted from 1 the way iniusr reads its counts argument, so entry 0 is just a
// filler. The five counts add up to 2048 slots.
const int usr_instcounts[USR_KINDS + 1] = {0, 409, 409, 410, 410, 410};

namespace {

// A stored process entry is the 4-byte process id followed by the name field. Every offset into
// the process list is a multiple of this, so it has to agree with the size given for UF_PROCS: 1 +
// 10 * 44 = 441.
constexpr int PROC_ENTRY = 4 + USR_PROCNAME; // 44 bytes
constexpr int NWIDTH = 11;                   // listing width of numbers

// One registry as this process sees it. The range fields (count, first, base) mean something only
// while laid is true. The slot held is not stored as such but derived from held by held_slot, so
// total must not change while a slot is held.
struct usr_reg {
    path_desc path; // the registry is open when path.text is set
    int file;       // buffered-file handle
    int32_t total;  // slot total T
    int recsize;
    int count; // this process's kind range
    int first;
    int64_t base; // byte offset of the range
    bool laid;
    int32_t held; // session id held; 0 = none
    int nheld;    // slots held: 1, or the range for exclusive use
    int nproc;    // entries written to this process's list
};

struct pend_ent {
    int32_t pid;
    char name[USR_PROCNAME];
};

// The text lives in filt_pool, so the entry is valid only as long as that pool. Whoever drops the
// pool must also set nfilt to 0.
struct filt_ent {
    int bit;
    char *text;
};

// State of the listing of one slot across getEnreg calls.
struct enreg_state {
    // True between two calls that list the processes of the same slot. The record is kept here, so
    // the later lines come from one snapshot even if the session rewrites its record meanwhile.
    bool active;
    int n, s, bits;
    int next; // next process entry (from 0)
    int procs;
    uint8_t rec[USR_RECSIZE];
};

// The process-wide state of the session registries.
struct usr_state {
    usr_reg regs[USR_REGS + 1];      // registries 1..4; open while path.text is set
    pool_hdl reg_pool[USR_REGS + 1]; // their pools: survive closing; freed by usrclose
    int cur_kind;                    // this session's kind (usrkind)
    int kcounts[USR_KINDS + 1];      // per-kind slot counts of registry 1
    pend_ent pending[USR_PROCS];     // process entries waiting for a held slot
    int npend;
    filt_ent filters[USR_FILTERS]; // listing filters (usrfilt)
    int nfilt;
    pool_hdl filt_pool;         // the filters' texts
    enreg_state en;             // the listing in progress (getEnreg)
    int nslots = USR_TOTAL - 1; // slot count N of registries 2 to 4 (kvlmua)
};
usr_state U;

// A pool handle can outlive its pool, because a failed allocation may free the pool underneath it.
// The handle is therefore looked up before each reuse and not just compared with 0.
bool pool_alive(pool_hdl p) { return p != 0 && kvg_index(p) > 0; }

bool is_open(const usr_reg &r) { return r.path.text[0] != 0; }

usr_reg *reg_of(int n, const char *op)
{
    if (n < 1 || n > USR_REGS || !is_open(U.regs[n])) {
        seterr(E_BADARG, op);
        return nullptr;
    }
    return &U.regs[n];
}

// This forgets the file handle and the lock without closing or unlocking anything, so an open
// registry must go through release and kvf_close first, as close_file and usrclose do.
void clear_state(usr_reg &r)
{
    r = usr_reg{};
    r.total = USR_TOTAL;
    r.recsize = USR_IDSIZE;
    r.first = 1;
}

// Slots count from 1, so slot 1 sits at offset 0. With 585-byte records slot 3 starts at 2 * 585 =
// 1170. The multiplication is done in 64 bits.
int64_t rec_off(const usr_reg &r, int s) { return int64_t(s - 1) * r.recsize; }

// Fills from the last byte backwards, taking the low byte each time: 258 in 2 bytes becomes 1, 2.
// Higher bytes that do not fit are dropped, and a negative number keeps its two's complement
// pattern.
void put_be(uint8_t *p, uint32_t v, int size)
{
    for (int i = size - 1; i >= 0; i--, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

uint32_t get_be(const uint8_t *p, int size)
{
    uint32_t v = 0;
    for (int i = 0; i < size; i++)
        v = v << 8 | p[i];
    return v;
}

// Reads n bytes at off, bytes past the end of the file reading as zeros.
// Other processes write the file: whatever was buffered is dropped first.
int rd(const usr_reg &r, int64_t off, uint8_t *buf, int n)
{
    // The buffer is cleared first because a short read is not an error here: a slot that was never
    // written comes back as id 0, which getnid takes for a fresh slot.
    memset(buf, 0, static_cast<size_t>(n));
    int e = kvf_fseek(r.file, off, SEEK_SET);
    if (e < 0)
        return e;
    e = kvf_fflush(r.file);
    if (e < 0)
        return e;
    e = kvf_fread(r.file, buf, n);
    return e < 0 ? e : 0;
}

int wr(const usr_reg &r, int64_t off, const uint8_t *bytes, int n)
{
    int e = kvf_fseek(r.file, off, SEEK_SET);
    if (e < 0)
        return e;
    e = kvf_fwrite(r.file, bytes, n);
    if (e < 0)
        return e;
    // Flushed at once, since other processes read the same file and would otherwise not see the
    // change while it sits in this process's buffer.
    return kvf_fflush(r.file);
}

// The slots of this process's kind.
void layout(usr_reg &r)
{
    // The range is computed once and kept until laid is cleared, which usrkind does for all
    // registries and clear_state does when a registry is opened or closed.
    if (r.laid)
        return;
    int first = 1;
    int count = 0;
    if (r.recsize == USR_RECSIZE) {
        // Only records of full size are divided by kind. Kinds above 8 are reduced modulo 8 and
        // kind 4 shares the range of kind 1, so kind 12 becomes 4 and then 1.
        int k = U.cur_kind;
        if (k > 8)
            k %= 8;
        if (k == 4)
            k = 1;
        // The ranges of the kinds follow one another. With counts 409, 409, 410 kind 3 starts at 1
        // + 409 + 409 = 819 and has 410 slots. A kind outside the table gets no slots, and
        // negative counts are taken as 0.
        if (k >= 1 && k <= USR_KINDS) {
            for (int i = 1; i < k; i++)
                first += std::max(U.kcounts[i], 0);
            count = std::max(U.kcounts[k], 0);
        }
    } else {
        count = std::max(U.nslots, 0);
    }
    // Slot numbers run from 1 to T - 1.
    int last = r.total - 1;
    // The range is cut so that it stays below the slot total: with total 100, a range starting at
    // 90 with 20 slots keeps 10, namely 90 to 99.
    if (first > last)
        count = 0;
    else if (count > last - first + 1)
        count = last - first + 1;
    r.first = first;
    r.count = count;
    r.base = rec_off(r, first);
    r.laid = true;
}

int held_slot(const usr_reg &r)
{
    // getnid hands out ids that leave the slot number as remainder, so the slot comes back from
    // the id: with total 100, id 205 is slot 5. 0 means that nothing is held.
    return r.held ? static_cast<int>(uint32_t(r.held) % uint32_t(r.total)) : 0;
}

// Gives back the slots held (no error when none).
int release(usr_reg &r)
{
    if (!r.held)
        return 0;
    int s = held_slot(r);
    // The unlocked stretch must match the one locked. After monusr the id belongs to the first
    // slot of the range, so starting there with nheld records covers the whole range.
    int e = kvf_lock(r.file, 0, rec_off(r, s), int64_t(r.nheld) * r.recsize);
    // The slot counts as given back even when unlocking fails; the error is passed on, but a
    // second release would do nothing.
    r.held = 0;
    r.nheld = 0;
    r.nproc = 0;
    return e < 0 ? e : 0;
}

// Closes the file; the state is cleared, the pool kept.
void close_file(usr_reg &r)
{
    release(r);
    if (r.file)
        kvf_close(r.file);
    clear_state(r);
}

int find_open(const char *text)
{
    // Paths are compared as text, so two spellings of the same file count as different files.
    for (int n = 1; n <= USR_REGS; n++)
        if (is_open(U.regs[n]) && strcmp(U.regs[n].path.text, text) == 0)
            return n;
    return 0;
}

int find_free()
{
    for (int n = 1; n <= USR_REGS; n++)
        if (!is_open(U.regs[n]))
            return n;
    return 0;
}

const usr_fld *field_of(int bit)
{
    for (const auto &f : usr_field)
        if (f.bit == bit)
            return &f;
    return nullptr;
}

// These fields have no bytes in the record. Their offset stays -1, and gtilin works their values
// out when asked.
bool computed(int bit) { return bit == UF_OWNER || bit == UF_TIME || bit == UF_KIND; }

// Writes at most max characters plus the zero, so out needs max + 1 bytes. A null text gives an
// empty string.
void copy_cut(char *out, const char *text, size_t max)
{
    size_t n = strnlen(text ? text : "", max);
    if (n)
        memcpy(out, text, n);
    out[n] = 0;
}

// The program name of a process entry, up to its "(".
bool prog_is(const char *name, const char *prog)
{
    size_t n = strlen(prog);
    // The character after the match must end the program name, so "abc" fits "abc(host)" but not
    // "abcd(host)". Reading name[n] stays inside the string because strncmp has just matched n
    // characters before it.
    return strncmp(name, prog, n) == 0 && (name[n] == '(' || name[n] == 0);
}

// Splits at blanks: up to max words of line into words.
int split_words(char *line, char **words, int max)
{
    // The words are cut in place and point into line, so they last only until the buffer is filled
    // again. Once max words are found the rest of the line is left untouched.
    int n = 0;
    char *p = line;
    while (*p && n < max) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        if (!*p)
            break;
        words[n++] = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
        if (*p)
            *p++ = 0;
    }
    return n;
}

// Owner and processor time of one process from the process status listing:
// 1 found, 0 not listed, or an error.
int ps_owner(int32_t pid, char *owner, char *time)
{
    if (pid <= 0)
        return 0;
    char cmd[64];
    snprintf(cmd, sizeof cmd, "ps -o user,time -p %d 2>/dev/null", static_cast<int>(pid));
    // The "e" flag closes the pipe on exec, so programs started later do not inherit it.
    FILE *f = popen(cmd, "re");
    if (!f)
        return seterr_errno("gtpown");
    char line[512];
    int found = 0;
    if (fgets(line, sizeof line, f)) { // the heading
        // No second line means that ps printed just its heading: the process is gone, and found
        // stays 0.
        if (fgets(line, sizeof line, f)) {
            char *w[2];
            if (split_words(line, w, 2) < 2) {
                found = seterr(E_BADARG, "extrct");
            } else {
                // Copied before the loop below reads into line again, since the words point into
                // that buffer. Both outputs need room for 256 bytes.
                copy_cut(owner, w[0], 255);
                copy_cut(time, w[1], 255);
                found = 1;
            }
        }
    }
    // The remaining output is read away so that ps can finish writing before pclose waits for it.
    while (fgets(line, sizeof line, f)) {
    }
    pclose(f);
    return found;
}

// Appends text to out (USR_LINE bytes) at *pos, cut and padded with blanks
// to width, then one blank.
void put_col(char *out, int *pos, const char *text, int width)
{
    int room = USR_LINE - 2 - *pos; // keep room for "\n" and the zero
    // The column takes width + 1 characters, or less when the line is nearly full. "abc" in width
    // 10 gives 3 letters, 7 blanks and the separating blank; with no room left nothing is added.
    int w = std::min(width + 1, std::max(room, 0));
    int tl = std::min(static_cast<int>(strlen(text)), std::min(width, w));
    memcpy(out + *pos, text, static_cast<size_t>(tl));
    memset(out + *pos + tl, ' ', static_cast<size_t>(w - tl));
    *pos += w;
    out[*pos] = 0;
}

void put_text(char *out, int *pos, const char *text)
{
    int room = USR_LINE - 2 - *pos;
    int tl = std::min(static_cast<int>(strlen(text)), std::max(room, 0));
    memcpy(out + *pos, text, static_cast<size_t>(tl));
    *pos += tl;
    out[*pos] = 0;
}

int col_width(const usr_fld &f)
{
    // Headings and values both take their width from here, which keeps the columns of usrhead and
    // getEnreg aligned. The process list has no fixed width, so its heading text sets it.
    if (f.type == 'n')
        return NWIDTH;
    if (f.type == 'o')
        return static_cast<int>(strlen(getmes_buf(0, 6, f.mes)));
    return f.size;
}

} // namespace

// The count behind this pointer is read when a range is laid out. A change made after that reaches
// a registry only when its range is laid out again.
int *usr_nslotscell() { return &U.nslots; }

// ---- layout and opening

int usrlayini()
{
    // Until this has run all offsets are -1, and the calls that read or write stored fields refuse
    // them or see an empty process list. It also resets the module: registries are closed, giving
    // up their slots, and waiting entries and filters are dropped.
    int off = 0;
    for (auto &f : usr_field) {
        if (computed(f.bit)) {
            f.offset = -1;
        } else {
            f.offset = static_cast<int16_t>(off);
            off += f.size;
        }
    }
    for (int n = 1; n <= USR_REGS; n++)
        if (is_open(U.regs[n]))
            close_file(U.regs[n]);
        else
            clear_state(U.regs[n]);
    for (auto &c : U.kcounts)
        c = 0;
    U.npend = 0;
    usrfiltfree();
    U.en = enreg_state{};
    // From here on process registrations arrive through usrreg, which writes them to the session
    // record or keeps them for usrflush.
    com_setreg(usrreg);
    return 0;
}

int usrkind(int get, int kind)
{
    if (get)
        return U.cur_kind;
    U.cur_kind = kind;
    // The range of registry 1 depends on the kind, so it has to be laid out anew at the next use.
    // A slot already held stays held.
    for (auto &r : U.regs)
        r.laid = false;
    return U.cur_kind;
}

int iniusr(const path_desc *path, const int *counts, int total, int n)
{
    // A total below 2 would leave no slot at all, since slots run from 1 to total - 1. Number 0
    // asks for the first free registry.
    if (!path || !path->text[0] || n < 0 || n > USR_REGS || total < 2)
        return seterr(E_BADARG, "iniusr");
    int other = find_open(path->text);
    if (n == 0) {
        if (other)
            return seterr(E_BADARG, "iniusr(2)");
        n = find_free();
        if (n == 0)
            return seterr(E_BADARG, "iniusr(1)");
    } else if (other && other != n) {
        // A second descriptor on the file would lose the locks of the first.
        return seterr(E_BADARG, "iniusr(2)");
    }
    usr_reg &r = U.regs[n];
    // Opening a number that is in use closes it first, which gives up any slot held there, even
    // when the path is the same.
    if (is_open(r))
        close_file(r);
    if (!pool_alive(U.reg_pool[n])) {
        U.reg_pool[n] = kvg_newpool(nullptr, nullptr);
        if (U.reg_pool[n] == 0)
            return -errlast();
    }
    int h = kvf_open(U.reg_pool[n], path, "r+");
    if (h < 0) {
        // A failed open may have taken the pool with it; the dead handle is forgotten so that the
        // next attempt makes a new pool.
        if (!pool_alive(U.reg_pool[n]))
            U.reg_pool[n] = 0;
        return h;
    }
    // The path is set only after the file is open, because a set path is what marks the registry
    // as open. After a failed kvf_open the registry therefore stays closed.
    clear_state(r);
    path_copy(&r.path, path);
    r.file = h;
    r.total = total;
    r.recsize = n == 1 ? USR_RECSIZE : USR_IDSIZE;
    // Without counts the per-kind counts of an earlier call stay in force.
    if (n == 1 && counts)
        for (int k = 1; k <= USR_KINDS; k++)
            U.kcounts[k] = counts[k];
    return n;
}

int iniusr_lock(const path_desc *path)
{
    if (!path || !path->text[0])
        return seterr(E_BADARG, "iniusr");
    int k = find_open(path->text);
    // A file that is already open is reported by its number, and no further slot is taken.
    if (k)
        return k;
    k = find_free();
    if (k == 0)
        return seterr(E_NOMEM, "iniusr");
    int r = iniusr(path, nullptr, USR_TOTAL, k);
    if (r < 0)
        return r;
    // The free registry may be number 1, for which iniusr chose the full record size. The size is
    // set before addusr, which lays out the range and computes lock offsets from it.
    U.regs[k].recsize = USR_IDSIZE;
    r = addusr(k);
    return r < 0 ? r : k;
}

// ---- slots and ids

int getnid(int n, int s)
{
    usr_reg *r = reg_of(n, "getnid");
    if (!r)
        return -E_BADARG;
    if (s < 1 || s >= r->total)
        return seterr(E_BADARG, "getnid");
    uint8_t b[4];
    // The read and the write below are not atomic by themselves. addusr and monusr lock the slot
    // before they call this, and other callers must do the same to keep ids unique.
    int e = rd(*r, rec_off(*r, s), b, 4);
    if (e < 0)
        return e;
    int64_t d = get_be(b, 4);
    int64_t T = r->total;
    if (d != 0 && d % T != s) {
        // Written with another total: moved onto this slot.
        if (d % 256 == s || d % 1024 == s || d % 8192 == s)
            d = d + s - d % T;
        else
            return seterr(E_FORMAT, r->path.text);
    }
    // Each use of a slot adds the total, so the id changes while its remainder stays the slot:
    // with total 100, slot 5 yields 5, 105, 205. Past the 32-bit limit it starts again at the slot
    // number.
    int64_t id = d == 0 ? s : d + T;
    if (id > INT32_MAX)
        id = s;
    put_be(b, static_cast<uint32_t>(id), 4);
    e = wr(*r, rec_off(*r, static_cast<int>(id % T)), b, 4);
    if (e < 0)
        return e;
    return static_cast<int>(id);
}

int addusr(int n)
{
    usr_reg *r = reg_of(n, "addusr");
    if (!r)
        return -E_BADARG;
    // A registry holds one session at a time, so the earlier slot must be given back with subusr
    // first.
    if (r->held)
        return seterr(E_BADARG, "addusr");
    layout(*r);
    for (int i = 0; i < r->count; i++) {
        int s = r->first + i;
        int lk = kvf_lock(r->file, 2, rec_off(*r, s), r->recsize);
        if (lk < 0)
            return lk;
        // Another process holds this slot. That is the normal case in a busy registry, so the
        // error is cleared and the next slot is tried; when all are taken the result is 0, not an
        // error.
        if (lk == 0) {
            clrerr();
            continue;
        }
        int id = getnid(n, s);
        if (id < 0) {
            // Without an id the slot is of no use, so its lock is given back before the error is
            // returned; held was not set, and release would not do it later.
            kvf_lock(r->file, 0, rec_off(*r, s), r->recsize);
            return id;
        }
        r->held = id;
        r->nheld = 1;
        r->nproc = 0;
        return id;
    }
    return 0;
}

int monusr(int n)
{
    usr_reg *r = reg_of(n, "monusr");
    if (!r)
        return -E_BADARG;
    if (r->held)
        return seterr(E_BADARG, "monusr");
    layout(*r);
    if (r->count == 0)
        return 0;
    int64_t len = int64_t(r->count) * r->recsize;
    // One lock over the whole range succeeds only if no other process holds a slot in it. A
    // refusal is answered with 0, as in addusr.
    int lk = kvf_lock(r->file, 2, r->base, len);
    if (lk < 0)
        return lk;
    if (lk == 0) {
        clrerr();
        return 0;
    }
    // Only the first slot gets a new id; nheld then tells release and getnbu that the lock reaches
    // over the whole range.
    int id = getnid(n, r->first);
    if (id < 0) {
        kvf_lock(r->file, 0, r->base, len);
        return id;
    }
    r->held = id;
    r->nheld = r->count;
    r->nproc = 0;
    return id;
}

int subusr(int n)
{
    usr_reg *r = reg_of(n, "subusr");
    if (!r)
        return -E_BADARG;
    if (!r->held)
        return seterr(E_BADARG, "subusr");
    return release(*r);
}

int usrclose(int n)
{
    usr_reg *r = reg_of(n, "usrclose");
    if (!r)
        return -E_BADARG;
    int e = release(*r);
    int c = kvf_close(r->file);
    r->file = 0;
    clear_state(*r);
    // Unlike close_file, which keeps the pool for the next opening, this frees it too. The file is
    // closed first because it was opened in that pool.
    if (pool_alive(U.reg_pool[n]))
        kvg_free(U.reg_pool[n]);
    U.reg_pool[n] = 0;
    return e < 0 ? e : (c < 0 ? c : 0);
}

int usrcloseall()
{
    // The pools stay for a later iniusr, and errors met while closing are cleared.
    for (int n = 1; n <= USR_REGS; n++)
        if (is_open(U.regs[n]))
            close_file(U.regs[n]);
    clrerr();
    return 0;
}

int usrgetid(int n)
{
    if (n < 1 || n > USR_REGS || !is_open(U.regs[n]))
        return 0;
    return U.regs[n].held;
}

int usrslots(int n)
{
    usr_reg *r = reg_of(n, "ismusr");
    if (!r)
        return -E_BADARG;
    layout(*r);
    return r->count;
}

int usrisc(int n, int i)
{
    usr_reg *r = reg_of(n, "usrisc");
    if (!r)
        return -E_BADARG;
    layout(*r);
    if (i < 0 || i >= r->count)
        return seterr(E_BADARG, "usrisc");
    int s = r->first + i;
    // Mode 3 tests the lock without taking it: 1 means that the slot is free, which is reported as
    // 0. The index i counts from 0 within the range of this process's kind.
    int lk = kvf_lock(r->file, 3, rec_off(*r, s), r->recsize);
    if (lk < 0)
        return lk;
    if (lk == 1)
        return 0;
    uint8_t b[4];
    int e = rd(*r, rec_off(*r, s), b, 4);
    if (e < 0)
        return e;
    uint32_t id = get_be(b, 4);
    return id <= INT32_MAX ? static_cast<int>(id) : 0;
}

int usrbusy(int n, int32_t id)
{
    usr_reg *r = reg_of(n, "usrbusy");
    if (!r)
        return -E_BADARG;
    if (id <= 0)
        return 0;
    // The id is split back into its slot. Remainder 0 is no slot, so such an id cannot belong to a
    // session.
    int s = id % r->total;
    if (s == 0)
        return 0;
    int lk = kvf_lock(r->file, 3, rec_off(*r, s), r->recsize);
    if (lk < 0) {
        clrerr();
        return 0;
    }
    if (lk == 1)
        return 0;
    uint8_t b[4];
    if (rd(*r, rec_off(*r, s), b, 4) < 0) {
        clrerr();
        return 0;
    }
    // A held slot is not enough, as a later session may have taken it: with total 100, id 205 is
    // no longer busy once slot 5 stores 305. Lock and read errors also count as not busy.
    return get_be(b, 4) == static_cast<uint32_t>(id) ? 1 : 0;
}

int getnbu(int n)
{
    usr_reg *r = reg_of(n, "getnbu");
    if (!r)
        return -E_BADARG;
    layout(*r);
    int own = held_slot(*r);
    int live = 0;
    for (int i = 0; i < r->count; i++) {
        int s = r->first + i;
        // Slots held by this process are counted directly, without a lock test; after monusr that
        // is the whole range.
        if (r->held && s >= own && s < own + r->nheld) {
            live++;
            continue;
        }
        int lk = kvf_lock(r->file, 3, rec_off(*r, s), r->recsize);
        if (lk < 0)
            return lk;
        if (lk == 0)
            live++;
    }
    return live;
}

int nbrusr(int n)
{
    usr_reg *r = reg_of(n, "nbrusr");
    if (!r)
        return -E_BADARG;
    layout(*r);
    // Holding the complete range excludes all other sessions, so the answer is 1 without testing
    // any lock.
    if (r->held && r->count > 0 && r->nheld == r->count)
        return 1;
    // Both numbers are answered from registry 2, which must be open in either case.
    if (n == 2 || n == 4)
        return getnbu(2);
    return 0;
}

// ---- this process's record

int gttyos(int bit, char *type, int *offset, int *size)
{
    const usr_fld *f = field_of(bit);
    if (!f)
        return seterr(E_BADARG, "gttyos");
    if (type)
        *type = f->type;
    if (offset)
        *offset = f->offset;
    if (size)
        *size = f->size;
    return 0;
}

int usrsti(int n, int bit, int32_t number, const char *text)
{
    usr_reg *r = reg_of(n, "usrsti");
    if (!r)
        return -E_BADARG;
    char type = 0;
    int off = -1, size = 0;
    int e = gttyos(bit, &type, &off, &size);
    if (e < 0)
        return e;
    // Refuses fields without a place in the record, the process list, which usrapr maintains, and
    // fields beyond the record size. In a registry that stores ids alone, just the id field
    // passes.
    if (!r->held || off < 0 || type == 'o' || off + size > r->recsize)
        return seterr(E_BADARG, "usrsti");
    uint8_t b[USR_RECSIZE];
    memset(b, 0, sizeof b);
    if (type == 'c') {
        if (!text)
            return seterr(E_BADARG, "usrsti");
        // Two bytes go to the length and the zero, so a 17-byte field holds 15 characters and its
        // length byte is then 16. The whole field is written, which wipes the tail of a longer
        // earlier text.
        size_t tl = strnlen(text, static_cast<size_t>(size - 2));
        b[0] = static_cast<uint8_t>(tl + 1); // the length counts the terminator
        memcpy(b + 1, text, tl);
    } else {
        // -1 is refused as a value and cannot be stored through this call.
        if (number == -1)
            return seterr(E_BADARG, "usrsti");
        put_be(b, static_cast<uint32_t>(number), size);
    }
    return wr(*r, rec_off(*r, held_slot(*r)) + off, b, size);
}

int usrapr(int n, int32_t pid, const char *name)
{
    usr_reg *r = reg_of(n, "usrapr");
    if (!r)
        return -E_BADARG;
    const usr_fld *f = field_of(UF_PROCS);
    if (!r->held || r->recsize != USR_RECSIZE || r->nproc >= USR_PROCS || f->offset < 0)
        return seterr(E_BADARG, "usrapr");
    int64_t list = rec_off(*r, held_slot(*r)) + f->offset;
    uint8_t ent[PROC_ENTRY];
    memset(ent, 0, sizeof ent);
    put_be(ent, static_cast<uint32_t>(pid), 4);
    copy_cut(reinterpret_cast<char *>(ent + 4), name ? name : "", USR_PROCNAME - 1);
    // The entry goes first, so the count never covers an unwritten entry.
    int e = wr(*r, list + 1 + int64_t(r->nproc) * PROC_ENTRY, ent, PROC_ENTRY);
    if (e < 0)
        return e;
    // The count comes from this process's own tally, so the first entry of a session sets it to 1
    // whatever an earlier holder of the slot left there. With two entries written, the third goes
    // to offset 1 + 2 * 44 = 89 of the list.
    uint8_t cnt = static_cast<uint8_t>(r->nproc + 1);
    e = wr(*r, list, &cnt, 1);
    if (e < 0)
        return e;
    // Advanced only after both writes succeeded; after a failure the next call uses the same place
    // again.
    r->nproc++;
    return 0;
}

int usrpend(int32_t pid, const char *name)
{
    // Entries beyond the capacity of a record's list are dropped without an error.
    if (U.npend >= USR_PROCS)
        return 0;
    U.pending[U.npend].pid = pid;
    copy_cut(U.pending[U.npend].name, name ? name : "", USR_PROCNAME - 1);
    U.npend++;
    return 0;
}

int usrflush(int n)
{
    int first = 0;
    for (int i = 0; i < U.npend; i++) {
        // A failing entry does not stop the others. The first error is returned, and the waiting
        // list is emptied in any case, so nothing is tried twice.
        int e = usrapr(n, U.pending[i].pid, U.pending[i].name);
        if (e < 0 && first == 0)
            first = e;
    }
    U.npend = 0;
    return first;
}

int usrpz9(const char *text)
{
    if (!text)
        return seterr(E_BADARG, "usrpz9");
    // The text has the form "12:a(h):34:b(h)", which gives two entries. Everything is parsed into
    // this array first, so a malformed part further on leaves the waiting list untouched.
    pend_ent got[USR_PROCS];
    int ngot = 0;
    const char *p = text;
    while (*p) {
        const char *colon = strchr(p, ':');
        size_t pl = colon ? static_cast<size_t>(colon - p) : 0;
        if (!colon || pl == 0 || pl > 15)
            return seterr(E_BADARG, "usrpz9");
        char num[16];
        memcpy(num, p, pl);
        num[pl] = 0;
        const char *name = colon + 1;
        const char *end = strchr(name, ':');
        size_t nl = end ? static_cast<size_t>(end - name) : strlen(name);
        if (nl == 0)
            return seterr(E_BADARG, "usrpz9");
        // Entries that no longer fit are still checked for their form but not kept.
        if (ngot < USR_PROCS) {
            got[ngot].pid = static_cast<int32_t>(atol(num));
            size_t keep = std::min(nl, static_cast<size_t>(USR_PROCNAME - 1));
            memcpy(got[ngot].name, name, keep);
            got[ngot].name[keep] = 0;
            ngot++;
        }
        p = end ? end + 1 : name + nl;
    }
    for (int i = 0; i < ngot; i++)
        usrpend(got[i].pid, got[i].name);
    return 0;
}

int usrreg(const char *name, int pid)
{
    const usr_reg &r = U.regs[1];
    // Before the session has its slot in registry 1 there is no record to write to, so the entry
    // waits until usrflush.
    if (is_open(r) && r.held && r.recsize == USR_RECSIZE)
        return usrapr(1, pid, name);
    return usrpend(pid, name);
}

// ---- reading records

int getUsrLine(int n, int s, uint8_t *rec)
{
    usr_reg *r = reg_of(n, "getUsrLine");
    if (!r)
        return -E_BADARG;
    // Slot 0 stands for this process's own slot. When none is held it stays 0 and is refused just
    // below. The buffer must hold a full record of the registry.
    if (s == 0)
        s = held_slot(*r);
    if (s < 1 || s >= r->total)
        return seterr(E_BADARG, "getUsrLine");
    return rd(*r, rec_off(*r, s), rec, r->recsize);
}

int gtProLine(const uint8_t *rec, int i, int32_t *pid, char *name)
{
    const usr_fld *f = field_of(UF_PROCS);
    // The count byte comes from the file and could be as high as 255, so it is capped to keep the
    // entry inside the record.
    int count = f->offset < 0 ? 0 : std::min<int>(rec[f->offset], USR_PROCS);
    if (i < 1 || i > count)
        return seterr(E_BADARG, "gtProLine");
    const uint8_t *e = rec + f->offset + 1 + (i - 1) * PROC_ENTRY;
    if (pid)
        *pid = static_cast<int32_t>(get_be(e, 4));
    if (name)
        copy_cut(name, reinterpret_cast<const char *>(e + 4), USR_PROCNAME - 1);
    return 0;
}

int gtpown(int n, const uint8_t *rec, char *owner, char *time)
{
    owner[0] = 0;
    time[0] = 0;
    if (n < 1 || n > USR_REGS || !is_open(U.regs[n]))
        return seterr(E_BADARG, "gtpown");
    const usr_fld *f = field_of(UF_PROCS);
    int count = f->offset < 0 ? 0 : std::min<int>(rec[f->offset], USR_PROCS);
    int32_t pid;
    char name[USR_PROCNAME];
    int from = 1;
    for (int i = 1; i <= count; i++) {
        gtProLine(rec, i, &pid, name);
        // The owner is taken from the first entry of this program if ps still lists it. If not,
        // the search goes on behind that entry for the second program name; without such an entry
        // the second search starts at the beginning.
        if (prog_is(name, "korval")) {
            int r = ps_owner(pid, owner, time);
            if (r != 0)
                return r < 0 ? r : 0;
            from = i + 1;
            break;
        }
    }
    for (int i = from; i <= count; i++) {
        gtProLine(rec, i, &pid, name);
        if (prog_is(name, "qsvfsq")) {
            int r = ps_owner(pid, owner, time);
            if (r != 0)
                return r < 0 ? r : 0;
        }
    }
    return seterr(E_BADARG, "gtpown");
}

int gtilin(int n, const uint8_t *rec, int bit, int32_t *number, char *text, char *aux)
{
    // The outputs are cleared first, so they hold 0 and empty strings on an error. text and aux
    // need 256 bytes each.
    if (number)
        *number = 0;
    text[0] = 0;
    if (aux)
        aux[0] = 0;
    if (n < 1 || n > USR_REGS || !is_open(U.regs[n]))
        return seterr(E_BADARG, "gtilin");
    const usr_fld *f = field_of(bit);
    if (!f)
        return seterr(E_BADARG, "gtilin");
    char other[256];
    switch (bit) {
    case UF_KIND: {
        // The kind is this process's own setting; it is not read from rec.
        int k = U.cur_kind % 8;
        if (number)
            *number = k;
        snprintf(text, 256, "%d", k);
        return 0;
    }
    // Owner and time come from the same ps call, so asking for one also delivers the other through
    // aux.
    case UF_OWNER: return gtpown(n, rec, text, aux ? aux : other);
    case UF_TIME: return gtpown(n, rec, aux ? aux : other, text);
    default: break;
    }
    if (f->offset < 0 || f->offset + f->size > USR_RECSIZE)
        return seterr(E_BADARG, "gtilin");
    const uint8_t *p = rec + f->offset;
    if (f->type == 'n') {
        uint32_t v = get_be(p, f->size);
        // Two-byte numbers are sign-extended: a stored FFFF reads as -1, not 65535.
        int32_t num = f->size == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
        if (number)
            *number = num;
        snprintf(text, 256, "%d", static_cast<int>(num));
    } else if (f->type == 'c') {
        // L counts the terminator and is bounded by the field.
        int L = std::min<int>(p[0], f->size - 1);
        // The length byte comes from the file, so it is bounded before use: in a 17-byte field L
        // is at most 16, and at most 15 characters are read after it.
        int tl =
            L > 0
                ? static_cast<int>(strnlen(reinterpret_cast<const char *>(p + 1), static_cast<size_t>(L - 1)))
                : 0;
        memcpy(text, p + 1, static_cast<size_t>(tl));
        text[tl] = 0;
    } else {
        int c = std::min<int>(p[0], USR_PROCS);
        if (number)
            *number = c;
        snprintf(text, 256, "%d", c);
    }
    return 0;
}

// ---- processes

int killpid(int pid, int sig)
{
    // 0 and -1 would signal a process group or every process of the user.
    if (pid <= 0)
        return seterr(E_BADARG, "killpid");
    // Signal 0 is turned into SIGHUP, so this call cannot be used to probe a process; pidalive
    // does that.
    if (kill(pid, sig == 0 ? SIGHUP : sig) < 0) {
        char name[16];
        snprintf(name, sizeof name, "%d", pid);
        return seterr(-syserr(errno), name);
    }
    return 0;
}

// Signal 0 delivers nothing and just checks the process. Only ESRCH means that it is gone; a
// refusal for lack of permission still proves that it exists.
int pidalive(int pid) { return kill(pid, 0) < 0 && errno == ESRCH ? 0 : 1; }

int pswalk(ps_cb callback, void *arg)
{
    if (!callback)
        return seterr(E_BADARG, "pswalk");
    FILE *f = popen("ps -e", "re");
    if (!f)
        return seterr_errno("ps -e");
    char line[1024];
    int result = 0;
    bool heading = true;
    bool partial = false; // inside a line longer than the buffer
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        // The state of the previous piece decides whether this one starts a line. The rest of an
        // overlong line is skipped and never parsed as a row of its own.
        bool cont = partial;
        partial = !whole;
        if (cont)
            continue;
        if (heading) {
            heading = false;
            continue;
        }
        if (whole)
            line[len - 1] = 0;
        // Columns: pid, terminal, time, then the command to the end.
        char *p = line;
        char *cols[3];
        int k = 0;
        for (; k < 3; k++) {
            while (*p == ' ' || *p == '\t')
                p++;
            if (!*p)
                break;
            cols[k] = p;
            while (*p && *p != ' ' && *p != '\t')
                p++;
        }
        // Rows with fewer than three columns are passed over without calling back.
        if (k < 3)
            continue;
        while (*p == ' ' || *p == '\t')
            p++;
        // The columns are not cut apart in the buffer; atoi stops at the blank after the number. p
        // now points at the command, which lasts only for the duration of the callback.
        int pid = atoi(cols[0]);
        // A nonzero result ends the walk and becomes the return value. The rest of the output is
        // still read away before pclose.
        result = callback(pid, p, arg);
        if (result != 0)
            break;
    }
    while (fgets(line, sizeof line, f)) {
    }
    pclose(f);
    return result;
}

// ---- listing

int usrfilt(int bit, const char *text, int length)
{
    if (U.nfilt >= USR_FILTERS)
        return 0;
    if (!pool_alive(U.filt_pool)) {
        U.filt_pool = kvg_newpool(nullptr, nullptr);
        if (U.filt_pool == 0)
            return -errlast();
    }
    const char *t = text ? text : "";
    // A negative length means that the text runs to its zero. At most 255 characters are kept,
    // which matches the values getEnreg compares them with.
    size_t n = length < 0 ? strnlen(t, 255) : strnlen(t, static_cast<size_t>(std::min(length, 255)));
    char *copy = static_cast<char *>(kvg_malloc(U.filt_pool, n + 1));
    if (!copy) {
        U.filt_pool = 0; // a failed allocation frees the pool
        U.nfilt = 0;
        return -errlast();
    }
    memcpy(copy, t, n);
    copy[n] = 0;
    U.filters[U.nfilt].bit = bit;
    U.filters[U.nfilt].text = copy;
    U.nfilt++;
    return 0;
}

void usrfiltfree()
{
    if (pool_alive(U.filt_pool))
        kvg_free(U.filt_pool);
    U.filt_pool = 0;
    U.nfilt = 0;
}

int usrhead(int bits, int underline, char *out)
{
    int pos = 0;
    out[0] = 0;
    for (const auto &f : usr_field) {
        if (!(bits & f.bit))
            continue;
        int w = col_width(f);
        // The underline uses the same widths and the same put_col as the headings, so both lines
        // break at the same columns.
        if (underline) {
            char dashes[USR_LINE];
            int d = std::min(w, USR_LINE - 1);
            memset(dashes, '-', static_cast<size_t>(d));
            dashes[d] = 0;
            put_col(out, &pos, dashes, w);
        } else {
            char head[256];
            copy_cut(head, getmes_buf(0, 6, f.mes), 255);
            put_col(out, &pos, head, w);
        }
    }
    put_text(out, &pos, "\n");
    return 0;
}

int getEnreg(int n, int s, int bits, char *out)
{
    out[0] = 0;
    usr_reg *r = reg_of(n, "getEnreg");
    if (!r)
        return -E_BADARG;
    bool list = (bits & UF_PROCS) != 0;
    // Repeating a call with the same arguments continues the listing of that slot; changing any
    // argument starts afresh. Without UF_PROCS active is never set, so each call reads the record
    // anew.
    bool first = !(U.en.active && U.en.n == n && U.en.s == s && U.en.bits == bits);
    int pos = 0;
    const usr_fld *lf = field_of(UF_PROCS);
    if (first) {
        // Cleared before anything can fail or be filtered out, so a half-started listing is never
        // continued.
        U.en.active = false;
        int e = getUsrLine(n, s, U.en.rec);
        if (e < 0)
            return e;
        U.en.n = n;
        U.en.s = s;
        U.en.bits = bits;
        U.en.next = 0;
        U.en.procs = lf->offset < 0 ? 0 : std::min<int>(U.en.rec[lf->offset], USR_PROCS);
        if (list && U.en.procs == 0)
            return seterr(E_BADARG, "getEnreg");
        char owner[256] = "", time[256] = "";
        bool pown = false;
        for (const auto &f : usr_field) {
            if (!(bits & f.bit) || f.bit == UF_PROCS)
                continue;
            char val[256];
            if (f.bit == UF_OWNER || f.bit == UF_TIME) {
                // Running ps is costly, so owner and time are fetched once for both columns. An
                // error is shown as text in the column and does not end the line.
                if (!pown) {
                    int v = gtpown(n, U.en.rec, owner, time);
                    if (v < 0) {
                        snprintf(owner, sizeof owner, "Error %d", -v);
                        snprintf(time, sizeof time, "Error %d", -v);
                        clrerr();
                    }
                    pown = true;
                }
                copy_cut(val, f.bit == UF_OWNER ? owner : time, 255);
            } else {
                int v = gtilin(n, U.en.rec, f.bit, nullptr, val, nullptr);
                if (v < 0) {
                    snprintf(val, sizeof val, "Error %d", -v);
                    clrerr();
                }
            }
            for (int i = 0; i < U.nfilt; i++) {
                // The full value is compared, before the column cuts it. All filters on a shown
                // field must match, and a filter on a field missing from bits is not looked at.
                if (U.filters[i].bit == f.bit && strcmp(U.filters[i].text, val) != 0) {
                    out[0] = 0;
                    return 0; // not a session this listing wants
                }
            }
            put_col(out, &pos, val, col_width(f));
        }
        U.en.active = list;
    } else {
        // The end of the list is reported by 0 with an empty line. A session with two processes
        // thus answers 1, 1, 0.
        if (U.en.next >= U.en.procs) {
            U.en.active = false;
            return 0;
        }
        // Later lines repeat no values: blank columns move the process entry under the one on the
        // first line.
        for (const auto &f : usr_field)
            if ((bits & f.bit) && f.bit != UF_PROCS)
                put_col(out, &pos, "", col_width(f));
    }
    if (list) {
        int32_t pid;
        char name[USR_PROCNAME];
        gtProLine(U.en.rec, U.en.next + 1, &pid, name);
        char item[80];
        snprintf(item, sizeof item, "%d:%s", static_cast<int>(pid), name);
        put_text(out, &pos, item);
        U.en.next++;
    }
    put_text(out, &pos, "\n");
    return list ? 1 : 0;
}
