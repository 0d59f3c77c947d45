// Where analysis into server-evaluated objects, and key images.
#include "engine/data/where.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "engine/core/pars.h"
#include "engine/data/dbproto.h"
#include "engine/data/dbreq.h"
#include "engine/data/otab.h"
#include "engine/data/tabdesc.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/evop.h"
#include "lang/kvldefs.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/valop.h"
#include "runtime/varstr.h"

namespace {

// One analysis in progress.
struct ana {
    // Receives the nodes the server will evaluate. Nodes are only added to it, so an analysis that
    // fails part way can leave unused ones behind.
    prg_obj *out;
    // Description of the table, and of those joined to it, that decides which variables are
    // fields. A variable that matches none is a value of the engine.
    const wh_tab *t;
    // The program the analysed node numbers belong to. Node numbers of p and of out are not
    // interchangeable; anevalue puts a temporary object here while out stays the same.
    prg_obj *p;
    // Nesting level of analyse, raised before each handler and lowered after it. anevalue passes
    // it on, so texts nested in texts share one limit.
    int depth;
};

using ana_fn = int (*)(ana &a, int node, val_rec *v);
// Handler for each node code, filled by anaini. A null entry means that the node is computed in
// the engine.
ana_fn anatab[EVAL_NCODE];

// The result has three meanings that each handler keeps to: above 0 is a node number in out, 0
// means the value is constant and stands in v, below 0 is minus an error. The caller frees v.
int analyse(ana &a, int node, val_rec *v);

// Node numbers count from 1. A 0 ends a chain or marks an absent operand, so it is refused here
// too, and callers test for it first where it is allowed.
bool nodeok(prg_obj *p, int n) { return n >= 1 && n <= p->t_exp.count; }

// Stores a computed value as a constant node of out (and frees it).
int tonode(ana &a, val_rec *v)
{
    int r = stfcst(a.out, v);
    cst_freetmp(v);
    return r;
}

// Analysis that always yields a node: constants become constant nodes.
int anode(ana &a, int node)
{
    val_rec v{};
    int r = analyse(a, node, &v);
    if (r == 0)
        return tonode(a, &v);
    cst_freetmp(&v);
    return r;
}

// Evaluates the node in the engine.
int aneval(ana &a, int node, val_rec *v)
{
    // A positive result of calcchk must become 0, because callers would take a number above 0 for
    // a node of out.
    int r = calcchk(v, a.p, node);
    return r < 0 ? r : 0;
}

int anunary(ana &a, int node, val_rec *v)
{
    prg_node n = *prg_exp(a.p, node);
    val_rec o{};
    int r = analyse(a, n.w[3], &o);
    cst_freetmp(&o);
    if (r < 0)
        return r;
    // The operand is constant, so the whole operator is computed from the original node; the
    // operand's own value served only to find this out.
    if (r == 0)
        return aneval(a, node, v);
    return addexp(a.out, n.w[0], 0, r, 0, n.w[1], 0);
}

int anbinary(ana &a, int node, val_rec *v)
{
    prg_node n = *prg_exp(a.p, node);
    val_rec lv{}, rv{};
    int l = analyse(a, n.w[3], &lv);
    // The right side is not analysed after an error on the left, so the first error is the one
    // returned.
    int r = l < 0 ? l : analyse(a, n.w[4], &rv);
    if (l >= 0 && r >= 0) {
        // With both sides constant the operator is evaluated as a whole and gives no node. For a
        // field compared with 2 + 3, the sum becomes the single constant 5 and only the comparison
        // reaches the server.
        if (l == 0 && r == 0) {
            r = aneval(a, node, v);
        } else {
            // One side is a node, so the other must become one as well. The left is stored first,
            // and an error there is carried into r so that no operator is built over it.
            if (l == 0)
                l = stfcst(a.out, &lv);
            if (l >= 0 && r == 0)
                r = stfcst(a.out, &rv);
            if (l < 0)
                r = l;
            if (r >= 0)
                r = addexp(a.out, n.w[0], 0, l, r, n.w[1], 0);
        }
    }
    cst_freetmp(&lv);
    cst_freetmp(&rv);
    return l < 0 ? l : r;
}

// Truth of a constant side: 1 or 0, or minus an error.
int truth(val_rec *v) { return valtruth(v); }

void setbool(val_rec *v, int b)
{
    // The old value is released before v is overwritten, as it may own a temporary text.
    cst_freetmp(v);
    *v = val_rec{};
    v->kind = K_INT;
    v->integer = b;
}

// or (absorbing: true) and and (absorbing: false): a constant side equal
// to the absorbing value decides without the other side (the right side of
// a left one is never analysed); the other constant gives the other side.
int anlogic(ana &a, int node, val_rec *v)
{
    prg_node n = *prg_exp(a.p, node);
    // The value that settles the operator alone: 1 for or, 0 for and.
    const int absorb = n.w[0] == EV_OR ? 1 : 0;
    int l = analyse(a, n.w[3], v);
    if (l < 0)
        return l;
    // A constant left side yields no logic node. With "0 or field > 5" the 0 is dropped and the
    // comparison's own node is returned; with "1 or field > 5" the result is the constant 1.
    if (l == 0) {
        int b = truth(v);
        if (b < 0)
            return b;
        if (b == absorb) {
            setbool(v, absorb);
            return 0;
        }
        cst_freetmp(v);
        *v = val_rec{};
        int r = analyse(a, n.w[4], v);
        if (r == 0 && !absorb) {
            int c = truth(v);
            if (c < 0)
                return c;
            setbool(v, c);
        }
        return r;
    }
    // The left side is a node here. A right constant is kept in its own value, since v may only be
    // set when the result is constant.
    val_rec rv{};
    int r = analyse(a, n.w[4], &rv);
    if (r == 0) {
        int b = truth(&rv);
        cst_freetmp(&rv);
        if (b < 0)
            return b;
        if (b == absorb) {
            setbool(v, absorb);
            return 0;
        }
        // A right constant that does not absorb changes nothing, so the left node stands for the
        // whole expression.
        return l;
    }
    cst_freetmp(&rv);
    if (r < 0)
        return r;
    return addexp(a.out, n.w[0], 0, l, r, n.w[1], 0);
}

// A built-in call: arguments analysed once; all constant, the whole call is
// evaluated in the engine; otherwise a call node over the rebuilt list.
int ancall(ana &a, int node, val_rec *v)
{
    prg_node n = *prg_exp(a.p, node);
    constexpr int MAXARG = 64;
    int res[MAXARG];
    val_rec vals[MAXARG] = {};
    int count = 0, r = 0;
    bool constant = true;
    for (int k = n.w[3]; k != 0; k = prg_exp(a.p, k)->w[5]) {
        // The count is checked before the arrays are written: a 65th argument is an error instead
        // of a write past res and vals.
        if (!nodeok(a.p, k) || count == MAXARG) {
            r = seterr(E_BADARG, "ana_wher");
            break;
        }
        if ((r = analyse(a, k, &vals[count])) < 0)
            break;
        // Keeps 0 for a constant argument, whose value waits in vals at the same position, or the
        // node number otherwise.
        res[count++] = r;
        if (r > 0)
            constant = false;
    }
    // A call with no arguments also counts as constant and is computed in the engine.
    if (r >= 0 && constant)
        r = aneval(a, node, v);
    else if (r >= 0) {
        int head = 0, tail = 0;
        for (int i = 0; i < count && r >= 0; ++i) {
            // Constants are stored only now, when it is known that the call goes to the server,
            // and in argument order so that the new list matches the written one.
            int m = res[i] ? res[i] : stfcst(a.out, &vals[i]);
            if (m < 0) {
                r = m;
                break;
            }
            if (tail)
                prg_exp(a.out, tail)->w[5] = static_cast<uint16_t>(m);
            else
                head = m;
            // a field of several elements stands as all its elements
            tail = m;
            while (prg_exp(a.out, tail)->w[5] != 0)
                tail = prg_exp(a.out, tail)->w[5];
        }
        if (r >= 0)
            r = addexp(a.out, n.w[0], n.w[2], head, 0, n.w[1], 0);
    }
    // stfcst leaves the values with the caller, so they are freed on success and on error alike.
    // Entries that gave a node are still zeroed or hold nothing needed any more.
    for (int i = 0; i < count; ++i)
        cst_freetmp(&vals[i]);
    return r;
}

bool textkind(int kind) { return kind == K_STR8 || kind == K_STR8Z || kind == K_WSTR || kind == K_STR; }

const char *fname(int code)
{
    switch (code) {
    case F_LEFTS: return "left$";
    case F_RIGHTS: return "right$";
    case F_MIDS: return "mid$";
    default: return "seg$";
    }
}

// left$, right$, mid$, seg$: the numbers are computed here; a text field is
// narrowed to the window, a constant text cut in the engine.
int anwindow(ana &a, int node, val_rec *v)
{
    prg_node n = *prg_exp(a.p, node);
    int args[3] = {0, 0, 0}, na = 0;
    for (int k = n.w[3]; k != 0 && na < 3; k = prg_exp(a.p, k)->w[5]) {
        if (!nodeok(a.p, k))
            return seterr(E_BADARG, "ana_wher");
        args[na++] = k;
    }
    int need = n.w[0] == F_MIDS ? 3 : 2;
    if (na < need)
        return aneval(a, node, v); // the evaluator reports the arguments
    val_rec tv{};
    int r = analyse(a, args[0], &tv);
    if (r <= 0) {
        cst_freetmp(&tv);
        return r < 0 ? r : aneval(a, node, v);
    }
    const int fn = r;
    prg_node f = *prg_exp(a.out, fn);
    // Only a single text field can be narrowed. A computed text has no offset to move, and a w5
    // link means that several elements were named.
    if (f.w[0] != N_FIELD || !textkind(f.w[1]) || f.w[5] != 0)
        return seterr(E_KIND, fname(n.w[0]));
    int32_t x = 0, y = 0;
    if ((r = calcint(a.p, args[1], &x)) < 0)
        return r;
    if (na >= 3 && (r = calcint(a.p, args[2], &y)) < 0)
        return r;
    const int flen = f.w[4]; // characters
    int64_t start = 1, len = 0;
    // Each function is reduced to a start position, counted from 1, and a length. For a field of
    // 30 characters, right$ from 5 gives start 5 and length 30, which is cut to 26 below; seg$
    // from 5 to 8 gives length 4.
    switch (n.w[0]) {
    case F_LEFTS: len = x; break;
    case F_RIGHTS:
        start = x;
        len = flen;
        break;
    case F_MIDS:
        start = x;
        len = y;
        break;
    default: // seg$: start and end positions
        start = x;
        len = na >= 3 ? int64_t(y) - x + 1 : flen;
        break;
    }
    if (start < 1)
        start = 1;
    // Characters from start to the end of the field. The arithmetic is 64-bit so that large
    // arguments cannot overflow before the cut.
    int64_t rest = flen - (start - 1);
    if (len > rest)
        len = rest;
    // A window that is empty or begins behind the field is the constant empty text, returned as 0
    // and not as a node.
    if (len <= 0)
        return cst_settext8(v, "") < 0 ? -errlast() : 0;
    // The field node's length counts characters but its offset counts bytes, so a wide text moves
    // two bytes for each character skipped.
    int unit = f.w[1] < K_WSTR ? 1 : 2;
    prg_node *g = prg_exp(a.out, fn);
    // Changes the field node that the first argument just created; no new node is needed. With
    // start 5 a one-byte text at offset 20 is read from offset 24.
    g->w[3] = static_cast<uint16_t>(g->w[3] + (start - 1) * unit);
    g->w[4] = static_cast<uint16_t>(len);
    return fn;
}

// Whether a class entry of p names table t: no kind letter or a table
// class letter, and t's abbreviation as its name.
bool namestab(const char *abbr, prg_obj *p, int clsent)
{
    if (clsent < 1 || clsent > p->t_cla.count)
        return false;
    const cla_ent *ce = prg_cla(p, clsent);
    const char *code = ce->code ? cst_ide(p, ce->code) : "";
    const char *name = ce->name ? cst_ide(p, ce->name) : nullptr;
    if (!code || !name)
        return false;
    // An entry without a kind letter matches as well; any letter but F, in either case, means
    // another sort of object.
    if (*code && strcasecmp(code, "F") != 0)
        return false;
    // The abbreviation is compared over four characters, so the length test is needed to refuse a
    // longer name that merely begins with it.
    return strncasecmp(name, abbr, 4) == 0 && std::strlen(name) <= 4;
}

// The fields and handle of the table whose number heads field id.
const fld_desc *fld_of(const wh_tab *t, int id, uint8_t *hdl)
{
    *hdl = t->hdl;
    // Undoes the number made by isgfld: 773 is table 3 (773 / 256) and entry 4 of its field list
    // (773 % 256 - 1). The handle returned is that of the table owning the field, which may be a
    // joined one.
    if ((id >> 8) == t->number)
        return &t->fld[(id & 0xFF) - 1];
    for (int k = 0; k < t->njoin; ++k)
        if ((id >> 8) == t->join[k].number) {
            *hdl = t->join[k].hdl;
            return &t->join[k].fld[(id & 0xFF) - 1];
        }
    return &t->fld[(id & 0xFF) - 1];
}

// A variable element: a field of the table gives field nodes for its
// elements, anything else is evaluated in the engine.
int anvar(ana &a, int node, val_rec *v)
{
    prg_node n = *prg_exp(a.p, node);
    int id = isgfld(a.t, a.p, n.w[2]);
    if (id < 0)
        return id;
    if (id == 0)
        return aneval(a, node, v);
    int nidx = 0;
    // Counts subscripts only as far as two, which is enough to tell one from more than one.
    for (int k = n.w[3]; k != 0 && nidx < 2; k = prg_exp(a.p, k)->w[5]) {
        if (!nodeok(a.p, k))
            return seterr(E_BADARG, "ana_wher");
        ++nidx;
    }
    if (nidx > 1)
        return aneval(a, node, v);
    uint8_t hdl;
    const fld_desc &f = *fld_of(a.t, id, &hdl);
    // Elements count from 0, as in the engine's own expressions.
    int32_t first = 0, last = f.dim - 1;
    int r;
    // Without a subscript all elements are taken, from 0 to dim - 1. One subscript takes that
    // element, or a range when w4 holds an end whose code is not 0.
    if (nidx == 1) {
        if ((r = calcint(a.p, n.w[3], &first)) < 0)
            return r;
        last = first;
        if (n.w[4] != 0 && nodeok(a.p, n.w[4]) && prg_exp(a.p, n.w[4])->w[0] != 0)
            if ((r = calcint(a.p, n.w[4], &last)) < 0)
                return r;
    }
    // Checked after both ends are computed, so a range outside the field or running backwards is
    // an error naming the field.
    if (first < 0 || last >= f.dim || first > last)
        return seterr(E_INDEX, f.name);
    int size = typsize(f.kind, f.elen);
    int head = 0, tail = 0;
    for (int32_t e = first; e <= last; ++e) {
        // Elements lie one after another. For a field at offset 10 with 4-byte elements, elements
        // 1 to 2 give nodes at offsets 14 and 18, linked through w5.
        int64_t off = f.offset + int64_t(e) * size;
        // The words of a node are 16 bits wide, so a larger offset would be cut and name other
        // bytes of the record.
        if (off > 0xFFFF)
            return seterr(E_INDEX, f.name);
        int m = addexp(a.out, N_FIELD, hdl, static_cast<int>(off), f.elen, f.kind, 0);
        if (m < 0)
            return m;
        if (tail)
            prg_exp(a.out, tail)->w[5] = static_cast<uint16_t>(m);
        else
            head = m;
        tail = m;
    }
    return head;
}

// The active index named by identifier position ide of p (1-based), or
// error 21 naming it.
int idxbyname(ana &a, int ide)
{
    const char *name = cst_ide(a.p, ide);
    if (!name)
        return seterr(E_BADARG, "ana_wher");
    // The position in this list plus 1 is the index number, which is why wh_view keeps a place for
    // empty entries.
    for (int i = 0; i < a.t->nidx; ++i)
        if (strncasecmp(a.t->idx[i].name, name, 12) == 0)
            return i + 1;
    return seterr(E_KEYNO, name);
}

// Key comparison: the written values, or the current record's key parts,
// as constants under a comparison node that the server evaluates.
int ankeytest(ana &a, int node, val_rec *)
{
    prg_node n = *prg_exp(a.p, node);
    // The active index applies unless a key is named. A part count of 0 stands for all parts of
    // the index.
    int index = a.t->curidx, parts = 0, r;
    if (n.w[4] != 0) {
        if (!nodeok(a.p, n.w[4]))
            return seterr(E_BADARG, "ana_wher");
        prg_node kn = *prg_exp(a.p, n.w[4]);
        if ((index = idxbyname(a, kn.w[2])) < 0)
            return index;
        if (kn.w[4] != 0) {
            val_rec pv{};
            r = analyse(a, kn.w[4], &pv);
            int32_t x = 0;
            if (r == 0)
                r = exintg(&pv, &x);
            cst_freetmp(&pv);
            // A positive result means that the part count depends on a field. It must be known
            // before the request is built, so this is a syntax error.
            if (r > 0)
                return seterr(E_SYNTAX, "ana_wher");
            if (r < 0)
                return r;
            parts = x;
        }
    }
    if (index < 1 || index > a.t->nidx)
        return seterr(E_KEYNO, "");
    const wh_index &ix = a.t->idx[index - 1];
    if (parts < 0 || parts > ix.nparts)
        return seterr(E_INDEX, ix.name);
    int head = 0, tail = 0;
    // Both branches build the same thing, a w5 chain of constants, so the server does not see
    // whether the values were written or came from the record.
    if (n.w[3] != 0) {
        // the written values, computed here
        int count = 0;
        for (int k = n.w[3]; k != 0; k = prg_exp(a.p, k)->w[5]) {
            if (!nodeok(a.p, k))
                return seterr(E_BADARG, "ana_wher");
            if (++count > WH_NPART)
                return seterr(E_NDIM, ix.name);
            val_rec v{};
            // The values are computed directly and not analysed, so a field of the table written
            // here gives its present value in the engine, not a field node.
            r = calcchk(&v, a.p, k);
            int m = r < 0 ? r : stfcst(a.out, &v);
            cst_freetmp(&v);
            if (m < 0)
                return m;
            if (tail)
                prg_exp(a.out, tail)->w[5] = static_cast<uint16_t>(m);
            else
                head = m;
            tail = m;
        }
    } else {
        // the current record's key parts
        int np = parts ? parts : ix.nparts;
        for (int i = 0; i < np; ++i) {
            const wh_part &pt = ix.part[i];
            int size = typsize(pt.kind, pt.len);
            // Each part must lie wholly within the record buffer before it is loaded, and there
            // must be a buffer at all.
            if (!a.t->rec || pt.off < 0 || size <= 0 || pt.off + size > a.t->reclen)
                return seterr(E_BADARG, "ana_wher");
            val_rec v{};
            r = ld_val(&v, a.t->rec + pt.off, pt.kind, pt.len, 0);
            int m = r < 0 ? r : stfcst(a.out, &v);
            cst_freetmp(&v);
            if (m < 0)
                return m;
            if (tail)
                prg_exp(a.out, tail)->w[5] = static_cast<uint16_t>(m);
            else
                head = m;
            tail = m;
        }
    }
    // The key node carries the index number and the part count; the comparison node then joins it
    // with the read mode, the values and the table handle.
    int key = addexp(a.out, N_KEYNAME, index, 0, parts, 0, 0);
    if (key < 0)
        return key;
    return addexp(a.out, N_KEYTEST, wh_readmode(n.w[2]), head, key, a.t->hdl, 0);
}

// A text value as a constant node of out; a value of another kind or no
// value at all: error 26 "wanpro".
int textnode(ana &a, val_rec *v)
{
    if (v->kind != K_STR || !v->text) {
        cst_freetmp(v);
        return seterr(E_BADARG, "wanpro");
    }
    return tonode(a, v);
}

// Server process call: the call's identifier and the From text become
// constants, each argument a constant under a sub-expression node; then a
// call node and the process-call node the server evaluates.
int anprocess(ana &a, int node, val_rec *)
{
    prg_node n = *prg_exp(a.p, node);
    // The node must wrap a stored call: w3 leads to it, and it in turn holds the identifier, the
    // arguments and the From text.
    if (!nodeok(a.p, n.w[3]) || prg_exp(a.p, n.w[3])->w[0] != N_STORCALL)
        return seterr(E_BADARG, "wanpro");
    prg_node c = *prg_exp(a.p, n.w[3]);
    const char *ide = cst_ide(a.p, c.w[2]);
    if (!ide)
        return seterr(E_BADARG, "wanpro");
    val_rec v{};
    int r = cst_settext8(&v, ide);
    int name = r < 0 ? r : tonode(a, &v);
    if (name < 0)
        return name;
    // The From text: an identifier's own text, or a text expression.
    if (c.w[4] == 0 || !nodeok(a.p, c.w[4]))
        return seterr(E_BADARG, "wanpro");
    prg_node f = *prg_exp(a.p, c.w[4]);
    if (f.w[0] == N_IDENT) {
        const char *t = cst_ide(a.p, f.w[2]);
        r = t ? cst_settext8(&v, t) : seterr(E_BADARG, "wanpro");
    } else {
        // A sub-expression node is stepped through to the expression it wraps, as its w2 and not
        // the node itself gives the text.
        r = calcchk(&v, a.p, f.w[0] == N_SUB ? f.w[2] : c.w[4]);
    }
    int from = r < 0 ? r : textnode(a, &v);
    if (from < 0) {
        cst_freetmp(&v);
        return from;
    }
    int head = 0, tail = 0, count = 0;
    for (int k = c.w[3]; k != 0; k = prg_exp(a.p, k)->w[5]) {
        // The count also guards against a chain that loops: no chain can have more links than p
        // has nodes.
        if (!nodeok(a.p, k) || ++count > a.p->t_exp.count)
            return seterr(E_BADARG, "ana_wher");
        val_rec av{};
        r = calcchk(&av, a.p, k);
        int cn = r < 0 ? r : tonode(a, &av);
        cst_freetmp(&av);
        // The wrapping node gives each argument its own w5 link, leaving the constant node itself
        // untouched.
        int sub = cn < 0 ? cn : addexp(a.out, N_SUB, cn, 0, 0, 0, 0);
        if (sub < 0)
            return sub;
        if (tail)
            prg_exp(a.out, tail)->w[5] = static_cast<uint16_t>(sub);
        else
            head = sub;
        tail = sub;
    }
    // The compared value goes through the full analysis and may hold fields, unlike the arguments
    // above, which are computed in the engine.
    int want = anode(a, n.w[4]);
    if (want < 0)
        return want;
    int call = addexp(a.out, N_STORCALL, name, head, from, count, 0);
    if (call < 0)
        return call;
    return addexp(a.out, N_CALL, a.t->hdl, call, want, wh_readmode(n.w[2]), 0);
}

// evalue: the text is parsed as an expression and analysed in its place.
int anevalue(ana &a, int node, val_rec *v)
{
    prg_node n = *prg_exp(a.p, node);
    if (!nodeok(a.p, n.w[3]))
        return aneval(a, node, v);
    char text[258] = "@";
    // The text is written behind the leading @, which pars_string gets as part of its input. The
    // size passed leaves room for that first character.
    int r = calcstr8(text + 1, 256, a.p, n.w[3]);
    if (r < 0)
        return r;
    prg_obj tmp{};
    if ((r = cobjinit(&tmp, 0)) < 0)
        return r;
    int e = pars_string(&tmp, text);
    if (e > 0) {
        // The parsed nodes belong to tmp, so a second analysis reads from there while still
        // writing to the same out and table.
        ana sub{a.out, a.t, &tmp, a.depth};
        r = analyse(sub, e, v);
    } else {
        r = e < 0 ? e : seterr(E_SYNTAX, "evalue");
    }
    // tmp is freed whether parsing and analysis succeeded or not; the nodes made are in out and do
    // not depend on it.
    prg_free(&tmp);
    return r;
}

int analyse(ana &a, int node, val_rec *v)
{
    // Refuses bad node numbers and expressions nested too deeply, before the node is read.
    // Handlers may therefore pass on an operand number unchecked.
    if (!nodeok(a.p, node) || a.depth > EVAL_MAXDEPTH)
        return seterr(E_BADARG, "ana_wher");
    // A code beyond the table or without a handler falls back to the engine, where a field of the
    // table is not turned into a field node.
    int code = prg_exp(a.p, node)->w[0];
    ana_fn h = code < EVAL_NCODE && anatab[code] ? anatab[code] : aneval;
    ++a.depth;
    int r = h(a, node, v);
    --a.depth;
    return r;
}

void anaini()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    for (ana_fn &h : anatab)
        h = nullptr;
    // Each pair is a first and last code, both included: {9, 50} covers 42 codes.
    static const int bifs[][2] = {{9, 50},    {53, 54},   {59, 59},   {64, 66}, {68, 69},
                                  {81, 82},   {86, 86},   {91, 91},   {93, 96}, {99, 102},
                                  {105, 108}, {111, 111}, {114, 115}, {73, 79}, {98, 98}};
    for (auto &r : bifs)
        for (int c = r[0]; c <= r[1]; ++c)
            anatab[c] = ancall;
    // Set after the ranges, so that these handlers replace ancall wherever a code lies in a range
    // too.
    for (int c : {F_LEFTS, F_RIGHTS, F_MIDS, F_SEGS})
        anatab[c] = anwindow;
    anatab[EV_NEG] = anunary;
    anatab[EV_NOT] = anunary;
    for (int c :
         {EV_ADD, EV_SUB, EV_MUL, EV_DIV, EV_POW, EV_POW2, EV_XOR, EV_GT, EV_GE, EV_LT, EV_LE, EV_EQ, EV_NE})
        anatab[c] = anbinary;
    anatab[EV_OR] = anlogic;
    anatab[EV_AND] = anlogic;
    anatab[N_VAR] = anvar;
    anatab[N_KEYTEST] = ankeytest;
    anatab[N_CALL] = anprocess;
    anatab[F_EVALUE] = anevalue;
}

