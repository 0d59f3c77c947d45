// Writing a value through a format text and reading a typed text back;
// the local menus that formats of kind "L" show.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/bife.h"
#include "engine/core/fmt.h"
#include "lang/cst.h"
#include "lang/kw.h"
#include "runtime/date.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/str.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// ---- local menus

// A loaded menu: its texts in the slot's own pool.
struct menu_slot {
    // Owns the texts array and the strings in it, so freeing the pool drops the whole menu at
    // once.
    pool_hdl pool;      // 0: empty slot
    int count;          // entries 1..count; entry 0 is the heading
    char16_t **texts;   // count + 1 texts in the pool
    // lib_load stops at 255 entries, which leaves the last byte for the ending 0.
    uint8_t order[256]; // entry numbers in display order, ending with 0
};
menu_slot menus[FMT_MENUSLOTS - FMT_MENUMIN];

// Slot numbers start at FMT_MENUMIN, not at 0, so the array is reached only through this mapping.
// Null means a number out of range, and the callers test for it.
menu_slot *menu_at(int slot)
{
    return slot >= FMT_MENUMIN && slot < FMT_MENUSLOTS ? &menus[slot - FMT_MENUMIN] : nullptr;
}

int wlen(const char16_t *t)
{
    // The count stops at FMT_MAXTEXT, so a longer text is measured, and then copied by wdup, as if
    // it ended there.
    int n = 0;
    while (n < FMT_MAXTEXT && t[n])
        ++n;
    return n;
}

// A copy of t (at most FMT_MAXTEXT characters) in pool; null when the
// pool ran out (kvg_malloc has then freed it).
char16_t *wdup(pool_hdl pool, const char16_t *t)
{
    size_t len = static_cast<size_t>(wlen(t));
    auto *c = static_cast<char16_t *>(kvg_malloc(pool, (len + 1) * sizeof(char16_t)));
    if (c) {
        std::memcpy(c, t, len * sizeof(char16_t));
        c[len] = 0;
    }
    return c;
}

// The application messages of chapter c, line i, as 16-bit text (empty
// when there is none).
int lan_line(int chapter, int i, char16_t *out)
{
    // Emptied first, so the caller finds a terminated text on the error returns too.
    out[0] = 0;
    bife_lanmsgfn fn = bife_lanmsg();
    if (!fn)
        return seterr(E_NOTSUP, "lib_msgload");
    char buf[256] = {};
    int r = fn(chapter, i, buf);
    if (r < 0)
        return r;
    // The message function may have filled all 256 bytes; the conversion needs an end.
    buf[255] = 0;
    utf8tows(out, buf, FMT_MAXTEXT + 1);
    return 0;
}

// Loads chapter c of the message file (letter 'S') or of the application
// messages ('A') into slot 0: lines 0 to n, the heading's length giving n.
// c, 0 when the heading is empty, or minus an error.
int menu_fromchapter(char letter, int chapter)
{
    char16_t head[FMT_MAXTEXT + 1];
    int r = 0;
    if (letter == 'A')
        r = lan_line(chapter, 0, head);
    else
        strtows(head, getmes(0, chapter, 0), FMT_MAXTEXT + 1);
    if (r < 0)
        return r;
    int n = wlen(head);
    if (n == 0)
        return 0;
    // The lines go through a scratch pool; lib_load makes the slot's copy.
    pool_hdl tmp = kvg_newpool(nullptr, nullptr);
    if (!tmp)
        return -errlast();
    auto **texts = static_cast<char16_t **>(kvg_malloc(tmp, static_cast<size_t>(n + 1) * sizeof(char16_t *)));
    if (!texts)
        return -errlast(); // the failed request freed the pool
    // head lives on the stack and is not copied here. That is enough because lib_load makes its
    // own copy before this function returns.
    texts[0] = head;
    for (int i = 1; i <= n; ++i) {
        char16_t line[FMT_MAXTEXT + 1];
        if (letter == 'A')
            r = lan_line(chapter, i, line);
        else
            strtows(line, getmes(0, chapter, i), FMT_MAXTEXT + 1);
        // Only lan_line sets r, so this exit belongs to the 'A' messages; the scratch pool has to
        // go before leaving.
        if (r < 0) {
            kvg_free(tmp);
            return r;
        }
        // line is reused at each pass, so its text must move into the pool before the pointer is
        // kept.
        char16_t *t = wdup(tmp, line);
        if (!t)
            return -errlast(); // texts went with the pool
        texts[i] = t;
    }
    lib_menu menu{n, texts};
    // No order text is given, so the entries show in the order 1 to n.
    r = lib_load(0, nullptr, &menu);
    // Freed before the result is looked at, so success and failure both release the scratch copy.
    kvg_free(tmp);
    return r < 0 ? r : chapter;
}

// ---- numbers

// The digits of a number: sign, integer digits (at least "0") and
// fraction digits without trailing zeros.
struct num_text {
    bool neg;
    char ip[400];
    char fp[400];
};

