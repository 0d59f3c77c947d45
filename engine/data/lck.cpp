// Symbolic locks in the lock table.
#include "engine/data/lck.h"
#include "engine/data/tabins.h"

#include <cstdio>
#include <cstring>

#include "comm/usr.h"
#include "engine/core/sesins.h"
#include "engine/data/dbreq.h"
#include "engine/data/otab.h"
#include "engine/data/systab.h"
#include "engine/data/tabins.h"
#include "engine/data/trans.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "runtime/date.h"
#include "runtime/err.h"
#include "runtime/path.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// Takes, releases and sweeps symbolic locks, where inserting a row under a unique key is what
// takes the lock. open_locks fills an lck_op that the other helpers share. fill and fill_owner
// build a row in the table's record buffer, and read_row overwrites that same buffer with the row
// it finds, so their order matters. take inserts the row and sorts out duplicates; kv_lck and
// del_row begin a transaction only when none is open, and end_own finishes it. lck_release walks
// key 2 instead of looking up one symbol.
constexpr int E_LOCKWR = 45; // a lock row could not be written or read
constexpr int LCK_NFLD = 6;
// Same order as FLD_NAME: open_locks stores the field found for name i in f[i], so an entry moved
// in one list must move in the other.
enum { F_SYM, F_IND, F_PID, F_FLG, F_DAT, F_TIM };
constexpr const char *FLD_NAME[LCK_NFLD] = {"LCKSYM", "LCKIND", "LCKPID", "LCKFLG", "LCKDAT", "LCKTIM"};

// One operation on a lock table.
struct lck_op {
    int table = 0;      // 0: no lock table configured
    int reg = 0;        // session registry of the owners
    bool other = false; // another folder: reg is ours to close
    int32_t self = 0;   // this session's id in reg
    tab_desc *d = nullptr;
    const fld_desc *f[LCK_NFLD] = {};
};

int put_int(lck_op &o, int f, int32_t n)
{
    val_rec v{};
    v.kind = K_INT;
    v.integer = n;
    return st_val(o.d->rec + o.f[f]->offset, o.f[f]->kind, o.f[f]->elen, &v, 0);
}

int get_int(const lck_op &o, int f, int32_t *n)
{
    val_rec v{};
    int r = ld_val(&v, o.d->rec + o.f[f]->offset, o.f[f]->kind, o.f[f]->elen, 0);
    if (r >= 0)
        r = exintg(&v, n);
    cst_freetmp(&v);
    return r;
}

int put_text(lck_op &o, int f, const char *text)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int n = int(std::strlen(text));
    wvar_str *w = wvarstr_new(pool, n);
    if (!w) {
        return -errlast();
    }
    int r = wvarstr_ext(w, n);
    if (r >= 0) {
        char16_t *t = wvarstr_text(w);
        // The cast through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, where a
        // signed char would give 0xFFE9.
        for (int i = 0; i < n; i++)
            t[i] = char16_t(static_cast<unsigned char>(text[i]));
        t[n] = 0;
        r = wvarstr_relen(w);
    }
    val_rec v{};
    v.kind = K_STR;
    v.text = w;
    if (r >= 0)
        r = st_val(o.d->rec + o.f[f]->offset, o.f[f]->kind, o.f[f]->elen, &v, 0);
    kvg_free(pool);
    return r;
}

// Opens the lock table of folder and the registry of its owners.  0 with
// o.table 0 when no lock table is configured.
int open_locks(lck_op &o, const char *folder, const char *op)
{
    char tlk[256];
    systab_name(SV_KVLTLK, tlk);
    if (!tlk[0])
        return 0;
    char name[512];
    const char *abbr = "lck_";
    // Naming the application's own folder counts the same as giving none; only a different name
    // leads to the registry file and the alk_ table.
    o.other = folder && folder[0] && std::strcmp(folder, folder_tab[0].name) != 0;
    if (o.other) {
        char phys[256], file[300];
        if (path_resolve(folder, phys) < 0)
            return -errlast();
        std::snprintf(file, sizeof file, "%s/.users", phys);
        path_desc pd;
        if (!path_parse(&pd, file))
            return -errlast();
        int r = iniusr_lock(&pd);
        if (r < 0)
            return r;
        o.reg = r;
        std::snprintf(name, sizeof name, "%s.%s", folder, tlk);
        abbr = "alk_";
    } else {
        o.reg = 2;
        std::snprintf(name, sizeof name, "%s", tlk);
    }
    int r = usrgetid(o.reg);
    if (r < 0)
        return r;
    o.self = r;
    int t = tab_openone(name, abbr, -1);
    if (t < 0)
        return t;
    if ((r = tab_get(t, &o.d)) < 0)
        return r;
    // Together with the lookups below this enforces exactly six fields: more are refused here, and
    // a missing one fails its search by name.
    if (o.d->nfld > LCK_NFLD)
        return seterr(E_BADARG, op);
    for (int i = 0; i < LCK_NFLD; i++) {
        int k = fld_byname(o.d, FLD_NAME[i]);
        if (k <= 0 || k > o.d->nfld)
            return seterr(E_NOVAR, FLD_NAME[i]);
        o.f[i] = &o.d->fld[k - 1];
    }
    // Set last, so a nonzero table means that the record, the fields and the owner id are ready.
    // An error on the way can leave o.reg already open, which is why kv_lck and kv_unlck call
    // close_other after a failure too.
    o.table = t;
    return 0;
}

