// Finishing pass of compiled processes.
#include "devtools/trtbuild/finish.h"

#include <algorithm>
#include <cstring>

#include "devtools/common/kvltool.h"
#include "lang/cst.h"
#include "runtime/err.h"

namespace {

int count_of(prg_obj *p) { return p->t_ins.count; }

prg_node *ins(prg_obj *p, int i) { return prg_ins(p, i); }

// w2 of instruction i, 0 outside the table.
int nxt(prg_obj *p, int i) { return i > 0 && i <= count_of(p) ? ins(p, i)->w[2] : 0; }
int opc(prg_obj *p, int i) { return i > 0 && i <= count_of(p) ? ins(p, i)->w[0] : -1; }

// Last instruction of the w2 chain from a (a itself when it has no
// successor); 0 for a = 0 or a chain that does not end.
int chain_end(prg_obj *p, int a)
{
    for (int steps = 0; a > 0 && a <= count_of(p); steps++) {
        int n = ins(p, a)->w[2];
        if (n == 0)
            return a;
        if (steps > count_of(p))
            return 0;
        a = n;
    }
    return 0;
}

// Sets w2 at the end of the chain from a to b (no self-link).
void link_end(prg_obj *p, int a, int b)
{
    int e = chain_end(p, a);
    if (e > 0 && e != b)
        ins(p, e)->w[2] = static_cast<uint16_t>(b);
}

// Label entries sorted by label, table order kept among equal labels, so
// that each jump finds its label without a walk over the whole table.
struct label_index {
    const lab_ent **e = nullptr;
    int n = 0;
};
label_index labels;

int build_labels(prg_obj *p, pool_hdl pool)
{
    labels = label_index{};
    int n = p->t_lab.count;
    if (n <= 0)
        return 0;
    auto **e = static_cast<const lab_ent **>(kvg_malloc(pool, static_cast<size_t>(n) * sizeof(lab_ent *)));
    if (!e)
        return -errlast();
    for (int i = 0; i < n; i++)
        e[i] = static_cast<const lab_ent *>(gc_elem(&p->t_lab, i + 1));
    std::stable_sort(e, e + n, [](const lab_ent *a, const lab_ent *b) { return a->label < b->label; });
    labels = label_index{e, n};
    return 0;
}

// First instruction (in table order) bound to label from instruction
// `from` to the count.
int label_at(prg_obj *p, int label, int from)
{
    const lab_ent **end = labels.e + labels.n;
    const lab_ent **it =
        std::lower_bound(labels.e, end, label, [](const lab_ent *a, int l) { return a->label < l; });
    for (; it != end && (*it)->label == label; ++it)
        if ((*it)->node >= from && (*it)->node <= count_of(p))
            return (*it)->node;
    return 0;
}

bool is_opener(int op) { return op == I_FOR || op == I_WHILE || op == I_REPEAT || op == I_SQL; }

// Walks the w2 chain after j for the closer `want` at depth 0.
int find_closer(prg_obj *p, int j, int want)
{
    int depth = 0;
    int k = nxt(p, j);
    for (int steps = 0; k > 0 && steps <= count_of(p); steps++, k = nxt(p, k)) {
        int op = opc(p, k);
        if (is_opener(op)) {
            depth++;
        } else if (op == want && depth == 0) {
            return k;
        } else if (op == I_WEND || op == I_UNTIL || (op == I_NEXT && depth > 0)) {
            depth--;
        }
    }
    return 0;
}

bool is_param_decl(prg_node *n)
{
    switch (n->w[0]) {
    case I_INTEGER:
    case I_DOUBLE:
    case I_CHAR:
    case I_SHORTINT:
    case I_LIBELLE:
    case I_DATE:
    case I_DECIMAL:
    case I_FLOAT:
    case I_BLBFILE:
    case I_CLBFILE:
    case I_SCHAR: return n->w[4] == I_VARIABLE || n->w[4] == I_VALUE || n->w[4] == I_CONST;
    default: return false;
    }
}

// Parameter declarations standing after a subprogram header become a chain
// of their own hung on the header's w5.
void hang_params(prg_obj *p, int j)
{
    int d = nxt(p, j), last = 0;
    for (int steps = 0; d > 0 && steps <= count_of(p); steps++) {
        prg_node *n = ins(p, d);
        if (n->w[0] != I_EMPTY && !is_param_decl(n))
            break;
        if (n->w[0] != I_EMPTY)
            last = d;
        d = n->w[2];
    }
    prg_node *h = ins(p, j);
    if (last) {
        h->w[5] = h->w[2];
        ins(p, last)->w[2] = 0;
    }
    h->w[2] = static_cast<uint16_t>(d);
}

int label_error(prg_obj *p, int j, int label)
{
    if (p->t_ist.data && j <= p->t_ist.count) {
        const pos_ent *pe = prg_ist(p, j);
        tool_setpos(tool_srcline(pe->line), pe->col);
    }
    const char *name = cst_ide(p, label);
    return seterr(E_NOLABEL, name ? name : "");
}

// Resolves the label of jump j; 0 when it lies in another program.
int jump_target(prg_obj *p, int j, int first, int *target)
{
    prg_node *n = ins(p, j);
    *target = 0;
    if (n->w[4] != 0)
        return 0;
    *target = label_at(p, n->w[3], first);
    return *target ? 0 : label_error(p, j, n->w[3]);
}

} // namespace

