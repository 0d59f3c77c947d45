// The environment query, client and server.
//
// The exchange, integers big-endian:
//   client -> server  9                  opening byte: service 9, no login
//   client -> server  27, 3 x (8 "kvldwhat")   the user buffer (not checked)
//   client -> server  n, name[n]         the variable (n 0: KVLDIR)
//   server -> client  pid[4] | error record    written by the launcher's child
//   server -> client  len[4], value, 0   len = value length + 1; 0 when unset
#include "what.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

#include "comm/xport.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/fdio.h"
#include "runtime/sig.h"

namespace {

constexpr const char *PROG = "kvldwhat";
constexpr const char *DEFAULT_VAR = "KVLDIR";
constexpr int NAME_MAX_LEN = 254;

[[noreturn]] void fail(int code)
{
    fprintf(stderr, "\n%s : Err %d\n", PROG, code);
    exit(1);
}

// The number of the pending error: the system's errno when one was given,
// else the error's own number.
int pending_code()
{
    const err_state &es = err_get();
    return es.sys_errno ? es.sys_errno : errlast();
}

// Exactly n bytes, or the end: an end of input is a hang-up (status 2).
void read_exact(int fd, void *buf, size_t n)
{
    int r = fd_readn(fd, buf, n);
    if (r == 0)
        sig_hdl(SIGHUP);
    if (r < 0)
        fail(errno);
}

void write_exact(int fd, const void *bytes, size_t n)
{
    if (fd_writen(fd, bytes, n) < 0)
        fail(errno);
}

// Opening byte, user buffer and the variable's name in one write.
void what_send(int fd, const char *name)
{
    uint8_t out[1 + 28 + 1 + NAME_MAX_LEN];
    int p = 0;
    out[p++] = 9;
    out[p++] = 27;
    for (int i = 0; i < 3; i++) {
        out[p++] = 8;
        memcpy(out + p, PROG, 8);
        p += 8;
    }
    size_t n = strlen(name);
    out[p++] = static_cast<uint8_t>(n);
    memcpy(out + p, name, n);
    write_exact(fd, out, static_cast<size_t>(p) + n);
}

// The answer: the process id or an error record, then the value.
void what_print(int fd, const char *name)
{
    uint8_t head[4];
    read_exact(fd, head, 4);
    if (memcmp(head, "\xFF\xFF\xFF\xFF", 4) == 0) {
        uint8_t len;
        read_exact(fd, &len, 1);
        uint8_t rest[256] = {};
        read_exact(fd, rest, len);
        fail(len >= 4 ? static_cast<int32_t>(be_get32(rest)) : E_BADARG);
    }
    read_exact(fd, head, 4);
    uint32_t n = be_get32(head);
    if (n > static_cast<uint32_t>(WHAT_MAXANSWER)) {
        fprintf(stderr, "\n%s : Err %d\n%s : answer of %u bytes, more than %d\n", PROG, E_VALUE, PROG, n,
                WHAT_MAXANSWER);
        exit(1);
    }
    char small[256];
    char *value = n <= sizeof small ? small : static_cast<char *>(malloc(n));
    if (!value)
        fail(ENOMEM);
    if (n)
        read_exact(fd, value, n);
    printf("%s : ", name[0] ? name : DEFAULT_VAR);
    if (n > 1)
        fwrite(value, 1, n - 1, stdout);
    printf("\n");
    fflush(stdout);
    if (value != small)
        free(value);
}

int what_client(const char *name, const char *service)
{
    if (strlen(name) > NAME_MAX_LEN)
        fail(E_BADARG);
    setsrv(service);
    struct utsname un;
    if (uname(&un) < 0)
        fail(errno);
    int rfd, wfd;
    if (tcpcon(un.nodename, 0, &rfd, &wfd) < 0)
        fail(pending_code());
    what_send(wfd, name);
    what_print(rfd, name);
    close(rfd);
    return 0;
}

int desc_arg(const char *text)
{
    char *end;
    long v = strtol(text, &end, 10);
    return end != text && !*end && v >= 0 && v <= 65535 ? static_cast<int>(v) : -1;
}

int what_server(char **argv)
{
    int in = desc_arg(argv[1]), out = desc_arg(argv[2]), other = desc_arg(argv[3]);
    if (in < 0 || out < 0)
        fail(E_BADARG);
    if (other >= 0 && other != in && other != out)
        close(other);
    uint8_t len;
    read_exact(in, &len, 1);
    char name[256];
    read_exact(in, name, len);
    name[len] = 0;
    const char *value = getenv(len ? name : DEFAULT_VAR);
    uint8_t head[4];
    if (!value) {
        be_put32(head, 0);
        write_exact(out, head, 4);
    } else {
        size_t n = strlen(value) + 1;
        be_put32(head, static_cast<uint32_t>(n));
        write_exact(out, head, 4);
        write_exact(out, value, n);
    }
    // The client reads the answer before the connection closes.
    sleep(1);
    close(in);
    if (out != in)
        close(out);
    return 0;
}

} // namespace

int what_main(int argc, char **argv)
{
    switch (argc - 1) {
    case 1: return what_client("", argv[1]);
    case 2: return what_client(argv[1], argv[2]);
    case 4:
    case 5: return what_server(argv);
    default:
        printf("\nUsage : kvldwhat [VAR] Service");
        fflush(stdout);
        return 1;
    }
}
