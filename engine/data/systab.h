// Services kept in ordinary database tables: symbolic locks (lck.h), shared
// variables and message texts.  This header holds the message table's
// look-up and the cache that sits in front of it.
//
// Cache: n entries in a ring; each entry holds a chapter + 1 (0: empty), a
// message number, a piece number (bit 7: last piece of its message) and up
// to 31 16-bit characters ended by a zero.  A message takes consecutive
// entries, 31 characters each (an empty text one entry).  A lookup answers
// only from a whole message: its piece 0 followed by pieces 1, 2, ... up to
// the one marked last; a message whose pieces were partly overwritten by
// the ring is read from the table again.
//
// The cache's pool may be evicted when the memory budget runs short: its
// entries are then forgotten and the next message stored takes a new pool
// of the same number of entries.
#pragma once
#include <cstdint>

constexpr int LAN_CACHE_INIT = 512; // entries at engine start
constexpr int LAN_PIECE = 31;       // characters per entry
constexpr int LAN_TEXTMAX = 255;    // characters of a message
constexpr int LAN_UTF8MAX = 256;    // bytes of a message as UTF-8, with its zero

// Replaces the cache with one of n entries (0: no cache).  0 or the memory
// error (no cache then).  The engine's start asks for LAN_CACHE_INIT.
int lan_cacheini(int n);
// Entries of the cache (0: none).
int lan_cachesize();
// Copies the cached text of (chapter, number) into out (size characters
// with its zero, at most LAN_TEXTMAX + 1 needed).  1 when found whole, 0
// otherwise.
int lan_cacheget(int chapter, int number, char16_t *out, int size);
// Stores a text (at most LAN_TEXTMAX characters kept) at the ring position.
void lan_cacheput(int chapter, int number, const char16_t *text);

// The text of a system variable naming a service's table (kvltlk, kvltct,
// kvltms), trailing blanks dropped; empty when unset.
void systab_name(int sysv, char out[256]);

// The message (chapter, number) of the session language from the message
// table (kvltms; empty: nothing), through the cache: the whole text into
// out (size characters with its zero) and 1; 0 with out unchanged when the
// table is not set, cannot be opened or has no such row (the error state
// is cleared).  The table's key 1 is (language, chapter, number), the text
// the field LANMES (at most LAN_TEXTMAX characters kept).
int lan_mes(int chapter, int number, char16_t *out, int size);
// The same as UTF-8 into out (LAN_UTF8MAX bytes, cut before a character
// that does not fit), empty when there is none; 0.  The application
// messages of the built-in mess.
int lan_mesutf8(int chapter, int number, char *out);

// Shared variables (class "C"): one row per element in the table named by
// kvltct (abbreviation "com_"), fields COMNOM (name), COMIND (element from
// 0), COMTYP (kind), COMLEN (element length), COMFLD (the value as text);
// key 1 is (COMNOM, COMIND).
//
// Creates class "C" anew and, when kvltct is set, declares one variable per
// name with dimension its highest COMIND + 1 and io_com as its access.
// 0 or an error.
int com_init();
// The class of the shared variables (0 before com_init).
int com_class();
struct var_desc;
struct val_rec;
// Access of a shared variable: get or set one element (none given: element
// 0), clear one element, or clear every element when no subscript is given.
// The row is found by an exact match of (name, element): another name is
// error 6 named by the variable, a missing element error 8 "NAME(n)", an
// unset kvltct error 6.  Writes and clears rewrite the row and put its
// status in fstat; a whole clear stops at the first rewrite status other
// than 0 (fstat 0 after a full walk) and a missing element there is error
// 45 "io_com".
int io_com(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);

// Access of kvltms: reading gives the name as text; setting takes a text
// only (error 10 named by the variable), clearing empties it, and both
// close the open "lan_" table so the next lookup opens the table named
// now; the cache is kept.  A subscript other than none or 0 is error 8.
int io_lan(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
// Makes io_lan the access of the registered kvltms.  0 or an error.
int lan_setaccess();
