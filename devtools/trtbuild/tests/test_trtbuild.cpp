// The compiler as a program: archive and index files, single files,
// compile-all runs, and runs against an archive that others use.
#include "trtfix.h"

#include <chrono>
#include <thread>

namespace {

using trtfix::Folder;

class Trtbuild : public Folder {
protected:
    // Loads name from the folder's archive in this process.
    int load(const std::string &name)
    {
        setenv("KVLDIR", root.c_str(), 1);
        Ini_malloc(8192, 2);
        kvf_setspare("/dev/null");
        if (vol_init(nullptr) < 0 || kvf_reserve(8) < 0)
            return -1;
        clrerr();
        int slot = qtx_ini(nullptr, name.c_str(), "APP");
        if (slot < 0)
            return slot;
        prg_obj p{};
        p.pool = kvg_newpool(nullptr, nullptr);
        int r = qtx_load(slot, name.c_str(), &p);
        if (r >= 0)
            prg_free(&p);
        qtx_close(slot);
        return r;
    }
};

TEST_F(Trtbuild, NewFolderGetsIndexArchiveAndTimestamp)
{
    source("MENU", "DEBUT\nFIN\n");
    auto r = run({"APP", "MENU"});
    ASSERT_EQ(r.status, 0) << r.out;
    const trtfix::bytes ind = {0, 0, 'M', 'E', 'N', 'U', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C};
    EXPECT_EQ(index(), ind);
    trtfix::bytes d = data();
    ASSERT_GE(d.size(), 8u);
    EXPECT_EQ(trtfix::bytes(d.begin(), d.begin() + 8), (trtfix::bytes{0, 0, 0, 0, 0, 0, 0, 0x0C}));
    EXPECT_TRUE(exists("timestamp"));
    EXPECT_TRUE(trtfix::slurp(app + "/timestamp").empty());
    EXPECT_EQ(check(), "");
    EXPECT_EQ(load("MENU"), 0);
}

TEST_F(Trtbuild, RefusalsEndWithTheirErrorNumber)
{
    struct {
        const char *id;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
    } cases[] = {
        {"usage", {"APP"}, {}, 1},
        {"name of 13", {"APP", "ABCDEFGHIJKLM"}, {}, 108},
        {"pattern without archive", {"APP", "A*"}, {{"KVLNOAR", "1"}}, 66},
        {"no folder", {"NOWHERE", "MENU"}, {}, 73},
    };
    for (auto &c : cases) {
        auto r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.id << "\n" << r.out;
        EXPECT_FALSE(exists("archive.qtx")) << c.id;
    }
    auto r = run({"APP", "ABSENT"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("ABSENT.src"), std::string::npos) << r.out;
    EXPECT_LT(record("ABSENT"), 0);
    EXPECT_NE(run({"APP"}).out.find("Application Traitement"), std::string::npos);
}

TEST_F(Trtbuild, SingleFileOnlyAddsTheNameOnce)
{
    source("ONE", "A\n");
    auto r = run({"APP", "ONE"}, {{"KVLNOAR", "x"}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(exists("archive.qtx"));
    EXPECT_TRUE(exists("TRT/ONE.kvl"));
    trtfix::bytes first = index();
    EXPECT_EQ(first, (trtfix::bytes{0, 0, 'O', 'N', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    ASSERT_EQ(run({"APP", "ONE"}, {{"KVLNOAR", "x"}}).status, 0);
    EXPECT_EQ(index(), first);
}

TEST_F(Trtbuild, KvlgenWantsExactlyTrue)
{
    source("G", "A\n");
    ASSERT_EQ(run({"APP", "G"}, {{"KVLGEN", "true"}}).status, 0);
    EXPECT_FALSE(exists("TRT/G.kvl"));
    ASSERT_EQ(run({"APP", "G"}, {{"KVLGEN", "TRUE"}}).status, 0);
    EXPECT_TRUE(exists("TRT/G.kvl"));
    EXPECT_EQ(load("G"), 0);
}

TEST_F(Trtbuild, CompileAllGoesOnAfterAFailureAndReportsIt)
{
    source("AONE", "X\n");
    source("ABAD", "X\nERREUR = = 1\n");
    source("ATWO", "Y\n");
    source("ATOOLONGNAME1", "X\n"); // stem of 13: not listed
    source("B", "X\n");             // does not match
    auto r = run({"APP", "A*"});
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_NE(r.out.find("Il y a 3 fichiers a parcourir"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Ligne 2, colonne"), std::string::npos) << r.out;
    EXPECT_GE(record("AONE"), 0);
    EXPECT_GE(record("ATWO"), 0);
    EXPECT_LT(record("ABAD"), 0);
    EXPECT_LT(record("B"), 0);
    auto log = trtfix::slurp(app + "/MCHTRA/trtbuild_err.log");
    std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("Traitement ABAD"), std::string::npos) << text;
    EXPECT_NE(text.find("Il y a eu une erreur\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Parcours de 3 fichiers au total"), std::string::npos) << text;
    EXPECT_EQ(check(), "");
    EXPECT_EQ(load("AONE"), 0);
    EXPECT_EQ(load("ATWO"), 0);

    source("ABAD", "Z\n");
    r = run({"APP", "A*"});
    EXPECT_EQ(r.status, 0) << r.out;
    log = trtfix::slurp(app + "/MCHTRA/trtbuild_err.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("Il n'y a eu aucune erreur"), std::string::npos);
    EXPECT_EQ(check(), "");
}

TEST_F(Trtbuild, ReplacementFreesTheOldObject)
{
    source("P", "A\nB\n");
    ASSERT_EQ(run({"APP", "P"}).status, 0);
    uint32_t a1 = address("P");
    size_t size1 = data().size();
    source("P", "A\nB\nC\n");
    ASSERT_EQ(run({"APP", "P"}).status, 0);
    EXPECT_NE(address("P"), a1);
    for (int i = 0; i < 4; i++) {
        source("P", std::string("A\nB\n") + std::string(static_cast<size_t>(i), 'C') + "\n");
        ASSERT_EQ(run({"APP", "P"}).status, 0);
        ASSERT_EQ(check(), "") << i;
    }
    // Space is reused: the archive does not grow by a whole object per run.
    EXPECT_LT(data().size(), size1 * 3);
    EXPECT_EQ(load("P"), 0);
}

TEST_F(Trtbuild, ReplacementWaitsForTheUseCount)
{
    source("W", "A\n");
    ASSERT_EQ(run({"APP", "W"}).status, 0);
    uint32_t before = address("W");
    set_use("W", 1);
    std::string out = root + "/wait.out";
    pid_t p = start({"APP", "W"}, {{"KVLTRTWAIT", "30"}}, out);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    int st = 0;
    EXPECT_EQ(waitpid(p, &st, WNOHANG), 0) << "finished while the object was in use";
    EXPECT_EQ(address("W"), before);
    set_use("W", 0);
    EXPECT_EQ(finish(p), 0);
    EXPECT_NE(address("W"), before);
    EXPECT_EQ(check(), "");
    auto o = trtfix::slurp(out);
    EXPECT_NE(std::string(o.begin(), o.end()).find("Attente"), std::string::npos);
    EXPECT_EQ(load("W"), 0);
}

// A loader killed while it held the object's use count does not block
// the replacement for ever, whatever the bound of the wait: the count is
// cleared when the wait ends and the new version is published.
TEST_F(Trtbuild, ACountLeftByAKilledLoaderIsClearedWithinTheWait)
{
    source("H", "A\n");
    ASSERT_EQ(run({"APP", "H"}).status, 0);
    for (const char *wait : {"0", "2"}) {
        SCOPED_TRACE(wait);
        uint32_t before = address("H");
        pid_t p = fork();
        if (p == 0) {
            // A loader that dies between taking the count and giving it back.
            setenv("KVLDIR", root.c_str(), 1);
            Ini_malloc(8192, 2);
            kvf_setspare("/dev/null");
            if (vol_init(nullptr) < 0 || kvf_reserve(8) < 0)
                _exit(2);
            int slot = qtx_ini(nullptr, "H", "APP");
            int64_t off = slot > 0 ? ind_lookup(qtx_tab[slot].ind, "H") : -1;
            if (off < 0 || ind_hold(qtx_tab[slot].ind, off) < 0)
                _exit(3);
            raise(SIGKILL);
        }
        ASSERT_EQ(finish(p), 128 + SIGKILL);
        trtfix::bytes ind = index();
        ASSERT_EQ(qtxtest::be32(ind, static_cast<size_t>(record("H"))) >> 16, 1u);
        source("H", std::string("A\nB\n") + (wait[0] == '0' ? "C" : "D") + "\n");
        auto t0 = std::chrono::steady_clock::now();
        auto r = run({"APP", "H"}, {{"KVLTRTWAIT", wait}});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_NE(address("H"), before);
        ind = index();
        EXPECT_EQ(qtxtest::be32(ind, static_cast<size_t>(record("H"))) >> 16, 0u);
        EXPECT_EQ(check(), "");
        EXPECT_EQ(load("H"), 0);
    }
}

// A folder compiled again and again stays the size of its application:
// each compile-all reuses the space its previous versions freed, and every
// stored object's header is on the header chain.
TEST_F(Trtbuild, CompileAllAgainKeepsTheArchiveSize)
{
    for (int i = 0; i < 8; i++) {
        std::string text;
        for (int l = 0; l <= i * 3; l++)
            text += "x" + std::to_string(l) + " = " + std::to_string(l) + "\n";
        source("P" + std::to_string(i), text);
    }
    std::vector<size_t> sizes;
    for (int run_no = 0; run_no < 5; run_no++) {
        auto r = run({"APP", "*"});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(check(), "") << run_no;
        sizes.push_back(data().size());
    }
    // The second run finds the first one's objects in place and takes new
    // space for its own; from then on what a run frees serves the next.
    for (size_t k = 2; k < sizes.size(); k++)
        EXPECT_LE(sizes[k], sizes[1]) << k;
    EXPECT_LE(sizes[1], 2 * sizes[0] + 4096);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(load("P" + std::to_string(i)), 0) << i;
}

// A compile-all killed at each of its writes to the archive in turn, while
// another process keeps loading the same objects, leaves after every kill
// an archive whose blocks tile the file, whose free chain names only free
// blocks and whose header chain only sound headers, holding every indexed
// object; the next run goes on from what the killed one left.
TEST_F(Trtbuild, CompileAllKilledAtEveryWriteLeavesASoundArchive)
{
    auto write_sources = [&](int v) {
        for (int i = 0; i < 3; i++) {
            std::string text;
            for (int l = 0; l <= (v * 7 + i * 5) % 13; l++)
                text += "x" + std::to_string(l) + " = " + std::to_string(v) + "\n";
            source("Q" + std::to_string(i), text);
        }
    };
    write_sources(0);
    ASSERT_EQ(run({"APP", "*"}).status, 0);
    std::string stop = root + "/stop";
    pid_t parent = getpid();
    pid_t loader = fork();
    if (loader == 0) {
        setenv("KVLDIR", root.c_str(), 1);
        Ini_malloc(8192, 2);
        kvf_setspare("/dev/null");
        if (vol_init(nullptr) < 0 || kvf_reserve(8) < 0)
            _exit(2);
        int slot = qtx_ini(nullptr, "", "APP");
        if (slot < 0)
            _exit(3);
        for (int k = 0; access(stop.c_str(), F_OK) != 0 && getppid() == parent; k++) {
            prg_obj p{};
            p.pool = kvg_newpool(nullptr, nullptr);
            std::string name = "Q" + std::to_string(k % 3);
            if (qtx_load(slot, name.c_str(), &p) < 0) {
                std::fprintf(stderr, "load of %s: error %d %s\n", name.c_str(), errfirst(), err_get().name);
                _exit(1);
            }
            prg_free(&p);
            usleep(40000);
        }
        _exit(0);
    }
    struct stopper {
        std::string path;
        pid_t pid;
        ~stopper()
        {
            std::ofstream(path) << "";
            if (pid > 0)
                waitpid(pid, nullptr, 0);
        }
    } guard{stop, loader};
    int n = 1;
    for (;; n++) {
        write_sources(n);
        auto r = run({"APP", "*"}, {{"KVLQTXKILL", std::to_string(n)}});
        if (r.status != 128 + SIGKILL) {
            EXPECT_EQ(r.status, 0) << r.out;
            break;
        }
        std::string c = qtxtest::check_archive(data(), index(), false);
        ASSERT_EQ(c, "") << "killed at write " << n;
        ASSERT_LT(n, 3000);
    }
    EXPECT_GT(n, 30); // the run was killed at each of its writes
    std::ofstream(stop) << "";
    EXPECT_EQ(finish(loader), 0);
    guard.pid = -1;
    EXPECT_EQ(qtxtest::check_archive(data(), index(), false), "");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(load("Q" + std::to_string(i)), 0) << i;
}

TEST_F(Trtbuild, TwoCompilersOnOneArchive)
{
    source("X", "A\nB\n");
    source("Y", "C\n");
    source("Z", "D\n");
    ASSERT_EQ(run({"APP", "Z"}).status, 0);
    auto loop = [&](const std::string &name, int n) {
        pid_t p = fork();
        if (p == 0) {
            for (int i = 0; i < n; i++) {
                int s = finish(start({"APP", name}, {}, root + "/" + name + ".out"));
                if (s != 0)
                    _exit(s);
            }
            _exit(0);
        }
        return p;
    };
    pid_t a = loop("X", 12), b = loop("Y", 12), c = loop("X", 6);
    EXPECT_EQ(finish(a), 0);
    EXPECT_EQ(finish(b), 0);
    EXPECT_EQ(finish(c), 0);
    EXPECT_EQ(check(), "");
    int names = 0;
    for (size_t r = 0; r + 18 <= index().size(); r += 18)
        names += index()[r + 2] != 0;
    EXPECT_EQ(names, 3);
    EXPECT_EQ(load("X"), 0);
    EXPECT_EQ(load("Y"), 0);
    EXPECT_EQ(load("Z"), 0);
}

} // namespace

namespace {

TEST_F(Trtbuild, TheSampleApplicationCompiles)
{
    std::system(("cp " KVL_SOURCE_DIR "/examples/DEMO/TRT/*.src " + app + "/TRT/").c_str());
    auto r = run({"APP", "*"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *name : {"MENU", "CALCUL", "STOCK"}) {
        EXPECT_GE(record(name), 0) << name;
        EXPECT_EQ(load(name), 0) << name;
    }
    EXPECT_EQ(check(), "");
}

} // namespace

namespace {

TEST_F(Trtbuild, ASingleFileThatCannotBeWrittenWholeIsNotLeft)
{
    // More instructions than a section of a compiled file holds.
    std::string big;
    for (int i = 0; i < 14000; i++)
        big += "x = 1\n";
    source("HUGE", big);
    auto r = run({"APP", "HUGE"}, {{"KVLNOAR", "1"}});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_FALSE(exists("TRT/HUGE.kvl"));
    EXPECT_LT(record("HUGE"), 0);
}

} // namespace
