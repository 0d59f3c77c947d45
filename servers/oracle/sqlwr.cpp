// Inserts, deletes, counts and duplicate checks of the SQL generator.
#include <cstdlib>
#include <cstring>

#include "servers/oracle/sqlint.h"

#include "lang/fsrprc.h"

namespace {

// The table's name in a statement with its alias set aside: columns are
// qualified by the full name for the statement; the alias comes back after.
struct noalias {
    ora_tab *t;
    unsigned keep;
    // Only the alias bit is remembered, so the destructor gives it back to a table that had it and
    // leaves other tables without it. Being a destructor, it also runs on the early returns of
    // delstmt.
    explicit noalias(ora_tab *x) : t(x), keep(x->flags & TF_ALIAS) { t->flags &= ~unsigned(TF_ALIAS); }
    ~noalias() { t->flags |= keep; }
};

} // namespace

namespace {

// The selection of the row-by-row roads on the read cursor, opened afresh:
// every column and the row identifier, the filters' conditions, and for
// updates and deletes the lock.  The first row's result.
int rowsel(int h, sqg_tab *g, col_item **binds, bool lock, int link = 0)
{
    sqtext sel;
    sqg_bindctx bc{binds, 0, SQG_FLTBINDS, 0};
    int where = 0, r;
    if ((r = cur_ops.close(h, CK_READ, 1)) < 0 || (r = cur_ops.open(h, CK_READ, 0)) < 0)
        return r;
    // Set to 0 for the time the rows are read; the callers put -1 back after their loop, also when
    // this function fails.
    g->st0 = 0;
    if ((r = sql_select(&sel.v, h, lock ? RD_NOHINT | RD_LOCK : RD_NOHINT, 0, 0, link, "", 0)) < 0)
        return r;
    // Join and filters share bc and where, so the binds of the filter conditions follow on from
    // those of the join.
    if (link && (r = sql_joinwhere(&sel.v, h, link, &bc, &where)) < 0)
        return r;
    if ((r = sqg_fltwhere(&sel.v, h, &bc, &where, link)) < 0)
        return r;
    // The lock clause must end the statement, so it is added after the last condition.
    if (lock && sel.rc >= 0 && (r = sql_hooks.lockclause(&sel.v, 17)) < 0)
        return r;
    if (sel.rc < 0)
        return sel.rc;
    // The values are stored only once the text is complete, as bc.nb has its final count only
    // then.
    if ((r = sql_hooks.store(binds, bc.nb)) < 0)
        return r;
    return cur_ops.read(h, sel.c(), sel.len(), binds, link ? &ora_tab_get(h)->ctx : nullptr, CK_READ);
}

} // namespace

int drv_write(int h)
{
    ora_tab *t = sqg_tab_of(h, "drv_write");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    int r;
    // The statement is built and prepared on the first insert only; later calls go straight to the
    // execution while wprep holds.
    if (!g->wprep) {
        sqtext s;
        s << "INSERT INTO " << t->name << " (";
        int n = 0;
        for (int f = 0; f < t->nfld; f++)
            for (int e = 0; e < (t->flds[f].dim ? t->flds[f].dim : 1); e++) {
                char col[ORA_COLNAME + 1];
                if ((r = sql_colname(t->flds[f], e, col)) < 0)
                    return r;
                s << (n++ ? ", " : "") << col;
            }
        s << ") "
          << " VALUES (";
        col_item **binds =
            static_cast<col_item **>(kvg_malloc(t->pool, sizeof(col_item *) * size_t(t->nitems + 2)));
        if (!binds)
            return -errlast();
        int nb = s.rc < 0 ? s.rc : sql_hooks.collist(&s.v, binds, 0, h, false);
        s << ")";
        // The cursor is opened only when the text and its binds are good. A positive result of
        // prepare ends the call too, since wprep may be set only after a clean 0.
        if (nb < 0 || s.rc < 0 || (r = cur_ops.open(h, CK_WRITE, 0)) < 0 ||
            (r = cur_ops.prepare(h, CK_WRITE, s.c(), s.len(), binds)) != 0) {
            // The earliest failure wins. r is looked at last because it holds the result of open
            // or prepare only if the first two tests passed.
            r = nb < 0 ? nb : s.rc < 0 ? s.rc : r;
            kvg_memfree(t->pool, binds);
            cur_ops.close(h, CK_WRITE, 1);
            return r;
        }
        // The array serves the preparation alone: the executions pass nullptr, so it can go before
        // the first of them.
        kvg_memfree(t->pool, binds);
        g->wprep = true;
    }
    r = cur_ops.exec(h, CK_WRITE, nullptr);
    if (r != 0) {
        // A duplicate, a lock or an error: the next insert prepares anew.
        cur_ops.close(h, CK_WRITE, 1);
        g->wprep = false;
    }
    return r;
}