// Splits a digit string whose decimal point stands after the first decpt digits. "12300" with
// decpt 3 gives integer "123" and no fraction; "5" with decpt -2 gives "0" and "005", that is
// 0.005. Returns 0 or -E_OVERFLOW.
int split_digits(num_text *t, const char *digits, int decpt, bool neg)
{
    int nd = static_cast<int>(std::strlen(digits));
    while (nd > 0 && digits[nd - 1] == '0')
        --nd;
    // A value whose digits are all zeros loses its sign, so no "-0" is shown and masks for
    // positive numbers accept it.
    t->neg = neg && nd > 0;
    if (nd == 0) {
        std::strcpy(t->ip, "0");
        t->fp[0] = 0;
        return 0;
    }
    // The bound keeps the integer digits, and the zeros put before a small fraction, inside the
    // 400-byte buffers.
    if (decpt > 300 || decpt < -300)
        return -E_OVERFLOW;
    int ii = 0, fi = 0;
    if (decpt <= 0) {
        t->ip[ii++] = '0';
        for (int i = 0; i < -decpt && fi < 350; ++i)
            t->fp[fi++] = '0';
        for (int i = 0; i < nd && fi < 398; ++i)
            t->fp[fi++] = digits[i];
    } else {
        // Puts back the zeros that were stripped above: "1200" with decpt 4 was cut to "12" and
        // becomes "1200" again.
        for (int i = 0; i < decpt; ++i)
            t->ip[ii++] = i < nd ? digits[i] : '0';
        for (int i = decpt; i < nd && fi < 398; ++i)
            t->fp[fi++] = digits[i];
    }
    t->ip[ii] = 0;
    t->fp[fi] = 0;
    return 0;
}

// Brings the three number kinds to one digit form through split_digits. Any other kind is an
// E_KIND error, which format_num tells apart from a value that is merely too large.
int number_text(num_text *t, const val_rec *v)
{
    char buf[420];
    switch (v->kind) {
    case K_INT: {
        // The sign is taken off in long long, so the lowest 32-bit integer can be negated too.
        long long x = v->integer;
        bool neg = x < 0;
        std::snprintf(buf, sizeof buf, "%lld", neg ? -x : x);
        return split_digits(t, buf, static_cast<int>(std::strlen(buf)), neg);
    }
    case K_DEC: {
        int decpt = 0, neg = 0;
        // The result is the offset in buf where the digits start, or an error when negative.
        int off = dcbecvt(buf, &v->decimal, 2 * DEC_DIGITS, &decpt, &neg);
        if (off < 0)
            return off;
        return split_digits(t, buf + off, decpt, neg != 0);
    }
    case K_DBL: {
        double x = v->real;
        // The first test catches NaN. The second catches the infinities, because infinity minus
        // itself is NaN, which differs from 0.
        if (x != x || x - x != 0)
            return -E_OVERFLOW;
        bool neg = x < 0;
        // Fixed notation without a precision gives the shortest digits that read back as the same
        // double, and no exponent to take apart.
        auto r = std::to_chars(buf, buf + sizeof buf - 1, neg ? -x : x, std::chars_format::fixed);
        if (r.ec != std::errc())
            return -E_OVERFLOW;
        *r.ptr = 0;
        char *dot = std::strchr(buf, '.');
        // Taken before the point is removed: "12.5" gives decpt 2 and then the digits "125".
        int decpt = dot ? static_cast<int>(dot - buf) : static_cast<int>(std::strlen(buf));
        if (dot)
            std::memmove(dot, dot + 1, std::strlen(dot));
        // Leading zeros are not digits of the number.
        int lead = 0;
        while (buf[lead] == '0')
            ++lead;
        // Each dropped zero moves the point one place. 0.05 becomes "005" with decpt 1; two zeros
        // go, leaving "5" with decpt -1, which split_digits turns into "0" and "05".
        return split_digits(t, buf + lead, decpt - lead, neg);
    }
    default: return seterr(E_KIND, "format");
    }
}

// Blanks, a sign, digits with at most one point, blanks.
bool is_number_text(const char16_t *t)
{
    if (!t)
        return false;
    while (*t == u' ')
        ++t;
    if (*t == u'-' || *t == u'+')
        ++t;
    int digits = 0, points = 0;
    for (; *t && *t != u' '; ++t) {
        if (*t >= u'0' && *t <= u'9')
            ++digits;
        else if (*t == u'.' && points == 0)
            ++points;
        else
            return false;
    }
    while (*t == u' ')
        ++t;
    // At least one digit is needed, so "." and a lone sign fail while "5." and "-.5" pass.
    // Anything after the closing blanks, as in "1 2", fails too.
    return digits > 0 && *t == 0;
}

bool all_zero(const num_text *t)
{
    for (const char *p = t->ip; *p; ++p)
        if (*p != '0')
            return false;
    for (const char *p = t->fp; *p; ++p)
        if (*p != '0')
            return false;
    return true;
}

// dst needs room for width characters and the ending 0.
void blank_field(char16_t *dst, int width)
{
    for (int i = 0; i < width; ++i)
        dst[i] = u' ';
    dst[width] = 0;
}

void fill_overflow(char16_t *dst, const fmt_mask *m, const fmt_disp *disp)
{
    // Element 4 of the display characters is the overflow mark, with a star when it is not set.
    char16_t c = disp->sca[4] ? disp->sca[4] : u'*';
    for (int i = 0; i < m->width; ++i)
        dst[i] = c;
    dst[m->width] = 0;
}

