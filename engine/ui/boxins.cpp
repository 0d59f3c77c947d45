// Window, box and screen instructions (see boxins.h).
#include "engine/ui/boxins.h"

#include <cstring>

#include "comm/chan.h"
#include "engine/core/call.h"
#include "engine/core/instab.h"
#include "engine/ui/cli.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/str.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// The limit counts 16-bit units without the ending zero, so buffers for such a text have 256.
constexpr int TEXTMAX = 255; // characters of a box text or title

// Nodes are numbered from 1, so an operand word of 0 fails here like a number past the end. Where
// an operand may be left out, the handler tests for 0 first.
bool node_ok(const prg_obj *p, int n) { return n >= 1 && n <= p->t_exp.count; }
const char *kwof(const prg_node *in) { return kwname(KW_INSTR, in->w[0]); }

// The next node of a list (word 5), 0 at its end or on a bad chain.
int next_of(prg_obj *p, int k) { return node_ok(p, k) ? prg_exp(p, k)->w[5] : 0; }

// The kind number handed to cli_msgbox; 0 marks an opcode that is not a message box, which boite_i
// uses as its guard.
int kind_of(int opcode)
{
    switch (opcode) {
    case I_ERRBOX: return 2;
    case I_WRNBOX: return 3;
    case I_QSTBOX: return 4;
    case I_INFBOX: return 6;
    case I_ENDBOX: return 7;
    default: return 0;
    }
}

// The variable of a result or index operand and its indexes.
struct target {
    var_desc *d;
    int16_t idx[VAR_MAXDIM];
    // Entries of idx filled by varidx.
    int n;
};

// Resolves a variable operand in two steps: varidx evaluates the indexes and yields the numbers
// that identify the variable, then varfind turns these into the descriptor. A constant or an
// expression is a syntax error under the name who. After a failure t may be partly filled, so test
// the result before using t->d.
int target_of(prg_obj *p, int node, target *t, const char *who)
{
    if (!node_ok(p, node))
        return seterr(E_SYNTAX, who);
    prg_node *e = prg_exp(p, node);
    if (e->w[0] != N_VAR && e->w[0] != N_SYSVAR)
        return seterr(E_SYNTAX, who);
    int sel, ref;
    int ni = varidx(p, e, &sel, &ref, t->idx);
    if (ni < 0)
        return ni;
    t->n = ni;
    return varfind(p, sel, ref, &t->d, 0);
}

// Tested before cvlng is called, so a text that holds digits is a kind error and is not converted.
bool is_number(int kind)
{
    switch (kind) {
    case K_BYTE:
    case K_SHORT:
    case K_INT:
    case K_DEC:
    case K_FLOAT:
    case K_DBL:
    case K_BCD: return true;
    default: return false;
    }
}

// 16-bit text as UTF-8 (out: 256 * 3 + 1 bytes).
void utf8_of(char *out, const char16_t *w)
{
    // Three bytes for each 16-bit unit are enough, since a surrogate pair takes four bytes for two
    // units. A text that cannot be converted becomes empty and its error is dropped, so the
    // request still goes out.
    if (wstoutf8(out, w, 256 * 3 + 1, nullptr) < 0) {
        clrerr();
        out[0] = 0;
    }
}

// ---- Boxclr, Boxact

int boxact_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (in->w[0] != I_BOXCLR && in->w[0] != I_BOXACT)
        return seterr(E_BADARG, "boxact_i");
    char name[WIN_NAMELEN + 1];
    int r = box_winname(p, in->w[3], name);
    if (r < 0)
        return r;
    int w = win_find(name);
    if (w < 0)
        return w;
    int state = '<';
    if (in->w[0] == I_BOXACT) {
        // Boxact without a value counts as 1 and gives '=', as do 0 and negative values. A value
        // of 2 gives 62, the code just after '=' (61), and 5 gives 65.
        int32_t v = 1;
        if (in->w[4] && (r = box_int(p, in->w[4], &v, kwof(in))) < 0)
            return r;
        // '=' with a value above 1 is recorded as the value + 60 (its byte
        // on the wire is the value + 3).
        state = v > 1 ? (v + 60) & 0xFF : '=';
    }
    r = cli_winstate(w, state);
    // Word 2 holds the number of the next instruction, which a handler returns on success; a
    // negative result is an error. The handlers below keep to this.
    return r < 0 ? r : in->w[2];
}

// ---- message boxes

// Answers 1 and 3 are stored as 2, 4 and 5 as 1.
int32_t stored_answer(int32_t a)
{
    if (a == 1 || a == 3)
        return 2;
    if (a == 4 || a == 5)
        return 1;
    return a;
}

