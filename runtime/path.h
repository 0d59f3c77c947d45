// Logical file names, the volume table and the folder table.
//
// Programs name files logically: [host@][V%][folder.][dir/]name[$ext].
// A name is completed from defaults (path_make), searched through the
// folder search list and resolved to a physical path under a volume.
#pragma once
#include <cstddef>
#include <cstdint>

// A parsed logical name.  The part pointers point into the record's own
// store, so records are copied with path_copy, never byte by byte.
struct path_desc {
    char *host; // null = part absent
    char *volume;
    char *folder;
    char *dir; // without its final "/" (except the root "/")
    char *name;
    char *ext;
    uint8_t used;    // bytes of store in use
    char store[254]; // the parts, each zero-terminated
    char text[256];  // the complete logical name
};

constexpr int VOL_MAX = 16; // entry 0 = volume of the current folder
constexpr int FOLD_MAX = 9; // entry 0 = current folder, 1..8 search list

struct vol_table {
    char root[256];         // installation root (KVLDIR)
    char letter[VOL_MAX];   // 0 = no volume
    char dir[VOL_MAX][256]; // may carry a "host@" prefix
};

struct folder_ent {
    char name[13];  // empty ends the search list
    char host[256]; // empty = local
};

extern vol_table vol_tab;
extern folder_ent folder_tab[FOLD_MAX];

int vol_init(char *root_out); // root_out: 256 bytes or null
int fold_set(const char *folder, const char *host);
int fold_find(const char *folder);

char *path_parse(path_desc *pd, const char *text);
int path_make(path_desc *pd, const char *dir, const char *file, const char *ext, const char *folder,
              const char *volume, const char *host);
int path_resolve(const char *text, char *phys); // phys: 256 bytes; 1 exists, 0 not
// The same for a file about to be used: a name whose parts or physical
// name would be cut to fit is refused (the system's "name too long",
// named by the text) instead of naming another file.
int path_physical(const char *text, char *phys);
char *path_join(char *out, size_t size, const char *dir, const char *name, const char *ext);
char *path_store(path_desc *pd, const char *text, int limit);
void path_copy(path_desc *target, const path_desc *source);
char *path_noext(const path_desc *pd, char *out, size_t size);
char *path_short(char *out, const char *text); // out: 256 bytes

// True for a directory text that takes no volume and no folder: empty,
// "/...", "X:...", ".", "./...", "..", "../...".
bool path_explicit(const char *dir);

char *dirkind_get(int kind, char *out); // out: 13 bytes
void dirkind_set(int kind, const char *dir);

char *pathsearch(char *out, const char *program); // out: 256 bytes

char *getdefusr(char *out, size_t size);
void setdefusr(const char *text);
char *getdefpwd(char *out, size_t size);
void setdefpwd(const char *text);
