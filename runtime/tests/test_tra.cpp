// Trace files: lines written, closed channels ignored, planted links not
// followed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/path.h"
#include "runtime/tra.h"

namespace {

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Channels stay open until the process ends, so the whole story is one test.
TEST(Tra, ChannelsLinesAndLinks)
{
    char tmpl[] = "/tmp/kvltraXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(mkdir((root + "/tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    setenv("KVLDIR", root.c_str(), 1);
    vol_init(nullptr);

    // Nothing open: every write is a no-op.
    EXPECT_EQ(tra_file(1), nullptr);
    EXPECT_EQ(tra_file(3), nullptr);
    tra_puts("x", 1);
    tra_hexdump("ab", 2, 2);
    tra_err(0, 1);
    tra_node(1, 2);

    // A link planted at the trace name is replaced, its target untouched.
    std::string name = "kvotra" + std::to_string(getpid()) + "_0.tra";
    std::string trace = root + "/tmp/" + name;
    std::string victim = root + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), trace.c_str()), 0);

    EXPECT_EQ(tra_open(nullptr, 1), 0);
    ASSERT_NE(tra_file(1), nullptr);
    EXPECT_EQ(slurp(victim), "keep");
    struct stat st;
    ASSERT_EQ(lstat(trace.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const unsigned char bytes[] = {0x00, 0x1F, 0xAB};
    tra_hexdump(bytes, 3, 1);
    clrerr();
    seterr(20, "x");
    tra_err(0, 1);
    tra_err(7, 1);
    clrerr();
    tra_node(12, 1);
    tra_puts("texte\n", 1);
    tra_puts(nullptr, 1);
    const char16_t wide[] = {u'h', 0x1e9, u'\n', 0};
    tra_wputs(wide, 1);
    tra_hexdump(bytes, 0, 1);

    // A second open keeps the file and what it holds.
    EXPECT_EQ(tra_open(nullptr, 1), 0);
    tra_puts("fin\n", 1);
    EXPECT_EQ(slurp(trace), "/0x00/0x1f/0xab\n"
                            "Erreur : 20,x\n"
                            "Erreur supp : 7\n"
                            "NODE PROTOCOLE Z9 : 12\n"
                            "texte\n"
                            "h\xe9\n"
                            "\n"
                            "fin\n");

    // Channel 2: a relative directory lies under the installation root.
    EXPECT_EQ(tra_open("sub", 2), 0);
    ASSERT_NE(tra_file(2), nullptr);
    tra_puts("deux\n", 2);
    EXPECT_EQ(slurp(root + "/sub/" + name), "deux\n");

    std::string cmd = "rm -rf '" + root + "'";
    (void)!system(cmd.c_str());
}

} // namespace
