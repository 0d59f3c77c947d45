// Archive container: slots, the data file, its space allocator, the header
// chain, loading, writing and deleting archived objects.
#include "runtime/qtx.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <new>
#include <set>
#include <vector>

#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/lf.h"
#include "runtime/line.h"
#include "runtime/qtxind.h"
#include "runtime/qtxtree.h"

qtx_slot qtx_tab[QTX_SLOTS];

namespace {

constexpr uint32_t BLK = 256;
constexpr uint32_t FIRST_ADDR = QTX_FIRSTBLK + 4; // lowest content address

// Allocator state of the data file being written.
struct {
    int h;
    uint32_t low;  // lowest valid block offset
    uint32_t head; // free-chain head
    uint32_t end;  // file size; the end marker is the last word
    bool fresh;    // set up without the free chain
} mem;

FILE *trace;
bool whole_writes = true; // see arch_gct; tests also run the block-by-block path

void tr(const char *fmt, unsigned v)
{
    if (trace) {
        std::fprintf(trace, "%d | ", static_cast<int>(getpid()));
        std::fprintf(trace, fmt, v);
        std::fflush(trace);
    }
}

const char *data_name(int h)
{
    for (int s = 1; s < QTX_SLOTS; s++)
        if (qtx_tab[s].ind != 0 && qtx_tab[s].data == h)
            return qtx_tab[s].dpath.text;
    return "archive.qtx";
}

qtx_slot *slot_of(int slot, const char *name)
{
    if (slot < 1 || slot >= QTX_SLOTS || qtx_tab[slot].ind == 0 || qtx_tab[slot].data == 0) {
        seterr(E_BADARG, name);
        return nullptr;
    }
    return &qtx_tab[slot];
}

// Reads n bytes at off in one positional read; returns the count read
// (short at the end) or an error.  Other processes write the file: nothing
// is served from a read-ahead.
int rd_at(int h, uint32_t off, void *buf, int n) { return lf_pread(h, off, buf, n); }

int rd32(int h, uint32_t off, uint32_t *v)
{
    uint8_t b[4];
    int r = rd_at(h, off, b, 4);
    if (r < 0)
        return r;
    if (r < 4)
        return seterr(E_FORMAT, data_name(h));
    *v = be_get32(b);
    return 0;
}

// The block layout of the data file being written, as far as it has been
// walked: every block start below front, found by walking from the first
// block through the block words, and front, the start (or the end marker)
// where the walk goes on.  Checking that a free-chain entry starts a block
// then costs a look-up instead of a walk through the file.  The layout is
// kept while the file's status (size and change times) is the one this
// process last saw: any write by another process gives the file a new
// change time, and the layout is then walked afresh.  This process's own
// writes keep it in step (wr_at): a write over the word of a known block
// walks again from that block until the walk meets a known block whose word
// the write left alone.
struct layout {
    bool valid = false;
    int h = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtim{}, ctim{};
    std::set<uint32_t> starts; // block starts below front
    uint32_t front = QTX_FIRSTBLK;
} lay;
bool layout_kept = true; // off: every check walks from the first block

bool lay_same(const struct stat &st)
{
    return lay.dev == st.st_dev && lay.ino == st.st_ino && lay.size == st.st_size &&
           lay.mtim.tv_sec == st.st_mtim.tv_sec && lay.mtim.tv_nsec == st.st_mtim.tv_nsec &&
           lay.ctim.tv_sec == st.st_ctim.tv_sec && lay.ctim.tv_nsec == st.st_ctim.tv_nsec;
}

void lay_take(const struct stat &st)
{
    lay.dev = st.st_dev;
    lay.ino = st.st_ino;
    lay.size = st.st_size;
    lay.mtim = st.st_mtim;
    lay.ctim = st.st_ctim;
}

void lay_forget()
{
    lay.valid = false;
    lay.starts.clear();
    lay.front = QTX_FIRSTBLK;
}

bool stat_of(int h, struct stat *st)
{
    int fd = lf_fileno(h);
    return fd >= 0 && fstat(fd, st) == 0;
}

void lay_follow(int h, uint32_t off, uint32_t n, int64_t fsize);

// Every write of the data file goes through here, each as one system call
// at its offset, in the order the callers give: a process killed between
// two writes leaves the file as if it had stopped after the first.  The
// callers order their writes so that the file's layout is sound after each
// of them.  KVLQTXKILL=n (tests) makes the process kill itself at its n-th
// write, before writing.
long kill_at = -1, writes;

int wr_at(int h, uint32_t off, const void *data, int n)
{
    if (kill_at < 0) {
        const char *e = std::getenv("KVLQTXKILL");
        kill_at = e ? std::atol(e) : 0;
    }
    if (kill_at > 0 && ++writes >= kill_at)
        raise(SIGKILL);
    bool follow = lay.valid && lay.h == h;
    struct stat st;
    if (follow && (!stat_of(h, &st) || !lay_same(st))) {
        lay_forget(); // another process wrote: walked afresh when needed
        follow = false;
    }
    int r = lf_pwrite(h, off, data, n);
    if (!follow)
        return r;
    if (r < 0 || !stat_of(h, &st)) {
        lay_forget();
        return r;
    }
    try {
        lay_follow(h, off, static_cast<uint32_t>(n), static_cast<int64_t>(st.st_size));
    } catch (const std::bad_alloc &) {
        lay_forget();
    }
    if (lay.valid)
        lay_take(st);
    return r;
}

int wr32(int h, uint32_t off, uint32_t v)
{
    uint8_t b[4];
    be_put32(b, v);
    return wr_at(h, off, b, 4);
}

int64_t file_size(int h) { return lf_size(h); }

// A free block read from the file and checked against the allocator state.
// On disk, at the block's address:
//   offset size meaning
//        0    4 end: the address just past the block (bit 0 clear)
//        4    4 previous free block; 4 for the first (the list head at
//               file offset 0 points at it)
//        8    4 next free block (0: none)
struct fblk {
    uint32_t off, end, prev, next;
};

int rd_free(int h, uint32_t off, fblk *f, const char *name)
{
    if (off < mem.low || off + 12 > mem.end || off % 4 != 0)
        return seterr(E_BADARG, name);
    uint8_t b[12];
    int r = rd_at(h, off, b, 12);
    if (r < 0)
        return r;
    if (r < 12)
        return seterr(E_BADARG, name);
    f->off = off;
    f->end = be_get32(b);
    f->prev = be_get32(b + 4);
    f->next = be_get32(b + 8);
    if ((f->end & 1) || f->end <= off || f->end > mem.end - 4 || (f->end - off) % BLK != 0)
        return seterr(E_BADARG, name);
    return 0;
}

// Walks the layout up to the first block start at or past upto.  A word
// that does not give a block end within the file: error 26 named name.
int block_starts(int h, uint32_t upto, const char *name)
{
    struct stat st;
    if (!stat_of(h, &st)) {
        lay_forget();
        return seterr_errno(data_name(h));
    }
    if (!layout_kept || !lay.valid || lay.h != h || !lay_same(st)) {
        lay_forget();
        lay.valid = true;
        lay.h = h;
        lay.front = mem.low;
        lay_take(st);
    }
    try {
        std::vector<uint8_t> buf;
        uint32_t at = lay.front, base = 0, have = 0;
        while (at < upto && at < mem.end - 4) {
            if (at < base || at + 4 > base + have) {
                buf.resize(65536);
                uint32_t want = std::min<uint32_t>(static_cast<uint32_t>(buf.size()), mem.end - at);
                int r = rd_at(h, at, buf.data(), static_cast<int>(want));
                if (r < 0)
                    return r;
                if (r < 4)
                    return seterr(E_BADARG, name);
                base = at;
                have = static_cast<uint32_t>(r);
            }
            uint32_t w = be_get32(&buf[at - base]);
            uint32_t e = (w & 1) ? w - 1 : w;
            if (e <= at || (e - at) % BLK != 0 || e > mem.end - 4)
                return seterr(E_BADARG, name);
            lay.starts.insert(at);
            lay.front = at = e;
        }
    } catch (const std::bad_alloc &) {
        lay_forget();
        return seterr(E_NOMEM, name);
    }
    return 0;
}

// Whether off starts a block, once block_starts has walked past it.
bool is_start(uint32_t off) { return off == lay.front || lay.starts.count(off) != 0; }

// Checks that every offset of vs (and extra, unless 0) starts a block, the
// layout walked up to upto; else error 26 named name.  A layout kept from
// before that refuses is walked afresh once before the refusal stands: the
// file may have changed within one tick of a coarse clock.
int check_starts(int h, uint32_t upto, const std::vector<uint32_t> &vs, uint32_t extra, const char *name)
{
    bool clean = errfirst() == 0;
    for (int pass = 0;; pass++) {
        bool kept = lay.valid && lay.h == h;
        int r = block_starts(h, upto, name);
        bool ok = r >= 0 && (extra == 0 || is_start(extra)) &&
                  std::all_of(vs.begin(), vs.end(), [](uint32_t v) { return is_start(v); });
        if (ok)
            return 0;
        if (pass > 0 || !kept)
            return r < 0 ? r : seterr(E_BADARG, name);
        if (r < 0 && clean)
            clrerr();
        lay_forget();
    }
}

// After this process wrote [off, off + n) of h: the known blocks whose word
// the write covered are walked again.  Anything unexpected drops the layout.
void lay_follow(int h, uint32_t off, uint32_t n, int64_t fsize)
{
    uint64_t lo = off >= 3 ? off - 3 : 0, hi = static_cast<uint64_t>(off) + n;
    auto covered = [&](uint32_t s) { return s >= lo && s < hi; };
    std::vector<uint32_t> hit;
    for (auto it = lay.starts.lower_bound(static_cast<uint32_t>(lo)); it != lay.starts.end() && *it < hi; ++it)
        hit.push_back(*it);
    for (uint32_t s : hit) {
        if (!lay.starts.count(s))
            continue; // taken into a block walked just before
        uint32_t at = s;
        for (;;) {
            uint8_t b[4];
            if (rd_at(h, at, b, 4) != 4) {
                lay_forget();
                return;
            }
            uint32_t w = be_get32(b);
            uint32_t e = (w & 1) ? w - 1 : w;
            if (e <= at || (e - at) % BLK != 0 || e > fsize - 4) {
                lay_forget();
                return;
            }
            // The starts inside [at, e) are no longer any.
            lay.starts.erase(lay.starts.upper_bound(at), lay.starts.lower_bound(std::min(e, lay.front)));
            if (e >= lay.front) {
                if (e > lay.front)
                    lay.starts.erase(lay.starts.upper_bound(at), lay.starts.end());
                lay.front = e;
                break;
            }
            if (lay.starts.count(e) && !covered(e))
                break; // from here on the layout is as walked
            lay.starts.insert(e);
            at = e;
        }
    }
}

// Sequential bytes of the data file from a given offset, read in pieces
// by positional reads: a header costs one system call, not a seek and a
// stream refill per field.
struct cursor {
    int h;
    uint32_t pos;      // file offset of the next byte
    uint32_t base = 0; // file offset of buf[0]
    int have = 0;
    uint8_t buf[4096];

