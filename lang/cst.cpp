// Constants and identifiers of compiled code.
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "lang/cls.h"
#include "runtime/err.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Turns constant and identifier nodes into values: a node's word 2 picks an entry in one of the
// program's tables, the handler checks that index and fills the result record. cst_reg puts these
// handlers into an evaluator table, through which calcul reaches them. Text helpers evaluate a
// node into a local record and copy its string out. The rest prepares or empties a workspace,
// whose first identifiers and classes are fixed, and checks argument counts against a table of bit
// masks. The two hooks are shared process-wide and tell mask fields from other variables.
var_access mask_hook = nullptr;    // access callback of mask-field variables
var_access listcol_hook = nullptr; // line-count access of list columns

} // namespace

var_access cst_setmask(var_access fn) { return std::exchange(mask_hook, fn); }

var_access cst_setlistcol(var_access fn) { return std::exchange(listcol_hook, fn); }

bool var_ismaskfld(const var_desc *d)
{
    // Both hooks are null until set, so a variable without a callback must be refused here or it
    // would match an unset hook.
    if (!d || !d->access)
        return false;
    return d->access == mask_hook || d->access == listcol_hook;
}

bool var_islistcol(const var_desc *d) { return d && d->access && d->access == listcol_hook; }

// ---- helpers

const char *cst_ide(prg_obj *p, int off)
{
    const gc_tab &t = p->t_ide;
    // The count leaves out the zero element, so an offset equal to the count is still the last
    // valid one.
    if (off < 0 || off > t.count)
        return nullptr;
    // A table that was never allocated still answers offset 0, with the empty name.
    if (!t.data)
        return off == 0 ? "" : nullptr;
    const char *base = static_cast<const char *>(t.data);
    // Element 0 is the zero element; the name must end inside the table.
    // Names are short: a plain loop finds their end sooner than a call.
    for (int i = off; i <= t.count; ++i)
        if (base[i] == 0)
            return base + off;
    return nullptr;
}

void cst_setint(val_rec *res, int32_t v)
{
    res->kind = K_INT;
    res->integer = v;
}

int cst_settext8(val_rec *res, const char *text)
{
    int r = val_needtext(res);
    if (r < 0)
        return r;
    r = wvarstr_set8(res->text, text, 0);
    if (r < 0)
        return r;
    // The kind is set last: when the string cannot be made or filled, the function returns before
    // marking the record as text.
    res->kind = K_STR;
    return 0;
}

int cst_settext16(val_rec *res, const char16_t *text)
{
    int r = val_needtext(res);
    if (r < 0)
        return r;
    r = wvarstr_cpy(res->text, text);
    if (r < 0)
        return r;
    res->kind = K_STR;
    return 0;
}

void cst_freetmp(val_rec *v)
{
    if (v->text) {
        wvarstr_freepool(v->text);
        // Clearing the pointer makes a second call on the same record harmless.
        v->text = nullptr;
    }
}

// ---- constant loads

namespace {

int loadint_at(val_rec *res, prg_obj *p, prg_node *n, const char *name, bool date)
{
    int i = n->w[2];
    // Index 0 is the table's zero element, never a constant, so it is refused like an index past
    // the end.
    if (i == 0 || i > p->t_int.count)
        return seterr(E_BADARG, name);
    int32_t v = prg_int(p, i);
    if (date) {
        res->kind = K_DATE;
        res->date = v;
    } else {
        cst_setint(res, v);
    }
    return 0;
}

} // namespace

// The evaluator's dispatch recognises this handler by its address and loads a valid constant
// itself, so through calcul this body runs only for a bad index, to report the error. A change to
// the result must be made in both places.
int loadint(val_rec *res, prg_obj *p, prg_node *n) { return loadint_at(res, p, n, "loadint", false); }
int loaddte(val_rec *res, prg_obj *p, prg_node *n) { return loadint_at(res, p, n, "loaddte", true); }

int loaddcb(val_rec *res, prg_obj *p, prg_node *n)
{
    int i = n->w[2];
    if (i == 0 || i > p->t_dcb.count)
        return seterr(E_BADARG, "loaddcb");
    std::memcpy(&res->decimal, prg_dcb(p, i), sizeof(dec_num));
    res->kind = K_DEC;
    return 0;
}

