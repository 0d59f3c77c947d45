// SQL instructions (see sqlins.h).
#include "engine/data/sqlins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/call.h"
#include "engine/core/ctlstk.h"
#include "engine/core/instab.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/otab.h"
#include "engine/data/vtb.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/fsrprc.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/path.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Driver kind of a spec character, -1 for none.
int spec_kind(char k)
{
    switch (k) {
    case '3':
    case 'O':
    case 'o': return 2;
    case '5':
    case 'S':
    case 's': return 4;
    case '6':
    case 'D':
    case 'd': return 5;
    default: return -1;
    }
}

bool nodeok(prg_obj *p, int k) { return k > 0 && k <= p->t_exp.count; }

// A line of the text list: at most 255 characters, and at most 511 bytes
// once written in UTF-8 (a counted string of 515 bytes).
constexpr int LINE_CHARS = 255, LINE_BYTES = 511;

int u8len(char16_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; }
bool high_half(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// A growable 16-bit text in a pool.
struct wbuf {
    pool_hdl pool;
    char16_t *t = nullptr;
    int len = 0, cap = 0;

    int add(const char16_t *s, int n)
    {
        if (len + n + 1 > cap) {
            int ncap = cap ? cap : 256;
            while (len + n + 1 > ncap)
                ncap *= 2;
            void *b = t ? kvg_realloc(pool, t, size_t(ncap) * 2) : kvg_malloc(pool, size_t(ncap) * 2);
            if (!b)
                return -errlast();
            t = static_cast<char16_t *>(b);
            cap = ncap;
        }
        if (n)
            std::memcpy(t + len, s, size_t(n) * 2);
        len += n;
        t[len] = 0;
        return 0;
    }
};

// One value as 16-bit text appended to b.
int add_value(wbuf &b, val_rec *v)
{
    int r = v->kind == K_STR ? 0 : valtostr(v);
    if (r < 0)
        return r;
    const char16_t *t = v->text ? wvarstr_text(v->text) : nullptr;
    return b.add(t ? t : u"", v->text ? wvarstr_len(v->text) : 0);
}

// The statement's text: a text, or the elements first to last of an array
// variable joined by line feeds.
int stmt_text(prg_obj *p, int node, wbuf &b)
{
    if (!nodeok(p, node))
        return seterr(E_BADARG, "sql_spec");
    var_desc *d = nullptr;
    int first = 0, last = 0;
    val_rec v{};
    int r = varargref(p, prg_exp(p, node), &d, &first, &last, &v);
    if (r == 0)
        r = add_value(b, &v);
    for (int i = first; r > 0 && d && i <= last; i++) {
        int16_t at = int16_t(i);
        if ((r = varget(d, &at, 1, &v)) >= 0 && i > first)
            r = b.add(u"\n", 1);
        if (r >= 0)
            r = add_value(b, &v);
        if (r >= 0)
            r = 1;
    }
    cst_freetmp(&v);
    if (r >= 0 && !b.t)
        r = b.add(u"", 0);
    return r < 0 ? r : 0;
}

// Cuts the text into lines: one per line of the text (an array's element),
// its line feed kept at its end so that lines joined as they are still
// read apart; a line too long for the wire goes on in the next ones, never
// cut between the two halves of a character outside the basic plane.  The
// lines point into a copy of the text, each ended by a 0.
int cut_lines(const wbuf &b, pool_hdl pool, sql_stmt *s)
{
    int max = b.len / 85 + 2; // a full line holds at least 170 characters
    for (int i = 0; i < b.len; i++)
        max += b.t[i] == u'\n';
    auto *copy = static_cast<char16_t *>(kvg_malloc(pool, size_t(b.len + max) * 2));
    auto **lines = static_cast<const char16_t **>(kvg_malloc(pool, size_t(max) * sizeof(char16_t *)));
    if (!copy || !lines)
        return -errlast();
    int n = 0, at = 0, i = 0;
    do {
        lines[n++] = copy + at;
        int chars = 0, bytes = 0;
        while (i < b.len) {
            int w = high_half(b.t[i]) && i + 1 < b.len ? 2 : 1;
            int wb = w == 2 ? 6 : u8len(b.t[i]);
            if (chars + w > LINE_CHARS || bytes + wb > LINE_BYTES)
                break;
            bool eol = b.t[i] == u'\n';
            for (int k = 0; k < w; k++)
                copy[at++] = b.t[i++];
            chars += w;
            bytes += wb;
            if (eol)
                break;
        }
        copy[at++] = 0;
    } while (i < b.len && n < max);
    s->lines = lines;
    s->nlines = n;
    return 0;
}

// ---- the temporary table of Sql

// The abbreviation a class entry of p names (4 characters kept).
int abbr_of(prg_obj *p, int clsent, char out[5])
{
    char name[256];
    int r = clsent ? idnkind(p, clsent, name) : seterr(E_BADARG, "sql_open");
    if (r < 0)
        return r;
    std::snprintf(out, 5, "%.4s", name);
    return 0;
}

// One field from a declaration, read as a field of a table over arrays is
// (stvaran), with what the relational servers take besides: decimals of
// 14 bytes, fixed 8-bit texts with their terminator; the first index of a
// range a..b in *first.
int sql_field(prg_obj *p, int decl, int driver, fld_desc *f, int *first)
{
    int r = stvaran(p, decl, f);
    if (r < 0)
        return r;
    *first = 0;
    const prg_node vn = *prg_exp(p, prg_exp(p, decl)->w[4]);
    if (vn.w[3] && nodeok(p, vn.w[4]) && prg_exp(p, vn.w[4])->w[0] != N_EMPTY) {
        int32_t a = 0;
        if ((r = calcint(p, vn.w[3], &a)) < 0)
            return r;
        *first = a;
    }
    if (f->kind == K_DEC)
        f->elen = 14;
    if (f->kind == K_STR8 && (driver == DK_ORA || driver == DK_SQS || driver == DK_DB2))
        f->kind = K_STR8Z;
    return 0;
}

// Frees a table pool that is still valid.
void drop_pool(pool_hdl pool)
{
    if (pool && kvg_index(pool))
        kvg_free(pool);
}

// ---- the row loop

struct sql_loopfrm {
    int table;
    pool_hdl pool; // the table's pool: freed when the loop ends
};

void loop_release(tabloop_frm *f)
{
    auto *l = static_cast<sql_loopfrm *>(f->data);
    if (!l)
        return;
    drop_pool(l->pool);
    kvg_dfree(l);
    f->data = nullptr;
}

int loop_next(tabloop_frm *f)
{
    auto *l = static_cast<sql_loopfrm *>(f->data);
    if (!l || tab_isopen(l->table) != l->pool)
        return seterr(E_NOTFOUND, "Sql");
    int st = rd_reco1(l->table, 0, 0, 0, 2, nullptr, RD_RANGE, 1);
    if (st < 0)
        return st;
    return st <= RS_NOTEQ ? 1 : 0;
}

int set_fstat(int32_t status)
{
    val_rec v{};
    v.kind = K_INT;
    v.integer = status;
    return varputn(sysv_class(), kwcode(KW_SYSV, SV_FSTAT), 0, &v);
}

// ---- handlers

int sql_i(prg_obj *p, int n)
{
    const prg_node in = *prg_ins(p, n);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    sql_stmt s{};
    int r = sql_spec(p, in.w[1], pool, &s);
    int t = r < 0 ? r : sql_open(p, n, &s, ctx().level + 1);
    drop_pool(pool);
    if (t < 0)
        return t;
    tab_desc *d;
    if ((r = tab_get(t, &d)) < 0)
        return r;
    clsgenbump();
    int32_t path[2] = {d->recclass, 0};
    if ((r = clspathset(CK_F, path)) < 0) {
        drop_pool(d->pool);
        return r;
    }
    return sql_loop(t, p, n);
}

int execsql_i(prg_obj *p, int n)
{
    const prg_node in = *prg_ins(p, n);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    sql_stmt s{};
    int r = sql_spec(p, in.w[3], pool, &s);
    int ch = r < 0 ? r : srv_open(s.target.kind, s.target.host);
    r = ch < 0 ? ch : db_execsql(ch, s.target.kind, s.lines, s.nlines);
    drop_pool(pool);
    if (r < 0)
        return r;
    // A statement refused without an error (a duplicate key, a row locked
    // by another session) is no success: its status goes to fstat.
    if ((r = set_fstat(r)) < 0)
        return r;
    return in.w[2];
}

// The destination of Anasql: n, then the n numbers, from the referenced
// element on along the last dimension; all must fit before any is stored.
int anasql_store(prg_obj *p, int node, const int16_t *nums, int count)
{
    var_desc *d = nullptr;
    int16_t idx[VAR_MAXDIM] = {};
    int sel, ref;
    int cnt = varidx(p, prg_exp(p, node), &sel, &ref, idx);
    int r = cnt < 0 ? cnt : varfind(p, sel, ref, &d, 0);
    if (r < 0)
        return r;
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
    int ndim = d->ndim ? d->ndim : 1;
    if ((r = give_vrange(d, sizes, lowers, ndim)) < 0)
        return r;
    for (int k = cnt; k < ndim; k++)
        idx[k] = int16_t(lowers[k]);
    int last = ndim - 1;
    char name[256];
    if (cnt > ndim || int64_t(lowers[last]) + sizes[last] - idx[last] < int64_t(count) + 1)
        return seterr(E_NDIM, varname(d, name));
    val_rec v{};
    for (int k = 0; k <= count; k++) {
        cst_setint(&v, k == 0 ? count : nums[k - 1]);
        if ((r = varputconv(d, idx, ndim, &v)) < 0)
            return r;
        idx[last]++;
    }
    return 0;
}

int anasql_i(prg_obj *p, int n)
{
    const prg_node in = *prg_ins(p, n);
    if (!nodeok(p, in.w[4]) || prg_exp(p, in.w[4])->w[0] != N_VAR)
        return seterr(E_BADARG, "anasql_i");
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    sql_stmt s{};
    int16_t *nums = nullptr;
    int r = sql_spec(p, in.w[3], pool, &s);
    int ch = r < 0 ? r : srv_open(s.target.kind, s.target.host);
    int count = ch < 0 ? ch : db_sqlstmt(ch, s.target.kind, pool, s.lines, s.nlines, &nums);
    r = count < 0 ? count : anasql_store(p, in.w[4], nums, count);
    drop_pool(pool);
    return r < 0 ? r : in.w[2];
}

int storpro_i(prg_obj *p, int n)
{
    if (!fsrinprc())
        return seterr(E_NOTSUP, "Storpro");
    return prg_ins(p, n)->w[2];
}

} // namespace

