// The database request client: one table action -> one request on the
// table's channel -> the reply where the engine needs it (record images
// into record buffers, counts into status variables, server numbers into
// the descriptor).  Operations take an open table number (1..255) and
// return a status below 0x80, a number, or minus an error.
//
// Order of checks: a table not open is error 20; a view refuses write,
// rewrite, delete, lock and unlock with error 4 "VIEW" before anything is
// sent; write, rewrite, delete and unique numbers then apply db_wrcheck.
#pragma once
#include <cstdint>

#include "engine/data/tabdesc.h"

struct prg_obj;

// ---- reads
// hint: the active index whose key the optimiser hint names (0 none); the
// request carries its number on the server, as it does the read's index.
int rd_reco1(int table, int index, int hint, int parts, int mode, const uint8_t *key, int flags,
             int keep_origin);
int db_look(int table, int index, int hint, int parts, int mode, const uint8_t *key, int flags,
            int keep_origin);
// The key image of active index (its first parts; 0: all) built from the
// current record; returns its length.
int db_keyrec(int table, int index, int parts, uint8_t out[TAB_KEYMAX]);
int rd_range(int table, int index, int hint, int parts, const uint8_t *lo, const uint8_t *hi, int mode,
             int rows, int keep_origin);
// The key image of active index `index` of table built from the current
// record (the first `parts` parts, all when 0 or more than it has): the
// part count, then each part as a packed value; its length.
int key_fromrec(int table, int index, int parts, uint8_t out[TAB_KEYMAX]);
// Unpacks a selection image into the record buffer of table: each item of
// the chain from first that belongs to the table (its server handle) takes
// the next element of the image (its stored size) to its record offset.
// An image shorter than the items is error 19 named "sb2cb".
int sb2cb(int table, prg_obj *sel, int first, const uint8_t *image, int len);
// Status and, for statuses 0..2, the image (len bytes into buf) and the
// 4-byte zero long.
int db_rdreply(int channel, int kind, uint8_t *buf, int len);

// ---- writes
int db_write(int table);
// Re-reads the record (unless mode 4), keeping the record buffer as it was
// whatever the re-read gives, then sends the rewrite.
int db_rewrite(int table, int index, int parts, int mode, const uint8_t *key, int flags);
int db_delete(int table);
int db_uniqid(int table);
int db_locktab(int table);
int db_unlocktab(int table);
int db_wrcheck(int table);

// ---- counts and keys
int db_count(int table, int with_filter);
int db_reset(int table);
int db_defkey(tab_desc *d, prg_obj *obj, const uint16_t *nodes, int n, uint8_t *out);
int db_setfilt(tab_desc *d, prg_obj *obj, int node);
int db_setkey(int table, int kset);
int db_dropkey(tab_desc *d, int kset);
int db_dropfilt(tab_desc *d, int filt);

// Update with assignments: kvluprec is set to 0 first and to the count
// of updated records on status 0.
int db_rewrsel(tab_desc *d, prg_obj *obj, int first);
int db_inssel(int source, int dest);
int db_crsel(tab_desc *d, prg_obj *obj, int first, int every);
int db_dlsel(tab_desc *d);
// DT_LINK on the base table's handle (d is the link's descriptor):
// n linked tables, each as its server handle, the server's number of the
// index it is joined on and the node of obj that wraps its join-key
// expressions.  The server's link number.
int db_link(tab_desc *d, prg_obj *obj, const uint8_t *tables, const uint8_t *indexes, const uint8_t *nodes,
            int n);
int db_unlink(tab_desc *d);
int db_sequence(int table, int32_t start);

// ---- schema requests (their nodes and values belong to the callers)
int db_sendcre(tab_desc *d, prg_obj *obj, int fldnode, int cfgnode, int rightsnode, const char *text,
               int flag);
int db_sendrights(tab_desc *d, prg_obj *obj, int rightsnode);
int db_altertab(tab_desc *d, prg_obj *obj, int node);
int db_crindex(tab_desc *d, prg_obj *obj, int node, const uint16_t *numbers, int value);
int db_dropidx(tab_desc *d, prg_obj *obj, int value);
int db_dupkey(tab_desc *d, int a, prg_obj *obj, int b);

// ---- open and close
int db_opentab(tab_desc *d, int flags);
void db_closetab(tab_desc *d);

// ---- SQL, traces, processes
// DS_EXECSQL: the statement's lines (the server joins them as they
// are) as the text list.  The reply's status (0 done, 1 a row locked by
// another session, 3 a duplicate key) or the server's error.
int db_execsql(int channel, int kind, const char16_t *const *lines, int n);
// DS_SQLSTMT: the n numbers of the reply into an array of pool.
int db_sqlstmt(int channel, int kind, pool_hdl pool, const char16_t *const *lines, int n, int16_t **out);
// A text list after a request: count, then each text as a counted string
// of at most 515 bytes (8-bit and 16-bit texts).
int db_sendtext(int channel, const char *const *texts, int n);
int db_sendwtext(int channel, const char16_t *const *texts, int n);
void db_opentra(int channel, int kind, const char *path);
void db_openlog(int channel, int kind, const char *path);
int db_flushprg();
void db_settrc(int on);
// Reads of tables served in-process go to their drivers directly (on, the
// default) or as encoded frames like every other request (off: the general
// path, which the direct one must match).
void db_setdirect(int on);
char *db_origin(); // the origin text buffer (256 bytes)

// ---- status variables
int32_t db_dlrec();     // kvldlrec: records deleted last
int32_t db_uprec();     // kvluprec: records updated last
int32_t db_opencount(); // tables open on servers
