// The screen description of a mask compiled by mskbuild, as a client of
// protocol level 1 receives it: an engine side in a child process (the
// client session on pipes) and the scripted client of cliclient.h reading
// its frames byte for byte and answering each attachment with a code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cliclient.h"
#include "comm/chan.h"
#include "engine/core/tests/engfix.h"
#include "engine/ui/cli.h"
#include "engine/ui/coldisp.h"
#include "engine/ui/msk.h"
#include "engine/ui/mskopen.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "runtime/objfile.h"
#include "runtime/path.h"

namespace {

using clitest::bytes;
using clitest::frame;

struct to_stderr : ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &r) override
    {
        if (r.failed())
            std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "", r.line_number(),
                         r.summary());
    }
};

const char *HEAD = "#<KvlVL>@(#)1.0.0.0 Screen\n#  SCR1\n";

struct Open : ::testing::Test {
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvltest_mskopen_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::system(("cp -r " KVL_SOURCE_DIR "/kvldir/lan " + root + "/").c_str());
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        for (const char *d : {"/tmp", "/APPL", "/APPL/ECR"})
            mkdir((root + d).c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
        engfix::start();
        clskindreg(CK_M, msk_clslookup, msk_clsof);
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

    // Compiles ECR/<name>.srm with mskbuild: its exit status.
    int compile(const char *name, const std::string &text)
    {
        std::ofstream(root + "/APPL/ECR/" + name + ".srm") << text;
        std::string cmd = "cd " + root + " && KVLDIR=" + root + " " + clitest::build_dir() +
                          "/devtools/mskbuild/mskbuild APPL " + name + " > msk.log 2>&1";
        return std::system(cmd.c_str());
    }

    // Runs `engine` in a child whose standard input and output are the
    // client's pipes, after the session started at `protocol`; the client
    // answers every attachment (14/2) with the next code of `codes`.  The
    // frames the client got: the session's opening ones in `start`, those
    // after it in the result.
    std::vector<frame> session(const std::function<void()> &engine, const std::string &codes,
                               std::vector<frame> *start, const char *protocol = "150002")
    {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            auto &ls = ::testing::UnitTest::GetInstance()->listeners();
            delete ls.Release(ls.default_result_printer());
            ls.Append(new to_stderr);
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            int r = inicom("", nullptr);
            if (r >= 0)
                r = cli_start("APPL", 0, "", 0);
            if (r < 0) {
                std::fprintf(stderr, "session: %s\n", langfix::errname().c_str());
                _exit(10);
            }
            cli_nap(u"start"); // what the client gets from here on counts
            engine();
            cli_exit(::testing::Test::HasFailure() ? 3 : 0);
            _exit(::testing::Test::HasFailure() ? 3 : 0);
        }
        close(in[0]);
        close(out[1]);
        clitest::appl dummy_app;
        clitest::client c(dummy_app);
        c.pid = pid;
        c.to = in[1];
        c.from = out[0];
        c.startup(protocol);
        std::vector<frame> got;
        bool started = false;
        size_t next_code = 0;
        for (;;) {
            frame f = c.next();
            if (f.handle < 0)
                break;
            if (f.cls() == 14 && f.code() == 2)
                c.put({static_cast<uint8_t>(next_code < codes.size() ? codes[next_code++] : 0)});
            if (!started) {
                if (start)
                    start->push_back(f);
                if (clitest::answer_start(c, f))
                    continue;
                started = f.cls() == 14 && f.code() == 26;
                continue;
            }
            if (f.cls() == 14 && f.code() == 60)
                c.put({1});
            if (f.cls() == 14 && f.code() == 21) {
                EXPECT_EQ(f.data.size() > 2 ? f.data[2] : -1, 0) << "the engine side failed";
                break;
            }
            got.push_back(f);
        }
        EXPECT_EQ(c.finish(), 0);
        return got;
    }
};

bytes cat(bytes a, const bytes &b)
{
    for (uint8_t x : b)
        a.push_back(x);
    return a;
}

// A counted text s: byte count + 2, character count, the UTF-8 bytes.
bytes s(const std::string &t)
{
    int n = static_cast<int>(t.size());
    bytes b = {uint8_t((n + 2) >> 8), uint8_t(n + 2), uint8_t(n >> 8), uint8_t(n)};
    for (char c : t)
        b.push_back(static_cast<uint8_t>(c));
    return b;
}

