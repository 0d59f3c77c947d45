// Identifier packing (short names as two 32-bit words) and the password
// packing of stored passwords.
//
// Identifiers: upper-case identifiers of up to 12 characters in base 38
// (varcomp / vardecomp) and mixed-case names of up to 10 characters in 6-bit
// codes (namcomp / namdecomp).  The packed form is 8 bytes, two big-endian
// words (first half of the characters, second half), followed by a zero
// byte that the packers write.
//
// Passwords: pwpack turns 8 bytes into an 8-byte stored form, pwunpack turns
// it back.  This is obfuscation, not encryption: anyone who has the scrambler
// settings (the built-in ones are in every copy of the library) can read the
// password back.  Files holding packed passwords must be readable by their
// owner only (create them mode 0600).
//
// The scrambler settings (M, A, B, P, Q, R1, R2, L) are an installation
// setting.  The built-in values are used unless pw_setkeys or pw_loadkeys
// install others; the writer of a file and every reader of it must use the
// same settings.
#pragma once
#include <cstdint>

// Character codes shared by both identifier forms.
//   0      space or end of text (decoded back as a zero byte)
//   1      any other character (decoded back as "_")
//   2..11  "0".."9";  12..37 "A".."Z";  38..63 "a".."z"
int chcode(int ch);
int codech(int code);

// out: 9 bytes.  Up to 12 characters, upper-cased, base 38.
void varcomp(const char *ident, uint8_t *out);
// out: 13 bytes.  0, or -26 "vardecomp" when a word is out of range.
int vardecomp(char *out, const uint8_t *packed);
// out: 9 bytes.  Up to 10 characters, case kept, 6-bit codes.
void namcomp(const char *name, uint8_t *out);
// out: 11 bytes.  0, or -26 "namdecomp" when a word is out of range.
int namdecomp(char *out, const uint8_t *packed);
// Advances the last of the n first characters of text whose code is below
// 63 to the next code; the characters after it (up to the n-th) become zero
// bytes; all "z" empties the text.  text holds at least n bytes (zero bytes
// count as code 0).
void namnext(char *text, int n);

// Scrambler settings.  A and B: nibble position pairs (0..15), B undoes A;
// P: byte permutation, Q undoes it; R1, R2: four radices each (at least 2);
// L: the 32-bit limit.
struct pw_keys {
    uint8_t m;
    uint8_t a[8][2];
    uint8_t b[8][2];
    uint8_t p[8];
    uint8_t q[8];
    uint32_t r1[4];
    uint32_t r2[4];
    uint32_t l;
};

// The built-in settings.
const pw_keys &pw_defkeys();
// The settings in force.
const pw_keys &pw_curkeys();
// Installs settings after checking them (B undoes A, Q undoes P, every
// radix 2..65535, L not 0).  0, or -26 "pw_setkeys" (nothing changed).
// A null pointer restores the built-in settings.
int pw_setkeys(const pw_keys *keys);
// Tables of the text scrambler of "CRYPT:" passwords (engine/core/pw.h):
// the same obfuscation setting, kept in the same file.
struct pw_scrtabs {
    char phrase[18]; // key phrase: 17 lower-case letters and blanks
    char pos[26];    // position table: 25 letters and digits
    char rem[25];    // remainder table: 24 distinct lower-case letters
    char chk[26];    // check table: 25 letters
};
const pw_scrtabs &pw_defscr();
const pw_scrtabs &pw_curscr();
// Installs scrambler tables after checking them (null: the built-in ones).
// 0, or -26 "pw_setscr" (nothing changed).
int pw_setscr(const pw_scrtabs *tabs);

// Reads the settings named by the environment variable KVLPWKEYS, which
// gives the path of a text file of words separated by blanks or line ends,
// "#" starting a comment up to the end of the line:
//   - none or 34 numbers (decimal, or hexadecimal with 0x): M, the 16 nibble
//     positions of A (pair by pair), the 8 positions of P, the 4 radices of
//     R1, the 4 radices of R2, L.  B and Q are derived from A and P;
//   - optionally the scrambler tables, each a name and its value:
//       phrase "<17 lower-case letters and blanks>"
//       positions <25 letters and digits>
//       remainders <24 distinct lower-case letters>
//       checks <25 letters>
// A part the file leaves out takes its built-in value.  Unset or empty
// variable: the built-in settings.  0; the file's error (named by the
// path); -26 "pw_loadkeys" when the file does not hold a valid setting
// (nothing changed).
int pw_loadkeys();
// Parses the text described above and installs it.
int pw_keystext(const char *text);

// password: 8 bytes (any values), out: 8 bytes.
void pwpack(const uint8_t *password, uint8_t *out);
// A text password of at most 8 characters, padded with zero bytes.
void pwpackstr(const char *password, uint8_t *out);
// out: 8 bytes; a password shorter than 8 characters ends at its first
// zero byte.
void pwunpack(uint8_t *out, const uint8_t *stored);
