// Virtual tables over arrays: the driver's slots called as the request
// loop calls them, over arrays of the process's class V.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/pars.h"
#include "engine/core/tests/corefix.h"
#include "engine/data/vtb.h"
#include "lang/cst.h"
#include "lang/fsr.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/str.h"
#include "runtime/val.h"

namespace {

int seq = 0;

// Element i (from 0) of a one-subscript array of class V.
struct elem {
    var_desc *d = nullptr;
    int16_t idx = 0;
    elem(const std::string &name, int i)
    {
        EXPECT_GE(varlookup(langfix::cls_v, name.c_str(), &d), 0);
        int sizes[1], lowers[1];
        give_vrange(d, sizes, lowers, 1);
        idx = int16_t(lowers[0] + i);
    }
};

void putint(const std::string &name, int i, int x)
{
    elem e(name, i);
    langfix::val v;
    langfix::setint(&v, x);
    EXPECT_GE(varput(e.d, &e.idx, 1, &v), 0);
}

int getint(const std::string &name, int i)
{
    elem e(name, i);
    langfix::val v;
    varget(e.d, &e.idx, 1, &v);
    return v->integer;
}

// An integer array of class V named uniquely, with the given values.
std::string intarr(const std::vector<int> &vals)
{
    std::string name = "VA" + std::to_string(++seq);
    EXPECT_EQ(varcreate1(langfix::cls_v, name.c_str(), K_INT, 0, int(vals.size())), 0);
    for (size_t i = 0; i < vals.size(); ++i)
        putint(name, int(i), vals[i]);
    return name;
}

// A virtual table over the named integer arrays, one integer field each.
struct Vtb {
    std::vector<fld_desc> fld;
    std::vector<arg_ent> args;
    int reg = 0, handle = 0, reclen = 0;
    pool_hdl pool = 0;
    const rq_slot *slots = vtb_slots();

