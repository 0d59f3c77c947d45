// Embedded backend of the database client interface: one database file per
// database name, $KVLDIR/data/<name>.db, reached through the lexical
// translator (xlate.h).
//
// Model kept from the server's database:
// - a transaction begins with the first statement and ends with commit or
//   rollback; definitions (create, drop, alter) commit before and after;
//   a log-off commits what is pending;
// - "For Update" and "Lock table" take the file's write lock, waiting up to
//   the busy timeout, or not at all with nowait (busy: error 54);
// - a select's rows are stepped as they are fetched: its cursor stays open
//   on the file's snapshot of its first row (readers never block writers
//   in the file's write-ahead log).  Every answer stays the one of that
//   snapshot: before this connection reads anew without the write lock
//   (whose snapshot must be the file's latest), takes the write lock, ends
//   a transaction by rollback, changes a definition, or writes into a
//   table that an open cursor reads, the open cursors read their remaining
//   rows into memory and let the snapshot go;
// - the dictionary tables and views the server reads (SYS.OBJ$, SYS.USER$,
//   SYS.COL$, SYS.IND$, SYS.ICOL$, SYS.LINK$, ALL_TABLES, USER_*) are views
//   over a small catalogue kept in the file and refreshed after every
//   definition;
// - a database link must be registered in the catalogue (KVL$LINK) and
//   leads back to the same file.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "servers/oracle/dbc.h"
#include "servers/oracle/dbcnum.h"
#include "servers/oracle/xlate.h"

namespace {

// Runs the database client calls on an SQLite file. A logon opens the file, registers the
// dialect's functions and builds the dictionary views; a prepare translates the text, and an
// execute compiles it, takes the lock it needs, binds the values and steps the first row. Rows
// pass as cells from keeprow() to deliver(), which converts them into the caller's defines through
// defone(). The session holds the transaction flags and the list of open cursors, and the
// statements consult and change both. Failures end in fail() or sqlfail(), which fill the caller's
// error record.
constexpr int BUSY_WAIT_MS = 10000;  // how long a lock is waited for
// Merely the figure dbc_lobchunk reports; reads and writes of a long value are not cut to it.
constexpr uint32_t LOB_CHUNK = 4096; // piece size of long values

// One column value of one row. kind is an SQLite storage class and decides which member counts: i
// for an integer, d for a real, b for text and blobs, none for NULL.
struct cell {
    int kind = SQLITE_NULL;
    int64_t i = 0;
    double d = 0;
    std::string b; // text (UTF-8) or blob bytes
};

// Keeps the address the caller gave, not the value, so the buffer must stay alive until the
// execute has run. set tells a real bind from a slot that exists just because a higher position
// was bound.
struct bindv {
    void *value = nullptr;
    int size = 0, type = 0, csid = 0, maxsize = 0;
    bool set = false;
};

// Where one column goes. The buffers belong to the caller and are written during execute and
// fetch, so they must outlive both.
struct definev {
    void *buf = nullptr;
    int size = 0, type = 0, csid = 0;
    int16_t *ind = nullptr;
    uint16_t *rlen = nullptr, *rcode = nullptr;
    bool set = false;
};

} // namespace

// Carries no state in this backend: the calls that take an environment ignore it, and sessions do
// not depend on it.
struct dbc_env {
    int unused = 0;
};

// Code 0 means no record. A later success does not clear an old one, so the record is meaningful
// right after a failing status.
struct dbc_err {
    int code = 0;
    std::string msg;
};

// One connection with its transaction state. It does not own the statements in live; each takes
// itself off the list through unlive() before it is freed or prepared again.
struct dbc_svc {
    sqlite3 *db = nullptr;
    std::string user;
    bool intx = false;  // a transaction is open
    bool wlock = false; // ... holding the write lock
    // Compiled once at logon and reused by exists_cb for the translator's name lookups; finalized
    // at log-off.
    sqlite3_stmt *exists = nullptr;
    // The value this session last drew from each sequence. A rollback leaves it as it is.
    std::map<std::string, int64_t> currval;
    // Next value of each sequence taken from in the open transaction: a
    // rollback keeps them, so no value is ever handed out twice.
    std::map<std::string, int64_t> seqnext;
    // Selects whose cursor is open on the file (rows not all read yet).
    std::vector<dbc_stmt *> live;
    dbc_stmt *compiling = nullptr; // whose tables the file reports
};

// A statement moves through stages: prepare fills x, the first execute or describe compiles st,
// and each execute resets the rows and counters while st, binds and defs stay for the next run.
struct dbc_stmt {
    dbc_svc *svc = nullptr;
    xl_out x;
    bool prepared = false;
    sqlite3_stmt *st = nullptr;
    std::vector<bindv> binds;
    std::vector<definev> defs;
    // The rows read, ncol cells each one after the other; the storage
    // stays with the statement from one run to the next.
    // A stepping select keeps there only the rows stepped and not yet
    // fetched.
    std::vector<cell> cells;
    // cells holds ncol times nrows entries; the value of column c in row r is cells[r * ncol + c].
    size_t ncol = 0, nrows = 0;
    // Index of the first row in cells not yet delivered. When it reaches nrows, the next row must
    // come from the open cursor.
    size_t next = 0;
    bool live = false; // the cursor is open: further rows are in the file
    int stepfail = 0;  // the file's failure met while draining, for a fetch
    // Tables the statement reads and writes (lower case), as the file
    // reported them when it compiled the statement.
    std::set<std::string> reads, writes;
    // rowcount adds up over the fetches of one execute, while fetched is the count of the latest
    // one.
    uint32_t rowcount = 0, fetched = 0, prefetch = 0;
    // Storage classes of the first row, read to describe expression columns.
    std::vector<int> probe;
    // Set even when the probe found no row, so that a statement is not stepped again for each
    // column described.
    bool probed = false;
};

// Holds the whole value in memory, apart from the row it came from. valid separates an empty
// value, which is valid with no data, from a locator that has no value at all.
struct dbc_lob {
    int type = DBT_BLOB;
    bool temp = false;
    bool valid = false;
    std::string data; // bytes; a CLOB as host-order 16-bit characters
};

// Wraps the integer row number of the file; valid is false until a fetch has filled it.
struct dbc_rowid {
    int64_t id = 0;
    bool valid = false;
};

