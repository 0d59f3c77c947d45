// The mask slot table over hand-made compiled masks written to ECR of a
// temporary application folder: loading, field order, bit offsets, the
// variables' access and bits, reuse, eviction and the load errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/tests/engfix.h"
#include "engine/ui/lbox.h"
#include "engine/ui/msk.h"
#include "lang/cls.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/varstr.h"

namespace {

// A field: name, element count, input order number.
struct fspec {
    const char *name;
    int count, order;
};
// A list column: name, rows, order, item names.
struct cspec {
    const char *name;
    int rows, order;
    std::vector<const char *> items;
    int kind = K_STR8; // of the items
};

struct Msk : ::testing::Test {
    std::string root;

    void SetUp() override
    {
        engfix::start();
        clskindreg(CK_M, msk_clslookup, msk_clsof); // as the engine's start does
        char tmpl[] = "/tmp/kvltest_msk_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        mkdir((root + "/APPL").c_str(), 0755);
        mkdir((root + "/APPL/ECR").c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
        setenv("KVLDIR", root.c_str(), 1);
        ASSERT_GE(vol_init(nullptr), 0);
        ASSERT_GE(fold_set("APPL", nullptr), 0) << langfix::errname();
        clrerr();
    }
    void TearDown() override
    {
        msk_release(0, 1, 0);
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        std::system(("rm -rf " + root).c_str());
        clrerr();
    }

    int decl(engfix::prog &p, const char *name, int count, int kind = K_STR8, int len = 10)
    {
        return addexp(&p.o, 0, p.ide(name), stfint(&p.o, kind), stfint(&p.o, len), stfint(&p.o, count), 0);
    }

    void make(const char *name, const char *abv, const std::vector<fspec> &fields,
              const std::vector<cspec> &cols = {}, int kind = 'v')
    {
        engfix::prog p;
        int head = 0;
        for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
            int disp = addexp(&p.o, 313, 0, 0, stfint(&p.o, f->order), 0, 0);
            head = addexp(&p.o, 340, decl(p, f->name, f->count), disp, 0, 0, head);
        }
        int chead = 0;
        for (auto c = cols.rbegin(); c != cols.rend(); ++c) {
            int ihead = 0;
            for (auto i = c->items.rbegin(); i != c->items.rend(); ++i) {
                int disp = addexp(&p.o, 313, 0, 0, stfint(&p.o, 0), 0, 0);
                ihead = addexp(&p.o, 344, decl(p, *i, 0, c->kind, c->kind == K_INT ? 4 : 10), disp, 0, 0, ihead);
            }
            int rows = p.e(std::to_string(c->rows));
            prg_exp(&p.o, rows)->w[5] = static_cast<uint16_t>(p.e("0"));
            int body = addexp(&p.o, 342, ihead, rows, 0, 0, 0);
            int hdr = addexp(&p.o, 342, 0, body, stfint(&p.o, c->order), 0, 0);
            int cname = addexp(&p.o, 0, p.ide(c->name), 0, 0, 0, 0);
            chead = addexp(&p.o, 341, cname, hdr, 0, 0, chead);
        }
        int root2 = addexp(&p.o, 0, 0, chead, 0, 0, 0);
        p.o.entry = static_cast<uint16_t>(addexp(&p.o, 0, head, 0, 0, 0, root2));
        path_desc pd;
        ASSERT_GE(path_make(&pd, "ECR", name, "msk", "APPL", nullptr, nullptr), 0);
        ASSERT_EQ(prg_write(&pd, &p.o, kind, 'L', "mask", abv), 0) << langfix::errname();
    }

