// Selection windows and list boxes end to end: a real korval process on
// pipes, driven by the scripted client of cliclient.h, over a text table
// made from its dictionary source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cliclient.h"
#include "runtime/be.h"

namespace {

using namespace clitest;

// An application whose folder holds the text table ITEM (CODE integer,
// NAM text of 10, QTY integer; key KCOD on CODE).
struct lapp : appl {
    lapp()
    {
        mkdir((root + "/APPL/FIL").c_str(), 0755);
        std::ofstream(root + "/APPL/FIL/ITEM.srf") << "#<KvlFL>@(#)1.0.0.0 Items\nITM\n\n1\n3\n"
                                                      "CODE\t3\t0\t1\t\nNAM\t7\t10\t1\t\nQTY\t3\t0\t1\t\n"
                                                      "1\nKCOD\t2\tCODE\n";
        std::ofstream(root + "/APPL/FIL/ITEM.dat");
        std::string cmd = "cd " + root + " && KVLDIR=" + root + " " KVL_MKFDE " APPL ITEM > mkfde.log 2>&1";
        ok = std::system(cmd.c_str()) == 0;
    }
    bool ok = false;
};

// Writes rows 1..n of ITEM (CODE i, NAM "N"i, QTY i), then reopens it.
std::string rows(int n)
{
    return "File ITEM\nFor i = 1 To " + std::to_string(n) +
           "\n[ITM]CODE = i : [ITM]NAM = \"N\" + num$(i) : [ITM]QTY = i : Write [ITM]\nNext i\nFile ITEM\n";
}

// A packed integer value (kind 302 - 256, parameter 0, 32 bits).
bytes packed_int(int32_t v) { return {46, 0, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A text as the value layer packs it for the client (UTF-8 form).
bytes packed_text(const std::string &t)
{
    val_rec v{};
    cst_settext8(&v, t.c_str());
    uint8_t buf[600];
    int n = pk_val(buf, sizeof buf, &v, 1);
    cst_freetmp(&v);
    return bytes(buf, buf + (n > 0 ? n : 0));
}

// The scripted side of a list session: what arrives is recorded; the
// lists' waits (14/30 and Pick's 17/23, 17/24) get the answers queued in
// `answers`, one per wait, then event 7.
struct list_script {
    int level = 66;
    std::vector<bytes> answers; // event data after the reference
    std::vector<int> codes;     // their event codes
    size_t next = 0;
    std::vector<std::string> longblocks; // after 14/1/87
    int waits = 0;
    // Line frames (14/1/43 or 14/1/35) between each 14/36 and its 14/37.
    std::vector<int> lines;
    int in_list = -1;
    bool oldref = false; // answers name the list as an old client does
    bool refill = false;  // the last answer was 38: the next one follows the refill
    bytes lastref;
};

void send_event(client &c, int level, int code, const bytes &ref, const bytes &data)
{
    bytes b{0, 0}; // the empty value
    if (level >= 65)
        b.push_back(0);
    bytes body{uint8_t((code + 1024) >> 8), uint8_t(code + 1024)};
    if (!data.empty() || !ref.empty()) {
        body.insert(body.end(), ref.begin(), ref.end());
        body.insert(body.end(), data.begin(), data.end());
    }
    if (level >= 2)
        b.push_back(uint8_t(body.size() >> 8));
    b.push_back(uint8_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    c.put(b);
}

void serve(client &c, list_script &s)
{
    for (;;) {
        frame f = c.next();
        if (f.handle < 0)
            return;
        int cls = f.cls(), code = f.code();
        if (answer_start(c, f))
            continue;
        if (cls == 14 && code == 1 && f.sub() == 87) {
            uint8_t h[4];
            if (!c.readn(h, 4))
                return;
            std::string t(be_get32(h), '\0');
            c.readn(t.data(), t.size());
            s.longblocks.push_back(t);
        } else if (cls == 14 && code == 36) {
            s.in_list = 0;
        } else if (cls == 14 && code == 37) {
            s.lines.push_back(s.in_list);
            s.in_list = -1;
            if (s.refill && s.next < s.answers.size()) {
                // A refill asked by event 38 is waited on without a request.
                s.refill = false;
                send_event(c, s.level, s.codes[s.next], s.lastref, s.answers[s.next]);
                s.next++;
            }
        } else if (cls == 14 && code == 1 && (f.sub() == 43 || f.sub() == 35) && s.in_list >= 0) {
            s.in_list++;
        } else if (cls == 17 && code == 16) {
            c.put({1});
        } else if ((cls == 14 && code == 30) || (cls == 17 && (code == 23 || code == 24))) {
            s.waits++;
            bytes ref(f.data.begin() + 2, f.data.begin() + 8);
            if (s.oldref)
                ref = {0, 2, 0, 5, 0, 0};
            if (s.next < s.answers.size()) {
                send_event(c, s.level, s.codes[s.next], ref, s.answers[s.next]);
                s.refill = s.codes[s.next] == 38;
                s.lastref = ref;
                s.next++;
            } else {
                send_event(c, s.level, 7, {}, {});
            }
        } else if (cls == 14 && code == 60) {
            c.put({1});
        } else if (cls == 14 && code == 2) {
            c.put({5}); // the attachment's code
        }
    }
}

// Pick answered by the list box's own events: 38 asks for the list again
// from the key image sent (the box is filled again and the wait goes on
// without a new request), 45 reads the chosen line back, names the box in
// currbox and ends the wait with status 45.
TEST(ListBox, PickRefillAndChosenLine)
{
    lapp a;
    ASSERT_TRUE(a.ok) << slurp(a.root + "/mkfde.log");
    ASSERT_EQ(a.compile("MENU", "kvlifs = \";\"\nOpeno \"res\", 0\nInteger i\n" + rows(5) + R"(kvlmxl = 3
Listbox [ITM]LB [ITM]CODE Image "Code" As [W]
Fillbox [W]
Pick [W]
Wrseq "pick", status, [ITM]CODE, currbox
Openo ""
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    list_script s;
    bytes code4 = packed_int(4);
    bytes line4{1};
    line4.insert(line4.end(), code4.begin(), code4.end());
    s.answers = {{}, line4};
    s.codes = {38, 45};
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    // Filled by Fillbox, then again for the 38; one wait only.
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines[0], 3);
    EXPECT_EQ(s.lines[1], 3);
    EXPECT_EQ(s.waits, 1);
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "pick;45;4;W\n");
}

TEST(ListBox, ChooseAtLevel66)
{
    lapp a;
    ASSERT_TRUE(a.ok) << slurp(a.root + "/mkfde.log");
    ASSERT_EQ(a.compile("MENU", "kvlifs = \";\"\nOpeno \"res\", 0\nInteger i\n" + rows(5) + R"(kvlmxl = 3
Choose [ITM] Using [ITM]CODE Image "Code", [ITM]NAM Image "Name" Sized (16, 2)
Wrseq "chosen", status, fstat, [ITM]CODE, [ITM]NAM
status = 9
Choose [ITM] Where [ITM]QTY > 9 Using [ITM]CODE Image "Code"
Wrseq "empty", status, fstat
Listbox [ITM]LB [ITM]CODE Image "Code" As [W]
Fillbox [W]
Pick [W]
Wrseq "pick", status, [ITM]CODE
Setlbox [W]
Dislbox [W] W
Openo ""
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    list_script s;
    // The first Choose: line 2 chosen (event 28) with its two column
    // values; Pick: the one column of the list box.
    bytes pick2{2};
    bytes code2 = packed_int(2), name2 = packed_text("N2");
    pick2.insert(pick2.end(), code2.begin(), code2.end());
    pick2.insert(pick2.end(), name2.begin(), name2.end());
    bytes pick1{1};
    pick1.insert(pick1.end(), code2.begin(), code2.end());
    s.answers = {pick2, pick1};
    s.codes = {28, 28};
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    // kvlmxl 3: exactly 3 lines in the first list; the empty Choose sends
    // no line and does not wait; the list box shows 3 lines too.
    ASSERT_EQ(s.lines.size(), 3u);
    EXPECT_EQ(s.lines[0], 3);
    EXPECT_EQ(s.lines[1], 0);
    EXPECT_EQ(s.lines[2], 3);
    EXPECT_EQ(s.waits, 2);
    ASSERT_EQ(s.longblocks.size(), 2u);
    EXPECT_EQ(s.longblocks[0], ";16;2");
    EXPECT_EQ(s.longblocks[1], ";0;0");
    // The selection window is window 2 (window 1 is the session's); its
    // list's reference is 2, 34, 1.
    bool announced = false;
    for (const frame &f : c.got)
        if (f.cls() == 14 && f.code() == 1 && f.sub() == 87) {
            bytes head{14, 1, 87, 2, 34, 1, 0, 0, 0};
            head = with_text(head, "&CHOOSE");
            head = with_text(head, "");
            head = with_text(head, "");
            EXPECT_EQ(f.data, head);
            announced = true;
            break;
        }
    EXPECT_TRUE(announced);
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "chosen;28;0;2;N2\nempty;0;4\npick;28;2\n");
    // Setlbox and Dislbox from level 2: 14/46 and 14/49 with the list
    // box's reference (window 2, free again after the Choose; 33, 1) and
    // the current record's line (its packed column value: the text table
    // has no key).
    std::vector<frame> marks;
    for (const frame &f : c.got)
        if (f.cls() == 14 && (f.code() == 46 || f.code() == 49))
            marks.push_back(f);
    ASSERT_EQ(marks.size(), 2u);
    bytes line{0, 7, 1};
    line.insert(line.end(), code2.begin(), code2.end());
    bytes want{14, 46, 2, 33, 1, 0, 0, 0};
    want.insert(want.end(), line.begin(), line.end());
    EXPECT_EQ(marks[0].data, want);
    want[1] = 49;
    EXPECT_EQ(marks[1].data, want);
}

// An old client (level 1): the list is defined (14/1/33, one 14/1/34 per
// column) and attached (14/2, whose answer completes the reference), its
// lines are 14/1/35, at most kvlmxl of them; the chosen line's values go
// back into the record.
TEST(ListBox, ChooseAtLevel1)
{
    lapp a;
    ASSERT_TRUE(a.ok) << slurp(a.root + "/mkfde.log");
    ASSERT_EQ(a.compile("MENU", "kvlifs = \";\"\nOpeno \"res\", 0\nInteger i\n" + rows(5) + R"(kvlmxl = 3
Choose [ITM] Using [ITM]CODE Image "Code", [ITM]NAM Image "Name"
Wrseq "chosen", status, fstat, [ITM]CODE, [ITM]NAM
Openo ""
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150002"); // level 1
    list_script s;
    s.level = 1;
    // Line 3 chosen (event 28): below level 2 the event names the list by
    // its 16-bit characters (2, 5) and a zero one; then the count byte and
    // the line's column values.
    bytes pick{1};
    bytes code3 = packed_int(3), name3 = packed_text("N3");
    pick[0] = 2;
    pick.insert(pick.end(), code3.begin(), code3.end());
    pick.insert(pick.end(), name3.begin(), name3.end());
    s.answers = {pick};
    s.codes = {28};
    s.oldref = true;
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0], 3);
    int defs = 0, cols = 0, lines35 = 0;
    for (const frame &f : c.got) {
        if (f.cls() == 14 && f.code() == 1 && f.sub() == 33)
            defs++;
        if (f.cls() == 14 && f.code() == 1 && f.sub() == 34)
            cols++;
        if (f.cls() == 14 && f.code() == 1 && f.sub() == 35) {
            lines35++;
            // The reference text: window 2 and the attachment's code 5.
            EXPECT_EQ(bytes(f.data.begin() + 3, f.data.begin() + 9), (bytes{0, 4, 0, 2, 2, 5}));
        }
    }
    EXPECT_EQ(defs, 1);
    EXPECT_EQ(cols, 2);
    EXPECT_EQ(lines35, 3);
    EXPECT_EQ(s.waits, 1);
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "chosen;28;0;3;N3\n");
}

TEST(ListBox, SelboxAtLevel2)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ";"
Openo "res", 0
Integer v
v = 3
Selbox "one", "two", "three", "four", "0123456789" Using v
Wrseq "chosen", v
v = 5
Nap "before"
Selbox "", "" Using v
Nap "after"
Wrseq "empty", v
Openo ""
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150003"); // level 2
    list_script s;
    s.level = 2;
    s.answers = {{0, 4}};
    s.codes = {28};
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    ASSERT_EQ(s.longblocks.size(), 1u);
    EXPECT_EQ(s.longblocks[0], ";40;40");
    // The five item frames: reference 2, 34, 1, line 0; item i; not a node;
    // no text; the packed item text; the selection block i; an empty key.
    std::vector<frame> items;
    size_t before = 0, after = 0;
    for (size_t k = 0; k < c.got.size(); k++) {
        const frame &f = c.got[k];
        if (f.cls() == 14 && f.code() == 1 && f.sub() == 43)
            items.push_back(f);
        if (f.cls() == 14 && f.code() == 26)
            (before ? after : before) = k;
    }
    ASSERT_EQ(items.size(), 5u);
    const char *texts[] = {"one", "two", "three", "four", "0123456789"};
    for (int i = 0; i < 5; i++) {
        bytes want{14, 1, 43, 2, 34, 1, 0, 0, 0, 0, uint8_t(i + 1), 0, 0, 2, 0, 0};
        bytes pk = packed_text(texts[i]);
        want.push_back(uint8_t(pk.size() >> 8));
        want.push_back(uint8_t(pk.size()));
        want.insert(want.end(), pk.begin(), pk.end());
        want.insert(want.end(), {0, 2, 0, uint8_t(i + 1), 0, 0});
        EXPECT_EQ(items[i].data, want) << i;
    }
    // Between the two Nap texts the empty Selbox sent nothing.
    ASSERT_GT(after, before);
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "chosen;4\nempty;5\n");
}

} // namespace

namespace {

// A table TRE (A, B, C integers) of the relational server whose key KALL
// has the three parts.
struct tapp : appl {
    tapp()
    {
#ifdef KVL_ORASQL
        mkdir((root + "/APPL/FIL").c_str(), 0755);
        mkdir((root + "/data").c_str(), 0755);
        std::ofstream(root + "/APPL/FIL/TRE.srf") << "#<KvlFL>@(#)1.0.0.0 Tree\nTRE\n\n3\n3\n"
                                                     "A\t3\t0\t1\t\nB\t3\t0\t1\t\nC\t3\t0\t1\t\n"
                                                     "1\nKALL\t2\tA+B+C\n";
        std::ofstream(root + "/ora.sql") << "Create table TRE (A_0 number(10), B_0 number(10), C_0 number(10))\n"
                                            "Create unique index TRE_KALL on TRE (A_0, B_0, C_0)\n";
        std::string env = "cd " + root + " && KVLDIR=" + root + " ORACLE_SID=TREE KVLTRA= ";
        ok = std::system((env + KVL_MKFDE " APPL TRE > mkfde.log 2>&1").c_str()) == 0 &&
             std::system((env + KVL_ORASQL " APPL ora.sql >> mkfde.log 2>&1").c_str()) == 0;
#endif
    }
    bool ok = false;
};

// Skips a counted text and a counted block in a 14/1/43 frame from pos.
[[maybe_unused]] size_t skip_s(const bytes &d, size_t pos) { return pos + 2 + ((d[pos] << 8) | d[pos + 1]) - 2 + 2; }
[[maybe_unused]] size_t skip_k(const bytes &d, size_t pos) { return pos + 2 + ((d[pos] << 8) | d[pos + 1]); }

TEST(ListBox, TreeboxLevelsFromTheFirstDifferingKeyPart)
{
#ifndef KVL_ORASQL
    GTEST_SKIP() << "qsvora and its test launcher are not built";
#else
    tapp a;
    ASSERT_TRUE(a.ok) << slurp(a.root + "/mkfde.log");
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ";"
Openo "res", 0
Onerrgo ERR
File TRE
[TRE]A = 1 : [TRE]B = 1 : [TRE]C = 1 : Write [TRE]
[TRE]C = 2 : Write [TRE]
[TRE]B = 2 : [TRE]C = 1 : Write [TRE]
[TRE]A = 2 : [TRE]B = 1 : Write [TRE]
File TRE
Treebox [TRE]T [TRE]A Image "A", [TRE]B Image "B", [TRE]C Image "C" As [T]
Fillbox [T]
Pickbox [TRE]P [TRE]A Image "A" As [P]
Wrseq "end"
Openo ""
End
ERR
    Wrseq "error", errn, errm
    Resume
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"}, {{"ORACLE_SID", "TREE"}, {"KVLTRA", ""},
                             {"PATH", std::string(KVL_ORALAUNCHER) + ":" + std::getenv("PATH")}});
    c.startup("150066");
    list_script s;
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    // Records (1,1,1), (1,1,2), (1,2,1), (2,1,1): levels 1-3, then 3, then
    // 2-3, then 1-3; only the lines of level 3 carry the values.
    std::vector<int> levels, nodes, numbers;
    for (const frame &f : c.got) {
        if (f.cls() != 14 || f.code() != 1 || f.sub() != 43)
            continue;
        const bytes &d = f.data;
        numbers.push_back((d[9] << 8) | d[10]);
        nodes.push_back(d[11]);
        size_t pos = skip_s(d, 12);     // the level's text
        size_t vals = pos;
        pos = skip_k(d, pos);           // the values
        levels.push_back(d[pos + 2]);   // the key image: its part count first
        EXPECT_EQ(vals + 2 == pos, d[11] == 1) << "values only on level 3";
    }
    EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 3, 2, 3, 1, 2, 3}));
    EXPECT_EQ(nodes, (std::vector<int>{1, 1, 0, 0, 1, 0, 1, 1, 0}));
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // A key of three parts needs three columns: error 8 named by the key.
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "error;8;KALL\nend\n");
#endif
}

