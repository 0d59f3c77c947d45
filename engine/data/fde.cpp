// Table dictionary files: reader and writer.
#include "engine/data/fde.h"

#include <cstring>

#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/objfile.h"
#include "runtime/path.h"
#include "runtime/val.h"

namespace {

constexpr int FDE_MAXFILE = 4 * 65536 + 1024; // header + three sections at most

// A cursor over one section's data: every read checks the room left.
struct sect {
    const uint8_t *p;
    long left;
    // Reserves n bytes by lowering left but does not move p; the caller or the readers below
    // advance it. A refused request changes nothing.
    bool take(long n)
    {
        if (n > left)
            return false;
        left -= n;
        return true;
    }
    // u8 and u16 advance p without a check of their own, so a take covering all the bytes about to
    // be read must come first.
    int u8()
    {
        int v = p[0];
        p += 1;
        return v;
    }
    int u16()
    {
        int v = be_get16(p);
        p += 2;
        return v;
    }
};

// A zero-terminated name of at most 12 characters inside the section.
bool take_name(sect &s, char out[TAB_NAMEMAX + 1])
{
    // The search for the terminator is bounded by the bytes left, so an unterminated name fails
    // instead of running into the next section. On failure the cursor has not moved.
    const void *z = std::memchr(s.p, 0, size_t(s.left));
    if (!z)
        return false;
    long n = static_cast<const uint8_t *>(z) - s.p;
    if (n > TAB_NAMEMAX)
        return false;
    std::memcpy(out, s.p, size_t(n));
    out[n] = 0;
    s.p += n + 1;
    s.left -= n + 1;
    return true;
}

// A section frame at *pos: count and data bounds.
bool frame(const uint8_t *b, long len, long *pos, sect *s, int *count)
{
    if (len - *pos < 4)
        return false;
    // Each section starts with two big-endian words, data length and then entry count. With a
    // count of 0 the length is ignored and no data is skipped: length 40, count 0 moves *pos by 4
    // only.
    int l = be_get16(b + *pos), n = be_get16(b + *pos + 2);
    *pos += 4;
    *count = n;
    long dl = n ? l : 0;
    if (len - *pos < dl)
        return false;
    s->p = b + *pos;
    s->left = dl;
    *pos += dl;
    return true;
}

int bad(const char *fname) { return seterr(E_FORMAT, fname); }

} // namespace

int fld_esize(const fld_desc *f) { return typsize(f->kind, f->elen); }

// elem counts from 0, start from 1, with 0 meaning the element's beginning. For a field at offset
// 10 with 8-byte elements, element 2 from character 3 lies at 10 + 16 + 2 = 28.
int tab_partoff(const fld_desc *f, int elem, int start)
{
    return f->offset + elem * fld_esize(f) + (start > 0 ? start - 1 : 0);
}

