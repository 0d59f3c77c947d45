// Server-side keys, key images, filters, key ranges, selections and
// assignments on open tables reached through the table hook.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "fsrfix.h"
#include "lang/fsr.h"

using namespace fsrfix;

namespace {

// Shared fixture: the environment starts once, errors are cleared before each test, and afterwards
// the evaluation depth must be back at 0, which also holds after evaluations that failed.
class Fsr : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fsrfix::start(); }
    void SetUp() override { clrerr(); }
    void TearDown() override { EXPECT_EQ(evaldepth(), 0); }
};

// Folds result and error into one number, so the tests use non-negative field values: a stored -26
// would look the same as error 26.
int evalint(prg_obj *p, int n)
{
    langfix::val v;
    int r = evafsr(&v.v, p, n);
    return r < 0 ? r : v->integer;
}

// ---- fields

TEST_F(Fsr, FieldLoadsAndChecksItsPlace)
{
    table t;
    t.row(7, "ab", 1, 2);
    prog p;
    // An integer field takes four bytes, so one starting at RECLEN - 2 would run two past the
    // record and is refused. Only the low byte of a handle selects the table: 0x301 ends in 0x01
    // and reads C of table 1.
    struct {
        const char *id;
        int node;
        int want; // value, or minus the error
    } cases[] = {
        {"A", p.A(), 7},
        {"D last bytes", p.D(), 2},
        {"past the record", p.fld(RECLEN - 2), -26},
        {"offset far away", p.fld(60000), -26},
        {"no such table", p.fld(OFF_A, K_INT, 0, 9), -26},
        {"handle low byte", p.fld(OFF_C, K_INT, 0, 0x301), 1},
        {"unknown kind", p.fld(OFF_A, 399), -26},
    };
    for (auto &c : cases) {
        clrerr();
        EXPECT_EQ(evalint(&p.o, c.node), c.want) << c.id;
    }
    langfix::val v;
    ASSERT_EQ(evafsr(&v.v, &p.o, p.B()), K_STR);
    EXPECT_EQ(langfix::text(&v.v), "ab");
}

// ---- assignments

TEST_F(Fsr, AssignmentsSeeTheOldRecord)
{
    table t;
    t.row(5, "x", 0, 9);
    prog p;
    // The word after the code holds the operator to combine with, and 0 stands for plain
    // assignment. This one means A = A + 1.
    int a1 = p.node(I_ASSIGNMENT, '+', p.A(), p.I(1));
    int a2 = p.node(I_ASSIGNMENT, 0, p.C(), p.A());
    int a3 = p.node(I_ASSIGNMENT, '*', p.D(), p.A());
    p.chain({a1, a2, a3});
    ASSERT_EQ(fsrexe(1, &p.o, a1), 0);
    // From A = 5 and D = 9, the values are worked out before anything is stored: A becomes 6, C
    // takes the old 5 and D is 9 * 5 = 45. Storing as it went would have given 6 and 54.
    EXPECT_EQ(t.getint(OFF_A), 6);
    EXPECT_EQ(t.getint(OFF_C), 5);
    EXPECT_EQ(t.getint(OFF_D), 45);
}

// A list of assignments takes effect whole or not at all. A good one that sets A to 77 is put in
// front of each bad one, and the record must still hold 5 and 3 afterwards.
TEST_F(Fsr, FailedAssignmentsLeaveTheRecord)
{
    table t;
    table other(2);
    t.row(5, "x", 3, 9);
    prog p;
    int good = p.node(I_ASSIGNMENT, 0, p.A(), p.I(77));
    struct {
        const char *id;
        int bad;
        const char *want;
    } cases[] = {
        {"past the record", p.node(I_ASSIGNMENT, 0, p.fld(RECLEN), p.I(1)), "-26 fsrexe"},
        {"another table", p.node(I_ASSIGNMENT, 0, p.A(2), p.I(1)), "-26 fsrexe"},
        {"bad operator", p.node(I_ASSIGNMENT, '%', p.C(), p.I(1)), "-26 fsrexe"},
        {"not an assignment", p.node(EV_ADD, 0, p.A(), p.I(1)), "-4 fsrexe"},
        {"target not a field", p.node(I_ASSIGNMENT, 0, p.I(3), p.I(1)), "-4 fsrexe"},
        {"division by zero", p.node(I_ASSIGNMENT, '/', p.C(), p.I(0)), "-53 "},
    };
    for (auto &c : cases) {
        clrerr();
        // Word 5 links to the next node in a chain, so rewriting it hangs another bad assignment
        // behind the same good one.
        p.at(good)->w[5] = static_cast<uint16_t>(c.bad);
        EXPECT_EQ(err(fsrexe(1, &p.o, good)), c.want) << c.id;
        EXPECT_EQ(t.getint(OFF_A), 5) << c.id;
        EXPECT_EQ(t.getint(OFF_C), 3) << c.id;
    }
    // A chain that loops back is refused, not walked forever.
    p.at(good)->w[5] = static_cast<uint16_t>(good);
    clrerr();
    EXPECT_EQ(err(fsrexe(1, &p.o, good)), "-26 fsrexe");
    EXPECT_EQ(err(fsrexe(9, &p.o, good)), "-26 fsrexe");
}

