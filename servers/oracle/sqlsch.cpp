// Schema operations on tables and views, their sequences and indexes, and
// the rights granted on them.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "servers/oracle/sqlint.h"

namespace {

// A statement whose text could not be built is never sent: the negative rc goes back in place of a
// server result. Callers test for nonzero, since a positive result counts as a failure too.
int run(const sqtext &t)
{
    if (t.rc < 0)
        return t.rc;
    return cur_ops.execnow(t.c(), t.len(), nullptr, nullptr);
}

// Same guard as run, for a query that yields one integer. Callers treat a negative result as an
// error and a positive one as no value, so they must not rely on *out unless the result is 0.
int intq(const sqtext &t, int32_t *out)
{
    if (t.rc < 0)
        return t.rc;
    return cur_ops.intquery(t.c(), t.len(), nullptr, out);
}

// The result is either a literal or b itself, so it lives only as long as the caller's buffer. A
// kind with no column type gives nullptr, which cd_ora turns into an error.
const char *coltype(const ora_fld &f, char *b, int size)
{
    switch (f.kind) {
    case K_BYTE: return " number(3)";
    case K_SHORT: return " number(5)";
    case K_INT: return " number(10)";
    case K_DEC:
        if (f.dec >= 100) {
            // Declared digits: integer digits x 100 + fraction digits.
            int frac = f.dec % 100, prec = f.dec / 100 + frac;
            // A dec of 1202 splits into 12 integer and 2 fraction digits and gives number(14,2),
            // as Oracle's precision counts both sides of the point. The precision is held to
            // 1..38, Oracle's range for number.
            ora_fmt(b, size_t(size), " number(%d,%d)", prec < 1 ? 1 : prec > 38 ? 38 : prec, frac);
            return b;
        }
        return " number";
    case K_FLOAT:
    case K_DBL:
    case K_BCD: return " number";
    case K_STR8:
    case K_STR8Z:
    case K_WSTR: {
        // The length is multiplied by stusize, so lenp 20 with a stusize of 4 gives varchar2(80).
        // An unset stusize counts as 1, which keeps the width from becoming 0.
        int m = ora_s().stusize > 0 ? ora_s().stusize : 1;
        ora_fmt(b, size_t(size), " varchar2(%d)", f.lenp * m);
        return b;
    }
    case K_DATE: return " date";
    case K_BLOCK: return " blob";
    case K_STR: return " clob";
    default: return nullptr;
    }
}

// The sequence grants of a renamed or renumbered sequence: the folder's
// system role, else the two fixed roles.
int seqgrant(const char *schema, const char *table, const char *grantee)
{
    sqtext t;
    t << "Grant Select On " << schema << ".SEQ_" << table << " To " << grantee << "_KVL_SYS";
    if (run(t) == 0)
        return 0;
    // The refusal of the first grant is settled by the fixed roles below, so its error must not
    // stay behind for the caller.
    clrerr();
    int r = 0;
    for (const char *role : {"USER_KORVAL", "ADMIN_KORVAL"}) {
        sqtext g;
        g << "Grant Select On " << schema << ".SEQ_" << table << " To " << role;
        if ((r = run(g)) != 0)
            return r;
    }
    return r;
}

// The storage clause of a table created without configuration lines.
int storage(sqtext &t, const char *text, const char *copyfrom, int nolog)
{
    const char *ts = ora_s().datats;
    if (ts[0])
        t << " Tablespace " << ts;
    // A tab is what marks the text as a pair of sizes. Text without one is taken as a finished
    // clause and added as it stands, and then neither copyfrom nor nolog is looked at.
    if (!std::strchr(text, '\t')) {
        t << "\n" << text;
        return t.rc;
    }
    // "64K", a tab and "1M" become Storage ( Initial 64K Next 1M ). A single size leaves out Next,
    // and text of blanks alone leaves out the whole Storage clause.
    const char *p = text + std::strspn(text, " \t");
    if (*p) {
        size_t w = std::strcspn(p, " \t");
        char first[256];
        ora_fmt(first, sizeof first, "%.*s", int(w), p);
        t << "\nStorage ( Initial " << first;
        const char *q = p + w;
        q += std::strspn(q, " \t");
        if (*q)
            t << " Next " << q;
        t << " )";
    }
    // The new table takes over the block fill settings of the table it is copied from, read one at
    // a time from the dictionary.
    if (copyfrom && copyfrom[0]) {
        char on[256], sch[32], tab[32];
        int r;
        if ((r = ora_oraname(copyfrom, on)) < 0 || (r = sqg_split(on, sch, tab)) < 0)
            return r;
        int32_t v[2] = {0, 0};
        int res[2];
        for (int k = 0; k < 2; k++) {
            sqtext q;
            q << "Select " << (k ? "PCT_USED" : "PCT_FREE") << " from ALL_TABLES"
              << "\nWhere TABLE_NAME = '" << tab << "'"
              << " and OWNER = '" << sch << "'";
            res[k] = intq(q, &v[k]);
            if (res[k] < 0)
                clrerr();
        }
        // The settings are used as a pair: if either query fails or finds no value, neither clause
        // is written and the table is still created. A value of 0 leaves its own clause out.
        if (res[0] == 0 && res[1] == 0) {
            if (v[1] > 0)
                t << " PCTUSED " << long(v[1]);
            if (v[0] > 0)
                t << " PCTFREE " << long(v[0]);
        }
    }
    if (nolog == 1)
        t << " NOLOGGING";
    return t.rc;
}

// The full grant of a table or a view, to one grantee.
int full(const char *T, int writeflag, const char *grantee, const char *suffix)
{
    // The suffix is joined to the grantee without a blank, so a schema and "_KVL" form one role
    // name. An empty suffix grants to the name itself.
    sqtext t;
    t << (writeflag ? "Grant Select, Insert, Update, Delete On " : "Grant Select On ") << T << " to "
      << grantee << suffix;
    return run(t);
}

int readg(const char *T, const char *grantee, const char *suffix)
{
    sqtext t;
    t << "Grant Select On " << T << " to " << grantee << suffix;
    return run(t);
}

// Runs the grant procedure that carries the schema's name; with the prefix "Call " the text is a
// complete call statement. The table name must fit in 31 characters, the size of the local copy.
int propagate(const char *schema, const char *table, const char *prefix)
{
    char up[32];
    size_t n = std::strlen(table);
    // The loop runs to k == n so that the terminating zero is copied as well. The name goes in as
    // a quoted string, which Oracle does not fold to upper case as it does a bare identifier.
    for (size_t k = 0; k <= n; k++)
        up[k] = char(std::toupper((unsigned char)table[k]));
    sqtext t;
    t << prefix << "SPZ9_" << schema << "_PROP_GRANT( '" << schema << "', '" << up << "' )";
    return run(t);
}

// The way out when the main role grant of gvright fails: the same rights go to the two fixed
// roles. The first failure stops the remaining grants, those on the sequence included.
int fallback(const char *schema, const char *table, const char *T, const char *prefix, int seqflag,
             int writeflag)
{
    int r = 0;
    for (const char *role : {"USER_KORVAL", "ADMIN_KORVAL"})
        if (r == 0)
            r = full(T, writeflag, role, "");
    for (const char *role : {"USER_KORVAL", "ADMIN_KORVAL"}) {
        if (r != 0 || !seqflag)
            break;
        sqtext t;
        t << "Grant Select On " << schema << ".SEQ_" << table << " To " << role;
        r = run(t);
    }
    // With a prefix the result is that of propagate alone: whatever the role grants returned is
    // cleared first. Without one, the first failed grant is the result.
    if (prefix && prefix[0]) {
        clrerr();
        return propagate(schema, table, prefix);
    }
    return r;
}

// The indexes of a renamed table rebuilt under its new name, from the
// local database's dictionary.
int reindex(const char *ns, const char *nt)
{
    char full[80];
    ora_fmt(full, sizeof full, "%s.%s", ns, nt);
    // The lookup comes after the rename, so it has to use the new name. A negative number is an
    // error and 0 means that the table is not there.
    int32_t obj = dict_objnum(0, full);
    if (obj < 0)
        return obj;
    if (obj == 0)
        return seterr(ORA_E_NOTABLE, full);
    // These tables are static, so calls share them: a second call running at the same time would
    // overwrite the names in use.
    static char cols[256][ORA_COLNAME + 1];
    static char inames[16][256];
    int32_t uniq[16], iobj[16], icobj[256], icol[256];
    int ncol = dict_columns(0, obj, cols, 256);
    if (ncol < 0)
        return ncol;
    int nidx = dict_indexes(0, obj, inames, uniq, iobj);
    if (nidx < 0)
        return nidx;
    int nic = dict_indcols(0, obj, icobj, icol);
    if (nic < 0)
        return nic;
    for (int k = 0; k < nidx; k++) {
        // Only the part after the first underscore is carried over: with the new table NEW, index
        // OLD_KEY becomes NEW_KEY.
        const char *us = std::strchr(inames[k], '_');
        int r;
        if ((r = ora_ident(inames[k])) < 0)
            return r;
        sqtext d;
        // Oracle normally refuses a second index on the same column list, so the old index has to
        // go before its successor is created.
        d << "Drop Index " << ns << "." << inames[k];
        if ((r = run(d)) != 0)
            return r;
        sqtext c;
        c << "Create " << (uniq[k] ? "Unique " : "") << "Index " << ns << "." << nt << "_"
          << (us ? us + 1 : "") << " On " << full << " ( ";
        int parts = 0;
        // icobj and icol hold the columns of all the table's indexes together. Those of index k
        // are picked by its object number and keep the order in which dict_indcols gave them.
        for (int j = 0; j < nic; j++) {
            if (icobj[j] != iobj[k])
                continue;
            // Column numbers count from 1 while cols counts from 0. The check keeps a number that
            // does not match the column list from reading outside it.
            if (icol[j] < 1 || icol[j] > ncol)
                return seterr(E_BADARG, "Init Index 2");
            c << (parts++ ? ", " : "") << cols[icol[j] - 1];
        }
        if (!parts)
            return seterr(E_BADARG, "Init Index 2");
        c << " )";
        if (ora_s().idxts[0])
            c << " Tablespace " << ora_s().idxts;
        if ((r = run(c)) != 0)
            return r;
    }
    return 0;
}

} // namespace

