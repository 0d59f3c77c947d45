// Calls that leave the engine: into its client (Calliu and funciu at level
// 66, driven by the scripted client of cliclient.h), into a remote engine
// opened with Opkvld (two real korval processes joined by the launcher
// stand-in in direct mode), and processes loaded from an archive on
// another host through the remote file service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <fstream>

#include "cliclient.h"
#include "runtime/err.h"

namespace {

using namespace clitest;

bytes read_block(client &c)
{
    uint8_t h[4];
    if (!c.readn(h, 4))
        return {};
    bytes b((size_t(h[0]) << 24) | (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3]);
    c.readn(b.data(), b.size());
    return b;
}

void put_block(client &c, const bytes &b)
{
    uint32_t n = uint32_t(b.size());
    c.put({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    c.put(b);
}

// The client's answer to a call of the engine: an event carrying the call
// status (error, line, program, flag, message), then the result record
// and the output block.
void answer_call(client &c, int err, const std::string &prog, const std::string &msg, const bytes &result,
                 const bytes &outputs)
{
    bytes st{1, 0, 0, 0, 0, 0, uint8_t(err >> 8), uint8_t(err), 0, 0};
    st = with_text(st, prog);
    st.push_back(err ? 1 : 0);
    st = with_text(st, msg);
    c.event(nullptr, 53, st);
    put_block(c, result);
    put_block(c, outputs);
}

std::string hex(const bytes &b)
{
    std::string s;
    char x[4];
    for (uint8_t v : b) {
        std::snprintf(x, sizeof x, "%02x ", v);
        s += x;
    }
    return s;
}

// The engine calls its level-66 client: a call without arguments sends
// empty descriptor and value blocks; a reference argument comes back
// changed; an error the client reports is error 129 with its text; a
// function call brings its result.
TEST(RemoteCall, EngineCallsItsClient)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ","
Openo "res", 0
Integer N
N = 5
Calliu "x.CLI:NONE" With
Calliu "x.CLI:ADD" With N, 7
Wrseq "add", N
Onerrgo BAD
Calliu "x.CLI:FAIL" With
Wrseq "twice", funciu "x.CLI:TWICE" With (21)
Openo ""
End
$BAD
Wrseq "err", errn, errm
Resume
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    std::vector<std::string> texts;
    std::vector<bytes> descs, vals;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0 || (f.cls() == 14 && f.code() == 21))
            break;
        if (answer_start(c, f))
            continue;
        if (f.cls() != 17 || f.code() != 11)
            continue;
        // r (six bytes), then the call text.
        texts.emplace_back(f.data.begin() + 12, f.data.end());
        descs.push_back(read_block(c));
        vals.push_back(read_block(c));
        const std::string &t = texts.back();
        if (t == "x.CLI:ADD")
            answer_call(c, 0, "", "", {0, 0}, {0, 1, 0, 0, 0, 0, K_INT - 256, 0, 0, 0, 0, 12});
        else if (t == "x.CLI:FAIL")
            answer_call(c, 39, "CLI", "FAIL : label not found", {0, 0}, {0, 0});
        else if (t == "x.CLI:TWICE")
            answer_call(c, 0, "", "", {K_INT - 256, 0, 0, 0, 0, 42}, {0, 0});
        else
            answer_call(c, 0, "", "", {0, 0}, {0, 0});
    }
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "x.CLI:NONE");
    // No arguments: each block is its count alone.
    EXPECT_EQ(hex(descs[0]) + "| " + hex(vals[0]), "00 00 | 00 00 ");
    // N by reference, 7 by value: four words each (count, count, length,
    // kind), then the packed values.
    EXPECT_EQ(descs[1], (bytes{0, 8, 0, 1, 0, 1, 0, 0, 0x01, 0x2E, 0, 1, 0, 1, 0, 0, 0x01, 0x2E}));
    EXPECT_EQ(vals[1], (bytes{0, 2, K_INT - 256, 0, 0, 0, 0, 5, K_INT - 256, 0, 0, 0, 0, 7}));
    std::string res = slurp(a.root + "/APPL/res");
    EXPECT_NE(res.find("add,12\n"), std::string::npos) << res;
    EXPECT_NE(res.find("err,129,CLI (39):\nFAIL : label not found\n"), std::string::npos) << res;
    EXPECT_NE(res.find("twice,42\n"), std::string::npos) << res;
}

