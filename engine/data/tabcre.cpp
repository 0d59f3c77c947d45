// Table creation, revalidation and rights.
#include "engine/data/tabcre.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "comm/chan.h"
#include "engine/data/dbproto.h"
#include "engine/data/dbreq.h"
#include "engine/data/fde.h"
#include "engine/data/otab.h"
#include "engine/data/srf.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/val.h"

namespace {

// Names count as equal when their first TAB_NAMEMAX characters agree, the same length the request
// builders below cut names to.
bool samename(const char *a, const char *b) { return std::strncmp(a, b, TAB_NAMEMAX) == 0; }

// Whether the element length is part of a field's identity for its kind.
bool len_counts(int kind)
{
    switch (kind) {
    case K_STR8:
    case K_DATE:
    case K_BCD:
    case K_STR8Z:
    case K_WSTR:
    case K_BLOCK:
    case K_STR: return true;
    default: return false;
    }
}

// Decides whether an existing column can stay as it is. A decimal is compared by its dec alone,
// which is also what field_chain sends for it in place of elen; for kinds outside len_counts a
// differing elen is ignored.
bool samefield(const fld_desc &n, const fld_desc &o)
{
    if (!samename(n.name, o.name) || n.kind != o.kind || n.dim != o.dim)
        return false;
    if (o.kind == K_DEC)
        return n.dec == o.dec;
    return !len_counts(o.kind) || n.elen == o.elen;
}

// Leaves the index name out: tab_idxdiff has already matched it. Parts must agree in order as well
// as content, so the same fields in another order make a different index.
bool sameindex(const tab_idx &n, const tab_idx &o)
{
    if (n.nparts != o.nparts || n.flags != o.flags)
        return false;
    for (int p = 0; p < n.nparts && p < TAB_NPART; p++)
        if (n.part[p].field != o.part[p].field || n.part[p].desc != o.part[p].desc)
            return false;
    return true;
}

} // namespace

// Answers 0 when the old fields are an unchanged prefix of the new ones, 2 when a field kept its
// name but changed kind, and 1 for other differences. With 5 old fields and 7 new ones whose first
// 5 match, the result is 0 and *added is 2; on 1 or 2 *added stays 0. tab_revalid alters in place
// only on 0 and keeps off the server-side copy on 2.
int cmpfld(const tab_desc *nw, const tab_desc *old, int *added)
{
    if (added)
        *added = 0;
    bool same = nw->kind == old->kind && nw->nfld >= old->nfld;
    for (int i = 0; same && i < old->nfld; i++)
        same = samefield(nw->fld[i], old->fld[i]);
    // An appended K_BLOCK or K_STR field rules out the in-place change, so the table is rebuilt.
    for (int i = old->nfld; same && i < nw->nfld; i++)
        same = nw->fld[i].kind != K_BLOCK && nw->fld[i].kind != K_STR;
    if (same) {
        if (added)
            *added = nw->nfld - old->nfld;
        return 0;
    }
    for (int i = 0; i < old->nfld; i++)
        for (int j = 0; j < nw->nfld; j++)
            if (samename(nw->fld[j].name, old->fld[i].name) && nw->fld[j].kind != old->fld[i].kind)
                return 2;
    return 1;
}

// Starts with every new index to create and every old one to drop, then clears both marks for a
// pair equal in name and definition. An index whose definition changed keeps both marks and is
// thus dropped and made again. create is numbered by nw's indexes, drop by old's, so the two must
// not be exchanged.
void tab_idxdiff(const tab_desc *nw, const tab_desc *old, tab_marks create, tab_marks drop)
{
    // The size is taken from the type because an array parameter is a pointer here, and sizeof
    // create would give the pointer's size.
    std::memset(create, 0, sizeof(tab_marks));
    std::memset(drop, 0, sizeof(tab_marks));
    for (int i = 0; i < nw->nidx && i < TAB_NINDEX; i++)
        create[i] = 1;
    for (int j = 0; j < old->nidx && j < TAB_NINDEX; j++) {
        drop[j] = 1;
        for (int i = 0; i < nw->nidx && i < TAB_NINDEX; i++)
            if (samename(nw->idx[i].name, old->idx[j].name)) {
                if (sameindex(nw->idx[i], old->idx[j]))
                    create[i] = drop[j] = 0;
                break;
            }
    }
}

