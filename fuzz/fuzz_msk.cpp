// The mask loader fed with any compiled-mask file: it loads it or refuses
// it with an error, and a loaded mask's records stay inside its variables
// and its attribute bit sets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/instab.h"
#include "engine/ui/msk.h"
#include "fuzz/fuzzfol.h"
#include "lang/cls.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/kvf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string file = [] {
        std::string fil = fuzz_fildir();
        std::string ecr = fil.substr(0, fil.size() - 4) + "ECR";
        mkdir(ecr.c_str(), 0700);
        kvf_setspare("/dev/null");
        kvf_reserve(16);
        int v, s;
        if (clsinit(&v, &s) < 0 || eval_init(1, nullptr) < 0)
            std::abort();
        clskindreg(CK_M, msk_clslookup, msk_clsof);
        return ecr + "/F.msk";
    }();
    FILE *f = std::fopen(file.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    msk_slot q{};
    std::snprintf(q.name, sizeof q.name, "F");
    if (msk_load(&q, 1) == 0) {
        msk_slot *m = msk_get(q.slot);
        if (!m)
            __builtin_trap();
        for (int i = 0; i < m->nfld; i++) {
            const msk_fld &x = m->flds[i];
            if (x.kind != 21 && x.elem >= x.var->var->size)
                __builtin_trap();
        }
        for (int i = 0; i < m->nvar; i++) {
            const msk_var &v = m->vars[i];
            if (v.bitoff + v.var->size / 8 + 1 > uint32_t(m->bitsize))
                __builtin_trap();
        }
    }
    msk_release(0, 1, 0);
    clrerr();
    return 0;
}
