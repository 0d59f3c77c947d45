// Start-up library of the development tools (process compiler, screen-mask
// compiler, table validation tool): the generic main, the start-up sequence
// of a command-line tool, the error report, the compile operation that runs
// a grammar over one source into a fresh compiled program, the node list of
// the grammars and the hooks the tools leave empty.
#pragma once
#include <cstdint>

#include "runtime/obj.h"
#include "runtime/path.h"

// ---- hooks (each setter returns the previous hook; null restores the
// default, which does nothing and returns 0)
using tool_exit_fn = int (*)();
using tool_rep_fn = int (*)(const char *text);
// Reference report of a grammar: program, node, kind code, 0, source line,
// flag 1 or 2.
using tool_ref_fn = int (*)(prg_obj *p, int node, int kind, int zero, int line, int flag);
tool_exit_fn tool_setexit(tool_exit_fn fn);
tool_rep_fn tool_setreport(tool_rep_fn fn);
// which: 0 table abbreviations and variables, 1 called sub-processes and
// keys, 2 zones and screen variables.
tool_ref_fn tool_setref(int which, tool_ref_fn fn);
int tool_ref(int which, prg_obj *p, int node, int kind, int line, int flag);

// The tool's grammar run: opens the source at path (checking its header
// kind), parses it into p, closes it.  Returns 0 or minus an error, with
// the error state and the parse position (tool_setpos) set on failure.
using tool_parse_fn = int (*)(prg_obj *p, const path_desc *path, int kind);
tool_parse_fn tool_setgrammar(tool_parse_fn fn);

// Ends the running parse with error n (the grammar's error trap); set by the
// grammar runner, null outside a parse (then the error is only recorded).
using tool_throw_fn = void (*)(int n);
tool_throw_fn tool_setthrow(tool_throw_fn fn);

// ---- state
struct tool_state {
    const char *usage; // usage format with one %s (the program's name)
    prg_obj prg;       // the compiled program being built
    int line;          // parse position for reports; 0: none known
    int col;
    tool_parse_fn grammar; // the tool's grammar run (null: none)
};
tool_state &tool_st();
void tool_setusage(const char *fmt);
void tool_setpos(int line, int col);

// ---- start-up
// run receives argv[2]; a negative result is reported with tool_fatal.
// Returns only through exit: 0 after a successful run.
[[noreturn]] void tool_main(int argc, char **argv, int (*run)(const char *));
// Fewer than min arguments: the usage text becomes the detail and the result
// is -1 with the last error number 1 (a usage error ends with status 1).
int tool_init(int argc, char **argv, int min);
int tool_clsini(int test, int cls_v, int cls_s);
int tool_evalini(int test);

// ---- reports on standard output
// Error number, then the text or the parse position, then the error text.
[[noreturn]] void tool_fatal(const char *text);
int tool_report(const char *text, int exit_flag);
// The same report as text, at most size bytes (the compile-all log).
int tool_reporttext(char *out, int size, const char *text);

// Formats a message-file text that is expected to take n integers (1 or 2):
// used as a format only when its conversions are exactly n integer
// conversions, else copied as it stands and followed by the numbers.
int tool_fmtints(char *out, int size, const char *msg, int n, int a, int b);

// ---- compiling
// Compiles the source at path with the tool's grammar into tool_st().prg,
// in a new pool; on failure the program is freed and the error returned.
// Lines of a compiled process count as the engine reads them back: its
// position tables count first the compiled object's one header line, then
// the source's lines after the source's own header ("#<KvlT...", when it
// has one) from 1.  The engine names the line of a position as the
// position minus that header line, and so do the compiler's reports.
inline constexpr int TOOL_LINEBASE = 1;
inline int tool_srcline(int position) { return position > TOOL_LINEBASE ? position - TOOL_LINEBASE : 0; }
int tool_compile(const path_desc *path, int kind);
// Room for one element in each of the eleven tables of p.
int prg_reserve(prg_obj *p);
// Appends a value to the node list (entries from 1) and returns its entry
// number; beyond 65502 entries the parse ends with message 32 of chapter
// 21, a memory failure with its message of chapter 13.
int nodlst_add(int value);
// Entry i of the node list (0 outside it).
int nodlst_get(int i);
