// Server-side keys: the table hook, owned objects, state words, comparison
// codes, key definition and removal, key images and key comparison.
#include <cstring>
#include <utility>

#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fsr.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/valop.h"

namespace {

fsr_tabfn tabfn = nullptr; // open tables by handle, plugged by the server

// Flags of the comparison codes 0..9; 10..15 carry none.
constexpr uint8_t modeflags[16] = {2, 1, 6, 5, 4, 12, 10, 14, 9, 13, 0, 0, 0, 0, 0, 0};

bool partok(int part) { return part >= 1 && part <= FSR_NPART; }

// The value node of component c, 0 when c or its value is not a node of p.
int compval(prg_obj *p, int c)
{
    int v = fsrnodeok(p, c) ? prg_exp(p, c)->w[2] : 0;
    return fsrnodeok(p, v) ? v : 0;
}

// Length of the component chain at first, at most 16 nodes.
int chainlen(prg_obj *p, int first)
{
    int n = 0;
    for (int c = first; n < FSR_NPART && fsrnodeok(p, c); c = prg_exp(p, c)->w[5])
        ++n;
    return n;
}

// Every component of the chain (n long) has a field node as its value.
bool allfields(prg_obj *p, int first, int n)
{
    int c = first;
    for (int i = 0; i < n; ++i, c = prg_exp(p, c)->w[5]) {
        int v = compval(p, c);
        if (!fsrnodeok(p, v) || prg_exp(p, v)->w[0] != N_FIELD)
            return false;
    }
    return true;
}

// Shares a dictionary part?  The definition (n components at first of p)
// matches a dictionary part when its value nodes equal the part's, in the
// same or all in the opposite direction; a shorter definition is a prefix.
// Returns the part (0 none); *rev and *prefix tell how it matched.
int fsrpartfind(const fsr_area *a, prg_obj *p, int first, int n, int *rev, int *prefix)
{
    prg_obj *dp = a->kprog[0];
    if (!dp)
        return 0;
    for (int part = 1; part <= FSR_NPART; ++part) {
        if (a->powner[part] != 0)
            break; // first part of a temporary key
        if (a->pfirst[part] == 0)
            continue; // free
        if (n > a->pcount[part])
            continue;
        int same = 0, opp = 0, c = first, d = a->pfirst[part];
        bool eq = true;
        for (int i = 0; i < n && eq; ++i) {
            int cv = compval(p, c), dv = compval(dp, d);
            eq = cv && dv && std::memcmp(prg_exp(p, cv), prg_exp(dp, dv), sizeof(prg_node)) == 0;
            if (prg_exp(p, c)->w[1] == prg_exp(dp, d)->w[1])
                ++same;
            else
                ++opp;
            c = prg_exp(p, c)->w[5];
            d = prg_exp(dp, d)->w[5];
        }
        if (!eq || (same && opp))
            continue;
        *rev = opp ? 1 : 0;
        *prefix = n < a->pcount[part] ? 1 : 0;
        return part;
    }
    return 0;
}

// A field's stored bytes appended to an image at *pos: kind byte, length
// byte, the bytes.  0 written, 1 when it does not fit, or an error.
int imgfield(uint8_t *img, int *pos, const prg_node *f)
{
    int size = 0;
    fsr_area *t = nullptr;
    const uint8_t *at = fsrfldaddr(f, &size, &t, "fsrkeyimg");
    if (!at)
        return -errlast();
    if (*pos + 2 + size > FSR_IMGMAX)
        return 1;
    img[*pos] = pk_kindbyte(f->w[1]);
    img[*pos + 1] = static_cast<uint8_t>(f->w[4]);
    std::memcpy(img + *pos + 2, at, static_cast<size_t>(size));
    *pos += 2 + size;
    return 0;
}

// A value appended to an image at *pos: 0 written, 1 when it does not fit.
int imgvalue(uint8_t *img, int *pos, val_rec *v)
{
    int w = pk_val(img + *pos, FSR_IMGMAX - *pos, v, 0);
    if (w < 0)
        return w;
    if (w == 0)
        return 1;
    *pos += w;
    return 0;
}

} // namespace

