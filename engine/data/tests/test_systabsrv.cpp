// Service tables served by a database server program over pipes (the
// in-memory driver, whose unique key makes a held lock a duplicate):
// symbolic locks, with other sessions as real processes in the folder's
// session registry, and the message table behind its cache.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "comm/chan.h"
#include "comm/drv.h"
#include "comm/usr.h"
#include "datafix.h"
#include "engine/core/sesins.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/lck.h"
#include "engine/data/otab.h"
#include "engine/data/srf.h"
#include "engine/data/systab.h"
#include "engine/data/trans.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Runs the symbolic locks, the cached message lookup and the shared variables against tables
// reached through a server program. The Locks fixture gives a test its folder, registers this
// session there and builds the lock table; Messages and Shared derive from it and add a table of
// their own, emptied before each test. The table names sit in global buffers that are registered
// once as system variables, so a test steers the code under test by writing to tlk, tms or tct. An
// empty name switches the service off.
char tlk[254] = "LCK";
// Empty means that messages have no table. The array itself is registered with its 254 bytes, so
// it must outlive the tests and keep that size.
char tms[254] = "";

// LCKSYM text of 20, then five integers... the date as a date.
const char *LCK_SRF = "#<KvlFL>@(#)1.0.0.0 Verrous\n"
                      "LCK\n"
                      "\n"
                      "3\n"
                      "6\n"
                      "LCKSYM\t7\t20\t1\t\n"
                      "LCKIND\t3\t0\t1\t\n"
                      "LCKPID\t3\t0\t1\t\n"
                      "LCKFLG\t3\t0\t1\t\n"
                      "LCKDAT\t8\t4\t1\t\n"
                      "LCKTIM\t3\t0\t1\t\n"
                      "2\n"
                      "SYM\t2\tLCKSYM+LCKIND\n"
                      "PID\t0\tLCKPID+LCKFLG\n";

