// Field display: the field reference and the value requests 17/70 and
// 17/71 (see msk.h).
#include <cstring>
#include <vector>

#include "engine/ui/cli.h"
#include "engine/ui/coldisp.h"
#include "engine/ui/msk.h"
#include "lang/cst.h"
#include "lang/var.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/varstr.h"
#include "runtime/wstr.h"

namespace {

constexpr int LONG_TEXT = 255; // characters from which a string goes long

// Copies name up to its zero byte, size bytes or key position 14, whichever comes first, and
// returns the next free position so that calls can be chained. After an 8-character object name,
// only 6 characters of a field name still fit.
int key_append(uint8_t *key, int at, const char *name, int size)
{
    for (int i = 0; i < size && name[i] && at < 14; i++)
        key[at++] = static_cast<uint8_t>(name[i]);
    return at;
}

} // namespace

// A mask without an object name gives success with a cleared reference, so 0 does not prove that a
// key was built. If both col and f are given, col wins. A column's reference starts at its current
// line and item 1; callers that want another item overwrite first and second.
int fld_ident(int s, const msk_col *col, const msk_fld *f, fld_ref *out)
{
    *out = fld_ref{};
    msk_slot *m = msk_get(s);
    if (!m)
        return seterr(E_NOTLOADED, "fld_ident");
    if (!m->objname[0])
        return 0;
    int at = key_append(out->key, 0, m->objname, sizeof m->objname);
    if (col) {
        at = key_append(out->key, at, col->name, sizeof col->name);
        out->first = col->cur;
        out->second = 1;
    } else if (f) {
        key_append(out->key, at, f->name, sizeof f->name);
    }
    return 0;
}

// Returns 70 with the whole request in head, 71 with the long value's bytes apart in tail, or a
// negative error. The caller still owns v and must free it.
int fld_valreq(std::vector<uint8_t> &head, std::vector<uint8_t> &tail, int level, int code, const fld_ref &ref,
               val_rec *v)
{
    cli_req q;
    bool lng = v->kind == K_BLOCK;
    const char16_t *text = nullptr;
    int nchars = 0;
    if (v->kind == K_STR && v->text) {
        text = wvarstr_text(v->text);
        nchars = wvarstr_len(v->text);
        lng = nchars >= LONG_TEXT;
    }
    req_begin(&q, RC_CONTROL, lng ? 71 : 70);
    if (level <= 1)
        req_b(&q, code);
    req_ref(&q, level, ref);
    tail.clear();
    if (lng) {
        std::vector<uint8_t> data;
        if (v->kind == K_BLOCK) {
            if (v->block)
                data.assign(v->block + 4, v->block + 4 + be_get32(v->block));
        } else {
            // Three bytes for each 16-bit unit are enough: a surrogate pair takes four bytes for
            // its two units.
            std::vector<char> u8(static_cast<size_t>(nchars) * 3 + 1);
            int n = wstoutf8(u8.data(), text ? text : u"", static_cast<int>(u8.size()), nullptr);
            if (n < 0)
                return n;
            data.assign(u8.begin(), u8.begin() + n);
        }
        uint8_t bh[10];
        uint32_t len = static_cast<uint32_t>(data.size());
        // The outer length counts what follows it: the kind byte, the byte 4, the inner length and
        // the data. For 300 data bytes it is 306, the inner one 300, and tail holds 310.
        be_put32(bh, len + 6);
        bh[4] = static_cast<uint8_t>(v->kind & 0xFF);
        bh[5] = 4;
        be_put32(bh + 6, len);
        tail.assign(bh, bh + 10);
        tail.insert(tail.end(), data.begin(), data.end());
    } else if (v->kind == K_NONE) {
        req_b(&q, 0);
        req_b(&q, 0);
    } else {
        uint8_t buf[CLI_REQMAX];
        int n = pk_val(buf, sizeof buf, v, 0);
        if (n <= 0)
            return n < 0 ? n : seterr(E_VALUE, "fld_show");
        req_raw(&q, buf, n);
    }
    if (q.bad)
        return seterr(E_BADARG, "fld_show");
    head.assign(q.data, q.data + q.len);
    return lng ? 71 : 70;
}