ana start(prg_obj *out, const wh_tab *t, prg_obj *p)
{
    anaini();
    return ana{out, t, p, 0};
}

// Parts of a key that an image may hold.
int nparts(const wh_index *ix) { return ix ? ix->nparts : 1; }

const char *kname(const wh_index *ix) { return ix ? ix->name : ""; }

} // namespace

int ana_wher(prg_obj *out, const wh_tab *t, prg_obj *p, int node, val_rec *v)
{
    if (!out || !t || !p || !v)
        return seterr(E_BADARG, "ana_wher");
    ana a = start(out, t, p);
    return analyse(a, node, v);
}

int wh_chain(prg_obj *out, const wh_tab *t, prg_obj *p, int first)
{
    if (!out || !t || !p)
        return seterr(E_BADARG, "wh_chain");
    ana a = start(out, t, p);
    int head = 0, tail = 0, steps = 0;
    // wh_chain turns each expression into nodes even when it is constant, so the result has at
    // least one node for each link. An empty chain gives 0.
    for (int k = first; k != 0; k = prg_exp(p, k)->w[5]) {
        if (!nodeok(p, k) || ++steps > p->t_exp.count)
            return seterr(E_BADARG, "ana_wher");
        int m = anode(a, k);
        if (m < 0)
            return m;
        if (tail)
            prg_exp(out, tail)->w[5] = static_cast<uint16_t>(m);
        else
            head = m;
        // a field of several elements is a chain already: go to its end
        tail = m;
        while (prg_exp(out, tail)->w[5] != 0)
            tail = prg_exp(out, tail)->w[5];
    }
    return head;
}

