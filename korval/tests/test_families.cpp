// The instruction families korval hands over: once they are registered,
// every opcode of the core, data and interface families has a handler of
// its own.
#include "engine/core/tests/engfix.h"

#include "engine/core/instab.h"
#include "engine/core/start.h"
#include "engine/data/dbsvc.h"
#include "engine/ui/cli.h"

namespace {

TEST(Families, EveryCoreDataAndUiOpcodeHasAHandler)
{
    corefix::start();
    ASSERT_EQ(eval_init(1, nullptr), 0);
    static const ins_family more[] = {data_register, ui_register, nullptr};
    ASSERT_EQ(ins_init(prg_push, more), 0) << err_get().name;
    ins_reg(I_CHECKIN, checkin_i); // the start-up's own, as korval_main does
    const ins_fn *table = ins_default();
    int checked = 0;
    for (int op = 1; op < KVL_NOPCODE; op++) {
        kvl_family f = kvl_opfamily(op);
        if (f != kvl_family::core && f != kvl_family::data && f != kvl_family::ui)
            continue;
        const char *name = kwname(KW_INSTR, op);
        EXPECT_NE(table[op], ins_next) << op << " " << (name ? name : "");
        EXPECT_NE(table[op], data_notbuilt) << op << " " << (name ? name : "");
        EXPECT_NE(table[op], ui_notbuilt) << op << " " << (name ? name : "");
        checked++;
    }
    EXPECT_GT(checked, 100);
}

} // namespace
