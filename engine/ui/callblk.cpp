/*
 * Reads and writes the length-prefixed blocks that carry call arguments and results over a
 * channel. On the way in, cb_readblock fetches a block, cb_desc decodes the argument descriptions,
 * and cb_values, cb_outputs or cb_result decode the values, all through cb_value. On the way out,
 * cb_putval appends values to a byte buffer and cb_putblock wraps a finished buffer with its
 * length. Numbers are big-endian, and a block must be used up exactly, or it is refused with
 * E_VALUE. Decoded values may own temporaries, which cb_freevals and cb_freeouts release.
 */
#include "engine/ui/callblk.h"

#include <cstring>
#include <string>

#include "comm/chan.h"
#include "lang/cst.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

// served selects com_get instead of com_rcv for the length and the body alike. An empty block
// succeeds with out empty.
int cb_readblock(int ch, cb_bytes &out, const char *who, bool served)
{
    auto rcv = served ? com_get : com_rcv;
    uint8_t lb[4];
    int r = rcv(ch, lb, 4);
    if (r < 0)
        return r;
    uint32_t n = be_get32(lb);
    if (n > CB_BLOCKMAX) {
        // The body of an oversized block is read and thrown away in pieces of up to 1024 bytes, so
        // the channel stands at the start of the next item when the error is returned. out is not
        // enlarged for it.
        uint8_t skip[1024];
        for (uint32_t left = n; left > 0;) {
            int part = left > sizeof skip ? int(sizeof skip) : int(left);
            if ((r = rcv(ch, skip, part)) < 0)
                return r;
            left -= uint32_t(part);
        }
        return seterr(E_VALUE, who);
    }
    out.resize(n);
    return n ? rcv(ch, out.data(), int(n)) : 0;
}

// The block is a word count followed by per words for each argument. per must be at least 3, and
// only a per of 4 brings a kind word. Two arguments of 4 words make a count of 8 and a block of 18
// bytes.
int cb_desc(const uint8_t *b, size_t n, int per, std::vector<cb_arg> &args, const char *who)
{
    args.clear();
    if (n < 2)
        return seterr(E_VALUE, who);
    int words = be_get16(b);
    int nargs = words / per;
    if (words % per || n != 2 + 2 * size_t(words) || nargs > CB_ARGSMAX)
        return seterr(E_VALUE, who);
    args.resize(size_t(nargs));
    for (int i = 0; i < nargs; i++) {
        const uint8_t *w = b + 2 + 2 * per * i;
        cb_arg &a = args[size_t(i)];
        a.count = be_get16(w);
        a.sent = be_get16(w + 2);
        a.len = be_get16(w + 4);
        a.kind = per == 4 ? be_get16(w + 6) : 0;
        // A count of 0 is read as one element, before sent is compared with it.
        if (a.count < 1)
            a.count = 1;
        if (a.count > CB_ELEMSMAX || a.sent > a.count)
            return seterr(E_VALUE, who);
    }
    return nargs;
}

// Returns the number of bytes the value takes at position at, which callers add to reach the next
// one.
int cb_value(const uint8_t *b, size_t n, size_t at, val_rec *v, const char *who)
{
    *v = val_rec{};
    // at is compared with n first, because n - at is unsigned and would wrap round.
    if (at > n || n - at < 2)
        return seterr(E_VALUE, who);
    if (b[at] == 0 && b[at + 1] == 0)
        return 2; // the empty value
    int kind = pk_kind(b[at]);
    if (kind == K_STR || kind == K_BLOCK) {
        if (n - at < size_t(CB_LONGHEAD))
            return seterr(E_VALUE, who);
        uint32_t len = be_get32(b + at + 2);
        if (len > n - at - CB_LONGHEAD)
            return seterr(E_VALUE, who);
        if (kind == K_BLOCK) {
            v->kind = K_BLOCK;
            // The block is not copied: v points into b at the length field, so b must outlive v.
            // integer counts the 4 length bytes too, 14 for 10 bytes of data.
            v->block = b + at + 2;
            v->integer = int32_t(len + 4);
        } else {
            std::string u8(reinterpret_cast<const char *>(b + at + CB_LONGHEAD), len);
            // One unit for each UTF-8 byte plus the ending zero is enough, as no byte yields more
            // than one unit.
            std::vector<char16_t> w(size_t(len) + 1);
            if (utf8tows(w.data(), u8.c_str(), int(len + 1)) < 0)
                return -errlast();
            int r = cst_settext16(v, w.data());
            if (r < 0)
                return r;
        }
        return int(CB_LONGHEAD + len);
    }
    // The packed form: its size follows from the head alone, and must lie
    // inside the block before anything is loaded.
    if (n - at < 3)
        return seterr(E_VALUE, who);
    int size = pk_len(b + at);
    if (size <= 2 || size_t(size) > n - at)
        return seterr(E_VALUE, who);
    int r = upk_val(v, b + at, 0);
    return r < 0 ? r : size;
}

void cb_freevals(std::vector<std::vector<val_rec>> &vals)
{
    for (auto &l : vals)
        for (val_rec &v : l)
            cst_freetmp(&v);
    vals.clear();
}

void cb_freeouts(std::vector<cb_out> &out)
{
    for (cb_out &o : out)
        cst_freetmp(&o.v);
    out.clear();
}

