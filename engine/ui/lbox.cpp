// Selection windows and list boxes (see lbox.h).
#include "engine/ui/lbox.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/chan.h"
#include "engine/core/call.h"
#include "engine/core/instab.h"
#include "engine/data/dbreq.h"
#include "engine/data/otab.h"
#include "engine/data/tabdesc.h"
#include "engine/data/tabkey.h"
#include "engine/data/where.h"
#include "engine/ui/cli.h"
#include "engine/ui/inp.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/str.h"
#include "runtime/val.h"
#include "runtime/wstr.h"

namespace {

// fill_lines packs each record's columns into a buffer of this size. Setlbox takes the larger of
// this and TAB_KEYMAX, since its buffer may hold either a key image or packed values.
constexpr int VALMAX = 1400; // bytes of a line's packed values
constexpr int SELNAME_MAX = 255;

// Node numbers start at 1 and 0 means the operand was left out, so the same test also ends the
// loops that follow a chain through w[5].
bool nodeok(prg_obj *p, int k) { return k > 0 && k <= p->t_exp.count; }

// Instruction handlers return this number to continue with the following instruction; a negative
// result in its place reports an error.
int next_of(prg_obj *p, int n) { return prg_ins(p, n)->w[2]; }

// A variable that cannot be read counts as 0 and its error is cleared, so callers cannot tell an
// absent variable from one that holds 0.
int32_t sysv_int(int number)
{
    val_rec v{};
    int32_t n = 0;
    if (vargetn(sysv_class(), kwcode(KW_SYSV, number), 0, &v) >= 0)
        exintg(&v, &n);
    else
        clrerr();
    cst_freetmp(&v);
    return n;
}

int sysv_set(int number, int32_t value)
{
    val_rec v{};
    cst_setint(&v, value);
    return varputn(sysv_class(), kwcode(KW_SYSV, number), 0, &v);
}

// The open table a class entry names; 0 names the first table of the
// table search list.  Error 7 with the abbreviation (or `who`).
int table_of(prg_obj *p, int clsent, const char *who)
{
    if (clsent == 0) {
        // Up to four entries of the search list are fetched but only the first is tried. When it
        // gives no open table the error names `who`, because there is no class name to report.
        int32_t path[4] = {};
        if (clspathget(CK_F, path, 4) > 0 && path[0] > 0) {
            int n = tab_byclass(path[0]);
            if (n > 0)
                return n;
        }
        return seterr(E_NOCLASS, who);
    }
    char name[256];
    int r = idnkind(p, clsent, name);
    if (r < 0)
        return r;
    // Only the first four characters of the class name count: "CUSTOMER" is looked up as "CUST",
    // and the error shows that shortened form.
    char abbr[5];
    std::snprintf(abbr, sizeof abbr, "%.4s", name);
    int n = tab_byabv(abbr);
    return n > 0 ? n : seterr(E_NOCLASS, abbr);
}

// Name of the class entry (a window), at most 5 characters.
int class_name(prg_obj *p, int clsent, char out[WIN_NAMELEN + 1])
{
    char name[256];
    int r = idnkind(p, clsent, name);
    if (r < 0)
        return r;
    strncpyz(out, name, WIN_NAMELEN + 1);
    return 0;
}

// Stores v into the variable that node `var` of p names.
int store_var(prg_obj *p, int var, val_rec *v)
{
    if (!nodeok(p, var))
        return seterr(E_BADARG, "ld_wsl");
    prg_node *e = prg_exp(p, var);
    // Only these two node kinds name a place to store into; any other expression is refused before
    // its indices are worked out.
    if (e->w[0] != N_VAR && e->w[0] != N_SYSVAR)
        return seterr(E_BADARG, "ld_wsl");
    int sel, ref;
    int16_t idx[VAR_MAXDIM] = {};
    // The indices are evaluated first and the descriptor is looked up after them, so a failure of
    // either returns before anything is stored.
    int ni = varidx(p, e, &sel, &ref, idx);
    if (ni < 0)
        return ni;
    var_desc *d;
    int r = varfind(p, sel, ref, &d, 0);
    return r < 0 ? r : varputconv(d, idx, ni, v);
}

// The integer value of variable node `var` (def when it has none).
int32_t var_int(prg_obj *p, int var, int32_t def)
{
    if (!nodeok(p, var))
        return def;
    int32_t n = def;
    // A failed evaluation is dropped here, so an unset variable yields def and leaves no error
    // behind. Selbox relies on this when it reads its result variable for the preselected item.
    err_scope s;
    if (calcint(p, var, &n) < 0) {
        s.forget();
        n = def;
    }
    return n;
}

// A text expression into a 16-bit buffer; a value that is not a string is
// error 10 named by who.
int text_of(prg_obj *p, int node, char16_t *buf, int size, const char *who)
{
    val_rec v{};
    // The expression is evaluated twice: once here to check that it gives a string, then by
    // calcstr16 for the text itself. The first value is released before the second evaluation
    // starts.
    int k = calcul(&v, p, node);
    if (k >= 0 && v.kind != K_STR) {
        cst_freetmp(&v);
        return seterr(E_KIND, who);
    }
    cst_freetmp(&v);
    if (k < 0)
        return k;
    return calcstr16(buf, size, p, node);
}

// Counts 16-bit units up to the terminator, so a character stored as a surrogate pair counts as
// two. The column and window widths are built from this count.
int len16(const char16_t *s)
{
    int n = 0;
    while (s[n])
        n++;
    return n;
}

// Appends the packed form of text to area (size bytes, *used so far).
int pack_text(uint8_t *area, int size, int *used, const char16_t *text)
{
    val_rec v{};
    int r = cst_settext16(&v, text);
    if (r >= 0) {
        // *used moves on only when the value fitted, so after an error the area still ends at the
        // last complete text.
        int n = pk_val(area + *used, size - *used, &v, 1);
        if (n <= 0)
            r = seterr(E_NOMEM, "ld_wsl");
        else
            *used += n;
    }
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

// The field of table t that expression node `expr` is, 0 when another.
int plain_field(prg_obj *p, int table, tab_desc *d, int expr)
{
    if (!nodeok(p, expr) || prg_exp(p, expr)->w[0] != N_VAR)
        return 0;
    wh_tab t;
    wh_index ix[TAB_NINDEX];
    // Errors met while asking whether the node is a field are dropped, because "not a field" is an
    // ordinary answer: the column is then treated as a computed expression.
    err_scope s;
    if (wh_view(d, table, &t, ix) < 0) {
        s.forget();
        return 0;
    }
    int f = isgfld(&t, p, expr);
    if (f < 0) {
        s.forget();
        return 0;
    }
    // isgfld packs the table number above the low eight bits and the field number into them:
    // 0x0305 is field 5 of table 3. A field of another table counts as 0, so its column gets the
    // default kind and width.
    return (f >> 8) == table ? (f & 0xFF) : 0;
}

// The index a box reads through: active index `key`, or, for a table
// whose dictionary keys are not active on its driver (text tables), the
// dictionary's key of that number.
const tab_idx *box_index(const tab_desc *d, int key)
{
    if (key >= 1 && key <= d->nact && d->act[key])
        return d->act[key];
    // The two arrays are numbered differently: active index 1 is act[1], while dictionary key 1 is
    // idx[0].
    if (d->nact == 0 && key >= 1 && key <= d->nidx)
        return &d->idx[key - 1];
    return nullptr;
}

// Gives 0 when the box has no index; fill_lines then has no key levels to draw and sends one line
// for each record.
int key_parts(const tab_desc *d, int key)
{
    const tab_idx *x = box_index(d, key);
    return x ? x->nparts : 0;
}

// Tables of these two kinds get their own paths: fills run in file order, a record is found again
// by a walk, and Choose ignores its key start.
bool text_table(const tab_desc *d) { return d->kind == DK_DAT || d->kind == DK_DT2; }

// The key a box reads through: the table's current index, else its first
// active index (row order when it has none).
int current_key(const tab_desc *d) { return d->curidx > 0 ? d->curidx : d->nact > 0 || d->nidx > 0 ? 1 : 0; }

} // namespace

// ---------------------------------------------------------------- ld_wsl

int ld_wsl(pool_hdl pool, prg_obj *p, int node, lbox_rec **out, int flags)
{
    // The sign of node picks the form: a negative number is the source node of a Choose, a
    // positive one the node of a box instruction. Choose_i therefore passes -src.
    bool choose = node < 0;
    if (choose)
        node = -node;
    if (!nodeok(p, node))
        return seterr(E_SYNTAX, "ld_wsl");
    const prg_node *n = prg_exp(p, node);
    int table, cols, size, title = 0, order = 0;
    char name[LBOX_NAMELEN + 1] = "_wsl";
    if (choose) {
        int sel = n->w[2];
        // Without a table selection the class entry passed is 0, which makes table_of take the
        // default table.
        table = table_of(p, nodeok(p, sel) ? prg_exp(p, sel)->w[2] : 0, "ld_wsl");
        cols = n->w[3];
        size = n->w[4];
    } else {
        if (!nodeok(p, n->w[2]))
            return seterr(E_SYNTAX, "ld_wsl");
        const prg_node *body = prg_exp(p, n->w[2]);
        // The body names its table through an entry of the class identifier list, which is
        // numbered from 1. The entry's class gives the table and its name gives the box name.
        int cid = body->w[2];
        if (cid < 1 || cid > p->t_cid.count)
            return seterr(E_SYNTAX, "ld_wsl");
        table = table_of(p, prg_cid(p, cid)->cls, "ld_wsl");
        const char *nm = cst_ide(p, prg_cid(p, cid)->name);
        strncpyz(name, nm ? nm : "", sizeof name);
        cols = body->w[3];
        size = body->w[4];
        // Words 3 and 4 are read as title and order only for nodes with this mark; for the others
        // both stay 0.
        if (n->w[1] == N_BOXBODY) {
            title = n->w[3];
            order = n->w[4];
        }
    }
    if (table < 0)
        return table;
    if (order) {
        // The With condition orders the list: a Read instruction whose
        // variable names the order key and whose key values are its parts.
        // Only the equality form orders; "~=" joins and means nothing here.
        if (order > p->t_ins.count || prg_ins(p, order)->w[0] != I_READ || !nodeok(p, prg_ins(p, order)->w[3]) ||
            !nodeok(p, prg_ins(p, order)->w[5]))
            return seterr(E_SYNTAX, "ld_wsl");
        if (prg_ins(p, order)->w[4] != LINK_INNER)
            return seterr(E_NOTSUP, "ld_wsl");
    }
    tab_desc *d;
    int r = tab_get(table, &d);
    if (r < 0)
        return r;
    // The record lives in the caller's pool, so the error returns below don't release it: the
    // caller frees the whole pool instead.
    auto *b = static_cast<lbox_rec *>(kvg_malloc(pool, sizeof(lbox_rec)));
    if (!b)
        return -errlast();
    // The zero fill is relied on later: the column count, the used lengths of the text areas, the
    // title, both positions and the line counters all start from it.
    std::memset(b, 0, sizeof *b);
    b->table = table;
    b->prg = p;
    b->flags = flags;
    b->key = current_key(d);
    b->order = order;
    strncpyz(b->name, name, sizeof b->name);
    if (nodeok(p, size)) {
        int32_t v = 0;
        if ((r = calcint(p, size, &v)) < 0)
            return r;
        b->pos[0] = v;
        // The second number hangs on the first through w[5]; when it was not written, pos[1] stays
        // 0.
        int second = prg_exp(p, size)->w[5];
        if (nodeok(p, second)) {
            if ((r = calcint(p, second, &v)) < 0)
                return r;
            b->pos[1] = v;
        }
    }
    if (nodeok(p, title)) {
        int t = prg_exp(p, title)->w[3];
        if (nodeok(p, t) && (r = text_of(p, t, b->title, 256, "ld_wsl")) < 0)
            return r;
    }
    for (int k = cols; nodeok(p, k); k = prg_exp(p, k)->w[5]) {
        if (b->ncol == LBOX_COLS)
            return seterr(E_NOMEM, "ld_wsl");
        const prg_node *c = prg_exp(p, k);
        lbox_col &col = b->col[b->ncol];
        int first = c->w[2];
        if (!nodeok(p, first))
            return seterr(E_SYNTAX, "ld_wsl");
        // c->w[3] is the Using expression. With it the first node must be a variable, which is
        // only written by lbox_readback, while the column shows the expression.
        if (c->w[3]) {
            // A receiving column: the variable gets what the Using
            // expression gives.
            int kind = prg_exp(p, first)->w[0];
            if (!nodeok(p, c->w[3]) || (kind != N_VAR && kind != N_SYSVAR))
                return seterr(E_BADARG, "ld_wsl");
            col.var = uint16_t(first);
            col.expr = c->w[3];
        } else {
            col.expr = uint16_t(first);
        }
        char16_t second[256] = {};
        // The second heading text is chained to the column's first expression through w[5],
        // whereas the main heading comes from the image node in c->w[4].
        int sec = prg_exp(p, first)->w[5];
        if (nodeok(p, sec) && (r = text_of(p, sec, second, 256, "ld_wsl")) < 0)
            return r;
        char16_t head[256] = {};
        int img = c->w[4];
        int hexpr = nodeok(p, img) ? prg_exp(p, img)->w[3] : 0;
        if (nodeok(p, hexpr) && (r = text_of(p, hexpr, head, 256, "ld_wsl")) < 0)
            return r;
        // The copy takes a fixed number of units from the zero-filled head, so a short heading
        // leaves zeros behind it and a long one is cut. LBOX_COLNAME must not exceed the 256 units
        // of head.
        std::memcpy(col.name, head, sizeof(char16_t) * LBOX_COLNAME);
        col.name[LBOX_COLNAME] = 0;
        col.field = int16_t(plain_field(p, table, d, col.expr));
        // A plain field brings its kind and length from the dictionary. A computed column has
        // neither, so it is described as 16-bit text of 20.
        if (col.field > 0 && col.field <= d->nfld) {
            const fld_desc &f = d->fld[col.field - 1];
            col.kind = uint16_t(f.kind);
            col.len = f.elen;
        } else {
            col.kind = K_WSTR;
            col.len = 20;
        }
        // The column is widened to its heading and then to at least 5: a field of length 3 headed
        // "Amount" gets 6, and headed "No" it gets 5.
        int hl = len16(head);
        if (hl > col.len)
            col.len = uint16_t(hl);
        if (col.len < 5)
            col.len = 5;
        // Empty headings are packed too, so both areas hold one entry per column and the n-th
        // entry belongs to the n-th column.
        if ((r = pack_text(b->heads, LBOX_TEXTS, &b->lheads, head)) < 0 ||
            (r = pack_text(b->seconds, LBOX_TEXTS, &b->lseconds, second)) < 0)
            return r;
        b->nheads++;
        b->nseconds++;
        b->ncol++;
    }
    // fill_lines labels key level n with the text of column n, so a key of three parts needs at
    // least three columns; with two the error names the key. An ordered box is exempt because its
    // lines are not split into levels.
    if ((flags & LB_KEYIMG) && !order) {
        b->keyparts = key_parts(d, b->key);
        if (b->ncol < b->keyparts) {
            char kn[TAB_NAMEMAX + 1] = "";
            key_name(table, b->key, kn);
            return seterr(E_INDEX, kn);
        }
    }
    *out = b;
    return 0;
}

// ---------------------------------------------------------------- set_filter

int set_filter(int table, prg_obj *p, int where, int order, int *filt, int *kset)
{
    *filt = *kset = 0;
    // Both outputs are 0 until the matching object exists, so a caller can release whatever is not
    // 0 after success as well as after failure.
    tab_desc *d;
    int r = tab_get(table, &d);
    if (r < 0)
        return r;
    int last = 0;
    if (nodeok(p, where) && prg_exp(p, where)->w[0] != N_EMPTY) {
        int f = setwhere(d, p, where);
        if (f < 0)
            return f;
        *filt = f;
        last = f;
    }
    // An empty order node counts as absent only when its w[3] is 0 too; otherwise it still goes to
    // grakey.
    if (nodeok(p, order) && !(prg_exp(p, order)->w[0] == N_EMPTY && prg_exp(p, order)->w[3] == 0)) {
        int k = grakey(d, p, order);
        if (k < 0) {
            // A failed order also takes back the filter just made, so the caller never has to undo
            // half of the work.
            if (*filt)
                delwhere(d, *filt);
            *filt = 0;
            return k;
        }
        *kset = k;
        last = k;
    }
    // The result is the number of the last object made, the key set before the filter, or 0 when
    // neither was asked for. Releasing goes by the two outputs, not by this number.
    return last;
}

// ---------------------------------------------------------------- fill

namespace {

// The packed values of the box's columns for the current record: a count
// byte, then each value.  Its length, or minus an error.
int line_values(lbox_rec *b, uint8_t *out, int size)
{
    out[0] = uint8_t(b->ncol);
    int used = 1;
    for (int i = 0; i < b->ncol; i++) {
        val_rec v{};
        int r = calcul(&v, b->prg, b->col[i].expr);
        if (r >= 0) {
            int n = pk_val(out + used, size - used, &v, 1);
            // A value that does not fit in the rest of the buffer is an error; the line is not
            // sent with some of its columns left out. The value is freed on this path as well.
            if (n <= 0)
                r = seterr(E_NOMEM, "lbox_fill");
            used += n > 0 ? n : 0;
        }
        cst_freetmp(&v);
        if (r < 0)
            return r;
    }
    return used;
}

// The text of column i for the current record.
int col_text(lbox_rec *b, int i, char *out, int size)
{
    out[0] = 0;
    // A column number outside the box gives an empty text and no error.
    if (i < 0 || i >= b->ncol)
        return 0;
    val_rec v{};
    int r = calcul(&v, b->prg, b->col[i].expr);
    char buf[1100];
    // A value that has no text form leaves out empty, while a failed evaluation is returned as an
    // error.
    if (r >= 0 && valtext(&v, buf) >= 0)
        strncpyz(out, buf, size);
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

// Key image of the current record through the box's key (parts parts, all
// when 0): the part count, then each part packed; 0 bytes without a key.
int record_key(lbox_rec *b, int parts, uint8_t *img)
{
    tab_desc *d;
    int r = tab_get(b->table, &d);
    if (r < 0)
        return r;
    // Length 0 tells callers that the box has no key. The selection mark and Setlbox then identify
    // a line by its packed values instead.
    const tab_idx *x = box_index(d, b->key);
    if (!x)
        return 0;
    if (d->nact > 0)
        return key_fromrec(b->table, b->key, parts, img);
    // A dictionary key of a table without active keys: its fields' stored
    // forms from the record buffer.
    int n = parts >= 1 && parts <= x->nparts ? parts : x->nparts;
    // The unused rest of the image is zeroed because whole images of TAB_KEYMAX bytes are copied
    // around, not only their used length.
    std::memset(img, 0, TAB_KEYMAX);
    img[0] = uint8_t(n);
    int pos = 1;
    for (int j = 0; j < n; j++) {
        const tab_part &p = x->part[j];
        if (p.field < 1 || p.field > d->nfld)
            return seterr(E_BADARG, "lbox_fill");
        // The part takes its kind from the key but its length parameter depends on that kind: a
        // K_STR8 part uses the length stored in the key, any other kind the element length of the
        // field.
        const fld_desc &f = d->fld[p.field - 1];
        int kind = p.kind, parm = p.kind == K_STR8 ? p.len : f.elen;
        int size = typsize(kind, parm);
        // The part is refused when its size is unknown, when head and data would run past the
        // image, or when the data would be read from beyond the record.
        if (size <= 0 || pos + 2 + size > TAB_KEYMAX || p.off + size > d->reclen)
            return seterr(E_BADARG, "lbox_fill");
        // Each part is a kind byte, a parameter byte and then the stored bytes, so a part of size
        // 4 takes 6 bytes. first_diff and lbox_readback step through images by the same layout.
        img[pos] = pk_kindbyte(kind);
        img[pos + 1] = uint8_t(parm);
        std::memcpy(img + pos + 2, d->rec + p.off, size_t(size));
        pos += 2 + size;
    }
    return pos;
}

// A 14/1/43 line; `from`: the start key it carries (TAB_KEYMAX bytes), or
// null for an empty one.
int send_line43(lbox_rec *b, int line, int node, const char *text, const uint8_t *vals, int nvals,
                const uint8_t *img, int nimg, const uint8_t *from = nullptr)
{
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 43);
    req_ref(&q, cli_level(), b->ref);
    req_w(&q, line);
    // fill_lines sends 1 here for a group line above the lowest key level and 0 for a line that
    // stands for a record.
    req_b(&q, node);
    req_s(&q, text);
    req_k(&q, vals, nvals);
    req_k(&q, img, nimg);
    req_k(&q, from, from ? TAB_KEYMAX : 0);
    return cli_send(&q, b->ref.key[0]);
}

// The line form for clients up to level 1. It carries no key image, so such a line can be
// identified only by its values.
int send_line35(lbox_rec *b, int line, const uint8_t *vals, int nvals)
{
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 35);
    req_ref(&q, cli_level(), b->ref);
    req_w(&q, line);
    req_w(&q, 245);
    req_k(&q, vals, nvals);
    return cli_send(&q, b->ref.key[0]);
}

// For requests that consist of nothing but the reference. A fill uses them in pairs around its
// lines, and Fillbox sends one before the fill.
int send_ref(int code, const fld_ref &ref)
{
    cli_req q;
    req_begin(&q, RC_SCREEN, code);
    req_ref(&q, cli_level(), ref);
    return cli_send(&q, ref.key[0]);
}

// The interruption query during a fill: the client's status (0 stops).
int poll_box(const fld_ref &ref)
{
    cli_req q;
    req_begin(&q, RC_CONTROL, 16);
    req_ref(&q, cli_level(), ref);
    // This waits for the client's answer, a full round trip, which is why fill_lines asks only
    // once in every few records.
    int r = cli_send(&q, ref.key[0]);
    uint8_t st = 0;
    if (r >= 0)
        r = com_rcvst(cli_channel(), &st);
    return r < 0 ? r : st;
}

// Number of the first part (from 1) in which key images a and c differ,
// looking at most at `parts` parts; 0 when they agree.
int first_diff(lbox_rec *, int parts, const uint8_t *a, const uint8_t *c)
{
    // Only the parts both images have can be compared, and `parts` may lower that number further.
    int n = a[0] < c[0] ? a[0] : c[0];
    if (parts > 0 && parts < n)
        n = parts;
    int pa = 1, pc = 1;
    for (int j = 1; j <= n; j++) {
        if (pa + 2 > TAB_KEYMAX || pc + 2 > TAB_KEYMAX)
            return j;
        int la = pk_len(a + pa), lc = pk_len(c + pc);
        // Lengths are checked before the bytes, and a part that cannot be measured or runs past
        // the image counts as different, so damaged data never compares as equal.
        if (la != lc || la <= 0 || pa + la > TAB_KEYMAX || pc + lc > TAB_KEYMAX || std::memcmp(a + pa, c + pc, size_t(la)) != 0)
            return j;
        pa += la;
        pc += lc;
    }
    // Images of unequal part counts agree only if the limit was reached. With 2 and 3 parts whose
    // first two match, a limit of 2 gives 0, while a limit of 3 gives 3, the first part only one
    // of them has.
    return a[0] == c[0] || (parts > 0 && n == parts) ? 0 : n + 1;
}

// The name an error gives for the order of table d's index `index`: the
// key's own name, else the table's abbreviation.
const char *order_name(const tab_desc *d, int index)
{
    const tab_idx *x = index >= 1 && index <= d->nact ? d->act[index] : nullptr;
    return x && x->name[0] ? x->name : d->abbr;
}

int fill_lines(lbox_rec *b, tab_desc *d, const uint8_t *start, int len, int sel, uint8_t *mark, int *marklen);

} // namespace

