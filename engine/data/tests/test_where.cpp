// Where analysis of parsed conditions against a small table, and key images.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/pars.h"
#include "engine/core/tests/corefix.h"
#include "engine/data/where.h"
#include "lang/cst.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"

using corefix::obj;

namespace {

// Table CLI (number 2, handle 7): A integer, B text of 10, C integer x 3.
const fld_desc kFields[] = {
    {0, K_INT, 1, 0, "A", 0},
    {4, K_STR8, 1, 0, "B", 10},
    {14, K_INT, 3, 0, "C", 0},
};

// The description is built afresh for a caller, so a test may set idx, rec or curidx on its copy
// without touching another test. wh_tab t{} leaves those members zero until then. fld points at
// the static kFields, so returning by value is fine. Handle 7 is the second number in the field
// dumps below.
wh_tab table()
{
    wh_tab t{};
    t.number = 2;
    t.hdl = 7;
    std::snprintf(t.abbr, sizeof t.abbr, "CLI");
    t.fld = kFields;
    t.nfld = 3;
    return t;
}

// Dump of a node of the analysed object: fields as F(kind,handle,offset,len).
std::string dump(prg_obj *o, int n);

std::string chain(prg_obj *o, int n)
{
    std::string s;
    for (int steps = 0; n >= 1 && n <= o->t_exp.count && steps < 64; ++steps) {
        if (!s.empty())
            s += ";";
        s += dump(o, n);
        n = prg_exp(o, n)->w[5];
    }
    return s;
}

// Recursive printer for one node, without its followers: word 0 selects the form, and words 3 and
// 4 hold the operands. A node number outside the table prints as "?" rather than being read, so a
// wrong link shows up as a failed comparison.
std::string dump(prg_obj *o, int n)
{
    if (n < 1 || n > o->t_exp.count)
        return "?";
    const uint16_t *w = prg_exp(o, n)->w;
    auto num = [](int x) { return std::to_string(x); };
    switch (w[0]) {
    case N_FIELD: return "F(" + num(w[1]) + "," + num(w[2]) + "," + num(w[3]) + "," + num(w[4]) + ")";
    case N_LDINT: return num(prg_int(o, w[2]));
    case N_LDSTU: {
        std::string s = "'";
        // Narrowing to char suits the plain ASCII texts of these tests; other characters would
        // lose their high byte.
        for (const char16_t *c = prg_stu(o, w[2]); *c; ++c)
            s += static_cast<char>(*c);
        return s + "'";
    }
    default: break;
    }
    // One-operand nodes are caught before the range test below, so that one whose number lies
    // between EV_ADD and EV_NE is not printed with a second operand.
    if (w[0] == EV_NEG || w[0] == EV_NOT)
        return "{" + num(w[0]) + " " + dump(o, w[3]) + "}";
    if (w[0] >= EV_ADD && w[0] <= EV_NE)
        return "{" + num(w[0]) + " " + dump(o, w[3]) + " " + dump(o, w[4]) + "}";
    // What is left is printed as a function whose word 3 starts an argument list, hence chain and
    // not dump: max(c, n) lists the three elements of C and then 3.
    return "<" + num(w[0]) + " " + chain(o, w[3]) + ">";
}

class Where : public ::testing::Test {
protected:
    void SetUp() override
    {
        corefix::start();
        // N is created once per process by whichever test runs first, and the later tests count on
        // it still holding 3. The flag is set before the assertions, so a failed creation is
        // reported once and not tried again.
        static bool made = false;
        if (!made) {
            made = true;
            ASSERT_EQ(varcreate1(langfix::cls_v, "N", K_INT, 0, 1), 0);
            langfix::val v;
            langfix::setint(&v, 3);
            ASSERT_GE(varputn(langfix::cls_v, "N", 0, &v), 0);
        }
        clrerr();
    }

