// Test stand-in for the service launcher in direct mode, installed as
// "kvlsrv" first on PATH: accepts the opening byte when its service is the
// expected one, answers with its own process id and executes the server in
// its place on the pipes.
//
// Built with KVL_STUB_PROGRAM, it executes that program and expects service
// KVL_STUB_SERVICE (-1: any).  Built without it, the program is the one
// named by KVL_TEST_SERVICE and the service KVL_TEST_SERVICENO, or
// KVL_STUB_SERVICE when that is unset.
#include <cstring>

#include "kvlsrv_stub.h"

#ifndef KVL_STUB_SERVICE
#define KVL_STUB_SERVICE -1
#endif

int main(int argc, char **argv)
{
    kvlsrv_pipes p;
    if (int rc = kvlsrv_accept(argc, argv, &p))
        return rc;
    int want = KVL_STUB_SERVICE;
#ifdef KVL_STUB_PROGRAM
    const char *prog = KVL_STUB_PROGRAM;
#else
    if (const char *no = getenv("KVL_TEST_SERVICENO"))
        want = atoi(no);
    const char *prog = getenv("KVL_TEST_SERVICE");
#endif
    if (want >= 0 && p.open % 100 != want)
        return 65;
    if (int rc = kvlsrv_answer(p))
        return rc;
    if (int rc = kvlsrv_onto_stdio(p))
        return rc;
    if (!prog)
        return 67;
    const char *base = strrchr(prog, '/');
    execl(prog, base ? base + 1 : prog, static_cast<char *>(nullptr));
    return 127;
}