namespace {

// Returns DBC_ERROR so that callers can write "return fail(...)"; those that want another status
// add it after a comma. Code 942 makes the text begin with "DB-00942: ". With a null err the
// record is dropped, which cleanup calls use to keep an earlier error in place.
int fail(dbc_err *err, int code, const std::string &msg)
{
    if (err) {
        err->code = code;
        char head[32];
        std::snprintf(head, sizeof head, "DB-%05d: ", code);
        err->msg = head + msg;
    }
    return DBC_ERROR;
}

// The database's code for a failure of the file.
int sqlfail(dbc_svc *svc, dbc_err *err, int rc)
{
    // The message belongs to the connection and may change with the next call on it, so it is
    // copied first.
    const char *m = svc && svc->db ? sqlite3_errmsg(svc->db) : sqlite3_errstr(rc);
    std::string msg = m ? m : "";
    // The general constraint code cannot tell a duplicate key (1) from a NULL in a required column
    // (1400); the extended code can.
    if (svc && svc->db && (rc & 0xFF) == SQLITE_CONSTRAINT)
        rc = sqlite3_extended_errcode(svc->db);
    // The low byte is the primary code. A stale snapshot, for example, is reported as 517, and 517
    // & 0xFF is 5, SQLITE_BUSY, which becomes 54.
    int prim = rc & 0xFF;
    // 600 stays when nothing below matches. Several tests go by the wording of the message, and
    // "sequence does not exist", "invalid number" and "invalid date" are texts raised by this
    // file's own functions: changing one there without changing it here turns its code into 600.
    int code = 600;
    if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
        code = 1;
    else if (rc == SQLITE_CONSTRAINT_NOTNULL)
        code = 1400;
    else if (prim == SQLITE_BUSY || prim == SQLITE_LOCKED)
        code = 54;
    else if (msg.rfind("no such table", 0) == 0 || msg.rfind("no such view", 0) == 0)
        code = 942;
    else if (msg.rfind("no such column", 0) == 0)
        code = 904;
    else if (msg.find("already exists") != std::string::npos)
        code = 955;
    else if (msg.rfind("sequence does not exist", 0) == 0)
        code = 2289;
    else if (msg.find("syntax error") != std::string::npos || msg.rfind("no such function", 0) == 0)
        code = 900;
    else if (msg.rfind("invalid number", 0) == 0)
        code = 1722;
    else if (msg.rfind("invalid date", 0) == 0)
        code = 1861;
    return fail(err, code, msg);
}

// Runs a script of one or more statements. It stops at the first that fails, and what ran before
// it stays in effect, so a script that opens a transaction may leave it open on failure.
int exec(dbc_svc *svc, dbc_err *err, const char *sql)
{
    int rc = sqlite3_exec(svc->db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? DBC_OK : sqlfail(svc, err, rc);
}

// Called by the translator to learn whether a name exists. The query is shared by the session, so
// it is reset before binding, which SQLite refuses on a statement in mid-step, and again
// afterwards, so that it does not hold the file's snapshot.
bool exists_cb(void *arg, const char *name)
{
    auto *svc = static_cast<dbc_svc *>(arg);
    sqlite3_stmt *s = svc->exists;
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
    bool found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_reset(s);
    return found;
}

// ---- functions of the dialect

std::string argtext(sqlite3_value *v)
{
    const unsigned char *t = sqlite3_value_text(v);
    // NULL and empty text come out the same; functions that must tell them apart look at the
    // value's type first.
    return t ? reinterpret_cast<const char *>(t) : "";
}

// ---- exact decimal text

// A number written as decimal text: 0.dig x 10^exp with the sign; dig
// holds no leading or trailing zero (zero: empty, sign 0).
struct dectext {
    int sign = 0;
    std::string dig;
    long exp = 0;
};

// Accepts blanks around the number, a sign, digits with at most one point and an exponent, and
// requires the whole text to be used up. The digits stay text, so no precision is lost however
// long the number is. d is written just on success.
bool dectext_parse(const char *s, int n, dectext &d)
{
    int k = 0;
    while (k < n && s[k] == ' ')
        k++;
    int sign = 1;
    if (k < n && (s[k] == '-' || s[k] == '+'))
        sign = s[k++] == '-' ? -1 : 1;
    std::string all;
    // -1 means no point seen yet. A second point ends the digits and then fails the check that
    // everything was consumed.
    long point = -1;
    int digits = 0;
    for (; k < n; k++) {
        if (std::isdigit((unsigned char)s[k])) {
            all += s[k];
            digits++;
        } else if (s[k] == '.' && point < 0) {
            point = long(all.size());
        } else {
            break;
        }
    }
    if (digits == 0)
        return false;
    long e = 0;
    if (k < n && (s[k] == 'e' || s[k] == 'E')) {
        k++;
        bool neg = false;
        if (k < n && (s[k] == '-' || s[k] == '+'))
            neg = s[k++] == '-';
        if (k >= n || !std::isdigit((unsigned char)s[k]))
            return false;
        // Further exponent digits are read but no longer counted once e reaches 100000, which
        // keeps e below 1000000 and out of reach of overflow.
        for (; k < n && std::isdigit((unsigned char)s[k]); k++)
            if (e < 100000)
                e = e * 10 + (s[k] - '0');
        if (neg)
            e = -e;
    }
    while (k < n && s[k] == ' ')
        k++;
    if (k != n)
        return false;
    // Without a point the number has all its digits before it. "0.00120" gives the digits 000120
    // with point 1; dropping three leading zeros makes the exponent -2, dropping the trailing one
    // leaves 12, so the result is 0.12 x 10^-2.
    long exp = (point < 0 ? long(all.size()) : point) + e;
    size_t lead = 0;
    while (lead < all.size() && all[lead] == '0')
        lead++;
    all.erase(0, lead);
    exp -= long(lead);
    while (!all.empty() && all.back() == '0')
        all.pop_back();
    // Zero gets one form whatever its spelling, so "0", "-0" and "0.00" compare as equal.
    d.sign = all.empty() ? 0 : sign;
    d.dig = all;
    d.exp = all.empty() ? 0 : exp;
    return true;
}

// The collation of exact decimal columns: numbers by value; a text that
// is no number after every number, byte by byte.
int kvlnum_cmp(void *, int n1, const void *a, int n2, const void *b)
{
    dectext x, y;
    bool nx = dectext_parse(static_cast<const char *>(a), n1, x);
    bool ny = dectext_parse(static_cast<const char *>(b), n2, y);
    // A number sorts before a text that is none. Two such texts compare over their common length,
    // and then the shorter one comes first.
    if (!nx || !ny) {
        if (nx != ny)
            return nx ? -1 : 1;
        int c = std::memcmp(a, b, size_t(n1 < n2 ? n1 : n2));
        return c != 0 ? c : n1 - n2;
    }
    // Signs of -1, 0 and 1 order negative, zero and positive numbers before any digit is looked
    // at; two zeros are equal.
    if (x.sign != y.sign)
        return x.sign < y.sign ? -1 : 1;
    if (x.sign == 0)
        return 0;
    int mag;
    // With leading zeros removed, the larger exponent is the larger magnitude, so digits matter
    // just when exponents agree.
    if (x.exp != y.exp)
        mag = x.exp < y.exp ? -1 : 1;
    else {
        // Both are fractions after the point, so plain text order is value order: "12" comes
        // before "123" as 0.12 does before 0.123.
        int c = x.dig.compare(y.dig);
        mag = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    // Negative numbers reverse the order of magnitudes: for -5 and -3 mag is 1, and the result is
    // -1.
    return mag * x.sign;
}

// Advances the sequence's row and hands out the value it had before, in one statement so that no
// other session can take the same one. RETURNING sees the updated row: with NEXTV 5 and INCR 2 the
// row becomes 7 and the columns are 5 and 7.
void fn_nextval(sqlite3_context *c, int, sqlite3_value **v)
{
    auto *svc = static_cast<dbc_svc *>(sqlite3_user_data(c));
    std::string name = argtext(v[0]);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(svc->db,
                       "UPDATE \"KVL$SEQ\" SET NEXTV=NEXTV+INCR WHERE NAME=?1 RETURNING NEXTV-INCR, NEXTV", -1, &s,
                       nullptr);
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        int64_t n = sqlite3_column_int64(s, 0);
        svc->currval[name] = n;
        // The second column, the new NEXTV, is what keepseq() writes back after a rollback.
        // Outside a transaction there is nothing to undo, so nothing is noted.
        if (svc->intx)
            svc->seqnext[name] = sqlite3_column_int64(s, 1);
        sqlite3_result_int64(c, n);
        // Inside a transaction the write lock is already held; outside one
        // the statement commits on its own and leaves nothing held.
    } else if (rc == SQLITE_DONE) {
        // No row was updated, so the name is unknown; sqlfail() recognises this text and gives
        // 2289.
        sqlite3_result_error(c, ("sequence does not exist: " + name).c_str(), -1);
    } else {
        sqlite3_result_error(c, sqlite3_errmsg(svc->db), -1);
        // Must come after sqlite3_result_error, which sets the code to a general error. With rc
        // restored, a busy file still ends as 54.
        sqlite3_result_error_code(c, rc);
    }
    sqlite3_finalize(s);
}

// Answers from the session's own map and does not read the file, so values drawn by other sessions
// do not show.
void fn_currval(sqlite3_context *c, int, sqlite3_value **v)
{
    auto *svc = static_cast<dbc_svc *>(sqlite3_user_data(c));
    auto it = svc->currval.find(argtext(v[0]));
    if (it == svc->currval.end()) {
        sqlite3_result_error(c, "sequence not yet used in this session", -1);
        return;
    }
    sqlite3_result_int64(c, it->second);
}

// NULL in either argument gives NULL; otherwise both are taken as 64-bit integers.
void fn_bitand(sqlite3_context *c, int, sqlite3_value **v)
{
    if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL) {
        sqlite3_result_null(c);
        return;
    }
    sqlite3_result_int64(c, sqlite3_value_int64(v[0]) & sqlite3_value_int64(v[1]));
}

// Numbers and NULL pass unchanged. A text must be a number as a whole, with white space allowed at
// either end; anything else fails the statement with a message that becomes 1722.
void fn_tonumber(sqlite3_context *c, int, sqlite3_value **v)
{
    int t = sqlite3_value_type(v[0]);
    if (t == SQLITE_NULL || t == SQLITE_INTEGER || t == SQLITE_FLOAT) {
        sqlite3_result_value(c, v[0]);
        return;
    }
    std::string s = argtext(v[0]);
    char *end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    while (end && std::isspace((unsigned char)*end))
        end++;
    if (s.empty() || !end || *end) {
        sqlite3_result_error(c, "invalid number", -1);
        return;
    }
    // Whole values become integers, so '12.0' gives 12. The limit of 9e18 keeps the cast inside
    // the 64-bit range.
    if (d == std::floor(d) && std::fabs(d) < 9e18)
        sqlite3_result_int64(c, int64_t(d));
    else
        sqlite3_result_double(c, d);
}

// Date texts in the file: "YYYY-MM-DD HH:MM:SS".  Format elements: YYYY,
// MM, DD, HH24, HH, MI, SS; any other character stands for itself.
bool date_parts(const std::string &s, int p[6])
{
    // sscanf returns how many fields it read. Three is a date alone, taken as midnight; six is a
    // full date and time; a time cut short, such as one without seconds, is refused.
    int n = std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]);
    if (n == 3)
        p[3] = p[4] = p[5] = 0;
    return n == 3 || n == 6;
}

// Tries to read one format element at k, in either letter case. On a match it moves k past the
// element and gives the index into the six date parts and the width; otherwise k stays, and the
// caller treats the character as literal.
bool fmt_elem(const std::string &f, size_t &k, int &which, int &width)
{
    // The first match wins, so HH24 must stand before HH; the other way round "HH24" would match
    // HH and leave "24" as literal text.
    static const struct {
        const char *e;
        int which, width;
    } el[] = {{"YYYY", 0, 4}, {"HH24", 3, 2}, {"MM", 1, 2}, {"DD", 2, 2},
              {"HH", 3, 2},   {"MI", 4, 2},   {"SS", 5, 2}};
    for (auto &e : el) {
        size_t l = std::strlen(e.e);
        if (f.size() - k >= l && strncasecmp(f.c_str() + k, e.e, l) == 0) {
            which = e.which;
            width = e.width;
            k += l;
            return true;
        }
    }
    return false;
}

// Walks format and text side by side and returns the date in the file's own form. A literal must
// match exactly, and each element needs at least one digit.
void fn_todate(sqlite3_context *c, int argc, sqlite3_value **v)
{
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) {
        sqlite3_result_null(c);
        return;
    }
    std::string s = argtext(v[0]);
    std::string f = argc > 1 ? argtext(v[1]) : "YYYY-MM-DD HH24:MI:SS";
    // Elements missing from the format keep these values: the text '2024' with the format 'YYYY'
    // becomes 2024-01-01 00:00:00.
    int p[6] = {0, 1, 1, 0, 0, 0};
    size_t k = 0, j = 0;
    while (k < f.size()) {
        int which, width;
        if (fmt_elem(f, k, which, width)) {
            int val = 0, got = 0;
            // Takes up to width digits but accepts fewer, so '2024-3-5' with 'YYYY-MM-DD' gives
            // 2024-03-05: the '-' ends the month after one digit.
            while (got < width && j < s.size() && std::isdigit((unsigned char)s[j]))
                val = val * 10 + (s[j++] - '0'), got++;
            if (!got) {
                sqlite3_result_error(c, "invalid date", -1);
                return;
            }
            p[which] = val;
        } else {
            if (j >= s.size() || s[j] != f[k]) {
                sqlite3_result_error(c, "invalid date", -1);
                return;
            }
            j++, k++;
        }
    }
    // Text left over after the format is an error too. The parts are read from digits alone and
    // cannot be negative, so the time needs just upper limits.
    if (j != s.size() || p[1] < 1 || p[1] > 12 || p[2] < 1 || p[2] > 31 || p[3] > 23 || p[4] > 59 ||
        p[5] > 59) {
        sqlite3_result_error(c, "invalid date", -1);
        return;
    }
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", p[0], p[1], p[2], p[3], p[4], p[5]);
    sqlite3_result_text(c, out, -1, SQLITE_TRANSIENT);
}

void fn_tochar(sqlite3_context *c, int argc, sqlite3_value **v)
{
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) {
        sqlite3_result_null(c);
        return;
    }
    std::string s = argtext(v[0]);
    int p[6];
    // Without a format, or when the value is not a date text, the plain text of the value is the
    // result and the format is ignored.
    if (argc < 2 || sqlite3_value_type(v[0]) != SQLITE_TEXT || !date_parts(s, p)) {
        sqlite3_result_text(c, s.c_str(), -1, SQLITE_TRANSIENT);
        return;
    }
    std::string f = argtext(v[1]), out;
    size_t k = 0;
    while (k < f.size()) {
        int which, width;
        if (fmt_elem(f, k, which, width)) {
            char b[8];
            // Pads with zeros to the element's width: month 3 with width 2 gives "03".
            std::snprintf(b, sizeof b, "%0*d", width, p[which]);
            out += b;
        } else {
            out += f[k++];
        }
    }
    sqlite3_result_text(c, out.c_str(), -1, SQLITE_TRANSIENT);
}

// Arguments are the value, then pairs of candidate and result, then an optional default. Values
// compare as text, so 1 equals '1', and NULL matches NULL, which a plain comparison in the file
// would not do.
void fn_decode(sqlite3_context *c, int argc, sqlite3_value **v)
{
    for (int k = 1; k + 1 < argc; k += 2) {
        bool same = sqlite3_value_type(v[0]) == SQLITE_NULL
                        ? sqlite3_value_type(v[k]) == SQLITE_NULL
                        : argtext(v[0]) == argtext(v[k]) && sqlite3_value_type(v[k]) != SQLITE_NULL;
        if (same) {
            sqlite3_result_value(c, v[k + 1]);
            return;
        }
    }
    // An even count means that a default closes the list. DECODE(x,1,'a','z') has four arguments:
    // one pair, then 'z'. With three there is no default and the result is NULL.
    if (argc % 2 == 0)
        sqlite3_result_value(c, v[argc - 1]);
    else
        sqlite3_result_null(c);
}

