#include "runtime/tests/qtx_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

#include "runtime/lf.h"

using namespace qtxtest;

namespace {

class QtxTest : public QtxEnv {};

// Length of the race between two writers and a loader, in seconds
// (KVL_RACE_SECONDS overrides it for a longer run).
int race_seconds()
{
    const char *e = std::getenv("KVL_RACE_SECONDS");
    return e && std::atoi(e) > 0 ? std::atoi(e) : 6;
}

} // namespace

TEST_F(QtxTest, NewArchiveAndFirstObject)
{
    int s = open_slot();
    EXPECT_EQ(data(), (bytes{0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 9}));
    EXPECT_TRUE(index().empty());
    EXPECT_EQ(qtx_tab[s].dnew, 1);
    EXPECT_EQ(qtx_tab[s].mode, 1);

    prg_obj p;
    make(p, 3);
    ASSERT_EQ(publish(s, "MENU", p), 0) << err_get().name;
    prg_free(&p);
    EXPECT_EQ(qtx_tab[s].hda, 12u);
    bytes d = data();
    EXPECT_EQ(be32(d, 4), 12u);
    EXPECT_EQ(index(), (bytes{0, 0, 'M', 'E', 'N', 'U', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}));
    EXPECT_EQ(check(), "");

    prg_obj r;
    fresh(r);
    ASSERT_EQ(qtx_load(s, "MENU", &r), 0) << err_get().name;
    EXPECT_EQ(verify(r), 3);
    EXPECT_EQ(r.t_est.count, r.t_exp.count);
    EXPECT_EQ(prg_ist(&r, 0)->line, 1); // the archived header's one line
    std::string phys = folder + "/archive.MENU";
    EXPECT_EQ(std::string(r.name), phys);
    prg_free(&r);

    qtx_hdr h;
    EXPECT_EQ(qtx_gethdr(s, "MENU", &h), 1);
    EXPECT_STREQ(h.name, "MENU");
    EXPECT_STREQ(h.text, "test");
    EXPECT_EQ(h.format, 11);
    EXPECT_EQ(h.a[0], 12u);
    EXPECT_EQ(h.a[QTX_OWNER], static_cast<uint32_t>(getuid()));
    EXPECT_EQ(qtx_find(s, "MENU"), 12);
    EXPECT_EQ(qtx_find(s, "NONE"), 0);
    clrerr();
    fresh(r);
    pool_hdl pool = r.pool;
    EXPECT_EQ(qtx_load(s, "NONE", &r), -E_NOINDEX);
    EXPECT_STREQ(err_get().name, "NONE");
    EXPECT_EQ(r.pool, 0); // no pool left behind
    EXPECT_EQ(kvg_index(pool), 0);
    prg_free(&r);
    EXPECT_EQ(qtx_chknam("ABCDEFGHIJKLM"), -E_NAMELEN);
    EXPECT_EQ(qtx_chknam("ABCDEFGHIJKL"), 0);
}

TEST_F(QtxTest, BlocksAreMultiplesOf256)
{
    int s = open_slot();
    int h = qtx_tab[s].data;
    ASSERT_EQ(qtx_inimem(h, 1), 1);
    EXPECT_EQ(mem_qtx(h, 252), 12);
    lf_flush(h);
    EXPECT_EQ(data().size(), 12u + 256);
    EXPECT_EQ(mem_qtx(h, 253), 12 + 256);
    lf_flush(h);
    EXPECT_EQ(data().size(), 12u + 256 + 512);
    EXPECT_EQ(check(), "");
}

