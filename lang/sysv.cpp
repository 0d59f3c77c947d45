// The class "S" of system variables and the runtime's own system variables.
#include "lang/sysv.h"
#include "lang/kvldefs.h"

#include <cstdio>
#include <cstring>

#include "comm/chan.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// The current-value stack of `zc`.
struct zc_ent {
    // With 0 here zc may be assigned or cleared through this entry; with another number zc_io
    // accepts such requests but changes nothing.
    int32_t number;
    val_rec *value; // owned by whoever pushed it
};

// The process-wide state of the system variables.  ini_varsys sets the
// class; varsys_reset puts the values and the zc stack back to their start.
struct sysv_state {
    int cls; // the system-variable class (0 before ini_varsys)
    // The class's data area is anchored at `base`: the runtime's own
    // variables below and those registered later keep their storage's
    // offset from it.
    uint8_t base[16];
    int16_t menchoix;   // Menchoix
    int16_t status;     // Status
    char titre[256];    // Titre
    uint8_t fstat;      // Fstat: the last file status
    int32_t indcum;     // Indcum
    char kvlifs[2];     // field separator of sequential units
    char kvlirs[2];     // record separator of sequential units
    int32_t kvldlrec;   // Kvldlrec
    int32_t kvluprec;   // Kvluprec
    char messname[256]; // Messname
    // Holds pointers to the pushed values, not copies. varsys_reset sets it up in the pool of the
    // class, so it has to run before the first oz_cour.
    gc_tab zc;          // the current-value stack of zc (zc_ent)
};
sysv_state SV;

// Display name of a system variable for messages.
const char *dispname(const var_desc *d, char *buf) { return varname(d, buf); }

int nameerr(int err, const var_desc *d)
{
    char nm[256];
    return seterr(err, dispname(d, nm));
}

// Turns a null address from varaddr into the negative error code that the callbacks return.
int elem(var_desc *d, const int16_t *idx, int n, void **a)
{
    *a = varaddr(d, idx, n);
    return *a ? 0 : -errlast();
}

int setstr8(val_rec *v, const char *s, int max)
{
    char buf[512];
    // At most max characters are taken from s, so storage filled to its full length needs no
    // terminator of its own; longer texts are cut at 511.
    int n = max < 511 ? max : 511;
    std::strncpy(buf, s, static_cast<size_t>(n));
    buf[n] = 0;
    return cst_settext8(v, buf);
}

// 8-bit text of a string value, at most `size` - 1 bytes.
int text8of(const val_rec *v, char *out, int size)
{
    const char16_t *t = v->text ? wvarstr_text(v->text) : nullptr;
    wstostr(out, t ? t : u"", size);
    return 0;
}

// The access callbacks share one protocol: a null v clears the variable, v without set reads into
// v, and v with set assigns v, with set available as a work record. Here only reading has an
// effect; assigning and clearing succeed without doing anything.
int secmod_io(var_desc *, const int16_t *, int, val_rec *v, val_rec *set)
{
    if (v && !set)
        cst_setint(v, com_getsec());
    return 0;
}

// The value lives behind setdefpwd and getdefpwd, so neither the descriptor's storage nor its
// length is used. Clearing stores an empty password, and assigning takes strings only.
int kvlcpw_io(var_desc *d, const int16_t *, int, val_rec *v, val_rec *set)
{
    char buf[257];
    if (!v) {
        setdefpwd("");
        return 0;
    }
    if (!set) {
        getdefpwd(buf, sizeof buf);
        // A clear password is never read back.
        if (std::strncmp(buf, "CRYPT:", 6) != 0)
            buf[0] = 0;
        int r = cst_settext8(v, buf);
        std::memset(buf, 0, sizeof buf);
        return r;
    }
    if (v->kind != K_STR)
        return nameerr(E_KIND, d);
    text8of(v, buf, sizeof buf);
    setdefpwd(buf);
    std::memset(buf, 0, sizeof buf);
    return 0;
}

// Works like kvlcpw_io, except that the stored text is read back unchanged.
int kvlcus_io(var_desc *d, const int16_t *, int, val_rec *v, val_rec *set)
{
    char buf[257];
    if (!v) {
        setdefusr("");
        return 0;
    }
    if (!set)
        return cst_settext8(v, getdefusr(buf, sizeof buf));
    if (v->kind != K_STR)
        return nameerr(E_KIND, d);
    text8of(v, buf, sizeof buf);
    setdefusr(buf);
    return 0;
}

