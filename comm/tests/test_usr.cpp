// Session registry: slots and ids between real processes, the record's
// fields and process list, the listing, and process signalling.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/usr.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string errname_s()
{
    char b[256];
    return errname(b);
}

// Per-kind slot counts of registry 1: kind 2's range is slot 5 alone.
int counts[USR_KINDS + 1] = {0, 4, 1, 3, 0, 0};

class Registry : public ::testing::Test {
protected:
    std::string dir;
    std::string file;
    path_desc pd;

    static void SetUpTestSuite()
    {
        Ini_malloc(4096, 2);
        kvf_setspare("/dev/null");
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        ASSERT_EQ(kvf_reserve(8), 0);
        ASSERT_GE(ini_mess("FRA"), 0);
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/usrtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/.users";
        make_file(file);
        path_parse(&pd, file.c_str());
        usrlayini();
        usrkind(0, 2);
        clrerr();
    }

    void TearDown() override
    {
        usrcloseall();
        usrfiltfree();
        unlink(file.c_str());
        unlink((dir + "/other").c_str());
        rmdir(dir.c_str());
    }

    static void make_file(const std::string &f, const bytes &content = {})
    {
        int fd = open(f.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        if (!content.empty()) {
            ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        }
        close(fd);
    }

    bytes file_bytes(long offset, int n) const
    {
        bytes b(n, 0);
        int fd = open(file.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), n, offset), n);
        close(fd);
        return b;
    }

    void put_id(int slot, int recsize, uint32_t id)
    {
        uint8_t b[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
        int fd = open(file.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, b, 4, long(slot - 1) * recsize), 4);
        close(fd);
    }
};

// Another process that holds a slot: it opens the registry, takes a slot
// (or the whole range), reports the id and nbrusr, and holds it until it is
// killed (the system then drops its locks).
struct holder {
    pid_t pid = -1;
    int id = 0;
    int nbr = 0;

    holder(const path_desc &pd, int n, bool exclusive, int kind = 2)
    {
        int up[2];
        if (pipe(up) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            usrlayini();
            usrkind(0, kind);
            int r = iniusr(&pd, counts, USR_TOTAL, n);
            int res[2] = {r, 0};
            if (r >= 0) {
                res[0] = exclusive ? monusr(n) : addusr(n);
                res[1] = nbrusr(n);
            }
            if (write(up[1], res, sizeof res) != sizeof res)
                _exit(1);
            for (;;)
                pause();
        }
        close(up[1]);
        int res[2] = {-999, 0};
        if (read(up[0], res, sizeof res) != sizeof res)
            res[0] = -998;
        close(up[0]);
        id = res[0];
        nbr = res[1];
    }
    void end()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~holder() { end(); }
};

int take_in_child(const path_desc &pd, int n)
{
    holder h(pd, n, false);
    return h.id;
}

TEST_F(Registry, SlotIdsGrowWithEachReuse)
{
    // Kind 2 of registry 1 owns slot 5 alone.
    EXPECT_EQ(take_in_child(pd, 1), 5);
    EXPECT_EQ(file_bytes(4 * USR_RECSIZE, 4), (bytes{0, 0, 0, 5}));
    EXPECT_EQ(take_in_child(pd, 1), 2053);
    EXPECT_EQ(take_in_child(pd, 1), 4101);
    EXPECT_EQ(file_bytes(4 * USR_RECSIZE, 4), (bytes{0, 0, 0x10, 0x05}));

    // An id written with a total of 256 is moved onto its slot.
    put_id(5, USR_RECSIZE, 261);
    EXPECT_EQ(take_in_child(pd, 1), 2053);
    // One that fits no known total: the file is damaged.
    put_id(5, USR_RECSIZE, 7);
    ASSERT_EQ(iniusr(&pd, counts, USR_TOTAL, 1), 1);
    EXPECT_EQ(addusr(1), -E_FORMAT);
    EXPECT_EQ(errname_s(), pd.text);
    EXPECT_EQ(usrgetid(1), 0);
    // The id that would overflow starts again from the slot.
    put_id(5, USR_RECSIZE, 0x7FFFF805);
    clrerr();
    EXPECT_EQ(addusr(1), 5);
}

