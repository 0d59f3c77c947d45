// Shared set-up of the server-side evaluation tests: the server table,
// open tables of a fixed record layout reached through the table hook, and
// builders of field, comparison and constant nodes.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "lang/fsr.h"
#include "langfix.h"
#include "runtime/be.h"

namespace fsrfix {

// Record layout: A int at 0, B 16-bit text of 3 characters at 4 (8 bytes),
// C int at 12, D int at 16; 20 bytes.
enum : int { OFF_A = 0, OFF_B = 4, OFF_C = 12, OFF_D = 16, RECLEN = 20 };

inline fsr_area *tabs[256];
inline fsr_area *findtab(int h) { return tabs[h & 0xFF]; }

inline void start()
{
    langfix::start();
    static bool done = false;
    if (done)
        return;
    done = true;
    fsrsetup();
    woptini();
    fsr_settab(findtab);
}

// An open table with its own pool, entered under its handle.
struct table {
    fsr_area a{};
    uint8_t rec[RECLEN + 12]{}; // spare bytes after the record catch overruns in tests
    explicit table(int handle = 1, int reclen = RECLEN)
    {
        a.pool = kvg_newpool(nullptr, nullptr);
        a.handle = static_cast<int16_t>(handle);
        a.rec = rec;
        a.reclen = reclen;
        a.st[0] = a.st[1] = -1;
        std::snprintf(a.name, sizeof a.name, "T%d", handle);
        tabs[handle] = &a;
    }
    ~table()
    {
        tabs[a.handle] = nullptr;
        kvg_free(a.pool);
    }
    void setint(int off, int32_t v) { be_put32(rec + off, static_cast<uint32_t>(v)); }
    int32_t getint(int off) const { return static_cast<int32_t>(be_get32(rec + off)); }
    void settext(int off, const char *s)
    {
        std::memset(rec + off, 0, 8);
        for (int i = 0; s[i] && i < 3; ++i)
            rec[off + 2 * i + 1] = static_cast<uint8_t>(s[i]);
    }
    void row(int a_, const char *b, int c, int d)
    {
        setint(OFF_A, a_);
        settext(OFF_B, b);
        setint(OFF_C, c);
        setint(OFF_D, d);
    }
};

// A program in the pool of a table (the area takes it over) or its own.
struct prog {
    prg_obj o{};
    explicit prog(pool_hdl pool = 0) { EXPECT_EQ(cobjinit(&o, pool), 0); }
    ~prog()
    {
        if (o.pool)
            prg_clear(&o);
    }
    int node(int w0, int w1 = 0, int w2 = 0, int w3 = 0, int w4 = 0, int w5 = 0)
    {
        return addexp(&o, w0, w2, w3, w4, w1, w5);
    }
    prg_node *at(int i) { return prg_exp(&o, i); }
    // The object as a record of its pool, for the area to take over.
    prg_obj *give() { return fsrobjtake(o.pool, &o); }
    int I(int v) { return node(N_LDINT, 0, stfint(&o, v)); }
    int S(const char *s) { return node(N_LDSTU, 0, stfutf8(&o, s)); }
    int fld(int off, int kind = K_INT, int len = 0, int handle = 1)
    {
        return node(N_FIELD, kind, handle, off, len);
    }
    int A(int h = 1) { return fld(OFF_A, K_INT, 0, h); }
    int B(int h = 1) { return fld(OFF_B, K_WSTR, 3, h); }
    int C(int h = 1) { return fld(OFF_C, K_INT, 0, h); }
    int D(int h = 1) { return fld(OFF_D, K_INT, 0, h); }
    int op(int code, int l, int r) { return node(code, 0, 0, l, r); }
    // Chains nodes through word 5 and answers the first.
    int chain(std::initializer_list<int> ns)
    {
        int prev = 0, first = 0;
        for (int n : ns) {
            if (prev)
                at(prev)->w[5] = static_cast<uint16_t>(n);
            else
                first = n;
            prev = n;
        }
        return first;
    }
};

// The result and the name of the first error since the last check; clears
// the error state for the next one.
inline std::string err(int r)
{
    std::string s = std::to_string(r) + " " + langfix::errname();
    clrerr();
    return s;
}

} // namespace fsrfix