TEST_F(Open, DescriptionFramesAndAttachmentNamesAtLevel1)
{
    ASSERT_EQ(compile("S1", std::string(HEAD) + "1,1\t20,60\tFolder 2,2\t18,50\n"
                                                "{\nA\t306\t10\t2\n2,3\t\"X(10)\"\t1\n0\t0\n\n}\n"
                                                "<\n4,5\t5,30\n1,1\t7\t1,6\t\"L1\"\n"
                                                "{\nB\t302\t4\t1\n1,2\t\"N:5\"\t2\n0\t0\n\n}\n>\n"
                                                "3,40\t1,10\t\"T\"\n"),
              0)
        << clitest::slurp(root + "/msk.log");
    std::vector<frame> start;
    std::vector<frame> got = session(
        [] {
            EXPECT_EQ(win_find("_ad1"), 1);
            msk_slot q{};
            std::strcpy(q.name, "S1");
            int s = msk_open(&q, 1);
            ASSERT_EQ(s, 1) << langfix::errname();
            msk_slot *m = msk_get(s);
            EXPECT_EQ(m->level, 1);
            // Names: the box "a" (its label "ab", the text "c"), A's
            // elements "d" and "e" on the screen, B "af" in the box.
            EXPECT_STREQ(msk_objget(s, 1)->name, "a");
            ASSERT_EQ(m->nfld, 3);
            EXPECT_STREQ(m->flds[0].name, "d");
            EXPECT_STREQ(m->flds[1].name, "e");
            EXPECT_STREQ(m->flds[2].name, "af");
            EXPECT_EQ(m->flds[0].kind, 30);
            EXPECT_EQ(m->pageid, 0x00011B01u);
            // The screen and the page attached to window 1: the page's
            // code names the screen; then A's first element shown: its
            // code, its reference and its value.
            ASSERT_EQ(msk_towin(s, 1, true), 0) << langfix::errname();
            EXPECT_EQ(std::string(m->objname), "\x01y");
            EXPECT_EQ(m->window, 1);
            int g[4];
            ASSERT_EQ(msk_geometry(s, g), 0);
            EXPECT_EQ(std::vector<int>(g, g + 4), (std::vector<int>{1, 1, 20, 60}));
            var_desc *a = nullptr;
            ASSERT_GT(varlookup(m->cls, "A", &a), 0);
            val_rec v{};
            cst_settext8(&v, "AB");
            int16_t i = 0;
            ASSERT_GE(varput(a, &i, 1, &v), 0);
            cst_freetmp(&v);
            EXPECT_EQ(fld_show(s, 1, 0), 0) << langfix::errname();
        },
        "abcdefxy", &start);

    // Window 1's state request at session start: state '9' as 0 and the
    // current window, on handle 1; the reference is window 1's key byte.
    ASSERT_GE(start.size(), 2u);
    EXPECT_EQ(start[1].data, cat({14, 60}, cat(s("\x01"), {0, 1})));
    EXPECT_EQ(start[1].handle, 1);

    const uint8_t S = 0x1A, F = 0x1E;
    std::vector<bytes> want = {
        // The screen: the page's first value, then the first box's size.
        {14, 1, 26, 0, 1, S, 0, 0, 2, 0, 60, 0},
        // The box, announced and attached to the screen at (4, 5).
        {14, 1, 26, 0, 1, S, 1, 0, 5, 0, 30, 1},
        {14, 2, 0, 1, S, 0, 0, 1, S, 1, 0, 4, 0, 5},
        // The label: its size (1, 6) and text, attached to the box.
        cat(cat({14, 1, 81, 0, 1, 0x51, 1, 0, 1, 0, 6}, s("L1")), {0, 0}),
        {14, 2, 0, 1, S, 1, 0, 1, 0x51, 1, 0, 1, 0, 1},
        // The text at the top, attached to the screen.
        cat({14, 1, 21, 0, 1, 0x14, 1, 0, 1, 0, 10, 7, 3, 0, 0, 0, 1, 0, 1}, s("T")),
        {14, 2, 0, 1, S, 0, 0, 1, 0x14, 1, 0, 3, 0, 40},
        // A's two elements in field order, the second 8 lower; then B.
        cat({14, 1, 30, 0, 1, F, 1, 0, 2, 0, 3, 4, 1}, s("X(10)")),
        {14, 2, 0, 1, S, 0, 0, 1, F, 1, 0, 2, 0, 3},
        cat({14, 1, 30, 0, 1, F, 2, 0, 10, 0, 3, 4, 1}, s("X(10)")),
        {14, 2, 0, 1, S, 0, 0, 1, F, 2, 0, 10, 0, 3},
        cat({14, 1, 30, 0, 1, F, 3, 0, 1, 0, 2, 0, 1}, s("5")),
        {14, 2, 0, 1, S, 1, 0, 1, F, 3, 0, 1, 0, 2},
        // The page: its size.
        {14, 1, 26, 0, 1, 0x1B, 1, 0, 18, 0, 50, 0},
        // The screen at the first box's attachment pair and the page at
        // its position, attached to window 1.
        {14, 2, 0, 0, 0, 1, 0, 1, S, 0, 0, 1, 0, 1},
        {14, 2, 0, 0, 0, 1, 0, 1, 0x1B, 1, 0, 2, 0, 2},
        // A(0)'s value: the field's code 30, its reference (the screen's
        // name and the field's) and "AB".
        cat(cat({17, 70, 30}, s("\x01yd")), {0x7A, 2, 0, 'A', 0, 'B', 0, 0}),
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); k++)
        EXPECT_EQ(got[k].data, want[k]) << "frame " << k;
    EXPECT_EQ(got[3].handle, 1); // the label's text definition: the current window
}