// Returns 70 when head holds the complete request. A 0 is no error: head is then unchanged and the
// caller must take the general way through fld_valreq. tail is not touched in either case.
int fld_valfast(std::vector<uint8_t> &head, int level, int code, const fld_ref &ref, const var_desc *d, int elem)
{
    if ((d->kind != K_STR8 && d->kind != K_STR8Z) || elem < 0 || elem >= d->size)
        return 0;
    int16_t idx = static_cast<int16_t>(d->lower + elem);
    const auto *in = static_cast<const uint8_t *>(varaddr(const_cast<var_desc *>(d), &idx, 1));
    int n = 0;
    // A text that fills its storage may have no zero byte, so len bounds the scan too.
    while (n < d->len && in[n])
        n++;
    if (n >= LONG_TEXT)
        return 0;
    cli_req q;
    req_begin(&q, RC_CONTROL, 70);
    if (level <= 1)
        req_b(&q, code);
    req_ref(&q, level, ref);
    // The 4 covers the kind byte, the count byte and two closing zeros; a text of 3 characters
    // adds 10 bytes.
    if (q.bad || q.len + 2 * n + 4 > CLI_REQMAX)
        return 0;
    head.resize(static_cast<size_t>(q.len + 2 * n + 4));
    uint8_t *b = head.data();
    std::memcpy(b, q.data, static_cast<size_t>(q.len));
    b += q.len;
    *b++ = pk_kindbyte(K_WSTR);
    *b++ = static_cast<uint8_t>(n);
    // Each stored byte becomes a 16-bit character, high byte first: 0x41 goes out as 00 41.
    for (int i = 0; i < n; i++) {
        *b++ = 0;
        *b++ = in[i];
    }
    *b++ = 0;
    *b = 0;
    return 70;
}

int fld_show(int s, int field, int force)
{
    msk_slot *m = msk_get(s);
    if (!m || field < 1 || field > m->nfld)
        return seterr(E_BADARG, "fld_show");
    msk_fld &f = m->flds[field - 1];
    int level = cli_level();
    if ((f.kind == 0 && level < 2) || !f.name[0])
        return 0;
    bool column = f.kind == 21;
    // Bit 3 marks an element as already shown; force sends it again, and columns ignore the mark.
    if (!force && !column && msk_bit(s, 3, f.var, f.elem))
        return 0;
    fld_ref ref;
    int r;
    msk_var *mv = f.var;
    int elem = f.elem, code = f.kind;
    if (column) {
        // The element of the current item at the current line.
        msk_col *c = &m->cols[f.elem - 1];
        int item = c->item ? c->item : 1, line = c->cur > 0 ? c->cur : 1;
        if (item > c->nitems || line > c->maxlines)
            return 0;
        if ((r = fld_ident(s, c, nullptr, &ref)) < 0)
            return r;
        ref.first = static_cast<int16_t>(line);
        ref.second = static_cast<int16_t>(item);
        mv = c->items[item - 1].var;
        elem = line - 1;
        code = 22;
    } else if ((r = fld_ident(s, nullptr, &f, &ref)) < 0) {
        return r;
    }
    val_rec v{};
    var_desc *d = mv->var;
    int16_t idx = static_cast<int16_t>(d->lower + elem);
    bool empty = msk_bit(s, 1, mv, elem);
    // The request buffers keep their room from one field to the next.
    static std::vector<uint8_t> head, tail;
    // The buffer is static and fld_valfast leaves it alone, so a long value sent earlier would
    // otherwise go out again behind a short one.
    tail.clear();
    // A short 8-bit text goes straight from the variable's storage.
    if (empty || fld_valfast(head, level, code, ref, d, elem) != 70) {
        if (!empty && (r = varget(d, &idx, 1, &v)) < 0)
            return r;
        r = fld_valreq(head, tail, level, code, ref, &v);
        cst_freetmp(&v);
        if (r < 0)
            return r;
    }
    r = cli_sendraw(head.data(), static_cast<int>(head.size()), tail.data(), static_cast<int>(tail.size()),
                    cli_window());
    if (r < 0)
        return r;
    // The field's colour goes with its value when its format asks for it.
    char fmt[256];
    if (!column) {
        fld_format(s, &f, fmt, sizeof fmt);
        if (fmt_colour(fmt, d->kind) && (r = cli_fldcol(ref)) < 0)
            return r;
    }
    // Marked only after the sends succeeded, so a failed field is tried again on the next call.
    chav(3, mv, elem, 1);
    return 0;
}