// Another session: a process holding a slot of the folder's registry until
// it is killed.
struct session {
    // -1 means there is no process to end; kill9 sets it back so that the destructor does not
    // signal or wait for a pid already reaped.
    pid_t pid = -1;
    // The number tests store in LCKPID for this session. It comes from usrgetid in the child, not
    // from fork.
    int32_t id = 0;
    // Forks a child that registers itself, reports its id through a pipe and then sleeps. The
    // parent's read blocks until the report arrives, so the session is registered when the
    // constructor returns and a test can write rows with its id at once.
    explicit session(const std::string &users)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            path_desc pd;
            // Stays -1 when a registration step fails. It is still written, so the parent gets its
            // four bytes and fails on the id check rather than on a short read.
            int32_t got = -1;
            if (path_parse(&pd, users.c_str()) && iniusr(&pd, nullptr, USR_TOTAL, 2) == 2 && addusr(2) > 0)
                got = usrgetid(2);
            (void)!write(p[1], &got, sizeof got);
            pause();
            // _exit skips the atexit handlers inherited from the test process; a plain exit would
            // run srv_endall in the child.
            _exit(0);
        }
        // With the parent's write end closed, the read returns end of file if the child dies
        // before reporting; left open, the read would block for good.
        close(p[1]);
        EXPECT_EQ(read(p[0], &id, sizeof id), ssize_t(sizeof id));
        close(p[0]);
        EXPECT_GT(id, 0);
    }
    void kill9()
    {
        if (pid > 0) {
            // SIGKILL cannot be caught, so the child has no chance to give up its registration:
            // this is what makes a dead holder.
            kill(pid, SIGKILL);
            // Reaping matters to the lock tests: until waitpid the child is a zombie, and its pid
            // would still answer a signal probe as if it were alive.
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Ends the child also when a failed ASSERT leaves the test early.
    ~session() { kill9(); }
};

// Base of Messages and Shared too. They call this SetUp before opening their own table, which
// needs the folder and server made here, and this TearDown last.
class Locks : public ::testing::Test {
protected:
    datafix::folder f;
    std::string users;

    void SetUp() override
    {
        users = f.dir + "/.users";
        static bool once = false;
        if (!once) {
            once = true;
            // Another fixture in the same program may have built the class already, so it is built
            // only when there is none.
            if (!sysv_class()) {
                ASSERT_EQ(ini_varsys(langfix::cls_s), 0);
            }
            ASSERT_EQ(dbv_init(), 0);
            // The variable works on the buffer itself: a later strcpy into tlk changes the table
            // that kv_lck uses.
            ASSERT_GE(sysvreg(SV_KVLTLK, tlk, K_STR8, 254, 1, nullptr), 0) << err_get().name;
            ASSERT_GE(sysvreg(SV_KVLTMS, tms, K_STR8, 254, 1, nullptr), 0) << err_get().name;
            datafix::pipe_server(KVL_MEMORA, DK_ORA);
            // The servers are ended at program exit and not in TearDown, because they are set up
            // once and later tests go on using them.
            std::atexit([] { srv_endall(); });
            // The end of a transaction reaches lck_release through this hook; the test that
            // commits with T locks held depends on it.
            tr_setunlock(lck_release);
            // An empty service table is swapped in only to get the current one back. Two entries
            // are then replaced and the whole is installed again, so the other services stay as
            // they were.
            ses_svc ss = ses_setsvc(ses_svc{});
            ss.kv_lck = lck_symlock;
            ss.kv_unlck = lck_symunlock;
            ses_setsvc(ss);
        }
        // The folder's registry was written anew: this session registers.
        path_desc pd;
        // The 2 used here is the number that me() and the child in session pass to usrgetid as
        // well, so ids are taken from the same registry.
        ASSERT_TRUE(path_parse(&pd, users.c_str()));
        ASSERT_EQ(iniusr(&pd, nullptr, USR_TOTAL, 2), 2) << err_get().name;
        ASSERT_GT(addusr(2), 0);
        // tlk outlives the fixture object, and some tests blank it or name another table, so the
        // name is set again for each test.
        std::strcpy(tlk, "LCK");
        // A failed ASSERT inside a called function leaves only that function; the wrapper makes it
        // stop SetUp too.
        ASSERT_NO_FATAL_FAILURE(datafix::dictionary(f, "LCK", LCK_SRF));
    }
    // Number 0 releases the open tables together instead of a single one. They belong to this
    // test's folder and must not stay open for the next.
    void TearDown() override { tab_release(0, 1, 0, -1); }

    // fld_byname counts from 1, hence the - 1. The result is used as an index without a check, so
    // the name must be a field of the table.
    static int off(const tab_desc *d, const char *name) { return d->fld[fld_byname(d, name) - 1].offset; }
    // The lock table, open, and its rows as "SYM/IND/PID/FLG".
    int table()
    {
        int t = tab_openone("LCK", "lck_", -1);
        EXPECT_GT(t, 0) << err_get().name;
        return t;
    }
    // Reads the first row with mode 0 and each following one with mode 2, until a status other
    // than 0. The limit of 20 rows keeps a scan that does not end from hanging the test.
    std::vector<std::string> rows()
    {
        int t = table();
        tab_desc *d;
        EXPECT_EQ(tab_get(t, &d), 0);
        std::vector<std::string> v;
        int st0 = rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0);
        // Status 4 on the first read gives an empty list without a failure; another non-zero
        // status records one, and the list is empty as well.
        if (st0 != 0 && st0 != 4)
            ADD_FAILURE() << st0 << " " << err_get().name;
        for (int st = st0; st == 0 && v.size() < 20; st = rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0)) {
            std::string sym(reinterpret_cast<char *>(d->rec + off(d, "LCKSYM")), 20);
            // LCKSYM is padded to 20 bytes with spaces or zero bytes, and the explicit length 2
            // keeps the zero byte in the set to trim. If all is padding, npos + 1 wraps to 0 and
            // the whole string is erased.
            sym.erase(sym.find_last_not_of(std::string(" \0", 2)) + 1);
            v.push_back(sym + "/" + std::to_string(int32_t(be_get32(d->rec + off(d, "LCKIND")))) + "/" +
                        std::to_string(int32_t(be_get32(d->rec + off(d, "LCKPID")))) + "/" +
                        std::to_string(int32_t(be_get32(d->rec + off(d, "LCKFLG")))));
        }
        return v;
    }
    // A row written as another session's lock.
    void put_row(const char *sym, int32_t ind, int32_t pid, int32_t flg)
    {
        int t = table();
        tab_desc *d;
        ASSERT_EQ(tab_get(t, &d), 0);
        // Blanks the record first, so that LCKDAT and LCKTIM, which are not set here, do not carry
        // over from the row last read.
        tab_razrec(t);
        // The name is filled up with zero bytes: STOCK takes 5 and 15 zeros follow. A name over 20
        // bytes would run into the next field.
        std::memset(d->rec + off(d, "LCKSYM"), 0, 20);
        std::memcpy(d->rec + off(d, "LCKSYM"), sym, std::strlen(sym));
        be_put32(d->rec + off(d, "LCKIND"), uint32_t(ind));
        be_put32(d->rec + off(d, "LCKPID"), uint32_t(pid));
        be_put32(d->rec + off(d, "LCKFLG"), uint32_t(flg));
        ASSERT_EQ(db_write(t), 0) << err_get().name;
    }
    void clear()
    {
        // The first row is read again after each delete, so the loop ends when none can be read. A
        // failed delete returns at once through ASSERT_EQ instead of looping on the same row.
        int t = table();
        while (rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0) == 0)
            ASSERT_EQ(db_delete(t), 0);
    }
    std::string me() { return std::to_string(usrgetid(2)); }
};

