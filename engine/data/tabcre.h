// Table creation, revalidation and rights: what the table validation tool
// runs to bring a table in its database in line with a new description.
#pragma once
#include <cstdint>

#include "engine/data/tabdesc.h"

// Compares the field lists of a new and an old description:
//   0  same driver kind, every old field at the same position in the new
//      list with the same name, kind and dimension, and the same decimal
//      format (kind 303) or element length (306, 307, 308, 370, 378, 380,
//      381); the new list may go on with further fields, none of kind 380
//      or 381; *added (may be null) gets their number;
//   2  the lists differ and some old field has a namesake of another kind;
//   1  any other difference.
int cmpfld(const tab_desc *nw, const tab_desc *old, int *added);

// Index marks: one byte per index position of a description (0-based).
using tab_marks = uint8_t[TAB_NINDEX];

// Compares the index lists by name: a pair with other part counts, flags,
// part fields or descending flags marks the old index for dropping and the
// new one for creation; unmatched old ones are dropped, unmatched new ones
// created.  The mark arrays are cleared first.
void tab_idxdiff(const tab_desc *nw, const tab_desc *old, tab_marks create, tab_marks drop);

// A description path for the table built while the old one still holds the
// real name: the path's directory, then "F_", the table's name, the process
// number and a counter, each '%', '.' and '-' made "_".  Candidates are
// tried until exists(candidate, user) answers 0 (the name is free); its
// errors are returned.  out: 256 bytes.
using tab_existfn = int (*)(const char *path, void *user);
int tab_tmpname(const char *path, tab_existfn exists, void *user, char *out);

// ---- table-level requests (session codes, on the descriptor's channel)
// Drops the table or view.  The answers 0 and error 20 (no such table)
// are success; 1 is error 27 naming the path; other errors are reported
// again under the path.
int db_droptab(const tab_desc *d);
// The server's status: 0 when the table does not exist.
int db_tabexist(const tab_desc *d);
// Renames the table of old to the path of nw; both on one driver kind
// (else error 26 "tblmov").
int tblmov(const tab_desc *old, const tab_desc *nw);
// Puts the table built under tmp_path in place of d's table: the old table
// goes to a backup name, the new one takes the real name, the backup is
// dropped.  When the second rename fails the backup is renamed back, so the
// real name always names a table.  0 or minus the first error.
int tab_swapin(const tab_desc *d, const char *tmp_path);

// ---- rights
// The rights chain built into req: a text node (code 353 over a 16-bit
// string constant) holding the first text of the configuration block
// "SECURITY" (cfg/root, none: no configuration), "LEVEL1" without one,
// followed by one text node per folder of the search list after the
// current one.  The chain's head, or minus an error.
int tab_rights(prg_obj *req, prg_obj *cfg, int root, int kind);
// Sends the table's rights (session code 17).
int db_grant(tab_desc *d, prg_obj *cfg, int root);
