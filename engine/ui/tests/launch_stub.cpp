// Stands in for the local launcher in the session tests: started by the
// engine with the four pipe descriptors (read end and write end of its
// input pipe, then of its output pipe), it connects to 127.0.0.1 on the
// port in KVLT_PORT and relays bytes both ways until either side ends, so
// the test's scripted client plays the launcher and the program it starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Copies what one descriptor holds to the other: false at the end.
bool pass(int from, int to)
{
    char buf[4096];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0)
        return false;
    for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(to, buf + done, size_t(n - done));
        if (w <= 0)
            return false;
        done += w;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *port = std::getenv("KVLT_PORT");
    if (argc < 5 || !port)
        return 2;
    int in = std::atoi(argv[1]), out = std::atoi(argv[4]);
    close(std::atoi(argv[2]));
    close(std::atoi(argv[3]));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(std::atoi(port)));
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return 3;
    pollfd pf[2] = {{in, POLLIN, 0}, {s, POLLIN, 0}};
    for (;;) {
        if (poll(pf, 2, -1) < 0)
            return 4;
        if (pf[0].revents && !pass(in, s))
            break;
        if (pf[1].revents && !pass(s, out))
            break;
    }
    return 0;
}
