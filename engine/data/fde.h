// Table dictionary files FIL/<name>.fde: the reader the engine opens tables
// with and the writer of the table tools.
//
// Layout (all integers big-endian):
//   header line   "#<Kvl" 'f' version ">@(#)" "%I% " title "\n", then the
//                 tag (abbreviation, 4 bytes zero-padded), format 3, entry 0
//                 (the compiled-object header, runtime/objfile.h).  The
//                 version byte is 76, 75 for the older form; up to 74 the
//                 decimal formats are not read.
//   section 1     (BE16 byte length, BE16 count 1)
//                   off size
//                   0   4   record length as stored
//                   4   2   zero
//                   6   2   "#V" for a view (only then)
//                   ..  L+1 location text and a zero byte
//                   ..  2   driver kind
//   section 2     fields, count = field count; each: name + 0x00, then
//                   0 2 val_kind, 2 2 element length (low byte), 4 2 dimension,
//                   6 2 decimal format
//   section 3     indexes, count = index count; each: name + 0x00, then
//                   0 1 zero, 1 1 flags, 2 2 part count, then per part 12 bytes:
//                   0 2 field number (1-based), 2 2 element, 4 2 zero,
//                   6 2 substring start, 8 2 substring end, 10 2 descending
//
// Files are outside input: a record that runs past its section, a name of
// more than 12 characters, more than 16 indexes or parts, a part naming a
// field out of range, an element beyond the field's dimension or a
// substring beyond its element are error 19 naming the file.
#pragma once

#include "engine/data/tabdesc.h"

constexpr int FDE_VERSION = 76;
constexpr int FDE_OLDER = 75;

// Reads FIL/<name>.fde of folder (empty: the folder search list) into *d,
// arrays in pool.  *version (may be null) gets the version byte.  0 or
// minus an error (missing file: 20).
int fil_rdfde(tab_desc *d, const char *name, pool_hdl pool, int *version, const char *folder);
// Decodes a dictionary already in memory (the reader's core, also for the
// fuzzer).  fname names the file in errors.
int fde_decode(tab_desc *d, const uint8_t *bytes, long len, pool_hdl pool, int *version, const char *fname);
// Writes FIL/<d->path>.fde in the current folder; older writes version 75.
// A header line above 255 bytes is refused (error 19), nothing written.
int fil_wrfde(const tab_desc *d, int older);
// The tag of FIL/<name>.fde's header into abbr (5 bytes).
int fil_rdabv(const char *name, char *abbr);
// 0 when a and b describe the same table (driver kind and description path).
int tab_samedesc(const tab_desc *a, const tab_desc *b);
