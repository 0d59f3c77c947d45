/*
 * Exercises variable creation, element access, slices passed as parameters, class-to-class
 * transfer and compiled references, mostly by comparing return codes and stored values. Tests make
 * their variables in tmpcls classes, look descriptors up by name and go through the small get and
 * put helpers below. The error record is shared state, so a test clears it after an expected
 * failure and before it checks the next error name. Tests that resolve names through the default
 * class path save that path first and put it back at the end. Descriptor pointers are mostly
 * fetched again after a creation or deletion, because both shift the sorted descriptor table.
 */
#include "langfix.h"

#include <cstring>
#include <vector>

using namespace langfix;

namespace {
// Common fixture: start() runs once for the whole suite, while the error record is cleared before
// each test, so that one test's expected errors cannot show up in another's errname() or
// errfirst().
class Var : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    void SetUp() override { clrerr(); }
};

// Looks a variable up and marks the test as failed when it is missing, but still returns the null
// pointer, since GoogleTest's ASSERT macros need a void function. The pointer holds until the next
// creation or deletion in the same class.
var_desc *need(int cls, const char *name)
{
    var_desc *d = varneed(cls, name);
    EXPECT_NE(d, nullptr) << name;
    return d;
}

// Reads one element through varget. The length of the list is the number of indices, so {} reads
// the start of the variable and {2, 3} a matrix cell. The result has meaning for integer
// variables, because the integer member is read without a conversion.
int geti(var_desc *d, std::vector<int16_t> idx)
{
    val r;
    EXPECT_EQ(varget(d, idx.data(), static_cast<int>(idx.size()), &r), 0);
    return r->integer;
}

// Stores through varput, so a parameter's callback is taken just as it would be in real use.
void puti(var_desc *d, std::vector<int16_t> idx, int x)
{
    val v;
    setint(&v, x);
    EXPECT_EQ(varput(d, idx.data(), static_cast<int>(idx.size()), &v), 0);
}

// Text counterpart of geti for vectors: exactly one index is passed, which varaddr refuses for a
// matrix.
std::string gets(var_desc *d, int16_t i)
{
    val r;
    EXPECT_EQ(varget(d, &i, 1, &r), 0);
    return text(&r);
}

void puts(var_desc *d, int16_t i, const char *s)
{
    val v;
    settext(&v, s);
    EXPECT_EQ(varput(d, &i, 1, &v), 0);
}
} // namespace

TEST_F(Var, VectorBounds)
{
    tmpcls c("VB");
    // With ten elements from lower bound 1, the valid indices are 1 to 10; the test writes both
    // ends and then tries the neighbours 0 and 11.
    int size = 10, low = 1;
    ASSERT_EQ(varcreate(c.cls, "TAB", K_INT, 0, &size, &low, 1, nullptr), 0);
    var_desc *d = need(c.cls, "TAB");
    puti(d, {1}, 11);
    puti(d, {10}, 20);
    EXPECT_EQ(geti(d, {1}), 11);
    EXPECT_EQ(geti(d, {10}), 20);
    for (int16_t bad : {0, 11}) {
        clrerr();
        val r;
        EXPECT_EQ(varget(d, &bad, 1, &r), -E_INDEX);
        // varaddr records the error with the index, such as TAB(11), and varget then records one
        // with the bare name. The name expected here shows that the first record is the one kept.
        EXPECT_EQ(errname(), "TAB(" + std::to_string(bad) + ")");
    }
    clrerr();
    int16_t two[] = {1, 1};
    // The number of indices is compared before their values, so two indices on a vector give
    // E_NDIM although 1 is a valid index.
    EXPECT_EQ(varaddr(d, two, 2), nullptr);
    EXPECT_EQ(errfirst(), E_NDIM);
    EXPECT_EQ(errname(), "TAB");
}

