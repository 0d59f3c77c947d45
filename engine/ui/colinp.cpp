// List columns in the field input machine: the column walk and the line
// editor (see inp.h).
#include <cstring>
#include <vector>

#include "engine/core/call.h"
#include "engine/core/interp.h"
#include "engine/ui/cli.h"
#include "engine/ui/coldisp.h"
#include "engine/ui/inp.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kvldefs.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Runs the input and display of one list column. col_input asks the client for a line or a line
// operation, hands the answer to line_edit, and walks lines with walk_line, which steps the items
// through fld_step; controls then runs the column's events and decides whether to leave, ask again
// or take another event. The column record carries the shared state: the line count, the current
// line and item, the end of the selected range and the number of lines the client holds. Lines
// count from 1, the elements of the items' variables from each variable's lower bound.
constexpr int PACKMAX = 1100;

// The kept lines of the last copy, cut or line deletion: per line, per
// item, the packed value (empty for an empty element).
std::vector<std::vector<std::vector<uint8_t>>> kept;

// Stores v in kvlgtb, which controls sets to 1 or 2 while the events of a leaving column run.
// Without the variable nothing is stored, and the error is cleared so that a later step does not
// take it for its own.
void set_gtb(int v)
{
    var_desc *d = varneed(sysv_class(), "kvlgtb");
    if (!d) {
        clrerr();
        return;
    }
    if (auto *p = static_cast<int16_t *>(varaddr(d, nullptr, 0)))
        *p = static_cast<int16_t>(v);
}

int mkget() { return inp_getint(SV_MKSTAT); }

// The number comes from pointer subtraction, so col must point into the cols array of slot s: the
// third record gives 2 + 1 = 3. A slot without a mask gives 0.
int colno_of(int s, msk_col *col)
{
    msk_slot *m = msk_get(s);
    return m ? static_cast<int>(col - m->cols) + 1 : 0;
}

// Tells the client that lines were removed (10) or added (11).
void tell(int s, msk_col *col, int code, int first, int count)
{
    // The error ends here because the callers go on with the column whether or not the client took
    // the change.
    if (col_lines(s, colno_of(s, col), code, first, count) < 0)
        clrerr();
}

// Brings the client's line count to the column's.
void sync_lines(int s, msk_col *col)
{
    if (col->known < col->lines)
        tell(s, col, 11, col->known + 1, col->lines - col->known);
    else if (col->known > col->lines)
        tell(s, col, 10, col->lines + 1, col->known - col->lines);
}

// Here e counts from 0, so line l is element l - 1. The bit is 1 for an empty element, whose
// variable is then not read.
bool elem_empty(const msk_item &it, int e) { return msk_bit(it.slot, 1, it.var, e) != 0; }

// Keeps the values of lines first..last of the column.
int keep(msk_col *col, int first, int last)
{
    // The lines are gathered apart and moved into kept only once the last value is packed, so a
    // failure halfway leaves the previously kept lines available to event 67.
    std::vector<std::vector<std::vector<uint8_t>>> copy;
    for (int l = first; l <= last; l++) {
        std::vector<std::vector<uint8_t>> line;
        for (int i = 0; i < col->nitems; i++) {
            msk_item &it = col->items[i];
            var_desc *d = it.var ? it.var->var : nullptr;
            std::vector<uint8_t> img;
            if (d && !elem_empty(it, l - 1)) {
                int16_t idx = static_cast<int16_t>(d->lower + l - 1);
                val_rec v{};
                if (varget(d, &idx, 1, &v) < 0)
                    return -errlast();
                uint8_t buf[PACKMAX];
                int n = pk_val(buf, sizeof buf, &v, 0);
                cst_freetmp(&v);
                if (n < 0)
                    return n;
                img.assign(buf, buf + n);
            }
            line.push_back(std::move(img));
        }
        copy.push_back(std::move(line));
    }
    kept = std::move(copy);
    return 0;
}