// Splits at the first dot, so "A.B" gives schema A and table B. A bare name takes the session's
// schema or, when that is empty, its user. The outputs are written only when both parts pass
// ora_ident, and a failed call leaves them as they were.
int sqg_split(const char *name, char *schema, char *table)
{
    const char *dot = std::strchr(name, '.');
    char s[256], t[256];
    if (dot) {
        ora_fmt(s, sizeof s, "%.*s", int(dot - name), name);
        ora_fmt(t, sizeof t, "%s", dot + 1);
    } else {
        ora_fmt(s, sizeof s, "%s", ora_s().schema[0] ? ora_s().schema : ora_s().user);
        ora_fmt(t, sizeof t, "%s", name);
    }
    int r;
    if ((r = ora_ident(s)) < 0 || (r = ora_ident(t)) < 0)
        return r;
    // These copies have no bound of their own and the callers pass 32-byte buffers, so the
    // identifier checks have to come first.
    std::strcpy(schema, s);
    std::strcpy(table, t);
    return 0;
}

// Appends the bracketed column list to sql and returns the number of fields, not of columns. With
// types false it writes bare names, yet a kind without a column type is still refused. On failure
// sql keeps the part already written.
int cd_ora(var_str *sql, const ora_fld *f, int n, bool types, bool notnull)
{
    int r, cols = 0;
    if ((r = varstr_cat(sql, "\n(")) < 0)
        return r;
    for (int k = 0; k < n; k++) {
        char tb[32];
        const char *ty = coltype(f[k], tb, sizeof tb);
        if (!ty)
            return seterr(E_BADARG, "cd_ora");
        // An array field becomes one column per element: a dim of 3 gives three columns, each
        // named by sql_colname from its element number. A dim of 0 counts as a single element.
        for (int e = 0; e < (f[k].dim ? f[k].dim : 1); e++) {
            char col[ORA_COLNAME + 1];
            if ((r = sql_colname(f[k], e, col)) < 0)
                return r;
            // cols++ yields the count before this column, so the comma is left out for the first
            // column of the whole list, not for the first of each field.
            if ((cols++ && (r = varstr_cat(sql, ",")) < 0) || (r = varstr_cat(sql, "\n")) < 0 ||
                (r = varstr_cat(sql, col)) < 0)
                return r;
            if (types && (r = varstr_cat(sql, ty)) < 0)
                return r;
            if (notnull && (r = varstr_cat(sql, " not NULL")) < 0)
                return r;
        }
    }
    if ((r = varstr_cat(sql, "\n)\n")) < 0)
        return r;
    return n;
}