// A box with an order key reads through a key set made for the fill from
// its With condition and released afterwards, so the table's own indexes
// and current index are as they were outside the fill.  Text tables keep
// no keys: a box ordered there is error 21 named by its key rather than a
// list in file order.
int lbox_fill(lbox_rec *b, const uint8_t *start, int len, int sel, uint8_t *mark, int *marklen)
{
    tab_desc *d;
    int r = tab_get(b->table, &d);
    if (r < 0)
        return r;
    if (!b->order)
        return fill_lines(b, d, start, len, sel, mark, marklen);
    // The node numbers are used unchecked here because ld_wsl already verified the instruction and
    // its operands when it set b->order.
    const prg_node *with = prg_ins(b->prg, b->order);
    int var = with->w[3], cid = prg_exp(b->prg, var)->w[2];
    int name = cid >= 1 && cid <= b->prg->t_cid.count ? prg_cid(b->prg, cid)->name : 0;
    if (text_table(d)) {
        const char *kn = name ? cst_ide(b->prg, name) : nullptr;
        return seterr(E_KEYNO, kn ? kn : d->abbr);
    }
    // Making the key set changes the table's current index, so the old values are taken first; the
    // box's own key is kept because it is switched for the length of the fill.
    int curidx = d->curidx, curparts = d->curparts, key = b->key;
    int set = grakey_named(d, b->prg, name, with->w[5]);
    if (set < 0)
        return set;
    // After grakey_named the current index is the one the new set reads through, and fill_lines
    // takes b->key as its index.
    b->key = d->curidx;
    r = fill_lines(b, d, start, len, sel, mark, marklen);
    b->key = key;
    // The scope opens only after the fill, so dropping it removes an error of the release and not
    // the one the fill reported.
    err_scope keep;
    int rr = rlskey(b->table, set);
    if (r < 0)
        keep.forget(); // the fill's error is the one reported
    else if (rr < 0)
        r = rr;
    // Put back last, so that whatever current index the release leaves behind is overwritten.
    d->curidx = uint8_t(curidx);
    d->curparts = uint8_t(curparts);
    return r;
}

