// Directory listing: a small directory reader and a generic walk that asks
// a filter about each entry and lets a store callback write accepted
// entries into a growing array of fixed-size records in a pool.
#pragma once
#include <cstdint>
#include <dirent.h>

#include "runtime/mem.h"

struct dir_hdl {
    DIR *stream;
    char path[256]; // the directory with a final "/"
};

struct dir_req;

// Non-zero accepts the entry.
using dir_filter = int (*)(dir_req *req, const char *name, int isdir, int64_t mtime);
// Writes an accepted entry; negative ends the walk with that error.
using dir_store = int (*)(void *entry, const char *dir, const char *name, int isdir, int64_t mtime, int flag);

enum : uint8_t {
    DIR_STORE = 2,   // store flag handed to the store callback
    DIR_DESCEND = 4, // tell directories and descend into them
    DIR_MTIME = 8,   // find each entry's modification time
};

struct dir_req {
    pool_hdl pool;               // pool of the entry array
    int32_t capacity;            // entries allocated (0 at start)
    int32_t count;               // entries accepted so far (0 at start)
    const char *const *patterns; // null-ended, used by dir_namefilt
    void *entries;               // the entry array (null at start)
    int32_t esize;               // bytes per entry
    dir_filter filter;           // required
    dir_store store;             // null = only count
    uint8_t flags;
};

dir_hdl *dir_open(const char *path);
int dir_read(dir_hdl *h, char *name, int size, int *isdir, int64_t *mtime);
void dir_close(dir_hdl *h);
int dir_walk(const char *directory, dir_req *req);
int dir_grow(dir_req *req);
// The filter of the system, usable as a request's filter.
int dir_namefilt(dir_req *req, const char *name, int isdir = 0, int64_t mtime = 0);
