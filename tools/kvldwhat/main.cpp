// kvldwhat: the environment query (tools/kvldwhat/what.h).
#include "what.h"

int main(int argc, char **argv) { return what_main(argc, argv); }
