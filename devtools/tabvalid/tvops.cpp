// tabvalid's operations: each reads the table's dictionary files of the
// folder's FIL directory, reaches the table's server through the table
// layer and acts on the table and its files.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "comm/chan.h"
#include "comm/rq.h"
#include "devtools/common/kvltool.h"
#include "devtools/tabvalid/tabvalid.h"
#include "engine/core/aplini.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/srf.h"
#include "engine/data/tabcre.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/fsr.h"
#include "lang/kvldefs.h"
#include "lang/objchk.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/path.h"

namespace {

constexpr int E_TABEXISTS = 84;   // the target table exists

// One operation's memory: the descriptors and dictionary objects.  A
// reader may have freed the pool already: freeing it again leaves the
// error state as it is.
struct op_pool {
    pool_hdl h = kvg_newpool(nullptr, nullptr);
    ~op_pool()
    {
        if (!h) return;
        err_scope keep;
        kvg_free(h);
        keep.forget();
    }
};

// The physical path of FIL/<name>.<ext> in the current folder.
int filpath(const char *name, const char *ext, char *phys)
{
    path_desc pd;
    int r = path_make(&pd, "FIL", name, ext, nullptr, nullptr, nullptr);
    if (r < 0) return r;
    r = path_resolve(pd.text, phys);
    return r < 0 ? r : 0;
}

bool filexists(const char *name, const char *ext)
{
    char phys[256];
    return filpath(name, ext, phys) == 0 && access(phys, F_OK) == 0;
}

// Opens (or reuses) the channel to the server of d's driver kind on the
// host named by the part of its location before '!'.
int open_server(tab_desc *d)
{
    char host[256] = "";
    if (const char *bang = std::strchr(d->loc, '!'))
        std::snprintf(host, sizeof host, "%.*s", int(bang - d->loc), d->loc);
    int ch = srv_open(d->kind, host);
    if (ch < 0) return ch;
    d->channel = uint16_t(ch);
    return 0;
}

int rd_fde_open(tab_desc *d, const char *name, pool_hdl pool, int *version = nullptr)
{
    int r = fil_rdfde(d, name, pool, version, "");
    d->pool = pool;   // requests take their scratch space from it
    return r < 0 ? r : open_server(d);
}

// Renames FIL/<from>.<ext> to FIL/<to>.<ext> when the first exists.
int ren_file(const char *from, const char *to, const char *ext)
{
    char a[256], b[256];
    int r;
    if ((r = filpath(from, ext, a)) < 0 || (r = filpath(to, ext, b)) < 0) return r;
    if (access(a, F_OK) != 0) return 0;
    return std::rename(a, b) == 0 ? 0 : seterr_errno(a);
}

int tv_genfde(const tv_opts &o)
{
    op_pool p;
    tab_desc d{};
    int r = fil_rdsrf(&d, o.tab[0], p.h);
    return r < 0 ? r : fil_wrfde(&d, o.older);
}

int tv_delete(const tv_opts &o)
{
    op_pool p;
    tab_desc d{};
    int r;
    if ((r = rd_fde_open(&d, o.tab[0], p.h)) < 0 || (r = db_droptab(&d)) < 0) return r;
    const char *exts[] = {"fde", "srf", (d.flags & TD_VIEW) ? "viw" : nullptr};
    for (const char *ext : exts) {
        if (!ext) continue;
        char phys[256];
        if ((r = filpath(o.tab[0], ext, phys)) < 0) return r;
        unlink(phys);
    }
    return 0;
}

int tv_move(const tv_opts &o)
{
    op_pool p;
    tab_desc src{}, dst{};
    int r;
    if ((r = rd_fde_open(&src, o.tab[0], p.h)) < 0) return r;
    if (filexists(o.tab[1], "fde")) {
        if ((r = rd_fde_open(&dst, o.tab[1], p.h)) < 0) return r;
        if ((r = db_tabexist(&dst)) < 0) return r;
        if (r) return seterr(E_TABEXISTS, o.tab[1]);
    }
    dst = src;
    std::snprintf(dst.path, sizeof dst.path, "%s", o.tab[1]);
    if ((r = tblmov(&src, &dst)) < 0) return r;
    for (const char *ext : {"fde", "srf", (src.flags & TD_VIEW) ? "viw" : nullptr})
        if (ext && (r = ren_file(o.tab[0], o.tab[1], ext)) < 0) return r;
    return 0;
}

// The table's configuration FIL/<name>.cfg into obj; a missing file is
// no configuration (*root 0).
int rd_cfg(const char *name, prg_obj *obj, int *root)
{
    *root = 0;
    op_pool work;   // the reader's own memory, freed by it on failure
    int r = fil_rdcfg(name, "FIL", work.h, obj, root);
    if (r == -E_NOTFOUND) {
        clrerr();
        *root = 0;
        return 0;
    }
    return r < 0 ? r : 0;
}

int tv_restrights(const tv_opts &o)
{
    op_pool p;
    tab_desc d{};
    int r = rd_fde_open(&d, o.tab[0], p.h);
    if (r < 0) return r;
    prg_obj cfg{};
    if ((r = cobjinit(&cfg, 0)) < 0) return r;
    int root = 0;
    if ((r = rd_cfg(o.tab[0], &cfg, &root)) >= 0) r = db_grant(&d, root ? &cfg : nullptr, root);
    err_scope keep;
    prg_free(&cfg);
    keep.forget();
    return r;
}

// Copy: the source dictionary must carry decimal formats (version 75 on).
int tv_copy(const tv_opts &o)
{
    op_pool p;
    tab_desc src{};
    int version = 0;
    int r = fil_rdfde(&src, o.tab[0], p.h, &version, "");
    if (r < 0) return r;
    if (version <= 74) {
        char text[64];
        std::snprintf(text, sizeof text, "%.12s:Format %c Incorrect", o.tab[0], version);
        return seterr(E_NOTSUP, text);
    }
    if (src.flags & TD_VIEW) return seterr(E_NOTSUP, "VIEW");
    return seterr(E_NOTSUP, "tabvalid");
}

}  // namespace

int tv_start()
{
    int r;
    if ((r = inicom("", nullptr)) < 0 || (r = rq_init()) < 0) return r;
    rq_setobjchk(lang_objchk);
    rq_setlinks(lang_nodelinks);
    woptini();
    // Fresh classes: the table layer registers its own system variables
    // (qsvmem among them), which takes the parameter files' value again.
    int cls_v = 0, cls_s = 0;
    if ((r = clsinit(&cls_v, &cls_s)) < 0 || (r = tool_clsini(0, cls_v, cls_s)) < 0) return r;
    if ((r = fsrsetup()) < 0 || (r = dbv_init()) < 0) return r;
    aplini_load("HOME", nullptr, SV_QSVMEM);
    return fsrint();
}

int tv_run(const tv_opts &o)
{
    switch (o.mode) {
    case tv_mode::genfde: return tv_genfde(o);
    case tv_mode::remove: return tv_delete(o);
    case tv_mode::move: return tv_move(o);
    case tv_mode::copy: return tv_copy(o);
    case tv_mode::rights: return tv_restrights(o);
    default: return seterr(E_NOTSUP, "tabvalid");
    }
}

void tv_end() { srv_endall(); }