// Moves the leading fill as the placement character asks.
void place(char16_t *dst, const fmt_mask *m, char16_t fill)
{
    int p = fmt_placement(m);
    int len = wslen(dst);
    int lead = 0;
    while (lead < len && dst[lead] == fill)
        ++lead;
    // Placement 0 leaves the text as built. A text without leading fill, or made of fill alone,
    // has nothing to move.
    if (p == 0 || lead == 0 || lead == len)
        return;
    // The body is copied out first because dst is overwritten from its start.
    char16_t body[FMT_MAXTEXT + 1];
    wsncpy(body, dst + lead, FMT_MAXTEXT + 1);
    int blen = len - lead;
    // Placement 2 drops the leading fill, so the text gets shorter: four blanks and "12" become
    // "12". The other placements keep the length.
    if (p == 2) {
        wsncpy(dst, body, FMT_MAXTEXT + 1);
        return;
    }
    // Placement 3 centres and leaves the odd character behind: a lead of 3 gives 1 before and 2
    // after. The remaining placements put all the fill behind the body.
    int before = p == 3 ? lead / 2 : 0;
    int k = 0;
    for (int i = 0; i < before; ++i)
        dst[k++] = fill;
    for (int i = 0; i < blen; ++i)
        dst[k++] = body[i];
    while (k < len)
        dst[k++] = fill;
    dst[k] = 0;
}

// Splits the value into digits, right-aligns the signed integer part over the mask's integer
// positions, then walks the mask, mixing in literals, separators and fraction digits. Sign
// placement, alignment and trimming come last because they work on the finished text. v must be
// the caller's working copy, since a text is turned into a number in place.
int format_num(char16_t *dst, val_rec *v, fmt_mask *m, int mode, const fmt_disp *disp)
{
    if (v->kind == K_STR) {
        if (!is_number_text(wvarstr_text(v->text)))
            return seterr(E_SHAPE, "format");
        err_scope scope;
        int r = strtoval(v);
        scope.forget();
        if (r < 0)
            return seterr(E_SHAPE, "format");
    }
    num_text t;
    int r = number_text(&t, v);
    if (r == -E_KIND)
        return r;
    // A value that cannot be split is laid out as zero, so the field still gets a text; the error
    // is returned at the exits below.
    bool cannot = r < 0;
    if (cannot) {
        std::strcpy(t.ip, "0");
        t.fp[0] = 0;
        t.neg = false;
    }
    if (t.neg && (m->opt & FO_POSONLY))
        return -E_SHAPE;
    // Mode 1 only checks the value, so it leaves before dst is touched.
    if (mode == 1)
        return cannot ? -E_OVERFLOW : 0;
    char16_t fill = m->fill ? m->fill : u' ';
    bool zero = all_zero(&t);
    if (((m->kind & FKB_BLANKZERO) && zero) || ((m->opt2 & FO2_NOZEROS) && zero)) {
        blank_field(dst, m->width);
        return cannot ? -E_OVERFLOW : 0;
    }
    // The integer text with its sign.
    char itext[420];
    const char *sign = t.neg ? "-" : ((m->opt & FO_SIGNALWAYS) ? "+" : "");
    // Counts the places that can take integer digits or the sign. Literals before the point are
    // left out, as they use up no character of the number.
    int ni = 0;
    for (int i = 0; i < m->decpos && i < m->npos; ++i)
        if (!m->lit[i])
            ++ni;
    // The lone "0" of a pure fraction is dropped when the mask has no integer position; otherwise
    // 0.5 would overflow such a mask.
    const char *ip = (ni > 0 || std::strcmp(t.ip, "0") != 0) ? t.ip : "";
    // Under "D" the sign goes to the end of the field: it takes the place
    // of one leading position.
    bool after = (m->opt & FO_SIGNAFTER) && *sign;
    std::snprintf(itext, sizeof itext, "%s%s", after ? "" : sign, ip);
    int il = static_cast<int>(std::strlen(itext));
    // A sign costs one position at either end. -123 with three integer positions overflows,
    // because "-123" needs 4, and "123" with the sign behind needs 3 + 1.
    if (il + (after ? 1 : 0) > ni) {
        fill_overflow(dst, m, disp);
        return -E_OVERFLOW;
    }
    // Characters of the integer positions, left to right.
    char16_t ichars[FMT_MAXPOS];
    for (int k = 0; k < ni; ++k) {
        // Right-aligns the text: with ni 5 and "-42" (il 3), k 0 and 1 give a negative index and
        // become fill, and k 2 to 4 take "-", "4", "2".
        int from = k - (ni - il);
        ichars[k] = from >= 0 ? static_cast<char16_t>(static_cast<uint8_t>(itext[from])) : fill;
    }
    char16_t dsep = disp->sca[3] ? disp->sca[3] : u',';
    char16_t gsep = disp->sca[2];
    int o = 0, k = 0, fi = 0;
    int flen = static_cast<int>(std::strlen(t.fp));
    // k counts the integer characters used and fi the fraction digits; literals and separators
    // advance neither.
    for (int i = 0; i < m->npos && o < FMT_MAXTEXT; ++i) {
        int mc = m->mask[i];
        if (m->lit[i]) {
            dst[o++] = mc;
            continue;
        }
        if (i == m->decpos && mc == '.') {
            dst[o++] = dsep;
            continue;
        }
        if (i < m->decpos) {
            // A separator goes where the number of integer positions still to come is a multiple
            // of 3: with ni 7, before k 1 and k 4.
            if ((m->opt & FO_GROUP) && k > 0 && (ni - k) % 3 == 0 && o < FMT_MAXTEXT) {
                // With only fill or a sign to the left, fill is written in place of the separator.
                // The field so keeps its width, and 42 in six positions shows no stray separator.
                bool digit_before = ichars[k - 1] >= u'0' && ichars[k - 1] <= u'9';
                dst[o++] = digit_before ? gsep : fill;
                if (o >= FMT_MAXTEXT)
                    break;
            }
            char16_t c = ichars[k++];
            // Only digits are tested against the mask; fill and sign may stand at any integer
            // position.
            if (c >= u'0' && c <= u'9') {
                char16_t out;
                if (!fmt_accept(m, mc, c, &out, disp)) {
                    dst[0] = 0;
                    return -E_SHAPE;
                }
            }
            dst[o++] = c;
            continue;
        }
        // Missing fraction digits show as 0 and surplus ones are cut, not rounded: 1.456 with two
        // fraction positions ends in "45".
        char16_t c = fi < flen ? static_cast<char16_t>(t.fp[fi]) : u'0';
        ++fi;
        char16_t out;
        if (!fmt_accept(m, mc, c, &out, disp)) {
            dst[0] = 0;
            return -E_SHAPE;
        }
        dst[o++] = c;
    }
    dst[o] = 0;
    if (after) {
        // The sign takes over one leading fill character. Two blanks and "42" shift to one blank
        // and "42", and the sign lands behind them. The move takes o characters, which includes
        // the ending 0. Without leading fill the text grows by one.
        if (o > 0 && dst[0] == fill)
            std::memmove(dst, dst + 1, static_cast<size_t>(o) * sizeof *dst);
        else if (o < FMT_MAXTEXT)
            ++o;
        dst[o - 1] = static_cast<char16_t>(*sign);
        dst[o] = 0;
    }
    // Runs after the sign is in place, so that the sign moves together with the digits.
    place(dst, m, fill);
    if (fmt_vfield(m)) {
        char16_t tmp[FMT_MAXTEXT + 1];
        wsncpy(tmp, dst, FMT_MAXTEXT + 1);
        wstrim(dst, tmp, 0);
    }
    return cannot ? -E_OVERFLOW : 0;
}

