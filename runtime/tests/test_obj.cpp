#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

class ObjTest : public ::testing::Test {
protected:
    prg_obj o{};
    static void SetUpTestSuite() { Ini_malloc(4096, 2); }
    void SetUp() override
    {
        clrerr();
        std::memset(static_cast<void *>(&o), 0, sizeof o);
        o.pool = kvg_newpool(nullptr, nullptr);
        ASSERT_NE(o.pool, 0u);
        prg_init(&o);
    }
    void TearDown() override
    {
        if (o.pool)
            prg_free(&o);
    }
};

} // namespace

TEST_F(ObjTest, FreshTableAllocatesOneStepAndZeroesElementZero)
{
    gc_tab t;
    gc_init(&t, o.pool, 4, 32, 1, 1);
    EXPECT_EQ(t.data, nullptr);
    int32_t v = 7;
    EXPECT_EQ(gc_add(&t, &v, 1), 1);
    EXPECT_EQ(t.cap, 32);
    EXPECT_EQ(*static_cast<int32_t *>(gc_elem(&t, 0)), 0);
    // Growth: count + n must stay below the capacity (element 0 takes a place).
    for (int i = 0; i < 30; i++) {
        int32_t x = 100 + i;
        gc_add(&t, &x, 1);
    }
    EXPECT_EQ(t.count, 31);
    EXPECT_EQ(t.cap, 32);
    int32_t x = 999;
    EXPECT_EQ(gc_add(&t, &x, 1), 32);
    EXPECT_EQ(t.cap, 64);
}

TEST_F(ObjTest, DeduplicationComparesRunsInsideTheTable)
{
    EXPECT_EQ(stfint(&o, 5), 1);
    EXPECT_EQ(stfint(&o, 6), 2);
    EXPECT_EQ(stfint(&o, 5), 1);
    // A run of two starting at the last element would pass the count.
    int32_t run[2] = {6, 0};
    EXPECT_EQ(gc_add(&o.t_int, run, 2), 3);
    int32_t run2[2] = {5, 6};
    EXPECT_EQ(gc_add(&o.t_int, run2, 2), 1);
    EXPECT_EQ(addlab(&o, 10, 3), 1);
    EXPECT_EQ(addlab(&o, 10, 3), 2);
    EXPECT_EQ(findlab(&o, 10), 1);
    EXPECT_EQ(findlab(&o, 11), 0);
    cid_ent c{};
    c.cls = 1;
    c.name = 2;
    EXPECT_EQ(addcid(&o, &c), 1);
    c.cache[11] = 1;
    EXPECT_EQ(addcid(&o, &c), 2);
}

TEST_F(ObjTest, LimitFlagStopsGrowthPast65535)
{
    gc_tab t;
    gc_init(&t, o.pool, 1, 65535, 0, 1);
    char b = 1;
    EXPECT_EQ(gc_add(&t, &b, 1), 1);
    EXPECT_EQ(t.cap, 65535);
    std::vector<char> many(65533, 1);
    EXPECT_EQ(gc_add(&t, many.data(), 65533), 2);
    EXPECT_EQ(t.count, 65534);
    EXPECT_EQ(gc_add(&t, &b, 1), -E_NOMEM);
    EXPECT_STREQ(err_get().name, "gc_ext");
    EXPECT_EQ(t.count, 65534);
}

TEST_F(ObjTest, StringsAndIdentifiersAreSharedByPosition)
{
    EXPECT_EQ(stfstu(&o, u"AB"), 1);
    EXPECT_EQ(stfstu(&o, u"C"), 4);
    EXPECT_EQ(stfstu(&o, u"AB"), 1);
    EXPECT_EQ(stfstu(&o, u"B"), 6); // a tail of "AB" is not a string
    EXPECT_EQ(stfutf8(&o, "C"), 4);
    EXPECT_EQ(stfutf8(&o, "\xC3\xA9"), 8);
    EXPECT_EQ(prg_stu(&o, 8)[0], u'\u00e9');
    EXPECT_EQ(stfide(&o, "X"), 1);
    EXPECT_EQ(stfide(&o, "YZ"), 3);
    EXPECT_EQ(findide(&o, "YZ"), 3);
    EXPECT_EQ(findide(&o, "Y"), 0);
    EXPECT_EQ(stfide(&o, "X"), 1);
}

