// Filters: the evaluator's area of each table, and the translation of
// filter expressions into where clauses.  The SQL only narrows what the
// database sends: every row is tested again by the evaluator, so a node
// that cannot be written is simply left out.
#include <cstring>
#include <utility>

#include "lang/bifarg.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "servers/oracle/sqlint.h"

namespace {

// Translates expression trees into where-clause text and constants into binds, and manages the
// filter slots of a table. ana_wher enters the recursion, in which node wraps write: 0 means
// written, a positive node number means it cannot be written and node has undone it, and a
// negative value is an error that ends the work. sqg_fltwhere drops the conditions that cannot be
// written, while sqlColAssigList and sql_joinwhere hand them back as a failure. Value slots and
// bind numbers are counted in the sqg_bindctx, which therefore has to be carried through a whole
// statement.
int opwrite(int code, const char **text)
{
    switch (code) {
    case EV_ADD: *text = " + "; return 1;
    case EV_SUB: *text = " - "; return 1;
    case EV_MUL: *text = " * "; return 1;
    case EV_DIV: *text = " / "; return 1;
    case EV_OR: *text = " Or "; return 1;
    case EV_GT: *text = " > "; return 1;
    case EV_GE: *text = " >= "; return 1;
    case EV_LT: *text = " < "; return 1;
    case EV_LE: *text = " <= "; return 1;
    case EV_EQ: *text = " = "; return 1;
    case EV_NE: *text = " != "; return 1;
    default: return 0;
    }
}

int bindvalue(var_str *sql, sqg_bindctx *bc, sqg_tab *g, int kind, int len);

int fullbinds(const sqg_bindctx *bc)
{
    char b[8];
    ora_fmt(b, sizeof b, "%d", bc->cap);
    return seterr(SQG_E_BINDS, b);
}

// A constant as a bind value: integers, decimals and dates by their kind,
// strings as 8-bit text of at most 255 characters.
int bindconst(prg_obj *p, var_str *sql, sqg_bindctx *bc, sqg_tab *g, int n)
{
    // Checked before the value is placed, since bindvalue does not test for room. The bind list
    // needs cap + 1 pointers, the last for the closing null.
    if (bc->nb >= bc->cap || bc->nitems >= SQG_FLTBINDS)
        return fullbinds(bc);
    bif_tmp v;
    int r = calcul(&v, p, n);
    if (r < 0)
        return r;
    int kind, len;
    switch (v->kind) {
    case K_INT:
        kind = K_INT;
        len = 4;
        break;
    case K_DEC:
        kind = K_DEC;
        len = 0;
        break;
    case K_DATE:
        kind = K_DATE;
        len = 4;
        break;
    case K_STR:
        if (v->text && wvarstr_len(v->text) >= 256)
            return seterr(E_KIND, "ana_wher");
        kind = K_STR8;
        len = 255;
        break;
    default: return seterr(E_KIND, "ana_wher");
    }
    uint8_t *data = g->fval + size_t(bc->nitems) * SQG_VALSIZE;
    // Slots are used again after a rollback or by a later statement, so bytes of an earlier value
    // are cleared before the new one is stored.
    std::memset(data, 0, SQG_VALSIZE);
    if ((r = st_val(data, kind, len, &v, 0)) < 0)
        return r;
    return bindvalue(sql, bc, g, kind, len);
}

// Binds the value placed in the next filter item's slot.
int bindvalue(var_str *sql, sqg_bindctx *bc, sqg_tab *g, int kind, int len)
{
    // The value and its item share the index nitems, so the caller must have filled this very
    // slot.
    uint8_t *data = g->fval + size_t(bc->nitems) * SQG_VALSIZE;
    int r;
    col_item *it = &g->fitem[bc->nitems];
    if ((r = sql_hooks.bindslot(it, &g->area, kind, len)) < 0)
        return r;
    it->data = data;
    // One blank before the mark, after an operator text as anywhere.
    if (sql->length && sql->text[sql->length - 1] == ' ')
        sql->text[--sql->length] = 0;
    // The mark brings its own blank: after " = " loses its last one, " :1" is added and the text
    // reads " = :1".
    if ((r = sql_hooks.bindmark(sql, bc->nb)) < 0)
        return r;
    // The two counters differ when the statement has binds from elsewhere: nitems numbers the
    // filter slots of this table, nb the marks of the whole statement.
    bc->nitems++;
    bc->binds[bc->nb++] = it;
    bc->binds[bc->nb] = nullptr;
    return 0;
}

int write(prg_obj *p, var_str *sql, sqg_bindctx *bc, int h, int n, int link, int depth);
int node(prg_obj *p, var_str *sql, sqg_bindctx *bc, int h, int n, int link, int depth);

bool isconst(prg_obj *p, int n, int code) { return fsrnodeok(p, n) && prg_exp(p, n)->w[0] == code; }

// The values a comparison "v op c" admits among {0} and {1..}: bit 1 for
// 0, bit 2 for 1, bit 4 for some value above 1.
int admits(int op, int32_t c)
{
    auto test = [&](int32_t v) {
        switch (op) {
        case EV_GT: return v > c;
        case EV_GE: return v >= c;
        case EV_LT: return v < c;
        case EV_LE: return v <= c;
        case EV_EQ: return v == c;
        default: return v != c;
        }
    };
    // For "> 0" value 0 fails, 1 passes and larger ones pass, giving 2 + 4 = 6. For "= 0" the
    // result is 1.
    int m = (test(0) ? 1 : 0) | (test(1) ? 2 : 0);
    bool above;
    switch (op) {
    case EV_EQ: above = c >= 2; break;
    // The smallest value above 1 is 2, so "less than c" admits one from c = 3 on, while "at most
    // c" does from c = 2.
    case EV_LT: above = c > 2; break;
    case EV_LE: above = c >= 2; break;
    default: above = true; break; // >, >=, <>: some large value passes
    }
    return m | (above ? 4 : 0);
}

// A comparison of a pat or find call with a number: the LIKE and IN forms.
// *shape false when the node is not of this shape; else 0 written, n when
// it cannot be written, or an error.
int patfind(prg_obj *p, var_str *sql, sqg_bindctx *bc, int h, int n, int link, int depth, bool *shape)
{
    *shape = true;
    prg_node *x = prg_exp(p, n);
    int op = x->w[0], call = x->w[3], num = x->w[4];
    auto iscall = [&](int k) {
        return fsrnodeok(p, k) && (prg_exp(p, k)->w[0] == F_PAT || prg_exp(p, k)->w[0] == F_FIND);
    };
    if (!iscall(call)) {
        if (!iscall(num)) {
            *shape = false;
            return 0;
        }
        // With the number on the left the sides are exchanged and the operator is turned round, so
        // 0 < find(...) is handled as find(...) > 0.
        std::swap(call, num);
        op = cmpmirror(op);
    }
    if (!isconst(p, num, N_LDINT) && !isconst(p, num, N_LDDCB))
        return n;
    bif_tmp cv;
    int r = calcul(&cv, p, num);
    if (r < 0)
        return r;
    int32_t c = 0;
    if ((r = exintg(&cv, &c)) < 0)
        return r;
    prg_node *cn = prg_exp(p, call);
    bool pat = cn->w[0] == F_PAT;
    // The comparison is reduced to what it says about a match. If it admits both a match and no
    // match, or neither, there is no LIKE or IN form for it.
    int m = admits(op, c);
    bool positive, negative;
    if (pat) {
        // For pat just 0 and 1 count, so bit 4 is masked out. "= 1" gives 2 and is positive; "<>
        // 1" gives 1 in the low bits and is negative; ">= 0" gives 3 and is neither.
        positive = (m & 3) == 2;
        negative = (m & 3) == 1;
    } else {
        // For find a result above 1 is a match too. "= 2" gives 4 and is written as IN, which
        // admits more rows than the expression; the evaluator's test sorts out the rest.
        positive = !(m & 1) && (m & 6);
        negative = (m & 1) && !(m & 6);
    }
    if (!positive && !negative)
        return n;
    int a0 = bif_arg(p, cn, 0);
    if (a0 <= 0)
        return n;
    sqg_tab *g = sqg_get(h);
    // Text and binds may be added from here on before the call turns out not to be writable.
    // Returning n is still correct, because node puts both back.
    if ((r = varstr_cat(sql, "(")) < 0)
        return r;
    if ((r = node(p, sql, bc, h, a0, link, depth + 1)) != 0)
        return r > 0 ? n : r;
    if (!pat) {
        if ((r = varstr_cat(sql, positive ? " IN " : " NOT IN ")) < 0 || (r = varstr_cat(sql, " (")) < 0)
            return r;
        for (int k = 1;; k++) {
            int a = bif_arg(p, cn, k);
            if (a <= 0) {
                // A call without values would leave an empty list, which is not valid SQL.
                if (k == 1)
                    return n;
                break;
            }
            if (k > 1 && (r = varstr_cat(sql, ", ")) < 0)
                return r;
            if ((r = node(p, sql, bc, h, a, link, depth + 1)) != 0)
                return r > 0 ? n : r;
        }
        return varstr_cat(sql, ") )");
    }
    // The pattern: a string constant without the marks LIKE cannot say.
    int a1 = bif_arg(p, cn, 1);
    // The wildcards have to be translated here, so the pattern must be known now and cannot be a
    // field or an expression.
    if (!isconst(p, a1, N_LDSTU) && !isconst(p, a1, N_LDSTR))
        return n;
    bif_tmp pv;
    if ((r = calcul(&pv, p, a1)) < 0)
        return r;
    if (pv->kind != K_STR || !pv->text)
        return n;
    const char16_t *t = pv->text->text;
    int len = wvarstr_len(pv->text);
    char pattern[SQG_VALSIZE];
    int k = 0;
    bool escape = false;
    for (int i = 0; i < len; i++) {
        char16_t ch = t[i];
        if (ch == u'#' || ch == u'!')
            return n;
        // An escaped character takes two bytes. A text of 64 characters that all need escaping
        // ends at exactly 128 bytes and still passes; one more is refused.
        if (k + 2 >= 129)
            return n;
        if (ch == u'%' || ch == u'_') {
            pattern[k++] = '\\';
            pattern[k++] = char(ch);
            escape = true;
        } else {
            // "*" becomes "%" and "?" becomes "_", while a literal "%" or "_" was escaped above.
            // The pattern "A*_?" is sent as "A%\__".
            pattern[k++] = ch == u'*' ? '%' : ch == u'?' ? '_' : char(ch & 0xFF);
        }
    }
    pattern[k] = 0;
    if (k > 64 + 64 || len > 64)
        return n;
    if ((r = varstr_cat(sql, positive ? " LIKE " : " NOT LIKE ")) < 0)
        return r;
    // The pattern goes into its slot directly, not through bindconst, so the room is tested here
    // as well.
    if (bc->nb >= bc->cap || bc->nitems >= SQG_FLTBINDS)
        return fullbinds(bc);
    uint8_t *data = g->fval + size_t(bc->nitems) * SQG_VALSIZE;
    std::memset(data, 0, SQG_VALSIZE);
    // The ending zero is not copied; the cleared slot supplies it.
    std::memcpy(data, pattern, size_t(k));
    if ((r = bindvalue(sql, bc, g, K_STR8, 255)) < 0)
        return r;
    // The backslash has a special meaning in LIKE only when this clause names it, so the clause
    // goes with patterns that hold an escape.
    if (escape && (r = varstr_cat(sql, " ESCAPE '\\'")) < 0)
        return r;
    return varstr_cat(sql, ")");
}

// Writes node n; on "not writable" the text and the counters are put back.
int node(prg_obj *p, var_str *sql, sqg_bindctx *bc, int h, int n, int link, int depth)
{
    uint16_t len = sql->length;
    // Text length and counters are saved together: a mark taken out of the text must free its
    // number, or the next bind would be numbered one too high. After an error nothing is put back,
    // as the callers give the statement up.
    sqg_bindctx keep = *bc;
    int r = write(p, sql, bc, h, n, link, depth);
    if (r > 0) {
        sql->length = len;
        if (sql->text)
            sql->text[len] = 0;
        *bc = keep;
    }
    return r;
}

int write(prg_obj *p, var_str *sql, sqg_bindctx *bc, int h, int n, int link, int depth)
{
    if (n == 0 || !fsrnodeok(p, n))
        return seterr(E_BADARG, "ana_wher");
    // Deep nesting counts as not writable, which bounds the recursion without failing the request.
    if (depth > 200)
        return n;
    prg_node *x = prg_exp(p, n);
    int code = x->w[0], r;
    const char *op;
    sqg_tab *g = sqg_get(h);
    if (!g)
        return seterr(E_BADARG, "ana_wher");
    switch (code) {
    case EV_NEG:
        if ((r = varstr_cat(sql, " - (")) < 0)
            return r;
        if ((r = node(p, sql, bc, h, x->w[3], link, depth + 1)) != 0)
            return r > 0 ? n : r;
        return varstr_cat(sql, ")");
    case EV_AND: {
        // Each side alone is a looser condition: keep what can be written.
        uint16_t at = sql->length;
        if ((r = varstr_cat(sql, "(")) < 0)
            return r;
        // The results are tested apart because one side may be missing. The " And " is written
        // only after a left side that succeeded.
        int a = node(p, sql, bc, h, x->w[3], link, depth + 1);
        if (a < 0)
            return a;
        if (a == 0 && (r = varstr_cat(sql, " And ")) < 0)
            return r;
        // mid lies just after the " And ", or just after the opening parenthesis when the left
        // side was dropped.
        uint16_t mid = sql->length;
        int b = node(p, sql, bc, h, x->w[4], link, depth + 1);
        if (b < 0)
            return b;
        if (a > 0 && b > 0)
            return n;
        if (b > 0) {
            // " And " has five characters. With "(X And " and no right side, going back to mid - 5
            // leaves "(X".
            sql->length = uint16_t(mid - 5);
            sql->text[sql->length] = 0;
        }
        if (a > 0 || b > 0) {
            // One side only: drop the parenthesis opened for the pair.
            std::memmove(sql->text + at, sql->text + at + 1, size_t(sql->length - at));
            sql->length--;
            return 0;
        }
        return varstr_cat(sql, ")");
    }
    case EV_POW:
    case EV_POW2:
    case EV_XOR:
        // No form in the dialect; an or-node holding one is not written either.
        return n;
    case N_FIELD: {
        // The table itself or, with a link, one of the tables it joins.
        int fh = x->w[2] & 0xFF;
        bool ok = fh == h;
        if (!ok && link > 0 && link <= 8)
            for (int k = 0; k < g->lnk[link].n; k++)
                ok = ok || g->lnk[link].tab[k] == fh;
        if (!ok)
            return seterr(E_BADARG, "CHAMFI");
        // The handle passed is the field's own, not h, so in a join the column gets the name or
        // alias of the table it belongs to.
        return sql_hooks.coltext(sql, fh, x->w[3], x->w[4]);
    }
    case N_LDINT:
    case N_LDDCB:
    case N_LDSTR:
    case N_LDDATE:
    case N_LDSTU: return bindconst(p, sql, bc, g, n);
    default: break;
    }
    if (code == F_ABS || code == F_LEN || code == F_TOUPPER || code == F_TOLOWER) {
        // Function codes index the session's name table directly, the one sql_inifuncs fills.
        const char *fn = ora_s().fnames[code];
        if (!fn[0])
            return n;
        int a = bif_arg(p, x, 0);
        if (a <= 0)
            return n;
        if ((r = varstr_cat(sql, fn)) < 0 || (r = varstr_cat(sql, "( ")) < 0)
            return r;
        if ((r = node(p, sql, bc, h, a, link, depth + 1)) != 0)
            return r > 0 ? n : r;
        return varstr_cat(sql, " )");
    }
    if (code >= EV_GT && code <= EV_NE) {
        bool shape = false;
        // This has to come before the general form: a pat or find call has no text of its own, so
        // as an ordinary operand it would make the comparison unwritable.
        r = patfind(p, sql, bc, h, n, link, depth, &shape);
        if (shape)
            return r;
    }
    if (!opwrite(code, &op))
        return n;
    // Each operation is put in its own parentheses, so the tree's grouping holds whatever the
    // precedence of the SQL operators.
    if ((r = varstr_cat(sql, "(")) < 0)
        return r;
    if ((r = node(p, sql, bc, h, x->w[3], link, depth + 1)) != 0)
        return r > 0 ? n : r;
    if ((r = varstr_cat(sql, op)) < 0)
        return r;
    // Unlike with And, one missing operand gives up the whole node. Half of an Or would shut out
    // rows that the other half admits, and the later test cannot bring them back.
    if ((r = node(p, sql, bc, h, x->w[4], link, depth + 1)) != 0)
        return r > 0 ? n : r;
    return varstr_cat(sql, ")");
}

} // namespace

