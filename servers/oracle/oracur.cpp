// Cursors and statement execution: one statement handle per table and
// cursor kind, prepared, bound, defined, executed and fetched through the
// client interface; transactions; the table's cached update statement; the
// description of a client's select.
#include <cstdlib>
#include <cstring>

#include "lang/cst.h"
#include "runtime/err.h"
#include "runtime/wstr.h"
#include "servers/oracle/ora.h"

// Filled by cur_iniops, which must run before anything calls through this table.
cur_optab cur_ops;

namespace {

ora_sess &S() { return ora_s(); }

// One recording function and its argument for the whole process; null means that nothing is
// recorded and operations go on as usual.
cur_recfn recfn;
void *recarg;

// The recording seam: non-zero ends the operation with that result.
int record(int entry, int h, int kind, const char *sql)
{
    return recfn ? recfn(recarg, entry, h, kind, sql) : 0;
}

// Trace lines are written before the handle is checked, so a handle without a table gives an empty
// name here instead of an error.
const char *tname(int h)
{
    ora_tab *t = ora_tab_get(h);
    return t ? t->name : "";
}

bool kind_ok(int kind) { return kind >= 0 && kind < ORA_KINDS; }

// A length of 0 or less means that the text ends at its zero. Failure is a plain 1: the caller
// calls ora_chkerr itself, with the table handle that belongs to the error.
int prep(dbc_stmt *st, const char *sql, int len)
{
    if (len <= 0)
        len = int(std::strlen(sql));
    return ora_ok(dbc_prepare(st, S().err, sql, len)) ? 0 : 1;
}

// The remembered text of a read or "for" cursor, compared whole: two
// statements that share a long prefix are two statements.
bool same_text(const ora_tab *t, int kind, const char *sql, int len)
{
    // The lengths are compared first, so memcmp cannot run past the end of the remembered text.
    const char *last = t->last[kind];
    return last && std::strlen(last) == size_t(len) && std::memcmp(last, sql, size_t(len)) == 0;
}

// Keeps a copy in the table's pool in place of the former one. If the allocation fails, nothing is
// remembered and the next read prepares its statement again.
int remember(ora_tab *t, int kind, const char *sql, int len)
{
    if (t->last[kind])
        kvg_memfree(t->pool, t->last[kind]);
    t->last[kind] = static_cast<char *>(kvg_malloc(t->pool, size_t(len) + 1));
    if (!t->last[kind])
        return -errlast();
    std::memcpy(t->last[kind], sql, size_t(len));
    t->last[kind][len] = 0;
    return 0;
}

// Must be called whenever the statement behind a read or "for" cursor is replaced or freed;
// otherwise read_record would take the old text as proof that the handle is still prepared. Kinds
// above 1 have no remembered text.
void forget(ora_tab *t, int kind)
{
    if (kind > 1 || !t->last[kind])
        return;
    kvg_memfree(t->pool, t->last[kind]);
    t->last[kind] = nullptr;
}

// Converts the fetched columns of a table and of the tables joined in its
// read context (under a column selection, the columns it lists: only they
// were defined).
int convert(ora_tab *t, ora_rdctx *ctx)
{
    int r;
    if (ctx && ctx->cols[0])
        r = ora_getitems(t, ctx->cols[0], true);
    else
        r = ora_getcols(t, !(t->flags & TF_VIEW));
    if (r < 0)
        return r;
    for (int k = 0; ctx && k < ctx->nlinked; k++) {
        ora_tab *x = ora_tab_get(ctx->linked[k]);
        if (!x)
            continue;
        // Selection 0 belongs to the table itself, so joined table k uses selection k + 1. Those
        // past index 16 have no selection and get all their columns, as they did when read_record
        // defined them.
        col_item **cols = k + 1 < 17 ? ctx->cols[k + 1] : nullptr;
        if ((r = cols ? ora_getitems(x, cols, false) : ora_getcols(x, false)) < 0)
            return r;
    }
    return 0;
}

// 16-bit text to 8 bits in a pool: UTF-8 when asked, else the low bytes.
char *narrow(pool_hdl pool, const char16_t *w, bool utf8)
{
    int n = wslen(w);
    // One 16-bit unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its
    // two units. Ten units therefore ask for 31 bytes with the terminator, or 11 in the plain
    // form.
    size_t room = size_t(n) * (utf8 ? 3 : 1) + 1;
    char *out = static_cast<char *>(kvg_malloc(pool, room));
    if (!out)
        return nullptr;
    if (utf8) {
        int count = 0;
        wstoutf8(out, w, int(room), &count);
    } else {
        for (int k = 0; k < n; k++)
            out[k] = char(w[k] & 0xFF);
        out[n] = 0;
    }
    return out;
}

// Compares what follows the first dot, or the whole value without a dot: "FRENCH_FRANCE.AL32UTF8"
// and "AL32UTF8" both count, "FRENCH_FRANCE.UTF8" does not. The comparison is exact in case, and
// an unset variable gives false.
bool nls_utf8()
{
    const char *v = std::getenv("NLS_LANG");
    if (!v)
        return false;
    const char *dot = std::strchr(v, '.');
    return std::strcmp(dot ? dot + 1 : v, "AL32UTF8") == 0;
}

int logoff_op() { return ora_logoff(); }

} // namespace