int wh_filter(prg_obj *out, const wh_tab *t, prg_obj *p, int cond)
{
    val_rec v{};
    int r = ana_wher(out, t, p, cond, &v);
    // A node is already the finished filter and an error is passed on; only a constant condition
    // needs the work below.
    if (r != 0) {
        cst_freetmp(&v);
        return r;
    }
    int b = valtruth(&v);
    cst_freetmp(&v);
    if (b < 0)
        return b;
    // A condition that is always true needs no filter, and 0 tells the caller so.
    if (b)
        return 0;
    // Constant false: two equal constants compared with <>.
    val_rec z{};
    z.kind = K_INT;
    // Two separate nodes hold the constant 0, and 0 <> 0 is false for each row, so the filter
    // refuses them all.
    int l = stfcst(out, &z);
    int rr = l < 0 ? l : stfcst(out, &z);
    if (rr < 0)
        return rr;
    return addexp(out, EV_NE, 0, l, rr, 0, 0);
}

namespace {

// The assignments from first: expression nodes (w0 code, w1 operator, w2
// left, w3 right, w5 next) or, from the compiler, instructions (w1
// operator, w3 left, w4 right, w2 next).
int assign_chain(prg_obj *out, const wh_tab *t, prg_obj *p, int first, bool ins)
{
    if (!out || !t || !p)
        return seterr(E_BADARG, "ana_assign");
    ana a = start(out, t, p);
    int head = 0, tail = 0, steps = 0;
    int limit = ins ? p->t_ins.count : p->t_exp.count;
    // The link to the next assignment is w2 in an instruction and w5 in an expression node; the
    // step limit ends a chain that loops.
    for (int k = first; k != 0; k = ins ? prg_ins(p, k)->w[2] : prg_exp(p, k)->w[5]) {
        if (k < 1 || k > limit || ++steps > limit)
            return seterr(E_BADARG, "ana_assign");
        prg_node n = ins ? *prg_ins(p, k) : *prg_exp(p, k);
        int code = ins ? int(I_ASSIGNMENT) : n.w[0];
        int left = ins ? n.w[3] : n.w[2], right = ins ? n.w[4] : n.w[3];
        int lhs = 0;
        if (nodeok(p, left) && prg_exp(p, left)->w[0] == N_VAR) {
            val_rec lv{};
            lhs = analyse(a, left, &lv);
            cst_freetmp(&lv);
            if (lhs < 0)
                return lhs;
        }
        // The target must be exactly one field element. An engine variable leaves lhs at 0, and an
        // array field without a subscript has a w5 link, so both are refused.
        if (lhs == 0 || prg_exp(out, lhs)->w[0] != N_FIELD || prg_exp(out, lhs)->w[5] != 0)
            return seterr(E_SYNTAX, "ana_assign");
        int rhs = anode(a, right);
        if (rhs < 0)
            return rhs;
        // Both input forms leave here as expression nodes with the target in w2, the value in w3
        // and the operator in w1, linked through w5.
        int m = addexp(out, code, lhs, rhs, 0, n.w[1], 0);
        if (m < 0)
            return m;
        if (tail)
            prg_exp(out, tail)->w[5] = static_cast<uint16_t>(m);
        else
            head = m;
        tail = m;
    }
    return head;
}

} // namespace

