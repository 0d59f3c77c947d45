// The filter test's quick paths (the flat form of integer and text
// comparisons, and the per-node integer answers) against the evaluation by
// the handlers: random filters on random records give the same pass or fail
// and the same error.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "fsrfix.h"
#include "lang/cst.h"
#include "lang/evop.h"
#include "lang/fsr.h"

using namespace fsrfix;

namespace {

// Wrappers of the standard handlers: a table holding them evaluates every
// node through the handlers, with no quick path.
int w_field(val_rec *r, prg_obj *p, prg_node *n) { return fsrfld(r, p, n); }
int w_ldint(val_rec *r, prg_obj *p, prg_node *n) { return loadint(r, p, n); }
int w_or(val_rec *r, prg_obj *p, prg_node *n) { return evor(r, p, n); }
int w_and(val_rec *r, prg_obj *p, prg_node *n) { return evand(r, p, n); }
int w_cmp(val_rec *r, prg_obj *p, prg_node *n) { return evcmp(r, p, n); }
int w_ldstu(val_rec *r, prg_obj *p, prg_node *n) { return loadstu(r, p, n); }

// Runs fn with the server table's handlers wrapped.
template <class F> auto slow(F fn)
{
    eval_tab saved = eval_server;
    evalreg(&eval_server, N_FIELD, w_field);
    evalreg(&eval_server, N_LDINT, w_ldint);
    evalreg(&eval_server, EV_OR, w_or);
    evalreg(&eval_server, EV_AND, w_and);
    evalreg(&eval_server, N_LDSTU, w_ldstu);
    for (int c = EV_GT; c <= EV_NE; ++c)
        evalreg(&eval_server, c, w_cmp);
    auto r = fn();
    eval_server = saved;
    return r;
}

// Record of table 1 (24 bytes): int at 0 and 4, short at 8, byte at 10,
// short at 11, byte at 13, double at 16, over it texts of 5 characters at
// 16 and of 3 and a zero at 18.  Table 2 has a 4-byte record.
constexpr int RL1 = 24, RL2 = 4;

struct operand {
    int kind, off, handle, len = 0;
};
constexpr int NGOOD = 10;
constexpr operand fields[] = {
    {K_INT, 0, 1},
    {K_INT, 4, 1},
    {K_SHORT, 8, 1},
    {K_BYTE, 10, 1},
    {K_SHORT, 11, 1},
    {K_BYTE, 13, 1},
    {K_DBL, 16, 1},
    {K_INT, 0, 2},
    {K_STR8, 16, 1, 5},
    {K_STR8Z, 18, 1, 3},
    // Outside the record, outside table 2's, no such table, no length.
    {K_INT, 22, 1},
    {K_SHORT, 23, 1},
    {K_INT, 2, 2},
    {K_INT, 0, 7},
    {K_STR8, 20, 1, 5},
    {K_STR8, 16, 1, 0},
};
constexpr const char *texts[] = {"", "a", "ab", "abc", "b", "ba"};

class FsrQuick : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fsrfix::start(); }
    void SetUp() override { clrerr(); }
    void TearDown() override { EXPECT_EQ(evaldepth(), 0); }

    std::mt19937 rng{20251218};
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    int32_t small() { return pick(8) == 0 ? (pick(2) ? INT32_MIN : INT32_MAX) : pick(7) - 3; }

    // An operand: mostly fields of table 1 inside the record, sometimes a
    // bad one (when allowed), else a constant.
    int operand_node(prog &p, bool bad)
    {
        int k = pick(bad ? int(std::size(fields)) : NGOOD);
        if (pick(4) == 0)
            return pick(3) ? p.I(small()) : p.S(texts[pick(int(std::size(texts)))]);
        const operand &f = fields[k];
        return p.fld(f.off, f.kind, f.len, f.handle);
    }

    int cmp_node(prog &p, bool bad)
    {
        int code = EV_GT + pick(6);
        int l = operand_node(p, bad), r = operand_node(p, bad);
        return p.op(code, l, r);
    }

    // A comparison of a field with a constant on either side.
    int restriction(prog &p, bool bad)
    {
        int code = EV_GT + pick(6);
        int f = operand_node(p, bad);
        while (p.at(f)->w[0] != N_FIELD)
            f = operand_node(p, bad);
        int kind = p.at(f)->w[1];
        bool text = (kind == K_STR8 || kind == K_STR8Z) == (pick(6) != 0); // sometimes the wrong kind
        int c = text ? p.S(texts[pick(int(std::size(texts)))]) : p.I(small());
        return pick(2) ? p.op(code, f, c) : p.op(code, c, f);
    }

    // A subtree of comparisons joined by "and" and "or".
    int tree(prog &p, int depth, bool bad)
    {
        if (depth == 0 || pick(3) == 0)
            return pick(2) ? cmp_node(p, bad) : restriction(p, bad);
        int code = pick(2) ? EV_AND : EV_OR;
        return p.op(code, tree(p, depth - 1, bad), tree(p, depth - 1, bad));
    }

    // A condition: an "and" chain of restrictions and subtrees.
    int cond(prog &p, bool bad)
    {
        int top = pick(2) ? restriction(p, bad) : tree(p, 2, bad);
        for (int k = pick(4); k > 0; --k)
            top = p.op(EV_AND, top, pick(3) ? restriction(p, bad) : tree(p, 2, bad));
        return top;
    }

    void fill(uint8_t *r1, uint8_t *r2)
    {
        for (int off : {0, 4})
            be_put32(r1 + off, static_cast<uint32_t>(small()));
        for (int off : {8, 11})
            be_put16(r1 + off, static_cast<uint16_t>(pick(2) ? small() : pick(65536)));
        for (int off : {10, 13})
            r1[off] = static_cast<uint8_t>(pick(2) ? pick(4) : pick(256));
        double d = (pick(13) - 6) / 2.0;
        std::memcpy(r1 + 16, &d, sizeof d);
        if (pick(2))
            for (int i = 16; i < 22; ++i)
                r1[i] = static_cast<uint8_t>("\0aab\xe9"[pick(5)]);
        be_put32(r2, static_cast<uint32_t>(small()));
    }
};