// Returns the former function but not its argument; a caller that wants to restore both must have
// kept the argument itself.
cur_recfn cur_setrec(cur_recfn fn, void *arg)
{
    cur_recfn old = recfn;
    recfn = fn;
    recarg = arg;
    return old;
}

const char *cur_kindword(int kind)
{
    static const char *const w[] = {"Read", "For", "Rewrite", "Write", "Delete"};
    return kind_ok(kind) ? w[kind] : "?";
}

// Makes the statement handle if the slot is empty and otherwise keeps the one there. The
// remembered text is dropped in both cases, so the next read_record prepares, binds and defines
// anew.
int open_curs(int h, int kind, int prefetch)
{
    ora_sess &s = S();
    ora_trace("ouverture du curseur de %s de %s\n", cur_kindword(kind), tname(h));
    ora_tab *t = ora_tab_get(h);
    if (t && kind >= 0 && kind <= 1)
        forget(t, kind);
    if (!kind_ok(kind) || h < 1 || h >= ORA_TABS)
        return seterr(E_BADARG, "open_curs");
    if (!s.cur[kind][h] && !ora_ok(dbc_stmtnew(s.svc, &s.cur[kind][h])))
        return ora_chkerr(h);
    if (kind == CK_FOR && prefetch > 1) {
        // Applies to "for" cursors that ask for more than one row, with a ceiling of 300: 500
        // becomes 300, while 0 or 1 leaves the handle's setting alone.
        uint32_t n = prefetch > 300 ? 300 : uint32_t(prefetch);
        if (!ora_ok(dbc_attrset(s.cur[kind][h], s.err, DBA_PREFETCH_ROWS, n)))
            return ora_chkerr(h);
        ora_trace("Nombre de lignes prefetchee: %d ok \n", int(n));
    }
    return 0;
}

// Does nothing when flag is 0, and closing a cursor that is not open succeeds. The slot is set to
// null so that open_curs makes a new handle, and the remembered text goes with the old one.
int close_curs(int h, int kind, int flag)
{
    if (!flag)
        return 0;
    ora_sess &s = S();
    if (!kind_ok(kind) || h < 1 || h >= ORA_TABS)
        return seterr(E_BADARG, "close_curs");
    if (!s.cur[kind][h])
        return 0;
    ora_trace("fermeture du curseur de %s de %s\n", cur_kindword(kind), tname(h));
    dbc_stmtfree(s.cur[kind][h]);
    s.cur[kind][h] = nullptr;
    ora_tab *t = ora_tab_get(h);
    if (t && kind <= 1)
        forget(t, kind);
    return 0;
}

