// Checks of received objects: which node words are links.
#include <gtest/gtest.h>

#include "comm/rq.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/objchk.h"
#include "runtime/err.h"
#include "runtime/obj.h"

namespace {

// Owns one object for the length of a case, so the nodes of one case can't add to the node count
// of the next.
struct Obj {
    prg_obj o{};
    Obj() { EXPECT_EQ(cobjinit(&o, 0), 0); }
    ~Obj() { prg_free(&o); }
};

// The check relies on lang_nodelinks to tell links from plain numbers. With two nodes in the
// object, 300 or 2000 in a size word passes, while 9 in the next word is refused with -E_BADARG.
TEST(ObjChk, CreateFieldNodesCarrySizesOtherNodesLinks)
{
    rq_linksfn old = rq_setlinks(lang_nodelinks);
    struct {
        const char *what;
        int code, w3, w4, w5; // the second node's words (the object has two nodes)
        bool ok;
    } cases[] = {
        {"field node longer than the node count", N_EMPTY, 300, 4, 0, true},
        {"field node chained to the first node", N_EMPTY, 2000, 1, 1, true},
        {"field node with its next link outside", N_EMPTY, 10, 1, 9, false},
        {"key node: a part number and a part count", N_KEYNAME, 3, 16, 0, true},
        {"key node with its next link outside", N_KEYNAME, 1, 2, 9, false},
        {"table field: offset and length", N_FIELD, 300, 400, 0, true},
    };
    for (auto &c : cases) {
        Obj ob;
        ASSERT_GT(addexp(&ob.o, N_EMPTY, 0, 8, 1, 0, 0), 0);
        ASSERT_GT(addexp(&ob.o, c.code, 0, c.w3, c.w4, 0, c.w5), 0);
        clrerr();
        EXPECT_EQ(rq_objchk(&ob.o), c.ok ? 0 : -E_BADARG) << c.what;
    }
    // The setting outlives this test, so the function that was installed before goes back.
    rq_setlinks(old);
}

} // namespace
