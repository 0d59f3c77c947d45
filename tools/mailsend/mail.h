// The mail description language: the text mailsend reads on its standard
// input (header lines, a blank line, then body text and part description
// lines) and the message tree its parser builds.
//
// The tree lives in a compiled-object store (runtime/obj.h): 8-bit texts
// (header values, words, descriptions) in its identifier table, 16-bit
// texts (body lines, quoted strings, file names) in its string table
// (position 0 an empty text), nodes in its instruction table with the words
//   0 kind   1 aux   2 next   3 op1   4 op2   5 link
// Lists are chained through the next word.  Kinds: MAIL_NODE lines of
// maildefs.def.  The store's root is the message, a MN_PART whose op1 is the
// header field list and op2 the part list (text parts and file parts).
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/obj.h"

enum mail_kwclass : int {
    MC_HEADER = 8,  // header keywords: the field names
    MC_CONTENT = 9, // content keywords: types, subtypes, parameter names
};

enum mail_kwcode : int {
#define MAIL_KW(name, text, cls, code, token) name = code,
#include "tools/mailsend/maildefs.def"
};

enum mail_kind : int {
#define MAIL_NODE(name, kind, meaning) name = kind,
#include "tools/mailsend/maildefs.def"
};

// Value kinds of a parameter (aux of MN_PARAM).
enum : int {
    MV_WORD = 0,    // identifier position
    MV_STRING = 1,  // string position
    MV_STRING8 = 2, // string position, text with 8-bit characters
};

constexpr int MAIL_TOKMAX = 255;   // longest token
constexpr int MAIL_BLOCK = 8192;   // input read in blocks of at most this
constexpr int MAIL_NAMEMAX = 259;  // longest file name of a part
constexpr int MAIL_BUDGET_KB = 4096; // memory budget of mailsend
constexpr const char *MAIL_BOUNDARY = "----- =_aaaaaaaaaa0";

// The value of a grammar symbol: a keyword code, a text position or a node
// (v); for lists, the last node (t); for values, the value kind (k).
struct mail_val {
    int v;
    int t;
    int k;
};

// The parse's state.  Reset by mail_begin.
struct mail_state {
    prg_obj obj;         // the message store
    int root;            // the message node, 0 until a description parsed
    int err;             // the store's failure during the parse (negative), else 0
    const char *fatal;   // the scanner's failure text, else null
    const unsigned char *text; // memory input (tests, fuzzer), else null
    size_t len;
    size_t pos;
    int fd;              // descriptor input when text is null
    bool interactive;    // a terminal: read up to each line end
};
mail_state &mail_st();

// Creates an empty store in a new pool and puts the scanner in its start
// condition; input from descriptor fd.  0 or minus an error.
int mail_begin(int fd);
// mail_begin over a text in memory (the text must outlive the parse).
int mail_begintext(const char *text, size_t len);
// Frees the store.
void mail_end();

// Parses the input: 0 when the description is complete (mail_st().root
// set), 1 on a syntax error ("syntax error" on standard error) or parser
// stack overflow, 2 on a scanner failure (mail_st().fatal), 3 when the store
// failed (mail_st().err).
int mail_parse();

// The scanner: the next token (0 at the end) and its value in *v.
int mail_lex(mail_val *v);

// Looks a word up in the keyword table, whatever its case: 1 and the class,
// token and code when found, else 0.
int mail_kwfind(const char *word, int *cls, int *tok, int *code);
// The keyword's name as written in messages, "" when unknown.
const char *mail_kwname(int cls, int code);
// The text of a node: the identifier text of a MN_TEXT word, the keyword's
// name for MN_HDRNAME and MN_KEYWORD; "" otherwise.
const char *mail_text(int node);

// ---- building the tree (the grammar's actions); results: position or
// minus an error
int mail_node(int kind, int aux, int op1, int op2, int link);
int mail_ide(const char *text, size_t len);
// A 16-bit text from 8-bit bytes (one character per byte).
int mail_str(const unsigned char *text, size_t len);
// Chains node b (a list) after node a (the last node of another list).
void mail_chain(int a, int b);
// The node at i (i from 1 to the node count), null outside.
prg_node *mail_at(int i);
// The 8-bit form of the string at pos into out (size bytes); its length.
size_t mail_str8(int pos, char *out, size_t size);