// Prepares and binds without executing; exec_curs or cur_sqlfirst runs the statement later.
// open_curs must have made the handle.
int cur_prepare(int h, int kind, const char *sql, int len, col_item **items)
{
    ora_sess &s = S();
    ora_trace("preparation du curseur de %s de %s pour %s\n", cur_kindword(kind), tname(h), sql);
    ora_tab *t = ora_tab_get(h);
    // A "for" cursor is accepted here just for tables marked TF_CLIENTSQL; for the others
    // read_record does the preparing.
    if (!kind_ok(kind) || h < 1 || h >= ORA_TABS || (kind == CK_FOR && !(t && (t->flags & TF_CLIENTSQL))))
        return seterr(E_BADARG, "exec_curs");
    // Recording comes before the handle is looked at, so a recorder that returns non-zero ends the
    // call even when no cursor is open.
    if (int r = record(CUR_PREPARE, h, kind, sql))
        return r;
    dbc_stmt *st = s.cur[kind][h];
    if (!st)
        return seterr(E_BADARG, "exec_curs");
    if (prep(st, sql, len))
        return ora_chkerr(h);
    return items && h ? ora_bind(st, items) : 0;
}

// Runs on the session's shared statement s.imm, also used by cur_execwide and cur_intquery, so
// nothing prepared there survives the next such call. rows may be null when the count is not
// wanted.
int cur_execnow(const char *sql, int len, col_item **items, uint32_t *rows)
{
    ora_sess &s = S();
    ora_trace("execution immediate de %s\n", sql);
    if (int r = record(CUR_EXECNOW, 0, -1, sql))
        return r;
    int r;
    if (prep(s.imm, sql, len))
        return ora_chkerr(0);
    if (items && (r = ora_bind(s.imm, items)) < 0)
        return r;
    if (!ora_ok(dbc_execute(s.svc, s.imm, s.err, 1, DBC_DEFAULT)))
        return ora_chkerr(0);
    // The count belongs to the statement just executed and has to be read before s.imm is prepared
    // again.
    if (rows && !ora_ok(dbc_attrget(s.imm, s.err, DBA_ROW_COUNT, rows)))
        return ora_chkerr(0);
    return 0;
}

// Runs a statement that cur_prepare left in the slot, so one preparation serves many records. The
// values are stored by cur_store before each execution; a delete skips that step.
int exec_curs(int h, int kind, col_item **items)
{
    ora_sess &s = S();
    static const char *const what[] = {"", "", "Rewrite", "Write", "Delete"};
    ora_trace("execution du curseur de %s pour le %s\n", tname(h), kind_ok(kind) ? what[kind] : "");
    if (kind < CK_REWRITE || kind > CK_DELETE || h < 1 || h >= ORA_TABS)
        return seterr(E_BADARG, "exec_curs");
    if (int r = record(CUR_EXEC, h, kind, nullptr))
        return r;
    dbc_stmt *st = s.cur[kind][h];
    if (!st)
        return seterr(E_BADARG, "exec_curs");
    if (kind != CK_DELETE) {
        int r;
        if (items) {
            int n = 0;
            while (items[n])
                n++;
            r = cur_store(items, n);
        } else {
            ora_tab *t = ora_tab_get(h);
            if (!t)
                return seterr(E_BADARG, "exec_curs");
            col_item *all[1024];
            int n = 0;
            // Starts at 1 because item 0 is the rowid item, not a column of the record. The limit
            // of 1023 leaves the last place of the array for the null that ends the list.
            for (int k = 1; k < t->nitems && n < 1023; k++)
                all[n++] = &t->items[k];
            all[n] = nullptr;
            r = cur_store(all, n);
        }
        if (r != 0)
            return r;
    }
    if (!ora_ok(dbc_execute(s.svc, st, s.err, 1, DBC_DEFAULT)))
        return ora_chkerr(h);
    return 0;
}

