// Built-in functions of texts: lengths, codes and conversions, cuts,
// repetition, search, patterns, blanks, case and translation.
#include <cmath>
#include <cstring>

#include "lang/bif.h"
#include "lang/bifarg.h"
#include "lang/kvldefs.h"
#include "runtime/date.h"
#include "runtime/str.h"
#include "runtime/valop.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

// Evaluates the arguments of text functions and leaves the answer in the result record. Most
// handlers evaluate the first argument straight into that record and then cut, shift or translate
// its text in place, so no second buffer is needed. Further arguments go into locals or
// temporaries. The evaluation order follows from this: a handler that returns a number reads the
// text before the number replaces it. Negative codes from the helpers are handed up at once, and
// bifstr_reg ties the handlers to their function codes.
wvar_str *str_of(val_rec *v) { return v->text; }
int str_len(val_rec *v) { return wvarstr_len(v->text); }

// Argument k as a count that must not be negative (error 50 named by the
// function).
int count_arg(prg_obj *p, prg_node *n, int k, int32_t *out)
{
    int r = bif_evcount(p, n, k, out);
    if (r < 0)
        return r;
    return *out < 0 ? bif_err(n, E_VALUE) : 0;
}

// The first argument as a text into the result record.
int text_arg0(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    return r < 0 ? r : bif_text(res, n);
}

// The first argument, which must be a string, into the result record.
int str_arg0(val_rec *res, prg_obj *p, prg_node *n)
{
    // Unlike text_arg0, a number or date is not converted here but refused with E_KIND.
    int r = bif_eval(res, p, n, 0);
    if (r < 0)
        return r;
    if (res->kind != K_STR)
        return bif_err(n, E_KIND);
    return val_needtext(res);
}

} // namespace

int len_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0)
        return r;
    if (res->kind == K_STR)
        return bif_setint(res, str_len(res));
    if (res->kind == K_BLOCK && res->block) {
        // A block carries its length in its first four bytes, high byte first: 00 00 01 02 gives
        // 258.
        const uint8_t *b = res->block;
        return bif_setint(res, static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) |
                                                    (uint32_t(b[2]) << 8) | b[3]));
    }
    return bif_err(n, E_KIND);
}

int val_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0)
        return r;
    if (res->kind == K_DATE) {
        int y, m, d;
        // A date becomes the number yyyymmdd: 9 March 2024 gives 20240000 + 300 + 9 = 20240309.
        if ((r = dt_split(res->date, &y, &m, &d)) < 0)
            return r;
        return bif_setint(res, y * 10000 + m * 100 + d);
    }
    if (res->kind != K_STR)
        return bif_err(n, E_KIND);
    if ((r = val_needtext(res)) < 0 || (r = strtoval(res)) < 0)
        return r;
    // strtoval replaces the text by a number in the same record, so the kind to report is known
    // only after it.
    return res->kind;
}

int ascii_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = str_arg0(res, p, n);
    if (r < 0)
        return r;
    // An empty text has no first character and gives 0.
    return bif_setint(res, str_len(res) ? wvarstr_text(res->text)[0] : 0);
}

int nums_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = bif_eval(res, p, n, 0);
    if (r < 0 || (r = valtostr(res)) < 0)
        return r;
    return K_STR;
}

int spaces_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t c;
    int r = count_arg(p, n, 0, &c);
    if (r < 0)
        return r;
    // Larger counts are cut to 255 rather than refused, which also keeps the loop inside buf. The
    // length is passed along, so no terminator is written.
    if (c > 255)
        c = 255;
    char16_t buf[256];
    for (int i = 0; i < c; ++i)
        buf[i] = u' ';
    return bif_settext(res, buf, c);
}

int chrs_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t c;
    int r = bif_evcount(p, n, 0, &c);
    if (r < 0)
        return r;
    if (c < 0 || c > 65535)
        return bif_err(n, E_VALUE);
    char16_t ch = static_cast<char16_t>(c);
    // Code 0 gives an empty text, not a text holding a zero character; 65 gives "A".
    return bif_settext(res, &ch, c ? 1 : 0);
}