// ---- filters

// A > 5 and B = "x" and (C = 1 or D = 2)
struct where {
    // The program is built in the table's own pool because give hands it over to the filter. The
    // node numbers are kept so that the test can look the same nodes up after the analysis has
    // rewritten them.
    prog p;
    int ors, top, and1;
    explicit where(pool_hdl pool) : p(pool)
    {
        int a = p.op(EV_GT, p.A(), p.I(5));
        int b = p.op(EV_EQ, p.B(), p.S("x"));
        ors = p.op(EV_OR, p.op(EV_EQ, p.C(), p.I(1)), p.op(EV_EQ, p.D(), p.I(2)));
        and1 = p.op(EV_AND, a, b);
        top = p.op(EV_AND, and1, ors);
    }
};

TEST_F(Fsr, ConditionSplitsIntoRestrictionsAndRemainder)
{
    table t;
    where w(t.a.pool);
    int top = w.top, and1 = w.and1, ors = w.ors;
    // fsrfltadd returns a slot number counted from 1, so slot 1 is flt[0]. From here on the
    // program is reached through the filter, which now holds it.
    ASSERT_EQ(fsrfltadd(&t.a, w.p.give(), top, 0), 1);
    fsr_flt &f = t.a.flt[0];
    prg_obj *p = f.prog;
    EXPECT_EQ(f.rest, ors);
    // Both AND nodes only joined terms. Once those have moved to the restriction chain or the
    // remainder, the joining nodes are cleared to zero words.
    for (int n : {top, and1}) {
        const prg_node *x = prg_exp(p, n);
        EXPECT_EQ(x->w[0] + x->w[1] + x->w[2] + x->w[3] + x->w[4] + x->w[5], 0) << n;
    }
    // Restrictions, the comparisons of a field with a constant, hang together through word 5. The
    // chain gives B = "x" ahead of A > 5, the reverse of their order in the condition; the OR
    // cannot be a restriction and stays in rest.
    std::vector<int> restr;
    for (int n = f.restr; n; n = prg_exp(p, n)->w[5])
        restr.push_back(prg_exp(p, n)->w[0]);
    EXPECT_EQ(restr, (std::vector<int>{EV_EQ, EV_GT}));
    // Reports 0 while a remainder has to be evaluated; once the filter is deleted below it becomes
    // 1.
    EXPECT_EQ(fsrfltnone(&t.a), 0);

    struct {
        int a;
        const char *b;
        int c, d, pass;
    } rows[] = {
        {6, "x", 1, 0, 1}, {6, "x", 0, 2, 1}, {5, "x", 1, 2, 0},
        {6, "y", 1, 2, 0}, {6, "x", 0, 0, 0}, {100, "x", 1, 1, 1},
    };
    for (auto &r : rows) {
        t.row(r.a, r.b, r.c, r.d);
        EXPECT_EQ(fsrflttst(&t.a, 0), r.pass) << r.a << r.b << r.c << r.d;
    }
    EXPECT_EQ(fsrflttst(&t.a, 7), 1); // another owner has no filter
    EXPECT_EQ(fsrfltdel(&t.a, 1), 0);
    EXPECT_EQ(fsrfltnone(&t.a), 1);
}

// Swapping sides mirrors the operator, it does not negate it: 5 < A turns into A > 5 and 5 >= C
// into C <= 5. After that the field is always the left operand for both comparisons, in word 3.
TEST_F(Fsr, ConstantOnTheLeftIsMirrored)
{
    table t;
    prog p(t.a.pool);
    int lt = p.op(EV_LT, p.I(5), p.A()); // 5 < A
    int ge = p.op(EV_GE, p.I(5), p.C()); // 5 >= C
    int top = p.op(EV_AND, lt, ge);
    ASSERT_EQ(fsrfltadd(&t.a, p.give(), top, 0), 1);
    prg_obj *o = t.a.flt[0].prog;
    EXPECT_EQ(t.a.flt[0].rest, 0);
    EXPECT_EQ(fsrfltnone(&t.a), 1); // restrictions only
    const prg_node *x = prg_exp(o, lt);
    EXPECT_EQ(x->w[0], EV_GT);
    EXPECT_EQ(prg_exp(o, x->w[3])->w[0], N_FIELD);
    EXPECT_EQ(prg_exp(o, ge)->w[0], EV_LE);
    t.row(6, "", 5, 0);
    EXPECT_EQ(fsrflttst(&t.a, 0), 1);
    // With A = 5 the mirrored comparison must stay strict and reject the row, although C = 5 still
    // satisfies C <= 5.
    t.row(5, "", 5, 0);
    EXPECT_EQ(fsrflttst(&t.a, 0), 0);
}

