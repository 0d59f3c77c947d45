// Shared set-up of the language tests: memory, keywords, the class table
// with "S" and "V", and a small compiled program to put references in.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace langfix {

inline int cls_v, cls_s;

inline void start()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    Ini_malloc(65536, 2);
    ASSERT_GT(kwtabini(), 0);
    ASSERT_EQ(clsinit(&cls_v, &cls_s), 0);
    evalini_std(&eval_engine);
    evalset(&eval_engine);
    int32_t pv[] = {cls_v, 0}, ps[] = {cls_s, 0};
    clspathset(CK_V, pv);
    clspathset(CK_L, pv);
    clspathset(CK_S, ps);
    clspathset(CK_NONE, pv);
}

// A class of its own for one test, deleted at the end.
struct tmpcls {
    int cls;
    tmpcls(const char *name, int kind = CK_C, int data = 4096, int ndesc = 8, int grow = 1)
    {
        cls = clscreate(kvg_newpool(nullptr, nullptr), name, kind, data, ndesc, grow);
    }
    ~tmpcls()
    {
        if (cls > 0)
            clsdelete(cls);
    }
};

// A value record whose string is freed at the end.
struct val {
    val_rec v{};
    ~val() { cst_freetmp(&v); }
    val_rec *operator&() { return &v; }
    val_rec *operator->() { return &v; }
};

inline void setint(val_rec *v, int x)
{
    v->kind = K_INT;
    v->integer = x;
}

inline void settext(val_rec *v, const char *s) { ASSERT_EQ(cst_settext8(v, s), 0); }

inline std::string text(const val_rec *v)
{
    std::string r;
    if (v->kind != K_STR || !v->text)
        return "<kind " + std::to_string(v->kind) + ">";
    for (const char16_t *p = wvarstr_text(v->text); p && *p; ++p)
        r += static_cast<char>(*p);
    return r;
}

inline std::string errname()
{
    char b[256];
    return ::errname(b);
}

// A compiled program built in its own pool.
struct prog {
    prg_obj o{};
    prog() { EXPECT_EQ(cobjinit(&o, 0), 0); }
    ~prog() { prg_free(&o); }
    prg_obj *operator&() { return &o; }
    int node(int w0, int w1 = 0, int w2 = 0, int w3 = 0, int w4 = 0, int w5 = 0)
    {
        return addexp(&o, w0, w2, w3, w4, w1, w5);
    }
    prg_node *at(int i) { return prg_exp(&o, i); }
    // Reference entry of a variable name with a class entry.
    int ref(const char *name, int clsent = 0)
    {
        cid_ent e{};
        e.cls = static_cast<uint16_t>(clsent);
        e.name = static_cast<uint16_t>(stfide(&o, name));
        return addcid(&o, &e);
    }
    int clsent(int a, int b)
    {
        cla_ent e{static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
        return addcla(&o, &e);
    }
    int intc(int v) { return node(N_LDINT, 0, stfint(&o, v)); }
};

} // namespace langfix
