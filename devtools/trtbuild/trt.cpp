// The process compiler's run: archive and index, single files, the
// replacement of a stored object under the locks, compile-all runs and
// their log.
//
// How the compiler's pieces call each other, for one source:
//   trt_main (tool start-up, devtools/common: options, folder, usage;
//             plugs trt_grammar as the tools' grammar)
//   -> run -> trtbuild2 for one name, compile_all for a pattern
//      -> compile_source
//         -> tool_compile (devtools/common): a fresh program object, its
//            node lists, then the grammar hook
//            -> trt_grammar (gram.cpp) -> pars_run (engine/core/pars.h,
//               the shared scanner parslex.l and its error trap)
//               -> trt_parse (trtgram.y): the rules' actions build the
//                  instruction and expression nodes (engine/core/insbld.h)
//         -> ins_finish (finish.cpp): the finishing pass resolves labels
//            and partners (For/Next, While/Wend, If/Else...), drops empty
//            instructions and renumbers every jump word
//      -> source_header: the object's header from the source
//      -> add_new or replace: the object stored in the archive and its
//         index under the archive lock and the record lock
#include "devtools/trtbuild/trt.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include "devtools/common/kvltool.h"
#include "devtools/trtbuild/finish.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mes.h"
#include "runtime/objfile.h"
#include "runtime/qtx.h"
#include "runtime/qtxind.h"
#include "runtime/str.h"

namespace {

trt_run run_st{};

constexpr int TRT_SLOT = 1; // the archive slot of the run
constexpr int NAME_ENTRY = QTX_NAMELEN + 1;

int pid() { return static_cast<int>(getpid()); }

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *fmt, ...)
{
    if (!run_st.trace)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(run_st.trace, fmt, ap);
    va_end(ap);
    std::fflush(run_st.trace);
}

// Opens a file of the folder (dir/file.ext) with stdio; null when it cannot.
FILE *open_folder_file(const char *dir, const char *file, const char *ext, const char *mode)
{
    path_desc pd;
    char phys[256];
    if (path_make(&pd, dir, file, ext, folder_tab[0].name, nullptr, nullptr) < 0 ||
        path_resolve(pd.text, phys) < 0) {
        clrerr();
        return nullptr;
    }
    return std::fopen(phys, mode);
}

void close_trace()
{
    if (run_st.trace) {
        std::fclose(run_st.trace);
        run_st.trace = nullptr;
    }
    qtx_settrace(nullptr);
}

// ctime text: "Thu Dec 17 23:33:33 2026\n"; the first 19 characters and the
// year part (from the 21st character, newline included).
struct when {
    char text[32];
    int ms;
};
when now()
{
    when w{};
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    char *c = ctime(&t);
    std::snprintf(w.text, sizeof w.text, "%s", c ? c : "                        \n");
    w.ms = static_cast<int>(tv.tv_usec / 1000);
    return w;
}
const char *year_part(const when &w) { return std::strlen(w.text) > 20 ? w.text + 20 : "\n"; }

// ---------------------------------------------------------------- waits

void progress(const char *what, const char *name, int waited)
{
    std::printf("Attente (%s) : %s, %d s\n", what, name, waited);
    std::fflush(stdout);
}

// Tries a lock once a second up to the run's bound, with a progress line
// every five seconds.  Returns 1 once taken, an error of the try, or error
// 43 naming the object when the bound passes.
template <class Try> int lock_bounded(const char *what, const char *name, Try try_once)
{
    for (int waited = 0;; waited++) {
        int r = try_once();
        if (r != 0)
            return r;
        if (waited >= run_st.waitmax)
            return seterr(E_LOCK, name);
        if (waited > 0 && waited % 5 == 0)
            progress(what, name, waited);
        sleep(1);
    }
}

int lock_archive(const char *name)
{
    return lock_bounded("archive", name, [] {
        int r = qtx_lckhdr(qtx_tab[run_st.slot].data, 2);
        trace("%d | Lock de l'archive : %d\n", pid(), r);
        return r;
    });
}

int unlock_archive()
{
    int r = qtx_lckhdr(qtx_tab[run_st.slot].data, 0);
    if (r < 0) {
        trace("\tUNLOCK archive KO\n");
        return seterr(102, "trtbuild2");
    }
    return 0;
}

int lock_record(int64_t off, const char *name)
{
    return lock_bounded("index", name, [off] { return ind_lock(qtx_tab[run_st.slot].ind, off, 2); });
}

// ---------------------------------------------------------------- one source

