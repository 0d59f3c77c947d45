// 16-bit strings and UTF-8.
#include "runtime/wstr.h"

int wstoutf8(char *dst, const char16_t *src, int size, int *count)
{
    int n = 0, chars = 0;
    if (size <= 0) { if (count) *count = 0; return 0; }
    for (; src[chars]; chars++) {
        char16_t c = src[chars];
        int need = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (n + need > size - 1)
            break;
        if (need == 1) {
            dst[n++] = static_cast<char>(c);
        } else if (need == 2) {
            dst[n++] = static_cast<char>(0xC0 | (c >> 6));
            dst[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            dst[n++] = static_cast<char>(0xE0 | (c >> 12));
            dst[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            dst[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    dst[n] = 0;
    if (count) *count = chars;
    return n;
}
