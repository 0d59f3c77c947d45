// The mask slot table, the mask system variables and the mask built-ins
// (see msk.h).
#include "engine/ui/msk.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/call.h"
#include "engine/core/dbg.h"
#include "engine/core/prgld.h"
#include "engine/ui/coldisp.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/obj.h"
#include "runtime/err.h"
#include "runtime/str.h"

namespace {

// Keeps the loaded masks in a table indexed by slot number and answers the evaluator's mask
// functions from it. A record is filled by msk_take and emptied by msk_poolfree; in between,
// msk_get accepts a slot in use, while msk_valid also wants its pool live and kept. The built-ins
// first turn their argument into a slot or a field record, then read the record or its bits.
// msk_init must run before programs use the mask system variables, since it registers their
// storage and the access callbacks.
msk_slot S[MSK_SLOTS + 1]; // slot 0 unused
// Highest slot ever taken: the level-close scan on every subprogram return
// stops there, and does nothing while no mask was ever loaded.
int S_top = 0;

// A record in use holds its own index, so a zeroed record reads as free and so does entry 0. The
// range test comes first because it guards the array access.
bool inuse(int s) { return s >= 1 && s <= MSK_SLOTS && S[s].slot == s; }

// The mask system variables.
struct msk_vars {
    int16_t kvlmxl = 9999, kvlgtb, indice, mkstat, nolign, nolign1, kvllig = 32;
    // Each array is one byte longer than the length registered for it (12 or 255), which leaves
    // room for the terminator.
    char zoncou[13], zonsor[13], zonsui[256], currbox[13];
    char kvlkpg[256] = "!calculette", kvlksp[256] = "CALCULETTE";
} V;

// The slot named by a mask built-in's argument: an abbreviation (class
// designation) resolved through the mask class path, or the slot number as
// an integer expression.  0 for a number that names no slot.
int mask_arg(prg_obj *p, prg_node *n, const char *kw)
{
    if (n->w[1] == N_CLASS) {
        int c = idnclsfind(p, n->w[3], CK_M);
        if (c < 0)
            return c;
        // An unkept, cached mask is still found here; the functions that then ask msk_valid give 0
        // or an empty text for it.
        int s = msk_byid(c);
        return s > 0 ? s : seterr(E_NOCLASS, kw);
    }
    if (n->w[1] != N_SUB)
        return seterr(E_BADARG, "maskfn_f");
    int32_t s = 0;
    int r = calcint(p, n->w[3], &s);
    if (r < 0)
        return r;
    // Negative numbers are refused because callers read a negative return as an error. A number
    // above 80 passes and simply proves invalid later.
    if (s < 0)
        return seterr(E_VALUE, kw);
    return s;
}

int int_f(val_rec *res, prg_obj *p, prg_node *n, const char *kw, int what)
{
    int s = mask_arg(p, n, kw);
    if (s < 0)
        return s;
    cst_setint(res, msk_info(s, what));
    return K_INT;
}

int text_f(val_rec *res, prg_obj *p, prg_node *n, const char *kw, bool abv)
{
    int s = mask_arg(p, n, kw);
    if (s < 0)
        return s;
    // An invalid slot yields an empty string, not an error.
    const msk_slot *m = msk_valid(s) ? &S[s] : nullptr;
    int r = cst_settext8(res, m ? (abv ? m->abv : m->name) : "");
    return r < 0 ? r : K_STR;
}

int masknbf_f(val_rec *r, prg_obj *p, prg_node *n) { return int_f(r, p, n, "masknbf", 6); }
int masklev_f(val_rec *r, prg_obj *p, prg_node *n) { return int_f(r, p, n, "masklev", 5); }
int maskcla_f(val_rec *r, prg_obj *p, prg_node *n) { return int_f(r, p, n, "maskcla", 7); }
int masknam_f(val_rec *r, prg_obj *p, prg_node *n) { return text_f(r, p, n, "masknam", false); }
int maskabr_f(val_rec *r, prg_obj *p, prg_node *n) { return text_f(r, p, n, "maskabr", true); }

int masksiz_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int s = mask_arg(p, n, "masksiz");
    if (s < 0)
        return s;
    pool_hdl h = msk_valid(s);
    cst_setint(res, h ? static_cast<int32_t>(kvg_poolsize(h)) : 0);
    return K_INT;
}

