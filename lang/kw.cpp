// The keyword table and its lookups.
#include "lang/kw.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lang/kvldefs.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/str.h"

namespace {

inline bool isidch(unsigned c) { return c == '_' || c == '$' || chr_is(c, CC_DIGIT | CC_LETTER); }

// A letter flagged lower case is upper-cased by subtracting 32, which also
// covers the accented Latin-1 letters.
inline unsigned upch(unsigned c) { return chr_is(c, CC_LOWER) ? c - 32 : c; }

// Compares unsigned bytes, so accented Latin-1 letters sort after the ASCII ones whether or not
// char is signed. A prefix sorts before its longer form: "FOR" against "FORMAT" meets 0 and 'M' at
// the fourth step and gives -1. The compile-time sort and the run-time search both use this
// function, and the search works only while they agree on the order.
constexpr int bytecmp(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        unsigned x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

// Upper-case copy of a display name, made at compile time.
template <size_t N> struct upname_buf {
    char s[N];
    constexpr explicit upname_buf(const char (&d)[N]) : s{}
    {
        // The loop runs through N, so the terminating 0 is copied as well.
        for (size_t i = 0; i < N; ++i)
            s[i] = d[i] >= 'a' && d[i] <= 'z' ? static_cast<char>(d[i] - 32) : d[i];
    }
};

// The X-macro lists below keep their hand layout.
// clang-format off
#define KVL_KWREC(name, display) constexpr upname_buf<sizeof display> up_##name{display};
#define KVL_FUNC(name, number, display, token, family, meaning) KVL_KWREC(name, display)
#define KVL_SYSV(name, number, display, token, family, meaning) KVL_KWREC(name, display)
#define KVL_INSTR(name, number, display, token, family, meaning) KVL_KWREC(name, display)
#define KVL_ALIAS(name, number, display, token, family, meaning) KVL_KWREC(name, display)
#include "lang/kvldefs.def"
#undef KVL_KWREC

// The vocabulary as the definitions list it (by kind and number) ...
constexpr std::array<kw_rec, KW_COUNT> kw_listed = {{
#define KVL_FUNC(name, number, display, token, family, meaning) {display, up_##name.s, KW_FUNC, name, {0, 0}, token},
#define KVL_SYSV(name, number, display, token, family, meaning) {display, up_##name.s, KW_SYSV, name, {0, 0}, token},
#define KVL_INSTR(name, number, display, token, family, meaning) {display, up_##name.s, KW_INSTR, name, {0, 0}, token},
#define KVL_ALIAS(name, number, display, token, family, meaning) {display, up_##name.s, KW_INSTR, name, {0, 0}, token},
#include "lang/kvldefs.def"
}};

// ... and in its built-in order: by upper name, ended by a null record.
constexpr std::array<kw_rec, KW_COUNT + 1> sorted_defs()
{
    std::array<kw_rec, KW_COUNT + 1> t{};
    for (int i = 0; i < KW_COUNT; ++i) t[i] = kw_listed[i];
    // The range stops before the last slot, whose upname is null and must not reach bytecmp.
    std::sort(t.begin(), t.begin() + KW_COUNT,
              [](const kw_rec &a, const kw_rec &b) { return bytecmp(a.upname, b.upname) < 0; });
    t[KW_COUNT] = kw_rec{nullptr, nullptr, 0, 0, {0, 0}, 0};
    return t;
}
constexpr std::array<kw_rec, KW_COUNT + 1> kw_defs = sorted_defs();

constexpr bool defs_sorted()
{
    // Testing with >= rejects equal neighbours too, so two definitions with the same upper-case
    // name stop the build; kwsearch could return only one of them.
    for (int i = 1; i < KW_COUNT; ++i)
        if (bytecmp(kw_defs[i - 1].upname, kw_defs[i].upname) >= 0) return false;
    return true;
}
static_assert(defs_sorted(), "keywords are kept in upper-name order");

constexpr int kind_count(int kind)
{
    int n = 0;
    for (int i = 0; i < KW_COUNT; ++i) n += kw_defs[i].kind == kind;
    return n;
}
// Ties the definitions list to the counts in kw.h. Since 142 + 84 + 212 = 438, a new keyword means
// raising both the count of its kind and KW_COUNT.
static_assert(kind_count(KW_FUNC) == KW_NFUNC && kind_count(KW_SYSV) == KW_NSYSV
              && kind_count(KW_INSTR) == KW_NINSTR, "keyword totals");

// Highest number of each kind (kinds 4 and 5 have none).
constexpr int kw_high[6] = {0, KVL_FUNC_MAX, KVL_SYSV_MAX, KVL_INSTR_MAX, 0, 0};

// Null until kwtabini has run, which is what kwname tests. The arrays lie in kw_pool, but their
// entries point to static display strings, so a name returned by kwname outlives a rebuild of the
// arrays.
const char **kw_names[6];       // name arrays of kinds 1 to 3
pool_hdl kw_pool;
int kw_last = KW_COUNT - 1;     // index of the last record
char kw_codebuf[3];

// The binary search over the sorted table: the first and the last record
// are tested first, then the middle of the remaining range.
int kwsearch(const char *up)
{
    // The two end tests establish that up lies strictly between the records at lo and hi. Each
    // halving keeps this true, so the search can give up once lo and hi are adjacent. With 438
    // records the first middle is (0 + 437) / 2 = 218.
    int c = bytecmp(up, kw_tab[0].upname);
    if (c <= 0) return c == 0 ? 0 : -1;
    c = bytecmp(up, kw_tab[kw_last].upname);
    if (c >= 0) return c == 0 ? kw_last : -1;
    int lo = 0, hi = kw_last;
    while (lo < hi - 1) {
        int mid = (lo + hi) / 2;
        c = bytecmp(up, kw_tab[mid].upname);
        if (c == 0) return mid;
        if (c < 0) hi = mid;
        else lo = mid;
    }
    return -1;
}

} // namespace

// Starts as a constant copy of the definitions (already in search order).
std::array<kw_rec, KW_COUNT + 1> kw_tab = kw_defs;

// The allocations, which can fail, go into a fresh pool and local arrays; only afterwards are
// kw_names and kw_pool replaced. A failed call therefore leaves the earlier arrays in use, and a
// repeated call releases the pool of the one before.
int kwtabini()
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (pool == 0) return -errlast();
    const char **arr[4] = {};
    for (int k = 1; k <= 3; ++k) {
        // The arrays are indexed by the keyword number itself, hence one slot more than the
        // highest number.
        arr[k] = static_cast<const char **>(kvg_malloc(pool, sizeof(char *) * (kw_high[k] + 1)));
        if (!arr[k]) {
            // The error is fetched before kvg_free runs, so that releasing the pool cannot disturb
            // it.
            int e = errlast();
            kvg_free(pool);
            return -e;
        }
        // Gaps in the numbering must give an empty string and not null, because kwexpand and
        // kwcanon16 read the name without testing it.
        for (int n = 0; n <= kw_high[k]; ++n) arr[k][n] = "";
    }
    // Later records win: instruction 176 displays as Stability.
    for (int i = 0; i < KW_COUNT; ++i) {
        // The walk follows upper-name order, so among names sharing a number the one sorted last
        // is displayed. The fallback loop in kwname scans the same way and has to keep giving the
        // same winner.
        const kw_rec &r = kw_defs[i];
        if (r.kind >= 1 && r.kind <= 3 && r.number <= kw_high[r.kind]) arr[r.kind][r.number] = r.name;
    }
    kw_tab = kw_defs;
    std::sort(kw_tab.begin(), kw_tab.begin() + KW_COUNT,
              [](const kw_rec &a, const kw_rec &b) { return bytecmp(a.upname, b.upname) < 0; });
    kw_last = KW_COUNT - 1;
    pool_hdl old = kw_pool;
    for (int k = 1; k <= 3; ++k) kw_names[k] = arr[k];
    kw_pool = pool;
    // The old pool goes last, when kw_names no longer points into it.
    if (old) kvg_free(old);
    return static_cast<int>(pool);
}

