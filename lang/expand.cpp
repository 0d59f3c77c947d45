// Expansion of compiled labels for server-side process calls.
#include "lang/expand.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fsr.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

// The operand words that hold instruction numbers, named by their shapes
// in the definitions file (lang/kvldefs.def).
constexpr int W_AFTER = kvl_shapeword(I_WHILE, kvl_shape::after);   // For, While: after the closer
constexpr int W_SLOT = kvl_shapeword(I_NEXT, kvl_shape::list);      // Next, Wend, Until: the level's slot
constexpr int W_BODY = kvl_shapeword(I_NEXT, kvl_shape::after);     // Next: the loop's body
constexpr int W_REPEAT = kvl_shapeword(I_UNTIL, kvl_shape::next);   // Until: its Repeat
constexpr int W_BRANCH = kvl_shapeword(I_IF, kvl_shape::jump);      // If, Elsif, Else: the branch taken
constexpr int W_PARAMS = kvl_shapeword(I_STORPRO, kvl_shape::jump); // Storpro: the first declaration
// The handlers patch several opcodes through one constant, W_AFTER for both For and While for
// instance, so the shapes must put that word in the same place. Zero is ruled out because word 0
// holds the opcode, which setw would overwrite.
static_assert(W_AFTER != 0 && W_AFTER == kvl_shapeword(I_FOR, kvl_shape::after));
static_assert(W_SLOT != 0 && W_SLOT == kvl_shapeword(I_WEND, kvl_shape::list) &&
              W_SLOT == kvl_shapeword(I_UNTIL, kvl_shape::list));
static_assert(W_BODY != 0 && W_REPEAT != 0 && W_PARAMS != 0);
static_assert(W_BRANCH != 0 && W_BRANCH == kvl_shapeword(I_ELSIF, kvl_shape::jump) &&
              W_BRANCH == kvl_shapeword(I_ELSE, kvl_shape::jump));

// Instructions emitted whose word still waits for the instruction that
// follows them at their level.
struct ends {
    // Each If branch hands the open ends of its body to the enclosing list, so long Elsif chains
    // add up here. An If with 40 branches whose bodies each end in an assignment leaves 41
    // entries: the 40 assignments and word 2 of the last branch. A 65th entry is an error, so that
    // no link is dropped.
    static constexpr int MAX = 64;
    uint16_t ins[MAX];
    uint8_t word[MAX];
    int n = 0;
    int add(int i, int w)
    {
        if (n == MAX)
            return seterr(E_BADARG, "pexpblock");
        ins[n] = static_cast<uint16_t>(i);
        word[n] = static_cast<uint8_t>(w);
        ++n;
        return 0;
    }
    int addall(const ends &o)
    {
        for (int k = 0; k < o.n; ++k)
            if (add(o.ins[k], o.word[k]) < 0)
                return -errlast();
        return 0;
    }
};

// One expansion in progress.
struct ctx {
    fsr_area *a;
    prg_obj *src;
    prg_obj *tgt;
    // Shared by expand and block: an expression's depth is counted on top of the blocks around it.
    // It restarts at 0 in pexplabel, whose expansion gets a ctx of its own.
    int depth; // nested expansions (guards the stack)
    int nloop; // open loops; level 0 holds slot 0
    // Entry 0 keeps the 0 of the zeroed ctx, since openloop raises nloop before it writes. A Break
    // outside a loop and the closer of an outermost loop therefore carry slot 0.
    uint16_t slot[PEXP_MAXLOOP + 1];
    uint16_t opener[PEXP_MAXLOOP + 1]; // emitted For/While/Repeat of each level
};

using ins_fn = int (*)(ctx &c, int ins, ends &out);
using exp_fn = int (*)(ctx &c, int node, val_rec *v);

ins_fn instab[PEXP_NINS];
exp_fn exptab[EVAL_NCODE];
int expeval(ctx &, int, val_rec *); // marker entry: evaluate
int exprefuse(ctx &, int, val_rec *);

constexpr int MAXNEST = 200;

prg_node srcins(ctx &c, int i) { return *prg_ins(c.src, i); }

bool insok(prg_obj *p, int i) { return i >= 1 && i <= p->t_ins.count; }

// Word 2, the link to the next instruction, is no parameter: the successor is not known yet, so it
// starts at 0 and is patched through setw later. addins takes word 1 after word 5, hence the
// changed order.
int emit(ctx &c, int w0, int w1, int w3, int w4, int w5) { return addins(c.tgt, w0, w3, w4, w5, w1, 0); }

