// pskvl: lists the engine sessions of the installation.
#include "tools/pskvl/pskvl.h"

int main(int argc, char **argv) { return pskvl_main(argc, argv); }
