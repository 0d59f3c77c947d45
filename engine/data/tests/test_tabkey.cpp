// Temporary key sets on a text table served in-process: 32 sets at most,
// each release making the nearest lower set active again.
#include <gtest/gtest.h>

#include "datafix.h"
#include "engine/core/pars.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/dbsvc.h"
#include "engine/data/fde.h"
#include "engine/data/otab.h"
#include "engine/data/srf.h"
#include "engine/data/tabkey.h"
#include "lang/cls.h"
#include "lang/eval.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

class TabKey : public ::testing::Test {
protected:
    datafix::folder f;
    int t = 0;
    tab_desc *d = nullptr;
    corefix::obj src;
    void SetUp() override
    {
        static bool once = false;
        if (!once) {
            once = true;
            if (!sysv_class()) {
                ASSERT_EQ(ini_varsys(langfix::cls_s), 0);
            }
            ASSERT_EQ(dbv_init(), 0);
            ASSERT_EQ(fsrint(), 0) << err_get().name;
        }
        t = datafix::open_cli(f);
        ASSERT_GT(t, 0);
        ASSERT_EQ(tab_get(t, &d), 0);
    }
    void TearDown() override
    {
        tab_release(0, 1, 0, -1);
        db_flushprg();
    }
    // An Order By of one expression-list item over the fields.
    int order(const char *parts)
    {
        int e = pars_string(&src, parts);
        EXPECT_GT(e, 0);
        return addexp(&src, N_EMPTY, 0, e, 0, 0, 0);
    }
};

} // namespace

TEST_F(TabKey, ThirtyTwoSetsThenErrorAndReleaseOrder)
{
    ASSERT_EQ(d->nact, 1);
    const tab_idx *dict = d->act[1];
    int item = order("@nom");
    for (int s = 1; s <= 32; s++) {
        clrerr();
        ASSERT_EQ(grakey(d, &src, item), s) << err_get().name;
        EXPECT_EQ(d->actkset[1], s);
        EXPECT_EQ(d->nact, 1);
    }
    const tab_idx *last = d->act[1];
    clrerr();
    EXPECT_EQ(grakey(d, &src, item), -E_NOMEM);
    EXPECT_STREQ(err_get().name, d->path);
    EXPECT_EQ(d->act[1], last); // unchanged by the failure

    // Releasing a middle set frees its number for the next grakey; the
    // active set stays the highest.
    ASSERT_EQ(rlskey(t, 5), 0);
    EXPECT_EQ(d->actkset[1], 4); // nearest lower set made active
    clrerr();
    EXPECT_EQ(grakey(d, &src, item), 5);
    for (int s = 32; s >= 1; s--)
        ASSERT_EQ(rlskey(t, s), 0) << s;
    EXPECT_EQ(d->act[1], dict); // the dictionary's indexes again
    EXPECT_EQ(d->actkset[1], 0);
}

TEST_F(TabKey, DictionaryKeyItemsAndBadItems)
{
    // "Order By Key CLE Desc": a copy of the dictionary key, reversed.
    int name = stfide(&src, "CLE");
    int item = addexp(&src, N_KEYNAME, name, I_DESC, 0, 0, 0);
    clrerr();
    int s = grakey(d, &src, item);
    ASSERT_EQ(s, 1) << err_get().name;
    EXPECT_STREQ(d->act[1]->name, "CLE");
    EXPECT_EQ(d->act[1]->reverse, 1);
    ASSERT_EQ(rlskey(t, s), 0);

    int unknown = addexp(&src, N_KEYNAME, stfide(&src, "NOPE"), 0, 0, 0, 0);
    clrerr();
    EXPECT_EQ(grakey(d, &src, unknown), -E_KEYNO);
    int bad = addexp(&src, N_LDINT, 0, 0, 0, 0, 0);
    clrerr();
    EXPECT_EQ(grakey(d, &src, bad), -E_BADARG);
    EXPECT_EQ(d->actkset[1], 0);
}