// Decodes a whole file image into d, with the field and index arrays allocated from pool. An error
// can leave d partly filled, and *version is set as soon as the header is accepted, so callers
// must go by the result. A file with a subkind above FDE_VERSION is refused.
int fde_decode(tab_desc *d, const uint8_t *b, long len, pool_hdl pool, int *version, const char *fname)
{
    std::memset(static_cast<void *>(d), 0, sizeof *d);
    d->pool = pool;
    // Header line: '#' then at most 255 bytes up to the newline.
    if (len < 1 || b[0] != '#')
        return bad(fname);
    long scan = len - 1 < 256 ? len - 1 : 256;
    const void *nl = std::memchr(b + 1, '\n', size_t(scan));
    if (!nl)
        return bad(fname);
    long ll = static_cast<const uint8_t *>(nl) - (b + 1);
    char line[257];
    std::memcpy(line, b + 1, size_t(ll));
    line[ll] = 0;
    obj_hdr hdr{};
    if (obj_parseline(line, &hdr, hdr.text, 256) < 0 || hdr.kind != 'f' || hdr.subkind > FDE_VERSION)
        return bad(fname);
    long pos = 1 + ll + 1;
    // Eight bytes follow the header line: up to four characters of abbreviation, ended early by a
    // zero, and four that are skipped.
    if (len - pos < 8)
        return bad(fname);
    for (int i = 0; i < 4 && b[pos + i]; i++)
        d->abbr[i] = char(b[pos + i]);
    pos += 8;
    int ver = hdr.subkind;
    if (version)
        *version = ver;
    std::snprintf(d->title, sizeof d->title, "%s", hdr.text);

    // Section 1: the table.
    sect s;
    int n;
    // The table section must hold exactly one entry. The six bytes are the record length and a
    // word that is not used.
    if (!frame(b, len, &pos, &s, &n) || n != 1 || !s.take(6))
        return bad(fname);
    d->reclen = int32_t(be_get32(s.p));
    s.p += 6;
    if (s.left >= 2 && s.p[0] == '#' && s.p[1] == 'V') {
        d->flags |= TD_VIEW;
        s.take(2);
        s.p += 2;
    }
    const void *z = std::memchr(s.p, 0, size_t(s.left));
    if (!z)
        return bad(fname);
    long ln = static_cast<const uint8_t *>(z) - s.p;
    // Reserves the location, its terminator and the two-byte driver kind in one step, which covers
    // the copy and the u16 below.
    if (ln > 255 || !s.take(ln + 1 + 2))
        return bad(fname);
    std::memcpy(d->loc, s.p, size_t(ln));
    s.p += ln + 1;
    d->kind = uint8_t(s.u16() & 0xFF);
    if (d->kind >= DRV_NKIND || d->reclen < 0)
        return bad(fname);
    bool wide = d->kind == DK_ORA || d->kind == DK_SQS || d->kind == DK_DB2;

    // Section 2: the fields.
    if (!frame(b, len, &pos, &s, &n))
        return bad(fname);
    d->nfld = uint16_t(n);
    // A failed allocation frees the pool, which may hold d: d is written
    // only once the allocation succeeded.
    auto *fld = static_cast<fld_desc *>(kvg_malloc(pool, size_t(n + 1) * sizeof(fld_desc)));
    if (!fld)
        return -errlast();
    d->fld = fld;
    // Offsets are not in the file: fields are packed in order without gaps. The sum is 64 bits
    // wide so that the limit test after each field sees the true value and not an overflowed one.
    int64_t off = 0;
    for (int i = 0; i < n; i++) {
        fld_desc &f = d->fld[i];
        f = fld_desc{};
        if (!take_name(s, f.name) || !s.take(8))
            return bad(fname);
        f.kind = int16_t(s.u16());
        f.elen = uint8_t(s.u16() & 0xFF);
        f.dim = int16_t(s.u16());
        int dec = s.u16();
        // The word is read for every version to keep the cursor in step, but its value counts only
        // above version 74.
        f.dec = ver > 74 ? int16_t(dec) : 0;
        // For these three driver kinds text fields take the K_STR8Z form, and the record grows by
        // one byte per element: a field of dimension 5 adds 5 to reclen. The length check after
        // the loop compares with this enlarged value.
        if (wide && f.kind == K_STR8) {
            f.kind = K_STR8Z;
            d->reclen += f.dim;
        }
        int es = typsize(f.kind, f.elen);
        if (es <= 0 || f.dim < 1)
            return bad(fname);
        f.offset = int32_t(off);
        off += int64_t(f.dim) * es;
        if (off > 0x7FFFFFFF)
            return bad(fname);
    }
    if (off != d->reclen)
        return seterr(E_BADARG, "Controle Taille Enreg");

    // Section 3: the indexes.
    if (!frame(b, len, &pos, &s, &n) || n > TAB_NINDEX)
        return bad(fname);
    d->nidx = uint16_t(n);
    auto *idx = static_cast<tab_idx *>(kvg_malloc(pool, size_t(n + 1) * sizeof(tab_idx)));
    if (!idx)
        return -errlast();
    d->idx = idx;
    for (int i = 0; i < n; i++) {
        tab_idx &x = d->idx[i];
        x = tab_idx{};
        if (!take_name(s, x.name) || !s.take(4))
            return bad(fname);
        x.number = uint16_t(i + 1);
        s.u8();
        x.flags = uint8_t(s.u8());
        x.nparts = uint16_t(s.u16());
        // A part is six words, 12 bytes. The limit on nparts also keeps the loop below inside the
        // part array.
        if (x.nparts > TAB_NPART || !s.take(12L * x.nparts))
            return bad(fname);
        for (int j = 0; j < x.nparts; j++) {
            tab_part &p = x.part[j];
            p.field = uint16_t(s.u16());
            p.elem = uint16_t(s.u16());
            s.u16();
            p.start = uint8_t(s.u16() & 0xFF);
            p.end = uint8_t(s.u16() & 0xFF);
            p.desc = uint8_t(s.u16() & 0xFF);
            if (p.field < 1 || p.field > d->nfld)
                return bad(fname);
            const fld_desc &f = d->fld[p.field - 1];
            // The part carries the plain text kind, while the element size is still taken from the
            // field's own kind, so stepping over elements includes the extra byte.
            p.kind = uint16_t(f.kind == K_STR8Z ? int(K_STR8) : f.kind);
            int es = typsize(f.kind, f.elen);
            p.len = f.elen;
            // Without a character range a part has the element's full length. With start 3 and end
            // 7 it is 7 - 3 + 1 = 5, and with end 7 alone it is 7.
            if (p.kind == K_STR8 && p.end) {
                p.len = p.end;
                if (p.start)
                    p.len = uint16_t(p.end - p.start + 1);
            }
            // The part must lie inside its field's element.
            int last = p.end ? p.end : f.elen;
            // Elements count from 0, so elem must be below the dimension. Character ranges are
            // accepted on text fields only.
            if (p.elem >= f.dim || (p.kind == K_STR8 && (last > f.elen || p.start > last)) ||
                (p.kind != K_STR8 && (p.start || p.end)))
                return bad(fname);
            p.off = uint16_t(f.offset + p.elem * es + (p.start ? p.start - 1 : 0));
        }
    }
    return 0;
}

