// The connection-file reader fed with any file content: the five values
// always end inside their buffers, whatever the bytes.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/err.h"
#include "runtime/path.h"
#include "servers/oracle/ora.h"

namespace {

// Each input overwrites one connection file in a temporary installation, which ora_rdcfg then
// reads into five fixed buffers whose string lengths are checked. The first cfgpath call builds
// that installation and sets KVLDIR, so it has to come before ora_rdcfg; later calls reuse the
// same path.
std::string &cfgpath()
{
    static std::string path = [] {
        char tmpl[] = "/tmp/kvlfuzz_XXXXXX";
        std::string root = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("KVLDIR", root.c_str(), 1);
        FILE *f = std::fopen((root + "/kvlvolumes").c_str(), "w");
        if (f) {
            std::fputs("0:.\n", f);
            std::fclose(f);
        }
        mkdir((root + "/FOL").c_str(), 0700);
        f = std::fopen((root + "/FOL/.users").c_str(), "w");
        if (f)
            std::fclose(f);
        vol_init(nullptr);
        return root + "/FOL/kvlora";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(cfgpath().c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    char sid[256], user[256], pw[9], dts[256], its[256];
    // The non-zero fill makes a missing terminator visible: strnlen then runs on to 256 instead of
    // stopping at a stray zero.
    std::memset(sid, 0x7F, sizeof sid);
    std::memset(user, 0x7F, sizeof user);
    std::memset(dts, 0x7F, sizeof dts);
    std::memset(its, 0x7F, sizeof its);
    // A value the reader leaves untouched counts as an empty string.
    sid[0] = user[0] = dts[0] = its[0] = pw[0] = 0;
    ora_rdcfg("@FOL", sid, user, pw, dts, its);
    // Each strnlen stops at its buffer's size, so 9 for pw means no terminator; sid must also
    // leave one byte spare.
    if (strnlen(sid, 256) > 254 || strnlen(user, 256) > 255 || strnlen(pw, 9) > 8 ||
        strnlen(dts, 256) > 255 || strnlen(its, 256) > 255)
        __builtin_trap();
    clrerr();
    return 0;
}
