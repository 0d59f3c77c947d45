// Column items: layout of a table's buffers, binds and defines, and the
// conversions between the record's stored forms and the database's
// external forms, long values included.
#include <cstring>

#include "runtime/be.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "servers/oracle/ora.h"

namespace {

ora_sess &S() { return ora_s(); }

// Size of one element as the record stores it, taken from kind and length byte. It can differ from
// it->size, the size of the external buffer: a date is 3 or 4 bytes in the record but 7 in the
// buffer.
int stlen(const col_item *it) { return typsize(pk_kind(it->kindc), it->lenp); }

// Rounds up to a multiple of 16: 17 gives 32, while 16 stays 16.
int align16(int n) { return (n + 15) & ~15; }

// Reserves size bytes at the end of a buffer string, aligned to 16 when
// asked; gives the offset.
int place(var_str *vs, int size, bool align, int16_t *off)
{
    // With length 7 and an aligned request for 8 bytes, the item lands at 16 and the string's
    // length becomes 24; the gap in between is left unused.
    int at = align ? align16(vs->length) : vs->length;
    // Tested before the casts below, which narrow the length to 16 bits and the offset to a signed
    // 16 bits.
    if (at + size > ORA_BINDAREA)
        return seterr(E_NOMEM, "offset > 0x8000:too many values");
    int r;
    // Reserves the alignment gap together with the item. length is raised only after this
    // succeeds, so a failed call leaves the string's length as it was.
    if ((r = varstr_reserve(vs, at + size - vs->length)) < 0)
        return r;
    vs->length = uint16_t(at + size);
    *off = int16_t(at);
    return 0;
}

// The buffer of a new item of the given kind: external type, size, place.
int layout(col_item *it, var_str *vs, bool bindarea)
{
    int kind = pk_kind(it->kindc);
    int t = typora(kind);
    if (t < 0)
        return t;
    it->type = uint8_t(t);
    // A negative offset marks an item without a buffer of its own. Kinds that reach the default
    // case (bytes, floats, zero-terminated strings) keep it, and item_buf then hands out the
    // record bytes themselves.
    it->off = -1;
    int size = stlen(it);
    switch (kind) {
    // The comma operator sets the size first and then returns the result of place. 7 is the length
    // of the database's external date.
    case K_DATE: return it->size = 7, place(vs, 7, false, &it->off);
    case K_DEC:
    // 22 bytes hold the largest VARNUM: a length byte and up to 21 bytes of number.
    case K_BCD: return it->size = 22, place(vs, 22, false, &it->off);
    case K_SHORT:
    case K_INT: return it->size = uint32_t(size), place(vs, size, bindarea, &it->off);
    // One byte more than the stored field, so that a text filling the whole field still gets its
    // terminator.
    case K_STR8: return it->size = uint32_t(size + 1), place(vs, size + 1, false, &it->off);
    case K_WSTR: return it->size = uint32_t(size), place(vs, size, true, &it->off);
    case K_BLOCK:
    case K_STR: {
        // A locator cell: room for a pointer.
        it->size = sizeof(dbc_lob *);
        int r = place(vs, int(sizeof(dbc_lob *)), true, &it->off);
        if (r < 0)
            return r;
        dbc_lob *lob = nullptr;
        dbc_lobnew(S().env, &lob);
        // The cell holds the locator's pointer, not the long value. It is moved with memcpy here
        // and in item_lob, since the buffer is plain bytes.
        std::memcpy(item_buf(it), &lob, sizeof lob);
        return 0;
    }
    default: it->size = uint32_t(size); return 0;
    }
}

dbc_lob *item_lob(const col_item *it)
{
    dbc_lob *l = nullptr;
    std::memcpy(&l, item_buf(it), sizeof l);
    return l;
}

int csid_of(const col_item *it) { return it->type == ORA_T_WSTR ? DBC_CS_UTF16 : DBC_CS_LATIN1; }
// ORA_T_WSTR is a code of this program, not one the database gets to see: such an item goes out as
// an ordinary string, and csid_of marks it as UTF-16.
int exttype(const col_item *it) { return it->type == ORA_T_WSTR ? int(DBT_STR) : int(it->type); }
bool textual(const col_item *it) { return it->type == DBT_STR || it->type == ORA_T_WSTR; }

// ---- numbers

// A decimal rounded to f fraction digits, half away from zero, as the
// column of that scale keeps it.
int dec_round(dec_num *v, int f)
{
    // The limit of 60 also keeps the text below inside half: two characters, 60 zeros, the 5 and
    // the terminator make 64 of 72.
    if (dcbsgn(v) == 0 || f > 60)
        return 0;
    char half[72] = "0.";
    int n = 2;
    // Builds half a unit of the last kept digit. For f = 2 this is 0.005, so 1.235 becomes 1.240
    // and is cut to 1.24.
    for (int k = 0; k < f; k++)
        half[n++] = '0';
    half[n++] = '5';
    half[n] = 0;
    dec_num h;
    int r = strdcb(&h, half);
    if (r < 0)
        return r;
    // The last argument is set for a negative value, so that the half moves it away from zero too:
    // -1.235 goes to -1.240 and is cut to -1.24.
    if ((r = dcbadd(v, v, &h, dcbsgn(v) < 0)) < 0)
        return r;
    dcbcut(v, f);
    return 0;
}

// VARNUM of the sortable stored form (L bytes) into out (22 bytes).
void dsk_varnum(const uint8_t *d, int L, uint8_t *out)
{
    // Trailing zero bytes carry no digits. If nothing but the first byte is left the value is
    // zero, which has a fixed VARNUM form of one byte, 0x80.
    int n = L;
    while (n > 1 && d[n - 1] == 0)
        n--;
    if (n == 1) {
        out[0] = 1;
        out[1] = 0x80;
        return;
    }
    bool pos = d[0] & 0x80;
    int k = 1;
    out[k++] = d[0];
    // Positive digits are sent plus one. Negative ones are stored as complements, 99 minus the
    // digit, or 100 minus it for the last, and must go out as 101 minus the digit. So 45 in the
    // middle is stored as 54 and sent as 56, and 23 at the end is stored as 77 and sent as 78.
    // Stopping at k = 21 leaves room for the closing byte.
    for (int i = 1; i < n && k < 21; i++)
        out[k++] = uint8_t(d[i] + (pos || i == n - 1 ? 1 : 2));
    // A negative VARNUM ends with 102, which makes it sort below longer numbers with the same
    // leading digits.
    if (!pos && k < 22)
        out[k++] = 102;
    // The length byte does not count itself.
    out[0] = uint8_t(k - 1);
}

// The stored form (L bytes) of a fetched VARNUM; error 13 when its digits
// do not fit the field.
int varnum_dsk(const uint8_t *v, uint8_t *d, int L, const char *field)
{
    // Clearing the whole field first gives the zero padding that dsk_varnum later strips off
    // again.
    std::memset(d, 0, size_t(L));
    int len = v[0];
    if (len < 1 || len > 21)
        return seterr(E_OVERFLOW, field);
    bool pos = v[1] & 0x80;
    // last is the index of the final digit byte, with the closing 102 of a negative number left
    // out.
    int last = len;
    if (!pos && v[last] == 102)
        last--;
    // Zero: the exponent byte alone, or the form 128, 1, 102.
    if (len == 1 || last < 2 || (len == 3 && v[1] == 128 && v[2] == 1 && v[3] == 102)) {
        d[0] = 0x80;
        return 0;
    }
    // The exponent byte and the digits take exactly last bytes in the stored form, so a longer
    // number is refused instead of losing digits.
    if (last > L)
        return seterr(E_OVERFLOW, field);
    d[0] = v[1];
    // Undoes the offsets of dsk_varnum. The bytes 3, 193, 2, 24 give 193, 1, 23, which is 1.23.
    for (int i = 2; i <= last; i++)
        d[i - 1] = uint8_t(v[i] - (pos || i == last ? 1 : 2));
    return 0;
}

// ---- dates

int day_date7(day_num n, uint8_t *o)
{
    // Day number 0 has no calendar date of its own, so it travels as 31 December 1599 and skips
    // dt_split. date7_day maps that date back to 0.
    int y = 1599, m = 12, dd = 31, r;
    if (n != 0 && (r = dt_split(n, &y, &m, &dd)) < 0)
        return r;
    // Century and year within the century are each sent plus 100: 1599 becomes 115 and 199.
    o[0] = uint8_t(y / 100 + 100);
    o[1] = uint8_t(y % 100 + 100);
    o[2] = uint8_t(m);
    o[3] = uint8_t(dd);
    // Hour, minute and second are sent plus one, so three ones mean midnight.
    o[4] = o[5] = o[6] = 1;
    return 0;
}

int date7_day(const uint8_t *b, day_num *n)
{
    // The bytes 115 and 199 give 15 * 100 + 99 = 1599. The time bytes are not read, so a time of
    // day in the column is dropped.
    int y = (b[0] - 100) * 100 + b[1] - 100;
    if (y == 1599 && b[2] == 12 && b[3] == 31) {
        *n = 0;
        return 0;
    }
    return dt_make(n, y, b[2], b[3], 0);
}

// ---- long values

int lob_write(col_item *it, const char *field)
{
    ora_sess &s = S();
    dbc_lob *lob = item_lob(it);
    int fsize = stlen(it);
    // A long value in the record is a 4-byte big-endian length, counted in bytes, followed by the
    // data.
    uint32_t L = be_get32(it->data);
    bool clob = pk_kind(it->kindc) == K_STR;
    // The length comes from the record, so it is checked against the field before anything is read
    // by it. A CLOB holds 2-byte units, hence an even length.
    if (L > uint32_t(fsize - 4) || (clob && L % 2))
        return seterr(E_OVERFLOW, field);
    bool temp = false;
    if (!ora_ok(dbc_lobistemp(s.env, s.err, lob, &temp)))
        return ora_chkerr(0);
    // A locator that is already temporary is used again, so storing row after row does not create
    // a new temporary value each time.
    if (!temp && !ora_ok(dbc_lobcreatetemp(s.svc, s.err, lob, DBC_CS_UTF16, clob ? DBT_CLOB : DBT_BLOB)))
        return ora_chkerr(0);
    if (L == 0) {
        if (!ora_ok(dbc_lobtrim(s.svc, s.err, lob, 0)))
            return ora_chkerr(0);
        return ora_ok(dbc_lobsetempty(s.env, s.err, lob)) ? 0 : ora_chkerr(0);
    }
    uint32_t piece = 0;
    if (!ora_ok(dbc_lobchunk(s.svc, s.err, lob, &piece)))
        return ora_chkerr(0);
    if (piece == 0)
        piece = 4096;
    // An even piece size keeps a 2-byte unit from being split between two writes.
    piece &= ~1u;
    const uint8_t *src = it->data + 4;
    uint8_t *work = nullptr;
    // CLOB units are big-endian in the record and are sent in the machine's own order. The swap
    // goes into a work copy, so the record stays unchanged.
    if (clob) {
        work = static_cast<uint8_t *>(kvg_malloc(s.pool, L));
        if (!work)
            return -errlast();
        for (uint32_t k = 0; k < L; k += 2) {
            char16_t c = char16_t(be_get16(src + k));
            std::memcpy(work + k, &c, 2);
        }
        src = work;
    }
    uint32_t us = clob ? 2 : 1, done = 0;
    int r = 0;
    while (done < L) {
        uint32_t n = L - done < piece ? L - done : piece;
        // With L = 10000 and pieces of 4096, the calls are first (4096), next (4096) and last
        // (1808). A value that fits in one piece is sent as one.
        int how = L <= piece      ? DBC_ONE_PIECE
                  : done == 0     ? DBC_FIRST_PIECE
                  : done + n == L ? DBC_LAST_PIECE
                                  : DBC_NEXT_PIECE;
        // For a CLOB, amount and offset count 2-byte units, and offsets start at 1: after 4096
        // bytes the next write is at 2049.
        uint32_t amt = n / us;
        int st =
            dbc_lobwrite(s.svc, s.err, lob, &amt, done / us + 1, src + done, n, how, clob ? DBC_CS_UTF16 : 0);
        // DBC_NEED_DATA is the normal answer while pieces are still to come. A real error leaves
        // by break, not return, so that the work copy is freed.
        if (!ora_ok(st) && st != DBC_NEED_DATA) {
            r = ora_chkerr(0);
            break;
        }
        done += n;
    }
    if (work)
        kvg_memfree(s.pool, work);
    if (r)
        return r;
    // A reused locator may still hold a longer value from an earlier row; trimming to the new
    // length removes its tail.
    return ora_ok(dbc_lobtrim(s.svc, s.err, lob, L / us)) ? 0 : ora_chkerr(0);
}

int lob_read(col_item *it, const char *field)
{
    ora_sess &s = S();
    dbc_lob *lob = item_lob(it);
    bool clob = pk_kind(it->kindc) == K_STR;
    int fsize = stlen(it);
    uint32_t len = 0;
    if (!ora_ok(dbc_loblength(s.svc, s.err, lob, &len)))
        return ora_chkerr(0);
    // The length of a CLOB comes in characters, taken here as 2 bytes each. 64 bits keep the
    // doubling from wrapping before the check against the field.
    uint64_t bytes = clob ? uint64_t(len) * 2 : len;
    // Bounded by the field: length word, the bytes, a CLOB's zero pair.
    if (bytes + 4 + (clob ? 2 : 0) > uint64_t(fsize))
        return seterr(E_OVERFLOW, field);
    // The length word counts the data bytes alone, not itself or the closing zero pair.
    be_put32(it->data, uint32_t(bytes));
    if (clob)
        be_put16(it->data + 4 + bytes, 0);
    if (len == 0)
        return 0;
    uint32_t piece = 0;
    if (!ora_ok(dbc_lobchunk(s.svc, s.err, lob, &piece)))
        return ora_chkerr(0);
    if (piece == 0)
        piece = 4096;
    piece &= ~1u;
    // A chunk size of 1 rounds down to 0 above; two bytes are the least that move a whole unit.
    if (piece == 0)
        piece = 2;
    uint32_t amount = piece < bytes ? piece : uint32_t(bytes);
    uint8_t *work = nullptr;
    if (clob) {
        work = static_cast<uint8_t *>(kvg_malloc(s.pool, amount));
        if (!work)
            return -errlast();
    }
    uint32_t us = clob ? 2 : 1, off = 1, at = 4;
    int st, r = 0;
    do {
        // Asks for everything that is left, in units: with 5000 characters and off = 2049, that is
        // 2952. amount limits what one call puts into the buffer.
        uint32_t amt = uint32_t(bytes) / us - (off - 1);
        uint8_t *dst = clob ? work : it->data + at;
        st = dbc_lobread(s.svc, s.err, lob, &amt, off, dst, amount, clob ? DBC_CS_UTF16 : 0);
        if (!ora_ok(st) && st != DBC_NEED_DATA) {
            r = ora_chkerr(0);
            break;
        }
        // Checked before the units are copied and at moves on, so a CLOB whose read returns more
        // than the announced length does not run over the next field.
        if (uint64_t(at) + uint64_t(amt) * us > uint64_t(4 + bytes)) {
            r = seterr(E_OVERFLOW, field);
            break;
        }
        if (clob)
            for (uint32_t k = 0; k < amt; k++) {
                char16_t c;
                std::memcpy(&c, work + 2 * k, 2);
                be_put16(it->data + at + 2 * k, c);
            }
        at += amt * us;
        off += amt;
        // A read that brings nothing ends the loop even if more data is announced, as it would
        // otherwise never finish.
        if (amt == 0)
            break;
    } while (st == DBC_NEED_DATA);
    if (work)
        kvg_memfree(s.pool, work);
    return r;
}

const char *fieldname(const col_item *it)
{
    // Items know their record address only; the name comes from the table
    // that owns the address.
    ora_sess &s = S();
    for (int h = 1; h < ORA_TABS; h++) {
        ora_tab *t = s.tabs[h];
        // Items that point outside the record of each open table, such as slots bound to a
        // program's own values, match nothing and end with the empty name.
        if (!t || it->data < t->rec || it->data >= t->rec + t->reclen)
            continue;
        uint32_t off = uint32_t(it->data - t->rec);
        for (int f = 0; f < t->nfld; f++) {
            uint32_t sz = uint32_t(typsize(t->flds[f].kind, t->flds[f].lenp)) * t->flds[f].dim;
            if (off >= t->flds[f].off && off < t->flds[f].off + sz)
                return t->flds[f].name;
        }
    }
    return "";
}

} // namespace

