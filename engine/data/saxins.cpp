// Saxparse's event variables and subprogram calls.
#include "engine/data/saxins.h"

#include <cstring>
#include <utility>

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

// One configured event: where its subprogram is.
struct sax_handler {
    char program[SAX_SETLEN + 1]; // empty: the program running Saxparse
    char label[SAX_SETLEN + 1];
};

// The module's state: the settings and the call hook.
struct sax_state {
    char16_t setting[SAX_NEVENT][SAX_SETLEN + 1];
    sax_callfn call;
} st;

// The parsing context of one Saxparse.
struct sax_parse_ctx {
    int cls; // the class "L" of the event variables
    sax_handler handler[SAX_NEVENT];
    val_rec v; // scratch value
};

int call(const sax_handler &h, arg_ent *args)
{
    if (!st.call)
        return seterr(E_NOTSUP, "Saxparse");
    return st.call(h.program, h.label, args);
}

// kvlsax's access: element by element, indices above 10 ignored.
int saxv_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    int i = n > 0 ? idx[0] - d->lower : 0;
    if (!v) { // clear
        for (int e = 0; e < SAX_NEVENT; e++)
            if (n == 0 || e == i)
                st.setting[e][0] = 0;
        return 0;
    }
    if (!set) {
        char16_t out[SAX_SETLEN + 1];
        saxv_get(i, out);
        return cst_settext16(v, out);
    }
    if (i < 0 || i >= SAX_NEVENT)
        return 0;
    int r = val_storable(v, d->kind, "kvlsax");
    if (r >= 0)
        r = valcpy(set, v);
    if (r >= 0 && set->kind != K_STR)
        r = rsconv(set, K_STR);
    if (r < 0)
        return r;
    saxv_set(i, set->text && wvarstr_text(set->text) ? wvarstr_text(set->text) : u"");
    return 0;
}

// The variable name of the class.  Descriptors move when variables are
// added or deleted, so they are looked up where they are used.
var_desc *var_of(const sax_parse_ctx *c, const char *name)
{
    var_desc *d = nullptr;
    return varlookup(c->cls, name, &d) >= 0 ? d : nullptr;
}

// Stores a 16-bit text into element idx of the variable name.
int put_text(sax_parse_ctx *c, const char *name, int16_t idx, const char16_t *text)
{
    var_desc *d = var_of(c, name);
    if (!d)
        return seterr(E_NOVAR, name);
    int r = val_needtext(&c->v);
    if (r < 0)
        return r;
    if (wvarstr_set(c->v.text, text) < 0)
        return -errlast();
    c->v.kind = K_STR;
    return varput(d, &idx, 1, &c->v);
}

int put_int(sax_parse_ctx *c, const char *name, int32_t x)
{
    var_desc *d = var_of(c, name);
    if (!d)
        return seterr(E_NOVAR, name);
    c->v.kind = K_INT;
    c->v.integer = x;
    int16_t idx = 0;
    return varput(d, &idx, 1, &c->v);
}

// An argument entry for the whole of a variable (count elements from 0), or
// for its single element when count is 0.
int bind(const sax_parse_ctx *c, const char *name, int count, arg_ent *a)
{
    var_desc *d = var_of(c, name);
    if (!d)
        return seterr(E_NOVAR, name);
    int16_t start = 0, n = int16_t(count);
    int r = slicefill(d, &start, &n, 1, a);
    return r < 0 ? r : 0;
}

int make_var(int cls, const char *name, int kind, int len, int count)
{
    int r = varcreate1(cls, name, kind, len, count);
    return r < 0 ? r : 0;
}

void drop_var(int cls, const char *name)
{
    var_desc *d = nullptr;
    if (varlookup(cls, name, &d) >= 0 && d)
        vardelete(d);
}

int on_start(sax_parse_ctx *c, const sax_data *e)
{
    int r = make_var(c->cls, "ATTR", K_WSTR, SAX_STRMAX, e->nelem);
    if (r >= 0)
        r = make_var(c->cls, "VALUE", K_WSTR, SAX_STRMAX, e->nelem);
    if (r >= 0)
        r = put_text(c, "STRU0", 0, e->s0);
    if (r >= 0)
        r = put_int(c, "INT0", e->i0);
    for (int i = 0; i < e->nattr && r >= 0; i++) {
        r = put_text(c, "ATTR", int16_t(i), e->attr[i]);
        if (r >= 0)
            r = put_text(c, "VALUE", int16_t(i), e->value[i]);
    }
    arg_ent args[5] = {};
    if (r >= 0)
        r = bind(c, "STRU0", 0, &args[0]);
    if (r >= 0)
        r = bind(c, "INT0", 0, &args[1]);
    if (r >= 0)
        r = bind(c, "ATTR", e->nelem, &args[2]);
    if (r >= 0)
        r = bind(c, "VALUE", e->nelem, &args[3]);
    if (r >= 0)
        r = call(c->handler[SAX_START], args);
    drop_var(c->cls, "ATTR");
    drop_var(c->cls, "VALUE");
    return r;
}

int on_text(sax_parse_ctx *c, const sax_data *e)
{
    int r = make_var(c->cls, "LOB0", K_STR, e->lobclass, 1);
    if (r >= 0)
        r = put_text(c, "LOB0", 0, e->lob);
    arg_ent args[2] = {};
    if (r >= 0)
        r = bind(c, "LOB0", 0, &args[0]);
    if (r >= 0)
        r = call(c->handler[e->event], args);
    drop_var(c->cls, "LOB0");
    return r;
}

