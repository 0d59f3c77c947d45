// Anchors for the benchmarks: the same operation timed, in this process,
// in an embedded Lua 5.4 and an embedded Python 3 (whose decimal module is
// libmpdec).  Each returns nanoseconds per operation with the cost of the
// empty loop taken off, or a negative number when the interpreter is not
// built in (KVL_HAVE_LUA, KVL_HAVE_PYTHON) or the code fails.
//
// Register an anchor as a benchmark with manual time, so that its Time
// column reads as nanoseconds per operation beside ours:
//   BENCHMARK_CAPTURE(BM_Anchor, lua_int, [] { return anchor_lua(...); })
//       ->UseManualTime()->Iterations(5);
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#ifdef KVL_HAVE_LUA
#include <lua.hpp>
#endif
#ifdef KVL_HAVE_PYTHON
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#endif

namespace anchor {

#ifdef KVL_HAVE_LUA
// Seconds for one run of a chunk.
inline double lua_run(lua_State *L, const std::string &chunk)
{
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK)
        return -1;
    auto t0 = std::chrono::steady_clock::now();
    int r = lua_pcall(L, 0, 0, 0);
    auto t1 = std::chrono::steady_clock::now();
    return r == LUA_OK ? std::chrono::duration<double>(t1 - t0).count() : -1;
}
#endif

// setup declares the operands as locals; expr is the expression timed.
inline double lua_ns(const char *setup, const char *expr, long n = 2000000)
{
#ifdef KVL_HAVE_LUA
    static lua_State *L = [] {
        lua_State *s = luaL_newstate();
        luaL_openlibs(s);
        return s;
    }();
    std::string head = std::string(setup) + "\nlocal x\nfor i = 1, " + std::to_string(n) + " do ";
    double full = lua_run(L, head + "x = " + expr + " end");
    double empty = lua_run(L, head + " end");
    if (full < 0 || empty < 0)
        return -1;
    return (full - empty) / static_cast<double>(n) * 1e9;
#else
    (void)setup;
    (void)expr;
    (void)n;
    return -1;
#endif
}

// timeit: setup and statement run inside one function, so the operands are
// local variables.  base is the statement whose time is taken off ("pass"
// for the empty loop).
inline double python_ns(const char *setup, const char *stmt, const char *base = "pass", long n = 1000000)
{
#ifdef KVL_HAVE_PYTHON
    static bool started = [] {
        Py_InitializeEx(0);
        return true;
    }();
    (void)started;
    PyObject *main = PyImport_AddModule("__main__");
    PyObject *g = PyModule_GetDict(main);
    std::string code = "import timeit\n"
                       "_setup = " +
                       std::string("'''") + setup +
                       "'''\n"
                       "_t = lambda s: min(timeit.repeat(s, setup=_setup, number=" +
                       std::to_string(n) +
                       ", repeat=3))\n"
                       "_ns = (_t('''" +
                       stmt + "''') - _t('''" + base + "''')) / " + std::to_string(n) + " * 1e9\n";
    PyObject *r = PyRun_String(code.c_str(), Py_file_input, g, g);
    if (!r) {
        PyErr_Print();
        return -1;
    }
    Py_DECREF(r);
    PyObject *ns = PyDict_GetItemString(g, "_ns");
    return ns ? PyFloat_AsDouble(ns) : -1;
#else
    (void)setup;
    (void)stmt;
    (void)base;
    (void)n;
    return -1;
#endif
}

// One benchmark iteration per measurement: the iteration's time is the
// anchor's nanoseconds per operation.
template <class F> void run(benchmark::State &state, F measure)
{
    for (auto _ : state) {
        double ns = measure();
        if (ns < 0) {
            state.SkipWithError("anchor not built in or failed");
            return;
        }
        state.SetIterationTime(ns * 1e-9);
    }
}

} // namespace anchor