void setw(ctx &c, int ins, int word, int v) { prg_ins(c.tgt, ins)->w[word] = static_cast<uint16_t>(v); }

int expand(ctx &c, int node, val_rec *v);

// Expands node and stores an evaluated value as a constant: a node of tgt.
int expnode(ctx &c, int node)
{
    val_rec v{};
    int r = expand(c, node, &v);
    // A result of 0 means that v holds the value and no node exists yet; above 0, r is already a
    // node of tgt and v was not needed.
    if (r == 0)
        r = stfcst(c.tgt, &v);
    // Runs on the error paths too, as v may hold a temporary even when the expansion or the store
    // failed.
    cst_freetmp(&v);
    return r;
}

// Expands the chain at first (w5 links, at most `max` nodes, else error
// `who`); empty nodes (code 0) stay empty.  The new chain's head (0 none).
int expchain(ctx &c, int first, int max, const char *who, int *count)
{
    int head = 0, tail = 0, n = 0;
    // The walk follows the links of src, while the copies are linked separately in tgt, because
    // node numbers differ between the two programs.
    for (int k = first; k != 0; k = prg_exp(c.src, k)->w[5]) {
        if (!fsrnodeok(c.src, k))
            return seterr(E_BADARG, "pexpan");
        // Besides limiting the number of entries, this ends the walk on a chain that loops back on
        // itself.
        if (++n > max)
            return seterr(E_BADARG, who);
        // An empty node is copied rather than dropped so that the entries after it keep their
        // positions in the list.
        int m = prg_exp(c.src, k)->w[0] == 0 ? addexp(c.tgt, 0, 0, 0, 0, 0, 0) : expnode(c, k);
        if (m < 0)
            return m;
        if (tail)
            prg_exp(c.tgt, tail)->w[5] = static_cast<uint16_t>(m);
        else
            head = m;
        tail = m;
    }
    if (count)
        *count = n;
    return head;
}

// An identifier of src re-created in tgt (0 stays 0).
int reide(ctx &c, int pos)
{
    if (pos == 0)
        return 0;
    const char *s = cst_ide(c.src, pos);
    if (!s)
        return seterr(E_BADARG, "pexpan");
    return stfide(c.tgt, s);
}

int findcla(prg_obj *o, const cla_ent &e)
{
    // The code and name in e must already be identifier positions of o; positions taken from src
    // would match unrelated entries or none.
    for (int i = 1; i <= o->t_cla.count; ++i) {
        const cla_ent *x = prg_cla(o, i);
        if (x->code == e.code && x->name == e.name)
            return i;
    }
    return addcla(o, &e);
}

int findcid(prg_obj *o, int cls, int name)
{
    for (int i = 1; i <= o->t_cid.count; ++i) {
        const cid_ent *x = prg_cid(o, i);
        if (x->cls == cls && x->name == name)
            return i;
    }
    cid_ent e{};
    e.cls = static_cast<uint16_t>(cls);
    e.name = static_cast<uint16_t>(name);
    return addcid(o, &e);
}