// ---- tables by handle

fsr_tabfn fsr_settab(fsr_tabfn fn) { return std::exchange(tabfn, fn); }

fsr_area *fsrtab(int handle)
{
    int h = handle & 0xFF;
    return (tabfn && h != 0) ? tabfn(h) : nullptr;
}

bool fsrnodeok(const prg_obj *p, int n) { return p && n >= 1 && n <= p->t_exp.count; }

uint8_t *fsrfldaddr(const prg_node *f, int *size, fsr_area **tab, const char *who)
{
    fsr_area *t = fsrtab(f->w[2]);
    // The node comes from the engine: an offset past the record would read
    // or write outside the buffer.
    int sz = typsize(f->w[1], f->w[4]);
    if (!t || !t->rec || sz <= 0 || int64_t(f->w[3]) + sz > t->reclen) {
        seterr(E_BADARG, who);
        return nullptr;
    }
    *size = sz;
    *tab = t;
    return t->rec + f->w[3];
}

// ---- owned objects

prg_obj *fsrobjtake(pool_hdl pool, prg_obj *src)
{
    auto *o = static_cast<prg_obj *>(kvg_malloc(pool, sizeof(prg_obj)));
    if (!o)
        return nullptr;
    std::memcpy(static_cast<void *>(o), src, sizeof *o);
    std::memset(static_cast<void *>(src), 0, sizeof *src);
    src->pool = pool;
    return o;
}

int fsrobjdrop(fsr_area *a, prg_obj *o)
{
    if (!o)
        return 0;
    int r1 = prg_clear(o);
    int r2 = kvg_memfree(a->pool, o);
    return r1 < 0 ? r1 : (r2 < 0 ? r2 : 0);
}

// ---- state words and codes

int fsrgetst(const fsr_area *a, int n) { return (n == 0 || n == 1) ? a->st[n] : 0; }

void fsrsetst(fsr_area *a, int value, int n)
{
    if (n == 0 || n == 1)
        a->st[n] = static_cast<int16_t>(value);
}

int fsrmodeflags(int code) { return modeflags[code & 15]; }

int fsrmoderev(int code)
{
    static constexpr int8_t rev[16] = {1, 0, 3, 2, 4, 5, 8, 9, 6, 7, 10, 11, 12, 13, 14, 15};
    return (code & ~15) | rev[code & 15];
}

int cmpmirror(int op)
{
    switch (op) {
    case EV_GT: return EV_LT;
    case EV_LT: return EV_GT;
    case EV_GE: return EV_LE;
    case EV_LE: return EV_GE;
    default: return op;
    }
}

// ---- keys

int fsrkeydict(fsr_area *a, prg_obj *prog, const uint16_t *first, int n)
{
    if (n < 0 || n > FSR_NPART || a->kparts[0] != 0)
        return seterr(E_BADARG, "fsrkeydict");
    for (int i = 0; i < n; ++i)
        if (!fsrnodeok(prog, first[i]))
            return seterr(E_BADARG, "fsrkeydict");
    prg_obj *o = prog;
    for (int i = 0; i < n; ++i) {
        int part = i + 1;
        a->palias[part] = static_cast<int16_t>(part);
        a->powner[part] = 0;
        a->pfirst[part] = first[i];
        a->pcount[part] = static_cast<int16_t>(chainlen(o, first[i]));
        a->pdesc[part] = 0;
        a->pw4[part] = static_cast<int16_t>(prg_exp(o, first[i])->w[4]);
    }
    a->kowner[0] = 0;
    a->kparts[0] = static_cast<int16_t>(n + 1);
    a->kprog[0] = o;
    return 0;
}

