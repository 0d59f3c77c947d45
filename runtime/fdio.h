// Exact-count transfers on a descriptor: the one loop that goes on after
// short transfers and interruptions (EINTR).  Sockets use recv/send (send
// with MSG_NOSIGNAL, so a closed peer is an error and not a signal).
#pragma once
#include <cstddef>

// Reads exactly n bytes into buf.  Returns 1 when all came, 0 when the peer
// or the file ended first, -1 on an error (errno set).
int fd_readn(int fd, void *buf, size_t n, bool sock = false);

// Writes all n bytes.  Returns 0, or -1 on an error (errno set).
int fd_writen(int fd, const void *bytes, size_t n, bool sock = false);