// A table has four filter slots, and the lowest free one is taken. When all are in use a fifth
// filter gets error 31; once owner 2 has released its filter, the next one lands in slot 2 again.
TEST_F(Fsr, FilterSlotsAndOwners)
{
    table t;
    for (int k = 1; k <= 4; ++k) {
        prog p(t.a.pool);
        int c = p.op(EV_GT, p.A(), p.I(k));
        EXPECT_EQ(fsrfltadd(&t.a, p.give(), c, k), k);
    }
    prog p5(t.a.pool);
    EXPECT_EQ(err(fsrfltadd(&t.a, p5.give(), 0, 5)), "-31 ");
    EXPECT_EQ(fsrfreeown(&t.a, 2), 0);
    EXPECT_EQ(t.a.flt[1].prog, nullptr);
    prog p6(t.a.pool);
    EXPECT_EQ(fsrfltadd(&t.a, p6.give(), 0, 6), 2);
    // A condition the analysis refuses releases its slot.
    EXPECT_EQ(fsrfltdel(&t.a, 2), 0);
    prog bad(t.a.pool);
    // Two key tests joined in one condition are refused with error 5, and the slot taken for them
    // has to come back empty.
    int k1 = bad.node(N_KEYTEST, 0, 4), k2 = bad.node(N_KEYTEST, 0, 4);
    EXPECT_EQ(err(fsrfltadd(&t.a, bad.give(), bad.op(EV_AND, k1, k2), 0)), "-5 ");
    EXPECT_EQ(t.a.flt[1].prog, nullptr);
    prog bad2(t.a.pool);
    bad2.I(1);
    // The program holds a single node, so top node 9 lies outside it and the analysis reports the
    // bad number.
    EXPECT_EQ(err(fsrfltadd(&t.a, bad2.give(), 9, 0)), "-26 woptan");
    EXPECT_EQ(err(fsrfltdel(&t.a, 5)), "-26 fsrfltdel");
}

TEST_F(Fsr, AnalysisSurvivesLoopsInTheCondition)
{
    table t;
    prog p(t.a.pool);
    int c = p.op(EV_GT, p.A(), p.I(5));
    // Linking one node twice makes its word 5 point back to itself. Adding the filter still
    // succeeds, so the evaluation has to notice the endless chain and answer with an error.
    int top = p.op(EV_AND, c, c); // the same restriction twice: a loop in the chain
    ASSERT_EQ(fsrfltadd(&t.a, p.give(), top, 0), 1);
    t.row(6, "", 0, 0);
    EXPECT_EQ(err(fsrflttst(&t.a, 0)), "-26 fsrflttst");
    prog q(t.a.pool);
    int self = q.op(EV_AND, 0, 0);
    // The node's number is known only after it was created, so its operands are patched afterwards
    // to point at itself. Here the analysis is what would recurse without end, and it refuses.
    q.at(self)->w[3] = static_cast<uint16_t>(self);
    q.at(self)->w[4] = static_cast<uint16_t>(self);
    EXPECT_EQ(err(fsrfltadd(&t.a, q.give(), self, 0)), "-26 woptan");
}

// ---- keys

// The dictionary key of a table: index 1 (A), index 2 (C, A desc).
void dictkey(table &t)
{
    prog d(t.a.pool);
    int i1 = d.node(0, 0, d.A());
    // In a key component the word after the code is the direction, 1 for descending, followed by
    // the field node. The components of one index are chained, and first holds the head of each
    // index.
    int i2 = d.chain({d.node(0, 0, d.C()), d.node(0, 1, d.A())});
    uint16_t first[] = {static_cast<uint16_t>(i1), static_cast<uint16_t>(i2)};
    ASSERT_EQ(fsrkeydict(&t.a, d.give(), first, 2), 0);
}

