// Units on TCP connections, end to end: a 4GL program compiled by trtbuild
// and run by korval opens a unit on an echo server that the test starts on
// 127.0.0.1 (an ephemeral port, passed in the environment), writes a
// record, reads it back and prints it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// An echo server in a child process: every connection gets back what it
// sends until it closes.
struct echo_server {
    pid_t pid = -1;
    int port = 0;

    echo_server()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(s, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(s, 4), 0);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        pid = fork();
        if (pid == 0) {
            alarm(60); // never outlive a stuck test
            for (;;) {
                int c = accept(s, nullptr, nullptr);
                if (c < 0)
                    _exit(1);
                char buf[512];
                ssize_t n;
                while ((n = read(c, buf, sizeof buf)) > 0)
                    if (write(c, buf, static_cast<size_t>(n)) != n)
                        break;
                close(c);
            }
        }
        close(s);
    }
    ~echo_server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::string build_dir()
{
    const char *b = std::getenv("KVL_BUILD_DIR");
    return b ? b : ".";
}

// Compiles and runs src as a golden test; 0 when its output is want.
int run_golden(const std::string &src, const std::string &want)
{
    char tmpl[] = "/tmp/kvlseqsockXXXXXX";
    std::string root = mkdtemp(tmpl);
    std::ofstream(root + "/t.kvs") << src;
    std::ofstream(root + "/t.out") << want;
    std::string cmd =
        "cmake -DTRTBUILD=" + build_dir() + "/devtools/trtbuild/trtbuild -DKORVAL=" + build_dir() +
        "/korval/korval -DSOURCE=" + root + "/t.kvs -DEXPECTED=" + root + "/t.out -DWORK=" + root +
        "/work -DKVLDIR=" KVL_SOURCE_DIR "/kvldir -P " KVL_SOURCE_DIR "/cmake/KvlGoldenRun.cmake";
    int st = std::system(cmd.c_str());
    std::system(("rm -rf " + root).c_str());
    return st;
}

TEST(SeqSock, RecordThroughEchoServer)
{
    echo_server echo;
    ASSERT_GT(echo.pid, 0);
    setenv("KVL_ECHO_PORT", std::to_string(echo.port).c_str(), 1);
    const char *src = "#<KvlTL>@(#)%I% golden\n"
                      "kvlifs = \";\"\n"
                      "Char a(20), b(20)\n"
                      "Openo \"*\" Using [TTY]\n"
                      "Opsock \"127.0.0.1\", val(getenv$(\"KVL_ECHO_PORT\")) Using [SOCK]\n"
                      "Wrseq \"hello\", \"world\" Using [SOCK]\n"
                      "Rdseq a, b Using [SOCK]\n"
                      "Wrseq b, a Using [TTY]\n"
                      "Wrseq \"second\", 2 Using [SOCK]\n"
                      "Rdseq a, b Using [SOCK]\n"
                      "Wrseq b, a Using [TTY]\n"
                      "Opsock \"\", 0 Using [SOCK]\n"
                      "Wrseq \"closed\" Using [TTY]\n"
                      "End\n";
    EXPECT_EQ(run_golden(src, "world;hello\n2;second\nclosed\n"), 0);
}

TEST(SeqSock, RefusedConnectionIsAnError)
{
    // A port nobody listens on: the server is started and stopped first.
    int port;
    {
        echo_server gone;
        port = gone.port;
    }
    setenv("KVL_ECHO_PORT", std::to_string(port).c_str(), 1);
    const char *src = "#<KvlTL>@(#)%I% golden\n"
                      "Openo \"*\" Using [TTY]\n"
                      "Onerrgo BAD\n"
                      "Opsock \"127.0.0.1\", val(getenv$(\"KVL_ECHO_PORT\")) Using [SOCK]\n"
                      "Wrseq \"connected\" Using [TTY]\n"
                      "End\n"
                      "$BAD\n"
                      "Wrseq \"refused\" Using [TTY]\n"
                      "End\n";
    EXPECT_EQ(run_golden(src, "refused\n"), 0);
}

} // namespace
