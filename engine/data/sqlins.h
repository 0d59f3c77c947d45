// SQL instructions: statements handed to a database server as SQL text.
//   Sql      a loop over the rows of a select, read into the variables of a
//            temporary table (For (declarations) From spec Sql text As [a])
//   Execsql  runs a statement; fstat receives its status (0 done, 1 a row
//            locked by another session, 3 a duplicate key)
//   Anasql   the value types of a select's columns into an array
//   Storpro  the head of a stored process: passed while the server-side
//            evaluator runs a process for a filter, else error 4
//
// Operands as the compiler writes them:
//   Sql      w1 the source node, w3 the declarations (w5 chain: a node with
//            w1 the value kind and w4 the variable reference, whose w1 is
//            a text's length), w5 the abbreviation's class entry, w4 the
//            instruction after the loop, w2 the loop body
//   Execsql  w3 the source node
//   Anasql   w3 the source node, w4 the destination reference
//   source   w3 the server spec, w4 the statement: a text, or an array
//            variable whose elements first to last are its lines
#pragma once
#include <cstdint>

#include "runtime/mem.h"

struct prg_obj;

// Where an SQL statement goes: the driver kind of the database program and
// its host (empty: the local host).
struct sql_target {
    int kind;
    char host[256];
};

// Decodes a server spec: [host ":"] k, where k is one character: '3', 'O'
// or 'o' (driver kind 2), '5', 'S' or 's' (4), '6', 'D' or 'd' (5).
// Without a colon the text is k alone.  Without a host before the colon
// the host is KVLHSD when set, else the application's host.  0, or error
// 19 named by the text for any other form.
int sql_server(const char *text, sql_target *t);

// A statement and its server, read from an instruction.  The statement's
// text travels as a list of lines, one per element of an array (each but
// the last ending with a line feed, so that the server, which joins the
// lines as they are, still reads them apart); a text longer than a line
// (255 characters) goes on in the next lines, never cut.
struct sql_stmt {
    sql_target target;
    const char16_t **lines; // in the pool given to sql_spec
    int nlines;
};

// Reads the source node of an instruction into s, its lines in pool: the
// server spec must be a text (error 10) of a valid form (error 19 named by
// it); the statement is a text (error 10 otherwise) or an array variable.
int sql_spec(prg_obj *p, int node, pool_hdl pool, sql_stmt *s);

// The temporary table of Sql instruction n: its fields from the
// declarations, its text the statement; opened (flag 0x10, so the open
// names it by its abbreviation and sends the statement) at call level
// `level` in a new table pool.  The table number, or an error (29: no free
// number) after which nothing stays open.
int sql_open(prg_obj *p, int n, const sql_stmt *s, int level);

// Starts the row loop of Sql instruction n over open table: the first row
// read, then the loop pushed (its Next reads the following rows).  No row:
// the table is released and the loop skipped (the instruction's w4).  The
// next instruction or an error (the table released).
int sql_loop(int table, prg_obj *p, int n);

// Registers the handlers of the family.
void sqlins_register();
