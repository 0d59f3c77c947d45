// The screen description of a mask for old clients (see mskopen.h).
#include "engine/ui/mskopen.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/fmt.h"
#include "engine/ui/cli.h"
#include "engine/ui/msk.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/str.h"
#include "runtime/wstr.h"

namespace {

// Walks the node chains of a loaded mask and turns them into client requests, keeping a record of
// the screen and the other boxes so that later objects can be attached to them. msk_open loads,
// describes and locks; msk_describe rebuilds the slot's record table, then sends boxes, texts and
// fields in that order, because attach looks the parent box up in the table. The box nodes carry
// the link: describe_boxes writes each record index into the node's w[2]. Field names, kinds and
// column data go back into the slot, and msk_towin later attaches the described screen to a
// window.
constexpr int CHAIN_MAX = 32; // attachment chain depth
constexpr int NAME_MAX = 11;  // characters of a box name that objects extend

// The client objects of each slot's last description, in the slot's pool.
struct obj_table {
    // The pool the table was built in. obj_at compares it with the slot's present pool, so a table
    // left from an earlier pool is not read.
    pool_hdl pool;
    gc_tab tab;
} OBJ[MSK_SLOTS + 1];

// Node numbers start at 1, so a 0 link fails this test; the chain loops rely on that to stop.
bool nodeok(prg_obj *o, int n) { return n >= 1 && n <= o->t_exp.count; }
prg_node *nd(prg_obj *o, int n) { return prg_exp(o, n); }

// The integer expression at node n; 0 when it does not evaluate (the
// error is cleared).
int eval_int(prg_obj *o, int n)
{
    if (!nodeok(o, n))
        return 0;
    int32_t v = 0;
    err_scope keep;
    if (calcint(o, n, &v) < 0) {
        keep.forget();
        return 0;
    }
    return v;
}

// The two ints at node n (the second at its w5 link).
void pair_at(prg_obj *o, int n, int *a, int *b)
{
    *a = eval_int(o, n);
    *b = nodeok(o, n) ? eval_int(o, nd(o, n)->w[5]) : 0;
}

// A text expression as 16-bit text; an error leaves it empty.
void eval_text(prg_obj *o, int n, char16_t *out, int size)
{
    out[0] = 0;
    if (!nodeok(o, n))
        return;
    err_scope keep;
    if (calcstr16(out, size, o, n) < 0) {
        keep.forget();
        out[0] = 0;
    }
}

void eval_text8(prg_obj *o, int n, char *out, int size)
{
    out[0] = 0;
    if (!nodeok(o, n))
        return;
    err_scope keep;
    if (calcstr8(out, size, o, n) < 0) {
        keep.forget();
        out[0] = 0;
    }
}

// Record i of slot s, counted from 0, or null when the slot is not in use, the table belongs to
// another pool or i is out of range. gc_elem counts from 1, hence i + 1.
msk_obj *obj_at(int s, int i)
{
    obj_table &t = OBJ[s];
    const msk_slot *m = msk_get(s);
    if (!m || t.pool != m->pool || i < 0 || i >= gc_count(&t.tab))
        return nullptr;
    return static_cast<msk_obj *>(gc_elem(&t.tab, i + 1));
}

// Records a client object: its record index, or minus an error.
int obj_add(int s, uint32_t id, int node)
{
    msk_obj r{};
    r.id = id;
    r.node = static_cast<uint16_t>(node);
    int at = gc_add(&OBJ[s].tab, &r, 1);
    // gc_add gives a position counted from 1; record indexes here count from 0, so the first
    // object added, the screen, is record 0.
    return at < 0 ? at : at - 1;
}

// Attaches object `id` by the attachment chain at node `chain` (its first
// coordinate raised by `extra`) to the box the chain names, or to the
// screen when it names none: the client's code makes the object's name
// (box name + code) in `name` (14 bytes).  0 or minus an error.
int attach(int s, uint32_t id, int chain, int extra, char *name)
{
    msk_slot *m = msk_get(s);
    prg_obj *o = &m->prg;
    int x = 0, y = 0;
    pair_at(o, chain, &x, &y);
    x += extra;
    // The chain runs first coordinate, second coordinate, box, linked through w[5]; the box node's
    // w[2] holds the record index that describe_boxes stored there.
    int second = nodeok(o, chain) ? nd(o, chain)->w[5] : 0;
    int boxnode = nodeok(o, second) ? nd(o, second)->w[5] : 0;
    const msk_obj *box = obj_at(s, nodeok(o, boxnode) ? nd(o, boxnode)->w[2] : 0);
    // Without a usable box the object goes to record 0, the screen, which therefore has to be
    // recorded before anything is attached.
    if (!box)
        box = obj_at(s, 0);
    if (!box)
        return seterr(E_BADARG, "FN_RAT");
    // Eleven characters, the client's code and the closing zero take 13 bytes, which fits the 14
    // of a name.
    if (std::strlen(box->name) > NAME_MAX)
        return seterr(E_NOMEM, "FN_RAT");
    char parent[sizeof box->name];
    std::memcpy(parent, box->name, sizeof parent);
    int code = cli_old().posreq(static_cast<int32_t>(box->id), static_cast<int32_t>(id), x, y);
    if (code < 0)
        return code;
    if (name) {
        size_t n = std::strlen(parent);
        std::memcpy(name, parent, n);
        // A code of 0 adds nothing, so the object then carries its box's name unchanged.
        name[n] = code > 0 ? static_cast<char>(code) : 0;
        name[n + 1] = 0;
    }
    return 0;
}

// The slot number fills the upper 16 bits: slot 2 with 0x1A00 gives 0x21A00, so equal low parts in
// two slots do not collide.
uint32_t objid(int s, int low) { return static_cast<uint32_t>(s) * 65536u + static_cast<uint32_t>(low); }

// The literal format text of a display node (w3 a string constant).
bool node_format(prg_obj *o, int disp, char *out, int size)
{
    out[0] = 0;
    if (!nodeok(o, disp))
        return false;
    int f = nd(o, disp)->w[3];
    if (!nodeok(o, f) || nd(o, f)->w[0] != N_LDSTR)
        return false;
    eval_text8(o, f, out, size);
    return true;
}

// Sends the screen and then the other boxes in chain order. A box can hang on another only through
// that one's stored record index, so the holder has to come earlier in the chain.
int describe_boxes(int s)
{
    msk_slot *m = msk_get(s);
    prg_obj *o = &m->prg;
    int root2 = nd(o, o->entry)->w[5];
    int first = nodeok(o, root2) ? nd(o, root2)->w[2] : 0;
    // The screen: the first box's size, the page's first value in front.
    int a = 0, b = 0;
    if (nodeok(o, first))
        pair_at(o, nd(o, first)->w[4], &a, &b);
    int page = nd(o, o->entry)->w[1];
    if (nodeok(o, page) && nd(o, page)->w[0] == N_MSKPAGE) {
        int pa = 0, pb = 0;
        pair_at(o, nd(o, page)->w[3], &pa, &pb);
        // Only the first value is replaced: a first box of (80, 24) with a page pair of (100, 5)
        // announces the screen as (100, 24).
        a = pa;
    }
    int r = cli_old().fldflag(static_cast<int32_t>(objid(s, 0x1A00)), a, b, 0);
    // This must be the first obj_add after the table is initialised: record 0 is taken as the
    // screen by attach, msk_boxobj and msk_towin.
    if (r < 0 || (r = obj_add(s, objid(s, 0x1A00), first)) < 0)
        return r;
    int steps = 0, k = 0;
    // Index 0 in the first box's node makes objects that name this box resolve to the screen
    // record.
    if (nodeok(o, first))
        nd(o, first)->w[2] = 0;
    for (int n = nodeok(o, first) ? nd(o, first)->w[5] : 0; nodeok(o, n); n = nd(o, n)->w[5]) {
        // A chain cannot hold more nodes than the table does, so a higher count means it loops;
        // the same guard stands in the other chain walks.
        if (++steps > o->t_exp.count)
            return seterr(E_FORMAT, m->name);
        if (nd(o, n)->w[0] != N_MSKBOX && nd(o, n)->w[0] != N_MSKBOX2)
            continue;
        // k advances only for box nodes, so the identifiers have no gaps when other nodes stand in
        // the chain.
        uint32_t id = objid(s, 0x1A01 + k++);
        pair_at(o, nd(o, n)->w[4], &a, &b);
        if ((r = cli_old().fldflag(static_cast<int32_t>(id), a, b, 1)) < 0)
            return r;
        char name[14] = {};
        if ((r = attach(s, id, nd(o, n)->w[3], 0, name)) < 0)
            return r;
        int at = obj_add(s, id, n);
        if (at < 0)
            return at;
        // The name could not be put in by obj_add, which fills only the id and node, so it is
        // copied into the record afterwards.
        std::memcpy(obj_at(s, at)->name, name, sizeof name);
        // From here on, attach can find this box through its node.
        nd(o, n)->w[2] = static_cast<uint16_t>(at);
    }
    return 0;
}

// Sends two chains, the labels from w[3] of the entry node and the texts from w[4]. Neither kind
// is recorded or keeps a name, so attach gets a null name.
int describe_texts(int s)
{
    msk_slot *m = msk_get(s);
    prg_obj *o = &m->prg;
    const prg_node *e = nd(o, o->entry);
    char16_t text[256];
    int steps = 0, k = 0, r;
    for (int n = e->w[3]; nodeok(o, n); n = nd(o, n)->w[5]) {
        if (++steps > o->t_exp.count)
            return seterr(E_FORMAT, m->name);
        eval_text(o, nd(o, n)->w[2], text, 256);
        // A label without its own pair is announced with 8 and its length in characters: "Name"
        // gives 8 and 4.
        int a = 8, b = 0;
        while (text[b])
            b++;
        if (nd(o, n)->w[1])
            pair_at(o, nd(o, n)->w[1], &a, &b);
        uint32_t id = objid(s, 0x5101 + k++);
        if ((r = cli_old().textdef(static_cast<int32_t>(id), a, b, text)) < 0 ||
            (r = attach(s, id, nd(o, n)->w[3], 0, nullptr)) < 0)
            return r;
    }
    // Numbering starts again for the second chain, but steps runs on, so both chains together are
    // bounded by the node count.
    k = 0;
    for (int n = e->w[4]; nodeok(o, n); n = nd(o, n)->w[5]) {
        if (++steps > o->t_exp.count)
            return seterr(E_FORMAT, m->name);
        eval_text(o, nd(o, n)->w[2], text, 256);
        int a = 0, b = 0;
        pair_at(o, nd(o, n)->w[4], &a, &b);
        uint32_t id = objid(s, 0x1401 + k++);
        if ((r = cli_old().textfld(static_cast<int32_t>(id), a, b, 0, text)) < 0 ||
            (r = attach(s, id, nd(o, n)->w[3], 0, nullptr)) < 0)
            return r;
    }
    return 0;
}

// A plain field element: its format definition and attachment.
int describe_field(int s, msk_fld &f, uint32_t id)
{
    msk_slot *m = msk_get(s);
    prg_obj *o = &m->prg;
    int disp = nd(o, f.node)->w[3];
    char fmt[256], menu[256] = "";
    node_format(o, disp, fmt, sizeof fmt);
    int fnode = nd(o, disp)->w[3];
    if (nodeok(o, fnode))
        eval_text8(o, nd(o, fnode)->w[5], menu, sizeof menu);
    int x = 0, y = 0, width = 0;
    pair_at(o, nd(o, disp)->w[2], &x, &y);
    // Elements of one field are placed 8 units apart: with x at 40, element 2 is defined at 56,
    // and attach below gets the same shift.
    int sub = fld_fmtdef(static_cast<int32_t>(id), x + 8 * f.elem, y, fmt, f.var->var->kind, menu, &width);
    // A result of 0 means the format sends nothing; the field then keeps its kind and is not
    // attached, and this is no error.
    if (sub <= 0)
        return sub;
    f.kind = static_cast<uint8_t>(sub);
    return attach(s, id, nd(o, disp)->w[2], 8 * f.elem, f.name);
}

// The kvllig system variable: the visible lines of a list column.
int kvllig()
{
    var_desc *d = nullptr;
    val_rec v{};
    err_scope keep;
    if (varlookup(sysv_class(), "kvllig", &d) <= 0 || !d || varget(d, nullptr, 0, &v) < 0) {
        keep.forget();
        return 32;
    }
    return v.kind == K_INT ? v.integer : 32;
}

// Describes one list column and its items. For this kind of field f.elem is the column number,
// counted from 1, not an element index.
int describe_column(int s, msk_fld &f)
{
    msk_slot *m = msk_get(s);
    prg_obj *o = &m->prg;
    int cn = f.elem;
    msk_col &c = m->cols[cn - 1];
    const prg_node *col = nd(o, f.node);
    int head = col->w[3];
    int body = nodeok(o, head) ? nd(o, head)->w[3] : 0;
    if (!nodeok(o, body))
        return seterr(E_FORMAT, m->name);
    char opts[256];
    eval_text8(o, nd(o, body)->w[1], opts, sizeof opts);
    c.options = nd(o, body)->w[1];
    int lig = kvllig();
    // The system variable sets the visible lines unless it is 0 or the options contain a 'T'; in
    // those two cases the column's maxlines is used.
    c.visible = static_cast<int16_t>(lig != 0 && !std::strchr(opts, 'T') ? lig : c.maxlines);
    uint32_t id = objid(s, 0x1500 + cn);
    int r;
    // A column given by code sends no list definition: its name is the two bytes of the value,
    // high byte first, so 0x4142 becomes "AB". Other columns are defined and named by attach.
    if (nd(o, head)->w[0] == N_MSKCOLID) {
        int code = eval_int(o, nd(o, head)->w[2]);
        c.name[0] = static_cast<char>((code >> 8) & 0xFF);
        c.name[1] = static_cast<char>(code & 0xFF);
        c.name[2] = 0;
    } else {
        char16_t wopts[256];
        eval_text(o, nd(o, body)->w[1], wopts, 256);
        if ((r = cli_old().listdef(static_cast<int32_t>(id), wopts, nullptr, 0)) < 0 ||
            (r = attach(s, id, nd(o, head)->w[2], 0, c.name)) < 0)
            return r;
    }
    std::memcpy(f.name, c.name, sizeof f.name);
    int number = 0;
    for (int i = 0; i < c.nitems; i++) {
        msk_item &it = c.items[i];
        const prg_node *in = nd(o, it.node);
        int disp = in->w[3];
        if (nodeok(o, disp) && nd(o, disp)->w[0] == N_MSKITEMFIX) {
            int code = eval_int(o, nd(o, disp)->w[1]);
            it.code = static_cast<uint8_t>(code & 0xFF);
            // Numbers count only items that have a code; a fixed item with code 0 gets number 0
            // and leaves the next number free for the item after it.
            it.number = code ? static_cast<uint8_t>(++number) : 0;
            continue;
        }
        char fmt[256];
        node_format(o, disp, fmt, sizeof fmt);
        // The prefix gives 32 for '+' and 16 for '/', and any kind other than N adds 1: "+N5"
        // gives 32, "/D" gives 17 and an empty format gives 1.
        int code = fmt[0] == '+' ? 32 : fmt[0] == '/' ? 16 : 0;
        const char *kind = fmt + (code ? 1 : 0);
        if (std::toupper(static_cast<unsigned char>(*kind)) != 'N')
            code += 1;
        char16_t wfmt[256];
        strtows(wfmt, fmt, 256);
        // Four units per character plus 8, so a format 10 wide gives 48. A negative fmt_width
        // brings the result below 8, which the next test catches.
        int width = 4 * fmt_width(fmt, it.var && it.var->var ? it.var->var->kind : int(K_STR8)) + 8;
        if (width < 8) { // a format this kind cannot show
            clrerr();
            width = 8;
        }
        // Column 2, first item gives the low part 0x8201; the item names its column through id,
        // the second argument of flddef.
        uint32_t iid = objid(s, 0x8000 + cn * 256 + i + 1);
        if ((r = cli_old().flddef(static_cast<int32_t>(iid), static_cast<int32_t>(id), code, width, 0,
                                  wfmt)) < 0)
            return r;
        it.code = static_cast<uint8_t>(code);
        it.number = static_cast<uint8_t>(++number);
    }
    return 0;
}

// Takes the fields in slot order. Kind 21 marks a list column, an N_IDENT display is a plain field
// with a format, and fields without a display are skipped.
int describe_fields(int s)
{
    msk_slot *m = msk_get(s);
    prg_obj *o = &m->prg;
    int k = 0, r;
    for (int i = 0; i < m->nfld; i++) {
        msk_fld &f = m->flds[i];
        if (f.kind == 21) {
            if ((r = describe_column(s, f)) < 0)
                return r;
            continue;
        }
        int disp = nodeok(o, f.node) ? nd(o, f.node)->w[3] : 0;
        if (!nodeok(o, disp))
            continue;
        if (nd(o, disp)->w[0] == N_IDENT) {
            if ((r = describe_field(s, f, objid(s, 0x1E01 + k++))) < 0)
                return r;
            continue;
        }
        // Another display: one 16-bit client code per element.
        int c = nd(o, disp)->w[1];
        // Steps to the code of this element along the w[5] links. If the chain is too short,
        // eval_int gives 0 and the name is left empty.
        for (int e = 0; e < f.elem && nodeok(o, c); e++)
            c = nd(o, c)->w[5];
        int code = eval_int(o, c);
        f.name[0] = static_cast<char>((code >> 8) & 0xFF);
        f.name[1] = static_cast<char>(code & 0xFF);
        f.name[2] = 0;
    }
    return 0;
}

// The entry count of local menu n, chapter n of the message file: the
// length of its heading (the entry letters), at most 255; 0 when the
// chapter has none.
int menu_entries(int chapter)
{
    if (chapter <= 0)
        return 0;
    err_scope keep;
    const char *head = getmes(0, chapter, 0);
    size_t n = head ? std::strlen(head) : 0;
    keep.forget();
    // The count is sent as one byte in the menu's definition, hence the limit of 255.
    return n > 255 ? 255 : static_cast<int>(n);
}

} // namespace

