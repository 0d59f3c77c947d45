// Lock, Unlock, Blk and Setlob (see sesins.h).
#include "engine/core/sesins.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/core/engsvc.h"
#include "engine/core/instab.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

ses_svc svc;
int pause_s = 1;

const char *kwof(prg_node *in) { return kwname(KW_INSTR, in->w[0]); }
bool node_ok(prg_obj *p, int e) { return e >= 1 && e <= p->t_exp.count; }

// ---- locks

// The text of a string expression (kind 381), UTF-8.
int str_of(prg_obj *p, int node, char *out, int size, const char *who)
{
    out[0] = 0;
    if (!node)
        return 0;
    val_rec v{};
    int r = calcchk(&v, p, node);
    if (r >= 0 && v.kind != K_STR)
        r = seterr(E_KIND, who);
    if (r >= 0)
        wstoutf8(out, wvarstr_text(v.text) ? wvarstr_text(v.text) : u"", size, nullptr);
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

int abbrev_of(prg_obj *p, prg_node *item, char *out, int size)
{
    char name[256];
    int r = idnkind(p, item->w[3], name);
    if (r < 0)
        return r;
    std::snprintf(out, static_cast<size_t>(size), "%s", name);
    return 0;
}

bool symbolic(int kind) { return kind == N_LDSTR || kind == N_SUB || kind == N_IDENT; }

int intrans() { return engsvc_data().db_intrans() > 0 ? 1 : 0; }

// Releases every item of the chain.
int release_all(prg_obj *p, int first, bool strict)
{
    int steps = 0, r = 0;
    for (int e = first; e != 0 && r >= 0; e = prg_exp(p, e)->w[5]) {
        if (!node_ok(p, e) || ++steps > p->t_exp.count)
            return seterr(E_BADARG, "unlock_i");
        prg_node *it = prg_exp(p, e);
        char name[1024], folder[1024];
        if (symbolic(it->w[0])) {
            if ((r = str_of(p, e, name, sizeof name, "unlock_i")) < 0)
                break;
            if ((r = str_of(p, it->w[4], folder, sizeof folder, "unlock_i")) < 0)
                break;
            if (!svc.kv_unlck)
                return seterr(E_NOTSUP, "kv_unlck");
            r = svc.kv_unlck(name, intrans(), folder);
        } else if (it->w[0] == N_CLASS) {
            if ((r = abbrev_of(p, it, name, sizeof name)) < 0)
                break;
            if (!svc.tab_lock)
                return seterr(E_NOTSUP, "tab_lock");
            // A table is unlocked inside a transaction, begun for it when
            // none is open.
            bool own = !intrans();
            if (own && svc.tr_begin && (r = svc.tr_begin()) < 0)
                break;
            r = svc.tab_lock(name, 0);
            if (own) {
                int c = engsvc_data().tr_commit(1);
                if (r >= 0 && c < 0)
                    r = c;
            }
        } else if (strict) {
            return seterr(E_BADARG, "unlock_i");
        }
    }
    return r < 0 ? r : 0;
}

// One walk: 0 all taken, > 0 an item is busy, < 0 an error.
int lock_walk(prg_obj *p, int first)
{
    int steps = 0;
    for (int e = first; e != 0; e = prg_exp(p, e)->w[5]) {
        if (!node_ok(p, e) || ++steps > p->t_exp.count)
            return seterr(E_BADARG, "lock_i");
        prg_node *it = prg_exp(p, e);
        char name[1024], folder[1024];
        int r;
        if (symbolic(it->w[0])) {
            if ((r = str_of(p, e, name, sizeof name, "lock_i")) < 0)
                return r;
            if ((r = str_of(p, it->w[4], folder, sizeof folder, "lock_i")) < 0)
                return r;
            if (!svc.kv_lck)
                return seterr(E_NOTSUP, "kv_lck");
            r = svc.kv_lck(name, intrans(), folder);
        } else if (it->w[0] == N_CLASS) {
            if ((r = abbrev_of(p, it, name, sizeof name)) < 0)
                return r;
            if (!svc.tab_lock)
                return seterr(E_NOTSUP, "tab_lock");
            r = svc.tab_lock(name, 1);
        } else {
            return seterr(E_SYNTAX, "lock_i");
        }
        if (r != 0)
            return r;
    }
    return 0;
}

int lock_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int32_t wait = 0;
    int r;
    if (in->w[4] && (r = calcint(p, in->w[4], &wait)) < 0)
        return r;
    for (;;) {
        r = lock_walk(p, in->w[3]);
        if (r <= 0)
            break;
        if (wait <= 0) {
            // Nothing this instruction named stays locked.
            int u = release_all(p, in->w[3], false);
            if (u < 0)
                return u;
            break;
        }
        --wait;
        sleep(static_cast<unsigned>(pause_s));
    }
    if (r < 0)
        return r;
    if ((r = fstat_set(r > 255 ? 255 : r)) < 0)
        return r;
    return in->w[2];
}

int unlock_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    int r = release_all(p, in->w[3], true);
    return r < 0 ? r : in->w[2];
}

// ---- Blk

constexpr int BLK_MAX = 240;

int ref_var(prg_obj *p, int node, var_desc **d, const char *who)
{
    if (!node_ok(p, node))
        return seterr(E_SYNTAX, who);
    prg_node *e = prg_exp(p, node);
    if (e->w[0] != N_VAR && e->w[0] != N_SYSVAR)
        return seterr(E_SYNTAX, who);
    int sel, ref;
    int16_t idx[VAR_MAXDIM];
    int ni = varidx(p, e, &sel, &ref, idx);
    if (ni < 0)
        return ni;
    return varfind(p, sel, ref, d, 0);
}