TEST_F(QtxTest, FreeChainSplitsAndJoins)
{
    int s = open_slot();
    int h = qtx_tab[s].data;
    ASSERT_EQ(qtx_inimem(h, 0), 1);
    int64_t a = mem_qtx(h, 1020); // 1024 bytes at 8
    int64_t b = mem_qtx(h, 252);  // 256 at 1032
    int64_t c = mem_qtx(h, 252);  // 256 at 1288
    int64_t d = mem_qtx(h, 252);  // 256 at 1544
    ASSERT_EQ(d, 1548);
    ASSERT_EQ(set_free(h, static_cast<uint32_t>(a)), 0);
    ASSERT_EQ(ins_free(h, 8, 1032), 0);
    lf_flush(h);
    EXPECT_EQ(check(false), "");
    // A 1024-byte free block serving 252 bytes keeps 768 free behind it.
    EXPECT_EQ(mem_qtx(h, 252), 12);
    lf_flush(h);
    bytes f = data();
    EXPECT_EQ(be32(f, 0), 264u);
    EXPECT_EQ(be32(f, 264), 1032u);
    EXPECT_EQ(check(false), "");
    // Freeing the blocks on each side of the one at 1032 leaves one block.
    ASSERT_EQ(set_free(h, static_cast<uint32_t>(c)), 0);
    ASSERT_EQ(ins_free(h, 1288, 1544), 0);
    ASSERT_EQ(set_free(h, static_cast<uint32_t>(b)), 0);
    ASSERT_EQ(ins_free(h, 1032, 1288), 0);
    lf_flush(h);
    f = data();
    EXPECT_EQ(be32(f, 0), 264u);
    EXPECT_EQ(be32(f, 264), 1544u);
    EXPECT_EQ(be32(f, 268), 4u);
    EXPECT_EQ(be32(f, 272), 0u);
    EXPECT_EQ(check(), "");
    // Refusals: writes at FIRST_HDA, equal links, a chain into a used block.
    clrerr();
    EXPECT_EQ(wr_ptfree(h, 4, 0), -E_ARCHCHAIN);
    EXPECT_EQ(wr_spacefree(h, 264, 1544, 9, 9), -E_ARCHFREE);
    EXPECT_EQ(chaine_free(h, 264, 264), -E_ARCHCHAIN);
    ASSERT_EQ(wr_ptfree(h, 0, 1548 - 4), 0); // head at the used block
    lf_flush(h);
    bytes before = data();
    clrerr();
    EXPECT_EQ(mem_qtx(h, 10), -E_BADARG);
    EXPECT_STREQ(err_get().name, "mem_qtx");
    lf_flush(h);
    EXPECT_EQ(data(), before);
}

// A free chain that names a place inside a block, even one that looks like
// a free block there, is refused by the allocator and by the return of
// space, and nothing is written.
TEST_F(QtxTest, AChainEntryInsideABlockIsRefused)
{
    int s = open_slot();
    int h = qtx_tab[s].data;
    ASSERT_EQ(qtx_inimem(h, 0), 1);
    int64_t a = mem_qtx(h, 1020); // 1024 bytes at 8
    int64_t b = mem_qtx(h, 252);  // 256 at 1032
    ASSERT_EQ(b, 1036);
    ASSERT_EQ(set_free(h, static_cast<uint32_t>(a)), 0);
    ASSERT_EQ(ins_free(h, 8, 1032), 0);
    lf_flush(h);
    ASSERT_EQ(check(), "");
    // The head names 520, inside the free block [8, 1032), where the words
    // of a free block ending at 1032 stand.
    ASSERT_EQ(wr_spacefree(h, 520, 1032, 4, 0), 0);
    ASSERT_EQ(wr_ptfree(h, 0, 520), 0);
    lf_flush(h);
    bytes before = data();
    for (int64_t want : {252, 1000}) {
        SCOPED_TRACE(want);
        clrerr();
        EXPECT_EQ(mem_qtx(h, want), -E_BADARG);
        EXPECT_STREQ(err_get().name, "mem_qtx");
        lf_flush(h);
        EXPECT_EQ(data(), before);
    }
    ASSERT_EQ(set_free(h, static_cast<uint32_t>(b)), 0);
    lf_flush(h);
    before = data();
    clrerr();
    EXPECT_EQ(ins_free(h, 1032, 1288), -E_BADARG);
    lf_flush(h);
    EXPECT_EQ(data(), before);
}