// The lock table's name given as a 16-bit text still marks its open request.
int tlk_wide(var_desc *, const int16_t *, int, val_rec *v, val_rec *)
{
    if (!v)
        return 0;
    // val_needtext has to succeed before v->text may be written. The two trailing spaces mean that
    // the name must still match LCK when padded.
    if (val_needtext(v) < 0 || wvarstr_set8(v->text, "LCK  ", 0) < 0)
        return -1;
    v->kind = K_STR;
    return 0;
}

// Opens the lock table once with the variable's own 8-bit buffer and once with tlk_wide supplying
// the name; flag 0x20 must be set in both descriptions.
TEST_F(Locks, LockTableOpenIsMarkedWhateverTheTextKind)
{
    var_desc *vd = nullptr;
    ASSERT_GE(varlookup(sysv_class(), kwcode(KW_SYSV, SV_KVLTLK), &vd), 0);
    for (var_access acc : {var_access(nullptr), var_access(tlk_wide)}) {
        var_access was = vd->access;
        vd->access = acc;
        int t = table();
        // Put back before the checks, so that a failing ASSERT cannot leave tlk_wide on the
        // process-wide variable.
        vd->access = was;
        tab_desc *d;
        ASSERT_EQ(tab_get(t, &d), 0);
        EXPECT_TRUE(d->flags & 0x20) << (acc ? "16-bit" : "8-bit");
        // Without the release the second round could meet the table still open and check the flag
        // left by the first open.
        tab_release(t, 1, 0, -1);
    }
}

TEST_F(Locks, TakenHeldReleasedAndUnheld)
{
    clear();
    EXPECT_EQ(kv_lck("CLIENT", 7, 0, nullptr), 0) << err_get().name;
    // Taking it again changes nothing.
    EXPECT_EQ(kv_lck("CLIENT", 7, 0, ""), 0);
    // Same name, other number: a separate lock, since the unique key SYM is made of LCKSYM and
    // LCKIND. Releasing 7 below therefore leaves 8.
    EXPECT_EQ(kv_lck("CLIENT", 8, 0, nullptr), 0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"CLIENT/7/" + me() + "/0", "CLIENT/8/" + me() + "/0"}));
    EXPECT_EQ(kv_unlck("CLIENT", 7, 0, nullptr), 0);
    // 2 says that nobody held the lock: the call before removed the row, and NOBODY never had one.
    EXPECT_EQ(kv_unlck("CLIENT", 7, 0, nullptr), 2);
    EXPECT_EQ(kv_unlck("NOBODY", 1, 0, nullptr), 2);
    EXPECT_EQ(rows(), (std::vector<std::string>{"CLIENT/8/" + me() + "/0"}));
    // Locks taken with flag 0 outside a transaction must not leave one open behind them.
    EXPECT_EQ(db_intrans(), 0);
}