int loadstu(val_rec *res, prg_obj *p, prg_node *n)
{
    const gc_tab &t = p->t_stu;
    int off = n->w[2];
    // Offset 0 is allowed here, unlike in the number tables; without table data it stands for the
    // empty text.
    if (off > t.count)
        return seterr(E_BADARG, "loadstu");
    const char16_t *s = u"";
    int k = 0;
    if (t.data) {
        s = static_cast<const char16_t *>(t.data) + off;
        // The text must end inside the table.
        int room = t.count - off + 1;
        while (k < room && s[k] != 0)
            ++k;
        if (k == room)
            return seterr(E_BADARG, "loadstu");
    } else if (off != 0) {
        return seterr(E_BADARG, "loadstu");
    }
    // The length is known: the text goes in with one copy.
    int r = val_needtext(res);
    if (r < 0)
        return r;
    wvar_str *w = res->text;
    // The extra character is for the terminator, which the length set below does not include.
    if ((r = wvarstr_ext(w, k + 1)) < 0)
        return r;
    std::memcpy(w->text, s, static_cast<size_t>(k) * sizeof(char16_t));
    w->text[k] = 0;
    w->length = k;
    res->kind = K_STR;
    return 0;
}

int liden(val_rec *res, prg_obj *p, prg_node *n)
{
    const char *s = cst_ide(p, n->w[2]);
    if (!s)
        return seterr(E_BADARG, "liden");
    return cst_settext8(res, s);
}

// The nested calcul takes another level of the recursion budget, so nodes that refer to each other
// in a circle end in an error instead of exhausting the stack.
int loadsub(val_rec *res, prg_obj *p, prg_node *n) { return calcul(res, p, n->w[2]); }

int evnone(val_rec *, prg_obj *, prg_node *n)
{
    char name[16];
    std::snprintf(name, sizeof name, "%d", n->w[0]);
    return seterr(E_NOTSUP, name);
}

// ---- types

int type_f(int kind, int len, val_rec *res)
{
    int t;
    switch (kind) {
    case 0: t = -1; break;
    case K_BYTE: t = 1; break;
    case K_SHORT: t = 2; break;
    case K_DATE: t = 3; break;
    case K_INT: t = 4; break;
    case K_FLOAT: t = 5; break;
    case K_DBL: t = 6; break;
    case K_DEC: t = 7; break;
    case K_MASKFLD: t = 8; break;
    case K_BCD: t = 9; break;
    case K_STR8:
    case K_STR8Z:
    // The length is part of the type number: length 20 gives 30.
    case K_WSTR: t = 10 + len; break;
    case K_BLOCK: t = 522; break;
    case K_STR: t = 523; break;
    default: return seterr(E_BADARG, "type_f");
    }
    cst_setint(res, t);
    return 0;
}

int type_bi(val_rec *res, prg_obj *p, prg_node *n)
{
    // Word 3 is the node number of the argument. The argument is not evaluated; only its
    // variable's descriptor is looked up, so it must be a variable node.
    int a = n->w[3];
    if (a < 1 || a > p->t_exp.count)
        return seterr(E_VALUE, "type");
    prg_node *arg = prg_exp(p, a);
    int sel;
    if (arg->w[0] == N_VAR)
        sel = 0;
    else if (arg->w[0] == N_SYSVAR)
        sel = arg->w[1] + 1;
    else
        return seterr(E_VALUE, "type");
    var_desc *d = nullptr;
    if (varfind(p, sel, arg->w[2], &d, 0) < 0 || !d) {
        // A variable that cannot be found is an answer, not a failure: the lookup's error is
        // cleared and the type is -1.
        clrerr();
        cst_setint(res, -1);
        return 0;
    }
    return type_f(var_ismaskfld(d) ? K_MASKFLD : d->kind, d->len, res);
}

// ---- texts of expressions

