// The instructions of sequential units: opening files, the terminal and TCP
// connections as units (Openi, Openo, Openio, Opsock), positioning (Seek),
// text records field by field (Wrseq, Rdseq), stored values (Putseq,
// Getseq), per-unit settings (Iomode), a pause (Sleep), the engine-wide
// code (Setcod) and the session-registry settings (Setfct, Setmdu,
// Setgus).  Opkvld, which serves a remote engine over a unit, answers
// error 131 when the unit has no channel and error 4 otherwise.
//
// An instruction without a unit name uses a default unit: " " opened by
// Openi, "  " by Openo, "   " by Openio; reading uses "   " when it is
// open, else " "; writing "   " when open, else "  ".
#pragma once
#include <cstdint>

// Registers the handlers of this family in the instruction table (during
// the engine's ins_init) and the system variable kvlium.
void seq_register();
// The integer kept by Setcod.
int32_t seq_code();
