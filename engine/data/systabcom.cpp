// Shared variables kept in the database: the variables of class "C", one
// row per element in the table named by kvltct.
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/data/dbreq.h"
#include "engine/data/otab.h"
#include "engine/data/systab.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int E_COMIO = 45; // an element of a whole clear is missing
constexpr const char *COM_ABBR = "com_";
enum { CF_NOM, CF_IND, CF_TYP, CF_LEN, CF_FLD, CF_COUNT };
constexpr const char *FLD_NAME[CF_COUNT] = {"COMNOM", "COMIND", "COMTYP", "COMLEN", "COMFLD"};

struct com_state {
    int cls = 0; // class "C", 0 before com_init
};

com_state cs;

// The open shared-variable table and its fields.
struct com_tab {
    int table = 0;
    tab_desc *d = nullptr;
    const fld_desc *f[CF_COUNT] = {};
};

int com_open(com_tab &c, const char *name)
{
    int t = tab_byabv(COM_ABBR);
    if (t <= 0 && (t = tab_openone(name, COM_ABBR, -1)) < 0)
        return t;
    int r = tab_get(t, &c.d);
    if (r < 0)
        return r;
    for (int i = 0; i < CF_COUNT; i++) {
        int k = fld_byname(c.d, FLD_NAME[i]);
        if (k <= 0 || k > c.d->nfld)
            return seterr(E_NOVAR, FLD_NAME[i]);
        c.f[i] = &c.d->fld[k - 1];
    }
    c.table = t;
    return 0;
}

int get_int(const com_tab &c, int f, int32_t *n)
{
    val_rec v{};
    int r = ld_val(&v, c.d->rec + c.f[f]->offset, c.f[f]->kind, c.f[f]->elen, 0);
    if (r >= 0)
        r = exintg(&v, n);
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

// The 8-bit text of a text field, trailing blanks dropped.
int get_text(const com_tab &c, int f, char out[256])
{
    out[0] = 0;
    val_rec v{};
    int r = ld_val(&v, c.d->rec + c.f[f]->offset, c.f[f]->kind, c.f[f]->elen, 0);
    if (r >= 0 && v.kind != K_STR)
        r = valtostr(&v);
    if (r >= 0 && v.text)
        wstostr(out, wvarstr_text(v.text), 255);
    cst_freetmp(&v);
    for (size_t n = std::strlen(out); n > 0 && out[n - 1] == ' ';)
        out[--n] = 0;
    return r < 0 ? r : 0;
}

int put_val(com_tab &c, int f, val_rec *v)
{
    return st_val(c.d->rec + c.f[f]->offset, c.f[f]->kind, c.f[f]->elen, v, 0);
}

int put_int(com_tab &c, int f, int32_t n)
{
    val_rec v{};
    cst_setint(&v, n);
    return put_val(c, f, &v);
}

int put_text(com_tab &c, int f, const char *text)
{
    val_rec v{};
    int r = cst_settext8(&v, text);
    if (r >= 0)
        r = put_val(c, f, &v);
    cst_freetmp(&v);
    return r;
}

// Reads the row (name, element) by key 1 with mode.
int read_elem(com_tab &c, const char *name, int32_t elem, int mode)
{
    tab_razrec(c.table);
    int r = put_text(c, CF_NOM, name);
    if (r >= 0)
        r = put_int(c, CF_IND, elem);
    uint8_t key[TAB_KEYMAX];
    if (r >= 0)
        r = db_keyrec(c.table, 1, 0, key);
    return r < 0 ? r : rd_reco1(c.table, 1, 0, 0, mode, key, 0, 0);
}

int set_fstat(int32_t status)
{
    val_rec v{};
    cst_setint(&v, status);
    return varputn(sysv_class(), kwcode(KW_SYSV, SV_FSTAT), 0, &v);
}

// Rewrites the current row in place; fstat takes the status.
int rewrite_here(com_tab &c)
{
    int r = db_rewrite(c.table, 1, 0, 4, nullptr, 0);
    if (r < 0)
        return r;
    int s = set_fstat(r);
    return s < 0 ? s : r;
}

bool text_kind(int kind) { return kind == K_STR8 || kind == K_STR8Z || kind == K_WSTR || kind == K_STR; }

// COMFLD of the current row as a value of the variable's kind: texts stay
// texts; other kinds parse the text (dates in their display form) and take
// the conversion a store into such an element does; an empty text (a
// cleared element) is the kind's empty value.
int get_value(const com_tab &c, const var_desc *d, val_rec *v)
{
    int r = ld_val(v, c.d->rec + c.f[CF_FLD]->offset, c.f[CF_FLD]->kind, c.f[CF_FLD]->elen, 0);
    if (r < 0 || text_kind(d->kind))
        return r;
    int size = typsize(d->kind, d->len);
    if (size <= 0)
        return seterr(E_KIND, d->name);
    std::vector<uint8_t> cell(size_t(size), 0);
    if (v->kind == K_STR && (!v->text || wvarstr_len(v->text) == 0))
        return ld_val(v, cell.data(), d->kind, d->len, 0);
    if (v->kind == K_STR && (r = d->kind == K_DATE ? old_date(v) : strtoval(v)) < 0)
        return r;
    if ((r = st_val(cell.data(), d->kind, d->len, v, 0)) < 0)
        return r;
    return ld_val(v, cell.data(), d->kind, d->len, 0);
}

} // namespace