    // dims: elements of each integer field (default: one field of one
    // element per array).
    explicit Vtb(const std::vector<std::string> &arrays, int nfld = -1, std::vector<int> dims = {})
    {
        if (nfld < 0)
            nfld = int(arrays.size());
        if (dims.empty())
            dims.assign(size_t(nfld), 1);
        int off = 0;
        for (size_t i = 0; i < dims.size(); ++i) {
            fld_desc f{};
            f.offset = off;
            f.kind = K_INT;
            f.dim = int16_t(dims[i]);
            std::snprintf(f.name, sizeof f.name, "F%d", int(i));
            fld.push_back(f);
            off += 4 * dims[i];
        }
        reclen = off;
        for (const std::string &a : arrays) {
            var_desc *d = nullptr;
            EXPECT_GE(varlookup(langfix::cls_v, a.c_str(), &d), 0);
            arg_ent e{};
            EXPECT_GE(slicefill(d, nullptr, nullptr, 0, &e), 0);
            args.push_back(e);
        }
        args.push_back(arg_ent{});
        reg = vtb_argreg(kvg_defpool(), args.data(), int(args.size()));
        EXPECT_GT(reg, 0);
    }
    ~Vtb()
    {
        if (handle > 0) {
            rq_call c{};
            c.handle = handle;
            EXPECT_EQ(slots[DRV_CLOSE](&c), 0);
        }
        vtb_argdrop(reg);
    }
    // Opens under the given name (default: the registry's): the handle or
    // minus an error.
    int open(const char *name = nullptr)
    {
        drv_open q{};
        pool = kvg_newpool(nullptr, nullptr);
        q.pool = pool;
        char n[8] = {};
        if (name)
            std::snprintf(n, sizeof n, "%s", name);
        else
            vtb_argname(reg, n);
        std::snprintf(q.name, sizeof q.name, "%s", n);
        std::snprintf(q.abbr, sizeof q.abbr, "ARR");
        q.nfld = int(fld.size());
        q.fld = fld.data();
        q.reclen = reclen;
        rq_call c{};
        c.rec = &q;
        clrerr();
        int r = slots[DRV_OPEN](&c);
        if (r > 0)
            handle = r;
        else
            kvg_free(pool);
        return r;
    }
    // Reads in mode word `mode` on key k: the status, and the row's first
    // field in *a.
    int read(int mode, int k = 0, int *a = nullptr, const uint8_t *key = nullptr, int parts = 0)
    {
        drv_rdreq q{};
        q.hintidx = k;
        q.mode = mode;
        q.parts = parts;
        uint8_t img[DRV_KEYMAX] = {};
        if (key)
            std::memcpy(img, key, DRV_KEYMAX);
        q.key = img;
        rq_call c{};
        c.handle = handle;
        c.rec = &q;
        clrerr();
        int r = slots[DRV_READ](&c);
        if (r == 0 && a) {
            fsr_area *fa = vtb_area(handle);
            val_rec v{};
            ld_val(&v, fa->rec, K_INT, 0, 0);
            *a = v.integer;
        }
        return r;
    }
    // The integer at byte offset off of the record.
    int at(int off)
    {
        val_rec v{};
        ld_val(&v, vtb_area(handle)->rec + off, K_INT, 0, 0);
        return v.integer;
    }
    // A new object in the table's pool, as a received one is.
    prg_obj *object()
    {
        prg_obj *o = static_cast<prg_obj *>(kvg_malloc(pool, sizeof(prg_obj)));
        std::memset(static_cast<void *>(o), 0, sizeof *o);
        EXPECT_EQ(cobjinit(o, pool), 0);
        return o;
    }
    // Installs the filter "field at offset off > x".
    int filter_gt(int off, int x)
    {
        prg_obj *o = object();
        int f = addexp(o, N_FIELD, handle, off, 0, K_INT, 0);
        val_rec v{};
        v.kind = K_INT;
        v.integer = x;
        int gt = addexp(o, EV_GT, 0, f, stfcst(o, &v), 0, 0);
        drv_objreq q{};
        q.obj = o;
        q.w[0] = gt;
        rq_call c{};
        c.handle = handle;
        c.rec = &q;
        return slots[DRV_SETFILT](&c);
    }
    // First row of a key range on key k: the status, the first field in *a.
    int readkey(int k, const std::vector<uint8_t> &lo, const std::vector<uint8_t> &hi, int *a)
    {
        drv_rdreq q{};
        q.hintidx = k;
        uint8_t l[DRV_KEYMAX], h[DRV_KEYMAX];
        std::memcpy(l, lo.data(), DRV_KEYMAX);
        std::memcpy(h, hi.data(), DRV_KEYMAX);
        q.key = l;
        q.key2 = h;
        rq_call c{};
        c.handle = handle;
        c.rec = &q;
        clrerr();
        int r = slots[DRV_READKEY](&c);
        if (r == 0)
            *a = at(0);
        return r;
    }
    // Defines a one-part key over field i: its part number.
    int defkey(int i, bool desc)
    {
        prg_obj *o = object();
        int f = addexp(o, N_FIELD, handle, 4 * i, 0, K_INT, 0);
        int part = addexp(o, N_KEYNAME, f, 0, 0, desc ? 1 : 0, 0);
        drv_objreq q{};
        q.obj = o;
        q.n = 1;
        q.bytes[0] = uint8_t(part);
        rq_call c{};
        c.handle = handle;
        c.rec = &q;
        int r = slots[DRV_DEFKEY](&c);
        EXPECT_GT(r, 0) << corefix::detail();
        return q.bytes[0];
    }
};

class VirtualTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        corefix::start();
        static bool done = false;
        if (!done) {
            done = true;
            fsrsetup();
            vtb_register();
        }
        clrerr();
    }
};

// Image of one integer part.
std::vector<uint8_t> intkey(int x)
{
    std::vector<uint8_t> img(DRV_KEYMAX, 0);
    val_rec v{};
    v.kind = K_INT;
    v.integer = x;
    img[0] = 1;
    pk_val(img.data() + 1, DRV_KEYMAX - 1, &v, 0);
    return img;
}

} // namespace

TEST_F(VirtualTable, RowsOfThreeArraysReadInOrder)
{
    std::string a = intarr({1, 2, 3, 4, 5}), b = intarr({10, 20, 30, 40, 50}), c = intarr({7, 7, 7, 7, 7});
    Vtb t({a, b, c});
    ASSERT_GT(t.open(), 0) << corefix::detail();
    std::vector<int> got;
    int x = 0;
    ASSERT_EQ(t.read(0, 0, &x), 0);
    got.push_back(x);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(t.read(2, 0, &x), 0);
        got.push_back(x);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(t.read(2), RS_END);
    // last, then previous goes on from the row read
    ASSERT_EQ(t.read(1, 0, &x), 0);
    EXPECT_EQ(x, 5);
    ASSERT_EQ(t.read(3, 0, &x), 0);
    EXPECT_EQ(x, 4);
    ASSERT_EQ(t.read(4, 0, &x), 0);
    EXPECT_EQ(x, 4);
    // the arrays are read at each load: a change after the open is seen
    putint(a, 3, 99);
    ASSERT_EQ(t.read(4, 0, &x), 0);
    EXPECT_EQ(x, 99);
    // key modes on key 0 and modes above 9
    EXPECT_EQ(t.read(5), -21);
    EXPECT_EQ(t.read(10), -E_NOTSUP);
    EXPECT_EQ(corefix::detail(), "vtbread");
}

