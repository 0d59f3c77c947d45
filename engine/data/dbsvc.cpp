// The data layer's service set for the engine core and its instruction and
// evaluator families.
//
// data_register stores data_notbuilt for every opcode of the data family
// first, then each of the layer's families stores its own handlers over
// it: an instruction no family serves answers error 4 named after its
// keyword.
#include "engine/data/dbsvc.h"
#include "engine/data/lck.h"
#include "engine/data/seqins.h"
#include "engine/data/sqlins.h"
#include "engine/data/tabfor.h"
#include "engine/data/tabins.h"
#include "engine/data/trans.h"

#include <cstring>

#include "engine/core/bife.h"
#include "engine/core/instab.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/dirins.h"
#include "engine/data/otab.h"
#include "engine/data/systab.h"
#include "engine/data/where.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

int endcall()
{
    srv_endall();
    return 0;
}


// The number of the active index of that name: error 21 named by it.
int key_byname(int table, const char *name)
{
    tab_desc *d;
    int r = tab_get(table, &d);
    if (r < 0)
        return r;
    for (int i = 1; i <= d->nact; i++)
        if (d->act[i] && std::strcmp(d->act[i]->name, name) == 0)
            return i;
    return seterr(E_KEYNO, name);
}

// The data layer's variables: the tables' and the directory's and XML's.
int data_varinit()
{
    int r = dbv_init();
    if (r >= 0)
        r = dir_varinit();
    return r < 0 ? r : lan_setaccess();
}

const eng_datasvc svc{db_intrans,   tr_commit, tr_rollbk, db_rollback,  tab_release, endcall,   seq_rmtcloseall,
                      data_varinit, fsrint,    com_init,  lan_cacheini, db_settrc,   db_origin, key_byname};

} // namespace

const eng_datasvc &data_services() { return svc; }

int data_notbuilt(prg_obj *p, int n) { return seterr(E_NOTSUP, kwname(KW_INSTR, prg_ins(p, n)->w[0])); }

void data_register()
{
    for (int op = 0; op < KVL_NOPCODE; op++)
        if (kvl_opfamily(op) == kvl_family::data)
            ins_reg(op, data_notbuilt);
    seq_register();
    dir_register();
    trans_register();
    tabins_register();
    sqlins_register();
}

int key_cmprec(int table, int key, int parts, const uint8_t *image)
{
    tab_desc *d;
    int r = tab_get(table, &d);
    if (r < 0)
        return r;
    wh_tab t;
    wh_index ix[TAB_NINDEX];
    if ((r = wh_view(d, table, &t, ix)) < 0)
        return r;
    if (key < 1 || key > t.nidx)
        return seterr(E_KEYNO, "key_cmprec");
    uint8_t rec[TAB_KEYMAX];
    if ((r = key_fromrec(table, key, parts, rec)) < 0)
        return r;
    int cmp = 0;
    if ((r = key_cmp(&cmp, &ix[key - 1], parts, rec, image)) < 0)
        return r;
    return cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
}

int keytest_result(int cmp, int op)
{
    if (cmp < -1)
        return cmp;
    switch (op) {
    case EV_LT: return cmp < 0;
    case EV_LE: return cmp <= 0;
    case EV_GT: return cmp > 0;
    case EV_GE: return cmp >= 0;
    case EV_EQ: return cmp == 0;
    case EV_NE: return cmp != 0;
    default: return seterr(E_BADARG, "tabkeytest");
    }
}

// Key comparison in a process's own expression (w2 the operator, w3 the
// values, w4 the key name node or 0): the default table's named (else
// current) index, its current record against the values.
int tabkeytest(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t path[2] = {};
    int table = clspathget(CK_F, path, 2) > 0 && path[0] > 0 ? tab_byclass(path[0]) : 0;
    if (table <= 0)
        return seterr(E_NOCLASS, "tabkeytest");
    tab_desc *d;
    int r = tab_get(table, &d);
    if (r < 0)
        return r;
    int key = d->curidx;
    if (n->w[4]) {
        const prg_node *k = prg_exp(p, n->w[4]);
        const char *name = k->w[0] == N_KEYNAME ? cst_ide(p, k->w[2]) : nullptr;
        if (!name)
            return seterr(E_BADARG, "tabkeytest");
        if ((key = key_byname(table, name)) < 0)
            return key;
    }
    wh_tab t;
    wh_index ix[TAB_NINDEX];
    if ((r = wh_view(d, table, &t, ix)) < 0)
        return r;
    if (key < 1 || key > t.nidx)
        return seterr(E_KEYNO, "tabkeytest");
    uint8_t img[TAB_KEYMAX];
    int len = key_fromexp(&ix[key - 1], 0, img, p, n->w[3]);
    if (len < 0)
        return len;
    r = keytest_result(key_cmprec(table, key, img[0], img), n->w[2]);
    if (r < 0)
        return r;
    cst_setint(res, r);
    return K_INT;
}

// A field of an open table's current record: word 1 its kind, word 2 the
// table's server handle, word 3 its offset, word 4 its length parameter.
int tabfldload(val_rec *res, prg_obj *, prg_node *n)
{
    int t = tab_bysrvhdl(n->w[2]);
    uint8_t *rec;
    int32_t len;
    int r = t ? tab_recbuf(t, &rec, &len) : seterr(E_NOTFOUND, "tab_get");
    if (r < 0)
        return r;
    int size = typsize(n->w[1], n->w[4]);
    if (size <= 0 || int(n->w[3]) + size > len)
        return seterr(E_BADARG, "tabfldload");
    if ((r = ld_val(res, rec + n->w[3], n->w[1], n->w[4], 0)) < 0)
        return r;
    return res->kind;
}

void data_evalreg(eval_tab *t)
{
    tab_clsreg();
    evalreg(t, N_KEYTEST, tabkeytest);
    evalreg(t, N_FIELD, tabfldload);
    trans_evalreg(t);
    tabins_evalreg(t);
}
