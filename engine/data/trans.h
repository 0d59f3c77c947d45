// Database transactions: one at a time, spanning every database channel of
// the engine, tied to the call level at which it began.
//
// State: the transaction flag (1 while a transaction is open on the
// servers) and the transaction level (0 none, else the call level the
// begin made), with the call-level context saved at the begin.
//
//   tr_begin      a transaction level above 0 is error 49; saves the
//                 context, makes current level + 1 the transaction level,
//                 then db_begin.  A failed db_begin gives the level and
//                 context back, so no half-open transaction is left.
//   tr_commit     the current level other than the transaction level is
//   tr_rollbk     error 32 (nothing changes); otherwise closes what the level
//                 above holds, restores the context, clears the level, then
//                 db_commit / db_rollback.  The first error of the three
//                 steps is the result; without one, and unless quiet, the
//                 client shows message 34 (35) of chapter 14.
//   db_begin      the flag set is error 49; broadcasts DS_BEGIN; the
//                 flag is set only when every channel answered.
//   db_commit     the flag clear is error 48; with the interrupt signal
//   db_rollback   ignored: releases this session's transaction locks,
//                 broadcasts code 4 (5), clears the flag (whatever the
//                 broadcast gave), restores the interrupt disposition.
//
// The broadcast goes to every database channel through the request client
// (db_bcast: the text tables' channel never sees these codes); the lock
// release is a hook the lock tables plug in (none: nothing to release).
// Each setter returns the previous hook; null restores the default.
#pragma once

struct eval_tab;

using tr_bcastfn = int (*)(int code); // session code to every database channel
using tr_unlockfn = int (*)();        // release the transaction locks
tr_bcastfn tr_setbcast(tr_bcastfn fn);
tr_unlockfn tr_setunlock(tr_unlockfn fn);

int tr_begin();
int tr_commit(int quiet);
int tr_rollbk(int quiet);
int db_begin();
int db_commit();
int db_rollback();
int db_intrans();
// The transaction level (0 none).
int tr_level();

// Instruction family: Commit, Rollback (Trbegin, which opens its table
// list as File does, is with the table instructions).
void trans_register();
// Evaluator: the built-in kvltrans.
void trans_evalreg(eval_tab *t);
