// tabvalid: command line, name check, progress display, and the program's
// usage and start-up paths.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devtools/tabvalid/tabvalid.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"
#include "tests/support/kvlinst.h"

namespace {

// Tests tabvalid at two levels. The option, name and progress tests call its functions directly,
// with standard output captured through a temporary file where needed. The others run the real
// program as a child process: a fixture builds a temporary installation with the folder APP,
// tabvalid() starts the binary on it and returns exit status and output, and the test then
// inspects the files left in FIL. Exit statuses are compared with error numbers, so a failure has
// to be the expected one and not just any.
int parse(std::vector<const char *> args, tv_opts *o)
{
    args.insert(args.begin(), "tabvalid");
    // The vector ends with this call, but the pointers in o lead to the callers' string literals,
    // which outlive it.
    return tv_parse(int(args.size()), const_cast<char **>(args.data()), o);
}

TEST(TabvalidOptions, ModesCountsAndFlags)
{
    tv_opts o;
    ASSERT_EQ(parse({"APP", "T1"}, &o), 0);
    EXPECT_EQ(o.mode, tv_mode::validate);
    EXPECT_STREQ(o.folder, "APP");
    EXPECT_STREQ(o.tab[0], "T1");

    // -c and -m take two tables; a later -d, -n or -z goes back to one.
    ASSERT_EQ(parse({"-c", "APP", "T1", "T2"}, &o), 0);
    EXPECT_EQ(o.mode, tv_mode::copy);
    EXPECT_STREQ(o.tab[1], "T2");
    ASSERT_EQ(parse({"-m", "-z", "APP", "T1"}, &o), 0);
    EXPECT_EQ(o.mode, tv_mode::truncate);
    EXPECT_EQ(o.ntab, 1);
    // -r keeps the count of the mode before it.
    ASSERT_EQ(parse({"-c", "-r", "APP", "T1", "T2"}, &o), 0);
    EXPECT_EQ(o.mode, tv_mode::rights);
    EXPECT_EQ(o.ntab, 2);

    // Option bits add up.
    ASSERT_EQ(parse({"-g", "-g", "APP", "T1"}, &o), 0);
    EXPECT_EQ(o.bits, 2);
    ASSERT_EQ(parse({"-e", "-g", "-f", "-x", "-a", "-s", "-k", "3", "-t", "3", "-o", "TXT", "APP", "T1"}, &o),
              0);
    // -e adds 2 and -g adds 1. The 2 left in o by the previous parse must not count, or the sum
    // would be 5: each parse starts from fresh options.
    EXPECT_EQ(o.bits, 3);
    EXPECT_TRUE(o.force && o.quick && o.older);
    EXPECT_EQ(o.quiet, 2);
    EXPECT_EQ(o.index, 3);
    EXPECT_EQ(o.target, 3);
    EXPECT_STREQ(o.cretext, "TXT");

    // Covers a two-table mode given one table, missing positional arguments, unknown options, and
    // -k at the end without its value.
    for (auto bad : std::vector<std::vector<const char *>>{{"-c", "APP", "T1"},
                                                           {"-m", "APP", "T1"},
                                                           {"APP"},
                                                           {},
                                                           {"-q", "APP", "T1"},
                                                           {"-k"},
                                                           {"-?", "APP", "T1"}})
        EXPECT_EQ(parse(bad, &o), -1) << (bad.empty() ? "" : bad[0]);
}

TEST(TabvalidOptions, TableNames)
{
    for (const char *ok : {"T1", "CLIENT_2024", "ABCDEFGHIJKL", "x"})
        EXPECT_EQ(tv_namechk(ok), 0) << ok;
    // The second entry has 13 characters, one above the limit that the 12-character name in the
    // accepted list just reaches.
    for (const char *bad : {"", "ABCDEFGHIJKLM", "../T1", "T1.srf", "A-B", "T1;DROP", "a b", "T/1"}) {
        clrerr();
        EXPECT_EQ(tv_namechk(bad), -E_BADARG) << bad;
        EXPECT_STREQ(err_get().name, bad);
    }
}

TEST(TabvalidProgress, StepFollowsTheRowCount)
{
    // The total is divided by 100 and rounded up to the next step: 199 gives 1, 250 gives 2, 400
    // gives 4 and so step 5, 999 gives 9 and so 10. For 25000 the quotient 250 is past the last
    // step, so 100 is used.
    const std::pair<int32_t, int> cases[] = {{0, 1},    {12, 1},    {199, 1},     {250, 2},       {400, 5},
                                             {999, 10}, {5000, 50}, {25000, 100}, {10000000, 100}};
    for (auto [total, step] : cases)
        EXPECT_EQ(tv_step(total), step) << total;
}

std::string capture(void (*fn)(int quiet), int quiet)
{
    // Text still buffered from earlier must leave before descriptor 1 is redirected, or it would
    // end up in the captured file.
    std::fflush(stdout);
    char tmpl[] = "/tmp/tvout_XXXXXX";
    int fd = mkstemp(tmpl);
    int saved = dup(1);
    dup2(fd, 1);
    fn(quiet);
    // The flush has to come before descriptor 1 is restored; otherwise the captured text would go
    // to the real output.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream in(tmpl);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(tmpl);
    return s;
}

TEST(TabvalidProgress, LinesByQuietLevel)
{
    Ini_malloc(65536, 2);
    setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
    vol_init(nullptr);
    kvf_setspare("/dev/null");
    kvf_reserve(5);
    ASSERT_EQ(ini_mess("FRA"), 0);
    std::string rows = getmes_buf(0, 15, 11), idx = getmes_buf(0, 15, 34);
    ASSERT_FALSE(rows.empty());
    // With 250 rows the step is 2, so of rows 1 to 5 only 2 and 4 are shown, and 5 because it is
    // the last. The lambda captures nothing, which lets it convert to the plain function pointer
    // that capture takes.
    auto run = [](int quiet) {
        tv_progress p{quiet, 0, 0};
        tv_pstart(&p, 250);
        for (int32_t i = 1; i <= 5; i++)
            tv_prow(&p, i, i == 5);
        tv_pendrows(&p);
        tv_pindex(&p);
    };
    std::string line = rows + " : ";
    EXPECT_EQ(capture(run, 0), rows + "\r" + line + "2 / 250        \r" + line + "4 / 250        \r" + line +
                                   "5 / 250        \r\n" + idx + "\n");
    EXPECT_EQ(capture(run, 1), rows + "\r" + line + "5 / 250        \r\n" + idx + "\n");
    EXPECT_EQ(capture(run, 2), "");
}

// After a second the row lines show the rate and the time left.
double fakeclock;
TEST(TabvalidProgress, RateAndTimeLeftAfterASecond)
{
    auto run = [](int quiet) {
        tv_progress p{quiet, 0, 0, [] { return fakeclock; }};
        fakeclock = 10;
        tv_pstart(&p, 250);
        fakeclock = 10.5;
        tv_prow(&p, 2, false);
        // Two seconds after the start at 10, 100 rows make 50 per second and the 150 remaining
        // need 3 s; 250 rows make 125 per second with 0 s left. The row at 10.5 comes within the
        // first second and shows no rate.
        fakeclock = 12;
        tv_prow(&p, 100, false);
        tv_prow(&p, 250, true);
    };
    std::string rows = getmes_buf(0, 15, 11), line = rows + " : ";
    EXPECT_EQ(capture(run, 0), rows + "\r" + line + "2 / 250        \r" + line +
                                   "100 / 250  50/s  3 s        \r" + line +
                                   "250 / 250  125/s  0 s        \r");
}

// ---- the program

struct Outcome {
    // Stays -1 when no pipe could be made, a value no exit status takes.
    int status = -1;
    std::string out;
};

Outcome tabvalid(const std::vector<std::string> &args, const std::string &root)
{
    int p[2];
    Outcome res;
    if (pipe(p) < 0)
        return res;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        // Set in the child only, so the test process keeps its own environment.
        setenv("KVLDIR", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        std::vector<char *> av{const_cast<char *>("tabvalid")};
        for (auto &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(TABVALID_BIN, av.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    // The parent must give up its write end, or read would never see the end of the output.
    close(p[1]);
    char buf[512];
    ssize_t n;
    // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        res.out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by a signal is reported as 1000 plus its number, which cannot be confused with an exit
    // status of 0 to 255.
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return res;
}

class TabvalidRun : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/tabvalid_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_TRUE(make_installation(root, "APP"));
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
};

TEST_F(TabvalidRun, UsageForTooFewTables)
{
    Outcome r = tabvalid({"-c", "APP", "T1"}, root);
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 returns 0 only if the output begins with this text.
    EXPECT_EQ(r.out.rfind("Usage :\r\ntabvalid\t[-b|-s] [-k i]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\t-m :\tMove de Fichier\n"), std::string::npos);
}

TEST_F(TabvalidRun, BadNamesAndFoldersEndTheRunBeforeAnyFileIsTouched)
{
    // The content is a dummy: the file only has to survive. In the move the first name is valid
    // and the second is not, so both must be checked before work starts.
    std::ofstream(root + "/APP/FIL/T1.fde") << "x";
    Outcome r = tabvalid({"-m", "APP", "T1", "../../T2"}, root);
    EXPECT_EQ(r.status, E_BADARG) << r.out;
    EXPECT_NE(r.out.find("../../T2"), std::string::npos) << r.out;
    EXPECT_EQ(access((root + "/APP/FIL/T1.fde").c_str(), F_OK), 0);
    r = tabvalid({"-d", "APP", "T1;X"}, root);
    EXPECT_EQ(r.status, E_BADARG) << r.out;
    EXPECT_EQ(access((root + "/APP/FIL/T1.fde").c_str(), F_OK), 0);
    r = tabvalid({"NOAPP", "T1"}, root);
    EXPECT_EQ(r.status, E_NOFOLDER) << r.out;
}

} // namespace

namespace {

// Two fields, CODE and NOM, and one index, CLE, on CODE. Tests that change the dictionary write a
// variant of this text; the number before the field lines follows their count, 3 when QTE is
// added.
const char T1_SRF[] =
    "#<KvlFL>@(#)1.0.0.0 T\nT1\n\n2\n2\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\n1\nCLE\t2\tCODE\n";

// Each test starts with the source T1.srf alone; the dictionary and data files have to come from a
// run or be written by the test.
class TabvalidText : public TabvalidRun {
protected:
    std::string fil(const std::string &name) const { return root + "/APP/FIL/" + name; }
    bool exists(const std::string &name) const { return access(fil(name).c_str(), F_OK) == 0; }
    void SetUp() override
    {
        TabvalidRun::SetUp();
        std::ofstream(fil("T1.srf")) << T1_SRF;
    }
};

TEST_F(TabvalidText, DictionaryMoveAndDelete)
{
    Outcome r = tabvalid({"-n", "APP", "T1"}, root);
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream in(fil("T1.fde"), std::ios::binary);
    std::string head(6, '\0');
    in.read(head.data(), 6);
    EXPECT_EQ(head, "#<Kvlf");

    // A move renames the table and its dictionary files.
    std::ofstream(fil("T1.dat")) << "";
    r = tabvalid({"-m", "APP", "T1", "T2"}, root);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *name : {"T2.dat", "T2.fde", "T2.srf"})
        EXPECT_TRUE(exists(name)) << name;
    for (const char *name : {"T1.dat", "T1.fde", "T1.srf"})
        EXPECT_FALSE(exists(name)) << name;

    // Moving onto a table that exists is refused and nothing moves.
    std::ofstream(fil("T1.srf")) << T1_SRF;
    // The move took T1's source and dictionary away, so both are made anew to have something to
    // move onto the existing T2.
    ASSERT_EQ(tabvalid({"-n", "APP", "T1"}, root).status, 0);
    std::ofstream(fil("T1.dat")) << "";
    r = tabvalid({"-m", "APP", "T1", "T2"}, root);
    EXPECT_EQ(r.status, 84) << r.out;
    EXPECT_NE(r.out.find("T2"), std::string::npos);
    EXPECT_TRUE(exists("T1.dat") && exists("T1.fde") && exists("T2.dat"));

    // A delete drops the table and removes its dictionary files.
    r = tabvalid({"-d", "APP", "T2"}, root);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *name : {"T2.dat", "T2.fde", "T2.srf"})
        EXPECT_FALSE(exists(name)) << name;
    EXPECT_TRUE(exists("T1.dat"));
}

TEST_F(TabvalidText, CopyRefusesAnOldDictionary)
{
    ASSERT_EQ(tabvalid({"-n", "APP", "T1"}, root).status, 0);
    {
        // Opened for reading and writing so that the other bytes stay. The byte at offset 6, just
        // after the \"#<Kvlf\" checked above, becomes 74, the letter J that the expected message
        // names.
        std::fstream f(fil("T1.fde"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(6);
        f.put(char(74));
    }
    Outcome r = tabvalid({"-c", "APP", "T1", "T3"}, root);
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("T1:Format J Incorrect"), std::string::npos) << r.out;
    EXPECT_FALSE(exists("T3.fde"));
}

} // namespace

namespace {

TEST_F(TabvalidText, RightsWithAndWithoutConfiguration)
{
    ASSERT_EQ(tabvalid({"-n", "APP", "T1"}, root).status, 0);
    Outcome r = tabvalid({"-r", "APP", "T1"}, root);
    EXPECT_EQ(r.status, 0) << r.out;
    std::ofstream(fil("T1.cfg")) << "$SECURITY\n{'LEVEL2'}\nReturn\n";
    r = tabvalid({"-r", "APP", "T1"}, root);
    EXPECT_EQ(r.status, 0) << r.out;
    // Without a compiled dictionary there is nothing to grant on.
    r = tabvalid({"-r", "APP", "T9"}, root);
    EXPECT_EQ(r.status, 20) << r.out;
}

} // namespace

namespace {

// A file that cannot be opened gives an empty string, so comparing with non-empty content also
// proves that the file is there.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(TabvalidText, ValidateCreatesTheTableAndItsDictionary)
{
    Outcome r = tabvalid({"APP", "T1"}, root);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(exists("T1.dat") && exists("T1.fde"));
    // Again with a field added at the end: the table is kept as it is.
    std::ofstream(fil("T1.dat")) << "kept";
    std::ofstream(fil("T1.srf")) << "#<KvlFL>@(#)1.0.0.0 T\nT1\n\n2\n3\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\n"
                                    "QTE\t3\t0\t1\t\n1\nCLE\t2\tCODE\n";
    r = tabvalid({"-v", "APP", "T1"}, root);
    ASSERT_EQ(r.status, 0) << r.out;
    // The four letters are no output of the tool, so finding them again shows that the data file
    // was neither rebuilt nor emptied.
    EXPECT_EQ(slurp(fil("T1.dat")), "kept");
    EXPECT_NE(slurp(fil("T1.fde")).find("QTE"), std::string::npos);
}

TEST_F(TabvalidText, RecreationOverEmptyTableAndFailedCopyKeepsTheOldOne)
{
    ASSERT_EQ(tabvalid({"APP", "T1"}, root).status, 0);
    const char renamed[] =
        "#<KvlFL>@(#)1.0.0.0 T\nT1\n\n2\n2\nCODE\t3\t0\t1\t\nNAME\t7\t20\t1\t\n1\nCLE\t2\tCODE\n";
    // Renaming NOM to NAME, unlike adding a field at the end, makes the table be recreated.
    std::ofstream(fil("T1.srf")) << renamed;
    // An empty table is rebuilt under a temporary name and swapped in.
    Outcome r = tabvalid({"APP", "T1"}, root);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(slurp(fil("T1.fde")).find("NAME"), std::string::npos);

    // A data file that cannot be read: the copy fails, the new table goes,
    // the old one keeps its bytes under the real name and the dictionary
    // is not rewritten.
    std::string fde = slurp(fil("T1.fde"));
    std::ofstream(fil("T1.dat")) << "00000001abc                 \n";
    // Going back to NOM calls for another recreation, this time with a row to copy that cannot be
    // read.
    std::ofstream(fil("T1.srf")) << T1_SRF;
    r = tabvalid({"APP", "T1"}, root);
    EXPECT_EQ(r.status, E_FORMAT) << r.out;
    EXPECT_NE(r.out.find("T1"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(fil("T1.dat")), "00000001abc                 \n");
    EXPECT_EQ(slurp(fil("T1.fde")), fde);
    DIR *d = opendir((root + "/APP/FIL").c_str());
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // Just T1.srf, T1.fde and T1.dat may remain; a fourth name would be a leftover of the
    // temporary table.
    EXPECT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
}

TEST_F(TabvalidText, EmptyAndCopy)
{
    ASSERT_EQ(tabvalid({"APP", "T1"}, root).status, 0);
    std::ofstream(fil("T1.dat")) << "rows";
    Outcome r = tabvalid({"-z", "APP", "T1"}, root);
    ASSERT_EQ(r.status, 0) << r.out;
    // An emptied table is a file of four zero bytes, not of length 0. The string is built by
    // count, as a literal would end at its first zero byte.
    EXPECT_EQ(slurp(fil("T1.dat")), std::string(4, '\0'));

    r = tabvalid({"-c", "APP", "T1", "T2"}, root);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *name : {"T2.dat", "T2.fde", "T2.srf", "T1.dat", "T1.fde"})
        EXPECT_TRUE(exists(name)) << name;
    EXPECT_EQ(slurp(fil("T2.srf")), T1_SRF);
    // The target exists now: a second copy is refused.
    r = tabvalid({"-c", "APP", "T1", "T2"}, root);
    EXPECT_EQ(r.status, 84) << r.out;
}

} // namespace

namespace {

// 250 fixed records of a kind-0 table copied with -x: the text driver has
// no server-side copy, so the tool copies them, showing every second row.
TEST_F(TabvalidText, QuickCopyOfATextTableCopiesEveryRow)
{
    std::ofstream(fil("T1.srf"))
        << "#<KvlFL>@(#)1.0.0.0 T\nT1\n\n1\n2\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\n0\n";
    ASSERT_EQ(tabvalid({"APP", "T1"}, root).status, 0);
    std::string rows;
    for (int i = 0; i < 250; i++) {
        char rec[32];
        // A record is 25 bytes: CODE in four bytes, high byte first, NOM padded to 20 and a
        // newline. Row 249 still fits the lowest byte, so the other three are 0 throughout.
        // Because of those zero bytes the append below gives the length explicitly.
        std::snprintf(rec, sizeof rec, "%c%c%c%c%-20.20s\n", 0, 0, i >> 8, i & 0xFF,
                      ("row" + std::to_string(i)).c_str());
        rows.append(rec, 25);
    }
    std::ofstream(fil("T1.dat"), std::ios::binary) << rows;
    Outcome r = tabvalid({"-x", "-c", "APP", "T1", "T2"}, root);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(slurp(fil("T2.dat")), rows);
    // 250 / 100 gives step 2, so row 2 is displayed and row 3 is not; row 250 appears as the last
    // one, followed by the line end.
    EXPECT_NE(r.out.find(" : 2 / 250        \r"), std::string::npos) << r.out.substr(0, 200);
    EXPECT_EQ(r.out.find(" : 3 / 250"), std::string::npos);
    EXPECT_NE(r.out.find(" : 250 / 250        \r\n"), std::string::npos);
}

} // namespace
