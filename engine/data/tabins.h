// The table instructions: File (open tables), Read, Readlock, Look, Write,
// Rewrite, Update, Delete, Filter, Columns, Default, Link, and Trbegin
// (which opens its table list as File does); the
// table built-ins nbrecord, rowcount, uniqid, filelev, filecla and filetyp.
//
// A handler takes the program and the instruction node and returns the next
// instruction or minus an error; a status that is not an error (1 to 5)
// goes to fstat and the process goes on.  On an error fstat keeps its value.
//
// Operands as the compiler writes them:
//   File      w1 scope keyword (Local: open at the current call level + 1),
//             w3 the table list (w5 chain): an abbreviation (N_CLSARG, w2 its
//             class entry) or a name (N_IDENT, N_LDSTR or N_SUB, w1 the
//             abbreviation's class entry or 0), each with word 4 the head
//             of its Where / Order By chain (N_EMPTY when there is no Where)
//   Read ...  w1 N_CLSARG (w3 the abbreviation's class entry, 0 the default
//             table) or N_VAR (w3 a key reference); w4 the mode word, w5
//             the key values; a Readlock with w1 = 255 wraps a read (w3)
//             with its wait expression (w4); Hint / Nohint wrap a read (w3)
//             with the option keyword in w1
//   Write     w3 the table
//   Delete    w3 the table, w4 a key condition or Where condition
//   Filter    w4 an N_TABSEL node: w2 table, w3 Where, w4 Order By
//   Update    w3 an N_TABSEL node (its Where: the current key when none
//             was written), w5 the chain of assignment instructions
//   Columns   w3 the table, w4 the column list (none: the selection is
//             deleted), w5 Extended; w1 Mask (21): w4 lists mask classes
//   Link      w3 base table, w4 the clauses (Read instructions on w2: w3
//             the joined table's key, w4 the join code 6, or 8 for an
//             outer join, w5 the key values), w5 the new abbreviation, w1
//             the head of its Where / Order By chain
//   Default   w1 Global / Local; w1 File / Mask with w3 a class; w3 File /
//             Mask with w4 a text of names separated by '%'; w3 a list of
//             classes (N_CLSARG) for the general search list
#pragma once
#include <cstdint>

struct prg_obj;
struct eval_tab;
struct tab_desc;

// Reads a table list into at most `max` open requests (names, or command
// texts with their column names, and abbreviations) and the heads of their Where / Order By chains (0: none); a
// list longer than max is error 29 with nothing opened.  Returns the count.
struct open_req;
int file_i(prg_obj *p, int first, open_req *reqs, uint16_t *where, int max);
// Opens the tables read by file_i at level, installs their Where filters
// and Order By key sets (the File pair of each table) and makes them the
// table search list.
int file_open(prg_obj *p, open_req *reqs, const uint16_t *where, int count, int level);
// The table, index and part count of a Read-form operand.
int ana_tabkey(prg_obj *p, const uint16_t *w, int *table, int *index, int *parts);
// Close File: closes at level (0 any level) the tables named by the
// abbreviation list starting at node list (N_CLSARG nodes, w2 their class
// entry), or every table of the level when list is 0; the closed tables
// leave the table search list.  An unknown abbreviation, or a name of
// another class than a table's, is error 20 with the name.
int close_tables(prg_obj *p, int list, int level);
// Deletes the current record of table: a filter on the current key, a
// delete, the filter dropped; the delete's status.
int del_current(int table);

// Registers the handlers of the family.
void tabins_register();
void tabins_evalreg(eval_tab *t);