TEST_F(Var, ShapesAndPositions)
{
    tmpcls c("SH");
    // No dimensions means a scalar, which is stored as one dimension of size 1 with lower bound 0.
    // That is why index 0 and no index give the same address below.
    ASSERT_EQ(varcreate(c.cls, "S", K_INT, 0, nullptr, nullptr, 0, nullptr), 0);
    var_desc *s = need(c.cls, "S");
    EXPECT_EQ(s->ndim, 1);
    int16_t zero = 0;
    EXPECT_EQ(varaddr(s, &zero, 1), varaddr(s, nullptr, 0));

    int sizes[] = {3, 4}, lowers[] = {1, 0};
    // The pointer s must not be used after this call: M sorts before S, so the insertion moves S
    // up one place in the descriptor table.
    ASSERT_EQ(varcreate(c.cls, "M", K_INT, 0, sizes, lowers, 2, nullptr), 0);
    var_desc *m = need(c.cls, "M");
    auto *base = static_cast<uint8_t *>(varaddr(m, nullptr, 0));
    int16_t at[] = {3, 2};
    // The last index varies fastest. Row 3 is two rows past lower bound 1, so the element is
    // number 2 * 4 + 2 = 10, at byte 40 for 4-byte integers.
    EXPECT_EQ(static_cast<uint8_t *>(varaddr(m, at, 2)) - base, ((3 - 1) * 4 + 2) * 4);
    EXPECT_EQ(varsize(m), 48);
    int gs[4], gl[4];
    // Asking for four dimensions of a matrix gives its own two, then fills the others with size 1
    // and lower bound 0. The return value stays the real number, 2.
    EXPECT_EQ(give_vrange(m, gs, gl, 4), 2);
    EXPECT_EQ(gs[1], 4);
    EXPECT_EQ(gl[0], 1);
    EXPECT_EQ(gs[3], 1);
    // givedim answers three questions by sign: 0 asks for the number of dimensions, 2 for the
    // second size, and -1 for the first lower bound.
    EXPECT_EQ(givedim(m, 0), 2);
    EXPECT_EQ(givedim(m, 2), 4);
    EXPECT_EQ(givedim(m, -1), 1);
    EXPECT_EQ(givedim(m, 3), -E_BADARG);
    EXPECT_EQ(errname(), "givedim");
}

TEST_F(Var, SizesBeyondTheDataAreaAreRefused)
{
    tmpcls c("BIG");
    int four[] = {65535, 65535, 65535, 65535};
    // The true product, about 1.8e19, does not fit a signed 64-bit integer. satmul stops at 2^40
    // instead, which is still far above the 32-bit limit of the data area, so dataroom refuses it.
    EXPECT_EQ(varcreate(c.cls, "HUGE", K_INT, 0, four, nullptr, 4, nullptr), -E_NOMEM);
    EXPECT_EQ(errname(), "[BIG]");
    clrerr();
    int three[] = {65535, 65535, 8}; // 32 GiB of doubles
    EXPECT_EQ(varcreate(c.cls, "H3", K_DBL, 0, three, nullptr, 3, nullptr), -E_NOMEM);
    clrerr();
    int near[] = {65535, 65535, 256, 65535}; // a product just short of 2^40, of 512-byte texts
    // The first three sizes multiply to 1099478073600, below the cap of 1099511627776. Multiplying
    // by the fourth would pass the cap, so the product becomes the cap and stays there through the
    // element size.
    EXPECT_EQ(varcreate(c.cls, "H4", K_WSTR, 255, near, nullptr, 4, nullptr), -E_NOMEM);
    clrerr();
    // 70000 bytes would fit a 32-bit data area, but the size has to fit a 16-bit field, so
    // shapefits refuses it before any room is asked for.
    int wide = 70000;
    EXPECT_EQ(varcreate(c.cls, "W", K_BYTE, 0, &wide, nullptr, 1, nullptr), -E_NOMEM);
    clrerr();
    EXPECT_EQ(cre_tin(c.cls, K_INT, 0, four, 4), -E_NOMEM);
    // The class is still usable.
    clrerr();
    // Two integers take 8 bytes. Finding exactly 8 used shows that none of the refused requests
    // left bytes behind.
    EXPECT_EQ(varcreate1(c.cls, "OK", K_INT, 0, 2), 0);
    EXPECT_EQ(clsattr(c.cls, 5), 8);
}

TEST_F(Var, CreateErrors)
{
    // This class has 16 data bytes and one descriptor and may not grow, so each limit can be
    // reached separately.
    tmpcls c("CE", CK_C, 16, 1, 0);
    ASSERT_EQ(varcreate1(c.cls, "A", K_INT, 0, 2), 0);
    // The duplicate check comes before the room checks, so the full descriptor table does not hide
    // error 61.
    EXPECT_EQ(varcreate1(c.cls, "A", K_INT, 0, 1), -61);
    EXPECT_EQ(errname(), "A");
    clrerr();
    // A uses 8 of the 16 bytes, so B's 4 bytes still fit and the descriptor table is what runs
    // out. That error carries the plain class name, while a full data area puts the name in
    // brackets.
    EXPECT_EQ(varcreate1(c.cls, "B", K_INT, 0, 1), -E_NOMEM); // descriptors full
    EXPECT_EQ(errname(), "CE");
    clrerr();
    EXPECT_EQ(varcreate1(c.cls, "Z", K_INT, 0, 0), -E_INDEX); // no bytes
    clrerr();
    int big = 10;
    tmpcls d("CF", CK_C, 16, 4, 0);
    // Ten integers need 40 bytes, and the area has 16 and cannot grow.
    EXPECT_EQ(varcreate(d.cls, "X", K_INT, 0, &big, nullptr, 1, nullptr), -E_NOMEM);
    EXPECT_EQ(errname(), "[CF]");
    clrerr();
    ASSERT_EQ(varcreate1(d.cls, "E", K_STR8, 0, 1), 0); // one byte
    EXPECT_EQ(need(d.cls, "E")->len, 1);
    EXPECT_EQ(vardelete(need(d.cls, "E")), -E_NOCREATE); // class may not grow
    EXPECT_EQ(errname(), "[CF]");
}