    cursor(int hh, uint32_t at) : h(hh), pos(at) {}
    // Up to n bytes into out; the count, 0 at the end, or an error.
    int read(void *out, int n)
    {
        uint8_t *o = static_cast<uint8_t *>(out);
        int done = 0;
        while (done < n) {
            if (pos < base || pos >= static_cast<uint64_t>(base) + static_cast<uint64_t>(have)) {
                if (n - done >= static_cast<int>(sizeof buf)) {
                    // A large piece goes straight to its destination.
                    int r = lf_pread(h, pos, o + done, n - done);
                    if (r < 0)
                        return r;
                    done += r;
                    pos += static_cast<uint32_t>(r);
                    break;
                }
                int r = lf_pread(h, pos, buf, sizeof buf);
                if (r < 0)
                    return r;
                base = pos;
                have = r;
                if (r == 0)
                    break;
            }
            int k = std::min(n - done, static_cast<int>(static_cast<uint64_t>(base) + static_cast<uint64_t>(have) - pos));
            std::memcpy(o + done, buf + (pos - base), static_cast<size_t>(k));
            done += k;
            pos += static_cast<uint32_t>(k);
        }
        return done;
    }
};

// Reads one line of at most max bytes (the rest is dropped) without its
// newline; 1 when the newline was read, 0 at the end of the file.
int read_line(cursor &in, char *buf, int max)
{
    return line_read([&in](unsigned char *c) { return in.read(c, 1); }, buf, max, nullptr, nullptr);
}

// get_hda, also giving the file offset of the header's newer-link.
int read_hdr(cursor &in, qtx_hdr *hdr, uint32_t addr, uint32_t *newer_off);

int read_hdr(int h, qtx_hdr *hdr, uint32_t addr, uint32_t *newer_off)
{
    cursor in(h, addr);
    return read_hdr(in, hdr, addr, newer_off);
}

// The header at addr read through in, which then holds the bytes after it.
int read_hdr(cursor &in, qtx_hdr *hdr, uint32_t addr, uint32_t *newer_off)
{
    const int h = in.h;
    in.pos = addr;
    std::memset(hdr, 0, sizeof *hdr);
    const char *fn = data_name(h);
    if (addr < FIRST_ADDR)
        return seterr(E_FORMAT, fn);
    unsigned char c;
    int r = in.read(&c, 1);
    if (r < 0)
        return r;
    if (r == 0)
        return seterr(E_FORMAT, fn);
    if (c != '#') {
        hdr->kind = '?';
        hdr->subkind = 'L';
        hdr->version[0] = -1;
        return 0;
    }
    char line[256];
    r = read_line(in, line, 255);
    if (r < 0)
        return r;
    obj_hdr oh{};
    if (r == 0 || obj_parseline(line, &oh, hdr->name, 256) < 0)
        return seterr(E_FORMAT, fn);
    std::memcpy(hdr->version, oh.version, sizeof hdr->version);
    hdr->kind = oh.kind;
    hdr->subkind = oh.subkind;
    int lines = 1;
    if ((r = read_line(in, hdr->text, 255)) <= 0)
        return r < 0 ? r : seterr(E_FORMAT, fn);
    uint8_t b[8];
    if (std::islower(hdr->kind)) {
        if ((r = in.read(b, 8)) < 0)
            return r;
        if (r < 8)
            return seterr(E_FORMAT, fn);
        hdr->format = static_cast<int16_t>(be_get16(b + 4));
        hdr->entry = static_cast<int16_t>(be_get16(b + 6));
    } else {
        hdr->format = 1;
        if (hdr->kind == 'V') {
            uint32_t pos = in.pos;
            if ((r = in.read(&c, 1)) < 0)
                return r;
            if (r == 1 && c == '#') {
                if ((r = read_line(in, line, 255)) < 0)
                    return r;
                lines++;
            } else {
                in.pos = pos;
            }
        }
    }
    if (newer_off)
        *newer_off = in.pos;
    // The header record's binary tail (offsets from newer_off):
    //   offset size meaning
    //        0    4 newer header of the same name (0: this is the newest)
    //        4    4 older header of the same name (0: none)
    //        8   48 the 12 block addresses: header, then the sections
    //       56    4 owner's user id
    //       60    1 newline
    //       61    4 total bytes of the object's blocks
    //       65    1 newline
    //       66    4 time written (seconds since 1970)
    //       70    1 newline
    // All numbers big-endian.  Lower-case kinds have the 8 bytes of tag,
    // format and entry node of an object file's header before it.
    uint8_t tail[8 + 48 + 15];
    if ((r = in.read(tail, sizeof tail)) < 0)
        return r;
    if (r < static_cast<int>(sizeof tail))
        return seterr(E_FORMAT, fn);
    hdr->newer = be_get32(tail);
    hdr->older = be_get32(tail + 4);
    for (int i = 0; i < QTX_ADDRS; i++)
        hdr->a[i] = be_get32(tail + 8 + 4 * i);
    hdr->a[QTX_OWNER] = be_get32(tail + 56);
    hdr->a[QTX_SIZE] = be_get32(tail + 61);
    hdr->a[QTX_TIME] = be_get32(tail + 66);
    hdr->nlines = lines;
    return lines;
}

// Checks that the 12 addresses of a header are used blocks of the file that
// do not overlap; gives them sorted.
int check_blocks(int h, const qtx_hdr *hdr, uint32_t sorted[QTX_ADDRS], uint32_t ends[QTX_ADDRS])
{
    const char *fn = data_name(h);
    std::copy(hdr->a, hdr->a + QTX_ADDRS, sorted);
    std::sort(sorted, sorted + QTX_ADDRS);
    for (int i = 0; i < QTX_ADDRS; i++) {
        uint32_t a = sorted[i];
        if (a < FIRST_ADDR || a - 4 + BLK > mem.end - 4)
            return seterr(E_FORMAT, fn);
        uint32_t w;
        int r = rd32(h, a - 4, &w);
        if (r < 0)
            return r;
        uint32_t e = w - 1;
        if (!(w & 1) || e <= a || e > mem.end - 4 || (e - (a - 4)) % BLK != 0)
            return seterr(E_FORMAT, fn);
        if (i > 0 && a - 4 < ends[i - 1])
            return seterr(E_FORMAT, fn);
        ends[i] = e;
    }
    return 0;
}

} // namespace

