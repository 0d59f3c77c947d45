// The mail description language read in-process: the scanner's start
// conditions and trailing context, the grammar's tree, the keyword table;
// the encoders and the address splitting of the writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/mailsend/mail.h"
#include "tools/mailsend/smtp.h"

namespace {

// Feeds description text and small inputs to the mail code in-process and compares the results
// with literal strings. For descriptions, parse() loads the text, runs the parser, has shape()
// flatten the tree into one line, then releases everything with mail_end. The tree lives in the
// global state behind mail_st(), so it must be rendered before mail_end and one description is
// handled at a time. The encoder, address and reply tests skip the parser: they call the writer's
// functions directly and gather output through callbacks or feed replies from a memory stream.
std::string str16(int pos)
{
    char buf[300];
    mail_str8(pos, buf, sizeof buf);
    return buf;
}

// Position 0 means no text, as for a header with an empty value: "Cc:" has to come out as "Cc="
// without a lookup.
std::string ide(int pos) { return pos ? prg_ide(&mail_st().obj, pos) : ""; }

// The content type as "type/subtype;attr=value...".
std::string ctype(int node)
{
    const prg_node *c = mail_at(node);
    // A part without a content type node shows as "?", so the comparison fails with readable text
    // and no null pointer is followed.
    if (!c)
        return "?";
    // Slots 3 and 4 hold keyword or name positions for type and subtype; slot 5 heads the
    // parameter list, chained through slot 2 with 0 as its end.
    std::string s = std::string(mail_text(c->w[3])) + "/" + mail_text(c->w[4]);
    for (int p = c->w[5]; p; p = mail_at(p)->w[2]) {
        const prg_node *n = mail_at(p);
        // Slot 1 of a parameter tells how slot 4 must be read: a word goes through prg_ide, a
        // string through mail_str8. Mixing them up would read a position with the wrong decoder.
        s += ";" + std::string(mail_text(n->w[3])) + "=" + (n->w[1] == MV_WORD ? ide(n->w[4]) : str16(n->w[4]));
        if (n->w[1] == MV_STRING8)
            s += "(8)";
    }
    return s;
}

// The message as one line: fields, then each part.
//   fields "Name=value," ; text part "{ctype|line|line}" with 8-bit lines
//   marked "~"; file parts "<F|I ctype [desc] name>".
std::string shape(int root)
{
    std::string s;
    const prg_node *m = mail_at(root);
    // The root keeps two separate lists, fields from slot 3 and parts from slot 4, so the output
    // puts all fields first whatever the parts contain.
    for (int p = m->w[3]; p; p = mail_at(p)->w[2])
        s += std::string(mail_text(mail_at(p)->w[3])) + "=" + ide(mail_at(p)->w[4]) + ",";
    for (int p = m->w[4]; p; p = mail_at(p)->w[2]) {
        const prg_node *n = mail_at(p);
        // The node kind in slot 0 decides what slot 4 means: the head of a list of lines for a
        // text part, the file name's position otherwise.
        if (n->w[0] == MN_PART) {
            s += "{" + ctype(n->w[5]);
            for (int l = n->w[4]; l; l = mail_at(l)->w[2])
                s += std::string(mail_at(l)->w[0] == MN_TEXT8 ? "|~" : "|") + str16(mail_at(l)->w[3]);
            s += "}";
        } else {
            s += std::string("<") + (n->w[0] == MN_FILE ? "F " : "I ") + ctype(n->w[5]);
            if (n->w[1])
                s += " [" + ide(n->w[1]) + "]";
            s += " " + str16(n->w[4]) + ">";
        }
    }
    return s;
}

// The outcome of one run, copied out of the parser's state so it can be checked after mail_end.
// When status is not 0, shape stays empty.
struct parsed {
    int status;
    std::string shape;
    std::string err; // standard error
};

parsed parse(const std::string &text)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(mail_begintext(text.data(), text.size()), 0);
    parsed r{mail_parse(), "", ""};
    // The root is read only after a successful parse, and before mail_end below releases the state
    // it belongs to.
    if (r.status == 0)
        r.shape = shape(mail_st().root);
    r.err = testing::internal::GetCapturedStderr();
    mail_end();
    return r;
}