    // Analyses text: "=value" for a constant, the dump of the node, or
    // "error n name".
    std::string run(const char *text)
    {
        obj src, out;
        wh_tab t = table();
        int e = pars_string(&src, text);
        if (e <= 0)
            return "parse " + std::to_string(e);
        langfix::val v;
        // Clears whatever parsing left behind, so that detail() below names what ana_wher
        // reported.
        clrerr();
        // Three outcomes: negative is an error, positive is the first node built in out, and 0
        // means the whole condition folded to a constant, which is then in v.
        int r = ana_wher(&out, &t, &src, e, &v);
        if (r < 0)
            return "error " + std::to_string(-r) + " " + corefix::detail();
        // chain is used because an array reference gives several linked nodes: c(1..2) comes back
        // as the elements at offsets 18 and 22.
        if (r > 0)
            return chain(&out, r);
        if (v->kind == K_STR)
            return "='" + langfix::text(&v) + "'";
        int32_t x = 0;
        if (exintg(&v.v, &x) < 0)
            return "=?";
        return "=" + std::to_string(x);
    }
};

} // namespace

// N is 3 in the process, so n * 2 + 1 folds to 7, while anything touching a field stays a node
// with the folded parts as constants. The cases with nosuch show that a deciding left side keeps
// the right side from being looked up: the unknown name gives no error.
TEST_F(Where, FoldsWhatDependsOnlyOnTheProcess)
{
    // Element offsets are the field's offset plus 4 per subscript, counted from 0: c(2) is 14 + 2
    // * 4 = 22. With three elements, 3 and -1 are outside and give error 8 with the field's name.
    struct {
        const char *text;
        // Text windows become a narrower field: b starts at 4 with length 10, so mid$(b, 2, 4) is
        // offset 4 + 1 = 5, length 4, and right$(b, 3) is offset 4 + 2 = 6 with 10 - 2 = 8 left.
        // left$(b, 20) is cut to 10, and a start of 12 lies past the end and folds to an empty
        // text.
        std::string want;
    } cases[] = {
        {"@a > n and b = 'x'", "{266 {267 F(302,7,0,0) 3} {271 F(306,7,4,10) 'x'}}"},
        {"@n * 2 + 1", "=7"},
        {"@-a + n", "{258 {256 F(302,7,0,0)} 3}"},
        {"@[CLI]a = 1", "{271 F(302,7,0,0) 1}"},
        {"@c(0)", "F(302,7,14,0)"},
        {"@c(2)", "F(302,7,22,0)"},
        {"@c", "F(302,7,14,0);F(302,7,18,0);F(302,7,22,0)"},
        {"@c(1..2)", "F(302,7,18,0);F(302,7,22,0)"},
        {"@c(3)", "error 8 C"},
        {"@c(-1)", "error 8 C"},
        {"@abs(a - n)", "<" + std::to_string(F_ABS) + " {259 F(302,7,0,0) 3}>"},
        {"@abs(n - 5)", "=2"},
        {"@max(c, n)", "<" + std::to_string(F_MAX) + " F(302,7,14,0);F(302,7,18,0);F(302,7,22,0);3>"},
        // or / and folding: a constant side decides or disappears
        {"@1 or nosuch = 1", "=1"},
        {"@0 or a = 1", "{271 F(302,7,0,0) 1}"},
        {"@a = 1 or 1", "=1"},
        {"@a = 1 or 0", "{271 F(302,7,0,0) 1}"},
        {"@0 and nosuch = 1", "=0"},
        {"@n = 3 and a = 1", "{271 F(302,7,0,0) 1}"},
        {"@a = 1 and 0", "=0"},
        {"@a = 1 or b = 'y'", "{264 {271 F(302,7,0,0) 1} {271 F(306,7,4,10) 'y'}}"},
        // text windows of a field
        {"@left$(b, 3)", "F(306,7,4,3)"},
        {"@left$(b, 20)", "F(306,7,4,10)"},
        {"@right$(b, 3)", "F(306,7,6,8)"},
        {"@mid$(b, 2, 4)", "F(306,7,5,4)"},
        {"@mid$(b, 12, 2)", "=''"},
        {"@left$(a, 1)", "error 10 left$"},
        {"@left$('abcd', n)", "='abc'"},
        // a text parsed as an expression is analysed in place
        {"@evalue('a > ' + 'n')", "{267 F(302,7,0,0) 3}"},
        {"@evalue('n + 1')", "=4"},
    };
    for (auto &c : cases)
        EXPECT_EQ(run(c.text), c.want) << c.text;
}

