// Virtual tables over arrays: the argument registry and the kind-6 driver.
#include "engine/data/vtb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/data/tabdesc.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fsrprc.h"
#include "lang/fsr.h"
#include "lang/kvldefs.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/str.h"
#include "runtime/val.h"
#include "runtime/valop.h"

namespace {

constexpr const char *DRV_NAME = "vtb";
constexpr int NKEY = 16; // keys 1..16 beside key 0 (row order)

// ---- registry

struct reg_ent {
    pool_hdl pool; // the copy's pool, 0 for a free slot
    arg_ent *args; // entries ended by ARG_END
    int n;
};

struct vtb_global {
    reg_ent reg[VTB_NREG + 1];
    fsr_tabfn next; // the evaluation hook found before ours
    struct vtb_hdl *tabs[TAB_MAXHDL + 1];
};

// One array of the table, seen through its parameter in class "L".
struct vtb_arr {
    var_desc *par; // parameter variable of class L
    char name[VAR_NAMELEN + 1];
    int nsub;  // 1 or 2
    int first; // elements of the first subscript (2 subscripts)
};

// One open virtual table; the tab_state first, the evaluation area after.
struct vtb_hdl {
    tab_state ts;
    fsr_area fa;
    char abbr[5];
    int cls; // class "L"
    int nfld;
    fld_desc *fld;
    int narr;
    vtb_arr *arr;
    int32_t maxrow;           // highest row index (-1: no rows)
    int32_t cur[2];           // cursors 0 and 1 (positions; -1 none)
    int32_t *order[NKEY + 1]; // per key: sorted rows, then reversed (null: none)
};

vtb_global vg;

bool regok(int n) { return n >= 1 && n <= VTB_NREG && vg.reg[n].pool && kvg_index(vg.reg[n].pool); }

vtb_hdl *hdl_of(int handle)
{
    tab_state *t = tab_get(handle);
    if (!t || handle < 1 || handle > TAB_MAXHDL || vg.tabs[handle] != reinterpret_cast<vtb_hdl *>(t))
        return nullptr;
    return vg.tabs[handle];
}

fsr_area *area_hook(int handle)
{
    vtb_hdl *c = hdl_of(handle & 0xFF);
    if (c)
        return &c->fa;
    return vg.next ? vg.next(handle) : nullptr;
}

// ---- open

// Removes what an open or a close leaves: the class, the handle, the pool.
void release(vtb_hdl *c, bool entered)
{
    if (c->cls > 0)
        clsdelete(c->cls);
    c->cls = 0;
    int h = c->ts.handle;
    if (entered && h >= 1 && h <= TAB_MAXHDL && vg.tabs[h] == c)
        vg.tabs[h] = nullptr;
    tab_freehdl(&c->ts);
}

// Makes the class "L" and one parameter per argument entry.
int make_class(vtb_hdl *c, const arg_ent *args, int n)
{
    pool_hdl cp = kvg_newpool(nullptr, nullptr);
    if (!cp)
        return -errlast();
    // A data area, however small, gives the class its dimension chains
    // (parameters of two subscripts need them).
    int cls = clscreate(cp, "L", CK_L, 16, n + 1, 1);
    if (cls < 0) {
        kvg_free(cp);
        return cls;
    }
    c->cls = cls;
    for (int i = 0; i < n; ++i) {
        const arg_ent &e = args[i];
        var_desc *ref = e.var;
        if (e.kind != ARG_REF || !ref)
            return seterr(E_BADARG, "vtbopen");
        // The subscripts the slice keeps (a count of 0 is a fixed index).
        int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM], nsub = 0;
        int nd = ref->ndim ? ref->ndim : 1;
        for (int k = 0; k < nd && k < VAR_MAXDIM; ++k) {
            if (nd > 1 && e.count[k] == 0)
                continue;
            if (nsub == VAR_MAXDIM)
                break;
            sizes[nsub] = e.count[k];
            lowers[nsub] = 0;
            ++nsub;
        }
        if (nsub < 1 || nsub > 2)
            return seterr(E_NDIM, ref->name);
        int r = parcreate(ref, cls, ref->name, ref->kind, ref->len, sizes, lowers, nsub, io_param, &e);
        if (r < 0)
            return r;
        vtb_arr &a = c->arr[i];
        std::snprintf(a.name, sizeof a.name, "%s", ref->name);
        a.nsub = nsub;
        a.first = nsub == 2 ? sizes[0] : 1;
        int rows = sizes[nsub - 1];
        if (i == 0)
            c->maxrow = rows - 1;
        else if (rows - 1 != c->maxrow) {
            char b[64];
            int last = e.start[nd - 1] + rows - 1;
            std::snprintf(b, sizeof b, "%s(%i)", ref->name, last);
            return seterr(E_NDIM, b);
        }
    }
    // The class keeps its descriptors sorted by name: an insertion moves
    // them, so they are found once all are made.
    for (int i = 0; i < n; ++i)
        if (varlookup(cls, c->arr[i].name, &c->arr[i].par) < 0 || !c->arr[i].par)
            return seterr(E_NOVAR, c->arr[i].name);
    return 0;
}

