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
int rd_reco1(int table, int index, int hint, int parts, int mode, const uint8_t *key,
             int flags, int keep_origin);
int db_look(int table, int index, int hint, int parts, int mode, const uint8_t *key,
            int flags, int keep_origin);
int rd_range(int table, int index, int hint, int parts, const uint8_t *lo, const uint8_t *hi,
             int mode, int rows, int keep_origin);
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

// ---- open and close
int db_opentab(tab_desc *d, int flags);
void db_closetab(tab_desc *d);

// ---- SQL, traces, processes
int db_execsql(int channel, int kind, const char *statement);
int db_flushprg();
void db_settrc(int on);
char *db_origin();                      // the origin text buffer (256 bytes)

// ---- status variables
int32_t db_dlrec();                     // kvldlrec: records deleted last
int32_t db_uprec();                     // kvluprec: records updated last
int32_t db_opencount();                 // tables open on servers
