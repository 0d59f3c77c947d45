// The SQL generator of the relational server: schema operations and rights,
// key conditions and orderings, reads, writes, counts and duplicate checks,
// and the translation of filter expressions into where clauses.
//
// Every text is built in a growable string through the dialect hooks
// (sql_hooks) and run only through the cursor-operation table (cur_ops), so
// the recording seam (cur_setrec) sees each statement before the database
// does.  Names that reach a statement are checked as identifiers first
// (ora_ident: error 26 named by the text): nothing from a request is pasted
// into SQL unchecked.  Results: 0 or more, minus an error number (seterr).
#pragma once
#include <cstdint>

#include "comm/drv.h"
#include "lang/fsr.h"
#include "runtime/obj.h"
#include "servers/oracle/ora.h"

// Error numbers of the generator besides the runtime's.
constexpr int SQG_E_KEY = 21;    // key number, part count or key part out of bounds
constexpr int SQG_E_DUP = 92;    // a key meant to be unique has duplicates
constexpr int SQG_E_BINDS = 105; // more bind values than the statement part allows

constexpr int SQG_IMGMAX = 500; // bytes of a key image
constexpr int SQG_NKEY = 16;    // dictionary keys 1..16; key 0 the row identifier
constexpr int SQG_NPART = 16;
constexpr int SQG_KEYBINDS = 64;  // bind values of one key condition
constexpr int SQG_FLTBINDS = 128; // bind values of the filter conditions
constexpr int SQG_VALSIZE = 264;  // bytes of one constant's record-form value

// ---- keys of an open table

// One key part: the column element that holds it, or an expression over
// the table's columns (expr above 0: its node in prog, the key's program,
// read as a value of kind and len).
struct sqg_part {
    int fld;      // field index in the table
    int elem;     // element
    uint8_t desc; // 1: descending part
    int expr;
    prg_obj *prog;
    int kind, len;
};

struct sqg_key {
    char name[32]; // index name: table (without schema) + "_" + key name
    int nparts;
    uint8_t unique;
    uint8_t desc; // key-level descending flag
    sqg_part p[SQG_NPART];
};

// A link: the tables joined to reads of the table, each on one of its keys
// whose parts are paired with the expressions of a chain.
struct sqg_link {
    int n; // joined tables, 0: slot free
    int tab[8], key[8], node[8];
    uint8_t outer[8]; // 1: an outer join (a base row without a match is kept)
    prg_obj *obj;     // the expressions (owned)
};

struct sqg_bindctx;

// A column selection of the table's reads (slot 0) or of link n's reads
// (slot n), beside the evaluator's selection slot that keeps its fields:
// its tables (the table itself, then the tables the link joins), which of
// them are selected whole (every column, the record image in the reply),
// and for each of the others its column buffer: the bind items of the
// columns the select head lists, in list order, null-ended.
struct sqg_sel {
    int ntab; // 0: the slot holds no selection
    int tab[9];
    uint8_t whole[9];
    col_item **cols[9]; // taken when the selection is first listed
    int rowlen[9];      // bytes of the table's selected fields in the row image
    uint8_t fields;     // the selection names single fields
};

// The generator's state of one open table (kept in the table's pool,
// reached through ora_tab::gen).
struct sqg_tab {
    int nkeys; // keys 1..nkeys; key 0 the row identifier
    sqg_key key[SQG_NKEY + 1];
    bool wprep;      // the insert statement is prepared
    uint8_t *img[2]; // record-form scratch images of bound values
    uint8_t xval[2][SQG_NPART][SQG_VALSIZE]; // the same for expression parts
    var_str area;    // the bound values' database buffers
    col_item bitem[SQG_KEYBINDS * 2 + 2];
    int st0; // key the read cursor was opened on; -1 none, -2 no record yet
    // the key range of the range cursor
    int st1;                  // key the range cursor is open on, -1 none
    int rparts, rmode, rrows; // part count, mode word and rows of the range read
    int rlomode, rhimode;     // modes of the lower and upper conditions (7, 9 or strict)
    uint8_t lo[SQG_IMGMAX + 1], hi[SQG_IMGMAX + 1];
    int L[34], U[34], nsteps, step; // its steps and the one running
    char rorigin[256];
    int rlink;                    // the link the range reads (0 none)
    sqg_link lnk[9];              // links 1..8
    fsr_area fa;                  // the evaluator's area: filters tested on every row
    col_item fitem[SQG_FLTBINDS]; // bind items of the filters' constants
    uint8_t *fval;                // their record-form values, SQG_VALSIZE bytes each
    sqg_sel sel[9];               // column selections: slot 0 the table's, n link n's
    int seluse[2];                // read and range cursors: 1 + the slot their reads list, 0 none
    uint8_t selrec;               // the current record was read through the table's own selection
    ora_rdctx rctx;               // the range cursor's read context
    col_item **rkeep[17];         // buffers of dropped selections the open range still lists
};

