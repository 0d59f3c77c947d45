// The relational database server's driver: the session of one connection,
// the server's record of an open table, column items, the cursor-operation
// table (cur_ops) and the dialect hook table (sql_hooks).
//
// Every operation returns 0 or more for success and minus an error number
// (reported through seterr) for failure.  Database failures go through
// ora_chkerr, whose small positive results are 1 busy or deadlock, 3
// duplicate key, 4 no data; 7 is drv_exists's "table exists".
#pragma once
#include <cstdint>
#include <cstdio>

#include "comm/drv.h"
#include "runtime/mem.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "servers/oracle/dbc.h"

// snprintf for texts bounded by their buffers, where a cut is intended.
int ora_fmt(char *dst, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- limits and numbers

constexpr int ORA_TABS = 256;        // table handles 1..255
constexpr int ORA_KINDS = 5;         // cursor kinds
constexpr int ORA_COLNAME = 14;      // characters of a column name
constexpr int ORA_NAMELEN = 30;      // characters of an identifier
constexpr int ORA_LINKNAME = 12;     // characters of a link text or owner for lookups
constexpr int ORA_BINDAREA = 0x7FFF; // bytes of one bind area

// Error numbers of this server besides the runtime's (runtime/err.h).
constexpr int ORA_E_DB = 75;       // the database's failure, named by its message
constexpr int ORA_E_NOTABLE = 106; // table or view missing, named by the table

// Results of ora_chkerr and drv_exists.
constexpr int ORA_BUSY = 1, ORA_DUP = 3, ORA_NODATA = 4, ORA_EXISTS = 7;

// Cursor kinds.
enum ora_kind : int { CK_READ = 0, CK_FOR = 1, CK_REWRITE = 2, CK_WRITE = 3, CK_DELETE = 4 };

// The 16-bit text mark of an item's external type: type 5 in UTF-16.
constexpr int ORA_T_WSTR = 133;

// ---- column items

// One record field element tied to one database buffer.  The buffer is
// buf->text + off, or the record field itself (off == -1).
struct col_item {
    uint8_t *data;  // the element in the record (rowid item: the descriptor cell)
    uint8_t lenp;   // the field's length parameter
    uint8_t kindc;  // the field's val_kind as a packed kind byte (pk_kindbyte)
    var_str *buf;   // the growable string holding the buffer
    int16_t off;    // its offset, -1: the record field
    uint32_t size;  // buffer size
    uint8_t type;   // external type (ORA_T_WSTR for 16-bit text)
    uint16_t rcode; // filled by fetches: 1405 NULL, 1406 cut
    int16_t ind;
    uint16_t rlen;
    uint8_t scale1; // decimals: 1 + the column's scale, 0 when it has none
    uint8_t intdig; // ... and its integer digits
};

// A field of a table as the engine describes it.
struct ora_fld {
    uint32_t off; // offset in the record image
    val_kind kind;
    uint16_t dim; // elements (at least 1)
    uint8_t lenp; // length parameter (characters of a string)
    uint8_t mode; // storage mode; above 1 cannot be a column
    uint16_t dec; // decimals: 100 x integer digits + fraction digits
    char name[13];
    int first; // number of the field's first item
};

// Flags of a table.
enum : unsigned {
    TF_ALIAS = 1,     // the table has an alias
    TF_UPDPREP = 2,   // the update cursor is prepared and bound
    TF_CLIENTSQL = 4, // opened on a client's select
    TF_VIEW = 8,      // a view: no rowid column
    TF_UPDSEL = 16,   // the prepared update sets the column selection's columns
};

// A read context: the tables joined to a read (their columns follow the
// table's own in defines and conversions).
struct ora_rdctx {
    int nlinked;
    int linked[16]; // table handles
    // Under a column selection, the items of the table (0) and of each
    // linked table (k + 1) that the read lists, null-ended; null: every
    // column of that table.
    col_item **cols[17];
};

// The server's record of one open table.
struct ora_tab {
    tab_state ts; // the dispatcher's part: pool, handle, record
    int handle;
    pool_hdl pool;
    char name[256]; // schema.table
    char alias[8];  // abbreviation + "_" when TF_ALIAS
    unsigned flags;
    int link; // database link number, 0 the local database
    int32_t objnum;
    ora_fld *flds;
    int nfld;
    uint8_t *rec; // record image
    int reclen;
    col_item *items; // item 0: the rowid item, then one per column
    int nitems;
    var_str colbuf; // buffers of the items
    char (*colnames)[ORA_COLNAME + 1];
    char *last[2];      // whole text last prepared on kinds 0 and 1 (pool)
    char rowidtxt[256]; // the saved row identifier (ora_rowidtxt)
    ora_rdctx ctx;      // the read context used by reads
    void *gen;          // the SQL generator's state (sqg_tab), in the pool
};

// ---- the session

struct ora_link {
    char text[ORA_LINKNAME + 2]; // "@NAME" as received; empty: local
    char owner[ORA_LINKNAME + 1];
    dbc_stmt *st[4]; // object number, columns, indexes, index columns
};

struct ora_sess {
    dbc_env *env;
    dbc_err *err;
    dbc_svc *svc; // null until logon: no session
    dbc_stmt *cur[ORA_KINDS][ORA_TABS];
    dbc_rowid *rowid[ORA_TABS];
    dbc_stmt *imm;   // immediate execution
    dbc_stmt *lnkst; // link lookup
    ora_link *links;
    int nlinks, caplinks;
    // Shared dictionary buffers: every lookup copies its results out.
    char d_owner[256], d_table[256], d_name[256][256];
    int32_t d_obj, d_int1[256], d_int2[256];
    char **folders, **users; // KVLNBD entries each
    int nfold;
    var_str *sql; // the SQL text buffer
    char schema[256], user[256];
    char datats[256], idxts[256];
    int stusize; // character-size multiplier 1..3
    pool_hdl pool;
    FILE *trace, *log;
    char tracepath[512], logpath[512];
    int chan; // the engine's channel number for this server
    ora_tab *tabs[ORA_TABS];
    char fnames[385][8]; // SQL function names by expression node kind
    char substr[16];     // the name of the SQL substring function
};

// The session of this process.  Reset by ora_reset.
ora_sess &ora_s();
void ora_reset();

// ---- trace, log and error mapping (oraerr.cpp)

// Writes a line to the trace file when one is open, flushed at once.
void ora_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// After a failed call of the client interface: the mapped result.
int ora_chkerr(int handle);
// True for the statuses that count as success.
inline bool ora_ok(int status) { return status == DBC_OK || status == DBC_OK_INFO; }
int drv_trace(const char *dir);
int drv_log(const char *dir);

// ---- column buffers and conversions (oracel.cpp)

int typora(int kind);
int ora_cel_init(int handle);
int cmptyp(const dbc_colinfo &col, int type);
int sql_bindslot(col_item *item, var_str *area, int kind, int len);
int ora_bind(dbc_stmt *st, col_item **items);
int ora_define(dbc_stmt *st, ora_tab *t, int first, bool all);
int cur_store(col_item **items, int count);
int gt_cel(col_item *item);
int ora_getcols(ora_tab *t, bool withrowid);
// The same for a list of the table's items (null-ended), after the rowid
// item when asked (never for a view): defines from position first (the next
// free position is returned) and conversions.
int ora_defitems(dbc_stmt *st, ora_tab *t, int first, col_item **items, bool withrowid);
int ora_getitems(ora_tab *t, col_item **items, bool withrowid);
int cur_freelobs(int handle);
int ora_rowidtxt(ora_tab *t);
int ora_rowidcmp(ora_tab *t);
// The address of an item's buffer.
uint8_t *item_buf(const col_item *it);

// ---- cursors (oracur.cpp)

// The cursor operations' entry numbers (256..288), which the recording
// seam below receives.
enum cur_entry : int {
    CUR_LOGOFF = 256,
    CUR_OPEN = 257,
    CUR_CLOSE = 258,
    CUR_PREPARE = 259,
    CUR_EXECNOW = 260,
    CUR_EXEC = 261,
    CUR_READ = 262,
    CUR_FETCH = 263,
    CUR_ROWCOUNT = 264,
    CUR_SQLFIRST = 265,
    CUR_FREELOBS = 267,
    CUR_PREPSQL = 271,
    CUR_EXECWIDE = 272,
    CUR_INTQUERY = 274,
    CUR_ROLLBACK = 275,
};

// The cursor-operation table, in entry order (empty entries are null and
// never called).
struct cur_optab {
    int (*logoff)();
    int (*open)(int h, int kind, int prefetch);
    int (*close)(int h, int kind, int flag);
    int (*prepare)(int h, int kind, const char *sql, int len, col_item **items);
    int (*execnow)(const char *sql, int len, col_item **items, uint32_t *rows);
    int (*exec)(int h, int kind, col_item **items);
    int (*read)(int h, const char *sql, int len, col_item **items, ora_rdctx *ctx, int kind);
    int (*fetch)(int h, ora_rdctx *ctx, int kind);
    int (*rowcount)(int h, int kind);
    int (*sqlfirst)(int h, int kind, int selflag);
    int (*freelobs)(int h);
    int (*prepsql)(int h, const char16_t *sql);
    int (*execwide)(pool_hdl pool, const char16_t *sql);
    int (*intquery)(const char *sql, int len, col_item **items, int32_t *out);
    int (*rollback)();
};
extern cur_optab cur_ops;
void cur_iniops();

// Recording seam: called with the entry number, table handle, kind and
// statement text by every operation that carries a text, before its work.
// A non-zero return ends the operation with that result untouched by the
// database (tests of the statement builders); 0 lets it run.
using cur_recfn = int (*)(void *arg, int entry, int h, int kind, const char *sql);
cur_recfn cur_setrec(cur_recfn fn, void *arg);

// The operations behind cur_ops (callers go through the table).
int open_curs(int h, int kind, int prefetch);
int close_curs(int h, int kind, int flag);
int cur_prepare(int h, int kind, const char *sql, int len, col_item **items);
int cur_execnow(const char *sql, int len, col_item **items, uint32_t *rows);
int exec_curs(int h, int kind, col_item **items);
int read_record(int h, const char *sql, int len, col_item **items, ora_rdctx *ctx, int kind);
int fetch_curs(int h, ora_rdctx *ctx, int kind);
int cur_rowcount(int h, int kind);
int cur_sqlfirst(int h, int kind, int selflag);
int cur_prepsql(int h, const char16_t *sql);
int cur_execwide(pool_hdl pool, const char16_t *sql);
int cur_intquery(const char *sql, int len, col_item **items, int32_t *out);
int drv_begin();
int drv_commit();
int drv_rollback();
int drv_rewrite(int h);
int col_list(var_str *sql, col_item **binds, int nbinds, int h, bool assign);
// The column selection of the table's own reads, which its update of the
// current record follows (the SQL generator's): sqlSSCel puts the bind
// items of the selected columns, in selection order, into binds (room for
// max and the ending null) and answers their count; a table whose
// selection names no single column fails with error 26 "sqlSSCel".
// sqg_selfields: 1 when sqlSSCel has columns to give and the current record
// was read through that selection (a whole record read otherwise is
// written whole).
int sqlSSCel(col_item **binds, int max, int h);
int sqg_selfields(int h);
int drv_sqlstmt(pool_hdl pool, const char16_t *sql, uint16_t **types);
const char *cur_kindword(int kind);

// ---- dictionary and links (oradict.cpp)

int lnk_find(const char *text);
int lnk_init(int n, const char *text);
int lnk_suffix(int n, char *out, int size);
int32_t dict_objnum(int n, const char *name);
int dict_columns(int n, int32_t obj, char (*names)[ORA_COLNAME + 1], int max);
int dict_indexes(int n, int32_t obj, char (*names)[256], int32_t *uniq, int32_t *iobj);
int dict_indcols(int n, int32_t obj, int32_t *iobj, int32_t *col);
int drv_exists(const char *name, const char *link);
int tab_checkcols(ora_tab *t);
void lnk_freeall();

// ---- dialect hooks and naming (orasql.cpp)

struct sql_hooktab {
    int (*coltext)(var_str *sql, int h, uint32_t off, int len);                                      // 1, 18
    int (*bindmark)(var_str *sql, int count);                                                        // 2
    int (*bindslot)(col_item *item, var_str *area, int kind, int len);                               // 4
    int (*collist)(var_str *sql, col_item **binds, int nbinds, int h, bool assign);                  // 5
    int (*rowidcond)(var_str *sql, col_item **binds, int *nbinds, int h, col_item *item, int where); // 6, 12
    int (*lockclause)(var_str *sql, int flags);                                                      // 7
    int (*rowidtxt)(ora_tab *t);                                                                     // 8
    int (*linkbefore)(var_str *sql, int link);                                                       // 10
    int (*linkafter)(var_str *sql, int link);                                                        // 11
    int (*rewrite)(int h);                                                                           // 13
    int (*tablist)(var_str *sql, int h, int flags, int link);                                        // 14
    int (*rowidcmp)(ora_tab *t);                                                                     // 19
    int (*linkfind)(const char *text);                                                               // 20
    int (*celinit)(int h);                                                                           // 21
    int (*checkcols)(ora_tab *t);                                                                    // 23
    int (*rdcfg)(const char *folder, char *sid, char *user, char *pw, char *dts, char *its);         // 24
    int (*cmpbind)(var_str *sql, const char *text, int dir, int number);                             // 27
    int (*store)(col_item **items, int count);                                                       // 28
    int (*colstep)(int h, int col);                                                                  // 29
    int (*rowlimit)(var_str *sql, int rows);                                                         // 31
};
extern sql_hooktab sql_hooks;
void sql_inihook();
void sql_inifuncs();

int sql_colname(const ora_fld &f, int element, char *out); // out: 15 bytes
int sql_qualifier(const ora_tab *t, char *out, int size);
int sql_coltext(var_str *sql, int h, uint32_t off, int len);
int sql_bindmark(var_str *sql, int count);
int sql_cmpbind(var_str *sql, const char *text, int dir, int number);
int sql_rowidcond(var_str *sql, col_item **binds, int *nbinds, int h, col_item *item, int where);
int sql_lockclause(var_str *sql, int flags);
int sql_tablist(var_str *sql, int h, int flags, int link);
// The alias of an abbreviation: abbreviation + "_" for 1 to 4 characters.
void sql_alias(const char *abbr, char *out);

// ---- tables (oratab.cpp)

// Makes the record of an open table and enters it in the open-table table:
// name (schema.table), abbreviation, fields, record length.  Column names
// are checked (error 26 for a name that is not an identifier, error 108 for
// one past 14 characters: never cut, a cut name collides).  Returns the
// handle.
int ora_tabopen(const char *name, const char *abbr, const ora_fld *flds, int nfld, int reclen,
                unsigned flags);
int ora_tabclose(int handle);
// The database name (OWNER.TABLE) of a table's logical name (FOLDER.TABLE,
// TABLE, or a dictionary's name such as @FOLDER.FIL/TABLE): the folder's
// user, upper-case; each part checked as an identifier.
int ora_oraname(const char *path, char *out); // out: 256 bytes
ora_tab *ora_tab_get(int handle);

// ---- connection (oracon.cpp)

// Identifier check of names that reach SQL text: a letter first, then
// letters, digits, "_", "$", "#"; at most 30.  0 or -26 named by the text.
int ora_ident(const char *name);
int ora_connect(int chan, int32_t kb, const char *text);
// The connect text split into the folder path, the schema and the service
// (each 256 bytes): "FOLDER"; "host@FOLDER"; "host:service@FOLDER";
// "#...@FOLDER" (the client's own host).
int ora_splitconn(const char *text, char *folder, char *schema, char *service);
int ora_rdcfg(const char *folder, char *sid, char *user, char *pw, char *dts, char *its);
int ora_logon(const char *user, const char *pw, const char *folder);
int ora_logoff();
int drv_end();
// The driver's slot row, registered for driver kind 2; the fatal hook.
int ora_drvreg();
void ora_fatal(int sig);
// The default password: KVLORAPWD, else the file named by KVLORAPWF, else
// the installation's built-in value.  out: 9 bytes.
void ora_defpwd(char *out);
bool ora_connected();
