// Server-side process calls: the call cache, preparation of called labels,
// the call itself and the handler of node 350.
#include "lang/fsrprc.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "comm/rq.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/expand.h"
#include "lang/fsr.h"
#include "lang/objchk.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/qtx.h"
#include "runtime/valop.h"
#include "runtime/varstr.h"

namespace {

// One state is shared by the whole call path: fsrprcrun loads and expands the called labels into
// its slots, fsrxprc later looks up the prepared slot by process name, and fsrprcret leaves the
// returned value in its result. Slots are numbered from 1, so a slot number of 0 means none.
fsrprc_cache st;
fsr_runfn runfn = nullptr;

// A slot can still hold the handle of a pool that has gone, so a nonzero handle is no proof by
// itself; kvg_index is asked as well.
bool alive(pool_hdl h) { return h != 0 && kvg_index(h) != 0; }

// A string constant of p (N_LDSTU or N_LDSTR) as 8-bit text; a character
// beyond 8 bits or a text longer than the buffer is refused.
int nodetext(prg_obj *p, int node, char *buf, int size, const char *who)
{
    if (!fsrnodeok(p, node))
        return seterr(E_BADARG, who);
    int code = prg_exp(p, node)->w[0];
    if (code != N_LDSTU && code != N_LDSTR)
        return seterr(E_BADARG, who);
    val_rec v{};
    int r = evafsr(&v, p, node);
    if (r >= 0 && (v.kind != K_STR || !v.text))
        r = seterr(E_KIND, who);
    if (r >= 0) {
        const char16_t *t = wvarstr_text(v.text);
        int n = 0;
        // One byte is kept back for the terminator: with size 256, 255 characters fit and a 256th
        // is refused. The text is copied out before the temporary value holding it is released.
        for (; t && t[n] && r >= 0; ++n)
            if (n + 1 >= size || t[n] > 0xFF)
                r = seterr(E_BADARG, who);
            else
                buf[n] = static_cast<char>(t[n]);
        if (r >= 0)
            buf[n] = 0;
    }
    cst_freetmp(&v);
    // The evaluator's positive results are folded to 0, so callers need only test for negative
    // values.
    return r < 0 ? r : 0;
}

// The cache pools' on-free callback: the slot and aliases of the pool go;
// a kept pool leaves the kept count.
int onfree(pool_hdl pool)
{
    for (int i = 1; i <= PRC_SLOTS; ++i) {
        prc_slot &s = st.slot[i];
        if (s.pool != pool)
            continue;
        // The kept state is read before the slot is wiped. The test against 0 stops the count from
        // going negative.
        if (kvg_iskept(pool) && st.kept > 0)
            --st.kept;
        s = prc_slot{};
    }
    for (prc_alias &al : st.alias)
        if (al.pool == pool)
            al = prc_alias{};
    // Without this, the current slot number would go on pointing at an emptied slot.
    if (st.curpool == pool) {
        st.curpool = 0;
        st.curslot = 0;
    }
    return 0;
}

// A process name becomes a file name: identifier characters only.
int checkname(const char *name)
{
    if (!name[0])
        return seterr(E_BADARG, "fsrprcload");
    // The name goes into a path and is compared with slot names, so dots, separators and blanks
    // are refused here, before either use.
    for (const char *c = name; *c; ++c) {
        bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                  *c == '_' || *c == '$';
        if (!ok)
            return seterr(E_BADARG, "fsrprcload");
    }
    if (std::strlen(name) > PRC_NAMELEN)
        return seterr(E_NAMELEN, name);
    return 0;
}

// Chooses a slot among 1..25 for a new process: a free one after the free
// position, else the pool of the first unkept one after the eviction
// position is freed.  Error 38 when every one is kept.
int chooseslot(const char *name)
{
    for (int k = 1; k <= PRC_KEEP; ++k) {
        // The search is circular and starts just after the last slot handed out. With 25 slots and
        // freepos 24, k = 1 gives slot 25 and k = 2 gives slot 1; each slot is tried once.
        int i = (st.freepos + k - 1) % PRC_KEEP + 1;
        if (!st.slot[i].loaded) {
            st.freepos = i;
            return i;
        }
    }
    for (int k = 1; k <= PRC_KEEP; ++k) {
        // Reached only when no slot is free. Kept pools are passed over, since a kept process may
        // be in the middle of a call; moving evictpos on spreads the evictions over the slots.
        int i = (st.evictpos + k - 1) % PRC_KEEP + 1;
        if (kvg_iskept(st.slot[i].pool))
            continue;
        kvg_free(st.slot[i].pool); // the callback empties the slot
        st.slot[i] = prc_slot{};
        st.evictpos = i;
        return i;
    }
    return seterr(E_NOPROG, name);
}

// The archives of the folders searched, opened once and kept while they
// stay open; 0: not tried, -1: the folder has none.
struct arch_ent {
    char folder[sizeof folder_tab[0].name];
    int slot;
};
arch_ent archs[FOLD_MAX];

int archslot(const char *folder)
{
    for (arch_ent &e : archs)
        if (e.slot && std::strcmp(e.folder, folder) == 0) {
            // A remembered -1 is returned at once, so a folder without an archive is not probed
            // again. An open archive counts only while both its index and data are there;
            // otherwise the entry is released and the archive opened anew below.
            if (e.slot < 0 || (qtx_tab[e.slot].ind && qtx_tab[e.slot].data))
                return e.slot;
            e.slot = 0;
        }
    int slot = qtx_ini(nullptr, "", folder);
    if (slot < 0) {
        clrerr(); // no archive there: the single files are read
        slot = -1;
    }
    for (arch_ent &e : archs)
        if (!e.slot) {
            std::snprintf(e.folder, sizeof e.folder, "%.12s", folder);
            e.slot = slot;
            return slot;
        }
    // With the table full, the result is still usable but not remembered, so the next search of
    // this folder opens it again.
    return slot;
}

// Reads process `name` into o: from the archive of the first folder of the
// search list that holds it, else from its compiled file TRT/NAME.kvl.
// Under KVLNOAR, as for the engine, only the single files are read.
int readprc(const char *name, prg_obj *o)
{
    // An empty name ends the folder list.
    for (int f = 0; !std::getenv("KVLNOAR") && f < FOLD_MAX && folder_tab[f].name[0]; ++f) {
        if (folder_tab[f].host[0])
            continue; // another host's folder: its own server answers
        int slot = archslot(folder_tab[f].name);
        // A folder without an archive (-1) gives 0, the same as a name not found, and the search
        // goes on. A negative find is an error and ends the search instead of falling back to a
        // later folder or the single file.
        int64_t at = slot > 0 ? qtx_find(slot, name) : 0;
        if (at < 0)
            return static_cast<int>(at);
        if (at > 0)
            return qtx_load(slot, name, o);
    }
    path_desc pd{};
    int r = path_make(&pd, "TRT", name, "kvl", nullptr, nullptr, nullptr);
    return r < 0 ? r : obj_load(o, &pd, 8, 't');
}

void argsfree(prg_obj *p, arg_ent *args, int n)
{
    if (!args)
        return;
    // Also runs after argsfill stopped halfway: fsrprc zeroes the block first, so entries not
    // reached hold empty values.
    for (int i = 0; i < n; ++i)
        cst_freetmp(&args[i].value);
    kvg_memfree(p->pool, args);
}

int argsfill(prg_obj *p, arg_ent *args, int n, int first)
{
    int k = first;
    for (int i = 0; i < n; ++i, k = prg_exp(p, k)->w[5]) {
        // A chain shorter than the declared count ends in node 0, which fails this check, so a
        // missing argument is an error.
        if (!fsrnodeok(p, k))
            return seterr(E_BADARG, "fsrprc");
        // A copy, so the words stay valid whatever the evaluation below does to the node table.
        prg_node a = *prg_exp(p, k);
        arg_ent &e = args[i];
        e.kind = static_cast<int16_t>(a.w[0]);
        if (a.w[0] == ARG_VAL) {
            int r = evafsr(&e.value, p, a.w[2]);
            if (r < 0)
                return r;
        } else if (a.w[0] == ARG_REF) {
            // Bounds ndim, and with it the writes into start[] below.
            if (a.w[3] > VAR_MAXDIM)
                return seterr(E_BADARG, "fsrprc");
            e.ndim = a.w[3];
            // Index values: the nodes of the word 2 chain, by dimension in word 1.
            int guard = 0;
            for (int x = a.w[2]; x != 0; x = prg_exp(p, x)->w[5]) {
                // A chain with more links than the object has nodes must be a loop.
                if (!fsrnodeok(p, x) || ++guard > p->t_exp.count)
                    return seterr(E_BADARG, "fsrprc");
                const prg_node *ix = prg_exp(p, x);
                // Dimensions count from 0. With ndim 2, index nodes for dimensions 0 and 1 are
                // stored and one for 2 is ignored; a dimension with no node keeps start 0.
                if (ix->w[1] < e.ndim)
                    e.start[ix->w[1]] = static_cast<int16_t>(ix->w[4]);
            }
        }
    }
    // The terminator takes one entry beyond the n arguments, so the caller must allocate n + 1.
    args[n].kind = ARG_END;
    return 0;
}

} // namespace

