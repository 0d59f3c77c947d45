#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"

namespace {
std::string text()
{
    char buf[256];
    return errtext(buf);
}
} // namespace

TEST(Err, ZeroRecordsNothing)
{
    clrerr();
    EXPECT_EQ(seterr(0, "x"), 0);
    EXPECT_EQ(errfirst(), 0);
    EXPECT_EQ(text(), "");
    char buf[256];
    EXPECT_STREQ(errname(buf), "");
}

TEST(Err, FirstErrorWins)
{
    clrerr();
    EXPECT_EQ(seterr(20, "a"), -20);
    EXPECT_EQ(seterr(26, "b"), -26);
    EXPECT_EQ(errfirst(), 20);
    EXPECT_EQ(errlast(), 26);
    EXPECT_EQ(text().rfind("a : ", 0), 0u);
}

TEST(Err, UnnamedFirstErrorStillWins)
{
    clrerr();
    seterr(26, "");
    seterr(20, "name");
    EXPECT_EQ(errfirst(), 26);
    EXPECT_STREQ(err_get().name, "");
    EXPECT_EQ(errlast(), 20);
}

TEST(Err, OnlyLow16BitsCount)
{
    clrerr();
    EXPECT_EQ(seterr(0x10014, "x"), -20);
    EXPECT_EQ(seterr(0x10000, "y"), 0);
    EXPECT_EQ(errfirst(), 20);
}

TEST(Err, LongNameCut)
{
    clrerr();
    std::string longname(300, 'n');
    seterr(20, longname.c_str());
    EXPECT_EQ(strlen(err_get().name), 255u);
}

TEST(Err, SyserrMapsAndRecordsNoFirst)
{
    struct {
        int e, n;
    } cases[] = {
        {EPERM, 27},   {EACCES, 27}, {EEXIST, 27}, {EISDIR, 27},  {ETXTBSY, 27}, {EROFS, 27},  {ENOENT, 20},
        {ENOTDIR, 20}, {ESRCH, 64},  {EAGAIN, 31}, {ENOMEM, 31},  {ENFILE, 29},  {EMFILE, 29}, {EFBIG, 65},
        {ENOSPC, 44},  {EDOM, 50},   {ERANGE, 50}, {EDEADLK, 43}, {ENOLCK, 43},  {EIO, 25},    {EPIPE, 25},
    };
    for (auto c : cases) {
        clrerr();
        EXPECT_EQ(syserr(c.e), -c.n) << c.e;
        EXPECT_EQ(errfirst(), 0);
        EXPECT_EQ(errlast(), c.n);
        EXPECT_EQ(err_get().sys_errno, c.e);
    }
    clrerr();
    seterr(-syserr(ENOENT), "/no/such");
    EXPECT_EQ(errfirst(), 20);
    EXPECT_STREQ(err_get().name, "/no/such");
}

TEST(Err, ErrnoGroupForSystemErrors)
{
    clrerr();
    syserr(5);
    seterr(25, "f");
    std::string t = text();
    EXPECT_EQ(t.substr(t.size() - 6), "(  5 )");
    clrerr();
    syserr(113);
    seterr(25, "");
    seterrw(25, u"w"); // a wide name after the group
    t = text();
    // No first name: the message (maybe empty) then the group then the wide part.
    EXPECT_NE(t.find("( 113 )"), std::string::npos);
}

// The errno group follows the message of 23 and 25 only while at most 248
// bytes are in the text (no message file here: the message part is empty).
TEST(Err, ErrnoGroupOnlyWithRoom)
{
    struct {
        int n;
        size_t namelen;
        bool group;
    } cases[] = {
        {25, 245, true}, {25, 246, false}, {23, 10, true}, {23, 246, false}, {20, 10, false}, {26, 0, false},
    };
    for (auto &c : cases) {
        clrerr();
        syserr(EIO);
        std::string name(c.namelen, 'p');
        seterr(c.n, name.c_str());
        std::string t = text();
        std::string base = c.namelen ? name + " : " : "";
        EXPECT_EQ(t, c.group ? base + "(  5 )" : base) << c.n << "/" << c.namelen;
    }
}

