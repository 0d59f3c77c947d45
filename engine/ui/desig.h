// Operands of the screen instructions that designate a mask and its fields.
//
// A mask is named by a class operand (the mask's variable class) or, when
// absent, by the first class of the mask class path; it gives the mask's
// slot and window (both 0 when the class has no loaded mask).
//
// A field designation list is a chain (through w5) of nodes, each one of:
//  - N_IDENT, w2 a field name, w1 an optional element index expression;
//  - N_IDENT with w2 0: a range of two field names at w3 and w4 (first to
//    last, in input order);
//  - N_LDINT, w2 an input order number, or with w2 0 a range of two input
//    order numbers at w3 and w4;
//  - N_SUB, w2 a text expression naming a field: "NAME" or "NAME(index)".
// Each resolves to a range of input order numbers and an element (-1: all
// elements).  Field names are those of the mask's fields and list columns.
#pragma once
#include <cstdint>

struct prg_obj;
struct msk_fld;

struct dsg_mask {
    int cls;    // the mask's variable class
    int slot;   // its slot, 0 when no mask of that class is loaded
    int window; // the window showing it, 0 none
};

struct dsg_range {
    int low, high; // input order numbers, low <= high
    int elem;      // element index, -1 every element
};

// The mask of class operand `clsent` (0: the first class of the mask class
// path).  0, or error 26 named `who` when it resolves to no class, 7 for a
// class operand qualified by another class kind than M.
int dsg_msk(prg_obj *p, int clsent, const char *who, dsg_mask *out);
// One designation node of slot s's mask.  0, or error 6 naming a field the
// mask does not have, 7 for a class-qualified name in a text, 5 for a node
// of another kind, 10 for a text operand that is not a text.
int dsg_one(prg_obj *p, int node, int s, dsg_range *out);
// Every designation of the chain from `head` into out (at most max):
// the count, or minus an error (5 when more than max).
int dsg_list(prg_obj *p, int head, int s, dsg_range *out, int max);
// Whether field record f lies in the range: its input order number in
// low..high and, for a plain field, its element equal to elem (elem -1:
// any).  A list column's record matches on its order alone.
bool dsg_match(const msk_fld *f, const dsg_range &r);
// The list column designated by one node (a field designation or a column
// operand): its column index (1-based in the slot's columns), with *elem
// the designated element (-1 none).  Error 5 when the node designates more
// than one field or a missing operand, 35 when the field is not a list
// column, and the errors of dsg_one.
int dsg_column(prg_obj *p, int node, int s, int *elem);
