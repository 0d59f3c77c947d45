// The XML parser core over expat.
#include "engine/data/sax.h"

#include <cstdio>
#include <cstring>
#include <expat.h>

#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

constexpr int MAX_LOBCLASS = 20;

// The parsing context given to expat as its user data.
struct sax_ctx {
    XML_Parser parser;
    const sax_sink *sink;
    pool_hdl pool; // scratch texts of the events
    char16_t *lob; // growable text of events 0, 3 and 5
    int lobcap;    // its capacity in characters
};

// UTF-8 (as expat delivers it, always valid) to 16-bit characters, at most
// cap - 1 of them and a zero; characters beyond the 16-bit range become
// surrogate pairs.  Returns the characters written.
int from_utf8(char16_t *dst, int cap, const char *src, int64_t nbytes)
{
    int n = 0;
    const auto *s = reinterpret_cast<const uint8_t *>(src);
    int64_t i = 0;
    while (i < nbytes && n < cap - 1) {
        uint32_t c = s[i];
        int k = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + k > nbytes)
            break;
        if (k == 2)
            c = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        else if (k == 3)
            c = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        else if (k == 4)
            c = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        if (c >= 0x10000) {
            if (n + 2 > cap - 1)
                break;
            c -= 0x10000;
            dst[n++] = char16_t(0xD800 | (c >> 10));
            dst[n++] = char16_t(0xDC00 | (c & 0x3FF));
        } else {
            dst[n++] = char16_t(c);
        }
        i += k;
    }
    dst[n] = 0;
    return n;
}

// A short text (name, target, prefix...) into a 256-character buffer.
void short_text(char16_t *dst, const char *src)
{
    from_utf8(dst, SAX_STRMAX + 1, src ? src : "", src ? int64_t(std::strlen(src)) : 0);
}

sax_ctx *ctx_of(void *user) { return static_cast<sax_ctx *>(user); }

// Stops the parser for good after a failure; the error state holds the
// failure (sax_parse tells it from a document error by that).
void fail(sax_ctx *c, int r)
{
    if (err_get().first == 0)
        seterr(-r, "");
    XML_StopParser(c->parser, XML_FALSE);
}

// Hands the event over.
void deliver(sax_ctx *c, const sax_data &d)
{
    int r = c->sink->deliver(c->sink->ctx, &d);
    if (r < 0)
        fail(c, r);
}

sax_data blank(int event)
{
    static const char16_t empty[1] = {0};
    static const char16_t *const none[1] = {empty};
    sax_data d{};
    d.event = event;
    d.s0 = d.s1 = d.lob = empty;
    d.nelem = 1;
    d.attr = d.value = none;
    return d;
}

// ---------------------------------------------------------------- callbacks

void sax_text(sax_ctx *c, int event, const char *s, int64_t count)
{
    int cls = sax_lobclass(count);
    if (cls < 0)
        return fail(c, cls);
    // At most one 16-bit character per UTF-8 byte.
    if (count + 1 > c->lobcap) {
        int64_t cap = count + 1 > 2 * int64_t(c->lobcap) ? count + 1 : 2 * int64_t(c->lobcap);
        size_t bytes = size_t(cap) * 2;
        auto *b = static_cast<char16_t *>(c->lob ? kvg_realloc(c->pool, c->lob, bytes)
                                                 : kvg_malloc(c->pool, bytes));
        if (!b)
            return fail(c, -errlast());
        c->lob = b;
        c->lobcap = int(cap);
    }
    sax_data d = blank(event);
    d.loblen = from_utf8(c->lob, c->lobcap, s, count);
    d.lob = c->lob;
    d.lobclass = cls;
    deliver(c, d);
}

void XMLCALL on_default(void *u, const XML_Char *s, int len) { sax_text(ctx_of(u), SAX_DEFAULT, s, len); }
void XMLCALL on_chars(void *u, const XML_Char *s, int len) { sax_text(ctx_of(u), SAX_CHARS, s, len); }
void XMLCALL on_comment(void *u, const XML_Char *s)
{
    sax_text(ctx_of(u), SAX_COMMENT, s, int64_t(std::strlen(s)));
}

void XMLCALL sax_start(void *u, const XML_Char *name, const XML_Char **atts)
{
    sax_ctx *c = ctx_of(u);
    int n = 0;
    while (atts[2 * n])
        n++;
    int m = n > 0 ? n : 1;
    // Names and values, 256 characters each, then the two pointer arrays.
    size_t texts = size_t(2 * m + 1) * (SAX_STRMAX + 1) * sizeof(char16_t);
    size_t ptrs = size_t(2 * m) * sizeof(char16_t *);
    auto *blk = static_cast<uint8_t *>(kvg_malloc(c->pool, texts + ptrs));
    if (!blk)
        return fail(c, -errlast());
    auto *t = reinterpret_cast<char16_t *>(blk);
    auto **p = reinterpret_cast<const char16_t **>(blk + texts);
    std::memset(blk, 0, texts);
    short_text(t, name);
    for (int i = 0; i < m; i++) {
        char16_t *a = t + size_t(1 + 2 * i) * (SAX_STRMAX + 1);
        char16_t *v = a + (SAX_STRMAX + 1);
        if (i < n) {
            short_text(a, atts[2 * i]);
            short_text(v, atts[2 * i + 1]);
        }
        p[i] = a;
        p[m + i] = v;
    }
    sax_data d = blank(SAX_START);
    d.s0 = t;
    d.i0 = n;
    d.nattr = n;
    d.nelem = m;
    d.attr = p;
    d.value = p + m;
    deliver(c, d);
    kvg_memfree(c->pool, blk);
}

