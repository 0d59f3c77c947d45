// mailsend between real processes: the program sends to an SMTP capture
// peer (tests/smtpcap.py over Debian's aiosmtpd) listening on 127.0.0.1:25
// inside a private network namespace of the test process, since mailsend
// has no port option.  The peer keeps the bytes of each connection as they
// came (dot-stuffing included) and each accepted message.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/kvlinst.h"
#include "tests/support/procrun.h"

namespace {

// Runs the real program as a child process and judges it by its exit status, its output and the
// files the capture peer leaves behind: wire.1 with the raw bytes, msg.1.eml with the accepted
// message. The fixture's SetUp enters a private network and makes a temporary directory; start()
// then forks the peer and waits until it is ready, and send() runs mailsend on a description. Both
// children inherit the test's network namespace, which is how they meet on the same loopback, so
// the namespace must exist before either starts. TearDown stops the peer before it removes the
// directory.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Opens without creating, since its targets are existing /proc entries. The text goes in one write
// because the kernel accepts an id map only as a single write; a short write counts as failure.
bool write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(fd);
    return ok;
}

// Moves this process into a network namespace of its own with its loopback
// up (through a user namespace when the process may not do it alone).
// Empty on success, else why not.
std::string private_network()
{
    // SetUp calls this for every test, so each gets a fresh loopback with port 25 free. Once an
    // earlier call has entered a user namespace, the process holds the privilege there and this
    // plain form can succeed.
    if (unshare(CLONE_NEWNET) != 0) {
        // The ids must be read before the unshare: inside a new user namespace without a map,
        // getuid and getgid return the overflow id, not the real one.
        uid_t uid = getuid();
        gid_t gid = getgid();
        // With both flags in one call the kernel makes the user namespace first, which gives the
        // right to create the network one. The process must be single-threaded for this.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        char map[64];
        // An unprivileged process may write gid_map only after setgroups has been denied, so this
        // comes before the maps.
        write_file("/proc/self/setgroups", "deny");
        // The format is inside id, outside id, count: "0 1000 1" makes user 1000 appear as 0
        // inside, for that one id.
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        if (!write_file("/proc/self/uid_map", map))
            return "uid_map refused";
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        write_file("/proc/self/gid_map", map);
    }
    // A new network namespace starts with its loopback down. The socket is never connected; it
    // only gives the ioctl calls a descriptor to work on.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    // The present flags are fetched first so that IFF_UP is added to them and the others are kept.
    // If any step fails, up stays false and the later ioctl is skipped.
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        close(s);
    return up ? "" : std::string("loopback: ") + std::strerror(errno);
}

