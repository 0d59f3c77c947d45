// The password scrambler: reversible scrambling of short texts into the
// "CRYPT:" form of passwords that travel or are stored (the engine's
// command line, the built-in xcrypt, the service launcher's logins).
//
// This is an obfuscation, not encryption: it hides a password from a
// casual reader only.  Anyone holding the key phrase's length and the three
// tables (the built-in ones are in every copy of the program) reads the
// password back.  Protect files holding scrambled passwords (mode 0600).
// The key phrase and the tables are the installation setting KVLPWKEYS
// (runtime/pack.h: pw_loadkeys); all programs that exchange scrambled texts
// must share it.
//
// Each character v of the clear text (a signed 8-bit value in the 8-bit
// twin, an unsigned 16-bit value in the other), with L the length of the
// key phrase, gives q and r with v = q * L + r and 0 <= r < L (floor
// division), then a group: position-table entry i minus q, remainder-table
// entry r, and for an even r check-table entry r.
#pragma once

inline constexpr int PW_CLEARMAX = 25; // clear characters
inline constexpr int PW_BUFSIZE = 512; // destinations, terminator included

// The key phrase in force.
const char *pw_phrase();
const char16_t *pw_phrase16();

// Scrambles clear (at most 25 characters, else -50 "pw_scramble") with the
// key phrase (null: the one in force) into dst (512).  0, or minus an error:
// -26 for a phrase longer than 24 characters or empty; the 16-bit twin
// refuses with -50 a character whose group would hold a zero character.
int pw_scramble(const char *clear, const char *phrase, char *dst);
int pw_scramble16(const char16_t *clear, const char16_t *phrase, char16_t *dst);

// Reads a scrambled text back into dst (512): 0, or -1 when the text is not
// a valid scrambled form (unknown remainder letter, wrong check letter, a
// group cut short, a value out of range, more than 25 groups); dst then
// holds the input unchanged (cut to 511 characters).  -26 for a bad phrase.
int pw_unscramble(const char *scrambled, const char *phrase, char *dst);
int pw_unscramble16(const char16_t *scrambled, const char16_t *phrase, char16_t *dst);