// box_msgargs evaluates the operands, cli_msgbox returns the answer, and box_store writes it,
// recoded, to the result variable. An operand error therefore ends the instruction before a box is
// requested.
int boite_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (!kind_of(in->w[0]))
        return seterr(E_BADARG, "boite_i");
    box_args b;
    int r = box_msgargs(p, n, &b);
    if (r < 0)
        return r;
    // Without a text no box is requested and the result variable is not written, although the
    // operands were evaluated and their errors counted.
    if (!b.has_text)
        return in->w[2];
    char title[256 * 3 + 1], text[256 * 3 + 1];
    utf8_of(title, b.title);
    utf8_of(text, b.text);
    int answer = cli_msgbox(b.kind, title, text, b.deflt, b.option);
    if (answer < 0)
        return answer;
    if (b.result && (r = box_store(p, b.result, stored_answer(answer))) < 0)
        return r;
    return in->w[2];
}

// ---- Hlpbox, Titled

int hlpbox_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char16_t text[TEXTMAX + 1] = u"";
    // The operand may be left out; the empty text set above is then sent.
    int r = in->w[3] ? box_text(p, in->w[3], text, TEXTMAX + 1, "Hlpbox") : 0;
    if (r < 0)
        return r;
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 3);
    req_ws(&q, text);
    r = cli_send(&q, 0);
    return r < 0 ? r : in->w[2];
}

// The window must already be known here, unlike in formula_i, which enters an unknown one.
int titled_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char name[WIN_NAMELEN + 1] = "_ad1";
    int r = in->w[3] ? box_winname(p, in->w[3], name) : 0;
    if (r < 0)
        return r;
    int w = win_find(name);
    if (w < 0)
        return w;
    if (!in->w[5])
        return seterr(E_SYNTAX, kwof(in));
    char16_t text[TEXTMAX + 1];
    // An error in the title is reported under the window's name, not under the keyword.
    if ((r = box_text(p, in->w[5], text, TEXTMAX + 1, name)) < 0)
        return r;
    cli_req q;
    req_begin(&q, RC_SCREEN, cli_level() >= 2 ? 51 : 50);
    req_ref(&q, cli_level(), fld_window(w));
    req_ws(&q, text);
    r = cli_send(&q, w);
    return r < 0 ? r : in->w[2];
}

// ---- Enable, Disable

int send_action(int32_t v, void *on)
{
    // box_ints calls this once for each integer, so a list of three codes sends three requests.
    // Code 5 travels as 1029; on points to the 1 or 0 chosen in enable_i.
    cli_req q;
    req_begin(&q, RC_SCREEN, 64);
    req_l(&q, v + 1024);
    req_b(&q, *static_cast<int *>(on));
    return cli_send(&q, 0);
}

// Codes are sent while the list is walked, so an error further on leaves the earlier ones already
// sent.
int enable_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int on = in->w[0] == I_ENABLE ? 1 : 0;
    int r = box_ints(p, in->w[3], kwof(in), send_action, &on);
    return r < 0 ? r : in->w[2];
}

// ---- Envzo

int envzo_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int ch = cli_channel();
    // Without a client channel, or in batch mode, the instruction does nothing and succeeds.
    int r = ch && !cli_batch() ? com_flush(ch) : 0;
    (void)p;
    return r < 0 ? r : in->w[2];
}

// ---- Inftxt, Infimg

// The information request 14/1/71 for the current window.
int send_info(int b, int32_t number, const char16_t *text, const char16_t *image, int32_t last)
{
    // Inftxt and Infimg share this layout and pass 0 or an empty text for the fields they do not
    // use. The window reference goes in only from level 2 on, between the byte 71 and b.
    int w = cli_window();
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 71);
    if (cli_level() >= 2)
        req_ref(&q, cli_level(), fld_window(w));
    req_b(&q, b & 0xFF);
    req_w(&q, number);
    req_ws(&q, text);
    req_ws(&q, image);
    req_w(&q, last);
    return cli_send(&q, w);
}

// Each step runs only if the one before succeeded, so nothing is sent unless both operands are
// valid. send_info keeps the low byte of the integer: 257 is sent as 1.
int inftxt_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    if (!in->w[3] || !in->w[4])
        return seterr(E_SYNTAX, kw);
    char16_t text[TEXTMAX + 1];
    int32_t v = 0;
    int r = box_text(p, in->w[3], text, TEXTMAX + 1, kw);
    if (r >= 0)
        r = box_int(p, in->w[4], &v, kw);
    if (r >= 0)
        r = send_info(v, 0, text, u"", 0);
    return r < 0 ? r : in->w[2];
}

