// Server side of the remote file service: the operations over the local file
// table and the archive container, with the mappings of results that the
// status byte cannot carry.
#include "comm/rfssrv.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "comm/chan.h"
#include "comm/rfs.h"
#include "comm/rq.h"
#include "comm/usr.h"
#include "runtime/err.h"
#include "runtime/lf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/qtx.h"
#include "runtime/qtxtree.h"

namespace {

// The highest result a status byte carries; 0x80 and above are errors.
constexpr int STATUS_MAX = 0x7F;

} // namespace

int fsq_qtxini(const char *name, const char *dir)
{
    int slot = qtx_ini(nullptr, name, dir);
    if (slot > STATUS_MAX) {
        qtx_close(slot);
        return seterr(E_NOMEM, "qtx_ini");
    }
    return slot;
}

int fsq_tell(int h, int32_t *pos)
{
    int64_t p = 0;
    int r = lf_tell(h, &p);
    if (r < 0)
        return r;
    if (p > int64_t(UINT32_MAX))
        return seterr(E_FBIG, "lf_tell");
    *pos = int32_t(uint32_t(p));
    return r;
}

int fsq_qtxload(int h, const char *name, prg_obj *o)
{
    int r = qtx_load(h, name, o);
    return r < 0 ? r : com_objfits(o);
}

int fsq_qtxfind(int h, const char *name)
{
    // The header address does not fit the status byte: found or not.
    int64_t a = qtx_find(h, name);
    if (a < 0)
        return int(a);
    return a > 0 ? 1 : 0;
}

int fsq_qtxname(int h, const char *name)
{
    // The tree's own answer: 1 found, -1 (status FF) not found.
    if (h < 1 || h >= QTX_SLOTS || qtx_tab[h].ind == 0)
        return seterr(E_BADARG, "ind_look");
    return ind_look(h, name) == 1 ? 1 : -1;
}

// ---------------------------------------------------------------- archive reply stubs

namespace {

// Reads the object name; a refused string is answered and nothing is called.
int read_name(rq_call *c, char *buf)
{
    c->s[0] = buf;
    int r = rq_string(buf);
    if (r < 0) {
        rq_skip();
        com_sndst(c->channel, r);
    }
    return r;
}

// A record of size bytes in a new pool, zeroed.
void *new_record(size_t size, pool_hdl *pool)
{
    *pool = kvg_newpool(nullptr, nullptr);
    if (!*pool)
        return nullptr;
    void *p = kvg_malloc(*pool, size);
    if (!p) {
        kvg_free(*pool);
        return nullptr;
    }
    memset(p, 0, size);
    return p;
}

void free_pool(pool_hdl pool)
{
    // A failed load may have freed the object's pool already.
    if (kvg_curhdl(pool) == pool)
        kvg_free(pool);
}

} // namespace

int rqs_objload(rq_call *c, rq_slot slot)
{
    char name[RQ_STRMAX + 1];
    int r = read_name(c, name);
    if (r < 0)
        return r;
    pool_hdl pool;
    auto *o = static_cast<prg_obj *>(new_record(sizeof(prg_obj), &pool));
    if (!o) {
        r = -errlast();
        com_sndst(c->channel, r);
        return r;
    }
    o->pool = pool;
    prg_init(o);
    c->rec = o;
    r = slot(c);
    com_sndst(c->channel, r);
    if (r >= 0)
        com_objsend(c->channel, o);
    free_pool(pool);
    return r;
}

int rqs_objinfo(rq_call *c, rq_slot slot)
{
    char name[RQ_STRMAX + 1];
    int r = read_name(c, name);
    if (r < 0)
        return r;
    pool_hdl pool;
    auto *h = static_cast<qtx_hdr *>(new_record(sizeof(qtx_hdr), &pool));
    if (!h) {
        r = -errlast();
        com_sndst(c->channel, r);
        return r;
    }
    c->rec = h;
    r = slot(c);
    com_sndst(c->channel, r);
    if (r >= 0)
        com_infosend(c->channel, h);
    free_pool(pool);
    return r;
}

