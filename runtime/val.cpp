// Typed values: kinds, stored forms, the packed form, conversions, texts.
#include "runtime/val.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr double FLT_LIMIT = 3.4028234663852886E38; // the largest single
// The same bound that dec_limit parses, so the extremes of K_DBL and K_DEC agree.
constexpr double DBL_LIMIT = 9.99999999E79;
constexpr int TEXT_ROOM = 255; // room of a new value string
// 1024 << 20 is 1 GiB; one class more would be 2^31 and no longer fit the int that typsize
// returns.
constexpr int MAX_CLASS = 20;  // largest size class of 380/381

int wrong_kind(const char *name = nullptr) { return seterr(E_KIND, name); }

const char16_t *vtext(const val_rec *v)
{
    // A missing string reads as an empty one, so callers can scan the result up to its zero
    // without a null test.
    static const char16_t empty[1] = {0};
    return (v->text && v->text->text) ? v->text->text : empty;
}

int vlen(const val_rec *v) { return (v->text && v->text->text) ? v->text->length : 0; }

// Replaces the value's string by n characters given by at(i); a zero
// character ends the text early.  The kind is left to the caller.
template <class F> int set_chars(val_rec *v, int n, F at)
{
    int rc = val_needtext(v);
    if (rc < 0)
        return rc;
    // One more than n for the terminating zero. The pointer t is fetched only after this call, so
    // that it refers to the storage the extension leaves in place.
    if (wvarstr_ext(v->text, n + 1) < 0)
        return -errlast();
    char16_t *t = v->text->text;
    int i = 0;
    for (; i < n; i++) {
        char16_t c = at(i);
        if (c == 0)
            break;
        t[i] = c;
    }
    t[i] = 0;
    v->text->length = i;
    return 0;
}

// The first 255 characters of the value's string, low 8 bits, terminated.
void text8(const val_rec *v, char *buf)
{
    const char16_t *t = vtext(v);
    int i = 0;
    for (; i < 255 && t[i]; i++)
        buf[i] = static_cast<char>(t[i] & 0xFF);
    buf[i] = 0;
}

// The string of a value of kind 381 parsed as a decimal into its decimal field.
int parse_text(val_rec *v)
{
    char buf[256];
    text8(v, buf);
    return strdcb(&v->decimal, buf);
}

// A date value becomes its eight-digit text, kind 381.
int date_to_text(val_rec *v)
{
    char16_t w[16];
    int rc = dt_wfmt8(v->date, w);
    if (rc < 0)
        return rc;
    rc = set_chars(v, 8, [&](int i) { return w[i]; });
    if (rc < 0)
        return rc;
    // The kind changes last: when formatting or storing the text fails, the value is still a date.
    v->kind = K_STR;
    return 0;
}

// A string field takes a string value; a date is first turned into its text.
int need_string(val_rec *v, const char *name)
{
    if (v->kind == K_DATE)
        return date_to_text(v);
    if (v->kind != K_STR)
        return wrong_kind(name);
    return 0;
}

// Characters of a 381 field of size bytes without the UTF-8 flag.
int str_room(int size) { return (size - 4) / 2 - 1; }

// UTF-8 bytes of the first n characters of t that fit in room bytes.
int utf8_size(const char16_t *t, int n, int room)
{
    // pk_val calls this to know the packed size before st_val encodes anything. Each 16-bit unit
    // is counted by itself, at most 3 bytes, so the two halves of a surrogate pair count 6. A
    // character that does not fit whole is left out.
    int b = 0;
    for (int i = 0; i < n && t[i]; i++) {
        int k = t[i] < 0x80 ? 1 : t[i] < 0x800 ? 2 : 3;
        if (b + k > room)
            break;
        b += k;
    }
    return b;
}

// Decodes exactly nbytes of UTF-8 (a character cut by the end is dropped).
int utf8_load(val_rec *v, const uint8_t *s, int nbytes)
{
    int rc = val_needtext(v);
    if (rc < 0)
        return rc;
    // Every decoded character uses at least one byte, so nbytes characters and a zero are room
    // enough.
    if (wvarstr_ext(v->text, nbytes + 1) < 0)
        return -errlast();
    char16_t *t = v->text->text;
    int n = 0, i = 0;
    while (i < nbytes) {
        unsigned c = s[i];
        int k;
        char16_t ch;
        if (c < 0x80) {
            k = 1;
            ch = char16_t(c);
        } else if ((c & 0xE0) == 0xC0) {
            k = 2;
            // The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9. When the second byte lies beyond
            // nbytes, ch becomes 0, which ends the loop below; an encoded zero character ends it
            // the same way.
            ch = (i + 1 < nbytes) ? char16_t(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)) : 0;
        } else if ((c & 0xF0) == 0xE0) {
            k = 3;
            ch = (i + 2 < nbytes)
                     ? char16_t(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F))
                     : 0;
        } else {
            // Bytes 0x80 to 0xBF and those from 0xF0 up cannot start a character here. What was
            // decoded so far stays in the value, terminated, and the error carries up to 255 of
            // the remaining bytes.
            char name[256];
            int m = nbytes - i < 255 ? nbytes - i : 255;
            memcpy(name, s + i, size_t(m));
            name[m] = 0;
            t[n] = 0;
            v->text->length = n;
            return seterr(E_VALUE, name);
        }
        if (i + k > nbytes || ch == 0)
            break;
        t[n++] = ch;
        i += k;
    }
    t[n] = 0;
    v->text->length = n;
    return 0;
}