uint8_t *item_buf(const col_item *it)
{
    // The address is worked out on each call, because items keep an offset and not a pointer; the
    // offset stays valid if the buffer string's text moves.
    return it->off < 0 ? it->data : reinterpret_cast<uint8_t *>(it->buf->text) + it->off;
}

// Row ids are not handled here; ora_cel_init and sql_bindslot set their type directly.
int typora(int kind)
{
    switch (kind) {
    case K_BYTE: return DBT_UNSIGNED;
    case K_SHORT:
    case K_INT: return DBT_INT;
    case K_DEC:
    case K_BCD: return DBT_VARNUM;
    case K_FLOAT:
    case K_DBL: return DBT_FLOAT;
    case K_STR8:
    case K_STR8Z: return DBT_STR;
    case K_DATE: return DBT_DATE;
    case K_WSTR: return ORA_T_WSTR;
    case K_BLOCK: return DBT_BLOB;
    case K_STR: return DBT_CLOB;
    default: return seterr(E_BADARG, "typora");
    }
}

// Gives 0 when the described column suits the item's external type, 1 when it does not, and an
// error for an unknown type.
int cmptyp(const dbc_colinfo &col, int type)
{
    switch (type) {
    case DBT_INT:
    case DBT_FLOAT:
    case DBT_VARNUM: return col.type == DBT_NUMBER ? 0 : 1;
    case DBT_STR:
    case ORA_T_WSTR: return col.type == DBT_VARCHAR2 || col.type == DBT_LONG || col.type == DBT_CHAR ? 0 : 1;
    case DBT_DATE: return col.type == DBT_DATE ? 0 : 1;
    // A byte reaches 255, so its column must be a number of precision 3.
    case DBT_UNSIGNED: return col.type == DBT_NUMBER && col.precision == 3 ? 0 : 1;
    case DBT_CLOB: return col.type == DBT_CLOB ? 0 : 1;
    case DBT_BLOB: return col.type == DBT_BLOB ? 0 : 1;
    default: return seterr(E_BADARG, "cmptyp");
    }
}

