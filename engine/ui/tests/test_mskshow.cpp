// What the mask layer shows on the client, byte for byte: an engine side
// in a child process (a hand-made compiled mask, the client session on
// pipes) and the scripted client of cliclient.h reading its frames at
// level 66.  Field values (17/70, 17/71), list columns (14/38, 14/10,
// 14/11, 17/21), local menus, action labels and field colours; and, in
// this process, varmode's reading of formats and the fields behind Calliu
// From.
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
#include "engine/core/call.h"
#include "engine/core/fmt.h"
#include "engine/core/tests/engfix.h"
#include "engine/ui/cli.h"
#include "engine/ui/coldisp.h"
#include "engine/ui/msk.h"
#include "engine/ui/mskopen.h"
#include "lang/cls.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "runtime/objfile.h"
#include "runtime/path.h"

namespace {

using clitest::bytes;
using clitest::frame;

struct fspec {
    const char *name;
    int count, order;
    const char *format = nullptr; // literal format text of the display node
    const char *title = nullptr;  // first expression of the pair line
};
struct cspec {
    const char *name;
    int rows;
    std::vector<const char *> items;
    const char *title = nullptr; // of the first item
};

struct to_stderr : ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &r) override
    {
        if (r.failed())
            std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "", r.line_number(), r.summary());
    }
};

// An installation with APPL/ECR holding hand-made compiled masks.
struct Show : ::testing::Test {
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvltest_mskshow_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::system(("cp -r " KVL_SOURCE_DIR "/kvldir/lan " + root + "/").c_str());
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        for (const char *d : {"/tmp", "/APPL", "/APPL/ECR"})
            mkdir((root + d).c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
        engfix::start();
        clskindreg(CK_M, msk_clslookup, msk_clsof);
        msk_evalreg(evalcur());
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

    static int decl(engfix::prog &p, const char *name, int count, int kind = K_STR8, int len = 255)
    {
        return addexp(&p.o, 0, p.ide(name), stfint(&p.o, kind), stfint(&p.o, len), stfint(&p.o, count), 0);
    }

    void make(const char *name, const char *abv, const std::vector<fspec> &fields, const std::vector<cspec> &cols = {})
    {
        engfix::prog p;
        int head = 0;
        for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
            int fmt = f->format ? p.e(std::string("\"") + f->format + "\"") : 0;
            int disp = addexp(&p.o, 313, 0, fmt, stfint(&p.o, f->order), 0, 0);
            // The pair line as the compiler writes it: w3 the first
            // expression (the title), w4 the second.
            int pair = addexp(&p.o, 333, 0, f->title ? p.e(f->title) : p.e("0"), p.e("0"), 0, 0);
            head = addexp(&p.o, 340, decl(p, f->name, f->count), disp, 0, pair, head);
        }
        int chead = 0;
        for (auto c = cols.rbegin(); c != cols.rend(); ++c) {
            int ihead = 0;
            for (auto i = c->items.rbegin(); i != c->items.rend(); ++i) {
                int disp = addexp(&p.o, 313, 0, 0, stfint(&p.o, 0), 0, 0);
                bool first = i + 1 == c->items.rend();
                int pair = addexp(&p.o, 333, p.e("0"), p.e("0"), 0, first && c->title ? p.e(c->title) : 0, 0);
                ihead = addexp(&p.o, 344, decl(p, *i, 0, K_STR8, 10), disp, 0, pair, ihead);
            }
            int rows = p.e(std::to_string(c->rows));
            prg_exp(&p.o, rows)->w[5] = static_cast<uint16_t>(p.e("0"));
            int body = addexp(&p.o, 342, ihead, rows, 0, 0, 0);
            int hdr = addexp(&p.o, 342, 0, body, stfint(&p.o, 9), 0, 0);
            int cname = addexp(&p.o, 0, p.ide(c->name), 0, 0, 0, 0);
            chead = addexp(&p.o, 341, cname, hdr, 0, 0, chead);
        }
        int root2 = addexp(&p.o, 0, 0, chead, 0, 0, 0);
        p.o.entry = static_cast<uint16_t>(addexp(&p.o, 0, head, 0, 0, 0, root2));
        path_desc pd;
        ASSERT_GE(path_make(&pd, "ECR", name, "msk", "APPL", nullptr, nullptr), 0);
        ASSERT_EQ(prg_write(&pd, &p.o, 'v', 'L', "mask", abv), 0) << langfix::errname();
    }

