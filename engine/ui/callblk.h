// The call format every cross-process subprogram call uses (a call from the
// client into the engine, a call of the engine into its client, a call
// between two engines): the descriptor block, the value block, the result
// record and the output block.  All integers are big-endian.
//
//   descriptors  32-bit length, 16-bit word count, then per argument the
//                words element count, values sent, element length (for
//                strings) and value kind; a peer of level 64 or below sends
//                the first three only (the kind is then the kind of the
//                argument's first value)
//   values       32-bit length, 16-bit value count, the values: each in the
//                packed form, or for kinds 380 and 381 a 6-byte head (kind
//                low byte, 4, 32-bit data length) and the bytes (381 as
//                UTF-8)
//   result       32-bit length, one value (the empty value: two zero bytes)
//   outputs      32-bit length, 16-bit count, then per changed element the
//                argument number (from 0), the element number (from 0) and
//                the value
//
// Every block comes from another process: each length and count is checked
// against the bytes actually received, and a block that does not hold
// together is error 50 (E_VALUE) named by the reader given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/val.h"

constexpr int CB_TEXTMAX = 255;         // characters of a call text
constexpr uint32_t CB_BLOCKMAX = 1 << 22; // bytes of one block
constexpr int CB_ARGSMAX = 255;         // arguments of one call
constexpr int CB_ELEMSMAX = 32767;      // elements of one argument
constexpr int CB_LEVELKIND = 65;        // descriptors carry the kind from this level
constexpr int CB_LONGHEAD = 6;          // kind low byte, 4, 32-bit length

using cb_bytes = std::vector<uint8_t>;

struct cb_arg {
    int count = 0; // elements (at least 1)
    int sent = 0;  // values sent for it
    int len = 0;   // element length (strings)
    int kind = 0;  // value kind; 0 until known
};

// One entry of an output block.
struct cb_out {
    int arg = 0;
    int elem = 0;
    val_rec v{}; // the caller frees it (cst_freetmp)
};

// ---- reading (b: the block's bytes after its 32-bit length, n of them)
// Reads a block from channel ch: its 32-bit length, then the bytes.  A
// length above CB_BLOCKMAX is read and dropped (the channel stays in step)
// and refused with error 50.  0 or minus an error.  The block is read on
// the reply side (a client's answers), or with served on the request side
// (what a remote engine driving this one sends).
int cb_readblock(int ch, cb_bytes &out, const char *who, bool served = false);
// The descriptor block: per = 4 from level 65, else 3 (the kind word is
// then 0).  The word count must be a whole number of arguments filling
// the block exactly.  The argument count or minus an error.
int cb_desc(const uint8_t *b, size_t n, int per, std::vector<cb_arg> &args, const char *who);
// One value at b[at..n): its size, or minus an error.  A block value
// points into b; a text is made in v (the caller frees it).
int cb_value(const uint8_t *b, size_t n, size_t at, val_rec *v, const char *who);
// The value block for args: the count must equal the values the
// descriptors announce and the values must fill the block exactly.  An
// argument without a kind takes the kind of its first value (a text when
// it has none).  vals[i] gets argument i's values.  0 or minus an error
// (every value already made is freed).
int cb_values(const uint8_t *b, size_t n, std::vector<cb_arg> &args, std::vector<std::vector<val_rec>> &vals,
              const char *who);
// The output block: the count must match the entries, which fill it
// exactly.  0 or minus an error (values already made are freed).
int cb_outputs(const uint8_t *b, size_t n, std::vector<cb_out> &out, const char *who);
// The result record's value (b: after its 32-bit length).
int cb_result(const uint8_t *b, size_t n, val_rec *v, const char *who);
void cb_freevals(std::vector<std::vector<val_rec>> &vals);
void cb_freeouts(std::vector<cb_out> &out);

// ---- writing
void cb_put16(cb_bytes &b, unsigned v);
void cb_put32(cb_bytes &b, uint32_t v);
// A long value with its 6-byte head; a string of kind 381 as UTF-8.  The
// bytes appended, or minus an error.
int buf_putlob(cb_bytes &b, val_rec *v);
// A value: the long form for strings of kind 381 and blocks when as_long,
// else packed; an empty value as two zero bytes.  The bytes appended.
int cb_putval(cb_bytes &b, val_rec *v, bool as_long);
// A block with its 32-bit length in front.
void cb_putblock(cb_bytes &out, const cb_bytes &block);
