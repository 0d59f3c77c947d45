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
// The rights chain built into req: a text node (code 353, word 2 the
// position of a 16-bit string) holding the first text of the configuration block
// "SECURITY" (cfg/root, none: no configuration), "LEVEL1" without one,
// followed by one text node per folder of the search list after the
// current one.  The chain's head, or minus an error.
int tab_rights(prg_obj *req, prg_obj *cfg, int root, int kind);
// Sends the table's rights (DS_CALL).
int db_grant(tab_desc *d, prg_obj *cfg, int root);

// ---- creation, indexes, columns
// Creates d's table (or view: view text non-null, sent as one text node)
// on its server: one field node per field (N_EMPTY: the name's position in
// the 16-bit string table in word 2, length or decimal format in word
// 3, dimension in word 4, kind in word 1, chained by word 5), the items of
// the table's configuration block (cfgpath after its first '/', or the
// whole path), and the rights chain.  oldname: the path of the table being
// replaced, or null.
int db_cretab(tab_desc *d, const char *oldname, prg_obj *cfg, int root, const char *cfgpath, int flag,
              const char *view);
// Creates the marked indexes of open table n, each with the items of its
// configuration block; index nodes (N_EMPTY: name position, first part in
// word 3, part count in word 4 when the index's flags are non-zero) are
// chained from the last marked index to the first, names as the fields';
// part nodes (N_KEYNAME:
// a table field node in word 2, the descending flag in word 3) chain first
// to last.
int db_creidx(int n, prg_obj *cfg, int root, int flag, const tab_marks marks);
// Whether the marked unique indexes of open table n would find duplicate
// keys: the server's status (0 none).  Sent as the count of marked indexes
// and the head of their chain (as built by db_creidx) in the two bytes.
int tab_dupchk(int n, const tab_marks marks);
// Drops the marked indexes of open table n by name: a chain of text nodes,
// one per marked index, whose head goes in the caller's byte.
int tab_dropidx(int n, const tab_marks marks);
// Adds the last count fields of open table n's description to its table
// (field nodes as db_cretab's), inside a transaction.
int tab_addcols(int n, int count);

// ---- row copy
// Row hooks: start, per row (new and old table numbers: may adjust the new
// record), end; each optional.
struct tab_rowhooks {
    int (*start)(void *user);
    int (*row)(void *user, int nw, int old);
    int (*end)(void *user);
    void *user;
};
// Progress hooks, each optional; every: commit every so many rows (0 at
// the end only).
struct tab_progress {
    void (*start)(void *user, int32_t total);
    void (*row)(void *user, int32_t count, bool last);
    void (*endrows)(void *user);
    void (*index)(void *user);
    void (*end)(void *user);
    int32_t every;
    void *user;
};
// Copies the rows of open table old into open table nw (fields of the same
// name; server-side in one request when serverside), reading old by index.
// Returns the sequence the new table takes: the old table's next unique
// number when above its row count, else the row count + 1.
int tab_copyrows(int nw, int old, const tab_rowhooks *rows, const tab_progress *prog, int index,
                 bool serverside);

// ---- revalidation
// Opens d under alias ("NEW" for table 1, "OLD" for table 2) at level 1 in
// a new table pool; the pool is freed on failure.
int tab_openas(const tab_desc *d, const char *alias, int n);

enum : int { TV_NOLOGGING = 1, TV_ALLIDX = 2 };
// Brings the table of old (which may have no pool: no old description) in
// line with nw, then writes nw's dictionary file (older: the older
// version).  See tabvalid.
int tab_revalid(const tab_desc *nw, const tab_desc *old, prg_obj *cfg, int root, const tab_rowhooks *rows,
                const tab_progress *prog, int index, bool force, bool serverside, bool older, int bits,
                const char *view);
