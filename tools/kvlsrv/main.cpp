// kvlsrv: the service launcher (tools/kvlsrv/lnc.h).
#include "lnc.h"

int main(int argc, char **argv) { return kvlsrv_main(argc, argv); }