// The same limits over the relational server: with kvlmxl 3 a Choose over
// 5 records sends exactly 3 lines; over a range that holds no record it
// sends none, does not wait and sets status 0 and fstat 4.
TEST(ListBox, ChooseOverTheRelationalServer)
{
#ifndef KVL_ORASQL
    GTEST_SKIP() << "qsvora and its test launcher are not built";
#else
    tapp a;
    ASSERT_TRUE(a.ok) << slurp(a.root + "/mkfde.log");
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ";"
Openo "res", 0
Integer i
File TRE
For i = 1 To 5
    [TRE]A = i : [TRE]B = 0 : [TRE]C = 0 : Write [TRE]
Next i
File TRE
kvlmxl = 3
Choose [TRE] Using [TRE]A Image "A"
Wrseq "chosen", status, [TRE]A
status = 9
Choose [TRE] Where [TRE]A > 9 Using [TRE]A Image "A"
Wrseq "empty", status, fstat
Openo ""
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"}, {{"ORACLE_SID", "TREE"}, {"KVLTRA", ""},
                             {"PATH", std::string(KVL_ORALAUNCHER) + ":" + std::getenv("PATH")}});
    c.startup("150066");
    list_script s;
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    EXPECT_EQ(s.lines, (std::vector<int>{3, 0}));
    EXPECT_EQ(s.waits, 1);
    // The wait is answered 7: no line chosen.
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "chosen;7;0\nempty;0;4\n");
#endif
}

} // namespace

