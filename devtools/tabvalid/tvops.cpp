// tabvalid's operations.
#include "devtools/tabvalid/tabvalid.h"
#include "runtime/err.h"

int tv_run(const tv_opts &o)
{
    return seterr(E_NOTSUP, "tabvalid");
}
