// Table loops (see tabfor.h).
#include "engine/data/tabfor.h"

#include <cstring>

#include "comm/drv.h"
#include "engine/core/ctl.h"
#include "engine/core/ctlstk.h"
#include "engine/data/dbreq.h"
#include "engine/data/otab.h"
#include "engine/data/tabins.h"
#include "engine/data/where.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

// For options of the compiler: 4 and 12 lock the rows, 11 and 12 ask for
// no optimiser hint.
constexpr int FOR_LOCK = 4, FOR_NOHINT = 11, FOR_LOCKHINT = 12;

// One open loop.  Frames live in a fixed table: a loop inside a loop uses
// the next slot, and `execute` pops what a Goto or an error left behind.
constexpr int TF_MAX = 64;
struct tf_frame {
    bool used;
    int table;         // open table number
    tab_desc *desc;    // its descriptor when the loop began
    int32_t openno;    // and its open number: the table is still the same
    int index, parts;  // the key (0 row order) and its part count
    int filt;          // the loop's Where filter (0 none)
    int flags;         // read flags (lock, no hint)
    int hint;          // optimiser-hint key
    int hiparts;       // parts of the upper bound (0 none)
    uint8_t hi[TAB_KEYMAX];
    // Nested loop over the same table: the rows of one group (the outer
    // loop's first `grpparts` parts equal to grp's).
    tf_frame *outer;
    int grpparts;
    uint8_t grp[TAB_KEYMAX];
    // The row in the record is already read and not yet given to the body
    // (an inner loop stopped on it), or no row is left.
    bool pending, exhausted;
    // A nested loop with a Where, From or To of its own reads the group
    // through its own range: the loop it serves then goes on from the
    // first row after that group (rgrp, the first `parts` parts).
    bool own, reread;
    uint8_t pgrp[TAB_KEYMAX]; // own range: the group's first parts
    uint8_t rgrp[TAB_KEYMAX];
};
tf_frame frames[TF_MAX];

bool nodeok(prg_obj *p, int k) { return k > 0 && k <= p->t_exp.count; }

// The table is still the one the loop opened on.
int same_table(const tf_frame *f)
{
    tab_desc *d;
    int r = tab_get(f->table, &d);
    if (r < 0)
        return r;
    if (d != f->desc || d->openno != f->openno)
        return seterr(E_NOTFOUND, d->abbr);
    return 0;
}

// The view of the loop's key (null for row order).
int key_view(const tf_frame *f, wh_index ix[TAB_NINDEX], const wh_index **x)
{
    wh_tab t;
    int r = wh_view(f->desc, f->table, &t, ix);
    if (r < 0)
        return r;
    *x = f->index >= 1 && f->index <= t.nidx ? &ix[f->index - 1] : nullptr;
    return 0;
}

// Key values from node k of the range chain up to its N_EMPTY node (or its
// end) into an image of the loop's key; *next gets the node after the
// N_EMPTY (0 at the end).
int bound_image(prg_obj *p, const tf_frame *f, int k, uint8_t *img, int *next)
{
    val_rec vals[WH_NPART] = {};
    int n = 0, r = 0;
    *next = 0;
    for (; k != 0; k = prg_exp(p, k)->w[5]) {
        if (!nodeok(p, k)) {
            r = seterr(E_BADARG, "For");
            break;
        }
        if (prg_exp(p, k)->w[0] == N_EMPTY) {
            *next = prg_exp(p, k)->w[5];
            break;
        }
        if (n == WH_NPART) {
            r = seterr(E_NDIM, "For");
            break;
        }
        if ((r = calcchk(&vals[n], p, k)) < 0)
            break;
        ++n;
    }
    if (r >= 0) {
        wh_index ix[TAB_NINDEX];
        const wh_index *x = nullptr;
        r = key_view(f, ix, &x);
        if (r >= 0)
            r = key_fromval(x, f->parts, img, vals, n);
    }
    for (int i = 0; i < n; ++i)
        cst_freetmp(&vals[i]);
    return r;
}

