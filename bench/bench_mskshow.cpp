// Showing a mask of 200 fields with their values to a client of level 66
// (the client session on a pipe, a thread draining it as the client would)
// beside writing the same bytes to a bare pipe in the same run, in chunks
// of the session's request buffer.  One iteration is one whole mask.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/chan.h"
#include "engine/core/instab.h"
#include "engine/core/interp.h"
#include "engine/ui/cli.h"
#include "engine/ui/msk.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/objfile.h"
#include "runtime/path.h"

namespace {

constexpr int FIELDS = 200;
constexpr int CHUNK = 1408; // the session's request buffer

// The client side: reads the pipe until it closes, counting the bytes
// (and keeping them while `keep` is set).
struct drain {
    int fd;
    std::atomic<long> got{0};
    std::atomic<bool> keep{false};
    std::vector<uint8_t> kept;
    std::thread t;
    explicit drain(int f) : fd(f)
    {
        t = std::thread([this] {
            uint8_t buf[65536];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
                if (keep)
                    kept.insert(kept.end(), buf, buf + n);
                got += n;
            }
        });
    }
    void wait_for(long total)
    {
        while (got < total)
            std::this_thread::yield();
    }
};

struct engine {
    int slot = 0;
    int to_engine[2]{}, from_engine[2]{};
    drain *client = nullptr;
    std::vector<uint8_t> one; // the bytes of one whole mask
    bool ok = false;
};

// Runs fn with the client pipe as standard output (the channel's
// descriptor), the benchmark's own output put back afterwards.
template <typename F> void on_channel(engine &e, F fn)
{
    std::fflush(stdout);
    int saved = dup(1);
    dup2(e.from_engine[1], 1);
    fn();
    dup2(saved, 1);
    close(saved);
}

void make_mask(const std::string &root)
{
    prg_obj o{};
    cobjinit(&o, 0);
    int head = 0;
    for (int n = FIELDS - 1; n >= 0; n--) {
        char name[16];
        std::snprintf(name, sizeof name, "F%d", n);
        int decl = addexp(&o, 0, stfide(&o, name), stfint(&o, K_STR8), stfint(&o, 20), stfint(&o, 1), 0);
        int disp = addexp(&o, 313, 0, 0, stfint(&o, n + 1), 0, 0);
        head = addexp(&o, 340, decl, disp, 0, 0, head);
    }
    int root2 = addexp(&o, 0, 0, 0, 0, 0, 0);
    o.entry = static_cast<uint16_t>(addexp(&o, 0, head, 0, 0, 0, root2));
    path_desc pd;
    path_make(&pd, "ECR", "BIG", "msk", "APPL", nullptr, nullptr);
    prg_write(&pd, &o, 'v', 'L', "mask", "BIG");
    prg_free(&o);
    (void)root;
}