// The length of a block value.  A length beyond the block's own field (its
// size is in the record's integer) cannot be trusted: no further than that.
uint32_t block_len(const val_rec *v)
{
    uint32_t n = v->block ? be_get32(v->block) : 0;
    if (v->integer > 4 && n > uint32_t(v->integer - 4))
        n = uint32_t(v->integer - 4);
    return n;
}

int range_err() { return seterr(E_OVERFLOW, ""); }

// %.*g of the C locale.
void dbl_text(char *buf, int size, double x, int precision)
{
    // to_chars writes no terminating zero, hence the size - 1 and the zero stored at the end it
    // reports.
    auto r = std::to_chars(buf, buf + size - 1, x, std::chars_format::general, precision);
    *r.ptr = 0;
}

// Tells how a number was written: "1.5e+20" gives 1, "1e-07" gives 2 and "12.5" gives 0. valtext
// passes this on as its result.
int exp_result(const char *text)
{
    const char *e = strchr(text, 'e');
    if (!e)
        return 0;
    return e[1] == '-' ? 2 : 1;
}

const dec_num &dec_limit()
{
    static dec_num d;
    static bool done = false;
    // Set only when the parse succeeds, so a failed first attempt is repeated at the next call.
    if (!done)
        done = strdcb(&d, "9.99999999E79") == 0;
    return d;
}

const dec_num &bcd_limit()
{
    static dec_num d;
    static bool done = false;
    if (!done) {
        // Fifteen bytes of two nines each, then a nine with the sign nibble C (plus): 31 nines
        // with no fraction digits.
        uint8_t nines[16];
        memset(nines, 0x99, 15);
        nines[15] = 0x9C;
        done = bcddcb(nines, 16, &d, 0) == 0;
    }
    return d;
}

int set_limit_string(val_rec *v, bool max)
{
    // The lowest string is the empty one; the highest is 255 characters of 0xFFFF, the largest
    // 16-bit unit.
    int rc = set_chars(v, max ? 255 : 0, [](int) { return char16_t(0xFFFF); });
    if (rc < 0)
        return rc;
    v->kind = K_STR;
    return 0;
}

// Takes a declared kind but leaves the value in the computing kind that typconv gives for it: the
// maximum of K_BYTE is 255 with kind K_INT.
int limit(val_rec *v, int kind, bool max)
{
    const char *name = max ? "maxval" : "minval";
    switch (kind) {
    case K_BYTE:
        v->integer = max ? 255 : 0;
        v->kind = K_INT;
        return 0;
    case K_SHORT:
        v->integer = max ? 32767 : -32768;
        v->kind = K_INT;
        return 0;
    case K_INT:
        v->integer = max ? INT32_MAX : INT32_MIN;
        v->kind = K_INT;
        return 0;
    case K_DEC:
    case K_BCD:
        // The shared limit is copied into the value first, so the negation for the minimum changes
        // only the copy.
        v->decimal = kind == K_DEC ? dec_limit() : bcd_limit();
        if (!max)
            dcbneg(&v->decimal);
        v->kind = K_DEC;
        return 0;
    case K_FLOAT:
        v->real = max ? FLT_LIMIT : -FLT_LIMIT;
        v->kind = K_DBL;
        return 0;
    case K_DBL:
        v->real = max ? DBL_LIMIT : -DBL_LIMIT;
        v->kind = K_DBL;
        return 0;
    case K_STR8:
    case K_STR8Z:
    case K_WSTR:
    case K_STR: return set_limit_string(v, max);
    case K_DATE:
        v->date = max ? DT_MAX : 0;
        v->kind = K_DATE;
        return 0;
    case K_BLOCK: return seterr(E_KIND, name);
    default: return seterr(E_BADARG, name);
    }
}

} // namespace

// ---------------------------------------------------------------- kinds

