// Window, box and screen instructions between a real korval process and
// the scripted client of cliclient.h, at protocol levels 66 and 1.
#include <gtest/gtest.h>

#include "cliclient.h"

namespace {

using namespace clitest;

std::string dump(const bytes &b)
{
    std::string s;
    char x[8];
    for (uint8_t v : b) {
        std::snprintf(x, sizeof x, "%d ", v);
        s += x;
    }
    return s;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The six-byte references of windows 1 and 2 (level 2 and above).
const bytes W1{1, 0, 0, 0, 0, 0};
const bytes W2{2, 0, 0, 0, 0, 0};

// An event for a client below level 2: the packed value, a length byte
// and the code + 1024.
void old_event(client &c, int value, int code)
{
    val_rec v{};
    cst_setint(&v, value);
    uint8_t buf[64];
    int n = pk_val(buf, sizeof buf, &v, 0);
    bytes b(buf, buf + n);
    b.push_back(2);
    b.push_back(uint8_t((code + 1024) >> 8));
    b.push_back(uint8_t(code + 1024));
    c.put(b);
}

// Runs the session: window states get status 1, attachments the code
// 'A', message boxes the next of `buttons`, the long block after 14/1/87
// is read into `longs`.  Stops at the end of the session.
struct run {
    std::vector<int> buttons;
    std::vector<bytes> longs;
    int level = 66;
};

void serve(client &c, run &s)
{
    size_t b = 0;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0 || (f.cls() == 14 && (f.code() == 21 || f.code() == 25)))
            return;
        if (answer_start(c, f))
            continue;
        if (f.cls() == 14 && f.code() == 2) {
            c.put({'A'}); // an attachment's code
        } else if (f.cls() == 14 && f.code() == 1 && f.sub() == 8) {
            int button = b < s.buttons.size() ? s.buttons[b++] : 1;
            if (s.level >= 2)
                c.event_int(button, 1);
            else
                old_event(c, button, 1);
        } else if (f.cls() == 14 && f.code() == 1 && f.sub() == 87) {
            uint8_t h[4];
            c.readn(h, 4);
            bytes text(size_t((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]));
            c.readn(text.data(), text.size());
            s.longs.push_back(text);
        }
    }
}

std::vector<frame> frames(const client &c, int cls, int code, int sub = -1)
{
    std::vector<frame> out;
    for (const frame &f : c.got)
        if (f.cls() == cls && f.code() == code && (sub < 0 || f.sub() == sub))
            out.push_back(f);
    return out;
}

bytes nap(const std::string &text) { return with_text({14, 26}, text); }

} // namespace