int ora_cel_init(int h)
{
    ora_sess &s = S();
    ora_tab *t = ora_tab_get(h);
    if (!t)
        return seterr(E_BADARG, "ora_cel_init");
    int r;
    // Offsets are given out from the start again, which makes those of an earlier layout invalid.
    t->colbuf.length = 0;
    int ncol = 0;
    // A dimension of 0 stands for a single element, here and in the loop that fills the items.
    for (int f = 0; f < t->nfld; f++)
        ncol += t->flds[f].dim ? t->flds[f].dim : 1;
    dbc_colinfo *desc = nullptr;
    if (t->flags & TF_CLIENTSQL) {
        // Described columns of the client's select, checked below.
        dbc_stmt *st = s.cur[CK_FOR][h];
        uint32_t n = 0;
        if (!st || !ora_ok(dbc_execute(s.svc, st, s.err, 0, DBC_DESCRIBE_ONLY)))
            return ora_chkerr(h);
        if (!ora_ok(dbc_attrget(st, s.err, DBA_PARAM_COUNT, &n)))
            return ora_chkerr(h);
        if (int(n) != ncol)
            return seterr(E_COUNT, t->name);
        // Positions count from 1. The spare entry lets desc[n] describe the same column as
        // items[n], whose entry 0 is the row id.
        desc = static_cast<dbc_colinfo *>(kvg_malloc(t->pool, sizeof(dbc_colinfo) * (n + 1)));
        if (!desc)
            return -errlast();
        for (uint32_t k = 1; k <= n; k++)
            if (!ora_ok(dbc_paramget(st, s.err, int(k), &desc[k])))
                return ora_chkerr(h);
    }
    t->items = static_cast<col_item *>(kvg_malloc(t->pool, sizeof(col_item) * size_t(ncol + 1)));
    if (!t->items)
        return -errlast();
    // The zeros matter: a scale1 of 0 later means that no digits were declared.
    std::memset(t->items, 0, sizeof(col_item) * size_t(ncol + 1));
    col_item &rid = t->items[0];
    // The row id item points at the session's slot for this handle, not into the record.
    rid.data = reinterpret_cast<uint8_t *>(&s.rowid[h]);
    rid.type = DBT_ROWID;
    rid.size = sizeof(dbc_rowid *);
    rid.off = -1;
    rid.kindc = pk_kindbyte(K_ROWID);
    int n = 1;
    for (int f = 0; f < t->nfld; f++) {
        ora_fld &fd = t->flds[f];
        if (fd.mode > 1)
            return seterr(E_BADARG, "ora_cel_init");
        fd.first = n;
        int esize = typsize(fd.kind, fd.lenp);
        for (int e = 0; e < (fd.dim ? fd.dim : 1); e++, n++) {
            col_item &it = t->items[n];
            // Each array element is a column of its own. At field offset 10 with 4-byte elements,
            // the third one is at 18.
            it.data = t->rec + fd.off + size_t(e) * size_t(esize);
            it.kindc = pk_kindbyte(fd.kind);
            it.lenp = fd.lenp;
            // A decimal declared with its digits keeps its fraction digits.
            if (fd.kind == K_DEC && fd.dec >= 100) {
                // dec holds integer digits times 100 plus fraction digits: 802 gives intdig 8 and
                // scale1 3. scale1 is one more than the fraction digits so that a declared scale
                // of 0 differs from none.
                it.scale1 = uint8_t(fd.dec % 100 + 1);
                it.intdig = uint8_t(fd.dec / 100);
            }
            it.buf = &t->colbuf;
            if ((r = layout(&it, &t->colbuf, false)) < 0)
                return r;
            if (desc && cmptyp(desc[n], it.type) != 0)
                return seterr(E_SHAPE, fd.name);
        }
    }
    // The count includes the row id item, so loops over the real columns run from 1 to below
    // nitems.
    t->nitems = n;
    if (desc)
        kvg_memfree(t->pool, desc);
    return 0;
}

