/*
 * Checks how path texts are split into host, volume, folder, directory, name and extension, how a
 * path is built from defaults, and how it becomes a physical path. The PathParse tests work on
 * descriptors alone. The PathTest ones run against a small installation in a temporary directory,
 * which KVLDIR names and vol_init loads. They share process-wide state: vol_tab, folder_tab, the
 * directory kinds, the error record and the environment. SetUp therefore rebuilds or clears the
 * tables before each test, and a test that rewrites kvlvolumes must call vol_init again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/path.h"

namespace {

// Keeps an absent part apart from an empty one: "a\\b\\c" has a null host, "@!.tmp/x$lok" an empty
// one. It also keeps a null pointer out of the std::string constructor.
std::string s(const char *p) { return p ? p : "<null>"; }

void touch(const std::string &p, mode_t mode = 0644)
{
    // The temporary stream closes at the end of the statement, so the file exists before chmod.
    // The umask does not apply to chmod, so the mode is exactly the one asked for.
    std::ofstream(p) << "";
    chmod(p.c_str(), mode);
}

// A small installation: volumes A (folder APP) and B (folder FOLD), tmp/.
class PathTest : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvlpathXXXXXX";
        root = mkdtemp(tmpl);
        // Parents stand before their children, since mkdir makes one level at a time.
        for (const char *d : {"/va", "/va/APP", "/vb", "/vb/FOLD", "/vb/FOLD/TRT", "/tmp"})
            mkdir((root + d).c_str(), 0755);
        touch(root + "/va/APP/.users");
        touch(root + "/vb/FOLD/.users");
        touch(root + "/vb/FOLD/TRT/x");
        // The line without a colon takes no slot, so A gets index 1 and B index 2.
        std::ofstream(root + "/kvlvolumes") << "A:" << root << "/va\ncomment\nB:" << root << "/vb\n";
        setenv("KVLDIR", root.c_str(), 1);
        ASSERT_EQ(vol_init(nullptr), 0);
        // The tests fill single fields with strcpy and rely on the rest being zero, for example an
        // empty host beside a name.
        memset(folder_tab, 0, sizeof folder_tab);
        dirkind_set(0, "");
        clrerr();
    }
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }

    // Drops the return code and gives the path only. The file need not exist: "A%FOLD.TRT/x"
    // resolves although volume A has no FOLD.
    std::string resolve(const char *text)
    {
        char phys[256];
        path_resolve(text, phys);
        return phys;
    }
};

} // namespace

TEST(PathParse, Parts)
{
    // A null means the part is absent. A dot after a first plain part ends a folder, so "name.txt"
    // is folder "name" and name "txt", while a dot after a slash stays in the name, as in "a.b".
    // Folders are cut to 12 characters, and backslashes come out as slashes.
    struct {
        const char *text, *host, *vol, *folder, *dir, *name, *ext;
    } cases[] = {
        {"srv@A%FOLD.dir/sub/name$ext", "srv", "A", "FOLD", "dir/sub", "name", "ext"},
        {"/usr/tmp/x$lok", nullptr, nullptr, nullptr, "/usr/tmp", "x", "lok"},
        {"a\\b\\c", nullptr, nullptr, nullptr, "a/b", "c", nullptr},
        {"@!.tmp/x$lok", "", nullptr, "!", "tmp", "x", "lok"},
        {"@FOLD..users", "", nullptr, "FOLD", nullptr, ".users", nullptr},
        {"name.txt", nullptr, nullptr, "name", nullptr, "txt", nullptr},
        {"FOLD.dir/a.b", nullptr, nullptr, "FOLD", "dir", "a.b", nullptr},
        {"/x", nullptr, nullptr, nullptr, "/", "x", nullptr},
        {"../up/x", nullptr, nullptr, nullptr, "../up", "x", nullptr},
        {"C:dir/x", nullptr, nullptr, nullptr, "C:dir", "x", nullptr},
        {"VERYLONGFOLDERNAME.x", nullptr, nullptr, "VERYLONGFOLD", nullptr, "x", nullptr},
    };
    for (auto &c : cases) {
        path_desc pd;
        EXPECT_STREQ(path_parse(&pd, c.text), c.name) << c.text;
        EXPECT_EQ(s(pd.host), s(c.host)) << c.text;
        EXPECT_EQ(s(pd.volume), s(c.vol)) << c.text;
        EXPECT_EQ(s(pd.folder), s(c.folder)) << c.text;
        EXPECT_EQ(s(pd.dir), s(c.dir)) << c.text;
        EXPECT_EQ(s(pd.ext), s(c.ext)) << c.text;
    }
}

TEST(PathParse, CopyOwnsItsStoreAndLongPartsAreCut)
{
    path_desc a, b;
    path_parse(&a, "srv@A%FOLD.dir/name$ext");
    path_copy(&b, &a);
    // Parsing again overwrites a's store. Had path_copy taken over the pointers alone, b's parts
    // would now show the second text.
    path_parse(&a, "other@B%X.y/z$w");
    EXPECT_STREQ(b.host, "srv");
    EXPECT_STREQ(b.folder, "FOLD");
    EXPECT_STREQ(b.ext, "ext");
    EXPECT_STREQ(b.text, "srv@A%FOLD.dir/name$ext");
    EXPECT_TRUE(b.host >= b.store && b.host < b.store + sizeof b.store);

    // A 250-character host and a 250-character directory cannot both fit
    // the 254-byte store: the later parts are cut, never overflow.
    std::string t = std::string(250, 'h') + "@/" + std::string(250, 'd') + "/n";
    path_parse(&a, t.c_str());
    EXPECT_EQ(strlen(a.host), 250u);
    EXPECT_LE(a.used, sizeof a.store);
    // The text is 250 + 2 + 250 + 2 = 504 characters long, so it is cut as well.
    EXPECT_EQ(strlen(a.text), 255u);

    char out[256];
    path_parse(&a, "@FOLD.d/x$ext");
    EXPECT_STREQ(path_noext(&a, out, sizeof out), "@FOLD.d/x");
    // The size counts the terminator: 4 leaves room for three characters.
    EXPECT_STREQ(path_noext(&a, out, 4), "@FO");
}

TEST_F(PathTest, VolumesFile)
{
    // Volumes from the file start at index 1; slot 0 holds the letter of the volume of the folder
    // chosen by fold_set.
    EXPECT_EQ(vol_tab.letter[1], 'A');
    EXPECT_EQ(vol_tab.letter[2], 'B');
    EXPECT_EQ(vol_tab.letter[3], 0);
    EXPECT_EQ(std::string(vol_tab.dir[1]), root + "/va");
    char r[256];
    EXPECT_EQ(vol_init(r), 0);
    EXPECT_EQ(std::string(r), root);

    // Without the file there is one volume, '0', on the root itself, and the earlier entry for B
    // must be gone.
    unlink((root + "/kvlvolumes").c_str());
    ASSERT_EQ(vol_init(nullptr), 0);
    EXPECT_EQ(vol_tab.letter[1], '0');
    EXPECT_EQ(std::string(vol_tab.dir[1]), root);
    EXPECT_EQ(vol_tab.letter[2], 0);

    // Relative directories lie under the root; absolute and remote ones
    // are taken as written.
    std::ofstream(root + "/kvlvolumes") << "A:.\nB:vb\nC:./va\nD:/abs\nE:srv@/r\nF:\n";
    ASSERT_EQ(vol_init(nullptr), 0);
    // Index 0 is a filler, as volumes count from 1. The root is known only at run time, so ".",
    // "vb" and "va" are expanded in the loop; the others are compared as they stand.
    const char *want[] = {"", ".", "vb", "va", "/abs", "srv@/r", ""};
    for (int v = 1; v <= 6; v++) {
        std::string w = want[v];
        if (w == ".")
            w = root;
        else if (w == "vb" || w == "va")
            w = root + "/" + w;
        EXPECT_EQ(std::string(vol_tab.dir[v]), w) << v;
    }
}

// The shipped template: a folder placed under the root can be chosen.
TEST_F(PathTest, ShippedVolumesFile)
{
    std::ifstream in(KVL_SOURCE_DIR "/kvldir/kvlvolumes");
    ASSERT_TRUE(in.good());
    std::ofstream(root + "/kvlvolumes") << in.rdbuf();
    mkdir((root + "/DEMO").c_str(), 0755);
    touch(root + "/DEMO/.users");
    ASSERT_EQ(vol_init(nullptr), 0);
    EXPECT_EQ(std::string(vol_tab.dir[1]), root);
    EXPECT_EQ(vol_tab.letter[2], 0);
    EXPECT_EQ(fold_set("DEMO", ""), 1);
    EXPECT_EQ(vol_tab.letter[0], vol_tab.letter[1]);
    char phys[256];
    EXPECT_EQ(path_resolve("@DEMO..users", phys), 1);
    EXPECT_EQ(std::string(phys), root + "/DEMO/.users");
    memset(folder_tab, 0, sizeof folder_tab);
}

TEST_F(PathTest, ResolveThroughVolumesAndFolders)
{
    // The result is the index of the volume that holds the folder, 0 if none does.
    EXPECT_EQ(fold_find("FOLD"), 2);
    EXPECT_EQ(fold_find("APP"), 1);
    EXPECT_EQ(fold_find("NOPE"), 0);
    char phys[256];
    EXPECT_EQ(path_resolve("FOLD.TRT/x", phys), 1);
    EXPECT_EQ(std::string(phys), root + "/vb/FOLD/TRT/x");
    // A volume in the text overrides the search: FOLD lies on B, yet the path goes to A.
    EXPECT_EQ(resolve("A%FOLD.TRT/x"), root + "/va/FOLD/TRT/x");
    EXPECT_EQ(resolve("!.tmp/x$lok"), root + "/tmp/x.lok");
    EXPECT_EQ(resolve("/abs/x$e"), "/abs/x.e");
    EXPECT_EQ(path_resolve("Z%FOLD.x", phys), 0); // unknown volume: empty, no error
    EXPECT_STREQ(phys, "");
    EXPECT_EQ(errfirst(), 0);
}

TEST_F(PathTest, MakeFromDefaults)
{
    path_desc pd;
    // The result tells how the folder was settled: 2 when the arguments decide it, as in this
    // test; 1 when a search of folder_tab finds the file; 0 when that search fails.
    EXPECT_EQ(path_make(&pd, "!tmp", "x", "lok", "", nullptr, nullptr), 2);
    EXPECT_STREQ(pd.text, "@!.tmp/x$lok");
    char phys[256];
    kvf_resolve(&pd, phys);
    EXPECT_EQ(std::string(phys), root + "/tmp/x.lok");

    // "!" on a file means the folder "sys"; an explicit directory takes no folder.
    EXPECT_EQ(path_make(&pd, "", "!msg", "txt", "APP", nullptr, nullptr), 2);
    EXPECT_STREQ(pd.text, "@sys.msg$txt");
    EXPECT_EQ(path_make(&pd, "/var/x", "f", "", "APP", "A", nullptr), 2);
    EXPECT_STREQ(pd.text, "@/var/x/f");

    // Parts in the file text win; host and volume may ride on the folder.
    EXPECT_EQ(path_make(&pd, "TRT", "OTHER.d/f$e", "x", "APP", "A", nullptr), 2);
    EXPECT_STREQ(pd.text, "@A%OTHER.d/f$e");
    EXPECT_EQ(path_make(&pd, "TRT", "f", "k", "srv@B%APP", nullptr, nullptr), 2);
    EXPECT_STREQ(pd.text, "srv@B%APP.TRT/f$k");

    // A folder of the folder table lends its host.
    strcpy(folder_tab[0].name, "APP");
    strcpy(folder_tab[1].name, "FAR");
    // The host sits in slot 1, so it must be found by the folder's name and not taken from the
    // first entry.
    strcpy(folder_tab[1].host, "far");
    EXPECT_EQ(path_make(&pd, "", "f", "", "FAR", nullptr, nullptr), 2);
    EXPECT_STREQ(pd.text, "far@FAR.f");

    // Directory kinds.
    dirkind_set(0, "ECRX");
    // The caller still asks for "ECR"; the name set for kind 0 replaces it in the text.
    EXPECT_EQ(path_make(&pd, "ECR", "m", "", "APP", nullptr, nullptr), 2);
    EXPECT_STREQ(pd.text, "@APP.ECRX/m");
    char k[13];
    EXPECT_STREQ(dirkind_get(1, k), "MEN");
    dirkind_set(0, "");
}

TEST_F(PathTest, MakeSearchesTheFolderList)
{
    strcpy(folder_tab[0].name, "NOPE");
    strcpy(folder_tab[1].name, "APP");
    strcpy(folder_tab[2].name, "FOLD");
    path_desc pd;
    // Slots are tried in order and the first hit ends the search: FOLD has a .users too, but APP
    // comes before it.
    EXPECT_EQ(path_make(&pd, "", ".users", "", "", nullptr, nullptr), 1);
    EXPECT_STREQ(pd.folder, "APP");
    EXPECT_EQ(path_make(&pd, "TRT", "x", "", "", nullptr, nullptr), 1);
    EXPECT_STREQ(pd.text, "@FOLD.TRT/x");
    EXPECT_EQ(path_make(&pd, "TRT", "missing", "", "", nullptr, nullptr), 0);
    // When nothing is found, the descriptor still names a path, built with the first folder of the
    // list.
    EXPECT_STREQ(pd.text, "@NOPE.TRT/missing");
    folder_tab[1].name[0] = 0; // the list ends at the first empty name
    // FOLD still stands in slot 2 and holds TRT/x, but the search no longer reaches it.
    EXPECT_EQ(path_make(&pd, "TRT", "x", "", "", nullptr, nullptr), 0);
}

TEST_F(PathTest, FolderSet)
{
    EXPECT_EQ(fold_set("FOLD", ""), 2);
    EXPECT_STREQ(folder_tab[0].name, "FOLD");
    EXPECT_STREQ(folder_tab[0].host, "");
    EXPECT_EQ(vol_tab.letter[0], 'B');
    // A failed call must leave the current folder in slot 0 as it was.
    EXPECT_EQ(fold_set("NOPE", ""), -E_NOFOLDER);
    char name[256];
    EXPECT_STREQ(errname(name), "NOPE");
    EXPECT_STREQ(folder_tab[0].name, "FOLD");

    char out[256];
    // Directory and extension are dropped; the folder is shown only when it differs from the
    // current one in slot 0.
    EXPECT_STREQ(path_short(out, "@FOLD.TRT/x$k"), "x");
    EXPECT_STREQ(path_short(out, "@APP.TRT/x$k"), "APP.x");
}

TEST_F(PathTest, RemoteHostsAnswerNotSupported)
{
    path_desc pd;
    path_parse(&pd, "srv@FOLD.TRT/x");
    char phys[256];
    EXPECT_EQ(kvf_resolve(&pd, phys), -E_NOTSUP);
    EXPECT_EQ(kvf_stat(&pd, 0), -E_NOTSUP);
    char name[256];
    EXPECT_STREQ(errname(name), "srv@FOLD.TRT/x");
    EXPECT_EQ(fold_set("FOLD", "srv"), -E_NOTSUP);
}

TEST_F(PathTest, ProgramSearch)
{
    char out[256];
    // A name with a slash is returned as given, without a search of PATH.
    EXPECT_STREQ(pathsearch(out, "./prog"), "./prog");
    std::string bin = root + "/bin", ro = root + "/ro";
    mkdir(bin.c_str(), 0755);
    mkdir(ro.c_str(), 0755);
    touch(ro + "/prog", 0555); // exists, but not owner-writable
    touch(bin + "/prog", 0755);
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    // The read-only copy comes first, so finding the one in bin proves that it was passed over.
    // The double colon adds an empty entry, which must not stop the search.
    setenv("PATH", (ro + "::" + bin).c_str(), 1);
    EXPECT_EQ(std::string(pathsearch(out, "prog")), bin + "/prog");
    EXPECT_STREQ(pathsearch(out, "absent"), "");
    setenv("PATH", old.c_str(), 1);

    setdefusr(std::string(100, 'u').c_str());
    // A user name of 100 characters is cut to 64.
    EXPECT_EQ(strlen(getdefusr(out, sizeof out)), 64u);
}
