// The dictionary-file reader fed with any bytes: it accepts only
// descriptors whose fields lie inside the record and whose index parts lie
// inside their fields, and never reads past the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/data/fde.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/val.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        Ini_malloc(65536, 2);
        return true;
    }();
    (void)once;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return 0;
    // A copy of exactly the input's size, so that any read past it is seen.
    auto *bytes = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    std::memcpy(bytes, data, size);
    tab_desc d;
    int ver = 0;
    if (fde_decode(&d, bytes, long(size), pool, &ver, "fuzz") == 0) {
        for (int i = 0; i < d.nfld; i++) {
            const fld_desc &f = d.fld[i];
            long end = f.offset + long(f.dim) * typsize(f.kind, f.elen);
            if (f.offset < 0 || end > d.reclen)
                __builtin_trap();
        }
        if (d.nidx > TAB_NINDEX)
            __builtin_trap();
        for (int i = 0; i < d.nidx; i++) {
            const tab_idx &x = d.idx[i];
            if (x.nparts > TAB_NPART)
                __builtin_trap();
            for (int j = 0; j < x.nparts; j++) {
                const tab_part &p = x.part[j];
                if (p.field < 1 || p.field > d.nfld)
                    __builtin_trap();
                const fld_desc &f = d.fld[p.field - 1];
                long fend = f.offset + long(f.dim) * typsize(f.kind, f.elen);
                if (p.off < f.offset || p.off >= fend)
                    __builtin_trap();
            }
        }
    }
    std::free(bytes);
    kvg_free(pool);
    clrerr();
    return 0;
}
