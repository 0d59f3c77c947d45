// Variables of the language: lookup, element access, creation, deletion,
// parameters standing for slices of other variables, and the evaluator's
// variable load.
#include "lang/var.h"
#include "lang/kvldefs.h"

#include <cstdio>
#include <cstring>

#include "lang/cls.h"
#include "lang/cst.h"
#include "lang/eval.h"
#include "lang/kw.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// Capacity of the data area is a multiple of this after growth, so many small variables share one
// reallocation.
constexpr int DATA_STEP = 4096;
constexpr int DESC_STEP = 32;
constexpr int CHAIN_STEP = 32;
constexpr int PARM_STEP = 32;

// strncmp over the significant characters, inline: names are short and
// every lookup compares several of them.
int namecmp(const char *a, const char *b)
{
    for (int i = 0; i < VAR_NAMELEN; ++i) {
        // Bytes are compared unsigned, so characters above 127 and coded keywords sort the same
        // way on every platform. The descriptor table is kept in this order, and the binary search
        // depends on it.
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
    return 0;
}

// The significant characters of a name, the rest of the field zero.
void setname(char *dst, const char *src)
{
    if (!src)
        src = "";
    int i = 0;
    for (; i < VAR_NAMELEN && src[i]; ++i)
        dst[i] = src[i];
    // The loop runs up to and including VAR_NAMELEN, so the field always ends in a zero, even when
    // the name fills it.
    for (; i <= VAR_NAMELEN; ++i)
        dst[i] = 0;
}

// The sum is done on unsigned integers because external storage is not part of the data area and
// its offset may be negative; pointer arithmetic between unrelated blocks is undefined in C++.
uint8_t *elemaddr(class_desc *cd, intptr_t offset)
{
    return reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(cd->data) +
                                       static_cast<uintptr_t>(offset));
}

// Inverse of elemaddr. The result is tied to the present address of the data area, so dataroom has
// to correct it for external storage when the area moves.
intptr_t offsetof_addr(class_desc *cd, const void *addr)
{
    return static_cast<intptr_t>(reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(cd->data));
}

// Shape of a variable: ndim entries of sizes and lower bounds; negative
// when the chain does not hold the descriptor's dimensions.
int shapeof(const var_desc *d, class_desc *cd, int *sizes, int *lowers)
{
    if (d->ndim < 1 || d->ndim > VAR_MAXDIM)
        return -1;
    if (d->ndim == 1) {
        sizes[0] = d->size;
        lowers[0] = d->lower;
        return 1;
    }
    // With two or more dimensions the size field does not hold a size but the number of the first
    // chain entry. Each link is checked against the table before it is followed.
    int e = d->size;
    for (int k = 0; k < d->ndim; ++k) {
        if (!cd || !cd->chains || e < 1 || e > cd->chaincap)
            return -1;
        sizes[k] = cd->chains[e].size;
        lowers[k] = cd->chains[e].lower;
        e = cd->chains[e].next;
    }
    return d->ndim;
}

// Chain entries: take ndim entries from the free list (growing the table
// by 32 when it runs dry) and fill them; returns the first, or an error.
int chaintake(class_desc *cd, int ndim, const int *sizes, const int *lowers)
{
    if (!cd->chains)
        return seterr(E_NOMEM, cd->name);
    int first = 0, prev = 0;
    for (int k = 0; k < ndim; ++k) {
        // Entry 0 is never handed out: its next field heads the free list, and 0 there means that
        // the list is empty. This is also why the table is allocated with one entry more than its
        // capacity.
        if (cd->chains[0].next == 0) {
            int cap = cd->chaincap + CHAIN_STEP;
            // Entry numbers are stored in 16 bits, which limits the table. The entries taken so
            // far go back to the free list before the error is returned.
            if (cap > 65535) {
                if (first) {
                    cd->chains[prev].next = cd->chains[0].next;
                    cd->chains[0].next = static_cast<uint16_t>(first);
                }
                return seterr(E_NOMEM, cd->name);
            }
            auto *nc = static_cast<dim_chain *>(
                kvg_realloc(cd->pool, cd->chains, sizeof(dim_chain) * static_cast<size_t>(cap + 1)));
            if (!nc)
                return -errlast();
            cd->chains = nc;
            // The new entries are linked in rising order and the last ends the list. Growing from
            // 32 to 64 gives 33, 34 and so on up to 64, then 0, with the head at 33.
            for (int e = cd->chaincap + 1; e <= cap; ++e)
                nc[e] = {0, 0, static_cast<uint16_t>(e < cap ? e + 1 : 0)};
            nc[0].next = static_cast<uint16_t>(cd->chaincap + 1);
            cd->chaincap = static_cast<uint16_t>(cap);
        }
        int e = cd->chains[0].next;
        cd->chains[0].next = cd->chains[e].next;
        // The entry is overwritten after its link has been moved into the list head; its own link
        // starts as 0 and is set when the next dimension is taken.
        cd->chains[e] = {static_cast<int16_t>(lowers ? lowers[k] : 0), static_cast<uint16_t>(sizes[k]), 0};
        if (prev)
            cd->chains[prev].next = static_cast<uint16_t>(e);
        else
            first = e;
        prev = e;
    }
    return first;
}

// Returns a chain of ndim entries to the free list as one run.
void chainfree(class_desc *cd, int first, int ndim)
{
    if (!cd->chains || first < 1 || first > cd->chaincap)
        return;
    int last = first;
    for (int k = 1; k < ndim; ++k) {
        int nx = cd->chains[last].next;
        if (nx < 1 || nx > cd->chaincap)
            break;
        last = nx;
    }
    // The run stays linked as it is; just its tail is tied to the old head. Freeing 5 and 6 while
    // the head is 7 gives 5, 6, 7.
    cd->chains[last].next = cd->chains[0].next;
    cd->chains[0].next = static_cast<uint16_t>(first);
}

// Room for one more descriptor (errors named by the class).
int descroom(class_desc *cd)
{
    if (cd->count < cd->desccap)
        return 0;
    if (!cd->growable || cd->desccap + DESC_STEP > 65535)
        return seterr(E_NOMEM, cd->name);
    size_t n = static_cast<size_t>(cd->desccap + DESC_STEP);
    // The table may move here, so descriptor pointers taken earlier are no longer valid once this
    // returns. A failure leaves the old table and its capacity in place.
    auto *nd = static_cast<var_desc *>(cd->desc ? kvg_realloc(cd->pool, cd->desc, sizeof(var_desc) * n)
                                                : kvg_malloc(cd->pool, sizeof(var_desc) * n));
    if (!nd)
        return -errlast();
    std::memset(static_cast<void *>(nd + cd->desccap), 0, sizeof(var_desc) * DESC_STEP);
    cd->desc = nd;
    cd->desccap = static_cast<uint16_t>(n);
    return 0;
}