// A call From a mask field names the field in the client: its reference
// (a compiled mask's fields have no client names at level 66: empty key
// bytes) in place of the window's; a variable that is not a field of a
// loaded mask is error 6 naming it.
TEST(RemoteCall, CallsFromAMaskField)
{
    appl a;
    mkdir((a.root + "/APPL/ECR").c_str(), 0755);
    std::ofstream(a.root + "/APPL/ECR/FORM.srm") << "#<KvlVL>@(#)1.0.0.0 Form\n#  FORM\n1,1\t20,60\n"
                                                    "{\nA\t306\t10\t3\n2,1\t\"X(10)\"\t1\n0\t0\n\n}\n";
    std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                      "/devtools/mskbuild/mskbuild APPL FORM > msk.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(a.root + "/msk.log");
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ","
Openo "res", 0
Integer N
Onerrgo BAD
Mask "FORM"
Calliu "x.CLI:FLD" From [FORM]A(2) With N
Wrseq "fn", funciu "x.CLI:TWICE" From [FORM]A(0) With (21)
Calliu "x.CLI:FLD" From N With N
Openo ""
End
$BAD
Wrseq "err", errn, errm
Resume
)"),
              0)
        << slurp(a.root + "/trt.log");
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    std::vector<bytes> refs;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0 || (f.cls() == 14 && f.code() == 21))
            break;
        if (answer_start(c, f) || f.cls() != 17 || f.code() != 11)
            continue;
        refs.emplace_back(f.data.begin() + 2, f.data.begin() + 8);
        read_block(c);
        read_block(c);
        if (std::string(f.data.begin() + 12, f.data.end()) == "x.CLI:TWICE")
            answer_call(c, 0, "", "", {K_INT - 256, 0, 0, 0, 0, 42}, {0, 0});
        else
            answer_call(c, 0, "", "", {0, 0}, {0, 0});
    }
    EXPECT_EQ(c.finish(), 0) << slurp(a.root + "/err");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0], (bytes{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(refs[1], (bytes{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "fn,42\nerr,6,N\n");
}

// What the client sends that does not hold together is refused before any
// subprogram runs: error 50 and the empty answer.
TEST(RemoteCall, BlocksCheckedAgainstTheirLengths)
{
    appl a;
    ASSERT_EQ(a.compile("CALLS", "End\nSubprog P(A)\nVariable Integer A\nA = 1\nReturn\n"), 0)
        << slurp(a.root + "/trt.log");
    ASSERT_EQ(a.compile("MENU", "Men \"Main\"\nEnd\n"), 0) << slurp(a.root + "/trt.log");
    struct {
        const char *id;
        bytes desc, vals;
    } cases[] = {
        // One value announced by the descriptor, a count of 2 in the
        // value block.
        {"count-over", {0, 4, 0, 1, 0, 1, 0, 0, 0x01, 0x2E}, {0, 2, K_INT - 256, 0, 0, 0, 0, 3}},
        // Bytes left after the values.
        {"trailing", {0, 4, 0, 1, 0, 1, 0, 0, 0x01, 0x2E}, {0, 1, K_INT - 256, 0, 0, 0, 0, 3, 9}},
        // A word count beyond the descriptor block.
        {"words-over", {0, 8, 0, 1, 0, 1, 0, 0, 0x01, 0x2E}, {0, 1, K_INT - 256, 0, 0, 0, 0, 3}},
        // A long value whose length runs past the block.
        {"long-over", {0, 4, 0, 1, 0, 1, 0, 0, 0x01, 0x7D}, {0, 1, K_STR - 256, 4, 0, 0, 0, 9, 'a'}},
    };
    client c(a);
    c.start({"-b", "APPL"});
    c.startup("150066");
    std::vector<std::pair<bytes, bytes>> answers; // status frame, the 12 bytes
    size_t next = 0;
    for (;;) {
        frame f = c.next();
        if (f.handle < 0 || (f.cls() == 14 && f.code() == 21))
            break;
        if (answer_start(c, f))
            continue;
        if (f.cls() == 14 && f.code() == 30) {
            if (next < std::size(cases)) {
                c.event(nullptr, 53, with_text({1, 0, 0, 0, 0, 0}, "x.CALLS:P"));
                put_block(c, cases[next].desc);
                put_block(c, cases[next].vals);
                frame st = c.next();
                bytes tail(12);
                c.readn(tail.data(), 12);
                answers.emplace_back(st.data, tail);
                next++;
            } else {
                c.event(nullptr, 1, bytes{1, 0, 0, 0, 0, 0, 0, 2, 0x0C, 0});
            }
        }
    }
    c.finish();
    ASSERT_EQ(answers.size(), std::size(cases));
    for (size_t i = 0; i < answers.size(); i++) {
        const bytes &st = answers[i].first;
        ASSERT_GT(st.size(), 10u) << cases[i].id;
        EXPECT_EQ((st[8] << 8) | st[9], E_VALUE) << cases[i].id;
        EXPECT_EQ(hex(answers[i].second), "00 00 00 02 00 00 00 00 00 02 00 00 ") << cases[i].id;
    }
}

// ---- two engines

// Runs korval on APPL in batch with env added; its exit status (or -1
// after 60 seconds).  With uid, as that user (and its group).
int run_korval(appl &a, const std::vector<std::pair<std::string, std::string>> &env, int uid = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid_t(uid)) != 0))
            _exit(97);
        int out = open((a.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((a.root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(a.root.c_str()) != 0)
            _exit(99);
        setenv("KVLDIR", a.root.c_str(), 1);
        for (auto &kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::string bin = build_dir() + "/korval/korval";
        execl(bin.c_str(), "korval", "-a", "-b", "APPL", static_cast<char *>(nullptr));
        _exit(98);
    }
    for (int i = 0; i < 6000; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string launcher_path()
{
    return build_dir() + "/engine/ui/rmt_launcher:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
}

// The processes of the two engines: the one started with the user
// "REMOTE" hands its session to the calls of the other (Execws); the
// other opens the exchange through the local launcher, calls a procedure
// (a Variable parameter comes back), a function, a label that fails, and
// ends the exchange, after which ending it again is error 131.
const char *TWO_MENU = R"(kvlifs = ","
If kvlusr = "REMOTE" Then
  Execws
  End
Endif
If kvlusr = "BOXER" Then
  Wrseq "x" Using [ZZ]
  End
Endif
Openo "res", 0
Onerrgo BAD
Integer N, T(3), U(2..4)
N = 5
Opkvld "" With "APPL", "", "REMOTE", "pw" Using [RE]
Wrseq "open", errn
Calliu "x.CALLS:ADD" With N, 7 Using [RE]
Wrseq "add", N
Calliu "x.CALLS:FILL" With T Using [RE]
Wrseq "fill", T(0), T(1), T(2)
Calliu "x.CALLS:FILL" With U Using [RE]
Wrseq "lower", U(2), U(3), U(4)
Wrseq "twice", funciu "x.CALLS:TWICE" Using [RE] With (21)
Calliu "x.CALLS:NOSUCH" With Using [RE]
Wrseq "after"
Opkvld Using [RE]
Wrseq "closed", errn
Opkvld Using [RE]
Opkvld "" With 1, "APPL", "", "REMOTE" Using "R2"
Wrseq "r2", errn
Opkvld "" With "APPL" Using "R2"
Calliu "x.CALLS:ADD" With N, 1 Using "R2"
Wrseq "r2add", N
Opkvld Using "R2"
Opkvld "" With "APPL", "", "BOXER" Using [BX]
Wrseq "boxer"
Wrseq "end"
Openo ""
End
$BAD
Wrseq "err", errn, errm
Resume
)";

const char *CALLS = R"(End
Funprog TWICE(X)
Value Integer X
Return X * 2
Subprog ADD(A, B)
Variable Integer A
Value Integer B
A = A + B
Return
Subprog FILL(V)
Variable Integer V(3)
V(1) = 11
Return
)";

TEST(RemoteEngine, TwoEnginesThroughTheLauncher)
{
    appl a;
    ASSERT_EQ(a.compile("CALLS", CALLS), 0) << slurp(a.root + "/trt.log");
    ASSERT_EQ(a.compile("MENU", TWO_MENU), 0) << slurp(a.root + "/trt.log");
    // The remote engine runs behind a recorder of what it receives.
    std::string rec = a.root + "/received";
    std::string wrapper = a.root + "/remote.sh";
    // The shell keeps none of the pipes, so each side sees the other end.
    std::ofstream(wrapper) << "#!/bin/sh\nexec 3<&0 4>&1\ntee -a '" << rec << "' <&3 3<&- 4>&- | '" << build_dir()
                           << "/korval/korval' >&4 3<&- 4>&- &\nexec 0<&- 1>&- 3<&- 4>&-\nwait\n";
    chmod(wrapper.c_str(), 0755);
    int rc = run_korval(a, {{"PATH", launcher_path()}, {"KVL_TEST_SERVICE", wrapper}, {"KVL_TEST_SERVICENO", "7"}});
    EXPECT_EQ(rc, 0) << slurp(a.root + "/err");
    std::string res = slurp(a.root + "/APPL/res");
    EXPECT_NE(res.find("open,0\nadd,12\n"), std::string::npos) << res << slurp(a.root + "/err");
    EXPECT_NE(res.find("fill,0,11,0\n"), std::string::npos) << res;
    // Elements come back numbered from the argument's lower bound.
    EXPECT_NE(res.find("lower,0,11,0\n"), std::string::npos) << res;
    // The remote engine that fails at start: its error box is the text of
    // error 129.
    EXPECT_NE(res.find("\nboxer\nend\n"), std::string::npos) << res;
    EXPECT_NE(res.find("twice,42\n"), std::string::npos) << res;
    EXPECT_NE(res.find("err,129,(39):\nNOSUCH : "), std::string::npos) << res;
    EXPECT_NE(res.find("after\nclosed,0\nerr,131,RE\nr2,0\nerr,126,R2\nr2add,13\nerr,129,:\n"), std::string::npos)
        << res;
    std::string got = slurp(rec);
    // The 17 start-up records, and the end request last.
    EXPECT_EQ(got.rfind("APPL\n150066\n\nREMOTE\npw\n\n\n\n\n\n5\n\n\n\n\n\n\n", 0), 0u) << got;
    // Both exchanges that were opened end with the hang-up event.
    const std::string end("\0\0\0\0\2\4\x33", 7);
    size_t first = got.find(end);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(got.find(end, first + 1), std::string::npos);
}

// In a batch session: a launcher that cannot start fails the opening (the
// session goes on); a call to the client does nothing (the session has
// none); a call naming a variable that is not a mask field is error 6,
// Execws answers error 4; a call through
// a unit without an exchange is error 131.
TEST(RemoteEngine, BatchSessionCases)
{
    appl a;
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ","
Openo "res", 0
Onerrgo BAD
Integer N
Opkvld "" With "APPL" Using [RE]
Calliu "x.CALLS:ADD" With N, 1
Wrseq "client", N
Calliu "x.CALLS:ADD" From N With N, 1
Execws
Calliu "x.CALLS:ADD" With N, 1 Using [RE]
N = funciu "x.CALLS:TWICE" Using [RE] With (1)
Wrseq "end"
Openo ""
End
$BAD
Wrseq "err", errn
Resume
)"),
              0)
        << slurp(a.root + "/trt.log");
    EXPECT_EQ(run_korval(a, {{"PATH", "/nonexistent"}}), 0) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "err,25\nclient,0\nerr,6\nerr,4\nerr,131\nerr,131\nend\n")
        << slurp(a.root + "/err");
}

