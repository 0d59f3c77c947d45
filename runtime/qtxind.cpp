// Archive index: name records, use counts and record locks.
#include "runtime/qtxind.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <set>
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
// or a free record costs the same whatever the index's size.
//
// The table holds the records as last read, each name's first record and
// the free records.  It is exact as long as the file is unchanged since it
// was read, which the file's status tells: any write gives the file a new
// change time (the kernel stamps a change after the time was last looked at
// with a finer time than the one looked at, so two writes in one clock tick
// still differ).  Before every answer the status is compared: the same
// status means the table answers alone; another one means some process
// wrote, and the records are read again and compared with the table's, so
// that only what changed is taken in (use counts and addresses change
// often, names seldom).  This process's own writes keep the table in step:
// the status is taken just before and just after the write, and the table
// follows only when nothing else changed the file before the write.
//
// On a file system whose times are coarser the table still follows every
// change made the way the writers make them (names given to free records or
// appended: the records past the known end and the free ones are read again
// at every answer when the status has not moved); what it could then miss
// is a named record freed or renamed from outside within one clock tick.
// When the table cannot be used (a read or memory failure) the callers scan
// the file as before, which reports the failure.
struct ind_table {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtim{}, ctim{};
    std::vector<uint8_t> raw;                       // whole records as read
    std::unordered_map<std::string, int64_t> first; // name -> first offset
    std::set<int64_t> frees;                        // free records
};
ind_table tables[LF_MAX];
bool fast = true; // off: every answer scans the file (tests compare the two)

constexpr size_t FREES_CHECK = 16; // free records read again while unchanged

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

bool same_name(const uint8_t *a, const uint8_t *b) { return std::memcmp(a + 2, b + 2, QTX_NAMELEN) == 0; }

void note(ind_table &t, const uint8_t *rec, int64_t off)
{
    if (rec[2] == 0) {
        t.frees.insert(off);
        return;
    }
    auto [it, added] = t.first.try_emplace(rec_name(rec), off);
    if (!added && off < it->second)
        it->second = off;
}

void forget(ind_table &t)
{
    t.valid = false;
    t.raw.clear();
    t.first.clear();
    t.frees.clear();
}

bool same_status(const ind_table &t, const struct stat &st)
{
    return t.valid && t.dev == st.st_dev && t.ino == st.st_ino && t.size == st.st_size &&
           t.mtim.tv_sec == st.st_mtim.tv_sec && t.mtim.tv_nsec == st.st_mtim.tv_nsec &&
           t.ctim.tv_sec == st.st_ctim.tv_sec && t.ctim.tv_nsec == st.st_ctim.tv_nsec;
}

void take_status(ind_table &t, const struct stat &st)
{
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    t.size = st.st_size;
    t.mtim = st.st_mtim;
    t.ctim = st.st_ctim;
}

// Builds the name and free tables from t.raw.
void index_raw(ind_table &t)
{
    t.first.clear();
    t.frees.clear();
    for (size_t at = 0; at + IND_RECLEN <= t.raw.size(); at += IND_RECLEN)
        note(t, t.raw.data() + at, static_cast<int64_t>(at));
}

// Takes in the records now read (now): a record that left the free ones
// gets its name noted; a named record that lost or changed its name, or a
// shorter file, rebuilds the tables.  Records past the known ones are new.
void take_in(ind_table &t, std::vector<uint8_t> &now)
{
    bool rebuild = now.size() < t.raw.size();
    size_t common = std::min(now.size(), t.raw.size());
    for (size_t at = 0; at < common && !rebuild; at += IND_RECLEN) {
        const uint8_t *was = t.raw.data() + at, *is = now.data() + at;
        if (same_name(was, is))
            continue;
        if (was[2] != 0)
            rebuild = true;
        else {
            t.frees.erase(static_cast<int64_t>(at));
            note(t, is, static_cast<int64_t>(at));
        }
    }
    t.raw.swap(now);
    if (rebuild) {
        index_raw(t);
        return;
    }
    for (size_t at = common; at < t.raw.size(); at += IND_RECLEN)
        note(t, t.raw.data() + at, static_cast<int64_t>(at));
}