namespace {

// The delete statement of the table: all rows, or the row whose identifier
// is bound.
int delstmt(ora_tab *t, sqg_tab *g, sqtext &s, col_item **binds, int *nb, bool byrowid)
{
    // Holds to the end of the function, so the table name and the row condition are both written
    // with the alias set aside.
    noalias na(t);
    int r;
    s << "DELETE FROM ";
    // Each hook is called only while s.rc is good, so the first error of the text is the one
    // returned at the end.
    if (s.rc >= 0 && (r = sql_hooks.linkbefore(&s.v, t->link)) < 0)
        return r;
    s << t->name;
    if (s.rc >= 0 && t->link > 0 && (r = sql_hooks.linkafter(&s.v, t->link)) < 0)
        return r;
    if (byrowid && s.rc >= 0 && (r = sql_hooks.rowidcond(&s.v, binds, nb, t->handle, &g->bitem[0], 0)) < 0)
        return r;
    return s.rc;
}

} // namespace

int drv_delete(int h, int current, int32_t *count)
{
    ora_tab *t = sqg_tab_of(h, "drv_delete");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    *count = 0;
    col_item *binds[SQG_FLTBINDS + 2] = {};
    int nb = 0, r;
    varstr_clear(&g->area);
    // One statement does the whole work here. A nonzero current takes this road even when filters
    // are set, and the row identifier alone then picks the row.
    if (current || sqg_fltnone(h)) {
        sqtext s;
        if ((r = delstmt(t, g, s, binds, &nb, current != 0)) < 0)
            return r;
        cur_ops.close(h, CK_DELETE, 1);
        if ((r = cur_ops.open(h, CK_DELETE, 0)) < 0)
            return r;
        if ((r = cur_ops.prepare(h, CK_DELETE, s.c(), s.len(), binds)) == 0)
            r = cur_ops.exec(h, CK_DELETE, nullptr);
        // The row count is asked for only after a clean execution; a positive result such as
        // ORA_BUSY goes back to the caller with count still 0.
        if (r == 0) {
            int n = cur_ops.rowcount(h, CK_DELETE);
            if (n < 0)
                r = n;
            else
                *count = n;
        }
        cur_ops.close(h, CK_DELETE, 1);
        return r;
    }
    // Row by row: select for update, test each row, delete it by its row
    // identifier.  The filters' process calls are prepared first.
    if ((r = fsrprcrun(&g->fa, 0)) < 0)
        return r;
    // The first row's result waits in r while the delete is prepared; the loop below starts from
    // it.
    r = rowsel(h, g, binds, true);
    col_item *dbinds[4] = {};
    int dn = 0, n = 0;
    sqtext del;
    // The delete is prepared once and then executed for each row that passes the test, so it has
    // its own cursor beside the read cursor.
    int d = delstmt(t, g, del, dbinds, &dn, true);
    cur_ops.close(h, CK_DELETE, 1);
    if (d >= 0)
        d = cur_ops.open(h, CK_DELETE, 0);
    if (d >= 0)
        d = cur_ops.prepare(h, CK_DELETE, del.c(), del.len(), dbinds);
    // A failure to prepare replaces the first row's result, which keeps the loop from starting but
    // still lets the closing steps run.
    if (d != 0)
        r = d;
    // RS_NOTEQ counts as a row read like 0. Another result ends the loop, and a positive one other
    // than ORA_BUSY is taken below as the normal end.
    for (; r == 0 || r == RS_NOTEQ; r = cur_ops.fetch(h, nullptr, CK_READ)) {
        int pass = sqg_flttest(h, 0);
        if (pass < 0) {
            r = pass;
            break;
        }
        if (!pass)
            continue;
        int e = cur_ops.exec(h, CK_DELETE, nullptr);
        if (e < 0 || e == ORA_BUSY) {
            r = e;
            break;
        }
        // A positive result other than ORA_BUSY does not stop the loop, but the row is not counted
        // as deleted.
        if (e == 0)
            n++;
    }
    g->st0 = -1;
    cur_ops.close(h, CK_READ, 1);
    cur_ops.close(h, CK_DELETE, 1);
    // After an error or ORA_BUSY count stays 0, whatever number of rows was already deleted in the
    // loop.
    if (r < 0 || r == ORA_BUSY)
        return r;
    *count = n;
    return 0;
}