void qtx_settrace(FILE *t) { trace = t; }

void qtx_setwhole(bool on) { whole_writes = on; }

void qtx_setlayout(bool kept)
{
    layout_kept = kept;
    lay_forget();
}

// ---------------------------------------------------------------- slots

int qtx_chknam(const char *name)
{
    if (std::strlen(name) > QTX_NAMELEN)
        return seterr(E_NAMELEN, name);
    return 0;
}

int qtx_fseek(int h, int64_t offset, int whence) { return lf_seek(h, whence, offset); }

int64_t qtx_ftell(int h)
{
    int64_t pos = 0;
    int r = lf_tell(h, &pos);
    return r < 0 ? r : pos;
}

int qtx_opdata(const char *base, const char *folder, int slot)
{
    if (slot < 1 || slot >= QTX_SLOTS)
        return seterr(E_BADARG, "qtx_opdata");
    qtx_slot &s = qtx_tab[slot];
    int r = path_make(&s.dpath, "", base, "qtx", folder, nullptr, nullptr);
    if (r < 0)
        return r;
    path_resolve(s.dpath.text, s.dphys);
    s.dnew = 0;
    int h = lf_fopen(s.dpath.text, "r+");
    if (h < 0 && err_get().sys_errno == ENOENT && s.dphys[0]) {
        // The new file is made complete under a temporary name and linked
        // into place: it appears with its three words or not at all, and
        // of two first openers only one creates it.
        clrerr();
        char tmp[300];
        std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", s.dphys);
        int fd = mkostemp(tmp, O_CLOEXEC);
        if (fd < 0)
            return seterr_errno(s.dphys);
        mode_t um = umask(0);
        umask(um);
        static const uint8_t init[12] = {0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 9};
        bool ok = fchmod(fd, 0666 & ~um) == 0 && write(fd, init, 12) == 12;
        int err = errno;
        close(fd);
        if (!ok) {
            unlink(tmp);
            return seterr(-syserr(err), s.dphys);
        }
        if (link(tmp, s.dphys) == 0) {
            s.dnew = 1;
        } else if (errno != EEXIST) {
            err = errno;
            unlink(tmp);
            return seterr(-syserr(err), s.dphys);
        }
        unlink(tmp);
        h = lf_fopen(s.dpath.text, "r+");
    }
    if (h < 0)
        return h;
    s.data = h;
    std::snprintf(s.dfold, sizeof s.dfold, "%s", folder ? folder : "");
    return h;
}

int qtx_ini(const char *, const char *name, const char *folder)
{
    int slot = 0;
    for (int i = 1; i < QTX_SLOTS; i++)
        if (qtx_tab[i].ind == 0 && qtx_tab[i].data == 0) {
            slot = i;
            break;
        }
    if (slot == 0)
        return seterr(E_NOMEM, "qtx_ini");
    qtx_slot &s = qtx_tab[slot];
    std::memset(static_cast<void *>(&s), 0, sizeof s);
    std::snprintf(s.name, sizeof s.name, "%.12s", name ? name : "");
    int r = qtx_opdata("archive", folder, slot);
    if (r < 0)
        return r;
    r = qtx_opind("qtx", folder, slot);
    if (r >= 0)
        r = ind_tree(slot);
    if (r < 0) {
        qtx_close(slot);
        return r;
    }
    return slot;
}

int qtx_close(int slot)
{
    if (slot < 1 || slot >= QTX_SLOTS)
        return seterr(E_BADARG, "qtx_close");
    qtx_slot &s = qtx_tab[slot];
    int r = 0;
    if (s.data) {
        int c = lfile_chk(s.data);
        if (c < 0 && r == 0)
            r = c;
    }
    if (s.ind) {
        int c = lfile_chk(s.ind);
        if (c < 0 && r == 0)
            r = c;
    }
    ind_treefree(slot);
    std::memset(static_cast<void *>(&s), 0, sizeof s);
    return r;
}

// ---------------------------------------------------------------- readers

int get_hda(int h, qtx_hdr *hdr, uint32_t addr) { return read_hdr(h, hdr, addr, nullptr); }

int64_t qtx_find(int slot, const char *name)
{
    qtx_slot *s = slot_of(slot, "qtx_find");
    if (!s)
        return -E_BADARG;
    std::snprintf(s->name, sizeof s->name, "%.12s", name);
    return ind_find(s->ind, name);
}

int qtx_gethdr(int slot, const char *name, qtx_hdr *hdr)
{
    qtx_slot *s = slot_of(slot, "qtx_gethdr");
    if (!s)
        return -E_BADARG;
    int64_t a = ind_find(s->ind, name);
    if (a < 0)
        return static_cast<int>(a);
    if (a == 0)
        return seterr(E_NOINDEX, name);
    int r = get_hda(s->data, hdr, static_cast<uint32_t>(a));
    if (r < 0) {
        clrerr();
        return seterr(E_NOINDEX, name);
    }
    return r;
}