// args must come from cb_desc: its sent counts say how many values belong to each argument, and
// their sum must equal the announced count. Missing kinds are filled in, and after an error no
// values are left in vals.
int cb_values(const uint8_t *b, size_t n, std::vector<cb_arg> &args, std::vector<std::vector<val_rec>> &vals,
              const char *who)
{
    vals.assign(args.size(), {});
    if (n < 2)
        return seterr(E_VALUE, who);
    long announced = be_get16(b), wanted = 0;
    for (const cb_arg &a : args)
        wanted += a.sent;
    if (announced != wanted)
        return seterr(E_VALUE, who);
    size_t at = 2;
    int r = 0;
    for (size_t i = 0; i < args.size() && r >= 0; i++) {
        cb_arg &a = args[i];
        // Without a kind word, the kind of the argument's first value.
        if (!a.kind)
            a.kind = a.sent > 0 && at < n && b[at] ? pk_kind(b[at]) : K_WSTR;
        for (int k = 0; k < a.sent && r >= 0; k++) {
            val_rec v{};
            r = cb_value(b, n, at, &v, who);
            if (r >= 0) {
                at += size_t(r);
                // The copy in vals takes over the temporary, so v is not freed here.
                vals[i].push_back(v);
            }
        }
    }
    if (r >= 0 && at != n)
        r = seterr(E_VALUE, who);
    if (r < 0)
        cb_freevals(vals);
    return r < 0 ? r : 0;
}

int cb_outputs(const uint8_t *b, size_t n, std::vector<cb_out> &out, const char *who)
{
    out.clear();
    if (n < 2)
        return seterr(E_VALUE, who);
    int count = be_get16(b);
    size_t at = 2;
    int r = 0;
    for (int k = 0; k < count && r >= 0; k++) {
        // at never passes n, since cb_value accepts only sizes that fit, so this subtraction
        // cannot wrap.
        if (n - at < 4) {
            r = seterr(E_VALUE, who);
            break;
        }
        cb_out o;
        o.arg = be_get16(b + at);
        o.elem = be_get16(b + at + 2);
        r = cb_value(b, n, at + 4, &o.v, who);
        if (r >= 0) {
            at += 4 + size_t(r);
            out.push_back(o);
        }
    }
    if (r >= 0 && at != n)
        r = seterr(E_VALUE, who);
    if (r < 0)
        cb_freeouts(out);
    return r < 0 ? r : 0;
}

int cb_result(const uint8_t *b, size_t n, val_rec *v, const char *who)
{
    int r = cb_value(b, n, 0, v, who);
    // Bytes left after the single value are an error, and the value already decoded is released.
    if (r >= 0 && size_t(r) != n) {
        cst_freetmp(v);
        r = seterr(E_VALUE, who);
    }
    return r < 0 ? r : 0;
}

void cb_put32(cb_bytes &b, uint32_t v)
{
    uint8_t x[4];
    be_put32(x, v);
    b.insert(b.end(), x, x + 4);
}

void cb_put16(cb_bytes &b, unsigned v)
{
    uint8_t x[2];
    be_put16(x, v & 0xFFFF);
    b.insert(b.end(), x, x + 2);
}

// Appends the long form that cb_value reads back, and returns its size. The text "abc" gives the
// kind byte, 4, the length 0 0 0 3 and three characters, 9 bytes in all. A null block or text is
// written with length 0.
int buf_putlob(cb_bytes &b, val_rec *v)
{
    size_t at = b.size();
    if (v->kind == K_BLOCK) {
        uint32_t n = v->block ? be_get32(v->block) : 0;
        b.push_back(pk_kindbyte(K_BLOCK));
        b.push_back(4);
        cb_put32(b, n);
        if (n)
            b.insert(b.end(), v->block + 4, v->block + 4 + n);
    } else {
        const char16_t *t = v->text && wvarstr_text(v->text) ? wvarstr_text(v->text) : u"";
        std::vector<char> u8(3 * size_t(v->text ? wvarstr_len(v->text) : 0) + 4);
        int n = wstoutf8(u8.data(), t, int(u8.size()), nullptr);
        if (n < 0)
            return n;
        n = int(std::strlen(u8.data()));
        b.push_back(pk_kindbyte(K_STR));
        b.push_back(4);
        cb_put32(b, uint32_t(n));
        b.insert(b.end(), u8.data(), u8.data() + n);
    }
    return int(b.size() - at);
}

int cb_putval(cb_bytes &b, val_rec *v, bool as_long)
{
    // Two zero bytes stand for the empty value, as cb_value expects.
    if (v->kind == K_NONE) {
        b.push_back(0);
        b.push_back(0);
        return 2;
    }
    if (as_long && (v->kind == K_STR || v->kind == K_BLOCK))
        return buf_putlob(b, v);
    uint8_t buf[COM_SNDVALMAX + 1];
    int n = pk_val(buf, sizeof buf, v, 0);
    // A size of 0 is turned into an error, since a caller would otherwise take it for a value
    // written.
    if (n <= 0)
        return n < 0 ? n : seterr(E_VALUE, "cb_putval");
    b.insert(b.end(), buf, buf + n);
    return n;
}

// Writes the form that cb_readblock takes apart: the length, which does not count its own 4 bytes,
// then the contents.
void cb_putblock(cb_bytes &out, const cb_bytes &block)
{
    cb_put32(out, uint32_t(block.size()));
    out.insert(out.end(), block.begin(), block.end());
}
