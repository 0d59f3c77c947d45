// The server's records of open tables, by handle.
#include <cstring>

#include "runtime/err.h"
#include "servers/oracle/ora.h"

// Keeps the record of an open table in the session, indexed by its handle, with 0 and numbers from
// ORA_TABS up giving null. Opening checks the whole description before it allocates, then builds
// the record in a pool of its own and enters it last. Closing runs the other way: cursors first,
// then the entry, the handle and the pool.
ora_tab *ora_tab_get(int h) { return h > 0 && h < ORA_TABS ? ora_s().tabs[h] : nullptr; }

int ora_tabopen(const char *name, const char *abbr, const ora_fld *flds, int nfld, int reclen, unsigned flags)
{
    ora_sess &s = ora_s();
    // The name is copied below without a length check, so this limit must stay within the record's
    // name field.
    if (std::strlen(name) > 255 || nfld < 0 || reclen < 0)
        return seterr(E_BADARG, name);
    if (abbr && abbr[0] && ora_ident(abbr) < 0)
        return -errlast();
    // Every column name must be an identifier that fits: a cut name would
    // collide with its neighbour's.
    for (int f = 0; f < nfld; f++) {
        char col[ORA_COLNAME + 1];
        int r;
        if ((r = ora_ident(flds[f].name)) < 0)
            return r;
        // The last element has the longest number, so checking it covers the others: with dim 12
        // the name tested ends in "_11".
        if (flds[f].dim > 0 && (r = sql_colname(flds[f], flds[f].dim - 1, col)) < 0)
            return r;
        uint32_t end =
            flds[f].off + uint32_t(typsize(flds[f].kind, flds[f].lenp)) * (flds[f].dim ? flds[f].dim : 1);
        if (typsize(flds[f].kind, flds[f].lenp) <= 0 || end > uint32_t(reclen))
            return seterr(E_BADARG, flds[f].name);
    }
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    auto *t = static_cast<ora_tab *>(kvg_malloc(pool, sizeof(ora_tab)));
    if (!t)
        return -errlast();
    std::memset(t, 0, sizeof *t);
    t->ts.pool = pool;
    int h = tab_newhdl(&t->ts);
    if (h < 0) {
        kvg_free(pool);
        return h;
    }
    t->handle = h;
    t->pool = pool;
    std::strcpy(t->name, name);
    sql_alias(abbr, t->alias);
    t->flags = flags | (t->alias[0] ? unsigned(TF_ALIAS) : 0u);
    // At least one field and one byte are requested, so a null pointer means failure even for an
    // empty description.
    t->flds = static_cast<ora_fld *>(kvg_malloc(pool, sizeof(ora_fld) * size_t(nfld ? nfld : 1)));
    t->rec = static_cast<uint8_t *>(kvg_malloc(pool, size_t(reclen ? reclen : 1)));
    if (!t->flds || !t->rec || varinit(pool, &t->colbuf, 255) < 0) {
        int r = -errlast();
        // The handle entry lies inside the pool, so it has to be released before the pool is.
        tab_freehdl(&t->ts);
        kvg_free(pool);
        return r;
    }
    // The record holds its own copy of the fields; the caller's array may go away after the call.
    std::memcpy(t->flds, flds, sizeof(ora_fld) * size_t(nfld));
    std::memset(t->rec, 0, size_t(reclen ? reclen : 1));
    t->nfld = nfld;
    t->reclen = reclen;
    t->ts.rec = t->rec;
    t->ts.reclen = reclen;
    t->ts.rec2len = -1;
    s.tabs[h] = t;
    return h;
}

int ora_tabclose(int h)
{
    ora_sess &s = ora_s();
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_NOTFOUND, "ora_tabclose");
    cur_freelobs(h);
    // These calls get just the handle, so they run while it still leads to the record.
    for (int k = 0; k < ORA_KINDS; k++)
        cur_ops.close(h, k, 1);
    s.tabs[h] = nullptr;
    tab_freehdl(&t->ts);
    kvg_free(t->pool);
    return 0;
}