int sql_bindslot(col_item *it, var_str *area, int kind, int len)
{
    std::memset(it, 0, sizeof *it);
    if (kind == K_ROWID) {
        // For a row id, len is not a length but the table handle whose slot is bound.
        if (len < 1 || len >= ORA_TABS)
            return seterr(E_BADARG, "sql_bindslot");
        it->data = reinterpret_cast<uint8_t *>(&ora_s().rowid[len]);
        it->type = DBT_ROWID;
        it->size = sizeof(dbc_rowid *);
        it->off = -1;
        it->kindc = pk_kindbyte(K_ROWID);
        return 0;
    }
    int t = typora(kind);
    if (t < 0)
        return t;
    // data stays null here. The caller has to point it at the value before cur_store or ora_bind
    // uses the slot.
    it->kindc = pk_kindbyte(kind);
    it->lenp = uint8_t(len);
    it->buf = area;
    it->type = uint8_t(t);
    if (kind == K_STR8Z || kind == K_BYTE || kind == K_FLOAT || kind == K_DBL) {
        // Bound from the value's own bytes, as the column items are: the
        // store writes nothing into a buffer for these kinds.
        it->off = -1;
        it->size = uint32_t(typsize(kind, len));
        return 0;
    }
    int size = kind == K_STR8 ? len + 1 : kind == K_DATE ? 7 : (kind == K_DEC || kind == K_BCD) ? 22 : len;
    if (kind == K_BLOCK || kind == K_STR)
        size = int(sizeof(dbc_lob *));
    it->size = uint32_t(size);
    // Unlike the column buffers, integers are aligned here. For a long value just the cell is
    // reserved, and the locator pointer has to be put there before it is used.
    bool align = kind == K_SHORT || kind == K_INT || kind == K_WSTR || kind == K_BLOCK || kind == K_STR;
    return place(area, size, align, &it->off);
}