    static int load(const char *name)
    {
        msk_slot q{};
        std::snprintf(q.name, sizeof q.name, "%s", name);
        int r = msk_load(&q, 1);
        return r < 0 ? r : q.slot;
    }
    static var_desc *var_of(int s, const char *name)
    {
        var_desc *d = nullptr;
        varlookup(msk_get(s)->cls, name, &d);
        return d;
    }
    static void put_text(int s, const char *name, int elem, const std::string &text)
    {
        val_rec v{};
        cst_settext8(&v, text.c_str());
        int16_t i = static_cast<int16_t>(elem);
        EXPECT_EQ(varput(var_of(s, name), &i, 1, &v), 0) << langfix::errname();
        cst_freetmp(&v);
    }
    // Names the screen "W\1" and each field, as a client of level 2 and
    // above knows them: two-byte identifiers.
    static void name_objects(int s)
    {
        msk_slot *m = msk_get(s);
        std::memcpy(m->objname, "W\x01", 3);
        for (int f = 0; f < m->nfld; f++) {
            m->flds[f].name[0] = 0x1E;
            m->flds[f].name[1] = static_cast<char>(f + 1);
        }
        for (int c = 0; c < m->ncol; c++) {
            m->cols[c].name[0] = 0x15;
            m->cols[c].name[1] = static_cast<char>(c + 1);
            m->cols[c].name[2] = 0;
        }
    }

    // Runs `engine` in a child whose standard input and output are the
    // client's pipes, after the session started at level 66 (the session
    // ends with 14/21 once engine returns); returns the frames the client
    // got after the session's opening, and the raw bytes that followed
    // each 17/71 frame in `tails`.
    std::vector<frame> session(const std::function<void()> &engine, std::vector<bytes> *tails = nullptr,
                               size_t tail_len = 0, const char *protocol = "150066", const std::string &codes = "")
    {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // The child's standard output is the client channel: its
            // failures go to standard error.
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
        clitest::appl dummy_app; // the client struct's application (unused)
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
            // Attachments (level 1): the next one-character code.
            if (f.cls() == 14 && f.code() == 2)
                c.put({static_cast<uint8_t>(next_code < codes.size() ? codes[next_code++] : 0)});
            if (clitest::answer_start(c, f))
                continue;
            if (!started) {
                started = f.cls() == 14 && f.code() == 26;
                continue;
            }
            if (f.cls() == 14 && f.code() == 21) {
                EXPECT_EQ(f.data.size() > 2 ? f.data[2] : -1, 0) << "the engine side failed";
                break;
            }
            got.push_back(f);
            if (f.cls() == 17 && f.code() == 71 && tails) {
                bytes t(tail_len);
                c.readn(t.data(), t.size());
                tails->push_back(t);
            }
        }
        EXPECT_EQ(c.finish(), 0);
        return got;
    }
};

// The run-time parser leaves the kind of a qualifier "[ABV]" open; a
// compiled process knows it from its Mask instruction.
int as_mask(engfix::prog &p, const std::string &text)
{
    int n = p.e(text);
    for (int i = 1; i <= p.o.t_cla.count; i++) {
        cla_ent *c = prg_cla(&p.o, i);
        if (c->code == 0 && c->name != 0)
            c->code = 2 * CK_M - 1;
    }
    return n;
}

bytes ref66 = {'W', 1, 0x1E, 1, 0, 0}; // the first field's six reference bytes

bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Show, FieldValuesAtLevel66)
{
    make("SHOW", "SHW", {{"A", 1, 1}, {"B", 1, 2}});
    std::vector<bytes> tails;
    auto got = session(
        [&] {
            int s = load("SHOW");
            ASSERT_GT(s, 0) << langfix::errname();
            name_objects(s);
            put_text(s, "A", 0, "AB");
            EXPECT_EQ(fld_show(s, 1, 0), 0);
            EXPECT_EQ(fld_show(s, 1, 0), 0); // shown: not resent
            EXPECT_EQ(fld_show(s, 1, 1), 0); // forced
            put_text(s, "A", 0, std::string(254, 'x'));
            EXPECT_EQ(fld_show(s, 1, 0), 0);
            put_text(s, "A", 0, std::string(255, 'y'));
            EXPECT_EQ(fld_show(s, 1, 0), 0);
            // Never assigned (shown since the load): forced, the empty value.
            EXPECT_EQ(fld_show(s, 2, 0), 0);
            EXPECT_EQ(fld_show(s, 2, 1), 0);
        },
        &tails, 10 + 255);
    ASSERT_EQ(got.size(), 5u);
    bytes ab = cat(cat({0x11, 0x46}, ref66), {0x7A, 2, 0, 0x41, 0, 0x42, 0, 0});
    EXPECT_EQ(got[0].data, ab);
    EXPECT_EQ(got[0].handle, 1); // the current window
    EXPECT_EQ(got[1].data, ab);
    EXPECT_EQ(got[2].code(), 70);
    EXPECT_EQ(got[2].data.size(), 2u + 6u + 2u + 2u * 254u + 2u);
    EXPECT_EQ(got[3].data, cat({0x11, 0x47}, ref66));
    ASSERT_EQ(tails.size(), 1u);
    EXPECT_EQ(bytes(tails[0].begin(), tails[0].begin() + 10), (bytes{0, 0, 1, 5, 0x7D, 4, 0, 0, 0, 0xFF}));
    EXPECT_EQ(tails[0][10], 'y');
    EXPECT_EQ(tails[0].back(), 'y');
    EXPECT_EQ(got[4].data, (bytes{0x11, 0x46, 'W', 1, 0x1E, 2, 0, 0, 0, 0}));
}

// Titles go to clients of level 1 as element texts: a field's with its
// reference, a column item's with the column's reference and the item as
// current item (74: the reference has an index); a field whose pair line
// holds no text has none.
TEST_F(Show, TitlesAtLevel1)
{
    make("TITL", "TTL", {{"A", 1, 1, nullptr, "\"Name\""}, {"B", 1, 2}}, {{"L", 3, {"X", "Y"}, "\"Col\""}});
    auto got = session(
        [&] {
            ASSERT_EQ(cli_level(), 1);
            int s = load("TITL");
            ASSERT_GT(s, 0) << langfix::errname();
            msk_slot *m = msk_get(s);
            std::memcpy(m->objname, "1#", 3);
            for (int f = 0; f < m->nfld; f++)
                m->flds[f].name[0] = static_cast<char>('a' + f);
            std::memcpy(m->cols[0].name, "c", 2);
            EXPECT_EQ(msk_titles(s), 0);
            // A column's value below level 2: code 22, the reference
            // as text with the line and the item.
            m->cols[0].cur = 1;
            put_text(s, "X", 0, "v");
            EXPECT_EQ(fld_show(s, m->cols[0].field, 0), 0);
        },
        nullptr, 0, "150002");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].data, cat(cat({0x11, 0x46, 22}, clitest::counted("1#c")), {0, 1, 0, 1, 0x7A, 1, 0, 'v', 0, 0}));
    EXPECT_EQ(got[0].data, cat(cat({14, 72}, clitest::counted("1#a")), clitest::counted("Name")));
    EXPECT_EQ(got[1].data, cat(cat({14, 74}, clitest::counted("1#c")), clitest::counted("Col")));
}

