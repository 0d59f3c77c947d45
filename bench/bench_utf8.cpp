// UTF-8 to 16-bit text: the library's utf8tows against the C library's
// iconv (UTF-8 to UCS-2LE), on the same texts, side by side.
#include <benchmark/benchmark.h>

#include <iconv.h>

#include <string>
#include <vector>

#include "runtime/wstr.h"

namespace {

// Texts of about n bytes: plain ASCII, Latin-1 letters (2-byte forms) and a
// mix with 3-byte characters.
std::string sample(int kind, size_t n)
{
    const char *piece = kind == 0   ? "The quick brown fox jumps over the lazy dog. "
                        : kind == 1 ? "\xC3\xA9t\xC3\xA9 \xC3\xA0 la for\xC3\xAAt, na\xC3\xAFve "
                                    : "prix 12 \xE2\x82\xAC, \xC3\xA9l\xC3\xA8ve \xE2\x80\x94 ok ";
    std::string s;
    while (s.size() < n)
        s += piece;
    return s;
}

const char *kind_name(int kind) { return kind == 0 ? "ascii" : kind == 1 ? "latin1" : "mixed"; }

void BM_utf8tows(benchmark::State &state, int kind, size_t n)
{
    std::string text = sample(kind, n);
    std::vector<char16_t> out(text.size() + 1);
    for (auto _ : state) {
        int got = utf8tows(out.data(), text.c_str(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(got);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_iconv(benchmark::State &state, int kind, size_t n)
{
    std::string text = sample(kind, n);
    std::vector<char16_t> out(text.size() + 1);
    iconv_t cd = iconv_open("UCS-2LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open(UCS-2LE, UTF-8) failed");
        return;
    }
    for (auto _ : state) {
        char *in = text.data();
        size_t inleft = text.size();
        char *o = reinterpret_cast<char *>(out.data());
        size_t oleft = out.size() * sizeof(char16_t);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        size_t r = iconv(cd, &in, &inleft, &o, &oleft);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Each text is measured by both converters in turn, so that the two
// results stand next to each other.
const bool registered = [] {
    for (int kind = 0; kind < 3; kind++) {
        for (int n : {64, 4096, 65536}) {
            std::string tail = std::string("/") + kind_name(kind) + "/" + std::to_string(n);
            benchmark::RegisterBenchmark(("utf8tows" + tail).c_str(), BM_utf8tows, kind, size_t(n));
            benchmark::RegisterBenchmark(("iconv" + tail).c_str(), BM_iconv, kind, size_t(n));
        }
    }
    return true;
}();

} // namespace