void close_other(lck_op &o)
{
    if (o.other && o.reg > 0) {
        usrclose(o.reg);
        o.reg = 0;
    }
}

// Clears the whole record before setting the key fields, so fill_owner has to run after it, not
// before.
int fill(lck_op &o, const char *symbol, int32_t index)
{
    tab_razrec(o.table);
    int r = put_text(o, F_SYM, symbol);
    if (r >= 0)
        r = put_int(o, F_IND, index);
    return r < 0 ? r : 0;
}

int fill_owner(lck_op &o, int trans)
{
    val_rec v{};
    v.kind = K_DATE;
    v.date = dt_today();
    int r = put_int(o, F_PID, o.self);
    if (r >= 0)
        r = put_int(o, F_FLG, trans ? 1 : 0);
    if (r >= 0)
        r = st_val(o.d->rec + o.f[F_DAT]->offset, o.f[F_DAT]->kind, o.f[F_DAT]->elen, &v, 0);
    if (r >= 0)
        r = put_int(o, F_TIM, tm_secs()); // the fixed clock's too
    return r < 0 ? r : 0;
}

// Reads the row (symbol, index) by key 1: 0 found, 1 none, or an error.
int read_row(lck_op &o, const char *symbol, int32_t index)
{
    int r = fill(o, symbol, index);
    uint8_t key[TAB_KEYMAX];
    if (r >= 0)
        r = db_keyrec(o.table, 1, 0, key);
    if (r >= 0)
        r = rd_reco1(o.table, 1, 0, 0, 5, key, 0, 0);
    if (r < 0)
        return r;
    // A status other than RS_FOUND counts as no row. On 0 the row is in the record buffer, where
    // get_int reads it, and is the current row for del_current.
    return r == RS_FOUND ? 0 : 1;
}

// The owner of the current row is gone: its id is not this session's and
// its registry slot no longer holds it.
int owner_alive(const lck_op &o, int32_t pid)
{
    int r = usrbusy(o.reg, pid);
    if (r < 0) {
        // A failed lookup counts as an absent owner, so the callers treat the row as stale; the
        // error is cleared because they go on working.
        clrerr();
        return 0;
    }
    return r;
}

// Ends the operation's own transaction (begun when own): commit on ok.
int end_own(bool own, int result)
{
    // Inside a caller's transaction the result passes through, and the caller's commit or rollback
    // decides what becomes of the rows.
    if (!own)
        return result;
    if (result == 0) {
        int r = db_commit();
        return r < 0 ? r : result;
    }
    // The rollback's status is dropped so that the caller still gets the reason for it: a result
    // of 1 stays 1.
    int r = db_rollback();
    (void)r;
    return result;
}

// Deletes the current row inside the open transaction or one of its own.
int del_row(lck_op &o)
{
    bool own = !db_intrans();
    int r = own ? db_begin() : 0;
    if (r < 0)
        return r;
    r = del_current(o.table);
    // A positive delete status becomes an error, so that kv_unlck cannot mistake it for the 1 of a
    // lock held elsewhere.
    if (r > 0)
        r = seterr(E_LOCKWR, "lock");
    return end_own(own, r < 0 ? r : 0);
}

