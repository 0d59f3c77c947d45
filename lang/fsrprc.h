// Server-side process calls: a where condition may compare a value with the
// result of a label of a compiled process (node 350).  The server keeps the
// called processes in a cache of 254 slots (new ones only in slots 1..25,
// at most 25 kept pools), prepares each called label before a read by
// expanding it into a program of its own, and at evaluation finds the
// cached process, holds it for the call and compares its result.
#pragma once
#include <cstdint>

#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/val.h"

struct fsr_area;
struct arg_ent;

inline constexpr int PRC_SLOTS = 254;
inline constexpr int PRC_KEEP = 25;
inline constexpr int PRC_ALIASES = 16;
inline constexpr int PRC_NAMELEN = 12; // significant characters of a process name

struct prc_slot {
    pool_hdl pool;   // holds both objects; 0: slot free
    prg_obj *loaded; // the loaded process
    prg_obj *target; // the expansion target; its use byte counts calls
    char name[255];
};

struct prc_alias {
    char alias[6];
    char table[256];
    int32_t handle; // bound open table, -1 unbound
    int32_t slot;
    pool_hdl pool; // empty entry: 0
};

// The process-wide state of process calls.
struct fsrprc_cache {
    prc_slot slot[PRC_SLOTS + 1]; // entry 0 unused
    int kept;                     // kept pools of cached processes
    int freepos;                  // round-robin position for free slots
    int evictpos;                 // round-robin position for evictions
    int curslot;                  // the process being prepared
    pool_hdl curpool;
    int curtable; // handle of the table of the calls
    prc_alias alias[PRC_ALIASES];
    val_rec result; // set by fsrprcret
    int incall;     // 1 while a call is evaluated
};

// The state (tests and the server's diagnostics).
fsrprc_cache &fsrprc_state();

// Runs the prepared label `label` of cache slot `slot` with its arguments;
// the label leaves its result through fsrprcret.  Plugged by a program that
// can run instructions; without one a call fails with error 4 named by the
// label.  Returns the previous hook.
using fsr_runfn = int (*)(prg_obj *target, const char *label, arg_ent *args, int w2);
fsr_runfn fsr_setrun(fsr_runfn fn);

int fsrprc(val_rec *res, prg_obj *p, prg_node *n); // handler of 350
int fsrprcrun(fsr_area *a, int owner);
int fsrxprc(int w2, const char *label, const char *prc, arg_ent *args, val_rec *out);
int fsrinprc();
int fsrprcload(const char *name, int *loaded);
int fsrclp();
int fsrprcret(prg_obj *p, int ins);
int fsrbndfind(int handle, int *index, char *alias);
int fsrprcbind(fsr_area *a, int slot);
int fsrprclab(fsr_area *a, const char *label, int slot);