TEST_F(Registry, LiveSessionsAndReuseBetweenProcesses)
{
    holder a(pd, 2, false), b(pd, 2, false);
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(b.id, 2);
    ASSERT_EQ(iniusr(&pd, nullptr, USR_TOTAL, 2), 2);
    EXPECT_EQ(usrslots(2), 2047);
    EXPECT_EQ(usrisc(2, 0), 1);
    EXPECT_EQ(usrisc(2, 1), 2);
    EXPECT_EQ(usrisc(2, 2), 0);
    EXPECT_EQ(usrbusy(2, 2), 1);
    EXPECT_EQ(usrbusy(2, 2050), 0); // the slot's session, not that id
    EXPECT_EQ(getnbu(2), 2);
    EXPECT_EQ(monusr(2), 0); // other sessions of the kind live

    // Our own slot counts as live, but is never "held by another".
    EXPECT_EQ(addusr(2), 3);
    EXPECT_EQ(addusr(2), -E_BADARG); // one slot per registry
    EXPECT_EQ(usrbusy(2, 3), 0);
    EXPECT_EQ(getnbu(2), 3);
    EXPECT_EQ(nbrusr(2), 3);
    EXPECT_EQ(nbrusr(1), -E_BADARG); // not open

    a.end();
    EXPECT_EQ(usrbusy(2, 1), 0);
    holder c(pd, 2, false);
    EXPECT_EQ(c.id, 2049); // the dead session's slot
    EXPECT_EQ(usrbusy(2, 2049), 1);
    EXPECT_EQ(subusr(2), 0);
    EXPECT_EQ(subusr(2), -E_BADARG);
    EXPECT_EQ(getnbu(2), 2);
}

TEST_F(Registry, ExclusiveUse)
{
    holder m(pd, 2, true);
    EXPECT_EQ(m.id, 1);
    EXPECT_EQ(m.nbr, 1); // the holder has the whole range
    ASSERT_EQ(iniusr(&pd, nullptr, USR_TOTAL, 2), 2);
    EXPECT_EQ(addusr(2), 0);
    EXPECT_EQ(getnbu(2), 2047);
    m.end();
    EXPECT_EQ(monusr(2), 2049);
    EXPECT_EQ(nbrusr(2), 1);
    holder other(pd, 2, false);
    EXPECT_EQ(other.id, 0);
    EXPECT_EQ(subusr(2), 0); // every slot of the range is given back
    holder last(pd, 2, false);
    EXPECT_EQ(last.id, 4097); // the first slot again, reused
}

TEST_F(Registry, OpeningRules)
{
    for (int n : {0, 5}) {
        clrerr();
        EXPECT_EQ(addusr(n), -E_BADARG);
        EXPECT_EQ(errname_s(), "addusr");
    }
    EXPECT_EQ(addusr(2), -E_BADARG); // not open
    EXPECT_EQ(usrgetid(9), 0);

    ASSERT_EQ(iniusr(&pd, nullptr, USR_TOTAL, 0), 1);
    clrerr();
    EXPECT_EQ(iniusr(&pd, nullptr, USR_TOTAL, 0), -E_BADARG);
    EXPECT_EQ(errname_s(), "iniusr(2)");
    // The file is opened once per process: a second descriptor would lose
    // the locks of the first when it closes.
    clrerr();
    EXPECT_EQ(iniusr(&pd, nullptr, USR_TOTAL, 3), -E_BADARG);
    EXPECT_EQ(errname_s(), "iniusr(2)");
    EXPECT_EQ(iniusr(&pd, nullptr, USR_TOTAL, 1), 1); // reopened in place

    // Lock registries by path: the same path gives the same registry.
    std::string other = dir + "/other";
    make_file(other);
    path_desc po;
    path_parse(&po, other.c_str());
    int k = iniusr_lock(&po);
    EXPECT_EQ(k, 2);
    EXPECT_EQ(usrgetid(2), 1);
    EXPECT_EQ(iniusr_lock(&po), 2);
    EXPECT_EQ(usrgetid(2), 1);
    holder h(po, 2, false);
    EXPECT_EQ(h.id, 2); // our slot 1 is still locked

    path_desc missing;
    path_parse(&missing, (dir + "/none").c_str());
    EXPECT_LT(iniusr(&missing, nullptr, USR_TOTAL, 3), 0);
    clrerr();
    EXPECT_EQ(iniusr(&pd, nullptr, 1, 3), -E_BADARG); // a total of 1 has no slot

    ASSERT_EQ(usrclose(2), 0);
    EXPECT_EQ(usrclose(2), -E_BADARG);
}