fsr_area *sqg_area(int h)
{
    // Only the low byte of h is the table handle here; higher bits are ignored.
    sqg_tab *g = sqg_get(h & 0xFF);
    return g ? &g->fa : nullptr;
}

// After a positive result the text and the counters are as they were on entry, so the caller may
// go on with another node.
int ana_wher(prg_obj *p, var_str *sql, sqg_bindctx *bc, int h, int n, int link)
{
    return node(p, sql, bc, h, n, link, 0);
}

// Appends the table's conditions, joined by And, and returns the new *where. The text is gathered
// apart first, so " Where " appears only when at least one condition could be written and none
// stood before.
int sqg_fltwhere(var_str *sql, int h, sqg_bindctx *bc, int *where, int link)
{
    sqg_tab *g = sqg_get(h);
    if (!g)
        return seterr(E_BADARG, "sqg_fltwhere");
    sqtext all;
    // One condition of a slot: written, or left to the server's test.
    auto cond = [&](prg_obj *p, int n) -> int {
        // Each condition gets a text of its own, so one that is not written leaves no stray " And
        // ". The bind counters are shared, and the marks number on from one condition to the next.
        sqtext one;
        if (one.rc < 0)
            return one.rc;
        int r = ana_wher(p, &one.v, bc, h, n, link);
        if (r < 0)
            return r;
        if (r == 0 && one.len() != 0)
            all << (all.len() ? " And " : "") << one.c();
        return 0;
    };
    for (int k = 0; k < FSR_NFLT; k++) {
        const fsr_flt &f = g->fa.flt[k];
        // A slot with owner 0 applies to every link; another one counts only when its owner is the
        // link being read.
        if (!f.prog || (g->fa.fltown[k] != 0 && g->fa.fltown[k] != link))
            continue;
        // The single-field restrictions the analysis split off (field and
        // constant compared), then the rest of the condition.
        int steps = 0, r;
        for (int n = f.restr; n != 0; n = prg_exp(f.prog, n)->w[5]) {
            // The chain cannot be longer than the object's node table, so a higher step count
            // means it runs in a circle.
            if (!fsrnodeok(f.prog, n) || ++steps > f.prog->t_exp.count)
                return seterr(E_BADARG, "sqg_fltwhere");
            if ((r = cond(f.prog, n)) < 0)
                return r;
        }
        if (f.rest && (r = cond(f.prog, f.rest)) < 0)
            return r;
    }
    if (all.rc < 0)
        return all.rc;
    if (all.len()) {
        int r;
        if ((r = varstr_cat(sql, *where ? " And " : " Where ")) < 0 || (r = varstr_cat(sql, all.c())) < 0)
            return r;
        *where = 1;
    }
    return *where;
}

