// The client session end to end: a real korval process on pipes, driven by
// the scripted client of cliclient.h.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cliclient.h"
#include "comm/chan.h"
#include "comm/hs.h"
#include "engine/ui/cli.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"

namespace {

using namespace clitest;

// What the scripted client answers, and what it saw.
struct script {
    std::vector<std::u16string> paths; // file dialog answers, in order
    std::vector<int> choices;          // menu choices, in order
    int button = 1;                    // every message box
    std::vector<int16_t> blk;          // the groups Blk gets back
    int report_args = 0;               // length-byte strings after 18/1
    int report_status = 0;
    std::string lines; // the answer lines of stream exchanges
    // Seen.
    std::vector<std::string> boxes;
    std::string ident, report_got, stream_got;
    bytes asked; // the value Askui sent
    int exit_code = -1;
    frame endmsg;
};

// The six reference bytes of window 1 and the menu answer record.
bytes menu_data(int choice, const std::string &text)
{
    bytes d{1, 0, 0, 0, 0, 0};
    int len = int(text.size()) + 1, k = 1024 + 2048 + choice;
    d.push_back(uint8_t(len >> 8));
    d.push_back(uint8_t(len));
    d.push_back(uint8_t(k >> 8));
    d.push_back(uint8_t(k));
    d.insert(d.end(), text.begin(), text.end());
    return d;
}

// Serves the session at level 66 until it ends.
void serve(client &c, script &s)
{
    size_t path = 0, choice = 0;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0)
            return;
        int cls = f.cls(), code = f.code();
        if (cls == 14 && code == 60) {
            c.put({1});
        } else if (cls == 14 && code == 1 && f.sub() == 8) {
            // kind + 8, default, text, title, option
            size_t n = size_t((f.data[5] << 8) | f.data[6]) - 2;
            s.boxes.emplace_back(f.data.begin() + 9, f.data.begin() + 9 + long(n));
            c.event_int(s.button, 1);
        } else if (cls == 17 && code == 5) {
            c.put({0});
        } else if (cls == 17 && code == 18) {
            c.event_text(path < s.paths.size() ? s.paths[path++].c_str() : u"", 1);
        } else if (cls == 14 && code == 30) {
            int ch = choice < s.choices.size() ? s.choices[choice++] : 0;
            c.event(nullptr, 1, menu_data(ch, "item"));
        } else if (cls == 17 && code == 19) {
            bytes b{uint8_t(s.blk.size() / 4)};
            for (int16_t v : s.blk) {
                b.push_back(uint8_t(v >> 8));
                b.push_back(uint8_t(v));
            }
            c.put(b);
        } else if (cls == 18 && code == 12) {
            s.ident = c.blocks();
            c.send_block("Ok=\x01"
                         "1\n");
            c.send_block("");
        } else if (cls == 18 && code == 1) {
            for (int i = 0; i < s.report_args; i++)
                s.report_got += c.lenstr() + ";";
            c.put({uint8_t(s.report_status >> 8), uint8_t(s.report_status)});
        } else if (cls == 18 && code == 11) {
            s.stream_got = c.blocks();
            if (!s.lines.empty())
                c.send_block(s.lines);
            c.send_block("");
        } else if (cls == 18 && code == 13) {
            // Askui: the (empty) lines, then the question as a typed value
            // (a short 16-bit string: kind, length, the pairs, a zero pair);
            // the answer: status, length, text.
            c.blocks();
            uint8_t h[2];
            c.readn(h, 2);
            s.asked.assign(h, h + 2);
            bytes body(size_t(2 * h[1] + 2));
            c.readn(body.data(), body.size());
            s.asked.insert(s.asked.end(), body.begin(), body.end());
            c.put({0, 0, 3, 'y', 'e', 's'});
        } else if (cls == 14 && code == 21) {
            s.exit_code = f.data.size() > 2 ? f.data[2] : -1;
            return;
        } else if (cls == 14 && code == 25) {
            s.endmsg = f;
            return;
        }
    }
}

std::string dump(const client &c)
{
    std::string s;
    char b[8];
    for (const frame &f : c.got) {
        for (uint8_t x : f.data) {
            std::snprintf(b, sizeof b, "%d ", x);
            s += b;
        }
        s += "\n";
    }
    return s;
}

bool has_frame(const client &c, const bytes &data)
{
    for (const frame &f : c.got)
        if (f.data == data)
            return true;
    return false;
}

const frame *find(const client &c, int cls, int code, int sub = -1)
{
    for (const frame &f : c.got)
        if (f.cls() == cls && f.code() == code && (sub < 0 || f.sub() == sub))
            return &f;
    return nullptr;
}

