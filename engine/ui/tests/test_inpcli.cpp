// The input machine in a process of its own, talking to the scripted
// client over pipes at protocol levels 1 and 66: the child starts the
// client session on its standard input and output, shows a mask compiled
// by mskbuild in a window and runs the input; its final event is its exit
// status and the mask's values go to a file the test reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "comm/chan.h"
#include "engine/core/tests/engfix.h"
#include "engine/ui/cli.h"
#include "engine/ui/inp.h"
#include "engine/ui/msk.h"
#include "engine/ui/tests/cliclient.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/sysv.h"
#include "runtime/path.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

using namespace clitest;

std::string field(const char *name, const char *fmt, int order, const char *stmts = "")
{
    return std::string("{\n") + name + "\t306\t10\t1\n" + std::to_string(order + 1) + ",3\t\"" + fmt +
           "\"\t" + std::to_string(order) + "\n0\t0\n" + stmts + "}\n";
}

// The fixture's masks: three plain fields; a field with a control, a
// hidden one and a display-only one.
void masks(appl &a)
{
    mkdir((a.root + "/APPL/ECR").c_str(), 0755);
    // Each mask's abbreviation is its name.
    auto head = [](const char *tag) {
        return std::string("#<KvlVL>@(#)1.0.0.0 Screen\n#  ") + tag + "\n1,1\t20,60\n";
    };
    std::ofstream(a.root + "/APPL/ECR/ORD.srm")
        << head("ORD") << field("A", "X(10)", 1) << field("B", "X(10)", 2) << field("C", "X(10)", 3);
    std::ofstream(a.root + "/APPL/ECR/FMT.srm")
        << head("FMT") << field("A", "X(10)", 1, "Onevent CONTROL C = \"ran\"\n") << field("B", "-X(10)", 2)
        << field("C", "PX(10)", 3);
    // B's format is the value of A.
    std::ofstream(a.root + "/APPL/ECR/FEX.srm")
        << head("FEX") << field("A", "X(10)", 1) << "{\nB\t306\t10\t1\n3,3\tA\t2\n0\t0\n}\n";
    std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                      "/devtools/mskbuild/mskbuild APPL ORD FMT FEX > msk.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
}

std::string value(int s, const char *name)
{
    var_desc *d = nullptr;
    val_rec v{};
    if (varlookup(msk_get(s)->cls, name, &d) < 0 || !d || varget(d, nullptr, 0, &v) < 0 || v.kind != K_STR) {
        cst_freetmp(&v);
        return "";
    }
    char buf[64];
    wstoutf8(buf, wvarstr_text(v.text), sizeof buf, nullptr);
    cst_freetmp(&v);
    return buf;
}

// The child: the session, mask `name` in window "DLG" (object name "W",
// each field's client name its variable's, client code 1), the values
// set, the input from status `status`; the values of A, B and C into
// res.  Exit status: the final event, or 100 + an error number (% 100).
int child(const std::string &root, const char *name, int status, const char *a_value, bool buttons)
{
    if (chdir(root.c_str()) != 0)
        return 250;
    engfix::start();
    setenv("KVLDIR", root.c_str(), 1);
    clskindreg(CK_M, msk_clslookup, msk_clsof);
    if (vol_init(nullptr) < 0 || fold_set("APPL", nullptr) < 0 || msk_init() < 0)
        return 100 + errlast() % 100;
    ui_evalreg(evalcur());
    int32_t ps[] = {sysv_class(), 0};
    clspathset(CK_S, ps);
    if (inicom("", nullptr) < 0 || cli_start("APPL", 0, "", 0) != 1)
        return 100 + errlast() % 100;
    msk_slot q{};
    std::snprintf(q.name, sizeof q.name, "%s", name);
    if (msk_load(&q, 1) < 0)
        return 100 + errlast() % 100;
    msk_slot *m = msk_get(q.slot);
    std::strcpy(m->objname, "W");
    for (int i = 0; i < m->nfld; i++) {
        std::snprintf(m->flds[i].name, sizeof m->flds[i].name, "%s", m->flds[i].var->name);
        m->flds[i].kind = 1;
    }
    // With buttons: a box window 40 wide whose input list is "Ok" and
    // "Cancel".
    static char16_t texts[2][256] = {u"Ok", u"Cancel"}, seconds[2][256] = {};
    static int16_t codes[2] = {1, 2};
    static inp_list list{0, texts, seconds, codes, 2, 6, {}};
    const int32_t geom[4] = {0, 0, 40, 10};
    int slots[1] = {q.slot};
    int e = buttons ? win_openmsk("DLG", geom, 0, 1, 2, 1, 0, slots, nullptr, &list) : win_open("DLG", 0, 0, q.slot, 1);
    if (e < 0)
        return 100 + errlast() % 100;
    std::strcpy(m->objname, "W");
    m->window = win_get(e)->number;
    if (a_value) {
        var_desc *d = nullptr;
        val_rec v{};
        cst_settext8(&v, a_value);
        varlookup(m->cls, "A", &d);
        if (!d || varput(d, nullptr, 0, &v) < 0)
            return 100 + errlast() % 100;
        cst_freetmp(&v);
    }
    inp_setint(SV_STATUS, status);
    int r = msk_winrun(e, INP_INPUT, nullptr, 0);
    std::ofstream(root + "/res") << value(q.slot, "A") << "," << value(q.slot, "B") << ","
                                 << value(q.slot, "C");
    return r < 0 ? 100 - r % 100 : r;
}

