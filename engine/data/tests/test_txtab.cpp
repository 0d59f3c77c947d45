// Text tables served in-process: the engine's own drivers on the
// in-process channels.
#include "txcases.h"

void road() { ASSERT_EQ(fsrint(), 0) << err_get().name; }
