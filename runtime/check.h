// Debug-only checks of what cannot happen.
//
// KVL_ASSERT(cond) states an invariant of this code: a slot pointer that
// must be live, a chain that must be bounded, a table that must be filled.
// In a build without NDEBUG (the Debug build) a false condition prints the
// condition, file and line on stderr and aborts; with NDEBUG the condition
// is not evaluated.  Anything that comes from outside (files, peers,
// programs, users, callers' arguments) is never checked this way: it gets
// an error return through seterr.
#pragma once

[[noreturn]] void kvl_assertfail(const char *cond, const char *file, int line);

#ifndef NDEBUG
#define KVL_ASSERT(cond) ((cond) ? static_cast<void>(0) : kvl_assertfail(#cond, __FILE__, __LINE__))
#else
#define KVL_ASSERT(cond) static_cast<void>(sizeof(!(cond)))
#endif
