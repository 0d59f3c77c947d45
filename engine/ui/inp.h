// The field input machine: the window driver that walks the masks of a
// window field after field (display, erase or input), the answer loop
// with the fields' actions, the list columns' walk and their line editor,
// and the instructions that hand fields to it (Affzo, Effzo, Dspzo, Saizo,
// Boxinp, Insli, Supli, Transmask, Setmok).
//
// Event codes carry four class bits: 1 stay, 2 leave, 4 backward, 8 go to
// the field the answer's reference names.  Actions of a field answer
// through mkstat: bits 0-1 a decision, bit 2 the value counts as modified,
// 1024 + n replays event n.
#pragma once
#include <cstdint>

#include "engine/ui/cliproto.h"
#include "engine/ui/msk.h"

struct act_table;

// Modes of msk_winrun.
enum : int { INP_INPUT = 0, INP_DISPLAY = 1, INP_ERASE = 2, INP_DSPZO = 8 };

// One run of the window driver.
struct inp_ctx {
    int win;        // window table entry
    int slot;       // mask being walked
    msk_fld *field; // current field, or the temporary record of a column item
    msk_col *col;   // current list column
    int colno;      // its number (1-based)
    msk_item *item; // current column item
    int line;       // line of the column item
    char exitname[13];
    act_table *acts; // of the current field
    uint8_t *set;    // input set of the current mask
    int event, tline, tfield, curfield, titem, cls;
    int srccls;
    bool display, erase, dspzo, jump, targeted, answered;
    fld_ref ref; // the reference of the last event
};

// The class bits of an event code.
int evt_class(int code);
// Walks window entry `win` in `mode` (INP_*; 3 is erase and display) over
// the input sets (one per mask of the window, null: every field), with a
// source class for the source-mask mode (0 none).  The final event (also
// in status), or minus an error.
int msk_winrun(int win, int mode, uint8_t **sets, int srccls);
// Runs the action of field event `event` for the current field with value
// v as the current value: 1 when the action changed v, else 0.
int fld_event(inp_ctx *c, val_rec *v, int event, act_table *t);
// Field step of one element (a plain field or a column item): the event.
int fld_step(inp_ctx *c);
// Walks the current list column of the context: 1, or minus an error.
int col_input(inp_ctx *c, int block);
// Line operation `event` on column col of slot s (its current line and
// marked range): 1 done, 0 the column is to be entered again, -1 not a
// line operation.
int line_edit(int s, msk_col *col, inp_ctx *c, int event, act_table *t);
// Registers the instructions above.
void inp_register();

// Mask system variables used by the machine.
int inp_getint(int sv);
void inp_setint(int sv, int v);
void inp_settext(int sv, const char *text);
void inp_gettext(int sv, char *out, int size);