// Compiles TRT/<name>.src into the tool's program and finishes it.
int compile_source(const char *name)
{
    int r = path_make(&run_st.src, "TRT", name, "src", folder_tab[0].name, nullptr, nullptr);
    if (r < 0)
        return r;
    if ((r = tool_compile(&run_st.src, 'T')) < 0)
        return r;
    prg_obj *p = &tool_st().prg;
    if ((r = ins_finish(p, 1)) < 0) {
        prg_free(p);
        return r;
    }
    return 0;
}

// Reads the header of the source (opened again) into hdr and completes it;
// the source stays open in the run state when keep is set.
int source_header(obj_hdr *hdr, bool keep)
{
    prg_obj *p = &tool_st().prg;
    int h = kvf_open(run_st.pool, &run_st.src, "r");
    if (h < 0)
        return h;
    int lines = rd_fheader(h, hdr);
    if (keep)
        run_st.srch = h;
    else
        kvf_close(h);
    if (lines < 0)
        return lines;
    hdr->version[0] = -1;
    hdr->version[1] = hdr->version[2] = hdr->version[3] = 0;
    hdr->format = OBJ_FORMAT;
    hdr->entry = static_cast<int16_t>(p->entry);
    hdr->kind = 't';
    hdr->subkind = 'L';
    // The engine reports a line as the position minus ist[0], the compiled
    // object's header line that the positions count (TOOL_LINEBASE).
    if (p->t_ist.data)
        prg_ist(p, 0)->line = TOOL_LINEBASE;
    return 0;
}

void close_source()
{
    if (run_st.srch) {
        kvf_close(run_st.srch);
        run_st.srch = 0;
    }
}

void free_program()
{
    prg_obj *p = &tool_st().prg;
    if (p->pool)
        prg_free(p);
    std::memset(static_cast<void *>(p), 0, sizeof *p);
}

// Writes the object under the archive lock.  A new name gets its index
// record; in replace mode the new header address is left in the slot.
int write_locked(const obj_hdr *hdr, const char *name)
{
    qtx_slot &s = qtx_tab[run_st.slot];
    int r = lock_archive(name);
    if (r < 0)
        return r;
    // The allocator is read under the lock: two compilers never take the
    // same blocks.
    r = qtx_inimem(s.data, 0);
    int64_t f = r < 0 ? r : ind_free(s.ind);
    if (f < 0)
        r = static_cast<int>(f);
    else
        s.freerec = static_cast<int32_t>(f);
    if (r >= 0)
        r = arch_gct(run_st.slot, &tool_st().prg, hdr);
    int u = unlock_archive();
    return r < 0 ? r : u;
}

// Removes the object whose header is at addr, under the archive lock,
// only while that header still stands there.
int remove_locked(uint32_t addr, const char *name, bool traced)
{
    qtx_slot &s = qtx_tab[run_st.slot];
    int r = lock_archive(name);
    if (r < 0)
        return r;
    qtx_hdr hd;
    bool clean = errfirst() == 0;
    int g = get_hda(s.data, &hd, addr);
    if (g < 0 || hd.a[0] != addr || hd.a[1] == 0) {
        if (clean)
            clrerr();
        trace("%d | FICHIER RECOMPILE PENDANT L ATTENTE\n", pid());
        return unlock_archive();
    }
    s.hda = addr;
    r = efface(run_st.slot);
    int u = unlock_archive();
    if (traced)
        trace("%d | trtbuild2(): resultat de la fonction efface %s : st = %d\n", pid(), name, r);
    return r < 0 ? r : u;
}

// Waits (bounded) until no engine holds the record, then points it at the
// new header under the record's lock.  *old gets the address the record
// held at that moment: the only object this compiler may remove.  A reader
// holds the count only while it loads, so a count still raised when the
// wait ends (at the latest after the index's own limit) is one left by a
// process that died loading: it is cleared and the record switched.
int switch_record(int64_t off, uint32_t addr, const char *name, uint32_t *old)
{
    int h = qtx_tab[run_st.slot].ind;
    int stale = std::max(1, std::min(run_st.waitmax, IND_HOLDMAX_S));
    for (int waited = 0;; waited++) {
        int r = lock_record(off, name);
        if (r < 0)
            return r;
        r = ind_tryswitch(h, off, addr, old, waited >= stale);
        if (r > 0)
            return ind_lock(h, off, 0) < 0 ? seterr(104, "trtbuild2") : 0;
        ind_lock(h, off, 0);
        if (r < 0)
            return r;
        if (waited >= std::max(run_st.waitmax, stale))
            return seterr(E_INUSE, name);
        if (waited % 5 == 0)
            progress("utilisation", name, waited);
        sleep(1);
    }
}

