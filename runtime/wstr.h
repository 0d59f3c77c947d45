// 16-bit strings (wide_str: char16_t in host order, zero-terminated), their
// big-endian byte-pair form (be16_str: uint8_t pairs ended by 0x0000) and
// UTF-8 of at most 3 bytes a character.
//
// Sizes of 16-bit destinations are in characters, of 8-bit and UTF-8
// destinations in bytes, of be16_str destinations in pairs; all include the
// terminator.  Positions returned as numbers are 1-based, 0 meaning absent.
#pragma once
#include <cstdint>

#include "runtime/mem.h"

int wslen(const char16_t *s);
int wsbelen(const uint8_t *be); // pairs before 0x0000
char16_t *wsncpy(char16_t *dst, const char16_t *src, int size);
char16_t *wsnfill(char16_t *dst, const char16_t *src, int n); // exactly n characters
char16_t *wsncat(char16_t *dst, const char16_t *src, int size);
char16_t *wscat(char16_t *dst, const char16_t *src);
char16_t *wsstpcpy(char16_t *dst, const char16_t *src); // returns the copy's terminator
int wscmp(const char16_t *a, const char16_t *b);
int wsncmp(const char16_t *a, const char16_t *b, int n);
int wschr(char16_t ch, const char16_t *s);
int wsinstr(int start, const char16_t *s, const char16_t *t);
char16_t *wstrim(char16_t *dst, const char16_t *src, int mode); // modes 1-5; returns dst
int wsmatch(const char16_t *s, const char16_t *pattern);
char16_t *wsitoa(char16_t *dst, int n, int width);     // returns dst
char16_t *wsquote(const char16_t *src, char16_t *dst); // returns dst

// from null: the default table (Latin-1 letters to plain ASCII); otherwise
// the k-th character of from becomes the k-th of to, or is dropped.
char16_t *wstrans(char16_t *dst, const char16_t *src, const char16_t *from, const char16_t *to);

int chtows(char16_t *dst, int ch); // returns 1
int chstore(char *dst, int ch);    // returns 1

int wstostr(char *dst8, const char16_t *src, int size); // returns the count
char *wstostrn(char *dst8, const char16_t *src, int n); // exactly n bytes; returns dst8
int strtows(char16_t *dst, const char *src8, int size); // returns the count
char16_t *wscatstr(char16_t *dst, const char *src8);    // returns dst
int betows(char16_t *dst, const uint8_t *be, int size); // returns the count
int betostr(char *dst8, const uint8_t *be, int size);   // returns the count
int wstobe(uint8_t *dst, const char16_t *src, int n);   // n characters + 0x0000; returns the count

int utf8enc(char *dst, int room, char16_t ch); // bytes written, 0 when no room
int utf8dec(char16_t *out, const char *src);   // bytes used, or -50

// UTF-8 of at most size bytes with the zero byte; stop before the first
// character that does not fit; return the bytes written and give the
// characters converted in *count.
int wstoutf8(char *dst, const char16_t *src, int size, int *count);
int betoutf8(char *dst, const uint8_t *be, int size, int *count);
int strtoutf8(char *dst, const char *src8, int size, int *count);

// Decoders: the count of characters, or -50 at a bad lead byte (what was
// decoded so far stays, terminated).
int utf8tows(char16_t *dst, const char *src, int size);
int utf8ntows(char16_t *dst, const char *src, int nbytes, int size);
int utf8ntobe(uint8_t *dst, const char *src, int size, int nbytes);
int utf8tostr(char *dst8, const char *src, int size);

// Characters below 128 as themselves, others as "&#<code>;".
int wstoncr(char *dst8, const char16_t *src, int size, int *count);

// Appends the UTF-8 of src at pos in the pool block *buf of *size bytes,
// growing it by 255 bytes whenever the next character and the terminator do
// not fit.  Returns the bytes appended, or minus the last error number (the
// buffer keeps what was appended).
int wsutf8cat(char **buf, int pos, const char16_t *src, int *size, pool_hdl pool);
