// Symbolic locks kept in a database table, so that every engine of an
// application sees the same locks.
//
// The lock table (dictionary name in kvltlk; empty: no symbolic locks, every
// operation answers 0 at once) has exactly six fields, found by name:
//   LCKSYM  text     the lock's symbol
//   LCKIND  integer  an index under the symbol
//   LCKPID  integer  the owner's session id in the folder's session registry
//   LCKFLG  integer  1 for a lock that ends with the transaction
//   LCKDAT  date     the day the lock was taken
//   LCKTIM  integer  the time of day in seconds
// Key 1 (LCKSYM, LCKIND) is unique: a duplicate on write means somebody
// holds the lock.  Key 2 is (LCKPID, LCKFLG).
//
// The own folder's locks are the table "lck_" with the engine's session in
// registry 2; another folder's are "alk_" under "<folder>.<kvltlk>", with a
// session taken in that folder's ".users" (iniusr_lock).  An owner whose
// registry slot no longer holds its id is gone, and its rows are stale.
#pragma once
#include <cstdint>

// Takes the lock (symbol, index): 0 held by this session (taken now or
// already), 1 held by another live session, or minus an error (a table of
// more than six fields: error 26 "kv_lck"; a write status other than a
// duplicate: error 45 "lock").  A transaction begun for the operation is
// committed on 0 and rolled back otherwise.  folder: null or empty for the
// application's folder.
int kv_lck(const char *symbol, int32_t index, int trans, const char *folder);
// Releases the lock (symbol, index): 0 released (or kept: keep set on a
// transaction lock), 1 held by another live session (nothing changes), 2
// nobody held it (a stale row is removed), or minus an error.
int kv_unlck(const char *symbol, int32_t index, int keep, const char *folder);
// Removes this session's transaction locks from the own lock table; the
// number removed or minus an error.
int lck_release();
// kv_lck / kv_unlck of index 0: the symbolic locks of the Lock and Unlock
// instructions (ses_svc::kv_lck, kv_unlck).  lck_release goes to commit
// and rollback (tr_setunlock).
int lck_symlock(const char *name, int intrans, const char *folder);
int lck_symunlock(const char *name, int keep, const char *folder);
// Lock (1) or unlock (0) of the open table of an abbreviation
// (ses_svc::tab_lock): 0, or 1 when another session holds it.
int lck_tablock(const char *abbrev, int lock);