namespace {

// Reads the records through the box's key and sends each as one or more numbered lines, between an
// opening and a closing request. The line form depends on the flags, the order and the client
// level. The result is the number of lines.
int fill_lines(lbox_rec *b, tab_desc *d, const uint8_t *start, int len, int sel, uint8_t *mark, int *marklen)
{
    int r;
    int level = cli_level();
    bool keyimg = (b->flags & LB_KEYIMG) != 0;
    // Key-image boxes keep the key chosen when they were loaded, since their column check was made
    // against it. The others follow the table's current index at each fill.
    if (!keyimg)
        b->key = current_key(d);
    int kp = key_parts(d, b->key);
    int parts = 0;
    if (keyimg && !b->order) {
        // A start key opens one level below itself. With a three-part key, a start of 1 part gives
        // 2 levels, a start of 3 parts would give 4 and is cut to 3, and no start gives all of
        // them.
        parts = len > 0 ? start[0] + 1 : b->keyparts;
        if (parts > kp)
            parts = kp;
        if (parts > b->keyparts)
            parts = b->keyparts;
    }
    int32_t maxl = sysv_int(SV_KVLMXL);
    int index = b->key, rparts = len > 0 ? start[0] : 0;
    const uint8_t *lo = len > 0 ? start : nullptr;
    if (text_table(d)) {
        // Text tables are read in the order of their file; an order asked
        // of them (a temporary key in force) cannot be kept.
        if (index >= 1 && index <= d->nact && d->actkset[index])
            return seterr(E_KEYNO, order_name(d, index));
        // The start key is dropped along with the index, but parts stays as computed, so the level
        // lines of a text table still come from its dictionary key.
        index = rparts = 0;
        lo = nullptr;
    }
    int st = rd_range(b->table, index, 0, rparts, lo, lo, 0, maxl, 1);
    if (st < 0)
        return st;
    // Key-image boxes on clients below level 2 get no opening request, and their fill is closed
    // with 48 where the others are closed with 37.
    bool oldkey = keyimg && level < 2;
    if (!oldkey && (r = send_ref(36, b->ref)) < 0)
        return r;
    // The poll interval grows with pos[0]: 80 gives every 10 records, 160 every 20. Below 8 the
    // quotient would be 0 and could not serve as a divisor, so 10 is used.
    int every = b->pos[0] < 8 ? 10 : b->pos[0] / 8;
    int lines = 0, records = 0;
    uint8_t vals[VALMAX], img[TAB_KEYMAX] = {}, prev[TAB_KEYMAX] = {};
    if (marklen)
        *marklen = 0;
    // Statuses up to RS_NOTEQ still deliver a record. A higher one ends the list normally, and a
    // negative one is returned after the loop.
    while (st >= 0 && st <= RS_NOTEQ) {
        // Boxes with one line per record stop exactly at the limit. Unordered key-image boxes
        // leave this test to the level branch below, which stops only between top-level groups.
        if (!(keyimg && !b->order) && lines >= maxl)
            break;
        int nv = line_values(b, vals, sizeof vals);
        if (nv < 0)
            return nv;
        if (b->order) {
            // One line per record, carrying its image in the order key as
            // the start key a refill goes from.
            uint8_t from[TAB_KEYMAX] = {};
            int ni = key_fromrec(b->table, index, 0, from);
            if (ni < 0)
                return ni;
            if ((r = send_line43(b, ++lines, 0, "", vals, nv, nullptr, 0, from)) < 0)
                return r;
        } else if (keyimg && parts == 0) {
            // No key (a text table): one line per record.
            if ((r = send_line43(b, ++lines, 0, "", vals, nv, nullptr, 0)) < 0)
                return r;
        } else if (keyimg) {
            int ni = record_key(b, parts, img);
            if (ni < 0)
                return ni;
            // The first record opens every level. Later ones send only what changed: with three
            // levels, going from (A,1,x) to (A,2,y) gives 2, so a group line for 2 and a record
            // line for y follow.
            int from = records == 0 ? 1 : first_diff(b, parts, prev, img);
            if (from == 0)
                from = parts; // a record whose key repeats: its own line
            // The limit applies only where a new first part begins, so a group that was started is
            // sent complete even when it passes the limit.
            if (from == 1 && lines >= maxl)
                break;
            std::memcpy(prev, img, TAB_KEYMAX);
            for (int lv = from < 1 ? 1 : from; lv <= parts; lv++) {
                uint8_t part[TAB_KEYMAX];
                // Each line carries the image of just its own first lv parts, so a group line
                // identifies the whole group.
                int np = record_key(b, lv, part);
                if (np < 0)
                    return np;
                char text[256];
                if ((r = col_text(b, lv - 1, text, sizeof text)) < 0)
                    return r;
                // Only the lowest level stands for a record and carries the column values; the
                // lines above it are labelled with the text of their column alone.
                bool own = lv == parts;
                if ((r = send_line43(b, ++lines, own ? 0 : 1, text, own ? vals : nullptr, own ? nv : 0, part,
                                     np)) < 0)
                    return r;
            }
        } else if (level <= 1) {
            if ((r = send_line35(b, ++lines, vals, nv)) < 0)
                return r;
        } else {
            // Part count 0 asks for the complete key, the same image the selection mark below
            // takes for these boxes.
            int ni = record_key(b, 0, img);
            if (ni < 0)
                return ni;
            if ((r = send_line43(b, ++lines, 0, "", vals, nv, img, ni)) < 0)
                return r;
        }
        records++;
        // Only the first record for which the expression is true gives the mark; once *marklen is
        // set, the expression is not evaluated again.
        if (sel && mark && marklen && *marklen == 0) {
            int32_t on = 0;
            if ((r = calcint(b->prg, sel, &on)) < 0)
                return r;
            if (on) {
                // The mark must have the form the line was sent in, because the client finds the
                // line by it: a key image where lines carry one, packed values elsewhere.
                int ni = keyimg || level > 1 ? record_key(b, parts, mark) : 0;
                if (ni <= 0) {
                    std::memcpy(mark, vals, size_t(nv));
                    ni = nv;
                }
                *marklen = ni;
            }
        }
        // Key-image boxes are never polled and so run to their end or their limit.
        if (!keyimg && records % every == 0) {
            int go = poll_box(b->ref);
            if (go < 0)
                return go;
            // A stop by the user is not an error: the lines sent so far stay and the closing
            // request below still goes out.
            if (go == 0)
                break;
        }
        st = rd_reco1(b->table, index, 0, 0, 2, nullptr, RD_RANGE, 1);
    }
    if (st < 0)
        return st;
    if ((r = send_ref(oldkey ? 48 : 37, b->ref)) < 0)
        return r;
    // fillcount keeps the size of the first fill that produced lines, while linecount follows the
    // latest one. After fills of 50 and then 12 lines they hold 50 and 12.
    if (b->fillcount == 0 && b->linecount == 0)
        b->fillcount = lines;
    b->linecount = lines;
    return lines;
}

} // namespace

