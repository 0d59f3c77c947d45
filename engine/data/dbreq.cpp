// The database request client, over the protocol's builders and reply
// readers (engine/data/dbproto.h).
#include "engine/data/dbreq.h"

#include <cstdio>
#include <cstring>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "comm/rq.h"
#include "engine/data/dbproto.h"
#include "engine/data/dbsrv.h"
#include "engine/data/otab.h"
#include "engine/data/tabkey.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/str.h"
#include "runtime/val.h"

namespace {

struct dbr_state {
    char origin[256] = {};
    bool trace = false;
    bool indirect = false; // reads of in-process drivers go as frames too
    int32_t dlrec = 0;
    int32_t uprec = 0;
    int32_t opened = 0;
};

dbr_state dr;

// The longest origin text a direct read carries beside key images: a frame
// with two key images has room for 485 bytes of text, two per character at
// most.
constexpr size_t DIRECT_ORIGIN = 200;

// Clears the record variables of table n alone (not those of its links).
void razone(int n)
{
    tab_desc *d;
    if (tab_get(n, &d) >= 0 && d->recclass)
        raz_class(d->recclass);
    else
        clrerr();
}

// A request that failed part-way: on an in-process channel what was
// written is dropped, so the next request is read in step (f_cbuf does
// nothing on other channels).
int abandon(int channel, int r)
{
    f_cbuf(channel);
    return r;
}

// Sends a built request on the table's channel (its handle, or 0 for a
// session request).
int send(const tab_desc *d, const dbp_req &q, int len, bool session = false)
{
    if (len < 0)
        return len;
    return com_send(d->channel, session ? 0 : d->hdl, q.data, len);
}

// The object's seven sizes, then (after the frame built by make) its
// tables and the after-send hook.
template <class Make> int send_obj(const tab_desc *d, prg_obj *obj, Make make, bool session = false)
{
    uint8_t sizes[2 * RQ_NTAB];
    int largest = 0;
    com_objcnt(obj, sizes, &largest);
    dbp_req q;
    int len = make(&q, sizes);
    if (len < 0)
        return len;
    // Scratch memory from the default pool (a shortage must not take the
    // table's own pool, and the table, with it), taken before anything is
    // sent: a frame without its object would put the channel out of step.
    auto *scratch = static_cast<uint8_t *>(kvg_dmalloc(size_t(largest > 0 ? largest : 1)));
    if (!scratch)
        return -errlast();
    int r = com_sndhdr(d->channel, session ? 0 : d->hdl, len, q.data);
    if (r >= 0)
        r = com_objsnd(d->channel, sizes, obj, scratch);
    kvg_dfree(scratch);
    return r < 0 ? abandon(d->channel, r) : com_hook(d->channel);
}

// A table request without arguments and its status.
int simple(const tab_desc *d, int code)
{
    dbp_req q;
    int r = send(d, q, dbp_tsimple(&q, d->kind, code));
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

// A table request without arguments answered by a status and a long.
int with_long(const tab_desc *d, int code, int32_t *out)
{
    dbp_req q;
    int r = send(d, q, dbp_tsimple(&q, d->kind, code));
    return r < 0 ? r : dbp_stlong(d->channel, d->kind, out);
}

int tbyte(const tab_desc *d, int code, int b)
{
    dbp_req q;
    int r = send(d, q, dbp_tbyte(&q, d->kind, code, b));
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

int open_desc(int table, tab_desc **d)
{
    int r = tab_get(table, d);
    return r < 0 ? r : 0;
}

int refuse_view(const tab_desc *d) { return (d->flags & TD_VIEW) ? seterr(E_NOTSUP, "VIEW") : 0; }

// The system variable sv (kvldlrec, kvluprec) of the process, when the
// program has the variables (the table tools have none).
void put_count(int sv, int32_t n)
{
    if (sysv_class() <= 0)
        return;
    val_rec v{};
    v.kind = K_INT;
    v.integer = n;
    if (varputn(sysv_class(), kwcode(KW_SYSV, sv), 0, &v) < 0)
        clrerr();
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

// The descriptor whose record buffer a table reads into (its base table's
// for a link).
tab_desc *base_of(int table, tab_desc *d)
{
    tab_desc *base = d;
    if (d->base && d->base != table && tab_get(d->base, &base) < 0)
        base = d;
    return base;
}

// A read of a table served in-process, handed to its driver without
// encoding the request and decoding the reply: the request record as the
// driver's decoder would make it from the frame dbp_read or dbp_readkey
// builds (key images of 500 bytes, the origin text of at most 255
// characters), and the one record image copied into the record buffer.
// The status, or SRV_REPLIED when the answer waits on the channel as a
// reply.
int read_direct(tab_desc *d, bool range, int hintno, int number, int parts, int word, const uint8_t *key,
                const uint8_t *key2, int rows, tab_desc *base)
{
    drv_rdreq q{};
    uint8_t k1[DRV_KEYMAX], k2[DRV_KEYMAX];
    char origin[256];
    if (key)
        q.key = static_cast<uint8_t *>(std::memcpy(k1, key, DRV_KEYMAX));
    if (range && key2)
        q.key2 = static_cast<uint8_t *>(std::memcpy(k2, key2, DRV_KEYMAX));
    size_t n = strnlen(dr.origin, sizeof origin - 1);
    std::memcpy(origin, dr.origin, n);
    origin[n] = 0;
    q.origin = origin;
    q.hintidx = (hintno & 0xFF) << 8 | (number & 0xFF);
    q.parts = parts & 0xFF;
    q.mode = word;
    q.link = d->linkid & 0xFF;
    q.count = range ? rows : 0;
    const tab_state *img = nullptr;
    int st = srv_directread(d->kind, d->hdl, range, &q, base->reclen, &img);
    if (img && base->reclen > 0)
        std::memcpy(base->rec, img->rec, size_t(base->reclen));
    return st;
}

// Every read request (codes DT_READ and DT_READKEY) goes through here:
//   1. The table's descriptor, the server's numbers of the index and of the
//      hint key (the engine's active-index numbers are not the server's).
//   2. The request: the mode word is the mode plus the flags (lock, range,
//      status only, no hint); a key image travels only with a mode that
//      needs one (above 4) or a range.  The origin text is cleared unless
//      the caller keeps it.
//   3. The reply: the status, then for a found record (status 0 to 2, not
//      status-only) the read table's image and, for a link, each linked
//      table's image in the order of the link's list.
//   4. Through a column selection the images are the selected columns
//      only: they go to a scratch buffer and are unpacked into the record
//      buffers (sb2cb), after the fields they do not carry are cleared.
// Returns the read status or minus an error.
int read_common(int table, bool range, int index, int hint, int parts, int mode, const uint8_t *key,
                const uint8_t *key2, int flags, int rows, int keep)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0)
        return r;
    int number = 0, hintno = 0;
    if ((r = index_number(d, index, &number)) < 0 || (r = index_number(d, hint, &hintno)) < 0)
        return r;
    d->curidx = uint8_t(index);
    d->curparts = uint8_t(parts);
    if (!range && (mode & RD_MODE) > 4 && !key)
        return seterr(E_BADARG, "rd_reco1");
    if (!keep)
        dr.origin[0] = 0;
    int word = (mode + flags) & 0xFFFF;
    const uint8_t *sent = range || (mode & RD_MODE) > 4 ? key : nullptr;
    bool sel = d->sel && d->selfirst && (range || (word & RD_RANGE) || d->selext);
    bool link = d->linkid || (range && d->links[0] && d->nlink);
    tab_desc *base = base_of(table, d);
    // Direct unless a selection or a link shapes the images, or the frame
    // would have had to shorten a long origin text beside two key images.
    bool fits = !(sent || (range && key2)) || strnlen(dr.origin, 256) <= DIRECT_ORIGIN;
    if (!sel && !link && fits && !dr.indirect && srv_direct(d->channel)) {
        int st = read_direct(d, range, hintno, number, parts, word, sent, key2, rows, base);
        if (st != SRV_REPLIED)
            return st;
    } else {
        dbp_req q;
        int len = range ? dbp_readkey(&q, d->kind, hintno, number, parts, word, key, key2, d->linkid, rows,
                                      dr.origin)
                        : dbp_read(&q, d->kind, hintno, number, parts, word, sent, d->linkid, dr.origin);
        if ((r = send(d, q, len)) < 0)
            return r;
    }
    // Through the column selection: the images of the selected columns,
    // into a scratch buffer, then unpacked into the record buffers.
    uint8_t *scratch = nullptr;
    int size = base->reclen;
    if (sel) {
        size = d->selbytes[0] > 0 ? d->selbytes[0] : 1;
        if (!(scratch = static_cast<uint8_t *>(kvg_dmalloc(size_t(size)))))
            return -errlast();
    }
    int selown = sel ? d->selbytes[table] : -1;
    int st = dbp_readrep(d->channel, d->kind, word, selown >= 0 && sel ? scratch : base->rec,
                         selown >= 0 && sel ? selown : base->reclen);
    if (st >= 0 && st <= RS_NOTEQ && !(word & RD_STATUS)) {
        // Only a table whose image is a selection's loses the fields it does
        // not carry; a whole image was read into the record itself.
        if (sel && selown >= 0) {
            razone(table);
            if ((r = sb2cb(table, d->sel, d->selfirst, scratch, selown)) < 0)
                st = r;
        }
        // A link: each linked table's image in the order of the list.
        for (int i = 0; link && st >= 0 && i < 255 && d->links[i]; i++) {
            tab_desc *l;
            if ((r = tab_get(d->links[i], &l)) < 0) {
                st = r;
                break;
            }
            int n = sel ? d->selbytes[d->links[i]] : -1;
            if (n >= 0) {
                razone(d->links[i]);
                if ((r = dbp_image(d->channel, scratch, n)) < 0 ||
                    (r = sb2cb(d->links[i], d->sel, d->selfirst, scratch, n)) < 0)
                    st = r;
            } else if ((r = dbp_image(d->channel, l->rec, l->reclen)) < 0) {
                st = r;
            }
        }
    }
    if (scratch)
        kvg_dfree(scratch);
    return st;
}

// The record image after a write-family request.
int send_record(int table, tab_desc *d, int code)
{
    tab_desc *base = base_of(table, d);
    dbp_req q;
    int len = dbp_tsimple(&q, d->kind, code);
    if (len < 0)
        return len;
    const void *pieces[1] = {base->rec};
    int lens[1] = {base->reclen};
    int r = com_sendv(d->channel, d->hdl, q.data, len, 1, pieces, lens);
    return r < 0 ? abandon(d->channel, r) : dbp_status(d->channel, d->kind);
}

// A session request whose text list follows the frame.
int with_text(int channel, int kind, int code, const char16_t *const *lines, int n)
{
    dbp_req q;
    int len = dbp_simple(&q, kind, code);
    if (len < 0)
        return len;
    int r = com_sndhdr(channel, 0, len, q.data);
    if (r >= 0)
        r = db_sendwtext(channel, lines, n);
    return r < 0 ? r : com_hook(channel);
}

// A text list: the count, then each text as a counted string.
template <typename C> int send_texts(int channel, const C *const *texts, int n)
{
    uint8_t cnt[2];
    be_put16(cnt, unsigned(n));
    int r = com_put(channel, cnt, 2);
    for (int i = 0; r >= 0 && i < n; i++) {
        uint8_t one[515];
        int len;
        if constexpr (sizeof(C) == 1)
            len = com_u8str(one, sizeof one, texts[i]);
        else
            len = com_u16str(one, sizeof one, texts[i]);
        r = len < 0 ? len : com_put(channel, one, len);
    }
    return r;
}

} // namespace

int sb2cb(int table, prg_obj *sel, int first, const uint8_t *image, int len)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0)
        return r;
    if (!d->rec)
        return seterr(E_BADARG, "sb2cb");
    int srv = tab_srvhdl(table);
    int pos = 0, guard = 0;
    for (int n = first; n > 0 && ++guard < 0x10000; n = prg_exp(sel, n)->w[5]) {
        const prg_node *e = prg_exp(sel, n);
        if (!e)
            return seterr(E_BADARG, "sb2cb");
        if (e->w[0] != N_FIELD || e->w[2] != srv)
            continue;
        int size = typsize(e->w[1], e->w[4]);
        if (size <= 0 || pos + size > len || int(e->w[3]) + size > d->reclen)
            return seterr(E_FORMAT, "sb2cb");
        std::memcpy(d->rec + e->w[3], image + pos, size_t(size));
        pos += size;
    }
    return 0;
}

