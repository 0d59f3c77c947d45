// The blocks of a cross-process call as a peer sends them: descriptor,
// value, result and output blocks.  Input: a flag byte (bit 0: three
// descriptor words per argument, as from a peer below level 65), a BE16
// length of the descriptor block, its bytes, a BE16 length of the value
// block, its bytes; the rest is read as an output block and as a result
// record.  Every length and count must be checked against the bytes given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ui/callblk.h"
#include "lang/cst.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

bool take(const uint8_t *&p, size_t &left, std::vector<uint8_t> &out)
{
    if (left < 2)
        return false;
    size_t n = size_t(p[0] << 8 | p[1]);
    p += 2;
    left -= 2;
    if (n > left)
        n = left;
    out.assign(p, p + n);
    p += n;
    left -= n;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Ini_malloc(4096, 2);
        return true;
    }();
    (void)started;
    if (size < 1)
        return 0;
    int per = data[0] & 1 ? 3 : 4;
    const uint8_t *p = data + 1;
    size_t left = size - 1;
    // Exact-size copies, so reading one byte beyond a block is caught.
    std::vector<uint8_t> desc, vals;
    if (!take(p, left, desc) || !take(p, left, vals))
        return 0;
    std::vector<uint8_t> rest(p, p + left);
    std::vector<cb_arg> args;
    if (cb_desc(desc.data(), desc.size(), per, args, "fuzz") >= 0) {
        std::vector<std::vector<val_rec>> loaded;
        if (cb_values(vals.data(), vals.size(), args, loaded, "fuzz") >= 0) {
            size_t want = 0, got = 0;
            for (size_t i = 0; i < args.size(); i++) {
                want += size_t(args[i].sent);
                got += loaded[i].size();
            }
            if (want != got)
                __builtin_trap(); // the values must be those announced
            cb_freevals(loaded);
        }
    }
    std::vector<cb_out> outs;
    if (cb_outputs(rest.data(), rest.size(), outs, "fuzz") >= 0)
        cb_freeouts(outs);
    val_rec v{};
    if (cb_result(rest.data(), rest.size(), &v, "fuzz") >= 0) {
        cb_bytes back;
        cb_putval(back, &v, true);
        cst_freetmp(&v);
    }
    clrerr();
    return 0;
}
