// The XML parser core on a 10 MB document with a handler for every element
// (start, end and character data delivered), side by side with Python's
// xml.sax parsing the same file with an empty handler.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "engine/data/sax.h"

namespace {

// About n bytes of records with attributes, text and nesting.
std::string document(size_t n)
{
    std::string d = "<?xml version='1.0'?>\n<orders xmlns:c='urn:customer'>\n";
    for (int i = 0; d.size() < n; i++) {
        std::string k = std::to_string(i);
        d += "  <order id='" + k + "' c:ref='C" + k +
             "' status='open'>\n"
             "    <line no='1'><item>Widget &amp; bolt</item><qty>" +
             k +
             "</qty></line>\n"
             "    <note>Deliver before noon, ring twice; caf\xC3\xA9 on the left.</note>\n"
             "  </order>\n";
    }
    return d + "</orders>\n";
}

std::u16string widen(const std::string &s)
{
    std::u16string w;
    w.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        auto c = uint8_t(s[i]);
        if (c >= 0xC0) {
            w += char16_t(((c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F));
            i++;
        } else {
            w += char16_t(c);
        }
    }
    return w;
}

const std::string &doc()
{
    static std::string d = document(10 << 20);
    return d;
}

int count(void *ctx, const sax_data *)
{
    ++*static_cast<long *>(ctx);
    return 0;
}

void BM_sax_core(benchmark::State &state)
{
    std::u16string w = widen(doc());
    long events = 0;
    sax_sink sink{(1 << SAX_START) | (1 << SAX_END) | (1 << SAX_CHARS), count, &events};
    for (auto _ : state) {
        if (sax_parse(w.data(), int(w.size()), &sink) != 0)
            state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc().size()));
    state.counters["events"] = double(events) / double(state.iterations());
}
BENCHMARK(BM_sax_core)->Unit(benchmark::kMillisecond);

// Python's own measure of its parse (without the interpreter's start).
void BM_python_xml_sax(benchmark::State &state)
{
    char path[] = "/tmp/kvlsaxbench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, doc().data(), doc().size()) != ssize_t(doc().size())) {
        state.SkipWithError("temporary file");
        return;
    }
    close(fd);
    std::string cmd = std::string("python3 '") + KVL_SOURCE_DIR + "/bench/sax_time.py' " + path + " 1";
    for (auto _ : state) {
        FILE *p = popen(cmd.c_str(), "r");
        double secs = -1;
        if (!p || fscanf(p, "%lf", &secs) != 1 || pclose(p) != 0 || secs < 0) {
            state.SkipWithError("python3 xml.sax did not run");
            break;
        }
        state.SetIterationTime(secs);
    }
    unlink(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc().size()));
}
BENCHMARK(BM_python_xml_sax)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