// Chooses the sub-code from the first letters of the format, after one leading '+' or '/', builds
// the arguments that follow the field number and sends them. *width stays 0 unless every request
// succeeds.
int fld_fmtdef(int32_t number, int x, int y, const char *fmt, int vkind, const char *text, int *width)
{
    *width = 0;
    const char *f = fmt ? fmt : "";
    if (*f == '+' || *f == '/')
        ++f;
    if (*f == '-')
        return 0;
    // A P or p anywhere in the format sets flag 8, which is combined with the flags of the chosen
    // sub-code.
    int flags = std::strpbrk(f, "Pp") ? 8 : 0;
    int w = 4 * fmt_width(fmt ? fmt : "", vkind) + 8;
    if (w < 8) { // a format this kind cannot show: its text only
        clrerr();
        w = 8;
    }
    // Used only as a buffer for the arguments: no request is begun in it, and cli_old().fmtdef
    // copies its bytes behind its own header.
    cli_req a{};
    req_w(&a, x);
    req_w(&a, y);
    int sub;
    int chapter = 0, entries = 0;
    // The order of the tests matters: "LR12" and "LO" also begin with L and would otherwise be
    // taken as the plain L format with sub-code 25.
    if ((f[0] == 'L') && (f[1] == 'R' || f[1] == 'r') && std::isdigit(static_cast<unsigned char>(f[2]))) {
        sub = 23;
        // Reads the chapter digits, so "LR12" gives 12. The bound is tested before each
        // multiplication and keeps the number below 1000000.
        for (const char *c = f + 2; std::isdigit(static_cast<unsigned char>(*c)) && chapter < 100000; c++)
            chapter = chapter * 10 + (*c - '0');
        entries = menu_entries(chapter);
        req_b(&a, flags | (f[1] == 'r' ? 5 : 4));
        req_b(&a, entries);
    } else if (f[0] == 'L' && f[1] == 'O') {
        sub = 29;
        req_b(&a, flags);
        req_s(&a, text ? text : "");
    } else if (f[0] == 'L') {
        sub = 25;
        req_b(&a, flags);
        req_w(&a, std::atoi(f + 1));
    } else if (f[0] == 'p') {
        sub = 31;
        req_b(&a, flags);
    } else if (f[0] == 'i' && std::strchr(f, '/')) {
        sub = 32;
        req_b(&a, flags);
        // The number after the slash replaces the computed width when it is positive: "i40/120"
        // gives 120.
        int given = std::atoi(std::strchr(f, '/') + 1);
        if (given > 0)
            w = given;
    } else {
        sub = 30;
        char kind[64], mask[512];
        if (fmt_split(fmt ? fmt : "", vkind, kind, mask) < 0) {
            // A format that cannot be split is still sent, with an empty mask, and its error is
            // cleared.
            clrerr();
            mask[0] = 0;
        }
        req_b(&a, flags | (f[0] == 'N' ? 0 : 4));
        req_b(&a, 1);
        req_s(&a, mask);
    }
    if (a.bad)
        return seterr(E_BADARG, "fmtdef");
    // The definition has to go out before the entries, which refer to the same field number with
    // sub-code 24.
    int r = cli_old().fmtdef(number, sub, a.data, a.len);
    // A local menu's entries follow its field, numbered from 1.
    for (int i = 1; r >= 0 && i <= entries; i++) {
        char16_t entry[FMT_MAXTEXT + 1];
        strtows(entry, getmes(0, chapter, i), FMT_MAXTEXT + 1);
        cli_req e{};
        req_b(&e, i);
        req_ws(&e, entry);
        r = e.bad ? seterr(E_BADARG, "fmtdef") : cli_old().fmtdef(number, 24, e.data, e.len);
    }
    if (r < 0)
        return r;
    *width = w;
    return sub;
}

