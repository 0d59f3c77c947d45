// Services kept in database tables: the message table and its cache.
#include "engine/data/systab.h"

#include <cstring>

#include "engine/data/dbreq.h"
#include "engine/data/otab.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/mes.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/wstr.h"

namespace {

// Shares the byte with the piece number, which leaves seven bits for the number itself.
constexpr uint8_t PIECE_LAST = 0x80;

struct lan_entry {
    uint16_t chap; // chapter + 1; 0 empty
    uint16_t num;
    uint8_t piece; // piece number | PIECE_LAST
    char16_t text[LAN_PIECE + 1];
};

// A message takes as many consecutive entries as it needs, going round from the last entry to the
// first. pool and ent are set and cleared together, while n survives an eviction: a null ent with
// n above 0 means the cache is wanted but has no memory at present.
struct systab_state {
    pool_hdl pool = 0;
    lan_entry *ent = nullptr;
    int n = 0;
    int pos = 0; // ring position
};

systab_state st;

bool same(const lan_entry &e, int chap1, int num) { return e.chap == chap1 && e.num == num; }

// Length of the whole message starting at entry i (piece 0), or -1.
int whole(int i, int chap1, int num)
{
    int len = 0;
    // Each step must find the same message with the next piece number, so a message partly
    // overwritten by a newer one gives -1. With 8 entries, three pieces starting at entry 7 lie in
    // 7, 0 and 1.
    for (int p = 0; p < st.n; p++) {
        const lan_entry &e = st.ent[(i + p) % st.n];
        if (!same(e, chap1, num) || (e.piece & ~PIECE_LAST) != p)
            return -1;
        len += wslen(e.text);
        if (e.piece & PIECE_LAST)
            return len;
    }
    return -1;
}

// The cache's pool is evictable: when the memory budget runs short the
// pool goes like any cache, the entries are forgotten and the next stored
// message takes a new pool of the same size.
int lan_poolfreed(pool_hdl h)
{
    // A pool that lan_alloc has not yet entered in st can be freed too; the comparison leaves the
    // state alone then.
    if (h == st.pool) {
        st.pool = 0;
        st.ent = nullptr;
        st.pos = 0;
    }
    return 0;
}

// A new pool for the st.n entries, cleared.  0 or the memory error (the
// failed allocation freed the pool).
int lan_alloc()
{
    pool_hdl pool = kvg_newpool(lan_poolfreed, nullptr);
    if (!pool)
        return -errlast();
    auto *ent = static_cast<lan_entry *>(kvg_malloc(pool, sizeof(lan_entry) * size_t(st.n)));
    if (!ent)
        return -errlast();
    std::memset(static_cast<void *>(ent), 0, sizeof(lan_entry) * size_t(st.n));
    kvg_unkeep(pool);
    // The state is filled only after the block is obtained and cleared, so a failure above leaves
    // it without a half-built cache.
    st.pool = pool;
    st.ent = ent;
    st.pos = 0;
    return 0;
}

} // namespace

int lan_cacheini(int n)
{
    // The old pool is freed while st still names it; only then is the state reset. A count of 0 or
    // less leaves the cache off.
    if (st.pool)
        kvg_free(st.pool);
    st = systab_state{};
    if (n <= 0)
        return 0;
    st.n = n;
    int r = lan_alloc();
    // With n at 0 later puts return at once. After an eviction n is kept instead, and the next put
    // tries for memory again.
    if (r < 0)
        st.n = 0;
    return r;
}

int lan_cachesize() { return st.n; }

