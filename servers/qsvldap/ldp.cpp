// qsvldap's operations over the directory client library.
#include "servers/qsvldap/ldp.h"

#include <cstring>
#include <ldap.h>
#include <sys/time.h>

#include "comm/chan.h"
#include "comm/srv.h"
#include "engine/data/ldc.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/wstr.h"

namespace {

// A search whose entries are still being read.  Everything, this record
// included, lives in pool (the pool that came with request 2).
struct ldp_search {
    pool_hdl pool;
    int msgid;
    int n;
    fld_desc *fld;
    char **names;
    uint8_t *taken; // per attribute: already stored for this entry
    uint8_t *buf;
    int32_t size;
};

struct ldp_conn {
    LDAP *ld;           // null: free slot
    ldp_search *search; // pending search, or null
};

// The program's state: the connection table, slots 1..8 on the wire.
struct ldp_state {
    ldp_conn conn[LDC_NCONN];
} st;

// ---------------------------------------------------------------- errors

// Directory result code -> status 5 (no such object, 80) or error 93 with
// the library's text.  A code of 0 or less is replaced by the session's.
int ldp_errstr(LDAP *ld, int code)
{
    if (code <= 0 && ld)
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    if (code == LDAP_NO_SUCH_OBJECT || code == LDAP_OTHER)
        return LDC_NONE;
    return seterr(LDC_ERRDIR, ldap_err2string(code));
}

ldp_conn *conn_at(int32_t n)
{
    return n >= 1 && n <= LDC_NCONN && st.conn[n - 1].ld ? &st.conn[n - 1] : nullptr;
}

// ---------------------------------------------------------------- connect

// A host goes into the directory URL as it stands, so it may hold only the
// characters of a host name or an address (an IPv6 address is bracketed).
bool host_ok(const char *h)
{
    if (!*h)
        return false;
    for (; *h; h++) {
        unsigned char c = uint8_t(*h);
        if (!(c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%'))
            return false;
    }
    return true;
}

// "ldap://host:port" (389 when port <= 0) or, with TLS, "ldaps://host:port"
// (the scheme's own port when port <= 0).
void make_url(char *url, size_t size, const char *host, int32_t port, bool tls)
{
    bool v6 = std::strchr(host, ':') && host[0] != '[';
    const char *lb = v6 ? "[" : "", *rb = v6 ? "]" : "";
    if (port <= 0 && !tls)
        port = LDAP_PORT;
    if (port > 0)
        snprintf(url, size, "%s://%s%s%s:%d", tls ? "ldaps" : "ldap", lb, host, rb, int(port));
    else
        snprintf(url, size, "ldaps://%s%s%s", lb, host, rb);
}

// Simple bind, waiting for its result.  Any non-zero result is error 93
// with the library's text for it.
int ldp_bind(LDAP *ld, const char *user, const char *password)
{
    berval cred{};
    cred.bv_val = const_cast<char *>(password);
    cred.bv_len = password ? std::strlen(password) : 0;
    int msgid = 0;
    int rc = ldap_sasl_bind(ld, user, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS)
        return seterr(LDC_ERRDIR, ldap_err2string(rc));
    LDAPMessage *res = nullptr;
    if (ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res) <= 0) {
        rc = LDAP_SERVER_DOWN;
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
        if (res)
            ldap_msgfree(res);
        return seterr(LDC_ERRDIR, ldap_err2string(rc));
    }
    int code = 0;
    rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1);
    if (rc == LDAP_SUCCESS)
        rc = code;
    return rc == LDAP_SUCCESS ? 0 : seterr(LDC_ERRDIR, ldap_err2string(rc));
}

// Steps after the handle exists: protocol version, TLS, bind.
int ldp_open(LDAP *ld, const ldp_connargs *a)
{
    int v3 = LDAP_VERSION3;
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3) != LDAP_OPT_SUCCESS)
        return ldp_errstr(ld, 0);
    if (a->mode & LDC_TLS) {
        // The certificate-authority file is an option of this handle; a new
        // TLS context makes the handle's options take effect.
        if (a->text[3][0] && ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, a->text[3]) != LDAP_OPT_SUCCESS)
            return ldp_errstr(ld, 0);
        int server = 0;
        if (ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server) != LDAP_OPT_SUCCESS)
            return ldp_errstr(ld, 0);
        // The connection is already under TLS: the answer to this request
        // does not matter.
        ldap_start_tls_s(ld, nullptr, nullptr);
    }
    switch (a->mode & LDC_BIND_MASK) {
    case LDC_BIND_ANON: return ldp_bind(ld, nullptr, nullptr);
    case LDC_BIND_SIMPLE: return ldp_bind(ld, a->text[1], a->text[2]);
    default: return seterr(E_BADARG, "incorrect mode");
    }
}