int sqg_filtmode(int h, const char *who, int *mode)
{
    sqg_tab *g = sqg_get(h);
    if (!g)
        return seterr(E_BADARG, who);
    uint8_t lo[FSR_IMGBUF], hi[FSR_IMGBUF];
    *mode = -1;
    int r = fsrkeychs(&g->fa, lo, hi, mode);
    if (r < 0)
        return r;
    // Modes 0 to 3 are refused with an error; -1, the value set before the call, and modes from 4
    // up pass to the caller.
    if (*mode >= 0 && *mode <= 3)
        return seterr(E_NOTSUP, "First/LastPrev/Next");
    return 0;
}

int drv_delfilt(int h, int32_t *count)
{
    *count = 0;
    // A named key compared in mode 4 is the current record, deleted by its
    // row identifier.
    int mode, r;
    if ((r = sqg_filtmode(h, "drv_delete", &mode)) < 0)
        return r;
    return drv_delete(h, mode == 4, count);
}

namespace {

// Whether an assignment gives a column of declared fraction digits a value
// other than a whole constant: the database would store it without
// rounding it to them, so such an update goes row by row, where the value
// is rounded as it is stored.
bool computes_decimal(int h, prg_obj *p, int first)
{
    int steps = 0;
    // The assignments form a chain through w[5], ended by 0 or an invalid node. The step count
    // stops a chain that loops back on itself after as many steps as the program has nodes.
    for (int n = first; n != 0 && fsrnodeok(p, n) && ++steps <= p->t_exp.count; n = prg_exp(p, n)->w[5]) {
        const prg_node &as = *prg_exp(p, n);
        if (!fsrnodeok(p, as.w[2]))
            return false;
        col_item *it = nullptr;
        // A cell that cannot be resolved is no error here: the error is cleared and the answer is
        // no, ending the whole scan.
        if (sqlCelPtr(h, prg_exp(p, as.w[2])->w[3], &it) < 0) {
            clrerr();
            return false;
        }
        if (!it->scale1)
            continue;
        // Only a whole constant needs no rounding.
        int v = as.w[3];
        bool whole = fsrnodeok(p, v) && prg_exp(p, v)->w[0] == N_LDINT;
        // A nonzero low byte of w[1] counts as computed even with a whole constant on the right.
        // With a low byte of 0 and an N_LDINT value the scan goes on to the next assignment.
        if ((as.w[1] & 0xFF) != 0 || !whole)
            return true;
    }
    return false;
}

} // namespace