// A titled box of a mask compiled by mskbuild and described for a level-1
// client: its title goes as a block title, named by the screen's name and
// the box's.
TEST_F(Show, BoxTitlesAtLevel1)
{
    std::ofstream(root + "/APPL/ECR/BOXT.srm") << "#<KvlVL>@(#)1.0.0.0 Boxes\n#  BOXT\n1,1\t20,60\n"
                                                  "<\n4,5\t5,30\t\"Box one\"\n1,1\t7\t1,6\t\"L1\"\n>\n"
                                                  "<\n10,5\t5,30\n2,2\t8\t1,6\t\"L2\"\n>\n";
    std::string cmd = "cd " + root + " && KVLDIR=" + root + " " + clitest::build_dir() +
                      "/devtools/mskbuild/mskbuild APPL BOXT > msk.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << clitest::slurp(root + "/msk.log");
    auto got = session(
        [&] {
            msk_slot q{};
            std::strcpy(q.name, "BOXT");
            int s = msk_open(&q, 1);
            ASSERT_GT(s, 0) << langfix::errname();
            ASSERT_EQ(msk_towin(s, 1, true), 0) << langfix::errname();
            EXPECT_EQ(msk_get(s)->objname[0], 1); // window 1, then a code
            EXPECT_STREQ(msk_objget(s, 1)->name, "a");
            EXPECT_EQ(msk_titles(s), 0);
        },
        nullptr, 0, "150002", "abcdz");
    std::vector<frame> titles;
    for (const frame &f : got)
        if (f.cls() == 14 && f.code() == 4)
            titles.push_back(f);
    ASSERT_EQ(titles.size(), 1u);
    const bytes &t = titles[0].data;
    ASSERT_GE(t.size(), 6u);
    size_t n = size_t((t[2] << 8) | t[3]) - 2;
    ASSERT_EQ(t.size(), 6 + n + clitest::counted("Box one").size());
    // The screen's name (window 1 and its code), then the box's.
    std::string name(t.begin() + 6, t.begin() + 6 + long(n));
    EXPECT_EQ(name.size(), 3u);
    EXPECT_EQ(name[0], '\x01');
    EXPECT_EQ(name.back(), 'a');
    EXPECT_EQ(bytes(t.begin() + 6 + long(n), t.end()), clitest::counted("Box one"));
}

// The request packed straight from an 8-bit text variable is the one the
// general path builds from its value, at level 66 and level 1.
TEST_F(Show, FastValuesMatchTheGeneralPath)
{
    make("FAST", "FST", {{"A", 2, 1}});
    int s = load("FAST");
    ASSERT_GT(s, 0) << langfix::errname();
    name_objects(s);
    var_desc *d = var_of(s, "A");
    fld_ref ref{};
    ASSERT_EQ(fld_ident(s, nullptr, &msk_get(s)->flds[0], &ref), 0);
    std::string latin = "caf\xE9 \xFF";
    for (const std::string &text : {std::string(), std::string("AB"), latin, std::string(253, 'x'), std::string(254, 'y'),
                                    std::string(255, 'z')}) {
        put_text(s, "A", 1, text);
        for (int level : {66, 1}) {
            bytes fast, head, tail;
            int r = fld_valfast(fast, level, 9, ref, d, 1);
            val_rec v{};
            int16_t i = 1;
            ASSERT_EQ(varget(d, &i, 1, &v), 0);
            int g = fld_valreq(head, tail, level, 9, ref, &v);
            cst_freetmp(&v);
            if (text.size() >= 255) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(g, 71);
                continue;
            }
            EXPECT_EQ(r, 70) << text.size();
            EXPECT_EQ(g, 70);
            EXPECT_EQ(fast, head) << text.size() << " at level " << level;
        }
    }
}

