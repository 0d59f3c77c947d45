// The database request client.
#include "engine/data/dbreq.h"

#include <cstdio>
#include <cstring>

#include "comm/chan.h"
#include "comm/rq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/otab.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/path.h"
#include "runtime/str.h"

namespace {

constexpr int REQMAX = 1501;

struct dbr_state {
    char    origin[256] = {};
    bool    trace = false;
    int32_t dlrec = 0;
    int32_t uprec = 0;
    int32_t opened = 0;
};

dbr_state dr;

// A request under construction: kind, code, then the arguments.
struct req {
    uint8_t b[REQMAX];
    int n = 0;
    req(int kind, int code) { b[n++] = uint8_t(kind); b[n++] = uint8_t(code); }
    void u8(int v) { b[n++] = uint8_t(v); }
    void u16(int v) { be_put16(b + n, unsigned(v)); n += 2; }
    void u32(int32_t v) { be_put32(b + n, uint32_t(v)); n += 4; }
    void bytes(const void *p, int len) { std::memcpy(b + n, p, size_t(len)); n += len; }
    void str(const char *s) { n += com_u8str(b + n, REQMAX - n, s ? s : ""); }
};

int send(const tab_desc *d, const req &q) { return com_send(d->channel, d->hdl, q.b, q.n); }

// A table request with a status reply.
int simple(const tab_desc *d, int code)
{
    req q(d->kind, code);
    int r = send(d, q);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

// A status, then (when below 0x80) a long.
int with_long(const tab_desc *d, int code, int32_t *out)
{
    req q(d->kind, code);
    int r = send(d, q);
    if (r >= 0)
        r = db_status(d->channel, d->kind);
    if (r < 0)
        return r;
    uint8_t b[4];
    int g = com_rcv(d->channel, b, 4);
    if (g < 0)
        return g;
    *out = int32_t(be_get32(b));
    return r;
}

// A request carrying a compiled object: its seven sizes at `at` of the
// request, its tables after the frame, then the after-send hook.  The
// table's handle, or 0 for a session request.
int send_obj(const tab_desc *d, req &q, int at, prg_obj *obj, bool session = false)
{
    uint8_t sizes[2 * RQ_NTAB];
    int largest = 0;
    com_objcnt(obj, sizes, &largest);
    std::memcpy(q.b + at, sizes, sizeof sizes);
    int r = com_sndhdr(d->channel, session ? 0 : d->hdl, q.n, q.b);
    if (r < 0)
        return r;
    auto *scratch = static_cast<uint8_t *>(kvg_malloc(d->pool, size_t(largest > 0 ? largest : 1)));
    if (!scratch)
        return -errlast();
    r = com_objsnd(d->channel, sizes, obj, scratch);
    kvg_memfree(d->pool, scratch);
    return r < 0 ? r : com_hook(d->channel);
}

int open_desc(int table, tab_desc **d)
{
    int r = tab_get(table, d);
    return r < 0 ? r : 0;
}

int refuse_view(const tab_desc *d)
{
    return (d->flags & TD_VIEW) ? seterr(E_NOTSUP, "VIEW") : 0;
}

int wrcheck(const tab_desc *d)
{
    if (d->flags != 0 && !(d->flags & 0x04) && !(d->flags & 0x20))
        return seterr(E_PERM, d->path);
    return 0;
}

// The index number a read sends: 0 row order, else the active index's number.
int index_number(const tab_desc *d, int index, int *number)
{
    if (index == 0) {
        *number = 0;
        return 0;
    }
    if (index < 0 || index > d->nact || !d->act[index])
        return seterr(E_KEYNO, "");
    *number = d->act[index]->number;
    return 0;
}

int read_common(int table, int code, int index, int hint, int parts, int mode,
                const uint8_t *key, const uint8_t *key2, int flags, int rows, int keep)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0)
        return r;
    int number = 0;
    if ((r = index_number(d, index, &number)) < 0)
        return r;
    tab_desc *base = d;
    if (d->base && d->base != table && tab_get(d->base, &base) < 0)
        base = d;
    d->curidx = uint8_t(index);
    d->curparts = uint8_t(parts);
    int m = mode & RD_MODE;
    if (m > 4 && !key)
        return seterr(E_BADARG, "rd_reco1");
    if (!keep)
        dr.origin[0] = 0;
    req q(d->kind, code);
    q.u8(hint);
    q.u8(number);
    q.u8(parts);
    q.u16((mode + flags) & 0xFFFF);
    if (code == 1) {
        if (m > 4) {
            q.u16(TAB_KEYMAX);
            q.bytes(key, TAB_KEYMAX);
        } else {
            q.u16(0);
        }
        q.u8(0);
        q.u8(d->linkid);
    } else {
        const uint8_t *keys[2] = {key, key2};
        for (const uint8_t *k : keys) {
            q.u16(TAB_KEYMAX);
            if (k) {
                q.bytes(k, TAB_KEYMAX);
            } else {
                std::memset(q.b + q.n, 0, TAB_KEYMAX);
                q.n += TAB_KEYMAX;
            }
        }
        q.u8(d->linkid);
        q.u32(rows);
    }
    q.str(dr.origin);
    if ((r = send(d, q)) < 0)
        return r;
    if ((mode + flags) & RD_STATUS)
        return db_status(d->channel, d->kind);
    return db_rdreply(d->channel, d->kind, base->rec, base->reclen);
}

} // namespace