// Answers 1 when no slot holds a condition, and also when the handle has no record. Key
// comparisons count as conditions here, although sqg_fltwhere does not write them from keycmp.
int sqg_fltnone(int h)
{
    sqg_tab *g = sqg_get(h);
    if (!g)
        return 1;
    for (const fsr_flt &f : g->fa.flt)
        if (f.prog && (f.rest || f.restr || f.keycmp))
            return 0;
    return 1;
}

int sqg_flttest(int h, int link)
{
    sqg_tab *g = sqg_get(h);
    if (!g)
        return seterr(E_BADARG, "sqg_flttest");
    return fsrflttst(&g->fa, link);
}

int drv_setfilt(int h, int owner, prg_obj *p, int where)
{
    sqg_tab *g = sqg_get(h);
    if (!g || !p)
        return seterr(E_BADARG, "drv_setfilt");
    // Node 0 stands for no condition: the call succeeds without taking a slot.
    if (where == 0)
        return 0;
    return fsrfltadd(&g->fa, p, where, owner);
}

int drv_dropfilt(int h, int slot)
{
    sqg_tab *g = sqg_get(h);
    if (!g)
        return seterr(E_BADARG, "drv_dropfilt");
    return fsrfltdel(&g->fa, slot);
}

// Writes the assignments of an update, separated by commas. A positive result is the node that
// could not be written; an assignment cannot be left out as a filter can, so the caller must not
// run the statement then.
int sqlColAssigList(var_str *sql, int h, prg_obj *p, int first, sqg_bindctx *bc)
{
    int n = first, count = 0, r;
    while (n) {
        if (!fsrnodeok(p, n))
            return seterr(E_BADARG, "sqlColAssig");
        // The count bounds a chain that leads back to itself.
        if (++count > 4096)
            return seterr(E_BADARG, "sqlColAssig");
        prg_node as = *prg_exp(p, n);
        if (as.w[0] != I_ASSIGNMENT || !fsrnodeok(p, as.w[2]) || prg_exp(p, as.w[2])->w[0] != N_FIELD)
            return seterr(E_NOTSUP, "sqlColAssigList");
        prg_node f = *prg_exp(p, as.w[2]);
        if ((f.w[2] & 0xFF) != h)
            return seterr(E_BADARG, "CHAMFI");
        int op = as.w[1] & 0xFF;
        if (op != 0 && op != '*' && op != '+' && op != '-' && op != '/')
            return seterr(E_NOTSUP, "sqlColAssigList");
        if (n != first && (r = varstr_cat(sql, ",\n")) < 0)
            return r;
        if ((r = sql_hooks.coltext(sql, h, f.w[3], f.w[4])) < 0 || (r = varstr_cat(sql, " = ")) < 0)
            return r;
        if (op) {
            char o[3] = {char(op), '(', 0};
            // A compound assignment repeats the column and encloses the value: with "-" and the
            // value a - b the text is "col = col-(a - b)", where the parentheses keep the second
            // minus from changing its meaning.
            if ((r = sql_hooks.coltext(sql, h, f.w[3], f.w[4])) < 0 || (r = varstr_cat(sql, o)) < 0)
                return r;
        }
        // Link 0 restricts the value to fields of this table; a field of another one is an error.
        if ((r = ana_wher(p, sql, bc, h, as.w[3], 0)) != 0)
            return r > 0 ? r : r;
        if (op && (r = varstr_cat(sql, ")")) < 0)
            return r;
        n = as.w[5];
    }
    return 0;
}