// A format asking for the colour sends 17/67 with pcolor after the value.
TEST_F(Show, ColourFollowsTheValueWhenTheFormatAsksForIt)
{
    make("COLR", "COL", {{"A", 1, 1, "Kc:10X"}, {"B", 1, 2, "K:10X"}});
    auto got = session([&] {
        int s = load("COLR");
        ASSERT_GT(s, 0) << langfix::errname();
        name_objects(s);
        var_desc *pc = varneed(sysv_class(), kwcode(KW_SYSV, SV_PCOLOR));
        if (!pc) {
            clrerr();
            ASSERT_EQ(fmt_ini(), 0);
            pc = varneed(sysv_class(), kwcode(KW_SYSV, SV_PCOLOR));
        }
        val_rec c{};
        cst_setint(&c, 3);
        ASSERT_EQ(varputconv(pc, nullptr, 0, &c), 0) << langfix::errname();
        put_text(s, "A", 0, "a");
        put_text(s, "B", 0, "b");
        EXPECT_EQ(fld_show(s, 1, 0), 0);
        EXPECT_EQ(fld_show(s, 2, 0), 0);
    });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].code(), 70);
    EXPECT_EQ(got[1].data, cat(cat({0x11, 0x43}, ref66), {3}));
    EXPECT_EQ(got[2].code(), 70);
}

// Opening a column twice and closing it once sends one opening and no
// closing; the second closing goes.  An opening adds the lines the client
// lacks; a column's value is resent every time.  In display mode the
// opening is 17/21 with the reference as a counted text.
TEST_F(Show, ListColumnsOpenOnceAndCloseOnce)
{
    make("COLS", "CLS", {{"A", 1, 1}}, {{"L", 5, {"X", "Y"}}});
    auto got = session([&] {
        int s = load("COLS");
        ASSERT_GT(s, 0) << langfix::errname();
        name_objects(s);
        msk_col &c = msk_get(s)->cols[0];
        c.visible = 3;
        c.lines = 2;
        EXPECT_EQ(col_show(s, 1, 0, false), 0);
        EXPECT_EQ(col_show(s, 1, 0, false), 0);
        EXPECT_EQ(col_show(s, 1, 1, false), 0);
        EXPECT_EQ(c.open, 1);
        EXPECT_EQ(col_show(s, 1, 1, false), 0);
        EXPECT_EQ(c.open, 0);
        // A column's value (its current item at its current line) goes
        // again and again.
        c.cur = 2;
        put_text(s, "X", 1, "x2");
        int field = c.field;
        EXPECT_EQ(fld_show(s, field, 0), 0);
        EXPECT_EQ(fld_show(s, field, 0), 0);
        // Display mode.
        EXPECT_EQ(col_show(s, 1, 0, true), 0);
        EXPECT_EQ(col_show(s, 1, 1, true), 0);
        EXPECT_EQ(col_show(s, 1, 1, true), 0);
    });
    bytes cref = {'W', 1, 0x15, 1, 0, 0};
    ASSERT_EQ(got.size(), 6u);
    // Two lines, three visible: the line count, and the display starts.
    EXPECT_EQ(got[0].data, cat(cat({14, 38}, cref), {0, 0, 2}));
    EXPECT_EQ(got[1].data, cat(cat({14, 11}, cref), {0, 1, 0, 2}));
    EXPECT_EQ(got[2].data, cat(cat({14, 38}, cref), {1, 0, 2}));
    bytes x2 = {0x11, 0x46, 'W', 1, 0x15, 1, 0, 2, 0x7A, 2, 0, 'x', 0, '2', 0, 0};
    EXPECT_EQ(got[3].data, x2);
    EXPECT_EQ(got[4].data, x2);
    EXPECT_EQ(got[5].data, clitest::with_text({17, 21}, "W\x01\x15\x01"));
}