int calcstr8(char *buf, int len, prg_obj *p, int node)
{
    val_rec v{};
    int r = calcchk(&v, p, node);
    // Numbers are not converted to text; a result of another kind is an error and leaves the
    // buffer untouched.
    if (r >= 0 && v.kind != K_STR)
        r = seterr(E_KIND, "");
    if (r >= 0) {
        wstostr(buf, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", len);
        r = 0;
    }
    // Freed only after the copy, because the source text belongs to this record; error paths come
    // through here too.
    cst_freetmp(&v);
    return r;
}

int calcstr16(char16_t *buf, int len, prg_obj *p, int node)
{
    val_rec v{};
    int r = calcchk(&v, p, node);
    if (r >= 0 && v.kind != K_STR)
        r = seterr(E_KIND, "");
    if (r >= 0) {
        wsncpy(buf, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", len);
        r = 0;
    }
    cst_freetmp(&v);
    return r;
}

// ---- declarations

int decltyp(int opcode)
{
    switch (opcode) {
    case I_INTEGER: return K_INT;
    case I_DOUBLE: return K_DBL;
    case I_CHAR: return K_WSTR;
    case I_SHORTINT: return K_SHORT;
    case I_LIBELLE: return K_BYTE;
    case I_DATE:
    case I_TIMEVAL: return K_DATE;
    case I_DECIMAL: return K_DEC;
    case I_FLOAT: return K_FLOAT;
    case I_BLBFILE: return K_BLOCK;
    case I_CLBFILE: return K_STR;
    case I_SCHAR: return K_STR8;
    default: return 255;
    }
}

// ---- workspace of compiled code

namespace {
// Class-kind letters, one every two bytes from kind 1: the letter of kind k
// is the identifier at offset 2k - 1.
constexpr char fixed_ide[16] = {'V', 0, 'S', 0, 'C', 0, 0, 0, 'M', 0, 'F', 0, 'G', 0, 'L', 0};
constexpr int FIXED_IDE = 16;
// Must equal the number of classes cobjinit adds, since cobjreset keeps this many.
constexpr int FIXED_CLA = 2;
} // namespace

int cobjinit(prg_obj *o, pool_hdl pool)
{
    // Whatever the record held is forgotten, not freed, so a workspace in use must not be passed
    // here.
    std::memset(static_cast<void *>(o), 0, sizeof *o);
    if (pool == 0) {
        pool = kvg_newpool(nullptr, nullptr);
        if (pool == 0)
            return -errlast();
    }
    o->pool = pool;
    int r = prg_init(o);
    if (r < 0)
        return r;
    r = gc_add(&o->t_ide, fixed_ide, FIXED_IDE);
    if (r < 0)
        return r;
    // 1 and 5 are the offsets of the letters V and C in the identifiers just added.
    const cla_ent v = {1, 0}, c = {5, 0};
    if ((r = addcla(o, &v)) < 0 || (r = addcla(o, &c)) < 0)
        return r;
    return 0;
}

int cobjreset(prg_obj *o)
{
    gc_tab *all[] = {&o->t_int, &o->t_dcb, &o->t_stu, &o->t_ide, &o->t_cla, &o->t_cid,
                     &o->t_lab, &o->t_exp, &o->t_est, &o->t_ins, &o->t_ist};
    // Only the counts drop; the arrays stay allocated. The fixed entries are still at the front,
    // so raising the two counts below brings them back without adding them again.
    for (gc_tab *t : all)
        t->count = 0;
    prg_ideforget(o);
    if (o->t_ide.data)
        o->t_ide.count = FIXED_IDE;
    if (o->t_cla.data)
        o->t_cla.count = FIXED_CLA;
    return 0;
}

// ---- argument counts of built-in function calls

namespace {

enum : uint16_t {
    // Bit n set means that n arguments are allowed, so rules combine with a bitwise or.
    A0 = 1,
    A1 = 2,
    A2 = 4,
    A3 = 8,
    A4 = 16,
    A5 = 32,
    A6 = 64,
    ANY = 0xFFFF,
};

// Built at compile time. A function not listed keeps rule 0, which refuses every argument count.
constexpr std::array<uint16_t, KVL_FUNC_MAX + 1> argrules = [] {
    std::array<uint16_t, KVL_FUNC_MAX + 1> r{};
    for (int f :
         {F_RND,     F_SQR,     F_SIN,     F_COS,    F_TAN,    F_ASIN,   F_ACOS,   F_ATAN,    F_SH,
          F_CH,      F_TH,      F_ASH,     F_ACH,    F_ATH,    F_FAC,    F_EXP,    F_LOG,     F_LN,
          F_FIX,     F_INT,     F_SGN,     F_ABS,    F_AR2,    F_LEN,    F_VAL,    F_ASCII,   F_NUMS,
          F_SPACES,  F_CHRS,    F_NDAYS,   F_DAYS,   F_VERS,   F_KVLNFS, F_KVLCIO, F_KVLSEEK, F_ERRMESS,
          F_GETENVS, F_TOUPPER, F_TOLOWER, F_KVLIOA, F_CLANAM, F_CLALEV, F_KVLPNO, F_KVLMAC,  F_KVLUID,
          F_PROGCAN, F_PROGSIZ, F_PROGUSD, F_PROGLDD})
        r[f] = A1;
    for (int f : {F_MOD, F_ARR, F_ATAN2, F_CNP, F_ANP, F_STRINGS, F_LEFTS, F_RIGHTS, F_PAT, F_ENTETE, F_AWEEK,
                  F_FORMATS, F_FILINFO, F_CLANBS, F_CLASIZ, F_CLAVAR})
        r[f] = A2;
    for (int f : {F_INSTR, F_MIDS, F_SEGS, F_FILEXIST})
        r[f] = A3;
    r[F_QTXINFO] = A4;
    // One or three arguments but not two: the mask is 2 + 8 = 10.
    for (int f : {F_YEAR, F_MONTH, F_DAY, F_NDAY, F_DAYN, F_MONTHS, F_WEEK, F_EOMONTH, F_CTRANS})
        r[f] = A1 | A3;
    r[F_ADDMONTH] = A2 | A4;
    r[F_MESS] = A2 | A3;
    for (int f : {F_FILCOM, F_FILPATH})
        r[f] = A3 | A4 | A5 | A6;
    for (int f : {F_GRAPHS, F_EVALUE, F_PARSE})
        r[f] = A0 | A1 | A2;
    r[F_GDATS] = A0 | A1 | A2 | A3;
    for (int f : {F_MIN, F_MAX, F_SUM, F_PRD, F_AVG, F_VAR, F_UNI, F_VIREBLC, F_FIND})
        r[f] = ANY;
    return r;
}();

} // namespace

int insargchk(prg_obj *p, const prg_node *call, const uint16_t *head)
{
    int count = 0;
    int limit = p->t_exp.count;
    // Word 5 links to the next argument; 0 or a number outside the table ends the chain. A
    // circular chain stops once the count exceeds the number of nodes, so the loop always ends.
    for (int node = head ? *head : 0; node >= 1 && node <= limit && count <= limit;
         node = prg_exp(p, node)->w[5])
        ++count;
    int f = call ? call->w[0] : 0;
    uint16_t rule = (f >= F_RND && f <= KVL_FUNC_MAX) ? argrules[f] : 0;
    // ANY is tested first so that long lists pass. Otherwise counts of 16 or more are refused
    // before the shift, as the mask has only 16 bits. For F_YEAR, three arguments test 10 & 8 and
    // pass, while two test 10 & 4 and fail.
    if (rule == ANY || (count < 16 && (rule & (1u << count))))
        return count;
    errdetail(getmes_buf(0, 21, 31));
    return -1;
}

void cst_reg(eval_tab *t)
{
    // Both text codes share one handler. Registering overwrites whatever the table held for these
    // codes.
    static constexpr eval_ent handlers[] = {
        {N_LDINT, loadint},  {N_LDDCB, loaddcb}, {N_LDSTR, loadstu}, {N_LDSTU, loadstu},
        {N_LDDATE, loaddte}, {N_SUB, loadsub},   {N_IDENT, liden},   {F_TYPE, type_bi},
    };
    evalregs(t, handlers);
}
