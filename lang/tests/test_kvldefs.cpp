// The definitions file against the counts the language fixes: opcodes with
// handlers of their own, one number per token, names unique per kind.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lang/kvldefs.h"

TEST(KvlDefs, OpcodesWithHandlersOfTheirOwn)
{
    int total = 0;
    for (int op = 0; op < KVL_NOPCODE; ++op) {
        kvl_family f = kvl_opfamily(op);
        if (f == kvl_family::none)
            continue;
        ++total;
        ASSERT_TRUE(f == kvl_family::core || f == kvl_family::data || f == kvl_family::ui) << op;
    }
    EXPECT_EQ(total, 165);
    EXPECT_EQ(kvl_opfamily(I_ASSIGNMENT), kvl_family::core);
    EXPECT_EQ(kvl_opfamily(I_TO), kvl_family::none);
    EXPECT_EQ(kvl_opfamily(I_STABILITY), kvl_family::none);
}

// Two token names for one number would let two grammars disagree.
TEST(KvlDefs, TokensAndNodeCodesAreDistinct)
{
    std::set<int> tokens, nodes;
    std::set<std::string> names;
// The X-macro lists below keep their hand layout.
// clang-format off
#define KVL_TOKEN(name, number, meaning) \
    EXPECT_TRUE(tokens.insert(number).second) << #name; \
    EXPECT_TRUE(names.insert(#name).second) << #name;
#define KVL_NODE(name, number, family, meaning) \
    EXPECT_TRUE(nodes.insert(number).second) << #name; \
    EXPECT_TRUE(names.insert(#name).second) << #name;
#include "lang/kvldefs.def"
    EXPECT_TRUE(tokens.count(T_IDENT) && tokens.count(T_FUNCARGS));
}
// clang-format on