// Enters the dictionary keys of the open request (index records) for
// handle h: each part must be one whole column element (error 21 named by
// the index otherwise).  Index names are identifiers of 1..12 characters.
// The same keys become the evaluation area's dictionary key, so that a
// key set defined later over the same columns shares their parts.
int sqg_open(int h, const idx_desc *idx, int n);
sqg_tab *sqg_get(int h);
// 1 when key (a part number 1..16 of the evaluation area) can be read by.
bool sqg_haskey(const sqg_tab *g, int key);

// ---- temporary keys
// Defines a key set from the n definitions heading at defs[] in p (the
// evaluator's key definition: a chain of components, w1 the direction,
// w2 the value; or w2 0 and w3 an existing part, w1 reversed, w4 a prefix
// count).  p is taken over on success.  parts[i] receives the part number
// each definition is read by.  A part made of its own components becomes
// a key whose conditions and orderings are written on them: whole column
// elements of this table, or expressions over its columns that the
// dialect can write without a bound value (others: error 21 named
// "drv_defkey").  Returns the key set's number 1..32; none free: error 31.
int drv_defkey(int h, prg_obj *p, const uint8_t *defs, int n, int owner, uint8_t *parts);
// The kind and length of the value of key expression node of p: 0, or
// error 26 "sqlKeyAnalyse" (bad node), 10 (operands that do not mix), 4
// (a node no key part can be).
int sqlKeyAnalyse(int *kind, int *len, prg_obj *p, int node);
// Drops key set `key`: its own parts are freed, and a cursor positioned by
// one of them is closed.
int drv_dropkey(int h, int key);

// ---- key images (count byte, then per part: the kind byte (pk_kindbyte), length byte,
// the stored value)

// The image of key `key`'s first `count` parts of the current record.
int sqg_keyimg(int h, int key, int count, uint8_t *img, int size);

// ---- key conditions and ordering

// Writes the comparison condition of `mode` (read modes 5..9) on the first
// `parts` parts of `key` against img, at `level` (0: all levels as OR
// branches; n: one group of n parts).  binds/nb: the statement's bind list
// and count; *where the where flag.  Returns the level used, 0 when nothing
// was written.
// nitems: the filter items the statement has used so far, which the
// constants of expression parts continue (null: such a constant is error
// 105).
int sqg_keycond(var_str *sql, int h, int key, int parts, int mode, int dir, const uint8_t *img, int side,
                col_item **binds, int *nb, int *where, int level, int *nitems = nullptr);
// Range steps: lower levels L and upper levels U (0: none), *n steps; the
// marker 17 alone means equality over the whole key.
int sqg_rngsteps(const uint8_t *lo, const uint8_t *hi, int k, int *L, int *U, int *n);
// The constants of expression parts are bound through bc (null: refused).
int sqg_orderby(var_str *sql, int h, int key, int descending, sqg_bindctx *bc = nullptr);

// ---- reads

// The select head: hint, origin comment, row identifier, columns, From.
int sql_select(var_str *sql, int h, int flags, int keyword, int descending, int link, const char *origin,
               int rows);
// One record by read mode (modes 0..9, flags of drv.h's RD_*).
// link: 0, or the link whose joined tables are read in the same statement.
int drv_read(int h, int keyword, int parts, int mode, const uint8_t *img, const char *origin, int link = 0);
// Links 1..8: joined tables (handles), their keys, the first nodes of
// the expression chains in p (taken over on success) and their outer-join
// flags (null: none).  The link number; no free link slot, or more than 8
// tables, is error 31.
int drv_link(int h, prg_obj *p, int n, const int *tabs, const int *keys, const int *nodes,
             const uint8_t *outer = nullptr);