int drv_rewrsel(int h, prg_obj *p, int first, int32_t *count)
{
    ora_tab *t = sqg_tab_of(h, "drv_rewrsel");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    *count = 0;
    if (!p)
        return seterr(E_BADARG, "drv_rewrsel");
    col_item *binds[SQG_FLTBINDS + 2] = {};
    int r;
    varstr_clear(&g->area);
    // A single UPDATE is tried only when no filter is set and no assignment needs rounding;
    // otherwise the rows are read, tested and rewritten one at a time.
    if (sqg_fltnone(h) && !computes_decimal(h, p, first)) {
        sqtext s;
        sqg_bindctx bc{binds, 0, SQG_FLTBINDS, 0};
        int where = 0, a = 0, f = 0;
        {
            noalias na(t);
            s << "UPDATE " << t->name << " SET ";
            // The result steers the road: negative is an error, 0 means the list is written, and a
            // positive value means the dialect cannot express it and the rows are taken singly.
            a = s.rc < 0 ? s.rc : sqlColAssigList(&s.v, h, p, first, &bc);
            if (a == 0)
                f = sqg_fltwhere(&s.v, h, &bc, &where, 0);
        }
        if (a < 0 || f < 0)
            return a < 0 ? a : f;
        if (s.rc < 0)
            return s.rc;
        if (a == 0) {
            if ((r = sql_hooks.store(binds, bc.nb)) < 0)
                return r;
            // The top bit is masked off when the count is handed over, so it cannot turn negative:
            // 0x80000001 would be given as 1.
            uint32_t rows = 0;
            r = cur_ops.execnow(s.c(), s.len(), binds, &rows);
            if (r != 0)
                return r;
            *count = int32_t(rows & 0x7FFFFFFF);
            return 0;
        }
        // An assignment the dialect cannot write: row by row.
        clrerr();
        // Emptied a second time so that the selection of rowsel starts from the same state as the
        // abandoned UPDATE did.
        varstr_clear(&g->area);
    }
    if ((r = fsrprcrun(&g->fa, 0)) < 0)
        return r;
    int n = 0;
    for (r = rowsel(h, g, binds, true); r == 0 || r == RS_NOTEQ; r = cur_ops.fetch(h, nullptr, CK_READ)) {
        int pass = sqg_flttest(h, 0);
        if (pass < 0) {
            r = pass;
            break;
        }
        if (!pass)
            continue;
        int e;
        // The order matters: the row identifier is taken from the row just read, then the
        // assignments are run, and only then is the row written back.
        if ((e = sql_hooks.rowidtxt(t)) < 0 || (e = fsrexe(h, p, first)) < 0) {
            r = e;
            break;
        }
        e = sql_hooks.rewrite(h);
        // Unlike in the delete, a duplicate also stops the loop, and it is returned to the caller
        // as ORA_DUP with count left at 0.
        if (e < 0 || e == ORA_BUSY || e == ORA_DUP) {
            r = e;
            break;
        }
        if (e == 0)
            n++;
    }
    g->st0 = -1;
    cur_ops.close(h, CK_READ, 1);
    if (r < 0 || r == ORA_BUSY || r == ORA_DUP)
        return r;
    *count = n;
    return 0;
}

int drv_countw(int h, int32_t *count, int link)
{
    ora_tab *t = sqg_tab_of(h, "drv_countw");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    *count = 0;
    sqtext s;
    col_item *binds[SQG_FLTBINDS + 2] = {};
    sqg_bindctx bc{binds, 0, SQG_FLTBINDS, 0};
    int where = 0, r;
    varstr_clear(&g->area);
    // Link 0 is the table alone. Links 1 to 8 are accepted only if they name at least one joined
    // table.
    if (link < 0 || link > 8 || (link && !g->lnk[link].n))
        return seterr(E_BADARG, "drv_countw");
    // The joined tables are put into the read context first, because the selection and each fetch
    // of a linked count go through that context.
    if (link) {
        t->ctx.nlinked = g->lnk[link].n;
        for (int k = 0; k < t->ctx.nlinked; k++)
            t->ctx.linked[k] = g->lnk[link].tab[k];
    }
    if (sqg_fltnone(h)) {
        s << "Select count(*) From ";
        if (s.rc >= 0 && (r = sql_hooks.tablist(&s.v, h, 0, link)) < 0)
            return r;
        if (s.rc >= 0 && link && (r = sql_joinwhere(&s.v, h, link, &bc, &where)) < 0)
            return r;
        if (s.rc >= 0 && (r = sqg_fltwhere(&s.v, h, &bc, &where, link)) < 0)
            return r;
        if (s.rc < 0)
            return s.rc;
        if ((r = sql_hooks.store(binds, bc.nb)) < 0)
            return r;
        r = cur_ops.intquery(s.c(), s.len(), binds, count);
        // A positive result other than ORA_BUSY is turned into success; count then keeps its 0
        // unless the query wrote a number.
        if (r > 0 && r != ORA_BUSY)
            r = 0;
        return r;
    }
    // Row by row: the rows the database sends are tested here.
    int n = 0;
    int32_t joined[8] = {};
    // The copy relies on a link naming no more tables than the eight places of joined.
    for (int k = 0; link && k < g->lnk[link].n; k++)
        joined[k] = g->lnk[link].tab[k];
    fsrlnkset(&g->fa, link ? joined : nullptr);
    if ((r = fsrprcrun(&g->fa, link)) < 0)
        return r;
    ora_rdctx *ctx = link ? &t->ctx : nullptr;
    // The rows are only counted, so they are selected without a lock.
    for (r = rowsel(h, g, binds, false, link); r == 0 || r == RS_NOTEQ; r = cur_ops.fetch(h, ctx, CK_READ)) {
        int pass = sqg_flttest(h, link);
        if (pass < 0) {
            r = pass;
            break;
        }
        n += pass;
    }
    g->st0 = -1;
    cur_ops.close(h, CK_READ, 1);
    if (r < 0 || r == ORA_BUSY)
        return r;
    *count = n;
    return 0;
}