TEST_F(QtxTest, DeletingMovesTheHeaderChain)
{
    int s = open_slot();
    prg_obj p;
    const char *names[] = {"A1", "A2", "A3"};
    uint32_t at[3];
    for (int i = 0; i < 3; i++) {
        make(p, i + 1);
        ASSERT_EQ(publish(s, names[i], p), 0);
        at[i] = qtx_tab[s].hda;
        prg_free(&p);
    }
    EXPECT_EQ(be32(data(), 4), at[2]);
    // Deleting the newest moves FIRST_HDA to the next older one.
    qtx_tab[s].hda = at[2];
    ASSERT_EQ(efface(s), 0);
    EXPECT_EQ(be32(data(), 4), at[1]);
    qtx_hdr h;
    ASSERT_GE(get_hda(qtx_tab[s].data, &h, at[1]), 0);
    EXPECT_EQ(h.newer, 0u);
    // Deleting the middle one joins its neighbours.
    make(p, 4);
    ASSERT_EQ(publish(s, "A4", p), 0);
    prg_free(&p);
    uint32_t a4 = qtx_tab[s].hda;
    qtx_tab[s].hda = at[1];
    ASSERT_EQ(efface(s), 0);
    ASSERT_GE(get_hda(qtx_tab[s].data, &h, a4), 0);
    EXPECT_EQ(h.older, at[0]);
    ASSERT_GE(get_hda(qtx_tab[s].data, &h, at[0]), 0);
    EXPECT_EQ(h.newer, a4);
}

TEST_F(QtxTest, DeletingTheOnlyObjectThenWriting)
{
    int s = open_slot();
    prg_obj p;
    make(p, 1);
    ASSERT_EQ(publish(s, "ONLY", p), 0);
    prg_free(&p);
    ASSERT_EQ(qtx_lckhdr(qtx_tab[s].data, 2), 1);
    qtx_tab[s].hda = 12;
    ASSERT_EQ(efface(s), 0);
    qtx_lckhdr(qtx_tab[s].data, 0);
    EXPECT_EQ(be32(data(), 4), 0u); // no newest header
    make(p, 2);
    ASSERT_EQ(publish(s, "NEXT", p), 0) << err_get().name;
    prg_free(&p);
    uint32_t a = qtx_tab[s].hda;
    EXPECT_EQ(be32(data(), 4), a);
    qtx_hdr h;
    ASSERT_GE(get_hda(qtx_tab[s].data, &h, a), 0);
    EXPECT_EQ(h.older, 0u);
    // ONLY's record still names freed space: leave it out of the check.
    bytes ind = index();
    std::fill(ind.begin(), ind.begin() + 18, 0);
    EXPECT_EQ(check_archive(data(), ind), "");
    prg_obj r;
    fresh(r);
    ASSERT_EQ(qtx_load(s, "NEXT", &r), 0);
    EXPECT_EQ(verify(r), 2);
    prg_free(&r);
}

// A compile-all run (marker 2) takes space at the end, leaves the free chain
// and the header chain alone, and its objects still load and delete.
// The compile-all marker (2) changes nothing in how an object is stored:
// freed space is reused first-fit and the header joins the chain.
TEST_F(QtxTest, CompileAllReusesSpaceAndLinksEveryHeader)
{
    int s = open_slot();
    prg_obj p;
    for (int v = 1; v <= 2; v++) {
        make(p, v);
        ASSERT_EQ(publish(s, v == 1 ? "A" : "B", p), 0);
        prg_free(&p);
    }
    uint32_t b = qtx_tab[s].hda;
    qtx_tab[s].hda = 12; // A's version goes: space at the front
    ASSERT_EQ(efface(s), 0);
    bytes before = data();
    ASSERT_NE(be32(before, 0), 0u);
    qtx_tab[s].dnew = 2;
    make(p, 3);
    ASSERT_EQ(publish(s, "C", p), 0) << err_get().name;
    prg_free(&p);
    uint32_t c = qtx_tab[s].hda;
    bytes after = data();
    EXPECT_EQ(c, 12u); // first fit: A's freed place
    EXPECT_LE(after.size(), before.size());
    EXPECT_EQ(be32(after, 4), c);
    qtx_hdr h;
    ASSERT_GE(get_hda(qtx_tab[s].data, &h, c), 0);
    EXPECT_EQ(h.newer, 0u);
    EXPECT_EQ(h.older, b);
    bytes ind = index();
    std::fill(ind.begin(), ind.begin() + 18, 0); // A's record names freed space
    EXPECT_EQ(check_archive(after, ind), "");
    prg_obj r;
    fresh(r);
    ASSERT_EQ(qtx_load(s, "C", &r), 0);
    EXPECT_EQ(verify(r), 3);
    prg_free(&r);
}

