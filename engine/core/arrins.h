// Instructions on variables and arrays: Raz clears variables, elements or
// whole classes; Kill deletes global or local variables, or replaces the
// global or the local class by an empty one; Sorta sorts the rows of
// parallel one-dimension arrays (on key expressions evaluated per row, the
// row index in the running index indcum, or on the arrays themselves;
// equal keys keep their order); Insa and Dela shift rows from a position
// up to a last row.
#pragma once

// Registers Raz, Kill, Sorta, Insa and Dela in the instruction table.
void arr_register();