int typsize(int kind, int p)
{
    // The meaning of p depends on the kind, and 0 stands for "no such field". st_val, ld_val and
    // pk_val test for that 0 before they subtract the 4-byte count from the size of a string or
    // block.
    switch (kind) {
    case K_BYTE: return 1;
    case K_SHORT: return 2;
    case K_INT: return 4;
    case K_DEC: return p > 0 ? p : (p == 0 ? 20 : 0);
    case K_FLOAT: return 4;
    case K_DBL: return 8;
    case K_STR8: return p > 0 ? p : 0;
    case K_DATE: return p == 3 ? 3 : 4;
    // The low four bits of p are the fraction digits: p = 130 means 8 bytes with 2 fraction
    // digits.
    case K_BCD: return p > 0 ? p / 16 : 0;
    case K_STR8Z: return p >= 0 ? p + 1 : 0;
    case K_WSTR: return p >= 0 ? 2 * p + 2 : 0;
    case K_BLOCK:
    case K_STR: return (p >= 0 && p <= MAX_CLASS) ? 1024 << p : 0;
    default: return 0;
    }
}

int typparm(int kind, int size)
{
    // Goes from a field size back to p. The size does not hold everything: for K_BCD the fraction
    // digits are lost, so 8 bytes give p = 128 whatever they were.
    switch (kind) {
    case K_DEC: return size == 20 ? 0 : size;
    case K_DATE: return size == 4 ? 0 : size;
    case K_BCD: return size * 16;
    case K_STR8Z: return size - 1;
    case K_WSTR: return (size - 2) / 2;
    case K_BLOCK:
    case K_STR: {
        int p = 0;
        // Halves down to the smallest class: 4096 becomes 2048, then 1024, which gives p = 2.
        while (size > 1024) {
            size /= 2;
            p++;
        }
        return p;
    }
    case K_STR8: return size;
    default: return 0;
    }
}

int typconv(int kind)
{
    // The result is the kind ld_val gives a value loaded from such a field. rsconv accepts only
    // computing kinds, so a declared kind such as K_SHORT has to pass through here first.
    switch (kind) {
    case K_NONE:
    case K_INT:
    case K_DEC:
    case K_DBL:
    case K_DATE:
    case K_BLOCK:
    case K_STR: return kind;
    case K_BYTE:
    case K_SHORT: return K_INT;
    case K_FLOAT: return K_DBL;
    case K_STR8:
    case K_STR8Z:
    case K_WSTR: return K_STR;
    case K_BCD: return K_DEC;
    default: return seterr(E_BADARG, "typconv");
    }
}

int maxval(val_rec *val, int kind) { return limit(val, kind, true); }
int minval(val_rec *val, int kind) { return limit(val, kind, false); }

// ---------------------------------------------------------------- stored forms

int val_storable(const val_rec *val, int kind, const char *name)
{
    // Looks at kinds only. A 0 does not promise that st_val will succeed: a number may still be
    // out of range, and a text meant for a date may still fail to parse.
    int k = val->kind;
    bool number = k == K_INT || k == K_DEC || k == K_DBL;
    switch (kind) {
    case K_BYTE:
    case K_SHORT:
    case K_INT:
    case K_DEC:
    case K_FLOAT:
    case K_DBL:
    case K_BCD: return number ? 0 : wrong_kind(name);
    case K_STR8:
    case K_STR8Z:
    case K_WSTR:
    case K_STR:
    case K_DATE: return k == K_STR || k == K_DATE ? 0 : wrong_kind(name);
    case K_BLOCK: return k == K_BLOCK ? 0 : wrong_kind(name);
    default: return wrong_kind(name);
    }
}

