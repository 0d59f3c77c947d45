// The instructions of sequential units: opening files, the terminal and TCP
// connections as units (Openi, Openo, Openio, Opsock), positioning (Seek),
// text records field by field (Wrseq, Rdseq), stored values (Putseq,
// Getseq), per-unit settings (Iomode), a pause (Sleep), the engine-wide
// code (Setcod) and the session-registry settings (Setfct, Setmdu,
// Setgus), and Opkvld, which opens a unit on the engine service of a host,
// writes the remote engine's 17 start-up records and hands the exchange to
// the interface layer (seq_setrmt); Opkvld without a host ends it.
//
// An instruction without a unit name uses a default unit: " " opened by
// Openi, "  " by Openo, "   " by Openio; reading uses "   " when it is
// open, else " "; writing "   " when open, else "  ".
#pragma once
#include <cstdint>

// Registers the handlers of this family in the instruction table (during
// the engine's ins_init) and the system variable kvlium.
void seq_register();
// The unit an instruction names by class entry w (an identifier without
// class; error 7 with a class), into out (5 bytes); named is false when w
// is 0.  0 or minus an error.
struct prg_obj;
int seq_unitname(prg_obj *p, int w, char *out, bool *named);
// The integer kept by Setcod.
int32_t seq_code();

// The exchange with a remote engine, plugged by the interface layer:
//   start  serves the remote engine's start-up requests on the unit until
//          it asks for a field; 0 or minus an error (129 naming what the
//          remote engine reported)
//   close  ends the exchange of the unit bound to channel; the unit and
//          the channel are closed
// Without them Opkvld answers error 4.  Returns the replaced set.
struct seq_rmtsvc {
    int (*start)(const char *unit) = nullptr;
    int (*close)(const char *unit, int channel) = nullptr;
};
seq_rmtsvc seq_setrmt(const seq_rmtsvc &s);
// Ends every exchange still open (at session end).
int seq_rmtcloseall();
