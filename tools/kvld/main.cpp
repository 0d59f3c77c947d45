// kvld: the TCP listener (tools/kvld/lsn.h).
#include "lsn.h"

int main(int argc, char **argv) { return lsn_loop(argc, argv); }
