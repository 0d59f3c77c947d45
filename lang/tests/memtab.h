// A small in-memory table driver for the test server: rows live in the
// table's pool in the order they were written; reads, key ranges, filters,
// key definitions, column selections and assignments run on the server-side
// evaluator.  Keys are tested record by record in row order (no sorted
// index): mode 5 finds the first row whose key equals the image, modes 6
// and 7 the first greater (or equal), 8 and 9 the last less (or equal); a
// key range (table code 19) gives the rows between its two images, both
// inclusive, and reads with flag 0x10 continue it.  A write whose key of a
// unique index equals a row's answers status 3 (duplicate), nothing
// written; a delete removes the current row, the next read going on after it.  The filters of the
// read's link number apply to every read.
#pragma once

#include "comm/drv.h"

struct fsr_area;

// The driver kind the test server registers it under (a build of the server
// may serve it under another kind).
#ifndef KVL_MEMKIND
#define KVL_MEMKIND DK_ARR
#endif
constexpr int MEM_KIND = KVL_MEMKIND;

// Registers the driver's slots for MEM_KIND and plugs the evaluator's
// table hook.  Returns drv_reg's result.
int mem_register();
// The evaluation area of an open table of this driver, or null.
fsr_area *mem_area(int handle);
