// Lexical translator of the server's SQL dialect into the embedded
// database's SQL.
//
// It knows the statement shapes the SQL generator and the schema operations
// write, and nothing more: a statement whose head, keyword, function or
// punctuation it does not know is refused (the caller reports the dialect's
// syntax error), never guessed.  What it rewrites:
//   :N bind marks             ?N
//   SCHEMA.TABLE              "SCHEMA.TABLE" (one name in the database file)
//   A.B.C / A.B column refs   "A.B"."C" / "A"."B" (identifiers are quoted and
//                             upper-cased, so $ and # may appear in them)
//   For Update [nowait]       dropped; the statement takes the write lock
//                             (flag XL_LOCK, XL_NOWAIT)
//   a.x = b.y(+)              b joined with LEFT JOIN ... ON
//   seq.NEXTVAL / CURRVAL     kvl_nextval('SCHEMA.SEQ') / kvl_currval(...)
//   name@link                 the name (links resolve to the same file; the
//                             link name is handed back for the check)
//   MINUS                     EXCEPT
//   Create/Drop sequence      rows of the sequence catalogue
//   Lock table ... mode       the write lock (XL_LOCK), no statement
//   tablespace clauses        dropped
// Comments (hints included) are dropped.
#pragma once
#include <cstddef>
#include <string>

// Statement flags handed back with the text.
enum xl_flag : unsigned {
    XL_SELECT = 1, // a query: rows are stepped as they are fetched
    XL_LOCK = 2,   // take the write lock before running it
    XL_NOWAIT = 4, // ... without waiting
    XL_DDL = 8,    // commits before and after, refreshes the catalogue
    XL_NOOP = 16,  // nothing to run (rights of an embedded file)
    XL_TXEND = 32, // Commit (text empty) or Rollback (XL_ROLLBACK)
    XL_ROLLBACK = 64,
    XL_SEQDROP = 128, // dropping a sequence: no row removed is an error
};

struct xl_ctx {
    // The connected user: unqualified table and sequence names belong to it.
    const char *user;
    // Whether an object of that exact (upper-case) name exists, so that a
    // bare name or a two-part name outside a table position is known as a
    // table.  May be null.
    bool (*exists)(void *arg, const char *name);
    void *arg;
};

struct xl_out {
    std::string sql; // the embedded database's text
    unsigned flags = 0;
    std::string link;  // first database link named, upper-case
    std::string error; // why the text was refused
};

// 0 when translated, -1 when refused (out.error says why).
int xl_translate(const xl_ctx &ctx, const char *text, size_t len, xl_out &out);
