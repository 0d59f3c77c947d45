// Message files: one per language under <root>/lan, chapters separated by
// form-feed lines, messages addressed by chapter and number.
#pragma once
#include "runtime/mem.h"

int ini_mess(const char *language);
int open_mess(pool_hdl pool, int file, const char *path);
char *getmes_buf(int file, int chapter, int number);
char *getmes(int file, int chapter, int number); // same function as getmes_buf
char *getmes_next(int file);
// The number of chapters of an open message file; 0 when it is not open.
int mes_chapters(int file);
char *errmes_lan(char *buf, int number, const char *language, const char *root);
const char *mes_language(); // the session language recorded by ini_mess