// Events with STRU0, STRU1 and INT0 (as many as the event passes).
int on_short(sax_parse_ctx *c, const sax_data *e)
{
    arg_ent args[4] = {};
    int k = 0, r = 0;
    bool s1 = e->event == SAX_PI || e->event == SAX_NSSTART || e->event == SAX_DECL;
    bool s0 = s1 || e->event == SAX_END || e->event == SAX_NSEND;
    if (s0 && (r = put_text(c, "STRU0", 0, e->s0)) >= 0)
        r = bind(c, "STRU0", 0, &args[k++]);
    if (r >= 0 && s1 && (r = put_text(c, "STRU1", 0, e->s1)) >= 0)
        r = bind(c, "STRU1", 0, &args[k++]);
    if (r >= 0 && e->event == SAX_DECL && (r = put_int(c, "INT0", e->i0)) >= 0)
        r = bind(c, "INT0", 0, &args[k++]);
    return r < 0 ? r : call(c->handler[e->event], args);
}

int deliver(void *ctx, const sax_data *e)
{
    auto *c = static_cast<sax_parse_ctx *>(ctx);
    switch (e->event) {
    case SAX_START: return on_start(c, e);
    case SAX_DEFAULT:
    case SAX_CHARS:
    case SAX_COMMENT: return on_text(c, e);
    default: return on_short(c, e);
    }
}

// The setting of event e as the language sees it: through the system
// variable kvlsax when the class "S" holds it (whoever registered it),
// else the settings kept here.
void setting_of(int e, char16_t out[SAX_SETLEN + 1])
{
    var_desc *d = nullptr;
    int cls = sysv_class();
    if (cls > 0 && varlookup(cls, kwcode(KW_SYSV, SV_KVLSAX), &d) >= 0 && d) {
        val_rec v{};
        int16_t idx = int16_t(d->lower + e);
        out[0] = 0;
        if (varget(d, &idx, 1, &v) >= 0 && v.kind == K_STR && v.text && wvarstr_text(v.text))
            wsncpy(out, wvarstr_text(v.text), SAX_SETLEN + 1);
        cst_freetmp(&v);
        return;
    }
    saxv_get(e, out);
}

// The class "L" with STRU0, STRU1 and INT0, and the handler table.
int saxini(sax_parse_ctx *c, uint16_t *events)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int cls = clscreate(pool, "L", CK_L, 2048, 8, 1);
    if (cls < 0) {
        if (kvg_index(pool))
            kvg_free(pool);
        return cls;
    }
    c->cls = cls;
    int r = make_var(cls, "STRU0", K_WSTR, SAX_STRMAX, 1);
    if (r >= 0)
        r = make_var(cls, "STRU1", K_WSTR, SAX_STRMAX, 1);
    if (r >= 0)
        r = make_var(cls, "INT0", K_INT, 0, 1);
    if (r < 0)
        return r;
    *events = 0;
    for (int e = 0; e < SAX_NEVENT; e++) {
        char16_t set[SAX_SETLEN + 1];
        setting_of(e, set);
        if (set[0] == 0)
            continue;
        saxv_bind(set, c->handler[e].program, c->handler[e].label);
        *events = uint16_t(*events | (1 << e));
    }
    return 0;
}

} // namespace

void saxv_get(int event, char16_t out[SAX_SETLEN + 1])
{
    out[0] = 0;
    if (event >= 0 && event < SAX_NEVENT)
        wsncpy(out, st.setting[event], SAX_SETLEN + 1);
}

void saxv_set(int event, const char16_t *text)
{
    if (event >= 0 && event < SAX_NEVENT)
        wsncpy(st.setting[event], text ? text : u"", SAX_SETLEN + 1);
}

int sax_sysvreg()
{
    var_desc *d = nullptr;
    int cls = sysv_class();
    if (cls > 0 && varlookup(cls, kwcode(KW_SYSV, SV_KVLSAX), &d) >= 0 && d)
        return 0; // already there: read through it
    return sysvreg(SV_KVLSAX, st.setting, K_WSTR, SAX_SETLEN, SAX_NEVENT, saxv_io);
}

sax_callfn sax_setcall(sax_callfn fn) { return std::exchange(st.call, fn); }

void saxv_bind(const char16_t *setting, char program[SAX_SETLEN + 1], char label[SAX_SETLEN + 1])
{
    int dot = wschr(u'.', setting); // 1-based, 0 when absent
    char all[SAX_SETLEN + 1];
    wstostr(all, setting, SAX_SETLEN + 1);
    if (dot == 0) {
        program[0] = 0;
        std::memcpy(label, all, SAX_SETLEN + 1);
        return;
    }
    all[dot - 1] = 0;
    std::memcpy(program, all, SAX_SETLEN + 1);
    std::memmove(label, all + dot, std::strlen(all + dot) + 1);
}

int saxparse(const char16_t *text, int n)
{
    sax_parse_ctx c{};
    uint16_t events = 0;
    int r = saxini(&c, &events);
    if (r >= 0) {
        sax_sink sink{events, deliver, &c};
        r = sax_parse(text, n, &sink);
    }
    if (c.v.text)
        wvarstr_freepool(c.v.text);
    if (c.cls > 0)
        clsdelete(c.cls);
    return r;
}
