// The process control tool.
//
//   prockill [-1|-9] pid           hang-up (default) or kill signal
//   prockill -e pid                "STILL ALIVE" when the process exists
//   prockill -a [-s] [-1|-9]       every process of the service programs;
//                                  without -s the user is asked first
//   -l language                    the message file's language
//
// Run as root, -a signals the service programs of every user, the print
// command lp included.
#include "tools/prockill/prockill.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/usr.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "tools/common/adm.h"

const char *const prockill_names[11] = {"z9",     "qsvcis",   "qsvora", "qsvsys", "lp",    "qsvfsq",
                                        "korval", "qsvoss", "kvldwhat", "qsvudb", "qsvwss"};

namespace {

int usage(const char *prog)
{
    std::printf("Usage :\r\n");
    std::printf("%s ", prog);
    std::printf("[-as](NT) [-l language] [[-e][-1][-9] pid]\r\n");
    std::fflush(stdout);
    return 0;
}

// A pid: digits only, above 0.
int pid_of(const char *text)
{
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v <= 0 || v > 0x7fffffff)
        return 0;
    return static_cast<int>(v);
}

int signal_service(int pid, const char *command, void *arg)
{
    for (const char *n : prockill_names)
        if (std::strcmp(command, n) == 0) {
            if (killpid(pid, *static_cast<int *>(arg)) < 0)
                clrerr(); // one process that cannot be signalled stops nothing
            break;
        }
    return 0;
}

// Asks before signalling everything: true when the answer is the message
// file's "yes" letter.
bool confirmed()
{
    const char *ask = getmes_buf(0, 6, 14);
    std::printf("%s :", ask ? ask : "");
    std::fflush(stdout);
    char c = 0;
    if (read(0, &c, 1) != 1)
        return false;
    const char *yes = getmes_buf(0, 30, 1);
    char y = yes ? yes[0] : 0;
    return y && (c == y || std::toupper(static_cast<unsigned char>(c)) == y);
}

} // namespace

int prockill_main(int argc, char **argv)
{
    const char *prog = argc > 0 ? argv[0] : "prockill";
    // 1. Options and their combination.
    bool all = false, test = false, silent = false;
    const char *lang = nullptr;
    int sig = 0, na = 0, ne = 0, ns = 0, nl = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "asel:19?")) != -1) {
        switch (c) {
        case 'a': all = true, na++; break;
        case 'e': test = true, ne++; break;
        case 's': silent = true, ns++; break;
        case 'l': lang = optarg, nl++; break;
        case '1': sig = SIGHUP; break;
        case '9': sig = SIGKILL; break;
        default: return usage(prog);
        }
    }
    int npos = argc - optind;
    if ((all && test) || na > 1 || ne > 1 || ns > 1 || nl > 1)
        return usage(prog);
    int pid = 0;
    if (all ? npos != 0 : npos != 1 || (pid = pid_of(argv[optind])) == 0)
        return usage(prog);
    // 2. Services.
    Ini_malloc(128, 2);
    int r = adm_start(lang, 2);
    if (r < 0)
        adm_fail(r, lang);
    // 3. The test.
    if (test) {
        if (pidalive(pid))
            std::printf("STILL ALIVE\n");
        std::fflush(stdout);
        return 0;
    }
    // 4. Every service program.
    if (all) {
        if (!silent && !confirmed())
            return 0;
        if ((r = pswalk(signal_service, &sig)) < 0)
            adm_fail(r, lang);
        return 0;
    }
    // 5. One process.
    if ((r = killpid(pid, sig)) < 0)
        adm_fail(r, lang);
    return 0;
}