int db_rdreply(int channel, int kind, uint8_t *buf, int len)
{
    return dbp_readrep(channel, kind, 0, buf, len);
}

int rd_reco1(int table, int index, int hint, int parts, int mode, const uint8_t *key, int flags,
             int keep_origin)
{
    return read_common(table, false, index, hint, parts, mode, key, nullptr, flags & ~RD_STATUS, 0,
                       keep_origin);
}

// The key image of an active index built from the current record: the part
// count, then each part's stored form as a packed value (kind byte, its
// length parameter, the bytes).
int key_fromrec(int table, int index, int parts, uint8_t out[TAB_KEYMAX])
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0)
        return r;
    if (index < 1 || index > d->nact || !d->act[index])
        return seterr(E_BADARG, "rd_reco1");
    const tab_idx &x = *d->act[index];
    int n = parts >= 1 && parts <= x.nparts ? parts : x.nparts;
    tab_desc *base = base_of(table, d);
    std::memset(out, 0, TAB_KEYMAX);
    out[0] = uint8_t(n);
    int pos = 1;
    for (int j = 0; j < n; j++) {
        const tab_part &p = x.part[j];
        if (p.node) {
            // A temporary key's part: its expression's value, packed.
            val_rec v{};
            int w = key_partcur(table, index, j + 1, &v);
            if (w >= 0)
                w = pk_val(out + pos, TAB_KEYMAX - pos, &v, 0);
            cst_freetmp(&v);
            if (w < 0)
                return w;
            if (w == 0)
                return seterr(E_NDIM, x.name);
            pos += w;
            continue;
        }
        const fld_desc *f = nullptr;
        if (gt_vsk(d, p.field, &f) < 0)
            return seterr(E_BADARG, "rd_reco1");
        int kind = p.kind, parm = p.kind == K_STR8 ? p.len : f->elen;
        int size = typsize(kind, parm);
        if (size <= 0 || pos + 2 + size > TAB_KEYMAX || p.off + size > base->reclen)
            return seterr(E_BADARG, "rd_reco1");
        out[pos] = pk_kindbyte(kind);
        out[pos + 1] = uint8_t(parm);
        std::memcpy(out + pos + 2, base->rec + p.off, size_t(size));
        pos += 2 + size;
    }
    return pos;
}

