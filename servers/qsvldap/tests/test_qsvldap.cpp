// qsvldap against a throw-away slapd: the program is started over two pipes
// in direct mode and driven with the directory request protocol, through
// the engine-side request builders and, where the bytes matter, frame by
// frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "engine/data/ldc.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "slapd.h"

namespace {

constexpr int CH = 40;

slapd_fix::server *dir = nullptr;

class Env : public ::testing::Environment {
public:
    void SetUp() override { dir = slapd_fix::start_people(); }
    void TearDown() override
    {
        delete dir;
        dir = nullptr;
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// One requested attribute: name, kind, length parameter, dimension.
struct attr {
    const char *name;
    int kind;
    int elen;
    int dim;
};

// The values of a search reply: [attribute][element] as 8-bit text (blocks
// as their bytes).
using entry = std::vector<std::vector<std::string>>;

int store(void *ctx, int a, int i, val_rec *v)
{
    auto *e = static_cast<entry *>(ctx);
    std::string s;
    if (v->kind == K_BLOCK) {
        uint32_t n = be_get32(v->block);
        s.assign(reinterpret_cast<const char *>(v->block) + 4, n);
    } else if (v->kind == K_STR && v->text) {
        for (int k = 0; k < v->text->length; k++)
            s += char(v->text->text[k]);
    }
    (*e)[size_t(a)][size_t(i)] = s;
    return 0;
}

// The directory server program on the other end of two pipes.
struct qsv {
    pid_t pid = -1;
    std::vector<attr> attrs; // of the last search
    std::vector<fld_desc> fld;
    std::vector<uint8_t> buf;

    qsv()
    {
        static bool started = false;
        if (!started) {
            EXPECT_EQ(inicom("", nullptr), 0);
            started = true;
        }
        pid = slapd_fix::spawn_piped(KVL_QSVLDAP, CH);
        EXPECT_GT(pid, 0);
    }
    ~qsv()
    {
        // No end request: the program ends with its input.
        com_closefd(CH);
        com_free(CH);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << status;
    }

    int connect(int mode, const char *user = "", const char *pw = "", bool tls = false,
                const std::string &ca = "")
    {
        std::u16string h = u16("127.0.0.1"), u = u16(user), p = u16(pw), c = u16(ca);
        ldc_connreq q{tls ? dir->tlsport : dir->port,
                      mode | (tls ? LDC_TLS : 0),
                      {h.c_str(), u.c_str(), p.c_str(), c.c_str(), nullptr, nullptr}};
        clrerr();
        return ldc_rqconn(CH, &q);
    }

    // Request 2 with the attributes laid out one after the other.
    int search(int conn, int scope, const std::string &base, const std::string &filter,
               std::vector<attr> list, int sizelimit = 0)
    {
        attrs = std::move(list);
        fld.clear();
        uint8_t names[512];
        std::vector<uint16_t> len;
        int used = 0, off = 0;
        for (const attr &a : attrs) {
            fld_desc f{off, int16_t(a.kind), int16_t(a.dim), 0, {}, uint8_t(a.elen)};
            snprintf(f.name, sizeof f.name, "%s", a.name);
            fld.push_back(f);
            off += ldc_elsize(a.kind, a.elen) * a.dim;
            std::u16string w = u16(a.name);
            len.push_back(uint16_t(ldc_addname(names, sizeof names, &used, w.c_str(), int(w.size()))));
        }
        buf.assign(size_t(off), 0xAA);
        std::u16string b = u16(base), f = u16(filter);
        ldc_searchreq q{conn, scope,      int(attrs.size()), fld.data(), names,
                        used, len.data(), b.c_str(),         f.c_str(),  sizelimit,
                        0,    buf.data(), int(buf.size())};
        clrerr();
        return ldc_rqsearch(CH, &q);
    }
    int next(int conn)
    {
        clrerr();
        return ldc_rqnext(CH, conn, buf.data(), int(buf.size()));
    }
    entry values()
    {
        entry e(attrs.size());
        for (size_t j = 0; j < attrs.size(); j++)
            e[j].resize(size_t(attrs[j].dim));
        EXPECT_EQ(ldc_unpack(buf.data(), int(buf.size()), int(fld.size()), fld.data(), store, &e), 0);
        return e;
    }
};

std::string errname() { return err_get().name; }

const std::string PEOPLE = "ou=people,dc=example,dc=org";
const std::string ALICE = "cn=alice,ou=people,dc=example,dc=org";

TEST(Qsvldap, BindModes)
{
    NEED_SLAPD(dir);
    qsv s;
    EXPECT_EQ(s.connect(LDC_BIND_ANON), 1);
    EXPECT_EQ(s.connect(LDC_BIND_SIMPLE, slapd_fix::ADMIN, slapd_fix::ADMINPW), 2);
    // A refused bind: error 93 with the library's text, fetched by request 5.
    EXPECT_EQ(s.connect(LDC_BIND_SIMPLE, slapd_fix::ADMIN, "wrong"), -93);
    EXPECT_EQ(errname(), "Invalid credentials");
    EXPECT_EQ(s.connect(LDC_BIND_USER, slapd_fix::ADMIN), -26);
    EXPECT_EQ(errname(), "incorrect mode");
    // The failed attempts left their slots free.
    EXPECT_EQ(s.connect(LDC_BIND_ANON), 3);
    EXPECT_EQ(ldc_rqclose(CH, 2), 0);
    EXPECT_EQ(s.connect(LDC_BIND_ANON), 2);
    EXPECT_EQ(ldc_rqclose(CH, 7), 0); // a free slot
    clrerr();
    EXPECT_EQ(ldc_rqclose(CH, 9), -26);
}

// The ninth connection, byte for byte: status 0xE3, then request 5 answers
// status 0 and the text.
TEST(Qsvldap, NinthConnectionAndLastError)
{
    NEED_SLAPD(dir);
    qsv s;
    for (int i = 1; i <= 8; i++)
        ASSERT_EQ(s.connect(LDC_BIND_ANON), i);
    uint8_t frame[18] = {LDC_CONNECT};
    be_put32(frame + 1, uint32_t(dir->port));
    be_put16(frame + 6, 9); // host: 9 characters
    std::vector<uint8_t> host(20, 0);
    for (int i = 0; i < 9; i++)
        host[size_t(2 * i + 1)] = uint8_t("127.0.0.1"[i]);
    uint8_t empty[2] = {0, 0};
    const void *pieces[6] = {host.data(), empty, empty, empty, empty, empty};
    int lengths[6] = {20, 2, 2, 2, 2, 2};
    ASSERT_EQ(com_sendv(CH, 0, frame, sizeof frame, 6, pieces, lengths), 0);
    uint8_t st = 0;
    ASSERT_EQ(com_rcvst(CH, &st), 0);
    EXPECT_EQ(st, 0xE3);
    uint8_t code = LDC_LASTERR;
    ASSERT_EQ(com_send(CH, 0, &code, 1), 0);
    uint8_t reply[13] = {};
    ASSERT_EQ(com_rcv(CH, reply, sizeof reply), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply), sizeof reply),
              std::string("\0\x0bLDAP Server", 13));
    // The error state was cleared by the read: a second request 5 is empty.
    ASSERT_EQ(com_send(CH, 0, &code, 1), 0);
    ASSERT_EQ(com_rcv(CH, reply, 2), 0);
    EXPECT_EQ(reply[1], 0);
    // An unknown request code is refused and the program keeps serving.
    code = 9;
    ASSERT_EQ(com_send(CH, 0, &code, 1), 0);
    ASSERT_EQ(com_rcvst(CH, &st), 0);
    EXPECT_EQ(st, 0xE6);
    EXPECT_EQ(ldc_rqclose(CH, 8), 0);
    EXPECT_EQ(s.connect(LDC_BIND_ANON), 8);
}

// A base search stores the entry, keeps no pending search, and the values
// follow the field layouts: texts cut to their length, dimensions bounding
// the values kept, binary values hex-escaped into long texts.
TEST(Qsvldap, BaseSearchValues)
{
    NEED_SLAPD(dir);
    qsv s;
    ASSERT_EQ(s.connect(LDC_BIND_ANON), 1);
    ASSERT_EQ(s.search(1, LDC_BASE, ALICE, "(objectClass=*)",
                       {{"cn", K_WSTR, 20, 1},
                        {"mail", K_WSTR, 3, 2},
                        {"jpegPhoto", K_STR, 0, 1},
                        {"sn", K_WSTR, 5, 3}}),
              LDC_FOUND);
    entry e = s.values();
    EXPECT_EQ(e[0][0], "alice");
    EXPECT_EQ(e[1], (std::vector<std::string>{"a1.", "a2."}));
    EXPECT_EQ(e[2][0], "\\01\\ab");
    EXPECT_EQ(e[3], (std::vector<std::string>{"A", "", ""}));
    EXPECT_EQ(s.next(1), LDC_NONE);

    // The same binary value into a binary block keeps its bytes.
    ASSERT_EQ(s.search(1, LDC_BASE, ALICE, "(cn=*)", {{"JPEGPHOTO", K_BLOCK, 0, 1}}), LDC_FOUND);
    EXPECT_EQ(s.values()[0][0], std::string("\x01\xab", 2));
}

// A subtree search over three entries: the first with the search, two with
// request 3, then 5.  Each entry starts from a cleared buffer, so bob (no
// description) never shows another entry's description.
TEST(Qsvldap, SubtreeSearchEntryByEntry)
{
    NEED_SLAPD(dir);
    qsv s;
    ASSERT_EQ(s.connect(LDC_BIND_SIMPLE, slapd_fix::ADMIN, slapd_fix::ADMINPW), 1);
    std::vector<attr> list = {{"CN", K_WSTR, 10, 1}, {"DESCRIPTION", K_WSTR, 20, 1}};
    std::set<std::pair<std::string, std::string>> seen;
    int r = s.search(1, LDC_SUBTREE, PEOPLE, "(objectClass=inetOrgPerson)", list);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(r, LDC_FOUND) << i;
        entry e = s.values();
        seen.insert({e[0][0], e[1][0]});
        r = s.next(1);
    }
    EXPECT_EQ(r, LDC_NONE);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{
                        {"alice", "first person"}, {"bob", ""}, {"carol", "third"}}));
    EXPECT_EQ(s.next(1), LDC_NONE);

    // Nothing matches: 5 followed by the cleared buffer.
    ASSERT_EQ(s.search(1, LDC_ONELEVEL, PEOPLE, "(cn=nobody)", list), LDC_NONE);
    EXPECT_TRUE(std::all_of(s.buf.begin(), s.buf.end(), [](uint8_t b) { return b == 0; }));
    // A base that does not exist is "no entry" too.
    EXPECT_EQ(s.search(1, LDC_SUBTREE, "ou=none,dc=example,dc=org", "(cn=*)", list), LDC_NONE);
    // A malformed filter is the library's error.
    EXPECT_EQ(s.search(1, LDC_SUBTREE, PEOPLE, "(cn=", list), -93);
    EXPECT_EQ(errname(), "Bad search filter");
    // A scope outside 0..2 and an unknown connection are refused.
    EXPECT_EQ(s.search(1, 3, PEOPLE, "(cn=*)", list), -26);
    EXPECT_EQ(errname(), "ldapsft, invalid mod");
    EXPECT_EQ(s.search(5, LDC_BASE, PEOPLE, "(cn=*)", list), -26);
    EXPECT_EQ(errname(), "ldapsft");
}

