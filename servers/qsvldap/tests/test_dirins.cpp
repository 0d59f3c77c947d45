// The engine's directory connections against a throw-away slapd: qsvldap is
// started the way the engine starts it (the service launcher in direct
// mode, here a stand-in first on PATH) and the results land in language
// variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "comm/chan.h"
#include "engine/data/ldcins.h"
#include "lang/cls.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "slapd.h"

namespace {

// Stays null when slapd is missing or did not start, so a test must pass NEED_SLAPD before it
// calls open(), which reads dir->port.
slapd_fix::server *dir = nullptr;
// The variables are created once and shared by the tests, so a value stays in place until a later
// search overwrites it.
int cls = 0; // the test's variables

// Runs once around the whole program. An ASSERT that fails in SetUp returns from it at once, and
// because the directory server is started last, dir is then still null.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        Ini_malloc(65536, 2);
        ASSERT_GT(kwtabini(), 0);
        int v = 0, s = 0;
        ASSERT_EQ(clsinit(&v, &s), 0);
        ASSERT_EQ(inicom("", nullptr), 0);
        std::string path = std::string(KVL_LAUNCHER_DIR) + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("KVL_TEST_SERVICE", KVL_QSVLDAP, 1);
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        setenv("LDAPNOINIT", "1", 1);
        cls = clscreate(kvg_newpool(nullptr, nullptr), "T", CK_C, 65536, 16, 1);
        ASSERT_GT(cls, 0);
        ASSERT_EQ(varcreate1(cls, "CN", K_WSTR, 20, 1), 0);
        // Three elements against alice's four mail values, so that storing has to drop one.
        ASSERT_EQ(varcreate1(cls, "MAIL", K_WSTR, 10, 3), 0);
        ASSERT_EQ(varcreate1(cls, "DESC", K_WSTR, 20, 1), 0);
        ASSERT_EQ(varcreate1(cls, "LONG", K_STR, 0, 1), 0);
        ASSERT_EQ(varcreate1(cls, "PHOTO", K_BLOCK, 0, 1), 0);
        ASSERT_EQ(varcreate1(cls, "NUM", K_INT, 0, 1), 0);
        // GRID is two by two with indexes from 1. It and NUM serve only as unsuitable targets in
        // SearchErrors.
        int sizes[2] = {2, 2}, lowers[2] = {1, 1};
        ASSERT_EQ(varcreate(cls, "GRID", K_WSTR, 5, sizes, lowers, 2, nullptr), 0);
        dir = slapd_fix::start_people();
    }
    void TearDown() override
    {
        // Zero means no channel is open. The channel is closed before slapd is stopped, so qsvldap
        // loses its input while its directory server is still there.
        if (int ch = ldc_channel()) {
            com_closefd(ch);
            com_free(ch);
        }
        delete dir;
        dir = nullptr;
    }
};
// Registered during static initialization, before the tests run; the framework then owns the
// object and deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

// Widens byte by byte, which is right for ASCII only; the fixture and the names used here keep to
// that.
std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }
std::string errname() { return err_get().name; }

var_desc *var(const char *name)
{
    // An unknown name is recorded as a failure but does not stop the caller, which goes on to use
    // the pointer; pass only names created in SetUp.
    var_desc *d = nullptr;
    EXPECT_GE(varlookup(cls, name, &d), 0) << name;
    return d;
}

// The whole of a variable as a reference argument.
arg_ent ref(const char *name)
{
    var_desc *d = var(name);
    arg_ent a{};
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
    // The slice starts at each dimension's lower bound and counts its full size: GRID gives start
    // {1, 1} and count {2, 2}.
    int nd = give_vrange(d, sizes, lowers, VAR_MAXDIM);
    int16_t start[VAR_MAXDIM], count[VAR_MAXDIM];
    for (int i = 0; i < nd; i++) {
        start[i] = int16_t(lowers[i]);
        count[i] = int16_t(sizes[i]);
    }
    EXPECT_GE(slicefill(d, start, count, nd, &a), 0) << name;
    return a;
}

// Element i (from 1) of a variable.
std::string get(const char *name, int i = 1)
{
    val_rec v{};
    // Shifts the 1-based i to the variable's own lower bound, so callers need not know where its
    // indexes begin.
    int16_t idx = int16_t(var(name)->lower + i - 1);
    EXPECT_GE(varget(var(name), &idx, 1, &v), 0);
    std::string s;
    if (v.kind == K_STR && v.text)
        for (int k = 0; k < v.text->length; k++)
            s += char(v.text->text[k]);
    else if (v.kind == K_BLOCK)
        s.assign(reinterpret_cast<const char *>(v.block) + 4, be_get32(v.block));
    // The text comes from the string pool and is given back here, after its characters were copied
    // into s. Kinds other than text and block yield an empty string.
    if (v.text)
        wvarstr_freepool(v.text);
    return s;
}

