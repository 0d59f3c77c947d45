// List columns on the client, titles, local menus, action labels and the
// formats of mask fields (see coldisp.h).
#include "engine/ui/coldisp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/call.h"
#include "engine/core/fmt.h"
#include "engine/ui/cli.h"
#include "engine/ui/msk.h"
#include "engine/ui/mskopen.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/cls.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/str.h"
#include "runtime/varstr.h"

namespace {

// Sends the client what it needs to show list columns, titles, menu texts and action labels, and
// reads formats and field references out of a program's expression nodes. Each column carries
// counters that must keep step with the requests sent: open counts nested shows, known the lines
// announced so far. col_show changes open and then passes lines not yet announced to col_lines,
// which changes known. Titles and formats come from evaluating nodes, and one that cannot be
// evaluated counts as empty instead of stopping the caller.
constexpr int N_DISPLAY = 313, N_PAIRLINE = 333, N_BOX = 339, N_BOX2 = 357;
constexpr int LABEL_CHARS = 60; // an action label, its end included

// Node numbers start at 1 and 0 stands for no node, so this test comes before prg_exp wherever a
// number was read from another node.
bool nodeok(prg_obj *o, int n) { return n >= 1 && n <= o->t_exp.count; }

// Columns are numbered from 1 here but stored from 0. On null the error is already set, which is
// why callers return -errlast().
msk_col *column(int s, int col)
{
    msk_slot *m = msk_get(s);
    if (!m || col < 1 || col > m->ncol) {
        seterr(E_NOCOLUMN, "col_show");
        return nullptr;
    }
    return &m->cols[col - 1];
}

// The column's reference without a line.
int colref(int s, const msk_col *c, fld_ref *ref)
{
    int r = fld_ident(s, c, nullptr, ref);
    ref->first = ref->second = 0;
    return r;
}

// The key bytes of a reference as text.
void reftext(const fld_ref &ref, char *out)
{
    std::memcpy(out, ref.key, sizeof ref.key);
    out[sizeof ref.key] = 0;
}

// The reference goes out without a line, because the line and the count follow as elements of
// their own.
int lines_req(int s, const msk_col *c, int code, int line, int count)
{
    fld_ref ref;
    int r = colref(s, c, &ref);
    if (r < 0)
        return r;
    cli_req q;
    req_begin(&q, RC_SCREEN, code);
    req_ref(&q, cli_level(), ref);
    req_w(&q, line);
    req_w(&q, count);
    return cli_send(&q, cli_window());
}

// The literal format text of display node `disp`.
int disp_format(prg_obj *o, int disp, char *out, int size)
{
    // Returns 1 only for a format written as a literal text. For any other node, or a text that
    // fails to evaluate, it returns 0 and leaves out empty.
    out[0] = 0;
    if (!nodeok(o, disp) || prg_exp(o, disp)->w[0] != N_DISPLAY)
        return 0;
    int f = prg_exp(o, disp)->w[3];
    if (!nodeok(o, f) || prg_exp(o, f)->w[0] != N_LDSTR)
        return 0;
    err_scope scope;
    if (calcstr8(out, size, o, f) < 0) {
        scope.forget();
        out[0] = 0;
        return 0;
    }
    return 1;
}

// The kind part of a format for a value of kind vkind (placement, kind
// letter and options; empty when the format has none).
void kind_part(const char *fmt, int vkind, char *out)
{
    // Receives the other half of the split, which is not used. The size of out is not passed on;
    // the callers here give it 64 bytes.
    char mask[512];
    err_scope scope;
    if (fmt_split(fmt, vkind, out, mask) < 0) {
        scope.forget();
        out[0] = 0;
    }
}

// The title of a field or column item node (its w1) as 16-bit text:
// a pair-line node gives its first expression (for an item the title the
// compiler put in its w1); empty when it is not a text.
void title_of(prg_obj *o, int node, char16_t *out, int size)
{
    out[0] = 0;
    if (!nodeok(o, node))
        return;
    const prg_node *t = prg_exp(o, node);
    // A pair line: an item's title in its w1, a field's first expression
    // in its w3.
    if (t->w[0] == N_PAIRLINE)
        node = t->w[1] ? t->w[1] : t->w[3];
    if (!nodeok(o, node))
        return;
    err_scope scope;
    val_rec v{};
    if (calcchk(&v, o, node) < 0) {
        scope.forget();
        return;
    }
    // A value of another kind, such as a number, leaves the title empty. A text is cut to size - 1
    // characters to leave room for the end.
    if (v.kind == K_STR && v.text) {
        const char16_t *x = wvarstr_text(v.text);
        int n = 0;
        for (; x && x[n] && n < size - 1; n++)
            out[n] = x[n];
        out[n] = 0;
    }
    cst_freetmp(&v);
}

} // namespace

