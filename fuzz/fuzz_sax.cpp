// The XML parser core over arbitrary documents: the input's bytes are the
// 16-bit text (host order) after a first byte that picks the configured
// events (bit 0 adds the default handler) and the event at which the
// delivery fails (0: never), so both failure paths run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/data/sax.h"
#include "runtime/err.h"

namespace {

struct state {
    int fail_at;
    int count;
};

volatile size_t sink;

int touch(void *ctx, const sax_data *d)
{
    auto *s = static_cast<state *>(ctx);
    size_t n = 0;
    for (const char16_t *p = d->s0; *p; p++)
        n++;
    for (const char16_t *p = d->s1; *p; p++)
        n++;
    for (int i = 0; i < d->nelem; i++) {
        for (const char16_t *p = d->attr[i]; *p; p++)
            n++;
        for (const char16_t *p = d->value[i]; *p; p++)
            n++;
    }
    if (n > size_t(4 * (SAX_STRMAX + 1)) * size_t(d->nelem + 1) || d->lob[d->loblen] != 0)
        __builtin_trap();
    sink = sink + n + size_t(d->loblen);
    if (++s->count == s->fail_at)
        return seterr(E_NOTFOUND, "handler");
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 200000)
        return 0;
    std::vector<char16_t> text((size - 1) / 2 + 1);
    memcpy(text.data(), data + 1, size - 1 - (size - 1) % 2);
    state s{data[0] >> 1, 0};
    uint16_t events = (data[0] & 1) ? 0x7FF : 0x7FE;
    sax_sink sk{events, touch, &s};
    int r = sax_parse(text.data(), int((size - 1) / 2), &sk);
    if (r < 0 && r != -E_SYNTAX && r != -E_NOTFOUND && r != -E_NOMEM)
        __builtin_trap();
    return 0;
}
