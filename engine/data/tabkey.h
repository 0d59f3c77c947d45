// Temporary key sets of an open table: the keys an Order By asks for,
// installed as the table's active indexes.  Set 0 is the dictionary's own
// indexes; sets 1 to 32 are made by instructions.
#pragma once

struct prg_obj;
struct tab_desc;
struct val_rec;

// Builds a key set from the Order By list at node `first` of p (w5
// chain): an expression list (N_EMPTY, w3 the parts; N_DESC marks a
// descending part), or a dictionary key (N_KEYNAME: w2 its name, w3 Asc or
// Desc, w4 an optional constant part count); an N_EMPTY without an
// operand ends the list.  Sends it and makes it the
// active indexes.  The set number (1 when free, else the lowest free from
// 2); no free set is error 31 named by the table's path; an unknown key
// 21; a bad item 26 "grakey".  A failure leaves the active indexes as
// they were.
int grakey(tab_desc *d, prg_obj *p, int first);
// The same for one key of parts: the key named by identifier `name` of
// p (its position in the identifier table, 0 none) whose parts are the
// expressions of the w5 chain at node `first`.
int grakey_named(tab_desc *d, prg_obj *p, int name, int first);
// Releases key set `set` of table n (0 or less: nothing): dropped on the
// server, and the nearest lower set that has indexes (at the last the
// dictionary's) becomes active again.
int rlskey(int n, int set);

// The value of part `part` (1-based) of active index `index` of table n in
// the current record: a field part reads its field's element (its
// substring for a text part), in the base table's record or in a linked
// table's; a part of a temporary key evaluates its expression in the key
// set's expressions.  Errors: 20 table, 21 index, 55 part (named by the
// index).  The caller frees v (cst_freetmp).
int key_partcur(int n, int index, int part, val_rec *v);
// Stores v into the field that a temporary key's part names (its
// expression must be a field reference; another is error 21 named by the
// index).
int key_partset(int n, int index, int part, val_rec *v);