zc_ent *zc_top()
{
    // Entries are numbered from 1, so the count is also the number of the top entry.
    if (SV.zc.count < 1 || !SV.zc.data)
        return nullptr;
    return static_cast<zc_ent *>(gc_elem(&SV.zc, SV.zc.count));
}

int zc_io(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    // The only index accepted is a single 0, which means the same as no index. An index of 3 gives
    // E_INDEX with the name followed by "(3)".
    if (n > 0 && (n != 1 || idx[0] != 0)) {
        char nm[256], b[300];
        std::snprintf(b, sizeof b, "%s(%d)", dispname(d, nm), idx[0]);
        return seterr(E_INDEX, b);
    }
    zc_ent *top = zc_top();
    if (!top)
        return seterr(E_NOCUR, "");
    if (v && !set)
        return valcpy(v, top->value);
    if (top->number != 0)
        return 0;
    // The declared kind was set by zc_settype when this entry came to the top; an assigned value
    // is converted to it, so assignment does not change the type of zc.
    int k = typconv(d->kind);
    if (v) {
        if (d->kind == 0 || k <= 0)
            return seterr(E_NOCUR, "");
        // Copying and converting happen in set, so a conversion that fails leaves the current
        // value as it was and v is not altered.
        int r = valcpy(set, v);
        if (r >= 0 && set->kind != k)
            r = rsconv(set, k);
        if (r >= 0)
            r = valcpy(top->value, set);
        return r < 0 ? r : 0;
    }
    val_rec *t = top->value;
    // The old string has to be released before the memset wipes the pointer to it.
    cst_freetmp(t);
    std::memset(static_cast<void *>(t), 0, sizeof *t);
    if (k == K_STR)
        return cst_settext8(t, "");
    // The cleared value keeps the declared kind, so a number reads as zero of that kind. A decimal
    // gets dcb_zero in place of the zero bytes left by memset.
    t->kind = static_cast<val_kind>(k > 0 ? k : 0);
    if (k == K_DEC)
        t->decimal = dcb_zero;
    return 0;
}

// Declared kind of `zc` from the top of the stack.
void zc_settype()
{
    // The type of zc follows the stack, so this runs after each push, pop and reset. If zc is not
    // registered there is no descriptor to change.
    var_desc *d = nullptr;
    if (!varlookup(SV.cls, kwcode(KW_SYSV, SV_ZC), &d))
        return;
    zc_ent *top = zc_top();
    if (!top) {
        // Kind 0 stands for an empty stack.
        d->kind = 0;
        d->len = 0;
    } else if (top->value->kind == K_STR && wvarstr_len(top->value->text) <= 255) {
        // A string of up to 255 characters is declared with that fixed length; one of 300
        // characters takes the other branch and keeps its own kind with length 0.
        d->kind = K_WSTR;
        d->len = 255;
    } else {
        d->kind = top->value->kind;
        d->len = 0;
    }
}

// A clear without index clears the whole variable: every element in turn
// (system variables have one dimension).
int clear_each(var_desc *d, var_access fn)
{
    // Each call passes one index, so the n == 0 test in the callback fails and it does not come
    // back here. With lower bound 1 and size 3 the indexes are 1, 2 and 3. The first failure ends
    // the loop, and elements already cleared stay cleared.
    for (int i = 0; i < d->size; ++i) {
        int16_t at = static_cast<int16_t>(d->lower + i);
        int r = fn(d, &at, 1, nullptr, nullptr);
        if (r < 0)
            return r;
    }
    return 0;
}

struct sv_def {
    int number;
    void *storage;
    int kind, len;
    var_access access;
};

} // namespace

// ---- access callbacks

int io16(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v && n == 0 && d->ndim == 1 && d->size > 1)
        return clear_each(d, io16);
    void *a;
    int r = elem(d, idx, n, &a);
    if (r < 0)
        return r;
    auto *p = static_cast<int16_t *>(a);
    if (!v) {
        *p = 0;
        return 0;
    }
    if (!set) {
        cst_setint(v, *p);
        return 0;
    }
    // The conversion works on a copy of the record, so v keeps its kind.
    val_rec t = *v;
    if ((r = cvlng(&t)) < 0)
        return r;
    int32_t x = t.integer;
    // The range is tested before storing: 40000 gives E_OVERFLOW with "=40000" after the name, and
    // the variable keeps its old value.
    if (x < -32768 || x > 32767) {
        char nm[256], b[300];
        std::snprintf(b, sizeof b, "%s=%d", dispname(d, nm), x);
        return seterr(E_OVERFLOW, b);
    }
    *p = static_cast<int16_t>(x);
    return 0;
}

