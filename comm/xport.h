// Pipe and TCP transports: exact reads that treat a vanished peer as a
// hang-up, complete writes, the start of the local launcher over four pipe
// descriptors, the launcher's side of them, the service setting, host-name
// resolution, outgoing connections and listening sockets.  Descriptors are
// blocking.
#pragma once
#include <cstdint>

#include "comm/chan.h"

// What a read does when its peer has gone (end of file before the count, or
// a read error): the default raises the hang-up handling (sig_hdl(SIGHUP)),
// which ends the process.  A hook that returns makes the read fail with
// error 25.  Returns the previous hook.
using com_hupfn = void (*)();
com_hupfn com_sethup(com_hupfn hook);

int com_pread(com_ctx fd, void *buf, int n);
int com_pwrite(com_ctx fd, const void *bytes, int n);
int tcprcv(com_ctx sock, void *buf, int n);
int tcpsnd(com_ctx sock, const void *bytes, int n);
int mem_read(com_ctx addr, void *buf, int n);
// One read of what the peer has sent, 1 to n bytes: the count, or the
// failure com_pread / tcprcv give for the same descriptor state.
int com_preadsome(com_ctx fd, void *buf, int n);
int tcprcvsome(com_ctx sock, void *buf, int n);
int mem_write(com_ctx addr, const void *bytes, int n);

int com_spawn(int *rfd, int *wfd);
// args: input descriptor, output descriptor, descriptor to close, client
// description "(client=%s,port=%d,srv=%d)"; host and service: 256 bytes.
int srvargs(char **args, int count, char *host, char *service);

int setsrv(const char *text);
const char *getsrv();
int getport();

struct hst_ent {
    char name[255]; // canonical name
    uint32_t addr;  // first IPv4 address, network order
};
int hstlook(const char *host, hst_ent *out);
int gethst(const char *host, char *canon, int csize, char *dotted, int dsize);
int stlhst();
const char *lochst(); // the local host name cell

int tcpopen(const char *host, int port);
int tcpcon(const char *host, int port, int *rfd, int *wfd);
int ecoutsock(int port, void *addr, int *size);
int Accept(int sock, void *addr, int *size);
int peername(const void *addr, char *buf, int size, int lookup);
int sockclose(int fd);
