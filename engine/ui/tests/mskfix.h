// Hand-made compiled masks in ECR of a temporary application folder, for
// the tests of the mask layer and the screen instructions.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/tests/engfix.h"
#include "engine/ui/msk.h"
#include "lang/cls.h"
#include "runtime/objfile.h"
#include "runtime/path.h"

namespace mskfix {

// A field: name, element count, input order number.
struct fspec {
    const char *name;
    int count, order;
};
// A list column: name, rows, order, item names.
struct cspec {
    const char *name;
    int rows, order;
    std::vector<const char *> items;
    // Shared by the whole column: make gives each item of it this kind, with length 4 for K_INT
    // and 10 for the others.
    int kind = K_STR8; // of the items
};

// Each test runs in a folder tree of its own, built by SetUp and removed by TearDown; make writes
// masks into its ECR folder and load brings them in by name.
struct Fix : ::testing::Test {
    std::string root;

    void SetUp() override
    {
        engfix::start();
        clskindreg(CK_M, msk_clslookup, msk_clsof); // as the engine's start does
        char tmpl[] = "/tmp/kvltest_mskfix_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::ofstream(root + "/kvlvolumes") << "0:.\n";
        mkdir((root + "/APPL").c_str(), 0755);
        mkdir((root + "/APPL/ECR").c_str(), 0755);
        std::ofstream(root + "/APPL/.users");
        // Set once the volume list and the folders exist and before vol_init and fold_set, which
        // need them in place.
        setenv("KVLDIR", root.c_str(), 1);
        ASSERT_GE(vol_init(nullptr), 0);
        ASSERT_GE(fold_set("APPL", nullptr), 0) << langfix::errname();
        clrerr();
    }
    void TearDown() override
    {
        msk_release(0, 1, 0);
        int32_t none[1] = {0};
        clspathset(CK_M, none);
        // The variable goes back to the source tree before the folder is deleted, so a later test
        // in the same process doesn't inherit a path that is gone.
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        std::system(("rm -rf " + root).c_str());
        clrerr();
    }

    static int decl(engfix::prog &p, const char *name, int count, int kind = K_STR8, int len = 10)
    {
        return addexp(&p.o, 0, p.ide(name), stfint(&p.o, kind), stfint(&p.o, len), stfint(&p.o, count), 0);
    }

    // Lists are built from the last element to the first, each new node taking the previous head
    // as its last operand. For fields A and B, B is made with next 0, then A with next B, and the
    // head is A, so the chain keeps the caller's order.
    void make(const char *name, const char *abv, const std::vector<fspec> &fields,
              const std::vector<cspec> &cols = {}, int kind = 'v')
    {
        engfix::prog p;
        int head = 0;
        for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
            int disp = addexp(&p.o, 313, 0, 0, stfint(&p.o, f->order), 0, 0);
            head = addexp(&p.o, 340, decl(p, f->name, f->count), disp, 0, 0, head);
        }
        int chead = 0;
        for (auto c = cols.rbegin(); c != cols.rend(); ++c) {
            int ihead = 0;
            for (auto i = c->items.rbegin(); i != c->items.rend(); ++i) {
                int disp = addexp(&p.o, 313, 0, 0, stfint(&p.o, 0), 0, 0);
                ihead =
                    addexp(&p.o, 344, decl(p, *i, 0, c->kind, c->kind == K_INT ? 4 : 10), disp, 0, 0, ihead);
            }
            int rows = p.e(std::to_string(c->rows));
            // Under C++17 the right side of an assignment runs first, so the node is looked up
            // only after p.e has finished with the program.
            prg_exp(&p.o, rows)->w[5] = static_cast<uint16_t>(p.e("0"));
            int body = addexp(&p.o, 342, ihead, rows, 0, 0, 0);
            int hdr = addexp(&p.o, 342, 0, body, stfint(&p.o, c->order), 0, 0);
            int cname = addexp(&p.o, 0, p.ide(c->name), 0, 0, 0, 0);
            chead = addexp(&p.o, 341, cname, hdr, 0, 0, chead);
        }
        int root2 = addexp(&p.o, 0, 0, chead, 0, 0, 0);
        // The entry node holds the field chain and leads through root2 to the column chain, which
        // is 0 when there are no columns.
        p.o.entry = static_cast<uint16_t>(addexp(&p.o, 0, head, 0, 0, 0, root2));
        path_desc pd;
        // A failed ASSERT returns from make only; the calling test carries on unless it checks for
        // the failure.
        ASSERT_GE(path_make(&pd, "ECR", name, "msk", "APPL", nullptr, nullptr), 0);
        ASSERT_EQ(prg_write(&pd, &p.o, kind, 'L', "mask", abv), 0) << langfix::errname();
    }

    // Returns the slot number, or the negative result of msk_load.
    static int load(const char *name, const char *abv = "")
    {
        msk_slot q{};
        std::snprintf(q.name, sizeof q.name, "%s", name);
        std::snprintf(q.abv, sizeof q.abv, "%s", abv);
        int r = msk_load(&q, 1);
        return r < 0 ? r : q.slot;
    }

    // A class entry of a program: the name qualified by kind (0 none).
    static int clsent(engfix::prog &p, int kind, const char *name)
    {
        cla_ent e{};
        if (kind) {
            // Kinds map to odd codes: 1 gives 1, 2 gives 3, 8 gives 15.
            e.code = static_cast<uint16_t>(2 * kind - 1);
            e.name = static_cast<uint16_t>(p.ide(name));
        } else {
            // Codes up to 15 are kinds: the name sits beyond them.
            p.ide("_padding_of_sixteen_");
            e.code = static_cast<uint16_t>(p.ide(name));
        }
        return addcla(&p.o, &e);
    }
};

} // namespace mskfix