int io16ro(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    // Clearing counts as writing and is refused too. The null set passed below restricts io16 to
    // reading; the owner changes the value directly in its storage.
    if (!v || set)
        return nameerr(E_READONLY, d);
    return io16(d, idx, n, v, nullptr);
}

int io_long(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v && n == 0 && d->ndim == 1 && d->size > 1)
        return clear_each(d, io_long);
    void *a;
    int r = elem(d, idx, n, &a);
    if (r < 0)
        return r;
    int32_t x = 0;
    if (!v) {
        // Values move through memcpy, so the storage need not be aligned for a 32-bit integer.
        std::memcpy(a, &x, sizeof x);
        return 0;
    }
    if (!set) {
        std::memcpy(&x, a, sizeof x);
        cst_setint(v, x);
        return 0;
    }
    val_rec t = *v;
    if ((r = cvlng(&t)) < 0)
        return r;
    x = t.integer;
    std::memcpy(a, &x, sizeof x);
    return 0;
}

int io_longro(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v || set)
        return nameerr(E_READONLY, d);
    return io_long(d, idx, n, v, nullptr);
}

int iotext8(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v && n == 0 && d->ndim == 1 && d->size > 1)
        return clear_each(d, iotext8);
    void *a;
    int r = elem(d, idx, n, &a);
    if (r < 0)
        return r;
    auto *p = static_cast<char *>(a);
    if (!v) {
        p[0] = 0;
        return 0;
    }
    if (!set)
        return setstr8(v, p, d->len);
    if (v->kind != K_STR)
        return nameerr(E_KIND, d);
    // The storage must hold len + 1 bytes: a variable registered with length 10 needs 11. Longer
    // text is cut to fit.
    return text8of(v, p, d->len + 1);
}

int iotext16(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v && n == 0 && d->ndim == 1 && d->size > 1)
        return clear_each(d, iotext16);
    void *a;
    int r = elem(d, idx, n, &a);
    if (r < 0)
        return r;
    auto *p = static_cast<char16_t *>(a);
    if (!v) {
        p[0] = 0;
        return 0;
    }
    if (!set) {
        // The buffer holds 257 units, so a variable using this callback must be registered with a
        // length of at most 256.
        char16_t buf[257];
        wsncpy(buf, p, d->len + 1);
        return cst_settext16(v, buf);
    }
    // Unlike iotext8, this accepts other kinds as well: the value is copied to set and turned into
    // a string there, and the storage is written only after both steps succeed.
    if ((r = valcpy(set, v)) < 0)
        return r;
    if ((r = valtostr(set)) < 0)
        return r;
    wsncpy(p, wvarstr_text(set->text) ? wvarstr_text(set->text) : u"", d->len + 1);
    return 0;
}

int io_ibm(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (v) {
        auto *a = static_cast<uint8_t *>(varaddr(d, idx, n));
        if (!a)
            return -errlast();
        return set ? st_val(a, d->kind, d->len, v, 0) : ld_val(v, a, d->kind, d->len, 0);
    }
    // Without an index the whole variable is cleared by the loop below, which relies on the
    // elements lying one after another, so only one dimension is accepted.
    if (n == 0 && d->ndim != 1)
        return seterr(E_BADARG, "io_ibm");
    auto *a = static_cast<uint8_t *>(varaddr(d, idx, n));
    if (!a)
        return nameerr(E_NOVAR, d);
    int es = typsize(d->kind, d->len);
    // Each element becomes zero bytes with 12 in its last byte. For 3 elements of 4 bytes, bytes
    // 3, 7 and 11 receive 12. A size of 0 or less writes nothing.
    int cnt = n == 0 ? d->size : 1;
    for (int i = 0; i < cnt && es > 0; ++i) {
        std::memset(a + static_cast<size_t>(i) * static_cast<size_t>(es), 0, static_cast<size_t>(es));
        a[static_cast<size_t>(i + 1) * static_cast<size_t>(es) - 1] = 12;
    }
    return 0;
}

int iotextro(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (!v || set)
        return nameerr(E_READONLY, d);
    void *a;
    int r = elem(d, idx, n, &a);
    if (r < 0)
        return r;
    return setstr8(v, static_cast<const char *>(a), d->len);
}

// ---- registration

int sysv_class() { return SV.cls; }

