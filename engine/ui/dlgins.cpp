// The dialog boxes: Dlgbox, Dbgbox, Inpbox and Mesbox open a window that
// shows masks.
//
// Operands: w3 the chain of dialog items (N_DLGITEM: w2 the head, w3 the
// folders, w4 the box name, w1 the list boxes), w1 the scope (Local).  A
// head of Mask's kind holds w2 the mask, w3 the Button node, w4 the Image
// node (title), w1 the position (x chained to y); a head in list form
// (N_DLGITEM) holds w2 the mask, w3 a node over the three texts (w2, w3,
// w4; w1 the With list) and w4 the value; a folder (Folder or
// Invfol) holds w2 a Mask node (w2 the mask, w4 the page title) or a
// mask that is only placed in the window.  A Button node holds w2 a node
// over the button texts, w3 the second texts, w4 a node over the codes.
//
// Each item loads its masks (the main mask must not be shown in a window
// yet: error 37 with its name), opens the window with its name, masks,
// placed screens and input list, sends the title and the titles of its
// masks (old clients), builds its list boxes (lbox_dlg), activates the
// window with the state '<' and sends the input list's codes (old
// clients).  A box in list form (but a Mesbox) adds the list box that
// carries its texts and value (lbox_dlgform).
#include <cstring>

#include "engine/core/call.h"
#include "engine/core/instab.h"
#include "engine/ui/boxins.h"
#include "engine/ui/cli.h"
#include "engine/ui/coldisp.h"
#include "engine/ui/lbox.h"
#include "engine/ui/msk.h"
#include "engine/ui/mskins.h"
#include "engine/ui/mskopen.h"
#include "engine/ui/win.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/str.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int TEXTMAX = 255;
constexpr int BUTTONS = 32; // fields of an input list

bool node_ok(const prg_obj *p, int n) { return n >= 1 && n <= p->t_exp.count; }
int next_of(prg_obj *p, int k) { return node_ok(p, k) ? prg_exp(p, k)->w[5] : 0; }

int box_kind(int op)
{
    switch (op) {
    case I_DLGBOX:
    case I_DBGBOX: return 516;
    case I_INPBOX: return 514;
    case I_MESBOX: return 517;
    default: return 0;
    }
}

// Loads the mask of operand node `ref` (described for clients of level 1
// and below) locked to `level`: its slot.
int load_mask(prg_obj *p, int ref, int level)
{
    msk_slot q;
    int r = mask_request(p, ref, &q);
    if (r < 0)
        return r;
    // Only old clients are sent the description (it names the objects
    // after the client's attachment codes).
    if (cli_level() <= 1)
        return msk_open(&q, level);
    if ((r = msk_load(&q, 1)) < 0)
        return r;
    return pg_lck(q.slot, level) < 0 ? -errlast() : q.slot;
}

// The length of the chain of the list node `holder` (its w3).
int chain_len(prg_obj *p, int holder)
{
    int n = 0;
    for (int k = node_ok(p, holder) ? prg_exp(p, holder)->w[3] : 0; k && n <= p->t_exp.count; k = next_of(p, k))
        n++;
    return n;
}

// The input list of a Button node, in *pool: the field count (0: no
// list).  A failed allocation frees the pool, and *pool becomes 0.
int input_list(prg_obj *p, int button, pool_hdl *pool, inp_list **out, const char *who)
{
    *out = nullptr;
    if (!node_ok(p, button) || prg_exp(p, button)->w[0] != I_BUTTON)
        return seterr(E_SYNTAX, who);
    prg_node b = *prg_exp(p, button);
    int n = chain_len(p, b.w[2]);
    if (n == 0)
        return 0;
    if (n > BUTTONS)
        return seterr(E_SYNTAX, who);
    size_t bytes = sizeof(inp_list) + 2 * sizeof(char16_t[256]) * size_t(n) + sizeof(int16_t) * size_t(n);
    auto *block = static_cast<uint8_t *>(kvg_malloc(*pool, bytes));
    if (!block) {
        *pool = 0;
        return -errlast();
    }
    std::memset(block, 0, bytes);
    auto *l = reinterpret_cast<inp_list *>(block);
    auto *t = reinterpret_cast<char16_t(*)[256]>(block + sizeof(inp_list));
    auto *sec = t + n;
    auto *c = reinterpret_cast<int16_t *>(sec + n);
    *l = inp_list{*pool, t, sec, c, n, 0};
    int k = 0;
    for (int e = prg_exp(p, b.w[2])->w[3]; e && k < n; e = next_of(p, e), k++) {
        int r = box_text(p, e, t[k], TEXTMAX + 1, who);
        if (r < 0)
            return r;
        int len = wslen(t[k]);
        if (len > l->widest)
            l->widest = len;
    }
    k = 0;
    for (int e = b.w[3]; e && k < n; e = next_of(p, e), k++) {
        int r = box_text(p, e, sec[k], TEXTMAX + 1, who);
        if (r < 0)
            return r;
    }
    k = 0;
    for (int e = node_ok(p, b.w[4]) ? prg_exp(p, b.w[4])->w[3] : 0; e && k < n; e = next_of(p, e), k++) {
        int32_t v = 0;
        int r = box_int(p, e, &v, who);
        if (r < 0)
            return r;
        c[k] = static_cast<int16_t>(v);
    }
    *out = l;
    return n;
}