const msk_obj *msk_objget(int s, int i) { return s >= 1 && s <= MSK_SLOTS ? obj_at(s, i) : nullptr; }

int msk_boxobj(int s, int k, char *name)
{
    std::memset(name, 0, sizeof msk_obj{}.name);
    msk_slot *m = msk_get(s);
    if (!m || k < 0)
        return 0;
    prg_obj *o = &m->prg;
    if (!nodeok(o, o->entry))
        return 0;
    int root2 = nd(o, o->entry)->w[5];
    int n = nodeok(o, root2) ? nd(o, root2)->w[2] : 0;
    // The first box of the chain is the screen; later nodes of other
    // kinds are not boxes.
    for (int i = 0, steps = 0; nodeok(o, n); n = nd(o, n)->w[5]) {
        // Counts nodes rather than boxes, so step 1 is the first box whatever its kind, and a
        // looping chain ends as "no such box".
        if (++steps > o->t_exp.count)
            return 0;
        bool box = steps == 1 || nd(o, n)->w[0] == N_MSKBOX || nd(o, n)->w[0] == N_MSKBOX2;
        if (box && i++ == k)
            break;
    }
    if (!nodeok(o, n))
        return 0;
    // Later levels have no records to check, so finding the node is enough and the name stays
    // empty.
    if (cli_level() >= 2)
        return 1;
    const msk_obj *rec = obj_at(s, k == 0 ? 0 : nd(o, n)->w[2]);
    // The w[2] of a node not described is no record index, so the record must point back to this
    // node before its name is used.
    if (!rec || rec->node != n)
        return 0;
    std::memcpy(name, rec->name, sizeof rec->name);
    return 1;
}