// Window states, message-box answers and the texts of a level-66 client.
TEST(BoxIns, RequestsAtLevel66)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", R"(Integer r, codes(2)
Formula "f" As [FRM]
Boxact [FRM] Folder 3
Boxact [FRM]
Boxclr [FRM]
r = 1
Qstbox "q1" Image "Title" Using r
Nap = "r=" + num$(r)
Qstbox "q", 2 With 9 Using r
Nap = "r=" + num$(r)
Qstbox "q3" Using r
Nap = "r=" + num$(r)
Wrnbox "no result"
Hlpbox "help"
Titled [] "T"
Titled [FRM] "U"
codes(0) = 8
codes(1) = 9
Enable 5, codes
Disable 6
Inftxt "t" At 258
Infimg 1 Image "i" Coded 2
Infimg 0 Image "j" Coded 3
Field [FRM] 7, "a", "b", "c", "d"
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    run s;
    s.buttons = {1, 4, 2};
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");

    // Formula entered the window FRM (number 2).  The window states after
    // the session's own activation: '=' with 3 sends 6, '=' alone 4, '<'
    // 3; each on a frame naming the window.
    auto states = frames(c, 14, 60);
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[1].data, cat({{14, 60}, W2, {6}}));
    EXPECT_EQ(states[1].handle, 2);
    EXPECT_EQ(states[2].data, cat({{14, 60}, W2, {4}}));
    EXPECT_EQ(states[3].data, cat({{14, 60}, W2, {3}}));

    // Question boxes: kind 4 + 8, the default button from the variable,
    // the joined texts, the title, the option byte; answers 1, 4, 2 are
    // stored 2, 1, 2.
    auto boxes = frames(c, 14, 1, 8);
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].data, cat({{14, 1, 8, 12, 1}, counted("q1"), counted("Title"), {0}}));
    EXPECT_EQ(boxes[1].data, cat({{14, 1, 8, 12, 2}, counted("q2"), counted(""), {9}}));
    EXPECT_EQ(boxes[2].data[4], 1);
    EXPECT_EQ(boxes[3].data, cat({{14, 1, 8, 11, 1}, counted("no result"), counted(""), {0}}));
    auto naps = frames(c, 14, 26);
    ASSERT_EQ(naps.size(), 3u);
    EXPECT_EQ(naps[0].data, nap("r=2"));
    EXPECT_EQ(naps[1].data, nap("r=1"));
    EXPECT_EQ(naps[2].data, nap("r=2"));

    auto help = frames(c, 14, 1, 3);
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].data, with_text({14, 1, 3}, "help"));
    auto title = frames(c, 14, 51);
    ASSERT_EQ(title.size(), 3u); // the session's title first
    EXPECT_EQ(title[1].data, with_text(cat({{14, 51}, W1}), "T"));
    EXPECT_EQ(title[1].handle, 1);
    EXPECT_EQ(title[2].data, with_text(cat({{14, 51}, W2}), "U"));
    EXPECT_EQ(title[2].handle, 2);
    // Action codes + 1024, a whole array element by element.
    auto acts = frames(c, 14, 64);
    ASSERT_EQ(acts.size(), 4u);
    EXPECT_EQ(acts[0].data, (bytes{14, 64, 0, 0, 4, 5, 1}));
    EXPECT_EQ(acts[1].data, (bytes{14, 64, 0, 0, 4, 8, 1}));
    EXPECT_EQ(acts[2].data, (bytes{14, 64, 0, 0, 4, 9, 1}));
    EXPECT_EQ(acts[3].data, (bytes{14, 64, 0, 0, 4, 6, 0}));

    // Information for the current window (1 again: FRM left the window
    // order when it was cleared): the low byte of the number, 0, the text,
    // an empty text and 0; an image: 0 (first number set), the number, the image and the
    // second number + 1024; with a first number 0 the second's low byte.
    auto info = frames(c, 14, 1, 71);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0].data, cat({{14, 1, 71}, W1, {2, 0, 0}, counted("t"), counted(""), {0, 0}})) << dump(info[0].data);
    EXPECT_EQ(info[1].data, cat({{14, 1, 71}, W1, {0, 0, 1}, counted(""), counted("i"), {4, 2}}));
    EXPECT_EQ(info[2].data, cat({{14, 1, 71}, W1, {3, 0, 0}, counted(""), counted("j"), {0, 0}}));

    auto formula = frames(c, 14, 1, 87);
    ASSERT_EQ(formula.size(), 1u);
    EXPECT_EQ(formula[0].data, cat({{14, 1, 87}, W2, counted("&FORMULA"), counted("f"), counted("")}));
    EXPECT_EQ(formula[0].handle, 2);
    ASSERT_EQ(s.longs.size(), 1u);
    EXPECT_EQ(s.longs[0], (bytes{'f'}));

    auto field = frames(c, 14, 1, 40);
    ASSERT_EQ(field.size(), 1u);
    EXPECT_EQ(field[0].handle, 2);
    EXPECT_EQ(field[0].data, cat({{14, 1, 40}, W2, counted("a"), counted("b"), counted("c"), {0, 7}, counted("d"),
                                  counted("")}));
}

// A level-1 client: references as counted texts, the state change with the
// current window, old-client titles and formula, no option byte in boxes,
// no reference in information texts and field descriptions.
TEST(BoxIns, RequestsAtLevel1)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", R"(Integer r, codes(2)
Formula "f" As [FRM]
Boxact [FRM] Folder 3
Titled [] "T"
Inftxt "t" At 1
Field [FRM] "a"
Qstbox "q" Using r
Nap = num$(r)
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150002");
    run s;
    s.level = 1;
    s.buttons = {4};
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    bytes ref = counted("\x01"), ref2 = counted("\x02");
    // The state change carries the current window (1) after the state.
    auto states = frames(c, 14, 60);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].data, cat({{14, 60}, ref2, {6, 1}}));
    auto title = frames(c, 14, 50);
    ASSERT_EQ(title.size(), 2u);
    EXPECT_EQ(title[1].data, cat({{14, 50}, ref, counted("T")}));
    auto formula = frames(c, 14, 1, 39);
    ASSERT_EQ(formula.size(), 1u);
    EXPECT_EQ(formula[0].data, with_text({14, 1, 39}, "f"));
    EXPECT_EQ(formula[0].handle, 2);
    EXPECT_TRUE(frames(c, 14, 1, 87).empty());
    auto info = frames(c, 14, 1, 71);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].data, cat({{14, 1, 71, 1, 0, 0}, counted("t"), counted(""), {0, 0}}));
    auto field = frames(c, 14, 1, 40);
    ASSERT_EQ(field.size(), 1u);
    EXPECT_EQ(field[0].data,
              cat({{14, 1, 40}, counted("a"), counted(""), counted(""), {0, 0}, counted(""), counted("")}));
    auto boxes = frames(c, 14, 1, 8);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].data, cat({{14, 1, 8, 12, 0}, counted("q"), counted("")}));
    auto naps = frames(c, 14, 26);
    ASSERT_EQ(naps.size(), 1u);
    EXPECT_EQ(naps[0].data, nap("1"));
}