TEST_F(Registry, StoredFields)
{
    ASSERT_EQ(iniusr(&pd, counts, USR_TOTAL, 1), 1);
    clrerr();
    EXPECT_EQ(usrsti(1, UF_HOST, -1, "BATCH"), -E_BADARG); // no slot held yet
    ASSERT_EQ(addusr(1), 5);
    const long rec = 4 * USR_RECSIZE;

    ASSERT_EQ(usrsti(1, UF_HOST, -1, "BATCH"), 0);
    EXPECT_EQ(file_bytes(rec + 21, 7), (bytes{0x06, 'B', 'A', 'T', 'C', 'H', 0}));
    ASSERT_EQ(usrsti(1, UF_SERVICE, -1, "abcdefghijklmnopqrstuvwxyz0123"), 0);
    bytes f2 = file_bytes(rec + 4, 17);
    EXPECT_EQ(f2[0], 16); // 15 characters and the terminator
    EXPECT_EQ(std::string(f2.begin() + 1, f2.begin() + 16), "abcdefghijklmno");
    EXPECT_EQ(f2[16], 0);
    ASSERT_EQ(usrsti(1, UF_MODE, 0x1234, nullptr), 0);
    EXPECT_EQ(file_bytes(rec + 138, 2), (bytes{0x12, 0x34}));
    ASSERT_EQ(usrsti(1, UF_REG2, 70000, nullptr), 0);
    EXPECT_EQ(file_bytes(rec + 140, 4), (bytes{0, 1, 0x11, 0x70}));

    struct {
        int bit;
        int32_t num;
        const char *text;
        const char *name;
    } bad[] = {
        {4, 0, nullptr, "usrsti"},    // text field without a text
        {512, -1, nullptr, "usrsti"}, // number field without a number
        {128, 0, "x", "usrsti"},      // computed: no place in the record
        {1024, 0, "x", "usrsti"},     {3, 0, "x", "gttyos"},
    };
    for (auto &b : bad) {
        clrerr();
        EXPECT_EQ(usrsti(1, b.bit, b.num, b.text), -E_BADARG) << b.bit;
        EXPECT_EQ(errname_s(), b.name) << b.bit;
    }

    uint8_t r[USR_RECSIZE];
    ASSERT_EQ(getUsrLine(1, 0, r), 0);
    char text[256], aux[256];
    int32_t num;
    ASSERT_EQ(gtilin(1, r, UF_HOST, &num, text, aux), 0);
    EXPECT_STREQ(text, "BATCH");
    ASSERT_EQ(gtilin(1, r, UF_ID, &num, text, aux), 0);
    EXPECT_EQ(num, 5);
    EXPECT_STREQ(text, "5");
    ASSERT_EQ(gtilin(1, r, UF_KIND, &num, text, aux), 0);
    EXPECT_STREQ(text, "2");
    // A length byte beyond its field is bounded by the field.
    r[21] = 200;
    ASSERT_EQ(gtilin(1, r, UF_HOST, &num, text, aux), 0);
    EXPECT_STREQ(text, "BATCH");
}

