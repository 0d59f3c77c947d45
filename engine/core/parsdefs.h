// Language numbers of the run-time grammar and its scanner.  Tokens (T_),
// node codes (N_, EV_), opcodes (I_) and system variables (SV_) come from
// the language's definitions file; the only number of its own here is the
// node code of the run-time grammar's assignment lines.
#pragma once
#include "lang/kvldefs.h"

// Node codes of the run-time grammar beside the definitions' ones.
enum pars_node : int {
    N_ASSIGN = 1, // assignment line {1, 0, value, system variable, index}
};