TEST_F(Var, EmptyTextsTakeOneByteEach)
{
    // Texts declared without length get one character per element.
    tmpcls c("ZL");
    ASSERT_EQ(varcreate1(c.cls, "E", K_STR8, 0, 5), 0);
    ASSERT_EQ(varcreate1(c.cls, "N", K_INT, 0, 1), 0);
    // Five one-byte texts and one 4-byte integer. N was created after E, so its bytes follow
    // directly on E's last element.
    EXPECT_EQ(clsattr(c.cls, 5), 5 + 4);
    for (int16_t i = 0; i < 5; ++i)
        puts(need(c.cls, "E"), i, "xyz");
    // If a store into E wrote more than one byte, the one into E(4) would run into N; N still
    // being 0 shows that the texts were cut.
    EXPECT_EQ(geti(need(c.cls, "N"), {0}), 0);
    EXPECT_EQ(gets(need(c.cls, "E"), 4), "x");
    int none = 0;
    // A text vector of size 0 still takes one byte, which brings the total from 9 to 10.
    ASSERT_EQ(varcreate(c.cls, "Z", K_STR8, 0, &none, nullptr, 1, nullptr), 0);
    EXPECT_EQ(clsattr(c.cls, 5), 5 + 4 + 1);
}

TEST_F(Var, DeleteMovesFollowingVariables)
{
    tmpcls c("DEL");
    for (const char *n : {"A", "B", "C"})
        ASSERT_EQ(varcreate1(c.cls, n, K_INT, 0, 3), 0);
    puti(need(c.cls, "C"), {2}, 77);
    puti(need(c.cls, "A"), {0}, 5);
    int sizes[] = {2, 2};
    ASSERT_EQ(varcreate(c.cls, "D", K_INT, 0, sizes, nullptr, 2, nullptr), 0);
    puti(need(c.cls, "D"), {1, 1}, 9);
    // B holds bytes 12 to 23. Deleting it moves C from offset 24 to 12 and D from 36 to 24, so the
    // reads below check that the offsets were corrected together with the bytes.
    EXPECT_EQ(vardelete(need(c.cls, "B")), 0);
    EXPECT_EQ(clsattr(c.cls, 1), 3);
    EXPECT_EQ(clsattr(c.cls, 5), 12 + 12 + 16);
    EXPECT_EQ(geti(need(c.cls, "C"), {2}), 77);
    EXPECT_EQ(geti(need(c.cls, "A"), {0}), 5);
    EXPECT_EQ(geti(need(c.cls, "D"), {1, 1}), 9);
    EXPECT_EQ(varneed(c.cls, "B"), nullptr);
    // Chains are reused after a deletion.
    clrerr();
    EXPECT_EQ(vardelete(need(c.cls, "D")), 0);
    ASSERT_EQ(varcreate(c.cls, "D2", K_INT, 0, sizes, nullptr, 2, nullptr), 0);
    // D2 lies on the bytes that D used, where the 9 was left after the deletion. Reading 0 shows
    // that varcreate clears reused bytes.
    EXPECT_EQ(geti(need(c.cls, "D2"), {1, 1}), 0);
}

TEST_F(Var, ExternalStorageSurvivesAreaMoves)
{
    static int32_t outside[3] = {1, 2, 3};
    tmpcls c("EXT", CK_C, 64, 4, 1);
    // The array lies outside the data area, so its descriptor holds the distance from the area's
    // start, which has to change whenever the area moves.
    ASSERT_EQ(varextern(c.cls, "OUT", K_INT, 0, 3, outside, io_long), 0);
    EXPECT_EQ(varextern(c.cls, "OUT", K_INT, 0, 3, outside, io_long), -E_NOCREATE);
    clrerr();
    ASSERT_EQ(varcreate1(c.cls, "IN", K_INT, 0, 4), 0);
    puti(need(c.cls, "IN"), {3}, 44);
    // Grow the area several times.
    for (int i = 0; i < 40; ++i) {
        std::string n = "V" + std::to_string(i);
        ASSERT_EQ(varcreate1(c.cls, n.c_str(), K_DBL, 0, 100), 0);
    }
    EXPECT_GT(clsattr(c.cls, 6), 4096 * 7);
    EXPECT_EQ(geti(need(c.cls, "OUT"), {2}), 3);
    puti(need(c.cls, "OUT"), {0}, 10);
    EXPECT_EQ(outside[0], 10);
    EXPECT_EQ(geti(need(c.cls, "IN"), {3}), 44);
    // Storage moved elsewhere.
    static int32_t other[3] = {7, 8, 9};
    // varmove changes just the storage address, so the same name now reads from the other array.
    ASSERT_EQ(varmove(c.cls, "OUT", other), 0);
    EXPECT_EQ(geti(need(c.cls, "OUT"), {1}), 8);
    EXPECT_EQ(vardelete(need(c.cls, "OUT")), -E_NOCREATE); // has a callback
}

