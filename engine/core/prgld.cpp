// The loaded-program cache and its two loaders.
//
// A program is looked up by name among the first `limit` slots; a miss
// loads it into a pool of its own (from the folder's archive, or from its
// .kvl file when archives are off).  Its slot is the next free one after
// the last slot filled, else the next one after the last replaced whose
// pool is not kept: two rotating cursors, so loads spread over the cache
// and no program is replaced twice in a row.  A kept pool (a program in
// use) is never replaced nor freed by the memory manager.
#include "engine/core/prgld.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comm/rfs.h"
#include "lang/bifarg.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/qtx.h"
#include "runtime/qtxtree.h"
#include "runtime/val.h"
#include "runtime/wstr.h"

namespace {

struct arch_ent {
    char folder[13];
    int slot; // qtx slot, 0 = none
};

struct prg_cache {
    prg_obj *slot[PRG_SLOTS + 1] = {};
    char name[PRG_SLOTS + 1][255] = {};
    int kept = 0;
    int limit = PRG_LIMIT;
    int freestart = 0;
    int repstart = 0;
    bool noar = false;
    FILE *trace = nullptr;
    int32_t tot_ms = 0, tot_kb = 0;
    arch_ent arch[FOLD_MAX] = {};
};
prg_cache C;

int64_t now_ms()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *fmt, ...)
{
    if (!C.trace)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(C.trace, fmt, ap);
    va_end(ap);
}

bool pool_valid(const prg_obj *p) { return p && kvg_index(p->pool) != 0; }

// Release callback of program pools: the slot holding the program empties
// and the program record goes.  The record lives outside its pool: the
// file layer frees the pool of a file it fails to open, and the loader
// still reads the record afterwards.
int on_pool_free(pool_hdl h)
{
    for (int i = 1; i <= PRG_SLOTS; i++)
        if (C.slot[i] && C.slot[i]->pool == h) {
            if (C.trace)
                std::fprintf(C.trace, "%s decharge \n", C.name[i]);
            if (kvg_iskept(h) && C.kept > 0)
                C.kept--;
            kvg_dfree(C.slot[i]);
            C.slot[i] = nullptr;
            C.name[i][0] = 0;
        }
    return 0;
}

// The archive of a folder of this host, opened once and kept.
int arch_slot(const char *folder)
{
    for (arch_ent &e : C.arch)
        if (e.slot && std::strcmp(e.folder, folder) == 0) {
            const qtx_slot &q = qtx_tab[e.slot];
            if (q.ind && q.data)
                return e.slot;
            e.slot = 0;
        }
    int slot = qtx_ini(nullptr, "", folder);
    if (slot < 0)
        return slot;
    for (arch_ent &e : C.arch)
        if (!e.slot) {
            std::snprintf(e.folder, sizeof e.folder, "%s", folder);
            e.slot = slot;
            return slot;
        }
    qtx_close(C.arch[0].slot);
    std::memmove(C.arch, C.arch + 1, sizeof C.arch - sizeof C.arch[0]);
    arch_ent &last = C.arch[FOLD_MAX - 1];
    std::snprintf(last.folder, sizeof last.folder, "%s", folder);
    last.slot = slot;
    return slot;
}

// An open archive: a local slot (ch 0), or a handle of the file service
// of another host on channel ch.
struct arch_ref {
    int ch = 0;
    int h = 0;
};

// The archive of folder on host (this host when empty): an archive on
// another host is opened through that host's file service, which keeps
// it open for later loads.
int arch_open(const char *folder, const char *host, arch_ref *a)
{
    if (host && host[0]) {
        char h[256], f[256], none[1] = "";
        std::snprintf(h, sizeof h, "%s", host);
        std::snprintf(f, sizeof f, "%s", folder);
        path_desc pd{};
        pd.host = h;
        pd.folder = f;
        pd.name = none;
        int ch = 0;
        int r = rfs_qtxopen(&pd, &ch);
        if (r <= 0)
            return r < 0 ? r : seterr(E_NOINDEX, folder);
        a->ch = ch;
        a->h = r;
        return 0;
    }
    int slot = arch_slot(folder);
    if (slot < 0)
        return slot;
    a->ch = 0;
    a->h = slot;
    return 0;
}

// 1 when the archive holds name, 0 when not, or minus an error.
int arch_find(const arch_ref &a, const char *name)
{
    if (a.ch)
        return rfs_qtxfind(a.ch, a.h, name);
    return qtx_find(a.h, name) != 0 ? 1 : 0;
}

int arch_load(const arch_ref &a, const char *name, prg_obj *o)
{
    if (!a.ch)
        return qtx_load(a.h, name, o);
    prg_obj *into = o;
    return rfs_qtxload(a.ch, a.h, o->pool, name, &into);
}

