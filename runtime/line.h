// The one line reader of the file layer, over any byte source.
//
// get(&c) gives 1 and a byte, 0 at the end of the input, or minus an error.
// line_read keeps the first max bytes of the line in buf (max + 1 bytes of
// room: it is always zero-terminated), without the newline, and reads and
// drops the rest of a longer line, so that one long line never shifts the
// lines after it.  *len (may be null) gets the bytes kept, *total (may be
// null) the line's full length.  Returns 1 when a newline ended the line,
// 0 when the input ended first (a last line without newline has *total
// above 0), or the source's error.
#pragma once

template <class Get> int line_read(Get get, char *buf, int max, int *len, int *total)
{
    int n = 0, all = 0, r;
    for (;;) {
        unsigned char c;
        if ((r = get(&c)) <= 0 || c == '\n')
            break;
        if (n < max)
            buf[n++] = static_cast<char>(c);
        ++all;
    }
    buf[n] = 0;
    if (len)
        *len = n;
    if (total)
        *total = all;
    return r < 0 ? r : r > 0 ? 1 : 0;
}