int db_keyrec(int table, int index, int parts, uint8_t out[TAB_KEYMAX])
{
    return key_fromrec(table, index, parts, out);
}

int db_look(int table, int index, int hint, int parts, int mode, const uint8_t *key, int flags,
            int keep_origin)
{
    uint8_t built[TAB_KEYMAX];
    if ((mode & RD_MODE) > 4 && !key) {
        int r = key_fromrec(table, index, parts, built);
        if (r < 0)
            return r;
        key = built;
    }
    return read_common(table, false, index, hint, parts, mode, key, nullptr, flags | RD_STATUS, 0,
                       keep_origin);
}

int rd_range(int table, int index, int hint, int parts, const uint8_t *lo, const uint8_t *hi, int mode,
             int rows, int keep_origin)
{
    return read_common(table, true, index, hint, parts, mode, lo, hi, 0, rows, keep_origin);
}

int db_wrcheck(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    return r < 0 ? r : wrcheck(d);
}

int db_write(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0 || (r = refuse_view(d)) < 0 || (r = wrcheck(d)) < 0)
        return r;
    return send_record(table, d, DT_WRITE);
}

int db_rewrite(int table, int index, int parts, int mode, const uint8_t *key, int flags)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0 || (r = refuse_view(d)) < 0 || (r = wrcheck(d)) < 0)
        return r;
    if ((mode & RD_MODE) != 4) {
        if (!d->save) {
            auto *save = static_cast<uint8_t *>(kvg_malloc(d->pool, size_t(d->reclen > 0 ? d->reclen : 1)));
            if (!save)
                return -errlast(); // the table went with its pool
            d->save = save;
        }
        std::memcpy(d->save, d->rec, size_t(d->reclen));
        r = rd_reco1(table, index, 0, parts, mode, key, flags, 1);
        // The record to write is the one the process built, whatever the
        // re-read left in the buffer.
        std::memcpy(d->rec, d->save, size_t(d->reclen));
        if (r < 0 || (r != RS_FOUND && r != RS_NOTEQ))
            return r;
    }
    return send_record(table, d, DT_REWRITE);
}

