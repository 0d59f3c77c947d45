// A fresh installation root per test: $KVLDIR in a unique temporary
// directory, removed afterwards.
#pragma once
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

class TempRoot : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvlora_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("KVLDIR", root.c_str(), 1);
        setenv("ORACLE_SID", "TESTDB", 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::string dbfile() const { return root + "/data/TESTDB.db"; }
};