int db_rdreply(int channel, int kind, uint8_t *buf, int len)
{
    int st = db_status(channel, kind);
    if (st < 0 || st > RS_NOTEQ)
        return st;
    int r = com_rcv(channel, buf, len);
    uint8_t z[4];
    if (r >= 0)
        r = com_rcv(channel, z, 4);
    return r < 0 ? r : st;
}

int rd_reco1(int table, int index, int hint, int parts, int mode, const uint8_t *key,
             int flags, int keep_origin)
{
    return read_common(table, 1, index, hint, parts, mode, key, nullptr, flags & ~RD_STATUS, 0,
                       keep_origin);
}

int db_look(int table, int index, int hint, int parts, int mode, const uint8_t *key,
            int flags, int keep_origin)
{
    return read_common(table, 1, index, hint, parts, mode, key, nullptr, flags | RD_STATUS, 0,
                       keep_origin);
}

int rd_range(int table, int index, int hint, int parts, const uint8_t *lo, const uint8_t *hi,
             int mode, int rows, int keep_origin)
{
    return read_common(table, 19, index, hint, parts, mode, lo, hi, 0, rows, keep_origin);
}

int db_wrcheck(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    return r < 0 ? r : wrcheck(d);
}

int db_write(int table)
{
    tab_desc *d, *base;
    int r = open_desc(table, &d);
    if (r < 0 || (r = refuse_view(d)) < 0 || (r = wrcheck(d)) < 0)
        return r;
    base = d;
    if (d->base && d->base != table && tab_get(d->base, &base) < 0)
        base = d;
    req q(d->kind, 2);
    const void *pieces[1] = {base->rec};
    int lens[1] = {base->reclen};
    r = com_sendv(d->channel, d->hdl, q.b, q.n, 1, pieces, lens);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_rewrite(int table, int index, int parts, int mode, const uint8_t *key, int flags)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0 || (r = refuse_view(d)) < 0 || (r = wrcheck(d)) < 0)
        return r;
    if ((mode & RD_MODE) != 4) {
        if (!d->save) {
            d->save = static_cast<uint8_t *>(kvg_malloc(d->pool, size_t(d->reclen > 0 ? d->reclen : 1)));
            if (!d->save)
                return -errlast();
        }
        std::memcpy(d->save, d->rec, size_t(d->reclen));
        r = rd_reco1(table, index, 0, parts, mode, key, flags, 1);
        // The record to write is the one the process built, whatever the
        // re-read left in the buffer.
        std::memcpy(d->rec, d->save, size_t(d->reclen));
        if (r < 0 || (r != RS_FOUND && r != RS_NOTEQ))
            return r;
    }
    req q(d->kind, 3);
    const void *pieces[1] = {d->rec};
    int lens[1] = {d->reclen};
    r = com_sendv(d->channel, d->hdl, q.b, q.n, 1, pieces, lens);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_delete(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0 || (r = refuse_view(d)) < 0 || (r = wrcheck(d)) < 0)
        return r;
    dr.dlrec = 0;
    int32_t n = 0;
    r = with_long(d, 4, &n);
    if (r == 0)
        dr.dlrec = n;
    return r;
}

int db_uniqid(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0 || (r = wrcheck(d)) < 0)
        return r;
    int32_t n = 0;
    r = with_long(d, 7, &n);
    return r < 0 ? r : n;
}

int db_locktab(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0 || (r = refuse_view(d)) < 0)
        return r;
    return simple(d, 5);
}

int db_unlocktab(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0 || (r = refuse_view(d)) < 0)
        return r;
    return simple(d, 6);
}

