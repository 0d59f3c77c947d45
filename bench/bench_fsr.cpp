// Filtered scan on a server: in-memory records tested against a filter of
// three restrictions and an "or" remainder (A > 5 and C < 900 and D <> 3 and
// (E = 1 or F = 2)) through the server-side evaluator, side by side with a
// hand-written loop that tests the same condition on the same records.
// Items are records, so the ratio of the two rates is the evaluator's
// overhead per record; the record counts 10,000 to 1,000,000 show its
// growth (the complexity fit should come out linear).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fsr.h"
#include "lang/kvldefs.h"
#include "runtime/be.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

// Six integer fields: A, B, C, D, E, F.
constexpr int NFLD = 6, RECLEN = 4 * NFLD;
enum { A = 0, C = 8, D = 12, E = 16, F = 20 };

fsr_area area;
fsr_area *findtab(int h) { return h == 1 ? &area : nullptr; }

void start()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    Ini_malloc(1 << 20, 2);
    fsrsetup();
    woptini();
    fsr_settab(findtab);
}

std::vector<uint8_t> records(long n)
{
    std::vector<uint8_t> rows(size_t(n) * RECLEN);
    uint32_t x = 12345;
    for (size_t i = 0; i < rows.size(); i += 4) {
        x = x * 1103515245u + 12345u;
        be_put32(rows.data() + i, (x >> 16) % 1000);
    }
    return rows;
}

int32_t fld(const uint8_t *r, int off) { return int32_t(be_get32(r + off)); }

// The filter as the engine sends it, added to the area.
void addfilter()
{
    prg_obj tmp{};
    cobjinit(&tmp, area.pool);
    auto f = [&](int off) { return addexp(&tmp, N_FIELD, 1, off, 0, K_INT, 0); };
    auto i = [&](int v) { return addexp(&tmp, N_LDINT, stfint(&tmp, v), 0, 0, 0, 0); };
    auto op = [&](int code, int l, int r) { return addexp(&tmp, code, 0, l, r, 0, 0); };
    int r1 = op(EV_GT, f(A), i(5)), r2 = op(EV_LT, f(C), i(900)), r3 = op(EV_NE, f(D), i(3));
    int rest = op(EV_OR, op(EV_EQ, f(E), i(1)), op(EV_EQ, f(F), i(2)));
    int top = op(EV_AND, op(EV_AND, op(EV_AND, r1, r2), r3), rest);
    fsrfltadd(&area, fsrobjtake(area.pool, &tmp), top, 0);
}

void BM_ScanFilter(benchmark::State &st)
{
    start();
    long n = st.range(0);
    std::vector<uint8_t> rows = records(n);
    area = fsr_area{};
    area.pool = kvg_newpool(nullptr, nullptr);
    area.handle = 1;
    area.reclen = RECLEN;
    addfilter();
    long pass = 0;
    for (auto _ : st) {
        for (long k = 0; k < n; ++k) {
            area.rec = rows.data() + k * RECLEN;
            pass += fsrflttst(&area, 0);
        }
    }
    benchmark::DoNotOptimize(pass);
    st.SetItemsProcessed(st.iterations() * n);
    st.SetComplexityN(n);
    kvg_free(area.pool);
}
BENCHMARK(BM_ScanFilter)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_ScanLoop(benchmark::State &st)
{
    long n = st.range(0);
    std::vector<uint8_t> rows = records(n);
    long pass = 0;
    for (auto _ : st) {
        for (long k = 0; k < n; ++k) {
            const uint8_t *r = rows.data() + k * RECLEN;
            benchmark::DoNotOptimize(r);
            pass += fld(r, A) > 5 && fld(r, C) < 900 && fld(r, D) != 3 && (fld(r, E) == 1 || fld(r, F) == 2);
        }
    }
    benchmark::DoNotOptimize(pass);
    st.SetItemsProcessed(st.iterations() * n);
    st.SetComplexityN(n);
}
BENCHMARK(BM_ScanLoop)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace
