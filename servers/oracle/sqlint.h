// Shared pieces of the SQL generator's files: a statement text that keeps
// its first failure, and the checks every builder makes.
#pragma once
#include <cstdio>

#include "runtime/err.h"
#include "runtime/varstr.h"
#include "servers/oracle/sqlgen.h"

// A statement text in the default pool.  The first failure of an append is
// kept in rc and every later append does nothing.
struct sqtext {
    var_str v{};
    int rc = 0;
    sqtext() { rc = varinit(kvg_defpool(), &v, 512); }
    ~sqtext() { varstr_freebuf(&v); }
    sqtext(const sqtext &) = delete;
    sqtext &operator=(const sqtext &) = delete;
    sqtext &operator<<(const char *s)
    {
        if (rc >= 0) {
            int r = varstr_cat(&v, s);
            if (r < 0)
                rc = r;
        }
        return *this;
    }
    sqtext &operator<<(long n)
    {
        char b[24];
        std::snprintf(b, sizeof b, "%ld", n);
        return *this << b;
    }
    void clear() { varstr_clear(&v); }
    const char *c() const { return v.text ? v.text : ""; }
    int len() const { return v.length; }
};

// The table of a handle with the generator's state, or error 26 named who.
ora_tab *sqg_tab_of(int h, const char *who);