// In recording mode an Errbox and a Boxact reach no client: each appends a
// record (ITDPIL(0) counts them, ITDACT holds the opcodes); after Setmode
// without names the box is shown again.
TEST(BoxIns, RecordingModeTalksToNoClient)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", R"(Integer ITDPIL(3), CODES(3)
Formula "f" As [FRM]
Setmode ITDPIL, CODES
Errbox "recorded"
Boxact [FRM] Folder 3
Setmode
Nap = num$(ITDPIL(0)) + "," + num$(CODES(0)) + "," + num$(CODES(1))
Errbox "shown"
End
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    run s;
    serve(c, s);
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    EXPECT_EQ(frames(c, 14, 60).size(), 1u); // the session's own activation
    auto boxes = frames(c, 14, 1, 8);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].data, cat({{14, 1, 8, 10, 1}, counted("shown"), counted(""), {0}}));
    auto naps = frames(c, 14, 26);
    ASSERT_EQ(naps.size(), 1u);
    EXPECT_EQ(naps[0].data, nap("2,137,144"));
}

// Calliu reaches the client from level 65 on; at 64 it does nothing.
TEST(BoxIns, CalliuFromLevel65)
{
    for (const char *level : {"150064", "150065"}) {
        SCOPED_TRACE(level);
        appl a;
        ASSERT_EQ(a.compile("MENU", "Calliu \"x.CLI:NONE\" With\nNap \"after\"\nEnd\n"), 0)
            << slurp(a.root + "/trt.log");
        client c(a);
        c.start({"-b", "APPL"});
        c.startup(level);
        int calls = 0;
        for (;;) {
            frame f = c.next();
            if (f.handle < 0 || (f.cls() == 14 && f.code() == 21))
                break;
            if (answer_start(c, f))
                continue;
            if (f.cls() == 17 && f.code() == 11) {
                calls++;
                // The two argument blocks, then the call status and the
                // empty result and output blocks.
                for (int k = 0; k < 2; k++) {
                    uint8_t h[4];
                    c.readn(h, 4);
                    bytes b(size_t((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]));
                    c.readn(b.data(), b.size());
                }
                bytes st = with_text({1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "");
                st.push_back(0);
                st = with_text(st, "");
                c.event(nullptr, 53, st);
                c.put({0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0});
            }
        }
        EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
        EXPECT_EQ(calls, std::string(level) == "150065" ? 1 : 0);
        EXPECT_EQ(frames(c, 14, 26).size(), 1u);
    }
}

// Field states, styles, texts and formats over a mask compiled by
// mskbuild and loaded by Mask (no window: the references carry empty key
// bytes).  Grizo sends one attribute 0 per element of A, Diszo 2 for B,
// nothing for P (its format holds 'P'); Chgfmt sends only a changed
// format.  At level 1 the attribute and format requests carry the mode
// byte 1 and the reference as a counted text.  Chgtfd titles the screen.
TEST(BoxIns, FieldStatesAndTexts)
{
    for (const char *level : {"150066", "150002"}) {
        SCOPED_TRACE(level);
        bool old = std::string(level) == "150002";
        appl a;
        mkdir((a.root + "/APPL/ECR").c_str(), 0755);
        std::ofstream(a.root + "/APPL/ECR/ZST.srm")
            << std::ifstream(KVL_SOURCE_DIR "/tests/golden/zone_states.d/ECR/ZST.srm").rdbuf();
        std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                          "/devtools/mskbuild/mskbuild APPL ZST > msk.log 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
        ASSERT_EQ(a.compile("MENU", R"SRC(Mask "ZST"
Grizo [ZST] A
Diszo [ZST] B
Grizo [ZST] P
Chgstl [ZST] With "s"
Chgstl [ZST] B With "b"
Chgtzn [ZST]B With "t"
Chgtfd [ZST] "F"
Chgfmt [ZST]A(1) With "X(5)"
Chgfmt [ZST]A(1) With "X(5)"
End
)SRC"),
                  0)
            << slurp(a.root + "/trt.log");
        client c(a);
        c.start({"-b", "APPL"});
        c.startup(level);
        run s;
        s.level = old ? 1 : 66;
        serve(c, s);
        EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
        bytes ref = old ? counted("") : bytes{0, 0, 0, 0, 0, 0};
        bytes mode = old ? bytes{1} : bytes{};
        auto attrs = frames(c, 14, 31);
        ASSERT_EQ(attrs.size(), 4u);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(attrs[i].data, cat({{14, 31}, mode, ref, {0}})) << i;
        EXPECT_EQ(attrs[3].data, cat({{14, 31}, mode, ref, {2}}));
        // The mask's style on its screen; a whole field's with the index -1.
        auto styles = frames(c, 14, 52);
        ASSERT_EQ(styles.size(), 2u);
        EXPECT_EQ(styles[0].data, cat({{14, 52}, ref, counted("s")}));
        bytes whole = old ? cat({counted(""), {0xFF, 0xFF, 0, 0}}) : bytes{0, 0, 0, 0, 0xFF, 0xFF};
        EXPECT_EQ(styles[1].data, cat({{14, 52}, whole, counted("b")}));
        // The field's text; the screen's title as an object text, below
        // level 2 as a block title (the screen's and the object's names).
        auto texts = frames(c, 14, 51);
        ASSERT_EQ(texts.size(), old ? 1u : 3u); // the session's title first from level 2
        EXPECT_EQ(texts[old ? 0 : 1].data, cat({{14, 51}, ref, counted("t")}));
        if (old) {
            auto blk = frames(c, 14, 4);
            ASSERT_EQ(blk.size(), 1u);
            EXPECT_EQ(blk[0].data, cat({{14, 4}, counted(""), counted("F")}));
        } else {
            EXPECT_EQ(texts[2].data, cat({{14, 51}, ref, counted("F")}));
        }
        auto fmts = frames(c, 14, 67);
        ASSERT_EQ(fmts.size(), 1u);
        EXPECT_EQ(fmts[0].data, cat({{14, 67}, mode, ref, counted("X(5)")}));
    }
}

// The titles of a dialog box's masks: a field whose pair line holds a
// text gets it as an element text (14/72) with its reference, after the
// mask's description, for a client of level 1 only.
TEST(BoxIns, DialogBoxMaskTitles)
{
    for (const char *level : {"150066", "150002"}) {
        SCOPED_TRACE(level);
        bool old = std::string(level) == "150002";
        appl a;
        mkdir((a.root + "/APPL/ECR").c_str(), 0755);
        std::ofstream(a.root + "/APPL/ECR/TTL.srm") << "#<KvlVL>@(#)1.0.0.0 Titles\n#  TTL\n1,1\t20,60\n"
                                                       "{\nA\t306\t10\t1\n2,1\t\"X(10)\"\t1\n\"Name\"\t0\n\n}\n"
                                                       "{\nB\t306\t10\t1\n3,1\t\"X(10)\"\t2\n0\t0\n\n}\n";
        std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                          "/devtools/mskbuild/mskbuild APPL TTL > msk.log 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
        ASSERT_EQ(a.compile("MENU", R"(Dlgbox Mask "TTL" As [DLG]
End
)"),
                  0)
            << slurp(a.root + "/trt.log");
        client c(a);
        c.start({"-b", "APPL"});
        c.startup(level);
        run s;
        s.level = old ? 1 : 66;
        serve(c, s);
        EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
        std::vector<frame> texts;
        for (int code = 72; code <= 75; code++)
            for (const frame &f : frames(c, 14, code))
                texts.push_back(f);
        if (!old) {
            EXPECT_TRUE(texts.empty());
            continue;
        }
        ASSERT_EQ(texts.size(), 1u);
        // The reference: window 2's screen name (the window and the code
        // the client gave the screen), then the field's client name (the
        // screen's empty name and the field's code); the title.
        EXPECT_EQ(texts[0].data, cat({{14, 72}, counted("\x02" "AA"), counted("Name")}));
    }
}

// Dialog boxes: the window of a Dlgbox (number 2, the entry after the
// session's window) gets its title and the state '<' (byte 3); a Dbgbox
// the state alone; below level 2 each window is first announced with the
// box kind's low byte (4) as sub-code, its position (the box's, else the
// screen's: 1, 1), the screen's size (20, 60) and the byte 2, and
// the state change carries the current window (still 1), and the button
// codes follow as list values.  Close Dlgbox sends the close request.
TEST(BoxIns, DialogBoxes)
{
    for (const char *level : {"150066", "150002"}) {
        SCOPED_TRACE(level);
        bool old = std::string(level) == "150002";
        appl a;
        mkdir((a.root + "/APPL/ECR").c_str(), 0755);
        for (const char *m : {"ZST", "PG2"}) {
            std::ofstream(a.root + "/APPL/ECR/" + m + ".srm")
                << std::ifstream(std::string(KVL_SOURCE_DIR "/tests/golden/dlg_boxes.d/ECR/") + m + ".srm").rdbuf();
            std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                              "/devtools/mskbuild/mskbuild APPL " + m + " > msk.log 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
        }
        ASSERT_EQ(a.compile("MENU", R"(Dlgbox Mask "ZST" Button "Ok" Image "T" At (2, 3) As [DLG]
Dbgbox Mask "PG2" As [DBG]
Close Dlgbox [DLG]
End
)"),
                  0)
            << slurp(a.root + "/trt.log");
        client c(a);
        c.start({"-b", "APPL"});
        c.startup(level);
        run s;
        s.level = old ? 1 : 66;
        serve(c, s);
        EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
        bytes w2 = old ? counted("\x02") : W2;
        bytes w3 = old ? counted("\x03") : bytes{3, 0, 0, 0, 0, 0};
        bytes cur = old ? bytes{1} : bytes{};
        auto states = frames(c, 14, 60);
        ASSERT_EQ(states.size(), 3u);
        EXPECT_EQ(states[1].data, cat({{14, 60}, w2, {3}, cur}));
        EXPECT_EQ(states[1].handle, 2);
        EXPECT_EQ(states[2].data, cat({{14, 60}, w3, {3}, cur}));
        auto closes = frames(c, 14, 20);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].data, cat({{14, 20}, w2}));
        if (old) {
            auto ann = frames(c, 14, 1, 4);
            ASSERT_EQ(ann.size(), 2u);
            EXPECT_EQ(ann[0].data, (bytes{14, 1, 4, 0, 2, 0, 3, 0, 20, 0, 60, 2, 0, 0}));
            EXPECT_EQ(ann[0].handle, 2);
            EXPECT_EQ(ann[1].data, (bytes{14, 1, 4, 0, 1, 0, 1, 0, 20, 0, 60, 2, 0, 0}));
            EXPECT_EQ(ann[1].handle, 3);
            auto titles = frames(c, 14, 50);
            ASSERT_EQ(titles.size(), 2u); // the session's title first
            EXPECT_EQ(titles[1].data, cat({{14, 50}, w2, counted("T")}));
            // The button's code (0) as a list value of the window.
            auto vals = frames(c, 14, 3);
            ASSERT_EQ(vals.size(), 1u);
            EXPECT_EQ(vals[0].data, cat({{14, 3}, w2, {1, 4, 0}}));
        } else {
            EXPECT_TRUE(frames(c, 14, 1, 4).empty());
            EXPECT_TRUE(frames(c, 14, 3).empty());
            auto titles = frames(c, 14, 51);
            ASSERT_EQ(titles.size(), 2u);
            EXPECT_EQ(titles[1].data, cat({{14, 51}, w2, counted("T")}));
            EXPECT_EQ(titles[1].handle, 2);
        }
    }
}

