// The process's one recursion budget.
//
// Everything that nests on the C stack on behalf of a program's data (the
// evaluator's descent over a node tree, the interpreter's calls of
// sub-programs and functions) takes one level from the same budget, so a
// cyclic or absurdly deep structure ends in an error return instead of a
// stack overflow, however the levels mix.  Take a level with recur_guard
// for the scope of the nested call; when the budget is spent, ok is false
// and the caller reports its own error without going deeper.
#pragma once

#include "runtime/check.h"

inline constexpr int RECUR_MAX = 2000; // nested levels per process

namespace recur_detail {
inline int depth = 0; // levels taken; 0..RECUR_MAX
}

// Levels taken at this moment (0 outside any nested work).
inline int recur_depth() { return recur_detail::depth; }

// In line: the evaluator takes a level for every node it descends into.
class recur_guard {
public:
    recur_guard() : ok_(recur_detail::depth < RECUR_MAX)
    {
        if (ok_)
            ++recur_detail::depth;
    }
    ~recur_guard()
    {
        if (ok_) {
            KVL_ASSERT(recur_detail::depth > 0);
            --recur_detail::depth;
        }
    }
    recur_guard(const recur_guard &) = delete;
    recur_guard &operator=(const recur_guard &) = delete;
    // Whether a level was taken (false: the budget was spent).
    bool ok() const { return ok_; }

private:
    bool ok_;
};