TEST_F(FsrQuick, SameAnswersAndErrorsAsTheHandlers)
{
    table t1(1, RL1), t2(2, RL2);
    int flat = 0, flat_text = 0, fails = 0, passes = 0, errors = 0;
    for (int round = 0; round < 300; ++round) {
        bool bad = round % 2 == 0;
        prog p(t1.a.pool);
        int top = cond(p, bad);
        ASSERT_EQ(fsrfltadd(&t1.a, p.give(), top, 0), 1) << errlast();
        flat += t1.a.flt[0].plan.n > 0;
        flat_text += t1.a.flt[0].plan.n > 0 && (t1.a.flt[0].plan.text & 1);
        for (int rec = 0; rec < 40; ++rec) {
            fill(t1.rec, t2.rec);
            int rq = fsrflttst(&t1.a, 0);
            std::string eq = err(rq);
            int rs = slow([&] { return fsrflttst(&t1.a, 0); });
            std::string es = err(rs);
            ASSERT_EQ(eq, es) << "round " << round << " record " << rec;
            (rq < 0 ? errors : rq ? passes : fails)++;
        }
        ASSERT_EQ(fsrfltdel(&t1.a, 1), 0);
    }
    // The rounds reached every outcome and both forms.
    EXPECT_GT(flat, 20);
    EXPECT_GT(flat_text, 10);
    EXPECT_LT(flat, 300);
    EXPECT_GT(passes, 100);
    EXPECT_GT(fails, 100);
    EXPECT_GT(errors, 100);
}

// A filter read straight from the record bytes: each kind's decoding and
// each comparison, fields on either side, and a record too short for a
// field the flat form holds (the handlers then report it).
TEST_F(FsrQuick, FlatFormOnTheRecordBytes)
{
    table t(1, RL1);
    prog p(t.a.pool);
    // int@0 > -2 and short@8 <= -1 and byte@10 = 200 and (7 <> int@4 or byte@13 < short@11)
    int top = p.op(
        EV_AND,
        p.op(EV_AND, p.op(EV_AND, p.op(EV_GT, p.fld(0), p.I(-2)), p.op(EV_LE, p.fld(8, K_SHORT), p.I(-1))),
             p.op(EV_EQ, p.fld(10, K_BYTE), p.I(200))),
        p.op(EV_OR, p.op(EV_NE, p.I(7), p.fld(4)), p.op(EV_LT, p.fld(13, K_BYTE), p.fld(11, K_SHORT))));
    ASSERT_EQ(fsrfltadd(&t.a, p.give(), top, 0), 1);
    ASSERT_EQ(t.a.flt[0].plan.nrestr, 3);
    ASSERT_GT(t.a.flt[0].plan.n, 3);
    struct {
        int32_t i0, i4;
        int16_t s8, s11;
        uint8_t b10, b13;
        int want;
    } cases[] = {
        {-1, 7, -1, 0, 200, 0, 0},        // 7 <> 7 fails, byte 0 < short 0 fails
        {-1, 7, -1, 1, 200, 0, 1},        // byte 0 < short 1
        {-1, 8, -32768, -5, 200, 255, 1}, // 7 <> 8
        {-2, 8, -1, 0, 200, 0, 0},        // -2 > -2 fails
        {-1, 8, 0, 0, 200, 0, 0},         // short 0 <= -1 fails
        {-1, 8, -1, 0, 72, 0, 0},         // byte 72 (not 200 minus 256)
        {INT32_MAX, 7, -1, 300, 200, 255, 1},
    };
    for (auto &c : cases) {
        be_put32(t.rec + 0, static_cast<uint32_t>(c.i0));
        be_put32(t.rec + 4, static_cast<uint32_t>(c.i4));
        be_put16(t.rec + 8, static_cast<uint16_t>(c.s8));
        be_put16(t.rec + 11, static_cast<uint16_t>(c.s11));
        t.rec[10] = c.b10;
        t.rec[13] = c.b13;
        EXPECT_EQ(fsrflttst(&t.a, 0), c.want) << c.i0 << " " << c.i4 << " " << c.s8;
    }
    // The record shrinks below short@11: the handlers decide, and only
    // where the "or" reaches that field.
    t.a.reclen = 12;
    be_put32(t.rec + 4, 8);
    EXPECT_EQ(fsrflttst(&t.a, 0), 1);
    be_put32(t.rec + 4, 7);
    EXPECT_EQ(err(fsrflttst(&t.a, 0)), "-26 fsrfld");
}

} // namespace