// Reads the object `name` into o (pool and tables set up).
int read_object(const char *name, prg_obj *o)
{
    if (C.noar) {
        path_desc pd;
        int r = path_make(&pd, "TRT", name, "kvl", nullptr, nullptr, nullptr);
        if (r < 0)
            return r;
        return obj_load(o, &pd, 8, 't'); // through the instruction positions
    }
    path_desc pd;
    if (!path_parse(&pd, name))
        return -errlast();
    const char *bare = pd.name ? pd.name : name;
    arch_ref a;
    if (pd.folder) {
        int r = arch_open(pd.folder, pd.host, &a);
        if (r < 0)
            return r;
        if (a.ch && (r = arch_find(a, bare)) <= 0)
            return r < 0 ? r : seterr(E_NOINDEX, name);
        if ((r = arch_load(a, bare, o)) < 0)
            return r;
        std::snprintf(o->name, sizeof o->name, "%.40s%s%.12s.%.190s", pd.host ? pd.host : "",
                      pd.host ? "@" : "", pd.folder, bare);
        return 0;
    }
    for (int f = 0; f < FOLD_MAX && folder_tab[f].name[0]; f++) {
        int r = arch_open(folder_tab[f].name, folder_tab[f].host, &a);
        if (r < 0)
            return r;
        if ((r = arch_find(a, bare)) < 0)
            return r;
        if (r == 0)
            continue;
        if ((r = arch_load(a, bare, o)) < 0)
            return r;
        const char *host = folder_tab[f].host;
        bool remote = host && host[0];
        std::snprintf(o->name, sizeof o->name, "%.40s%s%.12s.%.190s", remote ? host : "", remote ? "@" : "",
                      folder_tab[f].name, bare);
        return 0;
    }
    return seterr(E_NOINDEX, name);
}

int find_cached(const char *name)
{
    for (int i = 1; i <= PRG_SLOTS; i++) {
        prg_obj *p = C.slot[i];
        if (!p || std::strcmp(C.name[i], name) != 0 || !pool_valid(p))
            continue;
        if (kvg_iskept(p->pool))
            return i;
        if (C.kept < C.limit && i <= C.limit) {
            int r = kvg_keep(p->pool);
            if (r < 0)
                return r;
            C.kept++;
            return i;
        }
    }
    return 0;
}

int choose_slot(const char *name)
{
    for (int k = 0; k < C.limit; k++) {
        int i = (C.freestart + k) % C.limit + 1;
        if (!C.slot[i] || !pool_valid(C.slot[i])) {
            if (C.slot[i])
                kvg_dfree(C.slot[i]);
            C.slot[i] = nullptr;
            C.freestart = i;
            trace("charge en %d", i);
            return i;
        }
    }
    for (int k = 0; k < C.limit; k++) {
        int i = (C.repstart + k) % C.limit + 1;
        if (C.slot[i] && !kvg_iskept(C.slot[i]->pool)) {
            trace("charge en %d, %s a ete decharge", i, C.name[i]);
            kvg_free(C.slot[i]->pool); // the callback empties the slot
            C.slot[i] = nullptr;
            C.repstart = i;
            return i;
        }
    }
    return seterr(E_NOPROG, name);
}

int load_into(int slot, const char *name)
{
    pool_hdl pool = kvg_newpool(on_pool_free, nullptr);
    if (!pool)
        return -errlast();
    auto *o = static_cast<prg_obj *>(kvg_dmalloc(sizeof(prg_obj)));
    if (!o) {
        kvg_free(pool);
        return -errlast();
    }
    std::memset(static_cast<void *>(o), 0, sizeof *o);
    o->pool = pool;
    int r = prg_init(o);
    int64_t t0 = C.trace ? now_ms() : 0;
    if (r >= 0)
        r = read_object(name, o);
    if (r >= 0)
        r = kvg_lock(pool);
    if (r < 0) {
        if (kvg_index(pool))
            kvg_free(pool);
        kvg_dfree(o);
        return r;
    }
    o->kind = 't';
    o->use = 0;
    if (C.trace) {
        int ms = static_cast<int>(now_ms() - t0);
        int kb = static_cast<int>(kvg_poolsize(pool) / 1024);
        C.tot_ms += ms;
        C.tot_kb += kb;
        trace("( %d ms/%d Ko, T=%d, S=%d ) ", ms, kb, C.tot_ms, C.tot_kb);
    }
    C.slot[slot] = o;
    std::snprintf(C.name[slot], sizeof C.name[slot], "%.254s", name);
    C.kept++;
    return slot;
}

} // namespace

