// A kvl_logsrv process for tests: started in direct mode over two pipes,
// logging into a temporary directory of its own, killed by its pid.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/data/dbproto.h"

namespace logsrv {

// A kvl_logsrv process in direct mode over two pipes, logging into a
// directory of its own.
struct LogSrv {
    pid_t pid = -1;
    int to = -1, from = -1;
    std::string dir, log;

    LogSrv()
    {
        char tmpl[] = "/tmp/kvl_logsrvXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        log = dir + "/requests.log";
        int a[2], b[2];
        EXPECT_EQ(pipe(a), 0);
        EXPECT_EQ(pipe(b), 0);
        pid = fork();
        if (pid == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            for (int fd : {a[0], a[1], b[0], b[1]})
                if (fd > 2)
                    close(fd);
            setenv("KVLLOGSRV", log.c_str(), 1);
            setenv("TMPDIR", dir.c_str(), 1);
            setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
            execl(LOGSRV_BIN, LOGSRV_BIN, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(a[0]);
        close(b[1]);
        to = a[1];
        from = b[0];
    }
    ~LogSrv()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(to);
        close(from);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // Sends one frame and returns the first reply byte (-1 none).
    int request(int handle, const dbp_req &q)
    {
        std::vector<uint8_t> f = {uint8_t(handle), uint8_t(q.len >> 8), uint8_t(q.len)};
        f.insert(f.end(), q.data, q.data + q.len);
        EXPECT_EQ(write(to, f.data(), f.size()), ssize_t(f.size()));
        struct pollfd p = {from, POLLIN, 0};
        uint8_t b = 0;
        if (poll(&p, 1, 10000) <= 0 || read(from, &b, 1) != 1)
            return -1;
        return b;
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> v;
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
};

} // namespace logsrv
