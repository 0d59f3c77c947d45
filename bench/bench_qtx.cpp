// Archive store and load per object at 100, 1,000 and 10,000 objects: a
// fresh archive receives N new names the way the compiler adds them (under
// the archive lock: free index record, object, index record), then every
// object is loaded once.  The counters give microseconds per object; the
// cost per object should not grow with N.  BM_Floor measures, in the same
// run, the least a store or a load can cost: one lock, one 3 KiB
// positional write (or read), one unlock; store_x and load_x are the
// archive's costs in floors.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/qtx.h"
#include "runtime/qtxind.h"

namespace {

using clk = std::chrono::steady_clock;

// An installation root with one volume holding the folder DEMO.
struct install {
    std::string root;
    install()
    {
        static bool started = false;
        if (!started) {
            Ini_malloc(65536, 2);
            kvf_setspare("/dev/null");
            started = true;
        }
        char tmpl[] = "/tmp/kvlbenchqtxXXXXXX";
        root = mkdtemp(tmpl);
        std::string folder = root + "/vol/DEMO";
        mkdir((root + "/vol").c_str(), 0755);
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/.users");
        std::ofstream(root + "/kvlvolumes") << "A:" << root << "/vol\n";
        setenv("KVLDIR", root.c_str(), 1);
        vol_init(nullptr);
        kvf_reserve(16);
    }
    ~install()
    {
        for (int s = 1; s < QTX_SLOTS; s++)
            if (qtx_tab[s].ind || qtx_tab[s].data)
                qtx_close(s);
        kvf_reserve(0);
        std::system(("rm -rf " + root).c_str());
    }
};

void make(prg_obj &p, int v)
{
    std::memset(static_cast<void *>(&p), 0, sizeof p);
    p.pool = kvg_newpool(nullptr, nullptr);
    prg_init(&p);
    p.entry = 1;
    stfint(&p, v);
    for (int i = 0; i < 4; i++)
        addexp(&p, 302, 1, i, v & 0xFFFF, 0, 0);
    addins(&p, 10, v & 0xFF, 0, 0, 0, 0);
    stfide(&p, "NAME");
}

int add_new(int slot, const char *name, prg_obj &p)
{
    qtx_slot &s = qtx_tab[slot];
    std::snprintf(s.name, sizeof s.name, "%.12s", name);
    obj_hdr h{};
    h.version[0] = -1;
    h.kind = 't';
    h.subkind = 'L';
    h.entry = static_cast<int16_t>(p.entry);
    std::strcpy(h.text, "bench");
    int r;
    while ((r = qtx_lckhdr(s.data, 2)) == 0)
        usleep(1000);
    if (r < 0)
        return r;
    s.mode = ind_lookup(s.ind, name) >= 0 ? 2 : 0;
    int64_t fr = ind_free(s.ind);
    s.freerec = static_cast<int32_t>(fr < 0 ? 0 : fr);
    r = arch_gct(slot, &p, &h);
    qtx_lckhdr(s.data, 0);
    return r;
}

// Replaces the object of an indexed name the way the compiler does: the
// new version written under the archive lock, the record switched, the
// replaced version deleted under the lock.
int replace(int slot, const char *name, prg_obj &p)
{
    qtx_slot &s = qtx_tab[slot];
    int64_t off = ind_lookup(s.ind, name);
    if (off < 0)
        return off < -1 ? static_cast<int>(off) : -1;
    int r = add_new(slot, name, p); // mode 2: the record is left as it is
    if (r < 0)
        return r;
    uint32_t old = 0;
    if ((r = ind_switch(s.ind, off, s.hda, &old)) < 0)
        return r;
    while ((r = qtx_lckhdr(s.data, 2)) == 0)
        usleep(1000);
    if (r < 0)
        return r;
    s.hda = old;
    r = efface(slot);
    qtx_lckhdr(s.data, 0);
    return r;
}

// The floor, per object, measured once per process (microseconds).
struct floor_us {
    double store = 0, load = 0;
};

floor_us floor_measure()
{
    static floor_us f;
    if (f.store > 0)
        return f;
    char tmpl[] = "/tmp/kvlbenchfloorXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return f;
    unlink(tmpl);
    constexpr int N = 10000;
    std::string blk(3072, 'x');
    auto lock = [fd](short type) {
        struct flock fl{};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_len = 12;
        return fcntl(fd, F_SETLK, &fl);
    };
    auto t0 = clk::now();
    for (int i = 0; i < N; i++) {
        lock(F_WRLCK);
        if (pwrite(fd, blk.data(), blk.size(), 12 + static_cast<off_t>(i) * 3072) < 0)
            break;
        lock(F_UNLCK);
    }
    auto t1 = clk::now();
    for (int i = 0; i < N; i++) {
        lock(F_RDLCK);
        if (pread(fd, blk.data(), blk.size(), 12 + static_cast<off_t>(i) * 3072) < 0)
            break;
        lock(F_UNLCK);
    }
    auto t2 = clk::now();
    close(fd);
    f.store = std::chrono::duration<double>(t1 - t0).count() / N * 1e6;
    f.load = std::chrono::duration<double>(t2 - t1).count() / N * 1e6;
    return f;
}

void BM_Archive(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    double store_s = 0, load_s = 0;
    for (auto _ : state) {
        install inst;
        int slot = qtx_ini(nullptr, "", "DEMO");
        if (slot <= 0) {
            state.SkipWithError("no archive");
            return;
        }
        char name[16];
        auto t0 = clk::now();
        for (int i = 0; i < n; i++) {
            prg_obj p;
            make(p, i);
            std::snprintf(name, sizeof name, "P%d", i);
            int r = add_new(slot, name, p);
            prg_free(&p);
            if (r < 0) {
                state.SkipWithError("store failed");
                return;
            }
        }
        auto t1 = clk::now();
        for (int i = 0; i < n; i++) {
            prg_obj p;
            std::memset(static_cast<void *>(&p), 0, sizeof p);
            p.pool = kvg_newpool(nullptr, nullptr);
            prg_init(&p);
            std::snprintf(name, sizeof name, "P%d", i);
            int r = qtx_load(slot, name, &p);
            prg_free(&p);
            if (r < 0) {
                state.SkipWithError("load failed");
                return;
            }
        }
        auto t2 = clk::now();
        store_s += std::chrono::duration<double>(t1 - t0).count();
        load_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    double objs = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.counters["store_us"] = store_s / objs * 1e6;
    state.counters["load_us"] = load_s / objs * 1e6;
    floor_us fl = floor_measure();
    if (fl.store > 0) {
        state.counters["store_x"] = store_s / objs * 1e6 / fl.store;
        state.counters["load_x"] = load_s / objs * 1e6 / fl.load;
        state.counters["floor_us"] = fl.store;
    }
}

// Replacing stored objects in an archive of N objects (as a compile-all
// over an existing archive does): freed blocks are reused first-fit and the
// replaced versions' blocks go back to the free chain.  At most 500 of the
// objects are replaced; the cost per replacement should not grow with N.
void BM_Replace(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const int k = std::min(n, 500);
    double rep_s = 0;
    for (auto _ : state) {
        install inst;
        int slot = qtx_ini(nullptr, "", "DEMO");
        if (slot <= 0) {
            state.SkipWithError("no archive");
            return;
        }
        char name[16];
        for (int i = 0; i < n; i++) {
            prg_obj p;
            make(p, i);
            std::snprintf(name, sizeof name, "P%d", i);
            int r = add_new(slot, name, p);
            prg_free(&p);
            if (r < 0) {
                state.SkipWithError("store failed");
                return;
            }
        }
        auto t0 = clk::now();
        for (int i = 0; i < k; i++) {
            prg_obj p;
            make(p, i + 1);
            std::snprintf(name, sizeof name, "P%d", static_cast<int>(static_cast<long>(i) * 7919 % n));
            int r = replace(slot, name, p);
            prg_free(&p);
            if (r < 0) {
                state.SkipWithError("replace failed");
                return;
            }
        }
        auto t1 = clk::now();
        rep_s += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    double objs = static_cast<double>(k) * static_cast<double>(state.iterations());
    state.counters["replace_us"] = rep_s / objs * 1e6;
    floor_us fl = floor_measure();
    if (fl.store > 0) {
        state.counters["replace_x"] = rep_s / objs * 1e6 / fl.store;
        state.counters["floor_us"] = fl.store;
    }
}

} // namespace

BENCHMARK(BM_Replace)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Archive)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
