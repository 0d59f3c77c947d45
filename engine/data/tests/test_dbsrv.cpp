// Server channels: the connect text of a database on the host named by
// KVLHSD, the refusals before the table layer's start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "datafix.h"
#include "engine/data/dbsrv.h"
#include "lang/sysv.h"

namespace {

TEST(DbSrv, BeforeAndAfterTheStart)
{
    datafix::folder f;
    // Without the table layer's variables there is no qsvmem to send.
    EXPECT_EQ(db_connect("APPL", 1, 1), -6);
    EXPECT_STREQ(err_get().name, "Qsvmem");
    clrerr();
    EXPECT_EQ(srv_open(-1, "far"), -50);
    EXPECT_STREQ(err_get().name, "far");

    setenv("KVLHSD", "dbhost", 1);
    if (!sysv_class()) {
        ASSERT_EQ(ini_varsys(langfix::cls_s), 0);
    }
    ASSERT_EQ(dbv_init(), 0);
    unsetenv("KVLHSD");
    srv_setapp("apphost", "korval");
    char text[256];
    struct {
        const char *host, *service, *want;
    } cases[] = {
        {"dbhost", "korval", "apphost:korval@APPL"},
        {"dbhost", "", "apphost@APPL"},
        {"other", "korval", "APPL"},
        {"", "korval", "APPL"},
        {"apphost", "korval", "APPL"},
    };
    for (auto &c : cases) {
        srv_setapp("apphost", c.service);
        db_connecttext(text, sizeof text, c.host);
        EXPECT_STREQ(text, c.want) << c.host << " " << c.service;
    }
}

} // namespace