namespace {

// Titcol over the list column L (items X and Y) of a compiled mask: one
// object text (14/51) per title, each for the column with its item; the
// For form starts at the item named.  Discombo on the mask's field A.
TEST(ListBox, TitcolTitlesTheItemsOfAColumn)
{
    appl a;
    mkdir((a.root + "/APPL/ECR").c_str(), 0755);
    std::ofstream(a.root + "/APPL/ECR/LIST.srm")
        << "#<KvlVL>@(#)1.0.0.0 List\n#  LIST\n1,1\t20,60\n{\nA\t306\t10\t1\n2,1\t\"X(10)\"\t1\n0\t0\n\n}\n"
           "%\n5,1\t3,40\n5,0\t\"opt\"\tL\t2\n\n{\n1\t\"X\"\nX\t306\t10\t1\n0\t0\n\n}\n"
           "{\n2\t\"Y\"\nY\t302\t4\t1\n0\t0\n\n}\n%\n";
    std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " KVL_MSKBUILD " APPL LIST > msk.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ";"
Openo "res", 0
Onerrgo ERR
Mask "LIST"
Titcol [LIST] L "Code", "Quantity", "too many"
Titcol [LIST] L "Only" For Y
Titcol [LIST] L "x" For NOPE
Titcol [LIST] A "x"
Integer v
Discombo 3, 4 From [LIST]A
Discombo 1 From v
Wrseq "end"
Openo ""
End
ERR
    Wrseq "error", errn, errm
    Resume
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    list_script s;
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    std::vector<std::string> titles;
    for (const frame &f : c.got)
        if (f.cls() == 14 && f.code() == 51 && f.data.size() > 12)
            titles.emplace_back(f.data.begin() + 12, f.data.end());
    // The session's own title of window 1 comes first.
    ASSERT_EQ(titles.size(), 4u);
    EXPECT_EQ(titles[1], "Code");
    EXPECT_EQ(titles[2], "Quantity");
    EXPECT_EQ(titles[3], "Only");
    // Discombo from level 2: each value as a list value (14/3) of the
    // field, 1 and the value + 1024.
    std::vector<bytes> combos;
    for (const frame &f : c.got)
        if (f.cls() == 14 && f.code() == 3)
            combos.push_back(bytes(f.data.begin() + 8, f.data.end()));
    EXPECT_EQ(combos, (std::vector<bytes>{{1, 4, 3}, {1, 4, 4}}));
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "error;6;NOPE\nerror;35;A\nerror;6;V\nend\n");
}

