// trtbuild: the process compiler.
#include "devtools/trtbuild/trt.h"

int main(int argc, char **argv) { return trt_main(argc, argv); }
