#include "langfix.h"

#include <cstring>
#include <vector>

using namespace langfix;

namespace {
class Cls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    void SetUp() override { clrerr(); }
};

std::vector<int> path(int kind)
{
    int32_t buf[CLS_PATHMAX];
    int n = clspathget(kind, buf, CLS_PATHMAX);
    return std::vector<int>(buf, buf + n);
}

void setpath(int kind, std::vector<int> v)
{
    std::vector<int32_t> b(v.begin(), v.end());
    b.push_back(0);
    clspathset(kind, b.data());
}
} // namespace

TEST_F(Cls, Designations)
{
    struct {
        int kind;
        const char *name, *text;
    } cases[] = {
        {CK_V, "abc", "[V:abc]"}, {CK_V, "", "[V]"},  {CK_NONE, "abc", "[abc]"}, {CK_NONE, "", "[]"},
        {CK_L, "", "[L]"},        {CK_4, "x", "[x]"}, {CK_G, "T", "[G:T]"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(varfmt(c.kind, c.name), c.text);
    tmpcls m("MASK1", CK_M);
    char buf[256];
    EXPECT_STREQ(clsfmt(m.cls, buf), "[M:MASK1]");
    EXPECT_STREQ(clsfmt(cls_v, buf), "[V]"); // kind 0: no letter
    EXPECT_STREQ(clsfmt(CLS_MAX + 5, buf), "");
    prog p;
    EXPECT_STREQ(idnfmt(&p, 15, stfide(&p, "abc")), "[L:abc]");
}

TEST_F(Cls, PathEdits)
{
    setpath(CK_C, {5, 6, 7});
    uint32_t g = clsgen();
    EXPECT_EQ(clspathpush(CK_C, 7), 2); // already there: moves to the front
    EXPECT_EQ(path(CK_C), (std::vector<int>{7, 5, 6}));
    EXPECT_EQ(clspathpush(CK_C, 9), 3); // new: the path grows
    EXPECT_EQ(path(CK_C), (std::vector<int>{9, 7, 5, 6}));
    EXPECT_NE(clsgen(), g);
    clspathdel(CK_C, 5);
    EXPECT_EQ(path(CK_C), (std::vector<int>{9, 7, 6}));
    clspathrep(CK_C, 7, 8);
    EXPECT_EQ(path(CK_C), (std::vector<int>{9, 8, 6}));
    EXPECT_EQ(clspathtop(CK_C), 9);
    g = clsgen();
    setpath(CK_C, {});
    EXPECT_EQ(clsgen(), g); // wholesale replacement bumps nothing
    EXPECT_EQ(path(CK_C), std::vector<int>{});

    // A full path keeps 1013 numbers.
    for (int i = 1; i <= 1020; ++i)
        clspathpush(CK_C, i);
    EXPECT_EQ(path(CK_C).size(), size_t(CLS_PATHMAX - 1));
    EXPECT_EQ(clspathtop(CK_C), 1020);
    setpath(CK_C, {});

    // "G" walks the path of "F".
    setpath(CK_F, {3});
    EXPECT_EQ(path(CK_G), std::vector<int>{3});
    setpath(CK_F, {});
}

TEST_F(Cls, EmptyPathTop)
{
    std::vector<int> saved = path(CK_L);
    setpath(CK_L, {});
    EXPECT_EQ(clspathtop(CK_L), -E_NOCLASS);
    EXPECT_EQ(errname(), "[L]");
    setpath(CK_L, saved);
}

TEST_F(Cls, TableAndAttributes)
{
    int c;
    {
        tmpcls t("ATTR", CK_M, 100, 4, 1);
        c = t.cls;
        ASSERT_GT(c, 0);
        EXPECT_EQ(clsalive(c), 1);
        EXPECT_STREQ(clsname(c), "ATTR");
        ASSERT_EQ(varcreate1(c, "A", K_INT, 0, 3), 0);
        EXPECT_EQ(clsattr(c, 1), 1);
        EXPECT_EQ(clsattr(c, 2), 4);
        EXPECT_EQ(clsattr(c, 5), 12);
        EXPECT_EQ(clsattr(c, 6), 100);
        EXPECT_EQ(clsattr(c, 7), CK_M);
        EXPECT_GT(clsattr(c, 4), 0);
        EXPECT_EQ(clsattr(c, 3), 0);
        // Names beyond 12 characters are cut.
        tmpcls l("ABCDEFGHIJKLMNOP");
        EXPECT_STREQ(clsname(l.cls), "ABCDEFGHIJKL");
    }
    EXPECT_EQ(clsalive(c), 0);
    EXPECT_STREQ(clsname(c), "");
    EXPECT_EQ(clsattr(c, 1), 0);
    // A class dies with its pool.
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    int d = clscreate(pool, "GONE", CK_C, 0, 0, 0);
    ASSERT_GT(d, 0);
    kvg_free(pool);
    EXPECT_EQ(clsalive(d), 0);
    // Its slot is free again: the next class takes it and is seen there,
    // until its own pool goes and after its slot is released.
    pool_hdl again = kvg_newpool(nullptr, nullptr);
    int e = clscreate(again, "AGAIN", CK_C, 0, 0, 0);
    EXPECT_EQ(e, d);
    EXPECT_EQ(clsalive(e), 1);
    EXPECT_STREQ(clsname(e), "AGAIN");
    EXPECT_EQ(clspool(e), again);
    EXPECT_EQ(clsslotfree(e), 0);
    EXPECT_EQ(clsalive(e), 0);
    kvg_free(again);
}

TEST_F(Cls, MultiDimensionNeedsDataArea)
{
    tmpcls c("NODATA", CK_C, 0, 8, 0);
    int sizes[] = {2, 2};
    EXPECT_EQ(varcreate(c.cls, "M", K_INT, 0, sizes, nullptr, 2, nullptr), -E_NOMEM);
    EXPECT_EQ(errname(), "NODATA");
}

namespace {
int tab_f, tab_g;
int lookup_tab(const char *name) { return std::strcmp(name, "TAB") == 0 ? 3 : 0; }
int to_f(int h) { return h == 3 ? tab_f : 0; }
int to_g(int h) { return h == 3 ? tab_g : 0; }
} // namespace

TEST_F(Cls, RegisteredKinds)
{
    tmpcls f("TABF", CK_F), g("TABG", CK_G);
    tab_f = f.cls;
    tab_g = g.cls;
    clskindreg(CK_F, lookup_tab, to_f);
    clskindreg(CK_G, lookup_tab, to_g);
    setpath(CK_F, {3});
    ASSERT_EQ(varcreate1(f.cls, "X", K_INT, 0, 1), 0);
    ASSERT_EQ(varcreate1(g.cls, "X", K_INT, 0, 1), 0);
    var_desc *df = nullptr, *dg = nullptr;
    ASSERT_EQ(varfindn(CK_F, "", "X", &df), 0);
    ASSERT_EQ(varfindn(CK_G, "", "X", &dg), 0);
    EXPECT_EQ(df->cls, f.cls);
    EXPECT_EQ(dg->cls, g.cls);
    // By name: the handle, transformed unless a kind is required.
    EXPECT_EQ(clsfind(CK_F, "TAB", 0), f.cls);
    EXPECT_EQ(clsfind(CK_G, "TAB", 0), g.cls);
    EXPECT_EQ(clsfind(0, "TAB", CK_F), 3);
    EXPECT_EQ(clsfindx(0, "TAB", CK_G), g.cls);
    EXPECT_EQ(clsfind(CK_F, "TAB", CK_M), 0);
    EXPECT_EQ(clsfind(CK_F, "", 0), f.cls); // top of the path
    ASSERT_EQ(varfindn(CK_G, "TAB", "X", &dg), 0);
    EXPECT_EQ(dg->cls, g.cls);
    // Through a marker of the default path.
    std::vector<int> saved = path(CK_NONE);
    setpath(CK_NONE, {CLS_MARK_F});
    EXPECT_EQ(clsfind(0, "TAB", 0), f.cls);
    setpath(CK_NONE, {1016, CLS_MARK_F}); // 1016 selects kind "G" here
    EXPECT_EQ(clsfind(0, "TAB", 0), g.cls);
    ASSERT_EQ(varfindn(0, "", "X", &df), 0);
    EXPECT_EQ(df->cls, f.cls);
    setpath(CK_NONE, saved);
    clskindreg(CK_F, nullptr, nullptr);
    clskindreg(CK_G, nullptr, nullptr);
    setpath(CK_F, {});
}

namespace {
int lookup_v(const char *name) { return std::strcmp(name, "V") == 0 ? 3 : 0; }
} // namespace

// A table opened as "V" cannot be designated by that name: the global class
// comes first on the default path.  Its field is then not reported unknown
// but as the name in use; the global class's own variables still resolve.
TEST_F(Cls, TableNamedLikeTheGlobalClass)
{
    tmpcls f("TABF", CK_F);
    tab_f = f.cls;
    ASSERT_EQ(varcreate1(f.cls, "FLD", K_INT, 0, 1), 0);
    ASSERT_EQ(varcreate1(cls_v, "GLOB", K_INT, 0, 1), 0);
    std::vector<int> saved = path(CK_NONE);
    setpath(CK_NONE, {cls_v, CLS_MARK_F});
    var_desc *d = nullptr;
    EXPECT_EQ(varfindn(0, "V", "FLD", &d), -E_NOVAR) << "no table V open";
    EXPECT_EQ(errname(), "FLD");
    clrerr();
    clskindreg(CK_F, lookup_v, to_f);
    EXPECT_EQ(varfindn(0, "V", "FLD", &d), -E_INUSE);
    EXPECT_EQ(errname(), "[V]FLD");
    clrerr();
    EXPECT_EQ(varfindn(0, "V", "GLOB", &d), 0);
    EXPECT_EQ(d->cls, cls_v);
    EXPECT_EQ(varfindn(CK_F, "V", "FLD", &d), 0) << "[F:V] reaches the table";
    EXPECT_EQ(d->cls, f.cls);
    setpath(CK_NONE, saved);
    clskindreg(CK_F, nullptr, nullptr);
}

TEST_F(Cls, DefaultPathByClassNameAndMarkers)
{
    tmpcls a("AAA");
    ASSERT_EQ(varcreate1(a.cls, "Q", K_INT, 0, 1), 0);
    std::vector<int> saved = path(CK_NONE);
    setpath(CK_NONE, {1016, a.cls});
    EXPECT_EQ(clsfind(0, "AAA", 0), a.cls);
    var_desc *d = nullptr;
    EXPECT_EQ(varfindn(0, "", "Q", &d), 0); // marker 1016 skipped
    EXPECT_EQ(varfindn(0, "", "NONE", &d), -E_NOVAR);
    EXPECT_EQ(errname(), "NONE");
    clrerr();
    EXPECT_EQ(varfindn(CK_L, "abc", "Q", &d), -E_NOCLASS);
    EXPECT_EQ(errname(), "[L:abc]");
    setpath(CK_NONE, saved);
}

TEST_F(Cls, ReferenceCache)
{
    tmpcls a("CACHE");
    std::vector<int> saved = path(CK_NONE);
    setpath(CK_NONE, {a.cls});
    ASSERT_EQ(varcreate1(a.cls, "M", K_INT, 0, 1), 0);
    prog p;
    int r = p.ref("M");
    var_desc *d1 = nullptr, *d2 = nullptr;
    ASSERT_EQ(varfind(&p, 0, r, &d1, 0), 0);
    EXPECT_EQ(cid_getcache(prg_cid(&p, r)->cache, clsgen()), d1);
    // Creating variables moves the descriptors; the next resolution
    // searches again and finds the same variable.
    for (const char *n : {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"})
        ASSERT_EQ(varcreate1(a.cls, n, K_INT, 0, 1), 0);
    EXPECT_EQ(cid_getcache(prg_cid(&p, r)->cache, clsgen()), nullptr);
    ASSERT_EQ(varfind(&p, 0, r, &d2, 0), 0);
    EXPECT_STREQ(d2->name, "M");
    EXPECT_EQ(d2->cls, a.cls);
    // A zeroed cache, as carried in files, is never taken as current.
    std::memset(prg_cid(&p, r)->cache, 0, 12);
    EXPECT_EQ(cid_getcache(prg_cid(&p, r)->cache, clsgen()), nullptr);
    setpath(CK_NONE, saved);
}

TEST_F(Cls, ImplicitCreation)
{
    tmpcls a("IMPL");
    std::vector<int> saved = path(CK_NONE);
    setpath(CK_NONE, {a.cls});
    clscreset(a.cls);
    prog p;
    var_desc *d = nullptr;
    ASSERT_EQ(varfind(&p, 0, p.ref("NEWI"), &d, K_INT), 0);
    EXPECT_EQ(d->kind, K_DEC);
    ASSERT_EQ(varfind(&p, 0, p.ref("NEWS"), &d, K_STR), 0);
    EXPECT_EQ(d->kind, K_WSTR);
    EXPECT_EQ(d->len, 255);
    EXPECT_EQ(varfind(&p, 0, p.ref("NEWB"), &d, K_BLOCK), -E_KIND);
    clrerr();
    EXPECT_EQ(varfind(&p, 0, p.ref("NEWX"), &d, 0), -E_NOVAR);
    EXPECT_EQ(errname(), "NEWX");
    clscreset(0);
    setpath(CK_NONE, saved);
}

TEST_F(Cls, ClassEntries)
{
    prog p;
    char name[256];
    int abc = stfide(&p, "ABC");
    EXPECT_EQ(idnkind(&p, 1, name), CK_V);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(idnkind(&p, p.clsent(15, abc), name), CK_L); // (15 + 1) / 2
    EXPECT_STREQ(name, "ABC");
    EXPECT_EQ(idnkind(&p, p.clsent(abc, 0), name), 0);
    EXPECT_STREQ(name, "ABC");
    EXPECT_EQ(idnkind(&p, p.clsent(abc, 3), name), -E_NOCLASS);
    clrerr();
    EXPECT_EQ(idnclsfind(&p, p.clsent(15, abc), 0), -E_NOCLASS);
    EXPECT_EQ(errname(), "[L:ABC]");
}

TEST_F(Cls, BuiltIns)
{
    tmpcls a("BI", CK_M);
    ASSERT_EQ(varcreate1(a.cls, "ZED", K_INT, 0, 2), 0);
    ASSERT_EQ(varcreate1(a.cls, "ALPHA", K_INT, 0, 1), 0);
    prog p;
    auto call = [&](int fn, int clsnum, int second) {
        int first = p.node(N_SUB, 0, p.intc(clsnum));
        if (second != -999)
            p.at(first)->w[5] = static_cast<uint16_t>(p.intc(second));
        return p.at(p.node(fn, 0, 0, first));
    };
    val r;
    ASSERT_EQ(clanam_f(&r, &p, call(F_CLANAM, a.cls, -999)), 0);
    EXPECT_EQ(text(&r), "[M:BI]");
    ASSERT_EQ(clalev_f(&r, &p, call(F_CLALEV, a.cls, -999)), 0);
    EXPECT_EQ(r->integer, 1);
    ASSERT_EQ(clanbs_f(&r, &p, call(F_CLANBS, a.cls, 1)), 0);
    EXPECT_EQ(r->integer, 2);
    ASSERT_EQ(clasiz_f(&r, &p, call(F_CLASIZ, a.cls, 1)), 0);
    EXPECT_EQ(r->integer, 12);
    ASSERT_EQ(clavar_f(&r, &p, call(F_CLAVAR, a.cls, 1)), 0);
    EXPECT_EQ(text(&r), "ALPHA");
    ASSERT_EQ(clavar_f(&r, &p, call(F_CLAVAR, a.cls, 3)), 0);
    EXPECT_EQ(text(&r), "");
    EXPECT_EQ(clanbs_f(&r, &p, call(F_CLANBS, a.cls, -1)), -E_VALUE);
    EXPECT_EQ(errname(), "clanbs");
    clrerr();
    EXPECT_EQ(clanam_f(&r, &p, call(F_CLANAM, 0, -999)), -E_VALUE);
    EXPECT_EQ(errname(), "clanam");
    clrerr();
    ASSERT_EQ(clalev_f(&r, &p, call(F_CLALEV, CLS_MAX, -999)), 0);
    EXPECT_EQ(r->integer, 0);
    // By designation: a class of kind "M" has no lookup here, so none is found.
    int des = p.node(N_CLASS, 0, 0, p.clsent(9, stfide(&p, "BI")));
    ASSERT_EQ(clalev_f(&r, &p, p.at(p.node(F_CLALEV, 0, 0, des))), 0);
    EXPECT_EQ(r->integer, 0);
    int bad = p.node(N_LDINT, 0, 0);
    EXPECT_EQ(clanam_f(&r, &p, p.at(p.node(F_CLANAM, 0, 0, bad))), -E_BADARG);
    EXPECT_EQ(errname(), "clafn_f");
}

// Saving every path at once and loading it back restores each kind's path
// as clspathget showed it ("G" sharing "F"), however the paths were edited
// in between, a full path included.
TEST_F(Cls, AllPathsSavedAndLoaded)
{
    std::vector<std::vector<int>> before;
    for (int k = 0; k < CK_COUNT; k++)
        before.push_back(path(k));
    setpath(CK_C, {5, 6, 7});
    setpath(CK_F, {3, 9});
    std::vector<int> full;
    for (int i = 1; i < CLS_PATHMAX; i++)
        full.push_back(i);
    setpath(CK_M, full);
    std::vector<int32_t> saved(CK_COUNT * CLS_PATHMAX);
    int n = clspathsave(saved.data());
    int expect = 0;
    for (int k = 0; k < CK_COUNT; k++)
        expect += static_cast<int>(path(k).size()) + 1;
    EXPECT_EQ(n, expect);
    std::vector<std::vector<int>> mid;
    for (int k = 0; k < CK_COUNT; k++)
        mid.push_back(path(k));
    EXPECT_EQ(mid[CK_M].size(), size_t(CLS_PATHMAX - 1));
    EXPECT_EQ(mid[CK_G], mid[CK_F]);
    setpath(CK_C, {});
    setpath(CK_F, {});
    setpath(CK_M, {4});
    clspathpush(CK_L, 8);
    EXPECT_EQ(clspathload(saved.data(), n), n);
    for (int k = 0; k < CK_COUNT; k++)
        EXPECT_EQ(path(k), mid[k]) << k;
    for (int k = 0; k < CK_COUNT; k++) {
        std::vector<int32_t> b(before[k].begin(), before[k].end());
        b.push_back(0);
        clspathset(k == CK_G ? CK_F : k, b.data());
    }
}

// The slot search starts at the lowest number that may be free: over a
// generated sequence of creations, deletions, releases and pools freed by
// their owners (several classes sharing one pool among them), every new
// class takes the lowest dead number, as a search from 1 gives it.
TEST_F(Cls, SlotSearchFromTheLowestFreeNumber)
{
    auto lowest_dead = [] {
        for (int i = 1; i <= CLS_MAX; ++i)
            if (!clsalive(i))
                return i;
        return 0;
    };
    std::vector<int> mine;
    std::vector<pool_hdl> pools;
    uint32_t seed = 12345;
    auto rnd = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % static_cast<uint32_t>(n));
    };
    for (int step = 0; step < 3000; ++step) {
        int op = rnd(10);
        if (op < 5 || mine.empty()) {
            // A new class, now and then in a pool of an earlier one.
            pool_hdl pool = !pools.empty() && rnd(4) == 0 && kvg_live(pools.back()) ? pools.back()
                                                                                    : kvg_newpool(nullptr, nullptr);
            ASSERT_NE(pool, 0u);
            int want = lowest_dead();
            int c = clscreate(pool, "T", CK_L, 0, 2, 0);
            ASSERT_EQ(c, want) << "step " << step;
            mine.push_back(c);
            pools.push_back(pool);
        } else {
            size_t k = static_cast<size_t>(rnd(static_cast<int>(mine.size())));
            if (op < 8)
                clsdelete(mine[k]);
            else if (kvg_live(pools[k]))
                kvg_free(pools[k]); // the class dies with its pool, unannounced
            mine.erase(mine.begin() + static_cast<long>(k));
            pools.erase(pools.begin() + static_cast<long>(k));
        }
        if (mine.size() > 300) {
            for (int c : mine)
                clsdelete(c);
            mine.clear();
            pools.clear();
        }
    }
    for (int c : mine)
        clsdelete(c);
}

// A class that dies with its pool leaves no reference resolved to it
// current.
// A resolved reference is read in place without asking whether its class
// lives: each way a class ends (its pool freed, deleted, its slot given
// back) must leave the reference no longer current.
TEST_F(Cls, EveryEndOfAClassEndsReadsInPlace)
{
    std::vector<int> saved = path(CK_NONE);
    for (int how = 0; how < 3; ++how) {
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        int c = clscreate(pool, "GOES", CK_C, 64, 2, 1);
        ASSERT_GT(c, 0);
        ASSERT_EQ(varcreate1(c, "M", K_INT, 0, 1), 0);
        setpath(CK_NONE, {c});
        prog p;
        int r = p.ref("M");
        var_desc *d = nullptr;
        ASSERT_EQ(varfind(&p, 0, r, &d, 0), 0);
        prg_node n{};
        n.w[0] = N_VAR;
        n.w[2] = static_cast<uint16_t>(r);
        var_desc *fd = nullptr;
        EXPECT_NE(varfast(&p, &n, &fd), nullptr) << how;
        setpath(CK_NONE, saved);
        // The wholesale path replacement moves nothing on: the reference
        // stays current until the class ends.
        EXPECT_NE(varfast(&p, &n, &fd), nullptr) << how;
        switch (how) {
        case 0: kvg_free(pool); break;
        case 1: EXPECT_EQ(clsdelete(c), 0); break;
        default: EXPECT_EQ(clsslotfree(c), 0); break;
        }
        EXPECT_EQ(varfast(&p, &n, &fd), nullptr) << how;
        if (how == 2)
            kvg_free(pool);
    }
}

TEST_F(Cls, FreedPoolEndsResolvedReferences)
{
    uint32_t g = clsgen();
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    int c = clscreate(pool, "T", CK_L, 64, 2, 0);
    ASSERT_GT(c, 0);
    g = clsgen();
    kvg_free(pool);
    EXPECT_NE(clsgen(), g);
    EXPECT_EQ(clsalive(c), 0);
}