// Grants rights by security level: level 0 serves one system role, level 1 the schema's own roles
// and those of its folders. If the main grant of either level fails, fallback takes over and its
// result is final. The sequence grant and propagate come last.
int gvright(const char *schema, const char *table, const sqg_rights *rg, const char *prefix, int seqflag,
            int writeflag)
{
    if (!rg || !rg->level)
        return seterr(E_BADARG, "gvright");
    // The level: "LEVEL" and a decimal number, nothing else.
    const char *lv = rg->level;
    // Stays -1, and so is refused below, unless the text has the exact form. At most five digits
    // are accepted, so atoi cannot overflow; "LEVEL01" is read as 1.
    int level = -1;
    if (std::strncmp(lv, "LEVEL", 5) == 0 && lv[5] &&
        std::strspn(lv + 5, "0123456789") == std::strlen(lv + 5) && std::strlen(lv + 5) < 6)
        level = std::atoi(lv + 5);
    int r;
    if ((r = ora_ident(schema)) < 0 || (r = ora_ident(table)) < 0)
        return r;
    // Every name is checked before the first grant, because the names are pasted into statement
    // text and a bad folder must not leave the grants half done.
    for (int k = 0; k < rg->nfolders; k++)
        if ((r = ora_ident(rg->folders[k])) < 0)
            return r;
    if (level != 0 && level != 1)
        return seterr(E_BADARG, "Incorrect security level");
    // The last folder counts as the root; without folders the schema takes its place. Level 0 and
    // the sequence grant both use this root's system role.
    const char *root = rg->nfolders ? rg->folders[rg->nfolders - 1] : schema;
    char T[80];
    ora_fmt(T, sizeof T, "%s.%s", schema, table);
    r = 0;
    if (level == 0) {
        if (full(T, writeflag, root, "_KVL_SYS") != 0) {
            clrerr();
            return fallback(schema, table, T, prefix, seqflag, writeflag);
        }
    } else {
        if (full(T, writeflag, schema, "_KVL") != 0) {
            clrerr();
            return fallback(schema, table, T, prefix, seqflag, writeflag);
        }
        // The grants to these three further roles are optional: a failure is cleared and the rest
        // goes on. Only the "_KVL" grant above decides whether the level works.
        if (full(T, writeflag, schema, "_KVL_H") != 0)
            clrerr();
        if (readg(T, schema, "_KVL_R") != 0)
            clrerr();
        if (readg(T, schema, "_KVL_RH") != 0)
            clrerr();
        const char *prev = schema;
        // A folder equal to the one before it is skipped, starting from the schema: schema A with
        // folders A, A, B grants to B only. Just neighbours are compared, so a name that returns
        // later is granted again, which does no harm in Oracle. Here a failed "_KVL" grant ends
        // the call.
        for (int k = 0; k < rg->nfolders; k++) {
            const char *f = rg->folders[k];
            if (std::strcmp(f, prev) != 0) {
                if ((r = full(T, writeflag, f, "_KVL")) != 0)
                    return r;
                if (readg(T, f, "_KVL_R") != 0)
                    clrerr();
            }
            prev = f;
        }
    }
    if (seqflag) {
        sqtext t;
        t << "Grant Select On " << schema << "."
          << "SEQ_" << table << " to " << root << "_KVL_SYS";
        r = run(t);
    }
    // A negative result of the sequence grant skips this step; otherwise the result of propagate
    // replaces it.
    if (r >= 0 && prefix && prefix[0])
        r = propagate(schema, table, prefix);
    return r;
}