// Op 11 raises known and op 10 lowers it, by the lines added or taken away. Once known reaches
// maxlines, the lines added by request are one fewer than those counted, and the first op 10 after
// that adds the one line back. The column's known must therefore be changed nowhere else without
// the matching request.
int col_lines(int s, int col, int op, int line, int count)
{
    msk_col *c = column(s, col);
    if (!c)
        return -errlast();
    int max = c->maxlines;
    if (op == 10) {
        // With maxlines 10, known 10 and count 3, one line is added at 10 first and then three are
        // taken away, while known drops to 7.
        if (c->known >= max) {
            int r = lines_req(s, c, 11, c->known, 1);
            if (r < 0)
                return r;
        }
        c->known = static_cast<int16_t>(c->known > count ? c->known - count : 0);
        return lines_req(s, c, 10, line, count);
    }
    if (op != 11)
        return seterr(E_BADARG, "col_lines");
    // The test is strict: an addition that would exactly reach maxlines takes the path below.
    if (c->known + count < max) {
        c->known = static_cast<int16_t>(c->known + count);
        return lines_req(s, c, 11, line, count);
    }
    int room = max - c->known, n = room;
    if (room > 0 && c->known > 0 && line < max) {
        int r = lines_req(s, c, 10, c->known + 1, 1);
        if (r < 0)
            return r;
        if (line > c->known)
            line = c->known;
    } else {
        // With nothing to take away first, one line fewer is sent instead. A column already full
        // has room 0, so n is -1 and nothing is sent.
        n = room - 1;
    }
    c->known = static_cast<int16_t>(c->known + room);
    return n > 0 ? lines_req(s, c, 11, line, n) : 0;
}

int col_show(int s, int col, int mode, bool dspzo)
{
    msk_col *c = column(s, col);
    if (!c)
        return -errlast();
    // Decided before open changes: after two shows and two calls with mode 1, only the first show
    // and the last mode 1 send a request.
    bool go = mode == 1 ? c->open == 1 : c->open == 0;
    if (mode != 1)
        c->open++;
    else if (c->open > 0)
        c->open--;
    fld_ref ref;
    int r = colref(s, c, &ref);
    if (r < 0)
        return r;
    // With dspzo a show sends the key as text in a control request, and mode 1 sends nothing,
    // though open has still been counted down.
    if (go && dspzo && mode != 1) {
        char text[sizeof ref.key + 1];
        reftext(ref, text);
        cli_req q;
        req_begin(&q, RC_CONTROL, 21);
        req_s(&q, text);
        r = cli_send(&q, cli_window());
    } else if (go && !dspzo) {
        cli_req q;
        req_begin(&q, RC_SCREEN, 38);
        req_ref(&q, cli_level(), ref);
        int byte = mode, number = -1;
        if (cli_level() >= 4) {
            // With 30 lines of which 10 are visible, a first show with mode 0 sends byte 2 and
            // number 10. This branch leaves started alone; the other one sets it, and mode 3 there
            // sends 20.
            if (c->lines > c->visible && !c->started && mode == 0) {
                byte = 2;
                number = c->visible;
            } else {
                number = mode == 3 ? c->lines - c->visible : c->lines;
                c->started = 1;
            }
        }
        req_b(&q, byte);
        // Below level 4 number is still -1 and the request ends with the byte.
        if (number >= 0)
            req_w(&q, number);
        r = cli_send(&q, cli_window());
    }
    if (r < 0 || mode == 1 || c->lines <= c->known)
        return r < 0 ? r : 0;
    return col_lines(s, col, 11, c->known + 1, c->lines - c->known);
}