// The catalogue's tables. They can be created again without harm, and their names hold no point,
// which is how the sync below tells them from the users' objects, named "OWNER.NAME".
const char *const catalogue =
    "CREATE TABLE IF NOT EXISTS \"KVL$OBJ\"(\"OBJ#\" INTEGER PRIMARY KEY AUTOINCREMENT, OWNER TEXT, NAME "
    "TEXT,"
    " \"TYPE#\" INTEGER, SQLNAME TEXT UNIQUE, \"BO#\" INTEGER);"
    "CREATE TABLE IF NOT EXISTS \"KVL$USER\"(\"USER#\" INTEGER PRIMARY KEY, NAME TEXT UNIQUE);"
    "CREATE TABLE IF NOT EXISTS \"KVL$SEQ\"(NAME TEXT PRIMARY KEY, NEXTV INTEGER, INCR INTEGER);"
    "CREATE TABLE IF NOT EXISTS \"KVL$LINK\"(NAME TEXT PRIMARY KEY, USERID TEXT);"
    "CREATE TABLE IF NOT EXISTS \"KVL$LOCK\"(X INTEGER);"
    "CREATE INDEX IF NOT EXISTS \"KVL$OBJ_NAME\" ON \"KVL$OBJ\"(NAME, OWNER);";

// Brings KVL$OBJ in line with the file: entries whose object is gone are deleted, new ones added,
// indexes tied to their table, new owners entered. The index step joins on the table's own entry,
// so it must follow the inserts. Objects that remain keep their number. A table "APP.ITEM" becomes
// owner APP, name ITEM, type 2; a sequence "APP.S" is listed as "SEQ:APP.S" with type 6. Types 1
// and 4 are indexes and views.
const char *const catalogue_sync =
    "DELETE FROM \"KVL$OBJ\" WHERE \"TYPE#\" IN (1,2,4) AND SQLNAME NOT IN (SELECT name FROM sqlite_master);"
    "DELETE FROM \"KVL$OBJ\" WHERE \"TYPE#\"=6 AND substr(SQLNAME,5) NOT IN (SELECT NAME FROM \"KVL$SEQ\");"
    "INSERT INTO \"KVL$OBJ\"(OWNER,NAME,\"TYPE#\",SQLNAME) SELECT substr(name,1,instr(name,'.')-1),"
    " substr(name,instr(name,'.')+1), CASE type WHEN 'table' THEN 2 WHEN 'view' THEN 4 ELSE 1 END, name"
    " FROM sqlite_master WHERE type IN ('table','view','index') AND instr(name,'.')>0"
    " AND name NOT IN (SELECT SQLNAME FROM \"KVL$OBJ\");"
    "INSERT INTO \"KVL$OBJ\"(OWNER,NAME,\"TYPE#\",SQLNAME) SELECT substr(NAME,1,instr(NAME,'.')-1),"
    " substr(NAME,instr(NAME,'.')+1), 6, 'SEQ:'||NAME FROM \"KVL$SEQ\""
    " WHERE 'SEQ:'||NAME NOT IN (SELECT SQLNAME FROM \"KVL$OBJ\");"
    "UPDATE \"KVL$OBJ\" SET \"BO#\"=(SELECT b.\"OBJ#\" FROM sqlite_master m JOIN \"KVL$OBJ\" b"
    " ON b.SQLNAME=m.tbl_name WHERE m.name=\"KVL$OBJ\".SQLNAME) WHERE \"TYPE#\"=1;"
    "INSERT OR IGNORE INTO \"KVL$USER\"(NAME) SELECT DISTINCT OWNER FROM \"KVL$OBJ\";";

// The views are temporary: they exist for one connection and must be created at each logon. This
// also lets the USER_ views carry the session's user as a fixed text, which must be in upper case
// to match the stored owners.
std::string dictionary_views(const std::string &user)
{
    std::string u = "'" + user + "'"; // an identifier: no quote inside
    return "CREATE TEMP VIEW \"SYS.OBJ$\" AS SELECT o.\"OBJ#\" AS \"OBJ#\", o.NAME AS NAME, u.\"USER#\" AS"
           " \"OWNER#\", o.\"TYPE#\" AS \"TYPE#\" FROM \"KVL$OBJ\" o JOIN \"KVL$USER\" u ON u.NAME=o.OWNER;"
           "CREATE TEMP VIEW \"SYS.USER$\" AS SELECT \"USER#\", NAME FROM \"KVL$USER\";"
           "CREATE TEMP VIEW \"SYS.COL$\" AS SELECT o.\"OBJ#\" AS \"OBJ#\", p.cid+1 AS \"COL#\","
           " upper(p.name) AS NAME FROM \"KVL$OBJ\" o, pragma_table_info(o.SQLNAME) p WHERE o.\"TYPE#\" IN "
           "(2,4);"
           "CREATE TEMP VIEW \"SYS.IND$\" AS SELECT o.\"OBJ#\" AS \"OBJ#\", o.\"BO#\" AS \"BO#\","
           " (SELECT l.\"unique\" FROM \"KVL$OBJ\" b, pragma_index_list(b.SQLNAME) l"
           "  WHERE b.\"OBJ#\"=o.\"BO#\" AND l.name=o.SQLNAME) AS PROPERTY,"
           " (SELECT count(*) FROM pragma_index_info(o.SQLNAME)) AS INTCOLS FROM \"KVL$OBJ\" o WHERE "
           "o.\"TYPE#\"=1;"
           "CREATE TEMP VIEW \"SYS.ICOL$\" AS SELECT o.\"OBJ#\" AS \"OBJ#\", o.\"BO#\" AS \"BO#\","
           " p.cid+1 AS \"COL#\", p.seqno+1 AS \"POS#\" FROM \"KVL$OBJ\" o, pragma_index_info(o.SQLNAME) p"
           " WHERE o.\"TYPE#\"=1;"
           "CREATE TEMP VIEW \"SYS.LINK$\" AS SELECT NAME, USERID FROM \"KVL$LINK\";"
           "CREATE TEMP VIEW DUAL AS SELECT 'X' AS DUMMY;"
           "CREATE TEMP VIEW ALL_TABLES AS SELECT OWNER, NAME AS TABLE_NAME, NULL AS TABLESPACE_NAME,"
           " NULL AS INITIAL_EXTENT, NULL AS PCT_FREE, NULL AS PCT_USED"
           " FROM \"KVL$OBJ\" WHERE \"TYPE#\"=2;"
           "CREATE TEMP VIEW USER_TABLES AS SELECT NAME AS TABLE_NAME, NULL AS TABLESPACE_NAME FROM "
           "\"KVL$OBJ\""
           " WHERE \"TYPE#\"=2 AND OWNER=" +
           u +
           ";"
           "CREATE TEMP VIEW USER_VIEWS AS SELECT NAME AS VIEW_NAME FROM \"KVL$OBJ\" WHERE \"TYPE#\"=4 AND "
           "OWNER=" +
           u +
           ";"
           "CREATE TEMP VIEW USER_INDEXES AS SELECT o.NAME AS INDEX_NAME, b.NAME AS TABLE_NAME, i.PROPERTY AS"
           " UNIQUENESS FROM \"KVL$OBJ\" o JOIN \"KVL$OBJ\" b ON b.\"OBJ#\"=o.\"BO#\" JOIN \"SYS.IND$\" i ON"
           " i.\"OBJ#\"=o.\"OBJ#\" WHERE o.OWNER=" +
           u +
           ";"
           "CREATE TEMP VIEW USER_SEQUENCES AS SELECT substr(NAME,instr(NAME,'.')+1) AS SEQUENCE_NAME,"
           " NEXTV AS LAST_NUMBER FROM \"KVL$SEQ\" WHERE substr(NAME,1,instr(NAME,'.')-1)=" +
           u +
           ";"
           "CREATE TEMP VIEW USER_OBJECTS AS SELECT NAME AS OBJECT_NAME, CASE \"TYPE#\" WHEN 1 THEN 'INDEX'"
           " WHEN 2 THEN 'TABLE' WHEN 4 THEN 'VIEW' ELSE 'SEQUENCE' END AS OBJECT_TYPE FROM \"KVL$OBJ\""
           " WHERE OWNER=" +
           u + ";";
}

// Checks names that are about to be put into a file path or into SQL text: a letter first, then
// letters, digits, '_', '$' or '#', and at most max bytes. Slashes, points, quotes and blanks are
// therefore refused.
bool ident(const char *s, int n, size_t max)
{
    if (n <= 0 || size_t(n) > max || !std::isalpha((unsigned char)s[0]))
        return false;
    for (int k = 0; k < n; k++)
        if (!std::isalnum((unsigned char)s[k]) && s[k] != '_' && s[k] != '$' && s[k] != '#')
            return false;
    return true;
}

// ---- transactions

void drain_all(dbc_svc *svc, const dbc_stmt *keep);