// Reads the first row of a select; fetch_curs gets the following ones. When the text equals the
// remembered one, preparing, binding and defining are skipped and the earlier ones stand, so items
// is not looked at and ctx must describe the same selection as before.
int read_record(int h, const char *sql, int len, col_item **items, ora_rdctx *ctx, int kind)
{
    ora_sess &s = S();
    if (kind != CK_READ && kind != CK_FOR)
        return seterr(E_BADARG, "read_record");
    ora_tab *t = ora_tab_get(h);
    dbc_stmt *st = t ? s.cur[kind][h] : nullptr;
    if (!st)
        return seterr(E_BADARG, "read_record");
    if (len <= 0)
        len = int(std::strlen(sql));
    int r;
    if (!same_text(t, kind, sql, len)) {
        ora_trace("Analyse du curseur de %s de %s pour %s\n", cur_kindword(kind), t->name, sql);
        if ((r = record(CUR_READ, h, kind, sql)))
            return r;
        // Forgotten before the handle is touched and remembered again after the last define. A
        // failure in between leaves no text, so the next call cannot mistake a half-prepared
        // handle for a finished one.
        forget(t, kind);
        if (prep(st, sql, len))
            return ora_chkerr(h);
        if (items && (r = ora_bind(st, items)) < 0)
            return r;
        // The columns of the read context's selection, else every column.
        int pos =
            ctx && ctx->cols[0] ? ora_defitems(st, t, 1, ctx->cols[0], true) : ora_define(st, t, 1, true);
        // pos is the next free position in the select list. It runs on through the joined tables
        // in the order of ctx->linked, which must therefore be the order of their columns in the
        // SQL text.
        if (pos < 0)
            return pos;
        for (int k = 0; ctx && k < ctx->nlinked; k++) {
            ora_tab *x = ora_tab_get(ctx->linked[k]);
            if (!x)
                return seterr(E_BADARG, "read_record");
            col_item **cols = k + 1 < 17 ? ctx->cols[k + 1] : nullptr;
            if ((pos = cols ? ora_defitems(st, x, pos, cols, false) : ora_define(st, x, pos, false)) < 0)
                return pos;
        }
        if ((r = remember(t, kind, sql, len)) < 0)
            return r;
    } else if ((r = record(CUR_READ, h, kind, sql))) {
        return r;
    }
    ora_trace("lecture 1er enreg du curseur de %s de %s pour %s\n", cur_kindword(kind), t->name, sql);
    // A status that is not ok does not end the read by itself: the call goes on when ora_chkerr
    // turns it into 0. fetch_curs follows the same rule.
    if (!ora_ok(dbc_execute(s.svc, st, s.err, 1, DBC_DEFAULT)) && (r = ora_chkerr(h)) != 0)
        return r;
    return convert(t, ctx);
}

// Reads one more row into the places that read_record defined. ctx must be the context given
// there, since convert goes by it to know which columns were filled.
int fetch_curs(int h, ora_rdctx *ctx, int kind)
{
    ora_sess &s = S();
    ora_tab *t = ora_tab_get(h);
    ora_trace("lecture sur le curseur de %s\n", tname(h));
    if ((kind != CK_READ && kind != CK_FOR) || !t || !s.cur[kind][h])
        return seterr(E_BADARG, "read_record");
    int r;
    if (!ora_ok(dbc_fetch(s.cur[kind][h], s.err, 1)) && (r = ora_chkerr(h)) != 0)
        return r;
    return convert(t, ctx);
}

int cur_rowcount(int h, int kind)
{
    ora_sess &s = S();
    if (!kind_ok(kind) || h < 1 || h >= ORA_TABS || !s.cur[kind][h])
        return seterr(E_BADARG, "close_curs");
    uint32_t n = 0;
    if (!ora_ok(dbc_attrget(s.cur[kind][h], s.err, DBA_ROW_COUNT, &n)))
        return ora_chkerr(h);
    // Negative results mean errors, so the top bit is masked off: 0x80000005 rows would come back
    // as 5.
    return int(n & 0x7FFFFFFF);
}

