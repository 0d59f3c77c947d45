// Decimal numbers: temporary skeleton, filled in below.
#include "runtime/dec.h"
#include "runtime/err.h"

dec_num dcb_one, dcb_zero, dcb_half, dcb_max, dcb_min, dcb_int32max;

int  dcbinit() { return 0; }
int  strdcb(dec_num *, const char *) { return seterr(E_NOTSUP, ""); }
int  dcbstr(const dec_num *, char *, int) { return seterr(E_NOTSUP, ""); }
int  dcbecvt(char *, const dec_num *, int, int *, int *) { return seterr(E_NOTSUP, ""); }
int  dcbcmp(const dec_num *, const dec_num *) { return 0; }
int  dcbsgn(const dec_num *) { return 0; }
void dcbneg(dec_num *) {}
int  dcbtrunc(dec_num *) { return 0; }
void dcbcut(dec_num *, int) {}
int  dcbislng(const dec_num *, int) { return 0; }
int  dcblng(const dec_num *, int32_t *) { return seterr(E_NOTSUP, ""); }
int  lngdcb(dec_num *, int32_t) { return seterr(E_NOTSUP, ""); }
int  dbldcb(dec_num *, double) { return seterr(E_NOTSUP, ""); }
int  dcbdbl(double *, const dec_num *) { return seterr(E_NOTSUP, ""); }
int  dcbadd(dec_num *, const dec_num *, const dec_num *, int) { return seterr(E_NOTSUP, ""); }
int  dcbmul(dec_num *, const dec_num *, const dec_num *) { return seterr(E_NOTSUP, ""); }
int  dcbdiv(dec_num *, const dec_num *, const dec_num *) { return seterr(E_NOTSUP, ""); }
int  dcbdsk(const dec_num *, uint8_t *, int) { return seterr(E_NOTSUP, ""); }
int  dskdcb(const uint8_t *, int, dec_num *) { return seterr(E_NOTSUP, ""); }
int  bcddcb(const uint8_t *, int, dec_num *, int) { return -1; }
int  dcbbcd(const dec_num *, uint8_t *, int, int) { return seterr(E_NOTSUP, ""); }