TEST(CliSession, FullSessionAtLevel66)
{
    appl a;
    ASSERT_EQ(a.compile("SUB", "Nap \"in sub\"\nEnd\n"), 0) << slurp(a.root + "/trt.log");
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ","
Integer n, a(8)
Char r(20)(2), g(20)(3)
Openo "res", 0
Nap "working"
Run "NOSUCH"
n = 1
a(0) = 1
a(1) = 2
a(2) = 3
a(3) = 4
Blk n Using a
Wrseq "blk", n, a(0), a(1), a(2), a(3)
Additm 3 Image "Open" To 10 At 1
Men "Main"
Pmt ""
Report With "l1", "l2" Using r
Wrseq "report", r(0), r(1)
Getui With "q" Using g
Wrseq "getui", g(0), g(1), g(2)
Askui r = "ask"
Wrseq "askui", stat1
Openo ""
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    script s;
    s.paths = {u"/some/where/SUB", u""};
    s.choices = {2, 0};
    s.blk = {7, 8, 9, 10};
    s.report_args = 2;
    s.report_status = 5;
    s.lines = "ans1\nans2\n";
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    ASSERT_FALSE(c.broken && s.exit_code < 0) << slurp(a.root + "/err");

    // Session start: the opening on handle 1, window 1 activated, the
    // title, then the identification exchange.
    ASSERT_GE(c.got.size(), 4u);
    EXPECT_EQ(c.got[0].handle, 1);
    EXPECT_EQ(c.got[0].data, (bytes{14, 1, 1}));
    // Window 1's state request: the state '9' goes as 0, on handle 1.
    EXPECT_EQ(c.got[1].data, (bytes{14, 60, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c.got[1].handle, 1);
    EXPECT_EQ(c.got[2].data, with_text({14, 51, 1, 0, 0, 0, 0, 0}, "APPL"));
    EXPECT_EQ(c.got[3].data, (bytes{18, 12}));
    EXPECT_EQ(s.ident, "UIAction=\x01SetTechnoVers\nId=\x01"
                       "7\nVersion=\x01KVL0001\nProtocol=\x01"
                       "150066\n");

    // Nap: the notice text, in the process and in the one Pmt ran.
    EXPECT_TRUE(has_frame(c, with_text({14, 26}, "working")));
    EXPECT_TRUE(has_frame(c, with_text({14, 26}, "in sub"))) << "the process chosen in the file dialog ran";

    // The missing process was shown in an error box, and the run went on.
    ASSERT_FALSE(s.boxes.empty());
    EXPECT_NE(s.boxes[0].find("NOSUCH"), std::string::npos) << s.boxes[0];
    const frame *box = find(c, 14, 1, 8);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->data[3], 10); // error box: kind 2 + 8
    EXPECT_EQ(box->data[4], 1);  // default button

    // Blk: one group out, the client's group back.
    const frame *blk = find(c, 17, 19);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk->data, (bytes{17, 19, 0, 4, 0, 1, 0, 2, 0, 3, 0, 4}));

    // Men: the item, the menu with its title, then field requests on
    // window 1 until the client's choice 0.
    const frame *item = find(c, 14, 1, 0x61);
    ASSERT_NE(item, nullptr) << dump(c);
    EXPECT_TRUE(contains(item->data, counted("Open")));
    const frame *men = find(c, 14, 1, 98);
    ASSERT_NE(men, nullptr);
    EXPECT_TRUE(contains(men->data, counted("Main")));
    int asks = 0;
    for (const frame &f : c.got)
        if (f.cls() == 14 && f.code() == 30) {
            EXPECT_EQ(f.data, (bytes{14, 30, 1, 0, 0, 0, 0, 0}));
            EXPECT_EQ(f.handle, 1);
            ++asks;
        }
    EXPECT_EQ(asks, 2);

    // Pmt: the dialog in mode 1 with the proposed path, twice (the second
    // answer, empty, ends the loop).
    int dialogs = 0;
    for (const frame &f : c.got)
        if (f.cls() == 17 && f.code() == 18) {
            bytes want{17, 18, 1};
            bytes e = counted("");
            want.insert(want.end(), e.begin(), e.end());
            EXPECT_EQ(f.data, want);
            ++dialogs;
        }
    EXPECT_EQ(dialogs, 2);

    // Report on the client channel: its frame, the arguments as
    // length-byte strings, the status into each element.
    const frame *rep = find(c, 18, 1);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->data, (bytes{18, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(s.report_got, "l1;l2;");
    // Getui: the argument as a stream line, the answer lines back.
    EXPECT_EQ(s.stream_got, "q\n");

    EXPECT_EQ(s.exit_code, 0);
    std::string res = slurp(a.root + "/APPL/res");
    EXPECT_NE(res.find("blk,1,7,8,9,10"), std::string::npos) << res;
    EXPECT_NE(res.find("report,5,5"), std::string::npos) << res;
    EXPECT_NE(res.find("getui,ans1,ans2,"), std::string::npos) << res;
    // Askui: its frame, the question, the answer's length as the result.
    EXPECT_NE(find(c, 18, 13), nullptr);
    EXPECT_EQ(s.asked, (bytes{K_WSTR - 256, 3, 0, 'a', 0, 's', 0, 'k', 0, 0}));
    EXPECT_NE(res.find("askui,3"), std::string::npos) << res;
}

// A level-1 client: references as counted texts, the file dialog as a
// field request followed by the action labels, no identification; Reb without re-execution ends the
// session with the final message.
TEST(CliSession, OldClientAndFinalMessage)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", "Nap \"x\"\nPmt \"\"\nReb \"bye\"\nNap \"not reached\"\nEnd\n"), 0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150002");
    script s;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0)
            break;
        if (f.cls() == 14 && f.code() == 60)
            c.put({1});
        // The file dialog: an empty value, a length byte, code 1.
        if (f.cls() == 14 && f.code() == 30)
            c.put({0, 0, 2, 4, 1});
        if (f.cls() == 14 && f.code() == 25) {
            s.endmsg = f;
            break;
        }
    }
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    ASSERT_GE(c.got.size(), 3u);
    // Window 1 as a counted text of its key byte, then the current window.
    bytes act = with_text({14, 60}, "\x01");
    act.push_back(0);
    act.push_back(1);
    EXPECT_EQ(c.got[1].data, act);
    EXPECT_EQ(c.got[1].handle, 1);
    EXPECT_EQ(c.got[2].cls(), 14);
    EXPECT_EQ(c.got[2].code(), 50); // the title as an old-client object title
    EXPECT_EQ(find(c, 18, 12), nullptr);
    // The file dialog of an old client: a field request with mode 4.
    const frame *dlg = find(c, 14, 30);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->data, (bytes{14, 30, 4, 0, 2, 0, 0}));
    // While it waits, the action labels: none, so the one empty label
    // (64, code 0, an empty text, 0, an empty text).
    EXPECT_TRUE(has_frame(c, bytes{14, 1, 94, 64, 0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0})) << dump(c);
    // The final message: the text, 14 empty texts, "0" and an empty text.
    bytes want{14, 25};
    bytes bye = counted("bye");
    want.insert(want.end(), bye.begin(), bye.end());
    for (int i = 0; i < 14; i++) {
        bytes e = counted("");
        want.insert(want.end(), e.begin(), e.end());
    }
    bytes zero = counted("0"), e = counted("");
    want.insert(want.end(), zero.begin(), zero.end());
    want.insert(want.end(), e.begin(), e.end());
    EXPECT_EQ(s.endmsg.data, want);
    EXPECT_EQ(s.endmsg.handle, 0);
    EXPECT_FALSE(has_frame(c, with_text({14, 26}, "not reached")));
}