// The table of handle h brought up to the file's present content, or null.
ind_table *table_of(int h)
{
    int fd = lf_fileno(h);
    if (fd < 0 || h >= LF_MAX)
        return nullptr;
    ind_table &t = tables[h];
    struct stat st;
    if (fstat(fd, &st) != 0) {
        forget(t);
        return nullptr;
    }
    try {
        if (t.valid && (t.dev != st.st_dev || t.ino != st.st_ino))
            forget(t); // another file under the handle
        if (same_status(t, st)) {
            // Unchanged, unless the times are coarse: the first free
            // records are what the writers name next.
            size_t checked = 0;
            for (int64_t off : t.frees) {
                uint8_t rec[IND_RECLEN];
                if (checked++ == FREES_CHECK)
                    break;
                if (!read_at(fd, off, rec, IND_RECLEN) || rec[2] != 0) {
                    t.valid = false;
                    return table_of(h);
                }
            }
            return &t;
        }
        std::vector<uint8_t> now(static_cast<size_t>(st.st_size / IND_RECLEN) * IND_RECLEN);
        if (!now.empty() && !read_at(fd, 0, now.data(), now.size())) {
            forget(t);
            return nullptr;
        }
        if (t.valid)
            take_in(t, now);
        else {
            t.raw.swap(now);
            index_raw(t);
        }
        take_status(t, st);
        t.valid = true;
    } catch (const std::bad_alloc &) {
        forget(t);
        return nullptr;
    }
    return &t;
}

// Offset of the first record named key (non-empty, at most 12 bytes), -1
// when there is none, or -2 when the table cannot answer; *rec gets the
// record, read again to confirm it.
int64_t table_lookup(int h, const std::string &key, uint8_t rec[IND_RECLEN])
{
    if (!fast)
        return -2;
    for (int pass = 0; pass < 2; pass++) {
        ind_table *t = table_of(h);
        if (!t)
            return -2;
        auto it = t->first.find(key);
        if (it == t->first.end())
            return -1;
        if (read_at(lf_fileno(h), it->second, rec, IND_RECLEN) && rec[2] != 0 && rec_name(rec) == key)
            return it->second;
        t->valid = false; // changed under an unchanged status: read it all
    }
    return -2;
}

// The first free record's offset, -1 when there is none, or -2 when the
// table cannot answer.
int64_t table_free(int h)
{
    if (!fast)
        return -2;
    for (int pass = 0; pass < 2; pass++) {
        ind_table *t = table_of(h);
        if (!t)
            return -2;
        if (t->frees.empty())
            return -1;
        int64_t off = *t->frees.begin();
        uint8_t rec[IND_RECLEN];
        if (read_at(lf_fileno(h), off, rec, IND_RECLEN) && rec[2] == 0)
            return off;
        t->valid = false;
    }
    return -2;
}

// Writes n bytes at off through the file table; the index table follows
// when the file was as it knows it just before.
int write_at(int h, int64_t off, const void *data, int n)
{
    int fd = lf_fileno(h);
    ind_table *t = fd >= 0 && h < LF_MAX && tables[h].valid ? &tables[h] : nullptr;
    struct stat st;
    if (t && (fstat(fd, &st) != 0 || !same_status(*t, st)))
        t = nullptr;
    int r = lf_pwrite(h, off, data, n);
    if (!t)
        return r;
    int64_t end = off + n;
    if (r < 0 || fstat(fd, &st) != 0 || st.st_size != std::max<int64_t>(t->size, end)) {
        t->valid = false; // read again at the next answer
        return r;
    }
    try {
        // The records written, in place: a name given to a free record is
        // noted, any other change of a name rebuilds the tables.
        size_t from = static_cast<size_t>(off) / IND_RECLEN * IND_RECLEN;
        size_t known = t->raw.size();
        if (from > known) { // past a gap: read it all
            t->valid = false;
            return r;
        }
        size_t whole = static_cast<size_t>(st.st_size / IND_RECLEN) * IND_RECLEN;
        t->raw.resize(whole, 0);
        bool rebuild = false;
        for (size_t at = from; at < whole && at < static_cast<size_t>(end); at += IND_RECLEN) {
            uint8_t was[IND_RECLEN];
            std::memcpy(was, t->raw.data() + at, IND_RECLEN);
            size_t lo = std::max<size_t>(at, static_cast<size_t>(off));
            size_t hi = std::min<size_t>(at + IND_RECLEN, static_cast<size_t>(end));
            std::memcpy(t->raw.data() + lo, static_cast<const uint8_t *>(data) + (lo - static_cast<size_t>(off)),
                        hi - lo);
            const uint8_t *is = t->raw.data() + at;
            if (at >= known) {
                note(*t, is, static_cast<int64_t>(at));
            } else if (!same_name(was, is)) {
                if (was[2] != 0)
                    rebuild = true;
                else {
                    t->frees.erase(static_cast<int64_t>(at));
                    note(*t, is, static_cast<int64_t>(at));
                }
            }
        }
        if (rebuild)
            index_raw(*t);
        take_status(*t, st);
    } catch (const std::bad_alloc &) {
        forget(*t);
    }
    return r;
}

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

