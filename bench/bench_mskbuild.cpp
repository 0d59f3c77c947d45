// Screen-mask compiler against the process compiler in the same run: a
// generated screen of 1,000 fields, each with a block of ten statements
// (16,000 lines), compiled with the screen grammar and the link pass, and
// a process of the same number of lines made of the same statements,
// compiled with the process grammar and the finishing pass.  Rates are
// source lines per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "devtools/common/kvltool.h"
#include "devtools/mskbuild/mskbuild.h"
#include "devtools/trtbuild/finish.h"
#include "devtools/trtbuild/tests/trtstart.h"
#include "devtools/trtbuild/trt.h"
#include "runtime/err.h"
#include "runtime/path.h"

namespace {

constexpr int FIELDS = 1000;
constexpr int LINES = FIELDS * 16;

struct sources {
    std::string dir, srm, src;
};

const char *STMTS = "X = 1\nIf X > 2 Then\n  Y = X + 1\nElse\n  Y = 0\nEndif\nFor I = 1 To 3\n"
                    "  Z = Z + I\nNext\nSetmode\n";

const sources &make_sources()
{
    static sources s;
    if (!s.dir.empty())
        return s;
    char tmpl[] = "/tmp/kvlbenchXXXXXX";
    s.dir = mkdtemp(tmpl);
    s.srm = s.dir + "/BIG.srm";
    s.src = s.dir + "/BIG.src";
    std::ofstream m(s.srm), p(s.src);
    m << "#<KvlVL>@(#)1.0.0.0 Bench\n#BNCH\n1,1\t24,80\n";
    p << "#<KvlTL>@(#)1.0.0.0 Bench\n";
    for (int n = 0; n < FIELDS; n++) {
        m << "{\nF" << n << "\t306\t10\t1\n" << n % 20 << "," << n % 60 << "\t\"X(10)\"\t" << n
          << "\n0\t0\n" << STMTS << "}\n";
        p << "A" << n << " = 1\nB = 2\nC = 3\nD = 4\nE = 5\n" << STMTS << "W = 0\n";
    }
    return s;
}

template <int Kind> void compile(benchmark::State &state, const std::string &file)
{
    trtstart::start();
    tool_setgrammar(Kind == 'V' ? msk_grammar : trt_grammar);
    path_desc pd;
    path_parse(&pd, file.c_str());
    for (auto _ : state) {
        clrerr();
        int r = tool_compile(&pd, Kind);
        if (r >= 0)
            r = Kind == 'V' ? msk_link(&tool_st().prg) : ins_finish(&tool_st().prg, 1);
        if (r < 0) {
            char name[256];
            state.SkipWithError(errname(name));
            break;
        }
        prg_free(&tool_st().prg);
    }
    state.SetItemsProcessed(state.iterations() * LINES);
}

void BM_mskcompile(benchmark::State &state) { compile<'V'>(state, make_sources().srm); }
BENCHMARK(BM_mskcompile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_trtcompile_same_size(benchmark::State &state) { compile<'T'>(state, make_sources().src); }
BENCHMARK(BM_trtcompile_same_size)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