// The closing brace is left off so that a test can append its own "|line" items and then "}".
const std::string PLAIN = "{text/plain;charset=us-ascii";
const std::string LATIN = "{text/plain;charset=iso-8859-1";

TEST(MailDesc, TreesOfDescriptions)
{
    // Some rows fix less obvious rules. In "caps" the names come back in the keyword table's
    // spelling, not as typed. In "blank-lines" the first empty line ends the headers and the later
    // ones are text, giving "||t|". In "backslash-kept" an escaped quote does not end the string,
    // and the backslashes stay in the value.
    struct {
        const char *id, *text, *shape;
    } cases[] = {
        {"plain", "To: a@x.org\nSubject: hi\n\nline one\nline two\n",
         "To=a@x.org,Subject=hi,{text/plain;charset=us-ascii|line one|line two}"},
        {"latin", "To: a@x\n\nfirst\nd\xe9j\xe0\n", "To=a@x,{text/plain;charset=iso-8859-1|~first|~d\xe9j\xe0}"},
        {"escape-first", "To: a@x\n\n##x\n", "To=a@x,{text/plain;charset=us-ascii|#x}"},
        {"escape-later", "To: a@x\n\nabc\n##x\n## y\n", "To=a@x,{text/plain;charset=us-ascii|abc|#x|# y}"},
        {"attach", "To: a@x\n\nsee\n# text/plain [notes.txt] \"/tmp/n.txt\"\n",
         "To=a@x,{text/plain;charset=us-ascii|see}<F text/plain [notes.txt] /tmp/n.txt>"},
        {"inline", "To: a@x\n\nsee\n#< image/gif \"/tmp/a.gif\"\n",
         "To=a@x,{text/plain;charset=us-ascii|see}<I image/gif /tmp/a.gif>"},
        {"two-parts-then-text",
         "To: a@x\n\nsee\n# application/pdf \"a.pdf\"\n# image/png ; name = \"b\" \"b.png\"\nbye\n",
         "To=a@x,{text/plain;charset=us-ascii|see}<F application/pdf a.pdf>"
         "<F image/png;name=b b.png>{text/plain;charset=us-ascii|bye}"},
        {"word-name", "To: a@x\n\nsee\n# x-app/x-sub report_1\n",
         "To=a@x,{text/plain;charset=us-ascii|see}<F x-app/x-sub report_1>"},
        {"caps", "SUBJECT: Hi\ncc: b@x\n\nt\n", "Subject=Hi,Cc=b@x,{text/plain;charset=us-ascii|t}"},
        {"empty-value", "Cc:\nTo: a@x\n\nt\n", "Cc=,To=a@x,{text/plain;charset=us-ascii|t}"},
        {"blank-lines", "To: a\n\n\nt\n\n", "To=a,{text/plain;charset=us-ascii||t|}"},
        {"backslash-kept", "To: a\n\nt\n# text/plain ; name = \"a\\\"b\\\\c\" \"f\"\n",
         "To=a,{text/plain;charset=us-ascii|t}<F text/plain;name=a\\\"b\\\\c f>"},
        {"string8", "To: a\n\nt\n# text/plain ; name = \"\xe9t\xe9\" \"f\"\n",
         "To=a,{text/plain;charset=us-ascii|t}<F text/plain;name=\xe9t\xe9(8) f>"},
        {"value-8bit-first", "Subject: \xe9t\n\nt\n", "Subject=\xe9t,{text/plain;charset=us-ascii|t}"},
    };
    // An 8-bit line marks the list's first line: the writer looks there.
    for (const auto &c : cases) {
        parsed r = parse(c.text);
        EXPECT_EQ(r.status, 0) << c.id << ": " << r.err;
        EXPECT_EQ(r.shape, c.shape) << c.id;
    }
}

