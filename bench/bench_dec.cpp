// Decimal arithmetic and text conversion.
#include <benchmark/benchmark.h>

#include "bench/anchor.h"

#include <vector>

#include "runtime/dec.h"

namespace {

// Eight operands of mixed sign, length and scale, none of them zero, so each can serve as the
// divisor in BM_DecDiv.
std::vector<dec_num> operands()
{
    const char *texts[] = {
        "1234.5678",          "-0.000123", "98765432109876543210.123456789012", "3", "-7.25", "1e40",
        "0.3333333333333333", "2147483647"};
    std::vector<dec_num> v;
    for (const char *t : texts) {
        dec_num d;
        strdcb(&d, t);
        v.push_back(d);
    }
    return v;
}

// Times op over pairs of operands. The left index is i mod 8 and the right one (3i + 1) mod 8, so
// i = 0 pairs 0 with 1, i = 1 pairs 1 with 4 and i = 5 pairs 5 with 0. The two differ by 2i + 1,
// which is odd, so no entry meets itself, and the pairs repeat after eight passes.
template <typename F> void run_binary(benchmark::State &state, F op)
{
    auto v = operands();
    size_t i = 0;
    dec_num r;
    for (auto _ : state) {
        const dec_num &a = v[i % v.size()], &b = v[(i * 3 + 1) % v.size()];
        benchmark::DoNotOptimize(op(&r, &a, &b));
        benchmark::DoNotOptimize(r);
        ++i;
    }
}

void BM_DecAdd(benchmark::State &state)
{
    run_binary(state, [](dec_num *r, const dec_num *a, const dec_num *b) { return dcbadd(r, a, b, 0); });
}

void BM_DecSub(benchmark::State &state)
{
    // Goes through dcbadd as BM_DecAdd does; only the last argument differs.
    run_binary(state, [](dec_num *r, const dec_num *a, const dec_num *b) { return dcbadd(r, a, b, 1); });
}

void BM_DecMul(benchmark::State &state) { run_binary(state, dcbmul); }

void BM_DecDiv(benchmark::State &state) { run_binary(state, dcbdiv); }

void BM_DecParse(benchmark::State &state)
{
    const char *texts[] = {"1234.5678", "-0.000123", "98765432109876543210.123456789012", "1e40"};
    size_t i = 0;
    dec_num d;
    for (auto _ : state) {
        benchmark::DoNotOptimize(strdcb(&d, texts[i++ % 4]));
        benchmark::DoNotOptimize(d);
    }
}

void BM_DecFormat(benchmark::State &state)
{
    auto v = operands();
    size_t i = 0;
    char buf[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(dcbstr(&v[i++ % v.size()], buf, 37));
        benchmark::DoNotOptimize(buf);
    }
}

// Times the pair of conversions, to the stored form and back, so the figure is the cost of both
// together.
void BM_DecStoredForm(benchmark::State &state)
{
    auto v = operands();
    size_t i = 0;
    dec_disk b;
    dec_num d;
    for (auto _ : state) {
        dcbdsk(&v[i++ % v.size()], b, DEC_DISK_LEN);
        benchmark::DoNotOptimize(dskdcb(b, DEC_DISK_LEN, &d));
        benchmark::DoNotOptimize(d);
    }
}

} // namespace

BENCHMARK(BM_DecAdd);
BENCHMARK(BM_DecSub);
BENCHMARK(BM_DecMul);
BENCHMARK(BM_DecDiv);
BENCHMARK(BM_DecParse);
BENCHMARK(BM_DecFormat);
BENCHMARK(BM_DecStoredForm);

// The digit-by-digit forms the wide ones replace, in the same run.
namespace {
// Runs through run_binary like BM_DecMul, so both forms see the same operand pairs in the same
// order.
void BM_DecMulDigits(benchmark::State &state) { run_binary(state, dcbmul_base100); }
void BM_DecDivDigits(benchmark::State &state) { run_binary(state, dcbdiv_base100); }
} // namespace
BENCHMARK(BM_DecMulDigits);
BENCHMARK(BM_DecDivDigits);

// Two fixed operands of 32 significant digits each.
namespace {
// Uses one fixed pair throughout, so no index arithmetic is timed. ClobberMemory makes the
// compiler assume memory has changed, which keeps it from carrying work over between passes.
template <typename F> void run32(benchmark::State &state, F op)
{
    dec_num a, b, r;
    strdcb(&a, "12345678901234567890.123456789012");
    strdcb(&b, "9876.5432109876543210987654321098");
    for (auto _ : state) {
        benchmark::DoNotOptimize(op(&r, &a, &b));
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
}
void BM_Dec32Add(benchmark::State &s)
{
    run32(s, [](dec_num *r, const dec_num *a, const dec_num *b) { return dcbadd(r, a, b, 0); });
}
void BM_Dec32Mul(benchmark::State &s) { run32(s, dcbmul); }
void BM_Dec32Div(benchmark::State &s) { run32(s, dcbdiv); }
void BM_Dec32MulDigits(benchmark::State &s) { run32(s, dcbmul_base100); }
void BM_Dec32DivDigits(benchmark::State &s) { run32(s, dcbdiv_base100); }
} // namespace
BENCHMARK(BM_Dec32Add);
BENCHMARK(BM_Dec32Mul);
BENCHMARK(BM_Dec32Div);
BENCHMARK(BM_Dec32MulDigits);
BENCHMARK(BM_Dec32DivDigits);

// libmpdec at 32 digits through Python's decimal module, the same operands;
// the cost of "x = a" (loading and storing the operand) is taken off.
namespace {
// The operand texts must stay equal to those in run32, or the two sets of figures no longer
// compare. python_ns puts this text between triple single quotes, so it must not contain such a
// triple itself.
const char *mpd_setup = "import decimal\n"
                        "decimal.getcontext().prec = 32\n"
                        "a = decimal.Decimal('12345678901234567890.123456789012')\n"
                        "b = decimal.Decimal('9876.5432109876543210987654321098')";
void BM_AnchorMpdec(benchmark::State &state, const char *stmt)
{
    anchor::run(state, [stmt] { return anchor::python_ns(mpd_setup, stmt, "x = a"); });
}
} // namespace
// Manual time is required because anchor::run reports through SetIterationTime. Each of the 3
// iterations runs the statement and its base 3 times 1,000,000 each, 18 million executions in all.
BENCHMARK_CAPTURE(BM_AnchorMpdec, Add, "x = a + b")->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_AnchorMpdec, Mul, "x = a * b")->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_AnchorMpdec, Div, "x = a / b")->UseManualTime()->Iterations(3);