int infimg_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    // Word 4 leads to the Image node, whose word 3 is the text operand itself; a bad node gives 0
    // and so a syntax error.
    int image = node_ok(p, in->w[4]) ? prg_exp(p, in->w[4])->w[3] : 0;
    if (!in->w[3] || !image)
        return seterr(E_SYNTAX, kw);
    int32_t first = 0, second = 0;
    char16_t text[TEXTMAX + 1];
    int r = box_int(p, in->w[3], &first, kw);
    if (r >= 0)
        r = box_text(p, image, text, TEXTMAX + 1, kw);
    if (r >= 0 && in->w[5])
        r = box_int(p, in->w[5], &second, kw);
    // The first integer decides where the second one goes. With 7 and 3, b is 0, the number 7 and
    // the last field 1027; with 0 and 3, b is 3 and the other two are 0. With 7 alone the last
    // field stays 0, not 1024.
    if (r >= 0)
        r = send_info(first != 0 ? 0 : second, first, u"", text, first != 0 && second != 0 ? second + 1024 : 0);
    return r < 0 ? r : in->w[2];
}

// ---- Formula, Field

int formula_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char name[WIN_NAMELEN + 1];
    int r = box_winname(p, in->w[3], name);
    if (r < 0)
        return r;
    if (!in->w[4])
        return seterr(E_SYNTAX, "Formula");
    char16_t text[TEXTMAX + 1];
    if ((r = box_text(p, in->w[4], text, TEXTMAX + 1, "Formula")) < 0)
        return r;
    // Looked up only after the text is evaluated, so a bad text does not enter a new window in the
    // table.
    int w = win_find(name);
    if (w < 0) {
        // A window not yet known is entered in the table.
        clrerr();
        int e = win_open(name, 0, 0, 0, ctx().level);
        if (e < 0)
            return e;
        // win_open gives a table entry, while the requests need the window's number, as win_find
        // returns it.
        w = win_get(e)->number;
    }
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    // From level 2 on the text goes twice, in the request itself and again in the long block
    // behind it. Below that, only the short form 39 is sent, without a window reference.
    if (cli_level() >= 2) {
        req_b(&q, 87);
        req_ref(&q, cli_level(), fld_window(w));
        req_s(&q, "&FORMULA");
        req_ws(&q, text);
        req_s(&q, "");
        // The long block: a 32-bit length and the text in UTF-8.
        char t8[256 * 3 + 1];
        utf8_of(t8, text);
        int len = static_cast<int>(std::strlen(t8));
        uint8_t more[4 + sizeof t8];
        // High byte first: a length of 300 is sent as 0, 0, 1, 44.
        more[0] = static_cast<uint8_t>(len >> 24);
        more[1] = static_cast<uint8_t>(len >> 16);
        more[2] = static_cast<uint8_t>(len >> 8);
        more[3] = static_cast<uint8_t>(len);
        std::memcpy(more + 4, t8, static_cast<size_t>(len));
        // cli_sendraw gets only the bytes and their count, so a request marked bad while it was
        // built has to be caught here.
        if (q.bad)
            return seterr(E_BADARG, "cli_send");
        r = cli_sendraw(q.data, q.len, more, 4 + len, w);
    } else {
        req_b(&q, 39);
        req_ws(&q, text);
        r = cli_send(&q, w);
    }
    return r < 0 ? r : in->w[2];
}

// Gathers the list into one number and four text slots and sends them in a fixed layout, so
// entries left out travel as 0 or empty texts. The list 12, "a", "b" gives the number 12, two
// texts and two empty slots.
int field_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char name[WIN_NAMELEN + 1];
    int r = box_winname(p, in->w[3], name);
    if (r < 0)
        return r;
    int w = win_find(name);
    if (w < 0)
        return w;
    // An optional integer first, then up to four texts.
    int32_t number = 0;
    char16_t texts[4][TEXTMAX + 1] = {};
    int k = in->w[4], count = 0;
    for (int steps = 0; k && steps <= p->t_exp.count; k = next_of(p, k), ++steps) {
        if (!node_ok(p, k))
            return seterr(E_SYNTAX, "Field");
        val_rec v{};
        r = calcchk(&v, p, k);
        // Only the first entry may be a number; a later one is a kind error, and a fifth text is a
        // syntax error.
        if (r >= 0 && steps == 0 && is_number(v.kind)) {
            r = cvlng(&v);
            number = v.integer;
        } else if (r >= 0 && v.kind != K_STR) {
            r = seterr(E_KIND, "Field");
        } else if (r >= 0 && count >= 4) {
            r = seterr(E_SYNTAX, "Field");
        } else if (r >= 0) {
            wsncpy(texts[count++], wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", TEXTMAX + 1);
        }
        // Released before r is tested, so the error paths free the value too.
        cst_freetmp(&v);
        if (r < 0)
            return r;
    }
    cli_req q;
    req_begin(&q, RC_SCREEN, 1);
    req_b(&q, 40);
    if (cli_level() >= 2)
        req_ref(&q, cli_level(), fld_window(w));
    req_ws(&q, texts[0]);
    req_ws(&q, texts[1]);
    req_ws(&q, texts[2]);
    // The number stands between the third and the fourth text, although it comes first in the
    // list.
    req_w(&q, number);
    req_ws(&q, texts[3]);
    req_ws(&q, u"");
    r = cli_send(&q, w);
    return r < 0 ? r : in->w[2];
}

} // namespace