TEST_F(Where, OtherClassesAndUnknownNamesAreNotFields)
{
    // A qualifier naming another class: evaluated in the engine, where the
    // variable does not exist.
    EXPECT_EQ(run("@[ZZ]a = 1").rfind("error", 0), 0u);
    obj src, out;
    wh_tab t = table();
    ASSERT_GT(pars_string(&src, "@a"), 0);
    langfix::val v;
    clrerr();
    // One past the last node is the nearest invalid root, so this checks the upper bound exactly.
    EXPECT_EQ(ana_wher(&out, &t, &src, src.o.t_exp.count + 1, &v), -E_BADARG);
    EXPECT_EQ(corefix::detail(), "ana_wher");
    // The answer packs two numbers: table number 2 times 256, plus 1 for A, the first field,
    // counting from 1.
    EXPECT_EQ(isgfld(&t, &src, 1), 2 * 256 + 1);
    clrerr();
    EXPECT_EQ(isgfld(nullptr, &src, 1), -E_BADARG);
    EXPECT_EQ(corefix::detail(), "isgfld");
}

// wh_filter answers 0 and leaves out empty when the condition holds for whatever row is read, so
// there is nothing to send. A condition that can't hold must still be sent, or rows would come
// back: it becomes node 272 over two equal constants.
TEST_F(Where, FilterOfAConstantConditionSendsNothingOrRejectsEverything)
{
    wh_tab t = table();
    {
        obj src, out;
        int e = pars_string(&src, "@n = 3 or a > 1");
        EXPECT_EQ(wh_filter(&out, &t, &src, e), 0);
        EXPECT_EQ(out.o.t_exp.count, 0);
    }
    {
        obj src, out;
        // N is 3, so the left side folds to 0 and decides the "and" before the field matters.
        int e = pars_string(&src, "@n = 4 and a > 1");
        int f = wh_filter(&out, &t, &src, e);
        ASSERT_GT(f, 0);
        EXPECT_EQ(chain(&out, f), "{272 0 0}");
    }
    {
        obj src, out;
        int e = pars_string(&src, "@a > n");
        int f = wh_filter(&out, &t, &src, e);
        ASSERT_GT(f, 0);
        EXPECT_EQ(chain(&out, f), "{267 F(302,7,0,0) 3}");
    }
}

TEST_F(Where, ChainsAndAssignments)
{
    wh_tab t = table();
    langfix::prog src;
    obj out;
    // chain: n + 1, c(1..2)
    int one = src.intc(1);
    int sum = src.node(EV_ADD, 0, 0, src.node(N_VAR, 1, src.ref("N")), one);
    int c1 = src.intc(1), c2 = src.intc(2);
    // Word 5 is the list link. The two bounds of c(1..2) are separate operands of the reference,
    // so the first must not lead on to a follower.
    src.at(c1)->w[5] = 0;
    int cref = src.node(N_VAR, 1, src.ref("C"), c1, c2);
    // Links the array reference behind the sum, making a list of two expressions. wh_chain turns
    // it into three nodes, since the range widens to two elements: 3 + 1 = 4, then offsets 14 + 4
    // and 14 + 8.
    src.at(sum)->w[5] = static_cast<uint16_t>(cref);
    int h = wh_chain(&out, &t, &src, sum);
    ASSERT_GT(h, 0);
    EXPECT_EQ(chain(&out, h), "4;F(302,7,18,0);F(302,7,22,0)");

    // assignments: a = n * 2, then x = 1 where X is no field (error 5)
    int two = src.intc(2);
    int val = src.node(EV_MUL, 0, 0, src.node(N_VAR, 1, src.ref("N")), two);
    int as1 = src.node(I_ASSIGNMENT, 0, src.node(N_VAR, 1, src.ref("A")), val);
    int r = ana_assign(&out, &t, &src, as1);
    ASSERT_GT(r, 0);
    // The result keeps the shape of the source: word 2 is the target field and word 3 the value,
    // here folded from 3 * 2 to 6.
    const uint16_t *w = prg_exp(&out, r)->w;
    EXPECT_EQ(w[0], I_ASSIGNMENT);
    EXPECT_EQ(dump(&out, w[2]), "F(302,7,0,0)");
    EXPECT_EQ(dump(&out, w[3]), "6");
    // The target is N, a variable of the process and not a field of the table, so the assignment
    // is refused even though its value is a plain constant.
    int as2 = src.node(I_ASSIGNMENT, 0, src.node(N_VAR, 1, src.ref("N")), src.intc(1));
    EXPECT_EQ(ana_assign(&out, &t, &src, as2), -E_SYNTAX);
}

