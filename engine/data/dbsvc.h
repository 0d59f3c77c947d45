// The data-access services the engine core calls: the table layer's start
// (dbv_init, fsrint), the release of a level's tables, the end of the
// database servers, the origin text of the requests, keys by name, and the
// evaluator's table classes (kind letters F and G found by abbreviation)
// and table field nodes.  Transactions are not built: none is ever open.
// Instructions of the data family answer error 4 named after their
// keyword; the key comparison finds no open table (error 20).
#pragma once
#include "engine/core/engsvc.h"
#include "lang/kvldefs.h"

struct eval_tab;
struct val_rec;
struct prg_obj;
struct prg_node;

// The service set for engsvc_setdata.
const eng_datasvc &data_services();
// Instruction family: the handlers of the data instructions.
void data_register();
// What data_register puts first for every data instruction, before the
// data layer's families store their own: error 4 named after the keyword.
int data_notbuilt(prg_obj *p, int n);
// Evaluator registrations: nodes 335 and 336, and the class kinds "F"
// and "G" (tables by abbreviation).
void data_evalreg(eval_tab *t);

// Transactions (Part of the service set, callable directly).
int db_intrans();
int tr_commit(int flag);
int tr_rollbk(int flag);
int db_rollback();

// Comparison of the current record's key (active index `key`, the first
// `parts` parts) with a key image: -1, 0, 1; below -1 an error.
int key_cmprec(int table, int key, int parts, const uint8_t *image);
// The integer result of a key test: cmp (-1, 0, 1) against operator op
// (EV_GT .. EV_NE); a cmp below -1 is returned as it stands (an error).
int keytest_result(int cmp, int op);
int tabkeytest(val_rec *res, prg_obj *p, prg_node *n);
int tabfldload(val_rec *res, prg_obj *p, prg_node *n);
