// Pool allocation against the system allocator: one block allocated and
// freed at a time, and a batch of blocks released with its pool.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "runtime/mem.h"

namespace {

constexpr int BATCH = 1000;

// Called at the start of every benchmark run, so each variant sets its own mode, 2 for the _system
// names and 0 for the _arena ones.
void set_up(int mode) { Ini_malloc(512 * 1024, mode); }

void kvg_pair(benchmark::State &st, int mode)
{
    set_up(mode);
    // The pool is made outside the loop, so only the allocate and free pair is timed.
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    size_t n = static_cast<size_t>(st.range(0));
    for (auto _ : st) {
        void *b = kvg_malloc(p, n);
        benchmark::DoNotOptimize(b);
        kvg_memfree(p, b);
    }
    kvg_free(p);
}

void BM_malloc_pair(benchmark::State &st)
{
    size_t n = static_cast<size_t>(st.range(0));
    for (auto _ : st) {
        void *b = malloc(n);
        // Without this the compiler may drop the malloc and free pair altogether.
        benchmark::DoNotOptimize(b);
        free(b);
    }
}

void kvg_batch(benchmark::State &st, int mode)
{
    set_up(mode);
    size_t n = static_cast<size_t>(st.range(0));
    for (auto _ : st) {
        // Here creating and freeing the pool are timed, spread over 1000 blocks; the blocks are
        // not freed singly, kvg_free() releases them with the pool.
        pool_hdl p = kvg_newpool(nullptr, nullptr);
        for (int i = 0; i < BATCH; i++)
            benchmark::DoNotOptimize(kvg_malloc(p, n));
        kvg_free(p);
    }
    st.SetItemsProcessed(st.iterations() * BATCH);
}

void BM_malloc_batch(benchmark::State &st)
{
    size_t n = static_cast<size_t>(st.range(0));
    // Made once outside the loop, so the allocation of the pointer list is not timed.
    std::vector<void *> v(BATCH);
    for (auto _ : st) {
        for (int i = 0; i < BATCH; i++) {
            v[i] = malloc(n);
            benchmark::DoNotOptimize(v[i]);
        }
        for (void *b : v)
            free(b);
    }
    st.SetItemsProcessed(st.iterations() * BATCH);
}

void BM_kvg_pair_system(benchmark::State &st) { kvg_pair(st, 2); }
void BM_kvg_pair_arena(benchmark::State &st) { kvg_pair(st, 0); }
void BM_kvg_batch_system(benchmark::State &st) { kvg_batch(st, 2); }
void BM_kvg_batch_arena(benchmark::State &st) { kvg_batch(st, 0); }

} // namespace

// Block sizes in bytes, read back through range(0); the leading arrow chains them onto the
// BENCHMARK line.
#define SIZES ->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)
BENCHMARK(BM_malloc_pair) SIZES;
BENCHMARK(BM_kvg_pair_system) SIZES;
BENCHMARK(BM_kvg_pair_arena) SIZES;
BENCHMARK(BM_malloc_batch) SIZES;
BENCHMARK(BM_kvg_batch_system) SIZES;
BENCHMARK(BM_kvg_batch_arena) SIZES;
