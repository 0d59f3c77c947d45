// A fresh installation root per test: $KVLDIR in a unique temporary
// directory holding one volume at the root, the folder FOL and a trace
// directory; removed afterwards.  The session is reset around each test.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/path.h"

class TempRoot : public ::testing::Test {
protected:
    std::string root;
    static void SetUpTestSuite() { Ini_malloc(65536, 2); }
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvlora_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("KVLDIR", root.c_str(), 1);
        setenv("ORACLE_SID", "TESTDB", 1);
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        mkdir((root + "/FOL").c_str(), 0755);
        mkdir((root + "/tra").c_str(), 0755);
        mkdir((root + "/log").c_str(), 0755);
        std::ofstream(root + "/FOL/.users");
        ASSERT_EQ(vol_init(nullptr), 0);
        for (const char *v : {"KVLTRA", "KVLLOG", "KVLSDC", "KVLNBD", "STUSIZE", "KVLORAPWD", "NLS_LANG"})
            unsetenv(v);
        clrerr();
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    std::string dbfile() const { return root + "/data/TESTDB.db"; }
    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};