// Makes sure the session has an open transaction with the write lock, and does nothing when it
// already holds it. Both flags are set together, once the file has granted the lock.
int writelock(dbc_svc *svc, dbc_err *err, bool nowait)
{
    if (svc->wlock)
        return DBC_OK;
    if (!svc->live.empty() && !svc->intx) {
        // The open cursors keep their snapshot when it is the file's
        // latest and the lock is free at once; otherwise they let it go
        // and the lock is waited for as usual.
        sqlite3_busy_timeout(svc->db, 0);
        int rc = sqlite3_exec(svc->db, "BEGIN IMMEDIATE;SAVEPOINT KVLWORK", nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(svc->db, BUSY_WAIT_MS);
        if (rc == SQLITE_OK) {
            svc->intx = svc->wlock = true;
            return DBC_OK;
        }
        // BEGIN may have worked and the savepoint failed; a transaction left open would make the
        // BEGIN further down fail.
        if (!sqlite3_get_autocommit(svc->db))
            sqlite3_exec(svc->db, "ROLLBACK", nullptr, nullptr, nullptr);
        drain_all(svc, nullptr);
    }
    // A timeout of 0 makes a held lock fail at once, which sqlfail() turns into 54. The usual wait
    // is put back before the result is looked at, so that a failure does not leave the connection
    // without it.
    sqlite3_busy_timeout(svc->db, nowait ? 0 : BUSY_WAIT_MS);
    // The savepoint follows BEGIN directly, so everything the transaction does lies inside it;
    // keepseq() relies on that. The update matches no row and is there for the lock alone.
    int r =
        svc->intx ? exec(svc, err, "UPDATE \"KVL$LOCK\" SET X=X WHERE 0")
                  : exec(svc, err, "BEGIN IMMEDIATE;SAVEPOINT KVLWORK");
    sqlite3_busy_timeout(svc->db, BUSY_WAIT_MS);
    if (r != DBC_OK)
        return r;
    svc->intx = svc->wlock = true;
    return DBC_OK;
}

// Rolls the open transaction's work back but commits the sequences' values
// it took, while the write lock is still held.
int keepseq(dbc_svc *svc)
{
    std::map<std::string, int64_t> taken;
    // The swap empties the session's map at once, so the values are not carried into the next
    // transaction whether or not this succeeds.
    taken.swap(svc->seqnext);
    // Going back to the savepoint undoes the work but keeps the transaction, so no other session
    // can draw from the sequences before their new values are written.
    if (exec(svc, nullptr, "ROLLBACK TO KVLWORK") != DBC_OK)
        return DBC_ERROR;
    sqlite3_stmt *s = nullptr;
    // Moves a sequence just in its own direction. With INCR 1 and NEXTV back at 5, a noted 8 is
    // written; a noted 4 would change nothing.
    int rc = sqlite3_prepare_v2(svc->db,
                                "UPDATE \"KVL$SEQ\" SET NEXTV=?2 WHERE NAME=?1 AND "
                                "((INCR>0 AND NEXTV<?2) OR (INCR<0 AND NEXTV>?2))",
                                -1, &s, nullptr);
    for (auto &[name, next] : taken) {
        if (rc != SQLITE_OK)
            break;
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, next);
        rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    sqlite3_finalize(s);
    // On failure the transaction is still open; txend() then ends it with a plain rollback.
    if (rc != SQLITE_OK || exec(svc, nullptr, "COMMIT") != DBC_OK)
        return DBC_ERROR;
    return DBC_OK;
}

// Ends the open transaction, or does nothing when there is none. Both flags are cleared on each
// way out that had a transaction, and on a failed commit the commit's error is what the caller
// gets.
int txend(dbc_svc *svc, dbc_err *err, bool commit)
{
    if (!svc->intx)
        return DBC_OK;
    // A rollback breaks the cursors open on the connection, so their remaining rows must be read
    // before it. A commit lets them go on stepping.
    if (!commit)
        drain_all(svc, nullptr);
    // keepseq() has already committed when it succeeds. If it fails, the ordinary rollback below
    // follows, and the drawn values are given up with the rest.
    if (!commit && !svc->seqnext.empty() && keepseq(svc) == DBC_OK) {
        svc->intx = svc->wlock = false;
        return DBC_OK;
    }
    svc->seqnext.clear();
    int r = exec(svc, err, commit ? "COMMIT" : "ROLLBACK");
    // A commit that fails can leave the transaction open, so it is rolled back; the null err keeps
    // the commit's own error in the record.
    if (r != DBC_OK && commit) {
        exec(svc, nullptr, "ROLLBACK");
    }
    svc->intx = svc->wlock = false;
    return r;
}

// ---- value conversions between the interface's buffers and the file

std::string latin1_utf8(const char *s, size_t n)
{
    std::string o;
    for (size_t k = 0; k < n; k++) {
        unsigned char c = s[k];
        if (c < 0x80)
            o += char(c);
        else {
            // Two bytes cover the upper half of Latin-1: 0xE9 becomes 0xC3 0xA9.
            o += char(0xC0 | (c >> 6));
            o += char(0x80 | (c & 0x3F));
        }
    }
    return o;
}

std::string utf16_utf8(const char16_t *s, size_t n)
{
    std::string o;
    for (size_t k = 0; k < n; k++) {
        uint32_t c = s[k];
        // Joins a surrogate pair into one code point: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600, and k skips the second half. A half without its partner is encoded on
        // its own in three bytes.
        if (c >= 0xD800 && c < 0xDC00 && k + 1 < n && s[k + 1] >= 0xDC00 && s[k + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++k] - 0xDC00);
        if (c < 0x80)
            o += char(c);
        else if (c < 0x800) {
            o += char(0xC0 | (c >> 6));
            o += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            o += char(0xE0 | (c >> 12));
            o += char(0x80 | ((c >> 6) & 0x3F));
            o += char(0x80 | (c & 0x3F));
        } else {
            o += char(0xF0 | (c >> 18));
            o += char(0x80 | ((c >> 12) & 0x3F));
            o += char(0x80 | ((c >> 6) & 0x3F));
            o += char(0x80 | (c & 0x3F));
        }
    }
    return o;
}

// Damaged input does not fail: a byte that cannot start a character becomes '?', and so does a
// sequence that breaks off.
std::u16string utf8_utf16(const std::string &s)
{
    std::u16string o;
    for (size_t k = 0; k < s.size();) {
        unsigned char c = s[k];
        uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            o += u'?';
            k++;
            continue;
        }
        k++;
        for (int e = 0; e < extra; e++, k++) {
            // k stays on the byte that does not belong, so it is read again as a start of its own:
            // the bytes 0xC3 0x41 give "?A".
            if (k >= s.size() || (s[k] & 0xC0) != 0x80) {
                cp = '?';
                break;
            }
            cp = (cp << 6) | (s[k] & 0x3F);
        }
        if (cp >= 0x10000) {
            // Code points above 0xFFFF are split into two 16-bit halves of 10 bits each, the
            // reverse of utf16_utf8().
            cp -= 0x10000;
            o += char16_t(0xD800 + (cp >> 10));
            o += char16_t(0xDC00 + (cp & 0x3FF));
        } else
            o += char16_t(cp);
    }
    return o;
}

// Reals get up to 15 significant digits, the same limit bindone() uses when it decides which
// decimals may be stored as reals, so those come back as written. NULL gives empty text.
std::string celltext(const cell &c)
{
    char b[64];
    switch (c.kind) {
    case SQLITE_INTEGER: std::snprintf(b, sizeof b, "%lld", (long long)c.i); return b;
    case SQLITE_FLOAT: std::snprintf(b, sizeof b, "%.15g", c.d); return b;
    default: return c.b;
    }
}

// The number of a cell; false when it is not one.
bool cellnum(const cell &c, double &d, int64_t &i, bool &isint)
{
    if (c.kind == SQLITE_INTEGER) {
        i = c.i;
        d = double(c.i);
        isint = true;
        return true;
    }
    // A real is reported as not whole even when it is, and i is left unset; callers then convert d
    // themselves.
    if (c.kind == SQLITE_FLOAT) {
        d = c.d;
        isint = false;
        return true;
    }
    std::string s = c.b;
    char *end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // The number must reach to the end of the text; unlike TO_NUMBER, blanks after it are not
    // accepted.
    if (s.empty() || (end && *end))
        return false;
    isint = d == std::floor(d) && std::fabs(d) < 9e18;
    i = int64_t(d);
    return true;
}

