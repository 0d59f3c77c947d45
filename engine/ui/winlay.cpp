// The layout of a window's input list (see win.h): the fields share the
// window's width, three characters per character of the widest text when
// they fit, else an equal part of the width each.
#include "engine/ui/win.h"
#include "runtime/err.h"

int win_lay(int n, int w, int t, win_layout *out)
{
    if (n < 1 || w < 1)
        return seterr(E_BADARG, "win_layout");
    int f = 3 * t;
    int g = w - f * n;
    if (g < 0) {
        f = w / n;
        g = w % n;
    }
    g /= n;
    int h = f + (g / 4) * 2;
    int m = (w - h * n - (g - (g / 4) * 2) * (n - 1)) / 2;
    if (m < 0)
        m = 0;
    out->width = h;
    for (int i = 0; i < n && i < WIN_LAYMAX; i++)
        out->col[i] = m + i * (f + g);
    return 0;
}
