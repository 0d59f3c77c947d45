// Test helper: runs a program as its own process with a given standard
// input and environment, and keeps what it wrote on its standard output and
// standard error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct proc_result {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string out, err;
};

inline std::string proc_slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// argv[0] is the program's path.  env: "NAME=value" entries set, "NAME"
// entries removed, in the child only.  scratch: a directory for the
// standard streams' files.
inline proc_result proc_run(const std::vector<std::string> &argv, const std::string &input,
                            const std::string &scratch, const std::vector<std::string> &env = {})
{
    std::string in = scratch + "/proc.in", out = scratch + "/proc.out", err = scratch + "/proc.err";
    {
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
            e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        for (const auto &v : env) {
            size_t eq = v.find('=');
            if (eq == std::string::npos)
                unsetenv(v.c_str());
            else
                setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    proc_result r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = proc_slurp(out);
    r.err = proc_slurp(err);
    return r;
}
