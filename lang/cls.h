// Classes: named sets of variables with a data area, numbered 1 to 1014 in
// the class table; per class kind an ordered path of classes searched for
// unqualified names; resolution of compiled variable references with their
// cache; the message form of class designations.
#pragma once
#include <cstdint>
#include <cstring>

#include "lang/fast.h"
#include "lang/kvldefs.h"
#include "lang/var.h"
#include "runtime/check.h"
#include "runtime/mem.h"
#include "runtime/obj.h"

struct prg_obj;
struct prg_node;
struct eval_tab;
struct val_rec;

inline constexpr int CLS_MAX = 1014;     // classes of the engine's table
inline constexpr int CLS_PATHMAX = 1014; // entries of a path, terminating 0 included
inline constexpr int CLS_NAMELEN = 12;

// Class kinds and their letters ("" for 0 and 4).
enum : int {
    CK_NONE = 0,
    CK_V = 1,
    CK_S = 2,
    CK_C = 3,
    CK_4 = 4,
    CK_M = 5,
    CK_F = 6,
    CK_G = 7,
    CK_L = 8,
    CK_COUNT = 9,
};

// Markers of the default path (kind 0): the whole path of kind 1023 - marker.
enum : int { CLS_MARK_L = 1015, CLS_MARK_F = 1017, CLS_MARK_M = 1018 };

struct class_desc {
    var_desc *desc;     // descriptors, sorted by name
    uint8_t *data;      // data area
    dim_chain *chains;  // dimension chains; entry 0 heads the free list
    var_desc *parms;    // parameter table (entry 0 unused)
    uint32_t datacap;   // bytes of the data area
    uint32_t dataused;  // bytes in use from its start
    pool_hdl pool;      // the class's own pool
    uint16_t desccap;   // entries of the descriptor array
    uint16_t count;     // variables
    uint16_t chaincap;  // chain entries, entry 0 not counted
    uint16_t parmcap;   // entries of the parameter table
    uint16_t parmcount; // entries in use
    int16_t growable;   // descriptors, data and parameters may grow
    int32_t kind;       // class kind given at creation
    char name[CLS_NAMELEN + 1];
};

// Kind registrations: name -> positive handle (0 none, negative error) and
// handle -> class number.
using cls_lookup = int (*)(const char *name);
using cls_transform = int (*)(int handle);

// ---- the class table
int clsinit(int *cls_v, int *cls_s);
int clstabini(int slots);
int clscreate(pool_hdl pool, const char *name, int kind, int databytes, int ndesc, int growable);
int clsdelete(int cls);
int clsslotfree(int cls);
// The live class, or null.  Inline: every variable access asks it.
struct cls_table_view {
    class_desc *const *arr; // slots 1 to *cap
    const pool_hdl *pools;  // the pool of each stored class, 0 for none
    const int *cap;
};
extern const cls_table_view cls_view; // owned by the class table
inline class_desc *clsget(int cls)
{
    if (cls < 1 || cls > *cls_view.cap)
        return nullptr;
    class_desc *cd = cls_view.arr[cls];
    return cd && kvg_live(cls_view.pools[cls]) ? cd : nullptr;
}
const char *clsname(int cls);
pool_hdl clspool(int cls);
int clsalive(int cls);
int clsattr(int cls, int code);
int clskindreg(int kind, cls_lookup lookup, cls_transform transform);
const char *clsletter(int kind); // "" for kinds without a letter

// ---- paths
int clspathget(int kind, int32_t *out, int count);
int clspathset(int kind, const int32_t *in);
int clspathpush(int kind, int number);
int clspathdel(int kind, int number);
int clspathrep(int kind, int oldnum, int newnum);
int clspathtop(int kind);
// Every kind's path in kind order, each ended by its 0, as clspathget gives
// them one by one: the entries written (at most CK_COUNT * CLS_PATHMAX).
int clspathsave(int32_t *out);
// Puts back what clspathsave wrote, kind by kind as clspathset does, for
// as many kinds as the `count` entries hold; returns the entries read.
int clspathload(const int32_t *in, int count);

// ---- designations and references
int clsfind(int kind, const char *name, int required);
int clsfindx(int kind, const char *name, int required);