TEST_F(Registry, ProcessList)
{
    ASSERT_EQ(iniusr(&pd, counts, USR_TOTAL, 1), 1);
    ASSERT_EQ(addusr(1), 5);
    ASSERT_EQ(usrpz9("123:korval(a):456:qsvfsq(a)"), 0);
    for (const char *bad : {"123", "123:", "1:a:77", "1234567890123456:x", ":x"}) {
        clrerr();
        EXPECT_EQ(usrpz9(bad), -E_BADARG) << bad;
        EXPECT_EQ(errname_s(), "usrpz9");
    }
    ASSERT_EQ(usrflush(1), 0);
    EXPECT_EQ(usrflush(1), 0); // the pending list was emptied
    std::string longname(60, 'n');
    for (int i = 3; i <= 10; i++)
        ASSERT_EQ(usrapr(1, 1000 + i, longname.c_str()), 0) << i;
    clrerr();
    EXPECT_EQ(usrapr(1, 2000, "x"), -E_BADARG);
    EXPECT_EQ(errname_s(), "usrapr");

    uint8_t r[USR_RECSIZE];
    ASSERT_EQ(getUsrLine(1, 5, r), 0);
    EXPECT_EQ(r[144], 10);
    int32_t pid;
    char name[64];
    ASSERT_EQ(gtProLine(r, 1, &pid, name), 0);
    EXPECT_EQ(pid, 123);
    EXPECT_STREQ(name, "korval(a)");
    ASSERT_EQ(gtProLine(r, 2, &pid, name), 0);
    EXPECT_EQ(pid, 456);
    EXPECT_STREQ(name, "qsvfsq(a)");
    ASSERT_EQ(gtProLine(r, 10, &pid, name), 0);
    EXPECT_EQ(pid, 1010);
    EXPECT_EQ(std::string(name), longname.substr(0, 39));
    EXPECT_EQ(gtProLine(r, 11, &pid, name), -E_BADARG);
    EXPECT_EQ(gtProLine(r, 0, &pid, name), -E_BADARG);

    // A served process is recorded in the held record once one is held.
    usrcloseall();
    ASSERT_EQ(iniusr(&pd, counts, USR_TOTAL, 1), 1);
    com_reg("qsvora", 1, 777); // no slot yet: kept pending
    ASSERT_EQ(addusr(1), 2053);
    ASSERT_EQ(usrflush(1), 0);
    ASSERT_EQ(getUsrLine(1, 0, r), 0);
    EXPECT_EQ(r[144], 1);
    ASSERT_EQ(gtProLine(r, 1, &pid, name), 0);
    EXPECT_EQ(pid, 777);
    EXPECT_EQ(std::string(name).rfind("qsvora(", 0), 0u);
}

