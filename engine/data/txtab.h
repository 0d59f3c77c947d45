// Text tables: driver kinds 0 (".dat", fixed records) and 1 (".dt2",
// packed records), served in-process by the engine or behind a server's
// request loop.  The data file of both is FIL/<description path>.dat:
// opening and the existence test search the folder list; creation,
// deletion and renaming act in the current folder.
//
// Kind 0 file: records of record length bytes, each followed by a
// terminator byte (0x0A written; a record ending in 0x00 is skipped by
// reads; a trailing partial record reads as the end of the table).
//
// Kind 1 file:
//   off size
//   0   4    record count, BE32 (brought up to date when a table opened
//            for writing is closed)
//   4   ..   records: BE32 packed length L, L bytes, terminator byte
// Packed fields, in field order:
//   300..305, 307, 308   the elements' bytes as held in the record
//   306, 370             per element BE16 length n, n bytes (306: the full
//                        element unless its last byte is 0, then the text)
//   378                  per element BE16 character count n, 2n bytes
//   380, 381             the 4-byte length and the data as held
// Each element advances the record position by its element size.  A
// record whose L exceeds the largest packed record of the table, an
// element longer than its field or a field running past L is error 19
// naming the table.
//
// Counts: the records of the file (kind 0: file size / (record length +
// 1), dead and partial records included; kind 1: the count read at open
// plus the records written since), or the live records that pass the
// filters, read from the first one without moving the reads' position.
//
// Reads: mode 0 first and 2 next only (others: error 4 "rd_tif"/"rd_tiv");
// filters run on each record.  A key-range read (DT_READKEY) takes
// index 0 (row order, one part: the row number) only, else error 21.
// Writes: kind 0 at the current position (after the last record read, or
// the first record right after open); kind 1 always appends.  Create
// refuses an existing file with status 7, leaving it untouched.  Rewrite,
// delete, update with assignments, unique numbers and links (joins) answer
// error 4 named ".dat" / ".dt2"; begin, commit, rollback, reset, lock and
// unlock 0.
#pragma once

#include "comm/drv.h"

struct fsr_area;

const rq_slot *txt_slots(int kind); // kind 0 or 1
// Registers both drivers (kinds 0 and 1).  0 or minus an error.
int txt_register();
// The evaluation area of an open text table, null for another handle: a
// program serving only these drivers gives it to fsr_settab, one with
// several drivers asks each.
fsr_area *txt_area(int handle);
