// The application file lister.
//
//   lskvl [-a applications] [-n count] [-t] [-r] directory [extension|pattern]...
//
// The directory is named in each folder as the engine names it (path_make,
// then the folder's volume), read with the runtime's directory walk, and
// the entries of all folders are sorted together.
#include "tools/lskvl/lskvl.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/dir.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/path.h"
#include "runtime/str.h"

namespace {

// One listed entry (LSKVL_ENTRY bytes):
//   offset  size  meaning
//   0       60    the name, at most 59 characters, zero-ended
//   60      4     modification time, seconds (with -t)
struct entry {
    char name[LSKVL_NAME + 1];
    uint32_t mtime;
};
static_assert(sizeof(entry) == LSKVL_ENTRY);

[[noreturn]] void usage()
{
    std::printf("    Usage: lskvl -a 'applications...' \t-n nombre maximum de fichiers affiches\t-t (tri dans "
                "l'ordre des dates)\t-r (tri inverse)\trepertoire [extensions|pattern]...\n");
    std::fflush(stdout);
    std::exit(1);
}

[[noreturn]] void fail(int r)
{
    int n = r < 0 ? -r : r;
    std::fprintf(stderr, "lskvl: %s : Erreur No %d\n", err_get().name, n);
    std::exit(n ? n : 1);
}

// A name the system lists (dir_namefilt without patterns) that matches any
// of the filters (all names without filters).
int any_filter(dir_req *req, const char *name, int isdir, int64_t mtime)
{
    dir_req bare = *req;
    bare.patterns = nullptr;
    if (!dir_namefilt(&bare, name, isdir, mtime))
        return 0;
    if (!req->patterns || !req->patterns[0])
        return 1;
    for (const char *const *p = req->patterns; *p; p++)
        if (strmatch(name, *p))
            return 1;
    return 0;
}

int store(void *slot, const char *, const char *name, int, int64_t mtime, int)
{
    entry *e = static_cast<entry *>(slot);
    std::snprintf(e->name, sizeof e->name, "%s", name);
    e->mtime = static_cast<uint32_t>(mtime);
    return 0;
}

bool by_date = false;

int compare(const void *a, const void *b)
{
    const entry *x = static_cast<const entry *>(a), *y = static_cast<const entry *>(b);
    if (by_date && x->mtime != y->mtime)
        return x->mtime < y->mtime ? -1 : 1;
    return std::strcmp(x->name, y->name); // byte order: the C locale's
}

// Walks the directory in every folder; a folder where it does not resolve
// is passed over.
int walk_all(const char *dir, char (*folders)[256], int nfold, dir_req *req)
{
    for (int i = 0; i < nfold; i++) {
        path_desc pd;
        path_make(&pd, dir, "", nullptr, folders[i], nullptr, nullptr);
        char phys[256];
        if (kvf_resolve(&pd, phys) <= 0) {
            clrerr();
            continue;
        }
        int r = dir_walk(phys, req);
        if (r < 0)
            return r;
    }
    return 0;
}

} // namespace

int lskvl_main(int argc, char **argv)
{
    // Options.
    const char *apps = nullptr;
    int max = 0;
    bool reverse = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "a:n:rt")) != -1) {
        switch (c) {
        case 'a': apps = optarg; break;
        case 'n': max = std::atoi(optarg); break;
        case 'r': reverse = true; break;
        case 't': by_date = true; break;
        default: usage();
        }
    }
    if (optind >= argc)
        usage();
    const char *dir = argv[optind++];
    // 1. Memory, a pool, the volumes.
    Ini_malloc(8192, 2);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pool == 0)
        fail(-errlast());
    vol_init(nullptr);
    // 2, 3. The folders: -a's, the first one current; else the root.
    static char folders[LSKVL_APPS][256];
    int nfold = 0;
    if (apps) {
        char list[4096];
        std::snprintf(list, sizeof list, "%s", apps);
        for (char *t = std::strtok(list, " ,"); t && nfold < LSKVL_APPS; t = std::strtok(nullptr, " ,"))
            std::snprintf(folders[nfold++], sizeof folders[0], "%s", t);
        if (nfold > 0) {
            int r = fold_set(folders[0], "");
            if (r < 0)
                fail(r);
        }
    } else {
        std::snprintf(folders[nfold++], sizeof folders[0], "!");
    }
    // 4. The filters: an extension becomes "*.ext", a pattern stays.
    static char pats[LSKVL_FILTERS][256];
    const char *patv[LSKVL_FILTERS + 1] = {};
    int npat = 0;
    bool extensions = true;
    for (; optind < argc && npat < LSKVL_FILTERS; optind++) {
        const char *f = argv[optind];
        if (std::strpbrk(f, "*?#!")) {
            std::snprintf(pats[npat], sizeof pats[0], "%s", f);
            extensions = false;
        } else {
            std::snprintf(pats[npat], sizeof pats[0], "*.%.253s", f);
        }
        patv[npat] = pats[npat];
        npat++;
    }
    extensions = extensions && npat > 0;
    dir_req req{};
    req.pool = pool;
    req.esize = LSKVL_ENTRY;
    req.patterns = patv;
    req.filter = any_filter;
    req.flags = 3 | (by_date ? DIR_MTIME : 0);
    // 5. Counting, then room for the entries.
    int r = walk_all(dir, folders, nfold, &req);
    if (r < 0 || (r = dir_grow(&req)) < 0)
        fail(r);
    // 6. Storing, then sorting.
    req.count = 0;
    req.store = store;
    if ((r = walk_all(dir, folders, nfold, &req)) < 0)
        fail(r);
    entry *all = static_cast<entry *>(req.entries);
    if (req.count > 1)
        std::qsort(all, static_cast<size_t>(req.count), sizeof(entry), compare);
    // 7. The names.
    int n = max > 0 && max < req.count ? max : req.count;
    for (int i = 0; i < n; i++) {
        const entry &e = all[reverse ? req.count - 1 - i : i];
        if (extensions)
            std::printf("%.*s\n", static_cast<int>(std::strcspn(e.name, ".")), e.name);
        else
            std::printf("%s\n", e.name);
    }
    std::fflush(stdout);
    return 0;
}
