// Growable 8-bit and 16-bit strings in memory pools.
#include "runtime/varstr.h"

#include <cstring>

#include "runtime/err.h"
#include "runtime/wstr.h"

namespace {

// Keeps growable texts in pool memory, with the 8-bit and the 16-bit family built alike. An
// appending call measures the new text, notes whether it lies in the record's own block, grows the
// block through varext or wext, and only then copies and terminates. Growing may move the block,
// so text pointers taken earlier are stale after any call that can grow it. The two families count
// differently: var_str capacity leaves out the terminator and varext takes extra bytes, while
// wvar_str capacity includes the terminator and wvarstr_ext takes a total.
bool absent(const var_str *r) { return !r || !r->text; }
bool absent(const wvar_str *r) { return !r || !r->text; }

// Offset of p inside the record's block, or -1 when p lies elsewhere (a
// text appended to its own record must survive the block moving).
template <class R, class C> std::ptrdiff_t inside(const R *r, const C *p)
{
    // The 8-bit block has one byte more than its capacity, the 16-bit block does not. A pointer to
    // the last terminator place thus counts as inside in both.
    if (p >= r->text && p < r->text + r->capacity + (sizeof(C) == 1 ? 1 : 0))
        return p - r->text;
    return -1;
}

// Makes the block hold total characters, terminator included.
int wext(wvar_str *r, int64_t total)
{
    if (total <= r->capacity)
        return 0;
    // Rounds up to a multiple of 256 characters: 257 gives 512 / 256 * 256 = 512. The 64-bit
    // arithmetic lets the limit be tested before narrowing.
    int64_t cap = (total + 255) / 256 * 256;
    if (cap > INT32_MAX)
        return seterr(E_NOMEM, "wvarstr_ext");
    void *nb = kvg_realloc(r->pool, r->text, static_cast<size_t>(cap) * sizeof(char16_t));
    if (!nb)
        return -errlast();
    // Text and capacity change only once the new block exists.
    r->text = static_cast<char16_t *>(nb);
    r->capacity = static_cast<int32_t>(cap);
    return 0;
}

// Replaces the text by n characters that put(dst) writes.
template <class Put> int wreplace(wvar_str *r, int64_t n, Put put)
{
    int e = wext(r, n + 1);
    if (e < 0)
        return e;
    // Runs after the growth, so d is the current block; on failure put is not called and the old
    // text stays.
    put(r->text);
    r->length = static_cast<int32_t>(n);
    r->text[n] = 0;
    return 0;
}

} // namespace

// ---- var_str --------------------------------------------------------------

int varinit(pool_hdl pool, var_str *rec, int n)
{
    // The record is made absent first, so every failure below leaves one that the other operations
    // ignore.
    rec->text = nullptr;
    rec->length = rec->capacity = 0;
    rec->pool = 0;
    if (n < 0 || n > VARSTR_MAX)
        return seterr(E_NOMEM, "varinit");
    bool own = pool == 0;
    if (own && !(pool = kvg_newpool(nullptr, nullptr)))
        return -errlast();
    char *t = static_cast<char *>(kvg_malloc(pool, static_cast<size_t>(n) + 1));
    if (!t) {
        // The error is read before kvg_free, which could replace it.
        int e = errlast();
        if (own && kvg_index(pool)) // a failed allocation may have freed it
            kvg_free(pool);
        return -e;
    }
    t[0] = 0;
    rec->text = t;
    rec->capacity = static_cast<uint16_t>(n);
    rec->pool = pool;
    return 0;
}

var_str *varstr_new(pool_hdl pool, int n)
{
    if (n < 0 || n > VARSTR_MAX) {
        seterr(E_NOMEM, "varinit");
        return nullptr;
    }
    bool own = pool == 0;
    if (own && !(pool = kvg_newpool(nullptr, nullptr)))
        return nullptr;
    auto *rec = static_cast<var_str *>(kvg_malloc(pool, sizeof(var_str)));
    if (rec && varinit(pool, rec, n) == 0)
        return rec;
    // varinit was given a pool that is not 0 and so does not release it; that falls to this
    // function. Freeing an own pool takes the record with it, while in a caller's pool only the
    // record is given back.
    int e = errlast();
    if (kvg_index(pool)) { // a failed allocation may have freed it
        if (own)
            kvg_free(pool);
        else if (rec)
            kvg_memfree(pool, rec);
    }
    seterr(e, ""); // the allocation's error stays the last
    return nullptr;
}

int varstr_free(var_str *rec)
{
    if (!rec)
        return 0;
    // The pool handle is read first because rec itself is freed below. The record must come from
    // that pool, as varstr_new arranges; the pool itself stays.
    pool_hdl pool = rec->pool;
    int r1 = rec->text ? kvg_memfree(pool, rec->text) : 0;
    int r2 = kvg_memfree(pool, rec);
    return r1 < 0 ? r1 : r2;
}

int varstr_freebuf(var_str *rec)
{
    if (absent(rec))
        return 0;
    int r = kvg_memfree(rec->pool, rec->text);
    // The record becomes absent but keeps its pool handle, so varstr_freepool still works on it.
    rec->text = nullptr;
    rec->length = rec->capacity = 0;
    return r;
}

