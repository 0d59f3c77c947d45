// A directory search returning 1,000 entries through qsvldap (connect,
// search, every next entry, close), side by side with ldapsearch on the
// same throw-away directory server in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "engine/data/ldc.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "slapd.h"

namespace {

constexpr int CH = 40;
constexpr int NENTRY = 1000;
const char *const BASE = "ou=big,dc=example,dc=org";

// Kept outside directory() because atexit() takes a plain function, which cannot capture the
// pointer.
slapd_fix::server *the_directory = nullptr;

// Stops the server when the benchmarks end.
void stop_directory()
{
    delete the_directory;
    the_directory = nullptr;
}

slapd_fix::server *directory()
{
    // Runs once, on the first call; a failed start is remembered as null too, so both benchmarks
    // skip without another try.
    static slapd_fix::server *s = [] {
        if (!slapd_fix::available())
            return static_cast<slapd_fix::server *>(nullptr);
        // The parent entry comes first, since a directory refuses a child whose parent does not
        // exist yet; an empty line ends each entry.
        std::string ldif = "dn: ou=big,dc=example,dc=org\nobjectClass: organizationalUnit\nou: big\n\n";
        for (int i = 0; i < NENTRY; i++) {
            std::string k = std::to_string(i);
            ldif += "dn: cn=user" + k +
                    ",ou=big,dc=example,dc=org\nobjectClass: inetOrgPerson\n"
                    "cn: user" +
                    k + "\nsn: Surname" + k + "\nmail: user" + k +
                    "@example.org\n"
                    "mail: u" +
                    k + "@example.org\n\n";
        }
        auto *d = new slapd_fix::server;
        if (!d->start(ldif)) {
            fprintf(stderr, "slapd: %s\n", d->error.c_str());
            delete d;
            return static_cast<slapd_fix::server *>(nullptr);
        }
        the_directory = d;
        atexit(stop_directory);
        return d;
    }();
    return s;
}

// Widens byte by byte, which is right for ASCII only; the strings passed here are all ASCII.
std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// qsvldap over two pipes.
pid_t start_qsvldap()
{
    // The benchmark library may call a benchmark function several times, so the static keeps
    // inicom() to one call per process.
    static bool com = inicom("", nullptr) >= 0;
    (void)com;
    return slapd_fix::spawn_piped(KVL_QSVLDAP, CH);
}

// One whole search through qsvldap: the number of entries read.
int search_all(int port)
{
    std::u16string host = u16("127.0.0.1"), e;
    ldc_connreq c{port, LDC_BIND_ANON, {host.c_str(), e.c_str(), e.c_str(), e.c_str(), nullptr, nullptr}};
    int conn = ldc_rqconn(CH, &c);
    if (conn < 0)
        return conn;
    // Offsets count bytes of two-byte characters with a closing zero: CN takes (20 + 1) * 2 = 42,
    // so SN starts at 42 and MAIL at 84. MAIL has room for two values of 82 bytes each, as every
    // generated entry has two.
    const fld_desc fld[] = {
        {0, K_WSTR, 1, 0, "CN", 20}, {42, K_WSTR, 1, 0, "SN", 20}, {84, K_WSTR, 2, 0, "MAIL", 40}};
    const uint8_t names[] = "CN\0SN\0MAIL";
    const uint16_t len[] = {2, 2, 4};
    std::vector<uint8_t> buf(84 + 2 * 82);
    std::u16string base = u16(BASE), filter = u16("(objectClass=inetOrgPerson)");
    // The subtree also holds the ou=big entry itself; the filter drops it, so the expected count
    // is 1000 and not 1001.
    ldc_searchreq q{conn,         LDC_SUBTREE,    3, fld, names,      int(sizeof names), len,
                    base.c_str(), filter.c_str(), 0, 0,   buf.data(), int(buf.size())};
    int n = 0;
    // The search delivers the first entry and ldc_rqnext() the others, all into the same buffer.
    // Any result but LDC_FOUND ends the loop, an error included, so only the count shows a broken
    // search.
    for (int r = ldc_rqsearch(CH, &q); r == LDC_FOUND; r = ldc_rqnext(CH, conn, buf.data(), int(buf.size())))
        n++;
    ldc_rqclose(CH, conn);
    return n;
}

void BM_qsvldap_search(benchmark::State &state)
{
    slapd_fix::server *d = directory();
    if (!d) {
        state.SkipWithError("no directory server (slapd)");
        return;
    }
    pid_t pid = start_qsvldap();
    for (auto _ : state) {
        // A failed connect returns a negative number, which fails this test as well.
        if (search_all(d->port) != NENTRY + 0) {
            state.SkipWithError("search did not return every entry");
            break;
        }
    }
    // The channel goes before the wait: qsvldap must see its input end, or both processes could
    // wait for each other.
    com_closefd(CH);
    com_free(CH);
    waitpid(pid, nullptr, 0);
    state.SetItemsProcessed(int64_t(state.iterations()) * NENTRY);
}
// Real time, because the work done in qsvldap and slapd does not show in this process's CPU time.
BENCHMARK(BM_qsvldap_search)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ldapsearch(benchmark::State &state)
{
    slapd_fix::server *d = directory();
    if (!d) {
        state.SkipWithError("no directory server (slapd)");
        return;
    }
    std::vector<std::string> argv = {"/usr/bin/ldapsearch",
                                     "-x",
                                     "-LLL",
                                     "-H",
                                     "ldap://127.0.0.1:" + std::to_string(d->port),
                                     "-b",
                                     BASE,
                                     "(objectClass=inetOrgPerson)",
                                     "cn",
                                     "sn",
                                     "mail"};
    for (auto _ : state) {
        // Only the run itself is timed, and it includes starting ldapsearch, while qsvldap stays
        // up across the iterations.
        auto t0 = std::chrono::steady_clock::now();
        int rc = slapd_fix::run(argv, "/dev/null");
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("ldapsearch failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NENTRY);
}
BENCHMARK(BM_ldapsearch)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