TEST_F(Var, ShiftElements)
{
    tmpcls c("SHV");
    int size = 5, low = 1;
    ASSERT_EQ(varcreate(c.cls, "T", K_WSTR, 4, &size, &low, 1, nullptr), 0);
    var_desc *d = need(c.cls, "T");
    auto fill = [&] {
        const char *v[] = {"A", "B", "C", "D", "E"};
        for (int i = 0; i < 5; ++i)
            puts(d, static_cast<int16_t>(i + 1), v[i]);
    };
    auto all = [&] {
        std::vector<std::string> r;
        for (int16_t i = 1; i <= 5; ++i)
            r.push_back(gets(d, i));
        return r;
    };
    fill();
    // Range 1 to 5 moved up by 2: elements 3, 4 and 5 take the old 1, 2 and 3, and the first two
    // become empty.
    ASSERT_EQ(shvtab(d, 1, 2, 5), 0);
    EXPECT_EQ(all(), (std::vector<std::string>{"", "", "A", "B", "C"}));
    fill();
    ASSERT_EQ(shvtab(d, 1, -2, 5), 0);
    EXPECT_EQ(all(), (std::vector<std::string>{"C", "D", "E", "", ""}));
    // Shifts longer than the range empty it and leave the rest alone.
    fill();
    // A shift of 4 over the range 1 to 3 has nothing to move. The clearing has to start at 3
    // rather than at 1 + 4 - 1 = 4, or D would be lost.
    ASSERT_EQ(shvtab(d, 1, 4, 3), 0);
    EXPECT_EQ(all(), (std::vector<std::string>{"", "", "", "D", "E"}));
    fill();
    // The mirror case: 5 - 4 + 1 = 2 lies before the range, so clearing begins at 3 and B
    // survives.
    ASSERT_EQ(shvtab(d, 3, -4, 5), 0);
    EXPECT_EQ(all(), (std::vector<std::string>{"A", "B", "", "", ""}));
    EXPECT_EQ(shvtab(d, 1, 1, 6), -E_INDEX);
    EXPECT_EQ(errname(), "T(6)");
    clrerr();
    EXPECT_EQ(shvtab(nullptr, 1, 1, 2), -E_BADARG);
    EXPECT_EQ(errname(), "shvtab 1");
    // Joining the texts.
    fill();
    char16_t *out = nullptr;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    // The joined text is allocated in the pool, so it has to be read before kvg_free releases the
    // pool.
    EXPECT_EQ(varjoin(d, 2, 4, &out, pool), 3);
    EXPECT_EQ(std::u16string(out), u"BCD");
    kvg_free(pool);
}

TEST_F(Var, ParameterSlices)
{
    tmpcls c("PAR");
    int size = 10, low = 1;
    ASSERT_EQ(varcreate(c.cls, "VEC", K_INT, 0, &size, &low, 1, nullptr), 0);
    var_desc *vec = need(c.cls, "VEC");
    for (int16_t i = 1; i <= 10; ++i)
        puti(vec, {i}, i * 10);
    arg_ent arg{};
    int16_t st = 3, cnt = 4;
    // Start 3 and count 4 select VEC(3) to VEC(6). P is then declared from 1 to 4, so P(1) is
    // VEC(3) and P(4) is VEC(6).
    ASSERT_EQ(slicefill(vec, &st, &cnt, 1, &arg), 1);
    tmpcls l("CALL", CK_L);
    int psize = 4, plow = 1;
    ASSERT_EQ(parcreate(vec, l.cls, "P", K_INT, 0, &psize, &plow, 1, io_param, &arg), 0);
    var_desc *p = need(l.cls, "P");
    EXPECT_EQ(geti(p, {1}), 30);
    EXPECT_EQ(geti(p, {4}), 60);
    puti(p, {2}, 400);
    EXPECT_EQ(geti(vec, {4}), 400);
    // Indices outside the slice reach nothing of the vector.
    for (int16_t bad : {0, 5}) {
        clrerr();
        val v;
        setint(&v, -1);
        EXPECT_EQ(varput(p, &bad, 1, &v), -E_INDEX) << bad;
        EXPECT_EQ(errname(), "P(" + std::to_string(bad) + ")");
    }
    EXPECT_EQ(geti(vec, {2}), 20);
    EXPECT_EQ(geti(vec, {7}), 70);
    clrerr();
    // Without an index the callback clears the whole slice, so elements 3 to 6 become 0 and their
    // neighbours keep their values.
    ASSERT_EQ(varclr(p, nullptr, 0), 0);
    std::vector<int> got;
    for (int16_t i = 1; i <= 10; ++i)
        got.push_back(geti(vec, {i}));
    EXPECT_EQ(got, (std::vector<int>{10, 20, 0, 0, 0, 0, 70, 80, 90, 100}));
    EXPECT_EQ(vardelete(p), -E_NOCREATE);
    EXPECT_EQ(errname(), "[CALL]");
    clrerr();
    // Slice out of range and kind mismatch.
    st = 8;
    // Start 8 plus count 4 gives 12, past the 11 that ends the vector, so the slice is refused.
    EXPECT_EQ(slicefill(vec, &st, &cnt, 1, &arg), -E_INDEX);
    clrerr();
    EXPECT_EQ(parcreate(vec, l.cls, "Q", K_DBL, 0, &psize, &plow, 1, io_param, &arg), -E_KIND);
    clrerr();
    // The referenced variable changes shape: error 70.
    st = 3;
    ASSERT_EQ(slicefill(vec, &st, &cnt, 1, &arg), 1);
    ASSERT_EQ(parcreate(vec, l.cls, "R", K_INT, 0, &psize, &plow, 1, io_param, &arg), 0);
    ASSERT_EQ(vardelete(vec), 0);
    int nsize[] = {2, 2};
    // R keeps the name and the old shape of VEC. The new VEC has two dimensions instead of one,
    // which io_param notices at the next access.
    ASSERT_EQ(varcreate(c.cls, "VEC", K_INT, 0, nsize, nullptr, 2, nullptr), 0);
    val r;
    int16_t one = 1;
    EXPECT_EQ(varget(need(l.cls, "R"), &one, 1, &r), -E_SHAPE);
    EXPECT_EQ(errname(), "R");
}

