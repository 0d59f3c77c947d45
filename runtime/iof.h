// Sequential file channels ("units") of the language: up to 8 named
// channels bound to a file, the terminal, a TCP connection or a message
// channel of a service program.  Reading is field by field; text is
// converted between 16-bit characters and the channel's character format.
#pragma once
#include <cstdint>

#include "runtime/mem.h"

constexpr int IOF_MAX = 8;

// Character formats.
constexpr int IOF_FMT_LATIN1 = '2';  // one byte per character
constexpr int IOF_FMT_BE16 = 'z';    // big-endian pairs (write only)
constexpr int IOF_FMT_CHREF = 10;    // 8-bit, others as "&#%d;"; reads UTF-8
constexpr int IOF_FMT_DEFAULT = 255; // the process-wide default

struct iof_desc {
    pool_hdl pool;    // the channel's pool (its files belong to it)
    char name[5];     // up to 4 characters, zero-padded
    uint8_t fsep;     // 0 = none
    uint8_t fsep_def; // 1: use the default field separator
    uint8_t rsep[2];  // 1 or 2 bytes; rsep[0] == 0: none
    uint8_t rsep_def; // 1: use the default record separator
    uint8_t format;   // 255 = use the default format
    uint16_t kind;    // kept for the opener
    int32_t file;     // kvf handle; 0 = the terminal
    int32_t wfile;    // write file when non-zero
    int32_t pos;      // bytes read and written since the last positioning
    int32_t chan;     // bound message channel; 0 = none
};

int ini_iof();
int iof_find(const char *name); // channel number 1..8, 0 when none

int op_iof(const char *file, int32_t pos, const char *name, int kind, int mode);
int op_iofcom(const char *name, const char *host, int service);
int cl_iof(int n);
int cl_iofnam(const char *name);
int fl_iof(int n);
int sk_iof(const char *name, int32_t offset, int whence);

int rd_ioffld(const char *name, char16_t *buf, int max, int *eor); // buf: max + 1
int wr_iofval(const char *name, const char16_t *text);
int rd_iof(const char *name, void *buf, int size);
int wr_iof(const char *name, const void *bytes, int len);
int wr_ioffsep(const char *name);
int wr_iofrsep(const char *name);
int iof_setsep(int setting, const char *name, const char16_t *text);

char *iof_name(int n, char *out);  // out: 5 bytes; the whole name
int32_t iof_info(int n, int what); // 1 position, 2 file, 3 bound channel
const char *iof_bychan(int channel);
void iof_unbind(const char *name);

// Units on a TCP connection (op_iof mode 4) and units bound to a message
// channel of a service program (op_iofcom) go through the channel layer,
// which sits above this library and installs these hooks when it starts
// (each setter returns the hook it replaces).  Without them such units are
// refused with error 4.
//   tcp: connects to host and port; the connected socket, or minus an
//        error.
//   com: opens (or finds) the message channel to the service program kind
//        on host; gives its number and its input and output descriptors,
//        which stay the channel's own; 0 or minus an error.
using iof_tcphook = int (*)(const char *host, int port);
using iof_comhook = int (*)(const char *host, int service, int *channel, int *rfd, int *wfd);
iof_tcphook iof_settcp(iof_tcphook fn);
iof_comhook iof_setcom(iof_comhook fn);

// Process-wide defaults (field separator, record separator of up to 2
// bytes, character format), set by the engine from its unit settings.
void iof_setdeffsep(int sep);
void iof_setdefrsep(const char *sep);
void iof_setdefformat(int format);
