// Constants and identifiers of compiled code.
#include "lang/cst.h"
#include "lang/eval.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "lang/cls.h"
#include "runtime/err.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

var_access mask_hook = nullptr;
var_access var_special[VAR_SPECIALS] = {};

bool var_ismaskfld(const var_desc *d)
{
    if (!d || !d->access) return false;
    return d->access == mask_hook || d->access == var_special[VAR_SPEC_LISTCOL];
}

// ---- helpers

const char *cst_ide(prg_obj *p, int off)
{
    const gc_tab &t = p->t_ide;
    if (off < 0 || off > t.count) return nullptr;
    if (!t.data) return off == 0 ? "" : nullptr;
    const char *base = static_cast<const char *>(t.data);
    // Element 0 is the zero element; the name must end inside the table.
    if (!std::memchr(base + off, 0, static_cast<size_t>(t.count - off + 1))) return nullptr;
    return base + off;
}

void cst_setint(val_rec *res, int32_t v)
{
    res->kind = K_INT;
    res->integer = v;
}

int cst_settext8(val_rec *res, const char *text)
{
    int r = val_needtext(res);
    if (r < 0) return r;
    r = wvarstr_set8(res->text, text, 0);
    if (r < 0) return r;
    res->kind = K_STR;
    return 0;
}

int cst_settext16(val_rec *res, const char16_t *text)
{
    int r = val_needtext(res);
    if (r < 0) return r;
    r = wvarstr_cpy(res->text, text);
    if (r < 0) return r;
    res->kind = K_STR;
    return 0;
}

void cst_freetmp(val_rec *v)
{
    if (v->text) {
        wvarstr_freepool(v->text);
        v->text = nullptr;
    }
}

// ---- constant loads

namespace {

int loadint_at(val_rec *res, prg_obj *p, prg_node *n, const char *name, bool date)
{
    int i = n->w[2];
    if (i == 0 || i > p->t_int.count) return seterr(E_BADARG, name);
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

int loadint(val_rec *res, prg_obj *p, prg_node *n) { return loadint_at(res, p, n, "loadint", false); }
int loaddte(val_rec *res, prg_obj *p, prg_node *n) { return loadint_at(res, p, n, "loaddte", true); }

int loaddcb(val_rec *res, prg_obj *p, prg_node *n)
{
    int i = n->w[2];
    if (i == 0 || i > p->t_dcb.count) return seterr(E_BADARG, "loaddcb");
    std::memcpy(&res->decimal, prg_dcb(p, i), sizeof(dec_num));
    res->kind = K_DEC;
    return 0;
}

int loadstu(val_rec *res, prg_obj *p, prg_node *n)
{
    const gc_tab &t = p->t_stu;
    int off = n->w[2];
    if (off > t.count) return seterr(E_BADARG, "loadstu");
    const char16_t *s = u"";
    if (t.data) {
        s = static_cast<const char16_t *>(t.data) + off;
        // The text must end inside the table.
        int k = 0, room = t.count - off + 1;
        while (k < room && s[k] != 0) ++k;
        if (k == room) return seterr(E_BADARG, "loadstu");
    } else if (off != 0) {
        return seterr(E_BADARG, "loadstu");
    }
    return cst_settext16(res, s);
}

int liden(val_rec *res, prg_obj *p, prg_node *n)
{
    const char *s = cst_ide(p, n->w[2]);
    if (!s) return seterr(E_BADARG, "liden");
    return cst_settext8(res, s);
}

int loadsub(val_rec *res, prg_obj *p, prg_node *n)
{
    return calcul(res, p, n->w[2]);
}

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
    case K_STR8: case K_STR8Z: case K_WSTR: t = 10 + len; break;
    case K_BLOCK: t = 522; break;
    case K_STR: t = 523; break;
    default: return seterr(E_BADARG, "type_f");
    }
    cst_setint(res, t);
    return 0;
}

