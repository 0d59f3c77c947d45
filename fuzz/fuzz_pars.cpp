// Fuzzes the run-time parser: the first byte picks the mode character put
// in front of the rest ("@", "*", "<", "%", "#", ">" or none: assignment
// lines), which is parsed both as a zero-terminated text and, embedded zero
// bytes included, as a counted one.  Every text must end in a result or
// in error 5 or 31, and the next parse must start clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/pars.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"

namespace {

void init()
{
    Ini_malloc(65536, 2);
    if (kwtabini() < 0)
        std::abort();
    int v, s;
    if (clsinit(&v, &s) < 0)
        std::abort();
}

void check(prg_obj *o, int r)
{
    if (r == -5 || r == -31)
        return;
    if (r < 0 || r > o->t_exp.count || pars_get().depth != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    if (size == 0 || size > 4096)
        return 0;
    static const char modes[] = "@*<%#>";
    std::string text;
    if (data[0] % 7 < 6)
        text += modes[data[0] % 7];
    text.append(reinterpret_cast<const char *>(data + 1), size - 1);

    prg_obj o;
    if (cobjinit(&o, 0) < 0)
        std::abort();
    check(&o, pars_string(&o, text.c_str()));
    prg_free(&o);

    if (cobjinit(&o, 0) < 0)
        std::abort();
    pars_settext(text.data(), static_cast<long>(text.size()), 1);
    int r = pars_run(&o);
    check(&o, r < 0 ? r : o.entry);
    prg_free(&o);
    clrerr();
    return 0;
}