// Whether a lock counts as held depends on the session in LCKPID being alive. While b lives, both
// calls answer 1 and leave its row alone; once b is killed, the same row no longer stands in the
// way.
TEST_F(Locks, AnotherLiveSessionHoldsUntilItDies)
{
    clear();
    session b(users);
    // The row goes through our own connection; only the id in LCKPID makes it b's lock.
    put_row("STOCK", 1, b.id, 0);
    EXPECT_EQ(kv_lck("STOCK", 1, 0, nullptr), 1);
    EXPECT_EQ(kv_unlck("STOCK", 1, 0, nullptr), 1);
    EXPECT_EQ(rows(), (std::vector<std::string>{"STOCK/1/" + std::to_string(b.id) + "/0"}));
    EXPECT_EQ(db_intrans(), 0);
    b.kill9();
    // The dead holder's row is replaced by ours.
    EXPECT_EQ(kv_lck("STOCK", 1, 0, nullptr), 0);
    EXPECT_EQ(rows(), (std::vector<std::string>{"STOCK/1/" + me() + "/0"}));
    // A stale row is removed by an unlock, which reports nobody held it.
    session c(users);
    // Written while c lives and orphaned by the kill that follows, so the unlock meets a row whose
    // holder is dead.
    put_row("OLD", 2, c.id, 0);
    c.kill9();
    EXPECT_EQ(kv_unlck("OLD", 2, 0, nullptr), 2);
    EXPECT_EQ(rows(), (std::vector<std::string>{"STOCK/1/" + me() + "/0"}));
}

TEST_F(Locks, TransactionLocksEndWithTheTransaction)
{
    clear();
    session b(users);
    // Flag 1 on another session's row: the release at commit must be limited to our own id, so
    // this row has to survive.
    put_row("B", 1, b.id, 1);
    ASSERT_EQ(db_begin(), 0);
    EXPECT_EQ(kv_lck("T", 1, 1, nullptr), 0);
    EXPECT_EQ(kv_lck("T", 2, 1, nullptr), 0);
    // Taken inside the transaction but with flag 0, so it must outlast the commit.
    EXPECT_EQ(kv_lck("P", 1, 0, nullptr), 0);
    // Keep: a transaction lock stays until the transaction ends.
    EXPECT_EQ(kv_unlck("T", 2, 1, nullptr), 0);
    EXPECT_EQ(db_intrans(), 1);
    ASSERT_EQ(db_commit(), 0) << err_get().name;
    // T/1 and T/2 went with the commit; B/1 stays because it is b's, P/1 because its flag is 0.
    EXPECT_EQ(rows(), (std::vector<std::string>{"B/1/" + std::to_string(b.id) + "/1", "P/1/" + me() + "/0"}));
}

TEST_F(Locks, WithoutLockTableNothingHappens)
{
    // With an empty name the calls answer 0 without a table, so here a 0 from kv_lck does not mean
    // that a lock is held.
    tlk[0] = 0;
    EXPECT_EQ(kv_lck("X", 1, 0, nullptr), 0);
    EXPECT_EQ(kv_unlck("X", 1, 0, nullptr), 0);
    EXPECT_EQ(lck_release(), 0);
}

TEST_F(Locks, SeventhFieldRefused)
{
    std::string srf = LCK_SRF;
    // The field count is found by the LCKSYM line after it and goes from 6 to 7. The next replace
    // has length 0, so it inserts the EXTRA line just before the index count 2, which keeps count
    // and field lines in step.
    srf.replace(srf.find("6\nLCKSYM"), 1, "7");
    srf.replace(srf.find("2\nSYM"), 0, "EXTRA\t3\t0\t1\t\n");
    f.put("FIL/LCK7.srf", srf);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    tab_desc dd;
    ASSERT_EQ(fil_rdsrf(&dd, "LCK7", pool), 0) << err_get().name;
    ASSERT_EQ(fil_wrfde(&dd, 0), 0);
    kvg_free(pool);
    std::strcpy(tlk, "LCK7");
    // The error carries the name kv_lck, so the refusal comes from the lock code and not from
    // opening the table.
    EXPECT_EQ(kv_lck("X", 1, 0, nullptr), -26);
    EXPECT_STREQ(err_get().name, "kv_lck");
    clrerr();
}