// ---------------------------------------------------------------- answers

int lbox_ask(const fld_ref &ref, int window, cli_evt *e)
{
    // The answer's data belongs to the caller, who must release the event with cli_evtfree after
    // reading from it, also when the code is not one it waits for.
    cli_req q;
    cli_fldreq(&q, ref);
    return cli_ask(&q, window, e);
}

namespace {

// Reads the record whose key image is img (parts parts): by key on the
// servers, by a walk from the start on a text table.
int read_byimage(lbox_rec *b, const uint8_t *img, int parts)
{
    tab_desc *d;
    int r = tab_get(b->table, &d);
    if (r < 0)
        return r;
    if (!text_table(d))
        return rd_reco1(b->table, b->key, 0, parts, 5, img, 0, 0);
    // The walk covers the whole table without key or limit, so its cost grows with the file. When
    // a match is returned, the record buffer still holds the matching record.
    int st = rd_range(b->table, 0, 0, 0, nullptr, nullptr, 0, 0, 1);
    uint8_t cur[TAB_KEYMAX];
    while (st >= 0 && st <= RS_NOTEQ) {
        int n = record_key(b, parts, cur);
        if (n < 0)
            return n;
        if (n > 0 && first_diff(b, parts, cur, img) == 0)
            return RS_FOUND;
        st = rd_reco1(b->table, 0, 0, 0, 2, nullptr, RD_RANGE, 1);
    }
    return st < 0 ? st : RS_NOKEY;
}

} // namespace

