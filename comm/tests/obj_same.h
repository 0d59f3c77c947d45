// Field-by-field comparison of two compiled objects in memory, shared by the
// tests of the object transfer and of remote loads.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/obj.h"

namespace rfstest {

// A failed ASSERT returns from this helper only, so the caller still goes on to the next table; id
// tells which one differed.
inline void expect_same_table(const gc_tab &a, const gc_tab &b, const char *id)
{
    ASSERT_EQ(a.count, b.count) << id;
    ASSERT_EQ(a.esize, b.esize) << id;
    // Stops when just one side is null, so memcmp below never gets a null pointer.
    ASSERT_EQ(a.data == nullptr, b.data == nullptr) << id;
    if (a.data) {
        // Slot 0 is compared along with entries 1 to count: count 3 and esize 8 give 32 bytes.
        EXPECT_EQ(memcmp(a.data, b.data, size_t(a.count + 1) * size_t(a.esize)), 0) << id;
    }
}

inline void expect_same_object(prg_obj &a, prg_obj &b)
{
    EXPECT_STREQ(a.name, b.name);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.entry, b.entry);
    expect_same_table(a.t_exp, b.t_exp, "exp");
    expect_same_table(a.t_int, b.t_int, "int");
    expect_same_table(a.t_dcb, b.t_dcb, "dcb");
    expect_same_table(a.t_stu, b.t_stu, "stu");
    expect_same_table(a.t_ide, b.t_ide, "ide");
    expect_same_table(a.t_cla, b.t_cla, "cla");
    // Unequal counts return here, before the loop could index past b's last entry, and leave the
    // tables after it unchecked. Entries are matched by cls and name, not as raw bytes.
    ASSERT_EQ(a.t_cid.count, b.t_cid.count);
    for (int i = 1; i <= a.t_cid.count; i++)
        EXPECT_TRUE(prg_cid(&a, i)->cls == prg_cid(&b, i)->cls &&
                    prg_cid(&a, i)->name == prg_cid(&b, i)->name);
    expect_same_table(a.t_ins, b.t_ins, "ins");
    expect_same_table(a.t_lab, b.t_lab, "lab");
    expect_same_table(a.t_ist, b.t_ist, "ist");
    expect_same_table(a.t_est, b.t_est, "est");
}

} // namespace rfstest