// Inserts or deletes lines of the column; the empty bits of the items'
// elements go along with their values (inserted lines and the lines that
// enter at the end are empty).
int shift(int s, int colno, msk_col *col, int line, int count, bool insert)
{
    int rows = col->maxlines;
    // The bits are copied before anything moves: on an insertion the loop below writes element e
    // before it needs the old bit of e as the source of e + count, and reading the live bits would
    // spread the new value down the column.
    std::vector<std::vector<bool>> empty(col->nitems, std::vector<bool>(rows));
    for (int i = 0; i < col->nitems; i++)
        for (int e = 0; e < rows; e++)
            empty[i][e] = col->items[i].var && msk_bit(s, 1, col->items[i].var, e);
    int r = msk_lineshift(s, colno, line, count, insert);
    if (r < 0)
        return r;
    int at = line - 1;
    for (int i = 0; i < col->nitems; i++) {
        if (!col->items[i].var)
            continue;
        for (int e = at; e < rows; e++) {
            int from = insert ? (e < at + count ? -1 : e - count) : (e + count < rows ? e + count : -1);
            chav(1, col->items[i].var, e, from < 0 || empty[i][from] ? 1 : 0);
        }
    }
    return 0;
}

// Runs line event 7 or 8 with the line count as value.
void line_event(inp_ctx *c, msk_col *col, int ev, act_table *t)
{
    val_rec v{};
    cst_setint(&v, col->lines);
    fld_event(c, &v, ev, t);
}

int delete_lines(int s, int colno, msk_col *col, inp_ctx *c, int first, int last, act_table *t)
{
    // For each line, event 7 runs while the values are still there and event 8 after they are
    // cleared, with col->cur moved to that line for the time of the events. A null c skips this
    // loop: the lines then go without events, and only the shift removes their values.
    for (int l = first; l <= last && c; l++) {
        int cur = col->cur;
        col->cur = static_cast<int16_t>(l);
        line_event(c, col, 7, t);
        for (int i = 0; i < col->nitems; i++)
            if (var_desc *d = col->items[i].var ? col->items[i].var->var : nullptr) {
                int16_t idx = static_cast<int16_t>(d->lower + l - 1);
                varclr(d, &idx, 1);
            }
        line_event(c, col, 8, t);
        col->cur = static_cast<int16_t>(cur);
    }
    int n = last - first + 1;
    // The values move first; when that fails, the error is shown and neither the client nor the
    // line count changes, so the three stay in step.
    int r = shift(s, colno, col, first, n, false);
    if (r < 0) {
        err_show(-r);
        clrerr();
        return 0;
    }
    tell(s, col, 10, first, n);
    col->lines = static_cast<int16_t>(col->lines - n);
    return 0;
}

} // namespace

// Carries out a line operation on the current line. It gives -1 for an event that is not one, 0
// when the operation was refused or has ended with the column to be entered again, and 1 when the
// caller may go on from the position now in col->cur. Failures are shown here and come back as 0,
// not as errors.
int line_edit(int s, msk_col *col, inp_ctx *c, int event, act_table *t)
{
    int colno = colno_of(s, col);
    int cur = col->cur, lines = col->lines;
    bool inrange = cur >= 1 && cur <= lines;
    switch (event) {
    case 65:
    case 66:
    case 68:
    case 73:
    case 75:
    case 77:
    case 83: {
        if (!inrange)
            return 0;
        int end = col->range > lines ? lines : col->range;
        col->range = static_cast<int16_t>(end);
        if ((event == 66 || event == 68 || event == 83) && end < cur)
            return 0;
        if (event == 75 || event == 77)
            return 1;
        if (event == 73) {
            if (lines >= col->maxlines)
                return 0;
            // A full column was refused above, since shifting it would push its last line out. The
            // new line is recorded in col->inserted so that walk_line can take it away again if it
            // is left without being completed.
            int r = shift(s, colno, col, cur, 1, true);
            if (r < 0) {
                err_show(-r);
                clrerr();
                return 0;
            }
            tell(s, col, 11, cur, 1);
            col->lines = static_cast<int16_t>(lines + 1);
            col->inserted = static_cast<int16_t>(cur);
            col->item = 1;
            return 1;
        }
        // Event 65 takes the current line alone, whatever the range. Event 83 deletes without
        // keeping, 66 keeps without deleting, and 65 and 68 do both; keeping comes first because
        // the deletion clears the values.
        int last = event == 65 ? cur : end;
        if (event != 83 && keep(col, cur, last) < 0) {
            err_show(errlast());
            clrerr();
            return 0;
        }
        if (event != 66)
            delete_lines(s, colno, col, c, cur, last, t);
        return 0; // the column is entered again
    }
    case 67: {
        // The current line may be one past the last, which appends the kept lines. They stay in
        // kept afterwards, so the same lines can be inserted repeatedly.
        if (cur < 1 || cur > lines + 1 || kept.empty())
            return 0;
        int n = static_cast<int>(kept.size());
        // It is all or nothing: 8 lines plus 3 kept ones in a column of at most 10 makes 11, and
        // none of them is inserted.
        if (lines + n > col->maxlines) {
            seterr(E_INDEX, col->name);
            err_show(E_INDEX);
            clrerr();
            return 0;
        }
        int r = shift(s, colno, col, cur, n, true);
        if (r < 0) {
            err_show(-r);
            clrerr();
            return 0;
        }
        tell(s, col, 11, cur, n);
        col->lines = static_cast<int16_t>(lines + n);
        // The kept lines may come from a column with another number of items, so items are paired
        // by position up to the shorter of the two. An empty image is skipped: shift has already
        // marked that element empty.
        for (int l = 0; l < n; l++)
            for (int i = 0; i < col->nitems && i < static_cast<int>(kept[l].size()); i++) {
                var_desc *d = col->items[i].var ? col->items[i].var->var : nullptr;
                if (!d || kept[l][i].empty())
                    continue;
                val_rec v{};
                int16_t idx = static_cast<int16_t>(d->lower + cur - 1 + l);
                if (upk_val(&v, kept[l][i].data(), 0) >= 0)
                    varput(d, &idx, 1, &v);
                cst_freetmp(&v);
                clrerr();
            }
        if (c)
            for (int l = 0; l < n; l++)
                for (int i = 0; i < col->nitems; i++) {
                    // Each item is shown through a copy of the context, so the display flag, item
                    // and line set here do not disturb the input in progress.
                    inp_ctx d = *c;
                    d.display = true;
                    d.item = &col->items[i];
                    d.line = cur + l;
                    d.col = col;
                    fld_step(&d);
                }
        return 1;
    }
    case 82:
        // Only the position moves; col->lines grows in walk_line once the new line has been
        // completed.
        col->cur = static_cast<int16_t>(lines + 1);
        col->item = 1;
        return 1;
    case 71: return 1;
    default: return -1;
    }
}

