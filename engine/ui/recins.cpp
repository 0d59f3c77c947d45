// Setmode: the interaction recording mode.
//
// With names, the handlers of the instructions of `recorded` are replaced
// in the live instruction table by recording handlers, and the names
// replace the recording variables' names in order; without names the
// handlers they replaced come back.  A recording handler evaluates the
// operands as the instruction would but talks to no client: it appends
// records to the recording variables.  ITDPIL(0) holds the number of
// records; record n is element n of the eight others:
//
//   ITDACT  the instruction's opcode      ITDABV  abbreviation or first text
//   ITDZON  zone or field text            ITDIND  index or value
//   ITDCOM  comment text                  ITDRNG  rank
//   ITDCOD  code                          ITDRAC  ninth value
//
// Failures of the stores are ignored (the error state is cleared).  Field
// instructions record one entry per designated zone; boxes store the
// result variable's value back unchanged; Enable and Disable record one
// entry per action code.
#include <cstdio>
#include <cstring>

#include "engine/core/instab.h"
#include "engine/ui/boxins.h"
#include "engine/ui/desig.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/str.h"
#include "runtime/wstr.h"

namespace {

constexpr int NAMES = 9;
constexpr int NAMELEN = 12;

// Variable order of the names given to Setmode.
enum { V_PIL, V_ACT, V_ABV, V_ZON, V_IND, V_COM, V_RNG, V_COD, V_RAC };
const char *const DEFAULTS[NAMES] = {"ITDPIL", "ITDACT", "ITDABV", "ITDZON", "ITDIND",
                                     "ITDCOM", "ITDRNG", "ITDCOD", "ITDRAC"};

// The instructions whose handlers the recording mode replaces.
const int recorded[] = {I_AFFZO,  I_GRIZO,  I_ACTZO,  I_DISZO,  I_DSPZO,   I_EFFZO,   I_ERRBOX,
                        I_WRNBOX, I_INFBOX, I_QSTBOX, I_INFTXT, I_INFIMG,  I_FILLBOX, I_TITCOL,
                        I_BOXACT, I_BOXCLR, I_ENABLE, I_DISABLE, I_ADDITM, I_ADDMEN};
constexpr int NREC = sizeof recorded / sizeof recorded[0];

struct rec_state {
    bool on;
    ins_fn normal[NREC]; // the handlers replaced
    char names[NAMES][NAMELEN + 1];
};
rec_state R;

bool node_ok(const prg_obj *p, int n) { return n >= 1 && n <= p->t_exp.count; }
int next_of(prg_obj *p, int k) { return node_ok(p, k) ? prg_exp(p, k)->w[5] : 0; }
const char *kwof(const prg_node *in) { return kwname(KW_INSTR, in->w[0]); }

// One record's values; texts empty and numbers 0 unless set.
struct record {
    int32_t act;
    char16_t abv[256], zon[256], com[256];
    int32_t ind, rng, cod, rac;
};

void put(int var, int index, val_rec *v)
{
    var_desc *d = nullptr;
    if (varfindn(CK_NONE, nullptr, R.names[var], &d) < 0 || !d) {
        clrerr();
        return;
    }
    int16_t idx[1] = {static_cast<int16_t>(index)};
    if (varputconv(d, idx, d->ndim >= 1 ? 1 : 0, v) < 0)
        clrerr();
}

void put_int(int var, int index, int32_t x)
{
    val_rec v{};
    cst_setint(&v, x);
    put(var, index, &v);
}

void put_text(int var, int index, const char16_t *t)
{
    val_rec v{};
    if (cst_settext16(&v, t) < 0) {
        clrerr();
        return;
    }
    put(var, index, &v);
    cst_freetmp(&v);
}

// Appends the record: element n = ITDPIL(0) of each variable, then
// ITDPIL(0) = n + 1.
void append(const record &rc)
{
    int32_t n = 0;
    var_desc *d = nullptr;
    if (varfindn(CK_NONE, nullptr, R.names[V_PIL], &d) >= 0 && d) {
        val_rec v{};
        int16_t idx[1] = {0};
        if (varget(d, idx, d->ndim >= 1 ? 1 : 0, &v) >= 0 && cvlng(&v) >= 0)
            n = v.integer;
        cst_freetmp(&v);
    }
    clrerr();
    put_int(V_ACT, n, rc.act);
    put_text(V_ABV, n, rc.abv);
    put_text(V_ZON, n, rc.zon);
    put_text(V_COM, n, rc.com);
    put_int(V_IND, n, rc.ind);
    put_int(V_RNG, n, rc.rng);
    put_int(V_COD, n, rc.cod);
    put_int(V_RAC, n, rc.rac);
    put_int(V_PIL, 0, n + 1);
}

void set_text(char16_t *dst, const char *src) { strtows(dst, src ? src : "", 256); }

// ---- recording handlers

int rec_box(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    box_args b;
    int r = box_msgargs(p, n, &b);
    if (r < 0)
        return r;
    record rc{};
    rc.act = in->w[0];
    wsncpy(rc.abv, b.title, 256);
    wsncpy(rc.com, b.text, 256);
    rc.ind = b.deflt;
    rc.cod = b.option;
    rc.rac = b.kind;
    append(rc);
    if (b.result && (r = box_restore(p, b.result)) < 0)
        return r;
    return in->w[2];
}

int rec_boxact(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    char name[WIN_NAMELEN + 1];
    int r = box_winname(p, in->w[3], name);
    if (r < 0)
        return r;
    int32_t v = 0;
    if (in->w[0] == I_BOXACT) {
        v = 1;
        if (in->w[4] && (r = box_int(p, in->w[4], &v, kwof(in))) < 0)
            return r;
    }
    record rc{};
    rc.act = in->w[0];
    set_text(rc.abv, name);
    rc.ind = v;
    append(rc);
    return in->w[2];
}

struct enable_ctx {
    int opcode;
};
int rec_one_action(int32_t v, void *ctx)
{
    record rc{};
    rc.act = static_cast<enable_ctx *>(ctx)->opcode;
    rc.ind = v;
    append(rc);
    return 0;
}

int rec_enable(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    enable_ctx c{in->w[0]};
    int r = box_ints(p, in->w[3], kwof(in), rec_one_action, &c);
    return r < 0 ? r : in->w[2];
}

int rec_inftxt(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    record rc{};
    rc.act = in->w[0];
    int r;
    if (in->w[0] == I_INFTXT) {
        if (!in->w[3] || !in->w[4])
            return seterr(E_SYNTAX, kw);
        if ((r = box_text(p, in->w[3], rc.com, 256, kw)) < 0 || (r = box_int(p, in->w[4], &rc.ind, kw)) < 0)
            return r;
    } else {
        int image = node_ok(p, in->w[4]) ? prg_exp(p, in->w[4])->w[3] : 0;
        if (!in->w[3] || !image)
            return seterr(E_SYNTAX, kw);
        if ((r = box_int(p, in->w[3], &rc.ind, kw)) < 0 || (r = box_text(p, image, rc.com, 256, kw)) < 0)
            return r;
        if (in->w[5] && (r = box_int(p, in->w[5], &rc.cod, kw)) < 0)
            return r;
    }
    append(rc);
    return in->w[2];
}

// Additm and Addmen: the item text, its number, the key (To) and the
// position (At); a second number after the first is the ninth value.
int rec_additm(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    if (!in->w[3] || !in->w[4] || !in->w[5] || !in->w[1])
        return seterr(E_SYNTAX, kw);
    record rc{};
    rc.act = in->w[0];
    int text = in->w[3];
    if (node_ok(p, text) && prg_exp(p, text)->w[0] == I_IMAGE)
        text = prg_exp(p, text)->w[3];
    int r = box_text(p, text, rc.abv, 256, kw);
    if (r >= 0)
        r = box_int(p, in->w[4], &rc.ind, kw);
    if (r >= 0 && next_of(p, in->w[4]))
        r = box_int(p, next_of(p, in->w[4]), &rc.rac, kw);
    if (r >= 0)
        r = box_int(p, in->w[5], &rc.rng, kw);
    if (r >= 0)
        r = box_int(p, in->w[1], &rc.cod, kw);
    if (r < 0)
        return r;
    append(rc);
    return in->w[2];
}

// The abbreviation of a class entry operand (empty when absent).
int abbrev_of(prg_obj *p, int clsent, char16_t *out)
{
    out[0] = 0;
    if (!clsent)
        return 0;
    char name[256];
    int r = idnkind(p, clsent, name);
    if (r < 0)
        return r;
    strtows(out, name, 256);
    return 0;
}

// Field instructions (Affzo and its family, Titcol, Fillbox): the mask or
// box abbreviation, then one record per zone: its text (a field name, a
// range "A-B" or the text of a text designation), and, resolved in the
// mask when it is loaded, the element in ITDIND (-1 all) and the range of
// input order numbers in ITDRNG and ITDRAC (an order number or a range of
// them as written when the mask is not loaded).  Without zones one record
// for the whole mask.  The mask operand's errors are the instruction's.
int rec_zones(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    int op = in->w[0];
    record base{};
    base.act = op;
    base.ind = -1;
    int r = abbrev_of(p, in->w[3], base.abv);
    if (r < 0)
        return r;
    int zones = in->w[4];
    if (op == I_FILLBOX) {
        // Fillbox a [IDENT]: the list box's name.
        if (zones > 0)
            set_text(base.zon, cst_ide(p, zones));
        append(base);
        return in->w[2];
    }
    bool states = op == I_GRIZO || op == I_ACTZO || op == I_DISZO;
    dsg_mask dm{};
    if ((r = dsg_msk(p, in->w[3], states || op == I_TITCOL ? "coltit_i" : "fnsap_i", &dm)) < 0)
        return r;
    // The field states still change and Effzo still clears, without a word
    // to the client.
    if (states) {
        if ((r = zone_states(p, n, false)) < 0)
            return r;
    } else if (op == I_EFFZO && (r = zone_clear(p, n)) < 0) {
        return r;
    }
    if (op == I_TITCOL) {
        // The column, then the title texts in ITDCOM (the first one).
        prg_node *col = node_ok(p, zones) ? prg_exp(p, zones) : nullptr;
        if (!col)
            return seterr(E_SYNTAX, kw);
        if (col->w[0] == N_IDENT)
            set_text(base.zon, cst_ide(p, col->w[2]));
        else
            base.rng = prg_int(p, col->w[2]);
        if (in->w[5] && (r = box_text(p, in->w[5], base.com, 256, kw)) < 0)
            return r;
        append(base);
        return in->w[2];
    }
    if (!zones) {
        append(base);
        return in->w[2];
    }
    for (int k = zones, steps = 0; k; k = next_of(p, k), ++steps) {
        if (!node_ok(p, k) || steps > p->t_exp.count)
            return seterr(E_SYNTAX, kw);
        prg_node z = *prg_exp(p, k);
        record rc = base;
        if (z.w[0] == N_IDENT && z.w[2]) {
            set_text(rc.zon, cst_ide(p, z.w[2]));
            if (!dm.slot && z.w[1] && (r = box_int(p, z.w[1], &rc.ind, kw)) < 0)
                return r;
        } else if (z.w[0] == N_IDENT) {
            char both[64];
            const char *a = cst_ide(p, z.w[3]), *b = cst_ide(p, z.w[4]);
            std::snprintf(both, sizeof both, "%.24s-%.24s", a ? a : "", b ? b : "");
            set_text(rc.zon, both);
        } else if (z.w[0] == N_LDINT && z.w[2]) {
            rc.rng = rc.rac = prg_int(p, z.w[2]);
        } else if (z.w[0] == N_LDINT) {
            rc.rng = prg_int(p, z.w[3]);
            rc.rac = prg_int(p, z.w[4]);
        } else if (z.w[0] == N_SUB) {
            if ((r = box_text(p, z.w[2], rc.zon, 256, kw)) < 0)
                return r;
        } else {
            return seterr(E_SYNTAX, kw);
        }
        if (dm.slot) {
            dsg_range d;
            if ((r = dsg_one(p, k, dm.slot, &d)) < 0)
                return r;
            rc.ind = d.elem;
            rc.rng = d.low;
            rc.rac = d.high;
        }
        append(rc);
    }
    return in->w[2];
}

ins_fn recorder(int opcode)
{
    switch (opcode) {
    case I_ERRBOX:
    case I_WRNBOX:
    case I_INFBOX:
    case I_QSTBOX: return rec_box;
    case I_BOXACT:
    case I_BOXCLR: return rec_boxact;
    case I_ENABLE:
    case I_DISABLE: return rec_enable;
    case I_INFTXT:
    case I_INFIMG: return rec_inftxt;
    case I_ADDITM:
    case I_ADDMEN: return rec_additm;
    default: return rec_zones;
    }
}

} // namespace