int maskrk_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int s = mask_arg(p, n, "maskrk");
    if (s < 0)
        return s;
    int32_t k = 0;
    int r = calcint(p, n->w[4], &k);
    if (r < 0)
        return r;
    // With input orders running from 10 to 50, an argument of 1 gives 10, -1 gives 50 and 0 gives
    // 0.
    cst_setint(res, k >= 1 ? msk_info(s, 2) : k < 0 ? msk_info(s, 1) : 0);
    return K_INT;
}

int walked; // slot of the mask the input machine walks, 0 none

// The name of the mask whose input is being walked: empty outside an input.
int maskcou_f(val_rec *res, prg_obj *, prg_node *)
{
    // The slot is looked up again at each call, so a mask freed during the walk gives an empty
    // name.
    msk_slot *m = walked ? msk_get(walked) : nullptr;
    int r = cst_settext8(res, m ? m->name : "");
    return r < 0 ? r : K_STR;
}

// varinit and varmode: a plain or indexed variable of a mask's class; its
// record in the mask and the element (the index value, else 0).
int field_arg(prg_obj *p, prg_node *n, msk_var **mv, int *elem)
{
    int a = n->w[3];
    if (a < 1 || a > p->t_exp.count)
        return seterr(E_VALUE, "dim");
    prg_node *arg = prg_exp(p, a);
    if (arg->w[0] != N_VAR)
        return seterr(E_VALUE, "dim");
    int sel, ref;
    int16_t idx[VAR_MAXDIM];
    int cnt = varidx(p, arg, &sel, &ref, idx);
    if (cnt < 0)
        return cnt;
    var_desc *d = nullptr;
    int r = varfind(p, sel, ref, &d, 0);
    if (r < 0)
        return r;
    if (msk_byid(d->cls) <= 0)
        return seterr(E_VALUE, "varinit");
    *mv = msk_varof(d);
    if (!*mv)
        return seterr(E_NOVAR, d->name);
    // Only the first index counts, rebased to the lower bound: with lower bound 1, index 3 is
    // element 2. The check against the size keeps later bit accesses inside the variable.
    int e = cnt > 0 ? idx[0] - d->lower : 0;
    if (e < 0 || e >= d->size)
        return seterr(E_INDEX, d->name);
    *elem = e;
    return 0;
}

int varinit_f(val_rec *res, prg_obj *p, prg_node *n)
{
    msk_var *v;
    int e;
    int r = field_arg(p, n, &v, &e);
    if (r < 0)
        return r;
    // Bit set 1 marks empty elements, so the result is inverted: 1 means the element has a value.
    cst_setint(res, msk_bit(v->slot, 1, v, e) ? 0 : 1);
    return K_INT;
}

// Whether the format of the field (or column item) of v forbids input.
bool fmt_forbids(const msk_var *v, int e)
{
    msk_slot *m = msk_get(v->slot);
    if (!m || !v->var)
        return false;
    char fmt[256];
    // For a list item the element is ignored, as one format serves all lines of the column; the
    // first record matching the variable decides.
    for (int i = 0; i < m->nitem; i++)
        if (m->items[i].var == v)
            return item_format(v->slot, i, fmt, sizeof fmt) && fmt_noinput(fmt, v->var->kind);
    for (int f = 0; f < m->nfld; f++)
        if (m->flds[f].var == v && m->flds[f].elem == e) {
            fld_format(v->slot, &m->flds[f], fmt, sizeof fmt);
            // An empty format forbids nothing.
            return fmt[0] && fmt_noinput(fmt, v->var->kind);
        }
    return false;
}

// 0 takes input, 1 greyed or a format that forbids input, 2 disabled.
int varmode_f(val_rec *res, prg_obj *p, prg_node *n)
{
    msk_var *v;
    int e;
    int r = field_arg(p, n, &v, &e);
    if (r < 0)
        return r;
    int mode = 0;
    // Disabled is tested first, so an element both disabled and greyed reports 2.
    if (!msk_bit(v->slot, 2, v, e))
        mode = 2;
    else if (!msk_bit(v->slot, 0, v, e) || fmt_forbids(v, e))
        mode = 1;
    cst_setint(res, mode);
    return K_INT;
}

void trim(char *t)
{
    for (size_t n = std::strlen(t); n > 0 && t[n - 1] == ' '; n--)
        t[n - 1] = 0;
}

int sysreg(int number, void *storage, int kind, int len, var_access access)
{
    return sysvreg(number, storage, kind, len, 1, access);
}