// A call of a program that does not exist is answered with its error and
// the empty records, and the dialog waits on; a failed dialog ends Pmt with its error shown, not
// asked again; event 51 is a hang-up (exit status 3).
TEST(CliSession, DialogEndings)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", "Pmt \"\"\nNap \"after\"\nPmt \"\"\nNap \"not reached\"\nEnd\n"), 0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    int dialogs = 0;
    bool refused = false;
    std::string box;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0)
            break;
        if (answer_start(c, f))
            continue;
        if (f.cls() == 17 && f.code() == 18 && ++dialogs == 1) {
            // A procedure call: reference, call text, then its two blocks.
            c.event(nullptr, 53, with_text({1, 0, 0, 0, 0, 0}, "x.PROG:LAB"));
            c.put({0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0});
            frame st = c.next();
            refused =
                st.cls() == 19 && st.code() == 1 && st.data.size() > 10 && (st.data[8] | st.data[9]) != 0;
            uint8_t empty[12];
            c.readn(empty, sizeof empty);
            refused = refused && bytes(empty, empty + 12) == (bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0});
            // Then a negative code (skipped) and an event too short for a
            // code: the read fails and Pmt ends with the error shown.
            c.put({0, 0, 0, 0, 2, 0xFF, 0xFE});
            c.put({0, 0, 0, 0, 1, 0});
        } else if (f.cls() == 14 && f.code() == 1 && f.sub() == 8) {
            box.assign(f.data.begin() + 9, f.data.end());
            c.event_int(1, 1);
        } else if (f.cls() == 17 && f.code() == 18) {
            c.event(nullptr, 51);
        }
    }
    EXPECT_EQ(c.finish(), 3) << slurp(a.root + "/err");
    EXPECT_TRUE(refused);
    EXPECT_EQ(dialogs, 2);
    EXPECT_NE(box.find("cli_event"), std::string::npos) << box;
    EXPECT_TRUE(has_frame(c, with_text({14, 26}, "after")));
    EXPECT_FALSE(has_frame(c, with_text({14, 26}, "not reached")));
}

