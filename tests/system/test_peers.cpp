// The servers between real processes when their starter has gone: started
// in listening mode, each writes its port announcement on a descriptor
// whose reader is closed.  The lost announcement is a failed write, not
// the end of the program: the server still listens on its port (KVLNSV
// fixes it here), takes the one connection and ends by its own rules
// (no expected client: the connection is refused), never by a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A loopback port free at the time of the call.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Connects to the port, retrying for up to five seconds; the socket or -1.
int connect_retry(int port)
{
    for (int i = 0; i < 500; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return s;
        close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The exit status, or 1000 + the signal; -1 when it did not end in time.
int wait_end(pid_t pid)
{
    for (int i = 0; i < 1000; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::vector<std::string> servers()
{
    std::vector<std::string> all;
    std::stringstream s(KVL_SERVERS);
    for (std::string one; std::getline(s, one, ':');)
        all.push_back(one);
    return all;
}

TEST(LostStarter, ServersSurviveALostPortAnnouncement)
{
    for (const std::string &bin : servers()) {
        SCOPED_TRACE(bin);
        int port = free_port();
        ASSERT_GT(port, 0);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[0]); // the starter has gone before the announcement
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The broken-pipe signal at its default action, as a starter
            // that never touched it leaves it.
            signal(SIGPIPE, SIG_DFL);
            setenv("KVLNSV", std::to_string(port).c_str(), 1);
            unsetenv("KVLCLIENT");
            setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
            std::string fd = std::to_string(p[1]);
            execl(bin.c_str(), bin.c_str(), fd.c_str(), static_cast<char *>(nullptr));
            _exit(98);
        }
        close(p[1]);
        int s = connect_retry(port);
        EXPECT_GE(s, 0) << "the server no longer listens";
        int status = wait_end(pid);
        if (s >= 0)
            close(s);
        EXPECT_NE(status, 1000 + SIGPIPE);
        EXPECT_LT(status, 1000) << "ended by a signal";
        EXPECT_GE(status, 0) << "did not end";
    }
}

} // namespace
