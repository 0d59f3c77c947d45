// Compiled-object files: header, sections, writers and the loader.
#include "runtime/objfile.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/be.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/line.h"

namespace {

// Copies at most max characters of src, skipping leading blanks, up to the
// first NUL.
void take_tag(char *tag, const char *src, int avail)
{
    // Both loops stop at avail, so src needs no NUL of its own: the 4-byte tag of a binary header
    // may fill its field. tag must have room for 5 bytes, four characters and the NUL.
    int i = 0;
    while (i < avail && src[i] == ' ')
        i++;
    int n = 0;
    while (i < avail && n < 4 && src[i])
        tag[n++] = src[i++];
    tag[n] = 0;
}

// Reads one line of at most max bytes (the rest of a longer line is
// dropped) without its newline.  1: newline seen, 0: end of file first.
int read_line(int h, char *buf, int max, int *count)
{
    return line_read([h](unsigned char *c) { return kvf_getc(h, c); }, buf, max, count, nullptr);
}

// Gives error calls a string in every case: a handle for which kvf_path returns null is reported
// with an empty name.
const char *fname(int h)
{
    const char *p = kvf_path(h);
    return p ? p : "";
}

} // namespace

// ---------------------------------------------------------------- header

int obj_fmtline(char *out, int size, const obj_hdr *hdr)
{
    // A first version number of -1 stands for the literal marker %I%. obj_parseline turns that
    // marker back into -1, so the two functions must agree on it.
    char ver[64];
    if (hdr->version[0] == -1)
        std::snprintf(ver, sizeof ver, "%%I%% ");
    else
        std::snprintf(ver, sizeof ver, "%d.%d.%d.%d ", hdr->version[0], hdr->version[1], hdr->version[2],
                      hdr->version[3]);
    // A kind or subkind of 0 is written as a blank, because obj_parseline needs exactly two
    // characters between "<Kvl" and '>'. Kind 't', subkind 'L' and version -1 give
    // "#<KvltL>@(#)%I% ", and the result is its length, 16.
    return std::snprintf(out, static_cast<size_t>(size), "#<Kvl%c%c>@(#)%s", hdr->kind ? hdr->kind : ' ',
                         hdr->subkind ? hdr->subkind : ' ', ver);
}