// Re-creates a variable reference (decl: a declaration of kind `local`).
int reref(ctx &c, int node, bool decl, bool local)
{
    if (!fsrnodeok(c.src, node))
        return seterr(E_BADARG, "pexpan");
    prg_node n = *prg_exp(c.src, node);
    if (n.w[0] == N_SYSVAR)
        return seterr(E_NOTSUP, "");
    if (n.w[0] != N_VAR) {
        char name[16];
        std::snprintf(name, sizeof name, "%d", n.w[0]);
        return seterr(E_NOTSUP, name);
    }
    int slot = 0, r;
    // This comes before the range check, so a reference of 0 or a null area is reported under
    // "iscfld", while a reference above the count is reported as "pexpan".
    if ((r = iscfld(c.a, c.src, n.w[2], &slot)) < 0)
        return r;
    if (n.w[2] < 1 || n.w[2] > c.src->t_cid.count)
        return seterr(E_BADARG, "pexpan");
    cid_ent ref = *prg_cid(c.src, n.w[2]);
    int cls = 0;
    // A class entry holds two identifiers, so both are re-created in tgt before the entry is
    // looked up there. A declaration may not name a class.
    if (ref.cls) {
        if (decl)
            return seterr(E_SYNTAX, "");
        if (ref.cls > c.src->t_cla.count)
            return seterr(E_BADARG, "pexpan");
        cla_ent ce = *prg_cla(c.src, ref.cls), ne{};
        int code = reide(c, ce.code), name = code < 0 ? code : reide(c, ce.name);
        if (code < 0 || name < 0)
            return code < 0 ? code : name;
        ne.code = static_cast<uint16_t>(code);
        ne.name = static_cast<uint16_t>(name);
        if ((cls = findcla(c.tgt, ne)) < 0)
            return cls;
    }
    int name = reide(c, ref.name);
    if (name < 0)
        return name;
    int cid = findcid(c.tgt, cls, name);
    if (cid < 0)
        return cid;
    int ends = expchain(c, n.w[4], VAR_MAXDIM, "panvad_f", nullptr);
    if (ends < 0)
        return ends;
    int idx = expchain(c, n.w[3], VAR_MAXDIM, "panvad_f", nullptr);
    if (idx < 0)
        return idx;
    int w1 = n.w[1];
    // Word 1 is either a node to evaluate or a plain mark. In a Local declaration any nonzero
    // value is a node. In other declarations 0 and 1 are copied as they stand, and a value such as
    // 7 is node 7 of src. Outside declarations 0 becomes 1 and anything else is a node.
    bool fold = decl ? (local ? w1 != 0 : w1 > 1) : w1 != 0;
    if (!decl && w1 == 0)
        w1 = 1;
    else if (fold) {
        // The value is fixed at expansion time: the node of src is evaluated now, and word 1
        // receives the number of the constant stored in tgt.
        val_rec v{};
        r = calcchk(&v, c.src, w1);
        if (r >= 0)
            r = stfcst(c.tgt, &v);
        cst_freetmp(&v);
        if (r < 0)
            return r;
        w1 = r;
    }
    return addexp(c.tgt, N_VAR, cid, idx, ends, w1, 0);
}

// ---- expression handlers

int expeval(ctx &c, int node, val_rec *v)
{
    int r = calcchk(v, c.src, node);
    // A positive result of calcchk must not get through, because callers of expand would take it
    // for a node number of tgt.
    return r < 0 ? r : 0;
}

int exprefuse(ctx &, int node, val_rec *)
{
    (void)node;
    return 0; // never called: refusals are decided in expand()
}

int expbinop(ctx &c, int node, val_rec *v)
{
    prg_node n = *prg_exp(c.src, node);
    val_rec lv{}, rv{};
    int l = expand(c, n.w[3], &lv);
    int r = l < 0 ? l : expand(c, n.w[4], &rv);
    if (l >= 0 && r >= 0) {
        // Both operands were evaluated, so the operator can be too: for 2 + 3 the source node is
        // evaluated whole into v and the result is 0, with nothing added to tgt. lv and rv serve
        // here just to show that both sides are constant.
        if (l == 0 && r == 0) {
            r = expeval(c, node, v);
        } else {
            // One side has become a node, so the other must be one as well. For x + 2, l is the
            // new node of x and r is 0; the 2 is stored as a constant and the operator node links
            // the two.
            if (l == 0)
                l = stfcst(c.tgt, &lv);
            if (l >= 0 && r == 0)
                r = stfcst(c.tgt, &rv);
            if (l < 0)
                r = l;
            if (r >= 0)
                r = addexp(c.tgt, n.w[0], 0, l, r, n.w[1], 0);
        }
    }
    cst_freetmp(&lv);
    cst_freetmp(&rv);
    return l < 0 ? l : r;
}

int expvar(ctx &c, int node, val_rec *) { return reref(c, node, false, false); }

int expident(ctx &c, int node, val_rec *)
{
    prg_node n = *prg_exp(c.src, node);
    int ide = reide(c, n.w[2]);
    return ide < 0 ? ide : addexp(c.tgt, N_IDENT, ide, 0, 0, n.w[1], 0);
}

int expcall(ctx &c, int node, val_rec *)
{
    prg_node n = *prg_exp(c.src, node);
    int count = 0;
    // Arguments are expanded one by one, but the call itself is rebuilt and not evaluated, even
    // when all its arguments are constant. The node count of src is limit enough, as a chain
    // without repeats cannot be longer.
    int first = expchain(c, n.w[3], c.src->t_exp.count, "pexpan", &count);
    return first < 0 ? first : addexp(c.tgt, n.w[0], count, first, 0, n.w[1], 0);
}