namespace {

void release_tables(prg_obj *o)
{
    for (gc_tab *t : {&o->t_int, &o->t_dcb, &o->t_stu, &o->t_ide, &o->t_cla, &o->t_cid, &o->t_lab, &o->t_exp,
                      &o->t_est, &o->t_ins, &o->t_ist}) {
        if (t->data && o->pool)
            kvg_memfree(o->pool, t->data);
        t->data = nullptr;
        t->cap = t->count = 0;
    }
}

// Loads the object whose header is at addr.
int load_at(qtx_slot &s, uint32_t addr, const char *name, prg_obj *o)
{
    const char *fn = s.dpath.text;
    qtx_hdr hdr;
    cursor in(s.data, addr); // the sections usually follow the header
    int lines = read_hdr(in, &hdr, addr, nullptr);
    if (lines < 0)
        return lines;
    release_tables(o);
    prg_init(o);
    o->entry = static_cast<uint16_t>(hdr.entry);
    o->kind = hdr.kind;
    if (hdr.format < OBJ_FORMAT || hdr.kind != 't')
        return seterr(E_FORMAT, name);
    if (hdr.a[0] != addr)
        return seterr(E_FORMAT, fn);
    uint8_t *buf = nullptr;
    int r = 0;
    for (int k = SEC_EXP; k <= SEC_EST && r >= 0; k++) {
        uint32_t a = hdr.a[k];
        uint8_t fr[4];
        if (a < FIRST_ADDR) {
            r = seterr(E_FORMAT, fn);
            break;
        }
        in.pos = a;
        if ((r = in.read(fr, 4)) < 0)
            break;
        if (r < 4) {
            r = seterr(E_FORMAT, fn);
            break;
        }
        int len = be_get16(fr), n = be_get16(fr + 2);
        if (n != 0) {
            size_t want = len > 0 ? static_cast<size_t>(len) : 1;
            void *b = buf ? kvg_realloc(o->pool, buf, want) : kvg_malloc(o->pool, want);
            if (!b) {
                r = -errlast();
                break;
            }
            buf = static_cast<uint8_t *>(b);
            if (len > 0) {
                if ((r = in.read(buf, len)) < 0)
                    break;
                if (r < len) {
                    r = seterr(E_FORMAT, fn);
                    break;
                }
            }
        }
        r = obj_rdsect(o, k, buf, len, n, hdr.subkind, fn);
    }
    if (buf)
        kvg_memfree(o->pool, buf);
    if (r < 0)
        return r;
    if ((r = obj_check(o, 1, 1, fn)) < 0)
        return r;
    // The engine counts lines from the end of the header read here.
    if (o->t_ist.data)
        prg_ist(o, 0)->line = static_cast<uint16_t>(lines);
    // /apps/DEMO/archive.qtx gives /apps/DEMO/archive.NAME
    const char *p = s.dphys[0] ? s.dphys : s.dpath.text;
    const char *dot = std::strrchr(p, '.');
    int keep = dot ? static_cast<int>(dot - p + 1) : static_cast<int>(std::strlen(p));
    std::snprintf(o->name, sizeof o->name, "%.*s%s", keep, p, name);
    return 0;
}

} // namespace

int qtx_load(int slot, const char *name, prg_obj *o)
{
    qtx_slot *s = slot_of(slot, "qtx_load");
    if (!s)
        return -E_BADARG;
    std::snprintf(s->name, sizeof s->name, "%.12s", name);
    char key[QTX_NAMELEN + 1];
    std::snprintf(key, sizeof key, "%.12s", name);
    int r = 0;
    for (int attempt = 0;; attempt++) {
        int64_t off = ind_lookup(s->ind, std::strlen(name) > QTX_NAMELEN ? "" : key);
        if (off < -1) {
            r = static_cast<int>(off);
            break;
        }
        if (off < 0) {
            r = seterr(E_NOINDEX, name);
            break;
        }
        // Hold the record's use count while loading: no writer switches the
        // record meanwhile, so the object found is not deleted under us.
        char rname[QTX_NAMELEN + 1];
        uint32_t addr = 0, after = 0;
        if ((r = ind_holdrec(s->ind, off, rname, &addr)) < 0)
            break;
        bool same = std::strncmp(rname, key, QTX_NAMELEN) == 0;
        if (same)
            r = load_at(*s, addr, name, o);
        int u = ind_releaserec(s->ind, off, &after);
        if (r >= 0 && u < 0)
            r = u;
        bool stable = same && u >= 0 && after == addr;
        if (stable || attempt >= 2) {
            if (r >= 0 && !stable)
                r = seterr(E_NOINDEX, name);
            break;
        }
        clrerr(); // the record changed while loading: look again
        r = 0;
    }
    // Whatever failed, the object's pool is not left behind.
    if (r < 0) {
        if (o->pool && o->pool != kvg_defpool() && kvg_curhdl(o->pool) == o->pool)
            prg_free(o);
        else
            release_tables(o);
        return r;
    }
    return 0;
}

// ---------------------------------------------------------------- allocator

int qtx_lckhdr(int h, int mode)
{
    if (mode != 0 && mode != 2 && mode != 3)
        return -1;
    return lf_plock(h, mode, 0, 12);
}

int qtx_inimem(int h, int newflag)
{
    int64_t size = file_size(h);
    if (size < 0)
        return static_cast<int>(size);
    if (size < 12 || size > 0xFFFFFF00LL)
        return seterr(E_FORMAT, data_name(h));
    mem.h = h;
    mem.low = QTX_FIRSTBLK;
    mem.end = static_cast<uint32_t>(size);
    mem.fresh = newflag != 0;
    mem.head = 0;
    if (!newflag) {
        int r = rd32(h, 0, &mem.head);
        if (r < 0)
            return r;
    }
    return 1;
}

int wr_ptfree(int h, uint32_t offset, uint32_t value)
{
    if (offset == 4)
        return seterr(E_ARCHCHAIN, "wr_ptfree");
    int r = wr32(h, offset, value);
    if (r >= 0 && offset == 0 && h == mem.h)
        mem.head = value;
    return r < 0 ? r : 0;
}

int wr_spacefree(int h, uint32_t offset, uint32_t end, uint32_t prev, uint32_t next)
{
    if (offset == 4)
        return seterr(E_ARCHCHAIN, "wr_spacefree");
    if (prev == next)
        return seterr(E_ARCHFREE, "wr_spacefree");
    uint8_t b[12];
    be_put32(b, end);
    be_put32(b + 4, prev);
    be_put32(b + 8, next);
    int r = wr_at(h, offset, b, 12);
    return r < 0 ? r : 0;
}

int chaine_free(int h, uint32_t prev, uint32_t next)
{
    if (prev == next)
        return seterr(E_ARCHCHAIN, "chaine_free");
    int r = prev == 4 ? wr_ptfree(h, 0, next) : wr_ptfree(h, prev + 8, next);
    if (r >= 0 && next != 0)
        r = wr_ptfree(h, next + 4, prev);
    return r;
}