// Expects the line without its leading '#', which rd_fheader has already consumed. On -1 nothing
// in hdr has been changed; on success whatever follows the version word goes to rest.
int obj_parseline(const char *line, obj_hdr *hdr, char *rest, int restsize)
{
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    // The tests run left to right and stop at the first failure, so a line that ends early is
    // never read past its NUL.
    if (std::strncmp(p, "<Kvl", 4) != 0 || !p[4] || !p[5] || p[6] != '>')
        return -1;
    hdr->kind = static_cast<uint8_t>(p[4]);
    hdr->subkind = static_cast<uint8_t>(p[5]);
    p += 7;
    while (*p == ' ' || *p == '\t')
        p++;
    // Steps over "@(#)", or over a three-character word in percent signs standing in its place.
    // Both loops also stop at the NUL, so a line cut short here leaves p on its end.
    if (*p == '@') {
        for (int i = 0; i < 4 && *p; i++)
            p++;
    } else if (*p == '%') {
        for (int i = 0; i < 3 && *p; i++)
            p++;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '%') {
        hdr->version[0] = -1;
        hdr->version[1] = hdr->version[2] = hdr->version[3] = 0;
        for (int i = 0; i < 3 && *p; i++)
            p++;
    } else {
        // Four numbers, each after the next full stop of the version word;
        // without a full stop the same number is read again.
        const char *q = p;
        for (int i = 0; i < 4; i++) {
            if (i > 0) {
                const char *d = q;
                while (*d && *d != '.' && *d != ' ' && *d != '\t')
                    d++;
                if (*d == '.')
                    q = d + 1;
            }
            hdr->version[i] = static_cast<int16_t>(std::strtol(q, nullptr, 10));
        }
        // q stands on the last number that was read, so skipping its sign and digits leads to the
        // text. If there was no number, nothing is skipped and the word itself becomes part of the
        // text.
        p = q;
        if (*p == '-' || *p == '+')
            p++;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            p++;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    // restsize counts the NUL as well; text beyond restsize - 1 characters is dropped without an
    // error.
    int n = 0;
    while (*p && n < restsize - 1)
        rest[n++] = *p++;
    rest[n] = 0;
    return 0;
}

// The header of an object file: the header line, the text line, then for
// lower-case kinds 8 binary bytes:
//   offset size meaning
//        0    4 tag (up to 4 bytes, zero-padded)
//        4    2 format (big-endian)
//        6    2 entry node (big-endian)
int wr_header(int h, const obj_hdr *hdr)
{
    char line[600];
    int n = obj_fmtline(line, sizeof line, hdr);
    int r = kvf_fwrite(h, line, n);
    if (r < 0)
        return r;
    // The reader takes 255 bytes of the line after its '#': the header text
    // is cut so that the whole line is read back.
    int room = 255 - (n - 1);
    char text[256];
    std::snprintf(text, sizeof text, "%.*s", room > 0 ? room : 0, hdr->text);
    if ((r = kvf_fputs(h, text)) < 0 || (r = kvf_putc(h, '\n')) < 0)
        return r;
    // Upper-case kinds have no binary part, so their header ends with the newline. rd_fheader
    // makes the same split by the case of the kind letter; changing one side alone would shift
    // everything that follows.
    if (std::isupper(hdr->kind))
        return 0;
    // Starting from zeros gives the padding of a tag shorter than four characters.
    uint8_t bin[8] = {};
    for (int i = 0; i < 4 && hdr->tag[i]; i++)
        bin[i] = static_cast<uint8_t>(hdr->tag[i]);
    be_put16(bin + 4, static_cast<uint16_t>(hdr->format));
    be_put16(bin + 6, static_cast<uint16_t>(hdr->entry));
    r = kvf_fwrite(h, bin, 8);
    return r < 0 ? r : 0;
}

// Returns the number of header lines, which obj_load stores as the base for line counting: 0 for a
// file without a header, 1 normally, 2 when a 'V' file has a tag line. Negative results are
// errors. On success the handle stands on the first byte after the header.
int rd_fheader(int h, obj_hdr *hdr)
{
    std::memset(hdr, 0, sizeof *hdr);
    unsigned char c;
    int r = kvf_getc(h, &c);
    if (r < 0)
        return r;
    if (r == 0)
        return seterr(E_FORMAT, fname(h));
    // A file that does not begin with '#' is accepted as plain content: it gets kind '?', subkind
    // 'L' and format 1, and the byte goes back so that the caller reads the content from its
    // start. Only an empty file is an error.
    if (c != '#') {
        hdr->kind = '?';
        hdr->subkind = 'L';
        hdr->version[0] = -1;
        hdr->format = 1;
        kvf_ungetc(h, c);
        return 0;
    }
    // One byte more than the 255 that read_line may store, which leaves room for a terminator.
    char line[256];
    int cnt;
    r = read_line(h, line, 255, &cnt);
    if (r < 0)
        return r;
    int lines = 1;
    if (obj_parseline(line, hdr, hdr->text, 256) < 0)
        return seterr(E_FORMAT, fname(h));
    if (std::islower(hdr->kind)) {
        uint8_t bin[8];
        r = kvf_fread(h, bin, 8);
        if (r < 0)
            return r;
        // The 8 bytes are mandatory for a lower-case kind, so a file that ends inside them is
        // damaged.
        if (r < 8)
            return seterr(E_FORMAT, fname(h));
        hdr->format = static_cast<int16_t>(be_get16(bin + 4));
        hdr->entry = static_cast<int16_t>(be_get16(bin + 6));
        take_tag(hdr->tag, reinterpret_cast<const char *>(bin), 4);
        return lines;
    }
    // Text kinds store no format number and count as format 1. A file that ends right after its
    // header line is still valid.
    hdr->format = 1;
    r = kvf_getc(h, &c);
    if (r < 0)
        return r;
    if (r == 0)
        return lines;
    // Only kind 'V' may have a second '#' line, and its tag is the first word-like run of up to
    // four characters after the blanks. For other kinds a '#' here is already content and is put
    // back.
    if (hdr->kind == 'V' && c == '#') {
        r = read_line(h, line, 255, &cnt);
        if (r < 0)
            return r;
        lines++;
        take_tag(hdr->tag, line, cnt);
    } else {
        kvf_ungetc(h, c);
    }
    return lines;
}

// ---------------------------------------------------------------- sections

// A section on disk: a 4-byte frame, then its packed elements.
//   offset size meaning
//        0    2 bytes of packed data that follow (big-endian)
//        2    2 element count (big-endian); 0: no data follows
//        4  len the packed elements
int write_section(int h, const void *data, long len, long count)
{
    // Both frame fields are 16 bits wide, so a larger section cannot be described and is refused
    // before a byte is written. For 4-byte elements the byte length is the tighter limit: 16383
    // elements take 65532 bytes, 16384 would take 65536.
    if (len < 0 || count < 0 || len > 65535 || count > 65535)
        return seterr(E_NOMEM, "write_section");
    uint8_t fr[4];
    be_put16(fr, static_cast<unsigned>(len));
    be_put16(fr + 2, static_cast<unsigned>(count));
    int r = kvf_fwrite(h, fr, 4);
    if (r < 0)
        return r;
    // With a count of 0 only the frame is written, whatever len says. The two reading functions
    // rely on this: they ignore the length field when the count is 0.
    if (count != 0 && len > 0 && (r = kvf_fwrite(h, data, static_cast<int>(len))) < 0)
        return r;
    return static_cast<int>(count);
}

// *buf must be null or a block of the given pool; it is reused from section to section and stays
// the caller's to free, also after an error. Returns the element count, with the packed length in
// *len. For an empty section *buf is left as it was, so it may still hold the previous section or
// be null.
int read_section(int h, uint8_t **buf, int *len, pool_hdl pool)
{
    uint8_t fr[4];
    int r = kvf_fread(h, fr, 4);
    if (r < 0)
        return r;
    if (r < 4)
        return seterr(E_FORMAT, fname(h));
    int l = be_get16(fr);
    int n = be_get16(fr + 2);
    *len = 0;
    if (n == 0)
        return 0;
    // Asks for at least one byte, so that a null result can only mean a failed allocation and not
    // an empty request.
    size_t want = l > 0 ? static_cast<size_t>(l) : 1;
    void *b = *buf ? kvg_realloc(pool, *buf, want) : kvg_malloc(pool, want);
    if (!b)
        return -errlast();
    *buf = static_cast<uint8_t *>(b);
    if (l > 0) {
        r = kvf_fread(h, b, l);
        if (r < 0)
            return r;
        if (r < l)
            return seterr(E_FORMAT, fname(h));
    }
    *len = l;
    return n;
}

// Leaves the handle on the next frame without taking memory and returns the element count, as
// read_section does.
int skip_section(int h)
{
    uint8_t fr[4];
    int r = kvf_fread(h, fr, 4);
    if (r < 0)
        return r;
    if (r < 4)
        return seterr(E_FORMAT, fname(h));
    int n = be_get16(fr + 2);
    if (n != 0 && (r = kvf_fseek(h, be_get16(fr), SEEK_CUR)) < 0)
        return r;
    return n;
}

// ---------------------------------------------------------------- readers

namespace {

// Gives the table a block of exactly n elements (count n - 1) in the
// object's pool.
int tab_take(prg_obj *o, gc_tab *t, int n)
{
    // An empty section also replaces what the table held before, so the old block is released and
    // not kept with a count of 0.
    if (n == 0) {
        if (t->data)
            kvg_memfree(t->pool, t->data);
        t->data = nullptr;
        t->cap = 0;
        t->count = 0;
        return 0;
    }
    size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(t->esize);
    t->pool = o->pool;
    void *b = t->data ? kvg_realloc(o->pool, t->data, bytes) : kvg_malloc(o->pool, bytes);
    if (!b)
        return -errlast();
    // Clears the whole block, also when it is a reused one. The readers depend on it: they mostly
    // start at element 1 and leave element 0 zero, and the cache bytes of the references start out
    // as zeros.
    std::memset(b, 0, bytes);
    t->data = b;
    t->cap = n;
    // The disk count includes element 0 and the table count does not: 5 elements on disk give cap
    // 5 and count 4.
    t->count = n - 1;
    return 0;
}

// Common entry checks of the readers; 1 when the reader should go on.
int rd_start(prg_obj *o, const uint8_t *buf, int len, int n, long esize, const char *rname, const char *name,
             int *res)
{
    // A negative n is the error of an earlier read handed in as a count; it is passed through
    // unchanged, and the table is not touched.
    if (n < 0) {
        *res = n;
        return 0;
    }
    if (!o) {
        *res = seterr(E_BADARG, rname);
        return 0;
    }
    // Tested before buf, because an empty first section leaves the buffer null. The result is 1,
    // not 0, since the reader must still empty its table.
    if (n == 0) {
        *res = 0;
        return 1;
    }
    if (!buf) {
        *res = seterr(E_BADARG, rname);
        return 0;
    }
    // The length must match exactly: three integers need 12 bytes, and both 11 and 13 are refused.
    // An esize of 0 turns the test off for nodes, whose packed size varies.
    if (esize > 0 && static_cast<long>(len) != esize * n) {
        *res = seterr(E_FORMAT, name);
        return 0;
    }
    return 1;
}

int rd_nodes(prg_obj *o, gc_tab *t, const uint8_t *buf, int len, int n, const char *rname, const char *name)
{
    int res;
    if (!rd_start(o, buf, len, n, 0, rname, name, &res))
        return res;
    if (n == 0)
        return tab_take(o, t, 0);
    // Check the packed nodes against the byte length before taking memory.
    if (obj_nodeslen(buf, len, n) != len)
        return seterr(E_FORMAT, name);
    int r = tab_take(o, t, n);
    if (r < 0)
        return r;
    int pos = 0;
    // Starts at 0, unlike the fixed-size readers: element 0 has to be decoded to find out where
    // element 1 begins.
    for (int i = 0; i < n; i++) {
        auto *nd = static_cast<prg_node *>(gc_elem(t, i));
        nd->w[0] = be_get16(buf + pos);
        nd->w[2] = be_get16(buf + pos + 2);
        int fl = buf[pos + 4];
        pos += 5;
        // Bytes whose flag bit is clear are not in the file and stay 0. With flags 0x21 and the
        // bytes 03 04, b[0] is 3 and b[5] is 4, which gives word 1 = 0x0300, word 4 = 0x0004 and 0
        // for words 3 and 5.
        uint8_t b[8] = {};
        for (int k = 0; k < 8; k++)
            if (fl & (1 << k))
                b[k] = buf[pos++];
        nd->w[1] = static_cast<uint16_t>((b[0] << 8) | b[1]);
        nd->w[3] = static_cast<uint16_t>((b[2] << 8) | b[3]);
        nd->w[4] = static_cast<uint16_t>((b[4] << 8) | b[5]);
        nd->w[5] = static_cast<uint16_t>((b[6] << 8) | b[7]);
    }
    // Index 0 means "none", so element 0 is cleared again whatever the file stored there.
    std::memset(gc_elem(t, 0), 0, sizeof(prg_node));
    return n;
}

// Pairs of BE16 words (cla, cid, lab, ist, est).
int rd_pairs(prg_obj *o, gc_tab *t, const uint8_t *buf, int len, int n, const char *rname, const char *name,
             int from = 1)
{
    int res;
    if (!rd_start(o, buf, len, n, 4, rname, name, &res))
        return res;
    int r = tab_take(o, t, n);
    if (r < 0 || n == 0)
        return r;
    // Entries below from keep the zeros of tab_take. The elements are addressed through gc_elem
    // with the table's own size, so for the 16-byte references only the first two words are filled
    // and the cache stays zero.
    for (int i = from; i < n; i++) {
        auto *e = static_cast<uint16_t *>(gc_elem(t, i));
        e[0] = be_get16(buf + 4 * i);
        e[1] = be_get16(buf + 4 * i + 2);
    }
    return n;
}

} // namespace

int rd_exp(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    // The table address is formed only when o is not null; rd_start then reports the null object
    // before the table is used.
    return rd_nodes(o, o ? &o->t_exp : nullptr, buf, len, n, "rd_exp", name);
}

int rd_ins(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    return rd_nodes(o, o ? &o->t_ins : nullptr, buf, len, n, "rd_ins", name);
}

int rd_int(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    int res;
    if (!rd_start(o, buf, len, n, 4, "rd_int", name, &res))
        return res;
    int r = tab_take(o, &o->t_int, n);
    if (r < 0 || n == 0)
        return r;
    for (int i = 1; i < n; i++)
        *static_cast<int32_t *>(gc_elem(&o->t_int, i)) = static_cast<int32_t>(be_get32(buf + 4 * i));
    return n;
}

int rd_dcb(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    int res;
    if (!rd_start(o, buf, len, n, DEC_DISK_LEN, "rd_dcb", name, &res))
        return res;
    int r = tab_take(o, &o->t_dcb, n);
    if (r < 0 || n == 0)
        return r;
    for (int i = 1; i < n; i++) {
        auto *d = static_cast<dec_num *>(gc_elem(&o->t_dcb, i));
        // A constant that is no decimal is a damaged file: error 19 naming
        // it, not the conversion's own error.
        err_scope scope;
        r = dskdcb(buf + static_cast<size_t>(DEC_DISK_LEN) * i, DEC_DISK_LEN, d);
        if (r < 0) {
            scope.forget();
            return seterr(E_FORMAT, name);
        }
        // Gives each zero constant the same bytes, sign 1 and everything else 0, whatever the
        // conversion left in the other fields.
        if (d->n == 0) {
            std::memset(d, 0, sizeof *d);
            d->sign = 1;
        }
    }
    return n;
}

int rd_stu(prg_obj *o, const uint8_t *buf, int len, int n, int subkind, const char *name)
{
    // Subkinds above 'K', such as 'L', store two bytes per character, the others one. The same
    // byte count then serves the length check, the terminator check and the conversion.
    int cs = subkind > 'K' ? 2 : 1;
    int res;
    if (!rd_start(o, buf, len, n, cs, "rd_stu", name, &res))
        return res;
    if (n > 0) {
        // The table must end with a string terminator.
        const uint8_t *last = buf + static_cast<size_t>(cs) * (n - 1);
        if (last[0] != 0 || (cs == 2 && last[1] != 0))
            return seterr(E_FORMAT, name);
    }
    int r = tab_take(o, &o->t_stu, n);
    if (r < 0 || n == 0)
        return r;
    auto *s = static_cast<char16_t *>(o->t_stu.data);
    // One-byte characters are widened with their value unchanged; no character-set conversion
    // takes place.
    for (int i = 1; i < n; i++)
        s[i] = cs == 2 ? static_cast<char16_t>(be_get16(buf + 2 * i)) : static_cast<char16_t>(buf[i]);
    return n;
}

int rd_ide(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    int res;
    if (!rd_start(o, buf, len, n, 1, "rd_ide", name, &res))
        return res;
    // Names lie end to end and are scanned up to their NUL, so without this last NUL a scan could
    // run out of the block.
    if (n > 0 && buf[n - 1] != 0)
        return seterr(E_FORMAT, name);
    // The index describes the names that are about to be replaced, so it has to go before the
    // block is reused or freed.
    prg_ideforget(o);
    int r = tab_take(o, &o->t_ide, n);
    if (r < 0 || n == 0)
        return r;
    std::memcpy(static_cast<char *>(o->t_ide.data) + 1, buf + 1, static_cast<size_t>(n - 1));
    return n;
}

int rd_cla(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    return rd_pairs(o, o ? &o->t_cla : nullptr, buf, len, n, "rd_cla", name);
}

int rd_cid(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    return rd_pairs(o, o ? &o->t_cid : nullptr, buf, len, n, "rd_cid", name);
}

int rd_lab(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    return rd_pairs(o, o ? &o->t_lab : nullptr, buf, len, n, "rd_lab", name);
}

int rd_ist(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    // Entry 0 holds the header-line count of the compiled source.
    return rd_pairs(o, o ? &o->t_ist : nullptr, buf, len, n, "rd_ist", name, 0);
}

int rd_est(prg_obj *o, const uint8_t *buf, int len, int n, const char *name)
{
    return rd_pairs(o, o ? &o->t_est : nullptr, buf, len, n, "rd_est", name);
}

// Single entry point for a loop over section numbers. n may be the direct result of read_section,
// since the readers pass negative values through. subkind matters only for the strings.
int obj_rdsect(prg_obj *o, int k, const uint8_t *buf, int len, int n, int subkind, const char *name)
{
    switch (k) {
    case SEC_EXP: return rd_exp(o, buf, len, n, name);
    case SEC_INT: return rd_int(o, buf, len, n, name);
    case SEC_DCB: return rd_dcb(o, buf, len, n, name);
    case SEC_STU: return rd_stu(o, buf, len, n, subkind, name);
    case SEC_IDE: return rd_ide(o, buf, len, n, name);
    case SEC_CLA: return rd_cla(o, buf, len, n, name);
    case SEC_CID: return rd_cid(o, buf, len, n, name);
    case SEC_INS: return rd_ins(o, buf, len, n, name);
    case SEC_LAB: return rd_lab(o, buf, len, n, name);
    case SEC_IST: return rd_ist(o, buf, len, n, name);
    case SEC_EST: return rd_est(o, buf, len, n, name);
    default: return seterr(E_BADARG, "obj_rdsect");
    }
}

// Call it once all sections are in, because it compares tables with each other. The two switches
// say which position tables the caller has loaded; a table that was not read would fail the
// comparison.
int obj_check(prg_obj *o, int with_ins, int with_est, const char *name)
{
    for (int i = 1; i <= o->t_ins.count; i++)
        if (static_cast<const prg_node *>(o->t_ins.data)[i].w[0] >= OBJ_NOPCODE)
            return seterr(E_FORMAT, name);
    for (int i = 1; i <= o->t_exp.count; i++)
        if (static_cast<const prg_node *>(o->t_exp.data)[i].w[0] >= OBJ_NNODE)
            return seterr(E_FORMAT, name);
    // One position entry per node: the engine indexes them by node number.
    if (with_ins && o->t_ist.count != o->t_ins.count)
        return seterr(E_FORMAT, name);
    if (with_est && o->t_est.count != o->t_exp.count)
        return seterr(E_FORMAT, name);
    return 0;
}

// ---------------------------------------------------------------- packing

// A packed node (5 to 13 bytes):
//   offset size meaning
//        0    2 word 0, the node code (big-endian)
//        2    2 word 2 (big-endian)
//        4    1 flags: bit k set when byte k of words 1, 3, 4, 5 (high
//               byte first) is not zero
//        5  0-8 the non-zero bytes, in bit order
int obj_nodeslen(const uint8_t *buf, int size, int count)
{
    int pos = 0;
    for (int i = 0; i < count; i++) {
        // The flag byte lies at pos + 4, so all five fixed bytes must be present before it is
        // read.
        if (pos + 5 > size)
            return -1;
        // One more byte for each set bit: flags 0x21 make a node of 5 + 2 = 7 bytes. rd_nodes
        // compares the total with the section length, so bytes left over after the last node are
        // an error as well.
        pos += 5 + __builtin_popcount(static_cast<unsigned>(buf[pos + 4]));
        if (pos > size)
            return -1;
    }
    return pos;
}

// out needs room for 13 bytes. Returns the bytes used, from 5 for a node whose words 1, 3, 4 and 5
// are all zero.
int pack_node(const prg_node *n, uint8_t *out)
{
    be_put16(out, n->w[0]);
    be_put16(out + 2, n->w[2]);
    const uint16_t ws[4] = {n->w[1], n->w[3], n->w[4], n->w[5]};
    uint8_t fl = 0;
    int pos = 5;
    for (int k = 0; k < 8; k++) {
        // Even k takes the high byte and odd k the low byte of word k / 2 in ws, the order in
        // which rd_nodes rebuilds them. Word 4 = 0x0004 has only its low byte set: k is 5 and bit
        // 5 goes into the flags.
        uint8_t b = static_cast<uint8_t>(k % 2 == 0 ? ws[k / 2] >> 8 : ws[k / 2] & 0xFF);
        if (b) {
            fl = static_cast<uint8_t>(fl | (1 << k));
            out[pos++] = b;
        }
    }
    out[4] = fl;
    return pos;
}

namespace {

// Number of elements of section k on disk, element 0 included.
long sect_count(prg_obj *o, int k)
{
    // An empty table still counts 1, so its section consists of the zero element and is not an
    // empty one.
    switch (k) {
    case SEC_EXP: return o->t_exp.count + 1L;
    case SEC_INT: return o->t_int.count + 1L;
    case SEC_DCB: return o->t_dcb.count + 1L;
    case SEC_STU: return o->t_stu.count + 1L;
    case SEC_IDE: return o->t_ide.count + 1L;
    case SEC_CLA: return o->t_cla.count + 1L;
    case SEC_CID: return o->t_cid.count + 1L;
    case SEC_INS: return o->t_ins.count + 1L;
    case SEC_LAB: return o->t_lab.count + 1L;
    // Counted by the instruction nodes and not by the position table itself, because obj_check
    // demands one position per node. pack_pairs fills the places the position table lacks with
    // zeros; est follows the expression nodes in the same way.
    case SEC_IST: return o->t_ins.count + 1L;
    case SEC_EST: return o->t_exp.count + 1L;
    default: return 0;
    }
}

long sect_esize(int k)
{
    switch (k) {
    case SEC_EXP:
    // The largest packed node: 5 fixed bytes and 8 flagged ones. The other sizes are exact.
    case SEC_INS: return 13;
    case SEC_DCB: return DEC_DISK_LEN;
    case SEC_STU: return 2;
    case SEC_IDE: return 1;
    default: return 4;
    }
}

void pack_pairs(const gc_tab *t, long count, uint8_t *out, long from = 1)
{
    // Entry 0 is cleared first; a from of 0 then writes the table's own entry 0 over it.
    std::memset(out, 0, 4);
    for (long i = from; i < count; i++) {
        uint8_t *p = out + 4 * i;
        if (i <= t->count && t->data) {
            const auto *e = static_cast<const uint16_t *>(gc_elem(t, static_cast<int>(i)));
            be_put16(p, e[0]);
            be_put16(p + 2, e[1]);
        } else {
            std::memset(p, 0, 4);
        }
    }
}

} // namespace

long obj_sectmax(prg_obj *o, int k) { return sect_esize(k) * sect_count(o, k); }

// Checks no bounds on out, which must hold at least obj_sectmax bytes for the same section.
// Returns the element count with element 0 included, and puts the bytes really used in *len, which
// for nodes is usually less than the maximum.
long obj_packsect(prg_obj *o, int k, uint8_t *out, long *len)
{
    long n = sect_count(o, k);
    long l = 0;
    switch (k) {
    case SEC_EXP:
    case SEC_INS: {
        gc_tab *t = k == SEC_EXP ? &o->t_exp : &o->t_ins;
        // Element 0 is packed from this constant, so it takes five zero bytes and needs no block
        // in the table.
        static const prg_node zero{};
        for (long i = 0; i < n; i++)
            l += pack_node(i == 0 || !t->data ? &zero
                                              : static_cast<prg_node *>(gc_elem(t, static_cast<int>(i))),
                           out + l);
        break;
    }
    case SEC_INT:
        std::memset(out, 0, 4);
        for (long i = 1; i < n; i++)
            be_put32(out + 4 * i, static_cast<uint32_t>(prg_int(o, static_cast<int>(i))));
        l = 4 * n;
        break;
    case SEC_DCB:
        std::memset(out, 0, DEC_DISK_LEN);
        for (long i = 1; i < n; i++)
            dcbdsk(prg_dcb(o, static_cast<int>(i)), out + DEC_DISK_LEN * i, DEC_DISK_LEN);
        l = DEC_DISK_LEN * n;
        break;
    case SEC_STU:
        out[0] = out[1] = 0;
        // Characters are always written with two bytes, high byte first. rd_stu expects that only
        // for subkinds above 'K'.
        for (long i = 1; i < n; i++)
            be_put16(out + 2 * i, prg_stu(o, static_cast<int>(i))[0]);
        l = 2 * n;
        break;
    case SEC_IDE:
        out[0] = 0;
        // Without names the table may have no block, and prg_ide does not check; only the zero
        // byte is written then.
        if (n > 1)
            std::memcpy(out + 1, prg_ide(o, 1), static_cast<size_t>(n - 1));
        l = n;
        break;
    case SEC_CLA:
        pack_pairs(&o->t_cla, n, out);
        l = 4 * n;
        break;
    case SEC_CID: {
        // Only the class entry and the name position are stored.
        std::memset(out, 0, 4);
        // An element has 16 bytes in memory but 4 on disk, so the fields are written one by one
        // and the cache is left out.
        for (long i = 1; i < n; i++) {
            const cid_ent *e = prg_cid(o, static_cast<int>(i));
            be_put16(out + 4 * i, e->cls);
            be_put16(out + 4 * i + 2, e->name);
        }
        l = 4 * n;
        break;
    }
    case SEC_LAB:
        pack_pairs(&o->t_lab, n, out);
        l = 4 * n;
        break;
    // Entry 0 of ist carries the header-line count of the source.
    case SEC_IST:
        pack_pairs(&o->t_ist, n, out, 0);
        l = 4 * n;
        break;
    case SEC_EST:
        pack_pairs(&o->t_est, n, out);
        l = 4 * n;
        break;
    default: return seterr(E_BADARG, "obj_packsect");
    }
    *len = l;
    return n;
}

// ---------------------------------------------------------------- writers

int prg_wrsect(int h, prg_obj *o, int format)
{
    // Formats below 8 end with the references. The sections carry no number of their own, so a
    // reader must go through them in this same order.
    int last = format >= 8 ? SEC_EST : SEC_CID;
    std::vector<uint8_t> buf;
    for (int k = SEC_EXP; k <= last; k++) {
        long max = obj_sectmax(o, k);
        buf.assign(static_cast<size_t>(max > 0 ? max : 1), 0);
        long len = 0;
        long n = obj_packsect(o, k, buf.data(), &len);
        if (n < 0)
            return static_cast<int>(n);
        int r = write_section(h, buf.data(), len, n);
        if (r < 0)
            return r;
    }
    return 0;
}

// subkind must sort after 'K': the strings go out with two bytes per character, and under a
// one-byte subkind rd_stu would find a length of 2 * n where it expects n. kind must be lower case
// for the tag, format and entry node to be written.
int prg_write(const path_desc *path, prg_obj *o, int kind, int subkind, const char *text, const char *tag)
{
    int h = kvf_open(o->pool, path, "w");
    if (h < 0)
        return h;
    obj_hdr hdr{};
    hdr.version[0] = -1;
    hdr.format = OBJ_FORMAT;
    // The header field is signed, but the bits survive: entry 40000 is held as -25536, written as
    // its 16-bit pattern and cast back to 40000 by obj_load.
    hdr.entry = static_cast<int16_t>(o->entry);
    hdr.kind = static_cast<uint8_t>(kind);
    hdr.subkind = static_cast<uint8_t>(subkind);
    std::snprintf(hdr.text, sizeof hdr.text, "%.255s", text ? text : "");
    std::snprintf(hdr.tag, sizeof hdr.tag, "%.4s", tag ? tag : "");
    int r = wr_header(h, &hdr);
    if (r >= 0)
        r = prg_wrsect(h, o, OBJ_FORMAT);
    // The file is closed even after a failed write. An error in writing takes precedence over one
    // in closing.
    int c = kvf_close(h);
    return r < 0 ? r : (c < 0 ? c : 0);
}

int prg_wrtrt(const char *name, const char *text, prg_obj *o)
{
    path_desc pd;
    int r = path_make(&pd, "TRT", name, "kvl", folder_tab[0].name, nullptr, nullptr);
    if (r < 0)
        return r;
    // Kind 't' brings the binary header with the entry node, and 'L' matches the two-byte strings
    // that obj_packsect writes.
    return prg_write(&pd, o, 't', 'L', text, "");
}

// ---------------------------------------------------------------- loader

namespace {

// Releases everything a failed load leaves: the object's pool (closing its
// files), or only the table blocks when the object lives in the default pool.
void load_fail(prg_obj *o, int h)
{
    // Closing comes before the pool is released, and only while the handle still reports a pool.
    if (h > 0 && kvf_pool(h) != 0)
        kvf_close(h);
    // The pool is released only if it is the object's own and its handle is still the current one.
    // The default pool is shared, so there the table blocks are freed singly.
    if (o->pool && o->pool != kvg_defpool() && kvg_curhdl(o->pool) == o->pool) {
        prg_free(o);
    } else {
        pool_hdl keep = o->pool;
        for (gc_tab *t : {&o->t_int, &o->t_dcb, &o->t_stu, &o->t_ide, &o->t_cla, &o->t_cid, &o->t_lab,
                          &o->t_exp, &o->t_est, &o->t_ins, &o->t_ist}) {
            if (t->data && keep == kvg_defpool())
                kvg_memfree(keep, t->data);
            // Reached too when the object's own pool is no longer current: the pointers are then
            // dropped without being freed, and the pool handle is set to 0 below.
            t->data = nullptr;
            t->cap = t->count = 0;
        }
        if (keep != kvg_defpool())
            o->pool = 0;
    }
}

} // namespace

// The object needs its pool and initialised tables, since the element sizes come from them. On the
// error paths that call load_fail the tables are emptied or released with the pool, so the caller
// must not go on using the contents.
int obj_load(prg_obj *o, const path_desc *path, int minfmt, int kind)
{
    int h = kvf_open(o->pool, path, "r");
    if (h < 0) {
        load_fail(o, 0);
        return h;
    }
    std::snprintf(o->name, sizeof o->name, "%.255s", path->text);
    const char *name = path->text;
    obj_hdr hdr;
    int lines = rd_fheader(h, &hdr);
    if (lines < 0) {
        load_fail(o, h);
        return lines;
    }
    o->entry = static_cast<uint16_t>(hdr.entry);
    o->kind = hdr.kind;
    // A file without a header has kind '?' and format 1, so it is turned away here unless the
    // caller asks for just that.
    if (hdr.format < minfmt || hdr.kind != kind) {
        int e = seterr(E_FORMAT, name);
        load_fail(o, h);
        return e;
    }
    // What is read depends on the format the caller requires, not on the one in the file.
    // Expression positions are never read here, which is why obj_check is called with 0 for them.
    int last = minfmt > 7 ? SEC_IST : SEC_CID;
    // One buffer serves all sections. load_fail knows only the tables, so the buffer has to be
    // freed before it is called, while the pool still exists.
    uint8_t *buf = nullptr;
    for (int k = SEC_EXP; k <= last; k++) {
        int len = 0;
        int n = read_section(h, &buf, &len, o->pool);
        int r = n < 0 ? n : obj_rdsect(o, k, buf, len, n, hdr.subkind, name);
        if (r < 0) {
            if (buf)
                kvg_memfree(o->pool, buf);
            load_fail(o, h);
            return r;
        }
    }
    if (buf)
        kvg_memfree(o->pool, buf);
    // The engine counts lines from the end of the header this file has.
    if (minfmt > 7 && o->t_ist.data)
        prg_ist(o, 0)->line = static_cast<uint16_t>(lines);
    int r = obj_check(o, minfmt > 7, 0, name);
    if (r < 0) {
        load_fail(o, h);
        return r;
    }
    return kvf_close(h);
}