// texts holds host, user and password in that order. At least the host is needed, since t[0] is
// read unconditionally; the number of texts is passed on, and absent ones are null.
int open(const char *name, std::vector<std::string> texts)
{
    std::vector<std::u16string> t;
    for (const std::string &s : texts)
        t.push_back(u16(s));
    ldc_open_args a{name,
                    t[0].c_str(),
                    t.size() > 1 ? t[1].c_str() : nullptr,
                    t.size() > 2 ? t[2].c_str() : nullptr,
                    int(t.size()),
                    dir->port,
                    false,
                    {nullptr, nullptr, nullptr}};
    // Clears the error state so that errname() afterwards tells about this call and not an earlier
    // one.
    clrerr();
    return ldc_open(&a);
}

// Pairs each attribute name with a target variable: names, np and vars run in parallel. np points
// into names, so a copy of this object would still refer to the strings of the original.
struct search {
    std::vector<std::u16string> names;
    std::vector<const char16_t *> np;
    std::vector<arg_ent> vars;
    // Neither 0 (entry found) nor 5 (none), so a search that fails to set it shows up.
    int32_t fstat = -1;

    search(std::vector<std::pair<const char *, const char *>> list)
    {
        for (auto [attr, v] : list) {
            names.push_back(u16(attr));
            vars.push_back(ref(v));
        }
        // Pointers are taken only once names is complete: a growing vector moves its strings, and
        // short ones carry their characters inside the object.
        for (const std::u16string &n : names)
            np.push_back(n.c_str());
    }
    int run(const char *conn, int scope, const std::string &base, const std::string &filter,
            int32_t sizelimit = 0)
    {
        std::u16string b = u16(base), f = u16(filter);
        ldc_search_args a{conn, scope,          b.c_str(), f.c_str(),  sizelimit,
                          0,    int(np.size()), np.data(), vars.data()};
        clrerr();
        // Two results: the return value is 0 or a negative error, while fstat tells whether an
        // entry was found.
        return ldc_search(&a, &fstat);
    }
};

const std::string PEOPLE = "ou=people,dc=example,dc=org";
const std::string ALICE = "cn=alice,ou=people,dc=example,dc=org";

TEST(DirIns, OpenModesAndNames)
{
    NEED_SLAPD(dir);
    EXPECT_EQ(open("D1", {"127.0.0.1"}), 0);
    EXPECT_NE(ldc_find("D1"), 0);
    EXPECT_EQ(open(nullptr, {"127.0.0.1", slapd_fix::ADMIN, slapd_fix::ADMINPW}), 0);
    // A connection opened with a null name is found under a blank one.
    EXPECT_NE(ldc_find("   "), 0);
    // Host and user without password: mode 2, refused by the server.
    EXPECT_EQ(open("D2", {"127.0.0.1", slapd_fix::ADMIN}), -26);
    EXPECT_EQ(errname(), "incorrect mode");
    // A refused open leaves no entry behind under its name.
    EXPECT_EQ(ldc_find("D2"), 0);
    // A second open of the same name closes the first: still one entry, and
    // the server's slot was given back.
    int first = ldc_find("D1");
    EXPECT_EQ(open("D1", {"127.0.0.1"}), 0);
    EXPECT_EQ(ldc_find("D1"), first);
    EXPECT_EQ(ldc_close("D1"), 1);
    EXPECT_EQ(ldc_close("D1"), 0); // unknown name: nothing to do
    // Null closes the blank-named connection opened above, hence 1 and not 0.
    EXPECT_EQ(ldc_close(nullptr), 1);
    clrerr();
    EXPECT_EQ(ldc_closen(9), -26);
    EXPECT_EQ(errname(), "cl_ldapn");
}

TEST(DirIns, SubtreeThenNext)
{
    NEED_SLAPD(dir);
    ASSERT_EQ(open("TR", {"127.0.0.1"}), 0);
    search s({{"cn", "CN"}, {"mail", "MAIL"}, {"description", "DESC"}});
    ASSERT_EQ(s.run("TR", LDC_SUBTREE, PEOPLE, "(objectClass=inetOrgPerson)"), 0);
    std::set<std::string> seen;
    std::vector<int32_t> statuses = {s.fstat};
    // Each round reads the variables before ldc_next overwrites them. One status from the search
    // and three from ldc_next make four: 0, 0, 0, 5. A set collects the entries because the
    // server's order is not fixed.
    for (int i = 0; i < 3; i++) {
        if (s.fstat == 0) {
            std::string cn = get("CN");
            seen.insert(cn + "|" + get("MAIL", 1) + "," + get("MAIL", 2) + "," + get("MAIL", 3) + "|" +
                        get("DESC"));
        }
        int32_t f = -1;
        // Only the connection name is passed, so the values go to the variables named in the
        // search. Running out of entries is no error: the call returns 0 and f becomes 5.
        ASSERT_EQ(ldc_next("TR", &f), 0);
        s.fstat = f;
        statuses.push_back(f);
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, 0, 5}));
    // More values than elements keep the first; fewer leave the rest empty;
    // a missing attribute reads empty, not as another entry's value.
    EXPECT_EQ(seen, (std::set<std::string>{"alice|a1.x,a2.x,a3.x|first person", "bob|b1.x,,|",
                                           "carol|c1.x,,|third"}));
    EXPECT_EQ(ldc_close("TR"), 1);
}

