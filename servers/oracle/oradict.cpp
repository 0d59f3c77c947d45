// Dictionary lookups and database links: the link table with four prepared
// dictionary statements per link, and the lookups built on them.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "runtime/err.h"
#include "servers/oracle/ora.h"

namespace {

// Resolves table names to object numbers through the dictionary, then reads columns, indexes and
// index columns by that number. Each link entry owns four statements prepared once and rerun with
// new values. They are bound to buffers in the one session record, so a lookup fills those fields,
// executes, and copies its rows out before the next lookup overwrites them. lnk_find supplies the
// entry number the lookups expect, and tab_checkcols and drv_exists combine these steps for
// callers.
ora_sess &S() { return ora_s(); }

// Indexed by purpose: 0 finds the object, 1 its columns, 2 its indexes, 3 the indexed columns.
// Each %s takes the link text right after a table name, so "@SALES" gives sys.obj$@SALES and an
// empty text reads the local dictionary.
const char *const stmt_text[4] = {
    "Select sys.obj$.obj#\nfrom sys.obj$%s, sys.user$%s\nWhere sys.user$.name = :1 and sys.obj$.name = :2\n"
    "and sys.obj$.owner# = sys.user$.user#",
    "Select sys.col$.name\nfrom sys.col$%s\nWhere sys.col$.obj# = :1 and sys.col$.col# > 0\nOrder by "
    "sys.col$.col#",
    "Select sys.obj$.name, to_number(bitand(sys.ind$.property, 1)), sys.ind$.obj#\nfrom sys.ind$%s, "
    "sys.obj$%s\n"
    "Where sys.ind$.bo# = :1 and sys.obj$.obj# = sys.ind$.obj#\nand sys.ind$.INTCOLS > 0",
    "Select sys.icol$.obj#, sys.icol$.col#\nfrom sys.icol$%s\nWhere sys.icol$.bo# = :1\n"
    "Order by sys.icol$.obj#, sys.icol$.pos#",
};

// Stops after max characters and then adds the terminator, so dst needs max + 1 bytes.
void upcopy(char *dst, const char *src, size_t max)
{
    size_t k = 0;
    for (; src[k] && k < max; k++)
        dst[k] = char(std::toupper((unsigned char)src[k]));
    dst[k] = 0;
}

// Only the address is registered here; the value is read at execute time, so v must still be valid
// then. Positions count from 1.
int bind(dbc_stmt *st, int pos, void *v, int size, int type)
{
    ora_sess &s = S();
    return ora_ok(dbc_bindpos(st, s.err, pos, v, size, type, type == DBT_STR ? DBC_CS_LATIN1 : 0, 0))
               ? 0
               : ora_chkerr(0);
}

int def(dbc_stmt *st, int pos, void *v, int size, int type)
{
    ora_sess &s = S();
    return ora_ok(dbc_definepos(st, s.err, pos, v, size, type, nullptr, nullptr, nullptr,
                                type == DBT_STR ? DBC_CS_LATIN1 : 0))
               ? 0
               : ora_chkerr(0);
}

// Runs a lookup fetching up to max rows: the rows delivered, or the error.
int many(dbc_stmt *st, int max)
{
    ora_sess &s = S();
    int r = dbc_execute(s.svc, st, s.err, max, DBC_DEFAULT);
    if (ora_ok(r))
        return max;
    // No-data here means the rows ran out before max, not necessarily that there were none: asking
    // for 16 when 3 exist ends here, and the fetched-row attribute gives 3.
    if (r != DBC_NO_DATA) {
        int e = ora_chkerr(0);
        return e < 0 ? e : 0;
    }
    uint32_t n = 0;
    dbc_attrget(st, s.err, DBA_ROWS_FETCHED, &n);
    return int(n);
}

int prepare_all(ora_link &l)
{
    ora_sess &s = S();
    for (int k = 0; k < 4; k++) {
        char sql[512];
        // Two of the texts hold one %s and ignore the second argument.
        ora_fmt(sql, sizeof sql, stmt_text[k], l.text, l.text);
        if (!ora_ok(dbc_stmtnew(s.svc, &l.st[k])))
            return ora_chkerr(0);
        if (!ora_ok(dbc_prepare(l.st[k], s.err, sql, int(std::strlen(sql)))))
            return ora_chkerr(0);
    }
    int r;
    // The bound addresses lie in the session record, not in the link entry, so they stay valid
    // when lnk_find moves the link array.
    if ((r = bind(l.st[0], 1, s.d_owner, 255, DBT_STR)) < 0 ||
        (r = bind(l.st[0], 2, s.d_table, 255, DBT_STR)) < 0 ||
        (r = def(l.st[0], 1, &s.d_obj, 4, DBT_INT)) < 0)
        return r;
    if ((r = bind(l.st[1], 1, &s.d_obj, 4, DBT_INT)) < 0 || (r = def(l.st[1], 1, s.d_name, 256, DBT_STR)) < 0)
        return r;
    if ((r = bind(l.st[2], 1, &s.d_obj, 4, DBT_INT)) < 0 ||
        (r = def(l.st[2], 1, s.d_name, 256, DBT_STR)) < 0 ||
        (r = def(l.st[2], 2, s.d_int1, 4, DBT_INT)) < 0 || (r = def(l.st[2], 3, s.d_int2, 4, DBT_INT)) < 0)
        return r;
    if ((r = bind(l.st[3], 1, &s.d_obj, 4, DBT_INT)) < 0 || (r = def(l.st[3], 1, s.d_int1, 4, DBT_INT)) < 0 ||
        (r = def(l.st[3], 2, s.d_int2, 4, DBT_INT)) < 0)
        return r;
    return 0;
}

// The text becomes part of the SQL, where a bind variable cannot stand, so it must be empty or "@"
// followed by an identifier of limited length.
bool link_ok(const char *text)
{
    return !text[0] || (text[0] == '@' && std::strlen(text + 1) <= ORA_LINKNAME && ora_ident(text + 1) == 0);
}

} // namespace