int expand(ctx &c, int node, val_rec *v)
{
    if (!fsrnodeok(c.src, node) || c.depth > EVAL_MAXDEPTH)
        return seterr(E_BADARG, "pexpan");
    int code = prg_exp(c.src, node)->w[0];
    exp_fn h = code < EVAL_NCODE ? exptab[code] : nullptr;
    // The refusal is recognised by the address of the handler, and the error is named by the node
    // code in decimal.
    if (!h || h == exprefuse) {
        char name[16];
        std::snprintf(name, sizeof name, "%d", code);
        return seterr(E_NOTSUP, name);
    }
    ++c.depth;
    int r = h(c, node, v);
    --c.depth;
    return r;
}

// ---- instruction handlers

int block(ctx &c, int first, int stop, ends &out);

int i_decl(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    if (n.w[3] == I_EXTERN)
        return seterr(E_NOTSUP, "Extern");
    if (n.w[4] == I_GLOBAL)
        return seterr(E_NOTSUP, "Global");
    int head = 0, tail = 0, k = 0;
    // The declared variables hang on a w5 chain. Each is re-created by reref as a declaration, and
    // k stops a chain that loops.
    for (int d = n.w[5]; d != 0; d = prg_exp(c.src, d)->w[5]) {
        if (!fsrnodeok(c.src, d) || ++k > c.src->t_exp.count)
            return seterr(E_BADARG, "pexpan");
        int m = reref(c, d, true, n.w[4] == I_LOCAL);
        if (m < 0)
            return m;
        if (tail)
            prg_exp(c.tgt, tail)->w[5] = static_cast<uint16_t>(m);
        else
            head = m;
        tail = m;
    }
    int e = emit(c, n.w[0], n.w[1], 0, n.w[4], head);
    // The handlers share this ending: word 2 of the new instruction is left in out, and block
    // fills it with the next instruction emitted at that level. If add fails, its recorded error
    // is returned.
    return e < 0 ? e : (out.add(e, 2) < 0 ? -errlast() : e);
}

// The label name of instruction ins of src (0 when none).
int labelof(prg_obj *p, int ins)
{
    for (int i = 1; i <= p->t_lab.count; ++i) {
        const lab_ent *e = static_cast<const lab_ent *>(gc_elem(&p->t_lab, i));
        if (e->node == ins)
            return e->label;
    }
    return 0;
}

int i_label(ctx &c, int ins, ends &out)
{
    int ide = reide(c, labelof(c.src, ins));
    if (ide < 0)
        return ide;
    int e = emit(c, I_LABEL, 0, ide, 0, 0);
    if (e < 0)
        return e;
    // The entry is made before the walk goes on to the code below the label. A Gosub back to this
    // label from there finds it in tgt through pexplabel and is linked to it instead of expanding
    // it again.
    int r = ide ? addlab(c.tgt, ide, e) : 0;
    if (r < 0)
        return r;
    return out.add(e, 2) < 0 ? -errlast() : e;
}

int i_assign(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    int t = reref(c, n.w[3], false, false);
    if (t < 0)
        return t;
    int v = expnode(c, n.w[4]);
    if (v < 0)
        return v;
    int e = emit(c, I_ASSIGNMENT, n.w[1], t, v, 0);
    return e < 0 ? e : (out.add(e, 2) < 0 ? -errlast() : e);
}

int openloop(ctx &c, int opener)
{
    if (c.nloop >= PEXP_MAXLOOP)
        return seterr(E_BADARG, "pexpblock");
    // The slot is reserved before the body is expanded, because a Break in the body needs its
    // number. It holds 0 until closeloop records the closer.
    int s = nodlstadd(c.tgt, 0);
    if (s < 0)
        return s;
    ++c.nloop;
    c.slot[c.nloop] = static_cast<uint16_t>(s);
    c.opener[c.nloop] = static_cast<uint16_t>(opener);
    return 0;
}

// Records closing instruction e in the current level's slot and closes it;
// e's slot word carries the enclosing level's slot.  The opener, or an error.
int closeloop(ctx &c, int e, int opcode)
{
    // A closer must meet the kind of opener it belongs to: a Next whose innermost open loop is a
    // While is an error, as is one with no loop open.
    if (c.nloop == 0 || (opcode != 0 && prg_ins(c.tgt, c.opener[c.nloop])->w[0] != opcode))
        return seterr(E_BADARG, "pexpblock");
    nodlst.arr[c.slot[c.nloop]] = static_cast<uint16_t>(e);
    int opener = c.opener[c.nloop];
    --c.nloop;
    // The level has already been dropped, so this is the enclosing slot. With a While in slot 5
    // around a For in slot 8, the Next is recorded in slot 8 and carries 5; the Wend is recorded
    // in slot 5 and carries 0.
    setw(c, e, W_SLOT, c.slot[c.nloop]);
    return opener;
}

