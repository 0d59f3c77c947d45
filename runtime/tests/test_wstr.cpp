/*
 * Checks the functions on plain zero-terminated 16-bit strings: copying, comparing, searching,
 * trimming, matching, and converting to and from 8-bit text, high-byte-first pairs, UTF-8 and
 * character references. They mostly work on caller buffers, so many cases pin down whether a limit
 * includes the terminator and which bytes stay untouched. Buffers are often filled with a marker
 * first, so that a write too far becomes visible. The last test adds a pool, because there the
 * output buffer grows while text is appended.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/wstr.h"

namespace {

using u16 = std::u16string;

// Takes an explicit count so that zero bytes, including the terminator, take part in the
// comparison.
std::string bytes(const char *s, int n) { return std::string(s, static_cast<size_t>(n)); }

} // namespace

TEST(Wstr, CopiesAndBounds)
{
    char16_t buf[16];
    EXPECT_EQ(u16(wsncpy(buf, u"abcdef", 4)), u"abc");
    // The limit is the size of the whole buffer, not the number of characters to add: "abc", one
    // more letter and the terminator fill 5.
    EXPECT_EQ(u16(wsncat(buf, u"xyz", 5)), u"abcx");
    EXPECT_EQ(u16(wscat(buf, u"!")), u"abcx!");
    EXPECT_EQ(wsstpcpy(buf, u"hi"), buf + 2);
    EXPECT_EQ(wslen(u"\u20ACab"), 3);

    for (auto &c : buf)
        c = u'Q';
    // Fills exactly the given number of places, padding with zeros. A source that is too long
    // therefore leaves no terminator, and the result can't be used as a string without one.
    wsnfill(buf, u"ab", 4);
    EXPECT_EQ(u16(buf, 5), u16(u"ab\0\0Q", 5));
    for (auto &c : buf)
        c = u'Q';
    wsnfill(buf, u"abcdef", 3);
    EXPECT_EQ(u16(buf, 4), u"abcQ"); // no terminator
}

TEST(Wstr, Compare)
{
    EXPECT_EQ(wscmp(u"abc", u"abc"), 0);
    // The result is the difference of the first unequal codes, with the terminator counting as 0;
    // callers should rely on its sign.
    EXPECT_EQ(wscmp(u"abc", u"ab"), 'c');
    EXPECT_EQ(wscmp(u"ab", u"abc"), -'c');
    EXPECT_GT(wscmp(u"\uFFFF", u"a"), 0); // unsigned codes
    EXPECT_EQ(wsncmp(u"ABC", u"AB", 3), 'C');
    EXPECT_EQ(wsncmp(u"ABC", u"ABD", 2), 0);
    EXPECT_EQ(wsncmp(u"AB", u"AB", 5), 0);
    EXPECT_EQ(wsncmp(u"A", u"AB", 5), -'B');
    EXPECT_EQ(wsncmp(u"x", u"y", 0), 0);
}

TEST(Wstr, Search)
{
    // Positions count from 1, which leaves 0 free for "not found". The terminator is not
    // searchable.
    EXPECT_EQ(wschr(u'c', u"abc"), 3);
    EXPECT_EQ(wschr(0, u"abc"), 0);
    // A start of 0 works like 1. The result counts from the beginning of the string and not from
    // the start position, so a search from 3 finds the second match at 5.
    EXPECT_EQ(wsinstr(0, u"ABCABC", u"BC"), 2);
    EXPECT_EQ(wsinstr(3, u"ABCABC", u"BC"), 5);
    EXPECT_EQ(wsinstr(7, u"ABCABC", u"BC"), 0);
    EXPECT_EQ(wsinstr(2, u"ABCABC", u""), 2);
    EXPECT_EQ(wsinstr(1, u"AB", u"ABC"), 0);
}

TEST(Wstr, TrimModes)
{
    // Mode 1 trims the end and 2 both ends, 3 keeps the first word, 4 removes all blanks, 5
    // shrinks each run to one blank, and 9 trims the front.
    struct {
        int mode;
        const char16_t *out;
    } cases[] = {
        {1, u"  A  B"}, {2, u"A  B"}, {3, u"A"}, {4, u"AB"}, {5, u" A B "}, {9, u"A  B  "},
    };
    char16_t out[16];
    for (auto &c : cases)
        EXPECT_EQ(u16(wstrim(out, u"  A  B  ", c.mode)), c.out) << c.mode;
}

TEST(Wstr, Match)
{
    // "!" takes a letter, "#" a digit, "?" any one character and "*" any run, even an empty one.
    // For "abcdcd" with "*cd" the matcher must go on after the first "cd", since text is left over
    // there.
    struct {
        const char16_t *s, *p;
        int r;
    } cases[] = {
        {u"ABC123", u"!!?#*", 1}, {u"ABC123", u"*3", 1}, {u"ABC123", u"A#*", 0}, {u"abXcd", u"ab*cd", 1},
        {u"abcdcd", u"*cd", 1},   {u"abc", u"abc?", 0},  {u"\u00E9", u"!", 1},   {u"\u0101", u"!", 0},
        {u"", u"*", 1},           {u"a", u"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(wsmatch(c.s, c.p), c.r);
}

TEST(Wstr, NumbersAndQuotes)
{
    char16_t buf[32];
    // The width includes the sign, so -42 in 5 places has three digits' worth of zeros before the
    // 42 less one: "-0042". A number that doesn't fit becomes stars, and width 0 means neither
    // padding nor limit.
    EXPECT_EQ(u16(wsitoa(buf, 42, 5)), u"00042");
    EXPECT_EQ(u16(wsitoa(buf, -42, 5)), u"-0042");
    EXPECT_EQ(u16(wsitoa(buf, 123456, 3)), u"***");
    EXPECT_EQ(u16(wsitoa(buf, -2147483647 - 1, 0)), u"-2147483648");
    EXPECT_EQ(u16(wsquote(u"ab", buf)), u"\"ab\"");
}

TEST(Wstr, Translate)
{
    char16_t out[16];
    // Without lists a built-in mapping applies, and characters it doesn't cover, such as the euro
    // sign, pass unchanged.
    EXPECT_EQ(u16(wstrans(out, u"\u00C9t\u00E9", nullptr, nullptr)), u"Ete");
    // A character in the first list with no partner in the second is removed: "a" becomes "x" and
    // "b" disappears.
    EXPECT_EQ(u16(wstrans(out, u"abc", u"ab", u"x")), u"xc");
    EXPECT_EQ(u16(wstrans(out, u"\u20AC\u00D7\u00F7\u0015", nullptr, nullptr)), u"\u20ACOo-");
    EXPECT_EQ(u16(wstrans(out, u"\u00DE\u00DF", nullptr, nullptr)), u" S");
}

TEST(Wstr, EightBitAndPairs)
{
    char b8[8];
    // Just the low byte of each code is kept, so 0x20AC turns into 0xAC without an error.
    EXPECT_EQ(wstostr(b8, u"A\u00E9\u20AC", 8), 3);
    EXPECT_EQ(bytes(b8, 4), bytes("A\xE9\xAC", 4));
    memset(b8, 'Q', sizeof b8);
    wstostrn(b8, u"ab", 3);
    EXPECT_EQ(bytes(b8, 4), bytes("ab\0Q", 4));

    char16_t w[8];
    EXPECT_EQ(strtows(w, "a\xE9xyz", 3), 2);
    EXPECT_EQ(u16(w), u"a\u00E9");
    EXPECT_EQ(u16(wscatstr(w, "\xFF")), u"a\u00E9\u00FF");
    EXPECT_EQ(chtows(w, '\xE9'), 1);
    EXPECT_EQ(w[0], u'\u00E9');

    uint8_t be[8];
    memset(be, 0xEE, sizeof be);
    // The count covers characters alone; a zero pair is written after them, so the target needs
    // two bytes more than twice the count. The marker in the fifth byte shows that writing stops
    // there.
    EXPECT_EQ(wstobe(be, u"AB", 1), 1);
    EXPECT_EQ(bytes(reinterpret_cast<char *>(be), 5), bytes("\x00\x41\x00\x00\xEE", 5));
    const uint8_t pairs[] = {0x20, 0xAC, 0x00, 0x41, 0x00, 0x00};
    EXPECT_EQ(wsbelen(pairs), 2);
    EXPECT_EQ(betows(w, pairs, 8), 2);
    EXPECT_EQ(u16(w), u"\u20ACA");
    // Here the limit does include the terminator, so 2 leaves room for one character.
    EXPECT_EQ(betows(w, pairs, 2), 1);
    EXPECT_EQ(betostr(b8, pairs, 8), 2);
    EXPECT_EQ(bytes(b8, 3), bytes("\xAC"
                                  "A",
                                  3));
}

TEST(Wstr, Utf8Encode)
{
    char out[16];
    int chars = -1;
    EXPECT_EQ(wstoutf8(out, u"A\u00E9\u20AC", 16, &chars), 6);
    EXPECT_EQ(bytes(out, 7), bytes("\x41\xC3\xA9\xE2\x82\xAC", 7));
    EXPECT_EQ(chars, 3);
    // The limit is in bytes and includes the terminator. The euro sign needs three bytes and is
    // left out whole instead of being split, which makes 3 bytes and 2 characters.
    EXPECT_EQ(wstoutf8(out, u"A\u00E9\u20AC", 4, &chars), 3);
    EXPECT_EQ(bytes(out, 4), bytes("\x41\xC3\xA9\x00", 4));
    EXPECT_EQ(chars, 2);
    EXPECT_EQ(wstoutf8(out, u"A", 1, &chars), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(wstoutf8(out, u"A", 0, &chars), 0);

    // Writes a single character without a terminator, so three bytes are enough for three; if it
    // doesn't fit, the result is 0.
    EXPECT_EQ(utf8enc(out, 2, 0x20AC), 0);
    EXPECT_EQ(utf8enc(out, 3, 0x7FF), 2);
    EXPECT_EQ(bytes(out, 2), "\xDF\xBF");
    EXPECT_EQ(utf8enc(out, 3, 0xFFFF), 3);
    EXPECT_EQ(bytes(out, 3), "\xEF\xBF\xBF");

    const uint8_t pairs[] = {0x00, 0xE9, 0x20, 0xAC, 0x00, 0x00};
    EXPECT_EQ(betoutf8(out, pairs, 16, &chars), 5);
    EXPECT_EQ(bytes(out, 5), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(chars, 2);

    EXPECT_EQ(strtoutf8(out,
                        "\xE9"
                        "a",
                        16, &chars),
              3);
    EXPECT_EQ(bytes(out, 4), bytes("\xC3\xA9"
                                   "a",
                                   4));
    char back[4];
    EXPECT_EQ(utf8tostr(back, out, 4), 2);
    EXPECT_STREQ(back, "\xE9"
                       "a");
}

TEST(Wstr, Utf8Decode)
{
    char16_t w[8];
    EXPECT_EQ(utf8tows(w, "a\xC3\xA9\xE2\x82\xAC", 8), 3);
    EXPECT_EQ(u16(w), u"a\u00E9\u20AC");
    EXPECT_EQ(utf8tows(w, "abcdef", 4), 3);
    EXPECT_EQ(u16(w), u"abc");

    // Bad lead bytes, and characters cut short by the end of the text.
    for (const char *bad : {"x\xF0\x9F\x98\x80", "x\x80", "x\xC3", "x\xE2\x82"}) {
        clrerr();
        EXPECT_EQ(utf8tows(w, bad, 8), -50) << bad;
        EXPECT_EQ(u16(w), u"x"); // what came before stays
        EXPECT_STREQ(err_get().name, bad + 1);
    }

    // A character that starts inside the count is read whole.
    EXPECT_EQ(utf8ntows(w, "a\xC3\xA9z", 2, 8), 2);
    EXPECT_EQ(u16(w), u"a\u00E9");
    EXPECT_EQ(utf8ntows(w, "abc", 0, 8), 0);

    uint8_t be[8];
    EXPECT_EQ(utf8ntobe(be,
                        "\xE2\x82\xAC"
                        "A",
                        4, 4),
              2);
    EXPECT_EQ(bytes(reinterpret_cast<char *>(be), 6), bytes("\x20\xAC\x00\x41\x00\x00", 6));
    // Room and byte count come in the opposite order to utf8ntows: room for 2 pairs, one of them
    // the terminator, and 3 source bytes, hence a single character.
    EXPECT_EQ(utf8ntobe(be, "ABC", 2, 3), 1);
    EXPECT_EQ(bytes(reinterpret_cast<char *>(be), 4), bytes("\x00\x41\x00\x00", 4));

    char s8[4];
    EXPECT_EQ(utf8tostr(s8, "\xC3\xA9", 4), 1);
    EXPECT_STREQ(s8, "\xE9");
}

TEST(Wstr, CharacterReferences)
{
    char out[16];
    int chars = -1;
    EXPECT_EQ(wstoncr(out, u"a\u20AC", 16, &chars), 8);
    EXPECT_STREQ(out, "a&#8364;");
    EXPECT_EQ(chars, 2);
    EXPECT_EQ(wstoncr(out, u"\u20AC", 8, &chars), 7);
    EXPECT_STREQ(out, "&#8364;");
    // The reference takes 7 bytes plus terminator and is never split. Output stops there, so the
    // "b" behind it is not written although it would fit.
    EXPECT_EQ(wstoncr(out, u"\u20ACb", 7, &chars), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(chars, 0);
}

TEST(Wstr, Utf8AppendToPoolBuffer)
{
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    ASSERT_NE(p, 0u);
    char *buf = nullptr;
    int size = 0;
    EXPECT_EQ(wsutf8cat(&buf, 0, u"ab\u20AC", &size, p), 5);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 255);
    EXPECT_STREQ(buf, "ab\xE2\x82\xAC");

    // 300 euro signs: 900 bytes, grown in steps of 255.
    u16 many(300, u'\u20AC');
    EXPECT_EQ(wsutf8cat(&buf, 5, many.c_str(), &size, p), 900);
    // 5 old bytes, 900 new ones and the terminator make 906. Three steps give 765, so a fourth is
    // needed.
    EXPECT_EQ(size, 255 * 4);
    EXPECT_EQ(strlen(buf), 905u);

    // A growth that fails keeps what was appended.
    clrerr();
    kvg_failat(1);
    EXPECT_EQ(wsutf8cat(&buf, 905, many.c_str(), &size, p), -31);
    kvg_failat(0);
    EXPECT_EQ(size, 255 * 4);
    // The 1020 bytes hold the 905 old ones, 38 times 3 new ones and the terminator. Unlike the
    // string records above, part of the new text stays after the failure.
    EXPECT_EQ(strlen(buf), 1019u); // 38 more characters fitted

    // An append position beyond the buffer size is refused with -26.
    EXPECT_EQ(wsutf8cat(&buf, size + 1, u"x", &size, p), -26);
    kvg_free(p);
}
