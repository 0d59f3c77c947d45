// kvlora run as a program; its file read back with the database server's
// connection-file reader.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/pack.h"
#include "servers/oracle/ora.h"
#include "servers/oracle/tests/ora_fixture.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string drain(int fd)
{
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    close(fd);
    return s;
}

// Runs kvlora with args, feeding in to its standard input; fsize > 0 caps
// the size of the files it may write.
Outcome kvlora(const std::vector<std::string> &args, const std::string &in = "", rlim_t fsize = 0)
{
    int pin[2], pout[2], perr[2];
    Outcome res;
    if (pipe(pin) < 0 || pipe(pout) < 0 || pipe(perr) < 0)
        return res;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
            close(fd);
        if (fsize) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit rl{fsize, fsize};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<char *> av{const_cast<char *>("kvlora")};
        for (auto &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(KVLORA_BIN, av.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    if (!in.empty() && write(pin[1], in.data(), in.size()) < 0)
        ADD_FAILURE() << "stdin";
    close(pin[1]);
    res.out = drain(pout[0]);
    res.err = drain(perr[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return res;
}

class Kvlora : public TempRoot {
protected:
    std::string app, file;
    void SetUp() override
    {
        TempRoot::SetUp();
        app = root + "/APP";
        file = app + "/kvlora";
        mkdir(app.c_str(), 0755);
        std::ofstream(app + "/.users");
    }
    // Names in the folder other than ".users" and "kvlora".
    std::vector<std::string> strays() const
    {
        std::vector<std::string> v;
        DIR *d = opendir(app.c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") &&
                std::strcmp(e->d_name, ".users") && std::strcmp(e->d_name, "kvlora"))
                v.push_back(e->d_name);
        if (d)
            closedir(d);
        return v;
    }
    struct Cfg {
        std::string sid, user, pw, dts, its;
    };
    Cfg read_back()
    {
        char sid[256] = "", user[256] = "", pw[9] = "", dts[256] = "", its[256] = "";
        EXPECT_EQ(ora_rdcfg("@APP", sid, user, pw, dts, its), 0);
        return {sid, user, pw, dts, its};
    }
};

TEST_F(Kvlora, WritesTheLineFormMode0600AndTheServerReadsItBack)
{
    Outcome r = kvlora({"-b", "DB1", "-u", "APPUSR", "-p", "abc", "APP"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string bytes = slurp(file);
    ASSERT_EQ(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(0, 11), "DB1\nAPPUSR\n");
    EXPECT_EQ(bytes.substr(19), "\n\n\n");
    uint8_t clear[9] = {};
    pwunpack(clear, reinterpret_cast<const uint8_t *>(bytes.data() + 11));
    EXPECT_STREQ(reinterpret_cast<char *>(clear), "abc");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Cfg c = read_back();
    EXPECT_EQ(c.sid, "DB1");
    EXPECT_EQ(c.user, "APPUSR");
    EXPECT_EQ(c.pw, "abc");
    EXPECT_EQ(c.dts, "");
    EXPECT_EQ(c.its, "");

    // A second run replaces the whole file; an 8-character password and
    // both tablespaces come back as given.
    r = kvlora({"-i", "IDXTS", "-d", "DATATS", "-u", "U2", "-b", "B", "-p", "12345678", "APP"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    c = read_back();
    EXPECT_EQ(c.sid, "B");
    EXPECT_EQ(c.user, "U2");
    EXPECT_EQ(c.pw, "12345678");
    EXPECT_EQ(c.dts, "DATATS");
    EXPECT_EQ(c.its, "IDXTS");
    EXPECT_EQ(slurp(file).size(), 2u + 3u + 9u + 7u + 6u);
    EXPECT_TRUE(strays().empty());
}

TEST_F(Kvlora, PasswordFromStandardInput)
{
    Outcome r = kvlora({"-b", "DB1", "-u", "U", "-p", "-", "APP"}, "s3cret\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_back().pw, "s3cret");
}

TEST_F(Kvlora, BadCommandLinesPrintTheUsageAndWriteNothing)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-b", "DB1", "-u", "U", "-p", "123456789", "APP"},      // password over 8 characters
        {"-b", "DB1", "-u", "U", "-u", "V", "-p", "abc", "APP"}, // repeated option
        {"-b", "DB1", "-u", "U", "-p", "abc"},                   // no application
        {"-b", "DB1", "-u", "U", "-p", "abc", "APP", "APP2"},    // two applications
        {"-u", "U", "-p", "abc", "APP"},                         // no -b
        {"-b", "DB1", "-p", "abc", "APP"},                       // no -u
        {"-b", "DB1", "-u", "U", "APP"},                         // no -p
        {"-b", "DB1", "-u", "U", "-p", "abc", "-x", "APP"},      // unknown option
        {"-b", "DB1", "-u", "U", "-p"},                          // option without value
        {"-b", "DB1\nX", "-u", "U", "-p", "abc", "APP"},         // would break the lines
        {"-b", std::string(255, 'B'), "-u", "U", "-p", "abc", "APP"},
    };
    for (const auto &args : cases) {
        std::string all;
        for (auto &a : args)
            all += a.substr(0, 20) + " ";
        Outcome r = kvlora(args);
        EXPECT_EQ(r.status, 1) << all;
        EXPECT_EQ(r.out.rfind("Usage :\r\n    kvlora -b base -u user -p mot_de_passe\n", 0), 0u)
            << all << r.out;
        EXPECT_NE(r.out.find(" nom_de_l'appli\n"), std::string::npos) << all;
        EXPECT_NE(access(file.c_str(), F_OK), 0) << all;
    }
    // A password on standard input is held to the same limit.
    Outcome r = kvlora({"-b", "DB1", "-u", "U", "-p", "-", "APP"}, "123456789\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(Kvlora, MissingFolderIsReportedAndNothingWritten)
{
    Outcome r = kvlora({"-b", "DB1", "-u", "U", "-p", "abc", "NOAPP"});
    EXPECT_EQ(r.err, "NOAPP : Application Inexistante\n");
    EXPECT_EQ(r.status, (256 - 73) & 0xff);
    EXPECT_NE(access((root + "/NOAPP").c_str(), F_OK), 0);
}

TEST_F(Kvlora, FailedWriteKeepsThePreviousFile)
{
    ASSERT_EQ(kvlora({"-b", "DB1", "-u", "APPUSR", "-p", "abc", "APP"}).status, 0);
    std::string before = slurp(file);
    // The new file cannot grow past 10 bytes: the write fails half-way.
    Outcome r = kvlora({"-b", "OTHERDB", "-u", "OTHERUSER", "-p", "xyz", "APP"}, "", 10);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(slurp(file), before);
    EXPECT_TRUE(strays().empty());
    EXPECT_EQ(read_back().pw, "abc");
}

} // namespace

// KVLPWKEYS: the file is packed with the installation's settings, so that
// the server reads it back with them, and only with them.
TEST_F(Kvlora, PacksWithTheInstallationSettings)
{
    std::string keys = root + "/keys";
    // The built-in numbers with another M.
    std::ofstream(keys) << "91 13 2 7 10 0 15 9 4 11 6 1 14 5 8 3 12 5 2 7 0 3 6 1 4 9 13 7 11 5 19 3 23 "
                           "3999999989\n";
    setenv("KVLPWKEYS", keys.c_str(), 1);
    Outcome r = kvlora({"-b", "DB1", "-u", "U", "-p", "abc", "APP"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(pw_loadkeys(), 0);
    EXPECT_EQ(read_back().pw, "abc");
    unsetenv("KVLPWKEYS");
    ASSERT_EQ(pw_loadkeys(), 0);
    ASSERT_EQ(pw_setkeys(nullptr), 0);
    EXPECT_NE(read_back().pw, "abc");

    // A settings file that cannot be read stops kvlora before it writes.
    std::string before = slurp(file);
    std::ofstream(keys) << "not settings\n";
    setenv("KVLPWKEYS", keys.c_str(), 1);
    r = kvlora({"-b", "DB2", "-u", "U", "-p", "xyz", "APP"});
    unsetenv("KVLPWKEYS");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("KVLPWKEYS"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(file), before);
}