int ev_calc(act_table *, int, int) { return calc_run(); }
int ev_debug(act_table *, int, int) { return dbg_key(); }

} // namespace

msk_slot *msk_get(int s) { return inuse(s) ? &S[s] : nullptr; }
msk_slot *msk_rec(int s) { return s >= 1 && s <= MSK_SLOTS ? &S[s] : nullptr; }

int msk_find(const char *text, int how)
{
    // The lowest matching slot wins. Cached masks are passed over, because msk_valid wants a kept
    // pool.
    for (int s = 1; s <= MSK_SLOTS; s++)
        if (msk_valid(s) && std::strcmp(how == 1 ? S[s].abv : S[s].name, text) == 0)
            return s;
    return 0;
}

pool_hdl msk_valid(int s)
{
    if (!inuse(s) || !kvg_live(S[s].pool) || !kvg_iskept(S[s].pool))
        return 0;
    return S[s].pool;
}

int msk_byid(int cls)
{
    for (int s = 1; s <= MSK_SLOTS; s++)
        if (inuse(s) && S[s].pool && S[s].cls == cls)
            return s;
    return 0;
}

int pg_lck(int s, int level)
{
    if (s < 1 || s > MSK_SLOTS)
        return seterr(E_BADARG, "pg_lck");
    if (!inuse(s))
        return seterr(E_NOTLOADED, "pg_lck");
    // Level 0 means unlocked. A slot locked at level 2 stays at 2 when level 5 asks for it, and
    // the call still succeeds.
    if (S[s].level == 0)
        S[s].level = static_cast<int16_t>(level);
    return 0;
}

int msk_release(int s, int freeflag, int level)
{
    if (s > MSK_SLOTS)
        return 0;
    // One slot or the whole used range goes through the same loop; a single free slot is skipped
    // by the inuse test.
    for (int k = s ? s : 1; k <= (s ? s : S_top); k++) {
        if (!inuse(k) || (level != 0 && S[k].level != level))
            continue;
        if (freeflag) {
            // An error here is cleared so that the remaining slots are still released.
            if (kvg_free(S[k].pool) < 0)
                clrerr();
            // Freeing normally empties the slot through the pool's callback. If the slot is still
            // in use, the callback has not run for it and is called by hand.
            if (inuse(k)) // a pool already gone
                msk_poolfree(S[k].pool);
        } else {
            if (kvg_live(S[k].pool) && kvg_unkeep(S[k].pool) < 0)
                clrerr();
            // Without this reset a cached mask would match a later release of the same level, and
            // pg_lck could not give it a new one.
            S[k].level = 0;
        }
    }
    return 0;
}

int msk_take(int s, const msk_slot &q)
{
    if (s < 1 || s > MSK_SLOTS)
        return seterr(E_BADARG, q.name);
    // The whole record is overwritten and nothing of a previous mask is released, so the slot must
    // have been emptied before.
    S[s] = q;
    S[s].slot = static_cast<uint8_t>(s);
    // This mark only rises; freeing a slot does not lower it, so the scan in msk_release may pass
    // over free slots.
    S_top = std::max(S_top, s);
    return 0;
}

int msk_poolfree(pool_hdl pool)
{
    for (int s = 1; s <= MSK_SLOTS; s++) {
        if (!inuse(s) || S[s].pool != pool)
            continue;
        // The class lives in the pool being freed: only its slot goes.
        int cls = S[s].cls, w = S[s].window;
        // The class and window are copied out first because this wipes them. Emptying the slot
        // before the calls below means that code reached from them already sees it as free.
        S[s] = msk_slot{};
        if (cls && clsslotfree(cls) < 0)
            clrerr();
        if (w)
            win_close(w, 0);
    }
    return 0;
}

void msk_detach(int s)
{
    // With the window at 0, a later msk_poolfree does not try to close it again.
    if (inuse(s))
        S[s].window = 0;
}

fld_ref msk_screenref(int s)
{
    // A slot not in use gives an all-zero reference.
    fld_ref r{};
    if (inuse(s))
        std::memcpy(r.key, S[s].objname, sizeof r.key);
    return r;
}