int ana_assign(prg_obj *out, const wh_tab *t, prg_obj *p, int first)
{
    return assign_chain(out, t, p, first, false);
}

int ana_assignins(prg_obj *out, const wh_tab *t, prg_obj *p, int first)
{
    return assign_chain(out, t, p, first, true);
}

int isgfld(const wh_tab *t, prg_obj *p, int ref)
{
    if (!t || !p || ref < 1 || ref > p->t_cid.count)
        return seterr(E_BADARG, "isgfld");
    const cid_ent *c = prg_cid(p, ref);
    const char *name = c->name ? cst_ide(p, c->name) : nullptr;
    // Field names have at most 12 characters, so a longer name cannot be a field; it is reported
    // as 0, no field, and not as an error.
    if (!name || std::strlen(name) > 12)
        return 0;
    auto find = [&](const char *abbr, const fld_desc *fld, int nfld, int number) {
        // A variable written with a class matches only in the table that class names; without one,
        // each table is searched.
        if (c->cls && !namestab(abbr, p, c->cls))
            return 0;
        for (int i = 0; i < nfld; ++i)
            if (strncasecmp(fld[i].name, name, 12) == 0)
                return number * 256 + i + 1;
        return 0;
    };
    // The table itself comes first and the joined ones follow in their order, so an unqualified
    // name found in several tables means the first. Field 5 of table 3 gives 3 * 256 + 5 = 773,
    // and the 1-based field part keeps 0 free for "no field".
    int id = find(t->abbr, t->fld, t->nfld, t->number);
    for (int k = 0; !id && k < t->njoin; ++k)
        id = find(t->join[k].abbr, t->join[k].fld, t->join[k].nfld, t->join[k].number);
    return id;
}

