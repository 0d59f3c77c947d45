// Tool start-up library: message texts as formats, the node list, the
// compile operation's clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devtools/common/kvltool.h"
#include "lang/eval.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

// Exercises three services shared by the command-line tools. A table of message texts is tried as
// formats, the node list is filled from a fresh pool until it refuses an entry, and a compile is
// run with a stub grammar that fails. The last two tests install process-wide hooks, for the trap
// and the grammar, and set them back to null at the end so that later tests do not inherit them.
TEST(ToolFormat, MessageTextsDriveFormatsOnlyWithTheExpectedConversions)
{
    struct {
        const char *id, *msg;
        int n;
        const char *want;
    } cases[] = {
        {"one int", "Erreur %d", 1, "Erreur 42"},
        {"short", "Erreur %hd", 1, "Erreur 42"},
        {"width", "Erreur %5d", 1, "Erreur    42"},
        {"percent", "100%% : %d", 1, "100% : 42"},
        {"two ints", "Ligne %d, colonne %d", 2, "Ligne 42, colonne 7"},
        {"string", "Erreur %s", 1, "Erreur %s 42"},
        {"written count", "Erreur %n", 1, "Erreur %n 42"},
        {"too many", "%d %d", 1, "%d %d 42"},
        {"too few", "Ligne %d", 2, "Ligne %d 42 7"},
        {"star width", "%*d", 1, "%*d 42"},
        {"positional", "%1$d", 1, "%1$d 42"},
        {"cut at the end", "Erreur %", 1, "Erreur % 42"},
        {"empty", "", 1, " 42"},
    };
    for (auto &c : cases) {
        char out[128];
        // Both values are passed every time and c.n says how many count: with n = 1 the 7 must not
        // appear. A text without exactly n int conversions is kept verbatim and the values follow
        // it.
        tool_fmtints(out, sizeof out, c.msg, c.n, 42, 7);
        EXPECT_STREQ(out, c.want) << c.id;
    }
}

TEST(ToolNodeList, EntriesFromOneAndAReportedLimit)
{
    Ini_malloc(65536, 2);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(nodlstini(pool), 0);
    EXPECT_EQ(nodlst_add(7), 1);
    EXPECT_EQ(nodlst_add(9), 2);
    EXPECT_EQ(nodlst_get(2), 9);
    EXPECT_EQ(nodlst_get(3), 0);
    EXPECT_EQ(nodlst_get(0), 0);
    // Beyond 65502 entries the list refuses, and the parse's trap is told.
    static int thrown;
    thrown = 0;
    tool_setthrow([](int n) { thrown = n; });
    clrerr();
    int last = 0;
    // The loop stops at the first refusal, so last keeps the negative error whose positive form
    // the hook must have received.
    for (int i = 0; i < 70000 && last >= 0; i++)
        last = nodlst_add(i);
    EXPECT_LT(last, 0);
    EXPECT_EQ(thrown, -last);
    EXPECT_GT(nodlst.count, 65000);
    tool_setthrow(nullptr);
    nodlst = nod_list{};
    kvg_free(pool);
}

TEST(ToolCompile, AFailedGrammarLeavesNoProgram)
{
    Ini_malloc(65536, 2);
    // The stub adds an instruction before failing, so there is program memory to give back when
    // kvg_used is compared.
    tool_setgrammar([](prg_obj *p, const path_desc *, int) {
        addins(p, 1, 0, 0, 0, 0, 0);
        tool_setpos(3, 4);
        return seterr(E_SYNTAX, nullptr);
    });
    path_desc pd{};
    clrerr();
    uint64_t before = kvg_used();
    EXPECT_EQ(tool_compile(&pd, 'T'), -E_SYNTAX);
    EXPECT_EQ(tool_st().prg.pool, 0u);
    EXPECT_EQ(kvg_used(), before);
    EXPECT_EQ(tool_st().line, 3);
    char rep[512];
    tool_reporttext(rep, sizeof rep, nullptr);
    EXPECT_NE(std::strstr(rep, "3 4"), nullptr) << rep; // no message file: numbers follow
    tool_setgrammar(nullptr);
}

} // namespace