// Whether the current record's key is past the upper bound (1), or has
// left the group of a nested loop (1), else 0.
int past_end(const tf_frame *f)
{
    if (f->index < 1 || (f->hiparts == 0 && f->grpparts == 0))
        return 0;
    wh_index ix[TAB_NINDEX];
    const wh_index *x = nullptr;
    int r = key_view(f, ix, &x);
    if (r < 0)
        return r;
    uint8_t cur[TAB_KEYMAX];
    if ((r = key_fromrec(f->table, f->index, 0, cur)) < 0)
        return r;
    int cmp = 0;
    if (f->grpparts) {
        if ((r = key_cmp(&cmp, x, f->grpparts, cur, f->grp)) < 0)
            return r;
        if (cmp != 0)
            return 1;
    }
    if (f->hiparts) {
        if ((r = key_cmp(&cmp, x, f->hiparts, cur, f->hi)) < 0)
            return r;
        if (cmp > 0)
            return 1;
    }
    return 0;
}

// Compares the current record's first `parts` parts with image img.
int same_group(const tf_frame *f, const uint8_t *img, int *cmp)
{
    wh_index ix[TAB_NINDEX];
    const wh_index *x = nullptr;
    int r = key_view(f, ix, &x);
    uint8_t cur[TAB_KEYMAX];
    if (r >= 0)
        r = key_fromrec(f->table, f->index, 0, cur);
    if (r >= 0)
        r = key_cmp(cmp, x, f->parts, cur, img);
    return r < 0 ? r : 0;
}

void frame_release(tabloop_frm *t)
{
    auto *f = static_cast<tf_frame *>(t->data);
    if (!f || !f->used)
        return;
    if (f->filt > 0 && same_table(f) >= 0 && delwhere(f->desc, f->filt) < 0)
        clrerr();
    // What an inner loop learnt about the rows goes to the loop it serves;
    // after a range of its own, that loop reads again past the group.
    if (f->outer && f->outer->used) {
        f->outer->pending = f->own ? false : f->pending;
        f->outer->exhausted = f->own ? false : f->exhausted;
        if (f->own) {
            f->outer->reread = true;
            std::memcpy(f->outer->rgrp, f->pgrp, sizeof f->rgrp);
        }
    }
    f->used = false;
}

// Next: 1 another row is in the record, 0 the rows are done, or an error.
int frame_next(tabloop_frm *t)
{
    auto *f = static_cast<tf_frame *>(t->data);
    int r = same_table(f);
    if (r < 0)
        return r;
    if (f->reread) {
        // The first row after the group an inner loop read through its own
        // range, under this loop's own filter and bounds.
        f->reread = false;
        int st = rd_range(f->table, f->index, f->hint, f->parts, f->rgrp, f->hiparts ? f->hi : nullptr, f->flags,
                          0, 1);
        while (st >= 0 && st < RS_DUP) {
            int cmp = 0;
            if ((r = same_group(f, f->rgrp, &cmp)) < 0)
                return r;
            if (cmp != 0)
                break;
            st = rd_reco1(f->table, f->index, f->hint, 0, 2, nullptr, f->flags | RD_RANGE, 1);
        }
        if (st < 0)
            return st;
        if (st >= RS_DUP) {
            f->exhausted = true;
            return 0;
        }
        f->pending = true;
    }
    if (f->exhausted)
        return 0;
    if (f->pending) {
        f->pending = false;
    } else {
        int st = rd_reco1(f->table, f->index, f->hint, 0, 2, nullptr, f->flags | RD_RANGE, 1);
        if (st < 0)
            return st;
        if (st >= RS_DUP) {
            f->exhausted = true;
            return 0;
        }
    }
    if ((r = past_end(f)) < 0)
        return r;
    if (r > 0) {
        // Past the group of an inner loop: the row is the outer loop's
        // next one.  Past the upper bound: no row is left.
        if (f->grpparts)
            f->pending = true;
        else
            f->exhausted = true;
        return 0;
    }
    return 1;
}

tf_frame *frame_take()
{
    for (auto &f : frames)
        if (!f.used) {
            f = tf_frame{};
            f.used = true;
            return &f;
        }
    return nullptr;
}

// The outer loop over the same table, when the innermost open loop is one.
tf_frame *outer_of(int table)
{
    if (tabloop_depth() == 0)
        return nullptr;
    tabloop_frm *t = tabloop_top(0);
    if (!t || t->release != frame_release)
        return nullptr;
    auto *f = static_cast<tf_frame *>(t->data);
    return f && f->used && f->table == table ? f : nullptr;
}

