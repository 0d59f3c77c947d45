// The window table (see win.h).
#include "engine/ui/win.h"

#include <algorithm>
#include <cstring>

#include "engine/ui/cli.h"
#include "engine/ui/msk.h"
#include "engine/ui/mskopen.h"
#include "runtime/err.h"
#include "runtime/str.h"

namespace {

// A nonzero number marks an entry as used, so clearing an entry is what frees it. Callers address
// a window either by entry index or by window number, and the two differ when win_open is given a
// number of its own.
win_ent W[WIN_MAX + 1]; // entry 0 unused
// Highest entry ever opened: the level-close scan on every subprogram
// return stops there.
int W_top = 0;

// The range test comes first, so an index from outside can be passed in without reading beyond the
// table.
bool used(int i) { return i >= 1 && i <= WIN_MAX && W[i].number != 0; }

// A request about window n that may find no client: dropped then.
void send_quiet(cli_req *q, int n)
{
    err_scope s;
    if (cli_send(q, n) < 0)
        s.forget();
}

// Removal of a window or screen object from an old client: its number,
// then the byte 1.
void hide(int n, int32_t number)
{
    cli_req q;
    req_begin(&q, RC_SCREEN, 22);
    req_l(&q, number);
    req_b(&q, 1);
    send_quiet(&q, n);
}

// The close request of entry i; the entry is cleared, its pool freed when
// free_pool is set.
void close_entry(int i, bool free_pool)
{
    // The requests and detaching need the number and the lists, so the entry is cleared last. With
    // free_pool unset the table merely drops its handle, and the pool stays allocated.
    win_ent &w = W[i];
    int n = w.number;
    fld_ref ref = fld_window(n);
    cli_req q;
    req_begin(&q, RC_SCREEN, 20);
    req_ref(&q, cli_level(), ref);
    send_quiet(&q, n);
    bool old = cli_level() <= 1;
    if (old)
        hide(n, n);
    for (int k = 0; k < WIN_MASKS && w.masks[k]; k++)
        msk_detach(w.masks[k]);
    if (old)
        for (int k = 0; k < WIN_MASKS && w.placed[k]; k++)
            hide(n, w.placed[k] * 65536 + 0x1A00);
    if (free_pool && w.pool) {
        err_scope s;
        if (kvg_free(w.pool) < 0)
            s.forget();
    }
    w = win_ent{};
}

// The lists have 17 bytes: the last slot goes to index 15 at most, which leaves index 16 for the
// closing 0.
int append(uint8_t *list, int slot)
{
    int k = 0;
    while (k < WIN_MASKS && list[k])
        k++;
    if (k >= WIN_MASKS)
        return seterr(E_NOMEM, "win");
    list[k] = static_cast<uint8_t>(slot);
    list[k + 1] = 0;
    return k;
}

} // namespace

win_ent *win_get(int i) { return used(i) ? &W[i] : nullptr; }

// Free entries carry number 0, so 0 must never match. If two entries share a number, the lower
// index is found.
win_ent *win_bynum(int n)
{
    for (int i = 1; i <= WIN_MAX; i++)
        if (n != 0 && W[i].number == n)
            return &W[i];
    return nullptr;
}

int win_open(const char *name, pool_hdl pool, int number, int mask, int level)
{
    // Closing the namesake before the search lets its entry be reused, so reopening a window works
    // even when the table is full.
    for (int i = 1; i <= WIN_MAX; i++)
        if (used(i) && std::strcmp(W[i].name, name) == 0)
            close_entry(i, false);
    for (int i = 1; i <= WIN_MAX; i++) {
        if (used(i))
            continue;
        win_ent &w = W[i];
        w = win_ent{};
        w.pool = pool;
        w.level = static_cast<uint8_t>(level);
        w.number = static_cast<uint8_t>(number ? number : i);
        w.masks[0] = static_cast<uint8_t>(mask);
        strncpyz(w.name, name, sizeof w.name);
        // win_close scans only up to this mark, so an entry opened above it without raising it
        // would never be closed.
        W_top = std::max(W_top, i);
        return i;
    }
    return seterr(E_WINFULL, name);
}

namespace {

// The input list laid out in a row across the window for clients of level
// 1 and below: field i a text object (number x 65536 + 0x1481 + i, the
// layout's width) attached at its column; the code the client answers
// names the field.
int lay_input(int number, int width, inp_list *l)
{
    if (cli_level() > 1 || !l || l->count < 1)
        return 0;
    // Three fields in width 100 with a widest text of 5 are each 23 wide, at columns 5, 38 and 71.
    win_layout lay;
    int r = win_lay(l->count, width, l->widest, &lay);
    if (r < 0)
        return r;
    for (int i = 0; i < l->count && i < WIN_LAYMAX && i < WIN_INPMAX; i++) {
        // Field 2 of window 3 becomes 3 x 65536 + 0x1481 + 2 = 0x31483.
        int32_t id = number * 65536 + 0x1481 + i;
        if ((r = cli_old().textdef(id, 8, lay.width, l->texts[i])) < 0)
            return r;
        int code = cli_old().posreq(number, id, 0, lay.col[i]);
        if (code < 0)
            return code;
        l->names[i] = static_cast<char>(code);
    }
    return 0;
}

} // namespace

