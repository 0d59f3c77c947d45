// Archive index: name records, use counts and record locks.
#include "runtime/qtxind.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/lf.h"
#include "runtime/qtx.h"

namespace {

void poll_wait() { sleep(1); }

// Other processes write the index: every read and write is positional,
// so nothing is served from a stream's read-ahead.
int64_t file_size(int h) { return lf_size(h); }

bool name_eq(const uint8_t *rec, const char *name)
{
    // Most records differ in their first two bytes: decided without a call.
    if (rec[2] != static_cast<uint8_t>(name[0]) || (name[0] && rec[3] != static_cast<uint8_t>(name[1])))
        return false;
    return std::strncmp(reinterpret_cast<const char *>(rec + 2), name, QTX_NAMELEN) == 0;
}

// Scans the index's whole records in file order (227 to a block of 4086
// bytes, so blocks hold them end to end), reading large pieces straight
// from the descriptor; fn(record) returns true to stop.  Returns the offset
// where it stopped, -1 when it did not, or an error (< -1).
template <class F> int64_t scan(int h, F fn)
{
    int r = lf_flush(h);
    if (r < 0)
        return r;
    int fd = lf_fileno(h);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return seterr_errno("qtx.ind");
    int64_t recs = static_cast<int64_t>(st.st_size) / IND_RECLEN;
    constexpr int64_t PIECE = 64 * IND_PERBLK; // records per read
    static thread_local std::vector<uint8_t> buf;
    for (int64_t first = 0; first < recs; first += PIECE) {
        int64_t n = std::min(PIECE, recs - first);
        buf.resize(static_cast<size_t>(n) * IND_RECLEN);
        ssize_t got;
        do
            got = pread(fd, buf.data(), buf.size(), first * IND_RECLEN);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return seterr_errno("qtx.ind");
        n = std::min<int64_t>(n, got / IND_RECLEN); // the file was cut meanwhile
        for (int64_t i = 0; i < n; i++)
            if (fn(buf.data() + i * IND_RECLEN))
                return (first + i) * IND_RECLEN;
        if (got < static_cast<ssize_t>(buf.size()))
            break;
    }
    return -1;
}

// What this process knows of each open index file, so that finding a name
// does not read the whole file every time.  Any process may free a record
// or give a free one a name, so the table only speeds up names it holds:
// before every answer it catches up with the file (the records appended
// since, the records that were free) and reads the record it names to
// confirm it; a name it does not hold, or anything unexpected (another file
// under the handle, a shorter file, a named record that no longer holds its
// name), makes it read the whole file afresh.  When the table cannot be used (a read or memory failure) the
// callers scan the file as before, which reports the failure.
struct ind_table {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t known = 0;                              // whole records read
    std::unordered_map<std::string, int64_t> first; // name -> first offset
    std::vector<int64_t> frees;                     // free records, ascending
};
ind_table tables[LF_MAX];

constexpr size_t FREES_REREAD = 16; // more free records than this: read all

// Reads n bytes at off; false unless all of them came.
bool read_at(int fd, int64_t off, uint8_t *buf, size_t n)
{
    while (n > 0) {
        ssize_t r = pread(fd, buf, n, off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        buf += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return true;
}

std::string rec_name(const uint8_t *rec)
{
    const char *p = reinterpret_cast<const char *>(rec + 2);
    return std::string(p, strnlen(p, QTX_NAMELEN));
}

void note(ind_table &t, const uint8_t *rec, int64_t off)
{
    if (rec[2] == 0) {
        t.frees.push_back(off);
        return;
    }
    auto [it, added] = t.first.try_emplace(rec_name(rec), off);
    if (!added && off < it->second)
        it->second = off;
}

// Reads the records [t.known, recs) into the table.
bool read_tail(ind_table &t, int fd, int64_t recs)
{
    if (recs <= t.known)
        return true;
    size_t n = static_cast<size_t>(recs - t.known) * IND_RECLEN;
    std::vector<uint8_t> buf(n);
    if (!read_at(fd, t.known * IND_RECLEN, buf.data(), n))
        return false;
    for (int64_t i = t.known; i < recs; i++)
        note(t, buf.data() + (i - t.known) * IND_RECLEN, i * IND_RECLEN);
    t.known = recs;
    return true;
}

void forget(ind_table &t)
{
    t.valid = false;
    t.known = 0;
    t.first.clear();
    t.frees.clear();
}

// The table of handle h brought up to the file's present content, or null.
ind_table *table_of(int h, bool afresh = false)
{
    int fd = lf_fileno(h);
    if (fd < 0)
        return nullptr;
    ind_table &t = tables[h];
    struct stat st;
    if (fstat(fd, &st) != 0) {
        forget(t);
        return nullptr;
    }
    int64_t recs = static_cast<int64_t>(st.st_size) / IND_RECLEN;
    try {
        if (afresh || !t.valid || t.dev != st.st_dev || t.ino != st.st_ino || recs < t.known ||
            t.frees.size() > FREES_REREAD) {
            forget(t);
            t.dev = st.st_dev;
            t.ino = st.st_ino;
            t.valid = true;
        } else if (!t.frees.empty()) {
            std::vector<int64_t> still;
            for (int64_t off : t.frees) {
                uint8_t rec[IND_RECLEN];
                if (!read_at(fd, off, rec, IND_RECLEN)) {
                    forget(t);
                    return nullptr;
                }
                if (rec[2] == 0)
                    still.push_back(off);
                else
                    note(t, rec, off);
            }
            t.frees.swap(still);
        }
        if (!read_tail(t, fd, recs)) {
            forget(t);
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        forget(t);
        return nullptr;
    }
    return &t;
}

// Offset of the first record named key (non-empty, at most 12 bytes), -1
// when there is none, or -2 when the table cannot answer.
int64_t table_lookup(int h, const std::string &key)
{
    for (int pass = 0; pass < 2; pass++) {
        ind_table *t = table_of(h, pass > 0);
        if (!t)
            return -2;
        auto it = t->first.find(key);
        if (it == t->first.end())
            return -2; // perhaps in a record freed and named since: the file says
        if (pass > 0)
            return it->second; // just read from the file
        uint8_t rec[IND_RECLEN];
        if (read_at(lf_fileno(h), it->second, rec, IND_RECLEN) && rec[2] != 0 && rec_name(rec) == key)
            return it->second;
    }
    return -2;
}

int write_at(int h, int64_t off, const void *data, int n) { return lf_pwrite(h, off, data, n); }

} // namespace

int qtx_opind(const char *base, const char *folder, int slot)
{
    if (slot < 1 || slot >= QTX_SLOTS)
        return seterr(E_BADARG, "qtx_opind");
    qtx_slot &s = qtx_tab[slot];
    int r = path_make(&s.ipath, "", base, "ind", folder, nullptr, nullptr);
    if (r < 0)
        return r;
    s.mode = 0;
    int h = lf_fopen(s.ipath.text, "r+");
    if (h < 0 && err_get().sys_errno == ENOENT) {
        // Created exclusively, so that two first openers cannot truncate
        // each other's records.
        clrerr();
        h = lf_open(s.ipath.text, O_RDWR | O_CREAT | O_EXCL, 0666);
        if (h >= 0) {
            s.mode = 1;
        } else if (err_get().sys_errno == EEXIST) {
            clrerr();
            h = lf_fopen(s.ipath.text, "r+");
        }
    }
    if (h < 0)
        return h;
    s.ind = h;
    std::snprintf(s.ifold, sizeof s.ifold, "%s", folder ? folder : "");
    return h;
}

int ind_getrec(int h, int64_t off, char *name, uint32_t *addr)
{
    uint8_t rec[IND_RECLEN] = {};
    int r = lf_pread(h, off, rec, IND_RECLEN);
    if (r < 0)
        return r;
    if (r < IND_RECLEN) {
        if (name)
            name[0] = 0;
        if (addr)
            *addr = 0;
        return 0;
    }
    if (name) {
        std::memcpy(name, rec + 2, QTX_NAMELEN);
        name[QTX_NAMELEN] = 0;
    }
    if (addr)
        *addr = be_get32(rec + 14);
    return 1;
}

int64_t ind_lookup(int h, const char *name)
{
    if (!name || !name[0])
        return -1;
    int64_t off = table_lookup(h, std::string(name, strnlen(name, QTX_NAMELEN)));
    if (off >= -1)
        return off;
    return scan(h, [&](const uint8_t *rec) { return rec[2] != 0 && name_eq(rec, name); });
}

int64_t ind_find(int h, const char *name)
{
    int64_t off = ind_lookup(h, name);
    if (off < -1)
        return off;
    if (off < 0)
        return 0;
    uint32_t a = 0;
    int r = ind_getrec(h, off, nullptr, &a);
    return r < 0 ? r : a;
}

int64_t ind_pos(int h, const char *name, int slot)
{
    int64_t off = ind_lookup(h, name);
    if (off < -1)
        return off;
    if (off < 0)
        return seterr(E_NOINDEX, name);
    uint32_t a = 0;
    int r = ind_getrec(h, off, nullptr, &a);
    if (r < 0)
        return r;
    if (slot >= 1 && slot < QTX_SLOTS) {
        qtx_tab[slot].hda = a;
        qtx_tab[slot].recoff = static_cast<int32_t>(off);
    }
    return off;
}

int64_t ind_free(int h)
{
    // Any process may free a named record at any time, which the table of
    // names does not see: the file itself is read.
    int64_t off = scan(h, [](const uint8_t *rec) { return rec[2] == 0; });
    if (off < -1)
        return off;
    return off < 0 ? 0 : off;
}

int64_t ind_count(int h)
{
    int64_t size = file_size(h);
    return size < 0 ? size : size / IND_RECLEN;
}

int ind_put(int slot, uint32_t addr)
{
    if (slot < 1 || slot >= QTX_SLOTS || qtx_tab[slot].ind == 0)
        return seterr(E_BADARG, "ind_put");
    qtx_slot &s = qtx_tab[slot];
    uint8_t rec[IND_RECLEN] = {};
    std::strncpy(reinterpret_cast<char *>(rec + 2), s.name, QTX_NAMELEN);
    be_put32(rec + 14, addr);
    int64_t off = s.freerec;
    if (off == 0) {
        int64_t size = file_size(s.ind);
        if (size < 0)
            return static_cast<int>(size);
        off = size / IND_RECLEN * IND_RECLEN; // over a cut last record
    }
    int r = write_at(s.ind, off, rec, IND_RECLEN);
    if (r < 0)
        return r;
    s.recoff = static_cast<int32_t>(off);
    if (s.freerec != 0) {
        int64_t f = ind_free(s.ind);
        if (f < 0)
            return static_cast<int>(f);
        s.freerec = static_cast<int32_t>(f);
    }
    return 1;
}

int ind_sethda(int h, int64_t off, uint32_t addr)
{
    uint8_t b[4];
    be_put32(b, addr);
    int r = write_at(h, off + 14, b, 4);
    return r < 0 ? r : 1;
}

int ind_getuse(int h, int64_t off)
{
    uint8_t b[2] = {};
    int r = lf_pread(h, off, b, 2);
    if (r < 0)
        return r;
    if (r < 2)
        return 0;
    return be_get16(b);
}

static int set_use(int h, int64_t off, int v)
{
    uint8_t b[2];
    be_put16(b, static_cast<unsigned>(v));
    return write_at(h, off, b, 2);
}

int ind_useinc(int h, int64_t off)
{
    int u = ind_getuse(h, off);
    if (u < 0)
        return u;
    if (u < 0xFFFF)
        u++;
    int r = set_use(h, off, u);
    return r < 0 ? r : u;
}

int ind_usedec(int h, int64_t off)
{
    int u = ind_getuse(h, off);
    if (u <= 0)
        return u;
    u--;
    int r = set_use(h, off, u);
    return r < 0 ? r : u;
}

int ind_lock(int h, int64_t off, int mode)
{
    if (mode != 0 && mode != 2 && mode != 3)
        return -1;
    // A failure other than "held by another process" is named by the file.
    return lf_plock(h, mode, off, IND_RECLEN);
}

// Takes the record's lock, retrying once per second while another process
// holds it (a lock dies with its process, so the wait is bounded).
static int lock_wait(int h, int64_t off)
{
    for (;;) {
        int r = ind_lock(h, off, 2);
        if (r != 0)
            return r;
        poll_wait();
    }
}

int ind_hold(int h, int64_t off)
{
    int r = lock_wait(h, off);
    if (r < 0)
        return r;
    r = ind_useinc(h, off);
    int u = ind_lock(h, off, 0);
    if (r < 0)
        return r;
    return u < 0 ? u : 1;
}

int ind_release(int h, int64_t off)
{
    int r = lock_wait(h, off);
    if (r < 0)
        return r;
    r = ind_usedec(h, off);
    int u = ind_lock(h, off, 0);
    if (r < 0)
        return r;
    return u < 0 ? u : 1;
}

int ind_tryswitch(int h, int64_t off, uint32_t addr, uint32_t *old, bool clear)
{
    int u = ind_getuse(h, off);
    if (u < 0)
        return u;
    if (u > 0 && !clear)
        return 0;
    uint32_t cur = 0;
    int r = u > 0 ? set_use(h, off, 0) : 0; // holders gone: clear their count
    if (r >= 0)
        r = ind_getrec(h, off, nullptr, &cur);
    if (r >= 0)
        r = ind_sethda(h, off, addr);
    if (r < 0)
        return r;
    if (old)
        *old = cur;
    return 1;
}

int ind_switch(int h, int64_t off, uint32_t addr, uint32_t *old)
{
    for (int waited = 0;; waited++) {
        int r = lock_wait(h, off);
        if (r < 0)
            return r;
        r = ind_tryswitch(h, off, addr, old, waited >= IND_HOLDMAX_S);
        int un = ind_lock(h, off, 0);
        if (r < 0)
            return r;
        if (un < 0)
            return un;
        if (r > 0)
            return 1;
        poll_wait();
    }
}

int ind_list(int h, pool_hdl pool, char **names, const char *excluded)
{
    int64_t count = ind_count(h);
    if (count < 0)
        return static_cast<int>(count);
    char *store = static_cast<char *>(kvg_malloc(pool, static_cast<size_t>(count + 1) * (QTX_NAMELEN + 1)));
    if (!store)
        return -errlast();
    int n = 0;
    int64_t r = scan(h, [&](const uint8_t *rec) {
        if (rec[2] == 0 || n >= count)
            return false;
        char nm[QTX_NAMELEN + 1];
        std::memcpy(nm, rec + 2, QTX_NAMELEN);
        nm[QTX_NAMELEN] = 0;
        if (excluded && std::strcmp(nm, excluded) == 0)
            return false;
        char *dst = store + static_cast<size_t>(n) * (QTX_NAMELEN + 1);
        std::memcpy(dst, nm, QTX_NAMELEN + 1);
        names[n++] = dst;
        return false;
    });
    if (r < -1)
        return static_cast<int>(r);
    std::sort(names, names + n, [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    char *empty = store + static_cast<size_t>(count) * (QTX_NAMELEN + 1);
    empty[0] = 0;
    names[n] = empty;
    return n;
}
