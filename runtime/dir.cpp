// Directory listing.
#include "runtime/dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "runtime/err.h"
#include "runtime/str.h"

namespace {

// Lists a directory one entry at a time, or walks a tree and gathers the accepted entries into a
// growing array. Both routes share one reading step, which tells an entry, the end, a vanished
// entry and an overlong name apart through a separate outcome. The walk asks the filter, makes
// room, lets the store callback fill the slot, then recurses with the same request, so nested
// entries land in the same array. A handle from dir_open has to be given back with dir_close.
enum class rd { entry, end, skip, toolong };

// One entry.  rd::skip: the entry vanished between the read and the stat.
// A negative return is an error already reported.
int read_one(dir_hdl *h, char *name, int size, int *isdir, int64_t *mtime, rd *what)
{
    *what = rd::entry;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero beforehand.
    errno = 0;
    struct dirent *de = readdir(h->stream);
    if (!de) {
        *what = rd::end;
        return errno ? seterr(-syserr(errno), h->path) : 0;
    }
    size_t len = strlen(de->d_name);
    if (size < 1 || len + 1 > static_cast<size_t>(size)) {
        *what = rd::toolong;
        // name is left unwritten and the stream has already moved on, so a further read gets the
        // following entry.
        return seterr(E_NOMEM, de->d_name);
    }
    memcpy(name, de->d_name, len + 1);
    if (isdir || mtime) {
        char full[1024];
        snprintf(full, sizeof full, "%s%s", h->path, name);
        struct stat st;
        // stat follows symbolic links: a link to a directory counts as a directory, and a dangling
        // link is passed over like a removed entry.
        if (stat(full, &st) != 0) {
            if (errno == ENOENT) {
                *what = rd::skip;
                return 0;
            }
            return seterr(-syserr(errno), name);
        }
        if (isdir)
            *isdir = S_ISDIR(st.st_mode) ? 1 : 0;
        if (mtime)
            *mtime = st.st_mtime;
    }
    // The length includes the final null, so an entry gives at least 2 and cannot be mistaken for
    // the 0 of the end.
    return static_cast<int>(len) + 1;
}

} // namespace

dir_hdl *dir_open(const char *path)
{
    size_t n = strlen(path);
    bool slash = n > 0 && path[n - 1] == '/';
    // The path with its final slash may take 255 characters: 254 without a slash pass, 255 pass
    // only if the last is a slash.
    if (n + (slash ? 0 : 1) > 255) {
        seterr(-syserr(ENAMETOOLONG), path);
        return nullptr;
    }
    auto *h = static_cast<dir_hdl *>(kvg_dmalloc(sizeof(dir_hdl)));
    if (!h) {
        seterr(E_NOMEM, path);
        return nullptr;
    }
    h->stream = opendir(path);
    if (!h->stream) {
        // Freeing the handle may change errno, so it is saved first.
        int err = errno;
        kvg_dfree(h);
        seterr(-syserr(err), path);
        return nullptr;
    }
    snprintf(h->path, sizeof h->path, "%s%s", path, slash ? "" : "/");
    return h;
}

int dir_read(dir_hdl *h, char *name, int size, int *isdir, int64_t *mtime)
{
    rd what;
    int r;
    do // an entry removed meanwhile is passed over
        r = read_one(h, name, size, isdir, mtime, &what);
    while (what == rd::skip);
    if (what == rd::end && r == 0)
        return -E_SYSTEM; // the end of the directory
    return r;
}

void dir_close(dir_hdl *h)
{
    if (!h)
        return;
    if (h->stream)
        closedir(h->stream);
    kvg_dfree(h);
}

int dir_grow(dir_req *req)
{
    if (req->count < req->capacity)
        return 0;
    // Growth is at least 64 entries: 0 becomes 64, then 128. A count of 200 over a capacity of 64
    // gives 137 more, 201 in all, just enough for slot 200.
    int32_t more = req->count - req->capacity + 1;
    if (more < 64)
        more = 64;
    int64_t cap = static_cast<int64_t>(req->capacity) + more;
    size_t bytes = static_cast<size_t>(cap) * static_cast<size_t>(req->esize);
    if (cap > INT32_MAX || req->esize <= 0)
        return seterr(E_NOMEM, "dir_grow");
    void *p = req->entries ? kvg_realloc(req->pool, req->entries, bytes) : kvg_malloc(req->pool, bytes);
    if (!p)
        return -errlast();
    req->entries = p;
    req->capacity = static_cast<int32_t>(cap);
    return 0;
}

int dir_walk(const char *directory, dir_req *req)
{
    dir_hdl *h = dir_open(directory); // a path that cannot fit is refused there
    if (!h)
        return -errlast();
    size_t base = strlen(h->path);
    char entry[256];
    // The directory prefix stays in entry while each name overwrites the tail from base on, so
    // entry is the full path needed for the descent.
    memcpy(entry, h->path, base + 1);
    int result = 0;
    for (;;) {
        int isdir = 0;
        int64_t mtime = 0;
        rd what;
        int r = read_one(h, entry + base, static_cast<int>(sizeof entry - base),
                         (req->flags & DIR_DESCEND) ? &isdir : nullptr,
                         (req->flags & DIR_MTIME) ? &mtime : nullptr, &what);
        if (what == rd::skip)
            continue; // removed while we walked
        if (what == rd::end) {
            if (r < 0) // reading the directory itself failed
                result = r;
            else
                clrerr();
            break;
        }
        if (what == rd::toolong) {
            clrerr(); // a name longer than the entry path ends the walk
            break;
        }
        if (r < 0) {
            result = r;
            break;
        }
        const char *name = entry + base;
        if (req->filter(req, name, isdir, mtime)) {
            if (req->store) {
                r = dir_grow(req);
                if (r < 0) {
                    result = r;
                    break;
                }
                void *slot = static_cast<char *>(req->entries) +
                             static_cast<size_t>(req->count) * static_cast<size_t>(req->esize);
                r = req->store(slot, directory, name, isdir, mtime, req->flags & DIR_STORE);
                if (r < 0) {
                    result = r;
                    break;
                }
            }
            // Counted after the store has succeeded, so a failed store leaves count at the entries
            // completed.
            req->count++;
        }
        // The filter's answer plays no part here: a rejected directory is still walked. Without
        // the two name tests the recursion would re-enter the same directory or climb to its
        // parent.
        if ((req->flags & DIR_DESCEND) && isdir && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            r = dir_walk(entry, req);
            if (r < 0) {
                result = r;
                break;
            }
        }
    }
    dir_close(h);
    return result;
}

int dir_namefilt(dir_req *req, const char *name, int, int64_t)
{
    // Only the stem before the first dot is checked: "a-b.x$y" passes, "a$b.x" does not.
    const char *p = name;
    for (; *p && *p != '.'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok)
            return 0;
    }
    if (p == name)
        return 0; // no stem: ".", "..", hidden files
    if (req->patterns)
        for (const char *const *pat = req->patterns; *pat; pat++)
            if (!strmatch(name, *pat))
                return 0;
    return 1;
}
