// Shared fixture of the compiler's tests: an installation root (message
// files, one volume) with an application folder APP, and runs of the real
// trtbuild program against it.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/tests/qtx_fixture.h"

namespace trtfix {

using qtxtest::bytes;
using qtxtest::slurp;

inline std::string program()
{
    const char *b = std::getenv("KVL_BUILD_DIR");
    return std::string(b ? b : ".") + "/devtools/trtbuild/trtbuild";
}

struct result {
    int status;      // exit status, or 128 + signal
    std::string out; // standard output
};

class Folder : public ::testing::Test {
protected:
    std::string root, app;

    void SetUp() override
    {
        // mkdtemp writes the folder name into this array, so it cannot be a constant.
        char tmpl[] = "/tmp/kvltrtXXXXXX";
        root = mkdtemp(tmpl);
        app = root + "/APP";
        std::system(("cp -r " KVL_SOURCE_DIR "/kvldir/lan " + root + "/").c_str());
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        mkdir(app.c_str(), 0755);
        mkdir((app + "/TRT").c_str(), 0755);
        // trtbuild opens its trace and log in MCHTRA with fopen, which creates no folders, so the
        // folder must exist beforehand.
        mkdir((app + "/MCHTRA").c_str(), 0755);
        std::ofstream(app + "/.users");
    }
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }

    void source(const std::string &name, const std::string &text)
    {
        // The temporary stream closes at the end of the statement, so the source is complete on
        // disk before a run starts.
        std::ofstream(app + "/TRT/" + name + ".src") << text;
    }
    bool exists(const std::string &rel) const
    {
        struct stat st;
        return stat((app + "/" + rel).c_str(), &st) == 0;
    }
    bytes data() const { return slurp(app + "/archive.qtx"); }
    bytes index() const { return slurp(app + "/qtx.ind"); }
    std::string check() const { return qtxtest::check_archive(data(), index()); }

    // Starts trtbuild with args and extra environment; output to a file.
    pid_t start(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                const std::string &outfile) const
    {
        pid_t p = fork();
        if (p == 0) {
            setenv("KVLDIR", root.c_str(), 1);
            // Settings of the calling shell would change what trtbuild does, so they are removed
            // first; a test's own values are applied after that and win.
            unsetenv("KVLNOAR");
            unsetenv("KVLGEN");
            unsetenv("KVLTRTWAIT");
            for (auto &[k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            FILE *o = std::freopen(outfile.c_str(), "w", stdout);
            (void)o;
            std::vector<char *> av;
            // av holds pointers into prog and copy, so both must live until execv.
            std::string prog = program();
            av.push_back(prog.data());
            std::vector<std::string> copy = args;
            for (auto &a : copy)
                av.push_back(a.data());
            av.push_back(nullptr);
            execv(prog.c_str(), av.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process.
            _exit(127);
        }
        return p;
    }
    static int finish(pid_t p)
    {
        int st = 0;
        waitpid(p, &st, 0);
        // A process killed by signal 9 gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    result run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) const
    {
        std::string out = root + "/out." + std::to_string(getpid());
        result r;
        r.status = finish(start(args, env, out));
        bytes b = slurp(out);
        r.out.assign(b.begin(), b.end());
        return r;
    }
    // Index record of name: offset, or -1.
    long record(const std::string &name) const
    {
        bytes ind = index();
        // A record is 18 bytes: a use count of 2, a name of 12 and an address of 4, so the second
        // record has its name at 20 and its address at 32. A name of 12 characters leaves no room
        // for an ending zero, hence strnlen.
        for (size_t r = 0; r + 18 <= ind.size(); r += 18)
            if (std::string(reinterpret_cast<const char *>(&ind[r + 2]),
                            strnlen(reinterpret_cast<const char *>(&ind[r + 2]), 12)) == name)
                return static_cast<long>(r);
        return -1;
    }
    uint32_t address(const std::string &name) const
    {
        long r = record(name);
        // A name without a record gives 0.
        return r < 0 ? 0 : qtxtest::be32(index(), static_cast<size_t>(r) + 14);
    }
    // Writes the use count of name's index record, as an engine does.
    void set_use(const std::string &name, int count) const
    {
        long r = record(name);
        ASSERT_GE(r, 0);
        // r+b changes the two bytes in place; a mode with w would empty the index.
        FILE *f = std::fopen((app + "/qtx.ind").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, r, SEEK_SET);
        // The count is stored high byte first at the start of the record: 258 is written as 1 and
        // 2.
        unsigned char b[2] = {static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
        std::fwrite(b, 1, 2, f);
        std::fclose(f);
    }
};

} // namespace trtfix