TEST_F(Fsr, ImagesOfValues)
{
    prog p;
    int first = p.chain({p.I(1), p.I(2), p.I(3)});
    uint8_t img[FSR_IMGBUF];
    ASSERT_EQ(fsrvallst(img, &p.o, first), 0);
    // An image starts with its number of parts. Each integer part then takes six bytes, two
    // leading ones and the value in big-endian order, which makes 1 + 3 * 6 = 19.
    const uint8_t want[] = {3, 0x2E, 0, 0, 0, 0, 1, 0x2E, 0, 0, 0, 0, 2, 0x2E, 0, 0, 0, 0, 3};
    EXPECT_EQ(std::vector<uint8_t>(img, img + 19), std::vector<uint8_t>(want, want + 19));
    // Texts of 120 characters take 244 bytes each: only two fit.
    std::string s(120, 'q');
    int t1 = p.S(s.c_str()), t2 = p.S(s.c_str()), t3 = p.S(s.c_str());
    ASSERT_EQ(fsrvallst(img, &p.o, p.chain({t1, t2, t3})), 0);
    // Two texts make 488 bytes and a third would reach 732. The call still succeeds, and the count
    // byte states how many parts really went in.
    EXPECT_EQ(img[0], 2);
}

TEST_F(Fsr, KeyImageOfTheRecordNeverOverstatesItsCount)
{
    table t(1, 700);
    uint8_t big[700]{};
    // The record pointer is moved to a local buffer, since the three wide fields at 0, 202 and 404
    // take 202 bytes each and need 606.
    t.a.rec = big;
    prog p(t.a.pool);
    // Three 100-character text fields: 204 bytes each, two fit in 500.
    int first = p.chain({p.node(0, 0, p.fld(0, K_WSTR, 100)), p.node(0, 0, p.fld(202, K_WSTR, 100)),
                         p.node(0, 0, p.fld(404, K_WSTR, 100))});
    uint16_t defs[] = {static_cast<uint16_t>(first)};
    int16_t parts[1];
    ASSERT_EQ(fsrkeydef(&t.a, p.give(), defs, 1, 0, parts), 1);
    uint8_t img[FSR_IMGBUF];
    // Three parts are asked for, but 2 * 204 = 408 fits and 612 does not, so the count byte must
    // say 2. A reader trusting a 3 would run past the data.
    ASSERT_EQ(fsrkeyimg(img, &t.a, parts[0], 3), 0);
    EXPECT_EQ(img[0], 2);
    ASSERT_EQ(fsrkeyimg(img, &t.a, parts[0], 1), 0);
    EXPECT_EQ(img[0], 1);
    EXPECT_EQ(img[1], pk_kindbyte(K_WSTR));
    EXPECT_EQ(img[2], 100);
}

// A table has 32 key slots, and a key's components live in numbered parts that several keys may
// share. Deleting a key may release just the parts it owns itself.
TEST_F(Fsr, KeySlotsAndParts)
{
    table t;
    int16_t parts[1];
    for (int k = 1; k <= 32; ++k) {
        prog p(t.a.pool);
        int ref = p.node(0, 0, 0, 1); // explicit reference to part 1 (shared as is)
        uint16_t defs[] = {static_cast<uint16_t>(ref)};
        // The first key has to define part 1 with a real component, because the other 31 refer to
        // that part by number.
        if (k == 1) {
            int own = p.node(0, 0, p.A());
            defs[0] = static_cast<uint16_t>(own);
        }
        ASSERT_EQ(fsrkeydef(&t.a, p.give(), defs, 1, k, parts), k);
    }
    prog p33(t.a.pool);
    uint16_t d33[] = {static_cast<uint16_t>(p33.node(0, 0, p33.A()))};
    EXPECT_EQ(err(fsrkeydef(&t.a, p33.give(), d33, 1, 0, parts)), "-31 ");
    int16_t freed[17];
    ASSERT_EQ(fsrkeydel(&t.a, 5, freed), 0);
    // The list of freed parts opens with 0 when nothing was released.
    EXPECT_EQ(freed[0], 0); // key 5 shared part 1 and owned none
    prog p5(t.a.pool);
    uint16_t d5[] = {static_cast<uint16_t>(p5.node(0, 0, p5.C()))};
    EXPECT_EQ(fsrkeydef(&t.a, p5.give(), d5, 1, 0, parts), 5);
    // Slot 5 is reused, but its key brings a component of its own, so it gets the new part 2
    // beside the shared part 1.
    EXPECT_EQ(parts[0], 2);
    // Pretends that part 2 is in current use. Deleting the key that owns it must then reset this
    // state to 0 and mark the part's alias as -1, or later calls would refer to a part that no
    // longer exists.
    t.a.st[0] = 2;
    ASSERT_EQ(fsrkeydel(&t.a, 5, freed), 0);
    EXPECT_EQ(freed[0], 2);
    EXPECT_EQ(t.a.st[0], 0);
    EXPECT_EQ(t.a.palias[2], -1);
    EXPECT_EQ(err(fsrkeydel(&t.a, 33, freed)), "-26 fsrkeydel");
}