int db_delete(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0 || (r = refuse_view(d)) < 0 || (r = wrcheck(d)) < 0)
        return r;
    dr.dlrec = 0;
    put_count(SV_KVLDLREC, 0);
    int32_t n = 0;
    r = with_long(d, DT_DELETE, &n);
    if (r == 0) {
        dr.dlrec = n;
        put_count(SV_KVLDLREC, n);
    }
    return r;
}

int db_uniqid(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0 || (r = wrcheck(d)) < 0)
        return r;
    int32_t n = 0;
    r = with_long(d, DT_UNIQID, &n);
    return r < 0 ? r : n;
}

int db_locktab(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    return r < 0 || (r = refuse_view(d)) < 0 ? r : simple(d, DT_LOCK);
}

int db_unlocktab(int table)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    return r < 0 || (r = refuse_view(d)) < 0 ? r : simple(d, DT_UNLOCK);
}

int db_count(int table, int with_filter)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0)
        return r;
    if (d->kind != DK_DAT && d->kind != DK_DT2 && d->kind != DK_ORA && d->kind != DK_SQS && d->kind != DK_DB2)
        return seterr(E_BADARG, "nbrecord");
    int32_t n = 0;
    if (with_filter) {
        dbp_req q;
        if ((r = send(d, q, dbp_long1(&q, d->kind, DT_COUNTW, d->linkid))) < 0)
            return r;
        r = dbp_stlong(d->channel, d->kind, &n);
    } else {
        r = with_long(d, DT_COUNT, &n);
    }
    return r < 0 ? r : n;
}