int st_val(uint8_t *out, int kind, int p, val_rec *val, int utf8)
{
    int rc;
    // Conversions below change val itself, and they stay even if the store then fails. A K_DBL of
    // 300.7 meant for K_BYTE is left as the K_INT 300 when the range error is returned.
    if (p < 0)
        return wrong_kind("");
    switch (kind) {
    case K_BYTE:
    case K_SHORT:
    case K_INT: {
        if ((rc = cvlng(val)) < 0)
            return rc;
        int32_t x = val->integer;
        if (kind == K_BYTE) {
            if (x < 0 || x > 255)
                return range_err();
            out[0] = uint8_t(x);
        } else if (kind == K_SHORT) {
            if (x < -32768 || x > 32767)
                return range_err();
            // High byte first; the unsigned cast keeps the two's complement bits, so -2 is stored
            // as FF FE.
            out[0] = uint8_t(uint32_t(x) >> 8);
            out[1] = uint8_t(x);
        } else {
            be_put32(out, uint32_t(x));
        }
        return 0;
    }
    case K_DEC:
    case K_BCD:
        if ((rc = cvdcb(val)) < 0)
            return rc;
        // p is split as in typsize: the quotient is the byte count, the remainder the fraction
        // digits. Positive results of the decimal routines are turned into 0, as st_val reports
        // only success or an error.
        if (kind == K_BCD)
            return (rc = dcbbcd(&val->decimal, out, p / 16, p % 16)) < 0 ? rc : 0;
        if (p != 0)
            return (rc = dcbdsk(&val->decimal, out, p)) < 0 ? rc : 0;
        // With p = 0 the fields are laid out one by one: exponent in bytes 0 and 1 in the host's
        // order, sign in 2, digit count in 3, digits from 4. ld_val reads the same offsets, so
        // both must change together.
        memcpy(out, &val->decimal.exp, 2);
        out[2] = val->decimal.sign;
        out[3] = val->decimal.n;
        memcpy(out + 4, val->decimal.dig, DEC_DIGITS);
        return 0;
    case K_FLOAT: {
        if ((rc = cvdbl(val)) < 0)
            return rc;
        // Tested before the cast, because converting a double beyond the range of float is
        // undefined in C++.
        if (std::fabs(val->real) > FLT_LIMIT)
            return range_err();
        float f = static_cast<float>(val->real);
        memcpy(out, &f, 4);
        return 0;
    }
    case K_DBL:
        if ((rc = cvdbl(val)) < 0)
            return rc;
        memcpy(out, &val->real, 8);
        return 0;
    case K_STR8:
    case K_STR8Z: {
        if ((rc = need_string(val, "")) < 0)
            return rc;
        const char16_t *t = vtext(val);
        int i = 0;
        // Short texts are filled up with zeros to p. A K_STR8 text of p or more characters fills
        // the field without any terminator, so readers must stop at p; K_STR8Z has an extra byte
        // for the zero.
        for (; i < p && t[i]; i++)
            out[i] = uint8_t(t[i] & 0xFF);
        for (; i < p; i++)
            out[i] = 0;
        if (kind == K_STR8Z)
            out[p] = 0;
        return 0;
    }
    case K_DATE: {
        // A text is parsed into a date on the way. Numbers are refused here, although rsconv would
        // turn them into dates.
        if (val->kind == K_STR && (rc = old_date(val)) < 0)
            return rc;
        if (val->kind != K_DATE)
            return wrong_kind("");
        uint32_t d = uint32_t(val->date);
        if (p == 3) {
            out[0] = uint8_t(d >> 16);
            out[1] = uint8_t(d >> 8);
            out[2] = uint8_t(d);
        } else {
            be_put32(out, d);
        }
        return 0;
    }
    case K_WSTR: {
        if ((rc = need_string(val, "st_val")) < 0)
            return rc;
        const char16_t *t = vtext(val);
        wstobe(out, t, p);
        return 0;
    }
    case K_STR: {
        int size = typsize(K_STR, p);
        if (size == 0)
            return wrong_kind("");
        if ((rc = need_string(val, "st_val")) < 0)
            return rc;
        const char16_t *t = vtext(val);
        int n = vlen(val);
        // A class of 1024 bytes holds (1024 - 4) / 2 - 1 = 509 characters: the count takes 4 bytes
        // and one character's place stays free. Longer texts are cut without an error.
        if (n > str_room(size))
            n = str_room(size);
        if (utf8) {
            int b = 0, room = size - 4;
            for (int i = 0; i < n && t[i]; i++) {
                int k = utf8enc(reinterpret_cast<char *>(out + 4 + b), room - b, t[i]);
                if (k == 0)
                    break;
                b += k;
            }
            // Written after the text, since the count is known only then. It is in bytes in both
            // forms: the 16-bit form stores twice its number of characters.
            be_put32(out, uint32_t(b));
        } else {
            int w = wstobe(out + 4, t, n);
            be_put32(out, uint32_t(2 * w));
        }
        return 0;
    }
    case K_BLOCK: {
        int size = typsize(K_BLOCK, p);
        if (size == 0 || val->kind != K_BLOCK)
            return wrong_kind("");
        uint32_t n = block_len(val);
        if (n > uint32_t(size - 4))
            n = uint32_t(size - 4);
        be_put32(out, n);
        // memmove, because the block pointer refers to record storage that may be the very field
        // being written.
        if (n)
            memmove(out + 4, val->block + 4, n);
        return 0;
    }
    default: return wrong_kind("");
    }
}