// A temporary key with the components of a dictionary index in the same directions uses that part
// itself. With every direction reversed, or as a leading prefix, it gets the new part 3 with an
// alias to the dictionary part; otherwise the alias is -1.
TEST_F(Fsr, TemporaryKeysShareDictionaryParts)
{
    table t;
    dictkey(t);
    struct {
        const char *id;
        std::vector<int> comps; // 1 A, 3 C; negative: descending
        int part, alias, desc, count;
    } cases[] = {
        {"same as index 1", {1}, 1, 1, 0, 1},     {"index 1 reversed", {-1}, 3, 1, 1, 1},
        {"same as index 2", {3, -1}, 2, 2, 0, 2}, {"index 2 reversed", {-3, 1}, 3, 2, 1, 2},
        {"prefix of index 2", {3}, 3, 2, 0, 1},   {"mixed directions", {3, 1}, 3, -1, 0, 2},
        {"other order", {1, 3}, 3, -1, 0, 2},
    };
    for (auto &c : cases) {
        prog p(t.a.pool);
        std::vector<int> nodes;
        for (int x : c.comps) {
            // The sign of a component carries its direction and the magnitude picks the field: -3
            // is C descending.
            int f = (x < 0 ? -x : x) == 1 ? p.A() : p.C();
            nodes.push_back(p.node(0, x < 0, f));
        }
        for (size_t i = 1; i < nodes.size(); ++i)
            p.at(nodes[i - 1])->w[5] = static_cast<uint16_t>(nodes[i]);
        uint16_t defs[] = {static_cast<uint16_t>(nodes[0])};
        int16_t parts[1];
        int key = fsrkeydef(&t.a, p.give(), defs, 1, 9, parts);
        ASSERT_GT(key, 0) << c.id;
        EXPECT_EQ(parts[0], c.part) << c.id;
        EXPECT_EQ(t.a.palias[c.part], c.alias) << c.id;
        EXPECT_EQ(t.a.pdesc[c.part], c.desc) << c.id;
        EXPECT_EQ(t.a.pcount[c.part], c.count) << c.id;
        // Removing the key frees part 3, so each later case starts again with just the two
        // dictionary parts.
        ASSERT_EQ(fsrkeydel(&t.a, key, nullptr), 0);
    }
    // Releasing an owner never touches the dictionary key.
    EXPECT_EQ(fsrfreeown(&t.a, 0), 0);
    EXPECT_NE(t.a.kprog[0], nullptr);
    EXPECT_EQ(t.a.pcount[1], 1);
}

TEST_F(Fsr, KeyComparison)
{
    table t;
    dictkey(t);
    t.row(5, "", 7, 0);
    prog v;
    uint8_t img[FSR_IMGBUF];
    // The result gives the record's place relative to the image, with A = 5 and C = 7. For {7, 6}
    // on part 2, C is equal and 5 lies below 6, but A descends, so the answer turns from -1 to 1.
    // A count of 1 stops after C and gives 0; a count of 0 compares as many parts as the image
    // has.
    struct {
        const char *id;
        int part;
        std::vector<int> vals;
        int count, want;
    } cases[] = {
        {"A equal", 1, {5}, 0, 0},
        {"A less", 1, {6}, 0, -1},
        {"A greater", 1, {4}, 0, 1},
        {"C then A desc: equal C, A reversed", 2, {7, 6}, 0, 1},
        {"C then A desc: first part only", 2, {7, 6}, 1, 0},
        {"C less", 2, {8, 0}, 0, -1},
        {"image shorter than the part", 2, {7}, 0, 0},
    };
    for (auto &c : cases) {
        prog p;
        int first = 0, prev = 0;
        for (int x : c.vals) {
            int n = p.I(x);
            // The constants are linked by hand through word 5, and first stays with the head that
            // fsrvallst walks from.
            if (prev)
                p.at(prev)->w[5] = static_cast<uint16_t>(n);
            else
                first = n;
            prev = n;
        }
        ASSERT_EQ(fsrvallst(img, &p.o, first), 0);
        EXPECT_EQ(fsrkeycmp(&t.a, c.part, img, c.count), c.want) << c.id;
    }
    // Part 0: record numbers in a one-integer image.
    t.a.recno = 10;
    // Record 10 is compared with 10, 11 and 9; the last four bytes hold the number in big-endian
    // order.
    const uint8_t rows[][7] = {
        {1, 0x2E, 4, 0, 0, 0, 10}, {1, 0x2E, 4, 0, 0, 0, 11}, {1, 0x2E, 4, 0, 0, 0, 9}};
    const int rowwant[] = {0, -1, 1};
    for (int i = 0; i < 3; ++i) {
        std::memcpy(img, rows[i], 7);
        EXPECT_EQ(fsrkeycmp(&t.a, 0, img, 1), rowwant[i]) << i;
    }
    // Images from the engine whose parts run past 500 bytes are refused.
    std::memset(img, 0, sizeof img);
    // The image is built by hand to bring a kind and length that fsrvallst did not write. The
    // comparison must check the stated size before it reads on, as the buffer behind it is far
    // shorter than 8192 bytes.
    img[0] = 1;
    img[1] = K_STR - 256;
    img[2] = 3; // 8192 bytes
    EXPECT_EQ(err(fsrkeycmp(&t.a, 1, img, 0)), "-26 fsrkeycmp");
    img[1] = 0x99; // no such kind
    EXPECT_EQ(err(fsrkeycmp(&t.a, 1, img, 0)), "-26 fsrkeycmp");
}