TEST_F(Var, ParameterOfAMatrixRow)
{
    tmpcls c("MAT");
    int sizes[] = {3, 4};
    ASSERT_EQ(varcreate(c.cls, "M", K_INT, 0, sizes, nullptr, 2, nullptr), 0);
    var_desc *m = need(c.cls, "M");
    for (int16_t i = 0; i < 3; ++i)
        for (int16_t j = 0; j < 4; ++j)
            puti(m, {i, j}, i * 10 + j);
    arg_ent arg{};
    int16_t st[] = {1, 1}, cnt[] = {0, 2}; // row 1, columns 1 and 2
    // Count 0 fixes the row at 1, and count 2 leaves columns 1 and 2 free. ROW therefore takes a
    // single index although two dimensions are described.
    ASSERT_EQ(slicefill(m, st, cnt, 2, &arg), 2);
    tmpcls l("CALL2", CK_L);
    int psize = 2;
    ASSERT_EQ(parcreate(m, l.cls, "ROW", K_INT, 0, &psize, nullptr, 1, io_param, &arg), 0);
    var_desc *row = need(l.cls, "ROW");
    EXPECT_EQ(geti(row, {0}), 11);
    EXPECT_EQ(geti(row, {1}), 12);
    ASSERT_EQ(varclr(row, nullptr, 0), 0);
    EXPECT_EQ(geti(m, {1, 1}), 0);
    EXPECT_EQ(geti(m, {1, 2}), 0);
    EXPECT_EQ(geti(m, {1, 3}), 13);
    EXPECT_EQ(geti(m, {2, 1}), 21);
}

TEST_F(Var, TransferIntoARow)
{
    tmpcls rec("REC"), dst("ARR");
    ASSERT_EQ(varcreate1(rec.cls, "A", K_INT, 0, 1), 0);
    ASSERT_EQ(varcreate1(rec.cls, "B", K_WSTR, 5, 1), 0);
    ASSERT_EQ(varcreate1(rec.cls, "ONLY", K_INT, 0, 1), 0);
    int size = 4, low = 1;
    ASSERT_EQ(varcreate(dst.cls, "A", K_DBL, 0, &size, &low, 1, nullptr), 0);
    ASSERT_EQ(varcreate(dst.cls, "B", K_WSTR, 5, &size, &low, 1, nullptr), 0);
    puti(need(rec.cls, "A"), {0}, 42);
    puts(need(rec.cls, "B"), 0, "xy");
    // Position 3 picks index 3 in the lower-bound-1 vectors of ARR. A is converted from integer to
    // double on the way, and ONLY is passed over because ARR has no such name.
    ASSERT_EQ(trans_classe(dst.cls, rec.cls, 3, 1), 0);
    val r;
    int16_t three = 3, two = 2;
    ASSERT_EQ(varget(need(dst.cls, "A"), &three, 1, &r), 0);
    EXPECT_EQ(r->kind, K_DBL);
    EXPECT_EQ(r->real, 42.0);
    EXPECT_EQ(gets(need(dst.cls, "B"), 3), "xy");
    EXPECT_EQ(gets(need(dst.cls, "B"), 2), "");
    (void)two;
    // And back out of the row.
    puti(need(rec.cls, "A"), {0}, 0);
    // With direction -1 the position applies to the source, so ARR's element 3 goes back into the
    // scalars of REC.
    ASSERT_EQ(trans_classe(rec.cls, dst.cls, 3, -1), 0);
    EXPECT_EQ(geti(need(rec.cls, "A"), {0}), 42);
    EXPECT_EQ(trans_classe(dst.cls, CLS_MAX, 1, 0), -E_NOCLASS);
}

