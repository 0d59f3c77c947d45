// Fuzzes the server side of received filter, key, selection and assignment
// objects: the input is what an engine sends (the seven table sizes, a
// node number, a key image and the tables in transfer form); the tables go
// through the receipt checks of the request interpreter and, when they are
// accepted, through the server-side evaluator on an open table.  Every bad
// object must be refused with an error, never crash or read out of bounds.
//
// Input: 14 bytes of table sizes (big-endian), 2 bytes node number, 1 byte
// of key-image length n and n image bytes, then the tables' bytes (padded
// with zero bytes to the sizes announced).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "comm/chan.h"
#include "comm/rq.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fsr.h"
#include "lang/fsrprc.h"
#include "lang/kw.h"
#include "lang/objchk.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/obj.h"

namespace {

constexpr int CH = 30;
constexpr int RECLEN = 64;
constexpr int nominal[RQ_NTAB] = {12, 4, 20, 2, 1, 4, 16};

fsr_area *current = nullptr;
fsr_area *findtab(int h) { return current && h == current->handle ? current : nullptr; }

int wfd = -1;

void init()
{
    Ini_malloc(65536, 2);
    kwtabini();
    inicom("", nullptr);
    int p[2];
    if (pipe(p) != 0)
        return;
    wfd = p[1];
    com_new(CH, -1, kvg_newpool(nullptr, nullptr), XP_PIPE, p[1], p[0], p[1], p[0], 0, nullptr);
    rq_setobjchk(lang_objchk);
    rq_setlinks(lang_nodelinks);
    woptini();
    fsrsetup();
    fsr_settab(findtab);
}

// Everything a server does with a received object, on one open table.
void serve(fsr_area *a, prg_obj *o, int node, const uint8_t *img)
{
    val_rec v{};
    for (int n = 1; n <= o->t_exp.count && n <= 64; ++n) {
        evafsr(&v, o, n);
        clrerr();
    }
    cst_freetmp(&v);
    uint8_t lo[FSR_IMGBUF], hi[FSR_IMGBUF];
    fsrvallst(lo, o, node);
    for (int part = 0; part <= FSR_NPART; ++part)
        fsrkeycmp(a, part, img, img[0]);
    fsrseldef(a, o, node, 0x80, 1, nullptr, 1);
    fsrselsav(a->handle, a, &a->sel[1].obj, a->sel[1].head, 32);
    fsrseldel(a, 1);
    fsrexe(a->handle, o, node);
    uint16_t defs[1] = {static_cast<uint16_t>(node)};
    int16_t parts[1];
    int key = fsrkeydef(a, o, defs, 1, 1, parts);
    if (key > 0) {
        fsrkeyimg(lo, a, parts[0], 16);
        fsrkeycmp(a, parts[0], img, 0);
        fsrkeyrng(a, parts[0], lo, hi);
        fsrkeydel(a, key, nullptr);
        return; // the key released the object
    }
    int slot = fsrfltadd(a, o, node, 0);
    if (slot > 0) {
        for (int i = 0; i < 3; ++i) {
            std::memset(a->rec, i * 7, RECLEN);
            fsrflttst(a, 0);
        }
        int mode = 0;
        fsrkeychs(a, lo, hi, &mode);
        // Process calls of the filter: names are checked, labels prepared.
        fsrprcrun(a, 0);
        fsrprc_cache &pc = fsrprc_state();
        for (int i = 1; i <= PRC_SLOTS; ++i)
            if (pc.slot[i].pool)
                kvg_free(pc.slot[i].pool);
        fsrfltnone(a);
        fsrfreeown(a, 0);
        return; // the filter released the object
    }
    rq_objfree(o);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    if (size < 17 || wfd < 0)
        return 0;
    int32_t counts[RQ_NTAB];
    int largest = 0;
    long need = 0;
    for (int k = 0; k < RQ_NTAB; ++k) {
        int bytes = be_get16(data + 2 * k);
        counts[k] = bytes / nominal[k];
        if (bytes > largest)
            largest = bytes;
        need += counts[k] * nominal[k];
    }
    // The tables wait in a pipe: keep them within its buffer.
    if (need > 60000)
        return 0;
    int node = be_get16(data + 14);
    size_t n = data[16];
    if (17 + n > size)
        return 0;
    uint8_t img[FSR_IMGBUF] = {};
    std::memcpy(img, data + 17, n);
    const uint8_t *tabs = data + 17 + n;
    size_t have = size - 17 - n;
    static uint8_t buf[60000];
    std::memset(buf, 0, size_t(need));
    std::memcpy(buf, tabs, have < size_t(need) ? have : size_t(need));
    if (need > 0 && write(wfd, buf, size_t(need)) != need)
        return 0;

    fsr_area a{};
    uint8_t rec[RECLEN] = {};
    a.pool = kvg_newpool(nullptr, nullptr);
    a.handle = 1;
    a.rec = rec;
    a.reclen = RECLEN;
    a.st[0] = a.st[1] = -1;
    current = &a;
    clrerr();
    prg_obj *o = nullptr;
    if (rq_objtab(CH, &o, a.pool, counts, largest) == 0 && o)
        serve(&a, o, node, img);
    current = nullptr;
    if (kvg_index(a.pool))
        kvg_free(a.pool);
    clrerr();
    return 0;
}
