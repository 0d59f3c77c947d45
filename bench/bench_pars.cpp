// The run-time parser against a peer: 100,000 generated expressions of 5 to
// 50 tokens, compiled by pars_string and, written in Lua syntax, by Lua 5.4's
// load() in the same run.  Items processed are expressions.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "engine/core/pars.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/kw.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"

namespace {

constexpr int COUNT = 100000;

// One expression in both syntaxes, built from a token budget.
struct gen {
    // A fixed seed and a plain modulo instead of a library distribution keep the drawn numbers the
    // same in every run.
    std::mt19937 rng{2024};
    int tokens = 0;

    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    std::pair<std::string, std::string> operand()
    {
        tokens++;
        static const char *names[] = {"a", "total", "x1", "rate", "qty", "price"};
        switch (pick(4)) {
        case 0: {
            std::string n = names[pick(6)];
            return {n, n};
        }
        case 1: {
            std::string n = std::to_string(pick(100000));
            return {n, n};
        }
        case 2: {
            std::string n = std::to_string(pick(1000)) + "." + std::to_string(pick(100));
            return {n, n};
        }
        default: {
            std::string s = "\"s" + std::to_string(pick(100)) + "\"";
            return {s, s};
        }
        }
    }

    // tokens counts over the whole expression, not per branch, and each case raises it, so the
    // recursion must end. Operands appear only once the budget is reached, so the final count
    // passes it: with budget 5, two pairs of parentheses make 4, an operator 5, and its two
    // operands 7.
    std::pair<std::string, std::string> expr(int budget)
    {
        if (budget <= 1 || tokens >= budget)
            return operand();
        switch (pick(6)) {
        case 0: { // parentheses
            tokens += 2;
            auto e = expr(budget);
            return {"(" + e.first + ")", "(" + e.second + ")"};
        }
        case 1: { // built-in call
            tokens += 3;
            auto e = expr(budget);
            return {"abs(" + e.first + ")", "abs(" + e.second + ")"};
        }
        default: {
            // The two tables run in step, one index serving both; only equal and not equal are
            // spelled differently. No parentheses are added, so each parser has to settle the
            // precedence itself.
            static const char *ours[] = {"+", "-", "*", "/", "^", "=", "<>", "<=", " and ", " or "};
            static const char *lua[] = {"+", "-", "*", "/", "^", "==", "~=", "<=", " and ", " or "};
            int op = pick(10);
            tokens++;
            // Separate declarators are evaluated in order, so the left side takes its random
            // numbers first.
            auto l = expr(budget), r = expr(budget);
            return {l.first + ours[op] + r.first, l.second + lua[op] + r.second};
        }
        }
    }
};

struct corpus {
    std::vector<std::string> ours, lua;
    long tokens = 0;
    corpus()
    {
        gen g;
        for (int i = 0; i < COUNT; i++) {
            g.tokens = 0;
            // Gives 5 to 50, since pick(46) returns 0 to 45.
            int budget = 5 + g.pick(46);
            auto e = g.expr(budget);
            ours.push_back("@" + e.first);
            // A Lua chunk consists of statements, so a bare expression needs the return.
            lua.push_back("return " + e.second);
            tokens += g.tokens;
        }
    }
};

const corpus &texts()
{
    // Built on first use and shared, so both parsers get the same expressions.
    static corpus c;
    return c;
}

void start()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    Ini_malloc(262144, 2);
    dcbinit();
    kwtabini();
    int v, s;
    clsinit(&v, &s);
}

void BM_pars_string(benchmark::State &state)
{
    start();
    const corpus &c = texts();
    prg_obj o;
    cobjinit(&o, 0);
    long failed = 0;
    for (auto _ : state) {
        for (const std::string &t : c.ours) {
            // One object is reused for all expressions; after a failure it is freed and set up
            // anew, so nothing half built reaches the next one.
            cobjreset(&o);
            if (pars_string(&o, t.c_str()) < 0) {
                failed++;
                clrerr();
                prg_free(&o);
                cobjinit(&o, 0);
            }
        }
    }
    prg_free(&o);
    state.SetItemsProcessed(state.iterations() * COUNT);
    // Summed over all iterations, not per pass through the corpus.
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["tokens/expr"] = static_cast<double>(c.tokens) / COUNT;
}
BENCHMARK(BM_pars_string)->Unit(benchmark::kMillisecond);

void BM_lua_load(benchmark::State &state)
{
    const corpus &c = texts();
    lua_State *L = luaL_newstate();
    long failed = 0;
    for (auto _ : state) {
        for (const std::string &t : c.lua) {
            if (luaL_loadbufferx(L, t.data(), t.size(), "=expr", "t") != LUA_OK)
                failed++;
            // The load leaves exactly one value on the stack, the compiled function or the error
            // message, so one pop fits both; the function is not run.
            lua_pop(L, 1);
        }
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * COUNT);
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_lua_load)->Unit(benchmark::kMillisecond);

} // namespace