int lbox_readback(lbox_rec *b, const cli_evt *e)
{
    // An answer without data stores nothing and succeeds.
    if (e->ndata < 1)
        return 0;
    int count = e->data[0], pos = 1, level = cli_level();
    int first = 0;
    bool keyimg = (b->flags & LB_KEYIMG) != 0;
    if (keyimg || level > 1) {
        // The count covers key parts and columns together, key parts first. With a count of 5 and
        // a box of 2 key parts, two values form the key and three go to the columns.
        first = count < b->keyparts ? count : b->keyparts;
        if (first > 0) {
            // The key parts as the image of the first `first` parts.
            uint8_t img[TAB_KEYMAX] = {};
            img[0] = uint8_t(first);
            int used = 1;
            for (int i = 0; i < first; i++) {
                if (pos + 2 > e->ndata)
                    return seterr(E_FORMAT, "lbox_ask");
                val_rec v{};
                int w = upk_val(&v, e->data + pos, 1);
                // upk_val gives the length of the data only, and each value has a two-byte head
                // before it: 4 bytes of data mean a step of 6. A negative result passes through
                // unchanged as an error.
                int step = w < 0 ? w : w + 2;
                if (step < 0 || pos + step > e->ndata || used + step > TAB_KEYMAX) {
                    cst_freetmp(&v);
                    return seterr(E_FORMAT, "lbox_ask");
                }
                // The bytes are copied as received, not packed again, since the client's values
                // already have the layout of image parts.
                std::memcpy(img + used, e->data + pos, size_t(step));
                used += step;
                // For clients up to level 1 each part is set singly through the active key, with
                // parts numbered from 1; without such a key the parts are skipped. Level 2 only
                // steps over them, and higher levels use the image after the loop.
                if (level <= 1) {
                    tab_desc *d;
                    int r = tab_get(b->table, &d);
                    if (r >= 0 && b->key >= 1 && b->key <= d->nact)
                        r = key_partset(b->table, b->key, i + 1, &v);
                    cst_freetmp(&v);
                    if (r < 0)
                        return r;
                } else {
                    cst_freetmp(&v);
                }
                pos += step;
            }
            if (level > 2) {
                int st = read_byimage(b, img, first);
                if (st < 0)
                    return st;
            }
        }
    }
    // Values beyond the box's columns are ignored, and columns for which no value came keep the
    // contents of their variables.
    for (int i = 0; i < count - first && i < b->ncol && pos + 2 <= e->ndata; i++) {
        val_rec v{};
        int w = upk_val(&v, e->data + pos, 1);
        if (w < 0 || pos + w + 2 > e->ndata) {
            cst_freetmp(&v);
            return seterr(E_FORMAT, "lbox_ask");
        }
        pos += w + 2;
        const lbox_col &c = b->col[i];
        int r = 0;
        // The target is the receiving variable if the column has one, else the column's own
        // variable. The value of a computed column has nowhere to go and is dropped.
        if (c.var)
            r = store_var(b->prg, c.var, &v);
        else if (nodeok(b->prg, c.expr) && prg_exp(b->prg, c.expr)->w[0] == N_VAR)
            r = store_var(b->prg, c.expr, &v);
        cst_freetmp(&v);
        if (r < 0)
            return r;
    }
    return 0;
}

// ---------------------------------------------------------------- instructions

namespace {

// The long block that follows 14/1/87: its 32-bit length and UTF-8 text.
int send_texts87(const fld_ref &ref, const char *kind, const char16_t *title, const char *tail)
{
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 87);
    req_ref(&q, cli_level(), ref);
    req_s(&q, kind);
    req_s(&q, "");
    req_s(&q, "");
    // The bytes are handed to cli_sendraw without the request record, so a request that did not
    // fit has to be caught here.
    if (q.bad)
        return seterr(E_BADARG, "cli_send");
    char t[1100] = "";
    int tc = 0;
    // A title that cannot be converted is sent as an empty one, and its error is cleared, since
    // the box works without it.
    if (title && wstoutf8(t, title, 1024, &tc) < 0) {
        clrerr();
        t[0] = 0;
    }
    // Title and tail form one text: "Pick" with ";10;20" is a block of 10 bytes, sent as the
    // length 00 00 00 0A and then the text, 14 bytes in all.
    std::string block = std::string(t) + tail;
    std::vector<uint8_t> more(4 + block.size());
    be_put32(more.data(), uint32_t(block.size()));
    std::memcpy(more.data() + 4, block.data(), block.size());
    return cli_sendraw(q.data, q.len, more.data(), int(more.size()), ref.key[0]);
}

int send_block42(const fld_ref &ref, const uint8_t *data, int n)
{
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 42);
    req_ref(&q, cli_level(), ref);
    req_b(&q, 1);
    req_k(&q, data, n);
    return cli_send(&q, ref.key[0]);
}

// The mark of a line to the box: 14/46 (Setlbox) or 49 (Dislbox) for
// key-image boxes and clients above level 1, else 40 or 41.
int send_mark(const lbox_rec *b, bool show, const uint8_t *data, int n)
{
    bool img = (b->flags & LB_KEYIMG) || cli_level() > 1;
    cli_req q;
    req_begin(&q, RC_SCREEN, img ? (show ? 49 : 46) : (show ? 41 : 40));
    req_ref(&q, cli_level(), b->ref);
    req_k(&q, data, n);
    return cli_send(&q, b->ref.key[0]);
}

// Announces a list window to the client: from level 2 the window
// description 14/1/97 (number, kind, sub-kind, 0, 0, name, 0); below, the
// geometry of a selection box.
int announce(int wn, int kind, int sub, const char *name, const int32_t *pos)
{
    // The position is used only for old clients; the newer description carries none, and lbox_i
    // sends it later with the box definition.
    if (cli_level() <= 1)
        return cli_old().geometry(wn, 13, 2, pos[1], pos[0], 0, 0);
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 97);
    req_l(&q, wn);
    req_w(&q, kind);
    req_l(&q, sub);
    req_b(&q, 0);
    req_w(&q, 0);
    req_s(&q, name);
    req_w(&q, 0);
    return cli_send(&q, wn);
}

// Old clients: the list definition (14/1/33 with 97, then 14/1/34 per
// column) and the attachment whose answer completes the reference.
int old_listdef(lbox_rec *b, int wn)
{
    // The window number fills the upper 16 bits and the list's own number the lower ones: window 3
    // gives 0x32101.
    int32_t id = wn * 65536 + 0x2101;
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 33);
    req_l(&q, id);
    req_w(&q, b->pos[1]);
    req_w(&q, b->pos[0]);
    req_b(&q, 97);
    int r = cli_send(&q, wn);
    for (int i = 0; i < b->ncol && r >= 0; i++) {
        req_begin(&q, RC_SCREEN, 1);
        req_b(&q, 34);
        // The columns are addressed through the window, because the list's own reference is known
        // only after the attachment request below has been answered.
        req_ref(&q, cli_level(), fld_window(wn));
        req_b(&q, i + 1);
        uint8_t k[LBOX_COLNAME * 2 + 8];
        int n = 0;
        for (int c = 0; b->col[i].name[c] && n < LBOX_COLNAME; c++)
            k[n++] = uint8_t(b->col[i].name[c]);
        // A column's description is its name, a zero byte, the kind and the length. The three
        // bytes after the name fit in the 8 spare bytes of the buffer.
        k[n++] = 0;
        k[n++] = uint8_t(b->col[i].kind - 256);
        k[n++] = uint8_t(b->col[i].len);
        req_k(&q, k, n);
        r = cli_send(&q, wn);
    }
    if (r < 0)
        return r;
    int code = cli_old().posreq(wn * 65536, id, b->pos[1], b->pos[0]);
    if (code < 0)
        return code;
    b->ref = fld_window(wn);
    // The answered code becomes part of the reference that fills and questions use afterwards, so
    // this function must run before either.
    b->ref.key[1] = uint8_t(code);
    return 0;
}

// The window entry and box an instruction names (w3 the window, w4 the
// box name or 0: the first box).
int find_box(prg_obj *p, const prg_node *in, int *entry, lbox_rec **box)
{
    char wname[WIN_NAMELEN + 1];
    int r = class_name(p, in->w[3], wname);
    if (r < 0)
        return r;
    int wn = win_find(wname);
    if (wn < 0)
        return wn;
    // win_find gives the window's number, but boxes are kept by table entry, so the entry holding
    // that number is looked up here.
    int i = 0;
    for (int k = 1; k <= WIN_MAX; k++)
        if (win_get(k) && win_get(k)->number == wn)
            i = k;
    const char *bname = in->w[4] ? cst_ide(p, in->w[4]) : nullptr;
    for (int k = 1; k <= WIN_BOXES; k++) {
        auto *b = static_cast<lbox_rec *>(win_box(i, k));
        if (!b)
            continue;
        // Without a box name the first occupied slot is taken. Boxes made by lbox_i bear the name
        // of their window, so that name finds them too.
        if (!bname || strncmpx(b->name, bname, LBOX_NAMELEN) == 0) {
            *entry = i;
            *box = b;
            return wn;
        }
    }
    return seterr(E_NOWINDOW, bname ? bname : wname);
}

// 28, 48 and 49 deliver a chosen line and are read back; 7 and 45 end the question without any
// values being taken.
bool ends_choose(int code) { return code == 7 || code == 28 || code == 48 || code == 49 || code == 45; }

// ---- Choose