TEST_F(ObjTest, DecimalsCompareAsNumbers)
{
    dec_num a{}, b{};
    strdcb(&a, "1.50");
    strdcb(&b, "1.5");
    EXPECT_EQ(stfdcb(&o, &a), 1);
    EXPECT_EQ(stfdcb(&o, &b), 1);
    strdcb(&b, "2");
    EXPECT_EQ(stfdcb(&o, &b), 2);
}

TEST_F(ObjTest, NodesKeepTheirArgumentOrders)
{
    int e = addexp(&o, 10, 12, 13, 14, 11, 15);
    prg_node *n = prg_exp(&o, e);
    EXPECT_EQ(n->w[0], 10);
    EXPECT_EQ(n->w[1], 11);
    EXPECT_EQ(n->w[2], 12);
    EXPECT_EQ(n->w[3], 13);
    EXPECT_EQ(n->w[4], 14);
    EXPECT_EQ(n->w[5], 15);
    int i = addins(&o, 20, 23, 24, 25, 21, 22);
    n = prg_ins(&o, i);
    for (int w = 0; w < 6; w++)
        EXPECT_EQ(n->w[w], 20 + w);
}

TEST_F(ObjTest, ChainsAndUniqueChains)
{
    uint16_t head = 0;
    int a = addexpuniq(&o, &head, 1, 2, 3, 4, 5);
    EXPECT_EQ(head, a);
    EXPECT_EQ(addexpuniq(&o, &head, 1, 2, 3, 4, 5), 0);
    EXPECT_EQ(o.t_exp.count, 1);
    int b = addexpuniq(&o, &head, 7, 0, 0, 0, 0);
    EXPECT_EQ(prg_exp(&o, a)->w[5], b);
    EXPECT_EQ(prg_explen(&o, a), 2);

    int c = addexp(&o, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(upepnx(&o, a, c), b);
    EXPECT_EQ(prg_explen(&o, a), 3);
    EXPECT_EQ(prg_explen(&o, a, 1), 2); // stops before the node of kind 0
    EXPECT_EQ(prg_explen(&o, 0), 0);

    EXPECT_EQ(upepnx(&o, 0, c), -E_BADARG);
    EXPECT_STREQ(err_get().name, "upepnx");
    EXPECT_EQ(upepnx(&o, a, 99), -E_BADARG);
    // A looping chain ends with an error, not a hang.
    prg_exp(&o, c)->w[5] = static_cast<uint16_t>(a);
    clrerr();
    EXPECT_EQ(upepnx(&o, a, c), -E_BADARG);
    EXPECT_LE(prg_explen(&o, a), o.t_exp.count + 1);

    int i1 = addins(&o, 1, 0, 0, 0, 0, 0);
    int i2 = addins(&o, 2, 0, 0, 0, 0, 0);
    EXPECT_EQ(upinxt(&o, i1, i2), 0);
    EXPECT_EQ(prg_ins(&o, i1)->w[2], i2);
}

TEST_F(ObjTest, BoundedAccessors)
{
    int e = addexp(&o, 9, 0, 3, 4, 0, 5);
    EXPECT_EQ(gtepcod(&o, e), 9);
    EXPECT_EQ(gtephe(&o, e), 3);
    EXPECT_EQ(gtepta(&o, e), 4);
    EXPECT_EQ(gtepnx(&o, e), 5);
    EXPECT_EQ(upetyp(&o, e, 0x12345), 0);
    EXPECT_EQ(prg_exp(&o, e)->w[1], 0x2345);
    EXPECT_EQ(gtepcod(&o, 0), -E_BADARG);
    EXPECT_STREQ(err_get().name, "gtepcod");
    clrerr();
    EXPECT_EQ(upicod(&o, 1, 3), -E_BADARG);
    EXPECT_STREQ(err_get().name, "upicod");
}

TEST_F(ObjTest, ConstantsBecomeLoadNodes)
{
    val_rec v{};
    v.kind = K_INT;
    v.integer = 42;
    int n = stfcst(&o, &v);
    EXPECT_EQ(prg_exp(&o, n)->w[0], K_INT);
    EXPECT_EQ(prg_int(&o, prg_exp(&o, n)->w[2]), 42);

    v.kind = K_DATE;
    v.date = 42;
    n = stfcst(&o, &v);
    EXPECT_EQ(prg_exp(&o, n)->w[0], K_DATE);
    EXPECT_EQ(prg_exp(&o, n)->w[2], 1); // shares the integer 42

    wvar_str *s = wvarstr_new(o.pool, 16);
    ASSERT_NE(s, nullptr);
    wvarstr_set8(s, "hi", 0);
    val_rec sv{};
    sv.kind = K_STR;
    sv.text = s;
    n = stfcst(&o, &sv);
    EXPECT_EQ(prg_exp(&o, n)->w[0], 378);
    EXPECT_EQ(prg_stu(&o, prg_exp(&o, n)->w[2])[0], u'h');

    val_rec d{};
    d.kind = K_DBL;
    EXPECT_EQ(stfcst(&o, &d), -E_BADARG);
    EXPECT_STREQ(err_get().name, "stfcst");
}

TEST_F(ObjTest, ClearFreeAndRelease)
{
    stfint(&o, 1);
    addins(&o, 1, 0, 0, 0, 0, 0);
    addexp(&o, 1, 0, 0, 0, 0, 0);
    EXPECT_EQ(prg_freecst(&o), 0);
    EXPECT_EQ(o.t_int.data, nullptr);
    EXPECT_EQ(o.t_exp.count, 0);
    EXPECT_EQ(o.t_ins.count, 1);
    pool_hdl p = o.pool;
    EXPECT_EQ(prg_clear(&o), 0);
    EXPECT_EQ(o.pool, 0u);
    o.pool = p;
    prg_init(&o);
    stfint(&o, 3);
    EXPECT_EQ(prg_free(&o), 0);
    EXPECT_EQ(o.pool, 0u);
    EXPECT_EQ(o.t_int.count, 0);
    EXPECT_EQ(o.t_int.esize, 4);
    // A record that lives in its own pool (as the program loader keeps
    // them) is emptied before the pool goes: nothing is written after.
    pool_hdl own = kvg_newpool(nullptr, nullptr);
    auto *in = static_cast<prg_obj *>(kvg_malloc(own, sizeof(prg_obj)));
    ASSERT_NE(in, nullptr);
    std::memset(static_cast<void *>(in), 0, sizeof *in);
    in->pool = own;
    prg_init(in);
    stfint(in, 5);
    EXPECT_EQ(prg_free(in), 0);
    EXPECT_EQ(kvg_index(own), 0);
    own = kvg_newpool(nullptr, nullptr);
    auto *tin = static_cast<gc_tab *>(kvg_malloc(own, sizeof(gc_tab)));
    ASSERT_NE(tin, nullptr);
    gc_init(tin, own, 4, 32, 0, 1);
    int32_t one = 1;
    gc_add(tin, &one, 1);
    EXPECT_EQ(gc_free(tin), 0);
    EXPECT_EQ(kvg_index(own), 0);
    // gc_free leaves an invalid pool alone.
    gc_tab t;
    gc_init(&t, p, 4, 32, 0, 1);
    EXPECT_EQ(gc_free(&t), 0);
}

// ---- identifier lookup: the name index against the plain scan

namespace {

// The plain scan: names one after the other from position 1, the first
// equal one wins; a name without terminator inside the table ends it.
int scan_names(const gc_tab &t, const char *name)
{
    const char *base = static_cast<const char *>(t.data);
    int p = 1;
    while (base && p <= t.count) {
        int len = 0;
        while (p + len <= t.count && base[p + len])
            len++;
        if (p + len > t.count)
            break;
        if (std::strcmp(base + p, name) == 0)
            return p;
        p += len + 1;
    }
    return 0;
}

int plain_stfide(prg_obj *o, const char *name)
{
    int p = scan_names(o->t_ide, name);
    return p > 0 ? p : gc_add(&o->t_ide, name, static_cast<int>(std::strlen(name) + 1));
}

std::string table_bytes(const prg_obj &o)
{
    if (!o.t_ide.data)
        return {};
    return std::string(static_cast<const char *>(o.t_ide.data) + 1, size_t(o.t_ide.count));
}

} // namespace

// Random name sequences through stfide/findide (indexed once the table is
// large) and through the plain scan give the same positions, the same
// tables and the same errors, across appends made behind the index's back,
// tables cut short, tables loaded with repeated names, released constants
// and the table's size limit.
TEST_F(ObjTest, NameIndexGivesThePlainScanResults)
{
    struct Run {
        unsigned seed;
        int ops, maxlen;
        const char *letters;
    } runs[] = {
        {1, 6000, 4, "ab"}, // short names, many repeats, empty names
        {2, 6000, 8, "abcAB_1"},
        {3, 9000, 40, "abcdefghij"}, // long names: reaches the 65535 limit
    };
    for (const Run &run : runs) {
        prg_obj b{};
        b.pool = kvg_newpool(nullptr, nullptr);
        prg_init(&b);
        prg_ideforget(&o);
        prg_freecst(&o);
        prg_init(&o);
        unsigned x = run.seed;
        auto rnd = [&](unsigned n) {
            x = x * 1103515245u + 12345u;
            return (x >> 8) % n;
        };
        auto name = [&] {
            std::string s;
            for (int l = int(rnd(unsigned(run.maxlen) + 1)); l > 0; l--)
                s += run.letters[rnd(unsigned(std::strlen(run.letters)))];
            return s;
        };
        int limit_hits = 0;
        for (int i = 0; i < run.ops; i++) {
            std::string s = name();
            int op = int(rnd(1000));
            if (run.maxlen == 40 && op >= 960)
                op = 0; // this run only grows
            SCOPED_TRACE(testing::Message() << "seed " << run.seed << " op " << i << " '" << s << "'");
            if (op < 600) {
                int ra = stfide(&o, s.c_str());
                int rb = plain_stfide(&b, s.c_str());
                ASSERT_EQ(ra, rb);
                limit_hits += ra == -E_NOMEM;
            } else if (op < 900) {
                ASSERT_EQ(findide(&o, s.c_str()), scan_names(b.t_ide, s.c_str()));
            } else if (op < 960) {
                // Appended without stfide.
                int ra = gc_add(&o.t_ide, s.c_str(), int(s.size() + 1));
                ASSERT_EQ(ra, gc_add(&b.t_ide, s.c_str(), int(s.size() + 1)));
            } else if (op < 985) {
                // Cut short in place, as a workspace reset does.
                int keep = int(rnd(unsigned(b.t_ide.count) + 1));
                o.t_ide.count = b.t_ide.count = keep;
            } else if (op < 995) {
                // Loaded: the table so far, its names repeated.
                std::string img(1, '\0');
                img += table_bytes(b) + table_bytes(b);
                if (img.size() > 60000 || img.size() < 2 || img.back() != 0)
                    continue;
                for (prg_obj *p : {&o, &b})
                    ASSERT_GT(obj_rdsect(p, SEC_IDE, reinterpret_cast<const uint8_t *>(img.data()),
                                         int(img.size()), int(img.size()), 'L', "t"),
                              0);
            } else {
                for (prg_obj *p : {&o, &b}) {
                    prg_freecst(p);
                    prg_init(p);
                }
            }
            ASSERT_EQ(o.t_ide.count, b.t_ide.count);
        }
        EXPECT_EQ(table_bytes(o), table_bytes(b));
        if (run.maxlen == 40) {
            EXPECT_GT(limit_hits, 0);
        }
        prg_free(&b);
    }
}

// The index's first block is an allocation of the object's pool: when it
// fails, stfide reports the memory error and adds nothing, as a failed
// growth of the table does.
TEST_F(ObjTest, NameIndexBlockFailureAddsNothing)
{
    for (long n = 1;; n++) {
        ASSERT_LT(n, 20);
        prg_free(&o);
        o.pool = kvg_newpool(nullptr, nullptr);
        prg_init(&o);
        char nm[16];
        int i = 0;
        for (; o.t_ide.count < 300; i++) {
            std::snprintf(nm, sizeof nm, "N%d", i);
            ASSERT_GT(stfide(&o, nm), 0);
        }
        pool_hdl pool = o.pool;
        kvg_failat(n);
        int r = stfide(&o, "NEW");
        kvg_failat(0);
        if (r > 0) {
            EXPECT_EQ(findide(&o, "NEW"), r);
            EXPECT_EQ(findide(&o, "N0"), 1);
            break;
        }
        EXPECT_EQ(r, -E_NOMEM);
        EXPECT_EQ(kvg_index(pool), 0); // the pool went, as for any failed block
        o.pool = 0;
    }
}
