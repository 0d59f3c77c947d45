// The run-time parser's driver: input, error trap and node builders.
#include "engine/core/pars.h"

#include <cstring>
#include <initializer_list>

#include "engine/core/parslex.h"
#include "lang/cst.h"
#include "runtime/date.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"

namespace {

pars_state st;

// Thrown by pars_throw, caught only by pars_run: it unwinds the grammar's
// and the scanner's frames (generated C++ without resources of their own).
struct pars_abort {};

// Sets the detail text of the coming report to a message of the message file.
void detail_msg(int chapter, int number) { errdetail(getmes_buf(0, chapter, number)); }

// A builder failed with error e (already reported by the table layer, or not).
[[noreturn]] void fail_with(int e)
{
    detail_msg(13, e > 0 ? e : E_NOMEM);
    pars_throw();
}

prg_obj *target()
{
    // Grammar actions only run inside pars_run.
    if (!st.target)
        fail_with(E_BADARG);
    return st.target;
}

pars_tok mk(uint16_t v, const pars_tok &at) { return pars_tok{v, 0, at.line, at.col}; }

void set_error(const pars_tok &at, int tok)
{
    st.errline = at.line;
    st.errcol = at.col;
    st.errtok = tok;
}

} // namespace

const pars_state &pars_get() { return st; }

// ---------------------------------------------------------------- input

void pars_settext(const char *text, long len, int modechar)
{
    st.kind = 1;
    st.text = text;
    st.len = len;
    st.pos = 0;
    st.file = 0;
    st.linebase = 0;
    st.modechar = modechar ? 1 : 0;
    st.atstart = 1;
    st.phys = st.cont = st.col = 0;
}

int pars_open(pool_hdl pool, const path_desc *path, int kind)
{
    int h = kvf_open(pool, path, "r");
    if (h < 0)
        return h;
    st.kind = 0;
    st.file = h;
    st.text = nullptr;
    st.len = st.pos = 0;
    st.modechar = 0;
    obj_hdr hdr{};
    int lines = rd_fheader(h, &hdr);
    if (lines < 0)
        return lines;
    if (lines > 0 && hdr.kind != kind && hdr.kind != '?')
        return seterr(E_FORMAT, path->text);
    st.linebase = lines;
    st.atstart = 1;
    st.phys = st.cont = st.col = 0;
    return 0;
}

void pars_setlinebase(int lines) { st.linebase = lines; }

int pars_close(int result)
{
    if (st.file == 0)
        return result;
    int h = st.file;
    st.file = 0;
    int r = kvf_close(h);
    return r < 0 ? r : result;
}

int pars_input(char *buf, int max)
{
    if (st.pos < 0 || max <= 0)
        return 0;
    int n = 0;
    if (st.kind == 1) {
        long left = st.len - st.pos;
        n = left < max ? static_cast<int>(left) : max;
        std::memcpy(buf, st.text + st.pos, static_cast<size_t>(n));
        st.pos += n;
    } else {
        // A read error ends the input as the end of the file does.
        unsigned char c;
        while (n < max && st.file && kvf_getc(st.file, &c) == 1)
            buf[n++] = static_cast<char>(c);
    }
    if (n == 0)
        st.pos = -1;
    return n;
}

pars_state &pars_lexstate() { return st; }

// ---------------------------------------------------------------- trap

void pars_throw()
{
    if (st.target)
        prg_free(st.target);
    throw pars_abort{};
}

void pars_scanfatal(const char *msg)
{
    // The scanner could not get memory for its buffer: the parse fails and
    // the process goes on.
    errdetail(msg);
    seterr(E_NOMEM, "");
    pars_throw();
}

void pars_synerr(const char *msg)
{
    if (st.errline)
        return; // reports after the first are not kept
    errdetail(msg);
    set_error(st.last, st.last.v);
}

void pars_errat(const pars_tok &at, int chapter, int number)
{
    if (!st.errflag)
        set_error(at, at.v);
    st.errflag = 1;
    if (chapter)
        detail_msg(chapter, number);
}

void pars_errprod(int chapter, int number) { pars_errat(st.last, chapter, number); }

pars_tok pars_here(int v) { return mk(static_cast<uint16_t>(v), st.last); }

int pars_run(prg_obj *target, pars_grammar grammar)
{
    if (st.depth)
        return seterr(E_BADARG, "pars_run");
    st.errflag = 0;
    st.errline = st.errcol = st.errtok = 0;
    st.target = target;
    st.depth = 1;
    err_cleardetail();
    int rc;
    bool thrown = false;
    try {
        rc = grammar();
    } catch (const pars_abort &) {
        thrown = true;
        rc = 1;
    }
    pars_lexreset();
    st.target = nullptr;
    st.depth = 0;
    int e = 0;
    if (thrown)
        e = (st.errflag && st.errline) ? E_SYNTAX : E_NOMEM;
    else if (rc != 0 || st.errflag)
        e = E_SYNTAX;
    if (e == 0)
        return 0;
    if (!err_detailset())
        errdetail("syntax error");
    int r = seterr(e, "");
    err_cleardetail();
    return r;
}