// Several codes share a mode, such as 13 and 22 for mode 8. The two-byte entries show that the low
// byte decides: 0x0103 gives 2 just as 3 does. The unlisted codes 40 and 200 give 0, whereas code
// 0 itself gives 4.
TEST(WhereModes, ModeTableMapsKeywordsAndOperators)
{
    struct {
        int w4, mode;
    } cases[] = {{0, 4},  {28, 0}, {29, 1}, {3, 2},  {31, 2}, {30, 3},     {35, 4},     {15, 5}, {11, 6},
                 {12, 7}, {13, 8}, {14, 9}, {22, 8}, {23, 9}, {0x1C1C, 0}, {0x0103, 2}, {40, 0}, {200, 0}};
    for (auto &c : cases)
        EXPECT_EQ(wh_readmode(c.w4), c.mode) << c.w4;
}

TEST(WhereKeys, ImagesCompareAndMeasure)
{
    corefix::start();
    clrerr();
    wh_index ix{};
    std::snprintf(ix.name, sizeof ix.name, "K1");
    ix.nparts = 2;
    ix.part[0] = {K_INT, 0, 0};
    ix.part[1] = {K_STR8, 10, 1};
    // Builds an image for index ix from an integer and a text. With n = 1 the text is left out,
    // which gives a shorter key on the first part alone.
    auto img = [&](int a, const char *b, uint8_t *out, int n = 2) {
        langfix::val v[2];
        langfix::setint(&v[0], a);
        langfix::settext(&v[1], b);
        val_rec vals[2] = {v[0].v, v[1].v};
        return key_fromval(&ix, 0, out, vals, n);
    };
    uint8_t x[WH_IMGMAX + 1], y[WH_IMGMAX + 1], z[WH_IMGMAX + 1];
    ASSERT_GT(img(3, "ab", x), 0);
    ASSERT_GT(img(3, "ac", y), 0);
    ASSERT_GT(img(3, "zz", z, 1), 0);
    // Byte 0 of an image is the number of parts it holds.
    EXPECT_EQ(x[0], 2);
    EXPECT_EQ(z[0], 1);
    // 9 is no comparison result, so finding 1 below shows that key_cmp stored it.
    int res = 9;
    // the second part differs and is descending: the sign is reversed
    EXPECT_EQ(key_cmp(&res, &ix, 0, x, y), 2);
    EXPECT_EQ(res, 1);
    // The third argument limits the comparison to that many leading parts, 0 meaning no limit.
    // Both images start with 3, so on one part they are equal. The return value is the number of
    // the first part that differs, or 0.
    EXPECT_EQ(key_cmp(&res, &ix, 1, x, y), 0);
    EXPECT_EQ(res, 0);
    // images of different part counts compare on their common parts
    EXPECT_EQ(key_cmp(&res, &ix, 0, x, z), 0);
    EXPECT_EQ(res, 0);

    // Lengths come from the index description: 4 for the integer plus 10 for the text. Asking for
    // 3 parts of a two-part index fails and names the index; without an index the length is that
    // of a row number, 4.
    EXPECT_EQ(key_len(&ix, 0), 4 + 10);
    EXPECT_EQ(key_len(&ix, 1), 4);
    EXPECT_EQ(key_len(&ix, 3), -E_INDEX);
    EXPECT_EQ(corefix::detail(), "K1");
    EXPECT_EQ(key_len(nullptr, 0), 4);

    // too many values for the key
    langfix::val a, b, c;
    langfix::setint(&a, 1);
    langfix::setint(&b, 2);
    langfix::setint(&c, 3);
    val_rec three[3] = {a.v, b.v, c.v};
    EXPECT_EQ(key_fromval(&ix, 0, x, three, 3), -E_NDIM);
}

