// Table creation, revalidation and rights.
#include "engine/data/tabcre.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "comm/chan.h"
#include "engine/data/dbproto.h"
#include "engine/data/dbreq.h"
#include "engine/data/srf.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "runtime/obj.h"
#include "runtime/err.h"
#include "runtime/path.h"
#include "runtime/val.h"

namespace {

bool samename(const char *a, const char *b) { return std::strncmp(a, b, TAB_NAMEMAX) == 0; }

// Whether the element length is part of a field's identity for its kind.
bool len_counts(int kind)
{
    switch (kind) {
    case K_STR8: case K_DATE: case K_BCD: case K_STR8Z: case K_WSTR: case K_BLOCK: case K_STR:
        return true;
    default:
        return false;
    }
}

bool samefield(const fld_desc &n, const fld_desc &o)
{
    if (!samename(n.name, o.name) || n.kind != o.kind || n.dim != o.dim) return false;
    if (o.kind == K_DEC) return n.dec == o.dec;
    return !len_counts(o.kind) || n.elen == o.elen;
}

bool sameindex(const tab_idx &n, const tab_idx &o)
{
    if (n.nparts != o.nparts || n.flags != o.flags) return false;
    for (int p = 0; p < n.nparts && p < TAB_NPART; p++)
        if (n.part[p].field != o.part[p].field || n.part[p].desc != o.part[p].desc) return false;
    return true;
}

}  // namespace

int cmpfld(const tab_desc *nw, const tab_desc *old, int *added)
{
    if (added) *added = 0;
    bool same = nw->kind == old->kind && nw->nfld >= old->nfld;
    for (int i = 0; same && i < old->nfld; i++) same = samefield(nw->fld[i], old->fld[i]);
    for (int i = old->nfld; same && i < nw->nfld; i++)
        same = nw->fld[i].kind != K_BLOCK && nw->fld[i].kind != K_STR;
    if (same) {
        if (added) *added = nw->nfld - old->nfld;
        return 0;
    }
    for (int i = 0; i < old->nfld; i++)
        for (int j = 0; j < nw->nfld; j++)
            if (samename(nw->fld[j].name, old->fld[i].name) && nw->fld[j].kind != old->fld[i].kind) return 2;
    return 1;
}

void tab_idxdiff(const tab_desc *nw, const tab_desc *old, tab_marks create, tab_marks drop)
{
    std::memset(create, 0, sizeof(tab_marks));
    std::memset(drop, 0, sizeof(tab_marks));
    for (int i = 0; i < nw->nidx && i < TAB_NINDEX; i++) create[i] = 1;
    for (int j = 0; j < old->nidx && j < TAB_NINDEX; j++) {
        drop[j] = 1;
        for (int i = 0; i < nw->nidx && i < TAB_NINDEX; i++)
            if (samename(nw->idx[i].name, old->idx[j].name)) {
                if (sameindex(nw->idx[i], old->idx[j])) create[i] = drop[j] = 0;
                break;
            }
    }
}

int tab_tmpname(const char *path, tab_existfn exists, void *user, char *out)
{
    static unsigned counter = 0;
    const char *slash = std::strrchr(path, '/');
    int dirlen = slash ? int(slash - path) + 1 : 0;
    const char *name = path + dirlen;
    for (int tries = 0; tries < 1000; tries++) {
        char tail[64];
        std::snprintf(tail, sizeof tail, "F_%.*s_%ld_%u", TAB_NAMEMAX, name, long(getpid()), ++counter);
        for (char *c = tail; *c; c++)
            if (*c == '%' || *c == '.' || *c == '-') *c = '_';
        if (dirlen + std::strlen(tail) > 255) return seterr(E_NAMELEN, path);
        std::snprintf(out, 256, "%.*s%s", dirlen, path, tail);
        int r = exists(out, user);
        if (r <= 0) return r;
    }
    return seterr(E_INUSE, path);
}

// ---------------------------------------------------------------- requests

