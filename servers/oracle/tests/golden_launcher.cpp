// Test stand-in for the service launcher, installed as "kvlsrv" first on
// PATH for the golden runs that read tables through the relational server:
// takes the four pipe descriptors, reads the opening byte, answers with its
// own process id and executes qsvora in place in direct mode.  Any other
// program kind is refused (exit 67).
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 5)
        return 64;
    int a0 = atoi(argv[1]), a1 = atoi(argv[2]), b0 = atoi(argv[3]), b1 = atoi(argv[4]);
    close(a1);
    close(b0);
    uint8_t open = 0;
    if (read(a0, &open, 1) != 1)
        return 65;
    if (open % 100 != 3)
        return 67;
    uint32_t pid = uint32_t(getpid());
    uint8_t p[4] = {uint8_t(pid >> 24), uint8_t(pid >> 16), uint8_t(pid >> 8), uint8_t(pid)};
    if (write(b1, p, 4) != 4)
        return 66;
    if (a0 != 0) {
        dup2(a0, 0);
        close(a0);
    }
    if (b1 != 1) {
        dup2(b1, 1);
        close(b1);
    }
    char *args[] = {const_cast<char *>("qsvora"), nullptr};
    execv(QSVORA_BIN, args);
    return 127;
}