int msk_describe(int s)
{
    msk_slot *m = msk_get(s);
    if (!m)
        return seterr(E_NOTLOADED, "msk_describe");
    prg_obj *o = &m->prg;
    if (!nodeok(o, o->entry))
        return seterr(E_FORMAT, m->name);
    obj_table &t = OBJ[s];
    // The pool is noted before the table is filled, since obj_at refuses records while the two
    // pools differ.
    t.pool = m->pool;
    int r = gc_init(&t.tab, m->pool, sizeof(msk_obj), 8, 0, 0);
    if (r < 0 || (r = describe_boxes(s)) < 0 || (r = describe_texts(s)) < 0 || (r = describe_fields(s)) < 0)
        return r;
    int page = nd(o, o->entry)->w[1];
    if (nodeok(o, page) && nd(o, page)->w[0] == N_MSKPAGE) {
        // Setting pageid marks the mask as having a page. It is only announced here; msk_towin
        // attaches it when the mask is the first of its window.
        m->pageid = objid(s, 0x1B01);
        m->pagenode = static_cast<uint16_t>(page);
        int a = 0, b = 0;
        pair_at(o, nd(o, page)->w[4], &a, &b);
        if ((r = cli_old().fldflag(static_cast<int32_t>(m->pageid), a, b, 0)) < 0)
            return r;
    }
    return 0;
}