struct answer {
    int code;
    std::string value; // empty: none
};

// A level-1 event: the packed value (two zero bytes for none), the length
// byte and the code.
void event_old(client &c, const answer &a)
{
    uint8_t buf[512];
    int n = 2;
    buf[0] = buf[1] = 0;
    if (!a.value.empty()) {
        val_rec v{};
        cst_settext8(&v, a.value.c_str());
        n = pk_val(buf, sizeof buf, &v, 0);
        cst_freetmp(&v);
    }
    bytes b(buf, buf + n);
    b.push_back(2);
    b.push_back(uint8_t((a.code + 1024) >> 8));
    b.push_back(uint8_t(a.code + 1024));
    c.put(b);
}

// Runs the child at `level` ("150001" or "150066") answering its field
// requests from the script (then event 7): the exit status; the fields
// asked and shown (their names) in asked and shown.
int run(appl &a, const std::string &level, const char *name, int status, const char *a_value,
        std::vector<answer> script, std::string &asked, std::string &shown, bool buttons = false,
        std::vector<frame> *all = nullptr)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return -1;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        _exit(child(a.root, name, status, a_value, buttons));
    }
    close(in[0]);
    close(out[1]);
    client c(a);
    c.pid = pid;
    c.to = in[1];
    c.from = out[0];
    signal(SIGPIPE, SIG_IGN);
    c.startup(level);
    bool old = level == "150001";
    size_t k = 0;
    char attach = 'p'; // the codes the client gives attached objects
    // The field's name in a request: after the class, code, and at level 1
    // the mode or client code byte, the reference (level 1: a counted text
    // "W" + name; level 66: four key bytes "W" + name).
    auto name_of = [&](const frame &f) {
        size_t at = old ? 3 + 4 : 2;
        return at + 1 < f.data.size() ? char(f.data[at + 1]) : '?';
    };
    for (;;) {
        frame f = c.next();
        if (f.handle < 0)
            break;
        if (answer_start(c, f))
            continue;
        if (all)
            all->push_back(f);
        if (f.cls() == RC_SCREEN && f.code() == 2) {
            c.put({uint8_t(attach++)});
            continue;
        }
        if (f.cls() == RC_CONTROL && f.code() == 70)
            shown += name_of(f);
        if (f.cls() == RC_SCREEN && f.code() == 30) {
            asked += name_of(f);
            answer ans = k < script.size() ? script[k++] : answer{7, ""};
            if (old) {
                event_old(c, ans);
            } else {
                val_rec v{};
                if (!ans.value.empty())
                    cst_settext8(&v, ans.value.c_str());
                c.event(&v, ans.code);
                cst_freetmp(&v);
            }
        }
    }
    return c.finish();
}

struct InpClient : ::testing::TestWithParam<std::string> {};

TEST_P(InpClient, StatusFiveAsksTheFieldsInReverseOrder)
{
    appl a;
    masks(a);
    std::string asked, shown;
    int st = run(a, GetParam(), "ORD", 5, nullptr, {{31, "c"}, {31, "b"}, {5, "a"}}, asked, shown);
    // Backward out of the first field, the input comes round to the last
    // field again, where the end of the script leaves (event 7).
    EXPECT_EQ(st, 7) << slurp(a.root + "/err");
    EXPECT_EQ(asked, "CBAC");
    // 31 goes back with the value; 5 has no stay bit and drops it.
    EXPECT_EQ(slurp(a.root + "/res"), ",b,c");
}