int pars_string(prg_obj *target, const char *text)
{
    pars_settext(text, static_cast<long>(std::strlen(text)), 1);
    int r = pars_run(target);
    if (r < 0)
        return r;
    return target->entry;
}

// ---------------------------------------------------------------- builders

pars_tok pars_expnode(pars_tok kind, pars_tok w2, pars_tok w3, pars_tok w4)
{
    prg_obj *o = target();
    int n = addexp(o, kind.v, w2.v, w3.v, w4.v, 0, 0);
    if (n < 0)
        fail_with(-n);
    pos_ent p{kind.line, kind.col};
    int r = gc_add(&o->t_est, &p, 1);
    if (r < 0)
        fail_with(-r);
    return mk(static_cast<uint16_t>(n), kind);
}

namespace {

// One word of a node set by a table routine (node, value); a bad node
// aborts the parse with the text of error 26.
pars_tok set_word(int (*set)(prg_obj *, int, int), pars_tok node, pars_tok value)
{
    if (set(target(), node.v, value.v) < 0)
        fail_with(E_BADARG);
    return node;
}

} // namespace

pars_tok pars_explink(pars_tok a, pars_tok b) { return set_word(upepnx, a, b); }
pars_tok pars_exptype(pars_tok node, pars_tok value) { return set_word(upetyp, node, value); }
pars_tok pars_upephe(pars_tok node, pars_tok value) { return set_word(upephe, node, value); }
pars_tok pars_upepta(pars_tok node, pars_tok value) { return set_word(upepta, node, value); }

pars_tok pars_class(pars_tok kind, pars_tok name)
{
    cla_ent e{kind.v, name.v};
    int r = addcla(target(), &e);
    if (r < 0)
        fail_with(-r);
    return mk(static_cast<uint16_t>(r), kind.line ? kind : name);
}

pars_tok pars_cid(pars_tok cls, pars_tok name)
{
    cid_ent e{};
    e.cls = cls.v;
    e.name = name.v;
    int r = addcid(target(), &e);
    if (r < 0)
        fail_with(-r);
    return mk(static_cast<uint16_t>(r), cls.line ? cls : name);
}

pars_tok pars_date(pars_tok day, pars_tok month, pars_tok year)
{
    prg_obj *o = target();
    for (const pars_tok *t : {&day, &month, &year})
        if (t->v < 1 || t->v > o->t_int.count)
            fail_with(E_BADARG);
    int32_t y = prg_int(o, year.v);
    pars_tok res = mk(0, day);
    if (y >= 1 && y <= 99)
        return res;
    day_num d;
    if (dt_make(&d, y, prg_int(o, month.v), prg_int(o, day.v), 0) < 0) {
        clrerr(); // the grammar reports the refused date itself
        return res;
    }
    int r = stfint(o, d);
    if (r < 0)
        fail_with(-r);
    res.v = static_cast<uint16_t>(r);
    return res;
}

// ---------------------------------------------------------------- lists

namespace {

// Next piece of an expression list: [*s, end) up to the delimiter outside
// quotes.
const char *piece_end(const char *s, int delim)
{
    char quote = 0;
    for (; *s; ++s) {
        if (quote) {
            if (*s == quote || *s == '\n')
                quote = 0;
        } else if (*s == '"' || *s == '\'') {
            quote = *s;
        } else if (*s == delim) {
            break;
        }
    }
    return s;
}

} // namespace

int pars_expstr(prg_obj *prg, int node, int delim, prg_obj *out)
{
    if (delim != '%' && delim != '#' && delim != '*' && delim != '@')
        return seterr(E_BADARG, "pars_expstr");
    constexpr int TEXT = 4096;
    char text[TEXT], piece[TEXT + 1];
    int r = calcstr8(text, TEXT, prg, node);
    if (r < 0)
        return r;
    int first = 0;
    for (const char *s = text;;) {
        const char *e = piece_end(s, delim);
        piece[0] = '@';
        std::memcpy(piece + 1, s, static_cast<size_t>(e - s));
        piece[1 + (e - s)] = 0;
        int n = pars_string(out, piece);
        if (n < 0)
            return n;
        if (first == 0)
            first = n;
        else if ((r = upepnx(out, first, n)) < 0)
            return r;
        if (*e == 0)
            break;
        s = e + 1;
    }
    out->entry = static_cast<uint16_t>(first);
    return first;
}