// Builds a name in the same folder as path from its last component, the process id and a counter.
// For "dir/cust.x", process 812 and counter 3 the result is "dir/F_cust_x_812_3". out needs 256
// bytes and must not be path itself, which is read again on each try.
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
            if (*c == '%' || *c == '.' || *c == '-')
                *c = '_';
        // Checked before out is written, so the name is refused rather than cut; a cut name could
        // lose the counter that makes it differ from the others.
        if (dirlen + std::strlen(tail) > 255)
            return seterr(E_NAMELEN, path);
        std::snprintf(out, 256, "%.*s%s", dirlen, path, tail);
        int r = exists(out, user);
        // 0 from exists means the name is free and ends the search with success; a negative value
        // is an error and ends it too. A positive one means the name is taken and the next counter
        // value is tried.
        if (r <= 0)
            return r;
    }
    return seterr(E_INUSE, path);
}

// ---------------------------------------------------------------- requests

namespace {

// Sends a session request built by the protocol module and reads its status.
int session(const tab_desc *d, const dbp_req &q, int len)
{
    // Callers build the request inside the argument list, so a builder's error arrives here as len
    // and nothing is sent. q is a reference, which lets this body see what the builder has just
    // filled in.
    if (len < 0)
        return len;
    int r = com_send(d->channel, 0, q.data, len);
    return r < 0 ? r : dbp_status(d->channel, d->kind);
}

const char *after_bang(const char *loc)
{
    const char *bang = std::strchr(loc, '!');
    return bang ? bang + 1 : loc;
}

// The folder table ends at its first empty name; entry 0 is the answer when no further entry is
// named.
const char *last_folder()
{
    const char *last = folder_tab[0].name;
    for (int i = 1; i < FOLD_MAX && folder_tab[i].name[0]; i++)
        last = folder_tab[i].name;
    return last;
}

// Existence test for tab_tmpname: user is a descriptor that supplies kind, channel and location.
// The path is replaced in a copy, so the caller's descriptor keeps its own.
int exists_cb(const char *path, void *user)
{
    tab_desc t = *static_cast<const tab_desc *>(user);
    std::snprintf(t.path, sizeof t.path, "%s", path);
    return db_tabexist(&t);
}

} // namespace

// A table that is already gone counts as dropped, and its error is cleared. That lets cleanup
// paths call this without knowing how far the work got. Status 1 becomes a rights error, and other
// errors are raised again under the table's path.
int db_droptab(const tab_desc *d)
{
    dbp_req q;
    int r = session(d, q, dbp_droptab(&q, d->kind, (d->flags & TD_VIEW) ? 1 : 0, d->path));
    if (r == 0 || r == -E_NOTFOUND) {
        if (r)
            clrerr();
        return 0;
    }
    if (r == 1)
        return seterr(E_PERM, d->path);
    return r < 0 ? seterr(-r, d->path) : 0;
}

int db_tabexist(const tab_desc *d)
{
    dbp_req q;
    return session(d, q, dbp_exists(&q, d->kind, d->path, after_bang(d->loc)));
}

// Renames old's path to nw's over old's channel. Of nw only kind and path are used, so a copy of
// the descriptor with another path is enough.
int tblmov(const tab_desc *old, const tab_desc *nw)
{
    if (old->kind != nw->kind)
        return seterr(E_BADARG, "tblmov");
    dbp_req q;
    return session(
        old, q, dbp_alter(&q, old->kind, (old->flags & TD_VIEW) ? 1 : 0, old->path, nw->path, last_folder()));
}

// Puts the table at tmp_path in the place of d by two renames: d to a free backup name, then the
// new table to d's name. The old rows exist under the backup name until both have worked, and only
// then is the backup dropped.
int tab_swapin(const tab_desc *d, const char *tmp_path)
{
    tab_desc backup = *d, fresh = *d;
    std::snprintf(fresh.path, sizeof fresh.path, "%s", tmp_path);
    int r = tab_tmpname(d->path, exists_cb, const_cast<tab_desc *>(d), backup.path);
    if (r < 0 || (r = tblmov(d, &backup)) < 0)
        return r;
    // If the second rename fails, the first is undone so that d's name leads to the old table
    // again. The code returned is that of the failed rename, whatever the undoing gives.
    if ((r = tblmov(&fresh, d)) < 0) {
        err_scope keep;
        if (tblmov(&backup, d) < 0)
            keep.forget();
        return r;
    }
    return db_droptab(&backup);
}