int replace(const obj_hdr *hdr, const char *name, int64_t off)
{
    qtx_slot &s = qtx_tab[run_st.slot];
    s.mode = 2;
    qtx_hdr oldh;
    uint32_t before = s.hda;
    int r = get_hda(s.data, &oldh, before);
    if (r < 0) {
        trace("%d | erreur dans get_hda\n", pid());
        return r;
    }
    trace("%d | position init de %s dans archive : $%X dans index : $%X\n", pid(), name, before,
          static_cast<unsigned>(off));
    if ((r = write_locked(hdr, name)) < 0)
        return r;
    uint32_t fresh = s.hda;
    free_program();
    uint32_t old = 0;
    if ((r = switch_record(off, fresh, name, &old)) < 0) {
        // Never published: its space goes back to the archive.
        int e = errlast();
        remove_locked(fresh, name, false);
        return seterr(e, nullptr);
    }
    if (old != before)
        trace("%d | Avant Entete $%X, maintenant entete $%X\n", pid(), before, old);
    if (old == 0 || old == 1 || old == fresh)
        return 0;
    return remove_locked(old, name, true);
}

// Stores a name the index does not hold yet; called under the archive lock,
// which it releases.
int add_new(const obj_hdr *hdr)
{
    qtx_slot &s = qtx_tab[run_st.slot];
    int r;
    int64_t f = ind_free(s.ind);
    if (f < 0) {
        r = static_cast<int>(f);
    } else {
        s.freerec = static_cast<int32_t>(f);
        if ((r = qtx_inimem(s.data, 0)) >= 0)
            r = arch_gct(run_st.slot, &tool_st().prg, hdr);
    }
    free_program();
    int u = unlock_archive();
    if (r >= 0)
        r = u;
    if (r >= 0)
        trace("Pas de chainage de blancs le fichier est nouveau dans l archive\n");
    return r;
}

} // namespace

trt_run &trt_state() { return run_st; }

int trtbuild2(const char *folder, const char *name, trt_run *run)
{
    qtx_slot &s = qtx_tab[run->slot];
    std::snprintf(s.name, sizeof s.name, "%.12s", name);
    s.mode = 0;
    close_trace();
    run->trace = open_folder_file("MCHTRA", "qtx", "tra", "a+");
    if (run->trace) {
        qtx_settrace(run->trace);
        when w = now();
        int64_t size = 0;
        if (qtx_fseek(s.data, 0, SEEK_END) >= 0)
            size = qtx_ftell(s.data);
        trace("%d | trtbuild %s %s\tarchive.qtx:%d octets\t%.19s.%hu %s", pid(), folder, name,
              static_cast<int>(size), w.text, static_cast<unsigned short>(w.ms), year_part(w));
    }
    int r = compile_source(name);
    if (r < 0)
        return r;
    obj_hdr hdr;
    if ((r = source_header(&hdr, true)) < 0) {
        free_program();
        close_source();
        return r;
    }
    // Whether the name is new is decided again under the archive lock: two
    // compilers adding the same name would otherwise both add a record.
    int64_t off = ind_pos(s.ind, name, run->slot);
    if (off == -E_NOINDEX) {
        clrerr();
        if ((r = lock_archive(name)) >= 0) {
            off = ind_pos(s.ind, name, run->slot);
            if (off == -E_NOINDEX) {
                clrerr();
                r = add_new(&hdr);
                off = -1;
            } else {
                unlock_archive();
            }
        }
    }
    if (r >= 0 && off >= 0)
        r = replace(&hdr, name, off);
    else if (r >= 0 && off < -1)
        r = static_cast<int>(off);
    free_program();
    close_source();
    return r < 0 ? r : 0;
}

int trt_wrkvl(const char *name)
{
    path_desc kvl;
    int r = path_make(&kvl, "TRT", name, "kvl", folder_tab[0].name, nullptr, nullptr);
    if (r < 0)
        return r;
    char phys[256];
    if (kvf_resolve(&kvl, phys) > 0 && kvf_unlink(&kvl) < 0)
        return -errlast();
    clrerr();
    if ((r = compile_source(name)) < 0)
        return r;
    obj_hdr hdr;
    if ((r = source_header(&hdr, false)) >= 0)
        r = prg_wrtrt(name, hdr.text, &tool_st().prg);
    free_program();
    // A file cut by a failed write is not left for an engine to load.
    if (r < 0 && kvf_resolve(&kvl, phys) > 0) {
        int e = errlast();
        kvf_unlink(&kvl);
        clrerr();
        seterr(e, name);
    }
    return r;
}