// The range chain: the Where node, the Maxrows count and the bounds.
int read_range(prg_obj *p, int head, tf_frame *f, int *where, int32_t *rows, uint8_t *lo, int *lolen)
{
    *where = 0;
    *rows = 0;
    *lolen = 0;
    if (!nodeok(p, head))
        return 0;
    if (prg_exp(p, head)->w[0] != N_EMPTY)
        *where = head;
    int k = prg_exp(p, head)->w[5]; // the N_EMPTY after the Where
    k = nodeok(p, k) ? prg_exp(p, k)->w[5] : 0;
    int r;
    if (nodeok(p, k) && prg_exp(p, k)->w[0] == I_MAXROWS) {
        val_rec v{};
        if ((r = calcchk(&v, p, prg_exp(p, k)->w[3])) < 0)
            return r;
        bool integer = v.kind == K_INT || v.kind == K_SHORT || v.kind == K_BYTE;
        if (integer)
            exintg(&v, rows);
        cst_freetmp(&v);
        if (!integer)
            return seterr(E_SHAPE, "Maxrows");
        k = prg_exp(p, k)->w[5];
        k = nodeok(p, k) ? prg_exp(p, k)->w[5] : 0; // past its N_EMPTY
    }
    if (!nodeok(p, k))
        return 0;
    int kind = prg_exp(p, k)->w[0];
    int next = 0;
    if (kind == I_TO || kind == I_FROM) {
        int vals = prg_exp(p, k)->w[5];
        vals = nodeok(p, vals) ? prg_exp(p, vals)->w[5] : 0;
        uint8_t *img = kind == I_FROM ? lo : f->hi;
        if ((r = bound_image(p, f, vals, img, &next)) < 0)
            return r;
        if (kind == I_FROM)
            *lolen = r;
        else
            f->hiparts = img[0];
        return 0;
    }
    if ((r = bound_image(p, f, k, lo, &next)) < 0)
        return r;
    *lolen = r;
    if (next) {
        if ((r = bound_image(p, f, next, f->hi, &next)) < 0)
            return r;
        f->hiparts = f->hi[0];
    }
    return 0;
}

// The loop nested in a loop over the same table: the outer loop's rows of
// the current group, from the current one.
int begin_nested(tf_frame *f, tf_frame *outer)
{
    if (f->index != outer->index)
        return seterr(E_BLOCK, "For");
    if (outer->parts == 0)
        return seterr(E_BLOCK, "For");
    f->outer = outer;
    f->hint = outer->hint;
    f->flags = outer->flags;
    f->hiparts = outer->hiparts;
    std::memcpy(f->hi, outer->hi, sizeof f->hi);
    f->grpparts = outer->parts;
    int r = key_fromrec(f->table, f->index, 0, f->grp);
    return r < 0 ? r : 0;
}

} // namespace