int i_for(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    // Bit 8 is left out of the choice of form but kept in the word emitted: a word 1 of 9 is
    // treated as form 1 and copied as 9.
    int form = n.w[1] & ~8;
    if (form != 1 && form != 2)
        return seterr(E_NOTSUP, "For");
    int var = reref(c, n.w[3], false, false);
    if (var < 0)
        return var;
    int list = expchain(c, n.w[5], form == 1 ? 3 : c.src->t_exp.count, "pexpan", nullptr);
    if (list < 0)
        return list;
    int e = emit(c, I_FOR, n.w[1], var, 0, list);
    if (e < 0)
        return e;
    // The level stays open on return. The body of a For follows it in the same chain, so the
    // enclosing walk expands it and i_next closes the level.
    int r = openloop(c, e);
    if (r < 0)
        return r;
    return out.add(e, 2) < 0 ? -errlast() : e;
}

int i_next(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    int var = n.w[3] ? reref(c, n.w[3], false, false) : 0;
    if (var < 0)
        return var;
    int e = emit(c, I_NEXT, n.w[1], var, 0, 0);
    if (e < 0)
        return e;
    int f = closeloop(c, e, I_FOR);
    if (f < 0)
        return f;
    // block links an instruction after its successor's handler has returned. With an empty body
    // the Next is that successor, word 2 of the For is still 0, and the Next takes itself as the
    // body.
    int body = prg_ins(c.tgt, f)->w[2];
    setw(c, e, W_BODY, body ? body : e);
    // Two words wait for the same instruction. With For 10, body 11 and Next 12, the next one
    // emitted, 13, goes into word 2 of the Next and into W_AFTER of the For.
    if (out.add(e, 2) < 0 || out.add(f, W_AFTER) < 0)
        return -errlast();
    return e;
}

int i_while(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    int cond = expnode(c, n.w[3]);
    if (cond < 0)
        return cond;
    int w = emit(c, I_WHILE, n.w[1], cond, 0, 0);
    if (w < 0)
        return w;
    int r = openloop(c, w);
    if (r < 0)
        return r;
    ends body;
    // The walk of the body stops at the source Wend, which emits nothing itself; the Wend of tgt
    // is made below, once the body is known.
    int first = block(c, n.w[2], 0, body);
    if (first < 0)
        return first;
    int wend = emit(c, I_WEND, 0, 0, 0, w);
    if (wend < 0)
        return wend;
    // Whatever the body left open goes on to the Wend, so nothing of it reaches the enclosing
    // level, where just W_AFTER of the While still waits.
    for (int k = 0; k < body.n; ++k)
        setw(c, body.ins[k], body.word[k], wend);
    setw(c, w, 2, first ? first : wend);
    if ((r = closeloop(c, wend, I_WHILE)) < 0)
        return r;
    return out.add(w, W_AFTER) < 0 ? -errlast() : w;
}

int i_repeat(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    int e = emit(c, I_REPEAT, n.w[1], 0, 0, 0);
    if (e < 0)
        return e;
    int r = openloop(c, e);
    if (r < 0)
        return r;
    // Taken after the level was opened. The Until lies inside the body and closes the level there,
    // so a level that is still open after block means that no Until was met.
    int depth = c.nloop;
    ends body;
    int first = block(c, n.w[2], 0, body);
    if (first < 0)
        return first;
    if (c.nloop >= depth)
        return seterr(E_BADARG, "pexpblock"); // no Until
    setw(c, e, 2, first);
    // The open ends of the body, among them word 2 of the Until, lead out of the loop and so pass
    // to the enclosing level.
    return out.addall(body) < 0 ? -errlast() : e;
}

int i_until(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    int cond = expnode(c, n.w[3]);
    if (cond < 0)
        return cond;
    int e = emit(c, I_UNTIL, n.w[1], cond, 0, 0);
    if (e < 0)
        return e;
    int rep = closeloop(c, e, I_REPEAT);
    if (rep < 0)
        return rep;
    setw(c, e, W_REPEAT, rep);
    return out.add(e, 2) < 0 ? -errlast() : e;
}