int ld_val(val_rec *val, const uint8_t *in, int kind, int p, int utf8)
{
    int rc;
    if (p < 0)
        return wrong_kind("");
    switch (kind) {
    case K_BYTE:
        val->integer = in[0];
        val->kind = K_INT;
        return 0;
    case K_SHORT:
        // The cast through int16_t restores the sign: FF FE loads as -2.
        val->integer = int16_t(uint16_t((in[0] << 8) | in[1]));
        val->kind = K_INT;
        return 0;
    case K_INT:
        val->integer = int32_t(be_get32(in));
        val->kind = K_INT;
        return 0;
    case K_DEC:
        if (p != 0) {
            if ((rc = dskdcb(in, p, &val->decimal)) < 0)
                return rc;
        } else {
            dec_num d;
            memcpy(&d.exp, in, 2);
            d.sign = in[2];
            d.n = in[3];
            memcpy(d.dig, in + 4, DEC_DIGITS);
            // The digit count comes from the stored bytes, so it is checked in a local copy; a
            // count larger than the digit array never reaches val->decimal.
            if (d.n > DEC_DIGITS)
                return seterr(1, nullptr);
            val->decimal = d;
        }
        val->kind = K_DEC;
        return 0;
    case K_BCD:
        if (bcddcb(in, p / 16, &val->decimal, p % 16) < 0)
            return seterr(1, nullptr);
        val->kind = K_DEC;
        return 0;
    case K_FLOAT: {
        float f;
        memcpy(&f, in, 4);
        char buf[64];
        // Goes through a text of 6 significant digits so that the double holds the short decimal.
        // The single nearest to 0.1 would widen to 0.10000000149; by way of "0.1" it becomes the
        // double 0.1.
        dbl_text(buf, sizeof buf, static_cast<double>(f), 6);
        double x = 0;
        std::from_chars(buf, buf + strlen(buf), x);
        val->real = x;
        val->kind = K_DBL;
        return 0;
    }
    case K_DBL:
        memcpy(&val->real, in, 8);
        val->kind = K_DBL;
        return 0;
    case K_STR8:
    case K_STR8Z:
        if ((rc = set_chars(val, p, [&](int i) { return char16_t(in[i]); })) < 0)
            return rc;
        val->kind = K_STR;
        return 0;
    case K_DATE:
        // The three-byte form has no sign: it yields 0 to 16777215.
        val->date = p == 3 ? day_num((in[0] << 16) | (in[1] << 8) | in[2]) : day_num(be_get32(in));
        val->kind = K_DATE;
        return 0;
    case K_WSTR:
        if ((rc = set_chars(val, p, [&](int i) { return char16_t((in[2 * i] << 8) | in[2 * i + 1]); })) < 0)
            return rc;
        val->kind = K_STR;
        return 0;
    case K_STR: {
        int size = typsize(K_STR, p);
        if (size == 0)
            return wrong_kind("");
        uint32_t count = be_get32(in);
        if (utf8) {
            int b = count > uint32_t(size - 4) ? size - 4 : int(count);
            rc = utf8_load(val, in + 4, b);
        } else {
            // The count is in bytes, so it is halved, and then limited to the same room st_val
            // uses. A count too large for the class shortens the text instead of reading past the
            // field.
            int n = count / 2 > uint32_t(str_room(size)) ? str_room(size) : int(count / 2);
            const uint8_t *be = in + 4;
            rc = set_chars(val, n, [&](int i) { return char16_t((be[2 * i] << 8) | be[2 * i + 1]); });
        }
        if (rc < 0)
            return rc;
        val->kind = K_STR;
        return 0;
    }
    case K_BLOCK: {
        int size = typsize(K_BLOCK, p);
        if (size == 0)
            return wrong_kind("");
        // Nothing is copied: the value points into the input, which must outlive it unchanged. The
        // field size goes into integer because block_len limits the stored length by it.
        val->block = in;
        val->integer = size;
        val->kind = K_BLOCK;
        return 0;
    }
    default: return wrong_kind("");
    }
}

// ---------------------------------------------------------------- packed form

