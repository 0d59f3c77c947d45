#include "runtime/tests/qtx_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>

using namespace qtxtest;

namespace {

class QtxIndTest : public QtxEnv {
protected:
    int s = 0;
    int h = 0;
    void SetUp() override
    {
        QtxEnv::SetUp();
        s = open_slot();
        h = qtx_tab[s].ind;
    }
    // Appends a record named name with address a.
    void put(const char *name, uint32_t a)
    {
        std::snprintf(qtx_tab[s].name, sizeof qtx_tab[s].name, "%s", name);
        qtx_tab[s].freerec = 0;
        ASSERT_EQ(ind_put(s, a), 1);
    }
};

} // namespace

TEST_F(QtxIndTest, LookupsInEmptyAndLargeIndexes)
{
    EXPECT_EQ(ind_find(h, "MENU"), 0);
    EXPECT_EQ(ind_pos(h, "MENU", s), -E_NOINDEX);
    EXPECT_STREQ(err_get().name, "MENU");
    EXPECT_EQ(ind_free(h), 0);
    EXPECT_EQ(ind_count(h), 0);
    for (int i = 0; i < 300; i++) {
        char n[13];
        std::snprintf(n, sizeof n, "N%d", i);
        put(n, 1000 + static_cast<uint32_t>(i));
    }
    EXPECT_EQ(ind_count(h), 300);
    // Record 250 sits in the second block of 227 records.
    EXPECT_EQ(ind_pos(h, "N250", s), 4500);
    EXPECT_EQ(qtx_tab[s].hda, 1250u);
    EXPECT_EQ(ind_find(h, "N299"), 1299);
    EXPECT_EQ(ind_find(h, "N300"), 0);
    EXPECT_EQ(ind_free(h), 0); // the zero padding of the last block is no record
}

TEST_F(QtxIndTest, TwelveCharacterNamesAndFreeRecords)
{
    put("ABCDEFGHIJKL", 77);
    bytes b = index();
    ASSERT_EQ(b.size(), 18u);
    EXPECT_EQ(b[13], 'L');
    EXPECT_EQ(ind_find(h, "ABCDEFGHIJKL"), 77);
    put("SECOND", 78);
    // Free record 1, then reuse it.
    bytes zero(12, 0);
    int fd = ::open((folder + "/qtx.ind").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, zero.data(), 12, 18 + 2), 12);
    close(fd);
    EXPECT_EQ(ind_free(h), 18);
    std::snprintf(qtx_tab[s].name, sizeof qtx_tab[s].name, "THIRD");
    qtx_tab[s].freerec = 18;
    ASSERT_EQ(ind_put(s, 79), 1);
    EXPECT_EQ(qtx_tab[s].freerec, 0);
    EXPECT_EQ(ind_find(h, "THIRD"), 79);
    EXPECT_EQ(ind_count(h), 2);
    EXPECT_EQ(ind_sethda(h, 18, 0x01020304), 1);
    EXPECT_EQ(ind_find(h, "THIRD"), 0x01020304);
}

TEST_F(QtxIndTest, UseCounts)
{
    put("A", 12);
    EXPECT_EQ(ind_getuse(h, 0), 0);
    EXPECT_EQ(ind_usedec(h, 0), 0);
    EXPECT_EQ(ind_getuse(h, 0), 0);
    EXPECT_EQ(ind_useinc(h, 0), 1);
    EXPECT_EQ(ind_hold(h, 0), 1);
    EXPECT_EQ(ind_getuse(h, 0), 2);
    EXPECT_EQ(ind_release(h, 0), 1);
    EXPECT_EQ(ind_getuse(h, 0), 1);
    EXPECT_EQ(ind_getuse(h, 18 * 5), 0); // past the end
    EXPECT_EQ(ind_lock(h, 0, 1), -1);
    EXPECT_EQ(ind_lock(h, 0, 3), 1);

    // Two processes each hold the record once.
    ind_usedec(h, 0);
    pid_t kids[2];
    for (pid_t &k : kids) {
        k = fork();
        if (k == 0) {
            int t = qtx_ini(nullptr, "", "DEMO");
            _exit(t > 0 && ind_hold(qtx_tab[t].ind, 0) == 1 ? 0 : 1);
        }
    }
    for (pid_t k : kids) {
        int st;
        waitpid(k, &st, 0);
        EXPECT_EQ(st, 0);
    }
    EXPECT_EQ(ind_getuse(h, 0), 2);
}