// ---- dates

const char *const MONTH3[13] = {"???", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Writes at index o and returns the next free index. Year 2024 with width 2 gives "24", with width
// 4 "2024"; 7 with width 2 gives "07".
int put_num(char16_t *dst, int o, long x, int width)
{
    // x modulo 10 to the power width, with leading zeros to the width.
    char buf[32];
    long mod = 1;
    // The cap at 1000000000 keeps mod within a 32-bit long however wide the run is.
    for (int i = 0; i < width && mod < 1000000000L; ++i)
        mod *= 10;
    int n = std::snprintf(buf, sizeof buf, "%ld", x % mod);
    for (int k = n; k < width && o < FMT_MAXTEXT; ++k)
        dst[o++] = u'0';
    for (const char *p = buf; *p && o < FMT_MAXTEXT; ++p)
        dst[o++] = static_cast<char16_t>(*p);
    return o;
}

int format_date(char16_t *dst, val_rec *v, fmt_mask *m, int mode, const fmt_disp *disp, const char *fmt)
{
    if (v->kind == K_STR) {
        val_rec d{};
        d.kind = K_DATE;
        // A text is read back through the same mask that will show it, so it must already fit that
        // mask. disp is never null here, so the reading side counts it as given.
        int r = fmt_unformat(&d, wvarstr_text(v->text) ? wvarstr_text(v->text) : u"", fmt, disp);
        if (r < 0)
            return r;
        v->kind = K_DATE;
        // Only the date is taken over; v keeps its text pointer, which fmt_format compares at its
        // end.
        v->date = d.date;
    }
    if (v->kind != K_DATE)
        return seterr(E_KIND, "format");
    // Date 0 is the empty date. It passes only under FO_ZEROBLANK and then shows as blanks.
    if (v->date == 0) {
        if (!(m->opt & FO_ZEROBLANK))
            return -E_SHAPE;
        if (mode != 1)
            blank_field(dst, m->width);
        return 0;
    }
    int y, mo, d;
    if (dt_split(v->date, &y, &mo, &d) < 0)
        return -E_SHAPE;
    if (mode == 1)
        return 0;
    // The time of day only when the mask shows it.
    int hh = 0, mi = 0, ss = 0, yy, mm, dd;
    // The hours, minutes and seconds are those of the moment of formatting, not part of the value.
    // The clock is read once, so the three agree with each other.
    for (int i = 0; i < m->npos; ++i)
        if (!m->lit[i] && (m->mask[i] == 'h' || m->mask[i] == 'm' || m->mask[i] == 's')) {
            dt_nowparts(&yy, &mm, &dd, &hh, &mi, &ss);
            break;
        }
    int o = 0;
    for (int i = 0; i < m->npos && o < FMT_MAXTEXT;) {
        int c = m->mask[i];
        if (m->lit[i]) {
            dst[o++] = static_cast<char16_t>(c);
            ++i;
            continue;
        }
        // Equal mask characters in a row form one field, and the length of the run sets its width.
        // Case matters: "M" is the month and "m" the minutes.
        int run = 1;
        while (i + run < m->npos && !m->lit[i + run] && m->mask[i + run] == c)
            ++run;
        switch (c) {
        case 'D':
        case 'd': o = put_num(dst, o, d, run); break;
        case 'Y':
        case 'y': o = put_num(dst, o, y, run); break;
        case 'h': o = put_num(dst, o, hh, run); break;
        case 'm': o = put_num(dst, o, mi, run); break;
        case 's': o = put_num(dst, o, ss, run); break;
        case 'M':
            // One or two M give the number, three the fixed short name, and more the name from the
            // message file, cut or padded with blanks to the run length.
            if (run <= 2) {
                o = put_num(dst, o, mo, run);
            } else if (run == 3) {
                for (const char *p = MONTH3[mo >= 1 && mo <= 12 ? mo : 0]; *p; ++p)
                    dst[o++] = static_cast<char16_t>(*p);
            } else {
                char name[256];
                std::snprintf(name, sizeof name, "%s", getmes(0, 0, mo));
                int n = 0;
                for (const char *p = name; *p && n < run && o < FMT_MAXTEXT; ++p, ++n)
                    dst[o++] = static_cast<uint8_t>(*p);
                for (; n < run && o < FMT_MAXTEXT; ++n)
                    dst[o++] = u' ';
            }
            break;
        default:
            // A letter with no meaning in a date mask is an error; other characters are copied as
            // they stand.
            if (chr_is(static_cast<unsigned>(c), CC_LETTER)) {
                dst[0] = 0;
                return -E_SHAPE;
            }
            for (int k = 0; k < run && o < FMT_MAXTEXT; ++k)
                dst[o++] = static_cast<char16_t>(c);
            break;
        }
        i += run;
    }
    dst[o] = 0;
    return 0;
}

// ---- characters

int format_chars(char16_t *dst, val_rec *v, fmt_mask *m, int mode, const fmt_disp *disp)
{
    // Any kind of value becomes text first. This may give v a new text, which fmt_format releases.
    int r = valtostr(v);
    if (r < 0)
        return r;
    char16_t text[FMT_MAXTEXT + 1];
    wsncpy(text, wvarstr_text(v->text) ? wvarstr_text(v->text) : u"", FMT_MAXTEXT + 1);
    if (m->opt2 & (FO2_TRANS | FO2_TRANSD)) {
        char16_t canon[FMT_MAXTEXT * 8 + 1]; // room for every keyword spelt out
        kwcanon16(canon, text);
        wsncpy(text, canon, FMT_MAXTEXT + 1);
    }
    char16_t out[FMT_MAXTEXT + 1];
    int o = 0;
    const char16_t *p = text;
    // The walk ends with the text, so literals after its last character are not written, and text
    // beyond the mask is dropped. With two positions, a literal "-" and two more, "ABC" gives
    // "AB-C" but "AB" stays "AB".
    for (int i = 0; i < m->npos && *p; ++i) {
        if (m->lit[i]) {
            out[o++] = m->mask[i];
            continue;
        }
        char16_t c;
        if (!fmt_accept(m, m->mask[i], *p, &c, disp)) {
            if (mode != 1)
                dst[0] = 0;
            return -E_SHAPE;
        }
        // The character handed back by fmt_accept is stored, not the typed one, so a mask position
        // may change it.
        out[o++] = c;
        ++p;
    }
    out[o] = 0;
    if (mode == 1)
        return 0;
    wsncpy(dst, out, FMT_MAXTEXT + 1);
    int vf = fmt_vfield(m);
    // Variable field values 2 to 6 select trim modes 1 to 5; the other values leave the text
    // untrimmed.
    if (vf > 1 && vf - 1 <= 5) {
        char16_t tmp[FMT_MAXTEXT + 1];
        wsncpy(tmp, dst, FMT_MAXTEXT + 1);
        wstrim(dst, tmp, vf - 1);
    }
    return 0;
}

// Shows the menu text whose number is the value. A value that is no number, or has no entry, gives
// an empty text and not an error, so the result is 0 in every case.
int format_menu(char16_t *dst, val_rec *v, fmt_mask *m, int mode)
{
    val_rec t = *v;
    t.text = nullptr;
    int entry = -1;
    {
        err_scope scope;
        if (v->kind == K_STR) {
            // t only borrows the text for the conversion and lets go of it afterwards; it stays
            // with v.
            t.text = v->text;
            if (strtoval(&t) < 0)
                entry = -1;
            t.text = nullptr;
        }
        int32_t x;
        if (cvlng(&t) >= 0 && exintg(&t, &x) >= 0 && x >= 0 && x <= 255)
            entry = x;
        scope.forget();
    }
    if (mode == 1)
        return 0;
    dst[0] = 0;
    // Entry 0, the heading, is not a choice and is not shown.
    if (entry > 0)
        lib_txt(m->menuslot, entry, dst);
    return 0;
}

// ---- reading back

int read_fail(const char16_t *) { return seterr(E_SHAPE, "unformat"); }

// Strips fill, sign, literals and group separators from the typed text, collects a plain number in
// num, converts that to a decimal and then to the kind dst asks for. dst is written only at the
// end, so text that cannot be read leaves it as it was.
int unformat_num(val_rec *dst, const char16_t *typed, fmt_mask *m, const fmt_disp *disp)
{
    char16_t fill = m->fill ? m->fill : u' ';
    char16_t dsep = disp->sca[3] ? disp->sca[3] : u',';
    char16_t gsep = disp->sca[2];
    // Literal characters, in order, that the text may repeat.
    char16_t lits[FMT_MAXPOS + 1];
    int nl = 0;
    for (int i = 0; i < m->npos; ++i)
        if (m->lit[i])
            lits[nl++] = m->mask[i];
    int li = 0;
    const char16_t *p = typed;
    while (*p == fill || *p == u' ')
        ++p;
    int len = wslen(p);
    while (len > 0 && p[len - 1] == u' ')
        --len;
    bool neg = false;
    if (m->opt & FO_SIGNAFTER) {
        if (len > 0 && (p[len - 1] == u'-' || p[len - 1] == u'+'))
            neg = p[--len] == u'-';
    } else if (len > 0 && (*p == u'-' || *p == u'+')) {
        neg = *p == u'-';
        ++p;
        --len;
    }
    char num[FMT_MAXTEXT * 2 + 4];
    int o = 0;
    if (neg)
        num[o++] = '-';
    bool point = false;
    int digits = 0;
    for (int i = 0; i < len; ++i) {
        char16_t c = p[i];
        // Literals may be left out, but those typed must come in mask order, as li moves only on a
        // match. The test comes before the digit test, so a digit equal to the next literal is
        // skipped as that literal.
        if (li < nl && c == lits[li]) {
            ++li;
            continue;
        }
        if (c >= u'0' && c <= u'9') {
            num[o++] = static_cast<char>(c);
            ++digits;
            continue;
        }
        if (!point && (c == dsep || c == u'.')) {
            point = true;
            num[o++] = '.';
            continue;
        }
        if ((m->opt & FO_GROUP) && c == gsep && !point)
            continue;
        // Fill is allowed only until the first digit, for example between a leading sign and the
        // number.
        if (digits == 0 && c == fill)
            continue;
        return read_fail(typed);
    }
    num[o] = 0;
    if (neg && (m->opt & FO_POSONLY))
        return read_fail(typed);
    // A field without digits reads as 0, whatever sign or point was collected.
    if (digits == 0)
        std::strcpy(num, "0");
    dec_num d;
    if (digits <= 30) {
        // A text of this length always converts.
        if (strdcb(&d, num) < 0)
            return read_fail(typed);
    } else {
        err_scope scope;
        int r = strdcb(&d, num);
        scope.forget();
        if (r < 0)
            return read_fail(typed);
    }
    val_rec v{};
    v.kind = K_DEC;
    v.decimal = d;
    int32_t x;
    // The value becomes an integer when both steps succeed and stays a decimal otherwise.
    if (dcbislng(&d, 1) && dcblng(&d, &x) >= 0) {
        v.kind = K_INT;
        v.integer = x;
    }
    // Kind 0 in dst means the caller has no wish, and the kind found above is kept.
    int want = dst->kind ? typconv(dst->kind) : static_cast<int>(v.kind);
    if (want == K_STR) {
        char buf[256];
        if (valtext(&v, buf) < 0)
            return read_fail(typed);
        return cst_settext8(dst, buf);
    }
    if (want != v.kind) {
        err_scope scope;
        int r = rsconv(&v, want);
        scope.forget();
        if (r < 0)
            return read_fail(typed);
    }
    // The whole record is overwritten next, and v has a null text; without this the text dst holds
    // would be lost.
    wvar_str *keep = dst->text;
    *dst = v;
    dst->text = keep;
    return 0;
}

// Only characters below 256 are put to chr_is; higher ones count as no letter and end a month
// name.
bool is_letter(char16_t c) { return c < 256 && chr_is(c, CC_LETTER); }

// Tries the short names on the first three letters, then the names in the message file. "March"
// becomes "MAR" and gives 3 in the first pass. Returns 0 when neither fits.
int month_lookup(const char16_t *name, int n)
{
    char up[8] = {};
    for (int i = 0; i < n && i < 3; ++i)
        up[i] = static_cast<char>(name[i] >= u'a' && name[i] <= u'z' ? name[i] - 32 : name[i]);
    for (int k = 1; k <= 12; ++k)
        if (std::strncmp(up, MONTH3[k], 3) == 0)
            return k;
    for (int k = 1; k <= 12; ++k) {
        const char *full = getmes(0, 0, k);
        int fl = static_cast<int>(std::strlen(full));
        // The typed word may run on past the message name, but it must not be shorter.
        if (fl == 0 || fl > n)
            continue;
        bool same = true;
        for (int i = 0; i < fl && same; ++i) {
            char16_t a = name[i] >= u'a' && name[i] <= u'z' ? static_cast<char16_t>(name[i] - 32) : name[i];
            char b = full[i] >= 'a' && full[i] <= 'z' ? static_cast<char>(full[i] - 32) : full[i];
            same = a == static_cast<uint8_t>(b);
        }
        if (same)
            return k;
    }
    return 0;
}

// Walks mask and text together, gathering day, month and year digits wherever the mask puts them,
// then builds the date. dst is set only for an empty field or a valid date, so a failure leaves it
// unchanged.
int unformat_date(val_rec *dst, const char16_t *typed, fmt_mask *m, const fmt_disp *disp, bool havedisp)
{
    // In this mode a missing day or year is filled in further down. It is refused unless the
    // caller passed display settings.
    bool reorder = (m->opt2 & FO2_NOZEROS) || disp->reorder;
    if (reorder && !havedisp)
        return seterr(E_NOTSUP, "unformat");
    char part[3][16] = {{0}, {0}, {0}}; // day, month, year digits
    int plen[3] = {0, 0, 0};
    int month = 0;
    const char16_t *p = typed;
    for (int i = 0; i < m->npos && *p;) {
        int c = m->mask[i];
        if (m->lit[i]) {
            // A literal is skipped when typed and forgiven when not: with literal dots in
            // DD.MM.YYYY, both "01.02.2024" and "01022024" are read.
            if (*p == c)
                ++p;
            ++i;
            continue;
        }
        int run = 1;
        while (i + run < m->npos && !m->lit[i + run] && m->mask[i + run] == c)
            ++run;
        int which = (c == 'D' || c == 'd') ? 0 : c == 'M' ? 1 : (c == 'Y' || c == 'y') ? 2 : -1;
        if (which == 1 && run >= 3) {
            int n = 0;
            while (p[n] && is_letter(p[n]) && n < 32)
                ++n;
            month = month_lookup(p, n);
            if (month == 0)
                return seterr(E_BADARG, "MMM");
            p += n;
        } else if (which >= 0) {
            for (int k = 0; k < run && *p; ++k) {
                if (*p < u'0' || *p > u'9') {
                    // A blank before the first digit uses up a position, so " 5" fits DD. Any
                    // other non-digit ends the run early, which lets "5.3.2024" through
                    // DD.MM.YYYY.
                    if (*p == u' ' && plen[which] == 0) {
                        ++p;
                        continue;
                    }
                    break;
                }
                // Digits past the fifteenth are consumed but not kept, which leaves room for the
                // ending 0 that atoi needs.
                if (plen[which] < 15)
                    part[which][plen[which]++] = static_cast<char>(*p);
                ++p;
            }
        } else {
            // Other positions, the time of day among them, are checked and skipped; nothing typed
            // there reaches the date.
            for (int k = 0; k < run && *p; ++k) {
                char16_t out;
                if (!fmt_accept(m, c, *p, &out, disp) && *p != c)
                    return read_fail(typed);
                ++p;
            }
        }
        i += run;
    }
    while (*p == u' ')
        ++p;
    if (*p)
        return read_fail(typed);
    // A field with neither digits nor a month name is the empty date 0, the value format_date
    // shows as blanks.
    if (plen[0] + plen[1] + plen[2] == 0 && month == 0) {
        dst->kind = K_DATE;
        dst->date = 0;
        return 0;
    }
    int d = plen[0] ? std::atoi(part[0]) : 0;
    int mo = month ? month : (plen[1] ? std::atoi(part[1]) : 0);
    // -1 marks a missing year, because a typed year may be 0.
    int y = plen[2] ? std::atoi(part[2]) : -1;
    if (reorder) {
        if (!plen[0])
            d = 1;
        if (y < 0) {
            int yy, mm, dd;
            dt_split(dt_today(), &yy, &mm, &dd);
            y = yy;
        }
    } else if (!plen[0] || y < 0 || mo == 0) {
        return read_fail(typed);
    }
    day_num out;
    {
        err_scope scope;
        int r = dt_make(&out, y, mo, d, 0);
        scope.forget();
        if (r < 0)
            return read_fail(typed);
    }
    dst->kind = K_DATE;
    dst->date = out;
    return 0;
}

// Drops the mask's literals from the typed text and stores the rest. Unlike in numbers and dates,
// each literal reached before the text ends must be typed.
int unformat_chars(val_rec *dst, const char16_t *typed, fmt_mask *m, const fmt_disp *disp)
{
    char16_t out[FMT_MAXTEXT + 1];
    int o = 0;
    const char16_t *p = typed;
    for (int i = 0; i < m->npos && *p; ++i) {
        if (m->lit[i]) {
            if (*p != m->mask[i])
                return read_fail(typed);
            ++p;
            continue;
        }
        char16_t c;
        // A character the mask refuses is left out without an error, and it still uses up its
        // position. Under FO3_STARS a star is stored for each accepted character.
        if (fmt_accept(m, m->mask[i], *p, &c, disp))
            out[o++] = (m->opt3 & FO3_STARS) ? u'*' : c;
        ++p;
    }
    out[o] = 0;
    // Read before the text is stored, because dst first becomes a text and is converted to this
    // kind afterwards.
    int want = dst->kind ? typconv(dst->kind) : K_STR;
    int r = cst_settext16(dst, out);
    if (r < 0)
        return r;
    if (want > 0 && want != K_STR) {
        err_scope scope;
        r = rsconv(dst, want);
        scope.forget();
        if (r < 0)
            return read_fail(typed);
    }
    return 0;
}

} // namespace

