// What a compile needs in a process of its own (tests, benchmark, fuzzer):
// memory, the installation template's message files, keywords, decimal
// constants, spare descriptors and the process grammar.  Runs once.
#pragma once
#include <cstdlib>

#include "devtools/common/kvltool.h"
#include "devtools/trtbuild/trt.h"
#include "lang/kw.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"

namespace trtstart {

inline void start()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
    Ini_malloc(0x100000, 2);
    vol_init(nullptr);
    kvf_setspare("/dev/null");
    kvf_reserve(5);
    ini_mess("FRA");
    kwtabini();
    dcbinit();
    clrerr();
    tool_setgrammar(trt_grammar);
}

} // namespace trtstart