// A compiled field whose pair line holds a text: once the mask is
// described and attached to window 1, its title goes to a level-1 client
// as an element text (14/72) with the field's full reference.
TEST_F(Open, FieldTitleOfACompiledMaskAtLevel1)
{
    ASSERT_EQ(compile("S2", std::string(HEAD) + "1,1\t20,60\n"
                                                "{\nA\t306\t10\t1\n2,3\t\"X(10)\"\t1\n\"Name\"\t0\n\n}\n"),
              0)
        << clitest::slurp(root + "/msk.log");
    std::vector<frame> got = session(
        [] {
            msk_slot q{};
            std::strcpy(q.name, "S2");
            int s = msk_open(&q, 1);
            ASSERT_GT(s, 0) << langfix::errname();
            ASSERT_EQ(msk_towin(s, 1, true), 0) << langfix::errname();
            EXPECT_EQ(msk_titles(s), 0) << langfix::errname();
        },
        "ab", nullptr);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().data, cat(cat({14, 72}, s("\x01" "ba")), clitest::counted("Name")));
}

// At level 2 and above nothing describes the mask; a field whose display
// gives one client code per element is named by that code, and a field of
// a format display has no name (nothing shows it at these levels).
TEST_F(Open, NoDescriptionFromLevel2AndPerElementCodes)
{
    {
        engfix::prog p;
        auto decl = [&p](const char *name, int count) {
            return addexp(&p.o, 0, p.ide(name), stfint(&p.o, K_STR8), stfint(&p.o, 10), stfint(&p.o, count),
                          0);
        };
        int codes = p.e("7685");
        prg_exp(&p.o, codes)->w[5] = static_cast<uint16_t>(p.e("7686"));
        int dispa = addexp(&p.o, 0, 0, 0, stfint(&p.o, 1), codes, 0);
        int dispb = addexp(&p.o, N_IDENT, 0, p.e("\"X(5)\""), stfint(&p.o, 2), 0, 0);
        int fb = addexp(&p.o, N_MSKFIELD, decl("FB", 1), dispb, 0, 0, 0);
        int fa = addexp(&p.o, N_MSKFIELD, decl("FA", 2), dispa, 0, 0, fb);
        int size = p.e("20");
        prg_exp(&p.o, size)->w[5] = static_cast<uint16_t>(p.e("60"));
        int screen = addexp(&p.o, N_MSKBOX, 0, 0, size, 0, 0);
        int root2 = addexp(&p.o, 0, screen, 0, 0, 0, 0);
        p.o.entry = static_cast<uint16_t>(addexp(&p.o, 0, fa, 0, 0, 0, root2));
        path_desc pd;
        ASSERT_GE(path_make(&pd, "ECR", "H1", "msk", "APPL", nullptr, nullptr), 0);
        ASSERT_EQ(prg_write(&pd, &p.o, 'v', 'L', "mask", "HND"), 0) << langfix::errname();
    }
    std::vector<frame> got = session(
        [] {
            msk_slot q{};
            std::strcpy(q.name, "H1");
            int s = msk_open(&q, 2);
            ASSERT_GT(s, 0) << langfix::errname();
            msk_slot *m = msk_get(s);
            EXPECT_EQ(m->level, 2);
            ASSERT_EQ(m->nfld, 3);
            EXPECT_EQ(std::string(m->flds[0].name), "\x1E\x05");
            EXPECT_EQ(std::string(m->flds[1].name), "\x1E\x06");
            EXPECT_EQ(m->flds[2].name[0], 0);
            std::memcpy(m->objname, "W\x01", 3);
            var_desc *a = nullptr, *b = nullptr;
            ASSERT_GT(varlookup(m->cls, "FA", &a), 0);
            ASSERT_GT(varlookup(m->cls, "FB", &b), 0);
            val_rec v{};
            cst_settext8(&v, "AB");
            int16_t i = 1;
            ASSERT_GE(varput(a, &i, 1, &v), 0);
            i = 0;
            ASSERT_GE(varput(b, &i, 1, &v), 0);
            cst_freetmp(&v);
            EXPECT_EQ(fld_show(s, 2, 0), 0) << langfix::errname();
            EXPECT_EQ(fld_show(s, 3, 0), 0) << langfix::errname();
        },
        "", nullptr, "150066");
    // Only FA(1)'s value: the screen's two key bytes, the element's code.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, (bytes{17, 70, 'W', 1, 0x1E, 6, 0, 0, 0x7A, 2, 0, 'A', 0, 'B', 0, 0}));
}