// Finds the dictionary, reads it whole into a buffer of the caller's pool and has fde_decode fill
// d. The arrays of d stay in that pool and live as long as it does. A null or empty folder is
// passed on as no folder.
int fil_rdfde(tab_desc *d, const char *name, pool_hdl pool, int *version, const char *folder)
{
    path_desc pd;
    int r = path_make(&pd, "FIL", name, "fde", folder && *folder ? folder : nullptr, nullptr, nullptr);
    if (r < 0)
        return r;
    int h = kvf_open(pool, &pd, "r");
    if (h < 0)
        return h;
    // Dictionaries are small: the whole file is read, then decoded.
    long room = 4096, len = 0;
    auto *buf = static_cast<uint8_t *>(kvg_malloc(pool, size_t(room)));
    if (!buf)
        return -errlast(); // the pool went, and its file with it
    for (;;) {
        if (len == room) {
            // The limit is tested only when the buffer is full. Doubling from 4096 reaches 262144,
            // still below FDE_MAXFILE (263168), so it grows once more to 524288; a file that fills
            // that is refused.
            if (room >= FDE_MAXFILE) {
                kvf_close(h);
                return seterr(E_FORMAT, pd.text);
            }
            room *= 2;
            auto *nb = static_cast<uint8_t *>(kvg_realloc(pool, buf, size_t(room)));
            if (!nb) {
                kvf_close(h);
                return -errlast();
            }
            buf = nb;
        }
        // A read may deliver less than was asked for; the loop goes on until one returns 0.
        r = kvf_fread(h, buf + len, int(room - len));
        if (r < 0) {
            kvf_close(h);
            return r;
        }
        if (r == 0)
            break;
        len += r;
    }
    char fname[256];
    path_noext(&pd, fname, sizeof fname);
    r = fde_decode(d, buf, len, pool, version, fname);
    // Once the pool is gone, buf, h and possibly d went with it, so nothing may be touched and
    // only the error is returned.
    if (!kvg_index(pool))
        return r; // an allocation failed and freed the pool
    kvg_memfree(pool, buf);
    if (r < 0) {
        kvf_close(h);
        return r;
    }
    // Set only now because fde_decode clears the whole descriptor first.
    std::snprintf(d->path, sizeof d->path, "%s", fname);
    return kvf_close(h);
}

