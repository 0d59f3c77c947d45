/*
 * Exercises the table of buffered files behind the kvf_ calls, in which an open file, pipe or
 * socket is named by a small positive handle and belongs to a memory pool. The fixture gives a
 * test an empty scratch directory, 16 reserved slots and a cleared error state, and afterwards
 * closes what is left open before removing the directory. Tests drive the table through handles,
 * then look at the result from outside it, with slurp, open_fds or the far end of a socket pair.
 * Failures come back as negative error codes. The last test needs no fixture and checks the list
 * of remote archives.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/path.h"

namespace {

// Reads through the standard library rather than the table, so it sees only bytes that have really
// left the table's buffers. A missing file gives an empty string, the same as an empty file.
std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lists this process's descriptors from /proc, which ties the test to Linux. The directory
// stream's own descriptor is left out because it is closed again before the set is used.
std::set<int> open_fds()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    int own = dirfd(d);
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' && atoi(e->d_name) != own)
            fds.insert(atoi(e->d_name));
    closedir(d);
    return fds;
}

class KvfTest : public ::testing::Test {
protected:
    std::string dir;
    static void SetUpTestSuite()
    {
        // Mode 2 takes memory from the system allocator, with a budget of 4096 KB. This runs once,
        // before a test asks for a pool.
        Ini_malloc(4096, 2);
        kvf_setspare("/dev/null");
    }
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/kvlkvfXXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_EQ(kvf_reserve(16), 0);
        clrerr();
    }
    void TearDown() override
    {
        // Disarms a failure that a test may have left armed; it has to come before the closing
        // below, which can still write out pending bytes.
        kvf_failwrite(0);
        EXPECT_EQ(kvf_reserve(0), 0); // closes whatever a test left open
        std::system(("rm -rf " + dir).c_str());
    }
    // The temporary stream is closed at the end of its statement, so the content is in the file
    // before the path is returned. Calling it again with the same name replaces the content.
    std::string file(const char *name, const std::string &content = {})
    {
        std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Pool 0 stands for the default pool. Inside the tests this member hides the system call of
    // the same name.
    int open(const std::string &p, const char *mode, pool_hdl pool = 0)
    {
        path_desc pd;
        path_parse(&pd, p.c_str());
        return kvf_open(pool ? pool : kvg_defpool(), &pd, mode);
    }
};

// The byte at offset n is the digit n % 10, so what a read returns also shows where it started.
std::string digits(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += static_cast<char>('0' + i % 10);
    return s;
}

} // namespace

TEST_F(KvfTest, ReserveLimits)
{
    // 16, used in SetUp, is the largest count accepted.
    EXPECT_EQ(kvf_reserve(17), -E_VALUE);
    ASSERT_EQ(kvf_reserve(0), 0);
    clrerr();
    std::string p = file("a", "x");
    EXPECT_EQ(open(p, "r"), -E_NOKVF);
    char name[256];
    EXPECT_STREQ(errname(name), p.c_str());

    ASSERT_EQ(kvf_reserve(5), 0);
    int h[3];
    for (int &x : h)
        x = open(p, "r");
    // Slots are handed out from 1 upwards, so three opens give handles 1, 2 and 3.
    EXPECT_EQ(h[2], 3);
    // Shrinking to a count that is not 0 must not cut off an open handle, whereas a count of 0
    // closes everything. Once handle 3 is closed, handles 1 and 2 fit into two slots.
    EXPECT_EQ(kvf_reserve(2), -E_NOKVF); // slot 3 is open
    EXPECT_EQ(kvf_close(3), 0);
    EXPECT_EQ(kvf_reserve(2), 0);
    EXPECT_EQ(open(p, "r"), -E_NOKVF); // two in use, two reserved
}

TEST_F(KvfTest, SpareDescriptorsHoldTheFileBudgetAndAreCloseOnExec)
{
    // Drops the 16 slots from SetUp, so that the baseline holds no spares and the three added next
    // can be counted exactly.
    ASSERT_EQ(kvf_reserve(0), 0);
    std::set<int> before = open_fds();
    ASSERT_EQ(kvf_reserve(3), 0);
    std::set<int> after = open_fds();
    EXPECT_EQ(after.size(), before.size() + 3);
    int h = open(file("a", "x"), "r");
    ASSERT_GT(h, 0);
    EXPECT_EQ(open_fds().size(), before.size() + 3); // a spare made room for the file
    // Looks at each descriptor that is new since the baseline, the spares as well as the opened
    // file, so that none would leak into a program started with exec.
    for (int fd : open_fds()) {
        if (!before.count(fd)) {
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        }
    }
    // The total must not drop here: a spare takes the place of the closed file, so the next open
    // finds its descriptor.
    kvf_close(h);
    EXPECT_EQ(open_fds().size(), before.size() + 3);
}

// Follows one position through the test: 200 bytes read, back 10 to 190, 3 read to 193, back 150
// to 43. Offset 190 holds '0' and offset 43 holds '3', which explains the expected strings.
TEST_F(KvfTest, ReadSeekTellInsideTheBuffer)
{
    std::string p = file("r", digits(1000));
    int h = open(p, "r");
    ASSERT_GT(h, 0);
    char buf[300];
    EXPECT_EQ(kvf_fread(h, buf, 200), 200);
    EXPECT_EQ(kvf_fseek(h, -10, 1), 0); // inside the held data
    EXPECT_EQ(kvf_ftell(h), 190);
    EXPECT_EQ(kvf_fread(h, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(kvf_fseek(h, 0, 1), 0); // whence 1, offset 0: result 0
    EXPECT_EQ(kvf_ftell(h), 193);
    EXPECT_EQ(kvf_fseek(h, -150, 1), 0); // outside: the file is seeked
    EXPECT_EQ(kvf_ftell(h), 43);
    EXPECT_EQ(kvf_fread(h, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "34");
    // Only 5 of the 1000 bytes lie beyond 995, so the request for 10 returns 5 and the next
    // kvf_getc reports end of file with 0.
    EXPECT_EQ(kvf_fseek(h, 995, 0), 0);
    EXPECT_EQ(kvf_fread(h, buf, 10), 5); // short only at end of file
    unsigned char c;
    EXPECT_EQ(kvf_getc(h, &c), 0);
    EXPECT_EQ(kvf_fseek(99, 0, 0), -E_BADARG);
    EXPECT_EQ(kvf_close(h), 0);
    // The first close freed the slot, so the same number is now a bad argument.
    EXPECT_EQ(kvf_close(h), -E_BADARG);
}

// Reading ahead leaves the file's own offset beyond the position the caller sees, and a write must
// go to the latter. Here "XY" replaces bytes 100 and 101, the length stays 300, and bytes 98 to
// 103 become "89XY23".
TEST_F(KvfTest, WriteAfterPartialReadLandsAtTheLogicalPosition)
{
    std::string p = file("w", digits(300));
    int h = open(p, "r+");
    ASSERT_GT(h, 0);
    char buf[200];
    EXPECT_EQ(kvf_fread(h, buf, 200), 200);
    EXPECT_EQ(kvf_fseek(h, -100, 1), 0); // read position 100, file at 200
    EXPECT_EQ(kvf_fwrite(h, "XY", 2), 0);
    EXPECT_EQ(kvf_ftell(h), 102);
    EXPECT_EQ(kvf_fread(h, buf, 3), 3); // pending bytes go out first
    EXPECT_EQ(std::string(buf, 3), "234");
    EXPECT_EQ(kvf_close(h), 0);
    std::string all = slurp(p);
    EXPECT_EQ(all.size(), 300u);
    EXPECT_EQ(all.substr(98, 6), "89XY23");
}

TEST_F(KvfTest, LargeWritesSpillTheBuffer)
{
    std::string p = dir + "/big";
    int h = open(p, "w");
    ASSERT_GT(h, 0);
    std::string data = digits(10000);
    // The first half is passed with a length, the second as a string that ends at its zero byte.
    // The position then reads 10000, and kvf_uput adds its terminator after "end".
    EXPECT_EQ(kvf_fwrite(h, data.data(), 5000), 0);
    EXPECT_EQ(kvf_fputs(h, data.c_str() + 5000), 0);
    EXPECT_EQ(kvf_ftell(h), 10000);
    EXPECT_EQ(kvf_uput(h, "end", '\n'), 0);
    EXPECT_EQ(kvf_putc(h, '!'), 0);
    EXPECT_EQ(kvf_close(h), 0);
    EXPECT_EQ(slurp(p), data + "end\n!");
}

// Shows how the line readers stop. They return 1 when they meet the delimiter or the limit and 0
// at end of file, even if bytes were delivered, so a caller must look at the buffer before taking
// 0 as "nothing read".
TEST_F(KvfTest, LinesBytesAndPushBack)
{
    std::string line20 = "abcdefghijklmnopqrst";
    std::string p = file("l", line20 + "\nsecond\nlast");
    int h = open(p, "r");
    ASSERT_GT(h, 0);
    EXPECT_EQ(kvf_ungetc(h, 'z'), -E_BADARG); // nothing read yet
    char name[256];
    EXPECT_STREQ(errname(name), "kvf_ungetc");
    char buf[32];
    int n = -1;
    EXPECT_EQ(kvf_uget(h, buf, '\n', 10, &n), 1);
    EXPECT_EQ(n, 10);
    EXPECT_STREQ(buf, "abcdefghij");
    // Continues with the other ten letters of the same line. The newline ends the read but is not
    // stored, unlike with kvf_fgets below, which keeps it.
    EXPECT_EQ(kvf_uget(h, buf, '\n', 30, &n), 1);
    EXPECT_STREQ(buf, "klmnopqrst");
    // A size of 4 leaves room for three characters and the terminating zero.
    EXPECT_EQ(kvf_fgets(h, buf, 4), 1); // stopped at the size
    EXPECT_STREQ(buf, "sec");
    EXPECT_EQ(kvf_fgets(h, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "ond\n");
    unsigned char c;
    EXPECT_EQ(kvf_getc(h, &c), 1);
    // The byte pushed back need not be the one read: 'l' was taken, 'L' goes back, and the next
    // line reads "Last".
    EXPECT_EQ(kvf_ungetc(h, 'L'), 1);
    EXPECT_EQ(kvf_fgets(h, buf, sizeof buf), 0); // end of file without a newline
    EXPECT_STREQ(buf, "Last");
    EXPECT_EQ(kvf_uget(h, buf, '\n', 10, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(kvf_close(h), 0);
}

TEST_F(KvfTest, DeleteOnCloseAndPathOperations)
{
    std::string p = file("d", "x");
    int h = open(p, "r");
    ASSERT_GT(h, 0);
    EXPECT_STREQ(kvf_path(h), p.c_str());
    EXPECT_EQ(kvf_pool(h), kvg_defpool());
    EXPECT_EQ(kvf_delclose(h), 0);
    EXPECT_EQ(kvf_close(h), 0);
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    // A closed handle answers 0 and a null pointer.
    EXPECT_EQ(kvf_pool(h), 0u);
    EXPECT_EQ(kvf_path(h), nullptr);

    path_desc pd;
    path_parse(&pd, file("s", "12345").c_str());
    EXPECT_EQ(kvf_stat(&pd, 8), 5);
    char phys[256];
    EXPECT_EQ(kvf_resolve(&pd, phys), 1);
    EXPECT_EQ(kvf_unlink(&pd), 0);
    EXPECT_EQ(kvf_resolve(&pd, phys), 0);
    // Query 0 treats a missing file as an ordinary answer of 0, while query 8, the size, reports
    // an error for it.
    EXPECT_EQ(kvf_stat(&pd, 0), 0);
    EXPECT_EQ(kvf_stat(&pd, 8), -E_NOTFOUND);
}

TEST_F(KvfTest, PoolsOwnTheirFiles)
{
    // A failed open frees the requesting pool.
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(open(dir + "/none", "r", p), -E_NOTFOUND);
    EXPECT_EQ(kvg_index(p), 0);

    // Freeing a pool writes out and closes its files.
    p = kvg_newpool(nullptr, nullptr);
    std::string f = dir + "/pf";
    int h = open(f, "w", p);
    ASSERT_GT(h, 0);
    EXPECT_EQ(kvf_fputs(h, "kept"), 0);
    EXPECT_EQ(kvg_free(p), 0);
    EXPECT_EQ(kvf_pool(h), 0u);
    EXPECT_EQ(slurp(f), "kept");

    // With every reserved slot taken, an unkept pool gives its slot back.
    ASSERT_EQ(kvf_reserve(0), 0);
    ASSERT_EQ(kvf_reserve(2), 0);
    std::string a = file("a", "x");
    pool_hdl p1 = kvg_newpool(nullptr, nullptr), p2 = kvg_newpool(nullptr, nullptr);
    pool_hdl p3 = kvg_newpool(nullptr, nullptr), p4 = kvg_newpool(nullptr, nullptr);
    // New pools start out kept, so only p1 may be sacrificed. p3 therefore gets slot 1 from it,
    // and p4 finds just the kept p2 and p3 and is itself freed by its failed open.
    kvg_unkeep(p1);
    EXPECT_EQ(open(a, "r", p1), 1);
    EXPECT_EQ(open(a, "r", p2), 2);
    EXPECT_EQ(open(a, "r", p3), 1); // p1 was freed for it
    EXPECT_EQ(kvg_index(p1), 0);
    EXPECT_EQ(open(a, "r", p4), -E_NOKVF); // nothing reclaimable
    EXPECT_EQ(kvg_index(p4), 0);
    kvg_free(p2);
    kvg_free(p3);
}

// Freeing a pool closes exactly its own files, however many it opened and
// closed by hand before; a pool without files leaves every file alone.
TEST_F(KvfTest, FreeingAPoolClosesOnlyItsOwnFiles)
{
    std::string a = file("a", "x");
    pool_hdl p = kvg_newpool(nullptr, nullptr), q = kvg_newpool(nullptr, nullptr);
    // Handles of the two pools are interleaved, and h3 from the middle of p's files is closed by
    // hand, so freeing p has to find h1 and h4 around a gap without touching h2.
    int h1 = open(a, "r", p), h2 = open(a, "r", q), h3 = open(a, "r", p), h4 = open(a, "r", p);
    ASSERT_GT(h1, 0);
    ASSERT_GT(h2, 0);
    ASSERT_GT(h3, 0);
    ASSERT_GT(h4, 0);
    EXPECT_EQ(kvf_close(h3), 0);
    pool_hdl none = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(kvg_free(none), 0);
    EXPECT_EQ(kvf_pool(h1), p);
    EXPECT_EQ(kvf_pool(h2), q);
    EXPECT_EQ(kvf_pool(h4), p);
    EXPECT_EQ(kvg_free(p), 0);
    EXPECT_EQ(kvf_pool(h1), 0u);
    EXPECT_EQ(kvf_pool(h4), 0u);
    EXPECT_EQ(kvf_pool(h2), q);
    // The freed pool's number comes back with a new generation: it owns
    // nothing, and a file it opens closes with it.
    pool_hdl again = kvg_newpool(nullptr, nullptr);
    int h5 = open(a, "r", again);
    ASSERT_GT(h5, 0);
    EXPECT_EQ(kvg_free(again), 0);
    EXPECT_EQ(kvf_pool(h5), 0u);
    EXPECT_EQ(kvf_pool(h2), q);
    EXPECT_EQ(kvg_free(q), 0);
    EXPECT_EQ(kvf_pool(h2), 0u);
}

TEST_F(KvfTest, Pipes)
{
    // The exit status 3 is dropped by kvf_close, which returns 0; only a shell killed by a signal,
    // as in the next command, makes the close fail.
    int h = kvf_popen(kvg_defpool(), "printf 'a\\nb\\n'; exit 3", "r", "");
    ASSERT_GT(h, 0);
    char buf[8];
    EXPECT_EQ(kvf_fgets(h, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "a\n");
    EXPECT_EQ(kvf_close(h), 0); // the exit status is not passed on
    h = kvf_popen(kvg_defpool(), "kill -9 $$", "r", nullptr);
    ASSERT_GT(h, 0);
    EXPECT_EQ(kvf_close(h), -E_SYSTEM);
    clrerr();
    // A non-empty last argument is refused; an empty string and a null pointer are both accepted.
    EXPECT_EQ(kvf_popen(kvg_defpool(), "true", "r", "srv"), -E_NOTSUP);
    h = kvf_popen(kvg_defpool(), "true", "r", "");
    EXPECT_EQ(h, 1); // the slots went back
    kvf_close(h);

    // One reserved slot cannot hold a pipe; the slot taken for it comes back.
    ASSERT_EQ(kvf_reserve(0), 0);
    ASSERT_EQ(kvf_reserve(1), 0);
    EXPECT_EQ(kvf_popen(kvg_defpool(), "true", "r", ""), -E_NOKVF);
    clrerr();
    h = open(file("a", "x"), "r");
    EXPECT_EQ(h, 1);
    kvf_close(h);
}

TEST_F(KvfTest, WriteAfterPushBackOnASocketKeepsTheUnreadByte)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "a", 1), 1);
    int h = kvf_sopen(kvg_defpool(), sv[0], "a+", "sock");
    ASSERT_GT(h, 0);
    unsigned char c = 0;
    ASSERT_EQ(kvf_getc(h, &c), 1);
    ASSERT_EQ(kvf_ungetc(h, c), 1);
    // Before writing to a disk file the position can be moved back over unread bytes, but a socket
    // cannot seek. The byte pushed back must stay readable, and no error may be recorded.
    EXPECT_EQ(kvf_fwrite(h, "XY", 2), 0); // cannot step back: goes straight down
    EXPECT_EQ(errfirst(), 0);
    EXPECT_EQ(kvf_getc(h, &c), 1);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(kvf_fflush(h), 0);
    char peer[4] = {};
    // MSG_DONTWAIT makes missing bytes fail the test instead of blocking it, and the spare room in
    // the buffer would reveal extra ones.
    EXPECT_EQ(recv(sv[1], peer, sizeof peer, MSG_DONTWAIT), 2);
    EXPECT_EQ(std::string(peer, 2), "XY");
    EXPECT_EQ(kvf_close(h), 0);
    close(sv[1]);
}

TEST_F(KvfTest, InjectedWriteFailure)
{
    std::string p = dir + "/full";
    int h = open(p, "w");
    ASSERT_GT(h, 0);
    // The count picks which write to the file fails, here the next one, and the failure happens
    // once. The failed flush discards "abc", so only "def" reaches the file.
    kvf_failwrite(1);
    EXPECT_EQ(kvf_fputs(h, "abc"), 0); // still buffered
    EXPECT_EQ(kvf_fflush(h), -E_DISKFULL);
    EXPECT_EQ(kvf_fputs(h, "def"), 0);
    EXPECT_EQ(kvf_close(h), 0);
    EXPECT_EQ(slurp(p), "def");

    h = open(p, "w");
    kvf_failwrite(1);
    EXPECT_EQ(kvf_fputs(h, "abc"), 0);
    EXPECT_EQ(kvf_close(h), -E_DISKFULL); // reported, and the slot is released
    EXPECT_EQ(kvf_pool(h), 0u);
}

TEST_F(KvfTest, TwoProcessesIncrementOneRecordUnderLock)
{
    std::string p = file("counter", std::string(8, '\0'));
    // Returns a different number for each step that can fail, because the child can report only
    // through its exit status. The file is opened in here, after the fork, so the two processes do
    // not share a file offset.
    auto work = [&]() -> int {
        int h = open(p, "r+");
        if (h < 0)
            return 1;
        for (int k = 0; k < 1000; k++) {
            if (kvf_lock(h, 1, 0, 8) != 1)
                return 2;
            uint8_t b[8];
            // No seek comes before this read. It relies on kvf_lock moving to the locked offset,
            // since the previous round left the position at 8, the end of the file. It must also
            // fetch fresh bytes, as the other process may have changed them.
            if (kvf_fread(h, b, 8) != 8)
                return 3;
            uint64_t v = 0;
            for (uint8_t x : b)
                v = v << 8 | x;
            v++;
            // Stores the number with its highest byte first, matching the loop that read it; 2000
            // ends up as 07 D0 in the last two bytes.
            for (int i = 7; i >= 0; i--, v >>= 8)
                b[i] = static_cast<uint8_t>(v);
            if (kvf_fseek(h, 0, 0) != 0 || kvf_fwrite(h, b, 8) != 0)
                return 4;
            // The new value has to be in the file before the lock goes, or the other process would
            // read the old one and an increment would be lost.
            if (kvf_lock(h, 0, 0, 8) != 1)
                return 5;
        }
        return kvf_close(h) == 0 ? 0 : 6;
    };
    pid_t pid = fork();
    // _exit keeps the child from running the test program's exit handlers and flushing copied
    // output.
    if (pid == 0)
        _exit(work());
    int mine = work();
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(mine, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string all = slurp(p);
    ASSERT_EQ(all.size(), 8u);
    uint64_t v = 0;
    // Without the cast a byte such as D0 could be negative as a char and set all the higher bits
    // of v.
    for (char x : all)
        v = v << 8 | static_cast<uint8_t>(x);
    EXPECT_EQ(v, 2000u);
}

TEST_F(KvfTest, SocketReadWriteReadLosesNothing)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "ab", 2), 2);
    int h = kvf_sopen(kvg_defpool(), sv[0], "a+", "sock");
    ASSERT_GT(h, 0);
    unsigned char c = 0;
    ASSERT_EQ(kvf_getc(h, &c), 1);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(kvf_fputs(h, "XY"), 0); // turns to writing with "b" unread
    EXPECT_EQ(kvf_fflush(h), 0);
    char peer[4] = {};
    EXPECT_EQ(recv(sv[1], peer, sizeof peer, MSG_DONTWAIT), 2);
    EXPECT_EQ(std::string(peer, 2), "XY");
    ASSERT_EQ(write(sv[1], "c", 1), 1);
    // Ends the peer's sending side so that the loop below meets end of file instead of waiting for
    // more. It must collect the old "b" ahead of the new "c".
    shutdown(sv[1], SHUT_WR);
    std::string rest;
    while (kvf_getc(h, &c) == 1)
        rest += static_cast<char>(c);
    EXPECT_EQ(rest, "bc");
    EXPECT_EQ(kvf_close(h), 0);
    close(sv[1]);
}

TEST(KvfArchives, ListOfRemoteArchivesStopsAtTheFirstEmptyName)
{
    rfs_qtxent list[256] = {};
    // Entry 0 is there even with an empty cache, so cache entry k appears at list[k + 1]. Two
    // names before the gap at index 2 give 3, and "AFTERGAP" is not reached.
    EXPECT_EQ(rfs_qtxlist(list), 1);
    rfs_qtxcache[0] = {"ARCH", 3, 7};
    rfs_qtxcache[1] = {"LIB", 3, 9};
    rfs_qtxcache[3] = {"AFTERGAP", 4, 1};
    EXPECT_EQ(rfs_qtxlist(list), 3);
    EXPECT_STREQ(list[1].name, "ARCH");
    EXPECT_EQ(list[1].handle, 7);
    EXPECT_STREQ(list[2].name, "LIB");
    EXPECT_EQ(list[3].name[0], 0);
    // The cache is global, so it is emptied for whatever runs next.
    memset(rfs_qtxcache, 0, sizeof rfs_qtxcache);
}