// Box titles over a dialog box's mask (the screen, box 1 and box 2 inside
// it) and a mask loaded by Mask alone.  Below level 2 the client knows
// only the boxes of the described mask: each title goes as a block title
// (14/4) named by the screen's name (window 2, code 'A') and the box's
// (its parent's name and the code 'A'); box 3 and the other mask's boxes
// send nothing.  From level 2 every box of the chain is the client's and
// has no name of its own: 14/51 with the screen's key bytes (window 2,
// '#'; no key bytes for the mask in no window) and the fourth cleared.
TEST(BoxIns, BoxTitles)
{
    for (const char *level : {"150066", "150002"}) {
        SCOPED_TRACE(level);
        bool old = std::string(level) == "150002";
        appl a;
        mkdir((a.root + "/APPL/ECR").c_str(), 0755);
        std::string src = slurp(KVL_SOURCE_DIR "/tests/golden/box_titles.d/ECR/BXT.srm");
        std::ofstream(a.root + "/APPL/ECR/BXT.srm") << src;
        std::ofstream(a.root + "/APPL/ECR/BXU.srm") << std::string(src).replace(src.find("BXT"), 3, "BXU");
        for (const char *m : {"BXT", "BXU"}) {
            std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                              "/devtools/mskbuild/mskbuild APPL " + m + " > msk.log 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
        }
        ASSERT_EQ(a.compile("MENU", R"(Mask "BXU"
Dlgbox Mask "BXT" As [DLG]
Chgtbk [BXT] 1 With "B1"
Chgtbk [BXT] 2 With "B2"
Chgtbk [BXT] 3 With "none"
Chgtbk [BXT] 0 With "S"
Chgtfd [BXT] "F"
Chgtbk [BXU] 1 With "U"
End
)"),
                  0)
            << slurp(a.root + "/trt.log");
        client c(a);
        c.start({"-b", "APPL"});
        c.startup(level);
        run s;
        s.level = old ? 1 : 66;
        serve(c, s);
        EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
        if (old) {
            auto blk = frames(c, 14, 4);
            ASSERT_EQ(blk.size(), 4u);
            EXPECT_EQ(blk[0].data, cat({{14, 4}, counted("\x02" "AA"), counted("B1")}));
            EXPECT_EQ(blk[1].data, cat({{14, 4}, counted("\x02" "AAA"), counted("B2")}));
            EXPECT_EQ(blk[2].data, cat({{14, 4}, counted("\x02" "A"), counted("S")}));
            EXPECT_EQ(blk[3].data, cat({{14, 4}, counted("\x02" "A"), counted("F")}));
            continue;
        }
        EXPECT_TRUE(frames(c, 14, 4).empty());
        auto texts = frames(c, 14, 51);
        ASSERT_EQ(texts.size(), 6u); // the session's title first
        const bytes screen{2, '#', 0, 0, 0, 0};
        const char *want[] = {"B1", "B2", "S", "F"};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(texts[1 + i].data, cat({{14, 51}, screen, counted(want[i])})) << dump(texts[1 + i].data);
            EXPECT_EQ(texts[1 + i].handle, 2);
        }
        EXPECT_EQ(texts[5].data, cat({{14, 51}, {0, 0, 0, 0, 0, 0}, counted("U")}));
    }
}