// Checks that the arrays cover the fields' elements exactly and in order.
int check_cover(const vtb_hdl *c)
{
    int f = 0, used = 0;
    for (int i = 0; i < c->narr; ++i) {
        if (f >= c->nfld)
            return seterr(E_COUNT, c->abbr);
        used += c->arr[i].first;
        if (used > c->fld[f].dim)
            return seterr(E_COUNT, c->abbr);
        if (used == c->fld[f].dim) {
            ++f;
            used = 0;
        }
    }
    if (f != c->nfld || used != 0)
        return seterr(E_COUNT, c->abbr);
    return 0;
}

int vtbopen(rq_call *call)
{
    auto *q = static_cast<drv_open *>(call->rec);
    uint32_t n = 0;
    if (std::strlen(q->name) != 6 || str64tol(&n, q->name) < 0 || !regok(int(n)))
        return seterr(E_BADARG, "vtbopen");
    const reg_ent &re = vg.reg[n];
    pool_hdl pool = q->pool;
    auto *c = static_cast<vtb_hdl *>(kvg_malloc(pool, sizeof(vtb_hdl)));
    if (!c)
        return -errlast();
    c->ts.pool = pool;
    int h = tab_newhdl(&c->ts, sizeof *c);
    if (h < 0)
        return h;
    if (vg.tabs[h] && hdl_of(h)) {
        tab_freehdl(&c->ts);
        return seterr(E_BADARG, "vtbopen");
    }
    vg.tabs[h] = nullptr;
    std::memcpy(c->abbr, q->abbr, sizeof c->abbr - 1);
    c->abbr[sizeof c->abbr - 1] = 0;
    c->nfld = q->nfld;
    c->fld = q->fld;
    c->narr = re.n;
    c->arr = static_cast<vtb_arr *>(kvg_malloc(pool, sizeof(vtb_arr) * size_t(re.n ? re.n : 1)));
    if (!c->arr)
        return -errlast(); // the pool, and c with it, is gone
    std::memset(static_cast<void *>(c->arr), 0, sizeof(vtb_arr) * size_t(re.n ? re.n : 1));
    int r = re.n > 0 ? make_class(c, re.args, re.n) : seterr(E_COUNT, c->abbr);
    if (r >= 0)
        r = check_cover(c);
    uint8_t *rec = nullptr;
    if (r >= 0) {
        rec = static_cast<uint8_t *>(kvg_malloc(pool, size_t(q->reclen > 0 ? q->reclen : 1)));
        if (!rec) {
            int e = -errlast();
            if (c->cls > 0)
                clsdelete(c->cls);
            return e;
        }
        std::memset(rec, 0, size_t(q->reclen > 0 ? q->reclen : 1));
    }
    if (r < 0) {
        release(c, false);
        return r;
    }
    c->ts.reclen = q->reclen;
    c->ts.rec = rec;
    c->cur[0] = c->cur[1] = -1;
    fsr_area &a = c->fa;
    a.pool = pool;
    a.handle = int16_t(h);
    a.rec = rec;
    a.reclen = q->reclen;
    a.st[0] = -2;
    a.st[1] = -1;
    std::memcpy(a.name, q->name, sizeof a.name);
    fsrlnkset(&a, nullptr);
    vg.tabs[h] = c;
    return h;
}

// ---- rows

