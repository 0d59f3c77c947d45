// The server's records of open tables, by handle.
#include <cstring>

#include "runtime/err.h"
#include "servers/oracle/ora.h"

ora_tab *ora_tab_get(int h)
{
    return h > 0 && h < ORA_TABS ? ora_s().tabs[h] : nullptr;
}

int ora_tabopen(int h, const char *name, const char *abbr, const ora_fld *flds, int nfld, int reclen, unsigned flags)
{
    ora_sess &s = ora_s();
    if (h < 1 || h >= ORA_TABS || s.tabs[h]) return seterr(E_BADARG, "ora_tabopen");
    if (std::strlen(name) > 255 || nfld < 0 || reclen < 0) return seterr(E_BADARG, name);
    // Every column name must be an identifier that fits: a cut name would
    // collide with its neighbour's.
    for (int f = 0; f < nfld; f++) {
        char col[ORA_COLNAME + 1];
        int r;
        if ((r = ora_ident(flds[f].name)) < 0) return r;
        if (flds[f].dim > 0 && (r = sql_colname(flds[f], flds[f].dim - 1, col)) < 0) return r;
        uint32_t end = flds[f].off + uint32_t(typsize(flds[f].kind, flds[f].lenp)) * (flds[f].dim ? flds[f].dim : 1);
        if (typsize(flds[f].kind, flds[f].lenp) <= 0 || end > uint32_t(reclen)) return seterr(E_BADARG, flds[f].name);
    }
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool) return -errlast();
    auto *t = static_cast<ora_tab *>(kvg_malloc(pool, sizeof(ora_tab)));
    if (!t) return -errlast();
    std::memset(t, 0, sizeof *t);
    t->handle = h;
    t->pool = pool;
    std::strcpy(t->name, name);
    sql_alias(abbr, t->alias);
    t->flags = flags | (t->alias[0] ? TF_ALIAS : 0);
    t->flds = static_cast<ora_fld *>(kvg_malloc(pool, sizeof(ora_fld) * size_t(nfld ? nfld : 1)));
    t->rec = static_cast<uint8_t *>(kvg_malloc(pool, size_t(reclen ? reclen : 1)));
    if (!t->flds || !t->rec || varinit(pool, &t->colbuf, 255) < 0) {
        kvg_free(pool);
        return -errlast();
    }
    std::memcpy(t->flds, flds, sizeof(ora_fld) * size_t(nfld));
    std::memset(t->rec, 0, size_t(reclen ? reclen : 1));
    t->nfld = nfld;
    t->reclen = reclen;
    s.tabs[h] = t;
    return h;
}

int ora_tabclose(int h)
{
    ora_sess &s = ora_s();
    ora_tab *t = ora_tab_get(h);
    if (!t) return seterr(E_NOTFOUND, "ora_tabclose");
    cur_freelobs(h);
    for (int k = 0; k < ORA_KINDS; k++) cur_ops.close(h, k, 1);
    s.tabs[h] = nullptr;
    kvg_free(t->pool);
    return 0;
}