// Descriptors that would place values outside the result buffer, or of a
// kind the server cannot fill, are refused before anything is searched: a
// pending search of the connection survives the refused request.
TEST(Qsvldap, DescriptorsCheckedBeforeSearching)
{
    NEED_SLAPD(dir);
    qsv s;
    ASSERT_EQ(s.connect(LDC_BIND_ANON), 1);
    std::vector<attr> cn = {{"CN", K_WSTR, 10, 1}};
    ASSERT_EQ(s.search(1, LDC_SUBTREE, PEOPLE, "(objectClass=inetOrgPerson)", cn), LDC_FOUND);
    std::set<std::string> seen = {s.values()[0][0]};

    struct bad {
        const char *id;
        int32_t offset;
        int kind, elen, dim, bufsize;
    } cases[] = {
        {"offset past the buffer", 100, K_WSTR, 10, 1, 22},
        {"area ends past the buffer", 0, K_WSTR, 10, 2, 22 + 21},
        {"negative offset", -4, K_WSTR, 10, 1, 22},
        {"huge dimension", 0, K_STR, 5, 0x7FFF, 0xFFFF},
        {"integer kind", 0, K_INT, 4, 1, 22},
        {"size class out of range", 0, K_BLOCK, 40, 1, 1024},
    };
    for (const bad &b : cases) {
        fld_desc f{b.offset, int16_t(b.kind), int16_t(b.dim), 0, "CN", uint8_t(b.elen)};
        uint8_t names[3] = {'C', 'N', 0};
        uint16_t len = 2;
        std::vector<uint8_t> out(size_t(b.bufsize));
        std::u16string base = u16(ALICE), filter = u16("(cn=*)");
        ldc_searchreq q{1, LDC_BASE, 1,          &f,       names, 3, &len, base.c_str(), filter.c_str(),
                        0, 0,        out.data(), b.bufsize};
        clrerr();
        EXPECT_EQ(ldc_rqsearch(CH, &q), -26) << b.id;
    }
    // A name block that does not match its lengths.
    {
        fld_desc f{0, K_WSTR, 1, 0, "CN", 10};
        uint8_t names[4] = {'C', 'N', 'X', 0};
        uint16_t len = 2;
        uint8_t out[22];
        std::u16string base = u16(ALICE), filter = u16("(cn=*)");
        ldc_searchreq q{1, LDC_BASE, 1,   &f,        names, 4, &len, base.c_str(), filter.c_str(),
                        0, 0,        out, sizeof out};
        EXPECT_EQ(ldc_rqsearch(CH, &q), -26);
    }
    // The first search goes on.
    while (s.next(1) == LDC_FOUND)
        seen.insert(s.values()[0][0]);
    EXPECT_EQ(seen, (std::set<std::string>{"alice", "bob", "carol"}));
}