// ---------------------------------------------------------------- rights

namespace {

// Appends a text node (word 2: the text's position in the request's
// 16-bit string table) to the chain *head.
int text_node(prg_obj *req, int *head, const char16_t *text)
{
    int s = stfstu(req, text);
    if (s < 0)
        return s;
    int node = addexp(req, N_CFGITEM, s, 0, 0, 0, 0);
    if (node < 0)
        return node;
    if (!*head)
        *head = node;
    else if ((s = upepnx(req, *head, node)) < 0)
        return s;
    return 0;
}

int text_node8(prg_obj *req, int *head, const char *text)
{
    std::u16string w;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (const char *c = text; *c; c++)
        w += char16_t(static_cast<unsigned char>(*c));
    return text_node(req, head, w.c_str());
}

} // namespace

// Builds the text chain for a rights request and returns its head: first the security level, then
// the folder names from entry 1 on. The level comes from the configuration's SECURITY block, or is
// LEVEL1 when there is no configuration or no such block.
int tab_rights(prg_obj *req, prg_obj *cfg, int root, int kind)
{
    int head = 0, r;
    int item = cfg ? cfgnod("SECURITY", kind, cfg, root) : 0;
    if (item < 0)
        return item;
    // Items chain backwards: the block's first text is the last one met.
    int first = 0;
    // Follows the links in word 5 and stops at a node of another type; guard ends the walk after
    // 65535 steps should the links form a loop.
    for (int i = item, guard = 0; i > 0 && guard < 0xFFFF; i = prg_exp(cfg, i)->w[5], guard++) {
        if (prg_exp(cfg, i)->w[0] != N_CFGITEM)
            break;
        first = i;
    }
    const char16_t *text = first ? prg_stu(cfg, prg_exp(cfg, first)->w[2]) : nullptr;
    if ((r = text ? text_node(req, &head, text) : text_node8(req, &head, "LEVEL1")) < 0)
        return r;
    for (int i = 1; i < FOLD_MAX && folder_tab[i].name[0]; i++)
        if ((r = text_node8(req, &head, folder_tab[i].name)) < 0)
            return r;
    return head;
}

int db_grant(tab_desc *d, prg_obj *cfg, int root)
{
    prg_obj req{};
    int r = cobjinit(&req, 0);
    if (r < 0)
        return r;
    int head = tab_rights(&req, cfg, root, d->kind);
    r = head < 0 ? head : db_sendrights(d, &req, head);
    prg_free(&req);
    return r;
}

// ---------------------------------------------------------------- creation

