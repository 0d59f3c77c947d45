// Request interpreter: walk, cursor, readers, stubs, reply buffer and the
// transfer of compiled expression objects.
#include "comm/rq.h"

#include <cstring>
#include <sys/time.h>
#include <utility>

#include "comm/chan.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/tra.h"
#include "runtime/val.h"
#include "runtime/wstr.h"

namespace {

// Process-wide interpreter state.
struct rq_global {
    const uint8_t *cur = nullptr; // request cursor
    const uint8_t *end = nullptr; // end of the request data
    int channel = 0;              // reply channel of the request in progress
    pool_hdl pool = 0;            // pool of the reply buffer
    uint8_t *reply = nullptr;     // reply buffer
    int cap = 0;                  // its capacity
    long total_ms = 0;            // running total of the timing trace
    rq_objchkfn objchk = nullptr; // node-kind checks of received objects
    rq_linksfn links = nullptr;   // which words of a node are node links
};

rq_global g;

// Nominal element sizes of the transferred tables, in transfer order: nodes,
// integers, decimals, string characters, identifier characters, classes,
// references.  The section numbers of the compiled-object format follow the
// same order (SEC_EXP .. SEC_CID).
constexpr int nominal[RQ_NTAB] = {12, 4, 20, 2, 1, 4, 16};
// Section bytes per element as the section readers take them (0: nodes,
// packed 5 to 13 bytes each).
constexpr int sect_elem[RQ_NTAB] = {0, 4, DEC_DISK_LEN, 2, 1, 4, 4};
// Subkind given to the readers: 'L' stores string characters as 16 bits.
constexpr int XFER_SUBKIND = 'L';

long now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return long(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int reply_status(int channel, int r) { return com_sndst(channel, r); }

// Reads a counted string's header and bytes; gives the bytes and the count.
// Consumes the whole announced string (bounded by the request).
int take_counted(const uint8_t **bytes, int *nbytes, int *count, const char *name)
{
    int len = rq_short() & 0xFFFF;
    int chars = rq_short() & 0xFFFF;
    int n = len > 2 ? len - 2 : 0;
    if (n > rq_left())
        n = rq_left();
    *bytes = g.cur;
    *nbytes = n;
    *count = chars;
    g.cur += n;
    if (chars > RQ_STRMAX || n > RQ_STRBYTES)
        return seterr(E_BADARG, name);
    return 0;
}

int load_table(prg_obj *o, int k, const uint8_t *buf, int size, int count)
{
    int len = sect_elem[k] ? sect_elem[k] * count : obj_nodeslen(buf, size, count);
    if (len < 0 || len > size)
        return seterr(E_BADARG, "rq_objtab");
    int r = obj_rdsect(o, k + 1, buf, len, count, XFER_SUBKIND, "rq_objtab");
    return r < 0 ? r : 0;
}

bool in_range(int v, const gc_tab &t) { return v >= 0 && v <= t.count; }

// Next-chains (word 5) must end: each node is walked once; a chain that
// comes back to a node of the walk in progress is a cycle.
int check_chains(prg_obj *o)
{
    int n = o->t_exp.count;
    if (n <= 0)
        return 0;
    auto *mark = static_cast<uint16_t *>(kvg_dmalloc(size_t(n + 1) * sizeof(uint16_t)));
    if (!mark)
        return -errlast();
    std::memset(mark, 0, size_t(n + 1) * sizeof(uint16_t));
    constexpr uint16_t done = 0xFFFF;
    int r = 0;
    for (int i = 1; i <= n && r == 0; i++) {
        int k = i;
        while (k != 0 && mark[k] == 0) {
            mark[k] = uint16_t(i);
            k = prg_exp(o, k)->w[5];
        }
        if (k != 0 && mark[k] == uint16_t(i))
            r = seterr(E_BADARG, "rq_objtab");
        for (k = i; k != 0 && mark[k] == uint16_t(i); k = prg_exp(o, k)->w[5])
            mark[k] = done;
    }
    kvg_dfree(mark);
    return r;
}

// Table names of the transferred object for the index checks.
gc_tab *table_of(prg_obj *o, int k)
{
    gc_tab *t[RQ_NTAB] = {&o->t_exp, &o->t_int, &o->t_dcb, &o->t_stu, &o->t_ide, &o->t_cla, &o->t_cid};
    return t[k];
}

} // namespace

// ---------------------------------------------------------------- set-up

int rq_init()
{
    if (g.reply)
        return 0;
    g.pool = kvg_newpool(nullptr, nullptr);
    if (!g.pool)
        return -errlast();
    g.reply = static_cast<uint8_t *>(kvg_malloc(g.pool, 256));
    if (!g.reply) {
        g.pool = 0;
        return -errlast();
    }
    g.cap = 256;
    return 0;
}

uint8_t *rq_reply(int n)
{
    if (!g.reply) {
        if (rq_init() < 0)
            return nullptr;
    }
    if (n <= g.cap)
        return g.reply;
    auto *b = static_cast<uint8_t *>(kvg_realloc(g.pool, g.reply, size_t(n)));
    if (!b)
        return nullptr;
    g.reply = b;
    g.cap = n;
    return b;
}

// ---------------------------------------------------------------- the walk

int rq_step(const rq_table *t, const rq_slot *slots, int handle, int start)
{
    int code = rq_byte();
    if (code == 0)
        return start;
    int s = start;
    // Fallback chains are bounded by the number of states: a table whose
    // fallbacks go round without reaching a state that takes the code is
    // treated like a self-falling-back state.
    int hops = 0;
    while (s >= 0) {
        if (s >= t->nstates)
            return seterr(E_BADARG, "rq_step");
        const rq_state &st = t->states[s];
        int i = st.base < 0 ? -1 : st.base + code;
        int n = -1;
        if (i >= 0 && i < t->ntrans && t->trans[i].check == s)
            n = t->trans[i].next;
        if (n < 0 || n >= t->nstates) {
            if (st.fallback == s || ++hops > t->nstates) {
                // No state takes this code: refuse it, drop the frame.
                int r = seterr(E_BADARG, "rq_exec");
                reply_status(g.channel, r);
                rq_skip();
                return s;
            }
            s = st.fallback;
            continue;
        }
        hops = 0;
        tra_node(n, 2); // nothing when the trace is not open
        if (st.leave && n != s)
            st.leave(handle, code);
        if (rq_slot fn = slots[n]) {
            if (t->states[n].stub) {
                rq_call c{};
                c.handle = handle;
                c.code = code;
                c.channel = g.channel;
                t->states[n].stub(&c, fn);
            } else {
                rq_call c{};
                c.handle = handle;
                c.code = code;
                c.channel = g.channel;
                fn(&c);
            }
        }
        s = n;
        code = rq_byte();
        if (code == 0)
            return t->states[n].fallback;
    }
    return s;
}

int rq_exec(const rq_table *t, const rq_slot *slots, int channel, int handle, int start, const uint8_t *data,
            int length)
{
    const uint8_t *cur = g.cur, *end = g.end;
    int ch = g.channel;
    g.cur = data;
    g.end = data + (length > 0 ? length : 0);
    g.channel = channel;
    int r = 0;
    if (length > 0 && data[0] != 0) {
        do {
            FILE *trf = com_gettrf();
            long t0 = trf ? now_ms() : 0;
            r = rq_step(t, slots, handle, start);
            if (trf) {
                long dt = now_ms() - t0;
                g.total_ms += dt;
                fprintf(trf, "Requete : %ld, Total : %ld\n", dt, g.total_ms);
                fflush(trf);
            }
        } while (r >= 0 && g.cur < g.end && *g.cur != 0);
    }
    g.cur = cur;
    g.end = end;
    g.channel = ch;
    return r < 0 ? r : 0;
}

// ---------------------------------------------------------------- cursor

void rq_skip() { g.cur = g.end; }

int rq_left() { return g.cur && g.end > g.cur ? int(g.end - g.cur) : 0; }

int rq_byte() { return rq_left() > 0 ? *g.cur++ : 0; }

int rq_short()
{
    if (rq_left() < 2)
        return 0;
    int v = int16_t(be_get16(g.cur));
    g.cur += 2;
    return v;
}

int32_t rq_long()
{
    if (rq_left() < 4)
        return 0;
    int32_t v = int32_t(be_get32(g.cur));
    g.cur += 4;
    return v;
}

void rq_bytes(void *buf, int n)
{
    if (n <= 0)
        return;
    int have = rq_left() < n ? rq_left() : n;
    if (have > 0)
        std::memcpy(buf, g.cur, size_t(have));
    std::memset(static_cast<uint8_t *>(buf) + have, 0, size_t(n - have));
    g.cur += have;
}

int rq_string(char *buf)
{
    buf[0] = 0;
    const uint8_t *p;
    int n, count;
    int r = take_counted(&p, &n, &count, "rq_string");
    if (r < 0)
        return r;
    int stored = 0, pos = 0;
    while (stored < count && pos < n) {
        char16_t ch = 0;
        char tmp[4] = {};
        int k = n - pos < 3 ? n - pos : 3;
        std::memcpy(tmp, p + pos, size_t(k));
        int used = utf8dec(&ch, tmp);
        if (used <= 0)
            break;
        pos += used;
        buf[stored++] = char(ch & 0xFF);
    }
    buf[stored] = 0;
    return stored;
}

int rq_wstring(char16_t *buf)
{
    buf[0] = 0;
    const uint8_t *p;
    int n, count;
    int r = take_counted(&p, &n, &count, "rq_wstring");
    if (r < 0)
        return r;
    char tmp[RQ_STRBYTES + 1];
    std::memcpy(tmp, p, size_t(n));
    tmp[n] = 0;
    int got = utf8ntows(buf, tmp, n, count + 1);
    if (got < 0)
        got = wslen(buf);
    return count;
}

int rq_value(val_rec *val)
{
    if (rq_left() < 2)
        return 0;
    if (g.cur[0] == 0) { // an empty value: its two header bytes
        g.cur += 2;
        *val = val_rec{};
        return 0;
    }
    int need = pk_len(g.cur);
    if (need < 2 || need > rq_left())
        return 0;
    int r = upk_val(val, g.cur, 0);
    g.cur += need;
    return r < 0 ? r : 0;
}

// ---------------------------------------------------------------- objects

void rq_counts(int32_t counts[RQ_NTAB], int *largest)
{
    int big = 0;
    for (int k = 0; k < RQ_NTAB; k++) {
        int size = rq_short() & 0xFFFF;
        counts[k] = size / nominal[k];
        if (size > big)
            big = size;
    }
    *largest = big;
}

int rq_objtab(int channel, prg_obj **obj, pool_hdl pool, const int32_t counts[RQ_NTAB], int largest)
{
    bool made = false;
    prg_obj *o = *obj;
    int err = 0;
    uint8_t *scratch = largest > 0 ? static_cast<uint8_t *>(kvg_dmalloc(size_t(largest))) : nullptr;
    if (largest > 0 && !scratch)
        err = -errlast();
    if (err == 0 && !o) {
        o = static_cast<prg_obj *>(kvg_malloc(pool, sizeof(prg_obj)));
        if (!o) {
            err = -errlast();
        } else {
            std::memset(o, 0, sizeof *o);
            o->pool = pool;
            made = true;
            int r = prg_init(o);
            if (r < 0)
                err = r;
        }
    }
    for (int k = 0; k < RQ_NTAB; k++) {
        if (counts[k] <= 0)
            continue;
        int size = counts[k] * nominal[k];
        int r = com_get(channel, err == 0 ? scratch : nullptr, size);
        if (r < 0) {
            err = err ? err : r;
            continue;
        }
        if (err == 0)
            err = load_table(o, k, scratch, size, counts[k]);
    }
    if (scratch)
        kvg_dfree(scratch);
    if (err == 0 && o)
        err = rq_objchk(o);
    if (err < 0) {
        if (made && o && kvg_index(pool))
            rq_objfree(o);
        if (made)
            *obj = nullptr;
        return err;
    }
    *obj = o;
    return 0;
}

int rq_object(int channel, prg_obj **obj, pool_hdl pool)
{
    int32_t counts[RQ_NTAB];
    int largest;
    rq_counts(counts, &largest);
    *obj = nullptr;
    if (largest == 0)
        return 0;
    return rq_objtab(channel, obj, pool, counts, largest);
}

void rq_objfree(prg_obj *obj)
{
    if (!obj)
        return;
    pool_hdl pool = obj->pool;
    prg_clear(obj);
    kvg_memfree(pool, obj);
}

int rq_objchk(prg_obj *o)
{
    const gc_tab &exp = o->t_exp;
    for (int i = 1; i <= exp.count; i++) {
        const prg_node *nd = prg_exp(o, i);
        // Some kinds carry other numbers in words 3 and 4 (a field's
        // offset and length): the language layer says which words link.
        int links = g.links ? g.links(nd) : RQ_LINKALL;
        for (int w = 3; w <= 5; w++)
            if ((links & (1 << w)) && !in_range(nd->w[w], exp))
                return seterr(E_BADARG, "rq_objtab");
    }
    for (int i = 1; i <= o->t_cla.count; i++)
        if (!in_range(prg_cla(o, i)->name, o->t_ide))
            return seterr(E_BADARG, "rq_objtab");
    for (int i = 1; i <= o->t_cid.count; i++) {
        const cid_ent *e = prg_cid(o, i);
        if (!in_range(e->cls, o->t_cla) || !in_range(e->name, o->t_ide))
            return seterr(E_BADARG, "rq_objtab");
    }
    // The section readers refuse string and identifier tables without their
    // final terminator, so every position inside them reaches one.
    int r = check_chains(o);
    if (r < 0)
        return r;
    return g.objchk ? g.objchk(o) : 0;
}

rq_linksfn rq_setlinks(rq_linksfn fn) { return std::exchange(g.links, fn); }

rq_objchkfn rq_setobjchk(rq_objchkfn fn) { return std::exchange(g.objchk, fn); }

int com_objcnt(prg_obj *obj, uint8_t sizes[2 * RQ_NTAB], int *largest)
{
    int big = 0;
    for (int k = 0; k < RQ_NTAB; k++) {
        int n = obj ? table_of(obj, k)->count : 0;
        int size = n > 0 ? (n + 1) * nominal[k] : 0;
        if (size > 0xFFFF)
            size = 0; // cannot be announced: sent as empty
        be_put16(sizes + 2 * k, unsigned(size));
        if (size > big)
            big = size;
    }
    *largest = big;
    return 0;
}

int com_objsnd(int channel, const uint8_t sizes[2 * RQ_NTAB], prg_obj *obj, uint8_t *scratch)
{
    for (int k = 0; k < RQ_NTAB; k++) {
        int size = be_get16(sizes + 2 * k);
        if (size == 0)
            continue;
        long need = obj_sectmax(obj, k + 1);
        long len = 0;
        if (need <= size) {
            obj_packsect(obj, k + 1, scratch, &len);
        } else {
            // The largest form may not fit; pack elsewhere and compare.
            auto *tmp = static_cast<uint8_t *>(kvg_dmalloc(size_t(need)));
            if (!tmp)
                return -errlast();
            obj_packsect(obj, k + 1, tmp, &len);
            if (len <= size)
                std::memcpy(scratch, tmp, size_t(len));
            kvg_dfree(tmp);
            if (len > size)
                return seterr(E_BADARG, "com_objsnd");
        }
        std::memset(scratch + len, 0, size_t(size - len));
        int r = com_put(channel, scratch, size);
        if (r < 0)
            return r;
    }
    return 0;
}

// ---------------------------------------------------------------- stubs

namespace {

// Buffers of the string arguments of one stub call.
struct str_args {
    char s[3][RQ_STRMAX + 1];
    void bind(rq_call *c)
    {
        for (int i = 0; i < 3; i++)
            c->s[i] = s[i];
    }
};

// Reads n strings; the first error stops the reading (the rest of the
// request is dropped so nothing of it is taken for a code).
int read_strings(rq_call *c, int n)
{
    for (int i = 0; i < n; i++) {
        int r = rq_string(c->s[i]);
        if (r < 0) {
            rq_skip();
            return r;
        }
    }
    return 0;
}

int finish(rq_call *c, rq_slot slot, int decoded)
{
    int r = decoded < 0 ? decoded : slot(c);
    reply_status(c->channel, r);
    return r;
}

int reply_out(rq_call *c, int r)
{
    if (r < 0)
        return reply_status(c->channel, r), r;
    uint8_t b[5];
    b[0] = uint8_t(r);
    be_put32(b + 1, uint32_t(c->out));
    com_snd(c->channel, b, 5);
    return r;
}

int reply_text(rq_call *c, int r)
{
    if (r < 0)
        return reply_status(c->channel, r), r;
    uint8_t b[257];
    size_t n = strnlen(c->text, 255);
    b[0] = uint8_t(r);
    b[1] = uint8_t(n);
    std::memcpy(b + 2, c->text, n);
    com_snd(c->channel, b, int(n) + 2);
    return r;
}

} // namespace

int rqs_none(rq_call *c, rq_slot slot) { return finish(c, slot, 0); }

int rqs_s(rq_call *c, rq_slot slot)
{
    str_args a;
    a.bind(c);
    return finish(c, slot, read_strings(c, 1));
}

int rqs_ss(rq_call *c, rq_slot slot)
{
    str_args a;
    a.bind(c);
    return finish(c, slot, read_strings(c, 2));
}

int rqs_sll(rq_call *c, rq_slot slot)
{
    str_args a;
    a.bind(c);
    int r = read_strings(c, 1);
    c->l[0] = rq_long();
    c->l[1] = rq_long();
    return finish(c, slot, r);
}

int rqs_bsss(rq_call *c, rq_slot slot)
{
    str_args a;
    a.bind(c);
    c->b[0] = rq_byte();
    return finish(c, slot, read_strings(c, 3));
}

int rqs_b(rq_call *c, rq_slot slot)
{
    c->b[0] = rq_byte();
    return finish(c, slot, 0);
}

int rqs_bb(rq_call *c, rq_slot slot)
{
    c->b[0] = rq_byte();
    c->b[1] = rq_byte();
    return finish(c, slot, 0);
}

int rqs_bl(rq_call *c, rq_slot slot)
{
    c->b[0] = rq_byte();
    c->l[0] = rq_long();
    return finish(c, slot, 0);
}

int rqs_bll(rq_call *c, rq_slot slot)
{
    c->b[0] = rq_byte();
    c->l[0] = rq_long();
    c->l[1] = rq_long();
    return finish(c, slot, 0);
}

int rqs_bs(rq_call *c, rq_slot slot)
{
    str_args a;
    a.bind(c);
    c->b[0] = rq_byte();
    return finish(c, slot, read_strings(c, 1));
}

int rqs_lb(rq_call *c, rq_slot slot)
{
    c->b[0] = rq_byte();
    c->l[0] = rq_long();
    return finish(c, slot, 0);
}

int rqs_lout(rq_call *c, rq_slot slot)
{
    c->l[0] = rq_long();
    c->out = 0;
    return reply_out(c, slot(c));
}

int rqs_out(rq_call *c, rq_slot slot)
{
    c->out = 0;
    return reply_out(c, slot(c));
}

int rqs_bsout(rq_call *c, rq_slot slot)
{
    str_args a;
    a.bind(c);
    c->b[0] = rq_byte();
    c->out = 0;
    int r = read_strings(c, 1);
    if (r >= 0)
        r = slot(c);
    uint8_t b[5];
    b[0] = uint8_t(r);
    be_put32(b + 1, uint32_t(c->out));
    com_snd(c->channel, b, 5);
    return r;
}

int rqs_text(rq_call *c, rq_slot slot)
{
    char text[256] = {};
    c->text = text;
    return reply_text(c, slot(c));
}

int rqs_stext(rq_call *c, rq_slot slot)
{
    str_args a;
    a.bind(c);
    char text[256] = {};
    c->text = text;
    int r = read_strings(c, 1);
    return reply_text(c, r < 0 ? r : slot(c));
}

int rqs_snoreply(rq_call *c, rq_slot slot)
{
    str_args a;
    a.bind(c);
    int r = read_strings(c, 1);
    return r < 0 ? r : slot(c);
}

int rqs_bnoreply(rq_call *c, rq_slot slot)
{
    c->b[0] = rq_byte();
    return slot(c);
}

int rqs_read(rq_call *c, rq_slot slot)
{
    int32_t n = rq_long();
    if (n < 0 || n > RQ_READMAX)
        return reply_status(c->channel, seterr(E_BADARG, "rqs_read")), -E_BADARG;
    uint8_t *buf = rq_reply(n + 5);
    if (!buf) {
        int r = -errlast();
        reply_status(c->channel, r);
        return r;
    }
    c->n = n;
    c->buf = buf + 5;
    int r = slot(c);
    if (r < 0 || r > n) {
        if (r > n)
            r = seterr(E_BADARG, "rqs_read");
        reply_status(c->channel, r);
        return r;
    }
    // Status, count and data in one write: the slot wrote after the header.
    buf[0] = 0;
    be_put32(buf + 1, uint32_t(r));
    com_snd(c->channel, buf, r + 5);
    return r;
}

int rqs_write(rq_call *c, rq_slot slot)
{
    int32_t n = rq_long();
    if (n < 0 || n > RQ_READMAX) {
        // The bytes that follow cannot be counted: the channel is out of
        // step and only the refusal can be answered.
        return reply_status(c->channel, seterr(E_BADARG, "rqs_write")), -E_BADARG;
    }
    uint8_t *buf = rq_reply(n > 0 ? n : 1);
    int r = buf ? com_get(c->channel, buf, n) : -errlast();
    if (!buf)
        com_get(c->channel, nullptr, n);
    if (r >= 0) {
        c->buf = buf;
        c->n = n;
        r = slot(c);
    }
    reply_status(c->channel, r);
    return r;
}

int rq_noop(rq_call *) { return 0; }

int rq_lasterr(rq_call *c)
{
    const err_state &e = err_get();
    if (c->text) {
        size_t n = strnlen(e.name, 255);
        std::memcpy(c->text, e.name, n);
        c->text[n] = 0;
    }
    clrerr();
    return 0;
}