// A bound number read from wherever its buffer lies (a record's columns
// need not be aligned).
template <class T> T loadnum(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts one bound buffer to the storage class the file should hold and binds it at pos. The
// buffer is read here, at execute time; contents that cannot be converted are reported in err
// before the statement runs.
int bindone(dbc_stmt *s, dbc_err *err, int pos, const bindv &b)
{
    sqlite3_stmt *st = s->st;
    int rc = SQLITE_OK;
    switch (b.type) {
    case DBT_INT:
    case DBT_UNSIGNED: {
        int64_t v = 0;
        bool sgn = b.type == DBT_INT;
        if (b.size == 1)
            v = sgn ? int64_t(loadnum<int8_t>(b.value)) : int64_t(loadnum<uint8_t>(b.value));
        else if (b.size == 2)
            v = sgn ? int64_t(loadnum<int16_t>(b.value)) : int64_t(loadnum<uint16_t>(b.value));
        else if (b.size == 4)
            v = sgn ? int64_t(loadnum<int32_t>(b.value)) : int64_t(loadnum<uint32_t>(b.value));
        else if (b.size == 8)
            v = loadnum<int64_t>(b.value);
        else
            return fail(err, 3138, "bad integer size");
        rc = sqlite3_bind_int64(st, pos, v);
        break;
    }
    case DBT_FLOAT:
        if (b.size == 4)
            rc = sqlite3_bind_double(st, pos, loadnum<float>(b.value));
        else if (b.size == 8)
            rc = sqlite3_bind_double(st, pos, loadnum<double>(b.value));
        else
            return fail(err, 3138, "bad float size");
        break;
    case DBT_STR: {
        // t ends with this case, so it is bound with SQLITE_TRANSIENT, which makes SQLite take its
        // own copy.
        std::string t;
        if (b.csid == DBC_CS_UTF16) {
            const char16_t *w = static_cast<const char16_t *>(b.value);
            size_t n = 0;
            // size is in bytes and the text in 16-bit units, hence the division; a text that fills
            // its buffer needs no terminator.
            while (n < size_t(b.size) / 2 && w[n])
                n++;
            t = utf16_utf8(w, n);
        } else {
            const char *c = static_cast<const char *>(b.value);
            size_t n = strnlen(c, size_t(b.size));
            t = b.csid == DBC_CS_UTF8 ? std::string(c, n) : latin1_utf8(c, n);
        }
        // An empty text is NULL in this database.
        rc = t.empty() ? sqlite3_bind_null(st, pos)
                       : sqlite3_bind_text(st, pos, t.c_str(), int(t.size()), SQLITE_TRANSIENT);
        break;
    }
    case DBT_VARNUM: {
        std::string t;
        if (varnum_text(static_cast<const uint8_t *>(b.value), b.size, t) < 0)
            return fail(err, 1722, "invalid number");
        // Whole numbers of up to 18 digits are integers; other numbers of up
        // to 15 significant digits are reals, which give those digits back
        // unchanged; longer ones go as their text.
        int sig = 0;
        // Counts digits from the first that is not 0, whatever the point's place: "0.00120" has
        // three, 1, 2 and 0.
        bool lead = true;
        for (char ch : t) {
            if (ch < '0' || ch > '9')
                continue;
            if (ch != '0')
                lead = false;
            if (!lead)
                sig++;
        }
        // The sign is not counted as a digit. Any 18-digit number fits a 64-bit integer, so
        // strtoll cannot overflow here.
        if (t.find_first_of(".eE") == std::string::npos && t.size() - (t[0] == '-') <= 18)
            rc = sqlite3_bind_int64(st, pos, std::strtoll(t.c_str(), nullptr, 10));
        else if (sig <= 15)
            rc = sqlite3_bind_double(st, pos, std::strtod(t.c_str(), nullptr));
        else
            rc = sqlite3_bind_text(st, pos, t.c_str(), -1, SQLITE_TRANSIENT);
        break;
    }
    case DBT_DATE: {
        const uint8_t *d = static_cast<const uint8_t *>(b.value);
        char t[64];
        // Century and year are stored 100 too high: the bytes 120 and 124 give 20 * 100 + 24 =
        // 2024.
        int y = (d[0] - 100) * 100 + d[1] - 100;
        // Hour, minute and second are stored one too high, so their lowest valid byte is 1. The
        // check comes before the text is built, because a 0 byte would turn into -1.
        if (d[2] < 1 || d[2] > 12 || d[3] < 1 || d[3] > 31 || d[4] < 1 || d[4] > 24 || d[5] < 1 ||
            d[5] > 60 || d[6] < 1 || d[6] > 60)
            return fail(err, 1858, "invalid date bytes");
        std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", y, d[2], d[3], d[4] - 1, d[5] - 1,
                      d[6] - 1);
        rc = sqlite3_bind_text(st, pos, t, -1, SQLITE_TRANSIENT);
        break;
    }
    case DBT_ROWID: {
        // The buffer holds a pointer to the descriptor, not the identifier itself. A missing or
        // unfilled descriptor binds NULL.
        dbc_rowid *r = *static_cast<dbc_rowid **>(b.value);
        rc = r && r->valid ? sqlite3_bind_int64(st, pos, r->id) : sqlite3_bind_null(st, pos);
        break;
    }
    case DBT_CLOB:
    case DBT_BLOB: {
        dbc_lob *l = *static_cast<dbc_lob **>(b.value);
        // A locator without a value is NULL, whereas a valid one of length 0 is stored as an empty
        // value; DBT_STR makes no such distinction.
        if (!l || !l->valid)
            rc = sqlite3_bind_null(st, pos);
        else if (l->type == DBT_CLOB) {
            std::string t =
                utf16_utf8(reinterpret_cast<const char16_t *>(l->data.data()), l->data.size() / 2);
            rc = sqlite3_bind_text(st, pos, t.data(), int(t.size()), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_blob(st, pos, l->data.data(), int(l->data.size()), SQLITE_TRANSIENT);
        }
        break;
    }
    default: return fail(err, 3115, "unsupported bind type");
    }
    return rc == SQLITE_OK ? DBC_OK : sqlfail(s->svc, err, rc);
}

// Puts one cell into row r of a define.  1405 for a NULL without an
// indicator; truncation sets the return code 1406.
int defone(dbc_err *err, const definev &d, size_t r, const cell &c, bool &nullfail)
{
    // Row r lies r * size bytes into the buffer; the three side arrays advance by one element per
    // row.
    uint8_t *buf = static_cast<uint8_t *>(d.buf) + r * size_t(d.size);
    int16_t *ind = d.ind ? d.ind + r : nullptr;
    uint16_t *rlen = d.rlen ? d.rlen + r : nullptr;
    uint16_t *rcode = d.rcode ? d.rcode + r : nullptr;
    if (ind)
        *ind = 0;
    if (rcode)
        *rcode = 0;
    if (c.kind == SQLITE_NULL) {
        // The locator is emptied too, so that the value of an earlier row cannot be taken for this
        // one.
        if (d.type == DBT_CLOB || d.type == DBT_BLOB) {
            dbc_lob *l = *reinterpret_cast<dbc_lob **>(buf);
            if (l) {
                l->valid = false;
                l->temp = false;
                l->data.clear();
            }
        }
        if (ind)
            *ind = -1;
        if (rcode)
            *rcode = 1405;
        if (rlen)
            *rlen = 0;
        // A NULL counts as noticed when the caller gave an indicator or a return code. Otherwise
        // it is just flagged here, and deliver() reports 1405 after the remaining columns and rows
        // are filled.
        if (!ind && !rcode)
            nullfail = true;
        return DBC_OK;
    }
    double dv = 0;
    int64_t iv = 0;
    bool isint = false;
    switch (d.type) {
    case DBT_INT:
    case DBT_UNSIGNED:
        if (!cellnum(c, dv, iv, isint))
            return fail(err, 1722, "invalid number");
        // A fraction is cut off toward zero: 2.9 is delivered as 2.
        if (!isint)
            iv = int64_t(dv);
        if (d.size == 1)
            *buf = uint8_t(iv);
        else if (d.size == 2) {
            // Goes through a local and memcpy because the caller's buffer may lie at any address,
            // aligned or not.
            int16_t v = int16_t(iv);
            std::memcpy(buf, &v, 2);
        } else if (d.size == 4) {
            int32_t v = int32_t(iv);
            std::memcpy(buf, &v, 4);
        } else if (d.size == 8)
            std::memcpy(buf, &iv, 8);
        else
            return fail(err, 3138, "bad integer size");
        if (rlen)
            *rlen = uint16_t(d.size);
        return DBC_OK;
    case DBT_FLOAT:
        if (!cellnum(c, dv, iv, isint))
            return fail(err, 1722, "invalid number");
        if (d.size == 4) {
            float f = float(dv);
            std::memcpy(buf, &f, 4);
        } else if (d.size == 8)
            std::memcpy(buf, &dv, 8);
        else
            return fail(err, 3138, "bad float size");
        if (rlen)
            *rlen = uint16_t(d.size);
        return DBC_OK;
    case DBT_VARNUM: {
        std::string t = celltext(c);
        if (text_varnum(t.c_str(), buf, d.size) < 0)
            return fail(err, 1722, "invalid number: " + t);
        // The first byte holds the length of what follows, so the whole item is one byte longer.
        if (rlen)
            *rlen = uint16_t(buf[0] + 1);
        return DBC_OK;
    }
    case DBT_DATE: {
        int p[6];
        // The item needs all seven bytes, so a smaller buffer is refused before anything is
        // written.
        if (c.kind != SQLITE_TEXT || !date_parts(c.b, p) || d.size < 7)
            return fail(err, 1861, "invalid date: " + celltext(c));
        // The reverse of the DBT_DATE case in bindone(): 2024 gives the bytes 120 and 124, and
        // midnight gives 1, 1, 1.
        buf[0] = uint8_t(p[0] / 100 + 100);
        buf[1] = uint8_t(p[0] % 100 + 100);
        buf[2] = uint8_t(p[1]);
        buf[3] = uint8_t(p[2]);
        buf[4] = uint8_t(p[3] + 1);
        buf[5] = uint8_t(p[4] + 1);
        buf[6] = uint8_t(p[5] + 1);
        if (rlen)
            *rlen = 7;
        return DBC_OK;
    }
    case DBT_STR: {
        std::string t = celltext(c);
        size_t n;
        bool cut = false;
        if (d.csid == DBC_CS_UTF16) {
            std::u16string w = utf8_utf16(t);
            // One character is kept back for the terminator: a buffer of 10 bytes takes 4
            // characters.
            size_t room = d.size >= 2 ? size_t(d.size) / 2 - 1 : 0;
            n = std::min(w.size(), room);
            cut = n < w.size();
            std::memcpy(buf, w.data(), n * 2);
            if (d.size >= 2) {
                buf[n * 2] = 0;
                buf[n * 2 + 1] = 0;
            }
            // From here on n counts bytes, as rlen does for the 8-bit texts; the terminator is not
            // included.
            n *= 2;
        } else {
            std::string o;
            if (d.csid == DBC_CS_UTF8)
                o = t;
            else {
                // Characters beyond Latin-1 become '?'; one stored as a surrogate pair gives two
                // of them.
                for (char16_t ch : utf8_utf16(t))
                    o += char(ch < 256 ? ch : '?');
            }
            size_t room = d.size >= 1 ? size_t(d.size) - 1 : 0;
            n = std::min(o.size(), room);
            cut = n < o.size();
            std::memcpy(buf, o.data(), n);
            if (d.size >= 1)
                buf[n] = 0;
        }
        if (rlen)
            *rlen = uint16_t(n);
        // The cut text is still delivered and the status stays DBC_OK, so rcode is where a caller
        // can see the truncation.
        if (cut && rcode)
            *rcode = 1406;
        return DBC_OK;
    }
    case DBT_ROWID: {
        dbc_rowid *rid = *reinterpret_cast<dbc_rowid **>(buf);
        if (!rid)
            return fail(err, 3113, "no row identifier descriptor");
        if (c.kind != SQLITE_INTEGER)
            return fail(err, 1410, "invalid row identifier");
        rid->id = c.i;
        rid->valid = true;
        return DBC_OK;
    }
    case DBT_CLOB:
    case DBT_BLOB: {
        dbc_lob *l = *reinterpret_cast<dbc_lob **>(buf);
        if (!l)
            return fail(err, 22275, "no locator");
        // The locator takes the type of the define, which from then on decides whether lengths
        // count characters or bytes. The value is copied in whole, so it stays readable after the
        // cursor has moved on.
        l->type = d.type;
        l->temp = false;
        l->valid = true;
        if (d.type == DBT_CLOB) {
            std::u16string w = utf8_utf16(celltext(c));
            l->data.assign(reinterpret_cast<const char *>(w.data()), w.size() * 2);
        } else {
            l->data = c.kind == SQLITE_BLOB || c.kind == SQLITE_TEXT ? c.b : celltext(c);
        }
        return DBC_OK;
    }
    default: return fail(err, 3115, "unsupported define type");
    }
}

// Forgets the rows read.  The storage is kept for the next run unless a
// large result left it big.
void clearrows(dbc_stmt *s)
{
    // clear() alone would keep the memory of the largest result for the life of the statement;
    // above this many cells it is given back by swapping with an empty vector.
    constexpr size_t KEEP_CELLS = 4096;
    if (s->cells.capacity() > KEEP_CELLS)
        std::vector<cell>().swap(s->cells);
    else
        s->cells.clear();
    s->ncol = s->nrows = 0;
}

// Appends the statement's current row to its cells.
void keeprow(dbc_stmt *s)
{
    size_t ncol = s->ncol;
    // Growing may move the storage, so the pointer to the new row is taken afterwards, and
    // pointers into cells from before are no longer valid.
    s->cells.resize(s->cells.size() + ncol);
    cell *row = s->cells.data() + s->nrows * ncol;
    s->nrows++;
    for (size_t c = 0; c < ncol; c++) {
        cell &x = row[c];
        int k = int(c);
        x.kind = sqlite3_column_type(s->st, k);
        if (x.kind == SQLITE_INTEGER)
            x.i = sqlite3_column_int64(s->st, k);
        else if (x.kind == SQLITE_FLOAT)
            x.d = sqlite3_column_double(s->st, k);
        else if (x.kind == SQLITE_TEXT)
            x.b.assign(reinterpret_cast<const char *>(sqlite3_column_text(s->st, k)),
                       size_t(sqlite3_column_bytes(s->st, k)));
        else if (x.kind == SQLITE_BLOB) {
            // SQLite gives a null pointer for a blob of length 0, which must not reach assign().
            const void *p = sqlite3_column_blob(s->st, k);
            x.b.assign(static_cast<const char *>(p ? p : ""), size_t(sqlite3_column_bytes(s->st, k)));
        }
    }
}

// Closes a stepping select's cursor (its rows read or given up).
void unlive(dbc_stmt *s)
{
    // Can be called for any statement, open or not. The reset lets go of the file's snapshot but
    // keeps the bindings. It edits the session's list, so a caller looping over that list must
    // work on a copy.
    if (!s->live)
        return;
    s->live = false;
    sqlite3_reset(s->st);
    auto &v = s->svc->live;
    v.erase(std::remove(v.begin(), v.end(), s), v.end());
}

// Steps one more row of a stepping select into its cells: SQLITE_ROW, or
// SQLITE_DONE with the cursor closed, or the file's error (cursor closed).
int stepone(dbc_stmt *s)
{
    int rc = sqlite3_step(s->st);
    if (rc == SQLITE_ROW)
        keeprow(s);
    else
        unlive(s);
    return rc;
}

// Reads the rest of a stepping select into memory and closes its cursor;
// a failure of the file is kept for its next fetch.
void drain(dbc_stmt *s)
{
    if (!s->live)
        return;
    // The rows fetched already go; the others move to the front.
    s->cells.erase(s->cells.begin(), s->cells.begin() + ptrdiff_t(s->next * s->ncol));
    // next counts from the front of cells, so it returns to 0 together with the erased rows.
    s->nrows -= s->next;
    s->next = 0;
    int rc;
    while ((rc = stepone(s)) == SQLITE_ROW) {
    }
    // The failure belongs to this select, not to the call that caused the draining. deliver()
    // reports it after the rows that were read in time.
    if (rc != SQLITE_DONE)
        s->stepfail = rc;
}

// Drains the open cursors of svc (but keep's) that pass the test.
template <class F> void drain_if(dbc_svc *svc, const dbc_stmt *keep, F test)
{
    // A copy, because drain() takes the statement off svc->live while the loop runs.
    std::vector<dbc_stmt *> open = svc->live;
    for (dbc_stmt *o : open)
        if (o != keep && test(o))
            drain(o);
}
void drain_all(dbc_svc *svc, const dbc_stmt *keep)
{
    drain_if(svc, keep, [](dbc_stmt *) { return true; });
}

// Fills rows 0 to nrows - 1 of the defines, from the rows in memory first and then from the open
// cursor. Execute and fetch both end here, and next carries the position from one call to the
// other.
int deliver(dbc_stmt *s, dbc_err *err, int nrows)
{
    size_t r = 0;
    bool nullfail = false;
    for (; r < size_t(nrows); r++, s->next++) {
        if (s->next >= s->nrows) {
            // Cleared as it is reported, so the fetch after that finds no rows and no cursor and
            // answers with no data.
            if (s->stepfail) {
                int rc = s->stepfail;
                s->stepfail = 0;
                return sqlfail(s->svc, err, rc);
            }
            if (!s->live)
                break;
            // The rows fetched go; the next one is stepped in their place.
            s->cells.clear();
            s->nrows = s->next = 0;
            int rc = stepone(s);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                return sqlfail(s->svc, err, rc);
        }
        const cell *row = s->cells.data() + s->next * s->ncol;
        // Positions count from 1, so slot 0 of defs is unused and position p takes column p - 1.
        for (size_t p = 1; p < s->defs.size(); p++) {
            if (!s->defs[p].set)
                continue;
            if (p > s->ncol)
                return fail(err, 1007, "variable not in select list");
            // A column that cannot be converted stops the fetch: next stays on this row, and the
            // counters below are not updated.
            int rc = defone(err, s->defs[p], r, row[p - 1], nullfail);
            if (rc != DBC_OK)
                return rc;
        }
    }
    // A short fetch still delivers its rows. With 10 asked for and 7 left, fetched is 7, rowcount
    // grows by 7 and the status is DBC_NO_DATA, so callers must look at the count before they give
    // up. This status goes before a 1405.
    s->fetched = uint32_t(r);
    s->rowcount += uint32_t(r);
    if (r < size_t(nrows))
        return fail(err, 1403, "no data found"), DBC_NO_DATA;
    if (nullfail)
        return fail(err, 1405, "fetched column value is NULL");
    return DBC_OK;
}

// Notes the tables a statement being compiled reads and writes (the
// file's authorizer, set once per session: setting it makes the file
// compile its statements again).
int note_tables(void *arg, int action, const char *a, const char *, const char *, const char *)
{
    // Statements compiled elsewhere, such as the catalogue's, leave compiling null and are not
    // recorded. The answer is SQLITE_OK in each case: the callback observes and refuses nothing.
    dbc_stmt *s = static_cast<dbc_svc *>(arg)->compiling;
    if (!s)
        return SQLITE_OK;
    std::set<std::string> *to =
        action == SQLITE_READ                                                           ? &s->reads
        : action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE ? &s->writes
                                                                                        : nullptr;
    if (to && a) {
        std::string t;
        for (const char *c = a; *c; c++)
            t += char(std::tolower((unsigned char)*c));
        to->insert(t);
    }
    return SQLITE_OK;
}

int compile(dbc_stmt *s, dbc_err *err)
{
    // One compilation serves all executes until the next prepare, and the table sets stay with it.
    if (s->st)
        return DBC_OK;
    s->reads.clear();
    s->writes.clear();
    // Set just around the compile call, so that note_tables() records for this statement alone.
    s->svc->compiling = s;
    int rc = sqlite3_prepare_v2(s->svc->db, s->x.sql.c_str(), int(s->x.sql.size()), &s->st, nullptr);
    s->svc->compiling = nullptr;
    if (rc != SQLITE_OK)
        return sqlfail(s->svc, err, rc);
    return DBC_OK;
}

// Makes sure that a link named in the statement is registered; the statement itself then runs on
// this same file.
int checklink(dbc_stmt *s, dbc_err *err)
{
    if (s->x.link.empty())
        return DBC_OK;
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(s->svc->db, "SELECT 1 FROM \"KVL$LINK\" WHERE NAME=?1", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, s->x.link.c_str(), -1, SQLITE_TRANSIENT);
    bool ok = sqlite3_step(q) == SQLITE_ROW;
    sqlite3_finalize(q);
    return ok ? DBC_OK
              : fail(err, 2019, "connection description for remote database not found: " + s->x.link);
}

int ddl(dbc_stmt *s, dbc_err *err)
{
    dbc_svc *svc = s->svc;
    // The cursors are drained first, while the definitions they were compiled against still stand.
    drain_all(svc, nullptr);
    // Commits what was pending; if that fails, the definition is not attempted.
    int r = txend(svc, err, true);
    if (r != DBC_OK)
        return r;
    if ((r = writelock(svc, err, false)) != DBC_OK)
        return r;
    r = exec(svc, err, s->x.sql.c_str());
    // A sequence is a row in KVL$SEQ, so dropping one that is missing succeeds and changes no row.
    // This must be asked before catalogue_sync, whose own statements overwrite the count.
    if (r == DBC_OK && (s->x.flags & XL_SEQDROP) && sqlite3_changes(svc->db) == 0)
        r = fail(err, 2289, "sequence does not exist");
    // Runs in the same transaction as the definition, so other sessions see both or neither.
    if (r == DBC_OK)
        r = exec(svc, err, catalogue_sync);
    if (r != DBC_OK) {
        // Passing no error handle keeps the definition's error in err.
        txend(svc, nullptr, false);
        return r;
    }
    s->rowcount = 0;
    return txend(svc, err, true);
}

} // namespace

