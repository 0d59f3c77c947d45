// Test stand-in for the service launcher in direct mode, installed as
// "kvlsrv" first on PATH: takes the four pipe descriptors, reads the
// opening byte (its service must be KVL_TEST_SERVICENO, 13 the directory
// server when unset), writes its own process id and runs the program named
// by KVL_TEST_SERVICE in its place on the pipes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 5)
        return 64;
    int a0 = atoi(argv[1]), a1 = atoi(argv[2]), b0 = atoi(argv[3]), b1 = atoi(argv[4]);
    close(a1);
    close(b0);
    uint8_t open = 0;
    const char *no = getenv("KVL_TEST_SERVICENO");
    if (read(a0, &open, 1) != 1 || open % 100 != (no ? atoi(no) : 13))
        return 65;
    uint32_t pid = uint32_t(getpid());
    uint8_t p[4] = {uint8_t(pid >> 24), uint8_t(pid >> 16), uint8_t(pid >> 8), uint8_t(pid)};
    if (write(b1, p, 4) != 4 || dup2(a0, 0) < 0 || dup2(b1, 1) < 0)
        return 66;
    close(a0);
    close(b1);
    const char *prog = getenv("KVL_TEST_SERVICE");
    if (!prog)
        return 67;
    const char *base = strrchr(prog, '/');
    execl(prog, base ? base + 1 : prog, static_cast<char *>(nullptr));
    return 127;
}
