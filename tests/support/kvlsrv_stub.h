// Shared pieces of the test stand-ins for the service launcher in direct
// mode.  A stand-in is started as "kvlsrv A0 A1 B0 B1" with the two pipes of
// its caller: it reads the opening byte on A0 and answers on B1 with its own
// process id (four bytes, high byte first), then serves or executes the
// requested program on those pipes.  Exit codes: 64 bad arguments, 65 no
// opening byte or the wrong service, 66 the answer or the descriptor moves
// failed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

struct kvlsrv_pipes {
    int in = -1;      // the caller's requests (A0)
    int out = -1;     // the answers to the caller (B1)
    uint8_t open = 0; // the opening byte; its service is open % 100
};

// Takes the descriptors from the command line, closes the caller's ends and
// reads the opening byte.  Returns 0 or the exit code.
inline int kvlsrv_accept(int argc, char **argv, kvlsrv_pipes *p)
{
    if (argc != 5)
        return 64;
    p->in = atoi(argv[1]);
    p->out = atoi(argv[4]);
    close(atoi(argv[2]));
    close(atoi(argv[3]));
    if (read(p->in, &p->open, 1) != 1)
        return 65;
    return 0;
}

// Answers the opening byte with this process's id.  Returns 0 or the exit code.
inline int kvlsrv_answer(const kvlsrv_pipes &p)
{
    uint32_t pid = uint32_t(getpid());
    uint8_t b[4] = {uint8_t(pid >> 24), uint8_t(pid >> 16), uint8_t(pid >> 8), uint8_t(pid)};
    return write(p.out, b, 4) == 4 ? 0 : 66;
}

// Moves the pipes onto standard input and output, as the launcher does for
// the program it executes.  Returns 0 or the exit code.
inline int kvlsrv_onto_stdio(const kvlsrv_pipes &p)
{
    if (p.in != 0) {
        if (dup2(p.in, 0) < 0)
            return 66;
        close(p.in);
    }
    if (p.out != 1) {
        if (dup2(p.out, 1) < 0)
            return 66;
        close(p.out);
    }
    return 0;
}
