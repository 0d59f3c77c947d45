// The keyword table: every built-in function, system variable and
// instruction of the language with its number and its parser token.
//
// Stored texts and messages carry a keyword as a coded keyword, two units:
// the kind (1 function, 2 system variable, 3 instruction; 4 and 5 have no
// names) and the number.  The bytes kind, number, 0 also name the system
// variables in class "S".
#pragma once
#include <array>
#include <cstdint>

enum : int {
    KW_FUNC = 1,  // built-in function
    KW_SYSV = 2,  // system variable
    KW_INSTR = 3, // instruction
};

// One record of the table (16 bytes on the 32-bit target).
struct kw_rec {
    const char *name;   // display name: abs, kvlcpw, For, Opkvld
    const char *upname; // upper-case name: the sort and search key
    uint8_t kind;       // KW_FUNC, KW_SYSV, KW_INSTR
    uint8_t number;     // number within the kind
    uint8_t pad[2];     // always 0
    int32_t token;      // run-time grammar token
};

inline constexpr int KW_COUNT = 438; // records, terminator not counted
inline constexpr int KW_NFUNC = 142;
inline constexpr int KW_NSYSV = 84;
inline constexpr int KW_NINSTR = 212;
inline constexpr int KW_IDLEN = 256; // identifier buffers, terminator included

// The table, sorted by upper-case name, ended by a record with a null name.
extern std::array<kw_rec, KW_COUNT + 1> kw_tab;

// Builds the name arrays (one per kind, in a pool of their own) and sorts
// the table.  Returns the pool handle, or minus the memory manager's error.
int kwtabini();

// Binary search for an upper-case name: 1 with number and token (either
// out pointer may be null), 0 when absent.
int kwfind(const char *upname, int *number, int *token);
// Index of the record in kw_tab, -1 when absent.
int kwindex(const char *upname);

// Display name of keyword `number` of `kind`; "" when there is none.
const char *kwname(int kind, int number);
// kind, number, 0 in one static buffer (overwritten by each call).
const char *kwcode(int kind, int number);

// Copies src, replacing each coded keyword by its display name.  The caller
// gives room for the expansion.
char *kwexpand(char *dst, const char *src);
// Upper-cased identifier (letters, digits, "_", "$") that begins src;
// dst holds KW_IDLEN bytes, a longer identifier is cut.
char *kwident(char *dst, const char *src);
int iskeyword(const char *text);
int kwkind(const char *text, int *kind);

// Identifier beginning the 16-bit text: a keyword of the wanted kind (0 any)
// is written to dst as a coded keyword (two units) and its length returned;
// any other identifier is written upper-cased with its terminating 0 and
// minus its length returned.
int kwscan16(const char16_t *src, char16_t *dst, int kind);
// Spells every keyword as its display name and every other identifier in
// upper case, leaving quoted texts and "#" comments untouched.
char16_t *kwcanon16(char16_t *dst, const char16_t *src);