// Creates the table or view, then its sequence, then the rights, as the grants need both objects
// to exist. Oracle commits each such statement by itself, so a failure leaves the earlier objects
// in place.
int drv_create(const char *name, const char *copyfrom, const sqg_desc *d, const sqg_rights *rg,
               const char *storagetext, int nolog)
{
    char on[256], sch[32], tab[32];
    int r;
    if ((r = ora_oraname(name, on)) < 0 || (r = sqg_split(on, sch, tab)) < 0)
        return r;
    sqtext t;
    // A description without fields means a view, whose text follows the name unchanged. Views get
    // a sequence as well.
    if (d->nfld == 0) {
        t << "Create view " << sch << "." << tab << " " << (d->viewtext ? d->viewtext : "");
    } else {
        t << "Create Table " << sch << "." << tab;
        // cd_ora writes straight into the builder's string and does not see its rc, so an earlier
        // failure has to be caught here.
        if (t.rc >= 0 && (r = cd_ora(&t.v, d->flds, d->nfld, true, true)) < 0)
            return r;
        // Configuration lines replace the storage clause entirely: storagetext, copyfrom and nolog
        // then have no effect.
        if (d->cfg) {
            for (int k = 0; k < d->ncfg; k++)
                t << d->cfg[k] << "\n";
        } else if ((r = storage(t, storagetext ? storagetext : "", copyfrom, nolog)) < 0) {
            return r;
        }
    }
    if ((r = run(t)) != 0)
        return r;
    sqtext s;
    s << "Create Sequence " << sch << ".SEQ_" << tab;
    if ((r = run(s)) != 0)
        return r;
    // The last argument gives write rights on tables only; a view gets Select.
    return gvright(sch, tab, rg, "Call ", 1, d->nfld > 0);
}

