// Connection set-up through the listener: a client connects, kvld starts
// kvlsrv, the launcher starts the environment query service, which answers.
// Side by side in the same run: a fork and exec of /bin/true plus a bare
// loopback TCP connect, the least any connection to a fresh process costs.
// And 200 connections opened at once: every one must be served.
#include <benchmark/benchmark.h>

#include "lncinst.h"

using namespace lnct;

namespace {

// A private bin directory with the real listener, launcher and query, and
// a listener running on a free port for the whole run.
struct kvld_run {
    tmpdir bin;
    pid_t pid = -1;
    int port = 0;
    kvld_run()
    {
        install(bin.path, "kvld", KVLD_BIN);
        install(bin.path, "kvlsrv", KVLSRV_BIN);
        install(bin.path, "kvldwhat", KVLDWHAT_BIN);
        port = free_port();
        pid = spawn({bin / "kvld", "-s", std::to_string(port)}, {{"KVLDIR", "/inst"}, {"KVLRSN", "1"}});
        wait_listen(port);
    }
    ~kvld_run()
    {
        kill(pid, SIGTERM);
        wait_exit(pid);
    }
};

kvld_run &server()
{
    static kvld_run r;
    return r;
}

const std::string &query()
{
    static const std::string q = std::string("\x09") + userbuf("kvldwhat", "kvldwhat", "kvldwhat") + '\0';
    return q;
}

constexpr size_t ANSWER = 4 + 4 + 6; // process id, length, "/inst" and its zero

void BM_KvldQuery(benchmark::State &state)
{
    int port = server().port;
    for (auto _ : state) {
        int s = connect_port(port);
        send_all(s, query());
        std::string a = recv_n(s, ANSWER);
        if (a.size() != ANSWER || a.substr(8, 5) != "/inst")
            state.SkipWithError("no answer");
        close(s);
    }
}
// The query service lingers a second after its answer: a bounded count
// keeps the sleeping services few.
BENCHMARK(BM_KvldQuery)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ForkExecTrueAndConnect(benchmark::State &state)
{
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lsn, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(lsn, reinterpret_cast<sockaddr *>(&a), &l);
    listen(lsn, 16);
    int port = ntohs(a.sin_port);
    for (auto _ : state) {
        int s = connect_port(port);
        int c = accept(lsn, nullptr, nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "true", static_cast<char *>(nullptr));
            _exit(127);
        }
        waitpid(pid, nullptr, 0);
        close(c);
        close(s);
    }
    close(lsn);
}
BENCHMARK(BM_ForkExecTrueAndConnect)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 200 clients connect at once, then each sends its query; all must answer.
void BM_Kvld200AtOnce(benchmark::State &state)
{
    int port = server().port;
    for (auto _ : state) {
        std::vector<int> socks;
        for (int i = 0; i < 200; i++) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            socks.push_back(s);
        }
        int served = 0;
        for (int s : socks) {
            int fl = fcntl(s, F_GETFL);
            fcntl(s, F_SETFL, fl & ~O_NONBLOCK);
            pollfd p{s, POLLOUT, 0};
            poll(&p, 1, 30000);
            timeval tv{30, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            send_all(s, query());
        }
        for (int s : socks) {
            if (recv_n(s, ANSWER).size() == ANSWER)
                served++;
            close(s);
        }
        state.counters["served"] = served;
        if (served != 200)
            state.SkipWithError(("connections lost: served " + std::to_string(served)).c_str());
    }
}
BENCHMARK(BM_Kvld200AtOnce)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