int i_break(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    int v = n.w[3] ? expnode(c, n.w[3]) : 0;
    if (v < 0)
        return v;
    int e = emit(c, I_BREAK, n.w[1], v, 0, c.slot[c.nloop]);
    return e < 0 ? e : (out.add(e, 2) < 0 ? -errlast() : e);
}

int i_if(ctx &c, int ins, ends &out)
{
    // The instruction after the last branch ends every branch's body.
    int stop = ins, guard = 0;
    // In src, word 2 of a branch leads to the next Elsif or Else, and from the last one to the
    // instruction after the whole If. The guard ends a circular chain.
    do {
        stop = prg_ins(c.src, stop)->w[2];
        if (++guard > c.src->t_ins.count)
            return seterr(E_BADARG, "pexpblock");
    } while (insok(c.src, stop) &&
             (prg_ins(c.src, stop)->w[0] == I_ELSIF || prg_ins(c.src, stop)->w[0] == I_ELSE));
    int first = 0, prev = 0;
    for (int b = ins; b != stop; b = srcins(c, b).w[2]) {
        if (!insok(c.src, b))
            return seterr(E_BADARG, "pexpblock");
        prg_node n = srcins(c, b);
        int cond = n.w[3] ? expnode(c, n.w[3]) : 0;
        if (cond < 0)
            return cond;
        int e = emit(c, n.w[0], n.w[1], cond, 0, 0);
        if (e < 0)
            return e;
        if (prev)
            setw(c, prev, 2, e);
        else
            first = e;
        prev = e;
        ends body;
        // The body's own chain runs on into the code after the If, so without stop that code would
        // be expanded again in each branch.
        int bf = block(c, n.w[4], stop, body);
        if (bf < 0)
            return bf;
        if (bf)
            setw(c, e, W_BRANCH, bf);
        // An empty branch has no last instruction to link, so its W_BRANCH waits for whatever
        // follows the If. Take If 20 with body 21 and Else 22 with body 23: word 2 of 20 is 22,
        // and word 2 of 21, 23 and 22 all wait for the next instruction, 24.
        if ((bf ? out.addall(body) : out.add(e, W_BRANCH)) < 0)
            return -errlast();
    }
    // The head is returned, not the last branch, because the instruction before the If must link
    // to its first test.
    return out.add(prev, 2) < 0 ? -errlast() : first;
}

int i_gosub(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    // A computed label is refused. It is expanded just to name the error: a constant string gives
    // the label's text, other results an empty name. clrerr drops an error that calcstr8 may have
    // left.
    if (n.w[4]) {
        val_rec v{};
        int r = expand(c, n.w[4], &v);
        if (r >= 0) {
            char name[256] = "";
            if (r == 0 && v.kind == K_STR)
                calcstr8(name, sizeof name, c.src, n.w[4]);
            clrerr();
            r = seterr(E_NOTSUP, name);
        }
        cst_freetmp(&v);
        return r;
    }
    const char *label = cst_ide(c.src, n.w[3]);
    if (!label || !*label)
        return seterr(E_BADARG, "pexpan");
    // The label is expanded, or found in tgt, before the Gosub is emitted, since word 5 needs its
    // instruction there. That expansion has its own ctx, so the loops open here do not count in
    // it.
    int lab = pexplabel(c.a, c.src, c.tgt, label);
    if (lab < 0)
        return lab;
    int e = emit(c, I_GOSUB, n.w[1], stfide(c.tgt, label), 0, lab);
    return e < 0 ? e : (out.add(e, 2) < 0 ? -errlast() : e);
}

int i_end(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    if (!n.w[3])
        return seterr(E_COUNT, "End");
    int v = expnode(c, n.w[3]);
    if (v < 0)
        return v;
    int e = emit(c, I_END, n.w[1], v, 0, 0);
    return e < 0 ? e : (out.add(e, 2) < 0 ? -errlast() : e);
}

// Nothing is added to out: control does not pass on to a following instruction, so none may be
// linked to it.
int i_return(ctx &c, int, ends &) { return emit(c, I_RETURN, 0, 0, 0, 0); }