TEST_F(QtxTest, ArchiveCreatedByAReaderAcceptsAWriter)
{
    int r1 = open_slot(); // an engine creates it and stores nothing
    qtx_close(r1);
    int s = open_slot();
    EXPECT_EQ(qtx_tab[s].dnew, 0);
    prg_obj p;
    make(p, 5);
    ASSERT_EQ(publish(s, "MENU", p), 0) << err_get().name;
    prg_free(&p);
    EXPECT_EQ(be32(data(), 4), 12u);
    EXPECT_EQ(check(), "");
    // Replacing it publishes the new version and frees the old one.
    make(p, 6);
    ASSERT_EQ(publish(s, "MENU", p), 0) << err_get().name;
    prg_free(&p);
    EXPECT_EQ(check(), "");
    prg_obj r;
    fresh(r);
    ASSERT_EQ(qtx_load(s, "MENU", &r), 0);
    EXPECT_EQ(verify(r), 6);
    prg_free(&r);
}

TEST_F(QtxTest, HeaderWordsHoldingNewlinesReadBack)
{
    int s = open_slot();
    prg_obj p;
    make(p, 1);
    ASSERT_EQ(publish(s, "NL", p), 0);
    prg_free(&p);
    qtx_hdr h;
    ASSERT_GE(get_hda(qtx_tab[s].data, &h, 12), 0);
    // Put newline bytes into the time word and read the header again.
    bytes d = data();
    size_t p0 = 12;
    for (int line = 0; line < 2; line++) {
        while (d[p0] != '\n')
            p0++;
        p0++;
    }
    size_t tw = p0 + 8 + 8 + 48 + 10;
    ASSERT_EQ(be32(d, tw), h.a[QTX_TIME]);
    int fd = ::open((folder + "/archive.qtx").c_str(), O_WRONLY);
    const uint8_t nl[4] = {0x0A, 0x0A, 0x0A, 0x0A};
    ASSERT_EQ(pwrite(fd, nl, 4, static_cast<off_t>(tw)), 4);
    ASSERT_EQ(pwrite(fd, nl, 4, static_cast<off_t>(tw - 5)), 4);
    close(fd);
    ASSERT_GE(get_hda(qtx_tab[s].data, &h, 12), 0);
    EXPECT_EQ(h.a[QTX_TIME], 0x0A0A0A0Au);
    EXPECT_EQ(h.a[QTX_SIZE], 0x0A0A0A0Au);
    EXPECT_EQ(h.a[QTX_OWNER], static_cast<uint32_t>(getuid()));
}

TEST_F(QtxTest, SectionTooLargeWritesNothing)
{
    int s = open_slot();
    prg_obj p;
    fresh(p);
    for (int i = 0; i < 6000; i++) // 6001 packed nodes of 13 bytes
        addexp(&p, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106);
    bytes before = data();
    EXPECT_EQ(publish(s, "BIG", p), -E_NOMEM);
    EXPECT_STREQ(err_get().name, "qtxwrite_section");
    EXPECT_EQ(data(), before);
    prg_free(&p);
}

