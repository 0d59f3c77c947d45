// Shared fixture of the archive tests: an installation root with one volume
// holding the application folder DEMO, and an independent archive checker.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/qtx.h"
#include "runtime/qtxind.h"
#include "runtime/qtxtree.h"

namespace qtxtest {

using bytes = std::vector<uint8_t>;

inline bytes slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

inline uint32_t be32(const bytes &b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Checks an archive from its bytes alone: the blocks tile the file up to
// the end marker, the free chain is ordered and doubly linked over free
// blocks, and every header named by the index owns used blocks that no
// other object owns.  Returns "" when sound, else what is wrong.
inline std::string check_archive(const bytes &d, const bytes &ind, bool no_leaks = true)
{
    if (d.size() < 12 || d.size() % 4 != 0)
        return "size";
    size_t endm = d.size() - 4;
    // After a failed write the end marker may be missing: the next block
    // taken at the end rewrites it.
    if (be32(d, endm) != 9 && no_leaks)
        return "end marker";
    std::map<uint32_t, std::pair<bool, uint32_t>> blocks; // offset -> used, end
    uint32_t off = 8;
    while (off < endm) {
        uint32_t w = be32(d, off);
        bool used = w & 1;
        uint32_t e = used ? w - 1 : w;
        if (e <= off || (e - off) % 256 != 0 || e > endm)
            return "block at " + std::to_string(off);
        blocks[off] = {used, e};
        off = e;
    }
    if (off != endm)
        return "blocks overrun the end marker";
    std::set<uint32_t> chain;
    uint32_t cur = be32(d, 0), prev = 4, last = 0;
    while (cur) {
        auto it = blocks.find(cur);
        if (it == blocks.end() || it->second.first)
            return "chain at " + std::to_string(cur);
        if (cur <= last)
            return "chain order";
        if (no_leaks && be32(d, cur + 4) != prev)
            return "chain back link at " + std::to_string(cur);
        chain.insert(cur);
        last = prev = cur;
        cur = be32(d, cur + 8);
    }
    if (no_leaks)
        for (auto &[o, b] : blocks)
            if (!b.first && !chain.count(o))
                return "free block outside the chain at " + std::to_string(o);
    // The header chain from FIRST_HDA: each header names itself and its
    // newer neighbour.  Headers outside the chain are allowed.
    auto links = [&](uint32_t a, uint32_t *newer, uint32_t *older, uint32_t *self) {
        size_t p = a;
        for (int line = 0; line < 2; line++) {
            while (p < d.size() && d[p] != '\n')
                p++;
            p++;
        }
        p += 8;
        if (p + 12 > d.size())
            return false;
        *newer = be32(d, p);
        *older = be32(d, p + 4);
        *self = be32(d, p + 8);
        return true;
    };
    uint32_t hcur = be32(d, 4), expect_newer = 0;
    if (hcur >= endm || (hcur == 12 && d[12] != '#'))
        hcur = 0; // nothing stored yet (initial value)
    std::set<uint32_t> listed;
    for (int steps = 0; hcur; steps++) {
        uint32_t nw, ol, self;
        auto it = blocks.find(hcur - 4);
        if (steps > 100000 || it == blocks.end() || !it->second.first || !links(hcur, &nw, &ol, &self) ||
            listed.count(hcur))
            return "header chain at " + std::to_string(hcur);
        // The older-links make the chain; a newer-link is a hint that a
        // write stopped part way may leave unconfirmed.
        if (self != hcur || (nw != expect_newer && no_leaks))
            return "header links at " + std::to_string(hcur);
        listed.insert(hcur);
        expect_newer = hcur;
        hcur = ol;
    }
    std::map<uint32_t, std::string> owner;
    for (size_t r = 0; r + 18 <= ind.size(); r += 18) {
        if (ind[r + 2] == 0)
            continue;
        std::string name(reinterpret_cast<const char *>(&ind[r + 2]),
                         strnlen(reinterpret_cast<const char *>(&ind[r + 2]), 12));
        uint32_t a = be32(ind, r + 14);
        if (a < 12 || a >= endm)
            return "index address of " + name;
        if (!listed.count(a))
            return "header of " + name + " not on the header chain";
        size_t p = a;
        for (int line = 0; line < 2; line++) {
            while (p < d.size() && d[p] != '\n')
                p++;
            p++;
        }
        p += 8 + 8;
        if (p + 48 > d.size())
            return "header of " + name;
        for (int k = 0; k < 12; k++) {
            uint32_t s = be32(d, p + 4 * static_cast<size_t>(k));
            auto it = blocks.find(s - 4);
            if (it == blocks.end() || !it->second.first)
                return name + " section " + std::to_string(k) + " not a used block";
            if (owner.count(s) && owner[s] != name + "@" + std::to_string(a))
                return "block " + std::to_string(s) + " owned twice";
            owner[s] = name + "@" + std::to_string(a);
        }
    }
    return "";
}

// The bytes of a data file that readers use: the control words, the block
// words, the free blocks' links, the headers without their writing time and
// the sections; the rest (what earlier objects left in reused space, the
// unused ends of blocks) and the times are set to 0, so that runs made in
// different seconds compare equal.
inline bytes live_bytes(const bytes &d)
{
    if (d.size() < 12)
        return d;
    bytes out(d.size(), 0);
    size_t endm = d.size() - 4;
    auto keep = [&](size_t from, size_t n) {
        if (from + n <= d.size())
            std::memcpy(&out[from], &d[from], n);
    };
    keep(0, 8);
    keep(endm, 4);
    for (uint32_t off = 8; off < endm;) {
        uint32_t w = be32(d, off), e = w & ~1u;
        if (e <= off || e > endm)
            return d; // not a sound file: compared whole
        size_t p = off + 4;
        if (!(w & 1)) {
            keep(off, 12);
        } else if (p + 5 < e && std::memcmp(&d[p], "#<Kvl", 5) == 0) {
            for (int line = 0; line < 2; line++) {
                while (p < e && d[p] != '\n')
                    p++;
                p++;
            }
            p += 8 + 71; // tag, format, entry node, then the tail
            keep(off, std::min<size_t>(p, e) - off);
            if (p <= e)
                std::memset(&out[p - 71 + 66], 0, 4); // the time
        } else {
            keep(off, std::min<size_t>(8 + ((size_t(d[p]) << 8) | d[p + 1]), e - off));
        }
        off = e;
    }
    return out;
}

class QtxEnv : public ::testing::Test {
protected:
    std::string root, folder;
    static void SetUpTestSuite()
    {
        Ini_malloc(8192, 2);
        kvf_setspare("/dev/null");
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/kvlqtxXXXXXX";
        root = mkdtemp(tmpl);
        folder = root + "/vol/DEMO";
        mkdir((root + "/vol").c_str(), 0755);
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/.users");
        std::ofstream(root + "/kvlvolumes") << "A:" << root << "/vol\n";
        setenv("KVLDIR", root.c_str(), 1);
        ASSERT_EQ(vol_init(nullptr), 0);
        ASSERT_EQ(kvf_reserve(16), 0);
        clrerr();
    }
    void TearDown() override
    {
        kvf_failwrite(0);
        for (int s = 1; s < QTX_SLOTS; s++)
            if (qtx_tab[s].ind || qtx_tab[s].data)
                qtx_close(s);
        kvf_reserve(0);
        std::system(("rm -rf " + root).c_str());
    }
    bytes data() { return slurp(folder + "/archive.qtx"); }
    bytes index() { return slurp(folder + "/qtx.ind"); }
    std::string check(bool no_leaks = true) { return check_archive(data(), index(), no_leaks); }

    static void fresh(prg_obj &p)
    {
        std::memset(static_cast<void *>(&p), 0, sizeof p);
        p.pool = kvg_newpool(nullptr, nullptr);
        prg_init(&p);
    }
    // A process whose content follows from v, so that a load can be checked.
    static void make(prg_obj &p, int v)
    {
        fresh(p);
        p.entry = 1;
        stfint(&p, v);
        stfint(&p, v ^ 0x5A5A);
        for (int i = 0; i < 2 + v % 7; i++)
            addexp(&p, 302, 1, i, v & 0xFFFF, 0, 0);
        for (int i = 0; i < 1 + v % 3; i++) {
            addins(&p, 10 + i, v & 0xFF, 0, 0, 0, 0);
            pos_ent pe{static_cast<uint16_t>(i + 2), 0};
            gc_add(&p.t_ist, &pe, 1);
        }
        stfide(&p, "NAME");
    }
    // The version a loaded process carries, or -1 when it is not sound.
    static int verify(prg_obj &p)
    {
        if (p.t_int.count != 2)
            return -1;
        int v = prg_int(&p, 1);
        if (prg_int(&p, 2) != (v ^ 0x5A5A) || p.t_exp.count != 2 + v % 7 || p.t_ins.count != 1 + v % 3)
            return -1;
        for (int i = 1; i <= p.t_exp.count; i++)
            if (prg_exp(&p, i)->w[4] != (v & 0xFFFF) || prg_exp(&p, i)->w[3] != i - 1)
                return -1;
        return v;
    }
    // Stores a process the way the compiler does: under the archive lock,
    // a new name gets its record, a known one a new version that is then
    // switched in and the replaced version deleted.
    static int publish(int slot, const char *name, prg_obj &p, int poll_us = 10000)
    {
        qtx_slot &s = qtx_tab[slot];
        std::snprintf(s.name, sizeof s.name, "%s", name);
        obj_hdr h{};
        h.version[0] = -1;
        h.kind = 't';
        h.subkind = 'L';
        h.entry = static_cast<int16_t>(p.entry);
        std::strcpy(h.text, "test");
        int r;
        while ((r = qtx_lckhdr(s.data, 2)) == 0)
            usleep(static_cast<useconds_t>(poll_us));
        if (r < 0)
            return r;
        int64_t off = ind_lookup(s.ind, name);
        s.mode = off >= 0 ? 2 : 0;
        int64_t fr = ind_free(s.ind);
        s.freerec = static_cast<int32_t>(fr < 0 ? 0 : fr);
        r = arch_gct(slot, &p, &h);
        qtx_lckhdr(s.data, 0);
        if (r < 0 || off < 0)
            return r;
        uint32_t old = 0;
        if ((r = ind_switch(s.ind, off, s.hda, &old)) < 0)
            return r;
        while ((r = qtx_lckhdr(s.data, 2)) == 0)
            usleep(static_cast<useconds_t>(poll_us));
        if (r < 0)
            return r;
        s.hda = old;
        r = old >= 12 ? efface(slot) : 0;
        qtx_lckhdr(s.data, 0);
        return r;
    }
    int open_slot()
    {
        int s = qtx_ini(nullptr, "", "DEMO");
        EXPECT_GT(s, 0) << err_get().name;
        return s;
    }
};

} // namespace qtxtest
