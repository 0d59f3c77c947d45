// Process compiler against a peer in the same run: a generated process of
// 35,000 lines (control structures, nested loops, many labels, table and
// file statements) compiled with the process grammar and the finishing
// pass, and `luac5.4 -p` over a Lua source of the same size and shape.
// Rates are source lines per second.  (A process this large exceeds what
// one archived object holds, so the compile itself is measured here; the
// archive side is measured by bench/trtbuild_bench.sh.)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "devtools/common/kvltool.h"
#include "devtools/trtbuild/finish.h"
#include "devtools/trtbuild/tests/trtstart.h"
#include "devtools/trtbuild/trt.h"
#include "lang/kw.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"

namespace {

constexpr int LINES = 35000;

struct sources {
    std::string dir, kvl, lua;
};

const sources &make_sources()
{
    static sources s;
    if (!s.dir.empty())
        return s;
    char tmpl[] = "/tmp/kvlbenchXXXXXX";
    s.dir = mkdtemp(tmpl);
    s.kvl = s.dir + "/BIG.src";
    s.lua = s.dir + "/big.lua";
    std::ofstream k(s.kvl), l(s.lua);
    for (int n = 0; n < LINES / 20; n++) {
        k << "L" << n << "\nIf a > " << n % 97 << " Then\n  x = 1\nElse\n  Goto L" << n
          << "\nEndif\nFor i = 1 To 3\n  While j < i\n    j += 1\n  Wend\nNext\nCase a\nWhen 1\n"
             "  y = 2\nWhen Default\n  Gosub L"
          << n << "\nEndcase\n# commentaire\nRead [F] = k\nWrseq a Using [U]\n";
        l << "::L" << n << "::\nif a > " << n % 97 << " then\n  x = 1\nelse\n  goto L" << n
          << "\nend\nfor i = 1, 3 do\n  while j < i do\n    j = j + 1\n  end\nend\nif a == 1 then\n"
             "  y = 2\nelse\n  y = f(x)\nend\n-- commentaire\nr = F[k]\nio.write(a)\nz = nil\n";
    }
    return s;
}

void start() { trtstart::start(); }

void BM_trtcompile(benchmark::State &state)
{
    start();
    const sources &s = make_sources();
    path_desc pd;
    path_parse(&pd, s.kvl.c_str());
    for (auto _ : state) {
        clrerr();
        int r = tool_compile(&pd, 'T');
        if (r >= 0)
            r = ins_finish(&tool_st().prg, 1);
        if (r < 0) {
            char name[256];
            state.SkipWithError(errname(name));
            break;
        }
        prg_free(&tool_st().prg);
    }
    state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(BM_trtcompile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_luac_p(benchmark::State &state)
{
    const sources &s = make_sources();
    std::string cmd = "luac5.4 -p " + s.lua;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("luac5.4 -p failed (package lua5.4)");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(BM_luac_p)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