void ind_setfast(bool on) { fast = on; }

namespace {

// Offset of the first record named name and its address in *addr, -1 when
// there is none, or an error.
int64_t locate(int h, const char *name, uint32_t *addr)
{
    if (!name || !name[0])
        return -1;
    uint8_t rec[IND_RECLEN];
    int64_t off = table_lookup(h, std::string(name, strnlen(name, QTX_NAMELEN)), rec);
    if (off >= 0) {
        *addr = be_get32(rec + 14);
        return off;
    }
    if (off == -1)
        return -1;
    off = scan(h, [&](const uint8_t *r) { return r[2] != 0 && name_eq(r, name); });
    if (off < 0)
        return off;
    int r = ind_getrec(h, off, nullptr, addr);
    return r < 0 ? r : off;
}

} // namespace

int64_t ind_lookup(int h, const char *name)
{
    uint32_t a = 0;
    return locate(h, name, &a);
}

int64_t ind_find(int h, const char *name)
{
    uint32_t a = 0;
    int64_t off = locate(h, name, &a);
    if (off < -1)
        return off;
    return off < 0 ? 0 : a;
}

int64_t ind_pos(int h, const char *name, int slot)
{
    uint32_t a = 0;
    int64_t off = locate(h, name, &a);
    if (off < -1)
        return off;
    if (off < 0)
        return seterr(E_NOINDEX, name);
    if (slot >= 1 && slot < QTX_SLOTS) {
        qtx_tab[slot].hda = a;
        qtx_tab[slot].recoff = static_cast<int32_t>(off);
    }
    return off;
}

int64_t ind_free(int h)
{
    int64_t off = table_free(h);
    if (off == -2)
        off = scan(h, [](const uint8_t *rec) { return rec[2] == 0; });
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

namespace {

// Adds delta (+1 or -1) to the record's use count as ind_useinc and
// ind_usedec do, under the record's lock, and gives the record as it stood
// (name and address; an empty name past the end).
int count_locked(int h, int64_t off, int delta, char *name, uint32_t *addr)
{
    int r = lock_wait(h, off);
    if (r < 0)
        return r;
    uint8_t rec[IND_RECLEN] = {};
    int got = lf_pread(h, off, rec, IND_RECLEN);
    r = got;
    if (got >= 0) {
        int u = got < 2 ? 0 : static_cast<int>(be_get16(rec));
        if (delta > 0 && u < 0xFFFF)
            r = set_use(h, off, u + 1);
        else if (delta < 0 && u > 0)
            r = set_use(h, off, u - 1);
    }
    int un = ind_lock(h, off, 0);
    if (r < 0)
        return r;
    if (un < 0)
        return un;
    if (got < IND_RECLEN)
        std::memset(rec, 0, sizeof rec);
    if (name) {
        std::memcpy(name, rec + 2, QTX_NAMELEN);
        name[QTX_NAMELEN] = 0;
    }
    if (addr)
        *addr = be_get32(rec + 14);
    return 1;
}

} // namespace

int ind_hold(int h, int64_t off) { return count_locked(h, off, +1, nullptr, nullptr); }

int ind_release(int h, int64_t off) { return count_locked(h, off, -1, nullptr, nullptr); }

int ind_holdrec(int h, int64_t off, char *name, uint32_t *addr) { return count_locked(h, off, +1, name, addr); }

int ind_releaserec(int h, int64_t off, uint32_t *addr) { return count_locked(h, off, -1, nullptr, addr); }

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
