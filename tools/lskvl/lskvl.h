// lskvl: lists the file names of one directory of application folders,
// filtered by extensions or patterns, sorted by name or date.
#pragma once

constexpr int LSKVL_APPS = 16;    // folders of -a
constexpr int LSKVL_FILTERS = 6;  // filters after the directory
constexpr int LSKVL_NAME = 59;    // longest name written
constexpr int LSKVL_ENTRY = 64;   // bytes per listed entry

// The program: returns the exit status.
int lskvl_main(int argc, char **argv);
