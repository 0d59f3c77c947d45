// Exact-count transfers on a descriptor.
#include "runtime/fdio.h"

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

// Both functions move a pointer forward and shrink the count by what each call transferred, until
// nothing is left; a count of zero succeeds without any system call.
int fd_readn(int fd, void *buf, size_t n, bool sock)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = sock ? recv(fd, p, n, 0) : read(fd, p, n);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            return 0;
        // After a short read of 300 of 1000 bytes, the next call asks for 700.
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 1;
}

int fd_writen(int fd, const void *bytes, size_t n, bool sock)
{
    auto *p = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        ssize_t r = sock ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}
