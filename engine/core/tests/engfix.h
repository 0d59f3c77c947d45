// Shared set-up of the interpreter tests: the language environment, the
// instruction and evaluator tables, and a builder of compiled programs in
// memory (instructions linked in order, expressions through the run-time
// parser, one position entry per instruction so the program can be written
// to a file and loaded again).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "engine/core/call.h"
#include "engine/core/ctlstk.h"
#include "engine/core/instab.h"
#include "engine/core/interp.h"
#include "engine/core/pars.h"
#include "engine/core/prgld.h"
#include "engine/core/tests/corefix.h"
#include "lang/cst.h"
#include "lang/var.h"
#include "runtime/objfile.h"
#include "runtime/val.h"

namespace engfix {

inline void start()
{
    static bool done = false;
    corefix::start();
    if (done)
        return;
    done = true;
    ASSERT_EQ(eval_init(1, nullptr), 0);
    ASSERT_EQ(ins_init(prg_push, nullptr), 0);
    clscreset(langfix::cls_v);
}

struct prog {
    prg_obj o{};
    int last = 0; // last instruction appended by seq
    prog() { EXPECT_EQ(cobjinit(&o, 0), 0); }
    ~prog() { prg_free(&o); }

    // Expression node of a text of the run-time grammar.
    int e(const std::string &text)
    {
        uint16_t entry = o.entry; // the parser sets the entry to its node
        int n = pars_string(&o, ("@" + text).c_str());
        o.entry = entry;
        EXPECT_GT(n, 0) << text << " " << langfix::errname();
        return n;
    }
    int ide(const char *name) { return stfide(&o, name); }
    // A bare expression node of a given code.
    int node_of(int code) { return addexp(&o, code, 0, 0, 0, 0, 0); }
    // An instruction not linked to anything.
    int ins(int op, int w1 = 0, int w3 = 0, int w4 = 0, int w5 = 0)
    {
        int n = addins(&o, op, w3, w4, w5, w1, 0);
        // Entry 0 of the positions: one header line.
        if (o.t_ist.count == 0 && gc_ext(&o.t_ist, 1) >= 0)
            prg_ist(&o, 0)->line = 1;
        pos_ent pe{static_cast<uint16_t>(n), 0};
        while (o.t_ist.count < n)
            gc_add(&o.t_ist, &pe, 1);
        return n;
    }
    // An instruction appended after the previous one of the sequence.
    int seq(int op, int w1 = 0, int w3 = 0, int w4 = 0, int w5 = 0)
    {
        int n = ins(op, w1, w3, w4, w5);
        if (last)
            prg_ins(&o, last)->w[2] = static_cast<uint16_t>(n);
        else
            o.entry = static_cast<uint16_t>(n);
        last = n;
        return n;
    }
    void set(int n, int word, int v) { prg_ins(&o, n)->w[word] = static_cast<uint16_t>(v); }
    int assign(const std::string &var, const std::string &value, int op = 0)
    {
        return seq(I_ASSIGNMENT, op, e(var), e(value));
    }
    void label(const char *name, int node) { addlab(&o, ide(name), node); }
    // Runs from the entry with no error branch set (as a program starts).
    int run(int show = 0)
    {
        ctx().errlabel[0] = ctx().intlabel[0] = 0;
        return execute(&o, o.entry, show);
    }
    prg_obj *operator&() { return &o; }
};

// The value of a global variable as a double (kind 302, 303, 305).
inline double num(const char *name, int index = 0)
{
    val_rec v{};
    var_desc *d = nullptr;
    if (varlookup(langfix::cls_v, name, &d) <= 0 || !d)
        return -999999;
    int16_t i = static_cast<int16_t>(index);
    int r = varget(d, &i, d->size > 1 ? 1 : 0, &v);
    if (r < 0)
        return -999998;
    double x = v.kind == K_INT ? v.integer : v.kind == K_DBL ? v.real : 0;
    if (v.kind == K_DEC) {
        val_rec w = v;
        rsconv(&w, K_DBL);
        x = w.real;
    }
    cst_freetmp(&v);
    return x;
}

inline void drop(const char *name)
{
    var_desc *d = nullptr;
    if (varlookup(langfix::cls_v, name, &d) > 0 && d)
        vardelete(d);
}

} // namespace engfix
