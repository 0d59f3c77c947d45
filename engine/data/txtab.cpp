// Text-table drivers, kinds 0 and 1.
#include "engine/data/txtab.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/data/dbproto.h"
#include "engine/data/rowtab.h"
#include "engine/data/tabdesc.h"
#include "lang/fsr.h"
#include "lang/fsrprc.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/path.h"
#include "runtime/val.h"

namespace {

// One open text table; the tab_state comes first so that the open-table
// table points at the record.
struct txt_tab {
    tab_state ts;
    fsr_area fa;
    txt_tab *self;  // marks a record of this driver
    int kind;       // 0 or 1
    char name[256]; // the table's name (errors)
    int mode;       // 8 read, 4 write
    int fd;
    int nfld;
    fld_desc *fld;
    int32_t *esize;  // element size of each field
    int64_t pos;     // file position shared by reads and kind-0 writes
    int64_t end;     // kind 1: where the next write goes
    int32_t count;   // kind 1: record count read at open
    int32_t written; // kind 1: records written since
    uint8_t *pack;   // kind 1: packing buffer
    int32_t packmax; // its size: the largest packed record + 5
    int32_t row;     // row number of the current record (1-based)
    row_range rg;    // the key range installed by DT_READKEY
    uint8_t *rbuf;   // read-ahead of the file from rbase
    int64_t rbase;
    int32_t rlen; // bytes held (0: none)
};

// The read-ahead of a table open for reading.  Small, so that several text
// tables fit the engine's starting memory budget beside their classes;
// larger buffers save little once the kernel reads ahead.
constexpr int RBUF = 4096;

constexpr const char *DRVNAME[2] = {".dat", ".dt2"};
constexpr const char *RDNAME[2] = {"rd_tif", "rd_tiv"};
constexpr const char *OPNAME[2] = {"op_tif", "op_tiv"};

txt_tab *tab_of(int handle)
{
    auto *t = reinterpret_cast<txt_tab *>(tab_get(handle));
    return t && t->self == t ? t : nullptr;
}

fsr_area *area_of(int handle)
{
    txt_tab *t = tab_of(handle);
    return t ? &t->fa : nullptr;
}

bool is_str8(int k) { return k == K_STR8 || k == K_STR8Z; }

// The data file of a description path: folder search (empty folder) or
// the current folder.
int datapath(path_desc *pd, const char *name, bool current, char *phys)
{
    int r = path_make(pd, "FIL", name, "dat", current ? folder_tab[0].name : nullptr, nullptr, nullptr);
    if (r < 0)
        return r;
    if (phys && (r = kvf_resolve(pd, phys)) < 0)
        return r;
    return 0;
}

// ---------------------------------------------------------------- packing

// Packs the record into t->pack: BE32 L, fields, 0x0A.  Returns L.
int32_t pack(txt_tab *t)
{
    uint8_t *o = t->pack + 4;
    const uint8_t *rec = t->ts.rec;
    for (int i = 0; i < t->nfld; i++) {
        const fld_desc &f = t->fld[i];
        int es = t->esize[i];
        const uint8_t *p = rec + f.offset;
        switch (f.kind) {
        case K_STR8:
        case K_STR8Z:
            for (int e = 0; e < f.dim; e++, p += es) {
                int n = f.elen;
                if (f.kind == K_STR8Z || p[f.elen - 1] == 0)
                    n = int(strnlen(reinterpret_cast<const char *>(p), size_t(f.elen)));
                be_put16(o, unsigned(n));
                std::memcpy(o + 2, p, size_t(n));
                o += 2 + n;
            }
            break;
        case K_WSTR:
            for (int e = 0; e < f.dim; e++, p += es) {
                int n = 0;
                while (n < f.elen && (p[2 * n] | p[2 * n + 1]))
                    n++;
                be_put16(o, unsigned(n));
                std::memcpy(o + 2, p, size_t(2 * n));
                o += 2 + 2 * n;
            }
            break;
        case K_BLOCK:
        case K_STR: {
            uint32_t n = be_get32(p);
            if (n > uint32_t(es - 4))
                n = uint32_t(es - 4);
            be_put32(o, n);
            std::memcpy(o + 4, p + 4, n);
            o += 4 + n;
            break;
        }
        default: {
            // Fixed-size kinds (packed decimals included): the bytes as held.
            int n = f.dim * es;
            std::memcpy(o, p, size_t(n));
            o += n;
        }
        }
    }
    int32_t L = int32_t(o - (t->pack + 4));
    be_put32(t->pack, uint32_t(L));
    *o = 0x0A;
    return L;
}

// Unpacks the L packed bytes at p into the record buffer.  0 or error 19.
int unpack(txt_tab *t, const uint8_t *p, int32_t L)
{
    uint8_t *rec = t->ts.rec;
    std::memset(rec, 0, size_t(t->ts.reclen));
    const uint8_t *e = p + L;
    auto bad = [t] { return seterr(E_FORMAT, t->name); };
    for (int i = 0; i < t->nfld; i++) {
        const fld_desc &f = t->fld[i];
        int es = t->esize[i];
        uint8_t *o = rec + f.offset;
        switch (f.kind) {
        case K_STR8:
        case K_STR8Z:
            for (int k = 0; k < f.dim; k++, o += es) {
                if (e - p < 2)
                    return bad();
                int n = be_get16(p);
                if (n > f.elen || e - p - 2 < n)
                    return bad();
                std::memcpy(o, p + 2, size_t(n));
                p += 2 + n;
            }
            break;
        case K_WSTR:
            for (int k = 0; k < f.dim; k++, o += es) {
                if (e - p < 2)
                    return bad();
                int n = be_get16(p);
                if (n > f.elen || e - p - 2 < 2 * n)
                    return bad();
                std::memcpy(o, p + 2, size_t(2 * n));
                p += 2 + 2 * n;
            }
            break;
        case K_BLOCK:
        case K_STR: {
            if (e - p < 4)
                return bad();
            uint32_t n = be_get32(p);
            if (n > uint32_t(es - 4) || uint32_t(e - p - 4) < n)
                return bad();
            std::memcpy(o, p, 4 + size_t(n));
            p += 4 + n;
            break;
        }
        default: {
            int n = f.dim * es;
            if (e - p < n)
                return bad();
            std::memcpy(o, p, size_t(n));
            p += n;
        }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- reading

// n bytes of the file at off into dst, through the read-ahead: the bytes
// read (fewer at the end of the file) or an error.
ssize_t fetch(txt_tab *t, void *dst, size_t n, int64_t off)
{
    if (!t->rbuf || n > size_t(RBUF))
        return pread(t->fd, dst, n, off);
    if (off < t->rbase || off + int64_t(n) > t->rbase + t->rlen) {
        ssize_t got = pread(t->fd, t->rbuf, RBUF, off);
        if (got < 0)
            return got;
        t->rbase = off;
        t->rlen = int32_t(got);
    }
    int64_t have = t->rbase + t->rlen - off;
    size_t k = have < int64_t(n) ? size_t(have) : n;
    std::memcpy(dst, t->rbuf + (off - t->rbase), k);
    return ssize_t(k);
}

// The n bytes (at most RBUF) of the file at off where they lie in the
// read-ahead, read there first when needed, without copying them; *got
// tells how many there are: fewer at the end of the file (the result is
// then null), below 0 on an error.
const uint8_t *span(txt_tab *t, size_t n, int64_t off, ssize_t *got)
{
    if (off < t->rbase || off + int64_t(n) > t->rbase + t->rlen) {
        ssize_t r = pread(t->fd, t->rbuf, RBUF, off);
        if (r < 0) {
            *got = r;
            return nullptr;
        }
        t->rbase = off;
        t->rlen = int32_t(r);
    }
    int64_t have = t->rbase + t->rlen - off;
    *got = have < int64_t(n) ? ssize_t(have) : ssize_t(n);
    return *got == ssize_t(n) ? t->rbuf + (off - t->rbase) : nullptr;
}

// Reads the record at t->pos into the buffer: 0 read (live), 1 a dead
// record was read past, RS_END at the end, or an error.
int next_record(txt_tab *t)
{
    if (t->kind == 0) {
        size_t n = size_t(t->ts.reclen) + 1;
        ssize_t got = fetch(t, t->ts.rec, n, t->pos);
        if (got < 0)
            return seterr_errno(t->name);
        if (size_t(got) < n)
            return RS_END;
        t->pos += int64_t(n);
        return t->ts.rec[t->ts.reclen] == 0 ? 1 : 0;
    }
    // Length, packed fields and terminator, unpacked where they lie in the
    // read-ahead; a record that does not fit it goes through the packing
    // buffer.
    uint8_t lb[4];
    ssize_t got = fetch(t, lb, 4, t->pos);
    if (got < 0)
        return seterr_errno(t->name);
    if (got < 4)
        return RS_END;
    uint32_t L = be_get32(lb);
    if (L > uint32_t(t->packmax - 5))
        return seterr(E_FORMAT, t->name);
    const uint8_t *p = t->pack + 4;
    if (t->rbuf && L + 1 <= uint32_t(RBUF))
        p = span(t, size_t(L) + 1, t->pos + 4, &got);
    else
        got = fetch(t, t->pack + 4, size_t(L) + 1, t->pos + 4);
    if (got < 0)
        return seterr_errno(t->name);
    if (size_t(got) < size_t(L) + 1)
        return RS_END;
    t->pos += 4 + int64_t(L) + 1;
    if (p[L] == 0)
        return 1;
    int r = unpack(t, p, int32_t(L));
    return r < 0 ? r : 0;
}

// Reads forward from the current position until a record passes the
// filters (and the installed range when asked).  Text tables read in file
// order only: every step is forward, past the dead records.
int scan(txt_tab *t, drv_rdreq *q, bool range)
{
    auto step = [t](int, int32_t *row) {
        int r;
        while ((r = next_record(t)) == 1) {
        }
        if (r != 0)
            return r;
        *row = ++t->row;
        t->fa.recno = t->row;
        return 0;
    };
    return row_read(step, &t->ts, &t->fa, t->rg, range && t->rg.on, q->link, false, 2, q->mode, q);
}

void rewind(txt_tab *t)
{
    t->pos = t->kind == 1 ? 4 : 0;
    t->row = 0;
}

// ---------------------------------------------------------------- slots

int tx_open(rq_call *c, int kind)
{
    auto *q = static_cast<drv_open *>(c->rec);
    auto *t = static_cast<txt_tab *>(kvg_malloc(q->pool, sizeof(txt_tab)));
    if (!t)
        return -errlast();
    t->ts.pool = q->pool;
    int h = tab_newhdl(&t->ts, sizeof *t);
    if (h < 0)
        return h;
    t->self = t;
    t->kind = kind;
    t->fd = -1;
    std::snprintf(t->name, sizeof t->name, "%s", q->name);
    t->nfld = q->nfld;
    t->fld = q->fld;
    t->ts.reclen = q->reclen;
    // A failed allocation has freed the pool, and the record with it: only
    // the handle entry (found by address) and the descriptor are let go.
    int fd = -1;
    auto fail = [t, &fd](int r) {
        if (fd >= 0)
            close(fd);
        if (r != -E_NOMEM)
            t->self = nullptr;
        tab_freehdl(&t->ts);
        return r;
    };
    // The fields come from the request: each must lie inside the record,
    // and the packed form's worst case sizes the packing buffer.
    int64_t worst = int64_t(q->reclen) + 5;
    auto *esize = static_cast<int32_t *>(kvg_malloc(q->pool, size_t(q->nfld + 1) * sizeof(int32_t)));
    if (!esize)
        return fail(-errlast());
    t->esize = esize;
    for (int i = 0; i < q->nfld; i++) {
        const fld_desc &f = q->fld[i];
        int es = t->esize[i] = typsize(f.kind, f.elen);
        if (es <= 0 || f.dim < 1 || f.offset < 0 || int64_t(f.offset) + int64_t(f.dim) * es > q->reclen ||
            ((f.kind == K_BLOCK || f.kind == K_STR) && (f.dim != 1 || es < 4)))
            return fail(seterr(E_BADARG, OPNAME[kind]));
        if (is_str8(f.kind))
            worst += 2LL * f.dim;
    }
    if (worst > 0x7FFFFFF0)
        return fail(seterr(E_BADARG, OPNAME[kind]));
    path_desc pd;
    char phys[256];
    int r = datapath(&pd, q->name, false, phys);
    if (r < 0)
        return fail(r);
    int mode = q->flags & 0x0C;
    if (mode == 0) {
        int64_t acc = kvf_stat(&pd, 0);
        if (acc < 0)
            return fail(int(acc));
        mode = ((acc & 4) ? 8 : 0) | ((acc & 2) ? 4 : 0);
    }
    t->mode = mode;
    int how = (mode & 8) && (mode & 4) ? O_RDWR : (mode & 8) ? O_RDONLY : O_WRONLY;
    fd = t->fd = open(phys, how | O_CLOEXEC);
    if (fd < 0)
        return fail(seterr_errno(phys));
    if (kind == 1) {
        uint8_t b[4];
        ssize_t got = pread(t->fd, b, 4, 0);
        t->count = got == 4 ? int32_t(be_get32(b)) : 0;
        struct stat st;
        if (fstat(t->fd, &st) < 0)
            return fail(seterr_errno(phys));
        t->end = st.st_size < 4 ? 4 : st.st_size;
    }
    auto *rec = static_cast<uint8_t *>(kvg_malloc(q->pool, size_t(q->reclen) + 1));
    if (!rec)
        return fail(-errlast());
    t->ts.rec = rec;
    std::memset(t->ts.rec, 0, size_t(q->reclen) + 1);
    if (kind == 1) {
        t->packmax = int32_t(worst);
        auto *pk = static_cast<uint8_t *>(kvg_malloc(q->pool, size_t(worst)));
        if (!pk)
            return fail(-errlast());
        t->pack = pk;
    }
    if (mode & 8) {
        auto *rb = static_cast<uint8_t *>(kvg_malloc(q->pool, RBUF));
        if (!rb)
            return fail(-errlast());
        t->rbuf = rb;
    }
    fsr_area &a = t->fa;
    a.pool = q->pool;
    a.handle = int16_t(h);
    a.rec = t->ts.rec;
    a.reclen = q->reclen;
    a.st[0] = a.st[1] = -1;
    std::memcpy(a.name, q->name, sizeof a.name);
    fsrlnkset(&a, nullptr);
    rewind(t);
    return h;
}

int op_tif(rq_call *c) { return tx_open(c, 0); }
int op_tiv(rq_call *c) { return tx_open(c, 1); }

int tx_read(rq_call *c)
{
    txt_tab *t = tab_of(c->handle);
    if (!t)
        return seterr(E_NOTFOUND, "");
    auto *q = static_cast<drv_rdreq *>(c->rec);
    int mode = q->mode & RD_MODE;
    if (mode == 0) {
        rewind(t);
        t->rg.on = false;
    } else if (mode != 2) {
        return seterr(E_NOTSUP, RDNAME[t->kind]);
    }
    return scan(t, q, (q->mode & RD_RANGE) != 0);
}

int tx_readkey(rq_call *c)
{
    txt_tab *t = tab_of(c->handle);
    if (!t)
        return seterr(E_NOTFOUND, "");
    auto *q = static_cast<drv_rdreq *>(c->rec);
    int r = rowrange_open(&t->rg, &t->fa, q);
    if (r < 0)
        return r;
    rewind(t);
    return rowrange_first(&t->rg, scan(t, q, true));
}

int tx_write(rq_call *c)
{
    txt_tab *t = tab_of(c->handle);
    if (!t)
        return seterr(E_NOTFOUND, "");
    t->rlen = 0; // the read-ahead may hold what is replaced
    if (t->kind == 0) {
        t->ts.rec[t->ts.reclen] = 0x0A;
        size_t n = size_t(t->ts.reclen) + 1;
        ssize_t w = pwrite(t->fd, t->ts.rec, n, t->pos);
        if (w < 0 || size_t(w) != n)
            return w < 0 ? seterr_errno(DRVNAME[0]) : seterr(E_DISKFULL, DRVNAME[0]);
        t->pos += int64_t(n);
        return 0;
    }
    int32_t L = pack(t);
    size_t n = size_t(L) + 5;
    ssize_t w = pwrite(t->fd, t->pack, n, t->end);
    if (w < 0 || size_t(w) != n)
        return w < 0 ? seterr_errno(DRVNAME[1]) : seterr(E_DISKFULL, DRVNAME[1]);
    t->end += int64_t(n);
    t->written++;
    return 0;
}

int tx_count(rq_call *c)
{
    txt_tab *t = tab_of(c->handle);
    if (!t)
        return seterr(E_NOTFOUND, "");
    if (t->kind == 1) {
        c->out = t->count + t->written;
        return 0;
    }
    struct stat st;
    if (fstat(t->fd, &st) < 0)
        return seterr_errno(t->name);
    c->out = int32_t(int64_t(st.st_size) / (int64_t(t->ts.reclen) + 1));
    return 0;
}

// The records that pass the filters, counted from the first one; the
// position of the reads (and the row number) is left where it was.
int tx_countw(rq_call *c)
{
    txt_tab *t = tab_of(c->handle);
    if (!t)
        return seterr(E_NOTFOUND, "");
    int64_t pos = t->pos;
    int32_t row = t->row, recno = t->fa.recno;
    int r = fsrprcrun(&t->fa, c->l[0]);
    if (r < 0)
        return r;
    rewind(t);
    int32_t n = 0;
    while ((r = next_record(t)) >= 0 && r != RS_END) {
        if (r == 1)
            continue;
        t->fa.recno = ++t->row;
        if ((r = fsrflttst(&t->fa, c->l[0])) < 0)
            break;
        n += r ? 1 : 0;
    }
    t->pos = pos;
    t->row = row;
    t->fa.recno = recno;
    if (r < 0)
        return r;
    c->out = n;
    return 0;
}

int tx_close(rq_call *c)
{
    txt_tab *t = tab_of(c->handle);
    if (!t)
        return seterr(E_NOTFOUND, "");
    int r = 0;
    if (t->kind == 1 && (t->mode & 4)) {
        uint8_t b[4];
        be_put32(b, uint32_t(t->count + t->written));
        if (pwrite(t->fd, b, 4, 0) != 4)
            r = seterr_errno(t->name);
    }
    close(t->fd);
    pool_hdl pool = t->ts.pool;
    t->self = nullptr;
    tab_freehdl(&t->ts);
    kvg_free(pool);
    return r;
}

int tx_setfilt(rq_call *c) { return fsr_rqfiltadd(area_of(c->handle), c, "tx_setfilt"); }

int tx_dropfilt(rq_call *c) { return fsr_rqfiltdel(area_of(c->handle), c); }

int tx_create(rq_call *c, int kind)
{
    path_desc pd;
    char phys[256];
    int r = datapath(&pd, c->s[0], true, phys);
    if (r < 0)
        return r;
    int fd = open(phys, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno == EEXIST ? 7 : seterr_errno(c->s[0]);
    if (kind == 1) {
        uint8_t z[4] = {};
        if (write(fd, z, 4) != 4) {
            r = seterr_errno(c->s[0]);
            close(fd);
            unlink(phys);
            return r;
        }
    }
    if (close(fd) < 0)
        return seterr_errno(c->s[0]);
    return 0;
}

int tif_create(rq_call *c) { return tx_create(c, 0); }
int tiv_create(rq_call *c) { return tx_create(c, 1); }

int tx_drop(rq_call *c)
{
    path_desc pd;
    char phys[256];
    int r = datapath(&pd, c->s[0], true, phys);
    if (r < 0)
        return r;
    return unlink(phys) < 0 ? seterr_errno(c->s[0]) : 0;
}

int tx_exists(rq_call *c)
{
    path_desc pd;
    int r = datapath(&pd, c->s[0], false, nullptr);
    if (r < 0)
        return r;
    int64_t acc = kvf_stat(&pd, 0);
    return acc < 0 ? int(acc) : int(acc & 7);
}

int tx_alter(rq_call *c, int kind)
{
    path_desc a, b;
    char pa[256], pb[256];
    int r = datapath(&a, c->s[0], true, pa);
    if (r >= 0)
        r = datapath(&b, c->s[1], true, pb);
    if (r < 0)
        return r;
    if (rename(pa, pb) < 0)
        return seterr_errno(c->s[0]);
    if (kind == 0) {
        path_desc la, lb;
        if (path_make(&la, "FIL", c->s[0], "lob", folder_tab[0].name, nullptr, nullptr) >= 0 &&
            path_make(&lb, "FIL", c->s[1], "lob", folder_tab[0].name, nullptr, nullptr) >= 0 &&
            kvf_resolve(&la, pa) >= 0 && kvf_resolve(&lb, pb) >= 0)
            rename(pa, pb); // the companion may be missing
    }
    return 0;
}

int tif_alter(rq_call *c) { return tx_alter(c, 0); }
int tiv_alter(rq_call *c) { return tx_alter(c, 1); }

int tif_refuse(rq_call *) { return seterr(E_NOTSUP, DRVNAME[0]); }
int tiv_refuse(rq_call *) { return seterr(E_NOTSUP, DRVNAME[1]); }

// The slot rows of both kinds: text files (K 0) and views (K 1).
template <int K>
constexpr drv_slotdef tx_slots[] = {
    {DRV_OPEN, K ? op_tiv : op_tif},
    {DRV_DROP, tx_drop},
    {DRV_EXISTS, tx_exists},
    {DRV_CREATE, K ? tiv_create : tif_create},
    {DRV_ERRTEXT, rq_lasterr},
    {DRV_ALTER, K ? tiv_alter : tif_alter},
    {DRV_READ, tx_read},
    {DRV_WRITE, tx_write},
    {DRV_COUNT, tx_count},
    {DRV_COUNTW, tx_countw},
    {DRV_CLOSE, tx_close},
    {DRV_SETFILT, tx_setfilt},
    {DRV_DROPFILT, tx_dropfilt},
    {DRV_READKEY, tx_readkey},
    // Write-family operations these files cannot do; they join nothing.
    {DRV_REWRITE, K ? tiv_refuse : tif_refuse},
    {DRV_DELETE, K ? tiv_refuse : tif_refuse},
    {DRV_UNIQID, K ? tiv_refuse : tif_refuse},
    {DRV_REWRSEL, K ? tiv_refuse : tif_refuse},
    {DRV_LINK, K ? tiv_refuse : tif_refuse},
};
static_assert(drv_once(tx_slots<0>) && drv_once(tx_slots<1>));

struct rows {
    rq_slot s[2][DRV_NSLOT];
};

constexpr rows make_rows()
{
    rows r{};
    drv_fill(r.s[0], tx_slots<0>);
    drv_fill(r.s[1], tx_slots<1>);
    return r;
}

constexpr rows slot_rows = make_rows();

} // namespace

const rq_slot *txt_slots(int kind) { return kind == 0 || kind == 1 ? slot_rows.s[kind] : nullptr; }

int txt_register()
{
    drv_reg(DK_DAT, slot_rows.s[0]);
    drv_reg(DK_DT2, slot_rows.s[1]);
    return 0;
}

fsr_area *txt_area(int handle) { return area_of(handle); }
