// The scripted user-interface client of the Choose benchmark (see
// choose_bench.sh): starts korval -b FOLDER on pipes at protocol level 66,
// answers what the session asks (window states 1, the identification
// exchange, the fill's interruption queries 1 = go on, a list's wait with
// event 7 = no line) and takes the time of each block exchange (Blk), the
// process's marks.  Prints the seconds between consecutive marks, then the
// number of list lines received, one per line.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int from = -1, to = -1;
uint8_t buf[1 << 16];
size_t have = 0, at = 0;

bool fill()
{
    if (at < have)
        return true;
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0)
        return false;
    have = size_t(n);
    at = 0;
    return true;
}

bool readn(uint8_t *out, size_t n)
{
    while (n > 0) {
        if (!fill())
            return false;
        size_t k = have - at < n ? have - at : n;
        for (size_t i = 0; i < k; i++)
            out[i] = buf[at + i];
        at += k;
        out += k;
        n -= k;
    }
    return true;
}

void put(const std::vector<uint8_t> &b) { (void)!write(to, b.data(), b.size()); }

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return 2;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl(argv[2], argv[2], "-b", argv[1], static_cast<char *>(nullptr));
        _exit(98);
    }
    close(in[0]);
    close(out[1]);
    to = in[1];
    from = out[0];
    std::string lines;
    for (int i = 1; i <= 17; i++)
        lines += (i == 2 ? "150066" : i == 16 ? "0" : "") + std::string("\n");
    put(std::vector<uint8_t>(lines.begin(), lines.end()));
    std::vector<double> marks;
    long count = 0;
    std::vector<uint8_t> data;
    auto now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    for (;;) {
        uint8_t h[3];
        if (!readn(h, 3))
            break;
        data.resize(size_t(h[1] << 8 | h[2]));
        if (!readn(data.data(), data.size()) || data.size() < 2)
            break;
        int cls = data[0], code = data[1], sub = data.size() > 2 ? data[2] : -1;
        if (cls == 14 && code == 60) {
            put({1});
        } else if (cls == 18 && code == 12) {
            for (;;) {
                uint8_t st[5];
                if (!readn(st, 5))
                    return 1;
                std::vector<uint8_t> skip(be32(st + 1));
                if (skip.empty())
                    break;
                readn(skip.data(), skip.size());
            }
            put({0, 0, 0, 0, 0});
        } else if (cls == 14 && code == 1 && sub == 87) {
            uint8_t l[4];
            readn(l, 4);
            std::vector<uint8_t> skip(be32(l));
            readn(skip.data(), skip.size());
        } else if (cls == 14 && code == 1 && (sub == 35 || sub == 43)) {
            count++;
        } else if (cls == 17 && code == 16) {
            put({1});
        } else if (cls == 14 && code == 30) {
            put({0, 0, 0, 0, 2, 4, 7});
        } else if (cls == 17 && code == 19) {
            marks.push_back(now());
            put({0});
        } else if (cls == 14 && (code == 21 || code == 25)) {
            break;
        }
    }
    close(to);
    int st = 0;
    waitpid(pid, &st, 0);
    for (size_t i = 1; i < marks.size(); i++)
        std::printf("%.6f\n", marks[i] - marks[i - 1]);
    std::printf("%ld\n", count);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}