fsrprc_cache &fsrprc_state() { return st; }

// Returns the previous runner, so a caller can put it back.
fsr_runfn fsr_setrun(fsr_runfn fn) { return std::exchange(runfn, fn); }

int fsrsetup()
{
    fsr_setfield(fsrfld);
    fsr_setkeytest(fsrkcmp);
    fsr_setcall(fsrprc);
    evalini_proc();
    pexpinit();
    return fsrini();
}

// The server adds its object check and node links to the common setup; the result is that of
// fsrini.
int fsr_srvsetup()
{
    rq_setobjchk(lang_objchk);
    rq_setlinks(lang_nodelinks);
    return fsrsetup();
}

int fsrinprc() { return st.incall; }

// Compares a wanted value with the result of a process call and sets res to 1 or 0. Word 1 of the
// node is the comparison code, word 2 goes to the runner, word 3 is the call descriptor and word 4
// the wanted value. In the descriptor, word 1 is the argument count, word 2 the label, word 3 the
// first argument and word 4 the process. Each step runs only while r is not negative, so failures
// all reach the one cleanup at the end.
int fsrprc(val_rec *res, prg_obj *p, prg_node *n)
{
    prg_node node = *n;
    char label[256], prc[256];
    val_rec want{}, got{};
    arg_ent *args = nullptr;
    int nargs = 0;
    int r = evafsr(&want, p, node.w[4]);
    if (r >= 0 && !fsrnodeok(p, node.w[3]))
        r = seterr(E_BADARG, "fsrprc");
    prg_node desc{};
    if (r >= 0) {
        desc = *prg_exp(p, node.w[3]);
        r = nodetext(p, desc.w[2], label, sizeof label, "fsrprc");
    }
    if (r >= 0)
        r = nodetext(p, desc.w[4], prc, sizeof prc, "fsrprc");
    if (r >= 0 && desc.w[1] > 0) {
        nargs = desc.w[1];
        // Each argument is a node of p, so a larger count cannot be real; the check also limits
        // the allocation.
        if (nargs > p->t_exp.count)
            r = seterr(E_BADARG, "fsrprc");
        size_t sz = (static_cast<size_t>(nargs) + 1) * sizeof(arg_ent);
        if (r >= 0)
            args = static_cast<arg_ent *>(kvg_malloc(p->pool, sz));
        if (r >= 0 && !args)
            r = -errlast();
        if (args)
            std::memset(static_cast<void *>(args), 0, sz);
        if (r >= 0)
            r = argsfill(p, args, nargs, desc.w[3]);
    }
    if (r >= 0)
        r = fsrxprc(node.w[2], label, prc, args, &got);
    int c = 0;
    if (r >= 0)
        r = valcmp(&want, &got, &c);
    if (r >= 0) {
        int f = fsrmodeflags(node.w[1]);
        // c is the order of the wanted value against the returned one, not the reverse. Codes 10
        // to 15 carry no flags and so give 0 for any order.
        bool ok = (c < 0 && (f & FSR_LESS)) || (c > 0 && (f & FSR_GREATER)) || (c == 0 && (f & FSR_EQUAL));
        cst_setint(res, ok ? 1 : 0);
    }
    argsfree(p, args, nargs);
    cst_freetmp(&want);
    cst_freetmp(&got);
    return r < 0 ? r : K_INT;
}