// The message table: language, chapter, number, text.
const char *LAN_SRF = "#<KvlFL>@(#)1.0.0.0 Messages\n"
                      "LAN\n"
                      "\n"
                      "3\n"
                      "4\n"
                      "LANLAN\t7\t3\t1\t\n"
                      "LANCHA\t3\t0\t1\t\n"
                      "LANNUM\t3\t0\t1\t\n"
                      "LANMES\t7\t255\t1\t\n"
                      "1\n"
                      "MES\t2\tLANLAN+LANCHA+LANNUM\n";

class Messages : public Locks {
protected:
    // Number and description of the open message table, as put uses them. Setting or clearing the
    // table-name variable closes the table, and neither may be used after that.
    int t = 0;
    tab_desc *d = nullptr;
    void SetUp() override
    {
        Locks::SetUp();
        datafix::dictionary(f, "LAN", LAN_SRF);
        std::strcpy(tms, "LAN");
        t = tab_openone("LAN", "lan_", -1);
        ASSERT_GT(t, 0) << err_get().name;
        ASSERT_EQ(tab_get(t, &d), 0);
        // The folder is new but the server is shared between tests, so rows of an earlier test may
        // still be there.
        while (rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0) == 0)
            ASSERT_EQ(db_delete(t), 0);
        // Four entries are few enough for two longer messages to make the ring wrap.
        ASSERT_EQ(lan_cacheini(4), 0);
    }
    void TearDown() override
    {
        // tms and the cache are global: left as they are, a later test of another fixture would
        // look for a LAN table that its folder does not have.
        tms[0] = 0;
        lan_cacheini(0);
        Locks::TearDown();
    }
    void put(const char *lang, int chapter, int number, const std::string &text)
    {
        // Only the bytes given are copied, so the record must be blank beforehand; the text has to
        // fit the 255 bytes of LANMES.
        tab_razrec(t);
        std::memcpy(d->rec + off(d, "LANLAN"), lang, std::strlen(lang));
        be_put32(d->rec + off(d, "LANCHA"), uint32_t(chapter));
        be_put32(d->rec + off(d, "LANNUM"), uint32_t(number));
        std::memcpy(d->rec + off(d, "LANMES"), text.data(), text.size());
        ASSERT_EQ(db_write(t), 0) << err_get().name;
    }
    // lan_mes over a buffer holding "old".
    std::string mes(int chapter, int number, int *found)
    {
        // The preset text tells a lookup that left the buffer alone from one that returned an
        // empty message.
        char16_t out[LAN_TEXTMAX + 1] = u"old";
        *found = lan_mes(chapter, number, out, LAN_TEXTMAX + 1);
        std::string s;
        for (char16_t *c = out; *c; c++)
            s += char(*c);
        return s;
    }
};

// The letters do not repeat within 26 characters, so a lost or misplaced piece shows up. For n =
// 70 the text is the alphabet twice, then a to r.
std::string letters(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += char('a' + i % 26);
    return s;
}

TEST_F(Messages, ReadFromTableThenFromCacheWhole)
{
    put("FRA", 3, 1, letters(70));
    put("FRA", 3, 2, std::string(40, 'x'));
    put("ENG", 3, 3, "other language");
    int found;
    EXPECT_EQ(mes(3, 1, &found), letters(70));
    EXPECT_EQ(found, 1);
    // Now from the cache: the row may go.
    ASSERT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(db_delete(t), 0);
    EXPECT_EQ(mes(3, 1, &found), letters(70));
    EXPECT_EQ(found, 1);
    // Absent (or another language's): the text stays, no error is left.
    EXPECT_EQ(mes(3, 3, &found), "old");
    EXPECT_EQ(found, 0);
    EXPECT_EQ(errlast(), 0);
    // A second message of two entries wraps the four-entry ring over the
    // first, which is read from the table again.
    EXPECT_EQ(mes(3, 2, &found), std::string(40, 'x'));
    EXPECT_EQ(mes(3, 2, &found), std::string(40, 'x'));
    // The final ! tells the two sources apart: a copy still in the cache would come back without
    // it.
    put("FRA", 3, 1, letters(70) + "!");
    EXPECT_EQ(mes(3, 1, &found), letters(70) + "!");
}