namespace {

// Sends a session request built by the protocol module and reads its status.
int session(const tab_desc *d, const dbp_req &q, int len)
{
    if (len < 0) return len;
    int r = com_send(d->channel, 0, q.data, len);
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

const char *after_bang(const char *loc)
{
    const char *bang = std::strchr(loc, '!');
    return bang ? bang + 1 : loc;
}

const char *last_folder()
{
    const char *last = folder_tab[0].name;
    for (int i = 1; i < FOLD_MAX && folder_tab[i].name[0]; i++) last = folder_tab[i].name;
    return last;
}

int exists_cb(const char *path, void *user)
{
    tab_desc t = *static_cast<const tab_desc *>(user);
    std::snprintf(t.path, sizeof t.path, "%s", path);
    return db_tabexist(&t);
}

}  // namespace

int db_droptab(const tab_desc *d)
{
    dbp_req q;
    int r = session(d, q, dbp_droptab(&q, d->kind, (d->flags & TD_VIEW) ? 1 : 0, d->path));
    if (r == 0 || r == -E_NOTFOUND) {
        if (r) clrerr();
        return 0;
    }
    if (r == 1) return seterr(E_PERM, d->path);
    return r < 0 ? seterr(-r, d->path) : 0;
}

int db_tabexist(const tab_desc *d)
{
    dbp_req q;
    return session(d, q, dbp_exists(&q, d->kind, d->path, after_bang(d->loc)));
}

int tblmov(const tab_desc *old, const tab_desc *nw)
{
    if (old->kind != nw->kind) return seterr(E_BADARG, "tblmov");
    dbp_req q;
    return session(old, q, dbp_alter(&q, old->kind, (old->flags & TD_VIEW) ? 1 : 0, old->path, nw->path,
                                     last_folder()));
}

int tab_swapin(const tab_desc *d, const char *tmp_path)
{
    tab_desc backup = *d, fresh = *d;
    std::snprintf(fresh.path, sizeof fresh.path, "%s", tmp_path);
    int r = tab_tmpname(d->path, exists_cb, const_cast<tab_desc *>(d), backup.path);
    if (r < 0 || (r = tblmov(d, &backup)) < 0) return r;
    if ((r = tblmov(&fresh, d)) < 0) {
        err_scope keep;
        if (tblmov(&backup, d) < 0) keep.forget();
        return r;
    }
    return db_droptab(&backup);
}

// ---------------------------------------------------------------- rights

namespace {

// Appends a text node over a 16-bit string constant to the chain *head.
int text_node(prg_obj *req, int *head, const char16_t *text)
{
    int s = stfstu(req, text);
    if (s < 0) return s;
    int c = addexp(req, K_WSTR, s, 0, 0, 0, 0);
    if (c < 0) return c;
    int node = addexp(req, N_CFGITEM, c, 0, 0, 0, 0);
    if (node < 0) return node;
    if (!*head) *head = node;
    else if ((c = upepnx(req, *head, node)) < 0) return c;
    return 0;
}

int text_node8(prg_obj *req, int *head, const char *text)
{
    char16_t w[256];
    int i = 0;
    for (; text[i] && i < 255; i++) w[i] = char16_t(static_cast<unsigned char>(text[i]));
    w[i] = 0;
    return text_node(req, head, w);
}

}  // namespace

int tab_rights(prg_obj *req, prg_obj *cfg, int root, int kind)
{
    int head = 0, r;
    int item = cfg ? cfgnod("SECURITY", kind, cfg, root) : 0;
    if (item < 0) return item;
    // Items chain backwards: the block's first text is the last one met.
    int first = 0;
    for (int i = item, guard = 0; i > 0 && guard < 0xFFFF; i = prg_exp(cfg, i)->w[5], guard++) {
        if (prg_exp(cfg, i)->w[0] != N_CFGITEM) break;
        first = i;
    }
    const char16_t *text = first ? prg_stu(cfg, prg_exp(cfg, first)->w[2]) : nullptr;
    if ((r = text ? text_node(req, &head, text) : text_node8(req, &head, "LEVEL1")) < 0) return r;
    for (int i = 1; i < FOLD_MAX && folder_tab[i].name[0]; i++)
        if ((r = text_node8(req, &head, folder_tab[i].name)) < 0) return r;
    return head;
}

int db_grant(tab_desc *d, prg_obj *cfg, int root)
{
    prg_obj req{};
    int r = cobjinit(&req, 0);
    if (r < 0) return r;
    int head = tab_rights(&req, cfg, root, d->kind);
    r = head < 0 ? head : db_sendrights(d, &req, head);
    prg_free(&req);
    return r;
}