int i_storpro(ctx &c, int ins, ends &out)
{
    prg_node n = srcins(c, ins);
    int name = reide(c, n.w[3]);
    if (name < 0)
        return name;
    int head = 0, tail = 0, k = 0;
    for (int p = n.w[4]; p != 0; p = prg_exp(c.src, p)->w[5]) {
        if (!fsrnodeok(c.src, p) || ++k > c.src->t_exp.count)
            return seterr(E_BADARG, "pexpan");
        // A parameter is an identifier rather than an expression, so it goes straight to expident,
        // which does not use its value argument; null is therefore accepted.
        int m = expident(c, p, nullptr);
        if (m < 0)
            return m;
        if (tail)
            prg_exp(c.tgt, tail)->w[5] = static_cast<uint16_t>(m);
        else
            head = m;
        tail = m;
    }
    int e = emit(c, I_STORPRO, n.w[1], name, head, 0);
    if (e < 0)
        return e;
    ends body;
    int first = block(c, n.w[5], 0, body);
    if (first < 0)
        return first;
    setw(c, e, W_PARAMS, first);
    int r = name ? addlab(c.tgt, name, e) : 0;
    if (r < 0)
        return r;
    return out.add(e, 2) < 0 ? -errlast() : e;
}

int i_endstor(ctx &c, int, ends &) { return emit(c, I_ENDSTOR, 0, 0, 0, 0); }

// i_while emits the Wend itself. Returning 0 tells block that nothing was emitted, so the ends of
// the body stay open for i_while to patch.
int i_wend(ctx &, int, ends &) { return 0; }

int i_refuse(ctx &c, int ins, ends &)
{
    return seterr(E_NOTSUP, srcins(c, ins).w[0] == I_CASE ? "Case" : "Assign");
}

// Where the walk goes after instruction ins (-1: it ends).
int nextins(ctx &c, int ins)
{
    prg_node n = srcins(c, ins);
    switch (n.w[0]) {
    case I_RETURN:
    case I_WEND:
    case I_UNTIL:
    case I_ENDSTOR: return -1;
    case I_WHILE: return n.w[W_AFTER]; // its handler expanded the loop
    case I_REPEAT: {
        int k = n.w[2];
        for (int g = 0; insok(c.src, k) && g <= c.src->t_ins.count; ++g, k = srcins(c, k).w[2])
            if (srcins(c, k).w[0] == I_UNTIL)
                return srcins(c, k).w[2];
        return -1;
    }
    default: return n.w[2];
    }
}

int block(ctx &c, int first, int stop, ends &out)
{
    if (++c.depth > MAXNEST) {
        --c.depth;
        return seterr(E_BADARG, "pexpblock");
    }
    int emitted = 0, r = 0, steps = 0;
    ends pending;
    for (int cur = first; cur > 0 && cur != stop;) {
        // A straight walk meets an instruction once at most, so more steps than src has
        // instructions means a circular chain.
        if (!insok(c.src, cur) || ++steps > c.src->t_ins.count) {
            r = seterr(E_BADARG, "pexpblock");
            break;
        }
        int op = srcins(c, cur).w[0];
        ins_fn h = op < PEXP_NINS ? instab[op] : nullptr;
        ends e;
        // An opcode without a handler is skipped: r is 0, the pending ends stay as they are, and
        // the next instruction emitted is linked in its place.
        r = h ? h(c, cur, e) : 0;
        if (r < 0)
            break;
        if (r > 0) {
            if (!emitted)
                emitted = r;
            // The links left open by the previous instruction now get their target. The list is
            // then replaced, not extended, so after a Return, which leaves none, the next
            // instruction is linked to nothing.
            for (int k = 0; k < pending.n; ++k)
                setw(c, pending.ins[k], pending.word[k], r);
            pending = e;
        }
        cur = nextins(c, cur);
    }
    --c.depth;
    if (r < 0)
        return r;
    out = pending;
    return emitted;
}

} // namespace