int drv_droptab(int view, const char *name)
{
    char on[256], sch[32], tab[32];
    int r;
    if ((r = ora_oraname(name, on)) < 0 || (r = sqg_split(on, sch, tab)) < 0)
        return r;
    sqtext t;
    t << (view ? "Drop View " : "Drop Table ") << on;
    if ((r = run(t)) != 0)
        return r;
    sqtext s;
    s << "Drop Sequence " << sch << ".SEQ_" << tab;
    // The table is already gone, so a sequence that is missing or cannot be dropped does not make
    // the call fail.
    if (run(s) != 0)
        clrerr();
    return 0;
}

// Not undone when a later step fails: the table may keep its new name
// without its sequence (the caller sees the failure).
int drv_alter(int view, const char *oldname, const char *newname, const char *grantee)
{
    char o[256], n[256], os[32], ot[32], ns[32], nt[32];
    int r;
    if ((r = ora_oraname(oldname, o)) < 0 || (r = ora_oraname(newname, n)) < 0 ||
        (r = sqg_split(o, os, ot)) < 0 || (r = sqg_split(n, ns, nt)) < 0 || (r = ora_ident(grantee)) < 0)
        return r;
    // The table is named with its schema, which need not be the user's.
    sqtext t;
    // Oracle's Rename works on the user's own objects and takes no schema, hence the bare names
    // here.
    if (view)
        t << "Rename " << ot << " To " << nt;
    else
        t << "Alter table " << o << " Rename To " << nt;
    if ((r = run(t)) != 0)
        return r;
    if (view) {
        sqtext v;
        v << "Alter View " << nt << " Compile";
        if ((r = run(v)) != 0)
            return r;
    }
    // The old sequence must be read before it is dropped, since its position exists nowhere else.
    sqtext q;
    q << "Select " << os << ".SEQ_" << ot << ".nextval from dual";
    int32_t next = 0;
    if ((r = intq(q, &next)) != 0)
        return r;
    sqtext d;
    d << "Drop sequence " << os << ".SEQ_" << ot;
    if ((r = run(d)) != 0)
        return r;
    sqtext c;
    c << "Create Sequence " << ns << ".SEQ_" << nt;
    // The value just drawn was handed to nobody, so the new sequence begins with it: a nextval of
    // 57 gives Start With 57. For 0 or less the clause is left out and Oracle starts at its
    // default.
    if (next > 0)
        c << " Start With " << long(next);
    if ((r = run(c)) != 0)
        return r;
    // Dropping the old sequence removed its grants, so they are made anew. Views stop here; only a
    // table has indexes to rebuild.
    if ((r = seqgrant(ns, nt, grantee)) != 0 || view)
        return r;
    return reindex(ns, nt);
}