struct choose_run {
    pool_hdl pool = 0;
    int table = 0, filt = 0, kset = 0, window = 0;
    call_ctx save{};
    bool saved = false;
    // Everything Choose acquires is noted in this record, with 0 for what is not held yet, so
    // every exit can pass through here at any stage. It hands r back unchanged, which allows
    // `return run.finish(...)`.
    int finish(int r)
    {
        // The window goes before the pool, because its box list points to a record that lives in
        // the pool.
        if (window)
            win_close(window, 0);
        if (saved)
            ctx_restore(&save);
        if (pool)
            kvg_free(pool);
        // Failures while releasing are dropped so that the caller sees the outcome of the Choose
        // itself.
        err_scope s;
        if (kset && rlskey(table, kset) < 0)
            s.forget();
        tab_desc *d;
        if (filt && tab_get(table, &d) >= 0 && delwhere(d, filt) < 0)
            s.forget();
        return r;
    }
};

int choose_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int src = in->w[3];
    if (!nodeok(p, src) || prg_exp(p, src)->w[0] != N_CHOOSESRC)
        return seterr(E_SYNTAX, "Choose");
    choose_run run;
    ctx_save(&run.save);
    run.saved = true;
    run.pool = kvg_newpool(nullptr, nullptr);
    if (!run.pool)
        return run.finish(-errlast());
    int selnode = prg_exp(p, src)->w[2];
    const prg_node *tabsel = nodeok(p, selnode) ? prg_exp(p, selnode) : nullptr;
    int table = table_of(p, tabsel ? tabsel->w[2] : 0, "Choose");
    if (table < 0)
        return run.finish(table);
    run.table = table;
    int r = set_filter(table, p, tabsel ? tabsel->w[3] : 0, tabsel ? tabsel->w[4] : 0, &run.filt, &run.kset);
    if (r < 0)
        return run.finish(r);
    tab_desc *d;
    if ((r = tab_get(table, &d)) < 0)
        return run.finish(r);
    // ld_wsl and the fill take the table's current index as their key, so with a key set in force
    // it is put on the first active index.
    if (run.kset) {
        d->curidx = d->nact > 0 ? 1 : 0;
        d->curparts = 0;
    }
    // The key start: a prefix of the current key.
    uint8_t start[TAB_KEYMAX] = {};
    int slen = 0;
    if (nodeok(p, in->w[5]) && !text_table(d)) {
        wh_tab t;
        wh_index ix[TAB_NINDEX];
        if ((r = wh_view(d, table, &t, ix)) < 0)
            return run.finish(r);
        // The view counts indexes from 0 and curidx counts from 1. Without a current index, x is
        // null.
        const wh_index *x = d->curidx >= 1 && d->curidx <= t.nidx ? &ix[d->curidx - 1] : nullptr;
        // The start values form a chain; its length tells key_fromexp how many leading key parts
        // are given.
        int count = 0;
        for (int k = in->w[5]; nodeok(p, k); k = prg_exp(p, k)->w[5])
            count++;
        if ((slen = key_fromexp(x, count, start, p, in->w[5])) < 0)
            return run.finish(slen);
    }
    int level = ctx().level + 1;
    lbox_rec *b;
    if ((r = ld_wsl(run.pool, p, -src, &b, 0)) < 0)
        return run.finish(r);
    // No pool is given to the window, unlike in lbox_i: the pool is released by finish, not with
    // the window.
    int entry = win_open("_sel", 0, 0, 0, level);
    if (entry < 0)
        return run.finish(entry);
    int wn = win_get(entry)->number;
    run.window = wn;
    // ld_wsl loads no title for a Choose source, so the instruction's own title is evaluated here,
    // before the requests that send it.
    int title = nodeok(p, in->w[4]) ? prg_exp(p, in->w[4])->w[3] : 0;
    if (nodeok(p, title) && (r = text_of(p, title, b->title, 256, "Choose")) < 0)
        return run.finish(r);
    if (cli_level() >= 2) {
        b->ref = fld_window(wn);
        b->ref.key[1] = 34;
        b->ref.key[2] = 1;
        char tail[32];
        std::snprintf(tail, sizeof tail, ";%d;%d", int(b->pos[0]), int(b->pos[1]));
        // The block order is seconds and then heads here, the reverse of what lbox_i and lbox_dlg
        // send.
        if ((r = send_texts87(b->ref, "&CHOOSE", b->title, tail)) < 0 ||
            (r = send_block42(b->ref, b->seconds, b->lseconds)) < 0 ||
            (r = send_block42(b->ref, b->heads, b->lheads)) < 0)
            return run.finish(r);
    } else {
        if ((r = announce(wn, 6, 2, "_sel", b->pos)) < 0 || (r = old_listdef(b, wn)) < 0)
            return run.finish(r);
        if (b->title[0] && (r = cli_old().objtitle(fld_window(wn), b->title)) < 0)
            return run.finish(r);
    }
    if ((r = win_addbox(entry, b)) < 0 || (r = cli_winstate(wn, '9')) < 0)
        return run.finish(r);
    uint8_t mark[TAB_KEYMAX];
    int marklen = 0;
    int lines = lbox_fill(b, slen > 0 ? start : nullptr, slen, 0, mark, &marklen);
    if (lines < 0)
        return run.finish(lines);
    // An empty list asks nothing: STATUS becomes 0 and FSTAT RS_END, the window is closed, and the
    // program goes on with the next instruction.
    if (lines == 0) {
        if ((r = sysv_set(SV_STATUS, 0)) < 0 || (r = sysv_set(SV_FSTAT, RS_END)) < 0)
            return run.finish(r);
        return run.finish(next_of(p, n));
    }
    if (marklen > 0 && (r = send_mark(b, false, mark, marklen)) < 0)
        return run.finish(r);
    int code;
    for (;;) {
        cli_evt e{};
        code = lbox_ask(b->ref, wn, &e);
        r = 0;
        // The values are stored while the event still holds its data; only then is it freed,
        // before any of the error returns.
        if (code >= 0 && code != 7 && code != 45 && ends_choose(code))
            r = lbox_readback(b, &e);
        cli_evtfree(&e);
        if (code < 0)
            return run.finish(code);
        if (r < 0)
            return run.finish(r);
        // Any other event leaves the list as it is and the question is put again.
        if (ends_choose(code))
            break;
    }
    if ((r = sysv_set(SV_STATUS, code)) < 0 || (r = sysv_set(SV_FSTAT, 0)) < 0)
        return run.finish(r);
    if (code == 7 && (r = tab_razrec(table)) < 0)
        return run.finish(r);
    return run.finish(next_of(p, n));
}

// ---- Listbox, Pickbox, Treebox

int lbox_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int op = in->w[0];
    int flags = op == I_PICKBOX ? LB_KEYIMG : op == I_TREEBOX ? (LB_KEYIMG | LB_TREE) : 0;
    char wname[WIN_NAMELEN + 1];
    int r = class_name(p, in->w[5], wname);
    if (r < 0)
        return r;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    lbox_rec *b;
    // Until the window is open the pool has no other owner, so both failures here free it. Once
    // win_open has been given the pool, the later returns leave it to the window.
    if ((r = ld_wsl(pool, p, in->w[3], &b, flags)) < 0) {
        kvg_free(pool);
        return r;
    }
    // The box takes the name of its window in place of the one ld_wsl found in the body.
    strncpyz(b->name, wname, sizeof b->name);
    int entry = win_open(wname, pool, 0, 0, ctx().level);
    if (entry < 0) {
        kvg_free(pool);
        return entry;
    }
    int wn = win_get(entry)->number;
    // A position in the instruction replaces the size loaded from the body.
    if (nodeok(p, in->w[4])) {
        int32_t v = 0;
        if ((r = calcint(p, in->w[4], &v)) < 0)
            return r;
        b->pos[0] = v;
        int second = prg_exp(p, in->w[4])->w[5];
        if (nodeok(p, second) && (r = calcint(p, second, &v)) < 0)
            return r;
        b->pos[1] = v;
    }
    if ((r = announce(wn, 7, op == I_TREEBOX ? 6 : 14, wname, b->pos)) < 0)
        return r;
    int boxno = win_addbox(entry, b);
    if (boxno < 0)
        return boxno;
    if (cli_level() >= 2) {
        b->ref = fld_window(wn);
        b->ref.key[1] = 33;
        b->ref.key[2] = uint8_t(boxno);
        cli_req q;
        if (flags & LB_KEYIMG) {
            req_begin(&q, RC_SCREEN, 1);
            req_b(&q, 41);
            // The box number is part of the identifier: box 3 of window 2 gives 0x22103. The same
            // number goes into the reference, so the box has to be added to the window first.
            req_l(&q, wn * 65536 + 0x2100 + boxno);
            req_w(&q, b->pos[1]);
            req_w(&q, b->pos[0]);
            // 85 is 69 with the bit 0x10 added, the bit lbox_dlg also sets for an ordered box.
            req_b(&q, b->order ? 85 : 69);
            if ((r = cli_send(&q, wn)) < 0 || (r = send_block42(b->ref, b->heads, b->lheads)) < 0 ||
                (r = send_block42(b->ref, b->seconds, b->lseconds)) < 0)
                return r;
        } else {
            req_begin(&q, RC_SCREEN, 1);
            req_b(&q, 33);
            req_l(&q, wn * 65536 + 0x2100 + boxno);
            req_w(&q, b->pos[1]);
            req_w(&q, b->pos[0]);
            req_b(&q, 97);
            if ((r = cli_send(&q, wn)) < 0)
                return r;
            for (int i = 0; i < b->ncol; i++) {
                req_begin(&q, RC_SCREEN, 1);
                req_b(&q, 34);
                req_ref(&q, cli_level(), b->ref);
                req_b(&q, i + 1);
                // One 16-bit unit needs at most three bytes in UTF-8, which sets the size of this
                // buffer and of the description below.
                char nm[3 * LBOX_COLNAME + 1] = "";
                int nc = 0;
                if (wstoutf8(nm, b->col[i].name, sizeof nm, &nc) < 0)
                    clrerr();
                uint8_t k[3 * LBOX_COLNAME + 8];
                int len = int(std::strlen(nm));
                std::memcpy(k, nm, size_t(len));
                k[len++] = 0;
                k[len++] = uint8_t(b->col[i].kind - 256);
                k[len++] = uint8_t(b->col[i].len);
                req_k(&q, k, len);
                if ((r = cli_send(&q, wn)) < 0)
                    return r;
            }
        }
    } else if ((r = old_listdef(b, wn)) < 0) {
        return r;
    }
    // The title is addressed to the window here, while lbox_dlg, whose boxes share a dialog,
    // addresses it to the box.
    if (b->title[0]) {
        cli_req q;
        req_begin(&q, RC_SCREEN, cli_level() >= 2 ? 51 : 50);
        req_ref(&q, cli_level(), fld_window(wn));
        req_ws(&q, b->title);
        if ((r = cli_send(&q, wn)) < 0)
            return r;
    }
    // The window is shown with an empty list; the lines come only with a later Fillbox or with a
    // refill asked for during Pick.
    if ((r = cli_winstate(wn, '9')) < 0)
        return r;
    return next_of(p, n);
}