int fsrkeydef(fsr_area *a, prg_obj *prog, const uint16_t *defs, int n, int owner, int16_t *parts)
{
    if (n < 1 || n > FSR_NPART)
        return seterr(E_BADARG, "fsrkeydef");
    for (int i = 0; i < n; ++i)
        if (!fsrnodeok(prog, defs[i]))
            return seterr(E_BADARG, "fsrkeydef");
    int key = 1;
    while (key <= FSR_NKEY && a->kparts[key] != 0)
        ++key;
    if (key > FSR_NKEY)
        return seterr(E_NOMEM, "");

    int taken = 0; // the last part taken by this key
    for (int i = 0; i < n; ++i) {
        const prg_node *d = prg_exp(prog, defs[i]);
        int shared = 0, rev = 0, prefix = 0, count = 0;
        if (d->w[2] == 0) {
            // Explicit reference to an existing part.
            shared = d->w[3];
            if (!partok(shared) || a->pcount[shared] == 0)
                return seterr(E_BADARG, "fsrkeydef");
            rev = d->w[1] ? 1 : 0;
            prefix = d->w[4] ? 1 : 0;
            count = prefix ? d->w[4] : a->pcount[shared];
            if (count > FSR_NPART)
                return seterr(E_BADARG, "fsrkeydef");
        } else {
            count = chainlen(prog, defs[i]);
            if (allfields(prog, defs[i], count))
                shared = fsrpartfind(a, prog, defs[i], count, &rev, &prefix);
            if (shared && !prefix)
                count = a->pcount[shared];
        }
        if (shared && !rev && !prefix) {
            parts[i] = static_cast<int16_t>(shared);
            continue;
        }
        int part = taken + 1;
        while (part <= FSR_NPART && a->pcount[part] != 0)
            ++part;
        if (part > FSR_NPART)
            return seterr(E_NOMEM, "");
        taken = part;
        a->powner[part] = static_cast<int16_t>(key);
        a->pw4[part] = static_cast<int16_t>(d->w[4]);
        a->pcount[part] = static_cast<int16_t>(count);
        if (shared) {
            a->pfirst[part] = 0;
            a->palias[part] = static_cast<int16_t>(shared);
            a->pdesc[part] = static_cast<int16_t>(rev);
        } else {
            a->pfirst[part] = defs[i];
            a->palias[part] = -1;
            a->pdesc[part] = 0;
        }
        parts[i] = static_cast<int16_t>(part);
    }
    a->kowner[key] = static_cast<int16_t>(owner);
    a->kparts[key] = static_cast<int16_t>(n);
    a->kprog[key] = prog;
    return key;
}

int fsrkeydel(fsr_area *a, int key, int16_t *freed)
{
    if (key < 1 || key > FSR_NKEY)
        return seterr(E_BADARG, "fsrkeydel");
    int nf = 0;
    for (int part = 1; part <= FSR_NPART; ++part) {
        if (a->powner[part] != key)
            continue;
        a->powner[part] = 0;
        a->pfirst[part] = 0;
        a->pcount[part] = 0;
        a->pdesc[part] = 0;
        a->pw4[part] = 0;
        a->pflag[part] = 0;
        a->palias[part] = -1;
        if (a->st[0] == part)
            a->st[0] = 0;
        if (freed)
            freed[nf] = static_cast<int16_t>(part);
        ++nf;
    }
    if (freed)
        freed[nf] = 0;
    prg_obj *o = a->kprog[key];
    a->kowner[key] = 0;
    a->kparts[key] = 0;
    a->kprog[key] = nullptr;
    return fsrobjdrop(a, o);
}

int fsrkeyinf(const fsr_area *a, int part, int *final, prg_obj **prog, int *first)
{
    if (!partok(part))
        return seterr(E_BADARG, "fsrkeyinf");
    // Aliases point at other parts; a chain longer than the table is a loop.
    for (int step = 0; step <= FSR_NPART; ++step) {
        int al = a->palias[part];
        if (a->pfirst[part] != 0 || al <= 0 || al == part || !partok(al)) {
            *final = part;
            *prog = a->kprog[a->powner[part] >= 0 && a->powner[part] <= FSR_NKEY ? a->powner[part] : 0];
            *first = a->pfirst[part];
            return 0;
        }
        part = al;
    }
    return seterr(E_BADARG, "fsrkeyinf");
}

int fsrocf(fsr_area *a, int key, const uint8_t *lo, const uint8_t *hi)
{
    if (a->st[1] >= 0)
        return seterr(E_BADARG, "fsrocf");
    std::memcpy(a->lo, lo, FSR_IMGBUF);
    std::memcpy(a->hi, hi, FSR_IMGBUF);
    a->st[1] = static_cast<int16_t>(key);
    return 0;
}