// Parses the format and hands a copy of the value to the formatter for its kind. Mode 1 only
// checks and leaves dst alone. Otherwise dst needs room for FMT_MAXTEXT + 1 characters and starts
// out empty, so early errors leave an empty text.
int fmt_format(char16_t *dst, val_rec *val, const char *fmt, int mode, const fmt_disp *disp)
{
    bool havedisp = disp != nullptr;
    if (!disp)
        disp = fmt_defdisp();
    fmt_mask m;
    // fmt_parse is told when the caller gave no display settings, although the formatters work
    // with the defaults.
    int r = fmt_parse(&m, fmt, val->kind, havedisp ? disp : nullptr);
    if (r < 0)
        return r;
    if (mode != 1)
        dst[0] = 0;
    // Work on a copy: reading a text as a number or date changes its kind.
    val_rec v = *val;
    switch (fmt_kindof(&m)) {
    case FK_NUM: r = format_num(dst, &v, &m, mode, disp); break;
    case FK_DATE: r = format_date(dst, &v, &m, mode, disp, fmt); break;
    case FK_MENU: r = format_menu(dst, &v, &m, mode); break;
    default: r = format_chars(dst, &v, &m, mode, disp); break;
    }
    // A differing pointer means a formatter made a new text for the copy. The caller's own text
    // must not be freed here.
    if (v.text != val->text)
        cst_freetmp(&v);
    return r;
}

