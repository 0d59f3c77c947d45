/*
 * Checks directory walking, name filtering, growth of the entry array and the open/read/close
 * reader against real directories under /tmp. The fixture gives a test its own root and memory
 * pool, and request() ties a filter, a store callback and flags into the dir_req that dir_walk
 * takes. The walk leaves its count and entries in that same request, so results are read from
 * there. The error record outlives a single call, so it is cleared before a test starts and
 * between steps that inspect it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/dir.h"
#include "runtime/err.h"

namespace {

// Entry layout of these tests. The request's esize is sizeof(rec), so the entries array must be
// read back as rec.
struct rec {
    char path[200];
    int isdir;
    int64_t mtime;
    int flag;
};

// A multiset, because "." and ".." are offered again in each directory and a plain set would hide
// repeated visits.
std::multiset<std::string> offered;

int accept_all(dir_req *, const char *name, int, int64_t)
{
    offered.insert(name);
    return 1;
}

// The dot test drops "." and ".." along with hidden names, so counts made with this filter are
// plain files only.
int accept_files(dir_req *, const char *name, int isdir, int64_t) { return !isdir && name[0] != '.'; }

int store_rec(void *entry, const char *dir, const char *name, int isdir, int64_t mtime, int flag)
{
    auto *r = static_cast<rec *>(entry);
    snprintf(r->path, sizeof r->path, "%s/%s", dir, name);
    r->isdir = isdir;
    r->mtime = mtime;
    r->flag = flag;
    return 0;
}

int store_fails(void *, const char *, const char *, int, int64_t, int) { return -26; }

class DirTest : public ::testing::Test {
protected:
    std::string root;
    pool_hdl pool = 0;
    static void SetUpTestSuite() { Ini_malloc(4096, 2); }
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/kvldirXXXXXX";
        root = mkdtemp(tmpl);
        pool = kvg_newpool(nullptr, nullptr);
        offered.clear();
        clrerr();
    }
    void TearDown() override
    {
        kvg_free(pool);
        std::system(("rm -rf " + root).c_str());
    }
    void touch(const std::string &rel) { std::ofstream(root + "/" + rel) << "x"; }
    dir_req request(dir_filter f, dir_store s, uint8_t flags)
    {
        // Zeroing matters: count, capacity and entries must start empty, as only the fields below
        // are filled in.
        dir_req r{};
        r.pool = pool;
        r.esize = sizeof(rec);
        r.filter = f;
        r.store = s;
        r.flags = flags;
        return r;
    }
};

} // namespace

TEST_F(DirTest, EmptyDirectory)
{
    dir_req r = request(accept_files, store_rec, 0);
    EXPECT_EQ(dir_walk(root.c_str(), &r), 0);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(dir_walk((root + "/none").c_str(), &r), -E_NOTFOUND);
}

TEST_F(DirTest, NameFilter)
{
    const char *pats[] = {"kkvl1001_*", nullptr};
    dir_req r = request(dir_namefilt, nullptr, 0);
    r.patterns = pats;
    // "kkvl1001_ x" fits the pattern and is still refused for its blank, so matching alone is not
    // enough.
    struct {
        const char *name;
        int ok;
    } cases[] = {{"kkvl1001_4711", 1}, {"kkvl1002_1", 0},     {".", 0},          {"..", 0},
                 {"a b", 0},           {"kkvl1001_x.tmp", 1}, {"kkvl1001_ x", 0}};
    for (auto &c : cases)
        EXPECT_EQ(dir_namefilt(&r, c.name), c.ok) << c.name;
    // A name has to match all patterns: "b.kvl" fits "*.kvl" but not "a*". "a+b.kvl" fits both and
    // fails on the "+", while "-" and "_" are allowed.
    const char *two[] = {"*.kvl", "a*", nullptr};
    r.patterns = two;
    EXPECT_EQ(dir_namefilt(&r, "ab.kvl"), 1);
    EXPECT_EQ(dir_namefilt(&r, "b.kvl"), 0);
    EXPECT_EQ(dir_namefilt(&r, "a-b_c.kvl"), 1);
    EXPECT_EQ(dir_namefilt(&r, "a+b.kvl"), 0);
}

TEST_F(DirTest, DescendsTwoLevelsVisitingEveryEntryOnce)
{
    mkdir((root + "/sub").c_str(), 0755);
    mkdir((root + "/sub/deep").c_str(), 0755);
    touch("f1");
    touch("sub/f2");
    touch("sub/deep/f3");
    dir_req r = request(accept_all, store_rec, 4 | 8 | 2);
    ASSERT_EQ(dir_walk(root.c_str(), &r), 0);
    // Four names from the root, four from sub and three from deep make 11. "." and ".." are
    // offered but not descended into.
    std::multiset<std::string> expect = {".", "..", "f1", "sub", ".", "..", "f2", "deep", ".", "..", "f3"};
    EXPECT_EQ(offered, expect);
    ASSERT_EQ(r.count, 11);
    auto *e = static_cast<rec *>(r.entries);
    // Starting at -1 makes a missing entry fail: without f3 the order check breaks, without deep
    // the check against 0 does.
    int f3 = -1, deep = -1;
    for (int i = 0; i < r.count; i++) {
        std::string p = e[i].path;
        if (p == root + "/sub/deep/f3")
            f3 = i;
        if (p == root + "/sub/deep") {
            deep = i;
            EXPECT_EQ(e[i].isdir, 1);
        }
        EXPECT_EQ(e[i].flag, 2);
        EXPECT_GT(e[i].mtime, 0);
    }
    EXPECT_GT(f3, deep); // contents come after their directory
    EXPECT_GE(deep, 0);

    // accept_files refuses sub and deep, yet f2 and f3 are counted: a refused directory is still
    // descended into.
    dir_req c = request(accept_files, nullptr, 4); // no store: count only
    EXPECT_EQ(dir_walk(root.c_str(), &c), 0);
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.entries, nullptr);
}

TEST_F(DirTest, ArrayGrowsBy64)
{
    // One file more than a block of 64 forces a second growth, to 128. The set of paths below then
    // shows that growing lost or doubled no earlier entry.
    for (int i = 0; i < 65; i++)
        touch("n" + std::to_string(i));
    dir_req r = request(accept_files, store_rec, 0);
    ASSERT_EQ(dir_walk(root.c_str(), &r), 0);
    EXPECT_EQ(r.count, 65);
    EXPECT_EQ(r.capacity, 128);
    std::set<std::string> names;
    for (int i = 0; i < r.count; i++)
        names.insert(static_cast<rec *>(r.entries)[i].path);
    EXPECT_EQ(names.size(), 65u);

    dir_req g = request(accept_files, store_rec, 0);
    g.count = g.capacity = 0;
    EXPECT_EQ(dir_grow(&g), 0);
    EXPECT_EQ(g.capacity, 64);
    // One more block would give 128, too few for index 200, so the capacity becomes count + 1 =
    // 201.
    g.count = 200; // far past capacity
    EXPECT_EQ(dir_grow(&g), 0);
    EXPECT_EQ(g.capacity, 201);
}

TEST_F(DirTest, EntryErrors)
{
    touch("a");
    // A vanished entry (here: a dangling link) is passed over.
    ASSERT_EQ(symlink((root + "/gone").c_str(), (root + "/dangling").c_str()), 0);
    dir_req r = request(accept_files, store_rec, 4);
    EXPECT_EQ(dir_walk(root.c_str(), &r), 0);
    EXPECT_EQ(r.count, 1);
    // Unlike the walk with accept_files, the reader has no filter, so "." and ".." are expected
    // here.
    dir_hdl *h = dir_open(root.c_str()); // the reader passes it over too
    ASSERT_NE(h, nullptr);
    char name[64];
    std::set<std::string> seen;
    int isdir = -1;
    while (dir_read(h, name, sizeof name, &isdir, nullptr) > 0)
        seen.insert(name);
    dir_close(h);
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "a"}));
    EXPECT_EQ(errfirst(), 0);

    // A directory path that cannot fit the entry path is refused, not cut
    // (cut after 255 bytes, this one would name its parent).
    std::string parent = root + "/";
    // With an 18-byte prefix this adds 236 letters, within the usual 255-byte limit for one name.
    // The path is 254 bytes long, and "/sub" takes it to 258.
    parent += std::string(254 - parent.size(), 'p');
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((parent + "/sub").c_str(), 0755), 0);
    dir_req t = request(accept_all, nullptr, 0);
    EXPECT_LT(dir_walk((parent + "/sub").c_str(), &t), 0);
    EXPECT_EQ(t.count, 0);
    // The first error recorded is the one kept, so without this the errfirst check after the next
    // walk could be met by an older error.
    clrerr();

    // Any other failure to examine an entry ends the walk with its error.
    ASSERT_EQ(symlink("loop", (root + "/loop").c_str()), 0);
    dir_req l = request(accept_files, store_rec, 8);
    EXPECT_LT(dir_walk(root.c_str(), &l), 0);
    EXPECT_NE(errfirst(), 0);
    clrerr();

    // A failing store callback ends the walk with its result.
    dir_req s = request(accept_all, store_fails, 0);
    EXPECT_EQ(dir_walk(root.c_str(), &s), -26);
}

TEST_F(DirTest, NameLongerThanTheEntryPathEndsTheWalkQuietly)
{
    // The directory path is padded to 225 bytes. A slash and the 40-byte name bring it to 266, too
    // long for the entry path, though the directory itself opens normally.
    std::string d = root + "/" + std::string(200, 'd');
    while (d.size() < 225)
        d += "x";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    std::ofstream(d + "/" + std::string(40, 'n')) << "x";
    dir_req r = request(accept_files, nullptr, 0);
    EXPECT_EQ(dir_walk(d.c_str(), &r), 0);
    EXPECT_EQ(errfirst(), 0);

    dir_hdl *h = dir_open(d.c_str());
    ASSERT_NE(h, nullptr);
    // Eight bytes hold "." and ".." but not the 40-byte name. Directory order is not fixed, so got
    // is not checked, only the result that ended the loop.
    char name[8];
    int got = 0, r2;
    while ((r2 = dir_read(h, name, sizeof name, nullptr, nullptr)) > 0)
        got++;
    dir_close(h);
    EXPECT_EQ(r2, -E_NOMEM); // the long name did not fit
    char n[256];
    // The error record keeps the full name even though the caller's buffer was too small for it.
    EXPECT_EQ(std::string(errname(n)), std::string(40, 'n'));
}