int ora_bind(dbc_stmt *st, col_item **items)
{
    ora_sess &s = S();
    // The list ends at a null entry and a null list binds nothing. The address passed on is the
    // present one, so all slots must have their place in the area before this runs.
    for (int i = 0; items && items[i]; i++) {
        col_item *it = items[i];
        int max = 0;
        if (textual(it))
            max = it->type == ORA_T_WSTR ? int(3 * it->size / 2) : int(3 * it->size);
        if (!ora_ok(dbc_bindpos(st, s.err, i + 1, item_buf(it), int(it->size), exttype(it),
                                textual(it) ? csid_of(it) : 0, max)))
            return ora_chkerr(0);
    }
    return 0;
}

namespace {

int define_one(dbc_stmt *st, ora_tab *t, col_item *it, int pos)
{
    ora_sess &s = S();
    // The cell is about to receive a column's locator, so a temporary value left in it by
    // lob_write is given back first.
    if (it->type == DBT_CLOB || it->type == DBT_BLOB) {
        bool temp = false;
        dbc_lob *lob = item_lob(it);
        if (ora_ok(dbc_lobistemp(s.env, s.err, lob, &temp)) && temp)
            dbc_lobfreetemp(s.svc, s.err, lob);
    }
    // The fetch fills ind and rcode, from which gt_cel tells a null.
    if (!ora_ok(dbc_definepos(st, s.err, pos, item_buf(it), int(it->size), exttype(it), &it->ind, &it->rlen,
                              &it->rcode, textual(it) ? csid_of(it) : 0)))
        return ora_chkerr(t->handle);
    return 0;
}

} // namespace