TEST_P(InpClient, Event34HiddenAndDisplayOnlyFields)
{
    appl a;
    masks(a);
    std::string asked, shown;
    // 34: A keeps its value and its control does not run.
    int st = run(a, GetParam(), "FMT", 0, "old", {{34, "typed"}}, asked, shown);
    EXPECT_EQ(st, 7) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/res"), "old,,");
    // "-" B: neither shown nor asked; "P" C: shown (after its control
    // gave it a value), never asked.
    EXPECT_EQ(asked.find('B'), std::string::npos);
    EXPECT_EQ(asked.find('C'), std::string::npos);
    EXPECT_EQ(shown.find('B'), std::string::npos);
    asked.clear();
    shown.clear();
    st = run(a, GetParam(), "FMT", 0, "old", {{1, "new"}}, asked, shown);
    EXPECT_EQ(st, 7) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/res"), "new,,ran");
    EXPECT_EQ(asked.substr(0, 1), "A");
    EXPECT_EQ(asked.find('C'), std::string::npos);
    EXPECT_EQ(asked.find('B'), std::string::npos);
    EXPECT_NE(shown.find('C'), std::string::npos);
    EXPECT_EQ(shown.find('B'), std::string::npos);
}

// A box's buttons: laid out in a row for level-1 clients (each a text
// object attached at its column, its answered code naming it) and asked
// after the mask's fields.
TEST_P(InpClient, ButtonsAreLaidOutAndAskedAfterTheFields)
{
    appl a;
    masks(a);
    std::string asked, shown;
    std::vector<frame> all;
    int st = run(a, GetParam(), "ORD", 0, nullptr, {{1, "a"}, {1, "b"}, {1, "c"}, {1, ""}, {7, ""}}, asked, shown,
                 true, &all);
    EXPECT_EQ(st, 7) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/res"), "a,b,c");
    bool old = GetParam() == "150001";
    // Window 2 (1 is the session's); its screen took code 'p'.
    EXPECT_EQ(asked, old ? "ABCqr" : "ABC\x14\x14");
    if (!old)
        return;
    // Two fields of the widest text 6 across 40: f = 18, g = 2, h = 18,
    // m = 1; columns 1 and 21.
    auto text = [](int i, const char *t, int col) {
        bytes def{14, 1, 81, 0, 2, 0x14, uint8_t(0x81 + i), 0, 8, 0, 18};
        bytes c = counted(t);
        def.insert(def.end(), c.begin(), c.end());
        def.push_back(0);
        def.push_back(0);
        bytes at{14, 2, 0, 0, 0, 2, 0, 2, 0x14, uint8_t(0x81 + i), 0, 0, 0, uint8_t(col)};
        return std::make_pair(def, at);
    };
    std::vector<bytes> want;
    for (auto [i, t, col] : {std::tuple{0, "Ok", 1}, std::tuple{1, "Cancel", 21}}) {
        auto [def, at] = text(i, t, col);
        want.push_back(def);
        want.push_back(at);
    }
    std::vector<bytes> got;
    for (auto &f : all)
        if ((f.cls() == 14 && f.code() == 1 && f.data.size() > 2 && f.data[2] == 81) ||
            (f.cls() == 14 && f.code() == 2 && f.data.size() > 9 && f.data[8] == 0x14))
            got.push_back(f.data);
    EXPECT_EQ(got, want);
    // The first button's request: mode 1, the counted key bytes 2, 'q'.
    bool seen = false;
    for (auto &f : all)
        seen |= f.data == bytes{14, 30, 1, 0, 4, 0, 2, 2, 'q'};
    EXPECT_TRUE(seen);
}

// A format expression's new value reaches the client before the field is
// shown: 14/67 with the field's reference (level 1: mode byte 1 and the
// counted key text) and the split format.
TEST_P(InpClient, AFormatExpressionsNewValueIsSent)
{
    appl a;
    masks(a);
    std::string asked, shown;
    std::vector<frame> all;
    int st = run(a, GetParam(), "FEX", 0, "X(10)", {{1, "X(5)"}, {1, "b"}}, asked, shown, false, &all);
    EXPECT_EQ(st, 7) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/res"), "X(5),b,");
    EXPECT_EQ(asked, "ABA");
    bool old = GetParam() == "150001";
    bytes want = old ? bytes{14, 67, 1} : bytes{14, 67, 'W', 'B', 0, 0, 0, 0};
    if (old) {
        bytes ref = counted("WB");
        want.insert(want.end(), ref.begin(), ref.end());
    }
    bytes text = counted("K:X(5)");
    want.insert(want.end(), text.begin(), text.end());
    std::vector<bytes> got;
    for (auto &f : all)
        if (f.cls() == 14 && f.code() == 67)
            got.push_back(f.data);
    EXPECT_EQ(got, std::vector<bytes>{want});
}

INSTANTIATE_TEST_SUITE_P(Levels, InpClient, ::testing::Values("150001", "150066"));

} // namespace