// First row of a statement that is already prepared in the slot. It does the defining and
// executing that read_record would do, but neither compares nor remembers a text.
int cur_sqlfirst(int h, int kind, int selflag)
{
    ora_sess &s = S();
    ora_tab *t = ora_tab_get(h);
    if ((kind != CK_READ && kind != CK_FOR) || !t || !s.cur[kind][h])
        return seterr(E_BADARG, "read_record");
    // With the flag, the columns of the selection that the table's read
    // context lists (when it lists them), else every column.
    col_item **cols = selflag ? t->ctx.cols[0] : nullptr;
    int r = cols ? ora_defitems(s.cur[kind][h], t, 1, cols, false) : ora_define(s.cur[kind][h], t, 1, false);
    if (r < 0)
        return r;
    ora_trace("lecture 1er enreg d un for sql : %s\n", t->name);
    if (!ora_ok(dbc_execute(s.svc, s.cur[kind][h], s.err, 1, DBC_DEFAULT)) && (r = ora_chkerr(h)) != 0)
        return r;
    return cols ? ora_getitems(t, cols, false) : ora_getcols(t, false);
}

// Prepares a client's select in the table's "for" cursor, which must be open. The text is narrowed
// by the character set in NLS_LANG, and the narrowed copy is freed whatever the result.
int cur_prepsql(int h, const char16_t *sql)
{
    ora_sess &s = S();
    ora_trace("preparation du curseur de from sql");
    ora_tab *t = ora_tab_get(h);
    if (!t || !s.cur[CK_FOR][h])
        return seterr(E_BADARG, "exec_curs");
    char *text = narrow(t->pool, sql, nls_utf8());
    if (!text)
        return -errlast();
    int r = record(CUR_PREPSQL, h, CK_FOR, text);
    if (!r)
        r = prep(s.cur[CK_FOR][h], text, 0) ? ora_chkerr(h) : 0;
    kvg_memfree(t->pool, text);
    return r;
}

int cur_execwide(pool_hdl pool, const char16_t *sql)
{
    ora_sess &s = S();
    ora_trace("execution immediate d SQL Unicode\n");
    // UTF-8 in every case, whatever NLS_LANG says, unlike cur_prepsql.
    char *text = narrow(pool, sql, true);
    if (!text)
        return -errlast();
    int r = record(CUR_EXECWIDE, 0, -1, text);
    if (!r) {
        if (prep(s.imm, text, 0) || !ora_ok(dbc_execute(s.svc, s.imm, s.err, 1, DBC_DEFAULT)))
            r = ora_chkerr(0);
    }
    kvg_memfree(pool, text);
    return r;
}

// Runs a query whose first column is an integer and puts that value in *out. *out is 0 from the
// start, so it also has a value after a failure; callers must go by the result.
int cur_intquery(const char *sql, int len, col_item **items, int32_t *out)
{
    ora_sess &s = S();
    ora_trace("lecture d'un entier pour %s\n", sql);
    *out = 0;
    if (int r = record(CUR_INTQUERY, 0, -1, sql))
        return r;
    if (prep(s.imm, sql, len))
        return ora_chkerr(0);
    uint16_t rcode = 0;
    int32_t v = 0;
    if (!ora_ok(dbc_definepos(s.imm, s.err, 1, &v, 4, DBT_INT, nullptr, nullptr, &rcode, 0)))
        return ora_chkerr(0);
    int r;
    if (items && (r = ora_bind(s.imm, items)) < 0)
        return r;
    // The define points at the local v and rcode, so it is removed right after the execution. The
    // status is kept in st meanwhile, and the removal happens whether or not the query succeeded.
    int st = dbc_execute(s.svc, s.imm, s.err, 1, DBC_DEFAULT);
    dbc_undefine(s.imm, 1);
    if (!ora_ok(st))
        return ora_chkerr(0);
    *out = rcode == 1405 ? 0 : v;
    return 0;
}