int ldp_connect(rq_call *c)
{
    auto *a = static_cast<ldp_connargs *>(c->rec);
    int slot = 0;
    while (slot < LDC_NCONN && st.conn[slot].ld)
        slot++;
    if (slot == LDC_NCONN)
        return seterr(E_NFILES, "LDAP Server");
    if (!host_ok(a->text[0]))
        return seterr(LDC_ERRDIR, "LDAP init");
    char url[600];
    make_url(url, sizeof url, a->text[0], a->port, (a->mode & LDC_TLS) != 0);
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url) != LDAP_SUCCESS || !ld)
        return seterr(LDC_ERRDIR, "LDAP init");
    int r = ldp_open(ld, a);
    if (r < 0) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return r;
    }
    st.conn[slot] = ldp_conn{ld, nullptr};
    return slot + 1;
}

// ---------------------------------------------------------------- entries

void put_wchar(uint8_t *p, char16_t c) { be_put16(p, c); }

// Stores the values of one attribute into its descriptor's area.
void store_values(const fld_desc &f, berval **vals, uint8_t *buf)
{
    int el = ldc_elsize(f.kind, f.elen);
    int count = ldap_count_values_len(vals);
    int k = count < f.dim ? count : f.dim;
    for (int i = 0; i < k; i++) {
        uint8_t *e = buf + f.offset + i * el;
        const berval *v = vals[i];
        int len = v->bv_len > 0x7FFFFFF ? 0x7FFFFFF : int(v->bv_len);
        switch (f.kind) {
        case K_WSTR:
            // At most elen characters and the zero character.
            utf8ntobe(e, v->bv_val, f.elen + 1, len);
            break;
        case K_BLOCK: {
            int m = len < el - 4 ? len : el - 4;
            be_put32(e, uint32_t(m));
            std::memcpy(e + 4, v->bv_val, size_t(m));
            break;
        }
        default: { // K_STR: each byte as a backslash and two hex digits
            static const char hex[] = "0123456789abcdef";
            int room = (el - 4 - 2) / 6;
            int m = len < room ? len : room;
            uint8_t *p = e + 4;
            for (int j = 0; j < m; j++) {
                auto b = uint8_t(v->bv_val[j]);
                put_wchar(p, '\\');
                put_wchar(p + 2, char16_t(hex[b >> 4]));
                put_wchar(p + 4, char16_t(hex[b & 15]));
                p += 6;
            }
            put_wchar(p, 0);
            be_put32(e, uint32_t(6 * m));
            break;
        }
        }
    }
}

// Whether the entry's attribute name (any case) is requested name (upper).
bool same_name(const char *attr, const char *name)
{
    for (; *attr && *name; attr++, name++) {
        char c = *attr;
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != *name)
            return false;
    }
    return *attr == *name;
}

// Fills the search's buffer from one entry.  The buffer is cleared first,
// so an attribute missing from this entry reads empty rather than keeping
// an earlier entry's values.
int ldapsr(LDAP *ld, LDAPMessage *entry, ldp_search *s)
{
    std::memset(s->buf, 0, size_t(s->size));
    std::memset(s->taken, 0, size_t(s->n));
    int r = 0, next = 0;
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, entry, &ber); a; a = ldap_next_attribute(ld, entry, ber)) {
        // The requested pairs in request order, from the one after the last
        // match round to it: a pair is taken once per entry.
        int j = -1;
        for (int t = 0; t < s->n && j < 0; t++) {
            int k = (next + t) % s->n;
            if (!s->taken[k] && same_name(a, s->names[k]))
                j = k;
        }
        if (j < 0) {
            r = seterr(E_BADARG, a);
            ldap_memfree(a);
            break;
        }
        s->taken[j] = 1;
        next = j + 1;
        berval **vals = ldap_get_values_len(ld, entry, a);
        ldap_memfree(a);
        if (!vals) {
            int code = 0;
            ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
            if (code != 0) {
                r = ldp_errstr(ld, code);
                break;
            }
            continue;
        }
        store_values(s->fld[j], vals, s->buf);
        ldap_value_free_len(vals);
    }
    if (ber)
        ber_free(ber, 0);
    return r;
}

