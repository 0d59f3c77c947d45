// Database transactions.
#include "engine/data/trans.h"

#include <csignal>

#include "engine/core/call.h"
#include "engine/core/engsvc.h"
#include "engine/core/instab.h"
#include "engine/data/dbproto.h"
#include "engine/data/dbsrv.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/mes.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

constexpr int E_NOTRANS = 48;                            // commit or rollback without a transaction
constexpr int E_INTRANS = 49;                            // begin inside a transaction
constexpr int MES_CHAPTER = 14, MES_COMMIT = 34, MES_ROLLBACK = 35;

// Session code to every database channel but the text tables' (the
// request client's broadcast leaves those out).
int allchannels(int code)
{
    // The request is built in the local buffer; a negative length is an error and is returned
    // before anything is sent.
    dbp_req q{};
    int n = dbp_simple(&q, DK_DAT, code);
    return n < 0 ? n : db_bcast(q.data, n);
}
int nounlock() { return 0; }

// The one transaction of the process. flag and level are separate: db_begin used directly sets
// flag and leaves level at 0.
struct trans_state {
    int flag;       // a transaction is open on the servers
    int level;      // 0 none, else the call level of the begin
    call_ctx saved; // context saved at the begin
    tr_bcastfn bcast = allchannels;
    tr_unlockfn unlock = nounlock;
};

trans_state T;

// Ends the transaction on the servers with session code `code`.
int db_end(int code)
{
    if (!T.flag)
        return seterr(E_NOTRANS, code == DS_COMMIT ? "db_commit" : "db_rollback");
    // An interrupt must not cut the broadcast short.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &old);
    // Both steps run even if the release fails; when both fail, the release's error is the one
    // returned.
    int r = T.unlock();
    int b = T.bcast(code);
    T.flag = 0;
    sigaction(SIGINT, &old, nullptr);
    return r < 0 ? r : b < 0 ? b : 0;
}

int tr_end(int quiet, int code)
{
    // With no transaction level this passes only at call level 0; the close and restore are then
    // skipped and db_end alone decides.
    if (ctx().level != T.level)
        return seterr(E_BLOCK, code == DS_COMMIT ? "tr_commit" : "tr_rollbk");
    // Begun at call level 2, the transaction has level 3: level 3 is closed here, then the restore
    // returns to the context saved at level 2.
    int r = T.level > 0 ? level_close(T.level) : 0;
    if (T.level > 0)
        ctx_restore(&T.saved);
    T.level = 0;
    // Runs even when level_close failed, so that the servers are not left in the transaction; r
    // keeps the earlier error.
    int d = db_end(code);
    if (r >= 0)
        r = d;
    if (r >= 0 && !quiet) {
        const char *text = getmes_buf(0, MES_CHAPTER, code == DS_COMMIT ? MES_COMMIT : MES_ROLLBACK);
        engsvc_ui().err_box(text ? text : "");
    }
    return r < 0 ? r : 0;
}

int next_of(prg_obj *p, int n) { return prg_ins(p, n)->w[2]; }

int commit_i(prg_obj *p, int n)
{
    // Tested before tr_commit, whose level check comes first and could otherwise report E_BLOCK
    // where no transaction is open.
    if (!T.flag)
        return seterr(E_NOTRANS, "Commit");
    int r = tr_commit(1);
    return r < 0 ? r : next_of(p, n);
}

int rollback_i(prg_obj *p, int n)
{
    if (!T.flag)
        return seterr(E_NOTRANS, "Rollback");
    int r = tr_rollbk(1);
    return r < 0 ? r : next_of(p, n);
}

int kvltrans_f(val_rec *res, prg_obj *, prg_node *)
{
    cst_setint(res, T.flag);
    return K_INT;
}

} // namespace

tr_bcastfn tr_setbcast(tr_bcastfn fn)
{
    tr_bcastfn old = T.bcast;
    // The hook is never null, so db_begin and db_end call it without a test.
    T.bcast = fn ? fn : allchannels;
    return old;
}

tr_unlockfn tr_setunlock(tr_unlockfn fn)
{
    tr_unlockfn old = T.unlock;
    T.unlock = fn ? fn : nounlock;
    return old;
}

int db_intrans() { return T.flag; }
int tr_level() { return T.level; }

int db_begin()
{
    if (T.flag)
        return seterr(E_INTRANS, "db_begin");
    int r = T.bcast(DS_BEGIN);
    if (r < 0)
        return r;
    T.flag = 1;
    return 0;
}

int db_commit() { return db_end(DS_COMMIT); }
int db_rollback() { return db_end(DS_ROLLBACK); }

int tr_begin()
{
    // Tests the level, not the flag: a transaction opened by db_begin alone is refused further
    // down by db_begin, and the context is then restored.
    if (T.level > 0)
        return seterr(E_INTRANS, "tr_begin");
    ctx_save(&T.saved);
    ctx().level = static_cast<int16_t>(ctx().level + 1);
    T.level = ctx().level;
    int r = db_begin();
    if (r < 0) {
        ctx_restore(&T.saved);
        T.level = 0;
    }
    return r;
}

int tr_commit(int quiet) { return tr_end(quiet, DS_COMMIT); }
int tr_rollbk(int quiet) { return tr_end(quiet, DS_ROLLBACK); }

void trans_register()
{
    ins_reg(I_COMMIT, commit_i);
    ins_reg(I_ROLLBACK, rollback_i);
}

void trans_evalreg(eval_tab *t) { evalreg(t, F_KVLTRANS, kvltrans_f); }