int db_count(int table, int with_filter)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0)
        return r;
    if (d->kind != DK_DAT && d->kind != DK_DT2 && d->kind != DK_ORA && d->kind != DK_SQS &&
        d->kind != DK_DB2)
        return seterr(E_BADARG, "nbrecord");
    int32_t n = 0;
    if (with_filter) {
        req q(d->kind, 32);
        q.u32(d->linkid);
        if ((r = send(d, q)) < 0 || (r = db_status(d->channel, d->kind)) < 0)
            return r;
        uint8_t b[4];
        if ((r = com_rcv(d->channel, b, 4)) < 0)
            return r;
        return int32_t(be_get32(b));
    }
    r = with_long(d, 8, &n);
    return r < 0 ? r : n;
}

int db_reset(int table)
{
    tab_desc *d;
    if (open_desc(table, &d) < 0)
        return 0;
    if (d->kind != DK_DT2 && d->kind != DK_ORA && d->kind != DK_SQS && d->kind != DK_DB2)
        return 0;
    err_scope scope;
    if (simple(d, 11) < 0)
        scope.forget();
    return 0;
}

int db_defkey(tab_desc *d, prg_obj *obj, const uint16_t *nodes, int n, uint8_t *out)
{
    uint8_t heads[TAB_NINDEX];
    int k = 0;
    for (int i = 0; i < n && k < TAB_NINDEX; i++)
        if (nodes[i])
            heads[k++] = uint8_t(nodes[i]);
    if (k == 0)
        return 0;
    req q(d->kind, 12);
    int at = q.n;
    q.n += 2 * RQ_NTAB;
    q.u8(k);
    q.u8(d->linkid);
    q.bytes(heads, k);
    int r = send_obj(d, q, at, obj);
    if (r < 0)
        return r;
    int st = db_status(d->channel, d->kind);
    if (st < 0)
        return st;
    uint8_t got[TAB_NINDEX];
    if ((r = com_rcv(d->channel, got, k)) < 0)
        return r;
    if (out)
        std::memcpy(out, got, size_t(k));
    return st;
}

int db_setfilt(tab_desc *d, prg_obj *obj, int node)
{
    if (node > 0x7FFF)
        return seterr(E_COUNT, "");
    req q(d->kind, 13);
    int at = q.n;
    q.n += 2 * RQ_NTAB;
    q.u16(node);
    q.u8(d->linkid);
    int r = send_obj(d, q, at, obj);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_setkey(int table, int kset)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0)
        return r;
    req q(d->kind, 14);
    q.u8(kset >= 0 && kset <= TAB_NKSET ? d->kset[kset] & 0xFF : 0);
    q.u8(d->linkid);
    if ((r = send(d, q)) < 0)
        return r;
    return db_status(d->channel, d->kind);
}