TEST_F(Var, CompiledReferences)
{
    tmpcls c("REF");
    // The default class path is shared by the tests, so it is saved here and restored in the last
    // line. The path set for the test is a class number followed by 0.
    std::vector<int32_t> saved(8);
    clspathget(CK_NONE, saved.data(), 8);
    int32_t path[] = {c.cls, 0};
    clspathset(CK_NONE, path);
    int sizes[] = {3, 4};
    ASSERT_EQ(varcreate(c.cls, "M", K_INT, 0, sizes, nullptr, 2, nullptr), 0);
    puti(need(c.cls, "M"), {2, 3}, 23);
    prog p;
    int i2 = p.intc(2), i3 = p.intc(3);
    // Word 5 links an index expression to the next one, so the reference stands for M(2, 3).
    p.at(i2)->w[5] = static_cast<uint16_t>(i3);
    int ref = p.node(N_VAR, 0, p.ref("M"), i2);
    val r;
    ASSERT_EQ(loadvar(&r, &p, p.at(ref)), 0);
    EXPECT_EQ(r->integer, 23);
    // Index values beyond 16 bits.
    int big = p.intc(40000);
    int ref2 = p.node(N_VAR, 0, p.ref("M"), big);
    int sel, refn;
    int16_t idx[4];
    // 40000 does not fit the 16-bit index and is refused instead of wrapping to a negative number.
    EXPECT_EQ(varidx(&p, p.at(ref2), &sel, &refn, idx), -E_VALUE);
    EXPECT_EQ(errname(), "M");
    clrerr();
    EXPECT_EQ(varidx(&p, p.at(big), &sel, &refn, idx), -E_BADARG);
    EXPECT_EQ(errname(), "var_inf");
    clrerr();
    // A slice: row 2, columns 1 to 3.
    int s1 = p.intc(2), s2 = p.intc(1);
    p.at(s1)->w[5] = static_cast<uint16_t>(s2);
    // A node whose first word is 0 is an omitted end. It leaves row 2 fixed with count 0, while
    // columns 1 to 3 give the count 3 - 1 + 1 = 3.
    int e1 = p.node(0), e2 = p.intc(3);
    p.at(e1)->w[5] = static_cast<uint16_t>(e2);
    int sl = p.node(N_VAR, 0, p.ref("M"), s1, e1);
    arg_ent arg{};
    ASSERT_EQ(varslice(&p, p.at(sl), &arg), 2);
    EXPECT_EQ(arg.kind, ARG_REF);
    EXPECT_EQ(arg.start[0], 2);
    EXPECT_EQ(arg.count[0], 0);
    EXPECT_EQ(arg.start[1], 1);
    EXPECT_EQ(arg.count[1], 3);
    // dim()
    int d1 = p.node(N_VAR, 0, p.ref("M"));
    int two = p.intc(2);
    // For dim() the link in word 5 of the variable node leads to the second argument, so this asks
    // for dim(M, 2), the 4 columns.
    p.at(d1)->w[5] = static_cast<uint16_t>(two);
    ASSERT_EQ(dim_f(&r, &p, p.at(p.node(F_DIM, 0, 0, d1))), 0);
    EXPECT_EQ(r->integer, 4);
    int d3 = p.node(N_VAR, 0, p.ref("M"));
    p.at(d3)->w[5] = static_cast<uint16_t>(p.intc(3));
    EXPECT_EQ(dim_f(&r, &p, p.at(p.node(F_DIM, 0, 0, d3))), -E_VALUE);
    EXPECT_EQ(errname(), "dim");
    clrerr();
    // An unknown variable gives -1 with the error record cleared, not a failure.
    ASSERT_EQ(dim_f(&r, &p, p.at(p.node(F_DIM, 0, 0, p.node(N_VAR, 0, p.ref("UNKNOWN"))))), 0);
    EXPECT_EQ(r->integer, -1);
    EXPECT_EQ(errfirst(), 0);
    clspathset(CK_NONE, saved.data());
}

