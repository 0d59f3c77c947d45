// qsvldap: the directory server (service 13), serving the directory request
// protocol on its standard input and output.
#include "comm/srv.h"
#include "servers/qsvldap/ldp.h"

namespace {

int client_channel = 0;

int handler(int handle, const uint8_t *data, int length)
{
    return ldp_dispatch(client_channel, handle, data, length);
}

void fatal_hook(int) { ldp_closeall(); }

} // namespace

int main(int argc, char **argv)
{
    srv_start(argc, argv, 1024, nullptr, fatal_hook, handler, &client_channel, nullptr);
}