TEST_F(Messages, NoCacheAndNoTable)
{
    // With no entries nothing is kept between calls, so deleting the row shows in the next lookup.
    ASSERT_EQ(lan_cacheini(0), 0);
    put("FRA", 1, 1, "un");
    int found;
    EXPECT_EQ(mes(1, 1, &found), "un");
    tab_razrec(t);
    ASSERT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(db_delete(t), 0);
    EXPECT_EQ(mes(1, 1, &found), "old"); // nothing cached
    // The row is written again below through the table still open in t, but without a name lan_mes
    // does not look for it.
    tms[0] = 0;
    put("FRA", 1, 1, "un");
    EXPECT_EQ(mes(1, 1, &found), "old");
    EXPECT_EQ(found, 0);
}

TEST_F(Messages, TableNameSetReadAndCleared)
{
    // Puts an access function on the variable, so that setting, reading and clearing it go through
    // the message code until the last line of the test takes it off.
    ASSERT_EQ(lan_setaccess(), 0);
    const std::string code = kwcode(KW_SYSV, SV_KVLTMS);
    const char *name = code.c_str();
    put("FRA", 1, 1, "un");
    int found;
    EXPECT_EQ(mes(1, 1, &found), "un");
    ASSERT_GT(tab_byabv("lan_"), 0);

    val_rec v{};
    // Setting closes the open table; reading gives the name back.
    ASSERT_GE(cst_settext8(&v, "LAN"), 0);
    ASSERT_GE(varputn(sysv_class(), name, 0, &v), 0) << err_get().name;
    // 0 or less means that no table is open as lan_. The error state is cleared after this search
    // so that it cannot colour the checks that follow.
    EXPECT_LE(tab_byabv("lan_"), 0);
    clrerr();
    cst_freetmp(&v);
    ASSERT_GE(vargetn(sysv_class(), name, 0, &v), 0);
    ASSERT_EQ(v.kind, K_STR);
    char buf[256];
    wstostr(buf, wvarstr_text(v.text), 255);
    EXPECT_STREQ(std::string(buf).substr(0, 3).c_str(), "LAN");
    cst_freetmp(&v);
    // There is no message 2/2; the lookup is made for its side effect, opening the table again
    // under the name just set.
    EXPECT_EQ(mes(2, 2, &found), "old"); // read from the table opened anew
    EXPECT_GT(tab_byabv("lan_"), 0);

    // Only a text, only element 0.
    clrerr();
    cst_setint(&v, 5);
    EXPECT_EQ(varputn(sysv_class(), name, 0, &v), -10);
    EXPECT_STREQ(err_get().name, name);
    clrerr();
    var_desc *vd = nullptr;
    ASSERT_GE(varlookup(sysv_class(), name, &vd), 0);
    int16_t one = 1;
    EXPECT_EQ(varget(vd, &one, 1, &v), -8);
    EXPECT_STREQ(err_get().name, name);
    clrerr();

    // Clearing empties the name: no more lookups, the cache stays.
    ASSERT_GE(varclr(vd, nullptr, 0), 0);
    EXPECT_EQ(tms[0], 0);
    EXPECT_LE(tab_byabv("lan_"), 0);
    clrerr();
    // Message 1/1 was found earlier in this test, yet an empty name now stops its lookup.
    EXPECT_EQ(mes(1, 1, &found), "old");
    EXPECT_EQ(found, 0);
    // The descriptor belongs to the process-wide class, so the access function would otherwise
    // stay on for later tests.
    vd->access = nullptr;
}

} // namespace

