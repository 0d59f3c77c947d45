// Format texts and their use: the parsed mask of a format text such as
// 'N:9.2', "DD[/]MM[/]YY" or 'K:10X' (fmtmask.cpp), the writing of a value
// through it and the reading of a typed text back (fmt.cpp).
//
// A format text is [placement] [kind options ":"] mask.  The placement is a
// leading "-", "/" or "+"; the kind part counts only when a ":" comes before
// the first "["; a text of two equal kind letters and a digit ('DD5') is
// replaced by that message of the kind's chapter (48 D, 49 N, 50 K, 51 L).
// Masks expand to at most FMT_MAXPOS positions: "[text]" literals, "<n>c"
// repetitions ("9.2" is nine "#", ".", two "#"), ">" nothing, "." the
// decimal point, anything else one position.  A repetition that would pass
// FMT_MAXPOS is error 70 (format texts come from program data).
//
// Results are 0 (or a width) on success and minus an error number
// (seterr) on failure.
#pragma once
#include <cstdint>

#include "runtime/val.h"

inline constexpr int FMT_MAXPOS = 254;  // mask positions
inline constexpr int FMT_MAXTEXT = 255; // characters of a display text

// Kind nibble.
enum : uint8_t { FK_DATE = 0, FK_NUM = 1, FK_CHAR = 2, FK_MENU = 3 };

// Kind byte (beside the nibble).
enum : uint8_t { FKB_BLANKZERO = 0x10, FKB_ASTYPED = 0x80 };
inline constexpr int FKB_PLACESHIFT = 5; // bits 5-6: placement 1 "-", 2 "/", 3 "+"

// Option word.
enum : uint16_t {
    FO_POSONLY = 0x01,    // "+": positive values only
    FO_SIGNAFTER = 0x02,  // "D": sign after the digits
    FO_SIGNALWAYS = 0x04, // "-": "+" shown for positive values
    FO_GROUP = 0x08,      // "3": groups of three digits
    FO_ZEROBLANK = 0x10,  // "Z": zero values shown as blanks
};
inline constexpr int FO_VSHIFT = 7; // bits 7-9: "v" n kept as n + 1
// Second option byte.
enum : uint8_t { FO2_NOZEROS = 0x04, FO2_TNOOP = 0x20, FO2_TRANS = 0x40, FO2_TRANSD = 0x80 };
// Third option byte.
enum : uint8_t { FO3_ALLF = 0x01, FO3_STARS = 0x02, FO3_MULTILINE = 0x08 };

// Display settings: the characters formatting uses (a screen's own, or the
// process's from kvlsca through fmt_defdisp).
struct fmt_disp {
    char16_t sca[11];      // kvlsca: [2] group, [3] decimal, [4] overflow,
                           // [5] fill, [6] low three bits the "v" default,
                           // [9] date separator
    char16_t datemask[64]; // date mask; empty: kvlfmt element 7
    char16_t answers[3];   // the two answer letters of "O"
    uint8_t zdefault;      // the "z" option when the kind sets none
    uint8_t reorder;       // dates are read as day, month, year parts
};

// The parsed format, one record per call.
struct fmt_mask {
    char16_t value[FMT_MAXTEXT + 1]; // the prepared value as characters
    uint8_t mask[FMT_MAXPOS + 1];    // positions, ending with 0
    uint8_t lit[FMT_MAXPOS + 1];     // 1 where the position is a literal
    char16_t fill;                   // 0: blank
    uint8_t width;                   // display width, literals and groups included
    uint8_t decpos;                  // index of "." or one past the last position
    uint8_t npos;                    // positions, literals included
    uint8_t nplain;                  // positions without the literals
    uint8_t kind;                    // nibble, FKB_*, placement
    uint16_t opt;                    // FO_*, the "v" field
    uint8_t opt2;                    // FO2_*
    uint8_t opt3;                    // FO3_*
    uint8_t menuslot;                // kind "L": local menu slot
    uint8_t menuno;                  // kind "L": menu number (chapter)
};

inline int fmt_kindof(const fmt_mask *m) { return m->kind & 0x0F; }
inline int fmt_placement(const fmt_mask *m) { return (m->kind >> FKB_PLACESHIFT) & 3; }
inline int fmt_vfield(const fmt_mask *m) { return (m->opt >> FO_VSHIFT) & 7; }