// Oracle starts a transaction by itself with the first change, so beginning one means committing
// what is still pending.
int drv_begin()
{
    ora_trace("Transaction Begin (commit)\n");
    return ora_ok(dbc_commit(S().svc, S().err)) ? 0 : ora_chkerr(0);
}

int drv_commit()
{
    ora_trace("Transaction Fin (commit)\n");
    return ora_ok(dbc_commit(S().svc, S().err)) ? 0 : ora_chkerr(0);
}

int drv_rollback()
{
    ora_trace("Transaction Fin (Rollback)\n");
    return ora_ok(dbc_rollback(S().svc, S().err)) ? 0 : ora_chkerr(0);
}

// Appends one bind mark per column and puts the matching item into binds, continuing after the
// nbinds entries already there. From 0, columns A and B give "A=:1,B=:2" with assign, before any
// qualifier; from 2 without assign they give ":3,:4". Returns the new total, which the caller
// passes on as the next starting point.
int col_list(var_str *sql, col_item **binds, int nbinds, int h, bool assign)
{
    if (!sql || !binds)
        return 0;
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "col_list");
    char q[300];
    sql_qualifier(t, q, sizeof q);
    int n = nbinds;
    for (int f = 0; f < t->nfld; f++) {
        const ora_fld &fd = t->flds[f];
        if (fd.mode > 1)
            return seterr(E_BADARG, "col_list");
        // A dim of 0 is a single column. A dim of 3 gives three columns, taken from the items
        // first, first + 1 and first + 2.
        for (int e = 0; e < (fd.dim ? fd.dim : 1); e++) {
            char col[ORA_COLNAME + 1], b[400];
            int r;
            if ((r = sql_colname(fd, e, col)) < 0)
                return r;
            if (assign)
                ora_fmt(b, sizeof b, "%s%s%s=:%d", n > nbinds ? "," : "", q, col, n + 1);
            else
                ora_fmt(b, sizeof b, "%s:%d", n > nbinds ? "," : "", n + 1);
            if ((r = varstr_cat(sql, b)) < 0)
                return r;
            // The entry at index n belongs to mark n + 1. The null is written after each entry, so
            // binds needs one place more than the columns added.
            binds[n] = &t->items[fd.first + e];
            n++;
            binds[n] = nullptr;
        }
    }
    return n;
}

