// tabvalid's operations: each reads the table's dictionary files of the
// folder's FIL directory, reaches the table's server through the table
// layer and acts on the table and its files.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "comm/chan.h"
#include "comm/rq.h"
#include "devtools/common/kvltool.h"
#include "devtools/tabvalid/tabvalid.h"
#include "engine/core/aplini.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/otab.h"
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
#include "runtime/varstr.h"

namespace {

// Carries out one table operation per call of tv_run, which picks it by o.mode; tv_start has to
// run before and tv_end after. An operation fills a tab_desc from the srf or fde file, and those
// that need the server also give it a pool and a channel before passing it to the table layer.
// Results below 0 are errors and go up to the caller unchanged. Descriptors and what they point to
// live in the operation's op_pool, so nothing read from it may outlive the operation.
constexpr int E_TABEXISTS = 84; // the target table exists

// One operation's memory: the descriptors and dictionary objects.  A
// reader may have freed the pool already: freeing it again leaves the
// error state as it is.
struct op_pool {
    pool_hdl h = kvg_newpool(nullptr, nullptr);
    ~op_pool()
    {
        if (!h)
            return;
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
    if (r < 0)
        return r;
    r = path_resolve(pd.text, phys);
    // Positive results of path_resolve become 0, because filexists compares with 0 exactly.
    return r < 0 ? r : 0;
}

// A path that cannot be built or resolved also gives false, just like a missing file.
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
    // The precision of %.*s cuts the location at the '!': "srv1!base" gives "srv1". Without a '!'
    // the host stays empty.
    if (const char *bang = std::strchr(d->loc, '!'))
        std::snprintf(host, sizeof host, "%.*s", int(bang - d->loc), d->loc);
    int ch = srv_open(d->kind, host);
    if (ch < 0)
        return ch;
    d->channel = uint16_t(ch);
    return 0;
}

// The pool is stored even when the read failed, and before open_server is tried. tv_validate
// relies on this function setting the pool: a non-null old.pool tells it that an old description
// was read.
int rd_fde_open(tab_desc *d, const char *name, pool_hdl pool, int *version = nullptr)
{
    int r = fil_rdfde(d, name, pool, version, "");
    d->pool = pool; // requests take their scratch space from it
    return r < 0 ? r : open_server(d);
}

// Renames FIL/<from>.<ext> to FIL/<to>.<ext> when the first exists.
int ren_file(const char *from, const char *to, const char *ext)
{
    char a[256], b[256];
    int r;
    if ((r = filpath(from, ext, a)) < 0 || (r = filpath(to, ext, b)) < 0)
        return r;
    // A missing source counts as success, so a table that lacks one of its files can still be
    // moved.
    if (access(a, F_OK) != 0)
        return 0;
    return std::rename(a, b) == 0 ? 0 : seterr_errno(a);
}

// Rebuilds the fde from the srf alone; no server is opened.
int tv_genfde(const tv_opts &o)
{
    op_pool p;
    tab_desc d{};
    int r = fil_rdsrf(&d, o.tab[0], p.h);
    return r < 0 ? r : fil_wrfde(&d, o.older);
}

// The table is dropped on the server first and the files go only after that succeeded. A failed
// drop thus leaves the fde in place, which a second attempt needs to reach the server.
int tv_delete(const tv_opts &o)
{
    op_pool p;
    tab_desc d{};
    int r;
    if ((r = rd_fde_open(&d, o.tab[0], p.h)) < 0 || (r = db_droptab(&d)) < 0)
        return r;
    // The third entry is null for a plain table, and the loop skips it.
    const char *exts[] = {"fde", "srf", (d.flags & TD_VIEW) ? "viw" : nullptr};
    for (const char *ext : exts) {
        if (!ext)
            continue;
        char phys[256];
        if ((r = filpath(o.tab[0], ext, phys)) < 0)
            return r;
        // The result is not looked at: a file that is already gone does not stop the removal of
        // the others.
        unlink(phys);
    }
    return 0;
}

int tv_move(const tv_opts &o)
{
    op_pool p;
    tab_desc src{}, dst{};
    int r;
    if ((r = rd_fde_open(&src, o.tab[0], p.h)) < 0)
        return r;
    // An fde under the new name does not block the move by itself. The server is asked, and only a
    // table that really exists there does.
    if (filexists(o.tab[1], "fde")) {
        if ((r = rd_fde_open(&dst, o.tab[1], p.h)) < 0)
            return r;
        // Three outcomes: below 0 is an error, 0 means no such table, above 0 means it exists.
        if ((r = db_tabexist(&dst)) < 0)
            return r;
        if (r)
            return seterr(E_TABEXISTS, o.tab[1]);
    }
    // Overwrites whatever was read for the existence check. Kind, pool and channel now come from
    // the source, so only the path differs between the two descriptors.
    dst = src;
    std::snprintf(dst.path, sizeof dst.path, "%s", o.tab[1]);
    if ((r = tblmov(&src, &dst)) < 0)
        return r;
    // The files follow only once the server has moved the table, so a refused move leaves the
    // dictionary under the old name.
    for (const char *ext : {"fde", "srf", (src.flags & TD_VIEW) ? "viw" : nullptr})
        if (ext && (r = ren_file(o.tab[0], o.tab[1], ext)) < 0)
            return r;
    return 0;
}

// The table's configuration FIL/<name>.cfg into obj; a missing file is
// no configuration (*root 0).
int rd_cfg(const char *name, prg_obj *obj, int *root)
{
    *root = 0;
    op_pool work; // the reader's own memory, freed by it on failure
    int r = fil_rdcfg(name, "FIL", work.h, obj, root);
    // Only "not found" is turned into success, and its recorded error is cleared with it; other
    // failures go back to the caller.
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
    if (r < 0)
        return r;
    prg_obj cfg{};
    if ((r = cobjinit(&cfg, 0)) < 0)
        return r;
    int root = 0;
    // With root 0 db_grant gets a null object, its sign that the table has no configuration.
    if ((r = rd_cfg(o.tab[0], &cfg, &root)) >= 0)
        r = db_grant(&d, root ? &cfg : nullptr, root);
    // Both outcomes come through here, so cfg is freed on failure as well; r already holds the
    // result to return.
    err_scope keep;
    prg_free(&cfg);
    keep.forget();
    return r;
}

// Counterpart of rd_fde_open for the srf, the description of the table as it is wanted rather than
// as it was last built.
int rd_srf_open(tab_desc *d, const char *name, pool_hdl pool)
{
    int r = fil_rdsrf(d, name, pool);
    d->pool = pool;
    return r < 0 ? r : open_server(d);
}

// A configuration object freed at the end of its scope.
struct cfg_obj {
    prg_obj o{};
    int root = 0;
    int read(const char *name)
    {
        int r = cobjinit(&o, 0);
        return r < 0 ? r : rd_cfg(name, &o, &root);
    }
    // Null when there is no configuration, so obj() and root can be handed on together without a
    // test.
    prg_obj *obj() { return root ? &o : nullptr; }
    ~cfg_obj()
    {
        err_scope keep;
        prg_free(&o);
        keep.forget();
    }
};

// The view text of FIL/<name>.viw as 8-bit text.
int rd_view(const char *name, pool_hdl pool, std::string *out)
{
    wvar_str *w = wvarstr_new(pool, 256);
    if (!w)
        return -errlast();
    int r = fil_rdviw(name, pool, w);
    if (r < 0)
        return r;
    const char16_t *t = wvarstr_text(w);
    out->clear();
    // Units below 0x100 keep their value as one byte; others become '?'. U+00E9 gives byte E9,
    // U+20AC gives '?'.
    for (int i = 0, n = wvarstr_len(w); i < n; i++)
        *out += char(t[i] < 0x100 ? t[i] : '?');
    return 0;
}

// The text travels in the bytes of d->links, cut to that field's size; a null text leaves the
// field untouched.
void set_cretext(tab_desc *d, const char *text)
{
    if (text)
        std::snprintf(reinterpret_cast<char *>(d->links), sizeof d->links, "%s", text);
}

// The progress display as revalidation hooks.
tab_progress progress_of(tv_progress *p)
{
    tab_progress h{};
    h.start = [](void *u, int32_t total) { tv_pstart(static_cast<tv_progress *>(u), total); };
    h.row = [](void *u, int32_t count, bool last) { tv_prow(static_cast<tv_progress *>(u), count, last); };
    h.endrows = [](void *u) { tv_pendrows(static_cast<tv_progress *>(u)); };
    h.index = [](void *u) { tv_pindex(static_cast<tv_progress *>(u)); };
    h.user = p;
    return h;
}

int revalid(const tv_opts &o, tab_desc *nw, tab_desc *old, cfg_obj &cfg, bool force, bool quick,
            const char *view)
{
    // The hooks keep a pointer to this local, so they are valid only during the tab_revalid call
    // below.
    tv_progress pr{o.quiet, 0, 0};
    tab_progress hooks = progress_of(&pr);
    return tab_revalid(nw, old, cfg.obj(), cfg.root, nullptr, &hooks, o.index, force, quick, o.older, o.bits,
                       view);
}

// Compares the wanted description (srf) with the previous one (fde), if there is one, and lets
// tab_revalid bring the table in line.
int tv_validate(const tv_opts &o)
{
    op_pool p;
    tab_desc nw{}, old{};
    int r = rd_srf_open(&nw, o.tab[0], p.h);
    if (r < 0)
        return r;
    std::string view;
    const bool isview = nw.flags & TD_VIEW;
    if (isview && (r = rd_view(o.tab[0], p.h, &view)) < 0)
        return r;
    set_cretext(&nw, o.cretext);
    if (filexists(o.tab[0], "fde")) {
        if ((r = rd_fde_open(&old, o.tab[0], p.h)) < 0)
            return r;
        // A table cannot turn into a view or back by revalidation; both directions are refused
        // before anything is changed.
        const bool oldview = old.flags & TD_VIEW;
        if (oldview && !isview)
            return seterr(E_NOTSUP, "srf:TABLE, fde:VIEW");
        if (!oldview && isview)
            return seterr(E_NOTSUP, "srf:VIEW, fde:TABLE");
    }
    cfg_obj cfg;
    if ((r = cfg.read(o.tab[0])) < 0)
        return r;
    // Quick mode is dropped silently unless the kind's lowest bit is clear and an old description,
    // if read, has the same kind. Kind 2 over kind 2 stays quick; kind 3 does not.
    bool quick = o.quick && (!old.pool || old.kind == nw.kind) && !(nw.kind & 1);
    return revalid(o, &nw, old.pool ? &old : nullptr, cfg, o.force, quick, isview ? view.c_str() : nullptr);
}

// Empties the table by dropping and recreating it from the srf, indexes included.
int tv_truncate(const tv_opts &o)
{
    op_pool p;
    tab_desc d{};
    int r = fil_rdsrf(&d, o.tab[0], p.h);
    if (r < 0)
        return r;
    if (d.flags & TD_VIEW)
        return seterr(E_NOTSUP, "VIEW");
    d.pool = p.h;
    if ((r = open_server(&d)) < 0)
        return r;
    cfg_obj cfg;
    // Read before the drop, so that an unreadable configuration stops the operation while the
    // table still exists.
    if ((r = cfg.read(o.tab[0])) < 0)
        return r;
    // The order matters: the new table must exist before it is opened, and be open as number 1
    // before db_creidx(1, ...) builds its indexes.
    if ((r = db_droptab(&d)) < 0 ||
        (r = db_cretab(&d, nullptr, cfg.obj(), cfg.root, d.path, o.bits, nullptr)) < 0 ||
        (r = tab_openas(&d, "NEW", 1)) < 0)
        return r;
    // Every mark is set, so that no index is left out.
    tab_marks all;
    std::memset(all, 1, sizeof all);
    r = db_creidx(1, cfg.obj(), cfg.root, o.bits, all);
    // The table is released whether or not the indexes were built; r keeps that result.
    err_scope keep;
    tab_release(0, 1, 0, -1);
    keep.forget();
    return r;
}

// FIL/<from>.srf copied to FIL/<to>.srf line by line.
int copy_srf(const char *from, const char *to)
{
    char a[256], b[256];
    int r;
    if ((r = filpath(from, "srf", a)) < 0 || (r = filpath(to, "srf", b)) < 0)
        return r;
    FILE *in = std::fopen(a, "r");
    if (!in)
        return 0;
    FILE *out = std::fopen(b, "w");
    if (!out) {
        std::fclose(in);
        return seterr_errno(b);
    }
    char line[256];
    // A line longer than the buffer passes in pieces, 300 characters as 255 and then 45, and the
    // copy is the same.
    while (std::fgets(line, sizeof line, in))
        std::fputs(line, out);
    // The error flags have to be read before fclose, which ends the streams.
    bool bad = std::ferror(in) || std::ferror(out);
    std::fclose(in);
    // Buffered output may be written only at fclose, so its result counts too. It stands first in
    // the test so that out is closed even when bad is set.
    if (std::fclose(out) != 0 || bad)
        return seterr_errno(b);
    return 0;
}

// Copy: the source dictionary must carry decimal formats (version 75 on).
int tv_copy(const tv_opts &o)
{
    op_pool p;
    tab_desc src{}, dst{};
    int version = 0;
    // Read without opening a server, so that the version and view checks can refuse the copy
    // first.
    int r = fil_rdfde(&src, o.tab[0], p.h, &version, "");
    if (r < 0)
        return r;
    src.pool = p.h;
    if (version <= 74) {
        char text[64];
        // The version is a character code: 74 prints as "Format J", and 75, 'K', is the first one
        // accepted.
        std::snprintf(text, sizeof text, "%.12s:Format %c Incorrect", o.tab[0], version);
        return seterr(E_NOTSUP, text);
    }
    if (src.flags & TD_VIEW)
        return seterr(E_NOTSUP, "VIEW");
    if ((r = open_server(&src)) < 0)
        return r;
    cfg_obj cfg;
    if ((r = cfg.read(o.tab[0])) < 0)
        return r;
    if (filexists(o.tab[1], "fde")) {
        tab_desc t2{};
        if ((r = rd_fde_open(&t2, o.tab[1], p.h)) < 0 || (r = db_tabexist(&t2)) < 0)
            return r;
        if (r)
            return seterr(E_TABEXISTS, o.tab[1]);
    }
    // The target is described by the source's srf; the lines below change its name and, on
    // request, its kind.
    if ((r = fil_rdsrf(&dst, o.tab[0], p.h)) < 0)
        return r;
    dst.pool = p.h;
    // The description names the table: the target takes t2's place in FIL.
    char *slash = std::strrchr(dst.path, '/');
    // Only the part after the last '/' is replaced: in "base/t1" the slash is at 4, at is 5 and
    // the result "base/t2". Without a slash the whole path is.
    size_t at = slash ? size_t(slash - dst.path) + 1 : 0;
    std::snprintf(dst.path + at, sizeof dst.path - at, "%s", o.tab[1]);
    // o.target counts from 1, so that 0 can mean "same kind as the source": 3 selects kind 2.
    if (o.target > 0)
        dst.kind = uint8_t(o.target - 1);
    set_cretext(&dst, o.cretext);
    if ((r = open_server(&dst)) < 0)
        return r;
    bool quick = o.quick && dst.kind == src.kind && !(src.kind & 1);
    // Force is passed as true whatever o.force says, and view as null because views were refused
    // above.
    if ((r = revalid(o, &dst, &src, cfg, true, quick, nullptr)) < 0)
        return r;
    return copy_srf(o.tab[0], o.tab[1]);
}

} // namespace

// The steps run in this order and the first failure ends the start. clsinit fills the two values
// that tool_clsini takes, and aplini_load comes after the table layer's registration in dbv_init.
int tv_start()
{
    int r;
    if ((r = inicom("", nullptr)) < 0 || (r = rq_init()) < 0)
        return r;
    rq_setobjchk(lang_objchk);
    rq_setlinks(lang_nodelinks);
    woptini();
    // Fresh classes: the table layer registers its own system variables
    // (qsvmem among them), which takes the parameter files' value again.
    int cls_v = 0, cls_s = 0;
    if ((r = clsinit(&cls_v, &cls_s)) < 0 || (r = tool_clsini(0, cls_v, cls_s)) < 0)
        return r;
    if ((r = fsrsetup()) < 0 || (r = dbv_init()) < 0)
        return r;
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
    case tv_mode::truncate: return tv_truncate(o);
    default: return tv_validate(o);
    }
}

// The operations leave the channels from open_server open for reuse; ending them is left to this
// call.
void tv_end() { srv_endall(); }