int varstr_freepool(var_str *rec)
{
    // Everything else allocated in the pool goes too, so a record in a shared pool must not be
    // released this way while its neighbours are in use.
    if (!rec || (!rec->text && !rec->pool))
        return 0;
    return kvg_free(rec->pool); // the record may live in the pool: not touched after
}

int varstr_freeret(int value, var_str *rec)
{
    // The result of the release is dropped in favour of the caller's value.
    varstr_freepool(rec);
    return value;
}

int varstr_clear(var_str *rec)
{
    if (absent(rec))
        return 0;
    rec->length = 0;
    rec->text[0] = 0;
    return 0;
}

int varext(var_str *rec, int n)
{
    if (absent(rec) || rec->capacity - rec->length >= n)
        return 0;
    // Tested alone first, so that the sum below cannot overflow an int.
    if (n > VARSTR_MAX)
        return seterr(E_NOMEM, "varext");
    int need = rec->length + n;
    if (need > VARSTR_MAX)
        return seterr(E_NOMEM, "varext");
    // Grow by at least 255 bytes, but never refuse a text within the limit.
    int cap = rec->capacity + 255;
    // With capacity 100, length 90 and n 20 the need is 110 and the block grows to 355. At
    // capacity 32700 the step would give 32955 and is cut to 32767.
    if (cap < need)
        cap = need;
    if (cap > VARSTR_MAX)
        cap = VARSTR_MAX;
    void *nb = kvg_realloc(rec->pool, rec->text, static_cast<size_t>(cap) + 1);
    if (!nb)
        return -errlast();
    rec->text = static_cast<char *>(nb);
    rec->capacity = static_cast<uint16_t>(cap);
    return 0;
}

int varstr_cat(var_str *rec, const char *text)
{
    if (absent(rec) || !text)
        return 0;
    size_t len = strlen(text);
    // An overlong text is passed on as one byte more than the limit, which varext is bound to
    // refuse; a plain cast of the length could wrap to a small number.
    int n = len > VARSTR_MAX ? VARSTR_MAX + 1 : static_cast<int>(len);
    // The position must be noted before varext, since text dangles once the block has moved.
    std::ptrdiff_t off = inside(rec, text);
    int e = varext(rec, n);
    if (e < 0)
        return e;
    if (off >= 0)
        text = rec->text + off;
    memmove(rec->text + rec->length, text, static_cast<size_t>(n));
    rec->length = static_cast<uint16_t>(rec->length + n);
    // Only the n bytes were copied, and in a self-append they overwrote the old terminator.
    rec->text[rec->length] = 0;
    return 0;
}

int varstr_set(var_str *rec, const char *text)
{
    if (absent(rec) || !text)
        return 0;
    std::ptrdiff_t off = inside(rec, text);
    // Clearing first would destroy the source. With "hello" and a pointer to its third character,
    // "llo" and its terminator slide to the front, and no growth is needed.
    if (off >= 0) { // a part of its own text
        size_t n = strlen(text);
        memmove(rec->text, text, n + 1);
        rec->length = static_cast<uint16_t>(n);
        return 0;
    }
    varstr_clear(rec);
    return varstr_cat(rec, text);
}

int varstr_catc(var_str *rec, int ch)
{
    // Only the low byte is stored. A zero would end the text early while length went on counting,
    // so it is ignored.
    if (absent(rec) || (ch & 0xFF) == 0)
        return 0;
    int e = varext(rec, 1);
    if (e < 0)
        return e;
    rec->text[rec->length++] = static_cast<char>(ch);
    rec->text[rec->length] = 0;
    return 0;
}

int varstr_reserve(var_str *rec, int n)
{
    if (absent(rec) || n <= 0)
        return 0;
    int e = varext(rec, n);
    if (e < 0)
        return e;
    // Zeroing starts at the old terminator, so the text still ends at length; a later append
    // writes over these bytes.
    memset(rec->text + rec->length, 0, static_cast<size_t>(n));
    return 0;
}

// ---- wvar_str -------------------------------------------------------------

wvar_str *wvarstr_new(pool_hdl pool, int n)
{
    if (n < 0) {
        seterr(E_BADARG, "wvarstr_new");
        return nullptr;
    }
    // The capacity n + 1 must still fit an int32_t.
    if (n >= INT32_MAX) {
        seterr(E_NOMEM, "wvarstr_new");
        return nullptr;
    }
    bool own = pool == 0;
    if (own && !(pool = kvg_newpool(nullptr, nullptr)))
        return nullptr;
    auto *rec = static_cast<wvar_str *>(kvg_malloc(pool, sizeof(wvar_str)));
    char16_t *t =
        rec ? static_cast<char16_t *>(kvg_malloc(pool, (static_cast<size_t>(n) + 1) * sizeof(char16_t)))
            : nullptr;
    // Covers both failures, since t is also null when the record could not be allocated.
    if (!t) {
        int e = errlast();
        if (kvg_index(pool)) { // a failed allocation may have freed it
            if (own)
                kvg_free(pool);
            else if (rec)
                kvg_memfree(pool, rec);
        }
        seterr(e, "");
        return nullptr;
    }
    t[0] = 0;
    rec->text = t;
    rec->length = 0;
    rec->capacity = n + 1;
    rec->pool = pool;
    return rec;
}

