// The runner of server-side process calls: a where condition that compares
// a value with the result of a label of a compiled process runs the label's
// expanded code here, instruction by instruction, in the program that
// serves the table (the relational server, or the engine for the drivers
// it runs itself).
//
// Each call gets a class of its own ("L") holding the label's parameters,
// its declarations and the variables it assigns without declaring them;
// while the call runs it is the only class of the default path and of the
// "L" path, so a label reaches none of its host's variables.  The class
// goes and the paths come back when the call ends.  The label's parameters (the names of its Storpro header, declared
// by Value, Variable or Const) take the call's arguments in order, as
// values: the server cannot reach the calling engine's variables, so a
// Variable parameter is a copy and what the label writes to it stays here.
// `End value` leaves the label's result (fsrprcret); Return from the label
// itself, or Endstor, ends it without one.
#pragma once

struct prg_obj;
struct arg_ent;

// Fills the process evaluation table with the language's handlers (the
// expansion folds constants through it, the run evaluates through it),
// makes the server's class table when it has none and plugs the runner.
// 0 or minus an error.
int fsrrun_setup();

// The runner plugged with fsr_setrun: runs label `label` of the expanded
// program with its arguments.
int fsrrun(prg_obj *target, const char *label, arg_ent *args, int w2);