// ---- Fillbox, Pick, Setlbox, Dislbox

int fillbox_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int entry;
    lbox_rec *b;
    int r = find_box(p, in, &entry, &b);
    if (r < 0)
        return r;
    bool img = (b->flags & LB_KEYIMG) || cli_level() > 1;
    // The request number follows the same rule as the marks: one for key-image boxes and clients
    // above level 1, another for plain boxes on old clients.
    if ((r = send_ref(img ? 45 : 39, b->ref)) < 0)
        return r;
    r = lbox_fill(b, nullptr, 0, 0, nullptr, nullptr);
    return r < 0 ? r : next_of(p, n);
}

int pick_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int entry;
    lbox_rec *b;
    int r = find_box(p, in, &entry, &b);
    if (r < 0)
        return r;
    int wn = r;
    bool img = (b->flags & LB_KEYIMG) || cli_level() > 1;
    cli_req q;
    // The request is built once and reused for each round of the loop.
    req_begin(&q, RC_CONTROL, img ? 24 : 23);
    req_ref(&q, cli_level(), b->ref);
    int code;
    bool sent = false;
    for (;;) {
        cli_evt e{};
        code = cli_ask(&q, wn, &e, sent);
        // Cleared after each question, so only the round right after a refill goes without a
        // request.
        sent = false;
        r = 0;
        if (code == 38) {
            // The client asks for the list again from the key image it
            // sends: the box is filled from there and the wait goes on
            // without a new request.
            uint8_t mark[TAB_KEYMAX];
            int marklen = 0;
            r = lbox_fill(b, e.ndata > 0 ? e.data : nullptr, e.ndata, 0, mark, &marklen);
            cli_evtfree(&e);
            if (r < 0)
                return r;
            sent = true;
            continue;
        }
        // These codes bring values along; 7 ends the Pick as well but leaves all variables as they
        // were.
        if (code == 28 || code == 37 || code == 41 || code == 43 || code == 45)
            r = lbox_readback(b, &e);
        // The current box is recorded only after its values were stored without error.
        if (code == 45 && r >= 0)
            inp_settext(SV_CURRBOX, b->name);
        cli_evtfree(&e);
        if (code < 0)
            return code;
        if (r < 0)
            return r;
        if (code == 7 || code == 28 || code == 37 || code == 41 || code == 43 || code == 45)
            break;
    }
    r = sysv_set(SV_STATUS, code);
    return r < 0 ? r : next_of(p, n);
}

int setlbox_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int entry;
    lbox_rec *b;
    int r = find_box(p, in, &entry, &b);
    if (r < 0)
        return r;
    uint8_t data[TAB_KEYMAX > VALMAX ? TAB_KEYMAX : VALMAX];
    int len = 0;
    // A non-key-image box has keyparts 0, which asks for the complete key, matching the image its
    // lines carry on newer clients.
    if ((b->flags & LB_KEYIMG) || cli_level() > 1)
        len = record_key(b, b->keyparts, data);
    // A box without a key has no image, so the current record's packed values identify the line,
    // as they do in a fill.
    if (len <= 0)
        len = line_values(b, data, sizeof data);
    if (len < 0)
        return len;
    r = send_mark(b, in->w[0] == I_DISLBOX, data, len);
    return r < 0 ? r : next_of(p, n);
}

// ---- Selbox