// ---------------------------------------------------------------- search

void drop_search(ldp_conn *c)
{
    if (!c->search)
        return;
    ldap_abandon_ext(c->ld, c->search->msgid, nullptr, nullptr);
    kvg_free(c->search->pool);
    c->search = nullptr;
}

// The next message of the search: 0 with the buffer filled from an entry;
// otherwise the search is over (*over set): 5 when it ended without error.
// References are passed over.
int next_entry(ldp_conn *c, ldp_search *s, bool *over)
{
    *over = true;
    for (;;) {
        LDAPMessage *msg = nullptr;
        int rc = ldap_result(c->ld, s->msgid, LDAP_MSG_ONE, nullptr, &msg);
        if (rc <= 0) {
            if (msg)
                ldap_msgfree(msg);
            return ldp_errstr(c->ld, 0);
        }
        if (rc == LDAP_RES_SEARCH_ENTRY) {
            *over = false;
            int r = ldapsr(c->ld, ldap_first_entry(c->ld, msg), s);
            ldap_msgfree(msg);
            return r;
        }
        if (rc == LDAP_RES_SEARCH_REFERENCE) {
            ldap_msgfree(msg);
            continue;
        }
        int code = 0;
        rc = ldap_parse_result(c->ld, msg, &code, nullptr, nullptr, nullptr, nullptr, 1);
        if (rc != LDAP_SUCCESS)
            code = rc;
        return code == LDAP_SUCCESS ? LDC_NONE : ldp_errstr(c->ld, code);
    }
}

int ldapsft(rq_call *rc)
{
    auto *a = static_cast<ldp_searchargs *>(rc->rec);
    ldp_conn *c = conn_at(a->conn);
    if (!c)
        return seterr(E_BADARG, "ldapsft");
    if (a->scope < LDC_BASE || a->scope > LDC_SUBTREE)
        return seterr(E_BADARG, "ldapsft, invalid mod");
    drop_search(c);
    auto *s = static_cast<ldp_search *>(kvg_malloc(a->pool, sizeof(ldp_search)));
    auto *taken = s ? static_cast<uint8_t *>(kvg_malloc(a->pool, size_t(a->n) + 1)) : nullptr;
    if (!taken) {
        a->pool = 0; // freed by the failed allocation
        return -errlast();
    }
    *s = ldp_search{a->pool, 0, a->n, a->fld, a->names, taken, a->buf, a->size};

    // Without attributes, ask for none rather than for all of them.
    static char no_attrs[] = "1.1";
    char *none[2] = {no_attrs, nullptr};
    timeval tv{a->timelimit, 0};
    int r = ldap_search_ext(c->ld, a->base, a->scope, a->filter, a->n ? a->names : none, 0, nullptr, nullptr,
                            a->timelimit ? &tv : nullptr, a->sizelimit, &s->msgid);
    if (r != LDAP_SUCCESS)
        return ldp_errstr(c->ld, r);
    bool over = false;
    r = next_entry(c, s, &over);
    if (r == LDC_FOUND && a->scope != LDC_BASE) {
        c->search = s;
        a->pool = 0; // the search keeps it
        return r;
    }
    ldap_abandon_ext(c->ld, s->msgid, nullptr, nullptr);
    if (r == LDC_NONE)
        std::memset(a->buf, 0, size_t(a->size));
    return r;
}

int ldapsnx(rq_call *rc)
{
    ldp_conn *c = conn_at(rc->l[0]);
    if (!c)
        return seterr(E_BADARG, "ldapsnx");
    if (!c->search)
        return LDC_NONE;
    ldp_search *s = c->search;
    bool over = false;
    int r = next_entry(c, s, &over);
    if (r == LDC_FOUND) {
        rc->buf = s->buf;
        rc->n = s->size;
    } else if (over) {
        drop_search(c);
    }
    return r;
}