TEST_F(Registry, Listing)
{
    ASSERT_EQ(iniusr(&pd, counts, USR_TOTAL, 1), 1);
    ASSERT_EQ(addusr(1), 5);
    ASSERT_EQ(usrsti(1, UF_HOST, -1, "hostA"), 0);
    ASSERT_EQ(usrapr(1, 11, "korval(hostA)"), 0);
    ASSERT_EQ(usrapr(1, 22, "qsvora(db)"), 0);

    char out[USR_LINE];
    ASSERT_EQ(usrhead(UF_ID | UF_HOST | UF_PROCS, 0, out), 0);
    EXPECT_STREQ(out, "Id          Client                     Processus \n");
    ASSERT_EQ(usrhead(UF_ID | UF_HOST | UF_PROCS, 1, out), 0);
    EXPECT_STREQ(out, "----------- -------------------------- --------- \n");

    int bits = UF_ID | UF_HOST | UF_PROCS;
    EXPECT_EQ(getEnreg(1, 5, bits, out), 1);
    EXPECT_STREQ(out, "5           hostA                      11:korval(hostA)\n");
    EXPECT_EQ(getEnreg(1, 5, bits, out), 1);
    EXPECT_STREQ(out, "                                       22:qsvora(db)\n");
    EXPECT_EQ(getEnreg(1, 5, bits, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(getEnreg(1, 5, UF_ID | UF_HOST, out), 0);
    EXPECT_STREQ(out, "5           hostA                      \n");

    // Filters: a record whose host differs is skipped.
    ASSERT_EQ(usrfilt(UF_HOST, "BATCH", 5), 0);
    EXPECT_EQ(getEnreg(1, 5, UF_ID | UF_HOST, out), 0);
    EXPECT_STREQ(out, "");
    usrfiltfree();
    ASSERT_EQ(usrfilt(UF_HOST, "hostA", 5), 0);
    EXPECT_EQ(getEnreg(1, 5, UF_ID | UF_HOST, out), 0);
    EXPECT_STREQ(out, "5           hostA                      \n");
    usrfiltfree();

    // A record without processes cannot list them.
    clrerr();
    EXPECT_EQ(getEnreg(1, 1, bits, out), -E_BADARG);
    EXPECT_EQ(errname_s(), "getEnreg");
}

TEST_F(Registry, OwnerFromTheProcessStatus)
{
    ASSERT_EQ(iniusr(&pd, counts, USR_TOTAL, 1), 1);
    ASSERT_EQ(addusr(1), 5);
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    // The engine's process is gone: the file server's owner is taken.
    ASSERT_EQ(usrapr(1, dead, "korval(h)"), 0);
    ASSERT_EQ(usrapr(1, 1, "lp(h)"), 0);
    ASSERT_EQ(usrapr(1, getpid(), "qsvfsq(h)"), 0);
    uint8_t r[USR_RECSIZE];
    ASSERT_EQ(getUsrLine(1, 0, r), 0);
    char owner[256], time[256];
    ASSERT_EQ(gtpown(1, r, owner, time), 0);

    FILE *f = popen(("ps -o user=,time= -p " + std::to_string(getpid())).c_str(), "r");
    char want_owner[256] = "", want_time[256] = "";
    ASSERT_EQ(fscanf(f, "%255s %255s", want_owner, want_time), 2);
    pclose(f);
    EXPECT_STREQ(owner, want_owner);
    EXPECT_TRUE(std::regex_match(std::string(time), std::regex(R"((\d+-)?\d\d:\d\d:\d\d)"))) << time;

    char text[256], aux[256];
    ASSERT_EQ(gtilin(1, r, UF_OWNER, nullptr, text, aux), 0);
    EXPECT_STREQ(text, want_owner);

    // No listed process runs any more.
    r[144] = 1;
    clrerr();
    EXPECT_EQ(gtpown(1, r, owner, time), -E_BADARG);
    EXPECT_EQ(errname_s(), "gtpown");
}

TEST(Processes, SignalsAndWalk)
{
    // Process group and every process of the user are refused.
    for (int pid : {0, -1, -12345}) {
        clrerr();
        EXPECT_EQ(killpid(pid, SIGTERM), -E_BADARG) << pid;
        EXPECT_EQ(errname_s(), "killpid");
    }
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_EQ(pidalive(child), 1);
    EXPECT_EQ(killpid(child, 0), 0); // 0: the hang-up signal
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
    EXPECT_EQ(pidalive(child), 0);
    clrerr();
    EXPECT_EQ(killpid(child, SIGTERM), -E_NOPROC);
    EXPECT_EQ(errname_s(), std::to_string(child));

    // The walk finds this process and stops where the callback says.
    struct seen {
        int pid;
        std::string cmd;
        int lines;
    } s{getpid(), "", 0};
    int r = pswalk(
        [](int pid, const char *cmd, void *arg) {
            auto *sv = static_cast<seen *>(arg);
            sv->lines++;
            if (pid != sv->pid)
                return 0;
            sv->cmd = cmd;
            return 7;
        },
        &s);
    EXPECT_EQ(r, 7);
    EXPECT_EQ(std::string("comm_test_usr").rfind(s.cmd, 0), 0u) << s.cmd;
    EXPECT_GE(s.lines, 1);
    EXPECT_EQ(pswalk(nullptr, nullptr), -E_BADARG);
}

} // namespace