// Callws: the request a web-service server receives (five texts, the
// three masks' objects, the first two masks' variables) and the third
// mask's variables filled from its answer; an error it reports is the
// instruction's error; fewer than three masks is error 69.
TEST(WebService, ThreeMasksOutTheThirdBack)
{
    appl a;
    mkdir((a.root + "/APPL/ECR").c_str(), 0755);
    auto mask = [&](const char *name, const char *tag, const std::string &fields) {
        std::ofstream(a.root + "/APPL/ECR/" + name + ".srm")
            << "#<KvlVL>@(#)1.0.0.0 WS\n#  " << tag << "\n1,1\t20,60\n" << fields;
        std::string cmd = "cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                          "/devtools/mskbuild/mskbuild APPL " + name + " > msk.log 2>&1";
        return std::system(cmd.c_str());
    };
    auto field = [](const char *decl, int order) {
        return std::string("{\n") + decl + "\n" + std::to_string(order) + ",1\t\"X(10)\"\t" + std::to_string(order) +
               "\n0\t0\n\n}\n";
    };
    ASSERT_EQ(mask("WSA", "WSA", field("A\t306\t10\t1", 1)), 0) << slurp(a.root + "/msk.log");
    ASSERT_EQ(mask("WSB", "WSB", field("B\t302\t4\t2", 1)), 0) << slurp(a.root + "/msk.log");
    // The field list comes out reversed: C is the first variable.
    ASSERT_EQ(mask("WSC", "WSC", field("D\t306\t10\t1", 2) + field("C\t306\t10\t2", 1)), 0)
        << slurp(a.root + "/msk.log");
    ASSERT_EQ(a.compile("MENU", R"(kvlifs = ","
Openo "res", 0
Onerrgo BAD
Mask "WSA", "WSB", "WSC"
[WSA]A = "in"
[WSB]B(0) = 5 : [WSB]B(1) = 6
Callws "t1", "t2", "t3" Using [WSA], [WSB], [WSC] "" : "s2" @ "s3"
Wrseq "back", [WSC]C(0), [WSC]C(1), [WSC]D(0)
Callws "t1", "t2", "t3" Using [WSA], [WSB] "" : "s2" @ "s3"
Openo ""
End
$BAD
Wrseq "err", errn, errm
Resume
)"),
              0)
        << slurp(a.root + "/trt.log");
    std::string peer = KVL_SOURCE_DIR "/engine/ui/tests/ws_peer.py", log = a.root + "/ws.log";
    int rc = run_korval(a, {{"PATH", launcher_path()},
                            {"KVL_TEST_SERVICE", peer},
                            {"KVL_TEST_SERVICENO", "11"},
                            {"KVL_WS_LOG", log}});
    EXPECT_EQ(rc, 0) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "back,7,back,end\nerr,69,Callws\n") << slurp(a.root + "/err");
    EXPECT_EQ(slurp(log), "first 1\n"
                          "texts s3|s2|t3|t1|t2\n"
                          "kinds vLvLvL\n"
                          "tables 3\n"
                          "block 00 03 00 01 00 01 00 0a\n"
                          "block 00 01 7d 04 00 00 00 02 69 6e\n"
                          "block 00 03 00 02 00 02 00 04\n"
                          "block 00 02 2e 00 00 00 00 05 2e 00 00 00 00 06\n");
    // The server's error: its number, named by its message.
    rc = run_korval(a, {{"PATH", launcher_path()},
                        {"KVL_TEST_SERVICE", peer},
                        {"KVL_TEST_SERVICENO", "11"},
                        {"KVL_WS_LOG", log},
                        {"KVL_WS_ERROR", "39"}});
    EXPECT_EQ(rc, 0) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/APPL/res").rfind("err,39,refused\n", 0), 0u) << slurp(a.root + "/APPL/res");
    // A server that goes away without answering fails the call; the
    // session goes on.
    rc = run_korval(a, {{"PATH", launcher_path()},
                        {"KVL_TEST_SERVICE", peer},
                        {"KVL_TEST_SERVICENO", "11"},
                        {"KVL_WS_LOG", log},
                        {"KVL_WS_ERROR", "gone"}});
    EXPECT_EQ(rc, 0) << slurp(a.root + "/err");
    std::string res = slurp(a.root + "/APPL/res");
    EXPECT_EQ(res.rfind("err,", 0), 0u) << res;
    EXPECT_NE(res.find("\nerr,69,Callws\n"), std::string::npos) << res;
}