// With the message file open, the text of the first number follows the name.
TEST(Err, TextOfTheFirstNumber)
{
    setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
    vol_init(nullptr);
    kvf_setspare("/dev/null");
    kvf_reserve(2);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(open_mess(pool, 0, KVL_SOURCE_DIR "/kvldir/lan/FRA"), 0);
    std::string m20 = getmes_buf(0, 13, 20), m25 = getmes_buf(0, 13, 25);
    ASSERT_NE(m20, "");
    ASSERT_NE(m25, "");

    clrerr();
    seterr(20, "a");
    seterr(26, "b");
    EXPECT_EQ(text(), "a : " + m20);
    clrerr();
    syserr(EIO);
    seterr(25, "f");
    EXPECT_EQ(text(), "f : " + m25 + "(  5 )");
    clrerr();
    syserr(113);
    seterrw(25, u"w\u00e9");
    EXPECT_EQ(text(), m25 + "( 113 ) : \nw\xc3\xa9");
    kvg_free(pool);
    clrerr();
}

TEST(Err, WideName)
{
    clrerr();
    seterrw(20, u"\u00e9t\u00e9");
    EXPECT_EQ(errfirst(), 20);
    char buf[256];
    EXPECT_STREQ(errname(buf), "\xc3\xa9t\xc3\xa9");
    std::string t = text();
    EXPECT_EQ(t.substr(t.size() - 9), " : \n\xc3\xa9t\xc3\xa9");
}

TEST(Err, ClearKeepsErrno)
{
    syserr(ENOENT);
    seterr(20, "x");
    clrerr();
    EXPECT_EQ(errfirst(), 0);
    EXPECT_EQ(errlast(), 0);
    EXPECT_EQ(err_get().sys_errno, ENOENT);
}

TEST(Err, DetailSetsNameAndFlag)
{
    clrerr();
    err_cleardetail();
    errdetail("ligne 3");
    EXPECT_TRUE(err_detailset());
    // The next error keeps the detail as its name but records its number;
    // the one after it changes nothing but the last number.
    EXPECT_EQ(seterr(5, "other"), -5);
    EXPECT_STREQ(err_get().name, "ligne 3");
    EXPECT_EQ(errfirst(), 5);
    seterr(31, "later");
    EXPECT_EQ(errfirst(), 5);
    EXPECT_STREQ(err_get().name, "ligne 3");
    err_cleardetail();
    EXPECT_FALSE(err_detailset());
}

namespace {
// Runs errexit(text) in a child after the given errno and error; gives what
// it wrote on standard error and its exit status.
std::pair<std::string, int> run_errexit(int sys_errno, const char *name, const std::string &text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {"pipe", -1};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        clrerr();
        syserr(sys_errno);
        if (name)
            seterr(20, name);
        errexit(text.c_str());
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(r));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
} // namespace

TEST(Err, ErrexitWritesAndExits1)
{
    std::string longtext(2000, 't'), longname(255, 'n');
    struct {
        int sys_errno;
        const char *name;
        std::string text, out;
    } cases[] = {
        {ENOENT, "prog", "fin", "\r\nprog : fin(2)\r\n"},
        {0, nullptr, "fin", "\r\n fin\r\n"},
        // A text longer than any line buffer goes out whole.
        {EIO, longname.c_str(), longtext, "\r\n" + longname + " : " + longtext + "(5)\r\n"},
    };
    for (auto &c : cases) {
        auto [out, status] = run_errexit(c.sys_errno, c.name, c.text);
        EXPECT_EQ(status, 1) << c.text.size();
        EXPECT_EQ(out, c.out) << c.text.size();
    }
}

TEST(Err, FdputsZeroWritesNothing)
{
    fdputs(0, "nothing"); // must not block or write to stdin
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fdputs(fds[1], "abc");
    close(fds[1]);
    char buf[8] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    close(fds[0]);
}

// A scope's forget() drops what was reported inside it, whether or not an
// error was pending before, and keeps the pending one as it stood.
TEST(Err, ScopeForgetsOnlyItsOwnReports)
{
    clrerr();
    {
        err_scope s;
        seterr(E_OVERFLOW, "inside");
        s.forget();
    }
    EXPECT_EQ(errfirst(), 0);
    EXPECT_EQ(errlast(), 0);
    EXPECT_STREQ(err_get().name, "");

    seterr(E_VALUE, "before");
    {
        err_scope s;
        seterr(E_OVERFLOW, "inside");
        EXPECT_EQ(errlast(), E_OVERFLOW);
        s.forget();
    }
    EXPECT_EQ(errfirst(), E_VALUE);
    EXPECT_EQ(errlast(), E_VALUE);
    EXPECT_STREQ(err_get().name, "before");

    {
        err_scope s; // not forgotten: the report stays
        seterr(E_OVERFLOW, "kept");
    }
    EXPECT_EQ(errlast(), E_OVERFLOW);
    clrerr();
}