// Damaged archives: loads fail with an error and leave no pool behind.
TEST_F(QtxTest, DamagedArchivesAreRefused)
{
    int s = open_slot();
    prg_obj p;
    make(p, 2);
    ASSERT_EQ(publish(s, "OBJ", p), 0);
    prg_free(&p);
    const bytes good = data();
    qtx_hdr h;
    ASSERT_GE(get_hda(qtx_tab[s].data, &h, 12), 0);
    struct {
        const char *what;
        size_t at;
        uint8_t val;
    } cases[] = {
        {"header line", 13, 'X'},
        {"exp section count", h.a[SEC_EXP] + 3, 0xFF},
        {"int section length", h.a[SEC_INT] + 1, 0x09},
        {"est count off", h.a[SEC_EST] + 3, 0x01},
        {"section address below the first block", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes b = good;
        if (c.at)
            b[c.at] = c.val;
        else {
            // The exp address of the header becomes 4.
            size_t p0 = 12;
            for (int line = 0; line < 2; line++) {
                while (b[p0] != '\n')
                    p0++;
                p0++;
            }
            b[p0 + 16 + 4 + 3] = 4;
            b[p0 + 16 + 4 + 2] = 0;
        }
        std::ofstream(folder + "/archive.qtx", std::ios::binary)
            .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
        prg_obj r;
        fresh(r);
        pool_hdl pool = r.pool;
        clrerr();
        EXPECT_LT(qtx_load(s, "OBJ", &r), 0);
        EXPECT_EQ(errfirst(), E_FORMAT);
        EXPECT_NE(kvg_curhdl(pool), pool);
    }
}

// An archived object whose opcode or node code lies beyond the tables is
// refused with error 19 naming the archive; ist[0] of a loaded object is
// the line count of its archived header, whatever was stored there.
TEST_F(QtxTest, LoadChecksCodesAndSetsTheHeaderLineCount)
{
    int s = open_slot();
    struct {
        const char *name;
        uint16_t op, node;
        bool good;
    } cases[] = {
        {"GOOD", OBJ_NOPCODE - 1, OBJ_NNODE - 1, true},
        {"BADOP", OBJ_NOPCODE, 302, false},
        {"BADNODE", 10, 0xFFFF, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prg_obj p;
        fresh(p);
        p.entry = 1;
        addexp(&p, c.node, 0, 0, 0, 0, 0);
        addins(&p, c.op, 0, 0, 0, 0, 0);
        pos_ent p1{3, 0};
        gc_add(&p.t_ist, &p1, 1); // ist[0] stays 0
        ASSERT_EQ(publish(s, c.name, p), 0);
        prg_free(&p);
        prg_obj r;
        fresh(r);
        pool_hdl pool = r.pool;
        clrerr();
        if (c.good) {
            ASSERT_EQ(qtx_load(s, c.name, &r), 0) << err_get().name;
            EXPECT_EQ(prg_ist(&r, 0)->line, 1);
            EXPECT_EQ(prg_ist(&r, 1)->line, 3);
            prg_free(&r);
        } else {
            EXPECT_EQ(qtx_load(s, c.name, &r), -E_FORMAT);
            EXPECT_EQ(std::string(err_get().name), qtx_tab[s].dpath.text);
            EXPECT_NE(kvg_curhdl(pool), pool);
        }
    }
}

// A write that fails at any of its writes leaves every stored object loadable.
TEST_F(QtxTest, FailedWritesKeepStoredObjects)
{
    for (int replace = 0; replace < 2; replace++) {
        bool finished = false;
        for (long n = 1; !finished && n < 200; n++) {
            SCOPED_TRACE("write " + std::to_string(n) + (replace ? " replacing" : " adding"));
            std::system(("rm -f " + folder + "/archive.qtx " + folder + "/qtx.ind").c_str());
            int s = open_slot();
            prg_obj p;
            for (int v = 1; v <= 2; v++) {
                make(p, v);
                ASSERT_EQ(publish(s, v == 1 ? "KEEP1" : "KEEP2", p), 0);
                prg_free(&p);
            }
            make(p, 9);
            kvf_failwrite(n);
            int r = publish(s, replace ? "KEEP1" : "NEW", p);
            kvf_failwrite(0);
            prg_free(&p);
            finished = r == 0;
            clrerr();
            qtx_close(s);
            s = open_slot(); // a fresh process view
            for (const char *name : {"KEEP1", "KEEP2"}) {
                prg_obj q;
                fresh(q);
                ASSERT_EQ(qtx_load(s, name, &q), 0) << name << " " << err_get().name;
                int v = verify(q);
                EXPECT_TRUE(v == (name[4] == '1' ? 1 : 2) || (replace && name[4] == '1' && v == 9))
                    << name << " " << v;
                prg_free(&q);
            }
            EXPECT_EQ(check(false), "");
            // The archive takes the next write.
            make(p, 11);
            EXPECT_EQ(publish(s, "AFTER", p), 0) << err_get().name;
            prg_free(&p);
            qtx_close(s);
        }
        EXPECT_TRUE(finished);
    }
}

// Processes that open a folder without an archive at the same moment make
// one archive and one index between them: none truncates another's writes.
TEST_F(QtxTest, FirstOpenersShareOneArchive)
{
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    constexpr int kids = 6;
    pid_t pids[kids];
    for (int i = 0; i < kids; i++) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) // released together when the pipe closes
                _exit(9);
            int s = qtx_ini(nullptr, "", "DEMO");
            if (s <= 0)
                _exit(10);
            prg_obj p;
            make(p, i + 1);
            char name[8];
            std::snprintf(name, sizeof name, "C%d", i);
            _exit(publish(s, name, p, 1000) == 0 ? 0 : 11);
        }
    }
    close(go[0]);
    close(go[1]);
    for (pid_t k : pids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    EXPECT_EQ(check(), "");
    int s = open_slot();
    for (int i = 0; i < kids; i++) {
        char name[8];
        std::snprintf(name, sizeof name, "C%d", i);
        prg_obj r;
        fresh(r);
        ASSERT_EQ(qtx_load(s, name, &r), 0) << name;
        EXPECT_EQ(verify(r), i + 1);
        prg_free(&r);
    }
    EXPECT_EQ(index().size(), 18u * kids);
}