int ins_wireif(prg_obj *p, int j)
{
    int e = nxt(p, j);
    for (int steps = 0; (opc(p, e) == I_ELSIF || opc(p, e) == I_ELSE) && steps <= count_of(p); steps++)
        e = nxt(p, e);
    for (int a = j, steps = 0; a > 0 && a != e && steps <= count_of(p); steps++) {
        int next = nxt(p, a);
        int body = ins(p, a)->w[4];
        if (body)
            link_end(p, body, e);
        a = next;
    }
    return 0;
}

int ins_wirecase(prg_obj *p, int j)
{
    prg_node *c = ins(p, j);
    int e = c->w[2];
    c->w[2] = c->w[5];
    for (int k = c->w[5], steps = 0; k > 0 && steps <= count_of(p); steps++) {
        int next = nxt(p, k);
        int body = ins(p, k)->w[4];
        if (body)
            link_end(p, body, e);
        if (next == 0) {
            if (k != e)
                ins(p, k)->w[2] = static_cast<uint16_t>(e);
            break;
        }
        k = next;
    }
    return 0;
}

int ins_scan(prg_obj *p, pool_hdl pool, int first, fin_work *w)
{
    int count = count_of(p);
    size_t n = static_cast<size_t>(count) + 1;
    w->count = count;
    w->shift = static_cast<int32_t *>(kvg_malloc(pool, n * sizeof(int32_t)));
    w->partner = static_cast<uint16_t *>(kvg_malloc(pool, n * sizeof(uint16_t)));
    w->next = static_cast<uint16_t *>(kvg_malloc(pool, n * sizeof(uint16_t)));
    if (!w->shift || !w->partner || !w->next)
        return -errlast();
    std::memset(w->shift, 0, n * sizeof(int32_t));
    std::memset(w->partner, 0, n * sizeof(uint16_t));
    std::memset(w->next, 0, n * sizeof(uint16_t));
    int r0 = build_labels(p, pool);
    if (r0 < 0)
        return r0;
    int removed = 0;
    for (int j = first; j <= count; j++) {
        prg_node *in = ins(p, j);
        int r = 0, target = 0;
        switch (in->w[0]) {
        case I_EMPTY:
            if (in->w[2] != 0 && in->w[2] != j) {
                w->shift[j] = in->w[2];
                removed++;
                continue;
            }
            break;
        case I_FOR:
        case I_SQL:
            if ((target = find_closer(p, j, I_NEXT)) != 0) {
                w->partner[j] = static_cast<uint16_t>(target);
                w->partner[target] = static_cast<uint16_t>(j);
            }
            break;
        case I_WHILE: w->partner[j] = static_cast<uint16_t>(find_closer(p, j, I_WEND)); break;
        case I_IF: ins_wireif(p, j); break;
        case I_CASE: ins_wirecase(p, j); break;
        case I_ONERRGO:
        case I_RESUME:
        case I_ONINTGO:
            if (in->w[3] == 0)
                break;
            [[fallthrough]];
        case I_GOTO:
        case I_GOSUB:
            if ((r = jump_target(p, j, first, &target)) < 0)
                return r;
            w->partner[j] = static_cast<uint16_t>(target);
            break;
        case I_CALL:
            // Only the form naming a subprogram by identifier names a label.
            if (in->w[1] == CALL_IDENT && (r = jump_target(p, j, first, &target)) < 0)
                return r;
            break;
        case I_SUBPROG:
        case I_STORPRO:
        case I_FUNPROG: hang_params(p, j); break;
        default: break;
        }
        w->shift[j] = -removed;
    }
    for (int i = first; i <= count; i++)
        w->next[i] = ins(p, i)->w[2];
    return removed;
}

int ins_renum(const fin_work *w, int n)
{
    if (n <= 0 || n > w->count)
        return n < 0 ? 0 : n;
    // Removed instructions lead to their successors; a chain of removed
    // instructions that loops leads nowhere.
    for (int steps = 0; w->shift[n] > 0; steps++) {
        if (steps > w->count || w->shift[n] > w->count)
            return 0;
        n = w->shift[n];
    }
    return static_cast<uint16_t>(n + w->shift[n]);
}

int ins_renext(const fin_work *w, int i)
{
    if (i <= 0 || i > w->count || w->next[i] == 0)
        return 0;
    return ins_renum(w, w->next[i]);
}

