// The driver's slot row: each request of the database protocol reaches one
// of these operations.  Until a connect succeeds only connect, end, the
// last error, freeing processes, trace and log are served; every other
// request answers error 26 (there is no session to run it on).
#include <cstring>
#include <utility>

#include "lang/fsrprc.h"
#include "runtime/err.h"
#include "servers/oracle/ora.h"
#include "servers/oracle/sqlgen.h"

namespace {

template <rq_slot F> int session(rq_call *c)
{
    if (!ora_connected())
        return seterr(E_BADARG, "drv_connect");
    return F(c);
}

// Operations of the statement builders and schema operations that this
// build does not carry: refused, never answered as done.
template <const char *const *Name> int missing(rq_call *) { return seterr(E_NOTSUP, *Name); }

#define MISSING(slotname)                                                                                    \
    constexpr const char *nm_##slotname = #slotname;                                                         \
    constexpr const char *const *p_##slotname = &nm_##slotname

MISSING(drv_droptab);
MISSING(drv_create);
MISSING(drv_alter);
MISSING(drv_read);
MISSING(drv_write);
MISSING(drv_delete);
MISSING(drv_lock);
MISSING(drv_uniqid);
MISSING(drv_count);
MISSING(drv_setfilt);
MISSING(drv_link);
MISSING(drv_dropfilt);
MISSING(drv_rewrsel);
MISSING(drv_readkey);
MISSING(drv_crindex);
MISSING(drv_sequence);
MISSING(drv_unlink);
MISSING(drv_inssel);
MISSING(drv_altertab);
MISSING(drv_countw);
MISSING(drv_call);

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
    row[1] = s_connect;
    row[2] = session<s_opentab>;
    row[3] = session<s_begin>;
    row[4] = session<s_commit>;
    row[5] = session<s_rollback>;
    row[6] = session<missing<p_drv_droptab>>;
    row[7] = session<s_exists>;
    row[8] = s_end;
    row[9] = session<missing<p_drv_create>>;
    row[10] = rq_lasterr;
    row[11] = s_clrprc;
    row[12] = session<missing<p_drv_alter>>;
    row[13] = session<missing<p_drv_read>>;
    row[14] = session<missing<p_drv_write>>;
    row[15] = session<s_rewrite>;
    row[16] = session<missing<p_drv_delete>>;
    row[17] = session<missing<p_drv_lock>>;
    row[18] = session<s_unlock>;
    row[19] = session<missing<p_drv_uniqid>>;
    row[20] = session<missing<p_drv_count>>;
    row[21] = session<s_closetab>;
    row[22] = session<s_zero>;
    row[25] = session<missing<p_drv_setfilt>>;
    row[27] = session<missing<p_drv_link>>;
    row[29] = session<missing<p_drv_dropfilt>>;
    row[30] = session<missing<p_drv_rewrsel>>;
    row[31] = session<missing<p_drv_readkey>>;
    row[33] = session<missing<p_drv_crindex>>;
    row[34] = session<missing<p_drv_sequence>>;
    row[35] = session<s_execsql>;
    row[36] = s_trace;
    row[37] = s_log;
    row[42] = session<missing<p_drv_unlink>>;
    row[43] = session<missing<p_drv_inssel>>;
    row[45] = session<s_sqlstmt>;
    row[47] = session<missing<p_drv_altertab>>;
    row[48] = session<missing<p_drv_countw>>;
    row[49] = session<missing<p_drv_call>>;
    sqg_slots(row);
    // write, rewrite, delete, lock, unique number, count, link, update,
    // create index, sequence, selection, drop index, copy, duplicate check,
    // alter and count with a condition
    guard_slots(row,
                std::integer_sequence<int, 14, 15, 16, 17, 19, 20, 27, 30, 33, 34, 38, 40, 43, 44, 47, 48>{});
    int r = drv_reg(DK_ORA, row);
    return r < 0 ? r : 0;
}
