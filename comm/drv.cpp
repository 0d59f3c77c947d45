// Database driver registry, open-table table, state table and decoders.
#include "comm/drv.h"

#include <cstring>

#include "comm/chan.h"
#include "runtime/be.h"
#include "runtime/check.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/wstr.h"

namespace {

// The interpreter's states: the driver slots, then the table start state
// and the state without an entry path, which have no stub and whose slots
// are never reached (the interpreter indexes the row by state).
constexpr int NSTATE = DRV_NSTATE;

// Process-wide registry state.
struct drv_global {
    rq_slot rows[DRV_NKIND][NSTATE]; // slot rows; rq_noop when unset, null
                                     // for DRV_TSTART and DRV_NOENTRY
    tab_state *tabs[TAB_MAXHDL + 1]; // open tables by handle (0 unused)
    pool_hdl pools[TAB_MAXHDL + 1];  // their pools, checked before a record is read
    bool filled = false;             // rows initialised
};

drv_global dg;

void fill_rows()
{
    if (dg.filled)
        return;
    for (auto &row : dg.rows) {
        for (rq_slot &s : row)
            s = rq_noop;
        row[DRV_TSTART] = row[DRV_NOENTRY] = nullptr;
    }
    dg.filled = true;
}

// ---------------------------------------------------------------- helpers

// An invalid table handle: error 20 and the rest of the frame dropped.
int bad_handle(rq_call *c, bool reply)
{
    int r = seterr(E_NOTFOUND, "");
    if (reply)
        com_sndst(c->channel, r);
    rq_skip();
    return r;
}

// A count beyond its destination, or another decoding failure: the rest of
// the frame is dropped and the error answered.
int refuse(rq_call *c, int r, bool reply = true)
{
    rq_skip();
    if (reply)
        com_sndst(c->channel, r);
    return r;
}

pool_hdl obj_pool(rq_call *c)
{
    tab_state *t = c->handle ? tab_get(c->handle) : nullptr;
    return t ? t->pool : kvg_defpool();
}

// Reads one counted string from the channel and, while store is set,
// appends it as 16-bit characters to *text (grown in pool).  Every
// announced byte is consumed.  0, 1 when the string is refused (longer than
// 255 characters or 1504 bytes; error 26 set), or a channel or memory error.
int chan_text(int ch, pool_hdl pool, char16_t **text, int *used, int *room, bool store)
{
    uint8_t hdr[4];
    int r = com_get(ch, hdr, 4);
    if (r < 0)
        return r;
    int len = be_get16(hdr);
    int chars = be_get16(hdr + 2);
    int n = len > 2 ? len - 2 : 0;
    bool refused = chars > RQ_STRMAX || n > RQ_STRBYTES;
    if (refused || !store) {
        if ((r = com_get(ch, nullptr, n)) < 0)
            return r;
        return refused ? (seterr(E_BADARG, "rq_wstring"), 1) : 0;
    }
    char bytes[RQ_STRBYTES + 1];
    if ((r = com_get(ch, bytes, n)) < 0)
        return r;
    bytes[n] = 0;
    if (*used + RQ_STRMAX + 1 > *room) {
        int want = *room + (RQ_STRMAX + 1) * 4;
        auto *b = static_cast<char16_t *>(kvg_realloc(pool, *text, size_t(want) * 2));
        if (!b)
            return -errlast();
        *text = b;
        *room = want;
    }
    int got = utf8ntows(*text + *used, bytes, n, chars + 1);
    if (got < 0)
        got = wslen(*text + *used);
    *used += got;
    (*text)[*used] = 0;
    return 0;
}

// A text list from the channel: BE16 count, then that many counted strings.
// A refused string or a memory failure stops the storing but not the
// reading; a channel failure stops both.  0 or the first error.
int chan_texts(int ch, pool_hdl pool, char16_t **text, int *count)
{
    uint8_t b[2];
    int r = com_get(ch, b, 2);
    if (r < 0)
        return r;
    int n = be_get16(b);
    *count = n;
    int used = 0, room = RQ_STRMAX + 1;
    *text = static_cast<char16_t *>(kvg_malloc(pool, size_t(room) * 2));
    int err = *text ? 0 : -errlast();
    if (*text)
        (*text)[0] = 0;
    for (int i = 0; i < n; i++) {
        r = chan_text(ch, pool, text, &used, &room, err == 0);
        if (r == 1 && err == 0)
            err = -E_BADARG;
        else if (r == -E_NOMEM && err == 0)
            err = r;
        else if (r < 0)
            return err ? err : r; // the channel failed: nothing more to read
    }
    return err;
}

} // namespace