// Updates the current record by its rowid. The statement is built once, stays in the rewrite
// cursor and is executed again on later calls; TF_UPDPREP says that it is there and TF_UPDSEL
// which form it has.
int drv_rewrite(int h)
{
    ora_sess &s = S();
    ora_tab *t = ora_tab_get(h);
    if (!t || !t->items)
        return seterr(E_BADARG, "drv_rewrite");
    // Under a column selection only the selected columns are set when the
    // record was read through it (the record holds nothing else that was
    // read); a record read whole is written whole.  A statement prepared
    // for the other form is prepared again.
    bool sel = sqg_selfields(h);
    if ((t->flags & TF_UPDPREP) && sel != bool(t->flags & TF_UPDSEL)) {
        close_curs(h, CK_REWRITE, 1);
        t->flags &= ~unsigned(TF_UPDPREP | TF_UPDSEL);
    }
    if (!(t->flags & TF_UPDPREP)) {
        var_str *sql = s.sql;
        int r;
        varstr_clear(sql);
        if ((r = varstr_cat(sql, "Update ")) < 0 || (r = varstr_cat(sql, t->name)) < 0)
            return r;
        if ((t->flags & TF_ALIAS) && ((r = varstr_cat(sql, " ")) < 0 || (r = varstr_cat(sql, t->alias)) < 0))
            return r;
        if ((r = varstr_cat(sql, " set\n")) < 0)
            return r;
        // Two places more than the table has items, for the rowid condition and the closing null.
        col_item **binds =
            static_cast<col_item **>(kvg_malloc(t->pool, sizeof(col_item *) * size_t(t->nitems + 2)));
        if (!binds)
            return -errlast();
        // col_list writes the assignments itself, whereas sqlSSCel just gathers the selected
        // items. The loop below then writes their SQL, finding each column by the offset of its
        // data in the record; the second one ends in "=:2".
        int n = sel ? sqlSSCel(binds, t->nitems, h) : col_list(sql, binds, 0, h, true);
        for (int k = 0, count = n; sel && k < count; k++) {
            char mark[24];
            ora_fmt(mark, sizeof mark, "=:%d", k + 1);
            if ((k && (r = varstr_cat(sql, ", ")) < 0) ||
                (r = sql_hooks.coltext(sql, h, uint32_t(binds[k]->data - t->rec), binds[k]->lenp)) < 0 ||
                (r = varstr_cat(sql, mark)) < 0) {
                // The error is passed on through n, so that the test after the loop frees binds
                // for this case too.
                n = r;
                break;
            }
        }
        if (n < 0) {
            kvg_memfree(t->pool, binds);
            return n;
        }
        // Takes n by address, so the rowid's mark follows those of the columns.
        if ((r = sql_rowidcond(sql, binds, &n, h, &t->items[0], 0)) < 0) {
            kvg_memfree(t->pool, binds);
            return r;
        }
        // The rowid condition set the item up afresh: it is the table's own.
        t->items[0].data = reinterpret_cast<uint8_t *>(&s.rowid[h]);
        if ((r = open_curs(h, CK_REWRITE, 0)) < 0)
            return r;
        if ((r = cur_prepare(h, CK_REWRITE, sql->text, sql->length, binds)) != 0) {
            kvg_memfree(t->pool, binds);
            return r;
        }
        kvg_memfree(t->pool, binds);
        // Set after the preparation has succeeded; a failure before this point makes the next call
        // build the statement again.
        t->flags |= TF_UPDPREP | (sel ? unsigned(TF_UPDSEL) : 0u);
    }
    int r;
    if (sel) {
        // The selected columns' values only.
        col_item *items[256];
        // Gathered on each call, because the statement may come from an earlier one while
        // cur_store needs the items to store now. 255 items and the closing null fill the array.
        int n = sqlSSCel(items, 255, h);
        r = n < 0 ? n : exec_curs(h, CK_REWRITE, items);
    } else {
        r = exec_curs(h, CK_REWRITE, nullptr);
    }
    // After an error the cursor is closed and both flags cleared, so the next rewrite starts from
    // a new statement. A positive result keeps the statement.
    if (r < 0) {
        close_curs(h, CK_REWRITE, 1);
        t->flags &= ~unsigned(TF_UPDPREP | TF_UPDSEL);
    }
    return r;
}

