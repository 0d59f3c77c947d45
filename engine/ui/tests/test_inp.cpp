// The field input machine in a batch session of this process, over masks
// compiled by mskbuild: a scripted answerer sees every request frame and
// answers the field and line requests as a client would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "comm/chan.h"
#include "engine/core/tests/engfix.h"
#include "engine/core/bife.h"
#include "engine/core/call.h"
#include "engine/ui/cli.h"
#include "engine/ui/inp.h"
#include "engine/ui/lbox.h"
#include "engine/ui/msk.h"
#include "engine/ui/win.h"
#include "lang/cls.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "runtime/path.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

using bytes = std::vector<uint8_t>;

struct answer {
    int code;
    std::string value; // empty: no value
    int line = 0;      // a line for the reference (list columns)
    std::string key;   // key bytes of the reference (empty: the request's)
    bool integer = false; // the value is an integer
    std::string data;     // event data after the reference
};

std::vector<bytes> frames;
std::deque<answer> script;

// Answers 14/30 and 14/12 from the script (when it runs out: event 7,
// leaving), echoing the request's reference with the scripted line.
int answerer(int ch, const uint8_t *f, int len)
{
    frames.emplace_back(f, f + len);
    if (len < 2 || f[0] != RC_SCREEN || (f[1] != 30 && f[1] != 12))
        return 0;
    answer a{7, ""};
    if (!script.empty()) {
        a = script.front();
        script.pop_front();
    }
    val_rec v{};
    if (a.integer)
        cst_setint(&v, std::stoi(a.value));
    else if (!a.value.empty())
        cst_settext8(&v, a.value.c_str());
    int r = com_sndval(ch, &v);
    cst_freetmp(&v);
    bytes tail{0, uint8_t(8 + a.data.size()), uint8_t((a.code + 1024) >> 8), uint8_t(a.code + 1024)};
    tail.insert(tail.begin(), 0); // no further values (level 66)
    for (int i = 0; i < 4; i++)
        tail.push_back(!a.key.empty() ? (i < int(a.key.size()) ? uint8_t(a.key[i]) : 0)
                       : len >= 6     ? f[2 + i]
                                      : 0);
    tail.push_back(uint8_t(a.line >> 8));
    tail.push_back(uint8_t(a.line));
    tail.insert(tail.end(), a.data.begin(), a.data.end());
    if (r >= 0)
        r = com_snd(ch, tail.data(), int(tail.size()));
    return r < 0 ? r : 1;
}

const char *SRM_HEAD = "#<KvlVL>@(#)1.0.0.0 Screen\n#  T\n1,1\t20,60\n";

std::string field(const char *name, const char *fmt, int order, const char *stmts = "")
{
    return std::string("{\n") + name + "\t306\t10\t1\n" + std::to_string(order + 1) + ",3\t\"" + fmt +
           "\"\t" + std::to_string(order) + "\n0\t0\n" + stmts + "}\n";
}

struct Inp : ::testing::Test {
    static inline std::string root;