int wh_readmode(int w4)
{
    static constexpr signed char map[36] = {4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 6, 7, 8, 9, 5, 0, 0,
                                            0, 0, 0, 0, 8, 9, 0, 0, 0, 0, 0, 1, 3, 2, 5, 6, 7, 4};
    // Only the low byte selects the mode, so 257 reads the same entry as 1. Values from 36 up give
    // mode 0.
    int b = w4 & 0xFF;
    return b < 36 ? map[b] : 0;
}

// ---- filters of open tables

int wh_view(const tab_desc *d, int n, wh_tab *t, wh_index *ix)
{
    if (!d || !t || !ix)
        return seterr(E_BADARG, "wh_view");
    *t = wh_tab{};
    t->number = n;
    t->hdl = d->hdl;
    std::memcpy(t->abbr, d->abbr, sizeof t->abbr);
    t->fld = d->fld;
    t->nfld = d->nfld;
    int ni = 0;
    // Index numbers count from 1 here while ix counts from 0. The caller's array must have
    // TAB_NINDEX entries and outlive t, which keeps a pointer to it.
    for (int i = 1; i <= d->nact && i <= TAB_NINDEX; ++i) {
        const tab_idx *x = d->act[i];
        wh_index &w = ix[ni++];
        w = wh_index{};
        // An empty entry keeps its place with no name and no parts; skipping it would shift the
        // numbers of the indexes behind it.
        if (!x)
            continue;
        std::memcpy(w.name, x->name, sizeof w.name);
        w.nparts = x->nparts < WH_NPART ? x->nparts : WH_NPART;
        // A reversed index turns the direction of each part: a descending part becomes ascending
        // and an ascending one descending.
        for (int k = 0; k < w.nparts; ++k) {
            const tab_part &pt = x->part[k];
            w.part[k] = wh_part{int16_t(pt.kind), int16_t(pt.len), uint8_t(pt.desc != x->reverse), pt.off};
        }
    }
    t->idx = ix;
    t->nidx = ni;
    t->curidx = d->curidx;
    t->rec = d->rec;
    t->reclen = d->reclen;
    // Joined tables are added only when the table belongs to a link and is not its base.
    if (d->linkid && d->base && d->base != n) {
        const int base = d->base;
        // Step -1 takes the base table, the steps after it the linked numbers up to the first 0.
        // It stops at nine joined tables.
        for (int k = -1; k < 255 && (k < 0 || d->links[k]) && t->njoin < 9; ++k) {
            tab_desc *l;
            int number = k < 0 ? base : d->links[k];
            if (tab_get(number, &l) < 0)
                return -errlast();
            t->join[t->njoin++] = wh_join{number, l->hdl, {}, l->fld, l->nfld};
            std::memcpy(t->join[t->njoin - 1].abbr, l->abbr, sizeof l->abbr);
        }
    }
    return 0;
}