int selbox_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    if (!nodeok(p, in->w[3]))
        return seterr(E_SYNTAX, "Selbox");
    const prg_node *body = prg_exp(p, in->w[3]);
    int32_t pos[2] = {};
    int r;
    if (nodeok(p, body->w[3])) {
        if ((r = calcint(p, body->w[3], &pos[0])) < 0)
            return r;
        int second = prg_exp(p, body->w[3])->w[5];
        if (nodeok(p, second) && (r = calcint(p, second, &pos[1])) < 0)
            return r;
    }
    char16_t title[256] = {};
    int timg = body->w[4];
    int texpr = nodeok(p, timg) ? prg_exp(p, timg)->w[3] : 0;
    if (nodeok(p, texpr) && (r = text_of(p, texpr, title, 256, "Selbox")) < 0)
        return r;
    int items = nodeok(p, body->w[2]) ? prg_exp(p, body->w[2])->w[3] : 0;
    int count = 0, width = 0;
    for (int k = items; nodeok(p, k); k = prg_exp(p, k)->w[5])
        count++;
    // Without items nothing is shown and the result variable keeps its value; the same holds
    // further down when every text is empty.
    if (count == 0)
        return next_of(p, n);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    // All texts share one block of 256 units each, so item i starts at texts + 256 * i.
    auto *texts = static_cast<char16_t *>(kvg_malloc(pool, sizeof(char16_t) * 256 * size_t(count)));
    if (!texts) {
        r = -errlast();
        kvg_free(pool);
        return r;
    }
    int i = 0;
    for (int k = items; nodeok(p, k); k = prg_exp(p, k)->w[5], i++) {
        if ((r = calcstr16(texts + 256 * i, 256, p, k)) < 0) {
            kvg_free(pool);
            return r;
        }
        int w = len16(texts + 256 * i);
        if (w > width)
            width = w;
    }
    if (width == 0) {
        kvg_free(pool);
        return next_of(p, n);
    }
    int result = in->w[5];
    // The result variable also serves as input: its value before the instruction is the item
    // marked at the start, or the first when it cannot be read.
    int32_t presel = var_int(p, result, 1);
    int level = cli_level();
    int entry = win_open("_sel", 0, 0, 0, ctx().level + 1);
    if (entry < 0) {
        kvg_free(pool);
        return entry;
    }
    int wn = win_get(entry)->number;
    // From here on both the window and the pool are held, so every exit goes through this
    // function.
    auto done = [&](int rr) {
        win_close(wn, 0);
        kvg_free(pool);
        return rr;
    };
    fld_ref ref = fld_window(wn);
    if (level >= 2) {
        ref.key[1] = 34;
        ref.key[2] = 1;
        char tail[32];
        // The size is derived from the items: 5 items with a longest text of 12 units give
        // ";40;48".
        std::snprintf(tail, sizeof tail, ";%d;%d", 8 * count, 4 * width);
        if ((r = send_texts87(ref, "&SELBOX", title, tail)) < 0)
            return done(r);
        uint8_t empty[8];
        int ne = 0;
        val_rec v{};
        if (cst_settext16(&v, u"") >= 0)
            ne = pk_val(empty, sizeof empty, &v, 1);
        cst_freetmp(&v);
        // A Choose sends its second texts and headings at this point; a Selbox has neither, so two
        // blocks with an empty text take their places.
        for (int twice = 0; twice < 2; twice++)
            if ((r = send_block42(ref, empty, ne > 0 ? ne : 0)) < 0)
                return done(r);
    } else {
        // For old clients the title counts towards the width too, so a title longer than all items
        // widens the window.
        int cw = width > len16(title) ? width : len16(title);
        if ((r = cli_old().geometry(wn, 13, 2, pos[0], pos[1], 8 * count, 4 * cw)) < 0)
            return done(r);
        if (title[0] && (r = cli_old().objtitle(fld_window(wn), title)) < 0)
            return done(r);
        if ((r = cli_old().listdef(wn * 65536 + 0x2101, title, nullptr, cw)) < 0)
            return done(r);
        int code = cli_old().posreq(wn * 65536, wn * 65536 + 0x2101, pos[0], pos[1]);
        if (code < 0)
            return done(code);
        ref.key[1] = uint8_t(code);
    }
    if ((r = cli_winstate(wn, '9')) < 0 || (r = send_ref(36, ref)) < 0)
        return done(r);
    for (i = 0; i < count; i++) {
        uint8_t packed[1100];
        int np = 0;
        val_rec v{};
        if ((r = cst_settext16(&v, texts + 256 * i)) >= 0 && (np = pk_val(packed, sizeof packed, &v, 1)) <= 0)
            r = seterr(E_NOMEM, "Selbox");
        cst_freetmp(&v);
        if (r < 0)
            return done(r);
        cli_req q;
        req_begin(&q, RC_SCREEN, 1);
        req_b(&q, level >= 2 ? 43 : 35);
        req_ref(&q, level, ref);
        req_w(&q, i + 1);
        if (level >= 2) {
            // The line's key image is simply its number in two bytes, high byte first: item 300 is
            // 01 2C. The client sends it back as its answer.
            uint8_t block[2] = {uint8_t((i + 1) >> 8), uint8_t(i + 1)};
            req_b(&q, 0);
            req_s(&q, "");
            req_k(&q, packed, np);
            req_k(&q, block, 2);
            req_k(&q, nullptr, 0);
        } else {
            req_w(&q, 245);
            req_k(&q, packed, np);
        }
        if ((r = cli_send(&q, wn)) < 0)
            return done(r);
    }
    if ((r = send_ref(37, ref)) < 0)
        return done(r);
    if (level >= 2 && presel > 0) {
        // The start mark is kept within the list: 9 with five items marks item 5, while 0 or a
        // negative value marks none.
        int k = presel < count ? presel : count;
        uint8_t block[2] = {uint8_t(k >> 8), uint8_t(k)};
        cli_req q;
        req_begin(&q, RC_SCREEN, 46);
        req_ref(&q, level, ref);
        req_k(&q, block, 2);
        if ((r = cli_send(&q, wn)) < 0)
            return done(r);
    }
    int chosen = 0, code;
    for (;;) {
        cli_evt e{};
        code = lbox_ask(ref, wn, &e);
        if (code == 28 || code == 48 || code == 49) {
            if (level >= 2) {
                // The answer is the two-byte number given to the line, so equal texts are still
                // told apart here.
                chosen = e.ndata >= 2 ? be_get16(e.data) : 0;
            } else if (e.val.kind == K_STR) {
                char16_t got[256] = {};
                // This is a plain copy of the event's value, which still belongs to the event and
                // is released with it, not here.
                val_rec v = e.val;
                char buf[1100];
                if (valtext(&v, buf) >= 0)
                    strtows(got, buf, 256);
                // Old clients answer with the text, so it is compared with every item in turn;
                // among equal texts the first one counts.
                for (int k = 0; k < count && !chosen; k++)
                    if (std::memcmp(got, texts + 256 * k, sizeof(char16_t) * 256) == 0)
                        chosen = k + 1;
            }
        }
        cli_evtfree(&e);
        if (code < 0)
            return done(code);
        if (code == 7 || code == 28 || code == 48 || code == 49)
            break;
    }
    // The variable is written also when the box was left with 7, and then receives 0, so the
    // program can tell that nothing was chosen.
    if (nodeok(p, result)) {
        val_rec v{};
        cst_setint(&v, chosen);
        if ((r = store_var(p, result, &v)) < 0)
            return done(r);
    }
    return done(next_of(p, n));
}

} // namespace

int lbox_dlg(pool_hdl pool, prg_obj *p, int node, int entry, int index)
{
    if (!nodeok(p, node))
        return seterr(E_SYNTAX, "lbox_dlg");
    int op = prg_exp(p, node)->w[0];
    // A dialog node carries the instruction's opcode as its kind, so the flags are derived as in
    // lbox_i, with the two-level box as an addition.
    int flags = op == I_PICKBOX   ? LB_KEYIMG
                : op == I_TREEBOX ? (LB_KEYIMG | LB_TREE)
                : op == I_LEFTBOX ? (LB_KEYIMG | LB_TWOLVL)
                                  : 0;
    lbox_rec *b;
    int r = ld_wsl(pool, p, node, &b, flags);
    if (r < 0)
        return r;
    const win_ent *w = win_get(entry);
    int wn = w ? w->number : 0;
    int32_t id = wn * 65536 + 0x2504 + index;
    b->ref = fld_window(wn);
    if (cli_level() <= 1) {
        bool two = flags & LB_TWOLVL;
        // A plain list is 0x21. Key-image boxes start from 1, or 0xC1 with two levels, and an
        // order adds 0x10: an ordered Pickbox gives 0x11, an ordered two-level box 0xD1.
        int how = !(flags & LB_KEYIMG) ? 0x21 : (two ? 65 | 0x80 : 1) | (b->order ? 0x10 : 0);
        int code = cli_old().listreq(id, b->pos[1], b->pos[0], how, wn * 65536);
        if (code < 0)
            return code;
        b->ref.key[1] = uint8_t(code);
    }
    // Old clients assign the reference by their answer above, whereas newer ones use the box
    // number, which exists only after this call.
    int boxno = win_addbox(entry, b);
    if (boxno < 0)
        return boxno;
    if (cli_level() >= 2) {
        b->ref.key[1] = 33;
        b->ref.key[2] = uint8_t(boxno);
    }
    if (b->title[0]) {
        cli_req q;
        req_begin(&q, RC_SCREEN, cli_level() >= 2 ? 51 : 50);
        req_ref(&q, cli_level(), b->ref);
        req_ws(&q, b->title);
        if ((r = cli_send(&q, wn)) < 0)
            return r;
    }
    if (cli_level() > 65 &&
        ((r = send_block42(b->ref, b->heads, b->lheads)) < 0 || (r = send_block42(b->ref, b->seconds, b->lseconds)) < 0))
        return r;
    // The caller gets the table's number, not 0, on success.
    return b->table;
}

int lbox_dlgform(pool_hdl pool, int entry, const char16_t *const texts[3], const char *value)
{
    const win_ent *w = win_get(entry);
    if (!w)
        return seterr(E_BADARG, "lbox_dlgform");
    auto *b = static_cast<lbox_rec *>(kvg_malloc(pool, sizeof(lbox_rec)));
    if (!b)
        return -errlast();
    // This record has no table, program or columns, only a name and a reference, so it cannot be
    // filled like the boxes made by ld_wsl.
    std::memset(b, 0, sizeof *b);
    strncpyz(b->name, w->name, sizeof b->name);
    b->ref = fld_window(w->number);
    b->ref.key[1] = 33;
    b->ref.key[3] = 1;
    int r = win_addbox(entry, b);
    // Clients below level 2 are sent nothing: the box is only entered in the window, and that
    // counts as success.
    if (r < 0 || cli_level() < 2)
        return r < 0 ? r : 0;
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 87);
    req_ref(&q, cli_level(), b->ref);
    for (int i = 0; i < 3; i++)
        req_ws(&q, texts[i]);
    if (q.bad)
        return seterr(E_BADARG, "cli_send");
    // The value follows the request as a block of its 32-bit length and its bytes without the
    // terminator. It must not be null; an empty string sends length 0.
    size_t n = std::strlen(value);
    std::vector<uint8_t> more(4 + n);
    be_put32(more.data(), uint32_t(n));
    std::memcpy(more.data() + 4, value, n);
    return cli_sendraw(q.data, q.len, more.data(), int(more.size()), w->number);
}

// Must run before a program uses these instructions. Opcodes that share a handler are told apart
// inside it by w[0], as lbox_i and setlbox_i do.
void lbox_register()
{
    ins_reg(I_CHOOSE, choose_i);
    ins_reg(I_LISTBOX, lbox_i);
    ins_reg(I_PICKBOX, lbox_i);
    ins_reg(I_TREEBOX, lbox_i);
    ins_reg(I_FILLBOX, fillbox_i);
    ins_reg(I_PICK, pick_i);
    ins_reg(I_SETLBOX, setlbox_i);
    ins_reg(I_DISLBOX, setlbox_i);
    ins_reg(I_SELBOX, selbox_i);
    ins_reg(I_POKLTB, pokltb_i);
    ins_reg(I_PIKLTB, pikltb_i);
    ins_reg(I_TITCOL, titcol_i);
    ins_reg(I_DISCOMBO, discombo_i);
}