int setmode_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    if (!in->w[3]) {
        if (R.on)
            for (int i = 0; i < NREC; ++i)
                ins_sethdl(recorded[i], R.normal[i]);
        R.on = false;
        return in->w[2];
    }
    char names[NAMES][NAMELEN + 1];
    for (int i = 0; i < NAMES; ++i)
        strncpyz(names[i], DEFAULTS[i], NAMELEN + 1);
    int count = 0;
    for (int k = in->w[3], steps = 0; k; k = next_of(p, k), ++steps) {
        if (!node_ok(p, k) || steps > p->t_exp.count || prg_exp(p, k)->w[0] != N_IDENT)
            return seterr(E_SYNTAX, kwof(in));
        if (count >= NAMES)
            return seterr(E_SYNTAX, kwof(in));
        const char *name = cst_ide(p, prg_exp(p, k)->w[2]);
        if (!name || !name[0] || std::strlen(name) > size_t(NAMELEN))
            return seterr(E_SYNTAX, name ? name : kwof(in));
        strncpyz(names[count++], name, NAMELEN + 1);
    }
    std::memcpy(R.names, names, sizeof names);
    if (!R.on)
        for (int i = 0; i < NREC; ++i)
            R.normal[i] = ins_sethdl(recorded[i], recorder(recorded[i]));
    R.on = true;
    return in->w[2];
}