void pexpinit()
{
    // The tables are filled at run time and shared by all expansions. Until this has run, block
    // skips each instruction without an error and expand refuses each expression.
    for (ins_fn &h : instab)
        h = nullptr;
    for (int op : {I_INTEGER, I_DOUBLE, I_CHAR, I_SHORTINT, I_LIBELLE, I_DATE, I_TIMEVAL, I_DECIMAL, I_FLOAT})
        instab[op] = i_decl;
    instab[I_LABEL] = i_label;
    instab[I_ASSIGNMENT] = i_assign;
    instab[I_FOR] = i_for;
    instab[I_NEXT] = i_next;
    instab[I_WHILE] = i_while;
    instab[I_WEND] = i_wend;
    instab[I_REPEAT] = i_repeat;
    instab[I_UNTIL] = i_until;
    instab[I_BREAK] = i_break;
    instab[I_IF] = i_if;
    instab[I_GOSUB] = i_gosub;
    instab[I_END] = i_end;
    instab[I_RETURN] = i_return;
    instab[I_STORPRO] = i_storpro;
    instab[I_ENDSTOR] = i_endstor;
    instab[I_CASE] = i_refuse;
    instab[I_ASSIGN] = i_refuse;

    for (exp_fn &h : exptab)
        h = exprefuse;
    for (int code : {N_LDINT, N_LDDCB, N_LDSTR, N_LDDATE})
        exptab[code] = expeval;
    // The order of the fills matters: this broad range comes first, and the assignments below
    // replace the entries of operators, variables and calls that must be rebuilt in tgt.
    for (int code = N_CALL + 1; code < EVAL_NCODE; ++code)
        exptab[code] = expeval;
    for (int code :
         {EV_ADD, EV_SUB, EV_MUL, EV_DIV, EV_POW, EV_POW2, EV_XOR, EV_GT, EV_GE, EV_LT, EV_LE, EV_EQ, EV_NE})
        exptab[code] = expbinop;
    exptab[N_VAR] = expvar;
    exptab[N_IDENT] = expident;
    for (int code = F_RND; code <= F_MONTHS; ++code)
        exptab[code] = expcall;
    for (int code : {F_STRINGS, F_INSTR,    F_GDATS,   F_TYPE,    F_PAT,     F_VERS,    F_MESS, F_MIN,
                     F_MAX,     F_SUM,      F_PRD,     F_AVG,     F_VAR,     F_UNI,     F_DIM,  F_TABS,
                     F_GRAPHS,  F_ERRMESS,  F_GETENVS, F_VIREBLC, F_TOUPPER, F_TOLOWER, F_FIND, F_WEEK,
                     F_EOMONTH, F_ADDMONTH, F_AWEEK,   F_FORMATS, F_VARINIT, F_CTRANS})
        exptab[code] = expcall;
}

int pexpan(fsr_area *a, prg_obj *src, prg_obj *tgt, int node, val_rec *v)
{
    if (!fsrnodeok(src, node))
        return seterr(E_BADARG, "pexpan");
    ctx c{};
    c.a = a;
    c.src = src;
    c.tgt = tgt;
    return expand(c, node, v);
}

int pexpblock(fsr_area *a, prg_obj *src, prg_obj *tgt, int first, int stop)
{
    ctx c{};
    c.a = a;
    c.src = src;
    c.tgt = tgt;
    // Ends still open when the outermost walk finishes are dropped, so their words keep the value
    // they were emitted with, which for word 2 is 0.
    ends out;
    return block(c, first, stop, out);
}

int pexplabel(fsr_area *a, prg_obj *src, prg_obj *tgt, const char *label)
{
    // A label already expanded into the target is shared.
    int have = findide(tgt, label);
    if (have > 0) {
        int k = findlab(tgt, have);
        if (k > 0)
            return static_cast<const lab_ent *>(gc_elem(&tgt->t_lab, k))->node;
    }
    int pos = findide(src, label);
    int k = pos > 0 ? findlab(src, pos) : 0;
    if (k <= 0)
        return seterr(E_NOLABEL, label);
    int ins = static_cast<const lab_ent *>(gc_elem(&src->t_lab, k))->node;
    int r = pexpblock(a, src, tgt, ins, 0);
    if (r < 0)
        return r;
    // Positions belong to one program, so the one found in src cannot be reused and the name is
    // looked up again in tgt.
    pos = findide(tgt, label);
    k = pos > 0 ? findlab(tgt, pos) : 0;
    // The label's own instruction defines it; a label entry pointing at
    // another instruction of the source leaves none.
    if (k <= 0)
        return seterr(E_NOLABEL, label);
    return static_cast<const lab_ent *>(gc_elem(&tgt->t_lab, k))->node;
}

int iscfld(fsr_area *a, prg_obj *src, int ref, int *slot)
{
    if (!a || !src || ref == 0)
        return seterr(E_BADARG, "iscfld");
    // slot may be null, as callers that need just the answer pass none; otherwise it is cleared.
    if (slot)
        *slot = 0;
    return 0;
}