int drv_dupkey(int h, const sqg_dupkey *keys, int n)
{
    ora_tab *t = sqg_tab_of(h, "drv_dupkey");
    if (!t)
        return -errlast();
    sqg_tab *g = static_cast<sqg_tab *>(t->gen);
    int r;
    if ((r = cur_ops.close(h, CK_READ, 1)) < 0)
        return r;
    g->st0 = -1;
    for (int k = 0; k < n; k++) {
        const sqg_dupkey &d = keys[k];
        char kn[32];
        // At most 31 characters are copied, which with the closing zero fill the 32 bytes of kn. A
        // key without a name gives an empty text in the errors.
        ora_fmt(kn, sizeof kn, "%.31s", d.name ? d.name : "");
        sqtext list;
        for (int p = 0; p < d.nparts && p < SQG_NPART; p++) {
            int fi = -1, e = 0;
            for (int f = 0; f < t->nfld; f++) {
                const ora_fld &fd = t->flds[f];
                uint32_t es = uint32_t(typsize(fd.kind, fd.lenp));
                // A key part is given as byte offset and length and must be exactly one element.
                // For elements of 4 bytes, offset 10 and dimension 3, a part at 18 of length 4
                // gives element 2; one at 16 or of length 2 is refused with SQG_E_KEY.
                if (es && d.off[p] >= fd.off && d.off[p] < fd.off + es * fd.dim) {
                    if ((d.off[p] - fd.off) % es == 0 && d.len[p] == es) {
                        fi = f;
                        e = int((d.off[p] - fd.off) / es);
                    }
                    break;
                }
            }
            if (fi < 0)
                return seterr(SQG_E_KEY, kn);
            char col[ORA_COLNAME + 1];
            if ((r = sql_colname(t->flds[fi], e, col)) < 0)
                return r;
            list << (p ? "," : "") << " " << col;
        }
        // The count leads the select list so that the statement is read as
        // one number whatever the kinds of the key's columns.
        sqtext s;
        // For parts A and B of table T this reads "Select Count(*), A, B From T Group by  A, B
        // Having Count(*) > 1", so it yields a row only for values held more than once.
        s << "Select Count(*)," << list.c() << " From " << t->name << " Group by " << list.c()
          << " Having Count(*) > 1";
        if (list.rc < 0 || s.rc < 0)
            return list.rc < 0 ? list.rc : s.rc;
        int32_t dups = 0;
        r = cur_ops.intquery(s.c(), s.len(), nullptr, &dups);
        if (r < 0 || r == ORA_BUSY)
            return r;
        // Result 0 means a row came back, hence a duplicate, and the check ends at this key. Other
        // positive results mean no such group, and the next key is tried.
        if (r == 0)
            return seterr(SQG_E_DUP, kn);
    }
    return 0;
}

// ---------------------------------------------------------------- row copies

namespace {

struct byname {
    // Only this pointer is moved by the sort, so the field tables themselves keep their order.
    const ora_fld *f;
};

int cmpname(const void *a, const void *b)
{
    // Names are the same when their first 12 characters agree. The matching in drv_inssel uses the
    // same length and depends on this order.
    return std::strncmp(static_cast<const byname *>(a)->f->name, static_cast<const byname *>(b)->f->name, 12);
}

bool textkind(val_kind k) { return k == K_STR8Z || k == K_WSTR; }

// A bind mark with one blank before it.
int mark(var_str *sql, int n)
{
    // The blank left by the separator is dropped, as the mark brings its own.
    if (sql->length && sql->text[sql->length - 1] == ' ')
        sql->text[--sql->length] = 0;
    return sql_hooks.bindmark(sql, n);
}

} // namespace