TEST_F(Var, ByNameAndKindLetter)
{
    tmpcls c("BYN");
    ASSERT_EQ(varcreate1(c.cls, "D", K_DEC, 0, 2), 0);
    val v;
    setint(&v, 12);
    ASSERT_EQ(varputconvn(c.cls, "D", 1, &v), 0);
    val r;
    ASSERT_EQ(vargetn(c.cls, "D", 1, &r), 0);
    EXPECT_EQ(r->kind, K_DEC);
    int16_t one = 1;
    std::vector<int32_t> saved(8);
    clspathget(CK_NONE, saved.data(), 8);
    int32_t path[] = {c.cls, 0};
    clspathset(CK_NONE, path);
    // vargetk turns a decimal into a double, whereas vargetn above returned the same variable as a
    // decimal.
    ASSERT_EQ(vargetk("", "BYN", "D", &one, 1, &r), 0); // class found by name on the default path
    EXPECT_EQ(r->kind, K_DBL);
    EXPECT_EQ(r->real, 12.0);
    EXPECT_EQ(vargetk("C", "BYN", "D", &one, 1, &r), -E_NOCLASS); // no lookup for kind "C"
    EXPECT_EQ(errname(), "[C:BYN]");
    clrerr();
    clspathset(CK_NONE, saved.data());
    EXPECT_EQ(vargetn(c.cls, "NONE", 0, &r), -E_NOVAR);
    EXPECT_EQ(errname(), "NONE");
    char name[16];
    int kind, len, size;
    EXPECT_EQ(vmdinf(c.cls, 1, name, &kind, &len, &size), 1);
    EXPECT_STREQ(name, "D");
    EXPECT_EQ(size, 2);
    EXPECT_EQ(vmdinf(c.cls, 2, name, &kind, &len, &size), 0);
    ASSERT_EQ(raz_class(c.cls), 0);
    ASSERT_EQ(vargetn(c.cls, "D", 1, &r), 0);
    EXPECT_EQ(r->decimal.n, 0);
}

TEST_F(Var, ArgumentRangesAndTexts)
{
    tmpcls c("ARGS");
    std::vector<int32_t> saved(8);
    clspathget(CK_NONE, saved.data(), 8);
    int32_t path[] = {c.cls, 0};
    clspathset(CK_NONE, path);
    int size = 10, low = 1;
    ASSERT_EQ(varcreate(c.cls, "V", K_WSTR, 3, &size, &low, 1, nullptr), 0);
    prog p;
    var_desc *d = nullptr;
    int first = 0, last = 0;
    val v;
    // Whole vector, one element, a range.
    ASSERT_EQ(varargref(&p, p.at(p.node(N_VAR, 0, p.ref("V"))), &d, &first, &last, &v), 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 10);
    ASSERT_EQ(varargref(&p, p.at(p.node(N_VAR, 0, p.ref("V"), p.intc(4))), &d, &first, &last, &v), 1);
    EXPECT_EQ(first, 4);
    EXPECT_EQ(last, 4);
    // The start is 2 and the end is 5, held in separate chains of the node, words 3 and 4.
    ASSERT_EQ(varargref(&p, p.at(p.node(N_VAR, 0, p.ref("V"), p.intc(2), p.intc(5))), &d, &first, &last, &v),
              1);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(last, 5);
    // Anything else must give a text.
    ASSERT_EQ(varargref(&p, p.at(p.node(N_LDSTU, 0, stfstu(&p, u"hi"))), &d, &first, &last, &v), 0);
    EXPECT_EQ(text(&v), "hi");
    EXPECT_EQ(varargref(&p, p.at(p.intc(3)), &d, &first, &last, &v), -E_KIND);
    clrerr();

    // Laying a reference's ranges over an argument entry with counts 0, 4.
    arg_ent arg{};
    arg.ndim = 2;
    arg.count[1] = 4;
    int16_t st[4], cn[4];
    int dims[4];
    int ref = p.node(N_VAR, 0, p.ref("V"), p.intc(2), p.intc(5));
    // The argument's first dimension is fixed and its second has 4 elements. V(2:5) also has 4, so
    // it is matched with dimension 1, counted from 0.
    ASSERT_EQ(varrngmap(&p, p.at(ref), &arg, st, cn, dims), 1);
    EXPECT_EQ(st[0], 2);
    EXPECT_EQ(cn[0], 4);
    EXPECT_EQ(dims[0], 1);
    // 2 to 9 is eight elements against the argument's four.
    int bad = p.node(N_VAR, 0, p.ref("V"), p.intc(2), p.intc(9));
    EXPECT_EQ(varrngmap(&p, p.at(bad), &arg, st, cn, dims), -E_INDEX);
    clrerr();
    int half = p.node(N_VAR, 0, p.ref("V"), p.intc(2));
    EXPECT_EQ(varrngmap(&p, p.at(half), &arg, st, cn, dims), -E_BADARG);
    clrerr();
    arg.count[1] = 0;
    ASSERT_EQ(varrngmap(&p, p.at(p.node(N_VAR, 0, p.ref("V"))), &arg, st, cn, dims), 1);
    EXPECT_EQ(cn[0], 1);
    clspathset(CK_NONE, saved.data());
}