int kwindex(const char *upname)
{
    return upname ? kwsearch(upname) : -1;
}

int kwfind(const char *upname, int *number, int *token)
{
    int i = kwindex(upname);
    if (i < 0) return 0;
    if (number) *number = kw_tab[i].number;
    if (token) *token = kw_tab[i].token;
    return 1;
}

const char *kwname(int kind, int number)
{
    if (kind < 1 || kind > 3 || number < 1 || number > kw_high[kind]) return "";
    if (kw_names[kind]) return kw_names[kind][number];
    // Before kwtabini: the same answer from the definitions.
    const char *found = "";
    for (int i = 0; i < KW_COUNT; ++i)
        if (kw_defs[i].kind == kind && kw_defs[i].number == number) found = kw_defs[i].name;
    return found;
}

const char *kwcode(int kind, int number)
{
    kw_codebuf[0] = static_cast<char>(kind);
    kw_codebuf[1] = static_cast<char>(number);
    kw_codebuf[2] = 0;
    return kw_codebuf;
}

char *kwexpand(char *dst, const char *src)
{
    char *d = dst;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
    while (*s) {
        // Requiring a second unit keeps s from stepping over the terminator when the text ends in
        // a byte from 1 to 5; that byte is then copied as it is. A pair without a name, such as
        // one of kind 4 or 5, disappears from the output.
        if (*s >= 1 && *s <= 5 && s[1] != 0) {
            const char *name = kwname(s[0], s[1]);
            size_t n = std::strlen(name);
            std::memcpy(d, name, n);
            d += n;
            s += 2;
        } else {
            *d++ = static_cast<char>(*s++);
        }
    }
    *d = 0;
    return dst;
}