// A call event carrying its descriptor and value blocks (level 66: four
// descriptor words per argument) for the call text.
void call_event(client &c, int code, const std::string &text,
                const std::vector<std::pair<int, int32_t>> &ints)
{
    c.event(nullptr, code, with_text({1, 0, 0, 0, 0, 0}, text));
    bytes desc{uint8_t((4 * ints.size()) >> 8), uint8_t(4 * ints.size())};
    bytes vals{0, uint8_t(ints.size())};
    for (auto &a : ints) {
        // One element, one value sent, no length, kind 302 (as given).
        bytes w{0, 1, 0, 1, 0, 0, uint8_t(a.first >> 8), uint8_t(a.first)};
        desc.insert(desc.end(), w.begin(), w.end());
        int32_t v = a.second;
        bytes pv{K_INT - 256, 0, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        vals.insert(vals.end(), pv.begin(), pv.end());
    }
    for (bytes *b : {&desc, &vals}) {
        uint32_t n = uint32_t(b->size());
        c.put({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        c.put(*b);
    }
}

// The answer of a call: the status frame, then the result record and the
// output block (each a 32-bit length and its bytes).
struct call_answer {
    frame status;
    bytes result, outputs;
};
call_answer read_answer(client &c)
{
    call_answer a;
    a.status = c.next();
    for (bytes *b : {&a.result, &a.outputs}) {
        uint8_t h[4];
        if (!c.readn(h, 4))
            break;
        b->resize((size_t(h[0]) << 24) | (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3]);
        c.readn(b->data(), b->size());
    }
    return a;
}

// The status of a call that succeeded: window 1, no error, no line, no
// program, flag 0, no message.
bytes ok_status()
{
    bytes s{19, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes e = counted("");
    s.insert(s.end(), e.begin(), e.end());
    s.push_back(0);
    s.insert(s.end(), e.begin(), e.end());
    return s;
}

// While a menu waits, the client calls a function and a procedure of the
// engine (a Variable parameter comes back changed), and a call of a
// missing label is answered with its error; the field request is asked
// again after each call; a key runs its Onkey action and the menu waits
// on; then the choice runs the menu event, in which kvlpam is the answer's
// text.
TEST(CliSession, ClientCallsDuringMenu)
{
    appl a;
    ASSERT_EQ(a.compile("CALLS", R"(End
Funprog TWICE(X)
Value Integer X
Return X * 2
Subprog ADD(A, B)
Variable Integer A
Value Integer B
A = A + B
Return
Subprog KEEP(A)
Variable Integer A
Return
)"),
              0)
        << slurp(a.root + "/trt.log");
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ","
Openo "res", 0
Onevent ITM_MENU Call HM
Onkey 130 Call HK
Wrseq "before", kvlpam
Men "Main"
Wrseq "after", kvlpam, kvlpam = ""
Openo ""
End
Subprog HM
Wrseq "event", menchoix, kvlpam
Return
Subprog HK
Wrseq "key", zc, errn
Return
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    std::vector<call_answer> answers;
    int asks = 0, exit_code = -1;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0)
            break;
        if (answer_start(c, f))
            continue;
        if (f.cls() == 14 && f.code() == 30) {
            ++asks;
            if (asks == 1) {
                call_event(c, 54, "x.CALLS:TWICE", {{K_INT, 21}});
                answers.push_back(read_answer(c));
            } else if (asks == 2) {
                call_event(c, 53, "x.CALLS:ADD", {{K_INT, 5}, {K_INT, 7}});
                answers.push_back(read_answer(c));
            } else if (asks == 3) {
                call_event(c, 53, "x.CALLS:KEEP", {{K_INT, 9}});
                answers.push_back(read_answer(c));
            } else if (asks == 4) {
                call_event(c, 53, "x.CALLS:NOSUCH", {});
                answers.push_back(read_answer(c));
            } else if (asks == 5) {
                // A key with an action: it runs, and the menu waits on.
                // Its value is the current value, and the answer head's
                // error number the current error.
                val_rec v{};
                cst_settext16(&v, u"v1");
                c.event(&v, 130, bytes{1, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 50});
                cst_freetmp(&v);
                c.event(nullptr, 1, menu_data(3, "chosen"));
            } else {
                // A record without text is passed over; the end of the
                // menu brings its own answer text.
                c.event(nullptr, 1, bytes{1, 0, 0, 0, 0, 0, 0, 1, 0x0C, 0});
                c.event(nullptr, 1, menu_data(0, "end"));
            }
        } else if (f.cls() == 14 && f.code() == 21) {
            exit_code = f.data[2];
            break;
        }
    }
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(asks, 6) << dump(c);
    ASSERT_EQ(answers.size(), 4u);
    // TWICE(21): the result 42, no outputs.
    EXPECT_EQ(answers[0].status.data, ok_status());
    EXPECT_EQ(answers[0].result, (bytes{K_INT - 256, 0, 0, 0, 0, 42}));
    EXPECT_EQ(answers[0].outputs, (bytes{0, 0}));
    // ADD(5, 7): no result; argument 0, element 0 is 12.
    EXPECT_EQ(answers[1].status.data, ok_status());
    EXPECT_EQ(answers[1].result, (bytes{0, 0}));
    EXPECT_EQ(answers[1].outputs, (bytes{0, 1, 0, 0, 0, 0, K_INT - 256, 0, 0, 0, 0, 12}));
    // KEEP stores nothing: no output entry.
    EXPECT_EQ(answers[2].outputs, (bytes{0, 0}));
    // A missing label: its error, flag 1, and empty records.
    const bytes &st = answers[3].status.data;
    ASSERT_GT(st.size(), 12u);
    EXPECT_EQ(st[0], 19);
    EXPECT_EQ((st[8] << 8) | st[9], E_NOLABEL) << dump(c);
    EXPECT_EQ(answers[3].result, (bytes{0, 0}));
    EXPECT_EQ(answers[3].outputs, (bytes{0, 0}));
    std::string res = slurp(a.root + "/APPL/res");
    EXPECT_NE(res.find("event,3,chosen"), std::string::npos) << res;
    EXPECT_NE(res.find("before,\nkey,v1,50\nevent,3,chosen\nafter,end,0"), std::string::npos) << res;
}

// A menu keeps the window list while its event runs: afterwards the
// windows of a call level (the subprogram running the menu) that were
// open before it get their states back, in the order of the window table.
TEST(CliSession, MenuEventRestoresTheWindowList)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", R"(Call OPN
End
Subprog OPN
Onevent ITM_MENU Call HM
Formula "a" As [WA]
Formula "b" As [WB]
Boxact [WA] Folder 3
Boxclr [WB]
Men "Main"
Return
Subprog HM
Boxact [WB]
Formula "c" As [WC]
Return
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    int asks = 0;
    size_t chosen = 0;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0 || (f.cls() == 14 && f.code() == 21))
            break;
        if (answer_start(c, f))
            continue;
        if (f.cls() == 14 && f.code() == 1 && f.sub() == 87) {
            // The formula's long block.
            uint8_t h[4];
            c.readn(h, 4);
            bytes text(size_t((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]));
            c.readn(text.data(), text.size());
        }
        if (f.cls() == 14 && f.code() == 30) {
            if (++asks == 1) {
                chosen = c.got.size();
                c.event(nullptr, 1, menu_data(1, "one"));
            } else {
                c.event(nullptr, 1, menu_data(0, "end"));
            }
        }
    }
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    ASSERT_EQ(asks, 2) << dump(c);
    // After the choice: the event's own state change of WB ('=', 4), WC
    // (window 4) closed with the event's level; then the restoring: WA
    // '=' with 3 (6), WB '<' (3).
    std::vector<bytes> after;
    for (size_t k = chosen; k < c.got.size(); k++) {
        const frame &f = c.got[k];
        if (f.cls() == 14 && f.code() == 30)
            break; // the menu asks again
        if (f.cls() == 14 && (f.code() == 60 || f.code() == 20) && f.data.size() >= 8 && f.data[2] >= 2)
            after.push_back(f.data);
    }
    const std::vector<bytes> want{
        {14, 60, 3, 0, 0, 0, 0, 0, 4},
        {14, 20, 4, 0, 0, 0, 0, 0},
        {14, 60, 2, 0, 0, 0, 0, 0, 6},
        {14, 60, 3, 0, 0, 0, 0, 0, 3},
    };
    EXPECT_EQ(after, want) << dump(c);
}

