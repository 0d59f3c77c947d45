// tabvalid: brings an application table in its database in line with its
// dictionary (validate, restore rights, delete, empty, write the compiled
// dictionary only, copy, move).  This header holds the command line, the
// table-name check and the progress display; the operations live in
// tvops.cpp.
#pragma once
#include <cstdint>

// Operation selected on the command line.
enum class tv_mode : uint8_t { validate, rights, remove, truncate, genfde, copy, move };

struct tv_opts {
    tv_mode mode = tv_mode::validate;
    int ntab = 1;                  // table arguments (2 for copy and move)
    int quiet = 0;                 // 0 normal, 1 semi-silent (-b), 2 silent (-s)
    int index = 0;                 // -k: index read while copying rows
    bool force = false;            // -f
    bool quick = false;            // -x: rows copied by the server
    bool older = false;            // -a: dictionary in the older version
    int bits = 0;                  // -g adds 1 (NOLOGGING), -e adds 2 (all indexes)
    const char *cretext = nullptr; // -o: creation text override
    int target = 0;                // -t n: target driver kind n - 1 (0 keep)
    const char *folder = nullptr;
    const char *tab[2] = {};
};

// The usage format (one %s: the program's name).
extern const char TV_USAGE[];

// Reads the command line.  0, or -1 for a wrong option or too few
// positional arguments (the caller prints the usage and ends with 1).
int tv_parse(int argc, char **argv, tv_opts *o);

// Table names become file names of FIL/ and names on the database servers:
// 1 to 12 letters, digits or "_".  0, or -26 naming the table.
int tv_namechk(const char *name);

// Progress step for a row count: the smallest of 1, 2, 5, 10, 20, 50, 100
// not below total / 100; 100 beyond.
int tv_step(int32_t total);

// The progress display, by quiet level, on standard output.
// After a second of copying, a row line also shows the rows copied per
// second and the seconds left at that rate.  now: the clock in seconds
// (null: the monotonic clock).
struct tv_progress {
    int quiet;
    int32_t total;
    int32_t step;
    double (*now)() = nullptr;
    double t0 = 0; // when the copy began
};
void tv_pstart(tv_progress *p, int32_t total);
void tv_prow(const tv_progress *p, int32_t count, bool last);
void tv_pendrows(const tv_progress *p);
void tv_pindex(const tv_progress *p);

// Starts the table layer in this process: message channels, the servers'
// evaluation, the table system variables and the in-process drivers.
int tv_start();
// Runs the selected operation on the tables of o (the tool is started).
int tv_run(const tv_opts &o);
// Sends the end request to every database server started.
void tv_end();