TEST_F(Fsr, KeyComparisonNodes)
{
    table t;
    dictkey(t);
    prog p(t.a.pool);
    auto kc = [&](int code, int val) {
        int part = p.node(0, 0, 1, 0, 0); // word 2: part 1
        // The wanted value is given as a node in word 3 and the key part as a node in word 4.
        return p.node(N_KEYTEST, 1, code, p.I(val), part);
    };
    struct {
        // The rows are chosen around the boundary: 8 holds for record 4 against 5 but not for 5
        // itself, while 7 and 9 accept the equal record.
        int code, val, rec, want;
    } cases[] = {
        {5, 5, 5, 1}, {5, 5, 6, 0}, {6, 5, 6, 1}, {6, 5, 5, 0},
        {7, 5, 5, 1}, {8, 5, 4, 1}, {8, 5, 5, 0}, {9, 5, 5, 1},
    };
    for (auto &c : cases) {
        t.row(c.rec, "", 0, 0);
        EXPECT_EQ(evalint(&p.o, kc(c.code, c.val)), c.want) << c.code << " " << c.rec;
    }
    clrerr();
    // A code that is no comparison must end in error 10; a plain 0 would look like a record that
    // does not match.
    EXPECT_EQ(err(evalint(&p.o, kc(4, 5))), "-10 ");
}

TEST_F(Fsr, RangeCursor)
{
    table t;
    uint8_t lo[FSR_IMGBUF]{}, hi[FSR_IMGBUF]{};
    lo[0] = 1;
    // Opening a range on part 3 records the part as the current state and copies the bounds into
    // the table. A second range is refused while this one is open; setting the state to -1 closes
    // it.
    EXPECT_EQ(fsrocf(&t.a, 3, lo, hi), 0);
    EXPECT_EQ(fsrgetst(&t.a, 1), 3);
    EXPECT_EQ(t.a.lo[0], 1);
    EXPECT_EQ(err(fsrocf(&t.a, 4, lo, hi)), "-26 fsrocf");
    fsrsetst(&t.a, -1, 1);
    EXPECT_EQ(fsrocf(&t.a, 4, lo, hi), 0);
}

// Both mappings undo themselves, so each pair is tested in both directions. Modes 4 and 5 have no
// reverse and map to themselves, as do EV_EQ and EV_NE, whose sides can be swapped freely.
TEST_F(Fsr, ModesAndMirrors)
{
    const int rev[][2] = {{0, 1}, {2, 3}, {6, 8}, {7, 9}, {4, 4}, {5, 5}};
    for (auto &r : rev) {
        EXPECT_EQ(fsrmoderev(r[0]), r[1]);
        EXPECT_EQ(fsrmoderev(r[1]), r[0]);
    }
    const int mir[][2] = {{EV_GT, EV_LT}, {EV_GE, EV_LE}, {EV_EQ, EV_EQ}, {EV_NE, EV_NE}};
    for (auto &m : mir) {
        EXPECT_EQ(cmpmirror(m[0]), m[1]);
        EXPECT_EQ(cmpmirror(m[1]), m[0]);
    }
}

// ---- key ranges and the key choice

// Image parts as integers.
std::vector<int> ints(const uint8_t *img)
{
    std::vector<int> r;
    // Starts behind the count byte and steps six bytes per part, skipping the two leading bytes.
    // This fits images made of integers only; a text part has another length.
    for (int i = 0, pos = 1; i < img[0]; ++i, pos += 6)
        r.push_back(static_cast<int32_t>(be_get32(img + pos + 2)));
    return r;
}

int addfilter(table &t, std::initializer_list<std::array<int, 3>> rs, int owner = 0)
{
    // rs: {operator, field offset, constant}
    prog p(t.a.pool);
    // The comparisons are joined left to right, so three of them become ((a and b) and c). An
    // empty list leaves top at 0, a filter without a condition.
    int top = 0;
    for (auto &r : rs) {
        int c = p.op(r[0], p.fld(r[1]), p.I(r[2]));
        top = top ? p.op(EV_AND, top, c) : c;
    }
    return fsrfltadd(&t.a, p.give(), top, owner);
}

