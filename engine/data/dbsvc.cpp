#include "engine/data/dbsvc.h"

#include "engine/core/instab.h"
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
int release(int, int, int, int) { return 0; }
void settrc(int) {}
char origin[256];
char *origin_text() { return origin; }

// A data instruction while no data layer is built.
int not_built(prg_obj *p, int n) { return seterr(E_NOTSUP, kwname(KW_INSTR, prg_ins(p, n)->w[0])); }

// No table is open: a key cannot be named.
int key_byname(int, const char *) { return seterr(E_NOTFOUND, "key_byname"); }

const eng_datasvc svc{db_intrans, tr_commit, tr_rollbk, db_rollback, release, zero0,      zero0,
                      zero0,      zero0,     zero0,     zero1,       settrc,  origin_text, key_byname};

} // namespace

const eng_datasvc &data_services() { return svc; }

int db_intrans() { return 0; }
int tr_commit(int) { return 0; }
int tr_rollbk(int) { return 0; }
int db_rollback() { return seterr(48, "db_rollback"); }

void data_register()
{
    for (int op = 0; op < KVL_NOPCODE; op++)
        if (kvl_opfamily(op) == kvl_family::data) ins_reg(op, not_built);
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

int tabfldload(val_rec *, prg_obj *, prg_node *) { return seterr(E_NOTFOUND, "tab_get"); }

namespace {

// No table is open: no abbreviation names one.
int no_table(const char *) { return 0; }
int no_class(int) { return 0; }

} // namespace

void data_evalreg(eval_tab *t)
{
    clskindreg(CK_F, no_table, no_class);
    clskindreg(CK_G, no_table, no_class);
    evalreg(t, N_KEYTEST, tabkeytest);
    evalreg(t, N_FIELD, tabfldload);
}