int fsrxprc(int w2, const char *label, const char *prc, arg_ent *args, val_rec *out)
{
    eval_tab *saved = evalset(&eval_process);
    int savedflag = st.incall;
    st.incall = 1;
    st.result.kind = K_NONE;
    int i = 1;
    // The name is compared only for a slot with a target and a live pool. With no match, i ends at
    // PRC_SLOTS + 1.
    while (i <= PRC_SLOTS &&
           !(st.slot[i].target && alive(st.slot[i].pool) && std::strcmp(st.slot[i].name, prc) == 0))
        ++i;
    int r;
    if (i > PRC_SLOTS) {
        r = seterr(E_BADARG, "fsrxprc");
    } else {
        prc_slot &s = st.slot[i];
        pool_hdl pool = s.pool;
        prg_obj *target = s.target;
        // The pool must stay kept while its code runs, or chooseslot or fsrclp could free it.
        if (!kvg_iskept(pool)) {
            kvg_keep(pool);
            ++st.kept;
        }
        ++target->use;
        r = runfn ? runfn(target, label, args, w2) : seterr(E_NOTSUP, label);
        --target->use;
        // Use counts nested calls of the same process: an inner call takes it from 1 to 2 and
        // back, and only the outermost brings it to 0 and lets the pool go. The process then stays
        // cached but may be evicted.
        if (target->use == 0 && alive(pool)) {
            kvg_unkeep(pool);
            if (st.kept > 0)
                --st.kept;
        }
    }
    // Every path gives the server its table, flag and result back: a call
    // left half-done would make every later evaluation fail.
    evalset(saved);
    st.incall = savedflag;
    // Copied out before the shared result is marked empty. An error of the run takes precedence
    // over one of this copy.
    int rc = out ? valcpy(out, &st.result) : 0;
    st.result.kind = K_NONE;
    return r < 0 ? r : rc;
}