// A key comparison in a process's expression: the default table's
// current record against the written values.
TEST_F(TabKey, KeyComparisonAgainstTheCurrentRecord)
{
    be_put32(d->rec, 12);
    ASSERT_EQ(db_write(t), 0) << err_get().name;
    int32_t path[2] = {d->recclass, 0};
    ASSERT_EQ(clspathset(CK_F, path), 0);
    ASSERT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), 0);
    struct {
        const char *value;
        int op;
        int want;
    } cases[] = {
        {"@11", EV_GT, 1}, {"@12", EV_EQ, 1}, {"@12", EV_GT, 0}, {"@13", EV_LT, 1}, {"@13", EV_GE, 0},
    };
    static eval_tab tab;
    evalini_std(&tab);
    evalreg(&tab, N_KEYTEST, tabkeytest);
    eval_tab *old = evalset(&tab);
    int key = addexp(&src, N_KEYNAME, stfide(&src, "CLE"), 0, 0, 0, 0);
    for (const auto &c : cases) {
        int v = pars_string(&src, c.value);
        ASSERT_GT(v, 0);
        int kt = addexp(&src, N_KEYTEST, c.op, v, key, 0, 0);
        langfix::val res;
        clrerr();
        ASSERT_EQ(calcchk(&res.v, &src, kt), K_INT) << c.value << " " << err_get().name;
        EXPECT_EQ(res.v.integer, c.want) << c.value << " op " << c.op;
    }
    int unknown = addexp(&src, N_KEYTEST, EV_EQ, pars_string(&src, "@1"),
                         addexp(&src, N_KEYNAME, stfide(&src, "NOPE"), 0, 0, 0, 0), 0, 0);
    langfix::val res;
    clrerr();
    EXPECT_EQ(calcchk(&res.v, &src, unknown), -E_KEYNO);
    evalset(old);
}

// The parts of a temporary key in the current record: a field reference
// reads and takes its field, an expression is computed, and the key image
// of the current record holds both.
TEST_F(TabKey, TemporaryPartsOfTheCurrentRecord)
{
    auto nom = [&] {
        langfix::val x;
        EXPECT_GE(ld_val(&x.v, d->rec + 4, K_STR8, 20, 0), 0);
        return langfix::text(&x.v);
    };
    be_put32(d->rec, 12);
    langfix::val ab;
    langfix::settext(&ab.v, "AB");
    ASSERT_GE(st_val(d->rec + 4, K_STR8, 20, &ab.v, 0), 0);
    int e1 = pars_string(&src, "@nom"), e2 = pars_string(&src, "@code*2");
    ASSERT_GT(e1, 0);
    ASSERT_GT(e2, 0);
    prg_exp(&src, e1)->w[5] = uint16_t(e2);
    int item = addexp(&src, N_EMPTY, 0, e1, 0, 0, 0);
    clrerr();
    int s = grakey(d, &src, item);
    ASSERT_EQ(s, 1) << err_get().name;
    langfix::val v;
    ASSERT_EQ(key_partcur(t, 1, 1, &v.v), 0) << err_get().name;
    EXPECT_EQ(langfix::text(&v.v), "AB");
    langfix::val w;
    ASSERT_GE(key_partcur(t, 1, 2, &w.v), 0) << err_get().name;
    EXPECT_EQ(w.v.integer, 24);
    uint8_t img[TAB_KEYMAX];
    int len = key_fromrec(t, 1, 0, img);
    ASSERT_GT(len, 0) << err_get().name;
    EXPECT_EQ(img[0], 2);
    // Storing: into the field a part names; an expression takes nothing.
    langfix::val cd;
    langfix::settext(&cd.v, "CD");
    EXPECT_GE(key_partval(t, 1, 1, &cd.v), 0);
    EXPECT_EQ(nom(), "CD");
    EXPECT_EQ(key_partval(t, 1, 2, &cd.v), -E_KEYNO);
    EXPECT_EQ(key_partcur(t, 1, 3, &v.v), -E_NDIM);
    EXPECT_EQ(key_partcur(t, 2, 1, &v.v), -E_KEYNO);
    ASSERT_EQ(rlskey(t, s), 0);
    // The dictionary key's part: its field.
    langfix::val c;
    ASSERT_GE(key_partcur(t, 1, 1, &c.v), 0);
    EXPECT_EQ(c.v.integer, 12);
}