int pk_val(uint8_t *buf, int size, val_rec *val, int utf8)
{
    // need is the whole packed size with the two header bytes. fill is set for the forms padded to
    // a fixed size and tells how far the buffer must be cleared after the store.
    int kind, p = 0, need, fill = 0;
    switch (val->kind) {
    case K_INT:
        kind = K_INT;
        need = 6;
        break;
    case K_DEC:
        kind = K_DEC;
        p = DEC_DISK_LEN;
        need = DEC_DISK_LEN + 2;
        break;
    case K_DBL:
        kind = K_DBL;
        need = 10;
        break;
    case K_DATE:
        kind = K_DATE;
        p = 3;
        need = 5;
        break;
    case K_STR: {
        int n = vlen(val);
        // Up to 254 characters travel as K_WSTR, whose p must fit the single header byte. Three
        // characters need 2 * 3 + 4 = 10 bytes: the header, the text and a zero pair.
        if (n + 1 <= 255) {
            kind = K_WSTR;
            p = n;
            need = 2 * n + 4;
            fill = need;
            break;
        }
        kind = K_STR;
        for (int c = n + 1; c > 1024; c /= 2)
            p++;
        int cls = typsize(K_STR, p);
        if (cls == 0)
            return wrong_kind("");
        if (utf8) {
            // The same limits st_val applies, in characters and in bytes, so that the size
            // computed here matches what it writes.
            int kept = n < str_room(cls) ? n : str_room(cls);
            need = 6 + utf8_size(vtext(val), kept, cls - 4);
        } else {
            need = cls + 2;
            fill = need;
        }
        break;
    }
    case K_BLOCK: {
        kind = K_BLOCK;
        uint32_t n = block_len(val);
        if (n > VAL_BLOCK_SLOT - 6)
            n = VAL_BLOCK_SLOT - 6;
        need = utf8 ? int(6 + n) : VAL_BLOCK_SLOT;
        fill = utf8 ? 0 : VAL_BLOCK_SLOT;
        break;
    }
    default: return wrong_kind("");
    }
    // Decided before the first byte is written, which is what lets 0 mean that the buffer is
    // untouched. A failure of st_val further down comes after the header was written.
    if (need > size)
        return 0;
    buf[0] = pk_kindbyte(kind);
    buf[1] = uint8_t(p);
    int rc = st_val(buf + 2, kind, p, val, utf8);
    if (rc < 0)
        return rc;
    if (fill) {
        // The unused part of a string's size class or a block's slot, and
        // what follows a zero character that ended a short string early, is
        // cleared: nothing of an earlier buffer content travels on.
        int used;
        // The text may end at a zero before p, so the characters are counted again instead of
        // taking the length from p.
        if (kind == K_WSTR) {
            const char16_t *t = vtext(val);
            int w = 0;
            while (w < p && t[w])
                w++;
            used = 4 + 2 * w;
        } else {
            // A string's 8 bytes are the header, the count and the zero pair after the text. At
            // the limit of 509 characters in a 1024-byte class this gives 8 + 1018 = 1026, exactly
            // fill, so the length passed to memset cannot go negative.
            used = (kind == K_BLOCK ? 6 : 8) + int(be_get32(buf + 2));
        }
        memset(buf + used, 0, size_t(fill - used));
    }
    return need;
}

int upk_val(val_rec *val, const uint8_t *packed, int utf8)
{
    // The utf8 flag must be the one the value was packed with, as the packed bytes do not record
    // it. To reach the next packed value a caller adds 2 for the header to the result.
    int kind = pk_kind(packed[0]), p = packed[1];
    int rc = ld_val(val, packed + 2, kind, p, utf8);
    if (rc < 0)
        return rc;
    int size = typsize(kind, p);
    if (utf8 && (kind == K_BLOCK || kind == K_STR)) {
        // A count beyond the size class is bad input: report no more than
        // the class holds, so a reader never steps past it.
        uint32_t n = be_get32(packed + 2);
        return n > uint32_t(size - 4) ? size : int(n) + 4;
    }
    return size;
}

int upk_valn(val_rec *val, const uint8_t *packed)
{
    int rc = upk_val(val, packed, 0);
    return rc < 0 ? rc : 0;
}

// Right for values packed without utf8. With utf8 a K_STR or K_BLOCK takes only the bytes it uses,
// and its length has to come from upk_val.
int pk_len(const uint8_t *packed) { return typsize(pk_kind(packed[0]), packed[1]) + 2; }

// ---------------------------------------------------------------- conversions

int val_needtext(val_rec *val)
{
    if (val->text && val->text->text)
        return 0;
    wvar_str *w = wvarstr_new(0, TEXT_ROOM);
    if (!w)
        return -errlast();
    val->text = w;
    return 0;
}

int cvdcb(val_rec *val)
{
    int rc;
    switch (val->kind) {
    case K_INT:
        if ((rc = lngdcb(&val->decimal, val->integer)) < 0)
            return rc;
        break;
    case K_DBL:
        if (!std::isfinite(val->real) || val->real > 1E80)
            return range_err();
        if ((rc = dbldcb(&val->decimal, val->real)) < 0)
            return rc;
        break;
    case K_DEC: return 0;
    default: return wrong_kind();
    }
    val->kind = K_DEC;
    return 0;
}

int cvlng(val_rec *val)
{
    switch (val->kind) {
    case K_INT: return 0;
    case K_DEC:
    case K_DBL: {
        // Extracted into a local first, so a number that is too large leaves the value as it was.
        // A double loses its fraction towards zero: -2.9 becomes -2.
        int32_t x;
        int rc = exintg(val, &x);
        if (rc < 0)
            return rc;
        val->integer = x;
        val->kind = K_INT;
        return 0;
    }
    default: return wrong_kind();
    }
}

int cvdbl(val_rec *val)
{
    switch (val->kind) {
    case K_INT: val->real = val->integer; break;
    case K_DEC: {
        double x;
        int rc = dcbdbl(&x, &val->decimal);
        if (rc < 0)
            return rc;
        if (std::isinf(x))
            return range_err();
        val->real = x;
        break;
    }
    case K_DBL: return 0;
    default: return wrong_kind("");
    }
    val->kind = K_DBL;
    return 0;
}