// ---- images

int fsrvallst(uint8_t *img, prg_obj *p, int first)
{
    int pos = 1, count = 0, r = 0;
    img[0] = 0;
    // At most 255 values: the count is a byte (and a chain may loop).
    for (int n = first; n != 0 && count < 255; n = prg_exp(p, n)->w[5]) {
        if (!fsrnodeok(p, n))
            return seterr(E_BADARG, "fsrvallst");
        val_rec v{};
        r = evafsr(&v, p, n);
        if (r >= 0)
            r = imgvalue(img, &pos, &v);
        cst_freetmp(&v);
        if (r < 0)
            return r;
        if (r == 1)
            break;
        img[0] = static_cast<uint8_t>(++count);
    }
    return 0;
}

int fsrkeyimg(uint8_t *img, fsr_area *a, int part, int count)
{
    int final = 0, first = 0, r;
    prg_obj *p = nullptr;
    img[0] = 0;
    if ((r = fsrkeyinf(a, part, &final, &p, &first)) < 0)
        return r;
    if (!p || first == 0)
        return 0;
    int pos = 1, written = 0;
    int want = count < FSR_NPART ? count : FSR_NPART;
    for (int c = first; written < want && c != 0; c = prg_exp(p, c)->w[5]) {
        int vn = compval(p, c);
        if (!vn)
            return seterr(E_BADARG, "fsrkeyimg");
        const prg_node *v = prg_exp(p, vn);
        if (v->w[0] == N_FIELD) {
            r = imgfield(img, &pos, v);
        } else {
            val_rec x{};
            r = evafsr(&x, p, vn);
            if (r >= 0)
                r = imgvalue(img, &pos, &x);
            cst_freetmp(&x);
        }
        if (r < 0)
            return r;
        if (r == 1)
            break; // the image is full: the count tells what it holds
        img[0] = static_cast<uint8_t>(++written);
    }
    return 0;
}

int fsrkeycmp(fsr_area *a, int part, const uint8_t *img, int count)
{
    if (part == 0) {
        // Row order: one integer part, kind byte, parameter byte, 4 bytes.
        if (count <= 0 || img[0] == 0)
            return 0;
        int32_t want = static_cast<int32_t>(be_get32(img + 3));
        return a->recno < want ? -1 : (a->recno > want ? 1 : 0);
    }
    int final = 0, first = 0, r;
    prg_obj *p = nullptr;
    if ((r = fsrkeyinf(a, part, &final, &p, &first)) < 0)
        return r;
    if (!p || first == 0)
        return 0;
    int n = count > 0 ? count : a->pcount[part];
    if (n > img[0])
        n = img[0];
    int pos = 1, c = first;
    for (int i = 0; i < n && c != 0; ++i, c = prg_exp(p, c)->w[5]) {
        int vn = compval(p, c);
        if (!vn)
            return seterr(E_BADARG, "fsrkeycmp");
        // The image comes from the engine: each part must lie inside it.
        if (pos + 2 > FSR_IMGMAX)
            return seterr(E_BADARG, "fsrkeycmp");
        int sz = typsize(pk_kind(img[pos]), img[pos + 1]);
        if (sz <= 0 || pos + 2 + sz > FSR_IMGMAX)
            return seterr(E_BADARG, "fsrkeycmp");
        val_rec mine{}, theirs{};
        int cmp = 0;
        r = evafsr(&mine, p, vn);
        if (r >= 0)
            r = upk_val(&theirs, img + pos, 0);
        if (r >= 0)
            r = valcmp(&mine, &theirs, &cmp);
        cst_freetmp(&mine);
        cst_freetmp(&theirs);
        if (r < 0)
            return r;
        pos += 2 + sz;
        if (cmp != 0) {
            bool dir = prg_exp(p, c)->w[1] != 0;
            return dir != (a->pdesc[part] != 0) ? -cmp : cmp;
        }
    }
    return 0;
}