TEST_F(Fsr, KeyRanges)
{
    // The B of the labels is the key's second component, which is field C here. An equality on A
    // puts 1 in both bounds, and the limit on C then extends the lower one to {1, 2}. Of A > 2 and
    // A > 5 the tighter 5 remains. Without a bound on the first component, C = 4 cannot narrow the
    // range.
    struct {
        const char *id;
        std::initializer_list<std::array<int, 3>> rs;
        std::vector<int> lo, hi;
        int incl;
    } cases[] = {
        {"A = 1, B > 2", {{EV_EQ, OFF_A, 1}, {EV_GT, OFF_C, 2}}, {1, 2}, {1}, 2},
        {"A >= 3 and A > 3", {{EV_GE, OFF_A, 3}, {EV_GT, OFF_A, 3}}, {3}, {}, 2},
        {"A <= 7 and A < 7", {{EV_LE, OFF_A, 7}, {EV_LT, OFF_A, 7}}, {}, {7}, 3},
        {"A > 2 and A > 5 and A < 9", {{EV_GT, OFF_A, 2}, {EV_GT, OFF_A, 5}, {EV_LT, OFF_A, 9}}, {5}, {9}, 0},
        {"A <> 4 bounds nothing", {{EV_NE, OFF_A, 4}}, {}, {}, 3},
        {"B only", {{EV_EQ, OFF_C, 4}}, {}, {}, 3},
    };
    for (auto &c : cases) {
        // Each case gets a fresh table, so its filter is the only one that contributes to the
        // range.
        table t;
        prog k(t.a.pool);
        int first = k.chain({k.node(0, 0, k.A()), k.node(0, 0, k.C())});
        uint16_t defs[] = {static_cast<uint16_t>(first)};
        int16_t parts[1];
        ASSERT_GT(fsrkeydef(&t.a, k.give(), defs, 1, 0, parts), 0);
        ASSERT_EQ(addfilter(t, c.rs), 1) << c.id;
        uint8_t lo[FSR_IMGBUF], hi[FSR_IMGBUF];
        EXPECT_EQ(fsrkeyrng(&t.a, parts[0], lo, hi), c.incl) << c.id;
        EXPECT_EQ(ints(lo), c.lo) << c.id;
        EXPECT_EQ(ints(hi), c.hi) << c.id;
    }
}

