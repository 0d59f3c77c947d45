// Mask and field designations of the screen instructions (see desig.h).
#include "engine/ui/desig.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "engine/ui/msk.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/obj.h"

namespace {

// Turns the operands that name a mask and its fields into a slot, input order numbers and an
// element index. dsg_list follows a chain of nodes and resolves each through dsg_one, which looks
// names up in the mask's field records; dsg_match then tests a record against the resulting range,
// and dsg_column uses both to find a single list column. Expression nodes count from 1, so 0
// stands for no node and has to be ruled out before a node is read. Errors come back as negative
// values and pass unchanged through the callers.
bool nodein(const prg_obj *p, int k) { return k > 0 && k <= p->t_exp.count; }

// The field record named `name` (a field's or list column's variable name)
// in slot s: its index, or -1.
int field_named(const msk_slot *m, const char *name)
{
    // The names are compared exactly and the first matching record wins; order_of takes the order
    // number from that record.
    for (int i = 0; i < m->nfld; i++)
        if (m->flds[i].var && std::strcmp(m->flds[i].var->name, name) == 0)
            return i;
    return -1;
}

int order_of(const msk_slot *m, const char *name)
{
    int i = m ? field_named(m, name) : -1;
    return i < 0 ? seterr(E_NOVAR, name) : m->flds[i].order;
}

int ide_order(prg_obj *p, const msk_slot *m, int off)
{
    const char *name = cst_ide(p, off);
    if (!name)
        return seterr(E_BADARG, "dsg_one");
    return order_of(m, name);
}

int int_of(prg_obj *p, int index, int *out)
{
    // Integer constants count from 1, so index 0 is refused along with those past the table.
    if (index < 1 || index > p->t_int.count)
        return seterr(E_BADARG, "dsg_one");
    *out = prg_int(p, index);
    return 0;
}

// A text naming a field: "NAME" or "NAME(index)", blanks around ignored.
int text_desig(const msk_slot *m, char *text, dsg_range *out)
{
    char *s = text;
    while (*s == ' ')
        ++s;
    // A class qualifier is not accepted in a text. The text is cut after the bracket so that the
    // error names the qualifier alone: "[M]NAME" reports "[M]".
    if (*s == '[') {
        char *end = std::strchr(s, ']');
        if (end)
            end[1] = 0;
        return seterr(E_NOCLASS, s);
    }
    char *e = s + std::strlen(s);
    while (e > s && e[-1] == ' ')
        *--e = 0;
    out->elem = -1;
    if (char *open = std::strchr(s, '(')) {
        char *close = nullptr;
        long v = std::strtol(open + 1, &close, 10);
        while (close && *close == ' ')
            ++close;
        // The index must lie in 0 to 65535 and its closing parenthesis must end the text. The test
        // comes before the text is cut, so the error shows it whole. "PRICE (3)" passes and leaves
        // the name "PRICE" and element 3.
        if (!close || close == open + 1 || *close != ')' || close[1] != 0 || v < 0 || v > 65535)
            return seterr(E_SYNTAX, s);
        *open = 0;
        while (open > s && open[-1] == ' ')
            *--open = 0;
        out->elem = static_cast<int>(v);
    }
    int o = order_of(m, s);
    if (o < 0)
        return o;
    out->low = out->high = o;
    return 0;
}

} // namespace

int dsg_msk(prg_obj *p, int clsent, const char *who, dsg_mask *out)
{
    *out = dsg_mask{};
    int c = 0;
    if (clsent != 0) {
        char name[256];
        int kind = idnkind(p, clsent, name);
        if (kind < 0)
            return kind;
        if (kind != 0 && kind != CK_M)
            return seterr(E_NOCLASS, varfmt(kind, name));
        c = clsfind(CK_M, name, 0);
        if (c < 0) {
            // An unknown class is not reported here: c becomes 0 and the common test below raises
            // the error under the caller's name.
            clrerr();
            c = 0;
        }
    } else {
        int32_t path[2] = {};
        if (clspathget(CK_M, path, 2) > 0 && path[0] > 0)
            c = path[0];
    }
    if (c <= 0)
        return seterr(E_BADARG, who);
    out->cls = c;
    out->slot = msk_byid(c);
    if (const msk_slot *m = out->slot > 0 ? msk_get(out->slot) : nullptr)
        out->window = m->window;
    else
        out->slot = 0;
    // A class without a loaded mask is still a success, with slot and window both 0; callers that
    // need the mask must test the slot.
    return 0;
}

