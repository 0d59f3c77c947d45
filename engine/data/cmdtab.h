// Command-output tables (driver kind 3): a shell command's output read as a
// read-only table, one record per output line, one field per blank-separated
// word.  The engine runs the driver in-process; the server qsvsys runs the
// same driver behind the request loop.
//
// Open (slot 2): the table name is "[host@]command"; the command runs once
// (on host, or on the current folder's host) and its whole output is
// spooled to a new file "kvltXXXXXX" of the temporary directory ($TMPDIR,
// else /tmp), created with mode 0600 and removed at close and on every
// failure.  Lines are copied in pieces of at most 256 bytes, each written as
// a line of its own; a last line without a newline is kept as a record.
//
// Read (slot 13): modes 0 first, 1 last, 2 next, 3 previous, 4 current;
// other modes are error 4 "rd_sys".  Status 4 at either end.  Every explicit
// positioning (first, last) starts afresh, so "last" always gives the final
// record and "previous" after it the one before.  Field i receives word i of
// the line, cut to its element length and padded with zero bytes.
//
// Filters (25, 29) are tested on every record read: one that does not pass
// is read past in the mode's direction ("current" then answers 4).  The
// column selection (38, 39; link 0 only, else error 26 "vtbcrsel" /
// "vtbdlsel") goes back as the read's second image.  A key range (31) runs
// over the row order only (index 0, at most one part, else error 21): its
// bounds are row numbers (from 1); reads with flag 0x10 then stay inside
// it and answer 4 at its ends.
//
// Close (slot 21) removes the spool file and frees the table.  Exists (7)
// answers 4; the last error's text (10) is that of rq_lasterr.  Writes,
// rewrites, deletes, selection updates, unique numbers and links are error
// 4 "sys"; begin, commit, rollback, reset, lock and unlock answer 0.
#pragma once

#include "comm/drv.h"

// The 50 slots of the driver (for drv_reg(DK_CMD, ...)).
const rq_slot *cmd_slots();
// Registers the driver for kind 3; returns drv_reg's result.
int cmd_register();
// The evaluation area of an open command-output table, null for another
// handle: a program serving only this driver gives it to fsr_settab; one
// serving several drivers asks each in turn.
struct fsr_area;
fsr_area *cmd_area(int handle);