TEST_F(Fsr, BoundComparison)
{
    langfix::val three, five;
    langfix::setint(&three.v, 3);
    langfix::setint(&five.v, 5);
    // The answer is 2 when the candidate ranks higher, 1 when the current bound does and 0 for a
    // tie. A missing bound ranks lowest, and at equal values the exclusive one ranks above the
    // inclusive one, because > 3 starts later than >= 3.
    struct {
        val_rec *cur;
        int ci;
        val_rec *cand;
        int ki, want;
    } cases[] = {
        {nullptr, 1, &three.v, 1, 2},  {&three.v, 1, nullptr, 1, 1}, {&three.v, 1, &three.v, 1, 0},
        {&three.v, 1, &five.v, 1, 2},  {&five.v, 1, &three.v, 1, 1}, {&three.v, 1, &three.v, 0, 2},
        {&three.v, 0, &three.v, 1, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(fsrbndcmp(c.cur, c.ci, c.cand, c.ki), c.want);
}

TEST_F(Fsr, KeyChoice)
{
    table t;
    dictkey(t);
    uint8_t lo[FSR_IMGBUF], hi[FSR_IMGBUF];
    int mode = 0;
    EXPECT_EQ(fsrkeychs(&t.a, lo, hi, &mode), 0);
    // mode was 0 before the call, so -1 shows that it was written: no filter exists, and neither a
    // key nor a mode is chosen.
    EXPECT_EQ(mode, -1);
    // A restriction on C bounds dictionary part 2.
    ASSERT_EQ(addfilter(t, {{EV_LT, OFF_C, 4}}), 1);
    // Part 2 begins with C, so the restriction can bound it; part 1 consists of A alone and gains
    // nothing from it.
    EXPECT_EQ(fsrkeychs(&t.a, lo, hi, &mode), 2);
    EXPECT_EQ(ints(hi), std::vector<int>{4});
    // A lower bound on A wins over an upper bound on C.
    ASSERT_EQ(addfilter(t, {{EV_GT, OFF_A, 1}}), 2);
    EXPECT_EQ(fsrkeychs(&t.a, lo, hi, &mode), 1);
    EXPECT_EQ(ints(lo), std::vector<int>{1});
    // A named key decides, with its mode reversed on request.
    prog p(t.a.pool);
    int part = p.node(0, 0, 2);
    // Word 3 is a plain flag in this form, not a node number: 1 asks for the reverse, so mode 2
    // comes out as 3, in line with fsrmoderev. The named key wins over both restrictions added
    // before.
    int named = p.node(N_KEYTEST, 1, 2, 1, part);
    ASSERT_EQ(fsrfltadd(&t.a, p.give(), named, 0), 3);
    EXPECT_EQ(fsrkeychs(&t.a, lo, hi, &mode), 2);
    EXPECT_EQ(mode, 3);
}

// ---- selections

TEST_F(Fsr, SelectionsListFieldsOnce)
{
    table t;
    t.row(11, "ab", 33, 44);
    prog p(t.a.pool);
    // C appears twice but is listed once. With A, the mark and D that makes four entries.
    int first = p.chain({p.C(), p.A(), p.C(), p.node(N_CLSARG, K_INT, 7, OFF_D, 0), p.D()});
    const int16_t keys[8] = {5, 7};
    ASSERT_EQ(fsrseldef(&t.a, &p.o, first, 0x80, 1, keys, 1), 0);
    fsr_sel &s = t.a.sel[1];
    EXPECT_EQ(s.rowsize, 12); // C, A and D; the mark's own field is not counted
    // The mark carries key 7, which is the second entry of keys, so marks[1] is set and the
    // all-keys flag stays 0.
    EXPECT_EQ(s.marks[1], 1);
    EXPECT_EQ(s.all, 0);
    EXPECT_EQ(s.flag7, 0x80);
    int listed = 0;
    // s.head is a node number inside the selection's own program, so the list is walked through
    // s.obj and not through p.
    for (int l = s.head; l; l = prg_exp(&s.obj, l)->w[5])
        ++listed;
    EXPECT_EQ(listed, 4);
    ASSERT_EQ(fsrselsav(1, &t.a, &s.obj, s.head, 12), 0);
    ASSERT_EQ(t.a.sidelen, 12);
    EXPECT_EQ(be_get32(t.a.side + 0), 33u); // column order, packed at the end
    EXPECT_EQ(be_get32(t.a.side + 4), 11u);
    EXPECT_EQ(be_get32(t.a.side + 8), 44u);
    // The three integers need 12 bytes, so a row length of 8 must be refused before anything is
    // written past it.
    EXPECT_EQ(err(fsrselsav(1, &t.a, &s.obj, s.head, 8)), "-26 fsrselsav");
    EXPECT_EQ(fsrseldel(&t.a, 1), 0);
    EXPECT_EQ(s.head, 0);
    EXPECT_EQ(s.marks[1], 0);
    // Deleting the selection also drops the row saved for it, along with the list and the marks.
    EXPECT_EQ(t.a.sidelen, 0);
    // Slot 0 takes the all-keys mark whatever the key.
    ASSERT_EQ(fsrseldef(&t.a, &p.o, first, 0, 0, keys, 0), 0);
    EXPECT_EQ(t.a.sel[0].all, 1);
    EXPECT_EQ(t.a.sel[0].rowsize, 0);
    EXPECT_EQ(err(fsrseldef(&t.a, &p.o, first, 0, 9, keys, 0)), "-26 fsrseldef");
}

TEST_F(Fsr, JoinHandles)
{
    table t(4);
    // The table's own handle comes first, then the linked ones up to the first 0. The 3 behind the
    // 0 is not taken over.
    const int32_t linked[8] = {7, 9, 0, 3};
    fsrlnkset(&t.a, linked);
    const int32_t want[FSR_NJOIN] = {4, 7, 9, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<int32_t>(t.a.join, t.a.join + FSR_NJOIN),
              std::vector<int32_t>(want, want + FSR_NJOIN));
}

// Every allocation of a selection may fail: the error is the memory error
// and the slot is left without a list.
TEST_F(Fsr, SelectionMemoryFailures)
{
    // n moves the failure one allocation further each round until the call needs fewer than n and
    // succeeds. A fresh table and program keep the rounds independent.
    for (long n = 1; n < 100; ++n) {
        table t;
        prog p;
        int first = p.chain({p.C(), p.A(), p.D()});
        // The failure is armed after the set-up and switched off right after the call, so it can
        // strike nothing but fsrseldef's own allocations.
        kvg_failat(n);
        int r = fsrseldef(&t.a, &p.o, first, 0, 1, nullptr, 1);
        kvg_failat(0);
        if (r >= 0) {
            // A first success at 3 or later proves that at least two allocations were made to fail
            // on the way.
            EXPECT_GT(n, 2);
            break;
        }
        EXPECT_EQ(r, -31);
        EXPECT_EQ(t.a.sel[1].head, 0);
    }
}

} // namespace