int win_openmsk(const char *name, const int32_t geom[4], pool_hdl pool, int level, int kind, int nmasks,
                int nplaced, const int *slots, const char16_t *title, inp_list *input)
{
    // At least one mask is required because slots[0] is read when the entry is opened.
    if (nmasks < 1 || nmasks > WIN_MASKS || nplaced < 0 || nplaced > WIN_MASKS) {
        if (pool)
            kvg_free(pool);
        return seterr(E_BADARG, "win_openmsk");
    }
    int e = win_open(name, pool, 0, slots[0], level);
    if (e < 0) {
        if (pool)
            kvg_free(pool);
        return e;
    }
    // From here the entry owns the pool. A later failure returns the error but leaves the window
    // open, so its pool is freed only when win_close removes it.
    win_ent &w = W[e];
    int number = w.number;
    int r = 0;
    for (int i = 1; i < nmasks && r >= 0; i++)
        r = win_setmask(e, i, slots[i]);
    // With nmasks 2 and nplaced 1, slots {4, 5, 9} means masks 4 and 5 and placed screen 9.
    for (int i = 0; i < nplaced && r >= 0; i++)
        r = win_addplaced(e, slots[nmasks + i]);
    if (r < 0)
        return r;
    if (input)
        win_setinput(e, input, input->count);
    if ((r = cli_old().geometry(number, kind & 0xFF, 2, geom[0], geom[1], geom[2], geom[3])) < 0)
        return r;
    for (int i = 0; i < nmasks && r >= 0; i++)
        r = msk_towin(slots[i], number, i == 0);
    if (r < 0)
        return r;
    if (title && title[0]) {
        if (cli_level() >= 2) {
            cli_req q;
            req_begin(&q, RC_SCREEN, 51);
            req_ref(&q, cli_level(), fld_window(number));
            req_ws(&q, title);
            // Unlike the close requests, a title that cannot be sent makes the call fail.
            r = cli_send(&q, number);
        } else {
            r = cli_old().objtitle(fld_window(number), title);
        }
    }
    if (r >= 0 && input)
        r = lay_input(number, geom[2], input);
    return r < 0 ? r : e;
}

int win_find(const char *name)
{
    for (int i = 1; i <= WIN_MAX; i++)
        if (used(i) && std::strcmp(W[i].name, name) == 0)
            return W[i].number;
    return seterr(E_NOWINDOW, name);
}

int win_close(int number, int level)
{
    // Nothing matching is no error. A window opened at level 0 closes only when the level asked
    // for is 0.
    for (int i = 1; i <= W_top; i++)
        if (used(i) && (number == 0 || W[i].number == number) && (level == 0 || W[i].level == level))
            close_entry(i, true);
    return 0;
}

int win_list(uint8_t *buf)
{
    int n = 0;
    for (int i = 1; i <= WIN_MAX; i++)
        if (used(i)) {
            // An index is at least 1, so a 0 in its place ends the list even though a state may be
            // 0 too.
            buf[n++] = static_cast<uint8_t>(i);
            buf[n++] = W[i].state;
        }
    buf[n] = 0;
    return n;
}

int win_restore(const uint8_t *pairs)
{
    for (int i = 1; i <= WIN_MAX; i++) {
        if (!used(i) || W[i].level == 0)
            continue;
        // States are bytes, so -1 can only mean that the entry is not listed; if an index is
        // listed twice, the last pair counts.
        int state = -1;
        for (const uint8_t *p = pairs; *p; p += 2)
            if (p[0] == i)
                state = p[1];
        if (state < 0) {
            close_entry(i, true);
            continue;
        }
        // A state the client does not take is forgotten, and the remaining entries are still
        // handled.
        err_scope s;
        if (cli_winstate(W[i].number, state) < 0)
            s.forget();
    }
    return 0;
}

void win_setstate(int n, int state)
{
    // n is the window number, not the entry index; an unknown number is ignored.
    if (win_ent *w = win_bynum(n))
        w->state = static_cast<uint8_t>(state);
}

void *win_box(int i, int n)
{
    if (!used(i) || n < 0 || n > WIN_BOXES)
        return nullptr;
    return n == 0 ? static_cast<void *>(W[i].input) : W[i].boxes[n - 1];
}

int win_mask(int i, int n)
{
    if (!used(i) || n < 0 || n >= WIN_MASKS)
        return 0;
    // The list ends at its first 0, so a mask set beyond a gap is not reported: with 5, 0, 12
    // index 2 gives 0.
    for (int k = 0; k <= n; k++)
        if (!W[i].masks[k])
            return 0;
    return W[i].masks[n];
}

int win_maskidx(int i, int slot)
{
    if (!used(i) || slot == 0)
        return 0;
    for (int k = 0; k < WIN_MASKS && W[i].masks[k]; k++)
        if (W[i].masks[k] == slot)
            return k;
    return 0;
}

int win_setmask(int i, int n, int slot)
{
    if (!used(i))
        return seterr(E_BADARG, "win_setmask");
    if (n < 0 || n >= WIN_MASKS)
        return seterr(E_NOMEM, W[i].name);
    W[i].masks[n] = static_cast<uint8_t>(slot);
    // Only index 1 moves the current mask; win_open leaves it at 0, and higher indexes do not
    // change it.
    if (n == 1)
        W[i].current = 1;
    return 0;
}

int win_addplaced(int i, int slot)
{
    if (!used(i))
        return seterr(E_BADARG, "win_addplaced");
    int r = append(W[i].placed, slot);
    // The error from append is set again so that it names the window.
    return r < 0 ? seterr(E_NOMEM, W[i].name) : 0;
}

int win_addbox(int i, void *box)
{
    if (!used(i))
        return seterr(E_BADARG, "win_addbox");
    for (int k = 0; k < WIN_BOXES; k++)
        if (!W[i].boxes[k]) {
            // Only the pointer is kept; closing the window clears it without freeing the box
            // itself.
            W[i].boxes[k] = box;
            return k + 1;
        }
    return seterr(E_NOMEM, W[i].name);
}

void win_setinput(int i, inp_list *list, int count)
{
    if (!used(i))
        return;
    // The list is not copied, so it must live as long as the entry refers to it.
    W[i].input = list;
    W[i].inputs = static_cast<uint8_t>(count);
}
