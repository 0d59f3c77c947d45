// Archive container: the data file "archive.qtx" of an application folder,
// holding every archived object's header and sections in blocks of a
// space-managed file, with its free chain and header chain.
//
// Data file: word 0 free-chain head (0 = none), word 4 FIRST_HDA (newest
// header, 0 = none), blocks from offset 8 (multiples of 256 bytes, word
// = end offset + 1 when used, end offset when free, then the previous and
// next free blocks), the end marker 9 as the last word.  Addresses are
// content offsets: the block's offset + 4.  Integers are big-endian.
//
// Writers serialise on a record lock over bytes 0 to 11 of the data file
// (qtx_lckhdr); readers take no lock on the data file: objects are never
// changed in place and become visible through their index record.
#pragma once
#include <cstdint>
#include <cstdio>

#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/path.h"

constexpr int QTX_SLOTS = 256;       // slots 1..255
constexpr int QTX_NAMELEN = 12;      // object and archive names
constexpr uint32_t QTX_ENDMARK = 9;  // the last word of the data file
constexpr uint32_t QTX_FIRSTBLK = 8; // offset of the first block
constexpr int QTX_ADDRS = 12;        // header, then the 11 sections

// One open archive.
struct qtx_slot {
    int data;                   // data-file handle (local file table)
    char dfold[256];            // data folder
    int ind;                    // index-file handle; 0 = slot free
    char ifold[256];            // index folder
    int src;                    // handle of a source object file
    char name[QTX_NAMELEN + 1]; // current object name
    uint8_t dnew;               // 1: data file created by this open (2: see arch_gct)
    uint8_t mode;               // 1: index created by this open; 2: keep the index record
    uint8_t wflags;             // write flags
    int32_t freerec;            // offset of the first free index record (0 = none)
    int32_t recoff;             // offset of the name's index record
    uint32_t hda;               // header address (last written, or to delete)
    path_desc dpath;            // data file
    path_desc spath;            // source object file
    path_desc ipath;            // index file
    char dphys[256];            // physical path of the data file
};

extern qtx_slot qtx_tab[QTX_SLOTS];

// An archived object's header in memory.
struct qtx_hdr {
    int nlines; // text header lines read
    int16_t version[4];
    int16_t format;
    int16_t entry;
    uint8_t kind;
    uint8_t subkind;
    char tag[5];
    char text[256];
    char name[256]; // object name
    uint32_t newer; // next newer header, 0 for the newest
    uint32_t older; // next older header, 0 for the oldest
    uint32_t a[16]; // 0..11 addresses (0 = the header itself),
                    // 12 time, 13 owner, 14 total size
};
enum { QTX_TIME = 12, QTX_OWNER = 13, QTX_SIZE = 14 };

// ---- slots and files
int qtx_ini(const char *unused, const char *name, const char *folder);
int qtx_opdata(const char *base, const char *folder, int slot);
int qtx_close(int slot); // closes both files and frees the slot
int qtx_chknam(const char *name);
int qtx_fseek(int h, int64_t offset, int whence);
int64_t qtx_ftell(int h);

// ---- readers
int64_t qtx_find(int slot, const char *name); // header address or 0
int qtx_gethdr(int slot, const char *name, qtx_hdr *hdr);
int qtx_load(int slot, const char *name, prg_obj *o);
int get_hda(int h, qtx_hdr *hdr, uint32_t addr);

// ---- writers (under qtx_lckhdr)
int qtx_lckhdr(int h, int mode); // 0 unlock, 2 try, 3 test
int qtx_inimem(int h, int newflag);
int64_t mem_qtx(int h, int64_t size);
int arch_gct(int slot, prg_obj *o, const obj_hdr *hdr);
int efface(int slot);

// ---- free chain
int ins_free(int h, uint32_t start, uint32_t end);
int chaine_free(int h, uint32_t prev, uint32_t next);
int wr_ptfree(int h, uint32_t offset, uint32_t value);
int wr_spacefree(int h, uint32_t offset, uint32_t end, uint32_t prev, uint32_t next);
int set_free(int h, uint32_t addr);
int ch_free(int h, const qtx_hdr *hdr);

// Debug trace of the archive writers (null: none).
void qtx_settrace(FILE *trace);
// Off: arch_gct writes an object block by block even when it could write it
// whole (for tests comparing the two).
void qtx_setwhole(bool on);
// Off: every check that a free-chain entry starts a block walks the blocks
// from the first one instead of using the layout this process keeps (for
// tests comparing the two).
void qtx_setlayout(bool kept);
