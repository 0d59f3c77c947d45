// Remote files through the sequential-file server over pipes, side by side
// with their local peers in the same run:
//   - a sequential read of a 100 MB file, in the file layer's 4096-byte
//     requests and in the largest requests, against `cat` of the same file
//     into a pipe (aim: within 2x of the pipe);
//   - loading an archived object remotely against loading it locally.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/rfs.h"
#include "comm/xport.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/qtx.h"

namespace {

// 104,857,600 bytes; both read benchmarks compare their totals with it.
constexpr long FILE_BYTES = 100L << 20;

// An installation root with the folder DEMO, a 100 MB file and an archive
// holding one process; a server in direct mode on channel 1.
struct Env {
    std::string root, folder, big;
    int ch = 1;
    pid_t pid = -1;
    int slot = 0;

    // The order matters: the folder, the volume list and KVLDIR must be in place before vol_init,
    // and the server is forked last, so it inherits KVLDIR and finds the file and the archive
    // complete.
    Env()
    {
        char tmpl[] = "/tmp/kvlbenchrfsXXXXXX";
        root = mkdtemp(tmpl);
        folder = root + "/vol/DEMO";
        mkdir((root + "/vol").c_str(), 0755);
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/.users");
        std::ofstream(root + "/kvlvolumes") << "A:" << root << "/vol\n";
        setenv("KVLDIR", root.c_str(), 1);
        big = folder + "/big.dat";
        {
            // One block of 1,048,576 bytes is written 100 times to reach FILE_BYTES. The inner
            // scope closes the stream, and so flushes it, before anything reads the file.
            std::vector<char> block(1 << 20);
            for (size_t i = 0; i < block.size(); i++)
                block[i] = char('a' + i % 26);
            std::ofstream out(big, std::ios::binary);
            for (long n = 0; n < FILE_BYTES; n += long(block.size()))
                out.write(block.data(), std::streamsize(block.size()));
        }
        Ini_malloc(65536, 2);
        kvf_setspare("/dev/null");
        vol_init(nullptr);
        kvf_reserve(8);
        inicom("bench", nullptr);
        archive();
        start_server();
    }
    // The server is told to quit before waitpid, which would otherwise block, and the tree is
    // removed only after it has gone.
    ~Env()
    {
        rfs_quit(ch);
        int st;
        waitpid(pid, &st, 0);
        std::system(("rm -rf " + root).c_str());
    }

    // Stores one sizeable object under the name MENU, the one both load benchmarks ask for, and
    // leaves its slot in `slot` for the local one.
    void archive()
    {
        slot = qtx_ini(nullptr, "", "DEMO");
        prg_obj p{};
        p.pool = kvg_newpool(nullptr, nullptr);
        prg_init(&p);
        p.entry = 1;
        // Each pass adds a constant, an expression that refers to it by index i, an instruction
        // and a position entry; the constants run from 0 to 13,993 in steps of 7.
        for (int i = 0; i < 2000; i++) {
            stfint(&p, i * 7);
            addexp(&p, 302, 1, i, i & 0xFF, 0, 0);
            addins(&p, 10, i & 0x7F, 0, 0, 0, 0);
            pos_ent pe{uint16_t(i + 1), 0};
            gc_add(&p.t_ist, &pe, 1);
        }
        for (int i = 0; i < 300; i++)
            stfide(&p, ("NAME" + std::to_string(i)).c_str());
        obj_hdr h{};
        h.version[0] = -1;
        h.kind = 't';
        h.subkind = 'L';
        h.entry = 1;
        std::strcpy(h.text, "bench");
        qtx_slot &s = qtx_tab[slot];
        // arch_gct is not passed a name, so the name is set in the slot before the call.
        std::snprintf(s.name, sizeof s.name, "MENU");
        // The store runs between taking the archive lock (2) and giving it back (0).
        qtx_lckhdr(s.data, 2);
        if (arch_gct(slot, &p, &h) < 0)
            abort();
        qtx_lckhdr(s.data, 0);
        prg_free(&p);
    }

    // Runs the server with its standard input and output on two pipes and attaches the parent's
    // ends to channel ch.
    void start_server()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            abort();
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // Closing the originals leaves the server without a write end of its own input, so it
            // can see end of file if the parent goes away.
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execl(QSVFSQ_BIN, "qsvfsq", nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        if (com_new(ch, com_key(RFS_KIND, 1), pool, XP_PIPE, in[1], out[0], in[1], out[0], 0, nullptr) < 0)
            abort();
    }
};

// The static is built on the first call and shared by all four benchmarks. Each calls env() ahead
// of its timed loop, so the costly set-up is not measured.
Env &env()
{
    static Env e;
    return e;
}

// Opening and closing the remote file are part of each timed pass. With pieces of 4096 bytes, a
// pass needs at least 25,600 reads that return data.
void remote_read(benchmark::State &state)
{
    Env &e = env();
    int piece = int(state.range(0));
    std::vector<char> buf(size_t(piece) + 1);
    for (auto _ : state) {
        int h = rfs_fopen(e.ch, e.big.c_str(), "r");
        if (h <= 0)
            state.SkipWithError("rfs_fopen");
        long total = 0;
        // The loop stops on end of file and on an error alike; the comparison with FILE_BYTES
        // tells them apart.
        for (int n; (n = rfs_read(e.ch, h, piece, buf.data())) > 0;)
            total += n;
        rfs_close(e.ch, h);
        if (total != FILE_BYTES)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}
// Real time is used because much of the work is done in the server process, whose CPU time is not
// charged to this one.
BENCHMARK(remote_read)->Arg(4096)->Arg(RFS_IOMAX)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the same file through `cat` into a pipe, read in 32 KB parts.
void cat_pipe(benchmark::State &state)
{
    Env &e = env();
    std::vector<char> buf(32768);
    for (auto _ : state) {
        // Starting the shell and cat is timed along with the transfer.
        FILE *f = popen(("cat " + e.big).c_str(), "r");
        long total = 0;
        // read works on the descriptor directly, so stdio adds no buffering or copying.
        for (ssize_t n; (n = read(fileno(f), buf.data(), buf.size())) > 0;)
            total += n;
        pclose(f);
        if (total != FILE_BYTES)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}
BENCHMARK(cat_pipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every pass loads into a new object with its own pool, and creating and freeing them is part of
// the time.
void archive_load_local(benchmark::State &state)
{
    Env &e = env();
    for (auto _ : state) {
        prg_obj o{};
        o.pool = kvg_newpool(nullptr, nullptr);
        prg_init(&o);
        if (qtx_load(e.slot, "MENU", &o) < 0)
            state.SkipWithError("qtx_load");
        prg_free(&o);
    }
}
BENCHMARK(archive_load_local)->Unit(benchmark::kMicrosecond);

void archive_load_remote(benchmark::State &state)
{
    Env &e = env();
    // The library may call this function several times to settle the iteration count; the static
    // opens the remote archive once for all of them, outside the timed loop.
    static int h = rfs_qtxini(e.ch, "archive", "DEMO");
    for (auto _ : state) {
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        prg_obj *o = nullptr;
        if (rfs_qtxload(e.ch, h, pool, "MENU", &o) < 0)
            state.SkipWithError("rfs_qtxload");
        // A new pool is made and freed on each pass, so memory does not pile up over the
        // iterations.
        kvg_free(pool);
    }
}
BENCHMARK(archive_load_remote)->Unit(benchmark::kMicrosecond);

} // namespace
