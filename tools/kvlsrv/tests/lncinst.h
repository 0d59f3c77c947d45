// Shared pieces of the listener's and the launcher's tests: a private
// installation bin directory holding copies of the real programs (the
// launcher and the listener run programs from their own directory), child
// processes started with a clean descriptor set, loopback connections, and
// the records of the probe service (svcprobe.cpp).
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lnct {

namespace fs = std::filesystem;

// A temporary directory, removed with its content.
struct tmpdir {
    std::string path;
    tmpdir()
    {
        char tpl[] = "/tmp/kvllnc.XXXXXX";
        path = mkdtemp(tpl);
        chmod(path.c_str(), 0755);
    }
    ~tmpdir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Copies program src into dir under name, executable by everyone.
inline void install(const std::string &dir, const std::string &name, const std::string &src)
{
    fs::copy_file(src, dir + "/" + name, fs::copy_options::overwrite_existing);
    chmod((dir + "/" + name).c_str(), 0755);
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Starts argv with extra environment entries; descriptors 0..2 from the
// given ones (-1: /dev/null), keep stays open, everything else is closed.
// prepare runs in the child before the exec (with the child's own pid).
inline pid_t spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                   int in = -1, int out = -1, int err = -1, int keep = -1,
                   void (*prepare)(void *) = nullptr, void *arg = nullptr)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int null = open("/dev/null", O_RDWR);
    dup2(in >= 0 ? in : null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(err >= 0 ? err : null, 2);
    for (int fd = 3; fd < 1024; fd++)
        if (fd != keep)
            close(fd);
    for (const auto &[k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
    if (prepare)
        prepare(arg);
    std::vector<char *> a;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
}

// The exit status (or 128 + signal); -1 when the process is still running
// after ms milliseconds.
inline int wait_exit(pid_t pid, int ms = 10000)
{
    for (int i = 0; i < ms / 5; i++) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0)
            return -2;
        usleep(5000);
    }
    return -1;
}

// A loopback port nobody listens on now.
inline int free_port()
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

// Waits until something listens on the TCP port (read from /proc, so no
// connection is made); false after ms milliseconds.
inline bool wait_listen(int port, int ms = 5000)
{
    char key[40];
    snprintf(key, sizeof key, ":%04X 00000000:0000 0A", port);
    for (int i = 0; i < ms / 5; i++) {
        if (slurp("/proc/net/tcp").find(key) != std::string::npos)
            return true;
        usleep(5000);
    }
    return false;
}

inline int connect_port(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(s);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

inline void send_all(int s, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

// Everything the peer sends until it closes (or the 10-second timeout).
inline std::string recv_all(int s)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Exactly n bytes, or what came before the peer closed.
inline std::string recv_n(int s, size_t n)
{
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t r = recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// A user buffer: T, then three fields.
inline std::string userbuf(const std::string &user, const std::string &cuser, const std::string &pw)
{
    std::string b;
    b += static_cast<char>(3 + user.size() + cuser.size() + pw.size());
    for (const std::string *f : {&user, &cuser, &pw}) {
        b += static_cast<char>(f->size());
        b += *f;
    }
    return b;
}

// An error record as the launcher writes it.
inline std::string errrec(int code, const std::string &text)
{
    std::string r = "\xFF\xFF\xFF\xFF";
    r += static_cast<char>(4 + text.size() + 1);
    r += static_cast<char>((code >> 24) & 0xFF);
    r += static_cast<char>((code >> 16) & 0xFF);
    r += static_cast<char>((code >> 8) & 0xFF);
    r += static_cast<char>(code & 0xFF);
    r += text;
    r += '\0';
    return r;
}

inline int32_t be32(const std::string &b, size_t at = 0)
{
    return static_cast<int32_t>((uint8_t(b[at]) << 24) | (uint8_t(b[at + 1]) << 16) | (uint8_t(b[at + 2]) << 8) |
                                uint8_t(b[at + 3]));
}

// The probe's record of process pid as key -> value ("arg" values joined
// by blanks); empty when none appeared within five seconds.
inline std::map<std::string, std::string> probe_record(const std::string &dir, long pid)
{
    std::string path = dir + "/" + std::to_string(pid);
    std::map<std::string, std::string> rec;
    for (int i = 0; i < 1000 && access(path.c_str(), F_OK) != 0; i++)
        usleep(5000);
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "arg" && rec.count("arg"))
            rec[k] += " " + v;
        else
            rec[k] = v;
    }
    return rec;
}

} // namespace lnct
