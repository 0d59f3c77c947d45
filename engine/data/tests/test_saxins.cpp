// Saxparse's engine side: settings, event variables handed to the called
// subprograms as arguments, and failures of a subprogram.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data/saxins.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        Ini_malloc(65536, 2);
        ASSERT_GT(kwtabini(), 0);
        int v = 0, s = 0;
        ASSERT_EQ(clsinit(&v, &s), 0);
        ASSERT_EQ(sax_sysvreg(), 0);
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

std::string narrow(const char16_t *s)
{
    std::string r;
    for (; s && *s; s++)
        r += *s < 0x80 ? char(*s) : '?';
    return r;
}

std::u16string wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// One call as the subprogram saw it: "program.label(arg|arg...)", each
// argument its elements joined by ",".
std::vector<std::string> calls;
std::string fail_label; // the label that ends with error 20

std::string arg_text(const arg_ent &a)
{
    if (a.kind != ARG_REF)
        return "<value>";
    int n = a.count[0] > 0 ? a.count[0] : 1;
    std::string s;
    for (int i = 0; i < n; i++) {
        val_rec v{};
        int16_t idx = int16_t(a.start[0] + i);
        if (varget(a.var, &idx, 1, &v) < 0)
            return "<error>";
        if (i)
            s += ",";
        if (v.kind == K_INT)
            s += std::to_string(v.integer);
        else if (v.kind == K_STR && v.text)
            s += narrow(wvarstr_text(v.text));
        cst_freetmp(&v);
    }
    return s;
}

int record(const char *program, const char *label, arg_ent *args)
{
    std::string c = std::string(program) + "." + label + "(";
    for (int i = 0; args[i].kind != ARG_END; i++)
        c += (i ? "|" : "") + arg_text(args[i]);
    calls.push_back(c + ")");
    if (fail_label == label)
        return seterr(E_NOTFOUND, "SUB");
    return 0;
}

struct settings {
    settings(std::vector<std::pair<int, const char *>> list)
    {
        for (int e = 0; e < SAX_NEVENT; e++)
            saxv_set(e, u"");
        for (auto [e, s] : list)
            saxv_set(e, wide(s).c_str());
        calls.clear();
        fail_label.clear();
        sax_setcall(record);
    }
};

int parse(const std::string &doc)
{
    std::u16string w = wide(doc);
    return saxparse(w.data(), int(w.size()));
}

TEST(SaxIns, SettingsAndBinding)
{
    char prog[SAX_SETLEN + 1], label[SAX_SETLEN + 1];
    saxv_bind(u"PROG.LAB", prog, label);
    EXPECT_STREQ(prog, "PROG");
    EXPECT_STREQ(label, "LAB");
    saxv_bind(u"LAB", prog, label);
    EXPECT_STREQ(prog, "");
    EXPECT_STREQ(label, "LAB");
    saxv_bind(u"A.B.C", prog, label); // split at the first full stop
    EXPECT_STREQ(prog, "A");
    EXPECT_STREQ(label, "B.C");

    // Indices above 10 are ignored; texts are cut to 64 characters.
    saxv_set(11, u"X");
    char16_t out[SAX_SETLEN + 1];
    saxv_get(11, out);
    EXPECT_EQ(out[0], 0);
    std::u16string longer(80, u'L');
    saxv_set(3, longer.c_str());
    saxv_get(3, out);
    EXPECT_EQ(std::u16string(out), longer.substr(0, 64));
    saxv_set(3, u"");
}

TEST(SaxIns, EventsReachTheirSubprograms)
{
    settings s({{SAX_START, "P.START"},
                {SAX_END, "END"},
                {SAX_CHARS, "TEXT"},
                {SAX_PI, "PI"},
                {SAX_COMMENT, "COM"},
                {SAX_NSSTART, "NS"},
                {SAX_NSEND, "NSE"},
                {SAX_DECL, "DECL"},
                {SAX_CDSTART, "CD1"},
                {SAX_CDEND, "CD2"}});
    ASSERT_EQ(parse("<?xml version='1.0'?><x:a xmlns:x='urn:t' k='v' m='w'><b/>t<!--c-->"
                    "<?p d?><![CDATA[z]]></x:a>"),
              0)
        << err_get().name;
    std::vector<std::string> expected = {
        ".DECL(1.0||-1)", ".NS(x|urn:t)",  "P.START(urn:t:a|2|k,m|v,w)",
        "P.START(b|0||)", // no attributes: one empty element each
        ".END(b)",        ".TEXT(t)",      ".COM(c)",
        ".PI(p|d)",       ".CD1()",        ".TEXT(z)",
        ".CD2()",         ".END(urn:t:a)", ".NSE(x)",
    };
    EXPECT_EQ(calls, expected);
    // The per-call variables are gone once the parse is over: a second
    // parse makes them again.
    calls.clear();
    ASSERT_EQ(parse("<q r='1'/>"), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"P.START(q|1|r|1)", ".END(q)"}));
}

TEST(SaxIns, FailuresAndTruncation)
{
    settings s({{SAX_START, "S"}, {SAX_END, "E"}});
    fail_label = "E";
    EXPECT_EQ(parse("<a>\n<b/><c/></a>"), -E_NOTFOUND);
    EXPECT_STREQ(err_get().name, "parsing aborted(2,4),SUB");
    EXPECT_EQ(calls.size(), 3u); // <a>, <b>, then the failing end of b
    // A document that stops before its root is closed.
    settings t({{SAX_START, "S"}});
    EXPECT_EQ(parse("<a><b>"), -E_SYNTAX);
    EXPECT_STREQ(err_get().name, "no element found(1,6)");
    EXPECT_EQ(calls.size(), 2u);
    // No subprogram configured: only checked.
    settings none({});
    EXPECT_EQ(parse("<a><b></a>"), -E_SYNTAX);
    EXPECT_STREQ(err_get().name, "mismatched tag(1,8)");
    EXPECT_TRUE(calls.empty());
}

} // namespace
