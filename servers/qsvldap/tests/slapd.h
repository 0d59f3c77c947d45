// A throw-away directory server for tests and benchmarks: slapd on
// 127.0.0.1 with its own configuration directory (a fresh temporary
// directory, memory-mapped database), a private certificate authority and a
// server certificate for its TLS port, a fixture loaded with ldapadd, and
// stopped by process id.  Both ports are free ports chosen at start.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"

namespace slapd_fix {

constexpr const char *SLAPD = "/usr/sbin/slapd";
constexpr const char *SUFFIX = "dc=example,dc=org";
constexpr const char *ADMIN = "cn=admin,dc=example,dc=org";
constexpr const char *ADMINPW = "secret";

// Three people under ou=people: alice (four mail values, a description and
// a two-byte binary photo 01 AB), bob (no description), carol.
inline const char *const PEOPLE_LDIF =
    "dn: ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: people\n\n"
    "dn: cn=alice,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: alice\nsn: A\n"
    "mail: a1.x\nmail: a2.x\nmail: a3.x\nmail: a4.x\ndescription: first person\n"
    "jpegPhoto:: Aas=\n\n"
    "dn: cn=bob,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: bob\nsn: B\n"
    "mail: b1.x\n\n"
    "dn: cn=carol,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: carol\nsn: C\n"
    "mail: c1.x\ndescription: third\n\n";

inline bool available() { return access(SLAPD, X_OK) == 0; }

inline int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

inline bool can_connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Runs argv (absolute program path first) with output into log; its exit
// status, or -1.
inline int run(const std::vector<std::string> &argv, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> a;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

struct server {
    std::string dir; // configuration, database, certificates, logs
    int port = 0;    // plain port
    int tlsport = 0; // TLS port
    pid_t pid = -1;
    std::string error; // why start() failed

    std::string ca() const { return dir + "/ca.pem"; }
    std::string other_ca() const { return dir + "/other.pem"; }

    // Makes the certificate authority, a second unrelated one, and the
    // server's certificate for 127.0.0.1 signed by the first.
    bool certificates()
    {
        const std::string o = "/usr/bin/openssl", log = dir + "/openssl.log";
        auto make_ca = [&](const std::string &name, const char *cn) {
            return run({o, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
                        std::string("/CN=") + cn},
                       log) == 0;
        };
        return make_ca("ca", "Test CA") && make_ca("other", "Other CA") &&
               write_file(dir + "/ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n") &&
               run({o, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/srv.key", "-out",
                    dir + "/srv.csr", "-subj", "/CN=127.0.0.1"},
                   log) == 0 &&
               run({o, "x509", "-req", "-in", dir + "/srv.csr", "-CA", ca(), "-CAkey", dir + "/ca.key",
                    "-CAcreateserial", "-out", dir + "/srv.pem", "-days", "2", "-extfile", dir + "/ext"},
                   log) == 0;
    }

    bool config()
    {
        std::string c = "include /etc/ldap/schema/core.schema\n"
                        "include /etc/ldap/schema/cosine.schema\n"
                        "include /etc/ldap/schema/inetorgperson.schema\n"
                        "modulepath /usr/lib/ldap\n"
                        "moduleload back_mdb\n"
                        "pidfile " +
                        dir +
                        "/slapd.pid\n"
                        "TLSCACertificateFile " +
                        ca() +
                        "\n"
                        "TLSCertificateFile " +
                        dir +
                        "/srv.pem\n"
                        "TLSCertificateKeyFile " +
                        dir +
                        "/srv.key\n"
                        "sizelimit unlimited\n"
                        "database mdb\n"
                        "maxsize 104857600\n"
                        "suffix \"" +
                        SUFFIX +
                        "\"\n"
                        "rootdn \"" +
                        ADMIN +
                        "\"\n"
                        "rootpw " +
                        ADMINPW +
                        "\n"
                        "directory " +
                        dir + "/db\n";
        return mkdir((dir + "/db").c_str(), 0700) == 0 && write_file(dir + "/slapd.conf", c);
    }

    // The program to run: slapd itself, or, where a confinement profile
    // bound to its path would keep it out of this temporary directory, a
    // copy of it inside the directory.
    std::string program()
    {
        if (access("/etc/apparmor.d/usr.sbin.slapd", F_OK) != 0)
            return SLAPD;
        std::string copy = dir + "/slapd";
        return run({"/bin/cp", SLAPD, copy}, dir + "/cp.log") == 0 ? copy : std::string(SLAPD);
    }

    bool launch()
    {
        std::string prog = program();
        for (int attempt = 0; attempt < 5; attempt++) {
            port = free_port();
            tlsport = free_port();
            if (port <= 0 || tlsport <= 0 || port == tlsport)
                continue;
            std::string urls = "ldap://127.0.0.1:" + std::to_string(port) +
                               "/ ldaps://127.0.0.1:" + std::to_string(tlsport) + "/";
            std::string log = dir + "/slapd.log", conf = dir + "/slapd.conf";
            pid = fork();
            if (pid == 0) {
                int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (fd >= 0) {
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
                // The server ends with the test, even when the test dies.
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                // -d keeps it in the foreground: the process id is the child's.
                execl(prog.c_str(), "slapd", "-f", conf.c_str(), "-h", urls.c_str(), "-d", "0",
                      static_cast<char *>(nullptr));
                _exit(127);
            }
            for (int i = 0; i < 200; i++) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                if (can_connect(port) && can_connect(tlsport))
                    return true;
                usleep(50000);
            }
            stop();
        }
        error = "slapd did not start (see " + dir + "/slapd.log)";
        return false;
    }

    // Starts the server and loads ldif (entries under dc=example,dc=org;
    // the suffix entry itself is added first).
    bool start(const std::string &ldif)
    {
        char tmpl[] = "/tmp/kvlslapd.XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "mkdtemp";
            return false;
        }
        dir = tmpl;
        if (!certificates() || !config()) {
            error = "certificates or configuration (see " + dir + ")";
            return false;
        }
        if (!launch())
            return false;
        std::string all = "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: "
                          "organization\no: Example\ndc: example\n\n" +
                          ldif;
        if (!write_file(dir + "/fixture.ldif", all) ||
            run({"/usr/bin/ldapadd", "-x", "-H", "ldap://127.0.0.1:" + std::to_string(port), "-D", ADMIN,
                 "-w", ADMINPW, "-f", dir + "/fixture.ldif"},
                dir + "/ldapadd.log") != 0) {
            error = "ldapadd failed (see " + dir + "/ldapadd.log)";
            return false;
        }
        return true;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++)
                usleep(50000);
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        pid = -1;
    }

