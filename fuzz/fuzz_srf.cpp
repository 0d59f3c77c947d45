// The dictionary source readers fed with any file: the first byte chooses
// the field-definition file, the view text or the configuration file; the
// readers end with a result, and an accepted field-definition file holds
// only names, counts and parts within their limits.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/data/srf.h"
#include "fuzzfol.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

std::string &fildir()
{
    static std::string dir = [] {
        std::string d = fuzz_fildir();
        kvf_setspare("/dev/null");
        kvf_reserve(8);
        kwtabini();
        int cv, cs;
        clsinit(&cv, &cs);
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *ext[3] = {"srf", "viw", "cfg"};
    int which = data[0] % 3;
    std::string path = fildir() + "X." + ext[which];
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return 0;
    if (which == 0) {
        tab_desc d;
        if (fil_rdsrf(&d, "X", pool) == 0) {
            if (d.nidx > TAB_NINDEX || std::strlen(d.abbr) > 4)
                __builtin_trap();
            for (int i = 0; i < d.nfld; i++)
                if (std::strlen(d.fld[i].name) > TAB_NAMEMAX)
                    __builtin_trap();
            for (int i = 0; i < d.nidx; i++) {
                if (d.idx[i].nparts > TAB_NPART || std::strlen(d.idx[i].name) > TAB_NAMEMAX)
                    __builtin_trap();
                for (int j = 0; j < d.idx[i].nparts; j++) {
                    // A string part's length counts characters; any other
                    // part's is its kind's length parameter (a packed
                    // field's 16 * bytes + fraction digits).
                    const tab_part &p = d.idx[i].part[j];
                    bool str = p.kind == K_STR8 || p.kind == K_STR8Z || p.kind == K_WSTR;
                    int bytes = str ? p.len : typsize(p.kind, p.len);
                    if (bytes <= 0 || p.off + bytes > d.reclen)
                        __builtin_trap();
                }
            }
        }
    } else if (which == 1) {
        wvar_str *w = wvarstr_new(pool, 16);
        if (w)
            fil_rdviw("X", pool, w);
    } else {
        prg_obj o{};
        if (cobjinit(&o, 0) == 0) {
            int root = 0;
            if (fil_rdcfg("X", "FIL", pool, &o, &root) == 0 && root > 0) {
                cfgnod("SECURITY", 0, &o, root);
                cfgnod("FIL/X", 2, &o, root);
            }
            prg_free(&o);
        }
    }
    if (kvg_index(pool))
        kvg_free(pool);
    clrerr();
    return 0;
}