// Events carrying one or two short texts and an integer.
void short_event(sax_ctx *c, int event, const char *a, const char *b, int32_t i0)
{
    char16_t s0[SAX_STRMAX + 1], s1[SAX_STRMAX + 1];
    short_text(s0, a);
    short_text(s1, b);
    sax_data d = blank(event);
    d.s0 = s0;
    d.s1 = s1;
    d.i0 = i0;
    deliver(c, d);
}

void XMLCALL sax_end(void *u, const XML_Char *name) { short_event(ctx_of(u), SAX_END, name, nullptr, 0); }
void XMLCALL sax_pi(void *u, const XML_Char *target, const XML_Char *data)
{
    short_event(ctx_of(u), SAX_PI, target, data, 0);
}
void XMLCALL sax_nsstart(void *u, const XML_Char *prefix, const XML_Char *uri)
{
    short_event(ctx_of(u), SAX_NSSTART, prefix, uri, 0);
}
void XMLCALL sax_nsend(void *u, const XML_Char *prefix)
{
    short_event(ctx_of(u), SAX_NSEND, prefix, nullptr, 0);
}
void XMLCALL sax_decl(void *u, const XML_Char *version, const XML_Char *encoding, int standalone)
{
    short_event(ctx_of(u), SAX_DECL, version, encoding, standalone < 0 ? -1 : standalone);
}
void XMLCALL sax_cdstart(void *u) { deliver(ctx_of(u), blank(SAX_CDSTART)); }
void XMLCALL sax_cdend(void *u) { deliver(ctx_of(u), blank(SAX_CDEND)); }

// Registers the parser callback of each configured event.
void register_events(XML_Parser p, uint16_t events)
{
    auto on = [&](int e) { return (events >> e) & 1; };
    if (on(SAX_DEFAULT))
        XML_SetDefaultHandler(p, on_default);
    if (on(SAX_START))
        XML_SetStartElementHandler(p, sax_start);
    if (on(SAX_END))
        XML_SetEndElementHandler(p, sax_end);
    if (on(SAX_CHARS))
        XML_SetCharacterDataHandler(p, on_chars);
    if (on(SAX_PI))
        XML_SetProcessingInstructionHandler(p, sax_pi);
    if (on(SAX_COMMENT))
        XML_SetCommentHandler(p, on_comment);
    if (on(SAX_NSSTART))
        XML_SetStartNamespaceDeclHandler(p, sax_nsstart);
    if (on(SAX_NSEND))
        XML_SetEndNamespaceDeclHandler(p, sax_nsend);
    if (on(SAX_DECL))
        XML_SetXmlDeclHandler(p, sax_decl);
    if (on(SAX_CDSTART))
        XML_SetStartCdataSectionHandler(p, sax_cdstart);
    if (on(SAX_CDEND))
        XML_SetEndCdataSectionHandler(p, sax_cdend);
}

} // namespace

int sax_lobclass(int64_t utf8len)
{
    int64_t need = 2 * utf8len;
    for (int c = 0; c <= MAX_LOBCLASS; c++)
        if ((int64_t(1024) << c) >= need)
            return c;
    return seterr(E_NOMEM, "sax_text");
}

int sax_parse(const char16_t *text, int n, const sax_sink *sink)
{
    if (n < 0 || n > 0x3FFFFFFF)
        return seterr(E_BADARG, "Saxparse");
    XML_Parser p = XML_ParserCreateNS("UTF-16", ':');
    if (!p)
        return seterr(E_NOMEM, "Saxparse");
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool) {
        XML_ParserFree(p);
        return -errlast();
    }
    sax_ctx c{p, sink, pool, nullptr, 0};
    register_events(p, sink->events);
    clrerr();
    XML_SetUserData(p, &c);
    // The whole document in one piece, marked final: a document that ends
    // early is an error, not a parse waiting for more.
    XML_Status st = XML_Parse(p, reinterpret_cast<const char *>(text), 2 * n, XML_TRUE);
    if (kvg_index(pool)) // a failed allocation frees it
        kvg_free(pool);
    int r = 0;
    if (st != XML_STATUS_OK) {
        char name[600]; // seterr keeps the first 255 bytes
        const char *what = XML_ErrorString(XML_GetErrorCode(p));
        int line = int(XML_GetCurrentLineNumber(p)), col = int(XML_GetCurrentColumnNumber(p));
        int failed = err_get().first;
        if (failed != 0) {
            std::snprintf(name, sizeof name, "%s(%d,%d),%s", what ? what : "", line, col, err_get().name);
            clrerr();
            r = seterr(failed, name);
        } else {
            std::snprintf(name, sizeof name, "%s(%d,%d)", what ? what : "", line, col);
            r = seterr(E_SYNTAX, name);
        }
    }
    XML_ParserFree(p);
    return r;
}