int msk_titles(int s)
{
    msk_slot *m = msk_get(s);
    if (!m)
        return seterr(E_NOTLOADED, "msk_titles");
    const cli_oldops &ops = cli_old();
    prg_obj *o = &m->prg;
    char16_t title[256];
    // Exactly the key bytes and the end that reftext writes.
    char text[15];
    auto send = [&](const fld_ref &ref) {
        reftext(ref, text);
        return ops.elemtext(text, ref.first || ref.second, 0, title);
    };
    for (int f = 0; f < m->nfld; f++) {
        msk_fld &x = m->flds[f];
        fld_ref ref;
        int r = 0;
        // Kind 21 stands for a list column, and elem is then its number from 1. Its items have
        // titles of their own, told apart by the second index.
        if (x.kind == 21) {
            msk_col &c = m->cols[x.elem - 1];
            for (int i = 0; r >= 0 && i < c.nitems; i++) {
                if (!nodeok(o, c.items[i].node))
                    continue;
                title_of(o, prg_exp(o, c.items[i].node)->w[1], title, 256);
                // A failed fld_ident leaves r negative, so the loop condition ends the loop and
                // the error is returned below.
                if (!title[0] || (r = fld_ident(s, &c, nullptr, &ref)) < 0)
                    continue;
                // Set after fld_ident, which fills the reference anew for each item.
                ref.second = static_cast<int16_t>(i + 1);
                r = send(ref);
            }
        } else if (nodeok(o, x.node)) {
            title_of(o, prg_exp(o, x.node)->w[1], title, 256);
            if (title[0] && (r = fld_ident(s, nullptr, &x, &ref)) >= 0)
                r = send(ref);
        }
        if (r < 0)
            return r;
    }
    // Boxes with a title: the screen's name followed by the box's.
    for (int i = 0; const msk_obj *b = msk_objget(s, i); i++) {
        if (!nodeok(o, b->node))
            continue;
        const prg_node *n = prg_exp(o, b->node);
        if ((n->w[0] != N_BOX && n->w[0] != N_BOX2) || !nodeok(o, n->w[1]) || prg_exp(o, n->w[1])->w[0] == 0)
            continue;
        title_of(o, n->w[1], title, 256);
        if (!title[0])
            continue;
        // Two names of at most 14 characters are joined without padding, so "ORD" and "HEAD" give
        // "ORDHEAD".
        char ref[2 * sizeof b->name + 1];
        std::snprintf(ref, sizeof ref, "%.14s%.14s", m->objname, b->name);
        int r = ops.blktitle(ref, title);
        if (r < 0)
            return r;
    }
    return 0;
}

int lib_send(int lib, const char *name)
{
    int letter = 'L';
    const char *p = name ? name : "";
    // The letter fills the upper part of the code and the number its low byte: "S12" gives 83 *
    // 256 + 12 = 21260, while "12" is taken as L and gives 19468.
    if (*p == 'S' || *p == 'A')
        letter = *p++;
    char *end = nullptr;
    long number = std::strtol(p, &end, 10);
    if (!*p || *end || number < 0 || number > 255)
        return seterr(E_BADARG, "lib_send");
    int32_t code = letter * 256 + static_cast<int32_t>(number);
    char16_t text[FMT_MAXTEXT + 1];
    // Text -1 has one character per entry, so its length is the number of entries; texts 1 to
    // count follow in requests of their own.
    lib_txt(lib, -1, text);
    int count = 0;
    while (text[count])
        count++;
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 36);
    req_l(&q, code);
    req_b(&q, count);
    req_ws(&q, text);
    int r = cli_send(&q, 0);
    for (int i = 1; r >= 0 && i <= count; i++) {
        lib_txt(lib, i, text);
        req_begin(&q, RC_SCREEN, 66);
        req_l(&q, code);
        req_b(&q, i);
        req_ws(&q, text);
        r = cli_send(&q, 0);
    }
    return r < 0 ? r : 0;
}

