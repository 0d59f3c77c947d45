// Value arithmetic with promotions: integer, integer overflowing into
// decimal, decimal with integer and double, and comparison.
#include <benchmark/benchmark.h>

#include "runtime/dec.h"
#include "runtime/val.h"
#include "runtime/valop.h"
#include "runtime/varstr.h"

namespace {

// The record is zeroed first, so the members not set here have a known value when it is copied.
val_rec int_val(int32_t x)
{
    val_rec v{};
    v.kind = K_INT;
    v.integer = x;
    return v;
}

val_rec dbl_val(double x)
{
    val_rec v{};
    v.kind = K_DBL;
    v.real = x;
    return v;
}

// Calls dcbinit before converting the text. The benchmarks build their operands as arguments of
// run, so this conversion stays outside the timed loop.
val_rec dec_val(const char *text)
{
    val_rec v{};
    dcbinit();
    strdcb(&v.decimal, text);
    v.kind = K_DEC;
    return v;
}

using op_fn = int (*)(val_rec *, val_rec *);

// One operation per iteration on fresh copies of the operands (the second
// operand may be converted in place).
void run(benchmark::State &state, op_fn op, const val_rec &a0, const val_rec &b0)
{
    // The copies are made inside the loop, so their cost is part of the figure; run_int exists to
    // avoid it.
    for (auto _ : state) {
        val_rec a = a0, b = b0;
        int rc = op(&a, &b);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(a);
    }
}

// Integer operations whose result stays an integer: only the integer of
// the first operand is set again, so the loop measures the operation and
// not the copying of two whole records.
void run_int(benchmark::State &state, op_fn op, int32_t x, int32_t y)
{
    val_rec a = int_val(x), b = int_val(y);
    for (auto _ : state) {
        // Without this the results would pile up: starting at 123456 and adding 654321 each time,
        // the 3282nd addition would pass 2147483647 and no longer be an integer one.
        a.integer = x;
        // Makes the compiler treat the integer as read and possibly changed, so it cannot work
        // from the known constant.
        benchmark::DoNotOptimize(a.integer);
        int rc = op(&a, &b);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(a.integer);
    }
}

void BM_IntAddOnly(benchmark::State &s) { run_int(s, valadd, 123456, 654321); }
// The product, 7006652, fits in 32 bits, as run_int requires.
void BM_IntMulOnly(benchmark::State &s) { run_int(s, valmul, 1234, 5678); }
void BM_IntAdd(benchmark::State &s) { run(s, valadd, int_val(123456), int_val(654321)); }
// The exact result is 2147483648, one more than a 32-bit integer holds.
void BM_IntSubToDecimal(benchmark::State &s) { run(s, valsub, int_val(2147483647), int_val(-1)); }
void BM_IntMul(benchmark::State &s) { run(s, valmul, int_val(1234), int_val(5678)); }
// The product is 4294967296, or 2 to the power 32, well outside the integer range.
void BM_IntMulToDecimal(benchmark::State &s) { run(s, valmul, int_val(65536), int_val(65536)); }
// Divides without remainder, giving 8000; the next case, 7 by 2, gives 3.5 and needs a fraction.
void BM_IntDivExact(benchmark::State &s) { run(s, valdiv, int_val(1000000), int_val(125)); }
void BM_IntDivToDecimal(benchmark::State &s) { run(s, valdiv, int_val(7), int_val(2)); }
void BM_DecAddInt(benchmark::State &s) { run(s, valadd, dec_val("12345.678"), int_val(42)); }
void BM_DecAddDec(benchmark::State &s) { run(s, valadd, dec_val("12345.678"), dec_val("0.000321")); }
void BM_DecMulDec(benchmark::State &s) { run(s, valmul, dec_val("12345.678"), dec_val("98.7654321")); }
// One third has no finite decimal form, so the quotient cannot end early.
void BM_DecDivDec(benchmark::State &s) { run(s, valdiv, dec_val("1"), dec_val("3")); }
// 0.25 is exact in binary, so the double operand brings no rounding error of its own.
void BM_DecAddDouble(benchmark::State &s) { run(s, valadd, dec_val("12345.678"), dbl_val(0.25)); }
void BM_IntAddDouble(benchmark::State &s) { run(s, valadd, int_val(7), dbl_val(0.25)); }
void BM_DoubleMul(benchmark::State &s) { run(s, valmul, dbl_val(1.5), dbl_val(2.25)); }

void BM_CmpIntDouble(benchmark::State &state)
{
    // The values differ only by 0.0000000001, so cutting the double down to an integer would
    // wrongly make them equal.
    val_rec a0 = int_val(10), b0 = dbl_val(10.0000000001);
    for (auto _ : state) {
        val_rec a = a0, b = b0;
        int r = 0;
        benchmark::DoNotOptimize(valcmp(&a, &b, &r));
        benchmark::DoNotOptimize(r);
    }
}

// Both operands are already decimals and are compared without fresh copies, so no copying is
// timed. They differ only in their last digit.
void BM_CmpDecimals(benchmark::State &state)
{
    val_rec a0 = dec_val("12345.678"), b0 = dec_val("12345.679");
    for (auto _ : state) {
        int r = 0;
        benchmark::DoNotOptimize(valcmp(&a0, &b0, &r));
        benchmark::DoNotOptimize(r);
    }
}

} // namespace

// No unit is set on these, so the times are reported in nanoseconds, the library's default.
BENCHMARK(BM_IntAdd);
BENCHMARK(BM_IntAddOnly);
BENCHMARK(BM_IntMulOnly);
BENCHMARK(BM_IntSubToDecimal);
BENCHMARK(BM_IntMul);
BENCHMARK(BM_IntMulToDecimal);
BENCHMARK(BM_IntDivExact);
BENCHMARK(BM_IntDivToDecimal);
BENCHMARK(BM_DecAddInt);
BENCHMARK(BM_DecAddDec);
BENCHMARK(BM_DecMulDec);
BENCHMARK(BM_DecDivDec);
BENCHMARK(BM_DecAddDouble);
BENCHMARK(BM_IntAddDouble);
BENCHMARK(BM_DoubleMul);
BENCHMARK(BM_CmpIntDouble);
BENCHMARK(BM_CmpDecimals);
