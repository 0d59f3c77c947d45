// The packed-record reader of the text tables (kind 1) fed with any data
// file: every record either unpacks inside the record buffer or is refused
// with error 19; reads end.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/drv.h"
#include "engine/data/txtab.h"
#include "fuzzfol.h"
#include "lang/fsr.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/path.h"
#include "runtime/val.h"

namespace {

std::string &datafile()
{
    static std::string path = [] {
        std::string d = fuzz_fildir();
        txt_register();
        fsr_settab(txt_area);
        return d + "T.dat";
    }();
    return path;
}

// Every packed form: integer, decimal, 8-bit text, terminated text, 16-bit
// text, a packed decimal and a long string.
constexpr struct {
    int16_t kind, dim;
    uint8_t elen;
} FIELDS[] = {
    {K_INT, 1, 0},  {K_DEC, 2, 7},    {K_STR8, 2, 8}, {K_STR8Z, 1, 5},
    {K_WSTR, 2, 4}, {K_BCD, 1, 0x31}, {K_STR, 1, 0},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(datafile().c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return 0;
    drv_open q{};
    q.pool = pool;
    q.flags = 8;
    std::snprintf(q.name, sizeof q.name, "T");
    constexpr int NF = sizeof FIELDS / sizeof FIELDS[0];
    fld_desc fld[NF] = {};
    int32_t off = 0;
    for (int i = 0; i < NF; i++) {
        fld[i].kind = FIELDS[i].kind;
        fld[i].dim = FIELDS[i].dim;
        fld[i].elen = FIELDS[i].elen;
        fld[i].offset = off;
        off += FIELDS[i].dim * typsize(FIELDS[i].kind, FIELDS[i].elen);
    }
    q.nfld = NF;
    q.fld = fld;
    q.reclen = off;
    const rq_slot *s = txt_slots(1);
    rq_call c{};
    c.rec = &q;
    int h = s[DRV_OPEN](&c);
    if (h > 0) {
        for (int i = 0; i < 64; i++) {
            drv_rdreq rq{};
            rq.mode = i == 0 ? 0 : 2;
            rq_call rc{};
            rc.handle = h;
            rc.rec = &rq;
            int r = s[DRV_READ](&rc);
            if (r < 0 && r != -19)
                __builtin_trap();
            if (r != 0)
                break;
        }
        rq_call cc{};
        cc.handle = h;
        s[DRV_CLOSE](&cc);
    } else if (kvg_index(pool)) {
        kvg_free(pool);
    }
    clrerr();
    return 0;
}