int lan_cacheget(int chapter, int number, char16_t *out, int size)
{
    if (!st.ent)
        return 0;
    int chap1 = chapter + 1;
    for (int i = 0; i < st.n; i++) {
        const lan_entry &e = st.ent[i];
        if (!same(e, chap1, number) || (e.piece & ~PIECE_LAST) != 0)
            continue;
        int len = whole(i, chap1, number);
        // An incomplete copy does not end the search, since a whole one may stand further on in
        // the ring.
        if (len < 0)
            continue;
        // A message without room for its closing zero counts as not found, so nothing is written
        // to out. lan_mes then reads the table and cuts the text to size.
        if (len >= size)
            return 0;
        int k = 0;
        for (int p = 0;; p++) {
            const lan_entry &q = st.ent[(i + p) % st.n];
            for (const char16_t *c = q.text; *c; c++)
                out[k++] = *c;
            if (q.piece & PIECE_LAST)
                break;
        }
        out[k] = 0;
        return 1;
    }
    return 0;
}

void lan_cacheput(int chapter, int number, const char16_t *text)
{
    if (st.n == 0)
        return;
    if (!st.ent && lan_alloc() < 0) {
        clrerr(); // no room now: the message is read from the table next time
        return;
    }
    int len = wslen(text);
    if (len > LAN_TEXTMAX)
        len = LAN_TEXTMAX;
    // Rounds up: 2 * LAN_PIECE + 1 characters take 3 pieces, the last holding one. An empty
    // message still takes one entry, so that it too is found next time.
    int pieces = len ? (len + LAN_PIECE - 1) / LAN_PIECE : 1;
    if (pieces > st.n)
        return; // the message cannot be held whole
    for (int p = 0; p < pieces; p++) {
        // Writing at the ring position replaces the oldest entries first. Messages that lose a
        // piece this way need no clean-up, as whole() rejects them.
        lan_entry &e = st.ent[st.pos];
        int k = len - p * LAN_PIECE;
        if (k > LAN_PIECE)
            k = LAN_PIECE;
        if (k < 0)
            k = 0;
        e.chap = uint16_t(chapter + 1);
        e.num = uint16_t(number);
        e.piece = uint8_t(p | (p == pieces - 1 ? PIECE_LAST : 0));
        std::memcpy(e.text, text + p * LAN_PIECE, size_t(k) * sizeof(char16_t));
        e.text[k] = 0;
        st.pos = (st.pos + 1) % st.n;
    }
}

void systab_name(int sysv, char out[256])
{
    out[0] = 0;
    val_rec v{};
    // Failure is not reported: out stays empty and the error is cleared, and lan_mes takes an
    // empty name to mean that no message table is in use.
    if (sysv_class() && vargetn(sysv_class(), kwcode(KW_SYSV, sysv), 0, &v) >= 0) {
        if (v.kind == K_STR && v.text)
            wstostr(out, wvarstr_text(v.text), 255);
        else
            valtext(&v, out);
        for (size_t n = std::strlen(out); n > 0 && out[n - 1] == ' ';)
            out[--n] = 0;
    } else {
        clrerr();
    }
    cst_freetmp(&v);
}