// List boxes inside a dialog box (window 2): a titled plain list, a
// key-image list found by its name by Fillbox, and a two-level list.
// Below level 2 each is asked of the client (14/1/37: identifier
// 2 * 65536 + 0x2504 upward, the position, 0x21 for a plain list, 1 for
// a key-image one, 0xC1 for a two-level one), whose
// attachment code (5) follows the window in the reference, and the title
// goes as 14/50.  From level 2 nothing is asked; the references are the
// window, 33 and the box's number; the title goes as 14/51 and, above
// level 65, the header and second texts as 14/1/42.
TEST(ListBox, ListsInsideADialogBox)
{
    auto cat = [](bytes a, const bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    for (const char *level : {"150066", "150002"}) {
        SCOPED_TRACE(level);
        bool old = std::string(level) == "150002";
        lapp a;
        ASSERT_TRUE(a.ok) << slurp(a.root + "/mkfde.log");
        mkdir((a.root + "/APPL/ECR").c_str(), 0755);
        std::ofstream(a.root + "/APPL/ECR/ZST.srm") << slurp(KVL_SOURCE_DIR "/tests/golden/dlg_boxes.d/ECR/ZST.srm");
        std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " KVL_MSKBUILD " APPL ZST > msk.log 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
        ASSERT_EQ(a.compile("MENU", "Integer i\n" + rows(3) + R"(Dlgbox Mask "ZST" Listbox [ITM]LB [ITM]CODE Image "Code" Image "Title" Pickbox [ITM]PB [ITM]CODE Image "Key" Leftbox [ITM]LF [ITM]CODE Image "L" As [DLG]
Fillbox [DLG] PB
End
)"),
                  0)
            << slurp(a.root + "/trt.log");
        client c(a);
        c.start({"-b", "APPL"});
        c.startup(level);
        list_script s;
        s.level = old ? 1 : 66;
        serve(c, s);
        EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
        std::vector<frame> asks, titles, texts, clears;
        for (const frame &f : c.got) {
            if (f.cls() == 14 && f.code() == 1 && f.sub() == 37)
                asks.push_back(f);
            if (f.cls() == 14 && f.code() == (old ? 50 : 51) && f.handle == 2)
                titles.push_back(f);
            if (f.cls() == 14 && f.code() == 1 && f.sub() == 42)
                texts.push_back(f);
            if (f.cls() == 14 && f.code() == 45)
                clears.push_back(f);
        }
        bytes lb = old ? bytes{0, 4, 0, 2, 2, 5} : bytes{2, 33, 1, 0, 0, 0};
        bytes pb = old ? bytes{0, 4, 0, 2, 2, 5} : bytes{2, 33, 2, 0, 0, 0};
        ASSERT_EQ(titles.size(), 1u);
        EXPECT_EQ(titles[0].data, cat(cat({14, uint8_t(old ? 50 : 51)}, lb), counted("Title")));
        ASSERT_EQ(clears.size(), 1u);
        EXPECT_EQ(clears[0].data, cat({14, 45}, pb));
        if (old) {
            ASSERT_EQ(asks.size(), 3u);
            EXPECT_EQ(asks[0].data, (bytes{14, 1, 37, 0, 2, 0x25, 0x04, 0, 0, 0, 0, 0x21}));
            EXPECT_EQ(asks[1].data, (bytes{14, 1, 37, 0, 2, 0x25, 0x05, 0, 0, 0, 0, 1}));
            // A two-level list: 65 and 0x80.
            EXPECT_EQ(asks[2].data, (bytes{14, 1, 37, 0, 2, 0x25, 0x06, 0, 0, 0, 0, 0xC1}));
            EXPECT_TRUE(texts.empty());
            continue;
        }
        EXPECT_TRUE(asks.empty());
        // Header and second texts of each list, headed by its reference.
        ASSERT_EQ(texts.size(), 6u);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(bytes(texts[i].data.begin() + 3, texts[i].data.begin() + 9), i < 2 ? lb : pb) << i;
        // The header texts packed as the value layer packs a 16-bit text,
        // the second texts empty.
        auto packed16 = [](const char16_t *t) {
            val_rec v{};
            cst_settext16(&v, t);
            uint8_t buf[600];
            int n = pk_val(buf, sizeof buf, &v, 1);
            cst_freetmp(&v);
            return bytes(buf, buf + (n > 0 ? n : 0));
        };
        auto block = [&](const bytes &ref, const bytes &data) {
            bytes b = cat(cat({14, 1, 42}, ref), {1, uint8_t(data.size() >> 8), uint8_t(data.size())});
            return cat(b, data);
        };
        EXPECT_EQ(texts[0].data, block(lb, packed16(u"Code")));
        EXPECT_EQ(texts[1].data, block(lb, packed16(u"")));
        EXPECT_EQ(texts[2].data, block(pb, packed16(u"Key")));
        EXPECT_EQ(texts[3].data, block(pb, packed16(u"")));
        // The key-image list's fill: its three lines.
        ASSERT_EQ(s.lines.size(), 1u);
        EXPECT_EQ(s.lines[0], 3);
    }
}

} // namespace