int wvarstr_freepool(wvar_str *rec)
{
    if (!rec || (!rec->text && !rec->pool))
        return 0;
    return kvg_free(rec->pool);
}

int wvarstr_ext(wvar_str *rec, int count)
{
    if (absent(rec) || count < 0)
        return 0;
    // count is the whole size with the terminator, not an increase: for 3 more characters after 5,
    // pass 9.
    return wext(rec, count);
}

char16_t *wvarstr_text(wvar_str *rec) { return rec ? rec->text : nullptr; }

int wvarstr_len(const wvar_str *rec) { return absent(rec) ? 0 : rec->length; }

int wvarstr_relen(wvar_str *rec)
{
    if (absent(rec))
        return 0;
    int n = 0;
    // Recomputes length after text was written straight into the block. If a block of 256 has no
    // zero, the count stops at 255 and the last character becomes the terminator.
    while (n < rec->capacity - 1 && rec->text[n])
        n++;
    rec->text[n] = 0; // never count past the block
    rec->length = n;
    return n;
}

int wvarstr_clear(wvar_str *rec)
{
    if (absent(rec))
        return 0;
    rec->length = 0;
    rec->text[0] = 0;
    return 0;
}

int wvarstr_cpy(wvar_str *rec, const char16_t *ws)
{
    if (absent(rec) || !ws)
        return 0;
    int64_t n = wslen(ws);
    // A text inside the block is shorter than the block: no move happens.
    return wreplace(rec, n, [&](char16_t *d) { memmove(d, ws, static_cast<size_t>(n) * sizeof(char16_t)); });
}

int wvarstr_set(wvar_str *rec, const char16_t *ws) { return wvarstr_cpy(rec, ws); }

int wvarstr_cat(wvar_str *rec, const char16_t *ws)
{
    if (absent(rec) || !ws)
        return 0;
    // Measured before the copy, because appending a text to itself overwrites the terminator that
    // ends it.
    int64_t n = wslen(ws);
    std::ptrdiff_t off = inside(rec, ws);
    int e = wext(rec, rec->length + n + 1);
    if (e < 0)
        return e;
    if (off >= 0)
        ws = rec->text + off;
    memmove(rec->text + rec->length, ws, static_cast<size_t>(n) * sizeof(char16_t));
    rec->length = static_cast<int32_t>(rec->length + n);
    rec->text[rec->length] = 0;
    return 0;
}

int wvarstr_catc(wvar_str *rec, char16_t ch)
{
    if (absent(rec) || ch == 0)
        return 0;
    // One place for the character and one for the terminator.
    int e = wext(rec, static_cast<int64_t>(rec->length) + 2);
    if (e < 0)
        return e;
    rec->text[rec->length++] = ch;
    rec->text[rec->length] = 0;
    return 0;
}

int wvarstr_set8(wvar_str *rec, const char *text8, int n)
{
    if (absent(rec) || !text8)
        return 0;
    size_t len = n > 0 ? strnlen(text8, static_cast<size_t>(n)) : strlen(text8);
    if (len >= INT32_MAX)
        return seterr(E_NOMEM, "wvarstr_ext");
    return wreplace(rec, static_cast<int64_t>(len), [&](char16_t *d) {
        // Widening through unsigned char keeps byte E9 as 00E9; a signed char would give FFE9.
        for (size_t i = 0; i < len; i++)
            d[i] = static_cast<unsigned char>(text8[i]);
    });
}

int wvarstr_setbe(wvar_str *rec, const uint8_t *be, int n)
{
    if (absent(rec) || !be)
        return 0;
    int64_t pairs = 0;
    // n counts pairs, not bytes, and a zero pair ends the text earlier. Unlike in wvarstr_set8, n
    // <= 0 gives an empty text.
    while (pairs < n && (be[2 * pairs] || be[2 * pairs + 1]))
        pairs++;
    return wreplace(rec, pairs, [&](char16_t *d) {
        for (int64_t i = 0; i < pairs; i++)
            d[i] = static_cast<char16_t>((be[2 * i] << 8) | be[2 * i + 1]);
    });
}

int wvarstr_cut(wvar_str *rec, int n)
{
    if (absent(rec) || n <= 0)
        return 0;
    if (n >= rec->length) {
        wvarstr_clear(rec);
        return 0;
    }
    // The length is reduced first so that the move takes the rest and its terminator: cutting 2
    // from "abcdef" moves 5 characters.
    rec->length -= n;
    memmove(rec->text, rec->text + n, (static_cast<size_t>(rec->length) + 1) * sizeof(char16_t));
    return 0;
}

int wvarstr_trunc(wvar_str *rec, int n)
{
    // Can only shorten; a larger n leaves the text as it is, and the capacity stays in either
    // case.
    if (absent(rec) || n < 0 || n >= rec->length)
        return 0;
    rec->length = n;
    rec->text[n] = 0;
    return 0;
}