int fmt_unformat(val_rec *dst, const char16_t *typed, const char *fmt, const fmt_disp *disp)
{
    bool havedisp = disp != nullptr;
    if (!disp)
        disp = fmt_defdisp();
    fmt_mask m;
    int vk = dst->kind ? static_cast<int>(dst->kind) : static_cast<int>(K_STR);
    int r = fmt_parse(&m, fmt, vk, havedisp ? disp : nullptr);
    if (r < 0)
        return r;
    // A null text reads as empty and a longer one is cut to FMT_MAXTEXT; the readers size their
    // buffers by that limit.
    wsncpy(m.value, typed ? typed : u"", FMT_MAXTEXT + 1);
    switch (fmt_kindof(&m)) {
    case FK_NUM: return unformat_num(dst, m.value, &m, disp);
    case FK_DATE: return unformat_date(dst, m.value, &m, disp, havedisp);
    // Menu formats have no reader of their own and are read as characters.
    default: return unformat_chars(dst, m.value, &m, disp);
    }
}

int lib_load(int slot, const char *order, const lib_menu *menu)
{
    menu_slot *s = menu_at(slot);
    // Entry numbers are stored in one byte and 0 ends the order list, hence the limit of 255.
    if (!s || !menu || menu->count < 0 || menu->count > 255 || !menu->texts)
        return seterr(E_BADARG, "lib_load");
    int n = menu->count;
    // The copy is made whole in a new pool before the old one goes: a
    // failure leaves the slot as it was.
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    auto **texts =
        static_cast<char16_t **>(kvg_malloc(pool, static_cast<size_t>(n + 1) * sizeof(char16_t *)));
    if (!texts)
        return -errlast(); // the failed request freed the pool
    for (int i = 0; i <= n; ++i) {
        // A null text is stored as an empty one, so readers of the slot need no null test.
        char16_t *t = wdup(pool, menu->texts[i] ? menu->texts[i] : u"");
        if (!t)
            return -errlast(); // texts went with the pool
        texts[i] = t;
    }
    // Nothing can fail from here on. Freeing this late also allows the given texts to lie in the
    // slot's old pool.
    if (s->pool)
        kvg_free(s->pool);
    s->pool = pool;
    s->count = n;
    s->texts = texts;
    int k = 0;
    // Each byte of order is an entry number, so the bytes 3, 1 show entry 3 and then entry 1. The
    // numbers are not compared with the count here. Null or empty means 1 to n.
    if (order && order[0]) {
        for (; k < 255 && order[k]; ++k)
            s->order[k] = static_cast<uint8_t>(order[k]);
    } else {
        for (; k < n; ++k)
            s->order[k] = static_cast<uint8_t>(k + 1);
    }
    s->order[k] = 0;
    return 0;
}