// After each process Pmt runs, every loaded screen mask is released: it
// stays in the slot table only as a cache, no longer a valid mask of the
// current set (masknam empty, masklev 0), for the caller and the next run
// alike; a new Mask takes it back and locks it again.  The run itself
// still sees the caller's mask.
TEST(CliSession, PmtReleasesTheMasksAfterEachRun)
{
    appl a;
    mkdir((a.root + "/APPL/ECR").c_str(), 0755);
    std::ofstream(a.root + "/APPL/ECR/ZST.srm")
        << std::ifstream(KVL_SOURCE_DIR "/tests/golden/zone_states.d/ECR/ZST.srm").rdbuf();
    std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                      "/devtools/mskbuild/mskbuild APPL ZST > msk.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
    ASSERT_EQ(a.compile("SUB", R"(Openo "res"
Wrseq "sub", masknam(1), masklev(1)
Openo ""
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ","
Openo "res", 0
Mask "ZST"
Wrseq "before", masknam(1), masklev(1)
Openo ""
Pmt ""
Openo "res"
Wrseq "after", masknam(1), masklev(1)
Mask "ZST"
Wrseq "again", masknam(1), masklev(1)
Openo ""
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    script s;
    s.paths = {u"/some/where/SUB", u"/some/where/SUB", u""};
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    EXPECT_TRUE(s.boxes.empty()) << s.boxes[0];
    // The caller's level locked the mask before Pmt and again after.
    std::string res = slurp(a.root + "/APPL/res");
    size_t nl = res.find('\n');
    ASSERT_NE(nl, std::string::npos) << res;
    std::string lock = res.substr(std::string("before,ZST,").size(), nl - std::string("before,ZST,").size());
    EXPECT_NE(lock, "0");
    EXPECT_EQ(res, "before,ZST," + lock + "\nsub,ZST," + lock + "\nsub,,0\nafter,,0\nagain,ZST," + lock + "\n");
}

// A client of level 7: events without the extra value list, three
// descriptor words per argument (the kind comes from the first value), and
// no field request again after a call.  Texts travel as long values (kind
// 381, UTF-8) or short packed ones (kind 378); a text result and a text
// argument passed by reference come back as long values.
TEST(CliSession, ClientCallsOfAnOlderClient)
{
    appl a;
    ASSERT_EQ(a.compile("CALLS", R"(End
Funprog JOIN(S, T)
Value Char S, T
Return S + T
Subprog UP(S)
Variable Char S
S = S + "x"
Return
)"),
              0)
        << slurp(a.root + "/trt.log");
    ASSERT_EQ(a.compile("MENU", "Men \"Main\"\nEnd\n"), 0) << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150007");
    // A level-7 event: empty value, length, code + 1024, reference, data.
    auto event7 = [&](int code, const bytes &data) {
        int len = 8 + int(data.size());
        bytes b{0,
                0,
                uint8_t(len >> 8),
                uint8_t(len),
                uint8_t((code + 1024) >> 8),
                uint8_t(code + 1024),
                1,
                0,
                0,
                0,
                0,
                0};
        b.insert(b.end(), data.begin(), data.end());
        c.put(b);
    };
    auto block = [&](const bytes &b) {
        uint32_t n = uint32_t(b.size());
        c.put({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        c.put(b);
    };
    const bytes hello{K_STR - 256, 4, 0, 0, 0, 6, 'h', 0xC3, 0xA9, 'l', 'l', 'o'};
    const bytes bang{K_WSTR - 256, 1, 0, '!', 0, 0};
    std::vector<call_answer> answers;
    int asks = 0;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0)
            break;
        if (answer_start(c, f))
            continue;
        if (f.cls() == 14 && f.code() == 30 && ++asks == 1) {
            event7(54, counted("w.CALLS:JOIN"));
            block({0, 6, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0});
            bytes vals{0, 2};
            vals.insert(vals.end(), hello.begin(), hello.end());
            vals.insert(vals.end(), bang.begin(), bang.end());
            block(vals);
            answers.push_back(read_answer(c));
            event7(53, counted("w.CALLS:UP"));
            block({0, 3, 0, 1, 0, 1, 0, 0});
            vals = {0, 1};
            vals.insert(vals.end(), hello.begin(), hello.end());
            block(vals);
            answers.push_back(read_answer(c));
            // Blocks that do not hold what they announce, and an argument
            // too large to be made: refused, with the empty records.
            event7(53, counted("w.CALLS:UP"));
            block({0, 3, 0, 1, 0, 2, 0, 0});
            block({0, 1, K_INT - 256, 0, 0, 0, 0, 1});
            answers.push_back(read_answer(c));
            event7(53, counted("w.CALLS:UP"));
            block({0, 3, 0x7F, 0xFF, 0, 1, 0, 0});
            vals = {0, 1, K_STR - 256, 4, 0, 0, 0x0F, 0xF0};
            vals.resize(vals.size() + 0xFF0, 'a');
            block(vals);
            answers.push_back(read_answer(c));
            bytes end = menu_data(0, "q");
            event7(1, bytes(end.begin() + 6, end.end()));
        } else if (f.cls() == 14 && f.code() == 21) {
            break;
        }
    }
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    EXPECT_EQ(asks, 1) << dump(c);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].status.data, ok_status()) << dump(c);
    EXPECT_EQ(answers[0].result, (bytes{K_STR - 256, 4, 0, 0, 0, 7, 'h', 0xC3, 0xA9, 'l', 'l', 'o', '!'}));
    EXPECT_EQ(answers[0].outputs, (bytes{0, 0}));
    EXPECT_EQ(answers[1].status.data, ok_status());
    EXPECT_EQ(answers[1].outputs,
              (bytes{0, 1, 0, 0, 0, 0, K_STR - 256, 4, 0, 0, 0, 7, 'h', 0xC3, 0xA9, 'l', 'l', 'o', 'x'}));
    for (size_t i = 2; i < 4; i++) {
        const bytes &st = answers[i].status.data;
        ASSERT_GT(st.size(), 12u);
        EXPECT_EQ((st[8] << 8) | st[9], E_VALUE) << i;
        EXPECT_EQ(answers[i].result, (bytes{0, 0})) << i;
        EXPECT_EQ(answers[i].outputs, (bytes{0, 0})) << i;
    }
}