namespace {

// Reads the row (language, chapter, number) of the message table into
// text: 1 found, 0 not, or an error.
int lan_read(const char *name, int chapter, int number, char16_t *text, int size)
{
    // The table stays open under this abbreviation between calls, so name matters only for the
    // first read after an opening. io_lan releases it when the name changes.
    int t = tab_byabv("lan_");
    if (t <= 0 && (t = tab_openone(name, "lan_", -1)) < 0)
        return t;
    tab_desc *d;
    int r = tab_get(t, &d);
    if (r < 0)
        return r;
    tab_razrec(t);
    const char *lang = mes_language();
    val_rec v{};
    // The three parts of index 1 are set in order, each only if the one before succeeded; the key
    // is then built from them. A missing language is looked up as an empty text.
    if ((r = cst_settext8(&v, lang ? lang : "")) >= 0 && (r = key_partval(t, 1, 1, &v)) >= 0) {
        cst_setint(&v, chapter);
        if ((r = key_partval(t, 1, 2, &v)) >= 0) {
            cst_setint(&v, number);
            r = key_partval(t, 1, 3, &v);
        }
    }
    cst_freetmp(&v);
    uint8_t key[TAB_KEYMAX];
    if (r >= 0)
        r = db_keyrec(t, 1, 0, key);
    if (r >= 0)
        r = rd_reco1(t, 1, 0, 0, 5, key, 0, 0);
    // A positive result means no such row and becomes 0; negative errors pass through.
    if (r != 0)
        return r < 0 ? r : 0;
    int f = fld_byname(d, "LANMES");
    if (f <= 0)
        return seterr(E_NOVAR, "LANMES");
    const fld_desc &fd = d->fld[f - 1];
    if ((r = ld_val(&v, d->rec + fd.offset, fd.kind, fd.elen, 0)) >= 0 &&
        (v.kind == K_STR || (r = valtostr(&v)) >= 0)) {
        // A row without a text is still found, with an empty message. Longer texts are cut at
        // LAN_TEXTMAX or at the room in text, whichever is less.
        const char16_t *w = v.text ? wvarstr_text(v.text) : nullptr;
        int k = 0;
        for (; w && w[k] && k < LAN_TEXTMAX && k < size - 1; k++)
            text[k] = w[k];
        text[k] = 0;
        r = 1;
    }
    cst_freetmp(&v);
    return r;
}

} // namespace

int lan_mes(int chapter, int number, char16_t *out, int size)
{
    char name[256];
    systab_name(SV_KVLTMS, name);
    if (!name[0] || size <= 0)
        return 0;
    if (lan_cacheget(chapter, number, out, size))
        return 1;
    char16_t text[LAN_TEXTMAX + 1];
    int r = lan_read(name, chapter, number, text, LAN_TEXTMAX + 1);
    // An error while reading is treated like a missing message and cleared, so the caller sees
    // only 0 or 1.
    if (r <= 0) {
        clrerr();
        return 0;
    }
    // The cache gets the text before it is cut to the caller's size, so a later caller with more
    // room is not given a shortened one.
    lan_cacheput(chapter, number, text);
    wsncpy(out, text, size);
    return 1;
}

int lan_mesutf8(int chapter, int number, char *out)
{
    // Zeroed because the result of lan_mes is not tested: a message not found leaves text empty
    // and out gets an empty string.
    char16_t text[LAN_TEXTMAX + 1] = {};
    lan_mes(chapter, number, text, LAN_TEXTMAX + 1);
    int count = 0;
    wstoutf8(out, text, LAN_UTF8MAX, &count);
    return 0;
}

int io_lan(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    if (n > 0 && idx[0] != 0)
        return seterr(E_INDEX, d->name);
    auto *a = static_cast<uint8_t *>(varaddr(d, nullptr, 0));
    if (!a)
        return -errlast();
    // Three uses share this handler: v without set reads the value, v with set assigns it, and no
    // v resets it to an empty text.
    if (v && !set)
        return ld_val(v, a, d->kind, d->len, 0);
    val_rec t{};
    int r;
    if (v) {
        if (v->kind != K_STR)
            return seterr(E_KIND, d->name);
        r = valcpy(&t, v);
    } else {
        r = cst_settext8(&t, "");
    }
    if (r >= 0)
        r = st_val(a, d->kind, d->len, &t, 0);
    cst_freetmp(&t);
    if (r < 0)
        return r;
    // The open table belongs to the former name. Releasing it makes the next lan_read open the
    // table under the new one.
    int open = tab_byabv("lan_");
    if (open > 0)
        tab_release(open, 1, 0, -1);
    return 0;
}

int lan_setaccess()
{
    var_desc *d = nullptr;
    if (!sysv_class() || varlookup(sysv_class(), kwcode(KW_SYSV, SV_KVLTMS), &d) < 0 || !d) {
        clrerr(); // not registered in this program
        return 0;
    }
    // From here on accesses to the variable go through io_lan, which is what ties a new name to
    // the release of the old table.
    d->access = io_lan;
    return 0;
}
