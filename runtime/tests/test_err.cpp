#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/err.h"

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
    struct { int e, n; } cases[] = {
        {EPERM, 27}, {EACCES, 27}, {EEXIST, 27}, {EISDIR, 27}, {ETXTBSY, 27}, {EROFS, 27},
        {ENOENT, 20}, {ENOTDIR, 20}, {ESRCH, 64}, {EAGAIN, 31}, {ENOMEM, 31},
        {ENFILE, 29}, {EMFILE, 29}, {EFBIG, 65}, {ENOSPC, 44}, {EDOM, 50}, {ERANGE, 50},
        {EDEADLK, 43}, {ENOLCK, 43}, {EIO, 25}, {EPIPE, 25},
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
    seterrw(25, u"w");  // a wide name after the group
    t = text();
    // No first name: the message (maybe empty) then the group then the wide part.
    EXPECT_NE(t.find("( 113 )"), std::string::npos);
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
    seterr(5, "other");
    EXPECT_STREQ(err_get().name, "ligne 3");
    err_cleardetail();
    EXPECT_FALSE(err_detailset());
}

TEST(Err, ErrexitWritesAndExits1)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        clrerr();
        syserr(ENOENT);
        seterr(20, "prog");
        errexit("fin");
    }
    close(fds[1]);
    char buf[128] = {};
    ssize_t n = 0, r;
    while ((r = read(fds[0], buf + n, sizeof buf - 1 - n)) > 0)
        n += r;
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_STREQ(buf, "\r\nprog : fin(2)\r\n");
}

TEST(Err, FdputsZeroWritesNothing)
{
    fdputs(0, "nothing");  // must not block or write to stdin
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fdputs(fds[1], "abc");
    close(fds[1]);
    char buf[8] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    close(fds[0]);
}