int drv_inssel(int src, int dst, int32_t *count)
{
    *count = 0;
    ora_tab *s = sqg_tab_of(src, "drv_inssel");
    ora_tab *d = s ? sqg_tab_of(dst, "drv_inssel") : nullptr;
    if (!s || !d)
        return -errlast();
    // Both descriptions in name order, for this statement only: the tables
    // keep theirs whatever happens.
    auto *sf =
        static_cast<byname *>(kvg_malloc(kvg_defpool(), sizeof(byname) * size_t(s->nfld + d->nfld + 1)));
    if (!sf)
        return -errlast();
    // Both lists lie in one allocation, the destination's behind the source's, so freeing sf frees
    // both.
    byname *df = sf + s->nfld;
    for (int k = 0; k < s->nfld; k++)
        sf[k].f = &s->flds[k];
    for (int k = 0; k < d->nfld; k++)
        df[k].f = &d->flds[k];
    std::qsort(sf, size_t(s->nfld), sizeof *sf, cmpname);
    std::qsort(df, size_t(d->nfld), sizeof *df, cmpname);
    sqtext q, list;
    col_item **binds =
        static_cast<col_item **>(kvg_malloc(kvg_defpool(), sizeof(col_item *) * size_t(d->nitems + 2)));
    // Without the array r is negative, so the loop and the execution are skipped and the function
    // still reaches its common end, where the memory is freed.
    int nb = 0, r = binds ? 0 : -errlast();
    q << "Insert into " << d->name << " (";
    int si = 0, ncol = 0;
    for (int k = 0; k < d->nfld && r >= 0; k++) {
        const ora_fld &f = *df[k].f;
        // Both lists are sorted, so si only moves forward. With source fields A, B, C and
        // destination fields A, C, the step to C passes over A and B.
        while (si < s->nfld && std::strncmp(sf[si].f->name, f.name, 12) < 0)
            si++;
        const ora_fld *from =
            si < s->nfld && std::strncmp(sf[si].f->name, f.name, 12) == 0 ? sf[si].f : nullptr;
        // Fields of the same name must be of the same kind; nothing is converted, and a mismatch
        // ends the copy before anything is sent.
        if (from && from->kind != f.kind) {
            r = seterr(E_BADARG, "type");
            break;
        }
        int es = typsize(f.kind, f.lenp);
        for (int e = 0; e < (f.dim ? f.dim : 1) && r >= 0; e++) {
            char col[ORA_COLNAME + 1], scol[ORA_COLNAME + 1];
            if ((r = sql_colname(f, e, col)) < 0)
                break;
            q << (ncol ? ", " : "") << col;
            if (ncol++)
                list << ", ";
            // Elements beyond the source's dimension are treated as missing: with 2 in the source
            // and 3 in the destination, the third gets the empty value.
            if (from && e < (from->dim ? from->dim : 1)) {
                if ((r = sql_colname(*from, e, scol)) < 0)
                    break;
                // Text is cut to a shorter destination: from length 30 to 20 the list gets substr
                // of the column from 1 for 20. Other kinds and text that fits are taken as they
                // are.
                if (!textkind(f.kind) || f.lenp >= from->lenp)
                    list << scol;
                else
                    list << ora_s().substr << "( " << scol << ", 1, " << long(f.lenp) << " )";
                continue;
            }
            // No source column: the field's empty value.
            std::memset(d->rec + f.off + size_t(e) * size_t(es), 0, size_t(es));
            // The element has just been zeroed in the destination's own record buffer, so whatever
            // that buffer held there is lost to the caller.
            if (list.rc >= 0 && (r = mark(&list.v, nb)) < 0)
                break;
            // The mark was written with the number nb before it is raised, so marks and array
            // places agree. The two spare places of the array leave room for the closing null.
            binds[nb++] = &d->items[f.first + e];
            binds[nb] = nullptr;
        }
    }
    // Both lists were built in the same pass, so the nth selected value belongs to the nth column
    // named.
    q << ") "
      << " Select " << list.c() << " From " << s->name;
    if (r >= 0 && (q.rc < 0 || list.rc < 0))
        r = q.rc < 0 ? q.rc : list.rc;
    if (r >= 0 && (r = sql_hooks.store(binds, nb)) >= 0) {
        uint32_t rows = 0;
        // With no empty values to bind, nullptr is passed, since the array has not even its
        // closing null then.
        r = cur_ops.execnow(q.c(), q.len(), nb ? binds : nullptr, &rows);
        if (r == 0)
            *count = int32_t(rows & 0x7FFFFFFF);
    }
    if (binds)
        kvg_memfree(kvg_defpool(), binds);
    kvg_memfree(kvg_defpool(), sf);
    return r;
}