int32_t msk_info(int s, int what)
{
    if (!msk_valid(s))
        return 0;
    const msk_slot &m = S[s];
    switch (what) {
    case 1: return m.order_last;
    case 2: return m.order_first;
    // The slot number sits above the low 16 bits: slot 3 gives 196608 + 6656 = 203264.
    case 3: return static_cast<int32_t>(s * 65536 + 0x1A00);
    case 5: return m.level;
    case 6: return m.nfld;
    case 7: return m.cls;
    case 12: return m.window;
    case 13: return m.bitsize;
    default: return 0;
    }
}

// The previous slot is returned so that a nested walk can put it back when it ends.
int msk_setwalked(int s) { return std::exchange(walked, s); }

int msk_init()
{
    struct def {
        int number;
        void *storage;
        int kind;
        int len;
        var_access access;
    } defs[] = {
        {SV_KVLMXL, &V.kvlmxl, K_SHORT, 2, io16},   {SV_KVLGTB, &V.kvlgtb, K_SHORT, 2, io16ro},
        {SV_INDICE, &V.indice, K_SHORT, 2, io16},   {SV_MKSTAT, &V.mkstat, K_SHORT, 2, io16},
        {SV_NOLIGN, &V.nolign, K_SHORT, 2, io16},   {SV_NOLIGN1, &V.nolign1, K_SHORT, 2, io16},
        {SV_ZONCOU, V.zoncou, K_STR8, 12, nullptr}, {SV_ZONSOR, V.zonsor, K_STR8, 12, nullptr},
        {SV_ZONSUI, V.zonsui, K_STR8, 255, nullptr}, {SV_CURRBOX, V.currbox, K_STR8, 12, nullptr},
        {SV_KVLLIG, &V.kvllig, K_SHORT, 2, io16},
    };
    // The first failure ends the setup, before the event handlers and access callbacks are
    // installed.
    for (const def &d : defs) {
        int r = sysreg(d.number, d.storage, d.kind, d.len, d.access);
        if (r < 0)
            return r;
    }
    evt_setdefault(16, ev_debug);
    evt_setdefault(17, ev_calc);
    // The language tells mask fields and list columns by their access.
    cst_setmask(msk_fldaccess());
    cst_setlistcol(msk_colaccess());
    return 0;
}

int calc_init()
{
    int r = sysreg(SV_KVLKPG, V.kvlkpg, K_STR8, 255, nullptr);
    return r < 0 ? r : sysreg(SV_KVLKSP, V.kvlksp, K_STR8, 255, nullptr);
}

int calc_run()
{
    char prog[256], sub[256];
    // Trimming works on copies, so the system variables themselves keep their trailing blanks.
    strncpyz(prog, V.kvlkpg, sizeof prog);
    strncpyz(sub, V.kvlksp, sizeof sub);
    trim(prog);
    trim(sub);
    prg_obj *p = nullptr;
    int r = loader(prog, &p);
    if (r < 0)
        return r;
    // The result is held while the program is released, so the release happens whether or not the
    // call failed.
    r = call_level(p, sub, nullptr, 7, 0);
    prg_release(p);
    // A positive result is reduced to 0; only errors reach the caller.
    return r < 0 ? r : 0;
}

int dbg_key()
{
    err_scope s;
    if (dbg_switch(1) < 0) {
        s.forget(); // no debugger: nothing happens
        return 0;
    }
    V.mkstat = 1;
    return 0;
}

void msk_evalreg(eval_tab *t)
{
    evalreg(t, F_MASKCOU, maskcou_f);
    evalreg(t, F_MASKNBF, masknbf_f);
    evalreg(t, F_MASKLEV, masklev_f);
    evalreg(t, F_MASKNAM, masknam_f);
    evalreg(t, F_MASKABR, maskabr_f);
    evalreg(t, F_MASKCLA, maskcla_f);
    evalreg(t, F_MASKRK, maskrk_f);
    evalreg(t, F_MASKSIZ, masksiz_f);
    evalreg(t, F_VARINIT, varinit_f);
    evalreg(t, F_VARMODE, varmode_f);
}

// The handle of a mask class is its class number, as the search lists hold
// it: the class of a valid mask.
int msk_clslookup(const char *abv)
{
    // A search without a match returns 0, which is passed on as no class.
    int s = msk_find(abv, 1);
    return s > 0 ? S[s].cls : s;
}

int msk_clsof(int handle)
{
    int s = msk_byid(handle);
    // msk_byid accepts a cached mask, so the second test is what limits the answer to kept ones.
    return s > 0 && msk_valid(s) ? handle : 0;
}
