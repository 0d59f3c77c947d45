// The XML parser core: event sequences cross-checked against an independent
// SAX reading of the same files (tests/sax_events.py), the data handed to
// handlers, and the two kinds of failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/data/sax.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

const std::string DIR = KVL_SOURCE_DIR "/engine/data/tests";

// Turns UTF-8 into the UTF-16 that sax_parse takes. The lead byte alone decides how long a
// sequence is and nothing is validated, so the input must be well-formed UTF-8.
std::u16string from8(const std::string &s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        auto c = uint32_t(uint8_t(s[i]));
        int k = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Drops the length marker from the lead byte and keeps its payload bits. For C3 A9, k is
        // 2, C3 leaves 3, and the loop below makes (3 << 6) | 0x29, which is E9.
        c &= k == 1 ? 0x7F : k == 2 ? 0x1F : k == 3 ? 0x0F : 0x07;
        for (int j = 1; j < k; j++)
            c = (c << 6) | (uint8_t(s[i + size_t(j)]) & 0x3F);
        i += size_t(k);
        // Code points past the 16-bit range need a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // whose upper bits give D83D and lower ten bits DE00.
        if (c >= 0x10000) {
            out += char16_t(0xD800 | ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 | ((c - 0x10000) & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

// The reverse of from8. A negative n reads up to the terminating zero; otherwise exactly n units
// are read, so n of 0 never touches s and embedded zeros are kept.
std::string to8(const char16_t *s, int n = -1)
{
    std::string out;
    for (int i = 0; n < 0 ? s[i] != 0 : i < n; i++) {
        uint32_t c = s[i];
        // A high surrogate followed by a low one becomes a single code point, and the extra ++i
        // consumes the second half. An unpaired surrogate falls through and is encoded as three
        // bytes.
        if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Keeps each event on one line of the comparison. The backslash is escaped too, so a literal
// backslash followed by n stays distinct from a newline.
std::string esc(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// Writes events in the independent reader's form: adjacent character data
// joined, attributes sorted.
struct writer {
    std::vector<std::string> lines;
    std::string text;
    // Kept apart from text so that a character event of length zero still produces a chars line.
    bool in_text = false;

    // Ends the pending run of character data. It must run before any other line is added, or the
    // text would appear after the event that followed it.
    void flush()
    {
        if (in_text)
            lines.push_back("chars " + esc(text));
        in_text = false;
        text.clear();
    }
    static int on(void *ctx, const sax_data *d)
    {
        // The parser passes ctx through untouched, so the sink must have been given a writer.
        auto *w = static_cast<writer *>(ctx);
        if (d->event == SAX_CHARS) {
            w->text += to8(d->lob, d->loblen);
            w->in_text = true;
            return 0;
        }
        w->flush();
        // Both strings are read to their terminator for every kind except character data, even
        // where the kind makes no use of them.
        std::string s0 = to8(d->s0), s1 = to8(d->s1);
        switch (d->event) {
        case SAX_START: {
            std::vector<std::string> a;
            // Bounded by nattr, not nelem: an element without attributes still carries one empty
            // array element, which must not show up as an attribute.
            for (int i = 0; i < d->nattr; i++)
                a.push_back(" " + esc(to8(d->attr[i])) + "=" + esc(to8(d->value[i])));
            std::sort(a.begin(), a.end());
            std::string line = "start " + s0 + " " + std::to_string(d->i0);
            for (const std::string &x : a)
                line += x;
            w->lines.push_back(line);
            break;
        }
        case SAX_END: w->lines.push_back("end " + s0); break;
        case SAX_PI: w->lines.push_back("pi " + esc(s0) + " " + esc(s1)); break;
        case SAX_COMMENT: w->lines.push_back("comment " + esc(to8(d->lob, d->loblen))); break;
        case SAX_NSSTART: w->lines.push_back("ns+ " + s0 + " " + s1); break;
        case SAX_NSEND: w->lines.push_back("ns- " + s0); break;
        case SAX_CDSTART: w->lines.push_back("cdata+"); break;
        case SAX_CDEND: w->lines.push_back("cdata-"); break;
        default: break;
        }
        return 0;
    }
    std::string all()
    {
        // Text still pending when the last event has passed would otherwise be lost.
        flush();
        std::string out;
        for (const std::string &l : lines)
            out += l + "\n";
        return out;
    }
};

// Bits 0 to 10, one for each event kind; a kind is selected by 1 << its number.
constexpr uint16_t ALL_SAX = 0x7FF;
// The events the independent reader reports (not the default handler and
// the XML declaration).
constexpr uint16_t COMPARED = ALL_SAX & ~(1 << SAX_DEFAULT) & ~(1 << SAX_DECL);

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs the reference reader and returns its output. A failed start or a non-zero exit gives an
// empty string, which the caller treats as a broken helper, not as a document without events.
std::string python_events(const std::string &file)
{
    std::string cmd = "python3 '" + DIR + "/sax_events.py' '" + file + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    // Reads to the end before pclose, so the child can write everything and its exit status is
    // meaningful.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0 ? out : "";
}

// The sink lives on the stack for this one call. The length passed is in UTF-16 units, not bytes
// or code points.
int parse(const std::u16string &doc, uint16_t events, sax_deliverfn fn, void *ctx)
{
    sax_sink sink{events, fn, ctx};
    return sax_parse(doc.data(), int(doc.size()), &sink);
}

int parse8(const std::string &doc, uint16_t events, sax_deliverfn fn, void *ctx)
{
    return parse(from8(doc), events, fn, ctx);
}

TEST(Sax, SameEventsAsAnIndependentReader)
{
    // Probes for the module itself, since an interpreter may be present without it; the test is
    // then skipped, not failed.
    if (system("python3 -c 'import xml.sax.handler' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with xml.sax is not available";
    for (const char *name : {"ns.xml", "text.xml", "deep.xml"}) {
        std::string file = DIR + "/sax/" + name;
        writer w;
        ASSERT_EQ(parse8(slurp(file), COMPARED, writer::on, &w), 0) << name << err_get().name;
        std::string expected = python_events(file);
        ASSERT_FALSE(expected.empty()) << name;
        EXPECT_EQ(w.all(), expected) << name;
    }
}

// Every event kind with the data its handler receives.
struct recorder {
    std::vector<sax_data> ev;
    std::vector<std::vector<std::string>> texts; // s0, s1, lob, attr..., value...
    static int on(void *ctx, const sax_data *d)
    {
        auto *r = static_cast<recorder *>(ctx);
        r->ev.push_back(*d);
        std::vector<std::string> t = {to8(d->s0), to8(d->s1), to8(d->lob, d->loblen)};
        // Runs over nelem, unlike the writer, so the single empty element of a tag without
        // attributes is recorded as "=". Attribute pairs start at index 3, after s0, s1 and the
        // lob.
        for (int i = 0; i < d->nelem; i++)
            t.push_back(to8(d->attr[i]) + "=" + to8(d->value[i]));
        r->texts.push_back(t);
        return 0;
    }
};

TEST(Sax, EventData)
{
    recorder r;
    std::string doc = "<?xml version='1.0' standalone='yes'?><a><b x='1'/><!--c--></a>";
    // The events arrive as declaration, start of a, start of b, end of b, comment, end of a, which
    // is why the comment is looked up at index 4.
    ASSERT_EQ(parse8(doc, ALL_SAX & ~(1 << SAX_DEFAULT), recorder::on, &r), 0);
    ASSERT_GE(r.ev.size(), 5u);
    // Declaration: version, no encoding, standalone yes.
    EXPECT_EQ(r.ev[0].event, SAX_DECL);
    EXPECT_EQ(r.texts[0][0], "1.0");
    EXPECT_EQ(r.texts[0][1], "");
    EXPECT_EQ(r.ev[0].i0, 1);
    // An element without attributes: count 0, one empty element each.
    EXPECT_EQ(r.ev[1].event, SAX_START);
    EXPECT_EQ(r.ev[1].i0, 0);
    EXPECT_EQ(r.ev[1].nelem, 1);
    EXPECT_EQ(r.texts[1][3], "=");
    EXPECT_EQ(r.ev[2].i0, 1);
    EXPECT_EQ(r.texts[2][3], "x=1");
    // The comment's whole text.
    EXPECT_EQ(r.ev[4].event, SAX_COMMENT);
    EXPECT_EQ(r.texts[4][2], "c");

    // Standalone absent and "no".
    for (auto [d, sa] : {std::pair{"<?xml version='1.0' encoding='UTF-8'?><a/>", -1},
                         std::pair{"<?xml version='1.0' standalone='no'?><a/>", 0}}) {
        recorder q;
        ASSERT_EQ(parse8(d, 1 << SAX_DECL, recorder::on, &q), 0);
        ASSERT_EQ(q.ev.size(), 1u);
        EXPECT_EQ(q.ev[0].i0, sa) << d;
    }
}

// Class 0 holds a doubled length of up to 1024 and each further class twice that: 512 doubles to
// 1024 and stays in 0, 513 gives 1, and 2^29 gives 2^30, class 20. One more is refused with error
// 31.
TEST(Sax, TextSizeClassesAndCuts)
{
    // The size class follows twice the UTF-8 length, not the characters.
    EXPECT_EQ(sax_lobclass(0), 0);
    EXPECT_EQ(sax_lobclass(512), 0);
    EXPECT_EQ(sax_lobclass(513), 1);
    EXPECT_EQ(sax_lobclass(int64_t(1) << 29), 20);
    clrerr();
    EXPECT_EQ(sax_lobclass((int64_t(1) << 29) + 1), -31);

    std::string accents;
    for (int i = 0; i < 300; i++)
        accents += "\xc3\xa9"; // 300 characters, 600 bytes
    std::string longname(300, 'n');
    recorder r;
    std::string doc =
        "<" + longname + " v='" + std::string(400, 'v') + "'>" + accents + "</" + longname + ">";
    ASSERT_EQ(parse8(doc, (1 << SAX_START) | (1 << SAX_CHARS), recorder::on, &r), 0);
    ASSERT_EQ(r.ev.size(), 2u);
    // Names and attribute values are cut to 255 characters without failing the parse.
    EXPECT_EQ(r.texts[0][0], std::string(255, 'n'));
    EXPECT_EQ(r.texts[0][3], "v=" + std::string(255, 'v'));
    EXPECT_EQ(r.ev[1].loblen, 300);
    // 600 bytes double to 1200, which needs class 1; counting the 300 characters instead would
    // give 600 and class 0.
    EXPECT_EQ(r.ev[1].lobclass, 1);

    // The default handler sees internal entities unexpanded.
    recorder d;
    ASSERT_EQ(parse8("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", 1 << SAX_DEFAULT, recorder::on, &d), 0);
    // Other markup can reach the default handler as well, so the reference is searched for among
    // all its events.
    bool raw = false;
    for (const auto &t : d.texts)
        raw = raw || t[2] == "&e;";
    EXPECT_TRUE(raw);
}

int fail_on_second_start(void *ctx, const sax_data *d)
{
    int *n = static_cast<int *>(ctx);
    // The counter moves only on start events, because && skips the increment for other kinds.
    if (d->event == SAX_START && ++*n == 2)
        return seterr(E_NOTFOUND, "HANDLER");
    return 0;
}

int count_events(void *ctx, const sax_data *)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

TEST(Sax, DocumentErrors)
{
    struct {
        const char *doc;
        const char *name;
    } cases[] = {
        {"<a><b></a>", "mismatched tag(1,8)"},
        {"<a><b>", "no element found(1,6)"}, // ends before its root is closed
        {"", "no element found(1,0)"},
        {"<a>\n<b x='1' x='2'/></a>", "duplicate attribute(2,9)"},
        {"<a/><b/>", "junk after document element(1,4)"},
        {"<a>&nope;</a>", "undefined entity(1,3)"},
    };
    for (const auto &c : cases) {
        int n = 0;
        seterr(E_NOTFOUND, "stale"); // cleared by the parse
        EXPECT_EQ(parse8(c.doc, ALL_SAX, count_events, &n), -E_SYNTAX) << c.doc;
        EXPECT_STREQ(err_get().name, c.name) << c.doc;
    }
    // With no event configured the document is only checked.
    EXPECT_EQ(parse8("<a><b/></a>", 0, count_events, nullptr), 0);
    EXPECT_EQ(parse8("<a><b>", 0, count_events, nullptr), -E_SYNTAX);
}

TEST(Sax, HandlerFailureStopsTheParse)
{
    int n = 0;
    EXPECT_EQ(parse8("<a>\n <b/><c/></a>", ALL_SAX, fail_on_second_start, &n), -E_NOTFOUND);
    EXPECT_EQ(n, 2); // no element after the failing one
    EXPECT_STREQ(err_get().name, "parsing aborted(2,5),HANDLER");
    EXPECT_EQ(err_get().first, E_NOTFOUND);

    // Out of memory inside an event: error 31 through the same path, and
    // nothing left behind.
    std::string doc = "<a x='1' y='2'>" + std::string(3000, 't') + "<b/></a>";
    uint64_t before = kvg_used();
    // Each round moves the forced failure one step later, until a parse completes without meeting
    // it; every earlier round must fail cleanly.
    for (long k = 1;; k++) {
        recorder r;
        kvg_failat(k);
        int rc = parse8(doc, ALL_SAX, recorder::on, &r);
        // Disarmed before the checks, so that the failure cannot hit anything outside the parse.
        kvg_failat(0);
        if (rc >= 0)
            break;
        ASSERT_EQ(rc, -E_NOMEM) << k;
        EXPECT_EQ(kvg_used(), before) << k;
    }
}

} // namespace