// A dialog box in list form (window 2): from level 2 its list box's
// reference is the window, 33, 0, 1, and 14/1/87 carries the three texts
// with the value's text as the long block; a client below level 2 gets
// no 14/1/87.  A Mesbox in list form adds no list box.
TEST(BoxIns, DialogBoxInListForm)
{
    for (const char *level : {"150066", "150002"}) {
        SCOPED_TRACE(level);
        bool old = std::string(level) == "150002";
        appl a;
        mkdir((a.root + "/APPL/ECR").c_str(), 0755);
        std::ofstream(a.root + "/APPL/ECR/ZST.srm") << slurp(KVL_SOURCE_DIR "/tests/golden/dlg_boxes.d/ECR/ZST.srm");
        std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                          "/devtools/mskbuild/mskbuild APPL ZST > msk.log 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
        ASSERT_EQ(a.compile("MENU", R"(Dlgbox "Files" From "dir" At "*.txt" Mask "ZST" Coded 42 As [LST]
Close Dlgbox
Mesbox "M" From "d" At "a" Mask "ZST" As [MES]
End
)"),
                  0)
            << slurp(a.root + "/trt.log");
        client c(a);
        c.start({"-b", "APPL"});
        c.startup(level);
        run s;
        s.level = old ? 1 : 66;
        serve(c, s);
        EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
        auto texts = frames(c, 14, 1, 87);
        if (old) {
            EXPECT_TRUE(texts.empty());
            continue;
        }
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].data, cat({{14, 1, 87, 2, 33, 0, 1, 0, 0}, counted("Files"), counted("dir"), counted("*.txt")}));
        EXPECT_EQ(texts[0].handle, 2);
        ASSERT_EQ(s.longs.size(), 1u);
        EXPECT_EQ(s.longs[0], (bytes{'4', '2'}));
    }
}
