// The recursion budget.
#include "runtime/recur.h"

#include "runtime/check.h"

namespace {

int depth = 0;      // levels taken; 0..RECUR_MAX

} // namespace

int recur_depth() { return depth; }

recur_guard::recur_guard() : ok_(depth < RECUR_MAX)
{
    if (ok_) ++depth;
}

recur_guard::~recur_guard()
{
    if (ok_) {
        KVL_ASSERT(depth > 0);
        --depth;
    }
}