// ---------------------------------------------------------------- interface

int dbc_envinit(dbc_env **env)
{
    *env = new dbc_env;
    return DBC_OK;
}

int dbc_envfree(dbc_env *env)
{
    delete env;
    return DBC_OK;
}

int dbc_errnew(dbc_env *, dbc_err **err)
{
    *err = new dbc_err;
    return DBC_OK;
}

int dbc_errfree(dbc_err *err)
{
    delete err;
    return DBC_OK;
}

// There is one record per handle, so any number but 1 gives DBC_NO_DATA. A text longer than the
// buffer is cut to size - 1 bytes and always terminated.
int dbc_errget(dbc_err *err, int recno, int *code, char *msg, int size)
{
    if (!err || recno != 1 || err->code == 0)
        return DBC_NO_DATA;
    if (code)
        *code = err->code;
    if (msg && size > 0) {
        size_t n = std::min(err->msg.size(), size_t(size - 1));
        std::memcpy(msg, err->msg.data(), n);
        msg[n] = 0;
    }
    return DBC_OK;
}

// Builds a session in stages: check the names, open the file, register functions and the
// collation, create the catalogue if needed, then the temporary views. On a failure the half-built
// session is closed and deleted and *out stays null.
int dbc_logon(dbc_env *, dbc_err *err, dbc_svc **out, const char *user, int ulen, const char *, int,
              const char *db, int dblen)
{
    *out = nullptr;
    std::string name = dblen > 0 ? std::string(db, size_t(dblen))
                                 : std::string(getenv("ORACLE_SID") ? getenv("ORACLE_SID") : "");
    // The name becomes part of the file's path, so it must pass as an identifier; an empty one,
    // with ORACLE_SID not set either, fails here too.
    if (!ident(name.c_str(), int(name.size()), 64))
        return fail(err, 1034, "database name not set or not valid: " + name);
    // The user name goes into the setup script and the views as quoted text, so it is held to the
    // same characters.
    if (!ident(user, ulen, 30))
        return fail(err, 1017, "invalid user name");
    const char *root = getenv("KVLDIR");
    std::string dir = std::string(root && *root ? root : ".") + "/data";
    // The result is not looked at: the directory usually exists already, and if it could not be
    // made the open below fails.
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/" + name + ".db";
    auto *svc = new dbc_svc;
    // SQLITE_OPEN_NOMUTEX turns off the connection's own locking, so a session must not be used by
    // two threads at once.
    int rc = sqlite3_open_v2(path.c_str(), &svc->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        fail(err, 1034, std::string("cannot open the database file: ") + sqlite3_errstr(rc));
        // SQLite usually hands out a connection even when the open fails, and it has to be closed
        // all the same.
        sqlite3_close_v2(svc->db);
        delete svc;
        return DBC_ERROR;
    }
    // Owners are kept in upper case, and the dictionary views compare them exactly.
    for (int i = 0; i < ulen; i++)
        svc->user += char(std::toupper((unsigned char)user[i]));
    // Lets failures arrive with their extended code, which sqlfail() needs to tell constraints
    // apart.
    sqlite3_extended_result_codes(svc->db, 1);
    // Without this SQLite takes a double-quoted name it does not know for a text; now a misspelt
    // column is an error and can be reported as 904.
    sqlite3_db_config(svc->db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(svc->db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_busy_timeout(svc->db, BUSY_WAIT_MS);
    // These two get the session as their data and are not marked deterministic, since their result
    // changes from call to call; the functions marked so below depend on their arguments alone.
    sqlite3_create_function(svc->db, "kvl_nextval", 1, SQLITE_UTF8, svc, fn_nextval, nullptr, nullptr);
    sqlite3_create_function(svc->db, "kvl_currval", 1, SQLITE_UTF8, svc, fn_currval, nullptr, nullptr);
    sqlite3_create_collation(svc->db, "KVLNUM", SQLITE_UTF8, nullptr, kvlnum_cmp);
    sqlite3_create_function(svc->db, "BITAND", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn_bitand,
                            nullptr, nullptr);
    sqlite3_create_function(svc->db, "TO_NUMBER", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn_tonumber,
                            nullptr, nullptr);
    sqlite3_create_function(svc->db, "TO_DATE", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn_todate,
                            nullptr, nullptr);
    sqlite3_create_function(svc->db, "TO_CHAR", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn_tochar,
                            nullptr, nullptr);
    sqlite3_create_function(svc->db, "DECODE", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn_decode,
                            nullptr, nullptr);
    // The catalogue is made once per file and the user entered once: a
    // logon writes nothing to a file that has both.
    bool ready = false;
    sqlite3_stmt *q = nullptr;
    // In a new file KVL$USER is missing and the prepare fails; this is no error but the sign that
    // the catalogue has to be made.
    if (sqlite3_prepare_v2(svc->db, "SELECT 1 FROM \"KVL$USER\" WHERE NAME=?1", -1, &q, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(q, 1, svc->user.c_str(), -1, SQLITE_TRANSIENT);
        ready = sqlite3_step(q) == SQLITE_ROW;
    }
    sqlite3_finalize(q);
    std::string setup = "PRAGMA case_sensitive_like=ON;";
    // The journal mode cannot be changed to WAL inside a transaction, so it comes before BEGIN. If
    // two sessions meet at a new file, the second waits at BEGIN IMMEDIATE and then finds tables
    // and user present, which IF NOT EXISTS and OR IGNORE let pass.
    if (!ready)
        setup += std::string("PRAGMA journal_mode=WAL;BEGIN IMMEDIATE;") + catalogue + catalogue_sync +
                 "INSERT OR IGNORE INTO \"KVL$USER\"(NAME) VALUES('" + svc->user + "');COMMIT;";
    setup += dictionary_views(svc->user);
    if (exec(svc, err, setup.c_str()) != DBC_OK) {
        sqlite3_close_v2(svc->db);
        delete svc;
        return DBC_ERROR;
    }
    // Looks among the temporary objects as well, so the dictionary views count as existing names;
    // letter case is ignored.
    sqlite3_prepare_v2(svc->db,
                       "SELECT 1 FROM sqlite_master WHERE name=?1 COLLATE NOCASE UNION ALL "
                       "SELECT 1 FROM sqlite_temp_master WHERE name=?1 COLLATE NOCASE",
                       -1, &svc->exists, nullptr);
    sqlite3_set_authorizer(svc->db, note_tables, svc);
    *out = svc;
    return DBC_OK;
}

int dbc_logoff(dbc_svc *svc, dbc_err *err)
{
    if (!svc)
        return DBC_INVALID;
    // A log-off ends the session with its pending work committed; a caller
    // that must give the work up (a lost session) rolls back first.
    for (dbc_stmt *o : std::vector<dbc_stmt *>(svc->live))
        unlive(o);
    // The cursors were closed without reading their rows, since nobody can fetch them any more;
    // the statements themselves still belong to the caller.
    int r = txend(svc, err, true);
    sqlite3_finalize(svc->exists);
    // The close is put off by SQLite until the remaining statements are finalized, so dbc_stmtfree
    // may still follow a log-off: it finds live cleared and does not touch the deleted session.
    int rc = sqlite3_close_v2(svc->db);
    delete svc;
    if (r != DBC_OK)
        return r;
    return rc == SQLITE_OK ? DBC_OK : fail(err, 600, "close failed");
}

int dbc_commit(dbc_svc *svc, dbc_err *err) { return svc ? txend(svc, err, true) : DBC_INVALID; }
int dbc_rollback(dbc_svc *svc, dbc_err *err) { return svc ? txend(svc, err, false) : DBC_INVALID; }

// The statement keeps a plain pointer to its session, which must outlive any execute or fetch on
// it.
int dbc_stmtnew(dbc_svc *svc, dbc_stmt **stmt)
{
    if (!svc)
        return DBC_INVALID;
    *stmt = new dbc_stmt;
    (*stmt)->svc = svc;
    return DBC_OK;
}

int dbc_stmtfree(dbc_stmt *stmt)
{
    if (!stmt)
        return DBC_INVALID;
    // First of all, because it resets st and takes the statement off the session's list, which
    // would otherwise point to freed memory.
    unlive(stmt);
    sqlite3_finalize(stmt->st);
    delete stmt;
    return DBC_OK;
}

// Returns the handle to its starting state and translates the new text. Binds and defines of the
// old text are dropped, so they have to be given again after each prepare. The file is not asked
// to compile yet, so some errors, such as a missing column, show at the execute.
int dbc_prepare(dbc_stmt *s, dbc_err *err, const char *text, int len)
{
    if (!s)
        return DBC_INVALID;
    unlive(s);
    s->stepfail = 0;
    sqlite3_finalize(s->st);
    s->st = nullptr;
    s->probed = false;
    // Stays false if the translation fails, so that a later execute is refused with 24337 and does
    // not run a half-filled x.
    s->prepared = false;
    s->binds.clear();
    s->defs.clear();
    clearrows(s);
    s->next = 0;
    s->rowcount = s->fetched = 0;
    xl_ctx ctx{s->svc->user.c_str(), exists_cb, s->svc};
    if (xl_translate(ctx, text, size_t(len < 0 ? 0 : len), s->x) < 0)
        return fail(err, 900, "invalid SQL statement (" + s->x.error + ")");
    s->prepared = true;
    return DBC_OK;
}

int dbc_bindpos(dbc_stmt *s, dbc_err *err, int pos, void *value, int size, int type, int csid, int maxsize)
{
    if (!s || pos < 1 || pos > 999)
        return fail(err, 1036, "illegal bind position");
    // The position is the index. Binding position 3 first makes four slots, of which 0, 1 and 2
    // stay unset; binding a position again replaces it.
    if (s->binds.size() <= size_t(pos))
        s->binds.resize(size_t(pos) + 1);
    s->binds[size_t(pos)] = bindv{value, size, type, csid, maxsize, true};
    return DBC_OK;
}

// Records where a column goes. deliver() reads the defines at each fetch, so they may also be set
// or changed between execute and fetch.
int dbc_definepos(dbc_stmt *s, dbc_err *err, int pos, void *buf, int size, int type, int16_t *ind,
                  uint16_t *rlen, uint16_t *rcode, int csid)
{
    if (!s || pos < 1 || pos > 1000)
        return fail(err, 1007, "illegal define position");
    if (s->defs.size() <= size_t(pos))
        s->defs.resize(size_t(pos) + 1);
    s->defs[size_t(pos)] = definev{buf, size, type, csid, ind, rlen, rcode, true};
    return DBC_OK;
}

int dbc_undefine(dbc_stmt *s, int pos)
{
    if (!s || pos < 1 || size_t(pos) >= s->defs.size())
        return DBC_INVALID;
    // The slot remains and deliver() passes over it, so the other positions do not shift.
    s->defs[size_t(pos)].set = false;
    return DBC_OK;
}

// Chooses by the translator's flags: nothing to do, end of transaction, definition, or a compiled
// statement. For the last it compiles, takes the lock or drains other cursors, binds, steps and
// delivers, in that order.
int dbc_execute(dbc_svc *svc, dbc_stmt *s, dbc_err *err, int iters, int mode)
{
    if (!svc || !s || s->svc != svc)
        return DBC_INVALID;
    if (!s->prepared)
        return fail(err, 24337, "statement handle not prepared");
    int r;
    // Running a statement again gives up the rows its last run had left.
    unlive(s);
    s->stepfail = 0;
    clearrows(s);
    s->probed = false;
    s->next = 0;
    s->rowcount = s->fetched = 0;
    if ((r = checklink(s, err)) != DBC_OK)
        return r;
    unsigned f = s->x.flags;
    if (f & XL_NOOP)
        return DBC_OK;
    // A describe only looks: it never ends the transaction.
    if (f & XL_TXEND)
        return mode == DBC_DESCRIBE_ONLY ? DBC_OK : txend(svc, err, !(f & XL_ROLLBACK));
    if (f & XL_DDL)
        return mode == DBC_DESCRIBE_ONLY ? DBC_OK : ddl(s, err);
    // Must come before the lock and the draining: compiling is what fills the table sets compared
    // below, and a statement that does not compile should not open a transaction.
    if ((r = compile(s, err)) != DBC_OK)
        return r;
    // The compiled statement is all dbc_paramget and the column count need; nothing is bound and
    // no lock is taken.
    if (mode == DBC_DESCRIBE_ONLY)
        return DBC_OK;
    // A plain read sees what is committed when it runs; a write or a lock
    // opens the transaction with the write lock.
    if (!(f & XL_SELECT) || (f & XL_LOCK)) {
        if ((r = writelock(svc, err, (f & XL_NOWAIT) != 0)) != DBC_OK)
            return r;
        // An open cursor never sees this statement's writes.
        drain_if(svc, s, [s](dbc_stmt *o) {
            // When no written table was noted, as for a select that just locks, it cannot be told
            // which cursors are affected, so all the others are drained.
            if (s->writes.empty())
                return true;
            for (const std::string &t : s->writes)
                if (o->reads.count(t))
                    return true;
            return false;
        });
    } else if (!svc->wlock) {
        drain_all(svc, s);
    }
    // SQLite refuses new values on a statement that is not reset, and clearing them keeps values
    // of the previous run out of this one.
    sqlite3_reset(s->st);
    sqlite3_clear_bindings(s->st);
    int nparam = sqlite3_bind_parameter_count(s->st);
    for (int p = 1; p <= nparam; p++) {
        if (size_t(p) >= s->binds.size() || !s->binds[size_t(p)].set) {
            // SQLite counts parameters up to the highest number used. With ?1 and ?3 the count is
            // 3, and number 2 has no name, so it needs no value.
            if (!sqlite3_bind_parameter_name(s->st, p))
                continue; // a gap in the numbering
            return fail(err, 1008, "not all variables bound");
        }
        if ((r = bindone(s, err, p, s->binds[size_t(p)])) != DBC_OK)
            return r;
    }
    int ncol = sqlite3_column_count(s->st);
    s->ncol = size_t(ncol);
    int rc;
    // A select steps its first row now (its failure is the execute's) and
    // the others as they are fetched; a select that takes a sequence's
    // values, and any other statement, runs to its end.
    bool stepping = (f & XL_SELECT) && s->x.sql.find("kvl_nextval(") == std::string::npos;
    // Rows that are not stepped on demand collect in cells until the end; a stepping select leaves
    // the loop after its first row.
    while ((rc = sqlite3_step(s->st)) == SQLITE_ROW) {
        keeprow(s);
        if (stepping) {
            // The first row's storage classes describe its columns.
            s->probe.clear();
            for (size_t c = 0; c < s->ncol; c++)
                s->probe.push_back(s->cells[c].kind);
            s->probed = true;
            s->live = true;
            svc->live.push_back(s);
            break;
        }
    }
    // With iters 0 the first row is not lost: it waits in cells with next at 0, and the first
    // fetch delivers it.
    if (s->live)
        return iters > 0 ? deliver(s, err, iters) : DBC_OK;
    if (rc != SQLITE_DONE) {
        r = sqlfail(svc, err, rc);
        sqlite3_reset(s->st);
        return r;
    }
    // Ends the finished statement, so that it no longer holds anything on the file.
    sqlite3_reset(s->st);
    if (!(f & XL_SELECT)) {
        s->rowcount = uint32_t(sqlite3_changes(svc->db));
        svc->wlock = true;
        return DBC_OK;
    }
    // Reached by a select without rows, or by one whose rows were all read into memory; deliver()
    // copes with both because no cursor is open.
    return iters > 0 ? deliver(s, err, iters) : DBC_OK;
}

int dbc_fetch(dbc_stmt *s, dbc_err *err, int nrows)
{
    if (!s)
        return DBC_INVALID;
    return deliver(s, err, nrows < 1 ? 1 : nrows);
}

// The column count comes from the compiled statement and is 0 before the first execute; a
// describe-only execute is enough to get it.
int dbc_attrget(dbc_stmt *s, dbc_err *err, int attr, uint32_t *value)
{
    if (!s)
        return DBC_INVALID;
    switch (attr) {
    case DBA_ROW_COUNT: *value = s->rowcount; return DBC_OK;
    case DBA_ROWS_FETCHED: *value = s->fetched; return DBC_OK;
    case DBA_PARAM_COUNT: *value = s->st ? uint32_t(sqlite3_column_count(s->st)) : 0; return DBC_OK;
    default: return fail(err, 24315, "illegal attribute");
    }
}

int dbc_attrset(dbc_stmt *s, dbc_err *err, int attr, uint32_t value)
{
    if (!s)
        return DBC_INVALID;
    if (attr != DBA_PREFETCH_ROWS)
        return fail(err, 24315, "illegal attribute");
    s->prefetch = value;
    return DBC_OK;
}

namespace {
// The storage class of column c's value in the first row, SQLITE_NULL when
// unknown.  A statement not run yet is stepped once when it only reads.
int firstkind(dbc_stmt *s, int c)
{
    // A select that ran to its end still has its first row in cells and needs no probe.
    if (s->nrows && !s->probed)
        return s->cells[size_t(c)].kind;
    if (!s->probed) {
        s->probed = true;
        // The step below uses whatever values are bound at the time; parameters without one count
        // as NULL, so the probe may find no row. A statement in mid-step is left alone, as
        // resetting it would lose its place.
        s->probe.clear();
        // A sequence's next value is written as it is taken: such a
        // statement is not run to be described.
        if (sqlite3_stmt_readonly(s->st) && !sqlite3_stmt_busy(s->st) &&
            s->x.sql.find("kvl_nextval(") == std::string::npos) {
            sqlite3_reset(s->st);
            if (sqlite3_step(s->st) == SQLITE_ROW)
                for (int k = 0; k < sqlite3_column_count(s->st); k++)
                    s->probe.push_back(sqlite3_column_type(s->st, k));
            sqlite3_reset(s->st);
        }
    }
    // An empty probe means there was no row, and SQLITE_NULL lets dbc_paramget judge by the
    // column's text.
    return size_t(c) < s->probe.size() ? s->probe[size_t(c)] : SQLITE_NULL;
}

// Whether an expression column that gave no value is a number: its text
// (the column's name when it has no alias) is a counting aggregate or a
// sequence's value, or holds an arithmetic operator outside quoted text.
bool numexpr(const char *name)
{
    std::string t;
    for (const char *c = name ? name : ""; *c; c++)
        t += char(std::toupper((unsigned char)*c));
    // Just the beginning of the text is compared: "COUNT(*)" counts as a number, "MAX(X)" does
    // not.
    for (const char *f : {"COUNT(", "SUM(", "AVG(", "TOTAL(", "LENGTH(", "KVL_NEXTVAL(", "KVL_CURRVAL("})
        if (t.rfind(f, 0) == 0)
            return true;
    char quote = 0;
    for (char c : t) {
        // Inside quotes nothing but the same quote character matters, so 'a-b' is no arithmetic
        // while A*2 is.
        if (quote)
            quote = c == quote ? 0 : quote;
        else if (c == '\'' || c == '"')
            quote = c;
        else if (std::strchr("+-*/%", c))
            return true;
    }
    return false;
}
} // namespace

// Describes a column from its declared type where it has one, and otherwise from the first row's
// value or the expression's text. It needs a compiled statement, so an execute, if only a
// describing one, must come first.
int dbc_paramget(dbc_stmt *s, dbc_err *err, int pos, dbc_colinfo *info)
{
    if (!s || !s->st || pos < 1 || pos > sqlite3_column_count(s->st))
        return fail(err, 24334, "no descriptor for this position");
    *info = dbc_colinfo{};
    const char *n = sqlite3_column_name(s->st, pos - 1);
    size_t k = 0;
    for (; n && n[k] && k < sizeof info->name - 1; k++)
        info->name[k] = char(std::toupper((unsigned char)n[k]));
    info->name[k] = 0;
    // SQLite gives no declared type for an expression; the null pointer is tested again below to
    // choose that path.
    const char *dt = sqlite3_column_decltype(s->st, pos - 1);
    std::string t;
    for (const char *c = dt ? dt : ""; *c; c++)
        t += char(std::toupper((unsigned char)*c));
    int a = 0, b = 0;
    size_t paren = t.find('(');
    // "NUMBER(10,2)" gives a = 10 and b = 2; "VARCHAR2(30)" gives a = 30 and leaves b at 0.
    if (paren != std::string::npos)
        std::sscanf(t.c_str() + paren + 1, "%d , %d", &a, &b);
    // Without a parenthesis the whole text is the base; the loop then drops blanks, so "CHAR (5)"
    // is still found as CHAR.
    std::string base = t.substr(0, paren);
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    if (std::strcmp(info->name, "ROWID") == 0)
        info->type = DBT_ROWID;
    else if (!dt) {
        // An expression: a number when its value is one.
        int sk = firstkind(s, pos - 1);
        // The value decides when there is one. For a NULL or an empty result the expression's text
        // has to do.
        if (sk == SQLITE_INTEGER || sk == SQLITE_FLOAT ||
            (sk == SQLITE_NULL && numexpr(sqlite3_column_name(s->st, pos - 1))))
            info->type = DBT_NUMBER;
        else {
            info->type = DBT_VARCHAR2;
            info->size = 4000;
        }
    } else if (base == "VARCHAR2" || base == "VARCHAR" || base == "NVARCHAR2") {
        info->type = DBT_VARCHAR2;
        info->size = a;
    } else if (base == "CHAR" || base == "NCHAR") {
        info->type = DBT_CHAR;
        // A CHAR declared without a length holds one character.
        info->size = a ? a : 1;
    } else if (base == "NUMBER" || base == "NUMBER TEXT" || base == "INTEGER" || base == "FLOAT") {
        info->type = DBT_NUMBER;
        info->precision = base == "INTEGER" ? 38 : a;
        info->scale = b;
    } else if (base == "DATE")
        info->type = DBT_DATE;
    else if (base == "CLOB" || base == "NCLOB")
        info->type = DBT_CLOB;
    else if (base == "BLOB")
        info->type = DBT_BLOB;
    else if (base == "LONG")
        info->type = DBT_LONG;
    else if (base == "RAW") {
        info->type = DBT_RAW;
        info->size = a;
    } else if (base == "LONG RAW")
        info->type = DBT_LONGRAW;
    else {
        // A declared type not listed above is described as text of the greatest length used here.
        info->type = DBT_VARCHAR2;
        info->size = 4000;
    }
    return DBC_OK;
}

// ---- long values

int dbc_lobnew(dbc_env *, dbc_lob **lob)
{
    *lob = new dbc_lob;
    return DBC_OK;
}

int dbc_lobfree(dbc_lob *lob)
{
    delete lob;
    return DBC_OK;
}

namespace {
// Length in the units of the interface: a CLOB stores two bytes per 16-bit character, so 20 bytes
// are 10 units.
uint32_t units(const dbc_lob *l)
{
    return uint32_t(l->type == DBT_CLOB ? l->data.size() / 2 : l->data.size());
}
uint32_t unitsize(const dbc_lob *l) { return l->type == DBT_CLOB ? 2 : 1; }
} // namespace

int dbc_loblength(dbc_svc *, dbc_err *err, dbc_lob *lob, uint32_t *len)
{
    if (!lob || !lob->valid)
        return fail(err, 22275, "invalid LOB locator");
    *len = units(lob);
    return DBC_OK;
}

int dbc_lobchunk(dbc_svc *, dbc_err *err, dbc_lob *lob, uint32_t *chunk)
{
    if (!lob || !lob->valid)
        return fail(err, 22275, "invalid LOB locator");
    *chunk = LOB_CHUNK;
    return DBC_OK;
}

int dbc_lobread(dbc_svc *, dbc_err *err, dbc_lob *lob, uint32_t *amount, uint32_t offset, void *buf,
                uint32_t bufl, int)
{
    if (!lob || !lob->valid)
        return fail(err, 22275, "invalid LOB locator");
    uint32_t total = units(lob), us = unitsize(lob);
    // The position just behind the end is allowed and reads nothing, so an empty value can be read
    // from offset 1 without an error. Beyond it the status is DBC_NO_DATA.
    if (offset < 1 || offset > total + 1)
        return fail(err, 1403, "no data found"), DBC_NO_DATA;
    uint32_t left = total - (offset - 1);
    // An amount of 0 asks for everything from offset to the end.
    uint32_t want = std::min(*amount ? *amount : left, left);
    // The buffer limits one piece. For a CLOB of 10 characters, amount 0 and 8 bytes of room, want
    // is 10 and n is 4, so the status is DBC_NEED_DATA. No position is kept between calls: the
    // caller goes on with offset 5.
    uint32_t n = std::min(want, bufl / us);
    std::memcpy(buf, lob->data.data() + size_t(offset - 1) * us, size_t(n) * us);
    *amount = n;
    return n < want ? DBC_NEED_DATA : DBC_OK;
}

int dbc_lobwrite(dbc_svc *, dbc_err *err, dbc_lob *lob, uint32_t *amount, uint32_t offset, const void *buf,
                 uint32_t bufl, int piece, int)
{
    if (!lob || !lob->valid)
        return fail(err, 22275, "invalid LOB locator");
    uint32_t us = unitsize(lob);
    // The length written follows from bufl; *amount is just set to the result.
    uint32_t n = bufl / us;
    if (offset < 1)
        return fail(err, 22275, "bad offset");
    size_t at = size_t(offset - 1) * us;
    // Writing beyond the end first fills the gap with zero bytes.
    if (lob->data.size() < at)
        lob->data.resize(at, 0);
    // Overwrites what is there and extends the value past its end: with 10 bytes, at 8 and 4 new
    // bytes, the last 2 are replaced and the length becomes 12.
    lob->data.replace(at, std::min(lob->data.size() - at, size_t(n) * us), static_cast<const char *>(buf),
                      size_t(n) * us);
    *amount = n;
    // The piece affects nothing but the status, which asks for more until the last one; each piece
    // goes to the offset given with it.
    return piece == DBC_FIRST_PIECE || piece == DBC_NEXT_PIECE ? DBC_NEED_DATA : DBC_OK;
}

int dbc_lobtrim(dbc_svc *, dbc_err *err, dbc_lob *lob, uint32_t newlen)
{
    if (!lob || !lob->valid)
        return fail(err, 22275, "invalid LOB locator");
    // A trim can shorten or keep the length, not extend it.
    if (newlen > units(lob))
        return fail(err, 22926, "trim length greater than current LOB value's length");
    lob->data.resize(size_t(newlen) * unitsize(lob));
    return DBC_OK;
}

int dbc_lobistemp(dbc_env *, dbc_err *err, dbc_lob *lob, bool *temp)
{
    if (!lob)
        return fail(err, 22275, "invalid LOB locator");
    *temp = lob->temp;
    return DBC_OK;
}

int dbc_lobcreatetemp(dbc_svc *, dbc_err *err, dbc_lob *lob, int, int type)
{
    if (!lob || (type != DBT_CLOB && type != DBT_BLOB))
        return fail(err, 22275, "invalid LOB locator");
    // Whatever the locator held before is dropped, and its type may change.
    lob->type = type;
    lob->temp = lob->valid = true;
    lob->data.clear();
    return DBC_OK;
}

int dbc_lobfreetemp(dbc_svc *, dbc_err *err, dbc_lob *lob)
{
    if (!lob || !lob->temp)
        return fail(err, 22275, "not a temporary LOB");
    lob->temp = lob->valid = false;
    lob->data.clear();
    return DBC_OK;
}

// Gives a value of length 0, which is not NULL: bound afterwards, it is stored as an empty text or
// blob according to the locator's type.
int dbc_lobsetempty(dbc_env *, dbc_err *err, dbc_lob *lob)
{
    if (!lob)
        return fail(err, 22275, "invalid LOB locator");
    lob->valid = true;
    lob->data.clear();
    return DBC_OK;
}

// ---- row identifiers

int dbc_rowidnew(dbc_env *, dbc_rowid **rid)
{
    *rid = new dbc_rowid;
    return DBC_OK;
}

int dbc_rowidfree(dbc_rowid *rid)
{
    delete rid;
    return DBC_OK;
}

// *len is the room on entry and the text's length on return.
int dbc_rowidtxt(dbc_rowid *rid, char *out, uint16_t *len, dbc_err *err)
{
    if (!rid || !rid->valid)
        return fail(err, 1410, "invalid row identifier");
    char b[32];
    // 32 bytes hold any 64-bit number, which needs at most 20 characters with its sign. to_chars
    // writes no terminator, so the length comes from the pointer it returns.
    int n = int(std::to_chars(b, b + sizeof b, rid->id).ptr - b);
    if (n > *len)
        return fail(err, 1410, "row identifier buffer too small");
    std::memcpy(out, b, size_t(n));
    // The zero byte is added just when there is room. Number 1234 with *len 4 fills the buffer
    // without one, so callers must go by *len.
    if (n < *len)
        out[n] = 0;
    *len = uint16_t(n);
    return DBC_OK;
}
