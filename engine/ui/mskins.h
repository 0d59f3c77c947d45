// The Mask instruction and the closing of masks.
//
// Mask loads a list of at most 80 masks, each named by a text and/or an
// abbreviation, locks them to a call level and makes them the mask class
// path.  Without Local every loaded mask is first unmarked (it stays loaded
// only as a cache, reused when requested again); with Local the masks are
// added and belong to the current call level + 1, otherwise to level 1.
#pragma once

struct prg_obj;

struct msk_slot;

// One load request (name text and/or abbreviation) from a mask operand
// node (an abbreviation, or a name with an optional abbreviation) into q.
// 0 or minus an error.
int mask_request(prg_obj *p, int node, msk_slot *q);
// Registers the Mask instruction.
void mskins_register();
// The Mask instruction's handler.
int mask_i(prg_obj *p, int n);
// Close Mask: frees each named mask (N_CLSARG chain from `list`; 0: every
// mask) locked to `level` (0: any level) and drops the freed masks from
// the mask class path.  0 or minus an error (47 naming an unknown mask or
// a name qualified by another class than M).
int close_masks(prg_obj *p, int list, int level);
