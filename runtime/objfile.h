// Compiled-object files: the "#<Kvl" header line, the binary header part and
// the eleven sections of a compiled program.
//
// Every integer of the binary parts is big-endian.  Files are untrusted
// input: every length, count and position is checked before it is used.
#pragma once
#include <cstdint>

#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/path.h"

// Header of a compiled-object file or of an archived object.
struct obj_hdr {
    int16_t version[4]; // a.b.c.d; version[0] == -1: none (others 0)
    int16_t format;     // format of the binary part; 1 without one
    int16_t entry;      // entry node
    uint8_t kind;       // 't' process, 'v' mask, 'f' dictionary, 'V'/'F' sources
    uint8_t subkind;    // 'L' from the compilers; above 'K': 16-bit strings
    char tag[5];        // up to 4 characters
    char text[257];     // header text, up to 255 characters
};

constexpr int OBJ_FORMAT = 11;   // format written by this library
constexpr int OBJ_SECTIONS = 11; // exp int dcb stu ide cla cid ins lab ist est

// Section numbers in file order (1-based).
enum obj_sectno : int {
    SEC_EXP = 1,
    SEC_INT,
    SEC_DCB,
    SEC_STU,
    SEC_IDE,
    SEC_CLA,
    SEC_CID,
    SEC_INS,
    SEC_LAB,
    SEC_IST,
    SEC_EST,
};

// ---- header
int wr_header(int h, const obj_hdr *hdr);
int rd_fheader(int h, obj_hdr *hdr); // header lines read (0, 1, 2) or error

// ---- sections (kvf handles)
int write_section(int h, const void *data, long len, long count);
int read_section(int h, uint8_t **buf, int *len, pool_hdl pool);
int skip_section(int h);

// ---- section readers: fill one table from the disk form of its section.
// n is the element count of the section frame and len its byte length; a
// negative n is passed back unchanged; a length that does not match the
// count, or a node, string or position out of bounds, is error 19 named by
// `name` (the file).
int rd_exp(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);
int rd_int(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);
int rd_dcb(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);
int rd_stu(prg_obj *o, const uint8_t *buf, int len, int n, int subkind, const char *name);
int rd_ide(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);
int rd_cla(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);
int rd_cid(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);
int rd_ins(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);
int rd_lab(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);
int rd_ist(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);
int rd_est(prg_obj *o, const uint8_t *buf, int len, int n, const char *name);

// Sizes of the language's tables that node codes index: the interpreter's
// handlers (opcodes 0 to 256) and the evaluator's (node codes 0 to 384).
constexpr int OBJ_NOPCODE = 257;
constexpr int OBJ_NNODE = 385;

// Checks a loaded object before anything runs it: every instruction's
// opcode and every expression node's code lies within the tables that the
// interpreter and the evaluator index with it, and the position tables hold
// one entry per node (ist per instruction, and with with_est est per
// expression), as the engine indexes them by node number; error 19 named
// by `name` otherwise.
int obj_check(prg_obj *o, int with_ins, int with_est, const char *name);

// ---- packing (shared with the archive writer)
// Largest disk size of the data of section k (1..11), frame not included.
long obj_sectmax(prg_obj *o, int k);
// Disk form of the data of section k into out (obj_sectmax bytes); stores
// the byte length and returns the element count.
long obj_packsect(prg_obj *o, int k, uint8_t *out, long *len);
int pack_node(const prg_node *n, uint8_t *out); // 5..13 bytes
// Bytes that count packed nodes take at the start of buf (size bytes), or
// -1 when they run past its end.
int obj_nodeslen(const uint8_t *buf, int size, int count);
// Converts section k from its disk form into the object (the readers above).
int obj_rdsect(prg_obj *o, int k, const uint8_t *buf, int len, int n, int subkind, const char *name);

// ---- writers and loader
int prg_wrsect(int h, prg_obj *o, int format);
int prg_write(const path_desc *path, prg_obj *o, int kind, int subkind, const char *text, const char *tag);
int prg_wrtrt(const char *name, const char *text, prg_obj *o);
int obj_load(prg_obj *o, const path_desc *path, int minfmt, int kind);

// ---- header text parsing shared with the archive reader
// Parses the first header line (without its newline): kind, sub-kind,
// version; `rest` receives the remaining text (header text or object name).
// Returns 0, or -1 when the line is not a "<Kvl" line.
int obj_parseline(const char *line, obj_hdr *hdr, char *rest, int restsize);
// Writes the first header line up to (not including) the header text.
int obj_fmtline(char *out, int size, const obj_hdr *hdr);