int tabfor_i(prg_obj *p, int n)
{
    const prg_node *in = prg_ins(p, n);
    int rd = in->w[3];
    if (rd < 1 || rd > p->t_ins.count)
        return seterr(E_BADARG, "For");
    uint16_t w[6];
    std::memcpy(w, prg_ins(p, rd)->w, sizeof w);
    if (w[1] == N_CLSNAME) {
        // The abbreviation's reference node names it as a class and
        // identifier entry without identifier.
        int cid = nodeok(p, w[3]) ? prg_exp(p, w[3])->w[2] : 0;
        if (cid < 1 || cid > p->t_cid.count)
            return seterr(E_BADARG, "For");
        w[3] = prg_cid(p, cid)->cls;
        w[1] = N_CLSARG;
    }
    int table, index, parts;
    int r = ana_tabkey(p, w, &table, &index, &parts);
    if (r < 0)
        return r;
    tab_desc *d;
    if ((r = tab_get(table, &d)) < 0)
        return r;
    // Text tables are read in the order of their file, whatever key is
    // current; a key named in the loop is the driver's to refuse.
    if ((d->kind == DK_DAT || d->kind == DK_DT2) && prg_ins(p, rd)->w[1] != N_VAR)
        index = parts = 0;
    if (index >= 1 && index <= d->nact && d->act[index] && parts > d->act[index]->nparts)
        return seterr(E_BLOCK, "For");
    tf_frame *f = frame_take();
    if (!f)
        return seterr(E_NOMEM, "For");
    f->table = table;
    f->desc = d;
    f->openno = d->openno;
    f->index = index;
    f->parts = parts;
    tabloop_frm frm{frame_release, f, frame_next};
    auto fail = [&frm](int e) {
        frame_release(&frm);
        return e;
    };
    int where = 0, lolen = 0;
    int32_t rows = 0;
    uint8_t lo[TAB_KEYMAX] = {};
    if ((r = read_range(p, in->w[5], f, &where, &rows, lo, &lolen)) < 0)
        return fail(r);
    tf_frame *outer = outer_of(table);
    if (outer && !where && lolen == 0 && f->hiparts == 0) {
        if ((r = begin_nested(f, outer)) < 0)
            return fail(r);
        // The first row of the group is the outer loop's current one.
    } else if (outer) {
        // A key value may not be given beside a Where clause.
        if (where && (lolen > 0 || f->hiparts))
            return fail(seterr(E_SYNTAX, "For"));
        int ownhi = f->hiparts;
        uint8_t hi[TAB_KEYMAX];
        std::memcpy(hi, f->hi, sizeof hi);
        if ((r = begin_nested(f, outer)) < 0)
            return fail(r);
        if ((r = key_fromrec(table, index, outer->parts, f->pgrp)) < 0)
            return fail(r);
        f->own = true;
        if (ownhi) {
            f->hiparts = ownhi;
            std::memcpy(f->hi, hi, sizeof hi);
        }
        // The rows of the group from the current one (or from the From
        // bound when it lies further), through the loop's own filter.
        int cmp = 0;
        if (lolen > 0) {
            wh_index ix[TAB_NINDEX];
            const wh_index *x = nullptr;
            if ((r = key_view(f, ix, &x)) < 0 || (r = key_cmp(&cmp, x, 0, lo, f->grp)) < 0)
                return fail(r);
        }
        if (lolen == 0 || cmp < 0)
            std::memcpy(lo, f->grp, sizeof lo);
        if (where) {
            int filt = setwhere(d, p, where);
            if (filt < 0)
                return fail(filt);
            f->filt = filt;
        }
        int st = rd_range(table, index, f->hint, parts, lo, f->hiparts ? f->hi : nullptr, f->flags, rows, 1);
        if (st < RS_DUP && st >= 0 && (r = past_end(f)) != 0)
            st = r < 0 ? r : RS_END;
        if (st < 0)
            return fail(st);
        if (st >= RS_DUP) {
            frame_release(&frm);
            return in->w[4];
        }
    } else {
        int opts = in->w[1];
        if (opts == FOR_LOCK || opts == FOR_LOCKHINT)
            f->flags |= RD_LOCK;
        if (opts == FOR_NOHINT || opts == FOR_LOCKHINT)
            f->flags |= RD_NOHINT;
        int hint = key_eval(table, p, prg_ins(p, rd)->w[4]);
        if (hint < -2)
            return fail(hint);
        if (d->kind == DK_ORA) {
            if (hint > 0)
                f->hint = hint;
            else
                f->flags |= RD_NOHINT;
        } else if (d->kind == DK_SQS && hint == -2) {
            f->flags |= RD_NOHINT;
        }
        if (where) {
            int filt = setwhere(d, p, where);
            if (filt < 0)
                return fail(filt);
            f->filt = filt;
        }
        int st = rd_range(table, index, f->hint, parts, lolen > 0 ? lo : nullptr, f->hiparts ? f->hi : nullptr,
                          f->flags, rows, 1);
        if (st < 0)
            return fail(st);
        if (st < RS_DUP && (r = past_end(f)) != 0)
            st = r < 0 ? r : RS_END;
        if (st < 0)
            return fail(st);
        if (st >= RS_DUP) {
            frame_release(&frm);
            return in->w[4];
        }
    }
    for_rec rec{};
    rec.kind = FOR_TABLE;
    rec.body = in->w[2];
    rec.prg = p;
    if ((r = forloop_push(&rec)) < 0)
        return fail(r);
    if ((r = tabloop_push(&frm)) < 0) {
        forloop_pop();
        return fail(r);
    }
    return in->w[2];
}

