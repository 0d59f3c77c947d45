// Parameter files: the start-up files "APL.ini" that set system variables,
// and the system variable `kvlmother` (the folder search list) that they
// typically set.
//
// A parameter file is a text: an optional "#<Kvl" header of kind 'T' (a
// header of another kind is refused), then assignment lines of the run-time
// grammar (`name = value`, `name(index) = value`, separated by line ends or
// ":", "#" comments, "&" at the start of a line continuing the previous
// one) whose value is a string or an integer constant.
#pragma once
#include <cstdint>

struct var_desc;
struct val_rec;

// Start-up error display: called with the error number (twice).
using aplini_errfn = void (*)(int, int);

// Reads and applies, in this order (later files override earlier ones):
//   1. APL.ini in the installation's system directory,
//   2. APL.ini in the directory named by the environment variable `env`,
//   3. APL.ini in the current folder,
//   4. <current folder name>.ini in the directory named by `env`.
// Steps 2 and 4 are skipped while that variable is unset or empty; missing
// files are skipped.  A file whose reading fails is reported through `err`
// (when given) and the error state is cleared; within a file the first
// failing line ends that file (error 19 "APL" for a line that is no
// assignment of a string or integer constant), earlier lines stay applied.
// A non-zero `sysvar` applies only the lines setting that system variable.
// Never fails itself.
void aplini_load(const char *env, aplini_errfn err, int sysvar);

// `kvlmother` (system variable 111): 8 folder names of 12 characters,
// elements 0 to 7 being entries 1 to 8 of the folder search list.  Setting
// an element takes a text: empty clears the entry; otherwise [host@]folder,
// whose registry file ".users" must exist (else error 73 with the text).
int io_kvlmother(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set);
// Registers `kvlmother` in the class of system variables.
int kvlmother_reg();
