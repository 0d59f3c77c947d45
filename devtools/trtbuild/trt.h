// The process compiler: compiles TRT/<name>.src of an application folder
// and stores the compiled process in the folder's archive (under its
// locks), as a single file TRT/<name>.kvl, or both.
#pragma once
#include <cstdint>
#include <cstdio>

#include "runtime/dir.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/path.h"

// Usage line of the program (%s: the program's name).  "-f" is not an
// option: a first argument "-f" is read as the folder name.
inline constexpr const char *TRT_USAGE = "%s  [-f] Application Traitement\n";

// Default bound, in seconds, of every wait of a replacement (archive lock,
// use count of the index record, index record lock); KVLTRTWAIT sets it.
inline constexpr int TRT_WAITMAX = 120;

// Run state: one per run, reused for every source of a compile-all run.
// The archive slot (qtx_tab[slot]) holds the files, the name, the
// new-archive marker, the write mode and the index offsets.
struct trt_run {
    int slot;      // archive slot
    bool archive;  // write the archive (KVLNOAR clears it)
    bool kvlgen;   // also write TRT/<name>.kvl (KVLGEN = "TRUE")
    int waitmax;   // bound of the waits, in seconds
    pool_hdl pool; // the run's pool
    char *folder;  // 255-byte buffers of the pool
    char *name;
    char *work;
    int srch;      // open source file (kvf handle), 0 when none
    path_desc src; // the source of the compilation in progress
    FILE *trace;   // MCHTRA/qtx.tra of the current source, or null
    FILE *log;     // MCHTRA/trtbuild_err.log of a compile-all run
    int errors;    // failed sources of a compile-all run
    int lasterr;   // error number of the last failed source
};

trt_run &trt_state();

// The whole run: start-up, then one source or every matching source.
// Returns the exit status (0, or the error number of the last failed
// source of a compile-all run); other failures end in the error report.
int trt_main(int argc, char **argv);

// Compiles one source into the archive.  0 or minus an error.
int trtbuild2(const char *folder, const char *name, trt_run *run);
// Compiles one source again and writes TRT/<name>.kvl.
int trt_wrkvl(const char *name);
// Compile-all listing: filter and store callback.
int trt_lstfilt(dir_req *req, const char *name, int isdir, int64_t mtime);
int trt_lststore(void *entry, const char *dir, const char *name, int isdir, int64_t mtime, int flag);
// Writes the current error report into the compile-all log.
void trt_logerr(const char *detail, pool_hdl pool);

// The grammar run that the tool library's compile operation uses.
int trt_grammar(prg_obj *p, const path_desc *path, int kind);