// Room for `bytes` more bytes at the end of the data area.  When the area
// moves, descriptors that point outside its used part (external storage)
// are corrected so that their storage keeps its address.
int dataroom(class_desc *cd, int64_t bytes)
{
    int64_t need = static_cast<int64_t>(cd->dataused) + bytes;
    // Used bytes and capacity are 32-bit fields, so the sum is formed in 64 bits and compared
    // before anything is narrowed.
    if (need > UINT32_MAX) {
        char b[32];
        std::snprintf(b, sizeof b, "[%s]", cd->name);
        return seterr(E_NOMEM, b);
    }
    if (need <= cd->datacap)
        return 0;
    if (!cd->growable) {
        char b[32];
        std::snprintf(b, sizeof b, "[%s]", cd->name);
        return seterr(E_NOMEM, b);
    }
    // Rounds up to the next step: a need of 5000 gives 9095 / 4096 = 2 steps, or 8192 bytes. The
    // rounding can itself pass the 32-bit limit, hence the second check.
    int64_t cap = (need + DATA_STEP - 1) / DATA_STEP * DATA_STEP;
    if (cap > UINT32_MAX || static_cast<uint64_t>(cap) > SIZE_MAX) {
        char b[32];
        std::snprintf(b, sizeof b, "[%s]", cd->name);
        return seterr(E_NOMEM, b);
    }
    uint8_t *old = cd->data;
    auto *nd = static_cast<uint8_t *>(old ? kvg_realloc(cd->pool, old, static_cast<size_t>(cap))
                                          : kvg_malloc(cd->pool, static_cast<size_t>(cap)));
    if (!nd)
        return -errlast();
    std::memset(nd + cd->datacap, 0, static_cast<size_t>(cap - cd->datacap));
    if (nd != old) {
        intptr_t delta =
            static_cast<intptr_t>(reinterpret_cast<uintptr_t>(nd) - reinterpret_cast<uintptr_t>(old));
        for (int i = 0; i < cd->count; ++i) {
            var_desc &v = cd->desc[i];
            // Offsets inside the used part are relative to the area and stay as they are. External
            // ones must move against it: storage at 5000 with the area at 1000 has offset 4000,
            // and when the area goes to 3000, delta 2000 leaves an offset of 2000, again address
            // 5000.
            if (v.offset < 0 || v.offset >= static_cast<intptr_t>(cd->dataused))
                v.offset -= delta;
        }
    }
    cd->data = nd;
    cd->datacap = static_cast<uint32_t>(cap);
    return 0;
}

// Bytes of an array: the product of the sizes times the element size,
// 0 when a size is negative.  The product saturates far beyond what any
// data area can hold (its capacity is 32-bit), so it never wraps.
constexpr int64_t BYTES_CAP = int64_t(1) << 40;

// Both factors must not be negative. The comparison divides instead of multiplying, so the
// overflow is detected before it happens; the zero check also protects that division.
int64_t satmul(int64_t a, int64_t b)
{
    if (a == 0 || b == 0)
        return 0;
    return a > BYTES_CAP / b ? BYTES_CAP : a * b;
}

// No dimensions give one element, and a size of 0 gives 0 bytes. A 3 by 4 matrix of 4-byte
// integers gives 12 * 4 = 48.
int64_t arraybytes(const int *sizes, int ndim, int kind, int len)
{
    int64_t p = 1;
    for (int k = 0; k < ndim; ++k) {
        if (sizes[k] < 0)
            return 0;
        p = satmul(p, sizes[k]);
    }
    return satmul(p, typsize(kind, len));
}

// Error 8 named by the variable and an index in parentheses.
int idxerr(const var_desc *d, int index)
{
    // The name takes at most 255 characters, so 300 bytes leave room for the parentheses and the
    // number.
    char nm[256], b[300];
    std::snprintf(b, sizeof b, "%s(%d)", varname(d, nm), index);
    return seterr(E_INDEX, b);
}

int namederr(int err, const var_desc *d)
{
    char nm[256];
    return seterr(err, varname(d, nm));
}

} // namespace

namespace {
// A name for messages, coded keywords spelled out, cut to what the
// 256-byte buffer holds: names given by callers may be of any length.
const char *exname(const char *name, char *buf, size_t size = 256)
{
    size_t n = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(name ? name : "");
    while (*s && n + 1 < size) {
        // Bytes 1 to 5 begin a two-byte keyword code. A lead byte directly before the terminator,
        // which can be left when a name is cut, is copied as it is, so that the scan does not step
        // over the end.
        if (*s >= 1 && *s <= 5 && s[1] != 0) {
            for (const char *k = kwname(s[0], s[1]); *k && n + 1 < size; ++k)
                buf[n++] = *k;
            s += 2;
        } else {
            buf[n++] = static_cast<char>(*s++);
        }
    }
    buf[n] = 0;
    return buf;
}
} // namespace

// The caller's buffer must hold 256 bytes, and the returned pointer is that buffer. The stored
// name is copied first to guarantee a terminator.
const char *varname(const var_desc *d, char *buf)
{
    char raw[VAR_NAMELEN + 1];
    std::memcpy(raw, d->name, VAR_NAMELEN);
    raw[VAR_NAMELEN] = 0;
    return exname(raw, buf);
}

// ---- lookup

namespace {
// Binary search of a live class's descriptors: the index, or ~insertion point.
int descsearch(const class_desc *cd, const char *name)
{
    int lo = 0, hi = cd->count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = namecmp(name, cd->desc[mid].name);
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    // The complement is negative even for place 0, so one integer tells both outcomes apart.
    // Looking for B among A and C ends with lo = 1 and returns -2, and ~(-2) is 1 again.
    return ~lo;
}
} // namespace

// A missing class gives -1, the same value as a name that would go in at place 0, so a negative
// result just means not found.
int varsearch(int cls, const char *name)
{
    class_desc *cd = clsget(cls);
    if (!cd)
        return -1;
    return descsearch(cd, name);
}

// Records no error and leaves *out alone when nothing is found. The pointer goes into the sorted
// table and holds until a variable is created or deleted there.
int varlookup(int cls, const char *name, var_desc **out)
{
    class_desc *cd = clsget(cls);
    if (!cd)
        return 0;
    int i = descsearch(cd, name);
    if (i < 0)
        return 0;
    if (out)
        *out = &cd->desc[i];
    return 1;
}

// Tests a position the caller already has, without a search. Positions shift when names are added
// or removed, so it counts only if the same name still stands there.
int varat(int cls, int at, const char *name, var_desc **out)
{
    class_desc *cd = clsget(cls);
    if (!cd || at < 0 || at >= cd->count || namecmp(name, cd->desc[at].name) != 0)
        return 0;
    *out = &cd->desc[at];
    return 1;
}

// The same lookup as varlookup, except that a miss records E_NOVAR under the readable name.
// Callers fetch the code with errlast() after a null result.
var_desc *varneed(int cls, const char *name)
{
    var_desc *d = nullptr;
    if (!varlookup(cls, name, &d)) {
        char b[256];
        seterr(E_NOVAR, exname(name, b));
        return nullptr;
    }
    return d;
}

// Passes exactly one index, so it serves scalars and vectors; a matrix is refused by varaddr for
// the number of indices.
int vargetn(int cls, const char *name, int index, val_rec *v)
{
    var_desc *d = varneed(cls, name);
    if (!d)
        return -errlast();
    int16_t i = static_cast<int16_t>(index);
    return varget(d, &i, 1, v);
}

int varputn(int cls, const char *name, int index, val_rec *v)
{
    var_desc *d = varneed(cls, name);
    if (!d)
        return -errlast();
    int16_t i = static_cast<int16_t>(index);
    return varput(d, &i, 1, v);
}

// typconv gives the value kind that the variable's kind takes; a result of 0 or less means that no
// conversion is made. The conversion is done in place, so the caller's value may have another kind
// afterwards.
int varputconv(var_desc *d, const int16_t *idx, int n, val_rec *v)
{
    int k = typconv(d->kind);
    if (k > 0 && v->kind != k) {
        int r = rsconv(v, k);
        if (r < 0)
            return r;
    }
    return varput(d, idx, n, v);
}

int varputconvn(int cls, const char *name, int index, val_rec *v)
{
    var_desc *d = varneed(cls, name);
    if (!d)
        return -errlast();
    int16_t i = static_cast<int16_t>(index);
    return varputconv(d, &i, 1, v);
}