// Writes d as a dictionary file in the first folder of folder_tab, in the older version when
// asked. All limits are checked before the file is opened for writing, so a descriptor that does
// not fit is refused without touching an existing file.
int fil_wrfde(const tab_desc *d, int older)
{
    obj_hdr hdr{};
    hdr.version[0] = -1;
    hdr.kind = 'f';
    hdr.subkind = uint8_t(older ? FDE_OLDER : FDE_VERSION);
    hdr.format = 3;
    std::snprintf(hdr.tag, sizeof hdr.tag, "%.4s", d->abbr);
    std::snprintf(hdr.text, sizeof hdr.text, "%s", d->title);
    char line[600];
    int n = obj_fmtline(line, sizeof line, &hdr);
    // fde_decode accepts at most 255 bytes between '#' and the newline, so a longer header could
    // not be read back.
    if (n - 1 + long(std::strlen(d->title)) > 255)
        return seterr(E_FORMAT, d->path);
    // take_name would refuse a longer name, and the buffer below is sized on this limit.
    for (int i = 0; i < d->nfld; i++)
        if (std::strlen(d->fld[i].name) > TAB_NAMEMAX)
            return seterr(E_FORMAT, d->path);
    if (d->nidx > TAB_NINDEX)
        return seterr(E_FORMAT, d->path);
    for (int i = 0; i < d->nidx; i++)
        if (std::strlen(d->idx[i].name) > TAB_NAMEMAX || d->idx[i].nparts > TAB_NPART)
            return seterr(E_FORMAT, d->path);

    path_desc pd;
    int r = path_make(&pd, "FIL", d->path, "fde", folder_tab[0].name, nullptr, nullptr);
    if (r < 0)
        return r;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int h = kvf_open(pool, &pd, "w");
    if (h < 0) {
        kvg_free(pool);
        return h;
    }
    // Section 1.
    bool view = d->flags & TD_VIEW;
    int ll = int(strnlen(d->loc, 255));
    // Exactly the largest case: record length, unused word, view mark, 255 characters with their
    // terminator, and the driver kind.
    uint8_t s1[4 + 2 + 2 + 256 + 2];
    int p = 0;
    be_put32(s1, uint32_t(d->reclen));
    p = 4;
    s1[p++] = 0;
    s1[p++] = 0;
    if (view) {
        s1[p++] = '#';
        s1[p++] = 'V';
    }
    std::memcpy(s1 + p, d->loc, size_t(ll));
    p += ll;
    s1[p++] = 0;
    be_put16(s1 + p, uint16_t(int16_t(int8_t(d->kind))));
    p += 2;
    // Sections 2 and 3, sized for their largest forms.
    long f2 = long(d->nfld) * (TAB_NAMEMAX + 9);
    long f3 = long(d->nidx) * (TAB_NAMEMAX + 5 + 12 * TAB_NPART);
    auto *s2 = static_cast<uint8_t *>(kvg_malloc(pool, size_t(f2 + f3 + 1)));
    // A failed allocation has already freed the pool and the file opened in it, so neither is
    // released here.
    if (!s2)
        return -errlast();
    uint8_t *s3 = s2 + f2;
    long l2 = 0, l3 = 0;
    for (int i = 0; i < d->nfld; i++) {
        const fld_desc &f = d->fld[i];
        int nl = int(std::strlen(f.name));
        std::memcpy(s2 + l2, f.name, size_t(nl) + 1);
        l2 += nl + 1;
        // A field widened on reading is written as K_STR8Z along with the enlarged reclen. Reading
        // it back does not match K_STR8, so the length is not increased a second time.
        be_put16(s2 + l2, uint16_t(f.kind));
        be_put16(s2 + l2 + 2, f.elen);
        be_put16(s2 + l2 + 4, uint16_t(f.dim));
        be_put16(s2 + l2 + 6, uint16_t(f.dec));
        l2 += 8;
    }
    for (int i = 0; i < d->nidx; i++) {
        const tab_idx &x = d->idx[i];
        int nl = int(std::strlen(x.name));
        std::memcpy(s3 + l3, x.name, size_t(nl) + 1);
        l3 += nl + 1;
        s3[l3++] = 0;
        s3[l3++] = x.flags;
        be_put16(s3 + l3, x.nparts);
        l3 += 2;
        for (int j = 0; j < x.nparts; j++) {
            // Only the part's definition is stored. Its kind, length and offset are derived again
            // from the field on reading.
            const tab_part &q = x.part[j];
            uint8_t *o = s3 + l3;
            be_put16(o, q.field);
            be_put16(o + 2, q.elem);
            be_put16(o + 4, 0);
            be_put16(o + 6, q.start);
            be_put16(o + 8, q.end);
            be_put16(o + 10, q.desc);
            l3 += 12;
        }
    }
    // The order is fixed, as fde_decode reads the sections by position. The first failure skips
    // the remaining writes.
    if ((r = wr_header(h, &hdr)) >= 0 && (r = write_section(h, s1, p, 1)) >= 0 &&
        (r = write_section(h, s2, l2, d->nfld)) >= 0)
        r = write_section(h, s3, l3, d->nidx);
    // The file is closed after a failed write too. An earlier error takes precedence, but a
    // failing close alone is also reported.
    int c = kvf_close(h);
    kvg_free(pool);
    return r < 0 ? r : c < 0 ? c : 0;
}

// Fetches a table's abbreviation from the file header without decoding the sections. abbr needs
// room for 5 bytes, four characters and the terminator, and is left alone on any error.
int fil_rdabv(const char *name, char *abbr)
{
    path_desc pd;
    int r = path_make(&pd, "FIL", name, "fde", nullptr, nullptr, nullptr);
    if (r < 0)
        return r;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    if (!pool)
        return -errlast();
    int h = kvf_open(pool, &pd, "r");
    if (h < 0) {
        kvg_free(pool);
        return h;
    }
    obj_hdr hdr;
    r = rd_fheader(h, &hdr);
    if (r >= 0 && hdr.kind != 'f')
        r = seterr(E_FORMAT, pd.text);
    if (r >= 0)
        std::snprintf(abbr, 5, "%.4s", hdr.tag);
    kvf_close(h);
    kvg_free(pool);
    return r < 0 ? r : 0;
}

// Answers 0 for the same table and 1 otherwise, like a comparison and not like a truth value. Only
// driver kind and path count, and the path is compared case-sensitively; fields and indexes are
// not looked at.
int tab_samedesc(const tab_desc *a, const tab_desc *b)
{
    return a->kind == b->kind && std::strcmp(a->path, b->path) == 0 ? 0 : 1;
}