int sql_server(const char *text, sql_target *t)
{
    const char *colon = std::strrchr(text, ':');
    const char *k = colon ? colon + 1 : text;
    int kind = k[0] && !k[1] ? spec_kind(k[0]) : -1;
    size_t hostlen = colon ? size_t(colon - text) : 0;
    if (kind < 0 || hostlen >= sizeof t->host)
        return seterr(E_FORMAT, text);
    t->kind = kind;
    if (hostlen) {
        std::snprintf(t->host, sizeof t->host, "%.*s", int(hostlen), text);
    } else {
        const char *hsd = std::getenv("KVLHSD");
        std::snprintf(t->host, sizeof t->host, "%s", hsd ? hsd : folder_tab[0].host);
    }
    return 0;
}

int sql_spec(prg_obj *p, int node, pool_hdl pool, sql_stmt *s)
{
    if (!nodeok(p, node))
        return seterr(E_BADARG, "sql_spec");
    const prg_node src = *prg_exp(p, node);
    char spec[256];
    int r = calcstr8(spec, sizeof spec, p, src.w[3]);
    if (r < 0)
        return r;
    if ((r = sql_server(spec, &s->target)) < 0)
        return r;
    wbuf b{pool};
    if ((r = stmt_text(p, src.w[4], b)) < 0)
        return r;
    return cut_lines(b, pool, s);
}