int fsrprcret(prg_obj *p, int ins)
{
    if (!p || ins < 1 || ins > p->t_ins.count)
        return seterr(E_BADARG, "fsrprcret");
    // The value lands in the shared result, where fsrxprc picks it up once the runner returns.
    int r = calcchk(&st.result, p, prg_ins(p, ins)->w[3]);
    return r < 0 ? r : 0;
}

int fsrprcload(const char *name, int *loaded)
{
    int r = checkname(name);
    if (r < 0)
        return r;
    *loaded = 0;
    for (int i = 1; i <= PRC_SLOTS; ++i) {
        prc_slot &s = st.slot[i];
        if (!s.loaded || !alive(s.pool) || std::strcmp(s.name, name) != 0)
            continue;
        if (kvg_iskept(s.pool))
            return i;
        // A cached but unkept process is kept again so that it survives until its call. Hits leave
        // *loaded at 0.
        if (st.kept < PRC_KEEP && i <= PRC_KEEP) {
            kvg_keep(s.pool);
            ++st.kept;
            return i;
        }
    }
    int i = chooseslot(name);
    if (i < 0)
        return i;
    pool_hdl pool = kvg_newpool(onfree, nullptr);
    if (!pool)
        return -errlast();
    auto *lo = static_cast<prg_obj *>(kvg_malloc(pool, sizeof(prg_obj)));
    auto *tg = lo ? static_cast<prg_obj *>(kvg_malloc(pool, sizeof(prg_obj))) : nullptr;
    if (!tg)
        return -errlast(); // the failed allocation freed the pool
    // The reader works on an object outside the pool: a failed open frees
    // the pool, and with it anything allocated there.
    prg_obj rd{};
    rd.pool = pool;
    if ((r = prg_init(&rd)) < 0 || (r = readprc(name, &rd)) < 0 || (r = cobjinit(tg, pool)) < 0) {
        // A failed step may already have freed the pool, so it is freed here only if still alive.
        if (alive(pool))
            kvg_free(pool);
        return r;
    }
    // A bitwise handover: lo now holds the tables that rd refers to, so rd must not be cleared.
    // The slot is filled only after this point, so a failed load leaves no half-filled slot.
    std::memcpy(static_cast<void *>(lo), &rd, sizeof rd);
    prc_slot &s = st.slot[i];
    s.pool = pool;
    s.loaded = lo;
    s.target = tg;
    std::strncpy(s.name, name, sizeof s.name - 1);
    ++st.kept;
    *loaded = 1;
    return i;
}