int move_ins(prg_obj *p, int i, int shift)
{
    if (i + shift < 0)
        return seterr(E_BADARG, "move_ins");
    if (shift == 0)
        return 0;
    *ins(p, i + shift) = *ins(p, i);
    if (p->t_ist.data && i <= p->t_ist.count)
        *prg_ist(p, i + shift) = *prg_ist(p, i);
    return 0;
}

namespace {

uint16_t renum_u(const fin_work *w, int n) { return static_cast<uint16_t>(ins_renum(w, n)); }
uint16_t renext_u(const fin_work *w, int i) { return static_cast<uint16_t>(ins_renext(w, i)); }

// The With conditions (Read instructions) of the list boxes hanging on the
// expression node `box`.
void renum_box(prg_obj *p, const fin_work *w, int box)
{
    if (box > 0 && box <= p->t_exp.count) {
        prg_node *b = prg_exp(p, box);
        b->w[4] = renum_u(w, b->w[4]);
    }
}

// Dialog items (w5 chain from w3), each with its list boxes (w5 chain from
// the item's w1).
void renum_dialog(prg_obj *p, const fin_work *w, int item)
{
    int limit = p->t_exp.count;
    for (int steps = 0; item > 0 && item <= limit && steps <= limit; steps++) {
        prg_node *it = prg_exp(p, item);
        for (int b = it->w[1], s2 = 0; b > 0 && b <= limit && s2 <= limit; s2++) {
            renum_box(p, w, b);
            b = prg_exp(p, b)->w[5];
        }
        item = it->w[5];
    }
}

// The instruction numbers in an instruction's operand words, renumbered.
// The words' shapes come from the definitions file (kvl_opshape); the
// special ones, whose meaning depends on another word or lies in nodes,
// are handled by opcode below.
void renum_words(prg_obj *p, const fin_work *w, int i)
{
    prg_node *n = ins(p, i);
    uint16_t *x = n->w;
    for (int k = 3; k <= 5; k++) {
        switch (kvl_opshape(x[0], k)) {
        case kvl_shape::jump: x[k] = renum_u(w, x[k]); break;
        case kvl_shape::after: x[k] = renext_u(w, w->partner[i]); break;
        case kvl_shape::list: x[k] = renum_u(w, nodlst_get(x[k])); break;
        case kvl_shape::next: x[k] = renext_u(w, x[k]); break;
        case kvl_shape::other:
        case kvl_shape::special: break;
        }
    }
    switch (x[0]) {
    case I_FOR:
        if (x[1] > 2)
            x[3] = renum_u(w, x[3]);
        break;
    case I_READ:
        if (x[1] == I_NOHINT || x[1] == I_HINT)
            x[3] = renum_u(w, x[3]);
        break;
    case I_READLOCK:
        if (x[1] == FL_LOCKWAIT)
            x[3] = renum_u(w, x[3]);
        break;
    case I_DLGBOX:
    case I_DBGBOX:
    case I_INPBOX:
    case I_MESBOX: renum_dialog(p, w, x[3]); break;
    case I_BREAK: x[5] = renum_u(w, nodlst_get(x[1])); break;
    case I_UPDATE:
        if (x[1] == FL_TABSEL)
            x[5] = renum_u(w, x[5]);
        break;
    // Every list-box kind carries its With condition as a Read instruction.
    case I_LISTBOX:
    case I_LEFTBOX:
    case I_PICKBOX:
    case I_TREEBOX: renum_box(p, w, x[3]); break;
    default: break;
    }
}

} // namespace

int ins_finish(prg_obj *p, int first)
{
    if (first < 1)
        first = 1;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pool == 0)
        return -errlast();
    fin_work w{};
    int removed = ins_scan(p, pool, first, &w);
    int r = removed < 0 ? removed : 0;
    for (int i = first; r >= 0 && i <= w.count; i++) {
        prg_node *n = ins(p, i);
        n->w[2] = renext_u(&w, i);
        renum_words(p, &w, i);
        bool gone = n->w[0] == I_EMPTY && w.shift[i] > 0;
        if (!gone && w.shift[i] != 0)
            r = move_ins(p, i, w.shift[i]);
    }
    if (r >= 0) {
        p->entry = renum_u(&w, p->entry);
        for (int k = 1; k <= p->t_lab.count; k++) {
            auto *e = static_cast<lab_ent *>(gc_elem(&p->t_lab, k));
            if (e->node >= first && e->node <= w.count)
                e->node = renum_u(&w, e->node);
        }
        p->t_ins.count -= removed;
        if (p->t_ist.count > p->t_ins.count)
            p->t_ist.count = p->t_ins.count;
    }
    labels = label_index{}; // its entries lived in the pass's pool
    int f = kvg_free(pool);
    return r < 0 ? r : (f < 0 ? f : 0);
}
