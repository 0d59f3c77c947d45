// A service program for the launcher's and the listener's tests: records
// what it was started with in $KVL_PROBE_DIR/<pid> (arguments, ids, groups,
// file-creation mask, open descriptors, signal dispositions, identity
// variables), then writes "OK" on its output descriptor and ends.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Passing a null new action makes sigaction only report the current one, so the probe records the
// inherited state without changing it. Caught signals return to the default at exec, so what a
// parent can hand down is "dfl" or "ign".
std::string disposition(int sig)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler == SIG_DFL ? "dfl" : sa.sa_handler == SIG_IGN ? "ign" : "handler";
}

std::string open_fds()
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    // Listing the directory itself opens a descriptor. It is left out, otherwise it would show up
    // as one the launcher had leaked.
    int own = d ? dirfd(d) : -1;
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.' && atoi(e->d_name) != own)
            fds.push_back(atoi(e->d_name));
    if (d)
        closedir(d);
    // readdir gives no fixed order; sorting lets a test compare with a text such as "0,1,2,5".
    std::sort(fds.begin(), fds.end());
    std::string s;
    for (int fd : fds)
        s += (s.empty() ? "" : ",") + std::to_string(fd);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    std::string rec;
    for (int i = 0; i < argc; i++)
        rec += "arg=" + std::string(argv[i]) + "\n";
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    rec += "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) + "\n";
    rec += "gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) + "\n";
    gid_t groups[256];
    int n = getgroups(256, groups);
    // getgroups returns -1 on failure; max keeps the sort range valid, and the groups line then
    // stays empty.
    std::sort(groups, groups + std::max(n, 0));
    rec += "groups=";
    for (int i = 0; i < n; i++)
        rec += (i ? "," : "") + std::to_string(groups[i]);
    // The mask can only be read by setting it, so it is 0 from here on.
    mode_t m = umask(0);
    char mask[16];
    snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(m));
    rec += std::string("\numask=") + mask + "\n";
    rec += "fds=" + open_fds() + "\n";
    rec += "sigchld=" + disposition(SIGCHLD) + "\nsigint=" + disposition(SIGINT) + "\n";
    for (const char *v : {"HOME", "USER", "SHELL", "KRB_CC_NAME"}) {
        const char *val = getenv(v);
        rec += std::string(v) + "=" + (val ? val : "(unset)") + "\n";
    }
    const char *dir = getenv("KVL_PROBE_DIR");
    if (dir) {
        std::string path = std::string(dir) + "/" + std::to_string(getpid());
        // The record appears under its final name by rename, complete, because readers poll for
        // that name and read it at once.
        std::string tmp = path + ".tmp";
        if (FILE *f = fopen(tmp.c_str(), "w")) {
            fputs(rec.c_str(), f);
            fclose(f);
            rename(tmp.c_str(), path.c_str());
        }
    }
    // The output descriptor: the second number after the options, else 1.
    int out = 1, seen = 0;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-')
            continue;
        // For "korval -c 3 3 99 ..." the option is skipped and the second 3 is taken; "korval"
        // alone leaves 1.
        if (++seen == 2) {
            out = atoi(argv[i]);
            break;
        }
    }
    if (write(out, "OK", 2) != 2)
        return 1;
    return 0;
}