int loader(const char *name, prg_obj **out)
{
    if (!name || !name[0])
        return seterr(E_NOPROG, "");
    trace("Traitement %s : ", name);
    int slot = find_cached(name);
    if (slot < 0)
        return slot;
    if (slot > 0) {
        trace("trouve en %d", slot);
    } else {
        slot = choose_slot(name);
        if (slot < 0) {
            trace("\n");
            return slot;
        }
        int r = load_into(slot, name);
        if (r < 0) {
            trace("\n");
            return r;
        }
    }
    if (out)
        *out = prg_hold(C.slot[slot]);
    if (C.trace) {
        std::fprintf(C.trace, ", Nb Prg Utilises %d\n", C.kept);
        std::fflush(C.trace);
    }
    return slot;
}

prg_obj *prg_hold(prg_obj *p)
{
    if (p && p->use < UINT32_MAX)
        p->use++;
    return p;
}

void prg_release(prg_obj *p)
{
    if (!p || p->use == 0)
        return;
    if (--p->use > 0 || p->kind != 't' || !pool_valid(p))
        return;
    int slot = prg_slot(p);
    if (slot == 0)
        return; // a program built outside the cache keeps its pool
    if (kvg_iskept(p->pool)) {
        if (kvg_unkeep(p->pool) < 0) {
            clrerr();
            return;
        }
        if (C.kept > 0)
            C.kept--;
    }
}

int ini_pr(int limit)
{
    int count = 0;
    for (int i = 1; i <= PRG_SLOTS; i++) {
        prg_obj *p = C.slot[i];
        if (!p)
            continue;
        if (!pool_valid(p)) {
            kvg_dfree(p);
            C.slot[i] = nullptr;
            continue;
        }
        if (kvg_iskept(p->pool))
            count++;
        else
            kvg_free(p->pool);
    }
    if (count != C.kept)
        return seterr(E_BADARG, "ini_pr");
    if (limit > PRG_SLOTS || limit < C.kept)
        return seterr(E_VALUE, "ini_pr");
    C.limit = limit;
    if (C.freestart > limit)
        C.freestart = 0;
    if (C.repstart > limit)
        C.repstart = 0;
    // The log of the refresh, in tmp_mch of the current folder when that
    // directory exists.
    FILE *log = nullptr;
    path_desc pd;
    char phys[256];
    if (path_make(&pd, "tmp_mch", "ini_pr", "log", nullptr, nullptr, nullptr) >= 0 &&
        path_resolve(pd.text, phys) >= 0)
        log = std::fopen(phys, "ae");
    clrerr();
    auto say = [log](const char *fmt, int a, int b) {
        if (log)
            std::fprintf(log, fmt, a, b);
    };
    say("ini_pr : Debut\n", 0, 0);
    int n = 0;
    for (arch_ent &e : C.arch)
        n += e.slot && qtx_tab[e.slot].ind ? 1 : 0;
    say("ini_pr :  get_Connect_qtx st =  %i\n", n, 0);
    // The open archives read their indexes again (a compilation may have
    // published new versions).
    int r = 0;
    for (arch_ent &e : C.arch)
        if (e.slot && qtx_tab[e.slot].ind) {
            ind_treefree(e.slot);
            r = ind_tree(e.slot);
            say("ini_pr :  ini_avlqtx( %d )  st =  %d\n", e.slot, r);
            if (r < 0) {
                say("ini_pr : sortie erreur  st =  %d\n", r, 0);
                break;
            }
        }
    if (r >= 0)
        say("ini_pr : sortie OK\n", 0, 0);
    if (log)
        std::fclose(log);
    return r < 0 ? r : 0;
}

int prg_limit() { return C.limit; }
int prg_kept() { return C.kept; }

int prg_slot(const prg_obj *p)
{
    if (!p)
        return 0;
    for (int i = 1; i <= PRG_SLOTS; i++)
        if (C.slot[i] == p)
            return i;
    return 0;
}

prg_obj *prg_inslot(int slot)
{
    return slot >= 1 && slot <= PRG_SLOTS && pool_valid(C.slot[slot]) ? C.slot[slot] : nullptr;
}

void prg_setnoar(bool on) { C.noar = on; }
void prg_settrace(FILE *f) { C.trace = f; }
int32_t prg_uses(const prg_obj *p) { return p ? static_cast<int32_t>(p->use) : 0; }

