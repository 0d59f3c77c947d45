// The classes of an open table: its record (kind letter F, named by the
// abbreviation, one variable per field over the record buffer, which is the
// class's data area) and its variables (kind letter G: keyname, keyuniq and
// keylen per index, kvlfname per field, filenume, nbzon, nbind, currind,
// currlen, tairec; read-only but currind and currlen).  Also the system
// variables indexed by table number: filename, filenume, fileabre, tairec.
#pragma once

#include "engine/data/tabdesc.h"

// Makes both classes in the table's pool; the record buffer becomes the
// record class's data area.
int tab_mkclasses(tab_desc *d);
// Gives the class numbers back (their memory goes with the pool).
void tab_rmclasses(tab_desc *d);
// Registers the system variables indexed by table number.
int tab_regsysv();
