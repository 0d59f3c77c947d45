// Command-output table driver: spool a command's output, read it as records.
#include "engine/data/cmdtab.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "engine/data/dbproto.h"
#include "engine/data/rowtab.h"
#include "engine/data/tabdesc.h"
#include "lang/fsr.h"
#include "lang/fsrprc.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/val.h"

namespace {

constexpr int SPOOL_PIECE = 256; // bytes copied per output line piece
constexpr const char *DRV_NAME = "sys";

// One open command-output table; the tab_state comes first so the record is
// what the open-table table points at, the evaluation area (filters,
// selections) right after it.
struct cmd_hdl {
    tab_state ts;
    fsr_area fa;
    char name[256];   // "[host@]command"
    char spool[4096]; // path of the spool file
    int32_t flags;    // open flags
    int32_t nfld;
    fld_desc *fld;
    int file;      // file-layer handle of the spool (reading)
    int64_t pos;   // position of the current record
    int64_t size;  // spool length
    int32_t lines; // spool lines
    int32_t row;   // row number (from 1) of the current record
    bool eof;      // the last read reached the end
    row_range rg;  // the key range opened by DT_READKEY
};

// Process-wide driver state: the driver's records by table handle.
struct cmd_global {
    cmd_hdl *tabs[TAB_MAXHDL + 1];
};

cmd_global cg;

cmd_hdl *hdl_of(int handle)
{
    tab_state *t = tab_get(handle);
    if (!t || handle < 1 || handle > TAB_MAXHDL || cg.tabs[handle] != reinterpret_cast<cmd_hdl *>(t))
        return nullptr;
    return cg.tabs[handle];
}

fsr_area *area_of(int handle)
{
    cmd_hdl *c = hdl_of(handle);
    return c ? &c->fa : nullptr;
}

// Temporary directory of the spool files.
const char *tmp_dir()
{
    const char *d = getenv("TMPDIR");
    return d && *d ? d : "/tmp";
}

// Runs the command and copies its output into a new spool file whose path
// goes to spool (4096 bytes) and its line count to *lines; the spool is
// removed on every failure.  A
// failed allocation frees the pool with everything in it, so nothing here
// lives in the pool but the file-layer slots.  0 or an error.
int spool_output(const char *name, pool_hdl pool, char *spool, int32_t *lines)
{
    spool[0] = 0;
    *lines = 0;
    char host[256] = {};
    const char *cmd = name;
    const char *at = strchr(name, '@');
    if (at) {
        size_t n = size_t(at - name);
        memcpy(host, name, n < sizeof host ? n : sizeof host - 1);
        cmd = at + 1;
    }
    int in = kvf_popen(pool, cmd, "r", at ? host : nullptr);
    if (in < 0)
        return in;
    int len = snprintf(spool, 4096, "%s/kvltXXXXXX", tmp_dir());
    int fd = len > 0 && len < 4096 ? mkostemp(spool, O_CLOEXEC) : -1;
    if (fd < 0) {
        int r = seterr_errno("op_cis");
        spool[0] = 0;
        kvf_close(in);
        return r;
    }
    int out = kvf_sopen(pool, fd, "w", spool);
    int r = out;
    char piece[SPOOL_PIECE + 1];
    while (r >= 0) {
        int g = kvf_fgets(in, piece, sizeof piece);
        if (g < 0) {
            r = g;
            break;
        }
        int n = int(strlen(piece));
        if (n == 0)
            break;
        r = kvf_fwrite(out, piece, n);
        // A piece without its newline (a long line cut, or the last line)
        // still makes a line of its own.
        if (r >= 0 && piece[n - 1] != '\n')
            r = kvf_putc(out, '\n');
        ++*lines;
        if (g == 0)
            break;
    }
    if (kvg_index(pool)) { // else the pool's files went with it
        int rc = kvf_close(in);
        if (out >= 0) {
            int oc = kvf_close(out);
            if (r >= 0 && oc < 0)
                r = oc;
        }
        if (r >= 0 && rc < 0)
            r = rc;
    }
    if (r < 0) {
        unlink(spool);
        spool[0] = 0;
        return r;
    }
    return 0;
}

int op_cis(rq_call *call)
{
    auto *q = static_cast<drv_open *>(call->rec);
    pool_hdl pool = q->pool;
    auto *c = static_cast<cmd_hdl *>(kvg_malloc(pool, sizeof(cmd_hdl)));
    if (!c)
        return -errlast();
    c->ts.pool = pool;
    int h = tab_newhdl(&c->ts, sizeof *c);
    if (h < 0)
        return h;
    // The open-table table gives a handle only once while its table lives;
    // an entry still here belongs to a table whose pool went away.
    cg.tabs[h] = nullptr;
    // Until the end, c is touched only while the pool is alive: a failed
    // allocation frees it.
    char spool[4096];
    int file = -1;
    int64_t size = -1;
    uint8_t *rec = nullptr;
    int32_t lines = 0;
    int r = spool_output(q->name, pool, spool, &lines);
    if (r >= 0) {
        int fd = open(spool, O_RDONLY | O_CLOEXEC);
        r = fd < 0 ? seterr_errno(spool) : kvf_sopen(pool, fd, "r", spool);
        if (r >= 0)
            file = r;
    }
    if (r >= 0 && (r = kvf_fseek(file, 0, SEEK_END)) >= 0) {
        size = kvf_ftell(file);
        r = size < 0 ? int(size) : kvf_fseek(file, 0, SEEK_SET);
    }
    if (r >= 0) {
        size_t n = size_t(q->reclen > 0 ? q->reclen : 1);
        rec = static_cast<uint8_t *>(kvg_malloc(pool, n));
        if (rec)
            memset(rec, 0, n);
        else
            r = -errlast();
    }
    if (r < 0) {
        if (file >= 0 && kvg_index(pool))
            kvf_close(file);
        if (spool[0])
            unlink(spool);
        tab_freehdl(&c->ts); // compares the address only
        return r;
    }
    snprintf(c->name, sizeof c->name, "%s", q->name);
    memcpy(c->spool, spool, sizeof c->spool);
    c->file = file;
    c->size = size;
    c->lines = lines;
    c->ts.reclen = q->reclen;
    c->ts.rec = rec;
    c->flags = q->flags;
    c->nfld = q->nfld;
    c->fld = q->fld;
    c->pos = 0;
    fsr_area &a = c->fa;
    a.pool = pool;
    a.handle = int16_t(h);
    a.rec = c->ts.rec;
    a.reclen = c->ts.reclen;
    a.st[0] = a.st[1] = -1;
    memcpy(a.name, c->name, sizeof a.name);
    fsrlnkset(&a, nullptr);
    cg.tabs[h] = c;
    return h;
}

// Moves to the start of the line before the position: 4 at the start of
// the file.  From the end after a read that reached it, the end itself is
// the start of the step.
int step_back(cmd_hdl *c, int64_t *pos)
{
    if (c->eof) {
        c->eof = false;
        *pos = c->size;
        return 0;
    }
    if (*pos <= 0)
        return RS_END;
    // Scan backwards from two bytes before the position for a newline.
    int64_t p = *pos - 2;
    char chunk[512];
    while (p >= 0) {
        int64_t from = p + 1 > int64_t(sizeof chunk) ? p + 1 - int64_t(sizeof chunk) : 0;
        int n = int(p + 1 - from);
        int r = kvf_fseek(c->file, from, SEEK_SET);
        if (r < 0)
            return r;
        r = kvf_fread(c->file, chunk, n);
        if (r < 0)
            return r;
        for (int i = (r < n ? r : n) - 1; i >= 0; i--) {
            if (chunk[i] == '\n') {
                *pos = from + i + 1;
                return 0;
            }
        }
        p = from - 1;
    }
    *pos = 0;
    return 0;
}

// Reads the record at the file position: 0, or 4 at the end.
int read_line(cmd_hdl *c)
{
    unsigned char ch = 0;
    int r = 1;
    memset(c->ts.rec, 0, size_t(c->ts.reclen));
    bool line_end = false;
    for (int i = 0; i < c->nfld && !line_end; i++) {
        do {
            r = kvf_getc(c->file, &ch);
        } while (r > 0 && ch == ' ');
        if (r < 0)
            return r;
        if (r == 0) {
            c->eof = true;
            return RS_END;
        }
        const fld_desc &f = c->fld[i];
        int room = f.elen;
        bool fits = f.offset >= 0 && f.offset + room <= c->ts.reclen;
        int n = 0;
        while (r > 0 && ch != ' ' && ch != '\n') {
            if (n < room && fits)
                c->ts.rec[f.offset + n] = ch;
            n++;
            r = kvf_getc(c->file, &ch);
        }
        if (r < 0)
            return r;
        if (r == 0 || ch == '\n')
            line_end = true;
    }
    // Words beyond the last field are read past.
    if (!line_end) {
        do {
            r = kvf_getc(c->file, &ch);
        } while (r > 0 && ch != '\n');
        if (r < 0)
            return r;
        if (r == 0 && c->nfld == 0) {
            c->eof = true;
            return RS_END;
        }
    }
    return 0;
}

// Positions for mode 0..4 and reads the record there: 0 or 4 (or an error).
int read_at(cmd_hdl *c, int mode)
{
    int64_t pos = kvf_ftell(c->file);
    if (pos < 0)
        return int(pos);
    int r = 0;
    int32_t row = c->row;
    switch (mode) {
    case 0: // first
        c->eof = false;
        pos = 0;
        row = 1;
        break;
    case 1: // last
        c->eof = false;
        pos = c->size;
        r = step_back(c, &pos);
        row = c->lines;
        break;
    case 2: // next
        row++;
        break;
    case 3: // previous
        r = step_back(c, &pos);
        if (r == 0)
            r = step_back(c, &pos);
        row--;
        break;
    default: // current
        pos = c->pos;
        break;
    }
    if (r < 0)
        return r;
    if (r == RS_END) {
        c->pos = 0;
        c->row = 0;
        kvf_fseek(c->file, 0, SEEK_SET);
        return RS_END;
    }
    if (mode != 2 && (r = kvf_fseek(c->file, pos, SEEK_SET)) < 0)
        return r;
    c->pos = pos;
    c->fa.recno = int32_t(pos);
    r = read_line(c);
    // Past the last line the row stays one beyond it, so "previous" then
    // gives the last line again.
    c->row = r == RS_END && row > c->lines ? c->lines + 1 : row;
    return r;
}

// Reads in mode 0..4 and goes on in the mode's direction past the records
// that the open key range (when the mode word continues it) or the filters
// leave out.  0 with the handle in the result list, 4, or an error.
// A read that asks for the column selection (or whose selection serves
// every read) hands its row over as the second image.
int read_loop(cmd_hdl *c, drv_rdreq *q, int mode, int word)
{
    auto step = [c](int m, int32_t *row) {
        int r = read_at(c, m);
        *row = c->row;
        return r;
    };
    return row_read(step, &c->ts, &c->fa, c->rg, c->rg.on && (word & RD_RANGE), 0, true, mode, word, q);
}

int rd_sys(rq_call *call)
{
    cmd_hdl *c = hdl_of(call->handle);
    if (!c)
        return seterr(E_NOTFOUND, "");
    auto *q = static_cast<drv_rdreq *>(call->rec);
    int mode = q->mode & RD_MODE;
    if (mode > 4)
        return seterr(E_NOTSUP, "rd_sys");
    return read_loop(c, q, mode, q->mode);
}

// First record of a key range over the row order: index 0 and at most one
// part, else error 21.
int rk_sys(rq_call *call)
{
    cmd_hdl *c = hdl_of(call->handle);
    if (!c)
        return seterr(E_NOTFOUND, "");
    auto *q = static_cast<drv_rdreq *>(call->rec);
    int r = rowrange_open(&c->rg, &c->fa, q);
    return r < 0 ? r : rowrange_first(&c->rg, read_loop(c, q, 0, q->mode | RD_RANGE));
}

int sf_sys(rq_call *call) { return fsr_rqfiltadd(area_of(call->handle), call, "sf_sys"); }

int df_sys(rq_call *call) { return fsr_rqfiltdel(area_of(call->handle), call); }

int cs_sys(rq_call *call)
{
    cmd_hdl *c = hdl_of(call->handle);
    auto *q = static_cast<drv_objreq *>(call->rec);
    if (!c || !q->obj || call->b[2] != 0)
        return seterr(E_BADARG, "vtbcrsel");
    return fsrseldef(&c->fa, q->obj, call->b[0], call->b[1], 0, nullptr, 1);
}

int ds_sys(rq_call *call)
{
    cmd_hdl *c = hdl_of(call->handle);
    if (!c || call->b[0] != 0)
        return seterr(E_BADARG, "vtbdlsel");
    return fsrseldel(&c->fa, 0);
}

int cl_sys(rq_call *call)
{
    cmd_hdl *c = hdl_of(call->handle);
    if (!c)
        return seterr(E_NOTFOUND, "");
    int h = call->handle;
    cg.tabs[h] = nullptr;
    kvf_close(c->file);
    if (c->spool[0])
        unlink(c->spool);
    pool_hdl pool = c->ts.pool;
    tab_freehdl(&c->ts);
    kvg_free(pool);
    return 0;
}

int ex_sys(rq_call *) { return RS_END; }
int no_sys(rq_call *) { return seterr(E_NOTSUP, DRV_NAME); }

// The driver's slot row.
constexpr drv_slotdef cmd_slotdefs[] = {
    {DRV_OPEN, op_cis},
    {DRV_EXISTS, ex_sys},
    {DRV_ERRTEXT, rq_lasterr},
    {DRV_READ, rd_sys},
    {DRV_CLOSE, cl_sys},
    // A command's output is read, never written, and joins nothing.
    {DRV_WRITE, no_sys},
    {DRV_REWRITE, no_sys},
    {DRV_DELETE, no_sys},
    {DRV_UNIQID, no_sys},
    {DRV_LINK, no_sys},
    {DRV_REWRSEL, no_sys},
    {DRV_SETFILT, sf_sys},
    {DRV_DROPFILT, df_sys},
    {DRV_READKEY, rk_sys},
    {DRV_CRSEL, cs_sys},
    {DRV_DLSEL, ds_sys},
};
static_assert(drv_once(cmd_slotdefs));

rq_slot slots[DRV_NSLOT];

} // namespace

const rq_slot *cmd_slots()
{
    for (rq_slot &s : slots)
        s = nullptr;
    drv_fill(slots, cmd_slotdefs);
    return slots;
}

int cmd_register() { return drv_reg(DK_CMD, cmd_slots()); }

fsr_area *cmd_area(int handle) { return area_of(handle); }
