// The Saxparse instruction's engine side: the event settings of the system
// variable kvlsax, the event variables of a parse in a temporary class "L",
// and the call of the configured subprograms.
//
// Settings (kvlsax, elements 0 to 10, 64 characters each): "PROGRAM.LABEL"
// names a label of a program, a text without a full stop a label of the
// program running Saxparse, an empty text leaves the event unreported.
// Indices above 10 are ignored (read as empty, written to nowhere).
//
// Event variables, in the parse's class "L" (its own pool, freed after the
// parse): STRU0 and STRU1 (fixed 16-bit texts of 255 characters), INT0
// (integer); for a start of element ATTR and VALUE (fixed texts of 255
// characters, one element per attribute, at least one, numbered from 0),
// for events 0, 3 and 5 the long text LOB0 sized for the text (sax_lobclass),
// each created before the call and deleted after it.  The arguments of each
// event (engine/data/sax.h's table):
//   0, 3, 5  LOB0                 1  STRU0, INT0, ATTR, VALUE
//   2, 7     STRU0                4, 6  STRU0, STRU1
//   8        STRU0, STRU1, INT0   9, 10  none
#pragma once
#include <cstdint>

#include "engine/data/sax.h"

struct arg_ent;

constexpr int SAX_SETLEN = 64; // characters of a setting

// The setting of event (0..10) into out (65 characters); empty above 10.
void saxv_get(int event, char16_t out[SAX_SETLEN + 1]);
// Sets it (cut to 64 characters); ignored above 10.
void saxv_set(int event, const char16_t *text);
// Registers kvlsax (119) in the class "S" over the settings kept here: 11
// texts of 64 characters.  When the class already holds kvlsax, nothing is
// registered and Saxparse reads its settings through that variable.
int sax_sysvreg();

// Calls label of program (empty: the program running Saxparse) with the
// argument array (ended by an ARG_END entry): the engine's subprogram call.
// 0, or minus the error the subprogram ended with.
using sax_callfn = int (*)(const char *program, const char *label, arg_ent *args);
sax_callfn sax_setcall(sax_callfn fn);

// Splits a setting at its first full stop into program (empty when there is
// none) and label, each at most 64 bytes and a zero.
void saxv_bind(const char16_t *setting, char program[SAX_SETLEN + 1], char label[SAX_SETLEN + 1]);

// Parses a document (n 16-bit characters) calling the configured
// subprograms: sax_parse's results (0, error 5 with the parser's text,
// or a subprogram's error with the parser's text in front of its name);
// error 31 when the event variables cannot be made.
int saxparse(const char16_t *text, int n);