int setwhere(tab_desc *d, prg_obj *p, int cond)
{
    if (!d || !p)
        return seterr(E_BADARG, "setwhere");
    wh_tab t;
    wh_index ix[TAB_NINDEX];
    int r = wh_view(d, tab_bypool(d->pool), &t, ix);
    if (r < 0)
        return r;
    // The filter is built in a temporary object in the table's pool, which is cleared again below
    // once the request has been made.
    prg_obj obj{};
    if ((r = cobjinit(&obj, d->pool)) < 0)
        return r;
    // A node is sent to the server as a filter. For a condition that is always true the result is
    // 0, which delwhere accepts as nothing to drop.
    int node = wh_filter(&obj, &t, p, cond);
    if (node > 0)
        r = db_setfilt(d, &obj, node);
    else
        r = node;
    prg_clear(&obj);
    return r;
}

int delwhere(tab_desc *d, int filt)
{
    if (filt <= 0)
        return 0;
    if (!d)
        return seterr(E_BADARG, "delwhere");
    return db_dropfilt(d, filt);
}

// ---- key images

int key_fromval(const wh_index *ix, int count, uint8_t *img, val_rec *vals, int n)
{
    int parts = nparts(ix);
    // count may only narrow the key: with 3 parts, a count of 2 allows 2 values, while 0 or 5
    // leaves all 3.
    if (count > 0 && count < parts)
        parts = count;
    // Fewer values than parts are allowed and give an image of the leading parts only.
    if (n > parts)
        return seterr(E_NDIM, kname(ix));
    if (!ix) {
        // Index 0: the row number, as the row-order key image.
        int32_t row = 0;
        // No value gives an image of one byte, a part count of 0, which key_cmp treats as equal to
        // any row.
        if (n == 0) {
            img[0] = 0;
            return 1;
        }
        val_rec r = vals[0];
        int w = exintg(&r, &row);
        return w < 0 ? w : dbp_rowkey(img, row);
    }
    // Byte 0 is kept for the part count, which is known only after packing, so the parts begin at
    // byte 1.
    int pos = 1, written = 0;
    for (int i = 0; i < n; ++i) {
        int w = pk_val(img + pos, WH_IMGMAX - pos, &vals[i], 0);
        if (w < 0)
            return w;
        // A part that takes no bytes ends the image. The count then falls short of n, and the
        // error below is returned after byte 0 is set.
        if (w == 0)
            break;
        pos += w;
        ++written;
    }
    img[0] = static_cast<uint8_t>(written);
    if (written < n)
        return seterr(E_NDIM, kname(ix));
    return pos;
}