bool drv_second(const tab_state *t, int mode, int link)
{
    const uint16_t *w = t->idx2[link >= 0 && link < DRV_NIDX ? link : 0];
    bool ask = (mode & RD_RANGE) ? w[0] != 0 : (w[0] != 0 && w[1] != 0);
    return ask && t->rec2len >= 0 && t->rec2;
}

// Images of the tables a read hands back, status first, in one write.
int drv_rdreply(rq_call *c, int r, const drv_rdreq &q, int index)
{
    if (r < 0 || r > RS_NOTEQ || q.nres <= 0 || (q.mode & RD_STATUS))
        return com_sndst(c->channel, r), r;
    int total = 1 + 4;
    tab_state *ts[DRV_NRES] = {};
    int n = q.nres > DRV_NRES ? DRV_NRES : q.nres;
    bool second[DRV_NRES] = {};
    for (int i = 0; i < n; i++) {
        ts[i] = tab_get(q.res[i]);
        if (!ts[i])
            return com_sndst(c->channel, seterr(E_NOTFOUND, "")), -E_NOTFOUND;
        second[i] = drv_second(ts[i], q.mode, index);
        total += second[i] ? ts[i]->rec2len : ts[i]->reclen;
    }
    uint8_t *out = rq_reply(total);
    if (!out)
        return com_sndst(c->channel, -errlast()), -E_NOMEM;
    int pos = 0;
    out[pos++] = uint8_t(r);
    for (int i = 0; i < n; i++) {
        tab_state *t = ts[i];
        if (second[i]) {
            std::memcpy(out + pos, t->rec2, size_t(t->rec2len));
            pos += t->rec2len;
        } else if (t->reclen > 0) {
            std::memcpy(out + pos, t->rec, size_t(t->reclen));
            pos += t->reclen;
        }
        if (i == 0) {
            std::memset(out + pos, 0, 4);
            pos += 4;
        }
    }
    KVL_ASSERT(pos == total); // the sizes summed above are the bytes written
    int w = com_snd(c->channel, out, pos);
    // Second images serve one reply only.
    for (int i = 0; i < n; i++) {
        if (ts[i]->rec2 && second[i]) {
            kvg_memfree(ts[i]->pool, ts[i]->rec2);
            ts[i]->rec2 = nullptr;
            ts[i]->rec2len = -1;
        }
    }
    return w < 0 ? w : r;
}

