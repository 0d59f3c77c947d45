// Between the parser's driver and its scanner (not for grammars).
#pragma once
#include "engine/core/pars.h"

// Fills buf with up to max characters of the input; 0 at its end.
int pars_input(char *buf, int max);
// The driver's state, which the scanner's position fields belong to.
pars_state &pars_lexstate();
// The scanner's fatal-error hook (no memory for its buffer): error 31 and
// the parse is aborted; never returns.
[[noreturn]] void pars_scanfatal(const char *msg);
// Forgets the scanner's buffered input and puts it back in its start state.
void pars_lexreset();