    int load(const char *name, const char *abv = "")
    {
        msk_slot q{};
        std::snprintf(q.name, sizeof q.name, "%s", name);
        std::snprintf(q.abv, sizeof q.abv, "%s", abv);
        int r = msk_load(&q, 1);
        return r < 0 ? r : q.slot;
    }
};

var_desc *var_of(int s, const char *name)
{
    var_desc *d = nullptr;
    varlookup(msk_get(s)->cls, name, &d);
    return d;
}

TEST_F(Msk, FieldsColumnsOrderAndBitOffsets)
{
    make("M1", "ABCD", {{"A", 3, 2}, {"B", 1, 1}}, {{"L", 5, 3, {"X", "Y"}}});
    int s = load("M1");
    ASSERT_GT(s, 0) << langfix::errname();
    msk_slot *m = msk_get(s);
    EXPECT_STREQ(m->abv, "ABCD");
    EXPECT_EQ(msk_find("ABCD", 1), s);
    EXPECT_EQ(msk_find("M1", 2), s);
    // 3 elements of A, 1 of B, one record for the column.
    EXPECT_EQ(msk_info(s, 6), 5);
    EXPECT_EQ(m->nvar, 5);
    // Field order: B (order 1), A's elements 0, 1, 2, then the column.
    ASSERT_EQ(m->nfld, 5);
    EXPECT_STREQ(m->flds[0].var->var->name, "B");
    for (int e = 0; e < 3; e++) {
        EXPECT_STREQ(m->flds[1 + e].var->var->name, "A");
        EXPECT_EQ(m->flds[1 + e].elem, e);
    }
    EXPECT_EQ(m->flds[4].kind, 21);
    EXPECT_EQ(m->cols[0].field, 5);
    EXPECT_EQ(m->cols[0].maxlines, 5);
    // Offsets in that order, the items before their column: B 0, A 1,
    // X 2, Y 3, L 4; each variable count / 8 + 1 bytes.
    msk_var *b = msk_varof(var_of(s, "B")), *a = msk_varof(var_of(s, "A"));
    msk_var *x = msk_varof(var_of(s, "X")), *y = msk_varof(var_of(s, "Y"));
    msk_var *l = msk_varof(var_of(s, "L"));
    ASSERT_TRUE(b && a && x && y && l);
    EXPECT_EQ(b->bitoff, 0u);
    EXPECT_EQ(a->bitoff, 1u);
    EXPECT_EQ(x->bitoff, 2u);
    EXPECT_EQ(y->bitoff, 3u);
    EXPECT_EQ(l->bitoff, 4u);
    EXPECT_EQ(msk_info(s, 13), 5);
    EXPECT_EQ(var_of(s, "X")->size, 5);
    // The class is the mask's, kind 5, named by the abbreviation.
    EXPECT_EQ(msk_byid(m->cls), s);
    EXPECT_EQ(clsfind(CK_M, "ABCD", 0), m->cls);
}

TEST_F(Msk, WritesAndClearsMoveTheEmptyAndShownBits)
{
    make("M2", "M2", {{"A", 12, 1}}, {{"L", 3, 2, {"X"}}});
    int s = load("M2");
    ASSERT_GT(s, 0) << langfix::errname();
    var_desc *a = var_of(s, "A");
    msk_var *va = msk_varof(a);
    EXPECT_EQ(msk_bit(s, 1, va, 4), 1);
    int16_t i = 4;
    val_rec v{};
    cst_settext8(&v, "AB");
    ASSERT_GE(varput(a, &i, 1, &v), 0) << langfix::errname();
    cst_freetmp(&v);
    EXPECT_EQ(msk_bit(s, 1, va, 4), 0);
    EXPECT_EQ(msk_bit(s, 3, va, 4), 0);
    EXPECT_EQ(msk_bit(s, 1, va, 5), 1);
    val_rec got{};
    ASSERT_GE(varget(a, &i, 1, &got), 0);
    EXPECT_EQ(got.kind, K_STR);
    cst_freetmp(&got);
    // Clearing the whole variable sets every empty bit.
    ASSERT_GE(varclr(a, nullptr, 0), 0);
    EXPECT_EQ(msk_bit(s, 1, va, 4), 1);
    // chav on every element of a 12-element variable: two whole bytes.
    EXPECT_EQ(chav(0, va, -1, 0), 0);
    EXPECT_EQ(msk_get(s)->bits[va->bitoff], 0);
    EXPECT_EQ(msk_get(s)->bits[va->bitoff + 1], 0);
    EXPECT_EQ(chav(0, nullptr, 0, 0), -E_BADARG);
    clrerr();
    // The column's line count: above the maximum is error 50, unchanged.
    var_desc *l = var_of(s, "L");
    val_rec n{};
    n.kind = K_INT;
    n.integer = 4;
    EXPECT_EQ(varput(l, nullptr, 0, &n), -E_VALUE);
    clrerr();
    n.integer = 2;
    ASSERT_GE(varput(l, nullptr, 0, &n), 0) << langfix::errname();
    EXPECT_EQ(msk_get(s)->cols[0].lines, 2);
    val_rec r{};
    ASSERT_GE(varget(l, nullptr, 0, &r), 0);
    EXPECT_EQ(r.integer, 2);
}

TEST_F(Msk, ClearingByVariableAndByOrderRange)
{
    make("C1", "C1", {{"A", 2, 1}, {"B", 2, 5}}, {{"L", 3, 3, {"X"}}});
    int s = load("C1");
    ASSERT_GT(s, 0) << langfix::errname();
    msk_var *a = msk_varof(var_of(s, "A")), *b = msk_varof(var_of(s, "B"));
    msk_var *x = msk_varof(var_of(s, "X"));
    val_rec v{};
    cst_settext8(&v, "V");
    for (msk_var *m : {a, b, x})
        for (int16_t i = 0; i < 2; i++)
            ASSERT_GE(varput(m->var, &i, 1, &v), 0);
    cst_freetmp(&v);
    val_rec n{};
    n.kind = K_INT;
    n.integer = 2;
    ASSERT_GE(varput(var_of(s, "L"), nullptr, 0, &n), 0);
    // Element 1 of every variable (A is the first, B the second).
    ASSERT_EQ(msk_clrvars(s, 0, 2, 1), 0);
    EXPECT_EQ(msk_bit(s, 1, a, 1), 1);
    EXPECT_EQ(msk_bit(s, 1, b, 1), 1);
    EXPECT_EQ(msk_bit(s, 1, a, 0), 0);
    // Orders 2..4: the column (order 3) and its items, not A or B.
    ASSERT_EQ(msk_clrrange(s, 2, 4), 0);
    EXPECT_EQ(msk_get(s)->cols[0].lines, 0);
    EXPECT_EQ(msk_bit(s, 1, x, 0), 1);
    EXPECT_EQ(msk_bit(s, 1, a, 0), 0);
    EXPECT_EQ(msk_bit(s, 1, b, 0), 0);
}

TEST_F(Msk, LineShiftsMoveValuesAndTheActiveAndEnabledBits)
{
    make("S1", "S1", {}, {{"L", 10, 1, {"X"}, K_INT}});
    int s = load("S1");
    ASSERT_GT(s, 0) << langfix::errname();
    msk_var *x = msk_varof(var_of(s, "X"));
    for (int16_t i = 0; i < 10; i++) {
        val_rec v{};
        v.kind = K_INT;
        v.integer = i + 1; // line n holds n
        ASSERT_GE(varput(x->var, &i, 1, &v), 0) << langfix::errname();
    }
    auto value = [&](int line) {
        int16_t i = static_cast<int16_t>(line - 1);
        val_rec v{};
        varget(x->var, &i, 1, &v);
        std::string t = v.kind == K_STR ? "str" : std::to_string(v.kind == K_INT ? v.integer : -1);
        cst_freetmp(&v);
        return t;
    };
    // Line 4 greyed, line 6 disabled: deleting line 3 moves them to 3 and 5
    // and sets both bits of line 10.
    chav(0, x, 3, 0);
    chav(2, x, 5, 0);
    chav(0, x, 9, 0);
    chav(2, x, 9, 0);
    ASSERT_EQ(msk_lineshift(s, 1, 3, 1, false), 0) << langfix::errname();
    EXPECT_EQ(value(3), "4");
    EXPECT_EQ(value(9), "10");
    EXPECT_EQ(msk_bit(s, 0, x, 2), 0);
    EXPECT_EQ(msk_bit(s, 0, x, 3), 1);
    EXPECT_EQ(msk_bit(s, 2, x, 4), 0);
    EXPECT_EQ(msk_bit(s, 0, x, 9), 1);
    EXPECT_EQ(msk_bit(s, 2, x, 9), 1);
    // Inserting 2 lines at line 2 with a default attribute of 1: the new
    // lines are greyed but enabled, the others move up.
    msk_get(s)->cols[0].items[0].attr = 1;
    ASSERT_EQ(msk_lineshift(s, 1, 2, 2, true), 0);
    EXPECT_EQ(value(1), "1");
    EXPECT_EQ(value(4), "2");
    EXPECT_EQ(value(5), "4");
    EXPECT_EQ(msk_bit(s, 0, x, 1), 0);
    EXPECT_EQ(msk_bit(s, 2, x, 1), 1);
    EXPECT_EQ(msk_bit(s, 0, x, 4), 0); // the greyed line 3 is now line 5
    EXPECT_EQ(msk_lineshift(s, 2, 1, 1, true), -E_NOCOLUMN);
    EXPECT_EQ(msk_lineshift(s, 1, 10, 2, false), -E_INDEX);
    clrerr();
}

TEST_F(Msk, CopyTakesAssignedElementsOfSameNamedVariables)
{
    make("FROM", "FROM", {{"A", 2, 1}, {"ONLY", 1, 2}}, {{"L", 4, 3, {"X"}}});
    make("TO", "TO", {{"A", 2, 1}}, {{"L", 4, 3, {"X"}}});
    int s = load("FROM"), t = load("TO");
    ASSERT_GT(s, 0) << langfix::errname();
    ASSERT_GT(t, 0) << langfix::errname();
    auto put = [&](int slot, const char *name, int16_t i, const char *text) {
        val_rec v{};
        cst_settext8(&v, text);
        ASSERT_GE(varput(var_of(slot, name), &i, 1, &v), 0);
        cst_freetmp(&v);
    };
    put(s, "A", 1, "a1");
    put(t, "A", 0, "keep");
    put(s, "X", 0, "x0");
    put(s, "X", 3, "x3"); // beyond the line count: not copied
    val_rec n{};
    n.kind = K_INT;
    n.integer = 2;
    ASSERT_GE(varput(var_of(s, "L"), nullptr, 0, &n), 0);
    ASSERT_EQ(msk_copy(t, s), 0);
    msk_var *ta = msk_varof(var_of(t, "A")), *tx = msk_varof(var_of(t, "X"));
    EXPECT_EQ(msk_bit(t, 1, ta, 1), 0); // copied
    EXPECT_EQ(msk_bit(t, 1, ta, 0), 0); // never assigned in the source: kept
    val_rec v{};
    int16_t i0 = 0;
    ASSERT_GE(varget(var_of(t, "A"), &i0, 1, &v), 0);
    EXPECT_EQ(wvarstr_len(v.text), 4); // "keep"
    cst_freetmp(&v);
    EXPECT_EQ(msk_get(t)->cols[0].lines, 2);
    EXPECT_EQ(msk_bit(t, 1, tx, 0), 0);
    EXPECT_EQ(msk_bit(t, 1, tx, 1), 1);
    EXPECT_EQ(msk_bit(t, 1, tx, 3), 1);
}

TEST_F(Msk, ReuseKeepsValuesAndResetsBits)
{
    make("M3", "M3", {{"A", 2, 1}});
    int s = load("M3");
    ASSERT_GT(s, 0) << langfix::errname();
    msk_var *va = msk_varof(var_of(s, "A"));
    int16_t i = 1;
    val_rec v{};
    cst_settext8(&v, "KEPT");
    ASSERT_GE(varput(va->var, &i, 1, &v), 0);
    cst_freetmp(&v);
    chav(0, va, 0, 0);
    chav(2, va, 0, 0);
    chav(3, va, 0, 1);
    // The file goes: a reuse must not read it again.
    std::remove((root + "/APPL/ECR/M3.msk").c_str());
    EXPECT_EQ(load("M3", "M3"), s) << langfix::errname();
    EXPECT_EQ(msk_bit(s, 0, va, 0), 1);
    EXPECT_EQ(msk_bit(s, 2, va, 0), 1);
    EXPECT_EQ(msk_bit(s, 3, va, 0), 0);
    EXPECT_EQ(msk_bit(s, 1, va, 1), 0); // still assigned
}

TEST_F(Msk, LoadErrors)
{
    make("T", "T", {{"A", 1, 1}}, {}, 't');
    EXPECT_EQ(load("T"), -E_FORMAT);
    EXPECT_STREQ(err_get().name, "T");
    clrerr();
    make("Z", "Z", {{"A", 1, 1}, {"NOCOUNT", 0, 2}});
    EXPECT_EQ(load("Z"), -E_FORMAT);
    EXPECT_STREQ(err_get().name, "Z NOCOUNT");
    clrerr();
    EXPECT_EQ(msk_find("Z", 2), 0);
    // More field records than a slot counts: refused, nothing sorted.
    make("W", "W", {{"A", 20000, 1}, {"B", 20000, 2}});
    EXPECT_EQ(load("W"), -E_FORMAT);
    EXPECT_STREQ(err_get().name, "W");
    clrerr();
    EXPECT_EQ(msk_find("W", 2), 0);
    // The same through one changed byte of a compiled mask (a field's
    // element count).
    std::ofstream(root + "/APPL/ECR/V.msk", std::ios::binary)
        << std::ifstream(KVL_SOURCE_DIR "/fuzz/corpus/fuzz_msk/fields_overflow", std::ios::binary).rdbuf();
    EXPECT_EQ(load("V"), -E_FORMAT);
    EXPECT_STREQ(err_get().name, "V");
    clrerr();
    EXPECT_LT(load("NONE"), 0);
    clrerr();
    // An abbreviation alone names a loaded mask.
    EXPECT_EQ(load("", "QQ"), -E_NOCLASS);
    clrerr();
}

TEST_F(Msk, EightySlotsEvictOnlyWhatIsNotKept)
{
    for (int k = 0; k <= MSK_SLOTS; k++)
        make(("K" + std::to_string(k)).c_str(), ("K" + std::to_string(k)).c_str(), {{"A", 1, 1}});
    for (int k = 0; k < MSK_SLOTS; k++)
        ASSERT_EQ(load(("K" + std::to_string(k)).c_str()), k + 1) << langfix::errname();
    EXPECT_EQ(load("K80"), -E_NOSLOT);
    EXPECT_STREQ(err_get().name, "K80");
    clrerr();
    // One mask no longer kept: its slot is taken.
    ASSERT_EQ(msk_release(7, 0, 0), 0);
    EXPECT_EQ(load("K80"), 7) << langfix::errname();
    EXPECT_EQ(msk_find("K6", 2), 0);
    EXPECT_STREQ(msk_get(7)->name, "K80");
}

TEST_F(Msk, FreeingThePoolEmptiesTheSlot)
{
    make("P", "P", {{"A", 1, 1}});
    int s = load("P");
    ASSERT_GT(s, 0);
    int cls = msk_get(s)->cls;
    pg_lck(s, 3);
    pg_lck(s, 4);
    EXPECT_EQ(msk_info(s, 5), 3);
    ASSERT_EQ(kvg_free(msk_get(s)->pool), 0);
    EXPECT_EQ(msk_get(s), nullptr);
    EXPECT_EQ(clsalive(cls), 0);
}

} // namespace