// Loads row r into the record: each array element into its field element.
int load_row(vtb_hdl *c, int32_t r)
{
    int f = 0, elem = 0;
    for (int i = 0; i < c->narr; ++i) {
        const vtb_arr &a = c->arr[i];
        for (int k = 0; k < a.first; ++k) {
            if (f >= c->nfld)
                return seterr(E_COUNT, c->abbr);
            const fld_desc &fd = c->fld[f];
            int size = typsize(fd.kind, fd.elen);
            int64_t off = fd.offset + int64_t(elem) * size;
            if (elem >= fd.dim || off < 0 || off + size > c->ts.reclen) {
                char b[64];
                std::snprintf(b, sizeof b, "%s(%i)", fd.name, elem + 1);
                return seterr(E_INDEX, b);
            }
            int16_t idx[2];
            int n = 0;
            if (a.nsub == 2)
                idx[n++] = int16_t(k);
            idx[n++] = int16_t(r);
            val_rec v{};
            int rc = varget(a.par, idx, n, &v);
            if (rc >= 0)
                rc = st_val(c->ts.rec + off, fd.kind, fd.elen, &v, 0);
            cst_freetmp(&v);
            if (rc < 0)
                return rc;
            if (++elem == fd.dim) {
                ++f;
                elem = 0;
            }
        }
    }
    c->fa.recno = r;
    return 0;
}

int32_t rowat(const vtb_hdl *c, int k, bool rev, int32_t pos)
{
    int32_t n = c->maxrow + 1;
    if (k == 0 || !c->order[k])
        return rev ? c->maxrow - pos : pos;
    return c->order[k][rev ? n + pos : pos];
}

bool keymode(int m) { return m >= 5 && m <= 9; }

// Whether a row's key (compared with the image: cmp = record - image) is
// read past in key mode m.
bool skip_key(int m, int cmp)
{
    switch (m) {
    case 5: return cmp != 0;
    case 6: return cmp <= 0;
    case 7: return cmp < 0;
    case 8: return cmp >= 0;
    case 9: return cmp > 0;
    default: return false;
    }
}

int vtbread_on(vtb_hdl *c, drv_rdreq *q, int word, int handle)
{
    int mode = word & RD_MODE;
    int cursor = (word & RD_RANGE) ? 1 : 0;
    int k = q->hintidx & 0xFF;
    if (k < 0 || k > NKEY || (k == 0 && keymode(mode)))
        return seterr(E_KEYNO, "");
    int kparts = k == 0 ? 1 : c->fa.pcount[k];
    if (k > 0 && kparts == 0)
        return seterr(E_KEYNO, "");
    if (q->parts > kparts)
        return seterr(E_KEYNO, "");
    if (mode > 9)
        return seterr(E_NOTSUP, "vtbread");
    fsr_area &a = c->fa;
    if (int r = fsrprcrun(&a, 0); r < 0) // the filters' process calls
        return r;
    // Next and previous with a part count stop where the key changes.
    uint8_t cur[FSR_IMGBUF] = {};
    bool partial = (mode == 2 || mode == 3) && q->parts > 0 && k > 0;
    if (partial) {
        int r = fsrkeyimg(cur, &a, k, q->parts);
        if (r < 0)
            return r;
    }
    if (cursor == 1 && (mode == 2 || mode == 3) && a.st[1] != k)
        return RS_NOKEY;
    if (cursor == 0 && a.st[0] == -2) {
        if (mode == 2)
            mode = 0;
        else if (mode == 3)
            mode = 1;
    }
    if (a.st[cursor] != k) {
        c->cur[cursor] = -1;
        if (cursor == 0)
            a.st[0] = int16_t(k);
    }
    bool desc = k > 0 && a.pdesc[k];
    bool rev = mode <= 3 ? desc : ((mode == 8 || mode == 9) != desc);
    int32_t pos;
    switch (mode) {
    case 1: pos = c->maxrow; break;
    case 2: pos = c->cur[cursor]; break;
    case 3: pos = c->cur[cursor] - 2; break;
    case 4: pos = c->cur[cursor] - 1; break;
    default: pos = 0; break;
    }
    if (mode == 2 && pos < 0)
        pos = 0;
    bool backward = mode == 1 || mode == 3;
    bool ranged = cursor == 1 && a.st[1] == k;
    for (;; pos += backward ? -1 : 1) {
        if (pos < 0 || pos > c->maxrow)
            return RS_END;
        int r = load_row(c, rowat(c, k, rev, pos));
        if (r < 0)
            return r;
        if (keymode(mode) || partial) {
            int cmp = fsrkeycmp(&a, k, partial ? cur : q->key, q->parts);
            if (cmp < -1)
                return cmp;
            if (partial ? cmp == 0 : skip_key(mode, cmp))
                continue;
        }
        if (ranged) {
            // Inside the key range only: a row beyond it in the reading
            // direction ends the read, one before it is read past.
            int side = 0;
            if (a.lo[0]) {
                int lc = fsrkeycmp(&a, k, a.lo, k == 0 ? 1 : 0);
                if (lc < -1)
                    return lc;
                if (lc < 0)
                    side = -1;
            }
            if (side == 0 && a.hi[0]) {
                int hc = fsrkeycmp(&a, k, a.hi, k == 0 ? 1 : 0);
                if (hc < -1)
                    return hc;
                if (hc > 0)
                    side = 1;
            }
            if (side != 0) {
                if (mode == 4 || side == (backward ? -1 : 1))
                    return RS_END;
                continue;
            }
        }
        r = fsrflttst(&a, 0);
        if (r < 0)
            return r;
        if (r > 0)
            break;
        if (mode == 4)
            return RS_END;
    }
    // The cursor stands after the row read; the backward key modes read
    // the other copy, whose position is turned into the order that next
    // and previous use.
    c->cur[cursor] = mode == 8 || mode == 9 ? c->maxrow - pos + 1 : pos + 1;
    // A read through the column selection sends the selected columns.
    if (int r = fsrselimg(&c->ts, &a, word); r < 0)
        return r;
    q->res[0] = handle;
    q->nres = 1;
    return 0;
}