int drv_unlink(int h, int link);
// The join conditions of a link: " Where " and a group per joined table;
// an outer join marks the joined table's key columns with "(+)".
int sql_joinwhere(var_str *sql, int h, int link, sqg_bindctx *bc, int *where);

// The first record of a key range [lo, hi] (images may be empty: no bound
// on that side); the following ones come with drv_read's next on the range
// cursor (mode word bit 0x10).  rows: the rows expected, also the
// prefetch count.  link: 0, or the link whose joined tables are read with
// every row of the range.
int drv_readkey(int h, int keyword, int parts, const uint8_t *lo, const uint8_t *hi, int modeword, int rows,
                const char *origin, int link = 0);
// The bounds of a range read on key from the key restrictions of the
// filters of link (or of no link): lo and hi receive the most restrictive
// lower and upper values (empty: no bound), modes[0] and modes[1] the read
// modes of the two conditions (7 or 6, 9 or 8).  A restriction of another
// key or an equality ends a filter's walk; another kind is error 26
// "sqlCanKeyQry".
int sqlCanKeyQry(int h, int key, uint8_t *modes, uint8_t *lo, uint8_t *hi, int link);
// The next row of the read cursor (kind 0) or of the range cursor (kind 1),
// running the range's next step when a step is exhausted.
int meta_fetch(int h, int kind);

// ---- column selections

// Defines the selection of slot (0 the table's reads, n link n's) from the
// column chain at first of p: fields, and whole tables (322 nodes naming a
// table by its handle).  Flag 0x80 applies it to every read, else only to
// the reads continuing a range.  No table or no such link: error 26
// "sqlCreateSelect".
int drv_crsel(int h, prg_obj *p, int first, int flags, int slot);
// Drops the selection of slot; nothing when it holds none.
int drv_dlsel(int h, int slot);
// 1 + the slot whose selection a read of link with this mode word lists,
// 0 when the read takes whole records.
int sqg_seluse(int h, int link, int modeword);
// The column list of a select head: every column (sql_tablist) without a
// selection in use (use = 1 + slot, 0 none) or when it names no field;
// else the selected columns of each table, with the fields the filters of
// the slot and the parts of the read key need.  ctx receives the
// items each table's columns are defined and converted into.
int sqg_collist(var_str *sql, int h, int link, int use, int key, ora_rdctx *ctx);
// After a read through the selection of slot: the row image of every table
// not selected whole becomes its second image for the reply.
int sqg_selimage(int h, int slot);
// The bind item of the field element holding record offset off.
int sqlCelPtr(int h, uint32_t off, col_item **item);

// ---- writes, counts, duplicate checks

int drv_write(int h);
// Deletes the current record (mode 4) or every record of the table.
int drv_delete(int h, int current, int32_t *count);
// The read mode the filters of table h imply through a named key (-1 when
// they name none): 0, error 26 named who for a table the generator does
// not know, or error 4 "First/LastPrev/Next" for modes 0 to 3, which name
// no set of rows.
int sqg_filtmode(int h, const char *who, int *mode);
// The delete of a request: the current record when the filters name the
// current key (mode 4), else every record that passes them; a key named in
// modes 0 to 3 is error 4 "First/LastPrev/Next".
int drv_delfilt(int h, int32_t *count);
// Counts the records passing the filters (of the link, whose tables are
// joined, when link is 1..8): one count(*) statement, or row by row when a
// filter holds a condition.
int drv_countw(int h, int32_t *count, int link = 0);
// Key definitions of a duplicate check: the parts of each named key.
struct sqg_dupkey {
    const char *name;
    int nparts;
    uint32_t off[SQG_NPART];
    uint32_t len[SQG_NPART];
};
int drv_dupkey(int h, const sqg_dupkey *keys, int n);
// Copies every row of src into dst, column by column of the same field
// name (first 12 characters); dst's fields missing from src take their
// empty value, shorter text fields the start of the source's.
int drv_inssel(int src, int dst, int32_t *count);

// ---- filters to where clauses