TEST(WhereKeys, ImageStopsAtFiveHundredBytes)
{
    corefix::start();
    clrerr();
    wh_index ix{};
    std::snprintf(ix.name, sizeof ix.name, "LONG");
    ix.nparts = 3;
    for (int i = 0; i < 3; ++i)
        ix.part[i] = {K_STR8, 200, 0};
    std::string s(200, 'q');
    langfix::val v[3];
    for (auto &e : v)
        langfix::settext(&e, s.c_str());
    val_rec vals[3] = {v[0].v, v[1].v, v[2].v};
    uint8_t img[WH_IMGMAX + 1];
    // one 200-character value takes 404 bytes: the second does not fit
    EXPECT_EQ(key_fromval(&ix, 0, img, vals, 2), -E_NDIM);
    EXPECT_EQ(corefix::detail(), "LONG");
    // The failed call leaves the first part in place and counted. Two values would need 1 + 404 +
    // 404 = 809 bytes, beyond the limit, although the index itself has three parts.
    EXPECT_EQ(img[0], 1);
    EXPECT_EQ(key_fromval(&ix, 0, img, vals, 1), 1 + 404);

    // index 0: the row number, in the row-order image
    langfix::val row, row2;
    langfix::setint(&row, 258);
    langfix::setint(&row2, 259);
    uint8_t img2[WH_IMGMAX + 1];
    // 258 is 0x0102, so bytes 5 and 6 are 1 and 2: the number ends the 7-byte image with its high
    // byte first. 259 differs in the last byte alone and compares as greater.
    EXPECT_EQ(key_fromval(nullptr, 0, img, &row.v, 1), 7);
    EXPECT_EQ(img[0], 1);
    EXPECT_EQ(img[5], 1);
    EXPECT_EQ(img[6], 2);
    ASSERT_EQ(key_fromval(nullptr, 0, img2, &row2.v, 1), 7);
    int res = 0;
    EXPECT_EQ(key_cmp(&res, nullptr, 0, img, img2), 1);
    EXPECT_EQ(res, -1);
}

TEST_F(Where, KeyComparisonsSendTheirValuesAsConstants)
{
    wh_index ix[1] = {};
    std::snprintf(ix[0].name, sizeof ix[0].name, "K1");
    ix[0].nparts = 1;
    ix[0].part[0] = {K_INT, 0, 0, 0};
    // A sits at offset 0 with its high byte first, so the current record has A = 42. The size 26
    // is the 14 bytes before C plus 3 * 4.
    uint8_t rec[26] = {0, 0, 0, 42};
    wh_tab t = table();
    t.idx = ix;
    t.nidx = 1;
    t.rec = rec;
    t.reclen = sizeof rec;
    // Analyses one key test with EV_GE. Without a key name the node's key operand is 0 and the
    // current index must serve; without values the key is taken from the current record. The
    // values given are N + 2, which must arrive as the constant 5.
    auto run_key = [&](const char *keyname, bool values, std::string *dumped) {
        langfix::prog src;
        obj out;
        int kn = keyname ? src.node(N_KEYNAME, 0, stfide(&src, keyname)) : 0;
        int vals = values ? src.node(EV_ADD, 0, 0, src.node(N_VAR, 1, src.ref("N")), src.intc(2)) : 0;
        int kt = src.node(N_KEYTEST, 0, EV_GE, vals, kn);
        langfix::val v;
        clrerr();
        int r = ana_wher(&out, &t, &src, kt, &v);
        if (r > 0) {
            const uint16_t *w = prg_exp(&out, r)->w;
            const uint16_t *k = prg_exp(&out, w[4])->w;
            *dumped = std::to_string(w[0]) + " h" + std::to_string(w[1]) + " m" + std::to_string(w[2]) +
                      " [" + chain(&out, w[3]) + "] key " + std::to_string(k[0]) + "/" + std::to_string(k[2]);
        }
        return r;
    };
    std::string d;
    ASSERT_GT(run_key("K1", true, &d), 0);
    EXPECT_EQ(d, "335 h7 m7 [5] key 114/1");
    // no values: the current record's key, the current index
    t.curidx = 1;
    ASSERT_GT(run_key(nullptr, false, &d), 0);
    EXPECT_EQ(d, "335 h7 m7 [42] key 114/1");
    EXPECT_EQ(run_key("NOKEY", true, &d), -21);
    // With no current index and no name there is no key to compare on, which gives the same -21 as
    // an unknown name.
    t.curidx = 0;
    EXPECT_EQ(run_key(nullptr, true, &d), -21);
}

