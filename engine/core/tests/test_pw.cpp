// The password scrambler: round trips over every byte value, group sizes,
// the limits, refused scrambled forms, and tables from the installation
// setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

#include "engine/core/pw.h"
#include "runtime/err.h"
#include "runtime/pack.h"

namespace {

std::string scramble(const std::string &clear)
{
    char out[PW_BUFSIZE];
    int r = pw_scramble(clear.c_str(), nullptr, out);
    return r < 0 ? "error " + std::to_string(-r) : std::string(out);
}

std::string unscramble(const std::string &text, int *rc = nullptr)
{
    char out[PW_BUFSIZE];
    int r = pw_unscramble(text.c_str(), nullptr, out);
    if (rc)
        *rc = r;
    return out;
}

} // namespace

TEST(Pw, RoundTripsOfEveryByteAndLength)
{
    ASSERT_EQ(std::strlen(pw_phrase()), 17u);
    EXPECT_EQ(scramble(""), "");
    int rc = 1;
    EXPECT_EQ(unscramble("", &rc), "");
    EXPECT_EQ(rc, 0);

    // Every byte value 1..255 in every position: bytes of 0x80 and above
    // are negative values whose remainders must still index the tables.
    for (int b = 1; b < 256; b++) {
        std::string clear(25, static_cast<char>(b));
        std::string s = scramble(clear);
        ASSERT_GE(s.size(), 50u) << b;
        EXPECT_EQ(unscramble(s, &rc), clear) << b;
        EXPECT_EQ(rc, 0) << b;
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; i++) {
        std::string clear(rng() % 26, 'x');
        for (char &c : clear)
            c = static_cast<char>(1 + rng() % 255);
        ASSERT_EQ(unscramble(scramble(clear)), clear);
    }
    // ASCII texts scramble as they always did: floor and truncated
    // division agree for non-negative values.
    const std::string fixed = scramble("Secret-42");
    EXPECT_EQ(fixed, scramble("Secret-42"));
    EXPECT_EQ(unscramble(fixed), "Secret-42");
}

TEST(Pw, GroupSizeFollowsTheRemainder)
{
    // With a 17-letter phrase: 'A' (65) = 3*17 + 14, even: three characters;
    // 'B' (66) = 3*17 + 15, odd: two.
    EXPECT_EQ(scramble("A").size(), 3u);
    EXPECT_EQ(scramble("B").size(), 2u);
    EXPECT_EQ(scramble("AB").size(), 5u);
    // A byte 0xFF is -1 = -1*17 + 16: even, three characters.
    EXPECT_EQ(scramble("\xff").size(), 3u);
}

TEST(Pw, LimitsAndRefusedForms)
{
    clrerr();
    EXPECT_EQ(scramble(std::string(25, 'a')).substr(0, 5) == "error", false);
    EXPECT_EQ(scramble(std::string(26, 'a')), "error 50");
    EXPECT_EQ(err_get().name, std::string("pw_scramble"));

    const std::string good = scramble("pass");
    struct {
        const char *id;
        std::string text;
    } bad[] = {
        {"second-not-in-table", good.substr(0, 1) + "!" + good.substr(2)},
        {"cut-group", good.substr(0, good.size() - 1)},
        {"lone-char", "Q"},
        {"too-many-groups",
         [] {
             std::string s = scramble(std::string(25, 'a'));
             return s + s.substr(0, 3);
         }()},
        {"value-out-of-range", "\x01" + good.substr(1)},
        {"long-input", std::string(600, 'z')},
    };
    for (auto &b : bad) {
        int rc = 0;
        std::string out = unscramble(b.text, &rc);
        EXPECT_EQ(rc, -1) << b.id;
        EXPECT_EQ(out, b.text.substr(0, PW_BUFSIZE - 1)) << b.id;
    }
    // A wrong check letter on an even group.
    std::string a = scramble("A");
    a[2] = a[2] == 'M' ? 'N' : 'M';
    int rc = 0;
    EXPECT_EQ(unscramble(a, &rc), a);
    EXPECT_EQ(rc, -1);

    char out[PW_BUFSIZE];
    EXPECT_EQ(pw_scramble("x", "", out), -26);
    EXPECT_EQ(pw_scramble("x", "abcdefghijklmnopqrstuvwxy", out), -26);
    // Another phrase of the same length scrambles the same way: only the
    // length counts.
    ASSERT_EQ(pw_scramble("pass", "abcdefghijklmnopq", out), 0);
    EXPECT_EQ(std::string(out), good);
}

TEST(Pw, SixteenBitTwin)
{
    char16_t out[PW_BUFSIZE], back[PW_BUFSIZE];
    const char16_t text[] = u"Mot\u00e9\u20ac\u3042";
    ASSERT_EQ(pw_scramble16(text, nullptr, out), 0);
    ASSERT_EQ(pw_unscramble16(out, nullptr, back), 0);
    EXPECT_EQ(std::u16string(back), std::u16string(text));
    // ASCII gives the 8-bit twin's text.
    ASSERT_EQ(pw_scramble16(u"pass", nullptr, out), 0);
    std::string narrow;
    for (const char16_t *p = out; *p; ++p)
        narrow += static_cast<char>(*p);
    EXPECT_EQ(narrow, scramble("pass"));
    // A character whose group would hold a zero character is refused
    // instead of cutting the scrambled text short.
    int refused = 0;
    for (char16_t c = 1; c < 0xFFFF; c++) {
        const char16_t one[2] = {c, 0};
        if (pw_scramble16(one, nullptr, out) < 0) {
            refused++;
            continue;
        }
        ASSERT_EQ(pw_unscramble16(out, nullptr, back), 0) << int(c);
        ASSERT_EQ(back[0], c);
    }
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 40);
    clrerr();
}

TEST(Pw, TablesFromTheInstallationSetting)
{
    const std::string before = scramble("pass");
    pw_scrtabs t = pw_defscr();
    EXPECT_EQ(pw_setscr(&t), 0);
    std::strcpy(t.rem, "qwertyuiopasdfghjklzxcvq"); // not distinct
    EXPECT_EQ(pw_setscr(&t), -26);

    char path[] = "/tmp/kvlpwtabXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char *text = "# scrambler only: the packing keeps its built-in numbers\n"
                       "phrase \"une autre phrase \"\n"
                       "positions ABCDEFGHIJKLMNOPQRSTUVWXY\n"
                       "remainders abcdefghijklmnopqrstuvwx\n"
                       "checks ZYXWVUTSRQPONMLKJIHGFEDCB\n";
    ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    close(fd);
    setenv("KVLPWKEYS", path, 1);
    ASSERT_EQ(pw_loadkeys(), 0) << err_get().name;
    EXPECT_STREQ(pw_phrase(), "une autre phrase ");
    const std::string other = scramble("pass");
    EXPECT_NE(other, before);
    EXPECT_EQ(unscramble(other), "pass");
    EXPECT_EQ(pw_curkeys().m, pw_defkeys().m);

    // A bad table changes nothing.
    EXPECT_EQ(pw_keystext("checks ABC\n"), -26);
    EXPECT_EQ(pw_keystext("phrase \"UPPER CASE PHRASE\"\n"), -26);
    EXPECT_EQ(pw_keystext("colour red\n"), -26);
    EXPECT_STREQ(pw_phrase(), "une autre phrase ");

    unsetenv("KVLPWKEYS");
    unlink(path);
    ASSERT_EQ(pw_setscr(nullptr), 0);
    EXPECT_EQ(scramble("pass"), before);
    clrerr();
}
