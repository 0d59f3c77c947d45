// The directory instructions as compiled 4GL: a process compiled with
// trtbuild and run by korval in batch, reaching a throw-away slapd through
// qsvldap, started the engine's way (the launcher stand-in first on PATH).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "slapd.h"
#include "tests/run4gl.h"

namespace {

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

// The process: each error goes through the error branch, which prints its
// number; the entries of the subtree search are printed as they come.
std::string source(int port, int tlsport, const std::string &ca)
{
    std::string p = std::to_string(port), t = std::to_string(tlsport);
    const std::string people = "\"ou=people,dc=example,dc=org\"";
    const std::string show =
        "System \"echo entry \" + CN + \" \" + MAIL(0) + \" \" + MAIL(1) + \" \" + MAIL(2)\n";
    return "#<KvlTL>@(#)%I% directory\n"
           "Char CN(20), MAIL(10)(3)\n"
           "Onerrgo OOPS\n"
           "Opldap \"127.0.0.1\", " +
           p +
           ", \"cn=admin,dc=example,dc=org\" Using [D1]\n"
           "Opldap \"127.0.0.1\", " +
           p +
           ", \"cn=admin,dc=example,dc=org\", \"secret\" Using [D1]\n"
           "Srldaptr " +
           people +
           " Filter \"(cn=*)\" With CN As \"cn\" Sized 268435456 Using [D1]\n"
           "Srldaptr " +
           people +
           " Filter \"\" With CN As \"cn\" Using [D1]\n"
           "Srldaptr " +
           people +
           " Filter \"(objectClass=inetOrgPerson)\" With CN As \"cn\", MAIL As \"mail\" Using [D1]\n"
           "System \"echo fstat \" + num$(fstat)\n" +
           show +
           "Nxldap Using [D1]\n"
           "System \"echo fstat \" + num$(fstat)\n" +
           show +
           "Nxldap Using [D1]\n"
           "System \"echo fstat \" + num$(fstat)\n" +
           show +
           "Nxldap Using [D1]\n"
           "System \"echo fstat \" + num$(fstat)\n"
           "Clldap Using [D1]\n"
           "Nxldap Using [D1]\n"
           "Opldap \"127.0.0.1\", " +
           t + ", \"cn=admin,dc=example,dc=org\", \"secret\" With Ssl \"" + ca +
           "\" Using [D2]\n"
           "Srldapbs \"cn=alice,ou=people,dc=example,dc=org\" Filter \"(objectClass=*)\" With CN As \"cn\" "
           "Using [D2]\n"
           "System \"echo tls \" + num$(fstat) + \" \" + CN\n"
           "Nxldap Using [D2]\n"
           "System \"echo after base \" + num$(fstat)\n"
           "Clldap Using [D2]\n"
           "End\n"
           "OOPS\n"
           "    System \"echo error \" + num$(stat1)\n"
           "    Resume\n";
}

// src run in a fresh installation in the server's directory.
std::string run_here(const std::string &src)
{
    return run_4gl(dir->dir + "/inst", src,
                   "PATH='" KVL_LAUNCHER_DIR ":'\"$PATH\" KVL_TEST_SERVICE='" KVL_QSVLDAP "' LDAPNOINIT=1",
                   KVL_TRTBUILD, KVL_KORVAL);
}

TEST(Korval, DirectoryInstructions)
{
    NEED_SLAPD(dir);
    std::string out = run_here(source(dir->port, dir->tlsport, dir->ca()));
    std::istringstream lines(out);
    std::vector<std::string> flow, entries;
    for (std::string l; std::getline(lines, l);)
        (l.rfind("entry ", 0) == 0 ? entries : flow).push_back(l);
    EXPECT_EQ(flow, (std::vector<std::string>{"error 26", // host and user only: "incorrect mode"
                                              "error 10", // size limit out of range
                                              "error 93", // no filter
                                              "fstat 0", "fstat 0", "fstat 0", "fstat 5",
                                              "error 7", // the connection is closed
                                              "tls 0 alice", "after base 5"}))
        << out;
    // The three entries in any order; the empty mail values of bob and
    // carol vanish in the shell's echo (the values hold no "@", which the
    // System instruction reads as a host).
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"entry alice a1.x a2.x a3.x", "entry bob b1.x", "entry carol c1.x"}))
        << out;
}

} // namespace