// Generation of the variable model: bumped by every structural change.
uint32_t clsgen();
void clsgenbump();         // a change of anything
void clsgenbump_in(int cls); // a change of class cls only

// Level marks (a call level's saved context): clsmark opens one and gives
// its number; clsunmark puts every class path back as it was when that mark
// was opened, closing it and any mark opened after it.  The generation then
// goes back to its value at the mark when nothing changed meanwhile but
// classes made since and gone again (references resolved before are still
// right); otherwise it moves on to a value never used before.  A mark
// closed already only moves the generation on.
int32_t clsmark();
void clsunmark(int32_t id);

// Class in which varfind creates an undeclared variable (0: none).
void clscreset(int cls);
int clscreget();

int varfind(prg_obj *p, int sel, int ref, var_desc **out, int crekind);
// The common search of a kind, a class name (may be empty) and a variable name.
int varfindn(int kind, const char *clsname, const char *name, var_desc **out);
int idnkind(prg_obj *p, int clsent, char *clsname);
int idnclsfind(prg_obj *p, int clsent, int required);
int idnclass(prg_obj *p, int sel, int ref, int *kind, char *clsname, char *varname);
int idnerr(prg_obj *p, int sel, int ref, int err);
const char *varfmt(int kind, const char *name);
char *clsfmt(int cls, char *buf); // buf: 256 bytes
const char *idnfmt(prg_obj *p, int worda, int nameoff);

// Cached resolution held in the 12 spare bytes of a reference entry.  Files
// and channels carry the entry with these bytes zero.
void cid_setcache(void *cache12, var_desc *d, uint32_t gen);
inline var_desc *cid_getcache(const void *cache12, uint32_t gen)
{
    auto *b = static_cast<const uint8_t *>(cache12);
    var_desc *d;
    uint32_t g;
    std::memcpy(&d, b, sizeof d);
    std::memcpy(&g, b + 8, sizeof g);
    return (d && g == gen) ? d : nullptr;
}

// ---- resolved references (inline: every variable access of the loop)
extern uint32_t cls_generation; // what clsgen gives

// The first element of a variable held in its class's data area: what
// varaddr gives without indices; null for a variable with an access
// callback (or with the fast paths off).  d was found at the current
// generation: every death of a class and every move of a data area moves
// the generation on, so its class is alive and its area where it was.
inline uint8_t *varfirst(var_desc *d)
{
    if (kvl_general || d->access)
        return nullptr;
    class_desc *cd = cls_view.arr[d->cls];
    KVL_ASSERT(cd && cd == clsget(d->cls));
    return reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(cd->data) + static_cast<uintptr_t>(d->offset));
}

// The element of a compiled reference (node 309) without indices whose
// resolution is current, for a variable held in its class's data area (no
// access callback): its address, with the variable in *out.  Null when any
// of that does not hold (or the fast paths are off): the general path
// (varidx, varfind, varget or varput) then runs and gives the same result.
inline uint8_t *varfast(prg_obj *p, const prg_node *n, var_desc **out)
{
    if (n->w[0] != N_VAR || n->w[3] != 0)
        return nullptr;
    int ref = n->w[2];
    if (ref < 1 || ref > p->t_cid.count)
        return nullptr;
    const auto *cid = reinterpret_cast<const cid_ent *>(static_cast<const char *>(p->t_cid.data) +
                                                        static_cast<size_t>(ref) * static_cast<size_t>(p->t_cid.esize));
    var_desc *d = cid_getcache(cid->cache, cls_generation);
    if (!d)
        return nullptr;
    *out = d;
    return varfirst(d);
}

// ---- class built-in functions (evaluator handlers)
// Registers the class built-ins (F_CLANAM to F_CLAVAR) in t.
void cls_reg(eval_tab *t);
int clanam_f(val_rec *res, prg_obj *p, prg_node *n);
int clalev_f(val_rec *res, prg_obj *p, prg_node *n);
int clanbs_f(val_rec *res, prg_obj *p, prg_node *n);
int clasiz_f(val_rec *res, prg_obj *p, prg_node *n);
int clavar_f(val_rec *res, prg_obj *p, prg_node *n);