// ---------------------------------------------------------------- request tables

namespace {

// The slots: each takes its arguments from the call record its stub filled.
int s_setdir(rq_call *c) { return lf_setdir(c->s[0]); }
int s_fopen(rq_call *c) { return lf_fopen(c->s[0], c->s[1]); }
int s_open(rq_call *c) { return lf_open(c->s[0], c->l[0], c->l[1]); }
int s_popen(rq_call *c) { return lf_popen(c->s[0], c->s[1]); }
int s_stat(rq_call *c) { return lf_stat(c->b[0], c->s[0], &c->out); }
int s_resolve(rq_call *c) { return path_resolve(c->s[0], c->text); }
int s_access(rq_call *c) { return lf_access(c->s[0]); } // the mode byte is not used
int s_unlink(rq_call *c) { return lf_unlink(c->s[0]); }
// killpid refuses 0 and negative ids, which name whole process groups.
int s_kill(rq_call *c) { return killpid(c->l[0], c->b[0]); }
int s_qtxini(rq_call *c) { return fsq_qtxini(c->s[0], c->s[1]); }
int s_close(rq_call *c) { return lf_close(c->handle); }
int s_flush(rq_call *c) { return lf_flush(c->handle); }
int s_eof(rq_call *c) { return lf_eof(c->handle); }
int s_tell(rq_call *c) { return fsq_tell(c->handle, &c->out); }
int s_read(rq_call *c) { return lf_read(c->handle, c->n, c->buf); }
int s_write(rq_call *c) { return lf_write(c->handle, c->buf, c->n); }
int s_seek(rq_call *c) { return lf_seek(c->handle, c->b[0], c->l[0]); }
int s_lock(rq_call *c) { return lf_lock(c->handle, c->b[0], c->l[0], c->l[1]); }
int s_qtxload(rq_call *c) { return fsq_qtxload(c->handle, c->s[0], static_cast<prg_obj *>(c->rec)); }
int s_qtxfind(rq_call *c) { return fsq_qtxfind(c->handle, c->s[0]); }
int s_qtxinfo(rq_call *c) { return qtx_gethdr(c->handle, c->s[0], static_cast<qtx_hdr *>(c->rec)); }
int s_qtxname(rq_call *c) { return fsq_qtxname(c->handle, c->s[0]); }
int s_qtxindex(rq_call *c) { return ind_tree(c->handle); }

constexpr int P = FSQ_PATHSTART, H = FSQ_HANDLESTART;

// States: 1-5, 18-21, 23-29 path operations (back to 0; 5, the quit, ends
// the session); 6-17, 22, 30-34 operations on an open handle (back to 35).
// States 11, 12, 14, 15, 16 (handle codes 6, 7, 9, 10, 11) and 24-27 (path
// codes 11 to 14) have no stub: nothing is answered, so the client's next
// reply stays its own.
constexpr rq_state STATES[FSQ_NSTATES] = {
    /* 0 */ {nullptr, nullptr, P, 0},
    /* 1 setdir */ {nullptr, rqs_s, P, -1},
    /* 2 fopen */ {nullptr, rqs_ss, P, -1},
    /* 3 open */ {nullptr, rqs_sll, P, -1},
    /* 4 popen */ {nullptr, rqs_ss, P, -1},
    /* 5 quit */ {nullptr, rqs_none, -1, -1},
    /* 6 close */ {nullptr, rqs_none, H, -1},
    /* 7 flush */ {nullptr, rqs_none, H, -1},
    /* 8 eof */ {nullptr, rqs_none, H, -1},
    /* 9 tell */ {nullptr, rqs_out, H, -1},
    /* 10 read */ {nullptr, rqs_read, H, -1},
    /* 11 */ {nullptr, nullptr, H, -1},
    /* 12 */ {nullptr, nullptr, H, -1},
    /* 13 write */ {nullptr, rqs_write, H, -1},
    /* 14 */ {nullptr, nullptr, H, -1},
    /* 15 */ {nullptr, nullptr, H, -1},
    /* 16 */ {nullptr, nullptr, H, -1},
    /* 17 seek */ {nullptr, rqs_bl, H, -1},
    /* 18 stat */ {nullptr, rqs_bsout, P, -1},
    /* 19 resolve */ {nullptr, rqs_stext, P, -1},
    /* 20 last error */ {nullptr, rqs_text, P, -1},
    /* 21 access */ {nullptr, rqs_bs, P, -1},
    /* 22 lock */ {nullptr, rqs_bll, H, -1},
    /* 23 unlink */ {nullptr, rqs_s, P, -1},
    /* 24 */ {nullptr, nullptr, P, -1},
    /* 25 */ {nullptr, nullptr, P, -1},
    /* 26 */ {nullptr, nullptr, P, -1},
    /* 27 */ {nullptr, nullptr, P, -1},
    /* 28 kill */ {nullptr, rqs_lb, P, -1},
    /* 29 qtxini */ {nullptr, rqs_ss, P, -1},
    /* 30 qtxload */ {nullptr, rqs_objload, H, -1},
    /* 31 qtxfind */ {nullptr, rqs_s, H, -1},
    /* 32 qtxinfo */ {nullptr, rqs_objinfo, H, -1},
    /* 33 qtxname */ {nullptr, rqs_s, H, -1},
    /* 34 qtxindex */ {nullptr, rqs_none, H, -1},
    /* 35 */ {nullptr, nullptr, H, 20},
};

// Entries 0-19 belong to state 0 (entry c: code c), 20-38 to state 35
// (entry 20 + c).  The code -> state mapping is not monotonic.
constexpr rq_trans TRANS[] = {
    {-1, P}, {1, P},  {2, P},  {3, P},  {4, P},  {5, P},  {20, P}, {18, P}, {19, P}, {21, P},
    {23, P}, {24, P}, {25, P}, {26, P}, {27, P}, {28, P}, {29, P}, {0, P},  {0, P},  {0, P},
    {-1, H}, {6, H},  {7, H},  {8, H},  {9, H},  {10, H}, {11, H}, {12, H}, {13, H}, {14, H},
    {15, H}, {16, H}, {17, H}, {22, H}, {30, H}, {31, H}, {32, H}, {33, H}, {34, H},
};
static_assert(std::size(TRANS) == 39);

} // namespace