namespace {

// The table ITEM of lapp kept by the relational server.
struct oapp : appl {
    oapp()
    {
#ifdef KVL_ORASQL
        mkdir((root + "/APPL/FIL").c_str(), 0755);
        mkdir((root + "/data").c_str(), 0755);
        std::ofstream(root + "/APPL/FIL/ITEM.srf") << "#<KvlFL>@(#)1.0.0.0 Items\nITM\n\n3\n3\n"
                                                      "CODE\t3\t0\t1\t\nNAM\t7\t10\t1\t\nQTY\t3\t0\t1\t\n"
                                                      "1\nKCOD\t2\tCODE\n";
        std::ofstream(root + "/ora.sql") << "Create table ITEM (CODE_0 number(10), NAM_0 varchar2(10), "
                                            "QTY_0 number(10))\n";
        std::string env = "cd " + root + " && KVLDIR=" + root + " ORACLE_SID=ITEM KVLTRA= ";
        ok = std::system((env + KVL_MKFDE " APPL ITEM > mkfde.log 2>&1").c_str()) == 0 &&
             std::system((env + KVL_ORASQL " APPL ora.sql >> mkfde.log 2>&1").c_str()) == 0;
#endif
    }
    bool ok = false;
};

// The column values and the start keys of the 14/1/43 lines of each list
// (between 14/36 and 14/37), and the last byte of each 14/1/41 header.
struct ordered_lines {
    std::vector<std::vector<bytes>> values, starts, images;
    std::vector<int> headers;
};

ordered_lines lines_of(const std::vector<frame> &got)
{
    ordered_lines o;
    for (const frame &f : got) {
        if (f.cls() == 14 && f.code() == 36) {
            o.values.emplace_back();
            o.starts.emplace_back();
            o.images.emplace_back();
        }
        if (f.cls() == 14 && f.code() == 1 && f.sub() == 41)
            o.headers.push_back(f.data.back());
        if (f.cls() != 14 || f.code() != 1 || f.sub() != 43 || o.values.empty())
            continue;
        const bytes &d = f.data;
        size_t pos = skip_s(d, 12); // after the reference, line and node flag
        size_t img = skip_k(d, pos), start = skip_k(d, img);
        o.values.back().emplace_back(d.begin() + long(pos) + 2, d.begin() + long(img));
        o.images.back().emplace_back(d.begin() + long(img) + 2, d.begin() + long(start));
        o.starts.back().emplace_back(d.begin() + long(start) + 2, d.begin() + long(skip_k(d, start)));
    }
    return o;
}

// A list box ordered by its With condition lists the records in the order
// of the key the condition makes (QTY, then CODE), whatever the table's
// own key; each line carries its image in that key as its 500-byte start
// key.  A Pickbox with an order key says so in its header (85).  After the
// fills the table reads by its own key again.
TEST(ListBox, WithConditionOrdersTheLines)
{
#ifndef KVL_ORASQL
    GTEST_SKIP() << "qsvora and its test launcher are not built";
#else
    oapp a;
    ASSERT_TRUE(a.ok) << slurp(a.root + "/mkfde.log");
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ";"
Openo "res", 0
Onerrgo ERR
Integer i
File ITEM
For i = 1 To 4
    [ITM]CODE = i : [ITM]NAM = "N" + num$(i) : [ITM]QTY = 5 - i : Write [ITM]
Next i
[ITM]CODE = 5 : [ITM]NAM = "A5" : [ITM]QTY = 3 : Write [ITM]
File ITEM
Listbox [ITM]LB [ITM]CODE Image "Code" With K = [ITM]QTY; [ITM]CODE As [W]
Fillbox [W]
Pickbox [ITM]PB [ITM]CODE Image "Code" With K = [ITM]NAM As [P]
Fillbox [P]
i = 0
For [ITM]
    i = i + 1
    If i = 1
        Wrseq "first after", [ITM]CODE
    Endif
Next
Wrseq "end"
Openo ""
End
ERR
    Wrseq "error", errn, errm
    Resume
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"}, {{"ORACLE_SID", "ITEM"}, {"KVLTRA", ""},
                             {"PATH", std::string(KVL_ORALAUNCHER) + ":" + std::getenv("PATH")}});
    c.startup("150066");
    list_script s;
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "first after;1\nend\n");
    ordered_lines o = lines_of(c.got);
    // Rows (CODE, NAM, QTY): (1,N1,4) (2,N2,3) (3,N3,2) (4,N4,1) (5,A5,3):
    // by QTY then CODE, and by NAM.
    const std::vector<std::vector<int>> codes = {{4, 3, 2, 5, 1}, {5, 1, 2, 3, 4}};
    const std::vector<int> qtys = {1, 2, 3, 3, 4};
    ASSERT_EQ(o.values.size(), 2u);
    for (size_t l = 0; l < 2; l++) {
        ASSERT_EQ(o.values[l].size(), codes[l].size()) << "list " << l;
        for (size_t i = 0; i < codes[l].size(); i++) {
            bytes want{1};
            bytes v = packed_int(codes[l][i]);
            want.insert(want.end(), v.begin(), v.end());
            EXPECT_EQ(o.values[l][i], want) << "list " << l << " line " << i;
            EXPECT_TRUE(o.images[l][i].empty());
            // The start key: the part count, the packed parts, zeros.
            ASSERT_EQ(o.starts[l][i].size(), 500u);
            EXPECT_EQ(o.starts[l][i][0], l == 0 ? 2 : 1);
            if (l == 1)
                continue;
            bytes key{2};
            bytes q = packed_int(qtys[i]);
            key.insert(key.end(), q.begin(), q.end());
            key.insert(key.end(), v.begin(), v.end());
            key.resize(500, 0);
            EXPECT_EQ(o.starts[l][i], key) << "line " << i;
        }
    }
    // The Pickbox's header: 85, a list with an order key.
    EXPECT_EQ(o.headers, (std::vector<int>{85}));
#endif
}

// Text tables keep no keys: a list box ordered by a With condition is
// error 21 named by the key, and a Choose with an Order By likewise
// (named by the table when the key has no name); nothing is listed out
// of order.
TEST(ListBox, OrderOverATextTableIsAnError)
{
    lapp a;
    ASSERT_TRUE(a.ok) << slurp(a.root + "/mkfde.log");
    ASSERT_EQ(a.compile("MENU", "kvlifs = \";\"\nOpeno \"res\", 0\nOnerrgo ERR\nInteger i\n" + rows(3) + R"(
Listbox [ITM]LB [ITM]CODE Image "Code" With K = [ITM]QTY As [W]
Fillbox [W]
Choose [ITM] Order By [ITM]QTY Desc Using [ITM]CODE Image "Code"
Choose [ITM] Order By Key KQ = [ITM]QTY Using [ITM]CODE Image "Code"
Wrseq "end"
Openo ""
End
ERR
    Wrseq "error", errn, errm
    Resume
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    list_script s;
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "error;21;K\nerror;21;ITM\nerror;21;KQ\nend\n");
    for (int n : s.lines)
        EXPECT_EQ(n, 0);
}

} // namespace
