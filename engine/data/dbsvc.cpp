#include "engine/data/dbsvc.h"
#include "engine/data/seqins.h"
#include "engine/data/lck.h"
#include "engine/data/trans.h"

#include <cstring>

#include "engine/core/instab.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/dirins.h"
#include "engine/data/otab.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

int zero0() { return 0; }
int zero1(int) { return 0; }
int endcall()
{
    srv_endall();
    return 0;
}

// A data instruction while no data layer is built.
int not_built(prg_obj *p, int n) { return seterr(E_NOTSUP, kwname(KW_INSTR, prg_ins(p, n)->w[0])); }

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
    return r < 0 ? r : dir_varinit();
}

const eng_datasvc svc{db_intrans, tr_commit, tr_rollbk, db_rollback, tab_release, endcall, zero0,
                      data_varinit, fsrint,  zero0,     zero1,       db_settrc,   db_origin, key_byname};

} // namespace

const eng_datasvc &data_services() { return svc; }


void data_register()
{
    for (int op = 0; op < KVL_NOPCODE; op++)
        if (kvl_opfamily(op) == kvl_family::data) ins_reg(op, not_built);
    seq_register();
    dir_register();
    trans_register();
    lck_register();
}

int key_cmprec(int, int, int, const uint8_t *) { return seterr(E_NOTFOUND, "key_cmprec"); }

int keytest_result(int cmp, int op)
{
    if (cmp < -1) return cmp;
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

int tabkeytest(val_rec *res, prg_obj *, prg_node *n)
{
    int r = keytest_result(key_cmprec(0, 0, 0, nullptr), n->w[2]);
    if (r < 0) return r;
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
}
