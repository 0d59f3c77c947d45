// lskvl: lists the files of a directory of application folders.
#include "tools/lskvl/lskvl.h"

int main(int argc, char **argv) { return lskvl_main(argc, argv); }