// Bind context of a translation: the statement's bind list and count, and
// the filter items used so far.
struct sqg_bindctx {
    col_item **binds;
    int nb, cap;
    int nitems;
};
// Writes node n of expression p: 0 written, a positive node number when it
// cannot be written (everything written for it taken back), or an error.
// Power and exclusive or have no form in the dialect: not writable.
int ana_wher(prg_obj *p, var_str *sql, sqg_bindctx *bc, int h, int n, int link);
// The filter conditions of the slots owned by link (or by nobody): " Where "
// or " And " and the translated conditions joined by " And ".  Returns the
// where flag.
int sqg_fltwhere(var_str *sql, int h, sqg_bindctx *bc, int *where, int link);
// 1 when no filter slot holds a condition or a bound.
int sqg_fltnone(int h);
// 1 when the current record passes the filters of link, 0 when not.
int sqg_flttest(int h, int link);
// Sets a filter (slot number 1..4, 0 when where is 0) and drops one.
int drv_setfilt(int h, int owner, prg_obj *p, int where);
int drv_dropfilt(int h, int slot);
// The evaluation area of a handle (the evaluator's table hook).
fsr_area *sqg_area(int h);

// The assignments of an update, "target = value" separated by ",\n"
// (with an operator: "target = target" op "(" value ")"): 0, the node
// number of a value that cannot be written, or an error.
int sqlColAssigList(var_str *sql, int h, prg_obj *p, int first, sqg_bindctx *bc);
// Updates every record that passes the filters with the assignments from
// node first: one statement when no filter needs the server's test, else
// row by row.  *count: the records updated.
int drv_rewrsel(int h, prg_obj *p, int first, int32_t *count);

// ---- schema operations and rights

// Column definitions of fields: "\n(" ... "\n)\n"; the number of fields.
int cd_ora(var_str *sql, const ora_fld *f, int n, bool types, bool notnull);

// A table description as the schema operations need it.
struct sqg_desc {
    const ora_fld *flds;
    int nfld;               // 0: a view
    const char *viewtext;   // UTF-8
    const char *const *cfg; // configuration lines, null: none
    int ncfg;
};
// Rights: the level text ("LEVEL1") and the folders above the
// application's folder, nearest first.
struct sqg_rights {
    const char *level;
    const char *const *folders;
    int nfolders;
};

int gvright(const char *schema, const char *table, const sqg_rights *rg, const char *prefix, int seqflag,
            int writeflag);
int drv_create(const char *name, const char *copyfrom, const sqg_desc *d, const sqg_rights *rg,
               const char *storage, int nolog);
int drv_droptab(int view, const char *name);
int drv_alter(int view, const char *oldname, const char *newname, const char *grantee);
// The creation statement of index k of the table (rows: rows per extent).
int sqg_citext(var_str *sql, int h, const idx_desc *x, int k, long rows, const char *cfg);
int drv_crindex(int h, const idx_desc *idx, int n, const char *const *cfg, int keepnolog);
int drv_dropidx(int h, const idx_desc *idx, int n);
int drv_sequence(int h, const char *grantee, int32_t start);
int drv_uniqid(int h, int32_t *out);
int drv_count(int h, int32_t *out);
int drv_lock(int h);

// The same operations on a received description object (node chains
// described in sqldesc.cpp).
int sqg_create(const char *name, const char *copyfrom, prg_obj *p, int fld, int cfg, int rgt, int nfld,
               const char *storage, int nolog);
int sqg_call(const char *name, prg_obj *p, int rgt, int nfld);
int sqg_crindex(int h, prg_obj *p, int first, const int16_t *cfg, int ncfg, int keepnolog);
// The index drop and the duplicate check of a request: the chain's first
// node is the request's second byte, the caller's value (the first byte is
// the number of indexes, unused here).  Drops take index nodes or text
// nodes naming the indexes; the check takes index nodes with their parts.
int sqg_dropidx(int h, prg_obj *p, int first);
int sqg_dupchk(int h, prg_obj *p, int first);
// Adds the fields of the chain at first (the table's last fields) as
// columns, fills them with empty values and makes them not NULL.
int drv_altertab(int h, prg_obj *p, int first);

// Splits schema.table (a name without a full stop takes the connection's
// schema); both parts checked as identifiers.  Outputs: 31 bytes each.
int sqg_split(const char *name, char *schema, char *table);