int vtbread(rq_call *call)
{
    vtb_hdl *c = hdl_of(call->handle);
    if (!c)
        return seterr(E_NOTFOUND, "");
    auto *q = static_cast<drv_rdreq *>(call->rec);
    return vtbread_on(c, q, q->mode, call->handle);
}

// ---- keys

// Sorts the rows of key part k by the values of its components.
int sort_key(vtb_hdl *c, int k)
{
    fsr_area &a = c->fa;
    int final = 0, first = 0;
    prg_obj *p = nullptr;
    int r = fsrkeyinf(&a, k, &final, &p, &first);
    if (r < 0)
        return r;
    int32_t n = c->maxrow + 1;
    auto *ord = static_cast<int32_t *>(kvg_malloc(c->ts.pool, sizeof(int32_t) * size_t(2 * (n > 0 ? n : 1))));
    if (!ord)
        return -errlast();
    if (!p || first == 0) {
        // A key without parts of its own takes the order of the one it shares.
        const int32_t *src = final != k && final >= 1 && final <= NKEY ? c->order[final] : nullptr;
        for (int32_t i = 0; i < n; ++i)
            ord[i] = src ? src[i] : i;
        for (int32_t i = 0; i < n; ++i)
            ord[n + i] = ord[n - 1 - i];
        c->order[k] = ord;
        return 0;
    }
    // Each component must be a field of this table.
    std::vector<int> desc;
    int ncomp = 0;
    for (int cn = first; cn != 0 && ncomp < FSR_NPART; cn = prg_exp(p, cn)->w[5], ++ncomp) {
        if (!fsrnodeok(p, cn))
            return seterr(E_BADARG, "vtbkeyana");
        const prg_node *d = prg_exp(p, cn);
        int vn = d->w[2];
        if (!fsrnodeok(p, vn) || prg_exp(p, vn)->w[0] != N_FIELD)
            return seterr(E_BADARG, "vtbkeyana");
        if ((prg_exp(p, vn)->w[2] & 0xFF) != c->ts.handle)
            return seterr(E_BADARG, "CHAMFI");
        desc.push_back(d->w[1] ? 1 : 0);
    }
    std::vector<std::vector<uint8_t>> img(size_t(n > 0 ? n : 0));
    for (int32_t i = 0; i < n; ++i) {
        if ((r = load_row(c, i)) < 0)
            return r;
        uint8_t b[FSR_IMGBUF];
        if ((r = fsrkeyimg(b, &a, k, ncomp)) < 0)
            return r;
        img[size_t(i)].assign(b, b + FSR_IMGBUF);
    }
    std::vector<int32_t> rows(size_t(n > 0 ? n : 0));
    for (int32_t i = 0; i < n; ++i)
        rows[size_t(i)] = i;
    int err = 0;
    auto less = [&](int32_t x, int32_t y) {
        const uint8_t *u = img[size_t(x)].data(), *w = img[size_t(y)].data();
        int pu = 1, pw = 1;
        int parts = std::min<int>(u[0], w[0]);
        for (int i = 0; i < parts; ++i) {
            if (pu + pk_len(u + pu) > FSR_IMGMAX || pw + pk_len(w + pw) > FSR_IMGMAX)
                break;
            val_rec vu{}, vw{};
            int cmp = 0;
            int rc = upk_valn(&vu, u + pu);
            if (rc >= 0)
                rc = upk_valn(&vw, w + pw);
            if (rc >= 0)
                rc = valcmp(&vu, &vw, &cmp);
            cst_freetmp(&vu);
            cst_freetmp(&vw);
            if (rc < 0) {
                err = rc;
                return false;
            }
            if (cmp != 0)
                return (size_t(i) < desc.size() && desc[size_t(i)] ? -cmp : cmp) < 0;
            pu += pk_len(u + pu);
            pw += pk_len(w + pw);
        }
        return false;
    };
    std::stable_sort(rows.begin(), rows.end(), less);
    if (err < 0)
        return err;
    for (int32_t i = 0; i < n; ++i)
        ord[i] = rows[size_t(i)];
    for (int32_t i = 0; i < n; ++i)
        ord[n + i] = ord[n - 1 - i];
    c->order[k] = ord;
    return 0;
}