// Two writer processes and a loader process share the archive.
TEST_F(QtxTest, WritersAndLoaderInParallel)
{
    {
        int s = open_slot();
        prg_obj p;
        for (int v = 1; v <= 2; v++) {
            make(p, v);
            ASSERT_EQ(publish(s, v == 1 ? "P1" : "P2", p), 0);
            prg_free(&p);
        }
        qtx_close(s);
    }
    time_t until = time(nullptr) + race_seconds();
    auto child = [&](int role) -> int {
        int s = qtx_ini(nullptr, "", "DEMO");
        if (s <= 0)
            return 10;
        int n = 0, v = 100 * role;
        while (time(nullptr) < until) {
            if (role == 0) {
                for (const char *name : {"P1", "P2"}) {
                    prg_obj r;
                    fresh(r);
                    int rc = qtx_load(s, name, &r);
                    if (rc < 0) {
                        fprintf(stderr, "load %s: %d %s\n", name, rc, err_get().name);
                        return 2;
                    }
                    if (verify(r) < 0)
                        return 3;
                    prg_free(&r);
                    clrerr();
                    n++;
                    // A loader holds a record only while it loads: between
                    // loads the writers find the count at 0.
                    usleep(200);
                }
            } else {
                prg_obj p;
                make(p, ++v);
                int rc = publish(s, v % 2 ? "P1" : "P2", p, 2000);
                prg_free(&p);
                if (rc < 0) {
                    fprintf(stderr, "writer %d: %d %s\n", role, rc, err_get().name);
                    return 4;
                }
                n++;
            }
        }
        fprintf(stderr, "role %d: %d operations\n", role, n);
        return n > 0 ? 0 : 5;
    };
    pid_t pids[3];
    for (int role = 0; role < 3; role++) {
        pids[role] = fork();
        ASSERT_GE(pids[role], 0);
        if (pids[role] == 0)
            _exit(child(role));
    }
    for (int role = 0; role < 3; role++) {
        int st = 0;
        waitpid(pids[role], &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "role " << role << " status " << st;
    }
    EXPECT_EQ(check(), "");
    int s = open_slot();
    for (const char *name : {"P1", "P2"}) {
        prg_obj r;
        fresh(r);
        ASSERT_EQ(qtx_load(s, name, &r), 0) << name;
        EXPECT_GT(verify(r), 0);
        prg_free(&r);
    }
}

// FIRST_HDA left on freed space (as older versions left it after deleting
// the only object) is not written through.
TEST_F(QtxTest, StaleFirstHeaderIsNotRewritten)
{
    int s = open_slot();
    prg_obj p;
    make(p, 1);
    ASSERT_EQ(publish(s, "ONLY", p), 0);
    prg_free(&p);
    qtx_tab[s].hda = 12;
    ASSERT_EQ(efface(s), 0);
    int fd = ::open((folder + "/archive.qtx").c_str(), O_WRONLY);
    const uint8_t twelve[4] = {0, 0, 0, 12};
    ASSERT_EQ(pwrite(fd, twelve, 4, 4), 4);
    close(fd);
    make(p, 2);
    ASSERT_EQ(publish(s, "NEXT", p), 0) << err_get().name;
    prg_free(&p);
    bytes ind = index();
    std::fill(ind.begin(), ind.begin() + 18, 0);
    EXPECT_EQ(check_archive(data(), ind), "");
    prg_obj r;
    fresh(r);
    ASSERT_EQ(qtx_load(s, "NEXT", &r), 0);
    EXPECT_EQ(verify(r), 2);
    prg_free(&r);
}

TEST_F(QtxTest, PositionSectionsTakeOneEntryPerNode)
{
    // Fewer positions recorded than there are nodes: the sections written
    // still hold one entry per node and stay inside their blocks.
    int s = open_slot();
    prg_obj p;
    fresh(p);
    p.entry = 1;
    for (int i = 0; i < 200; i++) {
        addins(&p, 10, i, 0, 0, 0, 0);
        addexp(&p, 302, 1, i, 0, 0, 0);
    }
    pos_ent pe{7, 1};
    gc_add(&p.t_ist, &pe, 1);
    ASSERT_EQ(publish(s, "FEW", p), 0) << err_get().name;
    prg_obj q;
    make(q, 5);
    ASSERT_EQ(publish(s, "NEXT", q), 0);
    prg_free(&p);
    prg_free(&q);
    EXPECT_EQ(check(), "");
    prg_obj r;
    fresh(r);
    ASSERT_EQ(qtx_load(s, "FEW", &r), 0) << err_get().name;
    EXPECT_EQ(r.t_ist.count, 200);
    EXPECT_EQ(r.t_est.count, 200);
    EXPECT_EQ(prg_ist(&r, 1)->line, 7);
    prg_free(&r);
}

// An object written whole (no free block in the file) leaves the same bytes
// as one written block by block; replacements free blocks, so the run also
// passes through the block-by-block path with a free chain.  Objects larger
// than one read piece are among them.
TEST_F(QtxTest, WholeWritesMatchBlockWrites)
{
    auto run = [&](bool whole, bytes &d, bytes &ind) {
        std::system(("rm -f " + folder + "/archive.qtx " + folder + "/qtx.ind").c_str());
        qtx_setwhole(whole);
        int s = open_slot();
        for (int i = 0; i < 40; i++) {
            prg_obj p;
            make(p, i * 37 % 100);
            if (i % 9 == 4)
                for (int k = 0; k < 1500; k++) // some 6 KB of expressions
                    addexp(&p, 302, 1, k % 50, k, 0, 0);
            std::string name = "N" + std::to_string(i * 7 % 13);
            ASSERT_EQ(publish(s, name.c_str(), p), 0) << err_get().name;
            prg_free(&p);
        }
        qtx_close(s);
        qtx_setwhole(true);
        d = data();
        ind = index();
    };
    bytes d1, i1, d2, i2;
    for (int attempt = 0; attempt < 3; attempt++) {
        time_t t0 = std::time(nullptr);
        run(true, d1, i1);
        run(false, d2, i2);
        if (std::time(nullptr) == t0) // the headers' times then agree
            break;
    }
    EXPECT_EQ(check_archive(d1, i1), "");
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(i1, i2);
    int s = open_slot();
    for (int n = 0; n < 13; n++) {
        prg_obj q;
        fresh(q);
        std::string name = "N" + std::to_string(n);
        ASSERT_EQ(qtx_load(s, name.c_str(), &q), 0) << name;
        if (n == 9) // last written with the added expressions
            EXPECT_GT(q.t_exp.count, 1500) << name;
        else
            EXPECT_GE(verify(q), 0) << name;
        prg_free(&q);
    }
}

// The block layout this process keeps against a walk from the first block
// at every check, over generated runs of new names and replacements from
// two slots (each one's writes change the file under the other's layout),
// some of them large enough to split and join free blocks: every store
// succeeds either way and both ways leave the same bytes; then a chain
// entry pointing inside a block is refused either way.
TEST_F(QtxTest, KeptLayoutMatchesWalks)
{
    auto run = [&](bool kept, unsigned seed, bytes &d, bytes &ind) {
        for (int sl = 1; sl < QTX_SLOTS; sl++)
            if (qtx_tab[sl].ind || qtx_tab[sl].data)
                qtx_close(sl);
        std::system(("rm -f " + folder + "/archive.qtx " + folder + "/qtx.ind").c_str());
        qtx_setlayout(kept);
        int slots[2] = {open_slot(), open_slot()};
        unsigned x = seed;
        auto rnd = [&x](unsigned n) {
            x = x * 1103515245u + 12345u;
            return (x >> 16) % n;
        };
        for (int step = 0; step < 120; step++) {
            prg_obj p;
            int v = static_cast<int>(rnd(1000));
            make(p, v);
            if (rnd(6) == 0)
                for (int k = 0; k < static_cast<int>(rnd(900)); k++)
                    addexp(&p, 302, 1, k % 50, k, 0, 0);
            std::string name = "N" + std::to_string(rnd(25));
            ASSERT_EQ(publish(slots[rnd(4) == 0], name.c_str(), p), 0) << err_get().name << " step " << step;
            prg_free(&p);
        }
        for (int sl : slots)
            qtx_close(sl);
        qtx_setlayout(true);
        d = data();
        ind = index();
    };
    for (unsigned seed : {3u, 11u}) {
        bytes d1, i1, d2, i2;
        run(true, seed, d1, i1);
        if (HasFatalFailure())
            return;
        run(false, seed, d2, i2);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(check_archive(d1, i1), "") << seed;
        EXPECT_NE(live_bytes(d1), d1); // some bytes are not compared
        EXPECT_EQ(live_bytes(d1), live_bytes(d2)) << seed;
        EXPECT_EQ(i1, i2) << seed;
    }
    // The first block made to take in the second, whose start the chain
    // then names: by writes of this process (which the layout follows) and
    // by writes from outside (which it must notice).  The layout was walked
    // past both blocks before.
    bytes kept = data();
    for (bool outside : {false, true}) {
        SCOPED_TRACE(outside);
        int s = open_slot();
        int h = qtx_tab[s].data;
        ASSERT_EQ(qtx_inimem(h, 0), 1);
        // No free block fits: the whole chain is checked, and after the
        // second time the layout is walked and in step, whatever came before.
        for (int twice = 0; twice < 2; twice++)
            ASSERT_GT(mem_qtx(h, 200000), 0);
        lf_flush(h);
        bytes d = data();
        uint32_t head = be32(d, 0), last = 0;
        std::set<uint32_t> chain;
        for (uint32_t c = head; c; c = be32(d, c + 8))
            chain.insert(last = c);
        uint32_t a = 8;
        while (chain.count(a) && a < last)
            a = be32(d, a) & ~1u;
        uint32_t b = be32(d, a) & ~1u, e = be32(d, b) & ~1u;
        ASSERT_LT(b, last); // walked past
        auto put32 = [](uint8_t *p, uint32_t v) {
            for (int i = 0; i < 4; i++)
                p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        };
        if (outside) {
            int fd = ::open((folder + "/archive.qtx").c_str(), O_WRONLY);
            uint8_t w[12];
            put32(w, e);
            ASSERT_EQ(pwrite(fd, w, 4, a), 4);
            put32(w, e);
            put32(w + 4, 4);
            put32(w + 8, head);
            ASSERT_EQ(pwrite(fd, w, 12, b), 12);
            put32(w, b);
            ASSERT_EQ(pwrite(fd, w, 4, 0), 4);
            close(fd);
        } else {
            ASSERT_EQ(wr_spacefree(h, a, e, 4, head), 0);
            ASSERT_EQ(wr_spacefree(h, b, e, 4, head), 0);
            ASSERT_EQ(wr_ptfree(h, 0, b), 0);
        }
        lf_flush(h);
        ASSERT_EQ(qtx_inimem(h, 0), 1);
        bytes before = data();
        clrerr();
        EXPECT_EQ(mem_qtx(h, 10), -E_BADARG);
        EXPECT_STREQ(err_get().name, "mem_qtx");
        EXPECT_EQ(data(), before);
        qtx_close(s);
        std::ofstream(folder + "/archive.qtx", std::ios::binary)
            .write(reinterpret_cast<const char *>(kept.data()), static_cast<std::streamsize>(kept.size()));
    }
}