// Returns [start, end) to the free chain.  The range holds blocks that are
// free and on no chain (or the unused rest of a block being split), so
// every write below leaves a sound layout: the range is first made one free
// block of its own, then linked, and only then joined with a neighbour by
// rewriting one block's three words at once.  A kill part way leaves at
// worst a free block that is on no chain.  The neighbours written through
// must be blocks of the layout, else error 26 and nothing is written.
int ins_free(int h, uint32_t start, uint32_t end)
{
    if (start < mem.low || end <= start || end > mem.end - 4 || (end - start) % BLK != 0)
        return seterr(E_BADARG, "ins_free");
    // Find the free blocks around the range: the chain is ordered.
    fblk p{}, n{};
    bool hasp = false, hasn = false;
    uint32_t cur = mem.head, last = 0, pprev = 4; // pprev: the block before p
    std::vector<uint32_t> visited;
    while (cur != 0) {
        fblk f;
        if (cur <= last)
            return seterr(E_BADARG, "ins_free");
        int r = rd_free(h, cur, &f, "ins_free");
        if (r < 0)
            return r;
        visited.push_back(cur);
        if (f.off >= start) {
            if (f.off < end)
                return seterr(E_BADARG, "ins_free"); // already free
            n = f;
            hasn = true;
            break;
        }
        if (f.end > start)
            return seterr(E_BADARG, "ins_free");
        if (hasp)
            pprev = p.off;
        p = f;
        hasp = true;
        last = cur;
        cur = f.next;
    }
    int r = check_starts(h, hasn ? n.off + 1 : end, visited, start, "ins_free");
    if (r < 0)
        return r;
    uint32_t prevlink = hasp ? p.off : 4;
    bool joinp = hasp && p.end == start;
    bool joinn = hasn && n.off == end;
    auto link_from = [&](uint32_t prev, uint32_t to) {
        return prev == 4 ? wr_ptfree(h, 0, to) : wr_ptfree(h, prev + 8, to);
    };
    if (joinp) {
        // p grows over the range (and over n): one write.
        if ((r = wr_spacefree(h, p.off, joinn ? n.end : end, pprev, joinn ? n.next : p.next)) < 0)
            return r;
        uint32_t after = joinn ? n.next : p.next;
        if (after != 0 && (r = wr_ptfree(h, after + 4, p.off)) < 0)
            return r;
        return 0;
    }
    uint32_t nextlink = hasn ? n.off : 0;
    // The range as a free block of its own, then linked behind p.
    if ((r = wr_spacefree(h, start, end, prevlink, nextlink)) < 0 || (r = link_from(prevlink, start)) < 0)
        return r;
    if (hasn && (r = wr_ptfree(h, n.off + 4, start)) < 0)
        return r;
    if (joinn) {
        // The block grows over n, which leaves the chain in the same write.
        if ((r = wr_spacefree(h, start, n.end, prevlink, n.next)) < 0)
            return r;
        if (n.next != 0 && (r = wr_ptfree(h, n.next + 4, start)) < 0)
            return r;
    }
    return 0;
}

int64_t mem_qtx(int h, int64_t size)
{
    if (h != mem.h || mem.end < 12)
        return seterr(E_BADARG, "mem_qtx");
    if (size < 0 || size > 0x7FFFFF00LL)
        return seterr(E_NOMEM, "mem_qtx");
    uint32_t g = static_cast<uint32_t>((size + 4 + BLK - 1) / BLK * BLK);
    uint32_t cur = mem.fresh ? 0 : mem.head, prev = 4, last = 0;
    std::vector<uint32_t> visited;
    while (cur != 0) {
        fblk f;
        if (cur <= last)
            return seterr(E_BADARG, "mem_qtx");
        int r = rd_free(h, cur, &f, "mem_qtx");
        if (r < 0)
            return r;
        visited.push_back(cur);
        if (f.end - f.off >= g) {
            // Every chain entry up to this one must start a block: a chain
            // pointing inside a block is refused, not written through.
            if ((r = check_starts(h, f.off + 1, visited, 0, "mem_qtx")) < 0)
                return r;
            uint32_t take = f.next;
            if (f.end - f.off > g) {
                // Split: the rest becomes a free block inside f, then f
                // shrinks (two free blocks), the rest is linked behind f,
                // and the chain then skips f.
                uint32_t rest = f.off + g;
                if ((r = wr_spacefree(h, rest, f.end, f.off, f.next)) < 0 || (r = wr32(h, f.off, rest)) < 0 ||
                    (r = wr_ptfree(h, f.off + 8, rest)) < 0)
                    return r;
                if (f.next != 0 && (r = wr_ptfree(h, f.next + 4, rest)) < 0)
                    return r;
                take = rest;
            }
            // Unlinked first, then marked used: a kill between loses the
            // block but never leaves a used block on the chain.
            if ((r = chaine_free(h, prev, take)) < 0)
                return r;
            if ((r = wr32(h, f.off, f.off + g + 1)) < 0)
                return r;
            return f.off + 4;
        }
        last = cur;
        prev = cur;
        cur = f.next;
    }
    // No free block fits: the chain walked must still name block starts
    // only, or the next return of space would write through it.
    if (!visited.empty()) {
        int r = check_starts(h, visited.back() + 1, visited, 0, "mem_qtx");
        if (r < 0)
            return r;
    }
    // At the end: the block and the end marker behind it in one write, so
    // that the file never ends inside a block.
    uint32_t at = mem.end - 4;
    if (static_cast<uint64_t>(at) + g + 4 > 0xFFFFFF00ULL)
        return seterr(E_NOMEM, "mem_qtx");
    std::vector<uint8_t> blk(static_cast<size_t>(g) + 4, 0);
    be_put32(blk.data(), at + g + 1);
    be_put32(blk.data() + g, QTX_ENDMARK);
    int r = wr_at(h, at, blk.data(), static_cast<int>(blk.size()));
    if (r < 0)
        return r;
    mem.end = at + g + 4;
    return at + 4;
}

