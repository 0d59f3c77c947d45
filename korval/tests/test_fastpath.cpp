// The engine's fast paths (resolved variables, integer operations, loop
// steps, cheap call levels) against its general path: generated programs
// compiled by trtbuild and run by korval twice, once as usual and once with
// KVLGENERAL set, must write the same output, the same errors and end with
// the same status.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>


namespace {

// A generator of small programs over every kind of variable the fast paths
// touch (declared Integer, Shortint and Decimal variables, implicit ones,
// array elements, Variable and Value parameters), with operands that
// overflow, divide by zero or mix kinds, so the fallbacks run too.
struct gen {
    std::mt19937 rnd;
    bool churn; // loop bodies also call a function and create variables
    explicit gen(unsigned seed, bool churn_ = false) : rnd(seed), churn(churn_) {}
    int pick(int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); }
    template <class T> const T &of(const std::vector<T> &v) { return v[static_cast<size_t>(pick(int(v.size())))]; }

    const std::vector<std::string> ints{"gi", "gj", "li", "lj"};
    const std::vector<std::string> nums{"gi", "gj", "li", "lj", "hs", "dx", "dy", "im", "in", "ar(1)", "ar(2)"};

    std::string leaf(const std::vector<std::string> &vars)
    {
        switch (pick(6)) {
        case 0: return of(std::vector<std::string>{"0", "1", "2", "7", "(-3)", "100000"});
        case 1: return of(std::vector<std::string>{"2147483647", "2000000000", "32767", "1.5", "0.25", "(-2.5)"});
        default: return of(vars);
        }
    }
    std::string expr(const std::vector<std::string> &vars, int depth)
    {
        if (depth == 0 || pick(3) == 0)
            return leaf(vars);
        static const std::vector<std::string> ops{" + ", " - ", " * ", " / ", " > ", " <= ", " = ", " <> "};
        std::string e = expr(vars, depth - 1) + of(ops) + expr(vars, depth - 1);
        return pick(3) == 0 ? "(" + e + ")" : e;
    }
    std::string assign(const std::vector<std::string> &targets, const std::vector<std::string> &vars)
    {
        static const std::vector<std::string> ops{" = ", " = ", " = ", " += ", " -= ", " *= "};
        return of(targets) + of(ops) + expr(vars, 2) + "\n";
    }
    // Loops stay short: their bounds are constants (at the edges of the
    // integer kinds among them) and their bodies leave the loop variables
    // alone.
    std::string loop(std::vector<std::string> targets, const std::vector<std::string> &vars, int depth)
    {
        std::vector<std::string> free;
        for (const char *v : {"li", "lj", "gi", "hs", "dx", "im", "ar(0)"})
            if (std::find(targets.begin(), targets.end(), v) != targets.end())
                free.push_back(v);
        std::string v = of(free);
        targets.erase(std::find(targets.begin(), targets.end(), v));
        static const std::vector<std::pair<std::string, std::string>> ranges{
            {"0", "5"},   {"1", "3"},          {"-2", "2"},          {"5", "1"},          {"2.5", "5"},
            {"1", "2.5"}, {"2147483640", "2147483647"}, {"32760", "32767"}, {"-2147483647", "-2147483640"}};
        const auto &rg = of(ranges);
        std::string s = "For " + v + " = " + rg.first + " To " + rg.second;
        // A fraction would never move a whole-number variable on.
        bool whole = v != "dx" && v != "im";
        if (pick(2))
            s += " Step " + of(whole ? std::vector<std::string>{"1", "2", "-1", "-2", "0", "3", "2.0"}
                                     : std::vector<std::string>{"1", "0.5", "-0.5", "-2", "0", "2.5"});
        s += "\n";
        int n = 1 + pick(3);
        for (int k = 0; k < n; k++) {
            if (churn) {
                // Steps that make and end classes (a function's call level)
                // or create a variable while the loop's variable is held.
                switch (pick(5)) {
                case 0: s += of(targets) + " = FUN(" + expr(vars, 1) + ")\n"; continue;
                case 1: s += "nw" + std::to_string(pick(3)) + " = " + expr(vars, 1) + "\n"; continue;
                default: break;
                }
            }
            s += depth > 0 && pick(4) == 0 ? loop(targets, vars, depth - 1) : assign(targets, vars);
        }
        return s + "Next " + v + "\n";
    }
    std::string block(int count)
    {
        std::string s;
        for (int k = 0; k < count; k++) {
            switch (pick(7)) {
            case 0:
            case 1: s += assign(nums, nums); break;
            case 2: s += loop(nums, nums, 1); break;
            case 3: s += "Call SUB(" + of(ints) + ", " + of(ints) + ", dx, " + std::to_string(pick(4)) + ")\n"; break;
            case 4: s += "gi = FUN(" + expr(nums, 1) + ")\n"; break;
            case 5: s += "Wrseq " + of(nums) + ", " + of(nums) + ", " + of(nums) + " Using [TTY]\n"; break;
            default: s += assign(ints, ints); break;
            }
        }
        return s;
    }
    std::string program()
    {
        std::string s = "#<KvlTL>@(#)%I% generated\nkvlifs = \";\"\nOpeno \"*\" Using [TTY]\nOnerrgo BAD\n"
                        "Integer gi, gj, ar(3)\nShortint hs\nDecimal dx, dy\nLocal Integer li, lj\n"
                        "gi = 1 : gj = 2 : li = 3 : lj = 4 : hs = 5 : dx = 0.5 : dy = 6 : im = 7 : in = 8\n"
                        "ar(0) = 1 : ar(1) = 2 : ar(2) = 3\n";
        s += block(12 + pick(10));
        s += "Wrseq \"end\", gi, gj, li, lj, hs, dx, dy, im, in, ar(0), ar(1), ar(2) Using [TTY]\nEnd\n"
             "$BAD\nWrseq \"error\", errn, errl Using [TTY]\nResume\n";
        // A subprogram whose parameters and locals are written by the same
        // kinds of statements, and which calls itself a few levels down.
        s += "Subprog SUB(A, B, X, D)\nValue Integer A\nVariable Integer B\nVariable Decimal X\n"
             "Value Integer D\nLocal Integer c, e\nOnerrgo SBAD\nc = A : e = B\n";
        std::vector<std::string> sv{"A", "B", "X", "c", "e", "gi", "dy"};
        for (int k = 0; k < 4; k++)
            s += assign(sv, sv);
        s += "For c = 1 To 3\n" + assign(std::vector<std::string>{"A", "B", "X", "e", "gi", "dy"}, sv) + "Next c\n";
        s += "If D > 0 Then\n    Call SUB(A - 1, B, X, D - 1)\nEndif\nReturn\n"
             "$SBAD\nWrseq \"sub error\", errn, errl, D Using [TTY]\nResume\n";
        s += "Funprog FUN(V)\nValue Decimal V\nLocal Integer k\nk = 2\nEnd k * 3 + lj\n";
        return s;
    }
};