namespace {

// Names the table behind the shared variables; blank except while a Shared test runs.
char tct[254] = "";

// A row is one element: name, subscript, kind, length and the value as text. The unique key on
// name and subscript puts the elements of a variable next to each other.
const char *COM_SRF = "#<KvlFL>@(#)1.0.0.0 Communes\n"
                      "COM\n"
                      "\n"
                      "3\n"
                      "5\n"
                      "COMNOM\t7\t20\t1\t\n"
                      "COMIND\t3\t0\t1\t\n"
                      "COMTYP\t3\t0\t1\t\n"
                      "COMLEN\t3\t0\t1\t\n"
                      "COMFLD\t7\t80\t1\t\n"
                      "1\n"
                      "NOM\t2\tCOMNOM+COMIND\n";

// Shared variables over the table COM: X integers (0..2), S one text of
// 10, Y one integer.
class Shared : public Locks {
protected:
    int t = 0;
    tab_desc *d = nullptr;
    void SetUp() override
    {
        Locks::SetUp();
        static bool once = false;
        if (!once) {
            once = true;
            ASSERT_GE(sysvreg(SV_KVLTCT, tct, K_STR8, 254, 1, nullptr), 0) << err_get().name;
        }
        datafix::dictionary(f, "COM", COM_SRF);
        std::strcpy(tct, "COM");
        t = tab_openone("COM", "com_", -1);
        ASSERT_GT(t, 0) << err_get().name;
        ASSERT_EQ(tab_get(t, &d), 0);
        while (rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0) == 0)
            ASSERT_EQ(db_delete(t), 0);
        // In key order: the stand-in server scans its rows as written.
        put("S", 0, K_STR8, 10, "abc");
        // Rows 0 to 2 give X its size of 3. Integers are stored as text too and have length 0.
        put("X", 0, K_INT, 0, "1");
        put("X", 1, K_INT, 0, "42");
        put("X", 2, K_INT, 0, "3");
        put("Y", 0, K_INT, 0, "9");
        // Declares the variables from the rows present now, so the puts must come first. Rows
        // deleted later leave the variables declared.
        ASSERT_EQ(com_init(), 0) << err_get().name;
    }
    void TearDown() override
    {
        tct[0] = 0;
        Locks::TearDown();
    }
    void put(const char *nom, int32_t ind, int32_t typ, int32_t len, const char *fld)
    {
        tab_razrec(t);
        std::memcpy(d->rec + off(d, "COMNOM"), nom, std::strlen(nom));
        be_put32(d->rec + off(d, "COMIND"), uint32_t(ind));
        be_put32(d->rec + off(d, "COMTYP"), uint32_t(typ));
        be_put32(d->rec + off(d, "COMLEN"), uint32_t(len));
        std::memcpy(d->rec + off(d, "COMFLD"), fld, std::strlen(fld));
        ASSERT_EQ(db_write(t), 0) << err_get().name;
    }
    // COMFLD of every row, as "NOM(ind)=text" in key order.
    std::string rows()
    {
        std::string s;
        // The second argument 1 reads through the key, so the order is name, then subscript. A
        // cleared value trims to nothing and prints as X(1)= with no text.
        for (int st = rd_reco1(t, 1, 0, 0, 0, nullptr, 0, 0); st == 0;
             st = rd_reco1(t, 1, 0, 0, 2, nullptr, 0, 0)) {
            std::string nom(reinterpret_cast<char *>(d->rec + off(d, "COMNOM")), 20);
            std::string fld(reinterpret_cast<char *>(d->rec + off(d, "COMFLD")), 80);
            for (std::string *p : {&nom, &fld})
                p->erase(p->find_last_not_of(std::string(" \0", 2)) + 1);
            s += nom + "(" + std::to_string(be_get32(d->rec + off(d, "COMIND"))) + ")=" + fld + " ";
        }
        return s;
    }
    var_desc *var(const char *name)
    {
        var_desc *vd = nullptr;
        EXPECT_GE(varlookup(com_class(), name, &vd), 0) << name;
        return vd;
    }
    // Gives element i as text: a K_STR value as it is, another kind after valtostr. A failure
    // becomes "err", the last error number and its name, so one comparison covers both; clearing
    // the error first keeps an old one out.
    std::string text(var_desc *vd, int16_t i)
    {
        val_rec v{};
        std::string s = "?";
        char buf[256];
        clrerr();
        if (varget(vd, &i, 1, &v) >= 0 && (v.kind == K_STR || valtostr(&v) >= 0) && v.text) {
            wstostr(buf, wvarstr_text(v.text), 255);
            s = buf;
        } else
            s = "err " + std::to_string(err_get().last) + " " + err_get().name;
        cst_freetmp(&v);
        return s;
    }
    static int fstat()
    {
        val_rec v{};
        EXPECT_GE(vargetn(sysv_class(), kwcode(KW_SYSV, SV_FSTAT), 0, &v), 0);
        // Remains if the conversion writes nothing, and then differs from the 0 that tests expect.
        int32_t n = -1;
        exintg(&v, &n);
        return n;
    }
};