namespace {

// The position of an 8-bit text in the request's 16-bit string table.
int wstr_const(prg_obj *req, const char *text)
{
    std::u16string w;
    for (const char *c = text; *c; c++)
        w += char16_t(static_cast<unsigned char>(*c));
    return stfstu(req, w.c_str());
}

// Appends node to the chain *head (word 5).
int chain_add(prg_obj *req, int *head, int node)
{
    if (node < 0)
        return node;
    if (!*head) {
        *head = node;
        return 0;
    }
    int r = upepnx(req, *head, node);
    return r < 0 ? r : 0;
}

// The field nodes of fields [from, d->nfld) chained first to last.
int field_chain(prg_obj *req, const tab_desc *d, int from)
{
    // With no fields in the range the head stays 0, which means an empty chain.
    int head = 0, r;
    for (int i = from; i < d->nfld; i++) {
        const fld_desc &f = d->fld[i];
        char name[TAB_NAMEMAX + 1];
        std::snprintf(name, sizeof name, "%.*s", TAB_NAMEMAX, f.name);
        int c = wstr_const(req, name);
        if (c < 0)
            return c;
        // The length slot carries the number of decimals for a K_DEC field.
        int len = f.kind == K_DEC ? f.dec : f.elen;
        if ((r = chain_add(req, &head, addexp(req, N_EMPTY, c, len, f.dim, f.kind, 0))) < 0)
            return r;
    }
    return head;
}

// A session request without arguments on d's channel and its status.
int sess_simple(const tab_desc *d, int code)
{
    dbp_req q;
    return session(d, q, dbp_simple(&q, d->kind, code));
}

// The index node of index i of d (its parts chained below it).
int index_node(prg_obj *req, const tab_desc *d, int n, int i)
{
    const tab_idx &x = d->idx[i];
    int parts = 0, r;
    for (int p = 0; p < x.nparts && p < TAB_NPART; p++) {
        const tab_part &pt = x.part[p];
        // The table number sits in the low byte and the kind above it: table 1 of kind 3 gives 1 +
        // 768 = 769. The number must therefore stay below 256.
        int fld = addexp(req, N_FIELD, n + 256 * d->kind, pt.off, pt.len, pt.kind, 0);
        if (fld < 0)
            return fld;
        if ((r = chain_add(req, &parts, addexp(req, N_KEYNAME, fld, pt.desc, 0, 0, 0))) < 0)
            return r;
    }
    char name[TAB_NAMEMAX + 1];
    std::snprintf(name, sizeof name, "%.*s", TAB_NAMEMAX, x.name);
    int c = wstr_const(req, name);
    if (c < 0)
        return c;
    // The part count is sent as 0 for an index whose flags are 0.
    return addexp(req, N_EMPTY, c, parts, x.flags ? x.nparts : 0, 0, 0);
}

// The marked indexes' nodes chained from the last marked to the first;
// *count gets their number, heads (may be null) each one's configuration
// chain.
int index_chain(prg_obj *req, const tab_desc *d, int n, const tab_marks marks, int *count, prg_obj *cfg,
                int root, uint16_t *heads)
{
    int head = 0, r;
    *count = 0;
    for (int i = d->nidx - 1; i >= 0; i--) {
        if (i >= TAB_NINDEX || !marks[i])
            continue;
        if ((r = chain_add(req, &head, index_node(req, d, n, i))) < 0)
            return r;
        ++*count;
        if (!cfg || !heads)
            continue;
        char name[TAB_NAMEMAX + 1];
        std::snprintf(name, sizeof name, "%.*s", TAB_NAMEMAX, d->idx[i].name);
        int item = cfgnod(name, d->kind, cfg, root);
        if (item < 0)
            return item;
        int items = item ? cfg_items(cfg, item, req) : 0;
        if (items < 0)
            return items;
        // Stored under the index's own number, not its place in the chain; entries of unmarked
        // indexes keep the caller's value, so the caller zeroes the array.
        heads[i] = uint16_t(items);
    }
    return head;
}

// A request object freed at the end of its scope.
struct req_obj {
    prg_obj o{};
    int init() { return cobjinit(&o, 0); }
    ~req_obj()
    {
        err_scope keep;
        prg_free(&o);
        keep.forget();
    }
};

} // namespace

// Gathers fields, configuration and rights as chains in one request object, whose node numbers are
// then sent together. For a view, the field chain is replaced by a single node with the view text.
int db_cretab(tab_desc *d, const char *oldname, prg_obj *cfg, int root, const char *cfgpath, int flag,
              const char *view)
{
    req_obj req;
    int r = req.init();
    if (r < 0)
        return r;
    int fields;
    if (view) {
        int head = 0;
        fields = text_node8(&req.o, &head, view);
        if (fields >= 0)
            fields = head;
    } else {
        fields = field_chain(&req.o, d, 0);
    }
    if (fields < 0)
        return fields;
    int cfghead = 0;
    if (cfg && root) {
        const char *slash = cfgpath ? std::strchr(cfgpath, '/') : nullptr;
        // The block is looked up by the path after its first slash, "cust" for "data/cust".
        // cfgpath exists because d->path may be a temporary name, as in tab_revalid, which no
        // configuration block would carry.
        int item = cfgnod(slash ? slash + 1 : (cfgpath ? cfgpath : d->path), d->kind, cfg, root);
        if (item < 0)
            return item;
        if (item && (cfghead = cfg_items(cfg, item, &req.o)) < 0)
            return cfghead;
    }
    int rights = tab_rights(&req.o, cfg && root ? cfg : nullptr, root, d->kind);
    if (rights < 0)
        return rights;
    r = db_sendcre(d, &req.o, fields, cfghead, rights, oldname, flag);
    return r < 0 ? r : 0;
}