int fsrclp()
{
    int count = 0;
    for (int i = 1; i <= PRC_SLOTS; ++i) {
        prc_slot &s = st.slot[i];
        if (!s.loaded)
            continue;
        if (kvg_iskept(s.pool))
            ++count;
        else
            kvg_free(s.pool);
        if (!alive(s.pool))
            s = prc_slot{};
    }
    // Counting the kept pools afresh checks the running count, which loading, calling and freeing
    // each adjust.
    return count != st.kept ? seterr(E_BADARG, "fsrclp") : 0;
}

int fsrbndfind(int handle, int *index, char *alias)
{
    *index = -1;
    alias[0] = 0;
    for (int i = 0; i < PRC_ALIASES && st.alias[i].pool; ++i)
        if (st.alias[i].handle == handle) {
            *index = i;
            std::strcpy(alias, st.alias[i].alias);
        }
    // Finding nothing is not an error: callers must test *index for -1.
    return 0;
}

int fsrprcbind(fsr_area *a, int slot)
{
    if (slot < 1 || slot > PRC_SLOTS)
        return seterr(E_BADARG, "fsrprcbind");
    for (prc_alias &al : st.alias) {
        if (!al.pool || al.pool != st.slot[slot].pool)
            continue;
        // Starts as unbound, so a handle from an earlier request cannot linger. With joins 3 and
        // 7, an alias whose table name is that of table 7 gets handle 7; the first match wins and
        // a 0 ends the join list.
        al.handle = -1;
        for (int j = 0; j < FSR_NJOIN && a->join[j] != 0; ++j) {
            fsr_area *t = fsrtab(a->join[j]);
            if (t && std::strcmp(t->name, al.table) == 0) {
                al.handle = a->join[j];
                break;
            }
        }
    }
    return 0;
}

int fsrprclab(fsr_area *a, const char *label, int slot)
{
    if (slot < 1 || slot > PRC_SLOTS || !st.slot[slot].loaded)
        return seterr(E_BADARG, "fsrprclab");
    prc_slot &s = st.slot[slot];
    int have = findide(s.target, label);
    // The label must be both known and defined in the target; then an earlier request has already
    // expanded it and nothing is done.
    if (have > 0 && findlab(s.target, have) > 0)
        return 0;
    if (findide(s.loaded, label) <= 0)
        return seterr(E_NOLABEL, label);
    int r = nodlstini(s.pool);
    if (r >= 0)
        r = pexplabel(a, s.loaded, s.target, label);
    if (r < 0) {
        // Partial output never survives: the whole slot goes.
        kvg_free(s.pool);
        s = prc_slot{};
        return r;
    }
    return 0;
}

int fsrprcrun(fsr_area *a, int owner)
{
    st.curtable = a->handle;
    for (int k = 0; k < FSR_NFLT; ++k) {
        fsr_flt &f = a->flt[k];
        if (!f.prog || !f.rest || a->fltown[k] != owner)
            continue;
        prg_obj *p = f.prog;
        // Scans the node table in order instead of following the expression, so calls are found
        // however deeply they are nested.
        for (int n = 1; n <= p->t_exp.count; ++n) {
            if (prg_exp(p, n)->w[0] != N_CALL)
                continue;
            int d = prg_exp(p, n)->w[3];
            char label[256], prc[256];
            int r = fsrnodeok(p, d) ? 0 : seterr(E_BADARG, "fsrprcrun");
            if (r >= 0)
                r = nodetext(p, prg_exp(p, d)->w[2], label, sizeof label, "fsrprcrun");
            if (r >= 0)
                r = nodetext(p, prg_exp(p, d)->w[4], prc, sizeof prc, "fsrprcrun");
            int loaded = 0, slot = r < 0 ? r : fsrprcload(prc, &loaded);
            // Returning here is fine for the evaluation table, which is switched only further
            // down.
            if (slot < 0)
                return slot;
            st.curslot = slot;
            st.curpool = st.slot[slot].pool;
            eval_tab *saved = evalset(&eval_process);
            r = fsrprcbind(a, slot);
            if (r >= 0)
                r = fsrprclab(a, label, slot);
            // Restored before r is tested, so an error return also leaves the server with its own
            // table.
            evalset(saved);
            if (r < 0)
                return r;
        }
    }
    return 0;
}
