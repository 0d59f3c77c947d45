// Evaluation of typical expressions through the engine's table: integer,
// decimal and string arithmetic and a built-in call.  Items processed are
// expression nodes, so the rate reads as the evaluator's cost per node.
#include <benchmark/benchmark.h>

#include "bench/anchor.h"

#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "runtime/dec.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

eval_tab tab;

struct prog {
    prg_obj o{};
    prog()
    {
        static bool started = false;
        if (!started) {
            Ini_malloc(65536, 2);
            dcbinit();
            evalini_std(&tab);
            evalset(&tab);
            started = true;
        }
        cobjinit(&o, 0);
    }
    ~prog() { prg_free(&o); }
    int I(int32_t v) { return addexp(&o, N_LDINT, stfint(&o, v), 0, 0, 0, 0); }
    int D(const char *text)
    {
        dec_num d{};
        strdcb(&d, text);
        return addexp(&o, N_LDDCB, stfdcb(&o, &d), 0, 0, 0, 0);
    }
    int S(const char *text) { return addexp(&o, N_LDSTU, stfutf8(&o, text), 0, 0, 0, 0); }
    int op(int code, int a, int b = 0) { return addexp(&o, code, 0, a, b, 0, 0); }
    // Call of built-in code with its arguments chained through word 5.
    int call(int code, std::initializer_list<int> args)
    {
        int first = 0, prev = 0;
        for (int a : args) {
            if (prev)
                prg_exp(&o, prev)->w[5] = static_cast<uint16_t>(a);
            else
                first = a;
            prev = a;
        }
        return addexp(&o, code, static_cast<int>(args.size()), first, 0, 0, 0);
    }
};

// The result record lives across iterations, as an instruction's does: a
// string result refills the string it already has.
void run(benchmark::State &state, prog &p, int top)
{
    val_rec v{};
    for (auto _ : state) {
        int r = calcchk(&v, &p.o, top);
        if (r < 0) {
            state.SkipWithError("evaluation failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    cst_freetmp(&v);
    state.SetItemsProcessed(state.iterations() * top); // nodes built last to first
}

// (7 * 6 + 5) - 8 / 2 >= 40
void BM_Integer(benchmark::State &state)
{
    prog p;
    int top = p.op(
        EV_GE, p.op(EV_SUB, p.op(EV_ADD, p.op(EV_MUL, p.I(7), p.I(6)), p.I(5)), p.op(EV_DIV, p.I(8), p.I(2))),
        p.I(40));
    run(state, p, top);
}
BENCHMARK(BM_Integer);

// 1.25 * 3.5 + 0.75 - 2 / 3
void BM_Decimal(benchmark::State &state)
{
    prog p;
    int top = p.op(EV_SUB, p.op(EV_ADD, p.op(EV_MUL, p.D("1.25"), p.D("3.5")), p.D("0.75")),
                   p.op(EV_DIV, p.I(2), p.I(3)));
    run(state, p, top);
}
BENCHMARK(BM_Decimal);

// "customer " + "number" + " 12345" = "customer number 12345"
void BM_String(benchmark::State &state)
{
    prog p;
    int top = p.op(EV_EQ, p.op(EV_ADD, p.op(EV_ADD, p.S("customer "), p.S("number")), p.S(" 12345")),
                   p.S("customer number 12345"));
    run(state, p, top);
}
BENCHMARK(BM_String);

// mid$("abcdefgh", 2, 3) when the built-ins are linked in, else 2 ^ 10.
void BM_Builtin(benchmark::State &state)
{
    prog p;
    int top;
    if (evalget(&tab, 57) != evaldef) {
        top = p.call(57, {p.S("abcdefgh"), p.I(2), p.I(3)});
    } else {
        state.SetLabel("no built-ins linked: power");
        top = p.op(EV_POW, p.I(2), p.I(10));
    }
    run(state, p, top);
}
BENCHMARK(BM_Builtin);

// 7: a single constant.
void BM_Constant(benchmark::State &state)
{
    prog p;
    int top = p.I(7);
    run(state, p, top);
}
BENCHMARK(BM_Constant);

// 3 ^ 2.5: a fractional exponent, the power's slowest common path.
void BM_Power(benchmark::State &state)
{
    prog p;
    int top = p.op(EV_POW, p.I(3), p.D("2.5"));
    run(state, p, top);
}
BENCHMARK(BM_Power);

// ---- anchors: the same expressions with their operands in local variables,
// the empty loop taken off.  Lua's "/" divides in floating point and its
// string.sub counts to the last position; otherwise the operations match.
struct expr_case {
    const char *lua_setup, *lua_expr, *py_setup, *py_expr;
};
constexpr expr_case cases[] = {
    {"local a, b, c, d, e, f = 7, 6, 5, 8, 2, 40", "(a * b + c) - d / e >= f",
     "a, b, c, d, e, f = 7, 6, 5, 8, 2, 40", "x = (a * b + c) - d // e >= f"},
    {"local s1, s2, s3, s4 = 'customer ', 'number', ' 12345', 'customer number 12345'",
     "s1 .. s2 .. s3 == s4",
     "s1, s2, s3, s4 = \"customer \", \"number\", \" 12345\", \"customer number 12345\"",
     "x = s1 + s2 + s3 == s4"},
    {"local s, sub = 'abcdefgh', string.sub", "sub(s, 2, 4)", "s = \"abcdefgh\"", "x = s[1:4]"},
    {"local a, b = 3, 2.5", "a ^ b", "a, b = 3, 2.5", "x = a ** b"},
    {"local k = 7", "k", "k = 7", "x = k"},
};

void BM_AnchorLua(benchmark::State &state, int i)
{
    anchor::run(state, [i] { return anchor::lua_ns(cases[i].lua_setup, cases[i].lua_expr); });
}

void BM_AnchorPython(benchmark::State &state, int i)
{
    anchor::run(state, [i] { return anchor::python_ns(cases[i].py_setup, cases[i].py_expr); });
}

} // namespace

BENCHMARK_CAPTURE(BM_AnchorLua, Integer, 0)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_AnchorLua, String, 1)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_AnchorLua, Builtin, 2)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_AnchorLua, Power, 3)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_AnchorLua, Constant, 4)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_AnchorPython, Integer, 0)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_AnchorPython, String, 1)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_AnchorPython, Builtin, 2)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_AnchorPython, Power, 3)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_AnchorPython, Constant, 4)->UseManualTime()->Iterations(3);