// A process stored in the archive of a folder on another host (here this
// host's own name, served by the file server behind the local launcher)
// loads and runs as a local one does.
TEST(RemoteArchive, ProcessFromAnotherHostsFolder)
{
    appl a;
    mkdir((a.root + "/APPB").c_str(), 0755);
    mkdir((a.root + "/APPB/TRT").c_str(), 0755);
    mkdir((a.root + "/APPB/MCHTRA").c_str(), 0755);
    std::ofstream(a.root + "/APPB/.users");
    std::ofstream(a.root + "/APPB/TRT/REMP.src") << "#<KvlTL>@(#)%I% test\nEnd\nSubprog SAY(X)\nValue Integer X\n"
                                                 << "Wrseq \"remote\", X * 3\nReturn\n";
    ASSERT_EQ(std::system(("cd " + a.root + " && KVLDIR=" + a.root + " " + build_dir() +
                           "/devtools/trtbuild/trtbuild APPB REMP > trt.log 2>&1")
                              .c_str()),
              0)
        << slurp(a.root + "/trt.log");
    char host[256];
    gethostname(host, sizeof host);
    std::string menu = std::string("kvlifs = \",\"\nOpeno \"res\", 0\nOnerrgo BAD\nCall SAY(14) From \"") + host +
                       "@APPB.REMP\"\nCall SAY(2) From \"" + host + "@APPB.REMP\"\nCall SAY(1) From \"" + host +
                       "@APPB.NOSUCH\"\nOpeno \"\"\nEnd\n$BAD\nWrseq \"err\", errn\nResume\n";
    ASSERT_EQ(a.compile("MENU", menu), 0) << slurp(a.root + "/trt.log");
    int rc = run_korval(a, {{"PATH", launcher_path()},
                            {"KVL_TEST_SERVICE", build_dir() + "/servers/qsvfsq/qsvfsq"},
                            {"KVL_TEST_SERVICENO", "6"}});
    EXPECT_EQ(rc, 0) << slurp(a.root + "/err");
    EXPECT_EQ(slurp(a.root + "/APPL/res"), "remote,42\nremote,6\nerr,107\n") << slurp(a.root + "/err");
}