TEST_F(VirtualTable, OpenRefusesBadShapesAndForgedNames)
{
    std::string a = intarr({1, 2, 3, 4, 5}), b = intarr({1, 2, 3, 4, 5, 6});
    {
        Vtb t({a, b});
        EXPECT_EQ(t.open(), -E_NDIM);
        EXPECT_EQ(corefix::detail().rfind(b + "(", 0), 0u) << corefix::detail();
    }
    {
        Vtb t({a}, 2); // a field left over
        EXPECT_EQ(t.open(), -E_COUNT);
        EXPECT_EQ(corefix::detail(), "ARR");
    }
    Vtb t({a});
    char other[8];
    ASSERT_EQ(ltostr64(other, sizeof other, VTB_NREG), 0); // a free slot
    for (const char *name : {"", "abc", "zzzzzzzz", static_cast<const char *>(other)}) {
        EXPECT_EQ(t.open(name), -E_BADARG) << name;
        EXPECT_EQ(corefix::detail(), "vtbopen");
    }
}

TEST_F(VirtualTable, WritesAreRefusedAndChangeNothing)
{
    std::string a = intarr({1, 2, 3});
    Vtb t({a});
    ASSERT_GT(t.open(), 0);
    for (int s : {14, 15, 16, 19, 30}) {
        rq_call c{};
        c.handle = t.handle;
        drv_objreq q{};
        c.rec = &q;
        clrerr();
        EXPECT_EQ(t.slots[s](&c), -E_NOTSUP) << s;
        EXPECT_EQ(corefix::detail(), "vtb");
    }
    EXPECT_EQ(getint(a, 0), 1);
    EXPECT_EQ(getint(a, 2), 3);
}

TEST_F(VirtualTable, DefinedKeysOrderTheRows)
{
    std::string a = intarr({10, 30, 20, 50, 40});
    Vtb t({a});
    ASSERT_GT(t.open(), 0);
    int down = t.defkey(0, true);
    ASSERT_GT(down, 0);
    int x = 0;
    ASSERT_EQ(t.read(0, down, &x), 0);
    EXPECT_EQ(x, 50);
    ASSERT_EQ(t.read(2, down, &x), 0);
    EXPECT_EQ(x, 40);
    ASSERT_EQ(t.read(1, down, &x), 0);
    EXPECT_EQ(x, 10);

    int up = t.defkey(0, false);
    ASSERT_GT(up, 0);
    auto k25 = intkey(25), k30 = intkey(30);
    struct {
        int mode;
        std::vector<uint8_t> key;
        int want;
    } cases[] = {{7, k25, 30}, {6, k30, 40}, {7, k30, 30}, {5, k30, 30},
                 {8, k30, 20}, {9, k25, 20}, {9, k30, 30}};
    for (auto &c : cases) {
        ASSERT_EQ(t.read(c.mode, up, &x, c.key.data(), 1), 0) << c.mode;
        EXPECT_EQ(x, c.want) << c.mode;
    }
    // after a backward key mode, next goes on from the row read
    ASSERT_EQ(t.read(8, up, &x, k30.data(), 1), 0);
    EXPECT_EQ(x, 20);
    ASSERT_EQ(t.read(2, up, &x), 0);
    EXPECT_EQ(x, 30);
    EXPECT_EQ(t.read(5, up, &x, intkey(35).data(), 1), RS_END);
}

TEST_F(VirtualTable, FiltersAreReadPast)
{
    std::string a = intarr({10, 30, 20, 50, 40});
    Vtb t({a});
    ASSERT_GT(t.open(), 0);
    ASSERT_GT(t.filter_gt(0, 25), 0) << corefix::detail();
    std::vector<int> got;
    int x = 0;
    for (int r = t.read(0, 0, &x); r == 0; r = t.read(2, 0, &x))
        got.push_back(x);
    EXPECT_EQ(got, (std::vector<int>{30, 50, 40}));
    // previous goes on as previous; current on a refused row answers 4
    ASSERT_EQ(t.read(1, 0, &x), 0);
    EXPECT_EQ(x, 40);
    ASSERT_EQ(t.read(3, 0, &x), 0);
    EXPECT_EQ(x, 50);
    ASSERT_EQ(t.read(3, 0, &x), 0);
    EXPECT_EQ(x, 30);
    EXPECT_EQ(t.read(3, 0, &x), RS_END);
}