int key_fromexp(const wh_index *ix, int count, uint8_t *img, prg_obj *p, int first)
{
    val_rec vals[WH_NPART] = {};
    int n = 0, r = 0;
    // The list is limited to WH_NPART values before each is computed; key_fromval then applies the
    // narrower limit of the index itself.
    for (int k = first; k != 0; k = prg_exp(p, k)->w[5]) {
        if (!nodeok(p, k)) {
            r = seterr(E_BADARG, "key_fromexp");
            break;
        }
        if (n == WH_NPART) {
            r = seterr(E_NDIM, kname(ix));
            break;
        }
        if ((r = calcchk(&vals[n], p, k)) < 0)
            break;
        ++n;
    }
    if (r >= 0)
        r = key_fromval(ix, count, img, vals, n);
    for (int i = 0; i < n; ++i)
        cst_freetmp(&vals[i]);
    return r;
}

int key_cmp(int *res, const wh_index *ix, int count, const uint8_t *a, const uint8_t *b)
{
    *res = 0;
    if (!ix) {
        // An image without a row number cannot differ, so the result is 0 with *res at 0.
        if (a[0] == 0 || b[0] == 0)
            return 0;
        // A row key holds its row number as four big-endian bytes from byte 3; the casts make the
        // comparison signed.
        int32_t sx = int32_t(be_get32(a + 3)), sy = int32_t(be_get32(b + 3));
        *res = sx < sy ? -1 : sx > sy ? 1 : 0;
        return *res ? 1 : 0;
    }
    // Only parts present in both images are compared, and at most count when it is above 0. A
    // 1-part image thus equals a 3-part one whose first part is the same.
    int n = ix->nparts;
    if (a[0] < n)
        n = a[0];
    if (b[0] < n)
        n = b[0];
    if (count > 0 && count < n)
        n = count;
    int pa = 1, pb = 1;
    for (int i = 0; i < n; ++i) {
        // This check must come first, since pk_len reads the start of the part to find its length;
        // the next one makes sure that the whole part lies within the image.
        if (pa + 2 > WH_IMGMAX || pb + 2 > WH_IMGMAX)
            return seterr(E_BADARG, "key_cmp");
        if (pa + pk_len(a + pa) > WH_IMGMAX || pb + pk_len(b + pb) > WH_IMGMAX)
            return seterr(E_BADARG, "key_cmp");
        val_rec x{}, y{};
        int c = 0;
        int r = upk_valn(&x, a + pa);
        if (r >= 0)
            r = upk_valn(&y, b + pb);
        if (r >= 0)
            r = valcmp(&x, &y, &c);
        cst_freetmp(&x);
        cst_freetmp(&y);
        if (r < 0)
            return r;
        // The first unequal part decides. If part 2 is descending and holds 5 in a and 7 in b, c
        // is -1, *res becomes 1 and the result is 2, the number of that part.
        if (c != 0) {
            *res = ix->part[i].desc ? -c : c;
            return i + 1;
        }
        pa += pk_len(a + pa);
        pb += pk_len(b + pb);
    }
    return 0;
}

int key_len(const wh_index *ix, int n)
{
    // Row order has a single 4-byte number as its key, whatever n is.
    if (!ix)
        return 4;
    // 0 asks for the whole key. With parts of 4 and 12 bytes, n = 1 gives 4 and n = 0 gives 16;
    // these are the sizes of the values, without the part count byte of an image.
    if (n == 0)
        n = ix->nparts;
    if (n < 1 || n > ix->nparts)
        return seterr(E_INDEX, ix->name);
    int sum = 0;
    for (int i = 0; i < n; ++i)
        sum += typsize(ix->part[i].kind, ix->part[i].len);
    return sum;
}
