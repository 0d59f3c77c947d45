// The loaded-program cache and its two loaders.
#include "engine/core/tests/engfix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "runtime/qtx.h"
#include "runtime/qtxind.h"

namespace {

// Each test works in a folder tree of its own, with an APPL folder that holds compiled programs.
// Programs are written with make or through the archive calls, loaded with loader, which counts a
// use, and given back with prg_release. The cache, the archive switch, the limit and KVLDIR belong
// to the process, so SetUp brings them to a known state and TearDown puts KVLDIR and the switch
// back before the tree is removed.
struct Prgld : ::testing::Test {
    std::string root;

    void SetUp() override
    {
        engfix::start();
        char tmpl[] = "/tmp/kvltest_prgld_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The volume list, the folders and KVLDIR have to be in place before vol_init and
        // fold_set, which look for them.
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        mkdir((root + "/APPL").c_str(), 0755);
        mkdir((root + "/APPL/TRT").c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
        setenv("KVLDIR", root.c_str(), 1);
        ASSERT_GE(vol_init(nullptr), 0);
        ASSERT_GE(fold_set("APPL", nullptr), 0) << langfix::errname();
        // Programs are found by name, so one left in the cache by another test would hide the file
        // written by this one.
        prg_flushall();
        // Archives are left out by default, so that a load can be satisfied only by the compiled
        // file; the archive tests switch them on again.
        prg_setnoar(true);
        ASSERT_EQ(ini_pr(PRG_LIMIT), 0);
        clrerr();
    }
    void TearDown() override
    {
        prg_flushall();
        prg_setnoar(false);
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        std::system(("rm -rf " + root).c_str());
    }
    // Writes the smallest runnable program, a single End, as a compiled file under the given name.
    void make(const std::string &name)
    {
        engfix::prog p;
        p.seq(I_END);
        ASSERT_EQ(prg_wrtrt(name.c_str(), "test", &p), 0) << langfix::errname();
    }
};

TEST_F(Prgld, SameNameSameSlotAndCounts)
{
    make("A");
    prg_obj *p1 = nullptr, *p2 = nullptr;
    // The second load must find the first one's slot: one program in memory, with a use count of
    // 2.
    int s1 = loader("A", &p1), s2 = loader("A", &p2);
    ASSERT_GT(s1, 0) << langfix::errname();
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(prg_uses(p1), 2);
    // prg_kept counts programs, not uses, so it stays at 1 until the second release.
    EXPECT_EQ(prg_kept(), 1);
    prg_release(p1);
    EXPECT_EQ(prg_kept(), 1);
    prg_release(p2);
    EXPECT_EQ(prg_kept(), 0); // unused: evictable, still loaded
    // Found again without reading the file.
    unlink((root + "/APPL/TRT/A.kvl").c_str());
    // The file is gone by now, so getting the same slot proves that the program came from memory.
    EXPECT_EQ(loader("A", &p1), s1);
    EXPECT_EQ(prg_kept(), 1);
    prg_release(p1);
    EXPECT_LT(loader("NONE", nullptr), 0);
}

TEST_F(Prgld, UseCountDoesNotWrap)
{
    make("B");
    prg_obj *p = nullptr;
    ASSERT_GT(loader("B", &p), 0);
    // With the loader's own use the count reaches 301. An 8-bit counter would be at 45 by then and
    // would pass 0 on the way down.
    for (int i = 0; i < 300; i++)
        prg_hold(p);
    for (int i = 0; i < 300; i++)
        prg_release(p);
    EXPECT_EQ(prg_uses(p), 1);
    EXPECT_EQ(prg_kept(), 1);
    // The program's memory pool must stay marked as kept as long as one use is left.
    EXPECT_EQ(kvg_iskept(p->pool), 1);
    prg_release(p);
    EXPECT_EQ(prg_kept(), 0);
}

TEST_F(Prgld, FullCacheAndLimits)
{
    std::vector<prg_obj *> held;
    // One program more than the limit is made. The last must be P26, the name used below, which
    // ties this test to a PRG_LIMIT of 25.
    for (int i = 1; i <= PRG_LIMIT + 1; i++)
        make("P" + std::to_string(i));
    for (int i = 1; i <= PRG_LIMIT; i++) {
        prg_obj *p = nullptr;
        ASSERT_GT(loader(("P" + std::to_string(i)).c_str(), &p), 0);
        held.push_back(p);
    }
    // Every loaded program is still in use, so none can make room and the load fails, naming the
    // program that was refused.
    EXPECT_EQ(loader("P26", nullptr), -E_NOPROG);
    EXPECT_EQ(corefix::detail(), "P26");
    clrerr();
    // Both ends of the setting are checked: it can't go below the programs in use nor above the
    // number of slots.
    EXPECT_EQ(ini_pr(PRG_LIMIT - 1), -E_VALUE); // below the kept count
    EXPECT_EQ(ini_pr(PRG_SLOTS + 1), -E_VALUE);
    // A released program's slot is taken over by a new load.
    prg_release(held[3]);
    // The pointer leaves the list together with its use, or the loop at the end would release it a
    // second time.
    held.erase(held.begin() + 3);
    prg_obj *p = nullptr;
    EXPECT_GT(loader("P26", &p), 0);
    held.push_back(p);
    for (prg_obj *q : held)
        prg_release(q);
    EXPECT_EQ(prg_kept(), 0);
    EXPECT_EQ(ini_pr(PRG_LIMIT), 0); // unused programs leave the cache
    EXPECT_EQ(prg_stat(20), 0);
}

TEST_F(Prgld, ProgramListBuiltins)
{
    make("L1");
    prg_obj *p = nullptr;
    ASSERT_GT(loader("L1", &p), 0);
    // q was built in memory and never loaded. It just carries the expressions and doesn't show up
    // in the list.
    engfix::prog q;
    langfix::val v;
    EXPECT_EQ(calcul(&v, &q, q.e("progcan(0)")), K_STR);
    EXPECT_EQ(langfix::text(&v), "L1");
    // One past the last program still gives a string, so a program can walk the list without
    // running into an error; a negative index is refused.
    EXPECT_EQ(calcul(&v, &q, q.e("progcan(1)")), K_STR);
    EXPECT_EQ(langfix::text(&v), "");
    EXPECT_EQ(calcul(&v, &q, q.e("progldd(0)")), K_INT);
    EXPECT_EQ(v->integer, 1);
    EXPECT_EQ(calcul(&v, &q, q.e("progcan(-1)")), -E_VALUE);
    prg_release(p);
}

TEST_F(Prgld, ArchiveLoaderHoldsNoCountAfterwards)
{
    prg_setnoar(false);
    int slot = qtx_ini(nullptr, "", "APPL");
    ASSERT_GT(slot, 0) << langfix::errname();
    {
        engfix::prog p;
        p.seq(I_END);
        qtx_slot &s = qtx_tab[slot];
        std::snprintf(s.name, sizeof s.name, "ARC");
        obj_hdr h{};
        h.version[0] = -1;
        h.kind = 't';
        h.subkind = 'L';
        h.entry = static_cast<int16_t>(p.o.entry);
        // The header is locked before the free record is looked up and unlocked after the write,
        // so that no one else can take the same record in between.
        ASSERT_EQ(qtx_lckhdr(s.data, 2), 1);
        s.mode = 0;
        int64_t fr = ind_free(s.ind);
        // A negative answer from ind_free is turned into 0 before it goes into freerec.
        s.freerec = static_cast<int32_t>(fr < 0 ? 0 : fr);
        ASSERT_GE(arch_gct(slot, &p, &h), 0) << langfix::errname();
        qtx_lckhdr(s.data, 0);
    }
    // Closed first, so that the loader has to open the archive itself and read what was really
    // written.
    qtx_close(slot);
    prg_obj *p = nullptr;
    ASSERT_GT(loader("ARC", &p), 0) << langfix::errname();
    EXPECT_EQ(p->t_ins.count, 1);
    // The loaded object carries its folder's name in front, although it was asked for without one.
    EXPECT_STREQ(p->name, "APPL.ARC");
    EXPECT_EQ(loader("NONE", nullptr), -E_NOINDEX);
    prg_release(p);
    // The index record's use count is back to 0 once loaded.
    int s2 = qtx_ini(nullptr, "", "APPL");
    ASSERT_GT(s2, 0);
    int64_t off = ind_lookup(qtx_tab[s2].ind, "ARC");
    ASSERT_GE(off, 0);
    // A count left in the index would make the record look in use although the program has long
    // been in memory.
    EXPECT_EQ(ind_getuse(qtx_tab[s2].ind, off), 0);
    qtx_close(s2);
}

// Both loaders, the compiled file's and the archive's: an object whose
// opcode lies beyond the handler table is refused with error 19, and a
// loaded object's ist[0] is the line count of the header it was read from,
// whatever the compiler stored there.
TEST_F(Prgld, BothLoadersCheckCodesAndCountHeaderLines)
{
    // Archives the loader opened in earlier tests belong to removed folders.
    for (int i = 1; i < QTX_SLOTS; i++)
        if (qtx_tab[i].ind || qtx_tab[i].data)
            qtx_close(i);
    int slot = qtx_ini(nullptr, "", "APPL");
    ASSERT_GT(slot, 0) << langfix::errname();
    auto store = [&](const char *name, int op, bool archive) {
        engfix::prog p;
        p.seq(op);
        p.seq(I_END);
        pos_ent none{};
        // The position table is filled up with empty entries to the number of instructions,
        // because the next loop writes one line number for each.
        while (p.o.t_ist.count < p.o.t_ins.count)
            gc_add(&p.o.t_ist, &none, 1);
        for (int i = 1; i <= p.o.t_ins.count; i++)
            prg_ist(&p.o, i)->line = static_cast<uint16_t>(i + 1);
        prg_ist(&p.o, 0)->line = 0; // what a source without a header gives
        if (!archive) {
            ASSERT_EQ(prg_wrtrt(name, "test", &p.o), 0) << langfix::errname();
            return;
        }
        qtx_slot &s = qtx_tab[slot];
        std::snprintf(s.name, sizeof s.name, "%s", name);
        obj_hdr h{};
        h.version[0] = -1;
        h.kind = 't';
        h.subkind = 'L';
        h.entry = static_cast<int16_t>(p.o.entry);
        ASSERT_EQ(qtx_lckhdr(s.data, 2), 1);
        s.mode = 0;
        int64_t fr = ind_free(s.ind);
        s.freerec = static_cast<int32_t>(fr < 0 ? 0 : fr);
        ASSERT_GE(arch_gct(slot, &p.o, &h), 0) << langfix::errname();
        qtx_lckhdr(s.data, 0);
    };
    // The same checks run first on compiled files and then on the archive. The names differ, so
    // the second round can't be served from programs cached in the first.
    for (bool archive : {false, true}) {
        SCOPED_TRACE(archive ? "archive" : "compiled file");
        prg_setnoar(!archive);
        const char *good = archive ? "AGOOD" : "FGOOD";
        const char *bad = archive ? "ABAD" : "FBAD";
        store(good, I_SYSTEM, archive);
        // Handlers are numbered from 0 to KVL_NOPCODE - 1, so this is the first opcode without a
        // table entry.
        store(bad, KVL_NOPCODE, archive);
        prg_obj *p = nullptr;
        ASSERT_GT(loader(good, &p), 0) << langfix::errname();
        // 0 was stored and 1 comes back: the loader counted the header line itself. The
        // instruction's own line stays 2.
        EXPECT_EQ(prg_ist(p, 0)->line, 1);
        EXPECT_EQ(prg_ist(p, 1)->line, 2);
        prg_release(p);
        clrerr();
        // Reset so that the check below shows that a refused load hands out no object.
        p = nullptr;
        EXPECT_EQ(loader(bad, &p), -E_FORMAT);
        EXPECT_EQ(p, nullptr);
        clrerr();
    }
    qtx_close(slot);
}

} // namespace