int ldp_close(rq_call *rc)
{
    int32_t n = rc->l[0];
    if (n < 1 || n > LDC_NCONN)
        return seterr(E_BADARG, "ldp_close");
    ldp_conn *c = &st.conn[n - 1];
    if (!c->ld)
        return 0;
    drop_search(c);
    // The library releases the handle whatever the unbind answers, so the
    // slot is cleared in every case.
    int r = ldap_unbind_ext_s(c->ld, nullptr, nullptr);
    *c = ldp_conn{};
    return r == LDAP_SUCCESS ? 0 : seterr(LDC_ERRDIR, ldap_err2string(r));
}

// ---------------------------------------------------------------- decoders

// Reads n raw bytes of the request into a new block of *pool.  Without a
// pool (an earlier failure) or when no block can be had, the bytes are read
// and dropped so the channel stays in step; *pool then becomes 0.
int take(int ch, pool_hdl *pool, size_t n, uint8_t **out)
{
    *out = nullptr;
    if (*pool) {
        *out = static_cast<uint8_t *>(kvg_malloc(*pool, n + 1));
        if (!*out)
            *pool = 0; // a failed allocation frees the pool
    }
    if (*out)
        return com_get(ch, *out, int(n));
    uint8_t scratch[512];
    while (n > 0) {
        int k = n < sizeof scratch ? int(n) : int(sizeof scratch);
        int r = com_get(ch, scratch, k);
        if (r < 0)
            return r;
        n -= size_t(k);
    }
    return 0;
}

// A wide text of count characters from the channel, converted to UTF-8 in
// the pool.  Null when the pool is gone.
int take_text(int ch, pool_hdl *pool, int count, char **out)
{
    uint8_t *be = nullptr;
    *out = nullptr;
    int r = take(ch, pool, size_t(2 * count + 2), &be);
    if (r < 0 || !be)
        return r;
    be[2 * count] = be[2 * count + 1] = 0; // the text ends where its count says
    auto *u = static_cast<char *>(kvg_malloc(*pool, size_t(3 * count + 1)));
    if (!u) {
        *pool = 0;
        return 0;
    }
    int n = 0;
    betoutf8(u, be, 3 * count + 1, &n);
    *out = u;
    return 0;
}

int reply_status(int ch, int r) { return com_sndst(ch, r), r; }

int ldp_rdconn(rq_call *c, rq_slot slot)
{
    ldp_connargs a{};
    a.port = rq_long();
    a.mode = rq_byte();
    int count[6];
    for (int &n : count)
        n = uint16_t(rq_short());
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    int r = 0;
    for (int i = 0; i < 6 && r >= 0; i++)
        r = take_text(c->channel, &pool, count[i], &a.text[i]);
    if (r >= 0 && !pool)
        r = seterr(E_NOMEM, "ldp_rdconn");
    if (r >= 0) {
        c->rec = &a;
        r = slot(c);
    }
    if (pool)
        kvg_free(pool);
    return reply_status(c->channel, r);
}

// Splits the name block at its zero bytes, checking each name against its
// announced length.
int split_names(const uint8_t *blk, int size, const uint16_t *len, int n, char **names)
{
    int pos = 0;
    for (int i = 0; i < n; i++) {
        if (pos + len[i] >= size || blk[pos + len[i]] != 0 ||
            int(strnlen(reinterpret_cast<const char *>(blk) + pos, len[i])) != len[i])
            return seterr(E_BADARG, "ldp_rdsearch");
        names[i] = reinterpret_cast<char *>(const_cast<uint8_t *>(blk)) + pos;
        pos += len[i] + 1;
    }
    names[n] = nullptr;
    return pos == size ? 0 : seterr(E_BADARG, "ldp_rdsearch");
}

