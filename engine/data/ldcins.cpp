// The engine's directory connections over the directory request protocol.
#include "engine/data/ldcins.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/chan.h"
#include "lang/cls.h"
#include "lang/var.h"
#include "runtime/err.h"
#include "runtime/slt.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// Opens, searches, steps through and closes named directory connections by sending requests over a
// channel. A name is packed into an integer key, which a handle table turns into the entry number
// of an ldc_conn. A search builds a temporary class whose variables refer to the caller's own; the
// reply lands in one buffer and is unpacked through store into those variables. A search other
// than a base search that finds an entry stays attached to its connection, so ldc_next can reuse
// its buffer and descriptors. An open must therefore come before a search, and a search before
// ldc_next.
constexpr int SERVICE = 13; // qsvldap's program kind

// Search context: everything lives in the pool of its class "L".
struct ldc_srch {
    int cls;       // the temporary class "L"
    int n;         // attributes
    fld_desc *fld; // descriptors sent to the server
    uint8_t *buf;  // result buffer
    int size;
};

// One connection; the entry lives in its own pool.
struct ldc_conn {
    pool_hdl pool;
    int32_t key;    // the name packed (ldc_key)
    // Stays 0 until the server accepts the connection; later requests pass it together with the
    // channel.
    int32_t server; // connection number on the server, 1..8
    char name[LDC_NAMEMAX + 1];
    int16_t one; // 1
    int channel;
    ldc_srch *srch;
};

// The module's state: the table and the shared channel.
struct ldc_state {
    ldc_conn *entries[LDC_NCONN + 1]; // entry 0 unused
    int table;                        // handle table number, 0 before ldc_inislt
    int channel;                      // channel to qsvldap, 0 before the first open
} st;

// The name as the table's key: its (at most four) bytes big-endian.
int32_t ldc_key(const char *name)
{
    uint32_t k = 0;
    bool end = false;
    for (int i = 0; i < LDC_NAMEMAX; i++) {
        // Once the terminator is met, no further byte is read and zeros fill the rest: "AB"
        // becomes 0x41420000. Names that agree in their first four bytes share a key.
        end = end || !name[i];
        k = (k << 8) | (end ? 0u : uint8_t(name[i]));
    }
    return int32_t(k);
}

const char *name_or_default(const char *name) { return name && name[0] ? name : LDC_NONAME; }

ldc_conn *conn_of(const char *name)
{
    int n = ldc_find(name);
    return n ? st.entries[n] : nullptr;
}

void drop_search(ldc_conn *c)
{
    if (c->srch) {
        // The ldc_srch itself lies in that pool, so the pointer must be cleared straight after.
        clsdelete(c->srch->cls); // frees the context with its pool
        c->srch = nullptr;
    }
}

// The class's reference variable of attribute j: "L<j+1>".  Descriptors
// move as variables come and go, so they are looked up where they are used.
void ref_name(char *buf, size_t size, int j) { std::snprintf(buf, size, "L%d", j + 1); }

int store(void *ctx, int attr, int elem, val_rec *v)
{
    auto *s = static_cast<ldc_srch *>(ctx);
    char name[16];
    // Attribute and element numbers arrive counted from 0: attribute 0, element 2 is stored in L1
    // at index 3.
    ref_name(name, sizeof name, attr);
    var_desc *d = nullptr;
    int r = varlookup(s->cls, name, &d);
    if (r < 0 || !d)
        return r < 0 ? r : seterr(E_NOVAR, name);
    int16_t idx = int16_t(elem + 1);
    return varput(d, &idx, 1, v);
}

// ---------------------------------------------------------------- search set-up

// The variable of a reference and its element count, checked.
int ref_of(const arg_ent &a, var_desc **d, int *count)
{
    if (a.kind != ARG_REF || !a.var)
        return seterr(E_BADARG, "srldap");
    char b[256];
    if (a.var->ndim > 1)
        return seterr(E_NDIM, varname(a.var, b));
    if (a.var->kind != K_WSTR && a.var->kind != K_BLOCK && a.var->kind != K_STR)
        return seterr(E_SHAPE, varname(a.var, b));
    *d = a.var;
    *count = a.count[0] > 0 ? a.count[0] : 1;
    return 0;
}