// More lines than shown before the display started: mode 2 and the
// visible lines; a refresh: the line count minus the visible lines.
TEST_F(Show, ListColumnDisplayStartAndRefresh)
{
    make("COLS", "CLS", {}, {{"L", 10, {"X"}}});
    auto got = session([&] {
        int s = load("COLS");
        ASSERT_GT(s, 0) << langfix::errname();
        name_objects(s);
        msk_col &c = msk_get(s)->cols[0];
        c.visible = 3;
        c.lines = 7;
        EXPECT_EQ(col_show(s, 1, 0, false), 0);
        EXPECT_EQ(c.known, 7);
        EXPECT_EQ(col_show(s, 1, 1, false), 0);
        EXPECT_EQ(col_show(s, 1, 3, false), 0);
    });
    bytes cref = {'W', 1, 0x15, 1, 0, 0};
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].data, cat(cat({14, 38}, cref), {2, 0, 3}));
    EXPECT_EQ(got[1].data, cat(cat({14, 11}, cref), {0, 1, 0, 7}));
    EXPECT_EQ(got[2].data, cat(cat({14, 38}, cref), {1, 0, 7}));
    EXPECT_EQ(got[3].data, cat(cat({14, 38}, cref), {3, 0, 4}));
}

// Lines on the client stay within the column's maximum (5 here).
TEST_F(Show, ColumnLinesKeepTheClientsCount)
{
    make("COLS", "CLS", {}, {{"L", 5, {"X"}}});
    auto got = session([&] {
        int s = load("COLS");
        ASSERT_GT(s, 0) << langfix::errname();
        name_objects(s);
        msk_col &c = msk_get(s)->cols[0];
        EXPECT_EQ(col_lines(s, 1, 11, 1, 3), 0); // 3 below 5: as asked
        EXPECT_EQ(c.known, 3);
        // 3 + 2 reaches the maximum: one line goes first, the room is 2.
        EXPECT_EQ(col_lines(s, 1, 11, 4, 2), 0);
        EXPECT_EQ(c.known, 5);
        // Full: one line added at the last line, then the deletion.
        EXPECT_EQ(col_lines(s, 1, 10, 2, 1), 0);
        EXPECT_EQ(c.known, 4);
        // From an empty client a full insertion sends one line less.
        c.known = 0;
        EXPECT_EQ(col_lines(s, 1, 11, 1, 5), 0);
        EXPECT_EQ(c.known, 5);
        EXPECT_EQ(col_lines(s, 2, 11, 1, 1), -E_NOCOLUMN);
        clrerr();
    });
    bytes cref = {'W', 1, 0x15, 1, 0, 0};
    auto req = [&](int code, int line, int count) {
        return cat(cat({14, uint8_t(code)}, cref), {0, uint8_t(line), 0, uint8_t(count)});
    };
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].data, req(11, 1, 3));
    EXPECT_EQ(got[1].data, req(10, 4, 1));
    EXPECT_EQ(got[2].data, req(11, 3, 2)); // a line beyond the client's is cut
    EXPECT_EQ(got[3].data, req(11, 5, 1));
    EXPECT_EQ(got[4].data, req(10, 2, 1));
    EXPECT_EQ(got[5].data, req(11, 1, 4));
}

// A local menu: its head with the code and the entries; action labels:
// 88 for the first, 24 for the others, and 64 when there is none.
TEST_F(Show, LocalMenusAndActionLabels)
{
    auto got = session([&] {
        const char16_t *texts[] = {u"OKN", u"Oui", u"Non", u"Peut-être"};
        lib_menu menu{3, texts};
        ASSERT_EQ(lib_load(1, "", &menu), 0);
        EXPECT_EQ(lib_send(1, "S12"), 0);
        EXPECT_EQ(lib_send(1, "7"), 0);
        EXPECT_EQ(lib_send(1, "X"), -E_BADARG);
        clrerr();
        EXPECT_EQ(act_labels(act_new()), 0);
    });
    auto menu_head = [](int code) {
        bytes b{14, 1, 36, 0, 0, uint8_t(code >> 8), uint8_t(code), 3};
        return cat(b, clitest::counted("OKN"));
    };
    ASSERT_GE(got.size(), 9u);
    EXPECT_EQ(got[0].data, menu_head('S' * 256 + 12));
    EXPECT_EQ(got[1].data, cat(bytes{14, 66, 0, 0, 'S', 12, 1}, clitest::counted("Oui")));
    EXPECT_EQ(got[3].data, cat(bytes{14, 66, 0, 0, 'S', 12, 3}, clitest::counted("Peut-\xC3\xAAtre", 9)));
    EXPECT_EQ(got[4].data, menu_head('L' * 256 + 7));
    // A table without labels (the default table has none either).
    EXPECT_EQ(got[8].data, cat(cat(bytes{14, 1, 94, 64, 0, 0}, clitest::counted("")), cat({0, 0}, clitest::counted(""))));
}

