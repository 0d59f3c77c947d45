// Logical file names, the volume table and the folder table.
#include "runtime/path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/kvf.h"

// Translates logical names of the form host@volume%folder.dir/name$ext into file paths. path_parse
// splits a name into parts kept inside the record, path_make fills gaps from its arguments and the
// folder list and parses the finished text again, and resolve_into builds the path from the parts.
// They share two tables: vol_init loads vol_tab and has to run before names are resolved against
// volumes, while fold_set puts the current folder into folder_tab[0] and its volume into slot 0 of
// vol_tab.
vol_table vol_tab;
// Entry 0 is also the fallback of path_make; the first empty name ends the list.
folder_ent folder_tab[FOLD_MAX];

namespace {

struct dirkind_ent {
    char kind[4];
    char repl[13];
};
dirkind_ent dirkinds[2] = {{"ECR", ""}, {"MEN", ""}};

char defusr[65];
char defpwd[65];

// Copies at most size - 1 bytes of src and terminates.
void copyz(char *dst, const char *src, size_t size)
{
    if (size == 0)
        return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Appends src to the text in dst (size bytes in all), cut to what is left.
void catz(char *dst, const char *src, size_t size)
{
    size_t len = strnlen(dst, size);
    if (len + 1 >= size || !src)
        return;
    copyz(dst + len, src, size - len);
}

// True when the text at s starts like an explicit directory: "/", a drive
// "X:", or a dot ("." "./" ".." "../", and names beginning with a dot).
bool starts_explicit(const char *s) { return s[0] == '/' || s[0] == '.' || (s[0] && s[1] == ':'); }

// Volume number (1 to 15) of a letter; 0 when no such volume.
int vol_bylet(char letter)
{
    // Slot 0 is skipped because it only holds the copy made by fold_set.
    for (int i = 1; i < VOL_MAX && vol_tab.letter[i]; i++)
        if (vol_tab.letter[i] == letter)
            return i;
    return 0;
}

// The local part of a volume directory: after any "host@" prefix.
const char *vol_local(int v)
{
    const char *d = vol_tab.dir[v];
    const char *at = strchr(d, '@');
    return at ? at + 1 : d;
}

} // namespace

// Can be called again: without KVLDIR the root stays as it was, but all volumes are dropped, slot
// 0 included, until fold_set fills that slot again. root_out may be null and otherwise needs 256
// bytes.
int vol_init(char *root_out)
{
    const char *env = getenv("KVLDIR");
    if (env)
        copyz(vol_tab.root, env, sizeof vol_tab.root);
    if (root_out)
        copyz(root_out, vol_tab.root, 256);
    memset(vol_tab.letter, 0, sizeof vol_tab.letter);
    memset(vol_tab.dir, 0, sizeof vol_tab.dir);

    char fn[512];
    snprintf(fn, sizeof fn, "%s/kvlvolumes", vol_tab.root);
    FILE *f = fopen(fn, "re");
    if (!f) {
        vol_tab.letter[1] = '0';
        copyz(vol_tab.dir[1], vol_tab.root, 256);
        return 0;
    }
    char line[1024];
    int n = 0;
    while (n < VOL_MAX - 1 && fgets(line, sizeof line, f)) {
        // Noted before the line end is removed, since the skipping below depends on it.
        bool whole = strchr(line, '\n') != nullptr;
        line[strcspn(line, "\r\n")] = 0;
        line[255] = 0; // a line holds at most 255 bytes
        if (!whole) {  // skip the rest of an over-long line
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (line[0] && line[1] == ':') {
            n++;
            vol_tab.letter[n] = line[0];
            const char *d = line + 2;
            // With root /opt/k, "data" and "./data" both give /opt/k/data. An absolute directory,
            // one with a host prefix, or any directory under an empty root is taken as written.
            if (vol_tab.root[0] && d[0] && d[0] != '/' && !strchr(d, '@')) {
                // A relative directory lies under the installation root
                // ("." is the root itself), so an installation can move.
                copyz(vol_tab.dir[n], vol_tab.root, 256);
                if (strcmp(d, ".") != 0) {
                    catz(vol_tab.dir[n], "/", 256);
                    catz(vol_tab.dir[n], strncmp(d, "./", 2) == 0 ? d + 2 : d, 256);
                }
            } else {
                copyz(vol_tab.dir[n], d, 256);
            }
        }
    }
    fclose(f);
    return 0;
}

// A folder counts as present on a volume when its .users entry exists. The first volume in table
// order wins; 0 means none has it.
int fold_find(const char *folder)
{
    if (!folder || !folder[0])
        return 0;
    for (int i = 1; i < VOL_MAX && vol_tab.letter[i]; i++) {
        char p[1024];
        snprintf(p, sizeof p, "%s/%s/.users", vol_tab.dir[i], folder);
        if (access(p, F_OK) == 0)
            return i;
    }
    return 0;
}

// Narrower than starts_explicit: a name such as .users begins with a dot but is no explicit
// directory.
bool path_explicit(const char *d)
{
    if (!d || !d[0])
        return false;
    if (d[0] == '/' || d[1] == ':')
        return true;
    if (d[0] == '.' && (d[1] == 0 || d[1] == '/'))
        return true;
    return d[0] == '.' && d[1] == '.' && (d[2] == 0 || d[2] == '/');
}

// limit counts the terminator, so 13 allows 12 characters. The text is also cut to the room left
// in the store, and a full store yields a shared empty text that callers must not write to.
char *path_store(path_desc *pd, const char *text, int limit)
{
    static char empty[1];
    int room = static_cast<int>(sizeof pd->store) - pd->used;
    if (room <= 0)
        return empty;
    int max = limit - 1;
    if (max > room - 1)
        max = room - 1;
    if (max < 0)
        max = 0;
    char *dst = pd->store + pd->used;
    const char *src = text ? text : "";
    size_t n = strnlen(src, static_cast<size_t>(max));
    memcpy(dst, src, n);
    dst[n] = 0;
    pd->used = static_cast<uint8_t>(pd->used + n + 1);
    return dst;
}

namespace {
// Stores n bytes of s as a part.
char *store_n(path_desc *pd, const char *s, size_t n, int limit)
{
    char tmp[256];
    if (n > 255)
        n = 255;
    memcpy(tmp, s, n);
    tmp[n] = 0;
    return path_store(pd, tmp, limit);
}
} // namespace

// text must not lie inside pd, which is cleared before text is read. An absent part stays null,
// while the host of "@x" is an empty text; path_make relies on that difference. "h@A%abc.src/x$c"
// splits into h, A, abc, src, x and c.
char *path_parse(path_desc *pd, const char *text)
{
    memset(pd, 0, sizeof *pd);
    char t[256];
    copyz(t, text ? text : "", sizeof t);
    for (char *p = t; *p; p++)
        if (*p == '\\')
            *p = '/';
    memcpy(pd->text, t, sizeof t);

    const char *s = t;
    if (const char *at = strchr(s, '@')) {
        pd->host = store_n(pd, s, static_cast<size_t>(at - s), 256);
        s = at + 1;
    }
    if (!starts_explicit(s) && s[0] && s[1] == '%') {
        pd->volume = store_n(pd, s, 1, 2);
        s += 2;
    }
    if (!starts_explicit(s) && s[0]) {
        // The folder ends at the first "." after its first character; a
        // dot beyond the first "/" or "$" is part of the name.
        size_t stop = strcspn(s + 1, "/$.") + 1;
        // "abc.x" has the folder abc. In "x$c.h" the search stops at the $ and in "src/a.b" at the
        // slash, so neither has one.
        if (s[stop] == '.') {
            pd->folder = store_n(pd, s, stop, 13);
            s += stop + 1;
        }
    }
    const char *slash = strrchr(s, '/');
    if (slash) {
        size_t n = static_cast<size_t>(slash - s);
        pd->dir = n == 0 ? path_store(pd, "/", 256) : store_n(pd, s, n, 256);
        s = slash + 1;
    }
    const char *dollar = strchr(s, '$');
    if (dollar) {
        pd->name = store_n(pd, s, static_cast<size_t>(dollar - s), 256);
        pd->ext = path_store(pd, dollar + 1, 256);
    } else {
        pd->name = path_store(pd, s, 256);
    }
    return pd->name;
}

// Stores the parts anew because they point into their own record; a plain assignment would leave
// target pointing into source.
void path_copy(path_desc *target, const path_desc *source)
{
    if (target == source)
        return;
    memset(target, 0, sizeof *target);
    char *path_desc::*const parts[] = {&path_desc::host, &path_desc::volume, &path_desc::folder,
                                       &path_desc::dir,  &path_desc::name,   &path_desc::ext};
    for (auto part : parts)
        if (source->*part)
            target->*part = path_store(target, source->*part, 256);
    memcpy(target->text, source->text, sizeof target->text);
    target->text[255] = 0;
}

// Appends to the text already in out, which must be terminated, and cuts what does not fit. The
// extension follows a dot, not a $: "/r/abc" with src, x and c becomes /r/abc/src/x.c.
char *path_join(char *out, size_t size, const char *dir, const char *name, const char *ext)
{
    if (dir && dir[0]) {
        if (dir[0] != '/' && dir[0] != '.')
            catz(out, "/", size);
        catz(out, dir, size);
    }
    if (name && name[0]) {
        catz(out, "/", size);
        catz(out, name, size);
    }
    if (ext && ext[0]) {
        catz(out, ".", size);
        catz(out, ext, size);
    }
    return out;
}

// Looks for the $ after the last slash only, so "a$b/x$c" gives "a$b/x".
char *path_noext(const path_desc *pd, char *out, size_t size)
{
    const char *t = pd->text;
    const char *slash = strrchr(t, '/');
    const char *dollar = strchr(slash ? slash : t, '$');
    size_t n = dollar ? static_cast<size_t>(dollar - t) : strlen(t);
    if (size == 0)
        return out;
    if (n > size - 1)
        n = size - 1;
    memcpy(out, t, n);
    out[n] = 0;
    return out;
}

// Keeps the folder only when it differs from the current one, and drops host, volume, directory
// and extension. out needs 256 bytes.
char *path_short(char *out, const char *text)
{
    path_desc pd;
    path_parse(&pd, text);
    out[0] = 0;
    if (pd.folder && pd.folder[0] && strcmp(pd.folder, folder_tab[0].name) != 0) {
        catz(out, pd.folder, 256);
        catz(out, ".", 256);
    }
    catz(out, pd.name, 256);
    return out;
}

// out needs 13 bytes. For kinds 0 and 1 the result is never empty, as the kind name stands in for
// a missing replacement; path_make relies on this when it looks at the last character.
char *dirkind_get(int kind, char *out)
{
    if (kind < 0 || kind > 1) {
        out[0] = 0;
        return out;
    }
    const dirkind_ent &e = dirkinds[kind];
    copyz(out, e.repl[0] ? e.repl : e.kind, 13);
    return out;
}

void dirkind_set(int kind, const char *dir)
{
    if (kind < 0 || kind > 1)
        return;
    copyz(dirkinds[kind].repl, dir ? dir : "", sizeof dirkinds[kind].repl);
}

// Host and volume come from the file text first, then from a prefix in the folder argument, then
// from their own arguments. Returns 2 when no search was needed, 1 when a listed folder holds the
// file and 0 when none does. The arguments may point into pd, which is written last.
int path_make(path_desc *pd, const char *dir, const char *file, const char *ext, const char *folder,
              const char *volume, const char *host)
{
    if (!dir)
        dir = "";
    if (!file)
        file = "";
    if (!folder)
        folder = "";
    // A leading "!" picks the folder: "!" for dir, which resolve_into maps to the root or volume
    // itself, and "sys" for file, which wins when both are marked.
    if (dir[0] == '!') {
        dir++;
        folder = "!";
    }
    if (file[0] == '!') {
        file++;
        folder = "sys";
    }

    // Parts written in the file text win over the arguments.
    path_desc in;
    path_parse(&in, file);
    char h[256] = "", v[2] = "", f[13] = "", d[256] = "", x[256] = "";
    bool has_host = in.host != nullptr, has_vol = in.volume != nullptr;
    bool has_fold = in.folder != nullptr;
    if (in.host)
        copyz(h, in.host, sizeof h);
    if (in.volume)
        copyz(v, in.volume, sizeof v);
    if (in.folder)
        copyz(f, in.folder, sizeof f);
    if (in.dir)
        copyz(d, in.dir, sizeof d);
    else if (dir[0])
        copyz(d, dir, sizeof d);
    if (in.ext)
        copyz(x, in.ext, sizeof x);
    // An explicit directory such as /a or ./a stands on its own: volume and folder arguments are
    // not applied and no search is made.
    bool expl = path_explicit(d);

    const char *ft = folder;
    if (!has_host) {
        if (const char *at = strchr(ft, '@')) {
            copyz(h, ft, std::min<size_t>(sizeof h, static_cast<size_t>(at - ft) + 1));
            has_host = true;
            ft = at + 1;
        } else if (host) {
            copyz(h, host, sizeof h);
            has_host = true;
        }
    }
    if (!has_vol && !expl) {
        if (const char *pc = strchr(ft, '%')) {
            if (pc > ft) {
                v[0] = ft[0];
                has_vol = true;
            }
            ft = pc + 1;
        } else if (volume && volume[0]) {
            v[0] = volume[0];
            has_vol = true;
        }
    }
    if (!has_fold && !expl && ft[0]) {
        copyz(f, ft, sizeof f);
        has_fold = true;
    }
    if (!in.ext && ext && ext[0])
        copyz(x, ext, sizeof x);
    bool has_ext = in.ext || (ext && ext[0]);

    if (f[0] && !has_host) {
        // A listed folder brings its own host; for an unlisted one, entry 0 supplies the host
        // further down.
        for (int i = 0; i < FOLD_MAX && folder_tab[i].name[0]; i++)
            if (strcmp(folder_tab[i].name, f) == 0) {
                copyz(h, folder_tab[i].host, sizeof h);
                has_host = true;
                break;
            }
    }

    // The tail: directory, name and extension.
    char tail[512] = "";
    if (d[0]) {
        char kd[13];
        if (strcmp(d, "ECR") == 0)
            catz(tail, dirkind_get(0, kd), sizeof tail);
        else if (strcmp(d, "MEN") == 0)
            catz(tail, dirkind_get(1, kd), sizeof tail);
        else
            catz(tail, d, sizeof tail);
        if (tail[strlen(tail) - 1] != '/')
            catz(tail, "/", sizeof tail);
    }
    catz(tail, in.name, sizeof tail);
    if (has_ext) {
        catz(tail, "$", sizeof tail);
        catz(tail, x, sizeof tail);
    }

    int result = 2;
    if (!f[0] && !expl) {
        // Search the folder list for the first folder holding the file.
        int found = -1;
        for (int i = 0; i < FOLD_MAX && folder_tab[i].name[0]; i++) {
            if (has_host && strcmp(folder_tab[i].host, h) != 0)
                continue;
            char t[1024];
            int tn = snprintf(t, sizeof t, "%s@%s%s%s.%s", folder_tab[i].host, v, v[0] ? "%" : "",
                              folder_tab[i].name, tail);
            if (tn < 0 || tn >= static_cast<int>(sizeof t))
                continue; // longer than any logical name can be
            path_desc probe;
            path_parse(&probe, t);
            char phys[256];
            if (kvf_resolve(&probe, phys) == 1) {
                found = i;
                break;
            }
        }
        result = found >= 0 ? 1 : 0;
        // With no hit the name is still built, using the current folder.
        int e = found >= 0 ? found : 0;
        copyz(f, folder_tab[e].name, sizeof f);
        if (!has_host) {
            copyz(h, folder_tab[e].host, sizeof h);
            has_host = true;
        }
    }
    if (!has_host)
        copyz(h, folder_tab[0].host, sizeof h);

    char text[1024];
    // The @ is written even for an empty host, so pd->host is never null afterwards.
    snprintf(text, sizeof text, "%s@%s%s%s%s%s", h, v, v[0] ? "%" : "", f, f[0] ? "." : "", tail);
    text[255] = 0;
    path_parse(pd, text);
    return result;
}

namespace {

// The physical name of a logical one into out (size bytes, cut to fit).
int resolve_into(const char *text, char *phys, size_t size)
{
    path_desc pd;
    path_parse(&pd, text);
    phys[0] = 0;
    int v = 0;
    if (pd.volume) {
        v = vol_bylet(pd.volume[0]);
        // An unknown volume letter gives the same 0 as a file that does not exist, but leaves phys
        // empty.
        if (v == 0)
            return 0;
    }
    char start[1024] = "";
    if (path_explicit(pd.dir)) {
        // nothing in front of an explicit directory
    } else if (pd.folder && strcmp(pd.folder, "!") != 0) {
        // Only a folder without a volume is searched for; when no volume has it, v stays 0 and the
        // root is used. With root /r, abc.src/x$c then becomes /r/abc/src/x.c.
        if (!pd.volume)
            v = fold_find(pd.folder);
        copyz(start, v ? vol_local(v) : vol_tab.root, sizeof start);
        catz(start, "/", sizeof start);
        catz(start, pd.folder, sizeof start);
    } else {
        copyz(start, v ? vol_local(v) : vol_tab.root, sizeof start);
    }
    path_join(start, sizeof start, pd.dir, pd.name, pd.ext);
    // The cut comes before the existence test, so an over-long path is tested in its shortened
    // form; path_physical passes a larger buffer to notice this.
    copyz(phys, start, size);
    return access(phys, F_OK) == 0 ? 1 : 0;
}

// Whether the parts of a parsed name give back its whole text: a part that
// did not fit the record's store was cut.
bool parts_whole(const path_desc &pd)
{
    // Rebuilds the name for comparison: a folder of 13 characters was stored as 12, so the texts
    // differ and the result is false.
    char back[600] = "";
    auto add = [&](const char *part, const char *sep) {
        catz(back, part, sizeof back);
        catz(back, sep, sizeof back);
    };
    if (pd.host)
        add(pd.host, "@");
    if (pd.volume)
        add(pd.volume, "%");
    if (pd.folder)
        add(pd.folder, ".");
    if (pd.dir)
        add(pd.dir, strcmp(pd.dir, "/") == 0 ? "" : "/");
    if (pd.name)
        add(pd.name, "");
    if (pd.ext)
        add("$", pd.ext);
    return strcmp(back, pd.text) == 0;
}

} // namespace

int path_resolve(const char *text, char *phys) { return resolve_into(text, phys, 256); }

int path_physical(const char *text, char *phys)
{
    phys[0] = 0;
    path_desc pd;
    path_parse(&pd, text);
    char full[1024];
    int r = resolve_into(text, full, sizeof full);
    // Each possible cut has its own test: the text against the 255 characters path_parse keeps,
    // the parts against their stores, and the path against phys, which stays empty on this error.
    if (!text || strlen(text) > 255 || !parts_whole(pd) || strlen(full) > 255)
        return seterr(-syserr(ENAMETOOLONG), text ? text : "");
    copyz(phys, full, 256);
    return r;
}

int fold_set(const char *folder, const char *host)
{
    path_desc pd;
    // Names the .users entry that marks a folder. folder_tab[0] is written only after kvf_stat has
    // returned a positive value, so an unknown folder leaves it alone.
    path_make(&pd, "", ".users", nullptr, folder, nullptr, host && host[0] ? host : nullptr);
    int64_t acc = kvf_stat(&pd, 0);
    if (acc < 0)
        return static_cast<int>(acc);
    if (acc == 0)
        return seterr(E_NOFOLDER, folder);
    copyz(folder_tab[0].host, pd.host ? pd.host : "", sizeof folder_tab[0].host);
    copyz(folder_tab[0].name, pd.folder ? pd.folder : "", sizeof folder_tab[0].name);
    int r = kvf_setdir(folder_tab[0].host, folder_tab[0].name);
    if (r < 0)
        return r;
    char phys[256];
    kvf_resolve(&pd, phys);
    for (int i = 1; i < VOL_MAX && vol_tab.letter[i]; i++) {
        const char *d = vol_local(i);
        size_t n = strlen(d);
        // The match has to end at a path separator, or the volume /data/v1 would claim
        // /data/v10/abc. The first match goes into slot 0; without one that slot stays as it was.
        if (n && strncmp(phys, d, n) == 0 && (phys[n] == '/' || phys[n] == 0 || d[n - 1] == '/')) {
            vol_tab.letter[0] = vol_tab.letter[i];
            memcpy(vol_tab.dir[0], vol_tab.dir[i], sizeof vol_tab.dir[0]);
            return i;
        }
    }
    return 1;
}

// A program starting with "/", "./" or "../" is copied without a search or test. out needs 256
// bytes and stays empty when nothing is found.
char *pathsearch(char *out, const char *program)
{
    out[0] = 0;
    if (program[0] == '/' || strncmp(program, "./", 2) == 0 || strncmp(program, "../", 3) == 0) {
        copyz(out, program, 256);
        return out;
    }
    const char *p = getenv("PATH");
    if (!p)
        return out;
    for (;;) {
        const char *e = strchr(p, ':');
        size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
        char cand[1024];
        // An empty PATH element stands for the current directory.
        if (n == 0)
            snprintf(cand, sizeof cand, "./%s", program);
        else
            snprintf(cand, sizeof cand, "%.*s/%s", static_cast<int>(n), p, program);
        struct stat st;
        if (strlen(cand) < 256 && stat(cand, &st) == 0 && (st.st_mode & 0x80)) {
            copyz(out, cand, 256);
            return out;
        }
        if (!e)
            break;
        p = e + 1;
    }
    return out;
}

char *getdefusr(char *out, size_t size)
{
    copyz(out, defusr, size);
    return out;
}

// Keeps at most 64 characters; null empties the stored text.
void setdefusr(const char *text) { copyz(defusr, text ? text : "", sizeof defusr); }

char *getdefpwd(char *out, size_t size)
{
    copyz(out, defpwd, size);
    return out;
}

void setdefpwd(const char *text) { copyz(defpwd, text ? text : "", sizeof defpwd); }
