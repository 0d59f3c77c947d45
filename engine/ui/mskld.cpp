// Loading compiled masks into the slot table, the mask variables' access
// and their attribute bits.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/ui/msk.h"
#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/str.h"
#include "runtime/val.h"

namespace {

constexpr int CHAIN_MAX = 32; // attachment chain depth

// Node numbers start at 1. A link of 0 therefore fails this test, which is how the list loops
// below end.
bool nodeok(prg_obj *o, int n) { return n >= 1 && n <= o->t_exp.count; }
prg_node *nd(prg_obj *o, int n) { return prg_exp(o, n); }

// An index outside the integer table reads as 0, so a declaration without an element count is
// caught later by the test for counts below 1.
int int_at(prg_obj *o, int i) { return i >= 1 && i <= o->t_int.count ? prg_int(o, i) : 0; }

// The integer expression at node n (0 when it does not evaluate).
int eval_int(prg_obj *o, int n)
{
    if (!nodeok(o, n))
        return 0;
    int32_t v = 0;
    err_scope s;
    if (calcint(o, n, &v) < 0) {
        // The caller gets 0 for a failed evaluation, so the error raised by calcint is dropped
        // here.
        s.forget();
        return 0;
    }
    return v;
}

// Sums of the two coordinates along an attachment chain.
void chain_sum(prg_obj *o, int n, int32_t *line, int32_t *col, int depth = 0)
{
    // The depth test ends a chain that loops back on itself: levels 0 to 32 are added, deeper ones
    // are ignored without an error.
    if (!nodeok(o, n) || depth > CHAIN_MAX)
        return;
    *line += eval_int(o, n);
    // The w[5] links lead from the first coordinate to the second and from there to the box node,
    // whose w[3] starts the next pair of the chain.
    int second = nd(o, n)->w[5];
    if (!nodeok(o, second))
        return;
    *col += eval_int(o, second);
    int box = nd(o, second)->w[5];
    if (nodeok(o, box))
        chain_sum(o, nd(o, box)->w[3], line, col, depth + 1);
}

struct decl {
    const char *name;
    int kind, len, count;
};

int read_decl(prg_obj *o, int n, decl *d)
{
    if (!nodeok(o, n))
        return seterr(E_FORMAT, o->name);
    const prg_node *x = nd(o, n);
    // The count is not checked here. Plain fields reject a count below 1, while column items
    // replace it with the column's number of rows.
    d->count = int_at(o, x->w[1]);
    d->name = cst_ide(o, x->w[2]);
    d->kind = int_at(o, x->w[3]);
    if (d->kind == K_STR8)
        d->kind = K_STR8Z;
    d->len = int_at(o, x->w[4]);
    return d->name ? 0 : seterr(E_FORMAT, o->name);
}

// The walk state: counting (arrays null) or filling.
struct walk {
    // The counting pass uses a temporary slot that has just a name and a number, the filling pass
    // the slot in the table.
    msk_slot *m;
    // Each counter is also the index of the next record to fill, so both passes number the records
    // alike.
    int nvar, nfld, ncol, nitem;
    bool fill;
};

// Returns the variable's index in m->vars, or minus an error. When filling, it also creates the
// class variable, with lower bound 0. The descriptor pointer in msk_var stays null until
// msk_ldslot looks it up by name.
int make_var(walk &w, const decl &d, var_access access)
{
    int i = w.nvar++;
    if (!w.fill)
        return i;
    int sizes[1] = {d.count}, lowers[1] = {0};
    int r = varcreate(w.m->cls, d.name, d.kind, d.len, sizes, lowers, 1, access);
    if (r < 0)
        return r;
    msk_var &v = w.m->vars[i];
    v.slot = w.m->slot;
    strncpyz(v.name, d.name, sizeof v.name);
    return i;
}

int mask_access(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
int lines_access(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);

// Runs twice over the same tree: the first pass gives the counts by which msk_ldslot allocates the
// arrays, the second fills them. Any change must advance the counters identically in both passes,
// or the second one writes past the arrays.
int do_walk(prg_obj *o, walk &w)
{
    const prg_node *entry = nodeok(o, o->entry) ? nd(o, o->entry) : nullptr;
    if (!entry || entry->w[0] != 0)
        return seterr(E_FORMAT, w.m->name);
    // One step counter covers the fields, columns and items together. More steps than there are
    // nodes means that the links form a loop, which is reported as a format error.
    int steps = 0, limit = o->t_exp.count;
    for (int f = entry->w[2]; nodeok(o, f); f = nd(o, f)->w[5]) {
        if (++steps > limit)
            return seterr(E_FORMAT, w.m->name);
        decl d;
        int r = read_decl(o, nd(o, f)->w[2], &d);
        if (r < 0)
            return r;
        if (d.count < 1) {
            char b[300];
            std::snprintf(b, sizeof b, "%.254s %.12s", w.m->name, d.name);
            return seterr(E_FORMAT, b);
        }
        int vi = make_var(w, d, mask_access);
        if (vi < 0)
            return vi;
        int disp = nd(o, f)->w[3];
        // An array gets one field record per element, all pointing at the same variable. With a
        // count of 3 the elements are recorded as 2, 1, 0 on lines L+2, L+1 and L; the later sort
        // by line puts them in rising order.
        for (int e = d.count - 1; e >= 0; e--) {
            int k = w.nfld++;
            if (!w.fill)
                continue;
            msk_fld &x = w.m->flds[k];
            x.var = &w.m->vars[vi];
            x.elem = static_cast<uint16_t>(e);
            x.node = static_cast<uint16_t>(f);
            x.slot = w.m->slot;
            if (nodeok(o, disp)) {
                x.order = static_cast<int16_t>(int_at(o, nd(o, disp)->w[4]));
                chain_sum(o, nd(o, disp)->w[2], &x.line, &x.col);
            }
            x.line += e;
        }
    }
    // The second root holds the columns. A mask without one is complete at this point.
    int root2 = entry->w[5];
    if (!nodeok(o, root2))
        return 0;
    for (int c = nd(o, root2)->w[3]; nodeok(o, c); c = nd(o, c)->w[5]) {
        if (++steps > limit)
            return seterr(E_FORMAT, w.m->name);
        const prg_node *col = nd(o, c);
        int head = col->w[3];
        int body = nodeok(o, head) ? nd(o, head)->w[3] : 0;
        int rows = nodeok(o, body) ? eval_int(o, nd(o, body)->w[3]) : 0;
        const char *name = nodeok(o, col->w[2]) ? cst_ide(o, nd(o, col->w[2])->w[2]) : nullptr;
        // A row count of 1 or more can only come from valid head and body nodes, so this test also
        // covers a missing head or body. The filling code below reads head without testing it
        // again.
        if (!name || rows < 1) {
            char b[300];
            std::snprintf(b, sizeof b, "%.254s %.12s", w.m->name, name ? name : "");
            return seterr(E_FORMAT, b);
        }
        int cn = w.ncol++;
        if (w.fill) // the line-count access finds its column by name
            strncpyz(w.m->cols[cn].name, name, sizeof w.m->cols[cn].name);
        // The column itself becomes a one-element variable under its own name. Reading or writing
        // it goes through lines_access to the column's line count.
        int vi = make_var(w, decl{name, K_SHORT, 2, 1}, lines_access);
        if (vi < 0)
            return vi;
        int k = w.nfld++;
        // The items of a column lie next to each other in m->items, so the start index and the
        // final count describe them all.
        int first = w.nitem;
        if (w.fill) {
            msk_fld &x = w.m->flds[k];
            x.var = &w.m->vars[vi];
            // In a field record of kind 21, elem is the column number counted from 1, not an
            // element. Users of the record subtract 1 to index m->cols.
            x.elem = static_cast<uint16_t>(cn + 1);
            x.node = static_cast<uint16_t>(c);
            x.slot = w.m->slot;
            x.kind = 21;
            x.order = static_cast<int16_t>(int_at(o, nd(o, head)->w[4]));
            if (nd(o, head)->w[0] != N_MSKCOLID)
                chain_sum(o, nd(o, head)->w[2], &x.line, &x.col);
            x.line += cn + 1;
        }
        for (int it = nodeok(o, body) ? nd(o, body)->w[2] : 0; nodeok(o, it); it = nd(o, it)->w[5]) {
            if (++steps > limit)
                return seterr(E_FORMAT, w.m->name);
            decl d;
            int r = read_decl(o, nd(o, it)->w[2], &d);
            if (r < 0)
                return r;
            // Every item gets one element per row, whatever count its own declaration gives.
            d.count = rows;
            int iv = make_var(w, d, mask_access);
            if (iv < 0)
                return iv;
            int ii = w.nitem++;
            if (w.fill) {
                msk_item &m = w.m->items[ii];
                m.var = &w.m->vars[iv];
                m.node = static_cast<uint16_t>(it);
                m.slot = w.m->slot;
            }
        }
        // The column is completed after its items, because their number is known only now.
        if (w.fill) {
            msk_col &x = w.m->cols[cn];
            x.items = &w.m->items[first];
            x.nitems = static_cast<uint16_t>(w.nitem - first);
            x.maxlines = static_cast<uint16_t>(rows);
            x.options = nodeok(o, body) ? nd(o, body)->w[1] : 0;
            x.slot = w.m->slot;
            strncpyz(x.name, name, sizeof x.name);
        }
    }
    return 0;
}

// Returns null for n = 0 as well, so a caller must look at the count before treating null as a
// failure. The memory must be zeroed: chain_sum adds to line and col, and a plain field keeps kind
// 0.
template <typename T> T *alloc(pool_hdl pool, int n)
{
    if (n == 0)
        return nullptr;
    void *p = kvg_malloc(pool, sizeof(T) * n);
    if (p)
        std::memset(p, 0, sizeof(T) * n);
    return static_cast<T *>(p);
}

// `set` is the start of one bit set. Element 10 is found in byte 10 / 8 = 1 after the variable's
// offset, at bit 10 % 8 = 2.
int bit_get(const uint8_t *set, const msk_var *v, int e) { return (set[v->bitoff + e / 8] >> (e % 8)) & 1; }

void fill_bits(msk_slot *m, int set, uint8_t value)
{
    // The sets lie one after another, each bitsize bytes long.
    std::memset(m->bits + set * m->bitsize, value, m->bitsize);
}

// The mask of a variable's class, or error 26 with the name.
msk_slot *mask_of(const var_desc *d)
{
    int s = msk_byid(d->cls);
    if (s <= 0) {
        seterr(E_BADARG, d->name);
        return nullptr;
    }
    return msk_get(s);
}

// Turns the index into an offset from 0, or returns minus an error. No index also gives 0, so
// callers that treat the whole variable differently from its first element must check n
// themselves.
int one_elem(var_desc *d, const int16_t *idx, int n)
{
    if (n == 0)
        return 0;
    if (n > 1 || idx[0] < d->lower || idx[0] - d->lower >= d->size)
        return seterr(E_INDEX, d->name);
    return idx[0] - d->lower;
}

// The arguments select the operation: v without set reads, v with set writes, and no v clears.
// Writing turns the element's bit in set 1 off and clearing turns it on, so a 1 there marks an
// element that copy_elem has nothing to copy from.
int mask_access(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    int e = one_elem(d, idx, n);
    if (e < 0)
        return e;
    msk_slot *m = mask_of(d);
    if (!m)
        return -errlast();
    if (v && !set)
        return ld_val(v, static_cast<const uint8_t *>(varaddr(d, idx, n)), d->kind, d->len, 0);
    msk_var *mv = msk_varof(d);
    if (v && set) {
        int r = st_val(static_cast<uint8_t *>(varaddr(d, idx, n)), d->kind, d->len, v, 0);
        if (r >= 0 && mv) {
            chav(1, mv, e, 0);
            chav(3, mv, e, 0);
        }
        return r;
    }
    // Clear: one element, or the whole variable.
    size_t esz = static_cast<size_t>(typsize(d->kind, d->len));
    if (n == 1)
        std::memset(varaddr(d, idx, n), 0, esz);
    else
        std::memset(varaddr(d, nullptr, 0), 0, esz * d->size);
    if (mv) {
        // Without an index the whole variable was zeroed, so -1 makes chav change the bits of all
        // its elements too.
        chav(1, mv, n ? e : -1, 1);
        chav(3, mv, n ? e : -1, 0);
    }
    return 0;
}

msk_col *col_of(msk_slot *m, const var_desc *d)
{
    for (int c = 0; c < m->ncol; c++)
        if (std::strcmp(m->cols[c].name, d->name) == 0)
            return &m->cols[c];
    return nullptr;
}

// Same calling pattern as mask_access, but the value lives in msk_col.lines and not in the
// variable's own storage.
int lines_access(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    int s = msk_byid(d->cls);
    msk_slot *m = s > 0 ? msk_get(s) : nullptr;
    if (!m)
        return seterr(E_NOTLOADED, d->name);
    // A column variable has one element, so both a bad index and a nonzero offset end in the index
    // error.
    if (one_elem(d, idx, n) != 0)
        return seterr(E_INDEX, d->name);
    msk_col *c = col_of(m, d);
    if (!c)
        return seterr(E_NOCOLUMN, d->name);
    msk_var *mv = msk_varof(d);
    if (v && set) {
        // The conversion works on a copy, which leaves the caller's value as it was.
        val_rec t = *v;
        int32_t k = 0;
        int r = cvlng(&t);
        if (r < 0)
            return r;
        k = t.integer;
        // The line count may run from 0 to the number of rows the mask was compiled with, both
        // included.
        if (k < 0 || k > c->maxlines)
            return seterr(E_VALUE, d->name);
        c->lines = static_cast<int16_t>(k);
        if (mv)
            chav(1, mv, -1, 0);
        return 0;
    }
    if (v) {
        v->kind = K_INT;
        v->integer = c->lines;
        return 0;
    }
    c->lines = 0;
    c->started = 0;
    if (mv)
        chav(1, mv, -1, 1);
    return 0;
}

// Sorts by order number, then line, then column. Fields equal in all three keep the order of the
// walk, since the sort is stable.
bool fld_less(const msk_fld &a, const msk_fld &b)
{
    if (a.order != b.order)
        return a.order < b.order;
    if (a.line != b.line)
        return a.line < b.line;
    return a.col < b.col;
}

pool_hdl new_pool() { return kvg_newpool(msk_poolfree, nullptr); }

} // namespace

var_access msk_fldaccess() { return mask_access; }
var_access msk_colaccess() { return lines_access; }

// Compares descriptor addresses. While a mask is being filled its var pointers are still null, so
// the result is null, and the access functions then leave the bits alone.
msk_var *msk_varof(const var_desc *d)
{
    int s = d ? msk_byid(d->cls) : 0;
    msk_slot *m = s > 0 ? msk_get(s) : nullptr;
    if (!m)
        return nullptr;
    for (int i = 0; i < m->nvar; i++)
        if (m->vars[i].var == d)
            return &m->vars[i];
    return nullptr;
}

// Changes one bit, or with a negative e all bits of the variable. A slot without a bit block is no
// error: the call does nothing and returns 0.
int chav(int set, msk_var *v, int e, int flag)
{
    if (!v)
        return seterr(E_BADARG, "chav");
    msk_slot *m = msk_get(v->slot);
    if (set > 3 || !m || !m->bits)
        return 0;
    uint8_t *b = m->bits + set * m->bitsize + v->bitoff;
    if (e < 0) {
        int count = v->var ? v->var->size : 1;
        // This length must match the space reserved per variable in msk_ldslot: size / 8 + 1
        // bytes, so 8 elements take 2 bytes.
        std::memset(b, flag ? 0xFF : 0, count / 8 + 1);
    } else if (flag) {
        b[e / 8] = static_cast<uint8_t>(b[e / 8] | (1 << (e % 8)));
    } else {
        b[e / 8] = static_cast<uint8_t>(b[e / 8] & ~(1 << (e % 8)));
    }
    return 0;
}

// Gives 0 for an empty slot, a missing variable or an unknown set, which callers cannot tell from
// a bit that is off.
int msk_bit(int s, int set, const msk_var *v, int e)
{
    msk_slot *m = msk_get(s);
    if (!m || !m->bits || !v || set < 0 || set > 3)
        return 0;
    return bit_get(m->bits + set * m->bitsize, v, e);
}

// Reads just the file header to learn the mask's abbreviation, without loading the object. abv
// needs room for MSK_ABVLEN characters and the terminator.
int msk_probe(char *abv, const char *name)
{
    path_desc pd;
    int r = path_make(&pd, "ECR", name, "msk", nullptr, nullptr, nullptr);
    if (r < 0)
        return r;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int h = kvf_open(pool, &pd, "r");
    obj_hdr hdr;
    // The file and the pool are released before r is tested, so a failed open or header read takes
    // the same way out.
    r = h < 0 ? h : rd_fheader(h, &hdr);
    if (h >= 0)
        kvf_close(h);
    kvg_free(pool);
    if (r < 0)
        return r;
    if (hdr.kind != 'v' || hdr.subkind < 'F' || hdr.subkind > 'L')
        return seterr(E_FORMAT, name);
    strncpyz(abv, hdr.tag, MSK_ABVLEN + 1);
    return 0;
}

// Expects slot, pool, name and abv to be set in the request. On success it returns the slot
// number. On failure it returns minus an error and leaves the pool and a slot already taken to
// msk_load, which cleans up.
int msk_ldslot(msk_slot *req)
{
    int s = req->slot;
    if (s < 1 || s > MSK_SLOTS)
        return seterr(E_BADARG, req->name);
    char abv[MSK_ABVLEN + 1];
    int r = msk_probe(abv, req->name);
    if (r < 0)
        return r;
    prg_obj o{};
    o.pool = req->pool;
    if ((r = prg_init(&o)) < 0)
        return r;
    path_desc pd;
    if ((r = path_make(&pd, "ECR", req->name, "msk", nullptr, nullptr, nullptr)) < 0)
        return r;
    if ((r = obj_load(&o, &pd, OBJ_FORMAT, 'v')) < 0)
        return r;
    // The class is created under the abbreviation, so no other slot may hold the same one. A mask
    // that is merely cached is freed to make way; one still kept makes the load fail.
    for (int k = 1; k <= MSK_SLOTS; k++) {
        msk_slot *other = msk_get(k);
        if (k == s || !other || std::strncmp(other->abv, req->abv, MSK_ABVLEN) != 0)
            continue;
        if (kvg_iskept(other->pool))
            return seterr(E_ABVUSED, req->abv);
        kvg_free(other->pool);
    }
    msk_slot tmp{};
    strncpyz(tmp.name, req->name, sizeof tmp.name);
    tmp.slot = static_cast<uint8_t>(s);
    // Counting needs no arrays: the temporary slot supplies the name for error texts.
    walk w{&tmp, 0, 0, 0, 0, false};
    if ((r = do_walk(&o, w)) < 0)
        return r;
    // The slot counts its records in 16 bits.
    if (w.nvar > INT16_MAX || w.nfld > INT16_MAX || w.ncol > INT16_MAX || w.nitem > INT16_MAX)
        return seterr(E_FORMAT, req->name);
    msk_slot m{};
    m.slot = static_cast<uint8_t>(s);
    m.pool = req->pool;
    strncpyz(m.name, req->name, sizeof m.name);
    strncpyz(m.abv, req->abv, sizeof m.abv);
    m.vars = alloc<msk_var>(m.pool, w.nvar);
    m.flds = alloc<msk_fld>(m.pool, w.nfld);
    m.cols = alloc<msk_col>(m.pool, w.ncol);
    m.items = alloc<msk_item>(m.pool, w.nitem);
    if ((w.nvar && !m.vars) || (w.nfld && !m.flds) || (w.ncol && !m.cols) || (w.nitem && !m.items))
        return -errlast();
    int cls = clscreate(m.pool, req->abv, CK_M, 0, w.nvar > 0 ? w.nvar : 1, 1);
    if (cls < 0)
        return cls;
    m.cls = static_cast<uint16_t>(cls);
    m.nvar = static_cast<int16_t>(w.nvar);
    m.nfld = static_cast<int16_t>(w.nfld);
    m.ncol = static_cast<int16_t>(w.ncol);
    m.nitem = static_cast<int16_t>(w.nitem);
    m.prg = o;
    // From here on the table's slot is the one to change; the local m is no longer used.
    if ((r = msk_take(s, m)) < 0)
        return r;
    msk_slot *ms = msk_get(s);
    walk w2{ms, 0, 0, 0, 0, true};
    if ((r = do_walk(&ms->prg, w2)) < 0)
        return r;
    // The class keeps its descriptors sorted by name: they are found once
    // all exist.
    for (int i = 0; i < ms->nvar; i++)
        if (varlookup(ms->cls, ms->vars[i].name, &ms->vars[i].var) <= 0 || !ms->vars[i].var)
            return errlast() ? -errlast() : seterr(E_FORMAT, ms->name);
    std::stable_sort(ms->flds, ms->flds + ms->nfld, fld_less);
    // Bit offsets in field order, a column's items before the column.
    uint32_t off = 0;
    // The elements of an array share one variable, so it is met several times in the field list
    // but must get its bit offset once.
    std::vector<bool> bound(ms->nvar, false);
    auto bind = [&](msk_var *v) {
        size_t i = static_cast<size_t>(v - ms->vars);
        if (bound[i])
            return;
        bound[i] = true;
        v->bitoff = off;
        // Variables of 10 and 3 elements take 2 bytes and 1 byte: their offsets are 0 and 2,
        // bitsize becomes 3, the block has 12 bytes and set 2 starts at byte 6.
        off += v->var->size / 8 + 1;
    };
    for (int f = 0; f < ms->nfld; f++) {
        msk_fld &x = ms->flds[f];
        if (x.kind == 21) {
            msk_col &c = ms->cols[x.elem - 1];
            for (int i = 0; i < c.nitems; i++)
                bind(c.items[i].var);
            // The field number counts from 1 and is valid only because the fields are already in
            // their final order.
            c.field = static_cast<uint16_t>(f + 1);
        }
        bind(x.var);
    }
    ms->order_first = ms->nfld ? ms->flds[0].order : 0;
    ms->order_last = ms->nfld ? ms->flds[ms->nfld - 1].order : 0;
    ms->bitsize = static_cast<int32_t>(off);
    // At least one byte is requested, so that a mask without variables still gets a bit block.
    ms->bits = static_cast<uint8_t *>(kvg_malloc(ms->pool, off ? 4 * off : 1));
    if (!ms->bits)
        return -errlast();
    std::memset(ms->bits, 0xFF, 4 * off);
    return s;
}

// Works in stages: complete the requests, match them with loaded masks, then load the rest.
// Matching must come before loading, because kvg_keep protects the requested masks from being
// evicted for the others.
int msk_load(msk_slot *reqs, int count)
{
    for (int i = 0; i < count; i++) {
        msk_slot &q = reqs[i];
        if (!q.abv[0]) {
            int r = msk_probe(q.abv, q.name);
            if (r < 0)
                return r;
        } else if (!q.name[0]) {
            // An abbreviation alone can only refer to a mask that is already loaded, whose name is
            // then taken over.
            int s = msk_find(q.abv, 1);
            if (s <= 0)
                return seterr(E_NOCLASS, q.abv);
            strncpyz(q.name, msk_get(s)->name, sizeof q.name);
        }
    }
    for (int s = 1; s <= MSK_SLOTS; s++) {
        msk_slot *m = msk_get(s);
        if (!m)
            continue;
        for (int i = 0; i < count; i++) {
            msk_slot &q = reqs[i];
            if (q.slot || std::strcmp(q.name, m->name) != 0 || std::strcmp(q.abv, m->abv) != 0)
                continue;
            if (kvg_keep(m->pool) < 0)
                return seterr(E_BADARG, m->name);
            q.slot = static_cast<uint8_t>(s);
            q.pool = m->pool;
            // A reused mask gets sets 0, 2 and 3 reset, while its variables and set 1 stay, so
            // values entered earlier survive.
            if (m->bits) {
                fill_bits(m, 0, 0xFF);
                fill_bits(m, 2, 0xFF);
                fill_bits(m, 3, 0);
            }
        }
    }
    // Both positions only move forward. Free slots are used up first; after that, masks that are
    // no longer kept give up theirs.
    int free_pos = 1, evict_pos = 1;
    for (int i = 0; i < count; i++) {
        msk_slot &q = reqs[i];
        if (q.slot)
            continue;
        int s = 0;
        for (; free_pos <= MSK_SLOTS; free_pos++)
            if (!msk_get(free_pos)) {
                s = free_pos++;
                break;
            }
        for (; !s && evict_pos <= MSK_SLOTS; evict_pos++) {
            msk_slot *m = msk_get(evict_pos);
            if (m && !kvg_iskept(m->pool)) {
                kvg_free(m->pool);
                // The slot has to be empty before it is used again, so it is cleared directly if
                // freeing the pool has not done so.
                if (msk_get(evict_pos))
                    msk_poolfree(m->pool);
                s = evict_pos++;
            }
        }
        if (!s)
            return seterr(E_NOSLOT, q.name);
        q.slot = static_cast<uint8_t>(s);
        q.pool = new_pool();
        if (!q.pool)
            return -errlast();
        int r = msk_ldslot(&q);
        if (r < 0) {
            // Errors raised during the cleanup are dropped, so that the load's own error is the
            // one reported. Masks loaded for earlier requests remain in their slots.
            err_scope keep;
            if (msk_get(s))
                msk_poolfree(q.pool);
            kvg_free(q.pool);
            keep.forget();
            q.slot = 0;
            q.pool = 0;
            return r;
        }
    }
    for (int i = 0; i < count; i++)
        if (msk_slot *m = msk_get(reqs[i].slot))
            strncpyz(m->abv, reqs[i].abv, sizeof m->abv);
    return 0;
}

namespace {

// elem counts from 0 and is shifted by the lower bound for varclr; a negative one clears the whole
// variable. A missing variable counts as cleared.
int clear_one(msk_var *v, int elem)
{
    if (!v || !v->var)
        return 0;
    if (elem < 0)
        return varclr(v->var, nullptr, 0);
    if (elem >= v->var->size)
        return seterr(E_INDEX, v->var->name);
    int16_t i = static_cast<int16_t>(v->var->lower + elem);
    return varclr(v->var, &i, 1);
}

} // namespace

// first and last are variable numbers from 1, both included; a last outside the mask means up to
// the end. If elem lies beyond one of the variables, the call stops with an error and those before
// it stay cleared.
int msk_clrvars(int s, int first, int last, int elem)
{
    msk_slot *m = msk_get(s);
    if (!m)
        return 0;
    if (first < 1)
        first = 1;
    if (last < 1 || last > m->nvar)
        last = m->nvar;
    for (int i = first; i <= last; i++) {
        int r = clear_one(&m->vars[i - 1], elem);
        if (r < 0)
            return r;
    }
    return 0;
}

// Clears the fields whose order number lies from low to high. A plain field loses just its own
// element, a column its line count and all rows of its items.
int msk_clrrange(int s, int low, int high)
{
    msk_slot *m = msk_get(s);
    if (!m)
        return 0;
    for (int f = 0; f < m->nfld; f++) {
        msk_fld &x = m->flds[f];
        if (x.order < low || x.order > high)
            continue;
        int r = 0;
        if (x.kind == 21) {
            msk_col &c = m->cols[x.elem - 1];
            r = clear_one(x.var, -1);
            for (int i = 0; r >= 0 && i < c.nitems; i++)
                r = clear_one(c.items[i].var, -1);
        } else {
            r = clear_one(x.var, x.elem);
        }
        if (r < 0)
            return r;
    }
    return 0;
}

namespace {

void bit_put(uint8_t *set, const msk_var *v, int e, int flag)
{
    uint8_t &b = set[v->bitoff + e / 8];
    b = static_cast<uint8_t>(flag ? b | (1 << (e % 8)) : b & ~(1 << (e % 8)));
}

} // namespace

// Opens or removes `count` lines at `line` (from 1) in all items of a column. The column's line
// count is not changed here.
int msk_lineshift(int s, int col, int line, int count, bool insert)
{
    msk_slot *m = msk_get(s);
    if (!m || col < 1 || col > m->ncol)
        return seterr(E_NOCOLUMN, "msk_lineshift");
    msk_col &c = m->cols[col - 1];
    int size = c.maxlines;
    if (line < 1 || count < 1 || line > size || line - 1 + count > size)
        return seterr(E_INDEX, c.name);
    int first = line - 1;
    for (int i = 0; i < c.nitems; i++) {
        msk_item &it = c.items[i];
        var_desc *d = it.var->var;
        if (!d || d->size != size)
            continue;
        auto *base = static_cast<uint8_t *>(varaddr(d, nullptr, 0));
        size_t esz = static_cast<size_t>(typsize(d->kind, d->len));
        int moved = size - first - count; // elements that change place
        if (insert) {
            std::memmove(base + (first + count) * esz, base + first * esz, moved * esz);
            std::memset(base + first * esz, 0, count * esz);
        } else {
            std::memmove(base + first * esz, base + (first + count) * esz, moved * esz);
            std::memset(base + (size - count) * esz, 0, count * esz);
        }
        for (int set : {0, 2}) {
            uint8_t *b = m->bits + set * m->bitsize;
            if (insert) {
                // Runs downward so that each bit is read before it is overwritten; removing runs
                // upward for the same reason.
                for (int e = size - 1; e >= first + count; e--)
                    bit_put(b, it.var, e, bit_get(b, it.var, e - count));
                // The item's attribute bit with the set's number decides the new lines' bits: with
                // attr 4 they get 1 in set 0 and 0 in set 2.
                int fill = (it.attr >> set) & 1 ? 0 : 1;
                for (int e = first; e < first + count; e++)
                    bit_put(b, it.var, e, fill);
            } else {
                for (int e = first; e < size - count; e++)
                    bit_put(b, it.var, e, bit_get(b, it.var, e + count));
                for (int e = size - count; e < size; e++)
                    bit_put(b, it.var, e, 1);
            }
        }
    }
    return 0;
}

namespace {

var_desc *target_var(msk_slot *t, const char *name)
{
    var_desc *d = nullptr;
    return varlookup(t->cls, name, &d) > 0 ? d : nullptr;
}

// Elements are matched by their distance from the lower bound, so the two variables may start at
// different indexes. Cleared elements and those beyond the target's end are skipped, and a value
// that cannot be read or converted is passed over without an error.
void copy_elem(msk_slot *src, msk_var *from, int e, var_desc *to)
{
    if (msk_bit(src->slot, 1, from, e) || e >= to->size)
        return;
    err_scope scope;
    val_rec v{};
    int16_t i = static_cast<int16_t>(from->var->lower + e), j = static_cast<int16_t>(to->lower + e);
    int r = varget(from->var, &i, 1, &v);
    if (r >= 0)
        r = varputconv(to, &j, 1, &v);
    cst_freetmp(&v);
    if (r < 0)
        scope.forget();
}

} // namespace

// Copies by variable name; names unknown to the target are skipped. Rows of a column are copied
// only up to the source's line count. An invalid slot copies nothing and still returns 0.
int msk_copy(int target, int source)
{
    if (!msk_valid(target) || !msk_valid(source))
        return 0;
    msk_slot *t = msk_get(target), *src = msk_get(source);
    for (int f = 0; f < src->nfld; f++) {
        msk_fld &x = src->flds[f];
        var_desc *to = target_var(t, x.var->name);
        if (x.kind != 21) {
            if (to)
                copy_elem(src, x.var, x.elem, to);
            continue;
        }
        msk_col &c = src->cols[x.elem - 1];
        if (to) {
            err_scope scope;
            val_rec n{};
            n.kind = K_INT;
            n.integer = c.lines;
            // The target may refuse the count, for example when its column has fewer rows. It then
            // keeps its old count, and the rows are still copied as far as they fit.
            if (varput(to, nullptr, 0, &n) < 0)
                scope.forget();
        }
        for (int i = 0; i < c.nitems; i++) {
            var_desc *ti = target_var(t, c.items[i].var->name);
            for (int e = 0; ti && e < c.lines; e++)
                copy_elem(src, c.items[i].var, e, ti);
        }
    }
    return 0;
}