int msk_geometry(int s, int out[4])
{
    msk_slot *m = msk_get(s);
    if (!m)
        return seterr(E_NOTLOADED, "msk_geometry");
    prg_obj *o = &m->prg;
    out[0] = out[1] = out[2] = out[3] = 0;
    int root2 = nodeok(o, o->entry) ? nd(o, o->entry)->w[5] : 0;
    int first = nodeok(o, root2) ? nd(o, root2)->w[2] : 0;
    if (nodeok(o, first)) {
        pair_at(o, nd(o, first)->w[3], &out[0], &out[1]);
        pair_at(o, nd(o, first)->w[4], &out[2], &out[3]);
    }
    return 0;
}

int msk_towin(int s, int window, bool first)
{
    msk_slot *m = msk_get(s);
    if (!m)
        return seterr(E_NOTLOADED, "msk_towin");
    int g[4];
    msk_geometry(s, g);
    const msk_obj *screen = obj_at(s, 0);
    uint32_t sid = screen ? screen->id : objid(s, 0x1A00);
    int code = cli_old().posreq(window, static_cast<int32_t>(sid), g[0], g[1]);
    if (code < 0)
        return code;
    if (first && m->pageid) {
        prg_obj *o = &m->prg;
        int x = 0, y = 0;
        pair_at(o, nd(o, m->pagenode)->w[3], &x, &y);
        // The page's answer replaces the screen's code, so for the first mask it is the page's
        // code that enters the name.
        code = cli_old().posreq(window, static_cast<int32_t>(m->pageid), x, y);
        if (code < 0)
            return code;
    }
    std::memset(m->objname, 0, sizeof m->objname);
    m->objname[0] = static_cast<char>(window);
    // Window 3 with the answer 'A' gives the bytes 3 and 'A'. Later clients send no answer, their
    // code is 0 and the name gets '#'.
    m->objname[1] = code > 0 ? static_cast<char>(code) : '#';
    m->window = static_cast<uint8_t>(window);
    return 0;
}

int msk_open(msk_slot *req, int level)
{
    int r = msk_load(req, 1);
    if (r < 0)
        return r;
    if ((r = msk_describe(req->slot)) < 0)
        return r;
    // The lock comes last, so a mask whose load or description fails is not locked by this call.
    return pg_lck(req->slot, level) < 0 ? -errlast() : req->slot;
}