// With interruption on, the engine polls the client; a pending
// interruption asks the question box, and the answer 4 stops the process.
TEST(CliSession, InterruptPollAndQuestion)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", "Inter\nFor i = 1 To 2000000000\nNext i\nNap \"not reached\"\nEnd\n"), 0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    int polls = 0;
    script s;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0)
            break;
        if (answer_start(c, f))
            continue;
        if (f.cls() == 17 && f.code() == 5) {
            c.put({uint8_t(++polls >= 2 ? 1 : 0)});
        } else if (f.cls() == 14 && f.code() == 1 && f.sub() == 8) {
            c.event_int(4, 1);
        } else if (f.cls() == 14 && f.code() == 21) {
            s.exit_code = f.data[2];
            break;
        }
    }
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    EXPECT_GE(polls, 2);
    const frame *q = find(c, 14, 1, 8);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->data[3], 12); // question box: kind 4 + 8
    EXPECT_EQ(q->data[4], 2);  // default button 2
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_FALSE(has_frame(c, with_text({14, 26}, "not reached")));
}

// The client going away ends the engine with the hang-up status; start-up
// line 16 turns the session into a batch session answered in the engine
// (and what a unit still holds at the end reaches its file), line 11 sets
// the session kind, line 12 the pending process list.
TEST(CliSession, HangUpAndBatchLine)
{
    appl a;
    ASSERT_EQ(
        a.compile("MENU",
                  "kvlifs = \",\"\nOpeno \"res\", 0\nNap \"x\"\nPmt \"\"\nWrseq \"done\", kvltyp\nEnd\n"),
        0)
        << slurp(a.root + "/trt.log");
    {
        client c(a);
        c.start({"-b", "APPL"});
        c.startup("150066");
        for (frame f; (f = c.next()).handle >= 0 && !(f.cls() == 17 && f.code() == 18);) {
            if (f.cls() == 14 && f.code() == 60)
                c.put({1});
            if (f.cls() == 18 && f.code() == 12) {
                c.blocks();
                c.send_block("");
            }
        }
        // The file dialog waits; the client leaves: the hang-up status.
        EXPECT_EQ(c.finish(), 3) << slurp(a.root + "/err");
        EXPECT_EQ(slurp(a.root + "/APPL/res").find("done"), std::string::npos);
    }
    {
        client c(a);
        c.start({"-b", "APPL"});
        c.startup("150066", {{16, "1"}, {11, "2"}});
        EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
        EXPECT_FALSE(c.pending()) << "a batch session writes no frame";
        // Line 11 chose the session kind.
        EXPECT_NE(slurp(a.root + "/APPL/res").find("done,2"), std::string::npos)
            << slurp(a.root + "/APPL/res");
    }
    {
        // Line 12's pending process list reaches the session's registry
        // record at Checkin.
        ASSERT_EQ(a.compile("MENU", "Checkin\nEnd\n"), 0) << slurp(a.root + "/trt.log");
        client c(a);
        c.start({"-b", "APPL"});
        c.startup("150066", {{16, "1"}, {12, "4321:PENDPROG"}});
        EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
        EXPECT_NE(slurp(a.root + "/.users").find("PENDPROG"), std::string::npos);
    }
    {
        // No start-up lines at all: the start fails.
        client c(a);
        c.start({"-b", "APPL"});
        EXPECT_EQ(c.finish(), 1) << slurp(a.root + "/err");
        EXPECT_NE(slurp(a.root + "/APPL/res").find("done"), std::string::npos) << slurp(a.root + "/err");
    }
}

// A client that closes both its pipes right after the start-up lines: the
// engine's first writes meet no reader.  It ends through the hang-up
// steps, as for a client gone while it waits, not by the broken-pipe
// signal.
TEST(CliSession, ClientGoneAfterTheStartUpLinesIsAHangUp)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", "End\n"), 0) << slurp(a.root + "/trt.log");
    for (const char *level : {"150066", "150001"}) {
        SCOPED_TRACE(level);
        client c(a);
        c.start({"-b", "APPL"});
        c.startup(level);
        close(c.from);
        c.from = -1;
        EXPECT_EQ(c.finish(), 3) << slurp(a.root + "/err");
    }
}

// A batch run (-a) whose standard output has no reader left: the output
// of the run is lost, which is a failure of the run.
TEST(CliSession, BatchRunWhoseOutputIsLostFails)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", "Openo \"*\" Using [TTY]\nWrseq \"result\" Using [TTY]\nEnd\n"), 0)
        << slurp(a.root + "/trt.log");
    auto run = [&](bool reader) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        if (!reader)
            close(out[0]);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            dup2(out[1], 1);
            int e = open((a.root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(e, 2);
            int n = open("/dev/null", O_RDONLY);
            dup2(n, 0);
            if (chdir(a.root.c_str()) != 0)
                _exit(99);
            setenv("KVLDIR", a.root.c_str(), 1);
            std::string bin = build_dir() + "/korval/korval";
            execl(bin.c_str(), bin.c_str(), "-a", "-b", "APPL", static_cast<char *>(nullptr));
            _exit(98);
        }
        close(out[1]);
        int st = 0;
        waitpid(pid, &st, 0);
        std::string got;
        if (reader) {
            char buf[256];
            for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;)
                got.append(buf, size_t(k));
            close(out[0]);
        }
        return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st), got);
    };
    auto kept = run(true);
    EXPECT_EQ(kept.first, 0) << slurp(a.root + "/err");
    EXPECT_EQ(kept.second, "result\n");
    auto lost = run(false);
    EXPECT_EQ(lost.first, 1) << slurp(a.root + "/err");
    EXPECT_NE(slurp(a.root + "/err").find("output"), std::string::npos) << slurp(a.root + "/err");
}