int blk_i(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    var_desc *cnt, *arr;
    int r;
    if (!in->w[3] || !in->w[4])
        return seterr(E_SYNTAX, kw);
    if ((r = ref_var(p, in->w[3], &cnt, kw)) < 0 || (r = ref_var(p, in->w[4], &arr, kw)) < 0)
        return r;
    int dim = arr->size < BLK_MAX ? arr->size : BLK_MAX;
    int groups = dim / 4;
    val_rec v{};
    if ((r = varget(cnt, nullptr, 0, &v)) < 0 || (r = cvlng(&v)) < 0)
        return r;
    int count = v.integer < 0 ? 0 : v.integer > groups ? groups : v.integer;
    int32_t out[BLK_MAX], back[BLK_MAX];
    for (int i = 0; i < 4 * count && r >= 0; ++i) {
        int16_t at = static_cast<int16_t>(arr->lower + i);
        val_rec e{};
        r = varget(arr, &at, 1, &e);
        if (r >= 0)
            r = cvlng(&e);
        out[i] = e.integer;
    }
    if (r < 0)
        return r;
    if (!svc.cli_blk)
        return seterr(E_NOTSUP, kw);
    int got = svc.cli_blk(out, 4 * count, back, 4 * groups);
    if (got < 0)
        return got;
    int gc = got / 4 > groups ? groups : got / 4;
    v.kind = K_INT;
    v.integer = gc;
    if ((r = varput(cnt, nullptr, 0, &v)) < 0)
        return r;
    for (int i = 0; i < 4 * gc; ++i) {
        int16_t at = static_cast<int16_t>(arr->lower + i);
        val_rec e{};
        e.kind = K_INT;
        e.integer = back[i];
        if ((r = varput(arr, &at, 1, &e)) < 0)
            return r;
    }
    return in->w[2];
}

// ---- Setlob

int setlb(prg_obj *p, int n)
{
    prg_node *in = prg_ins(p, n);
    const char *kw = kwof(in);
    var_desc *dst;
    int r = ref_var(p, in->w[3], &dst, kw);
    if (r < 0)
        return r;
    int src = node_ok(p, in->w[4]) ? prg_exp(p, in->w[4])->w[3] : 0;
    if (!node_ok(p, src))
        return seterr(E_SYNTAX, kw);
    if (dst->kind == K_STR && dst->ndim == 1 && dst->size <= 1) {
        // A long text from the source: an array of texts is joined.
        val_rec v{};
        var_desc *sd = nullptr;
        int first = 0, last = 0;
        r = varargref(p, prg_exp(p, src), &sd, &first, &last, &v);
        if (r > 0) {
            pool_hdl pool = kvg_newpool(nullptr, nullptr);
            if (!pool)
                return -errlast();
            char16_t *joined = nullptr;
            r = varjoin(sd, first, last, &joined, pool);
            if (r >= 0)
                r = cst_settext16(&v, joined ? joined : u"");
            kvg_free(pool);
        } else if (r < 0 && errlast() == E_KIND) {
            cst_freetmp(&v);
            return seterr(E_KIND, "setlb");
        }
        if (r >= 0)
            r = varput(dst, nullptr, 0, &v);
        cst_freetmp(&v);
        return r < 0 ? r : in->w[2];
    }
    if (dst->kind != K_WSTR || dst->ndim != 1)
        return seterr(E_VALUE, kw);
    // The source text is cut into pieces of the element length.
    var_desc *sd;
    if ((r = ref_var(p, src, &sd, kw)) < 0)
        return r;
    if (sd->kind != K_STR)
        return seterr(E_KIND, kw);
    val_rec v{};
    if ((r = varget(sd, nullptr, 0, &v)) < 0)
        return r;
    const char16_t *t = wvarstr_text(v.text) ? wvarstr_text(v.text) : u"";
    int len = wslen(t), piece = dst->len > 0 ? dst->len : 1, used = 0;
    for (int at = 0; at < len && used < dst->size && r >= 0; at += piece, ++used) {
        char16_t part[256];
        int k = len - at < piece ? len - at : piece;
        std::memcpy(part, t + at, static_cast<size_t>(k) * sizeof(char16_t));
        part[k] = 0;
        val_rec e{};
        r = cst_settext16(&e, part);
        int16_t idx = static_cast<int16_t>(dst->lower + used);
        if (r >= 0)
            r = varput(dst, &idx, 1, &e);
        cst_freetmp(&e);
    }
    cst_freetmp(&v);
    if (r < 0)
        return r;
    if (svc.msk_lobref && (r = svc.msk_lobref(dst, used)) < 0)
        return r;
    return in->w[2];
}

} // namespace

ses_svc ses_setsvc(const ses_svc &s)
{
    ses_svc old = svc;
    svc = s;
    return old;
}

int fstat_set(int x)
{
    val_rec v{};
    v.kind = K_INT;
    v.integer = x;
    int r = varputn(sysv_class(), kwcode(KW_SYSV, SV_FSTAT), 0, &v);
    return r < 0 ? r : 0;
}

void lock_setpause(int seconds) { pause_s = seconds < 0 ? 0 : seconds; }

void ses_register()
{
    ins_reg(I_LOCK, lock_i);
    ins_reg(I_UNLOCK, unlock_i);
    ins_reg(I_BLK, blk_i);
    ins_reg(I_SETLOB, setlb);
}