// A process call goes to the server as a call node under node 350: the
// call's name and the From text as constants, the arguments as constants
// under sub-expression nodes, the compared value analysed.
TEST_F(Where, ProcessCallsGoToTheServer)
{
    wh_tab t = table();
    // Builds a call DOUBLE(N + 2, 9) <= 10. from_kind chooses the From operand: 0 leaves it out, 1
    // names PRCB, and any other value used here puts an integer in its place.
    auto call = [&](int from_kind, std::string *dumped) {
        langfix::prog src;
        obj out;
        int from = 0;
        if (from_kind == 1)
            from = src.node(N_IDENT, 0, stfide(&src, "PRCB"));
        else if (from_kind == 2)
            from = src.intc(5); // not a text
        int a1 = src.node(EV_ADD, 0, 0, src.node(N_VAR, 1, src.ref("N")), src.intc(2));
        int a2 = src.intc(9);
        // The arguments form a list through word 5, so the second is hung behind the first; the
        // call node refers to the first alone.
        prg_exp(&src.o, a1)->w[5] = static_cast<uint16_t>(a2);
        int sc = src.node(N_STORCALL, 0, stfide(&src, "DOUBLE"), a1, from);
        int c = src.node(N_CALL, 0, EV_LE, sc, src.intc(10));
        langfix::val v;
        clrerr();
        int r = ana_wher(&out, &t, &src, c, &v);
        if (r > 0) {
            const uint16_t *w = prg_exp(&out, r)->w;
            const uint16_t *d = prg_exp(&out, w[3])->w;
            std::string args;
            // The arguments are wrapped one by one in a node 312 whose word 2 is the constant, and
            // 0 ends the list. With N = 3 the dump shows 5 and then 9, and the count in word 1 of
            // the call node is 2.
            for (int k = d[3]; k; k = prg_exp(&out, k)->w[5])
                args += std::to_string(prg_exp(&out, k)->w[0]) + ":" + dump(&out, prg_exp(&out, k)->w[2]) + " ";
            *dumped = std::to_string(w[0]) + " m" + std::to_string(w[1]) + " h" + std::to_string(w[2]) + " n" +
                      std::to_string(d[1]) + " " + dump(&out, d[2]) + " " + dump(&out, d[4]) + " [" + args +
                      "] " + dump(&out, w[4]);
        }
        return r < 0 ? "error " + std::to_string(-r) + " " + corefix::detail() : std::string("ok");
    };
    std::string d;
    ASSERT_EQ(call(1, &d), "ok");
    EXPECT_EQ(d, "350 m" + std::to_string(wh_readmode(EV_LE)) + " h7 n2 'DOUBLE' 'PRCB' [312:5 312:9 ] 10");
    EXPECT_EQ(call(0, &d), "error 26 wanpro");
    EXPECT_EQ(call(2, &d), "error 26 wanpro");
}