// Builds the class, its reference variables, the descriptors, the name
// block and the buffer of a search in a new context.
int make_search(const ldc_search_args *a, ldc_srch **out, uint8_t **names, int *namesize, uint16_t **namelen)
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int cls = clscreate(pool, "L", CK_L, 64, a->n + 2, 1);
    if (cls < 0) {
        // A failed clscreate may already have released the pool, hence the test. Once the class
        // exists, clsdelete releases the pool instead.
        if (kvg_index(pool))
            kvg_free(pool);
        return cls;
    }
    int n = a->n;
    int cap = 1;
    // Reserves three bytes for each UTF-16 unit and one more per name, beyond the initial one:
    // names of 2 and 4 units give 1 + 7 + 13 = 21.
    for (int j = 0; j < n; j++)
        cap += 3 * (a->names[j] ? int(std::char_traits<char16_t>::length(a->names[j])) : 0) + 1;
    auto *s = static_cast<ldc_srch *>(kvg_malloc(pool, sizeof(ldc_srch)));
    auto *fld = s ? static_cast<fld_desc *>(kvg_malloc(pool, sizeof(fld_desc) * size_t(n + 1))) : nullptr;
    auto *blk = fld ? static_cast<uint8_t *>(kvg_malloc(pool, size_t(cap))) : nullptr;
    auto *len = blk ? static_cast<uint16_t *>(kvg_malloc(pool, sizeof(uint16_t) * size_t(n + 1))) : nullptr;
    // Each allocation is tried only if the one before succeeded, so this one test covers all four.
    if (!len) {
        int r = -errlast();
        clsdelete(cls);
        return r;
    }
    *s = ldc_srch{cls, n, fld, nullptr, 0};
    int used = 0, r = 0;
    int64_t off = 0;
    for (int j = 0; j < n && r >= 0; j++) {
        const char16_t *nm = a->names[j] ? a->names[j] : u"";
        r = ldc_addname(blk, cap, &used, nm, int(std::char_traits<char16_t>::length(nm)));
        // Stored before r is tested; on an error the loop ends and the array is discarded with the
        // class.
        len[j] = uint16_t(r);
        var_desc *d = nullptr;
        int count = 0;
        if (r >= 0)
            r = ref_of(a->vars[j], &d, &count);
        char pname[16];
        ref_name(pname, sizeof pname, j);
        int one = 1;
        if (r >= 0)
            r = parcreate(d, cls, pname, d->kind, d->len, &count, &one, 1, io_param, &a->vars[j]);
        if (r >= 0) {
            // Areas follow one another without gaps: three elements of 20 bytes at offset 0 put
            // the next attribute at 60. The sum is kept in 64 bits and checked after the loop.
            fld[j] = fld_desc{int32_t(off), int16_t(d->kind), int16_t(count), 0, {}, d->len};
            // The last byte is left out, so the zero from the initializer still ends a cut name.
            std::memcpy(fld[j].name, d->name, sizeof fld[j].name - 1);
            off += int64_t(ldc_elsize(d->kind, d->len)) * count;
        }
    }
    if (r >= 0 && (off > LDC_BUFMAX || used > 0xFFFF))
        r = seterr(E_BADARG, "srldap");
    // The extra byte keeps the request above zero when there are no attributes; s->size does not
    // count it.
    if (r >= 0 && !(s->buf = static_cast<uint8_t *>(kvg_malloc(pool, size_t(off) + 1))))
        r = -errlast();
    if (r < 0) {
        clsdelete(cls);
        return r;
    }
    s->size = int(off);
    *out = s;
    *names = blk;
    *namesize = used;
    *namelen = len;
    return 0;
}

int open_channel()
{
    int ch = 0;
    // Runs for every open; on failure st.channel keeps its earlier number.
    int r = com_open("", SERVICE, nullptr, &ch);
    if (r < 0)
        return r;
    st.channel = ch;
    return ch;
}

} // namespace

int ldc_inislt()
{
    // Makes repeated calls harmless, as ldc_open calls this each time.
    if (st.table)
        return 0;
    int t = inislt(LDC_NCONN, reinterpret_cast<void **>(st.entries), offsetof(ldc_conn, key),
                   offsetof(ldc_conn, server), offsetof(ldc_conn, pool));
    if (t < 0)
        return t;
    st.table = t;
    return 0;
}

int ldc_channel() { return st.channel; }

int ldc_find(const char *name) { return st.table ? getslt(st.table, ldc_key(name_or_default(name))) : 0; }

int ldc_closen(int n)
{
    if (n < 1 || n > LDC_NCONN || !st.table || !slt_hdl(st.table, n))
        return seterr(E_BADARG, "cl_ldapn");
    ldc_conn *c = st.entries[n];
    // The request goes first: if it fails, the entry and its search are still intact and the close
    // can be tried again.
    int r = ldc_rqclose(c->channel, c->server);
    if (r < 0)
        return r;
    // The search has a pool separate from the connection's, so it must be dropped while c can
    // still be reached.
    drop_search(c);
    return freslt(st.table, n);
}

