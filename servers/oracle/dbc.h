// The database client interface the relational server talks through.
//
// A small handle-based call set: an environment, an error record, a service
// context (one logged-on session), statements with positional binds and
// defines, long-value locators and row-identifier descriptors.  Two
// backends implement it: the embedded one (one database file per database
// name, the default) and, with -DKVL_ORACLE_SDK=<dir>, the site's installed
// client library.
//
// Every call returns a status: DBC_OK or DBC_OK_INFO go on; DBC_ERROR (and
// DBC_NO_DATA, DBC_NEED_DATA where stated) leave a numbered error record in
// the error handle passed, read with dbc_errget.  Error numbers are the
// database's own codes:
//     1     unique key violated          54    resource busy (no wait)
//     60    deadlock                     900   statement not understood
//     904   invalid identifier           942   table or view missing
//     1403  no data found                1405  fetched value is NULL
//     2289  sequence missing             2019  database link missing
//     others: any failure of the database itself (the text says which).
#pragma once
#include <cstdint>

constexpr int DBC_OK = 0;
constexpr int DBC_OK_INFO = 1;
constexpr int DBC_NEED_DATA = 99;
constexpr int DBC_NO_DATA = 100;
constexpr int DBC_ERROR = -1;
constexpr int DBC_INVALID = -2;

// External types of binds and defines, and described column types.
enum dbc_type : int {
    DBT_VARCHAR2 = 1,  // described: variable text
    DBT_NUMBER = 2,    // described: number
    DBT_INT = 3,       // host-order signed integer of 1, 2, 4 or 8 bytes
    DBT_FLOAT = 4,     // host float (4) or double (8)
    DBT_STR = 5,       // zero-terminated text in the item's character set
    DBT_VARNUM = 6,    // length byte + exponent byte + base-100 digits
    DBT_LONG = 8,      // described: long text
    DBT_DATE = 12,     // 7 bytes: century+100, year+100, month, day, h+1, m+1, s+1
    DBT_RAW = 23,      // described: raw
    DBT_LONGRAW = 24,  // described: long raw
    DBT_UNSIGNED = 68, // host-order unsigned integer
    DBT_CHAR = 96,     // described: fixed text
    DBT_ROWID = 104,   // row identifier descriptor (buffer: dbc_rowid *)
    DBT_CLOB = 112,    // locator (buffer: dbc_lob *)
    DBT_BLOB = 113,    // locator (buffer: dbc_lob *)
};

// Character sets of text items.
constexpr int DBC_CS_LATIN1 = 31;
constexpr int DBC_CS_UTF16 = 1000; // host-order 16-bit characters
constexpr int DBC_CS_UTF8 = 871;

// Execute modes.
constexpr int DBC_DEFAULT = 0;
constexpr int DBC_DESCRIBE_ONLY = 0x10;

// LOB write pieces.
constexpr int DBC_ONE_PIECE = 0, DBC_FIRST_PIECE = 1, DBC_NEXT_PIECE = 2, DBC_LAST_PIECE = 3;

struct dbc_env;
struct dbc_err;
struct dbc_svc;
struct dbc_stmt;
struct dbc_lob;
struct dbc_rowid;

// Statement attributes.
enum dbc_attr : int {
    DBA_ROW_COUNT = 9,      // get: rows processed so far (uint32)
    DBA_PREFETCH_ROWS = 11, // set: rows fetched ahead (uint32)
    DBA_PARAM_COUNT = 18,   // get: columns of a described select (uint32)
    DBA_ROWS_FETCHED = 197, // get: rows the last execute or fetch delivered (uint32)
};

// One described column (dbc_paramget).
struct dbc_colinfo {
    char name[256];
    int type;      // DBT_VARCHAR2, DBT_NUMBER, DBT_DATE, DBT_CLOB, ...
    int size;      // bytes of a text column
    int precision; // number: digits (0 unknown)
    int scale;
};

// ---- environment, errors, session
int dbc_envinit(dbc_env **env);
int dbc_envfree(dbc_env *env);
int dbc_errnew(dbc_env *env, dbc_err **err);
int dbc_errfree(dbc_err *err);
// recno 1: the first record.  msg: the text, at most size - 1 bytes.
int dbc_errget(dbc_err *err, int recno, int *code, char *msg, int size);
// db empty: the database named by the environment (ORACLE_SID).
int dbc_logon(dbc_env *env, dbc_err *err, dbc_svc **svc, const char *user, int ulen, const char *pw, int plen,
              const char *db, int dblen);