int dsg_one(prg_obj *p, int node, int s, dsg_range *out)
{
    if (!nodein(p, node))
        return seterr(E_SYNTAX, "dsg_one");
    const msk_slot *m = msk_get(s);
    const prg_node *e = prg_exp(p, node);
    *out = dsg_range{0, 0, -1};
    // In both range forms w2 is 0 and the ends are in w3 and w4; those cases break out to the
    // ordering at the end, while single designations return directly. A range keeps element -1.
    int a = 0, b = 0, r;
    switch (e->w[0]) {
    case N_IDENT:
        if (e->w[2] != 0) {
            if ((a = ide_order(p, m, e->w[2])) < 0)
                return a;
            if (e->w[1] != 0) {
                int32_t v = 0;
                if ((r = calcint(p, e->w[1], &v)) < 0)
                    return r;
                if (v < 0)
                    return seterr(E_INDEX, cst_ide(p, e->w[2]));
                out->elem = v;
            }
            out->low = out->high = a;
            return 0;
        }
        if ((a = ide_order(p, m, e->w[3])) < 0 || (b = ide_order(p, m, e->w[4])) < 0)
            return a < 0 ? a : b;
        break;
    case N_LDINT:
        if (e->w[2] != 0) {
            if ((r = int_of(p, e->w[2], &a)) < 0)
                return r;
            out->low = out->high = a;
            return 0;
        }
        // Order numbers are taken as given, without a look at the mask; one that no field has
        // simply matches no record later.
        if ((r = int_of(p, e->w[3], &a)) < 0 || (r = int_of(p, e->w[4], &b)) < 0)
            return r;
        break;
    case N_SUB: {
        char text[512];
        if ((r = calcstr8(text, sizeof text, p, node)) < 0)
            return r;
        if (!m)
            return seterr(E_NOVAR, text);
        return text_desig(m, text, out);
    }
    default: return seterr(E_SYNTAX, "dsg_one");
    }
    // The ends may come in either order: 9 to 4 gives low 4 and high 9, as dsg_match requires.
    out->low = a < b ? a : b;
    out->high = a < b ? b : a;
    return 0;
}

int dsg_list(prg_obj *p, int head, int s, dsg_range *out, int max)
{
    int count = 0;
    for (int k = head, steps = 0; k != 0; k = prg_exp(p, k)->w[5], ++steps) {
        // The node is checked before its link is read, and a chain with more steps than there are
        // expressions must loop, so it is refused.
        if (!nodein(p, k) || steps > p->t_exp.count)
            return seterr(E_SYNTAX, "dsg_list");
        if (count == max)
            return seterr(E_SYNTAX, "dsg_list");
        int r = dsg_one(p, k, s, &out[count]);
        if (r < 0)
            return r;
        ++count;
    }
    return count;
}

bool dsg_match(const msk_fld *f, const dsg_range &r)
{
    if (f->order < r.low || f->order > r.high)
        return false;
    // A list column's record (kind 21) holds its column number in elem, as dsg_column returns it,
    // so comparing that with an element index would be meaningless.
    return f->kind == 21 || r.elem < 0 || f->elem == r.elem;
}

int dsg_column(prg_obj *p, int node, int s, int *elem)
{
    *elem = -1;
    if (node == 0)
        return seterr(E_SYNTAX, "dsg_column");
    dsg_range d;
    int r = dsg_one(p, node, s, &d);
    if (r < 0)
        return r;
    const msk_slot *m = msk_get(s);
    if (!m)
        return seterr(E_NOTLOADED, "dsg_column");
    // One record: a column, or one element of a plain field.
    int found = -1, n = 0;
    // Counting the matches tells a single record from several: a plain field with several element
    // records and no index gives more than one and is refused before its kind is looked at.
    for (int i = 0; i < m->nfld; i++)
        if (dsg_match(&m->flds[i], d)) {
            found = i;
            ++n;
        }
    if (n == 0)
        return seterr(E_NOVAR, "dsg_column");
    if (n > 1)
        return seterr(E_SYNTAX, "dsg_column");
    const msk_fld &f = m->flds[found];
    if (f.kind != 21)
        return seterr(E_NOCOLUMN, f.var ? f.var->name : "dsg_column");
    *elem = d.elem;
    return f.elem;
}
