// The driver's slot row: each request of the database protocol reaches one
// of these operations.  Until a connect succeeds only connect, end, the
// last error, freeing processes, trace and log are served; every other
// request answers error 26 (there is no session to run it on).
#include <cstring>
#include <utility>

#include "lang/fsrprc.h"
#include "runtime/err.h"
#include "servers/oracle/ora.h"
#include "servers/oracle/sqlint.h"

namespace {

template <rq_slot F> int session(rq_call *c)
{
    if (!ora_connected())
        return seterr(E_BADARG, "drv_connect");
    return F(c);
}

int s_connect(rq_call *c) { return ora_connect(c->b[0], c->l[0], c->s[0]); }

// A table over a client's select (open flag 0x10): named as the client
// names it (a name, which traces show and no statement of the generator
// may take for anything else), read through its own statement prepared on
// the range cursor, whose columns must match the fields.
int open_select(drv_open *o, ora_fld *f)
{
    int r;
    if ((r = ora_ident(o->name)) < 0)
        return r;
    int h = ora_tabopen(o->name, o->abbr, f, o->nfld, o->reclen, TF_CLIENTSQL);
    if (h < 0)
        return h;
    if ((r = cur_ops.open(h, CK_FOR, 0)) < 0 || (r = cur_ops.prepsql(h, o->text ? o->text : u"")) < 0 ||
        (r = ora_cel_init(h)) < 0 || (r = sqg_open(h, o->idx, 0)) < 0) {
        ora_tabclose(h);
        return r;
    }
    // The range cursor stands on the select (key 0): next rows continue it.
    static_cast<sqg_tab *>(ora_tab_get(h)->gen)->st1 = 0;
    kvg_free(o->pool);
    return h;
}

int s_opentab(rq_call *c)
{
    auto *o = static_cast<drv_open *>(c->rec);
    char oname[256];
    int r;
    ora_fld *f = static_cast<ora_fld *>(kvg_malloc(o->pool, sizeof(ora_fld) * size_t(o->nfld ? o->nfld : 1)));
    if (!f)
        return -errlast();
    for (int k = 0; k < o->nfld; k++) {
        f[k] = ora_fld{};
        f[k].off = uint32_t(o->fld[k].offset);
        f[k].kind = val_kind(o->fld[k].kind);
        f[k].dim = uint16_t(o->fld[k].dim > 0 ? o->fld[k].dim : 1);
        f[k].lenp = o->fld[k].elen;
        f[k].dec = uint16_t(o->fld[k].dec > 0 ? o->fld[k].dec : 0);
        std::memcpy(f[k].name, o->fld[k].name, sizeof f[k].name);
    }
    if (o->flags & 0x10)
        return open_select(o, f);
    if ((r = ora_oraname(o->name, oname)) < 0)
        return r;
    int h = ora_tabopen(oname, o->abbr, f, o->nfld, o->reclen, 0);
    if (h < 0)
        return h;
    if ((r = ora_cel_init(h)) < 0 || (r = cur_ops.open(h, CK_READ, 0)) < 0 ||
        (r = sqg_open(h, o->idx, o->nidx)) < 0) {
        ora_tabclose(h);
        return r;
    }
    // The request's pool is the slot's on success; the table has its own.
    kvg_free(o->pool);
    return h;
}

int s_begin(rq_call *) { return drv_begin(); }
int s_commit(rq_call *) { return drv_commit(); }
int s_rollback(rq_call *) { return drv_rollback(); }
int s_exists(rq_call *c) { return drv_exists(c->s[0], c->s[1]); }
int s_end(rq_call *) { return drv_end(); }
// Drops the compiled processes of server-side calls that no call holds.
int s_clrprc(rq_call *) { return fsrclp(); }
int s_rewrite(rq_call *c) { return drv_rewrite(c->handle); }
int s_unlock(rq_call *) { return 0; }
int s_closetab(rq_call *c) { return ora_tabclose(c->handle); }
int s_zero(rq_call *c)
{
    c->out = 0;
    return 0;
}
int s_trace(rq_call *c) { return drv_trace(c->s[0]); }
int s_log(rq_call *c) { return drv_log(c->s[0]); }

int s_execsql(rq_call *c)
{
    auto *q = static_cast<drv_sqlreq *>(c->rec);
    return cur_ops.execwide(q->pool, q->text);
}

int s_sqlstmt(rq_call *c)
{
    auto *q = static_cast<drv_sqlreq *>(c->rec);
    uint16_t *types = nullptr;
    int n = drv_sqlstmt(q->pool, q->text, &types);
    if (n < 0)
        return n;
    if (n > DRV_NRESULT)
        return seterr(E_COUNT, "drv_sqlstmt");
    for (int k = 0; k < n; k++)
        q->result[k] = int16_t(types[k]);
    return n;
}

// ---- the generator's operations

// After a read: the tables whose images go back when it found a row (the
// read table's, then those of the tables the link joins) and, through a
// column selection, that selection's row images.  modeword: the read's
// mode word, with RD_RANGE for a range read.  r, or a failure of the
// selection.
int read_result(rq_call *c, drv_rdreq *q, int r, int modeword)
{
    q->nres = 0;
    if (r < 0 || r > RS_NOTEQ || (q->mode & RD_STATUS))
        return r;
    q->res[q->nres++] = c->handle;
    const sqg_link &l = sqg_get(c->handle)->lnk[q->link > 0 && q->link <= 8 ? q->link : 0];
    for (int k = 0; q->link > 0 && k < l.n && q->nres < DRV_NRES; k++)
        q->res[q->nres++] = l.tab[k];
    int use = sqg_seluse(c->handle, q->link, modeword), sel;
    if (use && (sel = sqg_selimage(c->handle, use - 1)) < 0)
        return sel;
    return r;
}

int s_read(rq_call *c)
{
    auto *q = static_cast<drv_rdreq *>(c->rec);
    if (!sqg_get(c->handle))
        return seterr(E_BADARG, "drv_read");
    int r = drv_read(c->handle, q->hintidx & 0xFFFF, q->parts, q->mode, q->key, q->origin, q->link);
    return read_result(c, q, r, q->mode);
}

int s_readkey(rq_call *c)
{
    auto *q = static_cast<drv_rdreq *>(c->rec);
    if (!sqg_get(c->handle))
        return seterr(E_BADARG, "drv_readkey");
    int r = drv_readkey(c->handle, q->hintidx & 0xFFFF, q->parts, q->key, q->key2, q->mode, q->count,
                        q->origin, q->link);
    return read_result(c, q, r, q->mode | RD_RANGE);
}

int s_write(rq_call *c) { return drv_write(c->handle); }

int s_link(rq_call *c)
{
    auto *q = static_cast<drv_objreq *>(c->rec);
    if (!q->obj)
        return seterr(E_BADARG, "drv_link");
    // Each joined table's node is an empty node wrapping its expression
    // chain (word 3), word 1 the outer-join flag.
    int tabs[DRV_NLINK], keys[DRV_NLINK], nodes[DRV_NLINK];
    uint8_t outer[DRV_NLINK];
    for (int k = 0; k < q->n && k < DRV_NLINK; k++) {
        int w = q->cols[2][k];
        if (!fsrnodeok(q->obj, w) || prg_exp(q->obj, w)->w[0] != N_EMPTY)
            return seterr(E_BADARG, "drv_link");
        const prg_node *e = prg_exp(q->obj, w);
        if (!fsrnodeok(q->obj, e->w[3]))
            return seterr(E_BADARG, "drv_link");
        tabs[k] = q->cols[0][k];
        keys[k] = q->cols[1][k];
        nodes[k] = e->w[3];
        outer[k] = e->w[1] & 1;
    }
    int r = drv_link(c->handle, q->obj, q->n, tabs, keys, nodes, outer);
    if (r > 0)
        q->obj = nullptr; // the link owns it now
    return r;
}

int s_unlink(rq_call *c) { return drv_unlink(c->handle, c->b[0]); }

int s_delete(rq_call *c) { return drv_delfilt(c->handle, &c->out); }

int s_countw(rq_call *c) { return drv_countw(c->handle, &c->out, c->l[0]); }

int s_setfilt(rq_call *c)
{
    auto *q = static_cast<drv_objreq *>(c->rec);
    int r = drv_setfilt(c->handle, c->b[0], q->obj, q->w[0]);
    if (r > 0)
        q->obj = nullptr; // the area owns it now
    return r;
}

int s_dropfilt(rq_call *c) { return drv_dropfilt(c->handle, c->b[0]); }

int s_crsel(rq_call *c)
{
    auto *q = static_cast<drv_objreq *>(c->rec);
    return drv_crsel(c->handle, q->obj, c->b[0], c->b[1], c->b[2]);
}

int s_dlsel(rq_call *c) { return drv_dlsel(c->handle, c->b[0]); }

int s_defkey(rq_call *c)
{
    auto *q = static_cast<drv_objreq *>(c->rec);
    // The reply's bytes are the parts, written over the definitions.
    int r = drv_defkey(c->handle, q->obj, q->bytes, q->n, c->b[1], q->bytes);
    if (r > 0)
        q->obj = nullptr; // the area owns it now
    return r;
}

int s_dropkey(rq_call *c) { return drv_dropkey(c->handle, c->b[0]); }

// DT_DROPIDX and DT_DUPKEY: the slot's node is the request's second byte.
int s_dropidx(rq_call *c) { return sqg_dropidx(c->handle, static_cast<drv_objreq *>(c->rec)->obj, c->b[1]); }

int s_dupkey(rq_call *c) { return sqg_dupchk(c->handle, static_cast<drv_objreq *>(c->rec)->obj, c->b[1]); }

int s_create(rq_call *c)
{
    auto *q = static_cast<drv_objreq *>(c->rec);
    // The creation text is the storage text, the caller's text the table
    // whose percentages are copied, the caller's flag the no-logging flag.
    return sqg_create(c->s[0], c->s[2], q->obj, q->w[0], q->w[1], q->w[2], c->b[0], c->s[1], c->b[1]);
}

int s_call(rq_call *c)
{
    auto *q = static_cast<drv_objreq *>(c->rec);
    return sqg_call(c->s[0], q->obj, q->w[2], c->b[0]);
}

int s_crindex(rq_call *c)
{
    auto *q = static_cast<drv_objreq *>(c->rec);
    return sqg_crindex(c->handle, q->obj, q->w[0], q->words, q->n, c->b[0]);
}

int s_altertab(rq_call *c)
{
    auto *q = static_cast<drv_objreq *>(c->rec);
    return drv_altertab(c->handle, q->obj, q->w[0]);
}

int s_inssel(rq_call *c) { return drv_inssel(c->handle, c->l[0], &c->out); }

int s_rewrsel(rq_call *c)
{
    auto *q = static_cast<drv_objreq *>(c->rec);
    // A named key compared in mode 4 is the current record: read again by
    // its row identifier, given the assignments and rewritten alone.
    int mode, r;
    if ((r = sqg_filtmode(c->handle, "drv_rewrsel", &mode)) < 0)
        return r;
    if (mode != 4)
        return drv_rewrsel(c->handle, q->obj, c->b[0], &q->result);
    q->result = 0;
    r = drv_read(c->handle, 0, 0, 4, nullptr, "", 0);
    if (r < 0 || r == ORA_BUSY)
        return r;
    if (r != RS_FOUND && r != RS_NOTEQ)
        return 0;
    if ((r = fsrexe(c->handle, q->obj, c->b[0])) < 0)
        return r;
    r = sql_hooks.rewrite(c->handle);
    if (r == 0)
        q->result = 1;
    return r;
}
int s_count(rq_call *c) { return drv_count(c->handle, &c->out); }
int s_uniqid(rq_call *c) { return drv_uniqid(c->handle, &c->out); }
int s_lock(rq_call *c) { return drv_lock(c->handle); }
int s_droptab(rq_call *c) { return drv_droptab(c->b[0], c->s[0]); }
int s_alter(rq_call *c) { return drv_alter(c->b[0], c->s[0], c->s[1], c->s[2]); }
int s_sequence(rq_call *c) { return drv_sequence(c->handle, c->s[0], c->l[0]); }

// A table over a client's select is only read and closed: the requests
// whose statements the generator builds on a table's name are refused on
// it, so its name never stands for a table of the database.
rq_slot gen_slot[DRV_NSLOT];
template <int N> int select_guard(rq_call *c)
{
    ora_tab *t = c->handle ? ora_tab_get(c->handle) : nullptr;
    if (t && (t->flags & TF_CLIENTSQL))
        return seterr(E_NOTSUP, t->name);
    return gen_slot[N](c);
}

template <int... N> void guard_slots(rq_slot *row, std::integer_sequence<int, N...>)
{
    ((gen_slot[N] = row[N], row[N] = select_guard<N>), ...);
}

// The driver's slot row: one entry per request it serves.  Until a
// connect succeeds only connect, end, the last error, freeing processes,
// trace and log run (session<>).
constexpr drv_slotdef ora_slots[] = {
    {DRV_CONNECT, s_connect},
    {DRV_OPEN, session<s_opentab>},
    {DRV_BEGIN, session<s_begin>},
    {DRV_COMMIT, session<s_commit>},
    {DRV_ROLLBACK, session<s_rollback>},
    {DRV_DROP, session<s_droptab>},
    {DRV_EXISTS, session<s_exists>},
    {DRV_END, s_end},
    {DRV_CREATE, session<s_create>},
    {DRV_ERRTEXT, rq_lasterr},
    {DRV_FREEPRC, s_clrprc},
    {DRV_ALTER, session<s_alter>},
    {DRV_EXECSQL, session<s_execsql>},
    {DRV_TRACE, s_trace},
    {DRV_LOG, s_log},
    {DRV_SQLSTMT, session<s_sqlstmt>},
    {DRV_CALL, session<s_call>},
    {DRV_READ, session<s_read>},
    {DRV_WRITE, session<s_write>},
    {DRV_REWRITE, session<s_rewrite>},
    {DRV_DELETE, session<s_delete>},
    {DRV_LOCK, session<s_lock>},
    {DRV_UNLOCK, session<s_unlock>},
    {DRV_UNIQID, session<s_uniqid>},
    {DRV_COUNT, session<s_count>},
    {DRV_CLOSE, session<s_closetab>},
    {DRV_10, session<s_zero>},
    {DRV_DEFKEY, session<s_defkey>},
    {DRV_SETFILT, session<s_setfilt>},
    {DRV_LINK, session<s_link>},
    {DRV_DROPKEY, session<s_dropkey>},
    {DRV_DROPFILT, session<s_dropfilt>},
    {DRV_REWRSEL, session<s_rewrsel>},
    {DRV_READKEY, session<s_readkey>},
    {DRV_CRINDEX, session<s_crindex>},
    {DRV_SEQUENCE, session<s_sequence>},
    {DRV_CRSEL, session<s_crsel>},
    {DRV_DLSEL, session<s_dlsel>},
    {DRV_DROPIDX, session<s_dropidx>},
    {DRV_UNLINK, session<s_unlink>},
    {DRV_INSSEL, session<s_inssel>},
    {DRV_DUPKEY, session<s_dupkey>},
    {DRV_ALTERTAB, session<s_altertab>},
    {DRV_COUNTW, session<s_countw>},
};
static_assert(drv_once(ora_slots));

} // namespace

void ora_fatal(int)
{
    if (!ora_connected())
        return;
    cur_ops.rollback();
    cur_ops.logoff();
}

int ora_drvreg()
{
    rq_slot row[DRV_NSLOT] = {};
    cur_iniops();
    sql_inihook();
    fsr_settab(sqg_area);
    drv_fill(row, ora_slots);
    // The requests that change a table, or build statements on its name,
    // are refused on a table over a client's select.
    guard_slots(row,
                std::integer_sequence<int, DRV_WRITE, DRV_REWRITE, DRV_DELETE, DRV_LOCK, DRV_UNIQID,
                                      DRV_COUNT, DRV_LINK, DRV_REWRSEL, DRV_CRINDEX, DRV_SEQUENCE, DRV_CRSEL,
                                      DRV_DROPIDX, DRV_INSSEL, DRV_DUPKEY, DRV_ALTERTAB, DRV_COUNTW>{});
    int r = drv_reg(DK_ORA, row);
    return r < 0 ? r : 0;
}