// The compiler and the engine name one line of a source by one number, a
// header line "#<KvlT..." being line 0 and a source without it starting
// at line 1: the compiler's report of a syntax error and the engine's
// errl and error position of a run-time error on the same line agree, in
// both loader modes.
TEST(CliSession, CompilerAndEngineNameTheSameLine)
{
    appl a;
    struct {
        const char *id, *head;
        int line;
    } cases[] = {{"header", "#<KvlTL>@(#)%I% test\n", 3}, {"no header", "", 3}};
    for (auto &c : cases) {
        for (const char *noar : {"", "KVLNOAR=1 "}) {
            SCOPED_TRACE(std::string(c.id) + " " + noar);
            std::string cmd = std::string("cd ") + a.root + " && KVLDIR=" + a.root + " " + noar +
                              build_dir() + "/devtools/trtbuild/trtbuild APPL MENU > trt.log 2>&1";
            std::string line = std::to_string(c.line);
            // A syntax error on that line.
            std::ofstream(a.root + "/APPL/TRT/MENU.src")
                << c.head << "Openo \"*\" Using [TTY]\nx = 1\ny = = 2\nEnd\n";
            EXPECT_NE(std::system(cmd.c_str()), 0);
            std::string report = slurp(a.root + "/trt.log");
            EXPECT_NE(report.find("Ligne " + line + ","), std::string::npos) << report;
            // A run-time error on that line: handled (errl), then not.
            std::ofstream(a.root + "/APPL/TRT/MENU.src")
                << c.head << "Openo \"*\" Using [TTY]\nOnerrgo E\ny = 1 / 0\nOnerrgo\ny = 1 / 0\nEnd\n"
                << "E\nWrseq \"errl\", errl Using [TTY]\nResume\n";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/trt.log");
            std::string run = std::string("cd ") + a.root + " && KVLDIR=" + a.root + " " + noar +
                              build_dir() + "/korval/korval -a -b APPL > out 2> err < /dev/null";
            std::system(run.c_str());
            EXPECT_EQ(slurp(a.root + "/out"), "errl" + line + "\n");
            std::string other = std::to_string(c.line + 2);
            EXPECT_NE(slurp(a.root + "/err").find("MENU(" + other + ") : y = 1 / 0"), std::string::npos)
                << slurp(a.root + "/err");
        }
    }
}

// Started over a pipe (-p): the engine has the launcher start the client
// program, gives it eight lines of settings, reads the start-up lines from
// it and runs the session on that channel.  The test plays the launcher
// and its program behind a stand-in that relays the launcher's pipes.
TEST(CliSession, StartedOverAPipe)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", "Nap \"piped\"\nEnd\n"), 0) << slurp(a.root + "/trt.log");
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t n = sizeof sa;
    getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &n);
    listen(ls, 1);
    client c(a);
    std::string path =
        build_dir() + "/engine/ui/launch_stub:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    c.start({"-p", "-b", "-l", "FRA", "-o", "jo", "APPL"},
            {{"PATH", path}, {"KVLT_PORT", std::to_string(ntohs(sa.sin_port))}});
    pollfd pf{ls, POLLIN, 0};
    ASSERT_GT(poll(&pf, 1, 10000), 0) << slurp(a.root + "/err");
    int fd = accept(ls, nullptr, nullptr);
    close(ls);
    ASSERT_GE(fd, 0);
    // The launcher's side of the opening: program kind 1, no login.
    int service = -1, mode = -1;
    ASSERT_EQ(r_serv(fd, &service, &mode), 0);
    EXPECT_EQ(service, 1);
    ASSERT_EQ(w_proc(fd, 4242, 0), 0);
    close(c.to);
    close(c.from);
    c.to = fd;
    c.from = dup(fd);
    // The eight lines of settings.
    std::string lines;
    for (int k = 0; k < 8;) {
        char ch;
        if (!c.readn(&ch, 1))
            break;
        lines += ch;
        k += ch == '\n';
    }
    EXPECT_EQ(lines, "FRA\njo\n\n\n\nAPPL\n\n\n");
    c.startup("150066");
    std::vector<std::string> naps;
    int exit_code = -1;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0)
            break;
        if (answer_start(c, f))
            continue;
        if (f.cls() == 14 && f.code() == 26) {
            naps.emplace_back(f.data.begin() + 6, f.data.end());
        } else if (f.cls() == 14 && f.code() == 21) {
            exit_code = f.data[2];
            break;
        }
    }
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(naps, std::vector<std::string>{"piped"}) << dump(c) << slurp(a.root + "/err");
    ASSERT_FALSE(c.got.empty());
    EXPECT_EQ(c.got[0].data, (bytes{14, 1, 1}));
}

} // namespace

namespace {

// A print server of our own on 127.0.0.1: takes the channel handshake,
// answers the identification exchange and one Getui exchange, and records
// the blocks it received.
struct print_server {
    int lsock = -1, port = 0;
    std::thread th;
    std::string ident, lines;
    std::vector<size_t> sizes;
    int service = -1, end_status = -1;
    std::vector<bytes> frames;