// ---------------------------------------------------------------- shared

int box_winname(prg_obj *p, int clsent, char *name)
{
    // idnkind gives 0 for a plain name and a value above 0 for a qualified one, which varfmt
    // formats for the message. A name that is too long is cut, not refused.
    char full[256];
    int kind = idnkind(p, clsent, full);
    if (kind < 0)
        return kind;
    if (kind > 0)
        return seterr(E_NOCLASS, varfmt(kind, full));
    strncpyz(name, full, WIN_NAMELEN + 1);
    return 0;
}

// out is emptied first, so it holds a valid text even when the operand fails. A longer text is cut
// without an error, and a null text counts as empty.
int box_text(prg_obj *p, int node, char16_t *out, int size, const char *who)
{
    out[0] = 0;
    if (!node_ok(p, node))
        return seterr(E_SYNTAX, who);
    val_rec v{};
    int r = calcchk(&v, p, node);
    if (r >= 0 && v.kind != K_STR)
        r = seterr(E_KIND, who);
    if (r >= 0)
        wsncpy(out, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", size);
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

// *out is written only after a successful conversion, so a default set by the caller survives an
// error.
int box_int(prg_obj *p, int node, int32_t *out, const char *who)
{
    if (!node_ok(p, node))
        return seterr(E_SYNTAX, who);
    val_rec v{};
    int r = calcchk(&v, p, node);
    if (r >= 0 && !is_number(v.kind))
        r = seterr(E_KIND, who);
    if (r >= 0)
        r = cvlng(&v);
    if (r >= 0)
        *out = v.integer;
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

// Values go to fn as they are reached and are not collected first, so fn may have run for earlier
// ones when an error ends the walk. A negative result of fn ends it as well.
int box_ints(prg_obj *p, int list, const char *who, int (*fn)(int32_t v, void *ctx), void *ctx)
{
    for (int k = list, steps = 0; k; k = next_of(p, k), ++steps) {
        // Links that form a loop would never end; taking more steps than there are nodes proves
        // one.
        if (!node_ok(p, k) || steps > p->t_exp.count)
            return seterr(E_SYNTAX, who);
        prg_node *e = prg_exp(p, k);
        int r;
        if (e->w[0] == N_VAR && e->w[3] == 0) {
            // A variable without index: every element of a one-dimension
            // array (a plain variable has one).
            target t{};
            if ((r = target_of(p, k, &t, who)) < 0)
                return r;
            int count = t.d->ndim == 1 ? t.d->size : 1;
            for (int i = 0; i < count; ++i) {
                val_rec v{};
                // Indexes start at the array's lower bound: with lower 1 and size 3 they are 1, 2
                // and 3.
                int16_t idx[1] = {static_cast<int16_t>(t.d->lower + i)};
                r = varget(t.d, idx, t.d->ndim == 1 ? 1 : 0, &v);
                if (r >= 0 && !is_number(v.kind))
                    r = seterr(E_KIND, who);
                if (r >= 0)
                    r = cvlng(&v);
                int32_t x = v.integer;
                cst_freetmp(&v);
                if (r >= 0)
                    r = fn(x, ctx);
                if (r < 0)
                    return r;
            }
            continue;
        }
        int32_t x;
        if ((r = box_int(p, k, &x, who)) < 0 || (r = fn(x, ctx)) < 0)
            return r;
    }
    return 0;
}

// Works through position, title, texts, option and result variable in this order; the first error
// returns and leaves *b partly filled.
int box_msgargs(prg_obj *p, int n, box_args *b)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    *b = box_args{};
    b->kind = kind_of(in->w[0]);
    b->deflt = 1;
    b->result = in->w[5];
    if (!node_ok(p, in->w[3]))
        return seterr(E_SYNTAX, kw);
    prg_node body = *prg_exp(p, in->w[3]);
    int r;
    // The position: two integers (not sent, but their errors count).
    if (body.w[3]) {
        int32_t x, y;
        int ynode = next_of(p, body.w[3]);
        if ((r = box_int(p, body.w[3], &x, kw)) < 0)
            return r;
        if (!ynode)
            return seterr(E_SYNTAX, kw);
        if ((r = box_int(p, ynode, &y, kw)) < 0)
            return r;
    }
    if (body.w[4]) {
        // The title is one level down, in word 3 of the Image node. A bad node gives 0, which
        // box_text refuses as a syntax error.
        int t = node_ok(p, body.w[4]) ? prg_exp(p, body.w[4])->w[3] : 0;
        if ((r = box_text(p, t, b->title, TEXTMAX + 1, kw)) < 0)
            return r;
    }
    // The message texts joined, at most 255 characters.
    int texts = node_ok(p, body.w[2]) ? prg_exp(p, body.w[2])->w[3] : 0;
    int len = 0;
    for (int k = texts, steps = 0; k; k = next_of(p, k), ++steps) {
        if (!node_ok(p, k) || steps > p->t_exp.count)
            return seterr(E_SYNTAX, kw);
        val_rec v{};
        if ((r = calcchk(&v, p, k)) < 0) {
            cst_freetmp(&v);
            return r;
        }
        char16_t part[TEXTMAX + 1];
        // A message may mix texts with values of other kinds, which valtext formats.
        if (v.kind == K_STR) {
            wsncpy(part, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", TEXTMAX + 1);
        } else {
            char buf[256];
            if (valtext(&v, buf) < 0) {
                cst_freetmp(&v);
                return -errlast();
            }
            strtows(part, buf, TEXTMAX + 1);
        }
        cst_freetmp(&v);
        // Parts are joined without a separator. With 200 characters in place, a part of 100 adds
        // 55 and loses 45; later parts are still evaluated, so their errors count.
        for (int i = 0; part[i] && len < TEXTMAX; ++i)
            b->text[len++] = part[i];
    }
    b->text[len] = 0;
    b->has_text = len > 0;
    if (in->w[4] && (r = box_int(p, in->w[4], &b->option, kw)) < 0)
        return r;
    if (b->result) {
        target t{};
        if ((r = target_of(p, b->result, &t, kw)) < 0)
            return r;
        val_rec v{};
        r = varget(t.d, t.idx, t.n, &v);
        // A result variable that cannot be resolved is an error, but one whose value is no number
        // or cannot be read only leaves the default at 1. That is why the error is cleared
        // afterwards.
        if (r >= 0 && is_number(v.kind) && cvlng(&v) >= 0)
            b->deflt = v.integer;
        clrerr();
        cst_freetmp(&v);
    }
    return 0;
}

// The operand is resolved again here, so for a message box its index expressions are evaluated a
// second time, after the answer is known.
int box_store(prg_obj *p, int node, int32_t value)
{
    target t{};
    int r = target_of(p, node, &t, "box");
    if (r < 0)
        return r;
    val_rec v{};
    cst_setint(&v, value);
    return varputconv(t.d, t.idx, t.n, &v);
}

// Writes through varputconv like box_store, so the variable goes through the same store with the
// value it already has.
int box_restore(prg_obj *p, int node)
{
    target t{};
    int r = target_of(p, node, &t, "box");
    if (r < 0)
        return r;
    val_rec v{};
    r = varget(t.d, t.idx, t.n, &v);
    if (r >= 0)
        r = varputconv(t.d, t.idx, t.n, &v);
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

void box_register()
{
    // Paired opcodes share a handler that tells them apart by word 0, so a new opcode given to a
    // shared handler must be known to its tests.
    ins_reg(I_BOXCLR, boxact_i);
    ins_reg(I_BOXACT, boxact_i);
    for (int op : {I_ERRBOX, I_WRNBOX, I_QSTBOX, I_INFBOX, I_ENDBOX})
        ins_reg(op, boite_i);
    ins_reg(I_HLPBOX, hlpbox_i);
    ins_reg(I_TITLED, titled_i);
    ins_reg(I_ENABLE, enable_i);
    ins_reg(I_DISABLE, enable_i);
    ins_reg(I_ENVZO, envzo_i);
    ins_reg(I_INFTXT, inftxt_i);
    ins_reg(I_INFIMG, infimg_i);
    ins_reg(I_FORMULA, formula_i);
    ins_reg(I_FIELD, field_i);
    ins_reg(I_SETMODE, setmode_i);
    chg_register();
    zone_register();
    dlg_register();
}