struct run_result {
    std::string out, err;
    int status = -1;
};

run_result run(const std::string &inst, const std::string &src, bool general)
{
    run_result r;
    std::string cmd = "rm -rf '" + inst + "' && mkdir -p '" + inst + "/GOLDEN/TRT' '" + inst +
                      "/GOLDEN/MCHTRA' && cp -r '" KVL_SOURCE_DIR "/kvldir/lan' '" KVL_SOURCE_DIR
                      "/kvldir/APL.ini' '" + inst + "/' && echo '0:.' > '" + inst + "/kvlvolumes' && : > '" + inst +
                      "/GOLDEN/.users'";
    if (std::system(cmd.c_str()) != 0)
        return r;
    std::ofstream(inst + "/GOLDEN/TRT/MENU.src") << src;
    std::string pre = "cd '" + inst + "' && KVLDIR='" + inst + "' " + (general ? "KVLGENERAL=1 " : "");
    if (std::system((pre + "'" KVL_TRTBUILD "' GOLDEN MENU > trtbuild.log 2>&1").c_str()) != 0) {
        r.out = "<trtbuild failed>";
        return r;
    }
    FILE *p = popen((pre + "'" KVL_KORVAL "' -a -b GOLDEN < /dev/null 2> korval.err").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    r.status = pclose(p);
    std::ifstream f(inst + "/korval.err");
    std::stringstream s;
    s << f.rdbuf();
    r.err = s.str();
    return r;
}

std::string scratch()
{
    char tmpl[] = "/tmp/kvltest_fastpath_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    return tmpl;
}

TEST(FastPath, GeneratedProgramsMatchTheGeneralPath)
{
    std::string dir = scratch();
    int written = 0;
    for (unsigned seed = 1; seed <= 40; seed++) {
        std::string src = gen(seed).program();
        run_result fast = run(dir + "/f", src, false);
        run_result slow = run(dir + "/g", src, true);
        ASSERT_EQ(fast.out.rfind("<", 0), std::string::npos) << fast.out << "\n" << src;
        EXPECT_EQ(fast.out, slow.out) << "seed " << seed << "\n" << src;
        EXPECT_EQ(fast.err, slow.err) << "seed " << seed << "\n" << src;
        EXPECT_EQ(fast.status, slow.status) << "seed " << seed;
        written += fast.out.find("\nend;") != std::string::npos || fast.out.rfind("end;", 0) == 0;
    }
    // Most programs reach their end: the errors do not hide the rest.
    EXPECT_GT(written, 30);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Loops whose bodies end and make classes and create variables: the loop
// variable and the operands found before are found again when the
// variable model changed under them, and taken in place when it has not.
TEST(FastPath, LoopsAcrossCallsAndCreationsMatchTheGeneralPath)
{
    std::string dir = scratch();
    int churned = 0;
    for (unsigned seed = 1; seed <= 25; seed++) {
        std::string src = gen(seed, true).program();
        churned += src.find("= FUN(") != std::string::npos && src.find("\nnw") != std::string::npos;
        run_result fast = run(dir + "/f", src, false);
        run_result slow = run(dir + "/g", src, true);
        ASSERT_EQ(fast.out.rfind("<", 0), std::string::npos) << fast.out << "\n" << src;
        EXPECT_EQ(fast.out, slow.out) << "seed " << seed << "\n" << src;
        EXPECT_EQ(fast.err, slow.err) << "seed " << seed << "\n" << src;
        EXPECT_EQ(fast.status, slow.status) << "seed " << seed;
    }
    EXPECT_GT(churned, 5);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Deep call chains: the class slots, the path edits and the restored
// generations at every depth, each level writing its caller's variables.
TEST(FastPath, DeepCallsMatchTheGeneralPath)
{
    std::string src = "#<KvlTL>@(#)%I% generated\nkvlifs = \";\"\nOpeno \"*\" Using [TTY]\n"
                      "Integer total\nLocal Integer i\ntotal = 0\n"
                      "Call DOWN(300, total)\nWrseq \"total\", total Using [TTY]\n"
                      "For i = 1 To 3\n    Call DOWN(i * 40, total)\nNext i\n"
                      "Wrseq \"again\", total, i Using [TTY]\nEnd\n"
                      "Subprog DOWN(N, T)\nValue Integer N\nVariable Integer T\nLocal Integer k, m\n"
                      "k = N * 2 : m = k - N\n"
                      "If N > 0 Then\n    Call DOWN(N - 1, T)\nEndif\n"
                      "T = T + m\nIf N = 150 Then Wrseq \"mid\", T, k, m Using [TTY] Endif\nReturn\n";
    std::string dir = scratch();
    run_result fast = run(dir + "/f", src, false);
    run_result slow = run(dir + "/g", src, true);
    // 0 + 1 + ... + 300, then three more chains of 40, 80 and 120.
    EXPECT_NE(fast.out.find("total;45150\n"), std::string::npos) << fast.out << fast.err;
    EXPECT_NE(fast.out.find("again;" + std::to_string(45150 + 820 + 3240 + 7260) + ";4\n"), std::string::npos)
        << fast.out << fast.err;
    EXPECT_EQ(fast.out, slow.out);
    EXPECT_EQ(fast.err, slow.err);
    EXPECT_EQ(fast.status, slow.status);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A recursive level finds its references where the level before it found
// them, when the name is still there: a name declared at some levels only,
// or at another position (an extra local ahead of it), must still resolve
// to the local of its own level or else to the global.
TEST(FastPath, NamesDeclaredAtSomeLevelsOnly)
{
    std::string src = "#<KvlTL>@(#)%I% generated\nkvlifs = \";\"\nOpeno \"*\" Using [TTY]\n"
                      "Integer x\nx = 100\nCall S(5, 0)\nWrseq \"x\", x Using [TTY]\nEnd\n"
                      "Subprog S(N, D)\nValue Integer N\nValue Integer D\nLocal Integer e\n"
                      "If D = 1 Then\n    Local Integer x\n    x = N\nEndif\n"
                      "If D = 2 Then\n    Local Integer a, x\n    x = N * 10\nEndif\n"
                      "Wrseq \"s\", N, x Using [TTY]\n"
                      "e = D + 1\nIf e = 3 Then\n    e = 0\nEndif\n"
                      "If N > 0 Then\n    Call S(N - 1, e)\nEndif\n"
                      "Wrseq \"t\", N, x Using [TTY]\nReturn\n";
    std::string dir = scratch();
    run_result fast = run(dir + "/f", src, false);
    run_result slow = run(dir + "/g", src, true);
    EXPECT_EQ(fast.out, "s;5;100\ns;4;4\ns;3;30\ns;2;100\ns;1;1\ns;0;0\n"
                        "t;0;0\nt;1;1\nt;2;100\nt;3;30\nt;4;4\nt;5;100\nx;100\n")
        << fast.err;
    EXPECT_EQ(fast.out, slow.out);
    EXPECT_EQ(fast.err, slow.err);
    EXPECT_EQ(fast.status, slow.status);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Implicit decimal variables summed and stepped as whole numbers: loops
// from zero, down through zero, over the 10^18 bound of the 64-bit form,
// with whole and fractional steps, ends and constants, a body that moves
// the loop variable, and an integer sum that overflows into an error.
TEST(FastPath, WholeDecimalsMatchTheGeneralPath)
{
    std::string src = "#<KvlTL>@(#)%I% generated\nkvlifs = \";\"\nOpeno \"*\" Using [TTY]\nOnerrgo BAD\n"
                      "Integer gi, gj\ngi = 2147483647 : gj = 1\n"
                      "s = 0\nFor i = 1 To 100\n    s = s + i\nNext i\nWrseq \"sum\", s, i Using [TTY]\n"
                      "s = 999999999999999990\nFor i = 1 To 12\n    s = s + 1\nNext i\nWrseq \"over\", s Using [TTY]\n"
                      "s = 0 - 999999999999999995\nFor i = 3 To -3 Step -2\n    s = s - 1 - i\nNext i\n"
                      "Wrseq \"under\", s, i Using [TTY]\n"
                      "t = 5\nFor i = 10 To -10 Step -5\n    t = t - i + 1000000000000\nNext i\nWrseq \"down\", t, i Using [TTY]\n"
                      "u = 1\nFor i = 1 To 5.5 Step 2.0\n    u = u + 0.5\n    u = u + i\nNext i\nWrseq \"frac\", u, i Using [TTY]\n"
                      "v = 0\nFor i = 1 To 20\n    i = i + 3\n    v = v + i\nNext i\nWrseq \"moved\", v, i Using [TTY]\n"
                      "w = 0\nFor i = 999999999999999990 To 999999999999999999 Step 7\n    w = w + 1\nNext i\n"
                      "Wrseq \"edge\", w, i Using [TTY]\n"
                      "x = 7\nx = gi + gj\nWrseq \"after\", x Using [TTY]\n"
                      "x = x + gi - gj\nWrseq \"end\", x Using [TTY]\nEnd\n"
                      "$BAD\nWrseq \"error\", errn Using [TTY]\nResume\n";
    std::string dir = scratch();
    run_result fast = run(dir + "/f", src, false);
    run_result slow = run(dir + "/g", src, true);
    // 1 + ... + 100; 10^18 + 2; -10^18 + 5 - 4 - (3 + 1 - 1 - 3) = -999999999999999999
    // after i = 3, 1, -1, -3; 5 - (10 + 5 + 0 - 5 - 10) + 5 x 10^12;
    // 1 + 3 x 0.5 + 1 + 3 + 5 at i = 1, 3, 5; 4 + 8 + 12 + 16 + 20 (i = 21 ends);
    // two turns, the step going past 10^18; gi + gj overflows: x keeps 7.
    for (const char *want : {"sum;5050;101\n", "over;1000000000000000002\n", "under;-999999999999999999;-5\n",
                             "down;5000000000005;-15\n", "frac;11.5;7\n", "moved;60;21\n",
                             "edge;2;1000000000000000004\n", "error;13\n", "after;7\n", "end;2147483653\n"})
        EXPECT_NE(fast.out.find(want), std::string::npos) << want << "\n" << fast.out << fast.err;
    EXPECT_EQ(fast.out, slow.out);
    EXPECT_EQ(fast.err, slow.err);
    EXPECT_EQ(fast.status, slow.status);
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