int io_com(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    char name[256];
    systab_name(SV_KVLTCT, name);
    if (!name[0])
        return seterr(E_NOVAR, d->name);
    com_tab c;
    int r = com_open(c, name);
    if (r < 0)
        return r;
    int32_t dim = d->size;

    if (!v && n == 0) {
        // The whole variable: every element emptied in turn.
        for (int32_t e = 0; e < dim; e++) {
            if ((r = read_elem(c, d->name, e, 5)) < 0)
                return r;
            if (r != RS_FOUND)
                return seterr(E_COMIO, "io_com");
            if ((r = put_text(c, CF_FLD, "")) < 0 || (r = rewrite_here(c)) != 0)
                return r;
        }
        return set_fstat(0);
    }

    int32_t elem = n > 0 ? idx[0] - d->lower : 0;
    if ((r = read_elem(c, d->name, elem, 7)) < 0)
        return r;
    char got[256] = "";
    int32_t at = -1;
    bool row = r == RS_FOUND || r == RS_NOTEQ;
    if (row && ((r = get_text(c, CF_NOM, got)) < 0 || (r = get_int(c, CF_IND, &at)) < 0))
        return r;
    if (!row || std::strcmp(got, d->name) != 0)
        return seterr(E_NOVAR, d->name);
    if (at != elem) {
        char what[64];
        std::snprintf(what, sizeof what, "%s(%d)", d->name, int(elem));
        return seterr(E_INDEX, what);
    }

    if (!v)
        return (r = put_text(c, CF_FLD, "")) < 0 ? r : rewrite_here(c);
    if (!set)
        return get_value(c, d, v);
    if ((r = val_storable(v, d->kind, d->name)) < 0)
        return r;
    val_rec t{};
    if ((r = valcpy(&t, v)) >= 0 && (t.kind == K_STR || (r = valtostr(&t)) >= 0))
        r = put_val(c, CF_FLD, &t);
    cst_freetmp(&t);
    return r < 0 ? r : rewrite_here(c);
}

int com_init()
{
    if (cs.cls > 0 && clsalive(cs.cls))
        clsdelete(cs.cls);
    cs.cls = 0;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int cls = clscreate(pool, "C", CK_C, 16, 8, 1);
    if (cls < 0)
        return cls;
    cs.cls = cls;
    char name[256];
    systab_name(SV_KVLTCT, name);
    if (!name[0])
        return 0;
    com_tab c;
    int r = com_open(c, name);
    if (r < 0)
        return r;
    void *base = clsget(cls)->data;
    // Rows of one name are consecutive in key 1; the last element number
    // gives the dimension.
    char cur[256] = "";
    int32_t kind = 0, len = 0, last = -1;
    auto declare = [&]() -> int {
        if (!cur[0])
            return 0;
        return varextern(cls, cur, kind, len, last + 1, base, io_com);
    };
    for (r = rd_reco1(c.table, 1, 0, 0, 0, nullptr, 0, 0); r == RS_FOUND;
         r = rd_reco1(c.table, 1, 0, 0, 2, nullptr, 0, 0)) {
        char nom[256];
        int32_t ind, typ, ln;
        int q;
        if ((q = get_text(c, CF_NOM, nom)) < 0 || (q = get_int(c, CF_IND, &ind)) < 0 ||
            (q = get_int(c, CF_TYP, &typ)) < 0 || (q = get_int(c, CF_LEN, &ln)) < 0)
            return q;
        if (std::strcmp(nom, cur) != 0) {
            if ((q = declare()) < 0)
                return q;
            std::snprintf(cur, sizeof cur, "%s", nom);
            last = -1;
        }
        kind = typ;
        len = ln;
        if (ind > last)
            last = ind;
    }
    if (r < 0)
        return r;
    return declare();
}

int com_class() { return cs.cls; }