int type_bi(val_rec *res, prg_obj *p, prg_node *n)
{
    int a = n->w[3];
    if (a < 1 || a > p->t_exp.count) return seterr(E_VALUE, "type");
    prg_node *arg = prg_exp(p, a);
    int sel;
    if (arg->w[0] == 309) sel = 0;
    else if (arg->w[0] == 310) sel = arg->w[1] + 1;
    else return seterr(E_VALUE, "type");
    var_desc *d = nullptr;
    if (varfind(p, sel, arg->w[2], &d, 0) < 0 || !d) {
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
    if (r >= 0 && v.kind != K_STR) r = seterr(E_KIND, "");
    if (r >= 0) {
        wstostr(buf, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", len);
        r = 0;
    }
    cst_freetmp(&v);
    return r;
}

int calcstr16(char16_t *buf, int len, prg_obj *p, int node)
{
    val_rec v{};
    int r = calcchk(&v, p, node);
    if (r >= 0 && v.kind != K_STR) r = seterr(E_KIND, "");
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
    case 36: return K_INT;      // Integer
    case 37: return K_DBL;      // Double
    case 38: return K_WSTR;     // Char
    case 69: return K_SHORT;    // Shortint
    case 70: return K_BYTE;     // Libelle
    case 71: case 72: return K_DATE;    // Date, Timeval
    case 73: return K_DEC;      // Decimal
    case 74: return K_FLOAT;    // Float
    case 181: return K_BLOCK;   // Blbfile
    case 187: return K_STR;     // Clbfile
    case 189: return K_STR8;    // Schar
    default: return 255;
    }
}

// ---- workspace of compiled code

namespace {
// Class-kind letters, one every two bytes from kind 1: the letter of kind k
// is the identifier at offset 2k - 1.
constexpr char fixed_ide[16] = {'V', 0, 'S', 0, 'C', 0, 0, 0, 'M', 0, 'F', 0, 'G', 0, 'L', 0};
constexpr int FIXED_IDE = 16;
constexpr int FIXED_CLA = 2;
} // namespace

int cobjinit(prg_obj *o, pool_hdl pool)
{
    std::memset(static_cast<void *>(o), 0, sizeof *o);
    if (pool == 0) {
        pool = kvg_newpool(nullptr, nullptr);
        if (pool == 0) return -errlast();
    }
    o->pool = pool;
    int r = prg_init(o);
    if (r < 0) return r;
    r = gc_add(&o->t_ide, fixed_ide, FIXED_IDE);
    if (r < 0) return r;
    const cla_ent v = {1, 0}, c = {5, 0};
    if ((r = addcla(o, &v)) < 0 || (r = addcla(o, &c)) < 0) return r;
    return 0;
}

int cobjreset(prg_obj *o)
{
    gc_tab *all[] = {&o->t_int, &o->t_dcb, &o->t_stu, &o->t_ide, &o->t_cla, &o->t_cid,
                     &o->t_lab, &o->t_exp, &o->t_est, &o->t_ins, &o->t_ist};
    for (gc_tab *t : all) t->count = 0;
    if (o->t_ide.data) o->t_ide.count = FIXED_IDE;
    if (o->t_cla.data) o->t_cla.count = FIXED_CLA;
    return 0;
}

// ---- argument counts of built-in function calls

namespace {

enum : uint16_t {
    A0 = 1, A1 = 2, A2 = 4, A3 = 8, A4 = 16, A5 = 32, A6 = 64,
    ANY = 0xFFFF,
};

constexpr std::array<uint16_t, 147> argrules = [] {
    std::array<uint16_t, 147> r{};
    for (int f : {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                  30, 31, 37, 38, 39, 45, 46, 47, 48, 49, 66, 70, 71, 72, 91, 93, 95, 96, 127, 129,
                  130, 136, 138, 139, 143, 144, 145, 146})
        r[f] = A1;
    for (int f : {32, 33, 34, 35, 36, 53, 55, 56, 65, 69, 102, 105, 106, 131, 132, 133}) r[f] = A2;
    for (int f : {54, 57, 58, 103}) r[f] = A3;
    r[104] = A4;
    for (int f : {40, 41, 42, 43, 44, 50, 99, 100, 115}) r[f] = A1 | A3;
    r[101] = A2 | A4;
    r[68] = A2 | A3;
    for (int f : {107, 108}) r[f] = A3 | A4 | A5 | A6;
    for (int f : {86, 89, 114}) r[f] = A0 | A1 | A2;
    r[59] = A0 | A1 | A2 | A3;
    for (int f : {73, 74, 75, 76, 77, 78, 79, 94, 98}) r[f] = ANY;
    return r;
}();

} // namespace

int insargchk(prg_obj *p, const prg_node *call, const uint16_t *head)
{
    int count = 0;
    int limit = p->t_exp.count;
    for (int node = head ? *head : 0; node >= 1 && node <= limit && count <= limit;
         node = prg_exp(p, node)->w[5])
        ++count;
    int f = call ? call->w[0] : 0;
    uint16_t rule = (f >= 9 && f <= 146) ? argrules[f] : 0;
    if (rule == ANY || (count < 16 && (rule & (1u << count)))) return count;
    errdetail(getmes_buf(0, 21, 31));
    return -1;
}