namespace {

// The options text of the column, evaluated.
void options(msk_slot *m, msk_col *col, char *out, int size)
{
    // The text starts empty and stays so when the column has no options expression, when it fails
    // or when it gives no text. col_input leaves the column at once on an empty text.
    out[0] = 0;
    if (col->options < 1 || col->options > m->prg.t_exp.count)
        return;
    val_rec v{};
    if (calcchk(&v, &m->prg, col->options) < 0) {
        clrerr();
        return;
    }
    if (v.kind == K_STR && v.text)
        wstoutf8(out, wvarstr_text(v.text), size, nullptr);
    cst_freetmp(&v);
}

// The column controls: the decision (0 to 3).
int controls(inp_ctx *c, msk_slot *m, msk_col *col, int event, act_table *t)
{
    // Class bit 2 marks a leaving event and bit 1 qualifies it: class 3 stores 2, class 2 stores
    // 1, and a class without bit 2 stores 0.
    int leave = evt_class(event) & 2;
    set_gtb(leave ? ((evt_class(event) & 1) ? 2 : 1) : 0);
    val_rec v{};
    cst_setint(&v, col->lines);
    fld_event(c, &v, 4, t);
    // The two low bits of the status are the decision. Event 5 runs only when event 4 decided
    // nothing. The decision is taken before event 6, which therefore cannot change it: a status of
    // 5 runs event 6 and returns 1.
    int d = mkget() & 3;
    if (!d) {
        fld_event(c, &v, 5, t);
        d = mkget() & 3;
    }
    if ((mkget() & 4) || event == 65 || event == 67 || event == 68 || event == 73 || event == 75 ||
        event == 82 || event == 83) {
        m->ok = 0;
        fld_event(c, &v, 6, t);
    }
    set_gtb(0);
    return d;
}

// Walks line `line` from item `first`: the event it ends with.
int walk_line(inp_ctx *c, msk_col *col, int line, act_table *t)
{
    // Packs the line's values before the first item is entered, so that leaving the line can put
    // them back. An empty image stands for an empty element.
    std::vector<std::vector<uint8_t>> saved;
    for (int i = 0; i < col->nitems; i++) {
        msk_item &it = col->items[i];
        std::vector<uint8_t> img;
        var_desc *d = it.var ? it.var->var : nullptr;
        if (d && !msk_bit(it.slot, 1, it.var, line - 1)) {
            int16_t idx = static_cast<int16_t>(d->lower + line - 1);
            val_rec v{};
            if (varget(d, &idx, 1, &v) >= 0) {
                uint8_t buf[PACKMAX];
                int n = pk_val(buf, sizeof buf, &v, 0);
                if (n > 0)
                    img.assign(buf, buf + n);
            }
            cst_freetmp(&v);
            clrerr();
        }
        saved.push_back(std::move(img));
    }
    col->cur = static_cast<int16_t>(line);
    if (!c->display)
        line_event(c, col, 7, t);
    // The walk starts at col->item when that is a valid item, else at the first one; it is set
    // back to 1 after the walk so that the next line starts at its beginning.
    int i = col->item >= 1 && col->item <= col->nitems ? col->item : 1;
    int ev = c->event;
    bool left = false;
    while (i >= 1 && i <= col->nitems) {
        c->item = &col->items[i - 1];
        c->line = line;
        ev = fld_step(c);
        c->item = nullptr;
        if (ev < 0)
            return ev;
        c->event = ev;
        // The class of the item's event steers the walk: bit 4 goes back one item, bit 2 or 8 ends
        // the line, anything else goes on to the next item. Only bit 2 without bit 1 counts as
        // leaving the line uncompleted.
        int cls = evt_class(ev);
        c->cls = cls;
        if (cls & 4) {
            if (i == 1) {
                c->event = ev = 1;
                if (c->display)
                    break;
                continue;
            }
            i--;
            continue;
        }
        if ((cls & 2) || (cls & 8)) {
            left = (cls & 2) && !(cls & 1);
            break;
        }
        i++;
    }
    col->item = 1;
    // Leaving undoes the line: saved values are put back, and elements that were empty or lie
    // beyond the line count are cleared. This comes before event 8, which thus sees the restored
    // values.
    if (left && !c->srccls && i <= col->nitems) {
        for (int k = 0; k < col->nitems; k++) {
            var_desc *d = col->items[k].var ? col->items[k].var->var : nullptr;
            if (!d)
                continue;
            int16_t idx = static_cast<int16_t>(d->lower + line - 1);
            if (line > col->lines || saved[k].empty()) {
                varclr(d, &idx, 1);
            } else {
                val_rec v{};
                if (upk_val(&v, saved[k].data(), 0) >= 0)
                    varput(d, &idx, 1, &v);
                cst_freetmp(&v);
            }
            clrerr();
        }
    }
    if (!c->display && !c->srccls)
        line_event(c, col, 8, t);
    // An inserted line that was left is removed again. The null context makes line_edit delete it
    // without running events 7 and 8 a second time.
    if (col->inserted == line && left) {
        col->inserted = 0;
        line_edit(c->slot, col, nullptr, 65, t);
    } else if (line > col->lines && !left && !c->display) {
        col->lines = static_cast<int16_t>(line);
        sync_lines(c->slot, col);
    }
    if (col->inserted == line)
        col->inserted = 0;
    set_gtb(0);
    return ev;
}

} // namespace