TEST(MailDesc, RefusedDescriptions)
{
    // Status 1 is a syntax error and 2 a scanner failure. Compare "value-8bit-later" with
    // "value-8bit-first" above: an 8-bit character may begin a header value, but is refused after
    // a plain one.
    struct {
        const char *id, *text;
        int status;
    } cases[] = {
        {"first-line-hash", "To: a@x\n\n# text/plain \"f\"\n", 1},
        {"unknown-header", "X-Foo: bar\n\nt\n", 1},
        {"value-8bit-later", "Subject: d\xe9j\xe0\n\nt\n", 1},
        {"cr-in-value", "To: a@x\r\nSubject: s\n\nt\n", 1},
        {"cr-in-string", "To: a\n\nt\n# text/plain \"f\rg\"\n", 1},
        {"lf-in-string", "To: a\n\nt\n# text/plain \"f\ng\"\n", 1},
        {"cr-in-description", "To: a\n\nt\n# text/plain [a\rb] \"f\"\n", 1},
        {"word-after-hash", "To: a\n\nt\n#text/plain \"f\"\n", 1},
        {"no-blank-line", "To: a\nt\n", 1},
        {"boundary-attribute", "To: a\n\nt\n# text/plain ; boundary = \"b\" \"f\"\n", 1},
        {"zero-byte", nullptr, 1},
        {"long-token", nullptr, 2},
        {"empty", "", 1},
    };
    // Rows with a null text get theirs here: 300 "x" for the token limit, or the zero-byte text
    // that replaces it.
    for (const auto &c : cases) {
        std::string text = c.text ? c.text : "To: a\n\n" + std::string(300, 'x') + "\n";
        // The length 28 is explicit because a plain C string would end at the zero byte, after 22
        // characters, and the refusal would then have another cause.
        if (std::strcmp(c.id, "zero-byte") == 0)
            text = std::string("To: a\n\nt\n# text/plain \0 \"f\"\n", 28);
        parsed r = parse(text);
        EXPECT_EQ(r.status, c.status) << c.id;
        // A syntax error is checked on the captured standard error. The scanner's message is read
        // from mail_st() after parse() has already called mail_end, so mail_end must leave it in
        // place.
        if (c.status == 1)
            EXPECT_EQ(r.err, "syntax error\n") << c.id;
        else
            EXPECT_STREQ(mail_st().fatal, "token too large, exceeds YYLMAX") << c.id;
    }
}

// A part line's "#" only needs a non-word character after it; a longer
// match that looks at a following "#" wins over the plain line end.
TEST(MailDesc, TrailingContextCountsInTheMatch)
{
    EXPECT_EQ(parse("To: a\n\nt\n#<text/plain \"f\"\n").shape,
              "To=a," + PLAIN + "|t}<I text/plain f>");
    EXPECT_EQ(parse("To: a\n\nt\n#\ttext/plain \"f\"\n").shape,
              "To=a," + PLAIN + "|t}<F text/plain f>");
    // 255 characters is still a token.
    std::string line(255, 'y');
    EXPECT_EQ(parse("To: a\n\n" + line + "\n").shape, "To=a," + PLAIN + "|" + line + "}");
}

TEST(MailDesc, KeywordTable)
{
    int cls, tok, code;
    const char *names[] = {"application", "audio", "Bcc", "boundary", "Cc", "charset", "From", "image",
                           "mixed", "multipart", "plain", "Subject", "text", "To", "video"};
    for (const char *n : names) {
        // Looking up the upper-case form and expecting the listed spelling back proves both that
        // case is ignored and that the table keeps its own spelling.
        std::string up = n;
        for (char &ch : up)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The assertion must stop the test on a failed lookup, since cls and code have no initial
        // value and are read next.
        ASSERT_EQ(mail_kwfind(up.c_str(), &cls, &tok, &code), 1) << n;
        EXPECT_STREQ(mail_kwname(cls, code), n);
    }
    EXPECT_EQ(mail_kwfind("Reply-To", &cls, &tok, &code), 0);
    ASSERT_EQ(mail_kwfind("bcc", &cls, &tok, &code), 1);
    EXPECT_EQ(cls, MC_HEADER);
    EXPECT_EQ(code, MK_BCC);
}