// varmode: a greyed field or a format that forbids input gives 1, a
// disabled field 2.
TEST_F(Show, VarmodeReadsTheFormat)
{
    make("MODE", "VMO", {{"A", 1, 1, "K:10X"}, {"B", 1, 2, "KP:10X"}, {"C", 1, 3, "-K:10X"}, {"D", 2, 4}});
    int s = load("MODE");
    ASSERT_GT(s, 0) << langfix::errname();
    engfix::prog p;
    auto mode = [&](const char *arg) {
        int fn = addexp(&p.o, F_VARMODE, 0, as_mask(p, std::string("[VMO]") + arg), 0, 0, 0);
        val_rec v{};
        int r = calcchk(&v, &p.o, fn);
        return r < 0 ? r : v.integer;
    };
    EXPECT_EQ(mode("A"), 0);
    EXPECT_EQ(mode("B"), 1);
    EXPECT_EQ(mode("C"), 1);
    EXPECT_EQ(mode("D(1)"), 0);
    msk_var *d = msk_varof(var_of(s, "D"));
    chav(0, d, 1, 0);
    EXPECT_EQ(mode("D(1)"), 1);
    EXPECT_EQ(mode("D(0)"), 0);
    chav(2, d, 0, 0);
    EXPECT_EQ(mode("D(0)"), 2);
    EXPECT_TRUE(fmt_noinput("NP:9", K_INT));
    EXPECT_FALSE(fmt_noinput("N:9", K_INT));
    EXPECT_TRUE(fmt_colour("+Kc:10X", K_STR8));
}

// The field of Calliu From: a field element, a column item at a line, and
// anything else error 6 with its name.
TEST_F(Show, FieldReferencesOfCalls)
{
    make("REFS", "REF", {{"A", 2, 1}}, {{"L", 5, {"X", "Y"}}});
    int s = load("REFS");
    ASSERT_GT(s, 0) << langfix::errname();
    name_objects(s);
    engfix::prog p;
    fld_ref r;
    ASSERT_EQ(fld_refof(&p.o, as_mask(p, "[REF]A(1)"), &r), 0) << langfix::errname();
    msk_slot *m = msk_get(s);
    int fa1 = 0;
    for (int f = 0; f < m->nfld; f++)
        if (m->flds[f].kind != 21 && m->flds[f].elem == 1)
            fa1 = f;
    EXPECT_EQ(r.key[2], 0x1E);
    EXPECT_EQ(r.key[3], fa1 + 1);
    ASSERT_EQ(fld_refof(&p.o, as_mask(p, "[REF]Y(3)"), &r), 0) << langfix::errname();
    EXPECT_EQ(r.key[2], 0x15);
    EXPECT_EQ(r.first, 4);
    EXPECT_EQ(r.second, 2);
    EXPECT_EQ(fld_refof(&p.o, as_mask(p, "[REF]A(5)"), &r), -E_INDEX);
    clrerr();
    ASSERT_GE(varcreate1(langfix::cls_v, "NOTFLD", K_INT, 0, 1), 0) << langfix::errname();
    EXPECT_EQ(fld_refof(&p.o, p.e("NOTFLD"), &r), -E_NOVAR);
    EXPECT_EQ(err_get().name, std::string("NOTFLD"));
    clrerr();
}

} // namespace