// Builds the Create Index text for index k, resolving each key part from its record offset to a
// column. The text is collected in s and appended at the end, so sql stays unchanged when a part
// cannot be resolved.
int sqg_citext(var_str *sql, int h, const idx_desc *xp, int k, long rows, const char *cfg)
{
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "ci_ora");
    const idx_desc &x = *xp;
    char sch[32], tab[32];
    int r;
    if ((r = sqg_split(t->name, sch, tab)) < 0)
        return r;
    for (char *p = tab; *p; p++)
        *p = char(std::toupper((unsigned char)*p));
    // k counts from 0, so a table can have 16 indexes, matching the 16 entries that reindex holds.
    if (k > 15)
        return seterr(E_BADARG, "ci_ora");
    if ((r = ora_ident(x.name)) < 0)
        return r;
    if (std::strlen(x.name) > 12)
        return seterr(E_BADARG, x.name);
    sqtext s;
    s << "Create " << (x.flags & 1 ? "Unique " : "") << "Index " << sch << "." << tab << "_" << x.name
      << " On " << t->name << "(";
    long sum = 0;
    for (int p = 0; p < x.nparts && p < DRV_NIDX; p++) {
        int fi = -1, e = 0;
        for (int f = 0; f < t->nfld; f++) {
            const ora_fld &fd = t->flds[f];
            uint32_t es = uint32_t(typsize(fd.kind, fd.lenp));
            // Finds the field whose bytes contain the offset, then the element within it. For a
            // field at 10 with 4-byte elements and dim 3, covering 10 to 21, offset 18 is element
            // 2. Offset 19 lies inside an element and ends the search.
            if (es && uint32_t(x.off[p]) >= fd.off && uint32_t(x.off[p]) < fd.off + es * fd.dim) {
                if ((uint32_t(x.off[p]) - fd.off) % es)
                    break;
                fi = f;
                e = int((uint32_t(x.off[p]) - fd.off) / es);
            }
        }
        if (fi < 0)
            return seterr(SQG_E_KEY, x.name);
        char col[ORA_COLNAME + 1];
        if ((r = sql_colname(t->flds[fi], e, col)) < 0)
            return r;
        s << (p ? "," : "") << " " << col << (x.desc[p] ? " Desc" : "");
        sum += typsize(t->flds[fi].kind, t->flds[fi].lenp);
    }
    s << ")";
    if (cfg) {
        s << cfg;
    } else {
        if (ora_s().idxts[0])
            s << " Tablespace " << ora_s().idxts;
        // Estimates the room for one extent's rows, with 16 bytes added to each key: parts of 14
        // bytes in total and 1000 rows give 30000 bytes, used for both extents.
        long size = (16 + sum) * rows;
        s << "\nStorage ( Initial " << size << " Next " << size << " ) NOLOGGING";
    }
    if (s.rc < 0)
        return s.rc;
    return varstr_cat(sql, s.c());
}

