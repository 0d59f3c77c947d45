// prockill: signals engine and server processes.
#include "tools/prockill/prockill.h"

int main(int argc, char **argv) { return prockill_main(argc, argv); }