// Writes first and looks afterwards, so the unique key settles a race between two sessions. With a
// row left by a dead session: the write gives RS_DUP, the row is read and deleted, and the second
// pass writes its own row and returns 0.
int take(lck_op &o, const char *symbol, int32_t index, int trans)
{
    for (int tries = 0;; tries++) {
        // Built again on each pass, since read_row has replaced the record with the holder's row.
        int r = fill(o, symbol, index);
        if (r >= 0)
            r = fill_owner(o, trans);
        if (r < 0)
            return r;
        r = db_write(o.table);
        if (r <= 0)
            return r;
        if (r != RS_DUP)
            return seterr(E_LOCKWR, "lock");
        r = read_row(o, symbol, index);
        if (r != 0) { // the holder's row cannot be read
            clrerr();
            return 1;
        }
        int32_t pid = 0;
        if (get_int(o, F_PID, &pid) < 0) {
            clrerr();
            return 1;
        }
        // The row stays as first written: a lock taken with trans 0 keeps flag 0 when it is asked
        // for again with trans 1.
        if (pid == o.self)
            return 0;
        if (owner_alive(o, pid))
            return 1;
        // A stale row: removed, and written again once.
        if ((r = del_current(o.table)) < 0)
            return r;
        // A second duplicate ends the loop as "held", so two sessions replacing each other's rows
        // cannot keep it running.
        if (tries > 0)
            return 1;
    }
}

} // namespace

int kv_lck(const char *symbol, int32_t index, int trans, const char *folder)
{
    lck_op o;
    int r = open_locks(o, folder, "kv_lck");
    if (r < 0 || !o.table) {
        if (r < 0)
            close_other(o);
        return r;
    }
    bool own = !db_intrans();
    if (own && (r = db_begin()) < 0) {
        close_other(o);
        return r;
    }
    r = end_own(own, take(o, symbol, index, trans));
    // Only an error closes the other folder's registry here. After a 0 the session must stay,
    // because the new row carries its id and owner_alive would report the owner gone once the slot
    // is given up.
    if (r < 0)
        close_other(o);
    return r;
}

int kv_unlck(const char *symbol, int32_t index, int keep, const char *folder)
{
    lck_op o;
    int r = open_locks(o, folder, "kv_unlck");
    if (r >= 0 && o.table) {
        r = read_row(o, symbol, index);
        int32_t pid = 0, flg = 0;
        if (r == 1) {
            r = 2;
        } else if (r == 0 && (r = get_int(o, F_PID, &pid)) >= 0 && (r = get_int(o, F_FLG, &flg)) >= 0) {
            // keep spares only rows with a nonzero flag: keep 1 with flag 1 returns 0 and leaves
            // the row, keep 1 with flag 0 deletes it.
            if (pid == o.self)
                r = keep && flg ? 0 : del_row(o);
            else if (owner_alive(o, pid))
                r = 1;
            else if ((r = del_row(o)) == 0)
                r = 2;
        }
    }
    close_other(o);
    return r;
}

int lck_release()
{
    lck_op o;
    int r = open_locks(o, nullptr, "lck_release");
    if (r < 0 || !o.table)
        return r;
    tab_razrec(o.table);
    uint8_t key[TAB_KEYMAX];
    // The key is built from the record buffer, so both fields must be set before db_keyrec. The
    // same key then serves as lower and upper bound of the range.
    if ((r = put_int(o, F_PID, o.self)) < 0 || (r = put_int(o, F_FLG, 1)) < 0 ||
        (r = db_keyrec(o.table, 2, 0, key)) < 0)
        return r;
    int n = 0;
    r = rd_range(o.table, 2, 0, 0, key, key, 0, 0, 0);
    while (r >= 0 && r <= RS_NOTEQ) {
        int32_t pid = 0, flg = 0;
        if ((r = get_int(o, F_PID, &pid)) < 0 || (r = get_int(o, F_FLG, &flg)) < 0)
            return r;
        // Owner and flag are compared again on the row itself before anything is deleted. The
        // delete runs directly, without beginning a transaction as del_row would.
        if (pid == o.self && flg != 0) {
            if ((r = del_current(o.table)) < 0)
                return r;
            n++;
        }
        r = rd_reco1(o.table, 2, 0, 0, 2, nullptr, RD_RANGE, 0);
    }
    // After an error the count is not reported, even if some rows have already been deleted.
    return r < 0 ? r : n;
}

// The Lock and Unlock instructions name a symbol without an index.
int lck_symlock(const char *name, int intrans, const char *folder) { return kv_lck(name, 0, intrans, folder); }
int lck_symunlock(const char *name, int keep, const char *folder) { return kv_unlck(name, 0, keep, folder); }

int lck_tablock(const char *abbrev, int lock)
{
    char abbr[5];
    // Cuts the abbreviation to four characters, the room abbr has before its zero byte; a longer
    // argument is looked up by its first four.
    std::snprintf(abbr, sizeof abbr, "%.4s", abbrev);
    int t = tab_byabv(abbr);
    if (t <= 0)
        return seterr(E_NOCLASS, abbr);
    return lock ? db_locktab(t) : db_unlocktab(t);
}