int vtbdefkey(rq_call *call)
{
    vtb_hdl *c = hdl_of(call->handle);
    auto *q = static_cast<drv_objreq *>(call->rec);
    if (!c || !q->obj)
        return seterr(E_BADARG, "vtbdefkey");
    prg_obj *own = fsrobjtake(c->ts.pool, q->obj);
    if (!own)
        return -errlast();
    uint16_t defs[DRV_NIDX];
    for (int i = 0; i < q->n; ++i)
        defs[i] = q->bytes[i];
    int16_t parts[DRV_NIDX] = {};
    int key = fsrkeydef(&c->fa, own, defs, q->n, call->b[1], parts);
    if (key < 0) {
        fsrobjdrop(&c->fa, own);
        return key;
    }
    for (int i = 0; i < q->n; ++i) {
        int k = parts[i];
        q->bytes[i] = uint8_t(k);
        if (k < 1 || k > NKEY || c->fa.powner[k] != key)
            continue;
        c->order[k] = nullptr;
        pool_hdl pool = c->ts.pool;
        int r = sort_key(c, k);
        if (r < 0) {
            // A failed allocation of the order freed the table's pool and
            // the table with it: nothing of it may be touched then.
            if (kvg_index(pool))
                fsrkeydel(&c->fa, key, nullptr);
            return r;
        }
    }
    return key;
}

int vtbdropkey(rq_call *call)
{
    vtb_hdl *c = hdl_of(call->handle);
    if (!c)
        return seterr(E_NOTFOUND, "");
    int16_t freed[FSR_NPART + 1] = {};
    int r = fsrkeydel(&c->fa, call->b[0], freed);
    for (int i = 0; i <= FSR_NPART && freed[i]; ++i)
        if (freed[i] >= 1 && freed[i] <= NKEY)
            c->order[freed[i]] = nullptr;
    return r;
}

// ---- key range, filters, selections, close

int vtbreadkey(rq_call *call)
{
    vtb_hdl *c = hdl_of(call->handle);
    if (!c)
        return seterr(E_NOTFOUND, "");
    auto *q = static_cast<drv_rdreq *>(call->rec);
    int k = q->hintidx & 0xFF;
    if (k > NKEY)
        return seterr(E_KEYNO, "");
    int kparts = k == 0 ? 1 : c->fa.pcount[k];
    if (q->parts > kparts)
        return seterr(E_KEYNO, "");
    c->fa.st[1] = -1;
    c->cur[1] = -1;
    uint8_t lo[FSR_IMGBUF] = {}, hi[FSR_IMGBUF] = {};
    if (q->key)
        std::memcpy(lo, q->key, DRV_KEYMAX);
    if (q->key2)
        std::memcpy(hi, q->key2, DRV_KEYMAX);
    int r = fsrocf(&c->fa, k, lo, hi);
    if (r < 0)
        return r;
    r = vtbread_on(c, q, (q->mode & ~RD_MODE) | RD_RANGE, call->handle);
    return r == RS_NOKEY ? RS_END : r;
}