// Describes a select without running it: returns the number of columns and, in *types, one type
// code for each, allocated from the caller's pool. *types stays null on failure. It uses a
// statement of its own, so neither s.imm nor a table's cursor is disturbed.
int drv_sqlstmt(pool_hdl pool, const char16_t *sql, uint16_t **types)
{
    ora_sess &s = S();
    *types = nullptr;
    dbc_stmt *st = nullptr;
    if (!ora_ok(dbc_stmtnew(s.svc, &st)))
        return ora_chkerr(0);
    char *text = narrow(pool, sql, nls_utf8());
    if (!text) {
        dbc_stmtfree(st);
        return -errlast();
    }
    int r = record(CUR_PREPSQL, 0, CK_FOR, text);
    uint32_t n = 0;
    dbc_colinfo *cols = nullptr;
    if (!r) {
        if (prep(st, text, 0) || !ora_ok(dbc_execute(s.svc, st, s.err, 0, DBC_DESCRIBE_ONLY)) ||
            !ora_ok(dbc_attrget(st, s.err, DBA_PARAM_COUNT, &n)))
            r = ora_chkerr(0);
    }
    if (!r && n) {
        cols = static_cast<dbc_colinfo *>(kvg_malloc(pool, sizeof(dbc_colinfo) * n));
        if (!cols)
            r = -errlast();
        for (uint32_t k = 0; !r && k < n; k++) {
            // The interface counts columns from 1, so cols[0] holds column 1. Types without a
            // counterpart end the loop here, with the type's name in the error.
            if (!ora_ok(dbc_paramget(st, s.err, int(k + 1), &cols[k])))
                r = ora_chkerr(0);
            else if (cols[k].type == DBT_ROWID)
                r = seterr(E_NOTSUP, "ROWID");
            else if (cols[k].type == DBT_RAW)
                r = seterr(E_NOTSUP, "RAW");
            else if (cols[k].type == DBT_LONGRAW)
                r = seterr(E_NOTSUP, "LONGRAW");
        }
    }
    // From here on cols and n are enough, so the statement and the text are released before the
    // result is looked at, for success and failure alike.
    dbc_stmtfree(st);
    kvg_memfree(pool, text);
    if (r) {
        if (cols)
            kvg_memfree(pool, cols);
        return r;
    }
    // One entry more than there are columns, so the size asked for is not zero when n is 0.
    auto *out = static_cast<uint16_t *>(kvg_malloc(pool, sizeof(uint16_t) * (n + 1)));
    if (!out)
        return -errlast();
    for (uint32_t k = 0; k < n; k++) {
        int kind, len = 0;
        switch (cols[k].type) {
        case DBT_VARCHAR2:
        case DBT_CHAR:
        case DBT_LONG:
            kind = K_WSTR;
            // The size is divided by the session's stusize to get the length: a size of 60 with
            // stusize 3 gives 20. A stusize of 0 counts as 1, which avoids a division by zero.
            len = cols[k].size / (s.stusize ? s.stusize : 1);
            break;
        case DBT_NUMBER:
            // The precision alone decides: 10, 5 and 3 have integer kinds of their own, and any
            // other, such as 12, becomes K_DEC.
            kind = cols[k].precision == 10  ? K_INT
                   : cols[k].precision == 5 ? K_SHORT
                   : cols[k].precision == 3 ? K_BYTE
                                            : K_DEC;
            break;
        case DBT_DATE: kind = K_DATE; break;
        case DBT_CLOB: kind = K_STR; break;
        case DBT_BLOB: kind = K_BLOCK; break;
        default:
            kvg_memfree(pool, cols);
            kvg_memfree(pool, out);
            return seterr(E_NOTSUP, "");
        }
        val_rec tv{};
        int r2 = type_f(kind, len, &tv);
        if (r2 < 0) {
            kvg_memfree(pool, cols);
            kvg_memfree(pool, out);
            return r2;
        }
        // type_f leaves the code in tv.integer; 16 bits of it are kept.
        out[k] = uint16_t(tv.integer);
    }
    kvg_memfree(pool, cols);
    *types = out;
    return int(n);
}

// Starts from a fresh table, so an entry not set below does not keep a value from an earlier call.
// Code that calls through cur_ops reaches the same functions as a direct call, with the same rules
// on handles and order.
void cur_iniops()
{
    cur_ops = cur_optab{};
    cur_ops.logoff = logoff_op;
    cur_ops.open = open_curs;
    cur_ops.close = close_curs;
    cur_ops.prepare = cur_prepare;
    cur_ops.execnow = cur_execnow;
    cur_ops.exec = exec_curs;
    cur_ops.read = read_record;
    cur_ops.fetch = fetch_curs;
    cur_ops.rowcount = cur_rowcount;
    cur_ops.sqlfirst = cur_sqlfirst;
    cur_ops.freelobs = cur_freelobs;
    cur_ops.prepsql = cur_prepsql;
    cur_ops.execwide = cur_execwide;
    cur_ops.intquery = cur_intquery;
    cur_ops.rollback = drv_rollback;
}