int sql_open(prg_obj *p, int n, const sql_stmt *s, int level)
{
    const prg_node in = *prg_ins(p, n);
    char abbr[5];
    int r = abbr_of(p, in.w[5], abbr);
    if (r < 0)
        return r;
    int nfld = 0;
    for (int k = in.w[3]; nodeok(p, k) && nfld <= p->t_exp.count; k = prg_exp(p, k)->w[5])
        nfld++;
    if (nfld == 0)
        return seterr(E_BADARG, "sql_open");
    int table = tab_freenum(abbr);
    if (table < 0)
        return table;
    pool_hdl pool = tab_pool();
    if (!pool)
        return -errlast();
    // Every allocation below may free the pool: d is looked at again only
    // while the pool is valid.
    auto *d = static_cast<tab_desc *>(kvg_malloc(pool, sizeof(tab_desc)));
    auto *fld = d ? static_cast<fld_desc *>(kvg_malloc(pool, sizeof(fld_desc) * size_t(nfld))) : nullptr;
    auto *first = fld ? static_cast<int *>(kvg_malloc(pool, sizeof(int) * size_t(nfld))) : nullptr;
    auto *lines =
        first ? static_cast<const char16_t **>(kvg_malloc(pool, sizeof(char16_t *) * size_t(s->nlines)))
              : nullptr;
    if (!lines)
        return -errlast();
    std::memset(static_cast<void *>(d), 0, sizeof *d);
    d->pool = pool;
    d->kind = uint8_t(s->target.kind);
    std::snprintf(d->abbr, sizeof d->abbr, "%s", abbr);
    std::snprintf(d->path, sizeof d->path, "%s", abbr);
    d->fld = fld;
    d->nfld = uint16_t(nfld);
    int k = in.w[3];
    int32_t off = 0;
    for (int i = 0; i < nfld; i++, k = prg_exp(p, k)->w[5]) {
        if ((r = sql_field(p, k, d->kind, &fld[i], &first[i])) < 0) {
            drop_pool(pool);
            return r;
        }
        fld[i].offset = off;
        off += fld[i].dim * typsize(fld[i].kind, fld[i].elen);
    }
    d->reclen = off;
    // The statement's lines are copied into the table's pool: the open
    // sends them, and the table keeps them while it lives.
    for (int i = 0; i < s->nlines; i++) {
        int len = wslen(s->lines[i]);
        auto *line = static_cast<char16_t *>(kvg_malloc(pool, size_t(len + 1) * 2));
        if (!line)
            return -errlast();
        std::memcpy(line, s->lines[i], size_t(len + 1) * 2);
        lines[i] = line;
    }
    d->text = lines;
    d->ntext = uint16_t(s->nlines);
    int ch = srv_open(d->kind, s->target.host);
    if (ch < 0) {
        drop_pool(pool);
        return ch;
    }
    d->channel = uint16_t(ch);
    if ((r = fil_ld(d, pool, table, abbr, TD_NOCACHE, level)) < 0) {
        drop_pool(pool);
        return r;
    }
    // The first index of each array variable (the table's classes start
    // every array at 0).
    for (int i = 0; i < nfld; i++) {
        var_desc *v = nullptr;
        if (first[i] && varlookup(d->recclass, fld[i].name, &v) > 0 && v && v->ndim == 1)
            v->lower = int16_t(first[i]);
    }
    return table;
}