int vtbsetfilt(rq_call *call)
{
    vtb_hdl *c = hdl_of(call->handle);
    return fsr_rqfiltadd(c ? &c->fa : nullptr, call, "vtbsetfilt");
}

int vtbdropfilt(rq_call *call)
{
    vtb_hdl *c = hdl_of(call->handle);
    return fsr_rqfiltdel(c ? &c->fa : nullptr, call);
}

int vtbcrsel(rq_call *call)
{
    vtb_hdl *c = hdl_of(call->handle);
    auto *q = static_cast<drv_objreq *>(call->rec);
    if (!c || !q->obj || call->b[2] > 0)
        return seterr(E_BADARG, "vtbcrsel");
    return fsrseldef(&c->fa, q->obj, call->b[0], call->b[1], 0, nullptr, 1);
}

int vtbdlsel(rq_call *call)
{
    vtb_hdl *c = hdl_of(call->handle);
    if (!c || call->b[0] > 0)
        return seterr(E_BADARG, "vtbdlsel");
    return fsrseldel(&c->fa, 0);
}

int vtbclose(rq_call *call)
{
    vtb_hdl *c = hdl_of(call->handle);
    if (!c)
        return seterr(E_NOTFOUND, "");
    pool_hdl pool = c->ts.pool;
    release(c, true);
    kvg_free(pool);
    return 0;
}

int vtbrefuse(rq_call *) { return seterr(E_NOTSUP, DRV_NAME); }

// The driver's slot row.
constexpr drv_slotdef vtb_slotdefs[] = {
    {DRV_OPEN, vtbopen},
    {DRV_ERRTEXT, rq_lasterr}, // the text of the error a request answered
    {DRV_READ, vtbread},
    {DRV_CLOSE, vtbclose},
    {DRV_DEFKEY, vtbdefkey},
    {DRV_SETFILT, vtbsetfilt},
    {DRV_DROPKEY, vtbdropkey},
    {DRV_DROPFILT, vtbdropfilt},
    {DRV_READKEY, vtbreadkey},
    {DRV_CRSEL, vtbcrsel},
    {DRV_DLSEL, vtbdlsel},
    // Arrays are read through a table, never written.
    {DRV_WRITE, vtbrefuse},
    {DRV_REWRITE, vtbrefuse},
    {DRV_DELETE, vtbrefuse},
    {DRV_UNIQID, vtbrefuse},
    {DRV_REWRSEL, vtbrefuse},
};
static_assert(drv_once(vtb_slotdefs));

rq_slot slots[DRV_NSLOT];

} // namespace

// ---- registry

int vtb_argreg(pool_hdl pool, const arg_ent *args, int max)
{
    if (!args || max < 0)
        return seterr(E_BADARG, "vtb_argreg");
    int n = 0;
    while (n < max && args[n].kind != ARG_END)
        ++n;
    int slot = 1;
    while (slot <= VTB_NREG && regok(slot))
        ++slot;
    if (slot > VTB_NREG)
        return seterr(E_NFILES, "vtb_argreg");
    auto *copy = static_cast<arg_ent *>(kvg_malloc(pool, sizeof(arg_ent) * size_t(n + 1)));
    if (!copy)
        return -errlast();
    for (int i = 0; i < n; ++i)
        copy[i] = args[i];
    copy[n] = arg_ent{};
    copy[n].kind = ARG_END;
    vg.reg[slot] = reg_ent{pool, copy, n};
    return slot;
}

int vtb_argname(int n, char *name)
{
    if (!regok(n))
        return seterr(E_BADARG, "vtb_argname");
    return ltostr64(name, 7, uint32_t(n));
}

int vtb_argdrop(int n)
{
    if (n < 1 || n > VTB_NREG)
        return seterr(E_BADARG, "vtb_argdrop");
    if (regok(n))
        kvg_memfree(vg.reg[n].pool, vg.reg[n].args);
    vg.reg[n] = reg_ent{};
    return 0;
}

