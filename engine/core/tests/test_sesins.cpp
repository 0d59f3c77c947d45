// Lock and Unlock over a lock service of the test, and the debugger's
// descriptions of instructions, on programs built in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/core/dbg.h"
#include "engine/core/sesins.h"
#include "engine/core/tests/engfix.h"

namespace {

// A lock service where names in `busy` are held by someone else.
struct fake_locks {
    // Only the presence of a name counts in busy: fk_lck looks it up with count() and ignores the
    // number stored.
    std::map<std::string, int> held; // name -> times taken
    std::map<std::string, int> busy;
    int attempts = 0, releases = 0;
};
fake_locks L;

int fk_lck(const char *name, int, const char *)
{
    // Counted before the busy check, so refused tries are included in attempts.
    ++L.attempts;
    if (L.busy.count(name))
        return 1;
    L.held[name]++;
    return 0;
}

int fk_unlck(const char *name, int, const char *)
{
    ++L.releases;
    // Drops the name whatever its count, so one release undoes several takes.
    L.held.erase(name);
    return 0;
}

struct SesInsTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        engfix::start();
        ses_svc s{};
        s.kv_lck = fk_lck;
        s.kv_unlck = fk_unlck;
        ses_setsvc(s);
        lock_setpause(0);
    }
    void SetUp() override
    {
        // The service functions are plain function pointers and reach their state through the
        // global L, so each test starts from an empty one and sets its busy names afterwards.
        L = fake_locks{};
        clrerr();
    }
};

int fstat_now()
{
    val_rec v{};
    EXPECT_EQ(vargetn(sysv_class(), kwcode(KW_SYSV, SV_FSTAT), 0, &v), 0);
    return v.integer;
}

// Lock of the names given, with a wait count when wait >= 0.
int lock_names(engfix::prog &pg, const std::string &a, const std::string &b, int wait)
{
    int na = pg.e("'" + a + "'"), nb = pg.e("'" + b + "'");
    // Word 5 of the first name's expression links to the second, which makes the two names one
    // item list for a single Lock.
    prg_exp(&pg, na)->w[5] = static_cast<uint16_t>(nb);
    // A 0 here means no wait expression at all, unlike a wait of 0, which passes an expression
    // whose value is 0.
    pg.seq(I_LOCK, 0, na, wait >= 0 ? pg.e(std::to_string(wait)) : 0);
    return pg.run();
}

TEST_F(SesInsTest, LockTakesEveryItem)
{
    engfix::prog pg;
    EXPECT_GE(lock_names(pg, "A", "B", -1), 0);
    EXPECT_EQ(L.held.size(), 2u);
    EXPECT_EQ(fstat_now(), 0);
}

TEST_F(SesInsTest, BusyLockReleasesWhatItTook)
{
    L.busy["B"] = 1;
    engfix::prog pg;
    EXPECT_GE(lock_names(pg, "A", "B", 0), 0);
    EXPECT_TRUE(L.held.empty()); // A was taken, then released
    EXPECT_GT(fstat_now(), 0);
    // A is taken and B refused once; the wait count of 0 allows no further try.
    EXPECT_EQ(L.attempts, 2);
}

TEST_F(SesInsTest, WaitCountBoundsTheRetries)
{
    L.busy["A"] = 1;
    engfix::prog pg;
    EXPECT_GE(lock_names(pg, "A", "B", 3), 0);
    // A comes first and is refused every time, so B is never asked for and all four attempts are
    // for A.
    EXPECT_EQ(L.attempts, 4); // the first try and 3 retries
    EXPECT_TRUE(L.held.empty());
}

TEST_F(SesInsTest, UnlockReleasesAndRefusesNonText)
{
    engfix::prog pg;
    int na = pg.e("'A'");
    pg.seq(I_UNLOCK, 0, na);
    EXPECT_GE(pg.run(), 0);
    EXPECT_EQ(L.releases, 1);
    engfix::prog bad;
    // The literal 12 is a number, not a quoted text, so the run ends with E_BADARG.
    bad.seq(I_UNLOCK, 0, bad.e("12"));
    EXPECT_EQ(bad.run(), -E_BADARG);
}

TEST_F(SesInsTest, InstructionDescriptions)
{
    engfix::prog pg;
    int a = pg.seq(I_WRSEQ);
    int b = pg.seq(300);
    int c = pg.assign("XX", "1");
    char d[256];
    EXPECT_EQ(insdsc(&pg, 0, d), 0);
    EXPECT_STREQ(d, "Nop");
    EXPECT_EQ(insdsc(&pg, a, d), 0);
    EXPECT_STREQ(d, "Wrseq");
    EXPECT_EQ(insdsc(&pg, b, d), 0);
    EXPECT_STREQ(d, "??? 300 ???");
    EXPECT_EQ(insdsc(&pg, c, d), 0);
    EXPECT_STREQ(d, "XX = ...");
    // c was the last instruction added, so c + 1 is the first index outside the program.
    EXPECT_EQ(insdsc(&pg, c + 1, d), -E_BADARG);
    EXPECT_STREQ(corefix::detail().c_str(), "insdsc");
    char s[512];
    EXPECT_EQ(step_i(&pg, b, s), 0);
    EXPECT_NE(std::string(s).find("??? 300 ???"), std::string::npos);
    EXPECT_EQ(trace_i(&pg, c + 5), -E_BADARG);
}

std::vector<std::string> prompts;
const char *next_answer = "";

int test_prompt(const char *text, char *answer, int size)
{
    prompts.emplace_back(text);
    std::snprintf(answer, static_cast<size_t>(size), "%s", next_answer);
    return 0;
}

int odd_access(var_desc *, const int16_t *, int, val_rec *, val_rec *) { return 0; }

TEST_F(SesInsTest, WatchShowsStoresUntilDropped)
{
    langfix::tmpcls c("WATCHED");
    ASSERT_GT(c.cls, 0);
    ASSERT_EQ(varcreate1(c.cls, "XX", K_INT, 0, 1), 0);
    ASSERT_EQ(varextern(c.cls, "ODD", K_INT, 0, 1, nullptr, odd_access), 0);
    dbg_setprompt(test_prompt);
    prompts.clear();
    ASSERT_EQ(dbg_watch(c.cls, "XX"), 0);
    // ODD goes through an access function instead of plain storage, and the watch on it is
    // refused.
    EXPECT_EQ(dbg_watch(c.cls, "ODD"), -1);
    val_rec v{};
    v.kind = K_INT;
    v.integer = 5;
    ASSERT_EQ(varputn(c.cls, "XX", 0, &v), 0);
    ASSERT_EQ(prompts.size(), 1u);
    // The prompt carries the value being stored, and the empty answer leaves the watch in place.
    EXPECT_EQ(prompts[0], "Step on variable XX : Sto 5");
    val_rec got{};
    ASSERT_EQ(vargetn(c.cls, "XX", 0, &got), 0);
    EXPECT_EQ(got.integer, 5);
    // "q" drops the watch after this store, which still happens.
    next_answer = "q";
    v.integer = 6;
    ASSERT_EQ(varputn(c.cls, "XX", 0, &v), 0);
    next_answer = "";
    v.integer = 7;
    ASSERT_EQ(varputn(c.cls, "XX", 0, &v), 0);
    // Three stores but two prompts: 5 and 6 were shown, and 7 came after the watch was dropped.
    EXPECT_EQ(prompts.size(), 2u);
    ASSERT_EQ(vargetn(c.cls, "XX", 0, &got), 0);
    EXPECT_EQ(got.integer, 7);
    dbg_setprompt(nullptr);
}

} // namespace