int islong(val_rec *val)
{
    switch (val->kind) {
    case K_INT:
    case K_DATE: return 1;
    case K_DBL: {
        double t = std::trunc(val->real);
        // The range is symmetric, so a double of -2147483648 is not taken as a long although a
        // K_INT can hold it. A NaN fails both comparisons and gives 0.
        return (t >= -2147483647.0 && t <= 2147483647.0) ? 1 : 0;
    }
    case K_DEC: return dcbislng(&val->decimal, 0);
    case K_STR: {
        // Fills the decimal field but leaves the kind at K_STR. exintg depends on this side
        // effect.
        int rc = parse_text(val);
        if (rc < 0)
            return rc;
        return dcbislng(&val->decimal, 0);
    }
    default: return seterr(E_BADARG, "islong");
    }
}

int exintg(val_rec *val, int32_t *out)
{
    switch (val->kind) {
    case K_INT:
    case K_DATE:
    case K_DBL:
    case K_DEC:
    case K_STR: break;
    default: return seterr(E_BADARG, "exintg");
    }
    // Has to come before the switch: it proves the range for the cast of a double, and for a
    // string it parses the text into val->decimal, which the default branch then reads.
    int rc = islong(val);
    if (rc < 0)
        return rc;
    if (rc == 0)
        return seterr(E_VALUE, "exintg");
    switch (val->kind) {
    case K_INT: *out = val->integer; return 0;
    case K_DATE: *out = val->date; return 0;
    case K_DBL: *out = static_cast<int32_t>(std::trunc(val->real)); return 0;
    default: return dcblng(&val->decimal, out);
    }
}

int strtoval(val_rec *val)
{
    if (val->kind != K_STR)
        return wrong_kind();
    int rc = parse_text(val);
    if (rc < 0)
        return rc;
    // A text becomes K_INT or K_DEC, never K_DBL, so rsconv lets cvdbl follow when it needs a
    // double.
    if (dcbislng(&val->decimal, 1)) {
        int32_t x;
        if ((rc = dcblng(&val->decimal, &x)) < 0)
            return rc;
        val->integer = x;
        val->kind = K_INT;
    } else {
        val->kind = K_DEC;
    }
    return 0;
}

int old_date(val_rec *val)
{
    if (val->kind != K_STR)
        return seterr(E_BADARG, "old_date");
    char buf[256];
    text8(val, buf);
    // Parsed into a local, so a text that is no date leaves the value a string with its text
    // intact.
    day_num d;
    int rc = dt_parse8(buf, &d);
    if (rc < 0)
        return rc;
    val->date = d;
    val->kind = K_DATE;
    return 0;
}

int rsconv(val_rec *val, int kind)
{
    if (val->kind == kind)
        return 0;
    int rc, from = val->kind;
    switch (kind) {
    case K_INT: {
        if (from == K_DATE) {
            val->integer = val->date;
            val->kind = K_INT;
            return 0;
        }
        int32_t x;
        if ((rc = exintg(val, &x)) < 0)
            return rc;
        val->integer = x;
        val->kind = K_INT;
        return 0;
    }
    case K_DEC:
        if (from == K_DATE) {
            if ((rc = lngdcb(&val->decimal, val->date)) < 0)
                return rc;
        } else if (from == K_STR) {
            if ((rc = parse_text(val)) < 0)
                return rc;
        } else {
            return cvdcb(val);
        }
        // parse_text and lngdcb fill only the decimal field, so the kind is set here once they
        // have succeeded.
        val->kind = K_DEC;
        return 0;
    case K_DBL:
        if (from == K_DATE) {
            val->real = val->date;
            val->kind = K_DBL;
            return 0;
        }
        // Afterwards the value is a K_INT or K_DEC, both of which cvdbl takes: "12" becomes the
        // integer 12 and then 12.0.
        if (from == K_STR && (rc = strtoval(val)) < 0)
            return rc;
        return cvdbl(val);
    case K_DATE:
        if (from == K_STR) {
            // An empty text is day 0, the date minval gives, and is never handed to the parser.
            if (vlen(val) == 0) {
                val->date = 0;
                val->kind = K_DATE;
                return 0;
            }
            return old_date(val);
        }
        if ((rc = cvlng(val)) < 0)
            return rc;
        val->date = val->integer;
        val->kind = K_DATE;
        return 0;
    case K_BLOCK: return seterr(E_KIND, "rsconv");
    case K_STR:
        if (from == K_DATE)
            return date_to_text(val);
        rc = valtostr(val);
        // valtostr may return 1 or 2 for an exponent; rsconv reports plain success as 0.
        return rc < 0 ? rc : 0;
    default: return seterr(E_BADARG, "rsconv");
    }
}

