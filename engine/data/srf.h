// Dictionary source files of the folder's FIL directory, read by the table
// tools: the field-definition file (.srf), the view text (.viw) and the
// configuration file (.cfg) with its block look-up.
//
// Field-definition file (lines, columns separated by tabs):
//   "#<Kvl" 'F' version ">@(#)" version " " title
//   abbreviation (at most 4 characters)
//   location: empty, as it stands, or between quotes; inside quotes a
//             leading "#V" marks a view
//   driver number n (1..7, not 4: driver kind n - 1) [TAB creation text]
//   field count (at least 1)
//   per field: name TAB kind number TAB length[.decimals] TAB dimension TAB ...
//   index count (0..16)
//   per index: name TAB flag (2: unique) TAB key definition
// Configuration file: optional header line, then statements parsed by the
// run-time parser's configuration construct: "$NAME" begins a block,
// "{'text'}" is an item, the end keyword ends the block; '#' comments.
//
// Outside input: names above 12 characters, more than 16 indexes or key
// parts, a missing line, a bad number or a line past its field are error 19
// naming the file.
#pragma once

#include "engine/data/tabdesc.h"

struct prg_obj;
struct wvar_str;

// FIL/<name>.srf of the current folder into *d (arrays in pool).
int fil_rdsrf(tab_desc *d, const char *name, pool_hdl pool);
// FIL/<name>.viw of the current folder appended to text; the last read
// count or minus an error.
int fil_rdviw(const char *name, pool_hdl pool, wvar_str *text);
// <dir>/<name>.cfg of the current folder parsed into obj (cobjinit'ed);
// *root gets the last statement's node (0 when none).  Statements are
// chained backwards through word 5.
int fil_rdcfg(const char *name, const char *dir, pool_hdl pool, prg_obj *obj, int *root);
// The last item of the block named prefix(kind) + name, 0 when none or
// empty; name: a description path's part after its first '/' (the whole
// path without one).
int cfgnod(const char *name, int kind, prg_obj *obj, int root);
// Copies the block's items (ending at item) as a chain of configuration
// item nodes into req (word 2: the text's position in req's 16-bit string
// table, as the servers read it); the chain's head.
int cfg_items(prg_obj *obj, int item, prg_obj *req);