namespace {

// A BE16 key length and its bytes into key (500 bytes).
int read_key(uint8_t *key, uint8_t **out)
{
    int len = rq_short();
    *out = nullptr;
    if (len == 0)
        return 0;
    if (len < 0 || len > DRV_KEYMAX)
        return seterr(E_BADARG, "rq_key");
    std::memset(key, 0, DRV_KEYMAX);
    rq_bytes(key, len);
    *out = key;
    return 0;
}

// ---------------------------------------------------------------- decoders

int dec_connect(rq_call *c, rq_slot slot)
{
    char s[256];
    c->s[0] = s;
    c->b[0] = rq_byte();
    c->l[0] = rq_long();
    int r = rq_string(s);
    if (r < 0)
        return refuse(c, r);
    r = slot(c);
    com_sndst(c->channel, r);
    return r;
}

int dec_open(rq_call *c, rq_slot slot)
{
    // The record lives here for the slot's call; what it points at (fields,
    // indexes, texts) lives in the new pool, which the slot keeps.
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    int err = pool ? 0 : -errlast();
    drv_open q{};
    q.pool = pool;
    q.flags = rq_byte();
    int r = rq_string(q.name);
    if (r >= 0)
        r = rq_string(q.abbr);
    if (r >= 0)
        r = rq_string(q.loc);
    q.nfld = rq_short();
    q.nidx = rq_byte();
    q.reclen = rq_long();
    if (r < 0 && err == 0)
        err = r;
    if (err == 0 && (q.nfld < 0 || q.nidx > DRV_NIDX || q.reclen < 0))
        err = seterr(E_BADARG, "drv_opentab");
    // Field and index records follow the frame; they are consumed whatever
    // happened, so the channel stays in step (a negative field count gives
    // nothing to consume).
    int nf = q.nfld > 0 ? q.nfld : 0;
    if (err == 0) {
        q.fld = static_cast<fld_desc *>(kvg_malloc(pool, size_t(nf ? nf : 1) * sizeof(fld_desc)));
        if (q.fld)
            q.idx = static_cast<idx_desc *>(kvg_malloc(pool, size_t(q.nidx ? q.nidx : 1) * sizeof(idx_desc)));
        if (!q.fld || !q.idx)
            err = -errlast(); // the failed request freed the pool
    }
    uint8_t rec[DRV_IDXREC];
    for (int i = 0; i < nf; i++) {
        r = com_get(c->channel, rec, DRV_FLDREC);
        if (r < 0)
            return com_sndst(c->channel, r), r;
        if (err == 0)
            fld_get(rec, &q.fld[i]);
    }
    for (int i = 0; i < q.nidx; i++) {
        r = com_get(c->channel, rec, DRV_IDXREC);
        if (r < 0)
            return com_sndst(c->channel, r), r;
        if (err == 0)
            idx_get(rec, &q.idx[i]);
    }
    if (q.flags & 0x10) {
        pool_hdl tp = err == 0 ? pool : kvg_defpool();
        char16_t *text = nullptr;
        int n = 0;
        r = chan_texts(c->channel, tp, &text, &n);
        if (err == 0) {
            q.text = text;
            q.ntext = n;
            // A list that could not grow leaves the pool alive; a first
            // block that could not be had freed it: the handle tells.
            if (r < 0)
                err = r;
        } else if (text) {
            kvg_dfree(text);
        }
    }
    if (err < 0) {
        if (pool && kvg_index(pool))
            kvg_free(pool);
        return refuse(c, err);
    }
    c->rec = &q;
    r = slot(c);
    if (r < 0) {
        if (kvg_index(pool))
            kvg_free(pool);
        com_sndst(c->channel, r);
        return r;
    }
    uint8_t b[2] = {0, uint8_t(r)};
    com_snd(c->channel, b, 2);
    return r;
}

int dec_read(rq_call *c, rq_slot slot, bool range)
{
    if (!tab_get(c->handle))
        return bad_handle(c, true);
    drv_rdreq q{};
    uint8_t key[DRV_KEYMAX], key2[DRV_KEYMAX];
    char origin[256];
    q.origin = origin;
    q.hintidx = rq_short() & 0xFFFF;
    q.parts = rq_byte();
    q.mode = rq_short() & 0xFFFF;
    int r = read_key(key, &q.key);
    int last;
    if (range) {
        if (r >= 0)
            r = read_key(key2, &q.key2);
        last = rq_byte();
        q.link = last;
        q.count = rq_long();
    } else {
        rq_byte(); // a zero byte
        last = rq_byte();
        q.link = last;
    }
    if (r >= 0)
        r = rq_string(origin);
    if (r < 0)
        return refuse(c, r);
    c->rec = &q;
    r = slot(c);
    return drv_rdreply(c, r, q, last);
}

int dec_read1(rq_call *c, rq_slot slot) { return dec_read(c, slot, false); }
int dec_readkey(rq_call *c, rq_slot slot) { return dec_read(c, slot, true); }

int dec_write(rq_call *c, rq_slot slot)
{
    tab_state *t = tab_get(c->handle);
    if (!t)
        return bad_handle(c, true);
    int r = com_get(c->channel, t->rec, t->reclen);
    if (r >= 0)
        r = slot(c);
    com_sndst(c->channel, r);
    return r;
}

// Runs slot with the object request, frees a received object the slot did
// not take, and answers the status (and the extra reply when given).
int call_obj(rq_call *c, rq_slot slot, drv_objreq &q, int err, bool extra = false)
{
    if (err < 0) {
        rq_objfree(q.obj);
        return refuse(c, err);
    }
    // A failed allocation in the slot frees the pool the object was made
    // in (a table's pool), the object with it: it is freed here only while
    // that pool lives.
    pool_hdl op = q.obj ? q.obj->pool : 0;
    c->rec = &q;
    int r = slot(c);
    if (q.obj && kvg_index(op))
        rq_objfree(q.obj);
    q.obj = nullptr;
    if (!extra || r < 0)
        com_sndst(c->channel, r);
    return r;
}

bool table_ok(rq_call *c) { return tab_get(c->handle) != nullptr; }

int dec_create(rq_call *c, rq_slot slot)
{
    char s[3][256];
    for (int i = 0; i < 3; i++)
        c->s[i] = s[i];
    int r = 0;
    for (int i = 0; i < 3 && r >= 0; i++)
        r = rq_string(s[i]);
    drv_objreq q{};
    c->b[0] = rq_byte();
    c->b[1] = rq_byte();
    for (int i = 0; i < 3; i++)
        q.w[i] = rq_short() & 0xFFFF;
    // A refused string was consumed whole: the sizes are still in place,
    // and the object after the frame is drained with the refusal.
    int o = rq_object(c->channel, &q.obj, kvg_defpool());
    return call_obj(c, slot, q, r < 0 ? r : o);
}

// Without memory for it, a text list is drained so the channel stays in
// step, and the memory error answered.
int drain_texts(rq_call *c)
{
    int r = -errlast();
    char16_t *t = nullptr;
    int n = 0;
    chan_texts(c->channel, kvg_defpool(), &t, &n);
    if (t)
        kvg_dfree(t);
    return refuse(c, r);
}

int dec_sql(rq_call *c, rq_slot slot, bool answer)
{
    // The record lives here, its texts in the new pool: a failed
    // allocation, which frees that pool, leaves the record (and the results
    // the slot wrote into it) in place.
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return drain_texts(c);
    drv_sqlreq rec{};
    drv_sqlreq *q = &rec;
    q->pool = pool;
    int r = chan_texts(c->channel, pool, &q->text, &q->ntext);
    if (r < 0) {
        if (kvg_index(pool))
            kvg_free(pool);
        return refuse(c, r);
    }
    c->rec = q;
    r = slot(c);
    if (answer && r >= 0) {
        int n = r > DRV_NRESULT ? DRV_NRESULT : r;
        uint8_t out[3 + 2 * DRV_NRESULT];
        out[0] = 0;
        be_put16(out + 1, unsigned(n));
        for (int i = 0; i < n; i++)
            be_put16(out + 3 + 2 * i, uint16_t(q->result[i]));
        com_snd(c->channel, out, 3 + 2 * n);
    } else {
        com_sndst(c->channel, r);
    }
    if (kvg_index(pool))
        kvg_free(pool);
    return r;
}

int dec_execsql(rq_call *c, rq_slot slot) { return dec_sql(c, slot, false); }
int dec_sqlstmt(rq_call *c, rq_slot slot) { return dec_sql(c, slot, true); }

int dec_rewrsel(rq_call *c, rq_slot slot)
{
    if (!table_ok(c))
        return bad_handle(c, true);
    drv_objreq q{};
    c->b[0] = rq_byte();
    int r = rq_object(c->channel, &q.obj, obj_pool(c));
    r = call_obj(c, slot, q, r, true);
    if (r >= 0) {
        uint8_t b[5] = {uint8_t(r)};
        be_put32(b + 1, uint32_t(q.result));
        com_snd(c->channel, b, 5);
    }
    return r;
}

int dec_defkey(rq_call *c, rq_slot slot)
{
    if (!table_ok(c))
        return bad_handle(c, true);
    drv_objreq q{};
    int r = rq_object(c->channel, &q.obj, obj_pool(c));
    q.n = rq_byte();
    c->b[0] = q.n;
    c->b[1] = rq_byte();
    if (r >= 0 && q.n > DRV_NIDX)
        r = seterr(E_BADARG, "drv_defkey");
    if (r >= 0)
        rq_bytes(q.bytes, q.n);
    r = call_obj(c, slot, q, r, true);
    if (r >= 0) {
        uint8_t b[1 + DRV_NIDX] = {uint8_t(r)};
        std::memcpy(b + 1, q.bytes, size_t(q.n));
        com_snd(c->channel, b, 1 + q.n);
    }
    return r;
}

int dec_setfilt(rq_call *c, rq_slot slot)
{
    if (!table_ok(c))
        return bad_handle(c, true);
    drv_objreq q{};
    int r = rq_object(c->channel, &q.obj, obj_pool(c));
    q.w[0] = rq_short() & 0xFFFF;
    c->b[0] = rq_byte();
    return call_obj(c, slot, q, r);
}

int dec_link(rq_call *c, rq_slot slot)
{
    if (!table_ok(c))
        return bad_handle(c, true);
    drv_objreq q{};
    q.n = rq_byte();
    int r = 0;
    if (q.n > DRV_NLINK) {
        // The sizes still say how much follows the frame: drain it.
        prg_obj *none = nullptr;
        rq_object(c->channel, &none, obj_pool(c));
        rq_objfree(none);
        r = seterr(E_NOMEM, "drv_link"); // more tables than a link joins
    } else {
        r = rq_object(c->channel, &q.obj, obj_pool(c));
        for (int i = 0; i < q.n; i++)
            for (int k = 0; k < 3; k++)
                q.cols[k][i] = uint8_t(rq_byte());
    }
    return call_obj(c, slot, q, r);
}

int dec_crsel(rq_call *c, rq_slot slot)
{
    if (!table_ok(c))
        return bad_handle(c, true);
    drv_objreq q{};
    int r = rq_object(c->channel, &q.obj, obj_pool(c));
    for (int i = 0; i < 3; i++)
        c->b[i] = rq_byte();
    return call_obj(c, slot, q, r);
}

int dec_crindex(rq_call *c, rq_slot slot)
{
    if (!table_ok(c))
        return bad_handle(c, true);
    drv_objreq q{};
    q.n = rq_byte();
    c->b[0] = rq_byte();
    q.w[0] = rq_short() & 0xFFFF;
    int r = 0;
    if (q.n > DRV_NIDX) {
        for (int i = 0; i < q.n; i++)
            rq_short();
        r = seterr(E_BADARG, "drv_crindex");
        prg_obj *none = nullptr;
        rq_object(c->channel, &none, obj_pool(c));
        rq_objfree(none);
    } else {
        for (int i = 0; i < q.n; i++)
            q.words[i] = int16_t(rq_short());
        r = rq_object(c->channel, &q.obj, obj_pool(c));
    }
    return call_obj(c, slot, q, r);
}

// DT_DROPIDX and DT_DUPKEY: byte, byte, object.
int dec_bbobj(rq_call *c, rq_slot slot)
{
    if (!table_ok(c))
        return bad_handle(c, true);
    drv_objreq q{};
    c->b[0] = rq_byte();
    c->b[1] = rq_byte();
    int r = rq_object(c->channel, &q.obj, obj_pool(c));
    return call_obj(c, slot, q, r);
}

int dec_altertab(rq_call *c, rq_slot slot)
{
    if (!table_ok(c))
        return bad_handle(c, true);
    drv_objreq q{};
    q.w[0] = rq_short() & 0xFFFF;
    int r = rq_object(c->channel, &q.obj, obj_pool(c));
    return call_obj(c, slot, q, r);
}

// Generic stubs of table states behind the handle check.
template <rq_stub S> int checked(rq_call *c, rq_slot slot)
{
    return table_ok(c) ? S(c, slot) : bad_handle(c, true);
}

// Table states without a reply (close, 21): checked, no reply.
int checked_noreply(rq_call *c, rq_slot slot) { return table_ok(c) ? slot(c) : bad_handle(c, false); }

// ---------------------------------------------------------------- tables

// The state and transition tables, made from comm/dbproto.def.  The
// transitions hold session codes 0..DS_NCODE-1 from entry 0, then table
// codes 0..DT_NCODE-1 from entry TBASE; an entry is {next state, owner}.
constexpr int NTRANS = DS_NCODE + DT_NCODE;
constexpr int TBASE = DS_NCODE; // base of the table-request entries

constexpr rq_state st(rq_stub stub, int fallback, int base = -1)
{
    return rq_state{nullptr, stub, int16_t(fallback), int16_t(base)};
}

// After a request the walk goes back to its class's start state; after
// the end request it stops.
constexpr int after_SES = DRV_SSTART;
constexpr int after_TAB = DRV_TSTART;
constexpr int after_END = -1;

struct state_table {
    rq_state s[NSTATE];
    int defined[NSTATE]; // lines of the definitions file entering the state
};

constexpr state_table make_states()
{
    state_table t{};
    t.s[DRV_SSTART] = st(nullptr, DRV_SSTART, 0);
    t.s[DRV_TSTART] = st(nullptr, DRV_TSTART, TBASE);
    t.s[DRV_NOENTRY] = st(nullptr, DRV_TSTART);
#define DBREQ(cls, code, name, state, dec, reply, meaning)                                                   \
    t.s[state] = st(dec, after_##cls);                                                                       \
    t.defined[state]++;
#define DBNOP(cls, code, meaning)
#include "comm/dbproto.def"
#undef DBREQ
#undef DBNOP
    return t;
}

constexpr state_table stab = make_states();
constexpr const rq_state *states = stab.s;

// Every driver slot is the state of exactly one request.
constexpr bool states_once()
{
    for (int n = DRV_SSTART + 1; n < DRV_NSLOT; n++)
        if (stab.defined[n] != 1)
            return false;
    return true;
}
static_assert(states_once(), "comm/dbproto.def: a state below 50 entered by no request or by two");

struct trans_table {
    rq_trans t[NTRANS];
    int defined[NTRANS];
};

constexpr trans_table make_trans()
{
    trans_table a{};
    a.t[0] = rq_trans{-1, -1}; // code 0 ends a walk: never looked up
    a.t[TBASE] = rq_trans{-1, -1};
    constexpr int base_SES = 0, base_END = 0, base_TAB = TBASE;
    constexpr int owner_SES = DRV_SSTART, owner_END = DRV_SSTART, owner_TAB = DRV_TSTART;
#define DBREQ(cls, code, name, state, dec, reply, meaning)                                                   \
    a.t[base_##cls + code] = rq_trans{int16_t(state), int16_t(owner_##cls)};                                 \
    a.defined[base_##cls + code]++;
#define DBNOP(cls, code, meaning)                                                                            \
    a.t[base_##cls + code] = rq_trans{int16_t(owner_##cls), int16_t(owner_##cls)};                           \
    a.defined[base_##cls + code]++;
#include "comm/dbproto.def"
#undef DBREQ
#undef DBNOP
    return a;
}

constexpr trans_table trans = make_trans();

// Every code 1..19 of a session and 1..32 of a table has its one line.
constexpr bool codes_once()
{
    for (int c = 1; c < NTRANS; c++)
        if (c != TBASE && trans.defined[c] != 1)
            return false;
    return true;
}
static_assert(codes_once(), "comm/dbproto.def: a request code without a line or with two");

constexpr drv_reqinfo reqs[] = {
#define DBREQ(cls, code, name, state, dec, reply, meaning)                                                   \
    {after_##cls == DRV_TSTART, after_##cls < 0, code, state, DR_##reply, #name, meaning},
#define DBNOP(cls, code, meaning)
#include "comm/dbproto.def"
#undef DBREQ
#undef DBNOP
};

const rq_table table = {states, NSTATE, trans.t, NTRANS};

} // namespace

// ---------------------------------------------------------------- registry

int drv_reg(int kind, const rq_slot slots[DRV_NSLOT])
{
    if (kind < 0 || kind >= DRV_NKIND)
        return kind;
    fill_rows();
    for (int i = 0; i < DRV_NSLOT; i++)
        dg.rows[kind][i] = slots && slots[i] ? slots[i] : rq_noop;
    KVL_ASSERT(!dg.rows[kind][DRV_TSTART] && !dg.rows[kind][DRV_NOENTRY]); // never entered
    return kind * DRV_NSLOT + DRV_NSLOT - 1;
}

const rq_slot *drv_row(int kind)
{
    if (kind < 0 || kind >= DRV_NKIND)
        return nullptr;
    fill_rows();
    return dg.rows[kind];
}

const rq_table *drv_table() { return &table; }

const drv_reqinfo *drv_reqs(int *n)
{
    *n = int(sizeof reqs / sizeof reqs[0]);
    return reqs;
}

int drv_dispatch(int channel, int handle, const uint8_t *data, int length)
{
    if (length <= 0)
        return 0;
    if (data[0] >= DRV_NKIND) {
        clrerr();
        com_sndst(channel, seterr(E_BADARG, "drv_kind"));
        return 0;
    }
    // The error state belongs to the last failed request until the client
    // fetches its text (DS_ERRTEXT); any other frame starts clear.
    if (!(handle == 0 && length > 1 && data[1] == DS_ERRTEXT))
        clrerr();
    const rq_slot *row = drv_row(data[0]);
    KVL_ASSERT(row && row[DRV_SSTART]); // every slot below DRV_TSTART is set (rq_noop at least)
    int res = rq_exec(&table, row, channel, handle, handle ? DRV_TSTART : DRV_SSTART, data + 1, length - 1);
    return res < 0 ? res : 0;
}

int drv_handler(int handle, const uint8_t *data, int length) { return drv_dispatch(1, handle, data, length); }

// ---------------------------------------------------------------- handles

int tab_newhdl(tab_state *t, size_t size)
{
    for (int h = 1; h <= TAB_MAXHDL; h++) {
        // An entry whose pool is gone (a failed allocation frees the pool
        // with the record in it) is free again.
        if (dg.tabs[h] && kvg_index(dg.pools[h]))
            continue;
        pool_hdl pool = t->pool;
        std::memset(static_cast<void *>(t), 0, size < sizeof *t ? sizeof *t : size);
        t->pool = pool;
        t->handle = h;
        t->rec2len = -1;
        dg.tabs[h] = t;
        dg.pools[h] = pool;
        return h;
    }
    return seterr(E_NFILES, "");
}

int tab_freehdl(tab_state *t)
{
    for (int h = 1; h <= TAB_MAXHDL; h++) {
        if (dg.tabs[h] == t) {
            dg.tabs[h] = nullptr;
            return 0;
        }
    }
    return seterr(E_NOTFOUND, "");
}

tab_state *tab_get(int handle)
{
    if (handle < 1 || handle > TAB_MAXHDL || !dg.tabs[handle])
        return nullptr;
    // The pool is checked through the handle kept here: the record itself
    // is gone with a freed pool.
    if (!kvg_iskept(dg.pools[handle])) // a live, kept pool
        return nullptr;
    return dg.tabs[handle];
}

// ---------------------------------------------------------------- records

// Field record, 36 bytes:
//   0   4  zero
//   4   4  BE32 offset in the record image
//   8   2  zero
//  10   2  BE16 val_kind
//  12   2  BE16 dimension
//  14   2  zero
//  16   2  BE16 decimal places
//  18  13  name, zero-padded
//  31   1  element length
//  32   4  zero
void fld_put(uint8_t out[DRV_FLDREC], const fld_desc *f)
{
    std::memset(out, 0, DRV_FLDREC);
    be_put32(out + 4, uint32_t(f->offset));
    be_put16(out + 10, uint16_t(f->kind));
    be_put16(out + 12, uint16_t(f->dim));
    be_put16(out + 16, uint16_t(f->dec));
    std::memcpy(out + 18, f->name, strnlen(f->name, 12));
    out[31] = f->elen;
}

void fld_get(const uint8_t in[DRV_FLDREC], fld_desc *f)
{
    *f = fld_desc{};
    f->offset = int32_t(be_get32(in + 4));
    f->kind = int16_t(be_get16(in + 10));
    f->dim = int16_t(be_get16(in + 12));
    f->dec = int16_t(be_get16(in + 16));
    std::memcpy(f->name, in + 18, 12);
    f->name[12] = 0;
    f->elen = in[31];
}

// Index record, 96 bytes:
//   0  13  name, zero-padded
//  13   1  flags
//  14   1  number of parts (at most 16)
//  15   1  zero
//  16  64  16 BE32: record offset of each part's element
//  80  16  1 when the part is descending
void idx_put(uint8_t out[DRV_IDXREC], const idx_desc *x)
{
    KVL_ASSERT(x->nparts <= DRV_NIDX); // the dictionary reader bounds the parts
    std::memset(out, 0, DRV_IDXREC);
    std::memcpy(out, x->name, strnlen(x->name, 12));
    out[13] = x->flags;
    out[14] = x->nparts;
    for (int j = 0; j < DRV_NIDX; j++) {
        be_put32(out + 16 + 4 * j, uint32_t(x->off[j]));
        out[80 + j] = x->desc[j];
    }
}

void idx_get(const uint8_t in[DRV_IDXREC], idx_desc *x)
{
    *x = idx_desc{};
    std::memcpy(x->name, in, 12);
    x->name[12] = 0;
    x->flags = in[13];
    x->nparts = in[14] > DRV_NIDX ? DRV_NIDX : in[14];
    for (int j = 0; j < DRV_NIDX; j++) {
        x->off[j] = int32_t(be_get32(in + 16 + 4 * j));
        x->desc[j] = in[80 + j];
    }
}