int sql_loop(int table, prg_obj *p, int n)
{
    const prg_node in = *prg_ins(p, n);
    pool_hdl pool = tab_isopen(table);
    int st = rd_range(table, 0, 0, 0, nullptr, nullptr, 0, 0, 1);
    if (st < 0 || st > RS_NOTEQ) {
        drop_pool(pool);
        return st < 0 ? st : in.w[4];
    }
    auto *l = static_cast<sql_loopfrm *>(kvg_dmalloc(sizeof(sql_loopfrm)));
    if (!l) {
        int r = -errlast();
        drop_pool(pool);
        return r;
    }
    *l = sql_loopfrm{table, pool};
    tabloop_frm f{loop_release, l, loop_next};
    for_rec rec{};
    rec.kind = FOR_TABLE;
    rec.body = in.w[2];
    rec.prg = p;
    int r = forloop_push(&rec);
    if (r < 0) {
        loop_release(&f);
        return r;
    }
    if ((r = tabloop_push(&f)) < 0) {
        forloop_pop();
        loop_release(&f);
        return r;
    }
    return in.w[2];
}

void sqlins_register()
{
    ins_reg(I_SQL, sql_i);
    ins_reg(I_EXECSQL, execsql_i);
    ins_reg(I_ANASQL, anasql_i);
    ins_reg(I_STORPRO, storpro_i);
}
