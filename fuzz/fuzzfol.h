// An installation of the fuzzer's own: a temporary KVLDIR with one volume
// and the application folder FOL (with its FIL directory) made current.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/mem.h"
#include "runtime/path.h"

// Sets it up once; returns the folder's FIL directory with its final '/'.
inline const std::string &fuzz_fildir()
{
    static std::string dir = [] {
        Ini_malloc(65536, 2);
        char tmpl[] = "/tmp/kvlfuzz_XXXXXX";
        std::string root = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("KVLDIR", root.c_str(), 1);
        FILE *f = std::fopen((root + "/kvlvolumes").c_str(), "w");
        if (f) {
            std::fputs("0:.\n", f);
            std::fclose(f);
        }
        mkdir((root + "/FOL").c_str(), 0700);
        mkdir((root + "/FOL/FIL").c_str(), 0700);
        f = std::fopen((root + "/FOL/.users").c_str(), "w");
        if (f)
            std::fclose(f);
        vol_init(nullptr);
        fold_set("FOL", "");
        return root + "/FOL/FIL/";
    }();
    return dir;
}
