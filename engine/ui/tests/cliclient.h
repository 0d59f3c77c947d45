// A scripted user-interface client for tests: starts a real korval process
// on pipes, writes the start-up lines, then reads the engine's request
// frames one by one and answers them as the test says, recording what it
// received.  Every read waits at most ten seconds, so a test never hangs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lang/cst.h"
#include "runtime/val.h"

namespace clitest {

using bytes = std::vector<uint8_t>;

inline std::string build_dir()
{
    const char *b = std::getenv("KVL_BUILD_DIR");
    return b ? b : ".";
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// An installation of its own with the application APPL whose processes
// are compiled from 4GL sources.
struct appl {
    std::string root;
    appl()
    {
        char tmpl[] = "/tmp/kvltest_cli_XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        root = tmpl;
        std::system(("cp -r " KVL_SOURCE_DIR "/kvldir/lan " + root + "/").c_str());
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        for (const char *d : {"/tmp", "/APPL", "/APPL/TRT", "/APPL/MCHTRA"})
            mkdir((root + d).c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
    }
    ~appl()
    {
        if (!std::getenv("KVL_KEEP"))
            std::system(("rm -rf " + root).c_str());
    }
    // 0 when trtbuild compiled the process.
    int compile(const std::string &name, const std::string &src)
    {
        std::ofstream(root + "/APPL/TRT/" + name + ".src") << "#<KvlTL>@(#)%I% test\n" << src;
        std::string cmd = "cd " + root + " && KVLDIR=" + root + " " + build_dir() +
                          "/devtools/trtbuild/trtbuild APPL " + name + " > trt.log 2>&1";
        return std::system(cmd.c_str());
    }
};

struct frame {
    int handle = -1;
    bytes data; // class, code, arguments
    int cls() const { return data.size() > 0 ? data[0] : -1; }
    int code() const { return data.size() > 1 ? data[1] : -1; }
    int sub() const { return data.size() > 2 ? data[2] : -1; }
};

// A counted text as the engine sends it.
inline bytes counted(const std::string &utf8, int chars = -1)
{
    int n = static_cast<int>(utf8.size());
    if (chars < 0)
        chars = n;
    bytes b{uint8_t((n + 2) >> 8), uint8_t(n + 2), uint8_t(chars >> 8), uint8_t(chars)};
    b.insert(b.end(), utf8.begin(), utf8.end());
    return b;
}

inline bool contains(const bytes &hay, const bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// head followed by text as a counted text.
inline bytes with_text(bytes head, const std::string &text)
{
    bytes t = counted(text);
    head.insert(head.end(), t.begin(), t.end());
    return head;
}

struct client;
inline bool answer_start(client &c, const frame &f);

struct client {
    appl &app;
    pid_t pid = -1;
    int to = -1, from = -1; // the engine's standard input and output
    int status = -1;
    bool broken = false;
    std::vector<frame> got;

    explicit client(appl &a) : app(a) {}
    ~client() { stop(); }

    void start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {})
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int e = open((app.root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(e, 2);
            for (int fd : {in[0], in[1], out[0], out[1], e})
                close(fd);
            if (chdir(app.root.c_str()) != 0)
                _exit(99);
            setenv("KVLDIR", app.root.c_str(), 1);
            for (auto &kv : env)
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::string bin = build_dir() + "/korval/korval";
            std::vector<char *> av{bin.data()};
            for (auto &a : args)
                av.push_back(a.data());
            av.push_back(nullptr);
            execv(bin.c_str(), av.data());
            _exit(98);
        }
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
        signal(SIGPIPE, SIG_IGN);
    }

    // The 17 start-up lines: protocol text, then the given lines by number.
    void startup(const std::string &protocol, std::vector<std::pair<int, std::string>> lines = {})
    {
        std::string text;
        for (int i = 1; i <= 17; i++) {
            std::string l = i == 2 ? protocol : i == 16 ? "0" : "";
            for (auto &p : lines)
                if (p.first == i)
                    l = p.second;
            text += l + "\n";
        }
        put(bytes(text.begin(), text.end()));
    }

    bool readn(void *buf, size_t n)
    {
        auto *p = static_cast<uint8_t *>(buf);
        while (n > 0 && !broken) {
            pollfd pf{from, POLLIN, 0};
            if (poll(&pf, 1, 10000) <= 0) {
                broken = true;
                break;
            }
            ssize_t k = ::read(from, p, n);
            if (k <= 0) {
                broken = true;
                break;
            }
            p += k;
            n -= size_t(k);
        }
        return !broken;
    }
    // Bytes waiting on the engine's output.
    bool pending()
    {
        pollfd pf{from, POLLIN, 0};
        uint8_t b;
        return poll(&pf, 1, 0) > 0 && (pf.revents & POLLIN) && ::read(from, &b, 1) == 1;
    }
    void put(const bytes &b)
    {
        if (::write(to, b.data(), b.size()) != ssize_t(b.size()))
            broken = true;
    }

    frame next()
    {
        frame f;
        uint8_t h[3];
        if (!readn(h, 3))
            return f;
        f.handle = h[0];
        f.data.resize(size_t((h[1] << 8) | h[2]));
        if (!readn(f.data.data(), f.data.size()))
            return frame{};
        got.push_back(f);
        return f;
    }
    // The next frame that is not the given one (class, code) pairs'
    // traffic the test does not look at.
    frame expect(int cls, int code)
    {
        for (;;) {
            frame f = next();
            if (f.handle < 0 || (f.cls() == cls && f.code() == code))
                return f;
        }
    }
    // A block: status byte, 32-bit length, bytes; the text, or nothing on
    // a non-zero status.
    std::string block()
    {
        uint8_t h[5];
        if (!readn(h, 5) || h[0] != 0)
            return "";
        uint32_t n = (uint32_t(h[1]) << 24) | (uint32_t(h[2]) << 16) | (uint32_t(h[3]) << 8) | h[4];
        std::string s(n, '\0');
        readn(s.data(), n);
        return s;
    }
    std::string blocks() // until an empty one
    {
        std::string all;
        for (std::string b; !broken && !(b = block()).empty();)
            all += b;
        return all;
    }
    void send_block(const std::string &s)
    {
        uint32_t n = uint32_t(s.size());
        bytes b{0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        b.insert(b.end(), s.begin(), s.end());
        put(b);
    }
    std::string lenstr() // a length-byte string
    {
        uint8_t n;
        if (!readn(&n, 1))
            return "";
        std::string s(n, '\0');
        readn(s.data(), n);
        return s;
    }

    // An event for a client of level 65 and above: the packed value, no
    // further values, the length and the code (+ 1024), then the data.
    void event(val_rec *v, int code, const bytes &data = {})
    {
        uint8_t buf[2048];
        int n = 2;
        buf[0] = buf[1] = 0;
        if (v && v->kind != K_NONE)
            n = pk_val(buf, sizeof buf, v, 0);
        bytes b(buf, buf + n);
        b.push_back(0);
        int len = 2 + int(data.size());
        b.push_back(uint8_t(len >> 8));
        b.push_back(uint8_t(len));
        b.push_back(uint8_t((code + 1024) >> 8));
        b.push_back(uint8_t(code + 1024));
        b.insert(b.end(), data.begin(), data.end());
        put(b);
    }
    void event_int(int value, int code)
    {
        val_rec v{};
        cst_setint(&v, value);
        event(&v, code);
    }
    void event_text(const char16_t *text, int code)
    {
        val_rec v{};
        cst_settext16(&v, text);
        event(&v, code);
        cst_freetmp(&v);
    }

    // Waits at most 20 seconds for the engine's exit status.
    int finish()
    {
        if (to >= 0)
            close(to);
        to = -1;
        for (int i = 0; i < 2000 && status < 0; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid)
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return status;
    }
    void stop()
    {
        if (status < 0 && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            status = 2000;
        }
        if (to >= 0)
            close(to);
        if (from >= 0)
            close(from);
        to = from = -1;
    }
};

// The session's opening traffic: the window activation's status and the
// identification exchange.  True when f was one of them.
inline bool answer_start(client &c, const frame &f)
{
    if (f.cls() == 14 && f.code() == 60) {
        c.put({1});
        return true;
    }
    if (f.cls() == 18 && f.code() == 12) {
        c.blocks();
        c.send_block("");
        return true;
    }
    return false;
}

} // namespace clitest
