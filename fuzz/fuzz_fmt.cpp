// Fuzzes format texts and typed texts read back through them, both of
// which come from program data.  The input is a format text, a zero byte,
// then the rest: a typed text read back with the format into a number, a
// date and a text, and a value written through it.  Every call must end
// in a result or an error, with the mask and the texts within their
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/fmt.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kw.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/wstr.h"

namespace {

void init()
{
    Ini_malloc(65536, 2);
    if (kwtabini() < 0)
        std::abort();
    dcbinit();
    int v, s;
    if (clsinit(&v, &s) < 0)
        std::abort();
    if (fmt_ini() < 0)
        std::abort();
}

void check_text(const char16_t *t)
{
    if (wslen(t) > FMT_MAXTEXT)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    if (size > 2048)
        return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t z = in.find('\0');
    std::string fmt = in.substr(0, z);
    std::string rest = z == std::string::npos ? "" : in.substr(z + 1);

    fmt_mask m;
    const int kinds[] = {K_INT, K_DEC, K_DATE, K_STR, K_BLOCK};
    for (int k : kinds) {
        if (fmt_parse(&m, fmt.c_str(), k, nullptr) < 0)
            continue;
        if (m.npos > FMT_MAXPOS || m.mask[m.npos] != 0 || m.decpos > m.npos)
            std::abort();
    }

    char16_t typed[FMT_MAXTEXT + 1];
    utf8tows(typed, rest.c_str(), FMT_MAXTEXT + 1);
    fmt_disp disp = *fmt_defdisp();
    disp.reorder = 1;
    const int dkinds[] = {K_INT, K_DEC, K_DATE, K_STR, 0};
    for (int k : dkinds) {
        val_rec v{};
        v.kind = static_cast<val_kind>(k);
        fmt_unformat(&v, typed, fmt.c_str(), (k == K_DATE) ? &disp : nullptr);
        cst_freetmp(&v);
    }

    char16_t out[FMT_MAXTEXT + 1];
    val_rec v{};
    if (cst_settext16(&v, typed) < 0)
        std::abort();
    fmt_format(out, &v, fmt.c_str(), 0, nullptr);
    check_text(out);
    cst_freetmp(&v);
    val_rec d{};
    d.kind = K_DEC;
    if (strdcb(&d.decimal, rest.c_str()) >= 0) {
        fmt_format(out, &d, fmt.c_str(), 0, &disp);
        check_text(out);
    }
    val_rec i{};
    i.kind = K_INT;
    i.integer = static_cast<int32_t>(size * 7919) - 1000000;
    fmt_format(out, &i, fmt.c_str(), 0, nullptr);
    check_text(out);
    clrerr();
    return 0;
}
