// Message files: indexing, fetching, length prefixes, the start-up reader
// and the shipped French file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"

namespace {

class MesTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvlmesXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        kvf_setspare("/dev/null");
        kvf_reserve(4);
        clrerr();
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }

    std::string write(const std::string &name, const std::string &bytes)
    {
        std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // Opens a fixture as message file 1 in a fresh pool.
    void open1(const std::string &bytes)
    {
        std::string p = write("m", bytes);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        ASSERT_EQ(open_mess(pool, 1, p.c_str()), 0);
    }
};

TEST_F(MesTest, ChaptersAndNumbers)
{
    open1("a\nb\n\f\nc\n");
    EXPECT_STREQ(getmes_buf(1, 0, 1), "b");
    EXPECT_STREQ(getmes_buf(1, 1, 0), "c");
    EXPECT_STREQ(getmes_buf(1, 0, 2), "");  // the separator comes first
    EXPECT_STREQ(getmes_buf(1, 1, 1), "");  // the end of the file comes first
    EXPECT_STREQ(getmes_buf(1, 20, 0), ""); // no such chapter
    EXPECT_STREQ(getmes_buf(1, 0, -1), "");
    EXPECT_STREQ(getmes_buf(2, 0, 0), "");
    EXPECT_STREQ(getmes(1, 0, 0), "a");
    // The next line after the last fetched message, then the end.
    EXPECT_STREQ(getmes_next(1), "b");
    EXPECT_STREQ(getmes_next(1), "\f");
    EXPECT_STREQ(getmes_next(1), "c");
    EXPECT_EQ(getmes_next(1), nullptr);
    EXPECT_EQ(errfirst(), 0); // fetching never records an error
}

TEST_F(MesTest, LengthPrefix)
{
    open1("12\tabcdefghijklmnop\n0\tabc\n\tabc\n12x\n-3\tabc\n");
    EXPECT_STREQ(getmes_buf(1, 0, 0), "abcdefghijkl");
    EXPECT_STREQ(getmes_buf(1, 0, 1), "abc");
    EXPECT_STREQ(getmes_buf(1, 0, 2), "abc");
    EXPECT_STREQ(getmes_buf(1, 0, 3), "12x");
    EXPECT_STREQ(getmes_buf(1, 0, 4), "-3\tabc"); // not a prefix
}

TEST_F(MesTest, LongLinesDoNotShiftLaterMessages)
{
    std::string l255(255, 'x'), l300(300, 'y');
    open1(l255 + "\n" + l300 + "\nnext\n\f\nc\n");
    EXPECT_EQ(std::string(getmes_buf(1, 0, 0)), l255);
    EXPECT_EQ(std::string(getmes_buf(1, 0, 1)), l300.substr(0, 255));
    EXPECT_STREQ(getmes_buf(1, 0, 2), "next");
    EXPECT_STREQ(getmes_buf(1, 0, 3), "");
    EXPECT_STREQ(getmes_buf(1, 1, 0), "c");
}

TEST_F(MesTest, ManyChaptersAndNoFinalNewline)
{
    std::string s;
    for (int i = 0; i < 70; i++)
        s += "c" + std::to_string(i) + (i < 69 ? "\n\f\n" : "");
    open1(s);
    EXPECT_STREQ(getmes_buf(1, 0, 0), "c0");
    EXPECT_STREQ(getmes_buf(1, 65, 0), "c65");
    EXPECT_STREQ(getmes_buf(1, 69, 0), "c69");
    EXPECT_STREQ(getmes_buf(1, 70, 0), "");
}

TEST_F(MesTest, OpenErrors)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(open_mess(pool, 2, "/x"), -26);
    EXPECT_EQ(errfirst(), 26);
    clrerr();
    kvg_free(pool);
    EXPECT_EQ(open_mess(pool, 1, "/x"), -26); // stale pool
    clrerr();
    EXPECT_EQ(ini_mess("NOPE"), -20);
    clrerr();
}

TEST_F(MesTest, StartupReader)
{
    std::string l255(255, 'z');
    std::string root = dir;
    mkdir((dir + "/lan").c_str(), 0700);
    std::string c13 = "zero\none\ntwo\nthree\n" + l255 + "\n";
    std::string file;
    for (int i = 0; i < 13; i++)
        file += "\f\n";
    file += c13 + "\f\ns0\ns1\nsigne deux\n";
    write("lan/FRA", file);
    write("lan/ENG", file);

    char buf[256];
    EXPECT_STREQ(errmes_lan(buf, 3, "", root.c_str()), "three!");
    EXPECT_STREQ(errmes_lan(buf, 0, "FRA", root.c_str()), "zero");
    EXPECT_STREQ(errmes_lan(buf, -2, "ENG", root.c_str()), "signe deux!");
    EXPECT_STREQ(errmes_lan(buf, 9, nullptr, root.c_str()), "Err. No 9");
    EXPECT_STREQ(errmes_lan(buf, 3, "XXX", root.c_str()), "Err. No 3");
    EXPECT_EQ(strlen(errmes_lan(buf, 4, "FRA", root.c_str())), 255u);
    EXPECT_EQ(buf[254], '!');
}

// The shipped French file gives every error the library knows a text, and
// the error routine shows it.
TEST_F(MesTest, ShippedFrenchFile)
{
    ASSERT_EQ(ini_mess(""), 0);
    EXPECT_STREQ(mes_language(), "FRA");
    for (int n : {4,  5,  6,  7,  8,  9,  10, 11, 13, 15, 19, 20, 24,  25,  26, 27, 28,
                  29, 31, 32, 34, 38, 39, 41, 43, 44, 50, 53, 55, 56,  57,  58, 60, 62,
                  64, 65, 67, 68, 69, 70, 73, 85, 87, 94, 96, 99, 100, 107, 108})
        EXPECT_STRNE(getmes_buf(0, 13, n), "") << "error " << n;
    EXPECT_STREQ(getmes_buf(0, 0, 1), "Janvier");
    EXPECT_STREQ(getmes_buf(0, 0, 12), "Decembre");
    EXPECT_STREQ(getmes_buf(0, 1, 1), "Dimanche");
    EXPECT_STREQ(getmes_buf(0, 1, 2), "Lundi");
    EXPECT_STREQ(getmes_buf(0, 14, 34), "Transaction validee");
    EXPECT_STREQ(getmes_buf(0, 14, 35), "Transaction annulee");

    // Opening again replaces the session's file (the old pool is freed).
    ASSERT_EQ(ini_mess("FRA"), 0);
    EXPECT_STREQ(getmes_buf(0, 14, 2), "Signal de fin de session recu");

    clrerr();
    seterr(20, "x");
    char buf[256];
    EXPECT_STREQ(errtext(buf), "x : Introuvable");
    clrerr();

    char root[256];
    vol_init(root);
    EXPECT_STREQ(errmes_lan(buf, 44, "", root), "Disque plein!");
}

} // namespace