TEST_F(Var, ParameterOfOneElement)
{
    tmpcls c("ONE");
    int size = 10, low = 1;
    ASSERT_EQ(varcreate(c.cls, "TAB", K_INT, 0, &size, &low, 1, nullptr), 0);
    var_desc *vec = need(c.cls, "TAB");
    for (int16_t i = 1; i <= 10; ++i)
        puti(vec, {i}, i * 10);
    arg_ent arg{};
    int16_t st = 3, cnt = 0; // TAB(3), a fixed index
    ASSERT_EQ(slicefill(vec, &st, &cnt, 1, &arg), 1);
    tmpcls l("CALL1", CK_L);
    // A slice of one fixed index is received by a scalar parameter, whose lower bound is 0 and not
    // the 1 of TAB.
    ASSERT_EQ(parcreate(vec, l.cls, "P", K_INT, 0, nullptr, nullptr, 0, io_param, &arg), 0);
    var_desc *p = need(l.cls, "P");
    // A scalar is addressed with index 0 or with none.
    EXPECT_EQ(geti(p, {0}), 30);
    EXPECT_EQ(geti(p, {}), 30);
    puti(p, {}, 33);
    EXPECT_EQ(geti(vec, {3}), 33);
    EXPECT_EQ(geti(vec, {1}), 10);
    val r;
    int16_t one = 1;
    // P(1) would be TAB(4); a count of 0 still covers exactly one element, so it is refused.
    EXPECT_EQ(varget(p, &one, 1, &r), -E_INDEX);
    EXPECT_EQ(errname(), "P(1)");
    clrerr();
    ASSERT_EQ(varclr(p, nullptr, 0), 0);
    EXPECT_EQ(geti(vec, {3}), 0);
    EXPECT_EQ(geti(vec, {4}), 40);
}

TEST_F(Var, LongNamesInMessagesAreCut)
{
    tmpcls c("LONG");
    // Both names exceed the 256-byte message buffers: 400 plain characters, and 300 coded bytes
    // that spell out to 450.
    std::string plain(400, 'a'), coded;
    for (int i = 0; i < 150; ++i)
        coded += "\x03\x01"; // "For" 150 times
    val r;
    for (const std::string *name : {&plain, &coded}) {
        clrerr();
        EXPECT_EQ(vargetn(c.cls, name->c_str(), 0, &r), -E_NOVAR);
        EXPECT_LE(errname().size(), 255u);
    }
    EXPECT_EQ(errname().substr(0, 6), "ForFor");
    clrerr();
    ASSERT_EQ(varcreate1(c.cls, coded.c_str(), K_INT, 0, 1), 0);
    // Names are compared over VAR_NAMELEN characters, so the overlong name finds its own cut form
    // and counts as a duplicate.
    EXPECT_EQ(varcreate1(c.cls, coded.c_str(), K_INT, 0, 1), -61);
    EXPECT_EQ(errname().substr(0, 6), "ForFor");
}

TEST_F(Var, ParameterOfABlock)
{
    tmpcls c("BLK");
    int sizes[] = {3, 4};
    ASSERT_EQ(varcreate(c.cls, "M", K_INT, 0, sizes, nullptr, 2, nullptr), 0);
    var_desc *m = need(c.cls, "M");
    for (int16_t i = 0; i < 3; ++i)
        for (int16_t j = 0; j < 4; ++j)
            puti(m, {i, j}, i * 10 + j);
    arg_ent arg{};
    int16_t st[] = {1, 1}, cnt[] = {2, 2}; // rows 1-2, columns 1-2
    ASSERT_EQ(slicefill(m, st, cnt, 2, &arg), 2);
    tmpcls l("CALLB", CK_L);
    int psize[] = {2, 2}, plow[] = {1, 1};
    ASSERT_EQ(parcreate(m, l.cls, "B", K_INT, 0, psize, plow, 2, io_param, &arg), 0);
    var_desc *b = need(l.cls, "B");
    EXPECT_EQ(geti(b, {1, 1}), 11);
    // B(2, 1) moves one row on from the block's start (1, 1), which gives M(2, 1) = 21.
    EXPECT_EQ(geti(b, {2, 1}), 21);
    EXPECT_EQ(geti(b, {2, 2}), 22);
    val r;
    // Column 3 of the block would be M(1, 3), which exists, but the block has two columns.
    int16_t out[] = {1, 3};
    EXPECT_EQ(varget(b, out, 2, &r), -E_INDEX);
    clrerr();
    ASSERT_EQ(varclr(b, nullptr, 0), 0);
    std::vector<int> got;
    for (int16_t i = 0; i < 3; ++i)
        for (int16_t j = 0; j < 4; ++j)
            got.push_back(geti(m, {i, j}));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 10, 0, 0, 13, 20, 0, 0, 23}));
}
