// Built-in functions that query archive containers: whether an object is
// archived (filexist) and one item of its archive header (qtxinfo).
#include <cstdio>
#include <cstring>

#include "comm/rfs.h"
#include "runtime/err.h"
#include "lang/bif.h"
#include "lang/bifarg.h"
#include "lang/kvldefs.h"
#include "runtime/kvf.h"
#include "runtime/path.h"
#include "runtime/qtx.h"
#include "runtime/qtxind.h"
#include "runtime/qtxtree.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Archives opened by the queries, kept open and found again by folder.
struct arch_ent {
    char folder[256];
    int slot; // 0: free entry
};
arch_ent arch_open[16];

// An archive found by a query: on its host's channel (0 = local) and slot.
struct arch_ref {
    int ch;
    int slot;
};

// The archive of a folder on another host, through the remote file client's
// cache (keyed by channel, folder and archive name): > 0 its handle there, 0
// when the folder has no archive (a query creates none), < 0 an error.
int arch_remote(const char *host, const char *folder, int *ch)
{
    int r = rfs_chan(host, ch);
    if (r < 0)
        return r;
    bool cached = false;
    for (const rfs_qtxent &e : rfs_qtxcache)
        if (e.name[0] && e.channel == *ch && std::strcmp(e.folder, folder) == 0 &&
            std::strcmp(e.name, "archive") == 0)
            cached = true;
    if (!cached) {
        char text[300], phys[256];
        std::snprintf(text, sizeof text, "%s.archive$qtx", folder);
        r = rfs_resolve(*ch, text, phys);
        if (r <= 0)
            return r;
    }
    char text[600];
    std::snprintf(text, sizeof text, "%s@%s.archive", host, folder);
    path_desc pd;
    path_parse(&pd, text);
    int c = 0;
    return rfs_qtxopen(&pd, &c);
}

// Slot of the local archive of a folder: > 0 the slot, 0 when the folder
// has no archive (a query creates none), < 0 an error.
int arch_slot(const char *folder)
{
    for (arch_ent &e : arch_open)
        if (e.slot && std::strcmp(e.folder, folder) == 0) {
            // A slot closed elsewhere (and perhaps opened again for another
            // folder) is no longer this entry's.
            const qtx_slot &q = qtx_tab[e.slot];
            if (q.ind && q.data && std::strcmp(q.dfold, folder) == 0)
                return e.slot;
            e.slot = 0;
        }
    path_desc pd;
    int r = path_make(&pd, "", "archive", "qtx", folder, nullptr, nullptr);
    if (r < 0)
        return r;
    char phys[256];
    if (path_resolve(pd.text, phys) != 1)
        return 0;
    int slot = qtx_ini(nullptr, "", folder);
    if (slot < 0)
        return slot;
    for (arch_ent &e : arch_open)
        if (!e.slot) {
            std::snprintf(e.folder, sizeof e.folder, "%s", folder);
            e.slot = slot;
            return slot;
        }
    // The cache is full: the oldest entry gives up its place.
    qtx_close(arch_open[0].slot);
    std::memmove(arch_open, arch_open + 1, sizeof arch_open - sizeof arch_open[0]);
    arch_ent &last = arch_open[std::size(arch_open) - 1];
    std::snprintf(last.folder, sizeof last.folder, "%s", folder);
    last.slot = slot;
    return slot;
}

// Host, folder and name texts (at most 255 characters each).
int arch_args(prg_obj *p, prg_node *n, char *host, char *folder, char *name)
{
    char *out[3] = {host, folder, name};
    for (int k = 0; k < 3; ++k) {
        bif_tmp t;
        int r = bif_eval(&t, p, n, k);
        if (r < 0 || (r = bif_text(&t, n)) < 0)
            return r;
        wstostr(out[k], wvarstr_text(t->text), 256);
    }
    return 0;
}

// Looks the object up in the folder, or in the folders of the folder list
// when the folder is empty.  1 found (archive in *ref), 0 not, < 0 the error
// of an archive that cannot be opened.
int arch_find(const char *host, const char *folder, const char *name, arch_ref *ref)
{
    auto look = [&](const char *h, const char *f) {
        int ch = 0;
        int s = h[0] ? arch_remote(h, f, &ch) : arch_slot(f);
        if (s <= 0)
            return s;
        // The tree is read again so that objects archived since the open
        // are seen.
        int r = ch ? rfs_qtxindex(ch, s) : ind_tree(s);
        if (r < 0)
            return r;
        if (ch) {
            // A name the server does not know answers status FF: no error
            // of the caller's.
            err_scope scope;
            int n = rfs_qtxname(ch, s, name);
            if (n != 1) {
                scope.forget();
                return 0;
            }
        } else if (ind_look(s, name) != 1) {
            return 0;
        }
        *ref = {ch, s};
        return 1;
    };
    if (folder[0])
        return look(host, folder);
    for (int i = 0; i < FOLD_MAX && folder_tab[i].name[0]; ++i) {
        int r = look(host[0] ? host : folder_tab[i].host, folder_tab[i].name);
        if (r != 0)
            return r;
    }
    return 0;
}

} // namespace

int filexist_f(val_rec *res, prg_obj *p, prg_node *n)
{
    char host[256], folder[256], name[256];
    int r = arch_args(p, n, host, folder, name);
    if (r < 0)
        return r;
    if (!name[0])
        return bif_setint(res, 0);
    arch_ref ref;
    r = arch_find(host, folder, name, &ref);
    if (r < 0) {
        clrerr();
        r = 0;
    }
    return bif_setint(res, r);
}

int qtxinfo_f(val_rec *res, prg_obj *p, prg_node *n)
{
    char host[256], folder[256], name[256];
    int32_t code;
    int r = arch_args(p, n, host, folder, name);
    if (r < 0 || (r = bif_evcount(p, n, 3, &code)) < 0)
        return r;
    if (code < 0 || code > 20)
        return seterr(E_VALUE, name);
    arch_ref ref{0, 0};
    r = arch_find(host, folder, name, &ref);
    if (r < 0)
        return r;
    qtx_hdr hdr{};
    int found = r;
    if (found) {
        r = ref.ch ? rfs_qtxinfo(ref.ch, ref.slot, name, &hdr) : qtx_gethdr(ref.slot, name, &hdr);
        if (r < 0)
            found = r;
    } else {
        found = -E_NOINDEX;
    }
    clrerr();
    char buf[300] = "";
    switch (code) {
    case 0: std::snprintf(buf, sizeof buf, "%d", found > 0 ? 1 : 0); break;
    case 5:
    case 7:
    case 9:
    case 20:
        if (found <= 0)
            std::snprintf(buf, sizeof buf, "%d", found);
        else if (code == 20)
            std::snprintf(buf, sizeof buf, "%s", hdr.text);
        else
            std::snprintf(buf, sizeof buf, "%u",
                          hdr.a[code == 5   ? QTX_OWNER
                                : code == 7 ? QTX_SIZE
                                            : QTX_TIME]);
        break;
    default: break;
    }
    return bif_settext8(res, buf);
}

void bifqtx_reg(eval_tab *t)
{
    static constexpr eval_ent handlers[] = {
        {F_FILEXIST, filexist_f},
        {F_QTXINFO, qtxinfo_f},
    };
    evalregs(t, handlers);
}