// ---- through the real listener and launcher

// As root in private namespaces (a private loopback, a user "kvlr" whose
// .rhosts trusts itself from this host, the host name "kvlhost" for
// 127.0.0.1), the listener on a loopback port starts the launcher, which
// logs kvlr in as a trusted client and starts the remote engine as kvlr
// from the installation's bin directory.  The calling engine runs as kvlr
// too and reaches the listener over TCP.
bool inside() { return std::getenv("KVL_RMT_INSIDE") != nullptr; }

TEST(RemoteEngineNet, Sandbox)
{
    if (inside())
        GTEST_SKIP() << "running inside the namespaces";
    if (geteuid() != 0)
        GTEST_SKIP() << "the listener's logins need root to create private namespaces";
    if (std::system("unshare -m -n -p -f -u true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "private namespaces cannot be created on this machine";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The leak checker cannot stop the processes of a private pid
    // namespace: inside, the sanitized programs run without it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string cmd = "KVL_RMT_INSIDE=1 ASAN_OPTIONS='" + std::string(asan ? asan : "") +
                      ":detect_leaks=0' KVL_BUILD_DIR=" + build_dir() + " unshare -m -n -p -f -u " + self +
                      " --gtest_filter='RemoteEngineInside.*' 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, got);
    EXPECT_EQ(pclose(f), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

void bind_file(const std::string &dir, const std::string &content, const char *target)
{
    std::string src = dir + "/etc_" + (std::strrchr(target, '/') + 1);
    std::ofstream(src) << content;
    chmod(src.c_str(), 0644);
    ASSERT_EQ(mount(src.c_str(), target, nullptr, MS_BIND, nullptr), 0) << target << " " << std::strerror(errno);
}

void copy_program(const std::string &bin, const std::string &name, const std::string &src)
{
    ASSERT_EQ(std::system(("cp '" + src + "' '" + bin + "/" + name + "'").c_str()), 0);
    chmod((bin + "/" + name).c_str(), 0755);
}

TEST(RemoteEngineInside, CallThroughTheListener)
{
    if (!inside())
        GTEST_SKIP() << "runs inside private namespaces (RemoteEngineNet.Sandbox)";
    constexpr int UID = 4010, PORT = 7101;
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    appl a;
    std::string home = a.root + "/home", bin = a.root + "/bin";
    mkdir(home.c_str(), 0755);
    mkdir(bin.c_str(), 0755);
    std::ofstream(home + "/.rhosts") << "kvlhost kvlr\n";
    chmod((home + "/.rhosts").c_str(), 0600);
    ASSERT_EQ(chown(home.c_str(), UID, UID), 0);
    ASSERT_EQ(chown((home + "/.rhosts").c_str(), UID, UID), 0);
    bind_file(a.root, slurp("/etc/passwd") + "kvlr:x:4010:4010::" + home + ":/bin/sh\n", "/etc/passwd");
    bind_file(a.root, slurp("/etc/group") + "kvlr:x:4010:\n", "/etc/group");
    bind_file(a.root, "127.0.0.1 kvlhost localhost\n", "/etc/hosts");
    ASSERT_EQ(sethostname("kvlhost", 7), 0);
    int sk = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(ioctl(sk, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(sk, SIOCSIFFLAGS, &ifr), 0);
    close(sk);
    // The installation's programs in one bin directory.
    ASSERT_NO_FATAL_FAILURE(copy_program(bin, "kvld", build_dir() + "/tools/kvld/kvld"));
    ASSERT_NO_FATAL_FAILURE(copy_program(bin, "kvlsrv", build_dir() + "/tools/kvlsrv/kvlsrv"));
    ASSERT_NO_FATAL_FAILURE(copy_program(bin, "korval", build_dir() + "/korval/korval"));
    ASSERT_EQ(a.compile("CALLS", CALLS), 0) << slurp(a.root + "/trt.log");
    std::string menu = TWO_MENU;
    for (size_t at; (at = menu.find("Opkvld \"\"")) != std::string::npos;)
        menu.replace(at, 9, "Opkvld \"127.0.0.1:" + std::to_string(PORT) + "\"");
    ASSERT_EQ(a.compile("MENU", menu), 0) << slurp(a.root + "/trt.log");
    // Both engines write the folder's registry; the remote one runs from
    // another directory, so the volume is absolute.
    std::ofstream(a.root + "/kvlvolumes") << "0:" << a.root << "\n";
    ASSERT_EQ(std::system(("chmod -R a+rwX '" + a.root + "/APPL' '" + a.root + "/tmp'").c_str()), 0);
    chmod(a.root.c_str(), 0777);
    pid_t kvld = fork();
    if (kvld == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        int err = open((a.root + "/kvld.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        setenv("KVLDIR", a.root.c_str(), 1);
        setenv("PATH", "/nonexistent", 1);
        execl((bin + "/kvld").c_str(), "kvld", "-s", std::to_string(PORT).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The listener listens once it accepts a connection.
    bool up = false;
    for (int i = 0; i < 400 && !up; i++) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(PORT);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(c);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << slurp(a.root + "/kvld.err");
    int rc = run_korval(a, {{"PATH", "/nonexistent"}}, UID);
    kill(kvld, SIGTERM);
    waitpid(kvld, nullptr, 0);
    EXPECT_EQ(rc, 0) << slurp(a.root + "/err") << slurp(a.root + "/kvld.err");
    std::string res = slurp(a.root + "/APPL/res");
    EXPECT_NE(res.find("open,0\nadd,12\nfill,0,11,0\nlower,0,11,0\ntwice,42\n"), std::string::npos)
        << res << slurp(a.root + "/err") << slurp(a.root + "/kvld.err");
    EXPECT_NE(res.find("err,129,(39):\nNOSUCH : "), std::string::npos) << res;
    EXPECT_NE(res.find("after\nclosed,0\nerr,131,RE\nr2,0\nerr,126,R2\nr2add,13\nerr,129,:\n"), std::string::npos)
        << res;
}

} // namespace
