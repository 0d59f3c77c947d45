// mskbuild: the screen-mask compiler.
#include "devtools/mskbuild/mskbuild.h"

int main(int argc, char **argv) { return msk_main(argc, argv); }