int db_creidx(int n, prg_obj *cfg, int root, int flag, const tab_marks marks)
{
    tab_desc *d;
    int r = tab_get(n, &d);
    if (r < 0)
        return r;
    req_obj req;
    if ((r = req.init()) < 0)
        return r;
    uint16_t heads[TAB_NINDEX] = {};
    int count = 0;
    int head = index_chain(&req.o, d, n, marks, &count, cfg && root ? cfg : nullptr, root, heads);
    if (head < 0)
        return head;
    // With no index marked nothing is sent, and the call succeeds.
    if (!count)
        return 0;
    r = db_crindex(d, &req.o, head, heads, flag);
    return r < 0 ? r : 0;
}

// Checks the marked indexes for duplicate keys before they are created; tab_revalid takes a
// positive answer as duplicates found.
int tab_dupchk(int n, const tab_marks marks)
{
    tab_desc *d;
    int r = tab_get(n, &d);
    if (r < 0)
        return r;
    req_obj req;
    if ((r = req.init()) < 0)
        return r;
    int count = 0;
    int head = index_chain(&req.o, d, n, marks, &count, nullptr, 0, nullptr);
    if (head < 0 || !count)
        return head < 0 ? head : 0;
    // The chain head has to fit in one byte, so 255 passes and 256 is refused.
    if (head > 0xFF)
        return seterr(E_BADARG, "tab_dupchk");
    return db_dupkey(d, count, &req.o, head);
}

int tab_dropidx(int n, const tab_marks marks)
{
    tab_desc *d;
    int r = tab_get(n, &d);
    if (r < 0)
        return r;
    req_obj req;
    if ((r = req.init()) < 0)
        return r;
    int head = 0;
    // marks follows the index numbers of table n's own description, so n must be open under the
    // description the marks were computed from.
    for (int i = 0; i < d->nidx && i < TAB_NINDEX; i++) {
        if (!marks[i])
            continue;
        char name[TAB_NAMEMAX + 1];
        std::snprintf(name, sizeof name, "%.*s", TAB_NAMEMAX, d->idx[i].name);
        if ((r = text_node8(&req.o, &head, name)) < 0)
            return r;
    }
    if (!head)
        return 0;
    if (head > 0xFF)
        return seterr(E_BADARG, "tab_dropidx");
    r = db_dropidx(d, &req.o, head);
    return r < 0 ? r : 0;
}

// Table n must be open with its new description, in which the last count fields are those the
// server does not have yet. With 7 fields and count 2, fields 5 and 6 are sent. The change runs in
// a transaction of its own, committed before returning.
int tab_addcols(int n, int count)
{
    tab_desc *d;
    int r = tab_get(n, &d);
    if (r < 0)
        return r;
    if (count <= 0)
        return 0;
    if (count > d->nfld)
        return seterr(E_BADARG, "tab_addcols");
    req_obj req;
    if ((r = req.init()) < 0)
        return r;
    int head = field_chain(&req.o, d, d->nfld - count);
    if (head < 0)
        return head;
    if ((r = sess_simple(d, DS_BEGIN)) < 0)
        return r;
    if ((r = db_altertab(d, &req.o, head)) < 0) {
        err_scope keep;
        sess_simple(d, DS_ROLLBACK);
        keep.forget();
        return r;
    }
    r = sess_simple(d, DS_COMMIT);
    return r < 0 ? r : 0;
}

// ---------------------------------------------------------------- row copy

