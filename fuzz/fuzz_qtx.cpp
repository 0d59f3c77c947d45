// Fuzzes the archive reader and the writers' checks of the free chain: the
// first 4 bytes of the input are the header address of the one index record
// "OBJ", the rest is the data file "archive.qtx".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/qtx.h"
#include "runtime/qtxind.h"
#include "runtime/qtxtree.h"

namespace {

std::string folder;

void cleanup()
{
    std::string dir = folder.substr(0, folder.rfind("/vol"));
    std::system(("rm -rf '" + dir + "'").c_str());
}

void init()
{
    Ini_malloc(65536, 2);
    kvf_setspare("/dev/null");
    kvf_reserve(16);
    char tmpl[] = "/tmp/kvlfuzzqtxXXXXXX";
    std::string root = mkdtemp(tmpl);
    mkdir((root + "/vol").c_str(), 0755);
    folder = root + "/vol/FZ";
    mkdir(folder.c_str(), 0755);
    std::fclose(std::fopen((folder + "/.users").c_str(), "w"));
    FILE *v = std::fopen((root + "/kvlvolumes").c_str(), "w");
    std::fprintf(v, "A:%s/vol\n", root.c_str());
    std::fclose(v);
    setenv("KVLDIR", root.c_str(), 1);
    vol_init(nullptr);
    std::atexit(cleanup);
}

void spit(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    if (size < 4)
        return 0;
    uint8_t rec[18] = {0, 0, 'O', 'B', 'J'};
    std::memcpy(rec + 14, data, 4);
    uint32_t addr =
        (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    spit(folder + "/qtx.ind", rec, sizeof rec);
    spit(folder + "/archive.qtx", data + 4, size - 4);

    clrerr();
    int s = qtx_ini(nullptr, "", "FZ");
    if (s <= 0)
        return 0;
    prg_obj o;
    std::memset(static_cast<void *>(&o), 0, sizeof o);
    o.pool = kvg_newpool(nullptr, nullptr);
    if (qtx_load(s, "OBJ", &o) == 0) {
        // A loaded object holds no opcode or node code beyond the tables.
        for (int i = 1; i <= o.t_ins.count; i++)
            if (prg_ins(&o, i)->w[0] >= KVL_NOPCODE)
                __builtin_trap();
        for (int i = 1; i <= o.t_exp.count; i++)
            if (prg_exp(&o, i)->w[0] >= EVAL_NCODE)
                __builtin_trap();
    }
    if (o.pool && kvg_curhdl(o.pool) == o.pool)
        prg_free(&o);
    qtx_hdr h;
    clrerr();
    qtx_gethdr(s, "OBJ", &h);
    ind_look(s, "OBJ");

    // The writers' side: deleting the object and taking space walk the
    // free chain and the header chain read from the file.
    int d = qtx_tab[s].data;
    clrerr();
    if (qtx_inimem(d, 0) == 1) {
        qtx_tab[s].hda = addr;
        efface(s);
        clrerr();
        if (qtx_inimem(d, 0) == 1)
            mem_qtx(d, 300);
        // A new object written over what the file holds: the writer reads
        // FIRST_HDA's header and takes space from the free chain.
        prg_obj w;
        std::memset(static_cast<void *>(&w), 0, sizeof w);
        w.pool = kvg_newpool(nullptr, nullptr);
        prg_init(&w);
        w.entry = 1;
        stfint(&w, 7);
        addexp(&w, N_LDINT, 1, 0, 0, 0, 0);
        addins(&w, 1, 0, 0, 0, 0, 0);
        obj_hdr oh{};
        oh.version[0] = -1;
        oh.kind = 't';
        oh.subkind = 'L';
        std::snprintf(qtx_tab[s].name, sizeof qtx_tab[s].name, "NEW");
        qtx_tab[s].mode = 2; // the index stays as it is
        clrerr();
        arch_gct(s, &w, &oh);
        prg_free(&w);
    }
    qtx_close(s);
    return 0;
}
