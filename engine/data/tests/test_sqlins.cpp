// Server specs of the SQL instructions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/data/sqlins.h"
#include "runtime/err.h"
#include "runtime/path.h"

namespace {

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
        EXPECT_STREQ(err_get().name, bad);
    }
    folder_tab[0].host[0] = 0;
}

} // namespace