int ora_define(dbc_stmt *st, ora_tab *t, int first, bool all)
{
    // The row id takes the first position when all columns are wanted from position 1 and the
    // table is not a view.
    int from = first == 1 && all && !(t->flags & TF_VIEW) ? 0 : 1;
    int pos = first;
    for (int n = from; n < t->nitems; n++, pos++)
        if (int r = define_one(st, t, &t->items[n], pos); r != 0)
            return r;
    // The next free position, so that the defines of another table can follow: four items from 1
    // on give 5.
    return pos;
}

int ora_defitems(dbc_stmt *st, ora_tab *t, int first, col_item **items, bool withrowid)
{
    int pos = first;
    // The caller's select list must have the row id first in the same cases, or the positions of
    // the items would be shifted by one.
    if (withrowid && !(t->flags & TF_VIEW)) {
        if (int r = define_one(st, t, &t->items[0], pos++); r != 0)
            return r;
    }
    for (int k = 0; items[k]; k++, pos++)
        if (int r = define_one(st, t, items[k], pos); r != 0)
            return r;
    return pos;
}

int cur_store(col_item **items, int count)
{
    for (int i = 0; i < count && items[i]; i++) {
        col_item *it = items[i];
        int kind = pk_kind(it->kindc);
        // Where the item has no buffer, b and it->data are the same address, so these kinds need
        // no copy.
        uint8_t *b = item_buf(it);
        int L = stlen(it);
        int r;
        switch (kind) {
        case K_ROWID:
        case K_BYTE:
        case K_FLOAT:
        case K_DBL: break;
        case K_STR8Z:
            // Oracle takes an empty string for null, so a single blank is stored instead, and
            // gt_cel turns it back into an empty one. For this kind the change is made in the
            // record itself.
            if (it->data[0] == 0) {
                it->data[0] = ' ';
                it->data[1] = 0;
            } else
                it->data[it->lenp] = 0;
            break;
        case K_SHORT: {
            int16_t v = int16_t(be_get16(it->data));
            std::memcpy(b, &v, 2);
            break;
        }
        case K_INT: {
            int32_t v = int32_t(be_get32(it->data));
            std::memcpy(b, &v, 4);
            break;
        }
        case K_DEC:
            // This stored form already has the digit order of a VARNUM, so without a declared
            // scale it is converted directly. Other decimals go through a dec_num.
            if (it->lenp >= 2 && !it->scale1) {
                dsk_varnum(it->data, L, b);
                break;
            }
            [[fallthrough]];
        case K_BCD: {
            val_rec v{};
            if ((r = ld_val(&v, it->data, kind, it->lenp, 0)) < 0)
                return r;
            if (it->scale1 && (r = dec_round(&v.decimal, it->scale1 - 1)) < 0)
                return r;
            // More integer digits than the column declares: refused, as the
            // database refuses a value larger than its precision.
            if (it->scale1 && v.decimal.n > 0 && v.decimal.exp > 0 &&
                2 * v.decimal.exp - (v.decimal.dig[0] < 10 ? 1 : 0) > it->intdig)
                return seterr(E_OVERFLOW, fieldname(it));
            dec_disk dd;
            if ((r = dcbdsk(&v.decimal, dd, DEC_DISK_LEN)) < 0)
                return r;
            dsk_varnum(dd, DEC_DISK_LEN, b);
            break;
        }
        case K_DATE: {
            // Short dates are 3 big-endian bytes, the others 4.
            day_num n = L == 3 ? day_num((it->data[0] << 16) | (it->data[1] << 8) | it->data[2])
                               : day_num(be_get32(it->data));
            if ((r = day_date7(n, b)) < 0)
                return r;
            break;
        }
        case K_STR8: {
            size_t n = strnlen(reinterpret_cast<const char *>(it->data), size_t(L));
            if (n == 0) {
                b[0] = ' ';
                b[1] = 0;
                break;
            }
            std::memcpy(b, it->data, n);
            b[n] = 0;
            break;
        }
        case K_WSTR: {
            int n = 0;
            // A text that fills the field has no terminator, so lenp bounds the search.
            while (n < it->lenp && be_get16(it->data + 2 * n))
                n++;
            if (n == 0) {
                char16_t c[2] = {u' ', 0};
                std::memcpy(b, c, 4);
                break;
            }
            for (int k = 0; k < n; k++) {
                char16_t c = char16_t(be_get16(it->data + 2 * k));
                std::memcpy(b + 2 * k, &c, 2);
            }
            std::memset(b + 2 * n, 0, 2);
            break;
        }
        case K_BLOCK:
        case K_STR:
            if ((r = lob_write(it, fieldname(it))) < 0)
                return r;
            // A positive result also means that the value was not written, so it ends the store
            // too.
            if (r > 0)
                return r;
            break;
        default: return seterr(E_KIND, "cur_store");
        }
    }
    return 0;
}