// ---- masks (fmtmask.cpp)
// Splits a format text (8-bit) for a value of kind vkind: the kind nibble,
// or minus an error (error 70 when the value's kind has no format kind and
// the text gives none).  kindpart receives the placement and kind part
// (up to 63 characters), mask the mask with the kind's default applied
// (up to 511 characters).
int fmt_split(const char *fmt, int vkind, char *kindpart, char *mask);
// Parses a format into m (zeroed first): fmt_split, the menu letter of kind
// "L", the options, the mask.  disp may be null.
int fmt_parse(fmt_mask *m, const char *fmt, int vkind, const fmt_disp *disp);
// Display width of a format for a value of kind vkind.
int fmt_width(const char *fmt, int vkind);
// Whether mask character mc accepts character ch under the options of m;
// the character to keep (case changed as the mask says) goes to *out.
bool fmt_accept(const fmt_mask *m, int mc, char16_t ch, char16_t *out, const fmt_disp *disp);

// The process's display settings, as kvlsca and kvlfmt hold them.
const fmt_disp *fmt_defdisp();
// Element k (0 to 7) of kvlfmt as 8-bit text.
const char *fmt_default(int k, char *buf); // buf: 256 bytes
// Resets kvlsca, kvlfmt and the user mask characters to their initial
// values.
void fmt_reset();
// Registers pcolor, kvltul, kvltut, kvltuc, kvlsca and kvlfmt in class "S".
int fmt_ini();
// Called with the element number and its two texts when a user mask
// character is set (the interface client is told); returns the previous hook.
using fmt_userhook = int (*)(int element, const char16_t *text, const char16_t *chars);
fmt_userhook fmt_setuserhook(fmt_userhook fn);

// ---- format and unformat (fmt.cpp)
// Writes val through fmt into dst (FMT_MAXTEXT + 1 characters): 0, -13 when
// the number does not fit its positions (dst shows the overflow character
// in every position), -70 when the value does not fit the format (dst
// empty).  mode 1 only checks the value; dst is left untouched.
int fmt_format(char16_t *dst, val_rec *val, const char *fmt, int mode, const fmt_disp *disp);
// Reads typed text through fmt into dst, keeping dst's kind (0: the kind
// follows the format: a number, a date or a text).  0 or minus an error;
// -70 for a text that does not fit (detail "unformat").
int fmt_unformat(val_rec *dst, const char16_t *typed, const char *fmt, const fmt_disp *disp);

// ---- local menus
// Numbered slots of loaded menus, FMT_MENUMIN to FMT_MENUSLOTS - 1; slot 0
// is the one that a format of kind "L" loads and shows.  A menu is a
// heading (entry 0) and its entries 1 to n, each of at most FMT_MAXTEXT
// characters, kept in the slot's own pool, with an order string: the entry
// numbers in display order, one byte each, ending with 0.
inline constexpr int FMT_MENUMIN = -2;
inline constexpr int FMT_MENUSLOTS = 8;
// A menu to copy into a slot: texts[0] the heading, texts[1..count] the
// entries (null texts read as empty).
struct lib_menu {
    int count; // 0 to 255
    const char16_t *const *texts;
};
// Copies menu into slot with its order string (null or empty: 1 to count;
// at most 255 bytes kept), in a new pool of the slot; the slot's old pool
// is freed once the copy is made, and a failure leaves the slot as it was.
// 0, error 26 "lib_load" for a bad slot number or menu, or the memory
// manager's error.
int lib_load(int slot, const char *order, const lib_menu *menu);
// Loads chapter n as a local menu into slot 0 from "S<n>" (the message
// file) or "A<n>" (the application messages, through the engine's lanmsg
// hook, bife.h): lines 0 to count, the heading's length giving count.  n,
// or 0 when it could not be loaded (the error state is left as it was).
int lib_msgload(const char *spec);
// Entry i (-1: the heading) of slot as text (FMT_MAXTEXT + 1): 1, or 0
// with dst empty when the slot or the entry does not exist.
int lib_txt(int slot, int entry, char16_t *dst);
// Length of the longest entry that the slot's order string names (every
// entry when it is empty); 0 for an empty slot; error 26 "lib_len" for a bad
// slot number.
int lib_len(int slot);
