// Message files (provisional: no file is read yet, every text is empty).
#include "runtime/mes.h"

namespace { char mes_buf[256]; }

char *getmes_buf(int, int, int) { mes_buf[0] = 0; return mes_buf; }
char *getmes(int f, int c, int n) { return getmes_buf(f, c, n); }