int set_free(int h, uint32_t addr)
{
    uint32_t w;
    int r = rd32(h, addr - 4, &w);
    if (r < 0)
        return r;
    if (!(w & 1))
        return seterr(E_BADARG, "set_free");
    return wr32(h, addr - 4, w - 1);
}

int ch_free(int h, const qtx_hdr *hdr)
{
    uint32_t sorted[QTX_ADDRS], ends[QTX_ADDRS];
    int r = check_blocks(h, hdr, sorted, ends);
    if (r < 0)
        return r;
    for (int i = 0; i < QTX_ADDRS; i++)
        if ((r = set_free(h, sorted[i])) < 0)
            return r;
    int i = 0;
    while (i < QTX_ADDRS) {
        uint32_t b = sorted[i] - 4, e = ends[i];
        int j = i + 1;
        while (j < QTX_ADDRS && sorted[j] - 4 == e)
            e = ends[j++];
        if ((r = ins_free(h, b, e)) < 0)
            return r;
        i = j;
    }
    return 0;
}

// ---------------------------------------------------------------- writing

int arch_gct(int slot, prg_obj *o, const obj_hdr *ohdr)
{
    qtx_slot *s = slot_of(slot, "arch_gct");
    if (!s)
        return -E_BADARG;
    int h = s->data;
    int r = qtx_inimem(h, 0);
    if (r < 0)
        return r;

    // 1. The newest header.  An archive with nothing stored (FIRST_HDA 0,
    // or at or past the end marker) has none.
    uint32_t old = 0, old_newer = 0;
    {
        uint32_t first;
        if ((r = rd32(h, 4, &first)) < 0)
            return r;
        if (first >= FIRST_ADDR && first < mem.end - 4) {
            // Only a header that names itself is rewritten: FIRST_HDA left
            // on freed space by an older deletion counts as none.
            qtx_hdr oh;
            bool clean = errfirst() == 0;
            r = read_hdr(h, &oh, first, &old_newer);
            if (r < 0 && r != -E_FORMAT)
                return r;
            if (r > 0 && oh.a[0] == first)
                old = first;
            else if (r < 0 && clean)
                clrerr();
        }
    }

    // 4 (checked first). The sections in their disk form: 2 bytes of
    // length and 2 of count (big-endian), then the packed elements.
    std::vector<uint8_t> sect[OBJ_SECTIONS + 1];
    uint32_t reserve[OBJ_SECTIONS + 1] = {};
    for (int k = SEC_EXP; k <= SEC_EST; k++) {
        long max = obj_sectmax(o, k);
        sect[k].assign(static_cast<size_t>(max) + 4, 0);
        long len = 0;
        long n = obj_packsect(o, k, sect[k].data() + 4, &len);
        if (n < 0)
            return static_cast<int>(n);
        if (len > 65535 || n > 65535)
            return seterr(E_NOMEM, "qtxwrite_section");
        be_put16(sect[k].data(), static_cast<unsigned>(len));
        be_put16(sect[k].data() + 2, static_cast<unsigned>(n));
        sect[k].resize(static_cast<size_t>(len) + 4);
        reserve[k] = static_cast<uint32_t>(max + 4);
    }

    // 2. The header: text lines, then the binary part.
    obj_hdr lh = *ohdr;
    lh.kind = static_cast<uint8_t>(std::tolower(ohdr->kind));
    lh.format = OBJ_FORMAT;
    char line[600];
    int ll = obj_fmtline(line, sizeof line, &lh);
    std::vector<uint8_t> hb(line, line + ll);
    hb.insert(hb.end(), s->name, s->name + std::strlen(s->name));
    hb.push_back('\n');
    size_t tl = strnlen(ohdr->text, 255);
    hb.insert(hb.end(), ohdr->text, ohdr->text + tl);
    hb.push_back('\n');
    size_t bin = hb.size();
    hb.resize(bin + 8 + 8 + 48 + 15, 0);
    for (int i = 0; i < 4 && ohdr->tag[i]; i++)
        hb[bin + i] = static_cast<uint8_t>(ohdr->tag[i]);
    be_put16(&hb[bin + 4], OBJ_FORMAT);
    be_put16(&hb[bin + 6], static_cast<uint16_t>(ohdr->entry));

    // 3 and 4. A block for the header and one for each section.  With no
    // free block in the file every block goes at the end: the whole object
    // is then one write (blocks, contents and the new end marker), which a
    // kill leaves either absent or complete and, as below, on no chain.
    uint32_t addr[QTX_ADDRS];
    uint32_t total = static_cast<uint32_t>(hb.size());
    for (int k = SEC_EXP; k <= SEC_EST; k++)
        total += reserve[k];
    uint8_t *t = &hb[bin + 8];
    auto fill_tail = [&]() {
        // Links and addresses.
        be_put32(t, 0);
        be_put32(t + 4, old);
        for (int i = 0; i < QTX_ADDRS; i++)
            be_put32(t + 8 + 4 * i, addr[i]);
        be_put32(t + 56, static_cast<uint32_t>(getuid()));
        t[60] = '\n';
        be_put32(t + 61, total);
        t[65] = '\n';
        be_put32(t + 66, static_cast<uint32_t>(std::time(nullptr)));
        t[70] = '\n';
    };
    if (whole_writes && (mem.fresh || mem.head == 0)) {
        auto gran = [](uint32_t size) { return (size + 4 + BLK - 1) / BLK * BLK; };
        uint64_t need = gran(static_cast<uint32_t>(hb.size())) + 4;
        for (int k = SEC_EXP; k <= SEC_EST; k++)
            need += gran(reserve[k]);
        uint32_t at = mem.end - 4;
        if (at + need > 0xFFFFFF00ULL)
            return seterr(E_NOMEM, "mem_qtx");
        std::vector<uint8_t> img(static_cast<size_t>(need), 0);
        uint32_t off = 0; // within img
        auto place = [&](uint32_t size, const uint8_t *data, size_t len) {
            uint32_t g = gran(size);
            be_put32(&img[off], at + off + g + 1);
            if (len)
                std::memcpy(&img[off + 4], data, len);
            uint32_t a = at + off + 4;
            off += g;
            return a;
        };
        addr[0] = place(static_cast<uint32_t>(hb.size()), nullptr, 0);
        for (int k = SEC_EXP; k <= SEC_EST; k++)
            addr[k] = place(reserve[k], sect[k].data(), sect[k].size());
        be_put32(&img[off], QTX_ENDMARK);
        fill_tail();
        std::memcpy(&img[addr[0] - at], hb.data(), hb.size());
        tr("Entete $%X \n", addr[0]);
        if ((r = wr_at(h, at, img.data(), static_cast<int>(img.size()))) < 0)
            return r;
        mem.end = at + static_cast<uint32_t>(need);
    } else {
        int64_t a0 = mem_qtx(h, static_cast<int64_t>(hb.size()));
        if (a0 < 0)
            return static_cast<int>(a0);
        tr("Entete $%X \n", static_cast<unsigned>(a0));
        addr[0] = static_cast<uint32_t>(a0);
        for (int k = SEC_EXP; k <= SEC_EST; k++) {
            tr("wr_gcta : debut travail section %d\n", static_cast<unsigned>(k));
            int64_t a = mem_qtx(h, reserve[k]);
            if (a < 0)
                return static_cast<int>(a);
            addr[k] = static_cast<uint32_t>(a);
            if ((r = wr_at(h, addr[k], sect[k].data(), static_cast<int>(sect[k].size()))) < 0)
                return r;
        }
        // 5. The header is written last.
        fill_tail();
        if ((r = wr_at(h, addr[0], hb.data(), static_cast<int>(hb.size()))) < 0)
            return r;
    }
    if ((r = lf_flush(h)) < 0)
        return r;
    s->hda = addr[0];

    // 6. The new header becomes the newest: the older one's newer-link
    // first (a hint, see efface), then FIRST_HDA, which puts it on the
    // chain.  Only then does a name point at it, so that the chain lists
    // every stored object.
    if (old != 0 && (r = wr32(h, old_newer, addr[0])) < 0)
        return r;
    if ((r = wr32(h, 4, addr[0])) < 0 || (r = lf_flush(h)) < 0)
        return r;
    tr("arch_gct : le nouveau FIRST_HDA = $%X\n", addr[0]);

    // 7. The index record, unless the caller switches it (mode 2).
    if (s->mode != 2 && (r = ind_put(slot, addr[0])) < 0)
        return r;
    return 0;
}