// A saved window list (2, 5), (4, 1): windows 2 and 4 get their state back
// (the state byte is the saved state minus 57, then the current window,
// still 1: only the states '9', ';' and '=' bring a window to the front),
// window 3 opened meanwhile
// closes (14/20, then at level 1 14/22 with its number and 1); window 1,
// opened at the session's start without a level, is left alone.
TEST_F(Open, WindowListRestoresAndCloses)
{
    std::vector<frame> got = session(
        [] {
            ASSERT_EQ(win_open("B", 0, 0, 0, 2), 2);
            ASSERT_EQ(win_open("C", 0, 0, 0, 2), 3);
            ASSERT_EQ(win_open("D", 0, 0, 0, 2), 4);
            const uint8_t pairs[] = {2, 5, 4, 1, 0};
            EXPECT_EQ(win_restore(pairs), 0) << langfix::errname();
            EXPECT_NE(win_get(1), nullptr);
            EXPECT_EQ(win_get(3), nullptr);
            EXPECT_EQ(win_find("_ad1"), 1);
        },
        "", nullptr);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].data, cat({14, 60}, cat(s("\x02"), {uint8_t(5 - 57), 1})));
    EXPECT_EQ(got[0].handle, 2);
    EXPECT_EQ(got[1].data, cat({14, 20}, s("\x03")));
    EXPECT_EQ(got[2].data, (bytes{14, 22, 0, 0, 0, 3, 1}));
    EXPECT_EQ(got[3].data, cat({14, 60}, cat(s("\x04"), {uint8_t(1 - 57), 1})));
    EXPECT_EQ(got[3].handle, 4);
}

// Boxes nested twelve deep: the innermost box's name has 12 characters,
// and attaching its label to it is error 31 "FN_RAT".
TEST_F(Open, BoxNameOfMoreThanElevenCharacters)
{
    std::string src = std::string(HEAD) + "1,1\t90,90\n";
    for (int i = 0; i < 12; i++)
        src += "<\n1,1\t50,50\n";
    src += "1,1\t7\t1,6\t\"L\"\n";
    for (int i = 0; i < 12; i++)
        src += ">\n";
    ASSERT_EQ(compile("DEEP", src), 0) << clitest::slurp(root + "/msk.log");
    session(
        [] {
            msk_slot q{};
            std::strcpy(q.name, "DEEP");
            EXPECT_EQ(msk_open(&q, 1), -E_NOMEM);
            EXPECT_EQ(langfix::errname(), "FN_RAT");
        },
        "abcdefghijklm", nullptr);
}