// An attribute the search did not ask for is error 26 with its name (an
// entry with two attributes matched to one requested name).
TEST(Qsvldap, LimitsAndUnexpectedAttributes)
{
    NEED_SLAPD(dir);
    qsv s;
    ASSERT_EQ(s.connect(LDC_BIND_ANON), 1);
    // Without attributes the search asks for none and still finds entries.
    EXPECT_EQ(s.search(1, LDC_BASE, ALICE, "(cn=*)", {}), LDC_FOUND);
    // A size limit of 1 over three entries: the first, then the library's
    // "Size limit exceeded".
    ASSERT_EQ(s.search(1, LDC_SUBTREE, PEOPLE, "(objectClass=inetOrgPerson)", {{"CN", K_WSTR, 10, 1}}, 1),
              LDC_FOUND);
    EXPECT_EQ(s.next(1), -93);
    EXPECT_EQ(errname(), "Size limit exceeded");
    EXPECT_EQ(s.next(1), LDC_NONE);
    // Asked under another name, the attribute comes back as "cn", which
    // no requested pair takes.
    EXPECT_EQ(s.search(1, LDC_BASE, ALICE, "(cn=*)", {{"COMMONNAME", K_WSTR, 10, 1}}), -26);
    EXPECT_EQ(errname(), "cn");
}

// TLS on a non-default port: verified against the private authority, and
// refused when the authority given does not sign the server's certificate.
TEST(Qsvldap, TlsOnItsOwnPort)
{
    NEED_SLAPD(dir);
    qsv s;
    ASSERT_EQ(s.connect(LDC_BIND_SIMPLE, slapd_fix::ADMIN, slapd_fix::ADMINPW, true, dir->ca()), 1)
        << errname();
    ASSERT_EQ(s.search(1, LDC_BASE, ALICE, "(cn=*)", {{"CN", K_WSTR, 10, 1}}), LDC_FOUND);
    EXPECT_EQ(s.values()[0][0], "alice");
    EXPECT_EQ(s.connect(LDC_BIND_ANON, "", "", true, dir->other_ca()), -93);
    EXPECT_EQ(errname(), "Can't contact LDAP server");
    // A host that would change the directory URL is refused.
    std::u16string h = u16("127.0.0.1/??sub"), e;
    ldc_connreq q{dir->port, 0, {h.c_str(), e.c_str(), e.c_str(), e.c_str(), nullptr, nullptr}};
    clrerr();
    EXPECT_EQ(ldc_rqconn(CH, &q), -93);
    EXPECT_EQ(errname(), "LDAP init");
}

} // namespace