namespace {
// Kinds are numbered from 1, so 0 is free to mean that no kind was named. An empty and an unknown
// letter both give 0, and varfindn receives it as it is.
int kindofletter(const char *letter)
{
    if (!letter || !*letter)
        return 0;
    for (int k = 1; k < CK_COUNT; ++k)
        if (clsletter(k)[0] == letter[0])
            return k;
    return 0;
}
} // namespace

int vargetk(const char *letter, const char *clsname, const char *name, const int16_t *idx, int n, val_rec *v)
{
    var_desc *d = nullptr;
    int r = varfindn(kindofletter(letter), clsname, name, &d);
    if (r < 0)
        return r;
    r = varget(d, idx, n, v);
    // Decimals leave this function as doubles, unlike with vargetn; a value of another kind is
    // returned as loaded.
    if (r >= 0 && v->kind == K_DEC)
        r = cvdbl(v);
    return r;
}

int varputk(const char *letter, const char *clsname, const char *name, const int16_t *idx, int n, val_rec *v)
{
    var_desc *d = nullptr;
    int r = varfindn(kindofletter(letter), clsname, name, &d);
    if (r < 0)
        return r;
    return varput(d, idx, n, v);
}

// ---- elements

int64_t varsize(const var_desc *d)
{
    // Works for external storage too, as it needs just the shape and the element kind. A shape
    // that cannot be read counts as 0 bytes.
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
    int nd = shapeof(d, clsget(d->cls), sizes, lowers);
    if (nd < 0)
        return 0;
    return arraybytes(sizes, nd, d->kind, d->len);
}

// Turns indices into an address, or returns null with the error recorded. The address becomes
// invalid when the data area grows or an earlier variable is deleted.
void *varaddr(var_desc *d, const int16_t *idx, int n)
{
    class_desc *cd = clsget(d->cls);
    if (!cd) {
        seterr(E_NOCLASS, "");
        return nullptr;
    }
    // No index means the start of the variable, without looking at its shape; varclr uses this to
    // reach the whole of it.
    if (n == 0)
        return elemaddr(cd, d->offset);
    if (n != d->ndim) {
        namederr(E_NDIM, d);
        return nullptr;
    }
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
    if (shapeof(d, cd, sizes, lowers) < 0) {
        namederr(E_INDEX, d);
        return nullptr;
    }
    int64_t pos = 0;
    for (int k = 0; k < n; ++k) {
        int i = idx[k];
        // The second condition lets a vector of size 0 be addressed at its lower bound, since
        // varcreate reserves one byte for a text declared that way.
        bool ok = (i >= lowers[k] && i < lowers[k] + sizes[k]) || (n == 1 && i == lowers[k]);
        if (!ok) {
            idxerr(d, i);
            return nullptr;
        }
        // Row by row, last index fastest. For bounds 1 to 3 and 0 to 3, the index (3, 2) gives 2,
        // then 2 * 4 + 2 = 10.
        pos = pos * sizes[k] + (i - lowers[k]);
    }
    return elemaddr(cd, d->offset + static_cast<intptr_t>(pos * typsize(d->kind, d->len)));
}

int varget(var_desc *d, const int16_t *idx, int n, val_rec *v)
{
    // A callback replaces the whole access, including the index check. The null last argument
    // tells it that this is a load.
    if (d->access)
        return d->access(d, idx, n, v, nullptr);
    auto *a = static_cast<uint8_t *>(varaddr(d, idx, n));
    if (!a)
        return namederr(E_INDEX, d);
    return ld_val(v, a, d->kind, d->len, 0);
}

int varput(var_desc *d, const int16_t *idx, int n, val_rec *v)
{
    if (d->access) {
        // The non-null scratch value is what marks a store for the callback. It is released here
        // whatever the callback returned.
        val_rec scratch{};
        int r = d->access(d, idx, n, v, &scratch);
        cst_freetmp(&scratch);
        return r;
    }
    auto *a = static_cast<uint8_t *>(varaddr(d, idx, n));
    if (!a)
        return namederr(E_INDEX, d);
    return st_val(a, d->kind, d->len, v, 0);
}

// For a callback, a null value means clear. Without one, no index clears the whole variable and a
// full set of indices clears one element.
int varclr(var_desc *d, const int16_t *idx, int n)
{
    if (d->access)
        return d->access(d, idx, n, nullptr, nullptr);
    auto *a = static_cast<uint8_t *>(varaddr(d, idx, n));
    if (!a)
        return namederr(E_NOVAR, d);
    int64_t bytes = n == 0 ? varsize(d) : typsize(d->kind, d->len);
    std::memset(a, 0, static_cast<size_t>(bytes));
    return 0;
}

// Fills exactly count entries, padding with size 1 and lower bound 0, so variables of different
// dimension can be walked with the same number of indices. The return value is the real number of
// dimensions, even when it exceeds count.
int give_vrange(const var_desc *d, int *sizes, int *lowers, int count)
{
    int s[VAR_MAXDIM], l[VAR_MAXDIM];
    int nd = shapeof(d, clsget(d->cls), s, l);
    if (nd < 0)
        return seterr(E_BADARG, "give_vrange");
    for (int k = 0; k < count; ++k) {
        sizes[k] = k < nd ? s[k] : 1;
        lowers[k] = k < nd ? l[k] : 0;
    }
    return nd;
}

// The sign of n selects the answer: 0 gives the number of dimensions, n the size and -n the lower
// bound of dimension n, counted from 1.
int givedim(const var_desc *d, int n)
{
    if (n == 0)
        return d->ndim;
    int s[VAR_MAXDIM], l[VAR_MAXDIM];
    int a = n < 0 ? -n : n;
    int nd = shapeof(d, clsget(d->cls), s, l);
    if (nd <= 0 || a > nd)
        return seterr(E_BADARG, "givedim");
    return n > 0 ? s[a - 1] : l[a - 1];
}

