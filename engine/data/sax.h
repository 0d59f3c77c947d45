// Event-by-event XML parsing over expat (namespace-aware, ":" between a
// namespace and a local name): the parser core behind the Saxparse
// instruction.  The core turns the parser's callbacks into the data the
// handler subprograms see and hands each configured event to a delivery
// function; the instruction's delivery stores that data into its event
// variables and calls the configured subprogram.
//
//   event  parser callback                        data delivered
//   0      default (text not reported otherwise;  lob
//          internal entities not expanded)
//   1      start of element                       s0 name, i0 count, attr/value
//   2      end of element                         s0 name
//   3      character data                         lob
//   4      processing instruction                 s0 target, s1 data
//   5      comment (its whole text)               lob
//   6      start of a namespace declaration       s0 prefix, s1 URI
//   7      end of a namespace declaration         s0 prefix
//   8      XML declaration                        s0 version, s1 encoding,
//                                                 i0 standalone (-1 absent, 0, 1)
//   9, 10  start, end of a CDATA section          -
//
// Names and short texts (s0, s1, attr, value) are cut to 255 characters;
// absent ones are empty.  A start of element always carries at least one
// attr/value element (empty ones when the element has no attributes).
#pragma once
#include <cstdint>

enum sax_event : int {
    SAX_DEFAULT = 0,
    SAX_START = 1,
    SAX_END = 2,
    SAX_CHARS = 3,
    SAX_PI = 4,
    SAX_COMMENT = 5,
    SAX_NSSTART = 6,
    SAX_NSEND = 7,
    SAX_DECL = 8,
    SAX_CDSTART = 9,
    SAX_CDEND = 10,
};
constexpr int SAX_NEVENT = 11;
constexpr int SAX_STRMAX = 255; // characters of s0, s1, attr and value

// One event as the handler subprogram sees it.
struct sax_data {
    int event;
    const char16_t *s0;           // STRU0
    const char16_t *s1;           // STRU1
    int32_t i0;                   // INT0
    int nattr;                    // attributes of a start of element
    int nelem;                    // elements of attr and value: nattr, at least 1
    const char16_t *const *attr;  // ATTR
    const char16_t *const *value; // VALUE
    const char16_t *lob;          // LOB0: the text, 16-bit, zero-terminated
    int loblen;                   // its characters
    int lobclass;                 // its size class (sax_lobclass)
};

// Delivers one event: 0, or minus an error number reported through seterr
// (its name is kept for the failure's text).
using sax_deliverfn = int (*)(void *ctx, const sax_data *e);

struct sax_sink {
    uint16_t events; // bit 1 << event for each configured event
    sax_deliverfn deliver;
    void *ctx;
};

// The smallest size class c whose 1024 << c bytes are at least twice the
// UTF-8 length; error 31 "sax_text" beyond the largest class (20).
int sax_lobclass(int64_t utf8len);

// Parses text (n 16-bit characters, host order) as one whole document,
// delivering the configured events.  The error state is cleared first.
//   0        the document is well formed and every delivery succeeded;
//   -5       the document is not: name "<parser text>(<line>,<column>)";
//   -n       a delivery failed with error n (or memory, 31): the parser is
//            stopped and the name becomes "<parser text>(<line>,<column>),
//            <the delivery's error name>".
// A document that ends before its root element is closed is error 5.
int sax_parse(const char16_t *text, int n, const sax_sink *sink);
