// Table loops: For [T] ... Next reads the rows of an open table in the
// order of a key (the named key, else the table's current index), between
// the bounds of From and To, through an optional Where condition.
//
// The For instruction (w1 the options: 3 plain, 4 With Lock, 11 With
// Nohint, 12 both) names the table by a Read instruction at w3 (w1 N_VAR:
// w3 a key reference; w1 N_CLSNAME: w3 a reference node to the
// abbreviation; w4 the Hint name or a Nohint node) and heads its range
// chain at w5: the Where node (N_EMPTY without one), an N_EMPTY node, then
// [Maxrows node (w3 the count), N_EMPTY when bounds follow] and the
// bounds: From values, N_EMPTY, To values; or a From (To) node, N_EMPTY,
// its values.  Maxrows is the number of rows the server is told to
// expect, not a limit.
//
// A loop nested in a loop over the same table continues the outer loop's
// rows while their first parts (the outer loop's part count) equal those
// of the row it began on; the outer loop then goes on from the row that
// ended the inner one.
#pragma once

struct prg_obj;

// The For handler of forms 3 and 4 (the engine's main plugs it into the
// core with for_settab): the first instruction of the body, or the
// instruction after the loop when no row is found, or minus an error.
int tabfor_i(prg_obj *p, int n);