// Shifts the elements a to c by b places, upwards when b is positive, and clears the places left
// free. It stops at the first failing element, so the elements before it have already been moved.
int shvtab(var_desc *d, int a, int b, int c)
{
    if (!d)
        return seterr(E_BADARG, "shvtab 1");
    if (d->ndim >= 2)
        return namederr(E_NDIM, d);
    if (c >= d->lower + d->size)
        return idxerr(d, c);
    if (b == 0)
        return 0;
    val_rec v{};
    int r = 0;
    // Goes through varget and varput, so that vectors with a callback can be shifted too. The same
    // value is reused for each element and released at the end.
    auto move = [&](int i) {
        int16_t from = static_cast<int16_t>(i - b), to = static_cast<int16_t>(i);
        int e = varget(d, &from, 1, &v);
        return e < 0 ? e : varput(d, &to, 1, &v);
    };
    auto clear = [&](int i) {
        int16_t at = static_cast<int16_t>(i);
        return varclr(d, &at, 1);
    };
    // A shift longer than the range empties the range, and nothing beyond it.
    if (b > 0) {
        // Runs from the top down so that each source is read before it is overwritten. For 1 to 5
        // shifted by 2, 5 takes 3, 4 takes 2 and 3 takes 1; then 2 and 1 are cleared.
        for (int i = c; i >= a + b && r >= 0; --i)
            r = move(i);
        for (int i = a + b - 1 < c ? a + b - 1 : c; i >= a && r >= 0; --i)
            r = clear(i);
    } else {
        // A shift down runs from the bottom up for the same reason: with -2, 1 takes 3, 2 takes 4
        // and 3 takes 5, and then 4 and 5 are cleared.
        for (int i = a; i <= c + b && r >= 0; ++i)
            r = move(i);
        for (int i = c + b + 1 > a ? c + b + 1 : a; i <= c && r >= 0; ++i)
            r = clear(i);
    }
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

int varjoin(var_desc *d, int first, int last, char16_t **out, pool_hdl pool)
{
    int cap = 255; // characters, terminator included: 510 bytes
    auto *buf = static_cast<char16_t *>(kvg_malloc(pool, sizeof(char16_t) * static_cast<size_t>(cap)));
    if (!buf)
        return -errlast();
    int len = 0;
    // An empty range gives an empty text and length 0, not an error.
    buf[0] = 0;
    val_rec v{};
    int r = 0;
    for (int i = first; i <= last; ++i) {
        int16_t at = static_cast<int16_t>(i);
        if ((r = varget(d, &at, 1, &v)) < 0)
            break;
        if (v.kind != K_STR && (r = valtostr(&v)) < 0)
            break;
        const char16_t *t = v.text ? wvarstr_text(v.text) : nullptr;
        int n = v.text ? wvarstr_len(v.text) : 0;
        // The capacity doubles until the text and its terminator fit: 250 characters plus 10 more
        // need 261, so 255 becomes 510.
        if (len + n + 1 > cap) {
            int ncap = cap;
            while (len + n + 1 > ncap)
                ncap *= 2;
            auto *nb =
                static_cast<char16_t *>(kvg_realloc(pool, buf, sizeof(char16_t) * static_cast<size_t>(ncap)));
            // After a failed reallocation the old buffer is still valid, so it stays in buf and is
            // handed out below.
            if (!nb) {
                r = -errlast();
                break;
            }
            buf = nb;
            cap = ncap;
        }
        if (n)
            std::memcpy(buf + len, t, sizeof(char16_t) * static_cast<size_t>(n));
        len += n;
        buf[len] = 0;
    }
    cst_freetmp(&v);
    *out = buf;
    // *out is set on failure as well and then holds the text joined so far. The buffer belongs to
    // the pool.
    return r < 0 ? r : len;
}

// ---- creation and deletion

namespace {

// Inserts a filled descriptor at its sorted place `at` (its place found
// by descsearch when negative); room must exist.
var_desc *descinsert(class_desc *cd, const var_desc &nd, int at = -1)
{
    if (at < 0) {
        int i = descsearch(cd, nd.name);
        at = i < 0 ? ~i : i;
    }
    // Everything from the place onwards moves up by one, so pointers to those descriptors now name
    // their left neighbour. Callers must look them up again.
    std::memmove(static_cast<void *>(cd->desc + at + 1), cd->desc + at,
                 sizeof(var_desc) * static_cast<size_t>(cd->count - at));
    cd->desc[at] = nd;
    cd->count++;
    return &cd->desc[at];
}

// Own shape of a new variable into a descriptor: one dimension inline,
// more through the chain table.
int setshape(class_desc *cd, var_desc &nd, const int *sizes, const int *lowers, int ndim)
{
    // A scalar is stored as a vector of one element with index 0, so the access functions need no
    // separate case for it.
    if (ndim == 0) {
        nd.ndim = 1;
        nd.size = 1;
        nd.lower = 0;
        return 0;
    }
    nd.ndim = static_cast<uint8_t>(ndim);
    if (ndim == 1) {
        nd.size = static_cast<uint16_t>(sizes[0]);
        nd.lower = static_cast<int16_t>(lowers ? lowers[0] : 0);
        return 0;
    }
    int first = chaintake(cd, ndim, sizes, lowers);
    if (first < 0)
        return first;
    // From two dimensions on, the size field takes the first chain entry, which shapeof and
    // chainfree expect there.
    nd.size = static_cast<uint16_t>(first);
    nd.lower = 0;
    return 0;
}

// Sizes and lower bounds must fit their 16-bit fields.
bool shapefits(const int *sizes, const int *lowers, int ndim)
{
    for (int k = 0; k < ndim; ++k) {
        if (sizes[k] < 0 || sizes[k] > 65535)
            return false;
        if (lowers && (lowers[k] < -32768 || lowers[k] > 32767))
            return false;
    }
    return true;
}

} // namespace

// Creates a variable at the end of the data area and enters it in name order. The steps that can
// be refused come before the descriptor is inserted and the used size is raised, so a refusal adds
// no variable, although the tables may already have grown.
int varcreate(int cls, const char *name, int kind, int len, const int *sizes, const int *lowers, int ndim,
              var_access access, var_desc **made)
{
    class_desc *cd = clsget(cls);
    if (!cd)
        return seterr(E_NOCLASS, "");
    // Where the name goes: nothing below moves the descriptors.
    int place = descsearch(cd, name);
    if (place >= 0) {
        char b[256];
        return seterr(61, exname(name, b));
    }
    // The insertion shifts descriptors and the growth may move the tables, so the class generation
    // is changed before either happens.
    clsgenbump_in(cls);
    int64_t bytes = 0;
    // sizes is read only when the dimension count is valid and the array is there; otherwise bytes
    // normally stays 0 and the request ends in E_INDEX below.
    if (ndim >= 0 && ndim <= VAR_MAXDIM && (ndim == 0 || sizes))
        bytes = arraybytes(sizes, ndim, kind, len);
    if (bytes == 0 && kind == K_STR8 && len == 0 && ndim >= 0 && ndim <= VAR_MAXDIM) {
        // A text without length holds one character: every element gets
        // its byte (at least one byte in all).
        len = 1;
        if (ndim > 0)
            bytes = arraybytes(sizes, ndim, kind, len);
        if (bytes == 0)
            bytes = 1;
    }
    // The length is kept in 8 bits. A size of 0 or below reaches this point with no bytes, unless
    // the text rule above has granted one.
    if (bytes <= 0 || len < 0 || len > 255) {
        char b[256];
        return seterr(E_INDEX, exname(name, b));
    }
    // The byte count can be acceptable while a single size is not: 70000 one-byte elements would
    // fit the area but not the 16-bit size field.
    if (!shapefits(sizes, lowers, ndim)) {
        char b[32];
        std::snprintf(b, sizeof b, "[%s]", cd->name);
        return seterr(E_NOMEM, b);
    }
    // Several dimensions need the chain table, which only classes with a
    // data area have.
    if (ndim >= 2 && !cd->chains)
        return seterr(E_NOMEM, cd->name);
    int r = dataroom(cd, bytes);
    if (r < 0)
        return r;
    if ((r = descroom(cd)) < 0)
        return r;
    var_desc nd{};
    nd.access = access;
    // Stored as an offset, so the descriptor stays right when the area moves. The used size is
    // raised further down, once nothing more can be refused.
    nd.offset = static_cast<intptr_t>(cd->dataused);
    nd.cls = static_cast<uint16_t>(cls);
    nd.kind = static_cast<uint16_t>(kind);
    nd.len = static_cast<uint8_t>(len);
    setname(nd.name, name);
    if ((r = setshape(cd, nd, sizes, lowers, ndim)) < 0)
        return r;
    // place is the complement of the insertion point found at the start. It is still right, since
    // growing the table does not change the order of its entries.
    var_desc *d = descinsert(cd, nd, ~place);
    // Fresh capacity is already zero, but bytes given back by vardelete are not, so the new
    // variable's bytes are cleared in either case.
    std::memset(cd->data + cd->dataused, 0, static_cast<size_t>(bytes));
    cd->dataused += static_cast<uint32_t>(bytes);
    if (made)
        *made = d;
    // A callback with no index, no value and no scratch is asked to clear the variable. Its result
    // is returned, yet the variable exists even if that result is an error.
    if (access)
        return access(d, nullptr, 0, nullptr, nullptr);
    return 0;
}

// One dimension with lower bound 0, so count 3 gives the indices 0 to 2.
int varcreate1(int cls, const char *name, int kind, int len, int count)
{
    return varcreate(cls, name, kind, len, &count, nullptr, 1, nullptr);
}

// Enters a variable whose storage the caller owns. No data bytes are taken, and the memory must
// stay valid for as long as the variable is used or until varmove names another address.
int varextern(int cls, const char *name, int kind, int len, int count, void *addr, var_access access)
{
    class_desc *cd = clsget(cls);
    if (!cd)
        return seterr(E_NOCLASS, "");
    char b[256];
    // A name already in use gives E_NOCREATE here, where varcreate gives 61.
    if (descsearch(cd, name) >= 0)
        return seterr(E_NOCREATE, exname(name, b));
    if (count < 0 || count > 65535 || len < 0 || len > 255)
        return seterr(E_BADARG, exname(name, b));
    int r = descroom(cd);
    if (r < 0)
        return r;
    clsgenbump_in(cls);
    var_desc nd{};
    nd.access = access;
    // Relative to the data area like the other offsets, but lying outside its used part; dataroom
    // recognises it by that.
    nd.offset = offsetof_addr(cd, addr);
    nd.cls = static_cast<uint16_t>(cls);
    nd.kind = static_cast<uint16_t>(kind);
    nd.len = static_cast<uint8_t>(len);
    nd.size = static_cast<uint16_t>(count);
    nd.ndim = 1;
    setname(nd.name, name);
    descinsert(cd, nd);
    return 0;
}

int varmove(int cls, const char *name, void *addr)
{
    var_desc *d = varneed(cls, name);
    if (!d)
        return -errlast();
    // Kind, length and size stay as they were, so the new storage must be laid out like the old
    // one.
    d->offset = offsetof_addr(clsget(cls), addr);
    return 0;
}

// Reserves cleared bytes without a descriptor and returns their offset, because an address would
// be lost when the area moves. The offset holds as long as no variable lying before it is deleted.
int cre_tin(int cls, int kind, int len, const int *sizes, int ndim)
{
    class_desc *cd = clsget(cls);
    if (!cd)
        return seterr(E_NOCLASS, "");
    clsgenbump_in(cls);
    int64_t bytes = 0;
    if (ndim >= 0 && ndim <= VAR_MAXDIM && (ndim == 0 || sizes))
        bytes = arraybytes(sizes, ndim, kind, len);
    if (bytes <= 0) {
        // A text without length gets a single byte here for the whole request, whereas varcreate
        // gives one to each element.
        if (kind == K_STR8 && len == 0)
            bytes = 1;
        else
            return seterr(E_BADARG, "cre_tin");
    }
    int r = dataroom(cd, bytes);
    if (r < 0)
        return r;
    uint32_t at = cd->dataused;
    std::memset(cd->data + at, 0, static_cast<size_t>(bytes));
    cd->dataused += static_cast<uint32_t>(bytes);
    return static_cast<int>(at);
}

int vardelete(var_desc *d)
{
    class_desc *cd = clsget(d->cls);
    if (!cd)
        return seterr(E_NOCLASS, "");
    // Parameters, variables with a callback and variables of a class that may not grow stay; the
    // error name is the class in brackets.
    if (!cd->growable || d->parm || d->access) {
        char b[32];
        std::snprintf(b, sizeof b, "[%s]", cd->name);
        return seterr(E_NOCREATE, b);
    }
    clsgenbump_in(d->cls);
    // The position comes from the pointer itself, so d must point into the table of its class and
    // not to a copy.
    int at = static_cast<int>(d - cd->desc);
    var_desc old = *d;
    // The size has to be taken before chainfree, because for several dimensions it is read from
    // the chain entries that are about to be released.
    int64_t bytes = varsize(&old);
    if (old.ndim >= 2)
        chainfree(cd, old.size, old.ndim);
    intptr_t used = static_cast<intptr_t>(cd->dataused);
    // Bytes are closed up when the storage lies inside the used area. External storage belongs to
    // someone else, and just its descriptor goes.
    if (old.offset >= 0 && old.offset + bytes <= used) {
        std::memmove(cd->data + old.offset, cd->data + old.offset + bytes,
                     static_cast<size_t>(used - old.offset - bytes));
        for (int i = 0; i < cd->count; ++i) {
            var_desc &v = cd->desc[i];
            // Variables stored after the gap move down with their bytes: with B deleted from 12 to
            // 23, C goes from 24 to 12. The upper limit keeps external offsets out of this.
            if (i != at && v.offset > old.offset && v.offset < used)
                v.offset -= static_cast<intptr_t>(bytes);
        }
        cd->dataused -= static_cast<uint32_t>(bytes);
    }
    std::memmove(static_cast<void *>(cd->desc + at), cd->desc + at + 1,
                 sizeof(var_desc) * static_cast<size_t>(cd->count - at - 1));
    cd->count--;
    return 0;
}

// Clears each variable of the class and goes on after a failure, returning the first error. A
// parameter is cleared through its callback, so the slice it stands for in the other variable
// becomes zero too.
int raz_class(int cls)
{
    class_desc *cd = clsget(cls);
    if (!cd)
        return seterr(E_BADARG, "raz_class");
    int first = 0;
    for (int i = 0; i < cd->count; ++i) {
        int r = varclr(&cd->desc[i], nullptr, 0);
        if (r < 0 && first == 0)
            first = r;
    }
    return first;
}

// n counts from 1 in name order. A variable of several dimensions gives 0, just as a position past
// the end does, so 0 alone does not prove that the list is finished. Outputs passed as null are
// skipped; name needs VAR_NAMELEN + 1 characters.
int vmdinf(int cls, int n, char *name, int *kind, int *len, int *size)
{
    class_desc *cd = clsget(cls);
    if (!cd)
        return seterr(E_BADARG, "vmdinf");
    if (n < 1 || n > cd->count)
        return 0;
    const var_desc &d = cd->desc[n - 1];
    if (d.ndim != 1)
        return 0;
    if (name) {
        std::memcpy(name, d.name, VAR_NAMELEN);
        name[VAR_NAMELEN] = 0;
    }
    if (kind)
        *kind = d.kind;
    if (len)
        *len = d.len;
    if (size)
        *size = d.size;
    return n;
}

// ---- parameters

int parcreate(var_desc *ref, int cls, const char *name, int kind, int len, const int *sizes,
              const int *lowers, int ndim, var_access access, const arg_ent *arg)
{
    class_desc *cd = clsget(cls);
    if (!cd)
        return seterr(E_NOCLASS, "");
    char b[256];
    if (descsearch(cd, name) >= 0)
        return seterr(61, exname(name, b));
    auto strkind = [](int k) { return k == K_STR8Z || k == K_WSTR || k == K_STR; };
    // Equal kinds match. A K_STR8 parameter also accepts the three other text kinds, but a K_STR8
    // variable can be received only as K_STR8.
    bool kinds = kind == ref->kind || ((kind == K_STR8 || strkind(kind)) && strkind(ref->kind));
    if (!kinds || len != ref->len)
        return seterr(E_KIND, exname(name, b));
    if (ndim < 0 || ndim > VAR_MAXDIM || (ndim > 0 && !sizes) || !shapefits(sizes, lowers, ndim))
        return seterr(E_BADARG, exname(name, b));
    // Both chains, the parameter's own shape and the slice's, are taken from the class that
    // receives the parameter, so it needs a chain table in either case.
    if ((ndim >= 2 || ref->ndim >= 2) && !cd->chains)
        return seterr(E_NOMEM, cd->name);
    clsgenbump_in(cls);
    int r = descroom(cd);
    if (r < 0)
        return r;
    // The next parameter slot (slots start at 1).
    if (cd->parmcount + 1 >= cd->parmcap) {
        if (!cd->growable || cd->parmcap + PARM_STEP > 65535)
            return seterr(E_NOCREATE, exname(name, b));
        size_t n = static_cast<size_t>(cd->parmcap + PARM_STEP);
        auto *np = static_cast<var_desc *>(cd->parms ? kvg_realloc(cd->pool, cd->parms, sizeof(var_desc) * n)
                                                     : kvg_malloc(cd->pool, sizeof(var_desc) * n));
        if (!np)
            return -errlast();
        // No clearing: an entry is written before parmcount takes it in,
        // and nothing reads the table beyond parmcount.
        cd->parms = np;
        cd->parmcap = static_cast<uint16_t>(n);
    }
    var_desc nd{};
    nd.access = access;
    // The parameter has no storage of its own; its accesses are meant to go through the callback,
    // which finds the slice by the parm number.
    nd.offset = 0;
    nd.cls = static_cast<uint16_t>(cls);
    nd.kind = static_cast<uint16_t>(kind);
    nd.len = static_cast<uint8_t>(len);
    setname(nd.name, name);
    if ((r = setshape(cd, nd, sizes, lowers, ndim)) < 0)
        return r;
    // What the parameter stands for: the referenced descriptor with the
    // slice's starts and counts as its shape.
    var_desc pe = *ref;
    if (ref->ndim <= 1) {
        // The copied descriptor reuses its shape fields: the size holds the count and the lower
        // bound the start. VEC(3) with count 4 gives size 4 and lower bound 3, and count 0 marks a
        // fixed index.
        pe.size = static_cast<uint16_t>(arg->count[0]);
        pe.lower = arg->start[0];
    } else {
        int s[VAR_MAXDIM], l[VAR_MAXDIM];
        for (int k = 0; k < ref->ndim; ++k) {
            s[k] = arg->count[k];
            l[k] = arg->start[k];
        }
        int first = chaintake(cd, ref->ndim, s, l);
        if (first < 0) {
            // The parameter's own chain was taken just before and nothing refers to it yet, so it
            // has to be given back here.
            if (nd.ndim >= 2)
                chainfree(cd, nd.size, nd.ndim);
            return first;
        }
        pe.size = static_cast<uint16_t>(first);
    }
    // Counting up first leaves slot 0 unused, because parm = 0 is how a descriptor says that it is
    // no parameter.
    int slot = ++cd->parmcount;
    cd->parms[slot] = pe;
    nd.parm = static_cast<uint16_t>(slot);
    descinsert(cd, nd);
    return 0;
}

// Callback of parameters, which translates their indices into those of the referenced variable and
// passes the access on. A null value means clear; with a value, a non-null set means store and a
// null one load.
int io_param(var_desc *d, const int16_t *idx, int n, val_rec *v, val_rec *set)
{
    class_desc *cd = clsget(d->cls);
    if (!d->parm || !cd || d->parm > cd->parmcount)
        return seterr(E_BADARG, "io_param");
    const var_desc pe = cd->parms[d->parm];
    // The variable is found again by class and name at each access, because its descriptor may
    // have moved or been replaced since the call was set up.
    var_desc *rd = varneed(pe.cls, pe.name);
    if (!rd)
        return -errlast();
    // Kind, length and number of dimensions must be as they were when the parameter was made.
    // Changed sizes are not compared here; varaddr checks the final index against the present
    // bounds.
    if (rd->kind != pe.kind || rd->len != pe.len || rd->ndim != pe.ndim)
        return namederr(E_SHAPE, d);
    // The slice: per dimension of the referenced variable, start and count.
    int sstart[VAR_MAXDIM], scount[VAR_MAXDIM];
    // The slice's chain belongs to the parameter's class, so it is read with cd and not with the
    // class of the variable.
    int nd = shapeof(&pe, cd, scount, sstart);
    if (nd < 0)
        return seterr(E_BADARG, "io_param");
    int psize[VAR_MAXDIM], plow[VAR_MAXDIM];
    int pn = shapeof(d, cd, psize, plow);
    if (pn < 0)
        return seterr(E_BADARG, "io_param");
    int16_t map[VAR_MAXDIM];
    if (n > 0 || v) {
        // Each given index moves from the slice's start; no index at all
        // addresses the slice's first element, as it does a variable's.  An
        // index that leaves the slice is refused: the caller passed no more.
        int g = 0;
        for (int k = 0; k < nd; ++k) {
            int m = sstart[k];
            // A dimension with count 0 is fixed and takes no index, so a matrix row needs just
            // one. A vector does take one even when fixed, so that a scalar parameter can be
            // addressed with index 0.
            if (n > 0 && (nd == 1 || scount[k] != 0)) {
                if (g >= n)
                    return namederr(E_NDIM, d);
                int low = g < pn ? plow[g] : 0;
                // P(4) with lower bound 1 and start 3 becomes 3 + (4 - 1) = 6. A count of 0 is
                // treated as one element in the limit that follows.
                m = sstart[k] + (idx[g] - low);
                int end = sstart[k] + (scount[k] > 0 ? scount[k] : 1);
                if (m < sstart[k] || m >= end || m > INT16_MAX)
                    return idxerr(d, idx[g]);
                ++g;
            }
            map[k] = static_cast<int16_t>(m);
        }
        if (!v)
            return varclr(rd, map, nd);
        return set ? varput(rd, map, nd, v) : varget(rd, map, nd, v);
    }
    // Clear the whole slice, the first dimension varying fastest.
    int cur[VAR_MAXDIM];
    for (int k = 0; k < nd; ++k)
        cur[k] = sstart[k];
    for (;;) {
        for (int k = 0; k < nd; ++k)
            map[k] = static_cast<int16_t>(cur[k]);
        int r = varclr(rd, map, nd);
        if (r < 0)
            return r;
        int k = 0;
        for (; k < nd; ++k) {
            // Fixed dimensions stay at their start and are passed over when counting on.
            if (scount[k] == 0)
                continue;
            if (++cur[k] < sstart[k] + scount[k])
                break;
            cur[k] = sstart[k];
        }
        // Each dimension has wrapped round, so the slice is done. A 2 by 2 block at (1, 1) was
        // visited as (1, 1), (2, 1), (1, 2), (2, 2).
        if (k == nd)
            return 0;
    }
}

// ---- transfer between classes

int trans_classe(int dst, int src, int pos, int dir)
{
    class_desc *cd = clsget(dst), *cs = clsget(src);
    if (!cd || !cs)
        return seterr(E_NOCLASS, "");
    // pos counts from 1 and n from 0; n is added to a lower bound below.
    int n = pos - 1;
    val_rec v{};
    int i = 0, j = 0;
    // Both tables are sorted by the same comparison, so one pass finds the common names: the side
    // with the smaller name advances, and a name found on one side only is passed over.
    while (i < cd->count && j < cs->count) {
        var_desc *dd = &cd->desc[i], *sd = &cs->desc[j];
        int c = namecmp(dd->name, sd->name);
        if (c < 0) {
            ++i;
            continue;
        }
        if (c > 0) {
            ++j;
            continue;
        }
        ++i;
        ++j;
        int ndd = dd->ndim, nds = sd->ndim;
        if (ndd < 1 || ndd > VAR_MAXDIM || nds < 1 || nds > VAR_MAXDIM) {
            cst_freetmp(&v);
            return seterr(E_BADARG, "trans_classe 1");
        }
        if ((ndd - nds >= 2 || nds - ndd >= 2) && dir == 0)
            break;
        int m = ndd > nds ? ndd : nds;
        int ds[VAR_MAXDIM], dl[VAR_MAXDIM], ss[VAR_MAXDIM], sl[VAR_MAXDIM];
        // Both shapes are padded to the larger number of dimensions, so a scalar and a matrix can
        // be walked together. A shape that cannot be read skips this name and drops the error.
        if (give_vrange(dd, ds, dl, m) < 0 || give_vrange(sd, ss, sl, m) < 0) {
            clrerr();
            continue;
        }
        int common[VAR_MAXDIM];
        bool fixd[VAR_MAXDIM] = {}, fixs[VAR_MAXDIM] = {};
        // Where the sizes differ, the shorter one sets how many elements are copied.
        for (int k = 0; k < m; ++k)
            common[k] = ds[k] < ss[k] ? ds[k] : ss[k];
        // Finds the last dimension whose size is not 1, in a or in either when b is given; -1
        // means a single element throughout.
        auto lastnot1 = [m](const int *a, const int *b) {
            for (int k = m - 1; k >= 0; --k)
                if (a[k] != 1 || (b && b[k] != 1))
                    return k;
            return -1;
        };
        bool skip = false;
        // With a direction given, the last real dimension of that side is fixed at the position:
        // the target for a positive one, the source for a negative one. A variable of one element
        // has position 1 only.
        if (dir != 0) {
            int *sz = dir > 0 ? ds : ss;
            bool *fix = dir > 0 ? fixd : fixs;
            int k = lastnot1(sz, nullptr);
            if (k < 0)
                skip = n != 0;
            else {
                fix[k] = true;
                common[k] = 1;
            }
        } else {
            // Without a direction the sizes decide: where one side has 1 and the other more, the
            // larger side is fixed at the position, and a position past its end skips the name.
            int k = lastnot1(ds, ss);
            if (k >= 0 && (ds[k] == 1 || ss[k] == 1)) {
                bool dside = ds[k] >= 2;
                if (n >= (dside ? ds[k] : ss[k]))
                    skip = true;
                else {
                    (dside ? fixd : fixs)[k] = true;
                    common[k] = 1;
                }
            }
        }
        if (skip)
            continue;
        int cur[VAR_MAXDIM] = {};
        int kconv = typconv(dd->kind);
        for (;;) {
            int16_t di[VAR_MAXDIM], si[VAR_MAXDIM];
            for (int k = 0; k < m; ++k) {
                // For position 3 into a vector with lower bound 1, n is 2, so the target index is
                // 3 while the scalar source is read at 0.
                di[k] = static_cast<int16_t>(dl[k] + (fixd[k] ? n : cur[k]));
                si[k] = static_cast<int16_t>(sl[k] + (fixs[k] ? n : cur[k]));
            }
            int r = varget(sd, si, nds, &v);
            if (r >= 0 && kconv > 0 && v.kind != kconv)
                r = rsconv(&v, kconv);
            if (r >= 0)
                r = varput(dd, di, ndd, &v);
            // An element that cannot be read, converted or stored is left out and its error
            // dropped, so one bad element does not stop the transfer.
            if (r < 0)
                clrerr();
            int k = 0;
            for (; k < m; ++k) {
                if (++cur[k] < common[k])
                    break;
                cur[k] = 0;
            }
            if (k == m)
                break;
        }
    }
    cst_freetmp(&v);
    return 0;
}

// ---- compiled references

namespace {

// Node numbers run from 1, and 0 stands for no node.
int exp_valid(prg_obj *p, int node) { return node >= 1 && node <= p->t_exp.count; }

// Error named by a node's reference.
int referr(prg_obj *p, prg_node *n, int err)
{
    // The selector is 0 for an ordinary variable and the node's second word plus 1 for a system
    // variable, so the two cannot be confused.
    int sel = n->w[0] == N_SYSVAR ? n->w[1] + 1 : 0;
    return idnerr(p, sel, n->w[2], err);
}

// Values of a chain of index expressions (from `first`, linked by word 5).
int chainvals(prg_obj *p, prg_node *n, int first, int32_t *out, bool *empty)
{
    int cnt = 0;
    for (int node = first; node != 0; node = exp_valid(p, node) ? prg_exp(p, node)->w[5] : 0) {
        if (cnt == VAR_MAXDIM)
            return referr(p, n, E_NDIM);
        // When the caller passes empty, an omitted expression is noted with the value 0 and its
        // position kept. Without it, each node has to evaluate to an integer.
        if (empty && (!exp_valid(p, node) || prg_exp(p, node)->w[0] == 0)) {
            empty[cnt] = true;
            out[cnt++] = 0;
            continue;
        }
        if (empty)
            empty[cnt] = false;
        int32_t x;
        int r = calcint(p, node, &x);
        if (r < 0)
            return r;
        out[cnt++] = x;
    }
    return cnt;
}

} // namespace

int varidx(prg_obj *p, prg_node *n, int *sel, int *ref, int16_t *idx)
{
    if (n->w[0] == N_VAR)
        *sel = 0;
    else if (n->w[0] == N_SYSVAR)
        *sel = n->w[1] + 1;
    else
        return seterr(E_BADARG, "var_inf");
    *ref = n->w[2];
    int32_t vals[VAR_MAXDIM];
    int cnt = chainvals(p, n, n->w[3], vals, nullptr);
    if (cnt < 0)
        return cnt;
    for (int k = 0; k < cnt; ++k) {
        // Indices are 16 bits wide from here on. 40000 would turn into a negative number, so it is
        // refused before the cast.
        if (vals[k] < -32768 || vals[k] > 32767)
            return referr(p, n, E_VALUE);
        idx[k] = static_cast<int16_t>(vals[k]);
    }
    return cnt;
}

int loadvar(val_rec *res, prg_obj *p, prg_node *n)
{
    var_desc *fd;
    // When varfast gives an address, the element is loaded straight from it. Otherwise the indices
    // are evaluated and the variable looked up, and varget also takes care of callbacks.
    if (uint8_t *a = varfast(p, n, &fd))
        return ld_val(res, a, fd->kind, fd->len, 0);
    int sel, ref;
    int16_t idx[VAR_MAXDIM];
    int cnt = varidx(p, n, &sel, &ref, idx);
    if (cnt < 0)
        return cnt;
    var_desc *d = nullptr;
    int r = varfind(p, sel, ref, &d, 0);
    if (r < 0)
        return r;
    return varget(d, idx, cnt, res);
}

int slicefill(var_desc *d, const int16_t *starts, const int16_t *counts, int n, arg_ent *arg)
{
    // The header is written before the checks, so after a failure the entry is partly filled and
    // must not be used.
    arg->kind = ARG_REF;
    arg->var = d;
    arg->ndim = d->ndim;
    arg->rsv[0] = arg->rsv[1] = 0;
    if (n > d->ndim)
        return namederr(E_NDIM, d);
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
    if (shapeof(d, clsget(d->cls), sizes, lowers) < 0)
        return namederr(E_BADARG, d);
    for (int k = 0; k < d->ndim; ++k) {
        if (k < n) {
            if (counts[k] < 0)
                return namederr(E_VALUE, d);
            // The slice has to end within the variable: start 8 and count 4 reach 12, while bounds
            // 1 to 10 allow 11 at most.
            if (starts[k] < lowers[k] || starts[k] + counts[k] > lowers[k] + sizes[k])
                return namederr(E_INDEX, d);
            arg->start[k] = starts[k];
            arg->count[k] = counts[k];
        } else {
            // Dimensions not mentioned are passed whole, from their lower bound with their full
            // size.
            arg->start[k] = static_cast<int16_t>(lowers[k]);
            arg->count[k] = static_cast<int16_t>(sizes[k]);
        }
    }
    for (int k = d->ndim; k < VAR_MAXDIM; ++k)
        arg->start[k] = arg->count[k] = 0;
    return d->ndim;
}

int varslice(prg_obj *p, prg_node *n, arg_ent *arg)
{
    int sel, ref;
    int16_t starts[VAR_MAXDIM];
    int ns = varidx(p, n, &sel, &ref, starts);
    if (ns < 0)
        return ns;
    int32_t ends[VAR_MAXDIM];
    bool empty[VAR_MAXDIM];
    int ne = chainvals(p, n, n->w[4], ends, empty);
    if (ne < 0)
        return ne;
    int16_t counts[VAR_MAXDIM] = {};
    for (int k = 0; k < ns; ++k) {
        // An index without an end keeps count 0, which marks it as fixed: in row 2, columns 1 to
        // 3, the row has count 0 and the columns 3 - 1 + 1 = 3.
        if (k >= ne || empty[k])
            continue;
        int32_t c = ends[k] - starts[k] + 1;
        if (c < -32768 || c > 32767)
            return referr(p, n, E_VALUE);
        counts[k] = static_cast<int16_t>(c);
    }
    var_desc *d = nullptr;
    // The lookup follows the evaluation of the index expressions, so no descriptor pointer is held
    // while they are calculated.
    int r = varfind(p, sel, ref, &d, 0);
    if (r < 0)
        return r;
    r = slicefill(d, starts, counts, ns, arg);
    // Returns the number of indices written in the reference, which can be smaller than the
    // dimension count that slicefill returns.
    return r < 0 ? r : ns;
}

int varrngmap(prg_obj *p, prg_node *n, const arg_ent *arg, int16_t *starts, int16_t *counts, int *dims)
{
    int32_t sv[VAR_MAXDIM], ev[VAR_MAXDIM];
    bool se[VAR_MAXDIM], ee[VAR_MAXDIM];
    int ls = chainvals(p, n, n->w[3], sv, se);
    if (ls < 0)
        return ls;
    int le = chainvals(p, n, n->w[4], ev, ee);
    if (le < 0)
        return le;
    if (ls != le)
        return seterr(E_BADARG, "varrngmap");
    int ranges[VAR_MAXDIM], nr = 0;
    // Fixed dimensions are dropped and the others remembered by their position, so counts 0 and 4
    // leave one range, dimension 1.
    for (int k = 0; k < arg->ndim && k < VAR_MAXDIM; ++k)
        if (arg->count[k] != 0)
            ranges[nr++] = k;
    // An argument without ranges is a single element, so one start of 0 with count 1 is returned.
    if (nr == 0) {
        starts[0] = 0;
        counts[0] = 1;
        dims[0] = 0;
        return 1;
    }
    // The reference gives either no indices at all, in which case the starts are 0, or exactly one
    // per range.
    if (ls > nr || (ls > 0 && ls < nr))
        return referr(p, n, E_NDIM);
    for (int i = 0; i < nr; ++i) {
        int32_t st = i < ls ? sv[i] : 0;
        if (st < -32768 || st > 32767)
            return referr(p, n, E_VALUE);
        int c = arg->count[ranges[i]];
        // A written end has to agree with the argument: 2 to 5 is four elements and matches count
        // 4, while 2 to 9 is eight and is refused.
        if (i < le && !ee[i] && ev[i] - st + 1 != c)
            return referr(p, n, E_INDEX);
        starts[i] = static_cast<int16_t>(st);
        counts[i] = static_cast<int16_t>(c);
        dims[i] = ranges[i];
    }
    return nr;
}

// Returns 1 for a reference, with d, first and last set, or 0 for a text in v, with d set to null.
// A variable of several dimensions is not treated as a range but evaluated like other expressions.
int varargref(prg_obj *p, prg_node *n, var_desc **d, int *first, int *last, val_rec *v)
{
    if (n->w[0] == N_VAR) {
        var_desc *vd = nullptr;
        int r = varfind(p, 0, n->w[2], &vd, 0);
        if (r < 0)
            return r;
        if (vd->ndim <= 1) {
            int32_t iv[VAR_MAXDIM], ev[VAR_MAXDIM];
            int ni = chainvals(p, n, n->w[3], iv, nullptr);
            if (ni < 0)
                return ni;
            bool ee[VAR_MAXDIM];
            int ne = chainvals(p, n, n->w[4], ev, ee);
            if (ne < 0)
                return ne;
            *d = vd;
            *first = ni > 0 ? iv[0] : vd->lower;
            // An end that is written wins; otherwise a single index is its own end, and a bare
            // name covers the vector from its lower bound, such as 1 to 10 + 1 - 1 = 10.
            if (ne > 0 && !ee[0])
                *last = ev[0];
            else if (ni > 0)
                *last = *first;
            else
                *last = vd->lower + vd->size - 1;
            return 1;
        }
    }
    // calcchk wants the node's number, which is its distance from entry 0 of the expression table.
    int r = calcchk(v, p, static_cast<int>(n - prg_exp(p, 0)));
    if (r < 0)
        return r;
    if (v->kind != K_STR)
        return seterr(E_KIND, "");
    *d = nullptr;
    return 0;
}

int dim_f(val_rec *res, prg_obj *p, prg_node *n)
{
    int a = n->w[3];
    if (!exp_valid(p, a))
        return seterr(E_VALUE, "dim");
    prg_node *arg = prg_exp(p, a);
    int sel;
    if (arg->w[0] == N_VAR)
        sel = 0;
    else if (arg->w[0] == N_SYSVAR)
        sel = arg->w[1] + 1;
    else
        return seterr(E_VALUE, "dim");
    int32_t k = 1;
    // The second argument hangs on word 5 of the variable node. Without it k stays 1, the size of
    // the first dimension.
    if (arg->w[5]) {
        int r = calcint(p, arg->w[5], &k);
        if (r < 0)
            return r;
    }
    var_desc *d = nullptr;
    // An unknown variable is an answer here, -1, so the error recorded by the lookup is cleared.
    if (varfind(p, sel, arg->w[2], &d, 0) < 0) {
        clrerr();
        cst_setint(res, -1);
        return 0;
    }
    // 1 and -1 need no check, as a variable has at least one dimension. For a matrix, 3 is
    // refused.
    if ((k > 1 || k < -1) && (k > d->ndim || -k > d->ndim))
        return seterr(E_VALUE, "dim");
    if (k == 0) {
        cst_setint(res, d->ndim);
        return 0;
    }
    int sizes[VAR_MAXDIM], lowers[VAR_MAXDIM];
    int r = give_vrange(d, sizes, lowers, VAR_MAXDIM);
    if (r < 0)
        return r;
    // A positive k gives the size and a negative one the lower bound, so -2 reads lowers[1].
    cst_setint(res, k > 0 ? sizes[k - 1] : lowers[-k - 1]);
    return 0;
}

void var_reg(eval_tab *t)
{
    // Ordinary and system variables share one loader, since varidx tells them apart by the first
    // word of the node.
    static constexpr eval_ent handlers[] = {
        {N_VAR, loadvar},
        {N_SYSVAR, loadvar},
        {F_DIM, dim_f},
    };
    evalregs(t, handlers);
}
