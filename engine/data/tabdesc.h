// The engine's descriptor of an open table (tab_desc) and of its indexes,
// filled from a dictionary file (engine/data/fde.h), a field-definition file
// (engine/data/srf.h) or built by the table opening.
//
// Fields use the record of the database request protocol (fld_desc,
// comm/drv.h): offset, kind, dimension, decimal format, name, element
// length.  Indexes carry more than the protocol's 96-byte record: one
// tab_part per part, with the field it names.
#pragma once
#include <cstdint>

#include "comm/drv.h"
#include "runtime/mem.h"

constexpr int TAB_NAMEMAX = 12; // field and index names
constexpr int TAB_NPART = 16;   // parts of an index
constexpr int TAB_NINDEX = 16;  // indexes of a table
constexpr int TAB_KEYMAX = 500; // largest key image
constexpr int TAB_NKSET = 33;   // key sets 0..32

// Descriptor flags.
enum : uint16_t { TD_NOCACHE = 0x10, TD_VIEW = 0x40 };

// One part of an index.
struct tab_part {
    uint16_t node;  // temporary keys: the part's expression; 0 dictionary
    uint16_t field; // 1-based; >= 256: field (n & 0xFF) of linked table (n >> 8)
    uint16_t elem;  // 0-based element
    uint8_t start;  // substring start, 1-based, 0 none
    uint8_t end;    // substring end, 0 to the end
    uint8_t desc;   // 1 descending
    uint16_t off;   // offset of the part in the record
    uint16_t kind;  // part kind (370 taken as 306)
    uint16_t len;   // part length
};

// One index (the engine's idx_desc).
struct tab_idx {
    uint8_t flags; // 1 unique
    char name[TAB_NAMEMAX + 1];
    uint8_t reverse; // inverts every part's descending flag
    uint16_t number; // dictionary position, then the server's key number
    uint16_t nparts;
    uint16_t defparts;
    tab_part part[TAB_NPART];
};

struct tab_desc {
    pool_hdl pool; // owns the descriptor, its arrays, its classes
    char abbr[5];
    uint16_t recclass; // class of the record (kind letter F)
    uint16_t varclass; // class of the table's variables (kind letter G)
    uint16_t base;     // table whose record buffer this one uses
    uint16_t flags;    // TD_VIEW, TD_NOCACHE, open flags
    uint16_t nlink;
    uint8_t links[255];  // linked table numbers ended by 0; from a
                         // field-definition file: the creation text
    uint8_t linkslot[8]; // link tables built on this one
    uint8_t linkid;      // non-zero for a link table
    char path[256];      // description path: dictionary name without extension
    char loc[256];       // server '!' name in the database
    char title[257];
    uint8_t kind; // drv_kind
    uint16_t channel;
    int32_t reclen;
    uint8_t *rec;                 // buffers[0]: the record buffer
    tab_idx *act[TAB_NINDEX + 1]; // active indexes 1..16
    uint16_t actkset[TAB_NINDEX + 2];
    uint8_t nact, curidx, curparts;
    uint16_t inskey[2], insflt[2]; // made by instructions, dropped on reset
    uint16_t kset[2 * TAB_NKSET + 1];
    uint16_t nidx;
    tab_idx *idx;
    uint16_t nfld;
    fld_desc *fld;
    int32_t openno; // open number (0 none)
    // Column selection: the selected fields as a chain of field nodes (from
    // selfirst) in sel, their byte count per table number (entry 0 the
    // largest, -1 a table read whole), and the Extended flag (the
    // selection serves every read).
    struct prg_obj *sel;
    uint16_t selfirst;
    uint16_t nsel;
    int32_t selbytes[256];
    uint8_t selext;
    uint8_t hdl;   // the table's handle on its server (1..255)
    uint8_t *save; // save area of a rewrite's re-read (reclen bytes)
    // The view's or the select's text, sent as a text list after an open
    // with flag 0x10 (in the table's pool; none: an empty list).
    const char16_t *const *text;
    uint16_t ntext;
};

// Error numbers of the table layer that the runtime's list does not name.
enum : int { E_KEYNO = 21, E_NOLINK = 91 };

// Offset of a part's element: field offset + element x element size
// (+ start - 1 for a substring).
int tab_partoff(const fld_desc *f, int elem, int start);
// Element size of a field (typsize of its kind and length).
int fld_esize(const fld_desc *f);