// ---------------------------------------------------------------- compile-all

int trt_lstfilt(dir_req *req, const char *name, int isdir, int64_t mtime)
{
    const char *dot = std::strchr(name, '.');
    size_t stem = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
    if (stem == 0 || stem > QTX_NAMELEN)
        return 0;
    return dir_namefilt(req, name, isdir, mtime);
}

int trt_lststore(void *entry, const char *, const char *name, int, int64_t, int)
{
    const char *dot = std::strchr(name, '.');
    size_t stem = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
    if (stem >= NAME_ENTRY)
        return 0;
    char *e = static_cast<char *>(entry);
    std::memcpy(e, name, stem);
    e[stem] = 0;
    return 1;
}

void trt_logerr(const char *detail, pool_hdl)
{
    if (!run_st.log)
        return;
    char buf[2048];
    tool_reporttext(buf, sizeof buf, detail);
    std::fputs(buf, run_st.log);
    std::fflush(run_st.log);
}

namespace {

const char *const BANNER_RULE = "-----------------------------------------------------------\n";

void banner(const char *middle) { std::fprintf(run_st.log, "\n%s%s%s\n", BANNER_RULE, middle, BANNER_RULE); }

int compile_all(const char *folder, const char *pattern)
{
    std::printf("Version FULL *.src\n");
    if (run_st.log)
        std::fclose(run_st.log);
    run_st.log = open_folder_file("MCHTRA", "trtbuild_err", "log", "w+");
    when start = now();
    if (run_st.log) {
        banner("-                      LANCEMENT                          -\n");
        std::fprintf(run_st.log, "Lancement de la commande trtbuild %s %s \t : %.19s %s", folder, pattern,
                     start.text, year_part(start));
    }
    char pat[300];
    std::snprintf(pat, sizeof pat, "%s.src", pattern);
    const char *pats[2] = {pat, nullptr};
    dir_req req{};
    req.pool = run_st.pool;
    req.patterns = pats;
    req.esize = NAME_ENTRY;
    req.filter = trt_lstfilt;
    path_desc dir;
    char phys[256];
    int r = path_make(&dir, "TRT", "", "", folder_tab[0].name, nullptr, nullptr);
    if (r >= 0)
        r = path_resolve(dir.text, phys);
    if (r >= 0)
        r = dir_walk(phys, &req);
    if (r >= 0) {
        int counted = req.count;
        req.count = 0;
        req.capacity = 0;
        req.store = trt_lststore;
        req.flags = DIR_STORE;
        r = counted > 0 ? dir_walk(phys, &req) : 0;
    }
    if (r < 0)
        return r;
    std::printf("Il y a %d fichiers a parcourir\n", req.count);
    for (int i = 0; i < req.count; i++) {
        const char *entry = static_cast<const char *>(req.entries) + static_cast<size_t>(i) * NAME_ENTRY;
        std::printf("Le fichier n°%d %s\n", i, entry);
        std::fflush(stdout);
        if (!entry[0])
            continue;
        clrerr();
        tool_setpos(0, 0);
        if ((r = trtbuild2(folder, entry, &run_st)) < 0) {
            run_st.errors++;
            run_st.lasterr = -r;
            if (run_st.log)
                std::fprintf(run_st.log, "- - - - - - - - - - - - - - - - - - -\nTraitement %s\n", entry);
            tool_report(nullptr, 0);
            trt_logerr(nullptr, run_st.pool);
            close_source();
        } else if (run_st.kvlgen || !run_st.archive) {
            if ((r = trt_wrkvl(entry)) < 0)
                return r;
        }
        // The data file is no longer new; every later source still reuses
        // freed space and is linked into the header chain like any other.
        std::memset(&run_st.src, 0, sizeof run_st.src);
        qtx_tab[run_st.slot].dnew = 2;
    }
    if (run_st.log) {
        when end = now();
        banner("-                      RECAPITULATIF                      -\n");
        std::fprintf(run_st.log, "Debut\t%.19s %s", start.text, year_part(start));
        std::fprintf(run_st.log, "Fin\t%.19s %s", end.text, year_part(end));
        std::fprintf(run_st.log, "Parcours de %d fichiers au total\n", req.count);
    }
    return 0;
}

// KVLNOAR: makes sure the name has an index record (address 1).
int ensure_index(const char *name)
{
    qtx_slot &s = qtx_tab[run_st.slot];
    int64_t off = ind_pos(s.ind, name, run_st.slot);
    if (off >= 0)
        return 0;
    if (off != -E_NOINDEX)
        return static_cast<int>(off);
    clrerr();
    int r = lock_record(0, name);
    if (r < 0)
        return r;
    // Looked up again under the lock: another run may have added it.
    off = ind_pos(s.ind, name, run_st.slot);
    if (off == -E_NOINDEX) {
        clrerr();
        int64_t f = ind_free(s.ind);
        if (f < 0) {
            r = static_cast<int>(f);
        } else {
            s.freerec = static_cast<int32_t>(f);
            std::snprintf(s.name, sizeof s.name, "%.12s", name);
            r = ind_put(run_st.slot, 1);
        }
    } else if (off < 0) {
        r = static_cast<int>(off);
    }
    int u = ind_lock(s.ind, 0, 0);
    return r < 0 ? r : (u < 0 ? u : 0);
}

int end_of_run(bool all)
{
    int r = 0;
    FILE *ts = open_folder_file("", "timestamp", "", "w");
    if (!ts)
        r = seterr_errno("timestamp");
    else
        std::fclose(ts);
    if (r >= 0 && all && run_st.log) {
        if (run_st.errors == 0)
            std::fprintf(run_st.log, "Il n'y a eu aucune erreur\n");
        else if (run_st.errors == 1)
            std::fprintf(run_st.log, "Il y a eu une erreur\n");
        else
            std::fprintf(run_st.log, "Il y a eu %d erreurs\n", run_st.errors);
    }
    close_source();
    int c = qtx_close(run_st.slot);
    if (r >= 0 && c < 0)
        r = c;
    close_trace();
    if (run_st.log) {
        std::fclose(run_st.log);
        run_st.log = nullptr;
    }
    kvg_free(run_st.pool);
    return r;
}

int run(const char *folder_arg, const char *name_arg)
{
    int r = qtx_chknam(name_arg);
    if (r < 0)
        return r;
    run_st.pool = kvg_newpool(nullptr, nullptr);
    if (run_st.pool == 0)
        return -errlast();
    run_st.folder = static_cast<char *>(kvg_malloc(run_st.pool, 256));
    run_st.name = static_cast<char *>(kvg_malloc(run_st.pool, 256));
    run_st.work = static_cast<char *>(kvg_malloc(run_st.pool, 256));
    if (!run_st.folder || !run_st.name || !run_st.work)
        return -errlast();
    std::snprintf(run_st.folder, 256, "%.255s", folder_arg);
    std::snprintf(run_st.name, 256, "%.255s", name_arg);

    const char *gen = std::getenv("KVLGEN");
    run_st.kvlgen = gen && std::memcmp(gen, "TRUE", 5) == 0;
    run_st.archive = std::getenv("KVLNOAR") == nullptr;
    run_st.waitmax = TRT_WAITMAX;
    if (const char *w = std::getenv("KVLTRTWAIT")) {
        char *end = nullptr;
        long v = std::strtol(w, &end, 10);
        if (end != w && *end == 0 && v >= 0 && v <= 86400)
            run_st.waitmax = static_cast<int>(v);
    }

    bool all = std::strchr(run_st.name, '*') != nullptr;
    if (all && !run_st.archive)
        return seterr(66, "*");
    run_st.slot = TRT_SLOT;
    qtx_slot &s = qtx_tab[run_st.slot];
    std::memset(static_cast<void *>(&s), 0, sizeof s);
    if (run_st.archive && (r = qtx_opdata("archive", folder_tab[0].name, run_st.slot)) < 0)
        return r;
    if ((r = qtx_opind("qtx", folder_tab[0].name, run_st.slot)) < 0)
        return r;

    if (all) {
        if ((r = compile_all(run_st.folder, run_st.name)) < 0)
            return r;
    } else {
        if (run_st.archive && (r = trtbuild2(run_st.folder, run_st.name, &run_st)) < 0) {
            trace("%d | Resultat du trtbuild %d \n", pid(), r);
            return r;
        }
        if ((run_st.kvlgen || !run_st.archive) && (r = trt_wrkvl(run_st.name)) < 0)
            return r;
        if (!run_st.archive && (r = ensure_index(run_st.name)) < 0)
            return r;
    }
    if ((r = end_of_run(all)) < 0)
        return r;
    // A compile-all run with failed sources is a failed run.
    return run_st.errors ? run_st.lasterr : 0;
}

} // namespace

int trt_main(int argc, char **argv)
{
    tool_setusage(TRT_USAGE);
    tool_setgrammar(trt_grammar);
    if (tool_init(argc, argv, 3) < 0)
        tool_fatal(nullptr);
    int r = run(argv[1], argv[2]);
    if (r < 0)
        tool_fatal(nullptr);
    return r;
}