TEST(DirIns, BaseSearchKeepsNoContext)
{
    NEED_SLAPD(dir);
    ASSERT_EQ(open("BS", {"127.0.0.1"}), 0);
    search s({{"CN", "CN"}, {"jpegPhoto", "PHOTO"}, {"jpegphoto", "LONG"}});
    ASSERT_EQ(s.run("BS", LDC_BASE, ALICE, "(objectClass=*)"), 0);
    EXPECT_EQ(s.fstat, 0);
    EXPECT_EQ(get("CN"), "alice");
    // The explicit length 2 compares exactly the two photo bytes.
    EXPECT_EQ(get("PHOTO"), std::string("\x01\xab", 2));
    EXPECT_EQ(get("LONG"), ""); // the attribute came once, for PHOTO
    int32_t f = -1;
    EXPECT_EQ(ldc_next("BS", &f), 0);
    EXPECT_EQ(f, 5);
    // Eleven attributes: the last one's value lands in its own variable.
    search many({{"telephoneNumber", "DESC"},
                 {"title", "DESC"},
                 {"ou", "DESC"},
                 {"l", "DESC"},
                 {"st", "DESC"},
                 {"street", "DESC"},
                 {"postalCode", "DESC"},
                 {"sn", "DESC"},
                 {"seeAlso", "DESC"},
                 {"description", "DESC"},
                 {"cn", "MAIL"}});
    ASSERT_EQ(many.run("BS", LDC_BASE, ALICE, "(objectClass=*)"), 0);
    EXPECT_EQ(get("MAIL"), "alice");
    // alice has both sn ("A") and description, and both pairs aim at DESC; the later pair's value
    // is the one that remains.
    EXPECT_EQ(get("DESC"), "first person");
    // One element of an array: the first value lands there alone.
    {
        var_desc *m = var("MAIL");
        arg_ent one{};
        // A count of 0 selects the single element at start, here the second one, rather than a
        // range.
        int16_t start = int16_t(m->lower + 1), count = 0;
        ASSERT_GE(slicefill(m, &start, &count, 1, &one), 0);
        std::u16string nm = u"mail";
        const char16_t *names[1] = {nm.c_str()};
        std::u16string b = u16(ALICE), flt = u16("(objectClass=*)");
        ldc_search_args q{"BS", LDC_BASE, b.c_str(), flt.c_str(), 0, 0, 1, names, &one};
        int32_t st = -1;
        clrerr();
        ASSERT_EQ(ldc_search(&q, &st), 0) << errname();
        EXPECT_EQ(st, 0);
        EXPECT_EQ(get("MAIL", 2), "a1.x");
    }
    // Nothing found: 5, and the variables are not touched.
    search none(std::vector<std::pair<const char *, const char *>>{{"CN", "CN"}});
    ASSERT_EQ(none.run("BS", LDC_ONELEVEL, PEOPLE, "(cn=nobody)"), 0);
    EXPECT_EQ(none.fstat, 5);
    // Left from the first search of this test; the searches in between did not name CN as a
    // target.
    EXPECT_EQ(get("CN"), "alice");
    EXPECT_EQ(ldc_close("BS"), 1);
}

TEST(DirIns, SearchErrors)
{
    NEED_SLAPD(dir);
    ASSERT_EQ(open("ER", {"127.0.0.1"}), 0);
    struct {
        const char *id;
        std::vector<std::pair<const char *, const char *>> attrs;
        const char *conn;
        const char *filter;
        int32_t sizelimit;
        int err;
        // Expected error name; for an unsuitable variable it is the name of that variable.
        const char *name;
    } cases[] = {
        {"size limit too large", {{"CN", "CN"}}, "ER", "(cn=*)", 268435456, -10, "Sized"},
        {"negative size limit", {{"CN", "CN"}}, "ER", "(cn=*)", -1, -10, "Sized"},
        {"empty filter", {{"CN", "CN"}}, "ER", "", 0, -93, "no filter"},
        {"unknown connection", {{"CN", "CN"}}, "XX", "(cn=*)", 0, -7, ""},
        {"integer variable", {{"CN", "NUM"}}, "ER", "(cn=*)", 0, -70, "NUM"},
        {"two dimensions", {{"CN", "GRID"}}, "ER", "(cn=*)", 0, -55, "GRID"},
        {"bad filter", {{"CN", "CN"}}, "ER", "(cn=", 0, -93, "Bad search filter"},
    };
    for (const auto &c : cases) {
        search s(c.attrs);
        // A marker unlike 0, 5 and the initial -1, so any write to it is noticed.
        s.fstat = 42;
        EXPECT_EQ(s.run(c.conn, LDC_SUBTREE, PEOPLE, c.filter, c.sizelimit), c.err) << c.id;
        EXPECT_EQ(errname(), c.name) << c.id;
        EXPECT_EQ(s.fstat, 42) << c.id; // a failed search leaves it
    }
    int32_t f = 42;
    clrerr();
    EXPECT_EQ(ldc_next("XX", &f), -7);
    // Returns 1, so the connection outlived all the failed searches above.
    EXPECT_EQ(ldc_close("ER"), 1);
}

} // namespace
