// The loaded-program cache: compiled processes loaded by name into pools of
// their own, kept in 254 numbered slots.  A program in use (use count above
// 0) keeps its pool kept; released programs stay loaded, evictable by the
// memory manager or replaceable by the cache, up to the limit `kvlmpr`.
//
// Two loaders, chosen once at start: the folders' archives (default) or the
// single files TRT/<name>.kvl (prg_setnoar, when KVLNOAR is set).
#pragma once
#include <cstdint>
#include <cstdio>

struct prg_obj;
struct eval_tab;

inline constexpr int PRG_SLOTS = 254;
inline constexpr int PRG_LIMIT = 25; // initial limit

// Loads (or finds) a program: its slot 1..254, or minus an error.  With out
// given, the program is returned with one more reference.
int loader(const char *name, prg_obj **out);
prg_obj *prg_hold(prg_obj *p);
void prg_release(prg_obj *p);
// Sets the limit (also the setter of kvlmpr): frees unused programs and
// refreshes the open archives' views of their indexes.
int ini_pr(int limit);
int prg_limit();
int prg_kept();
int prg_slot(const prg_obj *p);
prg_obj *prg_inslot(int slot);
// Selects the single-file loader.
void prg_setnoar(bool on);
void prg_settrace(FILE *f);
// Loads the expression-position table of a process for the debugger.
int dbg_load(prg_obj *p);
// Statistics 19 (kept), 20 (loaded), 21 (limit), 22 (pool bytes); other
// codes: error 8.
int64_t prg_stat(int code);
// Use count of a program (never wraps: 32 bits in memory).
int32_t prg_uses(const prg_obj *p);
// Registers progcan, progsiz, progusd and progldd in t.
void prgld_regfn(eval_tab *t);
// Empties the cache (programs' pools freed); for the session's end and tests.
void prg_flushall();
// The name a program was loaded under (its cache key), or its own name
// when it is not in the cache.
const char *prg_cname(const prg_obj *p);