// A list column at level 1: announced with its options (a list definition
// 4 x the options' length wide), attached, named by the answer; each item
// defined in the column with its code (1: a format whose kind letter is
// not N) and the width of its format, and numbered.
TEST_F(Open, ListColumnAndItemsAtLevel1)
{
    ASSERT_EQ(compile("C1", std::string(HEAD) + "1,1\t20,60\n"
                                                "%\n5,1\t3,40\n2,0\t\"opt\"\tLST\t4\n\n"
                                                "{\n1\t\"X\"\nI1\t306\t10\t1\n0\t0\n\n}\n"
                                                "{\n2\t\"Y\"\nI2\t306\t10\t1\n0\t0\n\n}\n%\n"),
              0)
        << clitest::slurp(root + "/msk.log");
    std::vector<frame> got = session(
        [] {
            msk_slot q{};
            std::strcpy(q.name, "C1");
            int s = msk_open(&q, 1);
            ASSERT_EQ(s, 1) << langfix::errname();
            msk_slot *m = msk_get(s);
            ASSERT_EQ(m->ncol, 1);
            EXPECT_STREQ(m->cols[0].name, "a");
            EXPECT_STREQ(m->flds[0].name, "a");
            EXPECT_EQ(m->cols[0].visible, 32); // kvllig: the options lack "T"
            EXPECT_EQ(m->items[0].number, 1);
            EXPECT_EQ(m->items[1].number, 2);
            EXPECT_EQ(m->items[1].code, 1);
        },
        "a", nullptr);
    std::vector<bytes> want = {
        {14, 1, 26, 0, 1, 0x1A, 0, 0, 20, 0, 60, 0},
        cat(cat({14, 1, 20, 0, 1, 0x15, 1}, s("opt")), {0, 16, 0, 12, 0}),
        {14, 2, 0, 1, 0x1A, 0, 0, 1, 0x15, 1, 0, 5, 0, 1},
        cat({14, 1, 22, 0, 1, 0x81, 1, 0, 1, 0x15, 1, 1, 0, 12, 0}, s("X")),
        cat({14, 1, 22, 0, 1, 0x81, 2, 0, 1, 0x15, 1, 1, 0, 12, 0}, s("Y")),
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); k++)
        EXPECT_EQ(got[k].data, want[k]) << "frame " << k;
    EXPECT_EQ(got[1].handle, 1); // the list definition: the current window
}

} // namespace

// Fields of local-menu formats at level 1: "LR60:" is defined with the
// entry count of menu 60 (the message file's chapter 60, heading "ONA")
// and flag 4, followed by one 14/1/24 per entry; "Lr" sets flag 5; a menu
// without a heading (chapter 59) has no entries.
TEST_F(Open, LocalMenuFieldsWithTheirEntriesAtLevel1)
{
    ASSERT_EQ(compile("M1", std::string(HEAD) + "1,1\t20,60\n"
                                                "{\nA\t302\t4\t1\n2,3\t\"LR60:\"\t1\n0\t0\n\n}\n"
                                                "{\nB\t302\t4\t1\n4,3\t\"Lr60:\"\t1\n0\t0\n\n}\n"
                                                "{\nC\t302\t4\t1\n6,3\t\"LR59:\"\t1\n0\t0\n\n}\n"),
              0)
        << clitest::slurp(root + "/msk.log");
    std::vector<frame> got = session(
        [] {
            msk_slot q{};
            std::strcpy(q.name, "M1");
            int s = msk_open(&q, 1);
            ASSERT_EQ(s, 1) << langfix::errname();
            msk_slot *m = msk_get(s);
            ASSERT_EQ(m->nfld, 3);
            EXPECT_EQ(m->flds[0].kind, 23);
            EXPECT_EQ(m->flds[2].kind, 23);
        },
        "abcdefxy", nullptr);
    std::vector<bytes> defs;
    for (const frame &f : got)
        if (f.cls() == 14 && f.code() == 1 && f.data.size() > 2 && (f.data[2] == 23 || f.data[2] == 24))
            defs.push_back(f.data);
    const uint8_t F = 0x1E;
    std::vector<bytes> want = {
        {14, 1, 23, 0, 1, F, 1, 0, 2, 0, 3, 4, 3},
        cat({14, 1, 24, 0, 1, F, 1, 1}, s("Oui")),
        cat({14, 1, 24, 0, 1, F, 1, 2}, s("Non")),
        cat({14, 1, 24, 0, 1, F, 1, 3}, s("Annule")),
        {14, 1, 23, 0, 1, F, 2, 0, 4, 0, 3, 5, 3},
        cat({14, 1, 24, 0, 1, F, 2, 1}, s("Oui")),
        cat({14, 1, 24, 0, 1, F, 2, 2}, s("Non")),
        cat({14, 1, 24, 0, 1, F, 2, 3}, s("Annule")),
        {14, 1, 23, 0, 1, F, 3, 0, 6, 0, 3, 4, 0},
    };
    ASSERT_EQ(defs.size(), want.size());
    for (size_t k = 0; k < want.size(); k++)
        EXPECT_EQ(defs[k], want[k]) << "frame " << k;
}