TEST_F(Shared, DeclaredFromRowsReadWrittenAndCleared)
{
    var_desc *x = var("X"), *s = var("S");
    ASSERT_TRUE(x && s && var("Y"));
    EXPECT_EQ(x->kind, K_INT);
    EXPECT_EQ(x->size, 3);
    EXPECT_EQ(s->kind, K_STR8);
    EXPECT_EQ(s->len, 10);
    EXPECT_EQ(text(x, 1), "42");
    EXPECT_EQ(text(s, 0), "abc");

    val_rec v{};
    cst_setint(&v, 7);
    int16_t i = 2;
    ASSERT_GE(varput(x, &i, 1, &v), 0) << err_get().name;
    EXPECT_EQ(fstat(), 0);
    EXPECT_EQ(text(x, 2), "7");
    ASSERT_GE(cst_settext8(&v, "hello"), 0);
    // S has a single element, so no subscript is needed and the value goes to row S(0).
    ASSERT_GE(varput(s, nullptr, 0, &v), 0) << err_get().name;
    cst_freetmp(&v);
    EXPECT_EQ(rows(), "S(0)=hello X(0)=1 X(1)=42 X(2)=7 Y(0)=9 ");

    i = 1;
    // Clearing empties the row but does not delete it, which is why a later read gives 0 and not
    // an error.
    ASSERT_GE(varclr(x, &i, 1), 0) << err_get().name;
    EXPECT_EQ(rows(), "S(0)=hello X(0)=1 X(1)= X(2)=7 Y(0)=9 ");
    ASSERT_GE(varclr(x, nullptr, 0), 0) << err_get().name;
    EXPECT_EQ(fstat(), 0);
    EXPECT_EQ(rows(), "S(0)=hello X(0)= X(1)= X(2)= Y(0)=9 ");
    // A cleared element reads as its kind's empty value.
    EXPECT_EQ(text(x, 1), "0");
}

TEST_F(Shared, MissingRowsAndNoTable)
{
    var_desc *x = var("X"), *y = var("Y");
    ASSERT_TRUE(x && y);
    // X(1) gone: its read finds X(2), which is not an exact match.
    ASSERT_EQ(rd_reco1(t, 1, 0, 0, 0, nullptr, 0, 0), 0);
    // The reads pass S(0) and X(0) and stop on X(1); the subscript is checked before the delete so
    // that no other row can go.
    ASSERT_EQ(rd_reco1(t, 1, 0, 0, 2, nullptr, 0, 0), 0);
    ASSERT_EQ(rd_reco1(t, 1, 0, 0, 2, nullptr, 0, 0), 0);
    ASSERT_EQ(be_get32(d->rec + off(d, "COMIND")), 1u);
    ASSERT_EQ(db_delete(t), 0);
    // The read lands on X(2), same name but another subscript, which gives error 8 and the
    // subscripted name. Landing on another name, as for S below, or past the end, as for Y, gives
    // 6 and the bare name.
    EXPECT_EQ(text(x, 1), "err 8 X(1)");
    clrerr();
    EXPECT_EQ(varclr(x, nullptr, 0), -45);
    EXPECT_STREQ(err_get().name, "io_com");
    // The walk stopped at the missing element: X(0) was emptied, X(2) not.
    EXPECT_EQ(rows(), "S(0)=abc X(0)= X(2)=3 Y(0)=9 ");

    // Y gone: the read lands past it (end of table).
    ASSERT_EQ(rd_reco1(t, 1, 0, 0, 0, nullptr, 0, 0), 0);
    while (rd_reco1(t, 1, 0, 0, 2, nullptr, 0, 0) == 0)
        if (std::memcmp(d->rec + off(d, "COMNOM"), "Y", 1) == 0)
            break;
    ASSERT_EQ(db_delete(t), 0);
    EXPECT_EQ(text(y, 0), "err 6 Y");
    // X(0) gone too: the read finds X(2)... an element; S(0) gone: finds X.
    var_desc *s = var("S");
    // First in key order is S(0), so that row is deleted and a read for S then lands on X(0).
    ASSERT_EQ(rd_reco1(t, 1, 0, 0, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(db_delete(t), 0);
    EXPECT_EQ(text(s, 0), "err 6 S");

    // The row X(0) still exists; only the missing table name makes the read fail.
    tct[0] = 0;
    EXPECT_EQ(text(x, 0), "err 6 X");
}

} // namespace
