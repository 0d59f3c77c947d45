// Trace files: two channels of plain-text protocol trace, flushed after
// every line so a trace survives a crash.  Writing to a channel that is not
// open does nothing, so tracing calls can stay in the code.
#pragma once
#include <cstdio>

int tra_open(const char *dir, int channel); // always 0
FILE *tra_file(int channel);                // null when not open
void tra_puts(const char *text, int channel);
void tra_wputs(const char16_t *text, int channel);
void tra_hexdump(const void *bytes, int count, int channel);
void tra_node(int number, int channel);
void tra_err(int extra, int channel);
