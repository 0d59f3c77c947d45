// Row-order reads of the engine's own file drivers (text tables, command
// output): the key range over row numbers that DT_READKEY opens, and the
// one read loop that goes past the rows the range or the filters leave
// out.  The drivers differ only in how they step to the next record.
#pragma once
#include <cstdint>

#include "comm/drv.h"
#include "engine/data/dbproto.h"
#include "engine/data/tabdesc.h"
#include "lang/fsr.h"
#include "lang/fsrprc.h"
#include "runtime/err.h"

// A key range over row numbers: its bounds are row numbers from 1, 0 for
// an open end.
struct row_range {
    bool on;        // a range is open
    int32_t lo, hi; // its bounds (0: open)
};

// Where row stands against the range: 0 inside, -1 before it, 1 after it.
inline int rowrange_side(const row_range &rg, int32_t row)
{
    if (rg.lo && row < rg.lo)
        return -1;
    if (rg.hi && row > rg.hi)
        return 1;
    return 0;
}

// Opens the range a DT_READKEY asks for: only row order (index 0) with at
// most one key part, else error 21.  The filters' statuses start again.
inline int rowrange_open(row_range *rg, fsr_area *fa, const drv_rdreq *q)
{
    if ((q->hintidx & 0xFF) != 0 || q->parts > 1)
        return seterr(E_KEYNO, "");
    fa->st[0] = fa->st[1] = -1;
    rg->on = true;
    rg->lo = dbp_keyrow(q->key);
    rg->hi = dbp_keyrow(q->key2);
    return 0;
}

// The answer of a range's first read r: the range stays open only when a
// record was found; a key the driver has no record for reads as the end.
inline int rowrange_first(row_range *rg, int r)
{
    if (r != RS_FOUND && r != RS_NOTEQ)
        rg->on = false;
    return r == RS_NOKEY ? RS_END : r;
}

// The read loop.  step(mode, &row) reads the record that read mode `mode`
// (0 first, 1 last, 2 next, 3 previous, 4 current) gives into ts->rec and
// answers 0 with its row number, RS_END, or an error.  A record outside
// the range (when `ranged`) in the reading direction ends the loop; one
// before it, or one the filters of fa (owner `link`) refuse, is read past
// in the mode's direction (mode 4 has no direction: it ends).  With
// `selimg` the record's column-selection image is made (mode word `word`)
// before the filters test it.  The filters' process calls are made ready
// first.  RS_FOUND with the table in q's result list, RS_END, or an error.
template <class Step>
int row_read(Step &&step, tab_state *ts, fsr_area *fa, const row_range &rg, bool ranged, int link,
             bool selimg, int mode, int word, drv_rdreq *q)
{
    if (int r = fsrprcrun(fa, link); r < 0) // the filters' process calls
        return r;
    for (;;) {
        int32_t row = 0;
        int r = step(mode, &row);
        if (r != 0)
            return r;
        bool backward = mode == 1 || mode == 3;
        int side = ranged ? rowrange_side(rg, row) : 0;
        if (side != 0 && (mode == 4 || side == (backward ? -1 : 1)))
            return RS_END; // beyond the range in the reading direction
        if (side == 0) {
            if (selimg && (r = fsrselimg(ts, fa, word)) < 0)
                return r;
            if ((r = fsrflttst(fa, link)) < 0)
                return r;
            if (r > 0) {
                q->res[0] = ts->handle;
                q->nres = 1;
                return RS_FOUND;
            }
        }
        if (mode == 4)
            return RS_END;
        mode = backward ? 3 : 2;
    }
}