class Mailsend : public testing::Test {
protected:
    // Stays empty until mkdtemp has succeeded, which tells TearDown whether there is a directory
    // to remove.
    std::string dir;
    // Stays -1 until start() forks. TearDown tests for a positive value because kill with -1 would
    // signal every process it may reach.
    pid_t server = -1;
    int ready_fd = -1; // the peer's standard output, open while it runs

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once, so without the peer's module neither the
        // namespace nor the directory is made and the test body does not run.
        if (access("/usr/bin/python3", X_OK) != 0 ||
            std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
            GTEST_SKIP() << "Debian's python3-aiosmtpd is not installed";
        std::string why = private_network();
        if (!why.empty())
            GTEST_SKIP() << "no private network namespace here (" << why << ")";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mailsendXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        if (server > 0) {
            kill(server, SIGTERM);
            // Waiting reaps the child and makes sure it has stopped writing before its directory
            // is deleted.
            waitpid(server, nullptr, 0);
        }
        if (ready_fd >= 0)
            close(ready_fd);
        // Setting KEEP in the environment, to any value, leaves the directory with the wire and
        // message files for a look after a failure.
        if (!dir.empty() && !getenv("KEEP"))
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Starts the capture peer; extra: its --reject / --tempfail options.
    void start(std::vector<std::string> extra = {})
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        server = fork();
        if (server == 0) {
            // The peer's standard output becomes the pipe on which it reports "ready"; its
            // standard error goes to server.err, which is quoted when the start fails.
            dup2(fds[1], 1);
            close(fds[0]);
            int e = open((dir + "/server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            std::vector<std::string> argv = {"/usr/bin/python3", SMTPCAP_PY, dir};
            argv.insert(argv.end(), extra.begin(), extra.end());
            // execv wants a null-ended array of pointers. These point into the strings of argv, so
            // argv must not change once they are taken.
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only if execv fails. _exit ends the child without running the exit handlers
            // or flushing the buffers it copied from the test process.
            _exit(127);
        }
        // The parent must drop its copy of the write end. Then a peer that dies early gives end of
        // input, poll returns at once and the read of 0 bytes fails the start, with no wait for
        // the full 20 seconds.
        close(fds[1]);
        struct pollfd p {fds[0], POLLIN, 0};
        char buf[16] = "";
        // One byte less than the buffer is read, so the zeroed array stays terminated for the
        // comparison below.
        bool ready = poll(&p, 1, 20000) == 1 && read(fds[0], buf, sizeof buf - 1) > 0;
        // Stored before the assertion so that TearDown closes it on a failed start too. It stays
        // open during the test because a later write by the peer to a closed pipe would fail.
        ready_fd = fds[0];
        ASSERT_TRUE(ready && std::strncmp(buf, "ready", 5) == 0) << proc_slurp(dir + "/server.err");
    }

    proc_result send(const std::string &desc, std::vector<std::string> opts = {})
    {
        std::vector<std::string> argv = {MAILSEND_BIN};
        argv.insert(argv.end(), opts.begin(), opts.end());
        return proc_run(argv, desc, dir);
    }

    // Number 1 is the first connection of this test, as the directory is new each time.
    std::string wire() { return proc_slurp(dir + "/wire.1"); }
    std::string message() { return proc_slurp(dir + "/msg.1.eml"); }
};

// The lines of a text (CR LF or LF ends).
std::vector<std::string> lines_of(const std::string &text)
{
    // A final line end adds no empty element, so back() of the result is the last real line; the
    // delivery test uses this to find the closing boundary.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        out.push_back(l);
    }
    return out;
}

// The lines after the part header that names marker, up to the next
// boundary line.
std::vector<std::string> part_body(const std::string &msg, const std::string &marker)
{
    std::vector<std::string> all = lines_of(msg), body;
    size_t i = 0;
    // The first line containing marker wins, so a marker must not occur earlier in the message. If
    // it is absent, i reaches the end and the result is empty.
    while (i < all.size() && all[i].find(marker) == std::string::npos)
        i++;
    while (i < all.size() && !all[i].empty())
        i++;
    // The first step skips the blank line that ends the part header. The text compared is "--"
    // followed by the boundary; as a prefix it also matches the closing boundary, which has "--"
    // after it.
    for (i++; i < all.size() && all[i].rfind("------- =_aaaaaaaaaa0", 0) != 0; i++)
        body.push_back(all[i]);
    // Trailing empty lines are dropped, so this helper cannot show whether a body ended with blank
    // lines of its own.
    while (!body.empty() && body.back().empty())
        body.pop_back();
    return body;
}

TEST_F(Mailsend, DeliversTextAttachmentAndRecipients)
{
    start();
    std::string bin(100, '\0');
    // Values run from 3 to 696 and are cut to a byte, so the data holds high bytes as well as low
    // ones: i = 37 gives 262, stored as 6.
    for (int i = 0; i < 100; i++)
        bin[i] = static_cast<char>(i * 7 + 3);
    spit(dir + "/data.bin", bin);
    std::string desc = "To: a@x.org; b@x.org\n"
                       "Cc: c@x.org, d@x.org\n"
                       "Bcc: hidden@x.org\n"
                       "Subject: report\n"
                       "\n"
                       "first line\n"
                       ".x\n"
                       "caf\xe9\n"
                       "# application/octet-stream [data.bin] \"" +
                       dir + "/data.bin\"\n";
    proc_result r = send(desc, {"-r", "sender@x.org"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string w = wire();
    // The envelope: every recipient, trimmed, the Bcc one included.
    for (const char *cmd : {"HELO ", "MAIL FROM:<sender@x.org>\r\n", "RCPT TO:<a@x.org>\r\n",
                            "RCPT TO:<b@x.org>\r\n", "RCPT TO:<c@x.org>\r\n", "RCPT TO:<d@x.org>\r\n",
                            "RCPT TO:<hidden@x.org>\r\n", "DATA\r\n", "\r\n.\r\nQUIT\r\n"})
        EXPECT_NE(w.find(cmd), std::string::npos) << cmd;
    EXPECT_EQ(w.find("RCPT TO:< "), std::string::npos);
    // Dot-stuffing on the wire, undone by the server.
    EXPECT_NE(w.find("\r\n..x\r\n"), std::string::npos);
    std::string m = message();
    EXPECT_NE(m.find("\r\n.x\r\n"), std::string::npos);
    // The headers: no Bcc, a Date in every part.
    std::vector<std::string> ls = lines_of(m);
    // The order is checked by position. The Bcc field leaves no gap, and index 3, passed over
    // here, is the Date line counted below.
    EXPECT_EQ(ls[0], "To: a@x.org; b@x.org");
    EXPECT_EQ(ls[1], "Cc: c@x.org, d@x.org");
    EXPECT_EQ(ls[2], "Subject: report");
    EXPECT_EQ(m.find("Bcc"), std::string::npos);
    EXPECT_EQ(ls[4], "MIME-Version: 1.0");
    EXPECT_EQ(ls[5], "Content-Type: multipart/mixed; boundary = \"----- =_aaaaaaaaaa0\"");
    // A Date line has 29 characters: 6 for "Date: ", 20 for the date and time, 3 for " UT". Three
    // are expected, from the message header, the text part and the attachment.
    int dates = 0;
    for (const auto &l : ls)
        dates += l.rfind("Date: ", 0) == 0 && l.size() == 29 && l.substr(l.size() - 3) == " UT";
    EXPECT_EQ(dates, 3);
    // The text part: Latin-1 in quoted-printable.
    EXPECT_NE(m.find("Content-Type: text/plain; charset = \"iso-8859-1\"\r\n"), std::string::npos);
    EXPECT_NE(m.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
    EXPECT_EQ(part_body(m, "charset"), (std::vector<std::string>{"first line", ".x", "caf=E9"}));
    // The attachment: 33 groups and one byte, in lines of 72 and 64.
    EXPECT_NE(m.find("Content-Disposition: attachment; filename=\"data.bin\"\r\n"), std::string::npos);
    std::vector<std::string> b64 = part_body(m, "octet-stream");
    // 100 bytes give 33 full groups, 132 characters, plus 4 for the last byte: 136 in all, so 72
    // and 64. One byte left over is padded with "==".
    ASSERT_EQ(b64.size(), 2u);
    EXPECT_EQ(b64[0].size(), 72u);
    EXPECT_EQ(b64[1].size(), 64u);
    EXPECT_EQ(b64[1].substr(62), "==");
    // Decoded by another reader, it is the file.
    spit(dir + "/b64.txt", b64[0] + "\n" + b64[1] + "\n");
    // A pipeline's status is that of its last command, so 0 means cmp found the decoded bytes
    // equal to the file.
    EXPECT_EQ(std::system(("base64 -d '" + dir + "/b64.txt' | cmp -s - '" + dir + "/data.bin'").c_str()), 0);
    // The last boundary closes the message.
    EXPECT_EQ(ls.back(), "------- =_aaaaaaaaaa0--");
}

TEST_F(Mailsend, SevenBitTextHasNoEncodingAndDefaultSender)
{
    start();
    proc_result r = send("To: a@x.org\nSubject: s\n\nplain text\n\nend\n", {"-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string m = message();
    EXPECT_NE(m.find("Content-Type: text/plain; charset = \"us-ascii\"\r\n"), std::string::npos);
    EXPECT_EQ(m.find("Content-Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(part_body(m, "us-ascii"), (std::vector<std::string>{"plain text", "", "end"}));
    // The sender: the effective user's name at this host.
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_NE(wire().find("MAIL FROM:<" + std::string(pw->pw_name) + "@"), std::string::npos);
    // -v echoes the lines sent and prints each reply.
    EXPECT_NE(r.out.find("DATA\n354 : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("221 : "), std::string::npos);
}

TEST_F(Mailsend, RefusedRecipientsEndWithTheReply)
{
    start({"--reject", "no@x.org", "--tempfail", "later@x.org"});
    // Both runs use the same peer. The second row shows that one accepted recipient is not enough:
    // a later temporary refusal still ends the session with status 25 and no message.
    struct {
        const char *to;
        const char *reply;
    } cases[] = {{"no@x.org", "5.1.1 <no@x.org>: Recipient address rejected : Erreur No 25\n"},
                 {"ok@x.org; later@x.org", "4.3.0 <later@x.org>: Try again later : Erreur No 25\n"}};
    for (const auto &c : cases) {
        proc_result r = send(std::string("To: ") + c.to + "\n\nt\n");
        EXPECT_EQ(r.status, 25) << c.to;
        EXPECT_EQ(r.err, c.reply);
    }
    EXPECT_FALSE(exists(dir + "/msg.1.eml"));
}

TEST_F(Mailsend, RefusedBeforeConnecting)
{
    // The peer runs although no row should reach it; only then does the missing wire.1 prove that
    // mailsend did not connect.
    start();
    std::string long_name = "\"" + dir + "/" + std::string(300, 'n') + "\"";
    // A null err means the usage text is expected. A CR or LF in a header value or in the -r
    // sender would begin a new SMTP line, so those rows must fail before connecting. A syntax
    // error exits with 5 here, while mail_parse itself returns 1.
    struct {
        const char *id;
        std::string desc;
        std::vector<std::string> opts;
        int status;
        const char *err;
    } cases[] = {
        {"x-foo", "X-Foo: bar\n\nt\n", {}, 5, "syntax error\n"},
        {"hash-first", "To: a@x\n\n# text/plain \"f\"\n", {}, 5, "syntax error\n"},
        {"cr-header", "To: a@x\nSubject: a\rRCPT TO:<evil@x>\n\nt\n", {}, 5, "syntax error\n"},
        {"lf-sender", "To: a@x\n\nt\n", {"-r", "me@x\nRCPT TO:<evil@x>"}, 1, nullptr},
        {"cr-sender", "To: a@x\n\nt\n", {"-r", "me@x\r"}, 1, nullptr},
        {"long-name", "To: a@x\n\nt\n# text/plain " + long_name + "\n", {}, 2,
         "token too large, exceeds YYLMAX\n"},
    };
    for (const auto &c : cases) {
        proc_result r = send(c.desc, c.opts);
        EXPECT_EQ(r.status, c.status) << c.id << ": " << r.err;
        if (c.err)
            EXPECT_EQ(r.err, c.err) << c.id;
        else
            EXPECT_NE(r.err.find("Usage"), std::string::npos) << c.id;
    }
    EXPECT_FALSE(exists(dir + "/wire.1")); // no connection at all
}

TEST_F(Mailsend, RefusedMessageEndsWithStatusOne)
{
    start({"--refuse-data"});
    proc_result r = send("To: a@x\n\nt\n");
    // A refusal at the final "." exits with 1, unlike a refused recipient, which exits with 25;
    // here the number appears only in the text. The wire check proves that the data had been sent
    // in full.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Message : Erreur 25\n");
    EXPECT_NE(wire().find("\r\n.\r\n"), std::string::npos);
}

// YYDEBUG set to a digit other than 0 traces the parser on standard output.
TEST_F(Mailsend, ParserTrace)
{
    // The child takes the variable from this process's environment. It is removed right after the
    // run so that later tests are not traced.
    setenv("YYDEBUG", "1", 1);
    proc_result r = send("X-Foo: bar\n\nt\n");
    unsetenv("YYDEBUG");
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.out.find("debug[0]: state 0, reading token 267 (TOKEN)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "syntax error\n");
    setenv("YYDEBUG", "0", 1);
    r = send("X-Foo: bar\n\nt\n");
    unsetenv("YYDEBUG");
    EXPECT_EQ(r.out, "");
}

TEST_F(Mailsend, UnreadableFileDeliversNothing)
{
    start();
    proc_result r = send("To: a@x\n\nt\n# text/plain \"" + dir + "/missing.txt\"\n");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(dir + "/missing.txt : Erreur No "), std::string::npos) << r.err;
    // The "Message" wording belongs to a refusal at the end of the data; a file error must name
    // the file instead.
    EXPECT_EQ(r.err.find("Message"), std::string::npos);
    // The data never ended with its ".": nothing was delivered.
    usleep(200 * 1000);
    EXPECT_FALSE(exists(dir + "/msg.1.eml"));
    EXPECT_EQ(wire().find("\r\n.\r\n"), std::string::npos);
}

TEST_F(Mailsend, InlineFileAndParameters)
{
    start();
    // The 300 "L" exceed the 255 characters read at a time, so the line arrives as 255 + 45.
    spit(dir + "/note.txt", "one\n.two\n" + std::string(300, 'L') + "\n");
    proc_result r = send("To: a@x\n\nsee below\n#< text/plain ; name = \"n\xe9\" \"" + dir + "/note.txt\"\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string m = message();
    // A parameter value with an 8-bit character goes out as an encoded word: byte E9 becomes "=E9"
    // between the charset prefix and "?=".
    EXPECT_NE(m.find("Content-Type: text/plain; name = \"=?iso-8859-1?Q?n=E9?=\"\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Content-Disposition: inline\r\n"), std::string::npos);
    // As they are, in lines of at most 255 characters; dot-stuffed on the wire.
    EXPECT_EQ(part_body(m, "inline"),
              (std::vector<std::string>{"one", ".two", std::string(255, 'L'), std::string(45, 'L')}));
    EXPECT_NE(wire().find("\r\n..two\r\n"), std::string::npos);
}

// As an application sends mail: a compiled process writes the description
// with the sequential-file instructions and runs mailsend on it.
TEST_F(Mailsend, FromACompiledProcess)
{
    start();
    std::string root = dir + "/inst";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_TRUE(make_installation(root, "APP", {"TRT", "MCHTRA"}));
    std::string desc = dir + "/app.desc";
    // The temporary stream closes at the end of the statement, so the source is fully on disk
    // before the build reads it.
    std::ofstream(root + "/APP/TRT/MENU.src")
        << "#<KvlTL>@(#)%I% mail\n"
           "Openo \"" + desc + "\", 0\n"
           "Wrseq \"To: boss@x.org; team@x.org\"\n"
           "Wrseq \"Subject: nightly report\"\n"
           "Wrseq \"\"\n"
           "Wrseq \"3 jobs ran\"\n"
           "Wrseq \".done\"\n"
           "Openo \"\"\n"
           // (an "@" in a System command would name a host: the default sender)
           "System \"" MAILSEND_BIN " < " + desc + "\"\n"
           "End\n";
    std::vector<std::string> env = {"KVLDIR=" + root};
    proc_result c = proc_run({TRTBUILD_BIN, "APP", "MENU"}, "", root, env);
    // Running makes sense only with a built program, so a failed build stops the test here with
    // the builder's output.
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    proc_result k = proc_run({KORVAL_BIN, "-a", "-b", "APP"}, "", root, env);
    EXPECT_EQ(k.status, 0) << k.out << k.err;
    std::string w = wire();
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_NE(w.find("MAIL FROM:<" + std::string(pw->pw_name) + "@"), std::string::npos) << w;
    // Matching the commands as one string also fixes their order and shows that nothing comes
    // between the sender, the two recipients and DATA.
    EXPECT_NE(w.find(">\r\nRCPT TO:<boss@x.org>\r\nRCPT TO:<team@x.org>\r\nDATA\r\n"), std::string::npos) << w;
    EXPECT_NE(w.find("\r\n..done\r\n"), std::string::npos);
    std::string m = message();
    // rfind with position 0 can match only at the start, so this demands that the message begins
    // with exactly these fields.
    EXPECT_EQ(m.rfind("To: boss@x.org; team@x.org\r\nSubject: nightly report\r\nDate: ", 0), 0u) << m;
    EXPECT_EQ(part_body(m, "us-ascii"), (std::vector<std::string>{"3 jobs ran", ".done"}));
}

} // namespace