TEST_F(QtxIndTest, SwitchWaitsForHolders)
{
    put("A", 12);
    ASSERT_EQ(ind_useinc(h, 0), 1);
    pid_t k = fork();
    if (k == 0) {
        // A reader that finishes loading after a second.
        int t = qtx_ini(nullptr, "", "DEMO");
        sleep(1);
        _exit(t > 0 && ind_release(qtx_tab[t].ind, 0) == 1 ? 0 : 1);
    }
    time_t t0 = time(nullptr);
    uint32_t old = 0;
    EXPECT_EQ(ind_switch(h, 0, 500, &old), 1);
    EXPECT_GE(time(nullptr) - t0, 1);
    EXPECT_EQ(old, 12u);
    EXPECT_EQ(ind_find(h, "A"), 500);
    int st;
    waitpid(k, &st, 0);
    EXPECT_EQ(st, 0);
}

TEST_F(QtxIndTest, SortedListWithoutExcludedAndFreeRecords)
{
    for (const char *n : {"ZED", "*", "ALPHA", "MID"})
        put(n, 12);
    bytes zero(12, 0);
    int fd = ::open((folder + "/qtx.ind").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, zero.data(), 12, 3 * 18 + 2), 12); // MID becomes free
    close(fd);
    char *names[5];
    EXPECT_EQ(ind_list(h, kvg_defpool(), names, "*"), 2);
    EXPECT_STREQ(names[0], "ALPHA");
    EXPECT_STREQ(names[1], "ZED");
    EXPECT_STREQ(names[2], "");
}

// Records another process writes are seen by the next look-up, however
// A record freed by another process is reused by the next new name, even
// when this process has read the whole index before and never looks the
// freed name up: the index does not grow.
TEST_F(QtxIndTest, RecordsFreedLaterAreReused)
{
    put("A", 100);
    put("B", 101);
    put("C", 102);
    EXPECT_EQ(ind_find(h, "C"), 102);
    EXPECT_EQ(ind_free(h), 0);
    int fd = ::open((folder + "/qtx.ind").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint8_t zero[12] = {};
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(pwrite(fd, zero, 12, 18 + 2), 12); // B's record freed
        EXPECT_EQ(ind_free(h), 18);
        qtx_tab[s].freerec = 18;
        std::snprintf(qtx_tab[s].name, sizeof qtx_tab[s].name, "N%d", round);
        ASSERT_EQ(ind_put(s, 200 + round), 1);
        EXPECT_EQ(qtx_tab[s].recoff, 18);
        EXPECT_EQ(ind_find(h, qtx_tab[s].name), 200 + round);
        EXPECT_EQ(ind_count(h), 3);
    }
    close(fd);
}

// warm this process's view of the index: appended records, names written
// into free records before an existing one, records freed, a cut file.
TEST_F(QtxIndTest, OtherWritersAreSeenAtOnce)
{
    put("A", 100);
    put("B", 101);
    put("C", 102);
    for (const char *n : {"A", "B", "C", "X"})
        ind_find(h, n);
    int fd = ::open((folder + "/qtx.ind").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    auto rec = [&](int64_t off, const char *name, uint32_t addr) {
        uint8_t r[18] = {};
        std::strncpy(reinterpret_cast<char *>(r + 2), name, 12);
        r[14] = static_cast<uint8_t>(addr >> 24);
        r[15] = static_cast<uint8_t>(addr >> 16);
        r[16] = static_cast<uint8_t>(addr >> 8);
        r[17] = static_cast<uint8_t>(addr);
        ASSERT_EQ(pwrite(fd, r, 18, off), 18);
    };
    rec(54, "D", 103); // appended
    EXPECT_EQ(ind_find(h, "D"), 103);
    EXPECT_EQ(ind_free(h), 0);
    rec(18, "", 0); // B freed
    EXPECT_EQ(ind_find(h, "B"), 0);
    EXPECT_EQ(ind_pos(h, "B", s), -E_NOINDEX);
    EXPECT_EQ(ind_free(h), 18);
    rec(18, "C", 999); // a C before the C at 36
    EXPECT_EQ(ind_find(h, "C"), 999);
    EXPECT_EQ(ind_pos(h, "C", s), 18);
    EXPECT_EQ(ind_free(h), 0);
    rec(18, "", 0);
    rec(0, "", 0); // the first free record is at 0: none
    EXPECT_EQ(ind_find(h, "C"), 102);
    EXPECT_EQ(ind_find(h, "A"), 0);
    EXPECT_EQ(ind_free(h), 0);
    rec(0, "A", 200);
    EXPECT_EQ(ind_free(h), 18);
    EXPECT_EQ(ind_find(h, "A"), 200);
    ASSERT_EQ(ftruncate(fd, 36 + 5), 0); // cut, with part of a record left
    EXPECT_EQ(ind_find(h, "C"), 0);
    EXPECT_EQ(ind_find(h, "D"), 0);
    EXPECT_EQ(ind_free(h), 18);
    rec(18, "E", 300);
    rec(36, "F", 301);
    EXPECT_EQ(ind_find(h, "F"), 301);
    EXPECT_EQ(ind_find(h, "E"), 300);
    EXPECT_EQ(ind_free(h), 0);
    close(fd);
}