int tab_copyrows(int nw, int old, const tab_rowhooks *rows, const tab_progress *prog, int index,
                 bool serverside)
{
    tab_desc *dn, *dold;
    int r;
    if ((r = tab_get(nw, &dn)) < 0 || (r = tab_get(old, &dold)) < 0)
        return r;
    int32_t total = db_count(old, 0);
    if (total < 0)
        return total;
    if (prog && prog->start)
        prog->start(prog->user, total);
    int32_t uniq;
    {
        err_scope keep; // a table without unique numbers answers 0
        uniq = db_uniqid(old);
        if (uniq < 0)
            uniq = 0;
        keep.forget();
    }
    // With 10 rows, a unique number of 25 gives 25, while 0 or 10 gives 11: the result is always
    // above the row count.
    int32_t seq = uniq > total ? uniq : total + 1;
    if (rows && rows->start && (r = rows->start(rows->user)) < 0)
        return r;
    if ((r = sess_simple(dn, DS_BEGIN)) < 0)
        return r;
    int32_t count = 0;
    if (serverside) {
        // One statement: the progress shows its rows when it ends.
        if ((r = db_inssel(old, nw)) >= 0) {
            count = r;
            if (prog && prog->row)
                prog->row(prog->user, count, true);
        }
    } else {
        // One range read over the old table, then its next rows: the
        // server keeps one cursor for the whole copy.
        for (bool first = true; count < total; first = false) {
            int st = first ? rd_range(old, index, 0, 0, nullptr, nullptr, 0, 0, 0)
                           : rd_reco1(old, index, 0, 0, 2, nullptr, RD_RANGE, 0);
            if (st < 0) {
                r = seterr(E_FORMAT, dold->path);
                break;
            }
            if (st != 0)
                break; // fewer rows than counted
            if ((r = tab_razrec(nw)) < 0 || (r = tab_reccopy(dold->recclass, nw, 0, 1)) < 0)
                break;
            // The hook runs between the field copy and the write, so what it changes in the new
            // record is what gets stored.
            if (rows && rows->row && (r = rows->row(rows->user, nw, old)) < 0)
                break;
            if ((r = db_write(nw)) < 0)
                break;
            ++count;
            if (prog && prog->row)
                prog->row(prog->user, count, count == total);
            // Splits a long copy into several transactions. A later rollback then undoes just the
            // rows since the last commit: with every = 500 and a failure at row 1201, 1000 rows
            // stay. The caller has to discard the table, as tab_revalid does.
            if (prog && prog->every > 0 && count % prog->every == 0 &&
                ((r = sess_simple(dn, DS_COMMIT)) < 0 || (r = sess_simple(dn, DS_BEGIN)) < 0))
                break;
        }
    }
    // Errors in the copy break out of the loop instead of returning, so the closing hooks and the
    // rollback below still run.
    if (prog && prog->endrows)
        prog->endrows(prog->user);
    if (rows && rows->end) {
        int e = rows->end(rows->user);
        // An error from the end hook turns the commit into a rollback, but does not replace an
        // earlier error.
        if (r >= 0 && e < 0)
            r = e;
    }
    if (r < 0) {
        err_scope keep;
        sess_simple(dn, DS_ROLLBACK);
        keep.forget();
    } else if ((r = sess_simple(dn, DS_COMMIT)) >= 0) {
        r = 0;
    }
    if (prog && prog->end)
        prog->end(prog->user);
    return r < 0 ? r : seq;
}

// ---------------------------------------------------------------- revalidation

int tab_openas(const tab_desc *d, const char *alias, int n)
{
    pool_hdl pool = tab_pool();
    if (!pool)
        return -errlast();
    int r = fil_ld(d, pool, n, alias, 13, 1);
    if (r < 0) {
        err_scope keep;
        kvg_free(pool);
        keep.forget();
        return r;
    }
    return 0;
}

namespace {

void close_all()
{
    err_scope keep;
    tab_release(0, 1, 0, -1);
    keep.forget();
}

} // namespace