TEST_F(VirtualTable, TwoSubscriptArraysFillArrayFields)
{
    std::string m = "VM" + std::to_string(++seq);
    int sizes[2] = {2, 3};
    ASSERT_EQ(varcreate(langfix::cls_v, m.c_str(), K_INT, 0, sizes, nullptr, 2, nullptr), 0);
    var_desc *d = nullptr;
    ASSERT_GE(varlookup(langfix::cls_v, m.c_str(), &d), 0);
    int sz[2], lo[2];
    give_vrange(d, sz, lo, 2);
    for (int i = 0; i < 2; ++i)
        for (int r = 0; r < 3; ++r) {
            int16_t idx[2] = {int16_t(lo[0] + i), int16_t(lo[1] + r)};
            langfix::val v;
            langfix::setint(&v, 10 * (i + 1) + r);
            ASSERT_GE(varput(d, idx, 2, &v), 0);
        }
    std::string b = intarr({7, 8, 9});
    {
        Vtb t({m, b}, 2, {2, 1});
        ASSERT_GT(t.open(), 0) << corefix::detail();
        int x = 0;
        ASSERT_EQ(t.read(0, 0, &x), 0);
        ASSERT_EQ(t.read(2, 0, &x), 0);
        EXPECT_EQ(t.at(0), 11);
        EXPECT_EQ(t.at(4), 21);
        EXPECT_EQ(t.at(8), 8);
    }
    {
        Vtb t({m, b}, 2, {3, 1}); // the array field wants three elements
        EXPECT_EQ(t.open(), -E_COUNT);
    }
}

TEST_F(VirtualTable, KeyRangesStayInsideTheirBounds)
{
    std::string a = intarr({10, 30, 20, 50, 40});
    Vtb t({a});
    ASSERT_GT(t.open(), 0);
    int up = t.defkey(0, false);
    std::vector<int> got;
    int x = 0;
    for (int r = t.readkey(up, intkey(20), intkey(40), &x); r == 0; r = t.read(RD_RANGE | 2, up, &x))
        got.push_back(x);
    EXPECT_EQ(got, (std::vector<int>{20, 30, 40}));
    // next on the range cursor with another key: no key range there
    EXPECT_EQ(t.read(RD_RANGE | 2, 0, &x), RS_NOKEY);
    EXPECT_EQ(t.readkey(up, intkey(41), intkey(49), &x), RS_END);
    EXPECT_EQ(t.readkey(17, intkey(1), intkey(2), &x), -21);
}

TEST_F(VirtualTable, ArraysOfACompiledListAreRegistered)
{
    std::string a = intarr({1, 2, 3, 4, 5}), b = intarr({6, 7, 8, 9, 10});
    corefix::obj src;
    std::string text = "#" + a + ", " + b + "(2..4)";
    int e = pars_string(&src, text.c_str());
    ASSERT_GT(e, 0) << corefix::detail();
    int reg = crevtb(&src, e, kvg_defpool());
    ASSERT_GT(reg, 0) << corefix::detail();
    Vtb t({});
    vtb_argdrop(t.reg);
    t.reg = reg;
    t.fld.resize(2);
    t.fld[1] = t.fld[0] = fld_desc{0, K_INT, 1, 0, "F0", 0};
    t.fld[1].offset = 4;
    t.reclen = 8;
    // the whole first array against three elements of the second
    EXPECT_EQ(t.open(), -E_NDIM);

    // slices of the same length: their rows start at the written index
    corefix::obj same;
    text = "#" + a + "(2..4), " + b + "(2..4)";
    ASSERT_GT(e = pars_string(&same, text.c_str()), 0);
    ASSERT_GT(reg = crevtb(&same, e, kvg_defpool()), 0);
    vtb_argdrop(t.reg);
    t.reg = reg;
    ASSERT_GT(t.open(), 0) << corefix::detail();
    int x = 0, lower = 2 - elem(a, 0).idx; // 0-based position of index 2
    ASSERT_EQ(t.read(0, 0, &x), 0);
    EXPECT_EQ(x, getint(a, lower));
    EXPECT_EQ(t.at(4), getint(b, lower));
    ASSERT_EQ(t.read(1, 0, &x), 0);
    EXPECT_EQ(x, getint(a, lower + 2));
    // a list item that is no variable
    corefix::obj bad;
    e = pars_string(&bad, "@1 + 2");
    ASSERT_GT(e, 0);
    clrerr();
    EXPECT_EQ(crevtb(&bad, e, kvg_defpool()), -E_BADARG);
    EXPECT_EQ(corefix::detail(), "crevtb");
}
