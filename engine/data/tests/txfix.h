// Helpers of the text-table tests: dictionaries, opening by name, the
// fixture that makes the driver kinds 0 and 1 reachable.  A program that
// includes this defines `road()`, which makes the channels of the driver
// kinds reachable on the local host.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "datafix.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/otab.h"
#include "engine/data/srf.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/sysv.h"
#include "runtime/be.h"
#include "runtime/obj.h"

void road();

namespace txcases {

// The dictionary of a table from a field-definition text.
inline void dictionary(const datafix::folder &f, const char *name, const std::string &srf)
{
    f.put(std::string("FIL/") + name + ".srf", srf);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    tab_desc d;
    ASSERT_EQ(fil_rdsrf(&d, name, pool), 0) << err_get().name;
    ASSERT_EQ(fil_wrfde(&d, 0), 0);
    kvg_free(pool);
}

inline std::string srf(const char *abbr, int driver, const std::string &fields, const std::string &idx)
{
    return std::string("#<KvlFL>@(#)1.0.0.0 T\n") + abbr + "\n\n" + std::to_string(driver) + "\n" + fields +
           idx;
}

// Opens a table by name at level 1: its number or minus an error.
inline int open(const char *name, int level = 1, const char *abbr = "")
{
    open_req q{};
    std::snprintf(q.name, sizeof q.name, "%s", name);
    std::snprintf(q.abbr, sizeof q.abbr, "%s", abbr);
    clrerr();
    int r = opifnot(&q, 1, level);
    return r < 0 ? r : q.number;
}

inline tab_desc *desc(int n)
{
    tab_desc *d = nullptr;
    EXPECT_EQ(tab_get(n, &d), 0);
    return d;
}

// Closes every table for good (their pools freed).  A close has no reply:
// a request that has one follows, so that a server has done the close.
inline void closeall()
{
    tab_release(0, 1, 0, -1);
    db_flushprg();
}

class Txt : public ::testing::Test {
protected:
    datafix::folder f;
    void SetUp() override
    {
        static bool once = false;
        if (!once) {
            once = true;
            if (!sysv_class()) {
                ASSERT_EQ(ini_varsys(langfix::cls_s), 0);
            }
            ASSERT_EQ(dbv_init(), 0);
            road();
        }
        clrerr();
    }
    void TearDown() override { closeall(); }
};

} // namespace txcases
