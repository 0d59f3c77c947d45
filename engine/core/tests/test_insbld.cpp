// Instruction and label building, run as grammar actions: a second
// "grammar" given to pars_run calls the builders the way a compiler's
// actions do.
#include <gtest/gtest.h>

#include <functional>

#include "engine/core/insbld.h"
#include "engine/core/pars.h"
#include "engine/core/tests/corefix.h"
#include "runtime/err.h"
#include "runtime/obj.h"

using corefix::obj;

namespace {

// pars_run takes a plain function without arguments, so the program and the actions reach grammar
// through these two variables. They are set by run before each parse.
prg_obj *prog;
std::function<void()> actions;

// Returns 0 whenever the actions come to their end; a builder's failure shows in the result of
// pars_run instead.
int grammar()
{
    actions();
    return 0;
}

int run(prg_obj *p, std::function<void()> f)
{
    prog = p;
    actions = std::move(f);
    clrerr();
    // The source text is empty because the actions call the builders directly and read no tokens.
    pars_settext("", 0, 0);
    return pars_run(p, grammar);
}

pars_tok tok(int v, int line = 0, int col = 0)
{
    return pars_tok{static_cast<uint16_t>(v), 0, static_cast<uint16_t>(line), static_cast<uint16_t>(col)};
}

class InsBld : public ::testing::Test {
protected:
    void SetUp() override { corefix::start(); }
};

} // namespace

TEST_F(InsBld, EmitLinkAndFlags)
{
    obj o;
    pars_tok a{}, b{};
    ASSERT_EQ(run(&o,
                  [&] {
                      // The first token gives the opcode and the source position, and the other
                      // three fill words 3 to 5. The returned token carries the instruction
                      // number, counted from 1, and the position.
                      a = ins_emit(prog, tok(I_END, 3, 4), tok(7), tok(8), tok(0));
                      b = ins_emit(prog, tok(I_ASSIGNMENT, 5, 1), tok(0), tok(0), tok(9));
                      ins_link(prog, a.v, b.v);
                      ins_setflg(prog, b.v, 76);
                      // Replaces word 5, which was emitted as 0, and returns the instruction
                      // number. The second instruction keeps its 9.
                      EXPECT_EQ(ins_setlink(prog, a.v, 33), a.v);
                  }),
              0);
    EXPECT_EQ(a.v, 1);
    EXPECT_EQ(a.line, 3);
    EXPECT_EQ(a.col, 4);
    EXPECT_EQ(b.v, 2);
    const prg_node *n = prg_ins(&o, 1);
    EXPECT_EQ(n->w[0], I_END);
    EXPECT_EQ(n->w[2], 2); // linked to the second
    EXPECT_EQ(n->w[3], 7);
    EXPECT_EQ(n->w[4], 8);
    EXPECT_EQ(n->w[5], 33);
    EXPECT_EQ(ins_flags(&o, 2), 76);
    EXPECT_EQ(prg_ins(&o, 2)->w[5], 9);
    EXPECT_EQ(prg_ist(&o, 1)->line, 3);
    EXPECT_EQ(prg_ist(&o, 2)->line, 5);
    EXPECT_EQ(ins_flags(&o, 3), -26);
}

TEST_F(InsBld, FailuresAbortTheParseNotTheProcess)
{
    // Each case breaks a range: an opcode token that is refused, instruction 0 although numbers
    // start at 1, and instruction 2 when one has been emitted.
    struct {
        const char *id;
        std::function<void()> f;
    } cases[] = {
        {"token-256", [] { ins_emit(prog, tok(KVL_NOPCODE - 1), tok(0), tok(0), tok(0)); }},
        {"setlink-0", [] { ins_setlink(prog, 0, 1); }},
        {"setlink-beyond",
         [] {
             ins_emit(prog, tok(I_END), tok(0), tok(0), tok(0));
             ins_setlink(prog, 2, 1);
         }},
    };
    for (auto &c : cases) {
        obj o;
        // The run reports -31 while the detail holds the text of error 26, so the cause has to be
        // read from the detail.
        EXPECT_EQ(run(&o, c.f), -31) << c.id;
        EXPECT_EQ(corefix::detail(), corefix::msg(13, 26)) << c.id;
        EXPECT_EQ(o.o.pool, 0u) << c.id; // the target's tables are freed
    }
    // Memory running out while defining labels: error 31 each time.
    for (long n = 1;; n++) {
        obj o;
        kvg_failat(n);
        int r = run(&o, [] {
            for (int i = 1; i <= 40; i++)
                lab_define(prog, i, i);
        });
        kvg_failat(0);
        if (r == 0)
            break;
        ASSERT_EQ(r, -31) << n;
        // Stops the loop if the labels still cannot be defined after a hundred rounds.
        ASSERT_LT(n, 100);
    }
}

TEST_F(InsBld, Labels)
{
    obj o;
    ASSERT_EQ(run(&o,
                  [] {
                      // Six instructions give the labels valid targets and set the limit that
                      // lab_find checks below.
                      for (int i = 0; i < 6; i++)
                          ins_emit(prog, tok(I_END), tok(0), tok(0), tok(0));
                      EXPECT_EQ(lab_define(prog, 7, 2), 1);
                      EXPECT_EQ(lab_define(prog, 9, 4), 2);
                      EXPECT_EQ(lab_define(prog, 7, 5), -1); // already defined: nothing added
                  }),
              0);
    EXPECT_EQ(o.o.t_lab.count, 2);
    // A loaded program may hold a label twice: the first at or after `from`.
    ASSERT_GT(addlab(&o, 7, 5), 0);
    ASSERT_GT(addlab(&o, 7, 9), 0); // beyond the instruction count
    struct {
        int label, from, want;
    } finds[] = {{7, 1, 2}, {7, 2, 2}, {7, 3, 5}, {7, 6, 0}, {9, 0, 4}, {8, 0, 0}};
    for (auto &f : finds)
        EXPECT_EQ(lab_find(&o, f.label, f.from), f.want) << f.label << " " << f.from;
}