// With an empty text the owner is taken from s.d_owner, which must be filled beforehand;
// dict_objnum overwrites that field later.
int lnk_init(int n, const char *text)
{
    ora_sess &s = S();
    ora_link &l = s.links[n];
    // Clearing first leaves handles not yet created null, which matters to the cleanup in lnk_find
    // after a partial failure.
    std::memset(&l, 0, sizeof l);
    ora_fmt(l.text, sizeof l.text, "%s", text);
    if (text[0]) {
        // The link's user as the local dictionary records it.
        char name[256];
        ora_fmt(name, sizeof name, "%s", text + 1);
        const char *q = "Select userid from sys.link$ where name = :1";
        char uid[256] = "";
        if (!ora_ok(dbc_prepare(s.lnkst, s.err, q, int(std::strlen(q)))))
            return ora_chkerr(0);
        int r;
        // These buffers are locals, which works because the statement executes before the return
        // and is prepared and bound anew on each use.
        if ((r = bind(s.lnkst, 1, name, 255, DBT_STR)) < 0 || (r = def(s.lnkst, 1, uid, 256, DBT_STR)) < 0)
            return r;
        if (!ora_ok(dbc_execute(s.svc, s.lnkst, s.err, 1, DBC_DEFAULT))) {
            r = ora_chkerr(0);
            return r < 0 ? r : seterr(E_NOTFOUND, text);
        }
        upcopy(l.owner, uid, ORA_LINKNAME);
    } else {
        upcopy(l.owner, s.d_owner, ORA_LINKNAME);
    }
    return prepare_all(l);
}

int lnk_find(const char *text)
{
    ora_sess &s = S();
    if (!link_ok(text))
        return seterr(E_BADARG, text);
    // The match is exact, so "@a" and "@A" get separate entries.
    for (int n = 0; n < s.nlinks; n++)
        if (std::strcmp(s.links[n].text, text) == 0)
            return n;
    // Growth may move the array; a reference to an entry must not be kept across this call.
    if (s.nlinks == s.caplinks) {
        size_t size = sizeof(ora_link) * size_t(s.caplinks + 4);
        void *p = s.links ? kvg_realloc(s.pool, s.links, size) : kvg_malloc(s.pool, size);
        if (!p)
            return -errlast();
        s.links = static_cast<ora_link *>(p);
        s.caplinks += 4;
    }
    int n = s.nlinks;
    int r = lnk_init(n, text);
    if (r < 0) {
        for (dbc_stmt *st : s.links[n].st)
            dbc_stmtfree(st);
        return r;
    }
    // Counted only once fully prepared, so a failed entry is never found and its place is reused.
    s.nlinks++;
    return n;
}

// An unknown entry number yields an empty suffix and 0, not an error.
int lnk_suffix(int n, char *out, int size)
{
    ora_sess &s = S();
    if (size > 0)
        out[0] = 0;
    if (n < 0 || n >= s.nlinks)
        return 0;
    ora_fmt(out, size_t(size), "%s", s.links[n].text);
    return 0;
}

void lnk_freeall()
{
    ora_sess &s = S();
    for (int n = 0; n < s.nlinks; n++)
        for (dbc_stmt *&st : s.links[n].st) {
            dbc_stmtfree(st);
            st = nullptr;
        }
    // The array and its capacity stay, ready for new entries.
    s.nlinks = 0;
}

