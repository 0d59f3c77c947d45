// Writing numbers and dates through format texts and reading them back,
// beside the C library (snprintf, strtod, sscanf) and C++'s own
// formatting (std::format where the library has it, else std::to_chars)
// on the same values in the same run.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>
#if __has_include(<format>)
#include <format>
#endif

#include "engine/core/fmt.h"
#include "lang/cls.h"
#include "lang/kw.h"
#include "runtime/date.h"
#include "runtime/dec.h"
#include "runtime/mem.h"
#include "runtime/wstr.h"

namespace {

// Must stay a power of two: the loops wrap their index with & (N - 1), so 4095 is followed by 0.
// With another size the mask would miss entries.
constexpr int N = 4096;

// Parallel arrays: index k names the same number in decs, dbls, numtexts and numtexts8, and the
// same date in dates, ys, ms, ds, datetexts and datetexts8.
struct data {
    std::vector<val_rec> decs, dates;
    std::vector<double> dbls;
    std::vector<int> ys, ms, ds;
    std::vector<std::u16string> numtexts, datetexts;
    std::vector<std::string> numtexts8, datetexts8;
};

// Sets up the runtime and builds the data on the first call; later calls return the same object.
// The benchmarks call it ahead of their timed loops, so none of this is measured.
const data &values()
{
    static data d;
    static bool done = false;
    if (done)
        return d;
    done = true;
    // These initialisers come before the first strdcb, dt_make and fmt_format below and run once
    // per process.
    Ini_malloc(65536, 2);
    kwtabini();
    dcbinit();
    int v, s;
    clsinit(&v, &s);
    fmt_ini();
    // A fixed seed gives the same values on each run with the same C library.
    srand(7);
    for (int i = 0; i < N; ++i) {
        // Hundredths between -400000.00 and 599999.99, so both signs occur: a remainder of
        // 12345678 gives 123456.78 - 400000 = -276543.22.
        double x = (rand() % 100000000) / 100.0 - 400000.0;
        char b[64];
        std::snprintf(b, sizeof b, "%.2f", x);
        val_rec r{};
        r.kind = K_DEC;
        // The decimal is read from the two-place text, not from x, because a double holds most
        // hundredths only approximately.
        strdcb(&r.decimal, b);
        d.decs.push_back(r);
        d.dbls.push_back(x);
        // Days stop at 28 so that the date exists in any month; years run from 1990 to 2029.
        int y = 1990 + rand() % 40, m = 1 + rand() % 12, dd = 1 + rand() % 28;
        val_rec t{};
        t.kind = K_DATE;
        dt_make(&t.date, y, m, dd, 0);
        d.dates.push_back(t);
        d.ys.push_back(y);
        d.ms.push_back(m);
        d.ds.push_back(dd);
        char16_t out[FMT_MAXTEXT + 1];
        fmt_format(out, &r, "N:9.2", 0, nullptr);
        d.numtexts.emplace_back(out);
        char o8[300];
        wstostr(o8, out, sizeof o8);
        // In the C locale strtod stops at a comma and would read "12,34" as 12, so commas become
        // points in the narrow copy. The wide copy keeps the text as fmt_format wrote it.
        for (char *p = o8; *p; ++p)
            if (*p == ',')
                *p = '.';
        d.numtexts8.emplace_back(o8);
        fmt_format(out, &t, "D:DD[/]MM[/]YYYY", 0, nullptr);
        d.datetexts.emplace_back(out);
        wstostr(o8, out, sizeof o8);
        d.datetexts8.emplace_back(o8);
    }
    return d;
}

void BM_format_number(benchmark::State &state)
{
    const data &d = values();
    char16_t out[FMT_MAXTEXT + 1];
    int i = 0;
    for (auto _ : state) {
        // The record is copied because d is const and fmt_format is handed a pointer to a plain
        // val_rec; the copy is part of the time.
        val_rec v = d.decs[i++ & (N - 1)];
        benchmark::DoNotOptimize(fmt_format(out, &v, "N:9.2", 0, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_format_number);

void BM_snprintf_number(benchmark::State &state)
{
    const data &d = values();
    char out[64];
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::snprintf(out, sizeof out, "%12.2f", d.dbls[i++ & (N - 1)]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_snprintf_number);

void BM_cpp_number(benchmark::State &state)
{
    const data &d = values();
    char out[64];
    int i = 0;
    for (auto _ : state) {
#if defined(__cpp_lib_format)
        // format_to_n writes at most sizeof out characters and adds no terminating null, unlike
        // snprintf.
        auto r = std::format_to_n(out, sizeof out, "{:12.2f}", d.dbls[i++ & (N - 1)]);
        benchmark::DoNotOptimize(r.out);
#else
        // to_chars has no field width, so this branch does not pad to 12 characters as the
        // std::format one does.
        auto r = std::to_chars(out, out + sizeof out, d.dbls[i++ & (N - 1)], std::chars_format::fixed, 2);
        benchmark::DoNotOptimize(r.ptr);
#endif
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_cpp_number);

void BM_unformat_number(benchmark::State &state)
{
    const data &d = values();
    int i = 0;
    for (auto _ : state) {
        // A cleared record with its kind set is made anew for each call, so no result carries
        // over; that small cost is timed too.
        val_rec v{};
        v.kind = K_DEC;
        benchmark::DoNotOptimize(fmt_unformat(&v, d.numtexts[i++ & (N - 1)].c_str(), "N:9.2", nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_unformat_number);

void BM_strtod_number(benchmark::State &state)
{
    const data &d = values();
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::strtod(d.numtexts8[i++ & (N - 1)].c_str(), nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_strtod_number);

void BM_format_date(benchmark::State &state)
{
    const data &d = values();
    char16_t out[FMT_MAXTEXT + 1];
    int i = 0;
    for (auto _ : state) {
        val_rec v = d.dates[i++ & (N - 1)];
        benchmark::DoNotOptimize(fmt_format(out, &v, "D:DD[/]MM[/]YYYY", 0, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_format_date);

void BM_snprintf_date(benchmark::State &state)
{
    const data &d = values();
    char out[64];
    int i = 0;
    for (auto _ : state) {
        // The index is taken once so that day, month and year come from the same date.
        int k = i++ & (N - 1);
        benchmark::DoNotOptimize(std::snprintf(out, sizeof out, "%02d/%02d/%04d", d.ds[k], d.ms[k], d.ys[k]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_snprintf_date);

void BM_unformat_date(benchmark::State &state)
{
    const data &d = values();
    int i = 0;
    for (auto _ : state) {
        val_rec v{};
        v.kind = K_DATE;
        benchmark::DoNotOptimize(
            fmt_unformat(&v, d.datetexts[i++ & (N - 1)].c_str(), "D:DD[/]MM[/]YYYY", nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_unformat_date);

void BM_sscanf_date(benchmark::State &state)
{
    const data &d = values();
    int i = 0;
    for (auto _ : state) {
        int a, b, c;
        // sscanf returns the number of fields converted, 3 for a whole date; that count is what
        // gets kept.
        benchmark::DoNotOptimize(std::sscanf(d.datetexts8[i++ & (N - 1)].c_str(), "%d/%d/%d", &a, &b, &c));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_sscanf_date);

} // namespace