char *kwident(char *dst, const char *src)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
    int n = 0;
    while (isidch(*s)) {
        // Characters beyond the buffer are passed over but not stored: of 300 identifier
        // characters the first 255 are kept, which leaves the last byte for the 0.
        if (n < KW_IDLEN - 1) dst[n++] = static_cast<char>(upch(*s));
        ++s;
    }
    dst[n] = 0;
    return dst;
}

int iskeyword(const char *text)
{
    char id[KW_IDLEN];
    kwident(id, text);
    return kwsearch(id) >= 0 ? 1 : 0;
}

int kwkind(const char *text, int *kind)
{
    char id[KW_IDLEN];
    kwident(id, text);
    int i = kwsearch(id);
    if (i < 0) return 0;
    if (kind) *kind = kw_tab[i].kind;
    return 1;
}

int kwscan16(const char16_t *src, char16_t *dst, int kind)
{
    char id[KW_IDLEN];
    int len = 0;
    // The range test comes first, so a unit above 128 ends the identifier without being
    // classified.
    while (src[len] >= 1 && src[len] <= 128 && isidch(src[len])) {
        if (len < KW_IDLEN - 1) id[len] = static_cast<char>(upch(src[len]));
        ++len;
    }
    id[std::min(len, KW_IDLEN - 1)] = 0;
    // len counts the whole identifier while id holds at most 255 characters. A longer one is not
    // looked up, so its cut form cannot pass for a keyword.
    int i = len < KW_IDLEN ? kwsearch(id) : -1;
    if (i >= 0 && (kind == 0 || kind == kw_tab[i].kind)) {
        dst[0] = kw_tab[i].kind;
        dst[1] = kw_tab[i].number;
        return len;
    }
    // Not a keyword of that kind: the identifier itself, upper-cased, whole.
    for (int k = 0; k < len; ++k) dst[k] = static_cast<char16_t>(upch(src[k]));
    dst[len] = 0;
    return -len;
}

char16_t *kwcanon16(char16_t *dst, const char16_t *src)
{
    char16_t *d = dst;
    const char16_t *s = src;
    while (*s) {
        char16_t c = *s;
        if (c >= 1 && c <= 5 && s[1] != 0) {
            for (const char *p = kwname(c, s[1]); *p; ++p) *d++ = static_cast<unsigned char>(*p);
            s += 2;
        } else if (c == '"' || c == '\'' || c == '#') {
            // A quoted literal up to its closing quote; "#" runs to the end.
            *d++ = *s++;
            while (*s) {
                char16_t x = *s++;
                *d++ = x;
                if (x == c && c != '#') break;
            }
        } else if (c < 128 && chr_is(c, CC_LETTER)) {
            // c is a letter, so at least one unit is scanned and n cannot be 0; either branch
            // moves s forward.
            int n = kwscan16(s, d, 0);
            if (n > 0) {
                // The code sits in d[0] and d[1], where the display name is about to be written,
                // so both units are saved first.
                int kind = d[0], number = d[1];
                for (const char *p = kwname(kind, number); *p; ++p) *d++ = static_cast<unsigned char>(*p);
                s += n;
            } else {
                // The upper-cased identifier already stands at d. Advancing by its length lets the
                // next output overwrite the 0 that kwscan16 put after it.
                d += -n;
                s += -n;
            }
        } else {
            *d++ = *s++;
        }
    }
    *d = 0;
    return dst;
}
// clang-format on