// Takes "S" or "A" and a chapter number: "S12" loads chapter 12 of the message file and returns
// 12. Every failure gives 0 and leaves the menu in slot 0 as it was.
int lib_msgload(const char *spec)
{
    if (!spec || (spec[0] != 'S' && spec[0] != 'A'))
        return 0;
    int chapter = 0;
    // Reading stops at the first non-digit. The bound ends it after six significant digits at the
    // latest, so chapter cannot overflow.
    for (const char *p = spec + 1; *p >= '0' && *p <= '9' && chapter < 100000; ++p)
        chapter = chapter * 10 + (*p - '0');
    if (chapter <= 0)
        return 0;
    err_scope scope;
    int r = menu_fromchapter(spec[0], chapter);
    // An empty heading and a real error look the same to the caller.
    if (r <= 0) {
        scope.forget();
        return 0;
    }
    return r;
}

// Entry -1 asks for the heading, 1 to count for a choice. Returns 1 when a text was found and 0
// otherwise, with dst then empty.
int lib_txt(int slot, int entry, char16_t *dst)
{
    dst[0] = 0;
    const menu_slot *s = menu_at(slot);
    if (!s || !s->pool || entry == 0 || entry < -1 || entry > s->count)
        return 0;
    wsncpy(dst, s->texts[entry < 0 ? 0 : entry], FMT_MAXTEXT + 1);
    return 1;
}

// The length of the longest text on display. The heading does not count, nor do entries the order
// list leaves out.
int lib_len(int slot)
{
    const menu_slot *s = menu_at(slot);
    if (!s)
        return seterr(E_BADARG, "lib_len");
    if (!s->pool)
        return 0;
    int longest = 0;
    auto consider = [&](int e) {
        // The order list may name entries the menu does not have; without this test they would
        // index past the texts.
        if (e >= 1 && e <= s->count)
            longest = std::max(longest, wlen(s->texts[e]));
    };
    if (s->order[0])
        for (const uint8_t *o = s->order; *o; ++o)
            consider(*o);
    else
        for (int e = 1; e <= s->count; ++e)
            consider(e);
    return longest;
}
