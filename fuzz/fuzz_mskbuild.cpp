// Compiles arbitrary screen sources with the screen grammar and the link
// pass: no crash, no leak, and every failure reported with an error
// number, a message and, for a fault of the text, a position.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "devtools/common/kvltool.h"
#include "devtools/mskbuild/mskbuild.h"
#include "devtools/trtbuild/tests/trtstart.h"
#include "runtime/err.h"
#include "runtime/path.h"

namespace {

std::string source_path;

void start()
{
    trtstart::start();
    tool_setgrammar(msk_grammar);
    char tmpl[] = "/tmp/kvlfuzzXXXXXX";
    const char *d = mkdtemp(tmpl);
    source_path = std::string(d ? d : "/tmp") + "/F.srm";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start();
        started = true;
    }
    FILE *f = std::fopen(source_path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    clrerr();
    tool_setpos(0, 0);
    path_desc pd;
    path_parse(&pd, source_path.c_str());
    int r = tool_compile(&pd, 'V');
    prg_obj *p = &tool_st().prg;
    if (r >= 0) {
        r = msk_link(p);
        prg_free(p);
    }
    if (r < 0) {
        char name[256];
        if (errlast() == 0 || (!errname(name)[0] && errfirst() == 0))
            std::abort(); // a failure without a report
        if (-r == E_SYNTAX && tool_st().line == 0 && errfirst() != E_NOMEM)
            std::abort(); // a fault of the text without its position
    }
    return 0;
}