const rq_table fsq_table = {STATES, FSQ_NSTATES, TRANS, int(std::size(TRANS))};

const rq_slot fsq_slots[FSQ_NSTATES] = {
    /* 0 */ nullptr,
    s_setdir,
    s_fopen,
    s_open,
    s_popen,
    rq_noop,
    /* 6 */ s_close,
    s_flush,
    s_eof,
    s_tell,
    s_read,
    rq_noop,
    rq_noop,
    s_write,
    rq_noop,
    rq_noop,
    /* 16 */ rq_noop,
    s_seek,
    s_stat,
    s_resolve,
    rq_lasterr,
    s_access,
    s_lock,
    s_unlink,
    /* 24 */ nullptr,
    nullptr,
    nullptr,
    nullptr,
    s_kill,
    s_qtxini,
    /* 30 */ s_qtxload,
    s_qtxfind,
    s_qtxinfo,
    s_qtxname,
    s_qtxindex,
    nullptr,
};

int fsq_request(int channel, int handle, const uint8_t *data, int length)
{
    // The text a client fetches after an error status is the first error
    // of its own request: every frame starts with a clear error state, but
    // the one that asks for that text.
    if (!(handle == 0 && length > 0 && data[0] == RFS_LASTERR))
        clrerr();
    int start = handle ? FSQ_HANDLESTART : FSQ_PATHSTART;
    int r = rq_exec(&fsq_table, fsq_slots, channel, handle, start, data, length);
    return r < 0 ? r : 0;
}

void fsq_release()
{
    for (int s = 1; s < QTX_SLOTS; s++)
        ind_treefree(s);
}
