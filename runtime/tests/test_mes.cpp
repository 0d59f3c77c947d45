// Message files: indexing, fetching, length prefixes, the start-up reader
// and the shipped French file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"

namespace {

// Each test gets its own temporary directory and a cleared error record, writes small message
// files there byte by byte, and opens them as message file 1 to compare fetched lines with known
// text. Fetches by chapter and number also set the position from which getmes_next goes on, so the
// order of calls within a test matters. The start-up reader takes a root directory instead, and
// the last test reads the shipped file as message file 0.
class MesTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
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
        // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file is closed before the path is returned. Binary mode keeps carriage returns
        // and form feeds as given.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // Opens a fixture as message file 1 in a fresh pool.
    void open1(const std::string &bytes)
    {
        // The name is fixed, so a second call in the same test overwrites the earlier fixture.
        std::string p = write("m", bytes);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        ASSERT_EQ(open_mess(pool, 1, p.c_str()), 0);
    }
};

TEST_F(MesTest, ChaptersAndNumbers)
{
    // Chapter 0 holds "a" and "b", the line with the form feed separates, and chapter 1 holds "c".
    // Both chapters and messages count from 0.
    open1("a\nb\n\f\nc\n");
    EXPECT_STREQ(getmes_buf(1, 0, 1), "b");
    EXPECT_STREQ(getmes_buf(1, 1, 0), "c");
    EXPECT_STREQ(getmes_buf(1, 0, 2), "");  // the separator comes first
    EXPECT_STREQ(getmes_buf(1, 1, 1), "");  // the end of the file comes first
    EXPECT_STREQ(getmes_buf(1, 20, 0), ""); // no such chapter
    EXPECT_STREQ(getmes_buf(1, 0, -1), "");
    EXPECT_STREQ(getmes_buf(2, 0, 0), "");
    // This successful fetch puts the position back after "a", following the misses above.
    EXPECT_STREQ(getmes(1, 0, 0), "a");
    // The next line after the last fetched message, then the end.
    EXPECT_STREQ(getmes_next(1), "b");
    // Sequential reading returns the separator as a line of its own, whereas a fetch by number
    // stops at it and gives an empty string.
    EXPECT_STREQ(getmes_next(1), "\f");
    EXPECT_STREQ(getmes_next(1), "c");
    EXPECT_EQ(getmes_next(1), nullptr);
    EXPECT_EQ(errfirst(), 0); // fetching never records an error
}

TEST_F(MesTest, LengthPrefix)
{
    // Digits before a tab give the length: 12 cuts the sixteen letters to "abcdefghijkl". A zero
    // or missing count drops the prefix and keeps the whole rest, and without a tab "12x" is plain
    // text.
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
    // The 300-character line is cut to 255 on fetching, but its remaining 45 characters must not
    // count as a message, or "next" would move from number 2 to 3.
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

// Generated files against a model that splits the whole file in memory:
// every fetch and the line after it, with separators, carriage returns,
// empty and over-long lines and a last line with or without its newline.
TEST_F(MesTest, GeneratedFilesMatchInMemoryModel)
{
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        // The fixed seed makes every run repeat the same files. The shift drops the low bits,
        // which have short periods in a generator that wraps at a power of two.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 60; round++) {
        std::vector<std::string> lines;
        int nlines = static_cast<int>(rnd(40));
        for (int i = 0; i < nlines; i++) {
            if (rnd(5) == 0) {
                lines.push_back("\f");
                continue;
            }
            uint32_t len = rnd(8) == 0 ? 200 + rnd(200) : rnd(20);
            std::string l;
            // The first character is always a letter, so a text line can neither be mistaken for a
            // separator nor start with a length prefix, which this model does not handle.
            for (uint32_t j = 0; j < len; j++)
                l += j == 0 ? static_cast<char>('a' + rnd(26)) : "ab \t\r\f9"[rnd(7)];
            lines.push_back(l);
        }
        bool last_nl = rnd(2) == 0;
        std::string bytes;
        for (size_t i = 0; i < lines.size(); i++)
            bytes += lines[i] + (i + 1 < lines.size() || last_nl ? "\n" : "");
        // An empty last line without its newline is no line at all.
        if (!last_nl && !lines.empty() && lines.back().empty())
            lines.pop_back();
        // Chapter 0 exists even in an empty file, and each separator opens a chapter on the line
        // after it: a, b, form feed, c gives starts 0 and 3. A separator on the last line opens an
        // empty chapter.
        std::vector<size_t> starts{0};
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i] == "\f")
                starts.push_back(i + 1);

        SCOPED_TRACE("round " + std::to_string(round));
        open1(bytes);
        for (int q = 0; q < 40; q++) {
            // The range goes one past the last chapter, so missing chapters are asked for too.
            int c = static_cast<int>(rnd(static_cast<uint32_t>(starts.size()) + 1));
            int n = static_cast<int>(rnd(8));
            std::string want;
            // A missing chapter leaves the position at the end, so the following getmes_next must
            // return null.
            size_t pos = lines.size();
            if (c < static_cast<int>(starts.size())) {
                size_t idx = starts[c];
                bool hit = true;
                for (int i = 0; i <= n; i++, idx++)
                    if (idx >= lines.size() || lines[idx] == "\f") {
                        hit = false;
                        break;
                    }
                if (hit)
                    want = lines[idx - 1].substr(0, 255);
                pos = idx;
            }
            ASSERT_EQ(std::string(getmes_buf(1, c, n)), want) << c << "," << n;
            const char *next = getmes_next(1);
            if (pos >= lines.size())
                EXPECT_EQ(next, nullptr) << c << "," << n;
            else
                EXPECT_EQ(std::string(next ? next : "(end)"), lines[pos].substr(0, 255)) << c << "," << n;
        }
    }
}

TEST_F(MesTest, OpenErrors)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(open_mess(pool, 2, "/x"), -26);
    EXPECT_EQ(errfirst(), 26);
    clrerr();
    // The handle variable keeps its old value after the pool is freed, which gives the next call
    // its stale pool.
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
    // Chapter 13 ends at number 4, so 9 has no text and the bare number is shown, just as for a
    // language without a file.
    EXPECT_STREQ(errmes_lan(buf, 9, nullptr, root.c_str()), "Err. No 9");
    EXPECT_STREQ(errmes_lan(buf, 3, "XXX", root.c_str()), "Err. No 3");
    EXPECT_EQ(strlen(errmes_lan(buf, 4, "FRA", root.c_str())), 255u);
    // The 255 letters and the added mark would need 257 bytes with the terminator, so the mark
    // takes the place of the last letter.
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
    // Months and weekdays are numbered from 1, with Sunday as day 1.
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
    // The text is number 20 of chapter 13, put after the name given to seterr.
    EXPECT_STREQ(errtext(buf), "x : Introuvable");
    clrerr();

    char root[256];
    // Here vol_init fills the buffer with the root that errmes_lan needs to find the language
    // file.
    vol_init(root);
    EXPECT_STREQ(errmes_lan(buf, 44, "", root), "Disque plein!");
}

} // namespace