// Sends one request per code that has a label. With labels for 3 and 7 only, they go out as 88
// with 1027 and 24 with 1031.
int act_labels(act_table *t)
{
    char16_t label[LABEL_CHARS];
    bool first = true;
    cli_req q;
    for (int code = 1; code <= 254; code++) {
        label[0] = 0;
        if (!act_label(code, t, label) || !label[0])
            continue;
        req_begin(&q, RC_SCREEN, 1);
        req_b(&q, 94);
        req_b(&q, first ? 88 : 24);
        req_w(&q, code + 1024);
        req_ws(&q, label);
        req_w(&q, 0);
        req_s(&q, "");
        int r = cli_send(&q, 0);
        if (r < 0)
            return r;
        first = false;
    }
    // When no label was found, nothing has been sent yet, so the request without labels goes out
    // instead.
    return first ? act_nolabels() : 0;
}

// Keeps the order of elements used by act_labels, with zero codes and empty texts.
int act_nolabels()
{
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 94);
    req_b(&q, 64);
    req_w(&q, 0);
    req_s(&q, "");
    req_w(&q, 0);
    req_s(&q, "");
    int r = cli_send(&q, 0);
    return r < 0 ? r : 0;
}

// Items are numbered from 0, unlike columns. An unknown screen or item gives 0 and an empty text.
int item_format(int s, int item, char *out, int size)
{
    out[0] = 0;
    msk_slot *m = msk_get(s);
    if (!m || item < 0 || item >= m->nitem || !nodeok(&m->prg, m->items[item].node))
        return 0;
    return disp_format(&m->prg, prg_exp(&m->prg, m->items[item].node)->w[3], out, size);
}

bool fmt_noinput(const char *fmt, int vkind)
{
    // The sign is looked for in the whole format, before it is split by kind.
    if (fmt[0] == '-')
        return true;
    char kind[64];
    kind_part(fmt, vkind, kind);
    // If the format cannot be split, kind is empty and the answer is false.
    return std::strpbrk(kind, "Pp") != nullptr;
}

bool fmt_colour(const char *fmt, int vkind)
{
    if (!fmt[0])
        return false;
    char kind[64];
    kind_part(fmt, vkind, kind);
    return std::strchr(kind, 'c') != nullptr;
}

int fld_refof(prg_obj *p, int node, fld_ref *out)
{
    *out = fld_ref{};
    if (node < 1 || node > p->t_exp.count || prg_exp(p, node)->w[0] != N_VAR)
        return seterr(E_VALUE, "dim");
    int sel, ref;
    int16_t idx[VAR_MAXDIM];
    int cnt = varidx(p, prg_exp(p, node), &sel, &ref, idx);
    if (cnt < 0)
        return cnt;
    var_desc *d = nullptr;
    int r = varfind(p, sel, ref, &d, 0);
    if (r < 0)
        return r;
    int s = msk_byid(d->cls);
    msk_slot *m = s > 0 ? msk_get(s) : nullptr;
    msk_var *v = m ? msk_varof(d) : nullptr;
    if (!v)
        return seterr(E_NOVAR, d->name);
    // Counts from 0 whatever the lower bound: index 3 with lower bound 1 gives 2, and a variable
    // without an index gives 0. Further indexes play no part.
    int e = cnt > 0 ? idx[0] - d->lower : 0;
    if (e < 0 || e >= d->size)
        return seterr(E_INDEX, d->name);
    for (int c = 0; c < m->ncol; c++)
        for (int i = 0; i < m->cols[c].nitems; i++)
            if (m->cols[c].items[i].var == v) {
                // Columns are searched before single fields, so a variable that is a column item
                // gets its line from the index. The indexes are set after fld_ident, which fills
                // the whole reference.
                if ((r = fld_ident(s, &m->cols[c], nullptr, out)) < 0)
                    return r;
                out->first = static_cast<int16_t>(e + 1);
                out->second = static_cast<int16_t>(i + 1);
                return 0;
            }
    for (int f = 0; f < m->nfld; f++)
        if (m->flds[f].var == v && (m->flds[f].kind == 21 || m->flds[f].elem == e))
            return fld_ident(s, m->flds[f].kind == 21 ? &m->cols[m->flds[f].elem - 1] : nullptr, &m->flds[f], out);
    return seterr(E_NOVAR, d->name);
}