int crevtb(prg_obj *p, int first, pool_hdl pool)
{
    if (!p)
        return seterr(E_BADARG, "crevtb");
    std::vector<arg_ent> args;
    for (int k = first; k != 0; k = prg_exp(p, k)->w[5]) {
        if (k < 1 || k > p->t_exp.count || args.size() >= size_t(VTB_NARR))
            return seterr(E_BADARG, "crevtb");
        prg_node *n = prg_exp(p, k);
        if (n->w[0] != N_VAR)
            return seterr(E_BADARG, "crevtb");
        arg_ent e{};
        int r = varslice(p, n, &e);
        if (r < 0)
            return r;
        args.push_back(e);
    }
    if (args.empty())
        return seterr(E_BADARG, "crevtb");
    args.push_back(arg_ent{});
    return vtb_argreg(pool, args.data(), int(args.size()));
}

int vtb_argmove(int n, pool_hdl pool)
{
    if (!regok(n))
        return seterr(E_BADARG, "vtb_argmove");
    reg_ent &e = vg.reg[n];
    if (e.pool == pool)
        return 0;
    auto *copy = static_cast<arg_ent *>(kvg_malloc(pool, sizeof(arg_ent) * size_t(e.n + 1)));
    if (!copy)
        return -errlast();
    std::memcpy(static_cast<void *>(copy), e.args, sizeof(arg_ent) * size_t(e.n + 1));
    kvg_memfree(e.pool, e.args);
    e.pool = pool;
    e.args = copy;
    return 0;
}

int stvaran(prg_obj *p, int k, fld_desc *f)
{
    auto ok = [p](int x) { return x >= 1 && x <= p->t_exp.count; };
    if (!p || !f || !ok(k) || !ok(prg_exp(p, k)->w[4]))
        return seterr(E_BADARG, "stvaran");
    const prg_node *dn = prg_exp(p, k);
    const prg_node *vn = prg_exp(p, dn->w[4]);
    if (vn->w[0] != N_VAR || vn->w[2] < 1 || vn->w[2] > p->t_cid.count)
        return seterr(E_BADARG, "stvaran");
    const char *name = cst_ide(p, prg_cid(p, vn->w[2])->name);
    if (!name)
        return seterr(E_BADARG, "stvaran");
    *f = fld_desc{};
    std::snprintf(f->name, sizeof f->name, "%.12s", name);
    f->kind = int16_t(dn->w[1]);
    // The subscript: n elements, or the range a..b (the upper bounds run
    // in a chain of their own, an empty node where none is written).
    int32_t dim = 1;
    int lo = vn->w[3], hi = vn->w[4];
    if (lo) {
        if (!ok(lo) || prg_exp(p, lo)->w[5] || (ok(hi) && prg_exp(p, hi)->w[5]))
            return seterr(E_NDIM, "stvaran");
        int32_t a = 0, b = 0;
        int r = calcint(p, lo, &a);
        if (r < 0)
            return r;
        if (ok(hi) && prg_exp(p, hi)->w[0] != N_EMPTY) {
            if ((r = calcint(p, hi, &b)) < 0)
                return r;
            dim = int32_t(std::clamp<int64_t>(int64_t(b) - a + 1, 0, INT16_MAX + 1));
        } else {
            dim = a;
        }
    }
    if (dim < 1 || dim > INT16_MAX)
        return seterr(E_INDEX, f->name);
    f->dim = int16_t(dim);
    switch (f->kind) {
    case K_STR8:
    case K_WSTR: {
        int32_t len = 0;
        if (vn->w[1]) {
            int r = calcint(p, vn->w[1], &len);
            if (r < 0)
                return r;
            if (len < 0 || len > 255)
                return seterr(E_VALUE, f->name);
        }
        f->elen = uint8_t(len ? len : 30);
        break;
    }
    case K_DATE: f->elen = 3; break;
    case K_BYTE:
    case K_SHORT:
    case K_INT:
    case K_DEC:
    case K_FLOAT:
    case K_DBL: break;
    default: return seterr(E_KIND, f->name);
    }
    return 0;
}

// ---- driver

const rq_slot *vtb_slots()
{
    for (rq_slot &s : slots)
        s = nullptr;
    drv_fill(slots, vtb_slotdefs);
    return slots;
}

int vtb_register()
{
    fsr_tabfn prev = fsr_settab(area_hook);
    if (prev != area_hook)
        vg.next = prev;
    return drv_reg(DK_ARR, vtb_slots());
}

fsr_area *vtb_area(int handle)
{
    vtb_hdl *c = hdl_of(handle);
    return c ? &c->fa : nullptr;
}