// Creates the indexes one after another and stops at the first failure; those already created
// stay.
int drv_crindex(int h, const idx_desc *idx, int n, const char *const *cfg, int keepnolog)
{
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "ci_ora");
    char sch[32], tab[32];
    int r;
    if ((r = sqg_split(t->name, sch, tab)) < 0)
        return r;
    // Oracle keeps unquoted names in upper case in its dictionary, and the query below compares
    // the name as a string.
    for (char *p = tab; *p; p++)
        *p = char(std::toupper((unsigned char)*p));
    sqtext q;
    q << "Select Initial_Extent from All_Tables where Table_name = '" << tab << "'"
      << " and Owner = '" << sch << "'";
    int32_t extent = 0;
    if ((r = intq(q, &extent)) < 0)
        return r;
    // No value for the extent is not an error: the row estimate simply becomes 0. Otherwise an
    // extent of 65536 with records of 128 bytes gives 512 rows.
    if (r > 0)
        extent = 0;
    // A table of record length 0 has no rows per extent (never a division by 0).
    long rows = t->reclen > 0 ? long(extent) / t->reclen : 0;
    for (int k = 0; k < n; k++) {
        sqtext s;
        if ((r = sqg_citext(&s.v, h, &idx[k], k, rows, cfg ? cfg[k] : nullptr)) < 0)
            return r;
        if ((r = run(s)) != 0)
            return r;
        // With cfg null, sqg_citext creates each index with NOLOGGING, which saves redo while it
        // is built. Logging is switched on afterwards unless the caller asks to keep it off.
        if (!keepnolog && !(cfg && cfg[0])) {
            sqtext a;
            a << "Alter Index " << sch << "." << tab << "_" << idx[k].name << " LOGGING";
            if ((r = run(a)) != 0)
                return r;
        }
    }
    return 0;
}

// A drop that fails is cleared and the next index is tried, so 0 does not prove that every index
// existed. Only a bad handle or a refused name ends the call early.
int drv_dropidx(int h, const idx_desc *idx, int n)
{
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "drv_dropidx");
    char sch[32], tab[32];
    int r;
    if ((r = sqg_split(t->name, sch, tab)) < 0)
        return r;
    for (int k = 0; k < n; k++) {
        if ((r = ora_ident(idx[k].name)) < 0)
            return r;
        sqtext s;
        s << "Drop Index " << sch << "." << tab << "_" << idx[k].name;
        if (run(s) != 0)
            clrerr();
    }
    return 0;
}

// Restarts a table's sequence at a given number by dropping and recreating it. The old sequence
// must exist, as a failed drop ends the call.
int drv_sequence(int h, const char *grantee, int32_t start)
{
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "drv_sequence");
    char sch[32], tab[32];
    int r;
    if ((r = sqg_split(t->name, sch, tab)) < 0 || (r = ora_ident(grantee)) < 0)
        return r;
    sqtext d;
    d << "Drop Sequence " << sch << ".SEQ_" << tab;
    if ((r = run(d)) != 0)
        return r;
    sqtext c;
    c << "Create Sequence " << sch << ".SEQ_" << tab << " Start With " << long(start);
    if ((r = run(c)) != 0)
        return r;
    // The grants went with the dropped sequence, so they have to be given again.
    return seqgrant(sch, tab, grantee);
}

// Each call uses up a sequence number, even if the caller discards it. A query without a value
// gives 0 in *out and counts as success; only a negative result is an error.
int drv_uniqid(int h, int32_t *out)
{
    ora_tab *t = ora_tab_get(h);
    *out = 0;
    if (!t)
        return seterr(E_BADARG, "drv_uniqid");
    char sch[32], tab[32];
    int r;
    if ((r = sqg_split(t->name, sch, tab)) < 0)
        return r;
    sqtext q;
    q << "Select " << sch << "."
      << "seq_" << tab << ".nextval from dual";
    r = intq(q, out);
    if (r > 0) {
        *out = 0;
        r = 0;
    }
    return r;
}

int drv_count(int h, int32_t *out)
{
    ora_tab *t = ora_tab_get(h);
    *out = 0;
    if (!t)
        return seterr(E_BADARG, "drv_count");
    sqtext q;
    q << "select count(*) from " << t->name;
    // For a table reached over a link, the suffix has to follow the name directly, with no blank
    // added here.
    if (t->link > 0) {
        char b[32];
        int r = lnk_suffix(t->link, b, sizeof b);
        if (r < 0)
            return r;
        q << b;
    }
    int r = intq(q, out);
    if (r > 0) {
        *out = 0;
        r = 0;
    }
    return r;
}

// With nowait Oracle reports an error at once if another session holds a conflicting lock, instead
// of blocking. A lock that is granted lasts until the transaction ends.
int drv_lock(int h)
{
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "drv_lock");
    sqtext q;
    q << "lock table " << t->name << " in exclusive mode nowait";
    return run(q);
}
