// The in-memory table driver of the test server.
#include "memtab.h"

#include <cstring>

#include "lang/cst.h"
#include "lang/fsr.h"
#include "lang/fsrprc.h"
#include "runtime/err.h"
#include "runtime/val.h"

namespace {

// One open table; the tab_state comes first so that the open-table table
// points at the record.
struct mem_tab {
    tab_state ts;
    // Shares the record buffer of ts: mem_open points fa.rec at ts.rec.
    fsr_area fa;
    uint8_t *rows; // nrows images of ts.reclen bytes
    int32_t nrows;
    int32_t cap;
    int32_t cur;   // current row, -1 none
    int32_t rpart; // part of the open key range, 0 none
    // Bounds of the open key range; the first byte of an image is its part count, and 0 leaves
    // that side open.
    uint8_t lo[FSR_IMGBUF];
    uint8_t hi[FSR_IMGBUF];
    mem_tab *self;       // marks a record of this driver
    const idx_desc *idx; // the open request's indexes (in the table's pool)
    const fld_desc *fld;
    int32_t nidx, nfld;
};

// Gives null for a handle tab_get does not know and for a record whose self does not point back at
// it. The cast holds only because ts is the first member.
mem_tab *tab_of(int handle)
{
    auto *m = reinterpret_cast<mem_tab *>(tab_get(handle));
    return m && m->self == m ? m : nullptr;
}

fsr_area *area_of(int handle)
{
    mem_tab *m = tab_of(handle);
    return m ? &m->fa : nullptr;
}

// The dictionary key: one part per index, a field node per index part.
int dictkey(mem_tab *m, const drv_open *q)
{
    // The program object lives in the table's pool and goes away with it in mem_close.
    auto *o = static_cast<prg_obj *>(kvg_malloc(m->ts.pool, sizeof(prg_obj)));
    if (!o)
        return -errlast();
    int r = cobjinit(o, m->ts.pool);
    if (r < 0)
        return r;
    uint16_t first[DRV_NIDX] = {};
    for (int i = 0; i < q->nidx; ++i) {
        int prev = 0;
        for (int j = 0; j < q->idx[i].nparts; ++j) {
            int32_t off = q->idx[i].off[j];
            const fld_desc *f = nullptr;
            // An index part is a byte offset, so its field is the one whose span covers it, array
            // elements included: 4-byte elements at offset 8 with dim 3 cover 8 to 19, and a part
            // at 12 hits the second element.
            for (int k = 0; k < q->nfld && !f; ++k)
                if (q->fld[k].offset <= off &&
                    off < q->fld[k].offset + q->fld[k].dim * typsize(q->fld[k].kind, q->fld[k].elen))
                    f = &q->fld[k];
            if (!f)
                return seterr(E_BADARG, "mem_open");
            // A part is a pair: a field node, and a code-0 node that points at it and carries the
            // part's desc value. A negative fn is carried over into cn, so one test catches both
            // failures.
            int fn = addexp(o, N_FIELD, m->ts.handle, off, f->elen, f->kind, 0);
            int cn = fn < 0 ? fn : addexp(o, 0, fn, 0, 0, q->idx[i].desc[j], 0);
            if (cn < 0)
                return cn;
            // Word 5 links a part to its successor; only the first part of an index is recorded in
            // first.
            if (prev)
                prg_exp(o, prev)->w[5] = static_cast<uint16_t>(cn);
            else
                first[i] = static_cast<uint16_t>(cn);
            prev = cn;
        }
    }
    return fsrkeydict(&m->fa, o, first, q->nidx);
}

// Builds the table record in the request's pool, takes a handle for it, then prepares the record
// buffer, the evaluation area and the key dictionary. A failure after the handle was taken gives
// the handle back.
int mem_open(rq_call *c)
{
    auto *q = static_cast<drv_open *>(c->rec);
    auto *m = static_cast<mem_tab *>(kvg_malloc(q->pool, sizeof(mem_tab)));
    if (!m)
        return -errlast();
    m->ts.pool = q->pool;
    int h = tab_newhdl(&m->ts, sizeof *m);
    if (h < 0)
        return h;
    m->self = m;
    m->cur = -1;
    m->ts.reclen = q->reclen;
    // Only the pointers are kept, so both arrays must live as long as the table: dupkey and
    // partsize read them on later writes.
    m->idx = q->idx;
    m->fld = q->fld;
    m->nidx = q->nidx;
    m->nfld = q->nfld;
    m->ts.rec2len = -1;
    // At least one byte is asked for, so a record length of 0 still gets a buffer.
    m->ts.rec = static_cast<uint8_t *>(kvg_malloc(q->pool, size_t(q->reclen > 0 ? q->reclen : 1)));
    int r = m->ts.rec ? 0 : -errlast();
    if (r >= 0) {
        std::memset(m->ts.rec, 0, size_t(q->reclen > 0 ? q->reclen : 1));
        fsr_area &a = m->fa;
        a.pool = q->pool;
        a.handle = static_cast<int16_t>(h);
        a.rec = m->ts.rec;
        a.reclen = q->reclen;
        a.st[0] = a.st[1] = -1;
        std::memcpy(a.name, q->name, sizeof a.name);
        fsrlnkset(&a, nullptr);
        // Comes last because it needs the handle for its field nodes and the prepared area for
        // fsrkeydict.
        r = dictkey(m, q);
    }
    if (r < 0) {
        tab_freehdl(&m->ts);
        return r;
    }
    return h;
}

int mem_close(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    if (!m)
        return seterr(E_NOTFOUND, "");
    // The record itself lies in this pool, so the pool handle is copied out first and the pool is
    // freed last, after the table handle.
    pool_hdl pool = m->ts.pool;
    m->self = nullptr;
    tab_freehdl(&m->ts);
    return kvg_free(pool);
}

// Bytes of the element of a key part at record offset off.
int partsize(const mem_tab *m, int32_t off)
{
    for (int k = 0; k < m->nfld; ++k) {
        const fld_desc &f = m->fld[k];
        int es = typsize(f.kind, f.elen);
        // Counts from off to the end of the element it falls in: with 4-byte elements from offset
        // 8, off 12 gives 4 - 0 = 4 and off 10 gives 4 - 2 = 2.
        if (f.offset <= off && off < f.offset + f.dim * es)
            return es - (off - f.offset) % es;
    }
    return 0;
}

// Does row i hold the key of a unique index that the record buffer holds?
bool dupkey(const mem_tab *m, int i)
{
    const uint8_t *row = m->rows + size_t(i) * size_t(m->ts.reclen);
    for (int x = 0; x < m->nidx; ++x) {
        const idx_desc &d = m->idx[x];
        // Bit 0 of flags marks a unique index. An index without parts must be skipped, since same
        // would stay true and match any row.
        if (!(d.flags & 1) || d.nparts == 0)
            continue;
        bool same = true;
        for (int j = 0; j < d.nparts && same; ++j)
            same = std::memcmp(row + d.off[j], m->ts.rec + d.off[j], size_t(partsize(m, d.off[j]))) == 0;
        if (same)
            return true;
    }
    return false;
}

// Appends the record buffer as a new row and makes it current. The duplicate test runs before the
// array grows, so RS_DUP leaves rows, count and current row as they were.
int mem_write(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    if (!m)
        return seterr(E_NOTFOUND, "");
    for (int i = 0; i < m->nrows; ++i)
        if (dupkey(m, i))
            return RS_DUP;
    if (m->nrows == m->cap) {
        // Capacity goes 16, 32, 64 and so on; the 17th row causes the first realloc. rows and cap
        // change only after the allocation worked.
        int cap = m->cap ? 2 * m->cap : 16;
        size_t bytes = size_t(cap) * size_t(m->ts.reclen > 0 ? m->ts.reclen : 1);
        auto *rows = static_cast<uint8_t *>(m->rows ? kvg_realloc(m->ts.pool, m->rows, bytes)
                                                    : kvg_malloc(m->ts.pool, bytes));
        if (!rows)
            return -errlast();
        m->rows = rows;
        m->cap = cap;
    }
    std::memcpy(m->rows + size_t(m->nrows) * size_t(m->ts.reclen), m->ts.rec, size_t(m->ts.reclen));
    m->cur = m->nrows++;
    return 0;
}

// Puts row i in the record buffer.
void loadrow(mem_tab *m, int i)
{
    std::memcpy(m->ts.rec, m->rows + size_t(i) * size_t(m->ts.reclen), size_t(m->ts.reclen));
    // The evaluator's record numbers start at 1, the row indexes at 0.
    m->fa.recno = i + 1;
}

// Does the row in the buffer pass the open range (when asked) and the
// filters of owner?  1, 0 or an error.
int passes(mem_tab *m, int owner, bool range)
{
    if (range && m->rpart) {
        int c;
        // A count byte of 0 skips the bound. A result of -1 means the row lies below the range and
        // fails; anything under -1 is an error code and is passed on.
        if (m->lo[0] && (c = fsrkeycmp(&m->fa, m->rpart, m->lo, m->lo[0])) < 0)
            return c < -1 ? c : 0;
        if (m->hi[0] && (c = fsrkeycmp(&m->fa, m->rpart, m->hi, m->hi[0])) > 0)
            return 0;
        if (m->hi[0] && c < -1)
            return c;
    }
    return fsrflttst(&m->fa, owner);
}

// Does the row's key relate to the image as mode asks?  1, 0 or an error.
int keyok(mem_tab *m, int part, const uint8_t *key, int parts, int mode)
{
    if (mode < 5)
        return 1;
    int c = fsrkeycmp(&m->fa, part, key, parts);
    if (c < -1)
        return c;
    int f = fsrmodeflags(mode);
    return (c < 0 && (f & FSR_LESS)) || (c > 0 && (f & FSR_GREATER)) || (c == 0 && (f & FSR_EQUAL));
}

// Scans from row `from` in direction dir for a row that passes; the row
// found becomes current.  RS_END (or RS_NOKEY for mode 5) when none.
int scan(mem_tab *m, drv_rdreq *q, int from, int dir, int mode, bool range)
{
    int part = q->hintidx & 0xFF;
    // Both ends are tested, so callers may start outside the rows: cur + 1 behind the last row or
    // cur - 1 before the first runs no step.
    for (int i = from; i >= 0 && i < m->nrows; i += dir) {
        loadrow(m, i);
        int r = keyok(m, part, q->key, q->parts, mode);
        if (r > 0)
            r = passes(m, q->link, range);
        if (r < 0)
            return r;
        if (r == 0)
            continue;
        m->cur = i;
        q->res[0] = m->ts.handle;
        q->nres = 1;
        return RS_FOUND;
    }
    // The loop has filled the record buffer with rejected rows, so the current row is loaded again
    // to keep the buffer and cur in step.
    if (m->cur >= 0 && m->cur < m->nrows)
        loadrow(m, m->cur);
    return mode == 5 ? RS_NOKEY : RS_END;
}

// A read through the table's selection (slot of the link) sends its row.
int selimage(mem_tab *m, int link, int mode)
{
    if (link < 0 || link >= FSR_NSEL)
        return 0;
    fsr_sel &s = m->fa.sel[link];
    // With no selection in the slot, or one whose flag7 is clear on a read outside a range, no
    // second image is made.
    if (!s.head || !(s.flag7 || (mode & RD_RANGE)))
        return 0;
    int r = fsrselsav(m->ts.handle, &m->fa, &s.obj, s.head, s.rowsize);
    if (r < 0)
        return r;
    // The decoder releases the second image after the reply.
    m->ts.rec2 = m->fa.side;
    m->ts.rec2len = m->fa.sidelen;
    // The side buffer now belongs to ts.rec2; clearing it here leaves one owner.
    m->fa.side = nullptr;
    m->fa.sidelen = 0;
    for (auto &w : m->ts.idx2)
        w[0] = w[1] = 1;
    return 0;
}

int mem_read(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    if (!m)
        return seterr(E_NOTFOUND, "");
    auto *q = static_cast<drv_rdreq *>(c->rec);
    int mode = q->mode & RD_MODE;
    bool range = (q->mode & RD_RANGE) != 0;
    int r;
    // fsrprcrun is called when a read starts a new search, from the first row or by key; modes 1
    // to 4 do without it.
    if (mode == 0 || mode >= 5) {
        if ((r = fsrprcrun(&m->fa, q->link)) < 0)
            return r;
    }
    switch (mode) {
    case 0: r = scan(m, q, 0, 1, mode, range); break;
    case 1: r = scan(m, q, m->nrows - 1, -1, mode, range); break;
    case 2: r = scan(m, q, m->cur + 1, 1, mode, range); break;
    case 3: r = scan(m, q, m->cur - 1, -1, mode, range); break;
    // Mode 0 without a range leaves only the filters to test. The scan starts at the current row
    // and goes forward, so a row they reject gives way to a later one.
    case 4: r = m->cur >= 0 ? scan(m, q, m->cur, 1, 0, false) : RS_END; break;
    case 8:
    case 9: r = scan(m, q, m->nrows - 1, -1, mode, range); break;
    default: r = scan(m, q, 0, 1, mode, range); break;
    }
    if (r == RS_FOUND && (r = selimage(m, q->link, q->mode)) < 0)
        return r;
    return r;
}

int mem_readkey(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    if (!m)
        return seterr(E_NOTFOUND, "");
    auto *q = static_cast<drv_rdreq *>(c->rec);
    // Zeroed images have a part count of 0, so a bound the request does not give stays open and
    // nothing of an earlier range survives.
    std::memset(m->lo, 0, sizeof m->lo);
    std::memset(m->hi, 0, sizeof m->hi);
    if (q->key)
        std::memcpy(m->lo, q->key, DRV_KEYMAX);
    if (q->key2)
        std::memcpy(m->hi, q->key2, DRV_KEYMAX);
    m->rpart = q->hintidx & 0xFF;
    if ((m->rpart < 1 || m->rpart > FSR_NPART) && m->rpart != 0)
        return seterr(E_BADARG, "mem_readkey");
    int r = fsrprcrun(&m->fa, q->link);
    if (r < 0)
        return r;
    // Mode 0 switches off the key test in keyok, as passes checks the bounds; a range without rows
    // answers RS_END.
    r = scan(m, q, 0, 1, 0, true);
    if (r == RS_FOUND && (r = selimage(m, q->link, q->mode | RD_RANGE)) < 0)
        return r;
    return r;
}

int mem_count(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    if (!m)
        return seterr(E_NOTFOUND, "");
    int n = 0;
    for (int i = 0; i < m->nrows; ++i) {
        loadrow(m, i);
        int r = fsrflttst(&m->fa, 0);
        if (r < 0)
            return r;
        n += r;
    }
    c->out = n;
    return 0;
}

int mem_setfilt(rq_call *c) { return fsr_rqfiltadd(area_of(c->handle), c, "mem_setfilt"); }

int mem_dropfilt(rq_call *c) { return fsr_rqfiltdel(area_of(c->handle), c); }

int mem_defkey(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    auto *q = static_cast<drv_objreq *>(c->rec);
    if (!m || !q->obj || q->n < 1)
        return seterr(E_BADARG, "mem_defkey");
    uint16_t defs[DRV_NIDX];
    int16_t parts[DRV_NIDX];
    for (int i = 0; i < q->n; ++i)
        defs[i] = q->bytes[i];
    int r = fsrkeydef(&m->fa, q->obj, defs, q->n, c->b[1], parts);
    if (r < 0)
        return r;
    // Reached only on success; after an error the request still carries its object.
    q->obj = nullptr;
    for (int i = 0; i < q->n; ++i)
        q->bytes[i] = static_cast<uint8_t>(parts[i]);
    return r;
}

int mem_dropkey(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    return m ? fsrkeydel(&m->fa, c->b[0], nullptr) : seterr(E_NOTFOUND, "");
}

// Applies the assignments to every row that passes the filters: each row
// is updated whole or not at all, and the first error stops the run.
int mem_rewrsel(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    auto *q = static_cast<drv_objreq *>(c->rec);
    if (!m || !q->obj)
        return seterr(E_BADARG, "mem_rewrsel");
    int n = 0;
    for (int i = 0; i < m->nrows; ++i) {
        loadrow(m, i);
        int r = fsrflttst(&m->fa, 0);
        // fsrexe assigns in the record buffer, and the stored row is replaced only after it
        // succeeded. Rows rewritten before an error keep their new values.
        if (r == 1)
            r = fsrexe(m->ts.handle, q->obj, c->b[0]);
        else if (r == 0)
            continue;
        if (r < 0)
            return r;
        std::memcpy(m->rows + size_t(i) * size_t(m->ts.reclen), m->ts.rec, size_t(m->ts.reclen));
        ++n;
    }
    q->result = n;
    return 0;
}

int mem_crsel(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    auto *q = static_cast<drv_objreq *>(c->rec);
    if (!m || !q->obj)
        return seterr(E_BADARG, "mem_crsel");
    return fsrseldef(&m->fa, q->obj, c->b[0], c->b[1], c->b[2], nullptr, 1);
}

int mem_dlsel(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    return m ? fsrseldel(&m->fa, c->b[0]) : seterr(E_NOTFOUND, "");
}

int mem_delete(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    if (!m)
        return seterr(E_NOTFOUND, "");
    if (m->cur < 0 || m->cur >= m->nrows)
        return RS_END;
    size_t len = size_t(m->ts.reclen);
    // Closes the gap by moving the rows behind it: deleting row 1 of 4 moves 4 - 1 - 1 = 2 rows.
    std::memmove(m->rows + size_t(m->cur) * len, m->rows + size_t(m->cur + 1) * len,
                 size_t(m->nrows - m->cur - 1) * len);
    --m->nrows;
    // Stepping back makes mode 2, which starts at cur + 1, read the row that has just moved into
    // the gap.
    --m->cur;
    c->out = 1;
    return 0;
}

// Replaces the current row with the record buffer; a unique key another
// row holds is a duplicate.
int mem_rewrite(rq_call *c)
{
    mem_tab *m = tab_of(c->handle);
    if (!m)
        return seterr(E_NOTFOUND, "");
    if (m->cur < 0 || m->cur >= m->nrows)
        return RS_END;
    // The current row is left out, because keeping its own key is no duplicate.
    for (int i = 0; i < m->nrows; ++i)
        if (i != m->cur && dupkey(m, i))
            return RS_DUP;
    std::memcpy(m->rows + size_t(m->cur) * size_t(m->ts.reclen), m->ts.rec, size_t(m->ts.reclen));
    return 0;
}

int mem_freeprc(rq_call *) { return fsrclp(); }

// The driver's slot row.
constexpr drv_slotdef mem_slotdefs[] = {
    {DRV_OPEN, mem_open},       {DRV_FREEPRC, mem_freeprc}, {DRV_READ, mem_read},       {DRV_WRITE, mem_write},
    {DRV_REWRITE, mem_rewrite}, {DRV_DELETE, mem_delete},   {DRV_COUNT, mem_count},     {DRV_CLOSE, mem_close},
    {DRV_DEFKEY, mem_defkey},   {DRV_SETFILT, mem_setfilt}, {DRV_DROPKEY, mem_dropkey}, {DRV_DROPFILT, mem_dropfilt},
    {DRV_REWRSEL, mem_rewrsel}, {DRV_READKEY, mem_readkey}, {DRV_CRSEL, mem_crsel},     {DRV_DLSEL, mem_dlsel},
};
static_assert(drv_once(mem_slotdefs));

rq_slot slots[DRV_NSLOT];

} // namespace

fsr_area *mem_area(int handle) { return area_of(handle); }

int mem_register()
{
    for (rq_slot &s : slots)
        s = nullptr;
    drv_fill(slots, mem_slotdefs);
    fsr_settab(area_of);
    return drv_reg(MEM_KIND, slots);
}
