// Window, box and screen instructions: window states and titles, message
// and help boxes, action codes, information texts, formula and field texts
// (boxins.cpp), and the interaction recording mode of Setmode (recins.cpp).
//
// Operands as the compiler writes them (w3, w4, w5, w1 of the node):
//
//   Boxclr, Boxact    window, the value (Folder expr)
//   message boxes     body node (w2 a node over the texts, w3 the position
//                     x chained to y, w4 the Image node with the title),
//                     the With list (option), the result variable, Sleep
//   Hlpbox            text
//   Titled            window (0: "_ad1"), -, text
//   Enable, Disable   list of integers (whole arrays expanded)
//   Inftxt            text, integer
//   Infimg            integer, Image node with the image text, Coded list
//   Formula           window, text
//   Field             window, list (an optional integer, then texts)
//   Setmode           list of names
#pragma once
#include <cstdint>

#include "runtime/obj.h"

// Registers the handlers of this family (called by ui_register).
void box_register();
// Chgtzn, Chgfmt and Chgtfd (chgins.cpp).
void chg_register();
// Dlgbox, Dbgbox, Inpbox and Mesbox (dlgins.cpp).
void dlg_register();
// Grizo, Actzo, Diszo and Chgstl (zoneins.cpp).
void zone_register();
// The field states of Grizo, Actzo or Diszo instruction n: the attribute
// bits of the designated elements, sent to the client with send.  The
// next instruction or minus an error.
int zone_states(prg_obj *p, int n, bool send);
// Effzo's clearing: the designated elements (every variable of the mask
// and its ok state without designations).  0 or minus an error.
int zone_clear(prg_obj *p, int n);

// ---- shared with the recording handlers
// A window name operand (a class entry): at most 5 characters into name
// (6 bytes); a name qualified by a class is error 7.  0 or minus an error.
int box_winname(prg_obj *p, int clsent, char *name);
// A string operand into out (at most size - 1 characters): error 10
// naming `who` for another kind.  0 or minus an error.
int box_text(prg_obj *p, int node, char16_t *out, int size, const char *who);
// A number operand as an integer: error 10 naming `who` for a text or
// another kind that is not a number.  0 or minus an error.
int box_int(prg_obj *p, int node, int32_t *out, const char *who);
// Calls fn for each integer of a list: whole arrays give every element.
// 0 or the first error.
int box_ints(prg_obj *p, int list, const char *who, int (*fn)(int32_t v, void *ctx), void *ctx);

// A message box's operands, evaluated.
struct box_args {
    int kind;            // 2 error, 3 warning, 4 question, 6 information, 7 end
    char16_t title[256]; // empty: none
    char16_t text[256];  // the message texts joined
    bool has_text;
    int32_t option;
    int32_t deflt; // the result variable's value, else 1
    int result;    // node of the result variable, 0 none
};
// Evaluates the operands of message box instruction n.  0 or minus an error.
int box_msgargs(prg_obj *p, int n, box_args *b);
// Stores an integer into the variable of node `node`.  0 or minus an error.
int box_store(prg_obj *p, int node, int32_t value);
// Stores the variable's current value back into it.  0 or minus an error.
int box_restore(prg_obj *p, int node);

// ---- interaction recording (recins.cpp)
int setmode_i(prg_obj *p, int n);