int dbc_logoff(dbc_svc *svc, dbc_err *err);
int dbc_commit(dbc_svc *svc, dbc_err *err);
int dbc_rollback(dbc_svc *svc, dbc_err *err);

// ---- statements
int dbc_stmtnew(dbc_svc *svc, dbc_stmt **stmt);
int dbc_stmtfree(dbc_stmt *stmt);
int dbc_prepare(dbc_stmt *stmt, dbc_err *err, const char *text, int len);
// pos from 1.  The value is read at execute time.  csid: the character set
// of a DBT_STR item (0: Latin-1); maxsize: bytes the value may take in the
// database (0: no limit).
int dbc_bindpos(dbc_stmt *stmt, dbc_err *err, int pos, void *value, int size, int type, int csid,
                int maxsize);
// pos from 1.  Rows of an array fetch land size bytes apart (ind, rlen and
// rcode one element apart).  ind, rlen, rcode may be null: a NULL value
// then fails the fetch with 1405.
int dbc_definepos(dbc_stmt *stmt, dbc_err *err, int pos, void *buf, int size, int type, int16_t *ind,
                  uint16_t *rlen, uint16_t *rcode, int csid);
int dbc_undefine(dbc_stmt *stmt, int pos);
// iters: for a select the rows to fetch at once (0 none), else 1.
// DBC_NO_DATA (1403) when a select delivers fewer rows than asked for.
int dbc_execute(dbc_svc *svc, dbc_stmt *stmt, dbc_err *err, int iters, int mode);
int dbc_fetch(dbc_stmt *stmt, dbc_err *err, int nrows);
int dbc_attrget(dbc_stmt *stmt, dbc_err *err, int attr, uint32_t *value);
int dbc_attrset(dbc_stmt *stmt, dbc_err *err, int attr, uint32_t value);
int dbc_paramget(dbc_stmt *stmt, dbc_err *err, int pos, dbc_colinfo *info);

// ---- long values.  Lengths and offsets count characters for a CLOB,
// bytes for a BLOB; offsets from 1.  A locator is empty until a fetch fills
// it or a temporary LOB is made in it.
int dbc_lobnew(dbc_env *env, dbc_lob **lob);
int dbc_lobfree(dbc_lob *lob);
int dbc_loblength(dbc_svc *svc, dbc_err *err, dbc_lob *lob, uint32_t *len);
int dbc_lobchunk(dbc_svc *svc, dbc_err *err, dbc_lob *lob, uint32_t *chunk);
// Reads *amount units from offset into buf (bufl bytes; a CLOB in
// host-order 16-bit characters); *amount becomes what was read.
// DBC_NEED_DATA when more follows the piece.
int dbc_lobread(dbc_svc *svc, dbc_err *err, dbc_lob *lob, uint32_t *amount, uint32_t offset, void *buf,
                uint32_t bufl, int csid);
int dbc_lobwrite(dbc_svc *svc, dbc_err *err, dbc_lob *lob, uint32_t *amount, uint32_t offset, const void *buf,
                 uint32_t bufl, int piece, int csid);
int dbc_lobtrim(dbc_svc *svc, dbc_err *err, dbc_lob *lob, uint32_t newlen);
int dbc_lobistemp(dbc_env *env, dbc_err *err, dbc_lob *lob, bool *temp);
int dbc_lobcreatetemp(dbc_svc *svc, dbc_err *err, dbc_lob *lob, int csid, int type);
int dbc_lobfreetemp(dbc_svc *svc, dbc_err *err, dbc_lob *lob);
int dbc_lobsetempty(dbc_env *env, dbc_err *err, dbc_lob *lob);

// ---- row identifiers
int dbc_rowidnew(dbc_env *env, dbc_rowid **rid);
int dbc_rowidfree(dbc_rowid *rid);
// The text form, at most *len bytes; *len becomes its length.
int dbc_rowidtxt(dbc_rowid *rid, char *out, uint16_t *len, dbc_err *err);