    print_server()
    {
        lsock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lsock, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(lsock, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        listen(lsock, 1);
        th = std::thread([this] { serve(); });
    }
    ~print_server()
    {
        shutdown(lsock, SHUT_RDWR);
        wait();
        close(lsock);
    }
    void wait()
    {
        if (th.joinable())
            th.join();
    }
    static bool rd(int fd, void *buf, size_t n)
    {
        auto *p = static_cast<uint8_t *>(buf);
        while (n > 0) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 10000) <= 0)
                return false;
            ssize_t k = ::read(fd, p, n);
            if (k <= 0)
                return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }
    static bool frame_of(int fd, bytes &data)
    {
        uint8_t h[3];
        if (!rd(fd, h, 3))
            return false;
        data.resize(size_t(h[1] << 8 | h[2]));
        return rd(fd, data.data(), data.size());
    }
    std::string blocks(int fd, bool keep_sizes)
    {
        std::string all;
        for (;;) {
            uint8_t h[5];
            if (!rd(fd, h, 5) || h[0] != 0)
                return all;
            size_t n = size_t(h[1]) << 24 | size_t(h[2]) << 16 | size_t(h[3]) << 8 | h[4];
            if (n == 0)
                return all;
            std::string s(n, '\0');
            rd(fd, s.data(), n);
            if (keep_sizes)
                sizes.push_back(n);
            all += s;
        }
    }
    static void block(int fd, const std::string &s)
    {
        uint32_t n = uint32_t(s.size());
        bytes b{0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        b.insert(b.end(), s.begin(), s.end());
        if (::write(fd, b.data(), b.size()) < 0)
            return;
    }
    void serve()
    {
        int fd = accept(lsock, nullptr, nullptr);
        if (fd < 0)
            return;
        int mode = 0;
        uint8_t users[USRBUF_SIZE];
        if (r_serv(fd, &service, &mode) < 0 || r_busers(fd, users) < 0 || w_proc(fd, 4242, 0) < 0) {
            close(fd);
            return;
        }
        bytes f;
        while (frame_of(fd, f)) {
            frames.push_back(f);
            if (f.size() >= 2 && f[0] == 18 && f[1] == 12) {
                ident = blocks(fd, false);
                block(fd, "Ok=\x01"
                          "1\n");
                block(fd, "");
            } else if (f.size() >= 2 && f[0] == 18 && f[1] == 11) {
                lines = blocks(fd, true);
                block(fd, "p1\np2\n");
                block(fd, "");
            } else if (f.size() >= 3 && f[0] == 18 && f[1] == 2) {
                end_status = f[2];
                break;
            }
        }
        close(fd);
    }
};

TEST(CliPrint, PrintServerExchangeInStreamMode)
{
    print_server ps;
    appl a;
    std::string args;
    for (int i = 0; i < 100; i++)
        args += std::string(i ? ", " : "") + "\"" + std::string(20, char('a' + i % 26)) + "\"";
    std::string src =
        "kvlifs = \",\"\nChar g(20)(3)\nOpeno \"res\", 0\nGetui g = \"127.0.0.1:" + std::to_string(ps.port) +
        "@\" With " + args + "\nWrseq \"getui\", stat1, g(0), g(1), g(2)\nOpeno \"\"\nEnd\n";
    ASSERT_EQ(a.compile("MENU", src), 0) << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-a", "-b", "APPL"});
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    ps.wait();
    // The channel of program kind 5, the identification in the print
    // server's order, then the instruction.
    EXPECT_EQ(ps.service, 5);
    EXPECT_EQ(ps.ident, "UIAction=\x01SetTechnoVers\nId=\x01"
                        "7\nProtocol=\x01"
                        "150000\nVersion=\x01KVL0001\n");
    ASSERT_GE(ps.frames.size(), 3u);
    EXPECT_EQ(ps.frames[0], (bytes{18, 12}));
    EXPECT_EQ(ps.frames[1], (bytes{18, 11}));
    EXPECT_EQ(ps.frames.back(), (bytes{18, 2, 0}));
    EXPECT_EQ(ps.end_status, 0);
    // 100 lines of 20 characters: 48 lines a block while they fit.
    EXPECT_EQ(ps.sizes, (std::vector<size_t>{1008, 1008, 84}));
    EXPECT_EQ(ps.lines.substr(0, 21), std::string(20, 'a') + "\n");
    std::string res = slurp(a.root + "/APPL/res");
    EXPECT_NE(res.find("getui,2,p1,p2,"), std::string::npos) << res;
}

// A line longer than a block crosses in several blocks of at most 1024
// bytes and arrives whole, between the lines around it.
TEST(CliPrint, LongLineCrossesInBlocks)
{
    print_server ps;
    ASSERT_EQ(inicom("", nullptr), 0) << errlast();
    std::string dest = "127.0.0.1:" + std::to_string(ps.port);
    ASSERT_EQ(lp_open(dest.c_str(), I_GETUI), 0) << errlast();
    std::string longline;
    for (int i = 0; i < 3000; i++)
        longline += char('a' + i % 26);
    std::string exact(1024, 'x');
    EXPECT_EQ(lp_write("before"), 0);
    EXPECT_EQ(lp_write(longline.c_str()), 0);
    EXPECT_EQ(lp_write(exact.c_str()), 0);
    EXPECT_EQ(lp_write("after"), 0);
    EXPECT_EQ(lp_flush(), 0);
    char line[1025];
    EXPECT_EQ(lp_rdline(line, sizeof line), 3);
    EXPECT_STREQ(line, "p1\n");
    EXPECT_EQ(lp_close(0), 0);
    ps.wait();
    EXPECT_EQ(ps.lines, "before\n" + longline + "\n" + exact + "\nafter\n");
    ASSERT_FALSE(ps.sizes.empty());
    for (size_t n : ps.sizes)
        EXPECT_LE(n, 1024u);
    // "before"; the long line as two full blocks and its rest with the
    // newline; the 1024-byte line as one full block, its newline going
    // with "after".
    EXPECT_EQ(ps.sizes, (std::vector<size_t>{7, 1024, 1024, 953, 1024, 7}));
    EXPECT_EQ(ps.end_status, 0);
}

} // namespace