    static void SetUpTestSuite()
    {
        engfix::start();
        clskindreg(CK_M, msk_clslookup, msk_clsof);
        char tmpl[] = "/tmp/kvltest_inp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::system(("cp -r " KVL_SOURCE_DIR "/kvldir/lan " + root + "/").c_str());
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        mkdir((root + "/APPL").c_str(), 0755);
        mkdir((root + "/APPL/ECR").c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
        // Three plain fields; a field with a control, a hidden one and a
        // display-only one; a list column of five rows.
        std::ofstream(root + "/APPL/ECR/ORD.srm")
            << SRM_HEAD << field("A", "X(10)", 1) << field("B", "X(10)", 2) << field("C", "X(10)", 3);
        std::ofstream(root + "/APPL/ECR/FMT.srm")
            << SRM_HEAD << field("A", "X(10)", 1, "Onevent CONTROL C = maskcou\n") << field("B", "-X(10)", 2)
            << field("C", "PX(10)", 3);
        std::ofstream(root + "/APPL/ECR/KEY.srm")
            << SRM_HEAD << field("A", "X(10)", 1, "Onkey 130 B = \"k\"\n") << field("B", "X(10)", 2);
        std::ofstream(root + "/APPL/ECR/COL.srm") << SRM_HEAD
                                                  << "%\n6,1\t3,40\n5,0\t\"R\"\tLST\t1\n\n{\n1\t\"X(10)\"\n"
                                                     "I1\t306\t10\t1\n0\t0\n\n}\n%\n";
        // A long text (packed beyond a small buffer) whose change runs
        // the field's after-change event.
        std::ofstream(root + "/APPL/ECR/BIG.srm")
            << "#<KvlVL>@(#)1.0.0.0 Screen\n#  G\n1,1\t20,60\n"
            << "{\nA\t381\t1\t1\n2,3\t\"X(20)\"\t1\n0\t0\nOnevent AFTER_CHANGE B = \"changed\"\n}\n"
            << field("B", "X(10)", 2);
        // A field showing the local menu of application messages 7.
        std::ofstream(root + "/APPL/ECR/MNU.srm")
            << "#<KvlVL>@(#)1.0.0.0 Screen\n#  M\n1,1\t20,60\n" << field("A", "LA7:", 1) << field("B", "X(10)", 2);
        // A field whose format is the value of another field.
        std::ofstream(root + "/APPL/ECR/FEX.srm")
            << "#<KvlVL>@(#)1.0.0.0 Screen\n#  F\n1,1\t20,60\n" << field("A", "X(10)", 1)
            << "{\nB\t306\t10\t1\n3,3\tA\t2\n0\t0\n}\n";
        // A second page for the window walk (its own abbreviation).
        std::ofstream(root + "/APPL/ECR/PG2.srm")
            << "#<KvlVL>@(#)1.0.0.0 Screen\n#  U\n1,1\t20,60\n" << field("A", "X(10)", 1) << field("B", "X(10)", 2);
        const char *b = std::getenv("KVL_BUILD_DIR");
        std::string cmd = "cd " + root + " && KVLDIR=" + root + " " + (b ? b : ".") +
                          "/devtools/mskbuild/mskbuild APPL ORD FMT KEY COL PG2 MNU BIG FEX > " + root + "/msk.log 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << clitext(root + "/msk.log");
        setenv("KVLDIR", root.c_str(), 1);
        ASSERT_GE(vol_init(nullptr), 0);
        ASSERT_GE(fold_set("APPL", nullptr), 0);
        ASSERT_EQ(msk_init(), 0) << errlast();
        int32_t ps[] = {sysv_class(), 0}; // system variables, as the engine's start sets them
        clspathset(CK_S, ps);
        ui_evalreg(evalcur()); // the mask built-ins, as the engine registers them
        ASSERT_EQ(inicom("", nullptr), 0);
        ASSERT_EQ(cli_start("APPL", 4, "", 0), 1) << errlast();
        cli_setanswer(answerer);
        inp_register(); // the instructions, as the engine's start does
        ins_copy(ins_default());
        clrerr();
    }
    static void TearDownTestSuite()
    {
        cli_setanswer(nullptr);
        msk_release(0, 1, 0);
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        std::system(("rm -rf " + root).c_str());
    }
    static std::string clitext(const std::string &path)
    {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    int slot = 0, entry = 0;

    // Loads a mask and shows it in a window of its own, with the client
    // names the window's attachment gives: "W" then the field's name.
    void show(const char *name)
    {
        msk_slot q{};
        std::snprintf(q.name, sizeof q.name, "%s", name);
        ASSERT_EQ(msk_load(&q, 1), 0) << errlast();
        slot = q.slot;
        msk_slot *m = msk_get(slot);
        ASSERT_NE(m, nullptr);
        for (int c = 0; c < m->ncol; c++)
            m->cols[c].visible = 32; // kvllig's lines, as the description gives
        std::strcpy(m->objname, "W");
        for (int i = 0; i < m->nfld; i++)
            std::snprintf(m->flds[i].name, sizeof m->flds[i].name, "%s",
                          m->flds[i].kind == 21 ? m->cols[m->flds[i].elem - 1].name : m->flds[i].var->name);
        entry = win_open("DLG", 0, 0, slot, 1);
        ASSERT_GT(entry, 0);
        m->window = win_get(entry)->number;
        frames.clear();
        script.clear();
        inp_setint(SV_STATUS, 0);
    }
    void TearDown() override
    {
        win_close(0, 0);
        msk_release(0, 1, 0);
        clrerr();
    }

    // Element `index` (from 1) of a mask variable.
    var_desc *var(const char *name)
    {
        var_desc *d = nullptr;
        varlookup(msk_get(slot)->cls, name, &d);
        return d;
    }
    std::string get(const char *name, int index = 1)
    {
        val_rec v{};
        var_desc *d = var(name);
        int16_t idx = static_cast<int16_t>(d ? d->lower + index - 1 : 0);
        if (!d || varget(d, &idx, 1, &v) < 0 || v.kind != K_STR || !v.text) {
            clrerr();
            cst_freetmp(&v);
            return "<none>";
        }
        char buf[64];
        wstoutf8(buf, wvarstr_text(v.text), sizeof buf, nullptr);
        cst_freetmp(&v);
        return buf;
    }
    void put(const char *name, const char *text, int index = 1)
    {
        val_rec v{};
        cst_settext8(&v, text);
        var_desc *d = var(name);
        ASSERT_NE(d, nullptr) << name;
        int16_t idx = static_cast<int16_t>(d->lower + index - 1);
        ASSERT_GE(varput(d, &idx, 1, &v), 0) << name;
        cst_freetmp(&v);
    }

    static std::string dump()
    {
        std::string s;
        char b[8];
        for (auto &f : frames) {
            for (uint8_t x : f) {
                std::snprintf(b, sizeof b, "%02x ", x);
                s += b;
            }
            s += "\n";
        }
        return s;
    }
    // The fields asked (14/30) and shown (17/70), by the reference's first
    // key bytes after the window's "W", in order.
    static std::string asked(int code, int cls = RC_SCREEN)
    {
        std::string s;
        for (auto &f : frames)
            if (f.size() >= 8 && f[0] == cls && f[1] == code)
                s += char(f[3]);
        return s;
    }
};

TEST_F(Inp, StatusFiveAsksTheFieldsInReverseOrder)
{
    show("ORD");
    inp_setint(SV_STATUS, 5);
    script = {{31, "c"}, {31, "b"}, {5, "a"}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 5) << errlast();
    EXPECT_EQ(asked(30), "CBA");
    // 31 goes back keeping the value; 5 has no stay bit: dropped.
    EXPECT_EQ(get("C"), "c");
    EXPECT_EQ(get("B"), "b");
    EXPECT_EQ(get("A"), "");
    EXPECT_EQ(inp_getint(SV_STATUS), 5);
}

TEST_F(Inp, ForwardInputStoresAndEndsOnALeaveEvent)
{
    show("ORD");
    script = {{1, "x"}, {7, "y"}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7);
    // B's answer left the field without the stay bit: dropped.
    EXPECT_EQ(asked(30), "AB");
    EXPECT_EQ(get("A"), "x");
    EXPECT_EQ(get("B"), "");
    char sor[32];
    inp_gettext(SV_ZONSOR, sor, sizeof sor);
    EXPECT_STREQ(sor, "B");
    EXPECT_EQ(msk_get(slot)->ok, 0);
}

TEST_F(Inp, GoToAFieldPassesTheOnesBetween)
{
    show("ORD");
    // From A to C (B passed over), then back to B, then leave.
    script = {{20, "x", 0, "WC"}, {21, "z", 0, "WB"}, {7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7);
    EXPECT_EQ(asked(30), "ACB");
    EXPECT_EQ(get("A"), "x");
    EXPECT_EQ(get("C"), "z");
    // A go-to naming no field of the window ends the input.  (Status 7,
    // where the last input ended, would start at the last field.)
    frames.clear();
    inp_setint(SV_STATUS, 0);
    script = {{20, "y", 0, "QQ"}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 20);
    EXPECT_EQ(asked(30), "A");
}

TEST_F(Inp, HiddenAndDisplayOnlyFieldsAndEvent34)
{
    show("FMT");
    put("A", "old");
    put("C", "keep");
    script = {{34, "typed"}};
    msk_winrun(entry, INP_INPUT, nullptr, 0);
    // "-": neither shown nor asked; "P": shown, never asked.
    EXPECT_EQ(asked(30), "A");
    EXPECT_EQ(asked(70, RC_CONTROL), "AC") << dump();
    // 34 leaves the value and runs no control.
    EXPECT_EQ(get("A"), "old");
    EXPECT_EQ(get("C"), "keep");
    // A value with event 1 runs the control.
    frames.clear();
    script = {{1, "new"}};
    msk_winrun(entry, INP_INPUT, nullptr, 0);
    EXPECT_EQ(get("A"), "new");
    EXPECT_EQ(get("C"), "FMT"); // the control ran, inside the walk of FMT
}

TEST_F(Inp, DisplayAndEraseModesAskNothing)
{
    show("ORD");
    put("A", "1");
    put("B", "2");
    EXPECT_EQ(msk_winrun(entry, INP_DISPLAY, nullptr, 0), 1);
    EXPECT_EQ(asked(30), "");
    EXPECT_EQ(asked(70, RC_CONTROL), "AB");
    frames.clear();
    EXPECT_EQ(msk_winrun(entry, INP_ERASE, nullptr, 0), 1);
    EXPECT_EQ(asked(30), "");
    EXPECT_EQ(get("A"), "");
    EXPECT_EQ(get("B"), "");
}

TEST_F(Inp, EventClasses)
{
    show("ORD");
    EXPECT_EQ(evt_class(5), 4);
    EXPECT_EQ(evt_class(1), 1);
    EXPECT_EQ(evt_class(4), 3);
    EXPECT_EQ(evt_class(7), 2);
    EXPECT_EQ(evt_class(21), 9);
    EXPECT_EQ(evt_class(31), 5);
    EXPECT_EQ(evt_class(0x101) & 1, 0);
    EXPECT_EQ(evt_class(201), 3);
}

TEST_F(Inp, LineEditorDeletePasteAndRefusals)
{
    show("COL");
    msk_slot *m = msk_get(slot);
    msk_col *col = &m->cols[0];
    val_rec n{};
    cst_setint(&n, 5);
    ASSERT_GE(varput(var("LST"), nullptr, 0, &n), 0) << errlast();
    for (int l = 1; l <= 5; l++)
        put("I1", ("l" + std::to_string(l)).c_str(), l);
    ASSERT_EQ(col->lines, 5);
    col->cur = 2;
    EXPECT_EQ(line_edit(slot, col, nullptr, 65, nullptr), 0);
    EXPECT_EQ(col->lines, 4);
    EXPECT_EQ(get("I1", 2), "l3");
    EXPECT_EQ(get("I1", 4), "l5");
    // Inserting at the maximum is refused; a line beyond the count too.
    col->cur = 2;
    EXPECT_EQ(line_edit(slot, col, nullptr, 67, nullptr), 1);
    EXPECT_EQ(col->lines, 5);
    for (int l = 1; l <= 5; l++)
        EXPECT_EQ(get("I1", l), "l" + std::to_string(l));
    EXPECT_EQ(line_edit(slot, col, nullptr, 73, nullptr), 0);
    EXPECT_EQ(col->lines, 5);
    col->cur = 6;
    EXPECT_EQ(line_edit(slot, col, nullptr, 65, nullptr), 0);
    EXPECT_EQ(col->lines, 5);
    EXPECT_EQ(line_edit(slot, col, nullptr, 12, nullptr), -1);
    // The client heard of the removal and the addition (r, w, w).
    int removed = 0, added = 0;
    for (auto &f : frames) {
        if (f.size() >= 12 && f[0] == RC_SCREEN && f[1] == 10 && f[9] == 2 && f[11] == 1)
            removed++;
        if (f.size() >= 12 && f[0] == RC_SCREEN && f[1] == 11 && f[9] == 2 && f[11] == 1)
            added++;
    }
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(added, 1);
}

TEST_F(Inp, ColumnInputAppliesTheClientsLineEvents)
{
    show("COL");
    msk_slot *m = msk_get(slot);
    val_rec n{};
    cst_setint(&n, 5);
    ASSERT_GE(varput(var("LST"), nullptr, 0, &n), 0);
    for (int l = 1; l <= 5; l++)
        put("I1", ("l" + std::to_string(l)).c_str(), l);
    // Delete line 2, then leave.
    script = {{65, "", 2}, {7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    EXPECT_EQ(m->cols[0].lines, 4);
    EXPECT_EQ(get("I1", 2), "l3");
    // Paste it back at line 2.
    script = {{67, "", 2}, {7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7);
    EXPECT_EQ(m->cols[0].lines, 5);
    EXPECT_EQ(get("I1", 2), "l2");
    EXPECT_EQ(get("I1", 3), "l3");
}

TEST_F(Inp, OptionRLetsTheClientEnterTheLineAfterTheData)
{
    show("COL");
    msk_slot *m = msk_get(slot);
    val_rec n{};
    cst_setint(&n, 3);
    ASSERT_GE(varput(var("LST"), nullptr, 0, &n), 0);
    for (int l = 1; l <= 3; l++)
        put("I1", ("l" + std::to_string(l)).c_str(), l);
    // Line 4 typed in; line 5 entered and left at once (leave event).
    script = {{71, "", 4}, {1, "new"}, {7, "gone"}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    EXPECT_EQ(m->cols[0].lines, 4);
    EXPECT_EQ(get("I1", 4), "new");
    EXPECT_EQ(get("I1", 5), "");
    EXPECT_EQ(asked(12), "L"); // one line request, for column LST
    // The client's column grew by line 4 (14/11: first line 4, count 1).
    bool grew = false;
    for (auto &f : frames)
        grew |= f.size() >= 12 && f[0] == RC_SCREEN && f[1] == 11 && f[9] == 4 && f[11] == 1;
    EXPECT_TRUE(grew) << dump();
}

TEST_F(Inp, AnInsertedLineLeftAtOnceDisappears)
{
    show("COL");
    msk_slot *m = msk_get(slot);
    val_rec n{};
    cst_setint(&n, 2);
    ASSERT_GE(varput(var("LST"), nullptr, 0, &n), 0);
    put("I1", "l1", 1);
    put("I1", "l2", 2);
    // Insert before line 2, then leave from the new line's first item.
    script = {{73, "", 2}, {7, "typed"}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    EXPECT_EQ(m->cols[0].lines, 2);
    EXPECT_EQ(get("I1", 1), "l1");
    EXPECT_EQ(get("I1", 2), "l2");
    // The same insertion with a value typed in keeps the line.
    script = {{73, "", 2}, {1, "mid"}, {7, ""}};
    inp_setint(SV_STATUS, 0);
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7);
    EXPECT_EQ(m->cols[0].lines, 3);
    EXPECT_EQ(get("I1", 2), "mid");
    EXPECT_EQ(get("I1", 3), "l2");
}

TEST_F(Inp, AFieldsKeyActionRunsOnItsKey)
{
    // A's block declares an action for key 130; the block alone runs none.
    show("KEY");
    script = {{7, ""}};
    msk_winrun(entry, INP_INPUT, nullptr, 0);
    EXPECT_EQ(get("B"), "");
    inp_setint(SV_STATUS, 0);
    frames.clear();
    script = {{130, "v"}, {7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    EXPECT_EQ(asked(30), "AB");
    EXPECT_EQ(get("A"), "v");
    EXPECT_EQ(get("B"), "k");
}

TEST_F(Inp, ColumnDisplayIsFramedForTheClient)
{
    show("COL");
    val_rec n{};
    cst_setint(&n, 2);
    ASSERT_GE(varput(var("LST"), nullptr, 0, &n), 0);
    put("I1", "l1", 1);
    put("I1", "l2", 2);
    frames.clear();
    EXPECT_EQ(msk_winrun(entry, INP_DISPLAY, nullptr, 0), 1);
    // 14/38 opening (mode 0, the line count), the two lines, closing.
    std::string seq;
    for (auto &f : frames) {
        if (f.size() >= 11 && f[0] == RC_SCREEN && f[1] == 38)
            seq += "open" + std::to_string(f[8]) + "/" + std::to_string(f[10]) + " ";
        if (f.size() >= 2 && f[0] == RC_CONTROL && f[1] == 70)
            seq += "line ";
    }
    EXPECT_EQ(seq, "open0/2 line line open1/2 ") << dump();
    EXPECT_EQ(asked(12) + asked(30), "");
}

// In display mode a column goes once as 17/21 carrying its reference as a
// counted text (the key bytes "WLST" its lines are shown under), and it is
// neither framed by 14/38 nor closed.
TEST_F(Inp, DisplayModeNamesTheColumnAsText)
{
    show("COL");
    val_rec n{};
    cst_setint(&n, 2);
    ASSERT_GE(varput(var("LST"), nullptr, 0, &n), 0);
    put("I1", "l1", 1);
    put("I1", "l2", 2);
    frames.clear();
    EXPECT_GE(msk_winrun(entry, INP_DSPZO, nullptr, 0), 0) << errlast();
    int opens = 0;
    for (auto &f : frames) {
        if (f.size() >= 2 && f[0] == RC_CONTROL && f[1] == 21) {
            opens++;
            EXPECT_EQ(f, (std::vector<uint8_t>{RC_CONTROL, 21, 0, 6, 0, 4, 'W', 'L', 'S', 'T'})) << dump();
        }
        EXPECT_FALSE(f.size() >= 2 && f[0] == RC_SCREEN && f[1] == 38) << dump();
    }
    EXPECT_EQ(opens, 1) << dump();
}

TEST_F(Inp, BoxinpOnAWindowWithoutMasksAsksForTheWindow)
{
    // Boxinp with no window name: the current input window (1), which
    // shows no mask: a field request for the window itself; the event's
    // value goes to the second variable, the event to the first.
    ASSERT_GT(win_open("_ad1", 0, 1, 0, 1), 0); // the session's first window
    frames.clear();
    script = {{12, "typed"}};
    ASSERT_GE(varcreate1(langfix::cls_v, "BI", K_INT, 4, 1), 0);
    ASSERT_GE(varcreate1(langfix::cls_v, "BV", K_STR8, 10, 1), 0);
    engfix::prog p;
    int list = p.e("BI");
    prg_exp(&p.o, list)->w[5] = static_cast<uint16_t>(p.e("BV"));
    p.seq(I_BOXINP, 0, 0, 0, list);
    EXPECT_GE(p.run(), 0) << errlast();
    EXPECT_EQ(engfix::num("BI"), 12);
    val_rec v{};
    ASSERT_GE(vargetn(langfix::cls_v, "BV", 0, &v), 0);
    char buf[32] = "";
    if (v.kind == K_STR && v.text)
        wstoutf8(buf, wvarstr_text(v.text), sizeof buf, nullptr);
    cst_freetmp(&v);
    EXPECT_STREQ(buf, "typed");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], RC_SCREEN);
    EXPECT_EQ(frames[0][1], 30);
    EXPECT_EQ(frames[0][2], 1); // window 1's reference
    engfix::drop("BI");
    engfix::drop("BV");
}

TEST_F(Inp, AFormatChangedToHiddenPassesTheFieldOver)
{
    show("ORD");
    static char hidden[] = "-X(10)"; // as Chgfmt stores it
    msk_get(slot)->flds[0].fmt = hidden;
    script = {{7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7);
    EXPECT_EQ(asked(30), "B");
    msk_get(slot)->flds[0].fmt = nullptr;
}

// A format expression's new value goes to the client as 14/67 with the
// field's reference and the split format ("K" for a text, ":", the mask)
// and becomes the field's format; an unchanged value sends nothing and
// leaves a format that Chgfmt set in force.
TEST_F(Inp, AFormatExpressionsNewValueIsSentOnce)
{
    show("FEX");
    auto notices = [] {
        std::vector<bytes> n;
        for (auto &f : frames)
            if (f.size() >= 2 && f[0] == RC_SCREEN && f[1] == 67)
                n.push_back(f);
        return n;
    };
    auto notice = [](const char *text) {
        bytes b{RC_SCREEN, 67, 'W', 'B', 0, 0, 0, 0, 0, uint8_t(2 + std::strlen(text)), 0,
                uint8_t(std::strlen(text))};
        b.insert(b.end(), text, text + std::strlen(text));
        return b;
    };
    struct {
        const char *answer; // A's answer, B's format
        const char *chgfmt; // B's format set before the run, as Chgfmt does
        std::vector<bytes> sent;
        std::string asked;
    } runs[] = {
        {"X(5)", nullptr, {notice("K:X(5)")}, "AB"},
        {"X(5)", nullptr, {}, "AB"},
        {"X(4)", nullptr, {notice("K:X(4)")}, "AB"},
        {"X(4)", "-X(4)", {}, "A"},
        {"N:9", nullptr, {notice("N:9")}, "AB"},
    };
    static char chg[16];
    for (auto &r : runs) {
        SCOPED_TRACE(r.answer);
        frames.clear();
        if (r.chgfmt) {
            std::snprintf(chg, sizeof chg, "%s", r.chgfmt);
            msk_get(slot)->flds[1].fmt = chg;
        }
        script = {{1, r.answer}, {7, ""}};
        inp_setint(SV_STATUS, 0);
        msk_winrun(entry, INP_INPUT, nullptr, 0);
        EXPECT_EQ(notices(), r.sent) << dump();
        EXPECT_EQ(asked(30), r.asked);
    }
    EXPECT_EQ(get("A"), "N:9");
}

// The window's parts: a window of two masks (the second its current one)
// with an input list of two buttons.  Forward from the first mask the walk
// takes the current mask, then the window's own field request (its answer
// chooses the current mask), then the buttons, then the first mask again;
// with the first mask current, the buttons follow it directly.
struct pages {
    Inp &t;
    int &entry = t.entry;
    int second = 0;
    char16_t texts[2][256] = {u"Ok", u"Cancel"};
    char16_t seconds[2][256] = {};
    int16_t codes[2] = {1, 2};
    inp_list buttons{0, texts, seconds, codes, 2, 6, {}};
    lbox_rec box{};

    ~pages() { msk_release(second, 1, 0); }
    void open(bool with_box)
    {
        t.show("ORD");
        msk_slot q{};
        std::snprintf(q.name, sizeof q.name, "PG2");
        ASSERT_EQ(msk_load(&q, 1), 0) << errlast();
        second = q.slot;
        msk_slot *m = msk_get(second);
        std::strcpy(m->objname, "V");
        for (int i = 0; i < m->nfld; i++)
            std::snprintf(m->flds[i].name, sizeof m->flds[i].name, "%s", m->flds[i].var->name);
        ASSERT_EQ(win_setmask(entry, 1, second), 0);
        m->window = win_get(entry)->number;
        win_setinput(entry, &buttons, 2);
        if (with_box) {
            box.ref = fld_window(win_get(entry)->number);
            box.ref.key[1] = 'L';
            std::strcpy(box.name, "LB");
            ASSERT_EQ(win_addbox(entry, &box), 1);
        }
        inp_settext(SV_CURRBOX, "");
    }
    // The key bytes of every field request, "W" + 'A' style; the window's
    // own request shows as "W", a button as "#n" (n from 1).
    std::string requests()
    {
        std::string s;
        int num = win_get(entry)->number;
        for (auto &f : frames) {
            if (f.size() < 6 || f[0] != RC_SCREEN || f[1] != 30)
                continue;
            if (f[2] == num && f[3] == 0x14)
                s += "#" + std::to_string(f[4] - 0x80) + " ";
            else if (f[2] == num && f[3] == 'L')
                s += "box ";
            else
                s += std::string(1, char(f[2])) + (f[3] ? std::string(1, char(f[3])) : "") + " ";
        }
        return s;
    }
};

TEST_F(Inp, ForwardWalkTakesPagesWindowAndButtons)
{
    pages w{*this};
    w.open(false);
    answer page{1, "-1"};
    page.integer = true; // the first page becomes the current one
    script = {{1, "a"}, {1, "b"}, {1, "c"}, {1, "x"}, {1, "y"}, page, {1, ""}, {1, ""}};
    // A batch session ends the input on coming back to the first mask.
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 1) << errlast();
    EXPECT_EQ(w.requests(), "WA WB WC VA VB W #1 #2 ");
    EXPECT_EQ(win_get(entry)->current, 0);
    frames.clear();
    script = {{1, "a2"}, {1, "b2"}, {1, "c2"}, {1, ""}, {7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    EXPECT_EQ(w.requests(), "WA WB WC #1 #2 ");
    EXPECT_EQ(get("A"), "a2");
}

// The engine's handler of event 60 in the tests below: it notes the
// current value zc, replaces it by `zc_new` when given and goes on with
// event 1 (mkstat 1024 + 1).
int zc_seen = 0;
const val_rec *zc_new = nullptr;
int ev60(act_table *, int, int)
{
    zc_seen = inp_getint(SV_ZC);
    if (zc_new) {
        var_desc *d = varneed(sysv_class(), kwcode(KW_SYSV, SV_ZC));
        val_rec v = *zc_new;
        if (d)
            varput(d, nullptr, 0, &v);
    }
    inp_setint(SV_MKSTAT, 1025);
    return 0;
}
struct ev60_handler {
    evt_fn old = evt_setdefault(60, ev60);
    ~ev60_handler()
    {
        evt_setdefault(60, old);
        zc_new = nullptr;
    }
};

// The window's own request carries the current mask index less one: the
// actions of an answer without a value see it as zc, and what they leave
// there chooses the current mask.
TEST_F(Inp, TheWindowsRequestGivesItsActionsThePageIndex)
{
    pages w{*this};
    w.open(false);
    ev60_handler h;
    val_rec first{};
    cst_setint(&first, -1);
    zc_new = &first;
    zc_seen = 99;
    script = {{1, "a"}, {1, "b"}, {1, "c"}, {1, "x"}, {1, "y"}, {60, ""}, {1, ""}, {1, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 1) << errlast();
    EXPECT_EQ(w.requests(), "WA WB WC VA VB W #1 #2 ");
    EXPECT_EQ(zc_seen, 0); // the second mask (index 1) was current
    EXPECT_EQ(win_get(entry)->current, 0);
}

// The answer loop marks a binary current value that a handler changed as
// modified (mkstat bit 4); an unchanged one, or a changed text, is not.
TEST_F(Inp, TheAnswerLoopMarksAChangedBinaryValue)
{
    show("ORD");
    ev60_handler h;
    static const uint8_t abc[] = {0, 0, 0, 3, 'a', 'b', 'c'}, xyz[] = {0, 0, 0, 3, 'x', 'y', 'z'};
    val_rec blk{}, other{}, text{}, text2{};
    blk.kind = other.kind = K_BLOCK;
    blk.integer = other.integer = 1024;
    blk.block = abc;
    other.block = xyz;
    cst_settext8(&text, "old");
    cst_settext8(&text2, "new");
    struct {
        const char *what;
        val_rec value;
        const val_rec *set;
        int modified;
    } cases[] = {
        {"binary changed", blk, &other, 4},
        {"binary kept", blk, nullptr, 0},
        {"text changed", text, &text2, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        zc_new = k.set;
        script = {{60, ""}};
        cli_req q;
        fld_ref ref{};
        ref.key[0] = 'W';
        ref.key[1] = 'A';
        cli_fldreq(&q, ref);
        cli_evt e{};
        val_rec v = k.value;
        EXPECT_EQ(cli_ask(&q, cli_window(), &e, false, &v), 1);
        cli_evtfree(&e);
        EXPECT_EQ(inp_getint(SV_MKSTAT) & 4, k.modified);
    }
    cst_freetmp(&text);
    cst_freetmp(&text2);
}

TEST_F(Inp, ButtonsAnsweredBackwardAndTheirLeaveEvent)
{
    pages w{*this};
    w.open(false);
    // From the buttons' first field backward: the window's request, then
    // (backward) the first mask, where a batch session ends the input.
    script = {{1, "a"}, {1, "b"}, {1, "c"}, {1, "x"}, {1, "y"}, {1, ""}, {5, ""}, {5, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 5) << errlast();
    EXPECT_EQ(w.requests(), "WA WB WC VA VB W #1 W ");
    // Event 7 on a button ends the input with that event; 34 keeps the
    // event and goes on to the next button.
    frames.clear();
    inp_setint(SV_STATUS, 0); // 5 would start backward
    script = {{1, "a"}, {1, "b"}, {1, "c"}, {1, "x"}, {1, "y"}, {1, ""}, {34, ""}, {7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    EXPECT_EQ(w.requests(), "WA WB WC VA VB W #1 #2 ");
}

// Backward out of the first mask the walk reaches the window's list box;
// a client above level 2 gets the box's answer handed to the program
// (event 55), and the next input started with zonsui "-" gives the
// handed-over event back with the box as the current one.
TEST_F(Inp, ListBoxPartHandsItsAnswerOver)
{
    pages w{*this};
    w.open(true);
    script = {{5, ""}, {28, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 55) << errlast();
    EXPECT_EQ(w.requests(), "WA box ");
    char cur[16];
    inp_gettext(SV_CURRBOX, cur, sizeof cur);
    EXPECT_STREQ(cur, "");
    frames.clear();
    inp_settext(SV_ZONSUI, "-");
    inp_setint(SV_STATUS, 0);
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 28) << errlast();
    EXPECT_EQ(w.requests(), "");
    inp_gettext(SV_CURRBOX, cur, sizeof cur);
    EXPECT_STREQ(cur, "LB");
    EXPECT_EQ(inp_getint(SV_STATUS), 28);
    // A go-to naming the box makes it current and ends the walk: the box
    // is the program's to serve.
    frames.clear();
    inp_settext(SV_CURRBOX, "");
    inp_setint(SV_STATUS, 0);
    answer go{20, "", 0, std::string("\x01L", 2)};
    go.key[0] = char(win_get(entry)->number);
    script = {go};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 20) << errlast();
    EXPECT_EQ(w.requests(), "WA ");
    inp_gettext(SV_CURRBOX, cur, sizeof cur);
    EXPECT_STREQ(cur, "LB");
    inp_settext(SV_CURRBOX, "");
}

// A field whose format shows a local menu ("LA7:": application messages,
// chapter 7) sends the menu before it is first shown: the head (14/1/36:
// the code 'A' * 256 + 7, the entry count, the heading) and one 14/66 per
// entry; a later input does not send it again.
int app_menu(int chapter, int n, char *out)
{
    const char *lines[] = {"AB", "Alpha", "Beta"};
    std::snprintf(out, 256, "%s", chapter == 7 && n < 3 ? lines[n] : "");
    return 0;
}

TEST_F(Inp, ALocalMenuGoesBeforeItsFieldOnce)
{
    bife_lanmsgfn old = bife_setlanmsg(app_menu);
    show("MNU");
    script = {{1, ""}, {7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    auto counted = [](const char *t) {
        bytes b{0, uint8_t(std::strlen(t) + 2), 0, uint8_t(std::strlen(t))};
        b.insert(b.end(), t, t + std::strlen(t));
        return b;
    };
    auto with = [](bytes head, const bytes &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::vector<bytes> want{with({14, 1, 36, 0, 0, 'A', 7, 2}, counted("AB")),
                            with({14, 66, 0, 0, 'A', 7, 1}, counted("Alpha")),
                            with({14, 66, 0, 0, 'A', 7, 2}, counted("Beta"))};
    std::vector<bytes> got;
    size_t first_ask = frames.size();
    for (size_t i = 0; i < frames.size(); i++) {
        const bytes &f = frames[i];
        if (f.size() > 2 && f[0] == RC_SCREEN && ((f[1] == 1 && f[2] == 36) || f[1] == 66))
            got.push_back(f);
        if (f.size() > 2 && f[0] == RC_SCREEN && f[1] == 30 && first_ask == frames.size()) {
            first_ask = i;
            EXPECT_EQ(got.size(), 3u) << "the menu goes before the field is asked";
        }
    }
    EXPECT_EQ(got, want) << dump();
    frames.clear();
    script = {{1, ""}, {7, ""}};
    inp_setint(SV_STATUS, 0);
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    for (auto &f : frames)
        EXPECT_FALSE(f.size() > 2 && f[0] == RC_SCREEN && ((f[1] == 1 && f[2] == 36) || f[1] == 66)) << dump();
    bife_setlanmsg(old);
}

// A value of 900 characters changed in its last character counts as
// changed: the after-change event runs.  The same answer as the value held
// runs none.
TEST_F(Inp, ALongTextChangedRunsTheAfterChangeEvent)
{
    show("BIG");
    std::string xs(900, 'x'), ys = std::string(899, 'x') + "y";
    put("A", xs.c_str());
    script = {{1, ys}, {7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    EXPECT_EQ(get("B"), "changed");
    put("B", "");
    inp_setint(SV_STATUS, 0);
    script = {{1, ys}, {7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    EXPECT_EQ(get("B"), "");
}

// A column of 3 lines that shows 2: a client above level 2 first gets
// every line, framed by 14/38 mode 3 (the lines beyond the shown ones) and
// mode 1 (the line count), before the line request; the next input does
// not show them again.
TEST_F(Inp, ALongColumnIsShownWholeTheFirstTime)
{
    show("COL");
    msk_get(slot)->cols[0].visible = 2;
    val_rec n{};
    cst_setint(&n, 3);
    ASSERT_GE(varput(var("LST"), nullptr, 0, &n), 0);
    for (int l = 1; l <= 3; l++)
        put("I1", ("l" + std::to_string(l)).c_str(), l);
    script = {{7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    auto seq = [] {
        std::string s;
        for (auto &f : frames) {
            if (f.size() >= 11 && f[0] == RC_SCREEN && f[1] == 38)
                s += "38/" + std::to_string(f[8]) + "/" + std::to_string(f[10]) + " ";
            if (f.size() >= 2 && f[0] == RC_CONTROL && f[1] == 70)
                s += "line ";
            if (f.size() >= 2 && f[0] == RC_SCREEN && f[1] == 12)
                s += "ask ";
        }
        return s;
    };
    EXPECT_EQ(seq(), "38/3/1 line line line 38/1/3 ask ") << dump();
    frames.clear();
    inp_setint(SV_STATUS, 0);
    script = {{7, ""}};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 7) << errlast();
    EXPECT_EQ(seq(), "ask ") << dump();
}

// Source-mask mode (Saizo From To): the first field takes the value of
// the source mask's same-named variable instead of asking the client, its
// controls run, and the input ends there with event 7.
TEST_F(Inp, SourceMaskGivesTheFirstFieldItsValue)
{
    show("ORD");
    msk_slot q{};
    std::snprintf(q.name, sizeof q.name, "PG2");
    ASSERT_EQ(msk_load(&q, 1), 0) << errlast();
    var_desc *d = nullptr;
    val_rec v{};
    cst_settext8(&v, "from");
    ASSERT_GE(varlookup(msk_get(q.slot)->cls, "A", &d), 0);
    ASSERT_GE(varput(d, nullptr, 0, &v), 0);
    cst_freetmp(&v);
    put("A", "old");
    put("B", "keep");
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, msk_get(q.slot)->cls), 7) << errlast();
    EXPECT_EQ(get("A"), "from");
    EXPECT_EQ(get("B"), "keep");
    EXPECT_EQ(asked(30), "") << dump();
    msk_release(q.slot, 1, 0);
}

// An answer to a list box that names another box of the window selects
// there what it carries (14/46: the other box's reference and the counted
// event data).
TEST_F(Inp, ABoxAnswerNamingAnotherBoxSelectsThere)
{
    pages w{*this};
    w.open(true);
    lbox_rec other{};
    int num = win_get(entry)->number;
    other.ref = fld_window(num);
    other.ref.key[1] = 'C';
    std::strcpy(other.name, "LC");
    ASSERT_EQ(win_addbox(entry, &other), 2);
    answer pick{28, "", 0, std::string("\x01" "C", 2)};
    pick.key[0] = char(num);
    pick.data = std::string("\x01\x02", 2);
    script = {{5, ""}, pick};
    EXPECT_EQ(msk_winrun(entry, INP_INPUT, nullptr, 0), 55) << errlast();
    bytes want{RC_SCREEN, 46, uint8_t(num), 'C', 0, 0, 0, 0, 0, 2, 1, 2};
    bool seen = false;
    for (auto &f : frames)
        seen |= f == want;
    EXPECT_TRUE(seen) << dump();
    inp_settext(SV_ZONSUI, "-");
    inp_setint(SV_STATUS, 0);
    msk_winrun(entry, INP_INPUT, nullptr, 0); // takes the handed-over event back
    inp_settext(SV_CURRBOX, "");
}

} // namespace