int ldc_close(const char *name)
{
    int n = ldc_find(name);
    if (n == 0)
        return 0;
    int r = ldc_closen(n);
    return r < 0 ? r : 1;
}

int ldc_open(const ldc_open_args *a)
{
    int r = ldc_inislt();
    if (r < 0)
        return r;
    const char *name = name_or_default(a->name);
    // Closing before reserving gives the name's entry back, so a reopen does not need a second
    // one.
    if ((r = ldc_close(name)) < 0)
        return r;
    int32_t key = ldc_key(name);
    int n = rsvslt(st.table, key);
    if (n < 0)
        return n;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    auto *c = static_cast<ldc_conn *>(kvg_malloc(pool, sizeof(ldc_conn)));
    if (!c)
        return -errlast();
    *c = ldc_conn{pool, key, 0, {}, 1, 0, nullptr};
    // Copies at most four bytes into a zeroed five-byte field, so the name stays terminated.
    std::strncpy(c->name, name, LDC_NAMEMAX);
    int mode = ldc_bindmode(a->ntexts) | (a->tls ? LDC_TLS : 0);
    static const char16_t empty[1] = {0};
    // Texts that were not given are sent as empty strings: with ntexts 2, host and user are passed
    // and the password is empty.
    ldc_connreq q{a->port,
                  mode,
                  {a->host, a->ntexts >= 2 ? a->user : empty, a->ntexts >= 3 ? a->password : empty,
                   a->tls ? a->tlstext[0] : empty, a->tls ? a->tlstext[1] : empty,
                   a->tls ? a->tlstext[2] : empty}};
    r = open_channel();
    if (r >= 0) {
        c->channel = r;
        r = ldc_rqconn(c->channel, &q);
    }
    if (r < 0) {
        kvg_free(pool);
        return r;
    }
    // On success r is the server's connection number. The entry enters the table only now, fully
    // filled in.
    c->server = r;
    return slt_set(st.table, n, c);
}

int ldc_search(const ldc_search_args *a, int32_t *fstat)
{
    if (a->sizelimit < 0 || a->sizelimit > LDC_LIMITMAX || a->timelimit < 0 || a->timelimit > LDC_LIMITMAX)
        return seterr(E_KIND, "Sized");
    if (!a->filter || !a->filter[0])
        return seterr(LDC_ERRDIR, "no filter");
    ldc_conn *c = conn_of(a->name);
    if (!c)
        return seterr(E_NOCLASS, "");
    // The previous search ends here even if the new one fails later.
    drop_search(c);
    ldc_srch *s = nullptr;
    uint8_t *names = nullptr;
    int namesize = 0;
    uint16_t *namelen = nullptr;
    int r = make_search(a, &s, &names, &namesize, &namelen);
    if (r < 0)
        return r;
    ldc_searchreq q{c->server, a->scope,  s->n,         s->fld,       names,  namesize, namelen,
                    a->base,   a->filter, a->sizelimit, a->timelimit, s->buf, s->size};
    r = ldc_rqsearch(c->channel, &q);
    if (r == LDC_FOUND)
        r = ldc_unpack(s->buf, s->size, s->n, s->fld, store, s);
    if (r >= 0)
        *fstat = r == LDC_NONE ? LDC_NONE : LDC_FOUND;
    // r is 0 only when an entry was found and unpacked; LDC_NONE is positive and errors are
    // negative. In all other cases, and for a base search, the context is released at once.
    if (r == 0 && a->scope != LDC_BASE)
        c->srch = s;
    else
        clsdelete(s->cls);
    return r < 0 ? r : 0;
}

int ldc_next(const char *name, int32_t *fstat)
{
    ldc_conn *c = conn_of(name);
    if (!c)
        return seterr(E_NOCLASS, "");
    // No search is kept after a base search, an empty result or the last entry; that counts as no
    // entry, not as an error.
    if (!c->srch) {
        *fstat = LDC_NONE;
        return 0;
    }
    *fstat = 0;
    ldc_srch *s = c->srch;
    int r = ldc_rqnext(c->channel, c->server, s->buf, s->size);
    if (r == LDC_NONE) {
        *fstat = LDC_NONE;
        // Later calls then answer LDC_NONE without a request.
        drop_search(c);
        return 0;
    }
    if (r == LDC_FOUND)
        r = ldc_unpack(s->buf, s->size, s->n, s->fld, store, s);
    // An error leaves the search attached to the connection.
    return r < 0 ? r : 0;
}
