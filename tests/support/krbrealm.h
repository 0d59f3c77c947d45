// A throw-away Kerberos realm on the loopback interface for the tests: a
// scratch folder with its own krb5.conf and kdc.conf, a database made by
// kdb5_util, principals and keytabs by kadmin.local, a KDC on a free
// loopback port (stopped by its process id), tickets by kinit.  The
// process environment points the Kerberos library at it (KRB5_CONFIG,
// KRB5_KDC_PROFILE, KRB5_KTNAME, KRB5RCACHETYPE=none).  When any step
// fails, why() says so and the tests skip.
#pragma once
#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace krbt {

constexpr const char *REALM = "KVL.TEST";
constexpr const char *PASSWORD = "kvl-Pw-1";

// The constructor does all the work, so a test only asks up() and then calls kinit(). An early
// return leaves a text in why_, and the destructor still cleans up whatever was made by then. The
// environment changes outlive the object.
class realm {
public:
    // users get the password PASSWORD and a key in the client keytab;
    // host is the canonical host name of the acceptor "HOST/<host>".
    realm(const std::vector<std::string> &users, const std::string &host)
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tpl[] = "/tmp/kvlkrb.XXXXXX";
        if (!mkdtemp(tpl)) {
            why_ = "no scratch folder";
            return;
        }
        dir_ = tpl;
        for (const char *p :
             {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"})
            if (access(p, X_OK) != 0) {
                why_ = std::string(p) + " is not installed";
                return;
            }
        // Chosen before the files below are written, because the client's and the KDC's
        // configuration must name the same port.
        port_ = free_port();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // any tool reads it. A udp_preference_limit of 1 makes clients try TCP first, the protocol
        // wait_port() probes.
        std::ofstream(dir_ + "/krb5.conf") << "[libdefaults]\n default_realm = " << REALM
                                           << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                              " dns_canonicalize_hostname = false\n rdns = false\n"
                                              " udp_preference_limit = 1\n"
                                              "[realms]\n "
                                           << REALM << " = {\n  kdc = 127.0.0.1:" << port_ << "\n }\n";
        std::ofstream(dir_ + "/kdc.conf")
            << "[kdcdefaults]\n kdc_listen = 127.0.0.1:" << port_ << "\n kdc_tcp_listen = 127.0.0.1:" << port_
            << "\n[realms]\n " << REALM << " = {\n  database_name = " << dir_
            << "/principal\n  key_stash_file = " << dir_ << "/stash\n  acl_file = " << dir_
            << "/kadm5.acl\n  max_life = 1d\n  max_renewable_life = 7d\n }\n"
               "[logging]\n kdc = FILE:"
            << dir_ << "/kdc.log\n";
        // Set before the first run(), since the tools and the KDC inherit these variables and find
        // the scratch realm through them.
        setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", (dir_ + "/kdc.conf").c_str(), 1);
        setenv("KRB5_KTNAME", ("FILE:" + keytab()).c_str(), 1);
        setenv("KRB5RCACHETYPE", "none", 1);
        // The -s option stashes the master key, so kadmin.local and the KDC can open the database
        // without a prompt.
        if (!run("kdb5_util -r " + std::string(REALM) + " create -s -P kvl-master-1")) {
            why_ = "kdb5_util cannot create the realm's database";
            return;
        }
        // Principal names are case-sensitive: "Node.Test" becomes HOST/node.test, and host()
        // returns the lower-case form too.
        std::string h = host;
        for (char &c : h)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        host_ = h;
        std::vector<std::string> q = {"addprinc -randkey HOST/" + h, "ktadd -k " + keytab() + " HOST/" + h};
        for (const auto &u : users) {
            q.push_back("addprinc +requires_preauth -maxrenewlife \"7 days\" -pw " + std::string(PASSWORD) +
                        " " + u);
            // Without -norandkey, ktadd would replace the key with a random one and PASSWORD would
            // stop working for this user.
            q.push_back("ktadd -k " + dir_ + "/client.keytab -norandkey " + u);
        }
        for (const auto &one : q)
            if (!run("kadmin.local -r " + std::string(REALM) + " -q '" + one + "'")) {
                why_ = "kadmin.local cannot make the principals";
                return;
            }
        // A zero exit status from kadmin.local is not taken as proof that the keytab was written.
        if (access(keytab().c_str(), R_OK) != 0) {
            why_ = "kadmin.local wrote no keytab";
            return;
        }
        kdc_ = fork();
        if (kdc_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // With -n the KDC stays in the foreground, so kdc_ is the server's own process id,
            // which wait_port() and the destructor depend on.
            execl("/usr/sbin/krb5kdc", "krb5kdc", "-n", "-r", REALM, static_cast<char *>(nullptr));
            _exit(127);
        }
        // A failed fork is tested first, as waitpid with -1 in wait_port() would wait for any
        // child.
        if (kdc_ < 0 || !wait_port()) {
            why_ = "krb5kdc does not start on 127.0.0.1:" + std::to_string(port_);
            return;
        }
    }
    ~realm()
    {
        // The test also keeps kill from being called with -1, which would signal every process it
        // may reach.
        if (kdc_ > 0) {
            kill(kdc_, SIGTERM);
            // Waits until the KDC is gone before its folder is removed.
            waitpid(kdc_, nullptr, 0);
        }
        if (!dir_.empty()) {
            std::error_code ec;
            // The error_code form reports a failed removal without throwing out of the destructor.
            std::filesystem::remove_all(dir_, ec);
        }
    }
    // A copy would stop the same KDC and remove the same folder a second time.
    realm(const realm &) = delete;
    realm &operator=(const realm &) = delete;

    const std::string &why() const { return why_; }
    bool up() const { return why_.empty(); }
    const std::string &dir() const { return dir_; }
    const std::string &host() const { return host_; }
    std::string keytab() const { return dir_ + "/service.keytab"; }

    // A ticket for user in cache ("FILE:..."); forwardable or not.
    bool kinit(const std::string &user, const std::string &cache, bool forwardable) const
    {
        // The key comes from the client keytab, so nothing prompts; user must be one of those
        // given to the constructor.
        return run(std::string("kinit ") + (forwardable ? "-f" : "-F") + " -c " + cache + " -k -t " + dir_ +
                   "/client.keytab " + user);
    }
    // The ticket flags klist shows for the ticket-granting ticket of cache
    // ("" when none).
    static std::string tgt_flags(const std::string &cache)
    {
        std::string out = capture("klist -f -c " + cache + " 2>/dev/null");
        size_t k = out.find("krbtgt/");
        if (k == std::string::npos)
            return "";
        // Searching from the krbtgt entry skips the flags of tickets listed before it.
        size_t f = out.find("Flags: ", k);
        if (f == std::string::npos)
            return "";
        size_t e = out.find('\n', f);
        // "Flags: " is 7 characters long: with f = 100 and the newline at e = 111, the result is
        // the 4 characters from 107.
        return out.substr(f + 7, e == std::string::npos ? std::string::npos : e - f - 7);
    }

private:
    std::string dir_, why_, host_;
    int port_ = 0;
    pid_t kdc_ = -1;

    static bool run(const std::string &cmd)
    {
        std::string c = cmd + " >/dev/null 2>&1";
        return system(c.c_str()) == 0;
    }
    static std::string capture(const std::string &cmd)
    {
        std::string out;
        FILE *f = popen(cmd.c_str(), "r");
        if (!f)
            return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
        return out;
    }
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
    static int free_port()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
        close(s);
        return ntohs(a.sin_port);
    }
    bool wait_port() const
    {
        // Up to 1000 tries with 10 ms pauses, roughly ten seconds.
        for (int i = 0; i < 1000; i++) {
            int st;
            // A KDC that has already exited, including a failed execl, ends the wait at once.
            if (waitpid(kdc_, &st, WNOHANG) == kdc_)
                return false;
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(s);
            if (ok)
                return true;
            usleep(10000);
        }
        return false;
    }
};

} // namespace krbt