int sql_joinwhere(var_str *sql, int h, int link, sqg_bindctx *bc, int *where)
{
    sqg_tab *g = sqg_get(h);
    if (!g || link < 1 || link > 8 || !g->lnk[link].n)
        return seterr(E_BADARG, "sql_joinwhere");
    const sqg_link &l = g->lnk[link];
    // The join works on its own counters over the same bind list and may add at most 32 binds,
    // within the caller's cap. With nb 10 and cap 100 its limit is 42; with nb 80 it stays 100.
    sqg_bindctx jc{bc->binds, bc->nb, bc->nb + 32 < bc->cap ? bc->nb + 32 : bc->cap, bc->nitems};
    int r;
    if (!*where && (r = varstr_cat(sql, " Where ")) < 0)
        return r;
    *where = 1;
    for (int k = 0; k < l.n; k++) {
        sqg_tab *jg = sqg_get(l.tab[k]);
        ora_tab *jt = ora_tab_get(l.tab[k]);
        // Keys are numbered from 1, and the number must exist in the joined table, not in the one
        // being read.
        if (!jg || !jt || l.key[k] < 1 || l.key[k] > jg->nkeys)
            return seterr(SQG_E_KEY, "sql_joinwhere");
        const sqg_key &key = jg->key[l.key[k]];
        if ((k && (r = varstr_cat(sql, " AND ")) < 0) || (r = varstr_cat(sql, "(")) < 0)
            return r;
        int e = l.node[k];
        // Key parts and the chained expressions advance together, and the shorter of the two ends
        // the loop. Two expressions against a key of three parts join on the first two.
        for (int i = 0; i < key.nparts && e; i++) {
            if (!fsrnodeok(l.obj, e))
                return seterr(E_BADARG, "sql_joinwhere");
            if (key.p[i].expr)
                return seterr(E_NOTSUP, "sql_joinwhere");
            const ora_fld &f = jt->flds[key.p[i].fld];
            // The key names a field and an element, while the column hook wants a byte offset: a
            // field at 40 with 4-byte elements gives 48 for element 2.
            uint32_t off = f.off + uint32_t(key.p[i].elem * typsize(f.kind, f.lenp));
            // Passing the field's full length yields the bare column, not a Substr. The outer join
            // mark "(+)" must directly follow the column of the joined table, whose missing rows
            // then come back as nulls.
            if ((i && (r = varstr_cat(sql, " AND ")) < 0) || (r = varstr_cat(sql, "(")) < 0 ||
                (r = sql_hooks.coltext(sql, l.tab[k], off, f.lenp)) < 0 ||
                (l.outer[k] && (r = varstr_cat(sql, "(+)")) < 0) || (r = varstr_cat(sql, " = ")) < 0)
                return r;
            int w = ana_wher(l.obj, sql, &jc, h, e, link);
            if (w < 0)
                return w;
            // Without one of its parts the join would pair the wrong rows, so a part that cannot
            // be written is an error here.
            if (w > 0) {
                if (jc.nb >= jc.cap)
                    return seterr(SQG_E_BINDS, "32");
                return seterr(E_NOTSUP, "sql_joinwhere");
            }
            if ((r = varstr_cat(sql, ")")) < 0)
                return r;
            e = prg_exp(l.obj, e)->w[5];
        }
        if ((r = varstr_cat(sql, ")")) < 0)
            return r;
    }
    // The counters are handed back only on success; after an error the caller's counts still
    // describe the binds it had before.
    bc->nb = jc.nb;
    bc->nitems = jc.nitems;
    return 0;
}
