// Fuzzes the relational server's reading of received table descriptions:
// any node chains and string table go through creation, rights, index
// creation and added columns.  Statements are recorded and never run; a bad
// node, chain or string position must be refused with an error, never crash
// or read out of bounds.
//
// Input: 1 byte field count, then four BE16 node numbers (field chain,
// configuration chain, rights chain, index chain), 1 byte node count n and
// n nodes of six BE16 words (word 0 picked among the codes the description
// uses), then strings separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "servers/oracle/sqlgen.h"

namespace {

int handle = 0;

int refuse(void *, int, int, int, const char *) { return -E_NOTSUP; }

void init()
{
    Ini_malloc(65536, 2);
    ora_reset();
    cur_iniops();
    sql_inihook();
    cur_setrec(refuse, nullptr);
    ora_fld f[3] = {};
    const char *names[3] = {"A", "B", "C"};
    for (int k = 0; k < 3; k++) {
        std::strcpy(f[k].name, names[k]);
        f[k].kind = K_INT;
        f[k].off = uint32_t(4 * k);
        f[k].dim = 1;
    }
    handle = ora_tabopen("FOL.T", "T", f, 3, 12, 0);
    if (handle > 0 && (ora_cel_init(handle) < 0 || sqg_open(handle, nullptr, 0) < 0))
        handle = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool done = false;
    if (!done) {
        init();
        done = true;
    }
    if (size < 10 || handle <= 0)
        return 0;
    static const int codes[] = {0, N_CFGITEM, N_KEYNAME, N_FIELD, N_LDSTU, EV_ADD};
    int nfld = data[0];
    int chain[4];
    for (int k = 0; k < 4; k++)
        chain[k] = be_get16(data + 1 + 2 * k);
    size_t n = data[9], pos = 10;
    prg_obj o{};
    if (cobjinit(&o, 0) < 0)
        return 0;
    for (size_t k = 0; k < n && pos + 12 <= size; k++, pos += 12) {
        int w[6];
        for (int j = 0; j < 6; j++)
            w[j] = be_get16(data + pos + 2 * j);
        w[0] = codes[w[0] % (sizeof codes / sizeof codes[0])];
        addexp(&o, w[0], w[2], w[3], w[4], w[1], w[5]);
    }
    while (pos < size) {
        size_t end = pos;
        while (end < size && data[end])
            end++;
        std::string s(reinterpret_cast<const char *>(data + pos), end - pos);
        if (stfutf8(&o, s.c_str()) < 0)
            clrerr();
        pos = end + 1;
    }
    int16_t cfg[2] = {int16_t(chain[1]), 0};
    sqg_create("FOL.X", "", &o, chain[0], chain[1], chain[2], nfld, "", 0);
    clrerr();
    sqg_call("FOL.X", &o, chain[2], nfld);
    clrerr();
    sqg_crindex(handle, &o, chain[3], cfg, 2, 0);
    clrerr();
    drv_altertab(handle, &o, chain[0]);
    clrerr();
    prg_clear(&o);
    return 0;
}