int strings_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t count;
    {
        bif_tmp c;
        int r = bif_eval(&c, p, n, 0);
        if (r < 0)
            return r;
        if (c->kind == K_INT) {
            count = c->integer;
        } else if (c->kind == K_DEC || c->kind == K_DBL) {
            // Negative numbers are refused here, so the conversions below need no lower bound of
            // their own.
            if (valsgn(&c) < 0)
                return bif_err(n, E_VALUE);
            // A count that is not a whole 32-bit number repeats 255 times.
            count = 255;
            if (c->kind == K_DEC && dcbislng(&c->decimal, 1)) {
                // A decimal 3 repeats three times, while 2.5 is no whole number and keeps the 255
                // set above.
                if (dcblng(&c->decimal, &count) < 0)
                    return -errlast();
            } else if (c->kind == K_DBL && std::trunc(c->real) == c->real && c->real <= 2147483647.0) {
                count = static_cast<int32_t>(c->real);
            }
        } else {
            return seterr(E_KIND, "");
        }
        if (count < 0)
            return bif_err(n, E_VALUE);
    }
    int r = bif_eval(res, p, n, 1);
    if (r < 0)
        return r;
    char16_t unit[2] = {0, 0};
    const char16_t *piece;
    int plen;
    // A numeric second argument is a character code, not digits to repeat: 65 with a count of 3
    // gives "AAA".
    if (bif_isnum(res)) {
        int32_t code;
        if ((r = bif_count(res, &code)) < 0)
            return r;
        if (code < 0 || code > 65535)
            return bif_err(n, E_VALUE);
        // The code is saved in unit before the record is turned into the holder of the result
        // text.
        unit[0] = static_cast<char16_t>(code);
        if ((r = val_needtext(res)) < 0)
            return r;
        piece = unit;
        plen = code ? 1 : 0;
    } else {
        if ((r = bif_text(res, n)) < 0)
            return r;
        piece = wvarstr_text(res->text);
        plen = str_len(res);
    }
    // The product is formed in 64 bits because two valid 32-bit factors can exceed 32 bits.
    // INT32_MAX itself is refused too, since the terminator needs one more place.
    int64_t total = static_cast<int64_t>(plen) * count;
    if (total >= INT32_MAX)
        return bif_err(n, E_NOMEM);
    wvar_str *w = str_of(res);
    if ((r = wvarstr_ext(w, static_cast<int>(total) + 1)) < 0)
        return r;
    // After the growth, piece serves only to tell the two cases apart. The text may have moved, so
    // the copying goes through w->text.
    if (piece == unit) {
        for (int64_t i = 0; i < total; ++i)
            w->text[i] = unit[0];
    } else if (total > 0) {
        // The piece is the result's own text: its first plen characters,
        // still in place after the growth, are copied after themselves.
        for (int64_t i = 1; i < count; ++i)
            std::memcpy(w->text + i * plen, w->text, static_cast<size_t>(plen) * sizeof(char16_t));
    }
    // With a total of 0 this line and the next empty the text, whatever piece the record held.
    w->text[total] = 0;
    w->length = static_cast<int32_t>(total);
    res->kind = K_STR;
    return K_STR;
}

int instr_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t start;
    int r = count_arg(p, n, 0, &start);
    if (r < 0)
        return r;
    bif_tmp t;
    if ((r = bif_eval(res, p, n, 1)) < 0 || (r = bif_text(res, n)) < 0)
        return r;
    if ((r = bif_eval(&t, p, n, 2)) < 0 || (r = bif_text(&t, n)) < 0)
        return r;
    // Both texts must still be intact here; the position then takes the place of the first one in
    // the record.
    return bif_setint(res, wsinstr(start, wvarstr_text(res->text), wvarstr_text(t->text)));
}

int lefts_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t c;
    int r = text_arg0(res, p, n);
    if (r < 0 || (r = count_arg(p, n, 1, &c)) < 0)
        return r;
    wvarstr_trunc(res->text, c);
    return K_STR;
}

int rights_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t c;
    int r = text_arg0(res, p, n);
    if (r < 0 || (r = count_arg(p, n, 1, &c)) < 0)
        return r;
    // The count is a starting position from 1, not a length: "abcde" with 3 loses two characters
    // and gives "cde". Both 0 and 1 keep the whole text.
    if (c > 1)
        wvarstr_cut(res->text, c - 1);
    return K_STR;
}

int mids_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t start, len;
    int r = text_arg0(res, p, n);
    if (r < 0 || (r = count_arg(p, n, 1, &start)) < 0 || (r = count_arg(p, n, 2, &len)) < 0)
        return r;
    // Positions start at 1, so 0 gives an empty text; it also keeps start - 1 below from going
    // negative.
    if (start == 0) {
        wvarstr_clear(res->text);
        return K_STR;
    }
    int before = str_len(res);
    wvarstr_cut(res->text, start - 1);
    // The length counts from the new beginning, so the cut comes first: "abcdef" with 3 and 2
    // becomes "cdef", then "cd". Limiting len to the old length does not change the result.
    wvarstr_trunc(res->text, len < before ? len : before);
    return K_STR;
}