namespace {

using bytes = std::vector<uint8_t>;

TEST(FldShow, ValueRequestsAtLevel66AndLevel1)
{
    fld_ref ref{};
    std::memcpy(ref.key, "W\x01\x1E\x01", 4);
    bytes head, tail;
    val_rec v{};
    ASSERT_EQ(cst_settext8(&v, "AB"), 0);
    ASSERT_EQ(fld_valreq(head, tail, 66, 0, ref, &v), 70);
    EXPECT_EQ(head, (bytes{0x11, 0x46, 'W', 1, 0x1E, 1, 0, 0, 0x7A, 2, 0, 0x41, 0, 0x42, 0, 0}));
    EXPECT_TRUE(tail.empty());
    // Below level 2 the field's client code comes third.
    ASSERT_EQ(fld_valreq(head, tail, 1, 9, ref, &v), 70);
    EXPECT_EQ(head[2], 9);
    cst_freetmp(&v);
    // An empty value: two zero bytes.
    val_rec none{};
    ASSERT_EQ(fld_valreq(head, tail, 66, 0, ref, &none), 70);
    EXPECT_EQ(bytes(head.end() - 2, head.end()), (bytes{0, 0}));
    // 254 characters are packed; 255 go long, the data after the frame.
    val_rec s254{}, s255{};
    ASSERT_EQ(cst_settext8(&s254, std::string(254, 'x').c_str()), 0);
    ASSERT_EQ(cst_settext8(&s255, std::string(255, 'y').c_str()), 0);
    EXPECT_EQ(fld_valreq(head, tail, 66, 0, ref, &s254), 70);
    EXPECT_TRUE(tail.empty());
    ASSERT_EQ(fld_valreq(head, tail, 66, 0, ref, &s255), 71);
    EXPECT_EQ(head, (bytes{0x11, 0x47, 'W', 1, 0x1E, 1, 0, 0}));
    ASSERT_EQ(tail.size(), 10u + 255u);
    EXPECT_EQ(bytes(tail.begin(), tail.begin() + 10), (bytes{0, 0, 1, 5, 0x7D, 4, 0, 0, 0, 0xFF}));
    EXPECT_EQ(tail[10], 'y');
    cst_freetmp(&s254);
    cst_freetmp(&s255);
}

} // namespace

