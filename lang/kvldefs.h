// Names for the language's numbers: grammar tokens (T_), built-in function
// numbers (F_), system variable numbers (SV_), instruction opcodes (I_) and
// expression node codes (N_, and EV_ for the operators).  The numbers are
// written only in lang/kvldefs.def; everything here is generated from it.
//
// Grammars get their token numbers from the same file: a byacc grammar is
// built through kvl_byacc() (cmake/KvlGrammar.cmake), which writes a
// "%token T_NAME number" line for every KVL_TOKEN entry of number 257 and
// above in front of the grammar, so the grammar's rules use the T_ names and
// the scanner returns what kwfind gives.  byacc then defines the T_ names as
// macros in its own output; a grammar file (or anything including its
// generated header) defines KVL_GRAMMAR before including this header so that
// the token enumeration below stays out of its way.
#pragma once

// Handler families: who fills a slot of the evaluator or instruction table.
enum class kvl_family : unsigned char {
    none,
    op,
    cst,
    var,
    cls,
    num,
    str,
    date,
    agg,
    qtx,
    sysv,
    core,
    data,
    ui,
    server,
};

#ifndef KVL_GRAMMAR
// Tokens of the run-time grammar.  The four logical words carry the
// character code of their operator symbol.
enum kvl_token : int {
// The X-macro lists below keep their hand layout.
// clang-format off
#define KVL_TOKEN(name, number, meaning) name = number,
#include "lang/kvldefs.def"
};
#endif

// Built-in function numbers (keyword kind 1); also the node code of a call.
enum kvl_func : int {
#define KVL_FUNC(name, number, display, token, family, meaning) name = number,
#include "lang/kvldefs.def"
};

// System variable numbers (keyword kind 2).
enum kvl_sysv : int {
#define KVL_SYSV(name, number, display, token, family, meaning) name = number,
#include "lang/kvldefs.def"
};

// Instruction opcodes (keyword kind 3, and the assignment line).
enum kvl_opcode : int {
#define KVL_INSTR(name, number, display, token, family, meaning) name = number,
#define KVL_ALIAS(name, number, display, token, family, meaning) name = number,
#define KVL_OPCODE(name, number, family, meaning) name = number,
#include "lang/kvldefs.def"
};

// Expression node codes other than built-in calls.
enum kvl_node : int {
#define KVL_NODE(name, number, family, meaning) name = number,
#include "lang/kvldefs.def"
};

// Highest number of each keyword kind and the opcode range.
inline constexpr int KVL_FUNC_MAX = 146;
inline constexpr int KVL_SYSV_MAX = 123;
inline constexpr int KVL_INSTR_MAX = 214;
inline constexpr int KVL_NOPCODE = 257;     // opcodes 0 to 256

namespace kvldefs_detail {
#define KVL_FUNC(name, number, display, token, family, meaning) (number) > KVL_FUNC_MAX ||
#define KVL_SYSV(name, number, display, token, family, meaning) (number) > KVL_SYSV_MAX ||
#define KVL_INSTR(name, number, display, token, family, meaning) (number) > KVL_INSTR_MAX ||
#define KVL_ALIAS(name, number, display, token, family, meaning) (number) > KVL_INSTR_MAX ||
#define KVL_OPCODE(name, number, family, meaning) (number) >= KVL_NOPCODE ||
inline constexpr bool out_of_range =
#include "lang/kvldefs.def"
    false;
} // namespace kvldefs_detail
static_assert(!kvldefs_detail::out_of_range, "a number lies beyond its kind's range");

// The handler family of built-in function `number` (none for a number
// without a function), and of opcode `number`.
constexpr kvl_family kvl_funcfamily(int number)
{
    switch (number) {
#define KVL_FUNC(name, number, display, token, family, meaning) \
    case name: return kvl_family::family;
#include "lang/kvldefs.def"
    default: return kvl_family::none;
    }
}

// What operand word `word` (3, 4 or 5) of an instruction of opcode `op`
// holds (the KVL_SHAPE block of kvldefs.def); other for any other word.
enum class kvl_shape : unsigned char { other, jump, after, list, next, special };

constexpr kvl_shape kvl_opshape(int op, int word)
{
    switch (op) {
#define KVL_SHAPE(opcode, w3, w4, w5, meaning) \
    case opcode: return word == 3 ? kvl_shape::w3 : word == 4 ? kvl_shape::w4 : word == 5 ? kvl_shape::w5 : kvl_shape::other;
#include "lang/kvldefs.def"
    default: return kvl_shape::other;
    }
}

// The first operand word (3, 4 or 5) of opcode `op` whose shape is s; 0
// when it has none.  Code that writes or follows an instruction number
// takes the word's place from here: kvl_shapeword(I_WHILE, kvl_shape::after)
// is While's word that holds the instruction after its Wend.
constexpr int kvl_shapeword(int op, kvl_shape s)
{
    for (int w = 3; w <= 5; w++)
        if (kvl_opshape(op, w) == s)
            return w;
    return 0;
}

constexpr kvl_family kvl_opfamily(int number)
{
    switch (number) {
#define KVL_INSTR(name, number, display, token, family, meaning) \
    case name: return kvl_family::family;
#define KVL_OPCODE(name, number, family, meaning) \
    case name: return kvl_family::family;
#include "lang/kvldefs.def"
    default: return kvl_family::none;
    }
}
// clang-format on