// Brings the stored table in line with nw by one of two routes. Rebuilding creates a new table,
// copies the rows and, if the path is unchanged, swaps it in; otherwise the table is altered in
// place by adding columns and replacing indexes. Both end with the description written and the
// missing indexes created. Throughout, table number 1 is the new table and 2 the old one.
int tab_revalid(const tab_desc *nw, const tab_desc *old, prg_obj *cfg, int root, const tab_rowhooks *rows,
                const tab_progress *prog, int index, bool force, bool serverside, bool older, int bits,
                const char *view)
{
    const bool haveold = old && old->pool;
    const bool differ = !haveold || std::strcmp(nw->path, old->path) != 0;
    int r = 0;
    bool exists = false;
    if (haveold) {
        if ((r = db_tabexist(old)) < 0)
            return r;
        exists = r != 0;
    }
    int added = 0, cmp = exists ? cmpfld(nw, old, &added) : 1;
    // When this is false, old is present, exists on the server and has nw's path; the in-place
    // branch below relies on that when it uses old.
    const bool recreate = differ || !exists || view || cmp != 0 || force;

    tab_desc work = *nw;
    char tmp[256] = "";
    bool created = false;
    if (recreate) {
        // The old table still holds the wanted name, so the new one is built under a temporary
        // name. A non-empty tmp later tells that a swap is due. With different paths the new table
        // is created under its own name at once, and the old one is left alone.
        if (!differ && exists) {
            tab_desc probe = *nw;
            if ((r = tab_tmpname(nw->path, exists_cb, &probe, tmp)) < 0)
                return r;
            std::snprintf(work.path, sizeof work.path, "%s", tmp);
        }
        r = db_cretab(&work, exists ? old->path : nullptr, cfg, root, nw->path, bits, view);
        if (r < 0)
            return r;
        created = true;
    }
    if (exists && recreate) {
        // A copy index reads the old table by its dictionary key set.
        // Without one, a database server's table is read by its first key:
        // only the text drivers read next without a key (in file order).
        bool oldtext = old->kind == DK_DAT || old->kind == DK_DT2;
        int copyidx = index == 0 && !oldtext && old->nidx > 0 ? 1 : index;
        if ((r = tab_openas(&work, "NEW", 1)) >= 0 && (r = tab_openas(old, "OLD", 2)) >= 0 &&
            (!copyidx || (r = tab_dictkeys(2)) >= 0) && !view) {
            // The text drivers have no server-side copy (they answer it
            // without copying): their rows always go through here.
            bool text = work.kind == DK_DAT || work.kind == DK_DT2 || oldtext;
            // Row hooks cannot run inside a single server statement, and a field that changed kind
            // (cmp 2) goes through the row-by-row field copy.
            bool quick = serverside && !rows && cmp != 2 && !text;
            int32_t seq = tab_copyrows(1, 2, rows, prog, copyidx, quick);
            r = seq < 0 ? seq : db_sequence(1, seq > 1 ? seq : 1);
        }
        // Both tables are closed before the renames, since number 1 was opened under the temporary
        // path; it is opened again below under the real one.
        close_all();
    }
    // Up to here the old table has only been read, so dropping the new one restores the former
    // state.
    if (r < 0) {
        if (created) {
            err_scope keep;
            db_droptab(&work);
            keep.forget();
        }
        return r;
    }
    if (tmp[0] && (r = tab_swapin(nw, tmp)) < 0) {
        err_scope keep;
        db_droptab(&work); // the old table keeps the real name
        keep.forget();
        return r;
    }

    tab_marks cre{}, drop{};
    if ((r = tab_openas(nw, "NEW", 1)) < 0)
        return r;
    if (recreate) {
        // A newly created table has no indexes yet, so all are marked; marks beyond nidx are
        // ignored by index_chain.
        std::memset(cre, 1, sizeof cre);
    } else {
        // Columns come first because a new index may cover one of them.
        if ((r = tab_addcols(1, added)) < 0) {
            close_all();
            return r;
        }
        if (bits & TV_ALLIDX) {
            std::memset(cre, 1, sizeof cre);
            std::memset(drop, 1, sizeof drop);
        } else {
            tab_idxdiff(nw, old, cre, drop);
        }
        // Only indexes about to be created and with flag bit 0 set are checked: flags 1 or 3
        // qualify, 0 or 2 do not. The check precedes the drop, so duplicates are reported while
        // the old indexes are still there.
        tab_marks uniq{};
        for (int i = 0; i < nw->nidx && i < TAB_NINDEX; i++)
            uniq[i] = cre[i] && (nw->idx[i].flags & 1);
        if ((r = tab_dupchk(1, uniq)) > 0)
            r = seterr(E_INUSE, nw->path);
        tab_desc *od = nullptr;
        // The drop marks are numbered by old's indexes, so the drop goes through table 2, opened
        // with the old description.
        if (r >= 0 && (r = tab_openas(old, "OLD", 2)) >= 0 && (r = tab_dropidx(2, drop)) >= 0 &&
            (r = tab_get(2, &od)) >= 0)
            r = db_grant(od, cfg && root ? cfg : nullptr, root);
        if (r < 0) {
            close_all();
            return r;
        }
    }
    // Index creation waits for this write to succeed; a view gets no indexes.
    if ((r = fil_wrfde(nw, older)) >= 0) {
        if (prog && prog->index)
            prog->index(prog->user);
        if (!view)
            r = db_creidx(1, cfg, root, bits, cre);
    }
    close_all();
    if (r >= 0 && prog && prog->end)
        prog->end(prog->user);
    return r < 0 ? r : 0;
}
