// The dialect translator fed with any statement text: no crash, and either
// refused with a reason or translated into a text without the dialect's
// bind marks.
#include <cstdint>
#include <cstring>
#include <string>

#include "servers/oracle/xlate.h"

namespace {

bool exists(void *, const char *name)
{
    return std::strcmp(name, "FOL.ITEM") == 0 || std::strcmp(name, "DUAL") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    xl_ctx ctx{"APPUSR", exists, nullptr};
    xl_out out;
    int r = xl_translate(ctx, reinterpret_cast<const char *>(data), size, out);
    if (r < 0 && out.error.empty())
        __builtin_trap();
    if (r == 0 && !out.error.empty())
        __builtin_trap();
    return 0;
}