// Returns the object number, 0 when there is no such object, or a negative error. "scott.emp"
// looks for EMP owned by SCOTT; without a dot the link's own owner is used.
int32_t dict_objnum(int n, const char *name)
{
    ora_sess &s = S();
    if (n < 0 || n >= s.nlinks)
        return seterr(E_BADARG, "dict_objnum");
    const char *dot = std::strchr(name, '.');
    char owner[256];
    if (dot) {
        ora_fmt(owner, sizeof owner, "%.*s", int(dot - name), name);
        upcopy(s.d_owner, owner, ORA_LINKNAME);
        upcopy(s.d_table, dot + 1, 255);
    } else {
        upcopy(s.d_owner, s.links[n].owner, ORA_LINKNAME);
        upcopy(s.d_table, name, 255);
    }
    ora_trace("Recherche de %s.%s\n", s.d_owner, s.d_table);
    // Reset so that an error mapped to 0 cannot return the previous lookup's number.
    s.d_obj = 0;
    if (!ora_ok(dbc_execute(s.svc, s.links[n].st[0], s.err, 1, DBC_DEFAULT))) {
        int r = ora_chkerr(0);
        if (r < 0)
            return r;
        if (r > 0) {
            ora_trace("Table ou vue inexistante\n");
            return 0;
        }
    }
    ora_trace("Table ou vue no %d\n", int(s.d_obj));
    return s.d_obj;
}

// obj must come from dict_objnum on the same link, since object numbers belong to one database. At
// most 256 names are returned, in column order.
int dict_columns(int n, int32_t obj, char (*names)[ORA_COLNAME + 1], int max)
{
    ora_sess &s = S();
    if (n < 0 || n >= s.nlinks || max < 0)
        return seterr(E_BADARG, "dict_columns");
    if (max > 256)
        max = 256;
    ora_trace("Getcolumns ... \n");
    s.d_obj = obj;
    int cnt = many(s.links[n].st[1], max);
    if (cnt < 0)
        return cnt;
    for (int k = 0; k < cnt; k++)
        ora_fmt(names[k], ORA_COLNAME + 1, "%s", s.d_name[k]);
    ora_trace("Nbre de colonnes : %i sur %i \n", cnt, cnt);
    return cnt;
}

// The three arrays need room for 16 entries, the most one call fetches.
int dict_indexes(int n, int32_t obj, char (*names)[256], int32_t *uniq, int32_t *iobj)
{
    ora_sess &s = S();
    if (n < 0 || n >= s.nlinks)
        return seterr(E_BADARG, "dict_indexes");
    s.d_obj = obj;
    int cnt = many(s.links[n].st[2], 16);
    if (cnt < 0)
        return cnt;
    for (int k = 0; k < cnt; k++) {
        ora_fmt(names[k], 256, "%s", s.d_name[k]);
        uniq[k] = s.d_int1[k];
        iobj[k] = s.d_int2[k];
    }
    return cnt;
}

// Both arrays need room for 255 entries. Rows are grouped by index and follow key position within
// each.
int dict_indcols(int n, int32_t obj, int32_t *iobj, int32_t *col)
{
    ora_sess &s = S();
    if (n < 0 || n >= s.nlinks)
        return seterr(E_BADARG, "dict_indcols");
    ora_trace("GetIndexs ... \n");
    s.d_obj = obj;
    int cnt = many(s.links[n].st[3], 255);
    if (cnt < 0)
        return cnt;
    for (int k = 0; k < cnt; k++) {
        iobj[k] = s.d_int1[k];
        col[k] = s.d_int2[k];
    }
    ora_trace("Nbre de parties : %i \n", cnt);
    return cnt;
}

int drv_exists(const char *name, const char *link)
{
    char oname[256];
    int r = ora_oraname(name, oname);
    if (r < 0)
        return r;
    int n = 0;
    // Without a link, entry 0 is used. A link seen for the first time is registered and prepared
    // here, even for a mere existence test.
    if (link && link[0] && (n = lnk_find(link)) < 0)
        return n;
    int32_t obj = dict_objnum(n, oname);
    if (obj < 0)
        return obj;
    return obj > 0 ? ORA_EXISTS : 0;
}

int tab_checkcols(ora_tab *t)
{
    int32_t obj = dict_objnum(t->link, t->name);
    if (obj < 0)
        return obj;
    if (obj == 0)
        return seterr(E_NOTFOUND, t->name);
    t->objnum = obj;
    // One less than nitems: 5 items ask for 4 columns, while the allocation below holds 5 names.
    int max = t->nitems > 1 ? t->nitems - 1 : 0;
    // Allocated once from the table's pool; a repeated check refills the same array.
    if (!t->colnames) {
        t->colnames =
            static_cast<char(*)[ORA_COLNAME + 1]>(kvg_malloc(t->pool, size_t(max + 1) * (ORA_COLNAME + 1)));
        if (!t->colnames)
            return -errlast();
    }
    int n = dict_columns(t->link, obj, t->colnames, max);
    if (n < 0)
        return n;
    if (n == 0)
        return seterr(E_NOTFOUND, t->name);
    return 0;
}
