// Sequential file channels: field reading, character formats, opening at a
// position, the terminal and the channel table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/err.h"
#include "runtime/iof.h"
#include "runtime/kvf.h"
#include "runtime/path.h"

namespace {

// Fixture for the channel tests. Channels live in a table that outlasts a test, so SetUp restores
// the default separators and format and TearDown empties the table. A failed ASSERT in SetUp keeps
// the test body from running.
class IofTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvliofXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("KVLDIR", dir.c_str(), 1);
        vol_init(nullptr);
        kvf_setspare("/dev/null");
        kvf_reserve(12);
        ASSERT_EQ(ini_iof(), 0);
        // Tests rely on these defaults wherever they set nothing: no field separator, "\n" between
        // records, and UTF-8 text.
        iof_setdeffsep(0);
        iof_setdefrsep("\n");
        iof_setdefformat(0);
        clrerr();
    }
    void TearDown() override
    {
        // Slots a test never opened are closed too. That reports an error, which the clrerr after
        // the loop drops. Closing comes before the directory is removed.
        for (int n = 1; n <= IOF_MAX; n++) {
            iof_unbind(iof_name(n, nm));
            cl_iof(n);
        }
        clrerr();
        // The negation in the system call below uses its result, because a cast to void alone does
        // not silence the unused-result warning of GCC.
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }

    // Room for the four significant characters of a channel name and the ending zero. Each
    // iof_name call given this buffer overwrites the previous name.
    char nm[5];

    std::string path(const std::string &name) { return dir + "/" + name; }
    // Replaces the whole file, so a test can reuse one name for successive contents.
    std::string put(const std::string &name, const std::string &bytes)
    {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }
    std::string get(const std::string &name)
    {
        std::ifstream f(path(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    int files_in_dir()
    {
        int n = 0;
        DIR *d = opendir(dir.c_str());
        // Skips names starting with a dot, and so "." and ".." as well.
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }
};

// One rd_ioffld call as seen by its caller. A result of 1 means a separator or the maximum ended
// the field, 0 that the file ended, and a negative value is an error. eor is 1 when a record
// separator ended the field.
struct Field {
    std::u16string text;
    int result;
    int eor;
};

// Reads fields until the end of the file (or 8 fields) with maximum max.
std::vector<Field> fields(const char *unit, int max)
{
    std::vector<Field> out;
    for (int i = 0; i < 8; i++) {
        char16_t buf[64];
        // No expected field has -1 here, so a call that leaves eor unset shows up as a mismatch.
        int eor = -1;
        int r = rd_ioffld(unit, buf, max, &eor);
        // Pushed before the test for the end, since the field that meets the end of the file can
        // still carry text. After an error the buffer is not read.
        out.push_back({r >= 0 ? std::u16string(buf) : u"", r, eor});
        if (r <= 0)
            break;
    }
    return out;
}

// Lets EXPECT_EQ compare whole vectors of fields.
bool operator==(const Field &a, const Field &b)
{
    return a.text == b.text && a.result == b.result && a.eor == b.eor;
}

TEST_F(IofTest, FieldsAndRecords)
{
    struct Case {
        const char *bytes;
        const char16_t *fsep;   // null: the default (none)
        const char16_t *rsep;   // null: the default ("\n")
        const char16_t *format; // null: the default (UTF-8)
        int max;
        std::vector<Field> want;
    };
    // In the first case ";" ends "ab" with eor 0, "\r\n" ends "c" with eor 1, and the end of the
    // file ends "d" with result 0. With a maximum of 3, "abcdef" continues in the next field when
    // there is no field separator, but "abcdef;x" drops "def" and goes on with "x". A blank as
    // separator swallows whole runs of blanks. Format "2" turns each byte into one character.
    const std::vector<Case> cases = {
        {"ab;c\r\nd", u";", u"\r\n", nullptr, 20, {{u"ab", 1, 0}, {u"c", 1, 1}, {u"d", 0, 0}}},
        // A first separator byte without its second is data, and so is
        // the byte after it.
        {"a\rb;", u";", u"\r\n", nullptr, 20, {{u"a\rb", 1, 0}, {u"", 0, 0}}},
        // The byte read ahead is data even when it is a separator itself.
        {"a\r;b", u";", u"\r\n", nullptr, 20, {{u"a\r;b", 0, 0}}},
        {"a\r\r\nb\r\n", u";", u"\r\n", nullptr, 20, {{u"a\r\r\nb", 1, 1}, {u"", 0, 0}}},
        {"abcdef", nullptr, nullptr, nullptr, 3, {{u"abc", 1, 0}, {u"def", 1, 0}, {u"", 0, 0}}},
        {"abcdef;x", u";", nullptr, nullptr, 3, {{u"abc", 1, 0}, {u"x", 0, 0}}},
        // The byte read ahead after "\r" is not lost when the field ends
        // at its maximum.
        {"\rx", nullptr, u"\r\n", nullptr, 1, {{u"\r", 1, 0}, {u"x", 1, 0}, {u"", 0, 0}}},
        {"l1\nl2", nullptr, nullptr, nullptr, 20, {{u"l1", 1, 1}, {u"l2", 0, 0}}},
        {"  a  b", u" ", nullptr, nullptr, 20, {{u"a", 1, 0}, {u"b", 0, 0}}},
        {"\xc3\xa9\xe2\x82\xac", nullptr, nullptr, nullptr, 20, {{u"\u00e9\u20ac", 0, 0}}},
        {"\xc3\xa9", nullptr, nullptr, u"2", 20, {{u"\u00c3\u00a9", 0, 0}}},
        {"\xc3\xa9", nullptr, nullptr, u"\n", 20, {{u"\u00e9", 0, 0}}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        std::string p = put("f", c.bytes);
        ASSERT_EQ(op_iof(p.c_str(), 0, "IN", 0, 1), 0) << i;
        // '^' selects the field separator, '_' the record separator and ']' the character format.
        // They are set by channel name, so the channel must be open first.
        if (c.fsep)
            iof_setsep('^', "IN", c.fsep);
        if (c.rsep)
            iof_setsep('_', "IN", c.rsep);
        if (c.format)
            iof_setsep(']', "IN", c.format);
        EXPECT_EQ(fields("IN", c.max), c.want) << "case " << i;
        // Closing by name gives 1 when a channel was closed. The next round opens "IN" again,
        // which would be refused while the name is in use.
        EXPECT_EQ(cl_iofnam("IN"), 1);
    }
}

TEST_F(IofTest, FieldErrorsAndPosition)
{
    std::string p = put("f", "ab;cd\xf0\x9f\x98\x80");
    ASSERT_EQ(op_iof(p.c_str(), 0, "IN", 0, 1), 0);
    iof_setsep('^', "IN", u";");
    char16_t buf[8];
    int eor;
    EXPECT_EQ(rd_ioffld("IN", buf, 7, &eor), 1);
    // Selector 1 gives the file position: two letters and the separator make 3.
    EXPECT_EQ(iof_info(iof_find("IN"), 1), 3);
    // Filling with X proves that the zero after "cd" is written by the failing call and not left
    // over. A null eor is accepted.
    std::fill(std::begin(buf), std::end(buf), u'X');
    EXPECT_EQ(rd_ioffld("IN", buf, 7, nullptr), -50); // a 4-byte sequence
    EXPECT_EQ(std::u16string(buf), u"cd");            // what came before is a terminated text
    EXPECT_STREQ(err_get().name, "\xf0");
    clrerr();

    // Format "z" can be written, as WriteFormats shows, but reading with it is refused, and the
    // error names the channel.
    iof_setsep(']', "IN", u"z");
    EXPECT_EQ(rd_ioffld("IN", buf, 7, &eor), -50);
    EXPECT_STREQ(err_get().name, "IN");
    clrerr();
    EXPECT_EQ(rd_ioffld("NONE", buf, 7, &eor), -24);
    EXPECT_STREQ(err_get().name, "NONE");
}

TEST_F(IofTest, WriteFormats)
{
    std::string p = path("out");
    ASSERT_EQ(op_iof(p.c_str(), 0, "OUT", 0, 2), 0);
    const char16_t *t = u"a\u00e9";
    EXPECT_EQ(wr_iofval("OUT", t), 0); // UTF-8
    EXPECT_EQ(wr_iofrsep("OUT"), 0);   // default "\n"
    EXPECT_EQ(wr_ioffsep("OUT"), 0);   // no field separator: nothing
    // A format change affects later writes only, so one file can mix formats. The two characters
    // of t take 3 bytes in UTF-8, 2 with "2", 4 with "z" (high byte first) and 7 with "\n", where
    // the accented letter becomes "&#233;".
    iof_setsep(']', "OUT", u"2");
    EXPECT_EQ(wr_iofval("OUT", t), 0);
    iof_setsep('^', "OUT", u";");
    EXPECT_EQ(wr_ioffsep("OUT"), 0);
    iof_setsep(']', "OUT", u"z");
    EXPECT_EQ(wr_iofval("OUT", t), 0);
    iof_setsep(']', "OUT", u"\n");
    EXPECT_EQ(wr_iofval("OUT", t), 0);
    iof_setsep('_', "OUT", u"\r\n");
    EXPECT_EQ(wr_iofrsep("OUT"), 0);
    EXPECT_EQ(wr_iof("OUT", "raw", 3), 0);
    // The terms follow the writes in order and add up to 23. The first wr_ioffsep adds nothing, as
    // no field separator was set yet.
    EXPECT_EQ(iof_info(iof_find("OUT"), 1), 3 + 1 + 2 + 1 + 4 + 7 + 2 + 3);
    EXPECT_EQ(cl_iofnam("OUT"), 1);
    // The explicit length keeps the zero bytes, which would otherwise end the string early. The
    // literal is split after \xe9 because a following "a" would be read as another hex digit.
    EXPECT_EQ(get("out"), std::string("a\xc3\xa9\n"
                                      "a\xe9;"
                                      "\0a\0\xe9"
                                      "a&#233;\r\nraw",
                                      23));
}

TEST_F(IofTest, OpenAtPosition)
{
    put("ten", "0123456789");
    std::string p = path("ten");
    // Opening for writing at 4 keeps bytes 0 to 3 and drops the rest at once, before anything is
    // written. The "X" then lands at offset 4.
    ASSERT_EQ(op_iof(p.c_str(), 4, "W", 0, 2), 0);
    EXPECT_EQ(iof_info(iof_find("W"), 1), 4);
    EXPECT_EQ(get("ten"), "0123");
    EXPECT_EQ(wr_iof("W", "X", 1), 0);
    EXPECT_EQ(cl_iofnam("W"), 1);
    EXPECT_EQ(get("ten"), "0123X");
    EXPECT_EQ(files_in_dir(), 1); // no copy left behind

    put("ten", "0123456789");
    // A position past the end extends the file: 10 bytes opened at 20 gain 10 zero bytes, even
    // with no write.
    ASSERT_EQ(op_iof(p.c_str(), 20, "W", 0, 2), 0);
    EXPECT_EQ(cl_iofnam("W"), 1);
    EXPECT_EQ(get("ten"), std::string("0123456789") + std::string(10, '\0'));

    // Append: the position is the file's size.
    ASSERT_EQ(op_iof(p.c_str(), -1, "A", 0, 2), 0);
    EXPECT_EQ(iof_info(iof_find("A"), 1), 20);
    EXPECT_EQ(cl_iofnam("A"), 1);

    // Reading from a position; a missing file at a position.
    ASSERT_EQ(op_iof(p.c_str(), 8, "R", 0, 1), 0);
    // rd_iof reads raw bytes and gives their number, so the strings are built with a length. The
    // third byte is the first zero of the extension made above.
    char raw[8];
    EXPECT_EQ(rd_iof("R", raw, 3), 3);
    EXPECT_EQ(std::string(raw, 3), std::string("89\0", 3));
    EXPECT_EQ(sk_iof("R", 1, SEEK_SET), 0);
    EXPECT_EQ(iof_info(iof_find("R"), 1), 1);
    EXPECT_EQ(cl_iofnam("R"), 1);
    // A start position needs an existing file. The failed open must leave no channel behind.
    EXPECT_EQ(op_iof(path("none").c_str(), 4, "N", 0, 2), -20);
    EXPECT_EQ(iof_find("N"), 0);
}

TEST_F(IofTest, OpenErrorsAndTable)
{
    std::string p = put("f", "x");
    // Appending makes no sense for mode 1, reading, so -1 is refused there, as is the unknown mode
    // 5.
    EXPECT_EQ(op_iof(p.c_str(), -1, "R", 0, 1), -50);
    EXPECT_EQ(op_iof(p.c_str(), 0, "R", 0, 5), -50);
    EXPECT_EQ(op_iof("localhost", 80, "T", 0, 4), -4); // no channel layer
    EXPECT_EQ(op_iofcom("S", "localhost", 6), -4);
    EXPECT_EQ(iof_find("R"), 0);
    clrerr();

    // A name is known by its first 4 characters; iof_name gives all 4.
    ASSERT_EQ(op_iof(p.c_str(), 0, "LONGNAME", 0, 1), 0);
    int n = iof_find("LONG");
    EXPECT_GT(n, 0);
    EXPECT_STREQ(iof_name(n, nm), "LONG");
    EXPECT_EQ(iof_info(n, 2) > 0, true);
    // "LONGX" and "LONGNAME" share their first four characters, so the table sees the same name
    // twice.
    EXPECT_EQ(op_iof(p.c_str(), 0, "LONGX", 0, 1), -87); // the name is in use
    clrerr();

    // With LONG these seven fill all eight slots, so "U9" is refused with -85 although its name is
    // free.
    const char *names[] = {"U2", "U3", "U4", "U5", "U6", "U7", "U8"};
    for (const char *u : names)
        ASSERT_EQ(op_iof(p.c_str(), 0, u, 0, 1), 0) << u;
    EXPECT_EQ(op_iof(p.c_str(), 0, "U9", 0, 1), -85);
    clrerr();

    EXPECT_EQ(cl_iof(0), -26);
    EXPECT_EQ(cl_iof(9), -26);
    EXPECT_STREQ(err_get().name, "cl_iof");
    // The two closers report differently: cl_iof gives 0 on success and -26 for a closed slot,
    // cl_iofnam gives 1 when it closed something and 0 when the name is unknown.
    EXPECT_EQ(cl_iof(n), 0);
    EXPECT_EQ(cl_iof(n), -26);
    EXPECT_EQ(cl_iofnam("LONG"), 0);
    EXPECT_EQ(iof_info(n, 1), 0);
    EXPECT_EQ(iof_bychan(3), nullptr);
    clrerr();
}

TEST_F(IofTest, Terminal)
{
    // A terminal has no positions. Opening it for writing at 0 still succeeds but records error
    // 57, so the return value alone does not tell.
    ASSERT_EQ(op_iof("*", 0, "TTY", 0, 2), 0);
    EXPECT_EQ(errfirst(), 57);
    clrerr();
    int n = iof_find("TTY");
    EXPECT_EQ(iof_info(n, 2), 0);
    // A real move is refused with -57, while an offset of 0 from the current place is accepted.
    EXPECT_EQ(sk_iof("TTY", 5, SEEK_SET), -57);
    EXPECT_EQ(sk_iof("TTY", 0, SEEK_CUR), 0); // only flushes
    EXPECT_EQ(fl_iof(n), 0);
    clrerr();

    // These checks for no error depend on the clrerr just before. TTY stays open meanwhile, as
    // several channels may share the terminal under different names.
    ASSERT_EQ(op_iof("*", 0, "TTYR", 0, 1), 0); // reading from the start: fine
    EXPECT_EQ(errfirst(), 0);
    ASSERT_EQ(op_iof("*", -1, "TTYA", 0, 2), 0); // appending: fine
    EXPECT_EQ(errfirst(), 0);
}

} // namespace