// The list form's three texts (each a string, else error 10 naming
// `who`) and the text of its value (w4: any value; none gives an empty
// text).  Values for the With list are not taken: error 4.
int form_texts(prg_obj *p, const prg_node &head, char16_t (*texts)[TEXTMAX + 1], char *value, const char *who)
{
    if (!node_ok(p, head.w[3]))
        return seterr(E_SYNTAX, who);
    const prg_node three = *prg_exp(p, head.w[3]);
    if (three.w[1])
        return seterr(E_NOTSUP, who);
    for (int i = 0; i < 3; i++) {
        int r = box_text(p, three.w[2 + i], texts[i], TEXTMAX + 1, who);
        if (r < 0)
            return r;
    }
    value[0] = 0;
    if (!head.w[4])
        return 0;
    val_rec v{};
    int r = calcchk(&v, p, head.w[4]);
    if (r >= 0 && (r = valtostr(&v)) >= 0) {
        r = 0;
        if (wstoutf8(value, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", 3 * TEXTMAX + 1, nullptr) < 0)
            r = -errlast();
    }
    cst_freetmp(&v);
    return r;
}

int one_box(prg_obj *p, const prg_node *in, int item)
{
    const char *kw = kwname(KW_INSTR, in->w[0]);
    bool dbg = in->w[0] == I_DBGBOX;
    bool local = in->w[1] == I_LOCAL;
    int kind = box_kind(in->w[0]);
    if (!node_ok(p, item) || prg_exp(p, item)->w[0] != N_DLGITEM)
        return seterr(E_SYNTAX, kw);
    prg_node it = *prg_exp(p, item);
    char name[WIN_NAMELEN + 1];
    int r = box_winname(p, it.w[4], name);
    if (r < 0)
        return r;
    // The head: a mask with its position, buttons and title, or the list
    // form (three texts, the mask and a value; no geometry, pages,
    // buttons or title).
    if (!node_ok(p, it.w[2]) || (prg_exp(p, it.w[2])->w[0] != I_MASK && prg_exp(p, it.w[2])->w[0] != N_DLGITEM))
        return seterr(E_SYNTAX, kw);
    prg_node head = *prg_exp(p, it.w[2]);
    bool listform = head.w[0] == N_DLGITEM;
    char16_t ltexts[3][TEXTMAX + 1] = {};
    char lvalue[3 * TEXTMAX + 1] = "";
    if (listform) {
        if ((r = form_texts(p, head, ltexts, lvalue, kw)) < 0)
            return r;
        head.w[1] = head.w[3] = head.w[4] = 0;
        it.w[3] = 0;
    }
    int cur = ctx().level;
    int mlevel = dbg ? 1 : cur + 1;
    int wlevel = local ? cur + 1 : dbg ? 0 : 1;
    int main = load_mask(p, head.w[2], mlevel);
    if (main < 0)
        return main;
    if (msk_get(main)->window)
        return seterr(E_ABVUSED, msk_get(main)->name);
    // The position (two integers; their errors count).
    int32_t x = 0, y = 0;
    if (head.w[1]) {
        int yn = next_of(p, head.w[1]);
        if ((r = box_int(p, head.w[1], &x, kw)) < 0)
            return r;
        if (!yn)
            return seterr(E_SYNTAX, kw);
        if ((r = box_int(p, yn, &y, kw)) < 0)
            return r;
    }
    // Further masks (pages) and placed screens.
    int masks[WIN_MASKS], placed[WIN_MASKS], nm = 0, np = 0;
    for (int f = it.w[3]; f; f = next_of(p, f)) {
        const prg_node *fn = node_ok(p, f) ? prg_exp(p, f) : nullptr;
        if (!fn || (fn->w[0] != I_FOLDER && fn->w[0] != I_INVFOL) || !node_ok(p, fn->w[2]))
            return seterr(E_SYNTAX, kw);
        const prg_node *target = prg_exp(p, fn->w[2]);
        bool page = target->w[0] == I_MASK;
        if ((page ? nm : np) >= WIN_MASKS - 1)
            return seterr(E_NOMEM, name);
        int s = load_mask(p, page ? target->w[2] : fn->w[2], mlevel);
        if (s < 0)
            return s;
        if (page) {
            char16_t title[TEXTMAX + 1];
            int t = node_ok(p, target->w[4]) ? prg_exp(p, target->w[4])->w[3] : 0;
            if (t && (r = box_text(p, t, title, TEXTMAX + 1, kw)) < 0)
                return r;
            masks[nm++] = s;
        } else {
            placed[np++] = s;
        }
    }
    char16_t title[TEXTMAX + 1] = u"";
    if (head.w[4]) {
        int t = node_ok(p, head.w[4]) ? prg_exp(p, head.w[4])->w[3] : 0;
        if ((r = box_text(p, t, title, TEXTMAX + 1, kw)) < 0)
            return r;
    }
    // The window's pool holds its input list and its list boxes.
    pool_hdl pool = 0;
    inp_list *list = nullptr;
    int count = 0;
    if ((head.w[3] || it.w[1] || listform) && !(pool = kvg_newpool(nullptr, nullptr)))
        return -errlast();
    if (head.w[3]) {
        if ((count = input_list(p, head.w[3], &pool, &list, kw)) < 0) {
            if (pool) {
                err_scope keep;
                if (kvg_free(pool) < 0)
                    keep.forget();
            }
            return count;
        }
    }
    int slots[2 * WIN_MASKS];
    slots[0] = main;
    for (int i = 0; i < nm; i++)
        slots[1 + i] = masks[i];
    for (int i = 0; i < np; i++)
        slots[1 + nm + i] = placed[i];
    // The screen's geometry; the box's position when it gives one.
    int g[4];
    msk_geometry(main, g);
    int32_t geom[4] = {g[0], g[1], g[2], g[3]};
    if (head.w[1]) {
        geom[0] = x;
        geom[1] = y;
    }
    int e = win_openmsk(name, geom, pool, wlevel, kind, 1 + nm, np, slots, title, list);
    if (e < 0)
        return e;
    int number = win_get(e)->number;
    // The titles of the box's masks (fields, column items and boxes) for
    // clients of level 1 and below.
    for (int i = 0; cli_level() <= 1 && i < 1 + nm + np; i++)
        if ((r = msk_titles(slots[i])) < 0)
            return r;
    // Its list boxes; a box whose list cannot be built is not left half
    // open.
    r = 0;
    if (listform && kind != 517) {
        const char16_t *const t3[3] = {ltexts[0], ltexts[1], ltexts[2]};
        r = lbox_dlgform(pool, e, t3, lvalue);
    }
    for (int l = it.w[1], i = 0; r >= 0 && l; l = next_of(p, l), i++)
        r = lbox_dlg(pool, p, l, e, i);
    if (r < 0) {
        err_scope keep;
        win_close(number, 0);
        keep.forget();
        return r;
    }
    if ((r = cli_winstate(number, '<', !dbg)) < 0)
        return r;
    // The input list's values (its codes) through the old-client list
    // values operation (nothing from level 2).
    if (list) {
        int values[BUTTONS];
        for (int i = 0; i < list->count; i++)
            values[i] = list->codes[i];
        char ref[2] = {static_cast<char>(number), 0};
        r = cli_old().listvals(ref, values, list->count);
    }
    return r < 0 ? r : 0;
}

int boxdlg_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (!box_kind(in->w[0]))
        return seterr(E_BADARG, "boxdlg_i");
    for (int k = in->w[3], steps = 0; k; k = next_of(p, k), ++steps) {
        if (steps > p->t_exp.count)
            return seterr(E_SYNTAX, kwname(KW_INSTR, in->w[0]));
        int r = one_box(p, in, k);
        if (r < 0)
            return r;
    }
    return in->w[2];
}

} // namespace

void dlg_register()
{
    for (int op : {I_DLGBOX, I_DBGBOX, I_INPBOX, I_MESBOX})
        ins_reg(op, boxdlg_i);
}
