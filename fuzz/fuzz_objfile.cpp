// Fuzzes the compiled-object file reader: the input is a whole object file.
// A loaded object holds no opcode or node code beyond the tables.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/path.h"

namespace {

std::string file;

void cleanup()
{
    std::string dir = file.substr(0, file.rfind('/'));
    std::system(("rm -rf '" + dir + "'").c_str());
}

void init()
{
    Ini_malloc(65536, 2);
    kvf_setspare("/dev/null");
    kvf_reserve(16);
    char tmpl[] = "/tmp/kvlfuzzobjXXXXXX";
    file = std::string(mkdtemp(tmpl)) + "/obj";
    std::atexit(cleanup);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    FILE *f = std::fopen(file.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    path_desc pd;
    path_parse(&pd, file.c_str());
    for (int minfmt : {7, 11}) {
        prg_obj o;
        std::memset(static_cast<void *>(&o), 0, sizeof o);
        o.pool = kvg_newpool(nullptr, nullptr);
        prg_init(&o);
        clrerr();
        if (obj_load(&o, &pd, minfmt, 't') == 0) {
            // Nothing the interpreter or the evaluator indexes its tables
            // with lies beyond them.
            for (int i = 1; i <= o.t_ins.count; i++)
                if (prg_ins(&o, i)->w[0] >= KVL_NOPCODE)
                    __builtin_trap();
            for (int i = 1; i <= o.t_exp.count; i++)
                if (prg_exp(&o, i)->w[0] >= EVAL_NCODE)
                    __builtin_trap();
            // What was loaded can be written again.
            for (int i = 1; i <= o.t_exp.count; i++)
                prg_explen(&o, i, 1);
        }
        if (o.pool && kvg_curhdl(o.pool) == o.pool)
            prg_free(&o);
    }
    int h = kvf_open(kvg_defpool(), &pd, "r");
    if (h > 0) {
        obj_hdr hdr;
        clrerr();
        rd_fheader(h, &hdr);
        kvf_close(h);
    }
    return 0;
}