int gt_cel(col_item *it)
{
    int kind = pk_kind(it->kindc);
    // Either sign is enough. The record has no null, so each kind below turns it into its own
    // empty or zero value.
    bool null = it->rcode == 1405 || it->ind == -1;
    uint8_t *b = item_buf(it);
    int L = stlen(it);
    int r;
    switch (kind) {
    case K_ROWID: return 0;
    case K_BYTE:
        if (null)
            it->data[0] = 0;
        return 0;
    case K_FLOAT:
    case K_DBL:
        if (null)
            std::memset(it->data, 0, size_t(L));
        return 0;
    case K_SHORT:
    case K_INT: {
        // The buffer was filled by it->size but is read by L, so the two must agree.
        if ((it->size != 2 && it->size != 4) || int(it->size) != L)
            return seterr(E_KIND, "gt_cel");
        if (null) {
            std::memset(it->data, 0, size_t(L));
            return 0;
        }
        if (L == 2) {
            int16_t v;
            std::memcpy(&v, b, 2);
            be_put16(it->data, uint16_t(v));
        } else {
            int32_t v;
            std::memcpy(&v, b, 4);
            be_put32(it->data, uint32_t(v));
        }
        return 0;
    }
    case K_STR8:
    case K_STR8Z: {
        // A lone blank is what cur_store writes for an empty text, so a value that really was one
        // blank also comes back empty. A lone byte 1 is read the same way.
        bool empty = null || (b[0] == ' ' && b[1] == 0) || (b[0] == 1 && b[1] == 0);
        if (empty) {
            std::memset(it->data, 0, size_t(L));
            return 0;
        }
        if (it->off >= 0) {
            size_t n = strnlen(reinterpret_cast<const char *>(b), it->size);
            // The buffer is one byte longer than the field, so the text is cut to the field's
            // length and the rest cleared.
            if (n > it->lenp)
                n = it->lenp;
            std::memcpy(it->data, b, n);
            std::memset(it->data + n, 0, size_t(L) - n);
        } else {
            // Fetched in place: the text ends at its terminator, and what
            // a longer text left behind it must not stay in the record
            // (key comparisons read the whole element).
            size_t n = strnlen(reinterpret_cast<const char *>(it->data), size_t(L));
            std::memset(it->data + n, 0, size_t(L) - n);
        }
        return 0;
    }
    case K_DEC:
    case K_BCD: {
        const char *fn = fieldname(it);
        if (kind == K_DEC && it->lenp >= 2) {
            if (null) {
                std::memset(it->data, 0, size_t(L));
                it->data[0] = 0x80;
                return 0;
            }
            return varnum_dsk(b, it->data, L, fn);
        }
        dec_disk dd;
        if (null) {
            std::memset(dd, 0, sizeof dd);
            // 0x80 followed by zeros is the stored form of zero; all zeros would not be.
            dd[0] = 0x80;
        } else if ((r = varnum_dsk(b, dd, DEC_DISK_LEN, fn)) < 0)
            return r;
        // The remaining formats have no direct conversion: the VARNUM becomes a disk decimal, then
        // a dec_num, and st_val writes it in the field's own form.
        val_rec v{};
        v.kind = K_DEC;
        if ((r = dskdcb(dd, DEC_DISK_LEN, &v.decimal)) < 0)
            return r;
        return st_val(it->data, kind, it->lenp, &v, 0);
    }
    case K_DATE: {
        day_num n = 0;
        if (!null && (r = date7_day(b, &n)) < 0)
            return r;
        if (L == 3) {
            it->data[0] = uint8_t(n >> 16);
            it->data[1] = uint8_t(n >> 8);
            it->data[2] = uint8_t(n);
        } else
            be_put32(it->data, uint32_t(n));
        return 0;
    }
    case K_WSTR: {
        char16_t c0, c1 = 0;
        std::memcpy(&c0, b, 2);
        // A buffer of a single unit has no second one to look at, and c1 then stays 0.
        if (it->size >= 4)
            std::memcpy(&c1, b + 2, 2);
        if (null || (c0 == u' ' && c1 == 0)) {
            std::memset(it->data, 0, size_t(L));
            return 0;
        }
        int n = 0;
        for (; n < it->lenp; n++) {
            char16_t c;
            std::memcpy(&c, b + 2 * n, 2);
            if (!c)
                break;
            be_put16(it->data + 2 * n, c);
        }
        // Clears the rest of the element, so that nothing of an earlier, longer text remains.
        std::memset(it->data + 2 * n, 0, size_t(L - 2 * n));
        return 0;
    }
    case K_BLOCK:
    case K_STR:
        if (null) {
            std::memset(it->data, 0, 4);
            // An empty CLOB keeps its zero pair behind the length word, as lob_read writes it.
            if (kind == K_STR)
                std::memset(it->data + 4, 0, 2);
            return 0;
        }
        return lob_read(it, fieldname(it));
    default: return seterr(E_KIND, "gt_cel");
    }
}