int valcpy(val_rec *dst, const val_rec *src)
{
    if (dst == src)
        return 0;
    if (src->kind == K_STR) {
        // A string is copied into the target's own buffer. The branch below copies every field
        // except text, since two records holding the same string would both own it.
        int rc = val_needtext(dst);
        if (rc < 0)
            return rc;
        if (wvarstr_cpy(dst->text, vtext(src)) < 0)
            return -errlast();
        dst->kind = K_STR;
        return 0;
    }
    dst->real = src->real;
    dst->integer = src->integer;
    dst->date = src->date;
    dst->decimal = src->decimal;
    // Only the pointer is copied, so both values then refer to the same record storage; integer
    // must go with it as the size of that field.
    dst->block = src->block;
    dst->kind = src->kind;
    return 0;
}

int asgconv(val_rec *dst, val_rec *src)
{
    // Saved first because valcpy overwrites the kind. A target of kind K_INT given the text "12"
    // ends as the integer 12. If the conversion fails, the target already holds the source's value
    // and no longer its old one.
    int before = dst->kind;
    int rc = valcpy(dst, src);
    if (rc < 0)
        return rc;
    if (before == K_NONE || before == dst->kind)
        return 0;
    return rsconv(dst, before);
}

// ---------------------------------------------------------------- texts

int valtext(val_rec *val, char *buf)
{
    switch (val->kind) {
    case K_INT: snprintf(buf, 256, "%d", val->integer); return 0;
    case K_DEC: {
        int rc = dcbstr(&val->decimal, buf, 37);
        if (rc < 0)
            return rc;
        // Returns before the trimming below, which would otherwise eat zeros of the exponent and
        // turn "1.5e+20" into "1.5e+2".
        int e = exp_result(buf);
        if (e)
            return e;
        // Zeros are dropped only after a decimal point: "2.500" becomes "2.5" and "3.000" becomes
        // "3", while "100" stays.
        if (strchr(buf, '.')) {
            size_t n = strlen(buf);
            while (n > 0 && buf[n - 1] == '0')
                buf[--n] = 0;
            if (n > 0 && buf[n - 1] == '.')
                buf[--n] = 0;
        }
        return 0;
    }
    case K_DBL: dbl_text(buf, 256, val->real, 10); return exp_result(buf);
    case K_DATE: return dt_fmt(val->date, buf);
    case K_STR: {
        // The text itself, 8-bit as restostr writes it: a caller asking for
        // the text of any value gets it, never the buffer's old content.
        int rc = restostr(buf, 256, val);
        // restostr returns a character count, which must not get out as it is: a text of one or
        // two characters would look like the exponent results 1 and 2.
        return rc < 0 ? rc : 0;
    }
    default: return wrong_kind();
    }
}

int valtostr(val_rec *val)
{
    if (val->kind == K_STR)
        return 0;
    char buf[256] = {};
    int r = valtext(val, buf);
    if (r < 0)
        return r;
    // The uint8_t cast prevents sign extension where char is signed: the byte E9 must become
    // 0x00E9, not 0xFFE9.
    int rc = set_chars(val, int(strlen(buf)), [&](int i) { return char16_t(uint8_t(buf[i])); });
    if (rc < 0)
        return rc;
    val->kind = K_STR;
    return r;
}

void valquote(val_rec *val)
{
    char buf[260];
    int n;
    if (val->kind == K_DATE) {
        char d[16];
        if (dt_fmt(val->date, d) < 0)
            return;
        n = snprintf(buf, sizeof buf, "[%s]", d);
    } else if (val->kind == K_STR) {
        const char16_t *t = vtext(val);
        int i = 0;
        buf[0] = '"';
        // Built in buf first, since set_chars overwrites the string t points into. At most 252
        // characters and two quotes go in; there is no terminating zero, n carries the length.
        for (; i < 252 && t[i]; i++)
            buf[1 + i] = static_cast<char>(t[i] & 0xFF);
        buf[1 + i] = '"';
        n = i + 2;
    } else {
        // Numbers get their plain text without quotes. As the function returns nothing, a failure
        // shows only in the kind not having become K_STR.
        valtostr(val);
        return;
    }
    if (set_chars(val, n, [&](int i) { return char16_t(uint8_t(buf[i])); }) < 0)
        return;
    val->kind = K_STR;
}

int restostr(char *buf, int size, const val_rec *val)
{
    if (val->kind != K_STR)
        return seterr(E_KIND, "restostr");
    const char16_t *t = vtext(val);
    int i = 0;
    // With size 5, "abcdefg" gives "abcd" and the result 4, which does not count the zero. With
    // size 0 the loop does not run and nothing is written.
    for (; i < size - 1 && t[i]; i++)
        buf[i] = static_cast<char>(t[i] & 0xFF);
    if (size > 0)
        buf[i] = 0;
    return i;
}