int db_dropkey(tab_desc *d, int kset)
{
    req q(d->kind, 16);
    q.u8(kset);
    int r = send(d, q);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_dropfilt(tab_desc *d, int filt)
{
    req q(d->kind, 17);
    q.u8(filt);
    int r = send(d, q);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_opentab(tab_desc *d, int flags)
{
    req q(d->kind, 2);
    q.u8(flags & 0xFF);
    char name[256];
    if (d->openno) {
        ltostr64(name, sizeof name, uint32_t(d->openno));
    } else {
        std::snprintf(name, sizeof name, "%s", d->path);
    }
    q.str(name);
    q.str(d->abbr);
    const char *bang = std::strchr(d->loc, '!');
    q.str(bang ? bang + 1 : d->loc);
    q.u16(d->nfld);
    q.u8(d->nidx);
    q.u32(d->reclen);
    // The field and index records follow the frame.
    size_t bytes = size_t(d->nfld) * DRV_FLDREC + size_t(d->nidx) * DRV_IDXREC;
    auto *recs = static_cast<uint8_t *>(kvg_malloc(d->pool, bytes ? bytes : 1));
    if (!recs)
        return -errlast();
    for (int i = 0; i < d->nfld; i++)
        fld_put(recs + size_t(i) * DRV_FLDREC, &d->fld[i]);
    uint8_t *ix = recs + size_t(d->nfld) * DRV_FLDREC;
    for (int i = 0; i < d->nidx; i++) {
        idx_desc x{};
        std::memcpy(x.name, d->idx[i].name, sizeof x.name);
        x.flags = d->idx[i].flags;
        x.nparts = uint8_t(d->idx[i].nparts);
        for (int j = 0; j < d->idx[i].nparts && j < DRV_NIDX; j++) {
            x.off[j] = d->idx[i].part[j].off;
            x.desc[j] = d->idx[i].part[j].desc;
        }
        idx_put(ix + size_t(i) * DRV_IDXREC, &x);
    }
    const void *pieces[1] = {recs};
    int lens[1] = {int(bytes)};
    int r = com_sendv(d->channel, 0, q.b, q.n, bytes ? 1 : 0, pieces, lens);
    kvg_memfree(d->pool, recs);
    d->flags = uint16_t(d->flags | (flags & 0xFFFF));
    if (r < 0)
        return r;
    int st = db_status(d->channel, d->kind);
    if (st < 0)
        return st;
    if (st != 0)
        return seterr(E_BADARG, "db_opentab");
    uint8_t h;
    if ((r = com_rcv(d->channel, &h, 1)) < 0)
        return r;
    d->hdl = h;
    dr.opened++;
    return h;
}

void db_closetab(tab_desc *d)
{
    req q(d->kind, 9);
    send(d, q);
    dr.opened--;
}

int db_sendtext(int channel, const char *const *texts, int n)
{
    uint8_t cnt[2];
    be_put16(cnt, unsigned(n));
    int r = com_put(channel, cnt, 2);
    for (int i = 0; r >= 0 && i < n; i++) {
        uint8_t one[515];
        int len = com_u8str(one, sizeof one, texts[i]);
        r = com_put(channel, one, len);
    }
    return r;
}

namespace {
// A session request whose text list follows the frame.
int with_text(int channel, int kind, int code, const char *statement)
{
    uint8_t b[2] = {uint8_t(kind), uint8_t(code)};
    int r = com_sndhdr(channel, 0, 2, b);
    if (r >= 0)
        r = db_sendtext(channel, &statement, 1);
    if (r >= 0)
        r = com_hook(channel);
    return r < 0 ? r : db_status(channel, kind);
}

void path_request(int channel, int kind, int code, const char *path)
{
    req q(kind, code);
    q.str(path);
    com_send(channel, 0, q.b, q.n);
}
} // namespace

int db_execsql(int channel, int kind, const char *statement)
{
    int r = with_text(channel, kind, 13, statement);
    return r < 0 ? r : 0;
}

int db_sqlstmt(int channel, int kind, pool_hdl pool, const char *statement, int16_t **out)
{
    *out = nullptr;
    int r = with_text(channel, kind, 16, statement);
    if (r < 0)
        return r;
    uint8_t b[2];
    if ((r = com_rcv(channel, b, 2)) < 0)
        return r;
    int n = be_get16(b);
    auto *arr = static_cast<int16_t *>(kvg_malloc(pool, size_t(n ? n : 1) * 2));
    if (!arr) {
        // The numbers are still read, so that the channel stays in step.
        for (int i = 0; i < n; i++)
            com_rcv(channel, b, 2);
        return -errlast();
    }
    for (int i = 0; i < n; i++) {
        if ((r = com_rcv(channel, b, 2)) < 0)
            return r;
        arr[i] = int16_t(be_get16(b));
    }
    *out = arr;
    return n;
}

void db_opentra(int channel, int kind, const char *path) { path_request(channel, kind, 14, path); }
void db_openlog(int channel, int kind, const char *path) { path_request(channel, kind, 15, path); }

int db_rewrsel(tab_desc *d, prg_obj *obj, int first)
{
    int r = refuse_view(d);
    if (r < 0 || (r = wrcheck(d)) < 0)
        return r;
    dr.uprec = 0;
    req q(d->kind, 18);
    q.u8(first);
    int at = q.n;
    q.n += 2 * RQ_NTAB;
    if ((r = send_obj(d, q, at, obj)) < 0 || (r = db_status(d->channel, d->kind)) < 0)
        return r;
    uint8_t b[4];
    int g = com_rcv(d->channel, b, 4);
    if (g < 0)
        return g;
    if (r == 0)
        dr.uprec = int32_t(be_get32(b));
    return r;
}

int db_inssel(int source, int dest)
{
    tab_desc *s, *t;
    int r = open_desc(source, &s);
    if (r < 0 || (r = open_desc(dest, &t)) < 0)
        return r;
    req q(s->kind, 28);
    q.u32(t->hdl);
    int32_t n = 0;
    if ((r = send(s, q)) < 0 || (r = db_status(s->channel, s->kind)) < 0)
        return r;
    uint8_t b[4];
    if ((r = com_rcv(s->channel, b, 4)) < 0)
        return r;
    n = int32_t(be_get32(b));
    return n;
}

int db_crsel(tab_desc *d, prg_obj *obj, int first, int every)
{
    req q(d->kind, 23);
    int at = q.n;
    q.n += 2 * RQ_NTAB;
    q.u8(first & 0xFF);
    q.u8(every ? 0x80 : 0);
    q.u8(d->linkid);
    int r = send_obj(d, q, at, obj);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_dlsel(tab_desc *d)
{
    req q(d->kind, 24);
    q.u8(d->linkid);
    int r = send(d, q);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_unlink(tab_desc *d)
{
    req q(d->kind, 27);
    q.u8(d->linkid);
    int r = send(d, q);
    r = r < 0 ? r : db_status(d->channel, d->kind);
    return r < 0 ? r : 0;
}

int db_sequence(int table, int32_t start)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0)
        return r;
    const char *last = "";
    for (int i = 0; i < FOLD_MAX && folder_tab[i].name[0]; i++)
        last = folder_tab[i].name;
    req q(d->kind, 22);
    q.str(last);
    q.u32(start);
    q.u32(0);
    if ((r = send(d, q)) < 0 || (r = db_status(d->channel, d->kind)) < 0)
        return r;
    return 0;
}

namespace {
// Session codes 9 and 17: path, creation text, caller's text, then the
// given bytes, the sizes and the object.
int schema(tab_desc *d, int code, prg_obj *obj, const char *text, const uint8_t *mid, int nmid)
{
    req q(d->kind, code);
    q.str(d->path);
    char cre[256];
    std::snprintf(cre, sizeof cre, "%.255s", reinterpret_cast<const char *>(d->links));
    q.str(cre);
    q.str(text);
    q.bytes(mid, nmid);
    int at = q.n;
    q.n += 2 * RQ_NTAB;
    int r = send_obj(d, q, at, obj, true);
    return r < 0 ? r : db_status(d->channel, d->kind);
}
} // namespace

int db_sendcre(tab_desc *d, prg_obj *obj, int fldnode, int cfgnode, int rightsnode,
               const char *text, int flag)
{
    uint8_t mid[8];
    mid[0] = uint8_t((d->flags & TD_VIEW) ? 0 : d->nfld);
    mid[1] = uint8_t(flag);
    be_put16(mid + 2, unsigned(fldnode));
    be_put16(mid + 4, unsigned(cfgnode));
    be_put16(mid + 6, unsigned(rightsnode));
    return schema(d, 9, obj, text ? text : "", mid, 8);
}

int db_sendrights(tab_desc *d, prg_obj *obj, int rightsnode)
{
    uint8_t mid[8] = {};
    mid[0] = uint8_t((d->flags & TD_VIEW) ? 0 : d->nfld);
    be_put16(mid + 6, unsigned(rightsnode));
    return schema(d, 17, obj, "", mid, 8);
}

int db_altertab(tab_desc *d, prg_obj *obj, int node)
{
    int r = refuse_view(d);
    if (r < 0)
        return r;
    req q(d->kind, 31);
    q.u16(node);
    int at = q.n;
    q.n += 2 * RQ_NTAB;
    r = send_obj(d, q, at, obj);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_crindex(tab_desc *d, prg_obj *obj, int node, const uint16_t *numbers, int value)
{
    int r = refuse_view(d);
    if (r < 0)
        return r;
    req q(d->kind, 20);
    q.u8(d->nidx);
    q.u8(value);
    q.u16(node);
    for (int i = 0; i < d->nidx; i++)
        q.u16(numbers ? numbers[i] : 0);
    int at = q.n;
    q.n += 2 * RQ_NTAB;
    r = send_obj(d, q, at, obj);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_dropidx(tab_desc *d, prg_obj *obj, int value)
{
    int r = refuse_view(d);
    if (r < 0)
        return r;
    req q(d->kind, 25);
    q.u8(d->nidx);
    q.u8(value);
    int at = q.n;
    q.n += 2 * RQ_NTAB;
    r = send_obj(d, q, at, obj);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_dupkey(tab_desc *d, int a, prg_obj *obj, int b)
{
    req q(d->kind, 29);
    q.u8(a);
    q.u8(b);
    int at = q.n;
    q.n += 2 * RQ_NTAB;
    int r = send_obj(d, q, at, obj);
    return r < 0 ? r : db_status(d->channel, d->kind);
}

int db_flushprg()
{
    uint8_t b[2] = {0, 11};
    return db_bcast(b, 2);
}

void db_settrc(int on)
{
    dr.origin[0] = 0;
    dr.trace = on != 0;
}

char *db_origin() { return dr.origin; }
int32_t db_dlrec() { return dr.dlrec; }
int32_t db_uprec() { return dr.uprec; }
int32_t db_opencount() { return dr.opened; }