int ora_getcols(ora_tab *t, bool withrowid)
{
    for (int n = withrowid ? 0 : 1; n < t->nitems; n++) {
        int r = gt_cel(&t->items[n]);
        if (r < 0)
            return r;
    }
    return 0;
}

int ora_getitems(ora_tab *t, col_item **items, bool withrowid)
{
    int r;
    // A view has no row id, so item 0 is left out here under the same condition as in
    // ora_defitems.
    if (withrowid && !(t->flags & TF_VIEW) && (r = gt_cel(&t->items[0])) < 0)
        return r;
    for (int k = 0; items[k]; k++)
        if ((r = gt_cel(items[k])) < 0)
            return r;
    return 0;
}

int cur_freelobs(int h)
{
    ora_sess &s = S();
    ora_tab *t = ora_tab_get(h);
    if (!t || !t->items)
        return 0;
    for (int n = 1; n < t->nitems; n++) {
        col_item *it = &t->items[n];
        if (it->type != DBT_CLOB && it->type != DBT_BLOB)
            continue;
        dbc_lob *lob = item_lob(it);
        bool temp = false;
        // The temporary value is released through its locator, so this has to come before the
        // locator itself is freed.
        if (lob && ora_ok(dbc_lobistemp(s.env, s.err, lob, &temp)) && temp)
            dbc_lobfreetemp(s.svc, s.err, lob);
        dbc_lobfree(lob);
        lob = nullptr;
        // With the cell cleared, a second call finds no locator left to free.
        std::memcpy(item_buf(it), &lob, sizeof lob);
    }
    return 0;
}

int ora_rowidtxt(ora_tab *t)
{
    ora_sess &s = S();
    // len goes in as the room available, less one byte for the terminator, and comes back as the
    // length written.
    uint16_t len = sizeof t->rowidtxt - 1;
    if (!ora_ok(dbc_rowidtxt(s.rowid[t->handle], t->rowidtxt, &len, s.err)))
        return ora_chkerr(t->handle);
    t->rowidtxt[len] = 0;
    return 0;
}

int ora_rowidcmp(ora_tab *t)
{
    ora_sess &s = S();
    char now[256];
    uint16_t len = sizeof now - 1;
    if (!ora_ok(dbc_rowidtxt(s.rowid[t->handle], now, &len, s.err)))
        return ora_chkerr(t->handle);
    now[len] = 0;
    // Compares the row now in the session's slot with the text kept by the last ora_rowidtxt,
    // which must have run before. 0 means the same row, 1 another one.
    return std::strcmp(now, t->rowidtxt) == 0 ? 0 : 1;
}