// ---- encoders and addresses

int collect(void *arg, const char *text, size_t len)
{
    // Uses the length it is given, not a terminator, and copies the text so the list does not
    // depend on the encoder's buffer.
    static_cast<std::vector<std::string> *>(arg)->emplace_back(text, len);
    return 0;
}

TEST(MailEnc, Base64)
{
    // The last row has high bytes: FF FE FD splits into the 6-bit values 63, 63, 59, 61, which are
    // "//79". Sign extension of a byte would spoil it.
    struct {
        const char *in, *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"\xff\xfe\xfd", "//79"}};
    for (const auto &c : cases) {
        char out[64];
        // The comparison below reads out as a C string, so mail_b64 has to end its output with a
        // zero byte, even for empty input.
        mail_b64(reinterpret_cast<const uint8_t *>(c.in), std::strlen(c.in), out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(MailEnc, QuotedPrintableLines)
{
    std::vector<std::string> lines;
    std::string in = "a\tb=c\xe9\x7f\x01";
    mail_qp(reinterpret_cast<const uint8_t *>(in.data()), in.size(), collect, &lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "a=09b=3Dc=E9=7F=01");
    // 100 "x" then an "=": breaks before the line would pass 71 characters.
    lines.clear();
    in = std::string(100, 'x') + "=";
    mail_qp(reinterpret_cast<const uint8_t *>(in.data()), in.size(), collect, &lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(71, 'x') + "=");
    EXPECT_EQ(lines[1], std::string(29, 'x') + "=3D");
    // An escape never splits: 70 characters and "=E9" go on the next line.
    lines.clear();
    in = std::string(70, 'y') + "\xe9";
    // With the escape the line would be 70 + 3 = 73 characters, over the limit of 72, so the first
    // line ends early at 71, soft break included.
    mail_qp(reinterpret_cast<const uint8_t *>(in.data()), in.size(), collect, &lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(70, 'y') + "=");
    EXPECT_EQ(lines[1], "=E9");
    for (const auto &l : lines)
        EXPECT_LE(l.size(), 72u);
}

TEST(MailEnc, AddressesSplitAndTrimmed)
{
    struct {
        const char *value, *want;
    } cases[] = {
        {"a@x", "<a@x>"},
        {"a@x; b@x", "<a@x><b@x>"},
        {"a@x, b@x", "<a@x><b@x>"},
        {"a@x, b@x; c@x", "<a@x, b@x><c@x>"}, // ";" wins over ","
        {"a@x;  b@x , c@x\t", "<a@x><b@x><c@x>"},
        {"a@x;", "<a@x>"},
        {" ; ", ""},
    };
    for (const auto &c : cases) {
        std::string got;
        mail_addresses(
            c.value,
            [](void *arg, const char *a) {
                *static_cast<std::string *>(arg) += "<" + std::string(a) + ">";
                return 0;
            },
            &got);
        EXPECT_EQ(got, c.want) << c.value;
    }
}

// A reply of continued lines counts as one; an over-long line is cut.
TEST(MailEnc, Replies)
{
    std::string text = "250-first\r\n250-second\r\n250 last words\r\n" + std::string("550 ") +
                       std::string(2000, 'z') + "\r\n221 Bye\r\n";
    smtp_sess s{};
    // Zeroing leaves out null and verbose off; reading replies must need nothing but the input
    // stream.
    s.in = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(s.in, nullptr);
    EXPECT_EQ(smtp_replies(&s), 250);
    EXPECT_STREQ(s.reply, "last words");
    EXPECT_EQ(smtp_replies(&s), 550);
    // The limit of 1024 counts the code and its separator, so 1020 of the 2000 "z" remain. The
    // next check, 221, shows that the rest of the long line was consumed and not taken for a
    // reply.
    EXPECT_EQ(std::strlen(s.reply), 1024u - 4u);
    EXPECT_EQ(smtp_replies(&s), 221);
    EXPECT_LT(smtp_replies(&s), 0); // end of input
    std::fclose(s.in);
}

} // namespace