    ~server()
    {
        stop();
        if (!dir.empty() && dir.rfind("/tmp/kvlslapd.", 0) == 0)
            run({"/bin/rm", "-rf", dir}, "/dev/null");
    }
};

// The server of a test program loaded with the people: null when slapd
// is not installed or did not start (the reason on standard error).
inline server *start_people()
{
    if (!available())
        return nullptr;
    auto *s = new server;
    if (!s->start(PEOPLE_LDIF)) {
        fprintf(stderr, "slapd: %s\n", s->error.c_str());
        delete s;
        return nullptr;
    }
    return s;
}

// Starts program (qsvldap) over two pipes as channel ch of this process
// (the engine's direct mode without the launcher): its process id, or -1.
inline pid_t spawn_piped(const char *program, int ch)
{
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        for (int fd : {to[0], to[1], from[0], from[1]})
            close(fd);
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        setenv("LDAPNOINIT", "1", 1);
        execl(program, "qsvldap", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pid < 0 ||
        com_new(ch, com_key(13, 1), pool, XP_PIPE, to[1], from[0], to[1], from[0], 0, nullptr) != ch)
        return -1;
    return pid;
}

} // namespace slapd_fix

// In a test: skip without slapd, fail when it did not start.
#define NEED_SLAPD(server)                                                                                   \
    do {                                                                                                     \
        if (!slapd_fix::available())                                                                         \
            GTEST_SKIP() << "slapd is not installed (" << slapd_fix::SLAPD << ")";                           \
        ASSERT_NE(server, nullptr) << "the test directory server did not start";                             \
    } while (0)
