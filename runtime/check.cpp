// The failure branch of KVL_ASSERT.
#include "runtime/check.h"

#include <cstdio>
#include <cstdlib>

void kvl_assertfail(const char *cond, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, cond);
    std::abort();
}
