// Server specs of the SQL instructions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/instab.h"
#include "engine/data/sqlins.h"
#include "lang/cst.h"
#include "lang/fsrprc.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/path.h"

namespace {

// The host is the part before the colon; if that is missing, KVLHSD, and if that is unset, the
// host of folder 0. The last character picks the kind, in either case.
TEST(SqlServer, SpecsToKindAndHost)
{
    std::snprintf(folder_tab[0].host, sizeof folder_tab[0].host, "apphost");
    struct {
        const char *spec, *hsd;
        int kind;
        const char *host;
    } ok[] = {
        {"O", "dbhost", 2, "dbhost"},   {"O", nullptr, 2, "apphost"},
        {"3", nullptr, 2, "apphost"},   {"o", nullptr, 2, "apphost"},
        {"h:5", "dbhost", 4, "h"},      {"s", nullptr, 4, "apphost"},
        {"S", nullptr, 4, "apphost"},   {":d", "dbhost", 5, "dbhost"},
        {"srv1:6", nullptr, 5, "srv1"}, {"D", "", 5, ""},
    };
    for (auto &c : ok) {
        // Null and empty differ: an unset variable falls back to apphost, while one set to an
        // empty string gives an empty host.
        if (c.hsd)
            setenv("KVLHSD", c.hsd, 1);
        else
            unsetenv("KVLHSD");
        sql_target t{};
        ASSERT_EQ(sql_server(c.spec, &t), 0) << c.spec;
        EXPECT_EQ(t.kind, c.kind) << c.spec;
        EXPECT_STREQ(t.host, c.host) << c.spec;
    }
    unsetenv("KVLHSD");
    for (const char *bad : {"OO", "", "h:", "h:X", "h:OO", "x", "4", ":"}) {
        clrerr();
        sql_target t{};
        EXPECT_EQ(sql_server(bad, &t), -E_FORMAT) << bad;
        // The error names the whole spec, not just the part that was rejected.
        EXPECT_STREQ(err_get().name, bad);
    }
    // The folder table is shared by the process, so the host is cleared again.
    folder_tab[0].host[0] = 0;
}

// Storpro heads a stored process: passed while a filter's process call
// runs it, error 4 anywhere else.
TEST(Storpro, PassesOnlyInsideAFilterProcess)
{
    Ini_malloc(65536, 2);
    sqlins_register();
    prg_obj p{};
    ASSERT_EQ(cobjinit(&p, 0), 0);
    int sp = addins(&p, I_STORPRO, 0, 0, 0, 0, 0);
    int next = addins(&p, I_EMPTY, 0, 0, 0, 0, 0);
    ASSERT_GT(sp, 0);
    // Links the two instructions by hand; the handler returns this link when it lets the program
    // continue.
    prg_ins(&p, sp)->w[2] = uint16_t(next);
    ins_fn h = ins_default()[I_STORPRO];
    clrerr();
    EXPECT_EQ(h(&p, sp), -E_NOTSUP);
    EXPECT_STREQ(err_get().name, "Storpro");
    fsrprc_state().incall = 1;
    EXPECT_EQ(h(&p, sp), next);
    // This state outlives the test, so the flag is put back.
    fsrprc_state().incall = 0;
    prg_clear(&p);
}

} // namespace
