// The dialect hooks and the naming rules every statement shares.
#include <cstdio>
#include <cstring>

#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "servers/oracle/ora.h"

// Builds the pieces of a statement by appending text to a var_str, and fills sql_hooks, the
// function table through which other parts reach these builders. A negative result is an error,
// handed up at once with the text left half written. Columns are found by byte offset in the
// table's record and written as qualified names. sql_inihook has to run before sql_rowidcond,
// which takes its bind slot through the table, and sql_inifuncs before a filter looks up a
// function name.
sql_hooktab sql_hooks;

namespace {

int cat(var_str *sql, const char *text) { return varstr_cat(sql, text); }

int catn(var_str *sql, long n)
{
    char b[24];
    // 24 bytes are enough for the longest 64-bit number, 20 characters with its sign, and the
    // ending zero.
    ora_fmt(b, sizeof b, "%ld", n);
    return varstr_cat(sql, b);
}

// This dialect puts the link after the table name, so the hook for the place before it writes
// nothing.
int link_before(var_str *, int) { return 1; }
int link_after(var_str *sql, int link)
{
    char b[32];
    int r = lnk_suffix(link, b, sizeof b);
    return r < 0 ? r : cat(sql, b);
}
int colstep(int, int) { return 0; }
int rowlimit(var_str *, int) { return 0; }

// The name of a table as it appears in a table list: name, link suffix,
// alias.
int tabname(var_str *sql, const ora_tab *t)
{
    int r;
    if ((r = cat(sql, t->name)) < 0)
        return r;
    if ((r = link_after(sql, t->link)) < 0)
        return r;
    if (t->flags & TF_ALIAS) {
        if ((r = cat(sql, " ")) < 0)
            return r;
        if ((r = cat(sql, t->alias)) < 0)
            return r;
    }
    return 0;
}

} // namespace

// An abbreviation of one to four characters gives an alias ending in an underscore: "art" gives
// "art_". Other lengths, and null, give an empty alias, which ora_tabopen takes as no alias. The
// caller's buffer must hold 8 bytes.
void sql_alias(const char *abbr, char *out)
{
    size_t n = abbr ? std::strlen(abbr) : 0;
    if (n >= 1 && n <= 4)
        ora_fmt(out, 8, "%s_", abbr);
    else
        out[0] = 0;
}

// Each array element is a column of its own, numbered from 0: element 2 of "qty" is "qty_2". The
// caller's buffer needs ORA_COLNAME + 1 bytes and stays untouched when the name is refused.
int sql_colname(const ora_fld &f, int e, char *out)
{
    char b[32];
    int n = ora_fmt(b, sizeof b, "%s_%d", f.name, e);
    // A cut name would collide with another column's: refuse it.
    if (n > ORA_COLNAME)
        return seterr(E_NAMELEN, f.name);
    std::memcpy(out, b, size_t(n) + 1);
    return 0;
}

int sql_qualifier(const ora_tab *t, char *out, int size)
{
    return ora_fmt(out, size_t(size), "%s.", t->flags & TF_ALIAS ? t->alias : t->name);
}

// Walks the fields for the one whose bytes contain off, then works out the element. With 4-byte
// elements starting at 20, offset 28 is (28 - 20) / 4, element 2.
int sql_coltext(var_str *sql, int h, uint32_t off, int len)
{
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "CHAMFI");
    for (int f = 0; f < t->nfld; f++) {
        const ora_fld &fd = t->flds[f];
        uint32_t es = uint32_t(typsize(fd.kind, fd.lenp));
        uint32_t dim = fd.dim ? fd.dim : 1;
        // An element size of 0 makes this range empty, so the divisions below are not reached with
        // a zero divisor.
        if (off < fd.off || off >= fd.off + es * dim)
            continue;
        uint32_t e = (off - fd.off) / es, within = (off - fd.off) % es;
        char q[300], col[ORA_COLNAME + 1];
        int r;
        if ((r = sql_colname(fd, int(e), col)) < 0)
            return r;
        sql_qualifier(t, q, sizeof q);
        bool text = fd.kind == K_STR8 || fd.kind == K_STR8Z || fd.kind == K_WSTR;
        if (text && len != fd.lenp) {
            // Substr counts characters from 1, while within counts bytes from 0. For 16-bit text a
            // byte offset of 6 is therefore halved to 3 and becomes position 4.
            long start = long(fd.kind == K_WSTR ? within / 2 : within) + 1;
            const char *fn = ora_s().substr[0] ? ora_s().substr : "Substr";
            char b[400];
            ora_fmt(b, sizeof b, "%s(%s%s,%ld,%d)", fn, q, col, start, len);
            return cat(sql, b);
        }
        if ((r = cat(sql, q)) < 0)
            return r;
        return cat(sql, col);
    }
    return seterr(E_BADARG, "CHAMFI");
}

