/*
 * Exercises the plainer file table behind the lf_ calls, whose entries are also small positive
 * numbers but are opened without a pool. A test gets an empty scratch directory and a cleared
 * error state, works on entries, and checks return values together with the recorded error and its
 * name. The fixture does not close entries, so a test must close its own; the test of a full table
 * depends on this. Children started with fork or a shell supply exit statuses and competing locks.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/lf.h"

namespace {

// The result is copied into a string while the local buffer still exists.
std::string errname_s()
{
    char b[256];
    return errname(b);
}

class LfTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvllfXXXXXX";
        dir = mkdtemp(tmpl);
        clrerr();
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    // Without content it only builds the path and creates nothing, so a second call with the same
    // name leaves the file as it is.
    std::string file(const char *name, const char *content = nullptr)
    {
        std::string p = dir + "/" + name;
        if (content)
            std::ofstream(p) << content;
        return p;
    }
};

} // namespace

TEST_F(LfTest, OpenModesReadWriteAndErrors)
{
    std::string p = file("a", "hello");
    int i = lf_open(p.c_str(), O_RDWR, 0); // mode "r+"
    ASSERT_GT(i, 0);
    char buf[16] = {};
    EXPECT_EQ(lf_read(i, 5, buf), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(lf_read(i, 1, buf), 0); // end of file
    // The write lands at offset 5, behind "hello", and moves the position to 6. Reading 5 bytes
    // from offset 1 then gives "ello!".
    EXPECT_EQ(lf_write(i, "!", 1), 0);
    int64_t pos = 0;
    EXPECT_EQ(lf_tell(i, &pos), 0);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(lf_seek(i, SEEK_SET, 1), 0);
    EXPECT_EQ(lf_read(i, 5, buf), 5); // a read right after a write
    EXPECT_EQ(std::string(buf, 5), "ello!");
    EXPECT_EQ(lf_close(i), 0);

    i = lf_open(p.c_str(), O_WRONLY | O_APPEND, 0); // mode "a"
    ASSERT_GT(i, 0);
    EXPECT_EQ(lf_write(i, "xy", 2), 0);
    EXPECT_EQ(lf_close(i), 0);
    std::ifstream in(p);
    std::string all;
    std::getline(in, all);
    EXPECT_EQ(all, "hello!xy");

    // The file exists, so O_EXCL makes the open fail, which is reported as E_PERM.
    EXPECT_EQ(lf_open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -E_PERM);
    EXPECT_EQ(errname_s(), p);
    clrerr();
    EXPECT_EQ(lf_fopen((dir + "/none").c_str(), "r"), -E_NOTFOUND);
    EXPECT_EQ(lf_close(5), -E_BADARG);
    EXPECT_EQ(lf_read(0, 1, buf), -E_BADARG);
}

// A name whose physical path would have to be cut is refused whole by
// every operation that takes a name; one that fits is used as given.
TEST_F(LfTest, OverLongPathsAreRefusedNotCut)
{
    for (size_t len : {size_t(253), size_t(254), size_t(255)}) {
        SCOPED_TRACE(len);
        // The padding makes the whole path exactly len characters. The last component stays below
        // the usual 255-character limit, so the file system itself would accept these names.
        std::string p = dir + "/" + std::string(len - dir.size() - 1, 'n');
        std::string cut = p.substr(0, 253);
        clrerr();
        int i = lf_fopen(p.c_str(), "w");
        int32_t out = 0;
        if (len == 253) {
            ASSERT_GT(i, 0) << errname_s();
            EXPECT_EQ(lf_close(i), 0);
            EXPECT_EQ(access(p.c_str(), F_OK), 0);
            EXPECT_EQ(lf_stat(8, p.c_str(), &out), 0);
            EXPECT_EQ(lf_unlink(p.c_str()), 0);
            continue;
        }
        EXPECT_EQ(i, -E_SYSTEM);
        EXPECT_EQ(err_get().sys_errno, ENAMETOOLONG);
        EXPECT_EQ(errname_s(), p);
        EXPECT_EQ(lf_open(p.c_str(), O_CREAT | O_WRONLY, 0644), -E_SYSTEM);
        EXPECT_EQ(access(cut.c_str(), F_OK), -1) << "cut to 253";
        // Puts a file where a shortened name would point, so that a wrong stat or unlink would
        // find a victim.
        std::ofstream(cut) << "other";
        EXPECT_EQ(lf_stat(0, p.c_str(), &out), -E_SYSTEM);
        EXPECT_EQ(lf_unlink(p.c_str()), -E_SYSTEM);
        EXPECT_EQ(access(cut.c_str(), F_OK), 0) << "another file removed";
        unlink(cut.c_str());
    }
}

TEST_F(LfTest, DescriptorsAreCloseOnExec)
{
    // The system hands out the lowest free descriptor, so the number just closed is the one the
    // next open will get.
    int probe = dup(0);
    close(probe);
    int i = lf_fopen(file("c", "x").c_str(), "r");
    ASSERT_GT(i, 0);
    EXPECT_TRUE(fcntl(probe, F_GETFD) & FD_CLOEXEC);
    lf_close(i);
    // Opened without O_CLOEXEC, so the flag seen afterwards can only have been set by lf_fdopen.
    int fd = open(file("c").c_str(), O_RDONLY);
    i = lf_fdopen("c", fd, "r");
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    lf_close(i);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed with the entry
}

TEST_F(LfTest, TableFullIsErrorNfiles)
{
    std::string p = file("f", "x");
    std::vector<int> open;
    // The table holds 63 open entries, and pipes draw on the same ones.
    for (int k = 0; k < 63; k++) {
        int i = lf_fopen(p.c_str(), "r");
        ASSERT_GT(i, 0);
        open.push_back(i);
    }
    EXPECT_EQ(lf_fopen(p.c_str(), "r"), -E_NFILES);
    EXPECT_EQ(lf_popen("true", "r"), -E_NFILES);
    // lfile_chk is what releases the entries here; nothing else closes them before entry 1 is
    // handed out again.
    for (int i : open)
        EXPECT_EQ(lfile_chk(i), 0);
    int i = lf_fopen(p.c_str(), "r");
    EXPECT_EQ(i, 1); // entries were freed on close
    lf_close(i);
}

TEST_F(LfTest, PipesAndShellStatuses)
{
    int i = lf_popen("echo hi; exit 3", "r");
    ASSERT_GT(i, 0);
    char buf[8] = {};
    EXPECT_EQ(lf_read(i, 3, buf), 3);
    EXPECT_STREQ(buf, "hi\n");
    // Unlike kvf_close, this passes the command's exit status on.
    EXPECT_EQ(lf_close(i), 3);

    const char *killer = "kill -9 $$";
    i = lf_popen(killer, "r");
    EXPECT_EQ(lf_close(i), -E_SYSTEM);
    EXPECT_EQ(errname_s(), killer);
    clrerr();

    // A child reaped by someone else: success, and the entry is free.
    i = lf_popen("exit 5", "r");
    ASSERT_GT(i, 0);
    int st;
    // Collects the child before lf_close can, so its status 5 is lost and the close reports 0.
    // wait takes any child, which works because no other is running.
    while (wait(&st) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(lf_close(i), 0);
    EXPECT_EQ(lf_close(i), -E_BADARG);

    EXPECT_EQ(shellcmd("exit 3"), 3);
    EXPECT_EQ(shellcmd("kill -9 $$"), -E_SYSTEM);
    clrerr();
    EXPECT_EQ(file_ren((dir + "/none").c_str(), (dir + "/x").c_str()), -E_NOTFOUND);
    EXPECT_EQ(errname_s(), dir + "/none");
}

TEST_F(LfTest, Stat)
{
    std::string p = file("s", "12345");
    // Sets the mode explicitly so that the umask has no say. The answer is the owner's digit, 6
    // for 0640, while root is expected to get 7.
    chmod(p.c_str(), 0640);
    int32_t v = -1;
    EXPECT_EQ(lf_stat(8, p.c_str(), &v), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(lf_stat(0, p.c_str(), &v), 0);
    EXPECT_EQ(v, geteuid() == 0 ? 7 : 6);
    EXPECT_EQ(lf_stat(0, dir.c_str(), &v), 0); // a directory
    EXPECT_EQ(v, 0);
    EXPECT_EQ(lf_stat(0, (dir + "/none").c_str(), &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(errfirst(), 0);
    // Here the error code is also stored in the result, not just returned.
    EXPECT_EQ(lf_stat(8, (dir + "/none").c_str(), &v), -E_NOTFOUND);
    EXPECT_EQ(v, -E_NOTFOUND);
    EXPECT_EQ(errname_s(), dir + "/none");
    EXPECT_EQ(lf_unlink(p.c_str()), 0);
    EXPECT_EQ(access(p.c_str(), F_OK), -1);
}

// The child locks bytes 2 to 5 and reports through one pipe, then waits on the other so that it
// still holds them while the parent tries. Byte 3 and bytes 4 to 5 are refused with 0, bytes 6 to
// 7 are granted with 1.
TEST_F(LfTest, TryLockOnRegionHeldByAnotherProcess)
{
    std::string p = file("l", "0123456789");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int i = lf_open(p.c_str(), O_RDWR, 0);
        int ok = lf_lock(i, 1, 2, 4);
        char c = ok == 1 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int i = lf_open(p.c_str(), O_RDWR, 0);
    char buf[4];
    EXPECT_EQ(lf_read(i, 3, buf), 3); // read-ahead must not matter
    clrerr();
    EXPECT_EQ(lf_lock(i, 2, 3, 1), 0); // held: 0, not an error
    EXPECT_EQ(errfirst(), 0);
    EXPECT_EQ(lf_lock(i, 3, 4, 2), 0);
    EXPECT_EQ(lf_lock(i, 2, 6, 2), 1); // outside the held region
    EXPECT_EQ(lf_lock(i, 0, 6, 2), 1);
    (void)!write(done[1], "x", 1);
    int st;
    // The lock ends with the child, so the last attempt must wait until it has exited.
    waitpid(pid, &st, 0);
    EXPECT_EQ(lf_lock(i, 2, 3, 1), 1); // free once the holder is gone
    lf_close(i);
}

TEST_F(LfTest, InjectedWriteFailureIsDiskFull)
{
    int i = lf_fopen(file("w").c_str(), "w");
    ASSERT_GT(i, 0);
    // The second write fails. It shows up in that very lf_write, with no flush in between, whereas
    // kvf_fputs would still succeed into its buffer.
    kvf_failwrite(2);
    EXPECT_EQ(lf_write(i, "ab", 2), 0);
    EXPECT_EQ(lf_write(i, "cd", 2), -E_DISKFULL);
    EXPECT_EQ(lf_write(i, "ef", 2), 0); // one shot
    lf_close(i);
}