int sysvreg(int number, void *storage, int kind, int len, int count, var_access access)
{
    // Registration goes to the class that ini_varsys stored, so owners of further variables
    // register after it has run.
    if (!clsget(SV.cls))
        return seterr(E_NOCLASS, "");
    // The number becomes the second byte of the name built by kwcode: 0 would end that name early,
    // and values above 255 do not fit.
    if (number < 1 || number > 255)
        return seterr(E_BADARG, "sysvreg");
    // A variable whose callback computes its value passes null storage and is given the anchor
    // address instead.
    return varextern(SV.cls, kwcode(KW_SYSV, number), kind, len, count, storage ? storage : SV.base, access);
}

int ini_varsys(int cls_s)
{
    class_desc *cd = clsget(cls_s);
    if (!cd)
        return seterr(E_NOCLASS, "");
    SV.cls = cls_s;
    // The class must not have a data area yet. This also makes a second call for the same class
    // fail, even when the first one stopped partway through the registrations.
    if (cd->data)
        return seterr(E_BADARG, "ini_varsys");
    cd->data = SV.base;
    // Text lengths leave out the terminator, so Titre has length 255 in an array of 256. The
    // storage for SV_STAT1 is the cell returned by err_lastcell and not a field of SV.
    const sv_def defs[] = {
        {SV_MENCHOIX, &SV.menchoix, K_SHORT, 0, io16},
        {SV_STATUS, &SV.status, K_SHORT, 0, io16},
        {SV_STAT1, err_lastcell(), K_SHORT, 0, io16},
        {SV_SECMOD, nullptr, K_SHORT, 0, secmod_io},
        {SV_KVLCPW, nullptr, K_STR8, 1, kvlcpw_io},
        {SV_KVLCUS, nullptr, K_STR8, 1, kvlcus_io},
        {SV_TITRE, SV.titre, K_STR8, 255, nullptr},
        {SV_FSTAT, &SV.fstat, K_BYTE, 0, nullptr},
        {SV_INDCUM, &SV.indcum, K_INT, 0, io_long},
        {SV_KVLDIR, vol_tab.root, K_STR8, 254, iotextro},
        {SV_ZC, nullptr, 0, 0, zc_io},
        {SV_KVLIFS, SV.kvlifs, K_STR8, 1, nullptr},
        {SV_KVLIRS, SV.kvlirs, K_STR8, 2, nullptr},
        {SV_KVLDLREC, &SV.kvldlrec, K_INT, 0, io_long},
        {SV_KVLUPREC, &SV.kvluprec, K_INT, 0, io_long},
        {SV_MESSNAME, SV.messname, K_STR8, 255, nullptr},
    };
    for (const sv_def &s : defs) {
        int r = sysvreg(s.number, s.storage, s.kind, s.len, 1, s.access);
        if (r < 0)
            return r;
    }
    return 0;
}

int varsys_reset()
{
    SV.menchoix = 0;
    *err_lastcell() = 0;
    SV.titre[0] = 0;
    SV.fstat = 0;
    SV.indcum = 0;
    SV.kvlifs[0] = SV.kvlifs[1] = 0;
    SV.kvlirs[0] = '\n';
    SV.kvlirs[1] = 0;
    // The class is looked up after the plain values are set, so those are reset even when
    // E_NOCLASS is returned.
    class_desc *cd = clsget(SV.cls);
    if (!cd)
        return seterr(E_NOCLASS, "");
    // Only the array of entries is released, provided kvg_index still recognises its pool; the
    // values belong to whoever pushed them.
    if (SV.zc.data && kvg_index(SV.zc.pool))
        kvg_memfree(SV.zc.pool, SV.zc.data);
    gc_init(&SV.zc, cd->pool, sizeof(zc_ent), 4, 0, 0);
    // Runs after gc_init so that it finds the stack empty and gives zc kind 0.
    zc_settype();
    return 0;
}

int oz_cour(val_rec *v, int number)
{
    if (v) {
        // The entry keeps the pointer, so the value must stay alive until it is popped, and an
        // assignment to zc writes into the caller's record when number is 0.
        zc_ent e{number, v};
        int r = gc_add(&SV.zc, &e, 1);
        if (r < 0)
            return r;
    } else {
        if (SV.zc.count < 1)
            return seterr(E_BADARG, "oz_cour(0)");
        // Popping lowers the count and leaves the value itself untouched; number is not used.
        SV.zc.count--;
    }
    zc_settype();
    return 0;
}
