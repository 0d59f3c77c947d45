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

// The table this process keeps of the index against the index file read
// every time, over generated runs: two slots write (each one's writes are
// another handle's "other process"), records are freed from outside, and
// after every step both ways give the same answers for every name and the
// same first free record.  A whole run then leaves the same bytes either
// way, and another process loads every object it names.
TEST_F(QtxIndTest, TableAnswersAsTheFileDoes)
{
    auto run = [&](bool fast, unsigned seed, bytes &d, bytes &ind, std::map<std::string, int> &stored) {
        for (int sl = 1; sl < QTX_SLOTS; sl++)
            if (qtx_tab[sl].ind || qtx_tab[sl].data)
                qtx_close(sl);
        std::system(("rm -f " + folder + "/archive.qtx " + folder + "/qtx.ind").c_str());
        stored.clear();
        ind_setfast(fast);
        int slots[2] = {open_slot(), open_slot()};
        int fd = ::open((folder + "/qtx.ind").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned x = seed;
        auto rnd = [&x](unsigned n) {
            x = x * 1103515245u + 12345u;
            return (x >> 16) % n;
        };
        for (int step = 0; step < 160; step++) {
            int sl = slots[rnd(2)];
            unsigned op = rnd(10);
            std::string name = "P" + std::to_string(rnd(40));
            if (op < 7) { // store a new object or a new version
                prg_obj p;
                int v = static_cast<int>(rnd(1000));
                make(p, v);
                ASSERT_EQ(publish(sl, name.c_str(), p), 0) << err_get().name;
                prg_free(&p);
                stored[name] = v;
            } else if (op < 9) { // a record freed from outside
                int64_t recs = lseek(fd, 0, SEEK_END) / 18;
                if (recs == 0)
                    continue;
                int64_t r = static_cast<int64_t>(rnd(static_cast<unsigned>(recs)));
                uint8_t rec[18];
                ASSERT_EQ(pread(fd, rec, 18, r * 18), 18);
                stored.erase(std::string(reinterpret_cast<char *>(rec + 2), strnlen(reinterpret_cast<char *>(rec + 2), 12)));
                const uint8_t zero[12] = {};
                ASSERT_EQ(pwrite(fd, zero, 12, r * 18 + 2), 12);
                // A reader's use count written before any look-up: the
                // slot's own write must not hide the change before it.
                ASSERT_EQ(ind_useinc(qtx_tab[sl].ind, 0), 1);
                ASSERT_EQ(ind_usedec(qtx_tab[sl].ind, 0), 0);
            } else { // a load
                prg_obj q;
                fresh(q);
                int r = qtx_load(sl, name.c_str(), &q);
                if (stored.count(name)) {
                    EXPECT_EQ(r, 0) << name;
                    EXPECT_EQ(verify(q), stored[name]) << name;
                } else {
                    EXPECT_EQ(r, -E_NOINDEX) << name;
                    clrerr();
                }
                prg_free(&q);
            }
            // Both ways answer alike, from either slot.
            for (int s2 : slots) {
                int hi = qtx_tab[s2].ind;
                ind_setfast(true);
                int64_t f = ind_free(hi); // asked first: no look-up has read the record yet
                ind_setfast(false);
                ASSERT_EQ(f, ind_free(hi)) << "step " << step;
                for (int n = 0; n < 41; n++) {
                    std::string nm = "P" + std::to_string(n);
                    ind_setfast(true);
                    int64_t a = ind_lookup(hi, nm.c_str());
                    int64_t fa = ind_find(hi, nm.c_str());
                    ind_setfast(false);
                    ASSERT_EQ(a, ind_lookup(hi, nm.c_str())) << nm << " step " << step;
                    ASSERT_EQ(fa, ind_find(hi, nm.c_str())) << nm << " step " << step;
                    ASSERT_EQ(a >= 0, stored.count(nm) == 1) << nm << " step " << step;
                }
                ind_setfast(fast);
            }
        }
        close(fd);
        for (int sl : slots)
            qtx_close(sl);
        ind_setfast(true);
        d = data();
        ind = index();
    };
    for (unsigned seed : {1u, 7u, 2024u}) {
        bytes d1, i1, d2, i2;
        std::map<std::string, int> st1, st2;
        run(true, seed, d1, i1, st1);
        if (HasFatalFailure())
            return;
        run(false, seed, d2, i2, st2);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(check_archive(d1, i1), "") << seed;
        EXPECT_NE(live_bytes(d1), d1); // some bytes are not compared
        EXPECT_EQ(live_bytes(d1), live_bytes(d2)) << seed;
        EXPECT_EQ(i1, i2) << seed;
        EXPECT_EQ(st1, st2) << seed;
        // Another process, reading the bytes the fast run left, loads every
        // object named by the index and finds nothing else.
        {
            std::ofstream(folder + "/archive.qtx", std::ios::binary).write(reinterpret_cast<char *>(d1.data()), static_cast<std::streamsize>(d1.size()));
            std::ofstream(folder + "/qtx.ind", std::ios::binary).write(reinterpret_cast<char *>(i1.data()), static_cast<std::streamsize>(i1.size()));
        }
        pid_t k = fork();
        if (k == 0) {
            int t = qtx_ini(nullptr, "", "DEMO");
            int bad = t > 0 ? 0 : 100;
            for (int n = 0; n < 41 && t > 0; n++) {
                std::string nm = "P" + std::to_string(n);
                prg_obj q;
                fresh(q);
                int r = qtx_load(t, nm.c_str(), &q);
                auto it = st1.find(nm);
                if (it == st1.end() ? r != -E_NOINDEX : (r != 0 || verify(q) != it->second))
                    bad++;
                prg_free(&q);
            }
            _exit(bad);
        }
        int wst = 0;
        waitpid(k, &wst, 0);
        EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << seed << " status " << wst;
    }
}