// The save stack of Pokltb and Pikltb: each entry keeps its own line count,
// so a column whose count changed since, or that was emptied, gets exactly
// the saved lines back, and nested saves come back in order.
TEST_F(Msk, SaveStackRestoresExactlyTheSavedLines)
{
    make("P1", "P1", {{"A", 1, 1}}, {{"L", 5, 2, {"X", "Y"}}});
    int s = load("P1");
    ASSERT_GT(s, 0) << langfix::errname();
    var_desc *x = var_of(s, "X"), *y = var_of(s, "Y"), *l = var_of(s, "L");
    ASSERT_TRUE(x && y && l);
    auto put = [](var_desc *d, int i, const char *t) {
        int16_t k = int16_t(i);
        val_rec v{};
        cst_settext8(&v, t);
        int r = varput(d, &k, 1, &v);
        cst_freetmp(&v);
        return r;
    };
    auto get = [](var_desc *d, int i) {
        int16_t k = int16_t(i);
        val_rec v{};
        char buf[64] = "";
        if (varget(d, &k, 1, &v) >= 0)
            valtext(&v, buf);
        cst_freetmp(&v);
        std::string t = buf;
        return t.substr(0, t.find_last_not_of(' ') + 1);
    };
    auto count = [&](int n) {
        val_rec v{};
        v.kind = K_INT;
        v.integer = n;
        return varput(l, nullptr, 0, &v);
    };
    const int base = ltb_depth();
    ASSERT_GE(count(3), 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_GE(put(x, i, std::string(1, char('a' + i)).c_str()), 0);
        ASSERT_GE(put(y, i, std::string(1, char('p' + i)).c_str()), 0);
    }
    ASSERT_EQ(ltb_poke(s, 1), 0);
    EXPECT_EQ(ltb_depth(), base + 1);
    // The count goes down to 1 and a line changes: 3 lines come back.
    ASSERT_GE(count(1), 0);
    ASSERT_GE(put(x, 0, "z"), 0);
    ASSERT_EQ(ltb_pike(s, 1), 0);
    EXPECT_EQ(msk_get(s)->cols[0].lines, 3);
    EXPECT_EQ(get(x, 0) + get(x, 1) + get(x, 2), "abc");
    EXPECT_EQ(get(y, 0) + get(y, 1) + get(y, 2), "pqr");
    EXPECT_EQ(ltb_depth(), base);
    // An emptied column is restored; two saves of different counts come
    // back last first.
    ASSERT_EQ(ltb_poke(s, 1), 0);
    ASSERT_GE(count(2), 0);
    ASSERT_GE(put(x, 0, "m"), 0);
    ASSERT_EQ(ltb_poke(s, 1), 0);
    ASSERT_GE(count(0), 0);
    ASSERT_EQ(ltb_poke(s, 1), 0); // empty: nothing
    EXPECT_EQ(ltb_depth(), base + 2);
    ASSERT_EQ(ltb_pike(s, 1), 0);
    EXPECT_EQ(msk_get(s)->cols[0].lines, 2);
    EXPECT_EQ(get(x, 0) + get(x, 1), "mb");
    ASSERT_EQ(ltb_pike(s, 1), 0);
    EXPECT_EQ(msk_get(s)->cols[0].lines, 3);
    EXPECT_EQ(get(x, 0) + get(x, 1) + get(x, 2), "abc");
    // An empty stack leaves the column as it is; an unknown column is 35.
    ASSERT_EQ(ltb_pike(s, 1), 0);
    EXPECT_EQ(msk_get(s)->cols[0].lines, 3);
    EXPECT_EQ(ltb_poke(s, 2), -E_NOCOLUMN);
    clrerr();
}