int col_input(inp_ctx *c, int block)
{
    msk_slot *m = msk_get(c->slot);
    msk_col *col = c->col;
    msk_fld *cf = c->field;
    if (!m || !col || !cf)
        return 1;
    int s = c->slot;
    bool target = c->tfield && c->tfield == c->curfield;
    // Outside display, a column without both bits is passed over with event 75, unless the input
    // is heading for this very field.
    bool on = msk_bit(s, 0, cf->var, 0) && msk_bit(s, 2, cf->var, 0);
    if (!c->display && !on && !target) {
        c->event = 75;
        c->cls = evt_class(75);
        return 1;
    }
    act_table *t = act_new();
    if (!t)
        return seterr(E_NOMEM, "col_input");
    if (block && act_run(&m->prg, block, t) < 0) {
        clrerr();
        act_free(t);
        return 1;
    }
    act_table *saved_acts = c->acts;
    // The column's own action table is in force from here on. Past this point every path must
    // reach the end of the method, where the former table is restored and t is freed; hence the
    // loops break on an error and do not return.
    c->acts = t;
    // Reaching the target field uses it up: the target and the jump are cleared so that the
    // following fields are entered normally.
    if (target) {
        c->event = 71;
        c->tfield = 0;
        c->jump = false;
    }
    set_gtb(1);
    // Without a selection set every column is selected; with one, the bit of the first item's
    // variable decides for the whole column.
    bool selected =
        !c->set || (col->nitems > 0 && col->items[0].var && (c->set[col->items[0].var->bitoff] & 1));
    if (c->erase && selected) {
        for (int i = 0; i < col->nitems; i++)
            if (var_desc *d = col->items[i].var ? col->items[i].var->var : nullptr)
                varclr(d, nullptr, 0);
        clrerr();
        col->lines = 0;
        col->started = 0;
    }
    int r = 1;
    // A column that is not selected, or that lies on the way of a jump, is passed with event 75
    // and asks the client nothing.
    if (c->display || !selected || (c->jump && c->event != 71)) {
        if (c->display) {
            // The client drops the lines beyond the line count; a column
            // whose display has not started shows its visible lines.
            if (col->known > col->lines)
                sync_lines(s, col);
            int last = col->lines;
            if (cli_level() > 2 && !col->started && col->visible > 0 && last > col->visible)
                last = col->visible;
            for (int l = 1; l <= last; l++) {
                col->item = 1;
                int ev = walk_line(c, col, l, t);
                if (ev < 0) {
                    r = ev;
                    break;
                }
            }
        } else {
            c->event = 75;
        }
    } else {
        // A client above level 2 gets every line of a column that holds
        // more than it shows the first time it is shown.
        if (cli_level() > 2 && !col->started && col->visible > 0 && col->lines > col->visible &&
            (r = col_show(s, colno_of(s, col), 3, false)) >= 0) {
            // The lines are shown through a context copy in display mode, and the current line is
            // saved around the loop because walk_line moves col->cur.
            inp_ctx d = *c;
            d.display = true;
            int cur = col->cur;
            for (int l = 1; l <= col->lines && r >= 0; l++) {
                col->item = 1;
                r = walk_line(&d, col, l, t);
            }
            col->cur = static_cast<int16_t>(cur);
            col->item = 1;
            if (r >= 0)
                r = col_show(s, colno_of(s, col), 1, false);
            // Success is brought back to 1, the value the method returns when the input may go on;
            // a negative result keeps the loop below from starting.
            r = r < 0 ? r : 1;
        }
        char opts[64];
        options(m, col, opts, sizeof opts);
        bool R = std::strchr(opts, 'R') != nullptr;
        // The guard bounds the number of rounds, since refused decisions and repeated requests all
        // come back here.
        for (int guard = 0; r >= 0 && guard < 100000; guard++) {
            if (!opts[0]) {
                c->event = 75;
                break;
            }
            // Option R opens one line past the last for new input: 3 lines make 4 usable ones, but
            // still 3 when the column holds at most 3.
            int usable = col->lines + (R ? 1 : 0);
            if (usable > col->maxlines)
                usable = col->maxlines;
            int ev;
            if (usable < 1) {
                ev = 1;
            } else {
                if (col->cur < 1)
                    col->cur = 1;
                if (col->cur > usable)
                    col->cur = static_cast<int16_t>(usable);
                fld_ref ref{};
                fld_ident(s, col, nullptr, &ref);
                cli_req q;
                req_begin(&q, RC_SCREEN, 12);
                req_ref(&q, cli_level(), ref);
                cli_evt e{};
                // The column's table is current only while the client is asked, and the former one
                // is put back before the result is tested, so the error path restores it too.
                act_table *old = act_setcur(t);
                ev = cli_ask(&q, cli_window(), &e, false);
                act_setcur(old);
                // The reference is copied out before the event is freed, as it is used further
                // down.
                fld_ref er = e.ref;
                cli_evtfree(&e);
                if (ev < 0) {
                    r = ev;
                    break;
                }
                c->answered = true;
                c->ref = er;
                if (ev == 34)
                    continue;
                if (ev == 21)
                    ev = 71;
                if (ev == 26)
                    ev = 75;
                if (ev == 65 || ev == 67 || ev == 73 || ev == 66 || ev == 68 || ev == 83 || ev == 71) {
                    if (er.first >= 1)
                        col->cur = er.first;
                    // The answer gives the first line and a count: first 3 and count 2 end the
                    // range at 3 + 2 - 1 = 4. A count of 0 is taken as one line.
                    if (ev == 66 || ev == 68 || ev == 83)
                        col->range = static_cast<int16_t>(er.first + (er.second > 0 ? er.second : 1) - 1);
                }
                // Event 75 on the extra line of option R means a new line, so it becomes 82 and
                // does not leave the column.
                if (ev == 75 && col->cur > col->lines && R)
                    ev = 82;
            }
            c->event = ev;
            c->cls = evt_class(ev);
            int op = line_edit(s, col, c, ev, t);
            // An inserted line (73) and the line after the last (82) are
            // entered; the other line operations ask for the line again.
            if (op >= 0 && ev != 71 && ev != 82 && ev != 75 && !(ev == 73 && op == 1)) {
                controls(c, m, col, ev, t);
                continue;
            }
            if (ev == 75 || ev == 1 || ev == 2) {
                if (usable < 1 || ev == 75) {
                    // Left without a line to work on: the walk goes on to
                    // the next field (decision 3: the event from status).
                    int d = controls(c, m, col, ev, t);
                    if (d == 1 || d == 2)
                        continue;
                    c->event = d == 3 ? inp_getint(SV_STATUS) : 1;
                    c->cls = evt_class(c->event);
                    break;
                }
            }
            if ((c->cls & 2) && !(c->cls & 1)) {
                // Decisions 1 and 2 keep the input in the column and ask for a line again, 3
                // replaces the event by the one in SV_STATUS, and 0 leaves with the event as it
                // is.
                int d = controls(c, m, col, ev, t);
                if (d == 1 || d == 2)
                    continue;
                if (d == 3) {
                    c->event = inp_getint(SV_STATUS);
                    c->cls = evt_class(c->event);
                }
                break;
            }
            // Walk the lines from the current one.
            c->event = 1;
            int last = ev;
            bool out = false;
            for (int l = col->cur; l >= 1 && l <= usable;) {
                sync_lines(s, col);
                last = walk_line(c, col, l, t);
                if (last < 0) {
                    r = last;
                    out = true;
                    break;
                }
                int cls = evt_class(last);
                if ((cls & 2) && !(cls & 1)) {
                    out = true;
                    break;
                }
                if (cls & 8) {
                    out = true;
                    break;
                }
                if (cls & 4) {
                    if (l == 1)
                        break;
                    l--;
                    col->item = static_cast<int16_t>(col->nitems);
                    continue;
                }
                l++;
                usable = col->lines + (R ? 1 : 0);
                if (usable > col->maxlines)
                    usable = col->maxlines;
                col->cur = static_cast<int16_t>(l);
            }
            if (r < 0)
                break;
            // A walk that ran past the usable lines reports event 1, one that was left reports the
            // event that ended it. A decision of 0 then leaves the column, 1 or 2 starts another
            // round.
            c->event = out ? last : 1;
            c->cls = evt_class(c->event);
            int d = controls(c, m, col, c->event, t);
            if (d == 3) {
                c->event = inp_getint(SV_STATUS);
                c->cls = evt_class(c->event);
            } else if (d) {
                continue;
            }
            break;
        }
    }
    set_gtb(0);
    inp_setint(SV_NOLIGN, col->cur);
    c->acts = saved_acts;
    act_free(t);
    return r;
}