int segs_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t from, to;
    int r = text_arg0(res, p, n);
    if (r < 0 || (r = count_arg(p, n, 1, &from)) < 0 || (r = count_arg(p, n, 2, &to)) < 0)
        return r;
    // The second test also covers an end position of 0, as from is at least 1 by then.
    if (from == 0 || to < from) {
        wvarstr_clear(res->text);
        return K_STR;
    }
    // Both positions refer to the uncut text, so the end goes first: "abcdef" with 2 and 4 becomes
    // "abcd", then "bcd". Cutting the front first would shift the end position.
    wvarstr_trunc(res->text, to);
    wvarstr_cut(res->text, from - 1);
    return K_STR;
}

int pat_f(val_rec *res, prg_obj *p, prg_node *n)
{
    bif_tmp pt;
    int r = str_arg0(res, p, n);
    if (r < 0 || (r = bif_eval(&pt, p, n, 1)) < 0)
        return r;
    if (pt->kind != K_STR)
        return bif_err(n, E_KIND);
    if ((r = val_needtext(&pt)) < 0)
        return r;
    int m = wsmatch(wvarstr_text(res->text), wvarstr_text(pt->text));
    // The node's word 1 can invert the answer: a match of 1 stays 1 with a word of 0 and becomes 0
    // with a word of 1.
    return bif_setint(res, m ^ n->w[1]);
}

int vireblc_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int32_t mode;
    int r = str_arg0(res, p, n);
    if (r < 0 || (r = bif_evcount(p, n, 1, &mode)) < 0)
        return r;
    if (mode < 0 || mode > 5)
        return bif_err(n, E_VALUE);
    // Every mode only removes characters, so the text is handled in place.
    char16_t *t = wvarstr_text(res->text);
    wstrim(t, t, mode);
    // wstrim sees only bare characters, so the length stored with the text must be brought up to
    // date afterwards.
    wvarstr_relen(res->text);
    return K_STR;
}

namespace {

// Adds shift to the characters of class cls and leaves the others alone. One unit replaces one
// unit, so the stored length stays right.
int shift_case(val_rec *res, prg_obj *p, prg_node *n, uint16_t cls, int shift)
{
    int r = str_arg0(res, p, n);
    if (r < 0)
        return r;
    char16_t *t = wvarstr_text(res->text);
    for (int i = 0, len = str_len(res); i < len; ++i)
        if (chr_is(t[i], cls))
            t[i] = static_cast<char16_t>(t[i] + shift);
    return K_STR;
}

} // namespace

// The class names the letters to change, not the wanted case: "a" (97) is lower case and becomes
// 65, "A".
int toupper_f(val_rec *res, prg_obj *p, prg_node *n) { return shift_case(res, p, n, CC_LOWER, -32); }
int tolower_f(val_rec *res, prg_obj *p, prg_node *n) { return shift_case(res, p, n, CC_UPPER, 32); }

int ctrans_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int r = str_arg0(res, p, n);
    if (r < 0)
        return r;
    char16_t *t = wvarstr_text(res->text);
    // Two arguments come only from damaged objects: as the one-argument form.
    if (bif_nargs(p, n) < 3) {
        wstrans(t, t, nullptr, nullptr);
    } else {
        bif_tmp from, to;
        if ((r = bif_eval(&from, p, n, 1)) < 0 || (r = bif_eval(&to, p, n, 2)) < 0)
            return r;
        // Both tables must already be strings; numbers are not converted.
        if (from->kind != K_STR || to->kind != K_STR)
            return bif_err(n, E_KIND);
        if ((r = val_needtext(&from)) < 0 || (r = val_needtext(&to)) < 0)
            return r;
        wstrans(t, t, wvarstr_text(from->text), wvarstr_text(to->text));
    }
    wvarstr_relen(res->text);
    return K_STR;
}

void bifstr_reg(eval_tab *t)
{
    // A handler is reached through its row here, so a new function needs its code and handler
    // added.
    static constexpr eval_ent handlers[] = {
        {F_LEN, len_f},       {F_VAL, val_f},         {F_ASCII, ascii_f},     {F_NUMS, nums_f},
        {F_SPACES, spaces_f}, {F_CHRS, chrs_f},       {F_STRINGS, strings_f}, {F_INSTR, instr_f},
        {F_LEFTS, lefts_f},   {F_RIGHTS, rights_f},   {F_MIDS, mids_f},       {F_SEGS, segs_f},
        {F_PAT, pat_f},       {F_VIREBLC, vireblc_f}, {F_TOUPPER, toupper_f}, {F_TOLOWER, tolower_f},
        {F_CTRANS, ctrans_f},
    };
    evalregs(t, handlers);
}