// Request 2: the fixed arguments from the frame, then descriptors, name
// block, base and filter from the channel.
int read_search(int ch, ldp_searchargs *a)
{
    a->conn = rq_long();
    a->scope = rq_byte();
    a->n = uint16_t(rq_short());
    int namesize = uint16_t(rq_short());
    a->size = uint16_t(rq_short());
    // The name lengths are in the frame, so there are at most as many as
    // the frame holds.
    uint16_t len[SRV_REQMAX / 2];
    int nlen = a->n < int(SRV_REQMAX / 2) ? a->n : int(SRV_REQMAX / 2);
    for (int i = 0; i < nlen; i++)
        len[i] = uint16_t(rq_short());
    int nbase = uint16_t(rq_short()), nfilter = uint16_t(rq_short());
    a->sizelimit = rq_long();
    a->timelimit = rq_long();

    a->pool = kvg_newpool(nullptr, nullptr);
    if (a->pool) {
        a->fld = static_cast<fld_desc *>(kvg_malloc(a->pool, sizeof(fld_desc) * size_t(a->n + 1)));
        a->names =
            a->fld ? static_cast<char **>(kvg_malloc(a->pool, sizeof(char *) * size_t(a->n + 1))) : nullptr;
        if (!a->names)
            a->pool = 0;
    }
    for (int i = 0; i < a->n; i++) {
        uint8_t rec[DRV_FLDREC];
        int r = com_get(ch, rec, DRV_FLDREC);
        if (r < 0)
            return r;
        if (a->pool)
            fld_get(rec, &a->fld[i]);
    }
    uint8_t *blk = nullptr, *buf = nullptr;
    int r = take(ch, &a->pool, size_t(namesize), &blk);
    if (r >= 0)
        r = take_text(ch, &a->pool, nbase, &a->base);
    if (r >= 0)
        r = take_text(ch, &a->pool, nfilter, &a->filter);
    if (r < 0)
        return r;
    if (a->pool && !(buf = static_cast<uint8_t *>(kvg_malloc(a->pool, size_t(a->size) + 1))))
        a->pool = 0;
    if (!a->pool)
        return seterr(E_NOMEM, "ldp_rdsearch");
    std::memset(buf, 0, size_t(a->size));
    a->buf = buf;
    if (a->n > nlen)
        return seterr(E_BADARG, "ldp_rdsearch");
    if ((r = split_names(blk, namesize, len, a->n, a->names)) < 0)
        return r;
    return ldc_check(a->fld, a->n, a->size);
}

int ldp_rdsearch(rq_call *c, rq_slot slot)
{
    ldp_searchargs a{};
    int r = read_search(c->channel, &a);
    if (r >= 0) {
        c->rec = &a;
        r = slot(c);
    }
    if (r == LDC_FOUND || r == LDC_NONE) {
        uint8_t *b = rq_reply(1 + a.size);
        if (b) {
            b[0] = uint8_t(r);
            std::memcpy(b + 1, a.buf, size_t(a.size));
            com_snd(c->channel, b, 1 + a.size);
        } else {
            r = reply_status(c->channel, -errlast());
        }
    } else {
        reply_status(c->channel, r);
    }
    if (a.pool)
        kvg_free(a.pool);
    return r;
}

int ldp_rdnext(rq_call *c, rq_slot slot)
{
    c->l[0] = rq_long();
    int r = slot(c);
    if (r != LDC_FOUND)
        return reply_status(c->channel, r);
    uint8_t *b = rq_reply(1 + c->n);
    if (!b)
        return reply_status(c->channel, -errlast());
    b[0] = uint8_t(r);
    std::memcpy(b + 1, c->buf, size_t(c->n));
    com_snd(c->channel, b, 1 + c->n);
    return r;
}

int ldp_rdclose(rq_call *c, rq_slot slot)
{
    c->l[0] = rq_long();
    return reply_status(c->channel, slot(c));
}

// ---------------------------------------------------------------- the table

// State 0 takes codes 1..5 (transitions 1..5); states 1..5 fall back to 0.
constexpr rq_state states[] = {
    {nullptr, nullptr, 0, 0},     {nullptr, ldp_rdconn, 0, -1},  {nullptr, ldp_rdsearch, 0, -1},
    {nullptr, ldp_rdnext, 0, -1}, {nullptr, ldp_rdclose, 0, -1}, {nullptr, rqs_text, 0, -1},
};
constexpr rq_trans trans[] = {
    {-1, -1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0},
};
constexpr rq_table table{states, 6, trans, 6};
constexpr rq_slot slots[] = {nullptr, ldp_connect, ldapsft, ldapsnx, ldp_close, rq_lasterr};

} // namespace

const rq_table *ldp_table() { return &table; }
const rq_slot *ldp_slots() { return slots; }

int ldp_dispatch(int channel, int handle, const uint8_t *data, int length)
{
    return rq_exec(&table, slots, channel, handle, 0, data, length);
}

void ldp_closeall()
{
    for (ldp_conn &c : st.conn) {
        if (c.ld) {
            drop_search(&c);
            ldap_unbind_ext_s(c.ld, nullptr, nullptr);
            c = ldp_conn{};
        }
    }
}