// The header chain runs from FIRST_HDA through the older-links; that is
// what lists the stored objects.  The newer-links are hints, written before
// the older-link they mirror, so a process killed between the two leaves a
// newer-link that the header it names does not confirm.  The newer
// neighbour of a header is therefore taken from its newer-link only when
// that header's older-link names it back, and looked for along the chain
// otherwise.
int efface(int slot)
{
    qtx_slot *s = slot_of(slot, "efface");
    if (!s)
        return -E_BADARG;
    int h = s->data;
    int r = qtx_inimem(h, 0);
    if (r < 0)
        return r;
    uint32_t a = s->hda;
    qtx_hdr hdr, nh{}, oh{};
    uint32_t noff = 0, ooff = 0, dummy = 0;
    if ((r = read_hdr(h, &hdr, a, &dummy)) < 0)
        return r;
    if (hdr.a[0] != a)
        return seterr(E_FORMAT, data_name(h));
    uint32_t sorted[QTX_ADDRS], ends[QTX_ADDRS];
    if ((r = check_blocks(h, &hdr, sorted, ends)) < 0)
        return r;
    uint32_t first;
    if ((r = rd32(h, 4, &first)) < 0)
        return r;
    bool clean = errfirst() == 0;
    auto header_at = [&](uint32_t at, qtx_hdr *out, uint32_t *off) {
        if (at < FIRST_ADDR || at >= mem.end - 4)
            return false;
        int g = read_hdr(h, out, at, off);
        if (g < 0 && clean)
            clrerr();
        return g > 0 && out->a[0] == at;
    };

    // The newer neighbour N (none when this header is the newest or is not
    // on the chain).
    bool newest = first == a, onchain = newest;
    uint32_t n = 0;
    if (!newest) {
        if (hdr.newer && header_at(hdr.newer, &nh, &noff) && nh.older == a) {
            n = hdr.newer;
            onchain = true;
        } else {
            uint32_t cur = first, prev = 0;
            qtx_hdr ch;
            uint32_t coff = 0;
            for (uint32_t steps = 0; cur != 0 && steps <= mem.end / BLK; steps++) {
                if (cur == a) {
                    onchain = prev != 0;
                    n = prev;
                    break;
                }
                if (!header_at(cur, &ch, &coff))
                    break;
                prev = cur;
                cur = ch.older;
            }
            if (onchain && !header_at(n, &nh, &noff))
                return seterr(E_FORMAT, data_name(h));
        }
    }

    // Unlink: the older neighbour's newer-link (a hint) first, then the
    // older-link that takes the header off the chain (N's, or FIRST_HDA).
    if (onchain) {
        if (hdr.older && header_at(hdr.older, &oh, &ooff) && oh.newer == a &&
            (r = wr32(h, ooff, newest ? 0 : n)) < 0)
            return r;
        if (newest)
            r = wr32(h, 4, hdr.older);
        else
            r = wr32(h, noff + 4, hdr.older);
        if (r < 0)
            return r;
    }
    if ((r = lf_flush(h)) < 0)
        return r;
    r = ch_free(h, &hdr);
    int f = lf_flush(h);
    return r < 0 ? r : (f < 0 ? f : 0);
}