engine &setup()
{
    static engine e;
    static bool done = false;
    if (done)
        return e;
    done = true;
    char tmpl[] = "/tmp/kvlbench_mskshow_XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::ofstream(root + "/kvlvolumes") << "0:.\n";
    for (const char *d : {"/tmp", "/APPL", "/APPL/ECR"})
        mkdir((root + d).c_str(), 0755);
    std::ofstream(root + "/APPL/.users");
    setenv("KVLDIR", root.c_str(), 1);
    Ini_malloc(65536, 2);
    int cv = 0, cs = 0;
    if (kwtabini() <= 0 || clsinit(&cv, &cs) != 0)
        return e;
    evalini_std(&eval_engine);
    evalset(&eval_engine);
    int32_t pv[] = {cv, 0}, ps[] = {cs, 0};
    clspathset(CK_V, pv);
    clspathset(CK_L, pv);
    clspathset(CK_S, ps);
    clspathset(CK_NONE, pv);
    vol_init(nullptr);
    kvf_setspare("/dev/null");
    kvf_reserve(8);
    if (eval_init(1, nullptr) < 0 || ins_init(prg_push, nullptr) < 0)
        return e;
    clskindreg(CK_M, msk_clslookup, msk_clsof);
    if (fold_set("APPL", nullptr) < 0)
        return e;
    make_mask(root);
    if (pipe(e.to_engine) != 0 || pipe(e.from_engine) != 0)
        return e;
    // The start-up lines: level 66, not a batch session.
    std::string lines;
    for (int i = 1; i <= 17; i++)
        lines += std::string(i == 2 ? "150066" : i == 16 ? "0" : "") + "\n";
    if (write(e.to_engine[1], lines.data(), lines.size()) != ssize_t(lines.size()))
        return e;
    // The session opening asks for a status (window 1) and runs the
    // identification exchange: a status byte, then an empty block.
    const uint8_t answers[] = {1, 0, 0, 0, 0, 0};
    if (write(e.to_engine[1], answers, sizeof answers) != ssize_t(sizeof answers))
        return e;
    e.client = new drain(e.from_engine[0]);
    int saved_in = dup(0);
    dup2(e.to_engine[0], 0);
    int r = inicom("", nullptr);
    if (r >= 0)
        on_channel(e, [&] { r = cli_start("APPL", 0, "", 0); });
    dup2(saved_in, 0);
    close(saved_in);
    if (r < 0) {
        std::fprintf(stderr, "session: error %d\n", errlast());
        return e;
    }
    msk_slot q{};
    std::snprintf(q.name, sizeof q.name, "BIG");
    if (msk_load(&q, 1) < 0) {
        std::fprintf(stderr, "mask: error %d\n", errlast());
        return e;
    }
    e.slot = q.slot;
    msk_slot *m = msk_get(e.slot);
    std::memcpy(m->objname, "W\x01", 3);
    for (int f = 0; f < m->nfld; f++) {
        m->flds[f].name[0] = 0x1E;
        m->flds[f].name[1] = static_cast<char>(f + 1);
        val_rec v{};
        char text[32];
        std::snprintf(text, sizeof text, "value of field %d", f);
        cst_settext8(&v, text);
        int16_t i = 0;
        varput(m->flds[f].var->var, &i, 1, &v);
        cst_freetmp(&v);
    }
    e.ok = true;
    return e;
}

// One whole mask: every field marked as not shown, shown, the requests
// written out.
void show_all(engine &e)
{
    msk_slot *m = msk_get(e.slot);
    for (int f = 0; f < m->nfld; f++)
        chav(3, m->flds[f].var, 0, 0);
    for (int f = 1; f <= m->nfld; f++)
        fld_show(e.slot, f, 0);
    com_flush(cli_channel());
}

void BM_ShowMask(benchmark::State &state)
{
    engine &e = setup();
    if (!e.ok) {
        state.SkipWithError("the engine side could not start");
        return;
    }
    long before = e.client->got;
    on_channel(e, [&] {
        // The bytes of one mask, kept once for the bare pipe (the client
        // side catches up while the engine side waits).
        if (e.one.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            e.client->keep = true;
            show_all(e);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            e.client->keep = false;
            e.one = e.client->kept;
            before = e.client->got;
        }
        for (auto _ : state)
            show_all(e);
    });
    e.client->wait_for(before + long(e.one.size()) * long(state.iterations()));
    state.SetBytesProcessed(int64_t(e.one.size()) * state.iterations());
    state.counters["bytes_per_mask"] = double(e.one.size());
}
BENCHMARK(BM_ShowMask);

void BM_BarePipe(benchmark::State &state)
{
    engine &e = setup();
    if (!e.ok || e.one.empty()) {
        state.SkipWithError("no mask bytes (run BM_ShowMask first)");
        return;
    }
    int fd[2];
    if (pipe(fd) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    drain d(fd[0]);
    const std::vector<uint8_t> &b = e.one;
    for (auto _ : state) {
        for (size_t at = 0; at < b.size(); at += CHUNK) {
            size_t n = std::min(size_t(CHUNK), b.size() - at);
            if (write(fd[1], b.data() + at, n) != ssize_t(n))
                std::abort();
        }
    }
    d.wait_for(long(b.size()) * long(state.iterations()));
    close(fd[1]);
    d.t.join();
    close(fd[0]);
    state.SetBytesProcessed(int64_t(b.size()) * state.iterations());
}
BENCHMARK(BM_BarePipe);

} // namespace