// count is the number of binds already in the statement, so the first mark, with count 0, is "
// :1".
int sql_bindmark(var_str *sql, int count)
{
    int r = cat(sql, " :");
    return r < 0 ? r : catn(sql, count + 1);
}

// dir picks the operator: -2 "<", -1 "<=", 0 "=", 1 ">=", 2 ">". Unlike sql_bindmark, number is
// written as given, without adding 1.
int sql_cmpbind(var_str *sql, const char *text, int dir, int number)
{
    int r;
    if ((r = cat(sql, text)) < 0 || (r = cat(sql, " ")) < 0)
        return r;
    if (dir < 0 && (r = cat(sql, "<")) < 0)
        return r;
    if (dir > 0 && (r = cat(sql, ">")) < 0)
        return r;
    if (dir >= -1 && dir <= 1 && (r = cat(sql, "=")) < 0)
        return r;
    if ((r = cat(sql, " :")) < 0)
        return r;
    return catn(sql, number);
}

int sql_rowidcond(var_str *sql, col_item **binds, int *nbinds, int h, col_item *item, int where)
{
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "sql_rowidcond");
    int r;
    // The slot is prepared before text is added, so a failure here leaves the statement as it was.
    if ((r = sql_hooks.bindslot(item, nullptr, K_ROWID, h)) < 0)
        return r;
    if ((r = cat(sql, where ? "\nAnd " : "\nWhere ")) < 0)
        return r;
    if ((r = cat(sql, t->flags & TF_ALIAS ? t->alias : t->name)) < 0)
        return r;
    if ((r = cat(sql, ".Rowid=:")) < 0)
        return r;
    if ((r = catn(sql, *nbinds + 1)) < 0)
        return r;
    // The mark was written as the count plus 1, so the item must go in at exactly this place. The
    // list is kept null-terminated and needs room for two more pointers than the count on entry.
    binds[(*nbinds)++] = item;
    binds[*nbinds] = nullptr;
    return 1;
}

int sql_lockclause(var_str *sql, int flags)
{
    int r = 0;
    // Bit 16 wins when both bits are set. The result is 1 even when no clause is written.
    if (flags & 16)
        r = cat(sql, "\nFor Update nowait");
    else if (flags & 8)
        r = cat(sql, "\nFor Update");
    return r < 0 ? r : 1;
}

int sql_tablist(var_str *sql, int h, int flags, int link)
{
    if (flags & 4)
        return 0;
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "sql_tablist");
    int n = link > 0 ? t->ctx.nlinked : 0;
    // Step -1 is the table itself; the tables joined to it follow from 0, and only when link is
    // positive.
    for (int k = -1; k < n; k++) {
        ora_tab *x = k < 0 ? t : ora_tab_get(t->ctx.linked[k]);
        if (!x)
            return seterr(E_BADARG, "sql_tablist");
        int r;
        if (k >= 0 && (r = cat(sql, ", ")) < 0)
            return r;
        // With bit 1 this is the select list, "art_.*", instead of the table list.
        if (flags & 1) {
            if ((r = cat(sql, x->flags & TF_ALIAS ? x->alias : x->name)) < 0 || (r = cat(sql, ".*")) < 0)
                return r;
        } else if ((r = tabname(sql, x)) < 0) {
            return r;
        }
    }
    return 0;
}

void sql_inifuncs()
{
    ora_sess &s = ora_s();
    // A name left empty marks a function the dialect does not have; the filter translation then
    // leaves out the node that calls it.
    std::memset(s.fnames, 0, sizeof s.fnames);
    std::strcpy(s.fnames[F_ABS], "ABS");
    std::strcpy(s.fnames[F_LEN], "LENGTH");
    std::strcpy(s.fnames[F_TOUPPER], "UPPER");
    std::strcpy(s.fnames[F_TOLOWER], "LOWER");
}

void sql_inihook()
{
    // Starting from an empty table drops hooks installed earlier.
    sql_hooks = sql_hooktab{};
    sql_hooks.coltext = sql_coltext;
    sql_hooks.bindmark = sql_bindmark;
    sql_hooks.bindslot = sql_bindslot;
    sql_hooks.collist = col_list;
    sql_hooks.rowidcond = sql_rowidcond;
    sql_hooks.lockclause = sql_lockclause;
    sql_hooks.rowidtxt = ora_rowidtxt;
    sql_hooks.linkbefore = link_before;
    sql_hooks.linkafter = link_after;
    sql_hooks.rewrite = drv_rewrite;
    sql_hooks.tablist = sql_tablist;
    sql_hooks.rowidcmp = ora_rowidcmp;
    sql_hooks.linkfind = lnk_find;
    sql_hooks.celinit = ora_cel_init;
    sql_hooks.checkcols = tab_checkcols;
    sql_hooks.rdcfg = ora_rdcfg;
    sql_hooks.cmpbind = sql_cmpbind;
    sql_hooks.store = cur_store;
    sql_hooks.colstep = colstep;
    sql_hooks.rowlimit = rowlimit;
}
