// The class table, class paths, designations and the resolution of
// compiled variable references.
#include "lang/cls.h"
#include "lang/kvldefs.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fast.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/slt.h"
#include "runtime/val.h"

bool kvl_general = false;
uint32_t cls_generation = 1; // never 0: a zeroed cache is never current

namespace {

class_desc *cls_arr[CLS_MAX + 1];
// The pool of each stored class as the slot table recorded it (0 for an
// empty slot): clsget asks the memory manager about it directly.
pool_hdl cls_pools[CLS_MAX + 1];
int cls_slt; // handle table over cls_arr
// Lowest class number that may be free: every number below it is a live
// class, so the slot search starts there and finds the slot a whole scan
// would.  Lowered by every release and by the freeing of a class's pool.
int cls_low = 1;
// Per pool index, the pool whose classes are known (cls_ofhdl) and the
// lowest class number made in it (cls_ofpool): freeing that pool lowers
// cls_low to it and ends the classes resolved references may point into.
uint16_t cls_ofpool[1024];
pool_hdl cls_ofhdl[1024];
kvg_closefn cls_prevfreed;
int cls_cap; // slots of the current table
uint16_t cls_paths[CK_COUNT][CLS_PATHMAX];
cls_lookup cls_lk[CK_COUNT];
cls_transform cls_tr[CK_COUNT];
int cls_crecls;

constexpr const char *cls_letters[CK_COUNT] = {"", "V", "S", "C", "", "M", "F", "G", "L"};

// The path of a kind ("G" shares the path of "F").
uint16_t *pathof(int kind)
{
    if (kind < 0 || kind >= CK_COUNT)
        return nullptr;
    return cls_paths[kind == CK_G ? CK_F : kind];
}

int pathlen(const uint16_t *path)
{
    int n = 0;
    while (n < CLS_PATHMAX - 1 && path[n] != 0)
        ++n;
    return n;
}

// Set when more than one class was made in the known pool of that index:
// its freeing may end classes the owner map does not name.
bool cls_poolshared[1024];

// Generations come from their own counter, so a value handed out once is
// never handed out again, even after a level has put an older one back.
uint32_t cls_gennext = 1;

// Births: every class made gets the next serial number.
uint32_t cls_serial = 0;
uint32_t cls_born[CLS_MAX + 1];

// Level marks.  While one is open every path edit first records the
// edited path as it was (the journal, with the paths' entries in the
// arena); closing the mark puts the recorded paths back, newest first.  A
// mark also learns which classes changed: when nothing changed but classes
// made since it opened (and gone again), the references resolved before
// it are still right, and its generation comes back.
struct path_undo {
    uint8_t kind;
    uint16_t len; // entries before the 0
    uint32_t at;  // position in the arena
};
struct level_mark {
    int32_t id;
    uint32_t journal, arena; // sizes when opened
    uint32_t gen;            // generation when opened
    uint32_t serial;         // classes born up to here were there before
    uint32_t minborn;        // lowest birth among the classes changed since
    int32_t made;            // classes made since and still alive
};
std::vector<path_undo> cls_journal;
std::vector<uint16_t> cls_arena;
std::vector<level_mark> cls_marks;
int32_t cls_markid = 0;

void record(int kind, const uint16_t *path)
{
    int len = pathlen(path);
    cls_journal.push_back(path_undo{static_cast<uint8_t>(kind), static_cast<uint16_t>(len),
                                    static_cast<uint32_t>(cls_arena.size())});
    cls_arena.insert(cls_arena.end(), path, path + len + 1);
}

// Edits made at one level beyond this many are folded into one record per
// path, so a level that edits in a loop keeps a bounded journal.
constexpr size_t JOURNAL_FOLD = 64;

// Replaces the innermost mark's records by the paths as they were when it
// opened, one per path edited since.
void fold()
{
    const level_mark &m = cls_marks.back();
    static uint16_t then[CK_COUNT][CLS_PATHMAX];
    bool touched[CK_COUNT] = {};
    std::memcpy(then, cls_paths, sizeof then);
    for (size_t k = cls_journal.size(); k-- > m.journal;) {
        const path_undo &e = cls_journal[k];
        std::memcpy(then[e.kind], &cls_arena[e.at], sizeof(uint16_t) * (e.len + 1u));
        touched[e.kind] = true;
    }
    cls_journal.resize(m.journal);
    cls_arena.resize(m.arena);
    for (int k = 0; k < CK_COUNT; ++k)
        if (touched[k])
            record(k, then[k]);
}

// Records a path as it is before an edit, while a mark is open.
void journal(int kind)
{
    if (cls_marks.empty())
        return;
    if (cls_journal.size() - cls_marks.back().journal >= JOURNAL_FOLD)
        fold();
    record(kind == CK_G ? CK_F : kind, pathof(kind));
}

// A new generation, for a change that the marks need not hear of (a path
// edit, which the journal undoes).
void genstep()
{
    if (++cls_gennext == 0)
        cls_gennext = 1;
    cls_generation = cls_gennext;
}

// A change of class cls (0: of anything): the innermost mark hears of it.
void changed(int cls)
{
    uint32_t b = cls >= 1 && cls <= CLS_MAX ? cls_born[cls] : 0;
    if (!cls_marks.empty() && b < cls_marks.back().minborn)
        cls_marks.back().minborn = b;
}

// Class cls is gone: the mark that counted its making counts it no more.
void died(int cls)
{
    if (cls < 1 || cls > CLS_MAX || cls_born[cls] == 0)
        return;
    uint32_t b = cls_born[cls];
    cls_born[cls] = 0;
    for (size_t k = cls_marks.size(); k-- > 0;)
        if (cls_marks[k].serial < b) {
            cls_marks[k].made--;
            return;
        }
}

// Closes the innermost mark, its knowledge going to the one around it.
level_mark popmark()
{
    level_mark m = cls_marks.back();
    cls_marks.pop_back();
    if (!cls_marks.empty()) {
        level_mark &up = cls_marks.back();
        up.minborn = std::min(up.minborn, m.minborn);
        up.made += m.made;
    }
    return m;
}

int badkind(const char *name) { return seterr(E_BADARG, name); }

int transform(int kind, int handle)
{
    if (kind >= 0 && kind < CK_COUNT && cls_tr[kind] && handle > 0)
        return cls_tr[kind](handle);
    return handle;
}

// clsfind without the final transform; *from receives the kind that
// produced the answer.
int clsfind_raw(int k, const char *name, int r, int *from)
{
    *from = k;
    if (k != 0 && r != 0 && k != r)
        return 0;
    if (k == 0)
        k = r;
    *from = k;
    if (!name || !*name)
        return clspathtop(k);
    if (k != 0) {
        if (k < 0 || k >= CK_COUNT || !cls_lk[k])
            return 0;
        return cls_lk[k](name);
    }
    const uint16_t *path = cls_paths[0];
    for (int i = 0; i < CLS_PATHMAX && path[i]; ++i) {
        int e = path[i];
        if (e <= CLS_MAX) {
            class_desc *cd = clsget(e);
            if (cd && std::strcmp(cd->name, name) == 0) {
                *from = 0;
                return e;
            }
            continue;
        }
        int mk = 1023 - e;
        if (mk <= 0 || mk >= CK_COUNT || !cls_lk[mk])
            continue;
        int h = cls_lk[mk](name);
        if (h > 0) {
            *from = mk;
            return h;
        }
        if (h < 0)
            clrerr();
    }
    return 0;
}

void copyname(char *dst, const char *src, int size)
{
    if (!src)
        src = "";
    size_t n = strnlen(src, static_cast<size_t>(size - 1));
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Looks a name up in each class of a kind's path; 1 found, 0 not found.
int searchpath(int kind, const char *name, var_desc **out)
{
    const uint16_t *path = pathof(kind);
    if (!path)
        return 0;
    for (int i = 0; i < CLS_PATHMAX && path[i]; ++i) {
        int c = transform(kind, path[i]);
        if (c > 0 && varlookup(c, name, out))
            return 1;
    }
    return 0;
}

// A class name met on the default path ahead of the masks and tables ("V"
// the global class, "S" the system class) designates that class even when
// an open mask or table carries the same name: such a name cannot reach the
// mask's or table's variables by it.  1 when an open one carries it.
int shadowed(const char *clsname)
{
    for (int k : {CK_M, CK_F}) {
        int h = cls_lk[k] ? cls_lk[k](clsname) : 0;
        if (h < 0)
            clrerr();
        if (h > 0)
            return 1;
    }
    return 0;
}

// The common search: 1 found, 0 not found without error, negative error.
int search(int kind, const char *clsname, const char *name, var_desc **out)
{
    if (clsname && *clsname) {
        int from = 0;
        int c = clsfind_raw(kind, clsname, 0, &from);
        if (c > 0)
            c = transform(from, c);
        if (c <= 0) {
            if (c < 0)
                clrerr();
            return seterr(E_NOCLASS, varfmt(kind, clsname));
        }
        if (!varlookup(c, name, out)) {
            if (from == 0 && shadowed(clsname)) {
                char what[256];
                std::snprintf(what, sizeof what, "%s%s", varfmt(0, clsname), name);
                return seterr(E_INUSE, what);
            }
            return seterr(E_NOVAR, name);
        }
        return 1;
    }
    if (kind != 0) {
        if (!searchpath(kind, name, out))
            return seterr(E_NOVAR, name);
        return 1;
    }
    const uint16_t *path = cls_paths[0];
    for (int i = 0; i < CLS_PATHMAX && path[i]; ++i) {
        int e = path[i];
        if (e <= CLS_MAX) {
            if (varlookup(e, name, out))
                return 1;
        } else if (e == CLS_MARK_L || e == CLS_MARK_F || e == CLS_MARK_M) {
            if (searchpath(1023 - e, name, out))
                return 1;
        }
    }
    return 0;
}

void lowerlow(int cls)
{
    if (cls >= 1 && cls < cls_low)
        cls_low = cls;
}

void poolfreed(pool_hdl h)
{
    unsigned k = h & 1023u;
    if (cls_ofhdl[k] == h) {
        // The classes of the pool are gone: references resolved to them are
        // no longer current.
        int c = cls_ofpool[k];
        changed(cls_poolshared[k] ? 0 : c);
        if (cls_pools[c] == h)
            died(c);
        clsgenbump_in(c);
        lowerlow(c);
        cls_ofhdl[k] = 0;
        cls_ofpool[k] = 0;
        cls_poolshared[k] = false;
    }
    if (cls_prevfreed)
        cls_prevfreed(h);
}

} // namespace

// ---- the class table

int clstabini(int slots)
{
    if (slots < 1 || slots > CLS_MAX)
        return seterr(E_BADARG, "clstabini");
    std::memset(cls_arr, 0, sizeof cls_arr);
    std::memset(cls_pools, 0, sizeof cls_pools);
    int t = inislt(slots, reinterpret_cast<void **>(cls_arr), -1, -1,
                   static_cast<int>(offsetof(class_desc, pool)));
    if (t < 0)
        return t;
    cls_slt = t;
    cls_cap = slots;
    cls_low = 1;
    std::memset(cls_ofpool, 0, sizeof cls_ofpool);
    std::memset(cls_ofhdl, 0, sizeof cls_ofhdl);
    static bool hooked = false;
    if (!hooked) {
        cls_prevfreed = kvg_setfreed(poolfreed);
        hooked = true;
    }
    std::memset(cls_paths, 0, sizeof cls_paths);
    clsgenbump();
    return 0;
}

int clsinit(int *cls_v, int *cls_s)
{
    int r = clstabini(CLS_MAX);
    if (r < 0)
        return r;
    pool_hdl ps = kvg_newpool(nullptr, nullptr);
    if (ps == 0)
        return -errlast();
    int s = clscreate(ps, "S", 0, 0, SYSV_MAX, 0);
    if (s < 0)
        return s;
    if ((r = ini_varsys(s)) < 0)
        return r;
    if ((r = varsys_reset()) < 0)
        return r;
    pool_hdl pv = kvg_newpool(nullptr, nullptr);
    if (pv == 0)
        return -errlast();
    int v = clscreate(pv, "V", 0, 4096, 32, 1);
    if (v < 0)
        return v;
    if (cls_v)
        *cls_v = v;
    if (cls_s)
        *cls_s = s;
    return 0;
}

int clscreate(pool_hdl pool, const char *name, int kind, int databytes, int ndesc, int growable)
{
    if (cls_slt == 0)
        return seterr(E_BADARG, "clscreate");
    if (ndesc < 0 || ndesc > 65535 || databytes < 0)
        return seterr(E_BADARG, "clscreate");
    int i = kvl_general ? rsvslt(cls_slt, 0) : rsvslt_from(cls_slt, cls_low);
    if (i < 0)
        return i;
    // Numbers below i are live; i itself is taken only once slt_set stored
    // it, so it stays the lowest that may be free until then.
    cls_low = i;
    // A failed allocation frees the pool and cd with it: each block is
    // taken into a local first (the number stays free until slt_set).
    auto fail = [] { return -errlast(); };
    auto *cd = static_cast<class_desc *>(kvg_malloc(pool, sizeof(class_desc)));
    if (!cd)
        return fail();
    std::memset(static_cast<void *>(cd), 0, sizeof *cd);
    if (ndesc > 0) {
        auto *desc = static_cast<var_desc *>(kvg_malloc(pool, sizeof(var_desc) * static_cast<size_t>(ndesc)));
        if (!desc)
            return fail();
        cd->desc = desc;
        std::memset(static_cast<void *>(cd->desc), 0, sizeof(var_desc) * static_cast<size_t>(ndesc));
    }
    if (databytes > 0) {
        auto *data = static_cast<uint8_t *>(kvg_malloc(pool, static_cast<size_t>(databytes)));
        if (!data)
            return fail();
        cd->data = data;
        std::memset(cd->data, 0, static_cast<size_t>(databytes));
        int n = ndesc < 10 ? 10 : ndesc;
        auto *chains =
            static_cast<dim_chain *>(kvg_malloc(pool, sizeof(dim_chain) * static_cast<size_t>(n + 1)));
        if (!chains)
            return fail();
        cd->chains = chains;
        cd->chains[0] = {0, 0, 1};
        for (int k = 1; k <= n; ++k)
            cd->chains[k] = {0, 0, static_cast<uint16_t>(k < n ? k + 1 : 0)};
        cd->chaincap = static_cast<uint16_t>(n);
    }
    cd->datacap = static_cast<uint32_t>(databytes);
    cd->pool = pool;
    cd->desccap = static_cast<uint16_t>(ndesc);
    cd->growable = growable ? 1 : 0;
    cd->kind = kind;
    copyname(cd->name, name, sizeof cd->name);
    int r = slt_set(cls_slt, i, cd);
    if (r < 0)
        return r;
    cls_pools[i] = pool;
    unsigned k = pool & 1023u;
    if (cls_ofhdl[k] != pool) {
        cls_ofhdl[k] = pool;
        cls_ofpool[k] = static_cast<uint16_t>(i);
        cls_poolshared[k] = false;
    } else {
        cls_poolshared[k] = true;
        cls_ofpool[k] = static_cast<uint16_t>(std::min<int>(cls_ofpool[k], i));
    }
    cls_born[i] = ++cls_serial;
    if (!cls_marks.empty())
        cls_marks.back().made++;
    return i;
}

int clsdelete(int cls)
{
    if (cls < 1 || cls > cls_cap)
        return seterr(E_BADARG, "clsdelete");
    pool_hdl h = slt_hdl(cls_slt, cls);
    if (h) {
        cls_arr[cls]->pool = 0;
        changed(cls);
        kvg_free(h);
    }
    changed(cls);
    died(cls);
    clsgenbump_in(cls);
    if (cls_arr[cls])
        slt_lb(cls_slt, cls);
    cls_pools[cls] = 0;
    lowerlow(cls);
    return 0;
}

int clsslotfree(int cls)
{
    if (cls < 1 || cls > cls_cap)
        return seterr(E_BADARG, "clsslotfree");
    int r = slt_lb(cls_slt, cls);
    if (r >= 0)
        cls_pools[cls] = 0;
    changed(cls);
    died(cls);
    // References resolved into the class are no longer current.
    genstep();
    lowerlow(cls);
    return r;
}

const cls_table_view cls_view{cls_arr, cls_pools, &cls_cap};

const char *clsname(int cls)
{
    class_desc *cd = clsget(cls);
    return cd ? cd->name : "";
}

pool_hdl clspool(int cls)
{
    class_desc *cd = clsget(cls);
    return cd ? cd->pool : 0;
}

int clsalive(int cls) { return clsget(cls) ? 1 : 0; }

int clsattr(int cls, int code)
{
    class_desc *cd = clsget(cls);
    if (!cd)
        return 0;
    switch (code) {
    case 1: return cd->count;
    case 2: return cd->desccap;
    case 4: return static_cast<int>(kvg_poolsize(cd->pool));
    case 5: return static_cast<int>(cd->dataused);
    case 6: return static_cast<int>(cd->datacap);
    case 7: return cd->kind;
    default: return 0;
    }
}

int clskindreg(int kind, cls_lookup lookup, cls_transform tr)
{
    if (kind < 0 || kind >= CK_COUNT)
        return badkind("clskindreg");
    cls_lk[kind] = lookup;
    cls_tr[kind] = tr;
    return kind;
}

const char *clsletter(int kind) { return kind >= 0 && kind < CK_COUNT ? cls_letters[kind] : ""; }

uint32_t clsgen() { return cls_generation; }

void clsgenbump_in(int cls)
{
    changed(cls);
    genstep();
}

int32_t clsmark()
{
    if (++cls_markid <= 0)
        cls_markid = 1;
    cls_marks.push_back(level_mark{cls_markid, static_cast<uint32_t>(cls_journal.size()),
                                   static_cast<uint32_t>(cls_arena.size()), cls_generation, cls_serial,
                                   UINT32_MAX, 0});
    return cls_markid;
}

void clsunmark(int32_t id)
{
    size_t k = cls_marks.size();
    while (k > 0 && cls_marks[k - 1].id != id)
        --k;
    if (k == 0) {
        // Closed already (a later mark was closed past it): nothing to undo.
        clsgenbump();
        return;
    }
    while (cls_marks.size() > k)
        popmark();
    // The mark is innermost now: undo its edits, then close it.
    const level_mark &m = cls_marks.back();
    while (cls_journal.size() > m.journal) {
        const path_undo &e = cls_journal.back();
        std::memcpy(pathof(e.kind), &cls_arena[e.at], sizeof(uint16_t) * (e.len + 1u));
        cls_journal.pop_back();
    }
    cls_arena.resize(m.arena);
    level_mark done = popmark();
    if (!kvl_general && done.minborn > done.serial && done.made == 0)
        cls_generation = done.gen;
    else
        genstep();
}

void clsgenbump()
{
    changed(0);
    genstep();
}

void clscreset(int cls) { cls_crecls = cls; }
int clscreget() { return cls_crecls; }

// ---- paths

int clspathget(int kind, int32_t *out, int count)
{
    const uint16_t *path = pathof(kind);
    if (!path)
        return badkind("clspathget");
    int i = 0;
    for (; i < count && i < CLS_PATHMAX; ++i) {
        out[i] = path[i];
        if (path[i] == 0)
            break;
    }
    return i;
}

int clspathset(int kind, const int32_t *in)
{
    uint16_t *path = pathof(kind);
    if (!path)
        return badkind("clspathset");
    journal(kind);
    int i = 0;
    for (; i < CLS_PATHMAX - 1; ++i) {
        path[i] = static_cast<uint16_t>(in[i] & 0xFFFF);
        if (path[i] == 0)
            break;
    }
    path[i < CLS_PATHMAX - 1 ? i : CLS_PATHMAX - 1] = 0;
    return 0;
}

int clspathpush(int kind, int number)
{
    uint16_t *path = pathof(kind);
    if (!path)
        return badkind("clspathpush");
    journal(kind);
    genstep();
    int len = pathlen(path);
    int stop = 0;
    while (stop < len && path[stop] != number)
        ++stop;
    if (stop == len && len == CLS_PATHMAX - 1)
        --stop; // full: the last entry drops
    for (int i = stop; i > 0; --i)
        path[i] = path[i - 1];
    path[0] = static_cast<uint16_t>(number);
    if (stop == len)
        path[len + 1] = 0;
    return stop;
}

int clspathdel(int kind, int number)
{
    uint16_t *path = pathof(kind);
    if (!path)
        return badkind("clspathdel");
    journal(kind);
    genstep();
    int len = pathlen(path);
    for (int i = 0; i < len; ++i) {
        if (path[i] == number) {
            std::memmove(path + i, path + i + 1, sizeof(uint16_t) * static_cast<size_t>(len - i));
            break;
        }
    }
    return 0;
}

int clspathrep(int kind, int oldnum, int newnum)
{
    uint16_t *path = pathof(kind);
    if (!path)
        return badkind("clspathrep");
    journal(kind);
    genstep();
    int len = pathlen(path);
    if (newnum == 0) {
        // Replacing by 0 removes the entries instead of cutting the path.
        int k = 0;
        for (int i = 0; i < len; ++i)
            if (path[i] != oldnum)
                path[k++] = path[i];
        path[k] = 0;
        return 0;
    }
    for (int i = 0; i < len; ++i)
        if (path[i] == oldnum)
            path[i] = static_cast<uint16_t>(newnum);
    return 0;
}

int clspathsave(int32_t *out)
{
    int at = 0;
    for (int k = 0; k < CK_COUNT; ++k) {
        const uint16_t *path = pathof(k);
        for (int i = 0; i < CLS_PATHMAX - 1 && path[i] != 0; ++i)
            out[at++] = path[i];
        out[at++] = 0;
    }
    return at;
}

int clspathload(const int32_t *in, int count)
{
    int pos = 0;
    for (int k = 0; k < CK_COUNT && pos < count; ++k) {
        clspathset(k, in + pos);
        while (in[pos])
            ++pos;
        ++pos;
    }
    return pos;
}

int clspathtop(int kind)
{
    const uint16_t *path = pathof(kind);
    if (!path)
        return badkind("clspathtop");
    if (path[0] == 0)
        return seterr(E_NOCLASS, varfmt(kind, ""));
    return path[0];
}

// ---- designations

int clsfind(int kind, const char *name, int required)
{
    int from;
    int c = clsfind_raw(kind, name, required, &from);
    if (c > 0 && required == 0)
        c = transform(from, c);
    return c;
}

int clsfindx(int kind, const char *name, int required)
{
    int from;
    int c = clsfind_raw(kind, name, required, &from);
    if (c > 0)
        c = transform(required ? required : from, c);
    return c;
}

const char *varfmt(int kind, const char *name)
{
    static char buf[256];
    const char *letter = kind != 0 ? clsletter(kind) : "";
    if (!name)
        name = "";
    std::snprintf(buf, sizeof buf, "[%s%s%s]", letter, (*letter && *name) ? ":" : "", name);
    return buf;
}

char *clsfmt(int cls, char *buf)
{
    class_desc *cd = clsget(cls);
    buf[0] = 0;
    if (!cd || !cd->name[0])
        return buf;
    const char *letter = clsletter(cd->kind);
    std::snprintf(buf, 256, "[%s%s%s]", letter, *letter ? ":" : "", cd->name);
    return buf;
}

const char *idnfmt(prg_obj *p, int worda, int nameoff)
{
    const char *name = cst_ide(p, nameoff);
    return varfmt((worda + 1) / 2, name ? name : "");
}

int idnkind(prg_obj *p, int clsent, char *clsname)
{
    if (clsent < 0 || clsent > p->t_cla.count || (clsent > 0 && !p->t_cla.data))
        return seterr(E_BADARG, "idnkind");
    cla_ent e = clsent ? *prg_cla(p, clsent) : cla_ent{0, 0};
    if (e.code <= 15) {
        const char *name = cst_ide(p, e.name);
        if (!name)
            return seterr(E_BADARG, "idnkind");
        if (clsname)
            copyname(clsname, name, 256);
        return (e.code + 1) / 2;
    }
    const char *name = cst_ide(p, e.code);
    if (!name)
        return seterr(E_BADARG, "idnkind");
    if (e.name != 0)
        return seterr(E_NOCLASS, varfmt(0, name));
    if (clsname)
        copyname(clsname, name, 256);
    return 0;
}

int idnclsfind(prg_obj *p, int clsent, int required)
{
    char name[256];
    int kind = idnkind(p, clsent, name);
    if (kind < 0)
        return kind;
    int c = clsfind(kind, name, required);
    if (c <= 0) {
        if (c < 0)
            clrerr();
        return seterr(E_NOCLASS, varfmt(required ? required : kind, name));
    }
    return c;
}

int idnclass(prg_obj *p, int sel, int ref, int *kind, char *clsname, char *vname)
{
    int clsent;
    if (sel == 0) {
        if (ref < 1 || ref > p->t_cid.count)
            return seterr(E_BADARG, "idnclass");
        cid_ent *c = prg_cid(p, ref);
        const char *name = cst_ide(p, c->name);
        if (!name)
            return seterr(E_BADARG, "idnclass");
        if (vname)
            copyname(vname, name, 256);
        clsent = c->cls;
    } else {
        if (ref < 1 || ref > 255)
            return seterr(E_BADARG, "idnclass");
        if (vname)
            copyname(vname, kwcode(KW_SYSV, ref), 256);
        clsent = sel - 1;
    }
    int k = idnkind(p, clsent, clsname);
    if (k < 0)
        return k;
    if (kind)
        *kind = k;
    return k;
}

int idnerr(prg_obj *p, int sel, int ref, int err)
{
    char vname[256] = "";
    if (sel != 0 && ref > 0 && ref < 256) {
        copyname(vname, kwname(KW_SYSV, ref), 256);
    } else if (sel == 0 && ref >= 1 && ref <= p->t_cid.count) {
        const char *name = cst_ide(p, prg_cid(p, ref)->name);
        if (name)
            copyname(vname, name, 256);
    }
    return seterr(err, vname);
}

// ---- references

void cid_setcache(void *cache12, var_desc *d, uint32_t gen)
{
    static_assert(sizeof(var_desc *) <= 8);
    auto *b = static_cast<uint8_t *>(cache12);
    std::memset(b, 0, 12);
    std::memcpy(b, &d, sizeof d);
    std::memcpy(b + 8, &gen, sizeof gen);
}

int varfindn(int kind, const char *clsname, const char *name, var_desc **out)
{
    int r = search(kind, clsname, name, out);
    if (r == 0)
        return seterr(E_NOVAR, name);
    return r < 0 ? r : 0;
}

namespace {

// Where a reference was last found in the class searched first (the head
// of the default path, or of the "L" path when the default path begins
// with its marker).  A recursive call level resolves its references again
// in a new class of the same shape: the position from the level before
// finds them without a search.  A name found in the first class is the
// search's answer whatever else the paths hold, so a hint is taken only
// when the variable at that position carries the name.
struct place_hint {
    const cid_ent *cid;
    int at;
};
place_hint cls_hints[512];

size_t hintof(const cid_ent *cid)
{
    auto a = reinterpret_cast<uintptr_t>(cid);
    return ((a >> 4) ^ (a >> 13)) & 511;
}

int firstclass()
{
    int e = cls_paths[CK_NONE][0];
    if (e == CLS_MARK_L) {
        if (cls_tr[CK_L])
            return 0;
        e = cls_paths[CK_L][0];
    }
    return e >= 1 && e <= CLS_MAX ? e : 0;
}

void sethint(place_hint *h, const cid_ent *cid, int first, const var_desc *d)
{
    const class_desc *cd = clsget(first);
    if (!cd || d < cd->desc || d >= cd->desc + cd->count)
        return;
    h->cid = cid;
    h->at = static_cast<int>(d - cd->desc);
}

} // namespace

int varfind(prg_obj *p, int sel, int ref, var_desc **out, int crekind)
{
    cid_ent *cid = nullptr;
    if (sel == 0) {
        if (ref < 1 || ref > p->t_cid.count)
            return seterr(E_BADARG, "varfind");
        cid = prg_cid(p, ref);
        if (var_desc *d = cid_getcache(cid->cache, cls_generation)) {
            *out = d;
            return 0;
        }
        // An unqualified name found on the default path needs neither the
        // class designation nor copies of the names; anything else (not
        // found, a class entry, a bad entry) takes the full way below.
        if (cid->cls == 0 && cst_ide(p, 0)) {
            var_desc *d = nullptr;
            const char *name = cst_ide(p, cid->name);
            place_hint *h = kvl_general ? nullptr : &cls_hints[hintof(cid)];
            int first = h ? firstclass() : 0;
            if (name && first && h->cid == cid && varat(first, h->at, name, &d)) {
                cid_setcache(cid->cache, d, cls_generation);
                *out = d;
                return 0;
            }
            if (name && search(CK_NONE, nullptr, name, &d) == 1) {
                if (first)
                    sethint(h, cid, first, d);
                cid_setcache(cid->cache, d, cls_generation);
                *out = d;
                return 0;
            }
        }
    }
    int kind;
    char clsname[256], vname[256];
    int r = idnclass(p, sel, ref, &kind, clsname, vname);
    if (r < 0)
        return r;
    var_desc *d = nullptr;
    r = search(kind, clsname, vname, &d);
    if (r < 0)
        return r;
    if (r == 0 && crekind) {
        int k, len = 0;
        switch (crekind) {
        case K_INT:
        case K_DEC: k = K_DEC; break;
        case K_DBL: k = K_DBL; break;
        case K_DATE: k = K_DATE; break;
        case K_WSTR:
        case K_STR:
            k = K_WSTR;
            len = 255;
            break;
        default: return seterr(E_KIND, vname);
        }
        r = varcreate(cls_crecls, vname, k, len, nullptr, nullptr, 0, nullptr);
        if (r < 0)
            return r;
        r = varlookup(cls_crecls, vname, &d);
    }
    if (r == 0)
        return seterr(E_NOVAR, vname);
    if (cid)
        cid_setcache(cid->cache, d, cls_generation);
    *out = d;
    return 0;
}

// ---- class built-in functions

namespace {

// The class designated by the first argument: > 0 the class, 0 when the
// designation finds none (the result stays unset), < 0 an error.
int clsarg(prg_obj *p, prg_node *n, const char *fname)
{
    int a = n->w[3];
    if (a < 1 || a > p->t_exp.count)
        return seterr(E_BADARG, "clafn_f");
    prg_node *arg = prg_exp(p, a);
    if (arg->w[0] == N_CLASS) {
        char name[256];
        int kind = idnkind(p, arg->w[3], name);
        if (kind < 0)
            return kind;
        int c = clsfindx(kind, name, 0);
        if (c < 0) {
            clrerr();
            return 0;
        }
        return c;
    }
    if (arg->w[0] == N_SUB) {
        int32_t c;
        int r = calcint(p, a, &c);
        if (r < 0)
            return r;
        if (c <= 0)
            return seterr(E_VALUE, fname);
        return c;
    }
    return seterr(E_BADARG, "clafn_f");
}

// The second argument as a non-negative integer.
int secondarg(prg_obj *p, prg_node *n, const char *fname, int32_t *out)
{
    int a = n->w[3];
    int b = prg_exp(p, a)->w[5];
    int r = calcint(p, b, out);
    if (r < 0)
        return r;
    if (*out < 0)
        return seterr(E_VALUE, fname);
    return 0;
}

int clafn2(val_rec *res, prg_obj *p, prg_node *n)
{
    int f = n->w[0];
    if (f < 131 || f > 133)
        return seterr(E_BADARG, "clafn2_f");
    const char *fname = kwname(KW_FUNC, f);
    int c = clsarg(p, n, fname);
    if (c <= 0)
        return c;
    int32_t x;
    int r = secondarg(p, n, fname, &x);
    if (r < 0)
        return r;
    if (f == 131)
        cst_setint(res, clsattr(c, x));
    else if (f == 132)
        cst_setint(res, x > INT32_MAX - 4 ? 0 : clsattr(c, x + 4));
    else {
        class_desc *cd = clsget(c);
        char name[VAR_NAMELEN + 1] = "";
        if (cd && x >= 1 && x <= cd->count) {
            std::memcpy(name, cd->desc[x - 1].name, VAR_NAMELEN);
            name[VAR_NAMELEN] = 0;
        }
        return cst_settext8(res, name);
    }
    return 0;
}

} // namespace

int clanam_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int c = clsarg(p, n, "clanam");
    if (c <= 0)
        return c;
    char buf[256];
    return cst_settext8(res, clsfmt(c, buf));
}

int clalev_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int c = clsarg(p, n, "clalev");
    if (c < 0)
        return c;
    cst_setint(res, c > 0 ? clsalive(c) : 0);
    return 0;
}

int clanbs_f(val_rec *res, prg_obj *p, prg_node *n) { return clafn2(res, p, n); }
int clasiz_f(val_rec *res, prg_obj *p, prg_node *n) { return clafn2(res, p, n); }
int clavar_f(val_rec *res, prg_obj *p, prg_node *n) { return clafn2(res, p, n); }

void cls_reg(eval_tab *t)
{
    static constexpr eval_ent handlers[] = {
        {F_CLANAM, clanam_f}, {F_CLALEV, clalev_f}, {F_CLANBS, clanbs_f},
        {F_CLASIZ, clasiz_f}, {F_CLAVAR, clavar_f},
    };
    evalregs(t, handlers);
}