int db_reset(int table)
{
    tab_desc *d;
    if (tab_isopen(table) == 0 || open_desc(table, &d) < 0)
        return 0;
    if (d->kind != DK_DT2 && d->kind != DK_ORA && d->kind != DK_SQS && d->kind != DK_DB2)
        return 0;
    err_scope scope;
    if (simple(d, DT_RESET) < 0)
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
    int r = send_obj(d, obj, [&](dbp_req *q, const uint8_t *sizes) {
        return dbp_defkey(q, d->kind, sizes, k, d->linkid, heads);
    });
    if (r < 0)
        return r;
    uint8_t got[TAB_NINDEX];
    int st = dbp_bytesrep(d->channel, d->kind, got, k);
    if (st >= 0 && out)
        std::memcpy(out, got, size_t(k));
    return st;
}

int db_setfilt(tab_desc *d, prg_obj *obj, int node)
{
    if (node > 0x7FFF)
        return seterr(E_COUNT, "");
    int r = send_obj(d, obj, [&](dbp_req *q, const uint8_t *sizes) {
        return dbp_setfilt(q, d->kind, sizes, node, d->linkid);
    });
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

int db_setkey(int table, int kset)
{
    tab_desc *d;
    int r = open_desc(table, &d);
    if (r < 0)
        return r;
    dbp_req q;
    int id = kset >= 0 && kset <= TAB_NKSET ? d->kset[kset] & 0xFF : 0;
    r = send(d, q, dbp_setkey(&q, d->kind, id, d->linkid));
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

int db_dropkey(tab_desc *d, int kset) { return tbyte(d, DT_DROPKEY, kset); }
int db_dropfilt(tab_desc *d, int filt) { return tbyte(d, DT_DROPFILT, filt); }
int db_dlsel(tab_desc *d) { return tbyte(d, DT_DLSEL, d->linkid); }

int db_link(tab_desc *d, prg_obj *obj, const uint8_t *tables, const uint8_t *indexes, const uint8_t *nodes,
            int n)
{
    if (n < 1 || n > DRV_NLINK)
        return seterr(E_BADARG, "db_link");
    uint8_t triples[DRV_NLINK][3];
    for (int i = 0; i < n; i++) {
        triples[i][0] = tables[i];
        triples[i][1] = indexes[i];
        triples[i][2] = nodes[i];
    }
    int r = send_obj(
        d, obj, [&](dbp_req *q, const uint8_t *sizes) { return dbp_link(q, d->kind, n, sizes, triples); });
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

int db_unlink(tab_desc *d)
{
    int r = tbyte(d, DT_UNLINK, d->linkid);
    return r < 0 ? r : 0;
}

int db_rewrsel(tab_desc *d, prg_obj *obj, int first)
{
    int r = refuse_view(d);
    if (r < 0 || (r = wrcheck(d)) < 0)
        return r;
    dr.uprec = 0;
    put_count(SV_KVLUPREC, 0);
    r = send_obj(d, obj,
                 [&](dbp_req *q, const uint8_t *sizes) { return dbp_rewrsel(q, d->kind, first, sizes); });
    int32_t n = 0;
    if (r < 0 || (r = dbp_stlong(d->channel, d->kind, &n)) < 0)
        return r;
    if (r == 0) {
        dr.uprec = n;
        put_count(SV_KVLUPREC, n);
    }
    return r;
}

int db_inssel(int source, int dest)
{
    tab_desc *s, *t;
    int r = open_desc(source, &s);
    if (r < 0 || (r = open_desc(dest, &t)) < 0)
        return r;
    dbp_req q;
    int32_t n = 0;
    if ((r = send(s, q, dbp_long1(&q, s->kind, DT_INSSEL, t->hdl))) < 0 ||
        (r = dbp_stlong(s->channel, s->kind, &n)) < 0)
        return r;
    return n;
}

int db_crsel(tab_desc *d, prg_obj *obj, int first, int every)
{
    int r = send_obj(d, obj, [&](dbp_req *q, const uint8_t *sizes) {
        return dbp_crsel(q, d->kind, sizes, first & 0xFF, every ? 0x80 : 0, d->linkid);
    });
    return r < 0 ? r : dbp_status(d->channel, d->kind);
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
    dbp_req q;
    if ((r = send(d, q, dbp_sequence(&q, d->kind, last, start))) < 0 ||
        (r = dbp_status(d->channel, d->kind)) < 0)
        return r;
    return 0;
}

namespace {
// DS_CREATE and DS_CALL.
int schema(tab_desc *d, int code, prg_obj *obj, const char *text, int flag, const int words[3])
{
    char cre[256];
    std::snprintf(cre, sizeof cre, "%.255s", reinterpret_cast<const char *>(d->links));
    int nfld = (d->flags & TD_VIEW) ? 0 : d->nfld;
    int r = send_obj(
        d, obj,
        [&](dbp_req *q, const uint8_t *sizes) {
            return dbp_create(q, d->kind, code, d->path, cre, text, nfld, flag, words, sizes);
        },
        true);
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}
} // namespace

int db_sendcre(tab_desc *d, prg_obj *obj, int fldnode, int cfgnode, int rightsnode, const char *text,
               int flag)
{
    const int words[3] = {fldnode, cfgnode, rightsnode};
    return schema(d, DS_CREATE, obj, text ? text : "", flag, words);
}

int db_sendrights(tab_desc *d, prg_obj *obj, int rightsnode)
{
    const int words[3] = {0, 0, rightsnode};
    return schema(d, DS_CALL, obj, "", 0, words);
}

int db_altertab(tab_desc *d, prg_obj *obj, int node)
{
    int r = refuse_view(d);
    if (r < 0)
        return r;
    r = send_obj(d, obj,
                 [&](dbp_req *q, const uint8_t *sizes) { return dbp_altertab(q, d->kind, node, sizes); });
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

int db_crindex(tab_desc *d, prg_obj *obj, int node, const uint16_t *numbers, int value)
{
    int r = refuse_view(d);
    if (r < 0)
        return r;
    int16_t words[TAB_NINDEX] = {};
    for (int i = 0; i < d->nidx && i < TAB_NINDEX && numbers; i++)
        words[i] = int16_t(numbers[i]);
    r = send_obj(d, obj, [&](dbp_req *q, const uint8_t *sizes) {
        return dbp_crindex(q, d->kind, d->nidx, value, node, words, sizes);
    });
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

int db_dropidx(tab_desc *d, prg_obj *obj, int value)
{
    int r = refuse_view(d);
    if (r < 0)
        return r;
    r = send_obj(d, obj, [&](dbp_req *q, const uint8_t *sizes) {
        return dbp_bbobj(q, d->kind, DT_DROPIDX, d->nidx, value, sizes);
    });
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

int db_dupkey(tab_desc *d, int a, prg_obj *obj, int b)
{
    int r = send_obj(d, obj, [&](dbp_req *q, const uint8_t *sizes) {
        return dbp_bbobj(q, d->kind, DT_DUPKEY, a, b, sizes);
    });
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

int db_opentab(tab_desc *d, int flags)
{
    char name[256];
    if (d->openno)
        ltostr64(name, sizeof name, uint32_t(d->openno));
    else
        std::snprintf(name, sizeof name, "%s", d->path);
    const char *bang = std::strchr(d->loc, '!');
    dbp_req q;
    int len = dbp_open(&q, d->kind, flags & 0xFF, name, d->abbr, bang ? bang + 1 : d->loc, d->nfld, d->nidx,
                       d->reclen);
    d->flags = uint16_t(d->flags | (flags & 0xFFFF));
    if (len < 0)
        return len;
    // The field and index records follow the frame.
    size_t bytes = size_t(d->nfld) * DRV_FLDREC + size_t(d->nidx) * DRV_IDXREC;
    auto *recs = static_cast<uint8_t *>(kvg_dmalloc(bytes ? bytes : 1));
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
    // The records, then with flag 0x10 the text list, follow the frame.
    int r = com_sndhdr(d->channel, 0, len, q.data);
    if (r >= 0 && bytes)
        r = com_put(d->channel, recs, int(bytes));
    kvg_dfree(recs);
    if (r >= 0 && (flags & TD_NOCACHE))
        r = db_sendwtext(d->channel, d->text, d->text ? d->ntext : 0);
    if (r >= 0)
        r = com_hook(d->channel);
    if (r < 0)
        return abandon(d->channel, r);
    int h = dbp_openrep(d->channel, d->kind);
    if (h < 0)
        return h;
    d->hdl = uint8_t(h);
    dr.opened++;
    return h;
}

void db_closetab(tab_desc *d)
{
    dbp_req q;
    send(d, q, dbp_tsimple(&q, d->kind, DT_CLOSE));
    dr.opened--;
}

int db_sendtext(int channel, const char *const *texts, int n) { return send_texts(channel, texts, n); }
int db_sendwtext(int channel, const char16_t *const *texts, int n) { return send_texts(channel, texts, n); }

int db_execsql(int channel, int kind, const char16_t *const *lines, int n)
{
    int r = with_text(channel, kind, DS_EXECSQL, lines, n);
    return r < 0 ? r : dbp_status(channel, kind);
}

int db_sqlstmt(int channel, int kind, pool_hdl pool, const char16_t *const *lines, int n, int16_t **out)
{
    *out = nullptr;
    int r = with_text(channel, kind, DS_SQLSTMT, lines, n);
    if (r < 0)
        return r;
    int16_t got[DRV_NRESULT];
    int count = dbp_wordsrep(channel, kind, got, DRV_NRESULT);
    if (count < 0)
        return count;
    int keep = count < DRV_NRESULT ? count : DRV_NRESULT;
    auto *arr = static_cast<int16_t *>(kvg_malloc(pool, size_t(keep ? keep : 1) * 2));
    if (!arr)
        return -errlast();
    std::memcpy(arr, got, size_t(keep) * 2);
    *out = arr;
    return count;
}

void db_opentra(int channel, int kind, const char *path)
{
    dbp_req q;
    int len = dbp_trace(&q, kind, DS_TRACE, path);
    if (len >= 0)
        com_send(channel, 0, q.data, len);
}

void db_openlog(int channel, int kind, const char *path)
{
    dbp_req q;
    int len = dbp_trace(&q, kind, DS_LOG, path);
    if (len >= 0)
        com_send(channel, 0, q.data, len);
}

int db_flushprg()
{
    uint8_t b[2] = {0, DS_FREEPRC};
    return db_bcast(b, 2);
}

void db_setdirect(int on) { dr.indirect = on == 0; }

void db_settrc(int on)
{
    dr.origin[0] = 0;
    dr.trace = on != 0;
}

char *db_origin() { return dr.origin; }
int32_t db_dlrec() { return dr.dlrec; }
int32_t db_uprec() { return dr.uprec; }
int32_t db_opencount() { return dr.opened; }
