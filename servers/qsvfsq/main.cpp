// qsvfsq: the sequential-file server.  Files, command pipes, folders,
// process signals and archives of this host for a remote engine or tool.
#include "comm/rfssrv.h"
#include "comm/srv.h"

namespace {

int client_channel = 0;

int handler(int handle, const uint8_t *data, int length)
{
    return fsq_request(client_channel, handle, data, length);
}

void fatal(int) { fsq_release(); }

} // namespace

int main(int argc, char **argv)
{
    srv_start(argc, argv, 16384, nullptr, fatal, handler, &client_channel, nullptr);
}