int dbg_load(prg_obj *p)
{
    if (p->t_est.count > 0)
        return 0;
    if (!pool_valid(p))
        return seterr(E_BADARG, "dbg_load");
    int r = kvg_unlock(p->pool);
    if (r < 0)
        return r;
    path_desc pd;
    char bare[256];
    path_desc nd;
    const char *nm = path_parse(&nd, p->name) && nd.name ? nd.name : p->name;
    std::snprintf(bare, sizeof bare, "%s", nm);
    r = path_make(&pd, "TRT", bare, "kvl", nullptr, nullptr, nullptr);
    if (r >= 0) {
        prg_obj tmp{};
        tmp.pool = p->pool;
        r = prg_init(&tmp);
        if (r >= 0)
            r = obj_load(&tmp, &pd, 11, 't');
        if (r >= 0) {
            p->t_est = tmp.t_est; // the positions join the program (same pool)
            tmp.t_est = gc_tab{};
        }
        if (tmp.pool) {
            tmp.pool = 0; // the program's pool stays
        }
    }
    int l = kvg_lock(p->pool);
    return r < 0 ? r : l;
}

int64_t prg_stat(int code)
{
    int64_t n = 0;
    switch (code) {
    case 19: return C.kept;
    case 20:
        for (int i = 1; i <= PRG_SLOTS; i++)
            n += pool_valid(C.slot[i]) ? 1 : 0;
        return n;
    case 21: return C.limit;
    case 22:
        for (int i = 1; i <= PRG_SLOTS; i++)
            if (pool_valid(C.slot[i]))
                n += static_cast<int64_t>(kvg_poolsize(C.slot[i]->pool));
        return n;
    default: return seterr(E_INDEX, "");
    }
}

void prg_flushall()
{
    for (int i = 1; i <= PRG_SLOTS; i++)
        if (C.slot[i]) {
            if (pool_valid(C.slot[i]))
                kvg_free(C.slot[i]->pool); // the callback empties the slot
            if (C.slot[i])
                kvg_dfree(C.slot[i]);
            C.slot[i] = nullptr;
        }
    C.kept = 0;
    C.freestart = C.repstart = 0;
}

// ---- built-ins progcan, progsiz, progusd, progldd

namespace {

int prog_arg(prg_obj *p, prg_node *n, const char *kw, int *slot)
{
    int32_t v = 0;
    int r = calcint(p, n->w[3], &v);
    if (r < 0)
        return r;
    if (v < 0)
        return seterr(E_VALUE, kw);
    *slot = v; // 0: every slot; n: slot n - 1
    return 0;
}

template <typename F> void each_slot(int sel, F f)
{
    if (sel == 0) {
        for (int i = 1; i <= PRG_SLOTS; i++)
            if (pool_valid(C.slot[i]))
                f(i);
    } else if (sel - 1 >= 1 && sel - 1 <= PRG_SLOTS && pool_valid(C.slot[sel - 1])) {
        f(sel - 1);
    }
}

int progcan_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int sel = 0;
    int r = prog_arg(p, n, "progcan", &sel);
    if (r < 0)
        return r;
    char buf[PRG_SLOTS * 256 + 1];
    size_t len = 0;
    buf[0] = 0;
    each_slot(sel, [&](int i) {
        int w = std::snprintf(buf + len, sizeof buf - len, "%s", C.name[i]);
        if (w > 0)
            len += static_cast<size_t>(w);
    });
    r = cst_settext8(res, buf);
    return r < 0 ? r : K_STR;
}

int prog_count(val_rec *res, prg_obj *p, prg_node *n, const char *kw, int what)
{
    int sel = 0;
    int r = prog_arg(p, n, kw, &sel);
    if (r < 0)
        return r;
    int64_t total = 0;
    each_slot(sel, [&](int i) {
        if (what == 0)
            total += static_cast<int64_t>(kvg_poolsize(C.slot[i]->pool));
        else if (what == 1)
            total += kvg_iskept(C.slot[i]->pool) ? 1 : 0;
        else
            total += 1;
    });
    cst_setint(res, static_cast<int32_t>(total));
    return K_INT;
}

int progsiz_f(val_rec *res, prg_obj *p, prg_node *n) { return prog_count(res, p, n, "progsiz", 0); }
int progusd_f(val_rec *res, prg_obj *p, prg_node *n) { return prog_count(res, p, n, "progusd", 1); }
int progldd_f(val_rec *res, prg_obj *p, prg_node *n) { return prog_count(res, p, n, "progldd", 2); }

} // namespace

void prgld_regfn(eval_tab *t)
{
    evalreg(t, F_PROGCAN, progcan_f);
    evalreg(t, F_PROGSIZ, progsiz_f);
    evalreg(t, F_PROGUSD, progusd_f);
    evalreg(t, F_PROGLDD, progldd_f);
}

const char *prg_cname(const prg_obj *p)
{
    int s = prg_slot(p);
    return s ? C.name[s] : (p ? p->name : "");
}
